// The threshold migration target of one storage pool of a managed file
// system: the pool's blocks and usage, the pool's own totals of the status
// file, the membership of a file in the pool, and a fresh candidate list
// asked for on every run, tagged with the pool id.  Thresholds, fence post,
// status file and candidate-list path are those of the file system.
#pragma once

#include "hsm/common/managed_storage_pool.h"
#include "hsm/monitor/threshold_target.h"

class ThresholdMigrationTargetStoragePool : public ThresholdMigrationTarget {
public:
    // Throws cTextException when the pool's name cannot be read.
    ThresholdMigrationTargetStoragePool(const HsmFsEntry &entry, unsigned poolId);
    ~ThresholdMigrationTargetStoragePool() override;
    ThresholdMigrationTargetStoragePool(const ThresholdMigrationTargetStoragePool &) = delete;
    ThresholdMigrationTargetStoragePool &
    operator=(const ThresholdMigrationTargetStoragePool &) = delete;

    void openFilesystemMigrationStatusFile() override;
    void closeFilesystemMigrationStatusFile() override;
    void getFilesystemMigrationStatus(unsigned long long &migrated,
                                      unsigned long long &premigrated) override;
    void getStoragePoolMigrationStatus(unsigned long long &migrated,
                                       unsigned long long &premigrated) override;
    const HsmFsEntry &getFsConfig() const override { return m_entry; }
    void getSizeInBlocks(unsigned long long &totalBlocks, unsigned long long &blockSize) override;
    std::string getFSName() override { return m_entry.m_fsName; }
    std::string getCandidateListPath() override;
    bool needNewCandidateList() override { return true; }
    bool poolContainsFile(const char *path) override;
    int getFencePost() override;
    bool requestCandidateList() override;
    int getCurrentThreshold() override;
    std::string toString() override;

    unsigned getPoolId() const { return m_pool->getId(); }
    bool statusFileOpen() const { return m_stat != nullptr; }

private:
    HsmFsEntry m_entry;
    ManagedStoragePool *m_pool = nullptr;
    FsmsStatStoragePool *m_stat = nullptr;
};
