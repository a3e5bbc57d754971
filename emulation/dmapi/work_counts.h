// What the broker has done since it started, shown by its dump: the
// requests it read from its callers (test hooks left out), the syncs
// that made its store or its journal of events in flight durable, and the
// accesses its kernel group raised.
#ifndef EMULATION_DMAPI_WORK_COUNTS_H
#define EMULATION_DMAPI_WORK_COUNTS_H

#include <atomic>
#include <cstdint>

namespace dmemu {

struct WorkCounts {
    static inline std::atomic<uint64_t> requests{0};
    static inline std::atomic<uint64_t> syncs{0};
    // Accesses of other processes the kernel group raised (permission and
    // pre-content events).
    static inline std::atomic<uint64_t> accesses{0};
};

inline void countSync() { WorkCounts::syncs.fetch_add(1, std::memory_order_relaxed); }

} // namespace dmemu

#endif
