// The monitor's state of one managed file system as a whole
// (`MonitorConfFSEntry`): what its storage-pool targets share: the busy
// state and its pid, the error time-out, the retry time after a failed
// automigration and the cannot-get-space mark, the okay check, the quota,
// the name, the inode check and the NOSPACE query and refusal; and its own
// capacity, automigration and reconcile for the file system as a whole
// (storage pool 0).  Used from the monitor's one thread only.
#pragma once

#include <string>

#include "hsm/monitor/monitor_target.h"

class MonitorConfFSEntry : public MonitorConfEntry {
public:
    // The seconds a failed automigration waits before the next one.
    static constexpr int RETRY_DELAY_SECONDS = 60;

    MonitorConfFSEntry(const std::string &mountPoint, int lowThreshold, int highThreshold,
                       int premigPercentage, long long quota);
    ~MonitorConfFSEntry() override;

    unsigned getStoragePoolId() const override { return 0; }
    void setDoReconcile(int flag) override { m_doReconcile = flag; }
    int isDoReconcile() override { return m_doReconcile; }
    void setDoThresholdMigration(int flag) override { m_doThresholdMigration = flag; }
    int isDoThresholdMigration() override { return m_doThresholdMigration; }
    void setCantGetSpace(int flag) override { m_cantGetSpace = flag; }
    int cantGetSpace() override { return m_cantGetSpace; }
    void setENOSPC(int flag) override { m_enospc = flag; }
    int isENOSPC() override { return m_enospc; }
    int isFsOkay() override { return m_okay; }
    void setFsOkay(int flag) override { m_okay = flag; }
    int isBusy() override { return m_busyPid != 0; }
    int isBusyOriginatorOf(int pid) override { return pid == m_busyPid; }
    daemonType getBusyType() override { return m_busyType; }
    void setBusyType(daemonType type) { m_busyType = type; }
    // Stores the pid of the child that now runs for the file system.
    void setBusyPID(int pid);
    int getBusyPID() const { return m_busyPid; }
    bool markDone(int pid, int exitStatus) override;
    int hasErrorTimeout() override { return m_errorTimeout != 0; }
    int getErrorTimeout() override { return m_errorTimeout; }
    void setErrorTimeout(int passes) override { m_errorTimeout = passes; }
    int decrementErrorTimeout() override { return --m_errorTimeout; }
    void substractSecondsToRetryMigration(int seconds) override;
    int getSecondsToRetryMigration() override { return m_secondsToRetry; }
    long long getQuota() override { return m_quota; }
    int getHighWatermark() override { return m_highThreshold; }
    int getLowWatermark() override { return m_lowThreshold; }
    int getPmPercentage() override { return m_premigPercentage; }
    void setMigDisableMessageStatus() override { m_migDisableMessage = 1; }
    int getMigDisableMessageStatus() override { return m_migDisableMessage; }
    std::string getFSName() const override { return m_name; }
    int hasFreeInodes() override;
    int getENOSPCFsStatus(unsigned long long dmapiSession) override;
    int sendENOSPCToProcess(unsigned long long dmapiSession) override;
    int getMfsStat(status *record) override;
    int checkMigFsOkay() override;
    int getCapacity() override;
    int startAutomigration(unsigned long long dmapiSession, int capacity, int freeInodes) override;
    int startReconcile(unsigned long long dmapiSession) override;
    std::string toString() override { return m_name; }

private:
    int m_doReconcile = 0;
    int m_doThresholdMigration = 0;
    int m_cantGetSpace = 0;
    int m_enospc = 0;
    int m_okay = 0;
    int m_migDisableMessage = 0;
    int m_busyPid = 0;
    int m_errorTimeout = 0;
    int m_secondsToRetry = 0;
    long long m_quota;
    int m_highThreshold;
    int m_lowThreshold;
    int m_premigPercentage;
    std::string m_name;
    daemonType m_busyType = NONE;
};

// The kind of request of the monitor's okay check (IsMigFsOK).
constexpr unsigned MON_MIGFS_KIND = 33;
