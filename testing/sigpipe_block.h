// Test helper: SIGPIPE blocked in the test's thread while the test writes to
// connections its partner may have closed, so that a write fails with EPIPE
// instead of ending the test program.
#pragma once

#include <csignal>
#include <ctime>
#include <pthread.h>

namespace vudtest {

class SigpipeBlock {
public:
    // Blocks SIGPIPE in the calling thread and keeps the mask it had.
    void block() {
        sigset_t pipe = pipeSet();
        pthread_sigmask(SIG_BLOCK, &pipe, &old_);
    }
    // Takes off any SIGPIPE raised meanwhile, then puts the old mask back.
    void restore() {
        sigset_t pipe = pipeSet();
        timespec zero{0, 0};
        while (sigtimedwait(&pipe, nullptr, &zero) == SIGPIPE) {
        }
        pthread_sigmask(SIG_SETMASK, &old_, nullptr);
    }

private:
    static sigset_t pipeSet() {
        sigset_t pipe;
        sigemptyset(&pipe);
        sigaddset(&pipe, SIGPIPE);
        return pipe;
    }
    sigset_t old_;
};

} // namespace vudtest
