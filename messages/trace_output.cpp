// Composing and writing trace lines: prefixes, the write routes (console
// callback, standard streams, wrapping file, plain file), byte dumps,
// numbered messages in the trace and diagnostics for the error log.
#include "messages/trace_output.h"

#include "foundation/dates.h"
#include "foundation/global_rc.h"
#include "foundation/guarded_memory.h"
#include "messages/messages.h"
#include "messages/trace.h"
#include "platform/thread_manager.h"
#include "vserver/core/anchor.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <pthread.h>
#include <string>
#include <unistd.h>

// Turns trace calls into text of bounded length and sends it along a route picked from the shared
// traceObj: a console callback comes first, then a wrapping file, then a standard stream or plain
// file. The printf-like entries format into a buffer of TR_LINE_SIZE and pass it to one of two
// writers, trOutTSTrMessage, which puts the time, process, thread and client marks in front, or
// trOutTrMessage, which writes the text as it stands. On a wrapping file, stream checks, ckwrap,
// the write and SetNextWrite must happen in that order while the wrap mutex is held. A failed
// write in either writer resets tracing and is reported on standard output. Numbered messages and
// diagnostics can also go to the error log, an error stream or an external program.
static const char trSrcFile[] = __FILE_NAME__;

// Message texts from the message layer; the caller frees *textOut.
int nlvsprintf(char **textOut, unsigned number, va_list args);
int nlLogvsprintf(char **textOut, unsigned number, va_list args);

// Both writers put this marker behind the line in a wrapping file, after calling SetNextWrite.
static const char END_OF_DATA[] = "\nEND OF DATA\n\n";

namespace {

// Restores errno when the entry returns.
struct ErrnoKeeper {
    int saved = errno;
    // The entries declare the keeper first, so this destructor runs last, after the other locals
    // are gone. A caller can therefore trace between a failing call and its own look at errno.
    ~ErrnoKeeper() { errno = saved; }
};

// The short file name of a source path.
const char *shortName(const char *file) {
    if (!file)
        return "";
    const char *slash = strrchr(file, '/');
    // With no slash the whole string is the name, so "a/b/x.cpp" and "x.cpp" both give "x.cpp".
    return slash ? slash + 1 : file;
}

// "%-20s(%4u): " when class PREFIX is on; returns the length written.
size_t sourcePrefix(char *buf, size_t size, const char *file, unsigned line) {
    // With the class off the buffer is left untouched, without even a terminator, so callers must
    // write their text at offset 0 themselves.
    if (!TR_PREFIX)
        return 0;
    int n = snprintf(buf, size, "%-20s(%4u): ", shortName(file), line);
    if (n < 0)
        return 0;
    // snprintf returns the length it wanted, not the length it stored. The result is limited to
    // size - 1 so that callers can use it as an offset into buf.
    return (size_t)n < size ? (size_t)n : size - 1;
}

// Appends formatted text to buf[pos..size), cutting it when it does not fit.
// Returns the length of the text kept.
size_t appendV(char *buf, size_t size, size_t pos, const char *format, va_list args) {
    if (pos >= size)
        return 0;
    int n = vsnprintf(buf + pos, size - pos, format, args);
    if (n < 0) {
        buf[pos] = 0;
        return 0;
    }
    // With size 100, pos 28 and a text of 90 bytes, 72 bytes are left, so 71 are kept and the last
    // one holds the terminator.
    return (size_t)n < size - pos ? (size_t)n : size - pos - 1;
}

// Converts wide text to the local code set into dst (capacity cap, always
// terminated); characters that cannot be converted become "?".
size_t wideToNarrow(char *dst, size_t cap, const wchar_t *src) {
    if (cap == 0)
        return 0;
    mbstate_t st{};
    size_t n = 0;
    char mb[MB_LEN_MAX];
    for (; *src; src++) {
        size_t l = wcrtomb(mb, *src, &st);
        if (l == (size_t)-1) {
            mb[0] = '?';
            l = 1;
            // After a failed conversion the shift state is unspecified, so it starts afresh before
            // the next character.
            st = mbstate_t{};
        }
        // The test uses >= to keep one byte for the terminator, and it stops before a multibyte
        // character that would not fit whole. With cap 4, three one-byte characters are stored and
        // a fourth ends the loop.
        if (n + l >= cap)
            break;
        memcpy(dst + n, mb, l);
        n += l;
    }
    dst[n] = 0;
    return n;
}

// In wrap mode the answer holds only while the wrap mutex is held, because another writer may
// replace the stream during a segment switch.
bool isRealFile(const TraceObject_t *t) {
    FILE *stream = currentStream(t);
    return stream && stream != stdout && stream != stderr;
}

// The local date and time as "date time.mmm ".
void timeStampPrefix(char *buf, size_t size) {
    nfDate now;
    long micros = 0;
    GetTimeOfDay(&now, &micros);
    char date[DATE_TEXT_SIZE] = "", tod[DATE_TEXT_SIZE] = "";
    dateFmt(&now, date, tod);
    // The microseconds are cut to milliseconds, not rounded: 7999 prints as ".007".
    snprintf(buf, size, "%s %s.%03lu ", date, tod, (unsigned long)(micros / 1000));
}

// The enum value is the index into the table, so the order of the tags must follow cliType_t.
const char *clientTypeTag(cliType_t type) {
    static const char *const tags[] = {
        "[ctCLBackup  ]", "[ctCLAdmin   ]", "[ctGUIBackup ]", "[ctODBCDriver]", "[ctCLAPI     ]",
        "[ctCLSpaceMGT]", "[ctDICAD     ]", "[ctDIWebClien]", "[ctJBBDaemon ]", "[ctUtlAppl   ]",
        "[ctCLUtlAppl ]", "[ctGUIUtlAppl]", "[ctDIJavaGUI ]"};
    // The unsigned cast turns a negative value into a very large one, so a single comparison
    // rejects both ends of the range.
    unsigned i = (unsigned)type;
    return i < sizeof tags / sizeof tags[0] ? tags[i] : "[ctUnkown    ]";
}

// Tracing is reset after a failed write; the lines name the file that failed.
void writeFailed(const char *name) {
    // The name is read after the reset, so callers pass a copy and not the field inside the trace
    // object.
    trReset(1);
    printf("Unable to write to trace file %s. Tracing disabled.\n", name);
}

// Writes the thread banner unprefixed by the route of the line.
void writeBanner(TraceObject_t *t, const char *banner) {
    if (t->consoleMode && t->consoleCallback) {
        t->consoleCallback(trConsoleText, banner, t->consoleUserData);
    } else if (t->wrapMode) {
        // Only a wrapping file; its stream is looked at inside the turn.
        trAcquireWrapMutex();
        // ckwrap needs the size before the write. 68 equals the banner length in trTIDProc for a
        // name of up to 32 characters and a number of up to two digits: 1 + 32 + 8 + 7 + 2 + 17 +
        // 1. The stream is tested again afterwards, since a segment switch can fail and leave
        // none.
        if (isRealFile(t))
            ckwrap(68);
        if (isRealFile(t)) {
            fputs(banner, t->stream);
            SetNextWrite();
        }
        trReleaseWrapMutex();
    } else if (!isRealFile(t)) {
        if (t->stdoutAllowed && t->stream)
            fputs(banner, t->stream);
    } else {
        fputs(banner, t->stream);
    }
}

} // namespace

// Returns the result of the write or of the callback, 0 when nothing could be written, and a
// negative value after a failure that has reset tracing. Callers may be on different threads, so
// in wrap mode the stream is judged only inside the turn.
int trOutTSTrMessage(const char *text) {
    ErrnoKeeper keep;
    TraceObject_t *t = traceObj;
    // A wrapping file has no stream only while a writer switches segments
    // in its turn: the line waits for that turn's end.
    if (!t || (!currentStream(t) && !t->wrapMode) || !text)
        return 0;

    char prefix[TR_PREFIX_SIZE] = "";
    size_t pl = 0;
    // Appends to the prefix and cuts what does not fit. pl never passes sizeof prefix - 1, so the
    // terminator has room, and once the prefix is full further pieces add nothing.
    auto add = [&](const char *s) {
        size_t l = strlen(s);
        if (pl + l >= sizeof prefix)
            l = sizeof prefix - 1 - pl;
        memcpy(prefix + pl, s, l);
        pl += l;
        prefix[pl] = 0;
    };
    char piece[TR_PREFIX_SIZE];
    if (TR_TIMESTAMP) {
        timeStampPrefix(piece, sizeof piece);
        add(piece);
    }
    if (TR_PID) {
        snprintf(piece, sizeof piece, "[%.6u] ", (unsigned)getpid());
        add(piece);
    }
    // The callback fills two texts: a banner, which is written at once on its own so that it
    // stands above this line, and the thread mark, which joins the prefix. In wrap mode the banner
    // takes and gives back its own turn before the line asks for one, so other threads may write
    // between the two.
    if (TR_TID && t->tidCallback) {
        char banner[TR_PREFIX_SIZE] = "";
        piece[0] = 0;
        t->tidCallback(banner, piece);
        if (banner[0])
            writeBanner(t, banner);
        add(piece);
    }
    if (TR_CLIENTTYPE)
        add(clientTypeTag(t->clientType));
    // The client type alone brings no colon; only the time, process or thread mark does.
    if (TR_TIMESTAMP || TR_PID || TR_TID)
        add(": ");

    // Checked a second time because the thread callback and the banner write have run since the
    // first test, and the stream may be gone.
    if (!currentStream(t) && !t->wrapMode)
        return 0;
    int rc;
    if (t->consoleMode && t->consoleCallback) {
        // The callback receives the bare text; the prefix built above is not passed on.
        rc = t->consoleCallback(trConsoleText, text, t->consoleUserData);
    } else if (t->wrapMode) {
        // Everything on the stream of a wrapping file happens inside the
        // turn: another writer's segment switch closes and replaces it.
        trAcquireWrapMutex();
        if (!isRealFile(t)) { // closed meanwhile
            trReleaseWrapMutex();
            return 0;
        }
        fflush(t->stream);
        // The size covers prefix and text together: a prefix of 24 and a text of 80 ask for 104.
        // It leaves out the marker written after the line.
        ckwrap((unsigned)(pl + strlen(text)));
        if (!t->stream) { // a segment switch failed and reset tracing
            trReleaseWrapMutex();
            return 0;
        }
        rc = fprintf(t->stream, "%s%s", prefix, text);
        bool flushed = fflush(t->stream) == 0;
        // Called once the line has been flushed and before the marker goes out, an order the other
        // writer keeps too. rc still counts the line alone, without the marker.
        SetNextWrite();
        fputs(END_OF_DATA, t->stream);
        flushed = fflush(t->stream) == 0 && flushed;
        trReleaseWrapMutex();
        // A buffered write fails only when it is flushed.
        if (rc >= 0 && !flushed)
            rc = -1;
    } else if (!isRealFile(t)) {
        // A standard stream that is not allowed yields 0, not a negative value, so a dropped line
        // does not count as a failure and tracing stays on.
        rc = t->stdoutAllowed ? fprintf(t->stream, "%s%s", prefix, text) : 0;
    } else {
        rc = fprintf(t->stream, "%s%s", prefix, text);
        // A buffered write fails only when it is flushed.
        if (rc >= 0 && fflush(t->stream) != 0)
            rc = -1;
    }
    // Reached with the wrap mutex already released. The file name is copied first because
    // writeFailed prints it after the reset.
    if (rc < 0) {
        char name[sizeof t->currentFileName];
        memcpy(name, t->currentFileName, sizeof name);
        writeFailed(name);
    }
    return rc;
}

// Writes text without any prefix, for output that builds its own layout, such as the dump. Returns
// the text length, or 0 on the console route whatever the callback answers.
int trOutTrMessage(const char *text) {
    ErrnoKeeper keep;
    TraceObject_t *t = traceObj;
    if (!t || (!currentStream(t) && !t->wrapMode) || !text)
        return 0;
    int rc = 0;
    size_t len = strlen(text);
    if (t->consoleMode && t->consoleCallback) {
        t->consoleCallback(trConsoleText, text, t->consoleUserData);
        rc = 0;
    } else if (t->wrapMode) {
        // Inside the turn, as in trOutTSTrMessage.
        trAcquireWrapMutex();
        if (isRealFile(t))
            ckwrap((unsigned)len);
        if (!isRealFile(t)) {
            trReleaseWrapMutex();
            return 0;
        }
        // Cleared so that the failure message below does not show an error left over from an
        // earlier call.
        errno = 0;
        rc = fputs(text, t->stream) < 0 ? -1 : (int)len;
        bool flushed = fflush(t->stream) == 0;
        SetNextWrite();
        fputs(END_OF_DATA, t->stream);
        flushed = fflush(t->stream) == 0 && flushed;
        trReleaseWrapMutex();
        if (rc >= 0 && !flushed)
            rc = -1;
    } else if (!isRealFile(t)) {
        if (t->stdoutAllowed && t->stream)
            rc = fputs(text, t->stream) < 0 ? -1 : (int)len;
    } else {
        errno = 0;
        rc = fputs(text, t->stream) < 0 ? -1 : (int)len;
        if (fflush(t->stream) != 0 && rc >= 0)
            rc = -1;
    }
    if (rc < 0) {
        // errno is saved before trReset, whose own calls could change it.
        int err = errno;
        char name[sizeof t->currentFileName];
        memcpy(name, t->currentFileName, sizeof name);
        trReset(1);
        printf("Unable to write to trace file %s error is (%d) %s. Tracing disabled.\n", name, err,
               strerror(err));
    }
    return rc;
}

// Returns the length of the formatted text as kept, without the source prefix and regardless of
// whether the write succeeded.
int trVPrintf(const char *file, unsigned line, const char *format, va_list args) {
    ErrnoKeeper keep;
    if (!trCanOutPut())
        return 0;
    char buf[TR_LINE_SIZE];
    size_t pl = sourcePrefix(buf, sizeof buf, file, line);
    size_t n = appendV(buf, sizeof buf, pl, format, args);
    trOutTSTrMessage(buf);
    return (int)n;
}

int trPrintf(const char *file, unsigned line, const char *format, ...) {
    va_list ap;
    va_start(ap, format);
    int n = trVPrintf(file, line, format, ap);
    va_end(ap);
    return n;
}

// Formats in wide characters first and converts afterwards, so the result counts wide characters
// and not the bytes written. It is negative when the text does not fit in TR_LINE_SIZE.
int trVPrintf(const char *file, unsigned line, const wchar_t *format, va_list args) {
    ErrnoKeeper keep;
    if (!trCanOutPut())
        return 0;
    wchar_t wide[TR_LINE_SIZE];
    wide[0] = 0;
    int n = vswprintf(wide, TR_LINE_SIZE, format, args);
    // vswprintf does not report a needed length as snprintf does, so the last element is set by
    // hand to be sure that the conversion loop finds an end.
    wide[TR_LINE_SIZE - 1] = 0;
    char buf[TR_LINE_SIZE];
    size_t pl = sourcePrefix(buf, sizeof buf, file, line);
    wideToNarrow(buf + pl, sizeof buf - pl, wide);
    trOutTSTrMessage(buf);
    return n;
}

int trPrintf(const char *file, unsigned line, const wchar_t *format, ...) {
    va_list ap;
    va_start(ap, format);
    int n = trVPrintf(file, line, format, ap);
    va_end(ap);
    return n;
}

int trPrint(const char *format, ...) {
    ErrnoKeeper keep;
    if (!trCanOutPut())
        return 0;
    char buf[TR_LINE_SIZE];
    va_list ap;
    va_start(ap, format);
    appendV(buf, sizeof buf, 0, format, ap);
    va_end(ap);
    return trOutTrMessage(buf);
}

int trPrint(const wchar_t *format, ...) {
    ErrnoKeeper keep;
    if (!trCanOutPut())
        return 0;
    wchar_t wide[TR_LINE_SIZE];
    wide[0] = 0;
    va_list ap;
    va_start(ap, format);
    vswprintf(wide, TR_LINE_SIZE, format, ap);
    va_end(ap);
    wide[TR_LINE_SIZE - 1] = 0;
    char buf[TR_LINE_SIZE];
    wideToNarrow(buf, sizeof buf, wide);
    return trOutTrMessage(buf);
}

// Returns 0 when the bytes were written or there was nothing to do, and 102 when no buffer could
// be had. The plain route prints straight to the stream and needs no buffer.
int trPrintStr(unsigned char *bytes, int length, CharForm form) {
    ErrnoKeeper keep;
    if (!trCanOutPut() || length <= 0 || !bytes)
        return 0;
    TraceObject_t *t = traceObj;
    // Two characters per byte and a terminator. Grouped hex adds one for each group of four bytes
    // after the first and one more for each 32 bytes after the first: 40 bytes need 81 + 9 + 1 =
    // 91.
    unsigned size = 2u * (unsigned)length + 1;
    if (form == cfHexGroup && length > 4)
        size += (unsigned)(length - 1) / 4 + (unsigned)(length - 1) / 32;

    if (t->consoleMode && t->consoleCallback) {
        char *buf = static_cast<char *>(VUD_MALLOC(size));
        if (!buf)
            return 102;
        PrintStrToBuf(buf, bytes, length, form);
        t->consoleCallback(trConsoleText, buf, t->consoleUserData);
        VUD_FREE(buf);
    } else if (t->wrapMode) {
        // The buffer is allocated before the turn is taken, so the early return on failure has no
        // mutex to release.
        char *buf = static_cast<char *>(VUD_MALLOC(size));
        if (!buf)
            return 102;
        trAcquireWrapMutex();
        if (isRealFile(t))
            ckwrap(size);
        if (isRealFile(t)) {
            PrintStrToBuf(buf, bytes, length, form);
            fputs(buf, t->stream);
            fflush(t->stream);
            SetNextWrite();
        }
        trReleaseWrapMutex();
        VUD_FREE(buf);
    } else if (t->stream) {
        PrintStr(t->stream, bytes, length, form);
        fflush(t->stream);
    }
    return 0;
}

// A pointer as "%08p" shows it: "0x" and at least six hex digits.
static std::string pointerText(const void *p) {
    if (!p)
        return "(nil)";
    char buf[32];
    // The width of six counts digits only, so address 0x1234 becomes "0x001234".
    snprintf(buf, sizeof buf, "0x%06lx", (unsigned long)(uintptr_t)p);
    return buf;
}

// Builds rows of hex columns followed by the same bytes as characters, and sends each full row
// with its own trPrint call. Zero for bytesPerLine means 16. A length of 0 still prints the
// heading and the start address.
int trPrintFormattedDump(void *start, unsigned length, unsigned char bytesPerLine) {
    ErrnoKeeper keep;
    if (!trCanOutPut())
        return 0;
    unsigned n = bytesPerLine ? bytesPerLine : 16;
    const unsigned char *bytes = static_cast<const unsigned char *>(start);
    trPrint("\nDumping Memory Range %s - %s (%d Bytes)\n\n", pointerText(start).c_str(),
            pointerText(bytes + length).c_str(), (int)length);
    std::string line = "\n\n" + pointerText(start) + ": ";
    std::string chars;
    char hex[32];
    for (unsigned i = 0; i < length; i++) {
        snprintf(hex, sizeof hex, "%02X ", bytes[i]);
        line += hex;
        // A space is not a graphic character, so it shows as a dot like the control bytes.
        chars += isgraph(bytes[i]) ? (char)bytes[i] : '.';
        if (chars.size() == n) {
            line += "    " + chars;
            chars.clear();
            // The address of the next row is added to the end of the current one, so the next row
            // starts with an empty string. It is left out when no byte follows; with 32 bytes at
            // 16 per row, the second row ends without an address.
            if (i + 1 < length) {
                snprintf(hex, sizeof hex, "\n%08lX: ", (unsigned long)(uintptr_t)(bytes + i + 1));
                line += hex;
            }
            // The row goes through "%s" because its character column may hold percent signs.
            trPrint("%s", line.c_str());
            line.clear();
        }
    }
    if (!chars.empty()) {
        // Pads a short last row by three columns per missing byte so that its characters line up
        // with the rows above. With 20 bytes at 16 per row, 4 remain and 12 gaps add 36 spaces.
        for (size_t k = chars.size(); k < n; k++)
            line += "   ";
        line += "    " + chars;
    }
    line += "\n\n";
    trPrint("%s", line.c_str());
    return 0;
}

int trNlsPrintf(const char *file, unsigned line, unsigned messageNumber, ...) {
    ErrnoKeeper keep;
    TraceObject_t *t = traceObj;
    if (!t || !t->stream || !trCanOutPut())
        return 0;
    // The global return code is set only once tracing is known to be possible, unlike in
    // trNlsLogPrintf, which sets it in every case.
    GlobalRC::Instance()->set((int)messageNumber);
    char buf[TR_LINE_SIZE];
    size_t pl = sourcePrefix(buf, sizeof buf, file, line);
    char *text = nullptr;
    va_list ap;
    va_start(ap, messageNumber);
    nlLogvsprintf(&text, messageNumber, ap);
    va_end(ap);
    // A message without text still produces a line that holds just the source prefix.
    snprintf(buf + pl, sizeof buf - pl, "%s", text ? text : "");
    if (text)
        VUD_FREE(text);
    return trOutTSTrMessage(buf);
}

// Hands a message to the ERRORPROG program; a failure is reported once.
static void runErrorProgram(TraceObject_t *t, const char *text) {
    char program[257];
    // Only the part up to the first space is tested for execute permission, while popen gets the
    // whole command with its arguments. For "/bin/notify -a" the test looks at "/bin/notify".
    size_t n = strcspn(t->errorProg, " ");
    if (n > 256)
        n = 256;
    memcpy(program, t->errorProg, n);
    program[n] = 0;
    bool failed = false;
    int err = 0;
    if (access(program, X_OK) != 0) {
        failed = true;
        err = errno;
    } else {
        // Pushes out all pending output, so text written earlier appears before anything the
        // program prints.
        fflush(nullptr);
        FILE *pipe = popen(t->errorProg, "w");
        if (!pipe) {
            failed = true;
            err = errno;
        } else {
            if (fputs(text, pipe) < 0) {
                failed = true;
                err = errno;
            }
            // Only -1 counts as a failure. A non-zero exit status of the program is not reported,
            // and an earlier write error keeps its errno.
            if (pclose(pipe) == -1 && !failed) {
                failed = true;
                err = errno;
            }
        }
    }
    if (failed && !t->errorProgFailureReported) {
        // Set before the report, because trNlsLogPrintf can lead back here if its flags contain
        // bit 2. A nested failure then finds the flag set and stays silent, which ends the
        // recursion.
        t->errorProgFailureReported = 1;
        trNlsLogPrintf(trSrcFile, __LINE__, TR_GENERAL, 9293, program, strerror(err));
    }
}

// Numbers above 9999 go to the error log and, when wanted, the trace; the others go to the trace
// and the error route stream. Returns the length of the message text without prefix, 102 when
// memory is short, or a negated LogMsg error.
int trNlsLogPrintf(const char *file, unsigned line, unsigned char flags, unsigned messageNumber,
                   ...) {
    ErrnoKeeper keep;
    TraceObject_t *t = traceObj;
    GlobalRC::Instance()->set((int)messageNumber);
    // Bit 2 only asks for the error program, so it is masked out here. Flags of 2 leave 0 and the
    // line is traced only under TR_ERROR, while flags of 3 leave 1 and it is traced.
    bool traceIt = TR_ERROR || (flags & ~2u & 0xFFu);
    char *text = nullptr;
    int result = 0;
    va_list ap;
    va_start(ap, messageNumber);
    if (messageNumber > 9999) {
        nlvsprintf(&text, messageNumber, ap);
        va_end(ap);
        char *buf = static_cast<char *>(VUD_MALLOC(TR_LINE_SIZE));
        if (!buf) {
            if (text)
                VUD_FREE(text);
            return 102;
        }
        size_t pl = sourcePrefix(buf, TR_LINE_SIZE, file, line);
        snprintf(buf + pl, TR_LINE_SIZE - pl, "%s", text ? text : "");
        int logRc = LogMsg(buf);
        // LogMsg has already been called, so this return skips only the trace and the steps after
        // it.
        if (!trCanOutPut()) {
            VUD_FREE(buf);
            if (text)
                VUD_FREE(text);
            return 0;
        }
        if (traceIt)
            trOutTSTrMessage(buf);
        VUD_FREE(buf);
        // LogMsg answers the bytes it wrote, or 109 or 621 when it failed.
        bool logFailed = logRc == 109 || logRc == 621;
        result = logFailed ? -logRc : (text ? (int)strlen(text) : 0);
    } else {
        nlLogvsprintf(&text, messageNumber, ap);
        va_end(ap);
        if (text) {
            if (traceIt)
                trPrintf(file, line, "%s", text);
            if (t && t->errRouteStream)
                fputs(text, t->errRouteStream);
            result = (int)strlen(text);
        }
    }
    // An open error route stream takes the place of the error program. The text is still needed
    // here, so it is freed afterwards.
    if (t && text && !t->errRouteStream && t->errorProg[0] && (flags & 2))
        runErrorProgram(t, text);
    if (text)
        VUD_FREE(text);
    return result;
}

// Writes a composed diagnostic to the error log and, when wanted, the trace.
static int diagnostic(unsigned char flags, bool skipLog, const char *buf) {
    if (!skipLog) {
        char *intro = nullptr;
        nlMessage(&intro, 361);
        if (intro) {
            std::string record = std::string(intro) + buf;
            LogMsg(record.c_str());
            VUD_FREE(intro);
        } else {
            LogMsg(buf);
        }
    }
    if (trCanOutPut() && (TR_ERROR || (flags & ~2u & 0xFFu))) {
        trOutTSTrMessage(buf);
        return (int)strlen(buf);
    }
    return 0;
}

int trLogDiagMsg(const char *file, unsigned line, unsigned char flags, const char *format, ...) {
    ErrnoKeeper keep;
    bool skipLog = TEST_DISABLE_DIAG_LOGMSGS.set != 0;
    // With the log switched off and no trace output there is no destination, so nothing is
    // formatted.
    if (skipLog && !trCanOutPut())
        return 0;
    char *buf = static_cast<char *>(VUD_MALLOC(TR_LINE_SIZE));
    if (!buf)
        return 102;
    size_t pl = sourcePrefix(buf, TR_LINE_SIZE, file, line);
    va_list ap;
    va_start(ap, format);
    appendV(buf, TR_LINE_SIZE, pl, format, ap);
    va_end(ap);
    int rc = diagnostic(flags, skipLog, buf);
    VUD_FREE(buf);
    return rc;
}

int trLogDiagMsg(const char *file, unsigned line, unsigned char flags, const wchar_t *format, ...) {
    ErrnoKeeper keep;
    bool skipLog = TEST_DISABLE_DIAG_LOGMSGS.set != 0;
    if (skipLog && !trCanOutPut())
        return 0;
    char *buf = static_cast<char *>(VUD_MALLOC(TR_LINE_SIZE));
    wchar_t *wide = static_cast<wchar_t *>(VUD_MALLOC(TR_LINE_SIZE * sizeof(wchar_t)));
    // Either allocation may have succeeded alone, so each one is freed on its own.
    if (!buf || !wide) {
        if (buf)
            VUD_FREE(buf);
        if (wide)
            VUD_FREE(wide);
        return 102;
    }
    size_t pl = sourcePrefix(buf, TR_LINE_SIZE, file, line);
    wide[0] = 0;
    va_list ap;
    va_start(ap, format);
    int n = vswprintf(wide, TR_LINE_SIZE, format, ap);
    va_end(ap);
    wide[TR_LINE_SIZE - 1] = 0;
    wideToNarrow(buf + pl, TR_LINE_SIZE - pl, wide);
    int rc = diagnostic(flags, skipLog, buf);
    VUD_FREE(wide);
    VUD_FREE(buf);
    // The result of diagnostic serves only to tell whether the line was traced; the value returned
    // counts wide characters plus the prefix.
    return rc ? n + (int)pl : 0;
}

// Gives the thread mark every time, but a banner only when the calling thread differs from the
// last one seen. Calls from threads A, A, B, A give banners on the third and fourth. banner must
// hold TR_PREFIX_SIZE bytes and prefix at least 64.
int trTIDProc(char *banner, char *prefix) {
    TraceObject_t *t = traceObj;
    banner[0] = 0;
    unsigned long self = (unsigned long)pthread_self();
    // Relaxed order is enough because no other data depends on this field. Load and store are
    // separate steps, so threads that arrive together may each write a banner.
    if (t && __atomic_load_n(&t->lastThread, __ATOMIC_RELAXED) != self) {
        __atomic_store_n(&t->lastThread, self, __ATOMIC_RELAXED);
        const char *name = "New";
        int number = 0;
        // Without an anchor or a thread manager the banner keeps the name "New" and number 0.
        Thread_o *mgr = GAnchorP ? static_cast<Thread_o *>(GAnchorP->get(0)) : nullptr;
        if (mgr) {
            if (mgr->thrd_returnThreadName)
                name = mgr->thrd_returnThreadName(mgr);
            if (mgr->thrd_getTable_id)
                number = mgr->thrd_getTable_id(mgr);
        }
        // The tags are all seven characters wide, which keeps the banner length the same for every
        // client type.
        const char *tag = "       ";
        if (t->clientType == ctDICAD)
            tag = "CAD    ";
        else if (t->clientType == ctDIWebClien || t->clientType == ctDIJavaGUI)
            tag = "Agent  ";
        snprintf(banner, TR_PREFIX_SIZE, "\n%32s thread %s%2d================>\n", name ? name : "",
                 tag, number);
    }
    return snprintf(prefix, 64, "[%lu] ", self);
}

// Returns 0 on success, 109 for a missing directory or file name and 102 when memory is short.
// usedName may be null; otherwise it must have room for the full path, as strcpy checks no length.
int trInitializeStatusLog(const char *directory, const char *fileName, char *usedName) {
    if (!directory || !fileName)
        return 109;
    // A trace that is already running keeps its file: the status class is switched on there, and
    // the caller gets that file's name instead of the one asked for.
    if (trIsStarted()) {
        TR_STATUS_LOG = 1;
        if (usedName)
            strcpy(usedName, trGetTraceFileName());
        return 0;
    }
    size_t dl = strlen(directory), fl = strlen(fileName);
    // The two extra bytes are for the slash and the terminator: "/var/log" and "x.log" need 8 + 5
    // + 2 = 15. The second memcpy takes fl + 1 bytes and so brings the terminator along.
    char *path = static_cast<char *>(VUD_MALLOC((unsigned)(dl + fl + 2)));
    if (!path)
        return 102;
    memcpy(path, directory, dl);
    path[dl] = '/';
    memcpy(path + dl + 1, fileName, fl + 1);
    trEnable(trGetTraceState() ? "STATUSLOG" : "STATUSLOG -PREFIX", 1);
    trBegin(path, 0);
    if (usedName)
        strcpy(usedName, path);
    VUD_FREE(path);
    return 0;
}
