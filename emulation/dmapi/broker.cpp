// The broker: socket server, kernel listener and orderly stop.
#include "emulation/dmapi/broker.h"
#include "emulation/dmapi/call_page.h"

#include "emulation/dmapi/config.h"
#include "emulation/dmapi/engine.h"
#include "emulation/dmapi/fdstore.h"
#include "emulation/dmapi/handles.h"
#include "emulation/dmapi/inflight.h"
#include "emulation/dmapi/kernel_events.h"
#include "emulation/dmapi/spin_wait.h"
#include "emulation/dmapi/store.h"
#include "emulation/dmapi/wire.h"
#include "emulation/dmapi/work_counts.h"
#include "messages/trace.h"
#include "platform/threads.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <map>
#include <mutex>
#include <sys/fanotify.h>
#include <sys/file.h>
#include <sys/signalfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <syslog.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>
#include <vector>

static const char trSrcFile[] = __FILE_NAME__;

namespace dmemu {

namespace {

int gStopPipe[2] = {-1, -1};
// The test broker's own program allows the test switches; the shipped
// program knows none of them.
bool gTestSwitches = false;
// Started by a test broker with --test-hooks: the hooks' requests are served.
bool gTestHooks = false;

// The broker's log: syslog (the journal under systemd), and standard error
// as well where no journal reads it.
void logOpen() {
    openlog("vuddmapid", LOG_PID | (std::getenv("JOURNAL_STREAM") ? 0 : LOG_PERROR), LOG_DAEMON);
}
void say(int prio, const char *f, ...) __attribute__((format(printf, 2, 3)));
void say(int prio, const char *f, ...) {
    va_list ap;
    va_start(ap, f);
    vsyslog(prio, f, ap);
    va_end(ap);
}

bool hookOp(uint32_t op) {
    return op >= OP_EMU_RESET && op <= OP_EMU_HOLD_PUNCH && op != OP_EMU_PING;
}

// Whether path is the root of a mount: a managed file system is marked as
// a whole, so a directory that is not mounted yet must not mark the file
// system beneath it.
bool mountRoot(const std::string &path) {
    struct statx sx;
    if (statx(AT_FDCWD, path.c_str(), AT_NO_AUTOMOUNT, STATX_BASIC_STATS, &sx) != 0)
        return false;
#ifdef STATX_ATTR_MOUNT_ROOT
    if (sx.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT)
        return (sx.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
#endif
    return true;
}

// The kernel listener, once it runs.
KernelEvents *gKernel = nullptr;

// The mount helper's requests (below); *marked is the file system a MARK
// request marked, or 0.
void mountRequest(uint32_t op, Reader &in, Reply &r, const struct ucred &cred, uint64_t *marked);
// The helper's connection went: a file system it had marked and not seen
// managed is judged afresh at its next mount.
void mountHelperGone(uint64_t fsid);

struct ConnArg {
    int fd;
    struct ucred cred;
};

// The descriptors of a reply (fd, then fds) are closed: sent, or dropped.
void closeReplyFds(Reply &r) {
    if (r.fd >= 0)
        close(r.fd);
    r.fd = -1;
    for (int f : r.fds)
        if (f >= 0)
            close(f);
    r.fds.clear();
}

// The descriptors of a successful reply as one SCM_RIGHTS message in
// control (room bytes, room for 1 + kReplyFdsMax): fd first when it has
// one, then fds in order, as the reply's body counts them.
void putReplyFds(const Reply &r, struct msghdr &mh, char *control, size_t room) {
    std::vector<int> all;
    if (r.fd >= 0)
        all.push_back(r.fd);
    for (int f : r.fds)
        if (f >= 0)
            all.push_back(f);
    if (all.empty())
        return;
    size_t len = CMSG_SPACE(all.size() * sizeof(int));
    if (len > room)
        return;
    std::memset(control, 0, len);
    mh.msg_control = control;
    mh.msg_controllen = len;
    struct cmsghdr *c = CMSG_FIRSTHDR(&mh);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(all.size() * sizeof(int));
    std::memcpy(CMSG_DATA(c), all.data(), all.size() * sizeof(int));
}

// false when it could not be sent (with MSG_DONTWAIT in flags: at once).
bool sendReply(int fd, Reply &r, int flags = 0) {
    // A body beyond what a caller receives would be cut or, beyond the
    // socket's buffer, never sent at all, leaving the caller waiting for
    // good: such a reply becomes the failure E2BIG.
    if (r.body.data().size() > kMaxBody) {
        TRACE(TR_SMXDSM, "dmapi broker: reply of %zu bytes refused (E2BIG)\n", r.body.data().size());
        r.body.data().clear();
        closeReplyFds(r);
        r.fail(E2BIG);
    }
    // More descriptors than a caller receives would be cut by its kernel:
    // a fault of the handler, answered as the failure EPROTO with none.
    if (r.fds.size() > kReplyFdsMax) {
        TRACE(TR_SMXDSM, "dmapi broker: reply of %zu descriptors refused\n", r.fds.size());
        r.body.data().clear();
        closeReplyFds(r);
        r.fail(EPROTO);
    }
    std::vector<uint8_t> &b = r.body.data();
    // The header and the body go out as one message from where they are:
    // no copy of the body into a buffer made for each reply.
    uint32_t h[4] = {kReplyMagic, static_cast<uint32_t>(r.rc), static_cast<uint32_t>(r.err),
                     static_cast<uint32_t>(b.size())};
    static_assert(sizeof h == kReplyHeader, "the reply header is four words");
    struct iovec iov[2] = {{h, sizeof h}, {b.data(), b.size()}};
    struct msghdr mh = {};
    mh.msg_iov = iov;
    mh.msg_iovlen = b.empty() ? 1 : 2;
    alignas(struct cmsghdr) char control[CMSG_SPACE((1 + kReplyFdsMax) * sizeof(int))];
    if (r.rc == 0)
        putReplyFds(r, mh, control, sizeof control);
    bool sent = sendmsg(fd, &mh, MSG_NOSIGNAL | flags) >= 0;
    int e = errno;
    if (!sent)
        TRACE(TR_SMXDSM, "dmapi broker: reply %s: %s\n", flags & MSG_DONTWAIT ? "not sent" : "lost",
              strerror(e));
    closeReplyFds(r);
    errno = e;
    return sent;
}

// Before the connection's thread sleeps on its socket: while the caller's
// requests follow their replies closely (a stream of attribute sets), it
// polls a little first, so that the next request finds it awake and costs
// no wake-up.  replied is when this thread last answered (0: it did not,
// the request was parked, and nothing is polled for).
void awaitRequest(int fd, SpinHabit &habit, uint64_t replied) {
    if (replied == 0)
        return;
    if (habit.shouldSpin())
        habit.came(spinUntilReadable(fd, kSpinMicros));
    else
        habit.came(false); // a miss unless the request came soon after all
}

// Before the connection's thread sleeps, with a call page: true when a
// request waits in the page (served next), false when the socket is to be
// read (readable, or this thread sleeps on it now).  While the caller's
// requests follow their replies closely it looks at the page and polls the
// socket a little first (as awaitRequest), unless sleeping served them
// quicker lately (choice; *looked says which way this wait went); before
// it sleeps it says so in the page and looks once more, so that a request
// posted meanwhile is either seen here or rung for on the socket.
bool awaitRequestOrCall(int fd, CallPage &calls, uint64_t served, SpinHabit &habit,
                        WaitChoice &choice, bool *looked, uint64_t replied) {
    uint64_t seq = 0;
    auto inPage = [&]() { return calls.pending(served, &seq); };
    *looked = false;
    if (inPage())
        return true;
    if (replied != 0) {
        if (!habit.shouldSpin()) {
            habit.came(false); // a miss unless the request came soon after all
        } else if ((*looked = choice.look())) {
            bool soon = spinFor(kSpinMicros, fd, inPage);
            habit.came(soon);
            if (inPage())
                return true;
            if (soon)
                return false; // the socket has something
        }
    }
    calls.asleep(CallPage::kBroker, true);
    if (inPage()) {
        calls.asleep(CallPage::kBroker, false);
        return true;
    }
    return false;
}

// Serves the request waiting in the call page, exactly as the same message
// from the socket would be served: the copy of it is checked (length, CRC,
// header) and only an attribute set goes this way.  The reply goes into the
// page; a caller that sleeps on the socket is rung.
void serveCall(int fd, CallPage &calls, uint64_t *served, CallContext &ctx,
               std::vector<uint8_t> &msg) {
    uint64_t seq = 0;
    calls.pending(*served, &seq);
    *served = seq;
    Reply r;
    uint32_t op = 0, bodyLength = 0;
    int e = calls.takeRequest(seq, msg);
    if (e == 0 && (!checkRequestHeader(msg.data(), msg.size(), &op, &bodyLength) ||
                   op != OP_SET_DMATTR))
        e = EPROTO;
    if (e != 0) {
        r.fail(e);
    } else {
        countRequest(op);
        WorkCounts::paged.fetch_add(1, std::memory_order_relaxed);
        Reader in(msg.data() + kRequestHeader, bodyLength);
        Engine::instance().handle(op, in, r, ctx);
    }
    closeReplyFds(r); // a set hands over no descriptor
    std::vector<uint8_t> &b = r.body.data();
    std::vector<uint8_t> out(kReplyHeader + b.size());
    uint32_t h[4] = {kReplyMagic, static_cast<uint32_t>(r.rc), static_cast<uint32_t>(r.err),
                     static_cast<uint32_t>(b.size())};
    std::memcpy(out.data(), h, sizeof h);
    if (!b.empty())
        std::memcpy(out.data() + kReplyHeader, b.data(), b.size());
    calls.reply(seq, out.data(), out.size());
    if (calls.isAsleep(CallPage::kCaller)) {
        // A bell that finds no room: the caller has messages it has not
        // read yet, and looks at the page again after each.
        uint8_t bell[kBellSize] = {};
        uint32_t bh[4] = {kBellMagic, 0, 0, 8};
        std::memcpy(bell, bh, sizeof bh);
        std::memcpy(bell + sizeof bh, &seq, sizeof seq);
        if (send(fd, bell, sizeof bell, MSG_NOSIGNAL | MSG_DONTWAIT) < 0)
            TRACE(TR_SMXDSM, "dmapi broker: bell not sent: %s\n", strerror(errno));
    }
}

// A store's log due for its checkpoint gets it once a reply has gone, so
// that no request's commit makes it and no answer waits for it.
void checkpointAfterReply() {
    if (Store::anyCheckpointDue())
        Engine::instance().checkpointStores();
}

void *serveConnection(void *p) {
    ConnArg a = *static_cast<ConnArg *>(p);
    delete static_cast<ConnArg *>(p);
    std::vector<uint8_t> buf(kRequestHeader + kMaxBody + 1);
    CallContext ctx;
    ctx.peer.uid = a.cred.uid;
    ctx.peer.pid = a.cred.pid;
    int fd = a.fd;
    if (gKernel)
        gKernel->peer(a.cred.pid, true);
    uint64_t helperMarked = 0; // by the mount helper on this connection
    ctx.peerGone = [fd]() {
        struct pollfd q = {fd, POLLRDHUP, 0};
        return poll(&q, 1, 0) > 0 && (q.revents & (POLLRDHUP | POLLHUP | POLLERR));
    };
    // A dm_get_events that waits is answered by the thread that queues its
    // event, straight to the caller (which sends nothing else meanwhile):
    // this thread reads the socket again.  The connection's parked requests
    // go with it, before its descriptor closes.
    static std::atomic<uint64_t> connections{0};
    ctx.conn = ++connections;
    ctx.replyNow = [fd](Reply &r) { return sendReply(fd, r, MSG_DONTWAIT); };
    SpinHabit habit;
    uint64_t replied = 0;
    CallPage calls; // once the caller asked for it
    uint64_t servedCall = 0;
    std::vector<uint8_t> callMsg;
    WaitChoice choice;
    bool looked = false;
    for (;;) {
        if (!calls.mapped()) {
            awaitRequest(fd, habit, replied);
        } else if (awaitRequestOrCall(fd, calls, servedCall, habit, choice, &looked, replied)) {
            if (replied != 0)
                choice.took(looked, spinClockMicros() - replied);
            serveCall(fd, calls, &servedCall, ctx, callMsg);
            replied = spinClockMicros();
            continue;
        }
        ssize_t n = recv(fd, buf.data(), buf.size(), MSG_TRUNC);
        if (calls.mapped())
            calls.asleep(CallPage::kBroker, false);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        if (replied != 0 && spinClockMicros() - replied <= kSpinMicros)
            habit.came(true);
        if (replied != 0 && calls.mapped())
            choice.took(looked, spinClockMicros() - replied);
        replied = 0;
        // Every message is checked before use: a malformed one closes this
        // connection and nothing else.
        uint32_t op = 0, bodyLength = 0;
        if (!checkRequestHeader(buf.data(), static_cast<size_t>(n), &op, &bodyLength))
            break;
        if (op == OP_CALL_BELL) {
            replied = 0; // the page is looked at next, nothing is answered
            continue;
        }
        Reply r;
        if (!hookOp(op))
            countRequest(op);
        if (op == OP_CALL_PAGE) {
            // One page a connection, handed over once (asked again: EBADF);
            // only its mapping stays here.
            if (!calls.make() || (r.fd = calls.share()) < 0)
                r.fail(errno);
            calls.keepNoDescriptor();
        } else if (hookOp(op) && !gTestHooks) {
            r.fail(EPERM); // a test hook, and this broker serves no test
        } else if (op == OP_MOUNT_MARK || op == OP_MOUNT_ATTACHED) {
            Reader in(buf.data() + kRequestHeader, bodyLength);
            uint64_t fsid = 0;
            mountRequest(op, in, r, a.cred, &fsid);
            if (fsid)
                helperMarked = fsid;
        } else if (op == OP_EMU_SHUTDOWN) {
            char c = 1;
            if (write(gStopPipe[1], &c, 1) < 0)
                r.fail(errno);
        } else {
            Reader in(buf.data() + kRequestHeader, bodyLength);
            Engine::instance().handle(op, in, r, ctx);
        }
        if (!r.parked) {
            sendReply(fd, r);
            replied = spinClockMicros();
        }
        checkpointAfterReply();
    }
    Engine::instance().connectionGone(ctx.conn);
    close(fd);
    if (helperMarked)
        mountHelperGone(helperMarked);
    if (gKernel)
        gKernel->peer(a.cred.pid, false);
    return nullptr;
}

struct ListenArg {
    int fd;
};

void *acceptLoop(void *p) {
    int lfd = static_cast<ListenArg *>(p)->fd;
    delete static_cast<ListenArg *>(p);
    for (;;) {
        int c = accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) {
            if (errno == EINTR || errno == ECONNABORTED || errno == EMFILE || errno == ENFILE) {
                if (errno == EMFILE || errno == ENFILE)
                    psThreadDelay(50);
                continue;
            }
            return nullptr;
        }
        struct ucred cred;
        socklen_t len = sizeof cred;
        // Only root is served: another peer (were the socket ever opened
        // up) is turned away before it is known as a peer or reads anything.
        if (getsockopt(c, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != 0) {
            close(c);
            continue;
        }
        int sz = static_cast<int>(2 * kMaxBody);
        setsockopt(c, SOL_SOCKET, SO_SNDBUF, &sz, sizeof sz);
        setsockopt(c, SOL_SOCKET, SO_RCVBUF, &sz, sizeof sz);
        ThreadCreate tc;
        tc.start = serveConnection;
        tc.argument = new ConnArg{c, cred};
        if (psThreadCreate(&tc) != 0) {
            delete static_cast<ConnArg *>(tc.argument);
            close(c);
        }
    }
}

// Mount notifications of the broker's mount namespace (kernel 6.15 and
// later), where the installed headers are older.
#ifndef FAN_MNT_ATTACH
#define FAN_MNT_ATTACH 0x01000000
#define FAN_MNT_DETACH 0x02000000
#endif
#ifndef FAN_REPORT_MNT
#define FAN_REPORT_MNT 0x00004000
#endif
#ifndef FAN_MARK_MNTNS
#define FAN_MARK_MNTNS 0x00000110
#endif

struct MountWatch {
    int fd = -1;
    std::vector<FsConfig> waiting; // managed paths not mounted at start
    std::map<uint64_t, bool> mounted; // the managed file systems, as last seen
    KernelEvents *kernel = nullptr;
    std::mutex mu;
};

MountWatch *gWatch = nullptr;
std::vector<FsConfig> gManaged; // the configuration's managed file systems

// Whether a file system just marked may get new stubs.  One the mount
// helper mounted was marked before any process could open a file on it.
// Another was mounted while no group marked it: a file opened on it then
// raises no events for as long as it stays open, and would show a stub's
// holes; while such files are open it is reported and gets no new stubs.
// The file systems refused new stubs, with the files opened before their
// mark: once all of those are closed, they get stubs again.
std::mutex gRefusedMu;
std::map<uint64_t, std::pair<std::string, std::vector<OpenedFile>>> gRefused;

bool markedBeforeUse(KernelEvents &k, uint64_t fsid, const std::string &mnt) {
    if (k.premarked(fsid))
        return true;
    std::vector<OpenedFile> open = openedOn(mnt);
    {
        std::lock_guard<std::mutex> g(gRefusedMu);
        if (open.empty())
            gRefused.erase(fsid);
        else
            gRefused[fsid] = {mnt, open};
    }
    if (open.empty())
        return true;
    say(LOG_ERR,
        "managed %s was mounted while no group marked it and %zu files on it were opened "
        "before the mark: they raise no events, so it gets no new stubs (mount it through "
        "mount.vudmanaged)",
        mnt.c_str(), open.size());
    for (size_t i = 0; i < open.size() && i < 16; i++)
        say(LOG_ERR, "managed %s: opened before the mark: %s", mnt.c_str(), open[i].what.c_str());
    return false;
}

// Called now and then: a refused file system whose early files are all
// closed gets new stubs again.
void recheckRefused() {
    std::vector<std::pair<uint64_t, std::string>> cleared;
    {
        std::lock_guard<std::mutex> g(gRefusedMu);
        for (auto it = gRefused.begin(); it != gRefused.end();) {
            auto &files = it->second.second;
            files.erase(std::remove_if(files.begin(), files.end(),
                                       [](const OpenedFile &f) { return !stillOpen(f); }),
                        files.end());
            if (files.empty()) {
                cleared.emplace_back(it->first, it->second.first);
                it = gRefused.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (auto &[fsid, mnt] : cleared) {
        Engine::instance().setKernelMarked(fsid);
        say(LOG_INFO, "managed %s: the files opened before its mark are closed: it gets stubs again",
            mnt.c_str());
    }
}

// A managed path mounted after the start is managed and marked then; files
// opened on it between the mount and the mark raise nothing, which the log
// says.  A managed file system that goes raises UNMOUNT, one that is mounted
// (again) raises MOUNT.
void rescanMounts(MountWatch &w) {
    std::lock_guard<std::mutex> g(w.mu);
    Engine &engine = Engine::instance();
    for (auto &[fsid, mnt] : engine.managedFs()) {
        auto seen = w.mounted.find(fsid);
        if (seen == w.mounted.end())
            continue; // managed below, or not yet known to the watch
        bool now = mountRoot(mnt);
        if (seen->second && !now) {
            say(LOG_WARNING, "managed %s is no longer mounted here", mnt.c_str());
            engine.raiseFsEvent(DM_EVENT_UNMOUNT, fsid);
        } else if (!seen->second && now) {
            if (w.kernel->mark(mnt) != 0) {
                say(LOG_ERR, "managed %s mounted again, cannot be marked: %s", mnt.c_str(),
                    strerror(errno));
                engine.setKernelMarked(fsid, false);
            } else {
                say(LOG_INFO, "managed %s mounted again", mnt.c_str());
                engine.setKernelMarked(fsid, markedBeforeUse(*w.kernel, fsid, mnt));
            }
            w.kernel->arrived(fsid);
            engine.raiseFsEvent(DM_EVENT_MOUNT, fsid);
        }
        seen->second = now;
    }
    for (auto it = w.waiting.begin(); it != w.waiting.end();) {
        if (!mountRoot(it->mount)) {
            ++it;
            continue;
        }
        uint64_t fsid = 0;
        if (int e = engine.enableFs(*it, &fsid)) {
            say(LOG_ERR, "managed %s mounted, cannot be managed: %s", it->mount.c_str(), strerror(e));
        } else if (w.kernel->mark(it->mount) != 0) {
            say(LOG_ERR, "managed %s mounted, cannot be marked for pre-content events: %s: refused",
                it->mount.c_str(), strerror(errno));
        } else {
            bool before = w.kernel->premarked(fsid);
            engine.setKernelMarked(fsid, markedBeforeUse(*w.kernel, fsid, it->mount));
            if (before)
                say(LOG_INFO, "managing %s (fsid %016llx), marked before it was attached",
                    it->mount.c_str(), static_cast<unsigned long long>(fsid));
            else
                say(LOG_WARNING,
                    "managed %s mounted after the broker started: marked now (fsid %016llx)",
                    it->mount.c_str(), static_cast<unsigned long long>(fsid));
            w.mounted[fsid] = true;
            w.kernel->arrived(fsid);
            engine.raiseFsEvent(DM_EVENT_MOUNT, fsid);
        }
        it = w.waiting.erase(it);
    }
}

void mountHelperGone(uint64_t fsid) {
    if (MountWatch *w = gWatch) {
        rescanMounts(*w); // attached before the helper went: managed now
        w->kernel->expect(fsid, false);
    }
}

void mountRequest(uint32_t op, Reader &in, Reply &r, const struct ucred &cred, uint64_t *marked) {
    std::string target = in.str(4096);
    int32_t fd = op == OP_MOUNT_MARK ? in.i32() : -1;
    if (!in.done() || target.empty() || target[0] != '/')
        return r.fail(EINVAL);
    MountWatch *w = gWatch;
    if (!w)
        return r.fail(EOPNOTSUPP); // no pre-content events here
    bool managed = false;
    for (const FsConfig &f : gManaged)
        managed = managed || f.mount == target;
    if (!managed) {
        say(LOG_ERR, "mount helper: %s is not a managed file system of the configuration",
            target.c_str());
        return r.fail(ENOENT);
    }
    Engine &engine = Engine::instance();
    if (op == OP_MOUNT_ATTACHED) {
        rescanMounts(*w);
        int dfd = open(target.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        uint64_t fsid = 0;
        int rc = dfd >= 0 && fsidOfFd(dfd, &fsid) == 0 ? 0 : errno;
        if (dfd >= 0)
            close(dfd);
        if (rc == 0 && !engine.fsKnown(fsid))
            rc = EIO;
        if (rc)
            r.fail(rc);
        return;
    }
    // The helper's descriptor of the detached mount's root, by its path in
    // /proc: the peer is the helper itself (SO_PEERCRED), checked as root.
    if (fd < 0)
        return r.fail(EBADF);
    std::string path = "/proc/" + std::to_string(cred.pid) + "/fd/" + std::to_string(fd);
    int dfd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd < 0)
        return r.fail(errno);
    uint64_t fsid = 0;
    int rc = fsidOfFd(dfd, &fsid) == 0 ? 0 : errno;
    close(dfd);
    if (rc)
        return r.fail(rc);
    {
        std::lock_guard<std::mutex> g(w->mu);
        auto seen = w->mounted.find(fsid);
        if (seen != w->mounted.end() && seen->second && mountRoot(target))
            return r.fail(EBUSY); // mounted and managed already
    }
    w->kernel->expect(fsid);
    if (w->kernel->mark(path) != 0) {
        rc = errno;
        w->kernel->expect(fsid, false);
        say(LOG_ERR, "mount helper: %s cannot be marked for pre-content events: %s", target.c_str(),
            strerror(rc));
        return r.fail(rc);
    }
    say(LOG_INFO, "mount helper: %s marked before it is attached (fsid %016llx)", target.c_str(),
        static_cast<unsigned long long>(fsid));
    *marked = fsid;
}

void *mountLoop(void *p) {
    MountWatch &w = *static_cast<MountWatch *>(p);
    alignas(struct fanotify_event_metadata) char buf[4096];
    for (;;) {
        ssize_t n = read(w.fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return nullptr;
        rescanMounts(w);
    }
}

void *kernelLoop(void *p) {
    static_cast<KernelEvents *>(p)->run();
    return nullptr;
}

void *notifyLoop(void *p) {
    static_cast<KernelEvents *>(p)->runNotify();
    return nullptr;
}

// The socket's directory: made root-only when missing; an existing one is
// used as it is (never changed) when it is root's and nobody else may write
// to it, and refused otherwise.
int secureDir(const std::string &dir) {
    if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
        return errno;
    struct stat st;
    if (lstat(dir.c_str(), &st) != 0)
        return errno;
    if (!S_ISDIR(st.st_mode) || st.st_uid != 0 || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        return EPERM;
    return 0;
}

} // namespace

void brokerAllowTestSwitches() { gTestSwitches = true; }

int brokerMain(int argc, char **argv) {
    // The groups a predecessor left in the service manager's store.
    std::vector<std::pair<std::string, int>> stored = takeStoredFds();
    std::string crashAt;
    for (int i = 1; i < argc; i++) {
        if (std::strcmp(argv[i], "--config") == 0 && i + 1 < argc && argv[i + 1][0] == '/')
            setConfigPath(argv[++i]);
        else if (gTestSwitches && std::strcmp(argv[i], "--test-hooks") == 0)
            gTestHooks = true;
        else if (gTestSwitches && std::strcmp(argv[i], "--crash-at") == 0 && i + 1 < argc)
            crashAt = argv[++i];
        else {
            std::fprintf(stderr, "usage: vuddmapid [--config /FILE]\n");
            return 2;
        }
    }
    logOpen();
    if (geteuid() != 0) {
        say(LOG_ERR, "must run as root");
        return 1;
    }
    LayerConfig cfg;
    int bad = 0;
    if (readConfig(cfg, &bad) != 0) {
        say(LOG_ERR, "%s line %d: not understood", cfg.path.c_str(), bad);
        return 1;
    }
    if (!cfg.found) {
        say(LOG_ERR, "%s: cannot read the configuration: %s", cfg.path.c_str(), strerror(errno));
        return 1;
    }
    size_t slash = cfg.socket.rfind('/');
    std::string dir(cfg.socket, 0, slash == 0 ? 1 : slash);
    if (int e = secureDir(dir)) {
        say(LOG_ERR, "%s: %s", dir.c_str(), strerror(e));
        return 1;
    }
    // One broker per node, and under a service manager the unit's: a
    // broker started otherwise while the unit's marker stands (its
    // descriptor store may hold the groups, with accesses waiting on them)
    // makes no group of its own.  The unit's broker sets the marker before
    // it takes the lock, so that a broker started earlier by other means
    // steps down (it looks every second) and this one follows it.
    const bool underManager = notifyAvailable();
    const std::string marker = serviceMarkerPath(cfg.socket);
    if (underManager) {
        int m = open(marker.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (m < 0) {
            say(LOG_ERR, "%s: %s", marker.c_str(), strerror(errno));
            return 1;
        }
        ::close(m);
    } else if (stored.empty() && access(marker.c_str(), F_OK) == 0) {
        say(LOG_ERR,
            "the service manager runs this node's broker (%s): start it through the service "
            "manager, never beside it",
            marker.c_str());
        return 1;
    }
    std::string lockPath = cfg.socket + ".lock";
    int lock = open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    bool locked = lock >= 0 && flock(lock, LOCK_EX | LOCK_NB) == 0;
    if (!locked && lock >= 0 && underManager) {
        // Another broker ends (a stray one steps down, a killed one's lock
        // goes with its process): waited for rather than failed at once.
        say(LOG_WARNING, "another broker holds %s: waiting for it to stop", lockPath.c_str());
        for (int i = 0; i < 600 && !locked; i++) {
            psThreadDelay(100);
            locked = flock(lock, LOCK_EX | LOCK_NB) == 0;
        }
    }
    if (!locked) {
        say(LOG_ERR, "another broker runs (it holds %s)", lockPath.c_str());
        return 1;
    }
    say(LOG_INFO, "starting: configuration %s, socket %s, pid %d", cfg.path.c_str(),
        cfg.socket.c_str(), static_cast<int>(getpid()));
    int adopted = -1, adoptedNotify = -1;
    for (auto &[name, fd] : stored) {
        if (name == "fanotify" && adopted < 0)
            adopted = fd;
        else if (name == "fanotify-notify" && adoptedNotify < 0)
            adoptedNotify = fd;
        else
            ::close(fd);
    }
    // The accesses in flight when the last broker ended: their descriptor
    // numbers are kept from new events until they are answered.
    // Both live as long as the process: the kernel threads use them up to
    // its end, whichever way main returns.
    InFlightJournal &journal = *new InFlightJournal();
    std::string journalPath = dir + "/inflight.journal";
    if (int e = journal.open(journalPath))
        say(LOG_ERR, "%s: %s: accesses in flight are not journaled", journalPath.c_str(), strerror(e));
    std::vector<std::pair<InFlight, bool>> takeOver;
    for (const InFlight &r : journal.pending()) {
        bool owns = false;
        if (adopted >= 0 && r.fd > 2 && r.fd != adopted && fcntl(r.fd, F_GETFD) < 0 && errno == EBADF) {
            int ph = open("/dev/null", O_RDONLY | O_CLOEXEC);
            owns = ph >= 0 && (ph == r.fd || dup3(ph, r.fd, O_CLOEXEC) == r.fd);
            if (ph >= 0 && ph != r.fd)
                ::close(ph);
        }
        takeOver.emplace_back(r, owns);
    }
    // Every event the last broker read has a number below its descriptor
    // limit; those it had not journaled yet are found and answered once
    // this one is ready, and until then no event of this one may get such
    // a number (the kernel matches an answer by number, the oldest first):
    // every free one is taken by a placeholder, and this broker's own
    // limit is raised above them.
    int baseLimit = 1024, lostBound = 0, denyLost = 0;
    std::vector<int> recoveryPlaceholders;
    struct rlimit rl;
    if (getrlimit(RLIMIT_NOFILE, &rl) == 0) {
        rlim_t cap = std::min<rlim_t>(rl.rlim_max / 2, 8192);
        baseLimit = static_cast<int>(std::max<rlim_t>(std::min(rl.rlim_cur, cap), 64));
        if (adopted >= 0 && journal.active()) {
            lostBound = journal.bound() > 0 ? journal.bound()
                                            : static_cast<int>(std::min<rlim_t>(rl.rlim_cur, 1 << 20));
            rlim_t want = static_cast<rlim_t>(lostBound) + static_cast<rlim_t>(baseLimit);
            struct rlimit raised = rl;
            raised.rlim_cur = want;
            int ph = want <= rl.rlim_max && setrlimit(RLIMIT_NOFILE, &raised) == 0
                         ? open("/dev/null", O_RDONLY | O_CLOEXEC)
                         : -1;
            if (ph >= 0 && journal.setBound(static_cast<int>(want)) == 0) {
                for (int n = 0; n < lostBound; n++)
                    if (fcntl(n, F_GETFD) < 0 && errno == EBADF && dup3(ph, n, O_CLOEXEC) == n)
                        recoveryPlaceholders.push_back(n);
                recoveryPlaceholders.push_back(ph);
            } else {
                if (ph >= 0)
                    ::close(ph);
                // No room to keep them apart: answered before this broker
                // reads any event, with EIO (never the holes).
                say(LOG_ERR, "no room for the last broker's %d descriptor numbers: what it read and "
                             "did not journal is denied",
                    lostBound);
                denyLost = lostBound;
                journal.setBound(std::max(lostBound, baseLimit));
                lostBound = 0;
            }
        }
        if (lostBound == 0) {
            struct rlimit base = rl;
            base.rlim_cur = static_cast<rlim_t>(baseLimit);
            if (setrlimit(RLIMIT_NOFILE, &base) != 0)
                baseLimit = static_cast<int>(rl.rlim_cur);
            if (journal.active() && denyLost == 0)
                journal.setBound(baseLimit);
        }
    }
    signal(SIGPIPE, SIG_IGN);
    // A punch holds its file's lease for a moment, and an open of the file
    // meanwhile signals the holder.
    signal(SIGIO, SIG_IGN);
    sigset_t stopSigs;
    sigemptyset(&stopSigs);
    sigaddset(&stopSigs, SIGTERM);
    sigaddset(&stopSigs, SIGINT);
    sigaddset(&stopSigs, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &stopSigs, nullptr);
    int sfd = signalfd(-1, &stopSigs, SFD_CLOEXEC);
    if (pipe2(gStopPipe, O_CLOEXEC) != 0 || sfd < 0)
        return 1;

    Engine &engine = Engine::instance();
    engine.setRrWaitMs(cfg.rrWaitMs);
    // Attribute sets go to each store's log and are committed in batches.
    engine.setBatchedAttrs(true);
    engine.setHoldFiles(true);
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    // Session ids of a restarted broker never meet those of the last one.
    engine.setSidSeed((static_cast<uint64_t>(now.tv_sec) << 16) | 1);
    // Nor can a caller guess another's.
    engine.setRandomSids(true);

    // Mark before the file systems are used: files opened earlier raise nothing.
    KernelEvents &kernel = *new KernelEvents();
    bool haveKernel = kernel.init(adopted) == 0;
    // A predecessor killed while it let premigrated files be read unseen
    // left those marks without the leases that made them safe: every
    // ignore mark goes (resident files get theirs again at their next
    // access).
    if (haveKernel && adopted >= 0)
        kernel.flushIgnores();
    // Removals (DESTROY) and writes without a pre-content event come from a
    // group of notifications beside it; a broker without it still serves
    // DESTROY when it finds an inode gone.
    bool haveNotify = haveKernel && kernel.initNotify(adoptedNotify) == 0;
    if (haveKernel && !haveNotify)
        say(LOG_WARNING, "no notification group (%s): DESTROY only for inodes found gone",
            strerror(errno));
    if (haveKernel && journal.active())
        kernel.setJournal(&journal);
    if (haveKernel && denyLost > 0) {
        int n = kernel.answerUnjournaled(denyLost, false);
        if (n > 0)
            say(LOG_ERR, "%d accesses the last broker read and did not journal: denied with EIO", n);
    }
    if (haveKernel && lostBound > 0)
        kernel.setRecovering();
    if (gTestHooks && adopted < 0)
        kernel.setCrashPoint(crashAt); // once: its successors take over
    // The group goes into the service manager's store, so that it outlives
    // this process: pending accesses then wait for the successor.
    bool handOver = false;
    if (haveKernel && notifyAvailable()) {
        int gfd = kernel.fd();
        int e = notifyWithFds("FDSTORE=1\nFDNAME=fanotify", &gfd, 1);
        handOver = e == 0;
        if (e)
            say(LOG_ERR, "the descriptor store refused the group: %s", strerror(e));
        int nfd = kernel.notifyFd();
        if (haveNotify && (e = notifyWithFds("FDSTORE=1\nFDNAME=fanotify-notify", &nfd, 1)))
            say(LOG_WARNING, "the descriptor store refused the notification group: %s", strerror(e));
    }
    if (adopted >= 0)
        say(LOG_INFO, "took the fanotify group over, %zu accesses in flight", takeOver.size());
    if (!haveKernel)
        say(LOG_ERR, "no pre-content events (%s): no file system can be managed", strerror(errno));
    // The reader runs from here on: a group taken over is marked already,
    // and the broker's own opens below must be answered.
    ThreadCreate tk;
    if (haveKernel) {
        tk.start = kernelLoop;
        tk.argument = &kernel;
        psThreadCreate(&tk);
    }
    if (haveKernel)
        gKernel = &kernel;
    if (haveNotify) {
        ThreadCreate tn;
        tn.start = notifyLoop;
        tn.argument = &kernel;
        psThreadCreate(&tn);
    }
    if (haveKernel) {
        engine.setQuietOpen([&kernel](uint64_t ino, const std::function<int()> &openPlain) {
            return kernel.quietOpen(ino, openPlain);
        });
        engine.setIgnoreMarks(IgnoreMarks{
            [&kernel](int fd, bool openFile, const struct stat *st) {
                kernel.unignore(fd, openFile, st);
            },
            [&kernel] { kernel.flushIgnores(); },
            [&kernel](const std::string &path) { kernel.ignoreOwnWrites(path); }});
    }
    size_t marked = 0;
    std::vector<FsConfig> waitingForMount;
    gManaged = cfg.managed;
    for (FsConfig f : cfg.managed) {
        // A managed file system that raises no events would show its stubs'
        // holes as zeros: it is refused regions and punched holes.
        f.requireEvents = true;
        const char *why = nullptr;
        int err = 0;
        uint64_t fsid = 0;
        // Managed first (the broker's own opens there are not yet answered
        // by anyone), then marked.
        if (access(f.mount.c_str(), F_OK) != 0) {
            err = errno;
            why = "does not exist";
        } else if (!mountRoot(f.mount)) {
            why = "is not a mounted file system";
        } else if (int e = engine.enableFs(f, &fsid)) {
            err = e;
            why = "cannot be managed";
        } else if (!haveKernel) {
            err = EOPNOTSUPP;
            why = "cannot be marked";
        } else if (kernel.mark(f.mount) != 0) {
            err = errno;
            why = "cannot be marked for pre-content events";
        }
        if (why) {
            say(LOG_ERR, "managed %s %s%s%s: refused", f.mount.c_str(), why, err ? ": " : "",
                err ? strerror(err) : "");
            if (!err && haveKernel)
                waitingForMount.push_back(f);
            continue;
        }
        // A group taken over marked it all along; a new one finds it mounted
        // already, maybe with files opened while no group marked it.
        engine.setKernelMarked(fsid, adopted >= 0 || markedBeforeUse(kernel, fsid, f.mount));
        marked++;
        say(LOG_INFO, "managing %s (fsid %016llx)", f.mount.c_str(),
            static_cast<unsigned long long>(fsid));
    }
    // Managed paths that are not mounted yet are watched for their mount,
    // the others for their unmount and a mount again.
    if (haveKernel) {
        MountWatch *w = new MountWatch();
        gWatch = w;
        w->fd = fanotify_init(FAN_CLASS_NOTIF | FAN_REPORT_MNT | FAN_CLOEXEC, 0);
        w->waiting = waitingForMount;
        for (auto &[fsid, mnt] : engine.managedFs())
            w->mounted[fsid] = mountRoot(mnt);
        w->kernel = &kernel;
        if (w->fd < 0 || fanotify_mark(w->fd, FAN_MARK_ADD | FAN_MARK_MNTNS,
                                       FAN_MNT_ATTACH | FAN_MNT_DETACH, AT_FDCWD,
                                       "/proc/self/ns/mnt") != 0) {
            if (!waitingForMount.empty())
                say(LOG_ERR, "no mount notifications (%s): managed paths mounted later stay unmanaged",
                    strerror(errno));
            else
                say(LOG_WARNING, "no mount notifications (%s): no MOUNT or UNMOUNT events",
                    strerror(errno));
        } else {
            rescanMounts(*w); // mounted meanwhile
            ThreadCreate tm;
            tm.start = mountLoop;
            tm.argument = w;
            psThreadCreate(&tm);
        }
    }
    if (!cfg.managed.empty() && marked == 0 && waitingForMount.empty()) {
        say(LOG_ERR, "none of the managed file systems of %s can be marked: stopping",
            cfg.path.c_str());
        return 1;
    }

    if (adopted >= 0 && haveKernel) {
        // The daemons come back for their events: until then what needs an
        // event waits rather than failing.
        engine.parkFor(cfg.takeoverMs);
        for (auto &[r, owns] : takeOver)
            kernel.replay(r, owns);
    } else {
        for (auto &[r, owns] : takeOver)
            journal.clear(r); // its group is gone, and the access with it
    }

    int lfd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    struct sockaddr_un a {};
    a.sun_family = AF_UNIX;
    if (lfd < 0 || cfg.socket.size() >= sizeof a.sun_path) {
        say(LOG_ERR, "cannot make the socket %s", cfg.socket.c_str());
        return 1;
    }
    std::memcpy(a.sun_path, cfg.socket.c_str(), cfg.socket.size() + 1);
    unlink(cfg.socket.c_str()); // a stale one: the lock says no broker owns it
    mode_t old = umask(077);
    int brc = bind(lfd, reinterpret_cast<struct sockaddr *>(&a), sizeof a);
    umask(old);
    if (brc != 0 || chmod(cfg.socket.c_str(), 0600) != 0 || listen(lfd, 128) != 0) {
        say(LOG_ERR, "%s: %s", cfg.socket.c_str(), strerror(errno));
        return 1;
    }
    kernel.setReady();
    if (haveKernel && lostBound > 0) {
        // The accesses the last broker read and did not journal: found from
        // their waiting threads once the daemons are back, then answered.
        struct Recovery {
            KernelEvents *kernel;
            int bound;
            std::vector<int> placeholders;
        };
        ThreadCreate tr;
        tr.start = [](void *p) -> void * {
            Recovery *r = static_cast<Recovery *>(p);
            int raised = 0;
            int n = r->kernel->recoverUnjournaled(r->bound, r->placeholders, &raised);
            if (n > 0 || raised > 0)
                say(LOG_WARNING, "%d accesses the last broker read and did not journal answered, "
                                 "%d raised again",
                    n, raised);
            delete r;
            return nullptr;
        };
        tr.argument = new Recovery{&kernel, lostBound, recoveryPlaceholders};
        psThreadCreate(&tr);
    }
    ThreadCreate ta;
    ta.start = acceptLoop;
    ta.argument = new ListenArg{lfd};
    psThreadCreate(&ta);

    if (notifyAvailable())
        notifyState("READY=1");
    struct pollfd p[2] = {{sfd, POLLIN, 0}, {gStopPipe[0], POLLIN, 0}};
    for (;;) {
        int n = poll(p, 2, 1000);
        if (n > 0)
            break;
        if (n < 0 && errno != EINTR)
            break;
        // The service manager's broker starts: this one, started beside
        // it, stops in order and leaves it the node.
        if (!underManager && access(marker.c_str(), F_OK) == 0) {
            say(LOG_WARNING, "the service manager starts the node's broker: stopping");
            break;
        }
        engine.expireParked();
        engine.serveWaiting();
        engine.flushStores();
        engine.checkpointStores();
        engine.expireHeldFiles();
        if (haveKernel) {
            kernel.expireHeld(30000);
            recheckRefused();
            // Back to the usual descriptor limit once no event of a number
            // above it can be waiting: a successor then keeps fewer apart.
            if (journal.active() && journal.bound() > baseLimit && kernel.recovered()) {
                struct rlimit now;
                if (getrlimit(RLIMIT_NOFILE, &now) == 0 && now.rlim_cur > static_cast<rlim_t>(baseLimit)) {
                    now.rlim_cur = static_cast<rlim_t>(baseLimit);
                    setrlimit(RLIMIT_NOFILE, &now);
                } else if (journal.highestFd() < baseLimit && kernel.idle()) {
                    journal.setBound(baseLimit);
                }
            }
        }
    }
    if (notifyAvailable())
        notifyState("STOPPING=1");
    unlink(cfg.socket.c_str());
    // An orderly stop while the managed file systems stay mounted hands the
    // group over: what waits, waits for the successor.
    bool mounted = false;
    for (auto &[fsid, mnt] : engine.managedFs())
        mounted = mounted || mountRoot(mnt);
    if (handOver && mounted) {
        say(LOG_INFO, "stopping: the fanotify group stays in the descriptor store");
        kernel.close();
        kernel.drain(2000);
        say(LOG_INFO, "stopped");
        return 0;
    }
    // Orderly stop: nothing new gets through, what waits is denied, and only
    // then does the group go.
    say(LOG_INFO, "stopping");
    if (handOver) {
        notifyState("FDSTOREREMOVE=1\nFDNAME=fanotify");
        notifyState("FDSTOREREMOVE=1\nFDNAME=fanotify-notify");
    }
    if (underManager)
        unlink(marker.c_str()); // the store holds no group any more
    kernel.stopping();
    if (haveKernel) {
        // Every access raised so far is read and denied before the group
        // goes (closed with accesses waiting, it would let them read the
        // holes): first while new ones may still come, then, with the marks
        // off, until the queue is empty.
        auto settle = [&](int ms) {
            for (int i = 0; i < ms / 5; i++) {
                engine.denyAllPending(EIO);
                kernel.expireHeld(0);
                if (kernel.idle()) {
                    engine.denyAllPending(EIO); // what the worker raised last
                    return;
                }
                psThreadDelay(5);
            }
            say(LOG_ERR, "stopping: accesses still arriving after %d ms", ms);
        };
        settle(2000);
        if (kernel.unmarkAll() != 0)
            say(LOG_ERR, "stopping: the marks stay: %s", strerror(errno));
        settle(5000);
    }
    // The threads of the connections send the answers of the accesses
    // denied above before the process ends.
    psThreadDelay(50);
    engine.denyAllPending(EIO);
    kernel.close();
    say(LOG_INFO, "stopped");
    return 0;
}

} // namespace dmemu
