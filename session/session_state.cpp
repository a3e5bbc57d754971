// The transition table of the session states.
#include "session/session_state.h"

// Moves a session through its states by table lookup and runs the operations that depend on them.
// Each operation first asks the table whether its event is allowed in the current state, does its
// work through the attached link or the communication method in comm, and then stores the new
// state. The normal order is sessInit, sessOpen, sends, receives and flushes, sessClose, then
// sessTerminate. An event the table refuses parks the session in sTRANSERR, from which sessInit is
// the one way back. The shared flag commFailed tells sessClose whether the connection can still
// carry a sign-off.
const char *const sessStateNames[SESS_STATE_COUNT] = {"sUninit", "sInit", "sOpened", "sSignedOn",
                                                      "sTRANSERR"};

namespace {

// Rows: events; columns: the state it starts from.  sTRANSERR is refused.
const int32_t transitions[SESS_EVENT_COUNT][SESS_STATE_COUNT] = {
    // sUninit  sInit      sOpened    sSignedOn  sTRANSERR
    {sInit, sTRANSERR, sTRANSERR, sTRANSERR, sInit},         // init
    {sTRANSERR, sOpened, sTRANSERR, sTRANSERR, sTRANSERR},   // open
    {sTRANSERR, sTRANSERR, sSignedOn, sTRANSERR, sTRANSERR}, // signed on
    {sTRANSERR, sInit, sOpened, sSignedOn, sTRANSERR},       // send, receive, flush
    {sUninit, sInit, sInit, sInit, sTRANSERR},               // close
    {sUninit, sUninit, sTRANSERR, sTRANSERR, sTRANSERR},     // terminate
};

} // namespace

sessStateType sessNextState(sessEventType event, sessStateType from) {
    // The range check must come before the lookup, since both values index the table directly.
    if (event < 0 || event >= SESS_EVENT_COUNT || from < 0 || from >= SESS_STATE_COUNT)
        return sTRANSERR;
    // For example, sessEvOpen (1) from sInit (1) reads transitions[1][1], which is sOpened; the
    // same event from sSignedOn (3) reads sTRANSERR.
    return static_cast<sessStateType>(transitions[event][from]);
}

const char *sessStateName(int32_t state) {
    if (state < 0 || state >= SESS_STATE_COUNT)
        return "?";
    return sessStateNames[state];
}

// The session operations that the table governs: init, open, close, flush
// and terminate.  They reach the connection through the communication
// method loaded into the session's Comm_p, or through an attached verb link.

#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <sys/time.h>

#include "foundation/guarded_memory.h"
#include "messages/messages.h"
#include "messages/trace.h"
#include "options/option_object.h"
#include "options/option_sources.h"
#include "session/comm_method.h"
#include "session/comm_options.h"
#include "session/session_messages.h"
#include "session/session_object.h"
#include "session/verb_framing.h"

static const char trSrcFile[] = __FILE_NAME__;

// The variable arguments must match the message with this number. text starts as null, so nothing
// is printed or freed when the formatting yields no text.
void sessTraceMsg(const char *file, unsigned line, unsigned number, ...) {
    if (!TR_SESSION)
        return;
    char *text = nullptr;
    va_list ap;
    va_start(ap, number);
    nlvsprintf(&text, number, ap);
    va_end(ap);
    if (text != nullptr) {
        trPrintf(file, line, "%s", text);
        VUD_FREE(text);
    }
}

// On success this only reports the next state through next; the caller stores it once its own work
// has succeeded. A refusal does change the state, to sTRANSERR.
int Sess_o::sessCheckTransition(sessEventType event, const char *operation, unsigned message,
                                sessStateType *next) {
    *next = sessNextState(event, state);
    if (*next != sTRANSERR)
        return 0;
    // The session was already in error, so the refusal is not logged a second time.
    if (state == sTRANSERR)
        return SESS_RC_BAD_VERB;
    // Both messages name the state the session was in, so they must come before the assignment
    // below.
    trNlsLogPrintf(trSrcFile, __LINE__, TR_SESSION, message, sessStateName(state));
    PrintTransition(operation, state, sTRANSERR, 1);
    state = sTRANSERR;
    return SESS_RC_BAD_VERB;
}

// The table lets a move pass in sInit too and leaves the state unchanged, so a 0 from here does
// not prove that sessOpen has run.
int sessCheckMove(Sess_o *sess, const char *operation, unsigned message) {
    sessStateType next;
    int rc = sess->sessCheckTransition(sessEvMove, operation, message, &next);
    if (rc != 0)
        return rc;
    sess->state = next;
    return sess->sessHasConnection() ? 0 : SESS_RC_NO_CONNECTION;
}

// A nonzero log writes message 20051 to the log; zero sends the same text to the session trace
// only.
void Sess_o::PrintTransition(const char *operation, int32_t from, int32_t to, int log) {
    if (log)
        trNlsLogPrintf(trSrcFile, __LINE__, TR_SESSION, 20051, operation, sessStateName(from),
                       sessStateName(to));
    else
        sessTraceMsg(trSrcFile, __LINE__, 20051, operation, sessStateName(from), sessStateName(to));
}

// commFailed must be set before the close, which then skips the sign-off verb and hands the
// failure on in comm->connFailed. The caller gets the original rc; the result of the close is
// dropped.
int Sess_o::sessCommFailure(int rc) {
    commFailed = 1;
    sessClose();
    return rc;
}

void Sess_o::sessStartTiming() {
    if (noTiming)
        return;
    struct timeval now;
    gettimeofday(&now, nullptr);
    commStartSec = static_cast<uint32_t>(now.tv_sec);
    commStartUsec = static_cast<uint32_t>(now.tv_usec);
    commActive = 1;
}

void Sess_o::sessStopTiming() {
    if (!noTiming)
        commActive = 0;
}

// Makes no state check of its own: sessClose calls it directly for the sign-off, after its own
// transition check.
int Sess_o::sessWrite(uint8_t *verb, uint32_t length) {
    return link != nullptr ? link->sendVerb(verb, length) : commWrite(comm, verb, length);
}

int Sess_o::sessRead(uint8_t *buffer, uint32_t length) {
    return commRead(comm, buffer, length);
}

int Sess_o::sessInit() {
    sessStateType next;
    int rc = sessCheckTransition(sessEvInit, "sessInit", 20052, &next);
    if (rc != 0)
        return rc;
    // Bits are counted from the high end of each byte: byte 3 starts at bit 24, and 0x30 masks its
    // third and fourth bits, 26 and 27.
    clientFuncMap[3] &= static_cast<uint8_t>(~0x30); // client bits 26 and 27

    if (link == nullptr) {
        // The method: in-process for the LAN-free and object-set modes and
        // for the snapshot manager's server session; the peer's address for
        // a client-to-client session; otherwise attribute 26.
        const optionValues *values = options;
        uint16_t method = commMethod;
        char *address = nullptr;
        int port = 0;
        int copyManager = options != nullptr && optIsSorrelCopyManager(options);
        shmPool = 0;
        if (sessMode == 1 || sessMode == 2 || (sessMode == 0 && copyManager && serverSession)) {
            method = 5;
            shmPool =
                values != nullptr && values->lanfreecommmethod == 3 && !TEST_SHM_SERVER_CTL.set;
        } else if (sessMode == 3) {
            // Any configured method other than 6 becomes 1 here, so a commmethod of 3 still gives
            // 1.
            method = values != nullptr && values->commmethod == 6 ? 6 : 1;
            address = peerAddress;
            port = static_cast<int>(peerPort);
        } else if (method == 3) {
            shmPool = !TEST_SHM_SERVER_CTL.set;
        }
        // Stored back because sessOpen reads commMethod for its TLS choice and its own setCommInfo
        // call.
        commMethod = method;
        // Method 5 may run without options; any other method without them gets COMM_RC_NO_METHOD.
        // A failure here is only traced, and the result of commLoad decides whether the init
        // succeeds.
        int infoRc = options != nullptr || method == 5
                         ? setCommInfo(comm, options, method, 0, address, port, 0, shmPool, nullptr,
                                       nullptr, nullptr)
                         : COMM_RC_NO_METHOD;
        if (infoRc != 0)
            TRACE(TR_SESSION, "Error returned from setCommInfo().\n");
        comm->largeBuffers = largeBuffers;
        comm->connFailed = commFailed;
        rc = comm->entries.commLoad(comm, method);
        if (rc != 0) {
            trLogDiagMsg(trSrcFile, __LINE__, TR_SESSION, "sessInit(): commLoad returned %d.\n",
                         rc);
            // The state has not been touched yet, so after a failed load the session keeps its old
            // state and sessInit may be called again.
            commFailed = 1;
            commLoaded = 0;
            return rc;
        }
        commLoaded = 1;
    }
    commFailed = 0;
    // A null schedPing is what makes sessOpen connect by itself.
    schedPing = nullptr;
    connKind = 0;
    state = next;
    sessTraceMsg(trSrcFile, __LINE__, 20006);
    return 0;
}

int Sess_o::sessOpen() {
    sessStateType next;
    int rc = sessCheckTransition(sessEvOpen, "sessOpen", 20007, &next);
    if (rc != 0)
        return rc;
    sessTraceMsg(trSrcFile, __LINE__, 20009);
    curRecvBuf = nullptr;

    if (link == nullptr) {
        const optionValues *values = options;
        uint8_t extra = extraBuffers;
        // The test setting counts only when the session has no extra buffers of its own.
        if (extra == 0 && TEST_FORCEBUFFPOOL.set)
            extra = static_cast<uint8_t>(TEST_FORCEBUFFPOOL.number);
        if (extra != 0)
            pooledBuffers = 1;
        else
            methodOwnsBuffers = 0;
        char listenerName[64] = {};
        char *listener = nullptr;
        char *address = nullptr;
        int port = 0;
        int tls = 0;
        int copyManager = options != nullptr && optIsSorrelCopyManager(options);
        // The mode overrides the buffer flags set above: modes 1 and 2 use pooled buffers owned by
        // the method, mode 3 uses neither.
        if (sessMode == 1 || sessMode == 2) {
            strcpy(listenerName, sessMode == 1 ? "VS_LANFreeMode" : "VS_ObjectSetMode");
            listener = listenerName;
            pooledBuffers = 1;
            methodOwnsBuffers = 1;
        } else if (sessMode == 3) {
            pooledBuffers = 0;
            methodOwnsBuffers = 0;
            address = peerAddress;
            port = static_cast<int>(peerPort);
        } else {
            // TLS is considered only for methods 1 and 6, and never in modes 1 to 3.
            if (values != nullptr && values->ssl && (commMethod == 1 || commMethod == 6))
                tls = 1;
            if (copyManager && serverSession) {
                strcpy(listenerName, "VS_QZMode");
                listener = listenerName;
                pooledBuffers = 1;
                methodOwnsBuffers = 1;
            }
        }
        // Unlike the call in sessInit, this one passes the addresses of curRecvBuf and
        // methodOwnsBuffers, so the method can set them while it opens.
        int infoRc = options != nullptr || commMethod == 5
                         ? setCommInfo(comm, options, commMethod, tls, address, port, extra,
                                       shmPool, &curRecvBuf, &methodOwnsBuffers, listener)
                         : COMM_RC_NO_METHOD;
        if (infoRc != 0)
            TRACE(TR_SESSION, "Error returned from setCommInfo().\n");
    }

    rc = 0;
    if (schedPing == nullptr) {
        // No program of this system installs a provider of server-prompted
        // connections, so the session always connects itself.
        TRACE(TR_SESSION, "sessOpen(): calling the communication specific open routine\n");
        if (link != nullptr)
            rc = link->open();
        else
            rc = commLoaded ? commOpen(comm) : SESS_RC_NO_CONNECTION;
        // Tested after the open because the method may have changed methodOwnsBuffers through the
        // pointer it was given.
        if (rc == 0 && link == nullptr && methodOwnsBuffers)
            pooledBuffers = 1;
    }
    if (rc != 0) {
        trNlsLogPrintf(trSrcFile, __LINE__, TR_SESSION, 9020, rc);
        // A method may leave part of a failed open to its caller (the TCP/IP
        // method keeps the socket of a failed TLS handshake): let go of it,
        // as the close below runs from sInit and does not reach the method.
        if (link == nullptr && commLoaded)
            commClose(comm);
        commFailed = 1;
        // The state is still sInit, so this close just resets the buffer fields and leaves the
        // session ready for another sessOpen.
        sessClose();
        return rc;
    }
    state = next;
    sessTraceMsg(trSrcFile, __LINE__, 20012);
    // The state passes straight through sOpened: row sessEvSignedOn maps it to sSignedOn, which is
    // where a successful open ends.
    state = sessNextState(sessEvSignedOn, state);
    sessTraceMsg(trSrcFile, __LINE__, 20022);
    commFailed = 0;
    return 0;
}

int Sess_o::sessFlushVerb() {
    int rc = sessCheckMove(this, "sessFlushVerb", 20030);
    if (rc != 0)
        return rc;
    sessStartTiming();
    rc = link != nullptr ? link->flush() : commFlush(comm, nullptr, 0);
    if (rc != 0) {
        sessTraceMsg(trSrcFile, __LINE__, 20031, rc);
        return sessCommFailure(rc);
    }
    sessStopTiming();
    sessTraceMsg(trSrcFile, __LINE__, 20032);
    return 0;
}

// From sUninit or sInit the state stays as it is and the connection is not touched, so closing
// twice is harmless to the state. From sTRANSERR the close is refused.
int Sess_o::sessClose() {
    sessStateType from = state, next;
    int rc = sessCheckTransition(sessEvClose, "sessClose", 20033, &next);
    if (rc != 0)
        return rc;
    if (from == sOpened || from == sSignedOn) {
        if (!commFailed && serverSession && sessHasConnection()) {
            uint8_t *buffer = sessGetBufferP();
            if (buffer == nullptr)
                return SESS_RC_BAD_VERB;
            sessTraceMsg(trSrcFile, __LINE__, 20034);
            verbSetShortHeader(buffer, VERB_SIGN_OFF, VERB_SHORT_HEADER);
            // Set before the write so that it is in place while the sign-off is sent; the end of
            // the close clears it again.
            comm->endOfSession = 1;
            // Best effort: the close goes on whatever these answer.
            int wrc = sessWrite(buffer, VERB_SHORT_HEADER);
            // A method that owns its buffers keeps this one after a successful write, so it is
            // returned here only if the write failed. Pooled buffers the method does not own are
            // returned either way.
            if (pooledBuffers && (!methodOwnsBuffers || wrc != 0))
                sessRetBuffer(buffer);
            (void)(link != nullptr ? link->flush() : commFlush(comm, nullptr, 0));
        }
        // Set before the connection is closed, so the session is back in sInit even when that
        // close fails.
        state = sInit;
        comm->connFailed = commFailed;
        rc = link != nullptr ? link->close() : commClose(comm);
        if (rc != 0) {
            trNlsLogPrintf(trSrcFile, __LINE__, TR_SESSION, 20035, rc);
            commFailed = 1;
            return rc;
        }
    } else {
        state = next;
    }
    // Must run before pooledBuffers is cleared below, since that flag decides whether the receive
    // buffer goes back.
    if (pooledBuffers && curRecvBuf != nullptr)
        sessRetBuffer(curRecvBuf);
    curRecvBuf = nullptr;
    pooledBuffers = 0;
    methodOwnsBuffers = 0;
    comm->endOfSession = 0;
    sessTraceMsg(trSrcFile, __LINE__, 20036);
    return 0;
}

// Allowed from sUninit and sInit only. Calling it on an open session is refused and leaves the
// session in sTRANSERR, so sessClose has to come first.
int Sess_o::sessTerminate() {
    sessStateType next;
    int rc = sessCheckTransition(sessEvTerminate, "sessTerminate", 20037, &next);
    if (rc != 0)
        return rc;
    sessTraceMsg(trSrcFile, __LINE__, 20038);
    sessTraceMsg(trSrcFile, __LINE__, 20040);
    deallocateBufferPool(comm);
    state = next;
    code19Count = 0;
    return 0;
}
