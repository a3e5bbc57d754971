// The server's inventory of a file space read into a producer's directory
// tree or its disk cache (FillDirTree), and the pass over the server's
// answers it is made of (fdtServerPass), which the incremental's view of
// the server uses too.
//
// One pass: a transaction is begun, one query is sent, every answer is
// handed to a receiver until the end of the list.  The query is one for all
// active objects of the file space (BackActiveQry) when the request covers
// the whole file space without an owner restriction and the scope allows
// it (query scope 1, the disk cache, or directories with scope 2);
// otherwise a backup query for the request's names, and the scope becomes 2.
#pragma once

#include <cstdint>

#include "fileio/net_attrib.h"

struct Sess_o;
struct backupSpec;
struct backupPrivObject_t;
struct fileSpec_t;
struct groupTable_t;

constexpr int FDT_LIST_FILES = 1;
constexpr int FDT_LIST_DIRS = 2;

// The codes of the disk cache's failures.
constexpr int FDT_RC_CACHE_FAILED = 702;

// The traces of a pass (message numbers).
constexpr int FDT_MSG_BEGIN_FAILED = 21803;
constexpr int FDT_MSG_QUERY_FAILED = 21804;
constexpr int FDT_MSG_STOPPED = 21805;
constexpr int FDT_MSG_COUNT = 21806;

// One object as the server lists it.
struct fdtObject {
    const char *hl;       // its high-level name, as the server gives it
    const char *ll;       // its low-level name, beginning with the delimiter
    const Attrib *attrib; // with the insertion date of the version
    uint64_t objId;       // 0 where the answer carries none (BackActiveQry)
};

// What one pass asks for.
struct fdtQuery {
    const fileSpec_t *spec = nullptr; // file space, names, id and case of the request
    const char *node = nullptr;       // null: the session's own node
    const char *owner = "";           // the session's owner text ("" none)
    int listKind = FDT_LIST_DIRS;     // 1 files, 2 directories
    int queryScope = 1;               // 1 or 2; set to 2 when the pass asks by name
    int diskCacheMethod = 0;
    bool entireFs = false;
    bool dirContents = false; // the names below the named directory
    bool subdirs = false;     // and every level below it (directories only)
    // 32, group mode: the objects of the file space in any state, asked
    // for by name with their group lists (an active-objects query carries
    // none); a path under the virtual file space's prefix is made local,
    // and a file goes on only when it belongs to the file space's group
    // in groups (by the volume alias when the name record uses one, else by
    // the file-space name).
    int backType = 0;
    groupTable_t *groups = nullptr; // the request's second group table
    // The names are patterns of the caller's ("*" and "?" wildcards); else
    // a request's names, whose wildcards are taken literally unless test
    // flag WILDCARDALWAYS is on.
    bool patterns = false;
};

// Where a pass puts what it reads.
class fdtReceiver {
public:
    virtual ~fdtReceiver() = default;
    // 0 goes on; 102 or -1 (no memory) ends the pass with 102, any other
    // code ends it with that code (the server's stream drained in both).
    virtual int add(const fdtObject &object) = 0;
    // The report after every 100 answers: 140 goes on, anything else ends
    // the pass with it.
    virtual int every100() { return 140; }
};

// One pass: 0, or the code that ended it.  *count (may be null) gets the
// number of objects handed on.
int fdtServerPass(Sess_o *session, fdtQuery &query, fdtReceiver &receiver, uint32_t *count);

// One pass of FillDirTree: the request's objects of the list kind into the
// object's directory tree (made when there is none) or, with the request's
// disk-cache method, into its disk cache (request->dirCache, a baCache, each
// object reported with code 97).  0 or a code; the request's query scope
// takes the pass's.  A group request (type 32) keeps the files of its
// group only, by the request's priorTable.
int FillDirTree2(backupPrivObject_t *obj, int listKind, backupSpec *request);

// FillDirTree2 with the session reopened after a communication failure
// (below -49) and the pass repeated, a disk-cache failure (702) answered by
// a fresh disk cache filled again (directories first, then files when files
// were asked for), and, with the disk cache, the end reported (code 99): a
// cache failure (700 to 702) then fails the request's object (code 66,
// counted, recorded in the function) and aborts the open transaction, and
// the result is 140.
int FillDirTree(backupPrivObject_t *obj, int listKind, backupSpec *request);
