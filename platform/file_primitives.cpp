// File primitives and the errno mapping.
#include "platform/file_primitives.h"

#include "foundation/guarded_memory.h"
#include "foundation/strings.h"
#include "messages/trace.h"
#include "messages/trace_output.h"
#include "foundation/environment.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fnmatch.h>
#include <string>
#include <vector>
#include <sys/stat.h>
#include <unistd.h>

// Wraps POSIX calls on files and directories and turns their failures into the system's return
// codes. A failing function saves errno before it traces, since tracing may change it, and most
// then pass it to TransErrno, which adjusts what psTransErrno looked up in a table. Some also put
// errno back for the caller. Tree removal and listing recurse relative to open directory
// descriptors, so a name swapped during the walk cannot lead them elsewhere. The functions towards
// the end return constants and touch no file.
static const char trSrcFile[] = __FILE_NAME__;

namespace {

// Return code of every errno 0 to 170; unlisted numbers give 131.
struct ErrnoTable {
    // One slot per errno, so the size must agree with the 0 to 170 range check in psTransErrno.
    // The numbers stored are return codes, which is why a slot may hold 171 although no index goes
    // that far.
    int rc[171];
    constexpr ErrnoTable() : rc() {
        // The fill has to come first: the assignments below overwrite it, and whatever they leave
        // out stays recognisable as 131.
        for (int &r : rc)
            r = 131;
        rc[0] = 0;
        rc[EPERM] = 106;
        rc[ENOENT] = 104;
        rc[EIO] = 164;
        rc[E2BIG] = 102;
        rc[EAGAIN] = 112;
        rc[ENOMEM] = 102;
        rc[EACCES] = 106;
        rc[EEXIST] = 108;
        rc[ENODEV] = 104;
        rc[ENOTDIR] = 106;
        rc[EISDIR] = 106;
        rc[ENFILE] = 164;
        rc[EMFILE] = 164;
        rc[ETXTBSY] = 116;
        rc[EFBIG] = 166;
        rc[ENOSPC] = 111;
        rc[EROFS] = 158;
        rc[ENAMETOOLONG] = 119;
        rc[ENOTEMPTY] = 164;
        rc[ELOOP] = 118;
        rc[EL2NSYNC] = 106;
        rc[EREMOTE] = 163;
        rc[ETIMEDOUT] = 106;
        rc[EHOSTDOWN] = 164;
        rc[EHOSTUNREACH] = 164;
        rc[ESTALE] = 171;
    }
};
// Being constexpr, the table is built at compile time and is ready even for code that runs during
// static initialisation. An errno name beyond index 170 would stop the build.
constexpr ErrnoTable errno2RC;

} // namespace

// Looks at the read and write special cases first and at the table second. EBADF from "read" gives
// 104, while the same errno from "unlink" is not in the table and gives 131.
int psTransErrno(int err, const char *operation) {
    // strcmp and the %s in the traces both need a real string, so a null operation becomes an
    // empty one.
    const char *op = operation ? operation : "";
    if (strcmp(op, "write") == 0 || strcmp(op, "read") == 0) {
        int rc = 0;
        if (err == ENOENT || err == EBADF)
            rc = 104;
        else if (err == ESPIPE)
            rc = 815;
        else if (err == ECONNABORTED)
            rc = 816;
        // Zero here means that no special case applied, and the table decides: EIO from "read"
        // goes on and gets 164.
        if (rc) {
            TRACE(TR_FILEOPS, "TransErrno: Received error from %s, errno = %d, rc = %d\n", op, err,
                  rc);
            return rc;
        }
    }
    // Must stand before the lookup, because err is used as the index unchecked after this. Both -1
    // and 171 end here.
    if (err < 0 || err > 170) {
        trLogDiagMsg(trSrcFile, __LINE__, TR_FILEOPS,
                     "TransErrno: Larger than errno in %s, errno = %d\n", op, err);
        return 131;
    }
    // An err of 0 maps to 0, which psFileWrite counts on when a write moved no bytes without
    // failing.
    int rc = errno2RC.rc[err];
    if (rc == 131)
        trLogDiagMsg(trSrcFile, __LINE__, TR_FILEOPS,
                     "TransErrno: Unexpected error from %s, errno = %d\n", op, err);
    TRACE(TR_FILEOPS, "TransErrno: Received error from %s, errno = %d, rc = %d\n", op, err, rc);
    return rc;
}

// EOVERFLOW is not in the table, so it arrives as 131 and leaves as 434, or as 106 when the test
// flag is set. Codes other than 131 and 114 pass through unchanged.
int TransErrno(int err, const char *operation) {
    int rc = psTransErrno(err, operation);
    if (TEST_CONTINUEWITHUNKNOWNRC.set) {
        if (rc == 131 || rc == 114) {
            // The configured number selects the trace text and nothing else; both branches end in
            // 106.
            if (err == TEST_CONTINUEWITHUNKNOWNRC.number)
                TRACE(TR_GENERAL,
                      "TransErrno(): Remapped specific error code = %d from RC %d to RC %d\n", err,
                      rc, 106);
            else
                TRACE(TR_GENERAL,
                      "TransErrno(): Remapped RC %d to RC %d (unknown error code = %d)\n", rc, 106,
                      err);
            rc = 106;
        }
    } else if ((rc == 131 || rc == 114) && err == EOVERFLOW) {
        TRACE(TR_GENERAL, "TransErrno(): Remapped specific error code = %d from RC %d to RC %d\n",
              err, rc, 434);
        rc = 434;
    }
    return rc;
}

// ---------------------------------------------------------------------------
// Descriptors

int psFileOpen(const char *path, unsigned flags, unsigned, unsigned moreFlags, unsigned,
               unsigned mode, int *) {
    int oflag = (int)(flags | moreFlags);
    int fd = open(path, oflag | O_LARGEFILE, (mode_t)mode);
    if (fd == -1) {
        // Taken at once because the trace and strerror may overwrite it. The reason for a failed
        // open reaches the caller through errno alone, as no return code is set here.
        int err = errno;
        TRACE(TR_FILEOPS,
              "psFileOpen(): failed to open file '%s' with oflag=%d mode=%d; errno=%d (%s)\n", path,
              oflag, (int)mode, err, strerror(err));
        errno = err;
        return -1;
    }
    TRACE(TR_FILEOPS, "psFileOpen(): obtained hande %d for file '%s' with oflag=%d mode=%d\n", fd,
          path, oflag, (int)mode);
    return fd;
}

// Makes a single read call, so a count below size does not by itself mean end of file. Since 0
// stands for both end of file and failure, the caller has to look at *rc to tell them apart.
unsigned psFileRead(int fd, void *buffer, unsigned size, int *rc) {
    *rc = 0;
    ssize_t n = read(fd, buffer, size);
    if (n < 0) {
        int err = errno;
        TRACE(TR_FILEOPS, "psFileRead(): read %d btes of data on handle %d; errno=%d (%s)\n",
              (int)n, fd, err, strerror(err));
        *rc = TransErrno(err, "read");
        errno = err;
        return 0;
    }
    TRACE(TR_FILEOPS, "psFileRead(): read %d bytes of data on handle %d\n", (int)n, fd);
    return (unsigned)n;
}

unsigned psFileWrite(int fd, const void *buffer, unsigned length, int *rc) {
    *rc = 0;
    // A write of nothing that did not fail leaves errno alone; clearing it first
    // keeps an older call's error from being reported for this write.
    errno = 0;
    // One call without a loop: a short count is returned as it is, and writing the remainder is up
    // to the caller.
    ssize_t n = write(fd, buffer, length);
    if (n > 0) {
        TRACE(TR_FILEOPS, "psFileWrite(): wrote %d bytes of data on handle %d\n", (int)n, fd);
        return (unsigned)n;
    }
    // Reached for a result of 0 as well as -1. With 0 bytes and errno still 0, TransErrno yields 0
    // and *rc reports no error; with -1 and ENOSPC it yields 111.
    int err = errno;
    TRACE(TR_FILEOPS, "psFileWrite(): wrote %d btes of data on handle %d; errno=%d (%s)\n", (int)n,
          fd, err, strerror(err));
    *rc = TransErrno(err, "write");
    errno = err;
    return 0;
}

int psFileClose(int fd) {
    // Traced before the call so that nothing runs after close and its errno reaches the caller
    // intact.
    TRACE(TR_FILEOPS, "psFileClose(): closing file handle %d\n", fd);
    return close(fd);
}

int psFileLock(int fd, int command, struct flock *lock) {
    return fcntl(fd, command, lock);
}

int psFileLockTest(int fd, const struct flock *lock) {
    // F_GETLK overwrites the record it is given; ask with a copy.
    struct flock probe = *lock;
    if (fcntl(fd, F_GETLK, &probe) == -1)
        return -1;
    // The kernel answers by rewriting the copy: l_type becomes F_UNLCK when the lock could be
    // placed, otherwise l_pid names a holder. A conflict with process 4711 thus returns 4711.
    return probe.l_type == F_UNLCK ? 0 : (int)probe.l_pid;
}

// ---------------------------------------------------------------------------
// Paths

int psFileRemove(const char *path, unsigned long long *) {
    // A missing file counts as a failure here: ENOENT comes back as 104. unlink does not remove
    // directories; those go through psFileRemoveDir or psFileRemoveDirEx.
    if (unlink(path) == 0)
        return 0;
    int err = errno;
    TRACE(TR_FILEOPS, "psFileRemove(): Failed to delete file <%s>, error=<%d>\n", path, err);
    return TransErrno(err, "unlink");
}

int psBuildCurrentPath(char *out, const char *name) {
    // Refusal returns 0 just as success does, so a caller that must know has to check the name
    // itself or preset out.
    if (!out || !name || strchr(name, '/'))
        return 0;
    while (*name && isspace((unsigned char)*name))
        name++;
    const char *pwd = euGetEnv("PWD");
    char cwd[PATH_MAX];
    // PWD is taken as it stands when it is set, not empty and shorter than PATH_MAX; otherwise
    // getcwd is asked. If that fails too, the directory part is empty and the result is "/" plus
    // the name.
    if (!pwd || !*pwd || strlen(pwd) >= PATH_MAX) {
        if (!getcwd(cwd, sizeof cwd))
            cwd[0] = 0;
        pwd = cwd;
    }
    size_t dl = strlen(pwd), nl = strlen(name);
    // The order matters when name lies in out. With out "a.txt" and directory "/home/u", the six
    // bytes of the name move to offset 8 first, then seven bytes of directory and the slash at
    // offset 7 fill the front. Copying the directory first would destroy the name.
    memmove(out + dl + 1, name, nl + 1); // name may live in out
    memcpy(out, pwd, dl);
    out[dl] = '/';
    return 0;
}

int psIsFileSymLink(const char *path, char *target) {
    char buf[1025];
    // readlink adds no terminator, so one byte of buf is held back for it. A target longer than
    // 1024 bytes is cut there without an error, and the caller's buffer needs room for 1025 bytes.
    ssize_t n = readlink(path, buf, 1024);
    if (n < 0) {
        int err = errno;
        // EINVAL is how readlink says that the path is no link. These three are expected answers
        // to the question and are not traced.
        if (err == ENOENT || err == EACCES || err == EINVAL)
            return 104;
        TRACE(TR_FILEOPS, "psIsFileSymLink: Error reading symbolic link%s, errno = %d\n", path,
              err);
        return TransErrno(err, "readlink");
    }
    buf[n] = 0;
    if (target)
        memcpy(target, buf, n + 1);
    return 0;
}

int psDeleteSymLink(const char *path) {
    // unlink takes away a plain file just as readily, so the caller must already know that path is
    // a link.
    if (unlink(path) == 0)
        return 0;
    int err = errno;
    // An absent link is left out of the trace but is still returned as 104.
    if (err != ENOENT)
        TRACE(TR_FILEOPS, "psDeleteSymLink: Error deleting symbolic link %s, errno = %d\n", path,
              err);
    return TransErrno(err, "unlink");
}

int psFileRemoveDir(const char *path) {
    if (!path || !*path)
        return 0;
    // Nothing runs after rmdir, so on -1 errno still tells why.
    return rmdir(path);
}

namespace {

// Unlinks a non-directory entry of the directory open on dirFd.
int removeEntry(int dirFd, const char *name, const std::string &path) {
    // With flags 0 this is unlink relative to dirFd. The path argument serves the trace alone and
    // may be out of date without harm.
    if (unlinkat(dirFd, name, 0) == 0)
        return 0;
    int err = errno;
    TRACE(TR_FILEOPS, "psFileRemove(): Failed to delete file <%s>, error=<%d>\n", path.c_str(),
          err);
    return TransErrno(err, "unlink");
}

// Removes the directory name (relative to dirFd) with everything under it.
// Every step goes through descriptors and never follows a symbolic link, so
// a link put in place of a directory while the tree is walked is removed as
// a link and what it points to is left alone.  A directory that cannot be
// opened is not walked; removing it then fails unless it is empty.
int removeTree(int dirFd, const char *name, const std::string &path) {
    // O_NOFOLLOW and O_DIRECTORY make the open fail for a link or a plain file, so the loop is
    // skipped and the final unlinkat decides. Each level keeps its descriptor open while it walks
    // its children, so very deep trees can run into the descriptor limit.
    int fd = openat(dirFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd != -1) {
        DIR *dir = fdopendir(fd);
        if (!dir) {
            // fdopendir takes the descriptor over only when it succeeds; then closedir closes it,
            // and otherwise it has to be closed here.
            close(fd);
        } else {
            while (struct dirent *e = readdir(dir)) {
                if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0)
                    continue;
                std::string child = path + "/" + e->d_name;
                struct stat st;
                int rc;
                // Without following links, a link to a directory is not a directory and is
                // unlinked as an entry. When the status cannot be read, removeEntry is tried too,
                // and its errno supplies the return code.
                if (fstatat(dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                    S_ISDIR(st.st_mode))
                    rc = removeTree(dirfd(dir), e->d_name, child);
                else
                    rc = removeEntry(dirfd(dir), e->d_name, child);
                // The first failure ends the whole walk. What was removed before it stays removed.
                if (rc != 0) {
                    closedir(dir);
                    return rc;
                }
            }
            closedir(dir);
        }
    }
    // Also reached when the directory could not be opened or read to its end; leftover entries
    // make it fail. The result is then a plain -1, unlike the mapped codes of removeEntry.
    if (unlinkat(dirFd, name, AT_REMOVEDIR) != 0) {
        int rc = -1;
        TRACE(TR_ERROR, "psFileRemoveDir: error %d\n", rc);
        return rc;
    }
    return 0;
}

} // namespace

int psFileRemoveDirEx(const char *path) {
    // psFileExists follows links, so a link whose target is missing counts as absent: the result
    // is 0 and the link stays.
    if (!psFileExists(path))
        return 0;
    return removeTree(AT_FDCWD, path, path);
}

int psFileExists(const char *path) {
    if (!path || !*path)
        return 0;
    struct stat st;
    // Any stat failure gives 0, including a parent directory that may not be searched, so 0 does
    // not prove that the name is free.
    return stat(path, &st) == 0 ? 1 : 0;
}

int psGetNonUncName(const char *path, char *out, unsigned length, int *flag1, int *flag2) {
    if (flag1)
        *flag1 = 0;
    if (flag2)
        *flag2 = 0;
    if (!path || !out)
        return 109;
    size_t n = strlen(path);
    // The terminator needs a byte as well: with length 10 a path of 9 characters fits and one of
    // 10 gives 119 and an empty out. Length 0 skips the test, and the caller vouches for the room.
    if (length != 0 && n >= length) {
        out[0] = 0;
        return 119;
    }
    memcpy(out, path, n + 1);
    return 0;
}

namespace {

// A new empty file of mode 0600 with a unique name in the temporary
// directory; mkstemp makes it exclusively, so nobody else can own the name.
int makeTempFile(char *name) {
    if (!name)
        return -1;
    // Has to be a writable array, because mkstemp replaces the six X characters in place.
    char tmpl[] = P_tmpdir "/vudXXXXXX";
    static_assert(sizeof tmpl <= L_tmpnam, "temporary names fit a tmpnam buffer");
    int fd = mkstemp(tmpl);
    if (fd == -1) {
        int err = errno;
        TRACE(TR_FILEOPS, "psFileTempName(): cannot create a temporary file in %s, errno=%d\n",
              P_tmpdir, err);
        name[0] = 0;
        errno = err;
        return -1;
    }
    // The file itself stays behind, empty, to keep the name taken; the caller opens it again by
    // name.
    close(fd);
    memcpy(name, tmpl, sizeof tmpl);
    return 0;
}

} // namespace

int psFileTempName(char *name) {
    return makeTempFile(name);
}

// The directory and prefix have no effect. The file may therefore lie on another file system than
// the intended destination, where psFileRename cannot move it.
int psFileTempNameEx(const char *, const char *, char *name) {
    return makeTempFile(name);
}

int psGetAccessibleTempName(const char *, const char *, int, char *name) {
    return makeTempFile(name);
}

// Unequal strings give dsLess in both directions, so this can find an item but cannot order a
// list. Neither pointer may be null.
dsCompare_t sourceCmp(void *a, void *b) {
    return strcmp(static_cast<const char *>(a), static_cast<const char *>(b)) == 0 ? dsEqual
                                                                                   : dsLess;
}

// ---------------------------------------------------------------------------
// Renaming and listing

int psFileRename(const char *from, const char *to) {
    if (from == nullptr || to == nullptr || *from == '\0' || *to == '\0')
        return 109;
    if (rename(from, to) == 0)
        return 0;
    // Saved for the mapping and put back at the end, as both traces in between may change it. A
    // move across file systems fails with EXDEV, which is not in the table and so counts as an
    // unknown error.
    int err = errno;
    TRACE(TR_FILEOPS, "psFileRename(%s, %s): errno %d\n", from, to, err);
    int rc = TransErrno(err, "rename");
    errno = err;
    return rc;
}

namespace {

// Appends the matching entries of the open directory dirFd (path is its
// name) to list, descending into subdirectories when recursive is set.  A
// subdirectory is entered only as a directory of its own (never through a
// symbolic link); one that cannot be opened is passed over.  0 or 102.
int enumDirectory(int dirFd, const std::string &path, const char *pattern, int recursive,
                  int mode, LinkedList_t *list) {
    // From here on the descriptor belongs to this function: closedir or the close below ends it,
    // and callers must not close it again.
    DIR *d = fdopendir(dirFd);
    if (d == nullptr) {
        close(dirFd);
        return 0;
    }
    // Names are gathered first because readdir gives them in no useful order. The sort compares
    // bytes, so "B" comes before "a". d stays open, since the calls below work relative to its
    // descriptor.
    std::vector<std::string> names;
    while (struct dirent *e = readdir(d)) {
        if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
            names.emplace_back(e->d_name);
    }
    std::sort(names.begin(), names.end());
    // Mode 2, for example, sets dirs and clears files, and 0 sets both. A value such as 4, with
    // neither low bit, lists nothing.
    const bool files = mode == 0 || (mode & 1) != 0;
    const bool dirs = mode == 0 || (mode & 2) != 0;
    int rc = 0;
    for (const std::string &name : names) {
        struct stat st;
        if (fstatat(dirfd(d), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
            continue; // gone meanwhile
        const bool isDir = S_ISDIR(st.st_mode);
        // The slash is added unless path ends in one, so "/" and "etc" give "/etc".
        std::string full = path + (path.empty() || path.back() != '/' ? "/" : "") + name;
        // The pattern limits what is listed, not where the walk goes: with "*.c" a directory "src"
        // is not listed but is still entered. Flags of 0 let "*" match names with a leading dot.
        if ((isDir ? dirs : files) && fnmatch(pattern, name.c_str(), 0) == 0) {
            char *copy = StrDup(full.c_str());
            // Until the insertion succeeds the copy is ours to free; afterwards the list's
            // destructor looks after it.
            if (copy == nullptr || llInsertAtBottom(list, copy) == nullptr) {
                if (copy != nullptr)
                    VUD_FREE(copy);
                rc = 102;
                break;
            }
        }
        if (isDir && recursive) {
            // The name may have been replaced by a link since fstatat looked at it, and O_NOFOLLOW
            // refuses that.
            int sub = openat(dirfd(d), name.c_str(),
                             O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (sub < 0) {
                TRACE(TR_FILEOPS, "psFileEnumEntries: %s not entered, errno %d\n", full.c_str(),
                      errno);
                continue;
            }
            rc = enumDirectory(sub, full, pattern, recursive, mode, list);
            if (rc != 0)
                break;
        }
    }
    closedir(d);
    return rc;
}

} // namespace

int psFileEnumEntries(const char *directory, const char *pattern, int recursive,
                      LinkedList_t **list, int mode) {
    // Cleared before the argument checks so that each failure leaves the caller with a null list.
    if (list != nullptr)
        *list = nullptr;
    if (directory == nullptr || *directory == '\0' || list == nullptr)
        return 109;
    if (pattern == nullptr || *pattern == '\0')
        pattern = "*";
    // No O_NOFOLLOW here: the starting directory may itself be given through a link, unlike the
    // ones met during recursion.
    int fd = open(directory, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        int err = errno;
        TRACE(TR_FILEOPS, "psFileEnumEntries(%s): errno %d\n", directory, err);
        int rc = TransErrno(err, "opendir");
        errno = err;
        return rc;
    }
    LinkedList_t *found = new_LinkedList(StandardFreeDestructor, 0);
    if (found == nullptr) {
        close(fd);
        return 102;
    }
    int rc = enumDirectory(fd, directory, pattern, recursive, mode, found);
    if (rc != 0) {
        // A partly filled list is not handed out; its entries go with it.
        delete_LinkedList(found);
        return rc;
    }
    *list = found;
    return 0;
}

// ---------------------------------------------------------------------------
// Fixed results

int psFileSeek(int, long, int) {
    // The file offset does not move, so a 0 from here must not be taken as proof of a new
    // position.
    return 0;
}
int psFileSeek64(int, long long, int, unsigned long long *) {
    return 0;
}
int psFileGetTime(int, void *, void *, void *) {
    return 0;
}
int psFileSetTime(int, void *, void *, void *) {
    return 0;
}
int psFileGetFileSize(const char *, unsigned long long *) {
    return 0;
}
int psIsHardLink(const char *) {
    return 0;
}
// Zero is no usable granularity: a caller must not divide or round by it.
unsigned psGetAllocationGranularity() {
    return 0;
}
int psDcMakeCachePath(const char *) {
    return 0;
}
int psDcMakeDirList(const char *) {
    return 0;
}
int psDeltaCompressSupported() {
    return 0;
}

int psFileRemoveEx(const char *, const char *) {
    return 906;
}
int psFileRenameEx(const char *, const char *, int) {
    return 906;
}
int psFileCaseDirectory(const char *, char *) {
    return 906;
}

int psDcGetVerificationPath(char *) {
    return 4500;
}
int psDcGetDefaultCachePath(char *, unsigned) {
    return 4500;
}

int psFileGetDirSize(const char *, unsigned long long *bytes, unsigned long long *files) {
    // Both totals are cleared so that a caller that ignores the 4321 does not add up stale
    // numbers.
    if (bytes)
        *bytes = 0;
    if (files)
        *files = 0;
    TRACE(TR_FILEOPS, "psFileGetDirSize(): function not implemented on platform\n");
    return 4321;
}

int psCreateFileMap(int, unsigned long long) {
    return -1;
}
// Failure is a null pointer, not mmap's MAP_FAILED, and callers have to test for null.
void *psFileMap(int, unsigned long long) {
    return nullptr;
}
void *psFileMapEx(int, unsigned long long, unsigned long long) {
    return nullptr;
}
void *psFileMapView(int, unsigned long long, unsigned long long) {
    return nullptr;
}
void psFileUnmap(void *, unsigned long long) {}
