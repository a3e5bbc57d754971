// Helpers the include-exclude sources share; not for other callers.
#pragma once

#include <cstddef>
#include <cwchar>

#include "restore/incl_excl.h"

// Narrow text to wide characters into out (cap characters with the
// terminator).  A byte that does not start a valid character of the locale
// stands for itself, so every text converts and converts back unchanged.
// The number of characters, or -1 when they do not fit (out is then empty).
long ieToWide(const char *in, wchar_t *out, size_t cap);
// The number of wide characters ieToWide makes of in.
size_t ieWideLength(const char *in);
// Wide text back to narrow (a character the locale cannot write and that is
// below 256 is written as that byte); the number of bytes, or -1 when they
// do not fit in cap bytes with the terminator.
long ieToNarrow(const wchar_t *in, char *out, size_t cap);

// A heap copy of a narrow text as wide characters (vudFree it); null
// without memory.
wchar_t *ieWideDup(const char *in);
const char *ieSystemObjectName(uint32_t value);
