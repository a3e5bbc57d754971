// The listeners of the virtual server, the accept loop and the session
// threads.
#include "vserver/core/listeners.h"

#include <cstring>
#include <new>

#include "foundation/guarded_memory.h"
#include "foundation/memory_pools.h"
#include "messages/trace.h"
#include "messages/trace_output.h"
#include "platform/thread_manager.h"
#include "session/comm_inprocess.h"
#include "session/comm_method.h"
#include "session/comm_options.h"
#include "vserver/core/session_manager.h"
#include "vserver/core/virtual_server.h"
#include "vserver/core/vs_session.h"
#include "vserver/lanfree/lanfree_protocol.h"
#include "vserver/qz/qz_session_manager.h"

// Accepts in-process client connections and gives each one a thread of its own. zimStartAcceptor
// builds and initialises an acceptor and starts zimAcceptThread, which runs acceptorLoop until
// accept reports the stop or no comm object can be made. The loop prepares a memory pool and a
// comm object before each accept, then hands both to a session thread, which releases them through
// runSession. Stopping goes through zimAcceptThreadCleanup: it ends the accept first, waits for
// the thread's post and frees the record last.
static const char trSrcFile[] = __FILE_NAME__;

namespace {

constexpr uint16_t METHOD_INPROCESS = 5;
constexpr int RC_NO_MEMORY = 102;
constexpr int RC_LISTENER_STOPPED = 121;
constexpr uint32_t SESSION_BUFFER_SIZE = 0x100000;

// Integer division drops the remainder: a sizeofCommInfo of 1000 would give 4311 / 1024 = 4.
int poolIncrement() {
    return (int)((sizeofCommInfo + 3311) / 1024);
}

// Loads the method into a comm object.  The in-process method's
// process-wide start is the one that starts this server, so its table is
// installed without running that start again.
int loadMethod(Comm_p *comm, uint16_t method) {
    if (method == METHOD_INPROCESS) {
        comm->method = zimMethodTable;
        comm->methodNum = method;
        return 0;
    }
    return commLoad(comm, method);
}

int setMethodOptions(acceptorObjPriv *p, Comm_p *comm, void *methodOptions) {
    if (p->method == METHOD_INPROCESS) {
        ZimLoadCommObjOptions(comm, static_cast<char *>(methodOptions));
        return 0;
    }
    // The listeners of this server are all in-process ones.
    return COMM_RC_NO_METHOD;
}

int acceptorInitImpl(acceptorObj_o *a, void *methodOptions) {
    acceptorObjPriv *p = a->priv;
    int rc = loadMethod(p->listenComm, p->method);
    if (rc != 0) {
        trLogDiagMsg(trSrcFile, __LINE__, TR_ERROR, "acceptorInit: Error %d loading comm object.\n",
                     rc);
        return rc;
    }
    rc = setMethodOptions(p, p->listenComm, methodOptions);
    if (rc != 0)
        return rc;
    rc = commInitInbound(p->listenComm, p->initArg);
    if (rc != 0)
        trLogDiagMsg(trSrcFile, __LINE__, TR_ERROR,
                     "acceptorInit: Error %d initializing comm object.\n", rc);
    return rc;
}

// Makes the pool first and the comm object from it, so destroying the pool is all the cleanup a
// failure needs. The outputs are written on success only; the caller then owns both.
int createInboundCommObject(acceptorObjPriv *p, Comm_p **out, int *poolOut) {
    int pool = VUDP_CREATE((unsigned)poolIncrement());
    if (pool == -1) {
        trLogDiagMsg(trSrcFile, __LINE__, TR_ERROR,
                     "createInboundCommObject: Error allocating memory pool\n");
        return RC_NO_MEMORY;
    }
    Comm_p *comm = commNewCommMethod(pool);
    if (comm == nullptr) {
        trLogDiagMsg(trSrcFile, __LINE__, TR_ERROR,
                     "createInboundCommObject: Error: Insufficient memory to allocate comm object.\n");
        VUDP_DESTROY(pool);
        return RC_NO_MEMORY;
    }
    comm->sock = -1;
    comm->sock6 = -1;
    int rc = loadMethod(comm, p->method);
    if (rc == 0)
        rc = setMethodOptions(p, comm, nullptr);
    if (rc != 0) {
        trLogDiagMsg(trSrcFile, __LINE__, TR_ERROR,
                     "createInboundCommObject: Error %d loading comm object.\n", rc);
        VUDP_DESTROY(pool);
        return rc;
    }
    *out = comm;
    *poolOut = pool;
    return 0;
}

void *plainSessionThread(void *arg);

struct plainStart_t {
    sessionThreadFn fn;
    void *arg;
};

void *plainSessionThread(void *arg) {
    plainStart_t start = *static_cast<plainStart_t *>(arg);
    VUD_FREE(arg);
    start.fn(start.arg);
    return nullptr;
}

// Starts fn(arg) as a detached thread named name: 0 or the failure.
int startThread(Thread_o *manager, sessionThreadFn fn, void *arg, const char *name,
                unsigned stackSize) {
    if (manager != nullptr)
        return manager->thrd_BeginNamedThread(manager, fn, arg, nullptr, name, stackSize);
    // Without a thread manager the name is dropped. The record goes on the heap because this
    // function may return before the new thread reads it; the thread frees it, or the failure
    // branch below when no thread was made.
    auto *start = static_cast<plainStart_t *>(VUD_MALLOC(sizeof(plainStart_t)));
    if (start == nullptr)
        return RC_NO_MEMORY;
    start->fn = fn;
    start->arg = arg;
    pthread_t tid;
    ThreadCreate c;
    c.thread = &tid;
    c.start = plainSessionThread;
    c.argument = start;
    c.stackSize = stackSize;
    int rc = psThreadCreate(&c);
    if (rc != 0)
        VUD_FREE(start);
    return rc;
}

// Each round prepares the resources of the connection to come before it waits in accept. A
// connection that fails costs only its own pool and comm object, and the loop goes on.
int acceptorLoop(acceptorObj_o *a, Thread_o *manager, void *) {
    acceptorObjPriv *p = a->priv;
    for (;;) {
        Comm_p *comm = nullptr;
        int pool = -1;
        int rc = createInboundCommObject(p, &comm, &pool);
        if (rc != 0)
            return rc;
        rc = commAcceptInbound(p->listenComm, &comm, p->acceptArg, 0, 0);
        if (rc == RC_LISTENER_STOPPED) {
            VUDP_DESTROY(pool);
            TRACE(TR_COMM, "Accept thread ending; Shutdown signaled\n");
            return 0;
        }
        if (rc != 0) {
            trLogDiagMsg(trSrcFile, __LINE__, TR_ERROR, "Error %d accepting inbound connection\n",
                         rc);
            VUDP_DESTROY(pool);
            continue;
        }
        TRACE(TR_COMM, "Incoming connection accepted\n");
        auto *arg = static_cast<sessionThreadArg_t *>(VUD_MALLOC(sizeof(sessionThreadArg_t)));
        if (arg == nullptr) {
            trLogDiagMsg(trSrcFile, __LINE__, TR_ERROR, "Error allocating %d bytes of memory.\n",
                         12);
            commClose(comm);
            VUDP_DESTROY(pool);
            continue;
        }
        arg->comm = comm;
        arg->poolHandle = pool;
        arg->userData = p->userData;
        // The option counts in units of 1024 bytes: 256 gives 262144. With the option unset, 0 is
        // passed on.
        unsigned stack = TEST_THREADSTACKSIZE.set ? (unsigned)TEST_THREADSTACKSIZE.number * 1024 : 0;
        rc = startThread(manager, p->sessionThread, arg, "Session Function", stack);
        // A started thread owns arg, the connection and the pool, so the loop must not touch them
        // after a 0. After a failure all three are still the loop's to release, the connection
        // before the pool its comm object came from.
        if (rc != 0) {
            commClose(comm);
            VUDP_DESTROY(pool);
            VUD_FREE(arg);
            trLogDiagMsg(trSrcFile, __LINE__, TR_GENERAL, "Error %d starting session thread.\n",
                         rc);
        }
    }
}

int acceptOneImpl(acceptorObj_o *a, Comm_p *comm, int, int) {
    return commAcceptInbound(a->priv->listenComm, &comm, a->priv->acceptArg, 0, 0);
}

int acceptorTermImpl(acceptorObj_o *a) {
    int rc = commTerminateInbound(a->priv->listenComm);
    if (rc != 0)
        trLogDiagMsg(trSrcFile, __LINE__, TR_ERROR,
                     "acceptorTerm: Error %d terminating connection\n", rc);
    return rc;
}

int acceptorGetValueImpl(acceptorObj_o *a, uint8_t kind, void *out) {
    if (kind == 1 || kind == 2)
        return commGetValue(a->priv->listenComm, kind, out);
    return 0;
}

// The session thread's common part: the session over the connection, the
// mode's work, then everything freed.  serve returns the thread's result.
template <typename Serve>
int runSession(void *argument, int noCommResult, Serve serve) {
    auto *arg = static_cast<sessionThreadArg_t *>(argument);
    if (arg->comm == nullptr) {
        if (arg->poolHandle != -1)
            VUDP_DESTROY(arg->poolHandle);
        VUD_FREE(arg);
        return noCommResult;
    }
    ZolVirtualServer *server = ZolVirtualServer::running();
    auto *session = new (std::nothrow) ZolVirtualServerSession(arg->comm, SESSION_BUFFER_SIZE);
    int rc = RC_NO_MEMORY;
    bool registered = false;
    // The tests run left to right and stop at the first failure. rc stays 102 when the session is
    // null or has failed, and takes the error of sessInit or sessSetOpenState when one of those
    // refuses. Registration comes last, so the else branch never has a session to unregister.
    if (session != nullptr && !session->sessFailed() && (rc = session->sessInit()) == 0 &&
        (rc = session->sessSetOpenState()) == 0 && server != nullptr &&
        (registered = server->registerSession(session))) {
        rc = serve(server, session);
        session->sessClose();
        server->unregisterSession(session);
    } else {
        TRACE(TR_SESSION, "Error: Insufficient memory\n");
        int crc = commClose(arg->comm);
        if (crc != 0)
            TRACE(TR_SESSION, "Error %d closing session\n", crc);
        // rc is still 0 when both session steps worked but no server was running or it refused the
        // registration; that must not pass for success, so it becomes 102.
        if (rc == 0)
            rc = RC_NO_MEMORY;
    }
    // The session keeps a pointer to the comm object, which came from the pool, so the session is
    // deleted before the pool is destroyed.
    delete session;
    if (arg->poolHandle != -1)
        VUDP_DESTROY(arg->poolHandle);
    VUD_FREE(arg);
    return rc;
}

} // namespace

// Builds an acceptor that is not yet listening: acceptorInit has to follow before acceptor or
// acceptOne is called. Each failure frees what was made so far and returns null.
acceptorObj_o *new_AcceptorObj(sessionThreadFn fn, void *userData, uint16_t method, int acceptArg,
                               int perConnection, int initArg, clientOptions *options) {
    int pool = VUDP_CREATE((unsigned)poolIncrement());
    if (pool == -1) {
        trLogDiagMsg(trSrcFile, __LINE__, TR_ERROR, "new_AcceptorObj: Error allocating memory pool\n");
        return nullptr;
    }
    auto *a = static_cast<acceptorObj_o *>(VUD_CALLOC(1, sizeof(acceptorObj_o)));
    if (a == nullptr) {
        VUDP_DESTROY(pool);
        return nullptr;
    }
    a->acceptorInit = acceptorInitImpl;
    a->acceptOne = acceptOneImpl;
    a->acceptor = acceptorLoop;
    a->acceptorTerm = acceptorTermImpl;
    a->acceptorGetValue = acceptorGetValueImpl;
    // priv points into the same allocation, so a single free releases both. A bytewise copy of the
    // object would still point at the original's private data.
    a->priv = &a->privData;
    acceptorObjPriv *p = a->priv;
    p->sessionThread = fn;
    p->userData = userData;
    p->poolHandle = pool;
    p->method = method;
    p->acceptArg = acceptArg;
    p->perConnection = perConnection;
    p->initArg = initArg;
    p->options = options;
    p->listenComm = commNewCommMethod(pool);
    if (p->listenComm == nullptr) {
        trLogDiagMsg(trSrcFile, __LINE__, TR_ERROR,
                     "new_AcceptorObj: Error: Insufficient memory to allocate comm object.\n");
        VUDP_DESTROY(pool);
        VUD_FREE(a);
        return nullptr;
    }
    p->listenComm->sock = -1;
    p->listenComm->sock6 = -1;
    return a;
}

// Frees memory only and does not stop a listener. After a successful acceptorInit, acceptorTerm
// must have been called and the accept thread must be done, because the pool destroyed here holds
// the comm object that thread uses.
void delete_AcceptorObj(acceptorObj_o *a) {
    if (a == nullptr)
        return;
    if (a->priv->poolHandle != -1)
        VUDP_DESTROY(a->priv->poolHandle);
    VUD_FREE(a);
}

int zimAcceptThread(void *arg) {
    auto *za = static_cast<ZimAccept_t *>(arg);
    // The loop's result is dropped and the post follows in any case, so a cleanup does not wait
    // forever when the loop has ended by itself after an error.
    za->acceptor->acceptor(za->acceptor, za->manager, za->name);
    // The cleanup frees the record after this post.
    pkPostCb(&za->ended);
    return 0;
}

namespace {
// Takes a partly built record: it was zeroed at allocation, so a null acceptor or name means not
// made yet. The condition bundle must be initialised, which is why a failing pkInitCb frees the
// record directly.
void freeAccept(ZimAccept_t *za) {
    if (za->acceptor != nullptr)
        delete_AcceptorObj(za->acceptor);
    if (za->name != nullptr)
        VUD_FREE(za->name);
    pkDeleteCb(&za->ended);
    VUD_FREE(za);
}
} // namespace

int zimStartAcceptor(Thread_o *manager, const char *name, sessionThreadFn fn, ZimAccept_t **out) {
    *out = nullptr;
    auto *za = static_cast<ZimAccept_t *>(VUD_CALLOC(1, sizeof(ZimAccept_t)));
    if (za == nullptr)
        return -1;
    if (pkInitCb(&za->ended, 0) != 0) {
        VUD_FREE(za);
        return -1;
    }
    za->manager = manager;
    za->name = static_cast<char *>(VUD_CALLOC(1, 64));
    if (za->name == nullptr) {
        freeAccept(za);
        return -1;
    }
    // At most 63 characters go into 64 zeroed bytes, so the name always ends in a null: one of 70
    // characters is cut to 63.
    strncpy(za->name, name, 63);
    za->acceptor = new_AcceptorObj(fn, nullptr, METHOD_INPROCESS, 0, 1, 0, nullptr);
    if (za->acceptor == nullptr || za->acceptor->acceptorInit(za->acceptor, za->name) != 0) {
        freeAccept(za);
        return -1;
    }
    // The acceptor is already initialised here, so it is terminated before it is freed.
    // zimAcceptThreadCleanup would not do: with no thread to post, it would wait without end.
    if (startThread(manager, zimAcceptThread, za, "Virtual Server ZIM Acceptor", 0) != 0) {
        za->acceptor->acceptorTerm(za->acceptor);
        freeAccept(za);
        return -1;
    }
    *out = za;
    return 0;
}

void zimAcceptThreadCleanup(ZimAccept_t *za) {
    if (za == nullptr)
        return;
    TRACE(TR_THREAD, "Cleaning up accept thread args.\n");
    za->acceptor->acceptorTerm(za->acceptor);
    // The accept loop has been told to end; its thread still reads the
    // acceptor until it has posted.
    pkAcquireMutex(za->ended.mutex);
    // The flag is tested again after each timed wait, so a timeout only leads to another round. If
    // the thread has posted already, there is no wait at all.
    while (za->ended.posted != 1)
        pkTimedWaitCb(&za->ended, 1000);
    pkReleaseMutex(za->ended.mutex);
    freeAccept(za);
}

int zimStartAcceptorThreads(Thread_o *manager, ZimAccept_t **objectSet, ZimAccept_t **lanFree,
                            ZimAccept_t **qz) {
    *objectSet = *lanFree = *qz = nullptr;
    int rc = zimStartAcceptor(manager, "VS_ObjectSetMode", vsObjectSetSessionThread, objectSet);
    if (rc != 0) {
        trLogDiagMsg(trSrcFile, __LINE__, TR_SESSION,
                     "Error %d starting object set accept thread.\n", rc);
        return rc;
    }
    rc = zimStartAcceptor(manager, "VS_LANFreeMode", vsLanFreeSessionThread, lanFree);
    if (rc != 0) {
        trLogDiagMsg(trSrcFile, __LINE__, TR_SESSION, "Error %d starting lanfree accept thread.\n",
                     rc);
        // The cleanup frees the record, so the caller's pointer is cleared next; a later
        // zimTerminateAcceptorThreads then skips it instead of freeing it twice.
        zimAcceptThreadCleanup(*objectSet);
        *objectSet = nullptr;
        return rc;
    }
    rc = zimStartAcceptor(manager, "VS_QZMode", vsQZSessionThread, qz);
    if (rc != 0) {
        trLogDiagMsg(trSrcFile, __LINE__, TR_SESSION,
                     "Error %d starting sorrel manager virtual server accept thread.\n", rc);
        zimAcceptThreadCleanup(*objectSet);
        zimAcceptThreadCleanup(*lanFree);
        *objectSet = *lanFree = nullptr;
        return rc;
    }
    return 0;
}

int zimTerminateAcceptorThreads(ZimAccept_t *objectSet, ZimAccept_t *lanFree, ZimAccept_t *qz) {
    zimAcceptThreadCleanup(objectSet);
    zimAcceptThreadCleanup(lanFree);
    zimAcceptThreadCleanup(qz);
    return 0;
}

int vsObjectSetSessionThread(void *argument) {
    return runSession(argument, RC_NO_MEMORY, [](ZolVirtualServer *server, ZolVirtualServerSession *s) {
        ZolVirtualServerSessionManager *mgr = server->vsGetSessionManager();
        return mgr != nullptr ? mgr->smExecuteSession(s) : RC_NO_MEMORY;
    });
}

int vsLanFreeSessionThread(void *argument) {
    runSession(argument, 0, [](ZolVirtualServer *, ZolVirtualServerSession *s) {
        ZolVsLanFreeProtocol protocol;
        protocol.ExecuteProtocol(s);
        pkTSD_setDonotSignal();
        return 0;
    });
    return 0;
}

// Unlike the object-set mode, which shares the server's manager, each session here gets a manager
// of its own, deleted as soon as the session has been served.
int vsQZSessionThread(void *argument) {
    return runSession(argument, RC_NO_MEMORY, [](ZolVirtualServer *, ZolVirtualServerSession *s) {
        auto *mgr = new (std::nothrow) ZolQZVirtualServerSessionManager();
        if (mgr == nullptr)
            return RC_NO_MEMORY;
        int rc = mgr->smExecuteSession(s);
        delete mgr;
        return rc;
    });
}
