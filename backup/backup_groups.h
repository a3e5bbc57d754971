// Decisions the backup request routines take per object or per file space:
// how a group leader is bound to its management class, what an
// incremental-by-date backup does with one object, the ".Schema" object of
// a directory-services name space, and the INCLUDE.FS statement of a file
// space.
#pragma once

#include "foundation/dates.h"

struct Attrib;
struct TxnBlock;
struct baObjEnumEntry;
struct backupPrivObject_t;
struct backupSpec;
struct fileSpec_t;
struct Sess_o;
class clientOptions;
class ZolIEOptValFs;

// Whether the group of an object-enumeration entry must get a new version.
// Each member of the entry's object list is bound to its management class
// and looked up among the server's members of the entry's member group: a
// member the server does not hold there, or one whose attributes changed
// (with the copy group's frequency reached, or in absolute mode) or were
// updated, sets *needed, and the caller backs the group up.  Otherwise the
// group is reassigned on the server: the member group is assigned to the
// new parent group, the previous group removed from it, and the entry
// marked reassigned.  status gets the number of members examined and their
// total size.  0 or a code (920 a member's attributes could not be read).
int DoesBackupGroupNeeded(backupPrivObject_t *obj, backupSpec *request, baObjEnumEntry *entry,
                          int *needed, TxnBlock *status);

// The binding of a group request's leader: its attributes are read with
// the platform's object-attribute read and bound to its management class
// under the session's policy.  0 for a request that is not a group, else 0
// or the read's failure (906 on this platform, which reads no object
// attributes).
int BindGroupPolicy(backupSpec *request, Sess_o *session);

// One object of an incremental-by-date walk (date: the file space's last
// backup completion date).  An object without attributes is gone (0); one
// whose attributes carry an error class is reported failed (119, 935, 438
// or 439; status 66, counted) and the walk goes on (0); one whose class has
// no backup copy group, or outside the pattern of a request for part of
// the file space, is left alone (0).  A copy group of mode absolute sends
// the object whatever its modification time, else only a modification
// later than date sends it.  0, or the send's failure (144 and 140 count
// as done).
int ComparePartIncr(backupPrivObject_t *obj, backupSpec *request, fileSpec_t *spec,
                    Attrib *attrib, const nfDate *date);

// The ".Schema" object of a directory-services name space, for a request
// whose object is in one.  No file specification here belongs to such a
// name space, so there is no ".Schema" object to send: 0, nothing queued.
int ProcNDSSchema(backupPrivObject_t *obj, backupSpec *request, const nfDate *date,
                  int requestType, const char *description, fileSpec_t *objSpec);

// The option values of the INCLUDE.FS statement of the file space of spec,
// or null (no options, no include-exclude list, no statement).  The
// statement is looked up by the file space's real volume when the system
// information says that INCLUDE.FS statements name real volumes (an empty
// real volume falls back to the file-space name), else by the file-space
// name.  The values belong to the include-exclude list.
ZolIEOptValFs *baHandleFileSpaceInclExcl(clientOptions *options, fileSpec_t *spec);
