// Space, quota, threshold and candidate-weight utilities of a managed file
// system.
#include "hsm/common/space_utils.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/statvfs.h>

#include "foundation/dates.h"
#include "hsm/common/hsm_fs_entry.h"
#include "hsm/common/hsm_fs_table.h"
#include "hsm/common/mounted_fs.h"
#include "hsm/common/program_identity.h"
#include "hsm/common/storage_pool.h"
#include "hsm/migration/migration_helpers.h"
#include "messages/messages.h"
#include "messages/trace.h"
#include "options/global_options.h"
#include "options/option_object.h"

// Answers questions about a file system's space from statvfs figures, its HsmFsTable entry and
// default values. getFencePost and getConfiguredFiles start from a default or an estimate and let
// the table entry override it, while the usage and free-space functions work from statistics read
// at the time of the call. No results are kept between calls, so each answer is a fresh snapshot.
// Return conventions differ: getVfsAttributes gives 1 for success, getSizeInBlocks gives 0.
static const char trSrcFile[] = __FILE_NAME__;

namespace {

const char *who() {
    return hsmWhoAmI(nullptr);
}

// The entry of a managed file system as the fence post and the configured
// file count look it up; false when the table does not know it.
bool lookUp(const char *fsName, HsmFsEntry &entry) {
    return HsmFsTable::the()->getFsEntry(fsName ? fsName : "", entry, HsmFsTable::s_migOnOtherNode,
                                         1, 0) != 0;
}

} // namespace

uint32_t getFencePost(const char *fsName) {
    unsigned defaultStubSize = 0;
    // Comes first because the default stub size is both the lower bound and the fallback for a
    // file system the table does not know.
    if (getStubSizeDefault(fsName, &defaultStubSize) != 0) {
        TRACE(TR_SM, "Cannot stat file system %s\n", fsName ? fsName : "");
        return 4294967295u;
    }
    // The global option is only the starting value; a positive minimum in the table entry replaces
    // it below.
    uint32_t minMigFileSize = optionsP != nullptr ? optionsP->minmigfilesize : 0;
    uint32_t fencePost;
    HsmFsEntry entry;
    if (lookUp(fsName, entry)) {
        // DEFAULT_STUBSIZE is a marker, not a size: it sends the choice to the entry's own
        // default.
        int32_t stubSize = entry.m_stubsize == HsmFsEntry::DEFAULT_STUBSIZE
                               ? entry.m_defaultStubsize
                               : entry.m_stubsize;
        // The larger size wins. With a stub size of 0, a default of 4095 and a minimum of 1000000
        // the result is 999999; with a minimum of 4000 it stays 4095. The minimum is lowered by
        // one only when it exceeds the fence post, so it is at least 1 and cannot wrap.
        fencePost = (uint32_t)stubSize > defaultStubSize ? (uint32_t)stubSize : defaultStubSize;
        TRACE(TR_SM, "%s: getFencePost(%s): stubsize(%d), dfltStubSize(%u), minMigFileSize(%lu)\n",
              who(), fsName, stubSize, defaultStubSize, (unsigned long)entry.m_minMigFilesize);
        if (entry.m_minMigFilesize > 0)
            minMigFileSize = (uint32_t)entry.m_minMigFilesize;
    } else {
        TRACE(TR_SM, "%s: getFencePost(%s): getByFsName failed! Assume the default(%u)\n", who(),
              fsName ? fsName : "", defaultStubSize);
        fencePost = defaultStubSize;
    }
    // A file of exactly the minimum size lies above the fence post.
    if (minMigFileSize > fencePost)
        fencePost = minMigFileSize - 1;
    TRACE(TR_SM, "%s: getFencePost(%s): fencepost = %d\n", who(), fsName ? fsName : "",
          (int)fencePost);
    return fencePost;
}

int calculateThreshold(unsigned long long total, unsigned long long free,
                       unsigned long long available) {
    // Single precision holds 24 significant bits, so counts above 16777216 may be rounded before
    // the division.
    float fTotal = (float)total, fFree = (float)free, fAvail = (float)available;
    // Subtracting in floating point keeps the result signed; unsigned integers would wrap if
    // available exceeded free.
    long double reserved = (long double)fFree - (long double)fAvail;
    long double usable = (long double)fTotal - reserved;
    int threshold;
    if (usable <= 0) {
        // Nothing left that ordinary users can fill: the file system is full.
        threshold = 100;
    } else {
        long double percentFree = 100.0L * (long double)fAvail / usable;
        // Truncating the free share rounds usage up. Total 1000, free 300 and available 200 leave
        // 900 usable, 22.2 percent free and a threshold of 78; with less than 1 percent free the
        // result is already 100.
        threshold = 100 - (int)percentFree;
    }
    TRACE(TR_SM, "%s: free: %f available: %f total: %f -> threshold: %d\n", who(), (double)fFree,
          (double)fAvail, (double)fTotal, threshold);
    return threshold;
}

int getCurrentThreshold(const char *fsName) {
    struct statvfs vfs;
    if (fsName == nullptr || statvfs(fsName, &vfs) != 0) {
        // errno is saved first, because the calls that build the message may change it.
        int err = fsName == nullptr ? EINVAL : errno;
        nlfprintf(stderr, 9126, who(), fsName ? fsName : "", strerror(err));
        return -1;
    }
    // The three counts share one unit, so the block size cancels out of the percentage.
    int threshold = calculateThreshold(vfs.f_blocks, vfs.f_bfree, vfs.f_bavail);
    TRACE(TR_SM, "%s: current threshold of filesystem '%s' is %d.\n", who(), fsName, threshold);
    return threshold;
}

int chkMigFSQuota(const char *fsName, long long quotaMB, unsigned long long currentKB,
                  unsigned long long addKB) {
    if (quotaMB < 0) {
        uint64_t dflt = 0;
        if (getQuotaDefault(fsName, &dflt) != 0)
            return 1;
        quotaMB = (long long)dflt;
    }
    unsigned long long sum = currentKB + addKB;
    TRACE(TR_SM, "File system %s, Quota: %lld MB, Current: %llu KB.\n", fsName ? fsName : "",
          quotaMB, sum);
    // Tested after the default has been filled in, so a default of MAX_QUOTA lifts the limit as
    // well.
    if (quotaMB == HsmFsEntry::MAX_QUOTA)
        return 0;
    // The shift drops partial megabytes: with a quota of 10, a sum of 10239 KB counts as 9 and
    // passes, while 10240 KB reaches it.
    if ((long long)(sum >> 10) >= quotaMB)
        return HSM_RC_QUOTA_REACHED;
    return 0;
}

float getMigCandWeight(int ageFactor, int sizeFactor, unsigned long long sizeBytes,
                       timeval lastAccess) {
    struct timeval now = {};
    GetTod(&now);
    int64_t seconds = (int64_t)now.tv_sec - (int64_t)lastAccess.tv_sec;
    // Only whole days count, so 47 hours make 1 day. An access time more than a day in the future
    // gives a negative age, which lowers the weight when ageFactor is positive.
    int32_t ageDays = (int32_t)(seconds / 86400);
    long long sizeKB = (long long)sizeBytes / 1024;
    // With both factors at 1, a file of 2 MB untouched for 10 days weighs 10 + 2048 = 2058.
    long double weight =
        (long double)ageFactor * ageDays + (long double)sizeFactor * (long double)sizeKB;
    TRACE(TR_SMVERBOSE, "Weight = %f, Age in days = %f, size in kb = %f\n", (double)weight,
          (double)ageDays, (double)sizeKB);
    return (float)weight;
}

int getSizeInBlocks(const char *path, unsigned long long &totalBlocks,
                    unsigned long long &fragmentSize) {
    struct statvfs vfs;
    if (path == nullptr || statvfs(path, &vfs) != 0)
        return -1;
    // The blocks are counted in units of f_frsize, so the product of the two outputs is the size
    // in bytes.
    totalBlocks = vfs.f_blocks;
    fragmentSize = vfs.f_frsize;
    return 0;
}

int isTmpFsFull() {
    struct statvfs vfs;
    // Unreadable statistics count as not full.
    if (statvfs("/tmp", &vfs) != 0)
        return 0;
    return vfs.f_bavail == 0 ? 1 : 0;
}

int getVfsAttributes(const char *path, unsigned long long *totalBlocks,
                     unsigned long long *fragmentSize, unsigned long long *bytesPerFile,
                     unsigned long long *usedFiles) {
    struct statvfs vfs;
    if (path == nullptr || statvfs(path, &vfs) != 0) {
        TRACE(TR_SM, "%s: getVfsAttributes(%s) errno %d: statfs64 failed!\n", who(),
              path ? path : "", errno);
        return 0;
    }
    // Each output is optional; a null pointer skips that figure.
    if (totalBlocks)
        *totalBlocks = vfs.f_blocks;
    if (fragmentSize)
        *fragmentSize = vfs.f_frsize;
    if (bytesPerFile)
        *bytesPerFile = HSM_BYTES_PER_FILE;
    if (usedFiles)
        *usedFiles = vfs.f_files - vfs.f_ffree;
    return 1;
}

uint32_t getConfiguredFiles(const char *fsName) {
    unsigned long long total = 0, fragment = 0, perFile = 0, used = 0;
    if (!getVfsAttributes(fsName, &total, &fragment, &perFile, &used)) {
        TRACE(TR_SM, "%s: getConfiguredFiles(%s): getVfsAttributes failed!\n", who(),
              fsName ? fsName : "");
        return 0;
    }
    // An estimate from the size, not the real number of file slots: 262144 blocks of 4096 bytes
    // give 131072 files.
    unsigned long long files = total * fragment / HSM_BYTES_PER_FILE;
    HsmFsEntry entry;
    if (lookUp(fsName, entry)) {
        // An m_maxFiles of 0 means that no count is configured, and the estimate stands, as it
        // does when the lookup fails.
        if (entry.m_maxFiles != 0) {
            files = (unsigned long long)entry.m_maxFiles;
            TRACE(TR_SM, "%s: getConfiguredFiles(%s): MaxFiles(%llu)!\n", who(), fsName, files);
        }
    } else {
        TRACE(TR_SM, "%s: getConfiguredFiles(%s): getFsEntry failed!\n", who(), fsName);
    }
    // Without this limit the cast below would keep only the low 32 bits, and 4294967296 files
    // would become 0.
    if (files > 0xFFFFFFFFull) {
        TRACE(TR_SM,
              "%s: getConfiguredFiles(%s): cannot support ulTotalInodes(%llu)! Return %u "
              "instead!\n",
              who(), fsName, files, 4294967295u);
        return 4294967295u;
    }
    return (uint32_t)files;
}

unsigned long long getTotalInodesNumber(const char *fsName) {
    unsigned long long total = 0, fragment = 0, perFile = 0, used = 0;
    if (!getVfsAttributes(fsName, &total, &fragment, &perFile, &used)) {
        TRACE(TR_SM, "%s: getTotalInodesNumber(%s): getVfsAttributes failed!\n", who(),
              fsName ? fsName : "");
        return 0;
    }
    // The same estimate as in getConfiguredFiles, but the table is not consulted, so a configured
    // maximum has no effect here.
    return total * fragment / HSM_BYTES_PER_FILE;
}

unsigned long long getFreeFilesystemSize(const char *path) {
    static const char fn[] = "getFreeFilesystemSize";
    struct statvfs vfs;
    if (path == nullptr || statvfs(path, &vfs) != 0) {
        int err = path == nullptr ? EINVAL : errno;
        TRACE(TR_SM, "%s: (%s): statvfs(%s) failed due to errno(%d), reason(%s)\n", who(), fn,
              path ? path : "", err, strerror(err));
        return 0;
    }
    // f_bfree includes blocks reserved for privileged users, so ordinary users may have less than
    // this. A result of 0 can mean a full file system as well as a failure.
    unsigned long long bytes = (unsigned long long)vfs.f_frsize * vfs.f_bfree;
    TRACE(TR_SM, "(%s): statVfsBuff entries:\n", fn);
    TRACE(TR_SM, "(%s): fundamental filesystem block size: %llu, the number of free blocks: %llu\n",
          fn, (unsigned long long)vfs.f_frsize, (unsigned long long)vfs.f_bfree);
    TRACE(TR_SM, "(%s): Free file system size in \"%s\" is %llu byte\n", fn, path, bytes);
    return bytes;
}

unsigned long long getFreeDotTarnwellSize(const char *fsName) {
    static const char fn[] = "getFreeDotTarnwellSize";
    try {
        std::string fs = fsName ? fsName : "";
        // The pool is found by id first and then asked for its statistics; a cTextException from
        // any of these steps ends in the 0 below.
        unsigned poolId = StoragePoolUtil::getDotTarnwellPool(fs);
        StoragePool pool(fs, poolId);
        vrex_statfspool_s record;
        pool.getStat(record);
        return (unsigned long long)record.f_bfree * (unsigned long long)record.f_bsize;
    } catch (const cTextException &e) {
        TRACE(TR_SM, "(%s): Failed to get .Tarnwell Storage Pool location for \"%s\" - %s\n", fn,
              fsName ? fsName : "", e.what());
        return 0;
    }
}

// No lookup is made; the name serves only the trace.
int isLargeFileEnabled(const char *fsName) {
    TRACE(TR_SMLOG, "%s: large file enabled on fs: %s\n", who(), fsName ? fsName : "");
    return 1;
}
