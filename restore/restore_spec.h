// The restore specification: one restore, retrieve or recall request --
// which objects (source file specification and selection), where to
// (destination), how (replace, subdirectories, dates, preserve-path) and the
// extra names of special objects.
//
// A restore specification lives in a memory pool, its own (new_RestoreSpec(-1)) or
// one it shares with others; its strings are copied into that pool.  The
// restore list entries point at it, so it outlives the list.  Not locked.
#pragma once

#include <cstdint>

#include "foundation/dates.h"

struct Attrib;
struct ServerAttrib;
struct Sess_o;
struct fileSpec_t;
struct corrSTable_t;
struct LinkedList_t;
struct RestorePrivObject_t;

// The kind of request: selects its set-up, its request list and its driver;
// recall uses 0.
typedef int32_t func_t;

// preservePath values.
constexpr uint8_t PRESERVE_NONE = 0;
constexpr uint8_t PRESERVE_PARTIAL = 1;
constexpr uint8_t PRESERVE_COMPLETE = 2;
constexpr uint8_t PRESERVE_NOBASE = 3;

struct RestoreSpec_t;

// The space-management recall settings a recall copies in from its control
// block (hsmInitRestSpec); the restore engine carries them along.
struct rsHsmSelection_t {
    int32_t values[12];
    uint8_t letter;
    nfDate dates[3];
    int32_t setting6;
    void *pointer1;
    void *pointer2;
    uint32_t count1;
    uint32_t count2;
};

typedef int (*rsInitDefaultSpecFunc)(RestoreSpec_t *spec, Sess_o *session, fileSpec_t *src,
                                     fileSpec_t *dest, func_t func, int inPool);
typedef int (*rsSetStringFunc)(RestoreSpec_t *spec, const char *text);
typedef int (*rsSetBytesFunc)(RestoreSpec_t *spec, uint32_t length, const uint8_t *bytes);
typedef int (*rsCopySpecFunc)(RestoreSpec_t *to, const RestoreSpec_t *from);

struct RestoreSpec_t {
    rsInitDefaultSpecFunc initDefaultSpec;
    rsSetStringFunc setObjectSetName;
    rsSetStringFunc setVMName;
    rsSetBytesFunc setVMObjinfo;
    rsSetStringFunc setRegHiveName;
    rsSetStringFunc setRegSubKeyName;
    rsSetStringFunc setRegSavePath;
    rsCopySpecFunc copySpec;

    fileSpec_t *srcSpec;  // what to restore
    fileSpec_t *destSpec; // where to; null restores to the source location
    func_t func;
    uint32_t objType; // object-type bits of the request
    int32_t subdirs;
    int32_t typeSelect1;
    int32_t typeSelect2;
    int32_t confirm; // ask before deleting
    int32_t keepDirTimes;
    int32_t inactive;
    int32_t noQryRestore;
    int32_t anyState;
    int32_t filesOnly;
    int32_t dirsOnly;
    int32_t hsmSetting1;
    int32_t hsmSetting2;
    int32_t ifNewer;
    int32_t nqrRestart;
    int32_t followSymbolic;
    int32_t treeSelect;
    int32_t singleTree;
    int32_t fromDateSet;
    int32_t toDateSet;
    int32_t pitDateSet;
    nfDate fromDate;
    nfDate toDate;
    nfDate pitDate;
    int32_t specialType; // non-zero: the object type becomes 11
    uint32_t groupIdHi;
    uint32_t groupIdLo;
    uint32_t preservePath; // PRESERVE_*, a byte in a 32-bit field
    int32_t listBuilt;     // an object of the request went into the restore list
    int32_t singleObject;
    int32_t collectDirs;
    uint32_t existingPrefixLen; // length of the existing part of the destination directory
    char *description;
    char *nodeName;
    char *owner;
    char *fsName;
    uint32_t objectSetType; // 7 for backup sets and images
    char *objectSetName;
    Attrib *singleAttrib;
    void *singleAux;
    ServerAttrib *singleServerAttrib;
    corrSTable_t *fsTable;
    int32_t fsTableFlag;
    void *journalHandle; // journal connection; null when none
    // Read only by the image restore.
    uint32_t imageType;
    int32_t imageFlags;
    char *imageName;
    char *regHiveName;
    char *regSubKeyName;
    char *regSavePath;
    int32_t sysObjFlag;
    int32_t subRequest; // a restore consumer's copy in a multi-session restore
    uint8_t processLAN;
    nfDate restartTimestamp;
    int memPool; // the pool the restore specification lives in
    void *specialObject;
    int32_t uncDest;
    // Fields of the special-object requests.
    LinkedList_t *vssComponentList; // deleted with the restore specification
    LinkedList_t *deleteList;       // deleted with the restore specification
    uint32_t retentionEventType;
    char *msgInsert;      // guarded memory outside the pool
    char *msgInsertExtra; // guarded memory, freed with msgInsert
    uint32_t vssMode;
    uint8_t componentFlags; // of a volume-shadow request
    char *fileCopySource;
    char *fileCopyDest;
    char *mailDbName;
    uint32_t activeSelect; // func 13 and 15: 0 active, 1 inactive, other any
    int32_t *ownsPool;     // a flag in the pool: 1 when the restore specification made its pool
    int32_t recallCmd;
    rsHsmSelection_t hsmSelection;
    char *vmName;
    uint8_t *vmObjInfo;
    uint32_t vmObjInfoLen;
    // Whether srcSpec and destSpec were copied into the restore specification's
    // pool (and go with it) or are file specifications of their own.
    int32_t fileSpecsInPool;
    // The file copy from snapshot volumes (rest_filecopy.h): the volumes to
    // copy from (rpSnapVolume_t items) and the enumerator of their objects;
    // both belong to the caller.
    LinkedList_t *snapVolList;
    struct objEnum_t *objEnum;
    // The special-object part of the request (rest_setup.h); null when
    // none; belongs to the caller.
    struct rpSpecialRequest_t *special;
    // The request dispatch (rest_dispatch.h): the list holds the members of
    // a backup group or of system-state components; with groupPick the pick
    // dialog is offered for a group too.
    int32_t groupRequest;
    int32_t groupPick;
    // 1: the objects are copied from local snapshot volumes instead of being
    // restored; 2: the same with a note before the list is built.  Each
    // restore specification to copy has copyFromSnapshot set; msgInsert is its
    // display name in the messages.
    uint32_t fileCopyMode;
    int32_t copyFromSnapshot;
    // Bits 0x70: no reboot or restart notice after a successful restore.
    uint8_t noticeFlags;
    // The image restore (rest_image.h); imageType is the image restore kind
    // (1 and 2 recover the image, other values restore it).
    const uint8_t *imageInfo; // the caller's image information, or null
    uint32_t imageInfoLen;    // its length: used only when it is 3584
    LinkedList_t *imageRecoverList;
    int32_t imageReconcile;       // bring the volume to the point in time afterwards
    int32_t imageReconcileDelete; // the reconcile's delete passes
    int32_t imageRestoreToFile;   // the destination is a file, not a volume
    uint32_t imagePluginFlag;     // passed to the plug-in as its get option
    // A group restore's local path: only member groups on its file space are
    // restored, and only objects below it.  Null or empty: none.  Belongs to
    // the caller.
    const char *groupLocalPath;
    // The longest high-level and low-level names the server takes for this
    // request; set by the restore consumer from the session's capabilities.
    uint32_t maxHlLength;
    uint32_t maxLlLength;
};

// A new restore specification: pool -1 makes a pool the restore specification owns; else it
// lives in the given pool, which it never destroys.  Null on failure.
RestoreSpec_t *new_RestoreSpec(int pool);
// Deletes the special-object lists and the strings outside the pool, and
// the pool when the restore specification made it.  Null is ignored.
void delete_RestoreSpec(RestoreSpec_t *spec);
// Deletes srcSpec and destSpec and clears them.
void rmDestroyRestSpec(RestoreSpec_t *spec);

int initDefaultSpec(RestoreSpec_t *spec, Sess_o *session, fileSpec_t *src, fileSpec_t *dest,
                    func_t func, int inPool);
// Plain copies of source and destination (either may be null); 0 or 102.
int rmSetFilespecs(RestoreSpec_t *spec, fileSpec_t *src, fileSpec_t *dest);

// A non-empty text is copied into the pool (102 when it is exhausted); null
// or empty clears the field.
int setObjectSetName(RestoreSpec_t *spec, const char *text);
int setRegHiveName(RestoreSpec_t *spec, const char *text);
int setRegSubKeyName(RestoreSpec_t *spec, const char *text);
int setRegSavePath(RestoreSpec_t *spec, const char *text);
int setVMName(RestoreSpec_t *spec, const char *text);
// Length bytes copied into the pool; length 0 clears.  0 or 102.
int setVMObjinfo(RestoreSpec_t *spec, uint32_t length, const uint8_t *bytes);
// Copies the whole restore specification but keeps to's memPool and ownsPool.
int copySpec(RestoreSpec_t *to, const RestoreSpec_t *from);

// An element of a list of requests: first string, file specification, two
// further strings.
struct RestoreSpecList_t {
    char *text1;
    fileSpec_t *spec;
    char *text2;
    char *text3;
};
void restSpecListDestructor(void *element);

int rmSetSpecByObjType(RestoreSpec_t *spec, uint32_t objType);
int rmInitSysObjSpec(RestoreSpec_t *spec, uint32_t objType, int withAttrib);
int rmInitFinalSpec(RestorePrivObject_t *restObj, RestoreSpec_t *spec);

// The length of the longest leading directory of path (a full name) that
// exists: cut at the last '/' until the rest is a directory; 0 when no part
// exists.
uint32_t rsExistingPrefixLen(const char *path);
