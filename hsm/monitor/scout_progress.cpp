/*
 * Keeps a scan's state in memory and turns it into a fixed-size binary record on disk. Setters and
 * counters only change fields; Export decides whether a write is due, has encode pack the fields
 * into a local buffer and hands that to progress_io. Export does not touch the update time, so
 * callers set it beforehand, as the destructor does.
 */
#include "hsm/monitor/scout_progress.h"

#include <cstdio>
#include <cstring>
#include <ctime>

#include "hsm/monitor/progress_record_io.h"

namespace {

// Cuts text to size - 1 characters plus the NUL; null becomes an empty string. Bytes of an
// earlier, longer text can remain behind the NUL.
void copyText(char *field, size_t size, const char *text) {
    snprintf(field, size, "%s", text != nullptr ? text : "");
}

} // namespace

HsmSetScoutProgress::HsmSetScoutProgress(const char *fsName) {
    copyText(m_name, sizeof m_name, fsName);
}

HsmSetScoutProgress::HsmSetScoutProgress(const char *fsName, int exportInterval)
    : m_interval(exportInterval) {
    copyText(m_name, sizeof m_name, fsName);
}

HsmSetScoutProgress::HsmSetScoutProgress(const HsmSetScoutProgress &other) = default;

HsmSetScoutProgress &HsmSetScoutProgress::operator=(const HsmSetScoutProgress &other) = default;

HsmSetScoutProgress::~HsmSetScoutProgress() {
    setPid(0);
    // Must precede Export, which encodes the fields as they stand.
    setUpdateTime((int)time(nullptr));
    Export(1);
}

void HsmSetScoutProgress::setScanStartLocation(const char *text) {
    copyText(m_startLocation, sizeof m_startLocation, text);
}

void HsmSetScoutProgress::setScanCurrentLocation(const char *text) {
    copyText(m_currentLocation, sizeof m_currentLocation, text);
}

// Field order is the file format. The five leading ints put the locations at offsets 20 and 4116
// and the 64-bit counts at 8212, not a multiple of 8, hence the field-by-field packing: 20 + 8192
// + 72 + 12 = 8296.
void HsmSetScoutProgress::encode(unsigned char out[SCOUT_PROGRESS_SIZE]) const {
    size_t pos = 0;
    progress_io::put(out, pos, m_masterPid);
    progress_io::put(out, pos, m_pid);
    progress_io::put(out, pos, m_scanImprovement);
    progress_io::put(out, pos, m_scanTime);
    progress_io::put(out, pos, m_scanMode);
    memcpy(out + pos, m_startLocation, SCOUT_LOCATION_SIZE);
    pos += SCOUT_LOCATION_SIZE;
    memcpy(out + pos, m_currentLocation, SCOUT_LOCATION_SIZE);
    pos += SCOUT_LOCATION_SIZE;
    progress_io::put(out, pos, m_candidatesOld);
    progress_io::put(out, pos, m_candidatesFound);
    progress_io::put(out, pos, m_candidatesNew);
    progress_io::put(out, pos, m_filesScanned);
    progress_io::put(out, pos, m_filesTooSmall);
    progress_io::put(out, pos, m_filesExcluded);
    progress_io::put(out, pos, m_filesIsLink);
    progress_io::put(out, pos, m_filesSkippedOther);
    progress_io::put(out, pos, m_dirsScanned);
    progress_io::put(out, pos, m_loopCount);
    progress_io::put(out, pos, m_startTime);
    progress_io::put(out, pos, m_updateTime);
}

int HsmSetScoutProgress::Export(int force) {
    int now = (int)time(nullptr);
    if (!progress_io::exportDue(m_interval, force, m_lastExport, now))
        return 0;
    unsigned char buffer[SCOUT_PROGRESS_SIZE];
    encode(buffer);
    if (progress_io::writeRecord(m_name, SCOUT_PROGRESS_FILE, buffer, sizeof buffer, false) != 0)
        return -1;
    // Set only after a successful write, so a failed one does not restart the interval.
    m_lastExport = now;
    return 0;
}

// The caller's buffer needs up to 1060 bytes: 36 of fixed text, 1023 of name and the NUL.
char *HsmSetScoutProgress::toDsChar(char *buffer) const {
    sprintf(buffer, "HsmSetScoutProgress for file system %s", m_name);
    return buffer;
}
