// The root daemon's protected files: the name and descriptor checks and the
// file operations of procedures 22 to 34 (their RPC frames are at the end).
#include "hsm/rootd/rootd_proc_files.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <map>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <mntent.h>
#include <mutex>
#include <signal.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "foundation/guarded_memory.h"
#include "hsm/rootd/rootd_daemon.h"
#include "messages/trace.h"

// Carries out file operations on a fixed set of protected names for remote callers, in two layers:
// the rootdFile functions do the work and report through return value and errno, and the RPC
// procedures at the end wrap them in request check, data record and reply. A path goes through
// locate, which splits it into a base directory and a remainder, and is then resolved below that
// base with openat2. Descriptors opened for callers are entered in a table guarded by a mutex;
// later calls name the number, and callersFd checks the user and the file again. Open comes first
// and close takes the entry out, while rootdSweepFiles closes what dead processes left behind.
static const char trSrcFile[] = __FILE_NAME__;

namespace {

// locate compares these as whole strings, while fdIsValid compares the device and inode found at
// each name.
const char *const kFixedNames[] = {
    ROOTD_CONFIG_DIR "/dmiFSGlobalState",
    ROOTD_CONFIG_DIR "/dmiFSGlobalState.pid",
    ROOTD_CONFIG_DIR "/VUD.pid",
};
const char kOutputPrefix[] = ROOTD_CONFIG_DIR "/vud.";

// compare clamps the length to what s holds, so an s shorter than the prefix is simply unequal and
// nothing is thrown.
bool startsWith(const std::string &s, const std::string &prefix) {
    return s.compare(0, prefix.size(), prefix) == 0;
}

// Absolute, no empty, "." or ".." component.
bool wellFormed(const char *path) {
    if (path == nullptr || path[0] != '/')
        return false;
    const char *p = path + 1;
    while (true) {
        // Looks at one component per turn. "/a//b" fails at the empty second component, and "/a/"
        // and "/" fail at the empty last one. "/a/..b" passes, because only a whole component of
        // one or two dots is refused.
        const char *slash = strchr(p, '/');
        size_t len = slash ? (size_t)(slash - p) : strlen(p);
        if (len == 0)
            return false;
        if ((len == 1 && p[0] == '.') || (len == 2 && p[0] == '.' && p[1] == '.'))
            return false;
        if (slash == nullptr)
            return true;
        p = slash + 1;
    }
}

// "/a/b" gives "/a" and "/a" gives "/". The path must contain a slash; the callers pass absolute
// paths.
std::string dirOf(const std::string &path) {
    size_t slash = path.rfind('/');
    return slash == 0 ? std::string("/") : path.substr(0, slash);
}

// Where a protected name is reached from: its base directory and the
// remainder below it.
struct Location {
    // The base is opened by its plain name, while the rest is resolved by openBeneath, which lets
    // no link take part.
    std::string base;
    // Relative, without a leading slash: RESOLVE_BENEATH refuses an absolute path.
    std::string rest;
};

// The per-file-system rows for mount point m; true with the location when
// path matches one.
bool matchFsRows(const std::string &path, const std::string &m, Location *where) {
    // With m "/fs", the path "/fs/.Tarnwell/status" gives the base "/fs" and the rest
    // ".Tarnwell/status"; the extra 1 in substr skips the slash between them.
    const std::string tarn = m + "/.Tarnwell";
    const std::string exact[] = {tarn + "/status", tarn + "/migratelock.pid",
                                 m + "/" + ".Tarnwell/.dofullrecon"};
    for (const std::string &e : exact) {
        if (path == e) {
            where->base = m;
            where->rest = path.substr(m.size() + 1);
            return true;
        }
    }
    for (const char *dir : {"/logdir", "/NSR"}) {
        std::string d = tarn + dir;
        // The added slash keeps a sibling such as "/fs/.Tarnwell/logdirX" from matching. The
        // directory itself does match, so operations meant for files must still check the type.
        if (path == d || startsWith(path, d + "/")) {
            where->base = m;
            where->rest = path.substr(m.size() + 1);
            return true;
        }
    }
    return false;
}

int openBeneath(int dirfd, const std::string &rest, int flags, unsigned mode);

// Creates path as a directory when it is a managed file system's log
// directory or lies directly below it (a node's transaction or session-log
// directory): never deeper, where a directory would take the place of a
// log that is to come.
bool createLogLevel(const std::string &path) {
    // The parent must exist already, so one call makes one level at most. It also supplies the
    // device, as path itself is not there yet to be asked.
    std::string parent = dirOf(path);
    struct stat pst;
    if (stat(parent.c_str(), &pst) != 0)
        return false;
    std::string m = rootdMountPointOfDevice(pst.st_dev);
    if (m.empty() || m == "/")
        return false;
    std::string logdir = m + "/.Tarnwell/logdir";
    // With m "/fs", "/fs/.Tarnwell/logdir" and "/fs/.Tarnwell/logdir/n1" pass.
    // "/fs/.Tarnwell/logdir/n1/x" is refused, since its parent is not the log directory.
    if (path != logdir && parent != logdir)
        return false;
    // Made in its parent reached beneath the mount point without a link.
    std::string parentRest = parent.substr(m.size() + 1);
    size_t slash = path.rfind('/');
    std::string last = path.substr(slash + 1);
    int base = open(m.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (base < 0)
        return false;
    int dir = openBeneath(base, parentRest, O_PATH | O_DIRECTORY | O_CLOEXEC, 0);
    close(base);
    if (dir < 0)
        return false;
    // EEXIST counts as success, so two callers that need the same directory at once both get on.
    // The open that follows then proves that the name holds a real directory and not a link or a
    // file.
    bool ok = mkdirat(dir, last.c_str(), 02770) == 0 || errno == EEXIST;
    // The umask may have taken the set-group-id bit.
    int made = ok ? openBeneath(dir, last, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC, 0) : -1;
    if (made >= 0) {
        // Needs the O_RDONLY descriptor opened above, because fchmod fails on one opened with
        // O_PATH. The set-group-id bit makes new entries take the directory's group.
        fchmod(made, 02770);
        close(made);
    }
    close(dir);
    return ok && made >= 0;
}

// Every operation that takes a path passes through here first. The rows are tried from the
// cheapest on: fixed names and output files by text alone, then the file system rows, which need
// the device. The contents of where count only when the result is true.
bool locate(const char *path, Location *where) {
    if (!wellFormed(path))
        return false;
    std::string p(path);
    for (const char *name : kFixedNames) {
        // sizeof counts the terminating zero, which makes up for the slash after the directory.
        // For a directory name of 9 characters it is 10, so the rest starts at the first character
        // of the file name.
        if (p == name) {
            where->base = ROOTD_CONFIG_DIR;
            where->rest = p.substr(sizeof(ROOTD_CONFIG_DIR));
            return true;
        }
    }
    if (startsWith(p, kOutputPrefix)) {
        where->base = ROOTD_CONFIG_DIR;
        where->rest = p.substr(sizeof(ROOTD_CONFIG_DIR));
        // Output files lie directly in the directory.
        return where->rest.find('/') == std::string::npos;
    }
    struct stat st;
    // The path's own device decides which mount point applies. A file still to be created has
    // none, so its directory is asked instead, and a missing directory is made first if
    // createLogLevel accepts it.
    if (stat(path, &st) != 0) {
        std::string dir = dirOf(p);
        if (stat(dir.c_str(), &st) != 0) {
            if (errno != ENOENT || !createLogLevel(dir) || stat(dir.c_str(), &st) != 0)
                return false;
        }
    }
    std::string m = rootdMountPointOfDevice(st.st_dev);
    // The root file system is refused like an unknown device, so a .Tarnwell directory directly
    // below "/" gives no access.
    if (m.empty() || m == "/")
        return false;
    return matchFsRows(p, m, where);
}

// The directory base opened for path resolution below it.
int openBase(const std::string &base) {
    return open(base.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
}

int openBeneath(int dirfd, const std::string &rest, int flags, unsigned mode) {
    // Must start as zero, since openat2 rejects values it does not know instead of ignoring them
    // as open does.
    struct open_how how = {};
    // The step through unsigned stops a negative int from being sign-extended into the upper 32
    // bits.
    how.flags = (uint64_t)(unsigned)flags;
    // openat2 fails with EINVAL when a mode is given without a creating flag.
    how.mode = (flags & O_CREAT) ? mode : 0;
    // The first flag stops the path from leaving dirfd, the second refuses a link met on the way
    // in any component. Together they hold even if a directory is swapped for a link after locate
    // has looked at it.
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS;
    int fd;
    do
        fd = (int)syscall(SYS_openat2, dirfd, rest.c_str(), &how, sizeof how);
    while (fd < 0 && errno == EINTR);
    return fd;
}

// The parent directory of a protected name, opened beneath its base, and
// the last component.
int openParent(const Location &where, std::string *last) {
    // ".Tarnwell/logdir/n1/log" gives the last component "log" and opens ".Tarnwell/logdir/n1". A
    // rest without a slash, as for the configuration files, returns the base itself. The caller
    // closes the descriptor.
    size_t slash = where.rest.rfind('/');
    *last = slash == std::string::npos ? where.rest : where.rest.substr(slash + 1);
    int base = openBase(where.base);
    if (base < 0)
        return -1;
    if (slash == std::string::npos)
        return base;
    int dir = openBeneath(base, where.rest.substr(0, slash), O_PATH | O_DIRECTORY | O_CLOEXEC, 0);
    // close may overwrite errno, and the callers report the reason why openBeneath failed.
    int saved = errno;
    close(base);
    errno = saved;
    return dir;
}

// Below a managed file system's log directory every file belongs to the
// user that made it: a file made through the daemon is given to its
// caller, and a caller other than root reaches only files of its own there
// (the transaction and session logs of root's processes and of other users
// drive root's recovery).
bool inLogTree(const Location &where) {
    // The slash at the end leaves out the log directory itself; only what lies below it follows
    // the ownership rule.
    return where.base != ROOTD_CONFIG_DIR && startsWith(where.rest, ".Tarnwell/logdir/");
}

bool callerOwnsLogFile(const rootdCaller_t &caller, const Location &where,
                       const struct stat &st) {
    // Root passes, and so does everyone outside the log directories; only then does the file's
    // owner decide.
    return caller.uid == 0 || !inLogTree(where) || st.st_uid == caller.uid;
}

// -- The descriptor table --------------------------------------------------

struct OpenFile {
    // The right to use the descriptor hangs on this user alone. The process fields serve the
    // sweep, so another process of the same user may use the number too.
    uid_t uid;
    // 0 when rootdPeerPid found no process; processGone then keeps the entry until it is closed.
    pid_t pid;
    unsigned long long start; // the process's start time, against pid reuse
};

// Not recursive: rootdSweepFiles and rootdOpenFileCount take it themselves and must not be called
// with it held.
std::mutex tableMutex;
// The key is the daemon's own descriptor number, and the same number is handed to the caller as
// its handle.
std::map<int, OpenFile> table;

// Returns 0 when the process is gone or its record can't be read or parsed.
unsigned long long processStart(pid_t pid) {
    if (pid <= 0)
        return 0;
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/stat", (int)pid);
    FILE *f = fopen(path, "re");
    if (f == nullptr)
        return 0;
    char buf[1024];
    size_t n = fread(buf, 1, sizeof buf - 1, f);
    fclose(f);
    buf[n] = '\0';
    // The command name stands in parentheses and may itself hold spaces and a ")". The last ")" in
    // the line is therefore the end of field 2.
    const char *p = strrchr(buf, ')');
    if (p == nullptr)
        return 0;
    // Field 22 (starttime) counted from field 3 after the command name.
    unsigned long long value = 0;
    // The first space after the parenthesis raises this to 3 and the twentieth to 22, where q + 1
    // is the first digit of the start time.
    int field = 2;
    for (const char *q = p + 1; *q; ++q) {
        if (*q == ' ') {
            ++field;
            if (field == 22) {
                value = strtoull(q + 1, nullptr, 10);
                break;
            }
        }
    }
    return value;
}

bool processGone(const OpenFile &f) {
    if (f.pid <= 0)
        return false;
    // A process that has ended gives 0, and a new process under the same number gives a later
    // start time. Both differ from the recorded value.
    return processStart(f.pid) != f.start;
}

// The caller's descriptor: EACCES unless the table holds it for the
// caller's user and it still refers to a protected file.
bool callersFd(const rootdCaller_t &caller, int fd) {
    {
        // Held for the lookup alone; fdIsValid below reads the mount table and may walk a whole
        // directory tree, which would hold up the other callers.
        std::lock_guard<std::mutex> lock(tableMutex);
        auto it = table.find(fd);
        if (it == table.end() || it->second.uid != caller.uid) {
            errno = EACCES;
            return false;
        }
    }
    // The entry proves who opened the file, not where it is now. A file unlinked or moved out of
    // the protected places since then is refused.
    if (!fdIsValid(fd)) {
        errno = EACCES;
        return false;
    }
    return true;
}

// Writes the low n bytes of v, lowest first, whatever the host's byte order: 0x0102 with n 2
// becomes 02 01.
void putLe(unsigned char *p, uint64_t v, int n) {
    for (int i = 0; i < n; ++i)
        p[i] = (unsigned char)(v >> (8 * i));
}
// Starts at the highest byte: 02 01 gives 1 first, then 0x0102. A field shorter than 8 bytes comes
// back without its sign, so signed fields need a narrowing cast at the caller.
uint64_t getLe(const unsigned char *p, int n) {
    uint64_t v = 0;
    for (int i = n - 1; i >= 0; --i)
        v = (v << 8) | p[i];
    return v;
}

// lstat looks at the name itself, so a link put there does not count as the file it points to.
bool sameFile(const char *path, const struct stat &st) {
    struct stat other;
    return lstat(path, &other) == 0 && other.st_dev == st.st_dev && other.st_ino == st.st_ino;
}

// Searches one level only, unlike findInode, and includes names that start with a dot.
bool inNsrDir(const std::string &dir, const struct stat &st) {
    DIR *d = opendir(dir.c_str());
    if (d == nullptr)
        return false;
    bool found = false;
    while (struct dirent *e = readdir(d)) {
        if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0)
            continue;
        struct stat est;
        if (fstatat(dirfd(d), e->d_name, &est, AT_SYMLINK_NOFOLLOW) == 0 &&
            est.st_dev == st.st_dev && est.st_ino == st.st_ino && S_ISREG(est.st_mode)) {
            found = true;
            break;
        }
    }
    closedir(d);
    return found;
}

} // namespace

// -- Checks ------------------------------------------------------------------

std::string rootdMountPointOfDevice(dev_t dev) {
    // Returns the first entry in the order of the table whose device matches, and an empty string
    // when the table can't be opened or nothing matches. The callers treat the empty string as a
    // refusal.
    FILE *mtab = setmntent("/etc/mtab", "re");
    if (mtab == nullptr)
        return std::string();
    std::string found;
    struct mntent entry;
    char buf[8192];
    while (getmntent_r(mtab, &entry, buf, sizeof buf) != nullptr) {
        if (entry.mnt_dir == nullptr || entry.mnt_dir[0] == '\0')
            continue;
        struct statfs sfs;
        struct stat st;
        // A mount point that can't be queried is passed over, so one broken mount does not end the
        // search.
        if (statfs(entry.mnt_dir, &sfs) != 0 || lstat(entry.mnt_dir, &st) != 0)
            continue;
        if (st.st_dev == dev) {
            found = entry.mnt_dir;
            break;
        }
    }
    endmntent(mtab);
    return found;
}

std::string MountPoint(int fd) {
    struct stat st;
    if (fstat(fd, &st) != 0)
        return std::string();
    return rootdMountPointOfDevice(st.st_dev);
}

// Searches depth first and returns 1 at the first match. A directory that can't be opened gives 0,
// the same as one without the file.
int findInode(const char *dir, dev_t dev, uint64_t ino) {
    int dfd = open(dir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dfd < 0)
        return 0;
    DIR *d = fdopendir(dfd);
    if (d == nullptr) {
        // On success the stream owns dfd and closedir releases it; only on this path must it be
        // closed by hand.
        close(dfd);
        return 0;
    }
    int found = 0;
    while (!found) {
        struct dirent *e = readdir(d);
        if (e == nullptr)
            break;
        // Leaves out "." and "..", without which the recursion would not end, and with them all
        // other names that start with a dot.
        if (e->d_name[0] == '.')
            continue;
        struct stat st;
        if (fstatat(dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0)
            continue;
        std::string child = std::string(dir) + "/" + e->d_name;
        // Directories are entered but never match themselves. One descriptor per level stays open
        // during the descent.
        if (S_ISDIR(st.st_mode))
            found = findInode(child.c_str(), dev, ino);
        else if (st.st_dev == dev && (uint64_t)st.st_ino == ino)
            found = 1;
    }
    closedir(d);
    return found;
}

// More than a test: through locate it can create a missing log directory on the way to the named
// file.
bool fileIsValid(const char *path) {
    Location where;
    return locate(path, &where);
}

// Works back from the open file to the protected names by device and inode, as the path used at
// the open is not kept. The single names are compared first, and the walk through the log
// directory comes only when they fail.
bool fdIsValid(int fd) {
    struct stat st;
    if (fstat(fd, &st) != 0)
        return false;
    for (const char *name : kFixedNames)
        if (sameFile(name, st))
            return true;
    std::string m = rootdMountPointOfDevice(st.st_dev);
    if (m.empty() || m == "/")
        return false;
    const std::string tarn = m + "/.Tarnwell";
    for (const char *name : {"/status", "/migratelock.pid", "/.dofullrecon"})
        if (sameFile((tarn + name).c_str(), st))
            return true;
    if (findInode((tarn + "/logdir").c_str(), st.st_dev, (uint64_t)st.st_ino))
        return true;
    return inNsrDir(tarn + "/NSR", st);
}

// -- Operations --------------------------------------------------------------

int rootdSweepFiles() {
    std::lock_guard<std::mutex> lock(tableMutex);
    int closed = 0;
    for (auto it = table.begin(); it != table.end();) {
        if (processGone(it->second)) {
            TRACE(TR_SMLOG, "closing descriptor %d of process %d, which has gone\n", it->first,
                  (int)it->second.pid);
            // Closed and erased under one lock. If another thread's open gets the freed number at
            // once, it must wait to enter it, so the erase can't hit the new entry.
            close(it->first);
            it = table.erase(it);
            ++closed;
        } else {
            ++it;
        }
    }
    return closed;
}

// The user id -1 counts the entries of all users.
unsigned rootdOpenFileCount(uid_t uid) {
    std::lock_guard<std::mutex> lock(tableMutex);
    unsigned n = 0;
    for (const auto &e : table)
        if (uid == (uid_t)-1 || e.second.uid == uid)
            ++n;
    return n;
}

int rootdFileOpen(const rootdCaller_t &caller, const char *path, int flags, uint64_t mode) {
    Location where;
    if (!locate(path, &where)) {
        errno = EACCES;
        return -1;
    }
    // Comes before the count, so that descriptors of dead processes do not use up the user's
    // share.
    rootdSweepFiles();
    if (rootdOpenFileCount(caller.uid) >= ROOTD_FDS_PER_USER) {
        errno = EMFILE;
        return -1;
    }
    int base = openBase(where.base);
    if (base < 0)
        return -1;
    // Regular files only: no directory, path or unnamed temporary opens.
    int oflags = (flags & ~(O_PATH | O_TMPFILE | O_DIRECTORY)) | O_NOFOLLOW | O_NOCTTY |
                 O_CLOEXEC | O_LARGEFILE;
    // Bits outside the mask are dropped without an error. openBeneath uses the value only when
    // O_CREAT is set.
    unsigned perm = (unsigned)mode & ROOTD_OPEN_MODE_MASK;
    // A log file is truncated only once it is known to be the caller's, and
    // a file is known to be made by this open only when made exclusively.
    bool owned = caller.uid != 0 && inLogTree(where);
    // True only when this call created the file. It decides between giving the file away and
    // checking its owner, and whether a failure removes it again.
    bool made = false;
    int fd;
    if (!owned) {
        fd = openBeneath(base, where.rest, oflags, perm);
    } else {
        // The open itself must not truncate, since the owner is not known yet; ftruncate makes up
        // for it further down.
        int plain = oflags & ~O_TRUNC;
        // One open is enough here. Without O_CREAT nothing can be made, and with O_CREAT and
        // O_EXCL success means that the file is new.
        if ((plain & O_CREAT) == 0 || (plain & O_EXCL) != 0) {
            fd = openBeneath(base, where.rest, plain, perm);
            made = fd >= 0 && (plain & O_CREAT) != 0;
        } else {
            fd = -1;
            // Opens an existing file first and creates exclusively only on ENOENT. If another
            // process creates it in between, the second open gives EEXIST and the next turn finds
            // the file. Eight turns bound the loop when a file keeps appearing and vanishing; the
            // caller then gets EEXIST.
            for (int tries = 0; tries < 8 && fd < 0; ++tries) {
                fd = openBeneath(base, where.rest, plain & ~O_CREAT, 0);
                if (fd >= 0 || errno != ENOENT)
                    break;
                fd = openBeneath(base, where.rest, plain | O_EXCL, perm);
                made = fd >= 0;
                if (fd < 0 && errno != EEXIST)
                    break;
            }
        }
    }
    int saved = errno;
    close(base);
    if (fd < 0) {
        errno = saved;
        return -1;
    }
    struct stat st;
    // Tested on the open descriptor, so the answer holds for the very file that is handed out. A
    // directory opened for reading, a FIFO or a device ends here.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        errno = EACCES;
        return -1;
    }
    if (owned) {
        // A new file belongs to the daemon's user until fchown hands it over; the group -1 leaves
        // the group as it is. For a file that was there already the owner must match.
        int rc = 0;
        if (made)
            rc = fchown(fd, caller.uid, (gid_t)-1);
        else if (st.st_uid != caller.uid) {
            TRACE(TR_SMLOG, "%s belongs to user %u, not to user %u\n", path,
                  (unsigned)st.st_uid, (unsigned)caller.uid);
            errno = EACCES;
            rc = -1;
        }
        // Makes good the O_TRUNC held back above. It is left out for read-only opens, as ftruncate
        // needs a descriptor open for writing.
        if (rc == 0 && (oflags & O_TRUNC) != 0 && (oflags & O_ACCMODE) != O_RDONLY)
            rc = ftruncate(fd, 0);
        if (rc != 0) {
            // The clean-up below makes further calls that change errno, so the reason for the
            // failure is kept first.
            saved = errno;
            close(fd);
            // A file made here that could not become the caller's goes
            // again: nobody but root could remove it.
            std::string last;
            int dir = made ? openParent(where, &last) : -1;
            if (dir >= 0) {
                // The name is looked up anew and removed only if it still leads to the file made
                // here. A file that someone else has put in its place stays.
                struct stat now;
                if (fstatat(dir, last.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 &&
                    now.st_dev == st.st_dev && now.st_ino == st.st_ino)
                    unlinkat(dir, last.c_str(), 0);
                close(dir);
            }
            errno = saved;
            return -1;
        }
    }
    // From here on the number is valid for the caller's user. The start time is stored with the
    // pid, so that a later sweep can tell this process from another with the same number.
    std::lock_guard<std::mutex> lock(tableMutex);
    table[fd] = OpenFile{caller.uid, caller.pid, processStart(caller.pid)};
    return fd;
}

// For use inside the daemon: the descriptor does not enter the table, so no sweep closes it and
// the user of this function must. O_CREAT is stripped, so a missing file is an error. With
// statusOnly, only a file system's status file passes.
int rootdOpenProtectedPath(const char *path, int flags, bool statusOnly) {
    Location where;
    if (!locate(path, &where) ||
        (statusOnly && (where.base == ROOTD_CONFIG_DIR || where.rest != ".Tarnwell/status"))) {
        errno = EACCES;
        return -1;
    }
    int base = openBase(where.base);
    if (base < 0)
        return -1;
    int fd = openBeneath(base, where.rest,
                         (flags & ~(O_PATH | O_TMPFILE | O_DIRECTORY | O_CREAT)) | O_NOFOLLOW |
                             O_NOCTTY | O_CLOEXEC,
                         0);
    int saved = errno;
    close(base);
    if (fd < 0) {
        errno = saved;
        return -1;
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        errno = EACCES;
        return -1;
    }
    return fd;
}

int rootdFileClose(const rootdCaller_t &caller, int fd) {
    {
        std::lock_guard<std::mutex> lock(tableMutex);
        auto it = table.find(fd);
        if (it == table.end() || it->second.uid != caller.uid) {
            errno = EACCES;
            return -1;
        }
        // Erased before the close. The other way round, another thread could be given the freed
        // number and enter it, and this erase would then remove that entry.
        table.erase(it);
    }
    return close(fd);
}

int rootdFileTruncate(const rootdCaller_t &caller, int fd, int64_t length) {
    if (!callersFd(caller, fd))
        return -1;
    return ftruncate(fd, (off_t)length);
}

int rootdFileWrite(const rootdCaller_t &caller, int fd, const void *data, uint32_t dataLength,
                   int32_t count) {
    if (!callersFd(caller, fd))
        return -1;
    // Needed before the cast below, which would turn -1 into 4294967295. After it the smaller
    // value wins: a count of 100 with 40 bytes received writes 40.
    if (count < 0) {
        errno = EINVAL;
        return -1;
    }
    // Never more than arrived.
    size_t n = (uint32_t)count < dataLength ? (size_t)count : dataLength;
    ssize_t w;
    // Only an interruption before any byte was written is repeated. A short write goes back to the
    // caller as its length.
    do
        w = write(fd, data, n);
    while (w < 0 && errno == EINTR);
    return (int)w;
}

// The position stays with the open descriptor, so the next read or write by number goes on from
// there.
int64_t rootdFileLseek(const rootdCaller_t &caller, int fd, int64_t offset, int whence) {
    if (!callersFd(caller, fd))
        return -1;
    return (int64_t)lseek(fd, (off_t)offset, whence);
}

int rootdFileRead(const rootdCaller_t &caller, int fd, void *dest, int32_t count) {
    if (!callersFd(caller, fd))
        return -1;
    // dest must hold count bytes. The limit is applied here as well as in rpcread_1_svc, for
    // callers that come without the RPC frame.
    if (count < 0 || (uint32_t)count > ROOTD_READ_MAX) {
        errno = EINVAL;
        return -1;
    }
    ssize_t n;
    do
        n = read(fd, dest, (size_t)count);
    while (n < 0 && errno == EINTR);
    return (int)n;
}

int rootdFileLink(const rootdCaller_t &caller, const char *existing, const char *newName) {
    Location from, to;
    if (!locate(existing, &from) || !locate(newName, &to)) {
        errno = EACCES;
        return -1;
    }
    std::string fromLast, toLast;
    // Both parents are held open from here to the link itself, so the check and the link work in
    // the same directories even if a path above them is renamed.
    int fromDir = openParent(from, &fromLast);
    if (fromDir < 0)
        return -1;
    int toDir = openParent(to, &toLast);
    if (toDir < 0) {
        int saved = errno;
        close(fromDir);
        errno = saved;
        return -1;
    }
    struct stat st;
    int rc;
    // Looks at the name without following a link, so a link is seen as a link and refused below as
    // not regular.
    if (fstatat(fromDir, fromLast.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        rc = -1;
    } else if (!S_ISREG(st.st_mode) || !callerOwnsLogFile(caller, from, st) ||
               (caller.uid != 0 && inLogTree(to) && st.st_uid != caller.uid)) {
        // A second name in the log directory only for a file of the
        // caller's own.
        errno = EACCES;
        rc = -1;
    } else {
        // Flags of 0 mean that linkat does not follow a link at the old name either. An existing
        // new name gives EEXIST and is not replaced.
        rc = linkat(fromDir, fromLast.c_str(), toDir, toLast.c_str(), 0);
    }
    int saved = errno;
    close(fromDir);
    close(toDir);
    errno = saved;
    return rc;
}

int rootdFileUnlink(const rootdCaller_t &caller, const char *path) {
    Location where;
    if (!locate(path, &where)) {
        errno = EACCES;
        return -1;
    }
    std::string last;
    int dir = openParent(where, &last);
    if (dir < 0)
        return -1;
    struct stat st;
    int rc;
    // A link is seen as itself here and would be removed as such, never its target. For a caller
    // other than root in a log directory, the link's own owner counts.
    if (fstatat(dir, last.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        rc = -1;
    } else if (S_ISDIR(st.st_mode)) {
        errno = EISDIR;
        rc = -1;
    } else if (!callerOwnsLogFile(caller, where, st)) {
        errno = EACCES;
        rc = -1;
    } else {
        rc = unlinkat(dir, last.c_str(), 0);
    }
    int saved = errno;
    close(dir);
    errno = saved;
    return rc;
}

int rootdFileFsync(const rootdCaller_t &caller, int fd) {
    if (!callersFd(caller, fd))
        return -1;
    return fsync(fd);
}

int rootdFileFcntlLock(const rootdCaller_t &caller, int fd, int command,
                       unsigned char lock[24]) {
    if (!callersFd(caller, fd))
        return -1;
    // These three commands take a struct flock; another command would read the argument
    // differently.
    if (command != F_GETLK && command != F_SETLK && command != F_SETLKW) {
        errno = EINVAL;
        return -1;
    }
    struct flock fl;
    rootdDecodeLock24(lock, &fl);
    int rc;
    // A wait for a lock that a signal cuts short is started again; the other two commands return
    // their error at once.
    do
        rc = fcntl(fd, command, &fl);
    while (rc < 0 && errno == EINTR && command == F_SETLKW);
    int saved = errno;
    // Written back in every case, because F_GETLK answers through the record. errno is kept around
    // it for the caller.
    rootdEncodeLock24(fl, lock);
    errno = saved;
    return rc;
}

int rootdFileFcntlInt(const rootdCaller_t &caller, int fd, int command, int argument) {
    if (!callersFd(caller, fd))
        return -1;
    // Only the descriptor and status flags; nothing that hands the
    // descriptor on or changes its owner.
    switch (command) {
    case F_GETFD:
    case F_GETFL:
        return fcntl(fd, command);
    case F_SETFD:
        // The daemon's descriptors stay closed on exec whatever is asked.
        return fcntl(fd, F_SETFD, argument | FD_CLOEXEC);
    case F_SETFL:
        // The kernel takes over only status flags such as O_APPEND here and ignores the access
        // mode, so a descriptor opened for reading can't become writable.
        return fcntl(fd, F_SETFL, argument);
    default:
        errno = EINVAL;
        return -1;
    }
}

int rootdFileFstat(const rootdCaller_t &caller, int fd, unsigned char stat96[96]) {
    // Cleared before the check, since rpcfstat_1_svc sends the 96 bytes after a failure too and
    // passes its buffer in without setting it.
    memset(stat96, 0, 96);
    if (!callersFd(caller, fd))
        return -1;
    struct stat st;
    if (fstat(fd, &st) != 0)
        return -1;
    rootdEncodeStat96(st, stat96);
    return 0;
}

// Gives the file to user 0 and group 0 and then sets its permissions. The two results stay apart:
// the return value tells of the owner change, chmodErrno of the permission change.
int rootdFileChangeStat(const rootdCaller_t &caller, const char *path, uint64_t mode,
                        int *chmodErrno) {
    *chmodErrno = 0;
    Location where;
    if (!locate(path, &where)) {
        errno = EACCES;
        return -1;
    }
    int base = openBase(where.base);
    if (base < 0)
        return -1;
    // O_PATH reaches the file without opening its contents, so neither read nor write access is
    // involved.
    int fd = openBeneath(base, where.rest, O_PATH | O_NOFOLLOW | O_CLOEXEC, 0);
    int saved = errno;
    close(base);
    if (fd < 0) {
        errno = saved;
        return -1;
    }
    struct stat st;
    // With O_PATH and O_NOFOLLOW a link as the last component can be opened as the link itself,
    // and the test for a regular file is what turns it away.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || !callerOwnsLogFile(caller, where, st)) {
        close(fd);
        errno = EACCES;
        return -1;
    }
    // The empty path with AT_EMPTY_PATH acts on fd itself; plain fchown would fail on an O_PATH
    // descriptor.
    int rc = fchownat(fd, "", 0, 0, AT_EMPTY_PATH);
    int ownErrno = rc == 0 ? 0 : errno;
    // A mode of 0 leaves the permissions alone. The step runs even after a failed owner change,
    // and it comes second because a change of owner can clear set-id bits.
    if ((uint32_t)mode != 0) {
        char self[64];
        // fchmod does not accept an O_PATH descriptor; the link under /proc/self/fd leads to the
        // same open file without resolving the path again.
        snprintf(self, sizeof self, "/proc/self/fd/%d", fd);
        if (chmod(self, (mode_t)((uint32_t)mode & ROOTD_CHMOD_MODE_MASK)) != 0)
            *chmodErrno = errno;
    }
    close(fd);
    // The permission error wins over the owner error. If fchownat succeeds and chmod fails with
    // EPERM, the result is 0 while errno and chmodErrno hold EPERM.
    errno = *chmodErrno != 0 ? *chmodErrno : ownErrno;
    return rc;
}

// -- Records -----------------------------------------------------------------

void rootdEncodeStat96(const struct stat &st, unsigned char out[96]) {
    // The record is packed without padding and its fields fill all 96 bytes. The 4 bytes at 48 are
    // followed directly by 8 bytes at 52, so it can't be copied to or from a struct stat as a
    // block.
    memset(out, 0, 96);
    putLe(out + 0, (uint64_t)st.st_dev, 8);
    putLe(out + 8, (uint64_t)st.st_ino, 8);
    putLe(out + 16, (uint32_t)st.st_mode, 4);
    // Narrowed to 4 bytes; a link count above 32 bits would lose its upper part.
    putLe(out + 20, (uint32_t)st.st_nlink, 4);
    putLe(out + 24, (uint32_t)st.st_uid, 4);
    putLe(out + 28, (uint32_t)st.st_gid, 4);
    putLe(out + 32, (uint64_t)st.st_rdev, 8);
    putLe(out + 40, (uint64_t)st.st_size, 8);
    putLe(out + 48, (uint32_t)st.st_blksize, 4);
    putLe(out + 52, (uint64_t)st.st_blocks, 8);
    putLe(out + 60, (uint64_t)st.st_atim.tv_sec, 8);
    putLe(out + 68, (uint32_t)st.st_atim.tv_nsec, 4);
    putLe(out + 72, (uint64_t)st.st_mtim.tv_sec, 8);
    putLe(out + 80, (uint32_t)st.st_mtim.tv_nsec, 4);
    putLe(out + 84, (uint64_t)st.st_ctim.tv_sec, 8);
    putLe(out + 92, (uint32_t)st.st_ctim.tv_nsec, 4);
}

void rootdDecodeStat96(const unsigned char in[96], struct stat *st) {
    // Offsets and widths must mirror rootdEncodeStat96 field by field. Members of the struct that
    // the record does not carry stay zero.
    memset(st, 0, sizeof *st);
    st->st_dev = (dev_t)getLe(in + 0, 8);
    st->st_ino = (ino_t)getLe(in + 8, 8);
    st->st_mode = (mode_t)getLe(in + 16, 4);
    st->st_nlink = (nlink_t)getLe(in + 20, 4);
    st->st_uid = (uid_t)getLe(in + 24, 4);
    st->st_gid = (gid_t)getLe(in + 28, 4);
    st->st_rdev = (dev_t)getLe(in + 32, 8);
    st->st_size = (off_t)getLe(in + 40, 8);
    st->st_blksize = (blksize_t)getLe(in + 48, 4);
    st->st_blocks = (blkcnt_t)getLe(in + 52, 8);
    st->st_atim.tv_sec = (time_t)getLe(in + 60, 8);
    st->st_atim.tv_nsec = (long)getLe(in + 68, 4);
    st->st_mtim.tv_sec = (time_t)getLe(in + 72, 8);
    st->st_mtim.tv_nsec = (long)getLe(in + 80, 4);
    st->st_ctim.tv_sec = (time_t)getLe(in + 84, 8);
    st->st_ctim.tv_nsec = (long)getLe(in + 92, 4);
}

void rootdEncodeLock24(const struct flock &fl, unsigned char out[24]) {
    // Packed as 2 + 2 + 8 + 8 + 4 = 24 bytes, so l_start begins at 4, where a struct flock would
    // normally have padding.
    putLe(out + 0, (uint16_t)fl.l_type, 2);
    putLe(out + 2, (uint16_t)fl.l_whence, 2);
    putLe(out + 4, (uint64_t)fl.l_start, 8);
    putLe(out + 12, (uint64_t)fl.l_len, 8);
    putLe(out + 20, (uint32_t)fl.l_pid, 4);
}

void rootdDecodeLock24(const unsigned char in[24], struct flock *fl) {
    memset(fl, 0, sizeof *fl);
    // getLe returns the bytes without a sign; the step through int16_t turns FF FF back into -1.
    // The wider fields below are handled alike, as l_start and l_len may be negative.
    fl->l_type = (short)(int16_t)getLe(in + 0, 2);
    fl->l_whence = (short)(int16_t)getLe(in + 2, 2);
    fl->l_start = (off_t)(int64_t)getLe(in + 4, 8);
    fl->l_len = (off_t)(int64_t)getLe(in + 12, 8);
    fl->l_pid = (pid_t)(int32_t)getLe(in + 20, 4);
}

// -- The caller's process ----------------------------------------------------

bool rootdFdIsCallers(const rootdCaller_t &caller, int fd) { return callersFd(caller, fd); }

namespace {

// The socket inode of the connection local -> remote in the kernel's table
// (/proc/net/tcp or tcp6 of this network namespace), 0 when none.
uint64_t socketInode(const struct sockaddr_storage &local, const struct sockaddr_storage &remote) {
    bool v6 = local.ss_family == AF_INET6;
    FILE *f = fopen(v6 ? "/proc/net/tcp6" : "/proc/net/tcp", "re");
    if (f == nullptr)
        return 0;
    auto hexOf = [v6](const struct sockaddr_storage &a, char *out, size_t size) {
        if (v6) {
            const auto *s6 = reinterpret_cast<const struct sockaddr_in6 *>(&a);
            uint32_t w[4];
            memcpy(w, &s6->sin6_addr, sizeof w);
            snprintf(out, size, "%08X%08X%08X%08X:%04X", w[0], w[1], w[2], w[3],
                     ntohs(s6->sin6_port));
        } else {
            const auto *s4 = reinterpret_cast<const struct sockaddr_in *>(&a);
            snprintf(out, size, "%08X:%04X", s4->sin_addr.s_addr, ntohs(s4->sin_port));
        }
    };
    char want[2][64];
    hexOf(local, want[0], sizeof want[0]);
    hexOf(remote, want[1], sizeof want[1]);
    char line[512];
    uint64_t inode = 0;
    while (inode == 0 && fgets(line, sizeof line, f) != nullptr) {
        char la[64], ra[64];
        unsigned long long ino = 0;
        // Starred conversions are not counted, so a full line gives 3: both addresses and the
        // inode. The heading line has no number at its start and is skipped.
        if (sscanf(line, " %*d: %63s %63s %*x %*s %*s %*s %*d %*d %llu", la, ra, &ino) != 3)
            continue;
        if (strcmp(la, want[0]) == 0 && strcmp(ra, want[1]) == 0)
            inode = ino;
    }
    fclose(f);
    return inode;
}

} // namespace

// Finds the process in two steps: the connection's socket inode from the kernel's table, then the
// process that has a descriptor on that socket. Returns 0 if either step fails, or for a socket
// that is neither IPv4 nor IPv6.
pid_t rootdPeerPid(int socketFd) {
    struct sockaddr_storage self = {}, peer = {};
    socklen_t sl = sizeof self, pl = sizeof peer;
    if (getsockname(socketFd, reinterpret_cast<struct sockaddr *>(&self), &sl) != 0 ||
        getpeername(socketFd, reinterpret_cast<struct sockaddr *>(&peer), &pl) != 0)
        return 0;
    if (self.ss_family != AF_INET && self.ss_family != AF_INET6)
        return 0;
    // The peer's socket: its local end is our remote one.
    uint64_t inode = socketInode(peer, self);
    // A peer on another host or in another network namespace has no entry here, so its process
    // stays unknown.
    if (inode == 0)
        return 0;
    char target[64];
    snprintf(target, sizeof target, "socket:[%llu]", (unsigned long long)inode);
    DIR *proc = opendir("/proc");
    if (proc == nullptr)
        return 0;
    pid_t found = 0;
    pid_t me = getpid();
    while (found == 0) {
        struct dirent *e = readdir(proc);
        if (e == nullptr)
            break;
        char *end = nullptr;
        long pid = strtol(e->d_name, &end, 10);
        // Keeps only names that are numbers throughout, so "self" or "12x" is passed over, as is
        // the daemon's own process.
        if (end == e->d_name || *end != '\0' || pid <= 0 || pid == me)
            continue;
        char fdDir[64];
        snprintf(fdDir, sizeof fdDir, "/proc/%ld/fd", pid);
        DIR *fds = opendir(fdDir);
        // The process may have ended since its name was read; the search goes on with the next
        // one.
        if (fds == nullptr)
            continue;
        while (struct dirent *fe = readdir(fds)) {
            char link[64];
            // readlinkat adds no terminating zero, so one byte is kept free for it. "." and ".."
            // are not links, fail here and are skipped.
            ssize_t n = readlinkat(dirfd(fds), fe->d_name, link, sizeof link - 1);
            if (n <= 0)
                continue;
            link[n] = '\0';
            // If several processes share the socket, as after a fork, the first one found in /proc
            // is reported.
            if (strcmp(link, target) == 0) {
                found = (pid_t)pid;
                break;
            }
        }
        closedir(fds);
    }
    closedir(proc);
    return found;
}

// -- Procedures 22 to 34 -------------------------------------------------------

namespace {

rootdCaller_t callerOf(struct svc_req *rq, bool withPid) {
    rootdCaller_t c;
    const RootdCaller *v = rootdCaller(rq);
    // Without an identity for the request the user becomes -1, which is not 0, so none of the
    // exceptions for root apply.
    c.uid = v != nullptr ? v->uid : (uid_t)-1;
    c.gid = v != nullptr ? v->gid : (gid_t)-1;
    // Only rpcopen_1_svc asks for the pid, which goes into the descriptor table; the other
    // procedures are spared the walk through /proc.
    if (withPid && rq != nullptr && rq->rq_xprt != nullptr)
        c.pid = rootdPeerPid(rq->rq_xprt->xp_fd);
    return c;
}

// Sets the error field and nothing else: a refused request goes back without a data record, as
// finish is not reached.
void refuse(return_t *reply) {
    TRACE(TR_SMLOG, "no permission to access file in [.]Tarnwell directory\n");
    reply->err = EACCES;
}

// The end of a procedure: errno of a failed call into the error field, the
// data record, the closing trace line.
void finish(const char *name, return_t *reply, RootdRecord &rec, const confirm_t &token,
            bool failed, int err, const char *what, long long value) {
    // err is copied only after a failure, because a successful call may leave an old value in
    // errno.
    if (failed)
        reply->err = err;
    rootdFinishReply(reply, rec, token);
    TRACE(TR_SMLOG, "%25s: errno: %5d, %s: %5lld\n", name, reply->err, what, value);
}

// True means that the reply is filled in already and the procedure has only to return TRUE.
bool pathRefused(const char *path, return_t *reply) {
    if (fileIsValid(path))
        return false;
    refuse(reply);
    return true;
}

// An early check that gives the plain refusal; the file operation looks the descriptor up again
// itself, so a close in between is noticed there.
bool fdRefused(const rootdCaller_t &caller, int fd, return_t *reply) {
    if (rootdFdIsCallers(caller, fd))
        return false;
    refuse(reply);
    return true;
}

// Expects parameters called arg and reply, declares name for the later call of finish, and returns
// from the procedure when rootdBeginRequest says no. It expands to several statements, so it
// belongs at the start of a body and not under an if.
#define ROOTD_BEGIN(nm)                                                                            \
    static const char name[] = nm;                                                                 \
    TRACE(TR_SMLOG, "%25s: entering\n", name);                                                     \
    if (!rootdBeginRequest(&arg->confirm, reply))                                                  \
        return TRUE

} // namespace

bool_t rpcopen_1_svc(rpcopen_1_argument *arg, return_t *reply, struct svc_req *rq) {
    ROOTD_BEGIN("rpcopen_1_svc");
    if (pathRefused(arg->path, reply))
        return TRUE;
    rootdCaller_t caller = callerOf(rq, true);
    int fd = rootdFileOpen(caller, arg->path, arg->flags, arg->mode);
    // Saved at once, since building the record and the trace may change errno before finish uses
    // it.
    int err = errno;
    RootdRecord rec;
    rec.i32(fd);
    finish(name, reply, rec, arg->confirm, fd == -1, err, "fd", fd);
    return TRUE;
}

bool_t rpcclose_1_svc(rpcclose_1_argument *arg, return_t *reply, struct svc_req *rq) {
    ROOTD_BEGIN("rpcclose_1_svc");
    rootdCaller_t caller = callerOf(rq, false);
    if (fdRefused(caller, arg->fd, reply))
        return TRUE;
    int rc = rootdFileClose(caller, arg->fd);
    int err = errno;
    RootdRecord rec;
    rec.i32(rc);
    finish(name, reply, rec, arg->confirm, rc != 0, err, "rc", rc);
    return TRUE;
}

bool_t rpctruncate_1_svc(rpctruncate_1_argument *arg, return_t *reply, struct svc_req *rq) {
    ROOTD_BEGIN("rpctruncate_1_svc");
    rootdCaller_t caller = callerOf(rq, false);
    if (fdRefused(caller, arg->fd, reply))
        return TRUE;
    int rc = rootdFileTruncate(caller, arg->fd, arg->len);
    int err = errno;
    RootdRecord rec;
    rec.i32(rc);
    finish(name, reply, rec, arg->confirm, rc != 0, err, "rc", rc);
    return TRUE;
}

bool_t rpcwrite_1_svc(rpcwrite_1_argument *arg, return_t *reply, struct svc_req *rq) {
    ROOTD_BEGIN("rpcwrite_1_svc");
    rootdCaller_t caller = callerOf(rq, false);
    if (fdRefused(caller, arg->fd, reply))
        return TRUE;
    // The received length goes along with the requested count, and rootdFileWrite uses the smaller
    // of the two.
    int n = rootdFileWrite(caller, arg->fd, arg->data.buf_t_val, arg->data.buf_t_len, arg->count);
    int err = errno;
    RootdRecord rec;
    rec.i32(n);
    finish(name, reply, rec, arg->confirm, n == -1, err, "size", n);
    return TRUE;
}

bool_t rpclseek_1_svc(rpclseek_1_argument *arg, return_t *reply, struct svc_req *rq) {
    ROOTD_BEGIN("rpclseek_1_svc");
    rootdCaller_t caller = callerOf(rq, false);
    if (fdRefused(caller, arg->fd, reply))
        return TRUE;
    int64_t pos = rootdFileLseek(caller, arg->fd, arg->off, arg->whence);
    int err = errno;
    RootdRecord rec;
    // A 64-bit field, unlike the 32-bit results of the other procedures, because an offset may
    // exceed 2 GB.
    rec.i64(pos);
    finish(name, reply, rec, arg->confirm, pos == -1, err, "offset", pos);
    return TRUE;
}

bool_t rpcread_1_svc(rpcread_1_argument *arg, return_t *reply, struct svc_req *rq) {
    ROOTD_BEGIN("rpcread_1_svc");
    rootdCaller_t caller = callerOf(rq, false);
    if (fdRefused(caller, arg->fd, reply))
        return TRUE;
    int n;
    int err;
    // The size is checked before the buffer is allocated.
    if (arg->count < 0 || (uint32_t)arg->count > ROOTD_READ_MAX) {
        n = -1;
        err = EINVAL;
    } else if (arg->count == 0) {
        // A read of 0 bytes succeeds without a buffer and without touching the file.
        n = 0;
        err = 0;
    } else {
        uint8_t *buf = rootdAllocBuf(reply, (size_t)arg->count);
        if (buf == nullptr) {
            n = -1;
            err = errno;
        } else {
            n = rootdFileRead(caller, arg->fd, buf, arg->count);
            // Also saved after a good read, where it has no effect: finish looks at it only when n
            // is -1.
            err = errno;
            // Only the bytes read travel; nothing after a failed read.
            reply->buf.buf_t_len = n > 0 ? (u_int)n : 0;
        }
    }
    RootdRecord rec;
    rec.i32(n);
    finish(name, reply, rec, arg->confirm, n == -1, err, "size", n);
    return TRUE;
}

bool_t rpclink_1_svc(rpclink_1_argument *arg, return_t *reply, struct svc_req *rq) {
    ROOTD_BEGIN("rpclink_1_svc");
    // Both names must pass before anything is linked; one bad name refuses the whole request.
    if (!fileIsValid(arg->oldpath) || !fileIsValid(arg->newpath)) {
        refuse(reply);
        return TRUE;
    }
    int rc = rootdFileLink(callerOf(rq, false), arg->oldpath, arg->newpath);
    int err = errno;
    RootdRecord rec;
    rec.i32(rc);
    finish(name, reply, rec, arg->confirm, rc != 0, err, "rc", rc);
    return TRUE;
}

bool_t rpcunlink_1_svc(rpcunlink_1_argument *arg, return_t *reply, struct svc_req *rq) {
    ROOTD_BEGIN("rpcunlink_1_svc");
    if (pathRefused(arg->path, reply))
        return TRUE;
    int rc = rootdFileUnlink(callerOf(rq, false), arg->path);
    int err = errno;
    RootdRecord rec;
    rec.i32(rc);
    finish(name, reply, rec, arg->confirm, rc != 0, err, "rc", rc);
    return TRUE;
}

bool_t rpcfsync_1_svc(rpcfsync_1_argument *arg, return_t *reply, struct svc_req *rq) {
    ROOTD_BEGIN("rpcfsync_1_svc");
    rootdCaller_t caller = callerOf(rq, false);
    if (fdRefused(caller, arg->fd, reply))
        return TRUE;
    int rc = rootdFileFsync(caller, arg->fd);
    int err = errno;
    RootdRecord rec;
    rec.i32(rc);
    finish(name, reply, rec, arg->confirm, rc != 0, err, "rc", rc);
    return TRUE;
}

bool_t rpcfcntl_1_svc(rpcfcntl_1_argument *arg, return_t *reply, struct svc_req *rq) {
    ROOTD_BEGIN("rpcfcntl_1_svc");
    rootdCaller_t caller = callerOf(rq, false);
    if (fdRefused(caller, arg->fd, reply))
        return TRUE;
    // Starts as zeros, because the record carries these bytes even when the length check fails and
    // nothing was copied in.
    unsigned char lock[ROOTD_FLOCK_BYTES] = {};
    int rc;
    int err;
    // Exactly one lock record; nothing beyond what arrived is read.
    if (arg->lock.buf_t_len != ROOTD_FLOCK_BYTES) {
        rc = -1;
        err = EINVAL;
    } else {
        memcpy(lock, arg->lock.buf_t_val, sizeof lock);
        rc = rootdFileFcntlLock(caller, arg->fd, arg->cmd, lock);
        err = errno;
    }
    RootdRecord rec;
    rec.i32(rc).bytes(lock, sizeof lock);
    finish(name, reply, rec, arg->confirm, rc == -1, err, "rc", rc);
    return TRUE;
}

bool_t rpcfcntlint_1_svc(rpcfcntlint_1_argument *arg, return_t *reply, struct svc_req *rq) {
    ROOTD_BEGIN("rpcfcntlint_1_svc");
    rootdCaller_t caller = callerOf(rq, false);
    if (fdRefused(caller, arg->fd, reply))
        return TRUE;
    int rc = rootdFileFcntlInt(caller, arg->fd, arg->cmd, arg->arg);
    int err = errno;
    RootdRecord rec;
    rec.i32(rc);
    // Failure is exactly -1 here: F_GETFL and F_GETFD return flags, so a positive rc is a good
    // answer.
    finish(name, reply, rec, arg->confirm, rc == -1, err, "rc", rc);
    return TRUE;
}

bool_t rpcfstat_1_svc(rpcfstat_1_argument *arg, return_t *reply, struct svc_req *rq) {
    ROOTD_BEGIN("rpcfstat_1_svc");
    rootdCaller_t caller = callerOf(rq, false);
    if (fdRefused(caller, arg->fd, reply))
        return TRUE;
    unsigned char st[ROOTD_STAT_BYTES];
    int rc = rootdFileFstat(caller, arg->fd, st);
    int err = errno;
    RootdRecord rec;
    rec.i32(rc).bytes(st, sizeof st);
    finish(name, reply, rec, arg->confirm, rc != 0, err, "rc", rc);
    return TRUE;
}

bool_t rpcchangefilestat_1_svc(rpcchangefilestat_1_argument *arg, return_t *reply,
                               struct svc_req *rq) {
    ROOTD_BEGIN("rpcchangefilestat_1_svc");
    if (pathRefused(arg->path, reply))
        return TRUE;
    int chmodErrno = 0;
    // err comes from errno, which rootdFileChangeStat sets to the permission error first. The
    // reply can thus carry rc 0 together with an error.
    int rc = rootdFileChangeStat(callerOf(rq, false), arg->path, arg->mode, &chmodErrno);
    int err = errno;
    RootdRecord rec;
    rec.i32(rc);
    // A failed permission change reaches the error field too.
    finish(name, reply, rec, arg->confirm, rc != 0 || chmodErrno != 0, err, "rc", rc);
    return TRUE;
}
