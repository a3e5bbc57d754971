// The DMAPI state machine (see engine.h).
#include "emulation/dmapi/engine.h"
#include "emulation/dmapi/held_files.h"
#include "emulation/dmapi/right_table.h"
#include "emulation/dmapi/lease.h"
#include "emulation/dmapi/kernel_events.h"
#include "emulation/dmapi/work_counts.h"

#include "messages/trace.h"
#include "platform/threads.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <linux/falloc.h>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sys/mount.h>
#include <sys/random.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/vfs.h>
#include <time.h>
#include <tuple>
#include <unistd.h>

static const char trSrcFile[] = __FILE_NAME__;

namespace dmemu {

namespace {

// Set while a stub step (OP_MAKE_STUB) sets the file's regions: their sync
// is left to the punch that follows, which makes them durable before any
// data goes.
thread_local bool tRegionsDurableAtPunch = false;

// The prepares' event-free descriptors kept for their punches: as many as
// the files of two server transactions commonly are (a transaction's stub
// steps come once all of its files are sent, several requests of
// kStubRecordsManyFiles files, and a grouped migration makes them while
// the server decides the next transaction, whose files are prepared by
// then), each for a second unused (a removed file's inode, and its
// DESTROY, wait that long at most past the broker's next tick).  A
// quarter of the broker's descriptors at most (preparedSlotsFor).
constexpr size_t kPreparedSlots = 512;
constexpr int64_t kPreparedHoldMs = 1000;

constexpr uint32_t kMaxSessionInfo = 256;
constexpr uint32_t kMaxMessageData = 4096;
constexpr uint32_t kMaxAttrSize = 4096;
constexpr uint32_t kMaxRegions = 8;
constexpr size_t kMaxEventBuffer = kMaxBody - 64;
const char kDefaultVersion[] = "VREX DMAPI 3.40";

using TokKey = std::pair<uint64_t, uint64_t>;
// The halves are copied first: a token inside a record of the interface's
// packing may lie at a 4-byte boundary, where no reference to them may bind.
TokKey key(const dm_token_t &t) {
    const uint64_t lo = t.lo, hi = t.hi;
    return TokKey(lo, hi);
}
bool isNoToken(const dm_token_t &t) { return t.lo == 0 && t.hi == 0; }

size_t pad8(size_t n) { return (n + 7) & ~size_t(7); }

dm_token_t readToken(Reader &in) {
    dm_token_t t;
    t.lo = in.u64();
    t.hi = in.u64();
    return t;
}

// The end of a data call: its descriptor closed, its errno (if any) answered.
void closeWith(Reply &out, int fd, int rc) {
    close(fd);
    if (rc)
        out.fail(rc);
}

// A reply of bytes the caller's buffer must hold: the length always, the
// bytes when they fit, E2BIG otherwise.
void sizedReply(Reply &out, const void *p, size_t n, uint64_t buflen) {
    out.body.u64(n);
    if (buflen < n)
        return out.fail(E2BIG);
    out.body.bytes(p, n);
}

// Appends one record to a chained list: the record before it gets the offset
// from its start to this one in its leading link field (a Link wide).
template <typename Link>
void chainRecord(std::vector<uint8_t> &buf, size_t &prev, const std::vector<uint8_t> &rec) {
    if (!buf.empty()) {
        Link link = static_cast<Link>(buf.size() - prev);
        std::memcpy(&buf[prev], &link, sizeof link);
    }
    prev = buf.size();
    buf.insert(buf.end(), rec.begin(), rec.end());
}

// The parts of a file system's own handle.
HandleParts fsParts(uint64_t fsid) {
    HandleParts fp;
    fp.fsid = fsid;
    fp.kind = kKindFs;
    return fp;
}

int64_t monoMs() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000LL + ts.tv_nsec / 1000000;
}

struct Event {
    uint64_t id = 0;
    uint32_t type = 0;
    dm_token_t tok{0, 0};
    bool sync = false;
    std::vector<uint8_t> msg; // the whole message, _link 0, padded to 8
    dm_sessid_t sid = 0;
    bool delivered = false;
    bool answered = false;
    int response = 0;
    int reterror = 0;
    AccessDone done; // set for accesses and synthesised blocking events
    std::string what; // classification of a kernel access, for the dump
};
using EventP = std::shared_ptr<Event>;

struct Session {
    dm_sessid_t sid = 0;
    std::string info;
    std::deque<EventP> queue;
    std::vector<EventP> outstanding; // in the order they became outstanding
};

struct FsEntry {
    uint64_t fsid = 0;
    FsConfig cfg;
    int mountFd = -1;
    FidStyle style = FidStyle::Unknown;
    uint32_t blksize = 4096;
    uint32_t punch = 4096;
    std::unique_ptr<Store> store;
    std::map<int, uint64_t> configOverride;
    std::map<FileKey, uint32_t> poolids;
    bool kernel = false;
    // The directory of the layer's own database (device and inode): its
    // files never become stubs.
    dev_t storeDev = 0;
    ino_t storeIno = 0;
};

// A file system managed from the configuration that no group marks: its
// stubs would read as zeros, so it gets neither regions nor holes.
bool unmarked(const FsEntry &f) {
    if (!f.cfg.requireEvents || f.kernel)
        return false;
    TRACE(TR_SMXDSM, "dmapi: %s raises no pre-content events: refused\n", f.cfg.mount.c_str());
    return true;
}

// The steps of one file within one request (a compound request's, or a
// file's of a request of many files) share one look at the descriptor the
// broker holds for the file: its first check of the file makes the fstat
// and its later checks take that status, where each step's own hold of the
// engine's lock looked again (three or four fstat calls of the same file a
// few microseconds apart, in each of a migration's requests).  A later
// check thus sees the file as it was at the first one, as if the steps
// had come a few microseconds sooner; the checks that decide whether a
// file is punched keep their own looks: a punch's change check is the
// file's first check of its step, and the punch's descriptor is taken
// with an fstat of its own.  A wait, another thread's hold of the lock,
// and the broker's own change of the file (a punch, a write, times or
// other attributes set) start a new look, as before.  Thread-local: a
// scope is one request's, on the thread that serves it.
thread_local int tFileLooks = 0;   // scopes open on this thread
thread_local bool tLookDue = false; // the next hold of the lock looks again
thread_local char tSelf;            // its address tells this thread's holds

struct OneFileLook {
    OneFileLook() {
        if (tFileLooks++ == 0)
            tLookDue = true;
    }
    ~OneFileLook() {
        if (--tFileLooks == 0)
            tLookDue = false;
    }
    OneFileLook(const OneFileLook &) = delete;
    OneFileLook &operator=(const OneFileLook &) = delete;
};

// Message building: the fixed part first, variable data after it, each
// vardata relative to the record that holds it.
class MsgBuilder {
public:
    explicit MsgBuilder(size_t fixed) : buf_(fixed, 0) {}
    // Appends data and fills the vardata at field offset fieldOff, relative
    // to the record starting at recordOff.
    void vardata(size_t recordOff, size_t fieldOff, const void *p, size_t n) {
        size_t at = buf_.size();
        if (p && n)
            buf_.insert(buf_.end(), static_cast<const uint8_t *>(p),
                        static_cast<const uint8_t *>(p) + n);
        uint32_t off = static_cast<uint32_t>(at - recordOff);
        uint32_t len = static_cast<uint32_t>(n);
        std::memcpy(&buf_[recordOff + fieldOff], &off, 4);
        std::memcpy(&buf_[recordOff + fieldOff + 4], &len, 4);
    }
    void invalidVardata(size_t at) { std::memset(&buf_[at], 0, 8); }
    template <typename T> void put(size_t at, T v) { std::memcpy(&buf_[at], &v, sizeof v); }
    std::vector<uint8_t> &buf() { return buf_; }

private:
    std::vector<uint8_t> buf_;
};

} // namespace

// The files inStore found outside the store's directory, each with the
// change time it had then.  A file comes into that directory only by a
// rename or a link of its own, and either sets its change time to the
// clock's time then (never earlier than the verdict's); a verdict is kept
// only where the change time it saw was before the check began, so the
// same change time later proves the file was neither renamed nor linked
// since.  A file system entry made again (another store) finds none of
// its verdicts: they name its store's directory.
class OutsideStore {
public:
    template <typename Entry, typename Parts>
    bool holds(const Entry &f, const Parts &p, const struct stat &st) const {
        auto it = kept_.find(Key{p.fsid, p.ino, p.igen, f.storeDev, f.storeIno});
        return it != kept_.end() && it->second.tv_sec == st.st_ctim.tv_sec &&
               it->second.tv_nsec == st.st_ctim.tv_nsec;
    }
    template <typename Entry, typename Parts>
    void keep(const Entry &f, const Parts &p, const struct stat &st,
              const struct timespec &checkedAt) {
        bool before = st.st_ctim.tv_sec < checkedAt.tv_sec ||
                      (st.st_ctim.tv_sec == checkedAt.tv_sec &&
                       st.st_ctim.tv_nsec < checkedAt.tv_nsec);
        Key k{p.fsid, p.ino, p.igen, f.storeDev, f.storeIno};
        if (!before) {
            kept_.erase(k);
            return;
        }
        if (kept_.size() >= kMax)
            kept_.clear(); // a fresh start: each verdict is only a saving
        kept_[k] = st.st_ctim;
    }

private:
    static constexpr size_t kMax = 4096;
    using Key = std::tuple<uint64_t, uint64_t, uint32_t, dev_t, ino_t>;
    std::map<Key, struct timespec> kept_;
};

struct Engine::Impl {
    pthread_mutex_t mu;
    pthread_cond_t cv;
    std::map<dm_sessid_t, Session> sessions;
    std::vector<dm_sessid_t> order;
    std::set<dm_sessid_t> issued;
    dm_sessid_t nextSid = 1;
    bool randomSids = false;
    bool nextPinned = false; // nextSid was set by the test hook
    std::map<TokKey, EventP> tokens; // outstanding: delivered sync events and user events
    RightTable rights;
    std::map<std::string, std::map<int, dm_sessid_t>> disp; // object key -> event -> session
    std::map<uint64_t, FsEntry> fs;
    // The stores' kernel views by file system, for the kernel path: changed
    // with the lock held and under viewsMu as well, read under viewsMu alone.
    struct FsView {
        std::shared_ptr<KernelView> kv;
        bool openRecall = false;
    };
    std::mutex viewsMu;
    std::map<uint64_t, FsView> views;
    std::map<uint64_t, EventP> pending; // accesses and synthesised blocking events by id
    uint64_t tokenCounter = 2;
    uint64_t tokenHigh = 0;
    uint32_t sequence = 0;
    uint64_t eventIds = 0;
    int rrWaitMs = 1000;
    bool batchedAttrs = false;
    // The broker's: files checked lately, by descriptors held for a moment
    // (never in-process, where no tick would close them).
    HeldFiles held;
    // The event-free descriptors of migrations' prepares, each until the
    // file's punch takes it (the stubs of a transaction's files, up to
    // kStubRecordsManyFiles, come once all of them are sent) or its time
    // is up.
    HeldFiles prepared{kPreparedSlots, kPreparedHoldMs};
    bool holdFiles = false;
    IgnoreMarks ignore; // the broker's kernel group; empty in-process
    QuietOpen quiet;    // the same
    // Its generation moves whenever a token, a session, a file system or an
    // attribute changes, so that callers that kept a check or a value ask
    // again (lease.h).
    LeasePage lease;
    // Accesses that found no session while the daemons of a broker that
    // took the groups over are not back yet: they wait until a session
    // takes the disposition, or until parkUntil.
    struct Parked {
        HandleParts p;
        int event;
        int64_t off;
        uint64_t len;
        std::string what;
        AccessDone done;
    };
    std::vector<Parked> parked;
    int64_t parkUntil = 0;
    void releaseParked() {
        for (size_t i = 0; i < parked.size();) {
            Parked &k = parked[i];
            Session *s = session(dispositionOf(handleKey(fsParts(k.p.fsid)), k.event));
            if (!s) {
                i++;
                continue;
            }
            EventP ev = makeEvent(static_cast<uint32_t>(k.event), true,
                                  dataMessage(k.p, k.off, k.event == DM_EVENT_TRUNCATE ? 0 : k.len));
            AccessOutcome out;
            postAccess(*s, ev, std::move(k.done), k.what, out);
            parked.erase(parked.begin() + static_cast<long>(i));
        }
    }
    // When a file last began to need events (regions, an event list, holes):
    // a write noticed later whose mtime is not newer came before.
    std::map<std::pair<uint64_t, uint64_t>, struct timespec> eventsSince;
    // Files (fsid, inode) a punch holds (or is asking) the lease of: our own
    // opens of them meanwhile fail with EWOULDBLOCK and wait for it instead.
    std::multiset<std::pair<uint64_t, uint64_t>> punching;
    std::string punchHold; // a test's: where the next leased punch waits
    bool punchHoldBeforeSync = false; // ... before its records' sync instead
    std::string recordsHold; // a test's: where the next records of several files wait
    // A test's: where the next take or punch of several files
    // (manyHoldOp) waits, after its manyHoldAfter-th file.
    std::string manyHold;
    uint32_t manyHoldOp = 0;
    uint32_t manyHoldAfter = 0;
    std::string version = kDefaultVersion;
    bool versionNull = false;
    int initErrno = 0;

    Impl() {
        pthread_mutexattr_t a;
        pthread_mutexattr_init(&a);
        pthread_mutexattr_settype(&a, PTHREAD_MUTEX_NORMAL);
        vudMutexInit(&mu, &a);
        pthread_mutexattr_destroy(&a);
        monotonicCond(&cv);
        struct timespec ts;
        clock_gettime(CLOCK_REALTIME, &ts);
        tokenHigh = (static_cast<uint64_t>(ts.tv_sec) << 20) ^ static_cast<uint64_t>(getpid()) ^
                    static_cast<uint64_t>(ts.tv_nsec);
        if (tokenHigh == 0)
            tokenHigh = 1;
    }

    static void monotonicCond(pthread_cond_t *c) {
        pthread_condattr_t ca;
        pthread_condattr_init(&ca);
        pthread_condattr_setclock(&ca, CLOCK_MONOTONIC);
        pthread_cond_init(c, &ca);
        pthread_condattr_destroy(&ca);
    }
    // The thread inside Engine::serveTogether holds mu throughout: its
    // calls' own takes and releases of it are no-ops.
    static thread_local bool tHoldsAll;
    // The errno of the stores' group commit made before a wait let the
    // lock go inside serveTogether (0: none, or it succeeded).
    int togetherErr = 0;
    void lock() {
        if (!tHoldsAll)
            pthread_mutex_lock(&mu);
        // Another thread held the lock since this one did: what it did
        // (a punch of the same file too) is seen.
        const bool others = lastHolder != &tSelf;
        lastHolder = &tSelf;
        if (tFileLooks == 0 || tLookDue || others) {
            newLook();
            tLookDue = false;
        }
    }
    // The thread that took the lock last through lock() (its tSelf).
    const void *lastHolder = nullptr;
    void unlock() {
        if (tFileLooks == 0)
            newLook();
        if (!tHoldsAll)
            pthread_mutex_unlock(&mu);
    }
    // Under the lock: the held files' next checks look at them again
    // (HeldFiles::newLook), at each hold and release of the lock, before
    // each wait and at each request; within one file's steps of a request
    // (OneFileLook) at its first hold of the lock instead, at each wait,
    // and after the broker's own change of the file.
    void newLook() {
        held.newLook();
        prepared.newLook();
    }
    // Each managed store's group transaction begun, or committed.
    void beginGroups() {
        for (auto &[fsid, f] : fs)
            if (f.store && f.store->isOpen() && !f.store->inGroup())
                f.store->beginGroup(); // a store that cannot commits alone
    }
    int endGroups() {
        int err = 0;
        for (auto &[fsid, f] : fs)
            if (f.store && f.store->inGroup())
                if (int rc = f.store->endGroup(); rc && !err)
                    err = rc;
        return err;
    }
    // Before a wait on cv: inside serveTogether the lock goes to others
    // meanwhile, so what the group holds is committed first.
    void beforeWait() {
        newLook();
        if (tHoldsAll)
            if (int rc = endGroups(); rc && !togetherErr)
                togetherErr = rc;
    }
    // Wakes every wait but those for a session's queue.
    void wake() { pthread_cond_broadcast(&cv); }
    // Waits at most ms (on the condition of a queue's waiter, or the
    // general one); false when the time is up.
    bool waitMs(int ms, pthread_cond_t *on = nullptr) {
        beforeWait();
        struct timespec ts;
        clock_gettime(CLOCK_MONOTONIC, &ts);
        ts.tv_sec += ms / 1000;
        ts.tv_nsec += (ms % 1000) * 1000000L;
        if (ts.tv_nsec >= 1000000000L) {
            ts.tv_sec++;
            ts.tv_nsec -= 1000000000L;
        }
        return pthread_cond_timedwait(on ? on : &cv, &mu, &ts) == 0;
    }
    // A dm_get_events that waits for its session's queue, in the order they
    // came: a broker's connection (conn), whose reply goes out from the
    // thread that queues the event, straight to the caller, or a thread of
    // this process (conn 0) that waits on a condition of its own.  An event
    // queued serves the waiters of its session only, never every thread
    // that waits in the engine (a wakeup costs more than the rest of an
    // event); a session gone or assumed serves them all.
    struct GetWaiter {
        dm_sessid_t sid;
        uint32_t maxmsgs;
        uint64_t buflen;
        uint64_t conn;
        std::function<bool(Reply &)> send; // false: the reply could not go
    };
    std::list<GetWaiter> getWaiters;
    // The reply of a dm_get_events of sid: built, given to send, and only
    // once send took it are its events delivered.  false when send failed.
    bool serveGet(dm_sessid_t sid, uint32_t maxmsgs, uint64_t buflen,
                  const std::function<bool(Reply &)> &send);
    // Serves the waiters of sid (0: of every session) whose session has
    // events or is gone.  One whose reply cannot go at once stays for the
    // next try where that may pass (no room on its socket just now), and
    // is dropped where its connection broke; the events stay for the next.
    void serveWaiters(dm_sessid_t sid) {
        for (auto it = getWaiters.begin(); it != getWaiters.end();) {
            if (sid != 0 && it->sid != sid) {
                ++it;
                continue;
            }
            Session *s = session(it->sid);
            if (s && s->queue.empty()) {
                ++it;
                continue;
            }
            if (serveGet(it->sid, it->maxmsgs, it->buflen, it->send) ||
                (errno != EAGAIN && errno != ENOBUFS && errno != ENOMEM))
                it = getWaiters.erase(it);
            else
                ++it;
        }
    }

    Session *session(dm_sessid_t sid) {
        auto it = sessions.find(sid);
        return it == sessions.end() ? nullptr : &it->second;
    }

    dm_token_t newToken() {
        dm_token_t t;
        t.lo = tokenCounter++;
        t.hi = tokenHigh;
        return t;
    }

    // A token given with a call: DM_NO_TOKEN, or outstanding in sid.
    int checkToken(dm_sessid_t sid, const dm_token_t &tok, EventP *ev) {
        if (isNoToken(tok))
            return 0;
        auto it = tokens.find(key(tok));
        if (it == tokens.end() || it->second->sid != sid)
            return EINVAL;
        if (ev)
            *ev = it->second;
        return 0;
    }

    // The rights a change of an object (its attributes, regions, event
    // list, times, or its data punched) meets.  A change is served as under
    // an exclusive right of its own, which conflicts with every right
    // another token holds on the object: so no call changes a file past the
    // right of another, whatever token it comes with.  Under a token such a
    // conflict gives EACCES at once (the token's holder would have asked
    // for the right and waited); the token's own right, or none at all
    // where nobody holds one, lets the change through, as before.  Without
    // a token the change waits while another token holds a right, as a
    // request of the exclusive right with DM_RR_WAIT does (up to the same
    // cap), and then gives EAGAIN.  The lock is let go while it waits.
    // 0 or errno.
    int changeRight(const dm_token_t &tok, const std::string &obj) {
        if (!isNoToken(tok)) {
            TokKey mine = key(tok);
            return rightHeldOn(obj, &mine) ? EACCES : 0;
        }
        int64_t deadline = monoMs() + rrWaitMs;
        while (rightHeldOn(obj, nullptr)) {
            int64_t left = deadline - monoMs();
            if (left <= 0)
                return EAGAIN;
            waitMs(static_cast<int>(std::min<int64_t>(left, 200)));
        }
        return 0;
    }
    // Whether a token other than except holds a right on the object.
    bool rightHeldOn(const std::string &obj, const TokKey *except) {
        return rights.otherHolds(obj, except, DM_RIGHT_SHARED);
    }
    // The exclusive right a change without a token holds while its work
    // runs outside the lock (a punch, the times set): under a key no token
    // ever has, so that a request of a right meanwhile waits for it.
    // Dropped with dropMomentary, under the lock.
    TokKey holdMomentary(const std::string &obj) {
        TokKey k = key(newToken());
        rights.set(k, obj, DM_RIGHT_EXCL);
        return k;
    }
    void dropMomentary(const TokKey &k, const std::string &obj) {
        if (rights.erase(k, obj))
            wake();
    }
    // changeRight for the object p of a call of session sid, checked once
    // the call has found it (so that a handle of no managed file system or
    // a removed file fails as before).  A wait without a token lets the
    // lock go: the session and the file system are looked up again after
    // it, and *f with them.
    int changeRightOf(dm_sessid_t sid, const dm_token_t &tok, const HandleParts &p,
                      FsEntry **f) {
        if (int rc = changeRight(tok, handleKey(p)))
            return rc;
        if (isNoToken(tok) && (!session(sid) || (*f = fsOf(p.fsid)) == nullptr))
            return EINVAL;
        return 0;
    }

    FsEntry *fsOf(uint64_t fsid) {
        auto it = fs.find(fsid);
        return it == fs.end() ? nullptr : &it->second;
    }

    // Decodes a handle of a managed file system.
    int resolve(const std::vector<uint8_t> &h, bool wantFile, HandleParts &p, FsEntry **f) {
        if (!decodeHandle(h.data(), h.size(), p))
            return EINVAL;
        if (wantFile && p.kind != kKindFile)
            return EINVAL;
        *f = fsOf(p.fsid);
        return *f ? 0 : EINVAL;
    }

    // Drops the records of a file whose inode is gone, raising DESTROY where
    // the file's event list asks for it.  Called with the lock held.
    void fileGone(FsEntry &f, const HandleParts &p) {
        FileKey k(p.ino, p.igen);
        dm_eventset_t set = 0;
        f.store->fileEvents(k, &set);
        if (DMEV_ISSET(DM_EVENT_DESTROY, set))
            raiseDestroy(f, p);
        f.store->dropFile(k);
        held.drop(p.fsid, p.ino, p.igen);
        prepared.drop(p.fsid, p.ino, p.igen);
        lease.revoke();
    }

    // Before a handle is opened: a held descriptor of the file is let go
    // if the file has no link, so that the open sees a removed inode end
    // as it would were nothing held.
    void letGoUnlinked(const HandleParts &p) {
        if (holdFiles) {
            held.linked(p.fsid, p.ino, p.igen, monoMs());
            prepared.linked(p.fsid, p.ino, p.igen, monoMs());
        }
    }

    // Under the lock: the status of the file's held descriptor (either
    // table's), when one is held and shows a link.
    bool heldStatus(const HandleParts &p, struct stat *st) {
        return heldFd(p, st) >= 0;
    }
    // Under the lock: a descriptor the broker holds for the file, of either
    // table (the prepare's event-free one first: a request of many files
    // turns the small table over before its punch comes), that shows a
    // link; its status in *st.  -1 when none is held.
    // *quietFd, when asked, says which table's it is (the prepare's, a
    // descriptor of an open file).
    int heldFd(const HandleParts &p, struct stat *st, bool *quietFd = nullptr) {
        if (!holdFiles || p.kind == kKindFs)
            return -1;
        int64_t now = monoMs();
        int fd = prepared.linkedFd(p.fsid, p.ino, p.igen, now, st);
        if (quietFd != nullptr)
            *quietFd = fd >= 0;
        return fd >= 0 ? fd : held.linkedFd(p.fsid, p.ino, p.igen, now, st);
    }

    // Outside the lock: a duplicate of the prepare's event-free descriptor
    // held for the file's punch (and its checks meanwhile).
    void holdQuiet(const HandleParts &p, int quietFd) {
        int dup = fcntl(quietFd, F_DUPFD_CLOEXEC, 0);
        if (dup < 0)
            return;
        lock();
        prepared.offerQuiet(p.fsid, p.ino, p.igen, dup, monoMs());
        // It serves the file's checks from now on: an O_PATH one held
        // beside it would only be looked at (fstat) by each of them too.
        if (prepared.has(p.fsid, p.ino, p.igen))
            held.drop(p.fsid, p.ino, p.igen);
        unlock();
    }
    // Outside the lock: that descriptor, taken (the caller closes it), or -1.
    int heldQuiet(const HandleParts &p) {
        if (!holdFiles)
            return -1;
        lock();
        int fd = prepared.takeQuiet(p.fsid, p.ino, p.igen, monoMs());
        unlock();
        return fd;
    }

    // The store of a file system being managed (again), opened into f.store
    // (0 or errno); or none (f.store stays empty) where the entry of the
    // same file system has the same database open in the broker, whose
    // stores have it as their only user and lock their databases: that
    // store then goes over to the new entry when it takes the old one's
    // place (takeStore, under the lock).
    int openStore(FsEntry &f, const std::string &dir) {
        lock();
        const bool sole = batchedAttrs;
        bool same = false;
        auto old = fs.find(f.fsid);
        if (sole && old != fs.end() && old->second.store && old->second.store->isOpen()) {
            char name[64];
            std::snprintf(name, sizeof name, "/fs-%016llx.db", static_cast<unsigned long long>(f.fsid));
            struct stat a, b;
            same = stat(old->second.store->path().c_str(), &a) == 0 && stat((dir + name).c_str(), &b) == 0 &&
                   a.st_dev == b.st_dev && a.st_ino == b.st_ino;
        }
        unlock();
        if (same)
            return 0;
        f.store = std::make_unique<Store>();
        f.store->setSoleUser(sole);
        int rc = f.store->open(dir, f.fsid);
        if (rc == 0) {
            lock();
            f.store->setBatched(batchedAttrs);
            unlock();
        }
        return rc;
    }
    // Under the lock, for an f that openStore left without a store: the
    // old entry's, or (gone meanwhile) one opened now.  0 or errno.
    int takeStore(FsEntry &f, const std::string &dir) {
        if (f.store)
            return 0;
        auto old = fs.find(f.fsid);
        if (old != fs.end() && old->second.store && old->second.store->isOpen()) {
            f.store = std::move(old->second.store);
            return 0;
        }
        f.store = std::make_unique<Store>();
        f.store->setSoleUser(batchedAttrs);
        int rc = f.store->open(dir, f.fsid);
        if (rc == 0)
            f.store->setBatched(batchedAttrs);
        return rc;
    }

    // Drops the records of every inode of f that is gone.
    void sweep(FsEntry &f) {
        for (FileKey k : f.store->files()) {
            HandleParts p;
            p.fsid = f.fsid;
            p.ino = k.first;
            p.igen = k.second;
            p.kind = kKindFile;
            letGoUnlinked(p);
            int ofd = openByParts(f.mountFd, f.style, p, O_PATH);
            if (ofd >= 0)
                close(ofd);
            else if (errno == EBADF)
                fileGone(f, p);
        }
    }

    // Opens the object; a vanished inode drops its records and gives EBADF.
    int openObj(FsEntry &f, const HandleParts &p, int flags, int *fdOut) {
        letGoUnlinked(p);
        int fd = openByParts(f.mountFd, f.style, p, flags);
        if (fd < 0) {
            int e = errno;
            if (e == EBADF)
                fileGone(f, p);
            return e;
        }
        *fdOut = fd;
        return 0;
    }

    // Whether the object is a file of the layer's own database directory:
    // regions or holes there would take the records of every stub along.
    bool inStore(FsEntry &f, const HandleParts &p) {
        if (p.kind == kKindFs || f.storeIno == 0)
            return false;
        // The descriptor held for the file lately, or one opened now.
        struct stat fst;
        int fd = heldFd(p, &fst);
        bool own = fd < 0;
        if (own && openObj(f, p, O_PATH | O_CLOEXEC, &fd) != 0)
            return false;
        bool known = (!own || fstat(fd, &fst) == 0);
        if (known && outsideStore.holds(f, p, fst)) {
            if (own && holdFiles)
                held.offer(p.fsid, p.ino, p.igen, fd, monoMs());
            else if (own)
                close(fd);
            return false;
        }
        struct timespec checkedAt;
        clock_gettime(CLOCK_REALTIME_COARSE, &checkedAt);
        char link[64], path[4096];
        snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
        ssize_t n = readlink(link, path, sizeof path - 1);
        if (own && holdFiles)
            held.offer(p.fsid, p.ino, p.igen, fd, monoMs()); // the punch looks again
        else if (own)
            close(fd);
        if (n <= 0)
            return false;
        path[n] = '\0';
        char *slash = strrchr(path, '/');
        if (slash == nullptr)
            return false;
        *slash = '\0';
        struct stat st;
        if (stat(path[0] != '\0' ? path : "/", &st) != 0)
            return false;
        if (st.st_dev != f.storeDev || st.st_ino != f.storeIno) {
            if (known)
                outsideStore.keep(f, p, fst, checkedAt);
            return false;
        }
        TRACE(TR_SMXDSM, "dmapi: %s/%s is the layer's own: refused\n", path, slash + 1);
        return true;
    }
    OutsideStore outsideStore; // inStore's verdicts kept

    // 0 when the object is there (a file system always is), its errno otherwise.
    int objExists(FsEntry &f, const HandleParts &p) {
        if (p.kind == kKindFs)
            return 0;
        struct stat st;
        if (heldFd(p, &st) >= 0)
            return 0;
        int fd = -1;
        int rc = openObj(f, p, O_PATH, &fd);
        if (rc == 0 && holdFiles)
            held.offerLooked(p.fsid, p.ino, p.igen, fd, monoMs());
        else if (rc == 0)
            close(fd);
        return rc;
    }

    // Hands a kernel access's event to its session; the access waits for the answer.
    void postAccess(Session &s, const EventP &ev, AccessDone done, const std::string &what,
                    AccessOutcome &out) {
        ev->done = std::move(done);
        ev->what = what;
        pending[ev->id] = ev;
        enqueue(s, ev);
        out.kind = AccessOutcome::Pending;
        out.id = ev->id;
    }

    // Queues an event on the session holding (object, event); false when
    // none does.
    dm_sessid_t dispositionOf(const std::string &obj, int event) {
        auto it = disp.find(obj);
        if (it == disp.end())
            return 0;
        auto e = it->second.find(event);
        return e == it->second.end() ? 0 : e->second;
    }

    EventP makeEvent(uint32_t type, bool sync, std::vector<uint8_t> &&msg) {
        auto ev = std::make_shared<Event>();
        ev->id = ++eventIds;
        ev->type = type;
        ev->sync = sync;
        ev->tok = sync ? newToken() : DM_INVALID_TOKEN;
        msg.resize(pad8(msg.size()), 0);
        ev->msg = std::move(msg);
        dm_eventmsg_t *m = reinterpret_cast<dm_eventmsg_t *>(ev->msg.data());
        m->_link = 0;
        m->ev_type = type;
        m->ev_token = ev->tok;
        m->ev_sequence = ++sequence;
        return ev;
    }

    void enqueue(Session &s, const EventP &ev) {
        ev->sid = s.sid;
        s.queue.push_back(ev);
        serveWaiters(s.sid);
    }

    std::vector<uint8_t> dataMessage(const HandleParts &p, int64_t off, uint64_t len) {
        MsgBuilder b(sizeof(dm_eventmsg_t) + sizeof(dm_data_event_t));
        const size_t rec = sizeof(dm_eventmsg_t);
        uint8_t h[32];
        encodeHandle(p, h);
        b.put<int64_t>(rec + 8, off);
        b.put<uint64_t>(rec + 16, len);
        b.vardata(rec, 0, h, 32);
        dataVardata(b);
        return std::move(b.buf());
    }
    // ev_data covers everything after the fixed message.
    static void dataVardata(MsgBuilder &b) {
        uint32_t off = sizeof(dm_eventmsg_t);
        uint32_t len = static_cast<uint32_t>(b.buf().size() - off);
        b.put<uint32_t>(28, off);
        b.put<uint32_t>(32, len);
    }

    std::vector<uint8_t> nameSpaceMessage(uint64_t fsid, uint32_t mode, int32_t retcode,
                                          const HandleParts *second) {
        MsgBuilder b(sizeof(dm_eventmsg_t) + sizeof(dm_namesp_event_t));
        const size_t rec = sizeof(dm_eventmsg_t);
        HandleParts fp = fsParts(fsid);
        uint8_t h[32], h2[32];
        encodeHandle(fp, h);
        b.put<uint32_t>(rec, mode);
        b.vardata(rec, 4, h, 32);
        if (second) {
            encodeHandle(*second, h2);
            b.vardata(rec, 12, h2, 32);
        }
        b.put<int32_t>(rec + 36, retcode);
        dataVardata(b);
        return std::move(b.buf());
    }

    void raiseDestroy(FsEntry &f, const HandleParts &p) {
        dm_sessid_t sid = dispositionOf(handleKey(fsParts(f.fsid)), DM_EVENT_DESTROY);
        Session *s = session(sid);
        if (!s)
            return;
        MsgBuilder b(sizeof(dm_eventmsg_t) + sizeof(dm_destroy_event_t));
        const size_t rec = sizeof(dm_eventmsg_t);
        uint8_t h[32];
        encodeHandle(p, h);
        b.vardata(rec, 0, h, 32);
        std::string name;
        int enabled = 0;
        std::vector<uint8_t> copy;
        if (f.store->returnOnDestroy(&name, &enabled) == 0 && enabled && name.size() == 8) {
            std::memcpy(&b.buf()[rec + 8], name.data(), 8);
            f.store->getAttr(FileKey(p.ino, p.igen), name, copy);
        }
        b.vardata(rec, 16, copy.data(), copy.size());
        dataVardata(b);
        enqueue(*s, makeEvent(DM_EVENT_DESTROY, false, std::move(b.buf())));
    }

    // The answer of an outstanding token: rights released, waiter told.
    void finish(const EventP &ev, int response, int reterror) {
        ev->answered = true;
        ev->response = response;
        ev->reterror = reterror;
        tokens.erase(key(ev->tok));
        lease.revokeTokens(); // a check without a token holds on
        rights.eraseToken(key(ev->tok));
        if (Session *s = session(ev->sid)) {
            auto &o = s->outstanding;
            o.erase(std::remove(o.begin(), o.end(), ev), o.end());
        }
        if (ev->done) {
            bool allow = response == DM_RESP_CONTINUE || response == DM_RESP_DONTCARE;
            ev->done(allow, allow ? 0 : reterror);
            ev->done = nullptr;
        }
        wake();
    }

    void dropVolatile(int err) {
        for (auto &[sid, s] : sessions) {
            for (auto &ev : s.queue)
                if (ev->done)
                    finish(ev, DM_RESP_ABORT, err);
            for (auto &ev : std::vector<EventP>(s.outstanding))
                finish(ev, DM_RESP_ABORT, err);
        }
        for (auto &[id, ev] : pending)
            if (!ev->answered) {
                ev->answered = true;
                ev->response = DM_RESP_ABORT;
                ev->reterror = err;
                if (ev->done)
                    ev->done(false, err);
                ev->done = nullptr;
            }
        pending.clear();
        sessions.clear();
        lease.revoke();
        order.clear();
        tokens.clear();
        rights.clear();
        disp.clear();
        wake();
        serveWaiters(0);
    }

    // Ops, each with the lock held.
    void op(uint32_t code, Reader &in, Reply &out, const CallContext &ctx);
    // Makes f's committed changes durable before the request is answered:
    // where the request's thread can wait after the lock is released
    // (handle() sets durableWait), the sync is shared with the requests
    // that come meanwhile; otherwise it is made now.  0 or errno.
    static thread_local DurableWait *durableWait;
    int durableBeforeAnswer(FsEntry &f, const FileKey *only = nullptr) {
        if (durableWait)
            return f.store->durableLater(*durableWait, only);
        return f.store->makeDurable();
    }
    void dataOp(uint32_t code, Reader &in, Reply &out, bool holdQuietForPunch);
    // Called under the lock before a change that makes the file need
    // events returns: its ignore mark goes, so the next access is seen.
    // A change of the file's regions calls it once the store has them
    // (the event reader places marks by the store's view, not under this
    // lock), and notes the time before it (since).
    void needEvents(FsEntry &f, const HandleParts &p, const struct timespec *since = nullptr) {
        struct timespec now;
        clock_gettime(CLOCK_REALTIME_COARSE, &now);
        eventsSince[{p.fsid, p.ino}] = since ? *since : now;
        if (!ignore.remove || !f.kernel)
            return;
        // The descriptor held for the file tells what it is (the prepare's
        // event-free one is of an open file, the others O_PATH) and its
        // look's status gives the file's device and inode: neither is asked
        // of the kernel again.
        struct stat st;
        bool openFile = false;
        int fd = holdFiles && p.kind != kKindFs ? heldFd(p, &st, &openFile) : -1;
        if (fd >= 0) {
            ignore.remove(fd, openFile, &st);
            return;
        }
        bool opened = false;
        fd = pathFd(f, p, &opened);
        if (fd >= 0) {
            ignore.remove(fd, false, nullptr);
            if (opened)
                close(fd);
        }
    }
    // An O_PATH descriptor of the file: the one held for it lately (a file
    // with a link, the same inode its handle opens), or one opened by its
    // handle now (*opened: the caller closes it).  -1 with errno.
    int pathFd(FsEntry &f, const HandleParts &p, bool *opened) {
        *opened = false;
        struct stat st;
        int fd = heldFd(p, &st);
        if (fd >= 0)
            return fd;
        fd = openByParts(f.mountFd, f.style, p, O_PATH);
        *opened = fd >= 0;
        return fd;
    }
    int waitAnswer(const EventP &ev, const CallContext &ctx);
    void accessHook(Reader &in, Reply &out, const CallContext &ctx);
    void dump(Reply &out);
};

Engine &Engine::instance() {
    static Engine *e = new Engine();
    return *e;
}

Engine::Engine() : impl_(new Impl()) {}

void Engine::setRrWaitMs(int ms) {
    impl_->lock();
    impl_->rrWaitMs = ms;
    impl_->unlock();
}

void Engine::setKernelMarked(uint64_t fsid, bool marked) {
    impl_->lock();
    if (FsEntry *f = impl_->fsOf(fsid))
        f->kernel = marked;
    impl_->unlock();
}

void Engine::setRandomSids(bool on) {
    impl_->lock();
    impl_->randomSids = on;
    impl_->unlock();
}

void Engine::setSidSeed(uint64_t seed) {
    impl_->lock();
    if (seed != 0 && seed != ~0ull)
        impl_->nextSid = seed;
    impl_->unlock();
}

int Engine::enableFs(const FsConfig &cfg, uint64_t *fsidOut) {
    int fd = open(cfg.mount.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return errno;
    HandleParts root;
    FidStyle style;
    if (partsOfPath(fd, "", AT_EMPTY_PATH, root, &style) != 0) {
        int e = errno;
        close(fd);
        return e;
    }
    struct statvfs sv;
    fstatvfs(fd, &sv);
    FsEntry f;
    f.fsid = root.fsid;
    f.cfg = cfg;
    f.mountFd = fd;
    f.style = style;
    f.blksize = cfg.blksize ? cfg.blksize : static_cast<uint32_t>(sv.f_bsize);
    f.punch = cfg.punch ? cfg.punch : f.blksize;
    std::string dir = cfg.storeDir.empty() ? cfg.mount + "/.vuddmapi" : cfg.storeDir;
    int rc = impl_->openStore(f, dir);
    if (rc != 0) {
        close(fd);
        return rc;
    }
    struct stat storeSt;
    if (stat(dir.c_str(), &storeSt) == 0) {
        f.storeDev = storeSt.st_dev;
        f.storeIno = storeSt.st_ino;
    }
    Impl &m = *impl_;
    m.lock();
    if ((rc = m.takeStore(f, dir)) != 0) {
        m.unlock();
        close(fd);
        return rc;
    }
    auto old = m.fs.find(f.fsid);
    if (old != m.fs.end()) {
        f.kernel = old->second.kernel; // the mark is on the file system and stays
        close(old->second.mountFd);
        m.held.dropFs(old->first);
        m.prepared.dropFs(old->first);
        m.fs.erase(old);
        m.lease.revoke();
    }
    uint64_t fsid = f.fsid;
    FsEntry &e = m.fs.emplace(fsid, std::move(f)).first->second;
    // The store's commits are no late writes: they wake the broker's
    // notification reader no more.
    if (m.ignore.ownWrites)
        for (const std::string &own : e.store->ownFiles())
            m.ignore.ownWrites(own);
    {
        std::lock_guard<std::mutex> g(m.viewsMu);
        m.views[fsid] = Impl::FsView{e.store->kernelView(), e.cfg.openRecall};
    }
    // Collect the records of inodes that went while nobody looked.
    m.sweep(e);
    m.unlock();
    if (fsidOut)
        *fsidOut = fsid;
    TRACE(TR_SMXDSM, "dmapi: managing %s (fsid %016llx), store %s\n", cfg.mount.c_str(),
          static_cast<unsigned long long>(fsid), dir.c_str());
    return 0;
}

thread_local bool Engine::Impl::tHoldsAll = false;

int Engine::serveTogether(const std::function<void()> &work) {
    if (Impl::tHoldsAll) { // already inside one
        work();
        return 0;
    }
    pthread_mutex_lock(&impl_->mu);
    Impl::tHoldsAll = true;
    impl_->togetherErr = 0;
    impl_->beginGroups();
    work();
    int rc = impl_->endGroups();
    if (rc == 0)
        rc = impl_->togetherErr;
    impl_->togetherErr = 0;
    Impl::tHoldsAll = false;
    pthread_mutex_unlock(&impl_->mu);
    return rc;
}

std::string Engine::takeRecordsHold() {
    impl_->lock();
    std::string dir;
    dir.swap(impl_->recordsHold);
    impl_->unlock();
    return dir;
}

std::string Engine::takeManyHold(uint32_t op, uint32_t served) {
    impl_->lock();
    std::string dir;
    if (impl_->manyHoldOp == op && impl_->manyHoldAfter == served) {
        dir.swap(impl_->manyHold);
        impl_->manyHoldOp = 0;
    }
    impl_->unlock();
    return dir;
}

bool Engine::fsKnown(uint64_t fsid) {
    impl_->lock();
    bool k = impl_->fsOf(fsid) != nullptr;
    impl_->unlock();
    return k;
}

std::vector<std::pair<uint64_t, std::string>> Engine::managedFs() {
    std::vector<std::pair<uint64_t, std::string>> out;
    impl_->lock();
    for (auto &[id, f] : impl_->fs)
        out.emplace_back(id, f.cfg.mount);
    impl_->unlock();
    return out;
}

void Engine::raiseFsEvent(int type, uint64_t fsid) {
    Writer w;
    w.u64(fsid);
    w.u32(0);
    w.i32(0); // the mount is made (or gone) already: nothing waits
    Reader in(w.data().data(), w.data().size());
    Reply out;
    CallContext ctx;
    handle(type == DM_EVENT_MOUNT ? OP_EMU_MOUNT : OP_EMU_UNMOUNT, in, out, ctx);
}

void Engine::setQuietOpen(QuietOpen quiet) {
    impl_->lock();
    impl_->quiet = std::move(quiet);
    impl_->unlock();
}

void Engine::setIgnoreMarks(IgnoreMarks marks) {
    impl_->lock();
    impl_->ignore = std::move(marks);
    impl_->unlock();
}

void Engine::view(uint64_t fsid, uint64_t ino, uint32_t igen, FileView &out,
                  const std::function<void()> &markIgnored) {
    Impl &m = *impl_;
    out = FileView();
    std::shared_ptr<KernelView> kv;
    {
        std::lock_guard<std::mutex> g(m.viewsMu);
        auto it = m.views.find(fsid);
        if (it == m.views.end())
            return;
        kv = it->second.kv;
        out.openRecall = it->second.openRecall;
    }
    out.managed = true;
    std::lock_guard<std::mutex> g(kv->mu);
    out.anyRegions = kv->anyOnIno(ino);
    if (out.anyRegions) {
        auto r = kv->regions.find(FileKey(ino, igen));
        if (r != kv->regions.end())
            out.regions = r->second;
    } else if (markIgnored && !DMEV_ISSET(DM_EVENT_NOSPACE, kv->fsEvents)) {
        // A file system that asks for NOSPACE needs to see every write.
        markIgnored();
    }
}

void Engine::inodeGone(uint64_t fsid, uint64_t ino, uint32_t igen) {
    Impl &m = *impl_;
    m.lock();
    if (FsEntry *f = m.fsOf(fsid)) {
        FileKey k(ino, igen);
        dm_eventset_t set = 0;
        f->store->fileEvents(k, &set);
        // Most files have no records: nothing to write for them.
        if (set || f->store->regions(k) || f->store->hasAttrs(k)) {
            HandleParts p;
            p.fsid = fsid;
            p.ino = ino;
            p.igen = igen;
            p.kind = kKindFile;
            m.fileGone(*f, p);
        }
    }
    m.unlock();
}

AccessOutcome Engine::lateWrite(uint64_t fsid, uint64_t ino, uint32_t igen) {
    Impl &m = *impl_;
    m.lock();
    FsEntry *f = m.fsOf(fsid);
    bool regions = f && f->store->regions(FileKey(ino, igen));
    HandleParts p;
    p.fsid = fsid;
    p.ino = ino;
    p.igen = igen;
    p.kind = kKindFile;
    if (regions)
        m.letGoUnlinked(p);
    int fd = regions ? openByParts(f->mountFd, f->style, p, O_PATH) : -1;
    struct timespec since = {0, 0};
    auto e = m.eventsSince.find({fsid, ino});
    if (e != m.eventsSince.end())
        since = e->second;
    m.unlock();
    if (fd < 0)
        return AccessOutcome();
    struct stat st;
    int rc = fstat(fd, &st);
    close(fd);
    // Its notice may come after the regions it predates: a write made
    // before them left an mtime no newer than their setting (a recall's
    // invisible write puts the old mtime back).
    if (rc != 0 || st.st_mtim.tv_sec < since.tv_sec ||
        (st.st_mtim.tv_sec == since.tv_sec && st.st_mtim.tv_nsec <= since.tv_nsec))
        return AccessOutcome();
    uint64_t size = static_cast<uint64_t>(st.st_size);
    // The write's range is not known: the whole file.
    return access(fsid, ino, igen, DM_EVENT_WRITE, 0, size ? size : 1,
                  "write without a pre-content event", [](bool, int) {});
}

void Engine::sweepGone() {
    impl_->lock();
    for (auto &[id, f] : impl_->fs)
        impl_->sweep(f);
    impl_->unlock();
}

bool Engine::mayHaveRegions(uint64_t fsid, uint64_t ino) {
    FileView v;
    view(fsid, ino, 0, v);
    return v.anyRegions;
}

bool Engine::viewReadsFree(uint64_t fsid, uint64_t ino, uint32_t igen,
                           const std::function<void()> &place) {
    Impl &m = *impl_;
    std::shared_ptr<KernelView> kv;
    {
        std::lock_guard<std::mutex> g(m.viewsMu);
        auto it = m.views.find(fsid);
        if (it == m.views.end())
            return false;
        kv = it->second.kv;
    }
    std::lock_guard<std::mutex> g(kv->mu);
    auto r = kv->regions.find(FileKey(ino, igen));
    if (r == kv->regions.end() || r->second.empty())
        return false;
    for (const dm_region_t &reg : r->second)
        if (reg.rg_flags & DM_REGION_READ)
            return false;
    place();
    return true;
}

bool regionHit(const std::vector<dm_region_t> &regions, int event, int64_t off, uint64_t len) {
    uint32_t flag = event == DM_EVENT_READ    ? DM_REGION_READ
                    : event == DM_EVENT_WRITE ? DM_REGION_WRITE
                                              : DM_REGION_TRUNCATE;
    for (const dm_region_t &r : regions) {
        if (!(r.rg_flags & flag))
            continue;
        uint64_t rs = static_cast<uint64_t>(r.rg_offset);
        uint64_t re = r.rg_size == 0 ? ~0ull : rs + r.rg_size;
        if (event == DM_EVENT_TRUNCATE) {
            if (re > static_cast<uint64_t>(off)) // the part cut off touches the region
                return true;
            continue;
        }
        uint64_t s = static_cast<uint64_t>(off);
        uint64_t e = s + (len ? len : 1);
        if (s < re && rs < e)
            return true;
    }
    return false;
}

AccessOutcome Engine::access(uint64_t fsid, uint64_t ino, uint32_t igen, int event, int64_t off,
                             uint64_t len, const std::string &what, AccessDone done, bool mayWait) {
    Impl &m = *impl_;
    AccessOutcome out;
    if (mayWait)
        m.lock();
    else if (pthread_mutex_trylock(&m.mu) != 0) {
        out.kind = AccessOutcome::Busy;
        return out;
    }
    FsEntry *f = m.fsOf(fsid);
    const std::vector<dm_region_t> *regs = f ? f->store->regions(FileKey(ino, igen)) : nullptr;
    bool hit = regs && regionHit(*regs, event, off, len);
    if (!hit) {
        m.unlock();
        return out;
    }
    Session *s = m.session(m.dispositionOf(handleKey(fsParts(fsid)), event));
    if (!s && monoMs() < m.parkUntil) {
        // The groups were taken over: the daemons come back for their events.
        HandleParts p;
        p.fsid = fsid;
        p.ino = ino;
        p.igen = igen;
        p.kind = kKindFile;
        m.parked.push_back(Engine::Impl::Parked{p, event, off, len, what, std::move(done)});
        m.unlock();
        out.kind = AccessOutcome::Pending;
        return out;
    }
    if (!s) {
        // A managed region with nobody to serve it: refuse rather than show holes.
        m.unlock();
        TRACE(TR_SMXDSM, "dmapi: event %d on ino %llu with no disposition: EIO\n", event,
              static_cast<unsigned long long>(ino));
        out.kind = AccessOutcome::Deny;
        out.err = EIO;
        return out;
    }
    HandleParts p;
    p.fsid = fsid;
    p.ino = ino;
    p.igen = igen;
    p.kind = kKindFile;
    EventP ev = m.makeEvent(static_cast<uint32_t>(event), true,
                            m.dataMessage(p, event == DM_EVENT_TRUNCATE ? off : off,
                                          event == DM_EVENT_TRUNCATE ? 0 : len));
    m.postAccess(*s, ev, std::move(done), what, out);
    m.unlock();
    return out;
}

AccessOutcome Engine::nospace(uint64_t fsid, const std::string &what, AccessDone done) {
    Impl &m = *impl_;
    AccessOutcome out;
    m.lock();
    FsEntry *f = m.fsOf(fsid);
    dm_eventset_t list = 0;
    if (f)
        f->store->fsEvents(&list);
    Session *s = f && DMEV_ISSET(DM_EVENT_NOSPACE, list)
                     ? m.session(m.dispositionOf(handleKey(fsParts(fsid)), DM_EVENT_NOSPACE))
                     : nullptr;
    if (s) {
        EventP ev = m.makeEvent(DM_EVENT_NOSPACE, true, m.nameSpaceMessage(fsid, 0, 0, nullptr));
        m.postAccess(*s, ev, std::move(done), what, out);
    }
    m.unlock();
    return out;
}

void Engine::parkFor(int ms) {
    impl_->lock();
    impl_->parkUntil = monoMs() + ms;
    impl_->unlock();
}

void Engine::setBatchedAttrs(bool on) {
    impl_->lock();
    impl_->batchedAttrs = on;
    for (auto &[fsid, f] : impl_->fs)
        f.store->setBatched(on);
    impl_->unlock();
}

namespace {

// The prepares' table within a quarter of the process's descriptors, so
// that what it holds never leaves the broker short of them.
size_t preparedSlotsFor() {
    struct rlimit rl;
    if (getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY)
        return kPreparedSlots;
    return std::max<size_t>(kStubRecordsManyFiles,
                            std::min<size_t>(kPreparedSlots, static_cast<size_t>(rl.rlim_cur / 4)));
}

} // namespace

void Engine::setHoldFiles(bool on) {
    impl_->lock();
    impl_->holdFiles = on;
    if (!on) {
        impl_->held.clear();
        impl_->prepared.clear();
    } else {
        impl_->prepared.resize(preparedSlotsFor());
    }
    impl_->unlock();
}

void Engine::expireHeldFiles() {
    impl_->lock();
    impl_->held.expire(monoMs());
    impl_->prepared.expire(monoMs());
    impl_->unlock();
}

size_t Engine::heldFiles() {
    impl_->lock();
    size_t n = impl_->held.held() + impl_->prepared.held();
    impl_->unlock();
    return n;
}

void Engine::flushStores() {
    impl_->lock();
    for (auto &[fsid, f] : impl_->fs)
        f.store->flush();
    impl_->unlock();
}

void Engine::checkpointStores() {
    impl_->lock();
    Store::clearCheckpointDue();
    for (auto &[fsid, f] : impl_->fs)
        if (f.store->checkpointDue() && f.store->checkpoint() != 0 && f.store->checkpointDue())
            Store::checkpointAgain();
    impl_->unlock();
}

void Engine::expireParked() {
    impl_->lock();
    if (monoMs() >= impl_->parkUntil) {
        for (auto &k : impl_->parked)
            if (k.done)
                k.done(false, EIO);
        impl_->parked.clear();
    }
    impl_->unlock();
}

void Engine::denyAllPending(int err) {
    impl_->lock();
    for (auto &k : impl_->parked)
        if (k.done)
            k.done(false, err);
    impl_->parked.clear();
    for (auto &[id, ev] : std::map<uint64_t, EventP>(impl_->pending)) {
        if (ev->answered)
            continue;
        if (ev->delivered)
            impl_->finish(ev, DM_RESP_ABORT, err);
        else {
            if (Session *s = impl_->session(ev->sid)) {
                auto &q = s->queue;
                q.erase(std::remove(q.begin(), q.end(), ev), q.end());
            }
            impl_->finish(ev, DM_RESP_ABORT, err);
        }
    }
    impl_->pending.clear();
    impl_->unlock();
}

void Engine::resetAll() {
    impl_->lock();
    impl_->dropVolatile(EIO);
    for (auto &[id, f] : impl_->fs)
        close(f.mountFd);
    impl_->held.clear();
    impl_->prepared.clear();
    impl_->fs.clear();
    {
        std::lock_guard<std::mutex> g(impl_->viewsMu);
        impl_->views.clear();
    }
    // Nothing is managed any more: a caller's answers of the old instance
    // go with it.
    impl_->lease.renew();
    impl_->issued.clear();
    impl_->nextSid = 1;
    impl_->nextPinned = false;
    impl_->version = kDefaultVersion;
    impl_->versionNull = false;
    impl_->initErrno = 0;
    impl_->rrWaitMs = 1000;
    impl_->unlock();
}

namespace {

// The body of an OP_RESPOND_EVENT that lets the event of the token go on.
Writer continueAnswer(uint64_t sid, uint64_t tokLo, uint64_t tokHi) {
    Writer answer;
    answer.u64(sid);
    answer.u64(tokLo);
    answer.u64(tokHi);
    answer.i32(DM_RESP_CONTINUE);
    answer.i32(0);
    return answer;
}

// A test's punch hold: a byte written into <dir>/held, then one read from
// <dir>/go.
void waitInPunchHold(const std::string &dir) {
    int h = open((dir + "/held").c_str(), O_WRONLY | O_CLOEXEC);
    int g = h >= 0 && write(h, "h", 1) == 1 ? open((dir + "/go").c_str(), O_RDONLY | O_CLOEXEC)
                                            : -1;
    char c;
    if (g >= 0 && read(g, &c, 1) < 0)
        c = 0;
    if (g >= 0)
        close(g);
    if (h >= 0)
        close(h);
}

// Whether the file of handle has a managed region (asked under the
// caller's token, as its own OP_GET_REGION would be).
bool stubRegionsSet(Engine &engine, const CallContext &ctx, uint64_t sid,
                    const std::vector<uint8_t> &handle, uint64_t tokLo, uint64_t tokHi) {
    Writer w;
    w.u64(sid);
    w.bytes(handle.empty() ? nullptr : handle.data(), handle.size());
    w.u64(tokLo);
    w.u64(tokHi);
    w.u32(1);
    Reply r;
    Reader sub(w.data().data(), w.data().size());
    engine.handle(OP_GET_REGION, sub, r, ctx);
    if (r.rc != 0 && r.err != E2BIG)
        return false;
    Reader got(r.body.data().data(), r.body.data().size());
    return got.u32() > 0;
}

// The stub step of a migration in one request: an attribute removed (when
// named; its absence is no failure), one set, the managed regions, the
// punch, each served as its own request would be, in that order.  The
// regions' sync is the punch's, taken before its data goes: one sync where
// the separate requests take two.  The reply's body is the number of the
// step reached (4 when all are done); a failed step fails the request and
// leaves the ones before it done.  A caller that asks for five steps has
// the event of its token answered (DM_RESP_CONTINUE) after the punch, as
// OP_RESPOND_EVENT would: the answer of a migration's finish without a
// request of its own.
//
// Two more forms, named by a bit of the steps word, split the step for a
// migration that stubs many files with one sync: kMakeStubRecordsOnly
// takes steps 0-2 and answers 3 (the regions' sync is left to a punch),
// kMakeStubFromPunch takes steps 3-4 of a file whose regions are set: its
// punch's sync makes every record set before it durable first, so the
// first punch of such a batch syncs the records of all of its files and
// the later ones find nothing to sync.
void makeStubRequest(Engine &engine, Reader &in, Reply &out, const CallContext &ctx) {
    OneFileLook look; // its steps look at the file once
    dm_sessid_t sid = in.u64();
    std::vector<uint8_t> handle, rmname, name, value, regions;
    in.bytes(handle, 64);
    uint64_t tokLo = in.u64(), tokHi = in.u64();
    bool remove = in.u8() != 0;
    if (remove)
        in.bytes(rmname, 8);
    in.bytes(name, 8);
    bool haveValue = in.bytes(value, kMaxBody);
    uint32_t nelem = in.u32();
    in.bytes(regions, kMaxBody);
    int64_t off = in.i64();
    uint64_t len = in.u64();
    // The steps to take, from the first: all four (five with the answer),
    // or fewer when a test injects the failure of a later one in the caller.
    uint32_t steps = in.u32();
    const uint32_t form = steps & (kMakeStubRecordsOnly | kMakeStubFromPunch);
    steps &= ~form;
    if (!in.done() || (remove && rmname.size() != 8) || name.size() != 8 ||
        regions.size() != size_t(nelem) * sizeof(dm_region_t) || steps > 5 ||
        form == (kMakeStubRecordsOnly | kMakeStubFromPunch) ||
        (form == kMakeStubRecordsOnly && steps > 3) || (form == kMakeStubFromPunch && steps < 4))
        return out.fail(EINVAL);
    auto head = [&](Writer &w) {
        w.u64(sid);
        w.bytes(handle.empty() ? nullptr : handle.data(), handle.size());
        w.u64(tokLo);
        w.u64(tokHi);
    };
    auto step = [&](uint32_t number, uint32_t op, Writer &w, bool absentIsDone) {
        if (number >= steps) {
            out.body.u32(number);
            out.fail(ECANCELED);
            return false;
        }
        Reply r;
        Reader sub(w.data().data(), w.data().size());
        engine.handle(op, sub, r, ctx);
        if (r.rc == 0 || (absentIsDone && (r.err == ENOENT || r.err == ENODATA)))
            return true;
        out.body.u32(number);
        out.fail(r.err ? r.err : EIO);
        return false;
    };
    if (form == kMakeStubFromPunch) {
        // Only a file whose regions are set is punched: its record was set
        // with them, and the punch's sync below makes both durable.
        if (!stubRegionsSet(engine, ctx, sid, handle, tokLo, tokHi)) {
            out.body.u32(2);
            return out.fail(EINVAL);
        }
    } else {
        if (remove) {
            Writer w;
            head(w);
            w.i32(0);
            w.bytes(rmname.data(), rmname.size());
            if (!step(0, OP_REMOVE_DMATTR, w, true))
                return;
        }
        Writer set;
        head(set);
        set.bytes(name.data(), name.size());
        set.i32(0);
        set.bytes(haveValue ? value.data() : nullptr, value.size());
        if (!step(1, OP_SET_DMATTR, set, false))
            return;
        Writer reg;
        head(reg);
        reg.u32(nelem);
        reg.bytes(regions.empty() ? "" : static_cast<const void *>(regions.data()),
                  regions.size());
        tRegionsDurableAtPunch = true;
        bool regionsSet = step(2, OP_SET_REGION, reg, false);
        tRegionsDurableAtPunch = false;
        if (!regionsSet)
            return;
        if (form == kMakeStubRecordsOnly) {
            out.body.u32(3);
            return;
        }
    }
    Writer punch;
    head(punch);
    punch.i64(off);
    punch.u64(len);
    if (!step(3, OP_PUNCH_HOLE, punch, false))
        return;
    if (steps < 5) {
        out.body.u32(4);
        return;
    }
    Writer answer = continueAnswer(sid, tokLo, tokHi);
    if (!step(4, OP_RESPOND_EVENT, answer, false))
        return;
    out.body.u32(5);
}

// The reads a user event's request asks for under its new token, once its
// right is held (kUserEventReads): each served as its own request would be
// (OP_GETALL_DMATTR, OP_GET_FILEATTR, OP_PROBE_HOLE) and answered in the
// reply after the right's errno as its errno and, where it holds one, its
// result.
struct UserEventReads {
    uint32_t what = 0;
    uint64_t attrBuflen = 0;
    uint32_t statMask = 0;
    int64_t probeOff = 0;
    uint64_t probeLen = 0;
    uint8_t quietWant = 0;
};

void readUnderToken(Engine &engine, const CallContext &ctx, dm_sessid_t sid,
                    const std::vector<uint8_t> &handle, uint64_t lo, uint64_t hi,
                    const UserEventReads &r, Reply &out) {
    auto ask = [&](uint32_t op, const std::function<void(Writer &)> &fields, Reply &got) {
        Writer w;
        w.u64(sid);
        w.bytes(handle.empty() ? nullptr : handle.data(), handle.size());
        w.u64(lo);
        w.u64(hi);
        fields(w);
        Reader sub(w.data().data(), w.data().size());
        engine.handle(op, sub, got, ctx);
        int err = got.rc == 0 ? 0 : got.err ? got.err : EIO;
        out.body.i32(err);
        return err;
    };
    if (r.what & kUserEventAttrs) {
        Reply got;
        int err = ask(OP_GETALL_DMATTR, [&](Writer &w) { w.u64(r.attrBuflen); }, got);
        if (err == 0 || err == E2BIG) {
            // The list's size, and the list where it fits.
            Reader res(got.body.data().data(), got.body.data().size());
            uint64_t n = res.u64();
            out.body.u64(n);
            if (err == 0) {
                std::vector<uint8_t> list;
                res.bytes(list, kMaxBody);
                out.body.bytes(list.empty() ? "" : static_cast<const void *>(list.data()),
                               list.size());
            }
        }
    }
    if (r.what & kUserEventStat) {
        Reply got;
        bool nsec = (r.what & kUserEventStatNsec) != 0;
        if (ask(OP_GET_FILEATTR, [&](Writer &w) {
                w.u32(r.statMask);
                if (nsec)
                    w.u8(1);
            }, got) == 0)
            out.body.raw(got.body.data().data(), got.body.data().size());
    }
    if (r.what & kUserEventProbe) {
        Reply got;
        if (ask(OP_PROBE_HOLE, [&](Writer &w) {
                w.i64(r.probeOff);
                w.u64(r.probeLen);
            }, got) == 0)
            out.body.raw(got.body.data().data(), got.body.data().size());
    }
    if (r.what & kUserEventQuiet) {
        // Checked without a token, as the send that comes after this
        // step's token is answered reads.
        Writer w;
        w.u64(sid);
        w.bytes(handle.empty() ? nullptr : handle.data(), handle.size());
        w.u64(0);
        w.u64(0);
        w.u8(r.quietWant);
        Reply got;
        Reader sub(w.data().data(), w.data().size());
        CallContext prepare = ctx;
        prepare.holdQuietForPunch = true; // the stub step punches it later
        engine.handle(OP_INVIS_FD, sub, got, prepare);
        int err = got.rc == 0 ? 0 : got.err ? got.err : EIO;
        out.body.i32(err);
        if (err == 0) {
            out.body.raw(got.body.data().data(), got.body.data().size());
            out.fd = got.fd;
            got.fd = -1;
        } else if (got.fd >= 0) {
            close(got.fd);
        }
    }
}

// The attribute lists of up to kGetallManyFiles files under one session and
// token, each served as its own OP_GETALL_DMATTR would be: the reply is the
// count and, for each file, its errno and, with 0 or E2BIG, its list's
// size, and with 0 the list.  A request that names no file, too many, or a
// buffer above kGetallManyBuflen fails as a whole.
void getallManyRequest(Engine &engine, Reader &in, Reply &out, const CallContext &ctx) {
    dm_sessid_t sid = in.u64();
    uint64_t tokLo = in.u64(), tokHi = in.u64();
    uint64_t buflen = in.u64();
    uint32_t n = in.u32();
    if (!in.ok() || n == 0 || n > kGetallManyFiles || buflen > kGetallManyBuflen)
        return out.fail(EINVAL);
    std::vector<std::vector<uint8_t>> handles(n);
    for (auto &h : handles)
        in.bytes(h, 64);
    if (!in.done())
        return out.fail(EINVAL);
    out.body.u32(n);
    for (const auto &h : handles) {
        Writer w;
        w.u64(sid);
        w.bytes(h.empty() ? nullptr : h.data(), h.size());
        w.u64(tokLo);
        w.u64(tokHi);
        w.u64(buflen);
        Reply got;
        Reader sub(w.data().data(), w.data().size());
        engine.handle(OP_GETALL_DMATTR, sub, got, ctx);
        int err = got.rc == 0 ? 0 : got.err ? got.err : EIO;
        out.body.i32(err);
        if (err == 0 || err == E2BIG)
            out.body.raw(got.body.data().data(), got.body.data().size());
    }
}

// One file's OP_MAKE_STUB body of a request of many files, served as its
// own request: its errno (0: done) and the step it reached go to out.
void serveStubStepOfMany(Engine &engine, const std::vector<uint8_t> &body,
                         const CallContext &ctx, Reply &out) {
    Reply got;
    Reader sub(body.data(), body.size());
    engine.handle(OP_MAKE_STUB, sub, got, ctx);
    Reader res(got.body.data().data(), got.body.data().size());
    uint32_t reached = res.u32();
    out.body.i32(got.rc == 0 ? 0 : got.err ? got.err : EIO);
    out.body.u32(res.ok() ? reached : 0);
}

// The hold of a take of several files whose files ask for their status
// (a migration's prepare), told apart from the other takes (the stub
// step's) so that a test holds the one it means: not a wire op.
constexpr uint32_t kHoldPrepareTake = OP_COUNT;

// A test may hold a request of many files (op) after its served-th file.
void holdManyAfter(Engine &engine, uint32_t op, uint32_t served) {
    if (served == 0)
        return;
    std::string hold = engine.takeManyHold(op, served);
    if (!hold.empty())
        waitInPunchHold(hold);
}

// One file's answer in a request of several files' stub steps.
struct StubStepResult {
    int err = 0;
    uint32_t reached = 0;
};

StubStepResult serveStubStep(Engine &engine, const std::vector<uint8_t> &body,
                             const CallContext &ctx) {
    Reply got;
    Reader sub(body.data(), body.size());
    engine.handle(OP_MAKE_STUB, sub, got, ctx);
    Reader res(got.body.data().data(), got.body.data().size());
    uint32_t reached = res.u32();
    return {got.rc == 0 ? 0 : got.err ? got.err : EIO, res.ok() ? reached : 0u};
}

// The records of several files served together (Engine::serveTogether):
// one hold of the engine's lock and one store transaction for all of
// them, where each file's commit was one, and still each file's own
// request in order.  A commit that fails takes every file with it: those
// answered done are answered its errno at step 0 (nothing of them
// stands).  A test's hold after the first file (OP_EMU_HOLD_PUNCH 2) comes
// between two such transactions, the lock let go: what came before it is
// committed and others are served meanwhile, as before; one after the
// n-th file (7) waits inside the open transaction with the lock held, for
// a kill there.
void serveRecordsTogether(Engine &engine, const std::vector<std::vector<uint8_t>> &bodies,
                          const CallContext &ctx, std::vector<StubStepResult> &results) {
    const uint32_t n = static_cast<uint32_t>(bodies.size());
    uint32_t i = 0;
    while (i < n) {
        const uint32_t first = i;
        std::string between;
        int rc = engine.serveTogether([&] {
            for (; i < n; i++) {
                if (i == 1 && !(between = engine.takeRecordsHold()).empty())
                    return;
                holdManyAfter(engine, OP_MAKE_STUB_RECORDS_MANY, i);
                results[i] = serveStubStep(engine, bodies[i], ctx);
            }
        });
        if (rc)
            for (uint32_t k = first; k < i; k++)
                if (results[k].err == 0)
                    results[k] = {rc, 0};
        if (!between.empty())
            waitInPunchHold(between);
    }
}

// The records form of OP_MAKE_STUB (kMakeStubRecordsOnly) for up to
// kStubRecordsManyFiles files, each with its own handle and token, in one
// request: the body is the count and each file's OP_MAKE_STUB body, served
// as its own request in that order; the reply is the count and, for each
// file, its errno and the step it reached (3: its record and regions set).
// Nothing is synced and nothing punched, as in the single form: the first
// punch after it makes every record durable.  A request that names no
// file, too many, or a body of another form fails whole before any file is
// served.
void stubRecordsManyRequest(Engine &engine, Reader &in, Reply &out, const CallContext &ctx) {
    uint32_t n = in.u32();
    if (!in.ok() || n == 0 || n > kStubRecordsManyFiles)
        return out.fail(EINVAL);
    std::vector<std::vector<uint8_t>> bodies(n);
    for (auto &b : bodies) {
        in.bytes(b, kMaxBody);
        uint32_t steps = 0;
        if (b.size() >= 4)
            std::memcpy(&steps, b.data() + b.size() - 4, 4); // the last field
        if (!in.ok() || (steps & (kMakeStubRecordsOnly | kMakeStubFromPunch)) !=
                            kMakeStubRecordsOnly)
            return out.fail(EINVAL);
    }
    if (!in.done())
        return out.fail(EINVAL);
    std::vector<StubStepResult> results(n);
    serveRecordsTogether(engine, bodies, ctx, results);
    out.body.u32(n);
    for (const StubStepResult &r : results) {
        out.body.i32(r.err);
        out.body.u32(r.reached);
    }
}

// The status a file of OP_MAKE_STUB_PUNCH_MANY is to have still when its
// punch comes: the caller's change check made again right before it, under
// the right the caller holds (a change without an event, such as a touch,
// is seen even while the files before it are punched).
struct PunchUnchanged {
    uint8_t check = 0; // 0: none; else kPunchCheckNsec, kPunchCheckCtime bits
    int64_t mtime = 0, ctime = 0, size = 0;
    uint32_t mtimeNsec = 0, ctimeNsec = 0;
};

// Whether the file of body (an OP_MAKE_STUB body: its head names it) has
// the status of want, asked as OP_GET_FILEATTR of its own: 0, ECONNABORTED
// when it changed, or the errno of the status.
int punchStillUnchanged(Engine &engine, const CallContext &ctx, const std::vector<uint8_t> &body,
                        const PunchUnchanged &want) {
    Reader head(body.data(), body.size());
    dm_sessid_t sid = head.u64();
    std::vector<uint8_t> handle;
    head.bytes(handle, 64);
    uint64_t tokLo = head.u64(), tokHi = head.u64();
    if (!head.ok())
        return EINVAL;
    Writer w;
    w.u64(sid);
    w.bytes(handle.empty() ? nullptr : handle.data(), handle.size());
    w.u64(tokLo);
    w.u64(tokHi);
    w.u32(DM_AT_STAT);
    w.u8(1); // with the nanoseconds
    Reply got;
    Reader sub(w.data().data(), w.data().size());
    engine.handle(OP_GET_FILEATTR, sub, got, ctx);
    if (got.rc != 0)
        return got.err ? got.err : EIO;
    const std::vector<uint8_t> &res = got.body.data();
    if (res.size() != sizeof(dm_stat_t) + 8)
        return EIO;
    dm_stat_t st;
    std::memcpy(&st, res.data(), sizeof st);
    uint32_t mtimeNsec, ctimeNsec;
    std::memcpy(&mtimeNsec, res.data() + sizeof st, 4);
    std::memcpy(&ctimeNsec, res.data() + sizeof st + 4, 4);
    const bool nsec = (want.check & kPunchCheckNsec) != 0;
    bool same = st.dt_mtime == static_cast<int32_t>(want.mtime) && st.dt_size == want.size &&
                (!nsec || mtimeNsec == want.mtimeNsec);
    if (want.check & kPunchCheckCtime)
        same = same && st.dt_ctime == static_cast<int32_t>(want.ctime) &&
               (!nsec || ctimeNsec == want.ctimeNsec);
    return same ? 0 : ECONNABORTED;
}

// The punch form of OP_MAKE_STUB (kMakeStubFromPunch) for up to
// kStubRecordsManyFiles files, each with its own handle and token, in one
// request: the body is the count and for each file its status to check
// (a u8 of kPunchCheck* bits, and when not 0 its mtime, mtime ns, ctime,
// ctime ns and size) and its OP_MAKE_STUB body, served as its own request
// in that order (the first punch's sync makes the records of every file
// durable before its data goes; a later one finds nothing to sync); the
// reply is the count and, for each file, its errno and the step it reached
// (4: punched, 5: and its event answered; ECONNABORTED at 3: its status
// changed, nothing punched).  A file that fails fails alone.  A request
// that names no file, too many, or a body of another form fails whole
// before any file is served.
void stubPunchManyRequest(Engine &engine, Reader &in, Reply &out, const CallContext &ctx) {
    uint32_t n = in.u32();
    if (!in.ok() || n == 0 || n > kStubRecordsManyFiles)
        return out.fail(EINVAL);
    std::vector<std::vector<uint8_t>> bodies(n);
    std::vector<PunchUnchanged> wants(n);
    for (uint32_t i = 0; i < n; i++) {
        PunchUnchanged &want = wants[i];
        want.check = in.u8();
        if (want.check != 0) {
            want.mtime = in.i64();
            want.mtimeNsec = in.u32();
            want.ctime = in.i64();
            want.ctimeNsec = in.u32();
            want.size = in.i64();
        }
        std::vector<uint8_t> &b = bodies[i];
        in.bytes(b, kMaxBody);
        uint32_t steps = 0;
        if (b.size() >= 4)
            std::memcpy(&steps, b.data() + b.size() - 4, 4); // the last field
        if (!in.ok() || (want.check & ~(kPunchCheckOn | kPunchCheckNsec | kPunchCheckCtime)) ||
            (steps & (kMakeStubRecordsOnly | kMakeStubFromPunch)) != kMakeStubFromPunch)
            return out.fail(EINVAL);
    }
    if (!in.done())
        return out.fail(EINVAL);
    out.body.u32(n);
    for (uint32_t i = 0; i < n; i++) {
        // A test may hold the request after its i-th file.
        holdManyAfter(engine, OP_MAKE_STUB_PUNCH_MANY, i);
        // The change check is the file's first look of its step.
        OneFileLook look;
        if (wants[i].check != 0) {
            int err = punchStillUnchanged(engine, ctx, bodies[i], wants[i]);
            if (err != 0) {
                out.body.i32(err);
                out.body.u32(3);
                continue;
            }
        }
        serveStubStepOfMany(engine, bodies[i], ctx, out);
    }
}

// The tokens a request of several files made for a caller that is gone
// (killed while the request was served): nobody will answer them, and the
// rights under them would keep the files from every later run.  Each is
// answered (DM_RESP_CONTINUE), which gives its rights up.
void answerTokensOfAGoneCaller(Engine &engine, const CallContext &ctx, uint64_t sid,
                               const std::vector<std::pair<uint64_t, uint64_t>> &made) {
    for (const auto &t : made) {
        Writer answer = continueAnswer(sid, t.first, t.second);
        Reply answered;
        Reader answerIn(answer.data().data(), answer.data().size());
        engine.handle(OP_RESPOND_EVENT, answerIn, answered, ctx);
    }
}

// The descriptor of invisible reads that file i's own reply (got) brought
// goes with the reply of the request of several files (out.fds), its file
// noted in owners; got keeps none.
void quietDescriptorsOfFiles(Reply &got, uint32_t i, Reply &out, std::vector<uint32_t> &owners) {
    if (got.fd < 0)
        return;
    if (got.rc == 0 && out.fds.size() < kReplyFdsMax) {
        out.fds.push_back(got.fd);
        owners.push_back(i);
    } else {
        close(got.fd);
    }
    got.fd = -1;
}

// The trailer of a reply whose files asked for descriptors: their count,
// then the file of each, in the order they are handed over (ascending).
void putQuietOwners(Reply &out, const std::vector<uint32_t> &owners) {
    out.body.u32(static_cast<uint32_t>(owners.size()));
    for (uint32_t file : owners)
        out.body.u32(file);
}

// OP_USEREVENT_RIGHT for up to kStubRecordsManyFiles files in one request:
// the body is the count and each file's OP_USEREVENT_RIGHT body, served as
// its own request in that order; the reply is the count and, for each
// file, its errno (0: its token made) and its own reply's body (the token,
// the right's errno, the reads).  A file that fails fails alone.  A
// request that names no file, too many, or a body that is not
// OP_USEREVENT_RIGHT's fails whole before any file is served.  Files whose
// body asks for the check of invisible reads (kUserEventQuiet) get it as
// the single request does, their descriptors carried by the one reply
// (quietDescriptorsOfFiles).
void userEventRightManyRequest(Engine &engine, Reader &in, Reply &out, const CallContext &ctx) {
    uint32_t n = in.u32();
    if (!in.ok() || n == 0 || n > kStubRecordsManyFiles)
        return out.fail(EINVAL);
    uint32_t holdOp = OP_USEREVENT_RIGHT_MANY;
    bool quiet = false; // a file asks for its descriptor of invisible reads
    std::vector<std::vector<uint8_t>> bodies(n);
    for (auto &b : bodies) {
        in.bytes(b, kMaxBody);
        if (!in.ok())
            return out.fail(EINVAL);
        // The fields before the steps word, to read the steps.
        Reader head(b.data(), b.size());
        std::vector<uint8_t> skip;
        head.u64();
        head.bytes(skip, kMaxBody);
        head.bytes(skip, 64);
        head.i32();
        uint32_t steps = head.u32();
        if (!head.ok())
            return out.fail(EINVAL);
        quiet = quiet || (steps & kUserEventQuiet) != 0;
        if (&b == &bodies.front())
            holdOp = (steps & kUserEventStat) ? kHoldPrepareTake : OP_USEREVENT_RIGHT_MANY;
    }
    if (!in.done())
        return out.fail(EINVAL);
    out.body.u32(n);
    std::vector<std::pair<uint64_t, uint64_t>> made; // the tokens made, in order
    std::vector<uint32_t> owners; // the file of each descriptor in out.fds
    for (uint32_t i = 0; i < n; i++) {
        // A test may hold the request after its i-th file.
        holdManyAfter(engine, holdOp, i);
        // A caller gone before this file (killed): no more tokens for it,
        // and those made are answered.
        if (i > 0 && ctx.peerGone && ctx.peerGone()) {
            Reader head(bodies[0].data(), bodies[0].size());
            answerTokensOfAGoneCaller(engine, ctx, head.u64(), made);
            return out.fail(EINTR);
        }
        Reply got;
        Reader sub(bodies[i].data(), bodies[i].size());
        engine.handle(OP_USEREVENT_RIGHT, sub, got, ctx);
        quietDescriptorsOfFiles(got, i, out, owners);
        out.body.i32(got.rc == 0 ? 0 : got.err ? got.err : EIO);
        const std::vector<uint8_t> &body = got.body.data();
        out.body.bytes(body.empty() ? "" : static_cast<const void *>(body.data()), body.size());
        if (got.rc == 0 && body.size() >= 16) {
            uint64_t lo, hi;
            std::memcpy(&lo, body.data(), 8);
            std::memcpy(&hi, body.data() + 8, 8);
            made.emplace_back(lo, hi);
        }
    }
    if (quiet)
        putQuietOwners(out, owners);
}

// A user event and a right under its token in one request, each served as
// its own request would be.  The reply is the token and the errno of the
// right's request (0: held; ECANCELED when the caller asked for the token
// alone); a request whose token cannot be made fails.  With the bits of
// kUserEventReads (which need the right) the reads they name follow the
// right's errno once it is held, so that a migration's step learns what it
// decides by under the right it took, in the same request.
void userEventRightRequest(Engine &engine, Reader &in, Reply &out, const CallContext &ctx) {
    OneFileLook look; // the right and the reads look at the file once
    dm_sessid_t sid = in.u64();
    std::vector<uint8_t> data, handle;
    in.bytes(data, kMaxBody);
    in.bytes(handle, 64);
    int32_t right = in.i32();
    uint32_t steps = in.u32();
    UserEventReads reads;
    reads.what = steps & kUserEventReads;
    steps &= ~kUserEventReads;
    if (reads.what & kUserEventAttrs)
        reads.attrBuflen = in.u64();
    if (reads.what & kUserEventStat)
        reads.statMask = in.u32();
    if (reads.what & kUserEventProbe) {
        reads.probeOff = in.i64();
        reads.probeLen = in.u64();
    }
    if (reads.what & kUserEventQuiet)
        reads.quietWant = in.u8();
    if (!in.done() || steps < 1 || steps > 2 || (reads.what != 0 && steps != 2) ||
        ((reads.what & kUserEventStatNsec) && !(reads.what & kUserEventStat)))
        return out.fail(EINVAL);
    Writer ev;
    ev.u64(sid);
    ev.bytes(data.empty() ? "" : static_cast<const void *>(data.data()), data.size());
    Reply made;
    Reader evIn(ev.data().data(), ev.data().size());
    engine.handle(OP_CREATE_USEREVENT, evIn, made, ctx);
    if (made.rc != 0)
        return out.fail(made.err ? made.err : EIO);
    Reader tok(made.body.data().data(), made.body.data().size());
    uint64_t lo = tok.u64(), hi = tok.u64();
    out.body.u64(lo);
    out.body.u64(hi);
    if (steps < 2) {
        out.body.i32(ECANCELED);
        return;
    }
    Writer rq;
    rq.u64(sid);
    rq.bytes(handle.empty() ? nullptr : handle.data(), handle.size());
    rq.u64(lo);
    rq.u64(hi);
    rq.u32(DM_RR_WAIT);
    rq.i32(right);
    Reply held;
    Reader rqIn(rq.data().data(), rq.data().size());
    engine.handle(OP_REQUEST_RIGHT, rqIn, held, ctx);
    out.body.i32(held.rc == 0 ? 0 : held.err ? held.err : EIO);
    if (held.rc == 0 && reads.what != 0)
        readUnderToken(engine, ctx, sid, handle, lo, hi, reads, out);
}

// An attribute set under a token and then the token's event answered
// (DM_RESP_CONTINUE), each served as its own request would be: the body is
// OP_SET_DMATTR's.  The reply's body is the number of the step reached (2
// when both are done; 1: the set is done, the answer failed); a set that
// fails fails the request and leaves the event unanswered.
void setAttrRespondRequest(Engine &engine, Reader &in, Reply &out, const CallContext &ctx) {
    OneFileLook look;
    dm_sessid_t sid = in.u64();
    std::vector<uint8_t> handle, name, value;
    in.bytes(handle, 64);
    uint64_t tokLo = in.u64(), tokHi = in.u64();
    in.bytes(name, 8);
    int32_t setdtime = in.i32();
    bool haveValue = in.bytes(value, kMaxBody);
    if (!in.done() || name.size() != 8)
        return out.fail(EINVAL);
    Writer set;
    set.u64(sid);
    set.bytes(handle.empty() ? nullptr : handle.data(), handle.size());
    set.u64(tokLo);
    set.u64(tokHi);
    set.bytes(name.data(), name.size());
    set.i32(setdtime);
    set.bytes(haveValue ? value.data() : nullptr, value.size());
    Reply done;
    Reader setIn(set.data().data(), set.data().size());
    engine.handle(OP_SET_DMATTR, setIn, done, ctx);
    if (done.rc != 0) {
        out.body.u32(0);
        return out.fail(done.err ? done.err : EIO);
    }
    Writer answer = continueAnswer(sid, tokLo, tokHi);
    Reply answered;
    Reader answerIn(answer.data().data(), answer.data().size());
    engine.handle(OP_RESPOND_EVENT, answerIn, answered, ctx);
    if (answered.rc != 0) {
        out.body.u32(1);
        return out.fail(answered.err ? answered.err : EIO);
    }
    out.body.u32(2);
}

// Whether body is a whole OP_SET_DMATTR_RESPOND body (the fields
// setAttrRespondRequest reads, nothing after them).
bool isSetAttrRespondBody(const std::vector<uint8_t> &body) {
    Reader r(body.data(), body.size());
    std::vector<uint8_t> handle, name, value;
    r.u64();
    r.bytes(handle, 64);
    r.u64();
    r.u64();
    r.bytes(name, 8);
    r.i32();
    r.bytes(value, kMaxBody);
    return r.done() && name.size() == 8;
}

// OP_SET_DMATTR_RESPOND for up to kStubRecordsManyFiles files, each with
// its own handle and token, in one request: the body is the count and each
// file's OP_SET_DMATTR_RESPOND body, served as its own request in that
// order; the reply is the count and, for each file, its errno (0: its
// attribute set and its event answered) and the step it reached (as the
// single form's reply: 0 the set failed, the event unanswered; 1 the set
// done, the answer failed; 2 both).  A file that fails fails alone.  A
// request that names no file, too many, or a body that is not whole fails
// whole before any file is served.
void setAttrRespondManyRequest(Engine &engine, Reader &in, Reply &out, const CallContext &ctx) {
    uint32_t n = in.u32();
    if (!in.ok() || n == 0 || n > kStubRecordsManyFiles)
        return out.fail(EINVAL);
    std::vector<std::vector<uint8_t>> bodies(n);
    for (auto &b : bodies) {
        in.bytes(b, kMaxBody);
        if (!in.ok() || !isSetAttrRespondBody(b))
            return out.fail(EINVAL);
    }
    if (!in.done())
        return out.fail(EINVAL);
    out.body.u32(n);
    for (uint32_t i = 0; i < n; i++) {
        // A test may hold the request after its i-th file.
        holdManyAfter(engine, OP_SET_DMATTR_RESPOND_MANY, i);
        Reply got;
        Reader sub(bodies[i].data(), bodies[i].size());
        setAttrRespondRequest(engine, sub, got, ctx);
        Reader res(got.body.data().data(), got.body.data().size());
        uint32_t reached = res.u32();
        out.body.i32(got.rc == 0 ? 0 : got.err ? got.err : EIO);
        out.body.u32(res.ok() ? reached : 0);
    }
}

} // namespace

void Engine::handle(uint32_t code, Reader &in, Reply &out, const CallContext &ctx) {
    switch (code) {
    case OP_SET_DMATTR_RESPOND:
        setAttrRespondRequest(*this, in, out, ctx);
        return;
    case OP_MAKE_STUB:
        makeStubRequest(*this, in, out, ctx);
        return;
    case OP_USEREVENT_RIGHT:
        userEventRightRequest(*this, in, out, ctx);
        return;
    case OP_GETALL_DMATTR_MANY:
        getallManyRequest(*this, in, out, ctx);
        return;
    case OP_MAKE_STUB_RECORDS_MANY:
        stubRecordsManyRequest(*this, in, out, ctx);
        return;
    case OP_USEREVENT_RIGHT_MANY:
        userEventRightManyRequest(*this, in, out, ctx);
        return;
    case OP_MAKE_STUB_PUNCH_MANY:
        stubPunchManyRequest(*this, in, out, ctx);
        return;
    case OP_SET_DMATTR_RESPOND_MANY:
        setAttrRespondManyRequest(*this, in, out, ctx);
        return;
    case OP_READ_INVIS:
    case OP_WRITE_INVIS:
    case OP_INVIS_FD:
    case OP_SYNC_BY_HANDLE:
    case OP_PUNCH_HOLE:
    case OP_GET_FILEATTR:
    case OP_SET_FILEATTR:
    case OP_GET_ALLOCINFO:
    case OP_HANDLE_TO_PATH:
        impl_->dataOp(code, in, out, ctx.holdQuietForPunch);
        return;
    case OP_EMU_ENABLE_FS: {
        FsConfig c;
        c.mount = in.str(4096);
        c.storeDir = in.str(4096);
        c.blksize = in.u32();
        c.punch = in.u32();
        if (!in.done())
            return out.fail(EINVAL);
        uint64_t fsid = 0;
        int rc = enableFs(c, &fsid);
        out.body.u64(fsid);
        if (rc)
            out.fail(rc);
        return;
    }
    default:
        break;
    }
    DurableWait durable;
    Impl::durableWait = &durable;
    impl_->lock();
    impl_->op(code, in, out, ctx);
    impl_->unlock();
    Impl::durableWait = nullptr;
    // The answer goes once what it reports is on the disk.
    if (int rc = durable.wait(); rc && out.rc == 0)
        out.fail(rc);
}

thread_local DurableWait *Engine::Impl::durableWait = nullptr;

bool Engine::Impl::serveGet(dm_sessid_t sid, uint32_t maxmsgs, uint64_t buflen,
                            const std::function<bool(Reply &)> &send) {
    Reply r;
    Session *s = session(sid);
    if (!s) {
        r.fail(EINVAL);
        return send(r);
    }
    if (s->queue.empty()) {
        r.body.u64(0);
        r.fail(EAGAIN);
        return send(r);
    }
    if (buflen > kMaxEventBuffer)
        buflen = kMaxEventBuffer;
    std::vector<uint8_t> buf;
    size_t prev = 0;
    size_t n = 0;
    for (const EventP &ev : s->queue) {
        if (maxmsgs != 0 && n >= maxmsgs)
            break;
        if (buf.size() + ev->msg.size() > buflen) {
            if (n == 0) {
                r.body.u64(ev->msg.size());
                r.fail(E2BIG);
                return send(r);
            }
            break;
        }
        chainRecord<uint32_t>(buf, prev, ev->msg);
        n++;
    }
    r.body.u64(buf.size());
    r.body.bytes(buf.data(), buf.size());
    if (!send(r))
        return false;
    for (; n > 0; n--) {
        EventP ev = s->queue.front();
        s->queue.pop_front();
        ev->delivered = true;
        if (ev->sync) {
            tokens[key(ev->tok)] = ev;
            s->outstanding.push_back(ev);
        }
    }
    return true;
}

void Engine::serveWaiting() {
    impl_->lock();
    impl_->serveWaiters(0);
    impl_->unlock();
}

void Engine::connectionGone(uint64_t conn) {
    impl_->lock();
    impl_->getWaiters.remove_if([conn](const Impl::GetWaiter &w) { return w.conn == conn; });
    impl_->unlock();
}

// Waits for the answer of a blocking event; the asker's departure ends the
// wait (the event stays until it is answered).
int Engine::Impl::waitAnswer(const EventP &ev, const CallContext &ctx) {
    while (!ev->answered) {
        waitMs(200);
        if (!ev->answered && ctx.peerGone && ctx.peerGone())
            return EINTR;
    }
    return 0;
}

void Engine::Impl::op(uint32_t code, Reader &in, Reply &out, const CallContext &ctx) {
    auto bad = [&]() { out.fail(EINVAL); };
    switch (code) {
    case OP_EMU_PING:
        out.body.i32(getpid());
        return;
    case OP_LEASE: {
        if (!in.done())
            return bad();
        int fd = lease.share();
        if (fd < 0)
            return out.fail(errno);
        out.fd = fd;
        return;
    }
    case OP_INIT_SERVICE: {
        if (!in.done())
            return bad();
        if (initErrno)
            return out.fail(initErrno);
        out.body.u8(versionNull ? 0 : 1);
        out.body.str(version);
        return;
    }
    case OP_CREATE_SESSION: {
        dm_sessid_t old = in.u64();
        std::vector<uint8_t> info;
        bool have = in.bytes(info, 4096);
        if (!in.done())
            return bad();
        if (!have)
            return out.fail(EFAULT);
        std::string text(info.begin(), std::find(info.begin(), info.end(), 0));
        if (text.size() >= kMaxSessionInfo)
            return out.fail(E2BIG);
        Session *prev = nullptr;
        if (old != 0 && !(prev = session(old)))
            return out.fail(EINVAL);
        dm_sessid_t sid = 0;
        if (randomSids && !nextPinned) {
            do {
                uint64_t v = 0;
                ssize_t n;
                do
                    n = getrandom(&v, sizeof v, 0);
                while (n < 0 && errno == EINTR);
                if (n != static_cast<ssize_t>(sizeof v))
                    return out.fail(n < 0 ? errno : EAGAIN);
                sid = v >> 1;
            } while (sid == 0 || issued.count(sid));
        } else {
            sid = nextSid;
            while (sid == 0 || sid == ~0ull || issued.count(sid))
                sid++;
            nextSid = sid + 1;
        }
        nextPinned = false;
        issued.insert(sid);
        Session s;
        s.sid = sid;
        s.info = text;
        if (prev) {
            // The successor takes the queue, the tokens with their rights and
            // the dispositions.
            s.queue = std::move(prev->queue);
            s.outstanding = std::move(prev->outstanding);
            for (auto &ev : s.queue)
                ev->sid = sid;
            for (auto &ev : s.outstanding)
                ev->sid = sid;
            for (auto &[obj, m] : disp)
                for (auto &[e, holder] : m)
                    if (holder == old)
                        holder = sid;
            sessions.erase(old);
            lease.revoke();
            order.erase(std::remove(order.begin(), order.end(), old), order.end());
        }
        sessions[sid] = std::move(s);
        order.push_back(sid);
        out.body.u64(sid);
        wake();
        serveWaiters(0);
        return;
    }
    case OP_DESTROY_SESSION: {
        dm_sessid_t sid = in.u64();
        if (!in.done())
            return bad();
        Session *s = session(sid);
        if (!s)
            return out.fail(EINVAL);
        if (!s->queue.empty() || !s->outstanding.empty())
            return out.fail(EBUSY);
        for (auto &[obj, m] : disp)
            for (auto it = m.begin(); it != m.end();)
                it = it->second == sid ? m.erase(it) : std::next(it);
        sessions.erase(sid);
        lease.revoke();
        order.erase(std::remove(order.begin(), order.end(), sid), order.end());
        wake();
        serveWaiters(0);
        return;
    }
    case OP_GETALL_SESSIONS: {
        uint32_t nelem = in.u32();
        if (!in.done())
            return bad();
        out.body.u32(static_cast<uint32_t>(order.size()));
        if (order.size() > nelem)
            return out.fail(E2BIG);
        for (dm_sessid_t s : order)
            out.body.u64(s);
        return;
    }
    case OP_QUERY_SESSION: {
        dm_sessid_t sid = in.u64();
        uint64_t buflen = in.u64();
        if (!in.done())
            return bad();
        Session *s = session(sid);
        if (!s)
            return out.fail(EINVAL);
        return sizedReply(out, s->info.c_str(), s->info.size() + 1, buflen);
    }
    case OP_GET_EVENTS: {
        dm_sessid_t sid = in.u64();
        uint32_t maxmsgs = in.u32();
        uint32_t flags = in.u32();
        uint64_t buflen = in.u64();
        if (!in.done())
            return bad();
        if (!session(sid))
            return out.fail(EINVAL);
        if ((flags & DM_EV_WAIT) && session(sid)->queue.empty()) {
            if (ctx.replyNow) {
                getWaiters.push_back(GetWaiter{sid, maxmsgs, buflen, ctx.conn, ctx.replyNow});
                out.parked = true;
                return;
            }
            struct Waiting {
                pthread_cond_t cv;
                bool done = false;
                Reply reply;
                Waiting() { monotonicCond(&cv); }
                ~Waiting() { pthread_cond_destroy(&cv); }
            } w;
            auto it = getWaiters.insert(getWaiters.end(),
                                        GetWaiter{sid, maxmsgs, buflen, 0, [&w](Reply &r) {
                                                      w.reply = std::move(r);
                                                      w.done = true;
                                                      pthread_cond_signal(&w.cv);
                                                      return true;
                                                  }});
            while (!w.done) {
                waitMs(200, &w.cv);
                if (!w.done && ctx.peerGone && ctx.peerGone()) {
                    getWaiters.erase(it);
                    return out.fail(EINTR);
                }
            }
            out = std::move(w.reply);
            return;
        }
        serveGet(sid, maxmsgs, buflen, [&out](Reply &r) {
            out = std::move(r);
            return true;
        });
        return;
    }
    case OP_RESPOND_EVENT: {
        dm_sessid_t sid = in.u64();
        dm_token_t tok = readToken(in);
        int32_t response = in.i32();
        int32_t reterror = in.i32();
        if (!in.done())
            return bad();
        if (!session(sid))
            return out.fail(EINVAL);
        EventP ev;
        if (isNoToken(tok) || checkToken(sid, tok, &ev) != 0)
            return out.fail(ESRCH);
        if (response != DM_RESP_CONTINUE && response != DM_RESP_ABORT &&
            response != DM_RESP_DONTCARE)
            return out.fail(EINVAL);
        if (response == DM_RESP_ABORT && reterror <= 0)
            return out.fail(EINVAL);
        finish(ev, response, reterror);
        return;
    }
    case OP_GETALL_TOKENS: {
        dm_sessid_t sid = in.u64();
        uint32_t nelem = in.u32();
        if (!in.done())
            return bad();
        Session *s = session(sid);
        if (!s)
            return out.fail(EINVAL);
        out.body.u32(static_cast<uint32_t>(s->outstanding.size()));
        if (s->outstanding.size() > nelem)
            return out.fail(E2BIG);
        for (auto &ev : s->outstanding) {
            out.body.u64(ev->tok.lo);
            out.body.u64(ev->tok.hi);
        }
        return;
    }
    case OP_FIND_EVENTMSG: {
        dm_sessid_t sid = in.u64();
        dm_token_t tok = readToken(in);
        uint64_t buflen = in.u64();
        if (!in.done())
            return bad();
        if (!session(sid))
            return out.fail(EINVAL);
        EventP ev;
        if (isNoToken(tok) || checkToken(sid, tok, &ev) != 0)
            return out.fail(EINVAL);
        return sizedReply(out, ev->msg.data(), ev->msg.size(), buflen);
    }
    case OP_CREATE_USEREVENT: {
        dm_sessid_t sid = in.u64();
        std::vector<uint8_t> data;
        in.bytes(data, kMaxBody);
        if (!in.done())
            return bad();
        Session *s = session(sid);
        if (!s)
            return out.fail(EINVAL);
        if (data.size() > kMaxMessageData)
            return out.fail(E2BIG);
        MsgBuilder b(sizeof(dm_eventmsg_t));
        b.vardata(0, 28, data.data(), data.size());
        EventP ev = makeEvent(DM_EVENT_USER, true, std::move(b.buf()));
        ev->sid = sid;
        ev->delivered = true;
        tokens[key(ev->tok)] = ev;
        s->outstanding.push_back(ev);
        out.body.u64(ev->tok.lo);
        out.body.u64(ev->tok.hi);
        return;
    }
    case OP_SEND_MSG: {
        dm_sessid_t sid = in.u64();
        uint32_t type = in.u32();
        std::vector<uint8_t> data;
        in.bytes(data, kMaxBody);
        if (!in.done())
            return bad();
        Session *s = session(sid);
        if (!s || (type != DM_MSGTYPE_SYNC && type != DM_MSGTYPE_ASYNC))
            return out.fail(EINVAL);
        if (data.size() > kMaxMessageData)
            return out.fail(E2BIG);
        MsgBuilder b(sizeof(dm_eventmsg_t));
        b.vardata(0, 28, data.data(), data.size());
        EventP ev = makeEvent(DM_EVENT_USER, type == DM_MSGTYPE_SYNC, std::move(b.buf()));
        if (type == DM_MSGTYPE_SYNC) {
            ev->done = [](bool, int) {};
            enqueue(*s, ev);
            if (int e = waitAnswer(ev, ctx))
                return out.fail(e);
            if (ev->response == DM_RESP_ABORT)
                return out.fail(ev->reterror);
            return;
        }
        enqueue(*s, ev);
        return;
    }
    case OP_SET_DISP:
    case OP_SET_EVENTLIST: {
        dm_sessid_t sid = in.u64();
        std::vector<uint8_t> h;
        bool global = in.u8() != 0;
        in.bytes(h, 64);
        dm_token_t tok = readToken(in);
        dm_eventset_t set = in.u32();
        uint32_t maxevent = in.u32();
        if (!in.done())
            return bad();
        if (!session(sid) || checkToken(sid, tok, nullptr) != 0)
            return out.fail(EINVAL);
        if (maxevent == 0 || maxevent > DM_EVENT_MAX)
            return out.fail(EINVAL);
        // Events 1 .. maxevent-1 count; 24 and 25 are reserved.
        set &= (1u << (maxevent - 1)) - 1u;
        if (code == OP_SET_DISP) {
            std::string obj;
            if (global) {
                obj = "G";
                if (set & ~DMEV_BIT(DM_EVENT_MOUNT))
                    return out.fail(EINVAL);
            } else {
                HandleParts p;
                FsEntry *f;
                if (resolve(h, false, p, &f) || p.kind != kKindFs)
                    return out.fail(EINVAL);
                obj = handleKey(p);
            }
            auto &m = disp[obj];
            for (auto it = m.begin(); it != m.end();)
                it = it->second == sid ? m.erase(it) : std::next(it);
            for (int e = 1; e < DM_EVENT_MAX; e++)
                if (DMEV_ISSET(e, set))
                    m[e] = sid;
            if (!parked.empty())
                releaseParked();
            return;
        }
        if (global)
            return out.fail(EINVAL);
        HandleParts p;
        FsEntry *f;
        if (resolve(h, false, p, &f))
            return out.fail(EINVAL);
        if (int rc = objExists(*f, p))
            return out.fail(rc);
        if (int rc = changeRightOf(sid, tok, p, &f))
            return out.fail(rc);
        int rc = p.kind == kKindFs ? f->store->setFsEvents(set)
                                   : f->store->setFileEvents(FileKey(p.ino, p.igen), set);
        // Once the store's view has the list: the event reader places no
        // ignore mark while it has NOSPACE.
        if (set && p.kind == kKindFs && ignore.flush && f->kernel)
            ignore.flush(); // NOSPACE needs to see the writes of every file
        else if (set)
            needEvents(*f, p);
        if (rc)
            out.fail(rc);
        return;
    }
    case OP_GETALL_DISP: {
        dm_sessid_t sid = in.u64();
        uint64_t buflen = in.u64();
        if (!in.done())
            return bad();
        if (!session(sid))
            return out.fail(EINVAL);
        std::vector<uint8_t> buf;
        size_t prev = 0;
        for (auto &[obj, m] : disp) {
            dm_eventset_t set = 0;
            for (auto &[e, holder] : m)
                if (holder == sid)
                    DMEV_SET(e, set);
            if (set == 0)
                continue;
            MsgBuilder b(sizeof(dm_dispinfo_t));
            if (obj == "G")
                b.put<uint64_t>(8, 1); // vardata offset 1, length 0: the global handle
            else
                b.vardata(0, 8, obj.data(), obj.size());
            b.put<uint32_t>(16, set);
            std::vector<uint8_t> &r = b.buf();
            r.resize(pad8(r.size()), 0);
            chainRecord<uint64_t>(buf, prev, r);
        }
        return sizedReply(out, buf.data(), buf.size(), buflen);
    }
    case OP_GET_EVENTLIST: {
        dm_sessid_t sid = in.u64();
        std::vector<uint8_t> h;
        in.bytes(h, 64);
        dm_token_t tok = readToken(in);
        uint32_t nelem = in.u32();
        if (!in.done())
            return bad();
        if (!session(sid) || checkToken(sid, tok, nullptr) != 0)
            return out.fail(EINVAL);
        HandleParts p;
        FsEntry *f;
        if (resolve(h, false, p, &f))
            return out.fail(EINVAL);
        if (int rc = objExists(*f, p))
            return out.fail(rc);
        dm_eventset_t set = 0;
        int rc = p.kind == kKindFs ? f->store->fsEvents(&set)
                                   : f->store->fileEvents(FileKey(p.ino, p.igen), &set);
        if (rc)
            return out.fail(rc);
        uint32_t n = 0;
        for (int e = 1; e < 32; e++)
            if (DMEV_ISSET(e, set))
                n = static_cast<uint32_t>(e) + 1;
        out.body.u32(n);
        out.body.u32(set);
        if (n > nelem)
            return out.fail(E2BIG);
        return;
    }
    case OP_SET_RETURN_ON_DESTROY: {
        dm_sessid_t sid = in.u64();
        std::vector<uint8_t> h, name;
        in.bytes(h, 64);
        dm_token_t tok = readToken(in);
        bool haveName = in.bytes(name, 8);
        int32_t enable = in.i32();
        if (!in.done())
            return bad();
        if (!session(sid) || checkToken(sid, tok, nullptr) != 0)
            return out.fail(EINVAL);
        HandleParts p;
        FsEntry *f;
        if (resolve(h, false, p, &f) || p.kind != kKindFs)
            return out.fail(EINVAL);
        if (enable && (!haveName || name.size() != 8))
            return out.fail(EINVAL);
        if (int rc = changeRightOf(sid, tok, p, &f))
            return out.fail(rc);
        int rc = f->store->setReturnOnDestroy(std::string(name.begin(), name.end()), enable);
        if (rc)
            out.fail(rc);
        return;
    }
    case OP_GET_CONFIG_EVENTS:
    case OP_GET_CONFIG: {
        std::vector<uint8_t> h;
        in.bytes(h, 64);
        uint32_t arg = in.u32();
        if (!in.done())
            return bad();
        HandleParts p;
        FsEntry *f;
        if (resolve(h, false, p, &f))
            return out.fail(EINVAL);
        if (code == OP_GET_CONFIG_EVENTS) {
            dm_eventset_t set = 0;
            for (int e : {DM_EVENT_MOUNT, DM_EVENT_PREUNMOUNT, DM_EVENT_UNMOUNT, DM_EVENT_NOSPACE,
                          DM_EVENT_READ, DM_EVENT_WRITE, DM_EVENT_TRUNCATE, DM_EVENT_DESTROY,
                          DM_EVENT_USER})
                DMEV_SET(e, set);
            out.body.u32(DM_EVENT_USER + 1);
            out.body.u32(set);
            if (arg < DM_EVENT_USER + 1)
                return out.fail(E2BIG);
            return;
        }
        if (arg < 1 || arg >= DM_CONFIG_MAX)
            return out.fail(EINVAL);
        auto ov = f->configOverride.find(static_cast<int>(arg));
        uint64_t v;
        if (ov != f->configOverride.end()) {
            if (ov->second == ~0ull)
                return out.fail(EINVAL); // a hook made this item fail
            v = ov->second;
        } else {
            switch (arg) {
            case DM_CONFIG_MAX_ATTR_ON_DESTROY: v = kMaxAttrSize; break;
            case DM_CONFIG_MAX_ATTRIBUTE_SIZE: v = kMaxAttrSize; break;
            case DM_CONFIG_MAX_HANDLE_SIZE: v = DM_HANDLE_SIZE; break;
            case DM_CONFIG_MAX_MANAGED_REGIONS: v = kMaxRegions; break;
            case DM_CONFIG_MAX_MESSAGE_DATA: v = kMaxMessageData; break;
            case DM_CONFIG_DTIME_OVERLOAD:
            case DM_CONFIG_PERS_ATTRIBUTES:
            case DM_CONFIG_PERS_EVENTS:
            case DM_CONFIG_PERS_MANAGED_REGIONS:
            case DM_CONFIG_PUNCH_HOLE:
            case DM_CONFIG_WILL_RETRY:
            case DM_CONFIG_OBJ_REF: v = 1; break;
            case DM_CONFIG_TOTAL_ATTRIBUTE_SPACE: v = ~0ull >> 1; break;
            default: v = 0; break;
            }
        }
        out.body.u64(v);
        return;
    }
    case OP_SET_DMATTR:
    case OP_GET_DMATTR:
    case OP_REMOVE_DMATTR:
    case OP_GETALL_DMATTR:
    case OP_SET_REGION:
    case OP_GET_REGION:
    case OP_PROBE_HOLE:
    case OP_REQUEST_RIGHT:
    case OP_RELEASE_RIGHT:
    case OP_QUERY_RIGHT: {
        dm_sessid_t sid = in.u64();
        std::vector<uint8_t> h;
        in.bytes(h, 64);
        dm_token_t tok = readToken(in);
        if (!in.ok())
            return bad();
        if (!session(sid) || checkToken(sid, tok, nullptr) != 0)
            return out.fail(EINVAL);
        HandleParts p;
        FsEntry *f;
        if (resolve(h, code != OP_REQUEST_RIGHT && code != OP_RELEASE_RIGHT &&
                           code != OP_QUERY_RIGHT,
                    p, &f))
            return out.fail(EINVAL);
        FileKey k(p.ino, p.igen);
        std::string hk = handleKey(p);
        auto exists = [&]() { return objExists(*f, p); };
        switch (code) {
        case OP_SET_DMATTR: {
            std::vector<uint8_t> name, value;
            in.bytes(name, 8);
            in.i32(); // setdtime: dtime is the ctime here
            bool have = in.bytes(value, kMaxBody);
            if (!in.done() || name.size() != 8)
                return bad();
            if (!have && !value.empty())
                return out.fail(EFAULT);
            if (value.size() > kMaxAttrSize)
                return out.fail(E2BIG);
            if (int rc = exists())
                return out.fail(rc);
            if (int rc = changeRightOf(sid, tok, p, &f))
                return out.fail(rc);
            // The generations around the change: a caller whose copies are
            // of the one before keeps them, with this value, for the one after.
            lease.ready();
            uint64_t before = lease.generation();
            int rc = f->store->setAttr(k, std::string(name.begin(), name.end()), value);
            lease.revokeTokens();
            if (rc)
                return out.fail(rc);
            out.body.u64(lease.instance());
            out.body.u64(before);
            out.body.u64(lease.generation());
            return;
        }
        case OP_GET_DMATTR: {
            std::vector<uint8_t> name;
            in.bytes(name, 8);
            uint64_t buflen = in.u64();
            uint8_t wantFd = in.u8(); // a descriptor the caller checks its copy by
            if (!in.done() || name.size() != 8)
                return bad();
            int fd = -1;
            if (int rc = openObj(*f, p, O_PATH | O_CLOEXEC, &fd))
                return out.fail(rc);
            std::vector<uint8_t> v;
            int rc = f->store->getAttr(k, std::string(name.begin(), name.end()), v);
            if (rc == 0 && buflen == 0) { // a size query, even for an empty value
                out.body.u64(v.size());
                rc = E2BIG;
            } else if (rc == 0) {
                sizedReply(out, v.data(), v.size(), buflen);
                if (out.rc == 0 && lease.ready()) {
                    out.body.u64(lease.instance());
                    out.body.u64(lease.generation());
                }
            }
            if (rc == 0 && out.rc == 0 && wantFd)
                out.fd = fd;
            else
                close(fd);
            if (rc)
                out.fail(rc);
            return;
        }
        case OP_REMOVE_DMATTR: {
            std::vector<uint8_t> name;
            in.i32();
            in.bytes(name, 8);
            if (!in.done() || name.size() != 8)
                return bad();
            if (int rc = exists())
                return out.fail(rc);
            if (int rc = changeRightOf(sid, tok, p, &f))
                return out.fail(rc);
            int rc = f->store->removeAttr(k, std::string(name.begin(), name.end()));
            lease.revokeTokens();
            if (rc)
                return out.fail(rc);
            return;
        }
        case OP_GETALL_DMATTR: {
            uint64_t buflen = in.u64();
            if (!in.done())
                return bad();
            if (int rc = exists())
                return out.fail(rc);
            std::vector<std::pair<std::string, std::vector<uint8_t>>> all;
            if (int rc = f->store->listAttrsKept(k, all))
                return out.fail(rc);
            std::vector<uint8_t> buf;
            size_t prev = 0;
            for (size_t i = 0; i < all.size(); i++) {
                MsgBuilder b(sizeof(dm_attrlist_t));
                std::memcpy(&b.buf()[4], all[i].first.data(), 8);
                b.vardata(0, 12, all[i].second.data(), all[i].second.size());
                b.buf().resize(pad8(b.buf().size()), 0);
                chainRecord<uint32_t>(buf, prev, b.buf());
            }
            return sizedReply(out, buf.data(), buf.size(), buflen);
        }
        case OP_SET_REGION: {
            uint32_t nelem = in.u32();
            std::vector<uint8_t> raw;
            in.bytes(raw, kMaxBody);
            if (!in.done() || raw.size() != nelem * sizeof(dm_region_t))
                return bad();
            auto ov = f->configOverride.find(DM_CONFIG_MAX_MANAGED_REGIONS);
            uint64_t max = ov != f->configOverride.end() ? ov->second : kMaxRegions;
            if (nelem > max)
                return out.fail(E2BIG);
            std::vector<dm_region_t> regs(nelem);
            if (nelem)
                std::memcpy(regs.data(), raw.data(), raw.size());
            for (auto &r : regs) {
                if (r.rg_flags & ~uint32_t(7) || r.rg_offset < 0)
                    return out.fail(EINVAL);
                r.rg_opaque = 0;
            }
            if (nelem && unmarked(*f))
                return out.fail(EOPNOTSUPP);
            if (int rc = exists())
                return out.fail(rc);
            if (int rc = changeRightOf(sid, tok, p, &f))
                return out.fail(rc);
            if (nelem && inStore(*f, p))
                return out.fail(EPERM);
            struct timespec since;
            clock_gettime(CLOCK_REALTIME_COARSE, &since);
            int rc = f->store->setRegions(k, regs);
            // Once the store's view has the regions: a mark the event reader
            // placed on the strength of the old ones goes.
            if (nelem)
                needEvents(*f, p, &since);
            if (rc)
                return out.fail(rc);
            // Regions say whether a file's accesses wait for a recall: a
            // change of them reaches the disk before it is answered, so that
            // a power loss never brings a region back over data that was
            // recalled and changed since.
            if (!tRegionsDurableAtPunch && (rc = durableBeforeAnswer(*f, &k)))
                return out.fail(rc);
            out.body.i32(DM_TRUE);
            return;
        }
        case OP_GET_REGION: {
            uint32_t nelem = in.u32();
            if (!in.done())
                return bad();
            if (int rc = exists())
                return out.fail(rc);
            const std::vector<dm_region_t> *r = f->store->regions(k);
            uint32_t n = r ? static_cast<uint32_t>(r->size()) : 0;
            out.body.u32(n);
            if (n > nelem)
                return out.fail(E2BIG);
            out.body.bytes(r ? r->data() : nullptr, n * sizeof(dm_region_t));
            return;
        }
        case OP_PROBE_HOLE: {
            int64_t off = in.i64();
            uint64_t len = in.u64();
            if (!in.done())
                return bad();
            // The size of the held descriptor's look where one is held.
            struct stat st;
            if (heldFd(p, &st) < 0) {
                int fd = -1;
                if (int rc = openObj(*f, p, O_PATH, &fd))
                    return out.fail(rc);
                int rc = fstat(fd, &st) == 0 ? 0 : errno;
                if (rc == 0 && holdFiles)
                    held.offer(p.fsid, p.ino, p.igen, fd, monoMs());
                else
                    close(fd);
                if (rc)
                    return out.fail(rc);
            }
            if (off < 0 || off > st.st_size || (len && static_cast<uint64_t>(off) + len <
                                                            static_cast<uint64_t>(off)))
                return out.fail(E2BIG);
            uint64_t g = f->punch;
            uint64_t roff = (static_cast<uint64_t>(off) + g - 1) / g * g;
            uint64_t rlen = 0;
            if (len != 0 && static_cast<uint64_t>(off) + len < static_cast<uint64_t>(st.st_size)) {
                uint64_t end = (static_cast<uint64_t>(off) + len) / g * g;
                if (end <= roff)
                    return out.fail(EINVAL);
                rlen = end - roff;
            }
            out.body.i64(static_cast<int64_t>(roff));
            out.body.u64(rlen);
            return;
        }
        case OP_REQUEST_RIGHT: {
            uint32_t flags = in.u32();
            int32_t right = in.i32();
            if (!in.done())
                return bad();
            if (isNoToken(tok) || (right != DM_RIGHT_SHARED && right != DM_RIGHT_EXCL))
                return out.fail(EINVAL);
            if (int rc = exists())
                return out.fail(rc);
            int64_t deadline = monoMs() + rrWaitMs;
            for (;;) {
                if (tokens.find(key(tok)) == tokens.end())
                    return out.fail(EINVAL); // answered meanwhile
                TokKey mine = key(tok);
                if (rights.held(mine, hk) >= right)
                    return;
                // An exclusive right meets every right of another token, a
                // shared one only an exclusive.
                if (!rights.otherHolds(hk, &mine,
                                       right == DM_RIGHT_EXCL ? DM_RIGHT_SHARED : DM_RIGHT_EXCL)) {
                    rights.set(mine, hk, right);
                    return;
                }
                int64_t left = deadline - monoMs();
                if (!(flags & DM_RR_WAIT) || left <= 0)
                    return out.fail(EAGAIN);
                waitMs(static_cast<int>(std::min<int64_t>(left, 200)));
                if (ctx.peerGone && ctx.peerGone())
                    return out.fail(EINTR);
            }
        }
        case OP_RELEASE_RIGHT: {
            if (!in.done())
                return bad();
            if (isNoToken(tok))
                return out.fail(EINVAL);
            if (!rights.erase(key(tok), hk))
                return out.fail(EACCES);
            wake();
            return;
        }
        case OP_QUERY_RIGHT: {
            if (!in.done())
                return bad();
            out.body.i32(rights.held(key(tok), hk));
            return;
        }
        }
        return;
    }
    case OP_FS_KNOWN: {
        uint64_t fsid = in.u64();
        if (!in.done())
            return bad();
        if (!fsOf(fsid))
            return out.fail(EINVAL);
        return;
    }
    // Test hooks.
    case OP_EMU_RESET: {
        if (!in.done())
            return bad();
        dropVolatile(EIO);
        for (auto &[id, f] : fs) {
            f.store->clear();
            f.configOverride.clear();
            f.poolids.clear();
        }
        version = kDefaultVersion;
        versionNull = false;
        initErrno = 0;
        return;
    }
    case OP_EMU_CRASH:
        if (!in.done())
            return bad();
        dropVolatile(EIO);
        return;
    case OP_EMU_SET_VERSION: {
        std::vector<uint8_t> v;
        bool have = in.bytes(v, 256);
        int32_t err = in.i32();
        if (!in.done())
            return bad();
        versionNull = !have;
        version.assign(v.begin(), v.end());
        initErrno = err;
        return;
    }
    case OP_EMU_SET_CONFIG: {
        uint64_t fsid = in.u64();
        int32_t item = in.i32();
        uint64_t value = in.u64();
        if (!in.done())
            return bad();
        FsEntry *f = fsOf(fsid);
        if (!f || item < 1 || item >= DM_CONFIG_MAX)
            return out.fail(EINVAL);
        f->configOverride[item] = value;
        return;
    }
    case OP_EMU_SET_POOLID: {
        std::vector<uint8_t> h;
        in.bytes(h, 64);
        uint32_t pool = in.u32();
        if (!in.done())
            return bad();
        HandleParts p;
        FsEntry *f;
        if (resolve(h, true, p, &f))
            return out.fail(EINVAL);
        f->poolids[FileKey(p.ino, p.igen)] = pool;
        return;
    }
    case OP_EMU_SET_RRWAIT: {
        int32_t ms = in.i32();
        if (!in.done() || ms < 0)
            return bad();
        rrWaitMs = ms;
        return;
    }
    case OP_EMU_HOLD_PUNCH: {
        std::string dir = in.str(4096);
        // A byte after the directory: 1, the hold comes before the punch's
        // sync of the store, not after it; 2, the next records request of
        // several files waits after its first file instead of a punch; 3
        // or 4, the next take (OP_USEREVENT_RIGHT_MANY) or punch
        // (OP_MAKE_STUB_PUNCH_MANY) of several files waits after its n-th
        // file, n a u32 after the byte (1 when absent); 5 or 6 the same
        // for the take of several files whose files ask for their status
        // (a migration's prepare, which 3 leaves alone) or the records and
        // answers of several files (OP_SET_DMATTR_RESPOND_MANY); 7 the
        // next records request of several files after its n-th file.
        uint8_t where = in.done() ? 0 : in.u8();
        uint32_t after = where >= 3 && !in.done() ? in.u32() : 1;
        if (!in.done() || where > 7 || after == 0)
            return bad();
        if (where == 7) {
            // The next records request of several files, after its n-th
            // file, inside its one transaction.
            manyHold = dir;
            manyHoldOp = OP_MAKE_STUB_RECORDS_MANY;
            manyHoldAfter = after;
            return;
        }
        if (where == 2) {
            recordsHold = dir;
            return;
        }
        if (where >= 3) {
            manyHold = dir;
            static const uint32_t kOps[] = {OP_USEREVENT_RIGHT_MANY, OP_MAKE_STUB_PUNCH_MANY,
                                            kHoldPrepareTake, OP_SET_DMATTR_RESPOND_MANY};
            manyHoldOp = kOps[where - 3];
            manyHoldAfter = after;
            return;
        }
        punchHold = dir;
        punchHoldBeforeSync = where != 0;
        return;
    }
    case OP_EMU_SET_NEXT_SID: {
        uint64_t sid = in.u64();
        if (!in.done() || sid == 0 || sid == ~0ull || issued.count(sid))
            return bad();
        nextSid = sid;
        nextPinned = true;
        return;
    }
    case OP_EMU_ACCESS:
        return accessHook(in, out, ctx);
    case OP_EMU_MOUNT:
    case OP_EMU_PREUNMOUNT:
    case OP_EMU_UNMOUNT:
    case OP_EMU_NOSPACE: {
        uint64_t fsid = in.u64();
        uint32_t mode = in.u32();
        int32_t wait = in.i32();
        if (!in.done())
            return bad();
        FsEntry *f = fsOf(fsid);
        if (!f)
            return out.fail(EINVAL);
        HandleParts fp = fsParts(fsid);
        std::string fk = handleKey(fp);
        EventP ev;
        dm_sessid_t sid = 0;
        if (code == OP_EMU_MOUNT) {
            sid = dispositionOf("G", DM_EVENT_MOUNT);
            if (!session(sid)) {
                out.body.i32(0);
                return;
            }
            MsgBuilder b(sizeof(dm_eventmsg_t) + sizeof(dm_mount_event_t));
            const size_t rec = sizeof(dm_eventmsg_t);
            uint8_t h[32], h2[32];
            encodeHandle(fp, h);
            HandleParts root;
            partsOfPath(f->mountFd, "", AT_EMPTY_PATH, root, nullptr);
            encodeHandle(root, h2);
            b.put<uint32_t>(rec, mode);
            b.vardata(rec, 4, h, 32);
            b.vardata(rec, 12, h2, 32);
            b.vardata(rec, 20, f->cfg.mount.c_str(), f->cfg.mount.size() + 1);
            b.vardata(rec, 28, f->cfg.mount.c_str(), f->cfg.mount.size() + 1);
            dataVardata(b);
            ev = makeEvent(DM_EVENT_MOUNT, true, std::move(b.buf()));
        } else {
            int type = code == OP_EMU_PREUNMOUNT ? DM_EVENT_PREUNMOUNT
                       : code == OP_EMU_UNMOUNT  ? DM_EVENT_UNMOUNT
                                                 : DM_EVENT_NOSPACE;
            dm_eventset_t list = 0;
            f->store->fsEvents(&list);
            sid = dispositionOf(fk, type);
            if (!session(sid) || (type != DM_EVENT_UNMOUNT && !DMEV_ISSET(type, list))) {
                out.body.i32(0);
                return;
            }
            HandleParts root;
            partsOfPath(f->mountFd, "", AT_EMPTY_PATH, root, nullptr);
            ev = makeEvent(static_cast<uint32_t>(type), type != DM_EVENT_UNMOUNT,
                           nameSpaceMessage(fsid, mode, 0,
                                            type == DM_EVENT_PREUNMOUNT ? &root : nullptr));
        }
        out.body.i32(1);
        if (ev->sync) {
            ev->done = [](bool, int) {};
            pending[ev->id] = ev;
        }
        enqueue(*session(sid), ev);
        if (!ev->sync || !wait) {
            out.body.u64(ev->id);
            return;
        }
        if (int e = waitAnswer(ev, ctx))
            return out.fail(e);
        pending.erase(ev->id);
        out.body.u64(ev->id);
        out.body.i32(ev->response);
        out.body.i32(ev->reterror);
        return;
    }
    case OP_EMU_DESTROY: {
        std::vector<uint8_t> h;
        in.bytes(h, 64);
        if (!in.done())
            return bad();
        HandleParts p;
        FsEntry *f;
        if (resolve(h, true, p, &f))
            return out.fail(EINVAL);
        fileGone(*f, p);
        return;
    }
    case OP_EMU_DUMP:
        if (!in.done())
            return bad();
        return dump(out);
    default:
        return out.fail(ENOSYS);
    }
}

void Engine::Impl::accessHook(Reader &in, Reply &out, const CallContext &ctx) {
    std::vector<uint8_t> h;
    in.bytes(h, 64);
    int32_t event = in.i32();
    int64_t off = in.i64();
    uint64_t len = in.u64();
    int32_t wait = in.i32();
    uint64_t pollId = in.u64();
    if (!in.done())
        return out.fail(EINVAL);
    if (pollId != 0) {
        auto it = pending.find(pollId);
        if (it == pending.end())
            return out.fail(ENOENT);
        EventP ev = it->second;
        if (wait && waitAnswer(ev, ctx))
            return out.fail(EINTR);
        out.body.i32(ev->answered ? 1 : 0);
        out.body.i32(ev->response);
        out.body.i32(ev->reterror);
        if (ev->answered)
            pending.erase(pollId);
        return;
    }
    HandleParts p;
    FsEntry *f;
    if (resolve(h, true, p, &f))
        return out.fail(EINVAL);
    if (event != DM_EVENT_READ && event != DM_EVENT_WRITE && event != DM_EVENT_TRUNCATE)
        return out.fail(EINVAL);
    unlock();
    Engine &e = Engine::instance();
    AccessOutcome o = e.access(p.fsid, p.ino, p.igen, event, off, len, "hook", [](bool, int) {});
    lock();
    out.body.i32(o.kind);
    out.body.i32(o.err);
    out.body.u64(o.id);
    if (o.kind != AccessOutcome::Pending || !wait)
        return;
    EventP ev = pending[o.id];
    if (int err = waitAnswer(ev, ctx))
        return out.fail(err);
    pending.erase(o.id);
    out.body.i32(ev->response);
    out.body.i32(ev->reterror);
}

namespace {

std::string hex(const void *p, size_t n) {
    static const char d[] = "0123456789abcdef";
    std::string s;
    const uint8_t *b = static_cast<const uint8_t *>(p);
    for (size_t i = 0; i < n; i++) {
        s += d[b[i] >> 4];
        s += d[b[i] & 15];
    }
    return s;
}

std::string tokText(const dm_token_t &t) {
    char b[48];
    std::snprintf(b, sizeof b, "%llX-%llX", static_cast<unsigned long long>(t.lo),
                  static_cast<unsigned long long>(t.hi));
    return b;
}

std::string jsonStr(const std::string &s) {
    std::string o = "\"";
    for (unsigned char c : s) {
        if (c == '"' || c == '\\') {
            o += '\\';
            o += static_cast<char>(c);
        } else if (c < 0x20) {
            char b[8];
            std::snprintf(b, sizeof b, "\\u%04x", c);
            o += b;
        } else {
            o += static_cast<char>(c);
        }
    }
    return o + "\"";
}

} // namespace

void Engine::Impl::dump(Reply &out) {
    std::string j = "{\"sessions\":[";
    bool first = true;
    for (dm_sessid_t sid : order) {
        Session &s = sessions[sid];
        j += first ? "" : ",";
        first = false;
        j += "{\"sid\":" + std::to_string(sid) + ",\"info\":" + jsonStr(s.info) + ",\"queued\":[";
        for (size_t i = 0; i < s.queue.size(); i++)
            j += (i ? "," : "") + std::to_string(s.queue[i]->type);
        j += "],\"outstanding\":[";
        for (size_t i = 0; i < s.outstanding.size(); i++) {
            EventP &ev = s.outstanding[i];
            j += i ? "," : "";
            j += "{\"token\":\"" + tokText(ev->tok) + "\",\"type\":" + std::to_string(ev->type) +
                 ",\"rights\":[";
            bool f2 = true;
            rights.forToken(key(ev->tok), [&](const std::string &obj, int r) {
                j += (f2 ? "" : ",") + std::string("{\"handle\":\"") + hex(obj.data(), obj.size()) +
                     "\",\"right\":" + std::to_string(r) + "}";
                f2 = false;
            });
            j += "],\"message\":\"" + hex(ev->msg.data(), ev->msg.size()) + "\"}";
        }
        j += "]}";
    }
    j += "],\"dispositions\":[";
    first = true;
    for (auto &[obj, m] : disp)
        for (auto &[e, sid] : m) {
            j += first ? "" : ",";
            first = false;
            j += "{\"object\":\"" + (obj == "G" ? std::string("global") : hex(obj.data(), obj.size())) +
                 "\",\"event\":" + std::to_string(e) + ",\"sid\":" + std::to_string(sid) + "}";
        }
    j += "],\"filesystems\":[";
    first = true;
    for (auto &[id, f] : fs) {
        j += first ? "" : ",";
        first = false;
        dm_eventset_t set = 0;
        f.store->fsEvents(&set);
        j += "{\"fsid\":\"" + hex(&id, 8) + "\",\"mount\":" + jsonStr(f.cfg.mount) +
             ",\"kernel\":" + (f.kernel ? "true" : "false") +
             ",\"events\":" + std::to_string(set) + ",\"files\":[";
        bool f2 = true;
        for (FileKey k : f.store->files()) {
            j += f2 ? "" : ",";
            f2 = false;
            dm_eventset_t fe = 0;
            f.store->fileEvents(k, &fe);
            j += "{\"ino\":" + std::to_string(k.first) + ",\"gen\":" + std::to_string(k.second) +
                 ",\"events\":" + std::to_string(fe) + ",\"regions\":[";
            if (const std::vector<dm_region_t> *r = f.store->regions(k))
                for (size_t i = 0; i < r->size(); i++)
                    j += (i ? "," : "") + std::string("[") + std::to_string((*r)[i].rg_offset) +
                         "," + std::to_string((*r)[i].rg_size) + "," +
                         std::to_string((*r)[i].rg_flags) + "]";
            j += "],\"attributes\":{";
            std::vector<std::pair<std::string, std::vector<uint8_t>>> all;
            f.store->listAttrs(k, all);
            for (size_t i = 0; i < all.size(); i++)
                j += (i ? "," : "") + jsonStr(std::string(all[i].first.c_str())) + ":\"" +
                     hex(all[i].second.data(), all[i].second.size()) + "\"";
            j += "}}";
        }
        j += "]}";
    }
    j += "],\"pending\":[";
    first = true;
    for (auto &[id, ev] : pending) {
        j += first ? "" : ",";
        first = false;
        j += "{\"id\":" + std::to_string(id) + ",\"type\":" + std::to_string(ev->type) +
             ",\"kind\":" + jsonStr(ev->what) + ",\"answered\":" + (ev->answered ? "true" : "false") +
             "}";
    }
    j += "],\"eventsMade\":" + std::to_string(eventIds) +
         ",\"requests\":" + std::to_string(WorkCounts::requests.load()) +
         ",\"syncs\":" + std::to_string(WorkCounts::syncs.load()) +
         ",\"syncNanos\":" + std::to_string(WorkCounts::syncNanos.load()) +
         ",\"durableWaitNanos\":" + std::to_string(WorkCounts::durableWaitNanos.load()) +
         ",\"checkpoints\":" + std::to_string(WorkCounts::checkpoints.load()) +
         ",\"checkpointNanos\":" + std::to_string(WorkCounts::checkpointNanos.load()) +
         ",\"accesses\":" + std::to_string(WorkCounts::accesses.load()) +
         ",\"paged\":" + std::to_string(WorkCounts::paged.load()) + ",\"requestsByOp\":{";
    first = true;
    for (uint32_t op = 0; op < WorkCounts::kOps; ++op) {
        uint64_t n = WorkCounts::byOp[op].load();
        if (n == 0)
            continue;
        j += (first ? "\"" : ",\"") + std::to_string(op) + "\":" + std::to_string(n);
        first = false;
    }
    j += "}}";
    out.body.str(j);
}

// Data calls: checked under the lock, I/O outside it.
void Engine::Impl::dataOp(uint32_t code, Reader &in, Reply &out, bool holdQuietForPunch) {
    dm_sessid_t sid = in.u64();
    std::vector<uint8_t> h;
    in.bytes(h, 64);
    dm_token_t tok = readToken(in);
    if (!in.ok())
        return out.fail(EINVAL);
    lock();
    HandleParts p;
    FsEntry *f = nullptr;
    int rc = 0;
    if (code != OP_HANDLE_TO_PATH && (!session(sid) || checkToken(sid, tok, nullptr) != 0))
        rc = EINVAL;
    else if (resolve(h, true, p, &f))
        rc = EINVAL;
    const bool changes = code == OP_SET_FILEATTR || code == OP_PUNCH_HOLE;
    if (rc == 0 && changes)
        rc = changeRightOf(sid, tok, p, &f);
    if (rc == 0)
        letGoUnlinked(p); // the opens below, outside the lock, see a removed file end
    if (rc == 0 && code == OP_PUNCH_HOLE && unmarked(*f))
        rc = EOPNOTSUPP;
    if (rc == 0 && code == OP_PUNCH_HOLE && inStore(*f, p))
        rc = EPERM;
    if (rc == 0 && code == OP_PUNCH_HOLE)
        needEvents(*f, p);
    // The records that make a stub (its attributes and regions) reach the
    // disk before its data goes, and a sync asks for them as well.
    DurableWait durable; // waited for once the lock is released
    if (rc == 0 && (code == OP_PUNCH_HOLE || code == OP_SYNC_BY_HANDLE)) {
        // A punch needs its own file's records; a sync asks for everything.
        const FileKey punched(p.ino, p.igen);
        rc = f->store->durableLater(durable, code == OP_PUNCH_HOLE ? &punched : nullptr);
    }
    int mountFd = f ? f->mountFd : -1;
    QuietOpen quietOpen = quiet;
    FidStyle style = f ? f->style : FidStyle::Unknown;
    uint32_t blksize = f ? f->blksize : 0;
    bool kernelFs = f && f->kernel;
    uint32_t pool = 0;
    dm_eventset_t emask = 0;
    bool pers = false, pmanreg = false;
    uint32_t change = 0;
    if (rc == 0 && code == OP_INVIS_FD)
        lease.ready(); // without a page the caller asks every time
    uint64_t instance = lease.instance(), generation = lease.generation(); // of the checks above
    uint64_t tokenless = lease.tokenlessGeneration();
    if (rc == 0 && code == OP_GET_FILEATTR) { // the rest asks no database
        FileKey k(p.ino, p.igen);
        auto pi = f->poolids.find(k);
        pool = pi == f->poolids.end() ? 0 : pi->second;
        f->store->fileEventsAndChange(k, &emask, &change);
        pers = f->store->hasAttrs(k);
        pmanreg = f->store->regions(k) != nullptr;
    }
    // A status of a file checked lately: the fstat of its held descriptor
    // (the same inode, with a link), made here while it is held, rather
    // than an open of its handle below.
    struct stat heldSt {};
    const bool statHeld =
        rc == 0 && code == OP_GET_FILEATTR && p.kind != kKindFs && heldStatus(p, &heldSt);
    // A change without a token holds the exclusive right until its work,
    // done outside the lock, is over.
    struct Momentary {
        Impl *engine;
        std::string obj;
        TokKey k{};
        bool held = false;
        ~Momentary() {
            if (!held)
                return;
            engine->lock();
            engine->dropMomentary(k, obj);
            engine->unlock();
        }
    } momentary{this, std::string()};
    if (rc == 0 && changes && isNoToken(tok)) {
        momentary.obj = handleKey(p);
        momentary.k = holdMomentary(momentary.obj);
        momentary.held = true;
    }
    std::string holdBeforeSync;
    if (rc == 0 && code == OP_PUNCH_HOLE && punchHoldBeforeSync) {
        holdBeforeSync.swap(punchHold);
        punchHoldBeforeSync = false;
    }
    unlock();
    // The file changes below (its data, its times): a later step of the
    // same file's request looks at it again.
    if (changes || code == OP_WRITE_INVIS)
        tLookDue = tFileLooks > 0;
    if (!holdBeforeSync.empty())
        waitInPunchHold(holdBeforeSync);
    if (rc == 0)
        rc = durable.wait(); // before the punch frees anything
    if (rc)
        return out.fail(rc);

    auto opened = [&](int flags, int *fd) -> int {
        *fd = openByParts(mountFd, style, p, flags);
        if (*fd < 0 && errno == EWOULDBLOCK) {
            // A lease: when our own punch's, it is held for a moment only.
            lock();
            while (punching.count({p.fsid, p.ino})) {
                beforeWait();
                pthread_cond_wait(&cv, &mu);
            }
            unlock();
            *fd = openByParts(mountFd, style, p, flags);
        }
        if (*fd >= 0)
            return 0;
        int e = errno;
        if (e == EBADF) {
            lock();
            if (FsEntry *g = fsOf(p.fsid))
                fileGone(*g, p);
            unlock();
        }
        return e;
    };
    int fd = -1;
    switch (code) {
    case OP_GET_FILEATTR: {
        in.u32(); // the mask: every field is filled whatever it asks
        // A u8 1 after the mask (a user event's reads): the nanoseconds of
        // the mtime and ctime follow the status.
        bool nsec = !in.done() && in.u8() == 1;
        if (!in.done())
            return out.fail(EINVAL);
        struct stat st = heldSt;
        if (!statHeld) {
            if ((rc = opened(O_PATH, &fd)))
                return out.fail(rc);
            rc = fstat(fd, &st) == 0 ? 0 : errno;
            close(fd);
            if (rc)
                return out.fail(rc);
        }
        dm_stat_t d{};
        d.dt_nevents = DM_EVENT_MAX;
        d.dt_emask = emask;
        d.dt_pers = pers;
        d.dt_pmanreg = pmanreg;
        d.dt_dtime = static_cast<int32_t>(st.st_ctime);
        d.dt_change = change;
        d.dt_dev = st.st_dev;
        d.dt_ino = st.st_ino;
        d.dt_mode = st.st_mode;
        d.dt_nlink = static_cast<uint32_t>(st.st_nlink);
        d.dt_uid = st.st_uid;
        d.dt_gid = st.st_gid;
        d.dt_rdev = st.st_rdev;
        d.dt_size = st.st_size;
        d.dt_atime = static_cast<int32_t>(st.st_atime);
        d.dt_mtime = static_cast<int32_t>(st.st_mtime);
        d.dt_ctime = static_cast<int32_t>(st.st_ctime);
        d.dt_blksize = blksize;
        // dt_blocks counts dt_blksize units: blocks x blksize = allocated bytes.
        uint64_t bytes = static_cast<uint64_t>(st.st_blocks) * 512;
        d.dt_blocks = blksize ? (bytes + blksize - 1) / blksize : 0;
        d.dt_poolid = pool;
        out.body.raw(&d, sizeof d);
        if (nsec) {
            out.body.u32(static_cast<uint32_t>(st.st_mtim.tv_nsec));
            out.body.u32(static_cast<uint32_t>(st.st_ctim.tv_nsec));
        }
        return;
    }
    case OP_SET_FILEATTR: {
        uint32_t mask = in.u32();
        dm_fileattr_t a;
        std::vector<uint8_t> raw;
        in.bytes(raw, sizeof a);
        if (!in.done() || raw.size() != sizeof a)
            return out.fail(EINVAL);
        std::memcpy(&a, raw.data(), sizeof a);
        if ((rc = opened(O_RDONLY | O_NOATIME | O_NONBLOCK, &fd)))
            return out.fail(rc);
        if (mask & (DM_AT_ATIME | DM_AT_MTIME)) {
            struct timespec ts[2];
            ts[0].tv_sec = a.fa_atime;
            ts[0].tv_nsec = 0;
            ts[1].tv_sec = a.fa_mtime;
            ts[1].tv_nsec = 0;
            if (!(mask & DM_AT_ATIME))
                ts[0].tv_nsec = UTIME_OMIT;
            if (!(mask & DM_AT_MTIME))
                ts[1].tv_nsec = UTIME_OMIT;
            if (futimens(fd, ts) != 0)
                rc = errno;
        }
        if (!rc && (mask & DM_AT_MODE) && fchmod(fd, a.fa_mode & 07777) != 0)
            rc = errno;
        if (!rc && (mask & (DM_AT_UID | DM_AT_GID)) &&
            fchown(fd, (mask & DM_AT_UID) ? a.fa_uid : static_cast<uid_t>(-1),
                   (mask & DM_AT_GID) ? a.fa_gid : static_cast<gid_t>(-1)) != 0)
            rc = errno;
        close(fd);
        if (!rc && (mask & DM_AT_SIZE)) {
            if ((rc = opened(O_WRONLY | O_NONBLOCK, &fd)) == 0) {
                if (ftruncate(fd, a.fa_size) != 0)
                    rc = errno;
                close(fd);
            }
        }
        if (rc)
            out.fail(rc);
        return;
    }
    case OP_READ_INVIS: {
        int64_t off = in.i64();
        uint64_t len = in.u64();
        if (!in.done() || off < 0 || len > kDataChunk)
            return out.fail(EINVAL);
        if ((rc = opened(O_RDONLY | O_NOATIME | O_NONBLOCK, &fd)))
            return out.fail(rc);
        std::vector<uint8_t> buf(len);
        size_t got = 0;
        while (got < len) {
            ssize_t n = pread(fd, buf.data() + got, len - got, off + static_cast<int64_t>(got));
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0) {
                rc = errno;
                break;
            }
            if (n == 0)
                break;
            got += static_cast<size_t>(n);
        }
        close(fd);
        if (rc)
            return out.fail(rc);
        out.body.bytes(buf.data(), got);
        return;
    }
    case OP_INVIS_FD: {
        // The checks above are the invisible call's; the descriptor is opened
        // only when the caller has none of this file yet.
        uint8_t want = in.u8();
        if (!in.done())
            return out.fail(EINVAL);
        out.body.u64(instance);
        out.body.u64(generation);
        out.body.u64(tokenless); // what a check without a token holds for
        if (!want)
            return;
        if (quietOpen) {
            fd = quietOpen(p.ino, [&]() {
                int plain = -1;
                int e = opened(O_RDONLY | O_NOATIME | O_NONBLOCK | O_CLOEXEC, &plain);
                errno = e;
                return plain;
            });
            rc = fd < 0 ? errno : 0;
            if (rc == 0 && holdQuietForPunch && holdFiles && kernelFs)
                holdQuiet(p, fd);
        }
        // Without a group, or when the broker's own opens of the file raise
        // no event (no group marks its file system), no descriptor raises
        // events.
        if (!quietOpen || rc == EOPNOTSUPP)
            rc = opened(O_RDWR | O_NOATIME | O_CLOEXEC, &fd);
        if (rc == EROFS || rc == ETXTBSY || rc == EPERM)
            rc = opened(O_RDONLY | O_NOATIME | O_CLOEXEC, &fd); // writes then fail
        if (rc)
            return out.fail(rc);
        int fl = fcntl(fd, F_GETFL);
        if (fl < 0 || ((fl & O_NOATIME) == 0 && fcntl(fd, F_SETFL, fl | O_NOATIME) != 0)) {
            rc = errno;
            close(fd);
            return out.fail(rc);
        }
        out.fd = fd;
        return;
    }
    case OP_WRITE_INVIS: {
        int32_t flags = in.i32();
        int64_t off = in.i64();
        std::vector<uint8_t> data;
        in.bytes(data, kMaxBody);
        if (!in.done() || off < 0)
            return out.fail(EINVAL);
        if ((rc = opened(O_WRONLY | O_NONBLOCK, &fd)))
            return out.fail(rc);
        struct stat st;
        fstat(fd, &st);
        size_t put = 0;
        while (put < data.size()) {
            ssize_t n = pwrite(fd, data.data() + put, data.size() - put,
                               off + static_cast<int64_t>(put));
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0) {
                // A short write is a full file system: say so.
                rc = n < 0 ? errno : ENOSPC;
                break;
            }
            put += static_cast<size_t>(n);
        }
        if (!rc && (flags & DM_WRITE_SYNC) && fdatasync(fd) != 0)
            rc = errno;
        struct timespec ts[2] = {st.st_atim, st.st_mtim};
        futimens(fd, ts);
        close(fd);
        if (rc)
            return out.fail(rc);
        out.body.u64(put);
        return;
    }
    case OP_SYNC_BY_HANDLE: {
        if (!in.done())
            return out.fail(EINVAL);
        if ((rc = opened(O_RDONLY | O_NOATIME | O_NONBLOCK, &fd)))
            return out.fail(rc);
        if (fsync(fd) != 0)
            rc = errno;
        return closeWith(out, fd, rc);
    }
    case OP_PUNCH_HOLE: {
        int64_t off = in.i64();
        uint64_t len = in.u64();
        if (!in.done() || off < 0)
            return out.fail(EINVAL);
        // A mapping raises no event at its page faults: punched under it,
        // the file would show (and take writes over) its holes.  A lease
        // proves at once that no other open file of it exists, hence no
        // mapping, and keeps any from starting until the punch is done.  It
        // goes on a descriptor that raises no events (the event descriptor
        // of our own open): a pre-content event of the punch would wait for
        // the group's reader, whose opening of its event descriptor waits
        // for the lease.  Without a lease, every process's maps are read.
        bool leased = false;
        std::string hold; // a test's hold of a leased punch
        std::pair<uint64_t, uint64_t> key(p.fsid, p.ino);
        auto unlisted = [&]() {
            lock();
            punching.erase(punching.find(key));
            wake();
            unlock();
        };
        if (kernelFs && quietOpen) {
            // The prepare's event-free descriptor where it is still held
            // (read-write, as the event descriptors of the group are).
            // Otherwise opened for writing, as the punch needs: a program
            // being run fails here (ETXTBSY), before any event.  Not
            // through opened(), which may wait for another punch while
            // holding the quiet open.
            fd = heldQuiet(p);
            if (fd < 0)
                fd = quietOpen(p.ino, [&]() {
                    return openByParts(mountFd, style, p,
                                       O_WRONLY | O_NOATIME | O_NONBLOCK | O_CLOEXEC);
                });
            if (fd >= 0) {
                // Listed before the lease is asked for, so that an open
                // that fails on it finds it listed.  A test's hold is taken
                // here too: while the lease is held nothing below waits for
                // this lock (an open of the file meanwhile holds the group's
                // reader in the lease's break, and a holder of this lock
                // may wait for that reader's answer of its own open).
                lock();
                punching.insert(key);
                hold.swap(punchHold);
                unlock();
                leased = leaseAlone(fd);
                if (!leased) {
                    lock();
                    if (punchHold.empty())
                        punchHold.swap(hold); // for the next punch that is leased
                    unlock();
                    hold.clear();
                    unlisted();
                    close(fd);
                    fd = -1;
                }
            }
        }
        auto unlease = [&]() {
            if (!leased)
                return;
            leaseRelease(fd);
            unlisted();
        };
        if (!leased) {
            if ((rc = opened(O_WRONLY | O_NONBLOCK, &fd)))
                return out.fail(rc);
            if (kernelFs && mappedAnywhere(fd))
                return closeWith(out, fd, EBUSY);
        }
        if (!hold.empty())
            waitInPunchHold(hold);
        struct stat st;
        fstat(fd, &st);
        // To EOF means to the end of the last block: a partial tail block is
        // freed too (the size is kept).
        int64_t bs = st.st_blksize > 0 ? st.st_blksize : 4096;
        int64_t n = len ? static_cast<int64_t>(len) : (st.st_size + bs - 1) / bs * bs - off;
        if (n > 0 && fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, off, n) != 0)
            rc = errno;
        struct timespec ts[2] = {st.st_atim, st.st_mtim};
        futimens(fd, ts);
        unlease();
        return closeWith(out, fd, rc);
    }
    case OP_GET_ALLOCINFO: {
        int64_t off = in.i64();
        uint32_t nelem = in.u32();
        if (!in.done() || off < 0 || nelem == 0)
            return out.fail(EINVAL);
        if ((rc = opened(O_RDONLY | O_NOATIME | O_NONBLOCK, &fd)))
            return out.fail(rc);
        struct stat st;
        fstat(fd, &st);
        std::vector<dm_extent_t> ex;
        int64_t pos = off;
        while (pos < st.st_size && ex.size() < nelem) {
            int64_t data = lseek(fd, pos, SEEK_DATA);
            if (data < 0)
                data = st.st_size;
            dm_extent_t e{};
            if (data > pos) {
                e.ex_type = DM_EXTENT_HOLE;
                e.ex_offset = pos;
                e.ex_length = static_cast<uint64_t>(data - pos);
                pos = data;
            } else {
                int64_t hole = lseek(fd, pos, SEEK_HOLE);
                if (hole < 0)
                    hole = st.st_size;
                e.ex_type = DM_EXTENT_RES;
                e.ex_offset = pos;
                e.ex_length = static_cast<uint64_t>(hole - pos);
                pos = hole;
            }
            ex.push_back(e);
        }
        close(fd);
        out.body.i64(pos < st.st_size ? pos : 0); // where to go on; 0 = done
        out.body.u32(static_cast<uint32_t>(ex.size()));
        out.body.bytes(ex.data(), ex.size() * sizeof(dm_extent_t));
        return;
    }
    case OP_HANDLE_TO_PATH: {
        if (!in.done())
            return out.fail(EINVAL);
        if ((rc = opened(O_PATH, &fd)))
            return out.fail(rc);
        char link[64], path[4096];
        std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
        ssize_t n = readlink(link, path, sizeof path - 1);
        rc = n < 0 ? errno : 0;
        close(fd);
        if (rc)
            return out.fail(rc);
        out.body.bytes(path, static_cast<size_t>(n));
        return;
    }
    }
    out.fail(ENOSYS);
}

} // namespace dmemu
