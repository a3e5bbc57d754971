// The root daemon's process, status-file, stub-file, partial-recall and
// administration-command procedures.
#include "hsm/rootd/rootd_proc_misc.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "fileio/partial_recall_loader.h"
#include "foundation/guarded_memory.h"
#include "hsm/common/hsm_fs_table.h"
#include "hsm/common/mounted_fs.h"
#include "hsm/common/shell_commands.h"
#include "hsm/rootd/rootd_daemon.h"
#include "messages/trace.h"

// Carries out daemon requests that register processes, update status-file counters, run a query
// command, start a partial recall and finish a migration. The _svc functions are the entries: they
// call rootdBeginRequest before any work, check the request, run a worker and fill the reply,
// returning TRUE even on failure because errors travel in reply->err. The workers report through a
// return code and errno, so errno is saved before later calls can change it. Questions about what
// a user may reach are answered in a forked child that has taken on that user's identity. doStFile
// works on a record whose session, handle and event token must be set beforehand, and it answers
// the event before it returns.
static const char trSrcFile[] = __FILE_NAME__;

namespace {

// The counters fill the first 32 bytes of the header; the other 32 are read and written back
// unchanged.
constexpr size_t kHeaderSize = 64;
// A 4-byte pool id followed by 32 bytes of counters. Records follow the header without gaps, so
// they start at 64, 100, 136 and so on.
constexpr size_t kPoolSize = 36;

// Stores the low n bytes of v, lowest first, whatever the byte order of the host; higher bytes are
// dropped. With n = 4, 0x0102 becomes 02 01 00 00.
void putLe(uint8_t *p, uint64_t v, int n) {
    for (int i = 0; i < n; ++i)
        p[i] = (uint8_t)(v >> (8 * i));
}
// The reverse of putLe: starts at the highest byte and shifts it up as lower ones are added, so 02
// 01 00 00 gives 0x0102 again.
uint64_t getLe(const uint8_t *p, int n) {
    uint64_t v = 0;
    for (int i = n - 1; i >= 0; --i)
        v = (v << 8) | p[i];
    return v;
}

// Takes 32 bytes at p: four 8-byte values. The same layout serves the header at offset 0 and a
// pool record at offset 4, after its id.
void readCounters(const uint8_t *p, rootdCounters_t *c) {
    c->migratedBlocks = getLe(p, 8);
    c->migratedFiles = getLe(p + 8, 8);
    c->shadowedBlocks = getLe(p + 16, 8);
    c->shadowedFiles = getLe(p + 24, 8);
}
void writeCounters(uint8_t *p, const rootdCounters_t &c) {
    putLe(p, c.migratedBlocks, 8);
    putLe(p + 8, c.migratedFiles, 8);
    putLe(p + 16, c.shadowedBlocks, 8);
    putLe(p + 24, c.shadowedFiles, 8);
}

// Reads until n bytes are in or the file ends. A result below n means end of file, so the caller
// can tell nothing left (0) from a cut record (between 0 and n); -1 leaves errno from pread.
ssize_t preadAll(int fd, void *buf, size_t n, off_t off) {
    size_t done = 0;
    while (done < n) {
        ssize_t r = pread(fd, static_cast<char *>(buf) + done, n - done, off + (off_t)done);
        if (r < 0 && errno == EINTR)
            continue;
        if (r < 0)
            return -1;
        if (r == 0)
            break;
        done += (size_t)r;
    }
    return (ssize_t)done;
}

// Writes all n bytes, going on after a short write; false leaves errno set. Some bytes may already
// be in the file when it fails.
bool pwriteAll(int fd, const void *buf, size_t n, off_t off) {
    size_t done = 0;
    while (done < n) {
        ssize_t w = pwrite(fd, static_cast<const char *>(buf) + done, n - done, off + (off_t)done);
        if (w < 0 && errno == EINTR)
            continue;
        // A write of 0 bytes does not set errno, so EIO is put there; going round again could loop
        // without progress.
        if (w <= 0) {
            if (w == 0)
                errno = EIO;
            return false;
        }
        done += (size_t)w;
    }
    return true;
}

// Start and length stay 0, which covers the file from its first byte to any later end, so a pool
// record appended under the lock is covered too. Taking the lock waits for other holders;
// releasing it does not wait.
int lockWhole(int fd, short type) {
    struct flock fl = {};
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    int rc;
    do
        rc = fcntl(fd, type == F_UNLCK ? F_SETLK : F_SETLKW, &fl);
    while (rc != 0 && errno == EINTR);
    return rc;
}

} // namespace

// Applies one change to a set of counters; v holds migrated blocks, migrated files, shadowed
// blocks and shadowed files. Bits 1 and 2 add and subtract the migrated pair, bits 4 and 8 the
// shadowed pair. The bits are independent and taken in that order, so 1 | 2 adds first and then
// subtracts.
void rootdApplyStatusFlags(rootdCounters_t *c, uint8_t flags, const uint64_t v[4]) {
    if (flags & 1) {
        c->migratedBlocks += v[0];
        c->migratedFiles += v[1];
    }
    if (flags & 2) {
        // The counters are unsigned, so a subtraction must not pass zero. Blocks stop at 0, while
        // a file count that is too small stays as it is: 10 blocks less 25 gives 0, but 3 files
        // less 5 remains 3.
        c->migratedBlocks = v[0] > c->migratedBlocks ? 0 : c->migratedBlocks - v[0];
        if (v[1] <= c->migratedFiles)
            c->migratedFiles -= v[1];
    }
    if (flags & 4) {
        c->shadowedBlocks += v[2];
        c->shadowedFiles += v[3];
    }
    if (flags & 8) {
        c->shadowedBlocks = v[2] > c->shadowedBlocks ? 0 : c->shadowedBlocks - v[2];
        if (v[3] <= c->shadowedFiles)
            c->shadowedFiles -= v[3];
    }
}

// Reads, changes and rewrites the counters under one write lock, so that updates from other
// processes using the lock are not lost in between. The header holds the totals; with withPool the
// same change also goes to the record of poolId. Returns 0, or -1 with errno.
int rootdStatusUpdate(const char *path, uint8_t flags, const uint64_t values[4], bool withPool,
                      uint32_t poolId) {
    int fd = rootdOpenProtectedPath(path, O_RDWR, true);
    if (fd < 0) {
        TRACE(TR_SMLOG, "Failed open file %s , errno %d\n", path, errno);
        return -1;
    }
    int rc = -1;
    int err = 0;
    bool locked = false;
    uint8_t header[kHeaderSize];
    uint8_t pool[kPoolSize];
    off_t poolAt = 0;
    // Runs once; a break from any step leads to the unlock and close below, with the cause kept in
    // err.
    do {
        if (lockWhole(fd, F_WRLCK) != 0) {
            err = errno;
            TRACE(TR_SMLOG, "Failed lock of file %s , errno %d\n", path, err);
            break;
        }
        locked = true;
        ssize_t n = preadAll(fd, header, sizeof header, 0);
        if (n != (ssize_t)sizeof header) {
            // A short header is a damaged file, never an empty one.
            err = n < 0 ? errno : EIO;
            TRACE(TR_SMLOG, "Failed read of file %s , errno %d\n", path, err);
            break;
        }
        rootdCounters_t sum;
        readCounters(header, &sum);
        rootdCounters_t rec;
        if (withPool) {
            bool found = false;
            // Searches the pool records one by one from the end of the header. The loop ends on a
            // match, at the end of the file or on an error, and a partial record counts as an
            // error.
            for (off_t at = (off_t)kHeaderSize;; at += (off_t)kPoolSize) {
                ssize_t r = preadAll(fd, pool, sizeof pool, at);
                if (r < 0 || (r != 0 && r != (ssize_t)sizeof pool)) {
                    err = r < 0 ? errno : EIO;
                    TRACE(TR_SMLOG, "Failed read of file %s , errno %d\n", path, err);
                    break;
                }
                // The end came exactly on a record boundary, so a zeroed record with this id is
                // prepared for that place. In a file with two pools that is offset 64 + 2 * 36 =
                // 136, and the later write makes the file 172 bytes long.
                if (r == 0) {
                    TRACE(TR_SMLOG,
                          " requested to update pool '%u' wich could not be found in the "
                          "statusfile '%s', creating it.\n",
                          poolId, path);
                    memset(pool, 0, sizeof pool);
                    putLe(pool, poolId, 4);
                    poolAt = at;
                    found = true;
                    break;
                }
                if ((uint32_t)getLe(pool, 4) == poolId) {
                    poolAt = at;
                    found = true;
                    break;
                }
            }
            // Reached without a match only after a read error, since the end of the file counts as
            // found. Nothing has been written yet, so the file is unchanged.
            if (!found)
                break;
            readCounters(pool + 4, &rec);
        }
        rootdApplyStatusFlags(&sum, flags, values);
        writeCounters(header, sum);
        if (!pwriteAll(fd, header, sizeof header, 0)) {
            err = errno;
            TRACE(TR_SMLOG, "Write failed to file '%s', errno %d\n", path, err);
            break;
        }
        if (withPool) {
            rootdApplyStatusFlags(&rec, flags, values);
            writeCounters(pool + 4, rec);
            if (!pwriteAll(fd, pool, sizeof pool, poolAt)) {
                err = errno;
                TRACE(TR_SMLOG, "Write failed to file '%s', errno %d\n", path, err);
                break;
            }
        }
        rc = 0;
    } while (false);
    // An unlock or close error becomes the result only when the update itself worked; otherwise
    // the first error is the one reported.
    if (locked && lockWhole(fd, F_UNLCK) != 0) {
        TRACE(TR_SMLOG, "Cannot unlock file %s , errno %d\n", path, errno);
        if (rc == 0) {
            rc = -1;
            err = errno;
        }
    }
    if (close(fd) != 0) {
        TRACE(TR_SMLOG, "Cannot close file %s, errno %d\n", path, errno);
        if (rc == 0) {
            rc = -1;
            err = errno;
        }
    }
    errno = rc == 0 ? 0 : err;
    return rc;
}

// Runs the command for one of five requests and puts its output into output, which must hold size
// bytes. Returns -2 when the request could not be prepared, -1 when the command could not be run
// and 0 otherwise. For commands 1 to 4 outName gets the name of a new file whose name is passed to
// the command; for 5 it stays empty.
int rootdRunScript(int command, uint32_t size, const char *dir, std::string *outName,
                   char *output) {
    outName->clear();
    if (command < 1 || command > 5) {
        TRACE(TR_SM, "%s: invalid command(%d) for rpc call.\n", "rpcrunvrexvudscript_1_svc",
              command);
        errno = EINVAL;
        return -2;
    }
    if (size == 0 || size > ROOTD_SCRIPT_OUTPUT_MAX) {
        errno = EINVAL;
        return -2;
    }
    if (command <= 4) {
        char name[PATH_MAX];
        int n = snprintf(name, sizeof name, "%s/%s", dir, ROOTD_SCRIPT_TEMPLATE);
        // The bound is the name limit, not the size of the buffer: a longer name is refused
        // instead of being cut, which would also lose the pattern at its end that mkostemp has to
        // replace.
        if (n < 0 || (size_t)n >= ROOTD_SCRIPT_NAME_SIZE) {
            errno = ENAMETOOLONG;
            return -2;
        }
        // mkostemp writes the chosen name back into name, so outName may be set only after this
        // call. The descriptor is closed again below because the command gets the file by name.
        int fd = mkostemp(name, O_CLOEXEC);
        if (fd < 0) {
            int err = errno;
            TRACE(TR_SM, "%s: mkstemp() failed due to errno(%d), reason(%s)\n",
                  "rpcrunvrexvudscript_1_svc", err, strerror(err));
            errno = err;
            return -2;
        }
        fchmod(fd, 0600);
        close(fd);
        *outName = name;
    }
    // The argument list ends in a null pointer, as exec calls expect. Commands 2 and 4 are 1 and 3
    // with norefresh added. The pointers into outName stay valid because the string is not changed
    // again before the call.
    std::vector<const char *> argv = {ROOTD_VREXVUD_COMMAND};
    int merge = 0;
    switch (command) {
    case 1:
    case 2:
        argv.push_back("vudGetHsmversion");
        argv.push_back(outName->c_str());
        if (command == 2)
            argv.push_back("norefresh");
        break;
    case 3:
    case 4:
        argv.push_back("vudGetFileSystems");
        argv.push_back(outName->c_str());
        if (command == 4)
            argv.push_back("norefresh");
        merge = 1;
        break;
    default:
        argv.push_back("vudGetNodesetId");
        break;
    }
    argv.push_back(nullptr);
    TRACE(TR_SM, "%s: valid %s command(%d) for rpc call.\n", "rpcrunvrexvudscript_1_svc",
          ROOTD_VREXVUD_COMMAND, command);
    // Clears the whole buffer, since the whole of it may go back to the caller and the command may
    // fill only a part.
    memset(output, 0, size);
    // A command that is not there cannot run: not an exit status.
    int status = access(ROOTD_VREXVUD_COMMAND, X_OK) == 0
                     ? processExecCall(argv.data(), output, (int)size, merge)
                     : -1;
    // Only -1 counts as failure; any other status of the command still leads to 0. An errno of 0
    // is replaced, so that a failure is not reported without a reason.
    if (status == -1) {
        int err = errno != 0 ? errno : ENOEXEC;
        TRACE(TR_SM, "%s: processSystemCall_String failed, rc(%d), errno(%d), reason(%s)\n",
              "rpcrunvrexvudscript_1_svc", -1, err, strerror(err));
        errno = err;
        return -1;
    }
    TRACE(TR_SM, "%s: succeeded, tmpFileName(%s)\n", "rpcrunvrexvudscript_1_svc",
          outName->c_str());
    // The file was made with mode 0600, so other users could not read it; for commands 3 and 4 it
    // is opened for reading by all.
    if (command == 3 || command == 4)
        chmod(outName->c_str(), 0644);
    errno = 0;
    return 0;
}

namespace {

// The primary group and every group of the caller's user, read before a
// fork; false when the user has no group to act with.
bool callerGroups(const rootdCaller_t &caller, gid_t &gid, std::vector<gid_t> &groups) {
    // A gid of -1 stands for unknown and is replaced by the primary group of the password entry,
    // if there is one.
    gid = caller.gid;
    struct passwd pw, *found = nullptr;
    char buf[4096];
    if (getpwuid_r(caller.uid, &pw, buf, sizeof buf, &found) == 0 && found != nullptr) {
        if (gid == (gid_t)-1)
            gid = pw.pw_gid;
        // Starts with room for 64 groups. When that is too small, getgrouplist fails and puts the
        // needed number in n: for 100 groups the list is resized to 100 and asked for again. A
        // second failure leaves the list empty.
        int n = 64;
        groups.resize((size_t)n);
        if (getgrouplist(pw.pw_name, gid, groups.data(), &n) < 0) {
            groups.resize((size_t)n);
            if (getgrouplist(pw.pw_name, gid, groups.data(), &n) < 0)
                n = 0;
        }
        groups.resize((size_t)n);
    }
    if (gid == (gid_t)-1)
        return false;
    // Reached with an empty list for a user without a password entry or whose groups could not be
    // read; it then acts with its primary group alone.
    if (groups.empty())
        groups.push_back(gid);
    return true;
}

// In a child: becomes the caller's user with its groups (false when it
// cannot).
bool becomeCaller(const rootdCaller_t &caller, gid_t gid, const std::vector<gid_t> &groups) {
    // The order matters: setting groups needs root's rights, so the user id goes last. Real,
    // effective and saved ids are all changed, which leaves the child no way back to root.
    return setgroups(groups.size(), groups.data()) == 0 && setresgid(gid, gid, gid) == 0 &&
           setresuid(caller.uid, caller.uid, caller.uid) == 0;
}

} // namespace

// Whether the caller's user may access the absolute path; mode is that of access(), such as R_OK.
// Root is answered at once, others through a child process. The answer holds for the moment of
// asking only and opens nothing.
bool rootdCallerMayOpen(const rootdCaller_t &caller, const char *path, int mode) {
    if (path == nullptr || path[0] != '/')
        return false;
    if (caller.uid == 0)
        return true;
    gid_t gid;
    std::vector<gid_t> groups;
    // Looked up before the fork because these library calls may take locks; a child forked while
    // another thread held one could wait on it for ever.
    if (!callerGroups(caller, gid, groups))
        return false;
    pid_t child = fork();
    if (child < 0)
        return false;
    if (child == 0) {
        // Asked as the user itself, so that modes, ACLs and every directory
        // on the way count as they would for it.
        if (!becomeCaller(caller, gid, groups))
            _exit(2);
        // access() judges by the real user id, which becomeCaller has changed as well. _exit skips
        // the exit handlers and stdio buffers inherited from the daemon.
        _exit(access(path, mode) == 0 ? 0 : 1);
    }
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

namespace {

// A message of one byte with room for one descriptor (SCM_RIGHTS).
struct OneFdMessage {
    // The data byte gives sendmsg and recvmsg a result of exactly 1 on success, which both ends
    // test for.
    char byte = 0;
    struct iovec iov = {&byte, 1};
    struct msghdr msg = {};
    // The header member gives the byte array the alignment that a cmsghdr needs.
    union {
        struct cmsghdr h;
        char space[CMSG_SPACE(sizeof(int))];
    } control; // last: its header ends in a flexible array
    OneFdMessage() {
        memset(&control, 0, sizeof control);
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control.space;
        msg.msg_controllen = sizeof control.space;
    }
    // msg and iov point into the object itself, so a copy would still point at the buffers of the
    // first one.
    OneFdMessage(const OneFdMessage &) = delete;
    OneFdMessage &operator=(const OneFdMessage &) = delete;
};

} // namespace

// Opens path as the caller's user and returns a descriptor that the caller of this function must
// close, or -1. O_PATH only names the object: it needs search permission on the directories but no
// read permission on the file, and it does not wait on a FIFO. For a user other than root each
// failure is reported as EACCES.
int rootdCallerOpenPath(const rootdCaller_t &caller, const char *path) {
    if (path == nullptr || path[0] != '/') {
        errno = EACCES;
        return -1;
    }
    if (caller.uid == 0) {
        int fd = open(path, O_PATH | O_CLOEXEC);
        return fd;
    }
    gid_t gid;
    std::vector<gid_t> groups;
    int pair[2];
    // The groups are tested first, so when they are missing no socket pair has been made and there
    // is nothing to close.
    if (!callerGroups(caller, gid, groups) ||
        socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, pair) != 0) {
        errno = EACCES;
        return -1;
    }
    pid_t child = fork();
    if (child == 0) {
        // Resolved by the user itself: every directory on the way, and every
        // link, as it would meet them; the object it reached goes back.
        close(pair[0]);
        if (!becomeCaller(caller, gid, groups))
            _exit(2);
        int fd = open(path, O_PATH | O_CLOEXEC);
        if (fd < 0)
            _exit(1);
        OneFdMessage m;
        struct cmsghdr *c = CMSG_FIRSTHDR(&m.msg);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_RIGHTS;
        c->cmsg_len = CMSG_LEN(sizeof(int));
        memcpy(CMSG_DATA(c), &fd, sizeof fd);
        // Once sent, the message holds its own reference to the open file, so the child may exit
        // before the daemon has received it.
        _exit(sendmsg(pair[1], &m.msg, 0) == 1 ? 0 : 1);
    }
    // The daemon only receives. This also runs when the fork failed; fd then stays -1 and the call
    // ends in EACCES.
    close(pair[1]);
    int fd = -1;
    if (child > 0) {
        int status = 0;
        while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
        }
        if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
            OneFdMessage m;
            // The child has already exited with success, so its message is waiting and the receive
            // need not block. The new descriptor is marked close-on-exec on arrival.
            if (recvmsg(pair[0], &m.msg, MSG_DONTWAIT | MSG_CMSG_CLOEXEC) == 1) {
                struct cmsghdr *c = CMSG_FIRSTHDR(&m.msg);
                // The descriptor is taken only from a control message of the expected kind and
                // exact length; otherwise fd stays -1.
                if (c != nullptr && c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS &&
                    c->cmsg_len == CMSG_LEN(sizeof(int)))
                    memcpy(&fd, CMSG_DATA(c), sizeof fd);
            }
        }
    }
    close(pair[0]);
    if (fd < 0)
        errno = EACCES;
    return fd;
}

// Whether path lies on a managed file system. The root file system and a path without a mount
// point never count.
bool rootdOnManagedFs(const char *path) {
    char *m = MountPoint(path);
    if (m == nullptr)
        return false;
    // The mount state is asked first and the table of file systems only when that says no. An
    // exception from the table counts as not managed, and the name is freed on either way out.
    bool managed = strcmp(m, "/") != 0 && IsMountedAndSupported(m) == 2;
    if (!managed && strcmp(m, "/") != 0) {
        try {
            managed = HsmFsTable::the()->contains(m, 0);
        } catch (...) {
            managed = false;
        }
    }
    vudFree(m, trSrcFile, __LINE__);
    return managed;
}

// Announces the range to the recall library and then reads one byte at offset to start the recall.
// Returns 0, or -1 with errno, which is ENOSYS when the library or its entry is not there.
int doDmiSendPartialR(const char *path, int64_t offset, uint64_t length) {
    PfrLib *lib = PfrLib::instance();
    if (lib == nullptr || lib->HsmSendPartialR == nullptr) {
        errno = ENOSYS;
        return -1;
    }
    if (lib->HsmSendPartialR(path, offset, length, 1) == -1)
        return -1;
    // The trigger read of the range, which the command would otherwise make
    // itself: this process is a DMAPI application, whose open of the stub
    // recalls nothing beyond the byte it reads, where the caller's own open
    // would recall the whole file on a file system that recalls at open.
    int fd = open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return -1;
    struct stat st;
    // The type is checked on the open descriptor, because the name may lead to something else by
    // now than when it was announced. Opening with O_NONBLOCK keeps a FIFO from holding the daemon
    // before this check.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        errno = EINVAL;
        return -1;
    }
    char byte = 0;
    ssize_t n = pread(fd, &byte, 1, (off_t)offset);
    // Saved because close and the trace may change errno. A read at the end of the file returns 0
    // and sets no errno, so offset 100 in a 100-byte file ends as EIO.
    int err = errno;
    close(fd);
    if (n != 1) {
        TRACE(TR_SMLOG, "doDmiSendPartialR: the read of %s at %lld gave %zd\n", path,
              (long long)offset, n);
        errno = n < 0 ? err : EIO;
        return -1;
    }
    return 0;
}

// -- RPC frames ----------------------------------------------------------------

namespace {

// A connection whose user is not known becomes uid -1 and not the struct's default of 0, which the
// checks here would take for root. The pid stays 0.
rootdCaller_t callerOf(struct svc_req *rq) {
    rootdCaller_t c;
    const RootdCaller *v = rootdCaller(rq);
    c.uid = v != nullptr ? v->uid : (uid_t)-1;
    c.gid = v != nullptr ? v->gid : (gid_t)-1;
    return c;
}

// Whether what the caller's user reaches by path is a regular file.
bool callerReachesRegularFile(const rootdCaller_t &caller, const char *path) {
    // Opens the path as the user and looks at the object reached, so a link counts as what it
    // leads to for that user.
    int fd = rootdCallerOpenPath(caller, path);
    if (fd < 0)
        return false;
    struct stat st;
    bool regular = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    close(fd);
    return regular;
}

} // namespace

// Adds a process of the caller to the daemon's table under the caller's uid. The reply has no
// result of its own beyond reply->err.
bool_t rpcregisterprocess_1_svc(rpcregisterprocess_1_argument *arg, return_t *reply,
                                struct svc_req *rq) {
    static const char name[] = "rpcregisterprocess_1_svc";
    TRACE(TR_SMLOG, "%30s: entering\n", name);
    if (!rootdBeginRequest(&arg->confirm, reply))
        return TRUE;
    int err = 0;
    if (!rootdCallerMayUsePid(rq, arg->pid)) {
        // Only the caller's own processes are registered (and so signalled).
        err = EPERM;
    } else {
        RootdSignalBlock block;
        // The outcome of addProcess is read from errno, so a value left from an earlier call would
        // look like a failure.
        errno = 0;
        dmiObjectP->addProcess(arg->pid, callerOf(rq).uid);
        err = errno;
    }
    reply->err = err;
    RootdRecord rec;
    rootdFinishReply(reply, rec, arg->confirm);
    TRACE(TR_SMLOG, "%30s: errno: %5d\n", name, reply->err);
    return TRUE;
}

// Removes a process from the daemon's table. The reply is 0 in any case, also when the caller had
// no right to the entry and nothing was removed.
bool_t rpcunregisterprocess_1_svc(rpcunregisterprocess_1_argument *arg, return_t *reply,
                                  struct svc_req *rq) {
    static const char name[] = "rpcunregisterprocess_1_svc";
    TRACE(TR_SMLOG, "%30s: entering\n", name);
    if (!rootdBeginRequest(&arg->confirm, reply))
        return TRUE;
    const RootdCaller *c = rootdCaller(rq);
    uid_t owner = 0;
    // Root may remove any entry, another user those of its own processes. A process that has gone
    // has no owner left to compare, so any identified caller may remove its entry.
    bool mine = c != nullptr && (c->isRoot() || (rootdProcessUid(arg->pid, &owner) &&
                                                  owner == c->uid) ||
                                 !dmiObject_t::isRunning(arg->pid));
    if (mine) {
        RootdSignalBlock block;
        dmiObjectP->remProcess(arg->pid);
    }
    RootdRecord rec;
    rec.i32(0);
    reply->err = 0;
    rootdFinishReply(reply, rec, arg->confirm);
    TRACE(TR_SMLOG, "%30s: errno: %5d, rc: %5d\n", name, reply->err, 0);
    return TRUE;
}

bool_t rpcrunvrexvudscript_1_svc(rpcrunvrexvudscript_1_argument *arg, return_t *reply,
                                 struct svc_req *) {
    static const char name[] = "rpcrunvrexvudscript_1_svc";
    TREnterExit<char> guard(trSrcFile, __LINE__, name);
    if (!rootdBeginRequest(&arg->confirm, reply)) {
        TRACE(TR_SM, "%s: invalid permission for rpc call\n", name);
        return TRUE;
    }
    // outsize is signed, so it is tested for being positive before the cast; a negative value
    // would turn into a huge size.
    if (arg->outsize <= 0 || (uint32_t)arg->outsize > ROOTD_SCRIPT_OUTPUT_MAX ||
        arg->cmd < 1 || arg->cmd > 5) {
        if (arg->cmd < 1 || arg->cmd > 5)
            TRACE(TR_SM, "%s: invalid command(%d) for rpc call.\n", name, arg->cmd);
        reply->err = EACCES;
        return TRUE;
    }
    // The buffer belongs to the reply and the command's output goes straight into it. When it
    // cannot be had, the reply still carries a record with -1 and an empty name.
    uint8_t *out = rootdAllocBuf(reply, (size_t)arg->outsize);
    int rc;
    int err;
    std::string outName;
    if (out == nullptr) {
        rc = -1;
        err = errno;
        TRACE(TR_SM, "%s: malloc() failed, errno(%d), reason(%s)\n", name, err, strerror(err));
    } else {
        rc = rootdRunScript(arg->cmd, (uint32_t)arg->outsize, ROOTD_CONFIG_DIR, &outName,
                            reinterpret_cast<char *>(out));
        err = errno;
        if (rc == -2) {
            // Could not be prepared: no data part, no file left.
            freeResults(reply);
            reply->err = EACCES;
            return TRUE;
        }
    }
    // The name travels as a field of fixed length; the rest of it is zero, so no stack bytes are
    // sent.
    char fileName[ROOTD_SCRIPT_NAME_BYTES] = {};
    snprintf(fileName, sizeof fileName, "%s", outName.c_str());
    RootdRecord rec;
    rec.i32(rc).bytes(fileName, sizeof fileName);
    reply->err = rc == 0 ? 0 : err;
    if (!rootdFinishReply(reply, rec, arg->confirm))
        TRACE(TR_SMLOG, "rpcrunsystemscript_1_svc: malloc() failed, errno(%d), reason(%s)\n",
              errno, strerror(errno));
    TRACE(TR_SMLOG, "rpcrunsystemscript_1_svc: rc(%d), errno(%d)\n", rc, reply->err);
    return TRUE;
}

namespace {

// The common body of the two status procedures. A failure sends only reply->err and no record.
bool_t statusUpdate(const char *name, confirm_t *confirm, return_t *reply, const char *path,
                    int flags, const uint64_t values[4], bool withPool, uint32_t poolId) {
    TRACE(TR_SMLOG, "%25s: entering\n", name);
    if (!rootdBeginRequest(confirm, reply))
        return TRUE;
    // This check admits any protected path; rootdStatusUpdate then opens with statusOnly set,
    // which narrows it to a status file.
    if (!fileIsValid(path)) {
        TRACE(TR_SMLOG, "no permission to access file %s \n", path);
        reply->err = EACCES;
        return TRUE;
    }
    int rc = rootdStatusUpdate(path, (uint8_t)flags, values, withPool, poolId);
    reply->err = rc == 0 ? 0 : errno;
    if (rc == 0) {
        RootdRecord rec;
        rec.i32(0);
        rootdFinishReply(reply, rec, *confirm);
    }
    TRACE(TR_SMLOG, "%25s: errno: %5d, rc: %5d\n", "rpcstatusupdate_1_svc", reply->err, rc);
    return TRUE;
}

} // namespace

bool_t rpcstatusupdate_1_svc(rpcstatusupdate_1_argument *arg, return_t *reply,
                             struct svc_req *) {
    // The order is that of rootdApplyStatusFlags: migrated blocks and files, then shadowed blocks
    // and files.
    const uint64_t v[4] = {arg->count1, arg->count2, arg->count3, arg->count4};
    return statusUpdate("rpcstatusupdate_1_svc", &arg->confirm, reply, arg->path, arg->flags, v,
                        false, 0);
}

// As rpcstatusupdate_1_svc, but the same change is also made to the record of poolid, which is
// created when the file has none.
bool_t rpcstatusupdatepool_1_svc(rpcstatusupdatepool_1_argument *arg, return_t *reply,
                                 struct svc_req *) {
    const uint64_t v[4] = {arg->count1, arg->count2, arg->count3, arg->count4};
    return statusUpdate("rpcstatusupdatepool_1_svc", &arg->confirm, reply, arg->path,
                        arg->flags, v, true, arg->poolid);
}

bool_t rpcpfrmsg_1_svc(rpcpfrmsg_1_argument *arg, return_t *reply, struct svc_req *rq) {
    static const char name[] = "rpcpfrmsg_1_svc";
    TRACE(TR_SMLOG, "%25s: entering\n", name);
    if (!rootdBeginRequest(&arg->confirm, reply))
        return TRUE;
    int rc;
    int err = 0;
    // Only regular files on managed file systems that the caller may read:
    // anything else (a FIFO would hold the daemon in the open of the
    // library and of the trigger read until a writer came) is EINVAL.
    if (!rootdOnManagedFs(arg->path) || !rootdCallerMayOpen(callerOf(rq), arg->path, R_OK)) {
        rc = -1;
        err = EACCES;
    } else if (!callerReachesRegularFile(callerOf(rq), arg->path)) {
        rc = -1;
        err = EINVAL;
    } else {
        rc = doDmiSendPartialR(arg->path, arg->off, arg->len);
        err = errno;
    }
    // errno may hold a leftover value after success, so err is used only on failure. The record
    // with rc is sent in both cases.
    if (rc != 0)
        reply->err = err;
    RootdRecord rec;
    rec.i32(rc);
    rootdFinishReply(reply, rec, arg->confirm);
    TRACE(TR_SMLOG, "%25s: errno: %5d, rc: %5d\n", name, reply->err, rc);
    return TRUE;
}

// -- Procedure 42 ----------------------------------------------------------------

#include "hsm/common/program_identity.h"
#include "hsm/dmapi/dmi_answer.h"
#include "hsm/dmapi/dmi_file_state.h"
#include "hsm/dmapi/dmi_migrate.h"
#include "hsm/dmapi/dmi_session_ids.h"
#include "hsm/dmapi/dmi_translog.h"
#include "hsm/dmapi/mig_record.h"
#include "hsm/dmapi/xdsmapi.h"

namespace {

const char kStFile[] = "doStFile";
// Reported when the file is no longer the one that was prepared: its state, its identifier or its
// times and size differ.
constexpr int ERR_CHANGED = 103; // ECONNABORTED

// Writes two hex digits for each byte, so 0A FF becomes 0AFF. The terminator of each pair is
// overwritten by the next pair, which is why one extra byte is enough.
void traceId(const char *label, const s_midExtObjId &id) {
    if (!TR_SM)
        return;
    char text[2 * sizeof id.bytes + 1];
    for (size_t i = 0; i < sizeof id.bytes; i++)
        snprintf(text + 2 * i, 3, "%02X", id.bytes[i]);
    TRACE(TR_SM, "%s%s\n", label, text);
}

// What the file was when it was prepared, from its stored record: a file
// prepared from a stub keeps that stub's record (state 2).
struct Before {
    bool wasStub = false;
    dmiInfo info{};
};

// Puts the file back to what it was before the prepare step: a former stub
// gets its stub record back (its data beyond the stub size is not on the
// disk), any other file is made resident.  0, or -1 with errno.
int undoPrepared(mkMigFile *rec, const Before &before, const char *who) {
    // errno is set again after the trace, so that the caller sees the reason of the undo itself;
    // it is 0 on success.
    int rc = before.wasStub ? dmiPutStubBack(*rec, before.info) : dmiMakeItResident(*rec, 0);
    int err = rc == 0 ? 0 : errno;
    TRACE(TR_RECOV, "%s: %s: dmiMakeItResident() rc(%d), errno(%d), reason(%s).\n", who, kStFile,
          rc, err, strerror(err));
    errno = err;
    return rc;
}

} // namespace

// Finishes a prepared migration (mode not 0) as rec->resStat asks, or turns a resident file into a
// stub directly (mode 0). Returns 0 with errno 0, or -1 with errno. The right is released before
// the event is answered, since both need the token. rec->token is then DM_NO_TOKEN, except when
// the final answer failed.
int doStFile(mkMigFile *rec, int mode) {
    TREnterExit<char> guard(trSrcFile, __LINE__, kStFile);
    const char *who = hsmWhoAmI(nullptr);
    uint64_t sid = rec->sid;
    // The exclusive right comes before the state is read, so that the decisions below rest on a
    // state others cannot change meanwhile. When it is refused the event is still answered, so the
    // token does not stay open.
    if (dmiRequestRight(sid, rec->handle, rec->token, DM_RIGHT_EXCL, 16, kStFile) != 0) {
        int err = errno;
        TRACE(TR_RECOV, "%s: %s: dmiRequestRight() failed, errno(%d), reason(%s).\n", who,
              kStFile, err, strerror(err));
        dmiRespondEventOk(sid, rec->token);
        rec->token = DM_NO_TOKEN;
        errno = err;
        return -1;
    }
    XDSMAPI *facade = XDSMAPI::getXDSMAPI();
    s_midExtObjId current;
    memset(&current, 0, sizeof current);
    int state = dmiGetFileMigStat(sid, rec->handle, rec->token, &current);
    bool removeLog = false;
    if (mode != 0) {
        // The file must still be in the prepared state and carry the identifier of this very
        // migration. If not, the mark may belong to another run, so nothing is undone and the
        // transaction entry stays.
        if (state != DMI_MIG_IN_PROGRESS ||
            memcmp(current.bytes, rec->extObjId.bytes, sizeof current.bytes) != 0) {
            TRACE(TR_SM,
                  "%s: %s: either the file state (%d) is unexpected or the extObjIDs are "
                  "different!\n",
                  who, kStFile, state);
            traceId("extObjId   : ", current);
            traceId("mi_extObjId: ", rec->extObjId);
            facade->releaseRight(sid, rec->handle, rec->token);
            dmiRespondEventOk(sid, rec->token);
            rec->token = DM_NO_TOKEN;
            errno = ERR_CHANGED;
            return -1;
        }
        Before before;
        // Read now, because finishing or undoing replaces the stored record that tells a former
        // stub from an ordinary file.
        if (dmiGetStubSizeByHandle(sid, rec->handle, rec->token, &before.info) >= 0 &&
            before.info.mi_resStat == DMI_MIG_MIGRATED)
            before.wasStub = true;
        if (rec->resStat == DMI_FINISH_ABORT) {
            TRACE(TR_SM, "%s: %s: Aborting migration\n", who, kStFile);
            // The transaction entry may go only when the undo worked. An abort then runs on to the
            // common completion below.
            removeLog = undoPrepared(rec, before, who) == 0;
        } else {
            // The times as the prepare read them (their nanoseconds where
            // the record carries them) and the size: a write within the
            // prepare's second must not make a stub of the older bytes.
            // The ctime is compared whatever the caller's options say.
            struct stat now;
            memset(&now, 0, sizeof now);
            // A failed status call is compared as an all-zero status, not as a partly filled one.
            if (dmiMigStat(rec->path, &now) != 0)
                memset(&now, 0, sizeof now);
            if (!dmiMigSameAsPrepared(rec, now, true, kStFile)) {
                int undone = undoPrepared(rec, before, who);
                facade->releaseRight(sid, rec->handle, rec->token);
                dmiRespondEventOk(sid, rec->token);
                rec->token = DM_NO_TOKEN;
                // Removed only after a successful undo; otherwise the entry remains as the trace
                // of the unfinished migration.
                if (undone == 0)
                    dmiTransRemoveInfo(rec->fsName, rec->handle, DMI_TRANS_MIG);
                errno = ERR_CHANGED;
                return -1;
            }
            // Kept in a variable because the stub branch overwrites rec->resStat, while the
            // failure path and the trace below still need to know which was asked.
            bool premigrate = rec->resStat == DMI_FINISH_PREMIGRATE;
            int rc;
            if (premigrate) {
                dmiRemoveDMAttrib(rec, 1, 0);
                rc = dmiMakePmigFile(rec);
            } else {
                dmiRemovePmigAttrib(sid, rec->handle, rec->token);
                rec->resStat = DMI_MIG_MIGRATED;
                rec->inProgress = 0;
                rc = dmiStubTheFile(rec);
            }
            if (rc != 0) {
                // Taken before the undo, which changes errno. EIO stands in when the failed step
                // left errno at 0, so the caller still gets a reason.
                int err = errno != 0 ? errno : EIO;
                int undone = undoPrepared(rec, before, who);
                facade->releaseRight(sid, rec->handle, rec->token);
                // A failed premigration lets the waiting event go on, while a failed stub aborts
                // it with the error.
                if (premigrate)
                    dmiRespondEventOk(sid, rec->token);
                else
                    dmiRespondEventAbort(sid, rec->token, err);
                rec->token = DM_NO_TOKEN;
                if (undone == 0)
                    dmiTransRemoveInfo(rec->fsName, rec->handle, DMI_TRANS_MIG);
                errno = err;
                return -1;
            }
            char s[DMI_ID_TEXT_SIZE];
            TRACE(TR_SM, "%s: %s: created a %s file for filehandle %s on session %s\n", who,
                  kStFile, premigrate ? "premigrated" : "stub", handleHexString(&rec->handle),
                  dmiSessionIDToString(sid, s));
            removeLog = true;
        }
    } else {
        // Without a prepare step there is no identifier to compare, so only a resident file is
        // taken; any other state is refused with EAGAIN. No transaction entry is removed in this
        // mode.
        if (state != DMI_MIG_RESIDENT) {
            facade->releaseRight(sid, rec->handle, rec->token);
            dmiRespondEventAbort(sid, rec->token, EAGAIN);
            rec->token = DM_NO_TOKEN;
            TRACE(TR_SM, "%s: doStFile(): file is not resident: fileState(%d)!\n", who, state);
            errno = EAGAIN;
            return -1;
        }
        rec->resStat = DMI_MIG_MIGRATED;
        rec->inProgress = 0;
        rec->dataSize = 0;
        if (dmiStubTheFile(rec) != 0) {
            int err = errno != 0 ? errno : EIO;
            // No step of the stub punches before the last, so the data is
            // whole: the record or region a failed try left goes, and the
            // file is resident as it was.
            int rc = dmiMakeItResident(*rec, 0);
            int rerr = rc == 0 ? 0 : errno;
            TRACE(TR_RECOV, "%s: %s: dmiMakeItResident() rc(%d), errno(%d), reason(%s).\n", who,
                  kStFile, rc, rerr, strerror(rerr));
            facade->releaseRight(sid, rec->handle, rec->token);
            dmiRespondEventAbort(sid, rec->token, err);
            rec->token = DM_NO_TOKEN;
            TRACE(TR_SM, "%s: dmiStubTheFile() failed, errno(%d), reason(%s)!\n", who, err,
                  strerror(err));
            errno = err;
            return -1;
        }
    }
    // Completion.
    if (facade->releaseRight(sid, rec->handle, rec->token) != 1) {
        int err = errno;
        TRACE(TR_SM, "%s: %s: releaseRight() failed, errno(%d), reason(%s).\n", who, kStFile, err,
              strerror(err));
        char s[DMI_ID_TEXT_SIZE], t[DMI_ID_TEXT_SIZE];
        trNlsLogPrintf(trSrcFile, __LINE__, static_cast<unsigned char>(TR_DMI | 2), 9508, who,
                       dmiSessionIDToString(sid, s), handleHexString(&rec->handle),
                       dmiTokenToString(rec->token, t), strerror(err));
    }
    // When the answer fails the token stays in rec, so it can still be seen there; the result is
    // success all the same.
    if (dmiRespondEventOk(sid, rec->token) != 0) {
        int err = errno;
        TRACE(TR_SM,
              "%s: %s: dmiRespondEventOk() failed, errno(%d), reason(%s). Potential token "
              "leak!\n",
              who, kStFile, err, strerror(err));
    } else {
        rec->token = DM_NO_TOKEN;
    }
    if (removeLog)
        dmiTransRemoveInfo(rec->fsName, rec->handle, DMI_TRANS_MIG);
    // rpcstfile_1_svc copies errno into the reply also on success, so a leftover value would be
    // reported as an error.
    errno = 0;
    return 0;
}

// Rebuilds the migration record from the request, checks it against the caller's rights and the
// file itself, and hands it to doStFile. A failure sends only reply->err.
bool_t rpcstfile_1_svc(rpcstfile_1_argument *arg, return_t *reply, struct svc_req *rq) {
    if (!rootdBeginRequest(&arg->confirm, reply))
        return TRUE;
    // The record is read from its image field by field; its handle slots
    // name handles of the sending process, never of this one.
    mkMigFile rec{};
    int err = 0;
    // The handle must have between 1 and DM_HANDLE_SIZE bytes and the image exactly the record's
    // size, so the reader below does not run past what was received.
    if (arg->handle.handle_t_len == 0 || arg->handle.handle_t_len > DM_HANDLE_SIZE ||
        arg->migfile.dmi_t_val == nullptr || arg->migfile.dmi_t_len != MK_MIG_FILE_SIZE) {
        err = EINVAL;
    } else {
        mkMigFileRead(reinterpret_cast<const uint8_t *>(arg->migfile.dmi_t_val), &rec);
        // Empties the slots that came with the image, so that values from another process are not
        // used or freed as pointers here.
        handleInit(&rec.handle);
        handleInit(&rec.fsHandle);
        rec.context.hanp = nullptr;
        rec.context.hlen = 0;
        if (!rootdCallerMaySession(rq, rec.sid) ||
            !rootdCallerMayHandle(rq, rec.sid, arg->handle.handle_t_val,
                                  arg->handle.handle_t_len, true)) {
            // Only the caller's session, only a file it may write.
            err = EACCES;
        } else {
            // The path the change check looks at must name the handle's file.
            void *hanp = nullptr;
            size_t hlen = 0;
            if (dm_path_to_handle(rec.path, &hanp, &hlen) != 0 ||
                dm_handle_cmp(hanp, hlen, arg->handle.handle_t_val, arg->handle.handle_t_len) !=
                    0)
                err = EINVAL;
            // dm_path_to_handle allocates the handle, so it is released whether or not it matched.
            if (hanp != nullptr)
                dm_handle_free(hanp, hlen);
            // The transaction file removed as root lies below the record's
            // file-system name: it must be the mount point of that file.
            struct stat st;
            // lstat looks at the name itself and does not follow a link at its end. The mount
            // point found for its device must equal the file-system name in the record exactly.
            if (err == 0 && (lstat(rec.path, &st) != 0 ||
                             rootdMountPointOfDevice(st.st_dev) != rec.fsName))
                err = EINVAL;
        }
    }
    if (err != 0) {
        reply->err = err;
        return TRUE;
    }
    // The record's handle is the one received, never the sender's pointer;
    // it stays the RPC layer's.
    handleSet(&rec.handle, arg->handle.handle_t_val, arg->handle.handle_t_len);
    int rc = doStFile(&rec, arg->mode);
    reply->err = errno;
    if (rc != -1) {
        RootdRecord out;
        out.i32(0);
        rootdFinishReply(reply, out, arg->confirm);
    }
    return TRUE;
}
