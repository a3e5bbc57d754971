// Per-object restore processing: one list entry handled on its own
// (symbolic links, a single entry, the entries of a failed transaction,
// every file of a selective recall), the further names of a hard-linked
// file, and one object restored by its names and id.
#pragma once

#include <cstdint>

struct RestorePrivObject_t;
struct RestoreSpec_t;
struct RestEntry_t;
struct Attrib;

// Handles one entry: 0, 101, 143 (retry; a media wait becomes 143) or a
// failure code, after the result was reported through the callback.
int ProcessFile(RestorePrivObject_t *rObj, RestoreSpec_t *spec, RestEntry_t *entry);
// After the first name of a hard-linked file was handled with result rc:
// the names of its alias chain are made links of the first one restored
// (or restored as files of their own where linking is not possible).
int HardLinkRestore(RestorePrivObject_t *rObj, RestoreSpec_t *spec, RestEntry_t *entry, int rc);
// Restores one object given by its names and id (retrying on 143 and 907).
int rpOneFile(RestorePrivObject_t *rObj, RestoreSpec_t *spec, uint32_t fsId, const char *hl,
              const char *ll, const char *destFs, const char *destHl, const char *destLl,
              Attrib *attrib, uint64_t objId, int, int);
// The mapping of ProcessFile's result to what the driver goes on with
// (callback codes 4, 11 and 19 asked where the result says so).
int rpMapObjectResult(RestorePrivObject_t *rObj, RestEntry_t *entry, int rc);
