// The space monitor's main loop (`monitor`): every ten seconds it walks
// its monitor targets (one per storage pool of every managed file system),
// starts threshold migration when a target reaches its high threshold,
// demand migration when writers wait for space in a full storage pool (or
// refuses them), and a periodic reconcile of each file system; it reaps
// its children and hands their ends to the targets (`MarkDone`), and
// rebuilds the target list when the file systems, their configuration or
// their storage pools change, or on SIGUSR1.  SIGTERM ends it: the
// session destroyed, the pid lock released, exit status 1.
//
// The signal handlers only note the signal (and wake the loop's sleep);
// the loop does the work.  A rebuilt list keeps the children that still
// run, so that one file system never has two automigrations at once.
#pragma once

#include <csignal>
#include <ctime>
#include <vector>

#include "hsm/monitor/monitor_target.h"

// The monitor's process-wide state.
extern std::vector<MonitorConfEntry *> monitorList;
extern unsigned long long dmapiSession;
extern int secsToThresCheck;
extern int secsToReconCheck;
extern int currThresProc;
extern int currReconProc;
extern volatile sig_atomic_t ReconfigureNeeded;

// Never returns.
[[noreturn]] void monitor();
// SIGUSR1: the list is rebuilt at the next pass.
void Reconfigure(int signal);
// SIGTERM: the loop ends the process at its next step.
void MasterSigExitHandler(int signal);
// For the daemon's main program.
[[noreturn]] void MonitorExit();
// Whether an end signal has been noted (for the daemon's start-up, before
// the loop runs).
bool monitorStopRequested();
// The monitor's resources released, the session destroyed, the pid lock
// released; exit status 1.
[[noreturn]] void monitorCleanupAndExit();
// Hands the end of child pid (its exit status, or the signal that ended
// it) to the target that started it; false when none did.
bool MarkDone(std::vector<MonitorConfEntry *> &list, int pid, int status);

// Test seams.  The clock of the elapsed time (null: time()).
using monClockFn = time_t (*)();
void monSetClock(monClockFn fn);
// The monitor's pauses in seconds (null: a sleep that a signal cuts short).
using monSleepFn = void (*)(unsigned seconds);
void monSetSleep(monSleepFn fn);
// Called at the end of every pass with the number of the pass (from 1),
// as part of the pass.
using monPassHookFn = void (*)(unsigned long pass);
void monSetPassHook(monPassHookFn fn);
