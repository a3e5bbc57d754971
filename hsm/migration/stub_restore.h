// What the restore engine uses of the migration and recall engine: the
// restore of a backup as a stub of its migrated object, and the progress
// callback the recall code hands to its restore objects.
#pragma once

#include <cstdint>

#include "restore/restore_callback.h"

struct Attrib;
struct Sess_o;
struct s_midExtObjId;

// Recreates the file at path as a stub of the migrated object; 0 or an
// error.  Stub restores need the migration engine, which is not built
// yet: 906 (not supported here).
int moStubRest(Sess_o *session, uint32_t fsId, const char *fsName, const char *path,
               Attrib *attrib, const s_midExtObjId *extObjId, int flags);

// The recall code's progress callback: it shows no progress and asks no
// question, so it answers 140 (go on) to every code.
int RecallNotifyFunc(int code, rCallBackData *data, void *userData, int rc, uint64_t value,
                     double elapsed, int kind);
