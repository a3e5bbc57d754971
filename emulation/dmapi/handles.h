// The 32-byte handles of this layer and their link to the kernel's file
// handles.
//
// Layout (bytes, little-endian): fsid 8 | ino 8 | igen 4 | 0 0 | kind 1 |
// version 1 | 8 zero bytes.  The bytes depend only on (fsid, ino, igen), so
// dm_make_handle and dm_path_to_handle agree in every process.  The kernel's
// own file handle is rebuilt from them for opening (see FidStyle).
#ifndef EMULATION_DMAPI_HANDLES_H
#define EMULATION_DMAPI_HANDLES_H

#include <cstddef>
#include <cstdint>
#include <string>

namespace dmemu {

constexpr uint8_t kHandleVersion = 1;
constexpr uint8_t kKindFile = 1;
constexpr uint8_t kKindFs = 2;

struct HandleParts {
    uint64_t fsid = 0;
    uint64_t ino = 0;
    uint32_t igen = 0;
    uint8_t kind = 0;
};

void encodeHandle(const HandleParts &parts, uint8_t out[32]);
// Checks the form only; false for anything that is not one of our handles.
bool decodeHandle(const void *hanp, size_t hlen, HandleParts &parts);
std::string handleKey(const HandleParts &parts);
// A new handle of the parts for the caller (released with dm_handle_free):
// 0, or -1 with errno EFAULT (no place for it) or ENOMEM.
int giveHandle(const HandleParts &parts, void **hanpp, size_t *hlenp);
inline bool isGlobalHandle(const void *hanp, size_t hlen) {
    return hanp == reinterpret_cast<const void *>(-3) && hlen == 0;
}

// How a file system lays out the payload of its kernel file handles.
enum class FidStyle : uint8_t {
    Unknown = 0,
    Ino32Gen = 1, // type 1, 8 bytes: inode, generation
    GenIno64 = 2, // type 1, 12 bytes: generation, inode low, inode high
};

// The fsid of the file system holding an open descriptor (statfs f_fsid,
// derived from the file system's UUID where it has one).  -1/errno.
int fsidOfFd(int fd, uint64_t *fsid);
// (fsid, ino, igen) of the object at dirfd/path (AT_EMPTY_PATH for the
// descriptor itself), with the symbolic link at its end followed only
// with AT_SYMLINK_FOLLOW.  The style of the kernel handle is returned too.
// The path is looked up once: the fsid is always that of the object whose
// handle is returned, whatever is renamed meanwhile.  Where the kernel
// gives unique mount ids (Linux 6.12), a mount seen before costs one
// name_to_handle_at.  -1/errno; EINVAL when the kernel's handle has a form
// we cannot rebuild or the file system has none.
int partsOfPath(int dirfd, const char *path, int flags, HandleParts &parts, FidStyle *style);
// Tests: false takes every handle as on a kernel that refuses unique mount
// ids; true asks the kernel for them again.  Either way the mounts' fsids
// kept so far are forgotten.
void handlesWithUniqueMountIds(bool use);
// Opens a file from its parts on the mount that mountFd lies on.  ESTALE
// (the inode is gone or reused) comes back as EBADF.
int openByParts(int mountFd, FidStyle style, const HandleParts &parts, int flags);

} // namespace dmemu

#endif
