// Test support: a test's hold of the DMAPI broker (the test hook
// OP_EMU_HOLD_PUNCH).  On reaching the step it was asked to hold at, the
// broker writes a byte into dir/held, and it goes on once a byte comes
// through dir/go.
#pragma once

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "emulation/dmapi/test_seam.h"
#include "emulation/dmapi/wire.h"

namespace vudtest {

// Asks the broker to hold at where (0: its next leased punch; the hook
// tells the others), for where 3 and above after the after-th file of the
// request.  dir is made when missing, its two pipes anew.
inline void holdInBroker(const std::string &dir, uint8_t where = 0, uint32_t after = 1) {
    mkdir(dir.c_str(), 0700);
    unlink((dir + "/held").c_str());
    unlink((dir + "/go").c_str());
    ASSERT_EQ(0, mkfifo((dir + "/held").c_str(), 0600)) << strerror(errno);
    ASSERT_EQ(0, mkfifo((dir + "/go").c_str(), 0600)) << strerror(errno);
    dmemu::Writer w;
    w.str(dir);
    if (where != 0)
        w.u8(where);
    if (where >= 3)
        w.u32(after);
    std::vector<uint8_t> body = w.data(), reply;
    ASSERT_EQ(0, dmemu::hookRequest(dmemu::OP_EMU_HOLD_PUNCH, body, reply)) << strerror(errno);
}

// True once the broker holds (its byte came through dir/held) within ms.
inline bool brokerHeld(const std::string &dir, int ms) {
    int held = open((dir + "/held").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (held < 0)
        return false;
    struct pollfd q = {held, POLLIN, 0};
    char c = 0;
    bool in = poll(&q, 1, ms) == 1 && read(held, &c, 1) == 1;
    close(held);
    return in;
}

// Lets the held step go on: true once a byte went through dir/go.  The
// broker (process broker) opens go once it has written held, unless it
// died meanwhile.
inline bool releaseBroker(const std::string &dir, pid_t broker) {
    int go = -1;
    for (int i = 0; go < 0 && i < 1000 && kill(broker, 0) == 0; i++) {
        go = open((dir + "/go").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (go < 0)
            usleep(10000);
    }
    bool sent = go >= 0 && write(go, "g", 1) == 1;
    if (go >= 0)
        close(go);
    return sent;
}

} // namespace vudtest
