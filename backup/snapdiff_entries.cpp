// The entries of a snapshot difference's change database: each created,
// changed or deleted object is backed up, walked as a whole tree, or
// expired on the server (snapdiff_entries.h).
#include "backup/snapdiff_entries.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "backup/backup_object.h"
#include "backup/func_spec_info.h"
#include "backup/incremental.h"
#include "backup/migrated.h"
#include "backup/selective.h"
#include "backup/txn_producer.h"
#include "fileio/file_attrib.h"
#include "fileio/file_spec.h"
#include "fileio/obj_query.h"
#include "foundation/dates.h"
#include "foundation/guarded_memory.h"
#include "messages/trace.h"
#include "options/binding.h"
#include "session/session_object.h"
#include "snapshot/snap_diff.h"
#include "transforms/snapdiff_database.h"
#include "verbs/server_attrib.h"

// Turns each record of a change database into producer work. baProcessSnapDiffDb takes the
// database from the request, sets up the producer and walks the records; baSnapDiffCallBack
// receives one record at a time and passes it to processEntry, which picks between expiring,
// handling one object and handing over a tree. The request's single file specification is shared
// by all these steps, so it is pointed at the current object and put back around each one. The
// remembered tree prefix in the context carries over from record to record. A failure that is
// merely reported lets the walk go on; another result aborts the transaction list.
static const char trSrcFile[] = __FILE_NAME__;

namespace {

constexpr int RC_NOT_REPRESENTABLE = 104;
constexpr uint8_t QUERY_ACTIVE = 1;
constexpr uint8_t QUERY_ORDERED = 1;
constexpr uint16_t STATUS_KIND_SNAPDIFF = 48;
constexpr uint16_t ATTRIB_FLAG_INCR_TEST = 0x100;
// Serves both as the last part of a whole tree's file specification and as the producer's pattern,
// so that no entry is turned away by its name.
constexpr const char ANY_NAME[] = "/*";

// The root file space becomes an empty string because the paths appended to it start with a slash:
// "/" with "/etc" and "/hosts" gives "/etc/hosts", not "//etc/hosts".
std::string fsPathOf(const fileSpec_t *spec) {
    std::string fs = spec->fs != nullptr ? spec->fs : "";
    return fs == "/" ? "" : fs;
}

std::string text(const char *s) {
    return s != nullptr ? s : "";
}

// The request's file specification pointed at one object for the length of
// an entry and put back afterwards.
class SpecScope {
public:
    // Copies both parts as strings, since set() replaces the values the specification holds.
    // Scopes on the same specification must close in reverse order, or the wrong names come back.
    explicit SpecScope(fileSpec_t *spec)
        : spec_(spec), hl_(text(spec->hl)), ll_(text(spec->ll)) {}
    ~SpecScope() {
        fmSetPathName(spec_, hl_.c_str());
        fmSetFileName(spec_, ll_.c_str());
    }
    int set(const std::string &hl, const std::string &ll) {
        if (fmSetPathName(spec_, hl.c_str()) != 0 || fmSetFileName(spec_, ll.c_str()) != 0)
            return 102;
        return 0;
    }

private:
    fileSpec_t *spec_;
    std::string hl_, ll_;
};

// Counts the object as failed and turns the answers 0 and 140 into 0, so one bad object does not
// end the walk. Any other answer goes back to the caller as a failure.
int reportFailed(baSnapDiffContext *c, fileSpec_t *spec, const Attrib *attrib, int rc) {
    AddFailCount(&c->obj->producer);
    int answer = baReportFailed(c->obj, spec, attrib, rc);
    return answer == 140 || answer == 0 ? 0 : answer;
}

// The server's active version of the object spec names;
// *found false when the server has none.
int queryActive(baSnapDiffContext *c, const fileSpec_t *spec, Attrib *attrib, ServerAttrib *server,
                bool *found) {
    *found = false;
    Sess_o *session = c->obj->session;
    if (session == nullptr)
        return 109;
    // The query is given a duplicate, so the request's own specification stays as the enclosing
    // scope set it.
    fileSpec_t *copy = fmFileSpecDup(spec);
    if (copy == nullptr)
        return 102;
    // Zeroed before the query so that, if it fails without filling them in, the groupInfo test
    // below reads null and not stack garbage.
    memset(attrib, 0, sizeof *attrib);
    memset(server, 0, sizeof *server);
    tlProducerSessLock(tlGetTxnQ(&c->obj->producer), session);
    const char *node = session->sessGetString(5);
    int rc = hlQryOneBackObj(session, copy, QUERY_ACTIVE, node, "", QUERY_ORDERED, attrib, server);
    session->sessLock(FREELOCK);
    fmDeleteFileSpec(copy);
    if (server->groupInfo != nullptr)
        VUD_FREE(server->groupInfo);
    // Callers get the server attributes without group information; the null keeps them from using
    // or freeing the released block.
    server->groupInfo = nullptr;
    // Result 2 is the query's "nothing there": success for the caller, with found left false.
    // Other nonzero results are returned as failures.
    if (rc == 2)
        return 0;
    *found = rc == 0 && server->objId != 0;
    return rc;
}

// The sink of the incremental decisions; with migrated set, its files are
// offered to the walk's migrated-file gate.
incrProducerSink sinkOf(baSnapDiffContext *c, bool migrated = false) {
    fileSpec_t *spec = c->request->fileSpec;
    bmContext *gate = migrated && c->gate != nullptr ? c->gate->context() : nullptr;
    return incrProducerSink(&c->obj->producer, c->request, text(spec->fs), spec->fsID, gate,
                            c->callback, c->callbackData);
}

// What the server holds below a deleted directory, files first, the
// deepest levels before their parents: expired one by one.
int expireBelow(baSnapDiffContext *c, const std::string &top) {
    Sess_o *session = c->obj->session;
    fileSpec_t *spec = c->request->fileSpec;
    const char *node = session->sessGetString(5);
    incrSessionInventory inventory(session, text(spec->fs), spec->fsID, text(node), "");
    std::vector<incrServerObject> dirs, files;
    // The session is held only while the two lists are read. Both are complete in memory before
    // the lock is given back, and it is given back on failure too, so the queueing below runs
    // without it.
    tlProducerSessLock(tlGetTxnQ(&c->obj->producer), session);
    int rc = inventory.directories(top, &dirs);
    if (rc == 0)
        rc = inventory.files(top, "", &files);
    session->sessLock(FREELOCK);
    if (rc != 0)
        return rc;
    // Descending string order is enough to put children first, because a parent's path is a prefix
    // of its child's and so compares lower: "/d/a/b" comes before "/d/a", and that before "/d".
    auto deepestFirst = [](const incrServerObject &a, const incrServerObject &b) {
        return a.path > b.path;
    };
    std::sort(files.begin(), files.end(), deepestFirst);
    std::sort(dirs.begin(), dirs.end(), deepestFirst);
    incrProducerSink sink = sinkOf(c);
    for (const std::vector<incrServerObject> *list : {&files, &dirs})
        for (const incrServerObject &o : *list) {
            TRACE(TR_SNAPSHOT, "baSnapDiffCallBack: expiring '%s' below a deleted directory\n",
                  o.path.c_str());
            rc = sink.queueObject(INCR_KIND_EXPIRE, o.path, o.attrib, o.objId);
            if (rc != 0)
                return rc;
        }
    return 0;
}

// A deleted object: a directory's server subtree first, then the object's
// own active version.
int deleted(baSnapDiffContext *c, const std::string &path, const std::string &name, bool isDir) {
    // Expects the specification to point at the deleted object already, because queryActive looks
    // up what it names. An object without an active version on the server needs no expiry and
    // gives 0.
    fileSpec_t *spec = c->request->fileSpec;
    if (isDir) {
        int rc = expireBelow(c, fsPathOf(spec) + path + name);
        if (rc != 0)
            return rc;
    }
    Attrib attrib;
    ServerAttrib server;
    bool found = false;
    int rc = queryActive(c, spec, &attrib, &server, &found);
    if (rc != 0 || !found)
        return rc;
    incrProducerSink sink = sinkOf(c);
    return sink.queueObject(INCR_KIND_EXPIRE, fsPathOf(spec) + path + name, attrib, server.objId);
}

// A created or changed object handled on its own.
int single(baSnapDiffContext *c, const std::string &path, const std::string &name,
           const SnapdiffDBRecord &change) {
    backupSpec *request = c->request;
    fileSpec_t *spec = request->fileSpec;
    Attrib attrib{};
    int rc = fioGetAttrib(spec, &attrib, 0);
    // An object that can't be read, for example one removed since the difference was taken, is
    // counted and reported, and the walk normally continues.
    if (rc != 0)
        return reportFailed(c, spec, nullptr, rc);
    Sess_o *session = c->obj->session;
    policyObject_t *policy = session != nullptr ? session->policy : nullptr;
    const std::string full = fsPathOf(spec) + path + name;
    const bool isDir = change.objType == SNAPDIFF_OBJ_DIR;
    // Binding must come before the exclusion test, which looks at the management class that
    // binding stores in attrib.
    if (isDir)
        pbDirBindWithName(policy, full.c_str(), &attrib, 0, 0);
    else
        pbFileBind(policy, full.c_str(), &attrib, 0, 0, 0);
    if (attrib.mcP == nullptr || pbIsConsideredExcluded(&attrib, 0)) {
        TRACE(TR_SNAPSHOT, "ProcessSnapEntry: object excluded from backup\n");
        return 0;
    }
    // The attribute flag counts only for a modified object: with the flag alone set, a changed
    // file is compared with its server version, while a created one goes the selective way.
    const bool incremental = request->olderSnapAsBase || TEST_SNAPDIFFINCR.set ||
                             ((attrib.attrFlags & ATTRIB_FLAG_INCR_TEST) != 0 &&
                              change.changeType == snapModify);
    if (!incremental) {
        // The producer asks the gate of each object it is given; the
        // gate is installed for this object only (a tree handed over
        // whole installs its own).
        if (c->gate != nullptr)
            c->gate->install();
        rc = baCompareSel(c->obj, request, spec, &attrib);
        if (c->gate != nullptr)
            c->gate->uninstall();
        return rc;
    }
    Attrib serverAttrib;
    ServerAttrib server;
    bool found = false;
    rc = queryActive(c, spec, &serverAttrib, &server, &found);
    if (rc != 0 || !found)
        return rc;
    incrServerObject held;
    held.path = full;
    held.isDir = isDir;
    held.attrib = serverAttrib;
    // The insertion date comes from the server half of the query's answer and replaces whatever
    // the attribute half held.
    held.attrib.insDate = server.insDate;
    held.objId = server.objId;
    // The sink offers the object to the gate itself, as the incremental's
    // walk does.
    incrProducerSink sink = sinkOf(c, true);
    incrRequest decision;
    decision.top = full;
    decision.policy.policy = policy;
    decision.sink = &sink;
    dateLocal(&decision.serverDate);
    return incrCompareOne(decision, full, attrib, held);
}

// A directory handed over whole: everything below it.
int wholeTree(baSnapDiffContext *c, const std::string &path, const std::string &name) {
    backupSpec *request = c->request;
    SpecScope scope(request->fileSpec);
    // With path "/home/u" and name "/d" the specification becomes "/home/u/d" plus the match-all
    // name. The caller's own scope must have closed first, so that this one saves the request's
    // original names.
    int rc = scope.set(path + name, ANY_NAME);
    if (rc != 0)
        return rc;
    // Switched on for this tree only and cleared again below, because later entries name single
    // objects and must not descend.
    request->subdirs = 1;
    txnProducerObject_t *producer = &c->obj->producer;
    if (request->olderSnapAsBase || TEST_SNAPDIFFINCR.set) {
        TRACE(TR_SNAPSHOT, "ProcessSnapEntry: incremental of entire directory tree %s%s\n",
              path.c_str(), name.c_str());
        rc = baIncremental(c->obj, request);
    } else {
        TRACE(TR_SNAPSHOT, "ProcessSnapEntry: selective of entire directory tree %s%s\n",
              path.c_str(), name.c_str());
        // The selective type lasts for this one call; the type baProcessSnapDiffDb chose is put
        // back whatever the result, so following entries are not sent under the wrong type.
        tlSetTxnType(producer, TXN_TYPE_SELECTIVE);
        rc = baSelective(c->obj, request);
        tlSetTxnType(producer, TXN_TYPE_INCR);
    }
    request->subdirs = 0;
    return rc;
}

// The redundancy test: true when the entry lies inside the tree handed
// over last.  Otherwise the remembered tree is replaced or dropped.
bool redundant(baSnapDiffContext *c, const char *key, const SnapdiffDBRecord &change) {
    const bool treeEntry = change.objType == SNAPDIFF_OBJ_DIR &&
                           (change.changeType == snapCreate || change.changeType == snapDelete);
    if (c->treePrefix != nullptr) {
        // The slash test keeps siblings apart: after "/a/dir" (length 6), "/a/dir/x" is skipped,
        // but "/a/dir2" has '2' at index 6 and is processed. Indexing there stays within the key,
        // since a match over the whole prefix means the key is at least that long.
        if (strncasecmp(key, c->treePrefix, c->treePrefixLen) == 0 &&
            key[c->treePrefixLen] == '/') {
            TRACE(TR_SNAPSHOT, "baSnapDiffCallBack: skipping redundant entry %s\n", key);
            return true;
        }
        VUD_FREE(c->treePrefix);
        c->treePrefix = nullptr;
        c->treePrefixLen = 0;
    }
    // Only created and deleted directories are remembered, as those are handled with everything
    // below them; a modified directory is handled alone, so entries under it must still be
    // processed. If the allocation fails no prefix is kept, and the entries below are simply
    // handled one by one.
    if (treeEntry) {
        size_t n = strlen(key);
        c->treePrefix = static_cast<char *>(VUD_MALLOC(static_cast<unsigned>(n + 1)));
        if (c->treePrefix != nullptr) {
            memcpy(c->treePrefix, key, n + 1);
            c->treePrefixLen = n;
        }
    }
    return false;
}

// A key names a path below the file space; one with an empty, "." or
// ".." component would name something else.
bool plainPath(const std::string &key) {
    size_t at = key[0] == '/' ? 1 : 0;
    while (at <= key.size()) {
        size_t end = key.find('/', at);
        if (end == std::string::npos)
            end = key.size();
        std::string part = key.substr(at, end - at);
        if (part.empty() || part == "." || part == "..")
            return false;
        at = end + 1;
    }
    return true;
}

// Splits the key at its last slash, the slash staying with the name: "/home/u/f" gives path
// "/home/u" and name "/f", and "/f" gives an empty path. The checks run in a fixed order: path
// form, name, redundancy, then the kind of change.
int processEntry(baSnapDiffContext *c, const char *key, const SnapdiffDBRecord &change) {
    backupSpec *request = c->request;
    fileSpec_t *spec = request->fileSpec;
    const std::string entry = key;
    const size_t cut = entry.find_last_of('/');
    const std::string path = cut == std::string::npos ? "" : entry.substr(0, cut);
    const std::string name = cut == std::string::npos ? "/" + entry : entry.substr(cut);

    // Tested before anything is expired or sent, because a ".." component could make the entry
    // reach objects outside its place in the file space.
    if (!plainPath(entry)) {
        TRACE(TR_SNAPSHOT, "baSnapDiffCallBack: '%s' is not a path below the file space\n", key);
        SpecScope scope(spec);
        if (scope.set(path, name) != 0)
            return 102;
        return reportFailed(c, spec, nullptr, 109);
    }

    if ((change.non7Bit & 1) != 0 && !TEST_SNAPDIFFNAMEFILTEROFF.set) {
        SpecScope scope(spec);
        if (scope.set(path, name) != 0)
            return 102;
        TRACE(TR_SNAPSHOT, "baSnapDiffCallBack: name of '%s' cannot be represented\n", key);
        return reportFailed(c, spec, nullptr, RC_NOT_REPRESENTABLE);
    }
    if (redundant(c, key, change))
        return 0;

    const bool isDir = change.objType == SNAPDIFF_OBJ_DIR;
    // Deletions come before the directories-only test, so a deleted file is still expired when
    // that option is set.
    if (change.changeType == snapDelete) {
        SpecScope scope(spec);
        if (scope.set(path, name) != 0)
            return 102;
        return deleted(c, path, name, isDir);
    }
    if (request->dirsOnly && !isDir) {
        TRACE(TR_SNAPSHOT, "ProcessSnapEntry(): dirsonly opt set. Skipping: <%s>\n", key);
        return 0;
    }
    // A modified directory counts as a single object: only the directory itself is handled, not
    // its contents.
    const bool one = change.objType == SNAPDIFF_OBJ_FILE ||
                     change.objType == SNAPDIFF_OBJ_SINGLE ||
                     (isDir && change.changeType == snapModify);
    if (one) {
        SpecScope scope(spec);
        if (scope.set(path, name) != 0)
            return 102;
        return single(c, path, name, change);
    }
    // A created directory goes itself, then everything below it.
    if (isDir) {
        SpecScope scope(spec);
        if (scope.set(path, name) != 0)
            return 102;
        // A result of 0 also covers a directory that was excluded or whose failure was reported,
        // so the tree below it is still walked in those cases.
        int rc = single(c, path, name, change);
        if (rc != 0)
            return rc;
    }
    return wholeTree(c, path, name);
}

} // namespace

int baSnapDiffCallBack(const char *key, const unsigned char *record, void *context) {
    if (key == nullptr || key[0] == '\0')
        return 0;
    auto *c = static_cast<baSnapDiffContext *>(context);
    if (c == nullptr || c->obj == nullptr || c->request == nullptr ||
        c->request->fileSpec == nullptr || record == nullptr)
        return 109;
    SnapdiffDBRecord change{};
    SnapdiffDBRecordRead(record, &change);
    backupSpec *request = c->request;
    const int32_t backType = request->backType;
    int rc = processEntry(c, key, change);
    // Handing over a tree runs a whole backup on this same request, so its type is put back after
    // each entry, failed ones included.
    request->backType = backType;
    return rc;
}

int baProcessSnapDiffDb(backupPrivObject_t *obj, backupSpec *request) {
    if (obj == nullptr || request == nullptr || request->fileSpec == nullptr ||
        request->snapDiffDb == nullptr)
        return 109;
    SnapdiffDB *db = request->snapDiffDb;
    // From here this function owns the database and deletes it on every path. Clearing the pointer
    // keeps a later baDropSnapDiffDb from deleting it twice; after the 109 above, the database
    // still belongs to the request.
    request->snapDiffDb = nullptr;
    if (obj->callback != nullptr) {
        txnStatusReport_t report{};
        report.statusKind = STATUS_KIND_SNAPDIFF;
        report.statusFileSpec = request->fileSpec;
        obj->callback(TXN_CB_STATUS, &report, obj->callbackData);
    }
    // These settings make each entry stand for itself, without descending. They are not put back
    // here, so the request keeps them after the return.
    request->backType = BACK_TYPE_SNAPDIFF;
    request->processRoot = 0;
    request->entireFs = 0;
    request->subdirs = 0;
    request->queryScope = 2;
    request->sparseTree = 0;
    txnProducerObject_t *producer = &obj->producer;
    int rc = baSetPattern(obj, ANY_NAME);
    if (rc == 0) {
        tlSetSparseTree(producer, 0);
        tlSetTxnType(producer, TXN_TYPE_INCR);
        rc = tlInit(producer, request->txnSetting1, request->txnSetting2);
    }
    // The stubs the entries name one by one are recorded in a list of this
    // walk's own (a tree handed over whole sends and frees the producer's
    // list at its end) and go out from their server copies after the walk.
    BackMigrList *recorded = nullptr;
    if (rc == 0) {
        // The gate holds the address of the list, so this block ends, and the gate with it, before
        // the list is destroyed.
        bmWalkGate gate(obj, request, &recorded);
        baSnapDiffContext context{obj, request, obj->callback, obj->callbackData, nullptr, 0, &gate};
        rc = baWalkSnapDiffDb(db, &context);
        // The last created or deleted directory may still be remembered when the walk ends, and
        // the context is about to go out of scope.
        if (context.treePrefix != nullptr)
            VUD_FREE(context.treePrefix);
        if (rc == 0)
            rc = gate.sendRecorded(0);
    }
    DestroyBackMigrList(&recorded);
    db->SnapdiffDBClose(1);
    delete db;
    if (rc != 0) {
        TRACE(TR_SNAPSHOT, "baProcessSnapDiffDb(): walk of the change database rc %d\n", rc);
        // The failure is recorded before the abort, so that the server does not take the run as
        // complete. A failed setup comes through here as well, without any entry having been
        // walked.
        tlSetFuncSpecRC(producer, rc);
        tlAbort(producer);
        return rc;
    }
    return tlEnd(producer);
}

// For a request whose database was never processed. Calling it again, or after baProcessSnapDiffDb
// took the database, does nothing because the pointer is null by then.
void baDropSnapDiffDb(backupSpec *request) {
    if (request == nullptr || request->snapDiffDb == nullptr)
        return;
    request->snapDiffDb->SnapdiffDBClose(1);
    delete request->snapDiffDb;
    request->snapDiffDb = nullptr;
}
