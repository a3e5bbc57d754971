// The in-memory directory tree of one file space.
#include "fileio/dir_tree.h"

#include <cstddef>
#include <cstring>
#include <strings.h>

#include "fileio/file_attrib.h"
#include "fileio/file_spec.h"
#include "fileio/fio_platform_results.h"
#include "foundation/guarded_memory.h"
#include "foundation/memory_pools.h"
#include "messages/trace.h"

// Keeps the directories and files of one file space as a tree of sorted linked lists, and serves
// inserts, lookups, walks and iterations over it. PrivFindDir splits a path into components, finds
// or adds a node at each level, and leaves list hints and the last path behind to speed up the
// next call. File inserts and searches go through fileDir, which first tries that remembered path.
// The remembered node and the file cursor also hold the position of dtStrtExam and dtGetNext, so a
// lookup made between those calls can move it. dtGetSubDir keeps its place in the process-wide
// gIter, whose buffers come from the entry pool, so that pool must outlive the iteration.
static const char trSrcFile[] = __FILE_NAME__;

namespace {

constexpr int RC_NO_MEMORY = 102;
constexpr int RC_INVALID = 109;
constexpr int RC_FINISHED = 121;

// Both the sort order and equality depend on caseSensitive, so a list should be searched with the
// same setting its names were inserted with.
int cmpName(const char *a, const char *b, bool caseSensitive) {
    return caseSensitive ? strcmp(a, b) : strcasecmp(a, b);
}

int cmpNameN(const char *a, const char *b, size_t n, bool caseSensitive) {
    return caseSensitive ? strncmp(a, b, n) : strncasecmp(a, b, n);
}

// Without attributes there is no file system type to ask about, so names are then compared
// case-sensitively.
bool attribCaseSensitive(const Attrib *attrib) {
    return attrib == nullptr || fioFsIsCaseSensitive(attrib->fsType, nullptr, 0) != 0;
}

// The end of the component that starts at pos (a delimiter): the first
// component ends at the next occurrence of the delimiter, every further one
// at the next delimiter that is not escaped.
size_t componentEnd(const char *path, size_t pos, char delim, char escape) {
    // Skipping the delimiter at pos makes each step advance by at least one byte, which is what
    // ends the callers' loops. For "/a/b" the steps are 0, 2, 4, giving the components "/a" and
    // "/b". path[pos] must not be the terminator.
    const char *p = path + pos + 1;
    if (pos == 0) {
        const char *q = strchr(p, delim);
        return q != nullptr ? size_t(q - path) : strlen(path);
    }
    for (; *p != '\0'; ++p)
        if (fmIsDelimiterCheck(path, p, delim, escape))
            return size_t(p - path);
    return size_t(p - path);
}

// The delimiter is taken from the path's own first character, so no separate argument is needed.
// An empty path has no components.
size_t componentCount(const char *path, char escape) {
    size_t n = 0;
    for (size_t pos = 0; path[pos] != '\0'; pos = componentEnd(path, pos, path[0], escape))
        ++n;
    return n;
}

// Where the last component of path begins (its parent path's length).
size_t lastComponentStart(const char *path, char escape) {
    // For "/a/b" the loop visits 0 and 2 and returns 2, the length of "/a". A path of one
    // component returns 0.
    size_t start = 0;
    for (size_t pos = 0; path[pos] != '\0'; pos = componentEnd(path, pos, path[0], escape))
        start = pos;
    return start;
}

// The three fields describe one lookup and are dropped together, so that no remembered path is
// left paired with another path's node.
void clearCache(PrivDirTree *t) {
    t->curDirPath = nullptr;
    t->curDirParent = nullptr;
    t->curDirNode = nullptr;
}

// Nodes are allocated at their exact size: the fixed part up to name, then length bytes and a
// terminator. name need not be terminated at length. The fixed part is zeroed, so a new node has
// no links, hints, attributes or flags until a caller sets them.
S_DirEntry *newNode(int pool, const char *name, size_t length) {
    auto *n = static_cast<S_DirEntry *>(mpAlloc(pool, unsigned(offsetof(S_DirEntry, name) + length + 1)));
    if (n == nullptr)
        return nullptr;
    memset(n, 0, offsetof(S_DirEntry, name));
    memcpy(n->name, name, length);
    n->name[length] = '\0';
    return n;
}

// The place of comp in the sibling list below parent: *found the node with
// that name, else null with *prev and *pos the link to insert between
// (prev == parent for the head of the list).  Returns true when the list
// had to be scanned.
bool findInList(S_DirEntry *parent, const char *comp, bool cs, bool useHints, S_DirEntry **prev,
                S_DirEntry **pos, S_DirEntry **found) {
    *found = nullptr;
    S_DirEntry *first = parent->firstChild;
    *prev = parent;
    *pos = first;
    // An empty list needs no scan, and prev == parent tells linkNode to make the new node the
    // head.
    if (first == nullptr)
        return false;
    S_DirEntry *scanFrom = first, *scanPrev = parent;
    // With siblings /a, /c, /f, /k and the hint on /c, a search for /d starts at /f with /c as its
    // predecessor, and /z goes straight behind /k. /b sorts before the hint, so it is searched
    // from the head.
    if (useHints && first->hintEntry != nullptr && first->lastEntry != nullptr) {
        S_DirEntry *hint = first->hintEntry, *last = first->lastEntry;
        int c = cmpName(comp, hint->name, cs);
        if (c == 0) {
            *found = hint;
            return false;
        }
        if (c > 0) {
            // When the hint is itself the last node, comp is already known to sort behind it,
            // which saves the second comparison.
            if (hint == last) {
                *prev = last;
                *pos = nullptr;
                return false;
            }
            int c2 = cmpName(comp, last->name, cs);
            if (c2 > 0) {
                *prev = last;
                *pos = nullptr;
                return false;
            }
            if (c2 == 0) {
                *found = last;
                return false;
            }
            // comp lies strictly between the hint and the last node here, so the nodes up to the
            // hint can be skipped. The hint becomes the predecessor in case the new node belongs
            // right behind it.
            scanFrom = hint->nextSibling;
            scanPrev = hint;
        }
    }
    S_DirEntry *p = scanFrom, *pv = scanPrev;
    for (; p != nullptr; pv = p, p = p->nextSibling) {
        int c = cmpName(p->name, comp, cs);
        if (c == 0) {
            *found = p;
            return true;
        }
        // The list is ascending, so the first larger name proves that comp is absent and marks the
        // place to insert before.
        if (c > 0)
            break;
    }
    *prev = pv;
    *pos = p;
    return true;
}

// Links node in between prev and pos, keeping the list hints in the list's
// first node.
void linkNode(S_DirEntry *parent, S_DirEntry *prev, S_DirEntry *pos, S_DirEntry *node) {
    // pos must be the node that follows prev, or null at the end, as findInList returned them. Any
    // other pair would cut nodes out of the list or break its order.
    node->nextSibling = pos;
    if (prev == parent) {
        S_DirEntry *old = parent->firstChild;
        parent->firstChild = node;
        // The first child is also the last one, and its predecessor link is the parent, because
        // the parent's firstChild leads to it.
        if (old == nullptr) {
            node->lastEntry = node;
            node->lastPrev = parent;
            node->lastName = node->name;
        } else {
            // The hints live in the head node, so a new head takes them over. A predecessor link
            // that named the parent must now name the new head: with /a put before a lone /b,
            // lastPrev of /b changes from the parent to /a.
            node->lastEntry = old->lastEntry;
            node->lastPrev = old->lastPrev == parent ? node : old->lastPrev;
            node->lastName = old->lastName;
            node->hintEntry = old->hintEntry;
            node->hintPrev = old->hintPrev == parent ? node : old->hintPrev;
            node->hintName = old->hintName;
            // The former head is now an ordinary node, and its copies would go stale with the next
            // insert.
            old->lastEntry = old->lastPrev = old->hintEntry = old->hintPrev = nullptr;
            old->lastName = old->hintName = nullptr;
        }
    } else {
        prev->nextSibling = node;
    }
    // The head is read again because the branch above may have replaced it.
    S_DirEntry *first = parent->firstChild;
    if (pos == nullptr) {
        first->lastEntry = node;
        first->lastPrev = prev;
        first->lastName = node->name;
    } else if (pos == first->lastEntry) {
        first->lastPrev = node;
    }
}

// The directory lookup: 0 with the node in *out, 1 not found (find only),
// 102 no memory for a node, 128 a path beyond the tree's limits.
int PrivFindDir(PrivDirTree *t, const char *path, bool create, bool useCache, bool cs,
                S_DirEntry **out) {
    *out = nullptr;
    // A null, empty or one-character path means the root. The remembered path is dropped even when
    // useCache is false.
    if (path == nullptr || path[0] == '\0' || path[1] == '\0') {
        clearCache(t);
        t->altPathBuf[0] = '\0';
        *out = t->root;
        return 0;
    }
    const size_t length = strlen(path);
    const char esc = t->escapeChar;
    // Checked before the first node is touched, so an oversized path leaves no partial branch. It
    // also guarantees that any component with its terminator fits comp.
    if (length > DT_MAX_PATH || componentCount(path, esc) > DT_MAX_DEPTH) {
        TRACE(TR_DIRDETAIL, "PrivFindDir: path of %zu bytes beyond the tree's limits\n", length);
        return DT_RC_TOO_LONG;
    }
    const bool alt = t->bUseAltName == 1;
    // Serves a request for the parent of the remembered directory: after "/a/b", a lookup of "/a"
    // has length 2, matches the first 2 bytes and returns the stored parent. The remembered path
    // stays as it was. Alternate-name lookups skip this because they must rebuild altPathBuf.
    if (useCache && !alt && t->curDirPath != nullptr && t->curDirParent != nullptr) {
        size_t parentLength = lastComponentStart(t->curDirPath, esc);
        if (parentLength == length && cmpNameN(path, t->curDirPath, length, cs) == 0) {
            *out = t->curDirParent;
            return 0;
        }
    }
    if (alt)
        t->altPathBuf[0] = '\0';
    size_t altLength = 0;
    S_DirEntry *parent = t->root, *grandParent = nullptr;
    bool hintsUsable = !alt;
    char comp[DT_PATH_BUF_SIZE];
    for (size_t pos = 0; path[pos] != '\0';) {
        const size_t end = componentEnd(path, pos, path[0], esc);
        memcpy(comp, path + pos, end - pos);
        comp[end - pos] = '\0';
        S_DirEntry *prev = nullptr, *at = nullptr, *node = nullptr;
        if (alt) {
            // Alternate names do not follow the list's sort order, so the whole list is tried. If
            // none matches, the real names are searched, which also yields the insert position.
            for (S_DirEntry *c = parent->firstChild; c != nullptr; c = c->nextSibling)
                if (cmpName(comp, fioGetAltName(&c->attrib), cs) == 0) {
                    node = c;
                    break;
                }
            if (node == nullptr)
                findInList(parent, comp, cs, false, &prev, &at, &node);
        } else if (findInList(parent, comp, cs, hintsUsable, &prev, &at, &node)) {
            // Once one level had to be scanned, the levels below are searched from their heads for
            // the rest of this lookup.
            hintsUsable = false;
        }
        if (node == nullptr) {
            // A find stops at the first missing component and leaves the remembered path of an
            // earlier lookup in place.
            if (!create)
                return DT_RC_NOT_FOUND;
            node = newNode(t->treePool, comp, end - pos);
            if (node == nullptr) {
                trNlsPrintf(trSrcFile, __LINE__, 20480);
                // Nodes already linked for the leading components stay in the tree. They carry no
                // attributes, so they look like any directory known just as a parent.
                return RC_NO_MEMORY;
            }
            linkNode(parent, prev, at, node);
        }
        // Read after linkNode, since a node inserted at the front is now the one that must hold
        // the hints.
        S_DirEntry *first = parent->firstChild;
        first->hintEntry = node;
        first->hintName = node->name;
        if (prev != nullptr)
            first->hintPrev = prev;
        if (alt) {
            size_t n = strlen(node->name);
            // altPathBuf collects the real names of the nodes met, and the >= keeps a byte for the
            // terminator. On overflow it is emptied, so dtDirPath does not hand out half a path.
            if (altLength + n >= sizeof t->altPathBuf) {
                t->altPathBuf[0] = '\0';
                return DT_RC_TOO_LONG;
            }
            memcpy(t->altPathBuf + altLength, node->name, n + 1);
            altLength += n;
        }
        grandParent = parent;
        parent = node;
        pos = end;
    }
    if (useCache) {
        // The copy lets the cache outlive the caller's string. Running out of memory here costs
        // just the cache: the lookup itself still succeeds.
        char *copy = mpStrDup(t->treePool, path);
        if (copy != nullptr) {
            t->curDirPath = copy;
            t->curDirNode = parent;
            t->curDirParent = grandParent;
        } else {
            clearCache(t);
        }
    }
    *out = parent;
    return 0;
}

// The directory of a file operation: the cached node when the cached path
// is dirPath, else a lookup.
int fileDir(PrivDirTree *t, const char *dirPath, bool create, bool useCache, bool cs,
            S_DirEntry **out) {
    const char *p = dirPath != nullptr ? dirPath : "";
    // This is the quick path for many files of one directory in a row: a single string comparison
    // replaces the descent.
    if (t->curDirPath != nullptr && t->curDirNode != nullptr && cmpName(t->curDirPath, p, cs) == 0) {
        *out = t->curDirNode;
        return 0;
    }
    // Clearing first keeps PrivFindDir from answering through its parent shortcut, which would not
    // remember dirPath. The full descent does, so the next file of the same directory hits the
    // comparison above.
    if (create) {
        clearCache(t);
        t->altPathBuf[0] = '\0';
    }
    return PrivFindDir(t, dirPath, create, useCache, cs, out);
}

// The copy comes from the pool the caller names and is not released singly. Null means the pool
// gave no memory.
ServerAttrib *copyServerAttrib(int pool, const ServerAttrib *from) {
    auto *copy = static_cast<ServerAttrib *>(mpAlloc(pool, sizeof(ServerAttrib)));
    if (copy == nullptr)
        return nullptr;
    *copy = *from;
    // The membership list belongs to the reply it came with.
    copy->groupInfo = nullptr;
    copy->groupInfoCount = 0;
    return copy;
}

// The process-wide state of the sub-directory iteration.  The slots and the
// parent-path lengths are indexed by level from the top: the root's slot is
// kTop, the deepest kTop - DT_MAX_DEPTH.
constexpr int kTop = int(DT_LEVELS);

// A slot of levelStack holds the node due at that level, and stkIdx names the slot to look at
// next. Going down a level lowers the index by one. descendBlocked says that the node just
// returned had its children skipped, so stkIdx still points at that node itself.
struct SubDirIteration {
    PrivDirTree *tree = nullptr; // null when no iteration runs
    S_DirEntry **levelStack = nullptr;
    uint16_t *pathLength = nullptr; // the parent path's length of each level
    char *currPath = nullptr;
    int stkIdx = 0;
    bool descendBlocked = false;
    char nextIsLiteralChar = 0;
};

SubDirIteration gIter;

// Moves to the next sibling at level k or above; false past the root.
bool climbFrom(int k) {
    // Replacing the slot's node with its sibling keeps pathLength valid, because siblings share
    // the parent path. Failing at one level moves up to the parent's slot, until the root, which
    // has no sibling, ends the iteration.
    for (; k <= kTop; ++k) {
        S_DirEntry *n = gIter.levelStack[k];
        if (n != nullptr && n->nextSibling != nullptr) {
            gIter.levelStack[k] = n->nextSibling;
            gIter.stkIdx = k;
            return true;
        }
    }
    return false;
}

// The count includes n itself, so a tree with nothing below its root yields 1. The recursion is as
// deep as the tree.
int countNodes(const S_DirEntry *n) {
    int count = 1;
    for (const S_DirEntry *c = n->firstChild; c != nullptr; c = c->nextSibling)
        count += countNodes(c);
    return count;
}

void printList(const S_DirEntry *n, int depth) {
    for (; n != nullptr; n = n->nextSibling) {
        size_t nameLength = strlen(n->name);
        // Three blanks per level, the name, a newline and the terminator: at depth 2 the name "/b"
        // needs 6 + 2 + 2 = 10 bytes.
        auto *line = static_cast<char *>(VUD_MALLOC(unsigned(3 * depth + nameLength + 2)));
        if (line == nullptr)
            return;
        memset(line, ' ', size_t(3 * depth));
        memcpy(line + 3 * depth, n->name, nameLength);
        line[3 * depth + nameLength] = '\n';
        line[3 * depth + nameLength + 1] = '\0';
        trPrintf(trSrcFile, __LINE__, "%s", line);
        // Freed before going down, so at most one line buffer is held at a time however deep the
        // tree is.
        VUD_FREE(line);
        printList(n->firstChild, depth + 1);
    }
}

// One context serves the whole recursion, so the path buffer is shared by the levels instead of
// being repeated in each stack frame.
struct WalkContext {
    fileSpec_t *spec;
    dtWalkCallback callback;
    void *userData;
    void *backupSpec;
    char path[DT_PATH_BUF_SIZE];
};

int callBack(WalkContext &w, size_t pathLength, const char *name, Attrib *attrib) {
    // Cuts off what deeper levels appended, so the path is again that of the directory holding
    // name.
    w.path[pathLength] = '\0';
    if (fmSetPathName(w.spec, w.path) != 0 || fmSetFileName(w.spec, name) != 0)
        return RC_NO_MEMORY;
    return w.callback(w.userData, w.backupSpec, attrib, w.spec);
}

// Reports a directory's files first, then for each sub-directory its contents followed by the
// sub-directory itself. The starting directory is not reported. w.path must hold dir's path in its
// first pathLength bytes.
int PrivWalk(WalkContext &w, S_DirEntry *dir, size_t pathLength) {
    for (dtFileEntry *e = dir->fileHead; e != nullptr; e = e->next) {
        int rc = callBack(w, pathLength, e->name, &e->attrib);
        if (rc != 0)
            return rc;
    }
    for (S_DirEntry *c = dir->firstChild; c != nullptr; c = c->nextSibling) {
        size_t n = strlen(c->name);
        if (pathLength + n > DT_MAX_PATH)
            return DT_RC_TOO_LONG;
        memcpy(w.path + pathLength, c->name, n + 1);
        int rc = PrivWalk(w, c, pathLength + n);
        if (rc != 0)
            return rc;
        // Directories that exist just as parents of others have no attributes to pass on, so they
        // are descended into but not reported.
        if (c->flags & DT_FLAG_HAS_ATTRIB) {
            rc = callBack(w, pathLength, c->name, &c->attrib);
            if (rc != 0)
                return rc;
        }
    }
    return 0;
}

} // namespace

dirTree_t dtCreate(uint32_t treeId, const char *rootName) {
    int pool = VUDP_CREATE(31);
    if (pool < 0) {
        trNlsPrintf(trSrcFile, __LINE__, 20465);
        return nullptr;
    }
    auto *t = static_cast<PrivDirTree *>(mpAlloc(pool, sizeof(PrivDirTree)));
    if (t == nullptr) {
        trNlsPrintf(trSrcFile, __LINE__, 20466);
        // The record and nodes live in the pool, so destroying it undoes a partly built tree in
        // one step.
        VUDP_DESTROY(pool);
        return nullptr;
    }
    memset(t, 0, sizeof *t);
    // Both pools start as the same one. dtChgMemPool can later redirect the entries, while nodes
    // and remembered paths keep coming from treePool.
    t->entryPool = t->treePool = pool;
    t->treeId = treeId;
    t->root = newNode(pool, "", 0);
    if (t->root == nullptr) {
        trNlsPrintf(trSrcFile, __LINE__, 20467);
        VUDP_DESTROY(pool);
        return nullptr;
    }
    if (rootName != nullptr) {
        t->rootName = mpStrDup(pool, rootName);
        if (t->rootName == nullptr)
            trNlsPrintf(trSrcFile, __LINE__, 20468);
        else if (strcmp(rootName, ".[Root]") == 0)
            t->escapeChar = '\\';
    }
    return t;
}

int dtDestroy(dirTree_t tree) {
    if (tree == nullptr)
        return RC_INVALID;
    // The record itself lies in treePool, so treeId has to be read before the pool goes.
    trNlsPrintf(trSrcFile, __LINE__, 20473, tree->treeId);
    // A running iteration over this tree is ended, as its stack would otherwise point at released
    // nodes. A later dtGetSubDir with a null tree then returns 121.
    if (gIter.tree == tree)
        gIter = SubDirIteration{};
    // The tree's own pool: a pool handed in through dtChgMemPool stays the
    // caller's.
    VUDP_DESTROY(tree->treePool);
    return 0;
}

// Returns the former pool so that the caller can put it back. Entries made earlier stay in the
// pool they came from, which must therefore live as long as they are used.
int dtChgMemPool(dirTree_t tree, int pool) {
    int previous = tree->entryPool;
    tree->entryPool = pool;
    return previous;
}

int dtSetUseAltName(dirTree_t tree, int flag) {
    tree->bUseAltName = flag;
    return 0;
}

// The result points into the tree rather than to a copy, so a later lookup can change or replace
// it. Without alternate names it is null when no path is remembered.
int dtDirPath(dirTree_t tree, const char **out) {
    *out = tree->bUseAltName == 1 ? tree->altPathBuf : tree->curDirPath;
    return 0;
}

int dtInsDir(dirTree_t tree, const char *path, const Attrib *attrib,
             const ServerAttrib *serverAttrib, uint64_t size) {
    if (tree == nullptr)
        return RC_INVALID;
    S_DirEntry *node = nullptr;
    int rc = PrivFindDir(tree, path, true, true, attribCaseSensitive(attrib), &node);
    if (rc != 0)
        return rc;
    // The node is new or was created just as a parent, so it takes the attributes now. After
    // "/a/b" is inserted into an empty tree, a later insert of "/a" comes through here.
    if (!(node->flags & DT_FLAG_HAS_ATTRIB)) {
        node->serverAttrib = nullptr;
        if (serverAttrib != nullptr) {
            node->serverAttrib = copyServerAttrib(tree->entryPool, serverAttrib);
            // The node stays in the tree without attributes, so a repeated insert can still
            // complete it.
            if (node->serverAttrib == nullptr)
                return -1;
        }
        node->size = size;
        if (attrib != nullptr) {
            node->attrib = *attrib;
            node->flags |= DT_FLAG_HAS_ATTRIB;
        } else {
            node->flags &= uint8_t(~DT_FLAG_HAS_ATTRIB);
        }
        return 0;
    }
    if (serverAttrib == nullptr)
        return 1;
    if (node->serverAttrib == nullptr) {
        node->serverAttrib = copyServerAttrib(tree->entryPool, serverAttrib);
        return node->serverAttrib != nullptr ? 0 : -1;
    }
    // The dates are compared as raw bytes. An equal or smaller date keeps the existing record; a
    // greater one overwrites it in place without a new allocation.
    if (memcmp(&serverAttrib->insDate, &node->serverAttrib->insDate, sizeof(nfDate)) > 0) {
        *node->serverAttrib = *serverAttrib;
        // The assignment copied the caller's membership pointer too, which has to be dropped just
        // as in copyServerAttrib.
        node->serverAttrib->groupInfo = nullptr;
        node->serverAttrib->groupInfoCount = 0;
    }
    return 0;
}

int dtInsFile(dirTree_t tree, const char *dirPath, const char *fileName, const Attrib *attrib,
              uint64_t size) {
    if (tree == nullptr || attrib == nullptr)
        return RC_INVALID;
    const bool cs = attribCaseSensitive(attrib);
    S_DirEntry *dir = nullptr;
    int rc = fileDir(tree, dirPath, true, true, cs, &dir);
    if (rc != 0)
        return rc;
    const char *name = fileName != nullptr ? fileName : "";
    dtFileEntry *prev = nullptr, *p = dir->fileHead;
    // Names arriving in ascending order are appended without a scan. A list with a head also has a
    // tail, so fileTail can be read here. A name equal to the tail's goes to the scan, which finds
    // the duplicate.
    if (p != nullptr && cmpName(name, dir->fileTail->name, cs) > 0) {
        prev = dir->fileTail;
        p = nullptr;
    } else {
        for (; p != nullptr; prev = p, p = p->next) {
            int c = cmpName(p->name, name, cs);
            if (c == 0) {
                // A name already present takes the new attributes in its existing entry, so the
                // list holds no duplicates.
                p->attrib = *attrib;
                return 0;
            }
            if (c > 0)
                break;
        }
    }
    size_t n = strlen(name);
    auto *e = static_cast<dtFileEntry *>(
        mpAlloc(tree->entryPool, unsigned(offsetof(dtFileEntry, name) + n + 1)));
    if (e == nullptr)
        return -1;
    e->attrib = *attrib;
    e->size = size;
    memcpy(e->name, name, n + 1);
    e->next = p;
    if (prev != nullptr)
        prev->next = e;
    else
        dir->fileHead = e;
    // An entry without a successor is the new tail; the append test above relies on this being
    // kept up to date.
    if (p == nullptr)
        dir->fileTail = e;
    return 0;
}

int dtFindFile(dirTree_t tree, const char *dirPath, const char *fileName, Attrib *attrib,
               int cacheMode) {
    if (tree == nullptr || attrib == nullptr)
        return 0;
    // attrib is input as well as output: its fsType decides how names are compared, so the caller
    // must set it before the call.
    const bool cs = attribCaseSensitive(attrib);
    S_DirEntry *dir = nullptr;
    if (fileDir(tree, dirPath, false, cacheMode != 0, cs, &dir) != 0)
        return 0;
    const char *name = fileName != nullptr ? fileName : "";
    dtFileEntry *p = dir->fileHead;
    // Searches in ascending order resume behind the last hit: after "b" was found, "d" starts at
    // the entry following it, while "a" starts at the head again.
    if (tree->fileCursorDir == dir && tree->fileCursor != nullptr &&
        cmpName(name, tree->fileCursor->name, cs) > 0)
        p = tree->fileCursor->next;
    tree->fileCursorDir = dir;
    for (; p != nullptr; p = p->next) {
        int c = cmpName(p->name, name, cs);
        if (c == 0) {
            tree->fileCursor = p;
            *attrib = p->attrib;
            return 1;
        }
        if (c > 0)
            break;
    }
    // After a miss the next search begins at the head of the list.
    tree->fileCursor = nullptr;
    return 0;
}

int dtStrtExam(dirTree_t tree, const char *dirPath, int caseSensitive) {
    if (tree == nullptr)
        return 0;
    // Without a path the examination covers the root itself: dtGetNext returns it as the one
    // directory and reports no files.
    if (dirPath == nullptr) {
        tree->curDirNode = tree->root;
        tree->fileCursor = nullptr;
        tree->fileCursorDir = nullptr;
        return 1;
    }
    S_DirEntry *dir = nullptr;
    if (PrivFindDir(tree, dirPath, false, true, caseSensitive != 0, &dir) != 0) {
        // With the cursors empty, dtGetNext returns null at once after a failed start.
        tree->curDirNode = nullptr;
        tree->fileCursor = nullptr;
        tree->fileCursorDir = nullptr;
        return 0;
    }
    // The slot now serves as the examination's cursor: the remembered path
    // no longer names it.
    tree->curDirPath = nullptr;
    tree->curDirParent = nullptr;
    // Unlike the null-path case, the cursor starts at the children, so the examined directory
    // itself is not returned.
    tree->curDirNode = dir->firstChild;
    tree->fileCursor = dir->fileHead;
    tree->fileCursorDir = dir;
    return 1;
}

const char *dtGetNext(dirTree_t tree, int kind, Attrib *attrib, uint64_t *size) {
    if (tree == nullptr)
        return nullptr;
    if (kind == DT_KIND_DIR) {
        S_DirEntry *n = tree->curDirNode;
        if (n == nullptr)
            return nullptr;
        if (attrib != nullptr)
            *attrib = n->attrib;
        if (size != nullptr)
            *size = n->size;
        // The cursor moves on before the name is returned. The name points into the node, so it
        // stays valid after further calls.
        tree->curDirNode = n->nextSibling;
        return n->name;
    }
    if (kind == DT_KIND_FILE) {
        dtFileEntry *e = tree->fileCursor;
        if (e == nullptr)
            return nullptr;
        if (attrib != nullptr)
            *attrib = e->attrib;
        if (size != nullptr)
            *size = e->size;
        tree->fileCursor = e->next;
        return e->name;
    }
    trNlsPrintf(trSrcFile, __LINE__, 20472, kind);
    return nullptr;
}

// Drops the cursors so that the next dtFindFile searches from the head of its list. The same
// handle is returned, null included.
dirTree_t dtInitFindFile(dirTree_t tree) {
    if (tree != nullptr) {
        tree->curDirNode = nullptr;
        tree->fileCursor = nullptr;
        tree->fileCursorDir = nullptr;
    }
    return tree;
}

int dtGetSubDir(dirTree_t tree, char *pathOut, unsigned pathSize, const char **nameOut,
                Attrib **attribOut, ServerAttrib **serverAttribOut, int *levelOut,
                int *lastOut) {
    if (tree != nullptr) {
        // A restart abandons any iteration in progress, even one over another tree. Its old
        // buffers stay in their pool until that pool goes.
        gIter = SubDirIteration{};
        const unsigned slots = DT_LEVELS + 1;
        gIter.levelStack =
            static_cast<S_DirEntry **>(mpAlloc(tree->entryPool, slots * sizeof(S_DirEntry *)));
        gIter.pathLength =
            static_cast<uint16_t *>(mpAlloc(tree->entryPool, slots * sizeof(uint16_t)));
        gIter.currPath = static_cast<char *>(mpAlloc(tree->entryPool, DT_PATH_BUF_SIZE));
        if (gIter.levelStack == nullptr || gIter.pathLength == nullptr ||
            gIter.currPath == nullptr) {
            trNlsPrintf(trSrcFile, __LINE__, 20475);
            gIter = SubDirIteration{};
            return RC_NO_MEMORY;
        }
        memset(gIter.levelStack, 0, slots * sizeof(S_DirEntry *));
        memset(gIter.pathLength, 0, slots * sizeof(uint16_t));
        gIter.currPath[0] = '\0';
        gIter.tree = tree;
        gIter.stkIdx = kTop;
        gIter.levelStack[kTop] = tree->root;
        gIter.nextIsLiteralChar = tree->escapeChar;
    } else if (gIter.tree == nullptr) {
        return RC_FINISHED;
    } else if (gIter.descendBlocked) {
        // stkIdx was left on the node just returned, so the climb begins at that level.
        gIter.descendBlocked = false;
        if (!climbFrom(gIter.stkIdx)) {
            gIter = SubDirIteration{};
            return RC_FINISHED;
        }
    } else if (gIter.levelStack[gIter.stkIdx] == nullptr) {
        // The slot below the last node is empty because it has no children, so the climb begins
        // one level up. If /a in slot 511 is a leaf, slot 510 is null and the search resumes at
        // 511 with /a's sibling.
        if (!climbFrom(gIter.stkIdx + 1)) {
            gIter = SubDirIteration{};
            return RC_FINISHED;
        }
    }
    const int idx = gIter.stkIdx;
    S_DirEntry *n = gIter.levelStack[idx];
    const size_t parentLength = gIter.pathLength[idx];
    // Earlier nodes wrote their names behind this point, so cutting here restores the parent path.
    gIter.currPath[parentLength] = '\0';
    int rc = 0;
    if (pathOut != nullptr) {
        // A buffer that is too small gives 128, but the other results are still filled in and the
        // iteration moves on, so the caller may continue.
        if (parentLength < pathSize)
            memcpy(pathOut, gIter.currPath, parentLength + 1);
        else
            rc = DT_RC_TOO_LONG;
    }
    if (nameOut != nullptr)
        *nameOut = n->name;
    const bool hasAttrib = (n->flags & DT_FLAG_HAS_ATTRIB) != 0;
    if (attribOut != nullptr)
        *attribOut = hasAttrib ? &n->attrib : nullptr;
    if (serverAttribOut != nullptr)
        *serverAttribOut = hasAttrib ? n->serverAttrib : nullptr;
    if (levelOut != nullptr)
        *levelOut = kTop - idx;
    if (lastOut != nullptr)
        *lastOut = n->nextSibling == nullptr ? 1 : 0;
    const size_t nameLength = strlen(n->name);
    if (idx == 0 || parentLength + nameLength > DT_MAX_PATH) {
        // Deeper than the stack or longer than the path buffer: the tree
        // never holds such nodes, and their children are not handed out.
        gIter.descendBlocked = true;
        return rc;
    }
    memcpy(gIter.currPath + parentLength, n->name, nameLength + 1);
    // Prepares the next call: the children wait one slot lower, with this node's full path as
    // their parent path. For a leaf the slot becomes null, which makes that call climb.
    gIter.levelStack[idx - 1] = n->firstChild;
    gIter.pathLength[idx - 1] = uint16_t(parentLength + nameLength);
    gIter.stkIdx = idx - 1;
    return rc;
}

int dtFindMissingDir(dirTree_t tree, const char *path, char *missingOut, unsigned missingSize,
                     int caseSensitive) {
    if (tree == nullptr || missingOut == nullptr || missingSize == 0)
        return RC_INVALID;
    missingOut[0] = '\0';
    if (path == nullptr || path[0] == '\0')
        return 0;
    const size_t length = strlen(path);
    // missingOut doubles as the work buffer for each prefix, so it must have room for the whole
    // path and its terminator even if the search stops early.
    if (length >= missingSize)
        return DT_RC_TOO_LONG;
    const bool cs = caseSensitive != 0;
    S_DirEntry *cur = tree->root;
    for (size_t pos = 0; path[pos] != '\0';) {
        const size_t end = componentEnd(path, pos, path[0], tree->escapeChar);
        memcpy(missingOut, path, end);
        missingOut[end] = '\0';
        // comp starts at its delimiter and ends where the prefix ends, so one buffer gives both
        // the component to compare and the path to report.
        const char *comp = missingOut + pos;
        S_DirEntry *c = cur->firstChild;
        for (; c != nullptr; c = c->nextSibling) {
            if (TR_DIRDETAIL)
                trNlsPrintf(trSrcFile, __LINE__, 22140, c->name, comp);
            int r = cmpName(c->name, comp, cs);
            if (r > 0)
                return DT_RC_MISSING_DIR;
            if (r == 0)
                break;
        }
        // A node without attributes counts as missing. If just "/a/b" was inserted, checking
        // "/a/b" returns 105 with "/a" in missingOut.
        if (c == nullptr || !(c->flags & DT_FLAG_HAS_ATTRIB))
            return DT_RC_MISSING_DIR;
        cur = c;
        pos = end;
    }
    // Empties the buffer, which still holds the full path from the last round.
    missingOut[0] = '\0';
    return 0;
}

int dtWalk(dirTree_t tree, fileSpec_t *spec, dtWalkCallback callback, void *userData,
           void *backupSpec) {
    if (tree == nullptr || spec == nullptr || callback == nullptr)
        return RC_INVALID;
    const char *hl = spec->hl != nullptr ? spec->hl : "";
    const char *ll = spec->ll != nullptr ? spec->ll : "";
    if (TR_DIRDETAIL)
        trNlsPrintf(trSrcFile, __LINE__, 20474, hl, ll);
    WalkContext w{};
    const size_t hlLength = strlen(hl), llLength = strlen(ll);
    if (hlLength + llLength > DT_MAX_PATH)
        return DT_RC_TOO_LONG;
    memcpy(w.path, hl, hlLength);
    memcpy(w.path + hlLength, ll, llLength + 1);
    S_DirEntry *dir = nullptr;
    int rc = PrivFindDir(tree, w.path, false, false, spec->bIsFSCaseSensitive != 0, &dir);
    // A starting directory unknown to the tree is an empty walk, not an error, and the callback is
    // not called.
    if (rc == DT_RC_NOT_FOUND)
        return 0;
    if (rc != 0)
        return rc;
    // Below the root the paths begin empty, not with the root's delimiter.
    size_t pathLength = dir == tree->root ? 0 : hlLength + llLength;
    w.path[pathLength] = '\0';
    // The walk rewrites the path and name for each object, so it works on a duplicate and leaves
    // the caller's specification as it was. The duplicate is released after the walk even when the
    // callback stopped it.
    w.spec = fmFileSpecDup(spec);
    if (w.spec == nullptr)
        return RC_NO_MEMORY;
    w.callback = callback;
    w.userData = userData;
    w.backupSpec = backupSpec;
    rc = PrivWalk(w, dir, pathLength);
    fmDeleteFileSpec(w.spec);
    return rc;
}

// The root is counted too; a null tree gives 0.
int dtCountSubDirs(dirTree_t tree) {
    return tree != nullptr ? countNodes(tree->root) : 0;
}

void dtPrintDirTree(dirTree_t tree) {
    // The root's name is empty, so the output begins with a blank line and the top directories are
    // indented by three blanks.
    if (tree != nullptr)
        printList(tree->root, 0);
}
