// A managed file's status as the commands, daemons and the migration steps
// ask it (handles of a work record, the DMAPI status with the migration
// state, the full status of a path, the stub size), and the recall-mode
// change of a migrated file.  The record and its attributes are those of
// mig_record.h.  Results are 0 or -1 with errno unless stated.
#pragma once

#include <cstdint>
#include <sys/stat.h>

#include "hsm/common/external_object_id.h"
#include "hsm/dmapi/mig_file.h"
#include "hsm/dmapi/mig_record.h"
#include "hsm/dmapi/xdsm_handle.h"

// A file's recall mode attribute (the low byte of the record's flags).
constexpr uint32_t DMI_FILE_RECALL_NORMAL = 0;
constexpr uint32_t DMI_FILE_RECALL_STREAMING = 4;
constexpr uint32_t DMI_FILE_RECALL_PARTIAL = 8;

// ----- Work-record handles and status ---------------------------------------

// Sets rec's file and file-system handles from its path where they are not
// set yet, its session to sid, DM_INVALID_TOKEN to DM_NO_TOKEN and the
// recall length word to 0.  On failure both handles are freed; ENXIO,
// EINVAL, ENOSYS and ESTALE become EBADF.
int dmiSetMigHandle(uint64_t sid, mkMigFile *rec);
// Frees both handles of rec.
int dmiUnsetMigHandle(uint64_t sid, mkMigFile *rec);
// 4 when the file system named in rec->fsName is space-managed, 5 with
// EBADF when it is not, -1 with EINVAL for a null record.
int dmiIsOnSupportedFS(uint64_t sid, const mkMigFile *rec);
// Fills rec from the file's DMAPI status and (when rec->resStat is 0) its
// migration state; quiet 1 logs nothing.  The handles stay set.
int dmiGetMigStat(uint64_t sid, mkMigFile *rec, int quiet);

// ----- Recall mode ----------------------------------------------------------

constexpr int MA_CMD_QUERY = 1;
constexpr int MA_CMD_CHANGE = 2;
constexpr size_t MA_PATH_SIZE = 1280;

struct migAttrRequest {
    int32_t ma_cmd;  // 1 query, 2 change
    uint32_t ma_mask; // change: the flag bits to replace
    struct {
        uint32_t f1; // the record's flags (mi_flag1)
        uint32_t f2; // the record word mi_spare2
    } ma_attr;
    char ma_path[MA_PATH_SIZE];
    int32_t ma_fd; // an open descriptor of the file (regular-file check)
};

// Queries or changes the flags (recall mode) of a migrated file.  A change
// holds the file's exclusive right while it rewrites the record; EPERM
// for a file that is not a stub or is in migration or recall, EINVAL for
// partial mode on a file that is or may be compressed.
int dmiFileAttr(uint64_t sid, migAttrRequest *request, int skipCheck);

// The restore engine's form of the recall-mode request.
constexpr int DMI_FILE_ATTR_GET = 1;
constexpr int DMI_FILE_ATTR_SET = 2;
struct dmiFileAttrReq_t {
    int operation;
    uint32_t which; // the bits to replace (255: the recall mode)
    uint32_t recallMode;
    const char *path;
    int fd;
};
// dmiFileAttr over the request (skip-check 0).
int dmiEntryFileAttributes(uint64_t sid, dmiFileAttrReq_t *request);

// ----- Sizes, times, attributes ----------------------------------------------

// The count of the file's resident leading bytes; -1 on failure.  The record
// is copied to info when one is given and the file has one.
int64_t dmiGetStubSizeByHandle(uint64_t sid, xdsm_handle_t handle, dm_token_t token,
                               dmiInfo *info);
// The configured stub size of the managed file system of path (its default
// for the marker -1), -1 when there is none.
int64_t dmiGetStubSize(const char *path);
// Sets the file's access time to now.
int dmiSetCurrentATime(uint64_t sid, void *hanp, uint64_t hlen, dm_token_t token);
// 1 when the file carries the named DMAPI attribute, else 0.
int dmiFileHasDmAttr(uint64_t sid, void *hanp, size_t hlen, const char *name);
