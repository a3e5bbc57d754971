// Administration of managed file systems, their space-management state and
// the status counters.
#include "hsm/common/migfs_admin.h"

#include <cassert>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "fileio/corr_table.h"
#include "fileio/file_spec.h"
#include "fileio/fs_register.h"
#include "foundation/guarded_memory.h"
#include "hsm/common/file_owner.h"
#include "hsm/common/hsm_daemon_lock.h"
#include "hsm/common/managed_fs_table.h"
#include "hsm/common/mounted_fs.h"
#include "hsm/common/program_identity.h"
#include "hsm/common/shell_commands.h"
#include "hsm/dmapi/dmi_disposition.h"
#include "hsm/dmapi/dmi_file.h"
#include "hsm/dmapi/dmi_recovery.h"
#include "hsm/dmapi/dmi_state_file.h"
#include "hsm/dmapi/xdsmapi.h"
#include "hsm/monitor/scout_progress.h"
#include "messages/messages.h"
#include "messages/trace.h"
#include "messages/trace_output.h"
#include "options/global_options.h"
#include "options/option_object.h"

// Switches recall and migration on or off for one file system or the whole node, reports whether a
// file system is ready for such work, brings new file systems under management and keeps the
// migration counters. The switches travel in an fsmState record through the DMAPI session;
// getTarnwellState reads them back and IsMigFsOK turns them into a verdict for a command. Adding a
// file system prepares it, writes its table entry, registers it with the system and enables it, in
// that order. Counter changes go to the pool status file, directly for root and by remoteUpdate
// otherwise. The session id is cached in the global options and shared by these calls.
static const char trSrcFile[] = __FILE_NAME__;

namespace {

const char *who() {
    return hsmWhoAmI(nullptr);
}

// The first null argument after a ends the list, so the message gets just the values supplied; c
// is dropped when b is null.
void logMsg(unsigned number, const char *a, const char *b = nullptr, const char *c = nullptr) {
    if (b == nullptr)
        trNlsLogPrintf(trSrcFile, __LINE__, TR_SM, number, a);
    else if (c == nullptr)
        trNlsLogPrintf(trSrcFile, __LINE__, TR_SM, number, a, b);
    else
        trNlsLogPrintf(trSrcFile, __LINE__, TR_SM, number, a, b, c);
}

// The session of the process: the option object's, else the facade's
// (then kept in the option object).  0 when there is none.
uint64_t sessionOf(bool allOnesIsNone) {
    uint64_t sid = optionsP != nullptr ? optionsP->dmSessionId : 0;
    // allOnesIsNone makes a stored all-ones id count as missing too, so that a fresh one is
    // requested.
    if (sid == 0 || (allOnesIsNone && sid == ~0ull)) {
        sid = dmiGetSid();
        // All ones is the facade's answer for no session; it becomes 0 so that callers have one
        // value to test, and it is never cached.
        if (sid == ~0ull)
            sid = 0;
        if (sid != 0 && optionsP != nullptr)
            optionsP->dmSessionId = sid;
    }
    return sid;
}

// The session step of the state changes: 0 and the message when there is
// none.
uint64_t sessionStep() {
    uint64_t sid = sessionOf(false);
    // ENXIO stands in when errno is 0, as the message would otherwise give success as its reason.
    if (sid == 0)
        logMsg(9178, who(), "/dev/fsm", strerror(errno != 0 ? errno : ENXIO));
    return sid;
}

void fillState(fsmState &state, const char *fsName, bool recall, bool migrate) {
    // The record is cleared first, so no flag or descriptor from earlier use survives. A name
    // longer than the field is cut by snprintf.
    memset(&state, 0, sizeof state);
    state.flags = static_cast<uint8_t>((recall ? FSM_RECALL_ENABLED : 0) |
                                       (migrate ? FSM_MIGRATION_ENABLED : 0));
    if (fsName != nullptr)
        snprintf(state.fsName, sizeof state.fsName, "%s", fsName);
}

// One file system's switches: 0; 1 no session; 2 not opened; 3 not written.
int setFsSwitches(const char *fsName, bool recall, bool migrate, bool openPathItself,
                  unsigned failMessage) {
    if (fsName == nullptr) {
        errno = EINVAL;
        return 2;
    }
    // The session is checked before anything is opened, so result 1 means the file system was not
    // touched. Each failure after the null check is logged here, and callers need only pass on the
    // code.
    fsmState state;
    fillState(state, fsName, recall, migrate);
    uint64_t sid = sessionStep();
    if (sid == 0)
        return 1;
    char dir[1100];
    // The directory derived from the name is opened unless openPathItself asks for fsName. A null
    // path means the name could not be turned into a directory and is reported as ENAMETOOLONG.
    const char *path = openPathItself ? fsName : vudFSNameToTarnwellDir(fsName, dir);
    int fd = path != nullptr ? open(path, O_RDONLY | O_CLOEXEC) : -1;
    if (fd < 0) {
        logMsg(9178, who(), fsName, strerror(path != nullptr ? errno : ENAMETOOLONG));
        return 2;
    }
    // The record refers to the file system by this descriptor, so it must stay open until
    // dmiEntrySetFSState has returned. It is then closed on success and failure alike.
    state.descriptor = fd;
    int rc = 0;
    if (dmiEntrySetFSState(sid, &state) != 0) {
        logMsg(failMessage, who(), fsName, strerror(errno));
        rc = 3;
    }
    close(fd);
    return rc;
}

int setNodeSwitches(bool on, unsigned failMessage) {
    fsmState state;
    // The node-wide record carries no file system name, and recall and migration always change
    // together here.
    fillState(state, nullptr, on, on);
    uint64_t sid = sessionStep();
    if (sid == 0)
        return 1;
    if (dmiEntrySetGlobalState(sid, &state) != 0) {
        logMsg(failMessage, who(), strerror(errno));
        return 2;
    }
    return 0;
}

// Holds the pointer given to setVfsFilePath, not a copy, so the string must outlive later
// getVfsNumber calls. Null selects the default file.
const char *g_vfsFile = nullptr;

} // namespace

int isFsAllowed(const char *fsName) {
    if (fsName == nullptr)
        return 0;
    // Compares whole strings: "/" and "/tmp" give 0, while a directory below them such as
    // "/tmp/data" gives 1.
    return strcmp(fsName, "/") == 0 || strcmp(fsName, "/tmp") == 0 ? 0 : 1;
}

int actMigFS(const char *fsName) {
    return setFsSwitches(fsName, true, true, false, 9155);
}

int deactMigFS(const char *fsName) {
    return setFsSwitches(fsName, false, false, false, 9154);
}

int deactMigrate(const char *fsName) {
    // Recall stays on while migration goes off, so IsMigFsOK still accepts recall work but turns
    // migration down. Unlike its two neighbours it opens the file system path itself.
    return setFsSwitches(fsName, true, false, true, 9154);
}

int deactMigGlobal() {
    return setNodeSwitches(false, 9152);
}

int reactMigGlobal() {
    return setNodeSwitches(true, 9153);
}

// Reads the node's switches first and the file system's second, then folds both into one TARNWELL_
// code. A missing session is told apart from a file system that has no readable state.
int getTarnwellState(const char *fsName) {
    uint64_t sid = sessionOf(true);
    if (sid == 0)
        return TARNWELL_NO_SESSION;
    if (fsName == nullptr)
        return TARNWELL_NONE;
    fsmState state;
    fillState(state, fsName, false, false);
    bool globalInactive = false;
    if (dmiEntryGetGlobalState(sid, &state) != 0) {
        // The node counts as active, but an administrator must learn that
        // its switches could not be read.
        logMsg(9147, who(), DMI_GLOBAL_STATE_FILE, strerror(errno));
    } else {
        // The node is inactive only when both of its switches are off; a single one left on lets
        // the file system's own switches decide.
        globalInactive = (state.flags & (FSM_RECALL_ENABLED | FSM_MIGRATION_ENABLED)) == 0;
    }
    char dir[1100];
    const char *path = vudFSNameToTarnwellDir(fsName, dir);
    int fd = path != nullptr ? open(path, O_RDONLY | O_CLOEXEC) : -1;
    if (fd < 0) {
        if (TR_SM || TR_SMLOG)
            TRACE_Fkt(trSrcFile, __LINE__)(
                TR_SM, "(%s:%s): Can NOT open Tarnwell Dir %s return with TARNWELL_NONE\n", who(),
                "getTarnwellState", fsName);
        return TARNWELL_NONE;
    }
    // The record was used for the node query, so it is cleared again before it carries the file
    // system's descriptor.
    fillState(state, fsName, false, false);
    state.descriptor = fd;
    int result;
    if (dmiEntryGetFSState(sid, &state) != 0) {
        result = TARNWELL_NONE;
    } else {
        int migrate = (state.flags & FSM_MIGRATION_ENABLED) ? 1 : 0;
        int recall = (state.flags & FSM_RECALL_ENABLED) ? 1 : 0;
        if (TR_SM || TR_SMLOG)
            TRACE_Fkt(trSrcFile, __LINE__)(TR_SM,
                                           "(%s:%s): dmiEntryGetFSState for  FS: %s returns "
                                           "with DMI_OK, migrate=%d, recall=%d\n",
                                           who(), "getTarnwellState", fsName, migrate, recall);
        // An inactive node outranks the file system's switches. Otherwise the pair decides:
        // migrate=0 and recall=1 gives TARNWELL_RECALL_ACTIVE, both on give TARNWELL_ACTIVE.
        if (globalInactive)
            result = TARNWELL_GLOBAL_INACTIVE;
        else if (migrate && recall)
            result = TARNWELL_ACTIVE;
        else if (!migrate && !recall)
            result = TARNWELL_INACTIVE;
        else if (recall)
            result = TARNWELL_RECALL_ACTIVE;
        else
            result = TARNWELL_MIGRATE_ACTIVE;
        if (TR_SM || TR_SMLOG)
            TRACE_Fkt(trSrcFile, __LINE__)(TR_SM, "(%s:%s): migrate=%d and recall=%d, rc set to %d\n",
                                           who(), "getTarnwellState", migrate, recall, result);
    }
    close(fd);
    return result;
}

// On RC_OK the caller owns *mountPoint and must free it; with any other code it is null, provided
// mountPoint itself was not.
int IsMigFsOK(const char *path, char **mountPoint, cliFuncState_t kind) {
    if (mountPoint == nullptr)
        return RC_FS_ERROR;
    *mountPoint = path != nullptr ? MountPoint(path) : nullptr;
    bool traceOn = TR_DMI || TR_GENERAL;
    if (traceOn) {
        TRACE_Fkt(trSrcFile, __LINE__)(TR_DMI, "(%s:%s): file system Name : %s.\n", who(),
                                       "IsMigFsOK", path != nullptr ? path : "");
        TRACE_Fkt(trSrcFile, __LINE__)(TR_DMI, "(%s:%s): mount point      : %s.\n", who(),
                                       "IsMigFsOK", *mountPoint != nullptr ? *mountPoint : "");
    }
    int rc;
    const char *rcName;
    if (*mountPoint == nullptr) {
        // The program named here gets the return code without the message; other programs log
        // 9148.
        if (strcmp(who(), "vudmonitord") != 0)
            logMsg(9148, who(), path != nullptr ? path : "");
        rc = RC_FS_NOT_A_MOUNT_POINT;
        rcName = "RC_FS_NOT_A_MOUNT_POINT";
    } else {
        // The state belongs to the file system holding path: its hidden
        // directory is under the mount point, not under path.
        int state = getTarnwellState(*mountPoint);
        if (traceOn)
            TRACE_Fkt(trSrcFile, __LINE__)(TR_DMI, "(%s:%s): file system state: %d.\n", who(),
                                           "IsMigFsOK", state);
        if (state == TARNWELL_NO_SESSION) {
            rc = RC_FS_ERROR;
            rcName = "RC_FS_ERROR";
        } else if (state == TARNWELL_NONE) {
            rc = RC_FS_NOT_MFS_MOUNTED;
            rcName = "RC_FS_NOT_MFS_MOUNTED";
        } else if (state == TARNWELL_ACTIVE ||
                   (state == TARNWELL_RECALL_ACTIVE && kind == MIGFS_KIND_RECALL) ||
                   (state == TARNWELL_MIGRATE_ACTIVE && kind == MIGFS_KIND_MIGRATE)) {
            // With both switches on, either kind is accepted. With one on, the kind must match it:
            // TARNWELL_RECALL_ACTIVE passes for MIGFS_KIND_RECALL, but with MIGFS_KIND_MIGRATE it
            // ends in the branch below.
            rc = RC_OK;
            rcName = "RC_OK";
        } else {
            rc = RC_FS_NOT_TARNWELL_ACTIVE;
            rcName = "RC_FS_NOT_TARNWELL_ACTIVE";
        }
    }
    if (traceOn)
        TRACE_Fkt(trSrcFile, __LINE__)(TR_DMI, "(%s:%s): return code      : %s.\n", who(),
                                       "IsMigFsOK", rcName);
    // Frees the copy for a mount point that was found but is not usable, so callers have nothing
    // to release after a failure.
    if (rc != RC_OK && *mountPoint != nullptr) {
        VUD_FREE(*mountPoint);
        *mountPoint = nullptr;
    }
    return rc;
}

int addMigFS(const char *fsName, const char *hwm, const char *lwm, const char *premig,
             const char *ageFactor, const char *sizeFactor, const char *stubSize,
             const char *quota, const char *maxCand, const char *minPartial,
             const char *minStream, const char *minMigFileSize, const char *stanza,
             const char *maxFiles, int report) {
    // Tested before the signals are ignored and before anything is changed, so result 1 leaves the
    // system as it was. The signals ignored below are not set back by this function.
    if (sessionStep() == 0)
        return 1;
    // From here on an interrupted add would leave a half-enabled file
    // system behind.
    for (int sig : {SIGINT, SIGABRT, SIGTERM, SIGTSTP, SIGQUIT})
        signal(sig, SIG_IGN);

    // Codes 1 to 7 are moved up by three, so that a 2 becomes 5 and stays distinct from the 1, 2
    // and 3 used for the session and the table entry.
    int rc = initTarnwellFS(fsName, report);
    if (rc != 0)
        return rc >= 1 && rc <= 7 ? rc + 3 : rc;

    rc = managedFsTable::addEntry(fsName, hwm, lwm, premig, ageFactor, sizeFactor, stubSize,
                                  quota, maxCand, minPartial, minStream, minMigFileSize, stanza,
                                  maxFiles);
    // The table's codes 1, 2 and 3 become 2, 3 and 14, and others pass unchanged. The preparation
    // done by initTarnwellFS is not undone here.
    if (rc != 0) {
        switch (rc) {
        case 1: return 2;
        case 2: return 3;
        case 3: return 14;
        default: return rc;
        }
    }
    // Comes after the table entry exists; a failure here or in the enabling step returns without
    // removing that entry.
    if (OSFSTabAddFSM(fsName) != 0)
        return 17;
    nlfprintf(stdout, 9541, fsName);
    fflush(stdout);

    // The success message is already printed at this point, so a result of 13 or 18 can follow it.
    rc = dmiEnableFS(fsName);
    if (rc == DMI_ENABLE_NO_RESERVED)
        return 18;
    if (rc != 0)
        return 13;
    {
        // The object is made only for what its constructor and destructor do; the block ends its
        // life before the function returns.
        HsmSetScoutProgress progress(fsName);
    }
    return 0;
}

int updMigFS(const char *fsName, const char *hwm, const char *lwm, const char *premig,
             const char *ageFactor, const char *sizeFactor, const char *stubSize,
             const char *quota, const char *preferredNode, const char *ownerNode,
             const char *maxCand, const char *minPartial, const char *minStream,
             const char *minMigFileSize, const char *stanza, const char *maxFiles) {
    // Passes the table's codes on unchanged, where addMigFS translates them. No session is needed
    // for this call.
    return managedFsTable::updateEntry(fsName, hwm, lwm, premig, ageFactor, sizeFactor, stubSize,
                                       quota, preferredNode, ownerNode, maxCand, minPartial,
                                       minStream, minMigFileSize, stanza, maxFiles);
}

int statusUpdate(const char *fsName, unsigned long long amountA, unsigned long long amountB,
                 int type, unsigned poolId) {
    // The single-file form: the file count is fixed at 1.
    return statusUpdateFiles(fsName, amountA, amountB, type, poolId, 1);
}

int statusUpdateFiles(const char *fsName, unsigned long long amountA, unsigned long long amountB,
                      int type, unsigned poolId, unsigned long long files) {
    StoragePoolMigStatus record = {};
    // This mode adds both pairs of counters. The two plain cases below fill one pair and leave the
    // other at 0, so only the filled pair changes.
    StatusUpdMode mode = StatusAddMigAddShadow;
    switch (type) {
    case StatusPremigrated:
        record.shadowedBlocks = amountA;
        record.shadowedFiles = files;
        break;
    case StatusMigrated:
        record.migratedBlocks = amountB;
        record.migratedFiles = files;
        break;
    case StatusPremigToStub:
        // The file moves from one pair to the other. With amountB 40 and one file, migrated grows
        // by 40 blocks and one file while shadowed shrinks by the same; amountA is not used.
        record.migratedBlocks = amountB;
        record.migratedFiles = files;
        record.shadowedBlocks = amountB;
        record.shadowedFiles = files;
        mode = StatusAddMigSubShadow;
        break;
    case StatusRecalledToPremig:
        // The reverse move may use two sizes: amountB leaves the migrated blocks and amountA joins
        // the shadowed ones.
        record.migratedBlocks = amountB;
        record.migratedFiles = files;
        record.shadowedBlocks = amountA;
        record.shadowedFiles = files;
        mode = StatusSubMigAddShadow;
        break;
    default:
        assert(!"statusUpdate: unknown change kind");
        // Also ends the process in builds where assert is disabled, so an unknown type never
        // reaches the status file.
        abort();
    }
    FsmsStatStoragePool stat(fsName);
    int rc;
    // Root opens and updates the status file in this process; without root the same record and
    // mode are handed to remoteUpdate. An Open failure keeps its own code, while a failed update
    // becomes RC_STATUS_UPDATE.
    if (XDSMAPI::getXDSMAPI()->getRoot()) {
        rc = stat.Open(fsName, AccessReadWrite);
        if (rc != 0)
            return rc;
        if (TR_GENERAL || TR_SM || TR_SMVERBOSE)
            TRACE_Fkt(trSrcFile, __LINE__)(TR_SM, "%s: Opened status file for update with pid %d for %s\n",
                                           "statusUpdate", static_cast<int>(getpid()), fsName);
        rc = stat.UpdatePool(fsName, record, mode, poolId) != 0 ? RC_STATUS_UPDATE : 0;
        stat.Close();
        if (TR_GENERAL || TR_SM)
            TRACE_Fkt(trSrcFile, __LINE__)(TR_SM, "%s: Closed status file for update with pid %d for %s\n",
                                           "statusUpdate", static_cast<int>(getpid()), fsName);
    } else {
        rc = stat.remoteUpdate(fsName, record, mode, poolId);
        if (rc != 0)
            TRACE(TR_SM, "%s: Status file for update failed for %s\n", "statusUpdate", fsName);
    }
    return rc;
}

int StatusReconcile(const char *fsName, unsigned long long shadowedFiles,
                    unsigned long long shadowedBlocks, unsigned long long migratedFiles,
                    unsigned long long migratedBlocks) {
    // These are absolute totals that replace the stored record, not changes added to it. Fields
    // not set here are written as zero.
    status record = {};
    record.migratedBlocks = migratedBlocks;
    record.migratedFiles = migratedFiles;
    record.shadowedBlocks = shadowedBlocks;
    record.shadowedFiles = shadowedFiles;
    FsmsStat *stat = createFsmsStat(fsName);
    if (stat == nullptr)
        return RC_STATUS_UPDATE;
    int rc = RC_STATUS_UPDATE;
    // A failed Open and a failed write both give RC_STATUS_UPDATE, the value rc starts with. The
    // object is deleted on either path.
    if (stat->Open(fsName, AccessWrite) == 0) {
        rc = stat->OverWrite(fsName, &record) != 0 ? RC_STATUS_UPDATE : 0;
        stat->Close();
    }
    delete stat;
    return rc;
}

int StatusReconcile(const char *fsName, std::vector<StoragePoolMigStatus> &pools) {
    TRACE(TR_SM, "%s: overwriting status information for filesystem '%s' with stats of %u pools.\n",
          "StatusReconcile", fsName, static_cast<unsigned>(pools.size()));
    // Replaces the stored pool records with the whole vector, so the caller should pass every pool
    // it wants kept.
    FsmsStatStoragePool stat(fsName);
    if (stat.Open(fsName, AccessWrite) != 0)
        return RC_STATUS_UPDATE;
    int rc = stat.OverWrite(fsName, pools) != 0 ? RC_STATUS_UPDATE : 0;
    stat.Close();
    return rc;
}

int getNumOfMigdFiles(const char *fsName, int *count) {
    FsmsStat *stat = createFsmsStat(fsName);
    if (stat == nullptr)
        return RC_STATUS_UPDATE;
    // An Open failure is returned with its own code, unlike in StatusReconcile. count is written
    // only after Get succeeds and may be null; just the low 32 bits of the file count reach it.
    int rc = stat->Open(fsName, AccessReadWrite);
    if (rc == 0) {
        status summary = {};
        if (stat->Get(fsName, &summary) != 0) {
            rc = RC_STATUS_UPDATE;
        } else if (count != nullptr) {
            *count = static_cast<int>(static_cast<uint32_t>(summary.migratedFiles));
        }
        stat->Close();
    }
    delete stat;
    return rc;
}

int getfsID(Sess_o *session, fileSpec_t *spec) {
    if (spec == nullptr)
        return RC_FS_NAME_TOO_LONG;
    const char *name = spec->fs != nullptr && spec->fs[0] != 0 ? spec->fs : "/";
    // The limit leaves room for the terminator, so the copy into info.fsName below is not cut.
    if (strlen(name) > CT_FS_NAME_SIZE - 1)
        return RC_FS_NAME_TOO_LONG;
    fileSpaceInfo_t info;
    memset(&info, 0, sizeof info);
    snprintf(info.fsName, sizeof info.fsName, "%s", name);
    info.dirDelimiter = '/';
    // info only points to this local buffer, which lives until after fsCheckAdd has returned.
    uint8_t fsInfo[CT_FS_INFO_SIZE] = {};
    info.fsInfo = fsInfo;
    // The registration also measures the file space by the file spec's
    // name: an empty one stands for "/" there too.
    char *ownName = spec->fs;
    bool empty = ownName == nullptr || ownName[0] == 0;
    static char root[] = "/";
    // Lent to spec for the one call below. The static array is writable because fs is a plain char
    // pointer.
    if (empty)
        spec->fs = root;
    int rc = fsCheckAdd(session, &info, spec);
    // Puts the caller's pointer back, and marks the cached full names invalid because they may
    // have been built with the borrowed "/".
    if (empty) {
        spec->fs = ownName;
        spec->bFullNameValid = 0;
        spec->bFullPathValid = 0;
        spec->bNtwFullNameValid = 0;
    }
    if (rc != 0)
        trLogDiagMsg(trSrcFile, __LINE__, TR_SM,
                     "getfsID: Unable to get fsID from fsCheckAdd for %s, rc: %d\n", name, rc);
    return rc;
}

void setVfsFilePath(const char *path) {
    g_vfsFile = path;
}

int getVfsNumber(const char *vfsName) {
    const char *file = g_vfsFile != nullptr ? g_vfsFile : "/etc/vfs";
    FILE *in = fopen(file, "re");
    if (in == nullptr) {
        logMsg(9178, who(), file, strerror(errno));
        return -1;
    }
    char line[8193];
    int result = -1;
    // A null vfsName skips the loop and gives -1, as does a name that is not found. The first
    // matching line ends the search.
    while (vfsName != nullptr && fgets(line, sizeof line, in) != nullptr) {
        // Passes over empty lines, comments and lines starting with '%', which are not file system
        // entries.
        if (line[0] == '\n' || line[0] == '#' || line[0] == '%')
            continue;
        line[strcspn(line, "\n")] = 0;
        char *words[2] = {nullptr, nullptr};
        char *cursor = line;
        // Cuts out at most two words in place by ending each with a zero byte. The line "jfs 3
        // none none" yields "jfs" and "3"; a '#' at the start of a word ends the scan.
        for (char *&w : words) {
            cursor += strspn(cursor, " \t");
            if (*cursor == 0 || *cursor == '#')
                break;
            w = cursor;
            cursor += strcspn(cursor, " \t");
            if (*cursor != 0)
                *cursor++ = 0;
        }
        if (words[0] != nullptr && strcmp(words[0], vfsName) == 0) {
            // A matching entry without a second word gives 0, and so does one whose second word
            // does not start with a number, as atoi then returns 0.
            result = words[1] != nullptr ? atoi(words[1]) : 0;
            break;
        }
    }
    fclose(in);
    return result;
}
