// The recall daemon vudrecalld: a master process that holds the node's
// recall session ("rec<N>") with the dispositions of the managed file
// systems, takes the session's events and hands every read, write or
// truncate of a stub to one of its forked worker processes, which recall
// the file from the server (dmiRequestRecall, qryAlias, HandleReload) and
// answer the event.
//
// Master and workers talk over a pair of pipes per worker: the master
// writes one recall message (dmiMsg, 132 bytes, the file's handle bytes in
// it, never an index of the master's own table) and the worker answers with
// one 4-byte word once the event is answered.  A worker recalls one file at
// a time; the workers run in parallel.  Two events of the same file never
// run at once: the second waits in the master until the first is done and
// is then decided again (the file is usually resident by then).
//
// The master answers itself what needs no transfer: reads inside the
// resident part and events of resident or premigrated files (continued),
// events of file systems whose recalls are disabled or of files in a state
// that cannot be recalled (aborted with EACCES), PREUNMOUNT, DESTROY and
// every other event (continued).  User messages: a PING is answered with a
// PING carrying "VUDRECD_OK" to its sender's session; EXIT ("VUDRECD_EXIT")
// ends the daemon and destroys its session; RECOVER ("rec<N>") takes over
// and clears the orphaned session of that name; REFRESH sets the recall
// dispositions of every managed file system of this node again for the
// daemon's session.
//
// A worker that dies is replaced; the event it held is given to the new
// worker once (the file's interrupted recall recovered first), and aborted
// with EIO when the same event kills a worker a second time.  SIGTERM (and
// SIGINT, SIGHUP, SIGQUIT) and EXIT end the daemon in order: events not yet
// handed to a worker are aborted with EACCES, the workers finish what they
// hold, the session is closed, the pid file removed.  A master killed
// outright takes its workers with it and leaves its session to the next
// daemon, which takes it over at its start.
#pragma once

#include <cstdint>
#include <string>

#include "emulation/dmapi/dmapi.h"
#include "hsm/dmapi/dmi_recall.h"
#include "hsm/dmapi/xdsm_handle.h"

// The command id the daemon runs under (it takes no option set of its own,
// only the generic options: TRACEFILE, TRACEFLAGS, TESTFLAGS, ...).
constexpr int32_t RECALLD_COMMAND_ID = 30;
// Worker processes of one daemon.
constexpr int RECALLD_WORKERS = 2;

// User messages beside PING (1) and RECOVER (2).
constexpr uint32_t RECALLD_USER_EXIT = 0;
constexpr uint32_t RECALLD_USER_REFRESH = 8;
extern const char RECALLD_EXIT_TEXT[];  // "VUDRECD_EXIT"
extern const char RECALLD_OK_TEXT[];    // "VUDRECD_OK"

// What the master does with one read, write or truncate event.
enum class RecalldAction {
    Continue, // answered at once: nothing to transfer
    Abort,    // answered at once with err
    Recall,   // handed to a worker with mode (and stubSize)
};
struct RecalldDecision {
    RecalldAction action = RecalldAction::Continue;
    int err = 0;
    uint32_t mode = 0;
    int64_t stubSize = 0;
};

// The decision for event (17 READ, 18 WRITE, 19 TRUNCATE) of the file of
// handle over [offset, offset + length), read from the file's state, its
// migration record and status: resident files and reads of premigrated
// files are continued; a write or truncate of a premigrated file and every
// event of a stub (or of a file in recall) that does not lie in its
// resident part is recalled with the mode DmiRecallMode gives; a file
// system without recalls, a cancelled recall, an unreadable state or
// record is aborted with EACCES.
RecalldDecision recalldDecide(uint64_t sid, const xdsm_handle_t &handle, dm_token_t token,
                              unsigned event, int64_t offset, uint64_t length);

// One worker's recall of the event of msg: the work record rebuilt from the
// message, the request (dmiRequestRecall), the query of the object
// (qryAlias) and the recall with its answer (HandleReload); a failed query
// fails the recall, so that the stub is kept and the event aborted.  Mode 2
// (another process recalls the file) first waits for that recall to end,
// polling the file's state once a second (and stopping when stopFd, when
// not -1, reaches its end or the wait passes 600 seconds: the event is then
// aborted with EACCES).  The event is answered on every path.
void recalldServeRequest(const dmiMsg &msg, int stopFd);

// The whole program: start-up (detached unless the test flag NODETACH is
// given), the event loop and the orderly end.  The exit status: 0 after an
// orderly end, -1 (255) when another daemon runs or start-up fails.
int recalldMain(int argc, char **argv);

// The handle bytes of msg as a key (for tests and the master's bookkeeping).
std::string recalldHandleKey(const dmiMsg &msg);
