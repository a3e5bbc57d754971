// The file copy from snapshot volumes: the objects of a
// restore specification whose data still lies in local snapshot volumes are copied
// from the snapshot back to their place (or to the destination name the
// object enumerator gives), without the server, and reported through the
// restore callback as restored.
//
// Runs in the caller's thread; the data is moved by the backup copy's reader
// and writer threads (the process must be in multi-threaded mode).
#pragma once

#include <cstdint>

struct LinkedList_t;
struct RestorePrivObject_t;
struct RestoreSpec_t;

// One item of a restore specification's snapshot volume list.
struct rpSnapVolume_t {
    LinkedList_t *volPairs; // objEnumVolItem_t: each volume with its snapshot volume
    int32_t processed;      // set to 1 when the volume is visited
};

// Copies every object the restore specification's enumerator yields on each of its
// snapshot volumes.  0 when every volume was enumerated to its end and every
// object copied; otherwise the first failure: 102, 109 (no enumerator or no
// volume list), a parse, open, close, copy or enumeration failure, or a
// callback answer.  A destination is written as a temporary file in its own
// directory and renamed over the old object only after a complete copy, so
// a failed copy leaves the old object as it was.
int rpDoFileCopy(RestorePrivObject_t *restObj, RestoreSpec_t *spec);
