// DMAPI session ids, event tokens and rights as text; the session id of the
// process; finding sessions by the information they were created with; and
// the file-system hooks of the disposition code, which have nothing to do on
// this platform.
#pragma once

#include <cstdint>

#include "emulation/dmapi/dmapi.h"

// Size of the buffers the text forms are written to.
constexpr unsigned DMI_ID_TEXT_SIZE = 64;

// "%llX" of the id; 0 gives "0".  Returns buffer.
char *dmiSessionIDToString(uint64_t sid, char *buffer);
// "%llX-%llX": the half at the lower address, a dash, the other half.
char *dmiTokenToString(dm_token_t token, char *buffer);
// "DM_RIGHT_NULL", "DM_RIGHT_SHARED", "DM_RIGHT_EXCL" or "DM_RIGHT_UNKNOWN".
char *dmiRightToString(dm_right_t right, char *buffer);
// The leading hexadecimal digits of text (after white space and an optional
// 0x) as an id, stored through sid and returned; 0 without digits.  Digits
// past 64 bits keep the last 64 bits' worth, as the conversion wraps.
uint64_t dmiSessionStringToID(const char *text, uint64_t *sid);

// The facade's session id, 0 when none.  (dmiGetSid itself is declared with
// the file layer in hsm/dmapi/dmi_file.h.)

// The first session (in the node's listing order) whose information equals
// name; with wanted not 0 only that session counts.  0 with found set (0
// when nothing matched), -1 with errno.
int dmiGetSidByName(const char *name, uint64_t &found, uint64_t wanted);

// The sessions other than own whose information is exactly info: up to max
// ids into ids, *count the number of matches (all of them).  0; -1 with
// errno (E2BIG when there were more than max).
int dmiGetSessionID(uint64_t own, unsigned max, const char *info, uint64_t *ids,
                    unsigned *count);

// File-system hooks: nothing to do here.  0.
int dmiAddFS(const char *fsName);
int dmiCheckFS(const char *fsName);
int dmiRemoveFS(const char *fsName);
// DMAPI counts as enabled on every file system: 1.
int dmiIsApiEnabled(const char *fsName);
// *mode = 1 (enabled) or 2; always 1 here.  0.
int dmiGetFSMode(uint64_t sid, const char *fsName, int *mode);
