// Start-up and the three ways a space-management program ends: the end of a
// command (smPostProc), an interrupt (CleanUp) and a failed start-up
// (HsmNormalCleanUp); the system options file for the server stanza in
// force; the banner and the statistics record.
#pragma once

#include <cstdint>

#include "platform/signals.h"

class clientOptions;

// Statistics of one space-management command (21 counters).
struct hsmStat_t {
    uint32_t counter[21];
};
static_assert(sizeof(hsmStat_t) == 84, "the statistics record is 84 bytes");
extern hsmStat_t hsmStatVar;

// Non-zero once one of the three end paths has begun (2 when it is the
// interrupt's, 1 for the others); they then return at once.
extern int32_t bHsmCleanupStarted;

// Brings the process from nothing to options, messages, trace, error log
// and control block.  0; -1 when everything but the opening of the error log
// succeeded.  Every other failure ends the process (HsmNormalCleanUp).  A
// null handler means CleanUp.
int smInitOptFile(int argc, char **argv, psSignalHandler handler);

// Records argv in the platform layer, installs the handler for SIGINT,
// SIGQUIT, SIGTERM, SIGHUP and SIGABRT, and ignores SIGPIPE.  0.
int clSmPreInitialize(int argc, char **argv, psSignalHandler handler);

// Reads the system options file for the stanza in SERVERNAME and makes a
// fresh (unconnected) session object for the calling thread.  0, -1 (options
// file), -2 (user may not act for the node), -4 (post-processing), -5 (no
// memory), -6 (session object or correspondence table).  With exitOnError 1
// a failure ends the process.  Null options mean optionsP.
int smSysOptFile(int exitOnError, clientOptions *options);

// Ends a command without exiting.  0.
int smPostProc();

// The interrupt path: message 11159 (once, when the catalogue is ready),
// the main thread's session and the options released, exit status -1.
// Start-up does not install it as the handler itself: a handler that only
// notes the signal wakes a clean-up thread, which calls CleanUp.  Called
// directly it runs at once on the calling thread.
void CleanUp(int signalNumber);

// The first clean-up signal that arrived, 0 when none.
int hsmPendingSignal();

// The failed start-up path: exit status -1; returns at once when clean-up
// has begun or completed.
void HsmNormalCleanUp();

// Banner (message 9006 when LOGO is set) and messages 15755 and 15756.  0.
int smGreetings();
// Zeroes hsmStatVar.
void ClearStats();
// Cancels the active migrations of this process with the saved ids in force.
int vudCancelMigNoExit();
