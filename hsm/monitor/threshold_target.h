// What a threshold migration run watches: a whole managed file system or one
// storage pool of it.  The engine (auto_mig.h) asks a target for everything
// that differs between the two: the size and usage of the space, the fence
// post, where the candidate list lies and how a fresh one is had, whether a
// file belongs to the target, and the migrated and premigrated amounts of the
// status file.
//
// A target is made per run from a copy of the file system's configuration and
// used from one thread.  openFilesystemMigrationStatusFile,
// getFilesystemMigrationStatus, getStoragePoolMigrationStatus,
// getSizeInBlocks and poolContainsFile report failure only by throwing
// cTextException.
#pragma once

#include <string>

#include "foundation/text_exception.h"
#include "hsm/common/fsms_stat.h"
#include "hsm/common/hsm_fs_entry.h"

class ThresholdMigrationTarget {
public:
    virtual ~ThresholdMigrationTarget() = default;

    // Opens the status file when it is not open yet.
    virtual void openFilesystemMigrationStatusFile() = 0;
    // Closes and frees the status-file object when it is open.
    virtual void closeFilesystemMigrationStatusFile() = 0;
    // The file system's totals (the first and third counters of the summary).
    virtual void getFilesystemMigrationStatus(unsigned long long &migrated,
                                              unsigned long long &premigrated) = 0;
    // The totals that belong to this target.
    virtual void getStoragePoolMigrationStatus(unsigned long long &migrated,
                                               unsigned long long &premigrated) = 0;
    virtual const HsmFsEntry &getFsConfig() const = 0;
    // Size of the space in blocks and the block size in bytes.
    virtual void getSizeInBlocks(unsigned long long &totalBlocks,
                                 unsigned long long &blockSize) = 0;
    virtual std::string getFSName() = 0;
    virtual std::string getCandidateListPath() = 0;
    // true: a fresh list is asked for even when a list file exists.
    virtual bool needNewCandidateList() = 0;
    virtual bool poolContainsFile(const char *path) = 0;
    // The fence post in bytes, -1 on failure.
    virtual int getFencePost() = 0;
    // true: a fresh candidate list has been obtained.
    virtual bool requestCandidateList() = 0;
    // The usage in percent, -1 on failure.
    virtual int getCurrentThreshold() = 0;
    virtual std::string toString() = 0;
};

// The candidate list of a file system: <candidates directory>/APool<fs id>,
// with the directory of candidatesPoolDir() (candidate_pool.h).
std::string thresholdCandidateListPath(const std::string &fsName);

// Opens the status file stat was made for, read-write; on failure stat is
// deleted and the failure thrown (cTextException).  stat.
FsmsStat *thresholdOpenStatusFile(FsmsStat *stat, const char *fsName);

class ThresholdMigrationTargetFS : public ThresholdMigrationTarget {
public:
    explicit ThresholdMigrationTargetFS(const HsmFsEntry &entry);
    ~ThresholdMigrationTargetFS() override;
    ThresholdMigrationTargetFS(const ThresholdMigrationTargetFS &) = delete;
    ThresholdMigrationTargetFS &operator=(const ThresholdMigrationTargetFS &) = delete;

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
    bool needNewCandidateList() override { return false; }
    bool poolContainsFile(const char *) override { return true; }
    int getFencePost() override;
    bool requestCandidateList() override;
    int getCurrentThreshold() override;
    std::string toString() override { return m_entry.m_fsName; }

    bool statusFileOpen() const { return m_stat != nullptr; }

private:
    HsmFsEntry m_entry;
    FsmsStat *m_stat = nullptr;
};
