// Confirm pacing of a transaction: while object data streams to the server,
// Confirm verbs are interleaved at a pace derived from the server's
// communication time-out, so that the server does not drop the session.
#pragma once

#include <cstdint>

struct Comm_p;
struct Sess_o;

struct dsConfirmSet {
    uint32_t objConfirmInterval; // seconds of the object-level timer (unused: 0)
    int32_t steadyInterval;      // seconds between confirms after the first one
    uint32_t initialInterval;    // seconds before the first confirm of a transaction
    void *objTimer;              // never created here
    void *txnTimer;              // made by dsSetupConfirmThresholds
    uint32_t objTimerRunning;
    uint32_t txnTimerRunning;
    int32_t compressionMode; // COMPRESSION at creation (trace only)
    int32_t extendedVerbs;   // the session uses extended verbs (trace only)
    uint32_t firstConfirmDone;
    int32_t confirmsThisTxn;
    int32_t confirmsTotal;
    uint32_t serverTimeout; // seconds, as the server announced it
    Comm_p *keepAlive;      // pinged before each confirm, or null
};

// The steady interval when no test flag overrides it: 45 seconds, or for a
// server time-out T of 1 to 54 seconds max(1, T - 10).
constexpr int32_t CONFIRM_STEADY_DEFAULT = 45;
int32_t dsSteadyConfirmInterval(uint32_t serverTimeout);

// Every function takes a null set: queries give 0, the rest do nothing.
dsConfirmSet *dsCreateConfirmSettings(int compressionMode, uint32_t serverTimeout,
                                      int extendedVerbs, Comm_p *keepAlive);
void dsSetupConfirmThresholds(dsConfirmSet *set);
void dsStartTxnConfirmTimer(dsConfirmSet *set);
int dsHasTxnConfirmTimerPopped(dsConfirmSet *set);
void dsStartObjConfirmTimer(dsConfirmSet *set);
int dsHasObjConfirmTimerPopped(dsConfirmSet *set);
void dsIncrNumberOfConfirmsDone(dsConfirmSet *set);
int dsGetNumberOfConfirmsDone(dsConfirmSet *set);
int dsGetTotalConfirmsDone(dsConfirmSet *set);
void dsInitNumberOfConfirmsDone(dsConfirmSet *set);
void dsDestroyConfirmSettings(dsConfirmSet *set);

// The confirm step of a data sender, after a data verb went out: when the
// transaction timer has expired, pings the keep-alive, counts and sends
// Confirm; on success the timer restarts.  who names the sender in the
// traces.  0 or the confirm's failure.
int dsConfirmStep(Sess_o *session, dsConfirmSet *set, const char *who);
