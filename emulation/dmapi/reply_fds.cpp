/*
 * Receives a message together with the descriptors passed in it, then hands those descriptors to
 * the files they belong to. receiveWithFds fills fds, which the caller owns until claimFilesFds
 * moves them into perFile or closes them. Where either function refuses what arrived, it closes
 * the descriptors through closeAll before it reports failure.
 */
#include "emulation/dmapi/reply_fds.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <sys/socket.h>
#include <unistd.h>

namespace dmemu {

void closeAll(std::vector<int> &fds) {
    for (int f : fds)
        if (f >= 0)
            close(f);
    fds.clear();
}

ssize_t receiveWithFds(int sock, void *buf, size_t len, std::vector<int> &fds, bool *bare) {
    fds.clear();
    *bare = true;
    struct iovec iov = {buf, len};
    alignas(struct cmsghdr) char control[CMSG_SPACE((1 + kReplyFdsMax) * sizeof(int))];
    struct msghdr mh = {};
    ssize_t n;
    do {
        // recvmsg writes its results into the header, so each try starts from a fresh one.
        mh = msghdr{};
        mh.msg_iov = &iov;
        mh.msg_iovlen = 1;
        mh.msg_control = control;
        mh.msg_controllen = sizeof control;
        n = recvmsg(sock, &mh, MSG_TRUNC | MSG_CMSG_CLOEXEC);
    } while (n < 0 && errno == EINTR);
    if (n < 0)
        return -1;
    *bare = mh.msg_controllen == 0 && (mh.msg_flags & MSG_CTRUNC) == 0;
    for (struct cmsghdr *c = CMSG_FIRSTHDR(&mh); c; c = CMSG_NXTHDR(&mh, c)) {
        if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS ||
            c->cmsg_len < CMSG_LEN(0))
            continue;
        size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (size_t i = 0; i < count; i++) {
            int got;
            std::memcpy(&got, CMSG_DATA(c) + i * sizeof(int), sizeof got);
            fds.push_back(got);
        }
    }
    // A number twice in one message is no kernel's: each is closed once.
    std::vector<int> sorted(fds);
    std::sort(sorted.begin(), sorted.end());
    bool twice = std::adjacent_find(sorted.begin(), sorted.end()) != sorted.end();
    // CMSG_SPACE rounds up for alignment, so one descriptor too many may fit without MSG_CTRUNC;
    // the count is therefore checked as well.
    if ((mh.msg_flags & MSG_CTRUNC) || fds.size() > 1 + kReplyFdsMax || twice) {
        sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
        fds.clear();
        closeAll(sorted);
        // Set after the closes, which may change errno.
        errno = EPROTO;
        return -1;
    }
    return n;
}

bool claimFilesFds(Reader &trailer, size_t files, std::vector<int> &fds,
                   std::vector<int> &perFile, const std::vector<bool> *wanted) {
    perFile.assign(files, -1);
    uint32_t k = trailer.u32();
    bool ok = trailer.ok() && k == fds.size() && k <= files;
    std::vector<uint32_t> owner;
    for (uint32_t i = 0; ok && i < k; i++) {
        uint32_t file = trailer.u32();
        // Ascending order also rules out repeats: with three files, indices 0 and 2 pass, while 1
        // and 1 fail at the second.
        ok = trailer.ok() && file < files && (owner.empty() || file > owner.back()) &&
             (wanted == nullptr || (*wanted)[file]);
        owner.push_back(file);
    }
    if (!ok || !trailer.done()) {
        closeAll(fds);
        perFile.assign(files, -1);
        return false;
    }
    // Descriptors 7 and 9 with indices 0 and 2 of three files give 7, -1, 9.
    for (uint32_t i = 0; i < k; i++)
        perFile[owner[i]] = fds[i];
    fds.clear();
    return true;
}

} // namespace dmemu
