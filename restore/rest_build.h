// Restore list building: a request of a restore object becomes server
// queries (backup or archive, the request's names, then the same low-level
// pattern in every directory below, the file-space root, the directories
// above the selection); each query record is checked, filtered by dates,
// replace policy and include-exclude status, given its destination and
// added to the restore list with rpAdd.  A request that names one object
// with known attributes adds it without a query.
//
// Runs in the caller's thread on the restore object's session, one
// transaction per query; nothing here is locked.
#pragma once

#include <cstdint>

#include "restore/restore_spec.h"

struct RestorePrivObject_t;
struct fileSpec_t;
struct Attrib;
struct ServerAttrib;
struct Sess_o;

// Nothing matched the request.
constexpr int RB_RC_NOTHING = 2;
// The end marker of a query's responses.
constexpr int RB_RC_END = 121;
// Progress is reported after every this many query records.
constexpr uint32_t RB_PROGRESS_EVERY = 1000;

// Queries the server for the request and fills the list: 0, 2 (nothing
// matched), 101 (aborted), 102, or a session or verb code.
int rpBuildRestList(RestorePrivObject_t *rObj, RestoreSpec_t *spec);

// Reads the responses of the query just sent and adds the objects: 0 (the
// end marker), 101, or the first failing code.  sysObjName, list and
// compSpec serve the system-object lists and may be null.
int GetFiles2RestoreRetrieve(RestorePrivObject_t *rObj, RestoreSpec_t *spec, fileSpec_t *src,
                             fileSpec_t *dest, void *dirTree, func_t func,
                             const char *sysObjName, void *list, fileSpec_t *compSpec);

// Add the directories above the request's path that do not exist yet, each
// with its own attributes from the server: 0 or the first failing code.
int GetTopLevelDir2Restore(RestorePrivObject_t *rObj, RestoreSpec_t *spec);
int GetTopLevelDir2Retrieve(RestorePrivObject_t *rObj, RestoreSpec_t *spec);

// Adds the one object the request names, without a query, then its parents.
int rpBuildOneFile(RestorePrivObject_t *rObj, RestoreSpec_t *spec, Attrib *attrib,
                   Attrib *baseAttrib, ServerAttrib *qry, func_t func);

// The include-exclude status of the attributes for restore (3 included,
// 0 excluded by a restore statement): 0, or -1 for a missing argument.
int SetRestInclExclStat(Sess_o *session, fileSpec_t *spec, const char *hl, const char *ll,
                        Attrib *attrib);
