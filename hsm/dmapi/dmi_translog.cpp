// Transaction files of migrations and recalls and the recovery of the files
// they name.
#include "foundation/strings.h"
#include "hsm/dmapi/dmi_translog.h"

#include <cerrno>
#include <atomic>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <pthread.h>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "fileio/dir_object.h"
#include "hsm/cluster/node_instance.h"
#include "hsm/common/hsm_utils.h"
#include "hsm/common/program_identity.h"
#include "hsm/common/server_list_interface.h"
#include "hsm/dmapi/dmi_answer.h"
#include "hsm/dmapi/dmi_file_state.h"
#include "hsm/dmapi/dmi_migrate.h"
#include "hsm/dmapi/dmi_regions.h"
#include "hsm/dmapi/dmi_reserved_space.h"
#include "hsm/dmapi/dmi_session_ids.h"
#include "hsm/dmapi/dmi_session_log.h"
#include "hsm/dmapi/dmi_state_file.h"
#include "hsm/dmapi/mig_record.h"
#include "hsm/dmapi/xdsmapi.h"
#include "hsm/rootd/jyxps_file_ops.h"
#include "hsm/rootd/rootd_client.h"
#include "foundation/guarded_memory.h"
#include "messages/trace.h"
#include "options/global_options.h"
#include "options/option_object.h"
#include "platform/threads.h"

static const char trSrcFile[] = "dmirecov";

namespace {

constexpr const char *LOG_DIR = "/.Tarnwell/logdir";
constexpr size_t HEX_SIZE = 69;

const char *who() {
    return hsmWhoAmI(nullptr);
}

bool absent(int err) {
    return err == ENOENT || err == EHOSTDOWN;
}

bool exclusiveProgram() {
    const char *me = who();
    return strcmp(me, "vudmigrate") == 0 || strcmp(me, "vudautomig") == 0;
}

bool isAutomig() {
    return strcmp(who(), "vudautomig") == 0;
}

unsigned maxMigrators() {
    unsigned n = optionsP != nullptr ? optionsP->maxmigrators : 5;
    if (n < 1)
        n = 1;
    if (n > 20)
        n = 20;
    return n;
}

bool formatted(char *buffer, size_t size, const char *format, ...)
    __attribute__((format(printf, 3, 4)));
bool formatted(char *buffer, size_t size, const char *format, ...) {
    va_list ap;
    va_start(ap, format);
    int n = vsnprintf(buffer, size, format, ap);
    va_end(ap);
    if (n < 0 || static_cast<size_t>(n) >= size) {
        if (size > 0)
            buffer[0] = '\0';
        errno = ENAMETOOLONG;
        return false;
    }
    return true;
}

bool spareName(const char *fsName, unsigned n, char *buffer, size_t size) {
    return formatted(buffer, size, "%s%s/.mig%u", fsName, LOG_DIR, n);
}


// Opens (creates) the transaction file without following a link; an
// existing regular file is accepted when exclusive is false.
// The transaction files this process made, each kept open with a shared
// lock while it stands: a file whose lock anyone can take is one whose
// maker died in the middle (dmiTransRecoverOrphans).
pthread_mutex_t heldMutex = PTHREAD_MUTEX_INITIALIZER;
struct Held {
    int fd;
    bool own; // made by this process under a name of its own (no one else holds it)
};
std::map<std::string, Held> &heldFiles() {
    static std::map<std::string, Held> *files = new std::map<std::string, Held>();
    return *files;
}
// The directories of the held files, each with the number it holds: a
// removal finds its log among a few directories, not among every log.
std::map<std::string, size_t> &heldDirs() {
    static std::map<std::string, size_t> *dirs = new std::map<std::string, size_t>();
    return *dirs;
}
std::string dirOf(const char *path) {
    const char *slash = strrchr(path, '/');
    return slash != nullptr ? std::string(path, static_cast<size_t>(slash - path)) : ".";
}
// Under heldMutex: the held file at it goes from the list.
void eraseHeld(std::map<std::string, Held>::iterator it) {
    auto d = heldDirs().find(dirOf(it->first.c_str()));
    if (d != heldDirs().end() && --d->second == 0)
        heldDirs().erase(d);
    heldFiles().erase(it);
}
void keepHeld(const char *path, int fd, bool own = false) {
    pthread_mutex_lock(&heldMutex);
    auto it = heldFiles().find(path);
    if (it != heldFiles().end()) {
        if (it->second.fd > 0)
            close(it->second.fd);
        it->second = Held{fd, own};
    } else {
        heldFiles().emplace(path, Held{fd, own});
        heldDirs()[dirOf(path)]++;
    }
    pthread_mutex_unlock(&heldMutex);
}
// The path of the log of the handle (its hexadecimal form hex) and kind
// that this process made and holds on the file system fsName, in the
// translog directory of whichever node number it was made under; false
// when it holds none.  Its removal then takes the file it made, and needs
// no look at the node's number.
bool heldLogPath(const char *fsName, const char *hex, int kind, char *path, size_t size) {
    const std::string dir = std::string(fsName) + LOG_DIR + "/translog";
    const std::string name = std::string("/") + hex + (kind == DMI_TRANS_MIG ? ".mig" : ".rec");
    bool found = false;
    pthread_mutex_lock(&heldMutex);
    for (auto d = heldDirs().lower_bound(dir);
         !found && d != heldDirs().end() && d->first.compare(0, dir.size(), dir) == 0; ++d) {
        const std::string &numbered = d->first;
        size_t from = dir.size(), to = numbered.size();
        bool number = from < to;
        for (size_t i = from; i < to; i++)
            number = number &&
                     ((numbered[i] >= '0' && numbered[i] <= '9') || (i == from && numbered[i] == '-'));
        if (!number)
            continue;
        const std::string held = numbered + name;
        if (heldFiles().count(held) != 0 && held.size() < size) {
            memcpy(path, held.c_str(), held.size() + 1);
            found = true;
        }
    }
    pthread_mutex_unlock(&heldMutex);
    return found;
}
// Whether this process holds the log at path under a name it made.
bool heldAsOwn(const char *path) {
    pthread_mutex_lock(&heldMutex);
    auto it = heldFiles().find(path);
    bool own = it != heldFiles().end() && it->second.fd >= 0 && it->second.own;
    pthread_mutex_unlock(&heldMutex);
    return own;
}
void dropHeld(const char *path) {
    pthread_mutex_lock(&heldMutex);
    auto it = heldFiles().find(path);
    if (it != heldFiles().end()) {
        close(it->second.fd);
        eraseHeld(it);
    }
    pthread_mutex_unlock(&heldMutex);
}

// Spare logs of "vudmigrate": the log of a migration that is done is
// renamed to a spare name of this process and kept open and locked, and
// the next log made in its directory is that spare renamed to its name.
// A migration then costs two renames where it took a create, a lock, a
// rename, an unlink and a close.  The spare's name ends in DMI_TRANS_SPARE
// and names no handle, so no recovery takes it for a transaction file; a
// spare whose lock anyone can take was left by a process that died, and
// the recoveries remove it.  The spares go at the process's exit; a
// child made by fork has none (its copies of their descriptors closed).
// A directory keeps as many spares as the logs a migration holds at once:
// the files of a full stub queue (64) or of a grouped transaction, whose
// logs are all made before the first is removed.  With fewer, the rest of
// a queue's logs were made new and unlinked.  A spare is the descriptor its
// log held, so the spares never hold more descriptors than the logs did at
// their most; the bound keeps a run after one large transaction from
// holding its descriptors and names to the end.
constexpr size_t MAX_SPARES = 256; // a directory's
struct Spare {
    std::string path;
    int fd;
};
// Each directory's spares, the oldest first.
std::map<std::string, std::deque<Spare>> &spares() {
    static auto *lists = new std::map<std::string, std::deque<Spare>>();
    return *lists;
}
unsigned long spareCount = 0;
pid_t spareOwner = 0;

void dropSparesAtExit() {
    // A thread in the middle of a log's change keeps them: a recovery
    // removes them once this process is gone.
    if (pthread_mutex_trylock(&heldMutex) != 0)
        return;
    if (spareOwner == getpid())
        for (const auto &[dir, list] : spares())
            for (const Spare &s : list) {
                unlink(s.path.c_str());
                close(s.fd);
            }
    spares().clear();
    pthread_mutex_unlock(&heldMutex);
}
void forgetSparesInChild() {
    // The child's copies only: the names and locks stay the parent's.
    for (const auto &[dir, list] : spares())
        for (const Spare &s : list)
            close(s.fd);
    spares().clear();
    spareOwner = 0;
}

bool recyclesLogs() {
    return strcmp(who(), "vudmigrate") == 0;
}

// ----- Removals made beside the migration ----------------------------------
//
// A log's removal (its rename to a spare) costs about as much as its
// making; the migration command hands the removals of its stubbed files'
// logs to a thread of their own.  The making of any log finishes every
// removal handed over first (in the thread that makes it, beside the
// remover), so that each log is made as before: from the spare of a log
// removed earlier, never beside an earlier log of the same file.  A
// process that exits finishes them first; one killed leaves them as a kill
// just after the stub step did: logs of stubs, which recovery removes.
struct Removals {
    std::mutex mu;
    std::condition_variable work; // for the remover
    std::condition_variable idle; // for those who wait for the removals to end
    std::deque<std::string> paths;
    unsigned busy = 0; // removals under way outside the lock
    bool threadUp = false;
    // An interrupted end: the remover begins no removal more (told without
    // the lock, which a thread held in the signal's handler may keep).
    std::atomic<bool> stopping{false};
    std::atomic<int> removing{0}; // the remover's removal under way
};
Removals &removals() {
    static Removals *r = new Removals(); // never destroyed: the thread may outlive exit's work
    return *r;
}

void removeLogAt(const char *path);
int replenishAutomigSpare(const char *fsName);

// Makes the removal of the path taken out of the list; under r.mu (held
// by l), released meanwhile.
void removeTaken(Removals &r, std::unique_lock<std::mutex> &l) {
    std::string path = std::move(r.paths.front());
    r.paths.pop_front();
    r.busy++;
    l.unlock();
    removeLogAt(path.c_str());
    l.lock();
    r.busy--;
    if (r.busy == 0 && r.paths.empty())
        r.idle.notify_all();
}

void *removerMain(void *) {
    Removals &r = removals();
    std::unique_lock<std::mutex> l(r.mu);
    for (;;) {
        r.work.wait(l, [&] { return !r.paths.empty(); });
        r.removing.fetch_add(1);
        if (r.stopping.load()) {
            r.removing.fetch_sub(1);
            l.unlock();
            for (;;)
                pause(); // the process ends; every signal is blocked here
        }
        removeTaken(r, l);
        r.removing.fetch_sub(1);
    }
    return nullptr;
}

// Every removal handed over is made when this returns.
void finishRemovals() {
    Removals &r = removals();
    std::unique_lock<std::mutex> l(r.mu);
    while (!r.paths.empty())
        removeTaken(r, l);
    r.idle.wait(l, [&] { return r.busy == 0 && r.paths.empty(); });
}

void forgetRemovalsInChild() {
    // The parent's removals stay the parent's; the child has no remover.
    // The conditions are made anew: the parent's remover waits on them,
    // and a signal in the child would wait for that waiter for ever.
    Removals &r = removals();
    new (&r.work) std::condition_variable();
    new (&r.idle) std::condition_variable();
    r.paths.clear();
    r.busy = 0;
    r.threadUp = false;
    r.stopping.store(false);
    r.removing.store(0);
}

// At exit: the removals are finished, then the spares go.  In a child made
// by fork: no spare and no removal of the parent's.
void handleSparesAtExitAndFork() {
    static pthread_once_t once = PTHREAD_ONCE_INIT;
    pthread_once(&once, [] {
        // The remover may be changing the lists as another thread forks:
        // the child gets them whole.
        pthread_atfork(
            [] {
                removals().mu.lock();
                pthread_mutex_lock(&heldMutex);
            },
            [] {
                pthread_mutex_unlock(&heldMutex);
                removals().mu.unlock();
            },
            [] {
                pthread_mutex_unlock(&heldMutex);
                removals().mu.unlock();
                forgetSparesInChild();
                forgetRemovalsInChild();
            });
        atexit(dropSparesAtExit);
        atexit(finishRemovals); // run before dropSparesAtExit
    });
}

// Hands the removal of path to the remover; false when it cannot be
// (no thread): the caller removes it.
bool removeSoon(const char *path) {
    handleSparesAtExitAndFork();
    Removals &r = removals();
    std::lock_guard<std::mutex> g(r.mu);
    if (!r.threadUp) {
        // Detached, taking no signal: they stay the main thread's.
        ThreadCreate create;
        create.start = removerMain;
        if (psThreadCreateNoSignals(&create) != 0)
            return false;
        r.threadUp = true;
    }
    r.paths.emplace_back(path);
    r.work.notify_one();
    return true;
}

// Whether a spare of dir is kept.
bool spareIn(const char *dir) {
    pthread_mutex_lock(&heldMutex);
    auto it = spares().find(dir);
    bool kept = it != spares().end() && !it->second.empty();
    pthread_mutex_unlock(&heldMutex);
    return kept;
}

// A spare of path's directory, taken out of the list: its descriptor, or
// -1 (none kept).  *name gets its path.
int takeSpare(const char *path, std::string *name) {
    std::string dir = dirOf(path);
    int fd = -1;
    pthread_mutex_lock(&heldMutex);
    auto it = spares().find(dir);
    if (it != spares().end() && !it->second.empty()) {
        fd = it->second.front().fd;
        *name = it->second.front().path;
        it->second.pop_front();
        if (it->second.empty())
            spares().erase(it);
    }
    pthread_mutex_unlock(&heldMutex);
    return fd;
}
void putSpare(const std::string &dir, const std::string &name, int fd) {
    pthread_mutex_lock(&heldMutex);
    spares()[dir].push_back(Spare{name, fd});
    pthread_mutex_unlock(&heldMutex);
}

// Keeps the log at path, made by this process and held by fd, as a spare
// of its directory: true when it is one now (the name gone), false when
// it was left as it was.
bool keepAsSpare(const char *path, int fd) {
    handleSparesAtExitAndFork();
    std::string dir = dirOf(path);
    pthread_mutex_lock(&heldMutex);
    if (spareOwner == 0)
        spareOwner = getpid();
    auto list = spares().find(dir);
    size_t kept = list != spares().end() ? list->second.size() : 0;
    unsigned long n = ++spareCount;
    pid_t owner = spareOwner;
    pthread_mutex_unlock(&heldMutex);
    if (kept >= MAX_SPARES)
        return false;
    char name[PATH_MAX];
    if (!formatted(name, sizeof name, "%s/%ld-%lu%s", dir.c_str(), static_cast<long>(owner), n,
                   DMI_TRANS_SPARE) ||
        renameat2(AT_FDCWD, path, AT_FDCWD, name, RENAME_NOREPLACE) != 0)
        return false;
    putSpare(dir, name, fd);
    return true;
}

// The removal of a log this process made as a spare's: true when it is
// one now.
bool removedAsSpare(const char *path) {
    pthread_mutex_lock(&heldMutex);
    auto it = heldFiles().find(path);
    Held held = it != heldFiles().end() ? it->second : Held{-1, false};
    if (held.fd >= 0 && held.own)
        eraseHeld(it);
    pthread_mutex_unlock(&heldMutex);
    if (held.fd < 0 || !held.own)
        return false;
    if (keepAsSpare(path, held.fd))
        return true;
    keepHeld(path, held.fd, true);
    return false;
}

// Removes the spare log name of dir when its maker is gone (its lock free).
// True when it was one and is gone.
bool dropDeadSpare(const char *dir, const char *name) {
    size_t n = strlen(name), s = strlen(DMI_TRANS_SPARE);
    if (n <= s || strcmp(name + n - s, DMI_TRANS_SPARE) != 0)
        return false;
    char path[PATH_MAX];
    if (!formatted(path, sizeof path, "%s/%s", dir, name))
        return false;
    int fd = open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return false;
    struct stat locked, named;
    bool dead = dmiLogLockedAsOrphan(fd) && fstat(fd, &locked) == 0 &&
                lstat(path, &named) == 0 && locked.st_dev == named.st_dev &&
                locked.st_ino == named.st_ino && unlink(path) == 0;
    close(fd);
    if (dead)
        TRACE(TR_RECOV, "%s: the spare log %s of a process that is gone is removed\n", who(), path);
    return dead;
}
// A descriptor of path, locked shared; -1 when it cannot be opened.
int openHeld(const char *path, int flags) {
    int fd = open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | flags, 0600);
    if (fd >= 0 && flock(fd, LOCK_SH) != 0) {
        int err = errno;
        close(fd);
        errno = err;
        return -1;
    }
    return fd;
}

// A descriptor of the log standing at path, once no recovery holds it:
// a recovery (the recall daemon's look for orphans, a scan's) locks a log
// exclusively and lets go within moments, removing it or leaving it; a
// migration locks its own shared.  A migrator that went on beside a log a
// recovery holds would mark its file in migration with no log of its own,
// and the recovery would take that mark for the dead maker's.  Waited for
// up to 2 s; -1 when the log is gone meanwhile.
int openLogAfterItsRecovery(const char *path) {
    for (int tries = 0;; tries++) {
        int fd = open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0)
            return -1;
        if (tries >= 40 || flock(fd, LOCK_SH | LOCK_NB) == 0 || errno != EWOULDBLOCK) {
            flock(fd, LOCK_UN);
            return fd;
        }
        close(fd);
        if (tries == 0)
            TRACE(TR_SM, "%s: the log %s is being recovered: waited for\n", who(), path);
        usleep(50000);
    }
}

// A process that is not root makes it through the file object and so the
// root daemon: the log directory is root's, and the file becomes the user's
// (its maker holds no lock on it, so it is never taken for an orphan's).
int createLogFile(const char *path, bool exclusive) {
    if (jyxpsRpcNeeded(path))
        return jyxpsCreateEmpty(path, exclusive, 0600);
    if (exclusive) {
        // Made under a name of its own and locked before it gets its name,
        // so that no one finds it without its maker's lock: a spare of this
        // process, or a new file.
        std::string made;
        int fd = recyclesLogs() ? takeSpare(path, &made) : -1;
        bool spare = fd >= 0;
        if (spare &&
            renameat2(AT_FDCWD, made.c_str(), AT_FDCWD, path, RENAME_NOREPLACE) == 0) {
            TRACE(TR_SM, "%s: the spare log %s is %s\n", who(), made.c_str(), path);
            keepHeld(path, fd, true);
            return 0;
        }
        if (spare && errno != EEXIST) {
            // Gone from under its name (its directory removed, say): a new
            // file instead.
            close(fd);
            spare = false;
        }
        if (!spare) {
            made = std::string(path) + "-" + std::to_string(getpid()) + ".new";
            fd = openHeld(made.c_str(), O_CREAT | O_EXCL);
            if (fd < 0)
                return -1;
        }
        if (renameat2(AT_FDCWD, made.c_str(), AT_FDCWD, path, RENAME_NOREPLACE) != 0) {
            int err = errno;
            // A log whose lock anyone can take was left by a migrator that
            // died, of a file it no longer marks (the migrators check the
            // state before they make the log), which recovery would only
            // remove.  Kept, it would stand unheld beside this migration,
            // and the recall daemon's look for orphans would undo this
            // migration's mark as the dead one's.  It is replaced while its
            // lock is held here, so no recovery is in the middle of it.
            int old = err == EEXIST ? openLogAfterItsRecovery(path) : -1;
            if (old >= 0 && dmiLogLockedAsOrphan(old) &&
                rename(made.c_str(), path) == 0) {
                close(old);
                TRACE(TR_SM, "%s: the log %s a dead migrator left is replaced\n", who(), path);
                keepHeld(path, fd, true);
                return 0;
            }
            // Removed by its recovery while this process waited.
            if (err == EEXIST && old < 0 &&
                renameat2(AT_FDCWD, made.c_str(), AT_FDCWD, path, RENAME_NOREPLACE) == 0) {
                TRACE(TR_SM, "%s: the log %s is made after its old one's recovery\n", who(), path);
                keepHeld(path, fd, true);
                return 0;
            }
            if (old >= 0)
                close(old);
            if (spare) {
                // The spare stays one.
                putSpare(dirOf(path), made, fd);
            } else {
                close(fd);
                unlink(made.c_str());
            }
            errno = err;
            return -1;
        }
        keepHeld(path, fd, true);
        return 0;
    }
    int fd = openHeld(path, O_CREAT | O_EXCL);
    if (fd >= 0) {
        keepHeld(path, fd);
        return 0;
    }
    int err = errno;
    if (err == EEXIST) {
        struct stat st;
        if (lstat(path, &st) == 0 && S_ISREG(st.st_mode)) {
            if ((fd = openHeld(path, 0)) >= 0)
                keepHeld(path, fd);
            return 0;
        }
        errno = EEXIST;
        return -1;
    }
    errno = err;
    return -1;
}

void log9507(uint64_t sid, const xdsm_handle_t &handle, dm_token_t token, int err) {
    char s[DMI_ID_TEXT_SIZE], t[DMI_ID_TEXT_SIZE];
    trNlsLogPrintf(trSrcFile, __LINE__, static_cast<unsigned char>(TR_DMI | 2), 9507, who(),
                   dmiSessionIDToString(sid, s), handleHexString(&handle),
                   dmiTokenToString(token, t), strerror(err));
    errno = err;
}

void log9516(uint64_t sid, int err) {
    char s[DMI_ID_TEXT_SIZE];
    trNlsLogPrintf(trSrcFile, __LINE__, static_cast<unsigned char>(TR_DMI | 2), 9516, who(),
                   dmiSessionIDToString(sid, s), strerror(err));
    errno = err;
}

void log9521(uint64_t sid, const xdsm_handle_t &handle, dm_token_t token, int err) {
    char s[DMI_ID_TEXT_SIZE], t[DMI_ID_TEXT_SIZE];
    trNlsLogPrintf(trSrcFile, __LINE__, static_cast<unsigned char>(TR_DMI | 2), 9521, who(),
                   dmiSessionIDToString(sid, s), handleHexString(&handle),
                   dmiTokenToString(token, t), strerror(err));
    errno = err;
}

void log9511(uint64_t sid, const xdsm_handle_t &handle, dm_token_t token, int err) {
    char s[DMI_ID_TEXT_SIZE], t[DMI_ID_TEXT_SIZE];
    trNlsLogPrintf(trSrcFile, __LINE__, static_cast<unsigned char>(TR_DMI | 2), 9511, who(),
                   dmiSessionIDToString(sid, s), "<NA>", handleHexString(&handle),
                   dmiTokenToString(token, t), strerror(err));
    errno = err;
}

void releaseAndAnswer(uint64_t sid, const xdsm_handle_t &handle, dm_token_t token, int err,
                      const char *caller) {
    dmiRequestRight(sid, handle, token, DM_RIGHT_NULL, 1, caller);
    if (err == 0)
        dmiRespondEventOk(sid, token);
    else
        dmiRespondEventAbort(sid, token, err);
}

// Whether a recall of the file goes on on this node: its recall log stands
// and its maker (a recall worker) still holds it.  A recall marks the file
// in progress under the exclusive right and drops the right for the data's
// transfer, so under that right the mark of a live recall reads like the
// one a migration leaves; only the held log tells them apart.
bool recallGoesOn(const char *fsName, const xdsm_handle_t &handle) {
    char path[PATH_MAX];
    if (fsName == nullptr ||
        !dmiTransFilePath(fsName, getMyInstanceNo(), handle, DMI_TRANS_REC, path, sizeof path))
        return false;
    int fd = open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return false;
    struct stat st;
    bool held = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
                flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    close(fd);
    return held;
}

} // namespace

// ----- Names ---------------------------------------------------------------

bool dmiTransDirPath(const char *fsName, int16_t node, char *buffer, size_t size) {
    if (fsName == nullptr || buffer == nullptr) {
        errno = EINVAL;
        return false;
    }
    return formatted(buffer, size, "%s%s/translog%d", fsName, LOG_DIR, static_cast<int>(node));
}

bool dmiTransFilePath(const char *fsName, int16_t node, const xdsm_handle_t &handle, int kind,
                      char *buffer, size_t size) {
    char hex[HEX_SIZE];
    handleToHexString(handle, hex, sizeof hex);
    if (hex[0] == '\0') {
        if (buffer != nullptr && size > 0)
            buffer[0] = '\0';
        errno = EINVAL;
        return false;
    }
    char dir[PATH_MAX];
    if (!dmiTransDirPath(fsName, node, dir, sizeof dir))
        return false;
    return formatted(buffer, size, "%s/%s%s", dir, hex, kind == DMI_TRANS_MIG ? ".mig" : ".rec");
}

int dmiTransParseName(const char *name, size_t nameLen, uint8_t *handle, size_t *handleLen) {
    if (handleLen != nullptr)
        *handleLen = 0;
    if (name == nullptr)
        return 0;
    nameLen = strnlen(name, nameLen);
    size_t dot = nameLen;
    for (size_t i = nameLen; i > 0; i--)
        if (name[i - 1] == '.') {
            dot = i - 1;
            break;
        }
    if (dot == nameLen || nameLen - dot != 4)
        return 0;
    int kind = 0;
    if (memcmp(name + dot, ".mig", 4) == 0)
        kind = DMI_TRANS_MIG;
    else if (memcmp(name + dot, ".rec", 4) == 0)
        kind = DMI_TRANS_REC;
    else
        return 0;
    // The part before the extension names a handle only when it is an even
    // number of 2 to 64 hexadecimal digits.
    if (dot < 2 || dot > 2 * DMI_TRANS_MAX_CONTENT || dot % 2 != 0)
        return kind;
    for (size_t i = 0; i < dot; i++)
        if (HexDigitValue(name[i]) < 0)
            return kind;
    if (handle != nullptr && handleLen != nullptr) {
        for (size_t i = 0; i < dot / 2; i++)
            handle[i] =
                static_cast<uint8_t>(HexDigitValue(name[2 * i]) << 4 | HexDigitValue(name[2 * i + 1]));
        *handleLen = dot / 2;
    }
    return kind;
}

// ----- Creating and removing ----------------------------------------------

int dmiTransCreateInfo(const char *fsName, xdsm_handle_t &handle, int kind) {
    const char *fn = "dmiTransCreateInfo";
    bool exclusive = exclusiveProgram();
    const char *modeText = exclusive ? "OpenNonExisting" : "OpenAlways";
    if (optionsP == nullptr) {
        TRACE(TR_SM, "%s: dmiTransCreateInfo: the option block is unavailable!\n", who());
        errno = EINVAL;
        return -1;
    }
    if (fsName == nullptr) {
        errno = EINVAL;
        return -1;
    }
    char hex[HEX_SIZE];
    handleToHexString(handle, hex, sizeof hex);
    if (hex[0] == '\0') {
        errno = EINVAL;
        TRACE(TR_SM, "%s: dmiTransCreateInfo(%s): handleToString failed, errno(%d), reason(%s).\n",
              who(), fsName, errno, strerror(errno));
        return -1;
    }
    int16_t node = getMyInstanceNo();
    char dir[PATH_MAX], path[PATH_MAX];
    if (!dmiTransDirPath(fsName, node, dir, sizeof dir) ||
        !dmiTransFilePath(fsName, node, handle, kind, path, sizeof path))
        return -1;
    // The removals handed over are made first: their spares serve, and
    // no earlier log of this file stands beside the new one.
    if (exclusive && recyclesLogs())
        finishRemovals();
    // A spare kept in the directory stands for it: it is made (again) only
    // when the spare's rename finds it gone.
    const bool spareKept = exclusive && recyclesLogs() && spareIn(dir);
    auto makeDir = [&] {
        JyxpsDir d;
        if (d.MakeDir(dir, 02770) != 0) {
            int err = errno;
            TRACE(TR_SM, "(%s:%s): failed to open directory: %s, errno: %d\n", who(), fn, dir, err);
            errno = err != 0 ? err : EIO;
            return false;
        }
        return true;
    };
    if (!spareKept && isRootUser() && !makeDir())
        return -1;
    if (isAutomig()) {
        for (unsigned n = 1; n <= maxMigrators(); n++) {
            if (access(path, F_OK) == 0) {
                TRACE(TR_SM, "%s: dmiTransCreateInfo: %s already exists, bail out!\n", who(), path);
                errno = EEXIST;
                return -1;
            }
            char spare[PATH_MAX];
            if (!spareName(fsName, n, spare, sizeof spare))
                break;
            // Never replaces a transaction file that appeared meanwhile;
            // locked before it gets its name.
            int held = openHeld(spare, 0);
            if (held >= 0 && renameat2(AT_FDCWD, spare, AT_FDCWD, path, RENAME_NOREPLACE) == 0) {
                TRACE(TR_SM, "%s: dmiTransCreateInfo(%s): (%s) renamed to (%s) successfully!\n",
                      who(), fsName, spare, path);
                keepHeld(path, held);
                return 0;
            }
            int err = errno;
            if (held >= 0)
                close(held);
            if (err == EEXIST) {
                errno = EEXIST;
                return -1;
            }
            TRACE(TR_SM,
                  "%s: dmiTransCreateInfo(%s): rename(%s)(%s) failed, errno(%d), reason(%s)!\n",
                  who(), fsName, spare, path, err, strerror(err));
        }
        dmiFreeSpaceReserved(fsName, 1);
    }
    int rc = createLogFile(path, exclusive);
    if (rc != 0 && errno == ENOENT && spareKept) {
        if (!makeDir())
            return -1;
        rc = createLogFile(path, exclusive);
    }
    if (rc != 0 && errno == ENOSPC) {
        TRACE(TR_SM,
              "%s: dmiTransCreateInfo(%s): failed to open trans file(%s), mode(%s), errno(%d), "
              "reason(%s).\n",
              who(), fsName, path, modeText, errno, strerror(errno));
        dmiFreeSpaceReserved(fsName, 1);
        rc = createLogFile(path, exclusive);
    }
    if (rc != 0) {
        int err = errno;
        TRACE(TR_SM,
              "%s: dmiTransCreateInfo(%s): failed to open trans file(%s), mode(%s), errno(%d), "
              "reason(%s).\n",
              who(), fsName, path, modeText, err, strerror(err));
        errno = err;
        return -1;
    }
    TRACE(TR_SM, "%s: dmiTransCreateInfo(%s): trans file(%s) has been created successfully.\n",
          who(), fsName, path);
    return 0;
}

int dmiTransRemoveInfo(const char *fsName, xdsm_handle_t &handle, int kind) {
    char path[PATH_MAX], hex[HEX_SIZE];
    if (fsName != nullptr)
        handleToHexString(handle, hex, sizeof hex);
    // The log this process made goes, under the node number it was made
    // with; another's under the node's number now.
    if (fsName == nullptr ||
        (!(hex[0] != '\0' && heldLogPath(fsName, hex, kind, path, sizeof path)) &&
         !dmiTransFilePath(fsName, getMyInstanceNo(), handle, kind, path, sizeof path))) {
        int err = errno;
        TRACE(TR_SM, "%s: dmiTransRemoveInfo(%s): handleToString failed, errno(%d), reason(%s).\n",
              who(), fsName != nullptr ? fsName : "", err, strerror(err));
        errno = err;
        return -1;
    }
    if (recyclesLogs())
        finishRemovals(); // none of them is made twice
    removeLogAt(path);
    if (isAutomig())
        return replenishAutomigSpare(fsName);
    return 0;
}

void dmiTransFinishRemovals() {
    finishRemovals();
}

void dmiTransStopRemovals() {
    Removals &r = removals();
    r.stopping.store(true);
    for (int i = 0; i < 200 && r.removing.load() != 0; i++)
        usleep(5000);
}

int dmiTransRemoveInfoSoon(const char *fsName, xdsm_handle_t &handle, int kind) {
    char path[PATH_MAX], hex[HEX_SIZE];
    // Only a log this process made and holds, under its own name, as a
    // root migration command makes them: a spare in the making.
    if (fsName == nullptr || !recyclesLogs() || !isRootUser())
        return dmiTransRemoveInfo(fsName, handle, kind);
    handleToHexString(handle, hex, sizeof hex);
    if (hex[0] == '\0' || !heldLogPath(fsName, hex, kind, path, sizeof path) ||
        !heldAsOwn(path) || !removeSoon(path))
        return dmiTransRemoveInfo(fsName, handle, kind);
    TRACE(TR_SM, "%s: dmiTransRemoveInfoSoon(%s): handed to the remover.\n", who(), path);
    return 0;
}

namespace {

void removeLogAt(const char *path) {
    if (recyclesLogs() && removedAsSpare(path)) {
        TRACE(TR_SM, "%s: dmiTransRemoveInfo(%s) succeeded (kept as a spare).\n", who(), path);
        return;
    }
    if (jyxpsUnlink(path) != 0) {
        int err = errno;
        TRACE(TR_SM, "%s: dmiTransRemoveInfo(%s) unlink failed due to errno(%d), reason(%s).\n",
              who(), path, err, strerror(err));
    } else {
        TRACE(TR_SM, "%s: dmiTransRemoveInfo(%s) succeeded.\n", who(), path);
    }
    dropHeld(path);
}

// "vudautomig" makes the first missing spare again.
int replenishAutomigSpare(const char *fsName) {
    if (optionsP == nullptr) {
        TRACE(TR_SM, "%s: dmiTransRemoveInfo: the option block is unavailable!\n", who());
        errno = EINVAL;
        return -1;
    }
    for (unsigned n = 1; n <= maxMigrators(); n++) {
        char spare[PATH_MAX];
        if (!spareName(fsName, n, spare, sizeof spare))
            break;
        int fd =
            open(spare, O_RDONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0660);
        if (fd >= 0) {
            close(fd);
            break;
        }
        if (errno == EEXIST)
            continue;
        int err = errno;
        trNlsLogPrintf(trSrcFile, __LINE__, static_cast<unsigned char>(TR_DMI | 2), 9178, who(),
                       spare, strerror(err));
    }
    return 0;
}

} // namespace

// ----- Recovery ------------------------------------------------------------

namespace {

// The log at path locked exclusively when no living process holds it, for
// the time of its recovery: a descriptor, -1 when it is not to be taken
// (its maker lives, or the name stands for another file by now), or -2
// when no lock can tell (gone, not a regular file, or made through the
// root daemon for a process that is not root, whose maker holds no lock),
// which is recovered as it stands.  Migrations, scans and recovery threads
// run on while a daemon starts again: only what a dead process left is
// theirs to take.  A recall log is held by the recall worker that made it;
// one of a daemon that died ends with it within moments (and a worker of
// a daemon whose broker was lost gives its recall up), so its lock is
// waited for up to 2 s.
int lockUnlessItsMakerLives(const char *path, int kind) {
    int fd = open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return -2;
    struct stat locked;
    if (fstat(fd, &locked) != 0 || !S_ISREG(locked.st_mode) || locked.st_uid != 0) {
        close(fd);
        return -2;
    }
    for (int tries = 0;; tries++) {
        if (flock(fd, LOCK_EX | LOCK_NB) == 0)
            break;
        if (errno == EINTR)
            continue;
        if (errno != EWOULDBLOCK) {
            close(fd);
            return -2;
        }
        if (kind == DMI_TRANS_MIG || tries >= 40) {
            TRACE(TR_RECOV, "%s: dmiTransRecoverFS: %s is held by its maker: left to it\n", who(),
                  path);
            close(fd);
            return -1;
        }
        usleep(50000);
    }
    struct stat named;
    if (lstat(path, &named) != 0 || named.st_dev != locked.st_dev ||
        named.st_ino != locked.st_ino) {
        close(fd);
        return -1;
    }
    return fd;
}

// Recovers the file that the entry name of dir names; the log is removed
// when the file was recovered or no longer exists.  A log whose maker
// still holds it is left alone (lockUnlessItsMakerLives).
// orphans: only a migration's file whose maker died (no lock held on it);
// it stays locked while it is recovered.  held: a descriptor of the log
// whose lock the caller took already (closed here), so that no other
// recovery comes between its look and the recovery.  Whether a file was
// recovered.
bool recoverEntry(uint64_t sid, const char *fsName, const char *dir, const char *name,
                  cSyncObjectMutex *mutex, bool orphans = false, int held = -1) {
    const char *fn = "dmiTransRecoverFS";
    struct HeldEnd {
        int fd;
        ~HeldEnd() {
            if (fd >= 0)
                close(fd);
        }
    } heldEnd{held};
    uint8_t buffer[DMI_TRANS_MAX_CONTENT];
    size_t handleLen = 0;
    int kind = dmiTransParseName(name, strlen(name), buffer, &handleLen);
    if (kind == 0 || (orphans && kind != DMI_TRANS_MIG))
        return false;
    char path[PATH_MAX];
    if (!formatted(path, sizeof path, "%s/%s", dir, name))
        return false;
    int lock = -1;
    if (orphans) {
        lock = heldEnd.fd;
        heldEnd.fd = -1;
        if (lock < 0)
            lock = open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (lock < 0 || (held < 0 && !dmiLogLockedAsOrphan(lock))) {
            if (lock >= 0)
                close(lock);
            return false; // gone, or its migration goes on
        }
        // The name may have gone to a new migration's log since it was
        // opened (a migrator replaces a dead one's): only the file locked
        // here is recovered, never the one the name stands for now.
        struct stat locked, named;
        if (fstat(lock, &locked) != 0 || lstat(path, &named) != 0 ||
            locked.st_dev != named.st_dev || locked.st_ino != named.st_ino) {
            close(lock);
            return false;
        }
        TRACE(TR_RECOV, "%s: dmiTransRecoverFS(%s): the maker of %s is gone\n", who(), fsName,
              path);
    } else {
        lock = lockUnlessItsMakerLives(path, kind);
        if (lock == -1)
            return false;
    }
    struct LockEnd {
        int fd;
        ~LockEnd() {
            if (fd >= 0)
                close(fd);
        }
    } lockEnd{lock};
    struct stat st;
    if (lstat(path, &st) != 0) {
        TRACE(TR_RECOV, "%s: dmiTransRecoverFS(%s) lstat(%s) failed, errno(%d), reason(%s).\n",
              who(), fsName, path, errno, strerror(errno));
        return false;
    }
    if (!S_ISREG(st.st_mode))
        return false;
    if (st.st_size > static_cast<off_t>(DMI_TRANS_MAX_CONTENT)) {
        TRACE(TR_RECOV, "%s: dmiTransRecoverFS(%s) skip file(%s), st_size(%lld), max(%d).\n", who(),
              fsName, path, static_cast<long long>(st.st_size),
              static_cast<int>(DMI_TRANS_MAX_CONTENT));
        return false;
    }
    if (st.st_size == 0) {
        if (handleLen == 0) {
            TRACE(TR_RECOV, "%s: dmiTransRecoverFS(%s) skip file(%s): its name names no handle.\n",
                  who(), fsName, path);
            return false;
        }
        TRACE(TR_RECOV, "%s: dmiTransRecoverFS(%s): handle for file(%s), len(%d).\n", who(), fsName,
              path, static_cast<int>(handleLen));
    } else {
        int fd = open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) {
            TRACE(TR_RECOV,
                  "%s: dmiTransRecoverFS(%s) couldn't open file(%s), errno(%d), reason(%s).\n",
                  who(), fsName, path, errno, strerror(errno));
            return false;
        }
        ssize_t n = read(fd, buffer, sizeof buffer);
        int err = errno;
        close(fd);
        if (n != st.st_size) {
            TRACE(TR_RECOV,
                  "%s: dmiTransRecoverFS(%s) read(%s) failed, errno(%d), reason(%s), len(%d), "
                  "st_size(%lld)\n",
                  who(), fsName, path, err, strerror(err), static_cast<int>(n),
                  static_cast<long long>(st.st_size));
            return false;
        }
        handleLen = static_cast<size_t>(n);
    }
    xdsm_handle_t handle;
    handleInit(&handle);
    if (!handleSetWithString(&handle, buffer, handleLen)) {
        TRACE(TR_RECOV,
              "%s: dmiTransRecoverFS(%s) couldn't create a handle for file(%s), errno(%d), "
              "reason(%s).\n",
              who(), fsName, path, errno, strerror(errno));
        return false;
    }
    if (orphans) {
        // The dead maker's mark already gone from the file (a recall made
        // it premigrated, say): the log alone goes, and no right is asked.
        // A mark seen later under the right could only be a live
        // migration's, which is never undone here (the log is locked, so
        // no migrator makes its own meanwhile: it waits for the lock).
        int now = dmiGetFileMigStat(sid, handle, DM_NO_TOKEN, nullptr);
        if (now >= 0 && now != DMI_MIG_IN_PROGRESS) {
            TRACE(TR_RECOV, "%s: dmiTransRecoverFS(%s): file with handle %s is no longer in "
                  "migration (state %d): its log alone is removed\n", who(), fsName,
                  handleHexString(&handle), now);
            unlink(path);
            handleFree(&handle);
            return true;
        }
    }
    if (mutex != nullptr)
        pthread_mutex_lock(&mutex->m_mutex);
    int rc = dmiTransRecoverFile(sid, handle, fsName, kind);
    int err = errno;
    if (mutex != nullptr)
        pthread_mutex_unlock(&mutex->m_mutex);
    if (rc == 0) {
        TRACE(TR_RECOV, "%s: dmiTransRecoverFS(%s): recovered file with handle %s\n", who(), fsName,
              handleHexString(&handle));
        unlink(path);
    } else if (err == ENOENT) {
        TRACE(TR_RECOV,
              "%s: dmiTransRecoverFS(%s): ENOENT: no need to recover file with handle %s\n", who(),
              fsName, handleHexString(&handle));
        unlink(path);
    } else {
        TRACE(TR_RECOV,
              "%s: dmiTransRecoverFS(%s): failed to recover file with handle %s, errno(%d), "
              "reason(%s)\n",
              who(), fsName, handleHexString(&handle), err, strerror(err));
    }
    (void)fn;
    handleFree(&handle);
    return rc == 0;
}

} // namespace

int dmiTransRecoverOrphans(uint64_t sid, const char *fsName) {
    char dir[PATH_MAX];
    if (fsName == nullptr || !dmiTransDirPath(fsName, getMyInstanceNo(), dir, sizeof dir))
        return -1;
    std::vector<std::string> names;
    {
        JyxpsDir d;
        if (d.OpenDir(dir) != 0)
            return 0;
        while (d.ReadDir() == 0) {
            const char *name = d.GetCurrentEntryName();
            if (name == nullptr)
                break;
            names.emplace_back(name);
        }
        d.CloseDir();
    }
    int n = 0;
    bool sessions = false;
    for (const std::string &name : names) {
        char path[PATH_MAX];
        if (dropDeadSpare(dir, name.c_str()))
            continue;
        if (dmiTransParseName(name.c_str(), name.size(), nullptr, nullptr) != DMI_TRANS_MIG ||
            !formatted(path, sizeof path, "%s/%s", dir, name.c_str()))
            continue;
        int probe = open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        bool orphan = probe >= 0 && dmiLogLockedAsOrphan(probe);
        if (!orphan) {
            if (probe >= 0)
                close(probe);
            continue;
        }
        // The dead migrators' sessions first: the rights they held go.
        if (!sessions)
            dmiSessionLogCleanupOrphans();
        sessions = true;
        // Recovered with the lock taken here, so that no other recovery
        // (a scan's) starts on it in between.
        n += recoverEntry(sid, fsName, dir, name.c_str(), nullptr, true, probe) ? 1 : 0;
    }
    return n;
}

int dmiTransRecoverOrphan(uint64_t sid, const char *fsName, const xdsm_handle_t &handle) {
    char dir[PATH_MAX], path[PATH_MAX];
    if (fsName == nullptr || !dmiTransDirPath(fsName, getMyInstanceNo(), dir, sizeof dir) ||
        !dmiTransFilePath(fsName, getMyInstanceNo(), handle, DMI_TRANS_MIG, path, sizeof path))
        return -1;
    const char *name = strrchr(path, '/') + 1;
    // Held: by its migration, or by another process recovering it (the
    // recall daemon's look for orphans), which lets go within moments:
    // waited for, up to 2 s, so that the file is not judged while it
    // changes.  A log gone (now or meanwhile) was recovered or ended by
    // another process, and the state the caller read of the file may be
    // from before: it reads it again.
    for (int tries = 0;; tries++) {
        int probe = open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (probe < 0) {
            if (errno != ENOENT)
                return -1;
            TRACE(TR_RECOV, "%s: dmiTransRecoverOrphan(%s): no log %s%s\n", who(), fsName, path,
                  tries > 0 ? " any more: recovered by another process" : "");
            return 1;
        }
        struct stat locked, named;
        if (dmiLogLockedAsOrphan(probe)) {
            // The lock is of the file opened here: the name may stand for
            // a new migration's log since (a recovery ended, a migrator
            // made its own), which is looked at again.
            if (fstat(probe, &locked) == 0 && lstat(path, &named) == 0 &&
                locked.st_dev == named.st_dev && locked.st_ino == named.st_ino) {
                TRACE(TR_RECOV, "%s: dmiTransRecoverOrphan(%s): %s is an orphan%s\n", who(),
                      fsName, path, tries > 0 ? " (after a wait)" : "");
                dmiSessionLogCleanupOrphans();
                // Recovered with the lock taken here: no other recovery
                // starts on it meanwhile.
                return recoverEntry(sid, fsName, dir, name, nullptr, true, probe) ? 1 : 0;
            }
        }
        close(probe);
        if (tries >= 40) {
            TRACE(TR_RECOV, "%s: dmiTransRecoverOrphan(%s): %s stays held: its migration goes on\n",
                  who(), fsName, path);
            return 0;
        }
        usleep(50000);
    }
}

int dmiTransRecoverFS(uint64_t sid, const char *fsName, int16_t node, cSyncObjectMutex *mutex) {
    if (optionsP == nullptr) {
        errno = EINVAL;
        return -1;
    }
    if (optionsP->hsmprogressivedaemonstart == 1)
        return dmiTransRecoverFS_63(sid, fsName, node, mutex);
    return dmiTransRecoverFS_62(sid, fsName, node);
}

int dmiTransRecoverFS_62(uint64_t sid, const char *fsName, int16_t node) {
    const char *fn = "dmiTransRecoverFS_62";
    TRACE(TR_RECOV, "(%s:%s): failed node number: %d\n", who(), fn, static_cast<int>(node));
    char dir[PATH_MAX];
    if (fsName == nullptr || !dmiTransDirPath(fsName, node, dir, sizeof dir))
        return -1;
    JyxpsDir d;
    if (d.OpenDir(dir) != 0) {
        int err = errno;
        TRACE(TR_RECOV, "(%s:%s): failed to open directory: %s, errno: %d\n", who(), fn, dir, err);
        errno = err;
        return -1;
    }
    while (d.ReadDir() == 0) {
        const char *name = d.GetCurrentEntryName();
        if (name == nullptr)
            break;
        std::string copy = name;
        if (!dropDeadSpare(dir, copy.c_str()))
            recoverEntry(sid, fsName, dir, copy.c_str(), nullptr);
    }
    d.CloseDir();
    TRACE(TR_RECOV, "%s: dmiTransRecoverFS(%s): file system is clean.\n", who(), fsName);
    return 0;
}

int dmiTransRecoverFS_63(uint64_t sid, const char *fsName, int16_t node, cSyncObjectMutex *mutex) {
    const char *fn = "dmiTransRecoverFS_63";
    TRACE(TR_RECOV, "(%s:%s): failed node number: %d\n", who(), fn, static_cast<int>(node));
    char dir[PATH_MAX];
    if (fsName == nullptr || !dmiTransDirPath(fsName, node, dir, sizeof dir))
        return -1;
    // The names are read whole before any log is removed.
    std::vector<std::string> names;
    {
        JyxpsDir d;
        if (d.OpenDir(dir) != 0) {
            TRACE(TR_RECOV, "(%s:%s): failed to open directory: %s, errno: %d\n", who(), fn, dir,
                  errno);
            return 0;
        }
        while (d.ReadDir() == 0) {
            const char *name = d.GetCurrentEntryName();
            if (name == nullptr)
                break;
            names.emplace_back(name);
        }
        d.CloseDir();
    }
    for (const std::string &name : names)
        if (!dropDeadSpare(dir, name.c_str()))
            recoverEntry(sid, fsName, dir, name.c_str(), mutex);
    TRACE(TR_RECOV, "%s: dmiTransRecoverFS(%s): file system is clean.\n", who(), fsName);
    return 0;
}

int dmiTransRecoverFile(uint64_t sid, xdsm_handle_t handle, const char *fsName, int kind) {
    const char *fn = "dmiTransRecoverFile";
    std::unique_ptr<mkMigFile> rec(new mkMigFile{});
    rec->sid = sid;
    rec->handle = handle;
    rec->token = DM_NO_TOKEN;
    XDSMAPI *facade = XDSMAPI::getXDSMAPI();
    if (!facade->createUserEvent(sid, sizeof handle, &handle, &rec->token)) {
        int err = errno;
        TRACE(TR_RECOV, "%s: %s: createUserEvent failed, errno(%d), reason(%s).\n", who(), fn, err,
              strerror(err));
        log9516(sid, err);
        return -1;
    }
    dm_token_t token = rec->token;
    if (dmiRequestRight(sid, handle, token, DM_RIGHT_EXCL, 16, fn) != 0) {
        int err = errno != 0 ? errno : EBUSY;
        log9507(sid, handle, token, err);
        if (err == EBADF)
            err = ENOENT;
        dmiRespondEventAbort(sid, token, err);
        errno = err;
        return -1;
    }
    dm_stat_t status;
    memset(&status, 0, sizeof status);
    if (!facade->getFileAttr(sid, handle, token, 0x1000 | DM_AT_STAT, &status)) {
        int err = errno;
        log9521(sid, handle, token, err);
        if (err == EBADF)
            err = ENOENT;
        releaseAndAnswer(sid, handle, token, err, fn);
        errno = err;
        return -1;
    }
    int state = dmiGetFileMigStat(sid, handle, token, nullptr);
    int stateErr = errno;
    TRACE(TR_RECOV,
          "%s: %s: fsName(%s), mode(%d), filehandle(%s), migState(%d), resFileSize(%llu)\n", who(),
          fn, fsName != nullptr ? fsName : "", kind, handleHexString(&handle), state,
          static_cast<unsigned long long>(status.dt_blocks) * 512ULL);
    if (state == DMI_MIG_IN_PROGRESS && kind == DMI_TRANS_MIG && recallGoesOn(fsName, handle)) {
        // A migration's log, and the mark is a recall's (the migration
        // ended or died after its stub step): undoing the mark now would
        // rewrite the record under the recall, which then finds it changed
        // and fails the reader.  The log stays and is looked at again once
        // the recall has ended.
        TRACE(TR_RECOV, "%s: %s: filehandle(%s) is being recalled: left to the recall.\n", who(),
              fn, handleHexString(&handle));
        releaseAndAnswer(sid, handle, token, EBUSY, fn);
        errno = EBUSY;
        return -1;
    }
    int rc = 0;
    int err = 0;
    if (state == DMI_MIG_IN_PROGRESS && kind == DMI_TRANS_MIG) {
        rc = dmiUndoPreparedMig(*rec, 1);
        if (rc != 0) {
            err = errno;
            TRACE(TR_RECOV, "%s: %s: dmiMakeItResident() failed, errno(%d), reason(%s).\n", who(),
                  fn, err, strerror(err));
        }
    } else if ((state == DMI_MIG_IN_PROGRESS || state == DMI_MIG_RECALL_CANCELLED) &&
               kind != DMI_TRANS_MIG) {
        rc = dmiRecoverStubFile(*rec);
        if (rc != 0) {
            err = errno;
            TRACE(TR_RECOV, "%s: %s: DmiRecoverStubFile() failed, errno(%d), reason(%s).\n", who(),
                  fn, err, strerror(err));
        }
    } else if (state == DMI_MIG_PREMIGRATED || state == DMI_MIG_MIGRATED ||
               state == DMI_MIG_RESIDENT || state == DMI_MIG_RECALL_CANCELLED) {
        rc = 0;
    } else {
        err = stateErr != 0 ? stateErr : EINVAL;
        TRACE(
            TR_RECOV,
            "%s: %s: couldn't recover a stub file, errno(%d), reason(%s). Unknown migState(%d)!\n",
            who(), fn, err, strerror(err), state);
        rc = -1;
    }
    if (rc != 0 && err == 0)
        err = EIO;
    releaseAndAnswer(sid, handle, token, rc == 0 ? 0 : err, fn);
    if (rc != 0) {
        errno = err;
        return -1;
    }
    return 0;
}

int dmiMakeItResident(mkMigFile &rec, int check) {
    const char *fn = "dmiMakeItResident";
    if (check == 1) {
        int found = 0;
        if (dmiQueryMngRegions(rec.sid, rec.handle, rec.token, DM_REGION_READ, found) != 0) {
            if (!absent(errno))
                return -1;
            found = 0;
        }
        if (found != 0) {
            TRACE(TR_RECOV,
                  "%s: %s: there is a managed region with DM_REGION_READ flag set - cannot not "
                  "proceed!\n",
                  who(), fn);
            errno = EPERM;
            return -1;
        }
    }
    if (dmiRemoveDMAttrib(&rec, 1, 0) != 0 && !absent(errno))
        return -1;
    if (dmiResetFileMigStat(rec.sid, rec.handle, rec.token) != 0 && !absent(errno))
        return -1;
    if (optionsP != nullptr && optionsP->hsmmultiserver == 1) {
        char *fsName = nullptr;
        xdsm_handle_t h = rec.handle;
        if (dmiGetFSName(rec.sid, &h, &fsName) == 0 && fsName != nullptr) {
            ServerListInterface list(fsName);
            int updated = list.updateFilesTransferred(optionsP->servername,
                                                      ServerListInterface::UPDATE_SUBTRACT, 1);
            TRACE(TR_RECOV, "(%s:%s): server list of %s updated: %d\n", who(), fn, fsName, updated);
            vudFree(fsName, trSrcFile, __LINE__);
        }
    }
    return 0;
}

int dmiPutStubBack(mkMigFile &rec, const dmiInfo &info) {
    dmiInfo stub = info;
    stub.mi_resStat = DMI_MIG_MIGRATED;
    stub.mi_inProgress = 0;
    uint8_t raw[DMI_INFO_SIZE];
    dmiInfoWrite(&stub, raw);
    dm_attrname_t name;
    memset(&name, 0, sizeof name);
    memcpy(name.an_chars, DMI_ATTR_OBJ, strlen(DMI_ATTR_OBJ));
    TRACE(TR_RECOV, "%s: dmiPutStubBack: filehandle(%s) was a stub, its record is put back\n",
          who(), handleHexString(&rec.handle));
    if (!XDSMAPI::getXDSMAPI()->setDmattr(rec.sid, rec.handle, rec.token, &name, 0, sizeof raw,
                                          raw))
        return -1;
    if (dmiSetMngRegion(rec.sid, rec.handle, rec.token, 0,
                        DM_REGION_READ | DM_REGION_WRITE | DM_REGION_TRUNCATE) != 0)
        return -1;
    dmiRemovePmigAttrib(rec.sid, rec.handle, rec.token);
    return 0;
}

int dmiUndoPreparedMig(mkMigFile &rec, int check) {
    // A file prepared from a stub keeps its record in state 2 with the
    // in-progress flag: its data beyond the stub head are holes, so dropping
    // the record would show them as data.  The stub is put back instead.
    dmiInfo info;
    memset(&info, 0, sizeof info);
    int64_t stub = dmiGetStubSizeByHandle(rec.sid, rec.handle, rec.token, &info);
    if (stub >= 0 && info.mi_resStat == DMI_MIG_MIGRATED)
        return dmiPutStubBack(rec, info);
    return dmiMakeItResident(rec, check);
}

int dmiRecoverStubFile(mkMigFile &rec) {
    const char *fn = "dmiRecoverStubFile";
    int found = 0;
    if (dmiQueryMngRegions(rec.sid, rec.handle, rec.token,
                           DM_REGION_READ | DM_REGION_WRITE | DM_REGION_TRUNCATE, found) != 0) {
        if (!absent(errno)) {
            TRACE(TR_RECOV, "%s: %s: dmiQueryMngRegions() failed, errno(%d), reason(%s).\n", who(),
                  fn, errno, strerror(errno));
            return -1;
        }
        found = 0;
    }
    if (found == 0) {
        TRACE(TR_RECOV,
              "%s: %s: there is no managed region(s) with any flag set - cannot not proceed!\n",
              who(), fn);
        errno = EPERM;
        return -1;
    }
    if (dmiGetDMAttrib(&rec) != 0) {
        log9511(rec.sid, rec.handle, rec.token, errno);
        return -1;
    }
    rec.resStat = DMI_MIG_MIGRATED;
    rec.inProgress = 0;
    rec.dataSize = 0;
    if (dmiStubTheFile(&rec) != 0) {
        int err = errno;
        TRACE(TR_RECOV, "%s: %s: dmiStubTheFile() failed, errno(%d), reason(%s).\n", who(), fn, err,
              strerror(err));
        errno = err;
        return -1;
    }
    return 0;
}

int dmiRestoreStub(uint64_t sid, mkMigFile *rec) {
    const char *fn = "dmiRestoreStub";
    if (rec == nullptr) {
        errno = EINVAL;
        return -1;
    }
    rec->sid = sid;
    int supported = dmiIsOnSupportedFS(sid, rec);
    if (supported != 4) {
        if (supported == 5)
            errno = EBADF;
        return -1;
    }
    if (dmiSetMigHandle(sid, rec) != 0) {
        int err = errno;
        trNlsLogPrintf(trSrcFile, __LINE__, static_cast<unsigned char>(TR_DMI | 2), 9515, who(),
                       strerror(err));
        errno = err;
        return -1;
    }
    xdsm_handle_t none, stateHandle;
    handleInit(&none);
    handleInit(&stateHandle);
    if (dmiGetFSStateHandle(sid, none, 0, &stateHandle, rec->fsName) != 0) {
        DmiRecoverFSState(sid);
        if (dmiGetFSStateHandle(sid, none, 0, &stateHandle, rec->fsName) != 0)
            return -1;
    }
    fsmState fsState, global;
    memset(&fsState, 0, sizeof fsState);
    memset(&global, 0, sizeof global);
    snprintf(fsState.fsName, sizeof fsState.fsName, "%s", rec->fsName);
    int rc = dmiGetFSState(sid, &stateHandle, &fsState);
    int err = errno;
    handleFree(&stateHandle);
    if (rc != 0) {
        errno = err;
        return -1;
    }
    if (dmiGetGlobalState(sid, &global) != 0)
        return -1;
    if ((fsState.flags & FSM_MIGRATION_ENABLED) == 0 &&
        (global.flags & FSM_MIGRATION_ENABLED) == 0) {
        errno = EIO;
        return -1;
    }
    XDSMAPI *facade = XDSMAPI::getXDSMAPI();
    if (!facade->createUserEvent(sid, sizeof rec->handle, &rec->handle, &rec->token)) {
        log9516(sid, errno);
        return -1;
    }
    dm_token_t token = rec->token;
    if (!facade->getRoot()) {
        // The root daemon stubs the file and answers the event (rpcStFile
        // answers one it left).
        rec->resStat = DMI_MIG_MIGRATED;
        rec->inProgress = 0;
        rec->dataSize = 0;
        if (rpcStFile(rec, 0) != 0) {
            err = errno;
            TRACE(TR_SM, "%s: %s: rpcStFile() failed, errno(%d), reason(%s).\n", who(), fn, err,
                  strerror(err));
            errno = err;
            return -1;
        }
        return 0;
    }
    if (dmiRequestRight(sid, rec->handle, token, DM_RIGHT_EXCL, 16, fn) != 0) {
        err = errno != 0 ? errno : EBUSY;
        log9507(sid, rec->handle, token, err);
        dmiRespondEventAbort(sid, token, err);
        rec->token = DM_NO_TOKEN;
        errno = err;
        return -1;
    }
    int state = dmiGetFileMigStat(sid, rec->handle, token, nullptr);
    if (state != DMI_MIG_RESIDENT) {
        releaseAndAnswer(sid, rec->handle, token, EAGAIN, fn);
        rec->token = DM_NO_TOKEN;
        TRACE(TR_SM, "dmiRestoreStub: file is not resident: fileState(%d)!\n", state);
        errno = EAGAIN;
        return -1;
    }
    rec->resStat = DMI_MIG_MIGRATED;
    rec->inProgress = 0;
    rec->dataSize = 0;
    rc = dmiStubTheFile(rec);
    err = rc == 0 ? 0 : errno;
    if (rc != 0) {
        // No step of the stub punches before the last, so the data is whole:
        // the record or region a failed try left goes, and the file is
        // resident as it was (a record saying stub over its data would have
        // its next read recall over it).
        int rrc = dmiMakeItResident(*rec, 0);
        int rerr = rrc == 0 ? 0 : errno;
        TRACE(TR_RECOV, "%s: %s: dmiMakeItResident() rc(%d), errno(%d), reason(%s).\n", who(), fn,
              rrc, rerr, strerror(rerr));
    }
    releaseAndAnswer(sid, rec->handle, token, err, fn);
    rec->token = DM_NO_TOKEN;
    if (rc != 0) {
        errno = err;
        return -1;
    }
    return 0;
}
