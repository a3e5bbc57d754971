// Pure handle functions and the conversion to and from kernel file handles.
#include "emulation/dmapi/handles.h"

#include "emulation/dmapi/dmapi.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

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

int partsOfPath(int dirfd, const char *path, int flags, HandleParts &parts, FidStyle *style) {
    KernelHandle kh;
    kh.fh.handle_bytes = sizeof kh.payload;
    int mountId = 0;
    if (name_to_handle_at(dirfd, path, &kh.fh, &mountId, flags) != 0) {
        if (errno == EOPNOTSUPP || errno == EOVERFLOW)
            errno = EINVAL;
        return -1;
    }
    FidStyle s = FidStyle::Unknown;
    const uint8_t *f = kh.fh.f_handle;
    HandleParts p;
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
        return -1;
    }
    // The descriptor itself where it is the object; the path's object else.
    bool self = (flags & AT_EMPTY_PATH) && (path == nullptr || *path == 0);
    int fd = self ? dirfd
                  : openat(dirfd, path, O_PATH | O_CLOEXEC | ((flags & AT_SYMLINK_FOLLOW) ? 0 : O_NOFOLLOW));
    if (fd < 0)
        return -1;
    int rc = fsidOfFd(fd, &p.fsid);
    int saved = errno;
    if (!self)
        close(fd);
    if (rc != 0) {
        errno = saved;
        return -1;
    }
    parts = p;
    if (style)
        *style = s;
    return 0;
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
