/*
 * Keeps one set of process-wide state behind a single mutex: whether start-up is done, its options
 * result, the DMAPI session id, the test seam and a table of background runs. Code that needs the
 * client layers enters through ensureStarted, directly or by way of optionsOrThrow and
 * dmapiSession, and the first caller does the start-up. Programs run in two ways: runProgram waits
 * and hands back exit code and output, while startRun forks, records the pid and returns, leaving
 * currentRun or the next startRun to collect the result. Failures leave as HsmException with the
 * routine name the caller passed in.
 */
#include "emulation/mirelda/mirelda_runtime.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/auxv.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <map>
#include <new>
#include <utility>

#include "emulation/mirelda/mirelda.h"
#include "emulation/mirelda/mirelda_test_seam.h"
#include "fileio/file_subsystem_info.h"
#include "foundation/core_init.h"
#include "foundation/environment.h"
#include "foundation/guarded_memory.h"
#include "hsm/common/hsm_file_wrappers.h"
#include "hsm/common/hsm_startup.h"
#include "hsm/common/program_identity.h"
#include "hsm/common/shell_commands.h"
#include "messages/message_catalogue.h"
#include "messages/trace.h"
#include "options/global_options.h"
#include "options/option_files.h"
#include "options/option_object.h"
#include "options/option_sources.h"
#include "options/option_table.h"
#include "platform/install_paths.h"
#include "platform/system_info.h"
#include "platform/threads.h"

static const char trSrcFile[] = __FILE_NAME__;

namespace mirelda {
namespace {

// Not recursive: a function that holds it must not call ensureStarted, which takes it again. The
// helpers named ...Locked expect the caller to hold it.
pthread_mutex_t g_lock = PTHREAD_MUTEX_INITIALIZER;
bool g_started = false;
// Written only during start-up, so it no longer changes once ensureStarted has returned and
// optionsOrThrow can read it without the lock.
int g_optionsRc = 0; // 0: the options files were read
uint64_t g_sid = 0;
char g_exe[PATH_MAX] = "";
char *g_argv[2] = {g_exe, nullptr};

// The seam a test installs; none in a program.
MireldaTestSeam g_seam = nullptr;

// Keyed by the RunKind as an int and the mount point, so there is one record per kind and file
// system; a later run overwrites the earlier one's record.
std::map<std::pair<int, std::string>, Run> g_runs;

// Scope guard: the destructor also unlocks when an HsmException passes through, as startLocked and
// startRun throw with the lock held.
struct Locked {
    Locked() { pthread_mutex_lock(&g_lock); }
    ~Locked() { pthread_mutex_unlock(&g_lock); }
};

// Runs under g_lock, so threads arriving during start-up wait until it is complete. The order
// matters: g_exe is filled before g_argv is handed on, and the option object exists before the
// catalogue and the options files use it.
void startLocked(const char *routine) {
    if (g_started)
        return;
    dsCoreInit(nullptr, 1);
    euGetEnvironment(nullptr);
    dsMiscInit();
    // readlink writes no terminator, so one byte is held back for it; a result of -1 or 0 leaves
    // an empty path, and the program name below falls back to libMirelda.
    ssize_t n = readlink("/proc/self/exe", g_exe, sizeof g_exe - 1);
    g_exe[n > 0 ? n : 0] = '\0';
    psInitialization(g_argv);
    const char *slash = strrchr(g_exe, '/');
    hsmSetWhoAmI(slash != nullptr ? slash + 1 : "libMirelda");
    new_TraceObject(ctCLSpaceMGT, 0, trTIDProc);
    FileSubsystemInit();
    void *memory = VUD_CALLOC(1, sizeof(clientOptions));
    if (memory == nullptr)
        throw HsmException(routine, MIRELDA_RC_OPTIONS, "No memory for the client options", ENOMEM);
    // Constructed in place in zeroed memory, so members the constructor does not set start as
    // zero.
    clientOptions *opts =
        new (memory) clientOptions(ctCLSpaceMGT, optionTable, 999, optSharedOptionTable);
    optionsP = opts;
    optEnvVarInit(opts);
    cliType_t type = ctCLSpaceMGT;
    opts->optGetClientType(&type);
    nlsReturnInfo_t info{};
    // Opened before the options files are read, so it goes by the language, directory and formats
    // the option object holds at this point.
    if (nlinit(opts->language, 10, opts->dsDir, type, static_cast<unsigned>(opts->dateformat),
               static_cast<unsigned>(opts->timeformat), static_cast<unsigned>(opts->numberformat),
               &info, nullptr) != 0)
        throw HsmException(routine, MIRELDA_RC_OPTIONS,
                           std::string("The message catalogue cannot be opened in ") + opts->dsDir);

    // The options files: the system file's prologue and the stanza in
    // force, the user file.  A failure is kept for the calls that need them.
    optError *err = new_optError();
    char noName[1] = "";
    if (err == nullptr) {
        g_optionsRc = -5;
    } else {
        // The steps run in sequence and stop at the first nonzero result, which is the value
        // optionsOrThrow later reports.
        g_optionsRc = optPrescanSysOptFile(opts, err);
        if (g_optionsRc == 0)
            g_optionsRc = optProcessOptions(opts, optStoreUserFile, noName, OPT_SRC_FILE, err);
        err->destroy(err);
    }
    if (g_optionsRc == 0)
        g_optionsRc = smSysOptFile(0, opts);
    TRACE(TR_SM, "libMirelda: started, options files %d\n", g_optionsRc);
    // Set last: a throw above leaves it false, and the next call goes through the sequence again.
    g_started = true;
}

} // namespace

void ensureStarted(const char *routine) {
    Locked l;
    startLocked(routine);
}

clientOptions *optionsOrThrow(const char *routine) {
    ensureStarted(routine);
    if (g_optionsRc != 0)
        throw HsmException(routine, MIRELDA_RC_OPTIONS,
                           "The client options files cannot be read (rc " +
                               std::to_string(g_optionsRc) + ")");
    return optionsP;
}

uint64_t dmapiSession(const char *routine) {
    ensureStarted(routine);
    // Taken only after ensureStarted has released it. The test and the creation share one locked
    // section, so two threads cannot each open a session.
    Locked l;
    if (g_sid == 0) {
        uint64_t sid = 0;
        if (vudCreateSession(&sid, 0, 1) != 0 || sid == 0)
            throw HsmException(routine, MIRELDA_RC_NO_DMAPI_SESSION,
                               "No DMAPI session for space management", errno);
        // Stored only on success; zero keeps meaning that no session is open yet.
        g_sid = sid;
    }
    return g_sid;
}

void checkHook(const char *routine) {
    MireldaTestSeam seam;
    {
        // The pointer is copied under the lock and called after its release, so a seam may itself
        // call functions here that take the lock.
        Locked l;
        seam = g_seam;
    }
    MireldaInjected hit;
    if (seam == nullptr || !seam(routine, &hit))
        return;
    throw HsmException(routine, hit.returnCode, hit.message, hit.errorNumber);
}

std::string programPath(const char *program) {
    char dir[PATH_MAX];
    if (psGetBADir(dir, sizeof dir) != 0)
        return std::string(PS_DEFAULT_BA_DIR) + program;
    // No separator is inserted, so the directory has to end in a slash.
    return std::string(dir) + program;
}

int runProgram(const char *routine, const char *program, const std::vector<std::string> &args,
               std::string *output) {
    std::string path = programPath(program);
    if (access(path.c_str(), X_OK) != 0)
        throw HsmException(routine, MIRELDA_RC_COMMAND_MISSING, path + " cannot be run", errno);
    // The vector holds bare pointers into path and args, which must stay unchanged until the call
    // returns; the closing null ends the list.
    std::vector<const char *> argv;
    argv.push_back(path.c_str());
    for (const std::string &a : args)
        argv.push_back(a.c_str());
    argv.push_back(nullptr);
    std::vector<char> buffer(16384, '\0');
    TRACE(TR_SM, "libMirelda: running %s\n", path.c_str());
    int status = processExecCall(argv.data(), buffer.data(), static_cast<int>(buffer.size()), 1);
    if (status < 0)
        throw HsmException(routine, MIRELDA_RC_COMMAND_MISSING, path + " cannot be started", errno);
    if (output != nullptr)
        *output = buffer.data();
    int value = 0;
    int kind = rt_exit(status, &value);
    // An ordinary exit passes its code through; any other ending is moved above 128, so a value of
    // 9 gives 137.
    return kind == 0 ? value : 128 + value;
}

namespace {

// Collects the child without blocking; the caller holds g_lock. While the child still runs waitpid
// returns 0 and the record stays as it is.
void reapLocked(Run &run) {
    if (run.pid <= 0)
        return;
    int status = 0;
    pid_t r = waitpid(run.pid, &status, WNOHANG);
    if (r == run.pid) {
        // Exit code 3 is stored as 3, and death by signal 9 as 137.
        run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        // Clearing the pid marks the run as ended and prevents a later wait on a number the system
        // may have given to another process. The end time is when the exit was noticed here, which
        // can be later than the exit itself.
        run.pid = 0;
        run.endTime = time(nullptr);
    } else if (r < 0 && errno == ECHILD) {
        // Reaped elsewhere: the result is not known.
        run.exitCode = -1;
        run.pid = 0;
        run.endTime = time(nullptr);
    }
}

} // namespace

void startRun(const char *routine, RunKind kind, const std::string &mountPoint, const char *program,
              const std::vector<std::string> &args) {
    std::string path = programPath(program);
    if (access(path.c_str(), X_OK) != 0)
        throw HsmException(routine, MIRELDA_RC_COMMAND_MISSING, path + " cannot be run", errno);
    Locked l;
    // Creates an empty record on first use; its pid of 0 makes reapLocked return at once. Reaping
    // first matters for an old record, since a finished child would otherwise still count as busy.
    Run &run = g_runs[{static_cast<int>(kind), mountPoint}];
    reapLocked(run);
    if (run.pid > 0)
        throw HsmException(routine, MIRELDA_RC_BUSY,
                           std::string(program) + " runs for " + mountPoint + " already");
    // Built before the fork: in the child of a threaded process another thread may have held the
    // allocator's lock, so the child should not allocate.
    std::vector<const char *> argv;
    argv.push_back(path.c_str());
    for (const std::string &a : args)
        argv.push_back(a.c_str());
    argv.push_back(nullptr);
    pid_t pid = fork();
    if (pid < 0)
        throw HsmException(routine, MIRELDA_RC_COMMAND_MISSING, path + " cannot be started", errno);
    if (pid == 0) {
        // The child: no descriptors of the caller's beyond the standard
        // ones, standard input and output on /dev/null, default signals.
        int null = open("/dev/null", O_RDWR);
        if (null >= 0) {
            dup2(null, 0);
            dup2(null, 1);
            dup2(null, 2);
        }
        // Also closes the /dev/null descriptor when it was opened above 2.
        closefrom(3);
        sigset_t none;
        // The signal mask and ignored signals survive execv, so both are reset here; otherwise the
        // program could inherit a blocked or ignored SIGTERM.
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        for (int s : {SIGINT, SIGTERM, SIGQUIT, SIGHUP, SIGPIPE, SIGCHLD})
            signal(s, SIG_DFL);
        execv(argv[0], const_cast<char *const *>(argv.data()));
        // Reached only if execv fails. _exit skips the exit handlers and stdio buffers copied from
        // the parent, and the 127 later shows up as the run's exit code.
        _exit(127);
    }
    TRACE(TR_SM, "libMirelda: started %s for %s, pid %d\n", path.c_str(), mountPoint.c_str(),
          static_cast<int>(pid));
    run.pid = pid;
    run.started = true;
    run.exitCode = 0;
    run.startTime = time(nullptr);
    run.endTime = 0;
}

Run currentRun(RunKind kind, const std::string &mountPoint) {
    Locked l;
    // find rather than [] keeps a query from adding a record; with none, the default Run has
    // started false. The result is a copy, so the caller can read it without the lock.
    auto it = g_runs.find({static_cast<int>(kind), mountPoint});
    if (it == g_runs.end())
        return Run();
    reapLocked(it->second);
    return it->second;
}

// Trailing newlines are skipped first. For "a\nbc\n" end is 3 and start is 1, so two characters
// from index 2 give "bc"; text with nothing but newlines gives an empty string.
std::string lastLine(const std::string &text) {
    size_t end = text.find_last_not_of("\n");
    if (end == std::string::npos)
        return "";
    size_t start = text.rfind('\n', end);
    return text.substr(start == std::string::npos ? 0 : start + 1,
                       start == std::string::npos ? end + 1 : end - start);
}

void runMigfs(const char *routine, const std::vector<std::string> &args) {
    std::string out;
    int rc = runProgram(routine, "vudmigfs", args, &out);
    if (rc != 0) {
        // Rebuilt with plain spaces for the message only; the program itself received the
        // arguments as separate strings.
        std::string command = "vudmigfs";
        for (const std::string &a : args)
            command += " " + a;
        std::string line = lastLine(out);
        throw HsmException(routine, MIRELDA_RC_COMMAND_FAILED,
                           command + " ended with " + std::to_string(rc) +
                               (line.empty() ? std::string() : ": " + line));
    }
}

} // namespace mirelda

void mireldaInstallTestSeam(MireldaTestSeam seam) {
    mirelda::Locked l;
    // AT_SECURE is nonzero in a set-id process; null is stored there whatever was passed, and
    // checkHook then returns without effect.
    mirelda::g_seam = getauxval(AT_SECURE) ? nullptr : seam;
}
