// Requests over a client-to-client session: handing a backup to another
// client's agent, stopping its work and ending a transaction.  None of them
// waits for an answer; the caller receives the agent's verbs through the
// manager (C2CPutSessInRecvState, C2CRecvVerbBuffer).
#pragma once

#include <cstdint>

#include "session/c2c/c2c_backup_verbs.h"

class C2C;
struct Sess_o;

// Votes of diEndTxn.
constexpr uint8_t C2C_VOTE_COMMIT = 1;
constexpr uint8_t C2C_VOTE_ABORT = 2;

// diBeginTxn, then diBackup from the request.  A request that cannot be
// built or sent is followed by an aborting diEndTxn whose reason is the
// failure, and the failure is returned.
int icBackupSend(C2C *manager, short handle, const diBackupReq_t *request);
// diKillProcess with the abort code (its low 16 bits travel).
int icKillProcessSend(C2C *manager, short handle, int abortCode);
// diEndTxn with the vote and the reason (its low 16 bits travel).
int icEndTxnC2C(C2C *manager, short handle, uint8_t vote, int reason);
// The same on a session used directly.
int icEndTxn(Sess_o *session, uint8_t vote, int reason);
// The calling thread's application anchor object (thread-specific key 11);
// 102, with *anchor unchanged, when the process has no anchor or no thread
// manager.
int icGetAppAnchorObject(void **anchor);
