// The stub steps of committed transactions that wait to be made later.
//
// Those of one-file transactions (pattern and file-list migration, one
// server transaction a file) wait to be made together: made one after the
// other, each stub step syncs the broker's store on its own; queued, the
// files' steps run as those of one transaction of several do
// (txn_send.cpp): the event, the right and the change check of each, the
// records of all in one request, then the punches, of which the first
// syncs the records of all.
//
// Those of a transaction of several (grouped migration) wait for the next
// server transaction.  Where the migration callback asked for it
// (hsmTlRegStubsAhead), their records and punches are made on a thread of
// the queue's own (startAhead) once the next transaction's files are
// prepared, while this thread sends them; each file's result, line and
// count come at that transaction's end, while the server decides it.
// Else the whole steps are made then (between the vote sent and the
// server's answer read), so that the broker's work on one group overlaps
// the server's commit of the next.
//
// An entry holds what the file's step and its report need once its
// transaction's items are gone (PrivFlush2 ends with hsmTlDestroyMP and
// hsmTlInit): a copy of the committed item with a file spec of its own, and
// the migrate-out handle (moved out of the item: the work record, its
// handles, the attributes and the names).  Nothing of it holds a right or a
// token while it waits: the file is in migration (state 10) with its
// transaction log, as while its data was on its way.
//
// One queue belongs to one transaction object and to its thread; the
// entries given to the queue's own thread are that thread's until
// finishAhead, this one looks only at their names.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstddef>
#include <deque>
#include <string>
#include <vector>

#include "backup/txn_block.h"
#include "hsm/migration/txn_list.h"

// At most this many files wait (the records of as many go in one request).
constexpr size_t TL_STUB_QUEUE_FILES = 64;
// The oldest waits at most about this long: checked at each file queued,
// each send and each item the scan hands over.
constexpr long long TL_STUB_QUEUE_MS = 2000;
// A transaction of at least this many bytes has the queue made first: its
// send would hold the queued files longer than the sync they share saves.
constexpr uint64_t TL_STUB_QUEUE_SEND_BYTES = 1 << 20;
// The same where the queue holds the files of a transaction of several,
// which wait for the next transaction's end anyway: a send of this size
// takes about as long as the queue's time bound at the speed of a disk.
constexpr uint64_t TL_STUB_QUEUE_GROUP_SEND_BYTES = 64ull << 20;

struct StubQueueEntry {
    TxnBlock block;       // the committed item; block.fileSpec is the entry's own
    long long queuedAtMs; // when it was queued (stubQueueClockMs)
    bool sentDue;         // its send result (TL_SENT) is still to be shown
    bool ofGroup;         // it came from a transaction of several
    std::string path;     // the file's full name, as the scan builds it
};

// The monotonic clock of the queue, in ms.
long long stubQueueClockMs();

// A copy of item into copy whose file spec is copy's own (freed with
// fmDeleteFileSpec), the item's other pointers as they are; false when
// memory is short (nothing made).
bool txnBlockWithOwnSpec(const TxnBlock *item, TxnBlock *copy);

class StubQueue {
public:
    StubQueue(hsmTlCallback_t progress, hsmTlCallback_t migr, void *userData)
        : progress(progress), migr(migr), userData(userData) {}
    // Waits for the queue's own thread, if one runs.
    ~StubQueue();
    StubQueue(const StubQueue &) = delete;
    StubQueue &operator=(const StubQueue &) = delete;

    // Queues a copy of item (its file spec copied, its handle moved: the
    // item's migcbData is null afterwards); ofGroup for a member of a
    // transaction of several.  False when memory is short (the item is
    // left as it was).
    bool push(TxnBlock *item, long long nowMs, bool sentDue, bool ofGroup = false);
    // Every entry, in the order queued; the queue is empty afterwards.
    std::vector<StubQueueEntry> take();
    // Frees what an entry taken owns (its file spec); its handle is the
    // step's, which frees it.
    static void release(StubQueueEntry &entry);

    // The files queued and those given to the queue's own thread.
    size_t size() const { return entries_.size() + ahead_.size(); }
    bool empty() const { return size() == 0; }
    // The files queued and not given to the queue's own thread.
    size_t queued() const { return entries_.size(); }
    // Whether a queued file came from a transaction of several: the queue
    // is then made during the next transaction's end.
    bool holdsGroup() const { return groupEntries_ > 0; }
    // Whether the oldest entry (given to the queue's thread or not) waited
    // for the bound at nowMs.
    bool due(long long nowMs) const;
    // Whether a file queued or given to the queue's thread has this full
    // name.
    bool holds(const std::string &path) const;

    // Gives every queued entry to a thread of the queue's own, which runs
    // work(this) (it reads aheadEntries()); false when no thread can be
    // made (the entries stay queued) or one was given entries already.
    bool startAhead(void *(*work)(void *));
    // Whether entries were given to the queue's thread and not taken back.
    bool aheadTaken() const { return aheadUp_; }
    // Whether the queue's thread is through with its entries.
    bool aheadDone() const { return aheadDone_.load(std::memory_order_acquire); }
    // What the queue's thread works on (for that thread alone until it is
    // through).
    std::vector<StubQueueEntry> &aheadEntries() { return ahead_; }
    // Waits for the queue's thread and takes its entries back, in their
    // order; none when none were given.
    std::vector<StubQueueEntry> finishAhead();
    // Whether a file of this full name was made (or failed) from the queue
    // within DIR_SCAN_READ_AHEAD_MS: a state read ahead of it may be from
    // while it waited.
    bool madeRecently(const std::string &path, long long nowMs);
    void rememberMade(const std::string &path, long long nowMs);

    // The callbacks of the transaction the entries came from.
    hsmTlCallback_t progress;
    hsmTlCallback_t migr;
    void *userData;
    // The queue's files are being made (no second drain from inside).
    bool draining = false;

private:
    static void *aheadMain(void *self);

    std::vector<StubQueueEntry> entries_;
    std::vector<StubQueueEntry> ahead_;
    void *(*aheadWork_)(void *) = nullptr;
    pthread_t aheadThread_{};
    bool aheadUp_ = false;
    std::atomic<bool> aheadDone_{false};
    size_t groupEntries_ = 0;
    std::deque<std::pair<std::string, long long>> made_;
};
