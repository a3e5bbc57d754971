// The remote process list and the remote operation monitor.
#include "taskstatus/remote_op_monitor.h"

#include "backup/txn_block.h"
#include "fileio/net_attrib.h"
#include "foundation/guarded_memory.h"
#include "foundation/linked_list.h"
#include "foundation/memory_pools.h"
#include "messages/trace.h"
#include "platform/threads.h"
#include "session/session_object.h"
#include "verbs/remote_op_verbs.h"
#include "verbs/txn_verbs.h"

#include <cassert>
#include <cstring>

// Lists remote operations and follows one of them to its end. pmGetProcessList sends a query and
// copies each answer into a ProcessList_t, whose entries live in a memory pool and are linked by a
// list. monitorProcess polls one operation by its token and hands each answer to restoreStep or
// backupStep, which turn the state into callbacks and decide whether to go on. What must last
// between polls, such as the bytes already reported, is kept in monitorProcess and passed down by
// pointer.
static const char trSrcFile[] = __FILE_NAME__;

// Factor from the server's interval in seconds to the delay in milliseconds. It is read before
// every poll, so a change takes effect with the next delay.
int monPollMillisecondsPerSecond = 1000;

namespace {

// Polls of a failed state without a reason before the monitor gives up: the
// server said the operation failed, so it does not come back.
constexpr int FAILED_POLLS_WITHOUT_REASON = 20;
// Result for a failed state whose reason is 0, since returning that 0 would look like success.
constexpr int RC_NO_REASON = 131;

// Cuts to size - 1 characters and always terminates; size must be at least 1.
void copyText(char *out, size_t size, const char *in) {
    size_t n = strnlen(in, size - 1);
    memcpy(out, in, n);
    out[n] = '\0';
}

// One operation of the query answer as the list keeps it.
void fromQuery(const remoteOpInfo &op, ProcessInfo_t *info) {
    memset(info, 0, sizeof *info);
    info->processId = op.processID;
    info->startDate = op.procStartTime;
    // The first token byte is the length of what follows. It is capped at 32 for the copy, and the
    // capped value is stored so that length and content agree.
    uint8_t length = op.token[0] > 32 ? 32 : op.token[0];
    info->procToken[0] = length;
    memcpy(info->procToken + 1, op.token + 1, length);
    info->remoteMoverType = op.remoteMoverType;
    info->operationType = op.operationType;
    copyText(info->sourceFsName, sizeof info->sourceFsName, op.sourceFsName);
    copyText(info->sourceHL, sizeof info->sourceHL, op.sourceHL);
    copyText(info->sourceLL, sizeof info->sourceLL, op.sourceLL);
    copyText(info->destFsName, sizeof info->destFsName, op.destFsName);
    copyText(info->destHL, sizeof info->destHL, op.destHL);
    copyText(info->destLL, sizeof info->destLL, op.destLL);
    info->value32 = op.elapsedTime;
    info->totalBytes = op.totalBytesInOp;
    info->value64 = op.bytesMoved;
    copyText(info->nodeName, sizeof info->nodeName, op.nodeName);
    info->twoBytes[0] = op.status;
    info->twoBytes[1] = op.percentComplete;
    copyText(info->initiatingAdmin, sizeof info->initiatingAdmin, op.initiatingAdmin);
    info->lastByte = op.valuesToIgnore;
}

} // namespace

ProcessList_t *new_ProcessList() {
    ProcessList_t *list = static_cast<ProcessList_t *>(VUD_MALLOC(sizeof(ProcessList_t)));
    if (list == nullptr)
        return nullptr;
    ProcessListPriv_t *priv = static_cast<ProcessListPriv_t *>(VUD_MALLOC(sizeof(ProcessListPriv_t)));
    if (priv == nullptr) {
        VUD_FREE(list);
        return nullptr;
    }
    priv->pool = VUDP_CREATE(16);
    priv->table = new_LinkedList(nullptr, 0);
    // Either of the two may have failed, so each is released only if it was made. A negative pool
    // number means that there is no pool.
    if (priv->pool < 0 || priv->table == nullptr) {
        if (priv->pool >= 0)
            VUDP_DESTROY(priv->pool);
        if (priv->table)
            delete_LinkedList(priv->table);
        VUD_FREE(priv);
        VUD_FREE(list);
        return nullptr;
    }
    list->pmGetNumEntries = pmGetNumEntries;
    list->pmGetItemAt = pmGetItemAt;
    list->pmAddProcessItem = pmAddProcessItem;
    list->priv = priv;
    return list;
}

int pmRemTable(ProcessList_t *list) {
    ProcessListPriv_t *priv = list->priv;
    if (priv->pool >= 0)
        VUDP_DESTROY(priv->pool);
    // Marks the pool as gone, so that a second call does not destroy it again and pmAddProcessItem
    // knows to create a new one. Every ProcessEntry_t pointer handed out earlier is invalid from
    // here on.
    priv->pool = -1;
    llDeleteAllItems(priv->table);
    return 0;
}

void delete_ProcessList(ProcessList_t *list) {
    assert(list != nullptr && list->priv != nullptr);
    // Empties the list first, because the table and priv are still needed for that.
    pmRemTable(list);
    delete_LinkedList(list->priv->table);
    VUD_FREE(list->priv);
    VUD_FREE(list);
}

uint16_t pmGetNumEntries(ProcessList_t *list) {
    return static_cast<uint16_t>(llGetNumItems(list->priv->table));
}

// Gives null when the list has no such node. The entry belongs to the list's pool, so the caller
// must not free it.
ProcessEntry_t *pmGetItemAt(ProcessList_t *list, uint32_t index) {
    llNode_t *node = llGetItemAt(list->priv->table, index);
    return node ? static_cast<ProcessEntry_t *>(node->data) : nullptr;
}

ProcessEntry_t *pmAddProcessItem(ProcessList_t *list, const ProcessInfo_t *info) {
    ProcessListPriv_t *priv = list->priv;
    // The list can be filled again after pmRemTable, which leaves it without a pool.
    if (priv->pool < 0) {
        priv->pool = VUDP_CREATE(16);
        if (priv->pool < 0)
            return nullptr;
    }
    ProcessEntry_t *entry =
        static_cast<ProcessEntry_t *>(mpAlloc(priv->pool, sizeof(ProcessEntry_t)));
    if (entry == nullptr)
        return nullptr;
    // The list keeps its own copy, so the caller may reuse info at once, as pmGetProcessList does
    // with a local variable.
    entry->info = *info;
    llNode_t *node = llInsertAtBottom(priv->table, entry);
    if (node == nullptr)
        return nullptr;
    entry->link = node;
    return entry;
}

// Returns 0 when at least one operation was added, 2 when none came, 102 without memory for the
// answer, or the code of the failed request. After -1 the list no longer exists and the caller
// must not touch or delete it; after the other results it still belongs to the caller.
int pmGetProcessList(Sess_o *session, ProcessList_t *list) {
    remoteOpInfo *answer = static_cast<remoteOpInfo *>(VUD_MALLOC(sizeof(remoteOpInfo)));
    if (answer == nullptr)
        return 102;
    memset(answer, 0, sizeof *answer);
    int rc = cuBeginTxn(session);
    if (rc == 0)
        rc = cuSendRemoteOpQry(session, "", 0);
    if (rc != 0) {
        VUD_FREE(answer);
        return rc;
    }
    unsigned added = 0;
    // Any non-zero answer ends the loop, the regular end of the data included.
    while (cuGetRemoteOpQryResp(session, answer) == 0) {
        ProcessInfo_t info;
        fromQuery(*answer, &info);
        if (pmAddProcessItem(list, &info) == nullptr) {
            // Deletes the caller's list together with the entries added so far.
            delete_ProcessList(list);
            VUD_FREE(answer);
            return -1;
        }
        ++added;
    }
    VUD_FREE(answer);
    return added > 0 ? 0 : 2;
}

namespace {

// One progress answer. monitorProcess makes a new one for each poll, so no value of an earlier
// answer carries over.
struct Progress {
    uint32_t processId = 0;
    nfDate startDate{};
    uint32_t value32 = 0;
    uint64_t bytes = 0;
    uint8_t state = 0;
    uint8_t reason = 0;
    uint8_t percent = 0;
    uint16_t interval = 3;
};

// The remote-operation part of the restore record: the state and reason
// are kept in its fourth and fifth flag bytes.
void storeAll(rCallBackData *rec, const Progress &p, uint64_t increment) {
    if (rec == nullptr)
        return;
    rec->remoteOpCode = p.processId;
    rec->remoteOpDate = p.startDate;
    rec->remoteOpSize = increment;
    rec->percentDone = p.percent;
    rec->remoteOpFlag4 = p.state;
    rec->remoteOpFlag5 = p.reason;
}

// Leaves the process number and start date alone, unlike storeAll; the closing and failed states
// use it.
void storeProgress(rCallBackData *rec, const Progress &p, uint64_t increment) {
    if (rec == nullptr)
        return;
    rec->remoteOpSize = increment;
    rec->percentDone = p.percent;
    rec->remoteOpFlag4 = p.state;
    rec->remoteOpFlag5 = p.reason;
}

// What one answer means for the monitor.
enum Outcome { CONTINUE, END };

// The callback can stop the monitor by answering 101, but only in states 1, 4 and 5. In the other
// states its answer is ignored, because the outcome is already fixed by the server.
Outcome restoreStep(monProcSpec_t *spec, const Progress &p, uint64_t increment,
                    uint64_t *reported, int *failedPolls, int *result) {
    rCallBackData *rec = spec->restoreRecord;
    auto cb = [&](int code, int rc, uint64_t value, int kind) {
        return spec->restoreCallback(code, rec, spec->cbData, rc, value, 0, kind);
    };
    uint64_t attribSize = rec && rec->attrib ? rec->attrib->objSize : 0;
    // Only failed polls in a row count; one answer with another state starts the count again.
    if (p.state < 6 || p.state > 8)
        *failedPolls = 0;
    switch (p.state) {
    case 1:
    case 4:
        storeAll(rec, p, increment);
        *reported = p.bytes;
        if (cb(48, 0, increment, 0) == 101) {
            *result = 101;
            return END;
        }
        return CONTINUE;
    case 5:
        // The state kept in the record makes code 15 go out once per stay in state 5. States 1 and
        // 4 overwrite it, so a later return to 5 is reported again. Without a record there is no
        // such memory, and each poll reports.
        if (rec && rec->remoteOpFlag4 == 5)
            return CONTINUE;
        if (rec)
            rec->remoteOpFlag4 = 5;
        if (cb(15, 0, p.bytes, 0) == 101) {
            *result = 101;
            return END;
        }
        return CONTINUE;
    case 2:
        // The record is filled before the callbacks, which receive it. The last increment goes out
        // as 48 first, then the closing codes 3 and 9.
        storeProgress(rec, p, increment);
        cb(48, 0, increment, 0);
        cb(3, 121, p.bytes, 1);
        cb(9, 0, attribSize, 1);
        *result = 0;
        return END;
    case 3:
        storeProgress(rec, p, increment);
        cb(48, 0, increment, 0);
        cb(4, 101, attribSize, 1);
        *result = 101;
        return END;
    case 6:
    case 7:
    case 8:
        storeProgress(rec, p, increment);
        *reported = p.bytes;
        cb(48, 0, increment, 0);
        // With a reason the monitor ends at once. Without one it waits for a later answer to bring
        // it: polls 1 to 19 continue, and the 20th ends with 131. The counter moves only while the
        // reason is 0.
        if (p.reason == 0 && ++*failedPolls < FAILED_POLLS_WITHOUT_REASON)
            return CONTINUE;
        *result = p.reason != 0 ? p.reason : RC_NO_REASON;
        cb(4, *result, attribSize, 1);
        return END;
    default:
        return CONTINUE;
    }
}

// Like restoreStep, but reports through status and progress records and the transaction block,
// which may be null. A 101 from the callback stops the monitor in states 1, 4, 5, 9 and 10.
Outcome backupStep(monProcSpec_t *spec, const Progress &p, uint64_t increment, uint64_t *reported,
                   bool *reportedOnce9, bool *reportedOnce10, int *result) {
    TxnBlock *txn = spec->txnBlock;
    uint8_t opType = spec->remoteOp ? spec->remoteOp->operationType : 0;
    auto cb = [&](int code, void *block) {
        return spec->backupCallback(code, block, spec->cbData);
    };
    monProgressRecord_t record{34, p.processId, p.startDate, p.value32, increment,
                               p.percent, p.state, p.reason};
    txnStatusReport_t status{};
    status.statusValue = opType;
    auto abortOn = [&](int answer) {
        if (answer == 101) {
            *result = 101;
            return END;
        }
        return CONTINUE;
    };
    switch (p.state) {
    case 1: {
        status.statusKind = opType;
        // Both callbacks run even if the first answers 101; either answer is enough to stop.
        int a = cb(83, &status);
        int b = cb(67, &record);
        *reported = p.bytes;
        return abortOn(a == 101 ? a : b);
    }
    case 2:
        cb(67, &record);
        // The block must hold the final result before codes 68, 69 and 65 carry it to the
        // callback.
        if (txn) {
            txn->txnRc = 0;
            txn->txnType = opType;
            txn->bytesCompressed = p.bytes;
            txn->bytesUncompressed = p.bytes;
            txn->bytesTotal = p.bytes;
        }
        cb(68, txn);
        cb(69, txn);
        cb(65, txn);
        *result = 0;
        return END;
    case 3:
        cb(67, &record);
        if (txn) {
            txn->txnRc = 101;
            txn->txnType = opType;
        }
        cb(68, txn);
        cb(66, txn);
        *result = 101;
        return END;
    case 4:
        status.statusKind = 10;
        return abortOn(cb(83, &status));
    case 5:
        // A txnRc of 1 marks state 5 as reported, so code 70 is not repeated on later polls.
        // Without a block it goes out on each poll.
        if (txn && txn->txnRc == 1)
            return CONTINUE;
        if (txn)
            txn->txnRc = 1;
        return abortOn(cb(70, txn));
    case 6:
    case 7:
    case 8:
        // Ends on the first failed answer; the wait for a reason in restoreStep has no counterpart
        // here.
        cb(67, &record);
        *result = p.reason != 0 ? p.reason : RC_NO_REASON;
        if (txn) {
            txn->txnRc = *result;
            txn->txnType = opType;
        }
        cb(68, txn);
        cb(66, txn);
        return END;
    case 9: {
        // Reported once for the whole monitor run: the flag lives in monitorProcess and is not
        // cleared when the state changes. State 10 works the same way with its own flag.
        if (*reportedOnce9)
            return CONTINUE;
        *reportedOnce9 = true;
        status.statusKind = 12;
        int a = cb(83, &status);
        int b = cb(67, &record);
        return abortOn(a == 101 ? a : b);
    }
    case 10:
        if (*reportedOnce10)
            return CONTINUE;
        *reportedOnce10 = true;
        status.statusKind = 13;
        return abortOn(cb(83, &status));
    default:
        return CONTINUE;
    }
}

} // namespace

// Blocks until the operation ends, a callback stops it or a request fails. The token is not
// copied, so spec->remoteOp has to stay valid throughout.
int monitorProcess(monProcSpec_t *spec) {
    Sess_o *session = spec->session;
    uint16_t interval = 3;
    uint64_t reported = 0;
    int failedPolls = 0;
    bool once9 = false, once10 = false;
    const uint8_t emptyToken[1] = {0};
    const uint8_t *token = spec->remoteOp ? spec->remoteOp->procToken : emptyToken;
    for (;;) {
        // The delay comes before the request, so even a finished operation is noticed only after 3
        // seconds at the default factor. The session lock is not held while waiting, which lets
        // others use the session.
        psThreadDelay(interval * monPollMillisecondsPerSecond);
        // Held over the request, its answer and the callbacks, so the callbacks run with the
        // session locked.
        session->sessLock(GETLOCK);
        Progress p;
        int rc = cuSendRemoteOpProgress(session, token);
        if (rc == 0)
            rc = cuGetRemoteOpProgressResp(session, &p.processId, &p.startDate, &p.value32,
                                           &p.bytes, &p.state, &p.reason, &p.percent,
                                           &p.interval);
        if (rc != 0) {
            session->sessLock(FREELOCK);
            TRACE(TR_NAS, "monitorProcess: progress request failed, rc = %d\n", rc);
            // 121 counts as a normal end and gives 0; no callback is told about a failed request.
            return rc == 121 ? 0 : rc;
        }
        // The server sets the pace for the next poll; 0 falls back to 3 seconds.
        interval = p.interval != 0 ? p.interval : 3;
        // With 100, 250 and 250 bytes in successive state 1 answers the increments are 100, 150
        // and 0. A total below the reported one also gives 0, since the unsigned difference would
        // wrap to a huge value.
        uint64_t increment = reported == 0 ? p.bytes : (p.bytes > reported ? p.bytes - reported : 0);
        int result = 0;
        Outcome outcome = CONTINUE;
        // A restore callback takes precedence if both are set. With neither, only the end states
        // matter, and a failure without a reason ends at once with 131.
        if (spec->restoreCallback)
            outcome = restoreStep(spec, p, increment, &reported, &failedPolls, &result);
        else if (spec->backupCallback)
            outcome = backupStep(spec, p, increment, &reported, &once9, &once10, &result);
        else if (p.state == 2)
            outcome = END;
        else if (p.state == 3)
            outcome = END, result = 101;
        else if (p.state >= 6 && p.state <= 8)
            outcome = END, result = p.reason != 0 ? p.reason : RC_NO_REASON;
        // Released on the way out as well as before the next delay, whatever the outcome.
        session->sessLock(FREELOCK);
        if (outcome == END)
            return result;
    }
}
