// Progress callbacks of the space-management commands.
#include "hsm/migration/progress_callbacks.h"

#include "hsm/common/hsm_global_cb.h"

// Turns the events of a migration transaction into console messages, trace lines and counts in the
// shared hsmStatVar record. InitMigrCallbackData fills the user record beforehand; MigrNotifyFunc
// then takes one event code per call, hands the item to that code's handler and returns an answer
// to the transaction. The start handler resets the indicator state in the record, the statistics
// handler advances it, and the sent, committed and failed handlers report how the object fared.
// When a handled event ends in the go-on answer, the keyboard is looked at for the user's stop.
void cgInitRecallStatus(clcRecallCallBackData_t *record) {
    if (record == nullptr)
        return;
    // Two fields are set here; the title, the sizes and the progress timer keep what the record
    // already held.
    record->progressLevel = HSMGlobalCB::GetHsmCB()->verbose ? 4 : 0;
    record->keyboardTimer = nullptr;
}

// ---------------------------------------------------------------------------
// The migration transaction's progress callback.

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "backup/txn_block.h"
#include "fileio/file_attrib.h"
#include "fileio/file_spec.h"
#include "foundation/dates.h"
#include "foundation/guarded_memory.h"
#include "foundation/number_format.h"
#include "hsm/common/hsm_check_session.h"
#include "hsm/common/hsm_startup.h"
#include "messages/messages.h"
#include "messages/trace.h"
#include "options/error_reports.h"
#include "options/global_options.h"
#include "options/option_files_access.h"
#include "platform/console_keys.h"
#include "platform/file_primitives.h"

static const char trSrcFile[] = __FILE_NAME__;

// HSM_STAT_BYTES_SENT is the last pair of words, 13 and 14, so the record must hold at least 15
// words. A new count placed behind it needs this check moved along.
static_assert(HSM_STAT_BYTES_SENT + 1 < sizeof(hsmStat_t) / sizeof(uint32_t),
              "the byte counts fit the statistics record");

// word is the first of two 32-bit words. The copy goes through memcpy because a pair may start at
// an odd index: word 9 lies 36 bytes into the counters, which is no multiple of 8, so a direct
// 64-bit access could be misaligned.
uint64_t hsmStatGet64(unsigned word) {
    uint64_t value = 0;
    memcpy(&value, &hsmStatVar.counter[word], sizeof value);
    return value;
}

// Read, add and write back are separate steps without a lock, so two threads adding to the same
// word need their own ordering.
void hsmStatAdd64(unsigned word, uint64_t value) {
    uint64_t sum = hsmStatGet64(word) + value;
    memcpy(&hsmStatVar.counter[word], &sum, sizeof sum);
}

double hsmStatGetSendTime() {
    double value = 0;
    memcpy(&value, &hsmStatVar.counter[HSM_STAT_SEND_TIME], sizeof value);
    return value;
}

namespace {

void addSendTime(double value) {
    double sum = hsmStatGetSendTime() + value;
    memcpy(&hsmStatVar.counter[HSM_STAT_SEND_TIME], &sum, sizeof sum);
}

// Shown in turn, the dash runs left, middle, right, middle; the middle pattern stands twice so
// that it swings back instead of jumping.
const char *const indicatorPatterns[4] = {"<%02d%%> [-  ]", "<%02d%%> [ - ]", "<%02d%%> [  -]",
                                          "<%02d%%> [ - ]"};
constexpr int INDICATOR_WIDTH = 14;

const char *nz(const char *s) { return s != nullptr ? s : ""; }

// Borrowed pointers into the block's file spec, or empty literals: valid as long as the block is,
// and not to be freed.
struct Names {
    const char *fs, *hl, *ll;
};

// Gives three printable strings even without a block or file spec, so that callers can pass them
// to %s and std::string unchecked.
Names namesOf(const TxnBlock *block) {
    Names n{"", "", ""};
    if (block == nullptr || block->fileSpec == nullptr)
        return n;
    n.fs = nz(block->fileSpec->fs);
    // A root file system is blanked because hl follows directly: "/" with "/home" and "/a" would
    // otherwise show as "//home/a".
    if (strcmp(n.fs, "/") == 0)
        n.fs = "";
    n.hl = nz(block->fileSpec->hl);
    n.ll = nz(block->fileSpec->ll);
    return n;
}

// Starts a new line when the indicator would not fit after what was printed.
void breakLine(const ClcMigrCallbackData_t *record, int printed) {
    if (record->stdoutRedirected || record->screenColumns <= 0 || printed < 0)
        return;
    // The remainder is the cursor's column after wrapped lines. With 80 columns the limit is 66:
    // 147 printed characters leave column 67 and break the line, 146 leave 66 and do not.
    if (printed % record->screenColumns > record->screenColumns - INDICATOR_WIDTH)
        printf("\n");
}

// q, then q again: the user stops the migration.
bool userQuits(ClcMigrCallbackData_t *record) {
    // Without the verbose level, a console and a keyboard timer, no key is read at all, so a
    // redirected or quiet run cannot be stopped this way.
    if (record->progressLevel == 0 || record->stdoutRedirected || record->keyboardTimer == nullptr)
        return false;
    if (!dsHasTimerPopped(record->keyboardTimer))
        return false;
    return hsmUserQuitsTwice();
}

// The object's line: what is done to it, its size and its name.
int printObjectLine(const TxnBlock *block, const Names &n) {
    // Returns the characters printed by both messages, which breakLine needs to find the cursor's
    // column. A type not listed prints no action text, just the size and name.
    int printed = 0;
    switch (block->txnType) {
    case 1:
    case 23:
    case 21:
        // The low three bits of the object type choose between the two texts; the value 4 gets its
        // own.
        printed = nlprintf((fioObjType(&block->attrib) & 7) == 4 ? 11138 : 11124);
        break;
    case 2:
        printed = nlprintf(11127);
        break;
    case 4:
    case 31:
    case 32:
        printed = nlprintf(11126);
        break;
    case 5:
        printed = nlprintf(11128);
        break;
    case 6:
    case 24:
    case 25:
    case 28:
    case 29:
        printed = nlprintf(11125);
        break;
    case 7:
        printed = nlprintf(11129);
        break;
    case 8:
        printed = nlprintf(11130);
        break;
    case 9:
    case 26:
    case 27:
        printed = nlprintf(11131);
        break;
    case 30:
        printed = nlprintf(11132);
        break;
    default:
        break;
    }
    char size[40] = "";
    numFormatUint64ToString(block->attrib.objSize, size, sizeof size);
    int line = nlprintf(11167, size, n.fs, n.hl, n.ll);
    // A failed print returns a negative number and counts as zero, so that it does not shorten the
    // other part's length.
    return (printed > 0 ? printed : 0) + (line > 0 ? line : 0);
}

// The arguments must match the placeholders of the numbered message, as they are passed on
// unchecked. With both trace classes off, the text is not even formatted.
void traceMessage(unsigned number, ...) {
    if (!(TR_GENERAL || TR_SM))
        return;
    char *text = nullptr;
    va_list args;
    va_start(args, number);
    nlvsprintf(&text, number, args);
    va_end(args);
    TRACE(TR_GENERAL | TR_SM, "%s", nz(text));
    VUD_FREE(text);
}

int onStart(const TxnBlock *block, ClcMigrCallbackData_t *record) {
    TRACE(TR_ENTER | TR_DEBUG, "MigrNotifyFunc: start\n");
    if (record->progressLevel == 0)
        return RC_MIGR_CB_CONTINUE;
    // The counters and timers serve the indicator, which is not drawn into redirected output; each
    // object starts again from zero bytes and the first pattern.
    if (!record->stdoutRedirected) {
        record->shownBytes = 0;
        record->totalSize = block->attrib.objSize;
        record->indicatorStyle = 0;
        if (record->progressTimer != nullptr)
            dsStartTimer(record->progressTimer, 3);
        if (record->keyboardTimer != nullptr)
            dsStartTimer(record->keyboardTimer, 3);
    }
    if (block->retries != 0)
        nlprintf(11123, block->retries);
    if (block->txnType == TXN_TYPE_MIGRATE)
        return RC_MIGR_CB_CONTINUE; // its line comes when it is sent
    breakLine(record, printObjectLine(block, namesOf(block)));
    fflush(stdout);
    return RC_MIGR_CB_CONTINUE;
}

// Types 5, 7, 8, 9 and 27 raise their own count and return. The types that break out of the switch
// add their bytes and count as migrated; a type not listed changes no count.
void onCommitted(const TxnBlock *block) {
    Names n = namesOf(block);
    TRACE(TR_AUDIT, "Committed %s%s%s\r", n.fs, n.hl, n.ll);
    switch (block->txnType) {
    case 5:
    case 7:
        hsmStatVar.counter[HSM_STAT_DELETED]++;
        return;
    case 8:
        hsmStatVar.counter[HSM_STAT_REBOUND]++;
        return;
    case 9:
    case 27:
        hsmStatVar.counter[HSM_STAT_UPDATED]++;
        return;
    case 25:
    case 28:
    case 32: {
        // The path takes fs from the spec itself, so a "/" that namesOf blanks is kept. The
        // outcome of the removal affects the message alone: the object is counted as migrated
        // below either way.
        std::string full = std::string(nz(block->fileSpec ? block->fileSpec->fs : nullptr)) +
                           n.hl + n.ll;
        const char *how =
            psFileRemove(full.c_str(), nullptr) == 0 ? "Successful" : "Unsuccessful";
        nlprintf(11137, how, full.c_str());
        break;
    }
    case 1:
    case 2:
    case 4:
    case 6:
    case 21:
    case 23:
    case 24:
    case 29:
    case 30:
    case 31:
        break;
    default:
        return;
    }
    hsmStatAdd64(HSM_STAT_BYTES_PROCESSED, block->bytesProc);
    hsmStatAdd64(HSM_STAT_BYTES_SENT, block->bytesSent);
    hsmStatVar.counter[HSM_STAT_MIGRATED]++;
}

void onFailed(const TxnBlock *block, ClcMigrCallbackData_t *record) {
    Names n = namesOf(block);
    TRACE(TR_AUDIT, "Failed %s%s%s\r", n.fs, n.hl, n.ll);
    int rc = block->txnRc;
    // Code 185 is set apart from the failures: it returns before the failure counts and leaves
    // operandSucceeded as it was, and its message appears in verbose runs alone.
    if (rc == 185) {
        traceMessage(21958, n.fs, n.hl, n.ll, rc);
        if (record->progressLevel != 0)
            nlprintf(1115, n.fs, n.hl, n.ll);
        return;
    }
    // A failure is noted in three places: the shared statistics, this record's own count, and the
    // control block's flag for the current operand.
    hsmStatVar.counter[HSM_STAT_FAILED]++;
    record->failures++;
    HSMGlobalCB::GetHsmCB()->operandSucceeded = 0;
    nlfprintf(stdout, 1228, n.fs, n.hl, n.ll);
    traceMessage(21958, n.fs, n.hl, n.ll, rc);
    // The general failure line went to stdout; the reason for the listed codes goes to stderr, and
    // other codes are left to ProcessError2 with the full path.
    switch (rc) {
    case 12:
        nlfprintf(stderr, 1312);
        break;
    case 153:
        nlfprintf(stderr, 14037, n.fs, n.hl, n.ll);
        break;
    case 175:
        nlfprintf(stderr, 1136);
        break;
    case 800:
    case 803:
        nlfprintf(stderr, 9249, n.fs, n.hl, n.ll);
        break;
    case 801:
        nlfprintf(stderr, 9256, n.fs, n.hl, n.ll);
        break;
    case 859:
        nlfprintf(stderr, 9958, n.fs, n.hl, n.ll);
        break;
    default: {
        std::string full = std::string(n.fs) + n.hl + n.ll;
        ProcessError2(rc, record->session, full.c_str(), nullptr, nullptr, 0, trSrcFile, __LINE__);
        break;
    }
    }
}

void onStatistics(const _TimerMsg *msg, ClcMigrCallbackData_t *record) {
    TRACE(TR_ENTER, "MigrNotifyFunc: statistics\n");
    if (msg == nullptr)
        return;
    // Time and bytes are added before the verbose test below, so the totals are also right in a
    // quiet or redirected run.
    if (msg->timerKind == 16) {
        addSendTime(msg->timerMicroseconds);
        hsmStatAdd64(HSM_STAT_BYTES_TRANSFERRED, msg->timerBytes);
    }
    if (record->progressLevel == 0 || record->stdoutRedirected)
        return;
    // Kind 18 moves the indicator without touching the transfer total; kind 16 moves it just when
    // its object flag is 1. An object of size zero collects nothing.
    if (record->totalSize != 0 &&
        (msg->timerKind == 18 || (msg->timerKind == 16 && msg->timerObjectFlag == 1)))
        record->shownBytes += msg->timerBytes;
    if (record->progressTimer == nullptr || !dsHasTimerPopped(record->progressTimer))
        return;
    // With 500 of 2000 bytes shown this gives 25. The zero test avoids a division by zero, and the
    // cap at 99 keeps the number to two digits even when the shown bytes reach or pass the total.
    uint64_t percent = record->totalSize != 0 ? record->shownBytes * 100 / record->totalSize : 0;
    if (percent > 99)
        percent = 99;
    printf(indicatorPatterns[record->indicatorStyle & 3], static_cast<int>(percent));
    record->indicatorStyle = static_cast<uint16_t>((record->indicatorStyle + 1) & 3);
    doBackSpace(INDICATOR_WIDTH, 0);
    // The indicator has no newline, so a line-buffered console would hold it back without the
    // flush.
    fflush(stdout);
}

void onProcessed(const TxnBlock *block, const ClcMigrCallbackData_t *record) {
    Names n = namesOf(block);
    TRACE(TR_AUDIT, "Processed %s%s%s\r", n.fs, n.hl, n.ll);
    traceMessage(21959, n.fs, n.hl, n.ll);
    // The count belongs to the shared statistics, not to this record. It is raised in quiet runs
    // too, while the message comes at 500, 1000 and so on in verbose ones.
    uint32_t count = ++hsmStatVar.counter[HSM_STAT_PROCESSED];
    if (record->progressLevel != 0 && count % 500 == 0) {
        char text[40] = "";
        numFormatUint64ToString(count, text, sizeof text);
        nlprintf(1898, text);
    }
}

void onSent(const TxnBlock *block, ClcMigrCallbackData_t *record) {
    TRACE(TR_ENTER, "MigrNotifyFunc: sent\n");
    if (record->progressLevel == 0)
        return;
    // Cleared so that bytes sent for the indicator after this point are counted from zero.
    record->shownBytes = 0;
    Names n = namesOf(block);
    // A nonzero code prints its reason and returns, so neither the object's line nor the sent
    // message follows.
    if (block->txnRc != 0) {
        switch (block->txnRc) {
        case 153:
            nlprintf(11117);
            break;
        case 155:
            nlprintf(1360);
            break;
        case 152:
            nlprintf(11116);
            break;
        default:
            nlprintf(11122);
            break;
        }
        traceMessage(21956, n.fs, n.hl, n.ll, block->txnRc);
        return;
    }
    // The line that onStart held back for this type; the other types had theirs at the start.
    if (block->txnType == TXN_TYPE_MIGRATE)
        breakLine(record, printObjectLine(block, n));
    if (optionsP != nullptr && optionsP->hsmmultiserver == 1)
        nlprintf(11666, nz(optfile::serverName(optionsP)));
    else
        nlprintf(11119);
}

int onMediaWait(const TxnBlock *block, ClcMigrCallbackData_t *record) {
    TRACE(TR_ENTER, "MigrNotifyFunc: media wait\n");
    Names n = namesOf(block);
    TRACE(TR_AUDIT, "Wait for Tape ==> %s%s%s\n", n.fs, n.hl, n.ll);
    if (block->txnRc != 0) {
        nlprintf(1114);
        return RC_MIGR_CB_CONTINUE;
    }
    std::string full = std::string(n.fs) + n.hl + n.ll;
    record->mountAnswer = ciDoMountPrompt(full.c_str(), "N/A", "N/A", 0, 0);
    // The check works on a local pointer, and the record takes it over once the check succeeds. On
    // failure the record keeps its old session and the check's code becomes the callback's answer.
    Sess_o *session = record->session;
    int rc = HsmCheckSession(&session, SESS_NO_POLICY, nullptr, 0, nullptr, 0);
    if (rc != 0)
        return rc;
    record->session = session;
    return record->mountAnswer;
}

} // namespace

void InitMigrCallbackData(ClcMigrCallbackData_t *record, int full) {
    if (record == nullptr)
        return;
    HSMGlobalCB *cb = HSMGlobalCB::GetHsmCB();
    if (full) {
        record->progressLevel = cb->verbose ? 4 : 0;
        // A pointer to the one shared record, while the console settings below are copies: a later
        // change in the control block does not reach them.
        record->stats = &hsmStatVar;
        record->totalSize = 0;
        record->shownBytes = 0;
        record->spare1 = 0;
        record->spare2 = 0;
        record->spare3 = 0;
        record->spare4 = 0;
        record->failures = 0;
        record->stdoutRedirected = cb->stdoutRedirected;
        record->screenRows = cb->screenRows;
        record->screenColumns = cb->screenColumns;
        record->mountAnswer = RC_MIGR_CB_CONTINUE;
        record->indicatorStyle = 0;
        record->progressTimer = dsCreateTimer();
        record->keyboardTimer = dsCreateTimer();
    }
    record->session = cb->threadSession();
}

int MigrNotifyFunc(int code, void *item, void *userData) {
    auto *record = static_cast<ClcMigrCallbackData_t *>(userData);
    if (record == nullptr)
        return RC_MIGR_CB_CONTINUE;
    // For code 67 the item is a _TimerMsg, so block must not be dereferenced there; that case
    // casts item again.
    auto *block = static_cast<TxnBlock *>(item);
    // These codes may come without an item. With any other code a null item is traced and answered
    // like an unknown code, which lets the handlers use block unchecked.
    if (block == nullptr && code != 67 && code != 71 && code != 72 && code != 73 && code != 80 &&
        code != 81 && code != 82) {
        traceMessage(21960, code);
        return MIGR_CB_UNKNOWN_CODE;
    }
    int answer = RC_MIGR_CB_CONTINUE;
    switch (code) {
    case 64:
        answer = onStart(block, record);
        break;
    case 65:
        onCommitted(block);
        break;
    case 66:
        onFailed(block, record);
        break;
    case 67:
        onStatistics(static_cast<const _TimerMsg *>(item), record);
        break;
    case 68:
        onProcessed(block, record);
        break;
    case 69:
        onSent(block, record);
        break;
    case 70:
        answer = onMediaWait(block, record);
        break;
    case 71:
        break;
    case 72:
        printf("\n");
        fflush(stdout);
        break;
    case 80:
        printf("\n");
        break;
    case 73:
        nlprintf(11025, block != nullptr ? nz(block->txnReopenText) : "");
        fflush(stdout);
        break;
    case 81:
        nlprintf(11551);
        break;
    case 82:
        nlprintf(11552);
        break;
    default:
        traceMessage(21960, code);
        return MIGR_CB_UNKNOWN_CODE;
    }
    // The keyboard is asked after a go-on answer alone, so that a mount refusal or a session error
    // is not replaced by the quit code. Code 71 has no work of its own but still gets here.
    if (answer == RC_MIGR_CB_CONTINUE && userQuits(record))
        return RC_MIGR_CB_QUIT;
    return answer;
}

bool hsmUserQuitsTwice() {
    unsigned char key = 0;
    if (!psKeyhit(&key) || (key != 'q' && key != 'Q'))
        return false;
    nlprintf(11350);
    // The second key replaces the first, so any other key here means the command goes on.
    key = psGetkey();
    return key == 'q' || key == 'Q';
}
