// A forked child process that a test talks to through two pipes, one byte
// at a time; its exit code is its verdict.
#pragma once

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

namespace vudtest {

struct Child {
    pid_t pid = -1;
    int toChild = -1;   // parent writes
    int fromChild = -1; // parent reads

    template <typename Body> void start(Body body) {
        int down[2], up[2];
        ASSERT_EQ(0, pipe(down));
        ASSERT_EQ(0, pipe(up));
        pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            close(down[1]);
            close(up[0]);
            _exit(body(down[0], up[1]));
        }
        close(down[0]);
        close(up[1]);
        toChild = down[1];
        fromChild = up[0];
    }
    // Waits up to ms for one byte from the child; 0 when none came.
    char receive(int ms = 5000) {
        struct pollfd p = {fromChild, POLLIN, 0};
        char c = 0;
        if (poll(&p, 1, ms) == 1 && read(fromChild, &c, 1) == 1)
            return c;
        return 0;
    }
    void send(char c) { ASSERT_EQ(1, write(toChild, &c, 1)); }
    int finish() {
        close(toChild);
        close(fromChild);
        int status = 0;
        if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status))
            return -1;
        return WEXITSTATUS(status);
    }
};

// From the child: one byte to the parent; the child ends with 90 when the
// parent is gone.
inline void tell(int fd, char c) {
    if (write(fd, &c, 1) != 1)
        _exit(90);
}

} // namespace vudtest
