// Whether the file system of a file specification is mounted and usable.
#pragma once

#include <cstdint>

struct fileSpec_t;
struct corrCTable_t;

// 0 when the file specification's file space (its actual name under a volume
// alias) can be reached; 162 when it cannot; 109 for a null file specification.
// The client table, class mask and link flag are taken for the full
// registration path and not read yet.
int fsCheckAvailability(fileSpec_t *spec, corrCTable_t *table, uint16_t classMask, int symLink);
