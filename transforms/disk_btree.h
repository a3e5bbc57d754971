// bTree: a B-tree kept in one file, mapping NUL-terminated keys of any
// length to records of one fixed size.  The storage engine under every
// local database (cacheObject derives from it).
//
// File layout (integers in host byte order):
//
//   control record, 2092 bytes at offset 0
//      0 u16 dbMagic 0xABCD          2 u8 version major 2   3 u8 minor 2
//      4 u32 dbState (0 closed, 1 opened, 2 corrupt)
//      8 u32 rootOffset (subscript of the root)
//     12 u32 indexArraySize (multiple of 500)
//     16 u32 currentIXCount (next subscript; 0 is never used)
//     20 u32 lastIndex (subscript of the node in the last slot)
//     24 i64 lastNDRec position of that slot, then 8 zero bytes
//     40 u16 dbKeyLen 0              42 u16 dbDataLen
//     44 2048 bytes userArea (the layer above keeps its record here)
//   node slots, one after the other from offset 2092
//      0 u32 magic 0xABCD   4 u32 nodeSize   8 u32 slotLength
//     12 u32 state (1 free slot, 0 node)   16 u32 subscript
//     20 u16 count (0..10)   22 u16 0   24 11 x u32 branches
//     68 entries: u16 entrySize, u16 keyEnd (= keyLen + 4), key, NUL,
//        pad byte, record (dataLen bytes), zero pad to an even entrySize
//
// One bTree serves one thread at a time; the cacheObject above serialises
// the calls.  Every length, count and subscript read from the file is
// checked before use: a damaged file is refused with 228 (corrupt) and
// never read past its nodes.
#pragma once

#include <cstdint>
#include <sys/types.h>

// Layout constants.
constexpr unsigned BT_CTRL_LEN = 2092;
constexpr unsigned BT_USER_AREA_OFFSET = 44;
constexpr unsigned BT_USER_AREA_LEN = 2048;
constexpr uint16_t BT_DB_MAGIC = 0xABCD;
constexpr uint32_t BT_NODE_MAGIC = 0xABCD;
constexpr uint8_t BT_VERS_MAJ = 2;
constexpr uint8_t BT_VERS_MIN = 2;
constexpr unsigned BT_NODE_BASE = 68;       // diskNodeBaseSize
constexpr unsigned BT_CTRL_INFO_LEN = 20;   // the slot head
// A node's buffer in memory holds its image and at least this many bytes
// more (room for the next entry of most records), in steps of 64 bytes.
constexpr unsigned BT_NODE_SLACK = 64;
constexpr unsigned BT_MAX_ENTRIES = 10;
constexpr unsigned BT_MIN_ENTRIES = 5;
constexpr unsigned BT_BRANCHES = 11;
constexpr unsigned BT_INDEX_GROW = 500;
constexpr uint32_t BT_DELETE_MARK = 0xFFFFFFFFu; // branches[0] of a node to delete
constexpr unsigned BT_AVL_BIN_BYTES = 64;   // size class of the free-slot lists
constexpr unsigned BT_AVL_BINS = 1025;      // classes up to 64 KiB, then one for the rest
// Bytes of nodes the write-behind cache keeps in memory between operations.
constexpr uint64_t BT_CACHE_BUDGET = uint64_t(48) << 20;

// dbState values.
enum btDbState : uint32_t { dbClosed = 0, dbOpened = 1, dbCorrupt = 2 };

// Return codes of the store.
constexpr int BT_RC_NO_MEMORY = 102;
constexpr int BT_RC_NOT_FOUND = 104;
constexpr int BT_RC_NULL_BRANCH = 109;
constexpr int BT_RC_READ_CTRL = 152;
constexpr int BT_RC_NODE_READ = 164;
constexpr int BT_RC_WRITE = 165;
constexpr int BT_RC_RESET = 224;
constexpr int BT_RC_BAD_MAGIC = 227;
constexpr int BT_RC_CORRUPT = 228;
constexpr int BT_RC_LEFT_OPEN = 229;
constexpr int BT_RC_OPEN_FAILED = 942;

// Reads and checks the control record of the file at path without opening
// the database (Algorithm of the free reader): 0, -1 for no path or buffer,
// 104 missing file, 942 open failure, 152 short read, 227 bad magic, 228
// state corrupt, 224 other version.  buffer (2092 bytes) holds what was read.
int btDbReadCtrlRec(const char *path, unsigned char *buffer);

class bTree {
public:
    // Index entry states; the names are the trace words.
    enum ixState : uint32_t {
        ixNew = 0,       // "newIX": handed out, no slot yet
        ixAvailable = 1, // "available": free slot, on a free-slot list
        ixEmpty = 2,     // "empty": node on disk only
        ixOccupied = 3,  // "occupied": in memory, held, unchanged
        ixClean = 4,     // "clean": in memory, not held, unchanged
        ixModified = 5,  // "modified": in memory, not held, changed
        ixModhold = 6    // "modhold": in memory, held, changed
    };

    struct indexNode {
        int64_t nodePos; // 0: no slot yet (no slot lies before 2092)
        uint32_t nodeSize;
        uint32_t slotLength;
        uint32_t state;
        unsigned char *node; // the node in memory, or null
        // The cache's recency list through the nodes in memory (subscripts,
        // 0 ends it), and whether the subscript is on the held list.
        uint32_t lruPrev, lruNext;
        uint32_t onHeld;
    };

    struct nodeIndex {
        nodeIndex *next;
        uint32_t nodeIX;
        uint64_t seq; // the order the free slots were listed in
    };

    // A node in memory: a 32-bit allocSize followed by the disk image.
    typedef unsigned char inmemNode;

    bTree(uint16_t dataLen, uint16_t keyLen);
    virtual int walkCallback(const char *key, const unsigned char *record);
    virtual ~bTree();
    bTree(const bTree &) = delete;
    bTree &operator=(const bTree &) = delete;

    int openBtDb(const char *path, int create);
    int closeBtDb(int *result, int skipFlush);
    int WriteCtrlRec();
    int64_t dbSize();
    uint32_t dbGetLastError() const { return dbErrno; }
    void SetDbErrno(uint32_t e) { dbErrno = e; }

    // Tree operations.
    unsigned char *Search(const char *key);
    // Search, and then the length bytes at offset of the record found set to
    // bytes (the node written back only when they differ): the record as it
    // was before, or null (dbErrno 0 when the key is absent).
    unsigned char *SearchAndSet(const char *key, unsigned offset, const unsigned char *bytes,
                                unsigned length);
    int Insert(const char *key, const unsigned char *record);
    int Delete(const char *key);
    int WalkTree();
    int WalkSubtree(const char *key);

    // The 2048-byte user area of the control record image.
    unsigned char *userArea() { return cr.userArea; }
    uint32_t fileState() const { return cr.dbState; }
    bool isFileOpen() const { return fd >= 0; }
    uint16_t recordLength() const { return dataLen; }

    // For walks that want to know how deep the tree is (tests, statistics).
    uint32_t rootSubscript() const { return cr.rootOffset; }

protected:
    struct ctrlRec {
        uint16_t dbMagic;
        uint8_t dbVersMaj;
        uint8_t dbVersMin;
        uint32_t dbState;
        uint32_t rootOffset;
        uint32_t indexArraySize;
        uint32_t currentIXCount;
        uint32_t lastIndex;
        int64_t lastNDRec;
        uint16_t dbKeyLen;
        uint16_t dbDataLen;
        unsigned char userArea[BT_USER_AREA_LEN];
    };

    // Node store.
    inmemNode *fetchPage(uint32_t subscript);
    int writePage(inmemNode *node);
    void dbFree(inmemNode *node);
    void ExitCleanup();
    int FlushMemNodes();
    int makeEmpty();
    // A new node with room for an image of room bytes (0: an empty node's).
    inmemNode *dbCalloc(unsigned room);
    int deleteNode(inmemNode *node);
    unsigned char *dupDatum(const unsigned char *entry);

    inmemNode *rootP;
    uint32_t dbErrno;
    ctrlRec cr;

private:
    // Store internals.
    uint32_t addIndexEntry();
    uint32_t findFit(uint32_t nodeSize);
    int purgeCache();
    int RealWrite(uint32_t subscript);
    int writeKeepingHold(uint32_t subscript);
    int RealWriteEx(int64_t pos, const void *bytes, size_t length);
    int writeFreeCtrlInfo(uint32_t subscript);
    int newRoot();
    int loadInventory(int64_t fileSize);
    bool nodeImageValid(const unsigned char *img, uint32_t subscript) const;
    void markCorruptOnDisk();
    int createFile(const char *path);
    void freeLists();
    void freeAllNodes();
    void dropIndex();
    void pushAvl(uint32_t s);
    void lruLink(uint32_t s);
    void lruUnlink(uint32_t s);
    void markHeld(uint32_t s);
    void evict(uint32_t s);
    bool isHeld(uint32_t s) const;
    void encodeCtrl(unsigned char *out) const;
    void decodeCtrl(const unsigned char *in);
    uint32_t subscriptOf(const inmemNode *node) const;

    // Tree internals (disk_btree_ops.cpp).
    inmemNode *fetchChild(uint32_t subscript, unsigned depth);
    void releaseSub(uint32_t subscript);
    bool SearchNode(const char *key, const inmemNode *node, unsigned *k) const;
    unsigned char *descend(const char *key, unsigned offset, const unsigned char *bytes,
                           unsigned length);
    bool PushDown(const unsigned char *x, inmemNode *&p, unsigned char *&y, inmemNode *&yr,
                  unsigned depth);
    int PushIn(const unsigned char *y, inmemNode *yr, inmemNode *&p, unsigned k);
    int Split(const unsigned char *x, inmemNode *xr, inmemNode *&p, unsigned k, unsigned char *&y,
              inmemNode *&yr);
    int InsertDatum(inmemNode *&p, unsigned k, const unsigned char *entry);
    void RemoveDatum(inmemNode *p, unsigned k);
    void ShrinkNode(inmemNode *&p);
    int Remove(inmemNode *&p, unsigned k);
    bool RecDelete(const char *key, inmemNode *&p, unsigned depth);
    int Successor(inmemNode *&p, unsigned k, unsigned depth);
    int Restore(inmemNode *&p, unsigned k, unsigned depth);
    int MoveLeft(inmemNode *&p, unsigned k, inmemNode *&lt, inmemNode *&rt);
    int MoveRight(inmemNode *&p, unsigned k, inmemNode *&lt, inmemNode *&rt);
    int Combine(inmemNode *&p, unsigned k, inmemNode *&lt, inmemNode *&rt);
    int walkNode(inmemNode *node, unsigned depth);
    int walkFrom(inmemNode *node, unsigned depth);
    int walkChild(uint32_t subscript, unsigned depth, bool fromStart);
    int walkEntry(const unsigned char *entry);
    int walkStart();
    void setRootSize(inmemNode *node);

    indexNode *indexArray;
    // The nodes in memory, most recently fetched first, and their bytes.
    uint32_t lruHead, lruTail;
    uint64_t cachedBytes;
    // Subscripts an operation made held, released together at its end.
    uint32_t *heldList;
    uint32_t heldCount, heldCap;
    // Free slots in lists by size class (64 bytes a class, the last one for
    // every larger slot), each class kept as one list per exact length (the
    // last class as one list), newest first; the count of each class, a
    // bitmap of the classes that have any, and the number of the last slot
    // listed.
    nodeIndex **avlBins;
    uint32_t *avlCount;
    uint64_t avlSeq;
    uint64_t avlMask[(BT_AVL_BINS + 63) / 64];
    int64_t newNDLast;
    uint16_t dataLen;
    uint32_t diskNodeBaseSize;
    char *startKey;
    uint32_t walkMode, subtreeWalk, pastStart;
    int fd;
    char *dbPath;
    unsigned char *dataBuf;
    // The entry an insert makes of its key and record, kept between inserts.
    unsigned char *entryBuf = nullptr;
    uint32_t entryCap = 0;
};

// The invalid node that fetchPage returns on failure.
#define BT_BAD_NODE (reinterpret_cast<bTree::inmemNode *>(-1))
