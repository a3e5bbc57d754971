// Requests over a client-to-client session.
#include "session/c2c/c2c_requests.h"

#include "messages/trace.h"
#include "platform/threads.h"
#include "session/c2c/c2c_manager.h"
#include "session/session_object.h"
#include "vserver/core/anchor.h"

// Builds request verbs and sends them, either through a manager handle or directly on a session
// object. The handle-based senders share one helper that packs into the session's verb buffer and
// then waits while the worker sends it. A backup request is two verbs in order, and a failure of
// the second ends the transaction begun by the first.
static const char trSrcFile[] = __FILE_NAME__;

namespace {

// The thread-specific key of the application anchor object.
constexpr unsigned APP_ANCHOR_KEY = 11;

// Builds a verb in the session's buffer with pack and sends it; 5851 for a
// handle without a buffer (outside the table).
template <typename Pack> int buildAndSend(C2C *manager, short handle, Pack pack) {
    if (manager == nullptr)
        return C2C_RC_BAD_HANDLE;
    uint8_t *buffer = manager->C2CGetVerbBuffer(handle);
    if (buffer == nullptr)
        return C2C_RC_BAD_HANDLE;
    int rc = pack(buffer);
    // A pack error returns before anything is sent. An ended session can still have a buffer, so
    // its 5851 comes from the send.
    return rc != 0 ? rc : manager->C2CSendVerbBuffer(handle);
}

} // namespace

int icEndTxnC2C(C2C *manager, short handle, uint8_t vote, int reason) {
    C2CTraceScope scope("icEndTxnC2C");
    return scope.done(buildAndSend(manager, handle, [&](uint8_t *b) {
        return iccuPackEndTxn(b, vote, reason);
    }));
}

int icBackupSend(C2C *manager, short handle, const diBackupReq_t *request) {
    C2CTraceScope scope("icBackupSend");
    // If this verb fails there is no abort to send, so its code goes straight back.
    int rc = buildAndSend(manager, handle, [](uint8_t *b) { return iccuPackBeginTxn(b); });
    if (rc != 0)
        return scope.done(rc);
    rc = buildAndSend(manager, handle,
                      [&](uint8_t *b) { return iccuPackDiBackup(b, request); });
    if (rc != 0) {
        // The agent is waiting for the request: the transaction is ended.
        int endRc = icEndTxnC2C(manager, handle, C2C_VOTE_ABORT, rc);
        // The abort's own failure is only traced: if the request fails with 102 and the abort with
        // 5851, the caller gets 102.
        if (endRc != 0)
            TRACE(TR_C2C, "icBackupSend: ending the transaction failed, rc %d\n", endRc);
        return scope.done(rc);
    }
    return scope.done(0);
}

int icKillProcessSend(C2C *manager, short handle, int abortCode) {
    C2CTraceScope scope("icKillProcessSend");
    return scope.done(buildAndSend(manager, handle, [&](uint8_t *b) {
        return iccuPackKillProcess(b, abortCode);
    }));
}

int icEndTxn(Sess_o *session, uint8_t vote, int reason) {
    C2CTraceScope scope("icEndTxn");
    if (session == nullptr)
        return scope.done(109);
    uint8_t *buffer = session->sessGetBufferP();
    int rc = iccuPackEndTxn(buffer, vote, reason);
    if (rc == 0)
        rc = session->sessSendVerb(buffer);
    if (rc != 0)
        return scope.done(rc);
    (void)session->sessFlushVerb();
    // Zero reflects the pack and the send; the flush result does not change it.
    return scope.done(0);
}

int icGetAppAnchorObject(void **anchor) {
    C2CTraceScope scope("icGetAppAnchorObject");
    if (GAnchorP == nullptr) {
        TRACE(TR_C2C, "icGetAppAnchorObject: the process has no anchor\n");
        return scope.done(102);
    }
    if (GAnchorP->get(0) == nullptr) {
        TRACE(TR_C2C, "icGetAppAnchorObject: the anchor has no thread manager\n");
        return scope.done(102);
    }
    // A null argument makes the call a pure check. The value is stored untested, so callers must
    // not take 0 as proof of a non-null anchor.
    if (anchor != nullptr)
        *anchor = pkTSD_getspecific(APP_ANCHOR_KEY);
    return scope.done(0);
}
