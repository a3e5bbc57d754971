/*
 * Decides whether a file is sent whole or as a delta against a cached base, and creates, checks
 * and removes those bases. ccShouldDeltaEncode looks the path up and answers with a reason code
 * and an index; ccAddFile takes such an index and builds the base there, as a byte copy for small
 * files or a list of block hashes for larger ones. A meta file then ties the base's hash to the
 * entry's path and epoch, which ccVerifyMetaFile compares again. The entries and the bytes-used
 * count live in the shared cache object, so the code locks its mutex for lookups and entry changes
 * but copies bases unlocked.
 */
#include "transforms/subfile_decision.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>

#include "foundation/guarded_memory.h"
#include "messages/trace.h"
#include "options/option_manager.h"
#include "options/option_object.h"
#include "platform/file_primitives.h"
#include "platform/numeric_conversions.h"
#include "restore/incl_excl.h"
#include "transforms/block_hash.h"
#include "transforms/delta_io.h"
#include "transforms/subfile_cache_db.h"

static const char trSrcFile[] = __FILE_NAME__;

namespace {

constexpr uint64_t FOUR_GIB = 0x100000000ull;
// Inclusive limit: ccAddFile accepts a file of exactly this size, whereas FOUR_GIB is exclusive
// wherever it is tested.
constexpr uint64_t TWO_GIB = 2147483648ull;
constexpr uint64_t BOUNDARY_MAX = 0x300000; // 3 MiB
constexpr unsigned COPY_PIECE = 65536;
// Bases and meta files hold file data: only the owner may read them.
constexpr unsigned CACHE_FILE_MODE = 0600;
constexpr uint8_t IE_KIND_SUBFILE = 14;
// First four bytes of each meta file; ccVerifyMetaFile checks them before it trusts any length or
// hash that follows.
const uint8_t META_MAGIC[4] = {'B', 'r', 'i', 'x'};

// Stores the low byte first whatever the host's byte order, so 0x1000 becomes 00 10 00 00. Block
// files and meta files both depend on this layout, and get32 must stay its exact inverse.
void put32(uint8_t *p, uint32_t v) {
    for (int i = 0; i < 4; ++i)
        p[i] = uint8_t(v >> (8 * i));
}
uint32_t get32(const uint8_t *p) {
    // The casts come before the shifts because a byte promotes to int, and shifting a value of 128
    // or more left by 24 would not fit a signed int.
    return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}

bool excludedFromSubfile(const char *path) {
    clientOptions *opts = optGetThreadOptionP();
    // Without options or an include-exclude list nothing can exclude the file, so it stays
    // eligible.
    if (opts == nullptr || opts->inclExcl == nullptr)
        return false;
    inclExclObj *ie = opts->inclExcl;
    return inclExclObj::checkIncludeExclude(ie, ie->fileInExList, path, IE_KIND_SUBFILE, 1, 0) ==
           MX_MODE_EXCLUDE;
}

// Whole file as a new base (the last step of the decision).  Called with
// the cache mutex held; releases it.
int wholeAsNewBase(dcObject *obj, ccHashEntry *entry, int32_t index, int *rc) {
    // The caller has already put the reason into *rc, so a nonzero code together with
    // CC_SEND_WHOLE_BASE explains the choice and does not signal a failure.
    int answer = CC_SEND_WHOLE_BASE;
    if (entry != nullptr) {
        entry->inUse = 1;
    } else {
        // No entry exists yet, so one is allocated at index for the coming base. If that fails,
        // the allocation error replaces the reason and the file is sent whole with nothing cached.
        int arc = ccAllocateHashEntry(obj, index);
        if (arc != 0) {
            *rc = arc;
            answer = CC_SEND_WHOLE;
        }
    }
    ccMutexLock(obj, 0);
    return answer;
}

// Maps the whole of an open file (its size at most below 4 GiB).
int mapWhole(int fd, dcFileView *view, uint64_t *size) {
    int rc = dcFdSize(fd, size);
    if (rc != 0)
        return rc;
    // Checked before mapping, so a file of 4 GiB or more is refused without an attempt to map it
    // in one piece.
    if (*size >= FOUR_GIB)
        return CC_RC_TOO_BIG;
    return dcMapView(fd, 0, *size, view);
}

} // namespace

// ---- Decision ----------------------------------------------------------------------

int ccShouldDeltaEncode(dcObject *obj, const char *path, int logicalGroup, int32_t *index,
                        int *rcOut, uint32_t *hash, const char *, int encrypted,
                        uint64_t fileSize, int excludedData) {
    // Lets callers pass a null rcOut: the code below writes through rc without testing it each
    // time.
    int dummy = 0;
    int &rc = rcOut != nullptr ? *rcOut : dummy;
    if (obj == nullptr || obj->state == nullptr || path == nullptr || index == nullptr) {
        rc = CC_RC_BAD_ARGS;
        return CC_SEND_WHOLE;
    }
    // The refusals from here to the size checks depend only on the arguments and options, so they
    // run before the mutex is taken and can return directly. After the lock, each return must
    // release it, either itself or through wholeAsNewBase.
    if (logicalGroup) {
        TRACE(TR_DELTA, "ccShouldDeltaEncode: cannot use with logical file groups.\n");
        rc = CC_RC_NOT_ALLOWED;
        return CC_SEND_WHOLE;
    }
    if (excludedData) {
        TRACE(TR_DELTA, "ccShouldDeltaEncode: not allow with this data.\n");
        rc = CC_RC_NOT_ALLOWED;
        return CC_SEND_WHOLE;
    }
    // Files encrypted by the local file system are refused unless the test option is set.
    if (encrypted && !TEST_ENABLEEFSSUBFILE.set) {
        TRACE(TR_DELTA,
              "ccShouldDeltaEncode: don't support files encrypted by local file system.\n");
        rc = CC_RC_NOT_ALLOWED;
        return CC_SEND_WHOLE;
    }
    if (excludedFromSubfile(path)) {
        TRACE(TR_DELTA, "ccShouldDeltaEncode: file (%s) excluded from subfile backup.\n", path);
        rc = CC_RC_EXCLUDED;
        return CC_SEND_WHOLE;
    }
    if (fileSize < CC_MIN_FILE) {
        TRACE(TR_DELTA, "ccShouldDeltaEncode: file now too small; size = %d\n",
              static_cast<int>(fileSize));
        rc = CC_RC_TOO_SMALL;
        return CC_SEND_WHOLE;
    }
    if (fileSize >= FOUR_GIB) {
        TRACE(TR_DELTA, "ccShouldDeltaEncode: file now too big; size = %d\n",
              static_cast<int>(fileSize));
        rc = CC_RC_TOO_BIG;
        return CC_SEND_WHOLE;
    }

    ccMutexLock(obj, 1);
    int krc = ccFindKey(obj, path, index);
    ccHashEntry *entry = nullptr;
    // A path not yet cached is the normal first backup: index was filled in by ccFindKey, and the
    // file becomes its first base.
    if (krc == CC_RC_NOT_CACHED) {
        TRACE(TR_DELTA, "ccShouldDeltaEncode: file not cached.\n");
        rc = krc;
        return wholeAsNewBase(obj, nullptr, *index, &rc);
    }
    if (krc == CC_RC_NO_INDEX) {
        TRACE(TR_DELTA, "ccShouldDeltaEncode: no action - no hash entry available.\n");
        rc = krc;
        ccMutexLock(obj, 0);
        return CC_SEND_WHOLE;
    }
    // Any other lookup result is treated as an error: the file still goes whole, but no entry is
    // touched.
    if (krc != CC_RC_FOUND) {
        TRACE(TR_DELTA, "ccShouldDeltaEncode: file not cached.\n");
        rc = krc;
        ccMutexLock(obj, 0);
        return CC_SEND_WHOLE;
    }
    entry = ccGetHashEntry(obj, *index);
    if (entry == nullptr) {
        rc = CC_RC_NO_ENTRY;
        return wholeAsNewBase(obj, nullptr, *index, &rc);
    }
    uint32_t epoch = obj->state->header->epoch;
    // The flag is set below when a delta is chosen. If it is still set at the next decision, the
    // entry is not used for another delta and a fresh base is made.
    if (entry->dirty) {
        TRACE(TR_DELTA, "ccShouldDeltaEncode: dirty entry in hash table.\n");
        rc = CC_RC_DIRTY;
        return wholeAsNewBase(obj, entry, *index, &rc);
    }
    // The stored value is the fraction written by ccUpdateCompression, so a last delta of 40
    // percent of the file gives 0.4 and already reaches the limit. Deltas that large save too
    // little, and a new base is made.
    if (entry->compression >= CC_COMPRESSION_LIMIT) {
        TRACE(TR_DELTA, "ccShouldDeltaEncode: compression value %f exceeds compression limit %f\n",
              static_cast<double>(entry->compression), static_cast<double>(CC_COMPRESSION_LIMIT));
        rc = CC_RC_COMPRESSION_LIMIT;
        return wholeAsNewBase(obj, entry, *index, &rc);
    }
    // Byte-copy bases are normally made only for files up to 3 MiB, but such a file may grow to 6
    // MiB before this forces a new base. It shares its reason code with the compression limit, so
    // rc alone does not tell the two apart.
    if (entry->fileType == CC_CACHED_FILE && fileSize > CC_BYTE_DIFF_MAX) {
        TRACE(TR_DELTA, "ccShouldDeltaEncode: file originally slated for byte diff now too "
                        "large, sending full base\n");
        rc = CC_RC_COMPRESSION_LIMIT;
        return wholeAsNewBase(obj, entry, *index, &rc);
    }
    // A base that carries the cache's current epoch is not used for a delta; the file is sent
    // whole again as a new base.
    if (entry->baseEpoch == epoch) {
        TRACE(TR_DELTA, "ccShouldDeltaEncode: same epoch.\n");
        rc = CC_RC_SAME_EPOCH;
        return wholeAsNewBase(obj, entry, *index, &rc);
    }
    uint32_t scratch[8];
    // Runs last, after the cheaper tests on the entry. It receives the address of entry, so the
    // pointer must be taken as possibly changed afterwards; wholeAsNewBase accepts it null or not.
    if (ccDbMakeConsistent(obj, &entry, hash != nullptr ? hash : scratch) != 0) {
        TRACE(TR_DELTA, "ccShouldDeltaEncode: db inconsistent.\n");
        rc = CC_RC_META_DISAGREES;
        return wholeAsNewBase(obj, entry, *index, &rc);
    }
    rc = 0;
    TRACE(TR_DELTA, "ccShouldDeltaEncode: YES\n");
    // Both flags are set before the mutex is released, so another thread that decides on the same
    // entry meanwhile finds it dirty and does not start a second delta.
    entry->inUse = 1;
    entry->dirty = 1;
    ccMutexLock(obj, 0);
    return CC_SEND_DELTA;
}

// Picks a block size that keeps the hash list, at 32 bytes a block, near 64 KiB. Files up to about
// 8 MiB use 4096-byte blocks: 2048 blocks times 32 is 65536. Larger files get larger blocks: 100
// MiB gives 32 * 104857600 / 65536 + 1 = 51201 before alignment. From 128 MiB on, the cap of 65536
// applies and the list grows with the file.
uint32_t ccGetBlockSize(dcObject *, uint64_t s) {
    uint64_t b = 4096, limit = 65536;
    // A positive test value replaces the starting block size and raises the hash-list target to 1
    // MiB; the cap and the alignment below still apply.
    if (TEST_DELTABLOCKSIZE.set && TEST_DELTABLOCKSIZE.number > 0) {
        b = static_cast<uint64_t>(TEST_DELTABLOCKSIZE.number);
        limit = 1048576;
    }
    uint64_t size = 32 * s / b <= limit ? b : 32 * s / limit + 1;
    if (size > 65536)
        size = 65536;
    if (s <= 65536)
        return static_cast<uint32_t>(size);
    // Aligns the block size with the mapping granularity, since mappings must start on its
    // multiples. With a granularity of 4096, 51201 is rounded down to 49152; with 65536 it is
    // raised to 65536. The upward search ends at the latest when size equals g.
    uint64_t g = dcMapGranularity();
    if (g != 0) {
        if (size > g)
            size = size / g * g;
        else
            while (g % size != 0)
                ++size;
    }
    return static_cast<uint32_t>(size);
}

int ccUpdateCompression(dcObject *obj, uint64_t deltaSize, uint64_t fileSize, int32_t index) {
    ccHashEntry *e = ccGetHashEntry(obj, index);
    if (e == nullptr)
        return CC_RC_BAD_ARGS;
    // Turns the percentage into the fraction that ccShouldDeltaEncode compares with
    // CC_COMPRESSION_LIMIT; 25 percent is stored as 0.25.
    e->compression = static_cast<float>(Percent64(deltaSize, fileSize)) / 100.0f;
    return 0;
}

// ---- Adding a file -----------------------------------------------------------------

int ccAddFile(dcObject *obj, const char *localName, const char *path, const char *sourceName,
              uint8_t flags, uint64_t fileSize, uint16_t attribFlags, uint32_t fsID,
              int32_t index, uint32_t *hash) {
    if (obj == nullptr || obj->state == nullptr || obj->state->header == nullptr ||
        path == nullptr || (localName == nullptr && sourceName == nullptr))
        return CC_RC_BAD_ARGS;
    // For example, attribFlags 0x41 passes both this test and the next one, while 0x42 has the
    // permission bit but a type other than regular.
    if ((attribFlags & CC_ATTR_PERMITTED) == 0) {
        TRACE(TR_DELTA, "ccAddFile: Unable to add file %s to cache; incorrect permissions.\n",
              path);
        return CC_RC_PERMISSION;
    }
    if ((attribFlags & CC_ATTR_TYPE_MASK) != CC_ATTR_REGULAR) {
        TRACE(TR_DELTA, "ccAddFile: Unable to add file %s to cache; invalid file type.\n", path);
        return CC_RC_NOT_REGULAR;
    }
    if (fileSize < CC_MIN_FILE) {
        TRACE(TR_DELTA, "ccAddFile: Unable to add file %s to cache; file too small.\n", path);
        return CC_RC_TOO_SMALL;
    }
    bool block;
    uint64_t cacheSize = obj->state->header->cacheSize;
    // The test limit is in KiB. Zero or a negative number becomes a limit of 0, which makes each
    // file that got this far a block file.
    if (TEST_BLOCKLIMIT.set) {
        uint64_t limit = static_cast<uint64_t>(TEST_BLOCKLIMIT.number > 0 ? TEST_BLOCKLIMIT.number
                                                                          : 0) *
                         1024;
        block = fileSize > limit;
        if (block)
            TRACE(TR_DELTA, "ccAddFile: blocking file: external  cache boundry = %d.%d\n",
                  int(limit >> 32), int(limit & 0xFFFFFFFFu));
    } else {
        // A byte copy takes as much cache as the file itself, so it is allowed only up to a third
        // of the cache and never above 3 MiB. A 6 MiB cache gives a boundary of 2 MiB; from 9 MiB
        // on, the 3 MiB cap applies.
        uint64_t boundary = cacheSize / 3;
        if (boundary > BOUNDARY_MAX)
            boundary = BOUNDARY_MAX;
        block = fileSize > boundary;
        if (block)
            TRACE(TR_DELTA, "ccAddFile: blocking file: cacheBoundry = %d.%d\n",
                  int(boundary >> 32), int(boundary & 0xFFFFFFFFu));
    }
    uint64_t largest = TEST_SUBFILE4G.set ? 4294967295ull : TWO_GIB;
    if (fileSize > largest) {
        TRACE(TR_DELTA, "ccAddFile: Unable to add file %s to cache; file too large.\n", path);
        return CC_RC_TOO_BIG;
    }
    TRACE(TR_DELTA, "ccAddFile: processing %s with method: %s\n", path,
          block ? "block differential" : "byte differential");

    ccMutexLock(obj, 1);
    ccHashEntry *old = ccGetHashEntry(obj, index);
    // A slot whose pathLen is 0 counts as free. Replacing an existing base therefore needs
    // CC_ADD_OVERWRITE, and the old entry is destroyed before space is computed for the new one.
    if (old != nullptr && old->pathLen != 0) {
        if ((flags & CC_ADD_OVERWRITE) == 0) {
            TRACE(TR_DELTA, "ccAddFile: Hash key %#8.8x already exists; overwrite not specified.\n",
                  static_cast<unsigned>(index));
            ccMutexLock(obj, 0);
            return CC_RC_FOUND;
        }
        int drc = ccLruDestroyVictim(obj, index, nullptr, 1);
        if (drc != 0) {
            TRACE(TR_DELTA, "ccAddFile: Error %d removing key %#8.8x\n", drc,
                  static_cast<unsigned>(index));
            ccMutexLock(obj, 0);
            return CC_RC_OVERWRITE;
        }
    }
    uint32_t blockSize = block ? ccGetBlockSize(obj, fileSize) : 0;
    // Predicts the size of the base. A block file holds a 4-byte block size and 32 bytes for each
    // started block: 8 MiB in 4096-byte blocks needs 32 * 2048 + 4 = 65540 bytes. This must match
    // what ccBlockCache writes.
    uint64_t need = block ? 32 * ((fileSize + blockSize - 1) / blockSize) + 4 : fileSize;
    uint64_t more = ccLruSpaceNeeded(obj, need);
    if (more > 0) {
        // Only traced here; whether the add goes on is decided by the result of ccReclaim.
        if (need > cacheSize)
            TRACE(TR_DELTA, "ccAddFile: File needs more space than available on cache.\n");
        int rrc = ccReclaim(obj, more);
        if (rrc != 0) {
            TRACE(TR_DELTA, "ccAddFile: Error %d in ccReclaim().\n", rrc);
            ccMutexLock(obj, 0);
            return rrc;
        }
    }
    // The entry is created before its base exists, so each later failure of the copy or the meta
    // file has to destroy it again.
    int rc = ccNewEntry(obj, path, fileSize, fsID, index);
    ccMutexLock(obj, 0);
    if (rc != 0)
        return rc;
    TRACE(TR_DELTA, "ccAddFile: added new hash key: %#8.8x for path: %s\n",
          static_cast<unsigned>(index), path);

    const char *source = sourceName != nullptr && sourceName[0] != '\0' ? sourceName : localName;
    uint64_t baseSize = 0;
    // Runs without the mutex, because reading a large file would otherwise hold up the other users
    // of the cache.
    rc = block ? ccBlockCopy(obj, index, fileSize, source, &baseSize)
               : ccCopy(obj, index, source, &baseSize);
    if (rc != 0) {
        if (block)
            TRACE(TR_DELTA, "ccAddFile: Error %d from ccBlockCopy().\n", rc);
        else
            TRACE(TR_DELTA, "ccAddFile: Unable to copy file %s into client cache.\n", source);
        ccMutexLock(obj, 1);
        if (ccLruDestroyVictim(obj, index, nullptr, 0) != 0)
            TRACE(TR_DELTA, "ccAddFile: Failed to clean database entry for file %s\n", path);
        ccMutexLock(obj, 0);
        return rc;
    }
    ccMutexLock(obj, 1);
    // The entry is fetched and verified again because other threads could change the table during
    // the unlocked copy. An entry pointer from before the copy must not be reused here.
    ccHashEntry *e = ccGetHashEntry(obj, index);
    if (!ccVerifyHashEntry(obj, index, path, e)) {
        TRACE(TR_DELTA, "ccAddFile: entry at key %#8.8x no longer valid.\n",
              static_cast<unsigned>(index));
        ccMutexLock(obj, 0);
        return CC_RC_INCONSISTENT;
    }
    // The bytes are counted only now, with the size actually written, which can be below the
    // estimate if the source shrank.
    ccIncrCacheField(obj, CC_OP_ADD, CC_FIELD_BYTES_USED, baseSize);
    e->fileType = block ? CC_BLOCKED_FILE : CC_CACHED_FILE;
    e->baseSize = baseSize;
    ccMutexLock(obj, 0);

    uint32_t scratch[8];
    // Has to follow the finished base, because it hashes that file. The scratch array stands in
    // for a null hash, which ccUpdateMetaFile would reject.
    rc = ccUpdateMetaFile(obj, index, hash != nullptr ? hash : scratch);
    if (rc != 0) {
        TRACE(TR_DELTA, "ccAddFile: Error %d updating metafile for key %d\n", rc, index);
        ccMutexLock(obj, 1);
        ccLruDestroyVictim(obj, index, nullptr, 0);
        ccMutexLock(obj, 0);
    }
    return rc;
}

// ---- Base files --------------------------------------------------------------------

int ccCopy(dcObject *obj, int32_t index, const char *source, uint64_t *size) {
    if (source == nullptr || size == nullptr)
        return CC_RC_BAD_ARGS;
    *size = 0;
    char base[CC_LOCAL_NAME_MAX];
    int rc = ccGetLocalName(obj, index, CC_NAME_BASE, base, sizeof base);
    if (rc != 0)
        return rc;
    int orc = 0;
    // O_TRUNC discards a base already under this name, and O_NOFOLLOW refuses a symbolic link as
    // the final path component. The old content is gone even if the source then fails to open.
    int dst = dcOpen(base, O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW, CACHE_FILE_MODE, &orc);
    if (dst < 0) {
        TRACE(TR_DELTA, "CcCopyFile: Unable to open file %s for copy.\n", base);
        return orc;
    }
    int src = dcOpen(source, O_RDONLY, 0, &orc);
    if (src < 0) {
        TRACE(TR_DELTA, "CcCopyFile: Unable to open file %s for copy.\n", source);
        psFileClose(dst);
        psFileRemove(base, nullptr);
        return orc;
    }
    auto *piece = static_cast<uint8_t *>(VUD_MALLOC(COPY_PIECE));
    rc = piece == nullptr ? CC_RC_NO_MEMORY : 0;
    while (rc == 0) {
        int rrc = 0;
        uint64_t n = dcReadFull(src, piece, COPY_PIECE, &rrc);
        if (rrc != 0) {
            rc = CC_RC_COPY_ERROR;
            break;
        }
        // Reading stops at the end of the file and not at a size given beforehand, so *size
        // reports what was really copied.
        if (n == 0)
            break;
        if (dcWriteAll(dst, piece, n) != 0) {
            rc = CC_RC_COPY_ERROR;
            break;
        }
        *size += n;
    }
    VUD_FREE(piece);
    psFileClose(src);
    psFileClose(dst);
    // A partial base is removed and reported as 0 bytes, so the caller never counts or hashes it.
    if (rc != 0) {
        psFileRemove(base, nullptr);
        *size = 0;
    }
    return rc;
}

// Writes the block size as 4 bytes, then one 32-byte hash per block in file order, so the hash of
// block i starts at offset 4 + 32 * i. Any failure after the output is opened removes that file
// and sets *size back to 0.
int ccBlockCache(dcObject *obj, uint32_t blockSize, const char *source, const char *blockFile,
                 uint64_t fileSize, uint64_t *size) {
    if (source == nullptr || blockFile == nullptr || size == nullptr || blockSize == 0)
        return CC_RC_BAD_ARGS;
    *size = 0;
    int orc = 0;
    // Unlike ccCopy, this requires that the file does not exist yet: O_EXCL makes the open fail,
    // and the existing file is left as it was.
    int out = dcOpen(blockFile, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW, CACHE_FILE_MODE, &orc);
    if (out < 0) {
        TRACE(TR_DELTA, "ccBlockCache: Failed to open file %s for block cache operation.",
              blockFile);
        return orc;
    }
    int in = dcOpen(source, O_RDONLY, 0, &orc);
    int rc = in < 0 ? orc : 0;
    uint64_t actual = 0;
    // A file that grew is hashed only up to the size the caller gave, which keeps the result
    // within the space reserved for it.
    if (rc == 0 && (rc = dcFdSize(in, &actual)) == 0 && actual < fileSize)
        fileSize = actual; // never map past the end of a file that shrank
    uint8_t word[4];
    put32(word, blockSize);
    if (rc == 0 && dcWriteAll(out, word, 4) != 0) {
        TRACE(TR_DELTA, "%s(): ERROR dsFileWrite() bytes '%d' != blocksize '%d' rc=%d\n",
              "ccBlockCache", 0, 4, CC_RC_WRITE);
        rc = CC_RC_WRITE;
    }
    if (rc == 0)
        *size = 4;
    // Blocks are counted afresh from the start of each window, so the window has to be a multiple
    // of blockSize. Otherwise a short block would fall in the middle of the file and shift the
    // later records.
    uint32_t window = ccGetMappingSize(obj, blockSize, fileSize);
    for (uint64_t at = 0; rc == 0 && at < fileSize; at += window) {
        uint64_t len = fileSize - at < window ? fileSize - at : window;
        dcFileView view;
        if (dcMapView(in, at, len, &view) != 0) {
            rc = CC_RC_MAP;
            break;
        }
        for (uint64_t b = 0; b < len; b += blockSize) {
            // The last block may be short and is hashed over its real length, without padding: a
            // 10000-byte file in 4096-byte blocks ends with one of 1808 bytes.
            uint32_t n = static_cast<uint32_t>(len - b < blockSize ? len - b : blockSize);
            uint32_t state[8];
            dsHashInitState(state);
            dsHash32(view.data + b, n, state);
            TRACE(TR_DELTASTAT, "ccBlockCache: generated checksum: %#8.8x %#8.8x ... %#8.8x\n",
                  state[0], state[1], state[7]);
            uint8_t rec[32];
            for (int w = 0; w < 8; ++w)
                put32(rec + 4 * w, state[w]);
            if (dcWriteAll(out, rec, sizeof rec) != 0) {
                TRACE(TR_DELTA, "%s(): ERROR dsFileWrite() bytes '%d' != state '%d' rc=%d\n",
                      "ccBlockCache", 0, 32, CC_RC_WRITE);
                rc = CC_RC_WRITE;
                // Leaves only the block loop, so the window is still unmapped below; the outer
                // loop then stops because rc is set.
                break;
            }
            *size += 32;
        }
        dcUnmapView(&view);
    }
    if (in >= 0)
        psFileClose(in);
    psFileClose(out);
    if (rc != 0) {
        psFileRemove(blockFile, nullptr);
        *size = 0;
    }
    return rc;
}

int ccBlockCopy(dcObject *obj, int32_t index, uint64_t fileSize, const char *source,
                uint64_t *size) {
    char base[CC_LOCAL_NAME_MAX];
    if (ccGetLocalName(obj, index, CC_NAME_BASE, base, sizeof base) != 0)
        return CC_RC_BASE_NAME;
    // The block size is computed again from fileSize, so the caller must pass the same size it
    // used to reserve space, or the reservation and the written file differ.
    int rc = ccBlockCache(obj, ccGetBlockSize(obj, fileSize), source, base, fileSize, size);
    if (rc != 0)
        TRACE(TR_DELTA, "ccBlockCopy: Error %d from ccBlockCache().\n", rc);
    return rc;
}

// Hashes a whole file through a single mapping into the 8 words at hash. For a blocked base this
// covers the stored list of block hashes, not the user's file.
int ccHashFile(dcObject *, const char *path, uint32_t *hash) {
    if (path == nullptr || hash == nullptr)
        return CC_RC_BAD_ARGS;
    int orc = 0;
    int fd = dcOpen(path, O_RDONLY, 0, &orc);
    if (fd < 0)
        return orc;
    dcFileView view;
    uint64_t size = 0;
    int rc = mapWhole(fd, &view, &size);
    if (rc == 0) {
        dsHashInitState(hash);
        dsHash64(view.data, size, hash);
    }
    dcUnmapView(&view);
    psFileClose(fd);
    return rc;
}

// Writes the record that ccVerifyMetaFile reads back: magic at 0, the base's hash at 4, baseEpoch
// at 36, path length at 40 and the path from 44, without a terminator. The base must be complete
// and the entry filled in before the call.
int ccUpdateMetaFile(dcObject *obj, int32_t index, uint32_t *hash) {
    if (hash == nullptr)
        return CC_RC_BAD_ARGS;
    char meta[CC_LOCAL_NAME_MAX], base[CC_LOCAL_NAME_MAX];
    int rc = ccGetLocalName(obj, index, CC_NAME_META, meta, sizeof meta);
    if (rc == 0)
        rc = ccGetLocalName(obj, index, CC_NAME_BASE, base, sizeof base);
    if (rc != 0)
        return rc;
    uint64_t oldSize = 0;
    if ((rc = ccGetFileSize(obj, meta, &oldSize)) != 0) {
        TRACE(TR_DELTA, "ccUpdateMetaFile: unable to get file size of %s\n", meta);
        return rc;
    }
    // Truncates the old record before the base is hashed. If a later step fails, the empty file
    // that remains cannot pass ccVerifyMetaFile, which finds no magic in it.
    int fd = dcOpen(meta, O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW, CACHE_FILE_MODE, &rc);
    if (fd < 0) {
        TRACE(TR_DELTA, "ccUpdateMetaFile: unable to open meta file %s\n", meta);
        return rc;
    }
    if ((rc = ccHashFile(obj, base, hash)) != 0) {
        TRACE(TR_DELTA, "ccUpdateMetaFile: Unable to hash flie %s\n", base);
        psFileClose(fd);
        return rc;
    }
    ccHashEntry *e = ccGetHashEntry(obj, index);
    if (e == nullptr || e->pathName == nullptr) {
        psFileClose(fd);
        return CC_RC_META_NO_ENTRY;
    }
    // 44 bytes of header, the path and 3 trailing bytes that stay zero from the calloc. A pathLen
    // of 4 gives 51 bytes; the reader stops after the path and ignores the last three.
    size_t total = 47 + size_t(e->pathLen);
    auto *rec = static_cast<uint8_t *>(VUD_CALLOC(1, total));
    if (rec == nullptr) {
        psFileClose(fd);
        return CC_RC_NO_MEMORY;
    }
    memcpy(rec, META_MAGIC, 4);
    for (int w = 0; w < 8; ++w)
        put32(rec + 4 + 4 * w, hash[w]);
    put32(rec + 36, e->baseEpoch);
    put32(rec + 40, e->pathLen);
    memcpy(rec + 44, e->pathName, e->pathLen);
    uint64_t written = 0;
    if (dcWriteAll(fd, rec, total, &written) != 0) {
        TRACE(TR_DELTA, "%s(): ERROR dsFileWrite() written %d != bytes '%d', rc=%d\n",
              "ccUpdateMetaFile", static_cast<int>(written), static_cast<int>(total), CC_RC_WRITE);
        rc = CC_RC_WRITE;
    }
    VUD_FREE(rec);
    psFileClose(fd);
    return rc;
}

// Hashes the base afresh and compares hash, epoch and path with the meta file. The caller's hash
// is filled before the meta file is opened, so it holds the base's current hash even when the
// comparison fails.
int ccVerifyMetaFile(dcObject *obj, ccHashEntry *entry, uint32_t *hash) {
    if (entry == nullptr || hash == nullptr)
        return CC_RC_BAD_ARGS;
    char meta[CC_LOCAL_NAME_MAX], base[CC_LOCAL_NAME_MAX];
    int rc = ccGetLocalName(obj, entry->index, CC_NAME_BASE, base, sizeof base);
    if (rc == 0)
        rc = ccGetLocalName(obj, entry->index, CC_NAME_META, meta, sizeof meta);
    if (rc != 0)
        return rc;
    if ((rc = ccHashFile(obj, base, hash)) != 0)
        return rc;
    int orc = 0;
    int fd = dcOpen(meta, O_RDONLY, 0, &orc);
    if (fd < 0)
        return CC_RC_BAD_ARGS;
    uint8_t head[44];
    int rrc = 0;
    uint64_t n = dcReadFull(fd, head, sizeof head, &rrc);
    // Magic is judged before length: 4 or more wrong bytes, or fewer than 4 bytes at all, give
    // CC_RC_META_MAGIC, while 4 to 43 bytes with the right magic give CC_RC_META_SHORT.
    if (n >= 4 && memcmp(head, META_MAGIC, 4) != 0) {
        psFileClose(fd);
        return CC_RC_META_MAGIC;
    }
    if (n != sizeof head) {
        psFileClose(fd);
        return n < 4 ? CC_RC_META_MAGIC : CC_RC_META_SHORT;
    }
    uint32_t length = get32(head + 40);
    // The length comes from the file, so it is bounded before it sizes an allocation; a damaged
    // record could otherwise ask for up to 4 GiB.
    if (length > 0xFFFF) {
        psFileClose(fd);
        return CC_RC_META_SHORT;
    }
    auto *stored = static_cast<char *>(VUD_MALLOC(size_t(length) + 1));
    if (stored == nullptr) {
        psFileClose(fd);
        return CC_RC_NO_MEMORY;
    }
    n = dcReadFull(fd, stored, length, &rrc);
    psFileClose(fd);
    if (n != length) {
        VUD_FREE(stored);
        return CC_RC_META_SHORT;
    }
    // The lengths are compared before memcmp, so it never reads past the end of the entry's path.
    bool same = get32(head + 36) == entry->baseEpoch && length == entry->pathLen &&
                entry->pathName != nullptr && memcmp(stored, entry->pathName, length) == 0;
    for (int w = 0; w < 8 && same; ++w)
        same = get32(head + 4 + 4 * w) == hash[w];
    VUD_FREE(stored);
    return same ? 0 : CC_RC_META_DISAGREES;
}

int CcRemoveFile(dcObject *obj, int32_t index, int kind) {
    if (kind != 0 && kind != 1)
        return CC_RC_BAD_ARGS;
    char name[CC_LOCAL_NAME_MAX];
    int rc = ccGetLocalName(obj, index, kind == 0 ? CC_NAME_META : CC_NAME_BASE, name, sizeof name);
    if (rc != 0)
        return rc;
    uint64_t size = 0;
    // The size has to be read before the removal, since it is what gets subtracted from bytes used
    // afterwards.
    ccGetFileSize(obj, name, &size);
    rc = psFileRemove(name, nullptr);
    if (rc == 104) // nothing there to remove
        return 0;
    // On a failed removal the file may still take up space, so bytes used stays unchanged.
    if (rc != 0) {
        TRACE(TR_DELTA, "Remove File: Failed to remove file %s\n", name);
        return CC_RC_REMOVE_FAILED;
    }
    ccIncrCacheField(obj, CC_OP_SUBTRACT, CC_FIELD_BYTES_USED, size);
    return 0;
}

int ccRemoveFiles(dcObject *obj, int32_t index) {
    // The meta file goes first, and the base is kept if that fails. A failure in between thus
    // leaves a base without its meta file, not a meta file that vouches for a missing base.
    int rc = CcRemoveFile(obj, index, 0);
    if (rc != 0)
        return rc;
    return CcRemoveFile(obj, index, 1);
}
