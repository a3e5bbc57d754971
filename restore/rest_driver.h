// The restore driver: runs the restore list a restore object has collected.
// It orders the list, groups the entries into server transactions bounded
// by the server's objects-per-transaction limit, the transaction byte limit
// and the object-id list of one verb, asks the server for their data, hands
// single objects (symbolic links, lone entries, the entries of a failed
// transaction, every file of a selective recall) to the per-object code and
// reports the start and end of the run through the restore callback.
//
// The driver runs in the caller's thread on the restore object's session;
// the restore object and its list serve that thread alone.
#pragma once

#include <cstdint>

struct RestorePrivObject_t;
struct RestoreSpec_t;

// Return codes of a run besides those passed through.
constexpr int RD_RC_NOTHING_DONE = 980;  // no entry was handled
constexpr int RD_RC_UNKNOWN_FORMAT = 287; // an entry's attributes have an unknown form
// The object-id list of one retrieve verb holds at most this many bytes.
constexpr uint32_t RD_ID_LIST_BYTES = 32758;

// Runs the list of the restore object: 0, 101 (aborted), 102, 113 (a run is
// in progress), 980 (nothing handled) or the first failure that ended it.
// After a run that reached its end the list is discarded; a run that
// stopped on a failure other than 101 leaves the list to the caller.
int rpDoIt(RestorePrivObject_t *rObj, RestoreSpec_t *spec);

// One entry's pass through the per-object code with the driver's retries:
// a communication failure reopens the session once, 143 and 907 run the
// object again.  Exposed for the selective recall command.
int rdProcessOne(RestorePrivObject_t *rObj, struct RestEntry_t *entry, int withLinks);

