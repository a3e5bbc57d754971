// Writing the file-space information block and its base snapshot; the
// snapshot queries of this platform.
#include "messages/fs_info_block.h"

#include <cstring>

#include "messages/trace.h"
#include "platform/plugin_table.h"
#include "platform/wire_fields.h"

// Writes and reads base-snapshot data in two places: the raw block that fsSetFSInfo fills from
// scratch, and the platform block of an unpacked dsFSInfo_t, which psSetBaseSnapshotInfo rewrites
// and psGetBaseSnapshotInfo reads. Both writers go through writePlatformPart, so its layout and
// the reader's offsets must change together. The functions keep no state between calls.
static const char trSrcFile[] = __FILE_NAME__;

namespace {

constexpr unsigned char UNSET_DATE_BYTE = 0x44;
constexpr unsigned PLATFORM_OFFSET = 16;

// The platform part (272 bytes, the image of bytes 16-287 of the block).
void writePlatformPart(unsigned char *p, const char *name, uint64_t timeStamp, uint32_t bitMap) {
    // Clearing first leaves no tail of a longer earlier name after a rewrite, and a null or empty
    // name becomes an all-zero field.
    memset(p, 0, FSINFO_PLATFORM_LEN);
    p[FSINFO_PS_VERSION] = FSINFO_PS_VERSION_CURRENT;
    if (name != nullptr && name[0] != '\0') {
        size_t n = strnlen(name, FSINFO_SNAPSHOT_NAME_LEN - 1);
        memcpy(p + FSINFO_PS_SNAPSHOT_NAME, name, n);
        p[FSINFO_PS_SNAPSHOT_NAME + n] = '\0';
    }
    // The time stamp stays in this machine's byte order.
    memcpy(p + FSINFO_PS_SNAPSHOT_TIME, &timeStamp, sizeof timeStamp);
    SetFour(p + FSINFO_PS_BITMAP, bitMap);
}

} // namespace

int fsSetFSInfo(unsigned char *block, unsigned char letter, unsigned char fsType, uint16_t, int,
                uint32_t, const char *, unsigned char clientType, const char *snapshotName,
                uint64_t timeStamp, uint32_t bitMap) {
    TRACE(TR_ENTER, "=========> Entering fsSetFSInfo\n");
    memset(block, UNSET_DATE_BYTE, sizeof(nfDate));
    block[7] = letter;
    block[8] = FSINFO_VERSION;
    block[9] = FSINFO_OS_TYPE;
    block[10] = fsType;
    block[11] = clientType;
    // Bytes 12-15 complete the 16-byte header; zeroing them keeps stale buffer contents out of the
    // block.
    memset(block + 12, 0, 4);
    // Here the version set above is replaced, and bytes from 16 on stay as the caller left them.
    if (clientType == ctCLAPI)
        block[8] = FSINFO_VERSION_API;
    else
        writePlatformPart(block + PLATFORM_OFFSET, snapshotName, timeStamp, bitMap);
    TRACE(TR_ENTER, "=========> Leaving fsSetFSInfo\n");
    return 0;
}

int psSetBaseSnapshotInfo(dsFSInfo_t *info, const char *snapshotName, uint64_t timeStamp,
                          uint32_t bitMap) {
    TRACE(TR_ENTER, "Enter psSetBaseSnapshotInfo\n");
    // The platform block must have room for FSINFO_PLATFORM_LEN bytes, because the helper clears
    // all of it.
    if (info->version > 3 && info->platformInfo != nullptr)
        writePlatformPart(info->platformInfo, snapshotName, timeStamp, bitMap);
    TRACE(TR_ENTER, "Leave psSetBaseSnapshotInfo\n");
    return 0;
}

int psGetBaseSnapshotInfo(dsFSInfo_t *info, char *snapshotName, uint64_t *timeStamp,
                          uint32_t *bitMap) {
    TRACE(TR_ENTER, "Enter psGetBaseSnapShotInfo\n");
    const unsigned char *p = info->platformInfo;
    // writePlatformPart stores a non-zero version, so zero marks a part it never filled. The
    // return value is 0 either way; callers must preset the outputs to notice that nothing was
    // read.
    if (info->version > 3 && p != nullptr && p[FSINFO_PS_VERSION] != 0) {
        // The stored name need not be terminated within its field.
        const char *name = reinterpret_cast<const char *>(p + FSINFO_PS_SNAPSHOT_NAME);
        // Two limits apply: the stored field bounds the read, then the output buffer bounds the
        // copy to 255 bytes plus the terminator.
        size_t n = strnlen(name, FSINFO_SNAPSHOT_NAME_LEN);
        if (n > FSINFO_SNAPSHOT_NAME_OUT - 1)
            n = FSINFO_SNAPSHOT_NAME_OUT - 1;
        memcpy(snapshotName, name, n);
        snapshotName[n] = '\0';
        memcpy(timeStamp, p + FSINFO_PS_SNAPSHOT_TIME, sizeof *timeStamp);
        *bitMap = GetFour(p + FSINFO_PS_BITMAP);
    }
    TRACE(TR_ENTER, "Leave psGetBaseSnapshotInfo\n");
    return 0;
}

void psGetFsInfoBitValues(uint32_t bitMap, int *bit1, int *bit2, int *bit4, int *bit8) {
    *bit1 = (bitMap & FSINFO_BIT_OWN_BASE_SNAPSHOT) != 0 ? 1 : 0;
    *bit2 = (bitMap & FSINFO_BIT_UNICODE_SNAPDIFF) != 0 ? 1 : 0;
    *bit4 = (bitMap & FSINFO_BIT_FULL_INCR_NEEDED) != 0 ? 1 : 0;
    *bit8 = (bitMap & FSINFO_BIT_FILER_DOWNLEVEL) != 0 ? 1 : 0;
}

// Overwrites the whole map instead of merging: flags 1, 0, 0, 7 give 1 | 8 = 9, and any earlier
// bits are lost.
void psSetFsInfoBitValues(uint32_t *bitMap, int bit1, int bit2, int bit4, int bit8) {
    *bitMap = (bit1 != 0 ? FSINFO_BIT_OWN_BASE_SNAPSHOT : 0) |
              (bit2 != 0 ? FSINFO_BIT_UNICODE_SNAPDIFF : 0) |
              (bit4 != 0 ? FSINFO_BIT_FULL_INCR_NEEDED : 0) |
              (bit8 != 0 ? FSINFO_BIT_FILER_DOWNLEVEL : 0);
}

int psSnapshotAvailable() {
    // The snapshot plug-in is queried only when the image plug-in is available.
    return IsPluginAvailable(PI_TYPE_IMAGE) && IsPluginAvailable(PI_TYPE_SNAPSHOT) ? 1 : 0;
}

int psQuerySnapshotProviderForFeature(int feature, int provider, int *providerOut, const char *,
                                      int *code) {
    *code = 0;
    // Feature 1 ignores the requested provider; feature 0 asked of provider 3 yields 0.
    if (feature == 1)
        *providerOut = 3;
    else if (feature == 0 && provider == 5)
        *providerOut = 5;
    else
        *providerOut = 0;
    return 0;
}
