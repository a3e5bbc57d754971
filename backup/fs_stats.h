// The statistics of a file space recorded at the end of a backup request:
// the longest path, the local and server file counts and the largest
// directory, kept in the statistics file (foundation/fs_statistics.h) and,
// where the server keeps them, in the server's file-space record.
#pragma once

struct backupPrivObject_t;
struct backupSpec;

// Folds what the request's backup counted into the statistics of its file
// space (request->fsStats; nothing without one) and writes them to the
// statistics file.  The longest path is kept unless this backup found a
// longer one or was a successful incremental of the whole file space, which
// also replaces the file counts and offers its largest directory; a changed
// longest path and new counts go to the server's file-space record when the
// server keeps them.  0 (a failed write or server update is traced).
int DumpFSStats(backupPrivObject_t *obj, backupSpec *request);
