// Group commit of a file that several threads make durable: each writer
// takes a ticket once its write is in the file (page cache), and waits for
// a sync that began after it.  The first waiter with no sync running syncs
// for every ticket issued so far; those who come meanwhile wait for it and
// then for at most one more, so concurrent writers share one fdatasync.
#ifndef EMULATION_DMAPI_GROUP_SYNC_H
#define EMULATION_DMAPI_GROUP_SYNC_H

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

namespace dmemu {

class GroupSync {
public:
    // Syncs fd, which the object owns from now on (closed with it).
    explicit GroupSync(int fd) : fd_(fd) {}
    ~GroupSync();
    GroupSync(const GroupSync &) = delete;
    GroupSync &operator=(const GroupSync &) = delete;

    // Called after a write that must become durable: its ticket.
    uint64_t ticket();
    // Returns once a sync that began after the ticket was taken succeeded:
    // 0, or the errno of the sync that covered it (each waiter of a failed
    // sync gets its error, and the next waiter syncs again).
    int wait(uint64_t ticket);
    // The descriptor synced (the object's own).
    int fd() const { return fd_; }
    // The number of fdatasync calls made (for tests).
    uint64_t syncs() const;

private:
    mutable std::mutex mu_;
    std::condition_variable cv_;
    int fd_;
    uint64_t issued_ = 0;  // tickets handed out
    uint64_t durable_ = 0; // every ticket up to this one is on the disk
    uint64_t failedUpTo_ = 0; // tickets a failed sync covered
    int failedErr_ = 0;
    bool syncing_ = false;
    uint64_t syncs_ = 0;
};

// A wait for durability taken under a lock and served after it is released.
struct DurableWait {
    std::shared_ptr<GroupSync> sync;
    uint64_t ticket = 0;
    // 0 when nothing is to be waited for, or the sync's errno.
    int wait() {
        if (!sync)
            return 0;
        int rc = sync->wait(ticket);
        sync.reset();
        return rc;
    }
};

} // namespace dmemu

#endif
