// The DMAPI state machine: sessions, event queues, tokens, rights,
// dispositions and the managed file systems with their stores.  One per
// process; it serves the library's requests directly in the in-process mode
// and the broker's peers otherwise.  One mutex guards it; data I/O runs
// outside the mutex.
#ifndef EMULATION_DMAPI_ENGINE_H
#define EMULATION_DMAPI_ENGINE_H

#include "emulation/dmapi/dmapi.h"
#include "emulation/dmapi/handles.h"
#include "emulation/dmapi/store.h"
#include "emulation/dmapi/wire.h"

#include <functional>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace dmemu {

struct FsConfig {
    std::string mount;     // mount directory
    std::string storeDir;  // empty: <mount>/.vuddmapi
    uint32_t blksize = 0;  // dt_blksize; 0 = the file system's
    uint32_t punch = 0;    // punch granularity; 0 = dt_blksize
    // Managed from the configuration: regions and punched holes need the
    // kernel's events (a test hook's directory goes without).
    bool requireEvents = false;
    // A reading open of a file with a READ region raises READ over the
    // whole file (off: the reads' own ranges only, for partial recall).
    bool openRecall = true;
};

// The answer a pending access gets: allow, or deny with an errno.
using AccessDone = std::function<void(bool allow, int err)>;

// The kernel group's ignore marks of resident files, kept by the broker:
// remove(fd, openFile, st) takes the mark off the file open as fd (openFile:
// known to be a descriptor of an open file, not O_PATH; st, when not null,
// a status of fd's file already read, for its device and inode), flush()
// takes all off.
struct IgnoreMarks {
    std::function<void(int fd, bool openFile, const struct stat *st)> remove;
    std::function<void()> flush;
    // ownWrites(path): the writes of a file of the broker's own store (no
    // region is ever set there) need no notification.
    std::function<void(const std::string &path)> ownWrites;
};

// The kernel group's descriptors that raise no events: (ino, openPlain) gives
// a read-write descriptor of the inode that openPlain opens, -1/errno.
using QuietOpen = std::function<int(uint64_t ino, const std::function<int()> &openPlain)>;

struct AccessOutcome {
    // Busy: the engine's lock was taken and the caller would not wait.
    enum Kind { Allow, Deny, Pending, Busy } kind = Allow;
    int err = 0;
    uint64_t id = 0;
};

// What the kernel path knows of a file without the engine's lock.
struct FileView {
    bool managed = false;    // a file of a managed file system
    bool anyRegions = false; // regions on the inode, of any generation
    std::vector<dm_region_t> regions; // those of this generation
    bool openRecall = false; // the file system's reading opens recall
};

// Whether an access (READ, WRITE or TRUNCATE; for TRUNCATE off is the new
// size) over the range meets a region with its flag.  The ranges are the
// kernel's, page-granular.
bool regionHit(const std::vector<dm_region_t> &regions, int event, int64_t off, uint64_t len);

// Context of the request being served: who asks, and whether the asker has
// gone away (so long waits give up).
struct CallContext {
    Peer peer;
    std::function<bool()> peerGone;
    // A broker's connection: its number, and how a reply goes out on it at
    // once from any thread (false when it cannot, without waiting).  Given,
    // a dm_get_events that has to wait is parked (Reply::parked): its reply
    // goes to the caller from the thread that queues its session's next
    // event, and the connection's thread reads the socket again meanwhile.
    uint64_t conn = 0;
    std::function<bool(Reply &)> replyNow;
    // An OP_INVIS_FD of a migration's prepare (a user event's reads): the
    // broker also keeps the event-free descriptor a moment for the file's
    // punch, which then opens nothing.
    bool holdQuietForPunch = false;
};

class Engine {
public:
    static Engine &instance();

    void handle(uint32_t op, Reader &in, Reply &out, const CallContext &ctx);

    // Managed file systems.  0 or errno.
    int enableFs(const FsConfig &cfg, uint64_t *fsid);
    bool fsKnown(uint64_t fsid);
    // A test's hold of the next records request of several files (set by
    // OP_EMU_HOLD_PUNCH), taken: empty when none is set.
    std::string takeRecordsHold();
    // The same for the take or punch of several files (op) after its served
    // files: the directory when a hold of op after that many files is set.
    std::string takeManyHold(uint32_t op, uint32_t served);
    std::vector<std::pair<uint64_t, std::string>> managedFs();
    // Runs work (calls of handle on this thread) under one hold of the
    // engine's lock, every managed file system's store in one transaction
    // (Store::beginGroup) committed once work is done: no other thread's
    // call is served meanwhile, so none is answered from inside the open
    // transaction.  A wait inside work that would let the lock go (a change
    // without a token waiting for a right) commits what was done so far
    // first.  0, or the errno of a commit that failed: then nothing of work
    // that came before it stands in the store.
    int serveTogether(const std::function<void()> &work);

    // A real access to a file: decides at once (no region, or no session
    // holding the disposition), or queues a synchronous event and calls done
    // when it is answered.  With mayWait false it gives Busy rather than
    // wait for the engine's lock (done is then kept by the caller).
    AccessOutcome access(uint64_t fsid, uint64_t ino, uint32_t igen, int event, int64_t off,
                         uint64_t len, const std::string &classification, AccessDone done,
                         bool mayWait = true);
    // A write that finds the file system short of space: NOSPACE to the
    // session holding it when the file system's list has it (Pending), else
    // Allow.
    AccessOutcome nospace(uint64_t fsid, const std::string &classification, AccessDone done);
    // The file as the kernel path sees it, read without the engine's lock
    // (the lock this takes is never held over I/O), so that the broker's
    // event reader may decide an access itself while another thread holds
    // the engine's lock over I/O that waits for the reader.  When the file
    // is managed and has no regions and the file system's event list has
    // no NOSPACE (which must see every write), markIgnored runs under that
    // lock: a change that gives the file regions, or the file system
    // NOSPACE, shows here before its caller takes the marks off, so no
    // mark placed on the strength of the old state stays.
    void view(uint64_t fsid, uint64_t ino, uint32_t igen, FileView &out,
              const std::function<void()> &markIgnored = nullptr);
    // Whether (fsid, ino) has managed regions: the kernel path's fast test.
    bool mayHaveRegions(uint64_t fsid, uint64_t ino);
    // Runs place under the store view's lock when the file has regions and
    // none asks for reads (a premigrated file), and says whether it did: a
    // mark that lets its reads through unseen.  A change that gives it a
    // READ region shows in the view before its caller takes the marks off.
    bool viewReadsFree(uint64_t fsid, uint64_t ino, uint32_t igen, const std::function<void()> &place);
    void setIgnoreMarks(IgnoreMarks marks);
    void setQuietOpen(QuietOpen quiet);

    // After a takeover of the kernel groups: for ms, an access that finds no
    // session waits for one instead of failing; expireParked fails those
    // that waited longer with EIO.
    void parkFor(int ms);
    void expireParked();
    // Orderly stop: every pending access is denied with err.
    void denyAllPending(int err);
    // Every state of the engine gone (stores closed, file systems forgotten).
    void resetAll();

    // The broker marked this file system for kernel events (marked false:
    // marked, but files opened before the mark raise none, so it gets no
    // new stubs).
    void setKernelMarked(uint64_t fsid, bool marked = true);
    // The mount notifications' MOUNT and UNMOUNT (DM_EVENT_MOUNT or
    // DM_EVENT_UNMOUNT) of a managed file system, to the session holding
    // the disposition; nothing waits for the answer.
    void raiseFsEvent(int type, uint64_t fsid);

    // The kernel's word that the last link of a file went and nothing holds
    // it open: its records go, with DESTROY where its event list asks.
    void inodeGone(uint64_t fsid, uint64_t ino, uint32_t igen);
    // A write that reached a file without a pre-content event (a descriptor
    // opened while no group marked its file system): WRITE, where a WRITE
    // region covers the file, to the session holding it; nothing waits.
    AccessOutcome lateWrite(uint64_t fsid, uint64_t ino, uint32_t igen);
    // The records of every inode that is gone are dropped (the kernel's
    // word of some was lost).
    void sweepGone();

    // The broker's stores batch attribute sets (Store::setBatched);
    // flushStores commits the batches.
    void setBatchedAttrs(bool on);
    void flushStores();
    // Checkpoints the logs of the broker's stores that are due
    // (Store::checkpoint), called where no request waits for it: after a
    // reply has gone, and at the broker's ticks.
    void checkpointStores();
    // The broker's check that a file exists holds the file's descriptor
    // for a moment (HeldFiles); expireHeldFiles, at the broker's ticks,
    // closes those unused since.  heldFiles: how many are held.
    void setHoldFiles(bool on);
    void expireHeldFiles();
    size_t heldFiles();

    // A broker's connection ended: its parked dm_get_events go.
    void connectionGone(uint64_t conn);
    // Tries again the parked dm_get_events whose reply could not go at
    // once (the broker's ticks).
    void serveWaiting();

    void setRrWaitMs(int ms);
    void setSidSeed(uint64_t seed);
    // New session ids drawn at random (63 bits) rather than counted, so
    // that no caller can guess another's; an id set by the test hook still
    // comes next.
    void setRandomSids(bool on);

private:
    Engine();
    struct Impl;
    Impl *impl_;
};

} // namespace dmemu

#endif
