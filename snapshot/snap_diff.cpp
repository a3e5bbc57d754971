/*
 * Drives a NAS filer through the snapshot plug-in to create a base snapshot or compare the volume
 * with the previous base, and hands the resulting change database to the backup request. The
 * request-level baPerformSnapDiff gathers base, filer names and credentials into a
 * snapDiffRequest, and the driver-level one connects, picks the action, runs it between the pre
 * and post steps and writes the results back into that record. Flags kept with the file space
 * (unicode, fullIncr, downLevel, baseByUs) carry decisions from one run to the next. Only a run
 * that gets through every step stores the new base and passes the open database to the request,
 * where baWalkSnapDiffDb can read it.
 */
#include "snapshot/snap_diff.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "backup/ba_controller.h"
#include "backup/backup_spec.h"
#include "backup/func_spec_info.h"
#include "backup/request_handler.h"
#include "backup/staging.h"
#include "backup/txn_producer.h"
#include "fileio/corr_ctable.h"
#include "fileio/corr_table.h"
#include "foundation/guarded_memory.h"
#include "fileio/file_spec.h"
#include "foundation/strings.h"
#include "messages/fs_info_block.h"
#include "snapshot/nas_volume.h"
#include "snapshot/snap_volumes.h"
#include "messages/messages.h"
#include "messages/trace.h"
#include "session/session_object.h"
#include "snapshot/snap_provider.h"
#include "taskstatus/plugin_records.h"
#include "taskstatus/snap_volume_list.h"
#include "transforms/snapdiff_database.h"
#include "verbs/verb_services.h"

static const char trSrcFile[] = __FILE_NAME__;

namespace {

const char *actionName(unsigned char action) {
    switch (action) {
    case SNAPDIFF_CREATE_BASE: return "CREATE BASE SNAPSHOT";
    case SNAPDIFF_PERFORM: return "PERFORM SNAP DIFF";
    case SNAPDIFF_CONNECT: return "SNAP_CONNECT_TO_FILER";
    case SNAPDIFF_CIFS_MOUNTPOINT: return "GET_CIFS_MOUNTPOINT";
    case SNAPDIFF_CREATE_NEW_BASE: return "CREATE NEW BASE SNAP";
    default: return "unknown";
    }
}

// The line number comes from the caller, because __LINE__ used in here would name this helper for
// every failure.
void logInternal(const char *reason, int code, int line) {
    char *text = nullptr;
    nlMessage(&text, 5250, "baPerformSnapDiff()", reason, code, trSrcFile, line);
    if (text != nullptr) {
        LogMsg(text);
        VUD_FREE(text);
    }
}

// Reports message number with the filer's level: to the error log, and
// for the activity-log messages to the request's reporter.
void reportLevel(snapDiffRequest *r, unsigned number, const snapFilerInfo &info, bool activity) {
    // Numbers beyond the array's capacity are dropped from the record, but the message is still
    // logged and reported.
    if (r->messageCount < sizeof r->messages / sizeof r->messages[0])
        r->messages[r->messageCount++] = number;
    char *text = nullptr;
    nlMessage(&text, number, info.softwareMajor, info.softwareMinor, info.softwareMicro,
              r->filer != nullptr ? r->filer : "");
    // The reporter runs before the text is freed and gets an empty string when formatting failed,
    // so it never sees null.
    if (activity && r->logEvent != nullptr)
        r->logEvent(r->logEventData, number, text != nullptr ? text : "");
    if (text != nullptr) {
        LogMsg(text);
        VUD_FREE(text);
    }
}

// Copies text into a fixed field; false when it does not fit.
bool copyField(char *field, size_t size, const char *text) {
    // Null counts as empty text. The terminator needs a byte of its own: a 65-byte field takes 64
    // characters and refuses 65. A refused text leaves the field untouched, so a zeroed field
    // stays empty.
    size_t n = text != nullptr ? strlen(text) : 0;
    if (n >= size)
        return false;
    if (n > 0)
        memcpy(field, text, n);
    field[n] = '\0';
    return true;
}

// The filer volume behind a CIFS share (action 4): 0 with the bare volume
// name in volume, or 115 when the share is not a whole filer volume.
int cifsVolume(ZolPISnapshot *driver, unsigned handle, uint16_t filerHandle, const char *share,
               char *volume, size_t size) {
    uint8_t in[CIFSIN_SIZE] = {};
    uint8_t out[CIFSOUT_SIZE] = {};
    // Starts zeroed so that a plug-in that writes no name is recognised by the empty first byte.
    char reply[SNAPDIFF_VOLUME_SIZE] = {};
    // The records carry 32-bit handles in place of pointers. Each handle is needed only for the
    // length of the call and is released straight after it, on success and failure alike.
    uint32_t shareHandle = piRecHandle(const_cast<char *>(share));
    uint32_t replyHandle = piRecHandle(reply);
    piRecPut16(in, CIFSIN_HANDLE, filerHandle);
    piRecPut32(in, CIFSIN_SHARE, shareHandle);
    piRecPut32(out, CIFSOUT_VOLUME, replyHandle);
    int rc = driver->snapshotAction(handle, SNAPDIFF_CIFS_MOUNTPOINT, in, out);
    piRecRelease(shareHandle);
    piRecRelease(replyHandle);
    reply[sizeof reply - 1] = '\0';
    // 681 passes here as it does for the main action; only the connect step treats it as a
    // refusal. The plug-in's own code goes to the log, while the caller gets 115.
    if ((rc != 0 && rc != 681) || reply[0] == '\0') {
        logInternal("Invalid CIFS share - not a filer share or full volume.", rc, __LINE__);
        return 115;
    }
    // A qtree is part of a volume, so anything other than SC_NAS_VOLUME is turned down, as is a
    // name that does not fit or comes out empty.
    if (scIsNasQtree(27, reply, " ") != SC_NAS_VOLUME || !copyField(volume, size, reply) ||
        volume[0] == '\0') {
        logInternal("Invalid share - not a whole filer volume.", 115, __LINE__);
        return 115;
    }
    return 0;
}

// The change log of a change database (test flag SNAPDIFFCHANGELOG):
// "snapdiff.changelog" in the current directory; a log that cannot be
// opened is left out.
void writeChangeLog(SnapdiffDB *db) {
    SnapdiffDBTraceCBData context{};
    snapdiffStats_t stats{};
    if (db->SnapdiffDBStartChangeLog(&context, &stats) != 0) {
        TRACE(TR_SNAPSHOT, "baPerformSnapDiff(): the change log cannot be written.\n");
        return;
    }
    // The same context must pass through start, query and stop, since it ties the callback to the
    // log that was opened.
    db->SnapdiffDBQuery(SnapdiffDB::SnapdiffDBChangelogCallback, &context, nullptr);
    SnapdiffDB::SnapdiffDBStopChangeLog(&context);
}

// Clears the caller's pointer as well, so a second call on the same variable does nothing and no
// later step can pass on a deleted database.
void dropDb(SnapdiffDB **db) {
    if (*db != nullptr) {
        (*db)->SnapdiffDBClose(1);
        delete *db;
        *db = nullptr;
    }
}

} // namespace

int snapDiffSoftwareSupported(const snapFilerInfo &info) {
    if (info.softwareMajor < 7)
        return 0;
    if (info.softwareMajor == 7 && info.softwareMinor <= 2)
        return 0;
    return 1;
}

// Adjusts the stored flags to the protocol of this run and returns 1 when the down-level message
// is due. Without the protocol, a file space that once had unicode set loses it and becomes
// downLevel. Since downLevel then stays set, each later run without the protocol reports again,
// until a run with protocol 1 clears it. A file space with neither flag set is left alone.
int snapDiffApplyProtocol(int protocol, snapDiffFlags *f) {
    if (protocol == 1) {
        f->downLevel = 0;
        return 0;
    }
    if (f->unicode || f->downLevel) {
        f->unicode = 0;
        f->fullIncr = 0;
        f->downLevel = 1;
        return 1;
    }
    return 0;
}

// Picks the plug-in action and may change the flags that are stored after the run. With no base, a
// base is created; createNewBase 2 always replaces the base. Otherwise the difference is
// performed, unless a full incremental is due and createNewBase is 4. Example: base present,
// unicode 0, protocol 1 and createNewBase 4 set unicode to 1, raise fullIncr and clear it again,
// and return SNAPDIFF_CREATE_NEW_BASE with no message.
unsigned char snapDiffChooseAction(int haveBase, int createNewBase, int protocol,
                                   snapDiffFlags *f, unsigned *message) {
    *message = 0;
    // When a base is being created anyway, meeting the protocol for the first time sets unicode
    // without making a full incremental due.
    auto firstTime = [&] {
        if (!f->unicode && protocol == 1) {
            f->unicode = 1;
            f->fullIncr = 0;
            f->downLevel = 0;
        }
    };
    if (!haveBase) {
        firstTime();
        return SNAPDIFF_CREATE_BASE;
    }
    if (createNewBase == 2) {
        firstTime();
        return SNAPDIFF_CREATE_NEW_BASE;
    }
    bool due = false;
    if (!f->unicode && protocol == 1) {
        // The file access protocol is met for the first time.
        f->unicode = 1;
        // The flag is stored with the file space, so the full incremental stays due on later runs
        // until something clears it, such as createNewBase 4 below.
        f->fullIncr = 1;
        f->downLevel = 0;
        due = true;
    } else if (f->fullIncr) {
        due = true;
    }
    if (due) {
        if (createNewBase == 4) {
            f->fullIncr = 0;
            return SNAPDIFF_CREATE_NEW_BASE;
        }
        // fullIncr stays set on these paths, so the message returns on the next run. With values
        // other than 0 to 4 the difference runs with no message.
        if (createNewBase == 3)
            *message = SNAPDIFF_MSG_FULL_INCR_LATER;
        else if (createNewBase == 0 || createNewBase == 1)
            *message = SNAPDIFF_MSG_FULL_INCR;
    }
    return SNAPDIFF_PERFORM;
}

// Tells whether the new base counts as created by this client. Unless diffSnapshot is 1 the
// plug-in is asked to create the snapshot, so the answer is 1. With 1 an existing snapshot is
// used, and only "ZIM_" somewhere in its name makes it count; a null name gives 0.
int snapDiffBaseCreated(int diffSnapshot, const char *snapshotName) {
    if (diffSnapshot != 1)
        return 1;
    return snapshotName != nullptr && strstr(snapshotName, "ZIM_") != nullptr ? 1 : 0;
}

// Runs one snapshot difference for the record r. The driver's lock is held from the set
// initialisation to the end of the action, so each early return in that stretch must go through
// returnUnlocked. The order is fixed: connect supplies the filer handle and protocol, the protocol
// settles the flags, the flags settle the action. A database opened by the action belongs to this
// function until the last lines, and a failure after the action has to drop it.
int baPerformSnapDiff(ZolPISnapshot *driver, snapDiffRequest *r) {
    if (r == nullptr)
        return 109;
    // A fatal refusal found earlier is final for this record, so the filer is not contacted again.
    if (r->snapFailFatal)
        return -1;
    if (driver == nullptr || r->fsName == nullptr || r->filer == nullptr ||
        r->filerVolume == nullptr || r->filer[0] == '\0' || r->filerVolume[0] == '\0') {
        logInternal("NULL/invalid parameters passed", 109, __LINE__);
        return 109;
    }
    snapDiffFlags f{};
    psGetFsInfoBitValues(r->fsInfoBits, &f.baseByUs, &f.unicode, &f.fullIncr, &f.downLevel);

    driver->lock();
    // The set is initialised once per driver; later calls find another state and go on with the
    // existing set.
    if (driver->snapSetState == SNAP_STATE_NONE) {
        int rc = driver->initializeSnapshotSet(nullptr, &driver->snapSetHandle);
        if (rc != 0) {
            zimSnapshotErrorInfo_t info{};
            driver->getSnapshotErrorInfo(0, &info);
            info.text[sizeof info.text - 1] = '\0';
            logInternal(info.text, rc, __LINE__);
            return driver->returnUnlocked(rc);
        }
    }
    ZolPISnapshotVolNameCompare byName;
    // The volume's snapshot must already have been initialised: the lookup finds its control
    // record by the filer volume name and does not create one.
    auto *control = static_cast<snapControl *>(
        driver->findListItem(const_cast<char *>(r->filerVolume), &byName));
    if (control == nullptr) {
        logInternal("NULL/invalid snapshot control block", 109, __LINE__);
        return driver->returnUnlocked(109);
    }
    unsigned handle = control->snapHandle;
    // Set before anything else can fail, so that the caller knows the handle even when the run
    // ends in an error.
    r->snapHandle = handle;

    // Connect: the credentials reach the plug-in through handles for the
    // length of the call; the password copy is wiped after it.
    char userId[65] = {}, password[65] = {};
    if (!copyField(userId, sizeof userId, r->userId) ||
        !copyField(password, sizeof password, r->password)) {
        // The wipe is needed on this path too, since the password may have been copied before the
        // other check or step failed.
        piRecWipe(password, sizeof password);
        logInternal("filer credentials too long", 109, __LINE__);
        return driver->returnUnlocked(-1);
    }
    uint8_t connect[SNAPACT_IN_3] = {};
    uint32_t handles[3] = {piRecHandle(const_cast<char *>(r->filer)), piRecHandle(userId),
                           piRecHandle(password)};
    // The three handles, filer, user and password, land at offsets 0, 4 and 8.
    for (unsigned i = 0; i < 3; ++i)
        piRecPut32(connect, 4 * i, handles[i]);
    uint8_t filerOut[SNAPACT_OUT_3] = {};
    int rc = driver->snapshotAction(handle, SNAPDIFF_CONNECT, connect, filerOut);
    for (uint32_t h : handles)
        piRecRelease(h);
    piRecWipe(password, sizeof password);
    snapFilerInfo filer{};
    filer.filerHandle = piRecGet16(filerOut, 0);
    filer.softwareMajor = piRecGet32(filerOut, 4);
    filer.softwareMinor = piRecGet32(filerOut, 8);
    filer.softwareMicro = piRecGet32(filerOut, 12);
    filer.apiMajor = piRecGet32(filerOut, 16);
    filer.apiMinor = piRecGet32(filerOut, 20);
    filer.fileAccessProtocol = piRecGet32(filerOut, 24);
    // Must be stored before any activity report, because the reporter toActivityLog takes the
    // levels from this field and not from the text it is given.
    r->filerInfo = filer;
    if (rc != 0 && rc != 681) {
        logInternal("snapshotAction(): SNAP_CONNECT_TO_FILER failed", rc, __LINE__);
        return driver->returnUnlocked(-1);
    }
    if (rc == 681) {
        reportLevel(r, SNAPDIFF_MSG_FILER_REFUSED, filer, false);
        // Besides failing this run, the flag makes later calls with the same record return -1 at
        // the top.
        r->snapFailFatal = 1;
        r->errMsgId = "SnapDiff_Filer_Software_Not_Supported";
        return driver->returnUnlocked(-1);
    }
    if (!snapDiffSoftwareSupported(filer)) {
        reportLevel(r, SNAPDIFF_MSG_SOFTWARE_LEVEL, filer, false);
        r->snapFailFatal = 1;
        r->errMsgId = "SnapDiff_Not_Supported_For_Filer_Version";
        return driver->returnUnlocked(-1);
    }
    // Only the value 1 counts as the protocol; every other answer of the filer is treated as none.
    // The test flag then forces the down-level path whatever the filer said.
    int protocol = filer.fileAccessProtocol == 1 ? 1 : 0;
    if (TEST_SNAPDIFFDOWNLEVEL.set)
        protocol = 0;
    if (snapDiffApplyProtocol(protocol, &f))
        reportLevel(r, SNAPDIFF_MSG_DOWN_LEVEL, filer, true);

    zimSnapshotData_t *data = static_cast<zimSnapshotData_t *>(VUD_CALLOC(1, sizeof *data));
    if (data == nullptr)
        return driver->returnUnlocked(102);
    data->version = 2;
    data->innerVersion = 1;
    rc = driver->preStartSnapshot(handle, data);
    if (rc != 0) {
        if (rc == 651)
            TRACE(TR_SNAPSHOT, "baPerformSnapDiff(): pre snapshot command failed: %d.\n", rc);
        else
            logInternal("Failed to execute pre snapshot command on one of the volume", rc, __LINE__);
        VUD_FREE(data);
        return driver->returnUnlocked(rc);
    }

    // The filer volume: behind a CIFS share, the one the plug-in names.
    char volume[SNAPDIFF_VOLUME_SIZE] = {};
    // From here on, volume and not r->filerVolume names the target, since a share name would mean
    // nothing to the difference itself.
    if (r->cifsShare) {
        rc = cifsVolume(driver, handle, filer.filerHandle, r->filerVolume, volume, sizeof volume);
        if (rc != 0) {
            VUD_FREE(data);
            return driver->returnUnlocked(rc);
        }
    } else if (!copyField(volume, sizeof volume, r->filerVolume)) {
        VUD_FREE(data);
        logInternal("NULL/invalid parameters passed", 109, __LINE__);
        return driver->returnUnlocked(109);
    }
    copyField(r->volume, sizeof r->volume, volume);

    unsigned message = 0;
    // An empty base name is the sign that the file space has no base yet.
    unsigned char action =
        snapDiffChooseAction(r->baseName[0] != '\0', r->createNewBase, protocol, &f, &message);
    if (message != 0)
        reportLevel(r, message, filer, true);
    r->action = action;
    TRACE(TR_SNAPSHOT, "baPerformSnapDiff(): %s of %s on %s, file access protocol %s.\n",
          actionName(action), volume, r->filer, protocol ? "NFS" : "NONE");

    // The difference input and output records.
    uint8_t in[SNAPACT_IN_015] = {};
    uint8_t out[SNAPACT_OUT_015] = {};
    char baseName[SNAPDIFF_NAME_SIZE] = {};
    char snapName[SNAPDIFF_NAME_SIZE] = {};
    copyField(baseName, sizeof baseName, r->baseName);
    const char *listName = nullptr;
    if (TEST_SNAPDIFFGENFILELIST.set)
        listName = TEST_SNAPDIFFGENFILELIST.text != nullptr && TEST_SNAPDIFFGENFILELIST.text[0]
                       ? TEST_SNAPDIFFGENFILELIST.text
                       : "snapdiff.filelist";
    uint32_t inHandles[5] = {};
    piRecPut16(in, SDIN_HANDLE, filer.filerHandle);
    inHandles[1] = piRecHandle(volume);
    piRecPut32(in, SDIN_VOLUME, inHandles[1]);
    piRecPut32(in, SDIN_BASE_BY_US, static_cast<uint32_t>(f.baseByUs));
    // Creating a first base needs just the filer handle, the volume and the base flag. The other
    // fields keep their zeros, and so do the matching entries of inHandles.
    if (action != SNAPDIFF_CREATE_BASE) {
        inHandles[0] = piRecHandle(const_cast<char *>(r->fsName));
        inHandles[2] = piRecHandle(baseName);
        inHandles[3] = piRecHandle(const_cast<char *>(r->stagingDir));
        inHandles[4] = piRecHandle(const_cast<char *>(listName));
        piRecPut32(in, SDIN_MOUNT_POINT, inHandles[0]);
        piRecPut32(in, SDIN_BASE_NAME, inHandles[2]);
        // The 64-bit time travels as two 32-bit words, low word first: 0x0000000100000002 is
        // stored as 2, then 1. The result's time is put together the same way further down.
        piRecPut32(in, SDIN_BASE_TIME, static_cast<uint32_t>(r->baseTime));
        piRecPut32(in, SDIN_BASE_TIME + 4, static_cast<uint32_t>(r->baseTime >> 32));
        // The sense is inverted: diffSnapshot 1 means that an existing snapshot is used, so the
        // plug-in is told 0, not to create one.
        piRecPut32(in, SDIN_CREATE_DIFF, r->diffSnapshot == 1 ? 0 : 1);
        piRecPut32(in, SDIN_DB_PATH, inHandles[3]);
        // The database has to stay open and undeleted after the action, because the pointer that
        // comes back is queried here for the change log and later by baWalkSnapDiffDb.
        piRecPut32(in, SDIN_KEEP_OPEN, 1);
        piRecPut32(in, SDIN_DELETE_DB, 0);
        piRecPut8(in, SDIN_DRIVE, r->driveLetter);
        piRecPut32(in, SDIN_NO_DB, TEST_SNAPDIFFDONTUSEDB.set ? 1 : 0);
        piRecPut32(in, SDIN_FILTER_ASCII, protocol ? 0 : 1);
        piRecPut32(in, SDIN_GEN_LIST, listName != nullptr ? 1 : 0);
        piRecPut32(in, SDIN_PROTOCOL, static_cast<uint32_t>(protocol));
        piRecPut32(in, SDIN_LIST_NAME, inHandles[4]);
    }
    uint32_t nameHandle = piRecHandle(snapName);
    piRecPut32(out, SDOUT_NAME, nameHandle);
    SnapdiffDB *db = nullptr;
    // The handle stands for the address of db, so the plug-in side can store the database pointer
    // straight into this local variable.
    uint32_t dbHandle = piRecHandle(&db);
    piRecPut32(out, SDOUT_DB, dbHandle);
    int actionRc = driver->snapshotAction(handle, action, in, out);
    for (uint32_t h : inHandles)
        piRecRelease(h);
    piRecRelease(nameHandle);
    piRecRelease(dbHandle);
    // Ends the name inside the buffer, whatever the plug-in wrote, before the string functions
    // below read it.
    snapName[sizeof snapName - 1] = '\0';
    if (actionRc == 681)
        actionRc = 0;
    // The name becomes a path below the file space: one plain component.
    const bool plainName = strchr(snapName, '/') == nullptr && strcmp(snapName, ".") != 0 &&
                           strcmp(snapName, "..") != 0;
    if (actionRc != 0 || snapName[0] == '\0' || !plainName) {
        // An action that reports success but gives no usable name also counts as failed. Its 0
        // becomes -1, so that the test after the post step still stops the run.
        logInternal("failed to perform snapdiff", actionRc, __LINE__);
        if (actionRc == 0)
            actionRc = -1;
        dropDb(&db);
    }
    if (db != nullptr && TEST_SNAPDIFFCHANGELOG.set)
        writeChangeLog(db);
    driver->unlock();

    // The post step also runs after a failed action, because the pre step has already been done.
    // If both fail, the action's code is the one returned.
    data->postFlag = 1;
    int postRc = driver->postStartSnapshot(handle, data);
    VUD_FREE(data);
    if (actionRc != 0)
        return actionRc;
    if (postRc != 0) {
        if (postRc == 652)
            TRACE(TR_SNAPSHOT, "baPerformSnapDiff(): post snapshot command failed: %d.\n", postRc);
        else
            logInternal("failed to complete postsnapshot commands", postRc, __LINE__);
        dropDb(&db);
        return postRc;
    }

    // For file space /vol1 and snapshot ZIM_1 the path is /vol1/.snapshot/ZIM_1. A path that would
    // be cut is cleared, so nothing can back up from a wrong directory.
    int length = snprintf(r->snapPath, sizeof r->snapPath, "%s/.snapshot/%s", r->fsName, snapName);
    if (length < 0 || static_cast<size_t>(length) >= sizeof r->snapPath) {
        r->snapPath[0] = '\0';
        logInternal("snapshot path too long", 109, __LINE__);
        dropDb(&db);
        return 109;
    }
    if (r->volumeList != nullptr) {
        llNode_t *node = r->volumeList->FindItem(r->volumeList, volume, snapVolSearchOnFsName);
        auto *entry = node != nullptr ? static_cast<snapVolEntry_t *>(node->data) : nullptr;
        if (entry == nullptr) {
            logInternal("NULL/invalid snap volume entry", 109, __LINE__);
            dropDb(&db);
            return 109;
        }
        // Both copies are made before the old names are freed, so running out of memory leaves the
        // list entry as it was.
        char *path = StrDup(r->snapPath);
        char *name = StrDup(snapName);
        if (path == nullptr || name == nullptr) {
            if (path != nullptr)
                VUD_FREE(path);
            if (name != nullptr)
                VUD_FREE(name);
            dropDb(&db);
            return 102;
        }
        if (entry->snapVolName != nullptr)
            VUD_FREE(entry->snapVolName);
        if (entry->snapName != nullptr)
            VUD_FREE(entry->snapName);
        entry->snapVolName = path;
        entry->snapName = name;
        entry->volKind = 11;
    }
    if (control->snapProviderId == 0)
        control->snapProviderId = 11;
    // The order matters: the alias is switched on last, after its handle and path are in place,
    // and the chain stops at the first step that fails.
    if (r->fileSpec != nullptr &&
        (fmSetSnapHandle(r->fileSpec, handle) != 0 ||
         fmSetVolNameAlias(r->fileSpec, r->snapPath) != 0 ||
         fmSetSpecUseVolAlias(r->fileSpec, 1) != 0)) {
        dropDb(&db);
        return 102;
    }
    r->snapHandle = handle;
    r->olderSnapAsBase = static_cast<int>(piRecGet32(out, SDOUT_OLDER_AS_BASE));

    // The new base.
    f.baseByUs = snapDiffBaseCreated(r->diffSnapshot, snapName);
    // The snapshot just used becomes the base for the next run; the caller stores it only if the
    // rest succeeds.
    copyField(r->baseName, sizeof r->baseName, snapName);
    r->baseTime = static_cast<uint64_t>(piRecGet32(out, SDOUT_TIME)) |
                  (static_cast<uint64_t>(piRecGet32(out, SDOUT_TIME + 4)) << 32);
    // The bits are rebuilt from zero so that a flag cleared in this run does not survive from the
    // old value.
    r->fsInfoBits = 0;
    psSetFsInfoBitValues(&r->fsInfoBits, f.baseByUs, f.unicode, f.fullIncr, f.downLevel);

    // A run that only created a base has no difference to work from, and the plug-in can also ask
    // for a normal incremental itself. Otherwise backType keeps the value the caller put in.
    if (action == SNAPDIFF_CREATE_BASE || action == SNAPDIFF_CREATE_NEW_BASE ||
        piRecGet32(out, SDOUT_NORMAL_INCR) != 0)
        r->backType = 0;
    // Ownership of the database passes to the record here; it may be null, which baWalkSnapDiffDb
    // answers with 109.
    r->snapDiffDb = db;
    return 0;
}

namespace {
int walkEntry(const char *key, const unsigned char *record, void *context) {
    return baSnapDiffCallBack(key, record, context);
}
} // namespace

// Passes each queried record to baSnapDiffCallBack with the caller's context. The database is
// neither closed nor deleted here, so it stays with its owner.
int baWalkSnapDiffDb(SnapdiffDB *db, void *context) {
    if (db == nullptr)
        return 109;
    return db->SnapdiffDBQuery(walkEntry, context, nullptr);
}

namespace {

// The server's activity log of the request's session for the filer-level
// messages (14089, 14090, 14972).
struct activityLog {
    Sess_o *session;
    // Points at the live request, so the reporter sees the filer levels that are filled in during
    // the run, after this structure was set up.
    const snapDiffRequest *run;
};

// Ignores the formatted text and passes the inserts again, since cuLogEvent takes the message
// number with its own arguments. Without a session nothing is sent, and a failure is only traced,
// so reporting cannot fail the backup.
void toActivityLog(void *data, unsigned number, const char *) {
    auto *log = static_cast<activityLog *>(data);
    if (log->session == nullptr)
        return;
    const snapFilerInfo &f = log->run->filerInfo;
    log->session->sessLock(GETLOCK);
    int rc = cuLogEvent(CU_EVENT_TO_SERVER, log->session, static_cast<int>(number),
                        f.softwareMajor, f.softwareMinor, f.softwareMicro,
                        log->run->filer != nullptr ? log->run->filer : "");
    log->session->sessLock(FREELOCK);
    if (rc != 0)
        TRACE(TR_SNAPSHOT, "baPerformSnapDiff(): activity log of message %u: rc %d.\n", number,
              rc);
}

// The server file-space entry of the request's file space, or null.
_CorrSInfo *serverEntry(backupSpec *request, const char *missing) {
    corrSTable_t *st = request->serverTable;
    if (st == nullptr) {
        logInternal(missing, 109, __LINE__);
        return nullptr;
    }
    _CorrSInfo *e = st->ctFindItem(st, request->fileSpec->fsID, nullptr);
    if (e == nullptr)
        logInternal("NULL/invalid server corr table entry", 109, __LINE__);
    return e;
}

} // namespace

// Prepares the record for the driver-level run and spreads its results over the request, the
// producer and the two tables. A return of 0 does not prove that a snapshot exists: when the
// controller's snapState is not 1 the call succeeds with handle 0.
int baPerformSnapDiff(backupPrivObject_t *priv, backupSpec *request, ZolPISnapshot *driver,
                      Sess_o *session, unsigned *snapHandle) {
    if (snapHandle != nullptr)
        *snapHandle = 0;
    // Checked ahead of the parameter test, so a request that has already failed for good returns
    // -1 without another log entry.
    if (request != nullptr && request->snapFailFatal)
        return -1;
    if (priv == nullptr || request == nullptr || request->controller == nullptr ||
        request->volumeList == nullptr || request->fileSpec == nullptr || driver == nullptr) {
        logInternal("NULL/invalid parameters passed", 109, __LINE__);
        return 109;
    }
    if (request->snapshotKind != SNAP_PROVIDER_NAS) {
        logInternal("Invalid provider type passed", 109, __LINE__);
        return 109;
    }
    if (__atomic_load_n(&request->controller->snapState, __ATOMIC_ACQUIRE) != 1) {
        TRACE(TR_SNAPSHOT, "baPerformSnapDiff(): no snapshot to take for this request.\n");
        return 0;
    }
    fileSpec_t *spec = request->fileSpec;
    // The file space's own name, also while its fileSpec_t reads
    // through an alias.
    const std::string fs = spec->bUseVolAlias == 1 && spec->actualVolName != nullptr
                               ? spec->actualVolName
                               : spec->fs != nullptr ? spec->fs : "";

    snapDiffRequest r{};
    _CorrSInfo *se = serverEntry(request, "NULL/invalid server corr table entry");
    if (se == nullptr)
        return 109;
    uint64_t baseTime = 0;
    uint32_t bits = 0;
    // If no base is stored, baseName stays empty and the run chooses to create one.
    psGetBaseSnapshotInfo(&se->fsInfo, r.baseName, &baseTime, &bits);
    r.baseName[sizeof r.baseName - 1] = '\0';
    r.baseTime = baseTime;
    r.fsInfoBits = bits;

    corrCTable_t *ct = request->clientTable;
    _CorrCInfo *ce = ct != nullptr ? ct->ctFindItem(ct, nullptr, fs.c_str(), nullptr) : nullptr;
    const char *filer = ce != nullptr ? ct->ctGetRemoteServer(ct, ce) : nullptr;
    const char *volume = ce != nullptr ? ct->ctGetRemoteVolume(ct, ce) : nullptr;
    if (filer == nullptr || filer[0] == '\0' || volume == nullptr || volume[0] == '\0') {
        logInternal("NULL/invalid client corrtable entry", 109, __LINE__);
        return 109;
    }

    // The filer's credentials, wiped once the run is over.
    char userId[65] = {}, password[65] = {};
    snapProviderRequest credentials{request->snapshotKind, fs.c_str(), filer, 0, nullptr};
    int rc = BaGetFilerUidPwd(filer, &credentials, session, userId, password);
    if (rc != 0) {
        piRecWipe(password, sizeof password);
        // The fatal mark is carried to the request, so its next call stops at the top and does not
        // ask for credentials again.
        if (credentials.snapFailFatal)
            request->snapFailFatal = 1;
        if (credentials.errMsgId != nullptr)
            baSetErrMsgId(request, credentials.errMsgId);
        return -1;
    }
    char *stagingDir = nullptr;
    // A missing staging directory does not stop the run; it goes on with a null path.
    if (baGetStagingDirectory("ZimSnapDiff", 1, &stagingDir) != 0 && stagingDir != nullptr) {
        VUD_FREE(stagingDir);
        stagingDir = nullptr;
    }

    activityLog log{session, &r};
    r.fsName = fs.c_str();
    r.filer = filer;
    r.filerVolume = volume;
    r.cifsShare = ct->ctGetPsDiskMapRC(ct, ce) != 0 && ce->fsTypeCode == 27 ? 1 : 0;
    r.userId = userId;
    r.password = password;
    r.diffSnapshot = request->diffSnapshot;
    r.createNewBase = request->createNewBase;
    r.stagingDir = stagingDir;
    r.driveLetter = spec->driveLetter;
    r.volumeList = request->volumeList;
    r.fileSpec = spec;
    r.backType = request->backType;
    r.logEvent = toActivityLog;
    r.logEventData = &log;
    rc = baPerformSnapDiff(driver, &r);
    piRecWipe(password, sizeof password);
    if (stagingDir != nullptr)
        VUD_FREE(stagingDir);
    // Filled in before the return code is looked at, so the caller has the handle of a failed run
    // too. It is 0 if the failure came before the control record was found.
    if (snapHandle != nullptr)
        *snapHandle = r.snapHandle;
    if (r.snapFailFatal)
        request->snapFailFatal = 1;
    if (r.errMsgId != nullptr)
        baSetErrMsgId(request, r.errMsgId);
    if (rc != 0)
        return rc;

    // Until the request takes the database over at the end, r still owns it, so each failure from
    // here on has to return through this helper.
    auto drop = [&r](int code) {
        dropDb(&r.snapDiffDb);
        return code;
    };
    // The producer's current file specification reads through the
    // snapshot as the request's does.
    if (priv->producer.funcInfo != nullptr) {
        txnProducerObject_t *p = &priv->producer;
        // The alias is switched off while its handle and path change and on again only when both
        // are set. If a step fails it remains off, so no half-changed alias is used.
        rc = tlFuncSpecFileSpecUseVolAlias(p, 0);
        if (rc == 0)
            rc = tlSetFuncSpecFileSpecSnapHandle(p, r.snapHandle);
        if (rc == 0)
            rc = tlSetFuncSpecFileSpecVolNameAlias(p, r.snapPath);
        if (rc == 0)
            rc = tlFuncSpecFileSpecUseVolAlias(p, 1);
        if (rc != 0)
            return drop(rc);
    }
    // The producers of one controller share the table's entries: the
    // driver's lock makes the check and the marks one step.
    driver->lock();
    // The first producer to get here marks the entry; later ones find it active and leave its
    // handle and path unchanged.
    if (ct->ctGetIsSnapActive(ct, ce) == 0) {
        ct->ctSetIsSnapActive(ct, ce, 1);
        ct->ctSetSnapHandle(ct, ce, r.snapHandle);
        ct->ctSetAltName(ct, ce, r.snapPath);
    }
    driver->unlock();
    request->olderSnapAsBase = r.olderSnapAsBase;

    // The new base goes with the file space's information to the server.
    se = serverEntry(request, "NULL/invalid server corr table");
    if (se == nullptr)
        return drop(109);
    // Comes after the last step that can fail, so a failed run keeps the old base and the next
    // difference still starts from it.
    psSetBaseSnapshotInfo(&se->fsInfo, r.baseName, r.baseTime, r.fsInfoBits);
    TRACE(TR_SNAPSHOT, "baPerformSnapDiff(): new base '%s' of '%s', flags 0x%x.\n", r.baseName,
          fs.c_str(), static_cast<unsigned>(r.fsInfoBits));
    request->backType = r.backType;
    // From here on the request owns the database and r's pointer must not be dropped.
    request->snapDiffDb = r.snapDiffDb;
    return 0;
}
