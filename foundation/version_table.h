// The program's version table.
#pragma once

int vrlmVerify();
