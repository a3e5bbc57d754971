// What the space-management daemons do on their own DMAPI sessions: the
// space monitor's drain of its session (NOSPACE events kept, PING and
// RECOVER user messages answered, anything else continued) and its answer
// to the kept NOSPACE events; the marks of a file for recall and for a
// cancelled recall; whether recalls are enabled and which recall mode an
// event gets; the growth of a daemon's buffer of pending recall messages.
// (The master process registration is dmiMasterPid, dmi_recovery.h.)
#pragma once

#include <cstddef>
#include <cstdint>

#include "hsm/dmapi/mig_record.h"
#include "hsm/dmapi/xdsm_handle.h"

// The space-status request of one file system.
struct fileStat {
    int32_t callerValue; // the caller's own; not read here
    char fsName[1025];   // mount point
    uint32_t cmd;        // 1: ask whether NOSPACE events are held; else answer them
    int32_t status;      // in: proposed (1 space, 2 none); out: answered
};

// The user message the space monitor understands (76 bytes on the wire).
constexpr size_t DMI_USER_MSG_SIZE = 76;
constexpr int32_t DMI_USER_MSG_PING = 1;
constexpr int32_t DMI_USER_MSG_RECOVER = 2;
struct dmiUserMsg {
    int32_t kind;
    uint64_t senderSid;
    char text[64];
};
void dmiUserMsgWrite(const dmiUserMsg &msg, uint8_t out[DMI_USER_MSG_SIZE]);
// false when fewer than 76 bytes are given; the text is always terminated.
bool dmiUserMsgRead(const uint8_t *in, size_t len, dmiUserMsg *msg);

// Takes every pending event of session sid without waiting, in a buffer
// of bufSize bytes (replaced by a larger one when an event does not fit).
// 0; -1 only when the buffer cannot be had.
int dmiQuerySpaceStatus(uint64_t sid, fileStat *request, unsigned bufSize);
// cmd 1: whether NOSPACE events of the file system are held (0 none, -1
// ENOSPC some).  Otherwise measures the file system (reserved space freed
// first, filled again after) and answers the held events: continued with
// more than 2 % of the blocks and a free inode, aborted with ENOSPC when
// blocks are there but no inode (message 9063) or when space is short and
// the demand migration reported 100; short of space otherwise they stay
// held (0).  request->status is the status decided.
int dmiCmdStatus(uint64_t sid, fileStat *request, int demandResult);

// The file marked for recall: its recall transaction file first, then
// state 10.  The caller holds the file's exclusive right.  0 or the
// failing step's result.
int DmiMarkFileToRecall(uint64_t sid, xdsm_handle_t handle, dm_token_t token);
// State 12 under the exclusive right.  0; -1.
int DmiMarkFileToCancelRec(uint64_t sid, xdsm_handle_t handle, dm_token_t token);
// 1 when recalls are enabled on the file's file system and on the node.
int DmiCanRecall(uint64_t sid, xdsm_handle_t handle, dm_token_t token);
// The recall mode (DMI_RECALL_*) of event type event (17 READ, 18 WRITE,
// 19 TRUNCATE, 23 USER) on a file in migration state state with the
// status and record given; -1 when recalls are disabled or the file
// system's configuration cannot be read.  *minStreamSize is set for a
// streaming record.
int DmiRecallMode(uint64_t sid, xdsm_handle_t handle, dm_token_t token, unsigned event,
                  uint64_t stubSize, uint64_t *minStreamSize, int64_t offset, uint64_t length,
                  int state, const dm_stat_t &status, const dmiInfo &record);

// The minimum streaming size (megabytes) of the file system's
// configuration entry; false when it cannot be read.  Tests give their
// own; null restores the configuration.
using dmiMinStreamFn = bool (*)(uint64_t sid, xdsm_handle_t handle, int32_t *megabytes);
void dmiSetMinStreamFn(dmiMinStreamFn fn);
// The minimum streaming size in megabytes of the file's file system.
bool dmiGetMinStream(uint64_t sid, xdsm_handle_t handle, int32_t *megabytes);
// The file-system figures dmiCmdStatus reads; null restores HsmGetFsStat.
struct hsmFsStat;
using dmiFsStatFn = int (*)(const char *path, hsmFsStat *stat);
void dmiSetFsStatFn(dmiFsStatFn fn);
// The sleep between the sends of a PING answer (seconds); null restores it.
using dmiDaemonSleepFn = void (*)(unsigned seconds);
void dmiSetDaemonSleep(dmiDaemonSleepFn fn);

// A daemon's pending recall messages (132 bytes each).
constexpr size_t DMI_MSG_SIZE = 132;
struct mDmnInfo {
    uint32_t pending;  // messages in the buffer
    uint8_t *buffer;   // capacity * DMI_MSG_SIZE bytes (vudMalloc)
    uint32_t capacity; // in messages
};
// Grows the buffer by 100 messages once at most 2 entries are free.  0;
// -1 (buffer and capacity kept) when it cannot be grown.
int DmiCheckPendingEventMsgBuffer(uint64_t sid, mDmnInfo *info);
