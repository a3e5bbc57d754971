// Per-file-system statistics kept from one backup to the next in the
// statistics file, a stanza file shared by all file systems (one stanza
// "fileSystemStatistics.<file-system name>" each).
//
// Every read or write of one key takes the statistics mutex (threads of this
// process) and then a write lock on the lock file beside the statistics file
// (other processes); both are released when the key is done.  Only the
// superuser loads or dumps the statistics.
#pragma once

#include <cstdint>
#include <string>

int statsGlobalInit();
int statsGlobalDestroy();

// Pause before each further attempt at the lock file, in milliseconds.
// Tests shorten it.
extern int statsLockPauseMs;

// Keys arrive from callers as numbers and are range-checked: any int is a value.
enum fsStatStanzaValues : int {
    fsStatMaxPath = 0,
    fsStatBackedUpObjs = 1,
    fsStatExpiredObjs = 2,
    fsStatUpdatedObjs = 3,
    fsStatTotalLocalFiles = 4,
    fsStatTotalServerFiles = 5,
    fsStatTotalLocalDirs = 6,
    fsStatTotalServerDirs = 7,
    fsStatMaxDirDepth = 8,
    fsStatTotalBackupData = 9,
    fsStatLargestFileSize = 10,
    fsStatCacheDBSize = 11,
    fsStatMaxDirCount = 12,
    fsStatMaxDirName = 13,
};

enum statStanzaValueType {
    statTypeUint32 = 0,
    statTypeUint64 = 1,
    statTypeStrPtr = 2,
    statTypeNone = 3,
};

struct statStanzaValue {
    statStanzaValueType type;
    union {
        uint32_t u32;
        uint64_t u64;
        char *str; // from vudMalloc when read; the caller frees it
    } value;
};

// Longest key name, terminator included.
constexpr unsigned STAT_KEY_NAME_SIZE = 32;
// Room for the statistics and lock file paths, terminator included.
constexpr unsigned STAT_PATH_SIZE = 1280;

class fsStatsObject {
public:
    // The statistics file lies in the installation directory of the global
    // options, else in $VUD_DIR, else in the current directory.
    fsStatsObject(const char *fsName, unsigned nameLength);
    ~fsStatsObject() {}

    // 104 when the statistics file is missing, 928 unless the real user is
    // the superuser, else 0 with every key read (0 or unchanged text when
    // missing).
    int LoadStatsFromIniFile();
    // 928 unless the real user is the superuser, else 0 with every key
    // written; failures of single keys are not reported.
    int DumpStatsToIniFile();

    // One key under both locks.  Get: 0, 104 (file or key missing, type
    // none), -1 (lock not obtained or unknown key).  Set: 0, or -1 (lock,
    // unknown key, a value of type none or of another type than the key's,
    // a file that cannot be written).
    int GetStatValueFromIniFile(statStanzaValue *value, fsStatStanzaValues key);
    int SetStatValueInIniFile(statStanzaValue *value, fsStatStanzaValues key);

    // The value of one key; 0 (null) when it cannot be read or the key has
    // another type.  Text is newly allocated (vudFree).
    uint32_t loadUint32Stat(fsStatStanzaValues key);
    uint64_t loadUint64Stat(fsStatStanzaValues key);
    char *loadStrPtrStat(fsStatStanzaValues key);
    // Writes one key; 1 when written, 0 when not.  An empty or null text is
    // not written.
    int dumpUint32Stat(uint32_t value, fsStatStanzaValues key);
    int dumpUint64Stat(uint64_t value, fsStatStanzaValues key);
    int dumpStrPtrStat(const char *text, fsStatStanzaValues key);

    // Takes the statistics mutex, then the lock file's write lock (five
    // attempts, statsLockPauseMs apart).  0 holding both; -1 when either
    // is not obtained, 102 without memory, holding neither.
    int LockStatsFile();
    // Releases the file lock, closes the lock file, releases the mutex; 0.
    int UnlockStatsFile();

    // Name (STAT_KEY_NAME_SIZE bytes) and type of a key; false for an
    // unknown number (empty name, type none).
    bool getStanzaValueInfo(char *keyName, statStanzaValueType *type, fsStatStanzaValues key);
    // The statistics file path into path (STAT_PATH_SIZE bytes).
    void getfsStatIniFileName(char *path);

    // Statistics (stored) and working values of the run (not stored).
    uint32_t maxPath = 0;
    uint32_t runMaxPath = 0;   // longest path of this run
    uint32_t runDirCount = 0;  // folded into totalLocalDirs
    uint32_t runFileCount = 0; // folded into totalLocalFiles
    uint32_t backedUpObjs = 0;
    uint32_t expiredObjs = 0;
    uint32_t updatedObjs = 0;
    uint32_t totalLocalFiles = 0;
    uint32_t totalServerFiles = 0;
    uint32_t totalLocalDirs = 0;
    uint32_t totalServerDirs = 0;
    uint32_t maxDirDepth = 0;
    uint32_t maxDirCount = 0;
    std::string maxDirName;
    uint32_t curDirEntries = 0; // entries of the directory being read
    std::string curDirPath;     // that directory
    uint64_t totalBackupData = 0;
    uint64_t largestFileSize = 0;
    uint64_t cacheDBSize = 0;
    uint32_t nameLength;
    uint32_t reserved = 0;
    uint32_t collecting = 0; // set when the statistics are gathered in this run
    // Counted by the backup of this run beside the above (not stored).
    uint32_t runServerFileCount = 0; // server files
    uint32_t runMaxDirCount = 0;     // entries of the largest directory
    std::string runMaxDirName;       // that directory
    uint32_t entireFsIncr = 0;       // the backup is an incremental of the whole file space

private:
    char lockFilePath[STAT_PATH_SIZE] = {};
    int lockFd = -1;
    std::string fsName;
    char statsFilePath[STAT_PATH_SIZE] = {};
    std::string stanzaName;
};
