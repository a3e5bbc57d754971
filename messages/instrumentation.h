// Instrumentation: per-thread wall-clock time spent in named categories of
// work, charged by the process-wide object instrObj and written as a
// statistics report when a class of categories is stopped.
//
// Code brackets a section with beginCategory and endCategory; the object
// keeps, per thread and class, a stack of open sections and charges elapsed
// time to the section on top, so time spent in a nested section is not
// charged to the one below it.  Time outside every section goes to "Other".
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <sys/time.h>

#include "platform/threads.h"

// Categories of work, in report order.
enum categories {
    instrOther = 0,
    instrQueryServerDirs = 1,
    instrQueryServerFiles = 2,
    instrProcessDirs = 3,
    instrCacheExamine = 4,
    instrSolveTree = 5,
    instrCompute = 6,
    instrBeginTxnVerb = 7,
    instrTransaction = 8,
    instrFileIO = 9,
    instrCompression = 10,
    instrEncryption = 11,
    instrCRC = 12,
    instrDelta = 13,
    instrDataVerb = 14,
    instrConfirmVerb = 15,
    instrEndTxnVerb = 16,
    instrSleep = 17,
    instrDedupFingerprint = 18,
    instrDedupDigest = 19,
    instrQueryDedupCache = 20,
    instrQueryServerDedup = 21,
    instrThreadWait = 22,
    instrWaitingOnApp = 23,
    instrAPISendData = 24,
    instrAPIQuery = 25,
    instrAPIGetData = 26,
    instrAPIEndTxn = 27,
    instrAPIDedupFingerprint = 28,
    instrAPIDedupDigest = 29,
    instrAPIQueryDedupCache = 30,
    instrAPIQueryServerDedup = 31,
    instrAPIMisc = 32,
    instrDBQuery = 33,
    instrDBInsUpdate = 34,
    instrDBDelete = 35,
    instrDBTreewalkCallback = 36,
    instrDBTreewalk = 37
};

constexpr unsigned INSTR_CATEGORIES = 38;

// Instrumentation classes: one bit each, as in the iClasses table of the
// trace facility (the INSTRUMENT test flag carries a mask of them).
enum iClass : uint16_t { iClassDetail = 1, iClassAPI = 2, iClassDBOps = 4 };

// Completion status of the report.
enum { instrSuccess = 0, instrStackOverflow = 1, instrInvalidEnd = 2 };

// A category and its report name (22 characters, blank-padded).
struct categoryEntry {
    const char *name;
    categories number;
};

// The categories sorted by number, so that categoryList[c] is category c
// once an object has been initialised.
extern categoryEntry categoryList[INSTR_CATEGORIES];
// Orders two categoryEntry records by number (qsort).
int categoryCompare(const void *a, const void *b);

// An open section; a start time of zero means "already charged".
struct instrStackEntry {
    categories category;
    struct timeval start;
};

// Times of one thread in one class.  Entry 0 of the stack is "Other",
// started when the record is made; a record whose start time is zero has
// been stopped (its thread ended) and is no longer charged.
struct threadList {
    threadList *next;
    unsigned long thread;
    uint32_t iclass; // 0 until the thread's first section tells the class
    struct timeval start;
    double elapsed;                 // microseconds
    double times[INSTR_CATEGORIES]; // microseconds per category
    uint32_t entries[INSTR_CATEGORIES];
    uint16_t depth; // index of the top of the stack
    instrStackEntry stack[INSTR_CATEGORIES];
};

// The instrumentation object.  The guards (active, started, suspended) are
// read without the mutex; everything else is changed under it.  Without
// instrInit the object is inactive and every entry returns at once.
class instrObject {
public:
    constexpr instrObject() = default;
    ~instrObject();
    instrObject(const instrObject &) = delete;
    instrObject &operator=(const instrObject &) = delete;

    // Opens the report "vudinstr.report.p<pid>" in the directory of path
    // (the part up to its last "/") for the classes in the mask.  On
    // failure message 9178 is shown and the object stays inactive.
    void instrInit(const char *path, int classes, unsigned char logChanges);

    // Starts or stops one class; stopping writes the class's statistics.
    void instrStart(iClass c);
    void instrStop(iClass c);

    // Open, close or replace a section of category c for the calling
    // thread.  0 when suspended or inactive, the started classes when the
    // category's class is not started, else the mutex release result.
    int beginCategory(categories c);
    int endCategory(categories c);
    int chgCategory(categories c);

    // A thread is created or ends.
    void newThread(unsigned long thread);
    void endThread(unsigned long thread);

    // A line added to the end of the report (only with the INSTRUMENT test
    // flag set to a class mask).
    void addMiscData(const char *line);
    // Writes text to the report when the object is active.
    void writeToReport(const char *text);

private:
    bool classStarted(categories c) const;
    threadList *newRecord(unsigned long thread);
    threadList *threadChange(unsigned long thread, uint32_t cls);
    void uplift(threadList *r);
    void enter(threadList *r, categories c);
    void leave(threadList *r);
    void logChange(threadList *r, int kind, categories first, categories second);
    void putReport(const char *text, size_t length, bool sync);
    void freeRecord(threadList *r);
    void suspend(int status);
    // The common path of beginCategory, endCategory and chgCategory: runs
    // change on the calling thread's record for c's class under the mutex.
    template <typename F> int changeCategory(categories c, F change);

    std::atomic<uint16_t> active{0};  // classes the object was initialised for
    std::atomic<uint16_t> started{0}; // classes started and not yet stopped
    unsigned char logChanges = 0;     // every category change goes to the report
    MutexDesc *mutex = nullptr;
    struct timeval now {};         // taken at each entry
    time_t reportStart = 0;        // when the first class started
    threadList *threads = nullptr; // newest first
    threadList *current = nullptr; // the record found last
    FILE *report = nullptr;
    char **extraLines = nullptr;
    uint16_t extraCapacity = 0;
    uint16_t extraCount = 0;
    int16_t completionStatus = instrSuccess;
    std::atomic<uint32_t> suspended{0};
    uint32_t categoryClasses[INSTR_CATEGORIES] = {};
};

extern instrObject instrObj;

// The thread id as the report prints it.
int PrepTID(unsigned long thread);
