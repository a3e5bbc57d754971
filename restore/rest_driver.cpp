// The restore driver: order, batches, transactions, retries, end of run.
#include "restore/rest_driver.h"

#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <initializer_list>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>
#include <strings.h>

#include "fileio/attrib_apply.h"
#include "fileio/file_attrib.h"
#include "fileio/file_spec.h"
#include "fileio/fio_platform_results.h"
#include "fileio/net_attrib.h"
#include "foundation/guarded_memory.h"
#include "foundation/memory_pools.h"
#include "messages/trace.h"
#include "options/console_input.h"
#include "options/option_object.h"
#include "restore/incl_excl.h"
#include "restore/rest_cb_setup.h"
#include "restore/rest_links.h"
#include "restore/rest_list.h"
#include "restore/rest_object.h"
#include "restore/rest_retrieve.h"
#include "restore/rest_write.h"
#include "restore/restore_obj.h"
#include "restore/restore_spec.h"
#include "session/session_check.h"
#include "session/session_object.h"
#include "verbs/object_verbs.h"
#include "verbs/txn_verbs.h"
#include "verbs/verb_table.h"

static const char trSrcFile[] = __FILE_NAME__;

namespace {

// Asks for the same work again. It can come from processing an entry, from a transaction or as a
// callback's answer, and RP_RC_WAIT_MEDIA is mostly treated alike.
constexpr int RC_RETRY = 143;
// As a callback's answer this means to go on without the reported entry or batch; rpDoIt turns it
// into 0 at its end.
constexpr int RC_CONTINUE = 140;
constexpr int RC_REOPEN_OFF = 500;
constexpr int RC_STUB_DONE = 144;

// Callback codes of the run.
constexpr int CB_START = 1;
constexpr int CB_FAILED = 4;
constexpr int CB_FINISHED = 9;
constexpr int CB_TOO_BIG = 14;
constexpr int CB_LANFREE = 87;

// The system-object kinds of a request's object type.
constexpr uint32_t SYSOBJ_KINDS = 0x27FBE0;

bool isDir(const RestEntry_t *e) {
    return (e->attrib.attrFlags & ATTRIB_FLAG_KIND_MASK) == 2;
}
bool isSymlink(const RestEntry_t *e) {
    return (e->attrib.attrFlags & ATTRIB_FLAG_LINK_MASK) == ATTRIB_FLAG_LINK;
}
bool hasAliases(const RestEntry_t *e) {
    return (e->attrib.attrFlags & REST_ATTR_HARD_LINKS) != 0 && e->nextAlias != nullptr;
}
// Backup and archive runs alone handle symbolic links singly, restore hard link aliases and delete
// a partly written destination. Other types put symbolic links into batches like any entry.
bool linksRestored(const RestorePrivObject_t *r) {
    return r->rpType == RP_TYPE_BACKUP || r->rpType == RP_TYPE_ARCHIVE;
}

// Gives rcHandleReopenCallBack the signature that ReopenSess takes; data has to be the restore
// object that reopen passes along.
int reopenAdapter(Sess_o *session, uint8_t step, void *data, char *text) {
    return rcHandleReopenCallBack(session, step, static_cast<RestorePrivObject_t *>(data), text);
}

// A communication failure: one reopen; 0 when the session is back.
int reopen(RestorePrivObject_t *r, int rc) {
    int r2 = ReopenSess(r->session, reopenAdapter, r);
    TRACE(TR_RESTORE, "rpDoIt: ReopenSess after rc %d: %d\n", rc, r2);
    // When reopening is switched off, the caller gets the communication failure that started this,
    // not the 500.
    if (r2 == RC_REOPEN_OFF)
        return rc;
    return r2;
}

bool restoreExcludes(Sess_o *session) {
    clientOptions *o = rmClientOptions(session);
    return o != nullptr && o->inclExcl != nullptr && o->inclExcl->restoreExcludesPresent != 0;
}

uint64_t txnByteLimit(Sess_o *session) {
    clientOptions *o = rmClientOptions(session);
    // Missing options or a limit of 0 mean no limit: a byte sum cannot exceed UINT64_MAX, so the
    // test in rpDoIt needs no special case.
    if (o == nullptr || o->txnbytelimit == 0)
        return UINT64_MAX;
    return uint64_t(o->txnbytelimit);
}

// Puts the list into the order in which rpDoIt walks it and removes duplicates, except for a group
// (a special object with sysObjFlag set), where MakeUnique is left out of most paths. rpSortUnique
// may change the list's length, so n is read again after it.
void orderList(RestorePrivObject_t *r, RestoreSpec_t *spec) {
    const bool group = spec->specialObject != nullptr && spec->sysObjFlag != 0;
    RestEntry_t **e = r->entries;
    uint32_t n = r->listSize;
    if (spec->inactive) {
        rpSortUnique(r);
        n = r->listSize;
        if (!group)
            MakeUnique(e, n, 0);
    } else if (r->rpType == RP_TYPE_ARCHIVE) {
        rpSortUnique(r);
        n = r->listSize;
        MakeUnique(e, n, 1);
    }
    e = r->entries;
    if (n == 0)
        return;
    // The first entry's type decides for the whole list. nwDirCmp has to bring the directories to
    // the front, because the count below stops at the first entry that is not one.
    if (e[0]->tsaType == 6) {
        qsort(e, n, sizeof *e, nwDirCmp);
        uint32_t dirs = 0;
        while (dirs < n && isDir(e[dirs]))
            dirs++;
        if (dirs > 0) {
            qsort(e, dirs, sizeof *e, nwDirSort);
            int schema = -1;
            for (uint32_t i = 0; i < dirs; i++)
                if (e[i]->destLl != nullptr &&
                    strcasecmp(e[i]->destLl + (e[i]->destLl[0] == '/' ? 1 : 0), ".SCHEMA") == 0)
                    schema = int(i);
            // Moves the schema directory ahead of the others. With schema at 3, entries 0 to 2
            // shift to 1 to 3 and the schema takes place 0; at 0 it is already there, and -1 means
            // none was found.
            if (schema > 0) {
                RestEntry_t *s = e[schema];
                memmove(e + 1, e, size_t(schema) * sizeof *e);
                e[0] = s;
            }
        }
        if (n > dirs)
            SortRestList(e + dirs, n - dirs);
        return;
    }
    if (spec->objType & SYSOBJ_KINDS) {
        // CatCmp has to gather the CatRoot entries at the front for the count below. They are then
        // sorted apart from the rest, so they stay ahead of it.
        qsort(e, n, sizeof *e, CatCmp);
        uint32_t cat = 0;
        while (cat < n && e[cat]->hl != nullptr && strstr(e[cat]->hl, "\\CatRoot\\") != nullptr)
            cat++;
        if (cat > 0)
            qsort(e, cat, sizeof *e, SortCmp);
        if (n > cat)
            SortRestList(e + cat, n - cat);
        if (!group)
            MakeUnique(e, n, 1);
        return;
    }
    SortRestList(e, n);
    // Leading directories are sorted again with their own comparison, so that equal ones are
    // neighbours for MakeUnique; a single directory needs neither step.
    if (isDir(e[0])) {
        uint32_t dirs = 0;
        while (dirs < n && isDir(e[dirs]))
            dirs++;
        if (dirs > 1) {
            qsort(e, dirs, sizeof *e, SortCmpUnique);
            MakeUnique(e, dirs, 1);
        }
    }
    if (!group)
        MakeUnique(e, n, 1);
}

// The stub check of one entry; 1 when it is done without a transfer, 0 to
// go on, -1 without memory.
int stubDone(RestorePrivObject_t *r, RestoreSpec_t *spec, RestEntry_t *e) {
    // A name with this text anywhere in its high or low part counts as done, before any file
    // specification is built.
    if ((e->hl != nullptr && strstr(e->hl, ".Tarnwell") != nullptr) ||
        (e->ll != nullptr && strstr(e->ll, ".Tarnwell") != nullptr))
        return 1;
    RestoreData_t d;
    RestoreSpec_t *es = e->spec != nullptr ? e->spec : spec;
    d.attrib = e->attrib;
    d.fsId = e->fsId;
    snprintf(d.hlName, sizeof d.hlName, "%s", e->hl != nullptr ? e->hl : "");
    snprintf(d.llName, sizeof d.llName, "%s", e->ll != nullptr ? e->ll : "");
    snprintf(d.fsNameBuf, sizeof d.fsNameBuf, "%s", e->fsName != nullptr ? e->fsName : "");
    // Each part of the destination falls back to the source on its own: with only destHl set, the
    // file space and the low name are still the source's.
    const char *fs = e->destFs != nullptr ? e->destFs : e->fsName;
    const char *hl = e->destHl != nullptr ? e->destHl : e->hl;
    const char *ll = e->destLl != nullptr ? e->destLl : e->ll;
    d.parentSpec = fmNewFileSpec(fs != nullptr ? fs : "", hl != nullptr ? hl : "", "");
    d.destSpec = fmNewFileSpec(fs != nullptr ? fs : "", hl != nullptr ? hl : "",
                               ll != nullptr ? ll : "");
    d.destOwned = 1;
    if (d.parentSpec == nullptr || d.destSpec == nullptr)
        return -1;
    if (linksRestored(r) && !es->keepDirTimes)
        fioGetAttrib(d.parentSpec, &d.parentAttrib, 1);
    // Only 144 ends the entry here; any other result, failures included, sends it on to the normal
    // transfer.
    return StubRestChk(r, es, &d) == RC_STUB_DONE ? 1 : 0;
}

// Runs one entry to a final result. Results below -49 count as communication failures: -50 reopens
// the session and tries the entry once more, -49 does not. Retry and media wait then repeat the
// entry with no limit on the number of tries.
int processOnce(RestorePrivObject_t *r, RestEntry_t *e) {
    int rc = ProcessFile(r, e->spec, e);
    if (rc < -49) {
        int r2 = reopen(r, rc);
        rc = r2 == 0 ? ProcessFile(r, e->spec, e) : r2;
    }
    while (rc == RC_RETRY || rc == RP_RC_WAIT_MEDIA)
        rc = ProcessFile(r, e->spec, e);
    return rc;
}

// Batch entries one at a time after a failed transaction: 0 when all are
// done, else the first non-zero result.
int oneByOne(RestorePrivObject_t *r, RestEntry_t **batch, uint32_t count) {
    for (uint32_t i = 0; i < count; i++) {
        RestEntry_t *e = batch[i];
        if (e->skip)
            continue;
        int rc;
        do
            rc = ProcessFile(r, e->spec, e);
        while (rc == RC_RETRY || rc == RP_RC_WAIT_MEDIA);
        rcSetOverWrite(r);
        // Marked before the result is looked at, so a failing entry is not sent again either. On a
        // failure the entries behind it stay unmarked.
        e->skip = 1;
        // The alias step gets the entry's result and returns the one that counts from here on.
        if (linksRestored(r) && hasAliases(e))
            rc = HardLinkRestore(r, e->spec, e, rc);
        if (rc != 0)
            return rc;
    }
    return 0;
}

bool inList(int rc, std::initializer_list<int> l) {
    for (int v : l)
        if (v == rc)
            return true;
    return false;
}

// Codes after which the batch is repeated entry by entry, so that one bad entry does not cost the
// others: 112 is one, 113 is not. It includes 143, so a retry that arises while receiving leads to
// single entries, not to the batch being resent.
bool oneByOneCode(int rc) {
    if ((rc >= 105 && rc <= 112) || (rc >= 116 && rc <= 119) || (rc >= 127 && rc <= 130) ||
        (rc >= 164 && rc <= 166))
        return true;
    return inList(rc, {2, 4, 5, 9, 10, 14, 15, 122, 137, 143, 150, 176, 274, 645, -250});
}

// One server transaction for the batch; the transaction's result (0 done,
// 143 send it again).
int runTransaction(RestorePrivObject_t *r, RestEntry_t **batch, uint32_t count) {
    // The first entry's specification serves the whole transaction; the entries' own ones are used
    // again for hard links and single processing.
    RestoreSpec_t *spec = batch[0]->spec;
    RestoreData_t d;
    rcSetupRestData(r, spec, &d);
    uint64_t *ids = static_cast<uint64_t *>(VUD_MALLOC(unsigned(sizeof(uint64_t) * count)));
    if (ids == nullptr)
        return RP_RC_NO_MEMORY;
    uint16_t n = 0;
    // Entries already done are left out, so a resent batch asks the server only for what remains.
    for (uint32_t i = 0; i < count; i++)
        if (!batch[i]->skip)
            ids[n++] = batch[i]->versId;
    int rc = cuBeginTxn(r->session);
    bool bypass = false;
    if (rc != 0) {
        TRACE(TR_RESTORE, "rpDoIt: cuBeginTxn failed: %d\n", rc);
        bypass = true;
    } else {
        rc = cuObjRtrv(r->session, ids, n,
                       r->rpType == RP_TYPE_BACKUP ? REPOS_BACKUP : REPOS_ARCHIVE,
                       batch[0]->noTapePrompt == 1 ? 2 : 1);
        if (rc != 0) {
            TRACE(TR_RESTORE, "rpDoIt: retrieve request failed: %d\n", rc);
            bypass = true;
        }
    }
    VUD_FREE(ids);
    // Nothing was received yet, so there is no stream to read away and no file to close. Both
    // forms of retry become 143, the only one the caller tests for.
    if (bypass)
        return rc == RC_RETRY || rc == RP_RC_WAIT_MEDIA ? RC_RETRY : rc;

    uint32_t position = 0;
    rc = ReceiveAndProcessVerbs(r, spec, &d, batch, count, &position);
    if (rc != 0) {
        TRACE(TR_RESTORE, "rpDoIt: ReceiveAndProcessVerbs: %d\n", rc);
        // The rest of the server's answer is read away, unless the loop
        // stopped at the transaction's end: nothing more comes then, and
        // a flush would wait for a verb that never arrives.
        if (d.verbCode != vc::EndTxn) {
            // A failing flush replaces the first error, and the choice of what to do next then
            // rests on the flush result.
            int frc = cuFlushServerStream(r->session);
            if (frc != 0)
                rc = frc;
        }
        // Noted before the close, since afterwards the handle no longer tells whether a file was
        // being written. Only such a partly written destination is deleted.
        bool open = d.handle != nullptr;
        rcCloseFileHandle(r, &d);
        if (open && linksRestored(r))
            rcDeleteDestination(&d);
    } else if (linksRestored(r)) {
        // Aliases wait until the whole transaction has succeeded. A failure here stops the loop
        // and is sorted by the same code lists below as a transfer failure.
        for (uint32_t i = 0; i < count && rc == 0; i++)
            if (hasAliases(batch[i]))
                rc = HardLinkRestore(r, batch[i]->spec, batch[i], 0);
    }
    // Done before the result is judged, so the parent directory gets its times back after a failed
    // transaction too.
    if (d.parentSpec != nullptr && d.parentAttrib.mode != 0)
        FIOChgUtime(d.parentSpec, &d.parentAttrib);

    if (rc == 0)
        return 0;
    // These codes go back unchanged, with no callback and no second try, and end the run in
    // rpDoIt.
    if (inList(rc, {1, 3, 6, 7, 8, 11, 12, 13, 101, 126}))
        return rc;
    if (inList(rc, {144, 167, 197, 204, 209, 236, 288, 935, 4580, 4583, 4584, 6300})) {
        // The failure is put down to the first entry: it is reported and skipped. In a batch of
        // four with 167, entries 1 to 3 are then processed singly.
        batch[0]->skip = 1;
        SetupCallback(r, spec, batch[0]);
        rcCallback(r, CB_FAILED, rc, 0, 0, 0);
        rc = oneByOne(r, batch, count);
    } else if (rc == 159) {
        // Reported like the group above, but the first entry is not skipped, so it gets another
        // try by itself.
        SetupCallback(r, spec, batch[0]);
        rcCallback(r, CB_FAILED, rc, 0, 0, 0);
        rc = oneByOne(r, batch, count);
    } else if (inList(rc, {4581, 5801, 5802, 5804})) {
        SetupCallback(r, spec, batch[0]);
        // The callback decides for the whole batch: 140 skips all its entries and counts as done,
        // a retry or media wait resends it, and any other answer becomes the transaction's result.
        int a = rcCallback(r, CB_FAILED, rc, 0, 0, 0);
        if (a == RC_CONTINUE) {
            for (uint32_t i = 0; i < count; i++)
                batch[i]->skip = 1;
            return 0;
        }
        return a == RC_RETRY || a == RP_RC_WAIT_MEDIA ? RC_RETRY : a;
    } else if (oneByOneCode(rc) || TEST_CONTINUERESTORE.set) {
        rc = oneByOne(r, batch, count);
    } else if (rc == RP_RC_WAIT_MEDIA) {
        return RC_RETRY;
    } else {
        return rc;
    }
    if (rc == RC_RETRY || rc == RP_RC_WAIT_MEDIA)
        return RC_RETRY;
    return rc;
}

// The times of the directories this run restored, set again once nothing
// more is written into them (writing their contents moved them).  Each is
// reached by the descriptor walk below its destination file space, so a
// link planted on the way is not followed.
void resetDirectoryTimes(const std::vector<RestEntry_t *> &dirs) {
    // Walks from the last collected directory to the first. A directory can be listed twice when
    // its batch was collected again; the second pass sets the same times.
    for (auto it = dirs.rbegin(); it != dirs.rend(); ++it) {
        RestEntry_t *e = *it;
        const char *fs = e->destFs != nullptr ? e->destFs : e->fsName;
        const char *hl = e->destHl != nullptr ? e->destHl : e->hl;
        const char *ll = e->destLl != nullptr ? e->destLl : e->ll;
        if (fs == nullptr || ll == nullptr)
            continue;
        std::string rel = std::string(hl != nullptr ? hl : "") + ll;
        int fd = -1;
        // O_DIRECTORY refuses anything that is not a directory. An entry that cannot be opened is
        // passed over, and the run's result does not change.
        if (rlOpenBelow(*fs != '\0' ? fs : "/", rel.c_str(), O_RDONLY | O_DIRECTORY, 0, 0, &fd) !=
            0)
            continue;
        int64_t at = 0, mt = 0;
        fioAttribTimes(&e->attrib, &at, &mt);
        // futimens takes the access time first, then the modification time; both are set in whole
        // seconds.
        struct timespec ts[2] = {{time_t(at), 0}, {time_t(mt), 0}};
        if (futimens(fd, ts) != 0)
            TRACE(TR_RESTORE, "rpDoIt: times of %s%s not set\n", fs, rel.c_str());
        close(fd);
    }
}

} // namespace

// Takes one entry through processing, overwrite reset and, if asked for, its hard link aliases.
// The entry is marked done even on failure, so a later pass of rpDoIt leaves it out. Communication
// failures are already handled in processOnce.
int rdProcessOne(RestorePrivObject_t *rObj, RestEntry_t *entry, int withLinks) {
    int rc = processOnce(rObj, entry);
    rcSetOverWrite(rObj);
    if (withLinks && linksRestored(rObj) && hasAliases(entry))
        rc = HardLinkRestore(rObj, entry->spec, entry, rc);
    entry->skip = 1;
    return rc;
}

// Runs the object's list: each round collects a batch from start, processes it singly or as one
// transaction, and moves start on only after success. An empty list returns 0 without any
// callback.
int rpDoIt(RestorePrivObject_t *rObj, RestoreSpec_t *spec) {
    if (rObj == nullptr || spec == nullptr)
        return RP_RC_BAD_ARG;
    if (rObj->busy)
        return RP_RC_BUSY;
    if (rObj->listSize == 0 || rObj->entries == nullptr)
        return 0;
    rObj->busy = 1;
    if (rObj->entryHash != nullptr) { // the entries keep their interned names
        hsDestroyTable(rObj->entryHash);
        rObj->entryHash = nullptr;
    }
    const uint32_t total = rObj->listSize;
    // From here on each entry has a specification, which the batch and callback code uses without
    // checking for null.
    for (uint32_t i = 0; i < total; i++)
        if (rObj->entries[i]->spec == nullptr)
            rObj->entries[i]->spec = spec;

    bool processed = false;
    int rc = 0;
    SetupCallback(rObj, spec, rObj->entries[0]);
    if (rcCallback(rObj, CB_START, 0, 0, 0, 0) == RP_RC_ABORT) {
        rc = RP_RC_ABORT;
    } else {
        orderList(rObj, spec);
        // Taken after the ordering, which can shorten the list; total is no longer valid here.
        const uint32_t count = rObj->listSize;
        // The session's value 25 caps the entries of a batch. Without a session, or with 0, each
        // batch holds one entry.
        uint32_t capacity = rObj->session != nullptr ? rObj->session->sessGetUint16(25) : 1;
        if (capacity == 0)
            capacity = 1;
        const uint64_t byteLimit = txnByteLimit(rObj->session);
        const bool excludes = restoreExcludes(rObj->session);
        RestEntry_t **batch =
            static_cast<RestEntry_t **>(VUD_MALLOC(unsigned(sizeof(RestEntry_t *) * capacity)));
        if (batch == nullptr) {
            rObj->busy = 0;
            return RP_RC_NO_MEMORY;
        }
        uint32_t start = 0;
        std::vector<RestEntry_t *> dirs;
        while (start < count) {
            uint32_t nb = 0, stop = start;
            uint64_t bytes = 0;
            bool alone = false;
            rc = 0;
            // At the end stop is the first entry this round does not cover. Branches that deal
            // with an entry on the spot step over it before leaving; the others leave it for the
            // next step. Either way the batch collected so far runs first.
            for (; stop < count; stop++) {
                RestEntry_t *e = rObj->entries[stop];
                SwitchProcess(1);
                if (e->skip)
                    continue;
                // The link stays at stop, so the entries ahead of it are restored before it is
                // processed by itself further down.
                if (linksRestored(rObj) && isSymlink(e)) {
                    alone = processed = true;
                    break;
                }
                // A list with a single entry goes without this check, straight to its transfer.
                if (count > 1) {
                    int s = stubDone(rObj, e->spec, e);
                    if (s < 0) {
                        VUD_FREE(batch);
                        rObj->busy = 0;
                        return RP_RC_NO_MEMORY;
                    }
                    if (s == 1) {
                        e->skip = 1;
                        processed = true;
                        stop++;
                        break;
                    }
                }
                if (excludes && (e->attrib.bindInfo & ATTRIB_BIND_STATE_MASK) == 0) {
                    TRACE(TR_RESTORE, "rpDoIt: %s%s excluded for restore\n", e->hl, e->ll);
                    e->skip = 1;
                    processed = true;
                    stop++;
                    break;
                }
                if (!fioIsFilesizeSupported(&e->attrib)) {
                    e->skip = 1;
                    processed = true;
                    SetupCallback(rObj, e->spec, e);
                    int a = rcCallback(rObj, CB_TOO_BIG, 0, 0, 0, 0);
                    // An answer other than 0 or 140 keeps the collected batch from running. With
                    // 143 the batch is collected anew, now without this entry; otherwise the run
                    // ends.
                    rc = a == RC_CONTINUE ? 0 : a;
                    stop++;
                    break;
                }
                if (fioIsUnknownAttribFormat(&e->attrib)) {
                    e->skip = 1;
                    processed = true;
                    SetupCallback(rObj, e->spec, e);
                    rcCallback(rObj, CB_FAILED, RD_RC_UNKNOWN_FORMAT, 0, 0, 0);
                    // The callback's answer is not used: an unknown format costs only this entry.
                    rc = 0;
                    stop++;
                    break;
                }
                bytes += e->attrib.objSize;
                // The first entry is taken whatever its size, or the loop would never get past it.
                // With a limit of 100 and sizes 60, 30 and 20, the sum reaches 110 at the third,
                // which opens the next batch. Each object id takes 8 bytes of the id list.
                if (nb > 0 && (bytes > byteLimit || 8ull * (nb + 1) > RD_ID_LIST_BYTES ||
                               nb >= capacity ||
                               (rObj->rpType == RP_TYPE_SEL_RECALL && !spec->inactive)))
                    break;
                batch[nb++] = e;
                if (isDir(e))
                    dirs.push_back(e);
                processed = true;
            }

            if (rc == 0 && nb == 1) {
                rc = batch[0]->skip ? 0 : rdProcessOne(rObj, batch[0], 1);
            } else if (rc == 0 && nb > 1) {
                for (;;) {
                    rc = runTransaction(rObj, batch, nb);
                    if (rc == RC_RETRY) {
                        bool left = false;
                        // A batch is resent only while an entry is still open; if single
                        // processing has finished them all, the retry counts as success.
                        for (uint32_t i = 0; i < nb; i++)
                            left = left || !batch[i]->skip;
                        if (left)
                            continue;
                        rc = 0;
                    }
                    break;
                }
                if (rc < -49) {
                    int r2 = reopen(rObj, rc);
                    // With the session back, start stays where it is and the next round collects
                    // the batch's unfinished entries again.
                    rc = r2 == 0 ? RC_RETRY : r2;
                }
                for (uint32_t i = 0; i < nb; i++)
                    rcSetOverWrite(rObj);
            }

            if (rc == 0) {
                start = stop;
                // The link's turn comes after its predecessors succeeded. start moves past it
                // whatever the result, and aliases are not handled for it.
                if (alone && start < count) {
                    RestEntry_t *link = rObj->entries[start];
                    rc = rdProcessOne(rObj, link, 0);
                    start++;
                }
            }
            if (rc == RC_RETRY) {
                rc = 0;
                continue;
            }
            if (rc != 0)
                break;
        }
        VUD_FREE(batch);
        // Also runs after a failure or an abort, for the directories collected up to then.
        resetDirectoryTimes(dirs);
        if (rc != 0 && rc != RP_RC_ABORT) {
            // The list, the in-progress mark and the rest are the caller's.
            TRACE(TR_RESTORE, "rpDoIt: run ended with %d\n", rc);
            return rc;
        }
    }

    if (rObj->session != nullptr && rObj->session->sessGetUint8(61) == 1 && processed) {
        // The answer replaces the result, so an abort given here also suppresses the finishing
        // callback below.
        rc = rcCallback(rObj, CB_LANFREE, rc, 0, 0, 0);
    }
    const uint32_t t = spec->objType;
    const bool fileList = spec->srcSpec != nullptr && spec->srcSpec->bFileList != 0;
    // The finishing callback is left out after an abort, for file lists, for three object types
    // and when no entry was handled. Its answer does not change the result.
    if (rc != RP_RC_ABORT && !fileList && (t & (0x400000u | 0x4000000u | 0x8000000u)) == 0 &&
        processed)
        rcCallback(rObj, CB_FINISHED, rc, 0, 0, 0);
    rObj->busy = 0;
    rpAbort(rObj, spec);
    // With the size at 0, another rpDoIt returns 0 at once until a new list is built.
    rObj->listSize = 0;
    rObj->listCapacity = 0;
    if (rc == RC_CONTINUE)
        rc = 0;
    // Replaces whatever result there was, for example when each entry was already marked as
    // skipped before the run.
    if (!processed)
        rc = RD_RC_NOTHING_DONE;
    return rc;
}
