// A managed file's status, its stub size and the change of its recall mode.
#include "hsm/dmapi/dmi_file_state.h"

#include <cerrno>
#include <cstring>
#include <cstdio>
#include <ctime>
#include <memory>
#include <unistd.h>

#include "foundation/guarded_memory.h"
#include "hsm/common/hsm_fs_entry.h"
#include "hsm/common/hsm_fs_table.h"
#include "hsm/common/mounted_fs.h"
#include "hsm/common/program_identity.h"
#include "hsm/dmapi/dmi_answer.h"
#include "hsm/dmapi/dmi_session_ids.h"
#include "hsm/dmapi/xdsmapi.h"
#include "messages/trace.h"

// Answers questions about a file's migration status and changes its recall mode, working through
// the XDSMAPI facade. The status queries fill a work record in a fixed order: handles, session and
// token first, then dmiGetMigStat for state and stat data, then dmiGetDMAttrib for the fields of
// the migration record; the handles are freed at the end. A change of recall mode instead runs
// under the exclusive right of a user event's token, which must be answered on every way out.
// Results are 0 or -1 with errno in most functions, so errno is saved around tracing and freeing.
// EBADF also means "not managed here", which dmiGetFullStat turns into a resident answer and
// dmiGetFidAttr into ESTALE.
static const char trSrcFile[] = "dmistat";

namespace {

// The name is a fixed-length byte array, not a C string: a shorter text is padded with zeros, and
// one that fills the array or is longer is cut at DM_ATTR_NAME_SIZE without a terminator. The zero
// fill matters because the whole array identifies the attribute.
dm_attrname_t attrName(const char *text) {
    dm_attrname_t name;
    memset(&name, 0, sizeof name);
    memcpy(name.an_chars, text, strnlen(text, DM_ATTR_NAME_SIZE));
    return name;
}

// Errors that mean the file carries no such attribute, as opposed to a failed request. Callers
// treat them as an ordinary case: the stub size falls back to the stat data, and the full status
// goes on without a record.
bool absent(int err) {
    return err == ENOENT || err == EHOSTDOWN;
}

// Compares the bytes, so it does not depend on the token type having an equality operator.
bool sameToken(dm_token_t a, dm_token_t b) {
    return memcmp(&a, &b, sizeof a) == 0;
}

// Takes the error by value and puts it back into errno as the last step, since the message calls
// may overwrite it. Callers rely on that and return -1 straight after logging; the other log
// helpers here do the same.
void log9126(const char *step, int err) {
    trNlsLogPrintf(trSrcFile, __LINE__, static_cast<unsigned char>(TR_DMI | 2), 9126,
                   hsmWhoAmI(nullptr), step, strerror(err));
    errno = err;
}

void log9521(uint64_t sid, const xdsm_handle_t &handle, dm_token_t token, int err) {
    // Two buffers, because both texts have to exist at the same time when the message is
    // formatted.
    char s[DMI_ID_TEXT_SIZE], t[DMI_ID_TEXT_SIZE];
    trNlsLogPrintf(trSrcFile, __LINE__, static_cast<unsigned char>(TR_DMI | 2), 9521,
                   hsmWhoAmI(nullptr), dmiSessionIDToString(sid, s), handleHexString(&handle),
                   dmiTokenToString(token, t), strerror(err));
    errno = err;
}

void log9511(uint64_t sid, const xdsm_handle_t &handle, const char *path, const char *token,
             int err) {
    char s[DMI_ID_TEXT_SIZE];
    trNlsLogPrintf(trSrcFile, __LINE__, static_cast<unsigned char>(TR_DMI | 2), 9511,
                   hsmWhoAmI(nullptr), dmiSessionIDToString(sid, s), path, handleHexString(&handle),
                   token, strerror(err));
    errno = err;
}

void log9512(uint64_t sid, const xdsm_handle_t &handle, int err) {
    char s[DMI_ID_TEXT_SIZE];
    trNlsLogPrintf(trSrcFile, __LINE__, static_cast<unsigned char>(TR_DMI | 2), 9512,
                   hsmWhoAmI(nullptr), dmiSessionIDToString(sid, s), handleHexString(&handle),
                   "DM_NO_TOKEN", strerror(err));
    errno = err;
}

} // namespace

// ----- Work-record handles and status ---------------------------------------

int dmiSetMigHandle(uint64_t sid, mkMigFile *rec) {
    // Fills in whichever of the two handles is missing. A handle the caller has already set
    // (length not 0) is kept, but on failure both are freed, including one that came with the
    // record.
    if (rec == nullptr) {
        errno = EINVAL;
        return -1;
    }
    int err = 0;
    bool madeFromPath = false;
    if (rec->handle.hlen == 0) {
        madeFromPath = handleSetWithPath(&rec->handle, rec->path) != 0;
        if (!madeFromPath) {
            err = errno;
            TRACE(TR_SM,
                  "dmiSetMigHandle: handleSetWithPath failed for (%s) due to (%d), reason(%s)\n",
                  rec->path, err, strerror(err));
        }
    }
    if (err == 0 && rec->fsHandle.hlen == 0) {
        // A handle made from the path just now gives the file system's
        // without a second lookup of the path.
        int made = madeFromPath ? handleSetFsOfPathHandle(&rec->fsHandle, rec->handle, rec->path)
                                : handleSetFsWithPath(&rec->fsHandle, rec->path);
        if (!made) {
            err = errno;
            TRACE(TR_SM,
                  "dmiSetMigHandle: handleSetFsWithPath failed for (%s) due to (%d), reason(%s)\n",
                  rec->path, err, strerror(err));
        }
    }
    // A record that arrives with the invalid token is brought to DM_NO_TOKEN, so that later
    // requests can pass the token on as it stands.
    if (sameToken(rec->token, DM_INVALID_TOKEN))
        rec->token = DM_NO_TOKEN;
    rec->sid = sid;
    rec->length = 0;
    // Success is judged by the handles themselves and not by err: both lengths must be nonzero.
    if (rec->handle.hlen != 0 && rec->fsHandle.hlen != 0)
        return 0;
    handleFree(&rec->handle);
    handleFree(&rec->fsHandle);
    // These errors all come to mean that the file system offers no usable handle, and so does a
    // missing handle with no error noted. EBADF is what dmiGetFullStat looks for: ENXIO, for
    // instance, becomes EBADF and the file is reported as resident, while ENOENT passes unchanged
    // and fails the request.
    if (err == ENXIO || err == EINVAL || err == ENOSYS || err == ESTALE || err == 0)
        err = EBADF;
    errno = err;
    return -1;
}

// Frees only the handles; the record stays the caller's. dmiGetFullStat calls this on each way out
// once dmiSetMigHandle has succeeded.
int dmiUnsetMigHandle(uint64_t, mkMigFile *rec) {
    if (rec == nullptr) {
        errno = EINVAL;
        return -1;
    }
    handleFree(&rec->handle);
    handleFree(&rec->fsHandle);
    return 0;
}

// Returns 4 when the record's mount point is in the table of managed file systems, 5 with EBADF
// when it is not or is empty, and -1 for a null record. The test goes by fsName alone, so the
// caller must have set it; the path is not looked at.
int dmiIsOnSupportedFS(uint64_t, const mkMigFile *rec) {
    if (rec == nullptr) {
        errno = EINVAL;
        return -1;
    }
    HsmFsEntry entry;
    if (rec->fsName[0] != '\0' && HsmFsTable::the()->getFsEntry(rec->fsName, entry) == 1)
        return 4;
    errno = EBADF;
    return 5;
}

// Needs a record with fsName, handle, token and sid already set: the requests below use rec->sid,
// and the sid parameter reaches only the file system check. On success the record holds the state
// and the stat data, and for a premigrated file its object id.
int dmiGetMigStat(uint64_t sid, mkMigFile *rec, int quiet) {
    if (dmiIsOnSupportedFS(sid, rec) != 4)
        return -1;
    hsmFsStat fsStat;
    // Only the success of this query counts; the values it returns are not used further on.
    if (HsmGetFsStat(rec->fsName, &fsStat) != 0) {
        log9126("dmiGetMigStat", errno);
        return -1;
    }
    dm_stat_t status;
    memset(&status, 0, sizeof status);
    if (!XDSMAPI::getXDSMAPI()->getFileAttr(rec->sid, rec->handle, rec->token,
                                            DM_AT_STAT | DM_AT_PMANR, &status)) {
        int err = errno;
        // With quiet set, a failure is not logged and the file handle is left for the caller to
        // free; the file system handle is freed in both cases. dmiGetFidAttr passes 1, since a
        // handle whose file is gone is an expected case there.
        if (quiet == 0) {
            log9521(rec->sid, rec->handle, rec->token, err);
            handleFree(&rec->handle);
        }
        handleFree(&rec->fsHandle);
        errno = err;
        return -1;
    }
    s_midExtObjId id;
    memset(&id, 0, sizeof id);
    // A nonzero state is taken as already known and saves the query. The callers in this file
    // start from a zeroed record, so for them the state is always asked for.
    if (rec->resStat == 0) {
        int state = dmiGetFileMigStat(rec->sid, rec->handle, rec->token, &id);
        if (state == -1) {
            int err = errno;
            TRACE(TR_DMI, "dmiGetFileMigStat: failed due to errno(%d), reason(%s).\n", err,
                  strerror(err));
            handleFree(&rec->handle);
            handleFree(&rec->fsHandle);
            errno = err;
            return -1;
        }
        rec->resStat = state;
    }
    // Only a premigrated file gets its id here. For a migrated one dmiGetFidAttr obtains the id
    // through dmiGetDMAttrib.
    if (rec->resStat == DMI_MIG_PREMIGRATED)
        rec->extObjId = id;
    dm_igen_t igen = 0;
    handleGetIgen(&rec->handle, &igen);
    mkMigFileFromDmStat(status, igen, rec);
    return 0;
}

namespace {

// The answer for a file without migration data. The migration fields keep whatever the caller had
// in them, and haveMigInfo 0 is the sign not to read them.
void plainStat(mkMigFile2 *request, int state, const struct stat &st) {
    request->haveMigInfo = 0;
    request->resStat = state;
    request->st = st;
}

} // namespace

// Starts with a plain lstat and replaces its values only as far as the migration layer can supply
// better ones. A file outside the managed file systems is therefore still answered with 0, and
// only real errors give -1.
int dmiGetFullStat(uint64_t sid, mkMigFile2 *request) {
    if (request == nullptr) {
        errno = EINVAL;
        return -1;
    }
    // Both strings come from the caller and may lack a terminator, so their last byte is forced to
    // zero before anything reads them as text.
    request->path[MK_MIG_FILE2_PATH_SIZE - 1] = '\0';
    request->fsName[MK_MIG_FILE2_PATH_SIZE - 1] = '\0';
    struct stat st;
    if (lstat(request->path, &st) != 0) {
        int err = errno;
        TRACE(TR_DMI,
              "dmiGetFullStat: cannot get lstat(%s), due to (%d), reason(%s). Skip requesing "
              "migration info.\n",
              request->path, err, strerror(err));
        errno = err;
        return -1;
    }
    // Because lstat does not follow links, a symbolic link ends here too, whatever it points to.
    if (!S_ISREG(st.st_mode)) {
        plainStat(request, DMI_MIG_NOT_REGULAR, st);
        return 0;
    }
    std::unique_ptr<mkMigFile> rec(new mkMigFile{});
    // The request's path holds at most 1023 characters after the termination above, so the
    // precision of 1279 never cuts it.
    snprintf(rec->path, sizeof rec->path, "%.1279s", request->path);
    snprintf(rec->fsName, sizeof rec->fsName, "%s", request->fsName);
    rec->listingCaller = request->listingCaller;
    rec->token = DM_NO_TOKEN;
    rec->fd = -1;
    if (dmiSetMigHandle(sid, rec.get()) != 0) {
        int err = errno;
        // EBADF says that no handle can be had for this file, which counts as resident and not as
        // a failure.
        if (err == EBADF) {
            plainStat(request, DMI_MIG_RESIDENT, st);
            return 0;
        }
        trNlsLogPrintf(trSrcFile, __LINE__, static_cast<unsigned char>(TR_DMI | 2), 9515,
                       hsmWhoAmI(nullptr), strerror(err));
        errno = err;
        return -1;
    }
    if (dmiGetMigStat(sid, rec.get(), 0) != 0) {
        int err = errno;
        dmiUnsetMigHandle(sid, rec.get());
        // The same reading as above: dmiGetMigStat gives EBADF when the mount point is not in the
        // table.
        if (err == EBADF) {
            plainStat(request, DMI_MIG_RESIDENT, st);
            return 0;
        }
        TRACE(TR_DMI, "dmiGetFullStat: dmiGetMigStat failed with errno(%d), reason(%s).\n", err,
              strerror(err));
        errno = err;
        return -1;
    }
    // Kept before dmiGetDMAttrib works on the same record, so that the answer carries the state
    // dmiGetMigStat found.
    int state = rec->resStat;
    struct stat out = st;
    if (dmiGetDMAttrib(rec.get()) != 0) {
        int err = errno;
        // No migration record is normal here. The answer then keeps the lstat data and the state
        // found before, with nothing in progress, and haveMigInfo is still set to 1.
        if (!absent(err)) {
            TRACE(TR_DMI, "dmiGetFullStat: dmiGetDMAttrib failed with errno(%d), reason(%s).\n",
                  err, strerror(err));
            dmiUnsetMigHandle(sid, rec.get());
            errno = err;
            return -1;
        }
        rec->inProgress = 0;
    } else {
        // The status the layer reports, with the blocks the file system
        // counts for the file (a stub's are fewer).
        out.st_size = rec->st.st_size;
        out.st_mode = rec->st.st_mode;
        out.st_nlink = rec->st.st_nlink;
        out.st_uid = rec->st.st_uid;
        out.st_gid = rec->st.st_gid;
        out.st_atim.tv_sec = rec->st.atimeSec;
        out.st_mtim.tv_sec = rec->st.mtimeSec;
        out.st_ctim.tv_sec = rec->st.ctimeSec;
        out.st_blocks = st.st_blocks;
    }
    request->haveMigInfo = 1;
    request->comm = 0;
    request->resStat = state;
    request->inProgress = rec->inProgress;
    memcpy(request->extObjId, rec->extObjId.bytes, sizeof request->extObjId);
    request->fileSize = rec->fileSize;
    request->blocks = rec->blocks;
    request->dataSize = rec->dataSize;
    request->spare1 = rec->spare1;
    request->flag1 = rec->flag1;
    request->spare2 = rec->spare2;
    request->fidLen = rec->fidLen;
    memcpy(request->fid, rec->fid, sizeof request->fid);
    request->atime = rec->atime;
    request->ctime = rec->ctime;
    request->mtime = rec->mtime;
    request->st = out;
    dmiUnsetMigHandle(sid, rec.get());
    return 0;
}

namespace {

// Errors of the status query that dmiGetFidAttr reports as ESTALE: the caller holds a stored
// handle that no longer leads to a usable file. EBADF also arises when the mount point is not
// managed.
bool vanished(int err) {
    return err == ENOENT || err == EBADF || err == EACCES;
}

} // namespace

// Works from a stored file handle instead of a path. The handle length must lie between 1 and the
// size of the request's array, which keeps the copy below within it.
int dmiGetFidAttr(uint64_t sid, _fidAttr *request, int withId) {
    if (request == nullptr || request->fhandleLen == 0 ||
        request->fhandleLen > sizeof request->fhandle) {
        errno = EINVAL;
        return -1;
    }
    request->fsPath[sizeof request->fsPath - 1] = '\0';
    std::unique_ptr<mkMigFile> rec(new mkMigFile{});
    // The mount point has to fit with its terminator, so a length equal to the array's size is
    // already too long for the memcpy below.
    if (strlen(request->fsPath) >= sizeof rec->fsName) {
        errno = ENAMETOOLONG;
        return -1;
    }
    memcpy(rec->fsName, request->fsPath, strlen(request->fsPath) + 1);
    // No path of the file is known, so the mount point stands in the record's path as well.
    snprintf(rec->path, sizeof rec->path, "%s", request->fsPath);
    // A copy of the caller's bytes: the status query frees the handles it
    // was given when it fails.
    if (!handleSetWithString(&rec->handle, request->fhandle, request->fhandleLen))
        return -1;
    if (!handleSetFsWithPath(&rec->fsHandle, request->fsPath)) {
        handleFree(&rec->handle);
        errno = EBADF;
        return -1;
    }
    // dmiSetMigHandle is not used here, so the token and the session that dmiGetMigStat reads from
    // the record are set by hand.
    rec->token = DM_NO_TOKEN;
    rec->sid = sid;
    if (dmiGetMigStat(sid, rec.get(), 1) != 0) {
        int err = errno;
        if (vanished(err)) {
            TRACE(TR_DMI, "dmiGetFidAttr: converting errno %d to ESTALE\n", err);
            err = ESTALE;
        }
        handleFree(&rec->fsHandle);
        handleFree(&rec->handle);
        errno = err;
        return -1;
    }
    request->size = static_cast<uint64_t>(rec->st.st_size);
    request->mtime = rec->st.mtimeSec;
    request->ctime = rec->st.ctimeSec;
    request->premigrated = rec->resStat == DMI_MIG_PREMIGRATED ? 1 : 0;
    // The id is wanted only for the value 1. A premigrated file already has it from dmiGetMigStat,
    // a migrated one needs the further record query, and in any other state the id is returned as
    // zeros.
    if (withId == 1) {
        s_midExtObjId id;
        memset(&id, 0, sizeof id);
        if (rec->resStat == DMI_MIG_PREMIGRATED) {
            id = rec->extObjId;
        } else if (rec->resStat == DMI_MIG_MIGRATED) {
            if (dmiGetDMAttrib(rec.get()) != 0) {
                int err = errno;
                if (err == ENOENT || err == EBADF) {
                    TRACE(TR_DMI, "dmiGetFidAttr: converting errno %d to ESTALE\n", err);
                    err = ESTALE;
                }
                handleFree(&rec->fsHandle);
                handleFree(&rec->handle);
                errno = err;
                return -1;
            }
            id = rec->extObjId;
        }
        memcpy(request->extObjId, id.bytes, sizeof request->extObjId);
    }
    handleFree(&rec->fsHandle);
    handleFree(&rec->handle);
    return 0;
}

// Returns 0 for every state that can be determined, not only for premigrated. The object id is the
// only field written, and only for a premigrated file; otherwise the status stays as the caller
// passed it.
int dmiGetPmigStat(migStatus *status, const char *path) {
    if (status == nullptr || path == nullptr) {
        errno = EINVAL;
        return -1;
    }
    uint64_t sid = dmiGetSid();
    xdsm_handle_t handle;
    handleInit(&handle);
    if (!handleSetWithPath(&handle, path))
        return -1;
    s_midExtObjId id;
    memset(&id, 0, sizeof id);
    int state = dmiGetFileMigStat(sid, handle, DM_NO_TOKEN, &id);
    // Saved before the handle is freed, since freeing may change errno.
    int err = errno;
    handleFree(&handle);
    if (state == -1) {
        errno = err;
        return -1;
    }
    if (state == DMI_MIG_PREMIGRATED)
        memcpy(status->extObjId, id.bytes, sizeof status->extObjId);
    return 0;
}

// ----- Recall mode ----------------------------------------------------------

namespace {

// The record read under no token: 0, or -1 with errno (EPERM when absent).
int readRecord(uint64_t sid, const xdsm_handle_t &handle, dm_token_t token, const char *path,
               uint8_t *raw) {
    // Uses the token it is given, so changeFlags reads under its exclusive right. A file without a
    // record gives EPERM because there are no flags to show or change.
    dm_attrname_t name = attrName(DMI_ATTR_OBJ);
    size_t rlen = 0;
    if (!XDSMAPI::getXDSMAPI()->getDmattr(sid, handle, token, &name, DMI_INFO_SIZE, raw, &rlen)) {
        int err = errno;
        if (absent(err)) {
            errno = EPERM;
            return -1;
        }
        log9511(sid, handle, path, "DM_NO_TOKEN", err);
        return -1;
    }
    // A record shorter than the current layout is filled up with zeros, so that dmiInfoRead never
    // sees uninitialised bytes. A record 8 bytes short gets its last 8 bytes as zero.
    if (rlen < DMI_INFO_SIZE)
        memset(raw + rlen, 0, DMI_INFO_SIZE - rlen);
    return 0;
}

// The change of a migrated file's flags under the token (the exclusive
// right held).
int changeFlags(uint64_t sid, const xdsm_handle_t &handle, dm_token_t token,
                migAttrRequest *request) {
    // Reads the record, changes it in memory and writes it back whole. The right must therefore be
    // held from the first query to the last step; dmiFileAttr takes it before the call, then
    // releases it and answers the event.
    const char *path = request->ma_path;
    int state = dmiGetFileMigStat(sid, handle, token, nullptr);
    // These two states give EPERM just like the other states that are not migrated further down;
    // they are tested apart only for the trace text.
    if (state == DMI_MIG_IN_PROGRESS || state == DMI_MIG_RECALL_CANCELLED) {
        TRACE(TR_SM,
              "dmiFileAttr(%s): is currently in migration/recall, so we cannot set the new "
              "attributes!\n",
              path);
        errno = EPERM;
        return -1;
    }
    if (state == -1) {
        int err = errno;
        TRACE(TR_SM, "dmiFileAttr(%s): dmiGetFileMigStat failed, errno(%d), reason(%s)\n", path,
              err, strerror(err));
        errno = err;
        return -1;
    }
    if (state != DMI_MIG_MIGRATED) {
        errno = EPERM;
        return -1;
    }
    uint8_t raw[DMI_INFO_SIZE];
    if (readRecord(sid, handle, token, path, raw) != 0)
        return -1;
    dmiInfo info;
    dmiInfoRead(raw, &info);
    uint32_t wanted = request->ma_attr.f1;
    if ((wanted & DMI_FLAG_MODE_MASK) == 0xFF) {
        errno = EPERM;
        return -1;
    }
    // Partial recall needs positive proof that the data is not compressed: of the two bits only
    // DMI_FLAG_NOT_COMPRESSED may be set. A record with neither bit (unknown) or with both is
    // refused with EINVAL.
    if ((wanted & DMI_FLAG_MODE_MASK) == DMI_FLAG_MODE_PARTIAL &&
        (info.mi_flag1 & (DMI_FLAG_COMPRESSED | DMI_FLAG_NOT_COMPRESSED)) !=
            DMI_FLAG_NOT_COMPRESSED) {
        TRACE(TR_SMLOG,
              "dmiFileAttr: can't set recall mode to partial, file is or may be compressed\n");
        errno = EINVAL;
        return -1;
    }
    // Clears the bits named by the mask, then sets the wanted ones. With flags 0x12, mask 0x0F and
    // wanted 0x03 the result is 0x13: the 0x10 outside the mask survives.
    info.mi_flag1 = (info.mi_flag1 & ~request->ma_mask) | wanted;
    info.mi_dataSizeLow = 0;
    dmiInfoWrite(&info, raw);
    dm_attrname_t name = attrName(DMI_ATTR_OBJ);
    if (!XDSMAPI::getXDSMAPI()->setDmattr(sid, handle, token, &name, 0, DMI_INFO_SIZE, raw)) {
        int err = errno;
        log9512(sid, handle, err);
        TRACE(TR_SMLOG, "Couldn't apply new miginfo attributes, errno %d (%s)\n", err,
              strerror(err));
        errno = err;
        return -1;
    }
    TRACE(TR_SMLOG, "Applied new ma_attr's, f1 = %d\n", static_cast<int>(wanted));
    uint32_t mode = wanted & DMI_FLAG_MODE_MASK;
    // Only these two modes reset the managed region; for other modes it is left as it is. Offset
    // and size stay 0 from the memset, which in DMAPI means from the start to the end of the file,
    // so that the next read, write or truncate anywhere raises an event.
    if (mode == DMI_FLAG_MODE_NORMAL || mode == DMI_FLAG_MODE_STREAMING) {
        dm_region_t region;
        memset(&region, 0, sizeof region);
        region.rg_flags = DM_REGION_READ | DM_REGION_WRITE | DM_REGION_TRUNCATE;
        dm_boolean_t exact = 0;
        if (!XDSMAPI::getXDSMAPI()->setRegion(sid, handle, token, 1, &region, &exact, 0)) {
            int err = errno;
            log9512(sid, handle, err);
            TRACE(TR_SMLOG, "Couldn't reset managed region, errno %d (%s)\n", err, strerror(err));
            errno = err;
            return -1;
        }
        TRACE(TR_SMLOG, "Reset managed region to off 0, len 0, flags 7\n");
    }
    return 0;
}

} // namespace

// The file is identified by its path; the descriptor serves only the regular-file test and the
// failure message. With skipCheck set the descriptor need not be open.
int dmiFileAttr(uint64_t sid, migAttrRequest *request, int skipCheck) {
    if (request == nullptr) {
        TRACE(TR_SMLOG, "dmiFileAttr: maReqP is NULL!\n");
        errno = EINVAL;
        return -1;
    }
    if (request->ma_cmd != MA_CMD_QUERY && request->ma_cmd != MA_CMD_CHANGE) {
        trNlsLogPrintf(trSrcFile, __LINE__, static_cast<unsigned char>(TR_DMI | 2), 9538,
                       hsmWhoAmI(nullptr), request->ma_cmd);
        errno = EINVAL;
        return -1;
    }
    request->ma_path[MA_PATH_SIZE - 1] = '\0';
    const char *path = request->ma_path;
    if (skipCheck == 0) {
        struct stat st;
        if (fstat(request->ma_fd, &st) != 0) {
            log9126("-", errno);
            return -1;
        }
        if (!S_ISREG(st.st_mode)) {
            TRACE(TR_SMLOG, "dmiFileAttr(%s): isn't a regular file, mode(%x), skipping...\n", path,
                  static_cast<unsigned>(st.st_mode));
            errno = EPERM;
            return -1;
        }
    }
    xdsm_handle_t handle;
    handleInit(&handle);
    if (!handleSetWithPath(&handle, path)) {
        int err = errno;
        trNlsLogPrintf(trSrcFile, __LINE__, static_cast<unsigned char>(TR_DMI | 2), 9535,
                       hsmWhoAmI(nullptr), request->ma_fd, strerror(err));
        errno = err;
        return -1;
    }
    // Every branch below leaves its outcome in rc and err, and errno is set only after the handle
    // has been freed.
    int rc = -1;
    int err = 0;
    if (request->ma_cmd == MA_CMD_QUERY) {
        int state = dmiGetFileMigStat(sid, handle, DM_NO_TOKEN, nullptr);
        if (state == -1) {
            err = errno;
            TRACE(TR_SM, "dmiFileAttr(%s): dmiGetFileMigStat failed, errno(%d), reason(%s)\n", path,
                  err, strerror(err));
        } else if (state != DMI_MIG_MIGRATED && state != DMI_MIG_IN_PROGRESS &&
                   state != DMI_MIG_RECALL_CANCELLED) {
            err = EPERM;
        } else {
            uint8_t raw[DMI_INFO_SIZE];
            if (readRecord(sid, handle, DM_NO_TOKEN, path, raw) != 0) {
                err = errno;
            } else {
                dmiInfo info;
                dmiInfoRead(raw, &info);
                request->ma_attr.f1 = info.mi_flag1;
                request->ma_attr.f2 = info.mi_spare2;
                rc = 0;
            }
        }
    } else {
        // The record is rewritten under the exclusive right of a token of
        // our own, so that no migration or recall changes it meanwhile.
        XDSMAPI *facade = XDSMAPI::getXDSMAPI();
        dm_token_t token = DM_NO_TOKEN;
        // Creates the event whose token the right is bound to. From here on the event must be
        // answered exactly once, with ok or abort, or it stays outstanding in the session.
        if (!facade->createUserEvent(sid, sizeof handle, &handle, &token)) {
            err = errno;
            char s[DMI_ID_TEXT_SIZE];
            trNlsLogPrintf(trSrcFile, __LINE__, static_cast<unsigned char>(TR_DMI | 2), 9516,
                           hsmWhoAmI(nullptr), dmiSessionIDToString(sid, s), strerror(err));
        } else if (dmiRequestRight(sid, handle, token, DM_RIGHT_EXCL, 16, "dmiFileAttr") != 0) {
            err = errno;
            // The abort needs a nonzero reason, so EBUSY stands in when errno was left at 0.
            dmiRespondEventAbort(sid, token, err != 0 ? err : EBUSY);
        } else {
            rc = changeFlags(sid, handle, token, request);
            // Taken at once, because giving back the right and answering the event may both change
            // errno.
            err = rc == 0 ? 0 : errno;
            // The right is given back before the event is answered, since the token that carries
            // it ends with the answer.
            dmiRequestRight(sid, handle, token, DM_RIGHT_NULL, 1, "dmiFileAttr");
            if (rc == 0)
                dmiRespondEventOk(sid, token);
            else
                dmiRespondEventAbort(sid, token, err);
        }
    }
    handleFree(&handle);
    if (rc != 0)
        errno = err;
    return rc;
}

// Translates the request into dmiFileAttr's form. The operation is passed on as ma_cmd unchanged,
// so the two sets of command constants must keep the same values.
int dmiEntryFileAttributes(uint64_t sid, dmiFileAttrReq_t *request) {
    if (request == nullptr || request->path == nullptr) {
        errno = EINVAL;
        return -1;
    }
    // Keeps the strcpy below within ma_path, terminator included.
    if (strlen(request->path) >= MA_PATH_SIZE) {
        errno = ENAMETOOLONG;
        return -1;
    }
    migAttrRequest ma;
    memset(&ma, 0, sizeof ma);
    ma.ma_cmd = request->operation;
    ma.ma_mask = request->which;
    ma.ma_attr.f1 = request->recallMode;
    strcpy(ma.ma_path, request->path);
    ma.ma_fd = request->fd;
    // A negative descriptor means the caller has no open file, so the regular-file test is
    // skipped.
    int rc = dmiFileAttr(sid, &ma, request->fd < 0 ? 1 : 0);
    // Only the mode bits go back to the caller; the record's other flags are masked out.
    if (rc == 0 && request->operation == DMI_FILE_ATTR_GET)
        request->recallMode = ma.ma_attr.f1 & DMI_FLAG_MODE_MASK;
    return rc;
}

// ----- Sizes, times, attributes ----------------------------------------------

int64_t dmiGetStubSizeByHandle(uint64_t sid, xdsm_handle_t handle, dm_token_t token,
                               dmiInfo *infoOut) {
    // Gives the size of the data resident on disk, from the best source there is. A migrated file
    // with 4096 bytes in its stub gives 4096 from the record; a recorded file in another state
    // gives the recorded file size; a file without a record gives its stat size.
    uint8_t raw[DMI_INFO_SIZE];
    dm_attrname_t name = attrName(DMI_ATTR_OBJ);
    size_t rlen = 0;
    XDSMAPI *facade = XDSMAPI::getXDSMAPI();
    if (facade->getDmattr(sid, handle, token, &name, DMI_INFO_SIZE, raw, &rlen)) {
        if (rlen < DMI_INFO_SIZE)
            memset(raw + rlen, 0, DMI_INFO_SIZE - rlen);
        dmiInfo info;
        dmiInfoRead(raw, &info);
        // Filled only when a record was read. For a file without one the caller's structure stays
        // untouched although the call succeeds.
        if (infoOut != nullptr)
            *infoOut = info;
        if (info.mi_resStat == DMI_MIG_MIGRATED)
            return static_cast<int64_t>(dmiGet64bitDataSize(&info));
        return static_cast<int64_t>(info.mi_fileSize);
    }
    int err = errno;
    if (!absent(err)) {
        char t[DMI_ID_TEXT_SIZE];
        log9511(sid, handle, "<NA>", dmiTokenToString(token, t), err);
        return -1;
    }
    dm_stat_t status;
    memset(&status, 0, sizeof status);
    if (!facade->getFileAttr(sid, handle, token, DM_AT_STAT, &status)) {
        log9521(sid, handle, token, errno);
        return -1;
    }
    return static_cast<int64_t>(status.dt_size);
}

// The stub size configured for the file system that holds the path, not that of the file itself.
// Gives -1 for a null path, an unknown mount point or a file system that is not in the table.
int64_t dmiGetStubSize(const char *path) {
    if (path == nullptr)
        return -1;
    HsmFsEntry entry;
    // The mount point text belongs to this function and is freed right after the lookup, before
    // the result is judged.
    char *mount = MountPoint(path);
    if (mount == nullptr)
        return -1;
    int found = HsmFsTable::the()->getFsEntry(mount, entry);
    VUD_FREE(mount);
    if (found != 1)
        return -1;
    // DEFAULT_STUBSIZE is a marker and not a size: it selects the file system's default.
    if (entry.m_stubsize == HsmFsEntry::DEFAULT_STUBSIZE)
        return entry.m_defaultStubsize;
    return entry.m_stubsize;
}

// The DM_AT_ATIME mask limits the change to the access time, so the zeroed remaining fields of the
// structure are not applied.
int dmiSetCurrentATime(uint64_t sid, void *hanp, uint64_t hlen, dm_token_t token) {
    xdsm_handle_t handle;
    handleSet(&handle, hanp, static_cast<size_t>(hlen));
    dm_fileattr_t attr;
    memset(&attr, 0, sizeof attr);
    attr.fa_atime = time(nullptr);
    return XDSMAPI::getXDSMAPI()->setFileAttr(sid, handle, token, DM_AT_ATIME, &attr) ? 0 : -1;
}

// Finds out whether an attribute exists by reading it. A result of 0 covers absence as well as any
// failure, such as short memory, so it is no proof that the attribute is missing.
int dmiFileHasDmAttr(uint64_t sid, void *hanp, size_t hlen, const char *text) {
    if (text == nullptr)
        return 0;
    xdsm_handle_t handle;
    handleSet(&handle, hanp, hlen);
    dm_attrname_t name = attrName(text);
    size_t size = 1024;
    void *buffer = vudMalloc(size, trSrcFile, __LINE__);
    if (buffer == nullptr) {
        trNlsLogPrintf(trSrcFile, __LINE__, static_cast<unsigned char>(TR_DMI | 2), 9184,
                       hsmWhoAmI(nullptr), strerror(ENOMEM));
        return 0;
    }
    size_t rlen = 0;
    XDSMAPI *facade = XDSMAPI::getXDSMAPI();
    int has = facade->getDmattr(sid, handle, DM_NO_TOKEN, &name, size, buffer, &rlen) ? 1 : 0;
    // The value is larger than the buffer and rlen gives the length it needs. A value of 3000
    // bytes fails at 1024 with rlen 3000, and the second read uses a buffer of exactly that size.
    if (!has && errno == E2BIG && rlen > size) {
        vudFree(buffer, trSrcFile, __LINE__);
        size = rlen;
        buffer = vudMalloc(size, trSrcFile, __LINE__);
        if (buffer == nullptr) {
            trNlsLogPrintf(trSrcFile, __LINE__, static_cast<unsigned char>(TR_DMI | 2), 9184,
                           hsmWhoAmI(nullptr), strerror(ENOMEM));
            return 0;
        }
        has = facade->getDmattr(sid, handle, DM_NO_TOKEN, &name, size, buffer, &rlen) ? 1 : 0;
    }
    vudFree(buffer, trSrcFile, __LINE__);
    return has;
}
