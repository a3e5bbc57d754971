// Reserved-space and spare log files of a managed file system.
#include "hsm/dmapi/dmi_reserved_space.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include "foundation/guarded_memory.h"
#include "hsm/common/program_identity.h"
#include "hsm/dmapi/dmi_file.h"
#include "hsm/dmapi/dmi_state_file.h"
#include "hsm/dmapi/xdsm_internal.h"
#include "messages/trace.h"
#include "options/global_options.h"
#include "options/option_object.h"

// Keeps a reserve of disk space in a managed file system so that some can be given back when a
// write finds no room. Creation makes the numbered spare log files and reserved files, then hands
// over to the filling, which derives a target size from the pool's figures and writes each
// reserved file up to it through its DMAPI handle. Freeing truncates the files but leaves them in
// place, so a later filling can write them again. Creating, filling and freeing share no state in
// memory: the size of each file on disk tells what is left to do.
static const char trSrcFile[] = __FILE_NAME__;

namespace {

const char *who() { return hsmWhoAmI(nullptr); }

// Creating, filling and freeing all build names here, so they agree on the files: "/fs",
// ".Tarnwell/reserved", ".dmi" and 3 give "/fs/.Tarnwell/reserved/.dmi3". A result longer than the
// buffer is cut, not overrun.
std::string numberedPath(const char *mountPoint, const char *dir, const char *prefix, unsigned n) {
    char b[4200];
    snprintf(b, sizeof b, "%s/%s/%s%u", mountPoint, dir, prefix, n);
    return b;
}

// Creates one level only, so the parent must exist. A failure is not reported here; it shows up
// when createNumbered cannot open files in the directory. A directory that already exists keeps
// its mode.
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
        // O_EXCL makes the existence test and the creation one step, so an existing file is
        // neither opened nor truncated and its content survives a repeated call.
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NONBLOCK | O_CLOEXEC, 0660);
        if (fd >= 0) {
            // The mode given to open is reduced by the umask; fchmod sets the full 0660.
            fchmod(fd, 0660);
            close(fd);
            created++;
            continue;
        }
        // One failed file does not stop the loop; the remaining numbers are still tried, and
        // *lastErr ends up with the errno of the latest failure.
        if (errno == EEXIST)
            continue;
        *lastErr = errno;
        *failed = true;
        trNlsLogPrintf(trSrcFile, __LINE__, static_cast<unsigned char>(TR_DMI | 2), 9178, who(),
                       path.c_str(), strerror(*lastErr));
    }
    return created;
}

// The figures of the storage pool that holds the hidden directory: the
// whole file system on this platform's pool 0.
bool dotTarnwellPoolStat(const char *mountPoint, int64_t *total, int64_t *available, int32_t *blockSize) {
    std::string dir = std::string(mountPoint) + "/.Tarnwell";
    struct statvfs sv;
    if (statvfs(dir.c_str(), &sv) != 0)
        return false;
    // statvfs counts f_blocks and f_bavail in fragments, so they are converted through bytes. With
    // fragments of 4096, an optimal block of 1048576 and f_blocks 25600, *total becomes 25600 x
    // 4096 / 1048576 = 100.
    uint64_t frsize = sv.f_frsize != 0 ? sv.f_frsize : sv.f_bsize;
    // Figures in units of the optimal block size.
    uint64_t bsize = sv.f_bsize != 0 ? sv.f_bsize : frsize;
    *blockSize = static_cast<int32_t>(bsize);
    *total = static_cast<int64_t>(static_cast<uint64_t>(sv.f_blocks) * frsize / bsize);
    *available = static_cast<int64_t>(static_cast<uint64_t>(sv.f_bavail) * frsize / bsize);
    return true;
}

// Takes the error as an argument instead of reading errno, since a caller may report a condition
// it found itself, such as ENOSPC from comparing figures.
void log9543(uint64_t blocks, const char *mountPoint, int err, int64_t available) {
    trNlsLogPrintf(trSrcFile, __LINE__, static_cast<unsigned char>(TR_DMI), 9543, who(),
                   static_cast<unsigned long long>(blocks), mountPoint, err, strerror(err),
                   static_cast<long long>(available));
}

} // namespace

// Example: 1,000,000 blocks of 4096 bytes give 20,000 blocks or 81,920,000 bytes to reserve, hence
// 2,000 blocks per file and a target of 8,192,000 bytes. A negative totalBlocks is refused like a
// bad block size, and *sizes is then left untouched.
bool dmiReservedSizes(int64_t totalBlocks, int32_t blockSize, dmiReservedSizes_t *sizes) {
    if (blockSize <= 0 || totalBlocks < 0) {
        errno = EINVAL;
        return false;
    }
    uint64_t b = static_cast<uint32_t>(blockSize);
    uint64_t r = static_cast<uint64_t>(totalBlocks / 50);
    uint64_t bytes = r * b;
    // With 20,000,000 blocks of 4096 bytes, 2% would be 1,638,400,000 bytes. The cap brings this
    // down to 1,048,576,000 bytes, so r becomes 256,000 blocks and each file gets 25,600.
    if (bytes > DMI_RESERVED_CAP) {
        bytes = DMI_RESERVED_CAP;
        r = DMI_RESERVED_CAP / b;
    }
    // The division rounds down, and a small pool would end at 0 blocks. The minimum of one block
    // keeps the target size above zero, so even a pool of 0 blocks yields a target of one block
    // per file.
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

// failed and lastErr are carried through both rounds of creation and the filling, so one failure
// anywhere makes the result -1 although the later steps still run.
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
    // Filling is attempted even after a failed creation, so the reserved files that do exist still
    // get their blocks.
    int rc = dmiFillSpaceReserved(mountPoint);
    if (rc != 0) {
        int err = errno;
        if (TR_DMI)
            TRACE_Fkt(trSrcFile, __LINE__)(
                TR_DMI, "%s: dmiCreateSpaceReserved(%s): dmiFillSpaceReserved() failed, rc(%d), errno(%d), reason(%s)\n",
                who(), mountPoint, rc, err, strerror(err));
        failed = true;
        // An error from creating files takes precedence; the filling's errno is used only when
        // creation left none.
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
    if (TR_DMI)
        TRACE_Fkt(trSrcFile, __LINE__)(TR_DMI, "%s: vudFillSpaceReserved, using storage pool %u on '%s' to determine size.\n",
                                       who(), 0u, mountPoint);
    dmiReservedSizes_t sizes;
    if (!dotTarnwellPoolStat(mountPoint, &total, &available, &blockSize) ||
        !dmiReservedSizes(total, blockSize, &sizes)) {
        // Saved at once because tracing and logging may change errno. It comes from statvfs, or is
        // EINVAL from dmiReservedSizes.
        int err = errno;
        if (TR_DMI)
            TRACE_Fkt(trSrcFile, __LINE__)(TR_DMI, "%s: vudFillSpaceReserved, could not get .Tarnwell storage pool stat: %s\n",
                                           who(), strerror(err));
        log9543(0, mountPoint, err, 0);
        errno = err;
        return -1;
    }
    bool failed = false;
    int lastErr = 0;
    const uint64_t b = sizes.blockSize;
    // A shortage marks the call as failed but does not end it: the loop below still writes as much
    // as fits. The comparison is with the whole reserve of the file system, not with one file.
    if (static_cast<uint64_t>(available < 0 ? 0 : available) * b < sizes.bytes) {
        log9543(sizes.blocks, mountPoint, ENOSPC, available);
        lastErr = ENOSPC;
        failed = true;
    }
    unsigned char *block = static_cast<unsigned char *>(VUD_MALLOC(static_cast<unsigned>(b)));
    if (block == nullptr) {
        trNlsLogPrintf(trSrcFile, __LINE__, static_cast<unsigned char>(TR_DMI | 2), 9184, who(),
                       strerror(ENOMEM));
        errno = ENOMEM;
        return -1;
    }
    memset(block, 0x01, b);
    // The header is 24 characters plus the terminating zero, so the 0x01 filler starts at byte 25.
    // The copy is limited to b in case a block is smaller than that.
    size_t header = strlen(DMI_RESERVED_HEADER) + 1;
    memcpy(block, DMI_RESERVED_HEADER, header < b ? header : b);
    // A session id already held in the options is preferred; dmiGetSid is asked only when that id
    // is 0.
    uint64_t sid = optionsP->dmSessionId != 0 ? optionsP->dmSessionId : dmiGetSid();
    int written = 0;
    for (unsigned n = 1; n <= DMI_RESERVED_FILES; n++) {
        std::string path = numberedPath(mountPoint, DMI_RESERVED_DIR, DMI_RESERVED_PREFIX, n);
        struct stat st;
        // A missing reserved file is a failure here, not something to create:
        // dmiCreateSpaceReserved has to run first.
        if (lstat(path.c_str(), &st) != 0) {
            lastErr = errno;
            failed = true;
            continue;
        }
        // Files at or above the target are left alone, so a repeated call writes only what is
        // missing. A file larger than the target is not shortened.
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
        // Rounding down means a partly written last block is written again in full. With blocks of
        // 4096 bytes and a size of 10,000, first is 2 and writing resumes at offset 8192.
        uint64_t first = static_cast<uint64_t>(st.st_size) / b;
        uint64_t bytes = 0;
        for (uint64_t k = first; k < sizes.blocksPerFile; k++) {
            int got = XDSMAPI::getXDSMAPI()->writeInvis(sid, h, DM_NO_TOKEN, 0, static_cast<dm_off_t>(k * b), b,
                                                        block);
            // A short write counts as a failure too, with ENOSPC used if errno is 0. The break
            // leaves only this file; the next one is still tried.
            if (got < 0 || static_cast<uint64_t>(got) != b) {
                lastErr = errno != 0 ? errno : ENOSPC;
                failed = true;
                log9543(sizes.blocks, mountPoint, lastErr, available);
                break;
            }
            bytes += b;
        }
        if (TR_DMI)
            TRACE_Fkt(trSrcFile, __LINE__)(TR_DMI, "%s: dmiFillSpaceReserved(): (%llu) has been written to the file(%s)\n",
                                           who(), static_cast<unsigned long long>(bytes), path.c_str());
        // Runs after a failed write as well, so the blocks that did get written are flushed. A
        // failure here replaces the write's errno in lastErr.
        if (XDSMAPI::getXDSMAPI()->syncByHandle(sid, h, DM_NO_TOKEN) != 0) {
            lastErr = errno;
            failed = true;
        }
        handleFree(&h);
        // Counts the files worked on, including those whose write or flush failed; the number is
        // used only in the trace.
        written++;
    }
    VUD_FREE(block);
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

// Failures are traced and skipped, never returned, so a result of 0 can mean either that no file
// held data or that none could be truncated.
int dmiFreeSpaceReserved(const char *mountPoint, int maxFiles) {
    XdsmEnterExit guard("dmiFreeSpaceReserved");
    int count = 0;
    for (unsigned n = 1; n <= DMI_RESERVED_FILES; n++) {
        std::string path = numberedPath(mountPoint, DMI_RESERVED_DIR, DMI_RESERVED_PREFIX, n);
        struct stat st;
        if (lstat(path.c_str(), &st) != 0) {
            if (TR_DMI)
                TRACE_Fkt(trSrcFile, __LINE__)(TR_DMI, "%s: dmiFreeSpaceReserved(%s): lstat() failed, errno(%d), reason(%s)\n",
                                               who(), path.c_str(), errno, strerror(errno));
            continue;
        }
        // Empty files have nothing to give back and must not use up maxFiles. With maxFiles 1,
        // .dmi1 empty and .dmi2 full, .dmi2 is truncated and the result is 1.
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
        // Pushes the truncation to disk before the caller relies on the room. The file is counted
        // even if fsync or close fails, because open has already truncated it.
        int rcSync = fsync(fd);
        int errSync = rcSync != 0 ? errno : 0;
        int rcClose = close(fd);
        int errClose = rcClose != 0 ? errno : 0;
        if (TR_DMI) {
            if (rcSync == 0 && rcClose == 0)
                TRACE_Fkt(trSrcFile, __LINE__)(TR_DMI, "%s: dmiFreeSpaceReserved(%s): succeeded.\n", who(), path.c_str());
            else
                TRACE_Fkt(trSrcFile, __LINE__)(
                    TR_DMI, "%s: dmiFreeSpaceReserved(%s): rcSync(%d), rcClose(%d), errnoSync(%d), reason(%s), errnoClose(%d), reason(%s)\n",
                    who(), path.c_str(), rcSync, rcClose, errSync, strerror(errSync), errClose, strerror(errClose));
        }
        count++;
        if (maxFiles > 0 && count >= maxFiles)
            break;
    }
    return count;
}

// Works on a best-effort basis: the caller cannot tell from the result whether room was gained. A
// null path, or one that yields no handle, frees nothing.
int dmiFreeFS(const char *path) {
    XdsmEnterExit guard("dmiFreeFS");
    xdsm_handle_t h;
    handleInit(&h);
    if (path == nullptr || !handleSetWithPath(&h, path))
        return 0;
    char *fsName = nullptr;
    // dmiFreeSpaceReserved builds its paths from a mount point, so the path's handle is first
    // turned into the file system's name. That string belongs to this function and is released
    // below.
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
