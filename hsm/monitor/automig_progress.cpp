/*
 * Holds the counters of a run in memory and writes them out as one packed record. The setters
 * touch memory only; Export decides from the interval and the force flag whether to encode and
 * write. It also remembers the file system name, which the destructor needs for the final record.
 * While the ENOSPC flag is set nothing is written, not even a forced or final record.
 */
#include "hsm/monitor/automig_progress.h"

#include <cstdio>
#include <cstring>
#include <ctime>

#include "hsm/monitor/progress_record_io.h"

HsmSetAutomigProgress::HsmSetAutomigProgress() = default;

HsmSetAutomigProgress::HsmSetAutomigProgress(int exportInterval) : m_interval(exportInterval) {}

HsmSetAutomigProgress::HsmSetAutomigProgress(const HsmSetAutomigProgress &other) = default;

HsmSetAutomigProgress &HsmSetAutomigProgress::operator=(const HsmSetAutomigProgress &other) =
    default;

// A copied object carries the name along, so its destruction also exports a record with pid 0
// under that name.
HsmSetAutomigProgress::~HsmSetAutomigProgress() {
    setPid(0);
    char name[AUTOMIG_PROGRESS_NAME_SIZE];
    memcpy(name, m_name, sizeof name);
    Export(name, 1);
}

// The order and widths here are the file format: nine 32-bit fields and four 64-bit counters, 36 +
// 32 = 68 bytes. A changed field must go together with AUTOMIG_PROGRESS_SIZE and the readers.
void HsmSetAutomigProgress::encode(unsigned char out[AUTOMIG_PROGRESS_SIZE]) const {
    size_t pos = 0;
    progress_io::put(out, pos, m_pid);
    progress_io::put(out, pos, m_migAvailable);
    progress_io::put(out, pos, m_migWorking);
    progress_io::put(out, pos, m_migratedFiles);
    progress_io::put(out, pos, m_preMigratedFiles);
    progress_io::put(out, pos, m_migratedSpace);
    progress_io::put(out, pos, m_preMigratedSpace);
    progress_io::put(out, pos, m_currentThreshold);
    progress_io::put(out, pos, m_currentPreMigPercentage);
    progress_io::put(out, pos, m_inENOSPC);
    progress_io::put(out, pos, m_startTime);
    progress_io::put(out, pos, m_updateTime);
    progress_io::put(out, pos, m_result);
}

int HsmSetAutomigProgress::Export(const char *fs, int force) {
    // Compares pointers, not text: printing m_name into itself would be an overlapping copy, which
    // is undefined. Null becomes an empty name.
    if (fs != m_name) {
        snprintf(m_name, sizeof m_name, "%s", fs != nullptr ? fs : "");
    }
    // Tested after the name is stored, so the name is kept even when nothing is written.
    if (m_inENOSPC != 0)
        return 0;
    int now = (int)time(nullptr);
    if (!progress_io::exportDue(m_interval, force, m_lastExport, now))
        return 0;
    unsigned char record[AUTOMIG_PROGRESS_SIZE];
    encode(record);
    if (progress_io::writeRecord(m_name, AUTOMIG_PROGRESS_FILE, record, sizeof record, true) != 0)
        return -1;
    // Moved on only after a successful write, so a failed one does not start a new interval.
    m_lastExport = now;
    return 0;
}

// The 64-bit counters are cast because int64_t is plain long on some platforms, while the format
// expects long long.
char *HsmSetAutomigProgress::toDsChar(char *buffer) const {
    sprintf(buffer,
            "HsmSetAutomigProgress File system %s pid %d MigAvail %d MigWorking %d MigratedFiles "
            "%lld PreMigratedFiles %lld MigratedSpace %lld PreMigratedSpace %lld CurrentThreshold "
            "%d CurrentPreMigPercentage %d inENOSPC %d StartTime %lld UpdateTime %lld Result %d",
            m_name, m_pid, m_migAvailable, m_migWorking, (long long)m_migratedFiles,
            (long long)m_preMigratedFiles, (long long)m_migratedSpace,
            (long long)m_preMigratedSpace, m_currentThreshold, m_currentPreMigPercentage,
            m_inENOSPC, (long long)m_startTime, (long long)m_updateTime, m_result);
    return buffer;
}
