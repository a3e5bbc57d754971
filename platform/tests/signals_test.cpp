// Signals: the installer, the set-up of the trap and catch signals, the trap
// handler and the shut-down wait.  What ends or aborts a process, or leaves
// it in signal exit for good, runs in a child process of its own.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <pthread.h>
#include <unistd.h>

#include "foundation/guarded_memory.h"
#include "platform/signals.h"
#include "platform/tests/signal_test_support.h"
#include "platform/thread_manager.h"
#include "platform/threads.h"

namespace {

void dummyHandler(int) {}

// Set by the C library itself on every handler it installs.
constexpr int restorerFlag = 0x04000000;

bool inTable(const int *table, int n, int s) {
    for (int i = 0; i < n; i++)
        if (table[i] == s)
            return true;
    return false;
}

sigset_t *catchSetOf(void *block) {
    return reinterpret_cast<sigset_t *>(static_cast<char *>(block) + PS_CATCH_SET_OFFSET);
}

sigset_t currentMask() {
    sigset_t m;
    pthread_sigmask(SIG_SETMASK, nullptr, &m);
    return m;
}

// Loops until told to stop; a SIGUSR1 ends it earlier.
void *loopUntilStopped(void *arg) {
    auto *stop = static_cast<std::atomic<bool> *>(arg);
    while (!stop->load())
        psThreadDelay(2);
    return nullptr;
}

// Says it is running, then waits for a signal: the kill of psThreadKill lands
// here and never inside a library call holding a lock of its own.
void *waitForTheKill(void *arg) {
    static_cast<std::atomic<bool> *>(arg)->store(true);
    for (;;)
        pause();
    return nullptr;
}

} // namespace

TEST(SignalInstaller, NullDefaultsOneIgnoresAnythingElseIsTheHandler) {
    SignalStateGuard guard;
    struct Case {
        psSignalHandler given;
        void (*expected)(int);
    } cases[] = {
        {nullptr, SIG_DFL},
        {reinterpret_cast<psSignalHandler>(1), SIG_IGN},
        {dummyHandler, dummyHandler},
    };
    for (const Case &c : cases) {
        // Start from something else each time, with a mask and a flag that
        // the installer must not keep.
        struct sigaction other = {};
        other.sa_handler = SIG_IGN;
        sigaddset(&other.sa_mask, SIGINT);
        other.sa_flags = SA_RESTART;
        if (c.expected == SIG_IGN)
            other.sa_handler = dummyHandler;
        ASSERT_EQ(0, sigaction(SIGUSR2, &other, nullptr));

        EXPECT_EQ(0, pkInstallSignalHandler(SIGUSR2, c.given));
        struct sigaction now = {};
        ASSERT_EQ(0, sigaction(SIGUSR2, nullptr, &now));
        EXPECT_EQ(c.expected, now.sa_handler);
        EXPECT_EQ(0, now.sa_flags & ~restorerFlag);
        EXPECT_FALSE(sigismember(&now.sa_mask, SIGINT));
    }
    EXPECT_NE(0, pkInstallSignalHandler(SIGKILL, dummyHandler));
}

TEST(SignalSetup, BuildsBothSetsBlocksTheCatchSignalsAndInstallsTheTrapHandler) {
    SignalStateGuard guard;
    sigset_t unblocked;
    sigemptyset(&unblocked);
    for (int s : sigCatchTable)
        sigaddset(&unblocked, s);
    sigaddset(&unblocked, SIGINT);
    pthread_sigmask(SIG_UNBLOCK, &unblocked, nullptr);

    void *block = nullptr;
    ASSERT_EQ(0, psSetupSignals(&block));
    ASSERT_NE(nullptr, block);

    // The trap set at byte 0, the catch set at byte 128, each exactly its
    // table.  SIGINT is in neither.
    sigset_t *traps = static_cast<sigset_t *>(block);
    sigset_t *catches = catchSetOf(block);
    for (int s = 1; s < NSIG; s++) {
        SCOPED_TRACE(s);
        EXPECT_EQ(inTable(trapCatchTable, PS_NUM_TRAPS, s), sigismember(traps, s) == 1);
        EXPECT_EQ(inTable(sigCatchTable, PS_NUM_CATCHES, s), sigismember(catches, s) == 1);
    }

    // Blocked here and in every thread started afterwards; SIGINT is not.
    sigset_t here = currentMask();
    sigset_t there;
    pthread_t t;
    ASSERT_EQ(0, pthread_create(
                     &t, nullptr,
                     [](void *out) -> void * {
                         pthread_sigmask(SIG_SETMASK, nullptr, static_cast<sigset_t *>(out));
                         return nullptr;
                     },
                     &there));
    pthread_join(t, nullptr);
    for (int s : sigCatchTable) {
        EXPECT_TRUE(sigismember(&here, s)) << s;
        EXPECT_TRUE(sigismember(&there, s)) << s;
    }
    EXPECT_FALSE(sigismember(&here, SIGINT));
    EXPECT_FALSE(sigismember(&there, SIGINT));

    for (int s : trapCatchTable) {
        struct sigaction now = {};
        sigaction(s, nullptr, &now);
        EXPECT_EQ(psTrapHandler, now.sa_handler) << s;
    }
    struct sigaction pipe = {};
    sigaction(SIGPIPE, nullptr, &pipe);
    EXPECT_EQ(SIG_IGN, pipe.sa_handler);

    VUD_FREE(block);
}

TEST(SignalSetup, AWriteToAClosedPipeFailsInsteadOfEndingTheProcess) {
    int status = inChild([] {
        void *block = nullptr;
        if (psSetupSignals(&block) != 0)
            return 1;
        int fds[2];
        if (pipe(fds) != 0)
            return 2;
        close(fds[0]);
        ssize_t n = write(fds[1], "x", 1);
        return (n == -1 && errno == EPIPE) ? 0 : 3;
    });
    EXPECT_CHILD_EXITED_OK(status);
}

TEST(TrapHandler, TheKillEndsOnlyTheThreadThatGetsIt) {
    SignalStateGuard guard;
    ASSERT_EQ(nullptr, thrdAnchorManager());
    void *block = nullptr;
    ASSERT_EQ(0, psSetupSignals(&block));

    std::atomic<bool> killedRunning{false}, stopOther{false};
    pthread_t killed, other;
    ASSERT_EQ(0, pthread_create(&killed, nullptr, waitForTheKill, &killedRunning));
    ASSERT_EQ(0, pthread_create(&other, nullptr, loopUntilStopped, &stopOther));
    while (!killedRunning.load())
        psThreadDelay(1);
    EXPECT_EQ(0, psThreadKill(killed, 0));

    void *value = nullptr;
    ASSERT_EQ(0, pthread_join(killed, &value));
    EXPECT_EQ(static_cast<void *>(&ThreadExitCode), value);

    // The other thread and the process go on.
    EXPECT_EQ(0, pthread_kill(other, 0));
    stopOther = true;
    ASSERT_EQ(0, pthread_join(other, &value));
    EXPECT_EQ(nullptr, value);
    VUD_FREE(block);
}

// In a child: threads on, the thread-specific data, and a thread manager made
// the anchor one; nullptr when no manager can be made.
static Thread_o *startAnchorManager() {
    psSetThreadMode(1);
    pkTSDinit();
    Thread_o *mgr = new_ThreadMgrObject(nullptr);
    if (mgr != nullptr)
        thrdSetAnchorManager(mgr);
    return mgr;
}

TEST(TrapHandler, AFaultInAWorkerAbortsTheProcess) {
    // A real invalid access, and each fatal trap raised in a worker of a
    // process with a thread manager.
    struct Case {
        const char *what;
        int signal; // 0: a real invalid memory access
    } cases[] = {
        {"invalid access", 0}, {"SIGSEGV", SIGSEGV}, {"SIGILL", SIGILL},   {"SIGFPE", SIGFPE},
        {"SIGBUS", SIGBUS},    {"SIGTRAP", SIGTRAP}, {"SIGABRT", SIGABRT},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        static int faultSignal;
        faultSignal = c.signal;
        int status = inChild([] {
            Thread_o *mgr = startAnchorManager();
            if (mgr == nullptr)
                return 1;
            auto fault = [](void *) -> int {
                if (faultSignal == 0) {
                    static volatile uintptr_t address = 16;
                    *reinterpret_cast<volatile int *>(address) = 1;
                } else {
                    pthread_kill(pthread_self(), faultSignal);
                }
                return 0;
            };
            if (mgr->thrd_BeginNamedThread(mgr, fault, nullptr, nullptr, "faulty", 0) != 0)
                return 2;
            sleep(5);
            return 3; // the process should be gone by now
        });
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGABRT) << describeStatus(status);
    }
}

TEST(ShutdownWait, EachCatchSignalEndsTheWaitAndLocksStopForGood) {
    for (int sig : sigCatchTable) {
        SCOPED_TRACE(sig);
        static int sent;
        sent = sig;
        int status = inChild([] {
            Thread_o *mgr = startAnchorManager();
            if (mgr == nullptr)
                return 1;

            // A worker takes a mutex and keeps it, then asks for the
            // shut-down; SIGTERM through the shut-down event.
            static MutexDesc *held;
            static pthread_mutex_t plain;
            held = pkCreateMutex();
            psMutexInit(&plain, nullptr, "plain");
            static std::atomic<bool> stop{false};
            auto worker = [](void *) -> void * {
                pkAcquireMutex(held);
                psMutexLock(&plain, 1);
                if (sent == SIGTERM)
                    psSignalShutdownEvent();
                else
                    kill(getpid(), sent);
                while (!stop)
                    psThreadDelay(2);
                return nullptr;
            };
            pthread_t t;
            if (pthread_create(&t, nullptr, worker, nullptr) != 0)
                return 2;
            if (mgr->thrd_WaitforShutdown(mgr) != 0)
                return 3;
            if (getGlobalInSignal() != 1)
                return 4;

            // The worker still holds both; taking them returns at once.
            if (pkAcquireMutex(held) != 0 || psMutexLock(&plain, 1) != 0 ||
                psMutexTryLock(&plain) != 0)
                return 5;
            int fromOther = -1;
            pthread_t o;
            pthread_create(
                &o, nullptr,
                [](void *r) -> void * {
                    *static_cast<int *>(r) = psMutexLock(&plain, 1) | pkAcquireMutex(held);
                    return nullptr;
                },
                &fromOther);
            pthread_join(o, nullptr);
            if (fromOther != 0)
                return 6;

            // Switching the mode again does not leave signal exit.
            psSetThreadMode(1);
            if (getGlobalInSignal() != 1 || psMutexLock(&plain, 1) != 0)
                return 7;
            stop = true;
            pthread_join(t, nullptr);
            return 0;
        });
        EXPECT_CHILD_EXITED_OK(status);
    }
}

TEST(ShutdownWait, WithoutASignalSetItFailsAtOnce) {
    EXPECT_EQ(-1, psWaitShutdown(nullptr));
    EXPECT_EQ(0, getGlobalInSignal());
}

TEST(SignalProcess, OnlyEventOneSendsTheShutdownSignal) {
    int status = inChild([] {
        psSetThreadMode(1);
        void *block = nullptr;
        if (psSetupSignals(&block) != 0)
            return 1;
        auto termPending = [] {
            sigset_t pending;
            sigpending(&pending);
            return sigismember(&pending, SIGTERM) == 1;
        };
        for (int event : {0, 2, -1, 15}) {
            psSignalProcess(event);
            if (termPending())
                return 10 + (event & 0xf);
        }
        if (psSignalProcess(1) != 0 || !termPending())
            return 2;
        // It is taken by the shut-down wait.
        return psWaitShutdown(block) == 0 ? 0 : 3;
    });
    EXPECT_CHILD_EXITED_OK(status);
}
