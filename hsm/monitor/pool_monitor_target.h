// One storage pool of a managed file system as a monitor target
// (`MonitorConfStoragePoolEntry`): the pool measures its own capacity,
// starts its own automigration and keeps its own requests and ENOSPC flag;
// everything that concerns the whole file system (busy state, error
// time-out, retry time, cannot-get-space mark, quota, name, inodes, the
// NOSPACE queries) goes to the file system's entry, shared by the pools
// of that file system.  Used from the monitor's one thread only.
#pragma once

#include <string>

#include "hsm/common/managed_storage_pool.h"
#include "hsm/monitor/fs_monitor_target.h"
#include "hsm/monitor/monitor_target.h"

class MonitorConfStoragePoolEntry : public MonitorConfEntry {
public:
    using FsEntryPtr = sharedptr<MonitorConfFSEntry, StandardDeleter<MonitorConfFSEntry>>;

    MonitorConfStoragePoolEntry(FsEntryPtr fsEntry, const ManagedStoragePool &pool);
    ~MonitorConfStoragePoolEntry() override;

    unsigned getStoragePoolId() const override { return m_pool.getId(); }
    // Only pool 0 of a file system reconciles it: other pools ignore this.
    void setDoReconcile(int flag) override;
    int isDoReconcile() override { return m_doReconcile; }
    void setDoThresholdMigration(int flag) override { m_doThresholdMigration = flag; }
    int isDoThresholdMigration() override { return m_doThresholdMigration; }
    void setENOSPC(int flag) override { m_enospc = flag; }
    int isENOSPC() override { return m_enospc; }
    int isBusyOriginatorOf(int pid) override { return m_busyPid != 0 && pid == m_busyPid; }
    bool markDone(int pid, int exitStatus) override;
    int getHighWatermark() override { return m_pool.getHighThreshold(); }
    int getLowWatermark() override { return m_pool.getLowThreshold(); }
    int getPmPercentage() override { return m_pool.getPremigThreshold(); }
    void setMigDisableMessageStatus() override { m_migDisableMessage = 1; }
    int getMigDisableMessageStatus() override { return m_migDisableMessage; }
    int getMfsStat(status *record) override;
    int getCapacity() override;
    int startAutomigration(unsigned long long dmapiSession, int capacity, int freeInodes) override;
    int startReconcile(unsigned long long dmapiSession) override;
    std::string toString() override;

    // The file system's own.
    void setCantGetSpace(int flag) override { m_fs->setCantGetSpace(flag); }
    int cantGetSpace() override { return m_fs->cantGetSpace(); }
    void setFsOkay(int flag) override { m_fs->setFsOkay(flag); }
    int isFsOkay() override { return m_fs->isFsOkay(); }
    int isBusy() override { return m_fs->isBusy(); }
    daemonType getBusyType() override { return m_fs->getBusyType(); }
    int hasErrorTimeout() override { return m_fs->hasErrorTimeout(); }
    int getErrorTimeout() override { return m_fs->getErrorTimeout(); }
    void setErrorTimeout(int passes) override { m_fs->setErrorTimeout(passes); }
    int decrementErrorTimeout() override { return m_fs->decrementErrorTimeout(); }
    void substractSecondsToRetryMigration(int seconds) override {
        m_fs->substractSecondsToRetryMigration(seconds);
    }
    int getSecondsToRetryMigration() override { return m_fs->getSecondsToRetryMigration(); }
    long long getQuota() override { return m_fs->getQuota(); }
    std::string getFSName() const override { return m_fs->getFSName(); }
    int hasFreeInodes() override { return m_fs->hasFreeInodes(); }
    int getENOSPCFsStatus(unsigned long long dmapiSession) override {
        return m_fs->getENOSPCFsStatus(dmapiSession);
    }
    int sendENOSPCToProcess(unsigned long long dmapiSession) override {
        return m_fs->sendENOSPCToProcess(dmapiSession);
    }
    int checkMigFsOkay() override { return m_fs->checkMigFsOkay(); }

    // The shared file-system entry (for tests and traces).
    const FsEntryPtr &fsEntry() const { return m_fs; }
    // The child this pool started (0 when none) and what it does.
    int getOwnBusyPid() const { return m_busyPid; }
    daemonType getOwnBusyType() const { return m_busyType; }
    // Takes over a child that a target of an earlier list started for
    // this pool's file system: the pool and its file system are busy with
    // it again, and its end is handed to this pool.
    void adoptChild(int pid, daemonType type);

private:
    FsEntryPtr m_fs;
    ManagedStoragePool m_pool;
    int m_doReconcile = 0;
    int m_doThresholdMigration = 0;
    int m_enospc = 0;
    int m_migDisableMessage = 0;
    int m_busyPid = 0;
    daemonType m_busyType = NONE;
};
