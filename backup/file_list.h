// Backup of the objects named in a text file, one per line, instead of a
// walk of a directory tree.  Each line becomes its own file specification,
// prepared like a request of its own; entries of one file space share one
// producer run.  A bad line is reported as a failed object (code 66) and the
// list goes on with the next line.
#pragma once

#include "backup/backup_spec.h"
#include "backup/txn_spec.h"

// Selective backup (types 2, 31, 33) and archive (4) of the listed objects:
// 0, 104 when the list cannot be opened, 102, 924 (an archive description
// with wild cards), or a failure that ends the list.
int baFileListSelective(backupPrivObject_t *obj, backupSpec *request);

// Incremental backup (types 0 and 32) of the listed objects: each is
// decided against the server's version as the incremental decides it (sent,
// its attributes updated, rebound, or left alone); a listed object that
// does not exist is reported failed (104), not expired.  The incremental by
// date (type 1, date required) decides each listed object by its
// modification time against date instead (ComparePartIncr); the caller's
// date is the request's last-backup date, which the preparation of each
// entry sets for the entry's file space.  The files recorded for the
// migrated-file pass go out at the end whatever became of the last line.
// 0, 104 when the list cannot be opened, 102, 109 a type 1 without date,
// 140 after a reported stop, or a failure that ended the list.
int baFileListIncremental(backupPrivObject_t *obj, backupSpec *request,
                          const nfDate *date = nullptr);
