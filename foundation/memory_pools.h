// Memory pools by handle.
#pragma once

void mpPoolInit();
void mpDestroyAll();
