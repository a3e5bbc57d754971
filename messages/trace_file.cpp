// The trace file: naming, opening with its header, wrap and segments,
// closing and resetting.
//
// Wrap-mode header (the first line of the file):
//   0  "ZIM Trace   "
//   12 next-write offset, "%-12llu"
//   24 maximum size in megabytes, "%-10u"
//   34 " <banner>   Build date: <build date>\n\n"
// The newest text ends at the next-write offset, where "\nEND OF DATA\n\n"
// stands; after a wrap the older text follows that marker.
#include "messages/trace.h"

#include "foundation/dates.h"
#include "foundation/guarded_memory.h"
#include "foundation/tokens.h"
#include "messages/messages.h"
#include "platform/file_primitives.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

static const char trSrcFile[] = __FILE_NAME__;

static const char TRACE_TAG[] = "ZIM Trace   ";
static const char PRODUCT_BANNER[] = "Space Management Client Version 1, Release 0, Level 0.0";
static const char WRAP_TEXT[] = "\nContinued at beginning of file\n\n";
static const char CLOSE_MARKER[] = "\nEND OF DATA - close\n\n";

// Longest trace file name accepted, in characters.
static const size_t MAX_NAME = 1024;

// The wrap mutex serialises complete writes to a wrapping file. It is made
// when wrap mode is first set and kept until the trace object is deleted, so
// that a writer never locks a mutex that a concurrent close has destroyed.
static MutexDesc *wrapMutex = nullptr;
static int wrapMutexExists = 0;

static void createWrapMutex() {
    if (!wrapMutexExists) {
        wrapMutex = pkCreateMutex();
        wrapMutexExists = wrapMutex != nullptr;
    }
}

void trDestroyWrapMutex() {
    if (wrapMutexExists)
        pkDestroyMutex(wrapMutex);
    wrapMutex = nullptr;
    wrapMutexExists = 0;
}

// Holds the wrap mutex for a scope. Both mutexes are taken nested, because a
// writer that switches segments reopens the file inside its turn; the wrap
// mutex is always taken before the trace mutex.
namespace {
struct WrapTurn {
    bool held;
    explicit WrapTurn(bool want)
        : held(want && wrapMutexExists && pkAcquireMutexNested(wrapMutex) == 0) {}
    ~WrapTurn() {
        if (held)
            pkReleaseMutexNested(wrapMutex);
    }
};
} // namespace

int trAcquireWrapMutex() {
    return wrapMutexExists ? pkAcquireMutexNested(wrapMutex) : 0;
}
int trReleaseWrapMutex() {
    return wrapMutexExists ? pkReleaseMutexNested(wrapMutex) : 0;
}

// " Www Mmm dd hh:mm:ss yyyy": the build date in the form of ctime.
static const char *buildDate() {
    static char text[40];
    if (!text[0]) {
        struct tm tm = {};
        if (strptime(__DATE__ " " __TIME__, "%b %d %Y %H:%M:%S", &tm)) {
            tm.tm_isdst = -1;
            mktime(&tm);
            strftime(text, sizeof text, " %a %b %e %H:%M:%S %Y", &tm);
        } else {
            snprintf(text, sizeof text, " %s %s", __DATE__, __TIME__);
        }
    }
    return text;
}

static bool isStdName(const char *name, const char *std) {
    return strcasecmp(name, std) == 0;
}

// Trace files take no symbolic link in their last component and get an
// explicit mode: 0600 in a root process (its trace may carry any user's file
// names), 0644 otherwise.  A trace file may be named in a directory others
// may write (as /tmp), where the name may be taken already: only a regular
// file of the process's own user (or a device of root's, as /dev/null) is
// used, and the open never waits (a FIFO there would keep it, or its first
// read, waiting for ever).  The file is emptied (O_TRUNC) only once it is
// known to be ours.
static int openTraceFd(int flags) {
    mode_t mode = geteuid() == 0 ? 0600 : 0644;
    int fd = open(traceObj->currentFileName,
                  (flags & ~O_TRUNC) | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, mode);
    if (fd < 0)
        return -1;
    struct stat st;
    bool usable = fstat(fd, &st) == 0 &&
                  ((S_ISREG(st.st_mode) && st.st_uid == geteuid()) ||
                   (S_ISCHR(st.st_mode) && st.st_uid == 0));
    if (!usable || (S_ISREG(st.st_mode) && (flags & O_TRUNC) != 0 && ftruncate(fd, 0) != 0)) {
        close(fd);
        errno = EACCES;
        return -1;
    }
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return fd;
}

// Shows a message and writes it to the error log; showing already logs a
// message of severity above I.
static void showAndLog(unsigned number, const char *insert1, const char *insert2) {
    if (insert2)
        nlprintf(number, insert1, insert2);
    else
        nlprintf(number, insert1);
    int severity = nlGetMsgSev(number);
    if (severity > 4 && severity != 255)
        return;
    char *text = nullptr;
    if (insert2)
        nlMessage(&text, number, insert1, insert2);
    else
        nlMessage(&text, number, insert1);
    if (text) {
        LogMsg(text);
        VUD_FREE(text);
    }
}

int trSetTraceFileName(const char *name) {
    TraceObject_t *t = traceObj;
    if (!name || !*name || strlen(name) >= 1025) {
        nlprintf(1824, name ? name : "");
        return -1;
    }
    if (!t)
        return -1;
    if (t->currentFileName[0])
        return 0;
    int saved = errno;
    int rc = 0;
    pkAcquireMutexNested(t->traceMutex);
    if (isStdName(name, "STDOUT") || isStdName(name, "STDERR") || isStdName(name, "CONSOLE")) {
        snprintf(t->currentFileName, sizeof t->currentFileName, "%s", name);
    } else {
        char path[4096 + 1280];
        snprintf(path, sizeof path, "%s", name);
        psBuildCurrentPath(path, name);
        char target[1025] = "";
        const size_t pathLen = strlen(path);
        if (pathLen >= sizeof t->baseFileName) {
            nlprintf(1824, name);
            rc = -1;
        } else if (psIsFileSymLink(path, target) != 104) {
            // A symbolic link as trace file would let the trace overwrite its
            // target: remove the link and refuse the name.
            if (psDeleteSymLink(path) == 0) {
                showAndLog(1193, name, nullptr);
                showAndLog(1190, name, target);
            } else {
                nlprintf(1193, name);
                nlprintf(1191, path);
            }
            rc = 959;
        } else {
            static_assert(sizeof t->currentFileName >= sizeof t->baseFileName);
            memcpy(t->currentFileName, path, pathLen + 1);
        }
    }
    pkReleaseMutexNested(t->traceMutex);
    errno = saved;
    return rc;
}

int trSetMaxTraceSegSize(unsigned s) {
    TraceObject_t *t = traceObj;
    if (!t)
        return 0;
    if (s == 0) {
        t->segmentSize = 0;
        t->lastSegmentSize = 0;
        t->currentSegment = 1;
        t->previousSegment = 0;
        t->segmentSwitch = 0;
        t->segmentCount = 0;
        t->sizeOptionsGiven = 1;
        return 0;
    }
    if (t->maximum) {
        uint32_t m = t->maximum;
        if (s > m)
            s = m;
        t->segmentCount = (m - 1) / s + 1;
        t->lastSegmentSize = m % s ? m % s : s;
    } else {
        t->segmentCount = TR_SEGMENTS_UNBOUNDED;
        t->lastSegmentSize = s;
    }
    t->segmentSize = s;
    t->wrapMode = 1;
    t->sizeOptionsGiven = 1;
    createWrapMutex();
    return 0;
}

int trSetMaxTraceSize(unsigned n) {
    TraceObject_t *t = traceObj;
    if (!t)
        return 0;
    if (n == 0) {
        t->wrapMode = 0;
        t->maximum = 0;
        t->sizeOptionsGiven = 1;
        return 0;
    }
    t->maximum = n;
    t->wrapMode = 1;
    t->sizeOptionsGiven = 1;
    if (t->segmentSize)
        trSetMaxTraceSegSize(t->segmentSize);
    else if (n > 1000)
        trSetMaxTraceSegSize(1000);
    createWrapMutex();
    return 0;
}

// Size limit of the open file in bytes.
static uint64_t currentLimit(const TraceObject_t *t) {
    uint32_t mb = t->maximum;
    if (t->segmentCount > 1)
        mb = t->currentSegment == t->segmentCount ? t->lastSegmentSize : t->segmentSize;
    return (uint64_t)mb * 1048576u;
}

void SetNextWrite() {
    TraceObject_t *t = traceObj;
    if (!t || !t->stream)
        return;
    int64_t pos = ftello(t->stream);
    if (pos < 0)
        return;
    t->nextWrite = pos;
    fseeko(t->stream, 12, SEEK_SET);
    fprintf(t->stream, "%-12llu", (unsigned long long)pos);
    fseeko(t->stream, pos, SEEK_SET);
}

void ckwrap(unsigned length) {
    TraceObject_t *t = traceObj;
    if (!t || !t->stream)
        return;
    if ((uint64_t)t->nextWrite + 17 + length > currentLimit(t)) {
        fseeko(t->stream, t->nextWrite, SEEK_SET);
        bool segments = t->segmentCount > 1;
        if (segments)
            fprintf(t->stream, "\nContinued at beginning of segment %u\n\n",
                    t->currentSegment % t->segmentCount + 1);
        else
            fputs(WRAP_TEXT, t->stream);
        fflush(t->stream);
        t->nextWrite = t->wrapStart;
        if (segments) {
            t->segmentSwitch = 1;
            fflush(t->stream);
            trClose(0);
            t->previousSegment = t->currentSegment;
            t->currentSegment = t->currentSegment % t->segmentCount + 1;
            char base[sizeof t->baseFileName];
            memcpy(base, t->baseFileName, sizeof base);
            trBegin(base, 1);
            t->segmentSwitch = 0;
        }
    }
    if (t->stream)
        fseeko(t->stream, t->nextWrite, SEEK_SET);
}

// Writes the wrap-mode header from offset 24 on.
static void writeHeaderTail(FILE *f, uint32_t maximum) {
    fprintf(f, "%-10u %s   Build date: %s\n\n", maximum, PRODUCT_BANNER, buildDate());
}

// Opens the current file in wrap mode, keeping a matching existing file.
static FILE *openWrapFile(TraceObject_t *t) {
    FILE *f = nullptr;
    int fd = openTraceFd(O_RDWR);
    if (fd >= 0) {
        f = fdopen(fd, "r+");
        if (!f)
            close(fd);
    }
    if (f) {
        char line[257];
        unsigned long long storedNext = 0;
        unsigned storedMax = 0;
        struct stat st;
        bool keep = fstat(fileno(f), &st) == 0 && fgets(line, sizeof line, f) != nullptr &&
                    strncmp(line, TRACE_TAG, sizeof TRACE_TAG - 1) == 0 &&
                    sscanf(line + sizeof TRACE_TAG - 1, "%llu %u", &storedNext, &storedMax) == 2 &&
                    (uint64_t)st.st_size <= (uint64_t)t->maximum * 1048576u &&
                    t->maximum >= storedMax && t->segmentCount < 2;
        if (keep) {
            t->wrapStart = ftello(f);
            fseeko(f, 0, SEEK_END);
            t->nextWrite = ftello(f);
            fseeko(f, 24, SEEK_SET);
            writeHeaderTail(f, t->maximum);
            fseeko(f, t->nextWrite, SEEK_SET);
            return f;
        }
        fclose(f);
        f = nullptr;
    }
    fd = openTraceFd(O_RDWR | O_CREAT | O_TRUNC);
    if (fd < 0)
        return nullptr;
    f = fdopen(fd, "w+");
    if (!f) {
        close(fd);
        return nullptr;
    }
    fprintf(f, "%s%-12llu", TRACE_TAG, 0ULL);
    writeHeaderTail(f, t->maximum);
    t->wrapStart = t->nextWrite = ftello(f);
    return f;
}

int trBegin(const char *name, int announce) {
    TraceObject_t *t = traceObj;
    if (!t)
        return -1;
    if (!name || !*name || strlen(name) > MAX_NAME) {
        printf("Invalid trace file name\n");
        return -1;
    }
    int saved = errno;
    char given[MAX_QUOTED_TOKEN + 1];
    if (name[0] == '"' || name[0] == '\'') {
        char *cursor = const_cast<char *>(name);
        if (GetQuotedToken(&cursor, given) != 0 || !given[0]) {
            printf("Invalid trace file name\n");
            errno = saved;
            return -1;
        }
    } else {
        snprintf(given, sizeof given, "%s", name);
    }
    if (t->stream) {
        errno = saved;
        return 0;
    }

    WrapTurn turn(t->wrapMode != 0);
    pkAcquireMutexNested(t->traceMutex);
    bool isStdout = isStdName(given, "STDOUT"), isStderr = isStdName(given, "STDERR");
    bool isConsole = isStdName(given, "CONSOLE");
    if (isStdout || isStderr || isConsole) {
        snprintf(t->currentFileName, sizeof t->currentFileName, "%s", given);
    } else {
        char path[4096 + 1280];
        snprintf(path, sizeof path, "%s", given);
        psBuildCurrentPath(path, given);
        if (!t->baseFileName[0]) {
            if (strlen(path) >= sizeof t->baseFileName) {
                pkReleaseMutexNested(t->traceMutex);
                printf("Invalid trace file name\n");
                errno = saved;
                return -1;
            }
            memcpy(t->baseFileName, path, strlen(path) + 1);
        }
        if (t->segmentCount > 1)
            snprintf(t->currentFileName, sizeof t->currentFileName, "%s.%u", t->baseFileName,
                     t->currentSegment);
        else
            snprintf(t->currentFileName, sizeof t->currentFileName, "%s", t->baseFileName);
    }

    if (isConsole) {
        if (t->consoleCallback &&
            t->consoleCallback(trConsoleOpen, t->currentFileName, t->consoleUserData) == 0) {
            t->consoleMode = 1;
            t->wrapMode = 0;
            t->tracingOn = 1;
            setStream(t, stderr);
            printf("Tracing to stderr\n");
        }
    } else if (isStdout) {
        t->wrapMode = 0;
        setStream(t, stdout);
        trPrintf(trSrcFile, __LINE__, "Tracing to stdout\n");
    } else if (isStderr) {
        t->wrapMode = 0;
        setStream(t, stderr);
        trPrintf(trSrcFile, __LINE__, "Tracing to stderr\n");
    } else {
        FILE *f = nullptr;
        if (t->wrapMode) {
            trAcquireWrapMutex();
            f = openWrapFile(t);
            if (f) {
                setStream(t, f);
                if (t->segmentSwitch) {
                    char text[64];
                    snprintf(text, sizeof text, "Continued from end of segment %u\n\n",
                             t->previousSegment);
                    fputs(text, f);
                } else {
                    static const char begin[] = "BEGINNING NEW TRACE\n\n";
                    ckwrap(sizeof begin - 1);
                    fputs(begin, t->stream);
                }
                fflush(t->stream);
                SetNextWrite();
            }
            trReleaseWrapMutex();
        } else {
            int fd = openTraceFd(O_WRONLY | O_CREAT | O_APPEND);
            if (fd >= 0) {
                f = fdopen(fd, "a");
                if (!f)
                    close(fd);
            }
            if (f) {
                setStream(t, f);
                fprintf(f, "%s%s  \nBuild Date: %s\nBEGINNING NEW TRACE\n\n", TRACE_TAG,
                        PRODUCT_BANNER, buildDate());
                fflush(f);
            }
        }
        if (!f) {
            if (t->stdoutAllowed)
                printf("Unable to open trace output file %s\n", t->currentFileName);
            pkReleaseMutexNested(t->traceMutex);
            trReset(1);
            errno = saved;
            return 426;
        }
    }

    if (!t->started) {
        if (t->sizeOptionsGiven) {
            t->tracingOn = 1;
            TR_TIMESTAMP = 1;
            TR_PREFIX = 1;
        }
        t->tracingOn = 1;
        if (announce) {
            trPrintf(trSrcFile, __LINE__, "Tracing to file: %s\n", t->currentFileName);
            trPrintf(trSrcFile, __LINE__, "Tracefile maximum length set to %lu MB.\n",
                     (unsigned long)t->maximum);
            nfDate now;
            dateLocal(&now);
            char date[DATE_TEXT_SIZE] = "", tod[DATE_TEXT_SIZE] = "";
            dateFmt(&now, date, tod);
            trPrintf(trSrcFile, __LINE__,
                     "----------------------------------------------------------------\n%s %s - "
                     "Trace begun.\n",
                     date, tod);
        }
    }
    t->started = 1;
    pkReleaseMutexNested(t->traceMutex);
    errno = saved;
    return 0;
}

int trClose(int resetFirst) {
    TraceObject_t *t = traceObj;
    if (!t)
        return 0;
    int saved = errno;
    int wasWrap = t->wrapMode;
    if (resetFirst)
        trReset(0);
    if (!t->segmentSwitch && t->consoleCallback) {
        t->consoleCallback(trConsoleClose, "", t->consoleUserData);
        t->consoleMode = 0;
    }
    if (t->stream && t->stream != stdout && t->stream != stderr) {
        if (wasWrap && !t->segmentSwitch) {
            fseeko(t->stream, t->nextWrite, SEEK_SET);
            fputs(CLOSE_MARKER, t->stream);
        }
        if (fclose(t->stream) != 0)
            printf("Unable to close trace output file %s: %s \n", t->currentFileName,
                   strerror(errno));
    }
    setStream(t, nullptr);
    t->currentFileName[0] = 0;
    errno = saved;
    return 0;
}

int trReset(int closeFile) {
    TraceObject_t *t = traceObj;
    if (!t)
        return 0;
    int saved = errno;
    // A writer inside its turn on a wrapping file finishes it first.
    WrapTurn turn(closeFile && t->wrapMode);
    pkAcquireMutexNested(t->traceMutex);
    for (const TrClass *c = ClassTable; c->name; c++)
        *c->flag = 0;
    t->commTracing = 0;
    if (closeFile)
        trClose(0);
    t->maximum = 0;
    t->segmentSize = 0;
    t->segmentCount = 0;
    t->lastSegmentSize = 0;
    t->currentSegment = 1;
    t->previousSegment = 0;
    t->segmentSwitch = 0;
    t->wrapMode = 0;
    t->sizeOptionsGiven = 0;
    t->started = 0;
    t->firstEnablePending = 1;
    t->baseFileName[0] = 0;
    pkReleaseMutexNested(t->traceMutex);
    errno = saved;
    return 0;
}
