/*
 * Answers requests for migration candidates. The daemon loop goes over the managed file systems
 * again and again, and for each pool with an open request it walks the file system, weighs the
 * files that pass the checks and writes the heaviest to a list. A Scan carries the settings and
 * the growing result through the walk. The list is built in a temporary file and renamed into
 * place, and the ready notification follows only after that, so the order of these steps matters.
 * Each file system has one progress record, kept in the caller's map and used again by later
 * scans.
 */
#include "hsm/monitor/scout_daemon.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "fileio/net_attrib.h"
#include "hsm/common/candidate_pool.h"
#include "hsm/common/hsm_fs_entry.h"
#include "hsm/common/managed_fs_table.h"
#include "hsm/common/mig_state_query.h"
#include "hsm/common/mounted_fs.h"
#include "hsm/common/program_identity.h"
#include "hsm/common/space_utils.h"
#include "hsm/common/storage_pool.h"
#include "hsm/monitor/candidate_list.h"
#include "hsm/monitor/fs_walk.h"
#include "hsm/monitor/scout_progress.h"
#include "messages/trace.h"
#include "restore/incl_excl.h"

static const char trSrcFile[] = __FILE_NAME__;

namespace {

struct Candidate {
    float weight;
    unsigned long long size;
    std::string path; // below the mount point
};

// The settings of one walk and the candidates it collects. The pointers are borrowed and must stay
// valid until the walk ends. Pool 0 stands for the whole file system.
struct Scan {
    const HsmFsEntry *entry;
    unsigned pool;
    uint64_t sid;
    mountedFSTable *mounted;
    HsmSetScoutProgress *progress;
    uint32_t fencePost;
    std::vector<Candidate> found;
};

// A file the scout looks at: its checks in order.
void consider(Scan &s, const std::string &full, const std::string &rel, const struct stat &st) {
    HsmSetScoutProgress &p = *s.progress;
    p.addFileScanned();
    // A file must be larger than the fence post: with 4096, a file of 4096 bytes is too small and
    // one of 4097 goes on. This test needs only the stat data, so it comes before the costlier
    // queries.
    if ((unsigned long long)st.st_size <= s.fencePost) {
        p.addFileTooSmall();
        return;
    }
    // A path that does not fit a list line cannot be named in it.
    if (rel.size() > CANDIDATE_PATH_MAX || rel.find('\n') != std::string::npos) {
        p.addFileSkippedOther();
        return;
    }
    if (hsmDoExclCheck(full.c_str()) == IE_EXCLUDED) {
        p.addFileExcluded();
        return;
    }
    Attrib attrib{};
    if (hsmGetFileMigrState(s.sid, full.c_str(), s.entry->m_fsName.c_str(), s.mounted, &attrib) !=
        0) {
        p.addFileSkippedOther();
        return;
    }
    unsigned state = (attrib.flagsA & ATTRIB_A_MIGSTATE_MASK) >> ATTRIB_A_MIGSTATE_SHIFT;
    // Only state 2 is turned away here; a premigrated file, state 1, remains a candidate.
    if (state == 2) {
        p.addFileSkippedOther(); // a stub frees nothing more
        return;
    }
    // For pool 0 membership is not asked. For another pool a file whose pool cannot be found out
    // is skipped, so that the list does not name a file that may lie elsewhere.
    if (s.pool != 0) {
        try {
            if (StoragePoolUtil::getFilePoolId(full, s.sid) != s.pool) {
                p.addFileSkippedOther();
                return;
            }
        } catch (const cTextException &e) {
            TRACE(TR_SM, "scout: pool of %s unknown: %s\n", full.c_str(), e.what());
            p.addFileSkippedOther();
            return;
        }
    }
    // The access time enters the weight in whole seconds, with the microseconds set to 0.
    timeval access{st.st_atime, 0};
    float w = getMigCandWeight(s.entry->m_ageFactor, s.entry->m_sizeFactor,
                               (unsigned long long)st.st_size, access);
    // The path below the mount point is kept, the same one whose length and line breaks were
    // checked above, as it goes into the list line.
    s.found.push_back({w, (unsigned long long)st.st_size, rel});
}

class ScanVisitor : public FsWalkVisitor {
public:
    explicit ScanVisitor(Scan &s) : m_scan(s) {}
    void directory(const std::string &full, const std::string &) override {
        m_scan.progress->addDirScanned();
        m_scan.progress->setScanCurrentLocation(full.c_str());
    }
    void symlink(const std::string &, const std::string &) override {
        m_scan.progress->addFileIsLink();
    }
    void file(const std::string &full, const std::string &rel, const struct stat &st) override {
        consider(m_scan, full, rel, st);
    }

private:
    Scan &m_scan;
};

// Continues after short and interrupted writes. Empty data succeeds at once, so a scan that finds
// nothing still yields a list, an empty one.
bool writeAll(int fd, const std::string &data) {
    size_t done = 0;
    while (done < data.size()) {
        ssize_t n = write(fd, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += (size_t)n;
    }
    return true;
}

} // namespace

int scoutWriteCandidates(const HsmFsEntry &entry, unsigned pool, uint64_t sid,
                         mountedFSTable *mounted, HsmSetScoutProgress &progress,
                         ScoutScanCounts *counts) {
    const std::string &fsName = entry.m_fsName;
    time_t started = time(nullptr);
    // Both pids are this process, because the scan runs in the caller and starts no child.
    progress.setMasterPid((int)getpid());
    progress.setPid((int)getpid());
    progress.setScanMode((int)pool);
    progress.setScanStartLocation(fsName.c_str());
    progress.setStartTime((int)started);

    // The fence post is read once here, so all files of a scan are measured against the same
    // value.
    Scan s{&entry, pool, sid, mounted, &progress, getFencePost(fsName.c_str()), {}};
    ScanVisitor visitor(s);
    // Nothing has been written at this point, so a list from an earlier scan stays as it was.
    if (hsmWalkFileSystem(fsName, visitor) != 0) {
        TRACE(TR_SM, "scout: cannot open %s: errno %d\n", fsName.c_str(), errno);
        return -1;
    }

    // Heaviest first, so that the limit below cuts off the lightest. Files of equal weight keep
    // the order of the walk.
    std::stable_sort(s.found.begin(), s.found.end(),
                     [](const Candidate &a, const Candidate &b) { return a.weight > b.weight; });
    // With 500 files found and m_maxCand 200, 200 are written; with m_maxCand 0, negative or 800,
    // all 500 are.
    size_t limit = s.found.size();
    if (entry.m_maxCand > 0 && (size_t)entry.m_maxCand < limit)
        limit = (size_t)entry.m_maxCand;
    std::string text;
    for (size_t i = 0; i < limit; i++)
        text += formatCandidateLine(s.found[i].weight, s.found[i].size, (int)pool, s.found[i].path);

    std::string dir = candidatesPoolDir();
    // The pool names and sizes files of directories closed to others:
    // root's alone.
    if (mkdir(dir.c_str(), 0700) == 0)
        chmod(dir.c_str(), 0700);
    // The slashes become dots to make one file name of the mount point: /home/data gives
    // APool.home.data.
    std::string id(fsName);
    std::replace(id.begin(), id.end(), '/', '.');
    std::string poolFile = dir + "/APool" + id;
    std::string temp = dir + "/Scout" + id + ".XXXXXX";
    // mkstemp replaces the X characters in place, so it needs a writable, terminated buffer. That
    // buffer then holds the real name for the rename and the unlink. The file lies in the target's
    // own directory because rename does not work across file systems.
    std::vector<char> name(temp.begin(), temp.end());
    name.push_back('\0');
    int fd = mkstemp(name.data());
    if (fd < 0) {
        TRACE(TR_SM, "scout: cannot create %s: errno %d\n", temp.c_str(), errno);
        return -1;
    }
    fchmod(fd, 0600);
    // The text is forced to disk before the rename, so that the final name does not come to stand
    // for a list that was only partly stored.
    bool ok = writeAll(fd, text) && fsync(fd) == 0;
    close(fd);
    // The rename replaces the old list in one step: a reader opens either the old or the new one.
    // On failure the temporary file is removed, so that such files do not pile up.
    if (!ok || rename(name.data(), poolFile.c_str()) != 0) {
        TRACE(TR_SM, "scout: cannot write %s: errno %d\n", poolFile.c_str(), errno);
        unlink(name.data());
        return -1;
    }
    progress.setCandidatesOld((long long)0);
    progress.setCandidatesFound((long long)s.found.size());
    // Found counts all files that passed the checks, new only those written: 500 and 200 in the
    // example above.
    progress.setCandidatesNew((long long)limit);
    progress.setScanTime((int)(time(nullptr) - started));
    progress.setUpdateTime((int)time(nullptr));
    progress.Export(1);
    if (counts != nullptr) {
        counts->found = s.found.size();
        counts->written = limit;
    }
    TRACE(TR_SM, "scout: %zu of %zu candidates of %s (pool %u) written\n", limit, s.found.size(),
          fsName.c_str(), pool);
    return 0;
}

// Makes one pass over the managed file systems and returns how many requests were taken up,
// including those whose scan failed.
int scoutServeRequests(uint64_t sid, int loop, ScoutRecords &records) {
    int answered = 0;
    managedFsTable table;
    HsmFsEntry entry;
    mountedFSTable mounted;
    while (table.getEntry(entry, 0, 0) == 1) {
        // Pool 0 is put in first and left out of the ids read below, so it is asked for once, even
        // when the ids cannot be read.
        std::vector<unsigned> pools{0};
        try {
            std::vector<unsigned> ids;
            StoragePoolUtil::getStoragePoolIds(entry.m_fsName, ids);
            for (unsigned id : ids)
                if (id != 0)
                    pools.push_back(id);
        } catch (const cTextException &) {
            // Without pool information only the whole file system is asked for.
        }
        for (unsigned pool : pools) {
            if (isCandidateRequested(entry.m_fsName.c_str(), pool) != 1)
                continue;
            // The request is deleted before the scan and not after it, so that a new one made
            // during a long walk is not wiped out but met on a later pass.
            deleteCandidateRequest(entry.m_fsName.c_str(), pool);
            // A reference to the map's slot: the first request for a file system fills it, and
            // later ones, for whichever pool, use the same object.
            std::unique_ptr<HsmSetScoutProgress> &record = records[entry.m_fsName];
            if (!record)
                record.reset(new HsmSetScoutProgress(entry.m_fsName.c_str(), 5));
            record->setLoopCount(loop);
            // Notifies only when the new list is in place; a failed scan sends no notification.
            if (scoutWriteCandidates(entry, pool, sid, &mounted, *record, nullptr) == 0)
                createCandidatesReadyNotification(entry.m_fsName.c_str(), pool);
            answered++;
        }
    }
    return answered;
}

void scoutDaemonLoop(uint64_t sid, volatile sig_atomic_t *stop) {
    // Declared outside the loop so that the progress records last from one pass to the next.
    ScoutRecords records;
    for (int loop = 1; !*stop; loop++) {
        scoutServeRequests(sid, loop, records);
        // The pause of one second is split into ten naps, so that a stop request is noticed within
        // about a tenth of a second. A pass already under way is finished first.
        for (int i = 0; i < 10 && !*stop; i++)
            usleep(100000);
    }
}
