// Session logs of the migrate command and the take-over of the sessions
// they stand for.
#include "hsm/dmapi/dmi_session_log.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "fileio/dir_object.h"
#include "hsm/cluster/node_instance.h"
#include "hsm/common/hsm_utils.h"
#include "hsm/common/managed_fs_table.h"
#include "hsm/common/program_identity.h"
#include "hsm/common/sync_object.h"
#include "hsm/dmapi/dmi_daemon_session.h"
#include "hsm/dmapi/dmi_reserved_space.h"
#include "hsm/dmapi/dmi_session_ids.h"
#include "hsm/dmapi/xdsmapi.h"
#include "hsm/rootd/jyxps_file_ops.h"
#include "messages/trace.h"
#include "options/global_options.h"
#include "options/option_object.h"

static const char trSrcFile[] = __FILE_NAME__;

namespace {

constexpr char LOG_SUFFIX[] = ".sess";
constexpr size_t LOG_SUFFIX_LENGTH = sizeof LOG_SUFFIX - 1;
constexpr size_t MAX_SID_DIGITS = 16;

// Clean-ups swap the facade's process-wide session id for the time of a
// take-over: two of them at once would store each other's id back.
pthread_mutex_t cleanupMutex = PTHREAD_MUTEX_INITIALIZER;

struct EnterExit : TREnterExit<char> {
    explicit EnterExit(const char *name) : TREnterExit<char>(trSrcFile, __LINE__, name) {}
};

const char *who() { return hsmWhoAmI(nullptr); }

bool isMigrateCommand() { return strcmp(who(), "vudmigrate") == 0; }

// The node's session-log directory on the first managed file system; the
// empty name when there is none (that directory does not exist).
char *firstFsLogDir(char *buffer, int16_t instance) {
    char fsName[DMI_SESSION_LOG_PATH_SIZE];
    memset(fsName, 0, sizeof fsName);
    if (getFSNameForSessionLogging(fsName) == nullptr)
        fsName[0] = '\0';
    return getPathNameForSessionLogging(buffer, fsName, instance);
}

// <dir>/<SID>.sess into path; false when it does not fit.
bool logPath(char *path, const char *dir, uint64_t sid) {
    char hex[DMI_ID_TEXT_SIZE];
    dmiSessionIDToString(sid, hex);
    int n = snprintf(path, DMI_SESSION_LOG_PATH_SIZE, "%s/%s%s", dir, hex, LOG_SUFFIX);
    if (n < 0 || static_cast<size_t>(n) >= DMI_SESSION_LOG_PATH_SIZE) {
        errno = ENAMETOOLONG;
        return false;
    }
    return true;
}

// The log this process made, kept open with a shared lock while its
// session lives: a log whose lock anyone can take is one whose maker died
// (dmiSessionLogCleanupOrphans).
int heldLog = -1;

// Creates the empty log file; a link or anything but a regular file in its
// place is refused.  An existing log of the same session counts as made.
// It is made under a name of its own and locked before it gets its name,
// so that no one finds it without its maker's lock.  A process that is not
// root makes it through the file object and so the root daemon: the log
// directory is root's, and the file becomes the user's (its maker holds no
// lock on it, so it is never taken for an orphan's; see isOrphanLog).
int createLogFile(const char *path) {
    if (jyxpsRpcNeeded(path))
        return jyxpsCreateEmpty(path, false, 0600);
    std::string made = std::string(path) + "-" + std::to_string(getpid()) + ".new";
    int fd = open(made.c_str(), O_RDONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return -1;
    if (flock(fd, LOCK_SH) != 0 ||
        renameat2(AT_FDCWD, made.c_str(), AT_FDCWD, path, RENAME_NOREPLACE) != 0) {
        int err = errno;
        close(fd);
        unlink(made.c_str());
        if (err != EEXIST) {
            errno = err;
            return -1;
        }
        fd = open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) {
            errno = errno == ELOOP ? EEXIST : errno;
            return -1;
        }
        struct stat st;
        if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || flock(fd, LOCK_SH) != 0) {
            close(fd);
            errno = EEXIST;
            return -1;
        }
    }
    if (heldLog >= 0)
        close(heldLog);
    heldLog = fd;
    return 0;
}

// Whether the session sid is alive with the information of a session log.
// Any other session (a daemon's, another program's) is never taken over.
bool isLoggedSession(uint64_t sid) {
    char info[XDSM_SESSION_INFO_SIZE];
    size_t length = 0;
    if (!XDSMAPI::getXDSMAPI()->querySession(sid, info, &length))
        return false;
    info[sizeof info - 1] = '\0';
    return strcmp(info, DMI_SESSION_LOG_INFO) == 0;
}

// Takes over session old and closes it.
void takeOverAndClose(uint64_t old, cSyncObjectMutex *mutex) {
    static const char fn[] = "dmiSessionLogCleanup";
    XDSMAPI *api = XDSMAPI::getXDSMAPI();
    char hex[DMI_ID_TEXT_SIZE];
    dmiSessionIDToString(old, hex);
    if (!isLoggedSession(old)) {
        TRACE(TR_DMI, "(%s:%s): session %s is gone or no session of \"%s\": not taken over\n",
              who(), fn, hex, DMI_SESSION_LOG_INFO);
        return;
    }
    pthread_mutex_lock(&cleanupMutex);
    dm_sessid_t saved = api->getSID();
    uint64_t savedOption = optionsP != nullptr ? optionsP->dmSessionId : 0;
    dm_sessid_t sid = api->createSession(old, DMI_SESSION_LOG_INFO, 1);
    int createErrno = errno;
    api->setSID(saved);
    if (sid != 0) {
        if (mutex != nullptr)
            pthread_mutex_lock(&mutex->m_mutex);
        if (dmiCloseSession(sid, 1) != 0)
            TRACE(TR_DMI, "(%s:%s): could not close outstanding session: %s\n", who(), fn, hex);
        if (mutex != nullptr)
            pthread_mutex_unlock(&mutex->m_mutex);
        // The close forgets the session it closed, which was never ours.
        api->setSID(saved);
        if (optionsP != nullptr)
            optionsP->dmSessionId = savedOption;
    } else {
        TRACE(TR_DMI, "(%s:%s): createSession failed to reconstruct session, errno: %d\n", who(),
              fn, createErrno);
    }
    pthread_mutex_unlock(&cleanupMutex);
}

} // namespace

int dmiSessionLogNameToID(const char *name, uint64_t *sid) {
    if (name == nullptr || sid == nullptr)
        return -1;
    size_t length = strnlen(name, MAX_SID_DIGITS + LOG_SUFFIX_LENGTH + 1);
    if (length <= LOG_SUFFIX_LENGTH || length > MAX_SID_DIGITS + LOG_SUFFIX_LENGTH)
        return -1;
    size_t digits = length - LOG_SUFFIX_LENGTH;
    if (memcmp(name + digits, LOG_SUFFIX, LOG_SUFFIX_LENGTH) != 0)
        return -1;
    uint64_t value = 0;
    for (size_t i = 0; i < digits; i++) {
        char c = name[i];
        unsigned d;
        if (c >= '0' && c <= '9')
            d = static_cast<unsigned>(c - '0');
        else if (c >= 'A' && c <= 'F')
            d = static_cast<unsigned>(c - 'A' + 10);
        else if (c >= 'a' && c <= 'f')
            d = static_cast<unsigned>(c - 'a' + 10);
        else
            return -1;
        value = (value << 4) | d;
    }
    if (value == 0)
        return -1; // no session
    *sid = value;
    return 0;
}

char *getPathNameForSessionLogging(char *buffer, const char *fsName, int16_t instance) {
    static const char fn[] = "getPathNameForSessionLogging";
    if (fsName == nullptr) {
        TRACE(TR_DMI, "(%s:%s): ERROR : argument sessionLogFileFSName was NULL\n", who(), fn);
        errno = EINVAL;
        return nullptr;
    }
    if (buffer == nullptr) {
        errno = EINVAL;
        return nullptr;
    }
    int node = instance < 1 ? getMyInstanceNo() : instance;
    char path[DMI_SESSION_LOG_PATH_SIZE];
    int n = snprintf(path, sizeof path, "%s/.Tarnwell/logdir/sessionlog%d", fsName, node);
    if (n < 0 || static_cast<size_t>(n) >= sizeof path) {
        TRACE(TR_DMI, "(%s:%s): session-log path of %.64s... is too long\n", who(), fn, fsName);
        errno = ENAMETOOLONG;
        return nullptr;
    }
    memcpy(buffer, path, static_cast<size_t>(n) + 1);
    return buffer;
}

char *getFSNameForSessionLogging(char *buffer) {
    static const char fn[] = "getFSNameForSessionLogging";
    if (buffer == nullptr) {
        errno = EINVAL;
        return nullptr;
    }
    managedFsTable table;
    HsmFsEntry entry;
    int found = 0;
    try {
        found = table.getEntry(entry, 1, 1);
    } catch (...) {
        found = 0;
    }
    if (found != 1 || entry.m_fsName.size() >= DMI_SESSION_LOG_PATH_SIZE) {
        TRACE(TR_DMI, "(%s:%s): failed to get mfs table entry. errno: %d\n", who(), fn, errno);
        return nullptr;
    }
    memcpy(buffer, entry.m_fsName.c_str(), entry.m_fsName.size() + 1);
    return buffer;
}

int dmiSessionCreateInfo(uint64_t sid) {
    static const char fn[] = "dmiSessionCreateInfo";
    EnterExit guard(fn);
    if (!isMigrateCommand()) {
        TRACE(TR_DMI, "(%s:%s): My name is <%s>. Session logging not needed.\n", who(), fn,
              who());
        return 0;
    }
    if (optionsP == nullptr) {
        TRACE(TR_DMI, "(%s:%s): could not initialize options pointer.\n", who(), fn);
        errno = EINVAL;
        return -1;
    }
    if (sid == 0) {
        TRACE(TR_DMI, "(%s:%s): could not initialize session hex string.\n", who(), fn);
        errno = EINVAL;
        return -1;
    }
    char fsName[DMI_SESSION_LOG_PATH_SIZE];
    memset(fsName, 0, sizeof fsName);
    if (getFSNameForSessionLogging(fsName) == nullptr)
        fsName[0] = '\0';
    char dir[DMI_SESSION_LOG_PATH_SIZE];
    if (getPathNameForSessionLogging(dir, fsName, 0) == nullptr)
        return -1;
    if (isRootUser()) {
        JyxpsDir maker;
        if (maker.MakeDir(dir, 02770) != 0) {
            TRACE(TR_DMI, "(%s:%s): failed to open directory: %s, errno: %d\n", who(), fn, dir, 0);
            errno = 0;
            return -1;
        }
    }
    char path[DMI_SESSION_LOG_PATH_SIZE];
    if (!logPath(path, dir, sid))
        return -1;
    int rc = createLogFile(path);
    if (rc != 0 && errno == ENOSPC) {
        TRACE(TR_DMI, "(%s:%s): ENOSPC : failed to open file for session logging: %s, rc: %d\n",
              who(), fn, path, rc);
        if (fsName[0] != '\0')
            dmiFreeSpaceReserved(fsName, 1);
        rc = createLogFile(path);
    }
    if (rc != 0) {
        int err = errno;
        TRACE(TR_DMI, "(%s:%s): failed to open file for session logging: %s, rc: %d\n", who(), fn,
              path, rc);
        errno = err;
        return -1;
    }
    return 0;
}

int dmiSessionRemoveInfo(uint64_t sid, int force, int16_t instance) {
    static const char fn[] = "dmiSessionRemoveInfo";
    EnterExit guard(fn);
    if (!isMigrateCommand() && force == 0) {
        TRACE(TR_DMI, "(%s:%s): My name is <%s>. Session logging not needed.\n", who(), fn,
              who());
        return 0;
    }
    if (sid == 0) {
        TRACE(TR_DMI, "(%s:%s): could not initialize session hex string.\n", who(), fn);
        errno = EINVAL;
        return -1;
    }
    char dir[DMI_SESSION_LOG_PATH_SIZE];
    char path[DMI_SESSION_LOG_PATH_SIZE];
    if (firstFsLogDir(dir, instance) == nullptr || !logPath(path, dir, sid))
        return -1;
    if (jyxpsUnlink(path) != 0) {
        int err = errno;
        TRACE(TR_DMI, "(%s:%s): unlink of session log file failed: %s, rc: %d, errno: %d\n", who(),
              fn, path, -1, err);
        errno = err;
        return -1;
    }
    TRACE(TR_DMI, "(%s:%s): unlinked session log file: %s\n", who(), fn, path);
    if (isMigrateCommand() && heldLog >= 0) {
        close(heldLog);
        heldLog = -1;
    }
    return 0;
}

namespace {
int cleanup(int16_t instance, const char *fsName, cSyncObjectMutex *mutex, bool orphans);
} // namespace

int dmiSessionLogCleanup(int16_t instance, const char *fsName, cSyncObjectMutex *mutex) {
    return cleanup(instance, fsName, mutex, false);
}

bool dmiLogLockedAsOrphan(int fd) {
    struct stat st;
    return fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == 0 &&
           flock(fd, LOCK_EX | LOCK_NB) == 0;
}

int dmiSessionLogCleanupOrphans() {
    char fsName[DMI_SESSION_LOG_PATH_SIZE];
    memset(fsName, 0, sizeof fsName);
    if (getFSNameForSessionLogging(fsName) == nullptr)
        return 0;
    return cleanup(0, fsName, nullptr, true);
}

namespace {
int cleanup(int16_t instance, const char *fsName, cSyncObjectMutex *mutex, bool orphans) {
    static const char fn[] = "dmiSessionLogCleanup";
    EnterExit guard(fn);
    char dir[DMI_SESSION_LOG_PATH_SIZE];
    if (getPathNameForSessionLogging(dir, fsName, instance) == nullptr)
        return -1;
    int dirFd = open(dir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    DIR *stream = dirFd >= 0 ? fdopendir(dirFd) : nullptr;
    if (stream == nullptr) {
        int err = errno;
        if (dirFd >= 0)
            close(dirFd);
        TRACE(TR_DMI, "(%s:%s): failed to open log directory. errno: %d\n", who(), fn, err);
        errno = err;
        return -1;
    }
    // Every name first: the directory changes while its logs are removed.
    std::vector<std::string> names;
    errno = 0;
    while (struct dirent *entry = readdir(stream)) {
        if (strcmp(entry->d_name, ".") != 0 && strcmp(entry->d_name, "..") != 0)
            names.emplace_back(entry->d_name);
        errno = 0;
    }
    int readErrno = errno;
    if (readErrno != 0) {
        closedir(stream);
        TRACE(TR_DMI, "(%s:%s): failed to read log directory. errno: %d\n", who(), fn, readErrno);
        errno = readErrno;
        return -1;
    }
    int rc = 0;
    for (const std::string &name : names) {
        uint64_t old = 0;
        struct stat st;
        if (dmiSessionLogNameToID(name.c_str(), &old) != 0 ||
            fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) {
            TRACE(TR_DMI, "(%s:%s): current entry is no valid session log file: %.300s\n", who(),
                  fn, name.c_str());
            continue;
        }
        // Only a log no living migrate command holds: a daemon started
        // again (the watch daemon restarts a recall daemon that died)
        // while a run goes on leaves its session alone.  A log made
        // through the root daemon for a command that is not root carries
        // no lock of its maker: the orphans' look never takes it, a
        // clean-up takes it as it stands.
        int lock = openat(dirFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        struct stat locked;
        bool judged = lock >= 0 && fstat(lock, &locked) == 0 && S_ISREG(locked.st_mode) &&
                      locked.st_uid == 0;
        if ((orphans || judged) && (lock < 0 || !dmiLogLockedAsOrphan(lock))) {
            if (lock >= 0)
                close(lock);
            TRACE(TR_DMI, "(%s:%s): the migrate command of %s lives: its log is left\n", who(),
                  fn, name.c_str());
            continue;
        }
        if (judged || orphans)
            TRACE(TR_DMI, "(%s:%s): the migrate command of %s is gone\n", who(), fn, name.c_str());
        takeOverAndClose(old, mutex);
        // Kept locked until its name is gone.
        if (unlinkat(dirFd, name.c_str(), 0) != 0) {
            int err = errno;
            TRACE(TR_DMI, "(%s:%s): unlink of session log file failed: %s/%s, rc: %d, errno: %d\n",
                  who(), fn, dir, name.c_str(), -1, err);
            if (lock >= 0)
                close(lock);
            rc = -1;
            errno = err;
            break;
        }
        if (lock >= 0)
            close(lock);
    }
    int err = errno;
    closedir(stream);
    errno = err;
    return rc;
}
} // namespace
