// What the walking routines of one producer thread share on its backup
// object (backupPrivObject_t, txn_spec.h): the periodic session check, the
// entry filters of directory lists, the match of names against the
// request's pattern, the hand-over of one local object to the transaction
// producer by its kind, and the tree of what the server already holds.
//
// A backup object belongs to one producer thread.  Its session is shared
// with the consumer of the producer's queue through the session lock: the
// periodic check pings only when it can take the lock at once.
#pragma once

#include <cstdint>

#include "backup/txn_spec.h"

struct Attrib;
struct fileSpec_t;
struct backupSpec;
struct S_DirEntNode;

// Objects between two session checks of FilesProcessedCheck.
constexpr uint16_t BA_FILES_PER_CHECK = 500;

// The wildcards of an encoded pattern.
constexpr char BA_PATTERN_ANY = 0x18;
constexpr char BA_PATTERN_ONE = 0x19;

// Counts one processed object; on every 501st the session is pinged (and
// reopened while the connection is lost): 0 or the session's code.
int FilesProcessedCheck(backupPrivObject_t *obj);

// The walk's entry filters: 0 keeps the entry, 144 drops it.
int DirFilter(backupPrivObject_t *obj, const Attrib *attrib);
int FileFilter(backupPrivObject_t *obj, const Attrib *attrib);

typedef int (*baEntryFilter_t)(backupPrivObject_t *obj, const Attrib *attrib);

// Drops from the list the entries the filter drops (144), except those
// marked (bit 0 of their state), each reported as processed (code 68) with
// the file specification of fsName + path: 0 when the walk completes, or
// the callback's answer (other than 140) or the session check's code that
// stopped it.  The list head moves when its first entry goes.
int FilterObjList(backupPrivObject_t *obj, S_DirEntNode **list, const char *fsName,
                  const char *path, baEntryFilter_t filter);

// The request's name pattern, with "*" and "?" encoded; null clears it.
// 0 or 102.
int baSetPattern(backupPrivObject_t *obj, const char *pattern);
// 1 when name matches the object's pattern (no pattern matches all).
int IsMatch(backupPrivObject_t *obj, const char *name, int caseSensitive);
// The wildcard match of the encoded pattern: 1 when name matches.
int baMatchEncoded(const char *pattern, const char *name);

// The send kind of a local object by its attribute flags: 1 a file, 2 a
// directory, 4 a symbolic link, 30 a special kind; 0 none of these.
int baSendKindOf(uint16_t attrFlags);

// Hands one object to the producer by its kind (spec, or the request's
// file specification when null): the producer's result, 0 when an owner
// restriction keeps it back, or 140 when the kind is not one that is sent
// (reported, nothing queued).
int BackupObjToServer(backupPrivObject_t *obj, backupSpec *request, Attrib *attrib,
                      fileSpec_t *spec);

// The directory tree of the object: destroyed and cleared.
void baDeleteDirTree(backupPrivObject_t *obj);

// The preparation of a system drive before a backup of the whole file
// space: 0 at once where the platform keeps no system objects (object kind
// 0x20), as this one does; a code when a preparation failed.
struct _CorrCInfo;
int PrepareSystemDrive(backupSpec *request, const _CorrCInfo *entry, backupPrivObject_t *obj);

void baSetCallback(backupPrivObject_t *obj, baStatusCallback_t callback, void *data,
                   int alsoProducer);
void baSetCompressStates(backupPrivObject_t *obj, uint8_t option, int compressAlways);

// fioCheckFileAccess, except that a symbolic link whose target is missing
// counts as present.
int fioCheckFileAccessExt(fileSpec_t *spec);

// Reports the object of the request as failed with rc (code 66) through the
// object's callback; the callback's answer.
int baReportFailed(backupPrivObject_t *obj, fileSpec_t *spec, const Attrib *attrib, int rc);

// The error class of an object's attribute flags: 1, 2, 4 or 8 (0 none),
// and the code an object of that class is reported failed with.
inline unsigned baErrorClass(uint16_t flags) {
    unsigned c = flags >> 12;
    return c == 1 || c == 2 || c == 4 || c == 8 ? c : 0;
}
inline int baErrorClassRc(unsigned c) {
    switch (c) {
    case 1:
        return 119;
    case 2:
        return 935;
    case 4:
        return 438;
    default:
        return 439;
    }
}
