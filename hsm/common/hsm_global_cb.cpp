// The control block and the server session of each thread.
#include "hsm/common/hsm_global_cb.h"

#include <initializer_list>

#include "hsm/common/hsm_startup.h"
#include "messages/instrumentation.h"
#include "messages/trace.h"
#include "options/console_input.h"
#include "options/global_options.h"
#include "options/option_files.h"
#include "platform/threads.h"
#include "session/session_object.h"

// Creates the one control block of the process and manages the server sessions filed in it by
// thread. A session enters the map through setSessionOf and is ended by hsmReleaseThreadSession,
// which leaves null behind. smNewSession has smSysOptFile replace the calling thread's session and
// then checks the new one; smCloseSession ends it.
static const char trSrcFile[] = __FILE_NAME__;

HSMGlobalCB *HSMGlobalCB::pInstance = nullptr;

// The first call may come from several threads at once (the recall threads
// of a daemon): one block wins, a block made in vain is given back, and
// every thread uses the winner.
HSMGlobalCB *HSMGlobalCB::GetHsmCB() {
    HSMGlobalCB *cb = __atomic_load_n(&pInstance, __ATOMIC_ACQUIRE);
    if (cb != nullptr)
        return cb;
    HSMGlobalCB *made = new HSMGlobalCB();
    // On failure the exchange stores the winning pointer in cb, which is why cb can be returned
    // after the spare block is deleted.
    if (__atomic_compare_exchange_n(&pInstance, &cb, made, false, __ATOMIC_ACQ_REL,
                                    __ATOMIC_ACQUIRE))
        return made;
    delete made;
    return cb;
}

// May run in several threads at once, for blocks of which all but one are discarded, so it should
// set up nothing beyond its own block.
HSMGlobalCB::HSMGlobalCB() {
    psMutexInit(&sessionMutex, nullptr, nullptr);
    canPrintInCleanUp = clUtCanPrintInCleanUp();
    // Three dates of the restore defaults: 23:59:59, 00:00:00, 23:59:59.
    for (nfDate *d : {&restoreDefaults.date1, &restoreDefaults.date3}) {
        d->hour = 23;
        d->minute = 59;
        d->second = 59;
    }
    stdoutRedirected = clUtIsStdoutRedirected();
    int rows = 0, columns = 0;
    clUtGetScreenSize(&rows, &columns);
    screenRows = rows;
    screenColumns = columns;
}

HSMGlobalCB::~HSMGlobalCB() {
    // Drops the pointers without ending the sessions they refer to; those must be released
    // beforehand.
    sessions.clear();
}

Sess_o *HSMGlobalCB::sessionOf(unsigned long threadKey) const {
    // Uses find because indexing the map would insert an entry for every thread that merely asks.
    auto it = sessions.find(threadKey);
    return it == sessions.end() ? nullptr : it->second;
}

void HSMGlobalCB::setSessionOf(unsigned long threadKey, Sess_o *session) {
    // Overwrites without releasing the previous session, so a caller must release that one first
    // or lose it.
    sessions[threadKey] = session;
}

Sess_o *HSMGlobalCB::threadSession() const {
    return sessionOf(static_cast<unsigned long>(pthread_self()));
}

void HSMGlobalCB::setThreadSession(Sess_o *session) {
    setSessionOf(static_cast<unsigned long>(pthread_self()), session);
}

int hsmReleaseThreadSession(int flush) {
    return hsmReleaseThreadSession(flush, static_cast<unsigned long>(pthread_self()));
}

int hsmReleaseThreadSession(int flush, unsigned long threadKey) {
    HSMGlobalCB *cb = HSMGlobalCB::GetHsmCB();
    Sess_o *session = cb->sessionOf(threadKey);
    if (session == nullptr)
        return 0;
    // Only a signed-on session has anything to flush or close, and flushing needs the connection
    // still open. Terminating and deleting follow in every state.
    if (session->state == sSignedOn) {
        if (flush) {
            session->sessFlushEvent();
            session->sessFlushVerb();
        }
        session->sessClose();
    }
    session->sessTerminate();
    delete_SessionObject(session);
    // Clearing the entry keeps the deleted object from being found again; a second release returns
    // 0.
    cb->setSessionOf(threadKey, nullptr);
    return 1;
}

int smCloseSession() {
    instrObj.instrStop(iClassDetail);
    TRACE(TR_SM, "Closing old session with server\n");
    hsmReleaseThreadSession(1);
    // The entry stays, holding null.
    HSMGlobalCB::GetHsmCB()->setThreadSession(nullptr);
    return 0;
}

int smNewSession(Sess_o **session, sessLoadPolicy_t policy, int exitOnError) {
    TRACE(TR_SM, "smNewSession: entering...\n");
    if (optionsP != nullptr)
        optResetServerStanza(optionsP);
    int rc = smSysOptFile(exitOnError, optionsP);
    // Fetched after smSysOptFile, which replaces the session. If that call fails early, for
    // example with -2 for a user who is not allowed, the earlier session is still filed and is
    // what the caller receives, unchecked.
    Sess_o *mine = HSMGlobalCB::GetHsmCB()->threadSession();
    if (session != nullptr)
        *session = mine;
    if (rc == 0 && mine != nullptr)
        rc = CheckSession(mine, policy);
    TRACE(TR_SM, "smNewSession: returns rc = %d\n", rc);
    return rc;
}
