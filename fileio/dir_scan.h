// Directory scanning: the scan handle and its entry reader, the sorted
// lists of sub-directories and other objects of one directory, and the
// space-management variant whose entries carry the migration status.
#pragma once

#include <cstddef>
#include <cstdint>
#include <dirent.h>

#include "fileio/net_attrib.h"
#include "options/binding.h"

struct fileSpec_t;
struct policyObject_t;
class DEventCollector;
class fsStatsObject;

// Selection flags of a scan.
constexpr uint32_t SCAN_SEL_DIRS = 0x01;   // return directories
constexpr uint32_t SCAN_SEL_OBJECTS = 0x02; // return every other object
constexpr uint32_t SCAN_SEL_FOLLOW = 0x04;  // follow symbolic links when reading attributes

// Scan kinds.
constexpr int SCAN_KIND_OBJECT = 0;    // the one object the file specification names
constexpr int SCAN_KIND_DIRECTORY = 1; // the entries of the directory

// Bits the scan adds to an entry's type word (Attrib::attrFlags).
constexpr uint16_t ATTRIB_TYPE_NAME_TOO_LONG = 0x1000; // too long for the server
constexpr uint16_t ATTRIB_TYPE_NAME_LOCALE = 0x2000;   // not convertible in the locale
constexpr uint16_t ATTRIB_TYPE_ACL_UNREADABLE = 0x4000;
constexpr uint16_t ATTRIB_TYPE_XATTR_UNREADABLE = 0x8000;
// The kind field of the type word (bits 3 to 5) and its values the scan reads.
constexpr uint16_t ATTRIB_KIND_FIELD = 0x0038;
constexpr unsigned ATTRIB_KIND_SHIFT = 3;
constexpr uint16_t ATTRIB_KIND_MOUNT_A = 3;
constexpr uint16_t ATTRIB_KIND_MOUNT_B = 4;
constexpr uint16_t ATTRIB_KIND_SPECIAL_DIR = 5;
constexpr uint16_t ATTRIB_KIND_LOOPED_LINK = 6;

// State byte of a node.
constexpr uint8_t DIRENT_STATE_FAILED = 0x01;    // access denied or vanished
constexpr uint8_t DIRENT_STATE_CORRUPTED = 0x02;

// Longest entry name kept; longer names are cut to FIO_NAME_CUT bytes.
constexpr unsigned FIO_MAX_ENTRY_NAME = 255;
constexpr unsigned FIO_NAME_CUT = 253;
// Room of the path buffers of a list build.
constexpr unsigned FIO_SCAN_PATH_SIZE = 1284;
// Longest directory path and longest path in wide characters.
constexpr unsigned FIO_MAX_DIR_PATH = 1024;
constexpr unsigned FIO_MAX_WIDE_PATH = 1280;

// Entry codes.
constexpr int RC_FIO_FINISHED = 121;
constexpr int RC_FIO_VANISHED = 104;
constexpr int RC_FIO_ACCESS_DENIED = 106;
constexpr int RC_FIO_LOOPED_LINK = 118;
constexpr int RC_FIO_NAME_TOO_LONG = 119;
constexpr int RC_FIO_FS_UNAVAILABLE = 162;
constexpr int RC_FIO_NAME_UNUSABLE = 196;
constexpr int RC_FIO_CORRUPTED = 199;
constexpr int RC_FIO_TOO_LARGE = 434;
constexpr int RC_FIO_ACL_UNREADABLE = 438;
constexpr int RC_FIO_XATTR_UNREADABLE = 439;
constexpr int RC_FIO_NAME_NOT_CONVERTED = 935;

// The maximum name lengths the server accepts.
struct fileNameLimits {
    uint32_t maxHlLength;
    uint32_t maxLlLength;
};

// The migration status of an entry of the space-management variant.
struct migStatus {
    uint32_t state; // 0 resident, 1 premigrated, 2 migrated
    uint32_t flags;
};

// One entry of a list.  Nodes are copied into the caller's pool at their
// exact length: the name ends the record.
struct S_DirEntNode {
    S_DirEntNode *next;
    Attrib attrib;
    uint8_t state; // DIRENT_STATE_*
    char name[FIO_MAX_ENTRY_NAME + 2]; // delimiter, name, NUL
};
// The length of a node holding a name of nameLength bytes (with its delimiter).
constexpr size_t dirEntNodeLength(size_t nameLength) {
    return offsetof(S_DirEntNode, name) + nameLength + 1;
}

struct S_DirEntNodeH {
    S_DirEntNodeH *next;
    Attrib attrib;
    migStatus status;
    uint8_t state;
    char name[FIO_MAX_ENTRY_NAME + 2];
};
constexpr size_t dirEntNodeHLength(size_t nameLength) {
    return offsetof(S_DirEntNodeH, name) + nameLength + 1;
}

// The scan of one directory (or of one object).
struct PsFsTypeMemo;

struct ScanHandle_t {
    char *path;        // the caller's buffer: the directory, then the entry name
    unsigned pathLen;  // length of the directory path; 0 for the root
    unsigned pathSize; // room of the buffer
    uint32_t selection;
    int scanKind;
    int firstCall;
    int callerValue; // the space-management variant reads attributes only when non-zero
    DIR *dir;
    int noLimit;
    const char *actualPath; // the directory under its real name, for traces
    unsigned actualLen;
    const char *onlyName; // set: the one entry name read instead of the directory
    int onlyTaken;
    PsFsTypeMemo *fsTypeMemo; // the file-system type of the listing's entries
};

// One list build.
struct GetDirEntryData {
    policyObject_t *policy;
    int dirPool, objPool;
    fileSpec_t *spec; // the directory
    S_DirEntNode **dirHead, **dirTail; // either list may be absent (null);
    S_DirEntNode **objHead, **objTail; // both may be the same list
    cliFuncState_t opState;
    int scanKind;
    const fileNameLimits *limits;
    int sortObjects, sortDirs;
    int callerValue;
    int noExclude; // also switches the name-limit test off
    DEventCollector *collector;
    int clientType;
    fsStatsObject *stats;
    S_DirEntNode *node; // the scratch node reused for every entry
    char *dirPath;      // the directory's full path (FIO_SCAN_PATH_SIZE)
    char *actualPath;   // its actual full path under a volume alias
    int insertMode;     // 1 insert objects; otherwise mark them as pending
    int pending;        // an entry was marked as pending
    ScanHandle_t *scan;
    fileSpec_t *work; // the working file specification whose ll names the entry
    S_DirEntNode *dirTailLocal, *objTailLocal;
    const char *onlyName; // fioGetNamedDirEntry: the entry asked for
};

int fioGetDirEntries2(policyObject_t *policy, int dirPool, int objPool, fileSpec_t *spec,
                      S_DirEntNode **dirList, S_DirEntNode **objList, cliFuncState_t opState,
                      int scanKind, const fileNameLimits *limits, int sortObjects, int sortDirs,
                      int callerValue, int noExclude, DEventCollector *collector, int clientType,
                      fsStatsObject *stats);
// The one entry name (no delimiter) of the directory spec names, listed as
// fioGetDirEntries2 lists each entry of it (attributes, name checks,
// EXCLUDE.DIR, bindings, events) without reading the directory's other
// entries: for a caller that knows the directory holds the name.  A name
// the directory no longer holds gives empty lists.
int fioGetNamedDirEntry(policyObject_t *policy, int dirPool, int objPool, fileSpec_t *spec,
                        const char *name, S_DirEntNode **dirList, S_DirEntNode **objList,
                        cliFuncState_t opState, const fileNameLimits *limits, int callerValue,
                        int noExclude, DEventCollector *collector, int clientType,
                        fsStatsObject *stats);
int fioGetFirstDirEntry(GetDirEntryData *data, int *scanCode);
int fioGetNextDirEntry(GetDirEntryData *data, int *scanCode);
// Classifies the current entry and adds it to the lists; *scanCode becomes
// 121 when the build ends.
int CheckAddDirEntry(int *scanCode, GetDirEntryData *data);

// path is the caller's buffer of pathSize bytes holding the directory.
int fioScanBegin(fileSpec_t *spec, int scanKind, char *path, unsigned pathLen, unsigned pathSize,
                 uint32_t selection, int callerValue, ScanHandle_t **handle, int noLimit,
                 const char *actualPath, unsigned actualLen);
void fioScanEnd(ScanHandle_t *handle);
// The next entry into node (its length in *nodeLength): 0, 121 when there
// are no more, or an entry code.  spec's ll names the entry afterwards.
int fioScanDirEntry(fileSpec_t *spec, S_DirEntNode *node, size_t *nodeLength,
                    ScanHandle_t *handle, const fileNameLimits *limits, int noLimit);

int InsertNodeInList(int pool, S_DirEntNode **head, S_DirEntNode **tail, const S_DirEntNode *node,
                     size_t length);
int CmpDirEntNode(const void *a, const void *b, const void *ctx);
int CmpDirEntNodeH(const void *a, const void *b, const void *ctx);

// 1 when the directory holds a sub-directory (any object with anyObject 1).
int fioDoSubdirsExist(fileSpec_t *spec, int anyObject, cliFuncState_t opState,
                      const fileNameLimits *limits, int noLimit);

// The handle's directory: open (0, -1 on failure), next name into buffer of
// size bytes (0, -1 at the end or on error), close.
int fioOpenDir(ScanHandle_t *handle);
int fioReadDir(ScanHandle_t *handle, char *buffer, unsigned size);
void fioCloseDir(ScanHandle_t *handle);

// The space-management variant: no exclusion, limit or locale tests;
// attributes with the migration status when callerValue is non-zero.
int fioGetDirEntriesH(policyObject_t *policy, int dirPool, int objPool, fileSpec_t *spec,
                      S_DirEntNodeH **dirList, S_DirEntNodeH **objList, cliFuncState_t opState,
                      int sortObjects, int sortDirs, int callerValue);
int fioHsmScanDirEntry(fileSpec_t *spec, S_DirEntNodeH *node, size_t *nodeLength,
                       ScanHandle_t *handle);
