// The queue of stub steps of committed transactions.
#include "hsm/migration/stub_queue.h"

#include <ctime>

#include "fileio/file_spec.h"
#include "hsm/migration/dir_scan_status.h"
#include "hsm/migration/migrate_out.h"
#include "platform/threads.h"

long long stubQueueClockMs() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

StubQueue::~StubQueue() {
    // Entries are drained before their transaction object goes; one left
    // here (memory short in the middle of a drain) has its copy freed, its
    // handle stays with the file's migration, which the recovery of the
    // process's orphans undoes.
    for (StubQueueEntry &e : finishAhead())
        release(e);
    for (StubQueueEntry &e : entries_)
        release(e);
}

void *StubQueue::aheadMain(void *self) {
    auto *q = static_cast<StubQueue *>(self);
    q->aheadWork_(q);
    q->aheadDone_.store(true, std::memory_order_release);
    return nullptr;
}

bool StubQueue::startAhead(void *(*work)(void *)) {
    if (aheadUp_ || entries_.empty() || work == nullptr)
        return false;
    ahead_.swap(entries_);
    aheadWork_ = work;
    aheadDone_.store(false, std::memory_order_relaxed);
    // The thread takes no signal: they stay the main thread's.
    int rc = psJoinableThreadCreateNoSignals(aheadMain, this, &aheadThread_);
    if (rc != 0) {
        ahead_.swap(entries_);
        return false;
    }
    groupEntries_ = 0;
    aheadUp_ = true;
    return true;
}

std::vector<StubQueueEntry> StubQueue::finishAhead() {
    std::vector<StubQueueEntry> out;
    if (!aheadUp_)
        return out;
    pthread_join(aheadThread_, nullptr);
    aheadUp_ = false;
    out.swap(ahead_);
    return out;
}

bool txnBlockWithOwnSpec(const TxnBlock *item, TxnBlock *copy) {
    fileSpec_t *spec = fmFileSpecDup(item->fileSpec);
    if (spec == nullptr)
        return false;
    *copy = *item;
    copy->fileSpec = spec;
    return true;
}

bool StubQueue::push(TxnBlock *item, long long nowMs, bool sentDue, bool ofGroup) {
    const MoHandle_t *handle = item->migcbData;
    if (handle == nullptr || handle->fullName == nullptr)
        return false;
    StubQueueEntry e;
    if (!txnBlockWithOwnSpec(item, &e.block))
        return false;
    fileSpec_t *spec = e.block.fileSpec;
    // What else the item points to lives in the transaction's pool or its
    // send, and is gone when the step is made: none of it is kept.
    e.block.session = nullptr;
    e.block.serverAttrib = nullptr;
    e.block.description = nullptr;
    e.block.encryptKey = nullptr;
    e.block.txnKeyBuffer = nullptr;
    e.block.txnReopenText = nullptr;
    e.block.txnFailCounter = nullptr;
    e.queuedAtMs = nowMs;
    e.sentDue = sentDue;
    e.ofGroup = ofGroup;
    try {
        e.path = handle->fullName;
        entries_.push_back(e);
    } catch (...) {
        fmDeleteFileSpec(spec);
        return false;
    }
    if (ofGroup)
        groupEntries_++;
    item->migcbData = nullptr;
    return true;
}

std::vector<StubQueueEntry> StubQueue::take() {
    std::vector<StubQueueEntry> out;
    out.swap(entries_);
    groupEntries_ = 0;
    return out;
}

void StubQueue::release(StubQueueEntry &entry) {
    if (entry.block.fileSpec != nullptr)
        fmDeleteFileSpec(entry.block.fileSpec);
    entry.block.fileSpec = nullptr;
}

bool StubQueue::due(long long nowMs) const {
    const std::vector<StubQueueEntry> &oldest = !ahead_.empty() ? ahead_ : entries_;
    return !oldest.empty() && nowMs - oldest.front().queuedAtMs >= TL_STUB_QUEUE_MS;
}

bool StubQueue::holds(const std::string &path) const {
    for (const std::vector<StubQueueEntry> *list : {&ahead_, &entries_})
        for (const StubQueueEntry &e : *list)
            if (e.path == path)
                return true;
    return false;
}

bool StubQueue::madeRecently(const std::string &path, long long nowMs) {
    while (!made_.empty() && nowMs - made_.front().second >= DIR_SCAN_READ_AHEAD_MS)
        made_.pop_front();
    for (const auto &m : made_)
        if (m.first == path)
            return true;
    return false;
}

void StubQueue::rememberMade(const std::string &path, long long nowMs) {
    while (!made_.empty() && nowMs - made_.front().second >= DIR_SCAN_READ_AHEAD_MS)
        made_.pop_front();
    try {
        made_.emplace_back(path, nowMs);
    } catch (...) {
        // Memory short: the scan may then judge such a file by a state read
        // while it waited (and skip it as one in migration).
    }
}
