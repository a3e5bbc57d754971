/*
 * Merges the counters of one backup run into the lasting values kept in the same fsStatsObject and
 * then saves that object. DumpFSStats decides which values change, updateServer sends one value at
 * a time under the session lock, and writeFile saves the result last. Trouble in either helper
 * ends in the trace, so the backup's own result is not affected.
 */
#include "backup/fs_stats.h"

#include "backup/backup_spec.h"
#include "backup/func_spec_info.h"
#include "backup/txn_spec.h"
#include "fileio/file_spec.h"
#include "foundation/fs_statistics.h"
#include "messages/trace.h"
#include "session/session_object.h"
#include "verbs/filespace_verbs.h"

static const char trSrcFile[] = __FILE_NAME__;

namespace {

// The server keeps the longest path and the object count of a file space.
constexpr uint8_t SRV_FUNC_FS_STATS = 38;

// One value of the server's file-space record (FSUPD_MAX_PATH or
// FSUPD_OBJECT_COUNT), where the server keeps it and the file space is
// registered.
void updateServer(backupPrivObject_t *obj, const fileSpec_t *spec, uint16_t kind, uint32_t value) {
    Sess_o *session = obj->session;
    if (session == nullptr || spec == nullptr || spec->fsID == 0 ||
        !session->sessTestFuncMap(SRV_FUNC_FS_STATS))
        return;
    if (session->sessLock(GETLOCK) != 0) {
        TRACE(TR_GENERAL, "DumpFSStats(): sessLock(getLock) failed\n");
        return;
    }
    // Only the pointer that matches kind is set and the other stays null, so one call carries one
    // value.
    int rc = cuFSUpdEx(session, spec->fsID, kind, nullptr, nullptr, nullptr, 0, nullptr, nullptr,
                       nullptr, spec->fsCsType, kind == FSUPD_MAX_PATH ? &value : nullptr,
                       kind == FSUPD_OBJECT_COUNT ? &value : nullptr);
    session->sessLock(FREELOCK);
    TRACE(TR_GENERAL, "DumpFSStats(): file space %u update %#x value %u rc %d\n", spec->fsID,
          static_cast<unsigned>(kind), value, rc);
}

void writeFile(fsStatsObject *stats) {
    int rc = stats->DumpStatsToIniFile();
    if (rc != 0)
        TRACE(TR_GENERAL, "DumpFSStats(): the statistics file was not written rc %d\n", rc);
}

} // namespace

int DumpFSStats(backupPrivObject_t *obj, backupSpec *request) {
    fsStatsObject *stats = request != nullptr ? request->fsStats : nullptr;
    if (obj == nullptr || stats == nullptr)
        return 0;
    // Failed objects counted by AddFailCount alone leave the return code at 0, so such a run still
    // qualifies here.
    const bool wholeIncr = stats->entireFsIncr != 0 && tlGetFuncSpecRC(&obj->producer) == 0;
    if (stats->runMaxPath != 0) {
        // With a stored 300 and a run value of 250, a partial backup keeps 300, while a whole
        // incremental saw everything and lowers it to 250. The early return skips no counts, since
        // those need wholeIncr.
        if (!wholeIncr && stats->maxPath >= stats->runMaxPath) {
            writeFile(stats);
            return 0;
        }
        stats->maxPath = stats->runMaxPath;
        updateServer(obj, request->fileSpec, FSUPD_MAX_PATH, stats->maxPath);
    }
    if (wholeIncr) {
        stats->totalLocalFiles = stats->runFileCount;
        stats->totalServerFiles = stats->runServerFileCount;
        // The largest directory only grows here, and its name moves together with its count.
        if (stats->runMaxDirCount > stats->maxDirCount) {
            stats->maxDirCount = stats->runMaxDirCount;
            stats->maxDirName = stats->runMaxDirName;
        }
        // Cleared so that a later call with this object does not offer the same directory again.
        stats->runMaxDirCount = 0;
        stats->runMaxDirName.clear();
        updateServer(obj, request->fileSpec, FSUPD_OBJECT_COUNT,
                     stats->totalServerFiles + stats->totalLocalFiles);
    }
    writeFile(stats);
    return 0;
}
