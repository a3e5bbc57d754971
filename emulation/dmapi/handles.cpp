// Pure handle functions and the conversion to and from kernel file handles.
#include "emulation/dmapi/handles.h"

#include "emulation/dmapi/dmapi.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <thread>
#include <unistd.h>

// name_to_handle_at's flag for the mount's unique id (a 64-bit number
// never given to another mount while the system runs), from Linux 6.12.
#ifndef AT_HANDLE_MNT_ID_UNIQUE
#define AT_HANDLE_MNT_ID_UNIQUE 0x001
#endif

namespace dmemu {

namespace {

void put64(uint8_t *p, uint64_t v) {
    for (int i = 0; i < 8; i++)
        p[i] = static_cast<uint8_t>(v >> (8 * i));
}
void put32(uint8_t *p, uint32_t v) {
    for (int i = 0; i < 4; i++)
        p[i] = static_cast<uint8_t>(v >> (8 * i));
}
uint64_t get64(const uint8_t *p) {
    uint64_t v = 0;
    for (int i = 7; i >= 0; i--)
        v = (v << 8) | p[i];
    return v;
}
uint32_t get32(const uint8_t *p) {
    uint32_t v = 0;
    for (int i = 3; i >= 0; i--)
        v = (v << 8) | p[i];
    return v;
}

struct KernelHandle {
    struct file_handle fh;
    unsigned char payload[128];
};

} // namespace

void encodeHandle(const HandleParts &parts, uint8_t out[32]) {
    std::memset(out, 0, 32);
    put64(out, parts.fsid);
    if (parts.kind == kKindFile) {
        put64(out + 8, parts.ino);
        put32(out + 16, parts.igen);
    }
    out[22] = parts.kind;
    out[23] = kHandleVersion;
}

bool decodeHandle(const void *hanp, size_t hlen, HandleParts &parts) {
    if (hanp == nullptr || hanp == DM_INVALID_HANP || hanp == DM_GLOBAL_HANP ||
        hlen != DM_HANDLE_SIZE)
        return false;
    const uint8_t *b = static_cast<const uint8_t *>(hanp);
    if (b[23] != kHandleVersion || b[20] != 0 || b[21] != 0)
        return false;
    for (int i = 24; i < 32; i++)
        if (b[i] != 0)
            return false;
    HandleParts p;
    p.fsid = get64(b);
    p.ino = get64(b + 8);
    p.igen = get32(b + 16);
    p.kind = b[22];
    if (p.kind == kKindFs) {
        if (p.ino != 0 || p.igen != 0)
            return false;
    } else if (p.kind != kKindFile) {
        return false;
    }
    parts = p;
    return true;
}

std::string handleKey(const HandleParts &parts) {
    uint8_t b[32];
    encodeHandle(parts, b);
    return std::string(reinterpret_cast<char *>(b), 32);
}

int fsidOfFd(int fd, uint64_t *fsid) {
    struct statfs sf;
    if (fstatfs(fd, &sf) != 0)
        return -1;
    uint64_t v = static_cast<uint32_t>(sf.f_fsid.__val[0]) |
                 (static_cast<uint64_t>(static_cast<uint32_t>(sf.f_fsid.__val[1])) << 32);
    if (v == 0) {
        // No identifier of its own: fall back to the device number.
        struct stat st;
        if (fstat(fd, &st) != 0)
            return -1;
        v = static_cast<uint64_t>(st.st_dev) | (1ull << 63);
    }
    *fsid = v;
    return 0;
}

namespace {

// Set once the kernel has refused AT_HANDLE_MNT_ID_UNIQUE: every handle is
// then taken from an O_PATH descriptor of the object.
std::atomic<bool> gNoUniqueMountIds{false};

// The fsids of the mounts seen lately, by unique mount id.  A mount's file
// system never changes, so an entry never goes stale; the table is cleared
// when full.  Readers take no lock: a sequence count, odd while a writer
// changes the table, tells them to look again (or to do without).  A
// writer that finds another at work leaves its entry out, so that no
// thread ever waits here (nor a child forked while a writer was at work).
class MountFsids {
public:
    bool find(uint64_t mnt, uint64_t *fsid) const {
        for (int tries = 0; tries < 3; tries++) {
            uint32_t before = seq_.load(std::memory_order_acquire);
            if (before & 1)
                continue;
            uint64_t got = 0;
            bool hit = false;
            for (const Slot &s : slots_) {
                if (s.mnt.load(std::memory_order_relaxed) == mnt) {
                    got = s.fsid.load(std::memory_order_relaxed);
                    hit = true;
                    break;
                }
            }
            std::atomic_thread_fence(std::memory_order_acquire);
            if (seq_.load(std::memory_order_relaxed) != before)
                continue;
            if (hit)
                *fsid = got;
            return hit;
        }
        return false;
    }
    void add(uint64_t mnt, uint64_t fsid) {
        if (mnt == 0 || writing_.exchange(true, std::memory_order_acquire))
            return;
        uint32_t s = seq_.load(std::memory_order_relaxed);
        seq_.store(s + 1, std::memory_order_relaxed);
        std::atomic_thread_fence(std::memory_order_release);
        if (used_ == kSlots) {
            for (Slot &x : slots_)
                x.mnt.store(0, std::memory_order_relaxed);
            used_ = 0;
        }
        bool known = false;
        for (size_t i = 0; i < used_; i++)
            known = known || slots_[i].mnt.load(std::memory_order_relaxed) == mnt;
        if (!known) {
            slots_[used_].fsid.store(fsid, std::memory_order_relaxed);
            slots_[used_].mnt.store(mnt, std::memory_order_relaxed);
            used_++;
        }
        seq_.store(s + 2, std::memory_order_release);
        writing_.store(false, std::memory_order_release);
    }
    void clear() {
        while (writing_.exchange(true, std::memory_order_acquire))
            std::this_thread::yield();
        uint32_t s = seq_.load(std::memory_order_relaxed);
        seq_.store(s + 1, std::memory_order_relaxed);
        std::atomic_thread_fence(std::memory_order_release);
        for (Slot &x : slots_)
            x.mnt.store(0, std::memory_order_relaxed);
        used_ = 0;
        seq_.store(s + 2, std::memory_order_release);
        writing_.store(false, std::memory_order_release);
    }

private:
    static constexpr size_t kSlots = 32;
    struct Slot {
        std::atomic<uint64_t> mnt{0}; // 0: free
        std::atomic<uint64_t> fsid{0};
    };
    Slot slots_[kSlots];
    std::atomic<uint32_t> seq_{0};
    std::atomic<bool> writing_{false};
    size_t used_ = 0; // only with writing_ held
};

MountFsids gMountFsids;

// The kernel's handle in parts: false (EINVAL) for a form we cannot rebuild.
bool partsOfKernelHandle(const KernelHandle &kh, HandleParts &p, FidStyle &s) {
    const uint8_t *f = kh.fh.f_handle;
    p = HandleParts();
    p.kind = kKindFile;
    if (kh.fh.handle_type == 1 && kh.fh.handle_bytes == 8) {
        s = FidStyle::Ino32Gen;
        p.ino = get32(f);
        p.igen = get32(f + 4);
    } else if (kh.fh.handle_type == 1 && kh.fh.handle_bytes == 12) {
        s = FidStyle::GenIno64;
        p.igen = get32(f);
        p.ino = get32(f + 4) | (static_cast<uint64_t>(get32(f + 8)) << 32);
    } else {
        errno = EINVAL;
        return false;
    }
    return true;
}

// name_to_handle_at with the unique mount id where the kernel gives it
// (*mnt 0 where not).  -1/errno as the kernel's.
int kernelHandle(int dirfd, const char *path, int flags, bool unique, KernelHandle &kh,
                 uint64_t *mnt) {
    kh.fh.handle_bytes = sizeof kh.payload;
    *mnt = 0;
    if (unique) {
        // The kernel writes 64 bits there with this flag.
        return name_to_handle_at(dirfd, path, &kh.fh, reinterpret_cast<int *>(mnt),
                                 flags | AT_HANDLE_MNT_ID_UNIQUE);
    }
    int mountId = 0;
    return name_to_handle_at(dirfd, path, &kh.fh, &mountId, flags);
}

// The parts of the object fd is open on: handle and fsid from the same
// descriptor.  With unique mount ids (where the kernel has not refused
// them) the fsid comes from the table when the mount is in it.
int partsOfOpenFd(int fd, HandleParts &p, FidStyle &s) {
    KernelHandle kh;
    uint64_t mnt = 0;
    bool unique = !gNoUniqueMountIds.load(std::memory_order_relaxed);
    int rc = kernelHandle(fd, "", AT_EMPTY_PATH, unique, kh, &mnt);
    if (rc != 0 && unique && errno == EINVAL) {
        // A kernel without the flag says EINVAL; asked without it, it
        // answers.  A real EINVAL stays one.
        rc = kernelHandle(fd, "", AT_EMPTY_PATH, false, kh, &mnt);
        if (rc == 0)
            gNoUniqueMountIds.store(true, std::memory_order_relaxed);
        else
            errno = EINVAL;
    }
    if (rc != 0)
        return -1;
    if (!partsOfKernelHandle(kh, p, s))
        return -1;
    if (mnt != 0 && gMountFsids.find(mnt, &p.fsid))
        return 0;
    if (fsidOfFd(fd, &p.fsid) != 0)
        return -1;
    gMountFsids.add(mnt, p.fsid);
    return 0;
}

} // namespace

int partsOfPath(int dirfd, const char *path, int flags, HandleParts &parts, FidStyle *style) {
    HandleParts p;
    FidStyle s = FidStyle::Unknown;
    bool self = (flags & AT_EMPTY_PATH) && (path == nullptr || *path == 0);
    int rc;
    if (self) {
        rc = partsOfOpenFd(dirfd, p, s);
    } else {
        rc = -1;
        bool answered = false;
        if (!gNoUniqueMountIds.load(std::memory_order_relaxed)) {
            // One walk of the path and one call where the mount is known:
            // handle and mount id come from the same lookup, and the
            // mount's fsid never changes.
            KernelHandle kh;
            uint64_t mnt = 0;
            if (kernelHandle(dirfd, path, flags, true, kh, &mnt) != 0) {
                // EINVAL may be the kernel refusing the flag: the road
                // below tells.
                answered = errno != EINVAL;
            } else if (!partsOfKernelHandle(kh, p, s)) {
                answered = true;
            } else if (mnt != 0 && gMountFsids.find(mnt, &p.fsid)) {
                rc = 0;
                answered = true;
            }
        }
        if (!answered) {
            // The object opened once, and handle and fsid both taken
            // from that descriptor: another file renamed over the path
            // meanwhile gives its own handle with its own fsid.
            int fd = openat(dirfd, path,
                            O_PATH | O_CLOEXEC | ((flags & AT_SYMLINK_FOLLOW) ? 0 : O_NOFOLLOW));
            if (fd >= 0) {
                rc = partsOfOpenFd(fd, p, s);
                int saved = errno;
                close(fd);
                errno = saved;
            }
        }
    }
    if (rc != 0) {
        if (errno == EOPNOTSUPP || errno == EOVERFLOW)
            errno = EINVAL;
        return -1;
    }
    parts = p;
    if (style)
        *style = s;
    return 0;
}

void handlesWithUniqueMountIds(bool use) {
    gNoUniqueMountIds.store(!use, std::memory_order_relaxed);
    gMountFsids.clear();
}

int openByParts(int mountFd, FidStyle style, const HandleParts &parts, int flags) {
    KernelHandle kh;
    kh.fh.handle_type = 1;
    uint8_t *f = kh.fh.f_handle;
    switch (style) {
    case FidStyle::Ino32Gen:
        if (parts.ino > 0xffffffffull) {
            errno = EBADF;
            return -1;
        }
        kh.fh.handle_bytes = 8;
        put32(f, static_cast<uint32_t>(parts.ino));
        put32(f + 4, parts.igen);
        break;
    case FidStyle::GenIno64:
        kh.fh.handle_bytes = 12;
        put32(f, parts.igen);
        put32(f + 4, static_cast<uint32_t>(parts.ino));
        put32(f + 8, static_cast<uint32_t>(parts.ino >> 32));
        break;
    default:
        errno = EINVAL;
        return -1;
    }
    int fd = open_by_handle_at(mountFd, &kh.fh, flags | O_CLOEXEC);
    // The kernel can answer ENOMEM for the handle of a file just removed
    // while another process changes its directory (seen when its name
    // cannot be found again); asked again it tells the truth.
    for (int tries = 0; fd < 0 && errno == ENOMEM && tries < 5; tries++) {
        usleep(1000);
        fd = open_by_handle_at(mountFd, &kh.fh, flags | O_CLOEXEC);
    }
    if (fd < 0 && (errno == ESTALE || errno == ENOENT))
        errno = EBADF;
    return fd;
}

} // namespace dmemu

namespace dmemu {

int giveHandle(const HandleParts &parts, void **hanpp, size_t *hlenp) {
    if (hanpp == nullptr || hlenp == nullptr) {
        errno = EFAULT;
        return -1;
    }
    // Handles are released with dm_handle_free, which is free(): they come
    // from malloc and not from the guarded allocator.
    uint8_t *b = static_cast<uint8_t *>(std::malloc(DM_HANDLE_SIZE));
    if (b == nullptr) {
        errno = ENOMEM;
        return -1;
    }
    encodeHandle(parts, b);
    *hanpp = b;
    *hlenp = DM_HANDLE_SIZE;
    return 0;
}

} // namespace dmemu

using dmemu::giveHandle;
using dmemu::HandleParts;

namespace {

// One field of a handle: EBADF for a handle that does not decode (or, with
// fileOnly, is no file's), EFAULT for no place to put the field.
template <typename T, typename Pick>
int handleField(void *hanp, size_t hlen, bool fileOnly, T *outp, Pick pick) {
    HandleParts p;
    if (!dmemu::decodeHandle(hanp, hlen, p) || (fileOnly && p.kind != dmemu::kKindFile)) {
        errno = EBADF;
        return -1;
    }
    if (outp == nullptr) {
        errno = EFAULT;
        return -1;
    }
    *outp = pick(p);
    return 0;
}

} // namespace

extern "C" {

int dm_make_handle(dm_fsid_t *fsidp, dm_ino_t *inop, dm_igen_t *igenp, void **hanpp,
                   size_t *hlenp) {
    if (fsidp == nullptr || inop == nullptr || igenp == nullptr) {
        errno = EFAULT;
        return -1;
    }
    HandleParts p;
    p.fsid = *fsidp;
    p.ino = *inop;
    p.igen = *igenp;
    p.kind = dmemu::kKindFile;
    return giveHandle(p, hanpp, hlenp);
}

int dm_make_fshandle(dm_fsid_t *fsidp, void **hanpp, size_t *hlenp) {
    if (fsidp == nullptr) {
        errno = EFAULT;
        return -1;
    }
    HandleParts p;
    p.fsid = *fsidp;
    p.kind = dmemu::kKindFs;
    return giveHandle(p, hanpp, hlenp);
}

int dm_handle_to_fshandle(void *hanp, size_t hlen, void **fshanpp, size_t *fshlenp) {
    HandleParts p;
    if (!dmemu::decodeHandle(hanp, hlen, p)) {
        errno = EBADF;
        return -1;
    }
    p.kind = dmemu::kKindFs;
    p.ino = 0;
    p.igen = 0;
    return giveHandle(p, fshanpp, fshlenp);
}

int dm_handle_cmp(void *hanp1, size_t hlen1, void *hanp2, size_t hlen2) {
    if (hlen1 != hlen2)
        return hlen1 < hlen2 ? -1 : 1;
    if (hanp1 == hanp2 || hlen1 == 0)
        return 0;
    if (hanp1 == nullptr || hanp2 == nullptr)
        return hanp1 == nullptr ? -1 : 1;
    int c = std::memcmp(hanp1, hanp2, hlen1);
    return c < 0 ? -1 : c > 0 ? 1 : 0;
}

int dm_handle_to_fsid(void *hanp, size_t hlen, dm_fsid_t *fsidp) {
    return handleField(hanp, hlen, false, fsidp, [](const HandleParts &p) { return p.fsid; });
}

int dm_handle_to_igen(void *hanp, size_t hlen, dm_igen_t *igenp) {
    return handleField(hanp, hlen, true, igenp, [](const HandleParts &p) { return p.igen; });
}

int dm_handle_to_ino(void *hanp, size_t hlen, dm_ino_t *inop) {
    return handleField(hanp, hlen, true, inop, [](const HandleParts &p) { return p.ino; });
}

dm_boolean_t dm_handle_is_valid(void *hanp, size_t hlen) {
    HandleParts p;
    return dmemu::decodeHandle(hanp, hlen, p) ? DM_TRUE : DM_FALSE;
}

void dm_handle_free(void *hanp, size_t) {
    if (hanp != nullptr && hanp != DM_INVALID_HANP && hanp != DM_GLOBAL_HANP)
        std::free(hanp);
}

} // extern "C"
