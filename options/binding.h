// Binding files and directories to management classes: whether the
// include-exclude statements exclude an object about to be backed up,
// archived or migrated, and which class (and copy group) governs it.  The
// outcome goes into the object's Attrib: class, class number, copy-group
// number, and in Attrib::bindInfo a 3-bit binding state and the 3-bit source
// of the statement that decided.
#pragma once

#include <cstdint>

#include "fileio/net_attrib.h"

struct policyObject_t;
struct S_mclass;

// The operation an object is bound for.  What binding does per state:
//   0, 1        backup (1 applies the BACKMC class)
//   2           backup of symbolic links and the size rules; plain statements only
//   3, 4        archive (ARCHMC, the archive copy group, the archive directory
//               class); 3 honours EXCLUDE.ARCHIVE and INCLUDE.ARCHIVE but not
//               plain EXCLUDE, 4 honours the plain statements
//   7           space management
//   14, 15, 21  image
//   17          NAS (NAS pattern dialect, case-insensitive)
//   25, 26, 27  group objects: a matching exclude is overridden
//   43          full virtual-machine backup: everything gets the VMMC class
//   any other   plain EXCLUDE and INCLUDE only
typedef uint32_t cliFuncState_t;

// Binding states (bits 0-2 of Attrib::bindInfo).
constexpr uint8_t PB_EXCLUDED = 0;         // excluded by a statement
constexpr uint8_t PB_INCLUDED = 1;         // included by a statement, its class
constexpr uint8_t PB_IMPLICIT_INCLUDE = 2; // default class, or a directory's class
constexpr uint8_t PB_DIR_NOT_EXCLUDED = 3; // pbDirBindWithName: no EXCLUDE.DIR matched
constexpr uint8_t PB_IMPLICIT_EXCLUDE = 4; // excluded without a statement of its own

constexpr uint8_t PB_STATE_MASK = 0x07;
constexpr uint8_t PB_SOURCE_SHIFT = 3;
constexpr uint8_t PB_SOURCE_MASK = 0x38; // bits 3-5; bits 6-7 belong to others

inline uint8_t pbGetBindState(const Attrib *a) {
    return a->bindInfo & PB_STATE_MASK;
}
inline void pbSetBindState(Attrib *a, uint8_t state) {
    a->bindInfo = static_cast<uint8_t>((a->bindInfo & ~PB_STATE_MASK) | (state & PB_STATE_MASK));
}
// The statement source (0 system options file, 1 server, 2 operating
// system, higher other sources), kept in three bits.
inline uint8_t pbGetBindSource(const Attrib *a) {
    return (a->bindInfo & PB_SOURCE_MASK) >> PB_SOURCE_SHIFT;
}
inline void pbSetBindSource(Attrib *a, uint32_t source) {
    a->bindInfo = static_cast<uint8_t>((a->bindInfo & ~PB_SOURCE_MASK) |
                                       ((source << PB_SOURCE_SHIFT) & PB_SOURCE_MASK));
}

// Object kinds: 0 a file found by name; the system-state kinds; 32 and 64,
// which no statement decides; any other value a system-object type.
constexpr uint32_t PB_OBJ_FILE = 0;
constexpr uint32_t PB_OBJ_SYSTEM_STATE = 0x00000800;
constexpr uint32_t PB_OBJ_SYSTEM_STATE_2 = 0x04000000;
constexpr uint32_t PB_OBJ_SYSTEM_STATE_3 = 0x08000000;

// Room the callers of pbGetIEFilePattern and pbGetIEDirPattern give for
// the statement text.
constexpr unsigned PB_IE_TEXT_SIZE = 1536;

// The binding state for an object and the class it is bound to (*mcOut,
// null when none), with the source of the deciding statement in source
// (left alone when nothing decided).  The file list walked is the one of
// file-system type 7 for fsType 7, else the ordinary one; the first
// statement that decides wins.
int IncludeObj(policyObject_t *policy, uint32_t objKind, const char *path, S_mclass **mcOut,
               cliFuncState_t state, int fsType, uint16_t attrFlags, uint32_t &source,
               int bypassExclude);

// INCLUDE.SIZE, states 0 to 3: the first statement whose pattern matches,
// whose threshold the object's size reaches and whose class has the copy
// group the state needs sets the class and copy group.  A class without
// that copy group is reported (message 7500) and the next statement tried.
// The binding state is not changed.
void IncludeSizeObj(policyObject_t *policy, const char *path, Attrib *attrib, cliFuncState_t state);

// Binds a file or another object: binding state, statement source, class,
// class number and copy-group number in attrib.
void pbFileBind(policyObject_t *policy, const char *path, Attrib *attrib, cliFuncState_t state,
                uint32_t objKind, int bypassExclude);

// Binds a directory to the directory class without looking at EXCLUDE.DIR.
void pbDirBind(policyObject_t *policy, Attrib *attrib, cliFuncState_t state);

// Binds a directory to the directory class and applies EXCLUDE.DIR.
void pbDirBindWithName(policyObject_t *policy, const char *dirName, Attrib *attrib,
                       cliFuncState_t state, uint32_t objKind);

// 1 when the object counts as excluded for the state: binding state 0 or
// 4, or a class without the copy group the state needs; else 0 (also for a
// null record).
int pbIsConsideredExcluded(const Attrib *attrib, cliFuncState_t state);

// The statement that decides for the object, as text for display, into out
// (PB_IE_TEXT_SIZE bytes), and its source.  1 when one was found; 0, with
// out and source untouched, when none was.
int pbGetIEFilePattern(policyObject_t *policy, const char *path, cliFuncState_t state, int fsType,
                       uint16_t attrFlags, char *out, uint32_t &source);
// The same for the EXCLUDE.DIR statement that excludes a directory.
int pbGetIEDirPattern(policyObject_t *policy, const char *path, cliFuncState_t state, int fsType,
                      uint16_t attrFlags, char *out, uint32_t &source);
