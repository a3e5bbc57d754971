// The backup of migrated files without recall.  A file whose data space
// management has moved to the server leaves a stub on disk; reading it for a
// backup would recall it.  When the server already holds the migrated copy
// and the copy's attributes equal the file's, the file is recorded in a list
// instead (procBackMigr answers 814), and when the walk is done the list is
// emptied into the transaction producer as backups made from the server's
// copy (object kind 23), in the server's restore order.
//
// The list belongs to one producer; emptying any list runs under one
// process-wide mutex, made once for the process (pthread_once) and never
// destroyed while the process runs, so that two producers never empty their
// lists at the same time and one producer's clean-up cannot pull the mutex
// from under another.
#pragma once

#include <cstdint>
#include <string>

#include "fileio/net_attrib.h"
#include "hsm/common/external_object_id.h"
#include "verbs/server_attrib.h"

struct fileSpec_t;
struct S_mclass;
class baCacheMigr;

constexpr int BM_RC_RECORDED = 814;
constexpr int BM_RC_SKIPPED = 144;
constexpr int BM_RC_FAILED_OBJECT = 66; // the status code of a failed object
constexpr int BM_RC_OTHER_SERVER = 864;  // the file's server-name attribute names another server
constexpr int BM_RC_NOT_LISTED = 867;    // the file system does not list this server

// Object kinds the list is emptied with.
constexpr int BM_KIND_BACKUP_FROM_COPY = 23;
constexpr int BM_KIND_ARCHIVE_FROM_COPY = 24;
constexpr int BM_KIND_MIGRATED_OBJECT = 26;
constexpr int BM_KIND_UPDATE_ATTRIBS = 27;
constexpr int BM_KIND_ARCHIVE_VARIANT = 28;

// The list grows in steps of this many entries.
constexpr uint32_t BM_LIST_STEP = 4095;

// Migration states as space management reports them.
constexpr int BM_STATE_PREMIGRATED = 1;
constexpr int BM_STATE_RESIDENT = 3;
inline bool bmIsMigratedState(int s) {
    return s == 2 || s == 10 || s == 12;
}

// What space management says of a file.
class bmFileState {
public:
    virtual ~bmFileState() = default;
    // Whether the file system holding fsName is managed.
    virtual bool managed(const char *fsName) = 0;
    // The file's migration state and external object id; -1 with errno when
    // the file's DMAPI handle cannot be obtained.
    virtual int migState(uint64_t sid, const char *path, s_midExtObjId *id) = 0;
    // Whether path exists.
    virtual bool exists(const std::string &path) = 0;
    // The server name the file's DMAPI attribute records: 1 with *name, 0
    // when the file has no such attribute, -1 with errno when it cannot be
    // read.
    virtual int serverName(uint64_t sid, const char *path, std::string *name) = 0;
};

// The state through the DMAPI file-state layer.
class bmDmapiFileState : public bmFileState {
public:
    bool managed(const char *fsName) override;
    int migState(uint64_t sid, const char *path, s_midExtObjId *id) override;
    bool exists(const std::string &path) override; // a stat bounded in time
    int serverName(uint64_t sid, const char *path, std::string *name) override;
};

// The server's migrated copy of a file, by its external object id: 0 with
// the alias (its name on the server), attributes and server attributes;
// otherwise the query's failure.
class bmServer {
public:
    virtual ~bmServer() = default;
    virtual int migratedCopy(const s_midExtObjId &id, std::string *alias, Attrib *attrib,
                             ServerAttrib *serverAttrib) = 0;
};

// What the list is emptied into (the transaction producer).
class bmQueue {
public:
    virtual ~bmQueue() = default;
    virtual int backObj(int kind, const Attrib &attrib, fileSpec_t *spec) = 0;
    virtual int migrObj(int kind, int request, const Attrib &attrib, fileSpec_t *spec) = 0;
    virtual int backUpdAttr(int kind, const Attrib &attrib, int requestCode, fileSpec_t *spec) = 0;
    virtual int archFile(int kind, const Attrib &attrib, const char *description, fileSpec_t *spec) = 0;
    // The last transaction goes out.
    virtual int flush() = 0;
    // A failed object: status 66 with rc, and the fail count.
    virtual void failed(fileSpec_t *spec, int rc) = 0;
};

// One recorded file.
struct BackMigrEntry {
    uint32_t restoreOrder[5];
    fileSpec_t *spec; // a copy, owned
    Attrib attrib;
    int requestCode;  // 0 a backup, else the attributes-update code
    int archive;      // the archive variant
    int aliasDiffers;
};

// The list of one producer: an array of entry pointers ended by a null
// pointer, with room for capacity entries.
struct BackMigrList {
    BackMigrEntry **entries;
    uint32_t count;
    uint32_t capacity;
};

// With the disk cache only this stays in memory per recorded file: the
// serial number of its record in the migrated-file cache and the restore
// order, plus the number of the file's binding in the context's table
// (the record keeps the attributes in their network form, which carries no
// binding; the field fills the entry's alignment padding).
struct BackMigrIndexEntry {
    uint64_t serial;
    uint32_t restoreOrder[5];
    uint32_t binding;
};

// The index of one producer, grown in the list's steps.
struct BackMigrIndex {
    BackMigrIndexEntry *entries;
    uint32_t count;
    uint32_t capacity;
};

// The binding of recorded files, one row per distinct class binding (and
// client kind).
struct bmBinding {
    S_mclass *mcP;
    uint32_t mcNum;
    uint32_t cgNum;
    uint8_t bindInfo;
    uint8_t clientKind; // the record's network form is always a file-level one
};

// Everything procBackMigr looks at besides the object.
struct bmContext {
    bmFileState *state = nullptr;
    bmServer *server = nullptr;
    bmQueue *queue = nullptr;   // for the flush when recording fails
    BackMigrList **list = nullptr; // the producer's list
    uint64_t sid = 0;           // the DMAPI session
    const char *fsName = "";
    int skipMigrated = 0;       // SKIPMIGRATED
    int sameServer = 1;         // MIGRATESERVER equals SERVERNAME
    int memoryEfficient = 0;    // MEMORYEFFICIENTBACKUP
    // The multi-server check of a selective backup (backup type 2) with
    // HSMMULTISERVER and test flag ENABLEMULTISERVER at 1: the file system
    // must list this server (SERVERNAME) when it is marked for several
    // servers, and a file whose server-name attribute names another server
    // is refused.
    int backType = 0;
    int multiServer = 0;        // HSMMULTISERVER
    std::string serverName;     // SERVERNAME
    // Whether INCLUDE.ENCRYPTION selects a path (null: the options' list).
    bool (*encrypted)(const char *path) = nullptr;

    // The disk-cache form: with cacheMigr set, files are recorded in it
    // (keyed by serial in decimal) and in the index instead of the list.
    // The context owns the cache once set (bmOpenDiskCache) and frees it
    // with DestroyBackMigrIndex.
    baCacheMigr *cacheMigr = nullptr;
    BackMigrIndex *index = nullptr;
    uint64_t serial = 1;          // of the next record
    bmBinding *bindings = nullptr; // the table the index entries name
    uint32_t bindingCount = 0;
    uint32_t bindingRoom = 0;
};

// Takes SKIPMIGRATED, MIGRATESERVER, SERVERNAME, MEMORYEFFICIENTBACKUP,
// HSMMULTISERVER and the DMAPI session from the process options into ctx.
void bmContextFromOptions(bmContext *ctx);

// The gate for one object (its full name in `spec`): 0 go on normally (with
// the migration-state bits and the external id of attrib set as the file
// is), 814 recorded, 144 nothing to do, 102 out of memory, the code of a
// DMAPI handle failure (106, 104, 105, 128, 118, 179), or of the
// multi-server check: 867 this server is not in the file system's server
// list, 864 the file belongs to another server.  A file without a
// server-name attribute passes that check with spec->bNeedServerAttr set,
// so that the attribute is written once the object is sent.
int procBackMigr(bmContext *ctx, fileSpec_t *spec, Attrib *attrib, int requestCode, int archive);

// Empties the list in restore order: kind 23 (backup, with kind 26 first
// when the alias differs, kind 27 for an attributes update) or 24 (archive,
// 28 for the archive variant).  A failure is reported for its object
// (status 66) and counted; the pass goes on.  Then the producer flushes.
// With destroyAfter the list is freed.  0, or 109 without a queue.
int doBackMigr(bmContext *ctx, int passKind, const char *description, int destroyAfter);

// Non-zero when the list holds at least limit entries.
int checkBMListSize(const bmContext *ctx, uint32_t limit);

// Frees the producer's list.
void DestroyBackMigrList(BackMigrList **list);

// Opens the migrated-file cache of a disk-cache run for the file space
// fsName in cacheDir (null: the file space's own cache directory); serial
// numbers start at 1.  0, or the cache's failure (the context then keeps
// the in-memory list).
int bmOpenDiskCache(bmContext *ctx, const char *fsName, const char *cacheDir);

// Frees the index, the binding table and the migrated-file cache (closed
// with delete unless the cache is to be preserved).
void DestroyBackMigrIndex(bmContext *ctx);

// Ascending by the five restore-order words, each unsigned, the first most
// significant: negative, 0 or positive.
int SortAscndCmp(const void *a, const void *b);

// The same order over index entries.
int SortAscndCmpIndexList(const void *a, const void *b);

// The number of times the process-wide list mutex has been made (1 once
// any list was emptied).
int bmMutexCreations();

// ---- The list emptied into the transaction producer -------------------------

struct txnProducerObject_t;
struct backupSpec;

// kind 23 and 27 items by tlBackObj and tlBackUpdAttr, kind 26 by
// tlMigrObj, archives by tlArchFile, the flush by tlFlush; a failure goes to
// the status callback as 66 and is counted.
class bmProducerQueue : public bmQueue {
public:
    bmProducerQueue(txnProducerObject_t *producer, backupSpec *request, int (*callback)(int, void *, void *),
                    void *data)
        : producer_(producer), request_(request), callback_(callback), data_(data) {}
    int backObj(int kind, const Attrib &attrib, fileSpec_t *spec) override;
    int migrObj(int kind, int request, const Attrib &attrib, fileSpec_t *spec) override;
    int backUpdAttr(int kind, const Attrib &attrib, int requestCode, fileSpec_t *spec) override;
    int archFile(int kind, const Attrib &attrib, const char *description, fileSpec_t *spec) override;
    int flush() override;
    void failed(fileSpec_t *spec, int rc) override;

private:
    txnProducerObject_t *producer_;
    backupSpec *request_;
    int (*callback_)(int, void *, void *);
    void *data_;
};

// ---- The gate of one walk ---------------------------------------------------

struct Sess_o;
struct fifoObject;
struct backupPrivObject_t;

// The server's migrated copies over a producer's session: the session is
// taken from the consumers (tlProducerSessLock) for each query and given
// back after it.
class bmSessionCopies : public bmServer {
public:
    bmSessionCopies(Sess_o *session, fifoObject *queue) : session_(session), queue_(queue) {}
    int migratedCopy(const s_midExtObjId &id, std::string *alias, Attrib *attrib,
                     ServerAttrib *serverAttrib) override;

private:
    Sess_o *session_;
    fifoObject *queue_;
};

// The migrated-file gate of one walk of a backup object's producer: the
// file's DMAPI state, the server's copies over the producer's session, the
// producer as the queue the list is emptied into, the settings of the
// process options and the request's file space and backup type.  Every walk
// that may meet a stub (the incremental, selective backup, archive, their
// file lists) decides its files through one such gate, so a stub whose
// copy the server holds is recorded (814) instead of read.
//
// The incremental offers its files to the context itself; the other walks
// (and the object lists and the objects a snapshot difference names)
// install the gate on the producer (install), so that tlBackObj,
// tlBackUpdAttr and tlArchFile offer every object to it before they add
// it.  The destructor puts back the producer's previous gate and frees
// the disk-cache index; the list itself (*list) is the caller's.
class bmWalkGate {
public:
    bmWalkGate(backupPrivObject_t *obj, backupSpec *request, BackMigrList **list);
    ~bmWalkGate();
    bmWalkGate(const bmWalkGate &) = delete;
    bmWalkGate &operator=(const bmWalkGate &) = delete;

    bmContext *context() { return &ctx_; }
    // Makes this the producer's gate; uninstall puts the previous one back
    // (a walk whose own code offers some of its objects to the context
    // keeps the gate installed only where the producer must ask it).
    void install();
    void uninstall();
    // The list emptied into the producer (doBackMigr).
    int send(int passKind, const char *description, int destroyAfter);
    // The list emptied with the pass of the walk's request: 24 with the
    // request's description for an archive, else 23 without one.
    int sendRecorded(int destroyAfter);
    // The gate installed on the producer, or null.
    static bmWalkGate *of(txnProducerObject_t *producer);

private:
    static int answer(void *data, txnProducerObject_t *producer, backupSpec *request, fileSpec_t *spec,
                      Attrib *attrib, int requestCode, int archive);

    txnProducerObject_t *producer_;
    backupSpec *request_;
    std::string fsName_;
    bmDmapiFileState state_;
    bmSessionCopies copies_;
    bmProducerQueue queue_;
    bmContext ctx_;
    bool installed_ = false;
    int (*previousGate_)(void *, txnProducerObject_t *, backupSpec *, fileSpec_t *, Attrib *, int,
                         int) = nullptr;
    void *previousData_ = nullptr;
};
