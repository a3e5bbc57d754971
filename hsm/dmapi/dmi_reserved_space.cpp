// Reserved-space and spare log files of a managed file system.
#include "hsm/dmapi/dmi_reserved_space.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "foundation/guarded_memory.h"
#include "foundation/text_exception.h"
#include "hsm/common/program_identity.h"
#include "hsm/common/storage_pool.h"
#include "hsm/dmapi/dmi_file.h"
#include "hsm/dmapi/dmi_state_file.h"
#include "hsm/dmapi/xdsm_internal.h"
#include "messages/trace.h"
#include "options/global_options.h"
#include "options/option_object.h"

static const char trSrcFile[] = __FILE_NAME__;

namespace {

const char *who() { return hsmWhoAmI(nullptr); }

std::string numberedPath(const char *mountPoint, const char *dir, const char *prefix, unsigned n) {
    char b[4200];
    snprintf(b, sizeof b, "%s/%s/%s%u", mountPoint, dir, prefix, n);
    return b;
}

void makeDir(const char *mountPoint, const char *dir) {
    std::string path = std::string(mountPoint) + "/" + dir;
    if (mkdir(path.c_str(), 02770) == 0)
        chmod(path.c_str(), 02770); // the set-group-id bit is not taken from mkdir's mode
}

// Creates files 1..count of a directory that are missing; an existing file
// is left as it is.  The number created; *failed and *lastErr on a failure
// other than an existing file.
int createNumbered(const char *mountPoint, const char *dir, const char *prefix, unsigned count,
                   bool *failed, int *lastErr) {
    int created = 0;
    for (unsigned n = 1; n <= count; n++) {
        std::string path = numberedPath(mountPoint, dir, prefix, n);
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NONBLOCK | O_CLOEXEC, 0660);
        if (fd >= 0) {
            fchmod(fd, 0660);
            close(fd);
            created++;
            continue;
        }
        if (errno == EEXIST)
            continue;
        *lastErr = errno;
        *failed = true;
        trNlsLogPrintf(trSrcFile, __LINE__, static_cast<unsigned char>(TR_DMI | 2), 9178, who(),
                       path.c_str(), strerror(*lastErr));
    }
    return created;
}

// The figures of the storage pool that holds the hidden directory.  false
// with the reason in *why (the pool layer's exception text).
bool dotTarnwellPoolStat(const char *mountPoint, unsigned *poolId, int64_t *total, int64_t *available,
                         int32_t *blockSize, std::string *why) {
    try {
        *poolId = StoragePoolUtil::getDotTarnwellPool(mountPoint);
        if (TR_DMI)
            TRACE_Fkt(trSrcFile, __LINE__)(TR_DMI, "%s: vudFillSpaceReserved, using storage pool %u on '%s' to determine size.\n",
                                           who(), *poolId, mountPoint);
        vrex_statfspool_s rec;
        StoragePool(mountPoint, *poolId).getStat(rec);
        *total = rec.f_blocks;
        *available = rec.f_bavail;
        *blockSize = rec.f_bsize;
        return true;
    } catch (const cTextException &e) {
        *why = e.what();
        return false;
    }
}

void log9543(uint64_t blocks, const char *mountPoint, int err, int64_t available) {
    trNlsLogPrintf(trSrcFile, __LINE__, static_cast<unsigned char>(TR_DMI), 9543, who(),
                   static_cast<unsigned long long>(blocks), mountPoint, err, strerror(err),
                   static_cast<long long>(available));
}

} // namespace

bool dmiReservedSizes(int64_t totalBlocks, int32_t blockSize, dmiReservedSizes_t *sizes) {
    if (blockSize <= 0 || totalBlocks < 0) {
        errno = EINVAL;
        return false;
    }
    uint64_t b = static_cast<uint32_t>(blockSize);
    uint64_t r = static_cast<uint64_t>(totalBlocks / 50);
    uint64_t bytes = r * b;
    if (bytes > DMI_RESERVED_CAP) {
        bytes = DMI_RESERVED_CAP;
        r = DMI_RESERVED_CAP / b;
    }
    uint64_t perFile = bytes / (DMI_RESERVED_FILES * b);
    if (perFile < 1)
        perFile = 1;
    sizes->blockSize = static_cast<uint32_t>(b);
    sizes->blocks = r;
    sizes->bytes = bytes;
    sizes->blocksPerFile = perFile;
    sizes->targetSize = perFile * b;
    return true;
}

int dmiCreateSpaceReserved(const char *mountPoint) {
    XdsmEnterExit guard("dmiCreateSpaceReserved");
    if (optionsP == nullptr) {
        if (TR_DMI)
            TRACE_Fkt(trSrcFile, __LINE__)(TR_DMI, "%s: dmiCreateSpaceReserved: the option block is unavailable!\n",
                                           who());
        errno = EINVAL;
        return -1;
    }
    bool failed = false;
    int lastErr = 0;
    makeDir(mountPoint, DMI_SPARELOG_DIR);
    int created = createNumbered(mountPoint, DMI_SPARELOG_DIR, DMI_SPARELOG_PREFIX,
                                 optionsP->maxmigrators, &failed, &lastErr);
    if (TR_DMI)
        TRACE_Fkt(trSrcFile, __LINE__)(
            TR_DMI, "%s: dmiCreateSpaceReserved(%s): %d reserved file(s) have been created. isFailed(%d), errno(%d), reason(%s).\n",
            who(), mountPoint, created, failed ? 1 : 0, lastErr, strerror(lastErr));
    makeDir(mountPoint, DMI_RESERVED_DIR);
    created = createNumbered(mountPoint, DMI_RESERVED_DIR, DMI_RESERVED_PREFIX, DMI_RESERVED_FILES,
                             &failed, &lastErr);
    if (TR_DMI)
        TRACE_Fkt(trSrcFile, __LINE__)(
            TR_DMI, "%s: dmiCreateSpaceReserved(%s): %d reserved file(s) have been created. isFailed(%d), errno(%d), reason(%s).\n",
            who(), mountPoint, created, failed ? 1 : 0, lastErr, strerror(lastErr));
    int rc = dmiFillSpaceReserved(mountPoint);
    if (rc != 0) {
        int err = errno;
        if (TR_DMI)
            TRACE_Fkt(trSrcFile, __LINE__)(
                TR_DMI, "%s: dmiCreateSpaceReserved(%s): dmiFillSpaceReserved() failed, rc(%d), errno(%d), reason(%s)\n",
                who(), mountPoint, rc, err, strerror(err));
        failed = true;
        if (lastErr == 0)
            lastErr = err;
    }
    if (!failed)
        return 0;
    if (TR_DMI)
        TRACE_Fkt(trSrcFile, __LINE__)(
            TR_DMI, "%s: dmiCreateSpaceReserved(%s): overall, it failed, rc(%d), errno(%d), reason(%s)\n", who(),
            mountPoint, -1, lastErr, strerror(lastErr));
    errno = lastErr != 0 ? lastErr : EIO;
    return -1;
}

int dmiFillSpaceReserved(const char *mountPoint) {
    XdsmEnterExit guard("dmiFillSpaceReserved");
    if (optionsP == nullptr) {
        if (TR_DMI)
            TRACE_Fkt(trSrcFile, __LINE__)(TR_DMI, "%s: dmiFillSpaceReserved: the option block is unavailable!\n",
                                           who());
        errno = EINVAL;
        return -1;
    }
    int64_t total = 0, available = 0;
    int32_t blockSize = 0;
    unsigned poolId = 0;
    std::string why;
    dmiReservedSizes_t sizes;
    errno = 0;
    if (!dotTarnwellPoolStat(mountPoint, &poolId, &total, &available, &blockSize, &why) ||
        !dmiReservedSizes(total, blockSize, &sizes)) {
        int err = errno != 0 ? errno : EINVAL;
        if (why.empty())
            why = strerror(err);
        if (TR_DMI)
            TRACE_Fkt(trSrcFile, __LINE__)(TR_DMI, "%s: vudFillSpaceReserved, could not get .Tarnwell storage pool stat: %s\n",
                                           who(), why.c_str());
        log9543(0, mountPoint, err, 0);
        errno = err;
        return -1;
    }
    bool failed = false;
    int lastErr = 0;
    const uint64_t b = sizes.blockSize;
    if (static_cast<uint64_t>(available < 0 ? 0 : available) * b < sizes.bytes) {
        log9543(sizes.blocks, mountPoint, ENOSPC, available);
        lastErr = ENOSPC;
        failed = true;
    }
    // The blocks go out in runs of up to 1 MiB per call (every block of a
    // run holds the whole reserved block), so small pool blocks do not
    // cost one call each.
    const uint64_t perRun = b >= (1u << 20) ? 1 : (1u << 20) / b;
    // The run starts on a page boundary: the kernel copies from a source
    // aligned like the page cache several times faster.
    const uint64_t align = 4096;
    unsigned char *allocated = static_cast<unsigned char *>(VUD_MALLOC(static_cast<unsigned>(b * perRun + align)));
    unsigned char *block = allocated;
    if (allocated != nullptr)
        block = allocated + (align - reinterpret_cast<uintptr_t>(allocated) % align) % align;
    if (block == nullptr) {
        trNlsLogPrintf(trSrcFile, __LINE__, static_cast<unsigned char>(TR_DMI | 2), 9184, who(),
                       strerror(ENOMEM));
        errno = ENOMEM;
        return -1;
    }
    memset(block, 0x01, b * perRun);
    size_t header = strlen(DMI_RESERVED_HEADER) + 1;
    for (uint64_t k = 0; k < perRun; k++)
        memcpy(block + k * b, DMI_RESERVED_HEADER, header < b ? header : b);
    uint64_t sid = optionsP->dmSessionId != 0 ? optionsP->dmSessionId : dmiGetSid();
    int written = 0;
    for (unsigned n = 1; n <= DMI_RESERVED_FILES; n++) {
        std::string path = numberedPath(mountPoint, DMI_RESERVED_DIR, DMI_RESERVED_PREFIX, n);
        struct stat st;
        if (lstat(path.c_str(), &st) != 0) {
            lastErr = errno;
            failed = true;
            continue;
        }
        if (static_cast<uint64_t>(st.st_size) >= sizes.targetSize)
            continue;
        xdsm_handle_t h;
        handleInit(&h);
        if (!handleSetWithPath(&h, path.c_str())) {
            lastErr = errno;
            failed = true;
            trNlsLogPrintf(trSrcFile, __LINE__, static_cast<unsigned char>(TR_DMI | 2), 9514, who(),
                           path.c_str(), strerror(lastErr));
            continue;
        }
        uint64_t first = static_cast<uint64_t>(st.st_size) / b;
        uint64_t bytes = 0;
        for (uint64_t k = first; k < sizes.blocksPerFile;) {
            uint64_t run = sizes.blocksPerFile - k < perRun ? sizes.blocksPerFile - k : perRun;
            int got = XDSMAPI::getXDSMAPI()->writeInvis(sid, h, DM_NO_TOKEN, 0, static_cast<dm_off_t>(k * b),
                                                        run * b, block);
            if (got < 0 || static_cast<uint64_t>(got) != run * b) {
                lastErr = errno != 0 ? errno : ENOSPC;
                failed = true;
                log9543(sizes.blocks, mountPoint, lastErr, available);
                break;
            }
            bytes += run * b;
            k += run;
        }
        if (TR_DMI)
            TRACE_Fkt(trSrcFile, __LINE__)(TR_DMI, "%s: dmiFillSpaceReserved(): (%llu) has been written to the file(%s)\n",
                                           who(), static_cast<unsigned long long>(bytes), path.c_str());
        if (XDSMAPI::getXDSMAPI()->syncByHandle(sid, h, DM_NO_TOKEN) != 0) {
            lastErr = errno;
            failed = true;
        }
        handleFree(&h);
        written++;
    }
    VUD_FREE(allocated);
    if (TR_DMI)
        TRACE_Fkt(trSrcFile, __LINE__)(
            TR_DMI, "%s: dmiFillSpaceReserved(%s): %d reserved files have been written. isFailed(%d), errno(%d), reason(%s).\n",
            who(), mountPoint, written, failed ? 1 : 0, lastErr, strerror(lastErr));
    if (failed) {
        errno = lastErr != 0 ? lastErr : EIO;
        return -1;
    }
    return 0;
}

int dmiFreeSpaceReserved(const char *mountPoint, int maxFiles) {
    XdsmEnterExit guard("dmiFreeSpaceReserved");
    // The files are truncated first and flushed afterwards, each before it
    // is counted: the first flush commits every truncation at once.
    struct Truncated {
        std::string path;
        int fd;
    };
    std::vector<Truncated> open_;
    for (unsigned n = 1; n <= DMI_RESERVED_FILES; n++) {
        if (maxFiles > 0 && open_.size() >= static_cast<size_t>(maxFiles))
            break;
        std::string path = numberedPath(mountPoint, DMI_RESERVED_DIR, DMI_RESERVED_PREFIX, n);
        struct stat st;
        if (lstat(path.c_str(), &st) != 0) {
            if (TR_DMI)
                TRACE_Fkt(trSrcFile, __LINE__)(TR_DMI, "%s: dmiFreeSpaceReserved(%s): lstat() failed, errno(%d), reason(%s)\n",
                                               who(), path.c_str(), errno, strerror(errno));
            continue;
        }
        if (st.st_size == 0) {
            if (TR_DMI)
                TRACE_Fkt(trSrcFile, __LINE__)(TR_DMI, "%s: dmiFreeSpaceReserved(%s): zero length file! skipping...\n",
                                               who(), path.c_str());
            continue;
        }
        // Not following a link: a reserved file is a plain file of ours.
        int fd = open(path.c_str(), O_WRONLY | O_TRUNC | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) {
            if (TR_DMI)
                TRACE_Fkt(trSrcFile, __LINE__)(TR_DMI, "%s: dmiFreeSpaceReserved(%s): open() failed, errno(%d), reason(%s)\n",
                                               who(), path.c_str(), errno, strerror(errno));
            continue;
        }
        open_.push_back({path, fd});
    }
    int count = 0;
    for (Truncated &t : open_) {
        int rcSync = fsync(t.fd);
        int errSync = rcSync != 0 ? errno : 0;
        int rcClose = close(t.fd);
        int errClose = rcClose != 0 ? errno : 0;
        if (TR_DMI) {
            if (rcSync == 0 && rcClose == 0)
                TRACE_Fkt(trSrcFile, __LINE__)(TR_DMI, "%s: dmiFreeSpaceReserved(%s): succeeded.\n", who(), t.path.c_str());
            else
                TRACE_Fkt(trSrcFile, __LINE__)(
                    TR_DMI, "%s: dmiFreeSpaceReserved(%s): rcSync(%d), rcClose(%d), errnoSync(%d), reason(%s), errnoClose(%d), reason(%s)\n",
                    who(), t.path.c_str(), rcSync, rcClose, errSync, strerror(errSync), errClose, strerror(errClose));
        }
        count++;
    }
    return count;
}

int dmiFreeFS(const char *path) {
    XdsmEnterExit guard("dmiFreeFS");
    xdsm_handle_t h;
    handleInit(&h);
    if (path == nullptr || !handleSetWithPath(&h, path))
        return 0;
    char *fsName = nullptr;
    if (dmiGetFSName(dmiGetSid(), &h, &fsName) == 0 && fsName != nullptr) {
        int freed = dmiFreeSpaceReserved(fsName, 1);
        if (TR_DMI)
            TRACE_Fkt(trSrcFile, __LINE__)(TR_DMI, "%s: Freed %d files on %s in nospace condition\n", who(), freed,
                                           fsName);
        VUD_FREE(fsName);
    }
    handleFree(&h);
    return 0;
}
