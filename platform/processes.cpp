/*
 * Starts child processes by fork and execv, waits for them and turns their wait status into one
 * integer. The command functions build an argument vector and pass it to runChild, which forks
 * through SpawnTask, waits if asked and decodes the status; standard error of a shell command can
 * come back through a temporary file. Separate helpers reap children, probe a pid, log a wait
 * status and enlarge the descriptor table. The SIGCHLD disposition is shared by the whole process,
 * and both runChild and DeadSchedChild change it.
 */
#include "platform/processes.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "foundation/guarded_memory.h"
#include "messages/trace.h"
#include "platform/signals.h"
#include "platform/system_info.h"

static const char trSrcFile[] = __FILE_NAME__;

int SpawnTask(char *const argv[]) {
    pid_t pid = fork();
    if (pid != 0)
        return pid < 0 ? -1 : (int)pid;

    // The child starts with none of the parent's caught or blocked signals.
    static const int resetSignals[] = {SIGINT,  SIGTERM, SIGQUIT, SIGPIPE,
                                       SIGUSR1, SIGXFSZ, SIGTSTP, SIGABRT};
    for (int s : resetSignals)
        pkInstallSignalHandler(s, nullptr);
    // The blocked-signal mask survives execv, so without this the new program would start with
    // whatever the forking thread had blocked.
    sigset_t none;
    sigemptyset(&none);
    pthread_sigmask(SIG_SETMASK, &none, nullptr);

    execv(argv[0], argv);

    // Reached only when execv failed, since a successful call does not return. errno is copied
    // first because the logging calls may change it.
    int e = errno;
    int code;
    if (e == ENOENT) {
        trLogDiagMsg(trSrcFile, __LINE__, TR_ERROR, "File '%s' not found by execl().\n", argv[0]);
        code = 104;
    } else if (e == EACCES) {
        trLogDiagMsg(trSrcFile, __LINE__, TR_ERROR, "Unable to access file '%s'.\n", argv[0]);
        code = 106;
    } else {
        trLogDiagMsg(trSrcFile, __LINE__, TR_ERROR,
                     "Unexpected error invoking program, errno = %d.\n", e);
        code = 115;
    }
    // _exit skips the exit handlers and stdio buffers inherited from the parent, which would
    // otherwise run or be flushed a second time in the child.
    _exit(code);
}

// Exit statuses and signal numbers share one range: exit(9) and death by SIGKILL both give 9. A
// caller that must tell them apart needs the raw status.
int psDecodeWaitStatus(int status) {
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    if (WIFSIGNALED(status))
        return WTERMSIG(status);
    if (WIFSTOPPED(status))
        return WSTOPSIG(status);
    return 0;
}

namespace {

// Starts the argument vector, waits for it when asked and decodes its status.
int runChild(char *const argv[], int wait, bool *waited) {
    *waited = false;
    // With a reaping handler such as DeadSchedChild installed, or SIGCHLD ignored, the child could
    // be collected before waitpid below sees it, and its status would be lost.
    if (wait != 0)
        signal(SIGCHLD, SIG_DFL);
    int pid = SpawnTask(argv);
    if (pid == -1)
        return 901;
    // Any value other than 0 and 1 resets SIGCHLD but still returns without waiting.
    if (wait != 1)
        return 0;
    int status = 0;
    pid_t r;
    while ((r = waitpid(pid, &status, 0)) == -1 && errno == EINTR) {
    }
    // A decoded status is not negative, so -1 with waited false marks a failed wait.
    if (r == -1)
        return -1;
    *waited = true;
    return psDecodeWaitStatus(status);
}

// Returns the file's text as a new string, or null on failure, and unlinks the file on every path.
// An empty file gives an empty string, not null.
char *readCapture(const char *path) {
    struct stat st;
    if (stat(path, &st) != 0) {
        TRACE(TR_GENERAL, "psCmdExecute unable to get status for %s\n", path);
        unlink(path);
        return nullptr;
    }
    int fd = open(path, O_RDONLY | O_NOFOLLOW);
    if (fd < 0) {
        int e = errno;
        TRACE(TR_GENERAL, "psCmdExecute open for %s failed with %d %s\n", path, e, strerror(e));
        unlink(path);
        return nullptr;
    }
    // The bound keeps the size within unsigned after the addition, so the cast cannot cut it
    // short.
    char *text = st.st_size < 0x7FFFFFF0 ? static_cast<char *>(VUD_MALLOC((unsigned)st.st_size + 2))
                                         : nullptr;
    if (text == nullptr) {
        TRACE(TR_GENERAL, "psCmdExecute malloc failure\n");
        close(fd);
        unlink(path);
        return nullptr;
    }
    size_t got = 0;
    // Reads may be short or interrupted, so this loops up to the size stat reported. If the file
    // ends earlier, the terminator goes after the bytes really read.
    while (got < (size_t)st.st_size) {
        ssize_t n = read(fd, text + got, (size_t)st.st_size - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        got += (size_t)n;
    }
    text[got] = '\0';
    close(fd);
    unlink(path);
    return text;
}

} // namespace

int psCmdExecute(const char *command, int wait, char **errorText, int) {
    // Capturing needs wait 1, because the file is read only after the shell has ended.
    bool capture = errorText != nullptr && wait == 1;
    if (errorText)
        *errorText = nullptr;
    char capturePath[] = "/tmp/vud.logXXXXXX";
    std::string line = command ? command : "";
    if (capture) {
        int fd = mkstemp(capturePath);
        if (fd < 0) {
            TRACE(TR_GENERAL, "mkstemp for %s failed\n", capturePath);
            capture = false;
        } else {
            // mkstemp has created the file and fixed its name; the shell reopens it by that name.
            // The newline before the closing brace ends the command even if it finishes in a
            // comment.
            close(fd);
            // Grouped, so that the standard error of every part of a compound
            // command line reaches the capture file, not only that of the last.
            line = "{ " + line + "\n} 2> " + capturePath + "\n";
        }
    }
    char sh[] = "/bin/sh", dashC[] = "-c";
    char *argv[] = {sh, dashC, line.data(), nullptr};
    bool waited;
    int rc = runChild(argv, wait, &waited);
    if (rc == -1 && !waited) {
        TRACE(TR_GENERAL, "psCmdExecute: waitpid error\n");
        return 131;
    }
    if (capture) {
        // 901 means no child was started, so the file is still empty and is just removed.
        if (rc == 901)
            unlink(capturePath);
        else if (waited)
            *errorText = readCapture(capturePath);
    }
    return rc;
}

int psSwitchUserCmdExecute(const char *programPath, const char *data, unsigned length, int wait) {
    const char *dir = dsGetSystemInfo()->programDir;
    // No slash is inserted, so programDir has to end with one. The length travels as decimal text,
    // 12 as "12".
    std::string program = std::string(dir ? dir : "") + "vudswitch";
    std::string path = programPath ? programPath : "";
    std::string text = data ? data : "";
    std::string len = std::to_string(length);
    char *argv[] = {program.data(), path.data(), text.data(), len.data(), nullptr};
    bool waited;
    int rc = runChild(argv, wait, &waited);
    if (rc == -1 && !waited) {
        TRACE(TR_GENERAL, "psCmdExecute: waitpid error\n");
        return 131;
    }
    return rc;
}

void LogAfterWaitPID(const char *text, int pid, int status) {
    if (text == nullptr || *text == '\0')
        return;
    if (WIFSIGNALED(status)) {
        trLogDiagMsg(trSrcFile, __LINE__, TR_GENERAL,
                     "%s, pid = %d, exited abnormally, signal = %d %s\n", text, pid,
                     WTERMSIG(status), WCOREDUMP(status) ? "(core file generated)" : "");
    } else if (WIFSTOPPED(status)) {
        trLogDiagMsg(trSrcFile, __LINE__, TR_GENERAL,
                     "%s, pid = %d, exited - child stopped, signal = %d\n", text, pid,
                     WSTOPSIG(status));
    } else {
        TRACE(TR_GENERAL, "%s, pid = %d, exited normally, status = %d\n", text, pid,
              WEXITSTATUS(status));
    }
}

// Collects one child per call. errno is restored because the handler can interrupt code that is
// about to test it.
void DeadSchedChild(int) {
    int saved = errno;
    int status;
    ::wait(&status);
    signal(SIGCHLD, DeadSchedChild);
    errno = saved;
}

// Reaps every child that has already ended, without blocking. Returns 1 while others still run and
// 0 when waitpid fails, normally because none is left: with three children, two of them ended, the
// result is 1.
int psChildCleanup() {
    int status;
    pid_t r;
    while ((r = waitpid(-1, &status, WNOHANG)) > 0) {
    }
    return r == -1 ? 0 : 1;
}

int psIsProcessRunning(int pid) {
    // Signal 0 only tests for existence. EPERM still means the process exists, and an unreaped
    // zombie counts as running.
    if (kill(pid, 0) == -1 && errno == ESRCH)
        return 0;
    return 1;
}

namespace {

// The table's size, from the FDSize line of /proc/self/status; 0 if unread.
unsigned descriptorTableSize() {
    FILE *f = fopen("/proc/self/status", "re");
    if (f == nullptr)
        return 0;
    char line[256];
    unsigned size = 0;
    while (fgets(line, sizeof line, f) != nullptr)
        if (sscanf(line, "FDSize: %u", &size) == 1)
            break;
    fclose(f);
    return size;
}

} // namespace

unsigned psGrowDescriptorTable(unsigned slots) {
    struct rlimit rl;
    if (slots == 0 || getrlimit(RLIMIT_NOFILE, &rl) != 0)
        return descriptorTableSize();
    // Asking for 4096 with a soft limit of 1024 makes want 1024, and the duplicate below lands on
    // 1023, the highest number allowed.
    rlim_t want = slots;
    if (rl.rlim_cur != RLIM_INFINITY && rl.rlim_cur < want)
        want = rl.rlim_cur;
    // A descriptor numbered want - 1 makes the table cover it; closing it
    // keeps the table (the kernel never shrinks one).
    int any = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (any >= 0) {
        int high = want > 1 ? fcntl(any, F_DUPFD_CLOEXEC, static_cast<int>(want - 1)) : -1;
        if (high >= 0)
            close(high);
        close(any);
    }
    return descriptorTableSize();
}
