// The final statistics of a task, as numbered messages to the console, the
// error log and the server's activity log, and the last-backup report
// written beside the error log.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "fileio/date_text.h"
#include "foundation/guarded_memory.h"
#include "foundation/number_format.h"
#include "messages/instrumentation.h"
#include "messages/messages.h"
#include "messages/trace.h"
#include "options/global_options.h"
#include "options/option_object.h"
#include "session/session_check.h"
#include "session/session_object.h"
#include "session/session_state.h"
#include "taskstatus/status_block.h"
#include "taskstatus/task_status.h"
#include "verbs/verb_services.h"
#include "foundation/environment.h"

// Collects the closing figures of a ZolStatusBlock and sends them out several ways. ccFinalStats
// refreshes the block under the statistics mutex, picks the message numbers and lines that suit
// the kind of operation, and sends them through line(). The same figures are then repeated for the
// trace and the instrumentation record when those are switched on. For some kinds it also calls
// ccLastBackupReport, which builds an HTML page from the same block and hands it to
// writeReplacing. The small formatters at the top turn counts, bytes, rates and ratios into the
// text inserts that these outputs share.
static const char trSrcFile[] = __FILE_NAME__;

namespace {

// Separate bits, so destinations can be combined with OR and removed one at a time.
constexpr uint8_t MASK_STDOUT = 0x02;
constexpr uint8_t MASK_ERRORLOG = 0x04;
constexpr uint8_t MASK_SERVER = 0x08;

std::string count32(uint32_t value) {
    char out[20];
    // The formatter works in the local buffer, so the result is copied into a std::string before
    // the buffer goes out of scope. A null result falls back to plain digits.
    const char *text = numFormatUint32ToString(value, out, sizeof out, 0);
    return text != nullptr ? text : std::to_string(value);
}

std::string plain64(uint64_t value) {
    char out[40];
    const char *text = numFormatUint64ToString(value, out, sizeof out);
    return text != nullptr ? text : std::to_string(value);
}

std::string withUnit(uint64_t bytes, unsigned char width) {
    char out[64];
    const char *text = numFormatUint64ToMegKB(bytes, out, width);
    return text != nullptr ? text : std::to_string(bytes);
}

std::string rate(uint64_t bytes, double microseconds) {
    char out[64];
    // A rate that cannot be formatted becomes "0.00", so the message still has an insert.
    const char *text = numCalcXferRate(bytes, microseconds, out, sizeof out);
    return text != nullptr ? text : "0.00";
}

std::string twoDecimals(double value) {
    char out[64];
    snprintf(out, sizeof out, "%.2f", value);
    return out;
}

// One line of the final statistics: a message with text inserts.
void line(uint8_t mask, Sess_o *session, int number, const std::string &a = std::string(),
          const std::string &b = std::string()) {
    // Two inserts are passed whatever the message needs; unused ones are empty strings, as with
    // message 2029, which is sent with none.
    cuLogEvent(mask, session, number, a.c_str(), b.c_str());
}

// Builds the message text as a string of its own. nlMessage hands back a buffer that must be
// released with VUD_FREE, which happens here once the text is copied. A null result yields an
// empty string.
std::string messageText(unsigned number, const char *insert) {
    char *text = nullptr;
    nlMessage(&text, number, insert != nullptr ? insert : "");
    std::string s = text != nullptr ? text : "";
    if (text != nullptr)
        VUD_FREE(text);
    // Trailing line ends are dropped because the trace adds its own newline; "text\r\n" becomes
    // "text".
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r'))
        s.pop_back();
    return s;
}

// The figures that the trace and the instrumentation record repeat.
struct Figures {
    unsigned processedMsg;
    // Stays empty for kinds 4, 36 and 41, for which choose() selects no counter.
    std::string lanFreeText;
};

// Which message reports the processed count, the LAN-free counter shown,
// and whether the last-backup report is written.
Figures choose(cliFuncState_t kind, const ZolStatusBlock *b, bool *report) {
    // Kinds without a case below, such as 35, keep message 14953 and the counter at index 2.
    Figures f{14953, std::string()};
    int counter = 2; // the third counter
    *report = false;
    switch (kind) {
    case 0: case 1: case 2: case 14: case 15: case 21: {
        f.processedMsg = 14954;
        // The report is wanted only for this group of kinds, with clientview equal to 1 and
        // VUD_CDP not exactly "1". An unset or empty variable, or a value such as "0" or "yes",
        // counts as off.
        const char *cdp = euGetEnv("VUD_CDP");
        bool cdpOff = cdp == nullptr || cdp[0] == '\0' || strcmp(cdp, "1") != 0;
        clientOptions *opts = optionsP;
        *report = opts != nullptr && opts->clientview == 1 && cdpOff;
        break;
    }
    case 16: case 17: case 25: case 26: case 27: case 29: case 39: case 42:
        f.processedMsg = 14954;
        break;
    case 4: case 36: case 41:
        // The processed count is reported here under 14957, the number that the general branch of
        // ccFinalStats uses for objectsDeleted. The counter of -1 skips the LAN-free lookup below.
        f.processedMsg = 14957;
        counter = -1;
        break;
    case 5: case 20: case 22: case 28: case 40:
        f.processedMsg = 14955;
        counter = 3;
        break;
    case 6:
        f.processedMsg = 14956;
        counter = 3;
        break;
    default:
        break;
    }
    // The test keeps the -1 marker from being used as an array index.
    if (counter >= 0)
        f.lanFreeText = withUnit(b->lanFreeBytes[counter], 12);
    return f;
}

bool kindIn(cliFuncState_t kind, std::initializer_list<int> kinds) {
    for (int k : kinds)
        if (static_cast<int>(kind) == k)
            return true;
    return false;
}

// Writes text to path through a temporary file in the same directory and a
// rename, never following a symbolic link at the report's name.
bool writeReplacing(const std::string &path, const std::string &text) {
    // The temporary name is built from the full target path, which keeps both files in one
    // directory, so the rename stays within one file system and replaces the old report in one
    // step. A reader sees either the old file or the complete new one.
    std::string tmp = path + ".XXXXXX";
    std::string buffer = tmp;
    // mkostemp overwrites the six X characters in place, so buffer then holds the real name that
    // the later unlink and rename need.
    int fd = mkostemp(buffer.data(), O_CLOEXEC);
    if (fd < 0)
        return false;
    size_t done = 0;
    while (done < text.size()) {
        // write may accept fewer bytes than asked: with 1000 bytes to go and 600 taken, the next
        // pass starts at offset 600. An interrupted call is simply repeated; other errors remove
        // the temporary file.
        ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            close(fd);
            unlink(buffer.c_str());
            return false;
        }
        done += static_cast<size_t>(n);
    }
    // mkostemp creates the file readable by its owner only; this opens it for reading by others
    // before it gets its final name.
    fchmod(fd, 0644);
    // close comes first because it can still report a write error. If it fails, the rename is
    // skipped and the existing report stays as it was.
    if (close(fd) != 0 || rename(buffer.c_str(), path.c_str()) != 0) {
        unlink(buffer.c_str());
        return false;
    }
    return true;
}

} // namespace

// Escapes the characters that HTML gives a meaning.
std::string zolHtmlEscape(const char *text) {
    std::string out;
    // A null text gives an empty string, so callers can pass optional fields directly.
    if (text == nullptr)
        return out;
    for (const char *p = text; *p != '\0'; p++) {
        // Each input character is looked at once and the output is never rescanned, so the
        // ampersands added here are not escaped again: "<&" becomes "&lt;&amp;". Escaping an
        // already escaped string would double it.
        switch (*p) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&#39;"; break;
        default: out += *p;
        }
    }
    return out;
}

// Runs in a fixed order: refresh the figures, send the messages under the session lock, write the
// report, then trace and instrumentation, and finally restore the session field it may have
// changed. It returns early when the mutex or status block is missing, or when there is nothing to
// report.
void ZolTaskStatus::ccFinalStats() {
    if (scheduleMode == 1) {
        char *text = nullptr;
        nlMessage(&text, 11434);
        if (text != nullptr) {
            LogSchedMsg(text);
            VUD_FREE(text);
        }
    }
    if (statsMutex == nullptr || statusBlock == nullptr)
        return;
    ZolStatusBlock *b = statusBlock;
    // The figures are updated and derived, and the output object is told, under one hold of the
    // mutex. It is released before the statistics messages go out, so their output does not hold
    // up other users of the mutex.
    pkAcquireMutex(statsMutex);
    ccUpdateStats();
    b->ccCalcGeneralStats();
    if (output != nullptr)
        output->ccActionComplete(b);
    pkReleaseMutex(statsMutex);

    // With nothing inspected, the statistics are skipped unless forceFinalStats is nonzero.
    if (b->objectsInspected == 0 && b->forceFinalStats == 0)
        return;

    // Remembers that field 19 was moved from 5 to 4, so that the end of the method undoes only a
    // change made here.
    bool modeChanged = false;
    // The switch to 4 applies only while the session is neither opened nor signed on, and it must
    // come before CheckSession below.
    if (session != nullptr && session->sessGetUint8(19) == 5) {
        sessStateType state = static_cast<sessStateType>(session->sessGetUint8(32));
        if (state != sOpened && state != sSignedOn) {
            session->sessSetUint8(19, 4);
            modeChanged = true;
        }
    }

    // Console mode 1 gives 0x0A, console and server; other modes give 0x08, server only.
    uint8_t mask = consoleMode == 1 ? (MASK_STDOUT | MASK_SERVER) : MASK_SERVER;
    // Used for the byte-total and reduction lines. With TEST_DEDUPSTATISTICS set they also go to
    // the error log, so 0x0A becomes 0x0E.
    uint8_t dedupMask = mask;
    if (TEST_DEDUPSTATISTICS.set)
        dedupMask |= MASK_ERRORLOG;
    // Two flags, because the lock can be obtained while the session check still fails. locked
    // decides whether to release the lock, usable whether the session can take the messages.
    bool locked = false, usable = false;
    if (session != nullptr && session->sessLock(GETLOCK) == 0) {
        locked = true;
        usable = CheckSession(session, SESS_NO_POLICY) == 0;
    }
    // Takes the server out of the general mask: 0x0A becomes 0x02, and 0x08 becomes 0.
    if (!usable)
        mask &= static_cast<uint8_t>(~MASK_SERVER);
    if (consoleMode == 1)
        fputc('\n', stdout);

    cliFuncState_t kind = b->opKind;
    bool report = false;
    Figures f = choose(kind, b, &report);
    const unsigned processedMsg = f.processedMsg;

    // These kinds get a short list without the inspected count; kind 35 adds the updated count.
    if (kindIn(kind, {4, 5, 6, 22, 35, 36, 40, 41})) {
        line(mask, session, processedMsg, count32(b->objectsProcessed));
        line(mask, session, 14959, count32(b->objectsFailed));
        if (kind == 35)
            line(mask, session, 14960, count32(b->objectsUpdated));
    } else if (kind == 17 || kind == 20) {
        line(mask, session, processedMsg, count32(b->objectsProcessed));
        line(mask, session, 14959, count32(b->objectsFailed));
    } else if (kind == 28) {
        // Kind 28 gets one outcome message instead of counts: 2029 when nothing failed, otherwise
        // 2030.
        line(mask, session, b->objectsFailed == 0 ? 2029 : 2030);
    } else if (kind == 39) {
        line(mask, session, 14952, count32(b->objectsInspected));
        line(mask, session, processedMsg, count32(b->objectsProcessed));
        line(mask, session, 14959, count32(b->objectsFailed));
    } else {
        line(mask, session, 14952, count32(b->objectsInspected));
        // Kind 26 shows the assigned count even when it is zero; the other kinds in this branch
        // show it only when there is something to show.
        if (kind == 26 || b->objectsAssigned != 0)
            line(mask, session, 14951, count32(b->objectsAssigned));
        line(mask, session, processedMsg, count32(b->objectsProcessed));
        line(mask, session, 14958, count32(b->objectsRebound));
        line(mask, session, 14960, count32(b->objectsUpdated));
        line(mask, session, 14957, count32(b->objectsDeleted));
        line(mask, session, 14970, count32(b->objectsExpired));
        line(mask, session, 14959, count32(b->objectsFailed));
        // Deduplication takes precedence: the subfile count appears only when dedupOption is not
        // 1.
        if (b->dedupOption == 1)
            line(dedupMask, session, 14982, plain64(b->bytesTotal));
        else if (b->subfileStats == 1)
            line(mask, session, 14965, count32(b->objectsSubfile));
        // Shows the larger of the two counters, so the inspected total is never below the
        // transferred one. With 500 bytes inspected and 600 transferred, 600 is shown.
        line(dedupMask, session, 14977,
             withUnit(b->bytesInspected > b->bytesTransferred ? b->bytesInspected
                                                              : b->bytesTransferred,
                      20));
        if (b->dedupOption == 1) {
            line(dedupMask, session, 14975,
                 withUnit(b->bytesUncompressed > b->bytesTransferred ? b->bytesUncompressed
                                                                     : b->bytesTransferred,
                          20));
            line(dedupMask, session, 14984, withUnit(b->dedupBytes[0], 20));
            line(dedupMask, session, 16022, withUnit(b->dedupBytes[1], 20));
        }
    }

    // Kinds 17, 20 and 28 end with their counts and get no volume, time or rate lines.
    if (!(kind == 17 || kind == 20 || kind == 28)) {
        // Kinds 14, 15 and 21 show the compressed byte count here, while the rates below use
        // bytesTransferred for every kind.
        uint64_t bytes = kindIn(kind, {14, 15, 21}) ? b->bytesCompressed : b->bytesTransferred;
        line(mask, session, 14961, withUnit(bytes, 20));
        if (!kindIn(kind, {4, 36, 41}) && b->lanFreeUsed)
            line(mask, session, 14971, f.lanFreeText);
        // transferTime is in microseconds, so 2500000 is shown as "2.50" seconds.
        line(mask, session, 14963, twoDecimals(b->transferTime / 1000000.0));
        // The same byte count is divided by two different times: first the transfer time alone,
        // then the whole elapsed time.
        line(mask, session, 14966, rate(b->bytesTransferred, b->transferTime));
        line(mask, session, 14967, rate(b->bytesTransferred, b->elapsedTime));
        if (!kindIn(kind, {5, 6, 22})) {
            line(mask, session, 14968, std::to_string(b->compressPercent));
            // The ratios are held in hundredths, so 1234 is shown as "12.34".
            if (b->dedupOption == 1)
                line(dedupMask, session, 14981, twoDecimals(b->dedupRatio / 100.0));
            line(dedupMask, session, 14976, twoDecimals(b->totalReductionRatio / 100.0));
        }
        if (b->subfileStats == 1 && b->dedupOption != 1)
            line(mask, session, 14969, std::to_string(b->subfilePercent));
        char clock[16];
        dateNfTimeToString(&b->elapsedClock, clock);
        line(mask, session, 14964, clock);
    }

    // Released whenever it was obtained, even if the session check failed, and before the report
    // file is written.
    if (locked)
        session->sessLock(FREELOCK);
    if (report)
        ccLastBackupReport();

    std::string journalLine = "Total number of journal objects:   " + count32(b->journalObjects);
    std::string preLine = "Total number of bytes pre-compress:  " + withUnit(b->bytesUncompressed, 20);
    std::string postLine = "Total number of bytes post-compress: " + withUnit(b->bytesCompressed, 20);
    // The average uses integer division, so 1000 bytes over 3 objects gives 333. With no processed
    // objects it stays empty, which avoids a division by zero, and both users below then leave
    // message 14962 out.
    std::string average = b->objectsProcessed != 0
                              ? withUnit(b->bytesUncompressed / b->objectsProcessed, 20)
                              : std::string();
    // The trace does not follow the branches by kind above: counts that the console left out for
    // this kind are traced too, zeros included.
    if (TR_STATS) {
        auto t = [](unsigned n, const std::string &v) {
            std::string s = messageText(n, v.c_str());
            TRACE(TR_STATS, "%s\n", s.c_str());
        };
        t(14952, count32(b->objectsInspected));
        t(processedMsg, count32(b->objectsProcessed));
        t(14958, count32(b->objectsRebound));
        TRACE(TR_STATS, "Total number of journal objects:   %8s\n",
              count32(b->journalObjects).c_str());
        t(14960, count32(b->objectsUpdated));
        t(14957, count32(b->objectsDeleted));
        t(14970, count32(b->objectsExpired));
        t(14959, count32(b->objectsFailed));
        t(14961, withUnit(b->bytesTransferred, 20));
        t(14971, f.lanFreeText);
        t(14963, twoDecimals(b->transferTime / 1000000.0));
        t(14966, rate(b->bytesTransferred, b->transferTime));
        t(14967, rate(b->bytesTransferred, b->elapsedTime));
        TRACE(TR_STATS, "Total number of bytes pre-compress:  %8s\n",
              withUnit(b->bytesUncompressed, 20).c_str());
        TRACE(TR_STATS, "Total number of bytes post-compress: %8s\n",
              withUnit(b->bytesCompressed, 20).c_str());
        t(14968, std::to_string(b->compressPercent));
        if (b->subfileStats == 1) {
            t(14965, count32(b->objectsSubfile));
            t(14969, std::to_string(b->subfilePercent));
        }
        char clock[16];
        dateNfTimeToString(&b->elapsedClock, clock);
        t(14964, clock);
        if (b->objectsProcessed != 0)
            t(14962, average);
    }

    // The record needs both the option set and a nonzero number.
    if (TEST_INSTRUMENT.set && TEST_INSTRUMENT.number != 0) {
        auto add = [](unsigned n, const std::string &v) {
            instrObj.addMiscData(messageText(n, v.c_str()).c_str());
        };
        add(14952, count32(b->objectsInspected));
        add(processedMsg, count32(b->objectsProcessed));
        add(14958, count32(b->objectsRebound));
        instrObj.addMiscData(journalLine.c_str());
        add(14960, count32(b->objectsUpdated));
        add(14957, count32(b->objectsDeleted));
        add(14970, count32(b->objectsExpired));
        add(14959, count32(b->objectsFailed));
        if (b->dedupOption == 1) {
            // The deduplication figures are recorded as plain byte counts, whereas the console
            // lines for 14984 and 16022 carry a unit.
            add(14982, plain64(b->bytesTotal));
            add(14984, plain64(b->dedupBytes[0]));
            add(16022, plain64(b->dedupBytes[1]));
        }
        add(14961, withUnit(b->bytesTransferred, 20));
        add(14971, f.lanFreeText);
        add(14963, twoDecimals(b->transferTime / 1000000.0));
        add(14966, rate(b->bytesTransferred, b->transferTime));
        add(14967, rate(b->bytesTransferred, b->elapsedTime));
        instrObj.addMiscData(preLine.c_str());
        instrObj.addMiscData(postLine.c_str());
        add(14968, std::to_string(b->compressPercent));
        if (b->dedupOption == 1)
            add(14981, twoDecimals(b->dedupRatio / 100.0));
        add(14976, twoDecimals(b->totalReductionRatio / 100.0));
        char clock[16];
        dateNfTimeToString(&b->elapsedClock, clock);
        add(14964, clock);
        if (b->objectsProcessed != 0)
            add(14962, average);
    }

    if (usable)
        session->sessFlushVerb();
    if (scheduleMode == 1) {
        char *text = nullptr;
        nlMessage(&text, 11435);
        if (text != nullptr) {
            LogSchedMsg(text);
            VUD_FREE(text);
        }
    }
    psLogFinalStats(b, session);

    // modeChanged can be true only with a non-null session, so the pointer needs no further test.
    // Field 19 is checked again in case it was changed in the meantime.
    if (modeChanged && session->sessGetUint8(19) == 4) {
        // A session that has become signed on since the switch is closed before the field is put
        // back. The value 5 returns only if function 29 tests true; otherwise the field stays 4.
        if (static_cast<sessStateType>(session->sessGetUint8(32)) == sSignedOn)
            session->sessClose();
        if (session->sessTestFuncMap(29))
            session->sessSetUint8(19, 5);
    }
}

// Builds the whole page in memory first and writes it in one go at the end. It reads the status
// block as it stands, so the figures must already have been calculated, as ccFinalStats does
// before calling it.
void ZolTaskStatus::ccLastBackupReport() {
    ZolStatusBlock *b = statusBlock;
    if (b == nullptr)
        return;
    std::string dir;
    clientOptions *opts = optionsP;
    if (opts != nullptr) {
        const char *name = opts->errorlogname;
        // Keeps everything up to and including the last slash, so "/var/log/my.log" gives
        // "/var/log/". Without a slash or without options, dir stays empty and the report lands in
        // the current directory.
        const char *slash = strrchr(name, '/');
        if (slash != nullptr)
            dir.assign(name, static_cast<size_t>(slash - name + 1));
    }
    std::string path = dir + "vudreport.html";

    std::string html;
    char buf[512];
    time_t now = time(nullptr);
    struct tm tm;
    localtime_r(&now, &tm);
    // The page starts with an HTML comment holding the local time and the processed count as plain
    // numbers. struct tm counts years from 1900 and months from 0, hence the two additions.
    snprintf(buf, sizeof buf, "<!-- %d %d %d %d %d %d %d -->\n", tm.tm_year + 1900, tm.tm_mon + 1,
             tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, b->objectsProcessed);
    html += buf;

    // Inserts go to nlMessage as variable arguments, so they must be C strings, not std::string
    // objects. Escaping happens after they are filled in, which covers a task name containing "<";
    // callers must not escape them beforehand.
    auto msg = [](unsigned number, auto... inserts) {
        char *text = nullptr;
        nlMessage(&text, number, inserts...);
        std::string s = text != nullptr ? text : "";
        if (text != nullptr)
            VUD_FREE(text);
        while (!s.empty() && (s.back() == '\n' || s.back() == '\r'))
            s.pop_back();
        return zolHtmlEscape(s.c_str());
    };
    // Fractions of a second are cut off: 125900000 microseconds give 125 seconds, shown as 2
    // minutes and 5 seconds. Minutes do not roll over into hours, so two hours read as 120
    // minutes.
    unsigned long whole = static_cast<unsigned long>(b->elapsedTime / 1000000.0);
    // Counts the entries of the failed-object list, the source of the table rows below, and not
    // the objectsFailed counter.
    std::string failedCount = std::to_string(llGetNumItems(b->failedObjects));
    std::string minutes = std::to_string(whole / 60), seconds = std::to_string(whole % 60);
    std::string processed = std::to_string(b->objectsProcessed);
    // Without a task name another message is chosen, which takes the remaining four inserts in the
    // same order.
    std::string summary =
        b->taskName != nullptr
            ? msg(11617, b->taskName, failedCount.c_str(), minutes.c_str(), seconds.c_str(),
                  processed.c_str())
            : msg(11618, failedCount.c_str(), minutes.c_str(), seconds.c_str(), processed.c_str());
    std::string bytes = withUnit(b->bytesTransferred, 35);
    std::string aggregate = rate(b->bytesTransferred, b->elapsedTime);

    html += "<!DOCTYPE HTML PUBLIC \"-//W3C//DTD HTML 4.01 Transitional//EN\" "
            "\"http://www.w3.org/TR/html4/loose.dtd\">\n";
    html += "<html>\n<head>\n"
            "<meta http-equiv=\"Content-Type\" content=\"text/html; charset=utf8\">\n";
    html += "<title>" + msg(11627) + "</title>\n";
    html += "<style type=\"text/css\">\nh2 {color: #17497C;}\nh3 {color: #17497C;}\n"
            "body {font-family: Arial; font-size: 14px;}\n</style>\n</head>\n"
            "<body bgcolor=#FFFFFF text=#000000>\n";
    html += "<h2><u>" + msg(11615) + "</u></h2>\n";
    html += msg(11616) + "\n";
    html += "<h3>" + msg(11628) + "</h3>\n";
    html += summary + "<br>\n";
    html += "<h3>" + msg(11629) + "</h3>\n";
    html += msg(11619, bytes.c_str()) + "<br>\n";
    html += msg(11625, aggregate.c_str()) + "\n";

    // The table and the link to the error log appear only when at least one failure was recorded.
    if (b->failedObjects != nullptr && llGetNumItems(b->failedObjects) != 0) {
        html += "<h3>" + msg(11661) + "</h3>\n<table width=75% border=1 cellspacing=0 cellpadding=2>\n"
                "<tr>\n  <td bgcolor=#A5C3D1>" + msg(11622) + "</td>\n  <td bgcolor=#A5C3D1>" +
                msg(11624) + "</td>\n</tr>\n";
        for (llNode_t *n = b->failedObjects->head; n != nullptr; n = n->next) {
            auto *f = static_cast<ZolFailedObj *>(n->data);
            // Object names and message texts can contain markup characters and do not pass through
            // msg, so they are escaped here.
            html += "<tr>\n   <td>" + zolHtmlEscape(f->objectName) + "</td>\n   <td>" +
                    zolHtmlEscape(f->messageText) + "</td>\n</tr>\n";
        }
        html += "</table>\n<br>\n<A HREF=\"vuderror.log\">" + msg(11626) + "</a>\n";
    }
    html += "</body>\n</html>\n";
    // A failed write is only traced. The method returns nothing, so ccFinalStats carries on with
    // its remaining steps either way.
    if (!writeReplacing(path, html))
        TRACE(TR_GENERAL, "ccLastBackupReport: cannot write %s, errno %d\n", path.c_str(), errno);
}
