// Progress callbacks of the space-management commands: the migration
// transaction's (MigrNotifyFunc) and the recall restore objects'
// (RecallNotifyFunc, in stub_restore.h), with their user records.  Both
// count into the commands' statistics record, print numbered messages,
// show a percentage indicator when the console allows it and let the user
// stop the command by pressing q twice.
#pragma once

#include <cstdint>

struct Sess_o;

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
