// What the three snapshot-manager databases share at the level of the
// file: reading and testing a database file's control record without
// opening it, recovery from the save copy, and the compare callback of
// the lists of database file names.
//
// Beside a database file F lie its save copy F + ".SaveDb" (a complete
// database written at the destruction of the database object) and, after
// a recovery, the corrupt copy F + ".CorruptDb" (F's bytes just before it
// was replaced).
#pragma once

#include "transforms/cache_database.h"
#include "vserver/qzdb/qzdb_record.h"

extern const char QZ_SAVE_SUFFIX[];    // ".SaveDb"
extern const char QZ_CORRUPT_SUFFIX[]; // ".CorruptDb"

// Clears rec, reads and tests the control record of the file at path:
// 0; -1 for a missing argument; 104 no file; 152, 224, 225, 942 from the
// readers below; 227 bad magic (B-tree, cacheObject or the record's);
// 228 a B-tree marked corrupt; 226 a version word other than 257 (this
// one wins over a bad record magic).  The state is the B-tree's mark.
int qzDbReadCtrlRec(const char *path, qzDbCntrlRecord *rec, dbState_t *state);

// Decides whether the file needs recovery and performs it: 0 when the
// file may be opened (sound, missing, or restored; *restored then says
// which), otherwise a code (224/225/226 down-level, untouched; 230 the
// recovery failed).  force 1 restores a sound file from its save copy.
int qzDbCheckRecovery(const char *path, int *restored, int force);

// Text of a dbState_t for diagnostics.
const char *qzDbStateText(dbState_t state);

// 0 equal, 1 when a sorts after b, 2 when before (bytes).
int qzDbListCmpCB(const char *a, const char *b);

// Creates the directory and its missing parents, each made 0700: 0 or an
// errno value; EACCES when the directory is not ours (qzDbDirectoryIsOurs).
int qzDbMakeDirectory(const char *path);

// Whether the directory may hold this process's databases: 0 when every
// directory from the root down to it belongs to root or to the effective
// user, any of them that others may write has the sticky bit, and the
// directory itself is the effective user's and closed to group and
// others; else EACCES (or the errno of resolving the path).
int qzDbDirectoryIsOurs(const char *path);
