// The delta-or-whole decision for a file, the making of bases (byte copies
// and block-hash files), and the meta file that vouches for each base.
// Operations of the cache object.  The cache mutex is held by the decision
// for its whole run and by ccAddFile around the search and entry creation
// and around the final update, not while the base is copied.
#pragma once

#include <cstdint>

#include "transforms/subfile_cache_object.h"

// Answers of ccShouldDeltaEncode.
constexpr int CC_SEND_WHOLE = 0;       // send the file whole, cache nothing
constexpr int CC_SEND_DELTA = 1;       // send a delta against the base
constexpr int CC_SEND_WHOLE_BASE = 2;  // send it whole and make it the new base

// Return codes.
constexpr int CC_RC_COPY_ERROR = 164;
constexpr int CC_RC_EXCLUDED = 196;
constexpr int CC_RC_NOT_ALLOWED = 906;
constexpr int CC_RC_COMPRESSION_LIMIT = 4501;
constexpr int CC_RC_DIRTY = 4505;
constexpr int CC_RC_BASE_NAME = 4514;
constexpr int CC_RC_MAP = 4515;
constexpr int CC_RC_WRITE = 4519;
constexpr int CC_RC_META_NO_ENTRY = 4522;
constexpr int CC_RC_META_SHORT = 4523;
constexpr int CC_RC_OVERWRITE = 4524;
constexpr int CC_RC_NO_ENTRY = 4537;
constexpr int CC_RC_TOO_SMALL = 4538;
constexpr int CC_RC_TOO_BIG = 4539;
constexpr int CC_RC_META_DISAGREES = 4542;
constexpr int CC_RC_NOT_REGULAR = 4543;
constexpr int CC_RC_META_MAGIC = 4546;
constexpr int CC_RC_PERMISSION = 4548;
constexpr int CC_RC_SAME_EPOCH = 4549;

constexpr uint64_t CC_MIN_FILE = 1024;
constexpr uint64_t CC_BYTE_DIFF_MAX = 0x600000; // byte deltas only up to 6 MiB
constexpr float CC_COMPRESSION_LIMIT = 0.4f;
constexpr uint8_t CC_ADD_OVERWRITE = 0x01;
// Attribute flags of ccAddFile: the permission bit and the regular-file type.
constexpr uint16_t CC_ATTR_PERMITTED = 0x40;
constexpr uint16_t CC_ATTR_TYPE_MASK = 0x07;
constexpr uint16_t CC_ATTR_REGULAR = 0x01;

int ccShouldDeltaEncode(dcObject *obj, const char *path, int logicalGroup, int32_t *index,
                        int *rc, uint32_t *hash, const char *mgmtClass, int encrypted,
                        uint64_t fileSize, int excludedData);
int ccAddFile(dcObject *obj, const char *localName, const char *path, const char *sourceName,
              uint8_t flags, uint64_t fileSize, uint16_t attribFlags, uint32_t fsID,
              int32_t index, uint32_t *hash);
int ccUpdateCompression(dcObject *obj, uint64_t deltaSize, uint64_t fileSize, int32_t index);
uint32_t ccGetBlockSize(dcObject *obj, uint64_t fileSize);

int ccCopy(dcObject *obj, int32_t index, const char *source, uint64_t *size);
int ccBlockCache(dcObject *obj, uint32_t blockSize, const char *source, const char *blockFile,
                 uint64_t fileSize, uint64_t *size);
int ccBlockCopy(dcObject *obj, int32_t index, uint64_t fileSize, const char *source,
                uint64_t *size);
int ccHashFile(dcObject *obj, const char *path, uint32_t *hash);
int ccUpdateMetaFile(dcObject *obj, int32_t index, uint32_t *hash);
int ccVerifyMetaFile(dcObject *obj, ccHashEntry *entry, uint32_t *hash);
int ccRemoveFiles(dcObject *obj, int32_t index);
// Removes the meta (kind 0) or base (kind 1) file of index, subtracting its
// size from bytes used.
int CcRemoveFile(dcObject *obj, int32_t index, int kind);
