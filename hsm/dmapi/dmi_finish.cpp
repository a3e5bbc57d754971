// The stub step of a migration in two halves (dmi_finish.h): the records
// of all the files of a transaction, then their punches, with one sync.
#include "hsm/dmapi/dmi_finish.h"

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

int dmiFinishStubRecordsTake(uint64_t sid, mkMigFile *rec, dmiStubHalf *half) {
    const char *fn = "dmiFinishStubRecordsTake";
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
    // The event, its right, the state and where the punch goes in one
    // request where the layer can.
    dmiFinishTaken taken;
    int took = dmiMigFinishTake(sid, rec, true, &taken, fn);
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

int dmiFinishStubPunch(uint64_t sid, mkMigFile *rec, dmiStubHalf *half) {
    const char *fn = "dmiFinishStubPunch";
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
    int step = 3;
    if (dmiStubPunchInOneCall(rec, half->roff, half->rlen, &step) != 1) {
        int err = errno;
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
    dmiTransRemoveInfo(rec->fsName, rec->handle, DMI_TRANS_MIG);
    dmiMigFinishCleanup(rec);
    dmiMigInformScout(rec);
    return 0;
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
