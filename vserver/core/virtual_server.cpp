// The virtual server, its thread and the registry of running sessions.
#include "vserver/core/virtual_server.h"

#include <ctime>
#include <new>

#include "foundation/guarded_memory.h"
#include "messages/trace.h"
#include "messages/trace_output.h"
#include "options/option_manager.h"
#include "options/option_sources.h"
#include "options/policy.h"
#include "platform/thread_manager.h"
#include "vserver/core/anchor.h"
#include "vserver/core/listeners.h"
#include "vserver/core/session_manager.h"
#include "vserver/core/vs_session.h"
#include "vserver/qzdb/qzdb_store.h"

static const char trSrcFile[] = __FILE_NAME__;

ZolVirtualServer *ZolVirtualServer::theVirtualServer = nullptr;
int ZolVirtualServer::startupRC = 0;

struct sessionNode {
    sessionNode *next;
    ZolVirtualServerSession *session;
};

namespace {

// How long a stop lets running sessions end by themselves.
constexpr int SESSION_END_WAIT_S = 5;

// Start and stop of the one server go one at a time.
pthread_mutex_t serverMutex = PTHREAD_MUTEX_INITIALIZER;

// Waits until the bundle is posted and clears it.  The time-out only bounds
// each wait.
void waitAndClear(conditionBundle *cb) {
    pkAcquireMutex(cb->mutex);
    while (cb->posted != 1)
        pkTimedWaitCb(cb, 1000);
    cb->posted = 0;
    pkReleaseMutex(cb->mutex);
}

void *plainThread(void *arg) {
    virtualServerThread(arg);
    return nullptr;
}

} // namespace

ZolVirtualServer::ZolVirtualServer()
    : policyObject(nullptr), sessionManager(nullptr), qzStore(nullptr), listeners{},
      sessions(nullptr), sessionCount(0), stopping(false) {
    sessionManager = new (std::nothrow) ZolVirtualServerSessionManager();
    GvsAnchorP = new (std::nothrow) ZolAnchorVS();
    policyObject = new_PolicyObject(nullptr);
    if (GvsAnchorP != nullptr)
        GvsAnchorP->store(0, policyObject);
    // The snapshot-manager mode serves only from a store made before its
    // first session: made here when the options select that server, kept
    // by the server (the anchor does not own it).  A store whose databases
    // could not be initialised is kept too; its sessions end with that
    // result.
    if (GvsAnchorP != nullptr && optIsSorrelCopyManager(optGetThreadOptionP())) {
        qzStore = new (std::nothrow) VSQZ();
        if (qzStore != nullptr) {
            TRACE(TR_SESSION, "Snapshot-manager store made, init rc=%d.\n", qzStore->getInitResult());
            GvsAnchorP->store(1, qzStore);
        }
    }
    pkInitCb(&shutdownCb, 0);
    pkInitCb(&startupCb, 0);
    psMutexInit(&sessionsMutex, nullptr, "vsSessions");
    psCreateCondition(&sessionsGone);
}

ZolVirtualServer::~ZolVirtualServer() {
    delete sessionManager;
    if (policyObject != nullptr)
        delete_PolicyObject(policyObject);
    delete qzStore;
    delete GvsAnchorP;
    GvsAnchorP = nullptr;
    pkDeleteCb(&startupCb);
    pkDeleteCb(&shutdownCb);
    psDestroyCondition(&sessionsGone);
    psMutexDestroy(&sessionsMutex);
}

ZolVirtualServer *ZolVirtualServer::ccCheckStartVirtualServer() {
    psMutexLock(&serverMutex, 1);
    if (theVirtualServer == nullptr) {
        ZolVirtualServer *server = new (std::nothrow) ZolVirtualServer();
        if (server != nullptr && (server->sessionManager == nullptr || GvsAnchorP == nullptr ||
                                  server->policyObject == nullptr)) {
            delete server;
            server = nullptr;
        }
        if (server != nullptr) {
            startupRC = 0;
            int rc;
            if (Thread_o *mgr = thrdAnchorManager()) {
                rc = mgr->thrd_BeginNamedThread(mgr, virtualServerThread, server, nullptr,
                                                "Virtual Server", 0);
            } else {
                pthread_t tid;
                ThreadCreate c;
                c.thread = &tid;
                c.start = plainThread;
                c.argument = server;
                rc = psThreadCreate(&c);
            }
            if (rc != 0) {
                trLogDiagMsg(trSrcFile, __LINE__, TR_SESSION,
                             "Error %d starting VirtualServer thread.\n", rc);
                delete server;
            } else {
                waitAndClear(&server->startupCb);
                if (startupRC == 0) {
                    theVirtualServer = server;
                } else {
                    // The thread has returned from Run without touching the
                    // server after its post.
                    TRACE(TR_GENERAL, "Virtual Server start-up failed: %d\n", startupRC);
                    delete server;
                }
            }
        }
    }
    ZolVirtualServer *running = theVirtualServer;
    psMutexUnlock(&serverMutex);
    return running;
}

void ZolVirtualServer::ccCheckStopVirtualServer() {
    psMutexLock(&serverMutex, 1);
    ZolVirtualServer *server = theVirtualServer;
    if (server != nullptr) {
        pkPostCb(server->getShutdownCb());
        // Posted again once the thread has ended the listeners and every
        // session has gone.
        waitAndClear(&server->startupCb);
        theVirtualServer = nullptr;
        delete server;
    }
    psMutexUnlock(&serverMutex);
}

bool ZolVirtualServer::ccCheckUsedVirtualServer() {
    psMutexLock(&serverMutex, 1);
    bool used = theVirtualServer != nullptr;
    psMutexUnlock(&serverMutex);
    return used;
}

ZolVirtualServer *ZolVirtualServer::running() {
    return theVirtualServer;
}

int ZolVirtualServer::Run() {
    Thread_o *mgr = thrdAnchorManager();
    int rc = zimStartAcceptorThreads(mgr, &listeners[0], &listeners[1], &listeners[2]);
    startupRC = rc;
    if (rc != 0) {
        // The starter frees the server as soon as it sees the post.
        pkPostCb(&startupCb);
        return -72;
    }
    pkPostCb(&startupCb);
    waitAndClear(&shutdownCb);
    for (ZimAccept_t *l : listeners)
        if (l != nullptr)
            pkTSD_setDonotSignalID(l->threadId);
    zimTerminateAcceptorThreads(listeners[0], listeners[1], listeners[2]);
    closeSessions();
    pkTSD_setDonotSignal();
    pkPostCb(&startupCb);
    return 0;
}

bool ZolVirtualServer::registerSession(ZolVirtualServerSession *session) {
    auto *node = static_cast<sessionNode *>(VUD_MALLOC(sizeof(sessionNode)));
    if (node == nullptr)
        return false;
    psMutexLock(&sessionsMutex, 1);
    if (stopping) {
        psMutexUnlock(&sessionsMutex);
        VUD_FREE(node);
        return false;
    }
    node->session = session;
    node->next = sessions;
    sessions = node;
    sessionCount++;
    psMutexUnlock(&sessionsMutex);
    return true;
}

void ZolVirtualServer::unregisterSession(ZolVirtualServerSession *session) {
    psMutexLock(&sessionsMutex, 1);
    for (sessionNode **p = &sessions; *p != nullptr; p = &(*p)->next) {
        if ((*p)->session == session) {
            sessionNode *node = *p;
            *p = node->next;
            VUD_FREE(node);
            sessionCount--;
            break;
        }
    }
    if (sessionCount == 0)
        pthread_cond_broadcast(&sessionsGone);
    psMutexUnlock(&sessionsMutex);
}

// No new session starts once the listeners are ended.  The running ones
// are given a while to end by themselves (their clients close them); those
// still running then are aborted (their next receive fails).  Either way the
// stop waits until every session thread has gone, so that none of them uses
// the shared session manager after it is freed.
void ZolVirtualServer::closeSessions() {
    psMutexLock(&sessionsMutex, 1);
    stopping = true;
    if (sessionCount > 0) {
        timespec until{};
        clock_gettime(CLOCK_REALTIME, &until);
        until.tv_sec += SESSION_END_WAIT_S;
        while (sessionCount > 0 &&
               pthread_cond_timedwait(&sessionsGone, &sessionsMutex, &until) == 0) {
        }
    }
    if (sessionCount > 0) {
        TRACE(TR_SESSION, "Virtual server stop: aborting %d running sessions\n", sessionCount);
        for (sessionNode *n = sessions; n != nullptr; n = n->next)
            n->session->sessAbort();
    }
    while (sessionCount > 0)
        psWaitCondition(&sessionsGone, &sessionsMutex);
    psMutexUnlock(&sessionsMutex);
}

int virtualServerThread(void *arg) {
    static_cast<ZolVirtualServer *>(arg)->Run();
    return 0;
}
