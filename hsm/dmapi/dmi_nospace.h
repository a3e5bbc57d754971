// No-space events of a managed file system: the space monitor keeps the
// tokens of DM_EVENT_NOSPACE (the writers stay blocked meanwhile) in the
// attribute "KIVNoSp" of the file system's state file, at most 60 of them,
// and answers them all at once when migration has made room or given up.
// The attribute is changed only under the state file's lock (a named lock
// in the file system's hidden directory).
#pragma once

#include <cstddef>
#include <cstdint>

#include "emulation/dmapi/dmapi.h"
#include "hsm/dmapi/xdsm_handle.h"

constexpr const char *DMI_NOSPACE_ATTR = "KIVNoSp";
constexpr size_t DMI_NOSPACE_ATTR_SIZE = 976;
constexpr int DMI_NOSPACE_MAX_TOKENS = 60;
// The lock of the state file's no-space attribute, in the hidden directory.
constexpr const char *DMI_NOSPACE_LOCK = "/dmiFSState.lock";

// The attribute, host byte order.
struct dmiNoSpace_t {
    int32_t owner;     // master process id of the monitor in charge
    uint32_t firstTime; // of the first held event; 0 when none
    uint32_t reserved;
    int32_t count;     // 0 to 60
    dm_token_t tokens[DMI_NOSPACE_MAX_TOKENS];
};
void dmiNoSpaceEncode(const dmiNoSpace_t &attr, unsigned char out[DMI_NOSPACE_ATTR_SIZE]);
// Reads length bytes (missing ones count as zero).  false when the stored
// count is outside 0..60; the count is then cut into that range.
bool dmiNoSpaceDecode(const unsigned char *in, size_t length, dmiNoSpace_t *attr);

// Keeps the token of a NOSPACE event of the file system of fsHandle, after
// freeing up to five reserved files.  0; -1 with errno (ENOSPC: 60 tokens
// are held already).
int dmiAddNoSpaceEvent(uint64_t sid, xdsm_handle_t fsHandle, dm_token_t token);
// Takes charge of the file system for this process's monitor master: the
// tokens a predecessor kept are answered (continue), so their writers try
// again, and the attribute starts empty with the owner set.  0; -1 with
// errno (EBUSY: this master is in charge already, the tokens stay).
int dmiClearNoSpaceEvents(uint64_t sid, const char *mountPoint);
// Answers every held token: continue for status 1, abort with ENOSPC
// otherwise; count and time go to 0, the owner stays.  0; -1.
int dmiReturnSpaceStatus(uint64_t sid, int status, const char *mountPoint);
// 0 when no token is held; -1 with ENOSPC when some are; -1 on failure.
int dmiGetSpaceStatus(uint64_t sid, const char *mountPoint);
// The time of the first held event (0: none); -1 on failure.
long DmiTimeOfFirstNospaceEvent(const char *mountPoint);
// 1 when the candidate changed 19 seconds or less before the shortage
// began (or now, without one), is missing or cannot be examined; else 0.
int dmiCandidateChangedNearlyNoSpace(const char *mountPoint, const char *path);
// Gives the file system's NOSPACE events to the session (every managed
// file system when mountPoint is null).  0; -1 with errno.
int dmiSetNoSpaceDispo(uint64_t sid, dm_token_t token, const char *mountPoint);
// The same for every managed mounted file system; the number now given to
// the session, -1 when taking charge of one failed.
int dmiSetAllNoSpaceDispo(uint64_t sid);
