// The journal of kernel events in flight: fixed slots of 64 bytes, a slot
// with a non-zero magic holds a record.
#include "emulation/dmapi/inflight.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace dmemu {

namespace {

constexpr uint32_t kMagic = 0x31464c49; // "ILF1"
constexpr size_t kSlot = 64;

struct Raw {
    uint32_t magic;
    int32_t fd;
    int32_t pid;
    int32_t event;
    uint64_t fsid;
    uint64_t ino;
    uint32_t igen;
    uint32_t pad;
    int64_t off;
    uint64_t len;
    uint64_t reserved;
};
static_assert(sizeof(Raw) == kSlot);

} // namespace

int InFlightJournal::open(const std::string &path) {
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd_ < 0)
        return errno;
    struct stat st;
    if (fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != 0)
        return EPERM;
    size_t slots = static_cast<size_t>(st.st_size) / kSlot;
    used_.assign(slots, false);
    for (size_t i = 0; i < slots; i++) {
        Raw r;
        if (pread(fd_, &r, sizeof r, static_cast<off_t>(i * kSlot)) != static_cast<ssize_t>(sizeof r))
            break;
        if (r.magic != kMagic)
            continue;
        InFlight f;
        f.fd = r.fd;
        f.pid = r.pid;
        f.event = r.event;
        f.fsid = r.fsid;
        f.ino = r.ino;
        f.igen = r.igen;
        f.off = r.off;
        f.len = r.len;
        f.slot = static_cast<uint32_t>(i);
        used_[i] = true;
        pending_.push_back(f);
    }
    return 0;
}

int InFlightJournal::add(InFlight &rec, bool keepSlot) {
    std::lock_guard<std::mutex> g(mu_);
    if (fd_ < 0)
        return EBADF;
    if (!keepSlot) {
        size_t i = 0;
        while (i < used_.size() && used_[i])
            i++;
        if (i == used_.size())
            used_.push_back(false);
        used_[i] = true;
        rec.slot = static_cast<uint32_t>(i);
    }
    Raw r{};
    r.magic = kMagic;
    r.fd = rec.fd;
    r.pid = rec.pid;
    r.event = rec.event;
    r.fsid = rec.fsid;
    r.ino = rec.ino;
    r.igen = rec.igen;
    r.off = rec.off;
    r.len = rec.len;
    if (pwrite(fd_, &r, sizeof r, static_cast<off_t>(rec.slot) * kSlot) != static_cast<ssize_t>(sizeof r))
        return errno ? errno : EIO;
    return fdatasync(fd_) == 0 ? 0 : errno;
}

void InFlightJournal::clear(const InFlight &rec) {
    std::lock_guard<std::mutex> g(mu_);
    if (fd_ < 0 || rec.slot >= used_.size())
        return;
    Raw r{};
    if (pwrite(fd_, &r, sizeof r, static_cast<off_t>(rec.slot) * kSlot) == static_cast<ssize_t>(sizeof r))
        fdatasync(fd_);
    used_[rec.slot] = false;
}

} // namespace dmemu
