// Log files: open, wrap and prune, the conversion between the two modes and
// the directory creation for a log path.
//
// Every file of a log (the log itself, its save file) is opened with
// O_NOFOLLOW, so a link planted after the link check at open is not followed;
// files are created with an explicit mode.  A log is never rewritten in place:
// the new content is built in a fresh temporary file (mkstemp) in the log's
// directory and renamed over the log, so a crash leaves the old or the new log.
#include "messages/log_file.h"

#include "foundation/dates.h"
#include "foundation/guarded_memory.h"
#include "messages/display_formats.h"
#include "messages/messages.h"
#include "messages/trace.h"
#include "platform/file_dirs.h"
#include "platform/file_primitives.h"
#include "platform/system_log.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

static const char trSrcFile[] = __FILE_NAME__;

DLogFile errorLogFile;
DLogFile schedLogFile;
DLogFile auditLogFile;
DLogFile webLogFile;

char DLogFile::endOfDataMarker[128];
char DLogFile::continuationMarker[128];
const char DLogFile::headerBanner[] = "Space Management Client";
const char DLogFile::headerBuildDate[] = __DATE__;

namespace {

enum : unsigned {
    msgLinkRemoved = 1190,
    msgLinkNotRemoved = 1191,
    msgLinkRefused = 1192,
    msgCannotOpen = 1398,
    msgWriteFailed = 1521,
    msgPlainToWrap = 1528,
    msgWrapToPrune = 1529,
    msgLinesCopied = 1530,
    msgCannotOpenSave = 2036,
    msgEndOfData = 11143,
    msgContinuation = 11144,
};

constexpr unsigned long progressEvery = 25000;
constexpr char tempName[] = "vudprune.log";

// Copies a shown message to the system log (the showing already put it in
// the error log).
template <typename... Args> void toSystemLog(unsigned number, Args... args) {
    char *text = nullptr;
    nlMessage(&text, number, args...);
    if (text) {
        psLogMsg(7, text, 1);
        VUD_FREE(text);
    }
}

// Shows "cannot open" for path with err, optionally also in the system log.
void showCannotOpen(const char *path, int err, bool systemLog) {
    nlprintf(msgCannotOpen, path, err, strerror(err));
    if (systemLog)
        toSystemLog(msgCannotOpen, path, err, strerror(err));
}

enum class Access { Read, Append, Update };

// Opens a file of a log without following a final symbolic link; a created
// file gets 0600 when running as root, 0640 otherwise (the process umask
// still applies): a log names paths and users of closed directories.
FILE *openStream(const char *path, Access access, bool binary, bool unbuffered) {
    int flags = O_NOFOLLOW | O_CLOEXEC;
    const char *mode;
    switch (access) {
    case Access::Read:
        flags |= O_RDONLY;
        mode = binary ? "rb" : "r";
        break;
    case Access::Append:
        flags |= O_WRONLY | O_APPEND | O_CREAT;
        mode = binary ? "ab" : "a";
        break;
    default:
        flags |= O_RDWR;
        mode = binary ? "rb+" : "r+";
        break;
    }
    // A log may be named in a directory others may write (as /tmp), where
    // the name may be taken already: the open never waits (a FIFO there kept
    // it waiting for ever), and only a regular file of this user's or of
    // root's (or a device of root's, as /dev/null) is used.
    int fd = open(path, flags | O_NONBLOCK, geteuid() == 0 ? 0600 : 0640);
    if (fd < 0)
        return nullptr;
    struct stat st;
    bool usable = fstat(fd, &st) == 0 &&
                  ((S_ISREG(st.st_mode) && (st.st_uid == geteuid() || st.st_uid == 0)) ||
                   (S_ISCHR(st.st_mode) && st.st_uid == 0));
    if (!usable) {
        close(fd);
        errno = EACCES;
        return nullptr;
    }
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    FILE *f = fdopen(fd, mode);
    if (!f) {
        int err = errno;
        close(fd);
        errno = err;
        return nullptr;
    }
    if (unbuffered)
        setvbuf(f, nullptr, _IONBF, 0);
    return f;
}

// The log path up to and including its last "/" (empty without one).
void directoryOf(const char *path, char *out, size_t size) {
    const char *slash = strrchr(path, '/');
    size_t len = slash ? size_t(slash - path + 1) : 0;
    if (len >= size)
        len = size - 1;
    memcpy(out, path, len);
    out[len] = '\0';
}

void joinPath(char *out, size_t size, const char *dir, const char *name) {
    snprintf(out, size, "%s%s", dir, name);
}

// Reads one piece of a line (at most size - 1 characters); its length, 0 at
// the end of the file.
size_t readPiece(FILE *in, char *buf, size_t size) {
    if (!fgets(buf, int(size), in))
        return 0;
    return strlen(buf);
}

// Skips the rest of the current line.
void skipLine(FILE *in) {
    char buf[4096];
    size_t n;
    while ((n = readPiece(in, buf, sizeof buf)) > 0 && buf[n - 1] != '\n') {
    }
}

bool writeBytes(FILE *out, const char *text, size_t n) {
    return fwrite(text, 1, n, out) == n;
}

// Flushes a temporary file to disk: 0, or -1 with errno.
int flushTemp(FILE *tmp) {
    if (fflush(tmp) != 0 || fsync(fileno(tmp)) != 0)
        return -1;
    return 0;
}

// Gives the temporary file the log's mode (and owner, as root), closes it and
// renames it over the log: 0, or -1 with errno and the temporary removed.
int replaceWithTemp(FILE *tmp, const char *tmpPath, const char *logPath) {
    struct stat st;
    if (lstat(logPath, &st) == 0 && S_ISREG(st.st_mode)) {
        fchmod(fileno(tmp), st.st_mode & 07777);
        if (geteuid() == 0 && fchown(fileno(tmp), st.st_uid, st.st_gid) != 0)
            TRACE(TR_GENERAL, "Couldn't keep the owner of <%s>. errno = %d\n", logPath, errno);
    }
    int rc = fclose(tmp);
    if (rc == 0)
        rc = rename(tmpPath, logPath);
    if (rc != 0) {
        int err = errno;
        unlink(tmpPath);
        errno = err;
        return -1;
    }
    return 0;
}

void discardTemp(FILE *tmp, const char *tmpPath) {
    int err = errno;
    if (tmp)
        fclose(tmp);
    unlink(tmpPath);
    errno = err;
}

// Record dates: the first 10 characters of a record, read as the date the
// message layer writes there (the current DATEFORMAT).
bool parseRecordDate(const char *record, nfDate &out) {
    char text[11];
    memcpy(text, record, 10);
    text[10] = '\0';
    out = nfDate{};
    return dateParse(text, &out) == 0;
}

// A log that cannot be opened: its error is kept and shown; -1 with errno.
int openFailed(DLogFile *log, const char *logPath, bool systemLog = false) {
    int err = errno;
    log->lastError = err;
    showCannotOpen(logPath, err, systemLog);
    errno = err;
    return -1;
}

// A failed write of a temporary file (what says which): the error is kept
// and the temporary removed; -1.
int tempWriteFailed(DLogFile *log, const char *what, FILE *tmp, const char *tmpPath) {
    int err = errno;
    TRACE(TR_GENERAL, "error writing to %s.\nerrno = %d, %s\n", what, err, strerror(err));
    log->lastError = err;
    discardTemp(tmp, tmpPath);
    return -1;
}

// Renames the temporary file over the log: 0, or the error, traced.
int replaceLog(FILE *tmp, const char *tmpPath, const char *logPath) {
    if (replaceWithTemp(tmp, tmpPath, logPath) == 0)
        return 0;
    int err = errno;
    TRACE(TR_GENERAL, "Couldn't copy from temp file back to <%s>. errno = %d, %s\n", logPath, err,
          strerror(err));
    return err;
}

// A save file for pruned records that cannot be opened: the error is kept,
// shown and traced; it is returned.
int saveOpenFailed(DLogFile *log, const char *savePath) {
    int err = errno;
    log->lastError = err;
    nlprintf(msgCannotOpenSave, savePath, err, strerror(err));
    TRACE(TR_GENERAL, "Couldn't open save file <%s> to save pruned log entries.\nerrno = %d, %s\n",
          savePath, err, strerror(err));
    return err;
}

} // namespace

DLogFile::DLogFile()
    : maximum(0), opened(0), wrap(0), nextWrite(0), saveName(nullptr), retentionDays(0),
      retentionMode(0), lastError(0), stream(nullptr), pruneFailed(0), reserved(0), binary(0) {}

void DLogFile::InitializeLogFile(unsigned max, const char *save, unsigned days, char mode,
                                 unsigned res, int bin) {
    if (stream)
        fclose(stream);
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

void DLogFile::loadMarkers() {
    static bool loaded = false;
    if (loaded)
        return;
    char *eod = nullptr;
    char *cont = nullptr;
    nlMessage(&eod, msgEndOfData);
    nlMessage(&cont, msgContinuation);
    if (eod)
        snprintf(endOfDataMarker, sizeof endOfDataMarker, "%s", eod);
    if (cont)
        snprintf(continuationMarker, sizeof continuationMarker, "%s", cont);
    // Without a catalogue yet the next open tries again.
    loaded = eod && cont;
    if (eod)
        VUD_FREE(eod);
    if (cont)
        VUD_FREE(cont);
}

FILE *DLogFile::utOpenOutputFile(const char *logPath) {
    return openLog(logPath, true, false);
}

FILE *DLogFile::utOpenOutputFile(const wchar_t *logPath) {
    if (!logPath)
        return nullptr;
    char mb[4 * 1025];
    size_t n = wcstombs(mb, logPath, sizeof mb);
    if (n == size_t(-1) || n >= sizeof mb)
        return nullptr;
    return openLog(mb, false, binary != 0);
}

FILE *DLogFile::openLog(const char *logPath, bool systemLog, bool wideBom) {
    loadMarkers();
    if (!logPath || !*logPath || strlen(logPath) > 1024)
        return nullptr;
    TRACE(TR_ENTER, "Opening log file '%s'\n", logPath);
    snprintf(path, sizeof path, "%s", logPath);
    if (stream) {
        fclose(stream);
        stream = nullptr;
    }
    opened = 0;

    char target[1025] = "";
    if (int link = psIsFileSymLink(logPath, target); link != 104) {
        // Refused; only a path known to be a link is removed.
        nlprintf(msgLinkRefused, logPath);
        if (link == 0 && psDeleteSymLink(logPath) == 0)
            nlprintf(msgLinkRemoved, logPath, target);
        else
            nlprintf(msgLinkNotRemoved, logPath);
        if (systemLog) {
            toSystemLog(msgLinkRefused, logPath);
            toSystemLog(msgLinkRemoved, logPath, target);
        }
        errno = EBADF;
        lastError = EBADF;
        return nullptr;
    }

    int newFile = 0;
    if (FILE *probe = openStream(logPath, Access::Read, false, false)) {
        fclose(probe);
    } else {
        newFile = 1;
        if (const char *slash = strrchr(logPath, '/')) {
            char dir[1028];
            size_t len = size_t(slash - logPath);
            memcpy(dir, logPath, len);
            dir[len] = '\0';
            if (len == 0 || (utBuildPath(dir) != 0 && errno != EEXIST)) {
                errno = EACCES;
                lastError = EACCES;
                showCannotOpen(logPath, EACCES, systemLog);
                errno = EACCES;
                return nullptr;
            }
        }
    }

    FILE *creator = openStream(logPath, Access::Append, binary != 0, false);
    if (!creator) {
        openFailed(this, logPath, systemLog);
        return nullptr;
    }
    if (wideBom && newFile) {
        struct stat st;
        if (fstat(fileno(creator), &st) == 0 && st.st_size == 0)
            fwrite("\xFF\xFE", 1, 2, creator);
    }
    fclose(creator);

    if (utWrapFile(logPath, newFile) != 0)
        return nullptr;
    opened = 1;
    return stream;
}

int DLogFile::utWrapFile(const char *logPath, int newFile) {
    const bool bin = binary != 0;
    FILE *in = openStream(logPath, Access::Read, bin, false);
    if (!in)
        return openFailed(this, logPath);
    char line[4096] = "";
    if (!fgets(line, sizeof line, in))
        line[0] = '\0';
    size_t len = strlen(line);
    if (len > 0 && line[len - 1] == '\n')
        --len;
    headerLineLength = uint32_t(len + 1);
    unsigned offset = 0, stored = 0;
    bool header = sscanf(line, "LOGHEADERREC %u %u", &offset, &stored) == 2;
    if (header)
        TRACE(TR_GENERAL, "utWrapFile(): got offset %d and max %d of <%s>.\n", int(offset),
              int(stored), logPath);
    struct stat st;
    uint64_t size = fstat(fileno(in), &st) == 0 ? uint64_t(st.st_size) : 0;
    const uint64_t newMax = maximum;

    if (header && newMax > 0) {
        wrap = 1;
        if (newMax >= stored || (size < stored && size <= newMax)) {
            // Keep the log as it is; only the maximum in the header changes.
            fclose(in);
            stream = openStream(logPath, Access::Update, bin, true);
            if (!stream)
                return openFailed(this, logPath);
            nextWrite = offset;
            if (newMax != stored) {
                fseek(stream, 25, SEEK_SET);
                fprintf(stream, "%-10u", maximum);
            }
            fseek(stream, long(offset), SEEK_SET);
            return 0;
        }
        int rc = keepNewest(logPath, in, offset, size, stored);
        fclose(in);
        return rc;
    }
    if (header) {
        int rc = wrapToPrune(logPath, in, offset, newFile);
        return rc;
    }
    if (newMax > 0) {
        wrap = 1;
        int rc = startWrapping(logPath, in, newFile);
        fclose(in);
        return rc;
    }

    // A plain log stays in prune mode.
    wrap = 0;
    fclose(in);
    return pruneAndReopen(logPath, bin);
}

// A wrapping log whose maximum shrinks below its stored maximum and its size:
// its newest records (in time order) go to a temporary file, from which the
// new log is written.
int DLogFile::keepNewest(const char *logPath, FILE *in, unsigned offset, uint64_t size,
                         unsigned stored) {
    char tmpPath[tempPathSize];
    FILE *tmp = openTemp(logPath, tmpPath);
    if (!tmp) {
        lastError = errno;
        return -1;
    }
    const int64_t O = offset, M = stored, S = size, N = maximum;
    const int64_t C = int64_t(strlen(continuationMarker));
    const int64_t L = headerLineLength;
    uint64_t keptBytes = 0;
    bool ok = true;
    char buf[4096];

    // Copies the lines from start (the first, partial line skipped) while the
    // read position is below until.
    auto copyBelow = [&](int64_t start, bool skipFirst, int64_t until) {
        if (fseek(in, long(start < 0 ? 0 : start), SEEK_SET) != 0)
            return;
        if (skipFirst)
            skipLine(in);
        size_t n;
        while (ok && ftell(in) < until && (n = readPiece(in, buf, sizeof buf)) > 0) {
            ok = writeBytes(tmp, buf, n);
            keptBytes += n;
        }
    };

    if (S < M) {
        // Not wrapped yet, but larger than the new maximum.
        copyBelow(S - N + C + 1, true, O);
    } else if (N < O) {
        copyBelow(C + O + L - N, true, O);
    } else {
        const int64_t K = C + M - N + 1;
        if (M - O < K) {
            copyBelow(K + O - M, true, O);
        } else {
            // The old records up to the continuation marker, then the newer
            // ones from just after the header line.
            if (fseek(in, long(K + O), SEEK_SET) == 0) {
                skipLine(in);
                size_t n;
                while (ok && (n = readPiece(in, buf, sizeof buf)) > 0 &&
                       !strstr(continuationMarker, buf)) {
                    ok = writeBytes(tmp, buf, n);
                    keptBytes += n;
                }
            }
            copyBelow(0, true, O);
        }
    }
    if (!ok)
        return tempWriteFailed(this, "temp file", tmp, tmpPath);
    int rc = writeNewWrapLog(logPath, tmp, keptBytes);
    discardTemp(tmp, tmpPath);
    return rc;
}

// Writes a new wrapping log (header, the kept lines, the end-of-data marker)
// into a temporary file and renames it over the log; the log is then open for
// update at the next write.  Kept lines that would leave no room for the
// markers within the maximum are dropped, oldest first.
int DLogFile::writeNewWrapLog(const char *logPath, FILE *kept, uint64_t keptBytes) {
    char tmpPath[tempPathSize];
    FILE *out = openTemp(logPath, tmpPath);
    if (!out) {
        lastError = errno;
        return -1;
    }
    char first[512];
    snprintf(first, sizeof first, "LOGHEADERREC %-12lu%-10u %s%15s%s\n", 0UL, maximum, headerBanner,
             "", headerBuildDate);
    size_t firstLen = strlen(first);
    bool ok = writeBytes(out, first, firstLen) && writeBytes(out, "\n", 1);
    if (ok && kept) {
        const int64_t room = int64_t(maximum) - int64_t(strlen(continuationMarker)) - 1 -
                             int64_t(strlen(endOfDataMarker)) - int64_t(firstLen) - 1;
        uint64_t drop = int64_t(keptBytes) > room ? keptBytes - uint64_t(room < 0 ? 0 : room) : 0;
        rewind(kept);
        char buf[4096];
        size_t n;
        uint64_t dropped = 0;
        bool lineEnded = true;
        while (ok && (n = readPiece(kept, buf, sizeof buf)) > 0) {
            if (dropped < drop || !lineEnded) {
                dropped += n;
                lineEnded = buf[n - 1] == '\n';
                continue;
            }
            ok = writeBytes(out, buf, n);
        }
    }
    if (ok) {
        headerLineLength = uint32_t(firstLen);
        wrap = 1;
        FILE *saved = stream;
        stream = out;
        utSetNextWrite();
        stream = saved;
        ok = !ferror(out) && flushTemp(out) == 0;
    }
    if (!ok)
        return tempWriteFailed(this, "log file", out, tmpPath);
    if (int err = replaceLog(out, tmpPath, logPath)) {
        lastError = err;
        return -1;
    }
    stream = openStream(logPath, Access::Update, binary != 0, true);
    if (!stream)
        return openFailed(this, logPath);
    fseek(stream, long(nextWrite), SEEK_SET);
    return 0;
}

// A plain log goes into wrap mode: its content is appended to the save file
// and an empty wrapping log replaces it.
int DLogFile::startWrapping(const char *logPath, FILE *in, int newFile) {
    if (saveName) {
        char dir[1028], savePath[tempPathSize];
        if (strchr(saveName, '/')) {
            snprintf(savePath, sizeof savePath, "%s", saveName);
        } else {
            directoryOf(logPath, dir, sizeof dir);
            joinPath(savePath, sizeof savePath, dir, saveName);
        }
        FILE *save = openStream(savePath, Access::Append, binary != 0, true);
        if (!save) {
            errno = saveOpenFailed(this, savePath);
            return -1;
        }
        if (!newFile)
            nlprintf(msgPlainToWrap, logPath);
        rewind(in);
        char buf[4096];
        size_t n;
        unsigned long lines = 0;
        bool ok = true;
        while (ok && (n = readPiece(in, buf, sizeof buf)) > 0) {
            ok = writeBytes(save, buf, n);
            if (++lines % progressEvery == 0)
                nlprintf(msgLinesCopied, lines);
        }
        if (fclose(save) != 0)
            ok = false;
        if (!ok) {
            int err = errno;
            TRACE(TR_GENERAL, "error writing to saved pruning recs file.\nerrno = %d, %s\n", err,
                  strerror(err));
            lastError = err;
            nlprintf(msgWriteFailed, savePath, err, strerror(err));
            errno = err;
            return -1;
        }
    } else if (!newFile) {
        nlprintf(msgPlainToWrap, logPath);
    }
    return writeNewWrapLog(logPath, nullptr, 0);
}

// A wrapping log goes into prune mode: its records, in time order and without
// the markers, replace it; then it is pruned and opened for appending.
int DLogFile::wrapToPrune(const char *logPath, FILE *in, unsigned offset, int newFile) {
    wrap = 0;
    if (!newFile)
        nlprintf(msgWrapToPrune, logPath);
    char tmpPath[tempPathSize];
    FILE *tmp = openTemp(logPath, tmpPath);
    if (!tmp) {
        lastError = errno;
        fclose(in);
        return -1;
    }
    // The continuation marker's own line: the text without its first and last
    // characters (its line breaks).
    char contLine[128] = "";
    size_t contLen = strlen(continuationMarker);
    if (contLen > 2) {
        memcpy(contLine, continuationMarker + 1, contLen - 2);
        contLine[contLen - 2] = '\0';
    }
    const size_t contLineLen = strlen(contLine);

    char buf[4096];
    size_t n;
    unsigned long lines = 0;
    bool ok = true;
    auto copy = [&]() {
        // Empty lines are the header's second line and the continuation
        // marker's first line break, never records.
        if (n == 1 && buf[0] == '\n')
            return;
        ok = writeBytes(tmp, buf, n);
        if (++lines % progressEvery == 0)
            nlprintf(msgLinesCopied, lines);
    };

    // The older records: after the end-of-data marker, from the first dated
    // line up to the continuation marker.
    if (fseek(in, long(offset), SEEK_SET) == 0) {
        bool dated = false;
        nfDate date;
        while (ok && (n = readPiece(in, buf, sizeof buf)) > 0) {
            if (!dated) {
                if (n < 10 || !parseRecordDate(buf, date))
                    continue;
                dated = true;
            }
            if (contLineLen && strncmp(buf, contLine, contLineLen) == 0)
                break;
            copy();
        }
    }
    // The newer records: after the header line, below the next-write offset.
    if (ok && fseek(in, 0, SEEK_SET) == 0) {
        skipLine(in);
        while (ok && ftell(in) < long(offset) && (n = readPiece(in, buf, sizeof buf)) > 0)
            copy();
    }
    fclose(in);
    if (!ok || flushTemp(tmp) != 0)
        return tempWriteFailed(this, "temp file", tmp, tmpPath);
    replaceLog(tmp, tmpPath, logPath);
    return pruneAndReopen(logPath, binary != 0);
}

// Prunes the plain log and opens it again for appending.
int DLogFile::pruneAndReopen(const char *logPath, bool bin) {
    utPruneFile(logPath, retentionMode == 'S' ? saveName : nullptr, stream, retentionDays);
    stream = openStream(logPath, Access::Append, bin, true);
    if (!stream) {
        openFailed(this, logPath);
        int err = errno;
        TRACE(TR_GENERAL, "Couldn't reopen <%s> after pruning. errno = %d, %s\n", logPath, err,
              strerror(err));
        errno = err;
        return -1;
    }
    return 0;
}

void DLogFile::utCheckWrap(int length) {
    if (!wrap || !stream)
        return;
    uint64_t offset = nextWrite;
    char head[26];
    if (fseek(stream, 0, SEEK_SET) == 0) {
        size_t n = fread(head, 1, 25, stream);
        head[n] = '\0';
        unsigned stored;
        if (sscanf(head, "LOGHEADERREC %u", &stored) == 1)
            offset = stored;
    }
    const int64_t need = int64_t(strlen(endOfDataMarker)) + int64_t(offset) + length + 1;
    const int64_t room = int64_t(maximum) - int64_t(strlen(continuationMarker)) - 1;
    if (need > room) {
        // Mark where the newest records end and pad the file to exactly the
        // maximum; writing resumes just after the header's first line.
        fseek(stream, long(offset), SEEK_SET);
        fputs(continuationMarker, stream);
        int64_t rest = int64_t(maximum) - int64_t(ftell(stream));
        if (rest == 1) {
            fputc('\n', stream);
        } else if (rest > 1) {
            char blanks[4096];
            memset(blanks, ' ', sizeof blanks);
            for (int64_t left = rest - 2; left > 0;) {
                size_t chunk = left > int64_t(sizeof blanks) ? sizeof blanks : size_t(left);
                fwrite(blanks, 1, chunk, stream);
                left -= int64_t(chunk);
            }
            fputs("*\n", stream);
        }
        if (headerLineLength == 0) {
            char line[4096];
            rewind(stream);
            headerLineLength = fgets(line, sizeof line, stream) ? uint32_t(strlen(line)) : 0;
        }
        offset = headerLineLength;
    }
    nextWrite = uint32_t(offset);
    fseek(stream, long(offset), SEEK_SET);
}

void DLogFile::utSetNextWrite() {
    if (!wrap || !stream)
        return;
    long pos = ftell(stream);
    if (pos < 0)
        return;
    nextWrite = uint32_t(pos);
    fseek(stream, 0, SEEK_SET);
    fprintf(stream, "LOGHEADERREC %-12lu", (unsigned long)pos);
    fseek(stream, pos, SEEK_SET);
    TRACE(TR_GENERAL, "utSetNextWrite(): nextWrite for END OF DATA is %d .\n", int(pos));
    fputs(endOfDataMarker, stream);
    fputc('\n', stream);
    fflush(stream);
}

int DLogFile::utPruneFile(const char *logPath, const char *save, FILE *&logStream, unsigned days) {
    TRACE(TR_GENERAL, "Log Pruner started.\nLog Retention Days = %u.\n", days);
    pruneFailed = 0;
    if (days == keepForever)
        return 0;
    if (logStream) {
        fclose(logStream);
        logStream = nullptr;
    }
    FILE *in = openStream(logPath, Access::Read, binary != 0, false);
    if (!in) {
        int err = errno;
        pruneFailed = 1;
        lastError = err;
        showCannotOpen(logPath, err, false);
        TRACE(TR_GENERAL, "Couldn't open <%s> for pruning. errno = %d, %s\n", logPath, err,
              strerror(err));
        return -1;
    }
    char dir[1028];
    directoryOf(logPath, dir, sizeof dir);
    FILE *saveFile = nullptr;
    char savePath[tempPathSize] = "";
    if (save) {
        const char *slash = strrchr(save, '/');
        joinPath(savePath, sizeof savePath, dir, slash ? slash + 1 : save);
        saveFile = openStream(savePath, Access::Append, binary != 0, true);
        if (!saveFile) {
            saveOpenFailed(this, savePath);
            fclose(in);
            return -1;
        }
    }
    char tmpPath[tempPathSize];
    FILE *tmp = openTemp(logPath, tmpPath);
    if (!tmp) {
        int err = errno;
        lastError = err;
        nlprintf(msgCannotOpenSave, tmpPath, err, strerror(err));
        TRACE(TR_GENERAL, "Couldn't open temp file <%s> for pruning.\nerrno = %d, %s\n", tmpPath,
              err, strerror(err));
        fclose(in);
        if (saveFile)
            fclose(saveFile);
        return -1;
    }
    TRACE(TR_GENERAL,
          "Log file <%s> opened for pruning.\nTemporary file <%s> opened for pruning.\n", logPath,
          tmpPath);

    nfDate now;
    dateLocal(&now);
    char piece[512];
    size_t n;
    unsigned long lines = 0, pruned = 0;
    bool keeping = false, tempOk = true, saveOk = true;
    while (tempOk && saveOk && (n = readPiece(in, piece, sizeof piece)) > 0) {
        ++lines;
        nfDate date;
        if (!keeping && n >= 10 && parseRecordDate(piece, date) && dateSub(&now, &date) < days)
            keeping = true;
        if (keeping) {
            tempOk = writeBytes(tmp, piece, n);
        } else {
            ++pruned;
            if (saveFile)
                saveOk = writeBytes(saveFile, piece, n);
        }
    }
    fclose(in);
    if (saveFile && fclose(saveFile) != 0 && saveOk)
        saveOk = false;
    if (tempOk && saveOk && pruned > 0 && flushTemp(tmp) != 0)
        tempOk = false;
    if (!tempOk || !saveOk) {
        int err = errno;
        pruneFailed = 1;
        lastError = err;
        nlprintf(msgWriteFailed, logPath, err, strerror(err));
        if (!tempOk)
            TRACE(TR_GENERAL, "error writing to temp pruning file.\nerrno = %d, %s\n", err,
                  strerror(err));
        else
            TRACE(TR_GENERAL, "error writing to saved pruning recs file.\nerrno = %d, %s\n", err,
                  strerror(err));
        discardTemp(tmp, tmpPath);
        return -1;
    }
    if (pruned > 0) {
        if (replaceWithTemp(tmp, tmpPath, logPath) != 0) {
            int err = errno;
            TRACE(TR_GENERAL,
                  "Couldn't copy from temp file back to <%s> after pruning. errno = %d, "
                  "%s\noriginal log not pruned.",
                  logPath, err, strerror(err));
        }
    } else {
        fclose(tmp);
        if (unlink(tmpPath) != 0) {
            TRACE(TR_GENERAL, "Couldn't remove temporary pruning file %s. rc = %d\n", tmpPath,
                  errno);
            return 0;
        }
    }
    TRACE(TR_GENERAL, "Log Pruner: %lu lines processed. %lu lines pruned.\nLog Pruner finished.\n",
          lines, pruned);
    return 0;
}

FILE *DLogFile::openTemp(const char *logPath, char *tempPathOut) {
    char dir[1028];
    directoryOf(logPath, dir, sizeof dir);
    snprintf(tempPathOut, tempPathSize, "%s%s.XXXXXX", dir, tempName);
    int fd = mkostemp(tempPathOut, O_CLOEXEC);
    FILE *f = fd >= 0 ? fdopen(fd, binary ? "wb+" : "w+") : nullptr;
    if (!f) {
        int err = errno;
        if (fd >= 0) {
            close(fd);
            unlink(tempPathOut);
        }
        TRACE(TR_GENERAL, "Couldn't open temp file <%s>.\nerrno = %d, %s\n", tempPathOut, err,
              strerror(err));
        errno = err;
        return nullptr;
    }
    TRACE(TR_GENERAL, "Temporary error file <%s> opened.\n", tempPathOut);
    return f;
}

// Directories made for logs and databases: the owner writes, others may
// only look in (less the umask).
constexpr unsigned kBuiltDirMode = 0755;

int utBuildPath(const char *directory) {
    if (!directory || !*directory) {
        TRACE(TR_GENERAL, "utBuildPath(): input name is empty, exiting.\n");
        return -1;
    }
    int rc = psFileCreateDirMode(directory, kBuiltDirMode);
    if (rc == 0)
        return 0;
    if (rc == 109 || rc == 131) {
        TRACE(TR_GENERAL, "utBuildPath(): failed to create directory, internal program error.\n");
        return -1;
    }
    if (errno == EEXIST) {
        TRACE(TR_GENERAL, "utBuildPath(): directory exists.\n");
        return 0;
    }
    const char *slash = strrchr(directory, '/');
    if (!slash) {
        TRACE(TR_GENERAL, "utBuildPath(): was unable to create path, reached root level.\n");
        return -1;
    }
    char parent[1028];
    size_t len = size_t(slash - directory);
    if (len >= sizeof parent)
        return -1;
    memcpy(parent, directory, len);
    parent[len] = '\0';
    utBuildPath(parent);
    TRACE(TR_GENERAL, "utBuildPath(): created path (%s).\n", parent);
    rc = psFileCreateDirMode(directory, kBuiltDirMode);
    if (rc == 0 || errno == EEXIST) {
        TRACE(TR_GENERAL, "utBuildPath(): successfully created path (%s).\n", directory);
        return 0;
    }
    TRACE(TR_GENERAL, "utBuildPath(): failed to create path (%s), rc = %d.\n", directory, rc);
    return rc;
}
