// The journal of the kernel events in flight: every access the broker hands
// to the engine is written here (fsync'd) before it is acted on, and cleared
// once answered.  A broker that takes the fanotify group over from the
// descriptor store raises what it finds here again and answers each by the
// descriptor number the kernel gave its predecessor.
#ifndef EMULATION_DMAPI_INFLIGHT_H
#define EMULATION_DMAPI_INFLIGHT_H

#include <cstdint>
#include "emulation/dmapi/group_sync.h"

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace dmemu {

struct InFlight {
    int32_t fd = -1;    // the event's descriptor number in the reader
    int32_t pid = 0;    // the opener
    uint64_t fsid = 0;  // the file
    uint64_t ino = 0;
    uint32_t igen = 0;
    int32_t event = 0;  // READ, WRITE or TRUNCATE
    int64_t off = 0;    // the range (for TRUNCATE the new size)
    uint64_t len = 0;
    uint32_t slot = 0;  // where it is written
};

class InFlightJournal {
public:
    // Opens (creates) the journal; 0 or errno.  What it holds is in pending().
    int open(const std::string &path);
    const std::vector<InFlight> &pending() const { return pending_; }
    // Writes the record (its slot is chosen, or kept when the record came
    // from pending()); 0 or errno.
    int add(InFlight &rec, bool keepSlot = false);
    void clear(const InFlight &rec);
    bool active() const { return fd_ >= 0; }
    // Whether a record of pid's access to inode ino stands.
    bool pendingFor(int32_t pid, uint64_t ino);
    // The highest descriptor number of a standing record, -1 for none.
    int highestFd();
    // The descriptor numbers of the standing records.
    std::vector<int> numbers();
    // The bound of the writer's descriptor numbers (its RLIMIT_NOFILE):
    // every event it read, journaled or not, has a number below it.  0 when
    // none was written.  setBound writes it (fsync'd) before the writer
    // reads events with numbers up to it; 0 or errno.
    int bound() const { return bound_; }
    int setBound(int bound);

private:
    std::mutex mu_;
    int fd_ = -1;
    int boundFd_ = -1;
    std::shared_ptr<GroupSync> sync_; // of fd_: records written at once share a sync
    int bound_ = 0;
    std::map<uint32_t, InFlight> live_; // by slot
    std::vector<bool> used_;
    std::vector<InFlight> pending_;
};

} // namespace dmemu

#endif
