// The migration record and the other space-management attributes of a
// managed file.
#include "hsm/dmapi/mig_record.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <mntent.h>
#include <vector>
#include <cstdio>

#include "foundation/guarded_memory.h"
#include "hsm/common/program_identity.h"
#include "hsm/dmapi/dmi_regions.h"
#include "hsm/dmapi/dmi_reserved_space.h"
#include "hsm/dmapi/dmi_session_ids.h"
#include "hsm/dmapi/dmi_state_file.h"
#include "hsm/dmapi/xdsmapi.h"
#include "messages/trace.h"
#include "options/global_options.h"
#include "options/option_object.h"
#include "platform/mount_snapshot.h"
#include "platform/mount_table.h"
#include "platform/threads.h"

// Keeps a file's migration state in DMAPI attributes: a fixed-size record, a premigration marker,
// and optional companions for the external object id and the server name. A mkMigFile is turned
// into a dmiInfo, then into a byte image, and stored through the XDSMAPI facade; reads take the
// same path back, and the state is worked out from the record first and the marker second. Writes
// that run out of space free reserved files and try again. The one-call and many-file variants
// pack the same image into combined requests and tell callers when to fall back to separate steps.
// Errors travel in errno, so it is saved around cleanup.
static const char trSrcFile[] = "dmistat";

namespace {

struct EnterExit : TREnterExit<char> {
    explicit EnterExit(const char *name) : TREnterExit<char>(trSrcFile, __LINE__, name) {}
};

// Lowest byte first, whatever the host's byte order, so the stored image reads the same on any
// machine: 0x01020304 becomes the bytes 04 03 02 01.
void put32(uint8_t *p, uint32_t v) {
    for (int i = 0; i < 4; i++)
        p[i] = static_cast<uint8_t>(v >> (8 * i));
}
void put64(uint8_t *p, uint64_t v) {
    for (int i = 0; i < 8; i++)
        p[i] = static_cast<uint8_t>(v >> (8 * i));
}
// Starts at the highest byte and shifts it up as lower ones follow, which undoes put32: the bytes
// 04 03 02 01 give 0x01020304 again.
uint32_t get32(const uint8_t *p) {
    uint32_t v = 0;
    for (int i = 3; i >= 0; i--)
        v = v << 8 | p[i];
    return v;
}
uint64_t get64(const uint8_t *p) {
    uint64_t v = 0;
    for (int i = 7; i >= 0; i--)
        v = v << 8 | p[i];
    return v;
}

// The name is zero-padded to its full width because dmiGetFileMigStatOfList compares all
// DM_ATTR_NAME_SIZE bytes. Longer text is cut there, and a name that fills the width has no
// terminator.
dm_attrname_t attrName(const char *text) {
    dm_attrname_t name;
    memset(&name, 0, sizeof name);
    memcpy(name.an_chars, text, strnlen(text, DM_ATTR_NAME_SIZE));
    return name;
}

// Both codes are taken to mean that the attribute is not there, which callers treat as a normal
// answer and not as a failure. errno must be read before anything else can change it.
bool absent(int err) { return err == ENOENT || err == EHOSTDOWN; }

// Without loaded options the feature counts as off, and so does any value other than 1.
bool extIdOption() { return optionsP != nullptr && optionsP->hsmextobjidattr == 1; }
bool multiServerOption() { return optionsP != nullptr && optionsP->hsmmultiserver == 1; }

// Gives 0 or -1 and leaves errno as the facade set it; callers such as dmiSetDMAttrib decide by
// that errno whether to retry. The const_cast only fits the facade's parameter type.
int setAttr(dm_sessid_t sid, xdsm_handle_t handle, dm_token_t token, const char *text,
            const void *value, size_t length) {
    dm_attrname_t name = attrName(text);
    if (XDSMAPI::getXDSMAPI()->setDmattr(sid, handle, token, &name, 0, length,
                                         const_cast<void *>(value)))
        return 0;
    return -1;
}

// The returned length is written only on success, so a caller must preset it if it reads it after
// a failure.
int getAttr(dm_sessid_t sid, xdsm_handle_t handle, dm_token_t token, const char *text,
            void *buffer, size_t length, size_t *returned) {
    dm_attrname_t name = attrName(text);
    size_t rlen = 0;
    if (!XDSMAPI::getXDSMAPI()->getDmattr(sid, handle, token, &name, length, buffer, &rlen))
        return -1;
    if (returned != nullptr)
        *returned = rlen;
    return 0;
}

int removeAttr(dm_sessid_t sid, xdsm_handle_t handle, dm_token_t token, const char *text) {
    dm_attrname_t name = attrName(text);
    return XDSMAPI::getXDSMAPI()->removeDmattr(sid, handle, token, 0, &name) ? 0 : -1;
}

// Sets errno to err as its last act, since formatting and logging may change it; the state
// functions return DMI_MIG_ERROR right after and rely on this.
void log9511(dm_sessid_t sid, const xdsm_handle_t &handle, dm_token_t token, const char *path,
             int err) {
    char s[DMI_ID_TEXT_SIZE], t[DMI_ID_TEXT_SIZE];
    trNlsLogPrintf(trSrcFile, __LINE__, static_cast<unsigned char>(TR_DMI | 2), 9511,
                   hsmWhoAmI(nullptr), dmiSessionIDToString(sid, s),
                   path != nullptr && path[0] != 0 ? path : "<NA>", handleHexString(&handle),
                   dmiTokenToString(token, t), strerror(err));
    errno = err;
}

void log9513(dm_sessid_t sid, const xdsm_handle_t &handle, dm_token_t token, int err) {
    char s[DMI_ID_TEXT_SIZE], t[DMI_ID_TEXT_SIZE];
    trNlsLogPrintf(trSrcFile, __LINE__, static_cast<unsigned char>(TR_DMI | 2), 9513,
                   hsmWhoAmI(nullptr), dmiSessionIDToString(sid, s), handleHexString(&handle),
                   dmiTokenToString(token, t), strerror(err));
    errno = err;
}

// The one conversion used before every write of the record, single or batched, so that all of them
// store the same image. Any inProgress other than 1 is stored as 0, and the fid length is always
// 32, whatever the caller's structure holds.
void recordFromMigFile(const mkMigFile *rec, dmiInfo *info) {
    memset(info, 0, sizeof *info);
    info->mi_extObjId = rec->extObjId;
    info->mi_fileSize = rec->fileSize;
    info->mi_blocks = rec->blocks;
    info->mi_spare1 = rec->spare1;
    info->mi_flag1 = rec->flag1;
    info->mi_spare2 = rec->spare2;
    info->mi_resStat = static_cast<uint32_t>(rec->resStat);
    info->mi_inProgress = rec->inProgress == 1 ? 1 : 0;
    info->mi_fidLen = 32;
    memcpy(info->mi_fid, rec->fid, sizeof info->mi_fid);
    dmiSet64bitDataSize(info, rec->dataSize);
}

// The mount point of the file system that holds the handle's file from
// the process's mount table, the mount whose file-system id is the
// handle's: for a file system whose state file does not name it.  A new
// text (VUD_FREE), or null.
char *mountPointOf(xdsm_handle_t handle) {
    // An id of 0 counts as no file system; without this check a mount whose id also came out as 0
    // could match.
    dm_fsid_t fsid = handleGetFsID(&handle);
    if (fsid == 0)
        return nullptr;
    char *found = nullptr;
    std::shared_ptr<const MountRows> table = psMountRows(PROC_MOUNTS_FILE);
    if (!table)
        return nullptr;
    for (const MountRow &entry : table->rows) {
        xdsm_handle_t fs;
        handleInit(&fs);
        // The scratch handle is freed only when it was filled, and before the loop ends on a
        // match. Mounts that give no handle are passed over.
        if (handleSetFsWithPath(&fs, entry.dir.c_str()) == 1) {
            if (handleGetFsID(&fs) == fsid) {
                size_t n = entry.dir.size() + 1;
                // The copy outlives the table snapshot, which is released on return. If this
                // allocation fails, the search goes on and the caller may get null.
                found = static_cast<char *>(VUD_MALLOC(static_cast<unsigned>(n)));
                if (found != nullptr)
                    memcpy(found, entry.dir.c_str(), n);
            }
            handleFree(&fs);
        }
        if (found != nullptr)
            break;
    }
    return found;
}

// The file's "KIVObj" before a write, to be put back when a companion
// attribute of the new one cannot be stored.
struct PreviousRecord {
    // False means the file had no record, so undoing means removing the new one.
    bool present = false;
    uint8_t bytes[DMI_INFO_SIZE] = {};
    // The length as stored, so that an older, shorter record goes back at its own size and not
    // padded.
    size_t length = 0;
};

// Puts the previous record back, or removes the new one when the file had
// none; errno is kept.
void undoRecord(const mkMigFile *rec, const PreviousRecord &prev, bool restoreExtId) {
    // The caller reports why the companion failed, so the errno of that failure must survive the
    // calls made here.
    int saved = errno;
    if (prev.present) {
        if (setAttr(rec->sid, rec->handle, rec->token, DMI_ATTR_OBJ, prev.bytes, prev.length) != 0)
            TRACE(TR_SM, "%s: dmiSetDMAttrib: the previous record could not be put back, errno(%d), reason(%s)\n",
                  hsmWhoAmI(nullptr), errno, strerror(errno));
        else if (restoreExtId && prev.length == DMI_INFO_SIZE) {
            // The companion was already overwritten with the new id, so its old text is rebuilt
            // from the id inside the previous record. Only a record of full length is used for
            // this.
            dmiInfo old;
            dmiInfoRead(prev.bytes, &old);
            dmiSetExtObjIDAttrib(rec->sid, rec->token, rec->handle, &old.mi_extObjId);
        }
    } else if (removeAttr(rec->sid, rec->handle, rec->token, DMI_ATTR_OBJ) != 0) {
        TRACE(TR_SM, "%s: dmiSetDMAttrib: the new record could not be removed, errno(%d), reason(%s)\n",
              hsmWhoAmI(nullptr), errno, strerror(errno));
    }
    errno = saved;
}

// Tells the first try in dmiSetDMAttrib whether the record itself was refused, which may lead to
// freeing space, or a companion failed after the record was written, in which case the record has
// already been taken back.
enum AttemptResult { ATTEMPT_OK, ATTEMPT_RECORD_FAILED, ATTEMPT_COMPANION_FAILED };

// Writes the record first, then the companions that the options ask for. A companion failure
// undoes the earlier writes, so the file is not left with a new record beside an old companion.
// errno is that of the write that failed.
AttemptResult attempt(mkMigFile *rec, const uint8_t *record, int writeServerName,
                      const PreviousRecord &prev) {
    if (setAttr(rec->sid, rec->handle, rec->token, DMI_ATTR_OBJ, record, DMI_INFO_SIZE) != 0)
        return ATTEMPT_RECORD_FAILED;
    if (extIdOption() &&
        dmiSetExtObjIDAttrib(rec->sid, rec->token, rec->handle, &rec->extObjId) != 0) {
        // The id companion is the write that just failed, so only the record has to go back.
        undoRecord(rec, prev, false);
        return ATTEMPT_COMPANION_FAILED;
    }
    if (multiServerOption() && writeServerName == 1) {
        // The zeroed buffer and the limit of one byte less than its size keep the name terminated.
        // dmiSetServerNameAttrib stores the whole buffer, so the bytes after the name must be
        // defined too.
        char name[DMI_SERVER_NAME_SIZE] = {};
        memcpy(name, optionsP->servername,
               strnlen(optionsP->servername, sizeof optionsP->servername) < sizeof name - 1
                   ? strnlen(optionsP->servername, sizeof optionsP->servername)
                   : sizeof name - 1);
        TRACE(TR_SM, "%s: dmiSetDMAttrib: set servername to file. new server name: '%s'\n",
              hsmWhoAmI(nullptr), name);
        if (dmiSetServerNameAttrib(rec->sid, rec->token, rec->handle, name) != 0) {
            // With the id option on, that companion holds the new id by now and has to be restored
            // along with the record.
            undoRecord(rec, prev, extIdOption());
            return ATTEMPT_COMPANION_FAILED;
        }
    }
    return ATTEMPT_OK;
}

} // namespace

// ----- The stored record ------------------------------------------------------

void dmiInfoWrite(const dmiInfo *info, uint8_t *out) {
    // Bytes 64 to 71 and 80 to 87 belong to no field; clearing the image first keeps them zero, so
    // stray memory is not stored. The offsets are the on-disk layout and must stay in step with
    // dmiInfoRead.
    memset(out, 0, DMI_INFO_SIZE);
    memcpy(out, info->mi_extObjId.bytes, MID_EXT_OBJ_ID_SIZE);
    put64(out + 28, info->mi_fileSize);
    put64(out + 36, info->mi_blocks);
    // The high half comes before the low half while each is lowest byte first, so the eight bytes
    // at 44 cannot be read with get64.
    put32(out + 44, info->mi_dataSizeHigh);
    put32(out + 48, info->mi_dataSizeLow);
    put32(out + 52, info->mi_spare1);
    put32(out + 56, info->mi_flag1);
    put32(out + 60, info->mi_spare2);
    put32(out + 72, info->mi_resStat);
    put32(out + 76, info->mi_inProgress);
    put32(out + 88, info->mi_fidLen);
    memcpy(out + 92, info->mi_fid, sizeof info->mi_fid);
}

// Expects DMI_INFO_SIZE readable bytes and checks nothing. Callers clear their buffer before
// reading the attribute, so fields beyond the end of a shorter stored value come out as zero.
void dmiInfoRead(const uint8_t *in, dmiInfo *info) {
    memcpy(info->mi_extObjId.bytes, in, MID_EXT_OBJ_ID_SIZE);
    info->mi_fileSize = get64(in + 28);
    info->mi_blocks = get64(in + 36);
    info->mi_dataSizeHigh = get32(in + 44);
    info->mi_dataSizeLow = get32(in + 48);
    info->mi_spare1 = get32(in + 52);
    info->mi_flag1 = get32(in + 56);
    info->mi_spare2 = get32(in + 60);
    info->mi_resStat = get32(in + 72);
    info->mi_inProgress = get32(in + 76);
    info->mi_fidLen = get32(in + 88);
    memcpy(info->mi_fid, in + 92, sizeof info->mi_fid);
}

// The high half counts only in partial mode. With high 1 and low 16 a partial record gives
// 4294967312, and any other mode gives 16. mi_flag1 must therefore be filled in before this is
// called.
uint64_t dmiGet64bitDataSize(const dmiInfo *info) {
    if ((info->mi_flag1 & DMI_FLAG_MODE_MASK) == DMI_FLAG_MODE_PARTIAL)
        return static_cast<uint64_t>(info->mi_dataSizeHigh) << 32 | info->mi_dataSizeLow;
    return info->mi_dataSizeLow;
}

// Both halves are stored whatever the mode; it is dmiGet64bitDataSize that decides whether the
// high one is used.
void dmiSet64bitDataSize(dmiInfo *info, uint64_t size) {
    info->mi_dataSizeHigh = static_cast<uint32_t>(size >> 32);
    info->mi_dataSizeLow = static_cast<uint32_t>(size);
}

// The in-progress mark outranks the stored state, with one exception: a cancelled recall is
// reported as such even while the mark is set. A record marked resident with mi_inProgress 1 thus
// reads as DMI_MIG_IN_PROGRESS.
int dmiInfoState(const dmiInfo *info) {
    if (info->mi_inProgress == 1)
        return info->mi_resStat == DMI_MIG_RECALL_CANCELLED ? DMI_MIG_RECALL_CANCELLED
                                                             : DMI_MIG_IN_PROGRESS;
    return static_cast<int>(info->mi_resStat);
}

// The text needs room for two digits per byte and the final zero, 2 * MID_EXT_OBJ_ID_SIZE + 1 in
// all. The high half of a byte comes first, so 0x3F becomes "3F".
void dmiExtObjIdText(const s_midExtObjId *id, char *text) {
    static const char digits[] = "0123456789ABCDEF";
    for (unsigned i = 0; i < MID_EXT_OBJ_ID_SIZE; i++) {
        text[2 * i] = digits[id->bytes[i] >> 4];
        text[2 * i + 1] = digits[id->bytes[i] & 0xF];
    }
    text[2 * MID_EXT_OBJ_ID_SIZE] = 0;
}

// ----- The record ---------------------------------------------------------------

int dmiSetDMAttrib(mkMigFile *rec, int writeServerName) {
    // Stores the record with its companions, and on ENOSPC or ENOMEM gives up reserved files of
    // the file system one at a time until the write fits. Returns 0, or -1 with errno of the
    // failed write.
    EnterExit guard("dmiSetDMAttrib");
    if (rec == nullptr) {
        errno = EINVAL;
        return -1;
    }
    dmiInfo info;
    recordFromMigFile(rec, &info);
    uint8_t record[DMI_INFO_SIZE];
    dmiInfoWrite(&info, record);

    // The record in place now, for the way back when a companion fails.
    PreviousRecord prev;
    // Only a companion failure needs the old record back, so the extra read is skipped when no
    // companion will be written.
    if (extIdOption() || (multiServerOption() && writeServerName == 1)) {
        size_t rlen = 0;
        if (getAttr(rec->sid, rec->handle, rec->token, DMI_ATTR_OBJ, prev.bytes, sizeof prev.bytes,
                    &rlen) == 0) {
            prev.present = true;
            // A reported length beyond the buffer is clipped, because undoRecord later writes this
            // many bytes out of it.
            prev.length = rlen < sizeof prev.bytes ? rlen : sizeof prev.bytes;
        } else if (!absent(errno)) {
            // The old record exists but cannot be read, so it could not be put back later; the
            // write stops before it changes anything.
            return -1;
        }
    }

    AttemptResult result = attempt(rec, record, writeServerName, prev);
    if (result == ATTEMPT_OK)
        return 0;
    // attempt has already undone the record and left errno in place. No space is freed for a
    // companion that fails on this first try.
    if (result == ATTEMPT_COMPANION_FAILED)
        return -1;
    // Taken before the trace and the name lookup, which may change errno; this is the code the
    // caller finally gets if no space can be freed.
    int err = errno;
    TRACE(TR_SM, "%s: dmiSetDMAttrib: setDmattr failed, errno(%d), reason(%s)\n",
          hsmWhoAmI(nullptr), err, strerror(err));
    // Freeing reserved space can only help against a shortage, so other errors go straight back.
    if (err != ENOSPC && err != ENOMEM) {
        errno = err;
        return -1;
    }
    char *fsName = nullptr;
    // The state file is asked first and the mount table second. The name is allocated on either
    // path and is freed on each exit from the retry loop.
    if (dmiGetFSName(rec->sid, &rec->handle, &fsName) != 0 || fsName == nullptr)
        fsName = mountPointOf(rec->handle);
    if (fsName == nullptr) {
        TRACE(TR_SM, "%s: dmiSetDMAttrib: dmiGetFSName failed, errno(%d), reason(%s)\n",
              hsmWhoAmI(nullptr), errno, strerror(errno));
        // The caller is told about the failed write, not about the failed name lookup.
        errno = err;
        return -1;
    }
    // Ends on success, on an error other than a shortage, or after a round that freed nothing. If
    // two rounds free a file, the third frees none and space stays short, the write is tried three
    // times here, after the first try above.
    for (;;) {
        TRACE(TR_SM, "%s: Freeing 1 reserved file on %s in nospace condition\n", hsmWhoAmI(nullptr),
              fsName);
        // The result is kept and not acted on at once: the write is tried even when nothing was
        // freed, as space may have become available otherwise.
        bool freed = dmiFreeSpaceReserved(fsName, 1) == 1;
        if (attempt(rec, record, writeServerName, prev) == ATTEMPT_OK) {
            VUD_FREE(fsName);
            return 0;
        }
        err = errno;
        // In this loop a companion that runs short of space also leads to another round, because
        // only errno is looked at and not which write failed.
        if ((err != ENOSPC && err != ENOMEM) || !freed)
            break;
    }
    TRACE(TR_SM, "%s: dmiSetDMAttrib: failed to recover from errno(%d), reason(%s) on %s\n",
          hsmWhoAmI(nullptr), err, strerror(err), fsName);
    VUD_FREE(fsName);
    errno = err;
    return -1;
}

// sid, handle and token of rec are input and stay as they are; the other fields are filled only if
// the attribute could be read. A file without a record gives -1 with the errno of the read.
int dmiGetDMAttrib(mkMigFile *rec) {
    if (rec == nullptr) {
        errno = EINVAL;
        return -1;
    }
    char t[DMI_ID_TEXT_SIZE];
    TRACE(TR_SMLOG, "Getting DM attribs for token %s\n", dmiTokenToString(rec->token, t));
    // Cleared because a stored value may be shorter than the record, and its missing tail must
    // read as zero.
    uint8_t record[DMI_INFO_SIZE] = {};
    if (getAttr(rec->sid, rec->handle, rec->token, DMI_ATTR_OBJ, record, sizeof record, nullptr) != 0)
        return -1;
    dmiInfo info;
    dmiInfoRead(record, &info);
    rec->extObjId = info.mi_extObjId;
    rec->fileSize = info.mi_fileSize;
    rec->blocks = info.mi_blocks;
    rec->spare1 = info.mi_spare1;
    rec->flag1 = info.mi_flag1;
    rec->spare2 = info.mi_spare2;
    rec->resStat = static_cast<int32_t>(info.mi_resStat);
    // Depends on the mode bits in the flag just read, so the size comes from info and not from the
    // two halves directly.
    rec->dataSize = dmiGet64bitDataSize(&info);
    rec->inProgress = info.mi_inProgress == 1 ? 1 : 0;
    // Set to the fixed length, not to the stored one, in the same way as recordFromMigFile writes
    // it.
    rec->fidLen = 32;
    memcpy(rec->fid, info.mi_fid, sizeof rec->fid);
    return 0;
}

// A record that is already gone counts as removed. A companion goes only if both the caller and
// its option ask for it, and a failure to remove it does not change the result.
int dmiRemoveDMAttrib(mkMigFile *rec, int withExtId, int withServerName) {
    if (rec == nullptr) {
        errno = EINVAL;
        return -1;
    }
    if (removeAttr(rec->sid, rec->handle, rec->token, DMI_ATTR_OBJ) != 0) {
        int err = errno;
        TRACE(TR_SM | TR_DMI, "dmiRemoveDMAttrib: removeDmattr() failed, errno(%d), reason(%s)\n",
              err, strerror(err));
        // Any other error is logged, and the companions stay, since the record they belong to is
        // still in place.
        if (!absent(err)) {
            log9513(rec->sid, rec->handle, rec->token, err);
            return -1;
        }
    }
    if (withExtId == 1 && extIdOption())
        dmiRemoveExtObjIDAttrib(rec->sid, rec->token, rec->handle);
    if (withServerName == 1 && multiServerOption())
        dmiRemoveServerNameAttrib(rec->sid, rec->token, rec->handle);
    return 0;
}

// ----- States ---------------------------------------------------------------------

int dmiGetFileResStat(dm_sessid_t sid, xdsm_handle_t handle, dm_token_t token, s_midExtObjId *id) {
    // Looks at the record alone, so a premigrated file without a record comes out as resident. A
    // missing record also means resident, and then id is not touched.
    uint8_t record[DMI_INFO_SIZE] = {};
    if (getAttr(sid, handle, token, DMI_ATTR_OBJ, record, sizeof record, nullptr) != 0) {
        int err = errno;
        if (absent(err))
            return DMI_MIG_RESIDENT;
        log9511(sid, handle, token, nullptr, err);
        return DMI_MIG_ERROR;
    }
    dmiInfo info;
    dmiInfoRead(record, &info);
    if (id != nullptr)
        *id = info.mi_extObjId;
    return dmiInfoState(&info);
}

// The marker is read only when the record is missing or says resident; a record with another
// state, or an error, decides at once. A resident file may thus cost two reads, which
// dmiGetFileMigStatOnce avoids by listing the attributes.
int dmiGetFileMigStat(dm_sessid_t sid, xdsm_handle_t handle, dm_token_t token, s_midExtObjId *id) {
    int state = dmiGetFileResStat(sid, handle, token, id);
    if (state != DMI_MIG_RESIDENT)
        return state;
    uint8_t marker[MID_EXT_OBJ_ID_SIZE];
    if (getAttr(sid, handle, token, DMI_ATTR_PMIG, marker, sizeof marker, nullptr) != 0) {
        int err = errno;
        if (absent(err))
            return DMI_MIG_RESIDENT;
        log9511(sid, handle, token, nullptr, err);
        return DMI_MIG_ERROR;
    }
    // The marker's value is the object id itself, and it replaces an id that a resident record may
    // have supplied.
    if (id != nullptr)
        memcpy(id->bytes, marker, sizeof marker);
    return DMI_MIG_PREMIGRATED;
}

int dmiGetFileMigStatOnce(dm_sessid_t sid, xdsm_handle_t handle, dm_token_t token,
                          s_midExtObjId *id) {
    // The record and the marker are small; a file with more attributes
    // than fit is read name by name.
    // Only the layer itself lists them: a non-root facade reads names
    // through the root daemon.
    XDSMAPI *facade = XDSMAPI::getXDSMAPI();
    if (!facade->getRoot())
        return dmiGetFileMigStat(sid, handle, token, id);
    // Aligned because the bytes are read in place as dm_attrlist_t entries.
    alignas(8) uint8_t list[4096];
    size_t rlen = 0;
    // The errno is passed on as a value, since the next function takes a list made by its caller
    // and cannot rely on errno.
    int listErr = facade->getAllDmattr(sid, handle, token, sizeof list, list, &rlen) ? 0 : errno;
    return dmiGetFileMigStatOfList(sid, handle, token, list, rlen, listErr, id);
}

// Gives the answer of dmiGetFileMigStat from a list already fetched, and goes back to reading by
// name when the list did not fit or does not hold together. haveRecord stays false on those ways
// out and when recordOut is null, so false means that no bytes were handed over, not that the file
// has no record.
int dmiGetFileMigStatOfList(dm_sessid_t sid, xdsm_handle_t handle, dm_token_t token,
                            const uint8_t *list, size_t rlen, int listErr, s_midExtObjId *id,
                            uint8_t *recordOut, bool *haveRecord) {
    if (haveRecord != nullptr)
        *haveRecord = false;
    // The attributes did not fit the list buffer, which says nothing about the state; the two
    // names are read directly.
    if (listErr == E2BIG)
        return dmiGetFileMigStat(sid, handle, token, id);
    if (listErr != 0) {
        log9511(sid, handle, token, nullptr, listErr);
        errno = listErr;
        return DMI_MIG_ERROR;
    }
    const dm_attrname_t obj = attrName(DMI_ATTR_OBJ), pmig = attrName(DMI_ATTR_PMIG);
    const uint8_t *record = nullptr, *marker = nullptr;
    size_t recordLen = 0, markerLen = 0;
    // A list too short for one entry counts as empty, which leads to resident below.
    const dm_attrlist_t *at = rlen >= sizeof(dm_attrlist_t)
                                  ? reinterpret_cast<const dm_attrlist_t *>(list)
                                  : nullptr;
    while (at != nullptr) {
        // Value offsets count from the entry and not from the list. An entry at 100 with offset 48
        // and length 124 has its value at 148 to 271, so rlen must be at least 272.
        const size_t base = static_cast<size_t>(reinterpret_cast<const uint8_t *>(at) - list);
        const size_t off = at->al_data.vd_offset, len = at->al_data.vd_length;
        if (base + sizeof(dm_attrlist_t) > rlen || (len != 0 && base + off + len > rlen)) {
            // Not a list this layer makes: the names one by one.
            return dmiGetFileMigStat(sid, handle, token, id);
        }
        const uint8_t *value = list + base + off;
        if (len > DMI_INFO_SIZE) // as a read into the record's size fails
            return dmiGetFileMigStat(sid, handle, token, id);
        // Compares the full width with its zero padding, so a longer name that merely begins with
        // the same letters does not match.
        if (memcmp(at->al_name.an_chars, obj.an_chars, DM_ATTR_NAME_SIZE) == 0) {
            record = value;
            recordLen = len;
        } else if (memcmp(at->al_name.an_chars, pmig.an_chars, DM_ATTR_NAME_SIZE) == 0) {
            if (len > MID_EXT_OBJ_ID_SIZE)
                return dmiGetFileMigStat(sid, handle, token, id);
            marker = value;
            markerLen = len;
        }
        // The link counts from this entry, and 0 ends the list. A link that leaves no room for a
        // whole entry ends it as well, and what was found so far decides.
        const size_t next = at->_link;
        at = next != 0 && base + next + sizeof(dm_attrlist_t) <= rlen
                 ? reinterpret_cast<const dm_attrlist_t *>(list + base + next)
                 : nullptr;
    }
    // Both pointers are needed for the caller to get the bytes. The output is cleared first, so a
    // short record arrives padded with zeros.
    if (haveRecord != nullptr && recordOut != nullptr) {
        memset(recordOut, 0, DMI_INFO_SIZE);
        if (record != nullptr)
            memcpy(recordOut, record, recordLen < DMI_INFO_SIZE ? recordLen : DMI_INFO_SIZE);
        *haveRecord = record != nullptr;
    }
    if (record != nullptr) {
        uint8_t bytes[DMI_INFO_SIZE] = {};
        // Works on a padded copy, because dmiInfoRead reads the full size and a short value would
        // run into the next bytes of the list.
        memcpy(bytes, record, recordLen < sizeof bytes ? recordLen : sizeof bytes);
        dmiInfo info;
        dmiInfoRead(bytes, &info);
        if (id != nullptr)
            *id = info.mi_extObjId;
        int state = dmiInfoState(&info);
        // A resident record does not settle the matter: the marker may still make the file
        // premigrated, in the same order as in dmiGetFileMigStat.
        if (state != DMI_MIG_RESIDENT)
            return state;
    }
    if (marker == nullptr)
        return DMI_MIG_RESIDENT;
    if (id != nullptr) {
        // The marker may be shorter than an id; clearing first keeps bytes of the record's id from
        // staying behind it.
        memset(id->bytes, 0, sizeof id->bytes);
        memcpy(id->bytes, marker, markerLen);
    }
    return DMI_MIG_PREMIGRATED;
}

// Premigrated is kept as the marker, while in progress, recall cancelled and resident are changes
// to an existing record. The last parameter is not used.
int dmiSetFileMigStat(dm_sessid_t sid, xdsm_handle_t handle, dm_token_t token,
                      const s_midExtObjId *id, int kind, int) {
    if (kind == DMI_MIG_PREMIGRATED) {
        if (id == nullptr) {
            errno = EINVAL;
            return -1;
        }
        if (setAttr(sid, handle, token, DMI_ATTR_PMIG, id->bytes, MID_EXT_OBJ_ID_SIZE) != 0)
            return -1;
        // The marker must not stay without its companion, so it is taken off again, with errno
        // saved because the removal can overwrite it.
        if (extIdOption() && dmiSetExtObjIDAttrib(sid, token, handle, id) != 0) {
            int err = errno;
            removeAttr(sid, handle, token, DMI_ATTR_PMIG);
            errno = err;
            return -1;
        }
        return 0;
    }
    // Other kinds change nothing and still give 0, so the result does not tell a caller that a
    // state was stored.
    if (kind != DMI_MIG_IN_PROGRESS && kind != DMI_MIG_RECALL_CANCELLED && kind != DMI_MIG_RESIDENT)
        return 0;
    mkMigFile *rec = static_cast<mkMigFile *>(VUD_MALLOC(sizeof(mkMigFile)));
    if (rec == nullptr) {
        errno = ENOMEM;
        return -1;
    }
    memset(rec, 0, sizeof *rec);
    rec->sid = sid;
    rec->handle = handle;
    rec->token = token;
    // The whole record is read, changed and written back, since the attribute is replaced as one
    // value. A file without a record fails here, and none is created.
    int rc = dmiGetDMAttrib(rec);
    if (rc == 0) {
        if (kind == DMI_MIG_IN_PROGRESS) {
            // Only the mark is set; the stored resStat stays, and dmiInfoState lets the mark take
            // precedence over it.
            rec->inProgress = 1;
        } else if (kind == DMI_MIG_RECALL_CANCELLED) {
            rec->resStat = DMI_MIG_RECALL_CANCELLED;
            rec->inProgress = 1;
        } else {
            rec->resStat = DMI_MIG_RESIDENT;
            rec->inProgress = 0;
        }
        // The 0 leaves the server name companion alone, as a change of state does not change the
        // server.
        rc = dmiSetDMAttrib(rec, 0);
    }
    int err = errno;
    VUD_FREE(rec);
    errno = err;
    return rc;
}

// A missing marker gives -1 too, with the errno that tells it apart; dmiResetFileMigStat accepts
// that case.
int dmiRemovePmigAttrib(dm_sessid_t sid, xdsm_handle_t handle, dm_token_t token) {
    if (removeAttr(sid, handle, token, DMI_ATTR_PMIG) == 0)
        return 0;
    int err = errno;
    TRACE(TR_SM | TR_DMI, "dmiRemovePmigAttrib: removeDmattr() failed, errno(%d), reason(%s)\n", err,
          strerror(err));
    errno = err;
    return -1;
}

// The combined request carries only the record, so it is ruled out when a companion attribute has
// to be written as well, or when hsmeventdestroy is not 0. Without options loaded it is allowed.
bool dmiStubOneCallAllowed(const mkMigFile *rec) {
    return rec != nullptr && !extIdOption() && !(multiServerOption() && rec->setServerName == 1) &&
           (optionsP == nullptr || optionsP->hsmeventdestroy == 0);
}

namespace {

// The stub step of the file's record, or the records-only part of it, in
// one broker request (see dmiStubInOneCall).
int stubRequest(mkMigFile *rec, bool removePmig, unsigned regionFlags, dm_off_t off,
                dm_size_t len, int *failedStep, bool respond, int form) {
    *failedStep = 0;
    // -1 tells the caller to take the separate steps, 0 that the request failed, with failedStep
    // and errno saying where and why, and 1 that it is done. Here nothing has been sent yet.
    if (!dmiStubOneCallAllowed(rec))
        return -1;
    dmiInfo info;
    recordFromMigFile(rec, &info);
    uint8_t record[DMI_INFO_SIZE];
    dmiInfoWrite(&info, record);
    dm_attrname_t pmig = attrName(DMI_ATTR_PMIG), obj = attrName(DMI_ATTR_OBJ);
    dm_region_t region{};
    region.rg_flags = regionFlags;
    // The marker's name is passed only if it is to be removed. The record, the names and the
    // region are locals, so they need to last no longer than this call.
    if (XDSMAPI::getXDSMAPI()->makeStub(rec->sid, rec->handle, rec->token,
                                        removePmig ? &pmig : nullptr, &obj, sizeof record, record,
                                        1, &region, off, len, failedStep, respond, form))
        return 1;
    // ENOSYS with no step reported counts as the request not being available, hence -1. With a
    // step number it is a failure of that step. This is why failedStep is cleared at the start.
    return errno == ENOSYS && *failedStep == 0 ? -1 : 0;
}

} // namespace

int dmiStubInOneCall(mkMigFile *rec, bool removePmig, unsigned regionFlags, dm_off_t off,
                     dm_size_t len, int *failedStep, bool respond) {
    return stubRequest(rec, removePmig, regionFlags, off, len, failedStep, respond,
                       XDSM_STUB_ALL);
}

// The same request without a data range and without a response; dmiStubPunchInOneCall takes the
// range and asks for the response.
int dmiStubRecordsInOneCall(mkMigFile *rec, bool removePmig, unsigned regionFlags,
                            int *failedStep) {
    return stubRequest(rec, removePmig, regionFlags, 0, 0, failedStep, false, XDSM_STUB_RECORDS);
}

// The three result arrays need n elements, and each slot is filled exactly once: at once for files
// that cannot go this way, otherwise after their chunk's call.
void dmiStubRecordsManyInOneCall(mkMigFile *const *recs, unsigned n, bool removePmig,
                                 unsigned regionFlags, int *results, int *failedSteps,
                                 int *errs) {
    // Each file's outcome as dmiStubRecordsInOneCall gives it.
    auto settle = [&](unsigned i, int result, int step, int err) {
        results[i] = result;
        failedSteps[i] = step;
        errs[i] = err;
    };
    // Holds positions in recs, so results find their way back past skipped files: with 0, 2 and 3
    // asked, the second file of the call settles slot 2.
    std::vector<unsigned> asked;
    for (unsigned i = 0; i < n; i++) {
        if (recs[i] == nullptr || !dmiStubOneCallAllowed(recs[i]))
            settle(i, -1, 0, 0);
        else
            asked.push_back(i);
    }
    constexpr unsigned kChunk = 64; // the most files of one call
    dm_attrname_t pmig = attrName(DMI_ATTR_PMIG), obj = attrName(DMI_ATTR_OBJ);
    // 130 files go out as calls of 64, 64 and 2.
    for (size_t at = 0; at < asked.size(); at += kChunk) {
        const unsigned m = static_cast<unsigned>(std::min<size_t>(kChunk, asked.size() - at));
        // The three vectors get their final size here, because files keeps pointers into records
        // and regions that growth would break.
        std::vector<std::array<uint8_t, DMI_INFO_SIZE>> records(m);
        std::vector<dm_region_t> regions(m);
        std::vector<vud_stub_records_t> files(m);
        for (unsigned k = 0; k < m; k++) {
            mkMigFile *rec = recs[asked[at + k]];
            dmiInfo info;
            recordFromMigFile(rec, &info);
            dmiInfoWrite(&info, records[k].data());
            regions[k] = dm_region_t{};
            regions[k].rg_flags = regionFlags;
            vud_stub_records_t &f = files[k];
            f = vud_stub_records_t{};
            // The handle's memory still belongs to rec, so the records must stay alive and
            // unchanged until the call returns.
            f.sr_hanp = rec->handle.hanp;
            f.sr_hlen = rec->handle.hlen;
            f.sr_token = rec->token;
            f.sr_rmname = removePmig ? &pmig : nullptr;
            f.sr_name = &obj;
            f.sr_buflen = DMI_INFO_SIZE;
            f.sr_bufp = records[k].data();
            f.sr_nelem = 1;
            f.sr_regbufp = &regions[k];
        }
        // The call's sid is that of the first file: the files of one
        // transaction share their session.
        const uint64_t sid = recs[asked[at]]->sid;
        bool sameSid = true;
        for (unsigned k = 1; k < m; k++)
            sameSid = sameSid && recs[asked[at + k]]->sid == sid;
        // One call carries one session id. Files from mixed sessions are not sent at all, and each
        // gets result 0 with EINVAL.
        int served = sameSid ? XDSMAPI::getXDSMAPI()->makeStubRecordsMany(sid, m, files.data()) : 0;
        const int whole = served ? 0 : sameSid ? errno : EINVAL;
        for (unsigned k = 0; k < m; k++) {
            const unsigned i = asked[at + k];
            if (!served)
                settle(i, 0, 0, whole); // nothing set: each takes the long way
            else if (files[k].sr_err == 0)
                settle(i, 1, 0, 0);
            else
                settle(i, 0, files[k].sr_failed, files[k].sr_err);
        }
    }
}

// rec must not be null, as it is not checked. No attribute or region is passed, only the range and
// the request to respond. The step is preset to 3, so a failure that reports no step of its own
// counts as step 3.
int dmiStubPunchInOneCall(mkMigFile *rec, dm_off_t off, dm_size_t len, int *failedStep) {
    *failedStep = 3;
    if (XDSMAPI::getXDSMAPI()->makeStub(rec->sid, rec->handle, rec->token, nullptr, nullptr, 0,
                                        nullptr, 0, nullptr, off, len, failedStep, true,
                                        XDSM_STUB_PUNCH))
        return 1;
    return 0;
}

int dmiSetRecordAndRespond(mkMigFile *rec, int *failedStep) {
    *failedStep = 0;
    // This request sets a single attribute, so with the id option on the caller has to write
    // record and companion separately. failedStep is 0 in this case.
    if (rec == nullptr || extIdOption())
        return -1;
    dmiInfo info;
    recordFromMigFile(rec, &info);
    uint8_t record[DMI_INFO_SIZE];
    dmiInfoWrite(&info, record);
    dm_attrname_t obj = attrName(DMI_ATTR_OBJ);
    if (XDSMAPI::getXDSMAPI()->setDmattrAndRespond(rec->sid, rec->handle, rec->token, &obj,
                                                   sizeof record, record, failedStep))
        return 1;
    // As in stubRequest, ENOSYS without a step means the request is not available, and the caller
    // may go on with separate calls.
    return errno == ENOSYS && *failedStep == 0 ? -1 : 0;
}

void dmiSetRecordAndRespondMany(mkMigFile *const *recs, unsigned n, int *ones,
                                int *failedSteps, int *errs) {
    // The single call's own result, so ones may also become -1 here. errno is read straight after
    // the call.
    auto one = [&](unsigned i) {
        ones[i] = dmiSetRecordAndRespond(recs[i], &failedSteps[i]);
        errs[i] = ones[i] == 1 ? 0 : errno;
    };
    // One file gains nothing from a batch, and with the id option on each file is refused with -1
    // by the single call.
    if (n < 2 || extIdOption()) {
        for (unsigned i = 0; i < n; i++)
            one(i);
        return;
    }
    constexpr unsigned kChunk = 64; // the most files of one call
    dm_attrname_t obj = attrName(DMI_ATTR_OBJ);
    // A remainder of one goes by the single call: 65 files make one call of 64 and then one file
    // on its own.
    for (unsigned at = 0; at < n; at += kChunk) {
        const unsigned m = std::min(kChunk, n - at);
        std::vector<std::array<uint8_t, DMI_INFO_SIZE>> records(m);
        std::vector<vud_set_respond_t> files(m);
        bool sameSid = true;
        for (unsigned k = 0; k < m; k++) {
            mkMigFile *rec = recs[at + k];
            // The null test comes before the sid is read. A null record makes sameSid false, so
            // the whole chunk goes file by file and the null one gets -1.
            sameSid = sameSid && rec != nullptr && rec->sid == recs[at]->sid;
            if (rec == nullptr)
                break;
            dmiInfo info;
            recordFromMigFile(rec, &info);
            dmiInfoWrite(&info, records[k].data());
            vud_set_respond_t &f = files[k];
            f = vud_set_respond_t{};
            f.sa_hanp = rec->handle.hanp;
            f.sa_hlen = rec->handle.hlen;
            f.sa_token = rec->token;
            f.sa_name = &obj;
            f.sa_buflen = DMI_INFO_SIZE;
            f.sa_bufp = records[k].data();
        }
        // sameSid is tested first because recs[at] may be null, and its sid is read only once that
        // is ruled out.
        if (!sameSid || m < 2 ||
            !XDSMAPI::getXDSMAPI()->setDmattrAndRespondMany(recs[at]->sid, m, files.data())) {
            // Nothing set, no event answered: each file's own call.
            for (unsigned k = 0; k < m; k++)
                one(at + k);
            continue;
        }
        for (unsigned k = 0; k < m; k++) {
            const unsigned i = at + k;
            // The batch was accepted, but a file in it can still have failed; its own error and
            // step are passed on, and the others keep their success.
            ones[i] = files[k].sa_err == 0 ? 1 : 0;
            failedSteps[i] = files[k].sa_err == 0 ? 0 : files[k].sa_failed;
            errs[i] = files[k].sa_err;
        }
    }
}

// Takes off the marker and the id companion and then clears the managed region, whose result is
// the final one. The migration record is not removed here; that is the work of dmiRemoveDMAttrib.
int dmiResetFileMigStat(dm_sessid_t sid, xdsm_handle_t handle, dm_token_t token) {
    if (TR_SM || TR_DMI) {
        char s[DMI_ID_TEXT_SIZE], t[DMI_ID_TEXT_SIZE];
        TRACE_Fkt(trSrcFile, __LINE__)(1, "%s: dmiResetFileMigStat ... \n", hsmWhoAmI(nullptr));
        TRACE_Fkt(trSrcFile, __LINE__)(1, "  - filehandle %s\n", handleHexString(&handle));
        TRACE_Fkt(trSrcFile, __LINE__)(1, "  - session    %s\n", dmiSessionIDToString(sid, s));
        TRACE_Fkt(trSrcFile, __LINE__)(1, "  - token      %s\n", dmiTokenToString(token, t));
    }
    // A file without a marker is fine; any other failure stops before the companion and the region
    // are touched.
    if (dmiRemovePmigAttrib(sid, handle, token) != 0 && !absent(errno))
        return -1;
    // The result is not looked at, so a file that has no id companion can still be reset.
    if (extIdOption())
        dmiRemoveExtObjIDAttrib(sid, token, handle);
    return dmiClrMngRegion(sid, handle, token);
}

// ----- Companion attributes ---------------------------------------------------------

int dmiSetExtObjIDAttrib(dm_sessid_t sid, dm_token_t token, xdsm_handle_t handle,
                         const s_midExtObjId *id) {
    const char *name = "dmiSetExtObjIDAttrib";
    EnterExit guard(name);
    if (id == nullptr) {
        TRACE(TR_SM, "(%s): FAILURE -> Passed extObjID is NULL!\n", name);
        errno = EINVAL;
        return -1;
    }
    char *text = static_cast<char *>(VUD_MALLOC(DMI_EXTOBJID_TEXT_SIZE));
    if (text == nullptr) {
        errno = ENOMEM;
        return -1;
    }
    // The companion holds the id as hexadecimal text with its final zero, unlike the record and
    // the marker, which hold the raw bytes.
    dmiExtObjIdText(id, text);
    int rc = setAttr(sid, handle, token, DMI_ATTR_EXTID, text, DMI_EXTOBJID_TEXT_SIZE);
    // Saved before the free and the traces, because undoRecord and dmiSetDMAttrib go on to use the
    // errno of the failed write.
    int err = errno;
    VUD_FREE(text);
    if (rc != 0)
        TRACE(TR_SM, "(%s): FAILURE -> Set KIVexID DMAPI attribute failed - setDmattr() error!\n",
              name);
    else
        TRACE(TR_SMVERBOSE, "(%s): Successfully set KIVexID DMAPI attribute!\n", name);
    errno = err;
    return rc;
}

int dmiRemoveExtObjIDAttrib(dm_sessid_t sid, dm_token_t token, xdsm_handle_t handle) {
    EnterExit guard("dmiRemoveExtObjIDAttrib");
    return removeAttr(sid, handle, token, DMI_ATTR_EXTID);
}

// The full DMI_SERVER_NAME_SIZE bytes are stored, not just the text, so name must point to a
// buffer of that size and not to a short string.
int dmiSetServerNameAttrib(dm_sessid_t sid, dm_token_t token, xdsm_handle_t handle,
                           const char *name) {
    const char *fn = "dmiSetServerNameAttrib";
    EnterExit guard(fn);
    if (name == nullptr) {
        TRACE(TR_SM, "(%s): FAILURE -> Passed server name is NULL!\n", fn);
        errno = EINVAL;
        return -1;
    }
    return setAttr(sid, handle, token, DMI_ATTR_SERV, name, DMI_SERVER_NAME_SIZE);
}

int dmiRemoveServerNameAttrib(dm_sessid_t sid, dm_token_t token, xdsm_handle_t handle) {
    EnterExit guard("dmiRemoveServerNameAttrib");
    return removeAttr(sid, handle, token, DMI_ATTR_SERV);
}

namespace {

// Shared by both dmiGetServerNameAttrib functions; fn only names the caller in the trace. name
// needs room for DMI_SERVER_NAME_SIZE bytes and is left untouched if the read fails.
int readServerName(dm_sessid_t sid, dm_token_t token, xdsm_handle_t handle, char *name,
                   const char *fn) {
    if (name == nullptr) {
        TRACE(TR_SM, "(%s): FAILURE -> Passed server name is NULL!\n", fn);
        errno = EINVAL;
        return -1;
    }
    char value[DMI_SERVER_NAME_SIZE] = {};
    if (getAttr(sid, handle, token, DMI_ATTR_SERV, value, sizeof value, nullptr) != 0)
        return -1;
    // A stored value may fill the whole buffer without a terminator, so the last byte is forced to
    // zero.
    value[DMI_SERVER_NAME_SIZE - 1] = 0;
    memcpy(name, value, sizeof value);
    return 0;
}

} // namespace

int dmiGetServerNameAttrib(dm_sessid_t sid, dm_token_t token, xdsm_handle_t handle, char *name) {
    const char *fn = "dmiGetServerNameAttrib-2";
    EnterExit guard(fn);
    return readServerName(sid, token, handle, name, fn);
}

// For callers that hold a path and no event: a temporary handle is made from the path, and the
// attribute is read with DM_NO_TOKEN.
int dmiGetServerNameAttrib(dm_sessid_t sid, const char *path, char *name) {
    const char *fn = "dmiGetServerNameAttrib-1";
    EnterExit guard(fn);
    if (name == nullptr || path == nullptr) {
        TRACE(TR_SM, "(%s): FAILURE -> Passed server name is NULL!\n", fn);
        errno = EINVAL;
        return -1;
    }
    xdsm_handle_t handle;
    handleInit(&handle);
    if (handleSetWithPath(&handle, path) != 1)
        return -1;
    int rc = readServerName(sid, DM_NO_TOKEN, handle, name, fn);
    // Freeing the handle may change errno, and the caller needs the one from the read to tell a
    // missing name from a failure.
    int err = errno;
    handleFree(&handle);
    errno = err;
    return rc;
}
