// Signals: the plain installer, the trap handler, the set-up of the trap and
// catch signals and the shut-down wait.
#include "platform/signals.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <pthread.h>

#include "foundation/guarded_memory.h"
#include "messages/trace.h"
#include "platform/platform_functions.h"
#include "platform/thread_manager.h"
#include "platform/threads.h"

static const char trSrcFile[] = __FILE_NAME__;

static_assert(sizeof(sigset_t) <= PS_CATCH_SET_OFFSET, "a signal set fits half of the block");

const int trapCatchTable[PS_NUM_TRAPS] = {SIGILL,  SIGFPE,  SIGBUS, SIGSEGV,
                                          SIGUSR1, SIGABRT, SIGTRAP};
const int sigCatchTable[PS_NUM_CATCHES] = {SIGQUIT, SIGTERM, SIGPWR, SIGXCPU, SIGXFSZ};

int32_t ThreadExitCode = 0;

namespace {

sigset_t *trapSet(void *block) {
    return static_cast<sigset_t *>(block);
}

sigset_t *catchSet(void *block) {
    return reinterpret_cast<sigset_t *>(static_cast<char *>(block) + PS_CATCH_SET_OFFSET);
}

const char *shutdownSignalName(int signal) {
    switch (signal) {
    case SIGINT:
        return "SIGINT";
    case SIGQUIT:
        return "SIGQUIT";
    case SIGTERM:
        return "SIGTERM";
    default:
        return "";
    }
}

} // namespace

int pkInstallSignalHandler(int signal, psSignalHandler handler) {
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;
    if (handler == nullptr)
        sa.sa_handler = SIG_DFL;
    else if (handler == reinterpret_cast<psSignalHandler>(1))
        sa.sa_handler = SIG_IGN;
    else
        sa.sa_handler = handler;
    return sigaction(signal, &sa, nullptr);
}

int psSetupSignals(void **block) {
    if (block != nullptr)
        *block = nullptr;
    pkInstallSignalHandler(SIGPIPE, reinterpret_cast<psSignalHandler>(1));
    psSignalInit();

    void *b = VUD_CALLOC(1, PS_SIGNAL_BLOCK_SIZE);
    if (b == nullptr)
        return -1;
    int rc = sigemptyset(trapSet(b));
    for (int s : trapCatchTable)
        rc |= sigaddset(trapSet(b), s);
    rc |= sigemptyset(catchSet(b));
    for (int s : sigCatchTable)
        rc |= sigaddset(catchSet(b), s);

    // Threads started from here on inherit the mask: only the thread in
    // psWaitShutdown ever takes a catch signal.
    rc |= pthread_sigmask(SIG_BLOCK, catchSet(b), nullptr);

    if (rc == 0) {
        for (int s : trapCatchTable) {
            if (pkInstallSignalHandler(s, psTrapHandler) != 0) {
                trLogDiagMsg(trSrcFile, __LINE__, TR_THREAD,
                             "Unable to establish handler for trap %d.\n", s);
                rc = -1;
                break;
            }
        }
    }
    if (block != nullptr)
        *block = b;
    else
        VUD_FREE(b);
    return rc;
}

void psTrapHandler(int signal) {
    Thread_o *mgr = thrdAnchorManager();
    const char *name = "Unknown";
    if (mgr != nullptr && mgr->thrd_returnThreadName != nullptr)
        name = mgr->thrd_returnThreadName(mgr);

    TRACE(TR_THREAD, "%s thread %p terminating on signal %d\n", name,
          reinterpret_cast<void *>(pthread_self()), signal);

    if (signal == SIGUSR1) {
        // The kill of psThreadKill: this thread ends, the process goes on.
        // psThreadExit runs the thread's clean-ups, so its descriptor and
        // its thread-specific slot are given back.
        psThreadExit(&ThreadExitCode, 0);
    }

    trLogDiagMsg(trSrcFile, __LINE__, TR_GENERAL, "%s thread, fatal error, signal %d\n", name,
                 signal);
    pkInstallSignalHandler(SIGABRT, nullptr);
    abort();
}

int psWaitShutdown(void *block) {
    if (block == nullptr)
        return -1;
    int signal = 0;
    int rc;
    for (;;) {
        rc = sigwait(catchSet(block), &signal);
        int e = errno;
        TRACE(TR_THREAD,
              "psWaitShutdown: sigwait returned(%d), reason(%s), errno(%d), reason(%s)\n", rc,
              strerror(rc), e, strerror(e));
        if (rc != EINTR)
            break;
        TRACE(TR_THREAD, "psWaitShutdown: continue waiting...\n");
    }

    // From now on every mutex call is a no-op: this thread must never block
    // on a lock held by a thread that is being ended.
    psSetInSignalExit();

    if (rc != 0) {
        trLogDiagMsg(trSrcFile, __LINE__, TR_THREAD, "sigwait failed in pkWaitshutdown.\n");
        return -1;
    }
    TRACE(TR_THREAD, "PELK shutting down, signal %s (%d) \n", shutdownSignalName(signal), signal);
    return 0;
}

int psSignalShutdownEvent() {
    return kill(psGetMainPID(), SIGTERM);
}

int psSignalProcess(int event) {
    if (event == 1)
        return psSignalShutdownEvent();
    TRACE(TR_THREAD, "Called with invalid signal (%d).\n", event);
    return 0;
}
