// What the broker has done since it started, shown by its dump: the
// requests it read from its callers (test hooks left out), the syncs
// that made its store or its journal of events in flight durable (and the
// time they took, and the time requests waited for them), and the
// accesses its kernel group raised.
#ifndef EMULATION_DMAPI_WORK_COUNTS_H
#define EMULATION_DMAPI_WORK_COUNTS_H

#include <atomic>
#include <cstdint>
#include <time.h>

namespace dmemu {

struct WorkCounts {
    static inline std::atomic<uint64_t> requests{0};
    static inline std::atomic<uint64_t> syncs{0};
    // Nanoseconds spent in those syncs, and nanoseconds requests waited
    // before their answer for the durability of what they changed (their
    // own sync, or one another request made for them meanwhile): where a
    // caller's wall time goes that is no processor's work.
    static inline std::atomic<uint64_t> syncNanos{0};
    static inline std::atomic<uint64_t> durableWaitNanos{0};
    // Checkpoints of the stores' logs made outside any commit (each syncs
    // the log and the database), and their nanoseconds.
    static inline std::atomic<uint64_t> checkpoints{0};
    static inline std::atomic<uint64_t> checkpointNanos{0};
    // The same requests by operation (wire.h's numbers), where the cost of
    // a path shows which calls it makes again and again.
    static constexpr uint32_t kOps = 128;
    static inline std::atomic<uint64_t> byOp[kOps]{};
    // Accesses of other processes the kernel group raised (permission and
    // pre-content events).
    static inline std::atomic<uint64_t> accesses{0};
    // Of the requests, those that came through a connection's call page.
    static inline std::atomic<uint64_t> paged{0};
};

inline void countRequest(uint32_t op) {
    WorkCounts::requests.fetch_add(1, std::memory_order_relaxed);
    WorkCounts::byOp[op < WorkCounts::kOps ? op : 0].fetch_add(1, std::memory_order_relaxed);
}

inline void countSync() { WorkCounts::syncs.fetch_add(1, std::memory_order_relaxed); }

inline uint64_t monotonicNanos() {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return uint64_t(t.tv_sec) * 1000000000u + uint64_t(t.tv_nsec);
}

// Adds the time from its making to its end to one of the counts above.
class TimedSpan {
public:
    explicit TimedSpan(std::atomic<uint64_t> &into) : into_(into), start_(monotonicNanos()) {}
    ~TimedSpan() { into_.fetch_add(monotonicNanos() - start_, std::memory_order_relaxed); }
    TimedSpan(const TimedSpan &) = delete;
    TimedSpan &operator=(const TimedSpan &) = delete;

private:
    std::atomic<uint64_t> &into_;
    uint64_t start_;
};

} // namespace dmemu

#endif
