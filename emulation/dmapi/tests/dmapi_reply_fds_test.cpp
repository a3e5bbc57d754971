// The receive of a reply's descriptors against a broken or hostile peer:
// one side of a socketpair sends what a broker should not (descriptors cut
// by the kernel, more or fewer than its trailer counts, a file named twice,
// out of range, or not asking), and the other keeps none of them: every
// descriptor received is closed, none leaks, and what is kept is
// close-on-exec.
#include "emulation/dmapi/reply_fds.h"
#include "testing/open_descriptors.h"

#include <gtest/gtest.h>

#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

using namespace dmemu;

namespace {

// Sends body with fds (one SCM_RIGHTS message) on sock.
bool sendWith(int sock, const std::vector<uint8_t> &body, const std::vector<int> &fds) {
    struct iovec iov = {const_cast<uint8_t *>(body.data()), body.size()};
    struct msghdr mh = {};
    mh.msg_iov = &iov;
    mh.msg_iovlen = 1;
    std::vector<char> control(CMSG_SPACE(fds.size() * sizeof(int)) + 8, 0);
    if (!fds.empty()) {
        mh.msg_control = control.data();
        mh.msg_controllen = CMSG_SPACE(fds.size() * sizeof(int));
        struct cmsghdr *c = CMSG_FIRSTHDR(&mh);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_RIGHTS;
        c->cmsg_len = CMSG_LEN(fds.size() * sizeof(int));
        std::memcpy(CMSG_DATA(c), fds.data(), fds.size() * sizeof(int));
    }
    return sendmsg(sock, &mh, MSG_NOSIGNAL) == static_cast<ssize_t>(body.size());
}

TEST(DmapiReplyFds, AReplyOfSeveralFilesKeepsTheirDescriptorsOnlyWhenItsTrailerMatches) {
    struct Case {
        const char *what;
        unsigned sent;                 // descriptors sent with the message
        std::vector<uint32_t> trailer; // the count, then the file of each
        unsigned files;                // files of the request
        std::vector<bool> wanted;      // empty: every file asked
        bool cutOrLong;                // the trailer cut by a byte (or one byte long)
        bool received;                 // the receive itself succeeds
        bool claimed;
    } cases[] = {
        {"each file its own", 3, {3, 0, 1, 2}, 3, {}, false, true, true},
        {"some files none", 2, {2, 0, 2}, 3, {true, false, true}, false, true, true},
        {"no descriptor, none counted", 0, {0}, 2, {}, false, true, true},
        {"fewer counted than came", 3, {2, 0, 1}, 3, {}, false, true, false},
        {"more counted than came", 2, {3, 0, 1, 2}, 3, {}, false, true, false},
        {"a file named twice", 3, {3, 0, 0, 1}, 3, {}, false, true, false},
        {"files out of order", 2, {2, 1, 0}, 3, {}, false, true, false},
        {"a file beyond the request", 2, {2, 0, 5}, 3, {}, false, true, false},
        {"a file that did not ask", 2, {2, 0, 1}, 3, {true, false, true}, false, true, false},
        {"more descriptors than files", 4, {4, 0, 1, 2, 3}, 3, {}, false, true, false},
        {"a trailer cut short", 2, {2, 0, 1}, 3, {}, true, true, false},
        {"more than a reply carries (cut by the kernel)", 1 + kReplyFdsMax + 3, {0}, 3, {},
         false, false, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        int sp[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET, 0, sp), 0);
        std::vector<int> mine;
        for (unsigned i = 0; i < c.sent; i++) {
            int p[2];
            ASSERT_EQ(pipe(p), 0);
            close(p[1]);
            mine.push_back(p[0]);
        }
        Writer w;
        w.u32(0xabcd); // what precedes the trailer
        for (uint32_t v : c.trailer)
            w.u32(v);
        if (c.cutOrLong)
            w.data().pop_back();
        ASSERT_TRUE(sendWith(sp[0], w.data(), mine));
        for (int f : mine)
            close(f);
        const size_t before = vudtest::openDescriptorCount();

        std::vector<uint8_t> buf(4096);
        std::vector<int> fds;
        bool bare = false;
        ssize_t n = receiveWithFds(sp[1], buf.data(), buf.size(), fds, &bare);
        ASSERT_EQ(n >= 0, c.received) << strerror(errno);
        if (!c.received) {
            EXPECT_EQ(errno, EPROTO);
            EXPECT_TRUE(fds.empty());
            EXPECT_EQ(vudtest::openDescriptorCount(), before) << "every descriptor received is closed";
        } else {
            EXPECT_EQ(bare, c.sent == 0);
            ASSERT_EQ(fds.size(), c.sent);
            for (int f : fds)
                EXPECT_EQ(fcntl(f, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC) << "close-on-exec";
            Reader in(buf.data(), static_cast<size_t>(n));
            EXPECT_EQ(in.u32(), 0xabcdu);
            std::vector<int> perFile;
            bool ok = claimFilesFds(in, c.files, fds, perFile, c.wanted.empty() ? nullptr : &c.wanted);
            EXPECT_EQ(ok, c.claimed);
            EXPECT_TRUE(fds.empty()) << "every descriptor claimed or closed";
            ASSERT_EQ(perFile.size(), c.files);
            size_t kept = 0;
            for (size_t i = 0; i < perFile.size(); i++) {
                if (perFile[i] < 0)
                    continue;
                kept++;
                EXPECT_TRUE(c.wanted.empty() || c.wanted[i]);
                close(perFile[i]);
            }
            EXPECT_EQ(kept, c.claimed ? c.sent : 0u);
            EXPECT_EQ(vudtest::openDescriptorCount(), before) << "none left open";
        }
        close(sp[0]);
        close(sp[1]);
    }
}

} // namespace
