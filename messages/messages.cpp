// Showing, formatting and logging numbered messages, and laying out message
// events for the server.
#include "messages/messages.h"

#include "foundation/dates.h"
#include "foundation/global_rc.h"
#include "foundation/guarded_memory.h"
#include "messages/log_file.h"
#include "messages/message_format.h"
#include "messages/trace.h"
#include "platform/system_log.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>
#include <string>

static const char trSrcFile[] = __FILE_NAME__;

// Nonzero asks for shown messages to go to the schedule log too; logShown and nlLogPrintf test it
// together with schedLogFile.opened.
int ScheduleMode;

// The first three are results of LogMsg: no usable message object, text or mutex; no memory for
// the multibyte copy of a wide text; and a failed write or flush.
constexpr int RC_INVALID = 109;
constexpr int RC_NO_MEMORY = 102;
constexpr int RC_LOG_WRITE = 621;
constexpr unsigned MSG_AUDIT_WRITE_FAILED = 2046;
constexpr unsigned MSG_NOT_FOR_SCHEDLOG = 11025;

// The local date and time of a log record in the current display formats.
static void recordDateTime(char *date, char *timeText) {
    nfDate now;
    long usec = 0;
    GetTimeOfDay(&now, &usec);
    // Both texts start out empty, so a record can still be printed if dateFmt leaves them
    // untouched. The callers pass arrays of DATE_TEXT_SIZE.
    date[0] = timeText[0] = '\0';
    dateFmt(&now, date, timeText);
}

// An empty text counts as having no newline; the length test also keeps text[len - 1] from reading
// before the start.
static bool endsWithNewline(const char *text, size_t len) {
    return len > 0 && text[len - 1] == '\n';
}

// Wide text to a new multibyte text of at most limit bytes (0: 4 bytes per
// character + 4); characters without a multibyte form become '_'.
static char *wideToNewMb(const wchar_t *text, size_t limit = 0) {
    size_t n = wcslen(text);
    // The limit leaves out the terminator, hence the + 1. The block comes from VUD_MALLOC and the
    // caller releases it with VUD_FREE.
    size_t size = limit ? limit + 1 : 4 * n + 4;
    char *out = static_cast<char *>(VUD_MALLOC(static_cast<unsigned>(size)));
    if (!out)
        return nullptr;
    size_t used = 0;
    mbstate_t st{};
    for (size_t i = 0; i < n; i++) {
        char mb[MB_LEN_MAX];
        size_t k = nlWideCharToMb(text[i], &st, mb);
        // Stops while a byte is still left for the terminator, and between characters, so a
        // multibyte sequence is not split. With limit 10 the size is 11: at used 9 a two-byte
        // character gives 11 >= 11 and is left out.
        if (used + k >= size)
            break;
        memcpy(out + used, mb, k);
        used += k;
    }
    out[used] = '\0';
    return out;
}

// Defines the variadic form of a formatter from its va_list form vcall.
#define NL_VARIADIC(Ret, Ch, name, vcall)                                                          \
    Ret name(Ch **textOut, unsigned number, ...) {                                                 \
        va_list ap;                                                                                \
        va_start(ap, number);                                                                      \
        Ret r = vcall(textOut, number, ap);                                                        \
        va_end(ap);                                                                                \
        return r;                                                                                  \
    }

// A shown message also goes to the schedule log in schedule mode, and to
// the error log when its severity is above I.
static void logShown(int sev, const char *text) {
    // The schedule copy does not depend on the severity, unlike the error log copy below.
    if (ScheduleMode && schedLogFile.opened)
        LogSchedMsg(text);
    if (sev > NLS_SEV_I && errorLogFile.stream)
        LogMsg(text);
}

// ---------------------------------------------------------------------------
// Showing

int nlvfprintf(FILE *, unsigned number, va_list args) {
    // The stream argument is ignored: the text goes out through msgOut, whatever stream the caller
    // named.
    nlsObject_t *o = &nlsGlobalObject;
    char *text = nullptr;
    int sev = 0;
    o->nlVmessage(number, &text, args, &sev);
    // Without a text nothing is logged or shown, and the return code is not touched either.
    if (!text)
        return 0;
    GlobalRC::Instance()->set(static_cast<int>(number));
    logShown(sev, text);
    // A ctCLAPI client gets no output from here, but the log copies above have already been made.
    if (o->clientType != ctCLAPI)
        msgOut(sev, text);
    VUD_FREE(text);
    return 0;
}

// The stdout passed on has no effect, as nlvfprintf does not use its stream.
int nlprintf(unsigned number, ...) {
    va_list ap;
    va_start(ap, number);
    nlvfprintf(stdout, number, ap);
    va_end(ap);
    return 0;
}

int nlfprintf(FILE *stream, unsigned number, ...) {
    // Set before formatting, so the return code reflects the message even when no text can be
    // produced; nlvfprintf sets it only once it has a text.
    GlobalRC::Instance()->set(static_cast<int>(number));
    va_list ap;
    va_start(ap, number);
    char *text = nullptr;
    int sev = 0;
    nlsGlobalObject.nlVmessage(number, &text, ap, &sev);
    va_end(ap);
    if (!text)
        return 0;
    logShown(sev, text);
    // For a ctCLAPI client just the two console streams are suppressed; a message directed to
    // another file is still written. A null stream leaves the logging in place and skips the
    // output.
    bool console = stream == stdout || stream == stderr;
    if (stream && !(nlsGlobalObject.clientType == ctCLAPI && console))
        fputs(text, stream);
    VUD_FREE(text);
    return 0;
}

// ---------------------------------------------------------------------------
// Formatting only

template <typename Ch> static Ch *messageV(Ch **textOut, unsigned number, va_list args) {
    // The null severity pointer marks the pure formatting path: nothing here raises the return
    // code or writes to a log. The functions down to the English ones build on this.
    return nlsGlobalObject.nlVmessage(number, textOut, args, nullptr);
}

NL_VARIADIC(char *, char, nlMessage, messageV)
NL_VARIADIC(wchar_t *, wchar_t, nlMessage, messageV)

template <typename Ch> static int formatV(Ch **textOut, unsigned number, va_list args) {
    Ch *text = messageV(textOut, number, args);
    // The length counts bytes for char and characters for wchar_t, without the terminator. 0 means
    // either an empty text or none at all, so a caller that must tell them apart looks at
    // *textOut.
    return text ? static_cast<int>(std::char_traits<Ch>::length(text)) : 0;
}

int nlvsprintf(char **textOut, unsigned number, va_list args) {
    return formatV(textOut, number, args);
}

int nlvsprintf(wchar_t **textOut, unsigned number, va_list args) {
    return formatV(textOut, number, args);
}

NL_VARIADIC(int, char, nlsprintf, nlvsprintf)
NL_VARIADIC(int, wchar_t, nlsprintf, nlvsprintf)

// The English-only flag is a one-shot setting for the next fetch; setting
// it and fetching happen under the same hold of the message mutex.
template <typename Ch> static int engFormat(Ch **textOut, unsigned number, va_list args) {
    // Cleared first, so that a caller sees a null text when the mutex is missing or cannot be
    // taken.
    if (textOut)
        *textOut = nullptr;
    if (!nls_mutex || pkAcquireMutexNested(nls_mutex) != 0)
        return 0;
    // englishOnly lives in the shared message object. Were it set outside the mutex, a fetch in
    // another thread could use it up, and that thread would get the English text instead of this
    // one.
    nlsGlobalObject.englishOnly = 1;
    int n = nlvsprintf(textOut, number, args);
    // Cleared again before the mutex is released, so that a call that ended without a fetch does
    // not pass the setting on to the next message.
    nlsGlobalObject.englishOnly = 0;
    pkReleaseMutexNested(nls_mutex);
    return n;
}

int nlEngvsprintf(char **textOut, unsigned number, va_list args) {
    return engFormat(textOut, number, args);
}

int nlEngvsprintf(wchar_t **textOut, unsigned number, va_list args) {
    return engFormat(textOut, number, args);
}

NL_VARIADIC(int, char, nlEngsprintf, nlEngvsprintf)
NL_VARIADIC(int, wchar_t, nlEngsprintf, nlEngvsprintf)

// ---------------------------------------------------------------------------
// Formatting and logging

// Raises the return code, formats, and copies a message above I to the error log.
template <typename Ch> static int logFormat(Ch **textOut, unsigned number, va_list args) {
    // Happens before formatting, so the return code is raised even if the text is lost.
    GlobalRC::Instance()->set(static_cast<int>(number));
    int sev = 0;
    Ch *text = nlsGlobalObject.nlVmessage(number, textOut, args, &sev);
    if (!text)
        return 0;
    // Picks the char or the wide LogMsg by the type of text; the wide one makes a temporary
    // multibyte copy. The result of the logging is dropped, and the caller still gets the text and
    // its length.
    if (sev > NLS_SEV_I && errorLogFile.stream)
        LogMsg(text);
    return static_cast<int>(std::char_traits<Ch>::length(text));
}

int nlLogvsprintf(char **textOut, unsigned number, va_list args) {
    return logFormat(textOut, number, args);
}

int nlLogvsprintf(wchar_t **textOut, unsigned number, va_list args) {
    return logFormat(textOut, number, args);
}

NL_VARIADIC(int, char, nlLogsprintf, nlLogvsprintf)
NL_VARIADIC(int, wchar_t, nlLogsprintf, nlLogvsprintf)

template <typename Ch> static Ch *logMessageV(Ch **textOut, unsigned number, va_list args) {
    // Formats into a local pointer, so textOut may be null and the text is still returned. It is
    // the same block in both places and must be freed once, with VUD_FREE.
    Ch *text = nullptr;
    nlLogvsprintf(&text, number, args);
    if (textOut)
        *textOut = text;
    return text;
}

NL_VARIADIC(char *, char, nlLogMessage, logMessageV)
NL_VARIADIC(wchar_t *, wchar_t, nlLogMessage, logMessageV)

int psLogNlsMsg(unsigned number, short level, int flag, ...) {
    // The return code is raised even for flag 0, where the message is neither formatted nor logged
    // and the result is -1.
    GlobalRC::Instance()->set(static_cast<int>(number));
    if (flag == 0)
        return -1;
    char *text = nullptr;
    va_list ap;
    va_start(ap, flag);
    nlLogvsprintf(&text, number, ap);
    va_end(ap);
    if (!text)
        return -1;
    psLogMsg(level, text, flag);
    VUD_FREE(text);
    return 0;
}

int psLogFinalStats(void *, void *) {
    return 0;
}

// ---------------------------------------------------------------------------
// Log writers

int LogMsg(const char *text) {
    if (!getNlsGlobalObjectHandle() || !text)
        return RC_INVALID;
    // opened works as an on/off switch apart from the stream: with logging switched off the call
    // succeeds with 0 and leaves the file alone.
    if (!errorLogFile.opened)
        return 0;
    if (!nls_mutex)
        return RC_INVALID;
    // Held from the time stamp to the flush, so that records of several threads do not mix and
    // their stamps follow the order in the file.
    if (pkAcquireMutexNested(nls_mutex) != 0)
        return RC_INVALID;
    int rc = 0;
    if (FILE *f = errorLogFile.stream) {
        char date[DATE_TEXT_SIZE], timeText[DATE_TEXT_SIZE];
        recordDateTime(date, timeText);
        size_t len = strlen(text);
        // Has to come before the write, as it is told the size of the coming record; the 2 stands
        // for the two separating blanks. Date 10, time 8 and text 20 characters give 40.
        // utSetNextWrite follows once the record is out.
        errorLogFile.utCheckWrap(static_cast<int>(len + strlen(date) + strlen(timeText) + 2));
        // Cleared so that lastError, if the write fails, does not pick up a value left by an
        // earlier call.
        errno = 0;
        int n = fprintf(f, "%s %s %s", date, timeText, text);
        // The newline is added only where the text lacks one, and n counts it, so the result is
        // the number of bytes written.
        if (n >= 0 && !endsWithNewline(text, len)) {
            if (fputc('\n', f) == EOF)
                n = -1;
            else
                n++;
        }
        // stdio buffers the record, so a full disk may show up only at the flush; that counts as a
        // failed write too.
        if (n >= 0 && fflush(f) != 0)
            n = -1;
        if (n < 0) {
            errorLogFile.lastError = static_cast<uint32_t>(errno);
            rc = RC_LOG_WRITE;
        } else {
            errorLogFile.utSetNextWrite();
            rc = n;
        }
    }
    pkReleaseMutexNested(nls_mutex);
    return rc;
}

int LogMsg(const wchar_t *text) {
    if (!getNlsGlobalObjectHandle() || !text)
        return RC_INVALID;
    // Unlimited conversion, so a long message reaches the error log whole; LogSchedMsg cuts its
    // copy instead.
    char *mb = wideToNewMb(text);
    if (!mb)
        return RC_NO_MEMORY;
    int rc = LogMsg(mb);
    VUD_FREE(mb);
    return rc;
}

int LogSchedMsg(const char *text) {
    if (!text || !schedLogFile.opened || !schedLogFile.stream)
        return 0;
    // The message being shown is the most recently fetched one.
    bool skip;
    if (nls_mutex && pkAcquireMutexNested(nls_mutex) == 0) {
        skip =
            nlsGlobalObject.mainCache && nlsGlobalObject.mainCache->number == MSG_NOT_FOR_SCHEDLOG;
        pkReleaseMutexNested(nls_mutex);
    } else {
        skip =
            nlsGlobalObject.mainCache && nlsGlobalObject.mainCache->number == MSG_NOT_FOR_SCHEDLOG;
    }
    // A skipped message leaves schedLineStart as it was, so the layout of the next record is not
    // disturbed.
    if (skip)
        return 0;
    FILE *f = schedLogFile.stream;
    char date[DATE_TEXT_SIZE], timeText[DATE_TEXT_SIZE];
    recordDateTime(date, timeText);
    size_t len = strlen(text);
    schedLogFile.utCheckWrap(static_cast<int>(len + strlen(date) + strlen(timeText) + 2));
    errno = 0;
    // Date and time go only at the start of a line, so a line may be built from several messages.
    // With schedLineStart 1, "a" is written with a stamp and sets it to 0; "b\n" then follows on
    // the same line without one and sets it back to 1.
    int n = nlsGlobalObject.schedLineStart ? fprintf(f, "%s %s %s", date, timeText, text)
                                           : fprintf(f, "%s", text);
    if (n < 0)
        schedLogFile.lastError = static_cast<uint32_t>(errno);
    nlsGlobalObject.schedLineStart = endsWithNewline(text, len) ? 1 : 0;
    fflush(f);
    schedLogFile.utSetNextWrite();
    return 0;
}

int LogSchedMsg(const wchar_t *text) {
    if (!text)
        return 0;
    // The text is cut to NLS_MAX_MSG_TEXT bytes at a character boundary. A cut also loses a final
    // newline, and the next message then continues the same line.
    char *mb = wideToNewMb(text, NLS_MAX_MSG_TEXT);
    if (!mb)
        return 0;
    LogSchedMsg(mb);
    VUD_FREE(mb);
    return 0;
}

// A failed audit write stops audit logging and reports it in the error log.
static void auditWriteFailed(int err) {
    auditLogFile.lastError = static_cast<uint32_t>(err);
    // Switched off before the message is built: from here on the audit functions return at once,
    // and nothing is written until opened is set again.
    auditLogFile.opened = 0;
    char *text = nullptr;
    // nlLogMessage raises the return code and writes the error log itself if the severity is above
    // I. The text it hands back is not needed here and is just freed.
    nlLogMessage(&text, MSG_AUDIT_WRITE_FAILED, strerror(err), err, auditLogFile.path);
    if (text)
        VUD_FREE(text);
}

// Writes one audit record: date, time, the first len bytes of text, a line end.
static int auditWrite(const char *text, size_t len) {
    if (!auditLogFile.opened || !auditLogFile.stream)
        return 0;
    FILE *f = auditLogFile.stream;
    char date[DATE_TEXT_SIZE], timeText[DATE_TEXT_SIZE];
    recordDateTime(date, timeText);
    auditLogFile.utCheckWrap(static_cast<int>(len + strlen(date) + strlen(timeText) + 2));
    errno = 0;
    // The precision limits the output to len bytes, so the text need not end there. That is how
    // the const form of LogAuditMsg drops a newline without changing the text.
    int n = fprintf(f, "%s %s %.*s\n", date, timeText, static_cast<int>(len), text);
    if (n < 0 || fflush(f) != 0) {
        // The caller still gets 0: a failed audit write shows in auditLogFile.lastError and
        // opened, not in the result.
        auditWriteFailed(errno);
        return 0;
    }
    auditLogFile.utSetNextWrite();
    return 0;
}

int LogAuditMsg(char *text) {
    if (!text || !auditLogFile.opened || !auditLogFile.stream)
        return 0;
    size_t len = strlen(text);
    // Removes the newline in the caller's own buffer, as auditWrite adds one itself. A caller that
    // needs its text unchanged must pass it as const char *.
    if (endsWithNewline(text, len))
        text[--len] = '\0';
    return auditWrite(text, len);
}

int LogAuditMsg(const char *text) {
    if (!text)
        return 0;
    size_t len = strlen(text);
    if (endsWithNewline(text, len))
        len--;
    return auditWrite(text, len);
}

// Appends text as UTF-16LE code units.
static void appendUtf16(std::string *out, const wchar_t *text, size_t n) {
    for (size_t i = 0; i < n; i++) {
        uint32_t c = static_cast<uint32_t>(text[i]);
        auto unit = [out](uint32_t u) {
            out->push_back(static_cast<char>(u & 0xFF));
            out->push_back(static_cast<char>((u >> 8) & 0xFF));
        };
        // Surrogate values and values beyond Unicode have no UTF-16 form of their own and become
        // U+FFFD, so the file stays well formed.
        if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
            unit(0xFFFD);
        } else if (c > 0xFFFF) {
            // Splits the value into a surrogate pair. For 0x1F600 the rest is 0xF600; its upper
            // bits 0x3D give 0xD83D and its lower ten bits 0x200 give 0xDE00, written as the bytes
            // 3D D8 00 DE.
            c -= 0x10000;
            unit(0xD800 | (c >> 10));
            unit(0xDC00 | (c & 0x3FF));
        } else {
            unit(c);
        }
    }
}

int LogAuditMsg(const wchar_t *text) {
    if (!text)
        return 0;
    // A text audit log takes the multibyte route. mb is a char *, so the modifying overload runs
    // and strips the newline from this temporary copy, not from the caller's text.
    if (!auditLogFile.binary) {
        char *mb = wideToNewMb(text);
        if (!mb)
            return 0;
        LogAuditMsg(mb);
        VUD_FREE(mb);
        return 0;
    }
    if (!auditLogFile.opened || !auditLogFile.stream)
        return 0;
    // A binary audit log holds UTF-16LE text (its file starts with the
    // byte-order mark); the record is date, time, text and a line end.
    char date[DATE_TEXT_SIZE], timeText[DATE_TEXT_SIZE];
    recordDateTime(date, timeText);
    size_t len = wcslen(text);
    if (len > 0 && text[len - 1] == L'\n')
        len--;
    std::wstring head;
    // Goes through unsigned char because a plain char may be signed: 0xE9 would otherwise widen to
    // 0xFFFFFFE9, which appendUtf16 turns into U+FFFD.
    for (const char *p = date; *p; p++)
        head += static_cast<wchar_t>(static_cast<unsigned char>(*p));
    head += L' ';
    for (const char *p = timeText; *p; p++)
        head += static_cast<wchar_t>(static_cast<unsigned char>(*p));
    head += L' ';
    std::string record;
    try {
        appendUtf16(&record, head.data(), head.size());
        appendUtf16(&record, text, len);
        appendUtf16(&record, L"\n", 1);
    } catch (const std::bad_alloc &) {
        return 1;
    }
    FILE *f = auditLogFile.stream;
    // The size is in bytes and leaves out the two bytes of the line end, as the count in
    // auditWrite leaves out its newline.
    auditLogFile.utCheckWrap(static_cast<int>(record.size() - 2));
    errno = 0;
    if (fwrite(record.data(), 1, record.size(), f) != record.size() || fflush(f) != 0) {
        auditWriteFailed(errno);
        return 0;
    }
    auditLogFile.utSetNextWrite();
    return 0;
}

void SetMsgLoggingMode(int mode) {
    // Switches the error and the schedule log together. The streams stay as they are, and the
    // audit log keeps its own setting.
    errorLogFile.opened = static_cast<uint32_t>(mode);
    schedLogFile.opened = static_cast<uint32_t>(mode);
}

// ---------------------------------------------------------------------------
// Message events

static void putBE16(unsigned char *p, unsigned v) {
    // Only the low 16 bits of v are stored; buildItem writes a 32-bit value as two such halves,
    // the upper one first.
    p[0] = static_cast<unsigned char>(v >> 8);
    p[1] = static_cast<unsigned char>(v);
}

// One insert item: big-endian length (data length + 4) and type, then the data.
static std::string buildItem(int type, int wide, const void *value) {
    unsigned char small[MB_LEN_MAX > 4 ? MB_LEN_MAX : 4];
    std::string data;
    switch (type) {
    // For the character and integer types value must point to a readable value, as it is
    // dereferenced at once; only a string may be null.
    case EVENT_ITEM_CHAR:
        if (wide) {
            mbstate_t st{};
            size_t k =
                wcrtomb(reinterpret_cast<char *>(small), *static_cast<const wchar_t *>(value), &st);
            // A character without a multibyte form leaves the data empty, so the item consists of
            // its four-byte head.
            if (k != static_cast<size_t>(-1))
                data.assign(reinterpret_cast<char *>(small), k);
        } else {
            data.assign(1, *static_cast<const char *>(value));
        }
        break;
    case EVENT_ITEM_UINT16:
        putBE16(small, *static_cast<const uint16_t *>(value));
        data.assign(reinterpret_cast<char *>(small), 2);
        break;
    case EVENT_ITEM_INT32: {
        // The value 258 becomes the data bytes 00 00 01 02 and, with the head, an item of length
        // 8.
        uint32_t v = static_cast<uint32_t>(*static_cast<const int32_t *>(value));
        putBE16(small, v >> 16);
        putBE16(small + 2, v & 0xFFFF);
        data.assign(reinterpret_cast<char *>(small), 4);
        break;
    }
    case EVENT_ITEM_STRING:
        if (wide && value) {
            if (char *mb = wideToNewMb(static_cast<const wchar_t *>(value))) {
                data = mb;
                VUD_FREE(mb);
            }
        } else if (value) {
            data = static_cast<const char *>(value);
        }
        // The item length is a 16-bit field.
        if (data.size() > 0xFFFF - 4)
            data.resize(0xFFFF - 4);
        break;
    default:
        // An unknown type still produces an item, a head of length 4 without data.
        TRACE(TR_EVENT, "nlInsertItem: unsupported type %d\n", type);
        break;
    }
    unsigned char head[4];
    // The length includes the head itself: the string "abc" has length 7, stored as 00 07, then
    // two bytes of type and the three characters without a terminator.
    putBE16(head, static_cast<unsigned>(data.size() + 4));
    putBE16(head + 2, static_cast<unsigned>(type));
    return std::string(reinterpret_cast<char *>(head), 4) + data;
}

int nlInsertItem(unsigned char **dataP, unsigned char *dataEnd, int type, int wide,
                 const void *value) {
    // The item is built in full before the space is checked, so it is copied whole or not at all.
    // If it does not fit the result is 0 and *dataP stays where it was.
    std::string it = buildItem(type, wide, value);
    if (static_cast<size_t>(dataEnd - *dataP) < it.size())
        return 0;
    memcpy(*dataP, it.data(), it.size());
    *dataP += it.size();
    return static_cast<int>(it.size());
}

static uint8_t eventSeverity(int sev) {
    switch (sev) {
    case NLS_SEV_T:
        return 7;
    case NLS_SEV_I:
        return 2;
    case NLS_SEV_W:
        return 3;
    case NLS_SEV_E:
        return 4;
    case NLS_SEV_S:
        return 5;
    // Severities without a case of their own, K among them unless it shares a value with one
    // above, are reported as 0.
    default:
        return 0;
    }
}

static void writeMarker(unsigned char *p, unsigned char *end, const char *marker) {
    size_t n = strlen(marker);
    // The marker is written whole or left out, without a terminator; the caller's data pointer
    // does not move.
    if (static_cast<size_t>(end - p) >= n)
        memcpy(p, marker, n);
}

// Items are written while they fit; *needed counts the bytes all of them
// take, so that the caller can tell when the data area was too small.
int nlsObject_t::nlEventMessage(eventLog_t *event, unsigned char **dataP, unsigned char *dataEnd,
                                va_list args, size_t *needed) {
    *needed = 0;
    if (!nls_mutex) {
        // Six question marks stand for a missing mutex, five further down for a message that could
        // not be fetched. In both cases the result is 0 and the event's argCount and sevCode keep
        // their old values.
        writeMarker(*dataP, dataEnd, "??????");
        return 0;
    }
    // Held until the items are built, because the loops below read the body straight from the
    // fetched record.
    if (pkAcquireMutexNested(nls_mutex) != 0)
        return 0;
    nlsMsg *rec = GetMsg(event->msgNum);
    if (!rec) {
        writeMarker(*dataP, dataEnd, "?????");
        pkReleaseMutexNested(nls_mutex);
        return 0;
    }
    const char *body = rec->text;
    size_t bodyLen = rec->textLen;
    // Messages of these severities start with the prefix, which must be stepped over before the
    // first byte can tell the form of the body. A body shorter than the prefix ends up empty and
    // yields no items.
    if (rec->severity >= NLS_SEV_K && rec->severity <= NLS_SEV_S) {
        size_t p = bodyLen < NLS_PREFIX_LEN ? bodyLen : NLS_PREFIX_LEN;
        body += p;
        bodyLen -= p;
    }
    event->argCount = 0;
    event->sevCode = eventSeverity(rec->severity);

    bool overflow = false;
    auto item = [&](int type, int wide, const void *value) {
        std::string it = buildItem(type, wide, value);
        *needed += it.size();
        // Once an item has not fitted, later ones are not written even if they are small enough,
        // so the area holds an unbroken run from the first item. *needed goes on counting. With 20
        // bytes free and items of 12, 10 and 6, only the first is written and *needed becomes 28.
        if (!overflow && static_cast<size_t>(dataEnd - *dataP) >= it.size()) {
            memcpy(*dataP, it.data(), it.size());
            *dataP += it.size();
        } else {
            overflow = true;
        }
    };

    va_list ap;
    // A copy is walked, since nlLogPrintf passes the same args to nlVmessage afterwards and needs
    // them from the first argument on.
    va_copy(ap, args);
    if (bodyLen > 0 && body[0] == 0x00) {
        nlsStructured s;
        if (nlsParseStructured(body, bodyLen, &s)) {
            // Counts the inserts of the message, including those that produce no item below, such
            // as a 64-bit value.
            event->argCount = static_cast<uint8_t>(s.n);
            for (unsigned k = 0; k < s.n; k++) {
                // Arguments arrive in k order while descriptors are stored in text order. With
                // order 1, 0 the first argument is read by desc[1] and the second by desc[0], so
                // items follow the argument order even in a translation that swaps the inserts.
                const nlsDescriptor &d = s.desc[s.order[k]];
                nlsArg a = nlsFetchArg(d, &ap);
                if (!a.usable)
                    continue;
                // "ls" in the conversion marks a wide string, which buildItem converts to
                // multibyte. Types 1 and 2 become 32-bit items; type 3 is taken from the list but
                // gives no item.
                if (d.type == 0)
                    item(EVENT_ITEM_STRING, strstr(d.conv, "ls") != nullptr, a.ptr);
                else if (d.type == 1 || d.type == 2)
                    item(EVENT_ITEM_INT32, 0, &a.i32);
            }
        }
    } else if (bodyLen > 0 && body[0] == 0x01) {
        TRACE(static_cast<unsigned char>(TR_ENTER | TR_DEBUG), "fastpath\n");
        const char *end = body + bodyLen;
        // Starts behind the 0x01 byte and walks the format as printf would, because each argument
        // must be taken with the right type for the next one to be found.
        for (const char *p = body + 1; p < end && *p; p++) {
            if (*p != '%')
                continue;
            if (p[1] == '%') {
                p++;
                continue;
            }
            const char *q = p + 1;
            int longs = 0;
            bool longDouble = false;
            // Skips flags, width, precision and length up to the conversion letter, noting what
            // changes the argument type. For "%*ld" the star takes an int, the l sets longs to 1,
            // and the d then takes a long.
            while (q < end && *q && !strchr("cdeEfgGiopsuxX", *q)) {
                if (*q == '*')
                    (void)va_arg(ap, int);
                else if (*q == 'l')
                    longs++;
                else if (*q == 'j' || *q == 'q')
                    longs = 2;
                else if (*q == 'L')
                    longDouble = true;
                q++;
            }
            // A conversion cut off by the end of the format is still counted, although it has no
            // item.
            event->argCount++;
            if (q >= end || !*q)
                break;
            switch (*q) {
            case 'd':
            case 'i':
            case 'o':
            case 'x':
            case 'X': {
                // The length modifiers decide how much is taken from the list; the item itself
                // holds 32 bits, so a wider value is narrowed.
                int32_t v = longs >= 2   ? static_cast<int32_t>(va_arg(ap, long long))
                            : longs == 1 ? static_cast<int32_t>(va_arg(ap, long))
                                         : va_arg(ap, int32_t);
                TRACE(TR_EVENT, "   found int '%d'\n", v);
                item(EVENT_ITEM_INT32, 0, &v);
                break;
            }
            case 'u': {
                uint32_t v = longs >= 2   ? static_cast<uint32_t>(va_arg(ap, unsigned long long))
                             : longs == 1 ? static_cast<uint32_t>(va_arg(ap, unsigned long))
                                          : va_arg(ap, uint32_t);
                TRACE(TR_EVENT, "   found unsigned '%u'\n", v);
                uint16_t low = static_cast<uint16_t>(v & 0xFFFF);
                item(EVENT_ITEM_UINT16, 0, &low);
                break;
            }
            case 'p': {
                const char *v = va_arg(ap, const char *);
                TRACE(TR_EVENT, "   found pointer '%p'\n", static_cast<const void *>(v));
                item(EVENT_ITEM_STRING, 0, v);
                break;
            }
            // The other conversions are inserts without an item; their
            // arguments are taken so that the later ones stay in place.
            case 's':
                (void)va_arg(ap, const void *);
                break;
            case 'c':
                (void)va_arg(ap, int);
                break;
            default:
                if (longDouble)
                    (void)va_arg(ap, long double);
                else
                    (void)va_arg(ap, double);
                break;
            }
            // Continues behind the conversion letter, so that the characters of this conversion
            // are not scanned again.
            p = q;
        }
    }
    va_end(ap);
    pkReleaseMutexNested(nls_mutex);
    return 1;
}

int nlLogPrintf(eventLog_t *event, unsigned char *data, unsigned avail, va_list args) {
    TRACE(static_cast<unsigned char>(TR_ENTER | TR_DEBUG), "Enter: nlLogPrintf\n");
    TRACE(TR_EVENT, "nlLogPrintf: msg number = %d\n", event->msgNum);
    // Stays 0 without EVENT_INSERT_ITEMS, and the text then starts at the beginning of data.
    size_t items = 0;
    if (event->flags & EVENT_INSERT_ITEMS) {
        unsigned char *p = data;
        if (!nlsGlobalObject.nlEventMessage(event, &p, data + avail, args, &items))
            return 0;
        // nlEventMessage returns 1 even when the area was too small; the count of needed bytes is
        // what shows it. The event is then given up before its text is formatted, logged or shown.
        if (items > avail) {
            TRACE(TR_ERROR, "nlLogPrintf(): msgSize(%d) greater than avail(%d); returning.\n",
                  static_cast<int>(items), static_cast<int>(avail));
            return 0;
        }
    }
    char *text = nullptr;
    int sev = 0;
    nlsGlobalObject.nlVmessage(event->msgNum, &text, args, &sev);
    GlobalRC::Instance()->set(event->msgNum);
    if (!text) {
        TRACE(TR_ERROR, "nlLogPrintf(): No memory to generate %d message; returning.\n",
              event->msgNum);
        return 0;
    }
    size_t len = strlen(text);
    // msgSize covers the text alone, without the items, and is capped at the 16-bit maximum; the
    // result of the function is the total of both.
    event->msgSize = static_cast<uint16_t>(len > 0xFFFF ? 0xFFFF : len);
    // Checked before the copy: items and text must fit together. With avail 100 and 30 bytes of
    // items, a text of 70 fits and one of 71 ends the call with 0, without logging or showing it.
    if (items + len > avail) {
        TRACE(TR_ERROR, "nlLogPrintf(): msgSize(%d) greater than avail(%d); returning.\n",
              static_cast<int>(items + len), static_cast<int>(avail));
        VUD_FREE(text);
        return 0;
    }
    // Copied before the newline is added, so the newline reaches the outputs below but not the
    // server's data, and msgSize and the result do not count it.
    memcpy(data + items, text, len);
    if (event->flags & EVENT_ADD_NEWLINE) {
        TRACE(TR_TEST, "adding newline character to buffer\n");
        text[len] = '\n';
        text[len + 1] = '\0';
    }
    if (event->flags & EVENT_TO_STDOUT) {
        if (TEST_CLCTIMESTAMP.set) {
            char date[DATE_TEXT_SIZE], timeText[DATE_TEXT_SIZE];
            recordDateTime(date, timeText);
            printf("%s %s ", date, timeText);
        }
        fputs(text, stdout);
    }
    if (event->flags & EVENT_TO_ERRORLOG)
        LogMsg(text);
    if (ScheduleMode && schedLogFile.opened)
        LogSchedMsg(text);
    // Unlike nlvfprintf, the call to msgOut depends on the event's flag and not on the client
    // type.
    if (event->flags & EVENT_TO_CALLBACK)
        msgOut(sev, text);
    VUD_FREE(text);
    return static_cast<int>(items + len);
}
