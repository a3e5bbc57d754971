// The progress record of an automigration run, written as one 68-byte record
// into "<file system>/.Tarnwell/progress.automig" for the management agent
// (fields in the machine's byte order, packed: pid, migrators available,
// migrators working, then the migrated and premigrated file counts and
// spaces as 64-bit counters, current threshold, current premigration
// percentage, in ENOSPC, start time, update time, result).
#pragma once

#include <cstdint>

constexpr unsigned AUTOMIG_PROGRESS_SIZE = 68;
constexpr const char *AUTOMIG_PROGRESS_FILE = "/.Tarnwell/progress.automig";
constexpr unsigned AUTOMIG_PROGRESS_NAME_SIZE = 1024;

class HsmSetAutomigProgress {
public:
    HsmSetAutomigProgress();
    explicit HsmSetAutomigProgress(int exportInterval);
    HsmSetAutomigProgress(const HsmSetAutomigProgress &other);
    HsmSetAutomigProgress &operator=(const HsmSetAutomigProgress &other);
    // Pid 0 and a last, forced export under the name last exported with.
    ~HsmSetAutomigProgress();

    void setPid(int pid) { m_pid = pid; }
    void setMigAvailable(int n) { m_migAvailable = n; }
    void setMigWorking(int n) { m_migWorking = n; }
    void setMigratedFiles() { ++m_migratedFiles; }
    void setPreMigratedFiles() { ++m_preMigratedFiles; }
    void setMigratedSpace(long long bytes) { m_migratedSpace += bytes; }
    void setPreMigratedSpace(long long bytes) { m_preMigratedSpace += bytes; }
    void setCurrentThreshold(int percent) { m_currentThreshold = percent; }
    void setCurrentPreMigPercentage(int percent) { m_currentPreMigPercentage = percent; }
    void setInENOSPC(bool on) { m_inENOSPC = on ? 1 : 0; }
    void setStartTime(int t) { m_startTime = t; }
    void setUpdateTime(int t) { m_updateTime = t; }
    void setAutomigResult(int rc) { m_result = rc; }

    // Writes the record under fs (remembered as the record's name): 0 when
    // written or not due (interval not passed, negative interval, or in
    // ENOSPC), -1 on failure or without a name.  force 1 ignores the interval.
    int Export(const char *fs, int force);
    char *toDsChar(char *buffer) const;

    // The record as written.
    void encode(unsigned char out[AUTOMIG_PROGRESS_SIZE]) const;
    int getAutomigResult() const { return m_result; }
    int getPid() const { return m_pid; }
    long long getMigratedFiles() const { return m_migratedFiles; }
    long long getPreMigratedFiles() const { return m_preMigratedFiles; }
    const char *getName() const { return m_name; }

private:
    int32_t m_pid = 0;
    int32_t m_migAvailable = 0;
    int32_t m_migWorking = 0;
    int64_t m_migratedFiles = 0;
    int64_t m_preMigratedFiles = 0;
    int64_t m_migratedSpace = 0;
    int64_t m_preMigratedSpace = 0;
    int32_t m_currentThreshold = 0;
    int32_t m_currentPreMigPercentage = 0;
    int32_t m_inENOSPC = 0;
    int32_t m_startTime = 0;
    int32_t m_updateTime = 0;
    int32_t m_result = 0;

    char m_name[AUTOMIG_PROGRESS_NAME_SIZE] = {};
    int m_interval = 0;
    int m_lastExport = 0;
};
