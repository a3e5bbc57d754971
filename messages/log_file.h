// The error, schedule, audit and web logs: one DLogFile each, in wrap or
// prune mode.
//
// Wrap mode (a maximum is set): the file never grows past the maximum.  It
// starts with a header whose first line is
//   "LOGHEADERREC " <next-write offset, "%-12lu"> <maximum, "%-10u"> " " banner
//   <15 blanks> build date "\n"
// followed by an empty line.  Records overwrite the oldest ones from just after
// the first header line once the end is reached; the end-of-data marker line
// sits at the next-write offset, the continuation marker (and a padding line up
// to the maximum) where the last wrap happened.
//
// Prune mode (no maximum): records are appended; opening removes the records
// older than the retention period from the beginning of the file and, in save
// mode 'S', appends them to the save file.
//
// Writers (the message layer) write one record as
//   log.utCheckWrap(length); fprintf(log.stream, ...); log.utSetNextWrite();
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
    // One prune run over the log at path; saveName null discards the pruned
    // records.  Closes stream (and sets it null) before it reads the log.
    int utPruneFile(const char *path, const char *saveName, FILE *&stream, unsigned days);
    // Creates a new temporary file in the log's directory, open for writing and
    // reading; its name goes to tempPathOut (at least tempPathSize bytes).
    FILE *openTemp(const char *logPath, char *tempPathOut);

    static constexpr unsigned tempPathSize = 1100;
    // Retention period that never prunes.
    static constexpr unsigned keepForever = 10000;

    // The end-of-data and continuation markers (message texts 11143 and
    // 11144), loaded from the message catalogue on the first open of any log.
    static char endOfDataMarker[128];
    static char continuationMarker[128];
    // Text of the header's first line after the two numbers.
    static const char headerBanner[];
    static const char headerBuildDate[];

    char path[1028] = {0};
    uint32_t headerLineLength = 0; // first header line with its line feed
    uint32_t maximum;              // bytes; 0 = prune mode
    uint32_t opened;
    int wrap;
    uint32_t nextWrite;
    const char *saveName; // not owned; without "/" it lies in the log's directory
    uint32_t retentionDays;
    char retentionMode; // 'S' save pruned records, 'D' discard them
    uint32_t lastError; // errno of the last failure
    FILE *stream;
    int pruneFailed;
    uint32_t reserved;
    int binary;

private:
    FILE *openLog(const char *mbPath, bool systemLog, bool wideBom);
    int keepNewest(const char *path, FILE *in, unsigned offset, uint64_t size, unsigned stored);
    int startWrapping(const char *path, FILE *in, int newFile);
    int wrapToPrune(const char *path, FILE *in, unsigned offset, int newFile);
    int writeNewWrapLog(const char *path, FILE *kept, uint64_t keptBytes);
    int pruneAndReopen(const char *path, bool bin);
    void loadMarkers();
};

extern DLogFile errorLogFile;
extern DLogFile schedLogFile;
extern DLogFile auditLogFile;
extern DLogFile webLogFile;

// Creates a directory and its missing parents: 0, -1 or a return code.
int utBuildPath(const char *directory);
