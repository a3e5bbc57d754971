// Instrumentation object: per-thread section stacks, charging of elapsed
// time, the change log and the final statistics report.
//
// Every text that goes to the report is formatted in memory first and then
// appended with one unbuffered write, so that a crash leaves the report as it
// was or with the whole new text, never with half a block.
#include "messages/instrumentation.h"

#include <cerrno>
#include <cfloat>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <string>
#include <unistd.h>

#include "foundation/dates.h"
#include "foundation/guarded_memory.h"
#include "messages/messages.h"
#include "messages/trace.h"

// Measures how long each thread spends in categories of work and writes the totals as text to an
// append-only report. instrInit opens the report and sets the class mask, instrStart makes a class
// count, and the begin, end and change calls then move time between the entries of a per-thread
// stack. These three share changeCategory, which takes the mutex, stamps `now` and finds the
// record, so the helpers below it rely on a held mutex and a fresh `now`. instrStop charges what
// is still open, formats the class's records, frees them and syncs the report to disk.
static const char trSrcFile[] = __FILE_NAME__;

instrObject instrObj;

categoryEntry categoryList[INSTR_CATEGORIES] = {
    {"Other                 ", instrOther},
    {"Query Server Dirs     ", instrQueryServerDirs},
    {"Query Server Files    ", instrQueryServerFiles},
    {"Process Dirs          ", instrProcessDirs},
    {"Cache Examine         ", instrCacheExamine},
    {"Solve Tree            ", instrSolveTree},
    {"Compute               ", instrCompute},
    {"BeginTxn Verb         ", instrBeginTxnVerb},
    {"Transaction           ", instrTransaction},
    {"File I/O              ", instrFileIO},
    {"Compression           ", instrCompression},
    {"Encryption            ", instrEncryption},
    {"CRC                   ", instrCRC},
    {"Delta                 ", instrDelta},
    {"Data Verb             ", instrDataVerb},
    {"Confirm Verb          ", instrConfirmVerb},
    {"EndTxn Verb           ", instrEndTxnVerb},
    {"Sleep                 ", instrSleep},
    {"Dedup fingerprint     ", instrDedupFingerprint},
    {"QEL Digest (dedup)    ", instrDedupDigest},
    {"Query Dedup Cache     ", instrQueryDedupCache},
    {"Query Server Dedup    ", instrQueryServerDedup},
    {"Thread Wait           ", instrThreadWait},
    {"Waiting on App        ", instrWaitingOnApp},
    {"API Send Data         ", instrAPISendData},
    {"API Query             ", instrAPIQuery},
    {"API Get Data          ", instrAPIGetData},
    {"API End Txn           ", instrAPIEndTxn},
    {"API Dedup fingerprint ", instrAPIDedupFingerprint},
    {"API QEL Digest (dedup)", instrAPIDedupDigest},
    {"API Query Dedup Cache ", instrAPIQueryDedupCache},
    {"API Query Server Dedup", instrAPIQueryServerDedup},
    {"API Misc              ", instrAPIMisc},
    {"DB Query              ", instrDBQuery},
    {"DB Ins/Update         ", instrDBInsUpdate},
    {"DB Delete             ", instrDBDelete},
    {"DB Treewalk Callback  ", instrDBTreewalkCallback},
    {"DB Treewalk           ", instrDBTreewalk},
};

int categoryCompare(const void *a, const void *b) {
    // Comparing instead of subtracting gives qsort a plain -1, 0 or 1 with no overflow to think
    // about.
    int x = static_cast<const categoryEntry *>(a)->number;
    int y = static_cast<const categoryEntry *>(b)->number;
    return x < y ? -1 : (x > y ? 1 : 0);
}

int PrepTID(unsigned long thread) {
    // Where long is wider than int, only the low part of the id survives, so the printed number
    // can be negative and serves for display. Records are matched on the full value.
    return static_cast<int>(thread);
}

namespace {

// Slots added each time the array of extra report lines is full.
constexpr unsigned EXTRA_STEP = 100;

const char BANNER[] =
    "\n\n====================> C O M M E N C E  N E W  R E P O R T <====================\n"
    "====================> C O M M E N C E  N E W  R E P O R T <====================\n\n";

// A text built in memory before it goes to the report in one write.
class ReportText {
public:
    // Formats into the small buffer first and goes to the string directly only when the result
    // needs 256 bytes or more including its terminator. A negative result from vsnprintf, a format
    // error, adds nothing.
    void add(const char *format, ...) __attribute__((format(printf, 2, 3))) {
        va_list args;
        va_start(args, format);
        char small[256];
        va_list again;
        // The first vsnprintf uses up `args`, so the second pass needs its own copy, taken before
        // that call.
        va_copy(again, args);
        int n = vsnprintf(small, sizeof small, format, args);
        if (n >= 0 && (size_t)n < sizeof small) {
            text.append(small, (size_t)n);
        } else if (n > 0) {
            size_t at = text.size();
            // One byte more than the text, because vsnprintf also writes a terminator. The second
            // resize drops it again, so that size() counts text only and no zero byte reaches the
            // report.
            text.resize(at + (size_t)n + 1);
            vsnprintf(&text[at], (size_t)n + 1, format, again);
            text.resize(at + (size_t)n);
        }
        va_end(again);
        va_end(args);
    }
    void divider() {
        text += '\n';
        text.append(66, '-');
        text += '\n';
    }
    const char *data() const { return text.data(); }
    size_t size() const { return text.size(); }

private:
    std::string text;
};

// A zero time is the mark for "not running": a stack entry already charged, or a record already
// stopped. Both uses go through this test.
bool isSet(const struct timeval &t) {
    return t.tv_sec != 0 || t.tv_usec != 0;
}

// Microseconds from start to now; now itself is left alone.
double since(const struct timeval &now, struct timeval *start) {
    struct timeval copy = now;
    return static_cast<double>(SubTod(&copy, start));
}

const char *categoryName(categories c) {
    // The cast turns a negative value into a very large one, so a single comparison rejects both
    // ends of the range.
    return (unsigned)c < INSTR_CATEGORIES ? categoryList[c].name : "";
}

const char *classDescription(unsigned cls) {
    for (const InstrClass &row : iClasses)
        if (row.bit == cls)
            return row.description;
    return "";
}

const char *statusText(int status) {
    switch (status) {
    case instrSuccess:
        return "Success";
    case instrStackOverflow:
        return "Stack overflow";
    case instrInvalidEnd:
        return "Invalid category end call";
    default:
        return "Unknown error";
    }
}

unsigned long selfId() {
    return static_cast<unsigned long>(pthread_self());
}

// Guards the one sort of categoryList, which is shared by the whole process, while instrInit may
// run more than once.
std::once_flag categoriesSorted;

} // namespace

// ---------------------------------------------------------------------------
// Set-up and tear-down

instrObject::~instrObject() {
    // Nothing here takes the mutex, which is itself destroyed below, so no other thread may still
    // be using the object.
    if (report)
        fclose(report);
    report = nullptr;
    while (threads) {
        threadList *next = threads->next;
        VUD_FREE(threads);
        threads = next;
    }
    current = nullptr;
    for (unsigned i = 0; i < extraCount; i++)
        VUD_FREE(extraLines[i]);
    if (extraLines)
        VUD_FREE(extraLines);
    extraLines = nullptr;
    extraCount = extraCapacity = 0;
    if (mutex)
        pkDestroyMutex(mutex);
    mutex = nullptr;
    active = 0;
    started = 0;
}

void instrObject::instrInit(const char *path, int classes, unsigned char changes) {
    std::string name;
    // The report goes beside the file named by path: "/var/log/a.log" in process 123 gives
    // "/var/log/vudinstr.report.p123". A null path or one without a slash leaves the name
    // relative, so the report lands in the current directory.
    const char *slash = path ? strrchr(path, '/') : nullptr;
    if (slash)
        name.assign(path, (size_t)(slash - path) + 1);
    name += "vudinstr.report";
    char pid[24];
    snprintf(pid, sizeof pid, ".p%d", (int)getpid());
    name += pid;
    TRACE(TR_INSTRUMENT, "File name: '%s', instrumentaion class: %d\n", name.c_str(), classes);

    // A repeated call closes the earlier report before it opens the next, so the stream is not
    // leaked. If the new open fails, `report` stays null and putReport drops its text.
    if (report) {
        fclose(report);
        report = nullptr;
    }
    // Appending, never through a symbolic link: the report is written by
    // root programs into a directory the caller names.
    int fd = open(name.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666);
    FILE *stream = fd >= 0 ? fdopen(fd, "a") : nullptr;
    if (stream) {
        // Without a stdio buffer the fwrite in putReport hands its text over at once, and nothing
        // is left in memory if the process dies.
        setvbuf(stream, nullptr, _IONBF, 0);
        report = stream;
        if (!mutex)
            mutex = pkCreateMutex();
        logChanges = changes;
        // Without its mutex the object cannot guard its records: it stays
        // inactive.
        active = mutex ? (uint16_t)classes : 0;
    } else {
        // Saved before close, which may overwrite errno, so that the message gives the reason open
        // or fdopen failed.
        int err = errno;
        if (fd >= 0)
            close(fd);
        active = 0;
        nlprintf(9178, "Instrumentation", name.c_str(), strerror(err));
    }

    std::call_once(categoriesSorted, [] {
        qsort(categoryList, INSTR_CATEGORIES, sizeof(categoryEntry), categoryCompare);
    });
    // Cleared first, so a category that no row of iClasses covers keeps class 0, which
    // classStarted takes as never started. Where rows overlap, the later row wins, because the
    // value is assigned and not combined.
    for (unsigned c = 0; c < INSTR_CATEGORIES; c++)
        categoryClasses[c] = 0;
    for (const InstrClass &row : iClasses)
        for (unsigned c = row.firstCategory; c <= row.lastCategory && c < INSTR_CATEGORIES; c++)
            categoryClasses[c] = row.bit;
}

// ---------------------------------------------------------------------------
// Records

threadList *instrObject::newRecord(unsigned long thread) {
    // The zeroed memory matters: class 0 means "not yet claimed", depth 0 puts "Other" on top, and
    // all times and counts begin at zero. The caller must have set `now`, which becomes the start
    // of both the record and its "Other" entry.
    threadList *r = static_cast<threadList *>(VUD_CALLOC(1, sizeof(threadList)));
    if (!r)
        return nullptr;
    r->thread = thread;
    r->start = now;
    r->stack[0].category = instrOther;
    r->stack[0].start = now;
    r->next = threads;
    threads = r;
    return r;
}

// The record of thread for class cls; a record whose thread has ended is
// never charged again, so a new thread that reuses its id gets its own.
threadList *instrObject::threadChange(unsigned long thread, uint32_t cls) {
    // Fast path for one thread that opens and closes sections in a row. The class is compared too,
    // since a thread has a separate record and stack for each class it works in.
    if (current && current->thread == thread && current->iclass == cls && isSet(current->start))
        return current;
    for (threadList *r = threads; r; r = r->next)
        if (r->thread == thread && r->iclass == cls && isSet(r->start))
            return current = r;
    // A record made by newThread has no class yet. The first section claims it and keeps its start
    // time, so the time between thread creation and that section counts as "Other".
    for (threadList *r = threads; r; r = r->next)
        if (r->thread == thread && r->iclass == 0 && isSet(r->start)) {
            r->iclass = cls;
            return current = r;
        }
    threadList *r = newRecord(thread);
    if (r)
        r->iclass = cls;
    // When no memory was available this stores and returns null. changeCategory then skips the
    // change, and a later call tries again.
    return current = r;
}

void instrObject::freeRecord(threadList *r) {
    // The cached pointer must not outlive its record, or the next threadChange would read freed
    // memory.
    if (current == r)
        current = nullptr;
    VUD_FREE(r);
}

// Charges the top section with the time since it (re)started.
void instrObject::uplift(threadList *r) {
    // Only the top entry can be running, because enter charges the entry below before it pushes a
    // new one. A start of 10.000000 s and a `now` of 10.250000 s add 250000 microseconds to the
    // top's category.
    instrStackEntry &top = r->stack[r->depth];
    if (!isSet(top.start))
        return;
    r->times[top.category] += since(now, &top.start);
    // Zeroing the start makes a second call harmless: the same stretch of time can't be charged
    // twice.
    top.start = {};
}

void instrObject::suspend(int status) {
    // The status appears in the statistics that instrStop writes, and the flag makes
    // changeCategory return early for all threads, not just the one in error. No method clears
    // either of them.
    completionStatus = (int16_t)status;
    suspended = 1;
}

void instrObject::enter(threadList *r, categories c) {
    // The outer section is charged up to this moment before the new one starts, which keeps nested
    // time out of it.
    uplift(r);
    // The stack has 38 entries, so the highest depth is 37. An enter at depth 36 still succeeds,
    // while one at depth 37 suspends the engine.
    if (r->depth + 1 < (int)INSTR_CATEGORIES) {
        r->depth++;
        r->stack[r->depth].category = c;
        r->stack[r->depth].start = now;
        r->entries[c]++;
        return;
    }
    // The depth stays at the last entry, so later charging stays inside the
    // stack.
    suspend(instrStackOverflow);
    ReportText t;
    t.add("ERROR: Stack overflow detected, Thread: %d, category being entered: %s\n"
          "Instrumentation engine suspends operation.\n",
          PrepTID(r->thread), categoryName(c));
    putReport(t.data(), t.size(), false);
}

// Closes the top section; the one below resumes now.
void instrObject::leave(threadList *r) {
    uplift(r);
    r->depth--;
    r->stack[r->depth].start = now;
}

enum { changeBegin, changeEnd, changeReplace };

void instrObject::logChange(threadList *r, int kind, categories first, categories second) {
    // Tested before any formatting, so that a section change costs little when the change log is
    // off.
    if (!logChanges)
        return;
    time_t seconds = now.tv_sec;
    struct tm tm;
    // localtime_r fills a local structure, so it doesn't disturb the static one that localtime
    // shares between threads.
    localtime_r(&seconds, &tm);
    nfDate date;
    dateConvert(&tm, &date);
    char dateText[DATE_TEXT_SIZE] = "", timeText[DATE_TEXT_SIZE] = "";
    dateFmt(&date, dateText, timeText);
    // Keeps just the part before the first blank, so that the milliseconds can follow the time
    // directly.
    if (char *blank = strchr(timeText, ' '))
        *blank = 0;
    // Whole milliseconds, cut and not rounded: 7999 microseconds give 7, printed as 007. The value
    // stays below 1000 and fits its three digits.
    unsigned long ms = (unsigned long)now.tv_usec / 1000;
    int tid = PrepTID(r->thread);
    ReportText t;
    switch (kind) {
    case changeBegin:
        t.add("%s %s.%03lu TID: %d, Begin: %s, Suspend: %s\n", dateText, timeText, ms, tid,
              categoryName(first), categoryName(second));
        break;
    case changeEnd:
        t.add("%s %s.%03lu TID: %d, End: %s, Resume: %s\n", dateText, timeText, ms, tid,
              categoryName(first), categoryName(second));
        break;
    default:
        t.add("%s %s.%03lu TID: %d, Replace: %s, With: %s\n", dateText, timeText, ms, tid,
              categoryName(first), categoryName(second));
        break;
    }
    putReport(t.data(), t.size(), false);
}

void instrObject::putReport(const char *text, size_t length, bool sync) {
    if (!report || length == 0)
        return;
    fwrite(text, 1, length, report);
    // Only the final statistics pay for waiting on the disk. Log lines and error texts skip it, so
    // that section changes stay cheap.
    if (sync) {
        fflush(report);
        fsync(fileno(report));
    }
}

// ---------------------------------------------------------------------------
// Classes

void instrObject::instrStart(iClass cls) {
    TRACE(TR_INSTRUMENT, "instrStart ENTRY: Class=%#x\n", (unsigned)cls);
    // A class missing from the mask given to instrInit is ignored. An inactive object has mask 0,
    // so this test also keeps a null mutex from being used.
    if (active & cls) {
        pkAcquireMutex(mutex);
        GetTod(&now);
        // True for the first class, and again when a class starts after all were stopped. Each
        // such round gets its own banner and start time.
        if (started == 0) {
            reportStart = now.tv_sec;
            putReport(BANNER, sizeof BANNER - 1, false);
        }
        started |= cls;
        // Makes or claims the caller's record now, so its elapsed time runs from the start of the
        // class and not from its first section.
        threadChange(selfId(), cls);
        pkReleaseMutex(mutex);
        TRACE(TR_INSTRUMENT, "Started instrumentation for classes %d\n", (int)started);
    }
    TRACE(TR_INSTRUMENT, "instrStart EXIT\n");
}

void instrObject::instrStop(iClass cls) {
    if (!(active & cls) || !(started & cls))
        return;
    pkAcquireMutex(mutex);
    GetTod(&now);
    // Cleared before the report is built, so that classStarted turns away new sections of this
    // class.
    started &= (uint16_t)~cls;
    for (threadList *r = threads; r; r = r->next) {
        if (r->iclass != cls)
            continue;
        // Charges sections still open at the stop. The record of an ended thread has a zeroed
        // stack, so this adds nothing, and the test below keeps the elapsed time that endThread
        // stored.
        uplift(r);
        if (isSet(r->start)) {
            r->elapsed = since(now, &r->start);
            r->start = {};
        }
    }

    ReportText t;
    char when[32] = "";
    // ctime_r writes 26 bytes, the last two a line feed and the terminator. With the line feed in
    // the format below, a blank line follows the date.
    ctime_r(&reportStart, when);
    t.divider();
    t.add("ZIM Client final instrumentation statistics: %s\nInstrumentation class: %s\n", when,
          classDescription(cls));
    t.add("Completion status: %s\n", statusText(completionStatus));
    t.divider();

    // `link` points at the pointer that leads to the current record, so the first record and later
    // ones are unlinked in the same way. After a removal it stays put, because it already leads to
    // the next record.
    for (threadList **link = &threads; *link;) {
        threadList *r = *link;
        if (r->iclass != cls) {
            link = &r->next;
            continue;
        }
        t.divider();
        double sum = 0;
        bool worked = false;
        // Starts at 1 so that "Other" doesn't count as activity. Time in Sleep or Thread Wait
        // enters the sum, but a thread with nothing else is still reported as having no activity.
        for (unsigned c = 1; c < INSTR_CATEGORIES; c++) {
            if (!(categoryClasses[c] & cls))
                continue;
            sum += r->times[c];
            if (c != instrSleep && c != instrThreadWait && r->entries[c] != 0)
                worked = true;
        }
        if (sum <= DBL_EPSILON || !worked) {
            t.add("No instrumented activity reported for thread %d\n", PrepTID(r->thread));
        } else {
            t.add("\nDetailed Instrumentation statistics for\n\nThread: %d  Elapsed time = %9.3f "
                  "sec\n",
                  PrepTID(r->thread), r->elapsed / 1e6);
            t.add("\nSection                  Actual(sec)\tAverage(msec)\tFrequency used");
            t.divider();
            for (unsigned c = 1; c < INSTR_CATEGORIES; c++) {
                if (!(categoryClasses[c] & cls) || r->entries[c] == 0)
                    continue;
                // Times are held in microseconds: 2500000 over 5 entries prints 2.500 seconds and
                // an average of 500.0 milliseconds. Categories with no entries were skipped above,
                // so the division is never by zero.
                t.add("%-23s%9.3f\t%9.1f\t%9u\n", categoryList[c].name, r->times[c] / 1e6,
                      r->times[c] / 1000 / r->entries[c], r->entries[c]);
            }
            // newRecord starts "Other" without counting an entry, so its count can be 0 while time
            // was charged to it. The average is then printed as 0.
            double otherAverage = r->entries[0] ? r->times[0] / 1000 / r->entries[0] : 0;
            t.add("%-23s%9.3f\t%9.1f\t%9u\n", categoryList[0].name, r->times[0] / 1e6, otherAverage,
                  r->entries[0]);
        }
        *link = r->next;
        freeRecord(r);
    }
    t.divider();

    // With no class left running, the round is over. Records that newThread made and no section
    // claimed still have class 0, so the loop above passed them by; they are named and freed here,
    // followed by the collected extra lines.
    if (started == 0) {
        while (threads) {
            threadList *r = threads;
            t.add("No instrumented class associated with thread %d\n", PrepTID(r->thread));
            threads = r->next;
            freeRecord(r);
        }
        for (unsigned i = 0; i < extraCount; i++) {
            // The line is passed as an argument, not as the format, so percent signs in it print
            // as they are. No line feed is added, so callers of addMiscData supply their own.
            t.add("%s", extraLines[i]);
            VUD_FREE(extraLines[i]);
        }
        if (extraLines)
            VUD_FREE(extraLines);
        extraLines = nullptr;
        extraCount = extraCapacity = 0;
    }
    // One write for the whole block, made before the mutex is released, so that no other thread's
    // log line can fall inside it.
    putReport(t.data(), t.size(), true);
    TRACE(TR_INSTRUMENT, "Finished writing the instrumentation report\n");
    pkReleaseMutex(mutex);
}

// ---------------------------------------------------------------------------
// Sections

bool instrObject::classStarted(categories c) const {
    if ((unsigned)c >= INSTR_CATEGORIES)
        return false;
    // A category outside all classes has 0 here, so it is never measured, whatever is started.
    uint32_t cls = categoryClasses[c];
    return cls != 0 && (started & cls) != 0;
}

template <typename F> int instrObject::changeCategory(categories c, F change) {
    // Cheap tests without the mutex, so that code with measuring switched off pays little for its
    // begin and end calls.
    if (suspended || !active)
        return 0;
    if (!classStarted(c))
        return started;
    pkAcquireMutex(mutex);
    // Tested again because another thread may have suspended the engine while this one waited for
    // the mutex.
    if (!suspended) {
        GetTod(&now);
        threadList *r = threadChange(selfId(), categoryClasses[c]);
        if (r)
            change(r);
    }
    return pkReleaseMutex(mutex);
}

int instrObject::beginCategory(categories c) {
    return changeCategory(c, [&](threadList *r) {
        // Logged before enter, while the top of the stack is still the section about to be
        // suspended.
        logChange(r, changeBegin, c, r->stack[r->depth].category);
        enter(r, c);
    });
}

int instrObject::endCategory(categories c) {
    return changeCategory(c, [&](threadList *r) {
        // At depth 0 no section is open, for example when the class was started in the middle of
        // one. Such an end changes no times, since the "Other" entry has to stay.
        if (r->depth > 0) {
            categories top = r->stack[r->depth].category;
            // Sections must close in reverse order of opening. With Compute opened inside
            // Transaction, ending Transaction first stops all measuring, because the times could
            // no longer be assigned correctly.
            if (top == c) {
                leave(r);
            } else {
                suspend(instrInvalidEnd);
                ReportText t;
                t.add("ERROR: Invalid category detected, Thread: %d, category being ended: "
                      "%s\nCurrent category is: %s\nInstrumentation engine suspends "
                      "operation.\n",
                      PrepTID(r->thread), categoryName(c), categoryName(top));
                putReport(t.data(), t.size(), false);
            }
        }
        // Logged after leave, so the top is now the section that resumes.
        logChange(r, changeEnd, c, r->stack[r->depth].category);
    });
}

int instrObject::chgCategory(categories c) {
    return changeCategory(c, [&](threadList *r) {
        logChange(r, changeReplace, r->stack[r->depth].category, c);
        // The section below resumes and is charged again at the same `now`, which adds zero to it.
        // The depth ends where it began, and with no open section the call works like
        // beginCategory.
        if (r->depth > 0)
            leave(r);
        enter(r, c);
    });
}

// ---------------------------------------------------------------------------
// Threads

// The creator registers the new thread after the system call returned; a
// thread that already ran into its first section has its record and gets
// no second one.
void instrObject::newThread(unsigned long thread) {
    if (!active)
        return;
    pkAcquireMutex(mutex);
    GetTod(&now);
    bool known = false;
    for (threadList *r = threads; r && !known; r = r->next)
        known = r->thread == thread && isSet(r->start);
    if (!known)
        newRecord(thread);
    pkReleaseMutex(mutex);
}

// Stops every record of the thread (one per class it worked in), so that
// no elapsed time is counted after the thread ended.
void instrObject::endThread(unsigned long thread) {
    if (!active)
        return;
    pkAcquireMutex(mutex);
    GetTod(&now);
    for (threadList *r = threads; r; r = r->next) {
        if (r->thread != thread || !isSet(r->start))
            continue;
        // Charging the top is enough, as the sections below it were charged when the nested one
        // began.
        uplift(r);
        r->elapsed = since(now, &r->start);
        r->start = {};
        r->depth = 0;
        // Zero start times keep the later uplift in instrStop from adding anything. Times and
        // counts are left alone, because the report still needs them.
        memset(r->stack, 0, sizeof r->stack);
    }
    pkReleaseMutex(mutex);
}

// ---------------------------------------------------------------------------
// Extra report text

void instrObject::addMiscData(const char *line) {
    if (!TEST_INSTRUMENT.set || TEST_INSTRUMENT.number == 0 || !line)
        return;
    // The mutex exists only after a successful instrInit, yet lines may be collected before that.
    // Release is tied to a successful acquire.
    bool locked = mutex && pkAcquireMutex(mutex) == 0;
    // Both counters have 16 bits. Growth by 100 stops at 65500 slots, since another step would
    // pass 65535, and further lines are then dropped.
    if (extraCount == extraCapacity && extraCapacity <= UINT16_MAX - EXTRA_STEP) {
        unsigned capacity = extraCapacity + EXTRA_STEP;
        char **grown =
            static_cast<char **>(extraLines ? VUD_REALLOC(extraLines, capacity * sizeof(char *))
                                            : VUD_MALLOC(capacity * sizeof(char *)));
        // If the allocation fails, the old array and its lines stay in use and just the new line
        // is lost.
        if (grown) {
            extraLines = grown;
            extraCapacity = (uint16_t)capacity;
        }
    }
    if (extraCount < extraCapacity) {
        size_t n = strlen(line);
        // A private copy, so the caller may reuse its buffer. The lines wait in memory until the
        // last started class is stopped.
        char *copy = static_cast<char *>(VUD_MALLOC((unsigned)n + 1));
        if (copy) {
            memcpy(copy, line, n + 1);
            extraLines[extraCount++] = copy;
        }
    }
    if (locked)
        pkReleaseMutex(mutex);
}

void instrObject::writeToReport(const char *text) {
    if (!active || !text)
        return;
    pkAcquireMutex(mutex);
    // Written at once, unlike the lines of addMiscData, so it may appear ahead of the statistics.
    // A suspended engine still accepts it.
    putReport(text, strlen(text), false);
    pkReleaseMutex(mutex);
}
