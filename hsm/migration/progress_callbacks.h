// Progress callbacks of the space-management commands: the migration
// transaction's (MigrNotifyFunc) and the recall restore objects'
// (RecallNotifyFunc, in stub_restore.h), with their user records.  Both
// count into the commands' statistics record, print numbered messages,
// show a percentage indicator when the console allows it and let the user
// stop the command by pressing q twice.
#pragma once

#include <cstdint>

struct Sess_o;
struct hsmStat_t;

// The user record of MigrNotifyFunc.
struct ClcMigrCallbackData_t {
    hsmStat_t *stats;
    uint64_t totalSize;
    uint64_t shownBytes;
    uint8_t progressLevel; // 4 when the command runs verbose, else 0
    uint32_t spare1;
    uint32_t spare2;
    int32_t stdoutRedirected;
    int32_t mountAnswer; // the last mount-prompt answer, 140 at first
    int32_t failures;    // failed objects of this command
    void *progressTimer;
    uint16_t indicatorStyle; // 0 to 3: the next indicator pattern
    int32_t screenRows;
    int32_t screenColumns;
    void *keyboardTimer;
    uint32_t spare3;
    uint32_t spare4;
    Sess_o *session; // the calling thread's server session
};

// With full nonzero: fills the record from the control block and makes its
// two timers.  Always: the session becomes the calling thread's (or none).
// Null is ignored.
// Whether the user typed q at the console and, asked (11350), q again:
// the stop of a migration or recall run by its progress callback.
bool hsmUserQuitsTwice();

void InitMigrCallbackData(ClcMigrCallbackData_t *record, int full);

// The progress callback of the migration transaction: item is the object's
// TxnBlock, or the _TimerMsg of code 67.  140 to go on, 101 when the user
// quits, 131 for a code it does not handle, or the media wait's answer.
int MigrNotifyFunc(int code, void *item, void *record);

// The answers of MigrNotifyFunc: go on, the user quits, a code it does not
// handle.
constexpr int RC_MIGR_CB_CONTINUE = 140;
constexpr int RC_MIGR_CB_QUIT = 101;
constexpr int MIGR_CB_UNKNOWN_CODE = 131;

// The user record of RecallNotifyFunc.
struct clcRecallCallBackData_t {
    char title[40];
    uint64_t totalSize;
    uint64_t shownBytes;
    uint32_t spare;
    void *progressTimer;
    void *keyboardTimer;
    uint8_t progressLevel; // 4 when the command runs verbose, else 0
};

// Progress level 4 when the control block says verbose, else 0; no
// keyboard timer.  Null is ignored.
void cgInitRecallStatus(clcRecallCallBackData_t *record);

// The recall callback's answer to a code it does not handle: the event is
// logged (14027) and the restore goes on without it.
constexpr int RECALL_CB_UNKNOWN_CODE = 140;

// The 64-bit byte counts and the send time of the statistics record.
uint64_t hsmStatGet64(unsigned word);
void hsmStatAdd64(unsigned word, uint64_t value);
double hsmStatGetSendTime();

// Words of the statistics record (hsmStatVar.counter): the send time (a
// double) in the first two, then the 32-bit counts, then the 64-bit byte
// counts, two words each.
constexpr unsigned HSM_STAT_SEND_TIME = 0;
constexpr unsigned HSM_STAT_PROCESSED = 2;
constexpr unsigned HSM_STAT_MIGRATED = 3;
constexpr unsigned HSM_STAT_RECALLED = 4;
constexpr unsigned HSM_STAT_UPDATED = 5;
constexpr unsigned HSM_STAT_DELETED = 6;
constexpr unsigned HSM_STAT_REBOUND = 7;
constexpr unsigned HSM_STAT_FAILED = 8;
constexpr unsigned HSM_STAT_BYTES_TRANSFERRED = 9;
constexpr unsigned HSM_STAT_BYTES_PROCESSED = 11;
constexpr unsigned HSM_STAT_BYTES_SENT = 13;
