// What the restore engine uses of the migration and recall engine: the
// restore of a backup as a stub of its migrated object, and the progress
// callback the recall code hands to its restore objects.
#pragma once

#include <cstdint>

#include "restore/restore_callback.h"

struct Attrib;
struct Sess_o;
struct s_midExtObjId;

// No stub can be made here (the restore then brings the data back).
constexpr int RC_STUB_REST_UNAVAILABLE = 906;

// Whether a file of the managed file system fsName can be made a stub now:
// 0 when it can, RC_STUB_REST_UNAVAILABLE when it cannot (no DMAPI session
// can be had, or the DMAPI layer keeps no migration record that would make
// the file point at its migrated object: a stub without one could never be
// recalled).  Asked before a restore replaces the file, so that a restore
// that cannot end in a stub leaves the file as it was and restores the data.
int moStubRestPossible(const char *fsName);

// Recreates the file fsName + path as a stub of the migrated object.  0 when
// the stub was made, and for an object that is no regular file (it is left
// alone); 109 for a missing option object or argument, 128 for a joined
// path over 1279 characters; RC_STUB_REST_UNAVAILABLE when no stub can be
// made here (moStubRestPossible), nothing then being touched.
int moStubRest(Sess_o *session, uint32_t fsId, const char *fsName, const char *path,
               Attrib *attrib, const s_midExtObjId *extObjId, int quiet);

// The recall code's progress callback: it shows no progress and asks no
// question, so it answers 140 (go on) to every code.
int RecallNotifyFunc(int code, rCallBackData *data, void *userData, int rc, uint64_t value,
                     double elapsed, int kind);
