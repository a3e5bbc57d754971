#include "backup/staging.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "foundation/guarded_memory.h"
#include "messages/log_file.h"
#include "messages/messages.h"
#include "messages/trace.h"
#include "options/global_options.h"
#include "options/option_object.h"
#include "platform/install_paths.h"
#include "platform/processes.h"

static const char trSrcFile[] = __FILE_NAME__;

namespace {

constexpr size_t STAGING_PATH_MAX = 1279;
constexpr size_t STAGING_NAME_ROOM = 255;
constexpr char PROCESS_DIR_PREFIX[] = "psID_";

void logInternal(const char *routine, const char *reason, int code, int line) {
    char *text = nullptr;
    nlMessage(&text, 5250, routine, reason, code, trSrcFile, line);
    if (text != nullptr) {
        LogMsg(text);
        VUD_FREE(text);
    }
}

// Where a directory lives: its device and, where the kernel tells it, its
// mount.  Two directories on the same device can still be two mounts (a
// bind mount), so the mount id decides when it is known.
struct MountKey {
    dev_t dev = 0;
    uint64_t mntId = 0;
    bool haveMntId = false;
};

bool mountKeyOf(int fd, MountKey *key) {
    struct statx sx;
    if (statx(fd, "", AT_EMPTY_PATH | AT_NO_AUTOMOUNT, STATX_BASIC_STATS | STATX_MNT_ID, &sx) != 0)
        return false;
    key->dev = makedev(sx.stx_dev_major, sx.stx_dev_minor);
    key->haveMntId = (sx.stx_mask & STATX_MNT_ID) != 0;
    key->mntId = key->haveMntId ? sx.stx_mnt_id : 0;
    return true;
}

bool sameMount(const MountKey &a, const MountKey &b) {
    if (a.dev != b.dev)
        return false;
    if (a.haveMntId && b.haveMntId)
        return a.mntId == b.mntId;
    return true;
}

// A directory descriptor is private when it is a directory owned by the
// effective user with no group or other permission bits.
bool isPrivateDir(int fd) {
    struct stat st;
    if (fstat(fd, &st) != 0)
        return false;
    return S_ISDIR(st.st_mode) && st.st_uid == geteuid() && (st.st_mode & 077) == 0;
}

std::string withoutTrailingSlashes(const char *path) {
    std::string p = path;
    while (p.size() > 1 && p.back() == '/')
        p.pop_back();
    return p;
}

// Opens the staging root.  With create, a missing root (and missing
// directories above it, which the administrator named) is made: the root
// itself under a random name beside it with mkdtemp, then renamed to its
// name, so the name is never taken over between a check and a mkdir.  The
// descriptor, or -1 with *rc set: 0 for a root that is missing without
// create, STAGING_RC_NOT_PRIVATE, or an errno.
int openStagingRoot(const char *root, bool create, int *rc) {
    std::string path = withoutTrailingSlashes(root);
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) {
        if (errno != ENOENT) {
            *rc = errno;
            return -1;
        }
        if (!create) {
            *rc = 0;
            return -1;
        }
        size_t cut = path.find_last_of('/');
        std::string parent = cut == std::string::npos ? "." : cut == 0 ? "/" : path.substr(0, cut);
        if (parent != "/" && parent != "." && utBuildPath(parent.c_str()) != 0) {
            *rc = errno != 0 ? errno : ENOENT;
            TRACE(TR_GENERAL, "openStagingRoot(): cannot make '%s', errno=%d\n", parent.c_str(), *rc);
            return -1;
        }
        std::string tmpl = path + ".XXXXXX";
        if (mkdtemp(tmpl.data()) == nullptr) {
            *rc = errno;
            return -1;
        }
        if (rename(tmpl.c_str(), path.c_str()) != 0) {
            int err = errno;
            rmdir(tmpl.c_str());
            // Another process made the root first: use it if it is private.
            if (err != EEXIST && err != ENOTEMPTY) {
                *rc = err;
                return -1;
            }
        }
        if (lstat(path.c_str(), &st) != 0) {
            *rc = errno;
            return -1;
        }
    }
    if (S_ISLNK(st.st_mode) || !S_ISDIR(st.st_mode)) {
        TRACE(TR_GENERAL, "openStagingRoot(): '%s' is not a directory\n", path.c_str());
        *rc = STAGING_RC_NOT_PRIVATE;
        return -1;
    }
    int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        *rc = errno == ELOOP ? STAGING_RC_NOT_PRIVATE : errno;
        return -1;
    }
    if (!isPrivateDir(fd)) {
        TRACE(TR_GENERAL, "openStagingRoot(): '%s' is not private to uid %d\n", path.c_str(),
              static_cast<int>(geteuid()));
        close(fd);
        *rc = STAGING_RC_NOT_PRIVATE;
        return -1;
    }
    *rc = 0;
    return fd;
}

// Makes (when missing) and opens the directory name below dirFd; an
// existing entry must be a private directory of ours.
int makePrivateDirAt(int dirFd, const char *name, int *rc) {
    if (mkdirat(dirFd, name, 0700) != 0 && errno != EEXIST) {
        *rc = errno;
        return -1;
    }
    int fd = openat(dirFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        *rc = errno == ELOOP || errno == ENOTDIR ? STAGING_RC_NOT_PRIVATE : errno;
        return -1;
    }
    if (!isPrivateDir(fd)) {
        close(fd);
        *rc = STAGING_RC_NOT_PRIVATE;
        return -1;
    }
    *rc = 0;
    return fd;
}

// Removes the directory name below dirFd with everything in it, never
// following a link and never entering another mount than top's.  0, or -1
// when something could not be removed (the rest is still removed).
int removeTreeAt(int dirFd, const char *name, const MountKey &top) {
    int fd = openat(dirFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return errno == ENOENT ? 0 : -1;
    MountKey here;
    if (!mountKeyOf(fd, &here) || !sameMount(here, top)) {
        TRACE(TR_GENERAL, "removeTreeAt(): '%s' is another file system, not entered\n", name);
        close(fd);
        return -1;
    }
    DIR *dir = fdopendir(fd);
    if (dir == nullptr) {
        close(fd);
        return -1;
    }
    int result = 0;
    while (struct dirent *e = readdir(dir)) {
        if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0)
            continue;
        struct stat st;
        if (fstatat(dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno != ENOENT)
                result = -1;
            continue;
        }
        int rc = S_ISDIR(st.st_mode) ? removeTreeAt(dirfd(dir), e->d_name, top)
                                     : (unlinkat(dirfd(dir), e->d_name, 0) == 0 || errno == ENOENT ? 0 : -1);
        if (rc != 0)
            result = -1;
    }
    closedir(dir);
    if (unlinkat(dirFd, name, AT_REMOVEDIR) != 0 && errno != ENOENT)
        result = -1;
    return result;
}

// The process id of a process-directory name: the decimal number right
// after a leading "psID_"; 0 (a process that counts as running) for any
// other name or a number that is not one.
int processIdOf(const char *name) {
    size_t n = sizeof PROCESS_DIR_PREFIX - 1;
    if (strncmp(name, PROCESS_DIR_PREFIX, n) != 0)
        return 0;
    const char *digits = name + n;
    if (*digits < '0' || *digits > '9')
        return 0;
    long pid = 0;
    for (const char *p = digits; *p >= '0' && *p <= '9'; ++p) {
        pid = pid * 10 + (*p - '0');
        if (pid > 0x7fffffffL)
            return 0;
    }
    return static_cast<int>(pid);
}

} // namespace

int GetStagingDir(char **root) {
    if (root == nullptr || *root != nullptr) {
        logInternal("baCleanupStagingDirectory()", "Invalid parameter passed in.", 109, __LINE__);
        return 109;
    }
    char *buffer = static_cast<char *>(VUD_CALLOC(1, STAGING_PATH_MAX + 1));
    if (buffer == nullptr) {
        logInternal("baCleanupStagingDirectory()", "No Memory to build path", 102, __LINE__);
        return 102;
    }
    const char *option = optionsP != nullptr ? optionsP->stagingdirectory : nullptr;
    if (option != nullptr && *option != '\0') {
        snprintf(buffer, STAGING_PATH_MAX + 1, "%s%sZIM%s", option, "/", "/");
    } else {
        char *def = nullptr;
        int rc = psGetDefaultStagingDir(&def);
        if (rc != 0) {
            logInternal("baCleanupStagingDirectory()", "psGetDefaultStagingDir failed", rc, __LINE__);
            VUD_FREE(buffer);
            return rc;
        }
        snprintf(buffer, STAGING_PATH_MAX + 1, "%s", def);
        VUD_FREE(def);
    }
    *root = buffer;
    return 0;
}

int baGetStagingDirectory(const char *useDir, int cleanup, char **path) {
    if (useDir == nullptr || *useDir == '\0' || path == nullptr || *path != nullptr ||
        useDir[0] == '/' || strstr(useDir, "..") != nullptr) {
        logInternal("baGetStagingDirectory()", "Invalid parameter passed in.", 109, __LINE__);
        return 109;
    }
    if (cleanup)
        (void)baCleanupStagingDirectory();
    char *root = nullptr;
    int rc = GetStagingDir(&root);
    if (rc != 0)
        return rc;
    char processDir[32];
    snprintf(processDir, sizeof processDir, "psID_%04d", static_cast<int>(getpid()));
    size_t rootLen = strlen(root);
    if (rootLen + strlen(useDir) + strlen(processDir) + STAGING_NAME_ROOM > STAGING_PATH_MAX) {
        VUD_FREE(root);
        return 128;
    }
    size_t len = rootLen + strlen(processDir) + 1 + strlen(useDir);
    char *full = static_cast<char *>(VUD_MALLOC(static_cast<unsigned>(len + 1)));
    if (full == nullptr) {
        logInternal("baGetStagingDirectory()", "No Memory to build tempPath", 102, __LINE__);
        VUD_FREE(root);
        return 102;
    }
    snprintf(full, len + 1, "%s%s%s%s", root, processDir, "/", useDir);

    int rootFd = openStagingRoot(root, true, &rc);
    VUD_FREE(root);
    int fd = rootFd < 0 ? -1 : makePrivateDirAt(rootFd, processDir, &rc);
    if (rootFd >= 0)
        close(rootFd);
    // The use directory, one component at a time below the process directory.
    std::string rest = useDir;
    size_t start = 0;
    while (fd >= 0 && start < rest.size()) {
        size_t end = rest.find('/', start);
        if (end == std::string::npos)
            end = rest.size();
        if (end > start) {
            std::string component = rest.substr(start, end - start);
            int next = makePrivateDirAt(fd, component.c_str(), &rc);
            close(fd);
            fd = next;
        }
        start = end + 1;
    }
    if (fd < 0) {
        char reason[STAGING_PATH_MAX + 64];
        snprintf(reason, sizeof reason, "utBuildPath('%s') failed", full);
        logInternal("baGetStagingDirectory()", reason, rc, __LINE__);
        VUD_FREE(full);
        return rc;
    }
    close(fd);
    size_t n = strlen(full);
    if (n > 1 && full[n - 1] == '/')
        full[n - 1] = '\0';
    *path = full;
    return 0;
}

int baCleanupStagingRoot(const char *root) {
    if (root == nullptr || *root == '\0')
        return 109;
    // A guard against cleaning any other directory.
    if (strstr(root, "ZIM") == nullptr) {
        TRACE(TR_GENERAL, "baCleanupStagingRoot(): '%s' is not a staging root, left alone\n", root);
        return 0;
    }
    int rc = 0;
    int rootFd = openStagingRoot(root, false, &rc);
    if (rootFd < 0)
        return rc;
    MountKey top;
    int dupFd = dup(rootFd);
    DIR *dir = dupFd >= 0 && mountKeyOf(rootFd, &top) ? fdopendir(dupFd) : nullptr;
    if (dir == nullptr) {
        if (dupFd >= 0)
            close(dupFd);
        close(rootFd);
        return 115;
    }
    int result = 0;
    while (struct dirent *e = readdir(dir)) {
        if (strstr(e->d_name, PROCESS_DIR_PREFIX) == nullptr)
            continue;
        int pid = processIdOf(e->d_name);
        if (pid <= 0 || psIsProcessRunning(pid))
            continue;
        struct stat st;
        if (fstatat(rootFd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode))
            continue;
        TRACE(TR_GENERAL, "baCleanupStagingRoot(): removing '%s%s' of process %d\n", root, e->d_name,
              pid);
        result = removeTreeAt(rootFd, e->d_name, top);
    }
    closedir(dir);
    close(rootFd);
    return result;
}

int baCleanupStagingDirectory() {
    char *root = nullptr;
    int rc = GetStagingDir(&root);
    if (rc != 0)
        return rc;
    rc = baCleanupStagingRoot(root);
    VUD_FREE(root);
    return rc;
}
