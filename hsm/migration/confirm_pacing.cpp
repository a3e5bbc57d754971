// Confirm pacing of a transaction.
#include "hsm/migration/confirm_pacing.h"

#include <cstring>

#include "foundation/dates.h"
#include "foundation/guarded_memory.h"
#include "messages/trace.h"
#include "taskstatus/journal_client.h"
#include "verbs/txn_verbs.h"

// Decides when a Confirm verb goes out between data verbs, and sends it. dsSetupConfirmThresholds
// prepares a created set for a transaction, dsStartTxnConfirmTimer arms its timer, and
// dsConfirmStep polls that timer after a data verb, sends the Confirm and arms the timer again.
// The set holds all the state: timer, intervals and counters. Pacing is by polling, so an expired
// timer has an effect only at the next dsConfirmStep.
static const char trSrcFile[] = __FILE_NAME__;

// A time-out of 54 gives 44 and 11 gives 1; 5 would give -5 and is raised to 1. Zero, and 55 or
// more, fall through to the default.
int32_t dsSteadyConfirmInterval(uint32_t serverTimeout) {
    if (serverTimeout >= 1 && serverTimeout <= 54) {
        // Shorter time-outs leave ten seconds for the confirm itself; one
        // of ten seconds or less still confirms every second.
        int32_t interval = static_cast<int32_t>(serverTimeout) - 10;
        return interval < 1 ? 1 : interval;
    }
    return CONFIRM_STEADY_DEFAULT;
}

dsConfirmSet *dsCreateConfirmSettings(int compressionMode, uint32_t serverTimeout,
                                      int extendedVerbs, Comm_p *keepAlive) {
    auto *set = static_cast<dsConfirmSet *>(VUD_MALLOC(sizeof(dsConfirmSet)));
    if (set == nullptr)
        return nullptr;
    // Zeroing leaves txnTimer null, which is how dsSetupConfirmThresholds knows that it still has
    // to create the timer.
    memset(set, 0, sizeof(*set));
    set->compressionMode = compressionMode;
    set->serverTimeout = serverTimeout;
    set->extendedVerbs = extendedVerbs;
    set->keepAlive = keepAlive;
    return set;
}

void dsSetupConfirmThresholds(dsConfirmSet *set) {
    if (set == nullptr)
        return;
    // Only the count of this transaction restarts; confirmsTotal runs on over the life of the set.
    set->confirmsThisTxn = 0;
    set->txnTimerRunning = 1;
    set->firstConfirmDone = 0;
    // The timer is made once and kept for later transactions. While it is null, starting and
    // polling do nothing, so dsConfirmStep sends no Confirm.
    if (set->txnTimer == nullptr)
        set->txnTimer = dsCreateTimer();
    set->initialInterval = TEST_CONFIRMINIT.set ? static_cast<uint32_t>(TEST_CONFIRMINIT.number) : 1;
    // The test flag wins over the server's time-out. Its value 0 selects the default, because
    // dsStartTxnConfirmTimer refuses an interval of 0.
    if (TEST_CONFIRMTXNTIME.set) {
        set->steadyInterval =
            TEST_CONFIRMTXNTIME.number == 0 ? CONFIRM_STEADY_DEFAULT : TEST_CONFIRMTXNTIME.number;
        TRACE(TR_CONFIRM,
              "dsSetupConfirmThesholds(): Time betwen Txn cuConfirms = %d Seconds.\n",
              set->steadyInterval);
        return;
    }
    set->steadyInterval = dsSteadyConfirmInterval(set->serverTimeout);
    TRACE(TR_CONFIRM,
          "dsSetupConfirmThesholds(): Confirm Parameters: \n\n"
          "   Calculation Method               : Total Txn Time\n"
          "   Compression Mode                 : %s\n"
          "   Extended Verbs Used              : %s\n"
          "   Server Comm Timeout              : %d Seconds\n"
          "   Time Before Initial cuConfirm    : %d Seconds\n"
          "   Maximum cuConfirm/cuEndtxn Time  : %d Seconds\n",
          set->compressionMode ? "On" : "Off", set->extendedVerbs ? "Yes" : "No",
          set->serverTimeout, set->initialInterval, set->steadyInterval);
}

void dsStartTxnConfirmTimer(dsConfirmSet *set) {
    if (set == nullptr || set->txnTimer == nullptr || set->steadyInterval <= 0)
        return;
    // Until the first expiry of the transaction the initial interval applies, 1 second unless a
    // test flag sets it; afterwards the steady one does.
    dsStartTimer(set->txnTimer, set->firstConfirmDone
                                    ? static_cast<unsigned>(set->steadyInterval)
                                    : set->initialInterval);
    set->txnTimerRunning = 1;
}

int dsHasTxnConfirmTimerPopped(dsConfirmSet *set) {
    if (set == nullptr || set->txnTimer == nullptr || !set->txnTimerRunning)
        return 0;
    if (!dsHasTimerPopped(set->txnTimer))
        return 0;
    // The query changes state: from the first expiry on, the next dsStartTxnConfirmTimer uses
    // steadyInterval.
    set->firstConfirmDone = 1;
    return 1;
}

void dsStartObjConfirmTimer(dsConfirmSet *set) {
    if (set == nullptr || set->objTimer == nullptr || set->objConfirmInterval == 0)
        return;
    dsStartTimer(set->objTimer, set->objConfirmInterval);
    set->objTimerRunning = 1;
}

int dsHasObjConfirmTimerPopped(dsConfirmSet *set) {
    if (set == nullptr || set->objTimer == nullptr || !set->objTimerRunning)
        return 0;
    return dsHasTimerPopped(set->objTimer);
}

void dsIncrNumberOfConfirmsDone(dsConfirmSet *set) {
    if (set == nullptr)
        return;
    set->confirmsThisTxn++;
    set->confirmsTotal++;
}

int dsGetNumberOfConfirmsDone(dsConfirmSet *set) {
    return set == nullptr ? 0 : set->confirmsThisTxn;
}

int dsGetTotalConfirmsDone(dsConfirmSet *set) {
    return set == nullptr ? 0 : set->confirmsTotal;
}

void dsInitNumberOfConfirmsDone(dsConfirmSet *set) {
    if (set != nullptr)
        set->confirmsThisTxn = 0;
}

void dsDestroyConfirmSettings(dsConfirmSet *set) {
    if (set == nullptr)
        return;
    dsDestroyTimer(set->objTimer);
    dsDestroyTimer(set->txnTimer);
    TRACE(TR_CONFIRM, "dsDestroyConfirmSettings(): Total cuConfirms issued: %d .\n",
          set->confirmsTotal);
    VUD_FREE(set);
}

int dsConfirmStep(Sess_o *session, dsConfirmSet *set, const char *who) {
    // A null set leaves here, since the poll gives 0 for it; the lines below can use set without a
    // test.
    if (!dsHasTxnConfirmTimerPopped(set))
        return 0;
    if (set->keepAlive != nullptr)
        jnlShortPing(set->keepAlive);
    // Counted before the verb is sent, so a Confirm that fails is in both counters too.
    dsIncrNumberOfConfirmsDone(set);
    TRACE(TR_CONFIRM, "%s: Txn Confirm Timer Pop.\n", who);
    int rc = cuConfirm(session);
    TRACE(TR_CONFIRM, "%s: cuConfirm: rc=%d.\n", who, rc);
    // Every nonzero result takes this path and leaves the timer without a restart.
    if (rc != 0) {
        TRACE(TR_CONFIRM, "%s: received RC_WILL_ABORT.\n", who);
        return rc;
    }
    // Restarting after cuConfirm has returned measures the interval from the end of the Confirm,
    // not from its start.
    dsStartTxnConfirmTimer(set);
    TRACE(TR_CONFIRM, "%s: Restarting txn confirm timer.\n", who);
    return 0;
}
