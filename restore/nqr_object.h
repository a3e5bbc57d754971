// The object headers of a no-query restore stream and the local
// destination of each object: the restore's destination (or the object's
// own place) with the object's high-level name kept as the preserve-path
// mode says.  Every name from the server is checked against its buffer
// before it is copied, and against the destination before it becomes part
// of a local path.
//
// Header verbs (fields by offset from the verb's first byte; texts and
// binary fields are nfVchar descriptors into the variable area):
//   BackInsNorm          0x8F   17 fsName, 21 u8 objType, 22 hl, 26 ll,
//                               34 mgmtClassName, 42 objInfo; at 66
//   BackInsNormEnhanced  0xC5   as BackInsNorm, 63 u8 groupType, 64/68 u32
//                               groupObjIdHi/Lo, 72 u8 objBackState, 82
//                               clientEncrKey; at 104
//   MigrInsNorm          0x93   4 u8 version, 5 alias (the full name), 9
//                               objInfo, 13 date7 migrDate, 25
//                               mgmtClassName; at 73
//   ObjectInsNorm        0x1000 12 u8 version, 26 fsName, 30 fsType, 34 u8
//                               delimiter, 35 u8 objType, 36 hl, 40 ll, 56
//                               objInfo, 110/114 u32 groupObjIdHi/Lo, 118
//                               u16 codepage (0x7000 from version 2: tagged
//                               names), 133 u8 objState, 138 hlFilter; at 149
// Buffers: hl 1024 bytes, ll 255 (one byte stays for the delimiter the
// slash form gives back), alias 1279, mgmtClassName 30, fsType 32, fsName
// 1024; a longer field refuses the header (136).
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

struct RestoreData_t;

// The header verb in data->verb (code data->verbCode): whether and where
// the object is written.  0 (a skipped object also gives 0, with writing
// 0), or a code for the receive loop's result classes: 136 for a malformed
// header, 102, 109 or 128 for a destination that cannot be made, 4580 for
// a transparent key that cannot be used, 4221 or 5751 for a system-state
// object, 122 for attributes of an unknown form.
int ProcessInsNormVerb(RestorePrivObject_t *restObj, RestoreSpec_t *spec, RestoreData_t *data);
