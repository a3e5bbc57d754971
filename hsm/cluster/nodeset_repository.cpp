// Node-set repository access and the private lock.
#include "hsm/cluster/nodeset_repository.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "hsm/cluster/cluster_query.h"
#include "hsm/cluster/node_instance.h"
#include "hsm/common/hsm_utils.h"
#include "hsm/common/named_locks.h"
#include "hsm/common/program_identity.h"
#include "hsm/common/shell_commands.h"
#include "hsm/rootd/rootd_client.h"
#include "messages/messages.h"
#include "messages/trace.h"
#include "platform/threads.h"

// Keeps this node's private copy of the node set in step with the repository by running the
// administration command as a child process and renaming finished files into place. Readers enter
// through locatePrivateNSR, which compares data versions in isVUDNodeSetCurrent and fetches with
// retrieveVUDNodeSet when they differ. Writers enter through replaceVUDNSR, which publishes
// against the generation seen in that comparison and then installs the same content locally. The
// generation guards publishing, while the data version judges the private copy. Functions that
// take the private lock must be called without it, because it cannot be taken twice by one thread.
static const char trSrcFile[] = __FILE_NAME__;

namespace {

// Stays locked from a successful lock call until unlockPrivateVUDFiles, so it also guards
// serLockHandP. A statically initialised mutex like this one does not support relocking by its
// owner.
pthread_mutex_t NSRMutex = PTHREAD_MUTEX_INITIALIZER;
// Non-null only between taking the lock file and releasing it.
JyxpsFile *serLockHandP = nullptr;

// Exit codes of the command that are treated specially: 3 becomes result 2 of checkPrivateNSR, 16
// makes vrexvudPutHsmdata try again, and 116 is traced there and handed to the caller.
constexpr int VREXVUD_NO_DATA = 3;
constexpr int VREXVUD_BUSY = 16;
constexpr int VREXVUD_OUTDATED = 116;
constexpr time_t BUSY_LIMIT_SECONDS = 180;
constexpr unsigned BUSY_PAUSE_MS = 1000;

std::string configPath(const char *name) { return std::string(NSR_CONFIG_DIR "/") + name; }

// Puts the process id into the name so that processes do not share temporary files: VUDNSRVersion
// with ".tmp2." in process 4711 gives VUDNSRVersion.tmp2.4711. The file lies in the configuration
// directory itself, which lets install rename it within one directory.
std::string pidPath(const char *name, const char *infix) {
    return configPath(name) + infix + std::to_string((unsigned)getpid());
}

// The command's arguments with its path in front.
std::vector<const char *> commandLine(const char *const args[]) {
    std::vector<const char *> argv = {VREXVUD_COMMAND};
    for (const char *const *a = args; *a != nullptr; ++a)
        argv.push_back(*a);
    // No count is passed on, so the null entry marks the end. The vector only borrows the argument
    // pointers; the caller's strings must live until the command has finished.
    argv.push_back(nullptr);
    return argv;
}

// One run of the command; its output (at most size - 1 bytes) in out.
int runOnce(const char *const args[], char *out, int size) {
    std::vector<const char *> argv = commandLine(args);
    return processExecCall(argv.data(), out, size, 0);
}

// The exit code of a wait status, or the signal that ended the child; -1
// when the command did not run or was stopped.
int statusCode(int status) {
    // The value -1 means there is no wait status to decode, so it is sorted out before rt_exit.
    if (status == -1)
        return -1;
    int value = -1;
    int kind = rt_exit(status, &value);
    return kind == 0 || kind == 1 ? value : -1;
}

// A process that is not root has the root daemon do the removal, since the daemon may have created
// the file. A file that is already gone is not reported.
void removeFile(const char *path) {
    int rc = isRootUser() ? unlink(path) : rpcUnlink(path);
    if (rc != 0 && errno != ENOENT)
        TRACE(TR_SM, "%s: cannot remove %s, errno(%d)\n", hsmWhoAmI(nullptr), path, errno);
}

// Writes the whole text and syncs it to disk before reporting success, so that a later rename
// never puts a half-written file in place. On a failure after the open, the file is removed.
bool writeText(const std::string &path, const std::string &text) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0)
        return false;
    size_t done = 0;
    bool ok = true;
    while (ok && done < text.size()) {
        // A write may take fewer bytes than asked for; done moves on by what was accepted and the
        // loop sends the rest. An interrupted call is repeated, and a result of 0 counts as
        // failure, which keeps the loop from spinning.
        ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        ok = n > 0;
        if (ok)
            done += (size_t)n;
    }
    if (ok && fsync(fd) != 0)
        ok = false;
    // Closing can still report a write error, so its result counts as well.
    if (close(fd) != 0)
        ok = false;
    if (!ok)
        unlink(path.c_str());
    return ok;
}

// Reads the source completely into memory before the target is opened, so a read error leaves the
// target untouched.
bool copyFile(const char *from, const std::string &to) {
    int fd = open(from, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return false;
    std::string text;
    char buf[8192];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            close(fd);
            return false;
        }
        if (n == 0)
            break;
        text.append(buf, (size_t)n);
    }
    close(fd);
    return writeText(to, text);
}

// Moves a temporary file over a private file; false (the temporary file
// removed) when that fails.
bool install(const std::string &tmp, const char *name) {
    // A rename within a directory replaces the old file in one step: a reader that opens the name
    // gets either the old content or the new, never a mixture.
    if (rename(tmp.c_str(), configPath(name).c_str()) == 0)
        return true;
    TRACE(TR_SM, "%s: cannot rename %s to %s, errno(%d)\n", hsmWhoAmI(nullptr), tmp.c_str(),
          configPath(name).c_str(), errno);
    unlink(tmp.c_str());
    return false;
}

} // namespace

// Skips blanks and tabs, then wants a digit or a minus sign followed by a digit: " 42\n" gives 42,
// while "+42" and an empty file give -1. A number too large for 64 bits also gives -1. Because a
// failed open gives -1 too, callers that must tell the cases apart pass opened.
int64_t nsrReadVersionFile(const char *path, bool *opened) {
    if (opened != nullptr)
        *opened = false;
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    if (opened != nullptr)
        *opened = true;
    // One byte more than is read, which leaves room for the terminator even when all 1025 bytes
    // arrive.
    char buf[1026] = "";
    ssize_t n = read(fd, buf, 1025);
    close(fd);
    if (n <= 0)
        return -1;
    buf[n] = '\0';
    const char *p = buf;
    while (*p == ' ' || *p == '\t')
        ++p;
    if (!(*p >= '0' && *p <= '9') && !(*p == '-' && p[1] >= '0' && p[1] <= '9'))
        return -1;
    errno = 0;
    long long v = strtoll(p, nullptr, 10);
    return errno == ERANGE ? -1 : (int64_t)v;
}

// Repeats on every status other than 0, whatever the reason, so a lasting refusal costs six runs
// and five pauses. The command's output is discarded; callers decode the returned wait status
// themselves.
int processVREXVUDCall(const char *const args[]) {
    static const char fn[] = "processVREXVUDCall";
    TREnterExit<char> tr(trSrcFile, __LINE__, fn);
    if (!isVREXVUDLocated()) {
        TRACE(TR_SM, "%s: %s is not installed\n", hsmWhoAmI(nullptr), VREXVUD_COMMAND);
        return -1;
    }
    if (args == nullptr || args[0] == nullptr)
        return -1;
    int status = -1;
    for (int run = 0; run < 6; ++run) {
        if (run > 0)
            clusterRetryPause(1000);
        char out[1025];
        status = runOnce(args, out, sizeof out);
        TRACE(TR_SM, "%s: %s %s gave status(%d)\n", fn, VREXVUD_COMMAND, args[0], status);
        if (status == 0)
            break;
    }
    return status;
}

int getNodeNumber() {
    static const char fn[] = "getNodeNumber";
    TREnterExit<char> tr(trSrcFile, __LINE__, fn);
    const char *args[] = {"vudGetNodeNumber", nullptr};
    char out[1025] = "";
    // Looking at the first character rejects empty output and signs or text before the number,
    // which strtol alone would turn into 0 or accept.
    if (!isVREXVUDLocated() || runOnce(args, out, sizeof out) == -1 || out[0] < '0' ||
        out[0] > '9')
        return -1;
    errno = 0;
    long value = strtol(out, nullptr, 10);
    // The limit is SHRT_MAX because instance numbers are kept as int16_t. An answer of "12\n"
    // gives 12, whereas 0 and 40000 give -1.
    if (errno == ERANGE || value <= 0 || value > SHRT_MAX)
        return -1;
    return (int)value;
}

// Takes the private lock itself and holds it over all attempts and the pauses between them, so
// callers must not hold it. A generation of 0 counts as no answer and is tried again.
int64_t vrexvudGetHsmversion(char *target, int refresh) {
    static const char fn[] = "vrexvudGetHsmversion";
    TREnterExit<char> tr(trSrcFile, __LINE__, fn);
    if (!isVREXVUDLocated() || target == nullptr)
        return -1;
    if (lockPrivateVUDFiles() != 0)
        return -1;
    long long value = -1;
    for (int attempt = 0; attempt < 5; ++attempt) {
        char out[1025] = "";
        int rc;
        if (isRootUser()) {
            std::string path = target;
            // With refresh set, the third entry is null and ends the list early; otherwise
            // "norefresh" is passed as the last argument. The other calls that take refresh build
            // their lists the same way.
            const char *args[] = {"vudGetHsmversion", path.c_str(), refresh ? nullptr : "norefresh",
                                  nullptr};
            int status = runOnce(args, out, sizeof out);
            rc = statusCode(status) == 0 ? 0 : -1;
        } else {
            char name[NSR_PATH_SIZE] = "";
            rc = rpcRunVrexvudScript(refresh ? 1 : 2, out, sizeof out, name);
            // The daemon writes to a file of its own choosing. The caller has to read and remove
            // that one, so its name replaces the path passed in.
            if (name[0] != '\0')
                snprintf(target, NSR_PATH_SIZE, "%s", name);
        }
        // Reset on each attempt, so that a number from an earlier run cannot survive a later
        // failure.
        value = -1;
        if (rc == 0 && out[0] >= '0' && out[0] <= '9') {
            errno = 0;
            long long v = strtoll(out, nullptr, 10);
            if (errno != ERANGE)
                value = v;
        }
        TRACE(TR_SM, "%s: attempt %d gave generation(%lld)\n", fn, attempt + 1, value);
        if (value > 0)
            break;
        if (attempt < 4)
            clusterRetryPause(1000);
    }
    if (unlockPrivateVUDFiles() != 0)
        TRACE(TR_SM, "%s: releasing the private lock failed\n", fn);
    return value > 0 ? (int64_t)value : -1;
}

// Counts the configuration servers that are up, then fetches the data into a probe file merely to
// see how the command exits. The private copy is not touched.
int checkPrivateNSR() {
    static const char fn[] = "checkPrivateNSR";
    TREnterExit<char> tr(trSrcFile, __LINE__, fn);
    long servers = -1;
    for (int run = 0; run < 5; ++run) {
        const char *args[] = {"vudGetConfigServerState", nullptr};
        char out[1025] = "";
        // Stays -1 when the command could not be run, which differs from 0, where it ran and no
        // line said "up". Only 0 leads to result 1.
        servers = -1;
        if (isVREXVUDLocated() && runOnce(args, out, sizeof out) != -1) {
            // The lines that say "up".
            servers = 0;
            for (const char *line = out; *line != '\0';) {
                const char *eol = strchr(line, '\n');
                std::string text(line, eol != nullptr ? (size_t)(eol - line) : strlen(line));
                if (text.find("up") != std::string::npos)
                    ++servers;
                line = eol != nullptr ? eol + 1 : line + text.size();
            }
        }
        if (servers == 1)
            break;
    }
    if (servers == 0) {
        TRACE(TR_SM, "%s: the configuration servers are not running\n", fn);
        return 1;
    }
    char nodeSet[1025];
    if (extractNodeSet(nodeSet, sizeof nodeSet) != 0)
        return -1;
    std::string probe = pidPath(NSR_NODESET_FILE, ".tmp1.");
    const char *args[] = {"vudGetHsmdata", nodeSet, probe.c_str(), nullptr};
    int status = processVREXVUDCall(args);
    int rc = -1;
    if (status != -1) {
        int value = -1;
        // Exit code 0 gives 0, 3 gives 2, and any other ending gives -1. As 3 is not 0,
        // processVREXVUDCall has already used up its six runs before 2 is returned.
        if (rt_exit(status, &value) == 0)
            rc = value == 0 ? 0 : value == VREXVUD_NO_DATA ? 2 : -1;
    }
    unlink(probe.c_str());
    TRACE(TR_SM, "%s: returns %d\n", fn, rc);
    return rc;
}

// Asks for the version under one hold of the lock and fetches the data under a second one, because
// vrexvudGetHsmversion locks for itself.
int retrieveVUDNodeSet(int refresh) {
    static const char fn[] = "retrieveVUDNodeSet";
    TREnterExit<char> tr(trSrcFile, __LINE__, fn);
    char nodeSet[1025];
    if (extractNodeSet(nodeSet, sizeof nodeSet) != 0)
        return -1;
    // The version first: data fetched after it is at least as new, so a
    // publish in between makes the copy look outdated, never current.
    char version[NSR_PATH_SIZE];
    snprintf(version, sizeof version, "%s", pidPath(NSR_VERSION_FILE, ".tmp2.").c_str());
    if (vrexvudGetHsmversion(version, refresh) == -1) {
        removeFile(version);
        return -1;
    }
    if (!isRootUser()) {
        // The root daemon wrote the version into a file of its own.
        std::string own = pidPath(NSR_VERSION_FILE, ".tmp2.");
        // The daemon's file is copied into one that this process owns, so that it can be renamed
        // into place below. The original is removed whether or not the copy worked.
        bool ok = copyFile(version, own);
        removeFile(version);
        if (!ok)
            return -1;
        snprintf(version, sizeof version, "%s", own.c_str());
    }
    if (lockPrivateVUDFiles() != 0) {
        removeFile(version);
        return -1;
    }
    std::string data = pidPath(NSR_NODESET_FILE, ".tmp.");
    const char *args[] = {"vudGetHsmdata", nodeSet, data.c_str(), refresh ? nullptr : "norefresh",
                          nullptr};
    int status = processVREXVUDCall(args);
    int rc = -1;
    // The data goes in before the version. If the second rename fails, the old version number
    // remains beside the new data, and the next comparison with a newer repository version leads
    // to another fetch.
    if (status == 0 && install(data, NSR_NODESET_FILE) && install(version, NSR_VERSION_FILE))
        rc = 0;
    // After a successful install these names no longer exist and the calls do nothing; otherwise
    // they clear away the leftovers.
    unlink(data.c_str());
    unlink(version);
    if (unlockPrivateVUDFiles() != 0)
        TRACE(TR_SM, "%s: releasing the private lock failed\n", fn);
    TRACE(TR_SM, "%s: fetch status(%d), returns %d\n", fn, status, rc);
    return rc;
}

bool isVUDNodeSetCurrent(int64_t *generation) {
    static const char fn[] = "isVUDNodeSetCurrent";
    TREnterExit<char> tr(trSrcFile, __LINE__, fn);
    char target[NSR_PATH_SIZE];
    snprintf(target, sizeof target, "%s", pidPath(NSR_VERSION_FILE, ".tmp.").c_str());
    int64_t gen = vrexvudGetHsmversion(target, 1);
    // Stored before any return, so the caller gets the generation even when the copy turns out to
    // be outdated. replaceVUDNSR needs it for the first publish.
    if (generation != nullptr)
        *generation = gen;
    if (gen == -1) {
        removeFile(target);
        return false;
    }
    int64_t repo = nsrReadVersionFile(target, nullptr);
    removeFile(target);
    bool opened = false;
    int64_t mine = nsrReadVersionFile(configPath(NSR_VERSION_FILE).c_str(), &opened);
    TRACE(TR_SM, "%s: repository version(%lld), private version(%lld)\n", fn, (long long)repo,
          (long long)mine);
    if (!opened)
        return false;
    // Two unreadable versions would both be -1 and compare equal, hence the separate tests.
    // Versions are compared for equality only, so a higher private number is not current either.
    return repo != -1 && mine != -1 && repo == mine;
}

int locatePrivateNSR() {
    static const char fn[] = "locatePrivateNSR";
    TREnterExit<char> tr(trSrcFile, __LINE__, fn);
    int64_t generation = -1;
    // The readability test comes first, so a missing copy is fetched without asking for the
    // repository version in vain.
    if (access(configPath(NSR_NODESET_FILE).c_str(), R_OK) == 0 &&
        isVUDNodeSetCurrent(&generation))
        return 0;
    return retrieveVUDNodeSet(1);
}

int vrexvudPutHsmdata(const char *nodeSet, const char *dataFile, const char *versionFile,
                      int64_t generation, int refresh) {
    static const char fn[] = "vrexvudPutHsmdata";
    TREnterExit<char> tr(trSrcFile, __LINE__, fn);
    // With this test switch set, publishing reports success without running the command.
    if (TEST_DISABLENSRUPDATE.set)
        return 0;
    if (!isVREXVUDLocated())
        return -1;
    if (nodeSet == nullptr || dataFile == nullptr || versionFile == nullptr || generation <= 0)
        return -1;
    std::string gen = std::to_string((long long)generation);
    const char *args[] = {"vudPutHsmdata", nodeSet,  dataFile, versionFile,
                          gen.c_str(),     refresh ? nullptr : "norefresh", nullptr};
    if (lockPrivateVUDFiles() != 0)
        return -1;
    time_t start = time(nullptr);
    int code = -1;
    for (;;) {
        char out[1025];
        code = statusCode(runOnce(args, out, sizeof out));
        TRACE(TR_RECOV, "%s: %s vudPutHsmdata gave %d\n", fn, VREXVUD_COMMAND, code);
        // The time is checked after each run, so a busy answer at 179 seconds still gets one more
        // pause and run. The private lock stays held throughout, which makes other users of it
        // wait.
        if (code != VREXVUD_BUSY || time(nullptr) - start >= BUSY_LIMIT_SECONDS)
            break;
        clusterRetryPause(BUSY_PAUSE_MS);
    }
    if (unlockPrivateVUDFiles() != 0)
        TRACE(TR_SM, "%s: releasing the private lock failed\n", fn);
    if (code == VREXVUD_OUTDATED)
        TRACE(TR_RECOV, "%s: the repository changed since generation %lld\n", fn,
              (long long)generation);
    return code;
}

// A copy that is not current is accepted only when the repository holds no data yet (state 2);
// otherwise publishing could overwrite changes this node has not seen.
int replaceVUDNSR(const char *newFile) {
    static const char fn[] = "replaceVUDNSR";
    TREnterExit<char> tr(trSrcFile, __LINE__, fn);
    if (newFile == nullptr)
        return -1;
    char nodeSet[1025];
    if (extractNodeSet(nodeSet, sizeof nodeSet) != 0)
        return -1;
    int64_t generation = -1;
    if (!isVUDNodeSetCurrent(&generation)) {
        int state = checkPrivateNSR();
        if (state != 2) {
            TRACE(TR_SM, "%s: the private copy is outdated or unusable (%d)\n", fn, state);
            return -1;
        }
    }
    bool opened = false;
    int64_t version = nsrReadVersionFile(configPath(NSR_VERSION_FILE).c_str(), &opened);
    if (!opened) {
        // A missing version file means a first publish: counting starts at 0 and version 1 is
        // published. Any other open error stops here, before anything is sent.
        if (errno != ENOENT)
            return -1;
        version = 0;
    } else if (version < 0) {
        return -1;
    }
    int64_t next = version + 1;
    char text[32];
    snprintf(text, sizeof text, "%lld\n", (long long)next);
    std::string versionFile = pidPath(NSR_VERSION_FILE, ".");
    if (!writeText(versionFile, text))
        return -1;
    int rc = vrexvudPutHsmdata(nodeSet, newFile, versionFile.c_str(), generation, 1);
    unlink(versionFile.c_str());
    if (rc != 0) {
        TRACE(TR_SM, "%s: publishing failed with %d\n", fn, rc);
        return -1;
    }
    // The published file and its version become the private copy together.
    if (lockPrivateVUDFiles() != 0) {
        removePrivateNSR();
        return 1;
    }
    std::string data = pidPath(NSR_NODESET_FILE, ".tmp.");
    std::string ver = pidPath(NSR_VERSION_FILE, ".tmp.");
    bool ok = copyFile(newFile, data) && writeText(ver, text) && install(data, NSR_NODESET_FILE) &&
              install(ver, NSR_VERSION_FILE);
    unlink(data.c_str());
    unlink(ver.c_str());
    if (!ok) {
        // Neither file may stay when only one could be installed. They are unlinked directly
        // because removePrivateNSR would try to take the lock already held here.
        unlink(configPath(NSR_NODESET_FILE).c_str());
        unlink(configPath(NSR_VERSION_FILE).c_str());
    }
    if (unlockPrivateVUDFiles() != 0)
        TRACE(TR_SM, "%s: releasing the private lock failed\n", fn);
    return ok ? 0 : 1;
}

void removePrivateNSR() {
    if (lockPrivateVUDFiles() != 0) {
        TRACE(TR_SMLOG, "%s: the private lock cannot be taken to remove the private copy\n",
              hsmWhoAmI(nullptr));
        return;
    }
    for (const char *name : {NSR_NODESET_FILE, NSR_VERSION_FILE}) {
        std::string path = configPath(name);
        if (unlink(path.c_str()) == 0 || errno == ENOENT)
            TRACE(TR_SMLOG, "%s: removed %s\n", hsmWhoAmI(nullptr), path.c_str());
        else
            TRACE(TR_SMLOG, "%s: cannot remove %s, errno(%d)\n", hsmWhoAmI(nullptr), path.c_str(),
                  errno);
    }
    unlockPrivateVUDFiles();
}

// The mutex comes first to order the threads of this process, then the lock file orders the
// processes. On failure the mutex is released again, so only a caller that got 0 may unlock.
int lockPrivateVUDFiles() {
    psMutexLock(&NSRMutex, 1);
    JyxpsFile *handle = nullptr;
    int rc = serAcquireSysLock(NSR_CONFIG_DIR, "/" NSR_LOCK_FILE, Waiting, LockExclusive, &handle, 1);
    if (rc != 0) {
        TRACE(TR_SM, "%s: locking %s failed with %d\n", "lockPrivateVUDFiles",
              NSR_CONFIG_DIR "/" NSR_LOCK_FILE, rc);
        psMutexUnlock(&NSRMutex);
        return rc;
    }
    serLockHandP = handle;
    return 0;
}

// Only the lock file is tried without waiting; the mutex is taken as in lockPrivateVUDFiles and
// kept over all five attempts.
int tryToLockPrivateVUDFiles() {
    psMutexLock(&NSRMutex, 1);
    int rc = -1;
    for (int attempt = 0; attempt < 5; ++attempt) {
        JyxpsFile *handle = nullptr;
        rc = serAcquireSysLock(NSR_CONFIG_DIR, "/" NSR_LOCK_FILE, NoWaiting, LockExclusive, &handle,
                               1);
        if (rc == 0) {
            serLockHandP = handle;
            return 0;
        }
    }
    TRACE(TR_SM, "%s: %s is held elsewhere (%d)\n", "tryToLockPrivateVUDFiles",
          NSR_CONFIG_DIR "/" NSR_LOCK_FILE, rc);
    psMutexUnlock(&NSRMutex);
    return rc;
}

// Forgets the handle and frees the mutex even when releasing the lock file fails, so the result
// only informs the caller and the call must not be repeated.
int unlockPrivateVUDFiles() {
    int rc = 0;
    if (serLockHandP != nullptr) {
        rc = serReleaseSysLock(serLockHandP);
        serLockHandP = nullptr;
    }
    psMutexUnlock(&NSRMutex);
    return rc;
}

int resetNSRLocks() {
    const char *path = NSR_CONFIG_DIR "/" NSR_LOCK_FILE;
    struct stat st;
    if (lstat(path, &st) == 0)
        unlink(path);
    // The second look decides, not the result of unlink, so a file that was never there also
    // counts as success.
    if (lstat(path, &st) == 0 || errno != ENOENT)
        return -1;
    nlfprintf(stdout, 9408, hsmWhoAmI(nullptr), path);
    return 0;
}
