// Fixtures for tests that change the signal state of the process: a guard
// that puts the handlers and the calling thread's mask back, and a runner for
// checks that must end in a child process of their own.
#pragma once

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

// Saves the handlers of the trap signals and SIGPIPE and the calling
// thread's signal mask; puts them back when it goes.
class SignalStateGuard {
public:
    SignalStateGuard() {
        for (int s = 1; s < NSIG; s++)
            if (watched(s))
                sigaction(s, nullptr, &saved_[s]);
        pthread_sigmask(SIG_SETMASK, nullptr, &mask_);
    }
    ~SignalStateGuard() {
        for (int s = 1; s < NSIG; s++)
            if (watched(s))
                sigaction(s, &saved_[s], nullptr);
        pthread_sigmask(SIG_SETMASK, &mask_, nullptr);
    }

private:
    static bool watched(int s) {
        switch (s) {
        case SIGILL:
        case SIGFPE:
        case SIGBUS:
        case SIGSEGV:
        case SIGUSR1:
        case SIGUSR2:
        case SIGABRT:
        case SIGTRAP:
        case SIGPIPE:
            return true;
        default:
            return false;
        }
    }
    struct sigaction saved_[NSIG] = {};
    sigset_t mask_;
};

// Runs body in a forked child and returns the child's wait status.  The child
// ends with body's result; it is killed by SIGALRM when it takes longer than
// ten seconds.
template <class F> int inChild(F body) {
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        alarm(10);
        int rc = body();
        _exit(rc);
    }
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid)
        return -1;
    return status;
}

inline std::string describeStatus(int status) {
    if (status == -1)
        return "no child";
    if (WIFEXITED(status))
        return "exited with " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status))
        return std::string("killed by signal ") + std::to_string(WTERMSIG(status)) + " (" +
               strsignal(WTERMSIG(status)) + ")";
    return "status " + std::to_string(status);
}

#define EXPECT_CHILD_EXITED_OK(status)                                                             \
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << describeStatus(status)
