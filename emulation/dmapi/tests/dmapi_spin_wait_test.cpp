// The short poll before a side sleeps on its socket: it ends at a message,
// at the other end's close and at its bound, and its habit follows what
// the waits found.
#include "emulation/dmapi/spin_wait.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <thread>
#include <unistd.h>

using namespace dmemu;

namespace {

TEST(DmapiSpinWait, PollEndsAtAMessageAtTheOtherEndsCloseOrAtItsBound) {
    if (sysconf(_SC_NPROCESSORS_ONLN) < 2)
        GTEST_SKIP() << "one processor: nothing is polled";
    struct Case {
        const char *what;
        int sendAfterMicros; // -1 nothing sent
        bool closeInstead;
        unsigned bound;
        bool readable;
    } cases[] = {
        {"a message already there", 0, false, 1000, true},
        {"a message that comes while polling", 2000, false, 2000000, true},
        {"the other end closed meanwhile", 2000, true, 2000000, true},
        {"nothing comes", -1, false, 3000, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        int sv[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv), 0);
        std::thread other([&] {
            if (c.sendAfterMicros < 0)
                return;
            usleep(static_cast<useconds_t>(c.sendAfterMicros));
            if (c.closeInstead)
                close(sv[1]);
            else
                EXPECT_EQ(send(sv[1], "m", 1, 0), 1);
        });
        if (c.sendAfterMicros == 0)
            other.join(); // sent before the poll starts
        uint64_t from = spinClockMicros();
        bool got = spinUntilReadable(sv[0], c.bound);
        uint64_t took = spinClockMicros() - from;
        if (other.joinable())
            other.join();
        EXPECT_EQ(got, c.readable);
        if (c.readable) {
            EXPECT_LT(took, c.bound) << "a poll that found its message went on";
        } else {
            EXPECT_GE(took, c.bound) << "a poll that found nothing ended early";
        }
        char b;
        if (c.readable && !c.closeInstead) {
            EXPECT_EQ(recv(sv[0], &b, 1, MSG_DONTWAIT), 1) << "the poll took the message";
        }
        close(sv[0]);
        if (!c.closeInstead)
            close(sv[1]);
    }
}

// A habit polls until several waits in a row found nothing soon (one late
// message on a loaded machine does not stop it), then every 16th wait only,
// so that a wait which slept (and so also took a wake-up) does not stop it
// for good; a message that came soon brings it back.
TEST(DmapiSpinWait, AHabitPollsWhileMessagesComeSoon) {
    SpinHabit h;
    EXPECT_TRUE(h.shouldSpin()) << "a new connection polls";
    for (int i = 0; i < 3; i++) {
        h.came(false);
        EXPECT_TRUE(h.shouldSpin()) << "stopped after " << i + 1 << " late messages";
    }
    h.came(true);
    for (int i = 0; i < 3; i++)
        h.came(false);
    EXPECT_TRUE(h.shouldSpin()) << "a message that came soon started the count again";
    h.came(false);
    int polled = 0;
    for (int i = 0; i < 32; i++)
        polled += h.shouldSpin();
    EXPECT_EQ(polled, 2) << "after four late messages only every 16th wait polls";
    h.came(true);
    EXPECT_TRUE(h.shouldSpin()) << "a message that came soon brings the poll back";
    EXPECT_TRUE(h.shouldSpin());
}

} // namespace
