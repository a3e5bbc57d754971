// The tasklet: its lock, its prompts and status line, and the restore
// progress callback with one handler per code.
#include "taskstatus/tasklet_status.h"

#include <cassert>
#include <cstring>
#include <ctime>
#include <new>
#include <string>

#include "fileio/corr_table.h"
#include "fileio/file_attrib.h"
#include "fileio/net_attrib.h"
#include "foundation/global_rc.h"
#include "foundation/guarded_memory.h"
#include "foundation/path_utils.h"
#include "messages/messages.h"
#include "messages/trace.h"
#include "platform/numeric_conversions.h"
#include "session/session_object.h"
#include "taskstatus/journal_client.h"
#include "taskstatus/rc_log.h"
#include "taskstatus/status_block.h"
#include "taskstatus/task_status.h"
#include "taskstatus/tasklet_msg.h"
#include "taskstatus/tasklet_support.h"
#include "verbs/verb_services.h"

// Turns the progress codes of a running restore into messages for the task that shows them, and
// keeps the counters and the one-object status line that go with them. A callback enters through
// ccRestStatusCallbackInterface, takes the tasklet's lock, runs one handler chosen by the code and
// leaves through endCallback. Notices are handed to the task's queue and not touched again, while
// questions go through prompt, which waits, after which the handler reads the answer and deletes
// the message. Handlers run with the lock held, and waiting or message handling drops it for a
// while. The returned number tells the restore how to go on.
static const char trSrcFile[] = __FILE_NAME__;

namespace {

using tasklet::copyBounded;
using tasklet::S;

// The modification time of attributes as a packed date.
void attribDate(const Attrib *a, nfDate *out) {
    // The date is in local time, because localtime_r applies the time zone of the process.
    time_t t = static_cast<time_t>(a->dep.mtime);
    struct tm tm;
    localtime_r(&t, &tm);
    dateConvert(&tm, out);
}

// The catalogue text of a status line, or null for "leave the text".
unsigned statusLineMessage(uint16_t id, uint32_t kind, bool *empty) {
    *empty = false;
    // There are three outcomes: a catalogue number to show, 0 with empty set to blank the line,
    // and 0 with empty false to keep the text already shown. Id 4 with kind 2 blanks the line,
    // while id 4 with kind 9 leaves it alone.
    switch (id) {
    case 0: *empty = true; return 0;
    case 1: return 11576;
    case 2: return 11577;
    case 3: return 11578;
    case 4:
        // Id 4 is the one status whose text also depends on kind. A kind outside 1 to 5, such as
        // 0, keeps the current text.
        switch (kind) {
        case 1: return 11584;
        case 2: *empty = true; return 0;
        case 3: return 11586;
        case 4: return 11587;
        case 5: return 11585;
        default: return 0;
        }
    case 5: return 11579;
    case 6: return 11580;
    case 13: return 15298;
    case 14: return 1180;
    case 15: return 1182;
    case 17: return 24016;
    case 18: return 310;
    case 30: return 1756;
    case 31: return 1757;
    case 32: return 1758;
    case 33: return 1759;
    default: return 0;
    }
}

// Compares whole values and does not test bits, so a combination such as 0x60 matches neither 0x20
// nor 0x40 and gets the default 13013.
unsigned statusValueMessage(uint32_t value) {
    switch (value) {
    case 0x20: case 0x20000: return 13008;
    case 0x40: case 0x40000: return 13004;
    case 0x80: return 13009;
    case 0x100: return 13010;
    case 0x200: return 13006;
    case 0x1000: return 13005;
    case 0x2000: return 13007;
    case 0x4000: return 13012;
    case 0x8000: return 13011;
    case 0x10000: return 13003;
    case 0x200000: return 13014;
    default: return 13013;
    }
}

} // namespace

// Writes one audit line naming an object, provided the setting reaches the minimum. The callers
// here pass a minimum of 1, so a setting of 0 writes nothing.
void LogMessageToAuditLog(uint32_t setting, uint32_t minimum, unsigned msgNumber, const char *fs,
                          const char *hl, const char *ll) {
    if (setting < minimum)
        return;
    // nlMessage hands back the formatted text through the pointer, and it must be released with
    // VUD_FREE. If the pointer stays null there is nothing to log or free.
    char *text = nullptr;
    nlMessage(&text, msgNumber, S(fs), S(hl), S(ll));
    if (text != nullptr) {
        LogAuditMsg(text);
        VUD_FREE(text);
    }
}

// Plain function that the restore can call with the tasklet as its opaque user pointer. userData
// must really point to a ZolTaskletStatus, since the cast cannot check it. A null pointer gets
// 140, the same answer the handlers give after an ordinary notice.
int ccRestStatusCallbackInterface(int code, rCallBackData *data, void *userData, int rc,
                                  uint64_t value, double microseconds, int kind) {
    auto *tasklet = static_cast<ZolTaskletStatus *>(userData);
    if (tasklet == nullptr)
        return 140;
    return tasklet->ccRestStatusCallbackRoutine(code, data, rc, value, microseconds, kind);
}

// The task and the session are kept as pointers and are not freed by the destructor, so both must
// outlive the tasklet. The mutex guards the tasklet's fields, and promptCond is a separate
// condition used just to wait for answers.
ZolTaskletStatus::ZolTaskletStatus(ZolTaskStatus *task, Sess_o *s)
    : lock_(pkCreateMutex()), promptCond{}, session(s), taskStatus(task) {
    pkInitCb(&promptCond, 0);
}

// The lock and the condition go away here, so no callback may still be running and no question may
// still be waiting.
ZolTaskletStatus::~ZolTaskletStatus() {
    if (lock_ != nullptr)
        pkDestroyMutex(lock_);
    pkDeleteCb(&promptCond);
}

// A tasklet whose mutex could not be created has a null lock_, and then locking and unlocking do
// nothing.
void ZolTaskletStatus::ccLock() {
    if (lock_ != nullptr)
        pkAcquireMutex(lock_);
}

void ZolTaskletStatus::ccUnlock() {
    if (lock_ != nullptr)
        pkReleaseMutex(lock_);
}

// Starts a new counting period: the counters are differences since the last clear, which the task
// adds to its own totals. The state of the current object (objectBytesDone, statusMsgId,
// mediaWait) is left alone, so its percentage carries on across a clear. No lock is taken here.
void ZolTaskletStatus::ccClearDeltas() {
    objectsInspected = objectsProcessed = objectsSubfile = objectsFailed = 0;
    objectsFailedFlagged = objectsDeleted = journalObjects = 0;
    transferTime = 0;
    bytesTransferred = 0;
    promptTime = 0;
    for (int i = 0; i < 4; i++) {
        lanFreeBytes[i] = 0;
        dedupBytes[i] = 0;
    }
    bytesSent = 0;
    objectsAssigned = objectsExpired = objectsUpdated = objectsRebound = 0;
    bytesCompressed = bytesUncompressed = bytesSubfileBase = 0;
    cacheAdded = cacheExamined = 0;
    // The two cache states restart at 1, not at 0 like the counters around them.
    cacheAddState = cacheExamineState = 1;
    bytesInspected = 0;
    bytesTotal = 0;
}

// Must be called with the lock held, and returns with it held. It is released while the task
// handles messages, so that code run from there can take it. Values read from the tasklet before
// the call may therefore be out of date afterwards.
void ZolTaskletStatus::ccHandleMessages() {
    ccUnlock();
    taskStatus->HandleMessages();
    ccLock();
}

// Blocks until the message has been answered. The caller holds the lock and gets it back, but it
// is free during the wait so that other threads can use the tasklet meanwhile.
void ZolTaskletStatus::ccProcessTaskletMsgNow(ZolTaskletMsg *msg) {
    if (taskStatus->ccIsThreaded()) {
        ccUnlock();
        taskStatus->ccPostWake();
        for (;;) {
            // If the mutex cannot be taken, the loop pauses and tries again. Giving up would let
            // the caller delete a message that another thread may still be about to answer.
            if (pkAcquireMutex(promptCond.mutex) != 0) {
                psThreadDelay(1000);
                continue;
            }
            // awaitAnswer belongs to the message while the condition belongs to the tasklet, so
            // being woken does not prove that this message was answered. The flag is read before
            // the wait and again after it, and that alone ends the loop.
            bool waiting = msg->awaitAnswer != 0;
            if (waiting) {
                // A post that arrived before this thread began to wait is remembered in posted, so
                // the wait is skipped and the wake-up is not lost. The time limit makes the loop
                // look at awaitAnswer again even if no post comes.
                if (!promptCond.posted)
                    pkTimedWaitCb(&promptCond, 1000);
                promptCond.posted = 0;
                waiting = msg->awaitAnswer != 0;
            }
            pkReleaseMutex(promptCond.mutex);
            if (!waiting)
                break;
        }
        // The tasklet's lock is taken again after the condition's mutex has been released, so this
        // thread does not hold one while waiting for the other.
        ccLock();
    } else {
        // Without a second thread nobody else would answer, so this thread runs the task's message
        // handling itself.
        ccHandleMessages();
    }
    // Time spent on answers is summed apart from the other counters and is cleared with them by
    // ccClearDeltas.
    promptTime += msg->answerTime;
}

int ZolTaskletStatus::queue(ZolTaskletMsg *msg) {
    return taskStatus->ccAddToMsgQueue(msg);
}

// Asks a question and returns once it is settled. A result of 0 means msg->answer can be read, and
// another value is the queue's error, which the handlers pass on as their answer. Either way the
// message still belongs to the caller, who deletes it.
int ZolTaskletStatus::prompt(ZolTaskletMsg *msg) {
    // The flag has to be set before the message is queued. Set later, it could overwrite the
    // clearing done by a fast answer, and the wait would not end.
    msg->awaitAnswer = 1;
    if (taskStatus->msgQueue == nullptr) {
        // Answered at once, in this thread.
        queue(msg);
        msg->awaitAnswer = 0;
        return 0;
    }
    int rc = queue(msg);
    if (rc != 0) {
        // Not queued: nobody will answer it.
        msg->awaitAnswer = 0;
        return rc;
    }
    ccProcessTaskletMsgNow(msg);
    return 0;
}

void ZolTaskletStatus::clearChangeMask() {
    if (miniStat != nullptr)
        miniStat->changeMask = 0;
}

// Makes the given object the current one in the status line. The mask is emptied first and gets
// its flag last, so it ends up holding MINISTAT_NEW_OBJECT and nothing left over from the previous
// object.
void ZolTaskletStatus::newObjectInMiniStat(const char *fs, const char *hl, const char *ll,
                                           uint64_t size) {
    if (miniStat == nullptr)
        return;
    miniStat->changeMask = 0;
    copyBounded(miniStat->fileSpace, sizeof miniStat->fileSpace, strCheckRoot(fs, hl));
    copyBounded(miniStat->highLevel, sizeof miniStat->highLevel, hl);
    copyBounded(miniStat->lowLevel, sizeof miniStat->lowLevel, ll);
    miniStat->objectSize = size;
    miniStat->percentDone = 0;
    miniStat->changeMask |= MINISTAT_NEW_OBJECT;
}

// Queues a filled message, or drops it (102) when filling it failed.
int ZolTaskletStatus::sendFilled(ZolTaskletMsg *msg, bool failed) {
    // After this call the caller must not use msg: it has either been deleted or handed to the
    // queue.
    if (failed) {
        delete msg;
        return 102;
    }
    queue(msg);
    return 140;
}

// Without a status block the result is -1, which matches none of the kinds the callers test for
// (5, 6 and 22).
int ZolTaskletStatus::opKind() const {
    ZolStatusBlock *b = taskStatus->ccGetStatusBlock();
    return b != nullptr ? static_cast<int>(b->opKind) : -1;
}

// The id is stored before the check for a status line, because ccMsgRestoring compares statusMsgId
// to avoid setting the same text again.
void ZolTaskletStatus::SetStatusMsg(uint16_t statusId, uint32_t value, uint32_t kind) {
    statusMsgId = statusId;
    if (miniStat == nullptr)
        return;
    // With thread tracing on, the line shows the thread's name after a blank in place of the
    // status text. The size passed is one less because the blank takes the first byte.
    if (TR_THREAD) {
        miniStat->statusText[0] = ' ';
        tasklet::tidName(miniStat->statusText + 1, sizeof miniStat->statusText - 1);
        return;
    }
    // Id 7 is printed as two catalogue messages, a lead-in and the one chosen by value. The text
    // of the status line stays as it was.
    if (statusId == 7) {
        nlprintf(11568);
        nlprintf(statusValueMessage(value));
        return;
    }
    // Blanking and keeping the text both come back as number 0, so empty must be looked at before
    // the number.
    bool empty = false;
    unsigned number = statusLineMessage(statusId, kind, &empty);
    if (empty) {
        miniStat->statusText[0] = '\0';
        return;
    }
    if (number == 0)
        return;
    char *text = nullptr;
    nlMessage(&text, number);
    if (text != nullptr) {
        copyBounded(miniStat->statusText, sizeof miniStat->statusText, text);
        VUD_FREE(text);
    }
}

// Entry for every callback code. The lock taken here is released by endCallback, so a new case
// must set result and break rather than return, or the lock would stay held.
int ZolTaskletStatus::ccRestStatusCallbackRoutine(int code, rCallBackData *d, int rc,
                                                  uint64_t value, double microseconds, int kind) {
    ccLock();
    // Only the low 16 bits select the handler, so 0x10003 is treated as code 3.
    code &= 0xFFFF;
    // Code 15 raises mediaWait and code 2 leaves it up, so that the next object can be shown as
    // waiting for media. Another code puts the line back to processing. In the sequence 15, 2, 10,
    // code 2 shows the media wait and code 10 ends it.
    if (mediaWait == 1 && code != 2) {
        mediaWait = 0;
        SetStatusMsg(TSL_PROCESSING, 0, 0);
    }
    int result = 140;
    // A null record is replaced by an empty static one, so handlers can read its fields without
    // testing the record itself. The text pointers in it may still be null, which is why traces
    // and joined paths pass them through S.
    static rCallBackData empty{};
    rCallBackData *r = d != nullptr ? d : &empty;
    switch (code) {
    case 1: result = ccMsgStartRs(r); break;
    case 2: result = ccMsgRestoring(r); break;
    case 3: case 52: result = ccMsgRestored(code, r); break;
    case 4: case 44: result = ccMsgFailedRs(code, r, rc); break;
    case 5: case 51: result = ccMsgFileExists(code, r, rc); break;
    case 6: result = ccMsgDiskFull(r, rc); break;
    case 7: result = ccMsgAccessDenied(r, rc); break;
    case 8: result = ccMsgWaitRs(r); break;
    case 9: result = ccMsgFinished(rc); break;
    case 10: case 48: result = ccMsgWakeup(code, r, value, microseconds, kind); break;
    case 11: case 36: case 12: case 14: result = ccMsgFailedNotice(code, r); break;
    case 13: result = ccMsgDirRest(r, rc); break;
    // The flag is raised after the reset above, so a second code 15 in a row still ends with
    // mediaWait at 1.
    case 15: mediaWait = 1; result = ccMsgPlain(TMSG_WAITING); break;
    case 16:
        SetStatusMsg(TSL_WAIT_FOR_FILES, 0, 0);
        // Assigned and not or-ed in, so that other change flags are dropped while the restore
        // waits for files.
        if (miniStat != nullptr)
            miniStat->changeMask = MINISTAT_WAIT_FOR_FILES;
        TRACE(TR_GENERAL, "Waiting for restore files from the server...\n");
        result = ccMsgPlain(TMSG_WAIT_FOR_FILES);
        break;
    case 17: case 26: case 27: case 28: case 40: case 46: case 90: case 92:
        result = ccMsgPromptOnly(code, r);
        break;
    case 94: result = ccMsgYesNoResponse(r); break;
    case 18: result = ccMsgFilesProcessed(r); break;
    case 19: result = ccMsgNullSymlink(r); break;
    case 20: case 21: case 22: case 23: case 24: result = ccMsgReopenRs(code, r); break;
    case 30: result = ccMsgBackupSetGetVolume(r); break;
    // One handler serves both groups: 37 and 39 are questions that wait for an answer, and the
    // others are counted notices.
    case 35: case 45: case 49: case 50: case 91: case 93: case 37: case 39:
        result = ccMsgNamedPrompt(code, r, value);
        break;
    case 41: result = ccMsgMissingComponent(r, rc); break;
    case 47: result = ccMsgRemoteOperation(r); break;
    case 83: case 86: result = ccMsgEncName(code, r, rc); break;
    case 84: result = ccMsgKeyRs(r); break;
    case 85: result = ccMsgEncNotAuthorized(r); break;
    case 87: result = ccMsgLanFreeStats(r); break;
    case 88: result = ccMsgStatusMessage(r); break;
    default:
        // An unknown code is traced and then answered with 140 like an ordinary notice, so it does
        // not stop the restore.
        TRACE(TR_GENERAL, "Invalid msg type %d\n", code);
        result = 140;
        break;
    }
    return endCallback(result);
}

// The end of every callback: an unthreaded task shows its messages (and
// answers its questions) in this thread, an abort overrides the answer,
// and the lock goes.
int ZolTaskletStatus::endCallback(int result) {
    if (!taskStatus->ccIsThreaded())
        ccHandleMessages();
    // The abort is checked after the messages were handled, so one requested while a question was
    // being answered already takes effect in this callback. It replaces whatever the handler
    // returned.
    if (taskStatus->ccDidUserAbort() == 1)
        result = 101;
    ccUnlock();
    return result;
}

int ZolTaskletStatus::ccMsgStartRs(rCallBackData *) {
    clearChangeMask();
    int k = opKind();
    // Kinds 5 and 22 are traced as a restore and others, including -1 for no status block, as a
    // retrieve. The queued message is the same for both.
    TRACE(TR_GENERAL, "%s processing starting...\n", (k == 5 || k == 22) ? "Restore" : "Retrieve");
    SetStatusMsg(TSL_STARTING, 0, 0);
    return ccMsgPlain(TMSG_RESTORE_START);
}

// Queues a message that carries nothing but its kind. As in the other handlers, the allocation
// does not throw: a failure becomes result 102, so no exception for it leaves while the lock is
// held.
int ZolTaskletStatus::ccMsgPlain(uint16_t msgKind) {
    auto *msg = new (std::nothrow) ZolTaskletMsg(this, msgKind);
    if (msg == nullptr)
        return 102;
    queue(msg);
    return 140;
}

// Marks the start of an object. It queues no message and just prepares the status line and the
// per-object byte count that ccMsgWakeup builds on.
int ZolTaskletStatus::ccMsgRestoring(rCallBackData *d) {
    TRACE(TR_AUDIT, "Restoring ==> %s%s%s\n", S(d->destFs), S(d->destHl), S(d->destLl));
    if (miniStat != nullptr) {
        uint64_t size = d->attrib != nullptr ? d->attrib->objSize : 0;
        newObjectInMiniStat(d->destFs, d->destHl, d->destLl, size);
        // Values above 3 are shown as kind 0, so the status line gets 0 to 3.
        miniStat->objectKind = d->deltaFile <= 3 ? d->deltaFile : 0;
        // ccMsgWakeup computes a percentage only for objects marked here, so those smaller than
        // percentThreshold show none.
        miniStat->showPercent = size >= percentThreshold ? 1 : 0;
    }
    objectBytesDone = 0;
    // During a media wait this text is set for each new object. Otherwise the processing text is
    // set only when another status was showing, which saves a catalogue lookup per object.
    if (mediaWait == 1)
        SetStatusMsg(TSL_MEDIA_WAIT, 0, 0);
    else if (statusMsgId != TSL_PROCESSING)
        SetStatusMsg(TSL_PROCESSING, 0, 0);
    return 140;
}

// The kind says which totals the bytes belong to: 1 adds to both the tasklet and the current
// object, 2 to the object alone, 3 to the tasklet alone. The tasklet totals are kept even when
// there is no status line.
int ZolTaskletStatus::ccMsgWakeup(int code, rCallBackData *d, uint64_t bytes, double microseconds,
                                  int kind) {
    if (kind == 1 || kind == 3) {
        bytesTransferred += bytes;
        transferTime += microseconds;
    }
    if (miniStat == nullptr)
        return 140;
    clearChangeMask();
    if (miniStat->showPercent == 1) {
        if (kind == 1 || kind == 2) {
            objectBytesDone += bytes;
            // The size check keeps a zero size away from the division. With a size of 1000 and two
            // calls of 250 bytes, Percent64 is given 250 and then 500 out of 1000.
            miniStat->percentDone = miniStat->objectSize == 0
                                        ? 0
                                        : static_cast<uint32_t>(
                                              Percent64(objectBytesDone, miniStat->objectSize));
            miniStat->changeMask |= MINISTAT_NEW_PERCENT;
        } else if (code == 48) {
            // Code 48 brings running totals and not increments, so the counters are replaced, and
            // the percentage is taken from the record.
            bytesTransferred = bytes;
            objectBytesDone = bytes;
            miniStat->percentDone = d->percentDone;
        }
    }
    return 140;
}

// Tells the journal about a restored active version and its parent
// directory; a failed notice ends the notices of that journal connection.
static void notifyJournal(rCallBackData *d) {
    // A missing session gives empty server and node names, and missing attributes give a time and
    // flags of 0, so the notice is still sent.
    Sess_o *s = d->session;
    const char *server = s != nullptr ? S(s->sessGetString(34)) : "";
    const char *node = s != nullptr ? S(s->sessGetString(38)) : "";
    auto *journal = static_cast<Comm_p *>(d->journalHandle);
    uint32_t time = d->attrib != nullptr ? static_cast<uint32_t>(d->attrib->dep.mtime) : 0;
    uint16_t flags = d->attrib != nullptr ? d->attrib->attrFlags : 0;
    // For "/home", "/ann" and "/notes.txt" the first notice names "/home/ann/notes.txt" and the
    // second, for the parent, "/home/ann".
    std::string path = std::string(S(d->destFs)) + S(d->destHl) + S(d->destLl);
    if (jnlNotify(journal, server, node, path.c_str(), time, flags, deleteRestoreEntry, 0) != 0) {
        // Clearing the handle in the record is what stops further notices, since ccMsgRestored
        // tests it. The parent is not tried after a failure here.
        d->journalHandle = nullptr;
        return;
    }
    std::string parent = std::string(S(d->destFs)) + S(d->destHl);
    if (jnlNotify(journal, server, node, parent.c_str(), time, flags, 0, 0) != 0)
        d->journalHandle = nullptr;
}

// The name (or, with access, the access name) of a file-space id in a
// server file-space table, copied under the table's lock; false without a
// table, for id 0 and for an id the table does not hold.
static bool tableFsName(corrSTable_t *table, uint32_t fsId, bool access, std::string *out) {
    if (table == nullptr || fsId == 0)
        return false;
    bool found = false;
    // A result of 0 means the lock was obtained, and it is released below only in that case.
    int locked = table->ctLockTable(table);
    _CorrSInfo *item = table->ctFindItem(table, fsId, nullptr);
    if (item != nullptr) {
        const char *name =
            access ? table->ctGetFsAccess(table, item) : table->ctGetFilespaceName(table, item);
        // The name is copied into the string before the table is unlocked, because the pointer
        // leads into data the table looks after. An entry without a name counts as not found and
        // leaves out unchanged.
        if (name != nullptr) {
            *out = name;
            found = true;
        }
    }
    if (locked == 0)
        table->ctUnlockTable(table);
    return found;
}

// The source path shown with a prompt: the name of the record's file space
// in the task's table followed by the high-level name (a file space "/"
// adds nothing), or the high-level name alone.
static std::string promptSourcePath(corrSTable_t *table, rCallBackData *d) {
    // With the file space "/home" and the high-level name "/ann" the result is "/home/ann", and
    // with "/" it is "/ann", which avoids a doubled slash. The low-level name is not included.
    std::string fsName;
    if (!tableFsName(table, d->fsId, false, &fsName) || fsName == "/")
        return S(d->srcHl);
    return fsName + S(d->srcHl);
}

// Records a finished object: audit line, journal notice, counters, then the message. The counters
// are raised before the message is allocated, so the object counts as processed even if the result
// is 102.
int ZolTaskletStatus::ccMsgRestored(int code, rCallBackData *d) {
    // Kind 5 is audited as 1655 and kind 6 as 1656. Other kinds leave no audit line here.
    int k = opKind();
    if (k == 5)
        LogMessageToAuditLog(d->auditLogSetting, 1, 1655, d->destFs, d->destHl, d->destLl);
    else if (k == 6)
        LogMessageToAuditLog(d->auditLogSetting, 1, 1656, d->destFs, d->destHl, d->destLl);
    TRACE(TR_AUDIT, "Restored ==> %s%s%s\n", S(d->destFs), S(d->destHl), S(d->destLl));
    if (d->activeVersion == 1 && d->journalHandle != nullptr)
        notifyJournal(d);
    objectsInspected++;
    objectsProcessed++;

    int result = 140;
    auto *msg = new (std::nothrow) ZolTaskletMsgRestored(this, TMSG_RESTORED);
    if (msg == nullptr) {
        result = 102;
    } else if (code == 52) {
        // Code 52 reports the destination name alone, without source, size or object type.
        msg->restoredKind = 52;
        if (msg->ccSetFullName(d->destFs, d->destHl, d->destLl) != 0) {
            delete msg;
            result = 102;
        } else {
            queue(msg);
        }
    } else {
        // The source's file-space text: the record's, else the access name
        // of the record's file space in the task's server file-space table.
        std::string access;
        // srcFs may point into access, so that string has to live until the source name has been
        // set in the message.
        const char *srcFs = S(d->srcFsName);
        if (srcFs[0] == '\0' && tableFsName(taskStatus->ccGetCorrTable(), d->fsId, true, &access))
            srcFs = access.c_str();
        const char *adjusted = strCheckRoot(srcFs, d->srcHl);
        msg->size = d->attrib != nullptr ? d->attrib->objSize : 0;
        // The type is the low three bits of the attribute flags: flags of 0x2B give type 3.
        msg->objectType =
            d->attrib != nullptr ? static_cast<uint8_t>(d->attrib->attrFlags & 0x07) : 0;
        msg->restoreMode = d->deltaFile;
        msg->restoreFlags = d->hasDest;
        msg->restoredKind = static_cast<int16_t>(code);
        // The checks stop at the first failure, and the half-filled message is then deleted and
        // not queued.
        if (msg->ccSetSrcFullName(adjusted, d->srcHl, d->srcLl) != 0 ||
            msg->ccSetFullName(d->destFs, d->destHl, d->destLl) != 0 ||
            ZolTaskletMsg::ccSetString(d->rebootTempName, &msg->extraText) != 0) {
            delete msg;
            result = 102;
        } else {
            queue(msg);
        }
    }
    // Cleared whether or not the message was queued, so that the temporary name of this object
    // does not go out with the next one.
    d->rebootTempName[0] = '\0';
    return result;
}

// Handles a failed or skipped object. With code 44 srcFsName alone names the object, while code 4
// uses the three destination parts.
int ZolTaskletStatus::ccMsgFailedRs(int code, rCallBackData *d, int rc) {
    clearChangeMask();
    objectsInspected++;
    // Return code 159 is a skip: the object counts as inspected but not as failed, and neither the
    // return-code log nor the global code is touched. The message is still queued.
    if (rc == 159) {
        if (code == 44)
            TRACE(TR_AUDIT, "Skipped ==> %s\n", S(d->srcFsName));
        else
            TRACE(TR_AUDIT, "Skipped ==> %s%s%s\n", S(d->destFs), S(d->destHl), S(d->destLl));
    } else {
        if (code == 44)
            TRACE(TR_AUDIT, "Failed ==> %s\n", S(d->srcFsName));
        else
            TRACE(TR_AUDIT, "Failed ==> %s%s%s\n", S(d->destFs), S(d->destHl), S(d->destLl));
        TRACE(TR_GENERAL, "     Failed rc = %d\n", rc);
        objectsFailed++;
        // Only the log and the global return code use the mapped value. For code 4 with rc 2 they
        // work from 960, while the message still carries 2.
        int mapped = rc;
        if (code == 4) {
            if (taskStatus->ccGetObjectLogDest() == 31)
                nlprintf(11122);
            if (rc == 2)
                mapped = 960;
        }
        uint16_t number = ZolRCMap::ccMap(mapped);
        GlobalRC::Instance()->set(number);
        if (code == 4)
            ZolRCLog::ccLog(session, taskStatus->ccGetObjectLogDest(), number, mapped,
                            strCheckRoot(d->destFs, d->destHl), d->destHl, d->destLl, 1, __LINE__);
        else
            ZolRCLog::ccLog(session, taskStatus->ccGetObjectLogDest(), number, mapped,
                            d->srcFsName, rc == 5825 ? d->destFs : nullptr, nullptr, 1, __LINE__);
    }
    auto *msg = new (std::nothrow) ZolTaskletMsgFailed(this, code == 44 ? TMSG_OBJECT_FAILED
                                                                        : TMSG_RESTORE_FAILED);
    if (msg == nullptr)
        return 102;
    msg->rc = rc;
    // failedRc differs from rc in one case: 167 is given as 951, with rc itself still 167.
    msg->failedRc = static_cast<uint32_t>(rc == 167 ? 951 : rc);
    int bad;
    if (code == 4) {
        // The single bars run all three setters even if one fails, and bad is non-zero if at least
        // one did.
        bad = ZolTaskletMsg::ccSetString(d->messageText, &msg->messageText) |
              ZolTaskletMsg::ccSetString(d->srcFsName, &msg->objectText) |
              msg->ccSetFullName(d->destFs, d->destHl, d->destLl);
    } else if (rc == 5825 || rc == 5827 || rc == 5832) {
        // For these three codes the record's fields change roles: srcFsName fills the file-space
        // part of the name and destFs the high-level part.
        bad = msg->ccSetFullName(d->srcFsName, d->destFs, d->destLl) |
              ZolTaskletMsg::ccSetString(d->srcFsName, &msg->objectText);
    } else {
        bad = ZolTaskletMsg::ccSetString(d->srcFsName, &msg->objectText);
    }
    return sendFilled(msg, bad != 0);
}

// Fills the two dates and sizes of a file-exists or access-denied message:
// the server's copy from the record, the local file from the destination.
static void fillDatesAndSizes(ZolTaskletMsgFileError *msg, rCallBackData *d) {
    // Without attributes both dates and sizes stay as the message was built, and the local file is
    // not looked up.
    if (d->attrib == nullptr)
        return;
    attribDate(d->attrib, &msg->date1);
    msg->size = d->attrib->objSize;
    Attrib local{};
    if (d->destSpec != nullptr && fioGetAttrib(d->destSpec, &local, 0) == 0) {
        attribDate(&local, &msg->date2);
        msg->size2 = local.objSize;
    } else {
        // When the local file cannot be read, its date becomes the earliest possible one and its
        // size 0, so the second pair is still filled in.
        dateSetMinusInfinite(&msg->date2);
        msg->size2 = 0;
    }
}

// Decides what happens when the destination already exists. Replace mode 1 asks the user, 2 and 4
// answer 141 at once, and other modes answer 142 with an audit line.
int ZolTaskletStatus::ccMsgFileExists(int code, rCallBackData *d, int rc) {
    TRACE(TR_AUDIT, "File Exists ==> %s%s%s\n", S(d->destFs), S(d->destHl), S(d->destLl));
    auto *msg = new (std::nothrow) ZolTaskletMsgFileError(this, TMSG_FILE_EXISTS);
    if (msg == nullptr) {
        objectsInspected++;
        return 102;
    }
    msg->errorKind = static_cast<int16_t>(code);
    msg->presetMode = d->replaceMode;
    msg->applyToAll = d->inUse;
    msg->skipAllSet = d->skipAllDenied;
    if (d->attrib != nullptr)
        msg->attribFlags = static_cast<int16_t>(d->attrib->attrFlags);
    msg->rc = rc;
    if (msg->ccSetFullName(d->destFs, d->destHl, d->destLl) != 0) {
        delete msg;
        objectsInspected++;
        return 102;
    }
    // The local file's attributes and the source path are gathered only for a question, which
    // saves the file lookup when the mode already decides.
    if (d->replaceMode == 1) {
        fillDatesAndSizes(msg, d);
        std::string source = promptSourcePath(taskStatus->ccGetCorrTable(), d);
        if (ZolTaskletMsg::ccSetString(source.c_str(), &msg->errorText) != 0) {
            delete msg;
            objectsInspected++;
            return 102;
        }
        // The answer is read before the message is deleted. If the question could not be queued,
        // the queue's error takes its place.
        int q = prompt(msg);
        int answer = q != 0 ? q : msg->answer;
        delete msg;
        if (answer == 142 || answer == 905)
            LogMessageToAuditLog(d->auditLogSetting, 1, 1659, d->destFs, d->destHl, d->destLl);
        // After 141 or 904 the object is not counted here, since ccMsgRestored and ccMsgFailedRs
        // count the ones they report and it would be counted twice.
        if (answer != 141 && answer != 904)
            objectsInspected++;
        return answer;
    }
    // The mode is read before queueing, so the answer rests on the value the message was given.
    // The message is not used after it is queued.
    uint8_t mode = d->replaceMode;
    queue(msg);
    if (mode == 2 || mode == 4)
        return 141;
    LogMessageToAuditLog(d->auditLogSetting, 1, 1659, d->destFs, d->destHl, d->destLl);
    objectsInspected++;
    return 142;
}

// Asks what to do with a destination that refuses access. Answers 143 and 904 return at once,
// without counting or logging, and the rest are counted as inspected and logged.
int ZolTaskletStatus::ccMsgAccessDenied(rCallBackData *d, int rc) {
    clearChangeMask();
    TRACE(TR_AUDIT, "Access Denied ==> %s%s%s\n", S(d->destFs), S(d->destHl), S(d->destLl));
    int answer;
    if (d->skipAllDenied == 1) {
        // Once the user has chosen to skip all such objects, 144 is answered without a question,
        // but the object is still counted and logged below.
        answer = 144;
    } else {
        auto *msg = new (std::nothrow) ZolTaskletMsgFileError(this, TMSG_ACCESS_DENIED);
        if (msg == nullptr)
            return 102;
        msg->presetMode = d->replaceMode;
        msg->applyToAll = d->inUse;
        msg->skipAllSet = d->skipAllDenied;
        msg->rc = rc;
        fillDatesAndSizes(msg, d);
        std::string source = promptSourcePath(taskStatus->ccGetCorrTable(), d);
        if (msg->ccSetFullName(d->destFs, d->destHl, d->destLl) != 0 ||
            ZolTaskletMsg::ccSetString(source.c_str(), &msg->errorText) != 0) {
            delete msg;
            return 102;
        }
        int q = prompt(msg);
        answer = q != 0 ? q : msg->answer;
        delete msg;
        if (answer == 143 || answer == 904)
            return answer;
    }
    objectsInspected++;
    cuLogEvent(taskStatus->ccGetObjectLogDest(), d->session, 14007, S(d->destFs), S(d->destHl),
               S(d->destLl));
    return answer;
}

// Handles a full disk, and with rc 431 a reached quota, which differs in the traced text and the
// logged event. The event is logged before the question, so it is on record whatever the answer.
int ZolTaskletStatus::ccMsgDiskFull(rCallBackData *d, int rc) {
    clearChangeMask();
    TRACE(TR_AUDIT, "%s ==> %s%s%s\n", rc == 431 ? "Quota reached" : "Disk Full", S(d->destFs),
          S(d->destHl), S(d->destLl));
    cuLogEvent(taskStatus->ccGetObjectLogDest(), d->session, rc == 431 ? 14997 : 14009,
               S(d->destFs), S(d->destHl), S(d->destLl));
    auto *msg = new (std::nothrow) ZolTaskletMsgFailedPrompt(this, TMSG_DISK_FULL);
    if (msg == nullptr)
        return 102;
    msg->rc = rc;
    msg->failedRc = static_cast<uint32_t>(rc);
    if (ZolTaskletMsg::ccSetString(d->messageText, &msg->messageText) != 0 ||
        ZolTaskletMsg::ccSetString(d->srcFsName, &msg->objectText) != 0 ||
        msg->ccSetFullName(d->destFs, d->destHl, d->destLl) != 0) {
        delete msg;
        return 102;
    }
    int q = prompt(msg);
    int answer = q != 0 ? q : msg->answer;
    // A retried object is left out of the failure counts, because its outcome is still open. The
    // flag is read here because the message is deleted next.
    if (msg->retried != 1) {
        objectsFailed++;
        objectsInspected++;
    }
    delete msg;
    return answer;
}

int ZolTaskletStatus::ccMsgWaitRs(rCallBackData *d) {
    TRACE(TR_AUDIT, "Wait for Tape ==> %s%s%s\n", S(d->destFs), S(d->destHl), S(d->destLl));
    auto *msg = new (std::nothrow) ZolTaskletMsgWait(this, TMSG_RESTORE_WAIT);
    if (msg == nullptr)
        return 102;
    int bad;
    // With this trace on, the thread's name takes the place of the object name in the message.
    if (TR_TID) {
        char name[80];
        tasklet::tidName(name, sizeof name);
        bad = msg->ccSetFullName(name, "", "");
    } else {
        bad = msg->ccSetFullName(d->destFs, d->destHl, d->destLl);
    }
    // The results are collected with or, so one check below covers the name and both texts.
    bad |= ZolTaskletMsg::ccSetString(d->waitText1, &msg->waitText1);
    bad |= ZolTaskletMsg::ccSetString(d->waitText2, &msg->waitText2);
    if (bad != 0) {
        delete msg;
        return 102;
    }
    msg->waitFlag = 1;
    msg->waitReason = d->waitKind;
    int q = prompt(msg);
    int answer = q != 0 ? q : msg->answer;
    delete msg;
    return answer;
}

int ZolTaskletStatus::ccMsgFinished(int rc) {
    auto *msg = new (std::nothrow) ZolTaskletMsg(this, TMSG_RESTORE_FINISHED);
    if (msg == nullptr)
        return 102;
    msg->rc = rc;
    queue(msg);
    return 140;
}

// Codes 11, 36 (data unavailable or skipped), 12 (read-only) and 14 (size
// exceeded).
int ZolTaskletStatus::ccMsgFailedNotice(int code, rCallBackData *d) {
    // Each code has its own return code for the message: 11 gives 14, 36 gives 40, 12 gives 106
    // and 14 gives 166. Callback code 14 and return code 14 are thus two different things.
    clearChangeMask();
    objectsFailed++;
    uint16_t kind;
    int rc;
    const char *fs, *hl, *ll;
    // Codes 11 and 36 name the source and count only a failure. Codes 12 and 14 name the
    // destination and count the object as inspected too.
    if (code == 11 || code == 36) {
        kind = code == 11 ? TMSG_DATA_UNAVAILABLE : TMSG_DATA_SKIPPED;
        rc = code == 11 ? 14 : 40;
        fs = d->srcFsName;
        hl = d->srcHl;
        ll = d->srcLl;
        TRACE(TR_AUDIT, code == 11 ? "Data Unavailable ==> %s%s%s\n" : "Data Skipped ==> %s%s%s\n",
              S(fs), S(hl), S(ll));
        cuLogEvent(taskStatus->ccGetObjectLogDest(), d->session, code == 11 ? 14035 : 14988, S(fs),
                   S(hl), S(ll));
    } else {
        objectsInspected++;
        kind = code == 12 ? TMSG_READ_ONLY : TMSG_SIZE_EXCEEDED;
        rc = code == 12 ? 106 : 166;
        fs = d->destFs;
        hl = d->destHl;
        ll = d->destLl;
        TRACE(TR_AUDIT, code == 12 ? "File Read Only ==> %s%s%s\n" : "Size Exceeded ==> %s%s%s\n",
              S(fs), S(hl), S(ll));
        cuLogEvent(taskStatus->ccGetObjectLogDest(), d->session, code == 12 ? 14007 : 14025, S(fs),
                   S(hl), S(ll));
    }
    // Code 12 is the one that answers 142, as ccMsgFileExists does when a file is not to be
    // replaced. The other three answer 140.
    int done = code == 12 ? 142 : 140;
    auto *msg = new (std::nothrow) ZolTaskletMsgFailed(this, kind);
    // For codes 11 and 36 a lost message is not treated as an error, so the restore goes on with
    // 140. The other two report 102.
    if (msg == nullptr)
        return (code == 11 || code == 36) ? 140 : 102;
    msg->rc = rc;
    msg->failedRc = static_cast<uint32_t>(rc);
    if (code == 12 && d->attrib != nullptr)
        msg->attribFlags = static_cast<int16_t>(d->attrib->attrFlags);
    if (ZolTaskletMsg::ccSetString(d->messageText, &msg->messageText) != 0 ||
        ZolTaskletMsg::ccSetString(d->srcFsName, &msg->objectText) != 0 ||
        msg->ccSetFullName(fs, hl, ll) != 0) {
        delete msg;
        return (code == 11 || code == 36) ? 140 : 102;
    }
    queue(msg);
    return done;
}

int ZolTaskletStatus::ccMsgDirRest(rCallBackData *d, int rc) {
    TRACE(TR_AUDIT, "Directory Restored (?\?\?) ==> %s%s%s\n", S(d->destFs), S(d->destHl),
          S(d->destLl));
    auto *msg = new (std::nothrow) ZolTaskletMsgName(this, TMSG_DIR_RESTORE);
    if (msg == nullptr)
        return 102;
    msg->rc = rc;
    return sendFilled(msg, msg->ccSetFullName(d->destFs, d->destHl, d->destLl) != 0);
}

int ZolTaskletStatus::ccMsgPromptOnly(int code, rCallBackData *) {
    uint16_t kind;
    // The default stands for codes 90 and 92, the two others the dispatcher sends here. A new code
    // needs its own case, or it would ask for a backup deletion.
    switch (code) {
    case 17: kind = TMSG_RESTART_NOT_POSSIBLE; break;
    case 26: kind = TMSG_RESTARTABLE_26; break;
    case 27: kind = TMSG_RESTARTABLE_27; break;
    case 28: kind = TMSG_RESTARTABLE_28; break;
    case 40: kind = TMSG_REBOOT_WARNING; break;
    case 46: kind = TMSG_ARCHIVE_DELETE_CONFIRM; break;
    default: kind = TMSG_BACKUP_DELETE_CONFIRM; break; // 90, 92
    }
    auto *msg = new (std::nothrow) ZolTaskletMsgPrompt(this, kind);
    if (msg == nullptr)
        return 102;
    int q = prompt(msg);
    int answer = q != 0 ? q : msg->answer;
    delete msg;
    return answer;
}

// The question has no text of its own in the message, so the text is put in the status line first.
// Without a status line there is nowhere to show it, and the result is 131.
int ZolTaskletStatus::ccMsgYesNoResponse(rCallBackData *d) {
    if (miniStat == nullptr)
        return 131;
    // An empty text leaves the line as it is, and the question is asked under what is already
    // shown.
    if (d->messageText != nullptr && d->messageText[0] != '\0') {
        clearChangeMask();
        copyBounded(miniStat->statusText, sizeof miniStat->statusText, d->messageText);
    }
    auto *msg = new (std::nothrow) ZolTaskletMsgPrompt(this, TMSG_YES_NO);
    if (msg == nullptr)
        return 102;
    int q = prompt(msg);
    int answer = q != 0 ? q : msg->answer;
    delete msg;
    return answer;
}

int ZolTaskletStatus::ccMsgFilesProcessed(rCallBackData *d) {
    auto *msg = new (std::nothrow) ZolTaskletMsgFilesProcessed(this, TMSG_FILES_PROCESSED);
    if (msg == nullptr)
        return 102;
    msg->filesProcessed = d->filesProcessed;
    queue(msg);
    return 140;
}

int ZolTaskletStatus::ccMsgNullSymlink(rCallBackData *d) {
    auto *msg = new (std::nothrow) ZolTaskletMsgName(this, TMSG_EMPTY_SYMLINK);
    if (msg == nullptr)
        return 102;
    return sendFilled(msg, msg->ccSetFullName(d->destFs, d->destHl, d->destLl) != 0);
}

int ZolTaskletStatus::ccMsgReopenRs(int code, rCallBackData *d) {
    clearChangeMask();
    // This call comes before the allocation, so the status changes even if the message cannot be
    // created. Its kind of 0 is replaced below once the substate is known.
    SetStatusMsg(TSL_REOPEN, 0, 0);
    auto *msg = new (std::nothrow) ZolTaskletMsgReopen(this, TMSG_RESTORE_REOPEN);
    if (msg == nullptr)
        return 102;
    // Indexed by code minus 20, so 20 gives 1, 21 gives 5, 22 gives 3, 23 gives 2 and 24 gives 4.
    // Sending another code here means extending the table, or the index would run past its end.
    static const int16_t substates[] = {1, 5, 3, 2, 4};
    int16_t sub = substates[code - 20];
    msg->substate = sub;
    SetStatusMsg(TSL_REOPEN, 0, static_cast<uint32_t>(sub));
    // Only code 21 carries a text, so for the other codes nothing can fail here.
    bool failed = code == 21 && ZolTaskletMsg::ccSetString(d->reopenText, &msg->reopenText) != 0;
    return sendFilled(msg, failed);
}

// Asks for the next volume of a backup set and copies the reply into the record. If the question
// could not be queued, the record keeps its old values.
int ZolTaskletStatus::ccMsgBackupSetGetVolume(rCallBackData *d) {
    auto *msg = new (std::nothrow) ZolTaskletMsgBackupset(this, TMSG_BACKUPSET_VOLUME);
    if (msg == nullptr)
        return 102;
    if (msg->volume == nullptr) {
        delete msg;
        return 102;
    }
    // The name is emptied before asking, so that a name still empty afterwards shows that no
    // volume was given. That case clears the record's volume and returns 101, the same result as
    // an abort.
    msg->volume->volumeName[0] = '\0';
    msg->volume->volumeOrder = d->volumeOrder;
    msg->volume->volumeNumber = d->volumeNumber;
    int q = prompt(msg);
    int answer;
    if (q != 0) {
        answer = q;
    } else if (msg->volume->volumeName[0] == '\0') {
        d->volumeName[0] = '\0';
        d->volumeOrder = 0;
        d->volumeNumber = 0;
        answer = 101;
    } else {
        // The reply is copied out while the message still exists, since it is reached through the
        // message that is deleted below.
        d->volumeKind = msg->volume->volumeKind;
        copyBounded(d->volumeName, sizeof d->volumeName, msg->volume->volumeName);
        d->volumeOrder = msg->volume->volumeOrder;
        d->volumeNumber = msg->volume->volumeNumber;
        answer = 140;
    }
    delete msg;
    return answer;
}

// Codes 35, 45, 49, 50, 91 and 93 (objects deleted, expired, grouped or
// updated: notices) and 37, 39 (questions naming the file space).
int ZolTaskletStatus::ccMsgNamedPrompt(int code, rCallBackData *d, uint64_t value) {
    uint16_t kind;
    switch (code) {
    case 35: kind = TMSG_ARCHIVE_DELETE; break;
    case 37: kind = TMSG_DEST_LARGER; break;
    case 39: kind = TMSG_RESTORE_WARNING; break;
    case 45: kind = TMSG_BACKUP_EXPIRE; break;
    case 49: kind = TMSG_DELETE_GROUP; break;
    case 50: kind = TMSG_RETENTION_EVENT; break;
    default: kind = TMSG_BACKUP_DELETE; break; // 91, 93
    }
    // These two name just the file space and change no counters. Code 37 also passes the
    // callback's value on as the size.
    if (code == 37 || code == 39) {
        auto *msg = new (std::nothrow) ZolTaskletMsgNamePrompt(this, kind);
        if (msg == nullptr)
            return 102;
        if (code == 37)
            msg->size = value;
        if (msg->ccSetFullName(d->destFs, "", "") != 0) {
            delete msg;
            return 102;
        }
        int q = prompt(msg);
        int answer = q != 0 ? q : msg->answer;
        delete msg;
        return answer;
    }
    // Codes 35, 91 and 93 count as processed and deleted, 49 as deleted only, 45 as expired and 50
    // as updated. The counts are raised first and stand even if the message fails.
    objectsInspected++;
    if (code == 35 || code == 91 || code == 93) {
        objectsProcessed++;
        objectsDeleted++;
    } else if (code == 45) {
        objectsExpired++;
    } else if (code == 49) {
        objectsDeleted++;
    } else if (code == 50) {
        objectsUpdated++;
    }
    // Expired objects are audited as 1657 and deleted backups as 1658. Codes 35, 49 and 50 leave
    // no audit line here.
    if (code == 45)
        LogMessageToAuditLog(d->auditLogSetting, 1, 1657, d->destFs, d->destHl, d->destLl);
    else if (code == 91 || code == 93)
        LogMessageToAuditLog(d->auditLogSetting, 1, 1658, d->destFs, d->destHl, d->destLl);
    uint64_t size = d->attrib != nullptr ? d->attrib->objSize : 0;
    newObjectInMiniStat(d->destFs, d->destHl, d->destLl, size);
    auto *msg = new (std::nothrow) ZolTaskletMsgNamePrompt(this, kind);
    if (msg == nullptr)
        return 102;
    msg->size = size;
    return sendFilled(msg, msg->ccSetFullName(d->destFs, d->destHl, d->destLl) != 0);
}

int ZolTaskletStatus::ccMsgMissingComponent(rCallBackData *d, int rc) {
    // The dispatcher must pass 646 for this code. In a build without assertions rc is otherwise
    // unused, and the message is given the constant.
    assert(rc == 646);
    (void)rc;
    clearChangeMask();
    TRACE(TR_AUDIT, "Failed ==> %s\n", S(d->messageText));
    objectsFailed++;
    objectsInspected++;
    auto *msg = new (std::nothrow) ZolTaskletMsgFailed(this, TMSG_MISSING_COMPONENT);
    if (msg == nullptr)
        return 102;
    msg->rc = 646;
    msg->failedRc = 646;
    return sendFilled(msg, ZolTaskletMsg::ccSetString(d->messageText, &msg->messageText) != 0);
}

int ZolTaskletStatus::ccMsgRemoteOperation(rCallBackData *d) {
    auto *msg = new (std::nothrow) ZolTaskletMsgRemoteOperation(this, TMSG_REMOTE_OPERATION);
    if (msg == nullptr)
        return 102;
    // The values are matched to the structure by position, so their order must follow the
    // declaration of RemoteOp. Swapping two texts would still compile.
    tasklet::RemoteOp op{d->remoteOpCode, d->remoteOpDate, d->remoteOpRecord,
                         {d->remoteOpFlag1, d->remoteOpFlag2, d->remoteOpFlag3, d->remoteOpFlag4,
                          d->remoteOpFlag5},
                         d->remoteOpSize,
                         {d->srcFsName, d->srcHl, d->srcLl, d->destFs, d->destHl, d->destLl,
                          d->remoteOpText1, d->remoteOpText2}};
    return sendFilled(msg, tasklet::fillRemoteOperation(msg, op) != 0);
}

// Codes 83 (wrong key) and 86 (checksum of an encrypted object skipped).
int ZolTaskletStatus::ccMsgEncName(int code, rCallBackData *d, int rc) {
    auto *msg = new (std::nothrow)
        ZolTaskletMsgName(this, code == 83 ? TMSG_WRONG_KEY : TMSG_ENC_SKIP_CHECKSUM);
    if (msg == nullptr)
        return 102;
    msg->rc = rc;
    return sendFilled(msg,
                      msg->ccSetFullName(strCheckRoot(d->destFs, d->destHl), d->destHl, d->destLl) != 0);
}

int ZolTaskletStatus::ccMsgKeyRs(rCallBackData *d) {
    assert(d->encryptionKey != nullptr);
    TRACE(TR_AUDIT, "Wait for Key ==> %s%s%s\n", S(d->destFs), S(d->destHl), S(d->destLl));
    auto *msg = new (std::nothrow) ZolTaskletMsgKey(this, TMSG_RESTORE_KEY);
    if (msg == nullptr)
        return 102;
    // The message receives the record's own pointers, so the answer can be written straight into
    // the caller's key buffer. They need to stay valid until prompt returns, and the message is
    // deleted right after that.
    msg->keyBuffer = d->encryptionKey;
    msg->keyFileSpace = d->destFs;
    msg->keyHighLevel = d->destHl;
    msg->keyLowLevel = d->destLl;
    int q = prompt(msg);
    int answer = q != 0 ? q : msg->answer;
    delete msg;
    return answer;
}

int ZolTaskletStatus::ccMsgEncNotAuthorized(rCallBackData *d) {
    TRACE(TR_AUDIT, "Not Authorized to use encryption ==> %s%s%s\n", S(d->srcFsName), S(d->srcHl),
          S(d->srcLl));
    // The object moves from processed to failed. If nothing was processed since the last clear,
    // the difference becomes -1, which the task's total takes in as a subtraction.
    objectsFailed++;
    objectsProcessed--; // read as signed when the task adds the deltas
    auto *msg = new (std::nothrow) ZolTaskletMsgEncNotAuthorized(this, TMSG_ENC_NOT_AUTHORIZED);
    if (msg == nullptr)
        return 102;
    msg->objFileSpace = d->srcFsName;
    msg->objHighLevel = d->srcHl;
    msg->objLowLevel = d->srcLl;
    // The answer is not used, and the result is 140 either way. Asking instead of queueing keeps
    // the record's name pointers in use only until this call returns.
    prompt(msg);
    delete msg;
    return 140;
}

int ZolTaskletStatus::ccMsgLanFreeStats(rCallBackData *d) {
    auto *msg = new (std::nothrow) ZolTaskletMsgLanFreeStats(this, TMSG_LANFREE_STATS);
    if (msg == nullptr)
        return 102;
    // The order of the four counters is fixed: bytes sent, bytes received, data sent, data
    // received. The reader of the message finds them by index alone.
    msg->lanFreeCounters[0] = d->lfBytesSent;
    msg->lanFreeCounters[1] = d->lfBytesRecv;
    msg->lanFreeCounters[2] = d->lfDataSent;
    msg->lanFreeCounters[3] = d->lfDataRecv;
    return queue(msg);
}

// Shows a ready-made text both in the status line and as a message. Without a status line it
// returns 131 and queues nothing.
int ZolTaskletStatus::ccMsgStatusMessage(rCallBackData *d) {
    if (miniStat == nullptr)
        return 131;
    clearChangeMask();
    copyBounded(miniStat->statusText, sizeof miniStat->statusText, d->messageText);
    auto *msg = new (std::nothrow) ZolTaskletMsgStatus(this, TMSG_STATUS);
    if (msg == nullptr)
        return 102;
    // Id 16 has no entry in statusLineMessage, so the text travels in the message itself and was
    // put in the status line directly.
    msg->statusId = 16;
    return sendFilled(msg, ZolTaskletMsg::ccSetString(d->messageText, &msg->statusText) != 0);
}
