// The migration states a prepare reads for every file (the file system's,
// from the attribute of its state file, and the node's global one), kept
// for a short time per file system and session, so that a run over many
// small files reads them once in that time instead of once a file.
//
// A kept answer is at most DMI_FS_STATE_KEPT_MS old when it is used: a file
// system deactivated (or a node whose migration was stopped) by another
// process stops getting files prepared within that time.  A change made
// through this process (dmiSetFSState, dmiSetGlobalState, dmiCreateFSState,
// DmiRecoverFSState) drops every kept answer at once.  Only reads that
// succeeded are kept.
#pragma once

#include <cstdint>

#include "hsm/dmapi/dmi_recovery.h"

constexpr int64_t DMI_FS_STATE_KEPT_MS = 1000;

// True with *fs and *global filled when the states of fsName were kept for
// session sid less than DMI_FS_STATE_KEPT_MS ago.
bool dmiKeptFsStates(uint64_t sid, const char *fsName, fsmState *fs, fsmState *global);
// Keeps the states just read for fsName in session sid.
void dmiKeepFsStates(uint64_t sid, const char *fsName, const fsmState &fs, const fsmState &global);
// Drops every kept state.
void dmiForgetFsStates();
// The tests' clock: milliseconds of a monotonic clock; null for
// CLOCK_MONOTONIC.
void dmiSetFsStateClock(int64_t (*millis)());
