// The stub step of a migration in two halves (dmi_finish.h): the records
// of all the files of a transaction, then their punches, with one sync.
#include "hsm/dmapi/dmi_finish.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <vector>

#include "hsm/common/program_identity.h"
#include "hsm/dmapi/dmi_answer.h"
#include "hsm/dmapi/dmi_file_state.h"
#include "hsm/dmapi/dmi_migrate.h"
#include "hsm/dmapi/dmi_session_ids.h"
#include "hsm/dmapi/dmi_translog.h"
#include "hsm/dmapi/xdsmapi.h"
#include "messages/trace.h"

static const char trSrcFile[] = "dmifinish";

namespace {

constexpr int ERR_NO_RIGHT = 103; // ECONNABORTED
constexpr unsigned kStubFlags = DM_REGION_READ | DM_REGION_WRITE | DM_REGION_TRUNCATE;

const char *who() {
    return hsmWhoAmI(nullptr);
}

int failed(dmiStubHalf *half, int err) {
    half->state = DMI_STUB_HALF_FAILED;
    half->err = err;
    errno = err;
    return -1;
}

// The file made what it was before its prepare, the event of rec's token
// answered (abort with err, or continue when err is 0), rec finished.
void undoAndFinish(uint64_t sid, mkMigFile *rec, const dmiStubHalf *half, int err,
                   const char *fn) {
    int undone = dmiMigUndo(rec, half->wasStub != 0, half->before, fn);
    if (err != 0)
        dmiRespondEventAbort(sid, rec->token, err);
    else
        dmiRespondEventOk(sid, rec->token);
    rec->token = DM_NO_TOKEN;
    if (undone == 0)
        dmiTransRemoveInfo(rec->fsName, rec->handle, DMI_TRANS_MIG);
    dmiMigFinishCleanup(rec);
}

// Where the punch goes: from dataSize to the end, dataSize lowered to where
// the file system can punch (as the whole step's probe).  0 or -1.
int probe(mkMigFile *rec, dmiStubHalf *half, const dmiFinishTaken *taken) {
    dm_off_t roff = 0;
    dm_size_t rlen = 0;
    if (dmiMigProbe(rec, taken, &roff, &rlen) != 0)
        return -1;
    if (static_cast<uint64_t>(roff) < rec->dataSize)
        rec->dataSize = static_cast<uint64_t>(roff);
    half->roff = roff;
    half->rlen = rlen;
    return 0;
}

} // namespace

namespace {

constexpr unsigned kManyFiles = 64; // the most files of one request of several

// Before the first half's request: 1 where the two halves cannot be used
// (half->state _NONE, rec untouched but for the server name's flag, as the
// whole step sets it), else 0.
int takeAllowed(mkMigFile *rec, dmiStubHalf *half) {
    memset(half, 0, sizeof *half);
    if (rec == nullptr || rec->resStat != DMI_FINISH_STUB || handleIsNull(&rec->handle))
        return 1;
    XDSMAPI *facade = XDSMAPI::getXDSMAPI();
    // The non-root facade has the root daemon make the stub whole.
    if (!facade->getRoot())
        return 1;
    rec->setServerName = 1; // as the whole step sets it
    if (!dmiStubOneCallAllowed(rec))
        return 1;
    return 0;
}

// The first half once its request is answered (took as dmiMigFinishTake
// gives it, with errno when 0): the state and change checks, the probe.
// 0, or -1 as dmiFinishStubRecordsTake.
int takeSettled(uint64_t sid, mkMigFile *rec, dmiStubHalf *half, int took,
                const dmiFinishTaken &taken, const char *fn) {
    if (took == 0) {
        int err = errno;
        TRACE(TR_SM, "%s: %s: createUserEvent() failed, errno(%d), reason(%s).\n", who(), fn, err,
              strerror(err));
        rec->token = DM_NO_TOKEN;
        dmiMigFinishCleanup(rec);
        return failed(half, err);
    }
    if (took < 0) {
        dmiRespondEventOk(sid, rec->token);
        rec->token = DM_NO_TOKEN;
        dmiMigFinishCleanup(rec);
        return failed(half, ERR_NO_RIGHT);
    }
    if (taken.state != DMI_MIG_IN_PROGRESS ||
        memcmp(taken.current.bytes, rec->extObjId.bytes, sizeof taken.current.bytes) != 0) {
        TRACE(TR_SM, "%s: %s: the file state (%d) is unexpected or the extObjIDs differ\n", who(),
              fn, taken.state);
        dmiRespondEventOk(sid, rec->token);
        rec->token = DM_NO_TOKEN;
        dmiMigFinishCleanup(rec);
        return failed(half, ERR_NO_RIGHT);
    }
    half->wasStub = taken.wasStub;
    half->before = taken.before;
    if (!dmiMigUnchanged(rec, fn)) {
        undoAndFinish(sid, rec, half, 0, fn);
        return failed(half, ERR_NO_RIGHT);
    }
    rec->inProgress = 0;
    rec->resStat = DMI_MIG_MIGRATED;
    if (probe(rec, half, &taken) != 0) {
        int err = errno;
        undoAndFinish(sid, rec, half, err != 0 ? err : EIO, fn);
        return failed(half, err);
    }
    half->state = DMI_STUB_HALF_READY;
    return 0;
}

} // namespace

int dmiFinishStubRecordsTake(uint64_t sid, mkMigFile *rec, dmiStubHalf *half) {
    const char *fn = "dmiFinishStubRecordsTake";
    if (takeAllowed(rec, half) != 0)
        return 1;
    // The event, its right, the state and where the punch goes in one
    // request where the layer can.
    dmiFinishTaken taken;
    int took = dmiMigFinishTake(sid, rec, true, &taken, fn);
    return takeSettled(sid, rec, half, took, taken, fn);
}

void dmiFinishStubRecordsTakeMany(uint64_t sid, mkMigFile *const *recs,
                                  dmiStubHalf *const *halves, int *results, unsigned n) {
    const char *fn = "dmiFinishStubRecordsTake";
    std::vector<unsigned> asked;
    for (unsigned i = 0; i < n; i++) {
        results[i] = halves[i] == nullptr ? 1 : takeAllowed(recs[i], halves[i]);
        if (results[i] == 0)
            asked.push_back(i);
    }
    XDSMAPI *facade = XDSMAPI::getXDSMAPI();
    for (size_t at = 0; at < asked.size(); at += kManyFiles) {
        const unsigned m = static_cast<unsigned>(std::min<size_t>(kManyFiles, asked.size() - at));
        dmiTakeMany take(recs, &asked[at], m,
                         [](mkMigFile *rec, void *attrs, size_t len, vud_userevent_reads_t *reads) {
                             dmiMigFinishReads(rec, true, attrs, len, reads);
                         });
        std::vector<vud_userevent_many_t> &files = take.files;
        std::vector<vud_userevent_reads_t> &reads = take.reads;
        if (m < 2 || !facade->createUserEventReadsMany(sid, m, files.data())) {
            // One file, or a call that failed as a whole (no token made):
            // each file's own request.
            if (m >= 2)
                TRACE(TR_SM, "%s: %s: the request of %u files failed, errno(%d): one a file\n",
                      who(), fn, m, errno);
            for (unsigned k = 0; k < m; k++) {
                const unsigned i = asked[at + k];
                dmiFinishTaken taken;
                int took = dmiMigFinishTake(sid, recs[i], true, &taken, fn);
                results[i] = takeSettled(sid, recs[i], halves[i], took, taken, fn);
            }
            continue;
        }
        TRACE(TR_SM, "%s: %s: the events and rights of %u files in one request\n", who(), fn, m);
        for (unsigned k = 0; k < m; k++) {
            const unsigned i = asked[at + k];
            mkMigFile *rec = recs[i];
            dmiFinishTaken taken;
            memset(&taken, 0, sizeof taken);
            int took = 0;
            if (files[k].ue_err != 0) {
                rec->token = DM_NO_TOKEN;
                errno = files[k].ue_err;
            } else {
                rec->token = files[k].ue_token;
                took = dmiMigFinishTaken(sid, rec, true, files[k].ue_righterr, reads[k], &taken,
                                         fn);
            }
            results[i] = takeSettled(sid, rec, halves[i], took, taken, fn);
        }
    }
}

namespace {

// A ready first half after its records request: held, given to the whole
// step (1), or finished as a failure (-1), as the request went.
int settleRecords(uint64_t sid, mkMigFile *rec, dmiStubHalf *half, int one, int step, int err) {
    const char *fn = "dmiFinishStubRecords";
    if (one == 1) {
        half->state = DMI_STUB_HALF_HELD;
        TRACE(TR_SMVERBOSE, "%s: %s: the records of filehandle(%s) set\n", who(), fn,
              handleHexString(&rec->handle));
        return 0;
    }
    if (one == -1 || step == 0 || (step == 1 && (err == ENOSPC || err == ENOMEM))) {
        // The long way, which frees reserved space and tries again, is the
        // whole step's: nothing of the record is set, the file is still in
        // migration; dmiFinishMig takes it from its start.
        TRACE(TR_SM, "%s: %s: the records at step %d, errno(%d): the whole step instead\n", who(),
              fn, step, err);
        dmiRespondEventOk(sid, rec->token);
        rec->token = DM_NO_TOKEN;
        rec->inProgress = 1;
        rec->resStat = DMI_FINISH_STUB;
        memset(half, 0, sizeof *half);
        return 1;
    }
    TRACE(TR_SM, "%s: %s: the records failed at step %d, errno(%d), reason(%s)\n", who(), fn, step,
          err, strerror(err));
    undoAndFinish(sid, rec, half, err != 0 ? err : EIO, fn);
    return failed(half, err);
}

} // namespace

void dmiFinishStubRecordsSet(uint64_t sid, mkMigFile *const *recs, dmiStubHalf *const *halves,
                             unsigned n) {
    std::vector<mkMigFile *> ready;
    std::vector<dmiStubHalf *> readyHalves;
    for (unsigned i = 0; i < n; i++)
        if (recs[i] != nullptr && halves[i] != nullptr &&
            halves[i]->state == DMI_STUB_HALF_READY) {
            ready.push_back(recs[i]);
            readyHalves.push_back(halves[i]);
        }
    if (ready.empty())
        return;
    const unsigned m = static_cast<unsigned>(ready.size());
    std::vector<int> results(m), steps(m), errs(m);
    if (m == 1) {
        results[0] = dmiStubRecordsInOneCall(ready[0], true, kStubFlags, &steps[0]);
        errs[0] = errno;
    } else {
        dmiStubRecordsManyInOneCall(ready.data(), m, true, kStubFlags, results.data(),
                                    steps.data(), errs.data());
    }
    TRACE(TR_SM, "%s: dmiFinishStubRecordsSet: the records of %u files in one request\n", who(), m);
    for (unsigned i = 0; i < m; i++)
        settleRecords(sid, ready[i], readyHalves[i], results[i], steps[i], errs[i]);
}

int dmiFinishStubRecords(uint64_t sid, mkMigFile *rec, dmiStubHalf *half) {
    int rc = dmiFinishStubRecordsTake(sid, rec, half);
    if (rc != 0)
        return rc;
    dmiFinishStubRecordsSet(sid, &rec, &half, 1);
    if (half->state == DMI_STUB_HALF_HELD)
        return 0;
    if (half->state == DMI_STUB_HALF_NONE)
        return 1;
    errno = half->err;
    return -1;
}

namespace {

// Before a second half's punch: 0 when it is to be punched; -1 with errno
// (EINVAL: no held first half; 103: the file changed since its first half,
// made what it was before its prepare).
int punchChecked(uint64_t sid, mkMigFile *rec, dmiStubHalf *half, const char *fn) {
    if (rec == nullptr || half == nullptr || half->state != DMI_STUB_HALF_HELD) {
        errno = EINVAL;
        return -1;
    }
    half->state = DMI_STUB_HALF_NONE;
    // The change check right before the punch: a file changed since its
    // first half keeps its data.
    if (!dmiMigUnchanged(rec, fn)) {
        undoAndFinish(sid, rec, half, 0, fn);
        errno = ERR_NO_RIGHT;
        return -1;
    }
    return 0;
}

// A second half once its punch request is answered: punched (the answer
// too, else step 4: the answer alone failed), or failed at step with err.
// 0, or -1 with errno as dmiFinishStubPunch.
int punchSettled(uint64_t sid, mkMigFile *rec, dmiStubHalf *half, bool punched, int step,
                 int err, const char *fn) {
    if (!punched) {
        if (step != 4) {
            TRACE(TR_SM, "%s: %s: the punch failed at step %d, errno(%d), reason(%s)\n", who(), fn,
                  step, err, strerror(err));
            undoAndFinish(sid, rec, half, err != 0 ? err : EIO, fn);
            errno = err;
            return -1;
        }
        // The stub is made; its event is still to be answered.
        if (dmiRespondEventOk(sid, rec->token) != 0)
            TRACE(TR_SM, "%s: %s: dmiRespondEventOk() failed, errno(%d). Potential token leak!\n",
                  who(), fn, errno);
    }
    char s[DMI_ID_TEXT_SIZE];
    TRACE(TR_SM, "%s: %s: created a stub file for filehandle %s on session %s\n", who(), fn,
          handleHexString(&rec->handle), dmiSessionIDToString(sid, s));
    rec->token = DM_NO_TOKEN;
    // The stub is whole: its log goes beside the next files' steps.
    dmiTransRemoveInfoSoon(rec->fsName, rec->handle, DMI_TRANS_MIG);
    dmiMigFinishCleanup(rec);
    dmiMigInformScout(rec);
    return 0;
}

// The punch of one file in a request of its own.
int punchOne(uint64_t sid, mkMigFile *rec, dmiStubHalf *half, const char *fn) {
    int step = 3;
    bool punched = dmiStubPunchInOneCall(rec, half->roff, half->rlen, &step) == 1;
    int err = punched ? 0 : errno;
    return punchSettled(sid, rec, half, punched, step, err, fn);
}

} // namespace

int dmiFinishStubPunch(uint64_t sid, mkMigFile *rec, dmiStubHalf *half) {
    const char *fn = "dmiFinishStubPunch";
    if (punchChecked(sid, rec, half, fn) != 0)
        return -1;
    return punchOne(sid, rec, half, fn);
}

void dmiFinishStubPunchMany(uint64_t sid, mkMigFile *const *recs, dmiStubHalf *const *halves,
                            unsigned n) {
    const char *fn = "dmiFinishStubPunch";
    auto settle = [&](unsigned i, int rc) {
        halves[i]->state = DMI_STUB_HALF_DONE;
        halves[i]->err = rc == 0 ? 0 : errno != 0 ? errno : EIO;
    };
    std::vector<unsigned> asked;
    for (unsigned i = 0; i < n; i++) {
        if (recs[i] == nullptr || halves[i] == nullptr || halves[i]->state != DMI_STUB_HALF_HELD)
            continue; // no held first half: left as it is
        if (punchChecked(sid, recs[i], halves[i], fn) != 0)
            settle(i, -1);
        else
            asked.push_back(i);
    }
    XDSMAPI *facade = XDSMAPI::getXDSMAPI();
    for (size_t at = 0; at < asked.size(); at += kManyFiles) {
        const unsigned m = static_cast<unsigned>(std::min<size_t>(kManyFiles, asked.size() - at));
        std::vector<vud_stub_punch_t> files(m);
        for (unsigned k = 0; k < m; k++) {
            const unsigned i = asked[at + k];
            vud_stub_punch_t &f = files[k];
            f = vud_stub_punch_t{};
            f.sp_hanp = recs[i]->handle.hanp;
            f.sp_hlen = recs[i]->handle.hlen;
            f.sp_token = recs[i]->token;
            f.sp_off = halves[i]->roff;
            f.sp_len = halves[i]->rlen;
            f.sp_respond = 1;
            // The change check made again by the layer right before this
            // file's punch: the punches of the files before it come
            // between this process's check and it.
            const mkMigFile *rec = recs[i];
            f.sp_check = VUD_SP_CHECK | (rec->timesNsecKnown ? VUD_SP_NSEC : 0) |
                         (dmiMigChangeCheckCtime() ? VUD_SP_CTIME : 0);
            f.sp_mtime = rec->st.mtimeSec;
            f.sp_mtimensec = rec->mtimeNsecSeen;
            f.sp_ctime = rec->st.ctimeSec;
            f.sp_ctimensec = rec->ctimeNsecSeen;
            f.sp_size = rec->st.st_size;
        }
        if (m < 2 || !facade->makeStubPunchMany(sid, m, files.data())) {
            // One file, or a call that failed as a whole (nothing punched):
            // each file's own request.
            if (m >= 2)
                TRACE(TR_SM, "%s: %s: the request of %u files failed, errno(%d): one a file\n",
                      who(), fn, m, errno);
            for (unsigned k = 0; k < m; k++) {
                const unsigned i = asked[at + k];
                settle(i, punchOne(sid, recs[i], halves[i], fn));
            }
            continue;
        }
        TRACE(TR_SM, "%s: %s: the punches of %u files in one request\n", who(), fn, m);
        for (unsigned k = 0; k < m; k++) {
            const unsigned i = asked[at + k];
            const vud_stub_punch_t &f = files[k];
            if (f.sp_err == ECONNABORTED && f.sp_failed == 3) {
                // Changed since this process's check: refused as at it.
                TRACE(TR_SM, "%s: %s: filehandle(%s) changed before its punch\n", who(), fn,
                      handleHexString(&recs[i]->handle));
                undoAndFinish(sid, recs[i], halves[i], 0, fn);
                errno = ERR_NO_RIGHT;
                settle(i, -1);
                continue;
            }
            int rc = punchSettled(sid, recs[i], halves[i], f.sp_err == 0, f.sp_failed, f.sp_err,
                                  fn);
            settle(i, rc);
        }
    }
}

int dmiFinishStubDrop(uint64_t sid, mkMigFile *rec, dmiStubHalf *half) {
    if (rec == nullptr || half == nullptr ||
        (half->state != DMI_STUB_HALF_HELD && half->state != DMI_STUB_HALF_READY))
        return 0;
    half->state = DMI_STUB_HALF_NONE;
    TRACE(TR_SM, "%s: dmiFinishStubDrop: filehandle(%s) made as it was\n", who(),
          handleHexString(&rec->handle));
    undoAndFinish(sid, rec, half, 0, "dmiFinishStubDrop");
    return 0;
}

namespace {
// The stub steps under way on other threads, and whether an interrupted
// end stopped them.
std::atomic<int> stepsAhead{0};
std::atomic<bool> stepsAheadStopped{false};
} // namespace

bool dmiStubStepsAheadBegin() {
    stepsAhead.fetch_add(1);
    if (stepsAheadStopped.load()) {
        stepsAhead.fetch_sub(1);
        return false;
    }
    return true;
}

void dmiStubStepsAheadEnd() {
    stepsAhead.fetch_sub(1);
}

void dmiStopStubStepsAhead() {
    stepsAheadStopped.store(true);
    for (int i = 0; i < 400 && stepsAhead.load() != 0; i++)
        usleep(5000);
}
