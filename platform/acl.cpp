// The structured ACL stream and the immutability commit.
#include "platform/acl.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "fileio/corr_entry.h"
#include "fileio/file_handle.h"
#include "fileio/file_spec.h"
#include "fileio/stream_handle.h"
#include "foundation/guarded_memory.h"
#include "foundation/library_loader.h"
#include "foundation/linked_list.h"
#include "messages/messages.h"
#include "messages/trace.h"
#include "platform/file_primitives.h"
#include "platform/mount_table.h"

static const char trSrcFile[] = __FILE_NAME__;

namespace {

// The POSIX ACL library's entries; an ACL object is opaque here.
typedef void *aclObject_t;
struct AclFunctions {
    int loaded;
    void *library;
    int (*acl_set_file)(const char *path, unsigned type, aclObject_t acl);
    aclObject_t (*acl_get_file)(const char *path, unsigned type);
    ssize_t (*acl_size)(aclObject_t acl);
    ssize_t (*acl_copy_ext)(void *buffer, aclObject_t acl, ssize_t size);
    aclObject_t (*acl_copy_int)(const void *buffer);
    int (*acl_free)(void *object);
};

struct VrexFunctions {
    int loaded;
    void *library;
    int (*vrex_fgetattrs)(int fd, int flags, void *buffer, int bufferSize, int *attrSize);
    int (*vrex_fputattrswithpathname)(int fd, int flags, void *buffer, const char *path);
};

AclFunctions aclFns;
VrexFunctions vrexFns;
std::string aclLibraryOverride;
std::string vrexLibraryOverride;
bool aclOverridden = false;
bool vrexOverridden = false;

void *openLibrary(const char *name) {
    void *handle = psLibraryLoad(name, RTLD_NOW);
    TRACE(TR_ACL, "loading %s: %s\n", name, handle ? "loaded" : "not available");
    return handle;
}

template <typename F> void bind(void *library, const char *name, F &entry) {
    entry = reinterpret_cast<F>(dlsym(library, name));
}

thread_local PsFsTypeMemo *memoInForce = nullptr;
std::atomic<unsigned long> fsTypeLookups{0};

uint32_t lookUpFsType(fileSpec_t *spec) {
    // The type code only: the name of an ext file system would cost a read
    // of the mount table for every object.
    fsTypeLookups.fetch_add(1, std::memory_order_relaxed);
    fioStatFSInfo info{};
    if (fioStatFSType(spec, &info) != 0)
        return 0xFFFFFFFFu;
    return info.fsTypeCode;
}

uint32_t objectFsType(fileSpec_t *spec) {
    if (spec->corrEntry != nullptr && spec->corrEntry->fsTypeCode != 0xFFFF)
        return spec->corrEntry->fsTypeCode;
    if (spec->fsBasicType != 0xFFFF)
        return spec->fsBasicType;
    // A file space that stands for another volume is examined through that
    // volume's name: such specs are looked up each time.
    PsFsTypeMemo *memo = memoInForce;
    if (memo == nullptr || spec->bUseVolAlias || spec->fs == nullptr)
        return lookUpFsType(spec);
    // Kept for the listing in force: the answer depends on the file space
    // alone.  A mount or a cluster configuration that changes while one
    // directory is listed shows at the next listing, as if it had changed a
    // moment later; the entries read meanwhile are those of the directory
    // opened under the old mount.  What a stale answer changes is whether
    // the cluster attribute buffer's size is reported in the attributes of
    // the scan; the data, its stub and the send's own attribute read (no
    // listing is in force there) are untouched.
    if (!memo->known || memo->fs != spec->fs) {
        memo->type = lookUpFsType(spec);
        memo->fs = spec->fs;
        memo->known = true;
    }
    return memo->type;
}

bool onClusterFs(fileSpec_t *spec) {
    return objectFsType(spec) == FS_TYPE_VREX;
}

// Opens the object for the cluster file system's calls: read-only, and
// without waiting for a writer when it is a FIFO.  The descriptor, or -1
// with *rc set.
int openObject(const char *path, unsigned mode, int *rc, int *err) {
    int fd = open(path, O_RDONLY | O_CLOEXEC | (S_ISFIFO(mode) ? O_NONBLOCK : 0));
    if (fd < 0) {
        *err = errno;
        *rc = TransErrno(*err, "open");
    }
    return fd;
}

// The object as the cluster file system's attribute reads see it, opened
// at its first read and closed with it.  It is opened as a location only
// (O_PATH): that open reads nothing and raises no access event, so a process
// that is no DMAPI application does not recall a stub by reading its
// attributes.  A library that refuses such a descriptor (EBADF) gets one
// opened for reading, which the object's further reads use at once.
class AttrSource {
public:
    AttrSource(const char *path, unsigned mode) : m_path(path), m_mode(mode) {}
    ~AttrSource() {
        if (m_fd >= 0)
            close(m_fd);
    }
    AttrSource(const AttrSource &) = delete;
    AttrSource &operator=(const AttrSource &) = delete;

    // The library's attribute read (bufferSize 0 and a null buffer ask for
    // the size): its result with its errno; a failed open gives -1 with *rc
    // set.
    int get(void *buffer, int bufferSize, int *got, int *rc, int *err) {
        if (m_fd < 0 && !open(rc, err))
            return -1;
        int result = vrexFns.vrex_fgetattrs(m_fd, 0, buffer, bufferSize, got);
        int saved = errno;
        if (result != 0 && saved == EBADF && !m_reading) {
            close(m_fd);
            m_fd = -1;
            m_reading = true;
            if (!open(rc, err))
                return -1;
            result = vrexFns.vrex_fgetattrs(m_fd, 0, buffer, bufferSize, got);
            saved = errno;
        }
        errno = saved;
        return result;
    }

private:
    bool open(int *rc, int *err) {
        if (m_reading) {
            m_fd = openObject(m_path, m_mode, rc, err);
        } else {
            m_fd = ::open(m_path, O_PATH | O_CLOEXEC);
            if (m_fd < 0) {
                *err = errno;
                *rc = TransErrno(*err, "open");
            }
        }
        return m_fd >= 0;
    }

    const char *m_path;
    unsigned m_mode;
    int m_fd = -1;
    bool m_reading = false;
};

// The size of the object's attribute buffer in *size (0 when it has none).
// 0, or the translated error with its errno in *err.
int vrexBufferSize(AttrSource &source, int *size, int *err) {
    *size = 0;
    int rc = 0;
    int needed = 0;
    if (source.get(nullptr, 0, &needed, &rc, err) == 0) {
        *size = needed;
    } else if (rc != 0) {
        return rc;
    } else if (errno == ENOSPC) {
        *size = needed;
    } else if (errno != EINVAL) {
        *err = errno;
        rc = TransErrno(*err, "vrex_fgetattrs");
    }
    return rc;
}

// A buffer of this size is read without asking its size first.
constexpr int kFirstRead = 4096;

// The object's attribute buffer into *attrs (allocated, *size bytes; null
// when the object has none): in one read of the library when it fits
// kFirstRead, else in a second one of the size the first told.  0, or the
// translated error with its errno in *err.
int readVrexBuffer(AttrSource &source, unsigned char **attrs, int *size, int *err) {
    *attrs = nullptr;
    *size = 0;
    unsigned char first[kFirstRead];
    int rc = 0;
    int got = 0;
    bool inFirst = source.get(first, kFirstRead, &got, &rc, err) == 0;
    if (!inFirst) {
        if (rc != 0)
            return rc;
        if (errno == EINVAL)
            return 0;
        if (errno != ENOSPC) {
            *err = errno;
            return TransErrno(*err, "vrex_fgetattrs");
        }
    }
    if (got <= 0)
        return 0;
    auto *buffer = static_cast<unsigned char *>(VUD_MALLOC((unsigned)got));
    if (buffer == nullptr) {
        *err = ENOMEM;
        return TransErrno(*err, "malloc");
    }
    if (inFirst) {
        memcpy(buffer, first, (size_t)got);
    } else {
        int needed = got;
        if (source.get(buffer, needed, &got, &rc, err) != 0) {
            if (rc == 0) {
                *err = errno;
                rc = TransErrno(*err, "vrex_fgetattrs");
            }
            VUD_FREE(buffer);
            return rc;
        }
    }
    *attrs = buffer;
    *size = got;
    return 0;
}

const char *fullNameOf(fioStreamHandle_t *h) {
    if (h->fileHandle->fullName != nullptr)
        return h->fileHandle->fullName;
    return fmGetFullName(h->fileSpec);
}

bool notSupported(int err) {
    return err == EOPNOTSUPP || err == ENOSYS;
}

} // namespace

PsFsTypeMemoUse::PsFsTypeMemoUse(PsFsTypeMemo *memo) : m_outer(memoInForce) {
    memoInForce = memo;
}

PsFsTypeMemoUse::~PsFsTypeMemoUse() {
    memoInForce = m_outer;
}

unsigned long psAclFsTypeLookups() {
    return fsTypeLookups.load(std::memory_order_relaxed);
}

// ---------------------------------------------------------------------------
// Libraries

int loadE2ACLFunctions() {
    if (!aclFns.loaded) {
        aclFns.loaded = 1;
        void *lib = nullptr;
        if (aclOverridden) {
            lib = openLibrary(aclLibraryOverride.c_str());
        } else {
            lib = openLibrary("libacl.so");
            // Distributions may ship only the versioned name.
            if (lib == nullptr)
                lib = openLibrary("libacl.so.1");
        }
        aclFns.library = lib;
        if (lib != nullptr) {
            bind(lib, "acl_set_file", aclFns.acl_set_file);
            bind(lib, "acl_get_file", aclFns.acl_get_file);
            bind(lib, "acl_size", aclFns.acl_size);
            bind(lib, "acl_copy_ext", aclFns.acl_copy_ext);
            bind(lib, "acl_copy_int", aclFns.acl_copy_int);
            bind(lib, "acl_free", aclFns.acl_free);
        }
    }
    return aclFns.library ? 0 : -1;
}

int loadVrexFunctions() {
    if (!vrexFns.loaded) {
        vrexFns.loaded = 1;
        void *lib = openLibrary(vrexOverridden ? vrexLibraryOverride.c_str() : "libvrex.so");
        vrexFns.library = lib;
        if (lib != nullptr) {
            bind(lib, "vrex_fgetattrs", vrexFns.vrex_fgetattrs);
            bind(lib, "vrex_fputattrswithpathname", vrexFns.vrex_fputattrswithpathname);
        }
    }
    return vrexFns.library ? 0 : -1;
}

void psAclSetLibrariesForTesting(const char *aclLibrary, const char *vrexLibrary) {
    aclOverridden = aclLibrary != nullptr;
    aclLibraryOverride = aclLibrary ? aclLibrary : "";
    vrexOverridden = vrexLibrary != nullptr;
    vrexLibraryOverride = vrexLibrary ? vrexLibrary : "";
    // The libraries stay loaded: a handle may still be in use elsewhere.
    aclFns = AclFunctions{};
    vrexFns = VrexFunctions{};
}

// ---------------------------------------------------------------------------
// Subblocks

void makeAclStruct(fileSpec_t *spec, structuredAclSubblock_t *sub, unsigned char *data, int size,
                   int aclType) {
    sub->OsId = ACL_OSID_LINUX;
    // The system information record carries no version word on this
    // platform.
    sub->OsVersion = 0;
    if (spec == nullptr)
        sub->FSId = 0;
    else if (spec->corrEntry != nullptr)
        sub->FSId = spec->corrEntry->fsTypeCode;
    else
        sub->FSId = spec->fsBasicType;
    sub->reserved1 = 0;
    sub->AclType = (uint64_t)aclType;
    sub->AclKind = 0;
    sub->reserved2 = 0;
    sub->AclSize = (uint64_t)size;
    sub->data = data;
    TRACE(TR_ACL, "makeAclStruct: OSID=%x\n", (unsigned)sub->OsId);
    TRACE(TR_ACL, "makeAclStruct: OSVersion=%x\n", (unsigned)sub->OsVersion);
    TRACE(TR_ACL, "makeAclStruct: FSType=%lu\n", (unsigned long)sub->FSId);
    TRACE(TR_ACL, "makeAclStruct: size=%d\n", size);
}

int checkAclStruct(structuredAclSubblock_t *sub) {
    if (sub->OsId != ACL_OSID_LINUX) {
        TRACE(TR_ACL, "checkAclStruct:ACL not for this machine\n");
        return -1;
    }
    if (sub->AclType != ACL_TYPE_VREX && sub->AclType != ACL_TYPE_POSIX) {
        TRACE(TR_ACL, "checkAclStruct:unknown ACL-Type\n");
        return -1;
    }
    return 0;
}

// ---------------------------------------------------------------------------
// The stream

int psACLOpen(fileSpec_t *, Attrib *, short, unsigned long long *, void **, void *) {
    loadE2ACLFunctions();
    loadVrexFunctions();
    return 0;
}

int psStructACLOpen(fileSpec_t *spec, Attrib *attrib, short mode, unsigned long long *size,
                    void **handle, void *file) {
    return psACLOpen(spec, attrib, mode, size, handle, file);
}

int psStructACLClose(void *) {
    return 0;
}

int psStructACLGetAttrib(fileSpec_t *spec, Attrib *attrib, unsigned long long *length,
                         unsigned long long *checksum) {
    if (length != nullptr)
        *length = 0;
    if (checksum != nullptr)
        *checksum = 0;
    if (spec == nullptr) {
        TRACE(TR_ACL, "psStructACLGetAttrib: fileSpec is NULL!\n");
        return 109;
    }
    const char *name = fmGetFullName(spec);
    if (name == nullptr)
        return 102;
    if (!onClusterFs(spec)) {
        TRACE(TR_ACL, "psStructACLGetAttrib ignored for %s\n", name);
        return 0;
    }
    loadE2ACLFunctions();
    loadVrexFunctions();
    if (vrexFns.vrex_fgetattrs == nullptr) {
        nlprintf(1470, name);
        return 439;
    }
    int size = 0, err = 0;
    AttrSource source(name, attrib ? attrib->mode : 0);
    int rc = vrexBufferSize(source, &size, &err);
    if (rc != 0) {
        nlprintf(1587, name, err, strerror(err));
        return rc;
    }
    if (size > 0 && length != nullptr) {
        unsigned sizes[2] = {0, (unsigned)size};
        *length = (unsigned long long)psStructAcl_MultipleLenght(sizes, 2);
    }
    return 0;
}

int psStructACLRead(void *handle, void *buffer, unsigned size, unsigned *moved) {
    auto *h = static_cast<fioStreamHandle_t *>(handle);
    if (h == nullptr || h->fileHandle == nullptr || h->fileSpec == nullptr || moved == nullptr) {
        TRACE(TR_ACL, "psStructACLRead: invalid parameters passed!\n");
        return 110;
    }
    *moved = 0;
    const char *name = fullNameOf(h);
    if (name == nullptr)
        return 102;
    if (!onClusterFs(h->fileSpec)) {
        TRACE(TR_ACL, "psStructACLRead ignored for %s\n", name);
        return 0;
    }
    LinkedList_t *list = new_LinkedList(StandardFreeDestructor, 0);
    if (list == nullptr)
        return 102;
    unsigned char *attrs = nullptr;
    int rc = 0, err = 0;
    if (vrexFns.vrex_fgetattrs != nullptr) {
        int got = 0;
        {
            AttrSource source(name, h->fileHandle->attrib.mode);
            rc = readVrexBuffer(source, &attrs, &got, &err);
        }
        if (rc == 0 && attrs != nullptr) {
            auto *sub = static_cast<structuredAclSubblock_t *>(
                VUD_MALLOC(sizeof(structuredAclSubblock_t)));
            if (sub != nullptr)
                makeAclStruct(h->fileSpec, sub, attrs, got, (int)ACL_TYPE_VREX);
            if (sub == nullptr || list->InsertAtBottom(list, sub) == nullptr) {
                if (sub != nullptr)
                    VUD_FREE(sub);
                err = ENOMEM;
                rc = TransErrno(err, "malloc");
            }
        }
    }
    if (rc != 0) {
        delete_LinkedList(list);
        if (attrs != nullptr)
            VUD_FREE(attrs);
        nlprintf(1587, name, err, strerror(err));
        return rc;
    }
    if (list->GetNumItems(list) > 0) {
        void *out = nullptr;
        unsigned length = 0;
        if (psStructAcl_SubblockListToBuffer(list, &out, &length) != 0) {
            rc = 102;
        } else if (length > size) {
            TRACE(TR_ACL,
                  "psStructACLRead: the input buffer size is too small to keep the ACLs!\n");
            rc = 102;
        } else {
            memcpy(buffer, out, length);
            *moved = length;
        }
        if (out != nullptr)
            VUD_FREE(out);
    }
    delete_LinkedList(list);
    if (attrs != nullptr)
        VUD_FREE(attrs);
    if (rc == 0)
        h->flags |= FIO_SH_STREAM_READ;
    return rc;
}

int psStructACLWrite(void *handle, void *buffer, unsigned size, unsigned *written) {
    auto *h = static_cast<fioStreamHandle_t *>(handle);
    if (h == nullptr || h->fileHandle == nullptr || h->fileSpec == nullptr || written == nullptr) {
        TRACE(TR_ACL, "psStructACLWrite: invalid parameters passed!\n");
        return 110;
    }
    *written = 0;
    FileHandle *fh = h->fileHandle;
    const char *name = fullNameOf(h);
    if (name == nullptr)
        return 102;
    bool destinationCluster = onClusterFs(h->fileSpec);

    LinkedList_t *list = nullptr;
    int rc = psStructAcl_BufferToSubblockList(buffer, size, &list);
    if (rc != 0) {
        TRACE(TR_ACL, "psStructACLWrite: failed to convert buffer\n");
        return rc;
    }
    auto fail = [&](int code) {
        delete_LinkedList(list);
        *written = 0;
        return code;
    };
    unsigned index = 0;
    for (llNode_t *n = list->GetNextItem(list, nullptr); n; n = list->GetNextItem(list, n)) {
        auto *sub = static_cast<structuredAclSubblock_t *>(list->GetData(list, n));
        ++index;
        if (checkAclStruct(sub) != 0) {
            trLogDiagMsg(trSrcFile, __LINE__, TR_ACL,
                         "psStructACLWrite: subblock %u of %s (platform %llu, type %llu) "
                         "cannot be used here: skipped\n",
                         index, name, (unsigned long long)sub->OsId,
                         (unsigned long long)sub->AclType);
            continue;
        }
        int setErr = 0;
        const char *call = nullptr;
        if (sub->AclType == ACL_TYPE_POSIX) {
            if (aclFns.acl_set_file == nullptr || aclFns.acl_copy_int == nullptr) {
                trLogDiagMsg(trSrcFile, __LINE__, TR_ERROR,
                             "Module libacl.so not loaded for EXT2 ACL support: skip %s\n", name);
                return fail(144);
            }
            aclObject_t acl = aclFns.acl_copy_int(sub->data);
            if (acl == nullptr)
                return fail(TransErrno(errno, "acl_copy_int"));
            unsigned kind = (unsigned)sub->AclKind;
            if (kind == 0) {
                TRACE(TR_ACL, "psStructACLWrite: detected old ACL type format. Assigned "
                              "ACL_TYPE_ACCESS on demand.\n");
                kind = (unsigned)ACL_KIND_ACCESS;
            }
            // The kind stays what the stream says, whoever restores it: an
            // access ACL set as a default ACL would be lost, or worse, be
            // inherited by everything created in a directory.
            call = "acl_set_file";
            if (aclFns.acl_set_file(name, kind, acl) != 0)
                setErr = errno;
            if (aclFns.acl_free != nullptr)
                aclFns.acl_free(acl);
        } else {
            if (!destinationCluster) {
                TRACE(TR_ACL, "psStructACLWrite: cluster file system ACL skipped for %s\n", name);
                continue;
            }
            if (vrexFns.vrex_fputattrswithpathname == nullptr) {
                delete_LinkedList(list);
                nlprintf(1470, name);
                return 144;
            }
            int openErr = 0;
            int fd = openObject(name, fh->attrib.mode, &rc, &openErr);
            if (fd < 0)
                return fail(rc);
            int flags = TEST_VREX_IMMUTABLE.set ? VREX_FLAGS_DEFER : 0;
            call = "vrex_fputattrswithpathname";
            if (vrexFns.vrex_fputattrswithpathname(fd, flags, sub->data, name) != 0)
                setErr = errno;
            if (TEST_VREX_IMMUTABLE.set) {
                void *copy = VUD_MALLOC((unsigned)sub->AclSize ? (unsigned)sub->AclSize : 1);
                if (copy != nullptr) {
                    memcpy(copy, sub->data, sub->AclSize);
                    if (fh->cachedVrexAttrs != nullptr)
                        VUD_FREE(fh->cachedVrexAttrs);
                    fh->cachedVrexAttrs = copy;
                    TRACE(TR_ACL, "psStructACLWrite: EAs were cached.\n");
                } else {
                    TRACE(TR_ACL, "psStructACLWrite: couldn't cache EAs!\n");
                }
            }
            close(fd);
        }
        if (setErr == 0)
            continue;
        if (notSupported(setErr)) {
            // This subblock cannot be kept by the file system; the ones after
            // it may well be.
            trLogDiagMsg(trSrcFile, __LINE__, TR_ACL,
                         "psStructACLWrite: %s of %s is not supported by its file system "
                         "(errno %d): subblock %u skipped\n",
                         call, name, setErr, index);
            continue;
        }
        return fail(TransErrno(setErr, call));
    }
    delete_LinkedList(list);
    fh->flags |= FIO_FH_ACLS_RESTORED;
    *written = size;
    return 0;
}

int psStructACLReset(const char *path, int descriptor) {
    loadVrexFunctions();
    if (vrexFns.vrex_fputattrswithpathname != nullptr)
        vrexFns.vrex_fputattrswithpathname(descriptor, 0, nullptr, path);
    return 0;
}

int psCommitImmutability(const char *path, unsigned mode, void *attributes) {
    if (path == nullptr || attributes == nullptr) {
        TRACE(TR_ACL, "%s: invalid parameters passed!\n", "psCommitImmutability");
        return 109;
    }
    loadVrexFunctions();
    if (vrexFns.vrex_fputattrswithpathname == nullptr)
        return 0;
    int rc = 0, err = 0;
    int fd = openObject(path, mode, &rc, &err);
    if (fd < 0)
        return rc;
    if (vrexFns.vrex_fputattrswithpathname(fd, VREX_FLAGS_COMMIT, attributes, path) != 0 &&
        !notSupported(errno))
        rc = TransErrno(errno, "vrex_fputattrswithpathname");
    close(fd);
    return rc;
}
