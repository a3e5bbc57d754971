// The journal of kernel events in flight: fixed slots of 64 bytes, a slot
// with a non-zero magic holds a record.
#include "emulation/dmapi/inflight.h"
#include "emulation/dmapi/wire.h"
#include "emulation/dmapi/work_counts.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace dmemu {

namespace {

constexpr uint32_t kMagic = 0x31464c49; // "ILF1"
constexpr uint32_t kBoundMagic = 0x31424c49; // "ILB1"
// The fields encode() writes add up to exactly this: 16 bytes of 4-byte fields, 16 of fsid and
// inode, 8 of generation and padding, 24 for the last three. add() places a record at slot *
// kSlot, so a field added to the layout must be matched here and in decode().
constexpr size_t kSlot = 64;
constexpr size_t kBoundLen = 16;

// A slot, field by field: magic 4 | fd 4 | pid 4 | event 4 | fsid 8 |
// inode 8 | generation 4 | 0 4 | offset 8 | length 8 | 0 8.
std::vector<uint8_t> encode(const InFlight &f) {
    Writer w;
    w.u32(kMagic);
    w.i32(f.fd);
    w.i32(f.pid);
    w.i32(f.event);
    w.u64(f.fsid);
    w.u64(f.ino);
    w.u32(f.igen);
    w.u32(0);
    w.i64(f.off);
    w.u64(f.len);
    w.u64(0);
    return w.data();
}

// The record of a slot; false for a free slot.
bool decode(const uint8_t *slot, InFlight &f) {
    // Leaves f.slot alone, since the position is not stored in the record; open() sets it from the
    // index.
    Reader r(slot, kSlot);
    if (r.u32() != kMagic)
        return false;
    f.fd = r.i32();
    f.pid = r.i32();
    f.event = r.i32();
    f.fsid = r.u64();
    f.ino = r.u64();
    f.igen = r.u32();
    r.u32();
    f.off = r.i64();
    f.len = r.u64();
    r.u64();
    return r.done();
}

} // namespace

int InFlightJournal::open(const std::string &path) {
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd_ < 0)
        return errno;
    struct stat st;
    if (fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != 0)
        return EPERM;
    // The duplicate refers to the same open file, so a sync through it covers what is written
    // through fd_.
    int syncFd = fcntl(fd_, F_DUPFD_CLOEXEC, 0);
    if (syncFd < 0)
        return errno;
    sync_ = std::make_shared<GroupSync>(syncFd);
    // A partial slot at the end is not counted: 200 bytes give 3 slots, and the next new slot,
    // number 3 at offset 192, overwrites the 8 bytes left over.
    size_t slots = static_cast<size_t>(st.st_size) / kSlot;
    used_.assign(slots, false);
    for (size_t i = 0; i < slots; i++) {
        uint8_t raw[kSlot];
        if (pread(fd_, raw, kSlot, static_cast<off_t>(i * kSlot)) != static_cast<ssize_t>(kSlot))
            break;
        InFlight f;
        if (!decode(raw, f))
            continue;
        f.slot = static_cast<uint32_t>(i);
        // Marked so that add() gives no new record the place of one still waiting to be replayed.
        used_[i] = true;
        // pending_ stays as it was found here, while live_ follows later calls of add() and
        // clear().
        pending_.push_back(f);
        live_[f.slot] = f;
    }
    // Beside it, the bound of the writer's descriptor numbers: magic 4 |
    // bound 4 | 0 8.
    std::string bp = path + ".bound";
    boundFd_ = ::open(bp.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (boundFd_ < 0)
        return errno;
    if (fstat(boundFd_, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != 0)
        return EPERM;
    uint8_t raw[kBoundLen];
    // A new or short file is no error: bound_ stays 0.
    if (pread(boundFd_, raw, kBoundLen, 0) == static_cast<ssize_t>(kBoundLen)) {
        Reader r(raw, kBoundLen);
        uint32_t magic = r.u32();
        uint32_t b = r.u32();
        r.u64();
        if (r.done() && magic == kBoundMagic && b < (1u << 30))
            bound_ = static_cast<int>(b);
    }
    return 0;
}

int InFlightJournal::setBound(int bound) {
    std::lock_guard<std::mutex> g(mu_);
    if (boundFd_ < 0)
        return EBADF;
    Writer w;
    w.u32(kBoundMagic);
    w.u32(static_cast<uint32_t>(bound));
    w.u64(0);
    std::vector<uint8_t> r = w.data();
    if (pwrite(boundFd_, r.data(), r.size(), 0) != static_cast<ssize_t>(r.size()))
        return errno ? errno : EIO;
    countSync();
    TimedSpan synced(WorkCounts::syncNanos);
    if (fdatasync(boundFd_) != 0)
        return errno;
    // Changed only once the sync has succeeded, so bound() does not report a number that failed to
    // reach the disk.
    bound_ = bound;
    return 0;
}

bool InFlightJournal::pendingFor(int32_t pid, uint64_t ino) {
    std::lock_guard<std::mutex> g(mu_);
    for (auto &[slot, f] : live_)
        if (f.pid == pid && f.ino == ino)
            return true;
    return false;
}

std::vector<int> InFlightJournal::numbers() {
    std::lock_guard<std::mutex> g(mu_);
    std::vector<int> out;
    for (auto &[slot, f] : live_)
        out.push_back(f.fd);
    return out;
}

int InFlightJournal::highestFd() {
    std::lock_guard<std::mutex> g(mu_);
    int h = -1;
    for (auto &[slot, f] : live_)
        h = f.fd > h ? f.fd : h;
    return h;
}

int InFlightJournal::add(InFlight &rec, bool keepSlot) {
    std::unique_lock<std::mutex> g(mu_);
    if (fd_ < 0)
        return EBADF;
    if (!keepSlot) {
        // The lowest free slot is reused before the file grows: with slots 0 and 2 taken the
        // record goes to 1, with 0 to 2 all taken to 3.
        size_t i = 0;
        while (i < used_.size() && used_[i])
            i++;
        if (i == used_.size())
            used_.push_back(false);
        used_[i] = true;
        // Handed back through rec, because clear() finds the record by its slot; a copy for the
        // later clear() must be made after this call.
        rec.slot = static_cast<uint32_t>(i);
    }
    std::vector<uint8_t> r = encode(rec);
    live_[rec.slot] = rec;
    if (pwrite(fd_, r.data(), r.size(), static_cast<off_t>(rec.slot) * kSlot) !=
        static_cast<ssize_t>(r.size())) {
        live_.erase(rec.slot);
        // A kept slot stays taken, as its earlier record may still be on disk.
        if (!keepSlot)
            used_[rec.slot] = false;
        return errno ? errno : EIO;
    }
    // Synced outside the lock: the records that other threads write
    // meanwhile share the sync.
    uint64_t t = sync_->ticket();
    g.unlock();
    return sync_->wait(t);
}

void InFlightJournal::clear(const InFlight &rec) {
    std::unique_lock<std::mutex> g(mu_);
    if (fd_ < 0 || rec.slot >= used_.size())
        return;
    // Zeroes take the magic away, which is what makes decode() see a free slot.
    uint8_t r[kSlot] = {};
    bool written = pwrite(fd_, r, kSlot, static_cast<off_t>(rec.slot) * kSlot) == static_cast<ssize_t>(kSlot);
    used_[rec.slot] = false;
    live_.erase(rec.slot);
    if (!written)
        return;
    uint64_t t = sync_->ticket();
    g.unlock();
    // Callers close the descriptor number only after this returns, so it is not given to a new
    // event while the old record stands.
    sync_->wait(t);
}

} // namespace dmemu
