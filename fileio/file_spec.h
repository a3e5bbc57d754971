// The file specification of one object, held in a memory pool of its own.
#pragma once

#include <cstdint>

struct corrSEntry_t;

struct fileSpec_t {
    int poolHandle;           // the specification's own memory pool
    char *actualVolName;      // actual volume name, when the file space stands for one
    char *fsName;             // file-space name
    char *hlName;             // high-level path (directory part)
    char *llName;             // low-level name (file name part)
    char *fullName;           // cached full name, null until built
    int32_t mntPntFlag;       // the object is a mount point
    int32_t volAliasFlag;     // the file-space name stands for actualVolName
    int32_t snapshotRootFlag; // the file-space name is a snapshot root
    int32_t caseSensitive;    // written by fioStatFS
    uint16_t fsTypeCode;      // 0xFFFF while not determined
    corrSEntry_t *fsEntry;    // the file space's correspondence entry, null when none
    // Extended-attribute follow flags handed to the extended-attribute
    // functions: word 0 is 1 when they follow a symbolic link to its target.
    uint32_t xattrFollow[2];
};

// Makes a specification in a new pool with the three name parts (empty texts
// for null ones); null when the pool gives no memory.  When no pool can be
// made at all, message 1075 goes to standard error and the process ends with
// exit code 12.
fileSpec_t *fmNewFileSpec(const char *fileSpace, const char *path, const char *fileName);
// Destroys the specification's pool and with it every string; null is ignored.
int fmDeleteFileSpec(fileSpec_t *spec);
// Sets the file-space name (null: empty) and forgets the cached full name;
// 0, or 102 when the copy fails.
int fmSetFileSpace(fileSpec_t *spec, const char *name);
// Stores the mount-point flag; 0.
int fmSetMntPntFlag(fileSpec_t *spec, int flag);
// The full path of the object: file space, path and name joined (or the
// actual volume name when the volume-alias flag is set), built in the
// specification's pool and cached until the file space changes; null when
// memory is short.
char *fmGetFullName(fileSpec_t *spec);
