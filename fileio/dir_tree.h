// The in-memory directory tree: the directories (and optionally the file
// entries) of one file space, kept in a memory pool of its own.  Callers see
// the tree through the handle and the dt operations below.
//
// A directory node is named by its component with the leading delimiter (the
// node for /a/b is "/b" under "/a"); sibling lists and file lists are kept in
// ascending order of name.  Nodes, entries and remembered paths are never
// freed one by one: they go with the pool in dtDestroy.
//
// Limits: a path handed to a lookup holds at most DT_MAX_PATH bytes and at
// most DT_MAX_DEPTH components; longer or deeper paths are refused with 128
// and nothing is inserted, so that the walk's and the iteration's path
// buffers (DT_PATH_BUF_SIZE) and the iteration's level stack always hold
// what the tree holds.  A tree is used by one thread at a time; the
// sub-directory iteration is process-wide (one at a time in a process).
#pragma once

#include <cstdint>

#include "fileio/net_attrib.h"
#include "verbs/server_attrib.h"

struct fileSpec_t;

constexpr unsigned DT_PATH_BUF_SIZE = 1280;              // walk and iteration paths
constexpr unsigned DT_MAX_PATH = DT_PATH_BUF_SIZE - 1;   // longest path a tree holds
constexpr unsigned DT_ALT_PATH_SIZE = 1025;              // the alternate-name path
constexpr unsigned DT_LEVELS = 512;                      // iteration level stack
constexpr unsigned DT_MAX_DEPTH = DT_LEVELS - 1;         // components below the root

constexpr int DT_RC_NOT_FOUND = 1;      // lookup: a component is missing
constexpr int DT_RC_MISSING_DIR = 105;  // dtFindMissingDir
constexpr int DT_RC_TOO_LONG = 128;     // a path beyond the limits above

constexpr int DT_KIND_DIR = 1;
constexpr int DT_KIND_FILE = 2;

constexpr uint8_t DT_FLAG_HAS_ATTRIB = 0x01;

// A file entry of a directory.
struct dtFileEntry {
    dtFileEntry *next;
    Attrib attrib;
    uint64_t size;
    char name[1];
};

// A directory node.  The list hints are meaningful in the first node of a
// sibling list only; a "prev" link is the node whose nextSibling (or, for
// the first node, whose firstChild) leads to the node.
struct S_DirEntry {
    S_DirEntry *nextSibling;
    S_DirEntry *firstChild;
    S_DirEntry *lastEntry;
    S_DirEntry *lastPrev;
    S_DirEntry *hintEntry;
    S_DirEntry *hintPrev;
    const char *hintName;
    const char *lastName;
    dtFileEntry *fileHead;
    dtFileEntry *fileTail;
    Attrib attrib;
    ServerAttrib *serverAttrib; // a copy in the entry pool, or null
    uint8_t flags;              // DT_FLAG_HAS_ATTRIB
    uint64_t size;
    char name[1];
};

struct PrivDirTree {
    S_DirEntry *root;
    int entryPool;  // file entries, server-attribute copies, iteration buffers
    int treePool;   // the tree's own pool: record, nodes, remembered paths
    S_DirEntry *curDirNode;
    dtFileEntry *fileCursor;
    S_DirEntry *fileCursorDir; // the directory whose list fileCursor points into
    char *curDirPath;
    S_DirEntry *curDirParent;
    uint32_t treeId;
    char *rootName;
    int32_t bUseAltName;
    char altPathBuf[DT_ALT_PATH_SIZE];
    char escapeChar;
};

typedef PrivDirTree *dirTree_t;

// The walk's callback: userData and backupSpec as given to dtWalk, the
// object's attributes and the duplicate file specification whose hl and ll name
// it.  A non-zero result ends the walk with it.
typedef int (*dtWalkCallback)(void *userData, void *backupSpec, Attrib *attrib,
                              fileSpec_t *spec);

dirTree_t dtCreate(uint32_t treeId, const char *rootName);
int dtDestroy(dirTree_t tree);
int dtChgMemPool(dirTree_t tree, int pool);
int dtSetUseAltName(dirTree_t tree, int flag);
int dtDirPath(dirTree_t tree, const char **out);

// 0 inserted or attributes taken; 1 the directory had attributes already and
// no server attributes came; -1 the server attributes could not be copied;
// 102 no memory for a node; 128 beyond the limits.
int dtInsDir(dirTree_t tree, const char *path, const Attrib *attrib,
             const ServerAttrib *serverAttrib, uint64_t size);
// 0, -1 when the pool is exhausted, or the lookup's code.
int dtInsFile(dirTree_t tree, const char *dirPath, const char *fileName, const Attrib *attrib,
              uint64_t size);
// 1 found (the entry's attributes in attrib), else 0.
int dtFindFile(dirTree_t tree, const char *dirPath, const char *fileName, Attrib *attrib,
               int cacheMode);
int dtStrtExam(dirTree_t tree, const char *dirPath, int caseSensitive);
// The next sub-directory (DT_KIND_DIR) or file (DT_KIND_FILE) of the
// examined directory; null at the end.  attrib and size may be null.
const char *dtGetNext(dirTree_t tree, int kind, Attrib *attrib, uint64_t *size);
dirTree_t dtInitFindFile(dirTree_t tree);

// Depth-first iteration over every directory node, the root first.  A tree
// argument restarts it, null continues.  pathOut (pathSize bytes) receives
// the parent path, nameOut points to the node's name (valid while the tree
// lives), attribOut and serverAttribOut to its records when it has
// attributes (else null; either may be a null pointer), levelOut its depth
// (0 the root), lastOut 1 when it is the last of its siblings.  0 a node,
// 121 the end (also when no iteration runs), 102 no memory for the
// iteration's buffers, 128 the parent path does not fit pathOut.
int dtGetSubDir(dirTree_t tree, char *pathOut, unsigned pathSize, const char **nameOut,
                Attrib **attribOut, ServerAttrib **serverAttribOut, int *levelOut,
                int *lastOut);

// 0 when every component of path exists with its attributes, else 105 with
// missingOut holding the path up to the first component that is missing or
// has none; 128 when missingOut (missingSize bytes) cannot hold the path.
int dtFindMissingDir(dirTree_t tree, const char *path, char *missingOut, unsigned missingSize,
                     int caseSensitive);
int dtWalk(dirTree_t tree, fileSpec_t *spec, dtWalkCallback callback, void *userData,
           void *backupSpec);
int dtCountSubDirs(dirTree_t tree);
void dtPrintDirTree(dirTree_t tree);
