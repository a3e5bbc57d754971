// The DMAPI side of a migration: prepare, finish (premigrated file, stub or
// abort), and the list of this process's migrations in progress.
#include "hsm/dmapi/dmi_migrate.h"
#include "hsm/dmapi/fs_state_kept.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <dlfcn.h>
#include <memory>
#include <sys/resource.h>
#include <sys/stat.h>
#include <vector>

#include "fileio/back_operand.h"
#include "fileio/file_spec.h"
#include "foundation/guarded_memory.h"
#include "hsm/cluster/scout_comm.h"
#include "hsm/common/mounted_fs.h"
#include "hsm/common/program_identity.h"
#include "hsm/dmapi/dmi_answer.h"
#include "hsm/dmapi/dmi_finish.h"
#include "hsm/dmapi/dmi_file_state.h"
#include "hsm/dmapi/dmi_recovery.h"
#include "hsm/dmapi/dmi_regions.h"
#include "hsm/dmapi/dmi_session_ids.h"
#include "hsm/dmapi/dmi_state_file.h"
#include "hsm/dmapi/dmi_translog.h"
#include "hsm/dmapi/mig_record.h"
#include "hsm/dmapi/xdsmapi.h"
#include "hsm/rootd/rootd_client.h"
#include "messages/trace.h"
#include "options/global_options.h"
#include "options/option_object.h"

static const char trSrcFile[] = "dmimig";

namespace {

constexpr int ERR_NO_RIGHT = 103; // ECONNABORTED

activeMigrations *GMigInfoP = nullptr;

const char *who() {
    return hsmWhoAmI(nullptr);
}

bool optionOn(int32_t value) {
    return value == 1;
}

// The cluster file system's stat call, looked up once in its library.
int defaultStat(const char *path, struct stat *st) {
    using statFn = int (*)(const char *, struct stat *);
    static statFn fn = [] {
        void *sym = dlsym(RTLD_DEFAULT, "vrex_stat");
        if (sym == nullptr) {
            void *lib = dlopen("libvrex.so", RTLD_NOW);
            if (lib != nullptr)
                sym = dlsym(lib, "vrex_stat");
        }
        return reinterpret_cast<statFn>(sym);
    }();
    if (fn == nullptr) {
        errno = ENOSYS;
        return -1;
    }
    return fn(path, st);
}

dmiMigStatFn statFn = defaultStat;
long defaultClock() {
    return static_cast<long>(time(nullptr));
}
dmiMigClockFn clockFn = defaultClock;

void freeHandles(mkMigFile *rec) {
    handleFree(&rec->handle);
    handleFree(&rec->fsHandle);
}

void log9512(const mkMigFile *rec, int err) {
    char s[DMI_ID_TEXT_SIZE], t[DMI_ID_TEXT_SIZE];
    trNlsLogPrintf(trSrcFile, __LINE__, static_cast<unsigned char>(TR_DMI | 2), 9512, who(),
                   dmiSessionIDToString(rec->sid, s), handleHexString(&rec->handle),
                   dmiTokenToString(rec->token, t), strerror(err));
    errno = err;
}

void logHandleMsg(unsigned number, const mkMigFile *rec, int err, bool errorProgram = true) {
    char s[DMI_ID_TEXT_SIZE], t[DMI_ID_TEXT_SIZE];
    trNlsLogPrintf(trSrcFile, __LINE__,
                   static_cast<unsigned char>(errorProgram ? TR_DMI | 2 : TR_DMI), number, who(),
                   dmiSessionIDToString(rec->sid, s), handleHexString(&rec->handle),
                   dmiTokenToString(rec->token, t), strerror(err));
    errno = err;
}

void log9516(uint64_t sid, int err, bool errorProgram) {
    char s[DMI_ID_TEXT_SIZE];
    trNlsLogPrintf(trSrcFile, __LINE__,
                   static_cast<unsigned char>(errorProgram ? TR_DMI | 2 : TR_DMI), 9516, who(),
                   dmiSessionIDToString(sid, s), strerror(err));
    errno = err;
}

bool sameId(const s_midExtObjId &a, const s_midExtObjId &b) {
    return memcmp(a.bytes, b.bytes, sizeof a.bytes) == 0;
}

void traceId(const char *label, const s_midExtObjId &id) {
    if (!TR_SM)
        return;
    char text[2 * sizeof id.bytes + 1];
    for (size_t i = 0; i < sizeof id.bytes; i++)
        snprintf(text + 2 * i, 3, "%02X", id.bytes[i]);
    TRACE(TR_SM, "%s%s\n", label, text);
}

// The migration's state as the prepare step stored it: whether the file was
// a stub, with that stub's record.
struct Before {
    bool wasStub = false;
    dmiInfo info{};
};

// Makes the file what it was before the prepare step as far as that is
// safe: a former stub gets its stub record back, any other file is made
// resident.
int undo(mkMigFile *rec, const Before &before, const char *fn) {
    int rc = before.wasStub ? dmiPutStubBack(*rec, before.info) : dmiMakeItResident(*rec, 0);
    int err = rc == 0 ? 0 : errno;
    TRACE(TR_RECOV, "%s: %s: dmiMakeItResident() rc(%d), errno(%d), reason(%s).\n", who(), fn, rc,
          err, strerror(err));
    errno = err;
    return rc;
}

// Answers the prepare step's event, which gives its right up with it.
void releasePrepare(uint64_t sid, mkMigFile *rec) {
    dmiRespondEventOk(sid, rec->token);
    rec->token = DM_NO_TOKEN;
}

int prepareFail(uint64_t sid, mkMigFile *rec, int err) {
    releasePrepare(sid, rec);
    // No send reads the file: the descriptor readied for it goes.
    if (handleIsValid(&rec->handle))
        vud_invis_done(rec->handle.hanp, rec->handle.hlen);
    freeHandles(rec);
    errno = err;
    return -1;
}

// The exclusive right under the new token of the step, whose request came
// with the token's (rightErr: its errno, 0 when held, -1 when not asked): a
// busy file is asked again, with the tries the first request leaves.
int rightUnderNewToken(uint64_t sid, mkMigFile *rec, int rightErr, const char *fn) {
    if (rightErr == 0)
        return 0;
    if (rightErr > 0 && rightErr != EINTR && rightErr != EAGAIN && rightErr != EBUSY) {
        errno = rightErr;
        return -1;
    }
    return dmiTakeRight(sid, rec->handle, rec->token, DM_RIGHT_EXCL, rightErr < 0 ? 16 : 15, fn);
}

// The errno of the attribute list a compound request read: a list longer
// than its buffer counts as one that did not fit.
int listErrOf(const vud_userevent_reads_t &reads) {
    if (reads.ur_attrerr == 0 && reads.ur_attrrlen > reads.ur_attrbuflen)
        return E2BIG;
    return reads.ur_attrerr;
}

// The file system's and the global state, as read lately (see
// fs_state_kept.h) or read now.
int readStates(uint64_t sid, mkMigFile *rec, fsmState *fsState, fsmState *global) {
    if (dmiKeptFsStates(sid, rec->fsName, fsState, global))
        return 0;
    xdsm_handle_t none, stateHandle;
    handleInit(&none);
    handleInit(&stateHandle);
    if (dmiGetFSStateHandle(sid, none, 0, &stateHandle, rec->fsName) != 0) {
        DmiRecoverFSState(sid);
        if (dmiGetFSStateHandle(sid, none, 0, &stateHandle, rec->fsName) != 0)
            return -1;
    }
    memset(fsState, 0, sizeof *fsState);
    memset(global, 0, sizeof *global);
    snprintf(fsState->fsName, sizeof fsState->fsName, "%s", rec->fsName);
    int rc = dmiGetFSState(sid, &stateHandle, fsState);
    if (rc == 0)
        rc = dmiGetGlobalState(sid, global);
    int err = errno;
    if (rc == 0)
        dmiKeepFsStates(sid, rec->fsName, *fsState, *global);
    handleFree(&stateHandle);
    errno = err;
    return rc;
}

} // namespace

void dmiSetMigStatFn(dmiMigStatFn fn) {
    statFn = fn != nullptr ? fn : defaultStat;
}
int dmiMigStat(const char *path, struct stat *st) {
    return statFn(path, st);
}
bool dmiMigStatMatchesStatus(const struct stat &st, const dm_stat_t &status) {
    const dm_stat_t s = status; // packed: fields read by value
    return static_cast<uint64_t>(st.st_ino) == static_cast<uint64_t>(s.dt_ino) &&
           static_cast<int64_t>(st.st_size) == static_cast<int64_t>(s.dt_size) &&
           static_cast<int64_t>(st.st_mtime) == static_cast<int64_t>(s.dt_mtime) &&
           static_cast<int64_t>(st.st_ctime) == static_cast<int64_t>(s.dt_ctime);
}
void dmiSetMigClock(dmiMigClockFn fn) {
    clockFn = fn != nullptr ? fn : defaultClock;
}

// ----- Prepare -------------------------------------------------------------

namespace {

constexpr unsigned kPrepareManyFiles = 64; // the most files of one many request

// The file's status: its times and size for the change check, and its
// age; nsec, where known, the nanoseconds of its mtime and ctime from the
// same status.  0 or the errno that stops the step.
int takeStatus(mkMigFile *rec, const dm_stat_t &status,
               const decltype(vud_userevent_reads_t::ur_statnsec) *nsec, const char *fn) {
    dm_igen_t igen = 0;
    handleGetIgen(&rec->handle, &igen);
    mkMigFileFromDmStat(status, igen, rec);
    if (nsec != nullptr)
        mkMigFileTakeTimesNsec(nsec->un_mtime, nsec->un_ctime, rec);
    rec->poolId = status.dt_poolid;
    rec->poolKnown = 1;
    if (optionsP == nullptr || !optionOn(optionsP->hsmenableimmediatemigrate)) {
        long age = clockFn() - static_cast<long>(rec->st.mtimeSec);
        if (age < DMI_MIN_MIGRATE_AGE) {
            TRACE(TR_SM, "%s: %s: file was modified %ld seconds ago\n", who(), fn, age);
            return EACCES;
        }
    }
    return 0;
}

// A status read on its own (through the root daemon, or as root when the
// right came on a second request) holds whole seconds; their nanoseconds
// come from the change check's own stat call, made before the status is
// read.  Any change after that stat gives the times new values, so where
// the stat's inode, size and seconds are the status's, its nanoseconds
// are those of the status or older ones, which the check then takes for a
// change: it never misses one.  Where they differ the check compares
// seconds and size.
bool statBefore(const mkMigFile *rec, struct stat *seen, const char *fn) {
    memset(seen, 0, sizeof *seen);
    if (statFn(rec->path, seen) == 0)
        return true;
    TRACE(TR_SM, "%s: %s: stat: %s\n", who(), fn, strerror(errno));
    return false;
}
void takeSeenNsec(mkMigFile *rec, bool seenOk, const struct stat &seen, const dm_stat_t &status,
                  const char *fn) {
    if (seenOk && dmiMigStatMatchesStatus(seen, status))
        mkMigFileTakeTimesNsec(static_cast<uint32_t>(seen.st_mtim.tv_nsec),
                               static_cast<uint32_t>(seen.st_ctim.tv_nsec), rec);
    else
        TRACE(TR_SM, "%s: %s: the times' nanoseconds are unknown\n", who(), fn);
}

// The prepare up to its first request: the file's handles, its file
// system managed and migration enabled there; through the root daemon
// (not root) its status, read on its own.  0, or -1 with errno and the
// handles freed.
int prepareBefore(uint64_t sid, mkMigFile *rec, bool root, const char *fn) {
    if (dmiSetMigHandle(sid, rec) != 0) {
        int err = errno;
        trNlsLogPrintf(trSrcFile, __LINE__, static_cast<unsigned char>(TR_DMI | 2), 9515, who(),
                       strerror(err));
        errno = err;
        return -1;
    }
    rec->token = DM_NO_TOKEN;
    rec->migPrepared = 1;
    if (dmiIsOnSupportedFS(sid, rec) != 4) {
        freeHandles(rec);
        errno = EBADF;
        return -1;
    }
    hsmFsStat fsStat;
    if (HsmGetFsStat(rec->fsName, &fsStat) != 0) {
        int err = errno;
        trNlsLogPrintf(trSrcFile, __LINE__, static_cast<unsigned char>(TR_DMI | 2), 9126, who(),
                       "dmiGetMigStat", strerror(err));
        freeHandles(rec);
        errno = err;
        return -1;
    }
    fsmState fsState, global;
    if (readStates(sid, rec, &fsState, &global) != 0) {
        int err = errno;
        freeHandles(rec);
        errno = err;
        return -1;
    }
    if ((fsState.flags & FSM_MIGRATION_ENABLED) == 0 &&
        (global.flags & FSM_MIGRATION_ENABLED) == 0) {
        freeHandles(rec);
        errno = EIO;
        return -1;
    }
    if (root)
        return 0;
    struct stat seen;
    bool seenOk = statBefore(rec, &seen, fn);
    dm_stat_t status;
    memset(&status, 0, sizeof status);
    if (!XDSMAPI::getXDSMAPI()->getFileAttr(sid, rec->handle, rec->token,
                                            DM_AT_STAT | DM_AT_PMANR, &status)) {
        int err = errno;
        logHandleMsg(9521, rec, err);
        freeHandles(rec);
        errno = err;
        return -1;
    }
    if (int err = takeStatus(rec, status, nullptr, fn)) {
        freeHandles(rec);
        errno = err;
        return -1;
    }
    takeSeenNsec(rec, seenOk, seen, status, fn);
    return 0;
}

// What the first request reads as root under the right it takes: the
// file's status and its attribute list (into attrs), and where quiet, the
// check of the send's invisible reads (made without a token, after this
// step's token is answered; one file's request only).
void prepareReads(bool quiet, void *attrs, size_t attrsLen, vud_userevent_reads_t *reads) {
    memset(reads, 0, sizeof *reads);
    reads->ur_attrerr = reads->ur_staterr = ECANCELED;
    reads->ur_what = VUD_UR_ATTRS | VUD_UR_STAT | (quiet ? VUD_UR_QUIET : 0u);
    reads->ur_attrbuflen = attrsLen;
    reads->ur_attrbuf = attrs;
    reads->ur_statmask = DM_AT_STAT | DM_AT_PMANR;
}

// A first request that made no token (err).
int prepareTakeFailed(uint64_t sid, mkMigFile *rec, int err) {
    log9516(sid, err, true);
    rec->token = DM_NO_TOKEN;
    freeHandles(rec);
    errno = err;
    return -1;
}

// The prepare between its two requests, by what the first one gave (the
// token in rec, rightErr, the reads as root): the right held, the file's
// state and ids judged, its transaction log made.  0 with the right still
// held (the record's request answers the event); -1 with errno, the event
// answered and the handles freed.  Nothing here waits for a server.
int prepareTaken(uint64_t sid, mkMigFile *rec, bool root, int rightErr,
                 vud_userevent_reads_t &reads, const uint8_t *attrs, const char *fn) {
    XDSMAPI *facade = XDSMAPI::getXDSMAPI();
    if (rightUnderNewToken(sid, rec, rightErr, fn) != 0) {
        int err = errno;
        TRACE(TR_SM, "dmiPrepareMig: failed to acquire exclusive right, errno(%d), reason(%s)!\n",
              err, strerror(err));
        dmiRespondEventOk(sid, rec->token);
        rec->token = DM_NO_TOKEN;
        freeHandles(rec);
        errno = ERR_NO_RIGHT;
        return -1;
    }
    if (root) {
        dm_stat_t status = reads.ur_stat;
        bool nsecKnown = true;
        struct stat seen{};
        bool seenOk = false;
        if (reads.ur_staterr == ECANCELED) { // the right came on a second request
            nsecKnown = false;               // its status holds seconds only
            seenOk = statBefore(rec, &seen, fn);
            memset(&status, 0, sizeof status);
            reads.ur_staterr = facade->getFileAttr(sid, rec->handle, rec->token,
                                                   DM_AT_STAT | DM_AT_PMANR, &status)
                                   ? 0
                                   : errno;
        }
        if (reads.ur_staterr != 0) {
            int err = reads.ur_staterr;
            logHandleMsg(9521, rec, err);
            return prepareFail(sid, rec, err);
        }
        if (int err = takeStatus(rec, status, nsecKnown ? &reads.ur_statnsec : nullptr, fn))
            return prepareFail(sid, rec, err);
        if (!nsecKnown)
            takeSeenNsec(rec, seenOk, seen, status, fn);
    }
    s_midExtObjId current;
    memset(&current, 0, sizeof current);
    int state = reads.ur_attrerr == ECANCELED
                    ? dmiGetFileMigStatOnce(sid, rec->handle, rec->token, &current)
                    : dmiGetFileMigStatOfList(sid, rec->handle, rec->token, attrs,
                                              reads.ur_attrrlen, listErrOf(reads), &current);
    if (state == -1)
        return prepareFail(sid, rec, errno);
    rec->resStat = state;
    if (state == DMI_MIG_IN_PROGRESS || state == DMI_MIG_RECALL_CANCELLED) {
        TRACE(TR_SM, "dmiPrepareMig: file is already in migration!\n");
        if (state == DMI_MIG_IN_PROGRESS && strcmp(who(), "vudforcemigrate") == 0) {
            TRACE(TR_SM, "dmiPrepareMig: proceed with forced migration!!!\n");
        } else {
            return prepareFail(sid, rec, EBUSY);
        }
    }
    if (state == DMI_MIG_PREMIGRATED || state == DMI_MIG_MIGRATED) {
        if (!sameId(current, rec->extObjId)) {
            TRACE(TR_SM, "dmiPrepareMig: file was migrated in the meanwhile!\n");
            return prepareFail(sid, rec, EALREADY);
        }
    }
    if (state == DMI_MIG_MIGRATED) {
        if (dmiGetDMAttrib(rec) != 0) {
            int err = errno;
            char s[DMI_ID_TEXT_SIZE], t[DMI_ID_TEXT_SIZE];
            trNlsLogPrintf(trSrcFile, __LINE__, static_cast<unsigned char>(TR_DMI | 2), 9511, who(),
                           dmiSessionIDToString(sid, s), rec->path, handleHexString(&rec->handle),
                           dmiTokenToString(rec->token, t), strerror(err));
            TRACE(TR_SMLOG, "dmiGetDMAttrib FAILED, errno %d\n", err);
            return prepareFail(sid, rec, err);
        }
        if ((rec->flag1 & DMI_FLAG_MODE_MASK) != DMI_FLAG_MODE_PARTIAL)
            return prepareFail(sid, rec, EALREADY);
        rec->resStat = DMI_MIG_MIGRATED;
    }
    if (dmiTransCreateInfo(rec->fsName, rec->handle, DMI_TRANS_MIG) != 0) {
        int err = errno;
        TRACE(TR_SM, "%s: dmiPrepareMig(): dmiTransCreateInfo failed, errno(%d), reason(%s).\n",
              who(), err, strerror(err));
        if (err != EEXIST)
            return prepareFail(sid, rec, err);
    }
    rec->inProgress = 1;
    return 0;
}

// The prepare after its second request (one, failedStep and err as
// dmiSetRecordAndRespond gave them): a record that failed for want of
// space goes the long way, which frees reserved space and tries again.
// 0 with the file in migration and listed, its event answered; -1 with
// errno as prepareFail leaves it.
int prepareRecorded(uint64_t sid, mkMigFile *rec, int one, int failedStep, int err,
                    const char *fn) {
    if (one == 0 && failedStep == 1) {
        TRACE(TR_SM, "%s: %s: the answer failed, errno(%d), reason(%s). Potential token leak!\n",
              who(), fn, err, strerror(err));
        rec->token = DM_NO_TOKEN;
    } else if (one == 1) {
        rec->token = DM_NO_TOKEN;
    } else {
        if (one == 0 && err != ENOSPC && err != ENOMEM) {
            log9512(rec, err);
            return prepareFail(sid, rec, err);
        }
        if (dmiSetDMAttrib(rec, 0) != 0) {
            int setErr = errno;
            log9512(rec, setErr);
            return prepareFail(sid, rec, setErr);
        }
        releasePrepare(sid, rec);
    }
    activeMigrations *list = hsmGetActiveMigList();
    if (list != nullptr && list->addEntry(rec) != 0)
        TRACE(TR_SM, "%s: dmiPrepareMig(): addEntry() failed for filehandle(%s)\n", who(),
              handleHexString(&rec->handle));
    TRACE(TR_SM, "%s: DM attributes set for filehandle %s\n", who(), handleHexString(&rec->handle));
    return 0;
}

// The prepare of a file whose first part is done, with its own two
// requests.
int prepareOne(uint64_t sid, mkMigFile *rec, bool root, const char *fn) {
    alignas(8) uint8_t attrs[4096];
    vud_userevent_reads_t reads;
    prepareReads(true, attrs, sizeof attrs, &reads);
    int rightErr = -1;
    if (!XDSMAPI::getXDSMAPI()->createUserEventWithReads(sid, sizeof rec->handle, &rec->handle,
                                                         rec->handle, DM_RIGHT_EXCL, &rec->token,
                                                         &rightErr, root ? &reads : nullptr))
        return prepareTakeFailed(sid, rec, errno);
    if (prepareTaken(sid, rec, root, rightErr, reads, attrs, fn) != 0)
        return -1;
    int failedStep = 0;
    int one = dmiSetRecordAndRespond(rec, &failedStep);
    return prepareRecorded(sid, rec, one, failedStep, errno, fn);
}

} // namespace

int dmiPrepareMig(uint64_t sid, mkMigFile *rec) {
    const char *fn = "dmiPrepareMig";
    if (rec == nullptr) {
        errno = EINVAL;
        return -1;
    }
    const bool root = XDSMAPI::getXDSMAPI()->getRoot();
    if (prepareBefore(sid, rec, root, fn) != 0)
        return -1;
    return prepareOne(sid, rec, root, fn);
}

namespace {

// The descriptors a process keeps beside those of kept sends: its
// connections, logs, the files of its sends and what its libraries open.
constexpr unsigned kQuietSpare = 128;

// The descriptors open in this process now (-1 when they cannot be
// counted).
long openDescriptors() {
    DIR *d = opendir("/proc/self/fd");
    if (d == nullptr)
        return -1;
    long n = 0;
    while (struct dirent *e = readdir(d))
        n += e->d_name[0] != '.';
    closedir(d);
    return n - 1; // the directory's own
}

// Each file of a chunk whose take made its token and whose prepare went
// through keeps the descriptor its take brought; every other one goes.
void keepQuietOfChunk(std::vector<vud_userevent_many_t> &files, const unsigned *which,
                      const int *results, vud_quiet_t *quiets) {
    for (size_t k = 0; k < files.size(); k++) {
        vud_quiet_t &q = files[k].ue_quiet;
        if (quiets != nullptr && results[which[k]] == 0 && q.qf_fd >= 0) {
            quiets[which[k]] = q;
            q.qf_fd = -1;
        } else {
            vud_quiet_close(&q);
        }
    }
}

} // namespace

namespace {

// The room for want kept sends with open descriptors open (-1: unknown).
unsigned quietRoomBeside(long open, unsigned want) {
    struct rlimit lim;
    if (want == 0 || open < 0 || getrlimit(RLIMIT_NOFILE, &lim) != 0)
        return 0;
    if (lim.rlim_cur == RLIM_INFINITY)
        return want;
    long room = static_cast<long>(lim.rlim_cur) - open - static_cast<long>(kQuietSpare);
    return room <= 0 ? 0u : static_cast<unsigned>(std::min<long>(room, want));
}

} // namespace

unsigned dmiPrepareQuietRoom(unsigned want) { return quietRoomBeside(openDescriptors(), want); }

void dmiPrepareQuietUse(uint64_t sid, const mkMigFile *rec, vud_quiet_t *q) {
    if (q == nullptr || q->qf_fd < 0)
        return;
    if (rec == nullptr || !handleIsValid(&rec->handle)) {
        vud_quiet_close(q);
        return;
    }
    if (vud_quiet_keep(dm_sessid_t(sid), rec->handle.hanp, rec->handle.hlen, q) != 0)
        TRACE(TR_SM, "%s: the kept descriptor of %s's reads was not taken, errno(%d)\n", who(),
              rec->path, errno);
}

void dmiPrepareQuietDrop(vud_quiet_t *q) { vud_quiet_close(q); }

void dmiPrepareMigMany(uint64_t sid, mkMigFile *const *recs, unsigned n, int *results,
                       int *errs, vud_quiet_t *quiets) {
    const char *fn = "dmiPrepareMig";
    XDSMAPI *facade = XDSMAPI::getXDSMAPI();
    const bool root = facade->getRoot();
    auto settle = [&](unsigned i, int rc) {
        results[i] = rc;
        errs[i] = rc == 0 ? 0 : errno;
    };
    for (unsigned i = 0; quiets != nullptr && i < n; i++)
        quiets[i] = vud_quiet_t{-1, 0, 0, 0};
    std::vector<unsigned> asked;
    // The descriptors are counted once (a read of the process's whole
    // descriptor table); each chunk after adds at most two a file it
    // asked for, the descriptor its take brought and its log.
    long openBefore = -2; // not counted yet
    for (unsigned i = 0; i < n; i++) {
        if (recs[i] == nullptr) {
            errno = EINVAL;
            settle(i, -1);
        } else if (prepareBefore(sid, recs[i], root, fn) != 0) {
            settle(i, -1);
        } else {
            asked.push_back(i);
        }
    }
    for (size_t at = 0; at < asked.size(); at += kPrepareManyFiles) {
        const unsigned m =
            static_cast<unsigned>(std::min<size_t>(kPrepareManyFiles, asked.size() - at));
        dmiTakeMany take(recs, &asked[at], m,
                         [](mkMigFile *, void *attrs, size_t len, vud_userevent_reads_t *reads) {
                             prepareReads(false, attrs, len, reads);
                         });
        std::vector<vud_userevent_many_t> &files = take.files;
        std::vector<vud_userevent_reads_t> &reads = take.reads;
        std::vector<dmiTakeMany::Attrs> &attrs = take.attrs;
        // The check of each file's send comes with its take, its descriptor
        // kept for the send, while the process has descriptors to spare;
        // the files beyond check their reads at their sends.
        unsigned quietFiles = 0;
        if (quiets != nullptr && root && m >= 2) {
            if (openBefore == -2)
                openBefore = openDescriptors();
            quietFiles = quietRoomBeside(openBefore < 0 ? -1 : openBefore + 2 * static_cast<long>(at),
                                         m);
        }
        for (unsigned k = 0; k < quietFiles; k++)
            reads[k].ur_what |= VUD_UR_QUIET;
        if (quiets != nullptr && quietFiles < m && root && m >= 2)
            TRACE(TR_SM, "%s: %s: descriptors for the sends of %u of %u files only\n", who(), fn,
                  quietFiles, m);
        // Through the root daemon, for one file, or where the call fails as
        // a whole (no token made): each file's own requests.
        if (!root || m < 2 || !facade->createUserEventReadsMany(sid, m, files.data())) {
            if (root && m >= 2)
                TRACE(TR_SM, "%s: %s: the request of %u files failed, errno(%d): one a file\n",
                      who(), fn, m, errno);
            for (unsigned k = 0; k < m; k++)
                settle(asked[at + k], prepareOne(sid, recs[asked[at + k]], root, fn));
            continue;
        }
        TRACE(TR_SM, "%s: %s: the events and rights of %u files in one request\n", who(), fn, m);
        // Each file judged by what its take gave; those left hold their
        // right until the one request of their records and answers.
        std::vector<unsigned> held;
        for (unsigned k = 0; k < m; k++) {
            const unsigned i = asked[at + k];
            mkMigFile *rec = recs[i];
            if (files[k].ue_err != 0) {
                settle(i, prepareTakeFailed(sid, rec, files[k].ue_err));
                continue;
            }
            rec->token = files[k].ue_token;
            if (prepareTaken(sid, rec, true, files[k].ue_righterr, reads[k], attrs[k].bytes,
                             fn) != 0)
                settle(i, -1);
            else
                held.push_back(i);
        }
        if (!held.empty()) {
            std::vector<mkMigFile *> heldRecs;
            for (unsigned i : held)
                heldRecs.push_back(recs[i]);
            std::vector<int> ones(held.size()), steps(held.size()), stepErrs(held.size());
            dmiSetRecordAndRespondMany(heldRecs.data(), static_cast<unsigned>(held.size()),
                                       ones.data(), steps.data(), stepErrs.data());
            for (size_t k = 0; k < held.size(); k++)
                settle(held[k],
                       prepareRecorded(sid, recs[held[k]], ones[k], steps[k], stepErrs[k], fn));
        }
        keepQuietOfChunk(files, &asked[at], results, quiets);
    }
}

// ----- Finish --------------------------------------------------------------

namespace {

int stubTheFile(mkMigFile *rec, bool removePmig, bool *answered = nullptr,
                const dmiFinishTaken *taken = nullptr);

void finishCleanup(mkMigFile *rec) {
    if (GMigInfoP != nullptr)
        GMigInfoP->removeEntry(rec);
    // The send is over: the descriptor of its invisible reads goes (kept,
    // it would hold off the broker's read lease of a premigrated file).
    if (handleIsValid(&rec->handle))
        vud_invis_done(rec->handle.hanp, rec->handle.hlen);
    freeHandles(rec);
}

void informScout(const mkMigFile *rec, int target) {
    if (target == DMI_FINISH_ABORT ||
        (optionsP != nullptr && optionOn(optionsP->hsmdisableautomigdaemons)))
        return;
    // No scout in the node set (as the last look found it): the call would
    // send nothing, so neither it nor the parse of its names is made.
    if (HSM_Comm_NoScoutKnown())
        return;
    int rc = 0;
    // Every migrated file is parsed: through the thread's kept file-system
    // list, not a new list from the mount table each time.
    fileSpec_t *spec = parseBackOperand(rec->path, &rc, 0, 1);
    if (spec == nullptr)
        return;
    TRACE(TR_SM, "(%s): File \"%s%s%s\" was successfull send! Informing scout!\n", who(), spec->fs,
          spec->hl, spec->ll);
    HSM_Comm_ChangeFileStatus(spec->fs, spec->hl, spec->ll, HSM_FILE_STATUS_MIGRATED);
    fmDeleteFileSpec(spec);
}

} // namespace

int dmiFinishMig(uint64_t sid, mkMigFile *rec) {
    const char *fn = "dmiFinishMig";
    if (rec == nullptr) {
        errno = EINVAL;
        return -1;
    }
    int target = rec->resStat;
    if (target != DMI_FINISH_PREMIGRATE && target != DMI_FINISH_STUB &&
        target != DMI_FINISH_ABORT) {
        TRACE(TR_SM, "%s: %s: invalid argument, resStat(%d)!\n", who(), fn, target);
        finishCleanup(rec);
        errno = EINVAL;
        return -1;
    }
    if (target == DMI_FINISH_ABORT && handleIsNull(&rec->handle)) {
        TRACE(TR_SM, "%s: %s: file handle is NULL!\n", who(), fn);
        finishCleanup(rec);
        errno = EINVAL;
        return -1;
    }
    XDSMAPI *facade = XDSMAPI::getXDSMAPI();
    // As root the event, its right and what the step checks in one request;
    // the root daemon takes the right itself.
    const bool root = facade->getRoot();
    dmiFinishTaken taken;
    memset(&taken, 0, sizeof taken);
    int took = root ? dmiMigFinishTake(sid, rec, target == DMI_FINISH_STUB, &taken, fn)
                    : facade->createUserEvent(sid, sizeof rec->handle, &rec->handle,
                                              &rec->token) != 0;
    if (took == 0) {
        int err = errno;
        TRACE(TR_SM, "%s: %s: createUserEvent() failed, errno(%d), reason(%s).\n", who(), fn, err,
              strerror(err));
        log9516(sid, err, false);
        rec->token = DM_NO_TOKEN;
        finishCleanup(rec);
        errno = err;
        return -1;
    }
    if (!root) {
        // The root daemon checks and changes the file; it answers the event
        // (rpcStFile answers one it left).
        rec->sid = sid;
        if (rpcStFile(rec, 1) != 0) {
            int err = errno;
            TRACE(TR_SM, "%s: %s: rpcStFile() failed, errno(%d), reason(%s).\n", who(), fn, err,
                  strerror(err));
            rec->token = DM_NO_TOKEN;
            finishCleanup(rec);
            errno = ERR_NO_RIGHT;
            return -1;
        }
        rec->token = DM_NO_TOKEN;
        finishCleanup(rec);
        informScout(rec, target);
        return 0;
    }
    if (took < 0) {
        dmiRespondEventOk(sid, rec->token);
        rec->token = DM_NO_TOKEN;
        finishCleanup(rec);
        errno = ERR_NO_RIGHT;
        return -1;
    }
    if (taken.state != DMI_MIG_IN_PROGRESS || !sameId(taken.current, rec->extObjId)) {
        TRACE(TR_SM,
              "%s: %s: either the file state (%d) is unexpected or the extObjIDs are different!\n",
              who(), fn, taken.state);
        traceId("extObjId   : ", taken.current);
        traceId("mi_extObjId: ", rec->extObjId);
        dmiRespondEventOk(sid, rec->token);
        rec->token = DM_NO_TOKEN;
        finishCleanup(rec);
        errno = ERR_NO_RIGHT;
        return -1;
    }
    Before before;
    before.wasStub = taken.wasStub != 0;
    before.info = taken.before;

    int rc = 0;
    bool answered = false; // the stub request answered the event too
    if (target == DMI_FINISH_ABORT) {
        TRACE(TR_SM, "%s: %s: Aborting migration\n", who(), fn);
        undo(rec, before, fn);
    } else {
        if (!dmiMigUnchanged(rec, fn)) {
            int undone = undo(rec, before, fn);
            dmiRespondEventOk(sid, rec->token);
            rec->token = DM_NO_TOKEN;
            if (undone == 0)
                dmiTransRemoveInfo(rec->fsName, rec->handle, DMI_TRANS_MIG);
            finishCleanup(rec);
            errno = ERR_NO_RIGHT;
            return -1;
        }
        if (target == DMI_FINISH_PREMIGRATE) {
            dmiRemoveDMAttrib(rec, 1, 0);
            rec->setServerName = 1;
            rc = dmiMakePmigFile(rec);
        } else {
            rec->inProgress = 0;
            rec->resStat = DMI_MIG_MIGRATED;
            rec->setServerName = 1;
            rc = stubTheFile(rec, true, &answered, &taken);
        }
        if (rc != 0) {
            int err = errno;
            int undone = undo(rec, before, fn);
            if (target == DMI_FINISH_PREMIGRATE)
                dmiRespondEventOk(sid, rec->token);
            else
                dmiRespondEventAbort(sid, rec->token, err != 0 ? err : EIO);
            rec->token = DM_NO_TOKEN;
            if (undone == 0)
                dmiTransRemoveInfo(rec->fsName, rec->handle, DMI_TRANS_MIG);
            finishCleanup(rec);
            errno = err;
            return -1;
        }
        char s[DMI_ID_TEXT_SIZE];
        TRACE(TR_SM, "%s: %s: created a %s file for filehandle %s on session %s\n", who(), fn,
              target == DMI_FINISH_PREMIGRATE ? "premigrated" : "stub",
              handleHexString(&rec->handle), dmiSessionIDToString(sid, s));
    }
    // The answer gives the right up with the token.
    if (!answered && dmiRespondEventOk(sid, rec->token) != 0) {
        int err = errno;
        TRACE(TR_SM,
              "%s: %s: dmiRespondEventOk() failed, errno(%d), reason(%s). Potential token leak!\n",
              who(), fn, err, strerror(err));
    }
    rec->token = DM_NO_TOKEN;
    dmiTransRemoveInfo(rec->fsName, rec->handle, DMI_TRANS_MIG);
    finishCleanup(rec);
    informScout(rec, target);
    return 0;
}

// ----- What the split stub step (dmi_finish.cpp) shares ----------------------

int dmiMigUndo(mkMigFile *rec, bool wasStub, const dmiInfo &info, const char *fn) {
    Before before;
    before.wasStub = wasStub;
    before.info = info;
    return undo(rec, before, fn);
}

int dmiMigRightUnderNewToken(uint64_t sid, mkMigFile *rec, int rightErr, const char *fn) {
    return rightUnderNewToken(sid, rec, rightErr, fn);
}

void dmiMigFinishCleanup(mkMigFile *rec) {
    finishCleanup(rec);
}

void dmiMigInformScout(const mkMigFile *rec) {
    informScout(rec, DMI_FINISH_STUB);
}

bool dmiMigChangeCheckCtime() {
    return !(optionsP != nullptr && optionOn(optionsP->skipacl));
}

bool dmiMigSameAsPrepared(const mkMigFile *rec, const struct stat &now, bool ctimeToo,
                          const char *fn) {
    // Whole seconds alone miss a write made within the second of the
    // prepare's status (the file would become a stub of its older bytes):
    // the nanoseconds are compared too where the prepare read them, and the
    // size always.
    bool known = rec->timesNsecKnown != 0;
    bool mtimeSame = static_cast<uint64_t>(now.st_mtime) == rec->st.mtimeSec &&
                     (!known || static_cast<uint32_t>(now.st_mtim.tv_nsec) == rec->mtimeNsecSeen);
    bool ctimeSame = static_cast<uint64_t>(now.st_ctime) == rec->st.ctimeSec &&
                     (!known || static_cast<uint32_t>(now.st_ctim.tv_nsec) == rec->ctimeNsecSeen);
    bool unchanged = mtimeSame && (!ctimeToo || ctimeSame) && now.st_size == rec->st.st_size &&
                     rec->st.mtimeSec != 0;
    if (!unchanged)
        TRACE(TR_SM,
              "%s: %s: either the file contents or ACLs have been changed: old_mtime(%lu.%09u), "
              "new_mtime(%lu.%09ld), old_ctime(%lu.%09u), new_ctime(%lu.%09ld), old_size(%lld), "
              "new_size(%lld)%s\n",
              who(), fn, static_cast<unsigned long>(rec->st.mtimeSec), rec->mtimeNsecSeen,
              static_cast<unsigned long>(now.st_mtime), static_cast<long>(now.st_mtim.tv_nsec),
              static_cast<unsigned long>(rec->st.ctimeSec), rec->ctimeNsecSeen,
              static_cast<unsigned long>(now.st_ctime), static_cast<long>(now.st_ctim.tv_nsec),
              static_cast<long long>(rec->st.st_size), static_cast<long long>(now.st_size),
              known ? "" : ", nanoseconds unknown");
    return unchanged;
}

bool dmiMigUnchanged(const mkMigFile *rec, const char *fn) {
    struct stat now;
    memset(&now, 0, sizeof now);
    if (statFn(rec->path, &now) != 0)
        memset(&now, 0, sizeof now);
    return dmiMigSameAsPrepared(rec, now, dmiMigChangeCheckCtime(), fn);
}

void dmiMigFinishReads(const mkMigFile *rec, bool probe, void *attrs, size_t attrsLen,
                       vud_userevent_reads_t *reads) {
    memset(reads, 0, sizeof *reads);
    reads->ur_what = VUD_UR_ATTRS | (probe ? VUD_UR_PROBE : 0u);
    reads->ur_attrbuflen = attrsLen;
    reads->ur_attrbuf = attrs;
    reads->ur_probeoff = static_cast<dm_off_t>(rec->dataSize);
    reads->ur_probelen = 0;
}

int dmiMigFinishTaken(uint64_t sid, mkMigFile *rec, bool probe, int rightErr,
                      const vud_userevent_reads_t &reads, dmiFinishTaken *taken, const char *fn) {
    memset(taken, 0, sizeof *taken);
    if (rightUnderNewToken(sid, rec, rightErr, fn) != 0) {
        int err = errno;
        TRACE(TR_SM, "%s: %s: the right: errno(%d), reason(%s).\n", who(), fn, err, strerror(err));
        errno = ERR_NO_RIGHT;
        return -1;
    }
    uint8_t record[DMI_INFO_SIZE];
    bool haveRecord = false;
    taken->state = reads.ur_attrerr == ECANCELED
                       ? dmiGetFileMigStat(sid, rec->handle, rec->token, &taken->current)
                       : dmiGetFileMigStatOfList(sid, rec->handle, rec->token,
                                                 static_cast<const uint8_t *>(reads.ur_attrbuf),
                                                 reads.ur_attrrlen, listErrOf(reads),
                                                 &taken->current, record, &haveRecord);
    if (taken->state == DMI_MIG_IN_PROGRESS && sameId(taken->current, rec->extObjId)) {
        // What the file was when it was prepared: the stored record keeps it.
        if (haveRecord)
            dmiInfoRead(record, &taken->before);
        else if (dmiGetStubSizeByHandle(sid, rec->handle, rec->token, &taken->before) < 0)
            memset(&taken->before, 0, sizeof taken->before);
        taken->wasStub = taken->before.mi_resStat == DMI_MIG_MIGRATED ? 1 : 0;
    }
    if (probe && reads.ur_probeerr == 0) {
        taken->probed = 1;
        taken->roff = reads.ur_roff;
        taken->rlen = reads.ur_rlen;
    }
    return 1;
}

int dmiMigFinishTake(uint64_t sid, mkMigFile *rec, bool probe, dmiFinishTaken *taken,
                     const char *fn) {
    memset(taken, 0, sizeof *taken);
    XDSMAPI *facade = XDSMAPI::getXDSMAPI();
    alignas(8) uint8_t attrs[4096];
    vud_userevent_reads_t reads;
    dmiMigFinishReads(rec, probe, attrs, sizeof attrs, &reads);
    int rightErr = -1;
    if (!facade->createUserEventWithReads(sid, sizeof rec->handle, &rec->handle, rec->handle,
                                          DM_RIGHT_EXCL, &rec->token, &rightErr, &reads)) {
        rec->token = DM_NO_TOKEN;
        return 0;
    }
    return dmiMigFinishTaken(sid, rec, probe, rightErr, reads, taken, fn);
}

int dmiMigProbe(mkMigFile *rec, const dmiFinishTaken *taken, dm_off_t *roffOut,
                dm_size_t *rlenOut) {
    XDSMAPI *facade = XDSMAPI::getXDSMAPI();
    dm_off_t roff = 0;
    dm_size_t rlen = 0;
    if (taken != nullptr && taken->probed) {
        roff = taken->roff;
        rlen = taken->rlen;
    } else if (!facade->probeHole(rec->sid, rec->handle, rec->token,
                                  static_cast<dm_off_t>(rec->dataSize), 0, &roff, &rlen)) {
        int err = errno;
        TRACE(TR_SM,
              "dmiStubTheFile: probeHole() failed, mi_dataSize(%llu), errno(%d), reason(%s)\n",
              static_cast<unsigned long long>(rec->dataSize), err, strerror(err));
        if (!facade->probeHole(rec->sid, rec->handle, rec->token, 0, 0, &roff, &rlen)) {
            err = errno;
            logHandleMsg(9523, rec, err);
            errno = err;
            return -1;
        }
    }
    *roffOut = roff;
    *rlenOut = rlen;
    return 0;
}

// ----- Premigrated files and stubs ------------------------------------------

int dmiMakePmigFile(mkMigFile *rec) {
    if (rec == nullptr) {
        errno = EINVAL;
        return -1;
    }
    TRACE(TR_SM, "%s: dmiMakePmigFile: entering...\n", who());
    if (dmiSetMngRegion(rec->sid, rec->handle, rec->token, 0,
                        DM_REGION_WRITE | DM_REGION_TRUNCATE) != 0) {
        int err = errno;
        TRACE(TR_SM, "dmiMakePmigFile(): fails, errno(%d), reason(%s)\n", err, strerror(err));
        errno = err;
        return -1;
    }
    if (dmiSetFileMigStat(rec->sid, rec->handle, rec->token, &rec->extObjId, DMI_MIG_PREMIGRATED,
                          0) != 0) {
        int err = errno;
        log9512(rec, err);
        TRACE(TR_SM, "dmiMakePmigFile(): fails, errno(%d), reason(%s)\n", err, strerror(err));
        errno = err;
        return -1;
    }
    if (optionsP != nullptr && optionOn(optionsP->hsmmultiserver) && rec->setServerName == 1) {
        TRACE(TR_SM, "%s: dmiSetDMAttrib: set servername to file. new server name: '%s'\n", who(),
              optionsP->servername);
        if (dmiSetServerNameAttrib(rec->sid, rec->token, rec->handle, optionsP->servername) != 0)
            return -1;
    }
    return 0;
}

namespace {

// The stub step; with removePmig the premigrated file's marker goes with it.
// With answered (not null) the one-call step also answers the token's event
// once the punch is done, and *answered tells whether it did; a caller
// whose event is answered must not answer it again.
int stubTheFile(mkMigFile *rec, bool removePmig, bool *answered, const dmiFinishTaken *taken) {
    if (answered != nullptr)
        *answered = false;
    if (rec == nullptr) {
        errno = EINVAL;
        return -1;
    }
    TRACE(TR_SM, "%s: dmiStubTheFile: entering...\n", who());
    XDSMAPI *facade = XDSMAPI::getXDSMAPI();
    dm_off_t roff = 0;
    dm_size_t rlen = 0;
    if (dmiMigProbe(rec, taken, &roff, &rlen) != 0)
        return -1;
    if (static_cast<uint64_t>(roff) != rec->dataSize || rlen != 0) {
        TRACE(TR_SM,
              "dmiStubTheFile: probeHole: offset(%llu), rlen(%llu): don't equal requested "
              "mi_dataSize(%llu) and len(0).\n",
              static_cast<unsigned long long>(roff), static_cast<unsigned long long>(rlen),
              static_cast<unsigned long long>(rec->dataSize));
        if (static_cast<uint64_t>(roff) < rec->dataSize) {
            char s[DMI_ID_TEXT_SIZE], t[DMI_ID_TEXT_SIZE];
            trNlsLogPrintf(trSrcFile, __LINE__, static_cast<unsigned char>(TR_DMI), 9524, who(),
                           dmiSessionIDToString(rec->sid, s), handleHexString(&rec->handle),
                           dmiTokenToString(rec->token, t),
                           static_cast<unsigned>(rec->dataSize & 0xFFFFFFFFu),
                           static_cast<unsigned>(static_cast<uint64_t>(roff) & 0xFFFFFFFFu));
            rec->dataSize = static_cast<uint64_t>(roff);
        }
    }
    // Marker, record, region and punch in one request where the options
    // allow: the layer makes them durable before the punch, as the steps
    // one by one do.  A removal or a record that fails for want of space
    // goes the long way, which frees reserved space and tries again.
    const unsigned stubFlags = DM_REGION_READ | DM_REGION_WRITE | DM_REGION_TRUNCATE;
    int failed = 0;
    int one =
        dmiStubInOneCall(rec, removePmig, stubFlags, roff, rlen, &failed, answered != nullptr);
    if (one == 1) {
        TRACE(TR_SMVERBOSE, "%s: dmiStubTheFile: filehandle(%s) done in one call.\n", who(),
              handleHexString(&rec->handle));
        if (answered != nullptr)
            *answered = true;
        return 0;
    }
    if (one == 0 && failed == 4) {
        // The stub is made; its event is still to be answered.
        TRACE(TR_SM, "dmiStubTheFile: stub made, its answer failed, errno(%d), reason(%s)\n",
              errno, strerror(errno));
        return 0;
    }
    if (one == 0) {
        int err = errno;
        bool longWay = failed == 0 || (failed == 1 && (err == ENOSPC || err == ENOMEM));
        TRACE(TR_SM, "dmiStubTheFile: makeStub failed at step %d, errno(%d), reason(%s)%s\n",
              failed, err, strerror(err), longWay ? ": step by step" : "");
        if (!longWay) {
            if (failed == 1)
                log9512(rec, err);
            else if (failed == 3)
                logHandleMsg(9525, rec, err);
            errno = err;
            return -1;
        }
    }
    if (removePmig)
        dmiRemovePmigAttrib(rec->sid, rec->handle, rec->token);
    // The record first: a stub without it would read its holes as data.
    if (dmiSetDMAttrib(rec, rec->setServerName) != 0) {
        int err = errno;
        log9512(rec, err);
        TRACE(TR_SM, "dmiStubTheFile: dmiSetDMAttrib() fails, errno(%d), reason(%s)\n", err,
              strerror(err));
        errno = err;
        return -1;
    }
    if (dmiSetMngRegion(rec->sid, rec->handle, rec->token, static_cast<int64_t>(rec->dataSize),
                        stubFlags) != 0) {
        int err = errno;
        TRACE(TR_SM, "dmiStubTheFile: dmiSetMngRegion failed, errno(%d), reason(%s)\n", err,
              strerror(err));
        errno = err;
        return -1;
    }
    if (!facade->punchHole(rec->sid, rec->handle, rec->token, roff, rlen)) {
        int err = errno;
        logHandleMsg(9525, rec, err);
        TRACE(TR_SM, "dmiStubTheFile(): fails, errno(%d), reason(%s)\n", err, strerror(err));
        errno = err;
        return -1;
    }
    TRACE(TR_SMVERBOSE, "%s: dmiStubTheFile: filehandle(%s) done.\n", who(),
          handleHexString(&rec->handle));
    return 0;
}

} // namespace

int dmiStubTheFile(mkMigFile *rec) {
    return stubTheFile(rec, false);
}

// ----- Cancel and abort -----------------------------------------------------

namespace {

void cancelAll(bool abortTokens) {
    activeMigrations *list = hsmGetActiveMigList();
    if (list == nullptr)
        return;
    while (mkMigFile *rec = list->getEntry()) {
        if (rec->inProgress == 1) {
            TRACE(TR_SMLOG, "Cancel migrate for %s\n", rec->path);
            if (abortTokens) {
                XDSMAPI::getXDSMAPI()->abortAllTokens(rec->sid);
                rec->token = DM_NO_TOKEN;
            }
            rec->resStat = DMI_FINISH_ABORT;
            dmiFinishMig(rec->sid, rec);
            // dmiFinishMig unlists the record on every path.
            if (list->getEntry() == rec)
                list->removeEntry(rec);
        } else {
            list->removeEntry(rec);
        }
    }
}

} // namespace

void dmiCancelMig() {
    cancelAll(false);
}
void dmiAbortMig() {
    cancelAll(true);
}

// ----- The list ------------------------------------------------------------

activeMigrations::activeMigrations()
    : head_(nullptr), migList_mutex(), migList_mutex_initialized(0) {
    GMigInfoP = this;
}

activeMigrations::~activeMigrations() {
    node *n = head_;
    while (n != nullptr) {
        node *next = n->next;
        vudFree(n, trSrcFile, __LINE__);
        n = next;
    }
    head_ = nullptr;
    if (migList_mutex_initialized)
        psMutexDestroy(&migList_mutex);
    if (GMigInfoP == this)
        GMigInfoP = nullptr;
}

void activeMigrations::ensureMutex() {
    if (!migList_mutex_initialized) {
        psMutexInit(&migList_mutex, nullptr, "migList_mutex");
        migList_mutex_initialized = 1;
    }
}

int activeMigrations::addEntry(mkMigFile *rec) {
    ensureMutex();
    node *n = static_cast<node *>(vudMalloc(sizeof(node), trSrcFile, __LINE__));
    if (n == nullptr)
        return -1;
    n->rec = rec;
    n->next = nullptr;
    psMutexLock(&migList_mutex, 1);
    node **at = &head_;
    while (*at != nullptr)
        at = &(*at)->next;
    *at = n;
    psMutexUnlock(&migList_mutex);
    return 0;
}

void activeMigrations::removeEntry(mkMigFile *rec) {
    ensureMutex();
    psMutexLock(&migList_mutex, 1);
    for (node **at = &head_; *at != nullptr; at = &(*at)->next) {
        if ((*at)->rec == rec) {
            node *gone = *at;
            *at = gone->next;
            vudFree(gone, trSrcFile, __LINE__);
            break;
        }
    }
    psMutexUnlock(&migList_mutex);
}

mkMigFile *activeMigrations::getEntry() {
    return head_ != nullptr ? head_->rec : nullptr;
}

int16_t activeMigrations::getActiveMigCount() {
    int16_t count = 0;
    for (node *n = head_; n != nullptr; n = n->next)
        count++;
    return count;
}

activeMigrations *hsmGetActiveMigList() {
    return GMigInfoP;
}
