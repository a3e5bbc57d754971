// The system's crypt function, taken from its library when first needed.
#pragma once

#include <cstddef>

// crypt(key, salt) into out (size bytes, terminated), under the process's
// crypt mutex, because crypt keeps its result in a static buffer.  False
// when no crypt function can be had or it fails (out is then empty).
bool psCrypt(const char *key, const char *salt, char *out, size_t size);
