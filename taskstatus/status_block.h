// The statistics of one backup or restore task (ZolStatusBlock), the
// progress record of each worker (ZolMiniStat), the failed objects of the
// last-backup report (ZolFailedObj), the plain record through which callers
// outside the task exchange the figures (StatusBlock), and the base class of
// output objects (ZolStatusOutput).
//
// The block is read and written under the task's statistics mutex; the
// output object reads it from the loop thread only.
#pragma once

#include <cstdint>
#include <sys/time.h>

#include "foundation/dates.h"
#include "foundation/linked_list.h"
#include "options/binding.h"

class ZolTaskletStatus;
class ZolTaskletMsg;

// Percent(a, b) = a * 100 / b in 64-bit integers; 100 when b is 0, 0 when a is 0.
uint64_t zolPercent(uint64_t a, uint64_t b);
// Ratio(a, v) = 10000 - v * 10000 / a in hundredths of a percent, 0 when a is
// 0, never below 0.
int32_t zolRatio(uint64_t a, uint64_t v);
// Kilobytes per second; 0 when the time is 0.
double zolRate(uint64_t bytes, double microseconds);
// 0 to 99: the integer part of 100 * sin(1.57 * min(max(r, 0), 5000) / 5000).
int32_t zolGauge(double rate);

class ZolMiniStat {
public:
    ZolMiniStat();
    virtual ~ZolMiniStat() = default;

    uint32_t taskletId;
    uint64_t objectSize;
    char fileSpace[1025];
    char highLevel[1025];
    char lowLevel[256];
    char statusText[2306];
    uint32_t percentDone;
    uint32_t creating;    // a backup creation step runs (codes 85 to 64)
    uint32_t showPercent; // the object is large enough for a percentage
    uint32_t changeMask;
    uint32_t objectKind;
    uint8_t lastBackupCode;
};

// What changed in a ZolMiniStat since the output object last showed it.
constexpr uint32_t MINISTAT_NEW_OBJECT = 0x13c0;
constexpr uint32_t MINISTAT_NEW_PERCENT = 0x2000;
constexpr uint32_t MINISTAT_WAIT_FOR_FILES = 0x10000;

class ZolFailedObj {
public:
    // Duplicates both texts; a text that cannot be copied stays null.
    ZolFailedObj(uint32_t rc, uint32_t msgNumber, const char *objectName, const char *messageText);
    ~ZolFailedObj();
    ZolFailedObj(const ZolFailedObj &) = delete;
    ZolFailedObj &operator=(const ZolFailedObj &) = delete;

    uint32_t rc;
    uint32_t msgNumber;
    char *objectName;
    char *messageText;
};

// The block as a plain record.
struct StatusBlock {
    uint32_t objectsAssigned;
    uint32_t objectsInspected;
    uint32_t objectsProcessed;
    uint32_t objectsFailed;
    uint32_t objectsDeleted;
    nfDate elapsedClock; // hours, minutes, seconds in its last three bytes
    uint8_t pad;
    double elapsedTime;
    double transferTime;
    uint64_t bytesTransferred;
    uint64_t bytesInspected;
    char text1[501];
    char text2[2307];
    uint64_t lanFreeBytes[4];
    uint64_t bytesSent;
    uint32_t objectsExpired;
    uint32_t objectsUpdated;
    uint32_t objectsRebound;
    uint32_t journalObjects;
    uint64_t bytesCompressed;
    uint64_t bytesUncompressed;
    uint64_t bytesSubfileBase;
    uint32_t objectsSubfile;
    uint32_t recordSpare;
    uint32_t cacheAdded;
    uint32_t cacheExamined;
    uint32_t cacheAddState;
    uint32_t cacheExamineState;
    uint64_t dedupBytes[2];
    double promptTime;
    LinkedList_t *failedObjects; // of ZolFailedObj
};

class ZolStatusBlock {
public:
    // name may be null; an empty name is not kept.
    ZolStatusBlock(cliFuncState_t opKind, const char *name);
    virtual ~ZolStatusBlock();
    ZolStatusBlock(const ZolStatusBlock &) = delete;
    ZolStatusBlock &operator=(const ZolStatusBlock &) = delete;

    // Adds the tasklet's deltas (under its lock) and clears them.
    virtual void ccAddDeltaStats(ZolTaskletStatus *tasklet);
    // Recalculates the derived figures; the new aggregate gauge.
    virtual int32_t ccCalcGeneralStats();

    // 1 when both lists could be made.
    bool ccIsValid() const { return miniStats != nullptr && failedObjects != nullptr; }

    ZolMiniStat *ccAddMiniStat();
    void ccDeleteMiniStat(ZolMiniStat *stat);
    void ccAddFailure(cliFuncState_t kind, uint32_t rc, uint32_t msgNumber, const char *fs,
                      const char *hl, const char *ll);
    void ccSetErrMsgId(const char *id);
    const char *ccGetErrMsgId() const { return errMsgId; }
    void ccSetStat(StatusBlock *record);
    void ccGetStat(StatusBlock *record);

    cliFuncState_t opKind;
    char *taskName;
    uint32_t objectsAssigned;
    uint32_t objectsInspected;
    uint32_t objectsProcessed;
    uint32_t objectsFailed;
    uint32_t objectsFailedFlagged;
    uint32_t objectsDeleted;
    nfDate elapsedClock;
    double elapsedTime;
    double transferTime;
    int32_t aggregateGauge;
    int32_t networkGauge;
    uint64_t bytesTransferred;
    char text1[501];
    char text2[2307];
    uint32_t lanFreeUsed;
    uint64_t lanFreeBytes[4];
    uint64_t bytesSent;
    uint32_t objectsExpired;
    uint32_t objectsUpdated;
    uint32_t objectsRebound;
    uint32_t journalObjects;
    uint64_t bytesCompressed;
    uint64_t bytesUncompressed;
    int32_t compressPercent;
    uint32_t subfileStats;
    uint64_t bytesSubfileBase;
    uint32_t objectsSubfile;
    int32_t subfilePercent;
    uint32_t forceFinalStats;
    uint32_t recordSpare;
    uint32_t cacheAdded;
    uint32_t cacheExamined;
    uint32_t cacheAddState;
    uint32_t cacheExamineState;
    double promptTime;
    uint8_t lastMsgKind;
    LinkedList_t *miniStats;     // of ZolMiniStat, owned
    LinkedList_t *failedObjects; // of ZolFailedObj, owned
    uint64_t bytesInspected;
    uint64_t dedupBytes[4]; // before and after deduplication, before and after compression
    int32_t dedupRatio;
    int32_t totalReductionRatio;
    uint64_t bytesTotal;
    uint32_t dedupOption;
    struct timeval startTime;
    struct timeval updateTime;
    char *errMsgId;
};

// Output objects derive from this class; the defaults show nothing.
class ZolStatusOutput {
public:
    ZolStatusOutput() : quietMode(0), eraseProgress(0), queryADRest(0) {}
    virtual ~ZolStatusOutput() = default;

    // Shows a message; for a question writes the answer into the message and
    // returns it or 140.
    virtual int ccStatusOutput(ZolStatusBlock *block, ZolTaskletMsg *msg);
    virtual int ccPeriodicUpdate(ZolStatusBlock *block);
    virtual void ccActionComplete(ZolStatusBlock *block);

    ZolStatusOutput *ccSetQuietMode(int mode) {
        quietMode = mode;
        return this;
    }
    int ccGetQuietMode() const { return quietMode; }
    void ccSetQueryADRest(int value) { queryADRest = value; }
    int ccGetQueryADRest() const { return queryADRest; }
    void ccEraseProgressInd(int value) { eraseProgress = value; }

    int32_t quietMode;
    int32_t eraseProgress;
    int32_t queryADRest;
};
