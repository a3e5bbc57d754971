// The status block of a task: counters folded in from the tasklets, the
// derived rates, reductions and gauges, the failed objects, and the
// exchange with the plain StatusBlock record.
#include "taskstatus/status_block.h"

#include <cmath>
#include <cstring>
#include <new>

#include "foundation/guarded_memory.h"
#include "foundation/path_utils.h"
#include "foundation/strings.h"
#include "messages/messages.h"
#include "platform/file_primitives.h"
#include "taskstatus/tasklet_status.h"

// Accumulates the counters of one task and turns them into percentages, rates and gauges. Tasklets
// deliver deltas through ccAddDeltaStats, which adds and clears them; ccCalcGeneralStats then
// derives the display figures from the totals with the zol functions, so those figures are as old
// as its last call. Workers' progress records and failed objects live in two lists that the block
// owns and whose callbacks delete the entries. ccSetStat and ccGetStat exchange the basic totals
// with a plain record and copy failed objects, so that no entry is shared between two lists.
uint64_t zolPercent(uint64_t a, uint64_t b) {
    if (b == 0)
        return 100;
    if (a == 0)
        return 0;
    // In 128 bits, so that a * 100 never overflows.
    return static_cast<uint64_t>(static_cast<unsigned __int128>(a) * 100 / b);
}

// The share is truncated, so the result rounds up: a = 3 and v = 1 give a share of 3333 and a
// ratio of 6667, or 66.67 percent. The limit is tested in 128 bits, before the cast could cut off
// high bits, and makes v >= a give 0.
int32_t zolRatio(uint64_t a, uint64_t v) {
    if (a == 0)
        return 0;
    unsigned __int128 share = static_cast<unsigned __int128>(v) * 10000 / a;
    if (share >= 10000)
        return 0;
    return static_cast<int32_t>(10000 - static_cast<uint64_t>(share));
}

double zolRate(uint64_t bytes, double microseconds) {
    if (microseconds == 0)
        return 0;
    // For example, 1048576 bytes in 2000000 microseconds are 1024 KB in 2 seconds, a rate of 512.
    return (static_cast<double>(bytes) / 1024.0) / (microseconds / 1000000.0);
}

int32_t zolGauge(double rate) {
    // Written as a negated comparison so that NaN becomes 0 as well as a negative rate, which a
    // negative time can produce.
    if (!(rate > 0))
        rate = 0;
    if (rate > 5000)
        rate = 5000;
    // The sine curve spreads out low rates: 1000 gives 30 and 2500 gives 70. As 1.57 is slightly
    // less than half of pi, the sine stays below 1 and truncation limits the result to 99.
    return static_cast<int32_t>(100.0 * sin(1.57 * rate / 5000.0));
}

namespace {

// List callbacks get a plain void pointer; the cast back to the real type is needed for the right
// destructor to run.
void deleteMiniStat(void *item) {
    delete static_cast<ZolMiniStat *>(item);
}

void deleteFailedObj(void *item) {
    delete static_cast<ZolFailedObj *>(item);
}

// Appends a copy of every failed object of from to to.
void copyFailedObjects(LinkedList_t *from, LinkedList_t *to) {
    // The copies are deep because each list deletes its own entries. An object that cannot be
    // allocated or linked is skipped, so the target may end up with fewer entries than the source.
    for (llNode_t *n = from->head; n != nullptr; n = n->next) {
        auto *f = static_cast<ZolFailedObj *>(n->data);
        auto *copy = new (std::nothrow) ZolFailedObj(f->rc, f->msgNumber, f->objectName, f->messageText);
        if (copy == nullptr)
            continue;
        if (llInsertAtBottom(to, copy) == nullptr)
            delete copy;
    }
}

uint64_t addCarry(uint64_t total, uint64_t delta) {
    return total + delta; // unsigned 64-bit arithmetic carries across the halves
}

// The two object counters that a callback can also lower: their deltas are
// read as signed, and the total never goes below zero.
uint32_t addSigned(uint32_t total, uint32_t delta) {
    // A delta of 0xFFFFFFFF is read as -1: a total of 5 becomes 4, and a total of 0 stays 0. The
    // 64-bit sum leaves room to test both limits before narrowing.
    int64_t sum = static_cast<int64_t>(total) + static_cast<int32_t>(delta);
    if (sum < 0)
        return 0;
    if (sum > UINT32_MAX)
        return UINT32_MAX;
    return static_cast<uint32_t>(sum);
}

} // namespace

ZolMiniStat::ZolMiniStat()
    : taskletId(0), objectSize(0), fileSpace{}, highLevel{}, lowLevel{}, statusText{},
      percentDone(0), creating(0), showPercent(0), changeMask(0), objectKind(0),
      lastBackupCode(0) {}

ZolFailedObj::ZolFailedObj(uint32_t r, uint32_t number, const char *name, const char *text)
    : rc(r), msgNumber(number), objectName(name != nullptr ? StrDup(name) : nullptr),
      messageText(text != nullptr ? StrDup(text) : nullptr) {}

ZolFailedObj::~ZolFailedObj() {
    if (objectName != nullptr)
        VUD_FREE(objectName);
    if (messageText != nullptr)
        VUD_FREE(messageText);
}

// Either list may come out null when it cannot be made; ccIsValid reports that, and the methods
// that use the lists test for it.
ZolStatusBlock::ZolStatusBlock(cliFuncState_t kind, const char *name)
    : opKind(kind), taskName(nullptr), objectsAssigned(0), objectsInspected(0),
      objectsProcessed(0), objectsFailed(0), objectsFailedFlagged(0), objectsDeleted(0),
      elapsedClock{}, elapsedTime(0), transferTime(0), aggregateGauge(0), networkGauge(0),
      bytesTransferred(0), text1{}, text2{}, lanFreeUsed(0), lanFreeBytes{0, 0, 0, 0},
      bytesSent(0), objectsExpired(0), objectsUpdated(0), objectsRebound(0), journalObjects(0),
      bytesCompressed(0), bytesUncompressed(0), compressPercent(0), subfileStats(0),
      bytesSubfileBase(0), objectsSubfile(0), subfilePercent(0), forceFinalStats(0),
      recordSpare(0), cacheAdded(0), cacheExamined(0), cacheAddState(0), cacheExamineState(0),
      promptTime(0), lastMsgKind(0), miniStats(new_LinkedList(deleteMiniStat, 0)),
      failedObjects(new_LinkedList(deleteFailedObj, 0)), bytesInspected(0),
      dedupBytes{0, 0, 0, 0}, dedupRatio(0), totalReductionRatio(0), bytesTotal(0),
      dedupOption(0), startTime{}, updateTime{}, errMsgId(nullptr) {
    gettimeofday(&startTime, nullptr);
    updateTime = startTime;
    if ((kind == 0 || kind == 1 || kind == 25 || kind == 26) && psDeltaCompressSupported())
        subfileStats = 1;
    if (name != nullptr && name[0] != '\0')
        taskName = StrDup(name);
}

ZolStatusBlock::~ZolStatusBlock() {
    if (miniStats != nullptr)
        delete_LinkedList(miniStats);
    if (failedObjects != nullptr)
        delete_LinkedList(failedObjects);
    if (taskName != nullptr)
        VUD_FREE(taskName);
    if (errMsgId != nullptr)
        VUD_FREE(errMsgId);
}

// Reading and clearing happen under one hold of the tasklet's lock. Releasing it in between would
// lose whatever the tasklet counted after the read and before the clear.
void ZolStatusBlock::ccAddDeltaStats(ZolTaskletStatus *t) {
    t->ccLock();
    objectsAssigned += t->objectsAssigned;
    objectsInspected = addSigned(objectsInspected, t->objectsInspected);
    objectsProcessed = addSigned(objectsProcessed, t->objectsProcessed);
    objectsFailed += t->objectsFailed;
    objectsFailedFlagged += t->objectsFailedFlagged;
    objectsDeleted += t->objectsDeleted;
    objectsExpired += t->objectsExpired;
    objectsUpdated += t->objectsUpdated;
    objectsRebound += t->objectsRebound;
    journalObjects += t->journalObjects;
    objectsSubfile += t->objectsSubfile;
    cacheAdded += t->cacheAdded;
    cacheExamined += t->cacheExamined;
    // Times are summed over the tasklets, so with parallel workers transferTime can exceed the
    // elapsed time.
    transferTime += t->transferTime;
    promptTime += t->promptTime;
    bytesTransferred = addCarry(bytesTransferred, t->bytesTransferred);
    bytesInspected = addCarry(bytesInspected, t->bytesInspected);
    bytesSent = addCarry(bytesSent, t->bytesSent);
    bytesCompressed = addCarry(bytesCompressed, t->bytesCompressed);
    bytesUncompressed = addCarry(bytesUncompressed, t->bytesUncompressed);
    bytesSubfileBase = addCarry(bytesSubfileBase, t->bytesSubfileBase);
    bytesTotal = addCarry(bytesTotal, t->bytesTotal);
    for (int i = 0; i < 4; i++) {
        lanFreeBytes[i] = addCarry(lanFreeBytes[i], t->lanFreeBytes[i]);
        dedupBytes[i] = addCarry(dedupBytes[i], t->dedupBytes[i]);
    }
    // The two states are replaced, not added, so the tasklet folded in last determines them.
    cacheAddState = t->cacheAddState;
    cacheExamineState = t->cacheExamineState;
    t->ccClearDeltas();
    t->ccUnlock();
}

int32_t ZolStatusBlock::ccCalcGeneralStats() {
    gettimeofday(&updateTime, nullptr);
    long long seconds = static_cast<long long>(updateTime.tv_sec);
    if (updateTime.tv_sec < startTime.tv_sec)
        seconds += 24 * 3600; // the clock was set back
    double elapsed = static_cast<double>(seconds - startTime.tv_sec) * 1000000.0 +
                     static_cast<double>(updateTime.tv_usec - startTime.tv_usec);
    // Still negative when the clock went back by more than a day, or by less than a second within
    // the same second.
    if (elapsed < 0)
        elapsed = 0;
    unsigned long long whole = static_cast<unsigned long long>(elapsed / 1000000.0);
    // The fields are single bytes, hence the cap on hours. 7325 seconds become 2 hours, 2 minutes
    // and 5 seconds.
    elapsedClock.hour = static_cast<unsigned char>(whole / 3600 > 255 ? 255 : whole / 3600);
    elapsedClock.minute = static_cast<unsigned char>(whole % 3600 / 60);
    elapsedClock.second = static_cast<unsigned char>(whole % 60);
    // Time spent waiting at prompts is taken out here but remains in elapsedClock, so the two can
    // differ.
    elapsedTime = elapsed - promptTime;

    // Deduplication figures take precedence when there are any: 1000 bytes before compression and
    // 400 after give 100 - 40 = 60 percent. Data that grew gives a negative percentage.
    if (dedupBytes[0] != 0) {
        dedupRatio = zolRatio(dedupBytes[0], dedupBytes[1]);
        if (dedupBytes[2] != 0 && dedupBytes[3] != 0)
            compressPercent = 100 - static_cast<int32_t>(zolPercent(dedupBytes[3], dedupBytes[2]));
        else
            compressPercent = 0;
    } else {
        // Without this test, a zero count would make zolPercent return 0 and show a compression of
        // 100 percent.
        if (bytesCompressed != 0)
            compressPercent =
                100 - static_cast<int32_t>(zolPercent(bytesCompressed, bytesUncompressed));
        else
            compressPercent = 0;
        dedupRatio = 0;
    }

    // These kinds measure against the compressed bytes when those are fewer than the transferred
    // ones: 1000 inspected, 400 transferred and 200 compressed give 8000, or 80.00 percent. Taking
    // the larger value as the base gives 0 when nothing was saved.
    if ((opKind == 14 || opKind == 15 || opKind == 21) && bytesCompressed > 0 &&
        bytesCompressed < bytesTransferred)
        totalReductionRatio =
            zolRatio(bytesInspected > bytesCompressed ? bytesInspected : bytesCompressed,
                     bytesCompressed);
    else if (bytesTransferred == 0 && bytesUncompressed != 0)
        totalReductionRatio = 0;
    else
        totalReductionRatio =
            zolRatio(bytesInspected > bytesTransferred ? bytesInspected : bytesTransferred,
                     bytesTransferred);

    // A base of 0 makes zolPercent return 100, so the reduction is 0 when no subfile data was
    // counted.
    subfilePercent = 100 - static_cast<int32_t>(zolPercent(bytesUncompressed, bytesSubfileBase));
    // Both gauges use the same bytes: this one over the summed transfer time, the next over the
    // elapsed time without prompts.
    networkGauge = zolGauge(zolRate(bytesTransferred, transferTime));
    aggregateGauge = zolGauge(zolRate(bytesTransferred, elapsedTime));
    return aggregateGauge;
}

// The list keeps ownership of the returned record, which stays valid until ccDeleteMiniStat or the
// end of the block. Null means that no record could be made.
ZolMiniStat *ZolStatusBlock::ccAddMiniStat() {
    if (miniStats == nullptr)
        return nullptr;
    auto *stat = new (std::nothrow) ZolMiniStat();
    if (stat == nullptr)
        return nullptr;
    if (llInsertAtBottom(miniStats, stat) == nullptr) {
        delete stat;
        return nullptr;
    }
    return stat;
}

void ZolStatusBlock::ccDeleteMiniStat(ZolMiniStat *stat) {
    if (miniStats == nullptr || stat == nullptr)
        return;
    // Searching by pointer means that a record which is not in the list is ignored, not deleted.
    llNode_t *node = llFindItem(miniStats, stat, ListSearchForPointer);
    if (node != nullptr)
        llDeleteItem(miniStats, node); // the list's destructor deletes the record
}

// Records the object for the report without touching objectsFailed, which comes from the tasklet
// deltas. Three return codes are left out, and when memory runs out the entry is dropped without
// notice to the caller.
void ZolStatusBlock::ccAddFailure(cliFuncState_t kind, uint32_t rc, uint32_t msgNumber,
                                  const char *fs, const char *hl, const char *ll) {
    if (rc == 153 || rc == 159 || rc == 185 || failedObjects == nullptr)
        return;
    const char *prefix = fs != nullptr ? strCheckRoot(fs, hl) : "";
    if (prefix == nullptr)
        prefix = "";
    const char *h = hl != nullptr ? hl : "";
    const char *l = ll != nullptr ? ll : "";

    char *name;
    if (kind == 14 || kind == 15 || kind == 21 || kind == 22) {
        name = StrDup(fs != nullptr ? fs : "");
    } else {
        size_t length = strlen(prefix) + strlen(h) + strlen(l);
        name = static_cast<char *>(VUD_MALLOC(static_cast<unsigned>(length + 1)));
        if (name != nullptr) {
            strcpy(name, prefix);
            strcat(name, h);
            strcat(name, l);
        }
    }
    if (name == nullptr)
        return;
    // Limits the stored name to 2303 characters: one of 3000 keeps its first 2300 and gets three
    // dots. The message text below is built from the separate parts, so this cut does not affect
    // it.
    if (strlen(name) >= 2304)
        strcpy(name + 2300, "...");

    char *text = nullptr;
    nlMessage(&text, msgNumber, prefix, h, l);
    if (text != nullptr) {
        auto *failed = new (std::nothrow) ZolFailedObj(rc, msgNumber, name, text);
        // The order of the tests matters: insertion is tried after both texts are known to be
        // present, and the delete runs just for an object that did not get into the list.
        if (failed != nullptr && (failed->objectName == nullptr || failed->messageText == nullptr ||
                                  llInsertAtBottom(failedObjects, failed) == nullptr))
            delete failed;
        // The failed object holds its own duplicates, so the local text and name are released in
        // either case.
        VUD_FREE(text);
    }
    VUD_FREE(name);
}

// The old id is freed before the new one is copied, so id must not be the pointer that
// ccGetErrMsgId returned. Null clears the id.
void ZolStatusBlock::ccSetErrMsgId(const char *id) {
    if (errMsgId != nullptr) {
        VUD_FREE(errMsgId);
        errMsgId = nullptr;
    }
    if (id != nullptr)
        errMsgId = StrDup(id);
}

// Overwrites the totals instead of adding to them. Derived percentages and gauges keep their old
// values until ccCalcGeneralStats runs, which also replaces the elapsed times set here.
void ZolStatusBlock::ccSetStat(StatusBlock *r) {
    objectsAssigned = r->objectsAssigned;
    objectsInspected = r->objectsInspected;
    objectsProcessed = r->objectsProcessed;
    objectsFailed = r->objectsFailed;
    objectsDeleted = r->objectsDeleted;
    elapsedClock = r->elapsedClock;
    elapsedTime = r->elapsedTime;
    transferTime = r->transferTime;
    bytesTransferred = r->bytesTransferred;
    bytesInspected = r->bytesInspected;
    memcpy(text1, r->text1, sizeof text1);
    // The record comes from outside the task, so termination is enforced here and not assumed.
    text1[sizeof text1 - 1] = '\0';
    memcpy(text2, r->text2, sizeof text2);
    text2[sizeof text2 - 1] = '\0';
    memcpy(lanFreeBytes, r->lanFreeBytes, sizeof lanFreeBytes);
    bytesSent = r->bytesSent;
    objectsExpired = r->objectsExpired;
    objectsUpdated = r->objectsUpdated;
    objectsRebound = r->objectsRebound;
    journalObjects = r->journalObjects;
    bytesCompressed = r->bytesCompressed;
    bytesUncompressed = r->bytesUncompressed;
    bytesSubfileBase = r->bytesSubfileBase;
    objectsSubfile = r->objectsSubfile;
    recordSpare = r->recordSpare;
    cacheAdded = r->cacheAdded;
    cacheExamined = r->cacheExamined;
    cacheAddState = r->cacheAddState;
    cacheExamineState = r->cacheExamineState;
    // The record has room for the first pair; the compression pair in elements 2 and 3 keeps the
    // block's own values.
    dedupBytes[0] = r->dedupBytes[0];
    dedupBytes[1] = r->dedupBytes[1];
    promptTime = r->promptTime;
    if (r->failedObjects != nullptr) {
        // The failed objects are appended to those already in the block. The record's list is then
        // deleted and its pointer cleared, so the caller must not use the entries afterwards.
        if (failedObjects != nullptr)
            copyFailedObjects(r->failedObjects, failedObjects);
        delete_LinkedList(r->failedObjects);
        r->failedObjects = nullptr;
    }
}

void ZolStatusBlock::ccGetStat(StatusBlock *r) {
    r->objectsAssigned = objectsAssigned;
    r->objectsInspected = objectsInspected;
    r->objectsProcessed = objectsProcessed;
    r->objectsFailed = objectsFailed;
    r->objectsDeleted = objectsDeleted;
    r->elapsedClock = elapsedClock;
    r->pad = 0;
    r->elapsedTime = elapsedTime;
    r->transferTime = transferTime;
    r->bytesTransferred = bytesTransferred;
    r->bytesInspected = bytesInspected;
    memcpy(r->text1, text1, sizeof r->text1);
    memcpy(r->text2, text2, sizeof r->text2);
    memcpy(r->lanFreeBytes, lanFreeBytes, sizeof r->lanFreeBytes);
    r->bytesSent = bytesSent;
    r->objectsExpired = objectsExpired;
    r->objectsUpdated = objectsUpdated;
    r->objectsRebound = objectsRebound;
    r->journalObjects = journalObjects;
    r->bytesCompressed = bytesCompressed;
    r->bytesUncompressed = bytesUncompressed;
    r->bytesSubfileBase = bytesSubfileBase;
    r->objectsSubfile = objectsSubfile;
    r->recordSpare = recordSpare;
    r->cacheAdded = cacheAdded;
    r->cacheExamined = cacheExamined;
    r->cacheAddState = cacheAddState;
    r->cacheExamineState = cacheExamineState;
    r->dedupBytes[0] = dedupBytes[0];
    r->dedupBytes[1] = dedupBytes[1];
    r->promptTime = promptTime;
    // The record's pointer must be null or a valid list on entry. Counters are overwritten but
    // failures are appended, so a second call with the same record lists them twice. The list
    // stays with the record until ccSetStat consumes it or its holder deletes it.
    if (r->failedObjects == nullptr)
        r->failedObjects = new_LinkedList(deleteFailedObj, 0);
    if (r->failedObjects != nullptr && failedObjects != nullptr)
        copyFailedObjects(failedObjects, r->failedObjects);
}

// The default returns 140 without writing to the message, so a question put to an output object
// that does not override this gets no answer.
int ZolStatusOutput::ccStatusOutput(ZolStatusBlock *, ZolTaskletMsg *) {
    return 140;
}

int ZolStatusOutput::ccPeriodicUpdate(ZolStatusBlock *) {
    return 140;
}

void ZolStatusOutput::ccActionComplete(ZolStatusBlock *) {}
