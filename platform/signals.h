// Signal handling.
//
// Program faults and the per-thread kill (SIGUSR1) are traps, caught in the
// thread they hit by psTrapHandler.  Shut-down requests (the catch signals)
// are blocked in every thread and taken by the one thread that waits in
// psWaitShutdown.  psSetupSignals sets both up once, before any other thread
// exists, so that every later thread inherits the blocked set.
#pragma once

#include <csignal>
#include <cstdint>

typedef void (*psSignalHandler)(int);

// Installs handler for signal with an empty mask and no flags.  A null
// handler means default handling; the value 1 means ignore.
int pkInstallSignalHandler(int signal, psSignalHandler handler);

// The trap signals, in table order.
constexpr int PS_NUM_TRAPS = 7;
extern const int trapCatchTable[PS_NUM_TRAPS];
// The shut-down (catch) signals, in table order.  SIGINT is not among them.
constexpr int PS_NUM_CATCHES = 5;
extern const int sigCatchTable[PS_NUM_CATCHES];

// The signal-set block of psSetupSignals: 256 bytes, the trap set at byte 0
// and the catch set at byte 128.
constexpr unsigned PS_SIGNAL_BLOCK_SIZE = 256;
constexpr unsigned PS_CATCH_SET_OFFSET = 128;

// Ignores SIGPIPE, builds the block, blocks the catch signals in the calling
// thread and installs psTrapHandler for the trap signals.  *block receives
// the block (owned by the caller, freed with vudFree), null when it could not
// be allocated.  0, -1 (no block, or a trap handler could not be installed),
// or the or-ed results of building and blocking the sets.
int psSetupSignals(void **block);

// The handler of the trap signals: SIGUSR1 ends the calling thread with
// &ThreadExitCode as its value; any other trap aborts the process.
void psTrapHandler(int signal);

// The exit value of a thread ended by SIGUSR1 is this word's address.
extern int32_t ThreadExitCode;

// Waits until a catch signal of the block is pending and takes it; from then
// on the process is in signal exit.  0 after a shut-down signal, -1 when the
// wait fails.
int psWaitShutdown(void *block);

// Sends SIGTERM to the main process; the result of kill.
int psSignalShutdownEvent();
// Event 1 is the shut-down event; any other value sends nothing.
int psSignalProcess(int event);
