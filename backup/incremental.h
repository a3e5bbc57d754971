// The incremental backup of a file space: a walk of the local tree that
// compares every object with the active version the server holds for it and
// decides whether to send it, send only its attributes, rebind it, expire
// the server's version, or leave it alone.
//
// The walk hands every decision to an incrSink (the transaction producer in
// the engine, a recorder in the tests) and takes the server's view from an
// incrInventory, in one of three ways:
//   mode 1     the whole inventory is loaded before the walk;
//   mode 2     the server's directories are loaded before the walk, each
//              directory's files when the walk reaches it;
//   disk cache the inventory goes into a baCache keyed by full path; each
//              local object marks its record, and what was never marked is
//              expired after the walk (only for an incremental of the entire
//              file space, and only for root).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <unordered_map>
#include <vector>

#include "backup/txn_spec.h"
#include "fileio/net_attrib.h"
#include "foundation/dates.h"

struct S_mclass;
struct fileSpec_t;
struct bmContext;

// Codes of the walk.
constexpr int INCR_RC_SKIPPED = 144;        // the producer had nothing to do
constexpr int INCR_RC_MIGRATED = 814;       // recorded for the migrated-file pass
constexpr int INCR_RC_PATH_TOO_LONG = 119;  // a path of 1025 characters or more
constexpr int INCR_RC_CACHE_NOT_ROOT = 703; // the disk cache for a non-root user
constexpr int INCR_RC_CACHE_ERROR = 701;    // the disk cache failed during the walk
constexpr int INCR_RC_DIR_UNREADABLE = 199; // a directory could not be read completely
constexpr int INCR_RC_REPORTED = 140;       // the request ended after a reported problem
constexpr unsigned INCR_MAX_PATH = 1024;    // the longest directory path entered

// The object-type word of a request that expires the named object (and
// what the server holds below it) instead of backing it up.
constexpr uint32_t INCR_OBJTYPE_EXPIRE = 0x100000;

// Object kinds of the producer's queue.
constexpr int INCR_KIND_REBIND = 8;
constexpr int INCR_KIND_ATTRIBS = 9;
constexpr int INCR_KIND_EXPIRE = 5;

// Copy modes of a backup copy group.
constexpr uint8_t INCR_MODE_MODIFIED = 1;

// What the walk tells the producer.  Paths are full paths.  A result other
// than 0 (and the codes each call names) ends the walk with it.
class incrSink {
public:
    virtual ~incrSink() = default;
    // Back the object up (server null for a new object): 0 sent, 144 the
    // object was skipped.
    virtual int sendObject(const std::string &path, const Attrib &local, const Attrib *server) = 0;
    // Queue the object by kind: 9 attributes only, 5 expire the server's
    // version (attrib then the server's).
    virtual int queueObject(int kind, const std::string &path, const Attrib &attrib,
                            uint64_t objId) = 0;
    // The check of an unchanged or attribute-changed object against space
    // management's view: 814 queued for the migrated-file pass, 144 nothing
    // to do, 0 done.
    virtual int updateAttribs(const std::string &path, const Attrib &local, const Attrib &server) = 0;
    // Rebind the server's version to the class mcNum.
    virtual int rebind(const std::string &path, const Attrib &server, uint32_t mcNum) = 0;
    // A failed object (status 66 with rc); counted unless counted is 0.
    virtual void failed(const std::string &path, int rc, int counted) = 0;
    // A failure that becomes the backup function's return code even though
    // the walk goes on (the disk cache could not be opened).  A sink that
    // feeds no backup function has nothing to record.
    virtual void functionRc(int) {}
};

// What the server holds for one object.
struct incrServerObject {
    std::string path; // full path
    bool isDir = false;
    Attrib attrib{};
    uint64_t objId = 0;
};

// Where the server's view comes from (the inventory query in the engine).
class incrInventory {
public:
    virtual ~incrInventory() = default;
    // The directories of the file space below (and including) top.
    virtual int directories(const std::string &top, std::vector<incrServerObject> *out) = 0;
    // The files of one directory (dir not empty) or of every directory below
    // top (dir empty).
    virtual int files(const std::string &top, const std::string &dir,
                      std::vector<incrServerObject> *out) = 0;
    // Every object below (and including) top, the directories first, each
    // handed to fn where the inventory holds it, without a list of copies;
    // the first value of fn that is not 0 ends it and is returned.  By
    // default the two lists above are read first.
    virtual int eachObject(const std::string &top, const std::function<int(const incrServerObject &)> &fn);
};

struct policyObject_t;

// The management classes an object can be bound to: with a policy object
// every local object is bound by it (files by their statements, directories
// to the directory class); otherwise all take boundClass.
struct incrPolicy {
    policyObject_t *policy = nullptr;
    S_mclass *boundClass = nullptr;   // the class local objects are bound to
    S_mclass *defaultClass = nullptr; // the policy's default class
    uint32_t graceMcNum = 0;          // the grace-period class
};

// The inputs of the decision for an object on both sides.
struct incrDecisionIn {
    int answer = 0;          // fioCmpAttribs: 0 equal, 1 back up, -1 attributes only
    unsigned days = 0;       // since the server's version was stored
    unsigned frequency = 0;  // of the copy group, in days
    uint8_t copyMode = INCR_MODE_MODIFIED;
    bool patternPasses = true;
    bool groupMember = false;
    unsigned specObjType = 0; // 6, 8 and 9 are always backed up in full
    unsigned migrState = 0;   // of the server's version: 0 resident, 1 premigrated, 2 migrated
    uint32_t serverMcNum = 0;
    uint32_t localMcNum = 0;
};

// What the decision does, in order: send (and then nothing else), or queue
// the attributes, then the space-management check, then the rebind.
struct incrDecisionOut {
    int answer = 0;             // after the adjustments for type, group and test flag
    bool send = false;
    bool queueAttribs = false;  // kind 9
    bool checkUpdate = false;   // updateAttribs
    bool rebind = false;        // when checkUpdate left 0
    bool frequencySkip = false; // skipped: the frequency has not passed
};

// The decision table (test flags FULLINCR and DISABLEATTRIBUPDATE read).
incrDecisionOut incrDecide(const incrDecisionIn &in);

// The migration state the server records for a version (bits 3-4 of the
// state byte).
unsigned incrServerMigrState(const Attrib &server);

// One incremental request.
struct incrRequest {
    std::string top;           // the directory where the walk starts (a full path)
    int queryScope = 1;        // 1 or 2
    bool diskCache = false;    // requested
    std::string diskCacheLoc;  // where the cache lives (default: top)
    std::string sessionUser;   // the session's user name; the cache needs root
    bool entireFs = true;
    // The names a request for part of the file space covers, encoded as
    // baSetPattern encodes them (empty: every name).  Only objects whose
    // name matches are backed up, updated, rebound or expired; without
    // sub-directories only the matching entries of the directory are read.
    std::string pattern;
    int backType = 0;          // 0 incremental, 32 a group member
    bool subdirs = true;
    nfDate serverDate{};       // the server's date now
    incrPolicy policy;
    incrInventory *inventory = nullptr;
    incrSink *sink = nullptr;
    // The migrated-file gate of the run: when the disk cache opens, the
    // gate's migrated-file cache opens beside it (bmOpenDiskCache) and the
    // gate records files there; the caller frees it (DestroyBackMigrIndex).
    bmContext *migrated = nullptr;
};

// The walk: 0 done, or the first failure that ended it.  Per-object failures
// go to the sink and the walk goes on.
int baIncrementalWalk(incrRequest &req);

// The starting directory of a request: its attributes are read first; when
// they cannot be read it counts as absent locally, so only the server's
// version (if any) is handled.  0 or a failure; *consumed takes the
// tri-state (0 server only, 1 both, 2 local only).
int incrProcBase(incrRequest &req, const std::string &dir, const incrServerObject *server,
                 int *consumed);

// One object on both sides, outside a walk: local is its attributes as
// read and bound, server the active version; the decision goes to the
// request's sink as in a walk.  0 or the sink's failure.
int incrCompareOne(incrRequest &req, const std::string &path, const Attrib &local,
                   const incrServerObject &server);

// ---- The walk in the engine ------------------------------------------------

struct Sess_o;
struct backupSpec;
struct txnProducerObject_t;
struct bmContext;

// The server's active backup versions below a directory of a file space,
// asked over the session (one query: a transaction, the query, every
// answer).  fsPath is the file space's path, fsId its id on the server.
class incrSessionInventory : public incrInventory {
public:
    incrSessionInventory(Sess_o *session, const std::string &fsPath, uint32_t fsId,
                         const std::string &node, const std::string &owner);
    int directories(const std::string &top, std::vector<incrServerObject> *out) override;
    int files(const std::string &top, const std::string &dir,
              std::vector<incrServerObject> *out) override;
    int eachObject(const std::string &top, const std::function<int(const incrServerObject &)> &fn) override;

private:
    int load(const std::string &top);
    Sess_o *session_;
    std::string fs_, node_, owner_;
    uint32_t fsId_;
    bool loaded_ = false;
    std::string loadedTop_;
    std::vector<incrServerObject> dirs_, files_;
    // The positions in files_ of each directory's files.
    std::unordered_map<std::string, std::vector<size_t>> filesByDir_;
};

// The decisions handed to the transaction producer: sends and expiries as
// their object kinds (tlBackObj), attribute-only changes as kind 9,
// rebinds (tlBackRebind); the check of unchanged files goes through the
// migrated-file gate (procBackMigr with request code 10), so a stub whose
// state changed is recorded for the migrated-file pass and nothing else
// is queued.  Objects are named below the file space fsPath with id fsId.
class incrProducerSink : public incrSink {
public:
    incrProducerSink(txnProducerObject_t *producer, backupSpec *request, const std::string &fsPath,
                     uint32_t fsId, bmContext *migrated, baStatusCallback_t callback, void *data);
    int sendObject(const std::string &path, const Attrib &local, const Attrib *server) override;
    int queueObject(int kind, const std::string &path, const Attrib &attrib, uint64_t objId) override;
    int updateAttribs(const std::string &path, const Attrib &local, const Attrib &server) override;
    int rebind(const std::string &path, const Attrib &server, uint32_t mcNum) override;
    void failed(const std::string &path, int rc, int counted) override;
    void functionRc(int rc) override;

private:
    fileSpec_t *specOf(const std::string &path);
    txnProducerObject_t *producer_;
    backupSpec *request_;
    std::string fs_;
    uint32_t fsId_;
    bmContext *migrated_;
    baStatusCallback_t callback_;
    void *data_;
};

// The incremental backup of a request (types 0 and 32) on the producer's
// thread: the server's active versions below the request's directory are
// loaded over the session, the walk hands its decisions to the producer,
// local objects are bound by the session's policy, migrated files go
// through the gate and are queued from the list after the walk; the end of
// the walk ends or aborts the transaction list (baEndWalk).  The request's
// result.
struct backupPrivObject_t;
int baIncremental(backupPrivObject_t *obj, backupSpec *request);

// The walk of the request's file specification inside a producer run the
// caller opened and ends (an entry of a file list): the objects its name
// covers in its directory (and below with the sub-directory flag) are
// decided one by one; the files recorded for the migrated-file pass are
// added to *migrated, which the caller empties.  The walk's result.
struct BackMigrList;
int baIncrementalEntry(backupPrivObject_t *obj, backupSpec *request, BackMigrList **migrated);

// The walk's name pattern of a request for part of a file space: its
// low-level name without its delimiter, with "*" and "?" encoded; empty for
// every name.
std::string incrPatternOf(const fileSpec_t *spec);
