// The file-space information block that the server keeps for each file
// space (288 bytes; its reader fsGetFSInfo and the client form dsFSInfo_t
// are in platform/mount_table.h): the writer, the base-snapshot accessors
// and two snapshot queries.
#pragma once

#include <cstdint>

#include "platform/mount_table.h"

// Bits of fsInfoBitMap.
constexpr uint32_t FSINFO_BIT_OWN_BASE_SNAPSHOT = 1; // the base snapshot was made by this client
constexpr uint32_t FSINFO_BIT_UNICODE_SNAPDIFF = 2;  // unicodeEnabledSnapDiff
constexpr uint32_t FSINFO_BIT_FULL_INCR_NEEDED = 4;  // fullIncrementalNeeded
constexpr uint32_t FSINFO_BIT_FILER_DOWNLEVEL = 8;   // filerDownLevel

// Block versions: the full block, and the 16-byte block of the
// application-programming-interface client (client type 4).
constexpr uint8_t FSINFO_VERSION = 4;
constexpr uint8_t FSINFO_VERSION_API = 3;
constexpr uint8_t FSINFO_OS_TYPE = 12;
constexpr uint8_t FSINFO_PS_VERSION_CURRENT = 2;
// The caller's buffer for a base-snapshot name read from a block.
constexpr unsigned FSINFO_SNAPSHOT_NAME_OUT = 256;

// Fills the 288-byte block: an unset last-incremental date, the letter,
// version, platform, the file-system type code and the client type; for
// client type 4 only the first 16 bytes (version 3); otherwise also the
// platform part with the base snapshot (name, native time stamp, big-endian
// bit map).  A name longer than the block's field is cut.  The four
// parameters between fsType and clientType are not used.  Returns 0.
int fsSetFSInfo(unsigned char *block, unsigned char letter, unsigned char fsType, uint16_t unused1,
                int unused2, uint32_t unused3, const char *unused4, unsigned char clientType,
                const char *snapshotName, uint64_t timeStamp, uint32_t bitMap);

// Rewrites the platform block of an unpacked block of version 4 or above
// with the base snapshot; other versions, or no platform block, stay as
// they are.  Returns 0.
int psSetBaseSnapshotInfo(dsFSInfo_t *info, const char *snapshotName, uint64_t timeStamp,
                          uint32_t bitMap);

// The base snapshot of an unpacked block of version 4 or above whose
// platform block has a non-zero version: name (FSINFO_SNAPSHOT_NAME_OUT
// bytes; a longer stored name is cut), time stamp as stored and the bit map.
// Otherwise the outputs are not touched.  Returns 0.
int psGetBaseSnapshotInfo(dsFSInfo_t *info, char *snapshotName, uint64_t *timeStamp,
                          uint32_t *bitMap);

// Each flag 1 when its bit (1, 2, 4, 8) is set in the bit map, else 0.
void psGetFsInfoBitValues(uint32_t bitMap, int *bit1, int *bit2, int *bit4, int *bit8);
// The bit map of the flags that are not 0.
void psSetFsInfoBitValues(uint32_t *bitMap, int bit1, int bit2, int bit4, int bit8);

// 1 when plug-ins of types 5 (image) and 9 (snapshot) are both available.
int psSnapshotAvailable();

// The snapshot provider that serves a feature: 3 for feature 1, 5 for
// feature 0 asked of provider 5, else 0; *code is set to 0.  Returns 0.
int psQuerySnapshotProviderForFeature(int feature, int provider, int *providerOut,
                                      const char *volume, int *code);
