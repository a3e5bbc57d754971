// The scout daemon's progress record of a managed file system, written as
// one 8296-byte record into "<file system>/.Tarnwell/progress.scout" for the
// management agent (fields in the machine's byte order, packed): master pid,
// pid, scan improvement, scan time, scan mode, the scan's start and current
// locations (4096 bytes each, NUL-terminated), the candidate counts (old,
// found, new), the counts of files scanned, too small, excluded, links,
// skipped otherwise and of directories scanned (64-bit), loop count, start
// and update time.
#pragma once

#include <cstdint>

constexpr unsigned SCOUT_PROGRESS_SIZE = 8296;
constexpr unsigned SCOUT_LOCATION_SIZE = 4096;
constexpr unsigned SCOUT_PROGRESS_NAME_SIZE = 1024;
constexpr const char *SCOUT_PROGRESS_FILE = "/.Tarnwell/progress.scout";

class HsmSetScoutProgress {
public:
    // The name keeps at most 1023 characters.
    explicit HsmSetScoutProgress(const char *fsName);
    HsmSetScoutProgress(const char *fsName, int exportInterval);
    HsmSetScoutProgress(const HsmSetScoutProgress &other);
    HsmSetScoutProgress &operator=(const HsmSetScoutProgress &other);
    // Pid 0, the update time now, and a last forced export.
    ~HsmSetScoutProgress();

    void setMasterPid(int pid) { m_masterPid = pid; }
    void setPid(int pid) { m_pid = pid; }
    void setScanImprovement(int v) { m_scanImprovement = v; }
    void setScanTime(int v) { m_scanTime = v; }
    void setScanMode(int v) { m_scanMode = v; }
    // A text of 4096 characters or more keeps its first 4095.
    void setScanStartLocation(const char *text);
    void setScanCurrentLocation(const char *text);
    void setCandidatesOld(long long n) { m_candidatesOld = n; }
    void setCandidatesFound(long long n) { m_candidatesFound = n; }
    void setCandidatesNew(long long n) { m_candidatesNew = n; }
    void addFileScanned() { ++m_filesScanned; }
    void addFileTooSmall() { ++m_filesTooSmall; }
    void addFileExcluded() { ++m_filesExcluded; }
    void addFileIsLink() { ++m_filesIsLink; }
    void addFileSkippedOther() { ++m_filesSkippedOther; }
    void addDirScanned() { ++m_dirsScanned; }
    void setLoopCount(int n) { m_loopCount = n; }
    void setStartTime(int t) { m_startTime = t; }
    void setUpdateTime(int t) { m_updateTime = t; }

    // 0 when written or not due (interval not passed or negative), -1 on
    // failure.  force 1 ignores the interval.
    int Export(int force);
    char *toDsChar(char *buffer) const;

    void encode(unsigned char out[SCOUT_PROGRESS_SIZE]) const;
    const char *getName() const { return m_name; }

private:
    int32_t m_masterPid = 0;
    int32_t m_pid = 0;
    int32_t m_scanImprovement = 0;
    int32_t m_scanTime = 0;
    int32_t m_scanMode = 0;
    char m_startLocation[SCOUT_LOCATION_SIZE] = {};
    char m_currentLocation[SCOUT_LOCATION_SIZE] = {};
    int64_t m_candidatesOld = 0;
    int64_t m_candidatesFound = 0;
    int64_t m_candidatesNew = 0;
    int64_t m_filesScanned = 0;
    int64_t m_filesTooSmall = 0;
    int64_t m_filesExcluded = 0;
    int64_t m_filesIsLink = 0;
    int64_t m_filesSkippedOther = 0;
    int64_t m_dirsScanned = 0;
    int32_t m_loopCount = 0;
    int32_t m_startTime = 0;
    int32_t m_updateTime = 0;

    char m_name[SCOUT_PROGRESS_NAME_SIZE] = {};
    int m_interval = 0;
    int m_lastExport = 0;
};
