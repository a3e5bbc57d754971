// The backup progress callback of a tasklet: codes 64 to 102 from the
// backup engine, the migration path and the special-object drivers.
#include <cerrno>
#include <cstring>
#include <new>
#include <unistd.h>

#include "backup/txn_block.h"
#include "fileio/client_misc.h"
#include "fileio/file_spec.h"
#include "foundation/global_rc.h"
#include "foundation/guarded_memory.h"
#include "foundation/path_utils.h"
#include "messages/messages.h"
#include "messages/trace.h"
#include "platform/numeric_conversions.h"
#include "platform/file_primitives.h"
#include "restore/sys_objects.h"
#include "taskstatus/rc_log.h"
#include "taskstatus/status_block.h"
#include "taskstatus/task_status.h"
#include "taskstatus/tasklet_msg.h"
#include "taskstatus/tasklet_status.h"
#include "taskstatus/tasklet_support.h"

// Turns the progress codes of the backup engine into a tasklet's counters, status line, audit
// lines and messages. ccBackStatusCallbackInterface recovers the tasklet from the user pointer;
// ccBackStatusCallbackRoutine takes the lock, picks one ccMsg method by code and leaves through
// endCallback. The methods share the counters, statusMsgId, mediaWait and the optional miniStat,
// which is tested before each use. 140 is the ordinary result, while a prompt returns its answer.
// Messages given to queue are not touched again; prompted ones are deleted here once the answer is
// read.
static const char trSrcFile[] = __FILE_NAME__;

namespace {

using tasklet::copyBounded;
using tasklet::S;

// The names of the block's object: the actual file space (root-adjusted
// where asked), the high-level and the low-level name; empty without a
// file specification.
struct ObjName {
    // The defaults let callers print the names without testing for null. Names taken from a
    // specification are borrowed pointers, so they hold only as long as the specification keeps
    // them.
    const char *fs = "";
    const char *hl = "";
    const char *ll = "";
};

ObjName objName(const TxnBlock *b, bool rootAdjusted) {
    ObjName n;
    if (b == nullptr || b->fileSpec == nullptr)
        return n;
    fileSpec_t *spec = b->fileSpec;
    const char *fs = S(fmGetActualFileSpace(spec));
    n.hl = S(spec->hl);
    n.ll = S(spec->ll);
    // strCheckRoot looks at the file space together with the high-level name, so n.hl must be set
    // before this line.
    n.fs = rootAdjusted ? strCheckRoot(fs, n.hl) : fs;
    return n;
}

// Deletes the local object of a transaction whose type asks for it.
int deleteLocalObject(fileSpec_t *spec) {
    const char *path = fmGetFullName(spec);
    if (path == nullptr)
        return 102;
    // errno is translated directly after the failed unlink, before another call can change it.
    if (unlink(path) != 0)
        return TransErrno(errno, "fioDelete");
    return 0;
}

} // namespace

int ccBackStatusCallbackInterface(int code, void *block, void *userData) {
    // The engine calls a plain function, so the tasklet travels as an untyped pointer and must be
    // the ZolTaskletStatus registered with it.
    auto *tasklet = static_cast<ZolTaskletStatus *>(userData);
    if (tasklet == nullptr)
        return 140;
    return tasklet->ccBackStatusCallbackRoutine(static_cast<uint16_t>(code), block);
}

int ZolTaskletStatus::ccBackStatusCallbackRoutine(uint16_t code, void *block) {
    // Taken before any field is read, so the ccMsg methods do not lock for themselves. Every code,
    // even an unknown one, has to reach endCallback at the bottom; do not return early from here.
    ccLock();
    // Any code but start, timer, sent and create shows that the wait for media is over. Those four
    // leave the flag alone, and ccMsgStart then shows the waiting status again.
    if (mediaWait == 1 && code != 64 && code != 67 && code != 69 && code != 85) {
        mediaWait = 0;
        SetStatusMsg(TSL_PROCESSING, 0, 0);
    }
    if (miniStat != nullptr)
        miniStat->lastBackupCode = static_cast<uint8_t>(code & 0xFF);
    // The cast fits only codes that bring a TxnBlock. Codes 67, 83 and 87 carry their own report
    // types, so their methods get the raw pointer.
    auto *b = static_cast<TxnBlock *>(block);
    int result = 140;
    switch (code) {
    case 64: result = ccMsgStart(b); break;
    case 65: result = ccMsgCommitted(b); break;
    case 66: result = ccMsgFailed(b); break;
    case 67: result = ccMsgTimer(block); break;
    case 68: case 101: case 102: result = ccMsgProcessed(code, b); break;
    case 69: case 96: result = ccMsgSent(code, b); break;
    case 70: result = ccMsgWait(b); break;
    // Accepted without any action; it has its own case so that it is not traced as invalid.
    case 71: result = 140; break;
    case 72: case 73: case 80: case 81: case 82: result = ccMsgReopen(code, b); break;
    case 83: result = ccMsgStatus(block); break;
    case 84: result = ccMsgKey(b); break;
    case 85: result = ccMsgCreateDRCD(b); break;
    case 86: result = ccMsgFsRenamePrompt(b); break;
    case 87: result = ccMsgBackupRemoteOperation(block); break;
    case 89: result = ccMsgJournal(b); break;
    case 97: case 98: case 99: case 100: result = ccMsgCache(code, b); break;
    default:
        TRACE(TR_GENERAL, "Invalid msg type %d\n", code);
        result = 140;
        break;
    }
    return endCallback(result);
}

int ZolTaskletStatus::ccMsgStart(TxnBlock *b) {
    // The block is read directly here, so it must not be null, although objName would accept that.
    uint64_t size = b->attrib.objSize;
    if (miniStat != nullptr) {
        ObjName n = objName(b, true);
        copyBounded(miniStat->fileSpace, sizeof miniStat->fileSpace, n.fs);
        copyBounded(miniStat->highLevel, sizeof miniStat->highLevel, n.hl);
        copyBounded(miniStat->lowLevel, sizeof miniStat->lowLevel, n.ll);
        miniStat->objectSize = size;
        miniStat->percentDone = 0;
        miniStat->creating = 0;
    }
    // Starts the sum from which ccMsgTimer works out the percentage of this object.
    objectBytesDone = 0;
    uint32_t number = b->txnCount + b->sessionOffset;
    // Keeps the low 16 bits, so 65537 becomes 1. ccMsgSent copies this number into its messages,
    // so it must be set before the object's sent report.
    sessionNumber = static_cast<uint16_t>(number);
    if (miniStat != nullptr)
        miniStat->showPercent =
            ((b->attrib.attrFlags & 7) != 2 && size >= percentThreshold) ? 1 : 0;
    // A wait still in force is shown again for the new object; otherwise the status is set only if
    // it changes.
    if (mediaWait == 1)
        SetStatusMsg(TSL_MEDIA_WAIT, 0, 0);
    else if (statusMsgId != TSL_PROCESSING)
        SetStatusMsg(TSL_PROCESSING, 0, 0);
    auto *msg = new (std::nothrow) ZolTaskletMsg(this, TMSG_BACKUP_START);
    if (msg == nullptr)
        return 102;
    queue(msg);
    return 140;
}

// Adds all byte counts of a block that went through completely. ccMsgCommitted uses it for
// ordinary objects and for those whose local copy is deleted afterwards; types 33 and 42 add a
// smaller set of their own.
void ZolTaskletStatus::fullCommit(TxnBlock *b) {
    objectsProcessed++;
    bytesUncompressed += b->bytesUncompressed;
    bytesSubfileBase += b->bytesUncompressed;
    bytesCompressed += b->bytesCompressed;
    for (int i = 0; i < 4; i++) {
        lanFreeBytes[i] += b->lanFreeBytes[i];
        dedupBytes[i] += b->dedupBytes[i];
    }
    bytesTotal += b->bytesTotal;
    if (b->fileSpec != nullptr && b->fileSpec->subfileState == 1) {
        objectsSubfile++;
        // The base of the subfile reduction counts the object at full size.
        bytesSubfileBase = bytesSubfileBase - b->fileSpec->subfileSize + b->attrib.objSize;
    }
}

// Works in two passes over the transaction type: the first updates the counters, the second picks
// the audit message. A type may appear in one only; type 8, for example, is counted as updated but
// writes no audit line.
int ZolTaskletStatus::ccMsgCommitted(TxnBlock *b) {
    ObjName n = objName(b, true);
    TRACE(TR_AUDIT, "Committed %s%s%s\n", n.fs, n.hl, n.ll);
    switch (b->txnType) {
    case 1: case 2: case 4: case 6: case 21: case 23: case 24: case 29: case 31:
        fullCommit(b);
        break;
    case 25: case 28: case 32: {
        uint16_t saved = b->txnType;
        // The block poses as type 35 while ccMsgSent reports the deletion, because the message
        // copies type and result code from it. The real type must be back before the audit switch,
        // where 25, 28 and 32 select message 1652.
        b->txnType = 35;
        if (b->fileSpec != nullptr)
            b->txnRc = deleteLocalObject(b->fileSpec);
        ccMsgSent(69, b);
        // A failed deletion is not counted as deleted, but the object still counts as committed
        // below.
        if (b->txnRc == 0)
            objectsDeleted++;
        b->txnType = saved;
        fullCommit(b);
        break;
    }
    // Not a full commit: only entry 2 of the LAN-free bytes is added, and the subfile base stays
    // as it is.
    case 33: case 42:
        objectsProcessed++;
        bytesUncompressed += b->bytesUncompressed;
        bytesCompressed += b->bytesCompressed;
        lanFreeBytes[2] += b->lanFreeBytes[2];
        for (int i = 0; i < 4; i++)
            dedupBytes[i] += b->dedupBytes[i];
        bytesTotal += b->bytesTotal;
        break;
    case 5: objectsExpired++; break;
    case 7: case 38: objectsDeleted++; break;
    case 8: objectsUpdated++; break;
    case 9: case 27: objectsRebound++; break;
    case 34: case 37: case 40: objectsProcessed++; break;
    // One report stands for a whole batch, so the count in the block is added and not 1.
    case 49: objectsInspected += b->txnCount; break;
    default: break;
    }
    unsigned audit = 0;
    switch (b->txnType) {
    case 1: case 2: case 4: case 23: audit = 1651; break;
    case 6: case 24: case 25: case 28: case 29: case 31: case 32: audit = 1652; break;
    case 9: case 27: audit = 1653; break;
    case 5: audit = 1657; break;
    case 7: case 38: audit = 1658; break;
    default: break;
    }
    // Zero marks a type without an audit message.
    if (audit != 0 && b->auditLogSetting > 0) {
        if (TEST_SMWINAUDITNODIR.set && (b->attrib.attrFlags & 7) == 2)
            TRACE(TR_AUDIT,
                  "TEST_SMWINAUDITNODIR enabled to suppress output of directories in AUDITLOG. "
                  "Thus not adding line for %s%s%s\n",
                  n.fs, n.hl, n.ll);
        else
            LogMessageToAuditLog(b->auditLogSetting, 1, audit, n.fs, n.hl, n.ll);
    }
    return 140;
}

int ZolTaskletStatus::ccMsgFailed(TxnBlock *b) {
    // Logging mode is switched off for the whole method and back on just before its single exit. A
    // new early return would leave it off.
    SetMsgLoggingMode(0);
    ObjName n = objName(b, true);
    int rc = b->txnRc;
    // Only the default branch counts a failure and records a return code. The listed codes are
    // merely traced, 159 also audited, yet all of them go on to queue the failure message below.
    switch (rc) {
    case 185:
        TRACE(TR_AUDIT, "Excluded %s%s%s\n", n.fs, n.hl, n.ll);
        // The second trace class is used only when the audit class is off, so a name is not traced
        // twice.
        if (!TR_AUDIT)
            TRACE(TR_INCLEXCL, "Excluded %s%s%s\n", n.fs, n.hl, n.ll);
        break;
    case 159:
        TRACE(TR_AUDIT, "Skipped ==> %s%s%s\n", n.fs, n.hl, n.ll);
        if (!TR_AUDIT)
            TRACE(TR_GENERAL, "Skipped ==> %s%s%s\n", n.fs, n.hl, n.ll);
        LogMessageToAuditLog(b->auditLogSetting, 1, 1659, n.fs, n.hl, n.ll);
        break;
    case 650: case 651: case 652: case 657: case 659: case 662: case 663: case 668: case 671:
    case 672: case 673:
        TRACE(TR_AUDIT, "Failed %s%s%s\n", n.fs, n.hl, n.ll);
        if (!TR_AUDIT)
            TRACE(TR_GENERAL, "Failed %s%s%s\n", n.fs, n.hl, n.ll);
        break;
    case 702: case 703:
        TRACE(TR_AUDIT, "Warning %s%s%s\n", n.fs, n.hl, n.ll);
        break;
    default: {
        TRACE(TR_AUDIT, "Failed %s%s%s\n", n.fs, n.hl, n.ll);
        TRACE(TR_GENERAL, "     Failed rc = %d\n", rc);
        LogMessageToAuditLog(b->auditLogSetting, 1, 1654, n.fs, n.hl, n.ll);
        objectsFailed++;
        if (b->fileSpec != nullptr) {
            if (b->fileSpec->bkFailMark)
                objectsFailedFlagged++;
            if (b->fileSpec->bkCountInspected)
                objectsInspected++;
        }
        if (b->txnFailCounter != nullptr) {
            // The counter brings its own mutex; the tasklet's lock does not stand in for it.
            pkAcquireMutex(b->txnFailCounter->mutex);
            b->txnFailCounter->failures++;
            pkReleaseMutex(b->txnFailCounter->mutex);
        }
        // The internal code is mapped to a message number; the global return code gets the number,
        // and the log gets both.
        uint16_t number = ZolRCMap::ccMap(rc);
        GlobalRC::Instance()->set(number);
        if (b->fileSpec != nullptr)
            ZolRCLog::ccLog(session, 13, number, rc, n.fs, n.hl, n.ll, 0, __LINE__);
        else
            ZolRCLog::ccLog(session, 13, number, rc, nullptr, nullptr, nullptr, 0, __LINE__);
        break;
    }
    }
    int result = 140;
    auto *msg = new (std::nothrow) ZolTaskletMsgFailed(this, TMSG_BACKUP_FAILED);
    if (msg == nullptr) {
        result = 102;
    } else {
        msg->rc = rc;
        msg->failedRc = static_cast<uint32_t>(rc);
        msg->statusId = static_cast<int16_t>(statusMsgId);
        msg->statusInsert = static_cast<int32_t>(statusMsgValue);
        // A message whose name could not be set was never queued, so it is deleted here, and the
        // code still runs on to restore the logging mode.
        if (b->fileSpec != nullptr && msg->ccSetFullName(n.fs, n.hl, n.ll) != 0) {
            delete msg;
            result = 102;
        } else {
            queue(msg);
        }
    }
    SetMsgLoggingMode(1);
    return result;
}

int ZolTaskletStatus::ccMsgTimer(void *report) {
    auto *t = static_cast<_TimerMsg *>(report);
    if (t == nullptr)
        return 140;
    // Kind 16 brings bytes and time; kind 34 brings a byte count of its own and a ready
    // percentage, which is stored without calculation.
    if (t->timerKind == 16) {
        bytesTransferred += t->timerBytes;
        transferTime += t->timerMicroseconds;
    } else if (t->timerKind == 34) {
        bytesTransferred += t->timerBytes2;
        if (miniStat != nullptr)
            miniStat->percentDone = t->timerPercent;
    }
    // The percentage is worked out only for an object that ccMsgStart marked for display and while
    // creating is 0. Kind 18 counts towards the object in any case, kind 16 only with its object
    // flag set.
    if (miniStat != nullptr && miniStat->showPercent == 1 && miniStat->creating == 0 &&
        (t->timerKind == 18 || (t->timerKind == 16 && t->timerObjectFlag == 1))) {
        objectBytesDone += t->timerBytes;
        // An empty object gives 0 and avoids a division by zero.
        uint64_t p = miniStat->objectSize == 0 ? 0 : Percent64(objectBytesDone, miniStat->objectSize);
        // More bytes than the object's size can be reported: a result of 150 is stored as 99,
        // while exactly 100 stays 100.
        miniStat->percentDone = static_cast<uint32_t>(p > 100 ? 99 : p);
    }
    return 140;
}

int ZolTaskletStatus::ccMsgProcessed(uint16_t code, TxnBlock *b) {
    // Objects marked as not counted, and those of kind 44, skip the counters but are still traced
    // and still update the status.
    bool counted = !(b->fileSpec != nullptr && (b->fileSpec->bkNotCounted || b->fileSpec->bkObjKind == 44));
    if (counted) {
        if (code == 68) {
            objectsInspected++;
            bytesInspected += b->attrib.objSize;
        } else if (code == 101) {
            objectsInspected--; // read as signed when the task adds the deltas
        } else {
            // Code 102 reports a whole group at once, so its totals are added: groupObjects of 20
            // raises the inspected count by 20.
            objectsInspected += b->groupObjects;
            bytesInspected += b->groupBytes;
            objectsAssigned += b->groupAssigned;
        }
    }
    ObjName n = objName(b, false);
    if (code == 68) {
        if (TR_AUDIT)
            TRACE(TR_AUDIT, "Processed %s%s%s\n", n.fs, n.hl, n.ll);
        else
            TRACE(TR_AUDIT_LIST, "\"%s%s%s\"\n", n.fs, n.hl, n.ll);
    } else if (code == 101 && b->fileSpec != nullptr) {
        TRACE(TR_AUDIT, "Removed %s%s%s\n", S(b->fileSpec->fs), n.hl, n.ll);
    }
    // Skips the call when the status is already right; code 101, which takes an object back,
    // leaves the status alone.
    if ((code == 68 || code == 102) && statusMsgId != TSL_EXAMINING)
        SetStatusMsg(TSL_EXAMINING, 0, 0);
    return 140;
}

// Builds the message for a sent object (69) or an assigned one (96). Code 69 takes session number,
// transaction type and result from the current state; code 96 sets the session and the result to
// 0. The counters change only after the message has its name, so a failure returns 102 with
// nothing counted.
int ZolTaskletStatus::ccMsgSent(uint16_t code, TxnBlock *b) {
    auto *msg = new (std::nothrow) ZolTaskletMsgSent(this, TMSG_SENT);
    if (msg == nullptr)
        return 102;
    bool subfile = b->fileSpec != nullptr && b->fileSpec->subfileState == 1;
    uint16_t flags = b->attrib.attrFlags;
    msg->sessionNumber = code == 96 ? 0 : static_cast<int16_t>(sessionNumber);
    if (code == 69)
        msg->objectType = subfile ? 48 : b->txnType;
    else
        msg->objectType = flags == 2 ? 2 : 1;
    msg->attribFlags = static_cast<int16_t>(flags);
    msg->size = b->attrib.objSize;
    // Only the low three attribute bits tell the kind of object, so flags of 0x0A still mean a
    // directory: 0x0A & 7 is 2.
    msg->isType4 = (flags & 7) == 4 ? 1 : 0;
    msg->isDirectory = (flags & 7) == 2 ? 1 : 0;
    msg->rc = code == 69 ? b->txnRc : 0;
    msg->sentKind = static_cast<int16_t>(code);
    ObjName n = objName(b, false);
    // An assigned object goes into the message without its file space; the trace further down
    // still shows it.
    if (msg->ccSetFullName(code == 69 ? n.fs : "", n.hl, n.ll) != 0) {
        delete msg;
        return 102;
    }
    if (code == 69) {
        // Sent objects add their size only when they belong to a group. Assigned ones always do,
        // and they raise objectsAssigned as well.
        if (b->fileSpec != nullptr && b->fileSpec->groupId != 0)
            bytesSent += b->attrib.objSize;
    } else {
        objectsAssigned++;
        bytesSent += b->attrib.objSize;
        TRACE(TR_AUDIT, "Assign %s%s%s\n", n.fs, n.hl, n.ll);
        if (statusMsgId != TSL_EXAMINING)
            SetStatusMsg(TSL_EXAMINING, 0, 0);
    }
    queue(msg);
    return 140;
}

int ZolTaskletStatus::ccMsgWait(TxnBlock *b) {
    ObjName n = objName(b, false);
    TRACE(TR_AUDIT, "Wait for Tape ==> %s%s%s\n", n.fs, n.hl, n.ll);
    auto *msg = new (std::nothrow) ZolTaskletMsgWait(this, TMSG_BACKUP_WAIT);
    if (msg == nullptr)
        return 140;
    // A non-zero result code marks a wait for media: the flag set below lasts until the dispatcher
    // sees a code that ends it. With a zero code the tasklet only asks and passes the answer on.
    bool reason = b->txnRc != 0;
    int bad;
    if (reason) {
        msg->substate = 6;
        mediaWait = 1;
        SetStatusMsg(TSL_MEDIA_WAIT, 0, 0);
        bad = msg->ccSetFullName(n.fs, n.hl, n.ll);
    } else if (TR_TID) {
        char name[80];
        tasklet::tidName(name, sizeof name);
        bad = msg->ccSetFullName(name, "", "");
    } else {
        bad = msg->ccSetFullName(n.fs, n.hl, n.ll);
    }
    if (bad != 0) {
        // The engine gets the ordinary 140 here too, so a message that cannot be built does not
        // stop the backup with an error of its own.
        delete msg;
        return 140;
    }
    int q = prompt(msg);
    // A non-zero result of prompt takes precedence over the answer. The answer is inside the
    // message and has to be read before the delete.
    int answer = q != 0 ? q : msg->answer;
    delete msg;
    // In a media wait the answer is dropped.
    return reason ? 140 : answer;
}

int ZolTaskletStatus::ccMsgReopen(uint16_t code, TxnBlock *b) {
    // Set before the allocation, so the status shows the reopening even when no message can be
    // made; it is set again below with the substate.
    SetStatusMsg(TSL_REOPEN, 0, 0);
    auto *msg = new (std::nothrow) ZolTaskletMsgReopen(this, TMSG_BACKUP_REOPEN);
    if (msg == nullptr)
        return 102;
    int16_t sub;
    switch (code) {
    case 72: sub = 1; break;
    case 73: sub = 5; break;
    case 80: sub = 3; break;
    case 81: sub = 2; break;
    default: sub = 4; break; // 82
    }
    msg->substate = sub;
    SetStatusMsg(TSL_REOPEN, 0, static_cast<uint32_t>(sub));
    // Only code 73 carries a text, and the short circuit leaves txnReopenText alone for the
    // others. The second argument tells sendFilled that filling the message failed.
    return sendFilled(msg, code == 73 && ZolTaskletMsg::ccSetString(b->txnReopenText, &msg->reopenText) != 0);
}

int ZolTaskletStatus::ccMsgStatus(void *report) {
    auto *r = static_cast<txnStatusReport_t *>(report);
    if (r == nullptr)
        return 140;
    // How the report's kind sets the status line: the id, and whether
    // SetStatusMsg runs with the report's value (1), with 0 (2), or not (0).
    struct Row {
        uint32_t kind;
        uint16_t id;
        int how;
        bool name;
        bool text;
    };
    static const Row rows[] = {
        {6, 7, 1, false, false},   {7, 7, 1, false, false},   {8, 12, 0, true, false},
        {9, 14, 1, true, false},   {10, 15, 2, false, false}, {11, 16, 0, false, true},
        {12, 17, 2, false, false}, {13, 18, 2, false, false}, {14, 19, 1, true, false},
        {15, 20, 1, true, false},  {16, 21, 1, true, false},  {17, 23, 1, true, false},
        {18, 24, 1, true, false},  {32, 22, 0, true, false},  {33, 25, 1, false, false},
        {34, 26, 0, false, false}, {35, 27, 0, false, true},  {36, 28, 0, false, true},
        {37, 29, 0, false, true},  {38, 0, 1, true, false},   {39, 35, 1, true, false},
        {40, 36, 0, false, false}, {48, 37, 1, true, false},  {49, 38, 0, false, true},
        {50, 39, 0, false, false}, {51, 40, 0, false, false},
    };
    // Stays null for a kind outside the table; the status is then left alone, but a message with
    // the current status is still sent.
    const Row *row = nullptr;
    for (const Row &rw : rows)
        if (rw.kind == r->statusKind)
            row = &rw;
    uint32_t statusValue = r->statusValue;
    if (row != nullptr) {
        uint16_t id = row->id;
        // The table's 0 is only a placeholder for kind 38. Codes 1 to 5 give ids 30 to 34, so code
        // 3 gives 32; any other code keeps the id already shown.
        if (r->statusKind == 38) {
            id = (r->statusCode >= 1 && r->statusCode <= 5) ? static_cast<uint16_t>(29 + r->statusCode)
                                                            : statusMsgId;
        }
        if (row->how == 1) {
            statusMsgValue = r->statusValue;
            SetStatusMsg(id, r->statusValue, 0);
        } else if (row->how == 2) {
            SetStatusMsg(id, 0, 0);
        } else {
            // Only the id is stored, without SetStatusMsg, and statusMsgValue keeps its old value
            // except for kind 8, which sets it just below.
            statusMsgId = id;
        }
        if (r->statusKind == 8)
            statusMsgValue = r->statusNumber2;
        if (r->statusKind == 11 && miniStat != nullptr)
            copyBounded(miniStat->statusText, sizeof miniStat->statusText, r->statusText);
    }
    // Changes the value in the message only; statusMsgValue still holds what the report said.
    if (r->statusKind == 6)
        statusValue = 265;
    if (r->statusKind == 8) {
        // For kind 8 a listed code is passed on unchanged. An unlisted one becomes 104 when
        // statusFlag is 0, otherwise 0xFFFFFFFF or 0 depending on statusNumber2: code 5 with flag
        // 1 and number 2 gives 0xFFFFFFFF.
        static const int listed[] = {1, 3, 12, 16, 17, 18, 24, 25, 29, 30, 38, 125, 241};
        bool found = false;
        for (int c : listed)
            if (r->statusCode == c)
                found = true;
        if (found)
            statusValue = static_cast<uint32_t>(r->statusCode);
        else if (r->statusFlag == 0)
            statusValue = 104;
        else
            statusValue = r->statusNumber2 != 0 ? static_cast<uint32_t>(-1) : 0;
    }

    auto *msg = new (std::nothrow) ZolTaskletMsgStatus(this, TMSG_STATUS);
    if (msg == nullptr)
        return 102;
    msg->statusId = static_cast<int16_t>(statusMsgId);
    msg->statusValue = statusValue;
    msg->statusInsert = statusMsgValue;
    msg->byteCount = r->statusKind == 16 ? r->statusBytes : 0;
    int bad = 0;
    if (r->statusKind == 8) {
        msg->rc = static_cast<int32_t>(r->statusNumber);
        // Failures are gathered with |= so that the remaining fields are still filled; sendFilled
        // gets the result once at the end.
        bad |= ZolTaskletMsg::ccSetString(r->statusText1, &msg->text1);
        bad |= ZolTaskletMsg::ccSetString(r->statusText2, &msg->text2);
    }
    if (row != nullptr && row->name && r->statusFileSpec != nullptr) {
        fileSpec_t *spec = r->statusFileSpec;
        // A throwaway block lets objName be used on a report that brings only a file
        // specification. The names point into the specification and not into tmp.
        TxnBlock tmp{};
        tmp.fileSpec = spec;
        ObjName n = objName(&tmp, false);
        bad |= msg->ccSetFullName(n.fs, n.hl, n.ll);
        if (spec->systemObjectType != 0) {
            // A named system object shows its own name, the others the
            // display name of their type.
            msg->statusInsert = spec->systemObjectType;
            char typeName[512];
            const char *name = S(spec->systemObjectName);
            if (spec->systemObjectType != SYSOBJ_MASK_VSS) {
                clmGetSystemObjectName(typeName, sizeof typeName, spec->systemObjectType);
                name = typeName;
            }
            bad |= ZolTaskletMsg::ccSetString(name, &msg->text3);
        }
    }
    if (row != nullptr && row->text &&
        ZolTaskletMsg::ccSetString(r->statusText, &msg->statusText) != 0) {
        // Handled here and not through the bad flag: the message is deleted and the method returns
        // without reaching sendFilled.
        delete msg;
        return 102;
    }
    return sendFilled(msg, bad != 0);
}

int ZolTaskletStatus::ccMsgKey(TxnBlock *b) {
    ObjName n = objName(b, false);
    TRACE(TR_AUDIT, "Wait for Key ==> %s%s%s\n", n.fs, n.hl, n.ll);
    auto *msg = new (std::nothrow) ZolTaskletMsgKey(this, TMSG_BACKUP_KEY);
    if (msg == nullptr)
        return 102;
    // The message points at the caller's key buffer and at borrowed names. That holds because the
    // message is prompted and deleted before this method returns.
    msg->keyBuffer = b->txnKeyBuffer;
    msg->keyFileSpace = n.fs;
    msg->keyHighLevel = n.hl;
    msg->keyLowLevel = n.ll;
    int bad;
    // With thread tracing on, the displayed name becomes the thread's, while the key fields above
    // keep the real object names.
    if (TR_TID) {
        char name[80];
        tasklet::tidName(name, sizeof name);
        bad = msg->ccSetFullName(name, "", "");
    } else {
        bad = msg->ccSetFullName(n.fs, n.hl, n.ll);
    }
    if (bad != 0) {
        delete msg;
        // Returns the code of ccSetFullName itself, unlike ccMsgWait, which answers 140.
        return bad;
    }
    int q = prompt(msg);
    int answer = q != 0 ? q : msg->answer;
    delete msg;
    return answer;
}

int ZolTaskletStatus::ccMsgCreateDRCD(TxnBlock *b) {
    if (miniStat != nullptr) {
        ObjName n = objName(b, true);
        copyBounded(miniStat->fileSpace, sizeof miniStat->fileSpace, n.fs);
        copyBounded(miniStat->highLevel, sizeof miniStat->highLevel, n.hl);
        copyBounded(miniStat->lowLevel, sizeof miniStat->lowLevel, n.ll);
        // Stops ccMsgTimer from computing a percentage until the next ccMsgStart sets this back to
        // 0.
        miniStat->creating = 1;
    }
    SetStatusMsg(TSL_CREATING, 0, 0);
    return 140;
}

int ZolTaskletStatus::ccMsgFsRenamePrompt(TxnBlock *b) {
    ObjName n = objName(b, false);
    if (TR_AUDIT || TR_UNICODE)
        TRACE_Fkt(trSrcFile, __LINE__)(1, "Wait for FS Rename Prompt ==> %s\n", n.fs);
    auto *msg = new (std::nothrow) ZolTaskletMsgNamePrompt(this, TMSG_FS_RENAME);
    // Here 954 and not 102 reports that the prompt could not be built.
    if (msg == nullptr)
        return 954;
    if (msg->ccSetFullName(n.fs, n.hl, n.ll) != 0) {
        delete msg;
        return 954;
    }
    int q = prompt(msg);
    int answer = q != 0 ? q : msg->answer;
    delete msg;
    TRACE(TR_UNICODE, "ccMsgFsRenamePrompt: rc = %d\n", answer);
    return answer;
}

int ZolTaskletStatus::ccMsgBackupRemoteOperation(void *report) {
    auto *r = static_cast<txnRemoteOpReport_t *>(report);
    if (r == nullptr)
        return 140;
    auto *msg = new (std::nothrow) ZolTaskletMsgRemoteOperation(this, TMSG_REMOTE_OPERATION);
    if (msg == nullptr)
        return 102;
    // Positional initialisation: the flags and the eight texts must stay in the order
    // fillRemoteOperation expects, source names first, then destination names, then the two free
    // texts.
    tasklet::RemoteOp op{r->opCode, r->opDate, r->opRecord,
                         {r->opFlag1, r->opFlag2, r->opFlag3, r->opFlag4, r->opFlag5},
                         r->opSize,
                         {r->srcFs, r->srcHl, r->srcLl, r->destFs, r->destHl, r->destLl,
                          r->opText1, r->opText2}};
    return sendFilled(msg, tasklet::fillRemoteOperation(msg, op) != 0);
}

int ZolTaskletStatus::ccMsgJournal(TxnBlock *b) {
    // A journal response counts as an inspected object too, but adds nothing to the inspected
    // bytes.
    journalObjects++;
    objectsInspected++;
    ObjName n = objName(b, false);
    TRACE(TR_AUDIT, "Journal response %s%s%s\n",
          b->fileSpec != nullptr ? S(b->fileSpec->fs) : "", n.hl, n.ll);
    return 140;
}

int ZolTaskletStatus::ccMsgCache(uint16_t code, TxnBlock *b) {
    switch (code) {
    // Codes 97 and 98 count one object and set their state to 2; 99 and 100 set the matching state
    // back to 0 and count nothing.
    case 97: cacheAdded++; cacheAddState = 2; break;
    case 99: cacheAddState = 0; break;
    case 98: cacheExamined++; cacheExamineState = 2; break;
    default: cacheExamineState = 0; break; // 100
    }
    ObjName n = objName(b, false);
    if (TR_AUDIT) {
        if (code == 97)
            TRACE(TR_AUDIT, "Added to Cache %s%s%s\n", n.fs, n.hl, n.ll);
        else if (code == 98)
            TRACE(TR_AUDIT, "Examined from Cache %s%s%s\n", n.fs, n.hl, n.ll);
    } else {
        // With the audit class off, the name goes to the list class for all four codes; with it
        // on, 99 and 100 are not traced.
        TRACE(TR_AUDIT_LIST, "\"%s%s%s\"\n", n.fs, n.hl, n.ll);
    }
    if (statusMsgId != TSL_EXAMINING)
        SetStatusMsg(TSL_EXAMINING, 0, 0);
    return 140;
}
