/*
 * Judges from a database file's control record whether the file can be opened, and puts the save
 * copy in its place when it can't. readRaw fetches the bytes, readCtrl decodes and tests them, and
 * qzDbCheckRecovery turns the result code and the B-tree's closed mark into an outcome: leave the
 * file, set it aside, replace it or refuse. The check belongs before an open, since a mark other
 * than closed is taken as the trace of a process that ended early. The directory functions stand
 * apart: they create the databases' directory and examine the owner and mode of each directory on
 * its path.
 */
#include "vserver/qzdb/qzdb_frame.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <sys/stat.h>
#include <unistd.h>

#include "foundation/guarded_memory.h"
#include "messages/messages.h"
#include "messages/trace.h"
#include "messages/trace_output.h"
#include "platform/stdio_wrappers.h"

static const char trSrcFile[] = __FILE_NAME__;

#define QZDIAG(...) trLogDiagMsg(trSrcFile, __LINE__, TR_QZDB, __VA_ARGS__)

const char QZ_SAVE_SUFFIX[] = ".SaveDb";
const char QZ_CORRUPT_SUFFIX[] = ".CorruptDb";

namespace {

// The 32 extra bytes take the suffixes: ".CorruptDb", the longer one, needs 11 with its NUL.
constexpr unsigned PATH_ROOM = CACHE_NAME_LEN + 32;

constexpr unsigned CC_DATA = 6; // the owner's area inside the cacheObject record

void traceRecord(const char *path, const qzDbCntrlRecord &r) {
    if (!TR_QZDB)
        return;
    // Each 64-bit counter is printed as high half, dot, low half, so 2^32 + 5 shows as 1.5.
    uint64_t c1 = qzGet64(r.dbCounters), c2 = qzGet64(r.dbCounters + 8);
    TRACE(TR_QZDB,
          "qzDbCntrlRecord of '%s':\n  dbType %u version %u.%u.%u.%u magic %08x openerPid %u\n"
          "  reclaimInterval %u saveInterval %u counters %u.%u %u.%u\n"
          "  targetNode '%s' agentNode '%s' dbName '%s' dbPlatform '%s'\n",
          path, r.dbType, r.dbVersion[0], r.dbVersion[1], r.dbVersion[2], r.dbVersion[3], r.dbMagic,
          r.openerPid, r.reclaimInterval, r.saveInterval, static_cast<unsigned>(c1 >> 32),
          static_cast<unsigned>(c1), static_cast<unsigned>(c2 >> 32), static_cast<unsigned>(c2),
          r.targetNode, r.agentNode, r.dbName, r.dbPlatform);
}

bool allZero(const unsigned char *p, size_t n) {
    for (size_t i = 0; i < n; i++)
        if (p[i])
            return false;
    return true;
}

// A file whose B-tree is whole but whose user area (or our record in it)
// was never written: a creation cut short.
bool creationUnfinished(const char *path, const unsigned char *raw) {
    // readRaw leaves raw all zero after a failed read too, so zeros alone prove nothing; the
    // B-tree's own record must also be readable below.
    if (!allZero(raw, QZ_CTRL_LEN))
        return false;
    unsigned char bt[BT_CTRL_LEN];
    // Either nothing reached the user area, or only the bytes before CC_DATA were written and the
    // owner's part is still zero.
    return btDbReadCtrlRec(path, bt) == 0 &&
           (allZero(bt + BT_USER_AREA_OFFSET, BT_USER_AREA_LEN) ||
            allZero(bt + BT_USER_AREA_OFFSET + CC_DATA, CACHE_CTRL_DATA_LEN));
}

// The date of a file's last change as a packed local date.
void fileDate(const char *path, nfDate *out) {
    // Cleared first, so that a file stat can't examine yields an all-zero date.
    memset(out, 0, sizeof *out);
    struct stat st;
    if (stat(path, &st) != 0)
        return;
    struct tm tm;
    time_t t = st.st_mtime;
    localtime_r(&t, &tm);
    dateConvert(&tm, out);
}

void logRestored(const char *path, nfDate *saveDate) {
    char dateText[2 * DATE_TEXT_SIZE + 2] = "";
    dateNfDateToString(saveDate, dateText);
    char *text = nullptr;
    nlLogMessage(&text, 1700, path, dateText);
    if (text) {
        TRACE(TR_QZDB, "%s", text);
        VUD_FREE(text);
    }
}

int readRaw(const char *path, unsigned char *raw, dbState_t *state) {
    unsigned char cc[CACHE_CNTRL_REC_LEN];
    int rc = dbReadCtrlRec(path, cc, state);
    // Cleared before the copy so that raw is defined after a failure; creationUnfinished depends
    // on it when the read itself returned 227.
    memset(raw, 0, QZ_CTRL_LEN);
    if (rc == 0)
        memcpy(raw, cc + CC_DATA, QZ_CTRL_LEN);
    return rc;
}

// Tests in two layers: the code of dbReadCtrlRec is logged and passed on, and only a record that
// was read goes on to the magic and version tests. The undecoded bytes go back in raw, because
// recovery has to tell a record that was never written from a damaged one.
int readCtrl(const char *path, qzDbCntrlRecord *rec, dbState_t *state, unsigned char *raw) {
    if (!path || !*path || !rec || !state) {
        QZDIAG("qzDbReadCtrlRec(): NULL or empty string .\n");
        return -1;
    }
    memset(rec, 0, sizeof *rec);
    int rc = readRaw(path, raw, state);
    if (rc != 0) {
        switch (rc) {
        case QZ_RC_NOT_FOUND:
            TRACE(TR_QZDB, "qzDbReadCtrlRec(): '%s' doesn't exist.\n", path);
            break;
        case QZ_RC_BTREE_LEVEL:
        case QZ_RC_CACHE_LEVEL:
            QZDIAG("qzDbReadCtrlRec(): downlevel database detected.\n");
            break;
        case QZ_RC_BAD_MAGIC:
        case QZ_RC_CORRUPT:
            QZDIAG("qzDbReadCtrlRec(): corrupt database detected .\n");
            break;
        case QZ_RC_READ:
            QZDIAG("qzDbReadCtrlRec(): Error reading database control record.\n");
            break;
        default:
            QZDIAG("qzDbReadCtrlRec(): Error opening database control record.\n");
            break;
        }
        return rc;
    }
    qzCtrlDecode(raw, *rec);
    traceRecord(path, *rec);
    if (rec->dbMagic != QZ_DB_MAGIC) {
        QZDIAG("qzDbReadCtrlRec(): Corrupt qzdb control record detected, expected magic number "
               "%04x, read %04x .\n",
               QZ_DB_MAGIC, rec->dbMagic);
        rc = QZ_RC_BAD_MAGIC;
    }
    // Comes after the magic test so that its code wins. An all-zero record fails both tests and
    // returns 226, not 227, which is why qzDbCheckRecovery tries creationUnfinished for either
    // code.
    if (qzCtrlVersionWord(*rec) != QZ_DB_VERSION_WORD) {
        QZDIAG("qzDbReadCtrlRec(): downlevel version of qzdb detected .\n");
        rc = QZ_RC_DOWNLEVEL;
    }
    TRACE(TR_QZDB, "qzDbReadCtrlRec(): rc=%d, dbState=%s\n", rc, qzDbStateText(*state));
    return rc;
}

} // namespace

const char *qzDbStateText(dbState_t state) {
    switch (state) {
    case cacheDbClosed:
        return "dbClosed";
    case cacheDbOpened:
        return "dbOpened";
    default:
        return "dbCorrupt";
    }
}

// Turns the sign of strcmp into the list's codes: "a" against "b" is negative and gives 2, "b"
// against "a" gives 1. A null name compares like an empty one.
int qzDbListCmpCB(const char *a, const char *b) {
    int c = strcmp(a ? a : "", b ? b : "");
    return c == 0 ? 0 : (c > 0 ? 1 : 2);
}

int qzDbReadCtrlRec(const char *path, qzDbCntrlRecord *rec, dbState_t *state) {
    unsigned char raw[QZ_CTRL_LEN];
    return readCtrl(path, rec, state, raw);
}

// Works in stages: the file's code and state set needed, force may add to it, then the save copy
// is tested, the present file is set aside and the copy is written over it. Each refusal up to
// that point returns before path is changed.
int qzDbCheckRecovery(const char *path, int *restored, int force) {
    if (!path || !*path) {
        QZDIAG("qzDbCheckRecovery(): NULL or empty string.\n");
        return -1;
    }
    if (restored)
        *restored = 0;
    // sizeof counts the NUL, so the longest path accepted has PATH_ROOM - 11 characters, and the
    // shorter save suffix then fits as well.
    if (strlen(path) + sizeof ".CorruptDb" > PATH_ROOM)
        return -1;
    char savePath[PATH_ROOM], corruptPath[PATH_ROOM];
    snprintf(savePath, sizeof savePath, "%s%s", path, QZ_SAVE_SUFFIX);
    snprintf(corruptPath, sizeof corruptPath, "%s%s", path, QZ_CORRUPT_SUFFIX);

    qzDbCntrlRecord rec;
    dbState_t state = cacheDbClosed;
    unsigned char raw[QZ_CTRL_LEN];
    int rc = readCtrl(path, &rec, &state, raw);
    bool needed = false;
    // The damaged file's own record cannot be trusted: the save copy's
    // record decides.
    bool fromSaveRecord = false;
    if ((rc == QZ_RC_BAD_MAGIC || rc == QZ_RC_DOWNLEVEL) && creationUnfinished(path, raw)) {
        // A creation that never wrote its record: nothing in the file is
        // worth keeping.  A sound save copy still comes back; otherwise the
        // file is set aside and made anew.
        qzDbCntrlRecord saveRec;
        dbState_t saveState = cacheDbClosed;
        unsigned char saveRaw[QZ_CTRL_LEN];
        if (readCtrl(savePath, &saveRec, &saveState, saveRaw) == 0 && saveState == cacheDbClosed) {
            needed = true;
            fromSaveRecord = true;
            // A local marker that passes through the switch: needed and fromSaveRecord are already
            // set, whereas a 226 left in rc would return as down-level.
            rc = -2;
        } else {
            TRACE(TR_QZDB, "qzDbCheckRecovery(): '%s' was never initialised, it is made anew.\n", path);
            // Renamed, not copied: path is gone afterwards, and the 0 returned below, with
            // *restored still 0, lets the caller create the file as if it had been missing.
            if (rename(path, corruptPath) != 0) {
                QZDIAG("qzDbCheckRecovery(): Recovery failed - error copying %s to %s .\n", path,
                       corruptPath);
                return QZ_RC_RECOVERY_FAILED;
            }
            return 0;
        }
    }
    switch (rc) {
    case -2:
        break;
    case 0:
        if (state != cacheDbClosed) {
            QZDIAG("qzDbCheckRecovery(): The database wasn't closed by the last process which "
                   "accessed it .\n");
            needed = true;
        }
        break;
    case QZ_RC_NOT_FOUND:
        return 0;
    // These return before force is looked at, so a down-level file is not replaced even with force
    // 1.
    case QZ_RC_DOWNLEVEL:
    case QZ_RC_BTREE_LEVEL:
    case QZ_RC_CACHE_LEVEL:
        QZDIAG("qzDbCheckRecovery(): downlevel database .\n");
        return rc;
    case QZ_RC_BAD_MAGIC:
    case QZ_RC_CORRUPT:
        QZDIAG("qzDbCheckRecovery(): corrupt database detected.\n");
        needed = true;
        fromSaveRecord = true;
        break;
    default:
        QZDIAG("qzDbCheckRecovery(): error %d opening/reading database control record .\n", rc);
        return rc;
    }
    if (force == 1)
        needed = true;
    if (!needed)
        return 0;

    // With a readable record, a zero lastSaveDate means no save was recorded, so a file that
    // happens to bear the save copy's name is not used.
    if (!fromSaveRecord && qzDateIsZero(rec.lastSaveDate)) {
        QZDIAG("qzDbCheckRecovery(): Recovery failed, database %s has never been saved.\n", path);
        return QZ_RC_RECOVERY_FAILED;
    }
    qzDbCntrlRecord saveRec;
    dbState_t saveState = cacheDbClosed;
    unsigned char saveRaw[QZ_CTRL_LEN];
    int src = readCtrl(savePath, &saveRec, &saveState, saveRaw);
    // The save copy has to pass the same tests as a live database and be marked closed.
    if (src != 0 || saveState != cacheDbClosed) {
        if (fromSaveRecord && src == QZ_RC_NOT_FOUND)
            QZDIAG("qzDbCheckRecovery(): Recovery failed, database %s has never been saved.\n", path);
        else
            QZDIAG("qzDbCheckRecovery():  Recovery failed - error %d accessing saved database '%s', "
                   "saved dbState=%s.\n",
                   src, savePath, qzDbStateText(saveState));
        return QZ_RC_RECOVERY_FAILED;
    }
    // Serves only the log message. When the record can't be used, the save copy's modification
    // time stands in for its date.
    nfDate saveDate = rec.lastSaveDate;
    if (fromSaveRecord)
        fileDate(savePath, &saveDate);
    // The order matters: the present bytes are set aside before they are overwritten, and if that
    // fails the function returns with path untouched.
    if (pkBinCopyFile(path, corruptPath, 4096) != 0) {
        QZDIAG("qzDbCheckRecovery(): Recovery failed - error copying %s to %s .\n", path, corruptPath);
        return QZ_RC_RECOVERY_FAILED;
    }
    if (pkBinCopyFile(savePath, path, 4096) != 0) {
        QZDIAG("qzDbCheckRecovery(): Recovery failed - error copying %s to %s .\n", savePath, path);
        return QZ_RC_RECOVERY_FAILED;
    }
    if (restored)
        *restored = 1;
    logRestored(path, &saveDate);
    return 0;
}

int qzDbMakeDirectory(const char *path) {
    if (!path || !*path)
        return EINVAL;
    char buf[PATH_ROOM];
    if (strlen(path) >= sizeof buf)
        return ENAMETOOLONG;
    snprintf(buf, sizeof buf, "%s", path);
    // Starts at the second character so that the leading slash of an absolute path isn't cut to an
    // empty name. For "/a/b" it makes "/a", puts the slash back, makes "/a/b" and stops at the
    // NUL.
    for (char *p = buf + 1;; p++) {
        if (*p == '/' || *p == '\0') {
            char saved = *p;
            *p = '\0';
            // EEXIST is accepted whatever the name is; the stat after the loop rejects a last
            // component that is not a directory.
            if (mkdir(buf, 0700) != 0 && errno != EEXIST)
                return errno;
            *p = saved;
            if (saved == '\0')
                break;
        }
    }
    struct stat st;
    if (stat(buf, &st) != 0)
        return errno;
    if (!S_ISDIR(st.st_mode))
        return ENOTDIR;
    // Directories that existed already keep their owner and mode, so the whole path is examined,
    // not just what was made here.
    return qzDbDirectoryIsOurs(buf);
}

int qzDbDirectoryIsOurs(const char *path) {
    // realpath resolves symbolic links first, so the walk below goes over the real directories.
    char real[PATH_MAX];
    if (!path || !realpath(path, real))
        return path ? errno : EINVAL;
    uid_t self = geteuid();
    // Every directory from the root down: root's or ours, and when others
    // may write it, sticky, so that nobody else renames what we made in it.
    for (char *p = real;; p++) {
        if (*p != '/' && *p != '\0')
            continue;
        char saved = *p;
        *p = '\0';
        struct stat st;
        // Cutting at the first slash leaves an empty string, which stands for the root.
        const char *dir = real[0] ? real : "/";
        // 022 are the write bits of group and others. A directory of mode 1777 owned by root
        // passes as a parent because it is sticky, but fails as the last component (saved is NUL),
        // which must be the effective user's and have neither bit.
        if (lstat(dir, &st) != 0 || !S_ISDIR(st.st_mode) || (st.st_uid != 0 && st.st_uid != self) ||
            ((st.st_mode & 022) != 0 && (st.st_mode & S_ISVTX) == 0) ||
            (saved == '\0' && (st.st_uid != self || (st.st_mode & 022) != 0))) {
            QZDIAG("qzDbDirectoryIsOurs(): '%s' is another user's or open to others; the "
                   "databases are not kept in '%s' .\n",
                   dir, real);
            *p = saved;
            return EACCES;
        }
        *p = saved;
        if (saved == '\0')
            break;
    }
    return 0;
}
