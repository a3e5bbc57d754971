// The backups that do not compare with the server's inventory: selective
// backup (the named objects whatever their state), archive (the named
// objects as archive copies with a description), and incremental backup by
// date (what changed since a cut-off date, judged by the local dates).
//
// Each walks the request's directory level by level on the producer's
// thread, hands every object it decides to send to the transaction
// producer, sends the parent directories the server lacks first, and ends
// the producer's transaction list (or aborts it after a failure of the
// walk, recording the failure in the function so that nothing is recorded
// on the server as complete).
#pragma once

#include "backup/backup_spec.h"
#include "backup/txn_spec.h"

// Selective backup (types 2, 31, 33), archive (4) and the snapshot
// difference (44): 0, 140 after a reported stop, 924 (an archive
// description with wild cards), or the walk's failure.
int baSelective(backupPrivObject_t *obj, backupSpec *request);
// One directory level of the request's file specification, and below it
// with the sub-directory flag: 0 or a failure.
int PrivSelBack(backupPrivObject_t *obj, backupSpec *request);
// Incremental backup by date: objects modified after date.
int baPartIncremental(backupPrivObject_t *obj, backupSpec *request, const nfDate *date);
// The walk of an incremental by date alone, inside a producer run the
// caller opened and ends: the request's file specification (its level, and
// below it with the sub-directory flag), each object decided by
// ComparePartIncr against date.  0 or the walk's failure.
int PrivPartIncr(backupPrivObject_t *obj, backupSpec *request, const nfDate *date);

// The selective decision for one object (its attributes as read and
// bound): sent when its name passes the pattern and its kind is one that
// is sent, else reported or left alone.  0 or the producer's failure.
int baCompareSel(backupPrivObject_t *obj, backupSpec *request, fileSpec_t *spec, Attrib *attrib);

// What the end of a walk does with its result: 0 ends the transaction list
// (unless the request is a backup group's or a snapshot difference's); 101, 162, 210, 281 and any
// other failure abort it after recording the failure in the function (110
// also reports the object as failed); 196 gives 140.  The request's result.
int baEndWalk(backupPrivObject_t *obj, backupSpec *request, int walkRc);
