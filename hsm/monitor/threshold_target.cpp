/*
 * Answers a threshold migration run's questions about one whole file system: its size, current
 * threshold, fence post, migrated and premigrated blocks, and candidate list. The status queries
 * share one handle, m_stat, which the first of them opens, later ones reuse, and closing or
 * destruction releases. Failed status and size queries throw cTextException, whereas a candidate
 * request reports failure through its bool.
 */
#include "hsm/monitor/threshold_target.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "hsm/common/candidate_pool.h"
#include "hsm/common/space_utils.h"
#include "messages/trace.h"

static const char trSrcFile[] = __FILE_NAME__;

std::string thresholdCandidateListPath(const std::string &fsName) {
    std::string id(fsName);
    // For example, /data/fs1 gives the file name APool.data.fs1.
    std::replace(id.begin(), id.end(), '/', '.');
    return std::string(candidatesPoolDir()) + "/APool" + id;
}

ThresholdMigrationTargetFS::ThresholdMigrationTargetFS(const HsmFsEntry &entry) : m_entry(entry) {
    TRACE(TR_SM, "%s: creating threshold migration target '%s'.\n",
          "ThresholdMigrationTargetFS::ThresholdMigrationTargetFS", m_entry.m_fsName.c_str());
}

ThresholdMigrationTargetFS::~ThresholdMigrationTargetFS() {
    closeFilesystemMigrationStatusFile();
}

// Takes over the object passed in: it is handed back only when open, and deleted before either
// exception, so a caller must not use its own pointer after a throw.
FsmsStat *thresholdOpenStatusFile(FsmsStat *stat, const char *fsName) {
    int rc = stat->Open(fsName, AccessReadWrite);
    if (rc == 0)
        return stat;
    delete stat;
    if (rc == FSMS_RC_NO_MEMORY)
        throw cTextException("Could not allocate enough memory to create the stat file path.");
    throw cTextException("Could not open status file.");
}

void ThresholdMigrationTargetFS::openFilesystemMigrationStatusFile() {
    static const char *fn = "ThresholdMigrationTargetFS::openFilesystemMigrationStatusFile";
    if (m_stat != nullptr) {
        TRACE(TR_SM, "%s: not opening migration status file for filesystem '%s' since it is "
                     "already open\n",
              fn, m_entry.m_fsName.c_str());
        return;
    }
    // m_stat is assigned only if the open succeeds. After an exception it stays null, and the next
    // query tries again.
    m_stat = thresholdOpenStatusFile(createFsmsStat(m_entry.m_fsName.c_str()),
                                     m_entry.m_fsName.c_str());
}

void ThresholdMigrationTargetFS::closeFilesystemMigrationStatusFile() {
    if (m_stat == nullptr)
        return;
    m_stat->Close();
    delete m_stat;
    // Null marks the file as closed: another close returns at once, and the next status query
    // opens the file anew.
    m_stat = nullptr;
}

void ThresholdMigrationTargetFS::getFilesystemMigrationStatus(unsigned long long &migrated,
                                                              unsigned long long &premigrated) {
    if (m_stat == nullptr) {
        TRACE(TR_SM, "%s: migration status object doesn't exist, creating it.\n",
              "ThresholdMigrationTargetFS::getFilesystemMigrationStatus");
        openFilesystemMigrationStatusFile();
    }
    // The caller's variables are written only after a successful read, so they keep their old
    // values when this throws.
    status record{};
    if (m_stat->Get(m_entry.m_fsName.c_str(), &record) != 0)
        throw cTextException("Could not get the filesystem migration status.");
    migrated = record.migratedBlocks;
    premigrated = record.shadowedBlocks;
}

void ThresholdMigrationTargetFS::getStoragePoolMigrationStatus(unsigned long long &migrated,
                                                               unsigned long long &premigrated) {
    // The whole file system counts as its own pool here, so both queries give the same figures.
    getFilesystemMigrationStatus(migrated, premigrated);
}

void ThresholdMigrationTargetFS::getSizeInBlocks(unsigned long long &totalBlocks,
                                                 unsigned long long &blockSize) {
    // The leading :: is needed because the member of the same name hides the free function.
    if (::getSizeInBlocks(m_entry.m_fsName.c_str(), totalBlocks, blockSize) == -1)
        throw cTextException("%s", strerror(errno));
}

std::string ThresholdMigrationTargetFS::getCandidateListPath() {
    return thresholdCandidateListPath(m_entry.m_fsName);
}

int ThresholdMigrationTargetFS::getFencePost() {
    return static_cast<int>(::getFencePost(m_entry.m_fsName.c_str()));
}

bool ThresholdMigrationTargetFS::requestCandidateList() {
    // Pool number 0 stands for the whole file system in the request.
    return consumeCandidatesPool(m_entry.m_fsName.c_str(), 0) == 0;
}

int ThresholdMigrationTargetFS::getCurrentThreshold() {
    return ::getCurrentThreshold(m_entry.m_fsName.c_str());
}
