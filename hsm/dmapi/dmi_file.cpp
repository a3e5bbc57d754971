// Invisible reads and writes on one file and the full-stat request.
#include "hsm/dmapi/dmi_file.h"

#include "hsm/dmapi/xdsm_handle.h"

#include <cerrno>
#include <cstring>

#include "foundation/guarded_memory.h"
#include "hsm/dmapi/dmi_file_state.h"
#include "messages/trace.h"

static const char trSrcFile[] = __FILE_NAME__;

// The process's session is the one the facade remembers.
uint64_t dmiGetSid() {
    return XDSMAPI::getXDSMAPI()->getSID();
}

void dmiSetSid(uint64_t sid) {
    XDSMAPI::getXDSMAPI()->setSID(sid);
}

int dmiFileOpen(uint64_t sid, const char *path, int mode, int flags,
                const dmiRecallContext_t *context, dmiFile_t **file) {
    if (file == nullptr || (mode != DMI_MODE_READ && mode != DMI_MODE_WRITE) || sid == 0 ||
        (context == nullptr && path == nullptr)) {
        errno = EINVAL;
        return -1;
    }
    *file = nullptr;
    auto *f = static_cast<dmiFile_t *>(VUD_CALLOC(1, sizeof(dmiFile_t)));
    if (f == nullptr)
        return 102;
    f->sid = sid;
    f->mode = mode;
    f->flags = flags;
    if (context != nullptr && context->hanp != nullptr) {
        f->hanp = context->hanp;
        f->hlen = context->hlen;
        f->token = context->token;
        f->offset = context->offset;
    } else {
        if (dm_path_to_handle(const_cast<char *>(path), &f->hanp, &f->hlen) != 0) {
            int err = errno;
            TRACE(TR_SMFIO, "dmiFileOpen: no handle for %s, errno %d\n", path, err);
            VUD_FREE(f);
            errno = err;
            return -1;
        }
        f->ownHandle = 1;
        f->token = DM_NO_TOKEN;
        if (context != nullptr) {
            f->token = context->token;
            f->offset = context->offset;
        }
    }
    if (mode == DMI_MODE_READ) {
        dm_stat_t status;
        memset(&status, 0, sizeof status);
        if (dm_get_fileattr(sid, f->hanp, f->hlen, f->token, DM_AT_STAT, &status) != 0) {
            int err = errno;
            TRACE(TR_SMFIO, "dmiFileOpen: no status for the file, errno %d\n", err);
            if (f->ownHandle)
                dm_handle_free(f->hanp, f->hlen);
            VUD_FREE(f);
            errno = err;
            return -1;
        }
        f->size = static_cast<uint64_t>(status.dt_size);
    }
    *file = f;
    return 0;
}

long dmiFileRead(dmiFile_t *f, void *buffer, unsigned length) {
    if (f == nullptr || f->mode != DMI_MODE_READ) {
        errno = EBADF;
        return -1;
    }
    dm_ssize_t n =
        dm_read_invis(f->sid, f->hanp, f->hlen, f->token, (dm_off_t)f->offset, length, buffer);
    if (n < 0)
        return -1;
    if (n == 0 && length > 0 && f->offset < f->size) {
        TRACE(TR_SMFIO, "dmiFileRead: the file ends at %llu, before its size %llu at the open\n",
              (unsigned long long)f->offset, (unsigned long long)f->size);
        errno = EIO;
        return -1;
    }
    f->offset += (uint64_t)n;
    return (long)n;
}

long dmiFileWrite(dmiFile_t *f, const void *data, unsigned length, int hole) {
    if (f == nullptr || f->mode != DMI_MODE_WRITE) {
        errno = EBADF;
        return -1;
    }
    if (hole) {
        f->offset += length;
        return (long)length;
    }
    dm_ssize_t n = dm_write_invis(f->sid, f->hanp, f->hlen, f->token, 0, (dm_off_t)f->offset,
                                  length, const_cast<void *>(data));
    if (n < 0)
        return -1;
    if (n == 0 && length > 0 && f->offset < f->size) {
        TRACE(TR_SMFIO, "dmiFileRead: the file ends at %llu, before its size %llu at the open\n",
              (unsigned long long)f->offset, (unsigned long long)f->size);
        errno = EIO;
        return -1;
    }
    f->offset += (uint64_t)n;
    return (long)n;
}

int dmiFileClose(dmiFile_t *f) {
    if (f == nullptr) {
        errno = EBADF;
        return -1;
    }
    if (f->ownHandle)
        dm_handle_free(f->hanp, f->hlen);
    VUD_FREE(f);
    return 0;
}

int dmiEntryFullStat(uint64_t sid, mkMigFile2 *request) {
    if (request == nullptr) {
        errno = EINVAL;
        return -1;
    }
    return dmiGetFullStat(sid, request);
}
