/*
 * Drives backups of listed objects, and of one object in full, inside a group transaction context.
 * The drivers begin with commonStart, which leaves the session locked on success, so a driver
 * gives the lock back before it queues anything. BaObjEnum hands the request's entries in turn to
 * entryObjects, which makes a file specification from each scanned name, filters it through
 * Members, reads its attributes, binds policy and queues it with tlBackObj. A nonzero stop code
 * ends the loop and makes the driver finish with tlAbort in place of tlEnd.
 */
#include "backup/object_list.h"

#include <cstring>
#include <map>
#include <strings.h>
#include <sys/stat.h>
#include <utility>

#include "backup/backup_groups.h"
#include "backup/backup_object.h"
#include "backup/func_spec_info.h"
#include "backup/migrated.h"
#include "backup/txn_block.h"
#include "backup/txn_producer.h"
#include "fileio/back_operand.h"
#include "fileio/file_attrib.h"
#include "fileio/file_spec.h"
#include "fileio/fio_platform_results.h"
#include "fileio/obj_enum.h"
#include "foundation/guarded_memory.h"
#include "foundation/linked_list.h"
#include "foundation/path_utils.h"
#include "messages/messages.h"
#include "messages/trace.h"
#include "options/binding.h"
#include "options/option_manager.h"
#include "options/policy.h"
#include "session/session_object.h"
#include "verbs/verb_services.h"

static const char trSrcFile[] = __FILE_NAME__;

namespace {

// The length without the terminator: BaObjEnum allocates one byte more than this.
constexpr unsigned NAME_BUFFER = 1279;
// The normal end of an entry's scan, which entryObjects does not treat as a failure.
constexpr int RC_END_OF_SCAN = 121;
constexpr int RC_NO_OBJECT = 110;
constexpr int RC_USER_ABORT = 101;
constexpr int BIND_STATE_LIST = 25;
constexpr unsigned MSG_LIST_OBJECT_MISSING = 14251;

// Message 5250 of a step that failed, to the error log and the trace.
void logStep(const char *routine, const char *reason, int rc, int line) {
    TRACE(TR_GENERAL, "%s(): %s rc %d (%s:%d)\n", routine, reason, rc, trSrcFile, line);
    // Stays null when nlMessage delivers no text; the trace line above is then the sole record of
    // the failure.
    char *text = nullptr;
    nlMessage(&text, 5250, routine, reason, rc, trSrcFile, line);
    if (text != nullptr) {
        LogMsg(text);
        VUD_FREE(text);
    }
}

// Message 14251: an object that a report-missing entry names is missing.
// It is shown, and for a missing object of the entry's scan also logged to
// the server as an event (over the session the driver holds).
void missingObject(Sess_o *session, const char *name, bool toServer) {
    const char *what = name != nullptr ? name : "";
    nlprintf(MSG_LIST_OBJECT_MISSING, what);
    if (!toServer || session == nullptr)
        return;
    // A failure to log the event is traced and goes no further, so it does not change the outcome
    // of the backup.
    int rc = cuLogEvent(CU_EVENT_TO_SERVER, session, static_cast<int>(MSG_LIST_OBJECT_MISSING), what);
    if (rc != 0)
        TRACE(TR_GENERAL, "PrivObjEnumBack(): event %u for '%s': rc %d\n", MSG_LIST_OBJECT_MISSING, what, rc);
}

void reportProcessed(backupPrivObject_t *obj, fileSpec_t *spec, const Attrib *attrib) {
    if (obj->callback == nullptr)
        return;
    TxnBlock b;
    // The callback gets a block on this stack frame with just the file specification and, if
    // given, the attributes filled in; the rest must read as zero.
    memset(&b, 0, sizeof b);
    b.fileSpec = spec;
    if (attrib != nullptr)
        b.attrib = *attrib;
    obj->callback(TXN_CB_PROCESSED, &b, obj->callbackData);
}

void failObject(backupPrivObject_t *obj, fileSpec_t *spec, const Attrib *attrib, int rc) {
    AddFailCount(&obj->producer);
    baReportFailed(obj, spec, attrib, rc);
}

// The group transaction context of the three drivers, with the session
// held: 0, or the failure (the session given back).
int commonStart(backupPrivObject_t *obj, backupSpec *request) {
    txnProducerObject_t *producer = &obj->producer;
    Sess_o *session = obj->session;
    // The lock covers both the group setup and the policy binding. On success it stays held, and
    // the caller must release it with FREELOCK; on failure it is released here, so the caller just
    // returns.
    tlProducerSessLock(tlGetTxnQ(producer), session);
    tlSetTxnType(producer, TXN_TYPE_SELECTIVE);
    int rc = tlInitGroup(producer, request->isGroup, request->groupLeaderSpec, nullptr, 0, nullptr,
                         request->txnSetting1, request->txnSetting2);
    // Policy is bound only once the group context exists; a failure of either step comes back
    // through the same rc.
    if (rc == 0) {
        tlSetTxnFilesOnly(producer, 1);
        rc = BindGroupPolicy(request, obj->session);
    }
    if (rc != 0)
        session->sessLock(FREELOCK);
    return rc;
}

// Given to the redundancy list as the release function of its entries, which check() allocates
// with VUD_MALLOC.
void freeName(void *p) {
    VUD_FREE(p);
}

// The request's member selection: what was processed, by name and, for
// files with more than one link, by file.
class Members {
public:
    Members(backupSpec *r) : request(r) {}
    // 0, or 102 when the list cannot be made.
    int open() {
        // Without memberFlag the selection is inert: no list is made, and skippedByPrefix and
        // check let every object through.
        if (!request->memberFlag)
            return 0;
        // A list already on the request is kept and extended; close() releases it just like one
        // made here.
        if (request->redundancyList != nullptr) {
            TRACE(TR_GENERAL, "PrivObjEnumBack(): the hard links list exists already\n");
            return 0;
        }
        request->redundancyList = new_LinkedList(freeName, 0);
        return request->redundancyList != nullptr ? 0 : 102;
    }
    bool skippedByPrefix(const fileSpec_t *spec) const {
        const char *prefix = request->memberPrefix;
        if (!request->memberFlag || prefix == nullptr || prefix[0] == '\0' || spec->ll == nullptr)
            return false;
        // One leading slash is dropped and case is ignored. With the prefix "abc", the low-level
        // names "/ABCfile" and "abc" are both skipped, while "/xabc" goes on.
        const char *ll = spec->ll[0] == '/' ? spec->ll + 1 : spec->ll;
        return strncasecmp(ll, prefix, strlen(prefix)) == 0;
    }
    // 144 a second link to a file already processed (or the same name
    // again), 0 go on, or a failure.
    int check(fileSpec_t *spec) {
        if (!request->memberFlag)
            return 0;
        int rc = CheckRedundancy(spec, request->redundancyList);
        if (rc != 0)
            return rc;
        // The name is the high-level and low-level parts without the file space; a missing part
        // counts as empty.
        std::string name = std::string(spec->hl != nullptr ? spec->hl : "") + (spec->ll != nullptr ? spec->ll : "");
        struct stat st;
        // lstat looks at a symbolic link itself, not its target. If it fails, or the file has a
        // single link, the file is tracked by name alone.
        if (lstat(fmGetFullName(spec), &st) == 0 && st.st_nlink > 1) {
            // An inode number is unique only within its device, so both make up the key. If /a and
            // /b are links to inode 7 of one device, /a is recorded and /b gets 144; inode 7 of
            // another device passes.
            auto key = std::make_pair(st.st_dev, st.st_ino);
            if (files.count(key) != 0)
                return 144;
            files[key] = name;
            psSetObjHardLinkHash(nullptr, static_cast<uint64_t>(st.st_ino));
        }
        // The list gets a copy of its own, since the local string ends with this call.
        char *copy = static_cast<char *>(VUD_MALLOC(name.size() + 1));
        if (copy == nullptr)
            return 102;
        memcpy(copy, name.c_str(), name.size() + 1);
        request->redundancyList->InsertAtBottom(request->redundancyList, copy);
        return 0;
    }
    // Clears both pointers after release, so the request holds no dangling list or prefix; the
    // prefix is freed here too although open() did not allocate it.
    void close() {
        if (request->redundancyList != nullptr)
            delete_LinkedList(request->redundancyList);
        request->redundancyList = nullptr;
        if (request->memberPrefix != nullptr)
            VUD_FREE(request->memberPrefix);
        request->memberPrefix = nullptr;
    }

private:
    backupSpec *request;
    std::map<std::pair<dev_t, ino_t>, std::string> files;
};

// The objects of one entry: 0 when the entry is done (the next follows),
// or the code that stops the request.
int entryObjects(backupPrivObject_t *obj, backupSpec *request, baObjEnumEntry *entry, Members &members,
                 char *name) {
    static const char fn[] = "PrivObjEnumBack";
    txnProducerObject_t *producer = &obj->producer;
    Sess_o *session = obj->session;
    if (entry->isGroup) {
        // A group none of whose members changed keeps its version: it is
        // only reassigned to the new parent group on the server.
        TxnBlock status;
        memset(&status, 0, sizeof status);
        int needed = 0;
        int rc = DoesBackupGroupNeeded(obj, request, entry, &needed, &status);
        TRACE(TR_GENERAL, "%s(): group entry '%s': rc %d, %s (%u members, %llu bytes)\n", fn,
              entry->name != nullptr ? entry->name : "", rc, needed ? "backed up" : "reassigned",
              unsigned(status.groupObjects), static_cast<unsigned long long>(status.groupBytes));
        // A failed decision stops the request. A reassigned group returns 0 with nothing scanned,
        // so BaObjEnum moves on to the next entry.
        if (rc != 0 || !needed)
            return rc;
    }
    // Once the scan is open, every way out of the loop below is a break, so that objEnumScanEnd is
    // reached.
    objEnumScanHandle_t *scan = nullptr;
    int rc = objEnumScanBegin(&scan, nullptr);
    if (rc != 0) {
        logStep(fn, "objEnumScanBegin() failed.", rc, __LINE__);
        return rc;
    }
    int stop = 0;
    for (;;) {
        // Volume, flags and name are cleared on each pass, so that nothing left from the previous
        // object is taken for this one.
        char volume[OBJENUM_VOL_SIZE] = {};
        uint8_t flags = 0;
        name[0] = '\0';
        // An entry without an object list behaves like a scan that is already at its end, and so
        // succeeds with no objects.
        rc = entry->objects != nullptr ? objEnumGetNextObj(scan, entry->objects, name, volume, &flags)
                                       : RC_END_OF_SCAN;
        if (rc == RC_END_OF_SCAN)
            break;
        // The scan itself found the object missing. This ends the entry even with continueOnError;
        // that flag just decides whether the next entry still runs.
        if (rc == RC_NO_OBJECT || rc == 104) {
            if (entry->reportMissing) {
                missingObject(session, entry->name, true);
                // A temporary specification carries the entry's name into the failure report. If
                // it cannot be made, the request's own specification stands in and must not be
                // deleted here.
                fileSpec_t *named = fmNewFileSpec("", "", entry->name != nullptr ? entry->name : "");
                failObject(obj, named != nullptr ? named : request->fileSpec, nullptr, RC_NO_OBJECT);
                if (named != nullptr)
                    fmDeleteFileSpec(named);
            }
            if (!entry->continueOnError)
                stop = RC_NO_OBJECT;
            break;
        }
        if (rc != 0) {
            logStep(fn, "objEnumGetNextObj() failed.", rc, __LINE__);
            if (!entry->continueOnError)
                stop = rc;
            break;
        }
        int parseRc = 0;
        fileSpec_t *spec = parseBackOperand(name, &parseRc, 0);
        if (spec == nullptr) {
            // The extra 64 bytes hold the fixed words around the name, which take 36 characters
            // and a terminator.
            char reason[NAME_BUFFER + 64];
            snprintf(reason, sizeof reason, "parseBackOperand for file '%s' failed.", name);
            logStep(fn, reason, parseRc, __LINE__);
            // A name that cannot be parsed stops the request whatever continueOnError says; 109 is
            // used when the parser gave no reason, because a stop code of 0 would look like
            // success.
            stop = parseRc != 0 ? parseRc : 109;
            break;
        }
        if (members.skippedByPrefix(spec)) {
            TRACE(TR_GENERAL, "%s(): Skip. '%s' is a member name.\n", fn, name);
            fmDeleteFileSpec(spec);
            continue;
        }
        fileSpec_t *rs = request->fileSpec;
        // The volume reported by the scan becomes the actual volume, and the file space parsed
        // from the name becomes its alias.
        if (entry->byVolume && volume[0] != '\0') {
            fmSetActualVolName(spec, volume);
            fmSetVolNameAlias(spec, spec->fs);
        }
        // The file space's number, character set type and case rule, and the operation type, come
        // from the request's specification, not from the parsed name.
        fmSetfsID(spec, rs->fsID);
        fmSetFsCsType(spec, rs->fsCsType);
        spec->bIsFSCaseSensitive = rs->bIsFSCaseSensitive;
        spec->objOperType = rs->objOperType;
        spec->groupId = entry->groupObjId;
        if (flags != 0)
            spec->senderTypeCode = flags;

        Attrib attrib{};
        rc = fioGetAttrib(spec, &attrib, 0);
        if (rc != 0) {
            const bool missing = rc == 104;
            // Without continueOnError an unreadable object is reported with its own code, but the
            // request stops with OBJLIST_RC_ATTRIB.
            if (!entry->continueOnError) {
                TRACE(TR_GENERAL, "%s(): fioGetAttrib failed for file '%s' rc %d\n", fn, name, rc);
                failObject(obj, spec, nullptr, rc);
                fmDeleteFileSpec(spec);
                stop = OBJLIST_RC_ATTRIB;
                break;
            }
            if (missing && entry->reportMissing)
                missingObject(session, name, false);
            // With continueOnError, a missing object (104) counts as failed only if reportMissing
            // is set, and otherwise passes silently. Other errors count either way.
            if (!missing || entry->reportMissing)
                failObject(obj, spec, nullptr, rc);
            fmDeleteFileSpec(spec);
            continue;
        }
        const bool isDir = baSendKindOf(attrib.attrFlags) == 2;
        // Directories skip the link check: their link count is commonly above 1 without meaning a
        // second name for the same data.
        if (!isDir) {
            rc = members.check(spec);
            if (rc == 144) {
                TRACE(TR_GENERAL, "%s(): Skip. It is hard link that was processed '%s'.\n", fn, name);
                fmDeleteFileSpec(spec);
                continue;
            }
            // Failures of the check, such as 102, stop the request even with continueOnError.
            if (rc != 0) {
                fmDeleteFileSpec(spec);
                stop = rc;
                break;
            }
        }
        // Added before the countOnly test, so a counting entry gets its total too. Objects skipped
        // or failed above are not in it.
        entry->bytes += attrib.objSize;
        if (!entry->countOnly) {
            policyObject_t *policy = session != nullptr ? session->policy : nullptr;
            if (policy != nullptr)
                pbFileBind(policy, fmGetFullName(spec), &attrib, BIND_STATE_LIST, rs->objOperType, 0);
            // Runs after pbFileBind so that the request's class replaces whatever the binding
            // chose. The class stays as bound if the policy does not know the number.
            if (entry->leaderClass && policy != nullptr && request->mgmtClass != 0) {
                S_mclass *mc = psqGetMC_N(policy, request->mgmtClass, psqOwnNode);
                if (mc != nullptr) {
                    attrib.mcP = mc;
                    attrib.mcNum = mc->mcNum;
                    // A copy group named by the request wins. With copyGroup 0 the number comes
                    // from the class's backup copy group, or is 0 when the class has none.
                    attrib.cgNum = request->copyGroup != 0 ? request->copyGroup
                                   : mc->baCG != nullptr  ? mc->baCG->bacgNum
                                                          : 0;
                }
            }
            reportProcessed(obj, spec, &attrib);
            TRACE(TR_GENERAL, isDir ? "%s(): tlBackDir; '%s' group objId '%d.%d', backupDest '%d'\n"
                                    : "%s(): tlBackFile; '%s' group objId '%d.%d', backupDest '%d'\n",
                  fn, name, static_cast<int>(entry->groupObjId >> 32),
                  static_cast<int>(entry->groupObjId & 0xffffffffu), static_cast<int>(spec->objDest));
            rc = tlBackObj(producer, isDir ? 2 : 1, request, &attrib, spec);
            if (rc == BM_RC_SKIPPED) {
                // A stub left out by SKIPMIGRATED: nothing to send.
                TRACE(TR_GENERAL, "%s(): Skip. '%s' is migrated.\n", fn, name);
                // Turned into success, so that a skipped stub is neither logged nor able to stop
                // the request.
                rc = 0;
            }
            // A user abort ends the request regardless of continueOnError, unlike the failures
            // tested next.
            if (rc == RC_USER_ABORT) {
                TRACE(TR_GENERAL, "%s(): tlBackFile() failed.\n", fn);
                fmDeleteFileSpec(spec);
                stop = rc;
                break;
            }
            if (rc != 0) {
                logStep(fn, "tlBackObj() failed.", rc, __LINE__);
                if (!entry->continueOnError) {
                    fmDeleteFileSpec(spec);
                    stop = rc;
                    break;
                }
            }
        }
        // Reached after a queued, counted or tolerated object; the earlier exits from the pass
        // delete the specification themselves, so it is released once.
        fmDeleteFileSpec(spec);
    }
    objEnumScanEnd(scan);
    return stop;
}

} // namespace

int BaObjEnum(backupPrivObject_t *obj, backupSpec *request) {
    if (obj == nullptr || request == nullptr || request->fileSpec == nullptr || obj->session == nullptr)
        return 109;
    txnProducerObject_t *producer = &obj->producer;
    int rc = commonStart(obj, request);
    if (rc != 0)
        return rc;
    // Must follow commonStart, which sets up the producer's group context first.
    tlSetSparseTree(producer, request->sparseTree);
    Members members(request);
    // One buffer serves all entries. If it or the member list cannot be had, stop is 102 and the
    // entry loop does not run, so entryObjects never sees a null name.
    char *name = static_cast<char *>(VUD_MALLOC(NAME_BUFFER + 1));
    int stop = 0;
    if (name == nullptr) {
        logStep("PrivObjEnumBack", "Unable to allocate memory for a name buffer.", 102, __LINE__);
        stop = 102;
    } else if (members.open() != 0) {
        logStep("PrivObjEnumBack", "Unable to allocate memory for a backupspec hard links list.", 102,
                __LINE__);
        stop = 102;
    }
    // The objects go to the consumers as they are queued.
    obj->session->sessLock(FREELOCK);
    // A stub whose copy the server holds is recorded by the gate instead of
    // read (which would recall it), and backed up from that copy once every
    // entry is done, before the list ends: a list never leaves out a file
    // the gate took.
    BackMigrList **recorded = tlGetbmLL(producer);
    {
        // The inner block ends the gate's life before the list it was given is destroyed below.
        bmWalkGate gate(obj, request, recorded);
        gate.install();
        for (baObjEnumEntry *e = request->objEnumList; stop == 0 && e != nullptr; e = e->next)
            stop = entryObjects(obj, request, e, members, name);
        // Recorded stubs are sent only if every entry went through; after a stop they are dropped
        // with the list.
        if (stop == 0)
            stop = gate.sendRecorded(0);
    }
    DestroyBackMigrList(recorded);
    members.close();
    if (name != nullptr)
        VUD_FREE(name);
    request->prodFinished = 1;
    // The stop is reported against the request's own specification, in addition to reports already
    // made for single objects.
    if (stop != 0) {
        failObject(obj, request->fileSpec, nullptr, stop);
        tlAbort(producer);
        return stop;
    }
    return tlEnd(producer);
}

int baPSObjEnum(backupPrivObject_t *obj, backupSpec *request) {
    if (obj == nullptr || request == nullptr || request->fileSpec == nullptr || obj->session == nullptr)
        return 109;
    txnProducerObject_t *producer = &obj->producer;
    int rc = commonStart(obj, request);
    if (rc != 0)
        return rc;
    tlSetSparseTree(producer, request->sparseTree);
    obj->session->sessLock(FREELOCK);
    Attrib attrib{};
    // Best effort: if the attributes cannot be read, the group attributes are left unset and the
    // driver still goes on to the scan.
    if (fioGetAttrib(request->fileSpec, &attrib, 0) == 0)
        fioSetGroupAttrib(request->fileSpec, &attrib);
    void *scan = fioObjScanBegin(static_cast<int>(request->objType), nullptr);
    if (scan == nullptr) {
        TRACE(TR_GENERAL, "PrivPSObjEnumBack(): the object scan is not available\n");
        // The transaction context is already open at this point, so it has to be aborted before
        // the return.
        tlAbort(producer);
        return OBJLIST_RC_NO_SCAN;
    }
    // A platform with an object scan hands out its objects here; this one
    // has none, so the scan above never opens.
    fioObjScanClose(scan, static_cast<int>(request->objType));
    tlAbort(producer);
    return OBJLIST_RC_NO_SCAN;
}

int baFull(backupPrivObject_t *obj, backupSpec *request) {
    if (obj == nullptr || request == nullptr || request->fileSpec == nullptr || obj->session == nullptr)
        return 109;
    txnProducerObject_t *producer = &obj->producer;
    int rc = commonStart(obj, request);
    if (rc != 0)
        return rc;
    obj->session->sessLock(FREELOCK);
    Attrib attrib{};
    rc = fioGetAttrib(request->fileSpec, &attrib, 0);
    if (rc == 0)
        rc = fioSetGroupAttrib(request->fileSpec, &attrib);
    if (rc == 0) {
        // The binding fills in policy for the attributes before they are reported and queued;
        // without a policy object they go on as read.
        if (obj->session->policy != nullptr)
            pbFileBind(obj->session->policy, fmGetFullName(request->fileSpec), &attrib, 0, 0, 0);
        reportProcessed(obj, request->fileSpec, &attrib);
        rc = tlBackObj(producer, 1, request, &attrib, request->fileSpec);
    }
    if (rc == 0)
        return tlEnd(producer);
    // Just a missing object (110 or 104) is reported and counted as failed; another code, such as
    // 906, aborts the list and goes back to the caller.
    if (rc == RC_NO_OBJECT || rc == 104)
        failObject(obj, request->fileSpec, nullptr, rc);
    tlAbort(producer);
    return rc;
}
