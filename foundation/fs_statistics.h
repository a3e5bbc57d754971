// Per-file-system statistics kept in the statistics file.
#pragma once

int statsGlobalInit();
int statsGlobalDestroy();
