// The process-wide virtual server and its thread.  So far the thread only
// reports its start-up and waits for the request to end: the server's
// protocols are not here yet.
#include "vserver/virtual_server_control.h"

#include <cstdio>
#include <pthread.h>

#include "foundation/guarded_memory.h"
#include "messages/messages.h"
#include "messages/trace.h"
#include "platform/thread_manager.h"
#include "platform/threads.h"

static const char trSrcFile[] = __FILE_NAME__;

struct virtualServer_t {
    conditionBundle started;  // the thread has stored startRc
    conditionBundle shutdown; // stop asks the thread to end
    conditionBundle ended;    // the thread has seen the request and is done with the server
    int startRc;
};

namespace {

pthread_mutex_t serverMutex = PTHREAD_MUTEX_INITIALIZER;
virtualServer_t *theServer = nullptr;

// Waits until the bundle has been posted.  The time-out only bounds each
// wait so that a post is never missed for long.
void waitPosted(conditionBundle *cb) {
    pkAcquireMutex(cb->mutex);
    while (cb->posted != 1)
        pkTimedWaitCb(cb, 1000);
    pkReleaseMutex(cb->mutex);
}

int serverMain(void *arg) {
    virtualServer_t *server = static_cast<virtualServer_t *>(arg);
    TRACE(TR_THREAD, "Virtual Server thread started.\n");
    server->startRc = 0;
    pkPostCb(&server->started);
    waitPosted(&server->shutdown);
    TRACE(TR_THREAD, "Virtual Server thread ending.\n");
    // After this post the server may be freed at once: nothing below may
    // touch it.
    pkPostCb(&server->ended);
    return 0;
}

void *serverThread(void *arg) {
    serverMain(arg);
    return nullptr;
}

void destroyServer(virtualServer_t *server) {
    pkDeleteCb(&server->started);
    pkDeleteCb(&server->shutdown);
    pkDeleteCb(&server->ended);
    VUD_FREE(server);
}

virtualServer_t *createServer() {
    virtualServer_t *server =
        static_cast<virtualServer_t *>(VUD_CALLOC(1, sizeof(virtualServer_t)));
    if (server == nullptr)
        return nullptr;
    server->startRc = -1;
    if (pkInitCb(&server->started, 0) != 0 || pkInitCb(&server->shutdown, 0) != 0 ||
        pkInitCb(&server->ended, 0) != 0) {
        destroyServer(server);
        return nullptr;
    }
    return server;
}

int startThread(virtualServer_t *server) {
    if (Thread_o *mgr = thrdAnchorManager())
        return mgr->thrd_BeginNamedThread(mgr, serverMain, server, nullptr, "Virtual Server", 0);
    pthread_t tid;
    ThreadCreate c;
    c.thread = &tid;
    c.start = serverThread;
    c.argument = server;
    return psThreadCreate(&c);
}

} // namespace

virtualServer_t *ccCheckStartVirtualServer() {
    psMutexLock(&serverMutex, 1);
    if (theServer == nullptr) {
        virtualServer_t *server = createServer();
        if (server != nullptr) {
            int rc = startThread(server);
            if (rc != 0) {
                char text[64];
                snprintf(text, sizeof text, "Error %d starting VirtualServer thread.\n", rc);
                LogMsg(text);
                TRACE(TR_GENERAL, "%s", text);
                destroyServer(server);
            } else {
                waitPosted(&server->started);
                if (server->startRc == 0) {
                    theServer = server;
                } else {
                    // Let the thread end before the server goes.
                    TRACE(TR_GENERAL, "Virtual Server start-up failed: %d\n", server->startRc);
                    pkPostCb(&server->shutdown);
                    waitPosted(&server->ended);
                    destroyServer(server);
                }
            }
        }
    }
    virtualServer_t *running = theServer;
    psMutexUnlock(&serverMutex);
    return running;
}

void ccCheckStopVirtualServer() {
    psMutexLock(&serverMutex, 1);
    virtualServer_t *server = theServer;
    theServer = nullptr;
    if (server != nullptr) {
        pkPostCb(&server->shutdown);
        waitPosted(&server->ended);
        destroyServer(server);
    }
    psMutexUnlock(&serverMutex);
}
