// The local destination of one object of a no-query restore stream: the
// restore's destination (or the object's own place) with the object's
// high-level name kept as the preserve-path mode says.  Every name from the
// server is checked before it becomes part of a local path.
#pragma once

#include <cstdint>

struct Attrib;
struct RestorePrivObject_t;
struct RestoreSpec_t;
struct fileSpec_t;

// A new destination file specification (the caller deletes it), or null
// with *rc set: 128 when the destination's high-level name would pass 1024
// bytes (the object is skipped), 109 when a name from the server would
// leave the destination ("..", ".", an empty component, a zero byte), 102
// without memory.  fsName may be empty or null (the source's file space);
// fsType, the group ids and restObj are not needed here.
fileSpec_t *SetDestination(RestoreSpec_t *spec, const char *fsName, const char *hl,
                           const char *ll, const Attrib *attrib, const char *fsType,
                           uint32_t groupIdHi, uint32_t groupIdLo, RestorePrivObject_t *restObj,
                           int *rc);
