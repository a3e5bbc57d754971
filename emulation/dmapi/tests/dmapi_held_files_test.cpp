// The broker's held descriptors of files checked lately: a held file with a
// link is vouched for, one that lost its link is let go at once (so that its
// inode can end), and none is held past its time or beyond the slots.
#include "emulation/dmapi/held_files.h"
#include "emulation/dmapi/tests/dmapi_fixture.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace dmemu;
using namespace dmtest;

namespace {

struct HeldFilesTest : ::testing::Test {
    void SetUp() override {
        dir = makeTempDir("held");
        ASSERT_FALSE(dir.empty());
    }
    void TearDown() override {
        std::string cmd = "rm -rf '" + dir + "'";
        if (std::system(cmd.c_str()) != 0)
            ADD_FAILURE() << cmd;
    }
    // A new file's descriptor (O_PATH) and inode.
    int file(const std::string &name, uint64_t *ino) {
        std::string p = dir + "/" + name;
        writeFile(p, "x");
        int fd = open(p.c_str(), O_PATH | O_CLOEXEC);
        struct stat st;
        EXPECT_EQ(fstat(fd, &st), 0);
        *ino = st.st_ino;
        return fd;
    }
    // Whether the descriptor is still open in this process.
    static bool open_(int fd) { return fcntl(fd, F_GETFD) >= 0; }
    std::string dir;
};

TEST_F(HeldFilesTest, AFileIsVouchedForOnlyWhileItHasALinkAndItsTime) {
    struct Case {
        const char *what;
        bool unlinkBeforeOffer, unlinkAfter, relinked;
        int64_t askAfterMs;
        bool linked;
    } cases[] = {
        {"held and linked", false, false, false, 10, true},
        {"removed after it was held", false, true, false, 10, false},
        {"renamed: still linked", false, false, true, 10, true},
        {"removed before it was offered", true, false, false, 10, false},
        {"unused past its time", false, false, false, HeldFiles::kHoldMs, false},
    };
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        HeldFiles h;
        std::string name = "f" + std::to_string(n++);
        uint64_t ino = 0;
        int fd = file(name, &ino);
        ASSERT_GE(fd, 0);
        if (c.unlinkBeforeOffer) {
            ASSERT_EQ(unlink((dir + "/" + name).c_str()), 0);
        }
        h.offer(7, ino, 1, fd, 1000);
        EXPECT_EQ(h.held(), c.unlinkBeforeOffer ? 0u : 1u);
        if (c.unlinkBeforeOffer) {
            EXPECT_FALSE(open_(fd)) << "a file without a link was held";
        }
        if (c.unlinkAfter) {
            ASSERT_EQ(unlink((dir + "/" + name).c_str()), 0);
        }
        if (c.relinked) {
            ASSERT_EQ(rename((dir + "/" + name).c_str(), (dir + "/" + name + ".moved").c_str()), 0);
        }
        EXPECT_EQ(h.linked(7, ino, 1, 1000 + c.askAfterMs), c.linked);
        // The descriptor a caller may use in place of opening the handle:
        // the one offered, only while it is vouched for.
        EXPECT_EQ(h.linkedFd(7, ino, 1, 1000 + c.askAfterMs), c.linked ? fd : -1);
        // With the status its check read: the held file's.
        struct stat st {};
        EXPECT_EQ(h.linkedFd(7, ino, 1, 1000 + c.askAfterMs, &st), c.linked ? fd : -1);
        if (c.linked) {
            EXPECT_EQ(static_cast<uint64_t>(st.st_ino), ino);
            EXPECT_EQ(st.st_size, 1);
        }
        EXPECT_FALSE(h.linked(8, ino, 1, 1000)) << "another file system's file";
        EXPECT_FALSE(h.linked(7, ino, 2, 1000)) << "another generation of the inode";
        EXPECT_EQ(h.held(), c.linked ? 1u : 0u) << "a file not vouched for is still held";
        if (!c.linked) {
            EXPECT_FALSE(open_(fd));
        }
    }
}

TEST_F(HeldFilesTest, NoMoreThanItsSlotsAndDropsByFileAndFileSystem) {
    HeldFiles h;
    std::vector<uint64_t> inos;
    std::vector<int> fds;
    for (size_t i = 0; i < HeldFiles::kSlots + 4; i++) {
        uint64_t ino = 0;
        fds.push_back(file("s" + std::to_string(i), &ino));
        inos.push_back(ino);
        h.offer(i % 2 ? 2 : 1, ino, 1, fds.back(), static_cast<int64_t>(100 + i));
    }
    EXPECT_EQ(h.held(), HeldFiles::kSlots);
    // (Descriptor numbers are used again: the files tell which are held.)
    int64_t now = 100 + static_cast<int64_t>(HeldFiles::kSlots);
    for (size_t i = 0; i < 4; i++)
        EXPECT_FALSE(h.linked(i % 2 ? 2 : 1, inos[i], 1, now)) << "the oldest gave way, " << i;
    EXPECT_EQ(h.held(), HeldFiles::kSlots);
    EXPECT_TRUE(h.linked(1, inos[4], 1, now));
    h.drop(1, inos[4], 1);
    EXPECT_FALSE(h.linked(1, inos[4], 1, now));
    EXPECT_TRUE(h.linked(2, inos[5], 1, now));
    h.dropFs(2);
    EXPECT_FALSE(h.linked(2, inos[5], 1, now));
    EXPECT_TRUE(h.linked(1, inos[6], 1, now));
    EXPECT_EQ(h.held(), HeldFiles::kSlots / 2 - 1) << "the other file system's and the dropped one went";
    h.expire(now + HeldFiles::kHoldMs + 100);
    EXPECT_EQ(h.held(), 0u);
    for (int fd : fds)
        EXPECT_FALSE(open_(fd)) << "a descriptor was left open";
}

// What gives way and what expires goes by the last use, not by the offer:
// a file checked again stays while the one unused longest goes, and a
// descriptor taken, dropped or found without a link leaves the order of
// the others whole.
TEST_F(HeldFilesTest, TheFileUnusedLongestGivesWayAndExpiresFirst) {
    const int64_t hold = 100;
    HeldFiles h(3, hold);
    uint64_t a, b, c, d, e;
    int fa = file("ua", &a), fb = file("ub", &b), fc = file("uc", &c);
    h.offer(1, a, 1, fa, 10);
    h.offer(1, b, 1, fb, 20);
    h.offerQuiet(1, c, 1, fc, 30);
    EXPECT_TRUE(h.linked(1, a, 1, 40)); // a is now the newest
    int fd = file("ud", &d);
    h.offer(1, d, 1, fd, 50);
    EXPECT_FALSE(open_(fb)) << "b was unused longest";
    EXPECT_TRUE(open_(fa));
    EXPECT_EQ(h.held(), 3u);
    // c taken by its punch: its slot is free, nobody else gives way.
    int taken = h.takeQuiet(1, c, 1, 60);
    EXPECT_EQ(taken, fc);
    close(taken);
    int fe = file("ue", &e);
    h.offer(1, e, 1, fe, 70);
    EXPECT_EQ(h.held(), 3u);
    EXPECT_TRUE(open_(fa));
    // Expiry by the last use: a (40) goes before d (50) and e (70).
    h.expire(40 + hold);
    EXPECT_FALSE(open_(fa));
    EXPECT_EQ(h.held(), 2u);
    EXPECT_TRUE(h.linked(1, d, 1, 40 + hold)); // d used again
    h.expire(70 + hold);
    EXPECT_FALSE(h.linked(1, e, 1, 70 + hold));
    EXPECT_TRUE(h.linked(1, d, 1, 70 + hold)) << "used at 140, not past its time";
    // Removed: let go at its check; what is left is still in order.
    ASSERT_EQ(unlink((dir + "/ud").c_str()), 0);
    h.newLook();
    EXPECT_FALSE(h.linked(1, d, 1, 150));
    EXPECT_EQ(h.held(), 0u);
    // A table resized lets everything go and holds its new number.
    uint64_t x[4];
    int fx[4];
    for (int i = 0; i < 4; i++) {
        fx[i] = file("x" + std::to_string(i), &x[i]);
        h.offer(2, x[i], 1, fx[i], 200 + i);
    }
    EXPECT_EQ(h.held(), 3u);
    h.resize(4);
    EXPECT_EQ(h.held(), 0u);
    for (int i = 0; i < 4; i++) {
        EXPECT_FALSE(open_(fx[i]));
        int fy = file("y" + std::to_string(i), &x[i]);
        h.offer(2, x[i], 1, fy, 300);
    }
    EXPECT_EQ(h.held(), 4u);
}

// The checks of one look share one fstat of a held file; the next look
// sees what changed meanwhile (a removal, a new size).
TEST_F(HeldFilesTest, ALookAtAHeldFileServesItsChecksUntilTheNextLook) {
    HeldFiles h;
    uint64_t ino = 0;
    int fd = file("look", &ino);
    h.offer(7, ino, 1, fd, 1000);
    h.newLook();
    struct stat st {};
    ASSERT_EQ(h.linkedFd(7, ino, 1, 1000, &st), fd);
    EXPECT_EQ(st.st_size, 1);
    writeFile(dir + "/look", "longer");
    ASSERT_EQ(h.linkedFd(7, ino, 1, 1001, &st), fd);
    EXPECT_EQ(st.st_size, 1) << "the same look's status";
    h.newLook();
    ASSERT_EQ(h.linkedFd(7, ino, 1, 1002, &st), fd);
    EXPECT_EQ(st.st_size, 6) << "a new look saw the write";
    ASSERT_EQ(unlink((dir + "/look").c_str()), 0);
    h.newLook();
    EXPECT_EQ(h.linkedFd(7, ino, 1, 1003, &st), -1) << "a new look saw the removal";
    EXPECT_FALSE(open_(fd)) << "and let the descriptor go";
    EXPECT_EQ(h.held(), 0u);
}

// A prepare's event-free descriptor: it serves the checks like any held one,
// an O_PATH descriptor offered later does not take its place, and the punch
// takes it once; one of a file that lost its link, or past its time, is
// closed and given to nobody.
TEST_F(HeldFilesTest, APreparesQuietDescriptorIsTakenOnceByItsPunch) {
    struct Case {
        const char *what;
        bool offerPathAfter, unlinkBefore;
        int64_t takeAfterMs;
        bool taken;
    } cases[] = {
        {"held, then taken", false, false, 10, true},
        {"an O_PATH descriptor offered meanwhile", true, false, 10, true},
        {"removed before the punch", false, true, 10, false},
        {"unused past its time", false, false, HeldFiles::kHoldMs, false},
    };
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        HeldFiles h;
        std::string name = "q" + std::to_string(n++);
        uint64_t ino = 0;
        int path = file(name, &ino);
        ASSERT_GE(path, 0);
        close(path);
        int quiet = open((dir + "/" + name).c_str(), O_RDWR | O_CLOEXEC);
        ASSERT_GE(quiet, 0);
        h.offerQuiet(7, ino, 1, quiet, 1000);
        EXPECT_EQ(h.linkedFd(7, ino, 1, 1000), quiet) << "the quiet one serves the checks";
        if (c.offerPathAfter) {
            int other = open((dir + "/" + name).c_str(), O_PATH | O_CLOEXEC);
            h.offer(7, ino, 1, other, 1000);
            EXPECT_FALSE(open_(other)) << "the O_PATH one was kept beside or over the quiet one";
            EXPECT_EQ(h.linkedFd(7, ino, 1, 1000), quiet);
        }
        if (c.unlinkBefore) {
            ASSERT_EQ(unlink((dir + "/" + name).c_str()), 0);
        }
        EXPECT_EQ(h.takeQuiet(7, ino, 2, 1000), -1) << "another generation's";
        int got = h.takeQuiet(7, ino, 1, 1000 + c.takeAfterMs);
        EXPECT_EQ(got, c.taken ? quiet : -1);
        EXPECT_EQ(h.held(), 0u) << "still held after its punch took it";
        EXPECT_EQ(open_(quiet), c.taken) << "a descriptor given to nobody stayed open";
        EXPECT_EQ(h.takeQuiet(7, ino, 1, 1000 + c.takeAfterMs), -1) << "taken twice";
        if (got >= 0)
            close(got);
    }
}

} // namespace
