// Managed regions of a file: set for premigrated files and stubs, cleared,
// counted and read; the range a partial-file recall fetches, and the
// regions after such a recall.
#pragma once

#include <cstdint>

#include "emulation/dmapi/dmapi.h"
#include "hsm/dmapi/xdsm_handle.h"

// The regions as trace lines (class SM).
void smLogManagedRegions(const dm_region_t *regions, unsigned count);

// One region {0, 0, flags} over the whole file (6: premigrated, 7: stub);
// with option HSMEVENTDESTROY also the DESTROY event.  0, or -1 with errno.
int dmiSetMngRegion(dm_sessid_t sid, xdsm_handle_t handle, dm_token_t token, int64_t offset,
                    unsigned flags);
// No regions (and no event list under HSMEVENTDESTROY).  0, or -1.
int dmiClrMngRegion(dm_sessid_t sid, xdsm_handle_t handle, dm_token_t token);
// The file system's maximum number of regions a file may carry (read once
// per process), or -1.
long long dmiGetMaxNumManagedRegions(xdsm_handle_t handle);
// 0 with a new array sorted by offset (VUD_FREE by the caller) and its
// count, or -1 with errno.
int dmiGetManagedRegions(dm_sessid_t sid, xdsm_handle_t handle, dm_token_t token,
                         dm_region_t **regions, unsigned *count);
// 0 with *found 1 when a region's flags equal query or share a bit with
// it; -1 when the regions cannot be read.
int dmiQueryMngRegions(dm_sessid_t sid, xdsm_handle_t handle, dm_token_t token, unsigned query,
                       int &found);
// Narrows [*offset, *offset + *length) to what a partial-file recall
// fetches; *forceNormal 1 when the file would carry too many regions.  A
// length of 0 after the call means the range is resident.  0, or -1.
int dmiCalcRegionToPFR(dm_sessid_t sid, xdsm_handle_t handle, dm_token_t token,
                       const dm_stat_t *stat, int64_t *offset, uint64_t *length,
                       int *forceNormal);

// What the rearrangement needs of a finished partial recall.
struct dmiPartialRecall_t {
    dm_sessid_t sid;
    xdsm_handle_t handle;
    dm_token_t token;
    int64_t off;       // the recalled range
    uint64_t len;
    uint64_t fileSize; // the end of a region of size 0
};
// The recalled range becomes resident (flags 6) in the file's regions.
// 1, or 0 with errno.
int DmiRearrangeManRegions(const dmiPartialRecall_t *recall);

// Forgets the cached maximum (tests).
void dmiResetMaxNumManagedRegions();
