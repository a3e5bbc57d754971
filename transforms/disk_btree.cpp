// The node store of the disk B-tree: the file, its control record, the
// index of node slots, slot allocation and reuse (free slots by size class),
// and the write-behind node cache (least recently used nodes leave it).  The tree operations are in disk_btree_ops.cpp.
#include "transforms/disk_btree.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "foundation/guarded_memory.h"
#include "messages/trace.h"
#include "messages/trace_output.h"
#include "transforms/disk_btree_node.h"

static const char trSrcFile[] = __FILE_NAME__;

using namespace btnode;

#define BTDIAG(...) trLogDiagMsg(trSrcFile, __LINE__, TR_BTREEDB, __VA_ARGS__)

namespace {

// The longest node an entry count of 10 can make (entrySize is 16 bits).
constexpr uint32_t MAX_NODE_SIZE = BT_NODE_BASE + BT_MAX_ENTRIES * 0xFFFFu;

const char *stateName(uint32_t s) {
    static const char *names[] = {"newIX", "available", "empty", "occupied",
                                  "clean", "modified",  "modhold"};
    return s < 7 ? names[s] : "?";
}

// A full positioned read; false on a short read (errno 0 at end of file).
bool readAt(int fd, int64_t pos, void *buffer, size_t length, size_t *got) {
    size_t done = 0;
    while (done < length) {
        ssize_t n = pread(fd, static_cast<char *>(buffer) + done, length - done,
                          static_cast<off_t>(pos + static_cast<int64_t>(done)));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            if (n == 0)
                errno = 0;
            break;
        }
        done += static_cast<size_t>(n);
    }
    if (got)
        *got = done;
    return done == length;
}

} // namespace

// ---------------------------------------------------------------------------
// Control record image

void bTree::encodeCtrl(unsigned char *out) const {
    memset(out, 0, BT_CTRL_LEN);
    wr16(out + 0, cr.dbMagic);
    out[2] = cr.dbVersMaj;
    out[3] = cr.dbVersMin;
    wr32(out + 4, cr.dbState);
    wr32(out + 8, cr.rootOffset);
    wr32(out + 12, cr.indexArraySize);
    wr32(out + 16, cr.currentIXCount);
    wr32(out + 20, cr.lastIndex);
    memcpy(out + 24, &cr.lastNDRec, 8); // the 8 bytes of stream state stay zero
    wr16(out + 40, cr.dbKeyLen);
    wr16(out + 42, cr.dbDataLen);
    memcpy(out + BT_USER_AREA_OFFSET, cr.userArea, BT_USER_AREA_LEN);
}

void bTree::decodeCtrl(const unsigned char *in) {
    cr.dbMagic = rd16(in + 0);
    cr.dbVersMaj = in[2];
    cr.dbVersMin = in[3];
    cr.dbState = rd32(in + 4);
    cr.rootOffset = rd32(in + 8);
    cr.indexArraySize = rd32(in + 12);
    cr.currentIXCount = rd32(in + 16);
    cr.lastIndex = rd32(in + 20);
    memcpy(&cr.lastNDRec, in + 24, 8);
    cr.dbKeyLen = rd16(in + 40);
    cr.dbDataLen = rd16(in + 42);
    memcpy(cr.userArea, in + BT_USER_AREA_OFFSET, BT_USER_AREA_LEN);
}

int btDbReadCtrlRec(const char *path, unsigned char *buffer) {
    if (!path || !*path || !buffer) {
        BTDIAG("btDbReadCtrlRec(): NULL or empty string specified.\n");
        return -1;
    }
    memset(buffer, 0, BT_CTRL_LEN);
    // Read-only: the reader never changes the file.
    int fd = open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT)
            return 104;
        BTDIAG("btDbReadCtrlRec(): fopen: errno: %d, \"%s\".\n", errno, strerror(errno));
        return BT_RC_OPEN_FAILED;
    }
    size_t got = 0;
    bool full = readAt(fd, 0, buffer, BT_CTRL_LEN, &got);
    int err = errno;
    close(fd);
    if (!full) {
        BTDIAG("btDbReadCtrlRec(): fread: errno: %d, \"%s\".\n", err, strerror(err));
        return BT_RC_READ_CTRL;
    }
    uint16_t magicRead = rd16(buffer);
    if (magicRead != BT_DB_MAGIC) {
        BTDIAG("btDbReadCtrlRec(): Corrupt btree control record detected, expected magic number "
               "%04x, read %04x .\n",
               BT_DB_MAGIC, magicRead);
        return BT_RC_BAD_MAGIC;
    }
    if (rd32(buffer + 4) == dbCorrupt) {
        BTDIAG("btDbReadCtrlRec(): database is in corrupted state.\n");
        return BT_RC_CORRUPT;
    }
    if (buffer[2] != BT_VERS_MAJ || buffer[3] != BT_VERS_MIN) {
        BTDIAG("btDbReadCtrlRec(): Downlevel db or base format change .\n");
        return BT_RC_RESET;
    }
    return 0;
}

// ---------------------------------------------------------------------------
// Object

bTree::bTree(uint16_t dataLenArg, uint16_t /*keyLen*/)
    : rootP(nullptr), dbErrno(0), indexArray(nullptr), lruHead(0), lruTail(0), cachedBytes(0),
      heldList(nullptr), heldCount(0), heldCap(0), avlBins(nullptr), avlCount(nullptr), avlSeq(0), newNDLast(0), dataLen(dataLenArg),
      diskNodeBaseSize(BT_NODE_BASE), startKey(nullptr), walkMode(0), subtreeWalk(0),
      pastStart(0), fd(-1), dbPath(nullptr), dataBuf(nullptr) {
    memset(avlMask, 0, sizeof avlMask);
    memset(&cr, 0, sizeof cr);
    cr.dbMagic = BT_DB_MAGIC;
    cr.dbVersMaj = BT_VERS_MAJ;
    cr.dbVersMin = BT_VERS_MIN;
    cr.dbState = dbClosed;
    dataBuf = static_cast<unsigned char *>(VUD_CALLOC(1, dataLen ? dataLen : 1));
    if (!dataBuf) {
        dbErrno = BT_RC_NO_MEMORY;
        BTDIAG("btree(): base constructor failed - Memory allocation error.\n");
    }
}

bTree::~bTree() {
    if (fd >= 0)
        FlushMemNodes();
    freeAllNodes();
    freeLists();
    if (startKey)
        VUD_FREE(startKey);
    if (dbPath)
        VUD_FREE(dbPath);
    if (dataBuf)
        VUD_FREE(dataBuf);
    if (entryBuf)
        VUD_FREE(entryBuf);
    if (indexArray)
        VUD_FREE(indexArray);
    // The stream stays as it is, as the owner closes the database first;
    // a descriptor still open is given back here so that it does not leak.
    if (fd >= 0)
        close(fd);
}

int bTree::walkCallback(const char *key, const unsigned char * /*record*/) {
    printf("Retrieved Key: %10s\n", key);
    return 0;
}

int64_t bTree::dbSize() {
    if (!dbPath)
        return 0;
    struct stat st;
    if (stat(dbPath, &st) != 0)
        return 0;
    return static_cast<int64_t>(st.st_size);
}

// ---------------------------------------------------------------------------
// Lists

namespace {
inline unsigned avlBinOf(uint32_t slotLength) {
    unsigned b = slotLength / BT_AVL_BIN_BYTES;
    return b < BT_AVL_BINS ? b : BT_AVL_BINS - 1;
}
} // namespace

// The list of free slots of a length: within a class one list per length,
// the last class (lengths without bound) one list.
static inline unsigned avlListOf(uint32_t slotLength) {
    unsigned b = avlBinOf(slotLength);
    return b * BT_AVL_BIN_BYTES + (b < BT_AVL_BINS - 1 ? slotLength % BT_AVL_BIN_BYTES : 0);
}
constexpr unsigned AVL_LISTS = BT_AVL_BINS * BT_AVL_BIN_BYTES;

void bTree::pushAvl(uint32_t s) {
    if (!avlBins) {
        avlBins = static_cast<nodeIndex **>(VUD_CALLOC(AVL_LISTS, sizeof(nodeIndex *)));
        avlCount = static_cast<uint32_t *>(VUD_CALLOC(BT_AVL_BINS, sizeof(uint32_t)));
        if (!avlBins || !avlCount) {
            if (avlBins)
                VUD_FREE(avlBins);
            if (avlCount)
                VUD_FREE(avlCount);
            avlBins = nullptr;
            avlCount = nullptr;
            return; // the slot stays free in the file and is found at the next open
        }
    }
    nodeIndex *e = static_cast<nodeIndex *>(VUD_MALLOC(sizeof(nodeIndex)));
    if (!e)
        return;
    unsigned b = avlBinOf(indexArray[s].slotLength);
    unsigned l = avlListOf(indexArray[s].slotLength);
    e->nodeIX = s;
    e->seq = ++avlSeq;
    e->next = avlBins[l];
    avlBins[l] = e;
    ++avlCount[b];
    avlMask[b / 64] |= uint64_t(1) << (b % 64);
}

void bTree::freeLists() {
    if (avlBins) {
        for (unsigned l = 0; l < AVL_LISTS; ++l) {
            while (avlBins[l]) {
                nodeIndex *n = avlBins[l]->next;
                VUD_FREE(avlBins[l]);
                avlBins[l] = n;
            }
        }
        VUD_FREE(avlBins);
        avlBins = nullptr;
    }
    if (avlCount) {
        VUD_FREE(avlCount);
        avlCount = nullptr;
    }
    avlSeq = 0;
    memset(avlMask, 0, sizeof avlMask);
    heldCount = 0;
}

// The recency list of the cache: every node in memory is on it.
void bTree::lruLink(uint32_t s) {
    indexNode &e = indexArray[s];
    e.lruPrev = 0;
    e.lruNext = lruHead;
    if (lruHead)
        indexArray[lruHead].lruPrev = s;
    else
        lruTail = s;
    lruHead = s;
    cachedBytes += allocSize(e.node) + 4u;
}

void bTree::lruUnlink(uint32_t s) {
    indexNode &e = indexArray[s];
    if (e.lruPrev)
        indexArray[e.lruPrev].lruNext = e.lruNext;
    else if (lruHead == s)
        lruHead = e.lruNext;
    if (e.lruNext)
        indexArray[e.lruNext].lruPrev = e.lruPrev;
    else if (lruTail == s)
        lruTail = e.lruPrev;
    e.lruPrev = e.lruNext = 0;
    if (e.node)
        cachedBytes -= allocSize(e.node) + 4u;
}

// Notes that an operation holds s, so that its end lets it go.  The list
// has room for every subscript and a subscript is on it at most once.
void bTree::markHeld(uint32_t s) {
    indexNode &e = indexArray[s];
    if (e.onHeld || heldCount >= heldCap)
        return;
    e.onHeld = 1;
    heldList[heldCount++] = s;
}

// Takes the node of s out of memory; its slot holds it.
void bTree::evict(uint32_t s) {
    lruUnlink(s);
    indexNode &e = indexArray[s];
    VUD_FREE(e.node);
    e.node = nullptr;
    e.state = ixEmpty;
}

// Frees every node in memory and forgets the root.
void bTree::freeAllNodes() {
    if (indexArray) {
        for (uint32_t s = 0; s < cr.indexArraySize; ++s) {
            indexArray[s].lruPrev = indexArray[s].lruNext = 0;
            indexArray[s].onHeld = 0;
            if (indexArray[s].node) {
                if (indexArray[s].node == rootP)
                    rootP = nullptr;
                VUD_FREE(indexArray[s].node);
                indexArray[s].node = nullptr;
                if (indexArray[s].state >= ixOccupied)
                    indexArray[s].state = ixEmpty;
            }
        }
    }
    lruHead = lruTail = 0;
    cachedBytes = 0;
    heldCount = 0;
    if (rootP) { // a root without a subscript
        VUD_FREE(rootP);
        rootP = nullptr;
    }
}

// Forgets every node, both lists and the index.
void bTree::dropIndex() {
    freeAllNodes();
    freeLists();
    if (indexArray) {
        VUD_FREE(indexArray);
        indexArray = nullptr;
    }
    if (heldList) {
        VUD_FREE(heldList);
        heldList = nullptr;
    }
    heldCap = 0;
    cr.indexArraySize = cr.currentIXCount = 0;
}

bool bTree::isHeld(uint32_t s) const {
    return indexArray[s].state == ixOccupied || indexArray[s].state == ixModhold;
}

uint32_t bTree::subscriptOf(const inmemNode *node) const {
    uint32_t s = diskLoc(node);
    if (s == 0 || s >= cr.currentIXCount || indexArray[s].node != node)
        return 0;
    return s;
}

// ---------------------------------------------------------------------------
// Subscripts and slots

uint32_t bTree::addIndexEntry() {
    if (cr.currentIXCount == cr.indexArraySize) {
        uint32_t grown = cr.indexArraySize + BT_INDEX_GROW;
        TRACE(TR_BTREEDB, "Increasing indexarray from %d to %d\n", cr.indexArraySize, grown);
        indexNode *a = static_cast<indexNode *>(
            VUD_REALLOC(indexArray, static_cast<unsigned>(grown * sizeof(indexNode))));
        if (!a) {
            BTDIAG("addIndexEntry(): dsReAlloc() returned NULL.\n");
            dbErrno = 12;
            return 0;
        }
        memset(a + cr.indexArraySize, 0, BT_INDEX_GROW * sizeof(indexNode));
        indexArray = a;
        uint32_t *h = static_cast<uint32_t *>(
            VUD_REALLOC(heldList, static_cast<unsigned>(grown * sizeof(uint32_t))));
        if (!h) {
            BTDIAG("addIndexEntry(): dsReAlloc() returned NULL.\n");
            dbErrno = 12;
            return 0;
        }
        heldList = h;
        heldCap = grown;
        cr.indexArraySize = grown;
        if (cr.currentIXCount == 0)
            cr.currentIXCount = 1;
    }
    return cr.currentIXCount++;
}

uint32_t bTree::findFit(uint32_t size) {
    // The newest free slot of the smallest class that can hold size: in the
    // class of size itself and in the last one a slot may be too short, in
    // the classes between every slot fits.  Within a class the lists by
    // length are newest first, so the newest slot that fits heads one of the
    // lists of lengths from size on.
    if (avlBins) {
        const unsigned own = avlBinOf(size);
        for (unsigned b = own; b < BT_AVL_BINS;) {
            uint64_t word = avlMask[b / 64] >> (b % 64);
            if (!word) {
                b = (b / 64 + 1) * 64;
                continue;
            }
            b += static_cast<unsigned>(__builtin_ctzll(word));
            if (b >= BT_AVL_BINS)
                break;
            nodeIndex **found = nullptr;
            if (b == BT_AVL_BINS - 1) {
                for (nodeIndex **pp = &avlBins[b * BT_AVL_BIN_BYTES]; *pp; pp = &(*pp)->next)
                    if (indexArray[(*pp)->nodeIX].slotLength >= size) {
                        found = pp;
                        break;
                    }
            } else {
                unsigned from = b == own ? size % BT_AVL_BIN_BYTES : 0;
                for (unsigned j = from; j < BT_AVL_BIN_BYTES; ++j) {
                    nodeIndex **head = &avlBins[b * BT_AVL_BIN_BYTES + j];
                    if (*head && (!found || (*head)->seq > (*found)->seq))
                        found = head;
                }
            }
            if (found) {
                uint32_t s = (*found)->nodeIX;
                indexArray[s].nodeSize = size;
                nodeIndex *gone = *found;
                *found = gone->next;
                VUD_FREE(gone);
                if (--avlCount[b] == 0)
                    avlMask[b / 64] &= ~(uint64_t(1) << (b % 64));
                return s;
            }
            ++b;
        }
    }
    uint32_t s = addIndexEntry();
    if (s == 0) {
        BTDIAG("findFit(): addIndexEntry() failed on memory allocation.\n");
        return 0;
    }
    indexArray[s].nodeSize = size;
    indexArray[s].state = ixNew;
    indexArray[s].nodePos = 0;
    indexArray[s].slotLength = 0;
    indexArray[s].node = nullptr;
    return s;
}

// ---------------------------------------------------------------------------
// Nodes

bTree::inmemNode *bTree::dbCalloc(unsigned room) {
    if (room < BT_NODE_BASE)
        room = roomFor(BT_NODE_BASE);
    inmemNode *n = static_cast<inmemNode *>(VUD_CALLOC(1, room + 4));
    if (!n) {
        dbErrno = 12;
        return nullptr;
    }
    setAllocSize(n, room);
    wr32(img(n) + OFF_MAGIC, BT_NODE_MAGIC);
    setNodeSize(n, diskNodeBaseSize);
    return n;
}

unsigned char *bTree::dupDatum(const unsigned char *e) {
    unsigned size = entrySize(e);
    unsigned char *copy = static_cast<unsigned char *>(VUD_MALLOC(size));
    if (!copy) {
        dbErrno = 12;
        return nullptr;
    }
    memcpy(copy, e, size);
    return copy;
}

// Is the disk image of subscript s what the slot index promises, and do its
// entries lie inside it?  Everything the tree code later relies on blindly
// is checked here.
bool bTree::nodeImageValid(const unsigned char *im, uint32_t s) const {
    uint32_t size = rd32(im + OFF_SIZE);
    if (rd32(im + OFF_MAGIC) != BT_NODE_MAGIC || size != indexArray[s].nodeSize ||
        rd32(im + OFF_STATE) != 0 || rd32(im + OFF_SUB) != s)
        return false;
    unsigned n = rd16(im + OFF_COUNT);
    if (n > BT_MAX_ENTRIES)
        return false;
    uint32_t off = BT_NODE_BASE;
    for (unsigned i = 0; i < n; ++i) {
        if (off + 4 > size)
            return false;
        uint32_t es = rd16(im + off), ke = rd16(im + off + 2);
        if (ke < 5 || es < ke + 2u + dataLen || off + es > size)
            return false;
        uint32_t keyLen = ke - 4;
        if (es != entryLength(keyLen, dataLen))
            return false;
        const unsigned char *key = im + off + 4;
        if (key[keyLen] != 0 || memchr(key, 0, keyLen) != nullptr)
            return false;
        off += es;
    }
    if (off != size)
        return false;
    uint32_t first = rd32(im + OFF_BRANCHES);
    for (unsigned i = 0; i <= n; ++i) {
        uint32_t b = rd32(im + OFF_BRANCHES + 4 * i);
        if (first == 0 ? b != 0 : (b == 0 || b >= cr.currentIXCount || b == s))
            return false;
    }
    return true;
}

bTree::inmemNode *bTree::fetchPage(uint32_t s) {
    if (s == 0)
        return nullptr;
    if (s >= cr.currentIXCount || !indexArray) {
        BTDIAG("fetchPage(): Invalid location %d .\n", static_cast<int>(s));
        dbErrno = 22;
        return BT_BAD_NODE;
    }
    indexNode &e = indexArray[s];
    switch (e.state) {
    case ixClean:
    case ixModified:
        e.state = e.state == ixClean ? ixOccupied : ixModhold;
        markHeld(s);
        if (lruHead != s) { // the most recent node in the cache
            lruUnlink(s);
            lruLink(s);
        }
        return e.node;
    case ixOccupied:
    case ixModhold:
        return e.node;
    case ixEmpty:
        break;
    default:
        // A branch naming a free slot or an entry that never had one.
        BTDIAG("fetchPage(): Invalid location %d (%s) .\n", static_cast<int>(s), stateName(e.state));
        dbErrno = BT_RC_CORRUPT;
        return BT_BAD_NODE;
    }
    uint32_t size = e.nodeSize;
    uint32_t room = roomFor(size);
    inmemNode *n = static_cast<inmemNode *>(VUD_MALLOC(room + 4));
    if (!n) {
        BTDIAG("fetchPage(): memory allocation error .\n");
        dbErrno = 12;
        return BT_BAD_NODE;
    }
    setAllocSize(n, room);
    if (!readAt(fd, e.nodePos, img(n), size, nullptr)) {
        dbErrno = errno ? static_cast<uint32_t>(errno) : 13;
        BTDIAG("fetchPage(): fread: error %d .\n", static_cast<int>(dbErrno));
        VUD_FREE(n);
        return BT_BAD_NODE;
    }
    if (!nodeImageValid(img(n), s)) {
        BTDIAG("fetchPage(): corrupt node at subscript %u, position %lld .\n", s,
               static_cast<long long>(e.nodePos));
        dbErrno = BT_RC_CORRUPT;
        VUD_FREE(n);
        return BT_BAD_NODE;
    }
    setDiskLoc(n, s);
    e.node = n;
    e.state = ixOccupied;
    lruLink(s);
    markHeld(s);
    if (purgeCache() != 0)
        return BT_BAD_NODE;
    return indexArray[s].node;
}

void bTree::dbFree(inmemNode *node) {
    if (!node || node == BT_BAD_NODE) {
        TRACE(TR_BTREEDB, "dbFree(): no node.\n");
        return;
    }
    uint32_t s = subscriptOf(node);
    if (s == 0)
        return;
    releaseSub(s);
}

void bTree::releaseSub(uint32_t s) {
    indexNode &e = indexArray[s];
    if (e.state == ixOccupied) {
        e.state = ixClean;
    } else if (e.state == ixModhold) {
        e.state = ixModified;
    }
}

// Ends an operation: every node it held but the root is let go.
void bTree::ExitCleanup() {
    for (uint32_t i = 0; i < heldCount; ++i) {
        uint32_t s = heldList[i];
        if (s >= cr.currentIXCount)
            continue;
        indexNode &e = indexArray[s];
        e.onHeld = 0;
        if (!e.node || e.node == rootP)
            continue;
        if (chkSnake(e.node, trSrcFile, __LINE__) != 0)
            TRACE(TR_BTREEDB, "ExitCleanup() bad memory check for indexArray[%d], node: %p\n",
                  static_cast<int>(s), static_cast<void *>(e.node));
        if (e.state == ixOccupied)
            e.state = ixClean;
        else if (e.state == ixModhold)
            e.state = ixModified;
    }
    heldCount = 0;
}

// Keeps the nodes in memory within the cache's budget: the least recently
// fetched nodes that no operation holds leave it, a changed one written to
// its slot first.  The root stays while the database is open.
int bTree::purgeCache() {
    uint32_t s = lruTail;
    while (cachedBytes > BT_CACHE_BUDGET && s) {
        uint32_t prev = indexArray[s].lruPrev;
        indexNode &e = indexArray[s];
        if (!e.node) {
            BTDIAG("purgeCache(): db corruption deteted, actlist points to a disk node not in "
                   "memory.\n   cur->nodeIX:      %d\n   indexArray count: %d entries\n\n",
                   static_cast<int>(s), static_cast<int>(cr.currentIXCount));
            dbErrno = BT_RC_CORRUPT;
            return BT_RC_CORRUPT;
        }
        if (magic(e.node) != BT_NODE_MAGIC) {
            BTDIAG("purgecache(): corrupt node, Invalid magic number %04x, expected %04x.\n",
                   magic(e.node), BT_NODE_MAGIC);
            dbErrno = BT_RC_CORRUPT;
            return BT_RC_CORRUPT;
        }
        if (e.node != rootP && (e.state == ixClean || e.state == ixModified)) {
            if (e.state == ixModified) {
                int rc = RealWrite(s);
                if (rc != 0) {
                    BTDIAG("purgecache(): RealWrite(): rc=%d .\n", rc);
                    return rc;
                }
            }
            evict(s);
        }
        s = prev;
    }
    return 0;
}

// ---------------------------------------------------------------------------
// Writing

int bTree::RealWriteEx(int64_t pos, const void *bytes, size_t length) {
    size_t done = 0;
    while (done < length) {
        ssize_t n = pwrite(fd, static_cast<const char *>(bytes) + done, length - done,
                           static_cast<off_t>(pos + static_cast<int64_t>(done)));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            if (n < 0) {
                dbErrno = static_cast<uint32_t>(errno);
                BTDIAG("RealWriteEx(): fwrite: errno: %d: \"%s\".\n", errno, strerror(errno));
            } else {
                dbErrno = 13;
                BTDIAG("RealWriteEx(): expected to fwrite %d bytes, only wrote %d .\n",
                       static_cast<int>(length), static_cast<int>(done));
            }
            return BT_RC_WRITE;
        }
        done += static_cast<size_t>(n);
    }
    return 0;
}

int bTree::writeFreeCtrlInfo(uint32_t s) {
    unsigned char head[BT_CTRL_INFO_LEN];
    wr32(head + 0, BT_NODE_MAGIC);
    wr32(head + 4, indexArray[s].slotLength);
    wr32(head + 8, indexArray[s].slotLength);
    wr32(head + 12, 1);
    wr32(head + 16, s);
    return RealWriteEx(indexArray[s].nodePos, head, sizeof head);
}

// Writes the node of s now and leaves it held only when it was held before.
int bTree::writeKeepingHold(uint32_t s) {
    bool held = isHeld(s);
    int rc = RealWrite(s);
    if (rc == 0 && !held)
        indexArray[s].state = ixClean;
    return rc;
}

int bTree::RealWrite(uint32_t s) {
    inmemNode *node = indexArray[s].node;
    if (!node || magic(node) != BT_NODE_MAGIC) {
        BTDIAG("RealWrite(): corrupt node, Invalid magic number %04x, expected %04x.\n",
               node ? magic(node) : 0u, BT_NODE_MAGIC);
        cr.dbState = dbCorrupt;
        dbErrno = BT_RC_CORRUPT;
        return BT_RC_CORRUPT;
    }
    uint32_t size = nodeSize(node);
    if (indexArray[s].nodePos != cr.lastNDRec && size > indexArray[s].slotLength) {
        // The node outgrew its slot and something follows it: it moves.
        uint32_t f = findFit(size);
        if (f == 0) {
            BTDIAG("RealWrite() findFit() failed.\n");
            return BT_RC_NO_MEMORY;
        }
        if (indexArray[f].state == ixNew) {
            uint32_t last = cr.lastIndex;
            if (last != s && last < cr.currentIXCount && indexArray[last].node &&
                (indexArray[last].state == ixModified || indexArray[last].state == ixModhold)) {
                int rc = writeKeepingHold(last);
                if (rc != 0)
                    return rc;
            }
            // The fresh entry takes over the old slot as a free one.
            indexArray[f].nodePos = indexArray[s].nodePos;
            indexArray[f].slotLength = indexArray[s].slotLength;
            indexArray[f].nodeSize = indexArray[s].slotLength;
            indexArray[f].state = ixAvailable;
            indexArray[f].node = nullptr;
            pushAvl(f);
            indexArray[s].nodePos = newNDLast;
            indexArray[s].slotLength = size;
            cr.lastIndex = s;
            cr.lastNDRec = newNDLast;
        } else if (indexArray[f].state == ixAvailable) {
            int64_t pos = indexArray[f].nodePos;
            uint32_t slot = indexArray[f].slotLength;
            indexArray[f].nodePos = indexArray[s].nodePos;
            indexArray[f].slotLength = indexArray[s].slotLength;
            indexArray[f].nodeSize = indexArray[f].slotLength;
            indexArray[s].nodePos = pos;
            indexArray[s].slotLength = slot;
            if (cr.lastIndex == f) // the free slot taken was the last one
                cr.lastIndex = s;
            pushAvl(f);
        } else {
            BTDIAG("RealWrite(): write failure .\n");
            dbErrno = 22;
            return BT_RC_WRITE;
        }
        int rc = writeFreeCtrlInfo(f);
        if (rc != 0)
            return rc;
    }
    indexNode &e = indexArray[s];
    if (e.nodePos == cr.lastNDRec) {
        if (e.slotLength < size)
            e.slotLength = size;
        if (e.nodePos + e.slotLength > newNDLast)
            newNDLast = e.nodePos + e.slotLength;
    }
    e.nodeSize = size;
    setSlotLength(node, e.slotLength);
    setState(node, 0);
    setDiskLoc(node, s);
    int rc = RealWriteEx(e.nodePos, img(node), size);
    if (rc != 0) {
        BTDIAG("writePage(): RealWrite() returned %d: errno %d: \"%s\".\n", rc,
               static_cast<int>(dbErrno), strerror(static_cast<int>(dbErrno)));
        return rc;
    }
    indexArray[s].state = ixOccupied;
    markHeld(s);
    return 0;
}

int bTree::deleteNode(inmemNode *node) {
    uint32_t s = subscriptOf(node);
    if (s == 0) {
        if (node == rootP)
            rootP = nullptr;
        VUD_FREE(node);
        return 0;
    }
    lruUnlink(s);
    indexArray[s].state = ixAvailable;
    indexArray[s].nodeSize = indexArray[s].slotLength;
    setState(node, 1);
    pushAvl(s);
    int rc = writeFreeCtrlInfo(s);
    if (rc != 0)
        BTDIAG("deleteNode(): RealWriteEx(): rc=%d .\n", rc);
    if (node == rootP)
        rootP = nullptr;
    VUD_FREE(node);
    indexArray[s].node = nullptr;
    return rc;
}

int bTree::writePage(inmemNode *node) {
    if (!node || node == BT_BAD_NODE)
        return -1;
    if (branch(node, 0) == BT_DELETE_MARK)
        return deleteNode(node);
    uint32_t s = subscriptOf(node);
    if (s != 0) {
        indexNode &e = indexArray[s];
        uint32_t size = nodeSize(node);
        e.nodeSize = size;
        if (e.nodePos == cr.lastNDRec) {
            if (node == rootP) {
                int rc = RealWrite(s);
                if (rc != 0)
                    return -1;
            }
            indexNode &e2 = indexArray[s];
            if (e2.slotLength < size) {
                e2.slotLength = size;
                setSlotLength(node, size);
            }
            if (e2.nodePos + e2.slotLength > newNDLast)
                newNDLast = e2.nodePos + e2.slotLength;
        }
        indexArray[s].state = ixModhold;
        return 0;
    }
    // A new node: a slot for it now, its bytes when the cache lets it go or
    // at the flush, like every changed node.  A random insert makes a node
    // at every split; written at once, each cost a write of its own and one
    // of the node before it in the file, and most were written again later.
    uint32_t size = nodeSize(node);
    s = findFit(size);
    if (s == 0) {
        BTDIAG("writePage() findFit() failed.\n");
        dbErrno = 12;
        return -1;
    }
    setDiskLoc(node, s);
    indexArray[s].node = node;
    indexArray[s].state = ixOccupied; // held while it is being placed
    lruLink(s);
    markHeld(s);
    if (purgeCache() != 0)
        return -1;
    if (indexArray[s].nodePos == 0) {
        // After the last slot; the node that was last keeps its slot as it
        // is (its write moves it should it grow).
        indexArray[s].nodePos = newNDLast;
        indexArray[s].slotLength = size;
        cr.lastIndex = s;
        cr.lastNDRec = newNDLast;
        newNDLast += size;
    }
    indexArray[s].nodeSize = size;
    setSlotLength(node, indexArray[s].slotLength);
    setState(node, 0);
    indexArray[s].state = ixModhold;
    return 0;
}

// ---------------------------------------------------------------------------
// Control record

int bTree::WriteCtrlRec() {
    if (fd < 0) {
        dbErrno = 9;
        return -1;
    }
    unsigned char image[BT_CTRL_LEN];
    encodeCtrl(image);
    if (RealWriteEx(0, image, sizeof image) != 0)
        return -1;
    return 0;
}

void bTree::markCorruptOnDisk() {
    cr.dbState = dbCorrupt;
    uint32_t state = dbCorrupt;
    if (fd >= 0 && pwrite(fd, &state, 4, 4) != 4)
        TRACE(TR_BTREEDB, "markCorruptOnDisk(): cannot write the state.\n");
}

// ---------------------------------------------------------------------------
// Opening, flushing, closing

// Makes a root in the last slot, as for a new file; the caller has set
// newNDLast.
int bTree::newRoot() {
    inmemNode *root = dbCalloc(0);
    if (!root)
        return BT_RC_NO_MEMORY;
    uint32_t s = addIndexEntry();
    if (s == 0) {
        BTDIAG("openBtDb(): addIndexEntry() failed on memory allocation.\n");
        VUD_FREE(root);
        return BT_RC_NO_MEMORY;
    }
    cr.rootOffset = s;
    cr.lastIndex = s;
    cr.lastNDRec = newNDLast;
    indexNode &e = indexArray[s];
    e.nodePos = newNDLast;
    e.nodeSize = BT_NODE_BASE;
    e.slotLength = BT_NODE_BASE;
    e.state = ixModified;
    e.node = root;
    setDiskLoc(root, s);
    setSlotLength(root, BT_NODE_BASE);
    rootP = root;
    lruLink(s);
    newNDLast += BT_NODE_BASE;
    return 0;
}

// Creates the file anew: never through a symbolic link, and only in place of
// a regular file of our own.
int bTree::createFile(const char *path) {
    for (int attempt = 0; attempt < 2; ++attempt) {
        int d = open(path, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (d >= 0)
            return d;
        if (errno != EEXIST)
            return -1;
        struct stat st;
        if (lstat(path, &st) != 0)
            continue;
        if (!S_ISREG(st.st_mode) || st.st_uid != geteuid()) {
            errno = S_ISLNK(st.st_mode) ? ELOOP : EEXIST;
            return -1;
        }
        if (unlink(path) != 0 && errno != ENOENT)
            return -1;
    }
    errno = EEXIST;
    return -1;
}

// Reads the slot heads from 2092 to the end of the file into the index.
int bTree::loadInventory(int64_t fileSize) {
    uint64_t slots = static_cast<uint64_t>(fileSize - BT_CTRL_LEN) / BT_CTRL_INFO_LEN + 1;
    if (cr.indexArraySize % BT_INDEX_GROW != 0 || cr.currentIXCount > cr.indexArraySize ||
        cr.currentIXCount < 2 || cr.indexArraySize >= cr.currentIXCount + BT_INDEX_GROW ||
        cr.currentIXCount - 1 > slots || cr.rootOffset == 0 ||
        cr.rootOffset >= cr.currentIXCount) {
        BTDIAG("openBtDb(): Corrupt disknode detected.\n");
        dbErrno = BT_RC_CORRUPT;
        markCorruptOnDisk();
        return BT_RC_CORRUPT;
    }
    indexArray = static_cast<indexNode *>(
        VUD_CALLOC(static_cast<int>(cr.indexArraySize), sizeof(indexNode)));
    if (!indexArray) {
        BTDIAG("openBtDb(): memory allocation error.\n");
        dbErrno = 12;
        cr.indexArraySize = 0;
        return BT_RC_NO_MEMORY;
    }
    heldList = static_cast<uint32_t *>(
        VUD_MALLOC(static_cast<unsigned>(cr.indexArraySize * sizeof(uint32_t))));
    if (!heldList) {
        BTDIAG("openBtDb(): memory allocation error.\n");
        dbErrno = 12;
        return BT_RC_NO_MEMORY;
    }
    heldCap = cr.indexArraySize;
    int64_t pos = BT_CTRL_LEN;
    uint32_t lastSub = 0;
    int64_t lastPos = 0;
    bool rootFree = false;
    // The heads are read through a window of the file, not one by one.
    struct Window {
        unsigned char *bytes = nullptr;
        int64_t pos = 0;
        size_t length = 0;
        ~Window() {
            if (bytes)
                VUD_FREE(bytes);
        }
    } win;
    constexpr size_t kWindow = 256 * 1024;
    win.bytes = static_cast<unsigned char *>(VUD_MALLOC(kWindow));
    if (!win.bytes) {
        BTDIAG("openBtDb(): memory allocation error.\n");
        dbErrno = 12;
        return BT_RC_NO_MEMORY;
    }
    while (pos < fileSize) {
        unsigned char head[BT_CTRL_INFO_LEN];
        bool ok = true;
        if (pos < win.pos || pos + BT_CTRL_INFO_LEN > win.pos + static_cast<int64_t>(win.length)) {
            int64_t left = fileSize - pos;
            size_t want = left < static_cast<int64_t>(kWindow) ? static_cast<size_t>(left) : kWindow;
            if (want < BT_CTRL_INFO_LEN)
                want = BT_CTRL_INFO_LEN;
            size_t got = 0;
            if (!readAt(fd, pos, win.bytes, want, &got) && errno != 0) {
                dbErrno = static_cast<uint32_t>(errno);
                BTDIAG("openBtDb(): ferror: errno %d: \"%s\".\n", errno, strerror(errno));
                return BT_RC_WRITE;
            }
            win.pos = pos;
            win.length = got;
            ok = got >= BT_CTRL_INFO_LEN;
        }
        if (ok)
            memcpy(head, win.bytes + (pos - win.pos), sizeof head);
        else
            memset(head, 0, sizeof head);
        uint32_t s = rd32(head + 16), size = rd32(head + 4), slot = rd32(head + 8),
                 state = rd32(head + 12);
        // The last slot may reach past the end of the file (it grew in memory
        // and shrank again before it was written); a node's own bytes may not.
        bool bad = !ok || rd32(head) != BT_NODE_MAGIC || s == 0 || s >= cr.currentIXCount ||
                   indexArray[s].nodePos != 0 || slot < BT_NODE_BASE || slot > MAX_NODE_SIZE ||
                   size < BT_NODE_BASE || size > slot || state > 1 ||
                   (state == 0 && size > static_cast<uint64_t>(fileSize - pos));
        if (bad) {
            BTDIAG("openBtDb(): Corrupt disknode detected.\n");
            dbErrno = BT_RC_CORRUPT;
            markCorruptOnDisk();
            return BT_RC_CORRUPT;
        }
        indexNode &e = indexArray[s];
        e.nodePos = pos;
        e.nodeSize = size;
        e.slotLength = slot;
        if (state == 1) {
            e.state = ixAvailable;
            e.nodeSize = slot;
            pushAvl(s);
            if (s == cr.rootOffset)
                rootFree = true;
        } else {
            e.state = ixEmpty;
        }
        lastSub = s;
        lastPos = pos;
        pos += slot;
    }
    newNDLast = pos;
    if (lastSub != 0) {
        cr.lastIndex = lastSub;
        cr.lastNDRec = lastPos;
    }
    if (rootFree || indexArray[cr.rootOffset].nodePos == 0) {
        if (indexArray[cr.rootOffset].nodePos == 0) {
            BTDIAG("openBtDb(): unable to load root page.\n");
            dbErrno = BT_RC_CORRUPT;
            return BT_RC_OPEN_FAILED;
        }
        int rc = newRoot();
        if (rc != 0) {
            BTDIAG("openBtDb(): myCalloc() returned NULL:  %s .\n", "Memory Allocation");
            return rc;
        }
        return 0;
    }
    inmemNode *root = fetchPage(cr.rootOffset);
    if (!root || root == BT_BAD_NODE) {
        BTDIAG("openBtDb(): unable to load root page.\n");
        if (dbErrno == 0)
            dbErrno = 13;
        return BT_RC_OPEN_FAILED;
    }
    rootP = root;
    return 0;
}

int bTree::openBtDb(const char *path, int create) {
    dbErrno = 0;
    if (fd >= 0) {
        int ignored = 0;
        closeBtDb(&ignored, 0);
    }
    if (dbPath)
        VUD_FREE(dbPath);
    size_t len = path ? strlen(path) : 0;
    dbPath = static_cast<char *>(VUD_MALLOC(static_cast<unsigned>(len + 1)));
    if (!dbPath) {
        BTDIAG("openBtDb(): memory allocation error .\n");
        dbErrno = 12;
        return BT_RC_NO_MEMORY;
    }
    memcpy(dbPath, path ? path : "", len + 1);
    dropIndex();

    bool reset = false;
    bool creating = create == 1;
    if (!creating) {
        fd = open(dbPath, O_RDWR | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0 && errno == ENOENT) {
            creating = true;
        } else if (fd < 0) {
            dbErrno = static_cast<uint32_t>(errno);
            BTDIAG("openBtDb(): fopen(%s): error %d (%s).\n", dbPath, errno, strerror(errno));
            return BT_RC_OPEN_FAILED;
        }
    }
    if (!creating) {
        struct stat st;
        if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
            dbErrno = EINVAL;
            BTDIAG("openBtDb(): fopen(%s): error %d (%s).\n", dbPath, EINVAL, strerror(EINVAL));
            close(fd);
            fd = -1;
            return BT_RC_OPEN_FAILED;
        }
        unsigned char image[BT_CTRL_LEN];
        size_t got = 0;
        bool full = readAt(fd, 0, image, sizeof image, &got);
        if (got == 0) {
            if (errno) {
                dbErrno = static_cast<uint32_t>(errno);
                BTDIAG("openBtDb(): fread: errno %d: \"%s\". \n", errno, strerror(errno));
            } else {
                dbErrno = 13;
                BTDIAG("openBtDb(): Expected to fread %d bytes, only read %d.\n", BT_CTRL_LEN, 0);
            }
            close(fd);
            fd = -1;
            return BT_RC_READ_CTRL;
        }
        ctrlRec saved = cr;
        decodeCtrl(image);
        if (!full || cr.dbVersMaj != BT_VERS_MAJ || cr.dbVersMin != BT_VERS_MIN ||
            cr.dbDataLen != dataLen) {
            BTDIAG("openBtDb(): Downlevel db or format change, db will be reset.\n");
            close(fd);
            fd = -1;
            cr = saved;
            reset = true;
            creating = true;
        } else if (cr.dbMagic != BT_DB_MAGIC) {
            BTDIAG("openBtDb(): Invalid Control record, magic number=%04x, expected %04x .\n",
                   cr.dbMagic, BT_DB_MAGIC);
            close(fd);
            fd = -1;
            return BT_RC_BAD_MAGIC;
        } else if (cr.dbState == dbCorrupt) {
            BTDIAG("openBtDb(): Can't open database, corruption detected.\n");
            close(fd);
            fd = -1;
            return BT_RC_CORRUPT;
        } else if (cr.dbState == dbOpened) {
            BTDIAG("openBtDb(): Previous process didn't close the database, database may be "
                   "corrupt.\n");
            close(fd);
            fd = -1;
            return BT_RC_LEFT_OPEN;
        } else {
            int64_t fileSize = static_cast<int64_t>(st.st_size);
            int rc = 0;
            if (fileSize == BT_CTRL_LEN || (cr.indexArraySize == 0 && cr.currentIXCount == 0)) {
                TRACE(TR_BTREEDB, "openBtDb(): Database is empty .\n");
                cr.indexArraySize = cr.currentIXCount = 0;
                // Whatever lies after the control record belongs to no node.
                if (fileSize > BT_CTRL_LEN && ftruncate(fd, BT_CTRL_LEN) != 0)
                    TRACE(TR_BTREEDB, "openBtDb(): cannot cut the file: errno %d.\n", errno);
                newNDLast = BT_CTRL_LEN;
                rc = newRoot();
                if (rc != 0)
                    BTDIAG("openBtDb(): myCalloc() returned NULL:  %s .\n", "Memory Allocation");
            } else {
                rc = loadInventory(fileSize);
            }
            if (rc == 0) {
                rc = purgeCache();
                if (rc != 0) {
                    BTDIAG("openBtDb(): purgeCache(): rc=%d, setting db state to dbCorrupt.\n", rc);
                    markCorruptOnDisk();
                }
            }
            if (rc != 0) {
                dropIndex();
                close(fd);
                fd = -1;
                return rc;
            }
        }
    }
    if (creating) {
        fd = createFile(dbPath);
        if (fd < 0) {
            dbErrno = static_cast<uint32_t>(errno);
            BTDIAG("openBtDb(): fopen: errno %d: \"%s\".\n", errno, strerror(errno));
            BTDIAG("openBtDb(): Unable to open db file '%s'.\n", dbPath);
            return BT_RC_OPEN_FAILED;
        }
        cr.indexArraySize = cr.currentIXCount = 0;
        cr.dbMagic = BT_DB_MAGIC;
        cr.dbVersMaj = BT_VERS_MAJ;
        cr.dbVersMin = BT_VERS_MIN;
        cr.dbDataLen = dataLen;
        cr.dbKeyLen = 0;
        cr.dbState = dbClosed;
        cr.rootOffset = cr.lastIndex = 0;
        cr.lastNDRec = 0;
        memset(cr.userArea, 0, sizeof cr.userArea);
        if (WriteCtrlRec() != 0) {
            BTDIAG("openBtDb(): Unable to open db file '%s'.\n", dbPath);
            close(fd);
            fd = -1;
            return BT_RC_OPEN_FAILED;
        }
        newNDLast = BT_CTRL_LEN;
        int rc = newRoot();
        if (rc != 0 || WriteCtrlRec() != 0) {
            BTDIAG("openBtDb(): Unable to open db file '%s'.\n", dbPath);
            close(fd);
            fd = -1;
            return rc ? rc : BT_RC_OPEN_FAILED;
        }
    }
    if (reset)
        dbErrno = BT_RC_RESET;
    cr.dbState = dbOpened;
    if (WriteCtrlRec() != 0) {
        close(fd);
        fd = -1;
        return BT_RC_OPEN_FAILED;
    }
    return 0;
}

// Writes every changed node to its slot and the control record, and takes
// every node out of memory.
int bTree::FlushMemNodes() {
    int result = 0;
    while (lruHead) {
        uint32_t s = lruHead;
        indexNode &e = indexArray[s];
        if (magic(e.node) != BT_NODE_MAGIC) {
            BTDIAG("FlushMemNodes(): corrupt node, Invalid magic number %04x, expected "
                   "%04x.\n",
                   magic(e.node), BT_NODE_MAGIC);
            markCorruptOnDisk();
            dbErrno = BT_RC_CORRUPT;
            return BT_RC_CORRUPT;
        }
        if (e.state == ixModified || e.state == ixModhold) {
            int rc = RealWrite(s);
            if (rc != 0 && result == 0)
                result = rc;
        }
        if (indexArray[s].node == rootP)
            rootP = nullptr;
        evict(s);
    }
    if (WriteCtrlRec() != 0 && result == 0)
        result = BT_RC_WRITE;
    return result;
}

int bTree::closeBtDb(int *result, int skipFlush) {
    dbErrno = 0;
    int rc = 0;
    if (fd >= 0) {
        if (!skipFlush)
            rc = FlushMemNodes();
        if (rc == 0) {
            cr.dbState = dbClosed;
        } else {
            BTDIAG("closeBtDb(): FlushMemNodes(): rc=%d, setting db state to dbCorrupt.\n", rc);
            cr.dbState = dbCorrupt;
        }
        WriteCtrlRec();
        dropIndex();
        if (dbPath) {
            VUD_FREE(dbPath);
            dbPath = nullptr;
        }
        close(fd);
        fd = -1;
    }
    if (result)
        *result = rc;
    return rc;
}

int bTree::makeEmpty() {
    if (ftruncate(fd, 0) != 0) {
        dbErrno = static_cast<uint32_t>(errno);
        BTDIAG("makeEmpty(): freopen: errno %d: \"%s\".\n", errno, strerror(errno));
        return 0;
    }
    dropIndex();
    cr.rootOffset = cr.lastIndex = 1;
    cr.lastNDRec = BT_CTRL_LEN;
    cr.indexArraySize = cr.currentIXCount = 0;
    WriteCtrlRec();
    newNDLast = BT_CTRL_LEN;
    if (newRoot() != 0) {
        BTDIAG("makeEmpty(): myCalloc() returned NULL: %s .\n",
               dbErrno == 12 ? "Memory Allocation" : "Disk Access");
        return 0;
    }
    WriteCtrlRec();
    return dbErrno == 0 ? 1 : 0;
}

// Used by the tree code: the entry count of the root may drop to 0.
void bTree::setRootSize(inmemNode *node) {
    uint32_t s = subscriptOf(node);
    if (s)
        indexArray[s].nodeSize = nodeSize(node);
}
