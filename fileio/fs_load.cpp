// Loading a server file-space table: the normal load with its optional
// table-of-contents load, and the object-set load.
#include "fileio/fs_load.h"

#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "fileio/corr_table.h"
#include "foundation/guarded_memory.h"
#include "foundation/strings.h"
#include "messages/trace.h"
#include "messages/trace_output.h"
#include "options/global_options.h"
#include "options/option_object.h"
#include "platform/mount_table.h"
#include "platform/threads.h"
#include "session/session_object.h"
#include "taskstatus/status_block.h"
#include "taskstatus/tasklet_msg.h"
#include "verbs/filespace_verbs.h"
#include "verbs/object_set_verbs.h"
#include "verbs/remote_op_verbs.h"
#include "verbs/restore_query_verbs.h"
#include "verbs/txn_verbs.h"

// Fills a file-space table from the server's replies. ctGetTable picks one of two loads by table
// type. The normal load may first query the backup sets and poll until a table of contents is
// loaded; the token this leaves in the table's private data decides which file-space query
// follows. The object-set load reads the file spaces of one set and answers the server's own
// requests between them. Both empty the table before the first reply and leave through
// Held::release, which gives back the locks.
static const char trSrcFile[] = __FILE_NAME__;

namespace {

constexpr uint8_t FUNC_LOAD_TOC = 37;
constexpr uint8_t SESS_FUNC_REASON = 86;
constexpr uint8_t SESS_PLATFORM = 7;
constexpr uint8_t SESS_FROM_NODE = 38;
constexpr uint8_t SESS_QUERY_OWNER = 39;
constexpr uint8_t OBJSET_TYPE_BACKUPSET = 7;
constexpr uint8_t TOC_STATE_LOADED = 2;
// The first request of a table-of-contents load carries this value and the id list; later ones
// carry LOAD_TOC_AGAIN and no list.
constexpr uint8_t LOAD_TOC_FIRST = 5;
constexpr uint8_t LOAD_TOC_AGAIN = 2;
constexpr uint8_t STATUS_OP_VOLUME = 5;
// Sets with a higher protocol number are left out of the list: 7 is taken, 8 is skipped.
constexpr unsigned MAX_BACKUPSET_VERSION = 7;

// Shared by all loads of the process; fsLoadSetPollDelayForTesting swaps it.
void (*pollDelay)(int ms) = psThreadDelay;

// The working values of one load: the receive record and its buffer.
struct Receive {
    fileSpaceInfo_t info{};
    uint8_t buffer[CT_FS_INFO_SIZE] = {};
    // fsInfo points into this same object, so a copied Receive would still write into the first
    // one's buffer.
    Receive() { info.fsInfo = buffer; }
};

// Releases in the one order: the session lock before the table mutex.
struct Held {
    // Built only after the mutex has been taken, because release gives the mutex back in every
    // case, but the session lock only if lockSession ran.
    privCorr_t *p;
    Sess_o *session;
    bool sessionLocked = false;
    void lockSession() {
        session->sessLock(GETLOCK);
        sessionLocked = true;
    }
    // Hands rc through, so that one return statement unlocks and reports. There is no destructor:
    // each way out after the mutex is taken has to call this once, and a second call would release
    // the mutex again.
    int release(int rc) {
        if (sessionLocked)
            session->sessLock(FREELOCK);
        sessionLocked = false;
        pkReleaseMutexNested(p->mutex);
        return rc;
    }
};

// Runs before the first reply, so that entries of an earlier load do not mix with the new ones.
bool clearIfFilled(corrSTable_t *t) {
    if (t->ctGetNumEntries(t) != 0)
        t->ctRemTable(t);
    return true;
}

// The 16-byte device block of a volume reply: block sizes for tape and
// disk, buffer counts for tape and disk, each 0 unless its test flag
// carries a value.
void deviceBlock(uint8_t out[16]) {
    const TestFlag *flags[] = {&TEST_PVRBLOCKSIZET, &TEST_PVRBLOCKSIZED, &TEST_PVRNUMBUFFST,
                               &TEST_PVRNUMBUFFSD};
    for (int i = 0; i < 4; ++i) {
        uint32_t v = flags[i]->set ? uint32_t(flags[i]->number) : 0;
        // High byte first, four bytes to a value: 262144 (0x00040000) in the second flag puts 00
        // 04 00 00 into bytes 4 to 7.
        out[4 * i] = uint8_t(v >> 24);
        out[4 * i + 1] = uint8_t(v >> 16);
        out[4 * i + 2] = uint8_t(v >> 8);
        out[4 * i + 3] = uint8_t(v);
    }
}

// The context holds pointers and no copies of the strings, so it is good only while the table's
// private data lives. The object-set name serves as the volume name.
fsBackupSetContext contextOf(const privCorr_t *p) {
    return {p->backupSetNames, p->backupSetDataType, p->objSetName, p->volumeType,
            p->statusOutput};
}

// Makes the server load the table of contents of the table's backup set
// and stores its token: 0 (also when the matching set has no table of
// contents), 2 when no backup set matched, 244 for an abort, 245 when the
// set never became ready within the limits, or the failing code.
int loadToc(Sess_o *session, privCorr_t *p) {
    // Has to start at 0: fsLoadTocOfSet counts in it and takes a count of 1 for the first request.
    unsigned verbs = 0;
    int rc = 0;
    if (!session->sessTestFuncMap(FUNC_LOAD_TOC)) {
        // Without the server function nothing is queried; the reason kept in the session is turned
        // into the return code.
        rc = session->sessFuncMapReasonRCToRC(session->sessGetUint8(SESS_FUNC_REASON),
                                              FUNC_LOAD_TOC);
    } else {
        TRACE(TR_FS, "LoadToc: Querying backupsets to match %s\n", p->backupSetNames);
        std::vector<fsBackupSetRef> sets;
        rc = fsQueryBackupSets(session, contextOf(p), sets);
        const fsBackupSetRef *match = nullptr;
        // The server may list several sets for the name, so the first one equal to it without
        // regard to case is taken.
        for (const fsBackupSetRef &s : sets)
            if (StriCmp(s.name.c_str(), p->backupSetNames) == 0) {
                match = &s;
                break;
            }
        // A matching set without a table of contents leaves rc as the query returned it and the
        // token at 0, so normalLoad goes on with the plain query.
        if (match != nullptr && match->tocExists == 1) {
            uint32_t token = 0;
            rc = fsLoadTocOfSet(session, p->backupSetNames, match->id, &token, &verbs);
            // Stored only on success, so that after a failure the next load asks for the table of
            // contents again.
            if (rc == 0)
                p->tocSetToken = token;
        }
    }
    TRACE(TR_ENTER, "LoadToc: Exit LoadToc with rc %d. Sent %d loadToc verbs to server\n", rc,
          int(verbs));
    return rc;
}

int normalLoad(corrSTable_t *t, Sess_o *session) {
    privCorr_t *p = t->priv;
    // Without options the client counts as a backup client.
    const uint32_t clientType = optionsP != nullptr ? optionsP->clientType : uint32_t(ctCLBackup);
    int rc = pkAcquireMutexNested(p->mutex);
    if (rc != 0)
        return rc;
    Held held{p, session};
    Receive r;
    const char *pattern = "*";
    held.lockSession();
    clearIfFilled(t);

    // A token from an earlier load or from ctGetTableForToken skips this step, and so does a
    // missing or empty backup-set name.
    if (p->tocSetToken == 0 && p->backupSetNames != nullptr && p->backupSetNames[0] != '\0') {
        rc = loadToc(session, p);
        // The 2 of the backup-set query reaches the caller as 42 (RC_LOAD_NO_BACKUPSET); other
        // codes pass unchanged.
        if (rc != 0)
            return held.release(rc == 2 ? RC_LOAD_NO_BACKUPSET : rc);
    }

    const uint8_t unicode = session->sessIsUnicodeEnabled() ? 1 : 0;
    rc = p->tocSetToken != 0
             ? cuFSQryEnhanced(session, p->nodeName, pattern, unicode, p->tocSetToken)
             : cuFSQry(session, p->nodeName, pattern, unicode);
    if (rc != 0) {
        // The locks are given back before the trace. The table stays empty, as it was cleared
        // above.
        held.release(rc);
        if (TR_FS)
            trNlsPrintf(trSrcFile, __LINE__, 20617, rc);
        return rc;
    }
    if (TR_FS)
        trNlsPrintf(trSrcFile, __LINE__, 20619, p->nodeName ? p->nodeName : "");
    const char *platform = session->sessGetString(SESS_PLATFORM);
    const bool nas = platform != nullptr && StrCmp(platform, "ZIMNAS") == 0;
    for (;;) {
        // Each reply lands in the same record r, so an entry has to be added before the next reply
        // is read.
        fsQryResult out{};
        out.name = r.info.fsName;
        out.nameSize = sizeof r.info.fsName;
        out.fsID = &r.info.fsID;
        out.type = r.info.fsType;
        out.typeSize = sizeof r.info.fsType;
        out.info = r.info.fsInfo;
        out.infoLength = &r.info.fsInfoLen;
        out.delimiter = &r.info.dirDelimiter;
        out.codePage = &r.info.codePage;
        out.backStart = &r.info.backStartDate;
        out.backComplete = &r.info.backCompleteDate;
        out.incrImage = &r.info.incrImageDate;
        out.renameState = &r.info.fsRenameState;
        out.deletion = &r.info.deleteDate;
        out.maxPathLength = &r.info.maxPathLength;
        out.objectCount = &r.info.objectCount;
        out.capacity = &r.info.capacity;
        out.occupancy = &r.info.occupancy;
        rc = cuGetFSQryResp(session, out);
        if (rc == 0) {
            // Dropped before the support check and the add, so that both see a delimiter of 0.
            if (nas || clientType == ctCLAPI)
                r.info.dirDelimiter = 0;
            // An unsupported file space is passed over without an error and the list is read on.
            if (fsIsFSTypeSupported(r.info.dirDelimiter, r.info.fsType) != 1)
                continue;
            if (ctAddCorrItem(t, &r.info) != 0) {
                trNlsLogPrintf(trSrcFile, __LINE__, TR_FS, 20618, 112);
                t->ctRemTable(t);
                return held.release(102);
            }
            continue;
        }
        // Both codes end the list normally, so a node without file spaces gives 0 and an empty
        // table.
        if (rc == 2 || rc == 121)
            return held.release(0);
        // Any other code voids the load: the entries received so far are removed, so the caller
        // does not take part of a list for the whole.
        t->ctRemTable(t);
        trNlsLogPrintf(trSrcFile, __LINE__, TR_FS, 20623, rc);
        return held.release(rc);
    }
}

int objectSetLoad(corrSTable_t *t, Sess_o *session) {
    privCorr_t *p = t->priv;
    // Without a set name the table keeps its entries and no lock is taken.
    if (p->objSetName == nullptr)
        return 0;
    int rc = pkAcquireMutexNested(p->mutex);
    if (rc != 0)
        return rc;
    Held held{p, session};
    // Of the two table types that ctGetTable sends here, CT_TABLE_BACKUPSET gives 0 and
    // CT_TABLE_LOCAL_BACKUPSET gives 1.
    const int nameAsGiven = p->tableType != CT_TABLE_BACKUPSET ? 1 : 0;
    Receive r;
    clearIfFilled(t);
    held.lockSession();
    const uint8_t unicode = session->sessIsUnicodeEnabled() ? 1 : 0;
    rc = cuFSObjSetQry(session, p->nodeName, "*", p->objSetName, &p->volumeType, nameAsGiven,
                       unicode);
    if (rc != 0) {
        held.release(rc);
        TRACE(TR_FS, "CtGetTableObjSetLocal: cuFSQry failed rc = %d\n", rc);
        return rc;
    }
    TRACE(TR_FS, "CtGetTableObjSetLocal: cuFSQry request rc = 0\n");
    TRACE(TR_UNICODE, "CtGetTableObjSetLocal: cuFSQry request rc = 0\n");
    for (;;) {
        // The length is passed by pointer, so it is set back to the full buffer size in case the
        // last reply changed it.
        r.info.fsInfoLen = CT_FS_INFO_SIZE;
        rc = cuGetFSObjSetQryResp(session, r.info.fsName, sizeof r.info.fsName, &r.info.fsID,
                                  r.info.fsType, sizeof r.info.fsType, r.info.fsInfo,
                                  &r.info.fsInfoLen, nullptr, &r.info.codePage,
                                  &r.info.backStartDate, &r.info.backCompleteDate,
                                  &r.info.incrImageDate, &r.info.fsRenameState);
        if (rc == OBJSET_RC_VOLUME_FIRST || rc == OBJSET_RC_VOLUME_THIRD ||
            rc == OBJSET_RC_VOLUME_OTHER) {
            // Once the volume request is answered with 0 the loop goes back to receiving. A 102
            // leaves the loop and empties the table.
            rc = fsServeVolumeRequest(session, contextOf(p), rc);
            if (rc == 102)
                break;
            if (rc != 0)
                return held.release(rc); // what was received so far stays
            continue;
        }
        // A confirmation request brings no file space. The code of the answer goes through the
        // same tests below, and 0 reads on.
        if (rc == OBJSET_RC_CONFIRM)
            rc = cuConfirmRespNum(session, 1, 1);
        else if (rc == 0 && fsIsFSTypeSupported(r.info.dirDelimiter, r.info.fsType) == 1 &&
                 ctAddCorrItem(t, &r.info) != 0) {
            TRACE(TR_FS, "CtGetTableObjSetLocal: AddCorrItem failed rc = %d\n", 102);
            rc = 102;
            break;
        }
        if (rc == 0)
            continue;
        if (rc == 2 || rc == 42 || rc == 121)
            return held.release(0);
        break;
    }
    t->ctRemTable(t);
    TRACE(TR_FS, "CtGetTableObjSetLocal: cuGetFSQryResp failed rc = %d\n", rc);
    return held.release(rc);
}

} // namespace

// Serves the server's request for a backup-set volume: 0 when the reply
// went out, 102, 131 without a status output for a request other than the
// first volume, or the send's code.
int fsServeVolumeRequest(Sess_o *session, const fsBackupSetContext &ctx, int request) {
    uint8_t block[16];
    deviceBlock(block);
    ZolStatusBlock status(cliFuncState_t(STATUS_OP_VOLUME), nullptr);
    ZolTaskletMsgBackupset msg(nullptr, TMSG_BACKUPSET_VOLUME);
    // The message allocates its volume part itself; without it there is nothing to fill.
    if (msg.volume == nullptr)
        return 102;
    msg.volume->volumeNumber = 1; // a volume request
    StrnCpy(msg.volume->volumeName, ctx.volumeName ? ctx.volumeName : "",
            sizeof msg.volume->volumeName - 1);
    msg.volume->volumeOrder = request == OBJSET_RC_VOLUME_FIRST   ? 1
                              : request == OBJSET_RC_VOLUME_THIRD ? 3
                                                                  : 2;
    msg.volume->volumeKind = ctx.volumeType == 2 ? 1 : 0;
    // The first volume is answered straight from the context. For a later one the status output
    // receives the message and can change the name and kind before they are sent.
    if (request != OBJSET_RC_VOLUME_FIRST) {
        if (ctx.statusOutput == nullptr) {
            TRACE(TR_FS, "Error: statusOutput is NULL.\n");
            return RC_LOAD_NO_STATUS_OUTPUT;
        }
        ctx.statusOutput->ccStatusOutput(&status, &msg);
    }
    // The status output had the message in its hands, so the end of the name is set again just
    // before it is sent.
    msg.volume->volumeName[sizeof msg.volume->volumeName - 1] = '\0';
    // A volumeType of 2 became kind 1 above and goes out as 2; any other type became kind 0 and
    // goes out as 1, unless the status output changed the kind.
    return cuSendGetVolumeInfoResp(session, msg.volume->volumeKind ? 2 : 1,
                                   msg.volume->volumeName, block, sizeof block);
}

int fsQueryBackupSets(Sess_o *session, const fsBackupSetContext &ctx,
                      std::vector<fsBackupSetRef> &sets) {
    nfDate insLower, insUpper, expLower, expUpper;
    // The four bounds are left open, so neither pair of dates narrows the query.
    dateSetMinusInfinite(&insLower);
    dateSetPlusInfinite(&insUpper);
    dateSetMinusInfinite(&expLower);
    dateSetPlusInfinite(&expUpper);
    int rc = cuBeginTxn(session);
    if (rc == 0)
        rc = cuObjectSetQuery(session, session->sessGetString(SESS_FROM_NODE),
                              session->sessGetString(SESS_QUERY_OWNER), ctx.backupSetNames,
                              OBJSET_TYPE_BACKUPSET, "*", &insLower, &insUpper, &expLower,
                              &expUpper, ctx.backupSetDataType, 0);
    while (rc == 0) {
        // Each reply gets a fresh zeroed record. The record and its fsNameList are freed at the
        // end of the round, whatever the reply was, so the name has to be copied into sets before
        // that.
        objectSetInfo *info = static_cast<objectSetInfo *>(VUD_CALLOC(1, sizeof(objectSetInfo)));
        if (info == nullptr)
            return 102;
        rc = cuGetObjectSetQryResp(session, info, nullptr);
        if (rc == 0) {
            // Skipping leaves rc at 0, so the loop goes on to the next set.
            if (info->protocol > MAX_BACKUPSET_VERSION)
                TRACE(TR_FS,
                      "hlQueryBackupSet: cannot process: %s  Skipping. Uplevel server generated "
                      "backupset.\n",
                      info->objectSetName);
            else
                sets.push_back({info->objectSetName, info->tocExists, info->objId});
        } else if (rc == OBJSET_RC_CONFIRM) {
            // The code of the answer replaces the request code: 0 keeps the loop going, anything
            // else ends it.
            rc = cuConfirmRespNum(session, 1, 1);
        } else if (rc == OBJSET_RC_VOLUME_FIRST || rc == OBJSET_RC_VOLUME_THIRD ||
                   rc == OBJSET_RC_VOLUME_OTHER) {
            rc = fsServeVolumeRequest(session, ctx, rc);
        }
        if (info->fsNameList != nullptr)
            VUD_FREE(info->fsNameList);
        VUD_FREE(info);
    }
    // The loop is left only with a non-zero code, and this one is the normal end. A 42 is turned
    // into 2, so that callers test one code for an empty result.
    if (rc == OBJSET_RC_END)
        return 0;
    return rc == RC_LOAD_NO_BACKUPSET ? 2 : rc;
}

int fsLoadTocOfSet(Sess_o *session, const char *setName, uint64_t setId, uint32_t *token,
                   unsigned *verbsSent) {
    unsigned localVerbs = 0;
    // Counts directly in the caller's variable when there is one. It has to be 0 on entry, or the
    // first request would go out as a repeat without the id list.
    unsigned &verbs = verbsSent != nullptr ? *verbsSent : localVerbs;
    LinkedList_t *ids = new_LinkedList(StandardFreeDestructor, 0);
    uint64_t *item = static_cast<uint64_t *>(VUD_MALLOC(sizeof(uint64_t)));
    if (ids == nullptr || item == nullptr) {
        TRACE(TR_FS, "LoadToc: Error allocating %d bytes.\n", 8);
        // Either allocation can fail alone, so each is released separately.
        if (item != nullptr)
            VUD_FREE(item);
        if (ids != nullptr)
            delete_LinkedList(ids);
        return 102;
    }
    *item = setId;
    // From here the list owns the id and deleting the list frees it through
    // StandardFreeDestructor, which is why the id lives on the heap.
    ids->InsertAtBottom(ids, item);
    TRACE(TR_FS, "LoadToc: attempting load toc for: %s id: %08lu %08lu\n", setName,
          (unsigned long)(setId >> 32), (unsigned long)(setId & 0xFFFFFFFFu));
    uint32_t loaded = 0;
    uint8_t state = 0;
    uint16_t abortReason = 0;
    int rc = 0;
    // Bounded: a server that never finishes loading ends the wait.
    unsigned waited = 0;
    while (rc == 0 && abortReason == 0 && state != TOC_STATE_LOADED) {
        // Tested before sending: request 1000 still goes out, a 1001st does not.
        if (verbs >= LOAD_TOC_MAX_POLLS) {
            trLogDiagMsg(trSrcFile, __LINE__, TR_FS,
                         "LoadToc: the table of contents of %s was not ready after %u "
                         "requests and %u seconds.\n",
                         setName, verbs, waited);
            rc = RC_LOAD_TOC_TIMEOUT;
            break;
        }
        ++verbs;
        // Later requests name the load by the token from the previous reply, held in loaded,
        // instead of by the id list.
        rc = verbs == 1 ? cuSendLoadToc(session, LOAD_TOC_FIRST, ids, loaded, 0)
                        : cuSendLoadToc(session, LOAD_TOC_AGAIN, nullptr, loaded, 0);
        uint8_t percent = 0;
        uint16_t wait = 0;
        if (rc == 0)
            rc = cuGetLoadTocResp(session, &loaded, &state, &abortReason, &percent, &wait);
        if (rc == 0 && abortReason == 0 && state != TOC_STATE_LOADED) {
            // Tested before the delay, so the total stays within the limit: after 3590 seconds a
            // wait of 10 is still taken, while one of 11 gives 245.
            if (waited + wait > LOAD_TOC_MAX_WAIT_SECONDS) {
                trLogDiagMsg(trSrcFile, __LINE__, TR_FS,
                             "LoadToc: the table of contents of %s was not ready after "
                             "%u requests and %u seconds.\n",
                             setName, verbs, waited);
                rc = RC_LOAD_TOC_TIMEOUT;
                break;
            }
            waited += wait;
            // The server's wait is in seconds and the delay in milliseconds, so 5 becomes 5000.
            // When normalLoad started this, the table mutex and session lock stay held meanwhile.
            pollDelay(int(wait) * 1000);
        }
    }
    delete_LinkedList(ids);
    if (rc != 0 || state != TOC_STATE_LOADED) {
        TRACE(TR_FS, "LoadToc: Load TOC failed rc %d abortReasonCode %d\n", rc,
              int(abortReason));
        // An abort ends the loop with rc still 0, so it gets its own code here. The caller's token
        // is not written on this path.
        if (rc == 0 && abortReason != 0)
            rc = RC_LOAD_TOC_ABORTED;
        return rc;
    }
    TRACE(TR_FS, "LoadToc: Load TOC went very well. Kudos\n");
    *token = loaded;
    return 0;
}

int ctGetTable(corrSTable_t *t, Sess_o *session) {
    if (t == nullptr || t->priv == nullptr)
        return 102;
    if (t->priv->tableType == CT_TABLE_BACKUPSET || t->priv->tableType == CT_TABLE_LOCAL_BACKUPSET)
        return objectSetLoad(t, session);
    return normalLoad(t, session);
}

int ctGetTableForToken(corrSTable_t *t, Sess_o *session, uint32_t token) {
    if (t == nullptr || t->priv == nullptr) {
        TRACE(TR_FS, "ctGetTableForToken: corrtable is not valid.\n");
        return 102;
    }
    // The token stays in the private data, so a later ctGetTable uses it too. A 0 makes the normal
    // load look for the table of contents again; the object-set load does not read it.
    t->priv->tocSetToken = token;
    return ctGetTable(t, session);
}

void fsLoadSetPollDelayForTesting(void (*delay)(int ms)) {
    pollDelay = delay != nullptr ? delay : psThreadDelay;
}
