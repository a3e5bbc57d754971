// The file-state part of the DMAPI layer as far as the restore engine calls
// it: the server-name attribute, a file's recall mode and its migration state
// (the recall request itself is in mig_file.h).  The migration
// record that tells managed files apart is not kept here yet, so every file
// counts as resident and the attribute setters report that they cannot
// store anything.
#pragma once

#include <cstdint>

#include "hsm/common/external_object_id.h"
#include "hsm/dmapi/mig_file.h"
#include "hsm/dmapi/xdsm_handle.h"

// A file's recall mode attribute.
constexpr uint32_t DMI_FILE_RECALL_NORMAL = 0;
constexpr uint32_t DMI_FILE_RECALL_STREAMING = 4;
constexpr uint32_t DMI_FILE_RECALL_PARTIAL = 8;

// Migration states that mean the data is on disk.
constexpr int DMI_MIGSTAT_RESIDENT = 1;
constexpr int DMI_MIGSTAT_PREMIGRATED = 3;

// A file-attribute request: operation 1 get, 2 set.
constexpr int DMI_FILE_ATTR_GET = 1;
constexpr int DMI_FILE_ATTR_SET = 2;
struct dmiFileAttrReq_t {
    int operation;
    uint32_t which; // 255
    uint32_t recallMode;
    const char *path;
    int fd;
};

// Stores the server-name attribute on the file; -1 with errno (ENOSYS while
// the file state is not kept).
int dmiSetServerNameAttrib(uint64_t sid, dm_token_t token, const xdsm_handle_t *handle,
                           const char *serverName);
// Gets or sets the recall mode; 0, or -1 with errno.  A get reports the
// normal mode; a set fails with ENOSYS while the file state is not kept.
int dmiEntryFileAttributes(uint64_t sid, dmiFileAttrReq_t *request);
// The migration state of the file, or -1 with errno: resident for every
// file until migration records are kept.
int dmiGetFileMigStat(uint64_t sid, const xdsm_handle_t *handle);
