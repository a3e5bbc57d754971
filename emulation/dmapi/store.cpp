// SQLite store of the persistent DMAPI state of one file system.
#include "emulation/dmapi/store.h"

#include "emulation/dmapi/wire.h"
#include "emulation/dmapi/work_counts.h"
#include "messages/trace.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <mutex>
#include <sqlite3.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <time.h>
#include <unistd.h>
#include <zlib.h>

static const char trSrcFile[] = __FILE_NAME__;

namespace dmemu {

// A statement prepared once per database and kept: each use takes it from
// the store's cache (or prepares a spare one when it is in use already, as
// in a nested call) and gives it back reset, with its bindings cleared.
class Stmt {
public:
    Stmt(Store *store, const char *sql) : store_(store), sql_(sql) {
        std::lock_guard<std::mutex> g(store->stmtMu_);
        auto it = store->stmts_.find(sql);
        if (it != store->stmts_.end() && !it->second.busy) {
            st_ = it->second.st;
            it->second.busy = true;
            cached_ = true;
            rc_ = SQLITE_OK;
            return;
        }
        rc_ = sqlite3_prepare_v3(store->db_, sql, -1, SQLITE_PREPARE_PERSISTENT, &st_, nullptr);
        if (rc_ == SQLITE_OK && it == store->stmts_.end()) {
            store->stmts_[sql] = Store::Cached{st_, true};
            cached_ = true;
        }
    }
    ~Stmt() {
        if (!cached_) {
            sqlite3_finalize(st_);
            return;
        }
        sqlite3_reset(st_);
        sqlite3_clear_bindings(st_);
        std::lock_guard<std::mutex> g(store_->stmtMu_);
        auto it = store_->stmts_.find(sql_);
        if (it != store_->stmts_.end() && it->second.st == st_)
            it->second.busy = false;
    }
    Stmt(const Stmt &) = delete;
    Stmt &operator=(const Stmt &) = delete;
    bool ok() const { return rc_ == SQLITE_OK; }
    int prepRc() const { return rc_; }
    Stmt &key(FileKey f) {
        sqlite3_bind_int64(st_, 1, static_cast<sqlite3_int64>(f.first));
        sqlite3_bind_int64(st_, 2, f.second);
        key_ = f;
        keyed_ = true;
        return *this;
    }
    void blob(int i, const void *p, size_t n) {
        sqlite3_bind_blob(st_, i, n ? p : "", static_cast<int>(n), SQLITE_TRANSIENT);
    }
    void i64(int i, int64_t v) { sqlite3_bind_int64(st_, i, v); }
    int step() {
        // A statement that writes is noted before it runs: a ticket taken
        // after it knows what it may have changed.
        if (st_ != nullptr && !control_ && !sqlite3_stmt_readonly(st_))
            store_->noteWrite(keyed_ ? &key_ : nullptr);
        return sqlite3_step(st_);
    }
    sqlite3_stmt *get() { return st_; }
    // A transaction's begin or end: the writes it commits are noted by
    // their own statements.
    void control() { control_ = true; }

private:
    Store *store_;
    const char *sql_;
    sqlite3_stmt *st_ = nullptr;
    bool cached_ = false;
    FileKey key_{};
    bool keyed_ = false;
    bool control_ = false;
    int rc_;
};

namespace {

// The tables are clustered by their primary keys (no rowid beside a key
// index): a change of a file's row writes one page of each table, not two.
#define VUD_FILES_TABLE(name)                                                                      \
    "CREATE TABLE " name "(ino INTEGER, gen INTEGER, events INTEGER DEFAULT 0,"                    \
    " change INTEGER DEFAULT 0, PRIMARY KEY(ino, gen)) WITHOUT ROWID;"
#define VUD_ATTRS_TABLE(name)                                                                      \
    "CREATE TABLE " name "(ino INTEGER, gen INTEGER, name BLOB, value BLOB,"                       \
    " PRIMARY KEY(ino, gen, name)) WITHOUT ROWID;"
#define VUD_REGIONS_TABLE(name)                                                                    \
    "CREATE TABLE " name "(ino INTEGER, gen INTEGER, idx INTEGER, off INTEGER,"                    \
    " size INTEGER, flags INTEGER, PRIMARY KEY(ino, gen, idx)) WITHOUT ROWID;"

const char kSchema[] =
    VUD_FILES_TABLE("IF NOT EXISTS files") VUD_ATTRS_TABLE("IF NOT EXISTS attrs")
        VUD_REGIONS_TABLE("IF NOT EXISTS regions")
    "CREATE TABLE IF NOT EXISTS fsinfo(id INTEGER PRIMARY KEY CHECK(id = 1), events INTEGER,"
    " rodname BLOB, rodenabled INTEGER);"
    "INSERT OR IGNORE INTO fsinfo VALUES(1, 0, x'', 0);";

// A table of the earlier layout (a rowid table beside its key's index) and
// the statements that copy it into the current one, every column as it is.
struct Upgrade {
    const char *table;
    const char *sql;
};
const Upgrade kUpgrades[] = {
    {"files", VUD_FILES_TABLE("files_upgraded") "INSERT INTO files_upgraded"
                                                " SELECT ino, gen, events, change FROM files;"
                                                "DROP TABLE files;"
                                                "ALTER TABLE files_upgraded RENAME TO files;"},
    {"attrs", VUD_ATTRS_TABLE("attrs_upgraded") "INSERT INTO attrs_upgraded"
                                                " SELECT ino, gen, name, value FROM attrs;"
                                                "DROP TABLE attrs;"
                                                "ALTER TABLE attrs_upgraded RENAME TO attrs;"},
    {"regions", VUD_REGIONS_TABLE("regions_upgraded") "INSERT INTO regions_upgraded"
                                                      " SELECT ino, gen, idx, off, size, flags FROM regions;"
                                                      "DROP TABLE regions;"
                                                      "ALTER TABLE regions_upgraded RENAME TO regions;"},
};

// Set by a sole user's store whose log has grown to a checkpoint.
std::atomic<bool> gCheckpointDue{false};

// The attribute log: a header (magic 4 | epoch 4 | 0 8) and records from
// offset 16, each field by field: magic 4 | length of the whole record 4 |
// epoch 4 | inode 8 | generation 4 | name 8 | value length 4 | value |
// CRC-32 of everything before it 4.  A removal's value length is kRemoval
// and it holds no value.  The file's change count moves once for the batch
// at its first set, and again at each set of magic kLogMagicChange.  A commit of the batch moves the
// header's epoch on, which retires every record at once; the file keeps its
// blocks (written once at its making), so a set only overwrites page cache.
constexpr uint32_t kLogMagic = 0x31474c41;  // "ALG1"
// A set after which the file's change count moves once more, though the
// batch moved it already: its count was read in between ("ALG2").
constexpr uint32_t kLogMagicChange = 0x32474c41;
constexpr uint32_t kHeadMagic = 0x31484c41; // "ALH1"
constexpr size_t kLogHead = 16;
constexpr size_t kLogFixed = 4 + 4 + 4 + 8 + 4 + 8 + 4 + 4;
// The value length of a record that removes the attribute (it holds no
// value).
constexpr uint32_t kRemoval = 0xffffffffu;
constexpr size_t kLogSize = 256 * 1024;
constexpr size_t kBatch = 256;
// Free room (as root sees it) below which a set is committed at once: a
// batch of kBatch sets writes a few MiB of log pages at most.
constexpr unsigned long long kLowRoom = 8ull << 20;
// The fastest a file system is taken to fill (bytes a nanosecond: 16 GB/s,
// beyond what writes through the page cache reach), and the longest a
// measure of its room is trusted.
constexpr unsigned long long kFillRate = 16;
constexpr uint64_t kRoomTrustNs = 1000000000ull;

void put32(uint8_t *p, uint32_t v) { std::memcpy(p, &v, 4); }

std::vector<uint8_t> logRecord(uint32_t epoch, FileKey f, const std::string &name,
                               const std::vector<uint8_t> &value, bool removal, bool change) {
    size_t len = kLogFixed + value.size();
    std::vector<uint8_t> r(len);
    uint8_t *p = r.data();
    put32(p, change ? kLogMagicChange : kLogMagic);
    put32(p + 4, static_cast<uint32_t>(len));
    put32(p + 8, epoch);
    std::memcpy(p + 12, &f.first, 8);
    put32(p + 20, f.second);
    std::memcpy(p + 24, name.data(), 8);
    put32(p + 32, removal ? kRemoval : static_cast<uint32_t>(value.size()));
    if (!value.empty())
        std::memcpy(p + 36, value.data(), value.size());
    put32(p + len - 4, static_cast<uint32_t>(crc32(0, p, static_cast<uInt>(len - 4))));
    return r;
}

} // namespace

Store::~Store() { close(); }

int Store::putAttr(FileKey f, const std::string &name, const std::vector<uint8_t> &value) {
    Stmt s(this, "INSERT OR REPLACE INTO attrs VALUES(?1, ?2, ?3, ?4)");
    s.key(f).blob(3, name.data(), name.size());
    s.blob(4, value.data(), value.size());
    int r = s.step();
    return r == SQLITE_DONE ? bump(f) : errnoOf(r);
}

void Store::dropLog() {
    if (logMap_)
        munmap(logMap_, logSize_);
    logMap_ = nullptr;
    if (logFd_ >= 0)
        ::close(logFd_);
    logFd_ = -1;
}

int Store::writeHead(uint32_t epoch) {
    uint8_t h[kLogHead] = {};
    put32(h, kHeadMagic);
    put32(h + 4, epoch);
    if (logMap_)
        std::memcpy(logMap_, h, sizeof h);
    else if (pwrite(logFd_, h, sizeof h, 0) != static_cast<ssize_t>(sizeof h))
        return errno ? errno : EIO;
    epoch_ = epoch;
    logEnd_ = kLogHead;
    return 0;
}

int Store::applyPending() {
    // The last value (or removal) of each attribute, and one change per
    // file that had a value set.
    std::map<std::pair<FileKey, std::string>, const Pending *> last;
    for (const Pending &p : pending_)
        last[{p.f, p.name}] = &p;
    int rc = 0;
    for (auto it = last.begin(); rc == 0 && it != last.end(); ++it) {
        const FileKey &f = it->first.first;
        const Pending &p = *it->second;
        Stmt st(this, p.removed ? "DELETE FROM attrs WHERE ino = ?1 AND gen = ?2 AND name = ?3"
                                : "INSERT OR REPLACE INTO attrs VALUES(?1, ?2, ?3, ?4)");
        st.key(f).blob(3, it->first.second.data(), it->first.second.size());
        if (!p.removed)
            st.blob(4, p.value.data(), p.value.size());
        int r = st.step();
        rc = r == SQLITE_DONE ? 0 : errnoOf(r);
    }
    for (auto it = pendingChanges_.begin(); rc == 0 && it != pendingChanges_.end(); ++it)
        rc = bump(it->first, it->second);
    return rc;
}

void Store::pendingCommitted() {
    flushErr_ = 0;
    pending_.clear();
    pendingChanges_.clear();
    changeSeen_.clear();
    // Committed: the records retire (one applied again would change nothing).
    if (int e = writeHead(epoch_ + 1)) {
        TRACE(TR_SMXDSM, "dmapi store: %s: %s: attribute sets go unbatched\n", logPath_.c_str(), strerror(e));
        dropLog();
    }
}

int Store::commitWith(const std::function<int()> &change) {
    if (group_) {
        // A savepoint of the group's transaction: undone alone on failure,
        // committed with the others at endGroup.  The batch is empty here.
        int rc = exec("SAVEPOINT one");
        if (rc)
            return rc;
        if (change)
            rc = change();
        if (rc) {
            exec("ROLLBACK TO one");
            exec("RELEASE one");
            return rc;
        }
        return exec("RELEASE one");
    }
    int rc = exec("BEGIN IMMEDIATE");
    if (rc)
        return rc;
    const bool batch = !pending_.empty();
    if (batch)
        rc = applyPending();
    if (rc == 0 && change)
        rc = change();
    if (rc == 0)
        rc = exec("COMMIT");
    if (rc) {
        exec("ROLLBACK");
        if (batch) {
            TRACE(TR_SMXDSM, "dmapi store: %zu attribute sets not committed yet: %s\n",
                  pending_.size(), strerror(rc));
            flushErr_ = rc;
        }
        return rc;
    }
    if (batch)
        pendingCommitted();
    // Nobody made the checkpoint that was due long ago: this commit does,
    // so that the log stays bounded.  What it copies is committed already.
    if (sole_ && walFrames_.load(std::memory_order_relaxed) >= kCheckpointForced)
        checkpoint();
    return 0;
}

int Store::flush() {
    if (pending_.empty())
        return 0;
    return commitWith(nullptr);
}

int Store::beginGroup() {
    if (group_ || db_ == nullptr)
        return EINVAL;
    if (int rc = settle())
        return rc;
    if (int rc = exec("BEGIN IMMEDIATE"))
        return rc;
    group_ = true;
    groupRegionsBefore_.clear();
    groupFsEventsSaved_ = false;
    return 0;
}

int Store::endGroup() {
    if (!group_)
        return EINVAL;
    group_ = false;
    int rc = exec("COMMIT");
    if (rc) {
        exec("ROLLBACK");
        undoGroupView();
        attrs_.clear(); // read again from the database on next use
    }
    groupRegionsBefore_.clear();
    groupFsEventsSaved_ = false;
    if (rc == 0 && sole_ && walFrames_.load(std::memory_order_relaxed) >= kCheckpointForced)
        checkpoint();
    return rc;
}

void Store::rememberView(FileKey f) {
    if (!group_ || groupRegionsBefore_.count(f))
        return;
    const std::vector<dm_region_t> *r = regions(f);
    groupRegionsBefore_[f] = r ? *r : std::vector<dm_region_t>();
}

void Store::rememberFsEvents() {
    if (!group_ || groupFsEventsSaved_)
        return;
    groupFsEventsSaved_ = true;
    groupFsEventsBefore_ = view_->fsEvents;
}

void Store::undoGroupView() {
    std::lock_guard<std::mutex> g(view_->mu);
    for (auto &[f, r] : groupRegionsBefore_) {
        if (r.empty())
            view_->regions.erase(f);
        else
            view_->regions[f] = r;
    }
    if (groupFsEventsSaved_)
        view_->fsEvents = groupFsEventsBefore_;
}

int Store::replayLog() {
    logFd_ = ::open(logPath_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (logFd_ < 0)
        return errno;
    struct stat st;
    if (fstat(logFd_, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid())
        return EPERM;
    std::vector<uint8_t> all(static_cast<size_t>(st.st_size));
    if (!all.empty() && pread(logFd_, all.data(), all.size(), 0) != static_cast<ssize_t>(all.size()))
        return EIO;
    uint32_t epoch = 0;
    if (all.size() >= kLogHead) {
        Reader h(all.data(), 8);
        if (h.u32() == kHeadMagic)
            epoch = h.u32();
    }
    // The records of the current epoch up to the first torn one (a set is
    // answered only once its record is written).
    size_t at = kLogHead;
    while (epoch != 0 && at + kLogFixed <= all.size()) {
        const uint8_t *rec = all.data() + at;
        Reader h(rec, 12);
        uint32_t magic = h.u32(), len = h.u32(), e = h.u32();
        if ((magic != kLogMagic && magic != kLogMagicChange) || e != epoch || len < kLogFixed ||
            len > all.size() - at)
            break;
        Reader c(rec + len - 4, 4);
        if (static_cast<uint32_t>(crc32(0, rec, len - 4)) != c.u32())
            break;
        Pending p;
        Reader k(rec + 12, 12);
        p.f.first = k.u64();
        p.f.second = k.u32();
        p.name.assign(reinterpret_cast<const char *>(rec + 24), 8);
        Reader v(rec + 32, 4);
        uint32_t vlen = v.u32();
        p.removed = vlen == kRemoval && len == kLogFixed;
        if (!p.removed && vlen != len - kLogFixed)
            break;
        p.value.assign(rec + 36, rec + len - 4);
        p.change = magic == kLogMagicChange && !p.removed;
        if (!p.removed && (p.change || pendingChanges_.count(p.f) == 0))
            pendingChanges_[p.f]++;
        pending_.push_back(std::move(p));
        at += len;
    }
    epoch_ = epoch;
    if (!pending_.empty()) {
        TRACE(TR_SMXDSM, "dmapi store: %zu attribute sets of the log committed\n", pending_.size());
        // Not committed (a full file system): they stay pending, in memory
        // and in the log, and the next sets follow them in this epoch.
        flush();
    }
    // Its blocks written once, so that a set never allocates.
    if (static_cast<size_t>(st.st_size) < kLogSize) {
        std::vector<uint8_t> zeros(kLogSize - static_cast<size_t>(st.st_size));
        if (pwrite(logFd_, zeros.data(), zeros.size(), st.st_size) != static_cast<ssize_t>(zeros.size())) {
            // No room for it: every set is a transaction of its own.
            if (pending_.empty())
                dropLog();
            return 0;
        }
    }
    logSize_ = kLogSize > static_cast<size_t>(st.st_size) ? kLogSize : static_cast<size_t>(st.st_size);
    // Written through a shared mapping: a set is a copy into the page
    // cache, kept when the process is killed as a write would be.
    void *m = mmap(nullptr, logSize_, PROT_READ | PROT_WRITE, MAP_SHARED, logFd_, 0);
    logMap_ = m == MAP_FAILED ? nullptr : static_cast<uint8_t *>(m);
    if (!pending_.empty())
        logEnd_ = at;
    else if (writeHead(epoch_ + 1) != 0)
        dropLog();
    return 0;
}

int Store::errnoOf(int rc) const {
    switch (rc & 0xff) {
    case SQLITE_FULL:
        return ENOSPC;
    case SQLITE_NOMEM:
        return ENOMEM;
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
        return EAGAIN;
    case SQLITE_READONLY:
    case SQLITE_PERM:
    case SQLITE_AUTH:
        return EACCES;
    case SQLITE_IOERR:
        // A write that failed for space shows as an I/O error of the WAL.
        if (rc == SQLITE_IOERR_WRITE || rc == SQLITE_IOERR_FSYNC || rc == SQLITE_IOERR_SHMSIZE)
            return sqlite3_system_errno(db_) == ENOSPC ? ENOSPC : EIO;
        return sqlite3_system_errno(db_) == ENOSPC ? ENOSPC : EIO;
    default:
        return EIO;
    }
}

int Store::open(const std::string &dir, uint64_t fsid) {
    close();
    if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
        return errno;
    struct stat st;
    if (lstat(dir.c_str(), &st) != 0)
        return errno;
    if (!S_ISDIR(st.st_mode))
        return ENOTDIR;
    if (st.st_uid != geteuid())
        return EACCES;
    if ((st.st_mode & 077) != 0 && chmod(dir.c_str(), 0700) != 0)
        return errno;
    char name[64];
    std::snprintf(name, sizeof name, "/fs-%016llx.db", static_cast<unsigned long long>(fsid));
    path_ = dir + name;
    mode_t old = umask(077);
    int rc = sqlite3_open_v2(path_.c_str(), &db_,
                             SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOFOLLOW |
                                 SQLITE_OPEN_FULLMUTEX,
                             nullptr);
    umask(old);
    if (rc != SQLITE_OK) {
        int e = db_ ? errnoOf(rc) : ENOMEM;
        TRACE(TR_SMXDSM, "dmapi store: cannot open %s: %s\n", path_.c_str(),
              db_ ? sqlite3_errmsg(db_) : "no memory");
        close();
        return e;
    }
    sqlite3_extended_result_codes(db_, 1);
    sqlite3_busy_timeout(db_, 5000);
    // A sole user locks the database before the log is first opened, so
    // that its index lives in the process's memory rather than a shared
    // file with a lock call for each transaction.
    if (sole_ && (rc = exec("PRAGMA locking_mode=EXCLUSIVE")) != 0) {
        close();
        return rc;
    }
    if ((rc = exec("PRAGMA journal_mode=WAL")) != 0 || (rc = exec("PRAGMA synchronous=NORMAL")) != 0 ||
        (rc = exec(kSchema)) != 0) {
        close();
        return rc;
    }
    if (int e = upgradeLayout())
        TRACE(TR_SMXDSM, "dmapi store: %s keeps its earlier layout: %s\n", path_.c_str(), strerror(e));
    if ((rc = loadView()) != 0) {
        close();
        return rc;
    }
    if (sole_) {
        // The checkpoints are made by checkpoint() (or a commit once the
        // log is far past due), not inside the commit that reaches SQLite's
        // threshold: this hook takes the place of SQLite's own.
        walFrames_ = 0;
        sqlite3_wal_hook(db_, walHook, this);
    }
    logPath_ = path_ + "-attrlog";
    umask(077);
    rc = replayLog();
    umask(old);
    if (rc) {
        TRACE(TR_SMXDSM, "dmapi store: %s: %s\n", logPath_.c_str(), strerror(rc));
        close();
        return rc;
    }
    return 0;
}

void Store::close() {
    if (db_)
        flush();
    pending_.clear();
    pendingChanges_.clear();
    changeSeen_.clear();
    if (logMap_)
        munmap(logMap_, logSize_);
    logMap_ = nullptr;
    if (logFd_ >= 0)
        ::close(logFd_);
    logFd_ = -1;
    logEnd_ = 0;
    logSize_ = 0;
    flushErr_ = 0;
    {
        std::lock_guard<std::mutex> g(stmtMu_);
        for (auto &[sql, c] : stmts_)
            sqlite3_finalize(c.st);
        stmts_.clear();
    }
    walSync_.reset();
    walWritten_ = 0;
    walPage_ = 0;
    walFrames_ = 0;
    lastTicket_ = 0;
    changesAtTicket_ = -1;
    changedSinceTicket_.clear();
    otherSinceTicket_ = true;
    roomKnownUntil_ = 0;
    if (db_)
        sqlite3_close_v2(db_);
    db_ = nullptr;
    view_ = std::make_shared<KernelView>();
    attrs_.clear();
}

int Store::exec(const char *sql) {
    if (std::strchr(sql, ';') == nullptr) {
        // One statement (BEGIN, COMMIT and the like): prepared once.
        Stmt s(this, sql);
        for (const char *word : {"BEGIN", "COMMIT", "ROLLBACK", "SAVEPOINT", "RELEASE"})
            if (std::strncmp(sql, word, std::strlen(word)) == 0)
                s.control();
        if (!s.ok()) {
            TRACE(TR_SMXDSM, "dmapi store: %s: %s\n", sql, sqlite3_errmsg(db_));
            return errnoOf(s.prepRc());
        }
        int rc;
        while ((rc = s.step()) == SQLITE_ROW) {
        }
        if (rc != SQLITE_DONE) {
            TRACE(TR_SMXDSM, "dmapi store: %s: %s\n", sql, sqlite3_errmsg(db_));
            return errnoOf(rc);
        }
        return 0;
    }
    noteWrite(nullptr); // several statements: of no one file
    char *msg = nullptr;
    int rc = sqlite3_exec(db_, sql, nullptr, nullptr, &msg);
    if (rc != SQLITE_OK) {
        TRACE(TR_SMXDSM, "dmapi store: %s: %s\n", sql, msg ? msg : "?");
        sqlite3_free(msg);
        return errnoOf(rc);
    }
    return 0;
}

int Store::loadView() {
    auto v = std::make_shared<KernelView>();
    Stmt s(this, "SELECT ino, gen, off, size, flags FROM regions ORDER BY ino, gen, idx");
    if (!s.ok())
        return errnoOf(s.prepRc());
    int rc;
    while ((rc = s.step()) == SQLITE_ROW) {
        FileKey f(static_cast<uint64_t>(sqlite3_column_int64(s.get(), 0)),
                  static_cast<uint32_t>(sqlite3_column_int64(s.get(), 1)));
        dm_region_t r{};
        r.rg_offset = sqlite3_column_int64(s.get(), 2);
        r.rg_size = static_cast<uint64_t>(sqlite3_column_int64(s.get(), 3));
        r.rg_flags = static_cast<uint32_t>(sqlite3_column_int64(s.get(), 4));
        v->regions[f].push_back(r);
    }
    if (rc != SQLITE_DONE)
        return errnoOf(rc);
    Stmt e(this, "SELECT events FROM fsinfo WHERE id = 1");
    rc = e.step();
    if (rc == SQLITE_ROW)
        v->fsEvents = static_cast<dm_eventset_t>(sqlite3_column_int64(e.get(), 0));
    else if (rc != SQLITE_DONE)
        return errnoOf(rc);
    view_ = std::move(v);
    return 0;
}

int Store::bump(FileKey f, uint32_t by) {
    Stmt s(this, "INSERT INTO files(ino, gen, change) VALUES(?1, ?2, ?3)"
                " ON CONFLICT(ino, gen) DO UPDATE SET change = change + ?3");
    s.key(f);
    s.i64(3, by);
    int rc = s.step();
    return rc == SQLITE_DONE ? 0 : errnoOf(rc);
}

int Store::upgradeLayout() {
    std::string sql;
    for (const Upgrade &u : kUpgrades) {
        Stmt s(this, "SELECT sql FROM sqlite_master WHERE type = 'table' AND name = ?1");
        sqlite3_bind_text(s.get(), 1, u.table, -1, SQLITE_STATIC);
        if (s.step() != SQLITE_ROW)
            return EIO;
        const unsigned char *t = sqlite3_column_text(s.get(), 0);
        std::string text = t ? reinterpret_cast<const char *>(t) : "";
        std::transform(text.begin(), text.end(), text.begin(), ::toupper);
        if (text.find("WITHOUT ROWID") == std::string::npos)
            sql += u.sql;
    }
    if (sql.empty())
        return 0;
    // One transaction: a kill or a failure leaves the earlier tables whole.
    // The batch of a killed broker's log is replayed after this, into
    // whichever tables there are.
    if (int rc = exec("BEGIN IMMEDIATE"))
        return rc;
    int rc = exec(sql.c_str());
    if (rc == 0)
        rc = exec("COMMIT");
    if (rc) {
        exec("ROLLBACK");
        return rc;
    }
    TRACE(TR_SMXDSM, "dmapi store: %s: tables rewritten without rowids\n", path_.c_str());
    return 0;
}

bool Store::currentLayout() {
    Stmt s(this, "SELECT count(*) FROM sqlite_master WHERE type = 'table'"
                " AND name IN ('files', 'attrs', 'regions') AND instr(upper(sql), 'WITHOUT ROWID') > 0");
    return s.step() == SQLITE_ROW && sqlite3_column_int(s.get(), 0) == 3;
}

int Store::walHook(void *self, sqlite3 *, const char *, int frames) {
    Store *s = static_cast<Store *>(self);
    s->walFrames_.store(frames, std::memory_order_relaxed);
    s->keepWalAhead(frames);
    if (frames >= kCheckpointFrames)
        gCheckpointDue.store(true, std::memory_order_relaxed);
    return SQLITE_OK;
}

bool Store::checkpointDue() const {
    return sole_ && db_ != nullptr && walFrames_.load(std::memory_order_relaxed) >= kCheckpointFrames;
}

bool Store::anyCheckpointDue() { return gCheckpointDue.load(std::memory_order_relaxed); }

void Store::clearCheckpointDue() { gCheckpointDue.store(false, std::memory_order_relaxed); }

void Store::checkpointAgain() { gCheckpointDue.store(true, std::memory_order_relaxed); }

int Store::checkpoint() {
    if (db_ == nullptr)
        return 0;
    if (!sqlite3_get_autocommit(db_))
        return EAGAIN; // inside a transaction of this connection
    int logFrames = 0, copied = 0;
    int rc;
    {
        TimedSpan took(WorkCounts::checkpointNanos);
        rc = sqlite3_wal_checkpoint_v2(db_, "main", SQLITE_CHECKPOINT_PASSIVE, &logFrames, &copied);
    }
    WorkCounts::checkpoints.fetch_add(1, std::memory_order_relaxed);
    if (rc != SQLITE_OK)
        return errnoOf(rc);
    // Every frame is in the database: the next commit starts the log over.
    if (copied >= logFrames)
        walFrames_.store(0, std::memory_order_relaxed);
    return 0;
}

int Store::makeDurable() {
    if (group_)
        return EBUSY; // nothing of the group is committed yet
    if (int rc = settle())
        return rc;
    // Made on the thread that waits for it: its time is a wait as well.
    TimedSpan waited(WorkCounts::durableWaitNanos);
    TimedSpan synced(WorkCounts::syncNanos);
    // Every change is committed to the write-ahead log, which the opening
    // of the database after a crash replays: once it is on the disk, so are
    // they.  The log is synced through the connection's own descriptor
    // (one sync; the checkpoints stay the library's, each syncing the log
    // and the database).  Before the log is open, a checkpoint does it.
    sqlite3_file *wal = nullptr;
    if (sqlite3_file_control(db_, "main", SQLITE_FCNTL_JOURNAL_POINTER, &wal) == SQLITE_OK && wal &&
        wal->pMethods) {
        countSync();
        int rc = wal->pMethods->xSync(wal, SQLITE_SYNC_NORMAL);
        if (rc != SQLITE_OK)
            return errnoOf(rc);
        if (!walSync_)
            openWalSync();
        return 0;
    }
    countSync();
    return exec("PRAGMA wal_checkpoint(FULL)");
}

void Store::openWalSync() {
    // A descriptor of our own on the log SQLite keeps open (it is neither
    // removed nor replaced while the connection lasts; a checkpoint that
    // starts it over syncs the database first): an fdatasync through it
    // syncs the same file, and needs none of the connection's state.
    int fd = ::open((path_ + "-wal").c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0)
        return;
    walSync_ = std::make_shared<GroupSync>(fd);
    walWrittenNow();
}

void Store::keepWalAhead(int frames) {
    // The log's frames are found by their salts and checksums, never by the
    // file's size: zeros past the last frame end a replay as a torn frame
    // does, and SQLite writes each frame at its place (starting over at the
    // front after a checkpoint) without looking at the size.  So the file
    // is written ahead of its frames with zeros, a stretch at a time: a
    // commit then overwrites written blocks, and only the sync after a
    // stretch was added writes the file's new size and blocks.
    if (!walSync_ || walPage_ <= 0 || logFd_ < 0)
        return;
    const off_t frame = 24 + walPage_;
    const off_t end = 32 + static_cast<off_t>(frames) * frame;
    if (end + kWalSlack * frame <= walWritten_)
        return;
    if (lowOnRoom())
        return; // the log grows as before: time only
    const off_t from = std::max(walWritten_, end);
    const off_t to = from + kWalStretch * frame;
    std::vector<uint8_t> zeros(static_cast<size_t>(to - from));
    ssize_t w = pwrite(walSync_->fd(), zeros.data(), zeros.size(), from);
    if (w > 0)
        walWritten_ = from + w;
}

void Store::walWrittenNow() {
    struct stat st;
    walWritten_ = walSync_ && fstat(walSync_->fd(), &st) == 0 ? st.st_size : 0;
    Stmt ps(this, "PRAGMA page_size");
    walPage_ = ps.step() == SQLITE_ROW ? sqlite3_column_int64(ps.get(), 0) : 0;
}

void Store::noteWrite(const FileKey *f) {
    if (otherSinceTicket_)
        return;
    if (f == nullptr || changedSinceTicket_.size() >= kChangedFilesKept) {
        otherSinceTicket_ = true;
        changedSinceTicket_.clear();
        return;
    }
    changedSinceTicket_.insert(*f);
}

int Store::durableLater(DurableWait &w, const FileKey *only) {
    if (group_)
        return EBUSY; // nothing of the group is committed yet
    if (!walSync_ || w.sync)
        return makeDurable();
    if (int rc = settle())
        return rc;
    // Nothing committed since the last ticket (a punch right after its
    // region set), or nothing of the one file asked for (a punch while
    // other files' migrations are marked): that ticket's sync covers what
    // is needed, and once it is done the wait makes none.
    long long changes = sqlite3_total_changes64(db_);
    const bool covered =
        lastTicket_ != 0 &&
        (changes == changesAtTicket_ ||
         (only != nullptr && !otherSinceTicket_ && changedSinceTicket_.count(*only) == 0));
    if (!covered) {
        lastTicket_ = walSync_->ticket();
        changesAtTicket_ = changes;
        changedSinceTicket_.clear();
        otherSinceTicket_ = false;
    }
    w.sync = walSync_;
    w.ticket = lastTicket_;
    return 0;
}

const Store::Attrs *Store::loadedAttrs(FileKey f) {
    auto it = attrs_.find(f);
    if (it != attrs_.end())
        return &it->second;
    std::vector<std::pair<std::string, std::vector<uint8_t>>> all;
    if (listAttrs(f, all) != 0)
        return nullptr;
    if (attrs_.size() >= 4096)
        attrs_.erase(attrs_.begin());
    Attrs &a = attrs_[f];
    for (auto &[n, v] : all)
        a[n] = std::move(v);
    return &a;
}

int Store::getAttr(FileKey f, const std::string &name, std::vector<uint8_t> &value) {
    if (const Attrs *a = loadedAttrs(f)) {
        auto it = a->find(name);
        if (it == a->end())
            return ENOENT;
        value = it->second;
        return 0;
    }
    if (int rc = settle())
        return rc;
    Stmt s(this, "SELECT value FROM attrs WHERE ino = ?1 AND gen = ?2 AND name = ?3");
    if (!s.ok())
        return errnoOf(s.prepRc());
    s.key(f).blob(3, name.data(), name.size());
    int rc = s.step();
    if (rc == SQLITE_DONE)
        return ENOENT;
    if (rc != SQLITE_ROW)
        return errnoOf(rc);
    const uint8_t *p = static_cast<const uint8_t *>(sqlite3_column_blob(s.get(), 0));
    int n = sqlite3_column_bytes(s.get(), 0);
    value.assign(p, p + n);
    return 0;
}

int Store::setAttr(FileKey f, const std::string &name, const std::vector<uint8_t> &value) {
    if (batched_ && !group_ && logFd_ >= 0 && name.size() == 8) {
        // The file's values in memory first, so that reads see this one.
        if (loadedAttrs(f) == nullptr)
            return EIO;
        // A database that could not take the last batch (a full file
        // system) refuses more until it does.
        if (flushErr_ && flush() != 0)
            return flushErr_;
        // Close to full, a batch committed later could fail after its sets
        // were answered, and their callers would never learn that they must
        // make room: there the batch and this set are committed now, and
        // the set's caller gets the file system's ENOSPC.
        if (lowOnRoom()) {
            if (int e = flush())
                return e;
            return setAttrNow(f, name, value);
        }
        int rc = logged(Pending{f, name, value, false, false});
        if (rc >= 0)
            return rc;
    }
    return setAttrNow(f, name, value);
}

int Store::logged(Pending p) {
    if (logEnd_ + kLogFixed + p.value.size() > logSize_) {
        if (int e = flush())
            return e;
    }
    if (logFd_ < 0 || logEnd_ + kLogFixed + p.value.size() > logSize_)
        return -1;
    // A set moves the file's change count once for the batch, and once more
    // when the count was read since the batch last moved it, as a commit
    // before the read would have had it.
    bool opens = !p.removed && pendingChanges_.count(p.f) == 0;
    p.change = !p.removed && !opens && changeSeen_.count(p.f) != 0;
    std::vector<uint8_t> r = logRecord(epoch_, p.f, p.name, p.value, p.removed, p.change);
    if (logMap_) {
        std::memcpy(logMap_ + logEnd_, r.data(), r.size());
    } else {
        ssize_t n = pwrite(logFd_, r.data(), r.size(), static_cast<off_t>(logEnd_));
        if (n != static_cast<ssize_t>(r.size()))
            return n < 0 ? errno : EIO;
    }
    logEnd_ += r.size();
    if (opens || p.change) {
        pendingChanges_[p.f]++;
        changeSeen_.erase(p.f);
    }
    if (p.removed)
        attrs_[p.f].erase(p.name);
    else
        attrs_[p.f][p.name] = p.value;
    pending_.push_back(std::move(p));
    if (pending_.size() >= kBatch)
        flush(); // what fails stays in the log, and is tried again
    return 0;
}

bool Store::lowOnRoom() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    uint64_t now = static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
    if (now < roomKnownUntil_)
        return false;
    roomKnownUntil_ = 0;
    struct statfs fs;
    if (fstatfs(logFd_, &fs) != 0)
        return true;
    unsigned long long room =
        static_cast<unsigned long long>(fs.f_bfree) * static_cast<unsigned long long>(fs.f_bsize);
    if (room < kLowRoom)
        return true;
    uint64_t trust = (room - kLowRoom) / kFillRate;
    roomKnownUntil_ = now + (trust < kRoomTrustNs ? trust : kRoomTrustNs);
    return false;
}

int Store::setAttrNow(FileKey f, const std::string &name, const std::vector<uint8_t> &value) {
    int rc = commitWith([&] { return putAttr(f, name, value); });
    if (rc) {
        attrs_.erase(f);
        return rc;
    }
    auto it = attrs_.find(f);
    if (it != attrs_.end())
        it->second[name] = value;
    return 0;
}

int Store::removeAttr(FileKey f, const std::string &name) {
    if (batched_ && !group_ && logFd_ >= 0 && name.size() == 8 && !flushErr_ && !lowOnRoom()) {
        // Into the batch, like a set: the file's values in memory say
        // whether there is one to remove.
        const Attrs *a = loadedAttrs(f);
        if (a == nullptr)
            return EIO;
        if (a->find(name) == a->end())
            return ENOENT;
        int rc = logged(Pending{f, name, {}, true, false});
        if (rc >= 0)
            return rc;
    }
    attrs_.erase(f); // read again on next use, whatever the outcome
    bool removed = false;
    int rc = commitWith([&] {
        Stmt s(this, "DELETE FROM attrs WHERE ino = ?1 AND gen = ?2 AND name = ?3");
        s.key(f).blob(3, name.data(), name.size());
        int r = s.step();
        if (r != SQLITE_DONE)
            return errnoOf(r);
        removed = sqlite3_changes(db_) != 0;
        return 0;
    });
    if (rc)
        return rc;
    return removed ? 0 : ENOENT;
}

int Store::listAttrs(FileKey f, std::vector<std::pair<std::string, std::vector<uint8_t>>> &out) {
    out.clear();
    // The database's values with the batch's over them.
    std::map<std::string, const Pending *> over;
    for (const Pending &p : pending_)
        if (p.f == f)
            over[p.name] = &p;
    int rc = listAttrsDb(f, out);
    if (rc || over.empty())
        return rc;
    std::map<std::string, std::vector<uint8_t>> all(out.begin(), out.end());
    for (auto &[n, p] : over) {
        if (p->removed)
            all.erase(n);
        else
            all[n] = p->value;
    }
    out.assign(all.begin(), all.end());
    return 0;
}

int Store::listAttrsKept(FileKey f,
                         std::vector<std::pair<std::string, std::vector<uint8_t>>> &out) {
    const Attrs *a = loadedAttrs(f);
    if (a == nullptr)
        return listAttrs(f, out); // its errno
    // A map of names: the order of the database's ORDER BY name (bytes).
    out.assign(a->begin(), a->end());
    return 0;
}

int Store::listAttrsDb(FileKey f, std::vector<std::pair<std::string, std::vector<uint8_t>>> &out) {
    Stmt s(this, "SELECT name, value FROM attrs WHERE ino = ?1 AND gen = ?2 ORDER BY name");
    s.key(f);
    int rc;
    while ((rc = s.step()) == SQLITE_ROW) {
        const char *n = static_cast<const char *>(sqlite3_column_blob(s.get(), 0));
        const uint8_t *v = static_cast<const uint8_t *>(sqlite3_column_blob(s.get(), 1));
        out.emplace_back(std::string(n, n + sqlite3_column_bytes(s.get(), 0)),
                         std::vector<uint8_t>(v, v + sqlite3_column_bytes(s.get(), 1)));
    }
    return rc == SQLITE_DONE ? 0 : errnoOf(rc);
}

bool Store::hasAttrs(FileKey f) {
    auto it = attrs_.find(f);
    if (it != attrs_.end())
        return !it->second.empty();
    for (const Pending &p : pending_)
        if (p.f == f) {
            std::vector<std::pair<std::string, std::vector<uint8_t>>> all;
            return listAttrs(f, all) == 0 && !all.empty();
        }
    Stmt s(this, "SELECT 1 FROM attrs WHERE ino = ?1 AND gen = ?2 LIMIT 1");
    s.key(f);
    return s.step() == SQLITE_ROW;
}

const std::vector<dm_region_t> *Store::regions(FileKey f) const {
    auto it = view_->regions.find(f);
    return it == view_->regions.end() ? nullptr : &it->second;
}

bool Store::anyRegionsOnIno(uint64_t ino) const { return view_->anyOnIno(ino); }

int Store::setRegions(FileKey f, const std::vector<dm_region_t> &regions) {
    int rc = commitWith([&] {
        int rc = 0;
        {
            Stmt d(this, "DELETE FROM regions WHERE ino = ?1 AND gen = ?2");
            d.key(f);
            int r = d.step();
            rc = r == SQLITE_DONE ? 0 : errnoOf(r);
        }
        for (size_t i = 0; rc == 0 && i < regions.size(); i++) {
            Stmt s(this, "INSERT INTO regions VALUES(?1, ?2, ?3, ?4, ?5, ?6)");
            s.key(f);
            s.i64(3, static_cast<int64_t>(i));
            s.i64(4, regions[i].rg_offset);
            s.i64(5, static_cast<int64_t>(regions[i].rg_size));
            s.i64(6, regions[i].rg_flags);
            int r = s.step();
            rc = r == SQLITE_DONE ? 0 : errnoOf(r);
        }
        return rc == 0 ? bump(f) : rc;
    });
    if (rc)
        return rc;
    rememberView(f);
    std::lock_guard<std::mutex> g(view_->mu);
    if (regions.empty())
        view_->regions.erase(f);
    else
        view_->regions[f] = regions;
    return 0;
}

int Store::fileEvents(FileKey f, dm_eventset_t *set) {
    // The batch holds attributes only: the event list is read as it is.
    Stmt s(this, "SELECT events FROM files WHERE ino = ?1 AND gen = ?2");
    s.key(f);
    int rc = s.step();
    *set = rc == SQLITE_ROW ? static_cast<dm_eventset_t>(sqlite3_column_int64(s.get(), 0)) : 0;
    return rc == SQLITE_ROW || rc == SQLITE_DONE ? 0 : errnoOf(rc);
}

int Store::setFileEvents(FileKey f, dm_eventset_t set) {
    return commitWith([&] {
        Stmt s(this, "INSERT INTO files(ino, gen, events, change) VALUES(?1, ?2, ?3, 1)"
                    " ON CONFLICT(ino, gen) DO UPDATE SET events = ?3, change = change + 1");
        s.key(f);
        s.i64(3, set);
        int rc = s.step();
        return rc == SQLITE_DONE ? 0 : errnoOf(rc);
    });
}

uint32_t Store::changeCount(FileKey f) {
    // The database's count and what the batch adds to it, without a commit:
    // a set after this read moves the count again.
    uint32_t pending = 0;
    auto it = pendingChanges_.find(f);
    if (it != pendingChanges_.end()) {
        pending = it->second;
        changeSeen_.insert(f);
    }
    Stmt s(this, "SELECT change FROM files WHERE ino = ?1 AND gen = ?2");
    s.key(f);
    uint32_t committed =
        s.step() == SQLITE_ROW ? static_cast<uint32_t>(sqlite3_column_int64(s.get(), 0)) : 0;
    return committed + pending;
}

int Store::fileEventsAndChange(FileKey f, dm_eventset_t *set, uint32_t *change) {
    // As changeCount: the batch's part without a commit.
    uint32_t pending = 0;
    auto it = pendingChanges_.find(f);
    if (it != pendingChanges_.end()) {
        pending = it->second;
        changeSeen_.insert(f);
    }
    Stmt s(this, "SELECT events, change FROM files WHERE ino = ?1 AND gen = ?2");
    s.key(f);
    int rc = s.step();
    bool row = rc == SQLITE_ROW;
    *set = row ? static_cast<dm_eventset_t>(sqlite3_column_int64(s.get(), 0)) : 0;
    *change = (row ? static_cast<uint32_t>(sqlite3_column_int64(s.get(), 1)) : 0) + pending;
    return row || rc == SQLITE_DONE ? 0 : errnoOf(rc);
}

int Store::fsEvents(dm_eventset_t *set) {
    *set = view_->fsEvents;
    return 0;
}

int Store::setFsEvents(dm_eventset_t set) {
    int rc = commitWith([&] {
        Stmt s(this, "UPDATE fsinfo SET events = ?1 WHERE id = 1");
        s.i64(1, set);
        int r = s.step();
        return r == SQLITE_DONE ? 0 : errnoOf(r);
    });
    if (rc)
        return rc;
    rememberFsEvents();
    std::lock_guard<std::mutex> g(view_->mu);
    view_->fsEvents = set;
    return 0;
}

int Store::returnOnDestroy(std::string *name, int *enabled) {
    Stmt s(this, "SELECT rodname, rodenabled FROM fsinfo WHERE id = 1");
    int rc = s.step();
    if (rc != SQLITE_ROW)
        return errnoOf(rc);
    const char *n = static_cast<const char *>(sqlite3_column_blob(s.get(), 0));
    name->assign(n ? n : "", n ? sqlite3_column_bytes(s.get(), 0) : 0);
    *enabled = sqlite3_column_int(s.get(), 1);
    return 0;
}

int Store::setReturnOnDestroy(const std::string &name, int enabled) {
    return commitWith([&] {
        Stmt s(this, "UPDATE fsinfo SET rodname = ?1, rodenabled = ?2 WHERE id = 1");
        s.blob(1, name.data(), name.size());
        s.i64(2, enabled);
        int rc = s.step();
        return rc == SQLITE_DONE ? 0 : errnoOf(rc);
    });
}

std::vector<FileKey> Store::files() {
    settle();

    std::vector<FileKey> out;
    Stmt s(this, "SELECT ino, gen FROM files UNION SELECT ino, gen FROM attrs"
                " UNION SELECT ino, gen FROM regions");
    while (s.step() == SQLITE_ROW)
        out.emplace_back(static_cast<uint64_t>(sqlite3_column_int64(s.get(), 0)),
                         static_cast<uint32_t>(sqlite3_column_int64(s.get(), 1)));
    return out;
}

int Store::dropFile(FileKey f) {
    int rc = commitWith([&] {
        for (const char *sql : {"DELETE FROM attrs WHERE ino = ?1 AND gen = ?2",
                                "DELETE FROM regions WHERE ino = ?1 AND gen = ?2",
                                "DELETE FROM files WHERE ino = ?1 AND gen = ?2"}) {
            Stmt s(this, sql);
            s.key(f);
            int r = s.step();
            if (r != SQLITE_DONE)
                return errnoOf(r);
        }
        return 0;
    });
    if (rc)
        return rc;
    rememberView(f);
    {
        std::lock_guard<std::mutex> g(view_->mu);
        view_->regions.erase(f);
    }
    attrs_.erase(f);
    return 0;
}

int Store::clear() {
    if (group_)
        return EBUSY;
    pending_.clear();
    pendingChanges_.clear();
    changeSeen_.clear();
    if (logFd_ >= 0 && writeHead(epoch_ + 1) != 0)
        dropLog();
    int rc = exec("BEGIN IMMEDIATE; DELETE FROM attrs; DELETE FROM regions; DELETE FROM files;"
                  " UPDATE fsinfo SET events = 0, rodname = x'', rodenabled = 0; COMMIT;");
    if (rc) {
        exec("ROLLBACK");
        return rc;
    }
    {
        std::lock_guard<std::mutex> g(view_->mu);
        view_->regions.clear();
        view_->fsEvents = 0;
    }
    attrs_.clear();
    return 0;
}

} // namespace dmemu
