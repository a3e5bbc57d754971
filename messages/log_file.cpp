// Placeholder bodies of the log files; DLogFile's own work replaces them.
#include "messages/log_file.h"

DLogFile errorLogFile;
DLogFile schedLogFile;
DLogFile auditLogFile;
DLogFile webLogFile;

DLogFile::DLogFile()
    : maximum(0), opened(0), wrap(0), nextWrite(0), saveName(nullptr), retentionDays(0),
      retentionMode(0), lastError(0), stream(nullptr), pruneFailed(0), reserved(0), binary(0) {}

void DLogFile::InitializeLogFile(unsigned max, const char *save, unsigned days, char mode,
                                 unsigned res, int bin) {
    opened = 0;
    wrap = 0;
    lastError = 0;
    stream = nullptr;
    maximum = max;
    saveName = save;
    retentionDays = days;
    retentionMode = mode;
    reserved = res;
    binary = bin;
}
FILE *DLogFile::utOpenOutputFile(const char *) {
    return nullptr;
}
FILE *DLogFile::utOpenOutputFile(const wchar_t *) {
    return nullptr;
}
void DLogFile::utCheckWrap(int) {}
void DLogFile::utSetNextWrite() {}
int DLogFile::utWrapFile(const char *, int) {
    return 0;
}
