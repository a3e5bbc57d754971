// Automounted file systems, virtual mount points and volume paths.
#include "platform/automount.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <mntent.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "fileio/corr_table.h"
#include "fileio/file_attrib.h"
#include "fileio/file_spec.h"
#include "fileio/net_attrib.h"
#include "fileio/vol_spec.h"
#include "foundation/global_rc.h"
#include "foundation/guarded_memory.h"
#include "foundation/strings.h"
#include "messages/messages.h"
#include "messages/trace.h"
#include "platform/fs_option_values.h"
#include "platform/mount_snapshot.h"
#include "platform/mount_table.h"
#include "platform/stat_timeout.h"
#include "platform/system_info.h"
#include "platform/threads.h"

// Answers questions about paths from the option list, /proc, the mount tables and the file system
// itself. mountAllAutoFS hands each configured path to mountAutoFS, which stats inside the
// directory only after look4AutomountDemon has found a daemon. Volume path checks read FSTAB_FILE
// first and MOUNT_TABLE_FILE only when that leaves the answer open. psParseServerFS stands apart:
// it cuts a server path by braces or by the file spaces in the caller's table.
static const char trSrcFile[] = __FILE_NAME__;

namespace {

// Where name occurs in a mount table: as a device (first field) and as a
// mount point (second field).  False when the table cannot be opened.
bool findInTable(const char *table, const char *name, bool *asDevice, bool *asMountPoint) {
    *asDevice = *asMountPoint = false;
    std::shared_ptr<const MountRows> rows = psMountRows(table);
    if (!rows)
        return false;
    // The loop runs to the end because one row may hold the name as a device and another as a
    // mount point.
    for (const MountRow &m : rows->rows) {
        if (StrCmp(m.fsname.c_str(), name) == 0)
            *asDevice = true;
        if (StrCmp(m.dir.c_str(), name) == 0)
            *asMountPoint = true;
    }
    return true;
}

// The character after the prefix must end the name or start a new component: for "/proc",
// "/proc/1" matches and "/process" does not. The prefix must come without a trailing slash, or
// names below it would fail.
bool atOrBelowPrefix(const char *name, const char *prefix) {
    size_t n = strlen(prefix);
    return strncmp(name, prefix, n) == 0 && (name[n] == '\0' || name[n] == '/');
}

// The command name of a process, from /proc/<pid>/comm.
bool processName(const char *pid, char *out, size_t size) {
    std::string path = std::string("/proc/") + pid + "/comm";
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd == -1)
        return false;
    ssize_t n = read(fd, out, size - 1);
    close(fd);
    if (n <= 0)
        return false;
    out[n] = '\0';
    // n is at least 1 here, so the index is valid; the newline the kernel puts after the name is
    // dropped.
    if (out[n - 1] == '\n')
        out[n - 1] = '\0';
    return true;
}

} // namespace

int isAutomountedFS(const char *path) {
    if (path == nullptr || *path == '\0')
        return 0;
    // A null pointer ends the option list, while an empty entry is only skipped.
    for (unsigned i = 0; const char *a = fsOptAutomount(i); ++i)
        if (*a != '\0' && StrCmp(a, path) == 0)
            return 1;
    return 0;
}

// The process table is read from /proc directly: no program is run, so no
// search path can put another program in its place.
int look4AutomountDemon() {
    DIR *proc = opendir("/proc");
    if (proc == nullptr)
        return RC_NO_AUTOMOUNT_DAEMON;
    int rc = RC_NO_AUTOMOUNT_DAEMON;
    while (struct dirent *d = readdir(proc)) {
        if (!isdigit((unsigned char)d->d_name[0]))
            continue;
        char name[64];
        // A process that ends during the scan merely makes processName fail, and the search goes
        // on.
        if (processName(d->d_name, name, sizeof(name)) && StrStr(name, "automount") != nullptr) {
            rc = 0;
            break;
        }
    }
    closedir(proc);
    return rc;
}

int mountAutoFS(const char *path) {
    if (path == nullptr || *path == '\0')
        return 109;
    TRACE(TR_FS, "mountAutoFS: is mounting autoFS %s\n", path);
    if (look4AutomountDemon() != 0)
        return RC_NO_AUTOMOUNT_DAEMON;
    unsigned length = StrLen(path);
    const char *suffix = path[length - 1] == '/' ? "." : "/.";
    // "/net/a" has 6 characters and "/net/a/." needs 8 plus the terminator, hence length + 3;
    // after a trailing slash only "." is added.
    char *inside = static_cast<char *>(VUD_MALLOC(length + 3));
    if (inside == nullptr)
        return 102;
    StrCpy(inside, path);
    StrCat(inside, suffix);
    struct stat st;
    int err = 0;
    int rc = vudNFSsyscalls(inside, 0, &st, VIRTFS_STAT, err);
    TRACE(TR_FS, "mountAutoFS: tried to mount autoFS(%s), rc(%d), errno(%d)\n", inside, rc, err);
    VUD_FREE(inside);
    return rc != 0 ? RC_AUTOFS_UNREACHABLE : 0;
}

void mountAllAutoFS() {
    for (unsigned i = 0; const char *path = fsOptAutomount(i); ++i) {
        int rc = mountAutoFS(path);
        // 109 means an empty entry and is passed over silently; after any other failure the
        // message is shown and the next path is still tried.
        if (rc != 0 && rc != 109)
            trNlsPrintf(trSrcFile, __LINE__, 11108, path);
    }
}

int psIsFSSymLink(const char *path, char *target) {
    char text[1025];
    // readlink adds no terminator, so one byte of text is held back for it; a longer link text is
    // cut at 1024 bytes.
    ssize_t n = path ? readlink(path, text, 1024) : -1;
    if (n < 0) {
        TRACE(TR_GENERAL, "psIsFSSymLink: Error reading symbolic link %s, errno = %d\n",
              path ? path : "", errno);
        return 0;
    }
    text[n] = '\0';
    if (target != nullptr)
        memcpy(target, text, (size_t)n + 1);
    return 1;
}

int fsIsVmpValid(const char *path, int follow, int report) {
    int rc;
    fileSpec_t *spec = fmNewFileSpec(path, "", "");
    if (spec == nullptr) {
        rc = 102;
    } else {
        fmSetMntPntFlag(spec, 0);
        Attrib attrib{};
        rc = fioGetAttrib(spec, &attrib, follow);
        fmDeleteFileSpec(spec);
        if (rc == 0) {
            // The link test comes before the kind test, so a link gets its own code instead of the
            // general -1.
            if ((attrib.attrFlags & ATTRIB_FLAG_LINK_MASK) == ATTRIB_FLAG_LINK)
                rc = RC_VMP_IS_SYMLINK;
            else if ((attrib.attrFlags & ATTRIB_FLAG_KIND_MASK) == ATTRIB_KIND_DIR)
                rc = 0;
            else
                rc = -1;
        }
    }
    // The message number chosen here is also the value handed to GlobalRC; only the default
    // message shows rc itself.
    if (report == 1 && rc != 0) {
        const char *shown = path ? path : "";
        int message;
        switch (rc) {
        case 104:
            message = 1492;
            nlprintf(message, shown);
            break;
        case 106:
            message = 1493;
            nlprintf(message, shown);
            break;
        case RC_VMP_IS_SYMLINK:
            message = 1494;
            nlprintf(message, shown);
            break;
        default:
            message = 1495;
            nlprintf(message, shown, rc);
            break;
        }
        GlobalRC::Instance()->set(message);
    }
    TRACE(TR_FS, "fsIsVmpValid vmp = %s, returning %d\n", path ? path : "", rc);
    return rc;
}

int psParseServerFS(volSpec_t *spec, Sess_o *session, corrSTable_t *table, char *node, char *path,
                    char *fileSpace, char *fileSpace2, char *rest, int refresh) {
    fileSpace[0] = fileSpace2[0] = rest[0] = '\0';
    // "{fs}:/dir/f" gives "fs" and "/dir/f" without using the table or the session.
    if (path[0] == '{') {
        char *close = StrChr(path, '}');
        if (close == nullptr)
            return -1;
        *close = '\0';
        StrCpy(fileSpace, path + 1);
        StrCpy(fileSpace2, fileSpace);
        const char *after = close + 1;
        if (*after == ':')
            ++after;
        StrCpy(rest, after);
        return 0;
    }

    std::string work = path;
    dsSystemInfo_t *si = dsGetSystemInfo();
    if (si->expandCellPrefixes[0] || si->expandCellPrefixes[1]) {
        std::string expanded(4097, '\0');
        fioFileSpaceExpand(path, expanded.data());
        // Assigning through c_str() drops the unused zero bytes of the buffer, which would
        // otherwise count in work.size() below.
        if (expanded[0] != '\0')
            work = expanded.c_str();
    }

    if (refresh == 1) {
        ctTempSetFromNode(table, node);
        table->ctGetTable(table, session);
    }

    char separator = spec ? spec->dirDelimiter : '/';
    std::string found;
    // Tries the longest candidate first and accepts it only at a component boundary. With "/" and
    // "/home" in the table, "/home/ann" stops at length 5 and leaves "/ann"; "/homes/x" refuses
    // "/home" because 's' follows, and falls back to "/".
    for (size_t length = work.size(); length >= 1; --length) {
        std::string candidate = work.substr(0, length);
        if (table->ctFindItem(table, 0, candidate.c_str()) == nullptr)
            continue;
        char next = length < work.size() ? work[length] : '\0';
        if (length == 1 || next == '\0' || next == separator || next == '*') {
            found = candidate;
            break;
        }
    }
    StrCpy(fileSpace, found.c_str());
    StrCpy(fileSpace2, fileSpace);
    bool root = found.size() == 1 && found[0] == separator;
    // The root file space keeps its slash in the rest, so "/homes/x" stays whole. Without a match
    // the file space is empty, the rest is the whole path and the result is still 0.
    StrCpy(rest, root ? work.c_str() : work.c_str() + found.size());
    return 0;
}

int psIsPathValid(fileSpec_t *spec) {
    if (spec == nullptr)
        return 102;
    return psIsValidLVPath(spec->fs, nullptr);
}

int psIsValidLVPath(const char *name, fileSpec_t *) {
    if (name == nullptr)
        return 109;
    bool device = StrnCmp(name, "/dev/", 5) == 0;
    bool asDevice, asMountPoint;
    if (!findInTable(FSTAB_FILE, name, &asDevice, &asMountPoint))
        return 131;
    // A directory listed in FSTAB_FILE is accepted without a look at whether it is mounted.
    if (!device && asMountPoint)
        return 0;
    // For a device, being listed is enough to count as in use, mounted or not.
    if (device && (asDevice || asMountPoint))
        return RC_VOLUME_IN_USE;
    if (!findInTable(MOUNT_TABLE_FILE, name, &asDevice, &asMountPoint))
        return 131;
    if (!device)
        return asMountPoint ? 0 : RC_VOLUME_NOT_MOUNTED;
    // A device reaches this point only when FSTAB_FILE does not list it, so the mount table alone
    // decides.
    return asDevice || asMountPoint ? RC_VOLUME_IN_USE : 0;
}

int psGetFileAccess(fileSpec_t *, const char *name) {
    if (name == nullptr)
        return 0;
    if (atOrBelowPrefix(name, "/proc") || atOrBelowPrefix(name, "/dev/pts"))
        return RC_FILE_ACCESS_DENIED;
    return 0;
}
