// The error, schedule, audit and web logs: one DLogFile each, in wrap or
// prune mode.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cwchar>

class DLogFile {
public:
    DLogFile();
    ~DLogFile() {}

    void InitializeLogFile(unsigned maximum, const char *saveName, unsigned retentionDays,
                           char retentionMode, unsigned reserved, int binary);
    FILE *utOpenOutputFile(const char *path);
    FILE *utOpenOutputFile(const wchar_t *path);
    void utCheckWrap(int length);
    void utSetNextWrite();
    int utWrapFile(const char *path, int newFile);

    char path[1028] = {0};
    uint32_t headerLineLength = 0;
    uint32_t maximum;
    uint32_t opened;
    int wrap;
    uint32_t nextWrite;
    const char *saveName;
    uint32_t retentionDays;
    char retentionMode;
    uint32_t lastError;
    FILE *stream;
    int pruneFailed;
    uint32_t reserved;
    int binary;
};

extern DLogFile errorLogFile;
extern DLogFile schedLogFile;
extern DLogFile auditLogFile;
extern DLogFile webLogFile;
