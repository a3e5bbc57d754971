// Object enumeration: an object made of a list of file entries (a
// directory with a file name or a pattern, a recursion flag, an alternate
// location) and a list of exclusion patterns, walked one file path per
// call; paths can be translated from their volumes to snapshot volumes.
// A file list on disk can be rewritten with the snapshot volumes.
//
// A scan handle belongs to one thread; the object and the volume list
// belong to the caller, outlive the scan and must not change during it
// (SearchOnVolume may replace an item's volume name).
#pragma once

#include <cstdint>

struct LinkedList_t;

// Room of a path handed out, and of a volume name.
constexpr unsigned OBJENUM_PATH_SIZE = 1280;
constexpr unsigned OBJENUM_VOL_SIZE = 1025;

constexpr int OBJENUM_RC_NO_VOLUME_MATCH = 105;

struct objEnumScanHandle_t {
    uint32_t objIndex;      // the current file entry
    int32_t bExpanding;     // the paths of expandList are being handed out
    LinkedList_t *volList;  // the volume pairs of the scan, or null
    LinkedList_t *expandList; // paths the platform's enumeration returned, or null
    uint32_t expandIndex;   // the next path of expandList
};

// One file entry; its strings come from vudMalloc and belong to it.
struct objEnumFile_t {
    int32_t bRecursive;
    uint8_t objType;
    char *path;        // the directory
    char *fileName;    // a name or a pattern
    char *altLocation; // the directory to read the entry from instead, or empty
    char *extra;       // a further string owned by the entry
};

// The object: filled by its user.
struct objEnum_t {
    LinkedList_t *fileList;    // objEnumFile_t items
    LinkedList_t *excludeList; // pattern texts, or null
    int32_t bAltVolume;        // read every file from its snapshot volume
    int32_t bDirectVolMatch;   // match each directory directly against the volume list
    int32_t bIncludeDirs;      // the enumeration returns directories as well
};

// One volume pair of a volume list.
struct objEnumVolItem_t {
    char *volName;     // the volume
    char *snapVolName; // its snapshot volume
    int32_t bNonUNC;   // compare names in their non-UNC form
};

// A new handle (every index 0, no expansion) with the volume list; 0 or 102.
int objEnumScanBegin(objEnumScanHandle_t **handle, LinkedList_t *volList);
// Frees the handle and an expansion list it holds; null does nothing.
void objEnumScanEnd(objEnumScanHandle_t *handle);

// The next path of the object, excluded files skipped, into pathOut
// (OBJENUM_PATH_SIZE bytes); volOut (OBJENUM_VOL_SIZE bytes) receives the
// volume in the snapshot modes, typeOut the entry's object type (both may
// be null).  0 for a path, 121 at the end (and on every later call), 109
// for a null handle or a missing volume list, 102, 105 or the platform's
// enumeration code.
int objEnumGetNextObj(objEnumScanHandle_t *handle, objEnum_t *object, char *pathOut, char *volOut,
                      uint8_t *typeOut);
// The same walk without exclusion; altOut (OBJENUM_PATH_SIZE bytes, may be
// null) receives the entry's alternate location (for an expanded path, the
// alternate directory with the path's own tail).
int objEnumGetNextObj(objEnumScanHandle_t *handle, objEnum_t *object, char *pathOut, char *volOut,
                      char *altOut);

// Deletes the object's file list and exclusion list, then the object; 0.
int objEnumDeleteEnumEntry(objEnum_t *object);
// Frees the entry's strings and the entry; 0.
int objEnumDeleteFileEntry(objEnumFile_t *entry);
// The item destructor for lists of objEnumFile_t.
void objEnumFileDestructor(void *entry);

// With bit 0 of flags: rewrites the file list file, each line's volume
// replaced by its snapshot volume (lines whose volume has no snapshot
// volume are dropped).  The new list is written to a temporary file in the
// same directory and renamed over the old one, so a failure leaves the old
// list whole.  0; 104 when a file cannot be opened or written; 102; or the
// code of a failed volume match (the old list stays).
int objEnumAuditFileSub(const char *file, uint32_t flags, LinkedList_t *volList);

// The item of list whose volume name begins name at a delimiter (the name
// ends there, a '/' or '\' follows, or the volume name ends with one),
// compared without regard to case; the longest wins.  volOut and snapOut
// (OBJENUM_VOL_SIZE bytes) take its names, restOut (OBJENUM_PATH_SIZE bytes)
// the part of name after the volume.  0, 105 without a match, 109 for a
// null argument or names longer than the outputs.
int GetBestVolumeMatch(const char *name, LinkedList_t *list, char *volOut, char *snapOut,
                       char *restOut);
// The list-search comparison of a volume item with name: 0 equal (without
// regard to case), 1 when the item's name sorts after, 2 before.  With the
// item's non-UNC flag an equal item takes name as its volume name.
int SearchOnVolume(objEnumVolItem_t *item, const char *name);
// Whether path matches an exclusion pattern of object (*excluded 1).  In the
// snapshot mode the path is first mapped back to its own volume.  0, or 109
// when that mapping finds no volume.
int ExcludeFile(const char *path, objEnum_t *object, LinkedList_t *volList, int *excluded);
