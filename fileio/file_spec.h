// The file spec of one object, held in a memory pool of its own.
#pragma once

#include <cstdint>

struct corrSEntry_t;

struct fileSpec_t {
    int poolHandle;           // the file spec's own memory pool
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

    // What the verb builders and parsers read.  Texts live in the pool and
    // are never null once set (empty for none).
    uint32_t fsID;            // the file space's id on the server; 0 while not registered
    char dirDelimiter;        // directory delimiter, '/' here
    char dirDelimiterStr[2];  // the same as a one-character text
    uint8_t fsCsType;         // code-set type of the file space: the Unicode flag of its texts
    int32_t isMacHfsFS;       // a Mac HFS file space (never on this platform)
    char *macHfsFsName;       // its HFS file-space name, null when not set
    char *virtualFSName;      // virtual file-space name, null when not set
    char *fsServerCorr;       // server correspondence name, null when not set
    int32_t keepPath;         // no virtual prefix goes before the high-level name
    uint32_t requestType;     // backup request type copied from the backup operand
    int32_t useActualVolName; // second actual-volume flag; volAliasFlag is the first
    int32_t volSeparator;     // the name carries a volume separator
    int32_t isUncName;        // the file-space name is a UNC name
    int32_t fromFileList;     // taken from a file list
    char *clientEncrKey;      // client encryption key text, null or empty when none
    uint8_t unicodeMarker;    // marker byte passed on to text insertion
    int32_t literalWildcards; // wildcard characters of the names are sent literally
    char *actualFullName;     // cached full name with the actual volume name
    // What the backup engine keeps with an object and the progress
    // callbacks read.
    uint8_t subfileState;      // 1: the object was sent as a subfile delta
    uint64_t subfileSize;      // the size of that delta
    uint64_t groupId;          // the backup group the object belongs to, 0 none
    uint32_t systemObjectType; // 0 for a plain object
    char *systemObjectName;    // the object's own name for type 0x4000000, null when not set
    int32_t bkFailMark;        // a failure of the object is counted apart
    int32_t bkCountInspected;  // a failure of the object counts it as inspected
    int32_t bkNotCounted;      // the object is not counted as examined
    uint32_t bkObjKind;        // objects of kind 44 are not counted as examined either
};

// Makes a file spec in a new pool with the three name parts (empty texts
// for null ones); null when the pool gives no memory.  When no pool can be
// made at all, message 1075 goes to standard error and the process ends with
// exit code 12.
fileSpec_t *fmNewFileSpec(const char *fileSpace, const char *path, const char *fileName);
// Wipes the client encryption key text, then destroys the file spec's
// pool and with it every string; null is ignored.
int fmDeleteFileSpec(fileSpec_t *spec);
// Sets the file-space name (null: empty) and forgets the cached full name;
// 0, or 102 when the copy fails.
int fmSetFileSpace(fileSpec_t *spec, const char *name);
// Stores the mount-point flag; 0.
int fmSetMntPntFlag(fileSpec_t *spec, int flag);
// The full path of the object: file space, path and name joined (or the
// actual volume name when the volume-alias flag is set), built in the
// file spec's pool and cached until the file space changes; null when
// memory is short.
char *fmGetFullName(fileSpec_t *spec);
// The full path with the actual volume name in place of the file-space name
// when one is set, else fmGetFullName; cached like it; null when memory is
// short.
char *fmGetActualFullName(fileSpec_t *spec);

// Setters of the fields above (file_spec_fields.cpp).  Those that copy a
// text into the pool return 0, or 102 when the pool has no memory (the old
// value then stays); the others return 0.  A null text is taken as empty.
// Setting a name part or the actual volume forgets the cached full names.
int fmSetfsID(fileSpec_t *spec, uint32_t fsID);
int fmSetPathName(fileSpec_t *spec, const char *hlName);
int fmSetFileName(fileSpec_t *spec, const char *llName);
int fmSetFsCsType(fileSpec_t *spec, uint8_t csType);
int fmSetBIsMacHfsFS(fileSpec_t *spec, int flag);
int fmSetMacHfsFsName(fileSpec_t *spec, const char *name);
int fmSetVirtualFSName(fileSpec_t *spec, const char *name);
int fmSetFsServerCorr(fileSpec_t *spec, const char *name);
int fmSetSpecUseVolAlias(fileSpec_t *spec, int flag);
int fmSetActualVolName(fileSpec_t *spec, const char *name);
int fmSetFsIsUncName(fileSpec_t *spec, int flag);
// The previous key text is overwritten with zeros before the new one is kept.
int fmSetClientEncrKey(fileSpec_t *spec, const char *key);
// Overwrites the client encryption key text with zeros (it stays empty).
void fmWipeClientEncrKey(fileSpec_t *spec);
