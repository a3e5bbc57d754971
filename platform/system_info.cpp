/*
 * Keeps one process-wide system record and serves it to the rest of the program. dsGetSystemInfo
 * fills the record on first use, and the start-up, shut-down and description functions all reach
 * it through that call. psInitialization or psCommonInit later swap in the privileges and
 * directory of the resolved program path, and psUnInitialization gives both back. The
 * operating-system description is found separately, under its own mutex, because it may have to
 * run a program; psStartOsDescription can start that run early and dsOsDescription collects it.
 * The remaining functions answer independent questions about host, users, disk buffers and dates.
 */
#include "platform/system_info.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <mutex>
#include <pwd.h>
#include <string>
#include <strings.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include "foundation/dates.h"
#include "foundation/guarded_memory.h"
#include "messages/trace.h"
#include "platform/date_time.h"
#include "session/process_identity.h"

static const char trSrcFile[] = __FILE_NAME__;

// Static storage starts zeroed, so osDescription is an empty string until dsOsDescription fills
// it.
static dsSystemInfo_t systemInfo;
static bool systemInfoFilled = false;

// The copy includes the terminator and belongs to the caller, who releases it with VUD_FREE; null
// when memory is short.
static char *dupText(const char *text) {
    size_t len = strlen(text);
    char *copy = static_cast<char *>(VUD_MALLOC(static_cast<unsigned>(len + 1)));
    if (copy)
        memcpy(copy, text, len + 1);
    return copy;
}

// Copies at most size - 1 bytes of text and terminates.
static void copyCut(char *out, size_t size, const char *text) {
    // size must be at least 1, or size - 1 would wrap. With size 4, "abcdef" is stored as "abc".
    size_t n = strnlen(text, size - 1);
    memcpy(out, text, n);
    out[n] = '\0';
}

// ---------------------------------------------------------------------------
// Operating-system description

// A run of "program -ds" with standard error discarded: its pid and the read
// end of its standard output.
struct LsbRun {
    pid_t pid = -1;
    // -1 means that no run is held; psStartOsDescription and dsOsDescription test this field, not
    // pid.
    int fd = -1;
};

// Starts the program; false when it cannot be started.
static bool startLsbRelease(const char *program, LsbRun &run) {
    int fds[2];
    // Close-on-exec keeps the pipe ends out of programs started elsewhere in the process. The copy
    // that dup2 puts on standard output does not carry the flag, so it survives execv.
    if (pipe2(fds, O_CLOEXEC) != 0)
        return false;
    pid_t pid = fork();
    if (pid < 0) {
        close(fds[0]);
        close(fds[1]);
        return false;
    }
    if (pid == 0) {
        dup2(fds[1], STDOUT_FILENO);
        int null = open("/dev/null", O_WRONLY);
        if (null >= 0)
            dup2(null, STDERR_FILENO);
        char *argv[] = {const_cast<char *>(program), const_cast<char *>("-ds"), nullptr};
        execv(program, argv);
        // Reached when execv failed. _exit skips the exit handlers and stdio buffers inherited
        // from the parent, which must not run or be written twice; the parent just sees an empty
        // output.
        _exit(127);
    }
    // The parent has to drop its write end, or the read in finishLsbRelease would not see end of
    // file after the program ends.
    close(fds[1]);
    run.pid = pid;
    run.fd = fds[0];
    return true;
}

// Up to size bytes of the run's output, then its end; the bytes read.
static int finishLsbRelease(LsbRun &run, char *buf, size_t size) {
    size_t got = 0;
    while (got < size) {
        // A pipe may deliver the output in pieces, so reading goes on until the buffer is full or
        // the writer has closed.
        ssize_t n = read(run.fd, buf + got, size - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        got += static_cast<size_t>(n);
    }
    // Closed before the wait: a program with more than size bytes to say then fails in its write,
    // instead of blocking on a full pipe while waitpid waits for it.
    close(run.fd);
    // Another part of the process may have reaped it (ECHILD): its output
    // was read to its end all the same.
    while (waitpid(run.pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    // Clears the caller's record, so the same descriptor and pid are not used a second time.
    run = LsbRun{};
    return static_cast<int>(got);
}

// The description from the output of the program's run; false when it gave
// none.
static bool describeFromRun(LsbRun &run, std::string &out) {
    char buf[192];
    int n = finishLsbRelease(run, buf, sizeof buf);
    // The exit status is not looked at; an output without bytes is what counts as failure.
    if (n <= 0)
        return false;
    std::string text(buf, static_cast<size_t>(n));
    text = text.c_str(); // up to an embedded zero byte, as text
    if (!text.empty() && text.front() == '"')
        text.erase(0, 1);
    // The line end must go before the closing quote can be seen at the back: "Foo 1" in quotes
    // plus a newline loses the first quote, then the newline, then the last quote, leaving Foo 1.
    if (!text.empty() && text.back() == '\n')
        text.pop_back();
    if (!text.empty() && text.back() == '"')
        text.pop_back();
    out = text;
    return true;
}

static bool describeFromLsb(const char *program, std::string &out) {
    if (program == nullptr || access(program, X_OK) != 0)
        return false;
    LsbRun run;
    if (!startLsbRelease(program, run))
        return false;
    return describeFromRun(run, out);
}

static bool describeFromReleaseFile(const char *etcDir, std::string &out) {
    if (etcDir == nullptr)
        return false;
    DIR *dir = opendir(etcDir);
    if (dir == nullptr)
        return false;
    bool found = false;
    while (struct dirent *e = readdir(dir)) {
        size_t len = strlen(e->d_name);
        static const char suffix[] = "-release";
        // The suffix has 8 characters, so the length test demands something before it and keeps
        // the pointer inside the name. "os-release" has 10, and comparison starts at offset 2.
        if (len <= 8 || strcmp(e->d_name + len - (sizeof suffix - 1), suffix) != 0 ||
            strcmp(e->d_name, "lsb-release") == 0)
            continue;
        std::string path = std::string(etcDir) + "/" + e->d_name;
        FILE *f = fopen(path.c_str(), "r");
        if (f == nullptr)
            continue;
        char line[192];
        // An empty file still counts as found and gives an empty description, so describe does not
        // go on to the issue file.
        if (fgets(line, sizeof line, f) == nullptr)
            line[0] = '\0';
        fclose(f);
        out = line;
        // The line end is not part of the description.
        if (!out.empty() && out.back() == '\n')
            out.pop_back();
        found = true;
        break;
    }
    closedir(dir);
    return found;
}

static bool describeFromIssue(const char *issueFile, std::string &out) {
    if (issueFile == nullptr)
        return false;
    FILE *f = fopen(issueFile, "r");
    if (f == nullptr)
        return false;
    char buf[193];
    size_t n = fread(buf, 1, sizeof buf - 1, f);
    fclose(f);
    if (n == 0)
        return false;
    buf[n] = '\0';
    const char *p = buf;
    while (*p == ' ' || *p == '\t' || *p == '\n')
        ++p;
    std::string text = p;
    // A backslash starts an escape that the login prompt would expand, so the text ends there or
    // at the line end. "Welcome to Foo 9 \r" becomes "Welcome to Foo 9 " and, below, "Foo 9 " with
    // its trailing blank.
    size_t cut = text.find_first_of("\n\\");
    if (cut != std::string::npos)
        text.erase(cut);
    static const char welcome[] = "Welcome to ";
    if (strncasecmp(text.c_str(), welcome, sizeof welcome - 1) == 0)
        text.erase(0, sizeof welcome - 1);
    out = text;
    return true;
}

// The description when the program's own answer is not had: started is
// the run of it started ahead, null when none was.
static void describe(const char *lsbRelease, const char *etcDir, const char *issueFile,
                     LsbRun *started, char *out) {
    std::string text;
    // A run started ahead that gave nothing is not repeated; the search moves on to the files.
    bool found = started != nullptr ? describeFromRun(*started, text)
                                    : describeFromLsb(lsbRelease, text);
    if (!found && !describeFromReleaseFile(etcDir, text) && !describeFromIssue(issueFile, text))
        text = "Linux";
    // The limit is the size of the record's field, whatever out points to, so callers of
    // psFindOsDescription must supply at least that much room.
    copyCut(out, sizeof systemInfo.osDescription, text.c_str());
}

void psFindOsDescription(const char *lsbRelease, const char *etcDir, const char *issueFile,
                         char *out) {
    describe(lsbRelease, etcDir, issueFile, nullptr, out);
}

namespace {

const char kLsbRelease[] = "/usr/bin/lsb_release";

// Allocated and not deleted, so the mutex stays usable by code that runs while static objects are
// being destroyed at exit.
std::mutex &descriptionMutex = *new std::mutex;
bool descriptionKnown = false;
// The run psStartOsDescription started, and the process that started it.
LsbRun descriptionRun;
pid_t descriptionRunOwner = 0;

} // namespace

void psStartOsDescription() {
    std::lock_guard<std::mutex> hold(descriptionMutex);
    // Nothing is started when the answer is known, a run is already pending or the program cannot
    // be executed. A started run keeps its pipe and child until dsOsDescription collects them.
    if (descriptionKnown || descriptionRun.fd >= 0 || access(kLsbRelease, X_OK) != 0)
        return;
    if (startLsbRelease(kLsbRelease, descriptionRun))
        descriptionRunOwner = getpid();
}

// Works the description out once and then returns the stored text, which lies in the static record
// and is not to be freed. The first call can block until the program ends, with other callers
// waiting on the mutex.
const char *dsOsDescription() {
    dsSystemInfo_t *info = dsGetSystemInfo();
    std::lock_guard<std::mutex> hold(descriptionMutex);
    if (descriptionKnown)
        return info->osDescription;
    LsbRun *started = nullptr;
    if (descriptionRun.fd >= 0) {
        // After a fork the child inherits the descriptor, but it cannot wait for its parent's
        // child and would take output the parent needs. It closes its copy, and started stays
        // null, so describe runs the program afresh.
        if (descriptionRunOwner == getpid()) {
            started = &descriptionRun;
        } else {
            // Started by the process this one was forked from.
            close(descriptionRun.fd);
            descriptionRun = LsbRun{};
        }
    }
    describe(kLsbRelease, "/etc", "/etc/issue", started, info->osDescription);
    descriptionKnown = true;
    TRACE(TR_GENERAL, "dsOsDescription: %s\n", info->osDescription);
    return info->osDescription;
}

// ---------------------------------------------------------------------------
// The record

// The directory of the running executable, with a trailing "/".
static char *executableDir() {
    char path[PATH_MAX];
    // readlink does not terminate its result, hence the byte held back here and the zero written
    // at path[n].
    ssize_t n = readlink("/proc/self/exe", path, sizeof(path) - 1);
    if (n <= 0)
        return nullptr;
    path[n] = '\0';
    char *slash = strrchr(path, '/');
    if (slash == nullptr)
        return nullptr;
    // Cuts after the slash: "/opt/x/prog" becomes "/opt/x/" and "/prog" becomes "/".
    slash[1] = '\0';
    return dupText(path);
}

dsSystemInfo_t *dsGetSystemInfo() {
    if (systemInfoFilled)
        return &systemInfo;
    // Set before the work, so a call coming back here during filling gets the record as it stands
    // instead of recursing.
    systemInfoFilled = true;

    struct utsname uts;
    // Without an answer from uname the zeroed structure yields an empty osLevel.
    if (uname(&uts) != 0)
        memset(&uts, 0, sizeof uts);
    systemInfo.expandCellPrefixes[0] = 0;
    systemInfo.expandCellPrefixes[1] = 0;
    systemInfo.systemStateSupported = 0;
    systemInfo.clusterExcludeLists = 0;
    systemInfo.procArchitecture[0] = '\0';
    systemInfo.processIdentity[0] = 0;
    systemInfo.processIdentity[1] = 0;
    systemInfo.argc = 0;
    systemInfo.argv = nullptr;

    copyCut(systemInfo.osLevel, sizeof systemInfo.osLevel, uts.release);

    systemInfo.privileges = psExtPConstructor(nullptr);
    // Until the start-up resolves the program's path, the program directory
    // is that of the executable, so nothing is ever looked up relative to
    // the current directory.
    systemInfo.programDir = executableDir();

    systemInfo.machineIdStatus = psGetGuid(systemInfo.machineId);
    TRACE(TR_GENERAL, "dsGetSystemInfo: level %s, identifier status %d\n", systemInfo.osLevel,
          systemInfo.machineIdStatus);
    return &systemInfo;
}

// Stores the pointer, not a copy, so argv must outlive the record's use. Arguments set here also
// make a later psCommonInit return without doing anything.
void psSetArgcArgv(int argc, char **argv) {
    dsSystemInfo_t *info = dsGetSystemInfo();
    info->argc = argc;
    info->argv = argv;
}

static int countArgs(char **argv) {
    int n = 0;
    while (argv && argv[n])
        ++n;
    return n;
}

// The privilege record and program directory for the resolved path.
static void takeIdentity(dsSystemInfo_t *info, char *path) {
    if (info->privileges)
        VUD_FREE(info->privileges);
    // Must precede the assignment of programDir, which is to receive the path already cut to its
    // directory.
    info->privileges = psExtPConstructor(path); // cuts path to its directory
    if (path) {
        if (info->programDir)
            VUD_FREE(info->programDir);
        // The record takes ownership of path, which psUnInitialization later releases with
        // VUD_FREE. A null path leaves the former directory in place.
        info->programDir = path;
    }
}

// Overwrites any arguments set earlier, unlike psCommonInit. When psWhoAmI fails, its code is
// returned and the earlier privileges and directory stay.
int psInitialization(char **argv) {
    dsSystemInfo_t *info = dsGetSystemInfo();
    info->argv = argv;
    info->argc = countArgs(argv);
    char *path = nullptr;
    int rc = psWhoAmI(argv ? argv[0] : nullptr, &path);
    if (rc != 0)
        return rc;
    takeIdentity(info, path);
    return 0;
}

int psCommonInit(dsInitInfo *init) {
    dsSystemInfo_t *info = dsGetSystemInfo();
    // Arguments already recorded mean that start-up has been done by another route, so this
    // reports success and changes nothing.
    if (info->argc != 0 || info->argv != nullptr || init == nullptr)
        return 0;
    info->argc = init->argc;
    info->argv = init->argv;
    char *path = nullptr;
    int rc = psWhoAmI(init->argv ? init->argv[0] : nullptr, &path);
    // A null path keeps the present privilege record here, whereas psInitialization rebuilds it
    // even then.
    if (rc == 0 && path)
        takeIdentity(info, path);
    return rc;
}

void psUnInitialization() {
    dsSystemInfo_t *info = dsGetSystemInfo();
    // Restores the effective user id alone; -1 leaves the real and saved ids as they are. It has
    // to come before the privilege record, which holds the id, is freed. A failure is traced and
    // the clean-up continues.
    if (info->privileges && info->privileges->dropped &&
        setresuid(static_cast<uid_t>(-1), info->privileges->effUid, static_cast<uid_t>(-1)) != 0)
        TRACE(TR_GENERAL, "psUnInitialization: restoring effective user id %u failed, errno %d\n",
              info->privileges->effUid, errno);
    if (info->programDir) {
        VUD_FREE(info->programDir);
        // Cleared pointers let a second call find nothing to free. The record still counts as
        // filled, so dsGetSystemInfo does not rebuild these two fields.
        info->programDir = nullptr;
    }
    if (info->privileges) {
        VUD_FREE(info->privileges);
        info->privileges = nullptr;
    }
}

// ---------------------------------------------------------------------------
// Host and users

void psGetComputerName(char *out) {
    if (out == nullptr)
        return;
    char name[PS_HOST_NAME_SIZE];
    if (gethostname(name, sizeof name) != 0) {
        *out = '\0';
        return;
    }
    // A host name that was cut may come back without a terminator. out needs room for
    // PS_HOST_NAME_SIZE bytes.
    name[sizeof name - 1] = '\0';
    strcpy(out, name);
}

static osUserInfo_t *userInfoOf(const struct passwd *pw) {
    // Zeroed memory lets psFreeUserInfo release a half-built record when one of the copies fails.
    // The strings are copied because those in pw lie in lookUpUser's buffer, which ends with that
    // function.
    auto *info = static_cast<osUserInfo_t *>(VUD_CALLOC(1, sizeof(osUserInfo_t)));
    if (info == nullptr)
        return nullptr;
    info->name = dupText(pw->pw_name ? pw->pw_name : "");
    info->homeDir = dupText(pw->pw_dir ? pw->pw_dir : "");
    info->shell = dupText(pw->pw_shell ? pw->pw_shell : "");
    info->uid = pw->pw_uid;
    info->gid = pw->pw_gid;
    if (!info->name || !info->homeDir || !info->shell) {
        psFreeUserInfo(info);
        return nullptr;
    }
    return info;
}

template <typename Lookup> static osUserInfo_t *lookUpUser(Lookup lookup) {
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::string buf(size > 0 ? static_cast<size_t>(size) : 16384, '\0');
    struct passwd pw, *result = nullptr;
    int rc;
    // ERANGE means the buffer was too small for the entry, so it is doubled and the lookup
    // repeated: from 16384 at most six times, up to 1048576 bytes, after which the lookup counts
    // as failed.
    while ((rc = lookup(&pw, buf.data(), buf.size(), &result)) == ERANGE && buf.size() < (1u << 20))
        buf.resize(buf.size() * 2);
    // An unknown user gives rc 0 with a null result; callers get null for that and for an error
    // alike.
    if (rc != 0 || result == nullptr)
        return nullptr;
    return userInfoOf(result);
}

osUserInfo_t *psGetUserInfo(const char *name) {
    if (name == nullptr)
        return nullptr;
    return lookUpUser([name](struct passwd *pw, char *buf, size_t len, struct passwd **res) {
        return getpwnam_r(name, pw, buf, len, res);
    });
}

osUserInfo_t *psGetUserInfo(unsigned uid) {
    return lookUpUser([uid](struct passwd *pw, char *buf, size_t len, struct passwd **res) {
        return getpwuid_r(uid, pw, buf, len, res);
    });
}

void psFreeUserInfo(osUserInfo_t *info) {
    if (info == nullptr)
        return;
    if (info->name)
        VUD_FREE(info->name);
    if (info->homeDir)
        VUD_FREE(info->homeDir);
    if (info->shell)
        VUD_FREE(info->shell);
    VUD_FREE(info);
}

void dsFlushFsBuffers() {
    sync();
    // The calling thread pauses for up to two seconds, and the second sync also covers data
    // changed in the meantime.
    sleep(2);
    sync();
}

char *psDateTimeToString(const long *time, char *out) {
    struct tm tm;
    if (out == nullptr)
        return nullptr;
    // A missing or unconvertible time gives an empty string, not null; null is returned here just
    // for a missing out.
    if (time == nullptr || psLocalTime(time, tm) == nullptr) {
        *out = '\0';
        return out;
    }
    nfDate date;
    dateConvert(&tm, &date);
    return dateNfDateToString(&date, out);
}
