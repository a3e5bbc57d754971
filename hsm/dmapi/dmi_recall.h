// The DMAPI side of one recall: the request that decides whether data must
// be transferred and prepares the transfer (state 10, the recall
// transaction file, the partial range, room on the file system, with a
// demand migration when there is none), the wait for another process's
// recall of the same file, and the completion that sets the new state and
// answers the event.
//
// The work record carries the event: sid, handle, token, eventType (17
// READ, 18 WRITE, 19 TRUNCATE), recallMode, offset and length (a partial
// recall's range) and the leading resident bytes in context.stubSize.  On
// success the request fills record->context for the data writer (the
// record's handle and token, the mode, the range), so that the engine can
// write the data with it.  No DMAPI right is held across a transfer, a
// demand migration or a wait.
#pragma once

#include <cstdint>

#include "hsm/dmapi/mig_file.h"

// The name of each recall mode, indexed by mode ("" at 0).
extern const char *const dmiRecallModeStr[8];

// 0: the recall is prepared, the caller transfers the data, then calls
// dmiFinishRecall.  -1 with EAGAIN: the event has been answered here and
// nothing is to be transferred; -1 with EINVAL: the mode is none of 1, 3,
// 4, 6, 7 (the event has been aborted with EACCES).  serverName (may be
// null, 65 bytes) gets the file's server name when multiServer is 1.
int dmiRequestRecall(mkMigFile *rec, char *serverName, int multiServer);
// Completes the recall of rec after the transfer: rec->comm is the
// engine's result (0 success), rec->resStat 3 when the whole file came
// back, 2 for a partial recall.  0 when the new state was set and the
// event continued; -1 otherwise.  The event is answered on every path and
// rec's handles are freed.
int dmiFinishRecall(uint64_t sid, mkMigFile *rec);
// Waits for another process's recall of the file (modes 4 and 7): 1 or 3
// when the data asked for is resident, 2 (mode 7) a stub again with the
// exclusive right held, 10 when it gave up, another state, or -1.
int DmiWaitForFileRecall(mkMigFile *rec);
// Available bytes of the storage pool minus needed; -1 (errno EIO) when
// the pool cannot be read.
int64_t DmiSpaceAfterRecall(const char *fsName, uint64_t needed, unsigned poolId);
// Fails the recall of rec (comm 4): the stub is restored and the event
// aborted.  Always 0; nothing for a null record.
int dmiCancelRecall(uint64_t sid, mkMigFile *rec);

// Fills a file system with a temporary file of count bytes (blocks of
// 4096, stopping at a short write) in its hidden directory, then removes
// it.  0; -1 when the file cannot be made or a write failed.
int dmiGenerateENOSPC(const char *fsName, uint64_t count);

// The recall message: the DMAPI block of a work record, 132 bytes.
constexpr size_t DMI_RECALL_MSG_SIZE = 132;
struct dmiMsg {
    uint8_t bytes[DMI_RECALL_MSG_SIZE];
};
// Writes the message field by field (handles of at most 32 bytes; a longer
// one is refused with -1 and EINVAL).  0.
int dmiDMIToMsg(uint64_t sid, const xdsm_handle_t &handle, const dm_token_t &token,
                uint32_t type, int64_t stubSize, int64_t off, uint64_t len, uint32_t mode,
                int32_t streamBase, dmiMsg *msg);
// The message into rec: session, token, event type, stub size, range,
// mode, stream base and a new handle.  0; -1 when the handle cannot be
// built.
int dmiMsgToDMI(const dmiMsg msg, mkMigFile *rec);
// Fixed answers of the recall daemons: nothing to do, not from NFS.
int dmiRespondEventJukebox(uint64_t sid, dm_token_t token);
int isEventFromNfs(uint64_t &sid, dm_token_t &token);

// The seams of the tests: the program the demand migration runs in place
// of "vudautomig" of the installation directory (null restores it; a
// bare name is looked for there as well), the sleep between its runs and of
// the waits (seconds; null restores sleep), the pool figures (null
// restores the storage pool's; false when the pool cannot be read).
void dmiSetDemandMigrationProgram(const char *path);
using dmiRecallSleepFn = void (*)(unsigned seconds);
void dmiSetRecallSleep(dmiRecallSleepFn fn);
using dmiPoolSpaceFn = bool (*)(const char *fsName, unsigned poolId, uint64_t *availableBytes,
                                char *poolName, size_t poolNameSize);
void dmiSetPoolSpaceFn(dmiPoolSpaceFn fn);
// The pool id of the file (StoragePoolUtil by default); null restores it.
using dmiFilePoolFn = unsigned (*)(xdsm_handle_t handle, uint64_t sid);
void dmiSetFilePoolFn(dmiFilePoolFn fn);
