// Event lists and dispositions of the managed file systems: which events a
// file system raises (pre-unmount and no-space) and which daemon's session
// receives them (the recall daemon: pre-unmount, read, write, truncate and,
// when configured, destroy; the space monitor: no-space; mount events on
// the global handle go to whichever session asks).  Also the enabling and
// disabling of a file system and the check that no event of a file system
// is outstanding before it is unmounted.
#pragma once

#include <cstdint>

#include "emulation/dmapi/dmapi.h"
#include "hsm/dmapi/xdsmapi.h"

// Event sets in the program's numbering (bit n for event n).
constexpr xdsm_eventset_t DMI_FS_EVENTLIST = 0x28;        // PREUNMOUNT, NOSPACE
constexpr xdsm_eventset_t DMI_RECALL_DISPO = 0xE0008;     // PREUNMOUNT, READ, WRITE, TRUNCATE
constexpr xdsm_eventset_t DMI_RECALL_DISPO_DESTROY = 0x4E0008; // and DESTROY
constexpr xdsm_eventset_t DMI_MONITOR_DISPO = 0x20;       // NOSPACE
constexpr xdsm_eventset_t DMI_MOUNT_DISPO = 0x4;          // MOUNT
// The returned "enabling" result when the reserved-space files cannot be
// made.
constexpr int DMI_ENABLE_NO_RESERVED = 8;

// Mode 1: the file system's event list and the session's recall
// dispositions (with return on destroy of "KIVexID" when HSMEVENTDESTROY is
// set); other modes clear both.  0; -1.
int dmiSetFSDispo(uint64_t sid, dm_token_t token, xdsm_handle_t fsHandle, int mode);
// Gives one file system to the recall daemon and the monitor.  0; -1.
int DmiSetOneFSDispo(const char *mountPoint);
// Every managed file system for the session (mode 1 recovers the node's
// interrupted work first) or cleared; the number done.
int dmiSetAllFSDispo(uint64_t sid, int mode);
int dmiDisableFS(const char *mountPoint);
// Reserved space, state file and dispositions of a newly managed file
// system.  0; -1; 8 (reserved files); or the state creation's failure.
int dmiEnableFS(const char *mountPoint);
int dmiSetMountDispo(uint64_t sid);
int dmiRefreshMonitorDispo(uint64_t sid, xdsm_handle_t fsHandle);
int dmiRefreshRecallDispo(uint64_t sid, xdsm_handle_t fsHandle);
int dmiFSResetEventlist(uint64_t sid, dm_token_t token, xdsm_handle_t fsHandle);
int DmiFSSetNoSpEvent(uint64_t sid, dm_token_t token, xdsm_handle_t fsHandle);
// 1 when the file system's event list holds NOSPACE; 0 otherwise.
int DmiFSNoSpEventIsSet(uint64_t sid, xdsm_handle_t fsHandle, dm_token_t token);
// 1 when no event of the file system other than the caller's own token is
// outstanding in any session of the node; 0 otherwise and on any failure.
int dmiIsApiIdle(uint64_t sid, dm_token_t token, xdsm_handle_t fsHandle);
