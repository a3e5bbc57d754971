/*
 * Answers what a threshold migration asks about one storage pool: its size, how much of it is
 * migrated or premigrated, whether a file belongs to it, and whether a candidate list can be had.
 * The pool object lives as long as the target, while the status file is opened by the first status
 * query that needs it and stays open for later ones until it is closed by a call or by the
 * destructor. Pool figures come from the pool object or from the status file's record with its id.
 * Unreadable sizes or file system totals end in a cTextException, whereas a missing pool record
 * counts as zero.
 */
#include "hsm/monitor/pool_threshold_target.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "hsm/common/candidate_pool.h"
#include "hsm/common/space_utils.h"
#include "messages/trace.h"

static const char trSrcFile[] = __FILE_NAME__;

ThresholdMigrationTargetStoragePool::ThresholdMigrationTargetStoragePool(const HsmFsEntry &entry,
                                                                         unsigned poolId)
    : m_entry(entry) {
    static const char *fn =
        "ThresholdMigrationTargetStoragePool::ThresholdMigrationTargetStoragePool";
    TRACE(TR_SM, "%s: creating threshold migration target storage pool %u on filesystem '%s'.\n",
          fn, poolId, m_entry.m_fsName.c_str());
    m_pool = new ManagedStoragePool(m_entry, poolId);
    std::string name;
    try {
        // Read whether or not tracing is on: a pool without a name is no target.
        name = m_pool->getName();
    } catch (...) {
        // The destructor does not run for an object whose constructor throws, so the pool must be
        // freed here before the exception goes on to the caller.
        delete m_pool;
        m_pool = nullptr;
        throw;
    }
    TRACE(TR_SM, "%s: created ThresholdMigrationTargetStoragePool object name '%s' id %u on FS "
                 "'%s' with lwm %d hwm %d pwm %d.\n",
          fn, name.c_str(), poolId, m_entry.m_fsName.c_str(), m_entry.m_lwm, m_entry.m_hwm,
          m_pool->getPremigThreshold());
}

// The status file need not have been opened: the close returns at once when m_stat is null.
ThresholdMigrationTargetStoragePool::~ThresholdMigrationTargetStoragePool() {
    delete m_pool;
    m_pool = nullptr;
    closeFilesystemMigrationStatusFile();
}

void ThresholdMigrationTargetStoragePool::openFilesystemMigrationStatusFile() {
    static const char *fn = "ThresholdMigrationTargetStoragePool::openFilesystemMigrationStatusFile";
    // A second open would overwrite m_stat and lose the object that is already open, so the first
    // one is kept.
    if (m_stat != nullptr) {
        TRACE(TR_SM, "%s: not opening migration status file for filesystem '%s' since it is "
                     "allready open\n",
              fn, m_entry.m_fsName.c_str());
        return;
    }
    m_stat = static_cast<FsmsStatStoragePool *>(thresholdOpenStatusFile(
        new FsmsStatStoragePool(m_entry.m_fsName.c_str()), m_entry.m_fsName.c_str()));
}

void ThresholdMigrationTargetStoragePool::closeFilesystemMigrationStatusFile() {
    static const char *fn = "ThresholdMigrationTargetStoragePool::closeFilesystemMigrationStatusFile";
    if (m_stat == nullptr)
        return;
    TRACE(TR_SM, "%s: closing migration status file of '%s'\n", fn, m_entry.m_fsName.c_str());
    m_stat->Close();
    delete m_stat;
    // With the pointer back at null a second close does nothing, and the next status query opens
    // the file again.
    m_stat = nullptr;
    TRACE(TR_SM, "%s: closed\n", fn);
}

void ThresholdMigrationTargetStoragePool::getFilesystemMigrationStatus(
    unsigned long long &migrated, unsigned long long &premigrated) {
    if (m_stat == nullptr) {
        TRACE(TR_SM, "%s: migration status object doesn't exist, creating it.\n",
              "ThresholdMigrationTargetStoragePool::getFilesystemMigrationStatus");
        openFilesystemMigrationStatusFile();
    }
    status record{};
    // The output arguments are written only after a successful read, so the caller's values are
    // unchanged when this throws.
    if (m_stat->Get(m_entry.m_fsName.c_str(), &record) != 0)
        throw cTextException("Could not get the filesystem migration status.");
    migrated = record.migratedBlocks;
    premigrated = record.shadowedBlocks;
}

// Looks up the pool's own totals by id among the records of the file system. With records for
// pools 0 and 2 only, a target for pool 1 reports 0 and 0 and not an error, so a caller cannot
// tell a missing record from a pool with nothing migrated.
void ThresholdMigrationTargetStoragePool::getStoragePoolMigrationStatus(
    unsigned long long &migrated, unsigned long long &premigrated) {
    static const char *fn = "ThresholdMigrationTargetStoragePool::getStoragePoolMigrationStatus";
    if (m_stat == nullptr) {
        TRACE(TR_SM, "%s: migration status object doesn't exist, creating it.\n", fn);
        openFilesystemMigrationStatusFile();
    }
    std::vector<StoragePoolMigStatus> pools;
    // An unreadable set of records is no error: nothing migrated is assumed.
    (void)m_stat->GetPools(m_entry.m_fsName.c_str(), pools);
    auto it = std::find_if(pools.begin(), pools.end(), ByStoragePoolId(m_pool->getId()));
    if (it == pools.end()) {
        TRACE(TR_SM, "%s: no status information available about pool %d on filesystem '%s', "
                     "assuming no migrated files.\n",
              fn, (int)m_pool->getId(), m_entry.m_fsName.c_str());
        migrated = 0;
        premigrated = 0;
        return;
    }
    migrated = it->migratedBlocks;
    premigrated = it->shadowedBlocks;
}

void ThresholdMigrationTargetStoragePool::getSizeInBlocks(unsigned long long &totalBlocks,
                                                          unsigned long long &blockSize) {
    // The record starts zeroed, and the outputs are set only once getStat() has returned without
    // an exception.
    vrex_statfspool_s record{};
    try {
        m_pool->getStat(record);
    } catch (const cTextException &) {
        throw cTextException("%s", strerror(errno));
    }
    totalBlocks = static_cast<unsigned long long>(record.f_blocks);
    blockSize = static_cast<unsigned long long>(static_cast<long long>(record.f_bsize));
}

std::string ThresholdMigrationTargetStoragePool::getCandidateListPath() {
    return thresholdCandidateListPath(m_entry.m_fsName);
}

bool ThresholdMigrationTargetStoragePool::poolContainsFile(const char *path) {
    // A null path is looked up as an empty string, because building a std::string from a null
    // pointer is undefined.
    return m_pool->contains(std::string(path != nullptr ? path : ""));
}

int ThresholdMigrationTargetStoragePool::getFencePost() {
    // The leading :: selects the global function. Without it the name would mean this member,
    // which takes no argument, and the call would not compile.
    return static_cast<int>(::getFencePost(m_entry.m_fsName.c_str()));
}

bool ThresholdMigrationTargetStoragePool::requestCandidateList() {
    // The pool id goes along with the file system name, so that the request is for this pool; a
    // return of 0 becomes true.
    return consumeCandidatesPool(m_entry.m_fsName.c_str(), m_pool->getId()) == 0;
}

int ThresholdMigrationTargetStoragePool::getCurrentThreshold() {
    return m_pool->currentThreshold();
}

std::string ThresholdMigrationTargetStoragePool::toString() {
    char buffer[1074];
    // The wording is the same as in MonitorConfStoragePoolEntry::toString(), so both kinds of
    // target name a pool alike.
    snprintf(buffer, sizeof buffer, "storage pool %u on filesystem '%s'", m_pool->getId(),
             m_entry.m_fsName.c_str());
    return buffer;
}
