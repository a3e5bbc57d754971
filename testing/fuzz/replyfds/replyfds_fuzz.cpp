// The library's receive of a broker reply and its descriptors, against a
// peer that sends anything: each input is up to four messages, each with
// its own number of real descriptors (0 to 80, past what a reply carries,
// so that the kernel cuts them) and its own bytes, received into a buffer
// of the input's length (shorter than the message or longer), and the
// trailer of a reply of several files read from what came at an offset of
// the input's, for a number of files and the files that asked.  Whatever
// comes, no descriptor may stay open that the caller was not handed, what
// it is handed is close-on-exec, the receive fails with EPROTO exactly
// when more descriptors came than a reply carries, and a claim hands out
// exactly the descriptors received or none.
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "emulation/dmapi/reply_fds.h"
#include "emulation/dmapi/wire.h"
#include "testing/open_descriptors.h"

namespace {

constexpr unsigned kMostSent = 80;
constexpr size_t kMostFiles = 70;

// Reads the input from its start; past its end every read is 0.
struct Input {
    const uint8_t *p;
    size_t n;
    uint8_t u8() {
        if (n == 0)
            return 0;
        n--;
        return *p++;
    }
    uint16_t u16() { return static_cast<uint16_t>(u8() | u8() << 8); }
    uint64_t u64() {
        uint64_t v = 0;
        for (int i = 0; i < 8; i++)
            v |= static_cast<uint64_t>(u8()) << (8 * i);
        return v;
    }
};

int devNull() {
    static int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        abort();
    return fd;
}

// body with count descriptors (all /dev/null) as one message on sock.
bool sendWith(int sock, const uint8_t *body, size_t length, unsigned count) {
    struct iovec iov = {const_cast<uint8_t *>(body), length};
    struct msghdr mh = {};
    mh.msg_iov = &iov;
    mh.msg_iovlen = 1;
    std::vector<char> control(CMSG_SPACE(kMostSent * sizeof(int)), 0);
    if (count != 0) {
        std::vector<int> fds(count, devNull());
        mh.msg_control = control.data();
        mh.msg_controllen = CMSG_SPACE(count * sizeof(int));
        struct cmsghdr *c = CMSG_FIRSTHDR(&mh);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_RIGHTS;
        c->cmsg_len = CMSG_LEN(count * sizeof(int));
        std::memcpy(CMSG_DATA(c), fds.data(), count * sizeof(int));
    }
    return sendmsg(sock, &mh, MSG_NOSIGNAL | MSG_DONTWAIT) == static_cast<ssize_t>(length);
}

void check(bool holds) {
    if (!holds)
        abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    devNull();
    const size_t before = vudtest::openDescriptorCount();
    Input in{data, size};
    const unsigned messages = (in.u8() & 3u) + 1;
    struct Message {
        unsigned sent;
        size_t room, offset, files;
        bool askedAll;
        uint64_t asked;
        std::vector<uint8_t> body;
    };
    std::vector<Message> plan;
    for (unsigned m = 0; m < messages; m++) {
        Message msg;
        msg.sent = in.u8() % (kMostSent + 1);
        size_t length = in.u16() % 1024;
        msg.room = in.u16() % 1100;
        msg.offset = in.u8();
        msg.files = in.u8() % (kMostFiles + 1);
        msg.askedAll = (in.u8() & 1) != 0;
        msg.asked = in.u64();
        length = length < in.n ? length : in.n;
        msg.body.assign(in.p, in.p + length);
        in.p += length;
        in.n -= length;
        plan.push_back(std::move(msg));
    }

    int sp[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sp) != 0)
        abort();
    std::vector<const Message *> queued;
    for (const Message &msg : plan)
        if (sendWith(sp[0], msg.body.data(), msg.body.size(), msg.sent))
            queued.push_back(&msg);
    close(sp[0]);

    for (const Message *msg : queued) {
        std::vector<uint8_t> buf(msg->room);
        std::vector<int> fds = {12345}; // the receive clears what was there
        bool bare = false;
        ssize_t n = dmemu::receiveWithFds(sp[1], buf.data(), buf.size(), fds, &bare);
        if (msg->sent > 1 + dmemu::kReplyFdsMax) {
            check(n == -1 && errno == EPROTO && fds.empty());
            continue;
        }
        check(n == static_cast<ssize_t>(msg->body.size()));
        check(fds.size() == msg->sent);
        check(bare == (msg->sent == 0));
        for (int f : fds)
            check(f >= 0 && (fcntl(f, F_GETFD) & FD_CLOEXEC) != 0);
        size_t got = static_cast<size_t>(n) < buf.size() ? static_cast<size_t>(n) : buf.size();
        size_t offset = msg->offset < got ? msg->offset : got;
        dmemu::Reader trailer(buf.data() + offset, got - offset);
        std::vector<bool> asked(msg->files);
        for (size_t i = 0; i < msg->files; i++)
            asked[i] = msg->askedAll || (msg->asked >> (i % 64) & 1) != 0;
        std::vector<int> perFile = {54321};
        const size_t received = fds.size();
        bool ok = dmemu::claimFilesFds(trailer, msg->files, fds, perFile,
                                       msg->askedAll ? nullptr : &asked);
        check(fds.empty());
        check(perFile.size() == msg->files);
        size_t handed = 0;
        for (size_t i = 0; i < perFile.size(); i++) {
            if (perFile[i] < 0)
                continue;
            check(asked[i]);
            handed++;
            close(perFile[i]);
        }
        check(handed == (ok ? received : 0));
    }
    close(sp[1]);
    check(vudtest::openDescriptorCount() == before);
    return 0;
}
