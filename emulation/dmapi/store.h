// The persistent DMAPI state of one file system: attributes, managed
// regions and event lists per file, the file system's own event list and
// its return-on-destroy attribute.  An SQLite database in WAL mode in a
// root-only directory on the same file system; every change is one
// transaction, so a writer killed at any point leaves each record old or new.
// Regions and the attributes of recently used files are read from memory.
#ifndef EMULATION_DMAPI_STORE_H
#define EMULATION_DMAPI_STORE_H

#include "emulation/dmapi/dmapi.h"
#include "emulation/dmapi/group_sync.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sys/types.h>
#include <string>
#include <utility>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace dmemu {

class Stmt;
using FileKey = std::pair<uint64_t, uint32_t>; // ino, generation

// What the broker's event reader reads of a store without the engine's
// lock: the regions of the files and the file system's event list, in
// memory.  The store changes them under mu once its database holds the
// change; nobody holding mu does I/O or waits for anything else.  A store
// that is closed or opened again leaves the view it had as it was and
// takes a new one, so that a reader still holding the old one never sees a
// file lose its regions that did not.
struct KernelView {
    std::mutex mu;
    std::map<FileKey, std::vector<dm_region_t>> regions;
    dm_eventset_t fsEvents = 0;
    // Regions on the inode, of any generation.
    bool anyOnIno(uint64_t ino) const {
        auto it = regions.lower_bound(FileKey(ino, 0));
        return it != regions.end() && it->first.first == ino;
    }
};

class Store {
public:
    Store() = default;
    ~Store();
    Store(const Store &) = delete;
    Store &operator=(const Store &) = delete;

    // Opens (creating) the database of file system fsid in dir.  0 or errno.
    // A store made with the earlier layout (tables with rowids beside their
    // primary-key indexes) is rewritten to the current one in one
    // transaction, every record kept; one that cannot be keeps its layout.
    int open(const std::string &dir, uint64_t fsid);
    // Before open: this process is the store's only user (the broker).  The
    // database is then locked for the connection's life (no lock calls a
    // transaction, no shared memory), and the write-ahead log is
    // checkpointed only by checkpoint(), or by a commit once the log holds
    // kCheckpointForced frames, rather than inside the commit that reaches
    // SQLite's threshold.  A second opener gets EAGAIN.
    void setSoleUser(bool on) { sole_ = on; }
    // The frames at which the log wants a checkpoint, and those at which a
    // commit makes it itself.
    static constexpr int kCheckpointFrames = 1000;
    static constexpr int kCheckpointForced = 4000;
    // Whether the log has grown to kCheckpointFrames (a sole user's store),
    // and whether any store of the process has since its last checkpoint.
    bool checkpointDue() const;
    static bool anyCheckpointDue();
    static void clearCheckpointDue();
    static void checkpointAgain(); // one that could not be made now
    // Copies the log into the database (each synced), so that the log
    // starts over.  0 or errno (EAGAIN: a transaction is open, try later).
    int checkpoint();
    // Whether the tables have the current layout (for tests).
    bool currentLayout();
    void close();
    bool isOpen() const { return db_ != nullptr; }
    const std::string &path() const { return path_; }
    // The files the store writes: its database, the database's log and
    // the log of batched attribute sets.
    std::vector<std::string> ownFiles() const { return {path_, path_ + "-wal", logPath_}; }

    // Attributes: name is the 8 bytes of a dm_attrname_t.  0, ENOENT or errno.
    int getAttr(FileKey f, const std::string &name, std::vector<uint8_t> &value);
    int setAttr(FileKey f, const std::string &name, const std::vector<uint8_t> &value);
    int removeAttr(FileKey f, const std::string &name);
    int listAttrs(FileKey f, std::vector<std::pair<std::string, std::vector<uint8_t>>> &out);
    // The same list from the file's values in memory, which it loads when
    // they are not there: a later get or set of the file then reads no
    // database.
    int listAttrsKept(FileKey f, std::vector<std::pair<std::string, std::vector<uint8_t>>> &out);

    // Batched attribute sets and removals (the broker's): each is written
    // to a log beside the database (no sync: like a commit, it survives a
    // killed process at once) and committed with the others of its batch,
    // at 256, on flush(), before an operation reads what the batch changes
    // (the attributes of the database; a change count is the database's
    // and the batch's, without a commit), and in the same
    // transaction as any other change of the store (a stub step's record,
    // removal and regions are one commit); a store opened with a log left
    // in it commits what it holds first.  While a batch cannot be committed (a
    // full file system) further sets fail with its error.  Off, without
    // room for the log, or with less than 8 MiB free on the file system:
    // each set is a transaction (so a full file system fails the set itself
    // with ENOSPC).
    void setBatched(bool on) { batched_ = on; }
    // Commits the batch.  0 or errno (the batch and its log stay).
    int flush();

    // One transaction for the changes of several calls (a request of many
    // files' records): after beginGroup, each change is a savepoint of the
    // group's transaction, undone alone when it fails, and nothing is
    // committed until endGroup.  The batch is committed first and takes no
    // sets meanwhile (they go into the transaction).  The caller holds
    // whatever keeps every other user of the store out until endGroup, so
    // that nothing another caller changes is answered from inside the open
    // transaction.  The view and the attribute values in memory change at
    // once, as after a commit; a failed endGroup puts the view back as it
    // was and drops the values, so that both say what the database says.
    // Asking for durability inside a group fails (EBUSY): nothing in it is
    // committed yet.  0 or errno (endGroup: everything since beginGroup is
    // then gone).
    int beginGroup();
    int endGroup();
    bool inGroup() const { return group_; }

    // Makes every committed change durable (commits are atomic and survive
    // a killed process at once, and reach the disk at the latest here):
    // called before a change that the records must survive, such as a
    // punched hole.  0 or errno.
    int makeDurable();
    // The same for a caller that holds a lock others wait for: what is
    // committed is settled now, and w.wait() (once the lock is released)
    // returns when a sync that began after it is done, so that concurrent
    // requests share one sync of the write-ahead log.  With only, the
    // caller needs that file's records alone: when nothing of it (nor
    // anything of no file) changed since the last wait was taken, that
    // wait's sync covers them and none other is asked for, however much
    // of other files was committed since.  0 or errno.
    int durableLater(DurableWait &w, const FileKey *only = nullptr);

    // Regions come from memory: the set of files with regions is loaded at
    // open and kept current, so the kernel path asks no database.  The
    // store's user reads them here with the lock it calls every change
    // under; any other thread reads them through kernelView().
    const std::vector<dm_region_t> *regions(FileKey f) const;
    bool anyRegionsOnIno(uint64_t ino) const;
    int setRegions(FileKey f, const std::vector<dm_region_t> &regions);
    std::shared_ptr<KernelView> kernelView() const { return view_; }

    int fileEvents(FileKey f, dm_eventset_t *set);
    int setFileEvents(FileKey f, dm_eventset_t set);
    uint32_t changeCount(FileKey f);
    // fileEvents and changeCount of one file from one read of its row.
    int fileEventsAndChange(FileKey f, dm_eventset_t *set, uint32_t *change);
    bool hasAttrs(FileKey f);

    // From memory, like the regions.
    int fsEvents(dm_eventset_t *set);
    int setFsEvents(dm_eventset_t set);
    int returnOnDestroy(std::string *name, int *enabled);
    int setReturnOnDestroy(const std::string &name, int enabled);

    // Every file with a record, and the removal of one file's records.
    std::vector<FileKey> files();
    int dropFile(FileKey f);
    // Drops everything (test reset).
    int clear();

private:
    friend class Stmt;
    int exec(const char *sql);
    int bump(FileKey f, uint32_t by = 1);
    int errnoOf(int sqliteRc) const;
    // Loads the regions and the file system's event list into a new view.
    int loadView();
    // One attribute set in the database, inside a transaction.
    int putAttr(FileKey f, const std::string &name, const std::vector<uint8_t> &value);
    // One attribute set committed on its own.
    int setAttrNow(FileKey f, const std::string &name, const std::vector<uint8_t> &value);
    // Whether the file system has too little room left to defer a commit.
    // Measured again once a writer at kFillRate could have taken what was
    // free above the threshold at the last measure.
    bool lowOnRoom();
    uint64_t roomKnownUntil_ = 0; // CLOCK_MONOTONIC ns
    // The write-ahead log's own descriptor, synced outside the engine's
    // lock once SQLite has synced it (and its directory) the first time.
    std::shared_ptr<GroupSync> walSync_;
    // The last ticket taken and the connection's count of changed rows
    // then: with no change since, a wait for durability needs no new sync.
    uint64_t lastTicket_ = 0;
    long long changesAtTicket_ = -1;
    // What changed since that ticket: the files whose rows a statement
    // wrote, and whether one wrote anything of no file (or more files than
    // are kept here).  Each statement that writes notes itself before its
    // commit, so whatever is noted at a ticket is in the log before it.
    std::set<FileKey> changedSinceTicket_;
    bool otherSinceTicket_ = true;
    static constexpr size_t kChangedFilesKept = 4096;
    void noteWrite(const FileKey *f);
    void openWalSync();
    // The log's file written with zeros ahead of its frames (kWalStretch
    // frames at a time, once fewer than kWalSlack are left), so that a
    // commit overwrites written blocks and most syncs write no metadata of
    // a growing file.  A sole user's only (its hook calls it).
    void keepWalAhead(int frames);
    void walWrittenNow();
    static constexpr off_t kWalStretch = 128, kWalSlack = 32;
    off_t walWritten_ = 0; // bytes of the log's file known written
    long long walPage_ = 0;
    // Rewrites tables of the earlier layout; 0, or errno (layout kept).
    int upgradeLayout();
    bool sole_ = false;
    std::atomic<int> walFrames_{0}; // in the log, after the last commit
    static int walHook(void *self, sqlite3 *db, const char *name, int frames);
    // Applies the records of a log a killed broker left; 0 or errno.
    int replayLog();
    int listAttrsDb(FileKey f, std::vector<std::pair<std::string, std::vector<uint8_t>>> &out);
    // Flushes before an operation that changes the database: 0 or errno.
    int settle() { return pending_.empty() ? 0 : flush(); }

    // The group's transaction (beginGroup), and the view before its changes.
    bool group_ = false;
    std::map<FileKey, std::vector<dm_region_t>> groupRegionsBefore_; // empty: none
    bool groupFsEventsSaved_ = false;
    dm_eventset_t groupFsEventsBefore_ = 0;
    // The view's entry of f (or its event list) as the group found it, once.
    void rememberView(FileKey f);
    void rememberFsEvents();
    void undoGroupView();

    bool batched_ = false;
    std::string logPath_;
    int logFd_ = -1;
    size_t logEnd_ = 0;
    size_t logSize_ = 0;
    uint32_t epoch_ = 0;
    int flushErr_ = 0; // the last batch's, while it is not committed
    // Retires the log's records: the new epoch into its header.  0 or errno.
    int writeHead(uint32_t epoch);
    uint8_t *logMap_ = nullptr;
    void dropLog();
    struct Pending {
        FileKey f;
        std::string name;
        std::vector<uint8_t> value;
        bool removed; // a removal (no value)
        bool change;  // a set that moves the change count once more
    };
    std::vector<Pending> pending_;
    // How far the batch moves each file's change count, and the files whose
    // count was read since the batch last moved it.
    std::map<FileKey, uint32_t> pendingChanges_;
    std::set<FileKey> changeSeen_;
    // Writes p's record into the log and takes it into the batch: 0, an
    // errno, or -1 when the log has no room for it (the caller commits the
    // change itself).
    int logged(Pending p);
    // The batch's statements, inside an open transaction.
    int applyPending();
    // The batch committed: it empties and its records retire.
    void pendingCommitted();
    // One transaction: the batch (when it holds anything), then change;
    // committed together or not at all.  0 or errno (the batch then stays).
    int commitWith(const std::function<int()> &change);

    sqlite3 *db_ = nullptr;
    std::string path_;
    // Prepared statements by their text (string literals), each used by one
    // caller at a time.
    struct Cached {
        sqlite3_stmt *st;
        bool busy;
    };
    std::mutex stmtMu_;
    std::map<const char *, Cached> stmts_;
    std::shared_ptr<KernelView> view_ = std::make_shared<KernelView>();
    // The attributes of the files read lately, kept current by every change.
    using Attrs = std::map<std::string, std::vector<uint8_t>>;
    std::map<FileKey, Attrs> attrs_;
    const Attrs *loadedAttrs(FileKey f);
};

} // namespace dmemu

#endif
