// Stub restore and the recall progress callback.
#include "hsm/migration/stub_restore.h"

#include <cstring>

#include "fileio/file_attrib.h"
#include "fileio/net_attrib.h"
#include "hsm/common/hsm_file_wrappers.h"
#include "hsm/dmapi/dmi_file.h"
#include "messages/trace.h"
#include "options/global_options.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <memory>
#include <new>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "fileio/file_spec.h"
#include "hsm/dmapi/dmi_entry.h"
#include "hsm/dmapi/dmi_file_state.h"
#include "hsm/dmapi/mig_file.h"
#include "hsm/dmapi/mig_record.h"
#include "hsm/common/mig_state_query.h"

#include "fileio/corr_table.h"
#include "foundation/dates.h"
#include "foundation/guarded_memory.h"
#include "foundation/number_format.h"
#include "hsm/common/hsm_global_cb.h"
#include "hsm/common/hsm_startup.h"
#include "hsm/migration/migrate_out.h"
#include "hsm/migration/progress_callbacks.h"
#include "messages/messages.h"
#include "options/error_reports.h"
#include "platform/console_keys.h"
#include "verbs/verb_services.h"

// Turns the record of an object held by the server into a stub in the local file system, and
// reports the progress of recalls. moStubRest checks the object, makes sure of a DMAPI session and
// hands the joined path to moPrepareFileRest, which creates a sparse file of the object's size and
// has dmiEntryRestoreStub make it a stub. Unless the call is quiet, the new inode and size then go
// back to the server through serverUpdate. RecallNotifyFunc stands apart from this path: it is
// called once per event, and what must last between events lives in the caller's record.
static const char trSrcFile[] = __FILE_NAME__;

namespace {

// The longest full path accepted, without its terminator: 1279 characters pass, 1280 are refused.
// moStubRest applies it to the file system name and the path together, moPrepareFileRest to the
// path already joined.
constexpr size_t kMaxStubPath = 1279;

// Replaces moUpdateServer while it is set; null, the starting value, selects moUpdateServer again.
moStubRestServerUpdateFn g_serverUpdate = nullptr;

int serverUpdate(Sess_o *session, Attrib *attrib, const s_midExtObjId *id, uint32_t fsId,
                 const char *fsName, const char *fileName) {
    if (g_serverUpdate != nullptr)
        return g_serverUpdate(session, attrib, id, fsId, fsName, fileName);
    return moUpdateServer(session, attrib, id, fsId, fsName, fileName);
}

// The process's DMAPI session, opened when there is none; its id cached in
// the options (0 when none can be had).
bool haveSession() {
    uint64_t sid = dmiGetSid();
    // Both 0 and all ones count as no session. After a successful create the id is asked for
    // again, and the test below judges that answer instead of relying on the create alone.
    if (sid == 0 || sid == ~0ull) {
        if (vudCreateSession(nullptr, 0, 0) == 0)
            sid = dmiGetSid();
    }
    const bool have = sid != 0 && sid != ~0ull;
    // moStubRest reads the id from here after this call, so the cached value must be refreshed
    // each time, also when the session already existed.
    if (optionsP != nullptr)
        optionsP->dmSessionId = have ? sid : 0;
    return have;
}

// The directory of a path and its last component.
bool splitPath(const char *path, std::string *dir, std::string *name) {
    // "/fs/a/b" gives "/fs/a" and "b", and "/b" gives "/" and "b". A path without a slash, or one
    // that ends in a slash such as "/fs/", has no last component and is refused with both outputs
    // untouched.
    const char *slash = strrchr(path, '/');
    if (slash == nullptr || slash[1] == '\0')
        return false;
    *dir = slash == path ? std::string("/") : std::string(path, size_t(slash - path));
    *name = slash + 1;
    return true;
}

// Removes name from dir only while it is still the file (device, inode).
void removeIfSame(int dirFd, const std::string &name, const struct stat &made) {
    // Between the creation and a failure another process may have put its own object at this name;
    // comparing device and inode leaves that one alone. A link at the name is compared as itself,
    // not as its target.
    struct stat now {};
    if (fstatat(dirFd, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 &&
        now.st_dev == made.st_dev && now.st_ino == made.st_ino)
        unlinkat(dirFd, name.c_str(), 0);
}

// Maps the errno left by dmiEntryRestoreStub to a return code of this module. EBADF, EPERM and
// values not listed are told to the user on stderr; the states EALREADY, EBUSY and EIO go only to
// the trace, so the caller must act on the code.
int restoreStubFailure(int err, const char *path) {
    switch (err) {
    case EBADF:
        fprintf(stderr, "%s: Not on migrating file system\n", path);
        return RC_STUB_REST_NOT_MANAGED;
    case EPERM:
        fprintf(stderr, "%s: Trying to migrate a non-regular file\n", path);
        return RC_STUB_REST_FAILED;
    case EALREADY:
        TRACE(TR_SM, "moPrepareFileRest: file already migrated - 1: %s\n", path);
        return RC_STUB_REST_ALREADY_MIGRATED;
    case EBUSY:
        TRACE(TR_SM, "moPrepareFileRest: file busy, can't migrate: %s\n", path);
        return RC_STUB_REST_BUSY;
    case EIO:
        TRACE(TR_SM, "moPrepareFileRest: migration disabled, can't migrate: %s\n", path);
        return RC_STUB_REST_DISABLED;
    default:
        fprintf(stderr, "Cannot set busy for %s: %s\n", path, strerror(err));
        return RC_STUB_REST_FAILED;
    }
}

} // namespace

void moStubRestSetServerUpdate(moStubRestServerUpdateFn fn) { g_serverUpdate = fn; }

// Lets a caller find out ahead of time whether stubs can be made at all. It may open the session
// as a side effect; the name serves only the trace.
int moStubRestPossible(const char *fsName) {
    if (!haveSession()) {
        TRACE(TR_SM, "moStubRest(): no DMAPI session: no stub is made on %s\n",
              fsName != nullptr ? fsName : "");
        return RC_STUB_REST_UNAVAILABLE;
    }
    return 0;
}

// Makes the stub in steps that each undo the ones before on failure: create the file, give it its
// size, convert it, then set owner, mode and times. Of the attributes passed in, only the inode
// and the size in KB are changed, and only on success.
int moPrepareFileRest(const char *mountPoint, const char *path, Attrib *attrib,
                      const s_midExtObjId *extObjId, uint64_t dmapiSessionId, int quiet,
                      HPsFileAttributes *fileAttributes) {
    if (mountPoint == nullptr || path == nullptr || attrib == nullptr || extObjId == nullptr ||
        fileAttributes == nullptr) {
        TRACE(TR_SM,
              "moPrepareFileRest(): mfs(%p), inPath(%p), inAttrP(%p), inExtObjIdP(%p), "
              "fileAttrP(%p): one or more invalid argument(s)!\n",
              static_cast<const void *>(mountPoint), static_cast<const void *>(path),
              static_cast<const void *>(attrib), static_cast<const void *>(extObjId),
              static_cast<const void *>(fileAttributes));
        return RC_STUB_REST_INVALID;
    }
    if (strlen(path) > kMaxStubPath) {
        TRACE(TR_SM, "moStubRest(): inPath(%s): file path too long!\n", path);
        return RC_STUB_REST_PATH_TOO_LONG;
    }
    std::string dir, name;
    // The mount point must leave room for its terminator in the record's field, since the snprintf
    // below would otherwise cut it short without an error.
    if (strlen(mountPoint) >= MK_MIG_FS_NAME_SIZE || !splitPath(path, &dir, &name)) {
        TRACE(TR_SM, "moPrepareFileRest(): mfs(%s), inPath(%s): invalid argument(s)!\n",
              mountPoint, path);
        return RC_STUB_REST_INVALID;
    }
    // The braces zero the whole record, so fields not set below start as 0. The pointer frees it
    // on each return path.
    std::unique_ptr<mkMigFile> rec(new (std::nothrow) mkMigFile{});
    if (!rec) {
        TRACE(TR_SM, "moPrepareFileRest: out of memory!\n");
        return RC_STUB_REST_NO_MEMORY;
    }
    snprintf(rec->fsName, sizeof rec->fsName, "%s", mountPoint);
    snprintf(rec->path, sizeof rec->path, "%s", path);
    rec->extObjId = *extObjId;
    rec->sid = dmapiSessionId;
    rec->fileSize = attrib->objSize;
    rec->blocks = fileAttributes->getAduBlocks();
    rec->dataSize = 0;
    rec->flag1 = (attrib->flagsA & ATTRIB_A_COMPRESSED) ? DMI_FLAG_COMPRESSED
                                                        : DMI_FLAG_NOT_COMPRESSED;
    rec->fd = -1;
    rec->token = DM_NO_TOKEN;
    TRACE(TR_FILEOPS | TR_SM, "moPrepareFileRest: inPath = %s.\n", path);
    TRACE(TR_FILEOPS | TR_SM, "    adu_blocks = %lld.\n", (long long)fileAttributes->getAduBlocks());
    TRACE(TR_FILEOPS | TR_SM, "   mhP->attr.fileSize     = %lld.\n", (long long)attrib->objSize);

    // A stub of nothing cannot be sized: refused before anything is touched.
    if (attrib->objSize == 0) {
        TRACE(TR_SM, "moPrepareFileRest: Cannot lseek %s: %s\n", path, strerror(EINVAL));
        return RC_STUB_REST_CANNOT_SIZE;
    }
    // The new file is made in its directory without following a link at
    // its name, and never over an object that appears after the removal.
    int dirFd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd < 0) {
        TRACE(TR_SM, "moPrepareFileRest: Cannot open %s: %s\n", path, strerror(errno));
        return RC_STUB_REST_CANNOT_CREATE;
    }
    struct stat old {};
    // A file or a link at the name is removed, the link itself and not its target. A directory is
    // left in place, and the exclusive create below then fails with EEXIST. Once this has run the
    // earlier object is gone, whatever the later steps return.
    if (fstatat(dirFd, name.c_str(), &old, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISDIR(old.st_mode))
        unlinkat(dirFd, name.c_str(), 0);
    // Mode 0600 keeps other users out until the real mode is set at the end; a quiet call leaves
    // the file with it.
    int fd = openat(dirFd, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        TRACE(TR_SM, "moPrepareFileRest: Cannot open %s: %s\n", path, strerror(errno));
        close(dirFd);
        return RC_STUB_REST_CANNOT_CREATE;
    }
    struct stat made {};
    // The identity is taken from the open descriptor, not from the name, so it is that of the file
    // just created. removeIfSame needs it for the clean-up, and the inode is reported back from it
    // on success.
    fstat(fd, &made);
    const char zero = 0;
    // Writing one byte at the last position sets the size without writing the rest: for 1000000
    // bytes the seek goes to 999999, and the gap before it reads as zeros. An object of 0 bytes
    // has no last position, hence its refusal above.
    if (lseek(fd, off_t(attrib->objSize - 1), SEEK_SET) < 0) {
        TRACE(TR_SM, "moPrepareFileRest: Cannot lseek %s: %s\n", path, strerror(errno));
        close(fd);
        removeIfSame(dirFd, name, made);
        close(dirFd);
        return RC_STUB_REST_CANNOT_SIZE;
    }
    if (write(fd, &zero, 1) != 1) {
        TRACE(TR_SM, "moPrepareFileRest: Cannot write %s: %s\n", path, strerror(errno));
        close(fd);
        removeIfSame(dirFd, name, made);
        close(dirFd);
        return RC_STUB_REST_CANNOT_SIZE;
    }
    close(fd);
    rec->fd = -1;
    if (TR_FILEOPS || TR_SM) {
        // Two digits a byte and one terminator. Each snprintf writes three characters, and its
        // terminator is overwritten by the next pair, so the last one ends the string.
        char hex[2 * sizeof extObjId->bytes + 1] = {};
        for (size_t i = 0; i < sizeof extObjId->bytes; ++i)
            snprintf(hex + 2 * i, 3, "%02x", extObjId->bytes[i]);
        TRACE(TR_FILEOPS | TR_SM, "%s\n", path);
        TRACE(TR_FILEOPS | TR_SM, "   adu_ctime = %10lu.\n", (unsigned long)fileAttributes->getAduCTime());
        TRACE(TR_FILEOPS | TR_SM, "   adu_mtime = %10lu.\n", (unsigned long)fileAttributes->getAduMTime());
        TRACE(TR_FILEOPS | TR_SM, "   adu_atime = %10lu.\n", (unsigned long)fileAttributes->getAduATime());
        TRACE(TR_FILEOPS | TR_SM, "   fileSize = %llu.\n", (unsigned long long)attrib->objSize);
        TRACE(TR_FILEOPS | TR_SM, "   extObjId = %s\n", hex);
    }
    if (dmiEntryRestoreStub(dmapiSessionId, rec.get()) != 0) {
        // errno is saved first because the clean-up calls below may change it, and
        // restoreStubFailure chooses its result by it.
        const int err = errno;
        dmiUnsetMigHandle(dmapiSessionId, rec.get());
        removeIfSame(dirFd, name, made);
        close(dirFd);
        return restoreStubFailure(err, path);
    }
    // The handle set up in the record is given back on success as well as on failure, before the
    // record is freed.
    dmiUnsetMigHandle(dmapiSessionId, rec.get());
    if (!quiet) {
        // The owner comes before the mode because a change of owner can clear the set-user-ID and
        // set-group-ID bits. A failure in any of these three steps is only traced: the stub stands
        // and the call still returns 0.
        if (fchownat(dirFd, name.c_str(), fileAttributes->getAduUserId(), fileAttributes->getAduGroupId(),
                     AT_SYMLINK_NOFOLLOW) != 0)
            TRACE(TR_SM, "moPrepareFileRest: Cannot chown %s: %s\n", path, strerror(errno));
        // The mask drops the file type bits and keeps the permission, set-ID and sticky bits:
        // 0100644 becomes 0644.
        if (fchmodat(dirFd, name.c_str(), fileAttributes->getAduMode() & 07777, 0) != 0)
            TRACE(TR_SM, "moPrepareFileRest: Cannot chmod %s: %s\n", path, strerror(errno));
        struct timespec times[2] = {{time_t(fileAttributes->getAduATime()), 0},
                                    {time_t(fileAttributes->getAduMTime()), 0}};
        if (utimensat(dirFd, name.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0)
            TRACE(TR_SM, "moPrepareFileRest: Cannot set times of %s: %s\n", path,
                  strerror(errno));
    }
    close(dirFd);
    // The file has a new inode number, so the one recorded with the object no longer fits. The
    // field takes its low 32 bits.
    attrib->dep.inode = uint32_t(made.st_ino);
    // For client type 0 the size is rounded up to whole 4 KiB blocks and given in KB: 5000 bytes
    // make (5000 + 4095) / 4096 = 2 blocks, so 8.
    if (fileAttributes->getClientType() == 0)
        attrib->dep.sizeKB = (attrib->objSize + 4095) / 4096 * 4;
    return 0;
}

// Restores one object as a stub. A result other than 0 from the preparation skips the server
// update; a quiet call never makes that update and leaves the matter to a reconcile.
int moStubRest(Sess_o *session, uint32_t fsId, const char *fsName, const char *path,
               Attrib *attrib, const s_midExtObjId *extObjId, int quiet) {
    if (optionsP == nullptr) {
        TRACE(TR_SM, "moStubRest(): optP is NULL!\n");
        return RC_STUB_REST_INVALID;
    }
    if (fsName == nullptr || path == nullptr || attrib == nullptr || extObjId == nullptr) {
        TRACE(TR_SM,
              "moStubRest(): fsAccess(%p), alias(%p), attrP(%p), extObjIdP(%p): one or more "
              "invalid argument(s)!\n",
              static_cast<const void *>(fsName), static_cast<const void *>(path),
              static_cast<const void *>(attrib), static_cast<const void *>(extObjId));
        return RC_STUB_REST_INVALID;
    }
    // Links and objects other than files have no stub. They return 0 with nothing made, so 0 alone
    // does not tell the caller that a stub exists.
    if (fioObjType(attrib) != ATTRIB_KIND_FILE || fioIsSymlinkAttrib(attrib))
        return 0;
    if (strlen(fsName) + strlen(path) > kMaxStubPath) {
        TRACE(TR_SM, "moStubRest(): fsAccess(%s), alias(%s): resulting file path too long!\n",
              fsName, path);
        return RC_STUB_REST_PATH_TOO_LONG;
    }
    if (!haveSession()) {
        // Nothing is made a stub; the caller restores the data.
        TRACE(TR_SM, "moStubRest(): no DMAPI session: no stub is made\n");
        return RC_STUB_REST_UNAVAILABLE;
    }
    HPsFileAttributes fa(0);
    fa.setFileAttributes(attrib->dep, nullptr, nullptr);
    // The two parts are joined as they are, with no slash added: "/fs" and "/a/b" give "/fs/a/b".
    // The path must therefore bring its own leading slash.
    const std::string full = std::string(fsName) + path;
    TRACE(TR_SM,
          "moStubRest(): fsAccess(%s), alias(%s), fsID(%u), fileSize(%llu), type(%x), "
          "adu_ino(%u), quiet(%d).\n",
          fsName, path, fsId, (unsigned long long)attrib->objSize, attrib->attrFlags,
          attrib->dep.inode, quiet);
    int rc = moPrepareFileRest(fsName, full.c_str(), attrib, extObjId, optionsP->dmSessionId,
                               quiet, &fa);
    TRACE(TR_SM, "moStubRest(): moPrepareFileRest() returned rc(%d), adu_ino(%u).\n", rc,
          attrib->dep.inode);
    if (quiet) {
        // Only the migration state bits are replaced, by the value 2; the other flags stay. This
        // and the reconcile signal happen whatever the preparation returned, and a failed signal
        // does not change the result.
        attrib->flagsA = uint8_t((attrib->flagsA & ~ATTRIB_A_MIGSTATE_MASK) |
                                 (2u << ATTRIB_A_MIGSTATE_SHIFT));
        int rrc = vudSignalFullReconcile(fsName);
        if (rrc != 0)
            TRACE(TR_SM, "moStubRest(): vudSignalFullReconcile returned rc(%d)\n", rrc);
        return rc;
    }
    if (rc == 0) {
        // The local update of the attributes is optional: when no file spec can be made it is
        // skipped, and the server is still updated.
        fileSpec_t *spec = fmNewFileSpec(fsName, path, "");
        if (spec != nullptr) {
            FIOChgAttrib(spec, attrib);
            fmDeleteFileSpec(spec);
        }
        rc = serverUpdate(session, attrib, extObjId, fsId, fsName, path);
        // Result 144 from the server update counts as success here; other failures are returned
        // even though the stub is already in place.
        if (rc == 144)
            rc = 0;
    }
    TRACE(TR_SM, "moStubRest: returns rc(%d)\n", rc);
    return rc;
}

namespace {

const char *nz(const char *s) { return s != nullptr ? s : ""; }

// The file-space name of the callback data's file-space id in the control
// block's server file-space table; "/" alone shows as empty.
const char *recallFsName(const rCallBackData *data) {
    const char *name = data->srcFsName;
    corrSTable_t *table = HSMGlobalCB::GetHsmCB()->corrTable;
    if (table != nullptr && table->ctFindItem != nullptr && table->ctGetFilespaceName != nullptr) {
        _CorrSInfo *item = table->ctFindItem(table, data->fsId, nullptr);
        if (item != nullptr)
            name = table->ctGetFilespaceName(table, item);
    }
    if (name == nullptr || strcmp(name, "/") == 0)
        return "";
    return name;
}

// q, then q again: the user stops the recall.
bool userQuits(clcRecallCallBackData_t *record) {
    if (record->keyboardTimer == nullptr) {
        record->keyboardTimer = dsCreateTimer();
        if (record->keyboardTimer == nullptr)
            return false;
        dsStartTimer(record->keyboardTimer, 1);
        return false;
    }
    if (!dsHasTimerPopped(record->keyboardTimer))
        return false;
    dsStartTimer(record->keyboardTimer, 1);
    return hsmUserQuitsTwice();
}

void addStat(unsigned index) { hsmStatVar.counter[index]++; }

} // namespace

// Handles one recall event, chosen by code. RC_CB_CONTINUE lets the recall go on and RC_CB_ABORT
// reports that the user quit; without a record or data there is nothing to report and the recall
// continues.
int RecallNotifyFunc(int code, rCallBackData *data, void *userData, int rc, uint64_t, double,
                     int) {
    auto *record = static_cast<clcRecallCallBackData_t *>(userData);
    if (record == nullptr || data == nullptr)
        return RC_CB_CONTINUE;
    // This comes before the event is handled, so the event at which the user quits is neither
    // shown nor counted.
    if (record->progressLevel != 0 && userQuits(record))
        return RC_CB_ABORT;
    const char *hl = nz(data->srcHl);
    const char *ll = nz(data->srcLl);
    switch (code) {
    case 1: {
        TRACE(TR_ENTER, "RecallNotifyFunc: start\n");
        if (TR_GENERAL || TR_SM) {
            char *text = nullptr;
            nlMessage(&text, 9200);
            snprintf(record->title, sizeof record->title, "%s", nz(text));
            VUD_FREE(text);
            TRACE(TR_GENERAL | TR_SM, "%s processing starting...\n", record->title);
        }
        record->progressTimer = dsCreateTimer();
        // With progress shown, userQuits has usually made this timer already on the same call; the
        // test keeps that one from being lost. Both timers are destroyed at code 9.
        if (record->keyboardTimer == nullptr)
            record->keyboardTimer = dsCreateTimer();
        record->spare = 0;
        break;
    }
    case 2: {
        TRACE(TR_ENTER, "RecallNotifyFunc: restoring\n");
        const char *fs = recallFsName(data);
        if (record->progressLevel != 0) {
            record->totalSize = data->attrib != nullptr ? data->attrib->objSize : 0;
            record->shownBytes = 0;
            // With output redirected the timers are not started here.
            if (!HSMGlobalCB::GetHsmCB()->stdoutRedirected) {
                if (record->progressTimer != nullptr)
                    dsStartTimer(record->progressTimer, 3);
                if (record->keyboardTimer != nullptr)
                    dsStartTimer(record->keyboardTimer, 3);
            }
            // The blank stays for an object of type 2, which is shown without a size. Without
            // attributes the total is 0 and is shown as such.
            char size[40] = " ";
            if (data->attrib == nullptr || fioObjType(data->attrib) != 2)
                numFormatUint64ToString(record->totalSize, size, sizeof size);
            nlprintf(9202, size, fs, hl, ll);
            printf("\n");
            fflush(stdout);
        }
        break;
    }
    case 3:
        TRACE(TR_ENTER, "RecallNotifyFunc: restored\n");
        TRACE(TR_AUDIT, "Recalled ==> %s%s%s\n", recallFsName(data), hl, ll);
        if (record->progressLevel != 0)
            nlprintf(11120);
        addStat(HSM_STAT_RECALLED);
        break;
    case 4: {
        TRACE(TR_ENTER, "RecallNotifyFunc: failed\n");
        const char *fs = recallFsName(data);
        TRACE(TR_AUDIT, "Failed ==> %s%s%s\n", fs, hl, ll);
        // Result 159 has a message of its own: it is not added to the failure count and does not
        // go through ProcessError2.
        if (rc == 159) {
            nlprintf(1375, fs, hl, ll);
        } else {
            addStat(HSM_STAT_FAILED);
            nlprintf(11122);
            TRACE(TR_GENERAL | TR_SM, "Object %s%s%s failed rc=%d\n", fs, hl, ll, rc);
            std::string name = std::string(fs) + hl + ll;
            ProcessError2(rc, data->session, name.c_str(), nullptr, nullptr, 0, trSrcFile,
                          __LINE__);
        }
        break;
    }
    case 9:
        TRACE(TR_ENTER, "RecallNotifyFunc: finished\n");
        dsDestroyTimer(record->progressTimer);
        dsDestroyTimer(record->keyboardTimer);
        // Cleared so that a later event makes new timers instead of using destroyed ones;
        // userQuits and code 1 both test for null.
        record->progressTimer = nullptr;
        record->keyboardTimer = nullptr;
        break;
    case 11: {
        TRACE(TR_ENTER, "RecallNotifyFunc: data unavailable\n");
        const char *fs = recallFsName(data);
        TRACE(TR_AUDIT, "Data Unavailable ==> %s%s%s\n", fs, hl, ll);
        // Unavailable data counts as a failure in the statistics, but it is written to the event
        // log instead of the console.
        addStat(HSM_STAT_FAILED);
        cuLogEvent(31, data->session, 14035, fs, hl, ll);
        break;
    }
    case 20:
    case 21:
    case 22:
    case 23:
    case 24:
        // These codes only produce console output, so without progress there is nothing to do for
        // them.
        if (record->progressLevel == 0)
            break;
        switch (code) {
        case 20:
            printf("\n");
            nlprintf(1809);
            break;
        case 21:
            nlprintf(11025, nz(data->messageText));
            break;
        case 22:
            printf("\n");
            return RC_CB_CONTINUE;
        case 23:
            nlprintf(11551);
            break;
        default:
            nlprintf(11552);
            break;
        }
        fflush(stdout);
        break;
    case 87: {
        TRACE(TR_ENTER, "RecallNotifyFunc: LAN-free statistics\n");
        // One buffer for each number: all four texts must exist at once when the trace line is
        // formatted.
        char b1[40], b2[40], b3[40], b4[40];
        TRACE(TR_AUDIT,
              "Recall VS Stats Bytes Sent: %s Bytes Recv: %s  Data Sent: %s  Data Recv: %s \n",
              nz(numFormatUint64ToMegKB(data->lfBytesSent, b1, sizeof b1)),
              nz(numFormatUint64ToMegKB(data->lfBytesRecv, b2, sizeof b2)),
              nz(numFormatUint64ToMegKB(data->lfDataSent, b3, sizeof b3)),
              nz(numFormatUint64ToMegKB(data->lfDataRecv, b4, sizeof b4)));
        break;
    }
    default:
        // A code this callback does not know is logged; the recall daemon
        // that runs the restore keeps running.
        TRACE(TR_SM, "RecallNotifyFunc: unexpected code %d for %s%s%s\n", code,
              recallFsName(data), hl, ll);
        cuLogEvent(31, data->session, 14027, recallFsName(data), hl, ll, code);
        return RECALL_CB_UNKNOWN_CODE;
    }
    return RC_CB_CONTINUE;
}
