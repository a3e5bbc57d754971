/*
 * Keeps the in-memory index of a disk cache and writes it to and reads it from one database file.
 * A path hashes to two candidate slots of a fixed table: ccFindKey picks one, ccAllocateHashEntry
 * puts a blank entry there, and ccNewEntry fills it and links it at the top of the LRU stack. The
 * stack is a doubly linked list made of table indexes, with -1 as its end, so it can be stored as
 * it is. Space is won back from the bottom of the stack. ccDbLoad rebuilds table and stack from
 * the file and leaves the file open; ccDbSave needs that open handle, writes the entries in stack
 * order and closes it.
 */
#include "transforms/subfile_cache_db.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "foundation/guarded_memory.h"
#include "messages/trace.h"
#include "platform/file_primitives.h"
#include "platform/stdio_wrappers.h"
#include "transforms/delta_io.h"
#include "transforms/subfile_decision.h"

static const char trSrcFile[] = __FILE_NAME__;

namespace {

// The database file can be read and written by its owner alone.
constexpr unsigned DB_MODE = 0600;

// The put and get helpers move integers one byte at a time, lowest byte first, so the file form
// depends on neither the host's byte order nor its alignment: 0x1234 is stored as 34 12.
void put16(uint8_t *p, uint16_t v) {
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
}
void put32(uint8_t *p, uint32_t v) {
    for (int i = 0; i < 4; ++i)
        p[i] = uint8_t(v >> (8 * i));
}
void put64(uint8_t *p, uint64_t v) {
    for (int i = 0; i < 8; ++i)
        p[i] = uint8_t(v >> (8 * i));
}
uint16_t get16(const uint8_t *p) { return uint16_t(p[0] | (p[1] << 8)); }
uint32_t get32(const uint8_t *p) {
    // Each byte is widened to unsigned before its shift; shifting a plain int left by 24 could run
    // into the sign bit.
    return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}
uint64_t get64(const uint8_t *p) { return uint64_t(get32(p)) | (uint64_t(get32(p + 4)) << 32); }

ccDbHeader *hdr(dcObject *obj) {
    return obj != nullptr && obj->state != nullptr ? obj->state->header : nullptr;
}

// The sign is tested before the cast, so the end marker -1 counts as outside the table and does
// not turn into a huge unsigned index.
bool inTable(dcObject *obj, int32_t index) {
    ccDbHeader *h = hdr(obj);
    return h != nullptr && index >= 0 && static_cast<uint32_t>(index) < h->tableSize;
}

// Null means either an index outside the table or a slot with no entry. List code relies on this
// and passes next and prev straight in, since -1 simply gives null.
ccHashEntry *slot(dcObject *obj, int32_t index) {
    if (!inTable(obj, index) || obj->state->table == nullptr)
        return nullptr;
    return obj->state->table[index];
}

// Releases memory only. The table slot and the LRU links that name the entry are the caller's to
// clear.
void freeEntry(ccHashEntry *e) {
    if (e == nullptr)
        return;
    VUD_FREE(e->pathName);
    VUD_FREE(e);
}

// A pathLen of 0 marks an entry that was allocated but not yet filled, and it matches no path.
// Comparing the lengths first keeps memcmp within both names.
bool samePath(const ccHashEntry *e, const char *path, size_t len) {
    return e != nullptr && e->pathLen != 0 && e->pathLen == len && e->pathName != nullptr &&
           memcmp(e->pathName, path, len) == 0;
}

// Records a file system id once, appending it at the end of the list. If no node can be allocated
// the id is silently left out, as the function has no result to report it with.
void addFsId(ccCacheState *st, uint32_t fsID) {
    ccFsIdNode *last = nullptr;
    for (ccFsIdNode *n = st->fsList; n != nullptr; n = n->next) {
        if (n->fsID == fsID)
            return;
        last = n;
    }
    // The list's first node takes the first id.
    if (st->fsList != nullptr && st->fsList->next == nullptr && st->fsList->fsID == 0) {
        st->fsList->fsID = fsID;
        return;
    }
    auto *n = static_cast<ccFsIdNode *>(VUD_CALLOC(1, sizeof(ccFsIdNode)));
    if (n == nullptr)
        return;
    n->fsID = fsID;
    if (last != nullptr)
        last->next = n;
    else
        st->fsList = n;
}

// Removes the entry's base and meta files, each subtracted from bytes used
// once; *freed (may be null) the bytes removed.
int removeFilesCounting(dcObject *obj, int32_t index, uint64_t *freed) {
    char name[CC_LOCAL_NAME_MAX];
    uint64_t total = 0, size = 0;
    // The sizes have to be taken before ccRemoveFiles runs, because afterwards there is nothing
    // left to measure. A file whose name or size can't be obtained adds nothing to the total.
    if (ccGetLocalName(obj, index, CC_NAME_META, name, sizeof name) == 0 &&
        ccGetFileSize(obj, name, &size) == 0)
        total += size;
    if (ccGetLocalName(obj, index, CC_NAME_BASE, name, sizeof name) == 0 &&
        ccGetFileSize(obj, name, &size) == 0)
        total += size;
    int rc = ccRemoveFiles(obj, index);
    if (freed != nullptr)
        *freed = total;
    return rc;
}

// Writes all of buffer at offset.
int writeAt(int fd, const void *buffer, size_t length, uint64_t offset) {
    const auto *p = static_cast<const uint8_t *>(buffer);
    while (length > 0) {
        // pwrite may take fewer bytes than asked, so pointer, length and offset advance by what
        // was written and the loop goes on. A signal interruption is retried; a result of zero
        // counts as failure, which keeps the loop from spinning.
        ssize_t n = pwrite(fd, p, length, static_cast<off_t>(offset));
        if (n <= 0) {
            if (n < 0 && errno == EINTR)
                continue;
            return CC_RC_DB_WRITE;
        }
        p += n;
        length -= static_cast<size_t>(n);
        offset += static_cast<uint64_t>(n);
    }
    return 0;
}

} // namespace

// ---- File forms ------------------------------------------------------------------

void ccEncodeHeader(const ccDbHeader *h, uint8_t out[CC_DB_HEADER_SIZE]) {
    // Clearing first gives the unused bytes 2 and 3 a fixed value. The fields then fill offsets 0
    // to 39, and ccDecodeHeader has to use the same offsets.
    memset(out, 0, CC_DB_HEADER_SIZE);
    put16(out + 0, h->version);
    put32(out + 4, h->recordCount);
    put32(out + 8, h->tableSize);
    put64(out + 12, h->cacheSize);
    put64(out + 20, h->bytesUsed);
    put32(out + 28, h->epoch);
    put32(out + 32, static_cast<uint32_t>(h->lruTop));
    put32(out + 36, static_cast<uint32_t>(h->lruBottom));
}

// Only unpacks; range and version checks are left to ccDbLoad. The two stack ends are cast back to
// signed, so a stored 0xFFFFFFFF becomes -1, the empty stack.
void ccDecodeHeader(const uint8_t in[CC_DB_HEADER_SIZE], ccDbHeader *h) {
    h->version = get16(in + 0);
    h->recordCount = get32(in + 4);
    h->tableSize = get32(in + 8);
    h->cacheSize = get64(in + 12);
    h->bytesUsed = get64(in + 20);
    h->epoch = get32(in + 28);
    h->lruTop = static_cast<int32_t>(get32(in + 32));
    h->lruBottom = static_cast<int32_t>(get32(in + 36));
}

// Writes the fixed part of a record. The path is not included, only its length: ccDbSave writes
// the name's bytes right after this block, without a terminator. Bytes 21 to 23 and 50 to 51 are
// unused and stay zero.
void ccEncodeEntry(const ccHashEntry *e, uint8_t out[CC_ENTRY_DISK_SIZE]) {
    memset(out, 0, CC_ENTRY_DISK_SIZE);
    uint32_t ratio;
    // The float is stored by its bit pattern, so it comes back exactly, with no conversion or
    // rounding.
    memcpy(&ratio, &e->compression, 4);
    put32(out + 0, static_cast<uint32_t>(e->index));
    put32(out + 4, static_cast<uint32_t>(e->next));
    put32(out + 8, static_cast<uint32_t>(e->prev));
    put32(out + 12, ratio);
    put32(out + 16, e->fsID);
    out[20] = e->fileType;
    put32(out + 24, e->dirty);
    put32(out + 28, e->baseEpoch);
    put64(out + 32, e->baseSize);
    put64(out + 40, e->fileBytes);
    put16(out + 48, e->pathLen);
    put32(out + 52, e->inUse);
}

// Leaves pathName alone. The caller has to allocate pathLen + 1 bytes and read the name that
// follows the record.
void ccDecodeEntry(const uint8_t in[CC_ENTRY_DISK_SIZE], ccHashEntry *e) {
    uint32_t ratio = get32(in + 12);
    e->index = static_cast<int32_t>(get32(in + 0));
    e->next = static_cast<int32_t>(get32(in + 4));
    e->prev = static_cast<int32_t>(get32(in + 8));
    memcpy(&e->compression, &ratio, 4);
    e->fsID = get32(in + 16);
    e->fileType = in[20];
    e->dirty = get32(in + 24);
    e->baseEpoch = get32(in + 28);
    e->baseSize = get64(in + 32);
    e->fileBytes = get64(in + 40);
    e->pathLen = get16(in + 48);
    e->inUse = get32(in + 52);
}

// ---- Keys and entries --------------------------------------------------------------

uint32_t ccPathHash(const char *path) {
    uint32_t h = 0;
    // Bytes are read as unsigned so that characters above 0x7F give the same hash whether or not
    // plain char is signed.
    for (const auto *p = reinterpret_cast<const unsigned char *>(path); *p != 0; ++p) {
        // Shifts four bits per character and folds the top four bits back in lower down, so the
        // result stays below 2^28. For "ab" it is 97 * 16 + 98 = 1650. Stored entries keep the
        // index they got from this hash, so changing it would leave the entries of existing
        // databases where lookups no longer probe.
        h = h * 16 + *p;
        uint32_t g = h & 0xF0000000u;
        if (g != 0) {
            h ^= g;
            h ^= g >> 8;
        }
    }
    return h;
}

// Looks at two slots only and never moves an entry, so a path whose two slots are held by other
// files can't be cached. Nothing is reserved by the call: the index returned for an uncached path
// stays free only until someone allocates it.
int ccFindKey(dcObject *obj, const char *path, int32_t *index) {
    ccDbHeader *h = hdr(obj);
    if (path == nullptr || index == nullptr || h == nullptr || obj->state->table == nullptr)
        return CC_RC_BAD_ARGS;
    // Two slots at least: the first probe is taken modulo N - 1.
    if (static_cast<int32_t>(h->tableSize) <= 1)
        return CC_RC_BAD_ARGS;
    uint32_t n = h->tableSize;
    size_t len = strlen(path);
    // With "ab" (hash 1650, length 2) and 1024 slots, k1 is 1650 % 1023 = 627 and k2 is (628 * 2 +
    // 627) % 1024 = 859. The two may coincide, in which case the path simply has one slot.
    uint32_t k1 = ccPathHash(path) % (n - 1);
    uint32_t k2 = ((k1 + 1) * static_cast<uint32_t>(len) + k1) % n;
    ccHashEntry *e1 = obj->state->table[k1];
    ccHashEntry *e2 = obj->state->table[k2];
    if (e1 == nullptr && e2 == nullptr) {
        *index = static_cast<int32_t>(k1);
        return CC_RC_NOT_CACHED;
    }
    // Both slots are searched for the path before a free one is offered. The file may sit in its
    // second slot while the first has since been emptied, and taking the hole at once would enter
    // the same path twice.
    if (samePath(e1, path, len)) {
        *index = static_cast<int32_t>(k1);
        return CC_RC_FOUND;
    }
    if (samePath(e2, path, len)) {
        *index = static_cast<int32_t>(k2);
        return CC_RC_FOUND;
    }
    // A blank entry that is allocated but not filled counts as taken here, because the test is on
    // the pointer and not on pathLen.
    if (e2 != nullptr) {
        if (e1 != nullptr) {
            TRACE(TR_DELTA, "ccFindKey: unable to add key for %s\n", path);
            TRACE(TR_DELTA, "           keys attempted: %#8.8x %#8.8x\n", k1, k2);
            return CC_RC_NO_INDEX;
        }
        TRACE(TR_DELTA, "ccFindKey: taking first key (hole) for %s\n", path);
        *index = static_cast<int32_t>(k1);
        return CC_RC_NOT_CACHED;
    }
    TRACE(TR_DELTA, "ccFindKey: taking second key (collision) for %s\n", path);
    *index = static_cast<int32_t>(k2);
    return CC_RC_NOT_CACHED;
}

// Puts a zeroed entry into a free slot. Its pathLen of 0 marks it as blank, and it is not on the
// LRU stack until ccNewEntry fills it.
int ccAllocateHashEntry(dcObject *obj, int32_t index) {
    if (!inTable(obj, index) || obj->state->table == nullptr)
        return CC_RC_BAD_ARGS;
    if (obj->state->table[index] != nullptr) {
        TRACE(TR_DELTA, "ccAllocateHashEntry: item %#8.8x is not empty.\n",
              static_cast<unsigned>(index));
        return CC_RC_BAD_ARGS;
    }
    auto *e = static_cast<ccHashEntry *>(VUD_CALLOC(1, sizeof(ccHashEntry)));
    if (e == nullptr)
        return CC_RC_NO_MEMORY;
    e->index = index;
    // Zero is a valid index, so the links left by calloc have to be set to the end marker
    // explicitly.
    e->next = e->prev = -1;
    obj->state->table[index] = e;
    return 0;
}

// Turns the blank entry made by ccAllocateHashEntry into a live one and makes it the most recently
// used. It refuses an entry that already has a path, so replacing a file means removing its entry
// first.
int ccNewEntry(dcObject *obj, const char *path, uint64_t size, uint32_t fsID, int32_t index) {
    ccHashEntry *e = slot(obj, index);
    if (e == nullptr || path == nullptr)
        return CC_RC_BAD_ARGS;
    if (e->pathLen != 0) {
        TRACE(TR_DELTA, "ccNewEntry: entry at key %#8.8x is not empty.\n",
              static_cast<unsigned>(index));
        return CC_RC_BAD_ARGS;
    }
    size_t len = strlen(path);
    // The length is kept in 16 bits, so a longer path would be cut short; an empty one would look
    // like a blank entry.
    if (len == 0 || len > 0xFFFF)
        return CC_RC_BAD_ARGS;
    // The copy is made before any field changes, so running out of memory leaves the entry blank
    // and usable for another attempt.
    auto *copy = static_cast<char *>(VUD_MALLOC(len + 1));
    if (copy == nullptr)
        return CC_RC_NO_MEMORY;
    memcpy(copy, path, len + 1);
    e->index = index;
    e->compression = 0.0f;
    e->dirty = 1;
    e->baseSize = e->fileBytes = size;
    e->baseEpoch = obj->state->header->epoch;
    e->fsID = fsID;
    e->next = e->prev = -1;
    e->pathLen = static_cast<uint16_t>(len);
    // Marking the entry in use keeps ccReclaim from choosing it until ccMarkEntry clears the flag.
    e->inUse = 1;
    e->pathName = copy;
    return ccLruInsert(obj, index) == 0 ? 0 : CC_RC_LRU_BROKEN;
}

ccHashEntry *ccGetHashEntry(dcObject *obj, int32_t index) {
    return slot(obj, index);
}

// Stores the pointer as given and does not free or unlink what the slot held before. From then on
// the table owns the entry: ccRemoveEntry and ccCleanHashTable will free it together with its
// pathName.
int ccSetHashEntry(dcObject *obj, int32_t index, ccHashEntry *entry) {
    if (!inTable(obj, index) || obj->state->table == nullptr)
        return CC_RC_BAD_ARGS;
    obj->state->table[index] = entry;
    return 0;
}

int ccIsHashEntryEmpty(dcObject *, const ccHashEntry *entry) {
    return entry == nullptr || entry->pathLen == 0 ? 1 : 0;
}

// Answers 1 only if the entry names this very index and this exact path; null arguments give 0.
int ccVerifyHashEntry(dcObject *, int32_t index, const char *path, const ccHashEntry *entry) {
    if (entry == nullptr || path == nullptr || entry->index != index)
        return 0;
    return samePath(entry, path, strlen(path)) ? 1 : 0;
}

// Compares eight 32-bit words, so both arrays must hold at least that many. A null on either side
// counts as unequal, even when both are null.
int ccHashValuesEqual(dcObject *, const uint32_t *a, const uint32_t *b) {
    if (a == nullptr || b == nullptr)
        return 0;
    for (int i = 0; i < 8; ++i)
        if (a[i] != b[i])
            return 0;
    return 1;
}

uint8_t ccGetFileType(dcObject *obj, int32_t index) {
    ccHashEntry *e = slot(obj, index);
    return e != nullptr ? e->fileType : CC_NO_FILE_TYPE;
}

// Frees the entry and empties its slot but touches neither the LRU stack nor the cached files. An
// entry on the stack must go through ccLruRemove first, or its neighbours keep naming an empty
// slot.
int ccRemoveEntry(dcObject *obj, int32_t index) {
    ccHashEntry *e = slot(obj, index);
    if (e == nullptr)
        return CC_RC_BAD_ARGS;
    freeEntry(e);
    obj->state->table[index] = nullptr;
    return 0;
}

int ccKillEntry(dcObject *obj, int32_t index) {
    if (slot(obj, index) == nullptr)
        return CC_RC_BAD_ARGS;
    // Unlinking comes first because it reads the links stored in the entry, which ccRemoveEntry
    // frees. The entry goes even if its files could not be removed; rc then reports that failure.
    ccLruRemove(obj, index);
    int rc = removeFilesCounting(obj, index, nullptr);
    ccRemoveEntry(obj, index);
    return rc;
}

int ccMarkEntry(dcObject *obj, int32_t index, uint8_t op) {
    ccHashEntry *e = slot(obj, index);
    if (e == nullptr)
        return CC_RC_BAD_ARGS;
    switch (op) {
    case CC_MARK_CLEAN: e->dirty = 0; return 0;
    case CC_MARK_DIRTY: e->dirty = 1; return 0;
    case CC_MARK_IN_USE: e->inUse = 1; return 0;
    case CC_MARK_NOT_IN_USE: e->inUse = 0; return 0;
    default: return CC_RC_BAD_ARGS;
    }
}

// Reads the table index back out of a local file name: "/dir/0000001a.base" gives 26. Only the
// range is checked, so the slot at that index may be empty.
int ccPathName2Index(dcObject *obj, const char *localName, int32_t *index) {
    ccDbHeader *h = hdr(obj);
    if (localName == nullptr || index == nullptr || h == nullptr)
        return CC_RC_BAD_ARGS;
    const char *name = strrchr(localName, '/');
    name = name != nullptr ? name + 1 : localName;
    const char *dot = strrchr(name, '.');
    // At least one and at most eight hex digits must precede the last dot; eight digits are what
    // fits into 32 bits without overflow.
    if (dot == nullptr || dot == name || dot - name > 8)
        return CC_RC_BAD_ARGS;
    uint32_t v = 0;
    for (const char *p = name; p < dot; ++p) {
        char c = *p;
        unsigned d;
        if (c >= '0' && c <= '9')
            d = unsigned(c - '0');
        else if (c >= 'a' && c <= 'f')
            d = unsigned(c - 'a' + 10);
        else if (c >= 'A' && c <= 'F')
            d = unsigned(c - 'A' + 10);
        else
            return CC_RC_BAD_ARGS;
        v = v * 16 + d;
    }
    int32_t i = static_cast<int32_t>(v);
    // Eight digits can set the top bit, as in "ffffffff", which turns negative in the cast and is
    // refused here together with indexes past the table.
    if (i < 0 || static_cast<uint32_t>(i) >= h->tableSize)
        return CC_RC_INDEX_RANGE;
    *index = i;
    return 0;
}

int ccMutexLock(dcObject *obj, int lock) {
    if (obj == nullptr || obj->state == nullptr || obj->state->mutex == nullptr)
        return CC_RC_BAD_ARGS;
    return lock != 0 ? pkAcquireMutex(obj->state->mutex) : pkReleaseMutex(obj->state->mutex);
}

// Asking for the name counts as a use: an existing entry moves to the top of the LRU stack, so
// this call changes shared state. The buffer must hold CC_LOCAL_NAME_MAX bytes. The name is also
// formed for a slot without an entry.
int ccBaseName(dcObject *obj, int32_t index, char *out) {
    if (obj == nullptr || out == nullptr || index < 0)
        return CC_RC_BAD_ARGS;
    if (slot(obj, index) != nullptr)
        ccLruMoveToTop(obj, index);
    return ccGetLocalName(obj, index, CC_NAME_BASE, out, CC_LOCAL_NAME_MAX);
}

int ccIsBaseName(const char *name) {
    if (name == nullptr)
        return 0;
    size_t n = strlen(name);
    // The length test keeps name + n - 5 from pointing before the start of a short name.
    return n >= 5 && strcmp(name + n - 5, ".base") == 0 ? 1 : 0;
}

// ---- LRU stack -------------------------------------------------------------------

int ccLruNewStack(dcObject *obj) {
    ccDbHeader *h = hdr(obj);
    if (h == nullptr)
        return CC_RC_BAD_ARGS;
    // Only the two ends are reset; the links inside existing entries stay as they were.
    h->lruTop = h->lruBottom = -1;
    return 0;
}

// Links an entry in as the most recently used one: next leads towards the bottom, prev towards the
// top. The entry must not be on the stack already, since its old links are overwritten without
// repairing its neighbours.
int ccLruInsert(dcObject *obj, int32_t index) {
    ccHashEntry *e = slot(obj, index);
    if (e == nullptr)
        return CC_RC_BAD_ARGS;
    ccDbHeader *h = obj->state->header;
    int32_t oldTop = h->lruTop;
    e->next = oldTop;
    e->prev = -1;
    if (oldTop == -1) {
        h->lruBottom = index;
    } else {
        ccHashEntry *top = slot(obj, oldTop);
        if (top == nullptr)
            return CC_RC_LRU_BROKEN;
        top->prev = index;
    }
    h->lruTop = index;
    return 0;
}

// Joins the entry's two neighbours and moves the stack ends if they named it. With 5, 9, 2 from
// top to bottom, removing 9 sets 5's next to 2 and 2's prev to 5. An entry that is not on the
// stack has -1 links and changes nothing, and an empty slot is no error, so a repeated removal
// does no harm.
int ccLruRemove(dcObject *obj, int32_t index) {
    if (index < 0 || hdr(obj) == nullptr)
        return CC_RC_BAD_ARGS;
    ccHashEntry *e = slot(obj, index);
    if (e == nullptr)
        return 0;
    ccDbHeader *h = obj->state->header;
    if (h->lruTop == index && h->lruBottom == index) {
        h->lruTop = h->lruBottom = -1;
    } else {
        ccHashEntry *next = slot(obj, e->next);
        ccHashEntry *prev = slot(obj, e->prev);
        if (next != nullptr)
            next->prev = e->prev;
        if (prev != nullptr)
            prev->next = e->next;
        if (h->lruTop == index)
            h->lruTop = e->next;
        if (h->lruBottom == index)
            h->lruBottom = e->prev;
    }
    // The cleared prev is what lets ccLruMoveToTop tell an unlinked entry from a linked one.
    e->next = e->prev = -1;
    return 0;
}

int ccLruMoveToTop(dcObject *obj, int32_t index) {
    ccHashEntry *e = slot(obj, index);
    if (e == nullptr)
        return CC_RC_BAD_ARGS;
    ccDbHeader *h = obj->state->header;
    if (h->lruTop == index)
        return 0;
    // The top entry has been dealt with above, so a prev of -1 can only mean that the entry is not
    // linked in.
    if (e->prev == -1) {
        TRACE(TR_DELTA, "ccLruMoveToTop: Hash entry %d not part of LRU stack.\n", index);
        return CC_RC_LRU_BROKEN;
    }
    ccLruRemove(obj, index);
    return ccLruInsert(obj, index);
}

// Follows next from top to bottom and checks that the walk ends exactly at lruBottom with a next
// of -1. The prev links are not looked at; prevLinksMirrorNext covers those.
int ccLruStackIsValid(dcObject *obj) {
    ccDbHeader *h = hdr(obj);
    if (h == nullptr)
        return 0;
    if (h->lruTop == -1 && h->lruBottom == -1)
        return 1;
    int32_t cur = h->lruTop;
    // A sound stack visits no slot twice, so going past tableSize steps proves a cycle, and the
    // bound keeps it from looping forever.
    for (uint32_t steps = 0; steps <= h->tableSize; ++steps) {
        ccHashEntry *e = slot(obj, cur);
        if (e == nullptr || e->index != cur)
            return 0;
        if (cur == h->lruBottom)
            return e->next == -1 ? 1 : 0;
        cur = e->next;
    }
    return 0;
}

uint64_t ccLruSpaceNeeded(dcObject *obj, uint64_t size) {
    ccDbHeader *h = hdr(obj);
    if (h == nullptr)
        return 0;
    // One percent of the cache is held back. For a cache of 1048576 bytes, 1038091 are usable;
    // with 1000000 in use, a file of 50000 needs 11909 bytes reclaimed.
    uint64_t usable = h->cacheSize - h->cacheSize / 100;
    uint64_t want = h->bytesUsed + size;
    return want > usable ? want - usable : 0;
}

// Destroys the least recently used entries until their files add up to the requested size. A
// failure part way does not bring back the entries already destroyed.
int ccReclaim(dcObject *obj, uint64_t size) {
    ccDbHeader *h = hdr(obj);
    if (h == nullptr)
        return CC_RC_BAD_ARGS;
    TRACE(TR_DELTA, "ccRelaim: request to reclaim %d.%d bytes.\n", static_cast<int>(size >> 32),
          static_cast<int>(size & 0xFFFFFFFFu));
    if (size == 0)
        return 0;
    uint64_t freedTotal = 0;
    while (freedTotal < size) {
        // Read afresh for each victim, because the previous one's entry has been freed and its
        // links are gone.
        int32_t cur = h->lruBottom;
        if (cur == -1) {
            TRACE(TR_DELTA, "CcLruVictim: LRU stack is empty.\n");
            return CC_RC_NOTHING_TO_RECLAIM;
        }
        ccHashEntry *e = nullptr;
        for (uint32_t steps = 0;; ++steps) {
            if (cur == -1 || steps > h->tableSize)
                return CC_RC_NOTHING_TO_RECLAIM;
            e = slot(obj, cur);
            if (e == nullptr)
                return CC_RC_LRU_BROKEN;
            // Entries in use are passed over, going upwards from the bottom; if no other is left,
            // nothing can be reclaimed. The step limit ends the walk when the prev links form a
            // cycle.
            if (!e->inUse)
                break;
            cur = e->prev;
        }
        uint64_t freed = 0;
        int rc = ccLruDestroyVictim(obj, cur, &freed, 0);
        if (rc != 0)
            return rc;
        freedTotal += freed;
    }
    return 0;
}

// Unlinks the entry, removes its files and frees it, in that order, because unlinking needs the
// entry's links. The byte count is set even when file removal fails. With reallocate set, the slot
// gets a blank entry that ccNewEntry can fill at once.
int ccLruDestroyVictim(dcObject *obj, int32_t index, uint64_t *freed, int reallocate) {
    if (freed != nullptr)
        *freed = 0;
    if (slot(obj, index) == nullptr)
        return CC_RC_BAD_ARGS;
    ccLruRemove(obj, index);
    uint64_t total = 0;
    int rc = removeFilesCounting(obj, index, &total);
    ccRemoveEntry(obj, index);
    if (freed != nullptr)
        *freed = total;
    if (rc != 0)
        return rc;
    return reallocate ? ccAllocateHashEntry(obj, index) : 0;
}

// ---- Table, epochs, database ---------------------------------------------------

int ccHashInit(dcObject *obj, uint8_t keepStack) {
    ccDbHeader *h = hdr(obj);
    if (h == nullptr || keepStack > 1 || static_cast<int32_t>(h->tableSize) <= 0)
        return CC_RC_BAD_ARGS;
    TRACE(TR_DELTA, "ccHashInit: creating table size: %d\n", static_cast<int>(h->tableSize));
    ccCacheState *st = obj->state;
    if (st->table != nullptr) {
        for (uint32_t i = 0; i < h->tableSize; ++i)
            freeEntry(st->table[i]);
        VUD_FREE(st->table);
        st->table = nullptr;
    }
    st->table = static_cast<ccHashEntry **>(VUD_CALLOC(h->tableSize, sizeof(ccHashEntry *)));
    if (st->table == nullptr)
        return CC_RC_NO_MEMORY;
    // ccDbLoad passes keepStack as 1, because the header it has just read already holds the stack
    // ends that its records will link up to.
    if (keepStack == 0)
        ccLruNewStack(obj);
    return 0;
}

// Frees the table and its entries but leaves the cached files on disk. Setting the pointer to null
// makes slot return null afterwards, so later calls fail cleanly until ccHashInit runs again.
int ccCleanHashTable(dcObject *obj) {
    ccDbHeader *h = hdr(obj);
    if (h == nullptr || obj->state->table == nullptr)
        return CC_RC_BAD_ARGS;
    ccLruNewStack(obj);
    for (uint32_t i = 0; i < h->tableSize; ++i)
        freeEntry(obj->state->table[i]);
    VUD_FREE(obj->state->table);
    obj->state->table = nullptr;
    return 0;
}

int ccNewEpoch(dcObject *obj) {
    ccDbHeader *h = hdr(obj);
    if (h == nullptr)
        return CC_RC_BAD_ARGS;
    // The counter wraps to 1, so counting never arrives at 0.
    h->epoch = h->epoch == 0xFFFFFFFFu ? 1 : h->epoch + 1;
    return 0;
}

namespace {

// Whether every entry of a valid stack names the one before it as its
// previous one: a stored stack whose links disagree would, once an entry is
// unlinked, leave the stack naming entries that are gone.
bool prevLinksMirrorNext(dcObject *obj) {
    ccDbHeader *h = hdr(obj);
    int32_t before = -1;
    int32_t cur = h->lruTop;
    // Carries the index just visited along and demands that the next entry's prev names it; the
    // top entry must have -1. For 5, 9, 2 the expected prev values are -1, 5 and 9.
    for (uint32_t steps = 0; cur != -1 && steps <= h->tableSize; ++steps) {
        ccHashEntry *e = slot(obj, cur);
        if (e == nullptr || e->prev != before)
            return false;
        if (cur == h->lruBottom)
            return true;
        before = cur;
        cur = e->next;
    }
    return cur == -1;
}

} // namespace

// Rebuilds the cache state from the database file, treating its contents as unverified: version,
// table size, record indexes, links and stack are checked, and a failure among the records or the
// stack drops the whole table. The cache's own header is overwritten once the version and size
// pass, so a later failure leaves it changed, with an empty stack.
int ccDbLoad(dcObject *obj, ccDbHeader *header, unsigned headerSize) {
    if (obj == nullptr || obj->state == nullptr || header == nullptr ||
        headerSize != CC_DB_HEADER_SIZE)
        return CC_RC_BAD_ARGS;
    ccCacheState *st = obj->state;
    int orc = 0;
    // O_NOFOLLOW makes the open fail if the database name is a symbolic link.
    int fd = dcOpen(st->dbName, O_RDWR | O_NOFOLLOW, 0, &orc);
    if (fd < 0) {
        TRACE(TR_DELTA, "ccDbLoad: could not open db: %s\n", st->dbName);
        return orc == 104 ? CC_RC_DB_MISSING : orc;
    }
    uint8_t raw[CC_DB_HEADER_SIZE];
    int rrc = 0;
    if (dcReadFull(fd, raw, sizeof raw, &rrc) != sizeof raw) {
        psFileClose(fd);
        return CC_RC_DB_READ;
    }
    ccDbHeader loaded;
    ccDecodeHeader(raw, &loaded);
    if (loaded.version != CC_DB_VERSION) {
        TRACE(TR_DELTA, "ccDbLoad: Incompatible db versions: loaded %d, current %d\n",
              loaded.version, CC_DB_VERSION);
        psFileClose(fd);
        return CC_RC_DB_VERSION;
    }
    TRACE(TR_DELTA, "ccDbLoad: loaded db version %#4.4x\n", loaded.version);
    // The table has one index per KiB of a cache of 1 MiB to 1 GiB; a file
    // that claims any other size was not written by a cache, and its table
    // is never allocated.
    if (loaded.tableSize < CC_MIN_CACHE_SIZE / 1024 || loaded.tableSize > CC_MAX_CACHE_SIZE / 1024) {
        TRACE(TR_DELTA, "ccDbLoad: table size %u is no cache's, db refused.\n",
              static_cast<unsigned>(loaded.tableSize));
        psFileClose(fd);
        return CC_RC_DB_READ;
    }
    ccDbHeader *target = st->header;
    *target = loaded;
    // The stored byte count is not used. It is added up again from the records and the meta files
    // found on disk, starting with the header itself.
    target->bytesUsed = CC_DB_HEADER_SIZE;
    int rc = ccHashInit(obj, 1);
    if (rc != 0) {
        psFileClose(fd);
        return rc;
    }
    for (uint32_t r = 0; r < loaded.recordCount && rc == 0; ++r) {
        uint8_t rec[CC_ENTRY_DISK_SIZE];
        if (dcReadFull(fd, rec, sizeof rec, &rrc) != sizeof rec) {
            rc = CC_RC_DB_READ;
            break;
        }
        auto *e = static_cast<ccHashEntry *>(VUD_CALLOC(1, sizeof(ccHashEntry)));
        if (e == nullptr) {
            rc = CC_RC_NO_MEMORY;
            break;
        }
        ccDecodeEntry(rec, e);
        // The length comes from a 16-bit field, so at most 65536 bytes are allocated, whatever the
        // file claims.
        e->pathName = static_cast<char *>(VUD_MALLOC(size_t(e->pathLen) + 1));
        if (e->pathName == nullptr) {
            freeEntry(e);
            rc = CC_RC_NO_MEMORY;
            break;
        }
        e->pathName[e->pathLen] = '\0';
        bool linksOk = (e->next == -1 || inTable(obj, e->next)) &&
                       (e->prev == -1 || inTable(obj, e->prev));
        // A record is refused if its name is cut short or empty, if its index or links leave the
        // table, or if its slot is taken. The last test also stops a file that repeats an index
        // from leaking the earlier entry. The refused entry is not in the table yet, so it is
        // freed here; ccCleanHashTable below frees the others.
        if (dcReadFull(fd, e->pathName, e->pathLen, &rrc) != e->pathLen || e->pathLen == 0 ||
            !inTable(obj, e->index) || !linksOk || st->table[e->index] != nullptr) {
            freeEntry(e);
            rc = CC_RC_DB_READ;
            break;
        }
        st->table[e->index] = e;
        char meta[CC_LOCAL_NAME_MAX];
        uint64_t metaSize = 0;
        if (ccGetLocalName(obj, e->index, CC_NAME_META, meta, sizeof meta) == 0)
            ccGetFileSize(obj, meta, &metaSize);
        // A base of 5000 bytes with a meta file of 300 and a path of 20 characters counts as 5000
        // + 300 + 56 + 20 = 5376.
        target->bytesUsed += e->baseSize + metaSize + CC_ENTRY_DISK_SIZE + e->pathLen;
        addFsId(st, e->fsID);
    }
    // The order matters: the second check presumes a stack that the first has shown to reach its
    // bottom without a cycle.
    if (rc == 0 && (!ccLruStackIsValid(obj) || !prevLinksMirrorNext(obj))) {
        TRACE(TR_DELTA, "ccDbLoad: Error validating LRU stack.\n");
        rc = CC_RC_LRU_BROKEN;
    }
    if (rc != 0) {
        if (rc == CC_RC_DB_READ || rc == CC_RC_NO_MEMORY)
            TRACE(TR_DELTA, "ccDbLoad: Deallocating hash table on failure.\n");
        ccCleanHashTable(obj);
        psFileClose(fd);
        return rc;
    }
    // The file stays open from here on; ccDbSave refuses to run without this handle and closes it.
    st->dbHandle = fd;
    if (header != target)
        *header = *target;
    return 0;
}

// Writes the table to disk and gives up the database handle. Once the writing stage is reached
// dbHandle ends as -1, so a further save fails until a new handle is set. Only entries on the LRU
// stack are written.
int ccDbSave(dcObject *obj) {
    ccDbHeader *h = hdr(obj);
    if (h == nullptr)
        return CC_RC_BAD_ARGS;
    ccCacheState *st = obj->state;
    if (st->dbHandle < 0) {
        TRACE(TR_DELTA, "ccDbSave: could not obtain db file handle.\n");
        return CC_RC_DB_WRITE;
    }
    // The epoch moves on before the header is written, so the file carries the new number while
    // entries made earlier in this run keep the old one in baseEpoch.
    ccNewEpoch(obj);
    if (st->table == nullptr) {
        TRACE(TR_DELTA, "ccDbSave: no data in hash table.\n");
        return CC_RC_DB_WRITE;
    }
    // The new database goes to a temporary beside the old one and replaces
    // it whole, so that a crash leaves the old or the new database.
    size_t nameLen = strlen(st->dbName);
    auto *tmpName = static_cast<char *>(VUD_MALLOC(nameLen + 5));
    if (tmpName == nullptr)
        return CC_RC_NO_MEMORY;
    memcpy(tmpName, st->dbName, nameLen);
    memcpy(tmpName + nameLen, ".tmp", 5);
    // A temporary left by an interrupted save would make the O_EXCL open below fail, so it is
    // removed first.
    psFileRemove(tmpName, nullptr);
    int rc = 0;
    uint64_t offset = CC_DB_HEADER_SIZE;
    int fd = psFileOpen(tmpName, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW, 0, 0, 0, DB_MODE, nullptr);
    uint8_t raw[CC_DB_HEADER_SIZE] = {};
    h->recordCount = 0;
    // A zeroed header holds the place for now. The real one can be written only after the loop,
    // when recordCount is known.
    if (fd < 0 || writeAt(fd, raw, sizeof raw, 0) != 0) {
        rc = CC_RC_DB_WRITE;
    } else {
        int32_t cur = h->lruTop;
        for (uint32_t steps = 0; cur != -1 && steps <= h->tableSize; ++steps) {
            ccHashEntry *e = slot(obj, cur);
            if (e == nullptr)
                break;
            // Blank entries have no path and ccDbLoad would refuse their records, so they are left
            // out of the file and the count.
            if (e->pathLen != 0) {
                uint8_t rec[CC_ENTRY_DISK_SIZE];
                ccEncodeEntry(e, rec);
                if (writeAt(fd, rec, sizeof rec, offset) != 0 ||
                    writeAt(fd, e->pathName, e->pathLen, offset + sizeof rec) != 0) {
                    TRACE(TR_DELTA,
                          "ccDbSave: error writing hash entry %d\nThe subfile cache DB may be "
                          "corrupted.\n",
                          cur);
                    rc = CC_RC_DB_WRITE;
                    break;
                }
                // Records lie back to back: the first starts at 40, and with a path of 20
                // characters the next one starts at 40 + 56 + 20 = 116.
                offset += sizeof rec + e->pathLen;
                h->recordCount++;
            }
            cur = e->next;
        }
        if (rc == 0) {
            ccEncodeHeader(h, raw);
            // The data must have reached the disk before the rename below, or a crash could leave
            // the final name on an incomplete file.
            if (writeAt(fd, raw, sizeof raw, 0) != 0 || fsync(fd) != 0)
                rc = CC_RC_DB_WRITE;
        }
    }
    if (fd >= 0)
        psFileClose(fd);
    psFileClose(st->dbHandle);
    st->dbHandle = -1;
    if (rc == 0 && rename(tmpName, st->dbName) != 0)
        rc = CC_RC_DB_WRITE;
    if (rc != 0) {
        psFileRemove(tmpName, nullptr);
        TRACE(TR_DELTA,
              "ccDbSave: bytesWritten = %d, encountered error with RC = %d.\nRemove corrupted "
              "subfile DB and cache.\n",
              static_cast<int>(offset), rc);
        // Only the cache's own files go; the directory is the user's choice
        // and may hold anything else.
        int rrc = ccRemoveCacheFiles(obj);
        VUD_FREE(tmpName);
        if (rrc != 0) {
            TRACE(TR_DELTA, "ccDbSave: remove corrupted subfile DB encountered Win32 error = %d\n",
                  rrc);
            return CC_RC_REMOVE_FAILED;
        }
        return 0;
    }
    VUD_FREE(tmpName);
    return 0;
}

// Checks one entry against its meta file and drops it, with its files, if they disagree. The
// caller's pointer is set to null whenever the entry is freed, so it has to be tested before
// further use.
int ccDbMakeConsistent(dcObject *obj, ccHashEntry **entry, uint32_t *hash) {
    if (obj == nullptr || entry == nullptr || *entry == nullptr) {
        TRACE(TR_DELTA, "ccDbMakeConsistent: Can not check consistency of non-present record\n");
        return CC_RC_BAD_ARGS;
    }
    ccHashEntry *e = *entry;
    int32_t index = e->index;
    if (index < 0) {
        TRACE(TR_DELTA, "ccDbMakeConsistent: Invalid entry index=%d found.\n", index);
        // A negative index can't lead to the slot, so the table is searched for the pointer
        // itself; otherwise the slot would keep naming freed memory.
        if (obj->state != nullptr && obj->state->table != nullptr && hdr(obj) != nullptr)
            for (uint32_t i = 0; i < obj->state->header->tableSize; ++i)
                if (obj->state->table[i] == e)
                    obj->state->table[i] = nullptr;
        freeEntry(e);
        *entry = nullptr;
        return CC_RC_BAD_ARGS;
    }
    if (ccVerifyMetaFile(obj, e, hash) == 0)
        return 0;
    ccLruRemove(obj, index);
    removeFilesCounting(obj, index, nullptr);
    TRACE(TR_DELTA, "ccDbMakeConsistent: Removed inconsistent key %d\n", index);
    ccRemoveEntry(obj, index);
    *entry = nullptr;
    return CC_RC_INCONSISTENT;
}

// Changes the size limit but not the number of table slots. Growing only stores the new limit.
// Shrinking evicts first, and if that fails the old limit stays, though some entries may already
// be gone.
int ccDbChangeSize(dcObject *obj, uint64_t oldSize, uint64_t newSize) {
    ccDbHeader *h = hdr(obj);
    if (h == nullptr || oldSize < CC_MIN_CACHE_SIZE || oldSize > CC_MAX_CACHE_SIZE ||
        newSize < CC_MIN_CACHE_SIZE || newSize > CC_MAX_CACHE_SIZE)
        return CC_RC_BAD_ARGS;
    if (oldSize == newSize)
        return 0;
    if (newSize < oldSize && h->bytesUsed >= newSize) {
        // With 3000000 bytes in use and a new size of 2097152, 902848 must go. If both are equal
        // the need is 0 and ccReclaim returns at once.
        uint64_t need = h->bytesUsed - newSize;
        TRACE(TR_DELTA, "ccDbChangeSize: reclaiming cache space.\n");
        TRACE(TR_DELTA, "   old cache used: %d.%d\n", int(h->bytesUsed >> 32),
              int(h->bytesUsed & 0xFFFFFFFFu));
        TRACE(TR_DELTA, "   new cache size: %d.%d\n", int(newSize >> 32),
              int(newSize & 0xFFFFFFFFu));
        TRACE(TR_DELTA, "   space needed  : %d.%d\n", int(need >> 32), int(need & 0xFFFFFFFFu));
        if (ccReclaim(obj, need) != 0) {
            TRACE(TR_DELTA, "ccDbChangeSize: error reclaiming cache space.\n");
            return CC_RC_RECLAIM_SHRINK;
        }
    }
    h->cacheSize = newSize;
    TRACE(TR_DELTA, "ccDbChangeSize: new size %d.%d\n", int(newSize >> 32),
          int(newSize & 0xFFFFFFFFu));
    return 0;
}

int ccDbVerify(dcObject *obj, int, uint32_t, uint32_t) {
    if (obj == nullptr)
        return CC_RC_BAD_ARGS;
    TRACE(TR_DELTA, "ccDbVerify: verification file info not initialized.\n");
    return CC_RC_RECLAIM_SHRINK;
}

// Destroys the entries that match the selector, whether or not they are in use, unlike ccReclaim.
// Finding no match is a success.
int ccDeleteEntries(dcObject *obj, int selector, uint32_t value) {
    ccDbHeader *h = hdr(obj);
    if (h == nullptr || obj->state->table == nullptr)
        return CC_RC_BAD_ARGS;
    const char *line;
    char text[64];
    switch (selector) {
    case CC_DELETE_FSID:
        snprintf(text, sizeof text, "* DELETING CACHE ENTRIES FOR FSID %#8.8x      *\n", value);
        line = text;
        break;
    case CC_DELETE_INDEX:
        snprintf(text, sizeof text, "* DELETING CACHE ENTRY %#8.8x                 *\n", value);
        line = text;
        break;
    case CC_DELETE_ALL: line = "* DELETING ALL CACHE ENTRIES                      *\n"; break;
    default: return CC_RC_BAD_ARGS;
    }
    TRACE(TR_DELTA, "***************************************************\n");
    TRACE(TR_DELTA, "%s", line);
    TRACE(TR_DELTA, "***************************************************\n");
    int first = 0;
    for (uint32_t i = 0; i < h->tableSize; ++i) {
        ccHashEntry *e = obj->state->table[i];
        if (e == nullptr)
            continue;
        // A blank entry has an fsID of 0 from its zeroed memory; the pathLen test keeps it from
        // matching a request for id 0.
        bool match = selector == CC_DELETE_ALL || (selector == CC_DELETE_INDEX && i == value) ||
                     (selector == CC_DELETE_FSID && e->pathLen != 0 && e->fsID == value);
        if (!match)
            continue;
        int rc = ccLruDestroyVictim(obj, static_cast<int32_t>(i), nullptr, 0);
        // A failure does not stop the sweep: the remaining matches are still destroyed, and the
        // first error is what the caller gets.
        if (rc != 0 && first == 0)
            first = rc;
    }
    return first;
}
