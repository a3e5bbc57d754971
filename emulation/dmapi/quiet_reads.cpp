// Reads of premigrated files without an event per read: see quiet_reads.h.
#include "emulation/dmapi/quiet_reads.h"

#include "messages/trace.h"
#include "platform/threads.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/fanotify.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>
#include <vector>

#ifndef FAN_PRE_ACCESS
#define FAN_PRE_ACCESS 0x00100000
#endif
#ifndef FAN_MARK_IGNORE
#define FAN_MARK_IGNORE 0x00000400
#endif
#ifndef FAN_MARK_EVICTABLE
#define FAN_MARK_EVICTABLE 0x00000200
#endif

static const char trSrcFile[] = __FILE_NAME__;

namespace dmemu {

namespace {

// A lease is given up after this long even while the file is read: a
// broker must not hold a file open (its space, its file system's unmount)
// for long, and the next read takes it again for the cost of one event.
constexpr int64_t kHoldMs = 3000;
// How often the keeper looks at what it holds: breaks whose signal was lost
// (a full signal queue sends SIGIO, which the broker ignores), files
// removed, leases held long enough.
constexpr int kSweepMs = 100;
// A file whose lease could not be had is not tried again before this.
constexpr int64_t kRetryMs = 50;
// At most this many files held (each one descriptor), and no more than a
// quarter of the process's descriptors: the group's reader needs room for
// the descriptors of the events it reads (each read it cannot make one
// for denies that access), and so do the broker's other tables.
constexpr size_t kMaxHeld = 512;

size_t heldCap() {
    struct rlimit rl;
    if (getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY)
        return kMaxHeld;
    return std::max<size_t>(16, std::min<size_t>(kMaxHeld, static_cast<size_t>(rl.rlim_cur / 4)));
}
// What the mark lets through unseen: the reads and the opens (the broker's
// own descriptor of an event is read-write and would break the lease).
constexpr uint64_t kQuietMask = FAN_PRE_ACCESS | FAN_OPEN_PERM;

int64_t nowMs() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

} // namespace

void QuietReads::start(int group, Check check, OnBreak onBreak) {
    pthread_mutex_lock(&mu_);
    // Not after a stop (the broker may stop before its reader runs).
    if (quit_ || started_ || pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) {
        pthread_mutex_unlock(&mu_);
        return;
    }
    group_ = group;
    check_ = std::move(check);
    onBreak_ = std::move(onBreak);
    // A real-time signal, so that breaks queue with the descriptor they
    // concern; it is blocked in the keeper, which alone receives it.
    sig_ = SIGRTMIN + 6;
    if (FILE *f = std::fopen("/proc/sys/fs/lease-break-time", "r")) {
        long secs = 0;
        if (std::fscanf(f, "%ld", &secs) == 1 && secs > 0)
            breakMs_ = secs * 1000;
        std::fclose(f);
    }
    started_ = true;
    pthread_mutex_unlock(&mu_);
    ThreadCreate k;
    k.thread = &keeper_;
    k.start = keeperMain;
    k.argument = this;
    psThreadCreate(&k);
    ThreadCreate o;
    o.thread = &opener_;
    o.start = openerMain;
    o.argument = this;
    psThreadCreate(&o);
}

size_t QuietReads::held() {
    pthread_mutex_lock(&mu_);
    size_t n = byInode_.size();
    pthread_mutex_unlock(&mu_);
    return n;
}

void QuietReads::want(int eventFd, uint64_t dev, uint64_t ino, uint32_t igen, uint64_t fsid) {
    int64_t now = nowMs();
    auto key = std::make_pair(dev, ino);
    size_t cap = heldCap(); // the limit may move (a takeover's raised one goes back)
    pthread_mutex_lock(&mu_);
    cap_ = cap;
    auto t = tried_.find(key);
    bool skip = !started_ || quit_ || byInode_.count(key) || byInode_.size() >= cap_ ||
                (t != tried_.end() && now - t->second < kRetryMs);
    if (!skip) {
        if (tried_.size() > 4096)
            for (auto it = tried_.begin(); it != tried_.end();)
                it = now - it->second > kRetryMs ? tried_.erase(it) : std::next(it);
        tried_[key] = now;
        int d = fcntl(eventFd, F_DUPFD_CLOEXEC, 0);
        if (d >= 0) {
            wants_.push_back(Want{d, fsid, ino, igen});
            pthread_cond_signal(&cv_);
        }
    }
    pthread_mutex_unlock(&mu_);
}

void QuietReads::take(const Want &w) {
    // A read-only descriptor of the file: a read lease needs one, and no
    // descriptor of the file open for writing may exist (the event's own is
    // read-write, so it is closed first).  This open raises the group's
    // permission event, which the reader answers at once (the broker's
    // own); the keeper never waits for the reader, so a reader held by a
    // lease break (its event descriptor's open breaks our leases too) is
    // released whatever this thread waits for.
    char p[64];
    std::snprintf(p, sizeof p, "/proc/self/fd/%d", w.fd);
    int fd = ::open(p, O_RDONLY | O_CLOEXEC | O_NOATIME | O_NONBLOCK);
    if (fd < 0 && errno == EPERM)
        fd = ::open(p, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    ::close(w.fd);
    if (fd < 0)
        return;
    struct stat st;
    struct f_owner_ex owner = {F_OWNER_TID, keeperTid_.load()};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || static_cast<uint64_t>(st.st_ino) != w.ino ||
        fcntl(fd, F_SETSIG, sig_) != 0 || fcntl(fd, F_SETOWN_EX, &owner) != 0) {
        ::close(fd);
        return;
    }
    auto key = std::make_pair(static_cast<uint64_t>(st.st_dev), w.ino);
    bool held = false;
    // The event descriptors of accesses just answered (read-write) close a
    // moment after the answer: a few tries.
    for (int attempt = 0; attempt < 20 && !held; attempt++) {
        if (attempt)
            usleep(250);
        pthread_mutex_lock(&mu_);
        if (quit_ || byInode_.count(key) || byInode_.size() >= cap_) {
            pthread_mutex_unlock(&mu_);
            break;
        }
        // The lease first: from here on nothing opens the file for writing
        // or truncates it without breaking it, and the keeper handles a
        // break only under mu_, so not before the mark is placed below.
        if (fcntl(fd, F_SETLEASE, F_RDLCK) != 0) {
            int e = errno;
            pthread_mutex_unlock(&mu_);
            if (e != EAGAIN)
                break;
            continue;
        }
        bool marked = false;
        // Under the view's lock: a change that gives the file a READ
        // region (or takes its regions) shows there before it takes the
        // marks off, so no mark placed on the old view stays.
        check_(w.fsid, w.ino, w.igen, [&] {
            marked = fanotify_mark(group_, FAN_MARK_ADD | FAN_MARK_IGNORE | FAN_MARK_EVICTABLE,
                                   kQuietMask, fd, nullptr) == 0;
        });
        if (marked) {
            byInode_[key] = Entry{fd, w.fsid, key.first, key.second, w.igen, nowMs()};
            byFd_[fd] = key;
            held = true;
        } else {
            fcntl(fd, F_SETLEASE, F_UNLCK);
        }
        pthread_mutex_unlock(&mu_);
        if (!marked)
            break;
    }
    if (!held)
        ::close(fd);
}

void QuietReads::release(const Entry &e) {
    // The mark first: the writer that waits for the lease then raises its
    // pre-content event as for any premigrated file.
    if (fanotify_mark(group_, FAN_MARK_REMOVE | FAN_MARK_IGNORE, kQuietMask, e.fd, nullptr) != 0 &&
        errno != ENOENT)
        TRACE(TR_SMXDSM, "dmapi: read mark of ino %llu stays: %s\n",
              static_cast<unsigned long long>(e.ino), strerror(errno));
    fcntl(e.fd, F_SETLEASE, F_UNLCK);
    ::close(e.fd);
    byFd_.erase(e.fd);
    tried_.erase(std::make_pair(e.dev, e.ino));
}

void QuietReads::drop(uint64_t dev, uint64_t ino) {
    pthread_mutex_lock(&mu_);
    auto it = byInode_.find(std::make_pair(dev, ino));
    if (it != byInode_.end()) {
        Entry e = it->second;
        byInode_.erase(it);
        release(e);
    }
    pthread_mutex_unlock(&mu_);
}

void QuietReads::dropAll() {
    pthread_mutex_lock(&mu_);
    for (auto &[key, e] : byInode_)
        release(e);
    byInode_.clear();
    pthread_mutex_unlock(&mu_);
}

void QuietReads::broken(const std::vector<int> &fds) {
    std::vector<Entry> files;
    pthread_mutex_lock(&mu_);
    for (int fd : fds) {
        auto f = byFd_.find(fd);
        if (f == byFd_.end())
            continue; // given up already
        auto it = byInode_.find(f->second);
        if (it != byInode_.end() && !it->second.awaiting) {
            it->second.awaiting = true; // the sweep leaves it to this
            it->second.brokenAt = nowMs();
            files.push_back(it->second);
        }
    }
    pthread_mutex_unlock(&mu_);
    for (const Entry &e : files) {
        auto key = std::make_pair(e.dev, e.ino);
        int fd = e.fd;
        // Once answered (or at once when nothing needs an event): the mark
        // goes, then the lease, and the writer goes on.
        auto done = [this, key, fd] {
            pthread_mutex_lock(&mu_);
            auto it = byInode_.find(key);
            if (it != byInode_.end() && it->second.fd == fd) {
                Entry x = it->second;
                byInode_.erase(it);
                release(x);
            }
            pthread_mutex_unlock(&mu_);
        };
        if (!onBreak_ || !onBreak_(Broken{e.fsid, e.dev, e.ino, e.igen}, done))
            done();
    }
}

void QuietReads::sweep() {
    int64_t now = nowMs();
    pthread_mutex_lock(&mu_);
    for (auto it = byInode_.begin(); it != byInode_.end();) {
        struct stat st;
        // A lease being broken shows the type it goes to.
        // A break still unanswered goes before the kernel ends it by
        // itself (the truncate then goes on; its mark must not stay).
        bool late = it->second.awaiting && now - it->second.brokenAt > breakMs_ - 1000;
        if (late)
            TRACE(TR_SMXDSM, "dmapi: the truncate of ino %llu was not answered in time, it goes on\n",
                  static_cast<unsigned long long>(it->second.ino));
        bool go = late || (!it->second.awaiting &&
                           (now - it->second.since > kHoldMs || fstat(it->second.fd, &st) != 0 ||
                            st.st_nlink == 0 || fcntl(it->second.fd, F_GETLEASE) != F_RDLCK));
        if (go) {
            Entry e = it->second;
            it = byInode_.erase(it);
            release(e);
        } else {
            ++it;
        }
    }
    pthread_mutex_unlock(&mu_);
}

void QuietReads::stop() {
    pthread_mutex_lock(&mu_);
    quit_ = true;
    bool started = started_;
    for (Want &w : wants_)
        ::close(w.fd);
    wants_.clear();
    pthread_cond_broadcast(&cv_);
    pthread_mutex_unlock(&mu_);
    if (!started)
        return;
    dropAll();
    char c = 0;
    if (write(wake_[1], &c, 1) < 0) {
    }
}

void *QuietReads::openerMain(void *self) {
    QuietReads *q = static_cast<QuietReads *>(self);
    pthread_detach(pthread_self());
    for (;;) {
        pthread_mutex_lock(&q->mu_);
        while (!q->quit_ && (q->wants_.empty() || q->keeperTid_.load() == 0))
            pthread_cond_wait(&q->cv_, &q->mu_);
        if (q->quit_) {
            pthread_mutex_unlock(&q->mu_);
            return nullptr;
        }
        Want w = q->wants_.front();
        q->wants_.pop_front();
        pthread_mutex_unlock(&q->mu_);
        q->take(w);
    }
}

void *QuietReads::keeperMain(void *self) {
    QuietReads *q = static_cast<QuietReads *>(self);
    pthread_detach(pthread_self());
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, q->sig_);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    q->sigFd_ = signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
    if (q->sigFd_ < 0) {
        TRACE(TR_SMXDSM, "dmapi: no signal descriptor, premigrated files raise an event per read: %s\n",
              strerror(errno));
        return nullptr;
    }
    pthread_mutex_lock(&q->mu_);
    q->keeperTid_ = static_cast<int>(syscall(SYS_gettid));
    pthread_cond_broadcast(&q->cv_);
    pthread_mutex_unlock(&q->mu_);
    for (;;) {
        struct pollfd p[2] = {{q->sigFd_, POLLIN, 0}, {q->wake_[0], POLLIN, 0}};
        int n = poll(p, 2, kSweepMs);
        if (n < 0 && errno != EINTR)
            break;
        if (n > 0 && p[1].revents)
            break;
        struct signalfd_siginfo si[16];
        ssize_t got;
        std::vector<int> fds;
        while ((got = read(q->sigFd_, si, sizeof si)) > 0)
            for (size_t i = 0; i < static_cast<size_t>(got) / sizeof si[0]; i++)
                fds.push_back(si[i].ssi_fd);
        if (!fds.empty())
            q->broken(fds);
        q->sweep();
    }
    q->dropAll();
    return nullptr;
}

} // namespace dmemu
