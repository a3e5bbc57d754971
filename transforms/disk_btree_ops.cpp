// The key operations of the disk B-tree: search, insert or replace, delete,
// and the walks in key order.  A B-tree of 11 branches: at most 10 entries a
// node, at least 5 in every node but the root.  Every node is taken with
// fetchPage (held), changed in memory, announced with writePage and let go
// with dbFree; ExitCleanup ends each operation.
//
// The tree is read from a file that may be damaged: a branch that leads back
// to a node the operation already holds, or deeper than any real tree
// grows, is corruption (dbErrno 228) and ends the operation.
#include "transforms/disk_btree.h"

#include <cstdio>
#include <cstring>

#include "foundation/guarded_memory.h"
#include "messages/trace.h"
#include "messages/trace_output.h"
#include "transforms/disk_btree_node.h"

static const char trSrcFile[] = __FILE_NAME__;

using namespace btnode;

#define BTDIAG(...) trLogDiagMsg(trSrcFile, __LINE__, TR_BTREEDB, __VA_ARGS__)

namespace {

// Six branches a level below the root: 40 levels hold more keys than any
// file of 32-bit subscripts.
constexpr unsigned MAX_DEPTH = 40;

inline bool bad(const bTree::inmemNode *n) { return n == BT_BAD_NODE; }

} // namespace

bTree::inmemNode *bTree::fetchChild(uint32_t s, unsigned depth) {
    if (s == 0)
        return nullptr;
    if (depth > MAX_DEPTH || (s < cr.currentIXCount && isHeld(s))) {
        BTDIAG("fetchPage(): branch %u leads back into the tree, db is corrupt.\n", s);
        dbErrno = BT_RC_CORRUPT;
        return BT_BAD_NODE;
    }
    return fetchPage(s);
}

bool bTree::SearchNode(const char *key, const inmemNode *node, unsigned *k) const {
    unsigned n = count(node);
    // The walk over the entry sizes below reads one line of the node after
    // the other, each load waiting for the one before: ask for every line
    // at once.
    const unsigned char *base = img(node);
    for (uint32_t at = 64, size = nodeSize(node); at < size; at += 64)
        __builtin_prefetch(base + at);
    // Offsets of the entries, so that the scan from the top needs no rescan.
    uint32_t offs[BT_MAX_ENTRIES];
    uint32_t off = BT_NODE_BASE;
    for (unsigned i = 0; i < n; ++i) {
        offs[i] = off;
        off += entrySize(img(node) + off);
    }
    // The first entry not below the key, by halves.
    unsigned lo = 0, hi = n;
    while (lo < hi) {
        unsigned mid = (lo + hi) / 2;
        int c = strcmp(key, entryKey(img(node) + offs[mid]));
        if (c == 0) {
            *k = mid;
            return true;
        }
        if (c < 0)
            hi = mid;
        else
            lo = mid + 1;
    }
    *k = lo;
    return false;
}

// ---------------------------------------------------------------------------
// Search

unsigned char *bTree::Search(const char *key) {
    dbErrno = 0;
    if (!key || !*key) {
        if (!key)
            TRACE(TR_BTREEDB, "Search(): NULL key.\n");
        return nullptr;
    }
    return descend(key, 0, nullptr, 0);
}

unsigned char *bTree::SearchAndSet(const char *key, unsigned offset, const unsigned char *bytes,
                                   unsigned length) {
    dbErrno = 0;
    if (!key || !*key || !bytes || offset > dataLen || length > dataLen - offset) {
        if (key && *key)
            dbErrno = 22;
        return nullptr;
    }
    return descend(key, offset, bytes, length);
}

// The descent of both searches: the record found copied to dataBuf, and
// with bytes set the length bytes at offset of the record in its node set
// to them (the node written back only when they differ).
unsigned char *bTree::descend(const char *key, unsigned offset, const unsigned char *bytes,
                              unsigned length) {
    if (!rootP) {
        dbErrno = 22;
        return nullptr;
    }
    inmemNode *p = rootP;
    unsigned char *result = nullptr;
    for (unsigned depth = 0;; ++depth) {
        unsigned k = 0;
        if (SearchNode(key, p, &k)) {
            unsigned char *record = entryRecord(entry(p, k));
            memcpy(dataBuf, record, dataLen);
            result = dataBuf;
            if (bytes && memcmp(record + offset, bytes, length) != 0) {
                memcpy(record + offset, bytes, length);
                if (writePage(p) != 0)
                    result = nullptr; // dbErrno tells why
            }
            break;
        }
        inmemNode *child = fetchChild(branch(p, k), depth + 1);
        if (!child || bad(child))
            break; // absent, or an error in dbErrno
        if (p != rootP)
            dbFree(p);
        p = child;
    }
    if (p != rootP)
        dbFree(p);
    ExitCleanup();
    return result;
}

// ---------------------------------------------------------------------------
// Insert

int bTree::InsertDatum(inmemNode *&p, unsigned k, const unsigned char *e) {
    uint32_t es = entrySize(e);
    uint32_t size = nodeSize(p);
    if (allocSize(p) < size + es) {
        uint32_t room = roomFor(size + es);
        inmemNode *grown = static_cast<inmemNode *>(VUD_REALLOC(p, room + 4));
        if (!grown) {
            BTDIAG("InsertDatum(): memory allocation error.\n");
            dbErrno = 12;
            return -1;
        }
        uint32_t before = allocSize(grown);
        setAllocSize(grown, room);
        uint32_t s = diskLoc(grown);
        if (s && s < cr.currentIXCount && indexArray[s].node == p) {
            indexArray[s].node = grown;
            cachedBytes += room - before; // a node in the cache grew
        }
        if (rootP == p)
            rootP = grown;
        p = grown;
    }
    uint32_t off = entryOffset(p, k);
    memmove(img(p) + off + es, img(p) + off, size - off);
    memcpy(img(p) + off, e, es);
    setCount(p, count(p) + 1);
    setNodeSize(p, size + es);
    setRootSize(p);
    return 0;
}

// A node that lost entries (the half a split moved to its new sibling)
// gives back the room it no longer needs, so that the nodes kept in memory
// are counted (and the cache's budget spent) by what they hold.  Keys
// inserted in order leave every node split once; with the grown buffers kept
// the budget was spent long before the nodes it is meant to hold, and the
// rest went out to the file and were read back.
void bTree::ShrinkNode(inmemNode *&p) {
    const uint32_t room = roomFor(nodeSize(p));
    uint32_t before = allocSize(p);
    if (before <= room + BT_NODE_SLACK)
        return;
    inmemNode *shrunk = static_cast<inmemNode *>(VUD_REALLOC(p, room + 4));
    if (!shrunk)
        return; // the larger buffer stays, which is as good
    setAllocSize(shrunk, room);
    uint32_t s = diskLoc(shrunk);
    if (s && s < cr.currentIXCount && indexArray[s].node == p) {
        indexArray[s].node = shrunk;
        cachedBytes -= before - room; // a node in the cache shrank
    }
    if (rootP == p)
        rootP = shrunk;
    p = shrunk;
}

void bTree::RemoveDatum(inmemNode *p, unsigned k) {
    uint32_t size = nodeSize(p);
    uint32_t off = entryOffset(p, k);
    uint32_t es = entrySize(img(p) + off);
    memmove(img(p) + off, img(p) + off + es, size - off - es);
    setNodeSize(p, size - es);
    setCount(p, count(p) - 1);
    setRootSize(p);
}

int bTree::Remove(inmemNode *&p, unsigned k) {
    unsigned n = count(p);
    for (unsigned i = k + 1; i < n; ++i)
        setBranch(p, i, branch(p, i + 1));
    setBranch(p, n, 0);
    RemoveDatum(p, k);
    return writePage(p);
}

int bTree::PushIn(const unsigned char *y, inmemNode *yr, inmemNode *&p, unsigned k) {
    unsigned n = count(p);
    for (unsigned i = n; i > k; --i)
        setBranch(p, i + 1, branch(p, i));
    if (InsertDatum(p, k, y) != 0)
        return -1;
    setBranch(p, k + 1, yr ? diskLoc(yr) : 0);
    return 0;
}

int bTree::Split(const unsigned char *x, inmemNode *xr, inmemNode *&p, unsigned k,
                 unsigned char *&y, inmemNode *&yr) {
    unsigned m = k < 6 ? 5 : 6;
    // The new sibling gets the entries from m on, and x when it goes right.
    uint32_t moved = nodeSize(p) - entryOffset(p, m) + (k > 5 ? entrySize(x) : 0);
    yr = dbCalloc(roomFor(BT_NODE_BASE + moved));
    if (!yr) {
        if (dbErrno == 12)
            BTDIAG("Split(): myCalloc() returned NULL - Memory allocation.\n");
        else
            BTDIAG("Split(): myCalloc() returned NULL - Disk Access .\n");
        return -1;
    }
    for (unsigned i = m; i < BT_MAX_ENTRIES; ++i) {
        unsigned j = i - m;
        if (InsertDatum(yr, j, entry(p, i)) != 0)
            return -1;
        setBranch(yr, j + 1, branch(p, i + 1));
    }
    for (unsigned i = BT_MAX_ENTRIES; i-- > m;) {
        RemoveDatum(p, i);
        setBranch(p, i + 1, 0);
    }
    int rc = k > 5 ? PushIn(x, xr, yr, k - m) : PushIn(x, xr, p, k);
    if (rc != 0)
        TRACE(TR_BTREEDB, "Split(): PushIn() failed.\n");
    unsigned last = count(p) - 1;
    y = dupDatum(entry(p, last));
    if (!y)
        return -1;
    setBranch(yr, 0, branch(p, last + 1));
    setBranch(p, last + 1, 0);
    RemoveDatum(p, last);
    ShrinkNode(p);
    if (writePage(p) != 0 || writePage(yr) != 0) {
        BTDIAG("Split(): writePage() failed. \n ");
        return -1;
    }
    return 0;
}

// Inserts x below p.  True when an entry is pushed up to p's parent: y (a
// copy the caller frees), or x itself when y is null, with yr the node to
// its right.
bool bTree::PushDown(const unsigned char *x, inmemNode *&p, unsigned char *&y, inmemNode *&yr,
                     unsigned depth) {
    if (!p) {
        y = nullptr; // x itself goes into the leaf above
        yr = nullptr;
        return true;
    }
    unsigned k = 0;
    const char *key = entryKey(x);
    if (SearchNode(key, p, &k)) {
        memcpy(entryRecord(entry(p, k)), entryRecord(x), dataLen);
        writePage(p);
        return false;
    }
    uint32_t cs = branch(p, k);
    inmemNode *child = fetchChild(cs, depth + 1);
    if (bad(child))
        return false;
    unsigned char *cy = nullptr;
    inmemNode *cyr = nullptr;
    bool push = PushDown(x, child, cy, cyr, depth + 1);
    if (push) {
        const unsigned char *up = cy ? cy : x;
        if (count(p) == BT_MAX_ENTRIES) {
            if (Split(up, cyr, p, k, y, yr) != 0) {
                if (dbErrno)
                    BTDIAG("Pushdown(): Split() failed .\n");
                push = false;
            }
        } else {
            if (PushIn(up, cyr, p, k) == 0)
                writePage(p);
            push = false;
        }
        if (cy)
            VUD_FREE(cy);
    }
    if (cs)
        releaseSub(cs);
    return push;
}

int bTree::Insert(const char *key, const unsigned char *record) {
    if (!key || !*key) {
        BTDIAG("Insert(): NULL or empty key.\n");
        dbErrno = 22;
        return -1;
    }
    size_t keyLen = strlen(key);
    // entrySize and keyEnd are 16-bit fields.
    if (keyLen + dataLen + 9 > 0xFFFFu || !rootP) {
        dbErrno = 22;
        return -1;
    }
    uint32_t es = entryLength(static_cast<uint32_t>(keyLen), dataLen);
    // The entry is made in a buffer the inserts share.
    if (entryCap < es) {
        unsigned char *grown = static_cast<unsigned char *>(VUD_REALLOC(entryBuf, es));
        if (!grown) {
            BTDIAG("Insert(): dbCalloc failed.\n");
            dbErrno = 12;
            return -1;
        }
        entryBuf = grown;
        entryCap = es;
    }
    unsigned char *x = entryBuf;
    memset(x, 0, es);
    wr16(x, static_cast<uint16_t>(es));
    wr16(x + 2, static_cast<uint16_t>(keyLen + 4));
    memcpy(x + 4, key, keyLen + 1);
    memcpy(x + keyLen + 6, record, dataLen);

    dbErrno = 0;
    unsigned char *y = nullptr;
    inmemNode *yr = nullptr;
    bool grow = PushDown(x, rootP, y, yr, 0);
    int result = 0;
    if (grow) {
        const unsigned char *up = y ? y : x;
        inmemNode *root = dbCalloc(roomFor(BT_NODE_BASE + entrySize(up)));
        if (!root) {
            BTDIAG("Insert(): dbCalloc() returned NULL: %s . \n",
                   dbErrno == 12 ? "Memory Allocation" : "Disk Access");
            if (y)
                VUD_FREE(y);
            ExitCleanup();
            return -1;
        }
        uint32_t oldRoot = cr.rootOffset;
        setBranch(root, 0, oldRoot);
        InsertDatum(root, 0, up);
        setBranch(root, 1, yr ? diskLoc(yr) : 0);
        if (y)
            VUD_FREE(y);
        if (writePage(root) != 0) {
            VUD_FREE(root);
            ExitCleanup();
            return -1;
        }
        // The new root is in use from here on, even when its subscript cannot
        // reach the control record: the old root holds only half the keys.
        cr.rootOffset = diskLoc(root);
        if (WriteCtrlRec() != 0)
            result = -1;
        rootP = root;
        releaseSub(oldRoot);
        if (purgeCache() != 0)
            result = -1;
    }
    ExitCleanup();
    if (dbErrno)
        return -1;
    return result;
}

// ---------------------------------------------------------------------------
// Delete

int bTree::MoveLeft(inmemNode *&p, unsigned k, inmemNode *&lt, inmemNode *&rt) {
    unsigned ln = count(lt);
    if (InsertDatum(lt, ln, entry(p, k)) != 0)
        return BT_RC_WRITE;
    RemoveDatum(p, k);
    setBranch(lt, ln + 1, branch(rt, 0));
    if (InsertDatum(p, k, entry(rt, 0)) != 0)
        return BT_RC_WRITE;
    setBranch(rt, 0, branch(rt, 1));
    Remove(rt, 0);
    if (writePage(lt) != 0 || writePage(rt) != 0 || writePage(p) != 0)
        return BT_RC_WRITE;
    return 0;
}

int bTree::MoveRight(inmemNode *&p, unsigned k, inmemNode *&lt, inmemNode *&rt) {
    unsigned rn = count(rt);
    for (unsigned i = rn; i >= 1; --i)
        setBranch(rt, i + 1, branch(rt, i));
    if (InsertDatum(rt, 0, entry(p, k)) != 0)
        return BT_RC_WRITE;
    RemoveDatum(p, k);
    setBranch(rt, 1, branch(rt, 0));
    unsigned ln = count(lt);
    if (InsertDatum(p, k, entry(lt, ln - 1)) != 0)
        return BT_RC_WRITE;
    setBranch(rt, 0, branch(lt, ln));
    Remove(lt, ln - 1);
    if (writePage(lt) != 0 || writePage(rt) != 0 || writePage(p) != 0)
        return BT_RC_WRITE;
    return 0;
}

int bTree::Combine(inmemNode *&p, unsigned k, inmemNode *&lt, inmemNode *&rt) {
    if (InsertDatum(lt, count(lt), entry(p, k)) != 0)
        return BT_RC_WRITE;
    Remove(p, k);
    setBranch(lt, count(lt), branch(rt, 0));
    unsigned rn = count(rt);
    for (unsigned i = 0; i < rn; ++i) {
        if (InsertDatum(lt, count(lt), entry(rt, i)) != 0)
            return BT_RC_WRITE;
        setBranch(lt, count(lt), branch(rt, i + 1));
    }
    setBranch(rt, 0, BT_DELETE_MARK);
    int bad1 = writePage(lt);
    int bad2 = writePage(rt); // frees rt's slot and its memory
    rt = nullptr;
    int bad3 = writePage(p);
    return (bad1 || bad2 || bad3) ? BT_RC_WRITE : 0;
}

int bTree::Restore(inmemNode *&p, unsigned k, unsigned depth) {
    uint32_t ls = branch(p, k), rs = branch(p, k + 1);
    if (!ls || !rs)
        return -1;
    inmemNode *lt = fetchChild(ls, depth + 1);
    if (!lt || bad(lt))
        return -1;
    inmemNode *rt = fetchChild(rs, depth + 1);
    if (!rt || bad(rt)) {
        releaseSub(ls);
        return -1;
    }
    unsigned ln = count(lt), rn = count(rt);
    int rc = 0;
    if (ln > BT_MIN_ENTRIES && rn < BT_MIN_ENTRIES)
        rc = MoveRight(p, k, lt, rt);
    else if (rn > BT_MIN_ENTRIES) {
        if (ln < BT_MIN_ENTRIES)
            rc = MoveLeft(p, k, lt, rt);
    } else if (ln <= BT_MIN_ENTRIES)
        rc = Combine(p, k, lt, rt);
    releaseSub(ls);
    if (rt)
        releaseSub(rs);
    return rc;
}

int bTree::Successor(inmemNode *&p, unsigned k, unsigned depth) {
    uint32_t s = branch(p, k + 1);
    inmemNode *q = fetchChild(s, depth + 1);
    if (!q || bad(q))
        return -1;
    while (branch(q, 0) != 0) {
        uint32_t next = branch(q, 0);
        releaseSub(s);
        if (++depth > MAX_DEPTH) {
            dbErrno = BT_RC_CORRUPT;
            return -1;
        }
        q = fetchChild(next, depth);
        if (!q || bad(q))
            return -1;
        s = next;
    }
    if (count(q) == 0) { // only a damaged file has an empty leaf below the root
        releaseSub(s);
        dbErrno = BT_RC_CORRUPT;
        return -1;
    }
    unsigned char *e = dupDatum(entry(q, 0));
    releaseSub(s);
    if (!e)
        return -1;
    RemoveDatum(p, k);
    int rc = InsertDatum(p, k, e);
    VUD_FREE(e);
    if (rc != 0)
        return -1;
    return writePage(p);
}

bool bTree::RecDelete(const char *key, inmemNode *&p, unsigned depth) {
    if (!p)
        return false;
    unsigned k = 0;
    if (SearchNode(key, p, &k)) {
        if (branch(p, k) != 0) {
            if (Successor(p, k, depth) != 0)
                return false;
            const unsigned char *e = entry(p, k);
            size_t len = strlen(entryKey(e));
            char *succ = static_cast<char *>(VUD_MALLOC(static_cast<unsigned>(len + 1)));
            if (!succ) {
                dbErrno = 12;
                return false;
            }
            memcpy(succ, entryKey(e), len + 1);
            uint32_t cs = branch(p, k + 1);
            inmemNode *child = fetchChild(cs, depth + 1);
            bool found = child && !bad(child) && RecDelete(succ, child, depth + 1);
            VUD_FREE(succ);
            if (!found) {
                if (child && !bad(child))
                    releaseSub(cs);
                return false;
            }
            unsigned n = count(indexArray[cs].node);
            releaseSub(cs);
            if (n < BT_MIN_ENTRIES && Restore(p, k, depth) != 0)
                return false;
            return true;
        }
        Remove(p, k);
        return true;
    }
    uint32_t cs = branch(p, k);
    if (cs == 0)
        return false;
    inmemNode *child = fetchChild(cs, depth + 1);
    if (!child || bad(child))
        return false;
    if (!RecDelete(key, child, depth + 1)) {
        releaseSub(cs);
        return false;
    }
    unsigned n = count(indexArray[cs].node);
    releaseSub(cs);
    if (n < BT_MIN_ENTRIES && Restore(p, k == 0 ? 0 : k - 1, depth) != 0)
        return false;
    return true;
}

int bTree::Delete(const char *key) {
    if (!key || !*key) {
        dbErrno = 22;
        return -1;
    }
    if (!rootP) {
        dbErrno = 22;
        return -1;
    }
    dbErrno = 0;
    if (!RecDelete(key, rootP, 0)) {
        ExitCleanup();
        return dbErrno == 0 ? 1 : -1;
    }
    if (count(rootP) == 0) {
        uint32_t ns = branch(rootP, 0);
        if (ns == 0) {
            // The last entry went: the file starts again with an empty root.
            makeEmpty();
        } else {
            inmemNode *nr = fetchChild(ns, 1);
            if (!nr || bad(nr)) {
                ExitCleanup();
                return -1;
            }
            setBranch(rootP, 0, BT_DELETE_MARK);
            writePage(rootP); // frees the old root's slot
            rootP = nr;
            cr.rootOffset = ns;
            WriteCtrlRec();
        }
    }
    if (dbErrno)
        return -1;
    ExitCleanup();
    return 0;
}

// ---------------------------------------------------------------------------
// Walks

int bTree::walkEntry(const unsigned char *e) {
    const char *key = entryKey(e);
    if (subtreeWalk && !pastStart) {
        if (strcmp(startKey, key) > 0)
            return 0;
        pastStart = 1;
    }
    return walkCallback(key, entryRecord(e));
}

int bTree::walkNode(inmemNode *node, unsigned depth) {
    if (!node) {
        BTDIAG("WalkTree(): Null branch.\n");
        dbErrno = 22;
        return BT_RC_NULL_BRANCH;
    }
    unsigned n = count(node);
    if (n == 0)
        return 0;
    if (branch(node, 0) == 0) {
        uint32_t off = BT_NODE_BASE;
        for (unsigned i = 0; i < n; ++i) {
            const unsigned char *e = img(node) + off;
            off += entrySize(e);
            int rc = walkEntry(e);
            if (rc != 0)
                return rc;
        }
        return 0;
    }
    for (unsigned i = 0; i <= n; ++i) {
        if (i > 0) {
            int rc = walkEntry(entry(node, i - 1));
            if (rc != 0)
                return rc;
        }
        int rc = walkChild(branch(node, i), depth, false);
        if (rc != 0)
            return rc;
    }
    return 0;
}

// Walks the child of subscript s: whole, or from the start key on.
int bTree::walkChild(uint32_t cs, unsigned depth, bool fromStart) {
    inmemNode *child = fetchChild(cs, depth + 1);
    if (!child || bad(child)) {
        if (!child)
            BTDIAG("walkTree(): fetchPage(): dbErrno: %d, \"%s\".\n",
                   static_cast<int>(dbErrno), strerror(static_cast<int>(dbErrno)));
        else
            BTDIAG("walkTree(): fetchPage() returned -1, dbErrno: %d, \"%s\".\n",
                   static_cast<int>(dbErrno), strerror(static_cast<int>(dbErrno)));
        return dbErrno == 12 ? BT_RC_NO_MEMORY : BT_RC_NODE_READ;
    }
    int rc = fromStart ? walkFrom(child, depth + 1) : walkNode(child, depth + 1);
    releaseSub(cs);
    return rc;
}

// Walks the entries of the subtree of node from the start key on: it
// descends only into the child where the start key would lie, and walks
// every entry and child to the right of it whole.
int bTree::walkFrom(inmemNode *node, unsigned depth) {
    unsigned n = count(node);
    if (n == 0)
        return 0;
    unsigned k = 0;
    bool found = SearchNode(startKey, node, &k);
    // The first entry not below the start key.
    unsigned first = k;
    bool leaf = branch(node, 0) == 0;
    if (!found && !leaf) {
        // Keys between entry first-1 and entry first lie in branch first.
        int rc = walkChild(branch(node, first), depth, true);
        if (rc != 0)
            return rc;
    }
    for (unsigned i = first; i < n; ++i) {
        int rc = walkEntry(entry(node, i));
        if (rc != 0)
            return rc;
        if (!leaf) {
            rc = walkChild(branch(node, i + 1), depth, false);
            if (rc != 0)
                return rc;
        }
    }
    return 0;
}

int bTree::walkStart() {
    inmemNode *root = rootP ? rootP : fetchPage(cr.rootOffset);
    if (!root || bad(root)) {
        BTDIAG("walkTree(): fetchPage() returned -1, dbErrno: %d, \"%s\".\n",
               static_cast<int>(dbErrno), strerror(static_cast<int>(dbErrno)));
        return dbErrno == 12 ? BT_RC_NO_MEMORY : BT_RC_NODE_READ;
    }
    rootP = root;
    int rc = subtreeWalk ? walkFrom(rootP, 0) : walkNode(rootP, 0);
    ExitCleanup();
    return rc;
}

int bTree::WalkTree() {
    if (fd < 0)
        return BT_RC_NULL_BRANCH;
    walkMode = 1;
    subtreeWalk = 0;
    int rc = walkStart();
    walkMode = 0;
    return rc;
}

int bTree::WalkSubtree(const char *key) {
    if (fd < 0)
        return BT_RC_NULL_BRANCH;
    size_t len = key ? strlen(key) : 0;
    if (startKey)
        VUD_FREE(startKey);
    startKey = static_cast<char *>(VUD_MALLOC(static_cast<unsigned>(len + 1)));
    if (!startKey) {
        dbErrno = 12;
        return BT_RC_NO_MEMORY;
    }
    memcpy(startKey, key ? key : "", len + 1);
    walkMode = 1;
    subtreeWalk = 1;
    pastStart = 0;
    int rc = walkStart();
    subtreeWalk = 0;
    walkMode = 0;
    VUD_FREE(startKey);
    startKey = nullptr;
    return rc;
}
