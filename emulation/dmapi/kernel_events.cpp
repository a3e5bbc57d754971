// fanotify pre-content listener of the broker.
#include "emulation/dmapi/kernel_events.h"

#include "emulation/dmapi/dmapi.h"
#include "emulation/dmapi/engine.h"
#include "emulation/dmapi/handles.h"
#include "emulation/dmapi/work_counts.h"
#include "messages/trace.h"
#include "platform/threads.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <functional>
#include <fcntl.h>
#include <memory>
#include <poll.h>
#include <sched.h>
#include <set>
#include <sys/fanotify.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/sysmacros.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

static const char trSrcFile[] = __FILE_NAME__;

// The pre-content interface of kernel 6.14 and later, where the installed
// headers are older.
#ifndef FAN_PRE_ACCESS
#define FAN_PRE_ACCESS 0x00100000
#endif
#ifndef FAN_EVENT_INFO_TYPE_RANGE
#define FAN_EVENT_INFO_TYPE_RANGE 6
#endif
#ifndef FAN_MARK_EVICTABLE
#define FAN_MARK_EVICTABLE 0x00000200
#endif
#ifndef FAN_MARK_IGNORE
#define FAN_MARK_IGNORE 0x00000400
#endif
#ifndef SYS_openat2
#define SYS_openat2 437
#endif
#ifndef FAN_DENY_ERRNO
#define FAN_ERRNO_BITS 8
#define FAN_ERRNO_SHIFT (32 - FAN_ERRNO_BITS)
#define FAN_ERRNO_MASK ((1 << FAN_ERRNO_BITS) - 1)
#define FAN_DENY_ERRNO(err) (FAN_DENY | ((((__u32)(err)) & FAN_ERRNO_MASK) << FAN_ERRNO_SHIFT))
#endif

namespace dmemu {

namespace {

struct RangeInfo {
    struct fanotify_event_info_header hdr;
    uint32_t pad;
    uint64_t offset;
    uint64_t count;
};

// The kernel accepts only these errnos in a denial; the rest are mapped.
int deniable(int err) {
    switch (err) {
    case EPERM:
    case EIO:
    case EBUSY:
    case ENOSPC:
    case EAGAIN:
    case EDQUOT:
        return err;
    case EACCES:
        return EPERM;
    default:
        return EIO;
    }
}

constexpr uint64_t kMask = FAN_PRE_ACCESS | FAN_OPEN_PERM;
// The notification group's: the last link of a file gone, and writes.
constexpr uint64_t kNotifyMask = FAN_DELETE_SELF | FAN_MODIFY;
// A FAN_MODIFY this soon after a write went through a pre-content event
// belongs to that write.
constexpr int64_t kLateWriteMs = 5000;

int64_t monotonicMs() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000LL + ts.tv_nsec / 1000000;
}

bool sameFile(const struct stat &a, const char *path) {
    struct stat b;
    return stat(path, &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Whether the process has this file open for writing.
bool openForWriting(int pid, const struct stat &file) {
    char dir[64];
    std::snprintf(dir, sizeof dir, "/proc/%d/fd", pid);
    DIR *d = opendir(dir);
    if (!d)
        return false;
    bool w = false;
    while (struct dirent *e = readdir(d)) {
        if (e->d_name[0] == '.')
            continue;
        char p[512];
        std::snprintf(p, sizeof p, "/proc/%d/fd/%s", pid, e->d_name);
        if (!sameFile(file, p))
            continue;
        std::snprintf(p, sizeof p, "/proc/%d/fdinfo/%s", pid, e->d_name);
        FILE *f = std::fopen(p, "r");
        if (!f)
            continue;
        char line[128];
        while (std::fgets(line, sizeof line, f)) {
            unsigned flags;
            if (std::sscanf(line, "flags: %o", &flags) == 1 && (flags & O_ACCMODE) != O_RDONLY)
                w = true;
        }
        std::fclose(f);
    }
    closedir(d);
    return w;
}

} // namespace

SyscallNow parseSyscall(const char *text) {
    // "NR ARG0 ... ARG5 SP PC" (numbers after the first in hex), "-1 SP PC"
    // outside a system call, "running" for a thread on a processor.
    SyscallNow c;
    char *end = nullptr;
    long long nr = std::strtoll(text, &end, 10);
    if (end == text)
        return c;
    for (unsigned long long &arg : c.a) {
        const char *at = end;
        arg = std::strtoull(at, &end, 16);
        if (end == at)
            return SyscallNow();
    }
    c.nr = nr;
    return c;
}

namespace {

// The system call of a thread from its file in /proc, read at offset 0 (a
// descriptor kept open shows the call anew at each read).
// False when it cannot be read (the thread is gone).
//
// A thread that raised a permission event is queued behind it before it
// goes to sleep, so the reader can find it still on a processor: its file
// then says "running" and shows no call.  settle waits for it to block
// (the call is what the access is told by: an O_TRUNC open read as no
// call at all would go through without its event), for up to 50 ms: a
// thread of a process whose access another of its threads or the kernel
// made for it (asynchronous I/O) may stay on its processor for good.
bool syscallFrom(int fd, SyscallNow &out, bool settle = false) {
    char text[256];
    for (int tries = 0;; tries++) {
        ssize_t n = pread(fd, text, sizeof text - 1, 0);
        if (n <= 0)
            return false;
        text[n] = 0;
        if (!settle || std::strncmp(text, "running", 7) != 0 || tries >= 200)
            break;
        if (tries < 100)
            sched_yield();
        else
            usleep(500);
    }
    out = parseSyscall(text);
    return true;
}

SyscallNow syscallAt(const char *path, bool settle = false) {
    SyscallNow c;
    int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        syscallFrom(fd, c, settle);
        ::close(fd);
    }
    return c;
}

} // namespace

SyscallNow syscallOf(int pid) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/syscall", pid);
    return syscallAt(path, true);
}

int classifyAccess(int pid, const SyscallNow &call, int eventFd, bool openPerm, long long *newSize,
                   std::string *what) {
    long long nr = call.nr;
    const unsigned long long *a = call.a;
    struct stat file;
    bool statted = false;
    auto fileOf = [&]() -> const struct stat & {
        if (!statted && fstat(eventFd, &file) != 0)
            std::memset(&file, 0, sizeof file);
        statted = true;
        return file;
    };
    auto fdIs = [&](unsigned long long fd) {
        char p[64];
        std::snprintf(p, sizeof p, "/proc/%d/fd/%llu", pid, fd);
        return sameFile(fileOf(), p);
    };
    if (newSize)
        *newSize = 0;
    if (openPerm) {
        unsigned long long flags = 0;
        switch (nr) {
        case SYS_open: flags = a[1]; break;
        case SYS_openat: flags = a[2]; break;
        case SYS_creat: flags = O_WRONLY | O_CREAT | O_TRUNC; break;
        case SYS_openat2: {
            // The flags are the first field of the caller's struct open_how.
            uint64_t how = 0;
            struct iovec local = {&how, sizeof how};
            struct iovec remote = {reinterpret_cast<void *>(a[2]), sizeof how};
            if (process_vm_readv(pid, &local, 1, &remote, 1, 0) != static_cast<ssize_t>(sizeof how))
                return 0;
            flags = how;
            break;
        }
        default: return 0;
        }
        if ((flags & O_TRUNC) && (flags & O_ACCMODE) != O_RDONLY) {
            if (what)
                *what = "open with O_TRUNC";
            return DM_EVENT_TRUNCATE;
        }
        if ((flags & O_ACCMODE) == O_RDONLY) {
            // A reader may ask where the data is (SEEK_DATA) before it reads,
            // and that raises nothing: the recall comes at the open.
            if (what)
                *what = "open for reading";
            return DM_EVENT_READ;
        }
        return 0;
    }
    switch (nr) {
    case SYS_truncate:
    case SYS_ftruncate:
        if (newSize)
            *newSize = static_cast<long long>(a[1]);
        if (what)
            *what = nr == SYS_truncate ? "truncate" : "ftruncate";
        return DM_EVENT_TRUNCATE;
    case SYS_write:
    case SYS_pwrite64:
    case SYS_writev:
    case SYS_pwritev:
    case SYS_pwritev2:
    case SYS_fallocate:
        if (what)
            *what = "write";
        return DM_EVENT_WRITE;
    case SYS_read:
    case SYS_pread64:
    case SYS_readv:
    case SYS_preadv:
    case SYS_preadv2:
    case SYS_execve:
    case SYS_execveat:
    case SYS_readahead:
        if (what)
            *what = "read";
        return DM_EVENT_READ;
    case SYS_mmap: // (addr, length, prot, flags, fd, offset)
        // The kernel asks at the mmap, over the mapped range, and not again
        // at the page faults: a shared writable mapping is a write.
        if (what)
            *what = "mmap";
        return (a[3] & MAP_TYPE) != MAP_PRIVATE && (a[2] & PROT_WRITE) ? DM_EVENT_WRITE
                                                                       : DM_EVENT_READ;
    case SYS_sendfile: // (out, in, ...)
        if (what)
            *what = "sendfile";
        return fdIs(a[1]) ? DM_EVENT_READ : DM_EVENT_WRITE;
    case SYS_splice:
    case SYS_copy_file_range: // (in, off_in, out, ...)
        if (what)
            *what = "copy";
        return fdIs(a[0]) ? DM_EVENT_READ : DM_EVENT_WRITE;
    default:
        // A page fault or an unknown call: a writer of the file counts as a
        // write (an O_RDWR reader then gets a full recall, which is safe).
        if (what)
            *what = "fault";
        return openForWriting(pid, fileOf()) ? DM_EVENT_WRITE : DM_EVENT_READ;
    }
}

bool mappedAnywhere(int fd) {
    struct stat file;
    if (fstat(fd, &file) != 0)
        return false;
    DIR *d = opendir("/proc");
    if (!d)
        return false;
    bool mapped = false;
    while (struct dirent *e = readdir(d)) {
        if (mapped || e->d_name[0] < '0' || e->d_name[0] > '9')
            continue;
        char p[300];
        std::snprintf(p, sizeof p, "/proc/%s/maps", e->d_name);
        FILE *f = std::fopen(p, "r");
        if (!f)
            continue;
        // start-end perms offset major:minor inode [path]
        char line[4096];
        while (!mapped && std::fgets(line, sizeof line, f)) {
            unsigned maj = 0, min = 0;
            unsigned long long ino = 0;
            if (std::sscanf(line, "%*s %*s %*s %x:%x %llu", &maj, &min, &ino) == 3 && ino == file.st_ino &&
                maj == major(file.st_dev) && min == minor(file.st_dev))
                mapped = true;
            // The rest of a line longer than the buffer.
            while (!std::strchr(line, '\n') && std::fgets(line, sizeof line, f)) {
            }
        }
        std::fclose(f);
    }
    closedir(d);
    return mapped;
}

bool leaseAlone(int fd) {
    struct sigaction io {};
    if (sigaction(SIGIO, nullptr, &io) != 0 || (io.sa_flags & SA_SIGINFO) ||
        io.sa_handler != SIG_IGN)
        return false;
    return fcntl(fd, F_SETLEASE, F_WRLCK) == 0;
}

// The broker's pid, asked once: every event is compared with it (the
// broker makes no child that reads events).
static pid_t ownPid() {
    static const pid_t self = getpid();
    return self;
}

void leaseRelease(int fd) {
    if (fcntl(fd, F_SETLEASE, F_UNLCK) != 0)
        TRACE(TR_SMXDSM, "dmapi: lease not released: %s\n", strerror(errno));
}

namespace {

// The first line of a small file of /proc, empty when it cannot be read.
std::string readSmall(const std::string &path) {
    std::string out;
    if (FILE *f = std::fopen(path.c_str(), "r")) {
        char b[128] = {};
        if (std::fgets(b, sizeof b, f))
            out.assign(b, strcspn(b, "\n"));
        std::fclose(f);
    }
    return out;
}

// The string at addr in process pid's memory (a path); empty when it cannot
// be read.
std::string remoteString(int pid, unsigned long long addr) {
    std::string out;
    char buf[256];
    while (out.size() < 4096) {
        struct iovec local = {buf, sizeof buf};
        struct iovec remote = {reinterpret_cast<void *>(addr + out.size()), sizeof buf};
        ssize_t n = process_vm_readv(pid, &local, 1, &remote, 1, 0);
        if (n <= 0)
            return "";
        const char *z = static_cast<const char *>(std::memchr(buf, 0, static_cast<size_t>(n)));
        if (z) {
            out.append(buf, static_cast<size_t>(z - buf));
            return out;
        }
        out.append(buf, static_cast<size_t>(n));
    }
    return "";
}

} // namespace

std::vector<AccessInProgress> accessesInProgress(bool *untold) {
    std::vector<AccessInProgress> out;
    if (untold)
        *untold = false;
    DIR *d = opendir("/proc");
    if (!d)
        return out;
    int self = getpid();
    while (struct dirent *e = readdir(d)) {
        if (e->d_name[0] < '0' || e->d_name[0] > '9')
            continue;
        int pid = std::atoi(e->d_name);
        if (pid == self)
            continue;
        std::string proc = std::string("/proc/") + e->d_name;
        DIR *t = opendir((proc + "/task").c_str());
        if (!t)
            continue;
        while (struct dirent *te = readdir(t)) {
            if (te->d_name[0] < '0' || te->d_name[0] > '9')
                continue;
            int tid = std::atoi(te->d_name);
            std::string task = proc + "/task/" + te->d_name;
            if (untold) {
                // A worker of io_uring does the I/O of its ring apart from any
                // system call.
                std::string comm = readSmall(task + "/comm");
                if (comm.compare(0, 8, "iou-wrk-") == 0 || comm.compare(0, 8, "iou-sqp-") == 0)
                    *untold = true;
            }
            SyscallNow call = syscallAt((task + "/syscall").c_str());
            long long nr = call.nr;
            const unsigned long long *a = call.a;
            std::vector<int> fds;
            bool isOpen = false;
            long long dirfd = AT_FDCWD;
            unsigned long long pathAt = 0;
            switch (nr) {
            case SYS_read: case SYS_pread64: case SYS_readv: case SYS_preadv: case SYS_preadv2:
            case SYS_write: case SYS_pwrite64: case SYS_writev: case SYS_pwritev: case SYS_pwritev2:
            case SYS_fallocate: case SYS_ftruncate: case SYS_readahead: case SYS_fadvise64:
                fds.push_back(static_cast<int>(a[0]));
                break;
            case SYS_mmap: fds.push_back(static_cast<int>(a[4])); break;
            case SYS_sendfile: fds = {static_cast<int>(a[0]), static_cast<int>(a[1])}; break;
            case SYS_splice:
            case SYS_copy_file_range: fds = {static_cast<int>(a[0]), static_cast<int>(a[2])}; break;
            case SYS_open: case SYS_creat: isOpen = true; pathAt = a[0]; break;
            case SYS_truncate: case SYS_execve: pathAt = a[0]; break;
            case SYS_openat: case SYS_openat2:
                isOpen = true;
                dirfd = static_cast<int>(a[0]);
                pathAt = a[1];
                break;
            case SYS_execveat:
                dirfd = static_cast<int>(a[0]);
                pathAt = a[1];
                break;
            case SYS_io_submit:
            case SYS_io_uring_enter:
                if (untold)
                    *untold = true;
                break;
            default: break;
            }
            std::vector<std::string> paths;
            for (int fd : fds)
                if (fd >= 0)
                    paths.push_back(proc + "/fd/" + std::to_string(fd));
            if (pathAt) {
                std::string p = remoteString(tid, pathAt);
                if (!p.empty())
                    paths.push_back(p[0] == '/'             ? proc + "/root" + p
                                    : dirfd == AT_FDCWD     ? proc + "/cwd/" + p
                                                            : proc + "/fd/" + std::to_string(dirfd) + "/" + p);
            }
            for (const std::string &p : paths) {
                // O_PATH: no open event of its own.
                int fd = ::open(p.c_str(), O_PATH | O_CLOEXEC);
                if (fd < 0)
                    continue;
                AccessInProgress x;
                x.pid = pid;
                x.tid = tid;
                x.fd = fd;
                x.open = isOpen;
                out.push_back(x);
            }
        }
        closedir(t);
    }
    closedir(d);
    return out;
}

namespace {

// Whether the maps of process pid hold a mapping of (dev, ino).
bool mapsHold(const std::string &maps, uint64_t dev, uint64_t ino,
              const std::function<void(const std::string &path, uint64_t ino)> &each = nullptr) {
    FILE *f = std::fopen(maps.c_str(), "r");
    if (!f)
        return false;
    bool held = false;
    char line[4096];
    while (std::fgets(line, sizeof line, f)) {
        unsigned maj = 0, min = 0;
        unsigned long long i = 0;
        int at = 0;
        if (std::sscanf(line, "%*s %*s %*s %x:%x %llu %n", &maj, &min, &i, &at) >= 3 && i != 0 &&
            maj == major(dev) && min == minor(dev) && (ino == 0 || i == ino)) {
            held = true;
            if (each) {
                std::string file = at > 0 ? std::string(line + at) : "";
                file.erase(file.find_last_not_of("\n") + 1);
                each(file, i);
            }
        }
        while (!std::strchr(line, '\n') && std::fgets(line, sizeof line, f)) {
        }
    }
    std::fclose(f);
    return held;
}

} // namespace

std::vector<OpenedFile> openedOn(const std::string &path) {
    std::vector<OpenedFile> out;
    struct stat fsRoot;
    if (stat(path.c_str(), &fsRoot) != 0)
        return out;
    uint64_t dev = fsRoot.st_dev;
    DIR *d = opendir("/proc");
    if (!d)
        return out;
    std::string self = std::to_string(getpid());
    while (struct dirent *e = readdir(d)) {
        if (e->d_name[0] < '0' || e->d_name[0] > '9' || self == e->d_name)
            continue;
        int pid = std::atoi(e->d_name);
        std::string proc = std::string("/proc/") + e->d_name;
        std::string comm;
        if (FILE *c = std::fopen((proc + "/comm").c_str(), "r")) {
            char b[64] = {};
            if (std::fgets(b, sizeof b, c))
                comm.assign(b, strcspn(b, "\n"));
            std::fclose(c);
        }
        // Each descriptor, and each mapped file once: any of them keeps the
        // file open without events.
        std::set<std::pair<int, uint64_t>> seen;
        auto note = [&](int fd, uint64_t ino, const std::string &file) {
            if (!seen.insert({fd, ino}).second)
                return;
            OpenedFile o;
            o.pid = pid;
            o.fd = fd;
            o.dev = dev;
            o.ino = ino;
            o.what = "pid " + std::string(e->d_name) + " (" + comm + ") " + file;
            out.push_back(o);
        };
        if (DIR *fds = opendir((proc + "/fd").c_str())) {
            while (struct dirent *f = readdir(fds)) {
                if (f->d_name[0] == '.')
                    continue;
                std::string link = proc + "/fd/" + f->d_name;
                struct stat st;
                if (stat(link.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_dev != fsRoot.st_dev)
                    continue;
                char target[4096];
                ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
                note(std::atoi(f->d_name), st.st_ino, n > 0 ? std::string(target, static_cast<size_t>(n)) : link);
            }
            closedir(fds);
        }
        mapsHold(proc + "/maps", dev, 0, [&](const std::string &file, uint64_t ino) {
            note(-1, ino, file.empty() ? "inode " + std::to_string(ino) : file);
        });
    }
    closedir(d);
    return out;
}

bool stillOpen(const OpenedFile &f) {
    std::string proc = "/proc/" + std::to_string(f.pid);
    if (f.fd < 0)
        return mapsHold(proc + "/maps", f.dev, f.ino);
    struct stat st;
    return stat((proc + "/fd/" + std::to_string(f.fd)).c_str(), &st) == 0 && st.st_dev == f.dev &&
           st.st_ino == f.ino;
}

int KernelEvents::init(int adoptFd) {
    fd_ = adoptFd >= 0 ? adoptFd
                       : fanotify_init(FAN_CLASS_PRE_CONTENT | FAN_CLOEXEC | FAN_UNLIMITED_QUEUE,
                                       O_RDWR | O_LARGEFILE | O_CLOEXEC);
    if (fd_ < 0)
        return -1;
    if (pipe2(wake_, O_CLOEXEC) != 0) {
        int e = errno;
        ::close(fd_);
        fd_ = -1;
        errno = e;
        return -1;
    }
    return 0;
}

void KernelEvents::ignore(int fd) {
    if (fanotify_mark(fd_, FAN_MARK_ADD | FAN_MARK_IGNORE | FAN_MARK_EVICTABLE |
                               FAN_MARK_IGNORED_SURV_MODIFY,
                      kMask, fd, nullptr) != 0)
        TRACE(TR_SMXDSM, "dmapi: no ignore mark: %s\n", strerror(errno));
}

void KernelEvents::unignore(int fd, bool openFile, const struct stat *st) {
    unignoreBy(fd, openFile, st);
}

void KernelEvents::unignoreBy(int fd, bool openFile, const struct stat *known) {
    struct stat st;
    if (known != nullptr)
        st = *known;
    if (known != nullptr || fstat(fd, &st) == 0)
        quiet_.drop(static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino));
    if (unmarkByFd(fd, openFile) != 0 && errno != ENOENT)
        TRACE(TR_SMXDSM, "dmapi: ignore mark stays: %s\n", strerror(errno));
}

bool logTreeDir(const std::string &mount, const std::string &dir) {
    std::string root = mount == "/" ? std::string() : mount;
    const std::string logDir = root + "/.Tarnwell/logdir";
    if (dir == logDir)
        return true;
    const std::string prefix = logDir + "/translog";
    if (dir.size() <= prefix.size() || dir.compare(0, prefix.size(), prefix) != 0)
        return false;
    size_t at = prefix.size();
    if (dir[at] == '-')
        at++;
    if (at == dir.size() || dir.size() - at > 6)
        return false;
    for (; at < dir.size(); at++)
        if (dir[at] < '0' || dir[at] > '9')
            return false;
    return true;
}

bool KernelEvents::quietLogDirOf(int eventFd) {
    char link[64], target[PATH_MAX];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", eventFd);
    ssize_t n = readlink(link, target, sizeof target - 1);
    if (n <= 0 || target[0] != '/')
        return false;
    std::string path(target, static_cast<size_t>(n));
    size_t slash = path.rfind('/');
    if (slash == 0 || slash == std::string::npos)
        return false;
    std::string dir = path.substr(0, slash);
    struct stat ds, fs;
    if (fstat(eventFd, &fs) != 0)
        return false;
    bool inTree = false;
    pthread_mutex_lock(&mountsMu_);
    for (auto &[dev, mount] : markedMounts_)
        if (dev == static_cast<uint64_t>(fs.st_dev) && logTreeDir(mount, dir))
            inTree = true;
    pthread_mutex_unlock(&mountsMu_);
    if (!inTree)
        return false;
    // The directory itself, root's and on the file's file system, found
    // without following a link; marked through its descriptor's link (an
    // O_PATH descriptor raises no event of its own, and the broker's own
    // opens would wait for this very reader).
    int d = open(dir.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (d < 0)
        return false;
    bool ok = fstat(d, &ds) == 0 && S_ISDIR(ds.st_mode) &&
              ds.st_uid == 0 && ds.st_dev == fs.st_dev;
    if (ok) {
        std::snprintf(link, sizeof link, "/proc/self/fd/%d", d);
        ok = fanotify_mark(fd_, FAN_MARK_ADD | FAN_MARK_IGNORE | FAN_MARK_IGNORED_SURV_MODIFY,
                           kMask | FAN_EVENT_ON_CHILD, AT_FDCWD, link) == 0;
        if (ok)
            TRACE(TR_SMXDSM, "dmapi: the log directory %s raises no events of its files\n",
                  dir.c_str());
        else
            TRACE(TR_SMXDSM, "dmapi: %s: no ignore mark for its files: %s\n", dir.c_str(),
                  strerror(errno));
    }
    ::close(d);
    return ok;
}

void KernelEvents::ignoreOwnWrites(const std::string &path) {
    if (notifyFd_ < 0)
        return;
    if (fanotify_mark(notifyFd_,
                      FAN_MARK_ADD | FAN_MARK_IGNORE | FAN_MARK_EVICTABLE |
                          FAN_MARK_IGNORED_SURV_MODIFY | FAN_MARK_DONT_FOLLOW,
                      FAN_MODIFY, AT_FDCWD, path.c_str()) != 0 &&
        errno != ENOENT)
        TRACE(TR_SMXDSM, "dmapi: %s: its writes still notified: %s\n", path.c_str(),
              strerror(errno));
}

// Whether fd is a descriptor of an open file (not O_PATH), which
// fanotify_mark takes as it is.
bool KernelEvents::openFileFd(int fd) {
    int fl = fcntl(fd, F_GETFL);
    return fl >= 0 && (fl & O_PATH) == 0;
}

int KernelEvents::unmarkByFd(int fd, bool openFile) {
    // By the descriptor itself where it is one of an open file (a quiet
    // open's first try, or the prepare's event-free descriptor the broker
    // holds for the punch): no path to walk.
    if (openFile || openFileFd(fd))
        return fanotify_mark(fd_, FAN_MARK_REMOVE | FAN_MARK_IGNORE, kMask, fd, nullptr);
    // Any descriptor, O_PATH ones too (they raise no open event of their
    // own), which fanotify_mark takes only by a path: its link in /proc.
    char p[64];
    std::snprintf(p, sizeof p, "/proc/self/fd/%d", fd);
    return fanotify_mark(fd_, FAN_MARK_REMOVE | FAN_MARK_IGNORE, kMask, AT_FDCWD, p);
}

void KernelEvents::flushIgnores() {
    // Every inode mark of the group is an ignore mark.
    if (fanotify_mark(fd_, FAN_MARK_FLUSH, 0, AT_FDCWD, nullptr) != 0)
        TRACE(TR_SMXDSM, "dmapi: flush of ignore marks failed: %s\n", strerror(errno));
    quiet_.dropAll();
}

bool KernelEvents::keepQuiet(int eventFd) {
    struct stat st;
    if (fstat(eventFd, &st) != 0)
        return false;
    pthread_mutex_lock(&quietMu_);
    // Looked at again under the lock: a quiet open that has given up
    // waiting (it took what it found) keeps nothing more, which would stay
    // open, read-write, for good.
    bool wanted = quietWanted_.load() && static_cast<uint64_t>(st.st_ino) == quietIno_;
    if (quietFd_ < 0 && wanted)
        quietFd_ = fcntl(eventFd, F_DUPFD_CLOEXEC, 0);
    pthread_mutex_unlock(&quietMu_);
    return wanted;
}

void KernelEvents::markOwnAccess(int eventFd) {
    if (stopping_)
        return;
    struct stat st;
    if (fstat(eventFd, &st) != 0 || !S_ISREG(st.st_mode))
        return;
    HandleParts parts;
    if (partsOfPath(eventFd, "", AT_EMPTY_PATH, parts, nullptr) != 0)
        return;
    // The same test, under the same lock of the view, as for any access:
    // a region set meanwhile takes the mark off again after changing the
    // view, so no mark placed on the strength of the old view stays.
    FileView file;
    Engine::instance().view(parts.fsid, parts.ino, parts.igen, file,
                            [this, eventFd] { ignore(eventFd); });
}

int KernelEvents::quietFromOwnGroup(int plain, const std::function<int()> &openPlain) {
    if (quietGroup_ == -2)
        return -1;
    if (quietGroup_ < 0) {
        // The same descriptors as the pre-content group's events give,
        // with O_NOATIME already, as invisible reads want them (no fcntl
        // of each); without it where the kernel refuses the flag here.
        quietGroup_ = fanotify_init(FAN_CLASS_NOTIF | FAN_CLOEXEC | FAN_NONBLOCK,
                                    O_RDWR | O_LARGEFILE | O_CLOEXEC | O_NOATIME);
        if (quietGroup_ < 0 && errno == EINVAL)
            quietGroup_ = fanotify_init(FAN_CLASS_NOTIF | FAN_CLOEXEC | FAN_NONBLOCK,
                                        O_RDWR | O_LARGEFILE | O_CLOEXEC);
        if (quietGroup_ < 0) {
            quietGroup_ = -2;
            return -1;
        }
    }
    struct stat want;
    if (fstat(plain, &want) != 0 ||
        fanotify_mark(quietGroup_, FAN_MARK_ADD, FAN_OPEN, plain, nullptr) != 0)
        return -1;
    int again = openPlain();
    fanotify_mark(quietGroup_, FAN_MARK_REMOVE, FAN_OPEN, plain, nullptr);
    if (again >= 0)
        ::close(again);
    // Every event the group holds (another process's open of the file while
    // it was marked, too): the broker's own of this inode kept, the others'
    // descriptors closed.
    int q = -1;
    alignas(struct fanotify_event_metadata) char buf[4096];
    for (;;) {
        ssize_t n = read(quietGroup_, buf, sizeof buf);
        if (n <= 0)
            break;
        const struct fanotify_event_metadata *m =
            reinterpret_cast<const struct fanotify_event_metadata *>(buf);
        for (; FAN_EVENT_OK(m, n); m = FAN_EVENT_NEXT(m, n)) {
            if (m->fd < 0)
                continue;
            struct stat got;
            if (q < 0 && m->vers == FANOTIFY_METADATA_VERSION && m->pid == ownPid() &&
                fstat(m->fd, &got) == 0 && got.st_dev == want.st_dev && got.st_ino == want.st_ino)
                q = m->fd;
            else
                ::close(m->fd);
        }
    }
    return q;
}

int KernelEvents::quietOpen(uint64_t ino, const std::function<int()> &openPlain) {
    pthread_mutex_lock(&quietOne_);
    int q = -1, e = EOPNOTSUPP;
    // Another broker thread may open a file of the same inode number on
    // another file system meanwhile, and a resident file's ignore mark
    // keeps its open from raising an event: a few tries.
    for (int attempt = 0; attempt < 4 && q < 0; attempt++) {
        pthread_mutex_lock(&quietMu_);
        quietIno_ = ino;
        quietFd_ = -1;
        quietWanted_ = true;
        pthread_mutex_unlock(&quietMu_);
        int plain = openPlain();
        e = errno;
        pthread_mutex_lock(&quietMu_);
        quietWanted_ = false;
        q = quietFd_;
        quietFd_ = -1;
        pthread_mutex_unlock(&quietMu_);
        if (plain < 0) {
            if (q >= 0)
                ::close(q);
            q = -1;
            break;
        }
        struct stat a, b;
        if (q >= 0 && (fstat(q, &a) != 0 || fstat(plain, &b) != 0 || a.st_dev != b.st_dev ||
                       a.st_ino != b.st_ino)) {
            ::close(q);
            q = -1;
        }
        if (q < 0)
            q = quietFromOwnGroup(plain, openPlain);
        if (q < 0)
            unignoreBy(plain, true); // its next open raises the event
        ::close(plain);
        e = EOPNOTSUPP;
    }
    pthread_mutex_unlock(&quietOne_);
    if (q < 0)
        errno = e;
    return q;
}

int KernelEvents::mark(const std::string &path) {
    if (fanotify_mark(fd_, FAN_MARK_ADD | FAN_MARK_FILESYSTEM, kMask, AT_FDCWD, path.c_str()) != 0)
        return -1;
    struct stat st;
    if (stat(path.c_str(), &st) == 0) {
        std::string mount = path;
        while (mount.size() > 1 && mount.back() == '/')
            mount.pop_back();
        pthread_mutex_lock(&mountsMu_);
        markedMounts_.emplace_back(static_cast<uint64_t>(st.st_dev), mount);
        pthread_mutex_unlock(&mountsMu_);
    }
    if (notifyFd_ >= 0 && fanotify_mark(notifyFd_, FAN_MARK_ADD | FAN_MARK_FILESYSTEM, kNotifyMask,
                                        AT_FDCWD, path.c_str()) != 0)
        TRACE(TR_SMXDSM, "dmapi: %s: no notifications of removals and writes: %s\n", path.c_str(),
              strerror(errno));
    return 0;
}

int KernelEvents::initNotify(int adoptFd) {
    notifyFd_ = adoptFd >= 0 ? adoptFd
                             : fanotify_init(FAN_CLASS_NOTIF | FAN_REPORT_FID | FAN_CLOEXEC |
                                                 FAN_UNLIMITED_QUEUE,
                                             O_RDONLY | O_LARGEFILE | O_CLOEXEC);
    return notifyFd_ >= 0 ? 0 : -1;
}

void KernelEvents::wroteThroughEvent(uint64_t fsid, uint64_t ino) {
    pthread_mutex_lock(&mu_);
    int64_t now = monotonicMs();
    if (eventWrites_.size() > 4096)
        for (auto it = eventWrites_.begin(); it != eventWrites_.end();)
            it = now - it->second > kLateWriteMs ? eventWrites_.erase(it) : std::next(it);
    eventWrites_[{fsid, ino}] = now;
    pthread_mutex_unlock(&mu_);
}

void KernelEvents::peer(int pid, bool connected) {
    pthread_mutex_lock(&mu_);
    int64_t now = monotonicMs();
    auto &e = peers_[pid];
    e.first += connected ? 1 : -1;
    e.second = now;
    // Gone long enough that no notice of theirs is still on its way.
    for (auto it = peers_.begin(); it != peers_.end();)
        it = it->second.first <= 0 && now - it->second.second > kLateWriteMs ? peers_.erase(it)
                                                                              : std::next(it);
    pthread_mutex_unlock(&mu_);
}

bool KernelEvents::connectedPeer(int pid) {
    pthread_mutex_lock(&mu_);
    auto it = peers_.find(pid);
    bool connected = it != peers_.end() && it->second.first > 0;
    pthread_mutex_unlock(&mu_);
    return connected;
}

void KernelEvents::notifyOne(const void *p, size_t len) {
    const struct fanotify_event_metadata *m = static_cast<const struct fanotify_event_metadata *>(p);
    Engine &e = Engine::instance();
    if (m->mask & FAN_Q_OVERFLOW) {
        // Some removals went unseen: the store is swept for gone inodes.
        TRACE(TR_SMXDSM, "dmapi: notification queue overflowed: sweeping the stores\n");
        e.sweepGone();
        return;
    }
    // The broker's own writes (a punched hole) are no late writes.  An
    // inode's end is reported with the pid of whoever let go of it last,
    // which can be the broker closing a descriptor it held (HeldFiles).
    if (m->pid == ownPid() && !(m->mask & FAN_DELETE_SELF))
        return;
    const uint8_t *b = static_cast<const uint8_t *>(p);
    // The info records field by field: header (type 1, pad 1, length 2),
    // fsid 8, then the kernel's handle (bytes 4, type 4, the handle).
    constexpr size_t kFidFixed = 4 + 8;
    for (size_t at = m->metadata_len; at + kFidFixed + 8 <= len;) {
        const uint8_t *rec = b + at;
        uint8_t infoType = rec[0];
        uint16_t recLen;
        std::memcpy(&recLen, rec + 2, 2);
        if (recLen == 0 || at + recLen > len)
            return;
        at += recLen;
        if (infoType != FAN_EVENT_INFO_TYPE_FID || recLen < kFidFixed + 8)
            continue;
        uint32_t f0, f1, hbytes;
        int32_t htype;
        const uint8_t *h = rec + kFidFixed;
        std::memcpy(&f0, rec + 4, 4);
        std::memcpy(&f1, rec + 8, 4);
        std::memcpy(&hbytes, h, 4);
        std::memcpy(&htype, h + 4, 4);
        if (kFidFixed + 8 + hbytes > recLen || htype != 1)
            continue;
        const uint8_t *fh = h + 8;
        uint32_t a = 0, c = 0, d = 0;
        uint64_t ino = 0;
        uint32_t igen = 0;
        if (hbytes == 8) { // inode, generation
            std::memcpy(&a, fh, 4);
            std::memcpy(&c, fh + 4, 4);
            ino = a;
            igen = c;
        } else if (hbytes == 12) { // generation, inode low, inode high
            std::memcpy(&a, fh, 4);
            std::memcpy(&c, fh + 4, 4);
            std::memcpy(&d, fh + 8, 4);
            igen = a;
            ino = c | (static_cast<uint64_t>(d) << 32);
        } else {
            continue;
        }
        uint64_t fsid = f0 | (static_cast<uint64_t>(f1) << 32);
        if (m->mask & FAN_DELETE_SELF)
            e.inodeGone(fsid, ino, igen);
        if ((m->mask & FAN_MODIFY) && !(m->mask & FAN_DELETE_SELF)) {
            pthread_mutex_lock(&mu_);
            int64_t now = monotonicMs();
            auto w = eventWrites_.find({fsid, ino});
            bool seen = w != eventWrites_.end() && now - w->second < kLateWriteMs;
            auto pe = peers_.find(m->pid);
            seen = seen || (pe != peers_.end() &&
                            (pe->second.first > 0 || now - pe->second.second < kLateWriteMs));
            pthread_mutex_unlock(&mu_);
            if (seen || !e.mayHaveRegions(fsid, ino))
                return;
            AccessOutcome o = e.lateWrite(fsid, ino, igen);
            if (o.kind == AccessOutcome::Pending)
                TRACE(TR_SMXDSM, "dmapi: pid %d wrote ino %llu without a pre-content event: late WRITE\n",
                      m->pid, static_cast<unsigned long long>(ino));
        }
        return;
    }
}

void KernelEvents::runNotify() {
    alignas(struct fanotify_event_metadata) static thread_local uint8_t buf[16384];
    for (;;) {
        struct pollfd p[2] = {{notifyFd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
        if (poll(p, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        if (p[1].revents)
            return;
        ssize_t n = read(notifyFd_, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN)
                continue;
            return;
        }
        // Events with file identifiers have lengths that are no multiple of
        // 8: each is copied to an aligned place before it is read.
        alignas(struct fanotify_event_metadata) uint8_t one[4096];
        size_t at = 0, total = static_cast<size_t>(n);
        while (at + sizeof(struct fanotify_event_metadata) <= total) {
            struct fanotify_event_metadata meta;
            std::memcpy(&meta, buf + at, sizeof meta);
            if (meta.event_len < sizeof meta || at + meta.event_len > total)
                break;
            if (meta.vers == FANOTIFY_METADATA_VERSION && meta.event_len <= sizeof one) {
                std::memcpy(one, buf + at, meta.event_len);
                notifyOne(one, meta.event_len);
            }
            if (meta.fd >= 0)
                ::close(meta.fd);
            at += meta.event_len;
        }
    }
}

bool KernelEvents::writeAnswer(int eventFd, uint32_t response) {
    struct fanotify_response r;
    r.fd = eventFd;
    r.response = response;
    // The kernel takes an answer whole or refuses it (EINVAL: a response it
    // does not know; ENOENT: no access waits under that number), and has
    // no other failure today; one it might give later that a second try
    // could cure is tried again a few times rather than leaving the access
    // waiting for good.
    for (int tries = 0;; tries++) {
        ssize_t n = write(fd_, &r, sizeof r);
        if (n == static_cast<ssize_t>(sizeof r))
            return true;
        int e = n < 0 ? errno : EIO;
        if (e == EINVAL || e == ENOENT || e == EBADF || tries >= 3)
            return false;
        usleep(1000);
    }
}

void KernelEvents::respond(int eventFd, bool allow, int err, bool closeIt) {
    if (!writeAnswer(eventFd, allow ? FAN_ALLOW : FAN_DENY_ERRNO(deniable(err)))) {
        // An errno the kernel refuses: deny plainly rather than allow.
        if (!writeAnswer(eventFd, FAN_DENY))
            TRACE(TR_SMXDSM, "dmapi: fanotify answer failed: %s\n", strerror(errno));
    }
    if (closeIt)
        ::close(eventFd);
}

bool KernelEvents::answered(const InFlight &rec) {
    if (!journal_)
        return true;
    if (crashAt_ == "answered")
        raise(SIGKILL);
    if (crashAt_ == "answered-then-next" && crashArmed_.exchange(false)) {
        struct Watch {
            std::atomic<unsigned> *count;
            unsigned seen;
        };
        ThreadCreate tc;
        tc.start = [](void *a) -> void * {
            Watch *w = static_cast<Watch *>(a);
            for (int i = 0; i < 500 && w->count->load() == w->seen; i++)
                usleep(10000);
            raise(SIGKILL);
            return nullptr;
        };
        tc.argument = new Watch{&journaled_, journaled_.load()};
        psThreadCreate(&tc);
        return false;
    }
    journal_->clear(rec);
    return true;
}

void KernelEvents::replay(const InFlight &rec, bool ownsNumber) {
    Engine &e = Engine::instance();
    InFlight r = rec;
    // The number stays taken until the record is cleared: a new event that
    // got it while the record stands would be answered by a successor
    // replaying this one.
    auto done = [this, r, ownsNumber](bool allow, int err) {
        respond(r.fd, allow, err, false);
        if (answered(r) && ownsNumber)
            closeNumber(r.fd);
    };
    AccessOutcome o = e.access(r.fsid, r.ino, r.igen, r.event, r.off, r.len, "taken over", done);
    TRACE(TR_SMXDSM, "dmapi: access of pid %d (descriptor %d) taken over: %s\n", r.pid, r.fd,
          o.kind == AccessOutcome::Pending ? "event" : "answered");
    if (o.kind == AccessOutcome::Allow)
        done(true, 0);
    else if (o.kind == AccessOutcome::Deny)
        done(false, o.err);
}

bool KernelEvents::crashOnRead(int eventFd) {
    if (crashAt_.compare(0, 5, "read:") != 0)
        return false;
    char p[64], target[4096];
    std::snprintf(p, sizeof p, "/proc/self/fd/%d", eventFd);
    ssize_t n = readlink(p, target, sizeof target - 1);
    if (n <= 0)
        return false;
    std::string path(target, static_cast<size_t>(n));
    std::string name(1, '/');
    name += crashAt_.substr(5);
    return path.size() >= name.size() && path.compare(path.size() - name.size(), name.size(), name) == 0;
}

void KernelEvents::closeNumber(int fd) {
    pthread_mutex_lock(&deferMu_);
    bool defer = recovering_.load();
    if (defer)
        deferredClose_.push_back(fd);
    pthread_mutex_unlock(&deferMu_);
    if (!defer)
        ::close(fd);
}

int KernelEvents::answerUnjournaled(int bound, bool allow) {
    std::set<int> known;
    if (journal_)
        for (int n : journal_->numbers())
            known.insert(n);
    int answered = 0;
    for (int n = 0; n < bound; n++) {
        if (known.count(n))
            continue;
        struct fanotify_response r;
        r.fd = n;
        r.response = allow ? FAN_ALLOW : FAN_DENY_ERRNO(EIO);
        // Refused (ENOENT) where no access waits under that number.
        if (write(fd_, &r, sizeof r) == static_cast<ssize_t>(sizeof r))
            answered++;
    }
    return answered;
}

int KernelEvents::recoverUnjournaled(int bound, std::vector<int> placeholders, int *raised) {
    Engine &e = Engine::instance();
    // What is queued or in the reader's hands is journaled first, so that
    // its waiting thread is told from those of the accesses lost.
    for (int i = 0; i < 500; i++) {
        int queued = 0;
        if (ioctl(fd_, FIONREAD, &queued) != 0)
            queued = 0;
        pthread_mutex_lock(&mu_);
        bool quiet = queued == 0 && !inHand_ && work_.empty() && !busy_;
        pthread_mutex_unlock(&mu_);
        if (quiet)
            break;
        usleep(10000);
    }
    struct Wait {
        pthread_mutex_t mu = PTHREAD_MUTEX_INITIALIZER;
        pthread_cond_t cv = PTHREAD_COND_INITIALIZER;
        int pending = 0;
        bool allowed = true;
    };
    std::shared_ptr<Wait> w = std::make_shared<Wait>();
    AccessDone done = [w](bool allow, int) {
        pthread_mutex_lock(&w->mu);
        if (!allow)
            w->allowed = false;
        w->pending--;
        pthread_cond_broadcast(&w->cv);
        pthread_mutex_unlock(&w->mu);
    };
    int count = 0;
    bool untold = false;
    for (const AccessInProgress &a : accessesInProgress(&untold)) {
        HandleParts parts;
        struct stat st;
        int event = 0;
        long long newSize = 0;
        std::string what;
        if (fstat(a.fd, &st) == 0 && S_ISREG(st.st_mode) &&
            partsOfPath(a.fd, "", AT_EMPTY_PATH, parts, nullptr) == 0 &&
            e.mayHaveRegions(parts.fsid, parts.ino) && !(journal_ && journal_->pendingFor(a.pid, parts.ino))) {
            event = classifyAccess(a.tid, syscallOf(a.tid), a.fd, a.open, &newSize, &what);
            // A reading open needs the data only where the file system
            // recalls at the open, and not for a DMAPI application.
            FileView file;
            e.view(parts.fsid, parts.ino, parts.igen, file);
            if (a.open && event == DM_EVENT_READ && (!file.openRecall || connectedPeer(a.pid)))
                event = 0;
        }
        ::close(a.fd);
        if (event == 0)
            continue;
        int64_t off = 0;
        uint64_t len = st.st_size > 0 ? static_cast<uint64_t>(st.st_size) : 4096;
        if (event == DM_EVENT_TRUNCATE) {
            off = newSize;
            len = 0;
        }
        pthread_mutex_lock(&w->mu);
        w->pending++;
        pthread_mutex_unlock(&w->mu);
        count++;
        TRACE(TR_SMXDSM, "dmapi: thread %d of pid %d waits on ino %llu (%s), not journaled: raised again\n",
              a.tid, a.pid, static_cast<unsigned long long>(parts.ino), what.c_str());
        std::string why("taken over, not journaled: ");
        why += what;
        AccessOutcome o = e.access(parts.fsid, parts.ino, parts.igen, event, off, len, why, done);
        if (o.kind != AccessOutcome::Pending)
            done(o.kind == AccessOutcome::Allow, o.err);
    }
    pthread_mutex_lock(&w->mu);
    while (w->pending > 0)
        pthread_cond_wait(&w->cv, &w->mu);
    // Where some access may hide from the scan, a lost number is denied:
    // an error, never a stub's holes.
    bool allow = w->allowed && !untold;
    pthread_mutex_unlock(&w->mu);
    if (untold)
        TRACE(TR_SMXDSM, "dmapi: asynchronous I/O in progress: the accesses not journaled are denied\n");
    int n = answerUnjournaled(bound, allow);
    pthread_mutex_lock(&deferMu_);
    recovering_ = false;
    std::vector<int> late;
    late.swap(deferredClose_);
    pthread_mutex_unlock(&deferMu_);
    for (int fd : placeholders)
        ::close(fd);
    for (int fd : late)
        ::close(fd);
    if (raised)
        *raised = count;
    return n;
}

void KernelEvents::drain(int ms) {
    for (int i = 0; i < ms / 10; i++) {
        pthread_mutex_lock(&mu_);
        bool idle = !inHand_ && work_.empty() && !busy_;
        pthread_mutex_unlock(&mu_);
        if (idle)
            return;
        usleep(10000);
    }
}

SyscallNow KernelEvents::readerSyscall(int pid) {
    SyscallNow c;
    SyscallFile *slot = nullptr;
    for (SyscallFile &f : syscallFiles_)
        if (f.fd >= 0 && f.pid == pid)
            slot = &f;
    if (slot && syscallFrom(slot->fd, c, true)) {
        slot->used = ++syscallUse_;
        return c;
    }
    if (!slot) {
        slot = &syscallFiles_[0];
        for (SyscallFile &f : syscallFiles_)
            if (f.used < slot->used)
                slot = &f;
    }
    if (slot->fd >= 0)
        ::close(slot->fd);
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/syscall", pid);
    slot->pid = pid;
    slot->fd = ::open(path, O_RDONLY | O_CLOEXEC);
    slot->used = ++syscallUse_;
    if (slot->fd >= 0)
        syscallFrom(slot->fd, c, true);
    return c;
}

void KernelEvents::toWorker(std::function<void()> job) {
    pthread_mutex_lock(&mu_);
    work_.push_back(std::move(job));
    pthread_cond_signal(&cv_);
    pthread_mutex_unlock(&mu_);
}

std::function<void()> KernelEvents::later(const void *ev, size_t len) {
    const unsigned char *b = static_cast<const unsigned char *>(ev);
    std::vector<unsigned char> copy(b, b + len);
    return [this, copy] { handleOne(copy.data(), copy.size(), false); };
}

void KernelEvents::handleOne(const void *p, size_t len, bool onReader) {
    const struct fanotify_event_metadata *m = static_cast<const struct fanotify_event_metadata *>(p);
    if (m->fd < 0)
        return;
    bool perm = (m->mask & (FAN_PRE_ACCESS | FAN_OPEN_PERM)) != 0;
    if (!perm) {
        ::close(m->fd);
        return;
    }
    HandleParts parts;
    if (partsOfPath(m->fd, "", AT_EMPTY_PATH, parts, nullptr) != 0)
        return respond(m->fd, true, 0);
    {
        // A file system the mount helper attaches: held until it is managed.
        pthread_mutex_lock(&mu_);
        auto x = expected_.find(parts.fsid);
        bool hold = x != expected_.end() && x->second;
        if (hold) {
            const unsigned char *b = static_cast<const unsigned char *>(p);
            held_.push_back(Held{parts.fsid, monotonicMs(), std::vector<unsigned char>(b, b + len)});
        }
        pthread_mutex_unlock(&mu_);
        if (hold)
            return;
    }
    uint64_t off = 0, count = 0;
    for (size_t at = m->metadata_len; at + sizeof(struct fanotify_event_info_header) <= len;) {
        const struct fanotify_event_info_header *h =
            reinterpret_cast<const struct fanotify_event_info_header *>(
                static_cast<const uint8_t *>(p) + at);
        if (h->len == 0)
            break;
        if (h->info_type == FAN_EVENT_INFO_TYPE_RANGE && at + sizeof(RangeInfo) <= len) {
            const RangeInfo *r = reinterpret_cast<const RangeInfo *>(h);
            off = r->offset;
            count = r->count;
        }
        at += h->len;
    }
    Engine &e = Engine::instance();
    int efd = m->fd;
    bool openPerm = (m->mask & FAN_OPEN_PERM) != 0;
    auto classify = [&](long long *newSize, std::string *what) {
        SyscallNow call = onReader ? readerSyscall(m->pid) : syscallOf(m->pid);
        return classifyAccess(m->pid, call, efd, openPerm, newSize, what);
    };
    // A file without regions needs no events until it gets some: an ignore
    // mark on its inode lets its accesses through without a round trip.
    struct stat st;
    bool regular = fstat(efd, &st) == 0 && S_ISREG(st.st_mode);
    std::function<void()> mark;
    if (regular && !stopping_)
        mark = [this, efd] { ignore(efd); };
    FileView file;
    e.view(parts.fsid, parts.ino, parts.igen, file, mark);
    // A log of the HSM's own (a new file root made, without regions): its
    // directory's ignore mark spares the logs after it their round trips.
    if (regular && !stopping_ && (!file.managed || !file.anyRegions) && st.st_uid == 0 &&
        st.st_nlink == 1)
        quietLogDirOf(efd);
    if (!file.managed)
        return respond(efd, true, 0);
    if (!file.anyRegions) {
        // A write the file system has no room for: NOSPACE, where the file
        // system asks for it; the writer waits for the answer.  A file
        // with regions goes the region way instead (its WRITE event comes
        // first).
        struct statvfs sv;
        if (count > 0 && !stopping_ && fstatvfs(efd, &sv) == 0 &&
            static_cast<uint64_t>(sv.f_bavail) * sv.f_frsize < count &&
            classify(nullptr, nullptr) == DM_EVENT_WRITE) {
            if (onReader)
                return toWorker(later(p, len)); // from the start
            AccessOutcome o = e.nospace(parts.fsid, "write short of space", [this, efd](bool allow, int err) {
                respond(efd, allow, allow ? 0 : (err ? err : ENOSPC));
            });
            if (o.kind == AccessOutcome::Pending)
                return;
        }
        return respond(efd, true, 0);
    }
    long long newSize = 0;
    std::string what;
    int event = classify(&newSize, &what);
    if (event == 0)
        return respond(efd, true, 0);
    if (event == DM_EVENT_TRUNCATE) {
        off = static_cast<uint64_t>(newSize);
        count = 0;
    } else if (event == DM_EVENT_READ && openPerm) {
        // A reading open: a READ over the whole file, where the file system
        // recalls at the open.  Not for a DMAPI application (connected to
        // the broker): it knows stubs, opens them for their attributes, and
        // its reads still raise their own events.
        if (!regular || st.st_size == 0 || !file.openRecall || connectedPeer(m->pid))
            return respond(efd, true, 0);
        off = 0;
        count = static_cast<uint64_t>(st.st_size);
    }
    if (stopping_)
        return respond(efd, false, EIO);
    int pid = m->pid;
    auto traced = [pid, what, parts, off, count](const char *outcome) {
        TRACE(TR_SMXDSM, "dmapi: pid %d %s ino %llu off %llu count %llu: %s\n", pid, what.c_str(),
              static_cast<unsigned long long>(parts.ino), static_cast<unsigned long long>(off),
              static_cast<unsigned long long>(count), outcome);
    };
    if (!regionHit(file.regions, event, static_cast<int64_t>(off), count)) {
        // Nothing to wait for (a premigrated file's reads): allowed at once,
        // and not journaled.  A successor that finds such an access lost
        // (the broker killed before it answered) raises it again from its
        // waiting thread, and allows it as this one does.
        if (event != DM_EVENT_READ)
            wroteThroughEvent(parts.fsid, parts.ino);
        else if (regular && !stopping_)
            // Its further reads may go unseen while nothing can write it.
            quiet_.want(efd, static_cast<uint64_t>(st.st_dev), parts.ino, parts.igen, parts.fsid);
        traced("allowed");
        return respond(efd, true, 0);
    }
    // Journaled before anything is done about it: a successor that takes
    // the group over answers it.
    InFlight rec;
    rec.fd = efd;
    rec.pid = m->pid;
    rec.fsid = parts.fsid;
    rec.ino = parts.ino;
    rec.igen = parts.igen;
    rec.event = event;
    rec.off = static_cast<int64_t>(off);
    rec.len = count;
    AccessDone answer = [this, efd](bool allow, int err) { respond(efd, allow, err); };
    bool journaled = journal_ && journal_->add(rec) == 0;
    if (journaled) {
        journaled_++;
        // The descriptor (its number) is closed only once the record is
        // cleared: see replay().
        answer = [this, efd, rec](bool allow, int err) {
            respond(efd, allow, err, false);
            if (answered(rec))
                ::close(efd);
        };
    }
    if (event != DM_EVENT_READ) {
        uint64_t fsid = parts.fsid, ino = parts.ino;
        answer = [this, answer, fsid, ino](bool allow, int err) {
            if (allow)
                wroteThroughEvent(fsid, ino);
            answer(allow, err);
        };
    }
    auto post = [traced, parts, event, off, count, what, answer](bool mayWait) {
        AccessOutcome o = Engine::instance().access(parts.fsid, parts.ino, parts.igen, event,
                                                    static_cast<int64_t>(off), count, what, answer, mayWait);
        if (o.kind == AccessOutcome::Busy)
            return false;
        traced(o.kind == AccessOutcome::Allow ? "allowed" : o.kind == AccessOutcome::Deny ? "denied" : "event");
        if (o.kind == AccessOutcome::Allow)
            answer(true, 0);
        else if (o.kind == AccessOutcome::Deny)
            answer(false, o.err);
        return true;
    };
    // The reader posts it itself where the engine's lock is free, and
    // leaves it to the worker, which waits for the lock, otherwise.
    if (!post(!onReader))
        toWorker([post] { post(true); });
}

bool KernelEvents::truncatesOfBroken(const QuietReads::Broken &file, std::function<void()> done) {
    // The callers that break the lease wait in it, in their system call:
    // a truncate by path or an open with O_TRUNC shows there.
    struct Truncate {
        long long size;
        std::string what;
    };
    std::vector<Truncate> found;
    for (const AccessInProgress &x : accessesInProgress()) {
        struct stat st;
        if (fstat(x.fd, &st) == 0 && static_cast<uint64_t>(st.st_dev) == file.dev &&
            static_cast<uint64_t>(st.st_ino) == file.ino) {
            long long newSize = 0;
            std::string what;
            if (classifyAccess(x.pid, syscallOf(x.tid), x.fd, x.open, &newSize, &what) == DM_EVENT_TRUNCATE)
                found.push_back(Truncate{newSize, what + " (pid " + std::to_string(x.pid) + ")"});
        }
        ::close(x.fd);
    }
    FileView view;
    Engine::instance().view(file.fsid, file.ino, file.igen, view);
    for (auto it = found.begin(); it != found.end();)
        it = regionHit(view.regions, DM_EVENT_TRUNCATE, it->size, 0) ? std::next(it) : found.erase(it);
    if (found.empty() || stopping_)
        return false;
    auto left = std::make_shared<std::atomic<size_t>>(found.size());
    uint64_t fsid = file.fsid, ino = file.ino;
    uint32_t igen = file.igen;
    for (const Truncate &t : found) {
        AccessDone answer = [this, left, done, fsid, ino, t](bool allow, int err) {
            if (allow)
                wroteThroughEvent(fsid, ino);
            else
                // Past its event already: the lease can only hold it back.
                TRACE(TR_SMXDSM, "dmapi: %s of ino %llu aborted (%s), and goes on: it broke the "
                      "lease of a file read unseen\n", t.what.c_str(),
                      static_cast<unsigned long long>(ino), strerror(err ? err : EIO));
            if (left->fetch_sub(1) == 1)
                done();
        };
        toWorker([fsid, ino, igen, t, answer] {
            AccessOutcome o = Engine::instance().access(fsid, ino, igen, DM_EVENT_TRUNCATE, t.size, 0,
                                                        t.what, answer, true);
            if (o.kind == AccessOutcome::Allow)
                answer(true, 0);
            else if (o.kind != AccessOutcome::Pending)
                answer(false, o.err);
        });
    }
    return true;
}

void *KernelEvents::workerMain(void *p) {
    KernelEvents *k = static_cast<KernelEvents *>(p);
    for (;;) {
        pthread_mutex_lock(&k->mu_);
        while ((k->work_.empty() || !k->ready_) && !k->quit_)
            pthread_cond_wait(&k->cv_, &k->mu_);
        if (k->work_.empty()) {
            pthread_mutex_unlock(&k->mu_);
            return nullptr;
        }
        std::function<void()> job = std::move(k->work_.front());
        k->work_.pop_front();
        k->busy_ = true;
        pthread_mutex_unlock(&k->mu_);
        job();
        pthread_mutex_lock(&k->mu_);
        k->busy_ = false;
        pthread_mutex_unlock(&k->mu_);
    }
}

void KernelEvents::run() {
    pthread_t worker;
    ThreadCreate tc;
    tc.thread = &worker;
    tc.start = workerMain;
    tc.argument = this;
    psThreadCreate(&tc);
    quiet_.start(
        fd_,
        [](uint64_t fsid, uint64_t ino, uint32_t igen, const std::function<void()> &place) {
            return Engine::instance().viewReadsFree(fsid, ino, igen, place);
        },
        [this](const QuietReads::Broken &file, std::function<void()> done) {
            return truncatesOfBroken(file, std::move(done));
        });
    // Every event a read returns comes with a descriptor of its own, made
    // by the read: a batch of at most this many bytes (some 85 to 170
    // events) keeps a burst of queued accesses from filling the descriptor
    // table, where the kernel denies each access whose descriptor it
    // cannot make.
    alignas(struct fanotify_event_metadata) static thread_local uint8_t buf[kReadBatch];
    // Which events of the batch are the broker's own: answered first.
    enum : uint8_t { kOther = 0, kOwn, kOwnQuiet };
    static thread_local uint8_t kind[kReadBatch / sizeof(struct fanotify_event_metadata) + 1];
    int backoffMs = 0;
    for (;;) {
        struct pollfd p[2] = {{fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
        if (poll(p, 2, -1) < 0) {
            // Out of memory for the poll (ENOMEM): waited out, never an
            // end of the reader, which every access of the managed file
            // systems (the broker's own opens too) would wait for.
            if (errno != EINTR)
                psThreadDelay(10);
            continue;
        }
        if (p[1].revents)
            return;
        // In hand from before the read until the last event is answered or
        // handed on, so that idle() never misses events between the queue
        // and the worker.
        pthread_mutex_lock(&mu_);
        inHand_ = true;
        pthread_mutex_unlock(&mu_);
        ssize_t n = read(fd_, buf, sizeof buf);
        if (n < 0) {
            int e = errno;
            pthread_mutex_lock(&mu_);
            inHand_ = false;
            pthread_mutex_unlock(&mu_);
            if (e == EINTR || e == EAGAIN)
                continue;
            if (e == EBADF || e == EINVAL)
                return; // no group to read
            // The kernel could not make the descriptor of the first event
            // (EMFILE, ENFILE, ENOMEM, or what opening its file gave) and
            // denied that access itself.  The next ones are read as ever,
            // after a pause that grows while the reads keep failing, so
            // that a full descriptor table denies few accesses rather than
            // all of them, and leaves none waiting.
            backoffMs = std::min(backoffMs > 0 ? backoffMs * 2 : 1, 50);
            TRACE(TR_SMXDSM, "dmapi: fanotify read failed (%s): that access was denied; reading on\n",
                  strerror(e));
            psThreadDelay(backoffMs);
            continue;
        }
        backoffMs = 0;
        // The broker's own accesses are answered first, before anything
        // that may wait (the view's lock, the journal's sync, the settling
        // of another process's system call, the worker): the thread that
        // made one may hold what the handling of another event waits for,
        // and nobody but this reader answers it.
        size_t i = 0;
        ssize_t left = n;
        const struct fanotify_event_metadata *m =
            reinterpret_cast<const struct fanotify_event_metadata *>(buf);
        for (; FAN_EVENT_OK(m, left); m = FAN_EVENT_NEXT(m, left), i++) {
            kind[i] = kOther;
            if (m->vers != FANOTIFY_METADATA_VERSION || m->fd < 0 || m->pid != ownPid() ||
                !(m->mask & (FAN_PRE_ACCESS | FAN_OPEN_PERM)))
                continue;
            // A quiet open that waits for this one's event keeps its
            // descriptor (taken before the answer lets the opener go on).
            bool quiet = (m->mask & FAN_OPEN_PERM) && quietWanted_.load() && keepQuiet(m->fd);
            kind[i] = quiet ? kOwnQuiet : kOwn;
            respond(m->fd, true, 0, false);
        }
        i = 0;
        left = n;
        m = reinterpret_cast<const struct fanotify_event_metadata *>(buf);
        for (; FAN_EVENT_OK(m, left); m = FAN_EVENT_NEXT(m, left), i++) {
            if (kind[i] != kOther) {
                // Answered above.  A file without regions is marked, so that
                // its next accesses wait for nobody, unless a quiet open
                // wanted this event (a mark would keep its next open from
                // raising one).
                if (kind[i] == kOwn)
                    markOwnAccess(m->fd);
                ::close(m->fd);
            } else if (m->vers != FANOTIFY_METADATA_VERSION || m->fd < 0) {
                if (m->fd >= 0)
                    ::close(m->fd);
            } else {
                if (!crashAt_.empty() && crashOnRead(m->fd))
                    raise(SIGKILL); // read from the group, journaled nowhere
                if (m->mask & (FAN_PRE_ACCESS | FAN_OPEN_PERM))
                    WorkCounts::accesses.fetch_add(1, std::memory_order_relaxed);
                if (ready_) {
                    handleOne(m, m->event_len, true);
                } else {
                    // Until the file systems are managed and the accesses
                    // in flight raised again: the worker waits for that.
                    toWorker(later(m, m->event_len));
                }
            }
        }
        pthread_mutex_lock(&mu_);
        inHand_ = false;
        pthread_mutex_unlock(&mu_);
    }
}

bool KernelEvents::idle() {
    int queued = 0;
    if (ioctl(fd_, FIONREAD, &queued) != 0)
        queued = 0;
    if (queued > 0)
        return false;
    pthread_mutex_lock(&mu_);
    bool quiet = !inHand_ && work_.empty() && !busy_ && held_.empty();
    pthread_mutex_unlock(&mu_);
    return quiet;
}

int KernelEvents::unmarkAll() {
    if (notifyFd_ >= 0)
        fanotify_mark(notifyFd_, FAN_MARK_FLUSH | FAN_MARK_FILESYSTEM, 0, AT_FDCWD, nullptr);
    return fanotify_mark(fd_, FAN_MARK_FLUSH | FAN_MARK_FILESYSTEM, 0, AT_FDCWD, nullptr);
}

void KernelEvents::expect(uint64_t fsid, bool on) {
    pthread_mutex_lock(&mu_);
    if (on)
        expected_[fsid] = true;
    else
        expected_.erase(fsid);
    pthread_mutex_unlock(&mu_);
}

bool KernelEvents::premarked(uint64_t fsid) {
    pthread_mutex_lock(&mu_);
    bool p = expected_.count(fsid) != 0;
    pthread_mutex_unlock(&mu_);
    return p;
}

void KernelEvents::arrived(uint64_t fsid) {
    pthread_mutex_lock(&mu_);
    // Managed now: a later mount of it is judged afresh.
    expected_.erase(fsid);
    // Handled in the order they came, ahead of what came after the arrival.
    for (auto it = held_.rbegin(); it != held_.rend(); ++it)
        if (it->fsid == fsid)
            work_.push_front(later(it->ev.data(), it->ev.size()));
    held_.erase(std::remove_if(held_.begin(), held_.end(), [fsid](const Held &h) { return h.fsid == fsid; }),
                held_.end());
    pthread_cond_broadcast(&cv_);
    pthread_mutex_unlock(&mu_);
}

void KernelEvents::expireHeld(int ms) {
    std::vector<int> late;
    pthread_mutex_lock(&mu_);
    int64_t now = monotonicMs();
    for (auto it = held_.begin(); it != held_.end();) {
        if (now - it->since < ms) {
            ++it;
            continue;
        }
        // Never managed (the helper went away): refused, not let through.
        expected_[it->fsid] = false;
        late.push_back(reinterpret_cast<const struct fanotify_event_metadata *>(it->ev.data())->fd);
        it = held_.erase(it);
    }
    pthread_mutex_unlock(&mu_);
    for (int fd : late)
        respond(fd, false, EIO);
}

void KernelEvents::stopping() {
    stopping_ = true;
    quiet_.stop(); // every write is seen again before anything is denied
}

void KernelEvents::setReady() {
    pthread_mutex_lock(&mu_);
    ready_ = true;
    pthread_cond_broadcast(&cv_);
    pthread_mutex_unlock(&mu_);
}

void KernelEvents::close() {
    // The group may outlive this broker: no mark of ours that lets reads
    // through stays without its lease.
    quiet_.stop();
    if (wake_[1] >= 0) {
        char c = 0;
        if (write(wake_[1], &c, 1) < 0) {
        }
    }
}

} // namespace dmemu
