// vud_fdstore_keeper: a service manager for one program where no systemd
// runs (tests, containers).  It speaks systemd's notify protocol as far as
// the DMAPI broker uses it: the program finds $NOTIFY_SOCKET, stores
// descriptors with FDSTORE=1 (FDNAME= names them, FDSTOREREMOVE=1 drops
// them) and gets them back at its next start through $LISTEN_FDS,
// $LISTEN_FDNAMES and $LISTEN_PID.  The program is started again whenever
// it ends (as Restart=always), until the keeper gets SIGTERM or SIGINT: then
// it stops the program with SIGTERM and ends, and the stored descriptors
// with it.  SIGUSR1 stops the program (SIGTERM) and keeps the store without
// starting it again, as a stop of a unit with FileDescriptorStorePreserve=yes;
// SIGUSR2 starts it again with the store.  Only the program's own messages
// count, by the sender's credentials: those the kernel attaches
// (SO_PASSCRED) or those the sender attached itself (SCM_CREDENTIALS, as
// libsystemd does for another pid than its own or in a set-id process;
// checked by the kernel).  The
// socket is a path, or a name in the abstract namespace given as "@NAME",
// as $NOTIFY_SOCKET has it either way.
//
//   vud_fdstore_keeper NOTIFY-SOCKET -- PROGRAM [ARG...]
#include <cerrno>
#include <cstddef>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <poll.h>
#include <string>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

std::map<std::string, int> gStore;

pid_t start(char **argv, const std::string &sock) {
    pid_t pid = fork();
    if (pid != 0)
        return pid;
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    // The stored descriptors become 3, 4, ...: moved out of the way first.
    std::vector<int> fds;
    std::string names;
    for (auto &[name, fd] : gStore) {
        fds.push_back(fcntl(fd, F_DUPFD, 100));
        names += (names.empty() ? "" : ":") + name;
    }
    for (size_t i = 0; i < fds.size(); i++)
        dup2(fds[i], 3 + static_cast<int>(i));
    closefrom(3 + static_cast<int>(fds.size()));
    setenv("NOTIFY_SOCKET", sock.c_str(), 1);
    if (!fds.empty()) {
        setenv("LISTEN_FDS", std::to_string(fds.size()).c_str(), 1);
        setenv("LISTEN_FDNAMES", names.c_str(), 1);
        // This process becomes the program (execv keeps the pid), which
        // takes the descriptors only if it is the one named.
        setenv("LISTEN_PID", std::to_string(getpid()).c_str(), 1);
    } else {
        unsetenv("LISTEN_FDS");
        unsetenv("LISTEN_FDNAMES");
        unsetenv("LISTEN_PID");
    }
    execv(argv[0], argv);
    std::fprintf(stderr, "keeper: %s: %s\n", argv[0], strerror(errno));
    _exit(127);
}

// One message of the program: stores or drops descriptors.
void receive(int s, pid_t child) {
    char text[4096];
    std::vector<char> ctl(CMSG_SPACE(sizeof(int) * 16) + CMSG_SPACE(sizeof(struct ucred)));
    struct iovec iov = {text, sizeof text - 1};
    struct msghdr m {};
    m.msg_iov = &iov;
    m.msg_iovlen = 1;
    m.msg_control = ctl.data();
    m.msg_controllen = ctl.size();
    ssize_t n = recvmsg(s, &m, MSG_CMSG_CLOEXEC | MSG_DONTWAIT);
    if (n < 0)
        return;
    text[n] = 0;
    std::vector<int> fds;
    pid_t sender = 0;
    for (struct cmsghdr *c = CMSG_FIRSTHDR(&m); c; c = CMSG_NXTHDR(&m, c)) {
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS) {
            size_t k = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
            int *p = reinterpret_cast<int *>(CMSG_DATA(c));
            fds.assign(p, p + k);
        } else if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_CREDENTIALS) {
            struct ucred u;
            std::memcpy(&u, CMSG_DATA(c), sizeof u);
            sender = u.pid;
        }
    }
    if (sender != child) {
        for (int fd : fds)
            close(fd);
        return;
    }
    std::string t(text), name = "stored";
    bool store = false, remove = false;
    size_t at = 0;
    while (at < t.size()) {
        size_t nl = t.find('\n', at);
        std::string line = t.substr(at, nl == std::string::npos ? std::string::npos : nl - at);
        at = nl == std::string::npos ? t.size() : nl + 1;
        if (line == "FDSTORE=1")
            store = true;
        else if (line == "FDSTOREREMOVE=1")
            remove = true;
        else if (line.rfind("FDNAME=", 0) == 0)
            name = line.substr(7);
    }
    if (remove) {
        auto it = gStore.find(name);
        if (it != gStore.end()) {
            close(it->second);
            gStore.erase(it);
        }
    }
    if (store && !fds.empty()) {
        auto it = gStore.find(name);
        if (it != gStore.end())
            close(it->second);
        gStore[name] = fds[0];
        for (size_t i = 1; i < fds.size(); i++)
            close(fds[i]);
        std::printf("keeper: stored %s\n", name.c_str());
        std::fflush(stdout);
    } else {
        for (int fd : fds)
            close(fd);
    }
    if (t.find("READY=1") != std::string::npos) {
        std::printf("keeper: ready %d\n", static_cast<int>(child));
        std::fflush(stdout);
    }
}

} // namespace

int main(int argc, char **argv) {
    if (argc < 4 || std::strcmp(argv[2], "--") != 0 || (argv[1][0] != '/' && argv[1][0] != '@') ||
        argv[1][1] == 0 || argv[3][0] != '/') {
        std::fprintf(stderr, "usage: vud_fdstore_keeper /NOTIFY-SOCKET|@NAME -- /PROGRAM [ARG...]\n");
        return 2;
    }
    std::string sock = argv[1];
    const bool abstract = sock[0] == '@';
    int s = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    struct sockaddr_un a {};
    a.sun_family = AF_UNIX;
    if (s < 0 || sock.size() >= sizeof a.sun_path)
        return 1;
    std::memcpy(a.sun_path, sock.c_str(), sock.size() + 1);
    socklen_t alen = sizeof a;
    if (abstract) {
        // The name is exactly what follows the leading 0, as libsystemd
        // addresses it.
        a.sun_path[0] = 0;
        alen = static_cast<socklen_t>(offsetof(struct sockaddr_un, sun_path) + sock.size());
    } else {
        unlink(sock.c_str());
    }
    mode_t old = umask(077);
    int brc = bind(s, reinterpret_cast<struct sockaddr *>(&a), alen);
    umask(old);
    int on = 1;
    if (brc != 0 || setsockopt(s, SOL_SOCKET, SO_PASSCRED, &on, sizeof on) != 0) {
        std::fprintf(stderr, "keeper: %s: %s\n", sock.c_str(), strerror(errno));
        return 1;
    }
    sigset_t sigs;
    sigemptyset(&sigs);
    sigaddset(&sigs, SIGCHLD);
    sigaddset(&sigs, SIGTERM);
    sigaddset(&sigs, SIGINT);
    sigaddset(&sigs, SIGUSR1);
    sigaddset(&sigs, SIGUSR2);
    sigprocmask(SIG_BLOCK, &sigs, nullptr);
    int sfd = signalfd(-1, &sigs, SFD_CLOEXEC);
    pid_t child = start(argv + 3, sock);
    std::printf("keeper: started %d\n", static_cast<int>(child));
    std::fflush(stdout);
    bool stopping = false;
    bool held = false; // stopped on SIGUSR1, the store kept
    for (;;) {
        struct pollfd p[2] = {{s, POLLIN, 0}, {sfd, POLLIN, 0}};
        if (poll(p, 2, -1) < 0 && errno != EINTR)
            return 1;
        if (p[0].revents & POLLIN)
            receive(s, child);
        if (!(p[1].revents & POLLIN))
            continue;
        struct signalfd_siginfo si;
        if (read(sfd, &si, sizeof si) != sizeof si)
            continue;
        if (si.ssi_signo == SIGTERM || si.ssi_signo == SIGINT) {
            stopping = true;
            if (child > 0)
                kill(child, SIGTERM);
            else {
                if (!abstract)
                    unlink(sock.c_str());
                return 0;
            }
        } else if (si.ssi_signo == SIGUSR1 && child > 0) {
            held = true;
            kill(child, SIGTERM);
        } else if (si.ssi_signo == SIGUSR2 && child <= 0) {
            held = false;
            child = start(argv + 3, sock);
            std::printf("keeper: started %d\n", static_cast<int>(child));
            std::fflush(stdout);
        }
        int st;
        pid_t w;
        while ((w = waitpid(-1, &st, WNOHANG)) > 0) {
            if (w != child)
                continue;
            // Messages sent just before the end still count.
            while (true) {
                struct pollfd q = {s, POLLIN, 0};
                if (poll(&q, 1, 0) <= 0)
                    break;
                receive(s, child);
            }
            if (stopping) {
                if (!abstract)
                    unlink(sock.c_str());
                return 0;
            }
            if (held) {
                std::printf("keeper: stopped, store kept\n");
                std::fflush(stdout);
                child = -1;
                continue;
            }
            usleep(100000); // a program that cannot start is not spun
            child = start(argv + 3, sock);
            std::printf("keeper: started %d\n", static_cast<int>(child));
            std::fflush(stdout);
        }
    }
}
