// The file-system statistics object and the lock protocol around each key
// of the statistics file.
#include "foundation/fs_statistics.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include "foundation/guarded_memory.h"
#include "foundation/stanza_file.h"
#include "foundation/strings.h"
#include "messages/trace.h"
#include "options/global_options.h"
#include "platform/file_primitives.h"
#include "platform/stdio_wrappers.h"
#include "platform/threads.h"
#include "foundation/environment.h"

static const char trSrcFile[] = __FILE_NAME__;

// The statistics mutex is always taken before the statistics lock file.
static pthread_mutex_t statsMutex = PTHREAD_MUTEX_INITIALIZER;

// Milliseconds between two attempts at the lock file. Five attempts have four pauses between them,
// so a lock that stays busy costs about 4 seconds with this value.
int statsLockPauseMs = 1000;

int statsGlobalInit() {
    return psMutexInit(&statsMutex, nullptr, "statsMutex");
}
int statsGlobalDestroy() {
    return psMutexDestroy(&statsMutex);
}

namespace {

const char STATS_FILE_NAME[] = "zimstats.ini";
const char LOCK_FILE_NAME[] = "zimstats.lck";
const char STANZA_PREFIX[] = "fileSystemStatistics.";
// Counts the first attempt, which runs without a pause.
constexpr int LOCK_ATTEMPTS = 5;

// A key's name in the statistics file and the one value type it may be read and written with.
struct KeyInfo {
    const char *name;
    statStanzaValueType type;
};

// Indexed directly by the number of the fsStatStanzaValues key, so the rows must keep the order of
// that enumeration. A row in the wrong place would store a value under another key's name.
const KeyInfo keyTable[] = {
    {"maxPath", statTypeUint32},         {"backedUpObjs", statTypeUint32},
    {"expiredObjs", statTypeUint32},     {"updatedObjs", statTypeUint32},
    {"totalLocalFiles", statTypeUint32}, {"totalServerFiles", statTypeUint32},
    {"totalLocalDirs", statTypeUint32},  {"totalServerDirs", statTypeUint32},
    {"maxDirDepth", statTypeUint32},     {"totalBackupData", statTypeUint64},
    {"largestFileSize", statTypeUint64}, {"cacheDBSize", statTypeUint64},
    {"maxDirCount", statTypeUint32},     {"maxDirName", statTypeStrPtr},
};
constexpr int KEY_COUNT = sizeof keyTable / sizeof keyTable[0];

// The directory of the statistics file, ending in "/"; empty when none can
// be found.
std::string statisticsDirectory() {
    std::string dir;
    // The first source that gives a directory wins: the option, then VUD_DIR, then the current
    // directory. An option that is set but empty counts as not given.
    if (optionsP && optionsP->dsDir[0] != '\0') {
        dir = optionsP->dsDir;
    } else if (const char *env = euGetEnv("VUD_DIR"); env && *env) {
        dir = env;
    } else {
        char cwd[1025];
        if (getcwd(cwd, sizeof cwd))
            dir = cwd;
    }
    // "/var/stats" becomes "/var/stats/", so callers can append a file name directly; an empty
    // result must stay empty, or it would name the root directory.
    if (!dir.empty() && dir.back() != '/')
        dir += '/';
    return dir;
}

} // namespace

fsStatsObject::fsStatsObject(const char *name, unsigned length)
    : nameLength(length), fsName(name ? name : "") {
    // The file system's name is part of the stanza name, so several file systems share one file:
    // "/home" uses the stanza "fileSystemStatistics./home".
    stanzaName = std::string(STANZA_PREFIX) + fsName;
    std::string dir = statisticsDirectory();
    // A path that does not fit stays empty: a cut one would name another file.
    std::string stats = dir + STATS_FILE_NAME;
    if (!dir.empty() && stats.size() < STAT_PATH_SIZE) {
        memcpy(statsFilePath, stats.c_str(), stats.size() + 1);
        // The lock file lies beside the statistics file: "/a/zimstats.ini" gives
        // "/a/zimstats.lck". Everything after the last slash is replaced.
        std::string lock = stats;
        size_t slash = lock.rfind('/');
        lock = (slash == std::string::npos ? std::string() : lock.substr(0, slash + 1)) +
               LOCK_FILE_NAME;
        if (lock.size() < STAT_PATH_SIZE)
            memcpy(lockFilePath, lock.c_str(), lock.size() + 1);
    }
    TRACE(TR_GENERAL, "fsStatsObject: statistics file '%s', lock file '%s', stanza '%s'\n",
          statsFilePath, lockFilePath, stanzaName.c_str());
}

bool fsStatsObject::getStanzaValueInfo(char *keyName, statStanzaValueType *type,
                                       fsStatStanzaValues key) {
    int k = static_cast<int>(key);
    // The range test guards the table lookup. For an unknown key the outputs are still set, to an
    // empty name and statTypeNone, and either output pointer may be null.
    if (k < 0 || k >= KEY_COUNT) {
        if (keyName)
            keyName[0] = '\0';
        if (type)
            *type = statTypeNone;
        return false;
    }
    if (keyName)
        StrCpy(keyName, keyTable[k].name);
    if (type)
        *type = keyTable[k].type;
    return true;
}

void fsStatsObject::getfsStatIniFileName(char *path) {
    // The caller's buffer has to hold STAT_PATH_SIZE bytes; an empty result means that no usable
    // path was found.
    StrCpy(path, statsFilePath);
}

int fsStatsObject::LockStatsFile() {
    // Record locks belong to the whole process and do not keep its own threads apart, so the mutex
    // does that. On success it stays held until UnlockStatsFile; every failure path after this one
    // releases it.
    if (psMutexLock(&statsMutex, 1) != 0)
        return -1;
    char *check = StrDup(lockFilePath);
    if (!check) {
        psMutexUnlock(&statsMutex);
        return 102;
    }
    VUD_FREE(check);

    bool locked = false;
    // An empty lock path ends the loop before the first attempt, so the call fails at once,
    // without pauses.
    for (int attempt = 0; attempt < LOCK_ATTEMPTS && !locked && lockFilePath[0]; attempt++) {
        if (attempt > 0)
            psThreadDelay(statsLockPauseMs);
        // The descriptor is kept when only the lock was refused, so later attempts open the file
        // again only if opening had failed.
        if (lockFd < 0) {
            int rc = 0;
            // O_NOFOLLOW makes the open fail when the lock file's name is a symbolic link, and
            // O_CLOEXEC closes the descriptor when the process executes another program.
            lockFd = psFileOpen(lockFilePath, O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0, 0, 0,
                                0, &rc);
            if (lockFd < 0) {
                TRACE(TR_ERROR, "Cannot open the statistics lock file %s, errno %d\n", lockFilePath,
                      errno);
                continue;
            }
        }
        struct flock whole = {};
        whole.l_type = F_WRLCK;
        whole.l_whence = SEEK_SET;
        whole.l_start = 0;
        // Length 0 from offset 0 covers the whole file, however long it grows.
        whole.l_len = 0;
        // F_SETLK does not block: a lock held by another process fails at once, and the loop does
        // the waiting.
        locked = psFileLock(lockFd, F_SETLK, &whole) == 0;
    }
    if (!locked) {
        TRACE(TR_ERROR, "The statistics lock file %s could not be locked\n", lockFilePath);
        if (lockFd >= 0) {
            psFileClose(lockFd);
            lockFd = -1;
        }
        psMutexUnlock(&statsMutex);
        return -1;
    }
    return 0;
}

// Call only after LockStatsFile has returned 0, since the mutex is released whatever the
// descriptor's state.
int fsStatsObject::UnlockStatsFile() {
    if (lockFd >= 0) {
        struct flock whole = {};
        whole.l_type = F_UNLCK;
        whole.l_whence = SEEK_SET;
        whole.l_start = 0;
        whole.l_len = 0;
        psFileLock(lockFd, F_SETLK, &whole);
        psFileClose(lockFd);
        lockFd = -1;
    }
    // Released last: closing any descriptor of a file drops all record locks the process has on
    // it, so a thread let in earlier could lose its new lock to the close above.
    psMutexUnlock(&statsMutex);
    return 0;
}

int fsStatsObject::GetStatValueFromIniFile(statStanzaValue *value, fsStatStanzaValues key) {
    if (!value)
        return -1;
    // The type stays statTypeNone on each failing path, so a caller can tell that the union holds
    // nothing.
    value->type = statTypeNone;
    if (LockStatsFile() != 0)
        return -1;
    int rc = 0;
    char keyName[STAT_KEY_NAME_SIZE];
    statStanzaValueType type;
    // Tested under the lock; a missing file and a missing or empty value both give 104, while an
    // unknown key gives -1.
    if (!psFileExists(statsFilePath)) {
        rc = 104;
    } else if (!getStanzaValueInfo(keyName, &type, key)) {
        rc = -1;
    } else {
        char *text = psGetStanzaStringValue(stanzaName.c_str(), keyName, "", statsFilePath);
        if (!text || !*text) {
            if (text)
                VUD_FREE(text);
            rc = 104;
        } else {
            switch (type) {
            case statTypeUint32:
                // "%d" wrote it; base 0 takes the 32 bits back, also from
                // hexadecimal and octal texts.
                value->value.u32 = static_cast<uint32_t>(StrToL(text, nullptr, 0));
                VUD_FREE(text);
                break;
            case statTypeUint64: {
                unsigned long long n = 0;
                // Text that is not a number reads as 0 and still counts as a value that was found.
                if (sscanf(text, "%llu", &n) != 1)
                    n = 0;
                value->value.u64 = n;
                VUD_FREE(text);
                break;
            }
            default:
                value->value.str = text; // the caller frees it
                break;
            }
            value->type = type;
        }
    }
    UnlockStatsFile();
    return rc;
}

int fsStatsObject::SetStatValueInIniFile(statStanzaValue *value, fsStatStanzaValues key) {
    if (!value)
        return -1;
    if (LockStatsFile() != 0)
        return -1;
    int rc = -1;
    char keyName[STAT_KEY_NAME_SIZE];
    statStanzaValueType type;
    // The caller's type must match the key's type in the table; a mismatch gives -1 and leaves the
    // file unwritten.
    if (getStanzaValueInfo(keyName, &type, key) && value->type != statTypeNone &&
        value->type == type) {
        char number[32];
        const char *text = number;
        // Written as signed: 4294967295 is stored as "-1", and reading it back converts -1 to the
        // same 32 bits. Values up to 2147483647 look the same either way.
        if (type == statTypeUint32)
            pkSprintf(sizeof number, number, "%d", static_cast<int32_t>(value->value.u32));
        else if (type == statTypeUint64)
            pkSprintf(sizeof number, number, "%llu",
                      static_cast<unsigned long long>(value->value.u64));
        else
            text = value->value.str;
        // psPutStanzaStringValue reports success with 1, which becomes 0 here; a null string value
        // keeps rc at -1.
        if (text && psPutStanzaStringValue(stanzaName.c_str(), keyName, text, statsFilePath) == 1)
            rc = 0;
    }
    UnlockStatsFile();
    return rc;
}

uint32_t fsStatsObject::loadUint32Stat(fsStatStanzaValues key) {
    statStanzaValue v;
    // A value that is missing or cannot be read becomes 0, so callers cannot tell it from a stored
    // 0.
    if (GetStatValueFromIniFile(&v, key) != 0)
        return 0;
    // For a string key the text came back allocated and would leak if it were not freed before the
    // 0 is returned.
    if (v.type == statTypeStrPtr)
        VUD_FREE(v.value.str);
    return v.type == statTypeUint32 ? v.value.u32 : 0;
}

uint64_t fsStatsObject::loadUint64Stat(fsStatStanzaValues key) {
    statStanzaValue v;
    if (GetStatValueFromIniFile(&v, key) != 0)
        return 0;
    if (v.type == statTypeStrPtr)
        VUD_FREE(v.value.str);
    return v.type == statTypeUint64 ? v.value.u64 : 0;
}

char *fsStatsObject::loadStrPtrStat(fsStatStanzaValues key) {
    statStanzaValue v;
    if (GetStatValueFromIniFile(&v, key) != 0)
        return nullptr;
    // Ownership of the text passes to the caller, who releases it with VUD_FREE.
    return v.type == statTypeStrPtr ? v.value.str : nullptr;
}

int fsStatsObject::dumpUint32Stat(uint32_t value, fsStatStanzaValues key) {
    statStanzaValue v;
    v.type = statTypeUint32;
    v.value.u32 = value;
    return SetStatValueInIniFile(&v, key) == 0 ? 1 : 0;
}

int fsStatsObject::dumpUint64Stat(uint64_t value, fsStatStanzaValues key) {
    statStanzaValue v;
    v.type = statTypeUint64;
    v.value.u64 = value;
    return SetStatValueInIniFile(&v, key) == 0 ? 1 : 0;
}

int fsStatsObject::dumpStrPtrStat(const char *text, fsStatStanzaValues key) {
    // An empty text is not written, so a value already in the file stays there.
    if (!text || !*text)
        return 0;
    statStanzaValue v;
    v.type = statTypeStrPtr;
    // The cast only fits the union's type; SetStatValueInIniFile reads the text and does not
    // change it.
    v.value.str = const_cast<char *>(text);
    return SetStatValueInIniFile(&v, key) == 0 ? 1 : 0;
}

int fsStatsObject::LoadStatsFromIniFile() {
    // Tested before the user check, so a missing file gives 104 for every user, and 928 means that
    // the file exists but the real user is not root.
    if (!psFileExists(statsFilePath))
        return 104;
    if (getuid() != 0)
        return 928;
    // Each load locks and unlocks the file by itself, so another process may write between two
    // keys. A number that cannot be read overwrites the member with 0.
    maxPath = loadUint32Stat(fsStatMaxPath);
    backedUpObjs = loadUint32Stat(fsStatBackedUpObjs);
    expiredObjs = loadUint32Stat(fsStatExpiredObjs);
    updatedObjs = loadUint32Stat(fsStatUpdatedObjs);
    totalLocalFiles = loadUint32Stat(fsStatTotalLocalFiles);
    totalServerFiles = loadUint32Stat(fsStatTotalServerFiles);
    totalLocalDirs = loadUint32Stat(fsStatTotalLocalDirs);
    totalServerDirs = loadUint32Stat(fsStatTotalServerDirs);
    maxDirDepth = loadUint32Stat(fsStatMaxDirDepth);
    maxDirCount = loadUint32Stat(fsStatMaxDirCount);
    totalBackupData = loadUint64Stat(fsStatTotalBackupData);
    largestFileSize = loadUint64Stat(fsStatLargestFileSize);
    cacheDBSize = loadUint64Stat(fsStatCacheDBSize);
    // Unlike the numbers, the name keeps its previous value when the file has none. The member
    // takes its own copy, so the loaded text is freed here.
    if (char *name = loadStrPtrStat(fsStatMaxDirName)) {
        maxDirName = name;
        VUD_FREE(name);
    }
    return 0;
}

int fsStatsObject::DumpStatsToIniFile() {
    if (getuid() != 0)
        return 928;
    // The lock is taken anew for each value, not once for the set, since SetStatValueInIniFile
    // does its own locking. Holding it around these calls would make this thread request
    // statsMutex a second time.
    dumpUint32Stat(maxPath, fsStatMaxPath);
    dumpUint32Stat(backedUpObjs, fsStatBackedUpObjs);
    dumpUint32Stat(expiredObjs, fsStatExpiredObjs);
    dumpUint32Stat(updatedObjs, fsStatUpdatedObjs);
    dumpUint32Stat(totalLocalFiles, fsStatTotalLocalFiles);
    dumpUint32Stat(totalServerFiles, fsStatTotalServerFiles);
    dumpUint32Stat(totalLocalDirs, fsStatTotalLocalDirs);
    dumpUint32Stat(totalServerDirs, fsStatTotalServerDirs);
    dumpUint32Stat(maxDirDepth, fsStatMaxDirDepth);
    dumpUint32Stat(maxDirCount, fsStatMaxDirCount);
    dumpUint64Stat(totalBackupData, fsStatTotalBackupData);
    dumpUint64Stat(largestFileSize, fsStatLargestFileSize);
    dumpUint64Stat(cacheDBSize, fsStatCacheDBSize);
    dumpStrPtrStat(maxDirName.c_str(), fsStatMaxDirName);
    return 0;
}
