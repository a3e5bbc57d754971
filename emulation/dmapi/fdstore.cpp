// The notify protocol of the service manager (see fdstore.h).
#include "emulation/dmapi/fdstore.h"

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace dmemu {

bool notifyAvailable() {
    const char *s = std::getenv("NOTIFY_SOCKET");
    return s && (*s == '/' || *s == '@');
}

int notifyWithFds(const std::string &state, const int *fds, size_t nfds) {
    const char *path = std::getenv("NOTIFY_SOCKET");
    if (!path || (*path != '/' && *path != '@'))
        return ENOENT;
    struct sockaddr_un a {};
    a.sun_family = AF_UNIX;
    size_t n = std::strlen(path);
    if (n >= sizeof a.sun_path)
        return ENAMETOOLONG;
    std::memcpy(a.sun_path, path, n);
    if (a.sun_path[0] == '@')
        a.sun_path[0] = 0; // the abstract namespace
    socklen_t alen = static_cast<socklen_t>(offsetof(struct sockaddr_un, sun_path) + n);
    int s = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0)
        return errno;
    struct iovec iov = {const_cast<char *>(state.data()), state.size()};
    struct msghdr m {};
    m.msg_name = &a;
    m.msg_namelen = alen;
    m.msg_iov = &iov;
    m.msg_iovlen = 1;
    std::vector<char> ctl;
    if (nfds) {
        ctl.assign(CMSG_SPACE(sizeof(int) * nfds), 0);
        m.msg_control = ctl.data();
        m.msg_controllen = ctl.size();
        struct cmsghdr *c = CMSG_FIRSTHDR(&m);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_RIGHTS;
        c->cmsg_len = CMSG_LEN(sizeof(int) * nfds);
        std::memcpy(CMSG_DATA(c), fds, sizeof(int) * nfds);
    }
    int rc = sendmsg(s, &m, MSG_NOSIGNAL) < 0 ? errno : 0;
    close(s);
    return rc;
}

std::vector<std::pair<std::string, int>> takeStoredFds() {
    std::vector<std::pair<std::string, int>> out;
    const char *pid = std::getenv("LISTEN_PID");
    const char *fds = std::getenv("LISTEN_FDS");
    const char *names = std::getenv("LISTEN_FDNAMES");
    bool mine = pid && fds && std::strtol(pid, nullptr, 10) == getpid();
    if (mine) {
        long n = std::strtol(fds, nullptr, 10);
        std::string all = names ? names : "";
        size_t at = 0;
        for (long i = 0; i < n && i < 64; i++) {
            size_t colon = all.find(':', at);
            std::string name = at <= all.size() ? all.substr(at, colon - at) : "";
            at = colon == std::string::npos ? all.size() + 1 : colon + 1;
            int fd = 3 + static_cast<int>(i);
            fcntl(fd, F_SETFD, FD_CLOEXEC);
            out.emplace_back(name, fd);
        }
    }
    unsetenv("LISTEN_PID");
    unsetenv("LISTEN_FDS");
    unsetenv("LISTEN_FDNAMES");
    return out;
}

} // namespace dmemu
