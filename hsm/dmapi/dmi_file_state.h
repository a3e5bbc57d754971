// The file-state part of the DMAPI layer as far as the restore engine calls
// it: the server-name attribute and a file's recall mode (a file's migration
// state is read from its record, mig_record.h).  These two do not yet read
// or write the record: a get of the recall mode gives the normal mode and
// the setters report that they cannot store anything.
#pragma once

#include <cstdint>

#include "hsm/common/external_object_id.h"
#include "hsm/dmapi/mig_file.h"
#include "hsm/dmapi/xdsm_handle.h"

// A file's recall mode attribute.
constexpr uint32_t DMI_FILE_RECALL_NORMAL = 0;
constexpr uint32_t DMI_FILE_RECALL_STREAMING = 4;
constexpr uint32_t DMI_FILE_RECALL_PARTIAL = 8;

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
