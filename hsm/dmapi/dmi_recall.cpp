// Recall requests, the wait for another recall, and recall completion.
#include "hsm/dmapi/dmi_recall.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <vector>
#include <sys/wait.h>
#include <unistd.h>

#include "foundation/guarded_memory.h"
#include "foundation/text_exception.h"
#include "hsm/common/file_owner.h"
#include "hsm/common/program_identity.h"
#include "hsm/common/storage_pool.h"
#include "hsm/dmapi/dmi_answer.h"
#include "hsm/dmapi/dmi_daemon_events.h"
#include "hsm/dmapi/dmi_migrate.h"
#include "hsm/dmapi/dmi_regions.h"
#include "hsm/dmapi/dmi_session_ids.h"
#include "hsm/dmapi/dmi_state_file.h"
#include "hsm/dmapi/dmi_translog.h"
#include "hsm/dmapi/mig_record.h"
#include "hsm/dmapi/xdsmapi.h"
#include "messages/trace.h"
#include "messages/trace_output.h"
#include "options/global_options.h"
#include "options/option_object.h"
#include "platform/install_paths.h"

// Turns a data event on a migrated file into a recall and settles that event afterwards.
// dmiRequestRecall checks file state and pool space, then either answers the event itself and
// returns -1, or returns 0 with the file marked, no right held and the record's context filled for
// the data writer. dmiFinishRecall later takes the exclusive right again, judges the outcome by
// resStat and comm, sets the new file state and answers the event; dmiCancelRecall takes the same
// path with a failure code. The waiting modes first poll in DmiWaitForFileRecall, and the message
// functions carry a request's fields as bytes.
static const char trSrcFile[] = __FILE_NAME__;

// Indexed directly by the recall mode, so the order of the entries must follow the mode numbers;
// modeName checks the index against the same size of 8.
const char *const dmiRecallModeStr[8] = {
    "",
    "1 (DMI_RECALL_NORMAL)",
    "2 (DMI_RECALL_NORMAL_WAIT)",
    "3 (DMI_RECALL_STREAM)",
    "4 (DMI_RECALL_STREAM_WAIT)",
    "5 (DMI_RECALL_NONE)",
    "6 (DMI_RECALL_PARTIAL)",
    "7 (DMI_RECALL_PARTIAL_WAIT)",
};

namespace {

constexpr unsigned kAtStat = 0x1000;
// Number of tries handed to dmiRequestRight when a right is acquired; giving a right back uses a
// single try.
constexpr int kRecallTries = 64;

std::string demandProgram = "vudautomig";
void realSleep(unsigned s) { sleep(s); }
// The sleep, pool space and file pool functions are called through pointers so that the setters
// below can replace them; passing null to a setter restores the default.
dmiRecallSleepFn sleepFn = realSleep;

// Free bytes are blocks times block size, both widened to 64 bits before the product: 3000000
// blocks of 4096 bytes are 12288000000, more than 32 bits hold. An exception from the pool object
// ends here as a logged false, so callers need no handler. After false, *avail must not be used.
bool poolSpace(const char *fsName, unsigned poolId, uint64_t *avail, char *name, size_t size) {
    try {
        StoragePool pool(fsName, poolId);
        vrex_statfspool_s st{};
        pool.getStat(st);
        *avail = (uint64_t)st.f_bavail * (uint64_t)st.f_bsize;
        if (name != nullptr && size > 0)
            snprintf(name, size, "%s", pool.getName().c_str());
        return true;
    } catch (const cTextException &e) {
        char who[64];
        trNlsLogPrintf(trSrcFile, __LINE__, static_cast<unsigned char>(TR_DMI | 2), 9126,
                       hsmWhoAmI(who), "dmiGetMigStat", e.what());
        return false;
    }
}
dmiPoolSpaceFn poolSpaceFn = poolSpace;

// May let a cTextException through, unlike poolSpace; dmiRequestRecall catches it around the call.
unsigned filePool(xdsm_handle_t handle, uint64_t sid) {
    return StoragePoolUtil::getFilePoolId(handle, sid);
}
dmiFilePoolFn filePoolFn = filePool;

const char *modeName(uint32_t mode) { return mode < 8 ? dmiRecallModeStr[mode] : "?"; }

// Gives the right back by requesting DM_RIGHT_NULL. errno is put back afterwards, so a caller can
// release first and still report the error of the step that failed before.
int release(const mkMigFile *rec, const char *caller) {
    int err = errno;
    int rc = dmiRequestRight(rec->sid, rec->handle, rec->token, DM_RIGHT_NULL, 1, caller);
    errno = err;
    return rc;
}

// context.hanp points to the same memory as handle.hanp once a recall has been accepted, so it is
// cleared here and not freed a second time. Anything that still needs the handle, such as the log
// removal, must run before this.
void freeHandles(mkMigFile *rec) {
    if (rec->handle.hanp != nullptr)
        handleFree(&rec->handle);
    if (rec->fsHandle.hanp != nullptr && handleIsValid(&rec->fsHandle))
        handleFree(&rec->fsHandle);
    rec->handle = xdsm_handle_t{};
    rec->fsHandle = xdsm_handle_t{};
    rec->context.hanp = nullptr;
    rec->context.hlen = 0;
}

// Common exit of dmiRequestRecall once the event has been answered. EAGAIN does not tell success
// from failure: it is also set when the file turned out to be recalled already.
int giveUp() {
    errno = EAGAIN;
    return -1;
}

// An error of 0 is replaced by EACCES, so an abort carries a real error code even when errno was
// not set.
void abortWith(const mkMigFile *rec, int err) {
    dmiRespondEventAbort(rec->sid, rec->token, err != 0 ? err : EACCES);
}

// The bytes free after a recall of needed bytes; false when the pool
// cannot be read (then *after is meaningless).
bool spaceAfter(const char *fsName, uint64_t needed, unsigned poolId, int64_t *after) {
    // When needed exceeds avail the unsigned difference wraps, and the cast to a signed type turns
    // it into the shortage: 1000 free and 1500 needed give -500. Callers therefore test for a
    // value below zero.
    uint64_t avail = 0;
    if (!poolSpaceFn(fsName, poolId, &avail, nullptr, 0))
        return false;
    char who[64];
    const char *me = hsmWhoAmI(who);
    *after = (int64_t)(avail - needed);
    TRACE(TR_DMI, "%s: condition of %s before recall :\n", me, fsName);
    TRACE(TR_DMI, "Space before recall:                  %llu\n", (unsigned long long)avail);
    TRACE(TR_DMI, "Space required to recall:             %llu\n", (unsigned long long)needed);
    TRACE(TR_DMI, "Space after recall (preview):         %lld\n", (long long)*after);
    return true;
}

// The demand migration program: a bare name lives in the installation
// directory, as the space monitor's children do (the daemons' units start
// them by their full path, so the search path need not hold it).
std::string demandProgramPath() {
    if (demandProgram.find('/') != std::string::npos)
        return demandProgram;
    char dir[4096];
    // A nonzero result from psGetBADir selects the built-in default directory. The slash is added
    // just when it is missing, so both "/a/b" and "/a/b/" lead to the same program path.
    std::string path = psGetBADir(dir, sizeof dir) == 0 ? dir : PS_DEFAULT_BA_DIR;
    if (path.empty() || path.back() != '/')
        path += '/';
    return path + demandProgram;
}

// Runs the demand migration of the pool and file system: the program with
// its arguments, no shell.  Its exit status, -1 when it cannot run.
int runDemandMigration(const char *poolName, const char *fsName) {
    // Pool and file system travel as one argument, for example "pool1::/fs1". The strings are
    // built before the fork, so the child has nothing to allocate and calls only functions that
    // are permitted between fork and exec in a threaded process.
    std::string target = std::string(poolName) + "::" + fsName;
    std::string program = demandProgramPath();
    const char *argv[] = {program.c_str(), "-2", target.c_str(), nullptr};
    pid_t pid = fork();
    if (pid < 0)
        return -1;
    if (pid == 0) {
        // The run is a program of its own: none of the recall worker's
        // ignored signals or blocked mask (a stop must reach it).
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        // Ignored signals stay ignored across execv, and the signal mask is inherited too, so both
        // have to be reset in the child before the program starts.
        for (int sig : {SIGINT, SIGQUIT, SIGTERM, SIGHUP, SIGUSR1, SIGPIPE, SIGCHLD})
            signal(sig, SIG_DFL);
        execv(argv[0], const_cast<char *const *>(argv));
        // Reached only when execv failed. _exit leaves out the exit handlers and the stdio buffers
        // copied from the parent, which would otherwise be flushed twice.
        _exit(127);
    }
    int status = 0;
    // An interrupted wait is repeated; any other failure gives -1. With SIGCHLD ignored in this
    // process waitpid ends in ECHILD although the program ran, which is one reason why
    // dmiRequestRecall measures the space again and does not look at this result.
    while (waitpid(pid, &status, 0) < 0)
        if (errno != EINTR)
            return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool sameId(const s_midExtObjId &a, const s_midExtObjId &b) {
    return memcmp(a.bytes, b.bytes, sizeof a.bytes) == 0;
}

// Whether any region of the file still raises read events.
bool readRegionLeft(const mkMigFile *rec) {
    int found = 0;
    if (dmiQueryMngRegions(rec->sid, rec->handle, rec->token, DM_REGION_READ, found) != 0)
        return true; // unknown: keep the stub
    return found != 0;
}

// Finds the file system through the handle, so it must run before freeHandles. A failure is only
// traced, because the recall itself is settled by then. The name returned by dmiGetFSName is freed
// here.
void removeRecallLog(mkMigFile *rec) {
    char *fsName = nullptr;
    if (dmiGetFSName(rec->sid, &rec->handle, &fsName) == 0) {
        dmiTransRemoveInfo(fsName, rec->handle, DMI_TRANS_REC);
        VUD_FREE(fsName);
    } else {
        int err = errno;
        TRACE(TR_SM, "%s: %s: failed to get FS name, errno(%d), reason(%s).\n", "dmirecal",
              "dmiFinishRecall", err, strerror(err));
    }
}

} // namespace

void dmiSetDemandMigrationProgram(const char *path) {
    demandProgram = path != nullptr ? path : "vudautomig";
}
void dmiSetRecallSleep(dmiRecallSleepFn fn) { sleepFn = fn != nullptr ? fn : realSleep; }
void dmiSetPoolSpaceFn(dmiPoolSpaceFn fn) { poolSpaceFn = fn != nullptr ? fn : poolSpace; }
void dmiSetFilePoolFn(dmiFilePoolFn fn) { filePoolFn = fn != nullptr ? fn : filePool; }

// A result of -1 can mean a shortage of one byte as well as an unreadable pool; the second case
// sets errno to EIO. Other negative values are the missing bytes.
int64_t DmiSpaceAfterRecall(const char *fsName, uint64_t needed, unsigned poolId) {
    int64_t after = 0;
    if (!spaceAfter(fsName, needed, poolId, &after)) {
        errno = EIO;
        return -1;
    }
    return after;
}

// Returns 0 when the caller has to fetch data: the event is then still open, the handles stay with
// the record and dmiFinishRecall must follow. Returns -1 when the event has been answered here,
// with OK if the data is already present and with an abort otherwise. The state checks and the
// marking run under the exclusive right; the space check runs after it is released.
int dmiRequestRecall(mkMigFile *rec, char *serverName, int multiServer) {
    char who[64], s[DMI_ID_TEXT_SIZE], t[DMI_ID_TEXT_SIZE];
    const char *me = hsmWhoAmI(who);
    const uint32_t mode = rec->recallMode;
    TRACE(TR_DMI,
          "%s: Slave pid %d received recall request in recall mode %d with token %s for "
          "filehandle %s on session %s\n",
          me, (int)getpid(), (int)mode, dmiTokenToString(rec->token, t),
          handleHexString(&rec->handle), dmiSessionIDToString(rec->sid, s));
    // Modes 2 and 5 are refused along with unknown numbers. This exit sets EINVAL, unlike the
    // later ones, which set EAGAIN.
    if (mode != 1 && mode != 3 && mode != 4 && mode != 6 && mode != 7) {
        TRACE(TR_SM, "DmiWaitForFileRecall: ERROR - wrong dmi.mode(%d), mkmfP->dmi.type(%d)!!!\n",
              (int)mode, (int)rec->eventType);
        abortWith(rec, EACCES);
        errno = EINVAL;
        return -1;
    }
    if (dmiRequestRight(rec->sid, rec->handle, rec->token, DM_RIGHT_EXCL, kRecallTries,
                        "dmiRequestRecall") != 0) {
        int err = errno;
        TRACE(TR_SM,
              "dmiRequestRecall: couldn't acquire shared right on handle(%s), session(%s), "
              "token(%s): errno(%d), reason(%s)\n",
              handleHexString(&rec->handle), s, t, err, strerror(err));
        abortWith(rec, err);
        freeHandles(rec);
        return giveUp();
    }
    // As used below, state 1 is premigrated, 2 is a stub not yet marked, 3 is resident and 10 is a
    // file whose recall has been marked. errno is saved at once because the calls that follow may
    // change it.
    int state = dmiGetFileMigStat(rec->sid, rec->handle, rec->token, nullptr);
    int stateErr = errno;
    // Event 17 leaves the contents alone, so a premigrated file can stay as it is. Other events,
    // such as write (18) and truncate (19), are about to change the data, so the migration state
    // is reset first and the file then counts as resident.
    if (state == 1 && rec->eventType != 17) {
        TRACE(TR_SM, "dmiRequestRecall: file is premigrated, event type(%d)!\n",
              (int)rec->eventType);
        if (dmiResetFileMigStat(rec->sid, rec->handle, rec->token) != 0) {
            int err = errno;
            TRACE(TR_SM,
                  "dmiRequestRecall: dmiResetFileMigStat() failed on handle(%s), session(%s), "
                  "token(%s): errno(%d), reason(%s)\n",
                  handleHexString(&rec->handle), s, t, err, strerror(err));
            release(rec, "dmiRequestRecall");
            abortWith(rec, err);
            freeHandles(rec);
            return giveUp();
        }
        state = 3;
    }
    // The data is already on disk, so the event is answered with OK and no recall starts. The -1
    // returned here tells the caller that nothing is left to do.
    if (state == 3 || state == 1) {
        release(rec, "dmiRequestRecall");
        dmiRespondEventOk(rec->sid, rec->token);
        TRACE(TR_SM, "dmiRequestRecall: file has been recalled already!\n");
        return giveUp();
    }
    if (state != 2 && state != 10) {
        release(rec, "dmiRequestRecall");
        abortWith(rec, EACCES);
        TRACE(TR_SM, "dmiRequestRecall: got status(%d), errno(%d), reason(%s)\n", state, stateErr,
              strerror(stateErr));
        freeHandles(rec);
        return giveUp();
    }
    if (dmiGetDMAttrib(rec) != 0) {
        int err = errno;
        release(rec, "dmiRequestRecall");
        abortWith(rec, err);
        trNlsLogPrintf(trSrcFile, __LINE__, static_cast<unsigned char>(TR_DMI | 2), 9511, me, s,
                       rec->path[0] != 0 ? rec->path : "<NA>", handleHexString(&rec->handle), t,
                       strerror(err));
        freeHandles(rec);
        return giveUp();
    }
    // Missing server name data is traced and does not stop the recall; serverName then stays as it
    // was. On success the whole 65-byte array is copied, so the caller's buffer must have room for
    // 65 bytes.
    if (multiServer == 1) {
        char name[65] = {};
        if (dmiGetServerNameAttrib(rec->sid, rec->token, rec->handle, name) == 0) {
            TRACE(TR_SM, "MultiServer: dmiRequestRecall -> Read out recall server name '%s'.\n",
                  name);
            if (serverName != nullptr)
                memcpy(serverName, name, sizeof name);
        } else {
            TRACE(TR_SM, "MultiServer: dmiRequestRecall -> Failed to get server name!\n");
        }
    }
    dm_stat_t status{};
    XDSMAPI *x = XDSMAPI::getXDSMAPI();
    // Modes 1 and 3 need the block counts for the space calculation further down. Mode 6 does
    // without them because its need is simply its length, and mode 7 reads them after its wait.
    if (mode == 1 || mode == 3) {
        if (!x->getFileAttr(rec->sid, rec->handle, rec->token, kAtStat, &status)) {
            int err = errno;
            release(rec, "dmiRequestRecall");
            abortWith(rec, err);
            trNlsLogPrintf(trSrcFile, __LINE__, static_cast<unsigned char>(TR_DMI | 2), 9521, me,
                           s, handleHexString(&rec->handle), t, strerror(err));
            freeHandles(rec);
            return giveUp();
        }
    }
    // The right must go before the wait: the process doing the other recall needs the exclusive
    // right in dmiFinishRecall, and the wait takes its own right in each round.
    if (mode == 4 || mode == 7) {
        release(rec, "dmiRequestRecall");
        TRACE(TR_SM, "dmiRequestRecall: Entering DmiWaitForFileRecall, recall mode(%s)\n",
              modeName(mode));
        int st = DmiWaitForFileRecall(rec);
        TRACE(TR_SM, "dmiRequestRecall: Returned from DmiWaitForFileRecall, status(%d)\n", st);
        // State 1 or 3 means the other recall has brought the data. In stream mode 3 is also
        // returned when the requested range already lies in the resident part.
        if (st == 1 || st == 3) {
            dmiRespondEventOk(rec->sid, rec->token);
            TRACE(TR_SM, "dmiRequestRecall: Returning token %s\n", t);
            freeHandles(rec);
            return giveUp();
        }
        // Status 2 in mode 7 means that the other recall has ended and the file is still a stub,
        // so this request goes on to fetch its own range. Everything else, including 10 after the
        // wait has run out, ends in an abort.
        if (!(st == 2 && mode == 7)) {
            abortWith(rec, EACCES);
            TRACE(TR_SM,
                  "dmiRequestRecall: stop recall for handle(%s), session(%s), token(%s), due to "
                  "status(%d)\n",
                  handleHexString(&rec->handle), s, t, st);
            freeHandles(rec);
            return giveUp();
        }
        // The partial wait returned with the exclusive right held.
        int64_t off = (int64_t)rec->offset;
        uint64_t len = rec->length;
        if (!x->getFileAttr(rec->sid, rec->handle, rec->token, kAtStat, &status)) {
            int err = errno;
            TRACE(TR_SM, "dmiRequestRecall: getFileAttr() failed, rc(%d), errno(%d), reason(%s)\n",
                  0, err, strerror(err));
            trNlsLogPrintf(trSrcFile, __LINE__, static_cast<unsigned char>(TR_DMI | 2), 9521, me,
                           s, handleHexString(&rec->handle), t, strerror(err));
            release(rec, "dmiRequestRecall");
            abortWith(rec, err);
            freeHandles(rec);
            return giveUp();
        }
        int forceNormal = 0;
        // Adjusts off and len in place and leaves three outcomes: forceNormal asks for the whole
        // file, a nonzero len is the range to fetch, and a len of 0 means that the range has
        // become resident meanwhile.
        if (dmiCalcRegionToPFR(rec->sid, rec->handle, rec->token, &status, &off, &len,
                               &forceNormal) != 0) {
            int err = errno;
            TRACE(TR_SM,
                  "dmiRequestRecall: dmiCalcRegionToPFR() failed, rc(%d), errno(%d), "
                  "reason(%s)\n",
                  -1, err, strerror(err));
            release(rec, "dmiRequestRecall");
            abortWith(rec, err);
            freeHandles(rec);
            return giveUp();
        }
        if (forceNormal) {
            TRACE(TR_SM,
                  "dmiRequestRecall: Changing DMI_RECALL_PARTIAL_WAIT to DMI_RECALL_NORMAL, "
                  "offset(%lld), len(%lld), stubSize(%lld), dt_size(%lld)\n",
                  (long long)rec->offset, (long long)rec->length,
                  (long long)rec->context.stubSize, (long long)status.dt_size);
            // The request becomes a whole-file recall, so the range is widened to offset 0 and the
            // full dt_size, and the stub size is dropped to match.
            rec->recallMode = DMI_RECALL_NORMAL;
            rec->length = (uint64_t)status.dt_size;
            rec->offset = 0;
            rec->context.stubSize = 0;
        } else if (len != 0) {
            TRACE(TR_SM, "dmiRequestRecall: Changing DMI_RECALL_PARTIAL_WAIT to "
                         "DMI_RECALL_PARTIAL\n");
            rec->recallMode = DMI_RECALL_PARTIAL;
            rec->offset = (uint64_t)off;
            rec->length = len;
        } else {
            TRACE(TR_SM, "dmiRequestRecall: portion has become resident, returning token(%s)\n",
                  t);
            release(rec, "dmiRequestRecall");
            dmiRespondEventOk(rec->sid, rec->token);
            freeHandles(rec);
            return giveUp();
        }
        // The exclusive right has been held since the wait returned 2, so no other holder of it
        // can have changed the state between that look and this mark.
        if (DmiMarkFileToRecall(rec->sid, rec->handle, rec->token) != 0)
            goto markFailed;
    } else if (state == 2) {
        // A file already in state 10 is not marked a second time. The mark is made before the
        // right is released below.
        if (DmiMarkFileToRecall(rec->sid, rec->handle, rec->token) != 0)
            goto markFailed;
    }
    {
        // The enclosing braces end the scope of the locals declared here ahead of markFailed,
        // since a goto may not jump past their initialisation.
        release(rec, "dmiRequestRecall");
        // From here on no right is held.
        char *fsName = nullptr;
        if (dmiGetFSName(rec->sid, &rec->handle, &fsName) != 0) {
            int err = errno;
            TRACE(TR_SM, "dmiRequestRecall: dmiGetFSName() failed, errno(%d), reason(%s)\n", err,
                  strerror(err));
            abortWith(rec, EACCES);
            freeHandles(rec);
            return giveUp();
        }
        // An fsHandle already in the record is kept. From here on fsName belongs to this function,
        // so each exit below has to free it.
        if (rec->fsHandle.hanp == nullptr && handleSetFsWithPath(&rec->fsHandle, fsName) != 1) {
            int err = errno;
            trNlsLogPrintf(trSrcFile, __LINE__, static_cast<unsigned char>(TR_DMI | 2), 9522, me,
                           fsName, strerror(err));
            abortWith(rec, EACCES);
            VUD_FREE(fsName);
            freeHandles(rec);
            return giveUp();
        }
        // A partial recall needs its range. Other modes need the file size less what is already
        // there, taken as the larger of dataSize and the occupied blocks: a 10485760-byte file
        // with 128 blocks of 512 bytes and a dataSize of 4096 needs 10485760 - 65536 = 10420224
        // bytes.
        uint64_t needed;
        if (rec->recallMode == DMI_RECALL_PARTIAL) {
            needed = rec->length;
        } else {
            uint64_t occupied = (uint64_t)status.dt_blocks * (uint64_t)status.dt_blksize;
            uint64_t base = rec->dataSize > occupied ? rec->dataSize : occupied;
            TRACE(TR_SM,
                  "dmiRequestRecall: the size occupied(%llu), the stub size(%llu), the logical "
                  "file size(%llu)\n",
                  (unsigned long long)occupied, (unsigned long long)rec->dataSize,
                  (unsigned long long)rec->fileSize);
            if (base > rec->fileSize) {
                // Small files can occupy more than their size, say 4096 bytes for a 100-byte file.
                // The unsigned subtraction would then wrap to a huge need, so the need is set to
                // 0.
                TRACE(TR_SM, "dmiRequestRecall: WARNING! file occupies more than the logical "
                             "file size!\n");
                needed = 0;
            } else {
                needed = rec->fileSize - base;
            }
        }
        unsigned poolId = 0;
        try {
            poolId = filePoolFn(rec->handle, rec->sid);
        } catch (const cTextException &e) {
            TRACE(TR_SM, "%s: ERROR Could not get the storage pool id for file '%s': %s\n", me,
                  rec->path, e.what());
            abortWith(rec, EACCES);
            VUD_FREE(fsName);
            freeHandles(rec);
            return giveUp();
        }
        int64_t after = 0;
        char poolName[256] = {};
        uint64_t avail = 0;
        if (!poolSpaceFn(fsName, poolId, &avail, poolName, sizeof poolName)) {
            // An unreadable pool is an error of its own, not a full one.
            abortWith(rec, EIO);
            VUD_FREE(fsName);
            freeHandles(rec);
            return giveUp();
        }
        after = (int64_t)(avail - needed);
        bool room = after >= 0;
        if (!room) {
            // When the options are not loaded (optionsP is null), demand migration is allowed.
            // With the daemons disabled no space can be gained here, so the event ends with ENOSPC
            // right away.
            if (optionsP != nullptr && optionsP->hsmdisableautomigdaemons == 1) {
                TRACE(TR_DMI,
                      "(%s:%s): ERROR : we have not enough space for the recall andwe cannot "
                      "start the demand migration. Abort the recall request.\n",
                      me, fsName);
                abortWith(rec, ENOSPC);
                VUD_FREE(fsName);
                freeHandles(rec);
                return giveUp();
            }
            TRACE(TR_DMI, "%s: starting automig spaceNeeded(%lld), command '%s -2 %s::%s'\n", me,
                  (long long)needed, demandProgram.c_str(), poolName, fsName);
            // Migrates, measures, then pauses 60 seconds, until the recall fits or waited reaches
            // 300. In the worst case this makes six migration runs and five pauses. Success is
            // judged by the measured space alone, not by the program's exit status.
            for (unsigned waited = 0;; waited += 60) {
                runDemandMigration(poolName, fsName);
                if (!spaceAfter(fsName, needed, poolId, &after)) {
                    abortWith(rec, EIO);
                    VUD_FREE(fsName);
                    freeHandles(rec);
                    return giveUp();
                }
                if (after >= 0 || waited >= 300)
                    break;
                TRACE(TR_DMI, "%s: Slave pid %d in recall mode %d waiting for %d seconds\n", me,
                      (int)getpid(), (int)rec->recallMode, 60);
                sleepFn(60);
            }
            room = after >= 0;
        }
        VUD_FREE(fsName);
        if (!room) {
            TRACE(TR_SM, "dmiRequestRecall: not enough free space for the recall!\n");
            abortWith(rec, ENOSPC);
            freeHandles(rec);
            return giveUp();
        }
        // What the data writer needs: the record's handle and token, the
        // mode and the range.
        rec->context.hanp = rec->handle.hanp;
        // The handle pointer set just above is shared with the record, not copied, so the record's
        // handle must stay alive as long as the writer uses the context.
        rec->context.hlen = rec->handle.hlen;
        rec->context.token = rec->token;
        // Normal and streaming recalls start at byte 0 whatever offset the event named. Only modes
        // 1, 3 and 6 arrive here: mode 4 has returned earlier and mode 7 has been turned into 1 or
        // 6.
        rec->context.offset = rec->recallMode == DMI_RECALL_PARTIAL ? rec->offset : 0;
        rec->context.mode = rec->recallMode;
        rec->context.type = rec->eventType;
        rec->context.len = rec->length;
        // The server's data verbs are written in blocks: a reader of the
        // file waits for the recall's end (the writer keeps streaming and
        // partial recalls, whose readers look in between, to the verbs).
        rec->context.gather = 1;
        return 0;
    }
markFailed : {
    // Both jumps to this label come with the exclusive right still held, so it is released before
    // the event is aborted. The event gets EACCES; the underlying error appears only in the trace.
    int err = errno;
    release(rec, "dmiRequestRecall");
    abortWith(rec, EACCES);
    TRACE(TR_SM, "dmiRequestRecall: DmiMarkFileToRecall() failed, rc(%d), errno(%d), reason(%s)\n",
          -1, err, strerror(err));
    freeHandles(rec);
    return giveUp();
}
}

// Polls until the other recall ends or makes no progress for about ten minutes. The caller must
// hold no right. Returns the file state, 3 when a stream request already fits into the resident
// part, 10 when time ran out, or -1 on an error. Only a 2 in partial mode comes back with a right
// held, the exclusive one, which the caller must release.
int DmiWaitForFileRecall(mkMigFile *rec) {
    dm_right_t right;
    int64_t minStream = 0;
    if (rec->recallMode == DMI_RECALL_STREAM_WAIT) {
        // A stream wait only looks at the file, so the shared right is enough. A partial wait
        // takes the exclusive right because its caller goes on to mark the file under it.
        right = DM_RIGHT_SHARED;
        int32_t mb = 0;
        if (!dmiGetMinStream(rec->sid, rec->handle, &mb)) {
            TRACE(TR_SM, "DmiWaitForFileRecall: dmiGetFsFactors() failed, errno(%d)\n", errno);
            return -1;
        }
        // The factor is given in MiB and widened before the product: 4 becomes 4194304 bytes, and
        // values from 2048 up would not fit into 32 bits.
        minStream = (int64_t)mb * 1048576;
        TRACE(TR_SM, "DmiWaitForFileRecall: minStreamFileSize(%lld)\n", (long long)minStream);
    } else if (rec->recallMode == DMI_RECALL_PARTIAL_WAIT) {
        right = DM_RIGHT_EXCL;
    } else {
        TRACE(TR_SM, "DmiWaitForFileRecall: ERROR - wrong dmi.mode(%d), mkmfP->dmi.type(%d)!!!\n",
              (int)rec->recallMode, (int)rec->eventType);
        errno = EINVAL;
        return -1;
    }
    unsigned pause = 1, waited = 0;
    int64_t previous = 0;
    bool growing = false;
    int status = 10, keptErr = 0;
    XDSMAPI *x = XDSMAPI::getXDSMAPI();
    do {
        sleepFn(pause);
        waited += pause;
        // The first minute is polled every second. Once more than 60 seconds have been counted the
        // pause becomes 3 and stays so, even when waited is set back to 0.
        if (waited > 60)
            pause = 3;
        status = 10;
        if (dmiRequestRight(rec->sid, rec->handle, rec->token, right, kRecallTries,
                            "DmiWaitForFileRecall") != 0) {
            int err = errno;
            TRACE(TR_SM, "DmiWaitForFileRecall: dmiRequestRight() failed: errno(%d), reason(%s)\n",
                  err, strerror(err));
            // These three errors are taken as passing and lead to another round; others end the
            // wait. continue jumps to the loop condition, and the pause slept before the failed
            // try has already been added to waited.
            if (err != EAGAIN && err != EINTR && err != EBUSY)
                return -1;
            continue;
        }
        dm_stat_t st{};
        if (!x->getFileAttr(rec->sid, rec->handle, rec->token, 0x100A, &st)) {
            int err = errno;
            TRACE(TR_SM, "DmiWaitForFileRecall: getFileAttr() failed: errno(%d), reason(%s)\n",
                  err, strerror(err));
            release(rec, "DmiWaitForFileRecall");
            if (err != EAGAIN && err != EINTR && err != EBUSY)
                return -1;
            continue;
        }
        // Occupied space is the sign of progress. Each new maximum sets waited back to 0, so the
        // limit applies to time without growth and not to the length of the recall.
        int64_t occupied = (int64_t)st.dt_blocks * (int64_t)st.dt_blksize;
        if (occupied > previous) {
            previous = occupied;
            waited = 0;
            growing = true;
        } else {
            growing = false;
        }
        TRACE(TR_DMI,
              "DmiWaitForFileRecall: waited %d seconds, in %d mode: offset=%lld length=%lld "
              "resFileSize=%lld minStreamFileSize=%lld fileIsChanging=%d dt_change=%d "
              "dt_dtime=%lu\n",
              (int)waited, (int)rec->recallMode, (long long)rec->offset, (long long)rec->length,
              (long long)occupied, (long long)minStream, growing ? 1 : 0, (int)st.dt_change,
              (unsigned long)st.dt_dtime);
        status = dmiGetFileMigStat(rec->sid, rec->handle, rec->token, nullptr);
        keptErr = errno;
        if (rec->recallMode == DMI_RECALL_STREAM_WAIT) {
            // The right is given back in each round before the next sleep; holding it would keep
            // the recalling process from getting its exclusive right.
            release(rec, "DmiWaitForFileRecall");
            if (status != 10) {
                TRACE(TR_SM, "DmiWaitForFileRecall: exit. fileStatus = %d\n", status);
                return status;
            }
            // The request must end at least 2 MiB below the occupied size. With 10485760 bytes
            // occupied the limit is 8388608, so a request ending at 8100000 passes and one ending
            // at 8392096 waits. Below 2 MiB the signed limit is negative and nothing fits.
            if ((int64_t)(rec->offset + rec->length) <= occupied - 2097152 &&
                occupied >= minStream) {
                TRACE(TR_SM, "DmiWaitForFileRecall: request fits into resident part.\n");
                return 3;
            }
        } else {
            // The one exit that keeps the right: the caller marks the file for its own recall
            // without giving others a chance in between.
            if (status == 2) {
                TRACE(TR_SM, "DmiWaitForFileRecall: exit, keeps holding the exclusive DMI right "
                             "for DMI_RECALL_PARTIAL_WAIT\n");
                return 2;
            }
            release(rec, "DmiWaitForFileRecall");
            if (status != 10) {
                TRACE(TR_SM, "DmiWaitForFileRecall: exit. fileStatus = %d\n", status);
                return status;
            }
        }
    } while (growing || waited <= 600);
    TRACE(TR_SM, "DmiWaitForFileRecall: returns status(%d), errno(%d), reason(%s)\n", status,
          keptErr, strerror(keptErr));
    errno = keptErr;
    return status;
}

// Settles the event of an accepted recall on every path, by an OK or an abort, and frees the
// record's handles, so the record's token and handles are used up afterwards. The sid argument
// serves the trace only; the calls use rec->sid. Returns 0 just for a successful whole or partial
// recall, otherwise -1 with errno set.
int dmiFinishRecall(uint64_t sid, mkMigFile *rec) {
    static const char fn[] = "dmiFinishRecall";
    char who[64], s[DMI_ID_TEXT_SIZE], t[DMI_ID_TEXT_SIZE];
    const char *me = hsmWhoAmI(who);
    dmiSessionIDToString(sid, s);
    dmiTokenToString(rec->token, t);
    if (dmiRequestRight(rec->sid, rec->handle, rec->token, DM_RIGHT_EXCL, kRecallTries, fn) !=
        0) {
        int err = errno;
        TRACE(TR_SM,
              "%s: %s: dmiRequestRight() failed on handle(%s), session(%s), token(%s): errno(%d), "
              "reason(%s)\n",
              me, fn, handleHexString(&rec->handle), s, t, err, strerror(err));
        abortWith(rec, err);
        freeHandles(rec);
        errno = err;
        return -1;
    }
    s_midExtObjId stored{};
    int state = dmiGetFileMigStat(rec->sid, rec->handle, rec->token, &stored);
    int keptErr = state == -1 ? errno : 0;
    TRACE(TR_SM, "%s: %s: the file state (%d)\n", me, fn, state);
    // comm must be 0 for any success. resStat 3 stands for the whole file; resStat 2 counts as
    // success only in mode 6 and is otherwise a recall that stopped short.
    const bool whole = rec->resStat == 3 && rec->comm == 0;
    const bool partial = rec->resStat == 2 && rec->comm == 0 && rec->recallMode == 6;
    if (!whole && !partial)
        TRACE(TR_SM, "Recall FAILED, resStat: %d, comm: %d\n", rec->resStat, rec->comm);
    // For a success the object id stored with the file must equal the one in the record, or the
    // data fetched may not belong to the file as it is now. A failed recall keeps no data, so the
    // id is not compared and state 12 is accepted too.
    bool consistent = (whole || partial) ? state == 10 && sameId(stored, rec->extObjId)
                                         : state == 10 || state == 12;
    if (!consistent) {
        if (whole || partial)
            TRACE(TR_SM,
                  "%s: %s: either the file state (%d) is unexpected due to errno(%d), reason(%s) "
                  "or the extObjID has changed in the meantime!\n",
                  me, fn, state, keptErr, strerror(keptErr));
        else
            TRACE(TR_SM,
                  "%s: %s: the file state (%d) is unexpected. It might be due to errno(%d), "
                  "reason(%s)!\n",
                  me, fn, state, keptErr, strerror(keptErr));
        release(rec, fn);
        // An unsuitable state that was read without an error leaves keptErr at 0, so EACCES stands
        // in for it.
        int err = keptErr != 0 ? keptErr : EACCES;
        abortWith(rec, err);
        freeHandles(rec);
        errno = err;
        return -1;
    }
    if (whole) {
        int rc;
        // A write or truncate is about to make the migrated copy out of date, so the file becomes
        // resident. After a read the copy still matches and the file can be premigrated.
        const bool changed = rec->eventType == 18 || rec->eventType == 19;
        if (changed) {
            TRACE(TR_SM, "%s: %s: %s event, making file resident\n", me, fn,
                  rec->eventType == 18 ? "write" : "truncate");
            rc = dmiMakeItResident(*rec, 0);
        } else {
            TRACE(TR_SM, "%s: %s: read event, making file premigrated\n", me, fn);
            // If premigrating fails, the complete data is still on disk, so making the file
            // resident is tried before the event is given up.
            rc = dmiMakePmigFile(rec);
            if (rc != 0)
                rc = dmiMakeItResident(*rec, 0);
            else
                rc = dmiRemoveDMAttrib(rec, 0, 0);
        }
        int err = errno;
        release(rec, fn);
        // The log entry goes only after success; after a failure it stays. The removal needs the
        // handle, which is why the handles are freed last.
        if (rc == 0) {
            dmiRespondEventOk(rec->sid, rec->token);
            removeRecallLog(rec);
        } else {
            abortWith(rec, err);
        }
        TRACE(TR_DMI, "%s: Slave pid %d finished recall for filehandle %s on session %s\n", me,
              (int)getpid(), handleHexString(&rec->handle), s);
        freeHandles(rec);
        errno = rc == 0 ? 0 : err;
        return rc == 0 ? 0 : -1;
    }
    if (partial) {
        TRACE(TR_SMLOG, "dmiFinishRecall: Calling DmiRearrangeManRegions\n");
        dmiPartialRecall_t pr{rec->sid, rec->handle, rec->token, (int64_t)rec->offset,
                              rec->length, rec->fileSize};
        // Changes the managed regions for the recalled range, which readRegionLeft queries further
        // down. A failure is only traced here.
        if (DmiRearrangeManRegions(&pr) == 1)
            TRACE(TR_SMLOG, "DmiRearrangeManRegions succeeded\n");
        else
            TRACE(TR_SMLOG, "DmiRearrangeManRegions failed: errno = %d\n", errno);
    }
    // The range is copied before the record goes to dmiGetDMAttrib, so the arithmetic below does
    // not depend on what that call writes into it.
    const uint64_t off = rec->offset, len = rec->length;
    if (dmiGetDMAttrib(rec) != 0) {
        int err = errno;
        trNlsLogPrintf(trSrcFile, __LINE__, static_cast<unsigned char>(TR_DMI | 2), 9511, me, s,
                       rec->path[0] != 0 ? rec->path : "<NA>", handleHexString(&rec->handle), t,
                       strerror(err));
        release(rec, fn);
        abortWith(rec, err);
        freeHandles(rec);
        errno = err;
        return -1;
    }
    rec->resStat = 2;
    rec->inProgress = 0;
    int rc = 0, err = 0;
    // With a resident head of 4096 bytes, a range of 8192 bytes at offset 4096 extends dataSize to
    // 12288, while the same range at 65536 leaves it at 4096.
    if (partial) {
        // Only a range that continues the resident head makes it longer:
        // the bytes behind a gap are not resident.
        if (off <= rec->dataSize && off + len > rec->dataSize)
            rec->dataSize = off + len;
        // The file is whole only when no part of it raises read events any
        // more; until then unrecalled holes must keep their events.
        if (readRegionLeft(rec)) {
            // A range can reach past the end of the file, such as 12288 for a file of 10000 bytes,
            // so the resident size is capped at the file size before it is stored.
            if (rec->dataSize > rec->fileSize)
                rec->dataSize = rec->fileSize;
            rc = dmiSetDMAttrib(rec, 0);
            if (rc != 0) {
                err = errno;
                char h[DMI_ID_TEXT_SIZE];
                trNlsLogPrintf(trSrcFile, __LINE__, static_cast<unsigned char>(TR_DMI | 2), 9512,
                               me, s, handleHexString(&rec->handle), dmiTokenToString(rec->token, h),
                               strerror(err));
                TRACE(TR_SM, "dmiSetDMAttrib FAILED, errno %d\n", err);
            }
        } else {
            TRACE(TR_SMLOG, "File now completely recalled, making premigrated\n");
            rec->resStat = 1;
            rec->dataSize = rec->fileSize;
            // The file has become whole piece by piece, so it gets state 1 together with its
            // object id. The attributes are removed only after that has worked; if it fails they
            // remain in place.
            rc = dmiSetFileMigStat(rec->sid, rec->handle, rec->token, &rec->extObjId, 1, 0);
            if (rc != 0) {
                err = errno;
                trNlsLogPrintf(trSrcFile, __LINE__, static_cast<unsigned char>(TR_DMI | 2), 9512,
                               me, s, handleHexString(&rec->handle), t, strerror(err));
                TRACE(TR_SM, "dmiSetFileMigStat FAILED, errno %d\n", err);
            } else {
                dmiRemoveDMAttrib(rec, 0, 0);
            }
        }
        TRACE(TR_DMI, "%s: Slave pid %d finished PFR recall for filehandle %s on session %s\n",
              me, (int)getpid(), handleHexString(&rec->handle), s);
    } else {
        rec->setServerName = 0;
        // A failed or cancelled recall turns the file back into a stub, so a partly written file
        // is not left in the recall state.
        rc = dmiStubTheFile(rec);
        err = errno;
    }
    release(rec, fn);
    // After a failed recall the event is aborted with EACCES even when stubbing went well, since
    // the waiting process did not get its data.
    if (partial && rc == 0)
        dmiRespondEventOk(rec->sid, rec->token);
    else
        abortWith(rec, partial ? err : EACCES);
    // rc tells whether the file reached a settled state, not whether the recall worked: the log
    // entry is also removed after a failed recall whose file was stubbed again.
    if (rc == 0)
        removeRecallLog(rec);
    freeHandles(rec);
    if (!partial) {
        errno = rc == 0 ? EACCES : err;
        return -1;
    }
    errno = rc == 0 ? 0 : err;
    return rc == 0 ? 0 : -1;
}

int dmiCancelRecall(uint64_t sid, mkMigFile *rec) {
    if (rec == nullptr)
        return 0;
    // Any nonzero comm makes dmiFinishRecall see neither a whole nor a partial success, so it
    // takes the failure path: stub again, abort the event, free the handles. Its -1 is therefore
    // expected and not passed on.
    rec->comm = 4;
    char who[64], s[DMI_ID_TEXT_SIZE], t[DMI_ID_TEXT_SIZE];
    TRACE(TR_SM, "%s: %s: sid: %s, token %s, handle: %s\n", hsmWhoAmI(who), "dmiCancelRecall",
          dmiSessionIDToString(sid, s), dmiTokenToString(rec->token, t),
          handleHexString(&rec->handle));
    dmiFinishRecall(sid, rec);
    return 0;
}

// Takes up space for a moment by writing zeros to a temporary file and then deleting it. Whole
// blocks of 4096 are written, so a count of 5000 writes 8192 bytes. Returns -1 when the file
// cannot be made or the last write failed; a count of 0, or a short write that ends the loop,
// gives 0.
int dmiGenerateENOSPC(const char *fsName, uint64_t count) {
    char who[64];
    const char *me = hsmWhoAmI(who);
    char dir[1100];
    if (fsName == nullptr || vudFSNameToTarnwellDir(fsName, dir) == nullptr)
        return -1;
    // A name of our own made by mkstemp: never a name another process can
    // put a link under first.
    std::string name = std::string(dir) + "/trnwlXXXXXX";
    // mkstemp replaces the X characters in place, so it needs a writable copy with its own
    // terminating zero.
    std::vector<char> path(name.begin(), name.end());
    path.push_back(0);
    int fd = mkstemp(path.data());
    if (fd < 0) {
        TRACE(TR_DMI, "%s: Failed to open %s in dmiGenerateENOSPC\n", me, path.data());
        return -1;
    }
    fchmod(fd, 0200);
    TRACE(TR_DMI, "%s: Trying to write %llu bytes to file in dmiGenerateENOSPC\n", me,
          (unsigned long long)count);
    std::vector<char> block(4096, 0);
    ssize_t last = 0;
    for (uint64_t done = 0; done < count; done += 4096) {
        last = write(fd, block.data(), block.size());
        if (last < (ssize_t)block.size())
            break;
    }
    close(fd);
    unlink(path.data());
    TRACE(TR_DMI, "%s: Unlinking file in dmiGenerateENOSPC\n", me);
    return last == -1 ? -1 : 0;
}

namespace {
// Writes the lowest byte first whatever the byte order of the machine: 0x01020304 becomes 04 03 02
// 01. The 64-bit form puts the low half first in the same way.
void msgPut32(uint8_t *p, uint32_t v) {
    for (int i = 0; i < 4; i++)
        p[i] = uint8_t(v >> (8 * i));
}
void msgPut64(uint8_t *p, uint64_t v) {
    msgPut32(p, uint32_t(v));
    msgPut32(p + 4, uint32_t(v >> 32));
}
uint32_t msgGet32(const uint8_t *p) {
    // The top byte is made unsigned before the shift, since shifting a promoted int by 24 could
    // reach the sign bit and spoil the widening in msgGet64.
    return p[0] | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24;
}
uint64_t msgGet64(const uint8_t *p) { return msgGet32(p) | uint64_t(msgGet32(p + 4)) << 32; }
} // namespace

// Packs a request into fixed offsets that dmiMsgToDMI must mirror. The handle has 32 bytes, from
// 36 to 67, before stubSize at 68, hence the length limit. The last field ends at byte 100.
int dmiDMIToMsg(uint64_t sid, const xdsm_handle_t &handle, const dm_token_t &token,
                uint32_t type, int64_t stubSize, int64_t off, uint64_t len, uint32_t mode,
                int32_t streamBase, dmiMsg *msg) {
    if (msg == nullptr || handle.hlen > 32) {
        errno = EINVAL;
        return -1;
    }
    // Clearing first leaves zeros behind a handle shorter than 32 bytes, and in the whole handle
    // field when hanp is null.
    memset(msg->bytes, 0, sizeof msg->bytes);
    msgPut64(msg->bytes, sid);
    msgPut32(msg->bytes + 8, type);
    // The token is copied as raw memory, unlike the numbers around it, so both ends must share its
    // layout and byte order.
    memcpy(msg->bytes + 12, &token, 16);
    msgPut32(msg->bytes + 28, (uint32_t)handle.hlen);
    msgPut32(msg->bytes + 32, 0);
    if (handle.hanp != nullptr)
        memcpy(msg->bytes + 36, handle.hanp, handle.hlen);
    msgPut64(msg->bytes + 68, (uint64_t)stubSize);
    msgPut64(msg->bytes + 76, (uint64_t)off);
    msgPut64(msg->bytes + 84, len);
    msgPut32(msg->bytes + 92, mode);
    msgPut32(msg->bytes + 96, (uint32_t)streamBase);
    return 0;
}

// Fills the record from the offsets used by dmiDMIToMsg. The plain fields are written before the
// handle is checked, so after -1 the record is partly changed and must not be used.
int dmiMsgToDMI(const dmiMsg msg, mkMigFile *rec) {
    rec->sid = msgGet64(msg.bytes);
    rec->eventType = msgGet32(msg.bytes + 8);
    memcpy(&rec->token, msg.bytes + 12, 16);
    uint32_t hlen = msgGet32(msg.bytes + 28);
    rec->context.stubSize = (int64_t)msgGet64(msg.bytes + 68);
    rec->offset = msgGet64(msg.bytes + 76);
    rec->length = msgGet64(msg.bytes + 84);
    rec->recallMode = msgGet32(msg.bytes + 92);
    rec->context.streamBaseMB = (int32_t)msgGet32(msg.bytes + 96);
    // The length comes from the message, so it is limited to the 32-byte field before any handle
    // byte is read. A length of 0, which dmiDMIToMsg lets through, is refused here.
    if (hlen == 0 || hlen > 32 || handleSetWithString(&rec->handle, msg.bytes + 36, hlen) != 1) {
        errno = EINVAL;
        return -1;
    }
    return 0;
}

// Sends no response and reports 0; the event stays open.
int dmiRespondEventJukebox(uint64_t, dm_token_t) { return 0; }

// Gives 0 for any session and token without looking at either.
int isEventFromNfs(uint64_t &, dm_token_t &) { return 0; }
