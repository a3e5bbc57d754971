#include "emulation/dmapi/group_sync.h"
#include "emulation/dmapi/work_counts.h"

#include <cerrno>
#include <unistd.h>

namespace dmemu {

GroupSync::~GroupSync() {
    if (fd_ >= 0)
        close(fd_);
}

uint64_t GroupSync::ticket() {
    std::lock_guard<std::mutex> g(mu_);
    return ++issued_;
}

uint64_t GroupSync::syncs() const {
    std::lock_guard<std::mutex> g(mu_);
    return syncs_;
}

int GroupSync::wait(uint64_t ticket) {
    TimedSpan waited(WorkCounts::durableWaitNanos);
    std::unique_lock<std::mutex> g(mu_);
    for (;;) {
        if (durable_ >= ticket)
            return 0;
        if (!syncing_) {
            // A sync now covers every write whose ticket was handed out,
            // ours included: they were in the file before their tickets.
            uint64_t upTo = issued_;
            syncing_ = true;
            g.unlock();
            countSync();
            int rc;
            {
                TimedSpan synced(WorkCounts::syncNanos);
                rc = fdatasync(fd_) == 0 ? 0 : errno;
            }
            g.lock();
            syncing_ = false;
            syncs_++;
            if (rc == 0) {
                if (upTo > durable_)
                    durable_ = upTo;
            } else {
                failedUpTo_ = upTo;
                failedErr_ = rc;
            }
            cv_.notify_all();
            if (rc)
                return rc;
            continue;
        }
        // A sync runs: it may have begun before our write, so after it
        // ends we look again (and sync ourselves when it did not cover us).
        uint64_t seen = syncs_;
        cv_.wait(g, [&] { return syncs_ != seen; });
        if (durable_ < ticket && failedUpTo_ >= ticket)
            return failedErr_;
    }
}

} // namespace dmemu
