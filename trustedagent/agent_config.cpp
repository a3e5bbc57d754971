// The trusted agent's own configuration: installation directory, system
// options file, error log, and the comparison of the caller's arguments with
// them.
#include "trustedagent/agent_config.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "foundation/strings.h"
#include "messages/log_file.h"
#include "messages/messages.h"
#include "options/global_options.h"
#include "options/option_files.h"
#include "options/option_object.h"
#include "options/option_sources.h"
#include "options/option_table.h"
#include "session/trusted_agent_client.h"

static const char trSrcFile[] = __FILE_NAME__;

namespace {

constexpr int PUX_RC_REFUSED = 138;
constexpr const char SYSTEM_OPTIONS_NAME[] = "vud.sys";
// How long an exit line waits for the error log's lock, and in what steps.
constexpr int PUX_LOG_LOCK_WAIT_MS = 1000;
constexpr int PUX_LOG_LOCK_STEP_MS = 10;

void copyDir(char *out, const char *dir) {
    snprintf(out, PUX_DIR_SIZE, "%s", dir);
    size_t n = strlen(out);
    while (n > 1 && out[n - 1] == '/')
        out[--n] = '\0';
}

// The two texts name the same directory, trailing "/" aside.
bool sameDir(const char *a, const char *b) {
    char x[PUX_DIR_SIZE], y[PUX_DIR_SIZE];
    copyDir(x, a ? a : "");
    copyDir(y, b ? b : "");
    return strcmp(x, y) == 0;
}

// A file or directory that only root can change.
bool rootOnly(const struct stat &st) {
    return st.st_uid == 0 && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

} // namespace

void puxFindInstallation(puxConfig *config) {
    // The kernel's name of the program file, never argv[0] or PATH.
    char self[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    self[n > 0 ? n : 0] = '\0';
    char apiDir[PUX_DIR_SIZE];
    snprintf(apiDir, sizeof apiDir, "%s/%s", OPT_DEFAULT_API_DIR, TA_PROGRAM_NAME);
    bool api = strcmp(self, apiDir) == 0;
    copyDir(config->installDir, api ? OPT_DEFAULT_API_DIR : OPT_DEFAULT_BA_DIR);
    config->optionType = api ? ctCLAPI : ctCLBackup;
    TRACE(TR_TRUSTED, "vudpux: program %s, installation directory %s.\n", self,
          config->installDir);
}

int puxNewOptions(puxConfig *config) {
    clientOptions *opts = new (std::nothrow)
        clientOptions(config->optionType, optionTable, 999, optSharedOptionTable);
    if (opts == nullptr)
        return 102;
    if (opts->constructed != 1) {
        delete opts;
        return 102;
    }
    optEnvVarInit(opts);
    StrCpy(opts->dsDir, config->installDir);
    optSetLanguage(opts);
    config->options = opts;
    optionsP = opts;
    return 0;
}

int puxReadSystemOptions(puxConfig *config, const char *serverName, const char **reason) {
    clientOptions *opts = config->options;
    char path[OPTF_PATH_SIZE];
    snprintf(path, sizeof path, "%s/%s", config->installDir, SYSTEM_OPTIONS_NAME);
    struct stat dirSt, fileSt;
    if (lstat(config->installDir, &dirSt) != 0 || !S_ISDIR(dirSt.st_mode) || !rootOnly(dirSt) ||
        lstat(path, &fileSt) != 0 || !S_ISREG(fileSt.st_mode) || !rootOnly(fileSt)) {
        TRACE(TR_TRUSTED, "vudpux: %s is missing or not root's alone.\n", path);
        *reason = "the system options file is missing or may be changed by others than root";
        return PUX_RC_REFUSED;
    }

    // The stanza of the caller's server, as if named on the command line.
    snprintf(opts->servername, sizeof opts->servername, "%s", serverName ? serverName : "");
    optSetPreparsedServerName(opts);
    optError *err = new_optError();
    if (err == nullptr)
        return 102;
    int rc = optProcessOptions(opts, optStoreSysFile, path, OPT_SRC_FILE, err, 0);
    if (rc == 0)
        rc = optPostProcessOptions(opts, err);
    TRACE(TR_TRUSTED, "vudpux: system options %s, server %s: rc %d (line %u).\n", path,
          opts->servername, rc, err->lineNumber);
    delete_optError(err);
    if (rc != 0) {
        *reason = "the system options file has no usable stanza for the server";
        return rc;
    }
    // The installation directory and the catalogue stay the agent's own.
    StrCpy(opts->dsDir, config->installDir);
    optSetLanguage(opts);
    psSetPswdFileOption(opts->passworddir, nullptr, config->pswdFile);
    if (config->pswdFile[0] == '\0') {
        *reason = "the password directory of the system options file is too long";
        return PUX_RC_REFUSED;
    }
    return 0;
}

namespace {

// The directory of the error log, opened from the root down as named:
// every directory on the way must be root's and, when others may write it,
// sticky, so that no other user can put a directory or a link of theirs
// below root's agent and so choose where it writes.  A link on the way is
// followed only when it is root's (the directory holding it is root's
// alone by then, so no one else can change it); its target is walked by
// the same rule.  The directory's descriptor, or -1.
int openLogDirectory(const char *path) {
    const char *slash = strrchr(path, '/');
    // The components still to walk, the next first.
    std::string rest(path, size_t(slash - path));
    int fd = open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    int links = 0;
    for (;;) {
        struct stat st;
        if (fd < 0 || fstat(fd, &st) != 0 || st.st_uid != 0 ||
            ((st.st_mode & S_IWOTH) != 0 && (st.st_mode & S_ISVTX) == 0)) {
            TRACE(TR_TRUSTED, "vudpux: a directory above the error log %s is not root's alone.\n",
                  path);
            break;
        }
        size_t at = rest.find_first_not_of('/');
        if (at == std::string::npos)
            return fd;
        size_t stop = rest.find('/', at);
        std::string name = rest.substr(at, stop == std::string::npos ? std::string::npos : stop - at);
        rest.erase(0, stop == std::string::npos ? rest.size() : stop);
        struct stat ls;
        if (fstatat(fd, name.c_str(), &ls, AT_SYMLINK_NOFOLLOW) != 0)
            break;
        if (S_ISLNK(ls.st_mode)) {
            char target[PATH_MAX];
            ssize_t n;
            if (ls.st_uid != 0 || ++links > 40 ||
                (n = readlinkat(fd, name.c_str(), target, sizeof target)) <= 0 ||
                size_t(n) >= sizeof target) {
                TRACE(TR_TRUSTED, "vudpux: a link above the error log %s is not followed.\n", path);
                break;
            }
            rest.insert(0, std::string(target, size_t(n)) + "/");
            if (target[0] == '/') {
                close(fd);
                fd = open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            }
            continue;
        }
        int next = openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        close(fd);
        fd = next;
    }
    if (fd >= 0)
        close(fd);
    return -1;
}

} // namespace

void puxOpenErrorLog(puxConfig *config) {
    clientOptions *opts = config->options;
    uint16_t source = 0;
    if (opts == nullptr || opts->optGetSourceEntry(OPT_ID_ERRORLOGNAME, &source) != 1 ||
        (source & OPT_SRC_FILE) == 0 || opts->errorlogname[0] != '/')
        return;
    const char *path = opts->errorlogname;
    size_t length = strlen(path);
    if (length >= sizeof errorLogFile.path)
        return;
    int dir = openLogDirectory(path);
    if (dir < 0)
        return;
    // Read as well: a repeated exit line is told by the last line.
    int fd = openat(dir, strrchr(path, '/') + 1,
                    O_RDWR | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0600);
    close(dir);
    if (fd < 0) {
        TRACE(TR_TRUSTED, "vudpux: error log %s cannot be opened, errno %d.\n", path, errno);
        return;
    }
    struct stat st;
    FILE *stream = nullptr;
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == 0 && st.st_nlink == 1)
        stream = fdopen(fd, "a");
    if (stream == nullptr) {
        TRACE(TR_TRUSTED, "vudpux: error log %s is not a file of root's alone.\n", path);
        close(fd);
        return;
    }
    memcpy(errorLogFile.path, path, length + 1);
    errorLogFile.stream = stream;
    errorLogFile.maximum = 0;
    errorLogFile.wrap = 0;
    errorLogFile.opened = 1;
    config->errorLogOpen = 1;
}

void puxLogExitLine(const puxConfig *config, const char *line) {
    if (!config->errorLogOpen || errorLogFile.stream == nullptr) {
        LogMsg(line);
        return;
    }
    // Other agents append to the same log: the look at its end and the
    // write are one step under the file's lock.  The caller may stop its
    // own agent (its real user id is the caller's), so a lock that another
    // agent holds is waited for only a while; past that the line is
    // appended without the look, as one write at the end of the file.
    fflush(errorLogFile.stream);
    int fd = fileno(errorLogFile.stream);
    bool locked = false;
    for (int waited = 0;; waited += PUX_LOG_LOCK_STEP_MS) {
        if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
            locked = true;
            break;
        }
        if ((errno != EWOULDBLOCK && errno != EINTR) || waited >= PUX_LOG_LOCK_WAIT_MS)
            break;
        usleep(PUX_LOG_LOCK_STEP_MS * 1000);
    }
    if (!locked)
        TRACE(TR_TRUSTED, "vudpux: the error log stays locked by another agent.\n");
    bool repeated = false;
    struct stat st;
    char tail[256];
    size_t length = strlen(line);
    if (locked && fstat(fd, &st) == 0 && st.st_size > 0 && length > 0 && length < sizeof tail) {
        off_t from = st.st_size > off_t(sizeof tail) ? st.st_size - off_t(sizeof tail) : 0;
        ssize_t n = pread(fd, tail, size_t(st.st_size - from), from);
        if (n > 0 && size_t(n) >= length + 1 && tail[n - 1] == '\n') {
            // The last line: from the newline before it (or the start).
            ssize_t start = n - 1;
            while (start > 0 && tail[start - 1] != '\n')
                start--;
            size_t lastLength = size_t(n - start);
            repeated = lastLength > length && memcmp(tail + n - length, line, length) == 0 &&
                       tail[n - length - 1] == ' ';
        }
    }
    if (repeated)
        TRACE(TR_TRUSTED, "vudpux: the error log's last line is this one already.\n");
    else
        LogMsg(line);
    fflush(errorLogFile.stream);
    if (locked)
        flock(fd, LOCK_UN);
}

int puxCheckCaller(const puxConfig *config, char **argv, const char **reason) {
    clientOptions *opts = config->options;
    char fromDir[PSWD_PATH_SIZE];
    psSetPswdFileOption(argv[puxPasswordDir], nullptr, fromDir);
    const char *lang = argv[puxLang];
    const char *mismatch = nullptr;
    if (strcmp(argv[puxPswdFileName], config->pswdFile) != 0)
        mismatch = "password file (7)";
    else if (strcmp(argv[puxPasswordFile], config->pswdFile) != 0)
        mismatch = "password file (14)";
    else if (strcmp(fromDir, config->pswdFile) != 0)
        mismatch = "password directory (15)";
    else if (!sameDir(argv[puxDsDir], config->installDir))
        mismatch = "installation directory (10)";
    else if (strchr(lang, '/') != nullptr && strcmp(lang, opts->language) != 0)
        mismatch = "message repository (8)";
    else if (StriCmp(argv[puxSessID], opts->nodename) != 0)
        mismatch = "node (12)";
    else if (StriCmp(argv[puxServerName], opts->servername) != 0)
        mismatch = "server (13)";
    if (mismatch != nullptr) {
        TRACE(TR_TRUSTED, "vudpux: the caller's %s differs from the system options.\n",
              mismatch);
        *reason = "the caller's node, server or files are not those of the system options";
        return PUX_RC_REFUSED;
    }

    // USERS and GROUPS name who may act for the node; the check takes the
    // real ids, whatever kind of client the caller says it is.
    uint32_t type = opts->clientType;
    opts->clientType = ctCLBackup;
    int allowed = optCheckUser(opts);
    opts->clientType = type;
    if (allowed != OPT_RC_USER_ALLOWED) {
        TRACE(TR_TRUSTED, "vudpux: user %u may not act for node %s.\n",
              static_cast<unsigned>(getuid()), opts->nodename);
        bool named = (opts->users != nullptr && opts->users[0] != '\0') ||
                     (opts->groups != nullptr && opts->groups[0] != '\0');
        *reason = named ? "this user may not act for the node (USERS, GROUPS)"
                        : "only root may act for the node: the system options file names no "
                          "USERS or GROUPS";
        return PUX_RC_REFUSED;
    }
    return 0;
}

const char *puxOwnNode(const puxConfig *config) {
    return config->options->nodename;
}

const char *puxOwnServer(const puxConfig *config) {
    return config->options->servername;
}

const char *puxOwnPasswordDir(const puxConfig *config) {
    return config->options->passworddir;
}

const char *puxOwnLanguage(const puxConfig *config) {
    return config->options->language;
}

int32_t puxOwnClusterNode(const puxConfig *config) {
    return config->options->clusternode;
}

void puxFreeConfig(puxConfig *config) {
    if (config->errorLogOpen) {
        fclose(errorLogFile.stream);
        errorLogFile.stream = nullptr;
        errorLogFile.opened = 0;
        config->errorLogOpen = 0;
    }
    if (config->options != nullptr) {
        if (optionsP == config->options)
            optionsP = nullptr;
        delete config->options;
        config->options = nullptr;
    }
}
