// The virtual server of the process: its main thread "Virtual Server",
// which starts the three listeners and waits for the stop, and the objects
// the modes share (the policy object in slot 0 of GvsAnchorP, the object-set
// session manager).  The in-process communication method starts it at its
// first initialisation and stops it at its end.  The process must be in
// multi-threaded mode.
#pragma once

#include <pthread.h>

#include "platform/threads.h"

struct policyObject_t;
struct ZimAccept_t;
class ZolVirtualServerSession;
class ZolVirtualServerSessionManager;
class VSQZ;

class ZolVirtualServer {
public:
    // The running server, started when there is none; null when its thread
    // or a listener cannot start.  A second start returns the running one.
    static ZolVirtualServer *ccCheckStartVirtualServer();
    // Ends the listeners, closes the sessions still running and waits for
    // their threads, then frees the server; nothing when none runs.
    static void ccCheckStopVirtualServer();
    static bool ccCheckUsedVirtualServer();
    // The running server, or null (for the session threads).
    static ZolVirtualServer *running();

    ZolVirtualServerSessionManager *vsGetSessionManager() { return sessionManager; }
    conditionBundle *getShutdownCb() { return &shutdownCb; }
    // The server thread's body: 0 after an orderly shutdown, -72 when the
    // listeners could not be started.
    int Run();

    // Session threads register while they serve: a stop aborts their
    // connections and waits until every one has gone.  Register refuses
    // (false) once the stop has begun.
    bool registerSession(ZolVirtualServerSession *session);
    void unregisterSession(ZolVirtualServerSession *session);

    policyObject_t *policy() { return policyObject; }
    VSQZ *snapshotStore() { return qzStore; }

private:
    ZolVirtualServer();
    ~ZolVirtualServer();
    void closeSessions();

    conditionBundle startupCb;
    policyObject_t *policyObject;
    ZolVirtualServerSessionManager *sessionManager;
    conditionBundle shutdownCb;
    // Made at the start when the process's options select the in-process
    // snapshot-manager server; also in slot 1 of GvsAnchorP.
    VSQZ *qzStore;
    ZimAccept_t *listeners[3];

    pthread_mutex_t sessionsMutex;
    pthread_cond_t sessionsGone;
    struct sessionNode *sessions;
    int sessionCount;
    bool stopping;

    static ZolVirtualServer *theVirtualServer;
    static int startupRC;
};

int virtualServerThread(void *server);
