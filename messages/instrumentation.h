// Instrumentation: per-thread wall-clock time spent in named categories of
// work, charged by the process-wide object instrObj.
//
// Only the entries the thread kit calls exist so far; the object stays
// inactive (every entry does nothing) until the instrumentation proper is
// built on top of it.
#pragma once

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

class instrObject {
public:
    constexpr instrObject() = default;

    // Open and close a section of category c for the calling thread.
    int beginCategory(categories c);
    int endCategory(categories c);

    // A thread starts or ends.
    void newThread(unsigned long thread);
    void endThread(unsigned long thread);

private:
    unsigned short active = 0;  // classes the object was initialised for
    unsigned short started = 0; // classes started and not yet stopped
};

extern instrObject instrObj;
