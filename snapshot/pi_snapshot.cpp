/*
 * Drives volume snapshots through the entry table of a loaded plug-in. A volume's snapControl
 * record sits in the driver's list, and its state moves from initialised through pre-start,
 * started and post-start to ended and terminated; the methods test that state and expect to be
 * called in this order. After a start, a watch thread polls the plug-in and reports a failure to
 * the callback routine. Driver and thread share the record through a reference count and atomic
 * fields. Results of the plug-in are translated into the client's own codes before they are
 * returned.
 */
#include "snapshot/pi_snapshot.h"

#include <cstring>
#include <functional>
#include <new>

#include "backup/txn_block.h"
#include "fileio/file_spec.h"
#include "foundation/dates.h"
#include "foundation/guarded_memory.h"
#include "foundation/strings.h"
#include "messages/messages.h"
#include "messages/trace.h"
#include "platform/console_keys.h"
#include "platform/fixed_answers.h"
#include "platform/thread_manager.h"
#include "session/session_check.h"
#include "session/session_object.h"
#include "taskstatus/plugin_records.h"
#include "taskstatus/snap_volume_list.h"
#include "vserver/core/anchor.h"

static const char trSrcFile[] = __FILE_NAME__;

// What a snapshot record shares with its callback thread.
struct snapCbShared {
    int refs;          // the list's reference and the thread's
    int detached;      // set once the record has left the list: no more reports
    MutexDesc *lock;   // guards detached and the thread's report
};

namespace {

void freeIf(void *p) {
    if (p != nullptr)
        VUD_FREE(p);
}

// The watch thread and the driver's methods use cbRc, cbRunning and snapState without a common
// mutex, so these fields go through acquire loads and release stores. With a plain read, a loop
// such as the wait in terminateSnapshot might not see the other thread's change.
int loadInt(const int *p) {
    return __atomic_load_n(p, __ATOMIC_ACQUIRE);
}
void storeInt(int *p, int v) {
    __atomic_store_n(p, v, __ATOMIC_RELEASE);
}
uint8_t loadState(const snapControl *c) {
    return __atomic_load_n(&c->snapState, __ATOMIC_ACQUIRE);
}
void setState(snapControl *c, uint8_t state) {
    __atomic_store_n(&c->snapState, state, __ATOMIC_RELEASE);
}

// backupRequestor is not freed because the record does not own it: copyOptions leaves it null, and
// the set options of initializeSnapshotSet carry the caller's pointer.
void freeOptions(zimSnapshotOptions_t *o) {
    if (o == nullptr)
        return;
    freeIf(o->cacheLocation);
    freeIf(o->preSnapCmd);
    freeIf(o->postSnapCmd);
    freeIf(o);
}

// Frees the record and what it owns.
void freeControl(snapControl *c) {
    if (c->volNode != nullptr)
        freeSnapList(c->volNode, 1);
    freeOptions(c->snapOptions);
    freeIf(c->virtualVolume);
    freeIf(c->startName1);
    freeIf(c->startName2);
    freeIf(c->startName3);
    if (c->cbShared != nullptr) {
        if (c->cbShared->lock != nullptr)
            pkDestroyMutex(c->cbShared->lock);
        freeIf(c->cbShared);
    }
    freeIf(c);
}

// Drops one reference; the last one frees the record.
void releaseControl(snapControl *c) {
    // Either side can be the last one. A thread that outlasts the wait in terminateSnapshot may
    // free the record long after the list has dropped it. The caller must not touch c after this
    // call.
    if (__atomic_sub_fetch(&c->cbShared->refs, 1, __ATOMIC_ACQ_REL) == 0)
        freeControl(c);
}

// A new zeroed record with its shared block (one reference, the list's).
snapControl *newControl() {
    snapControl *c = static_cast<snapControl *>(VUD_CALLOC(1, sizeof(snapControl)));
    if (c == nullptr)
        return nullptr;
    c->cbShared = static_cast<snapCbShared *>(VUD_CALLOC(1, sizeof(snapCbShared)));
    // Block and lock are tested together, so a record is handed out with both or not at all.
    // CleanSnapControl and reportWatchFailure rely on that and use them without a null test.
    if (c->cbShared == nullptr || (c->cbShared->lock = pkCreateMutex()) == nullptr) {
        freeIf(c->cbShared);
        freeIf(c);
        return nullptr;
    }
    c->cbShared->refs = 1;
    return c;
}

const char *srcVolumeOf(const snapControl *c) {
    return c != nullptr && c->volNode != nullptr && c->volNode->srcVolume != nullptr
               ? c->volNode->srcVolume
               : "";
}

// The options record handed to the plug-in, with the handles of its texts
// registered for the length of the call.
struct OptionsRecord {
    uint8_t rec[SNAPOPT_SIZE] = {};
    uint32_t handles[4] = {};

    // With null options the record stays all zero. The object has to live until the plug-in call
    // has returned, since its destructor withdraws the handles that the record refers to; the
    // callers therefore build it in the scope of the call.
    explicit OptionsRecord(const zimSnapshotOptions_t *o) {
        if (o == nullptr)
            return;
        piRecPut16(rec, SNAPOPT_VERSION, o->version);
        piRecPut32(rec, SNAPOPT_CACHE_SIZE, o->cacheSize);
        handles[0] = piRecHandle(o->cacheLocation);
        handles[1] = piRecHandle(o->preSnapCmd);
        handles[2] = piRecHandle(o->postSnapCmd);
        handles[3] = piRecHandle(o->backupRequestor);
        piRecPut32(rec, SNAPOPT_CACHE_LOCATION, handles[0]);
        piRecPut32(rec, SNAPOPT_PRE_CMD, handles[1]);
        piRecPut32(rec, SNAPOPT_POST_CMD, handles[2]);
        piRecPut32(rec, SNAPOPT_IDLE_WAIT, o->fsIdleWait);
        piRecPut32(rec, SNAPOPT_IDLE_WAIT_MIN, o->fsIdleWaitMin);
        piRecPut32(rec, SNAPOPT_IDLE_MIN_SET, o->fsIdleMinSet);
        piRecPut32(rec, SNAPOPT_IDLE_RETRIES, o->fsIdleRetries);
        piRecPut32(rec, SNAPOPT_TYPE, o->snapshotType);
        piRecPut32(rec, SNAPOPT_REQUESTOR, handles[3]);
        piRecPut32(rec, SNAPOPT_SYSTEM_PROVIDER, o->useSystemProvider);
    }
    ~OptionsRecord() {
        for (uint32_t h : handles)
            piRecRelease(h);
    }
    OptionsRecord(const OptionsRecord &) = delete;
    OptionsRecord &operator=(const OptionsRecord &) = delete;
};

// The driver's copy of the caller's options: every member but the
// requestor and the system-provider flag.
int copyOptions(const zimSnapshotOptions_t *from, zimSnapshotOptions_t **to) {
    zimSnapshotOptions_t *o =
        static_cast<zimSnapshotOptions_t *>(VUD_CALLOC(1, sizeof(zimSnapshotOptions_t)));
    if (o == nullptr)
        return 102;
    o->version = from->version;
    o->cacheSize = from->cacheSize;
    o->fsIdleWait = from->fsIdleWait;
    o->fsIdleWaitMin = from->fsIdleWaitMin;
    o->fsIdleMinSet = from->fsIdleMinSet;
    o->fsIdleRetries = from->fsIdleRetries;
    o->snapshotType = from->snapshotType;
    // A failed copy is noted and not acted on at once, so that a single freeOptions below cleans
    // up whatever was made. On 102 the caller's pointer is left as it was.
    bool ok = true;
    if (from->cacheLocation != nullptr && (o->cacheLocation = StrDup(from->cacheLocation)) == nullptr)
        ok = false;
    if (from->preSnapCmd != nullptr && (o->preSnapCmd = StrDup(from->preSnapCmd)) == nullptr)
        ok = false;
    if (from->postSnapCmd != nullptr && (o->postSnapCmd = StrDup(from->postSnapCmd)) == nullptr)
        ok = false;
    if (!ok) {
        freeOptions(o);
        return 102;
    }
    *to = o;
    return 0;
}

const char *providerName(uint8_t id) {
    switch (id) {
    case 1: return "PRUA";
    case 2: return "LINUX LVM";
    case 3: return "VSS";
    case 6: return "ULB KOLFS2";
    case 13: return "NONE";
    default: return "Unknown";
    }
}

// A field of an action record: offset and size in bytes.
struct Field {
    size_t off;
    size_t size;
};
// The tables name the bytes that are copied; the gaps between the fields are left as they are in
// the target. kIn0, for example, moves bytes 0-1, 8-11 and 28-31, ten in all, and kOut015 covers
// 0-31 without 1-3.
const Field kIn0[] = {{0, 2}, {8, 4}, {28, 4}};
const Field kIn15[] = {{0, 2},  {4, 4},  {8, 4},  {12, 4}, {16, 8}, {24, 4}, {28, 4}, {32, 4},
                       {36, 4}, {40, 4}, {44, 1}, {48, 4}, {52, 4}, {56, 4}, {60, 4}, {64, 4}};
const Field kOut015[] = {{0, 1}, {4, 4}, {8, 8}, {16, 4}, {20, 4}, {24, 4}, {28, 4}};
const Field kIn3[] = {{0, 4}, {4, 4}, {8, 4}};
const Field kOut3[] = {{0, 2}, {4, 4}, {8, 4}, {12, 4}, {16, 4}, {20, 4}, {24, 4}};

template <size_t N>
void copyFields(uint8_t *to, const uint8_t *from, const Field (&fields)[N]) {
    for (const Field &f : fields)
        memcpy(to + f.off, from + f.off, f.size);
}

// The argument of a callback thread.
struct CbArgument {
    zimSnapshotStatusCallback_t statusEntry;
    snapControl *control; // holds a reference
    // Routine, tasklet and session are taken from the callback bundle when the thread is started.
    // A later setCallBackRoutine or prepareCallBack does not reach a watch that is already
    // running.
    piCallBackRoutine_t routine;
    void *tasklet;
    Sess_o *sess;
};

// Reports a failure the watch saw, unless the record has left the list
// (its tasklet may be gone by then).
void reportWatchFailure(const CbArgument &a, int code) {
    snapCbShared *shared = a.control->cbShared;
    // The lock is held for the whole report. CleanSnapControl thus waits for a report under way,
    // and once it has set detached no new one begins.
    pkAcquireMutex(shared->lock);
    if (!shared->detached && a.routine != nullptr) {
        TxnBlock block{};
        block.txnType = 1;
        block.retries = 0;
        block.fileSpec = fmNewFileSpec(srcVolumeOf(a.control), "", "");
        block.txnRc = code;
        if (a.sess != nullptr) {
            // The session lock is taken inside the record's lock. Code that holds the session lock
            // must therefore not remove a record from the list, or the two threads could wait for
            // each other.
            a.sess->sessLock(GETLOCK);
            CheckSession(a.sess, SESS_NO_POLICY);
        }
        a.routine(TXN_CB_FAILED, &block, a.tasklet);
        if (a.sess != nullptr)
            a.sess->sessLock(FREELOCK);
        if (block.fileSpec != nullptr)
            fmDeleteFileSpec(block.fileSpec);
    }
    pkReleaseMutex(shared->lock);
}

int snapshotCallBack(void *argument) {
    // The argument block is copied to the stack and freed at once. What the thread still owns is
    // its reference to the record, which has to be dropped on both ways out of the loop.
    CbArgument a = *static_cast<CbArgument *>(argument);
    freeIf(argument);
    snapControl *c = a.control;
    int result = 0;
    // The watch asks again while the snapshot is active; a plug-in that
    // answers at once is asked less and less often, up to once a second.
    int pauseMs = 0;
    for (;;) {
        storeInt(&c->cbRunning, 1);
        storeInt(&c->cbRc, 0);
        snapStatusRecord_t status{};
        status.version = 1;
        // Ending, cancelling or terminating the snapshot stops the watch through this test. It is
        // reached again only after the current status call and pause, so the watch may need that
        // call plus up to a second to notice.
        if (loadState(c) > SNAP_STATE_POST_DONE)
            break;
        int rc1 = ZolPISnapshot::mapSnapshotRc(a.statusEntry(c->snapHandle, &status));
        int rc2 = ZolPISnapshot::mapSnapshotRc(static_cast<int32_t>(status.rc));
        // A failure of the call itself goes before the code the plug-in left in the status record.
        // A call result of 0 with a status.rc of 4, for example, gives 652.
        int code = rc1 != 0 ? rc1 : rc2;
        if (code != 0) {
            TRACE(TR_SNAPSHOT, "SnapshotCallBack(): the watch of %s failed with %d.\n",
                  srcVolumeOf(c), code);
            reportWatchFailure(a, code);
            int expected = 0;
            // The code is stored only while cbRc is still 0, so that a value already there is not
            // overwritten.
            __atomic_compare_exchange_n(&c->cbRc, &expected, code, false, __ATOMIC_ACQ_REL,
                                        __ATOMIC_ACQUIRE);
            result = code;
            // The flag has to fall before the reference is dropped, because releaseControl may
            // free the record. terminateSnapshot waits for this 0.
            storeInt(&c->cbRunning, 0);
            releaseControl(c);
            return result;
        }
        if (status.status != 0)
            break;
        if (pauseMs > 0)
            psThreadDelay(pauseMs);
        // The first answer is followed by no pause, the next ones by 10, 20, 40, 80, 160, 320 and
        // 640 ms; doubling again would give 1280, so from there on it is 1000.
        pauseMs = pauseMs == 0 ? 10 : (pauseMs * 2 > 1000 ? 1000 : pauseMs * 2);
    }
    storeInt(&c->cbRc, 0);
    storeInt(&c->cbRunning, 0);
    releaseControl(c);
    return result;
}

// Adapts the watch to psThreadCreate, which takes a start routine returning a pointer. The result
// is dropped; the outcome of the watch is in cbRc.
void *snapshotCallBackThread(void *argument) {
    snapshotCallBack(argument);
    return nullptr;
}

} // namespace

// ---------------------------------------------------------------------------
// Compare classes

int ZolPISnapshotHandleCompare::ccCompare(void *item, void *key) {
    // Gives 0 for the same handle, 2 when the wanted one is larger and 1 when it is smaller: have
    // 5 and want 9 gives 2.
    uint32_t have = static_cast<snapControl *>(item)->snapHandle;
    uint32_t want = *static_cast<uint32_t *>(key);
    if (have == want)
        return 0;
    return want > have ? 2 : 1;
}

int ZolPISnapshotVolNameCompare::ccCompare(void *item, void *key) {
    snapControl *c = static_cast<snapControl *>(item);
    // A record without a volume name matches no key. Unequal names give 2 in either direction, so
    // this class serves for finding and not for sorting.
    if (c->volNode == nullptr || c->volNode->srcVolume == nullptr)
        return 2;
    return strcmp(c->volNode->srcVolume, static_cast<const char *>(key)) == 0 ? 0 : 2;
}

int ZolPISnapshotVMPVolNameCompare::ccCompare(void *item, void *key) {
    snapControl *c = static_cast<snapControl *>(item);
    if (c->volNode == nullptr)
        return 2;
    // vmpName takes precedence: a volume that has one is compared by it alone, and srcVolume
    // serves only when it is null.
    const char *name = c->volNode->vmpName != nullptr ? c->volNode->vmpName : c->volNode->srcVolume;
    if (name == nullptr)
        return 2;
    return strcmp(name, static_cast<const char *>(key)) == 0 ? 0 : 2;
}

// ---------------------------------------------------------------------------
// Construction and plug-in selection

ZolPISnapshot::ZolPISnapshot() {
    jnlVolList = new_LinkedList(StandardFreeDestructor, 0);
    // The test flags replace the pause and the number of retries used when the plug-in answers 29.
    // maxRetries takes the low 8 bits of its number, so 300 would become 44.
    if (TEST_SETVSSDELAY.set)
        retryDelay = static_cast<uint32_t>(TEST_SETVSSDELAY.number);
    if (TEST_SETVSSMAXRETRY.set)
        maxRetries = static_cast<uint8_t>(TEST_SETVSSMAXRETRY.number);
}

ZolPISnapshot::~ZolPISnapshot() {
    // The snapshots have to be stopped here and not in the base destructor: stopping them needs
    // the plug-in's entries, and the base release destroys the plug-in object first.
    if (jnlVolList != nullptr)
        delete_LinkedList(jnlVolList);
    jnlVolList = nullptr;
    ReleaseResources();
}

void ZolPISnapshot::ReleaseResources() {
    // Handle 0 stands for the whole list, and the forced stop overrides the use counts of the
    // records.
    shutdownSnapshot(0, 1, 0);
}

int ZolPISnapshot::matchPluginCriteria(void *requested, void *available) {
    if (requested == nullptr || available == nullptr)
        return 0;
    // Both blocks are copied into locals, so neither of them needs the alignment of the structure.
    snapPluginCriteria r, a;
    memcpy(&r, requested, sizeof r);
    memcpy(&a, available, sizeof a);
    if (r.stVersion != a.stVersion)
        return 0;
    // The version must be equal, but a requested 0 for stack position or provider accepts any
    // value.
    if (r.stackPos != 0 && r.stackPos != a.stackPos)
        return 0;
    if (r.snapProvider != 0 && r.snapProvider != a.snapProvider)
        return 0;
    // Every requested bit must be available, while extra available bits do no harm. A request of
    // 0x5 fits 0x7, since 5 & 7 is 5; a request of 0x9 does not, since 9 & 7 is 1.
    if ((r.funcMap & a.funcMap) != r.funcMap || (r.fsMap & a.fsMap) != r.fsMap)
        return 0;
    return 1;
}

void *ZolPISnapshot::copyPluginCriteria(void *criteria) {
    if (criteria == nullptr)
        return nullptr;
    void *copy = VUD_MALLOC(sizeof(snapPluginCriteria));
    if (copy != nullptr)
        memcpy(copy, criteria, sizeof(snapPluginCriteria));
    return copy;
}

void ZolPISnapshot::cleanUpPluginInfo(void *item) {
    if (item == nullptr)
        return;
    pluginInfo *pi = static_cast<pluginInfo *>(item);
    freeIf(pi->criteria);
    freeIf(pi);
}

snapControl *ZolPISnapshot::newSnapControl() {
    return newControl();
}

void ZolPISnapshot::CleanSnapControl(void *item) {
    if (item == nullptr)
        return;
    snapControl *c = static_cast<snapControl *>(item);
    // This is the list's destructor for its records. Setting detached under the lock lets a report
    // in progress finish and silences a watch that lives on. The record itself goes with the last
    // reference, which may be the thread's.
    pkAcquireMutex(c->cbShared->lock);
    c->cbShared->detached = 1;
    pkReleaseMutex(c->cbShared->lock);
    releaseControl(c);
}

int ZolPISnapshot::mapSnapshotRc(int pluginRc) {
    // 0 and 9 both count as success, and a code not listed, such as 5 or 29, becomes 653. Code
    // that must recognise a raw value, like the retries on 29, has to test it before mapping. A
    // mapped value must not be passed in again: 651 would come out as 653.
    switch (pluginRc) {
    case 0:
    case 9: return 0;
    case 1: return 102;
    case 2: return 109;
    case 3: return 651;
    case 4: return 652;
    case 6: return 654;
    case 7: return 659;
    case 8: return 660;
    case 13: return 661;
    case 14: return 656;
    case 15: return 657;
    case 16: return 658;
    case 17: return 655;
    case 18: return 662;
    case 19: return 663;
    case 21: return 671;
    case 22: return 673;
    case 26: return 675;
    case 27: return 676;
    case 28: return 677;
    case 32: return 650;
    case 33: return 6122;
    case 34: return 679;
    case 35: return 680;
    case 36: return 681;
    case 4004: return 4004;
    case -1: return -1;
    default: return 653;
    }
}

void *ZolPISnapshot::entry(unsigned slot) const {
    // Null stands for a missing plug-in object, a slot outside the table or an empty slot, so a
    // caller has to test the result before calling it. The cast to a function type must fit the
    // slot; the compiler cannot check that.
    return pluginObj != nullptr && slot < PI_ENTRY_SLOTS ? pluginObj->entries[slot] : nullptr;
}

int ZolPISnapshot::init(unsigned short handle, void *appData, void *initOut) {
    lock();
    if (initialized)
        return returnUnlocked(0);
    piType = PI_TYPE_SNAPSHOT;
    if (!isPISupported())
        return returnUnlocked(4005);
    // With CleanSnapControl as the list's destructor, deleting an item drops the list's reference
    // and does not free the record outright. The list survives a failed load and is used again by
    // the next try.
    if (piListP == nullptr) {
        piListP = new (std::nothrow) JyxcgLinkedList(CleanSnapControl);
        if (piListP == nullptr)
            return returnUnlocked(102);
    }
    uint8_t out[SNAPINIT_OUT_SIZE] = {};
    if (pluginObj == nullptr) {
        uint8_t in[SNAPINIT_IN_SIZE] = {};
        uint32_t utilHandle = piRecHandle(ClientUtilP);
        uint32_t appHandle = piRecHandle(appData);
        piRecPut16(in, 0, 1);
        piRecPut32(in, SNAPINIT_IN_UTIL, utilHandle);
        piRecPut32(in, SNAPINIT_IN_APP, appHandle);
        piRecPut16(out, 0, 1);
        int rc = 0;
        pluginObj = new_PiObj(getPiGlobalTableHandle(), handle, reinterpret_cast<piInitIn_t *>(in),
                              reinterpret_cast<piInitOut_t *>(out), &rc);
        piRecRelease(utilHandle);
        piRecRelease(appHandle);
        if (pluginObj == nullptr || rc != 0) {
            TRACE(TR_SNAPSHOT, "ZolPISnapshot::init(): new_PiObj() gave rc %d.\n", rc);
            if (pluginObj != nullptr)
                destroy_PiObj(pluginObj);
            pluginObj = nullptr;
            // A missing object with rc 0 is treated as plug-in code 1, which maps to 102, so a
            // failed load cannot be returned as success.
            return returnUnlocked(mapSnapshotRc(rc != 0 ? rc : 1));
        }
    }
    // initOut must have room for SNAPINIT_OUT_SIZE bytes. It is left untouched when init fails or
    // when the driver was already initialised.
    if (initOut != nullptr)
        memcpy(initOut, out, SNAPINIT_OUT_SIZE);
    initialized = 1;
    return returnUnlocked(0);
}

// ---------------------------------------------------------------------------
// Reports

int ZolPISnapshot::report83(uint32_t kind, uint32_t value, const char *text) {
    // Without a routine the report is dropped and counts as 0. Otherwise the routine gets a copy
    // of the text that is freed as soon as it returns; a routine that needs the text longer must
    // copy it.
    if (callBackP == nullptr || callBackP->callBackRoutine == nullptr)
        return 0;
    txnStatusReport_t status{};
    status.statusKind = kind;
    status.statusValue = value;
    char *copy = text != nullptr ? StrDup(text) : nullptr;
    status.statusText = copy;
    int rc = callBackP->callBackRoutine(TXN_CB_STATUS, &status, callBackP->tasklet);
    freeIf(copy);
    return rc;
}

void ZolPISnapshot::logPluginError(const char *function, unsigned handle, int rc) {
    // The result of the query is not looked at. The block starts zeroed, so when the query is
    // refused before it reaches the plug-in, the message simply carries an empty text. The last
    // byte is set in case the plug-in fills the whole field.
    zimSnapshotErrorInfo_t info{};
    getSnapshotErrorInfo(handle, &info);
    info.text[sizeof info.text - 1] = '\0';
    char *text = nullptr;
    nlMessage(&text, 5250, function, info.text, rc, trSrcFile, __LINE__);
    if (text != nullptr) {
        LogMsg(text);
        freeIf(text);
    }
}

// ---------------------------------------------------------------------------
// Snapshots

snapControl *ZolPISnapshot::findByHandle(unsigned handle) {
    ZolPISnapshotHandleCompare cmp;
    uint32_t key = handle;
    return static_cast<snapControl *>(findListItem(&key, &cmp));
}

int ZolPISnapshot::initializeSnapshot(zimSnapVolumeList_t *volList, zimSnapshotOptions_t *options,
                                      unsigned *snapHandle) {
    if (volList == nullptr || options == nullptr || snapHandle == nullptr)
        return 109;
    if (!initialized || pluginObj == nullptr)
        return 115;
    // The record belongs to this method until addListItem succeeds, and until then it is freed
    // with freeControl. Afterwards the list owns it, and it has to be removed through delListItem.
    snapControl *c = newControl();
    if (c == nullptr)
        return 102;
    int rc = CopySnapList(volList, &c->volNode, 0);
    if (rc == 0)
        rc = copyOptions(options, &c->snapOptions);
    if (rc != 0) {
        freeControl(c);
        return rc;
    }
    const char *volume = srcVolumeOf(c);
    ZolPISnapshotVolNameCompare byName;
    lock();
    // A source volume has one record here. If the old one is not yet terminated, the new request
    // is refused with -1. A terminated one is replaced after a pause of a second, during which the
    // driver's mutex stays held.
    snapControl *old = static_cast<snapControl *>(findListItem(const_cast<char *>(volume), &byName));
    if (old != nullptr) {
        if (loadState(old) != SNAP_STATE_TERMINATED) {
            TRACE(TR_SNAPSHOT, "initializeSnapshot(): a snapshot of %s is already active.\n", volume);
            freeControl(c);
            return returnUnlocked(-1);
        }
        psThreadDelay(1000);
        delListItem(const_cast<char *>(volume), &byName);
    }
    rc = addListItem(c);
    if (rc != 0) {
        freeControl(c);
        return returnUnlocked(rc);
    }
    auto initEntry = reinterpret_cast<zimInitializeSnapshot_t>(entry(SNAP_SLOT_INITIALIZE));
    uint32_t handle = 0;
    {
        OptionsRecord rec(c->snapOptions);
        // The third argument is 0 for a snapshot on its own; initializeSnapshotSet passes 1 and 2
        // in its two passes. A plug-in without this entry gives 115.
        rc = initEntry != nullptr ? mapSnapshotRc(initEntry(c->volNode, rec.rec, 0, &handle, 0)) : 115;
    }
    if (rc == 0) {
        setState(c, SNAP_STATE_INIT);
        c->snapHandle = handle;
        *snapHandle = handle;
        // cancelSnapshot passes this type to the plug-in. There is one value for the whole driver,
        // so the last successful call decides it.
        snapshotType = options->snapshotType;
    } else {
        // The search by name finds the new record, as an older one of that name was removed above.
        // Its memory goes with it, so volume must not be used after this line.
        delListItem(const_cast<char *>(volume), &byName);
    }
    return returnUnlocked(rc);
}

int ZolPISnapshot::initializeSnapshotSet(void *backupRequestor, unsigned *setHandleP) {
    if (!initialized || pluginObj == nullptr)
        return 113;
    lock();
    if (snapSetState == SNAP_STATE_INIT) {
        TRACE(TR_SNAPSHOT, "initializeSnapshotSet(): SnapSet already init; continuing.\n");
        return returnUnlocked(0);
    }
    if (piListP == nullptr || piListP->GetNumItems() == 0)
        return returnUnlocked(113);
    uint32_t localSet = 0;
    uint32_t *setHandle = setHandleP != nullptr ? setHandleP : &localSet;

    // Repeats a call while the plug-in answers 29, with a report before each pause. With
    // maxRetries at 3 the call is made four times at most, and a fourth 29 is returned as 653. The
    // raw code has to be tested, because the mapped one no longer tells 29 from other errors.
    auto busy = [this](const std::function<int()> &call) {
        int tries = 0;
        for (;;) {
            int raw = call();
            if (raw == 29 && tries < maxRetries) {
                ++tries;
                report83(SNAP_STATUS_WAITING, retryDelay, nullptr);
                psSuspendCPU(retryDelay);
                continue;
            }
            return mapSnapshotRc(raw);
        }
    };
    auto setEntry = reinterpret_cast<zimInitializeSnapshotSet_t>(entry(SNAP_SLOT_INITIALIZE_SET));
    auto initEntry = reinterpret_cast<zimInitializeSnapshot_t>(entry(SNAP_SLOT_INITIALIZE));
    if (initEntry == nullptr)
        return returnUnlocked(115);
    // The set options: all 0 but the requestor.
    zimSnapshotOptions_t setOptions{};
    setOptions.backupRequestor = backupRequestor;
    char setText[SNAPSET_TEXT_SIZE] = {};
    int rc = 0;
    if (useSnapshotSet) {
        // Set mode needs the set entry; a plug-in table that leaves it
        // unresolved cannot drive a set.
        if (setEntry == nullptr) {
            TRACE(TR_SNAPSHOT, "initializeSnapshotSet(): the plug-in has no set entry.\n");
            return returnUnlocked(115);
        }
        OptionsRecord rec(&setOptions);
        // The set entry encloses the volumes: it is called with 0 here, where it can fill in the
        // set handle, and with 1 after both passes. Outside set mode the volumes get the value the
        // caller put there, or 0 when no pointer was given.
        rc = busy([&] { return setEntry(setText, rec.rec, 0, setHandle); });
        if (rc != 0)
            return returnUnlocked(rc);
    }
    unsigned count = static_cast<unsigned>(piListP->GetNumItems());
    // First pass.
    for (unsigned i = 0; i < count; ++i) {
        snapControl *c = static_cast<snapControl *>(getListItem(i));
        if (c == nullptr)
            continue;
        uint32_t handle = 0;
        OptionsRecord rec(c->snapOptions);
        rc = busy([&] { return initEntry(c->volNode, rec.rec, 1, &handle, *setHandle); });
        if (rc == 0) {
            setState(c, SNAP_STATE_INIT);
            c->snapHandle = handle;
            c->initDone = 1;
        } else {
            // In set mode one refused volume fails the whole call. Otherwise the volume is just
            // left out: its state and cbRc keep it out of the second pass, its state out of the
            // later steps and its handle 0 out of the shutdown loop.
            setState(c, SNAP_STATE_NONE);
            c->snapHandle = 0;
            storeInt(&c->cbRc, rc);
            c->initDone = 0;
            if (useSnapshotSet)
                return returnUnlocked(rc);
        }
    }
    // Second pass.
    for (unsigned i = 0; i < count; ++i) {
        snapControl *c = static_cast<snapControl *>(getListItem(i));
        if (c == nullptr || loadInt(&c->cbRc) != 0 || loadState(c) != SNAP_STATE_INIT)
            continue;
        // Provider id 4 is passed over without a message. Any other id that providerName does not
        // list, 0 included, is shown as "Unknown".
        if (c->snapProviderId != 4) {
            char *text = nullptr;
            nlMessage(&text, 17160, srcVolumeOf(c), providerName(c->snapProviderId));
            if (text != nullptr) {
                report83(SNAP_STATUS_MESSAGE, 0, text);
                freeIf(text);
            }
        }
        // The second pass hands in the handle from the first one. The plug-in may put another in
        // its place, so the value is stored again after the call.
        uint32_t handle = c->snapHandle;
        OptionsRecord rec(c->snapOptions);
        rc = busy([&] { return initEntry(c->volNode, rec.rec, 2, &handle, *setHandle); });
        if (rc == 0) {
            setState(c, SNAP_STATE_INIT);
            c->snapHandle = handle;
            c->initDone = 1;
        } else {
            setState(c, SNAP_STATE_NONE);
            c->snapHandle = 0;
            storeInt(&c->cbRc, rc);
            c->initDone = 0;
        }
    }
    // The set counts as initialised even when single volumes were refused, and a repeated call
    // then returns 0 at the top without asking the plug-in again.
    snapSetState = SNAP_STATE_INIT;
    if (useSnapshotSet) {
        OptionsRecord rec(&setOptions);
        rc = busy([&] { return setEntry(setText, rec.rec, 1, setHandle); });
    }
    return returnUnlocked(rc);
}

int ZolPISnapshot::preStartSnapshot(unsigned handle, zimSnapshotData_t *data) {
    if (data == nullptr)
        return 109;
    if (!initialized || pluginObj == nullptr)
        return 115;
    // A set that is already past this step gives 0 and not an error, so the call may be repeated.
    if (snapSetState > SNAP_STATE_INIT)
        return 0;
    if (piListP == nullptr || piListP->GetNumItems() == 0)
        return 113;
    auto pre = reinterpret_cast<zimSnapData_t>(entry(SNAP_SLOT_PRE_START));
    if (pre == nullptr)
        return 115;
    // With a handle one record moves on and snapSetState stays as it is. With 0 the whole list is
    // worked through, and the set state follows once no record has failed.
    if (handle != 0) {
        snapControl *c = findByHandle(handle);
        if (c == nullptr || loadState(c) != SNAP_STATE_INIT)
            return 115;
        int rc = mapSnapshotRc(pre(handle, data));
        if (rc == 0)
            setState(c, SNAP_STATE_PRE_DONE);
        return rc;
    }
    unsigned count = static_cast<unsigned>(piListP->GetNumItems());
    for (unsigned i = 0; i < count; ++i) {
        snapControl *c = static_cast<snapControl *>(getListItem(i));
        if (c == nullptr)
            return 115;
        // Records in another state are passed over. After a failure, a repeated call thus goes on
        // with the records still in SNAP_STATE_INIT and leaves those already prepared alone.
        if (loadState(c) != SNAP_STATE_INIT)
            continue;
        int rc = mapSnapshotRc(pre(c->snapHandle, data));
        if (rc == 0) {
            setState(c, SNAP_STATE_PRE_DONE);
            continue;
        }
        char *text = nullptr;
        // 651 has a message of its own that names the volume; other codes are reported with the
        // plug-in's error text. Either way the first failure ends the loop and snapSetState does
        // not move.
        if (rc == 651) {
            nlMessage(&text, 1373, srcVolumeOf(c));
        } else {
            zimSnapshotErrorInfo_t info{};
            getSnapshotErrorInfo(c->snapHandle, &info);
            info.text[sizeof info.text - 1] = '\0';
            nlMessage(&text, 5250, "preStartSnapshot", info.text, rc, trSrcFile, __LINE__);
        }
        if (text != nullptr) {
            report83(SNAP_STATUS_MESSAGE, 0, text);
            LogMsg(text);
            freeIf(text);
        }
        return rc;
    }
    snapSetState = SNAP_STATE_PRE_DONE;
    return 0;
}

int ZolPISnapshot::startSnapshot(unsigned handle, zimSnapshotData_t *data) {
    if (data == nullptr)
        return 109;
    if (!initialized || pluginObj == nullptr)
        return 115;
    if (snapSetState > SNAP_STATE_PRE_DONE) {
        TRACE(TR_SNAPSHOT, "startSnapshot(%u): snapshot set already started.\n", handle);
        return 0;
    }
    if (piListP == nullptr || piListP->GetNumItems() == 0)
        return 113;
    auto start = reinterpret_cast<zimSnapData_t>(entry(SNAP_SLOT_START));
    if (start == nullptr)
        return 115;
    zimSnapshotData_t *rec = static_cast<zimSnapshotData_t *>(VUD_CALLOC(1, sizeof *rec));
    if (rec == nullptr)
        return 102;
    rec->version = 2;
    rec->innerVersion = 1;
    // The exits below go through this helper, so that the plug-in's data record is freed whatever
    // the result.
    auto done = [rec](int rc) {
        freeIf(rec);
        return rc;
    };
    // In set mode the set is started first under its own handle, with the same retries on 29 as in
    // initializeSnapshotSet. The volumes are then still started one by one, as this also starts
    // their watches and collects their names.
    if (useSnapshotSet) {
        int tries = 0;
        int rc;
        for (;;) {
            int raw = start(snapSetHandle, rec);
            if (raw == 29 && tries < maxRetries) {
                ++tries;
                report83(SNAP_STATUS_WAITING, retryDelay, nullptr);
                psSuspendCPU(retryDelay);
                continue;
            }
            rc = mapSnapshotRc(raw);
            break;
        }
        if (rc != 0)
            return done(rc);
    }
    unsigned count = static_cast<unsigned>(piListP->GetNumItems());
    for (unsigned i = 0; i < count; ++i) {
        snapControl *c = static_cast<snapControl *>(getListItem(i));
        if (c == nullptr)
            return done(115);
        uint8_t state = loadState(c);
        // SNAP_STATE_INIT is accepted too, so a volume can be started without the pre-start step.
        // Volumes already started are passed over when the call is repeated.
        if (state != SNAP_STATE_INIT && state != SNAP_STATE_PRE_DONE)
            continue;
        int rc = mapSnapshotRc(start(c->snapHandle, rec));
        if (rc != 0) {
            logPluginError("startSnapshot", c->snapHandle, rc);
            return done(rc);
        }
        // The watch begins before the state moves to SNAP_STATE_STARTED. That does not stop it,
        // because its loop leaves only for states beyond SNAP_STATE_POST_DONE.
        if (psValidOsLevel() == 1) {
            rc = startSnapshotCB(c->snapHandle, c);
            if (rc != 0)
                return done(rc);
        }
        setState(c, SNAP_STATE_STARTED);
        // The plug-in writes into fixed-size fields. The last byte of each is set to zero before
        // StrDup reads them, so that a name filling its field still ends there.
        rec->virtualVolume[SNAP_NAME_SIZE - 1] = rec->name1[SNAP_NAME_SIZE - 1] =
            rec->name2[SNAP_NAME_SIZE - 1] = rec->name3[SNAP_NAME_SIZE - 1] = '\0';
        bool memoryOut = false;
        if (rec->virtualVolume[0] != '\0') {
            // A new virtual volume name replaces the one kept so far, while the loop below fills a
            // start name only when the record has none yet.
            freeIf(c->virtualVolume);
            c->virtualVolume = StrDup(rec->virtualVolume);
            memoryOut = c->virtualVolume == nullptr;
        }
        struct {
            char **slot;
            const char *from;
        } names[] = {{&c->startName2, rec->name2}, {&c->startName1, rec->name1},
                     {&c->startName3, rec->name3}};
        for (auto &n : names)
            if (!memoryOut && *n.slot == nullptr && n.from[0] != '\0') {
                *n.slot = StrDup(n.from);
                memoryOut = *n.slot == nullptr;
            }
        if (memoryOut) {
            // The volume is already started, but one of its names could not be kept, so it is
            // ended and terminated at once. Volumes started earlier in the loop stay active.
            shutdownSnapshot(c->snapHandle, 1, 0);
            return done(102);
        }
    }
    snapSetState = SNAP_STATE_STARTED;
    return done(0);
}

int ZolPISnapshot::startSnapshotCB(unsigned handle, snapControl *control) {
    auto status = reinterpret_cast<zimSnapshotStatusCallback_t>(entry(SNAP_SLOT_STATUS));
    if (control == nullptr || status == nullptr)
        return 109;
    CbArgument *a = static_cast<CbArgument *>(VUD_CALLOC(1, sizeof(CbArgument)));
    if (a == nullptr)
        return 102;
    a->statusEntry = status;
    a->control = control;
    a->routine = callBackP != nullptr ? callBackP->callBackRoutine : nullptr;
    a->tasklet = callBackP != nullptr ? callBackP->tasklet : nullptr;
    a->sess = callBackP != nullptr ? callBackP->sessP : nullptr;
    // The thread's reference, and running from now on so that a terminate
    // that comes before the thread's first step still waits for it.
    __atomic_add_fetch(&control->cbShared->refs, 1, __ATOMIC_ACQ_REL);
    storeInt(&control->cbRunning, 1);
    int rc;
    // With a thread manager in slot 0 of the anchor the thread is started through it, otherwise
    // directly on the platform. The thread id is not kept: nothing joins the thread, and its end
    // shows in cbRunning.
    Thread_o *mgr = GAnchorP != nullptr ? static_cast<Thread_o *>(GAnchorP->get(0)) : nullptr;
    if (mgr != nullptr) {
        rc = mgr->thrd_BeginNamedThread(mgr, snapshotCallBack, a, nullptr, "Snapshot CB Thread", 0);
    } else {
        pthread_t tid;
        ThreadCreate create;
        create.thread = &tid;
        create.start = snapshotCallBackThread;
        create.argument = a;
        rc = psThreadCreate(&create);
    }
    if (rc != 0) {
        TRACE(TR_SNAPSHOT, "startSnapshotCB(%u): the thread could not start: %d.\n", handle, rc);
        // The thread did not start, so what was set up for it is taken back by hand: the running
        // flag, the argument block and its reference. The list still holds its own reference, so
        // the count cannot reach 0 here.
        storeInt(&control->cbRunning, 0);
        freeIf(a);
        __atomic_sub_fetch(&control->cbShared->refs, 1, __ATOMIC_ACQ_REL);
        return rc;
    }
    cbThreadChangeNumReturn(1);
    return 0;
}

int ZolPISnapshot::postStartSnapshot(unsigned handle, zimSnapshotData_t *data) {
    if (data == nullptr)
        return 109;
    if (!initialized || pluginObj == nullptr)
        return 115;
    if (snapSetState > SNAP_STATE_STARTED)
        return 0;
    if (piListP == nullptr || piListP->GetNumItems() == 0)
        return 113;
    auto post = reinterpret_cast<zimSnapData_t>(entry(SNAP_SLOT_POST_START));
    if (post == nullptr)
        return 115;
    // Null options, a null command and an empty one all count as no command before the snapshot.
    auto noPreCommand = [](const snapControl *c) {
        return c->snapOptions == nullptr || c->snapOptions->preSnapCmd == nullptr ||
               c->snapOptions->preSnapCmd[0] == '\0';
    };
    if (handle != 0) {
        snapControl *c = findByHandle(handle);
        if (c == nullptr)
            return 115;
        // A nonzero postFlag skips this state test. As long as it stays nonzero the state is not
        // advanced below either, so another call with the flag at 0 can complete the step.
        if (data->postFlag == 0 && loadState(c) != SNAP_STATE_STARTED)
            return 115;
        if (noPreCommand(c))
            data->postFlag = 0;
        int rc = mapSnapshotRc(post(handle, data));
        if (data->postFlag == 0 && rc == 0)
            setState(c, SNAP_STATE_POST_DONE);
        return rc;
    }
    int first = 0;
    unsigned count = static_cast<unsigned>(piListP->GetNumItems());
    for (unsigned i = 0; i < count; ++i) {
        snapControl *c = static_cast<snapControl *>(getListItem(i));
        if (c == nullptr)
            return 115;
        if (loadState(c) != SNAP_STATE_STARTED)
            continue;
        if (noPreCommand(c))
            data->postFlag = 0;
        int rc = mapSnapshotRc(post(c->snapHandle, data));
        // Unlike the pre-start step, a failure does not end this loop. The record still moves to
        // SNAP_STATE_POST_DONE, the rest are processed as well, and the first failure is returned:
        // results of 0, 652 and 653 give 652.
        if (rc != 0) {
            char *text = nullptr;
            // 652 has its own message, which also goes to the callback routine; the other codes
            // are only logged.
            if (rc == 652) {
                nlMessage(&text, 1374, srcVolumeOf(c));
                if (text != nullptr)
                    report83(SNAP_STATUS_MESSAGE, 0, text);
            } else {
                zimSnapshotErrorInfo_t info{};
                getSnapshotErrorInfo(c->snapHandle, &info);
                info.text[sizeof info.text - 1] = '\0';
                nlMessage(&text, 5250, "postStartSnapshot", info.text, rc, trSrcFile, __LINE__);
            }
            if (text != nullptr) {
                LogMsg(text);
                freeIf(text);
            }
            if (first == 0)
                first = rc;
        }
        setState(c, SNAP_STATE_POST_DONE);
    }
    snapSetState = SNAP_STATE_POST_DONE;
    return first;
}

int ZolPISnapshot::snapshotAction(unsigned handle, unsigned char type, void *input, void *output) {
    if (!initialized || pluginObj == nullptr)
        return 115;
    if (piListP == nullptr || piListP->GetNumItems() == 0)
        return 113;
    snapControl *c = findByHandle(handle);
    if (c == nullptr || loadState(c) < SNAP_STATE_INIT || loadState(c) > SNAP_STATE_ENDED)
        return 115;
    auto action = reinterpret_cast<zimSnapshotAction_t>(entry(SNAP_SLOT_ACTION));
    if (action == nullptr)
        return 115;
    uint8_t *in = nullptr;
    uint8_t *out = nullptr;
    bool own = true;
    switch (type) {
    case 0:
    case 1:
    case 5:
        in = static_cast<uint8_t *>(VUD_CALLOC(1, SNAPACT_IN_015));
        out = static_cast<uint8_t *>(VUD_CALLOC(1, SNAPACT_OUT_015));
        // The output goes to the plug-in as the caller set it: its address
        // slots carry the handles of the caller's buffers.
        if (out != nullptr && output != nullptr)
            copyFields(out, static_cast<uint8_t *>(output), kOut015);
        if (in != nullptr && input != nullptr) {
            if (type == 0)
                copyFields(in, static_cast<uint8_t *>(input), kIn0);
            else
                copyFields(in, static_cast<uint8_t *>(input), kIn15);
        }
        break;
    case 3:
        in = static_cast<uint8_t *>(VUD_CALLOC(1, SNAPACT_IN_3));
        out = static_cast<uint8_t *>(VUD_CALLOC(1, SNAPACT_OUT_3));
        if (in != nullptr && input != nullptr)
            copyFields(in, static_cast<uint8_t *>(input), kIn3);
        if (out != nullptr && output != nullptr)
            copyFields(out, static_cast<uint8_t *>(output), kOut3);
        break;
    case 4:
        in = static_cast<uint8_t *>(input);
        out = static_cast<uint8_t *>(output);
        // Type 4 hands the caller's buffers straight to the plug-in. With own false they are not
        // freed here, may be null and need no copying back.
        own = false;
        break;
    default:
        TRACE(TR_SNAPSHOT, "snapshotAction(): Invalid action type %u.\n", type);
        return 115;
    }
    auto freeAll = [&] {
        if (own) {
            freeIf(in);
            freeIf(out);
        }
    };
    if (own && (in == nullptr || out == nullptr)) {
        freeAll();
        return 102;
    }
    uint8_t request[SNAPACT_REQ_SIZE] = {};
    uint8_t result[SNAPACT_RES_SIZE] = {};
    // The request and result records have room for 32-bit handles and not for addresses. The
    // handles are withdrawn right after the call, so they are valid for the plug-in only while it
    // runs.
    uint32_t inHandle = piRecHandle(in);
    uint32_t outHandle = piRecHandle(out);
    piRecPut16(request, 0, 1);
    piRecPut32(request, SNAPACT_REQ_TYPE, type);
    piRecPut32(request, SNAPACT_REQ_INPUT, inHandle);
    piRecPut32(result, SNAPACT_RES_OUTPUT, outHandle);
    int raw = action(handle, request, result);
    piRecRelease(inHandle);
    piRecRelease(outHandle);
    // 36 is given its mapped value early so that it joins 0 on the path below: the output is
    // copied back and the state is set, yet the caller still sees 681.
    if (raw == 36)
        raw = 681;
    if (raw == 0 || raw == 681) {
        if (output != nullptr && own) {
            if (type == 3)
                copyFields(static_cast<uint8_t *>(output), out, kOut3);
            else
                copyFields(static_cast<uint8_t *>(output), out, kOut015);
        }
        // The new state decides how StopSnapshot treats the snapshot later: a started one is ended
        // and then terminated, one back in SNAP_STATE_INIT is terminated straight away.
        setState(c, type == 3 ? SNAP_STATE_INIT : SNAP_STATE_STARTED);
        freeAll();
        return raw;
    }
    int rc = mapSnapshotRc(raw);
    zimSnapshotErrorInfo_t *info =
        static_cast<zimSnapshotErrorInfo_t *>(VUD_CALLOC(1, sizeof(zimSnapshotErrorInfo_t)));
    if (info == nullptr) {
        freeAll();
        return 102;
    }
    getSnapshotErrorInfo(handle, info);
    info->text[sizeof info->text - 1] = '\0';
    // -1 is logged as message 5250 with the method's name; for other codes the plug-in's own text
    // is logged as it stands.
    if (rc == -1) {
        char *text = nullptr;
        nlMessage(&text, 5250, "snapshotAction", info->text, -1, trSrcFile, __LINE__);
        if (text != nullptr) {
            LogMsg(text);
            freeIf(text);
        }
    } else if (rc != 0) {
        LogMsg(info->text);
    }
    freeIf(info);
    freeAll();
    return rc;
}

int ZolPISnapshot::endSnapshot(unsigned handle, int operationFailed) {
    if (!initialized || pluginObj == nullptr)
        return 115;
    snapControl *c = findByHandle(handle);
    // A snapshot that is merely initialised has nothing to end and gives 115, while one that has
    // already ended gives 0 below.
    if (c == nullptr || loadState(c) <= SNAP_STATE_INIT)
        return 115;
    if (loadState(c) == SNAP_STATE_ENDED)
        return 0;
    auto end = reinterpret_cast<zimEndSnapshot_t>(entry(SNAP_SLOT_END));
    int rc = end != nullptr ? mapSnapshotRc(end(handle, operationFailed)) : 115;
    // The state moves on even when the plug-in failed or has no end entry. This stops the watch
    // and keeps a repeated end from calling the plug-in again.
    setState(c, SNAP_STATE_ENDED);
    return rc;
}

int ZolPISnapshot::endSnapshotSet(unsigned setHandle) {
    if (!initialized)
        return 115;
    // The set is judged by snapSetState and not by its records. It uses the same plug-in entry as
    // a single snapshot, with the set handle in place of the volume's.
    if (snapSetState < SNAP_STATE_PRE_DONE)
        return 115;
    if (snapSetState == SNAP_STATE_ENDED)
        return 0;
    auto end = reinterpret_cast<zimEndSnapshot_t>(entry(SNAP_SLOT_END));
    int rc = end != nullptr ? mapSnapshotRc(end(setHandle, 0)) : 115;
    snapSetState = SNAP_STATE_ENDED;
    return rc;
}

int ZolPISnapshot::cancelSnapshot(unsigned handle) {
    if (!initialized)
        return 115;
    snapControl *c = findByHandle(handle);
    if (c == nullptr || loadState(c) < SNAP_STATE_INIT || loadState(c) > SNAP_STATE_ENDED)
        return 115;
    auto cancel = reinterpret_cast<zimCancelSnapshot_t>(entry(SNAP_SLOT_CANCEL));
    int rc = cancel != nullptr ? mapSnapshotRc(cancel(handle, snapshotType)) : 115;
    // A cancelled snapshot counts as ended, so a later StopSnapshot leaves out the end call but
    // still terminates it.
    setState(c, SNAP_STATE_ENDED);
    return rc;
}

int ZolPISnapshot::terminateSnapshot(unsigned handle) {
    if (!initialized)
        return 115;
    snapControl *c = findByHandle(handle);
    if (c == nullptr || loadState(c) == SNAP_STATE_NONE)
        return 115;
    if (loadState(c) == SNAP_STATE_TERMINATED)
        return 0;
    auto terminate = reinterpret_cast<zimTerminateSnapshot_t>(entry(SNAP_SLOT_TERMINATE));
    int rc = terminate != nullptr ? mapSnapshotRc(terminate(handle)) : 115;
    // The state has to change before the wait, because the watch leaves its loop when it reads it.
    // In the other order, the watch of a snapshot still active would go on and use up the waiting
    // time.
    setState(c, SNAP_STATE_TERMINATED);
    // Wait for the callback thread to leave its loop.  One that does not
    // within the time keeps its own reference to the record, so whatever
    // it still writes stays live memory.
    void *timer = dsCreateTimer();
    dsStartTimer(timer, cbWaitSeconds);
    while (loadInt(&c->cbRunning) == 1) {
        // If no timer could be made, the wait is given up at the first look instead of running
        // without a limit.
        if (timer == nullptr || dsHasTimerPopped(timer)) {
            TRACE(TR_SNAPSHOT, "terminateSnapshot(): CB thread did not return within alloted time.\n");
            break;
        }
        psThreadDelay(100);
    }
    dsDestroyTimer(timer);
    cbThreadChangeNumReturn(-1);
    return rc;
}

int ZolPISnapshot::terminateSnapshotSet(unsigned setHandle) {
    if (!initialized)
        return 115;
    if (snapSetState == SNAP_STATE_NONE)
        return 115;
    if (snapSetState == SNAP_STATE_TERMINATED)
        return 0;
    auto terminate = reinterpret_cast<zimTerminateSnapshot_t>(entry(SNAP_SLOT_TERMINATE));
    int rc = terminate != nullptr ? mapSnapshotRc(terminate(setHandle)) : 115;
    // No watch thread belongs to the set as such, so there is nothing to wait for here.
    snapSetState = SNAP_STATE_TERMINATED;
    return rc;
}

int ZolPISnapshot::StopSnapshot(unsigned handle, int forceStop, int operationFailed) {
    // The mutex stays held through the end, the termination and the wait for the watch. A callback
    // routine that called a locking method of the driver from the watch thread would block until
    // that wait gives up.
    lock();
    snapControl *c = findByHandle(handle);
    if (c == nullptr)
        return returnUnlocked(0);
    // With a count of 2, the first unforced call lowers it to 1 and returns 0 with the snapshot
    // untouched; the second lowers it to 0 and goes on. A forced stop goes on whatever is left.
    if (c->numInUse != 0) {
        --c->numInUse;
        if (c->numInUse != 0 && forceStop == 0)
            return returnUnlocked(0);
    }
    // The state is read once, before endSnapshot changes it. Termination follows even when the end
    // failed, and the code of the end goes before that of the termination.
    uint8_t state = loadState(c);
    int ended = 0, terminated = 0;
    if (state == SNAP_STATE_STARTED || state == SNAP_STATE_POST_DONE)
        ended = endSnapshot(handle, operationFailed);
    if (state != SNAP_STATE_NONE && state != SNAP_STATE_TERMINATED)
        terminated = terminateSnapshot(handle);
    return returnUnlocked(ended != 0 ? ended : terminated);
}

int ZolPISnapshot::StopSnapshotSet(unsigned setHandle) {
    lock();
    if (setHandle == 0) {
        TRACE(TR_SNAPSHOT, "StopSnapshotSet(): Invalid snap set handle.\n");
        return returnUnlocked(0);
    }
    // The same order as in StopSnapshot, but without a use count: end a started set, terminate it
    // in any case, and return the first error.
    uint8_t state = snapSetState;
    int ended = 0, terminated = 0;
    if (state == SNAP_STATE_STARTED || state == SNAP_STATE_POST_DONE)
        ended = endSnapshotSet(setHandle);
    if (state != SNAP_STATE_NONE && state != SNAP_STATE_TERMINATED)
        terminated = terminateSnapshotSet(setHandle);
    return returnUnlocked(ended != 0 ? ended : terminated);
}

int ZolPISnapshot::shutdownSnapshot(unsigned handle, int forceStop, int operationFailed) {
    if (!initialized || piListP == nullptr) {
        TRACE(TR_SNAPSHOT, "shutdownSnapshot(): piListP == NULL; No Snapshots found.\n");
        return 0;
    }
    lock();
    if (piListP->GetNumItems() == 0)
        return returnUnlocked(0);
    if (handle != 0)
        return returnUnlocked(StopSnapshot(handle, forceStop, operationFailed));
    // StopSnapshot leaves the records in the list, so the count and the positions hold for the
    // whole loop. A terminated record goes when the list is deleted or when initializeSnapshot
    // takes its volume again. Failures are only traced, and the result for the whole list is 0.
    unsigned count = static_cast<unsigned>(piListP->GetNumItems());
    for (unsigned i = 0; i < count; ++i) {
        snapControl *c = static_cast<snapControl *>(getListItem(i));
        if (c == nullptr || c->snapHandle == 0)
            continue;
        int rc = StopSnapshot(c->snapHandle, forceStop, operationFailed);
        TRACE(TR_SNAPSHOT, "shutdownSnapshot(): StopSnapshot(%u) returned %d.\n", c->snapHandle, rc);
    }
    // The set is stopped after its volumes, and its handle is cleared so that another shutdown
    // does not stop it a second time.
    if (snapSetHandle != 0) {
        StopSnapshotSet(snapSetHandle);
        snapSetHandle = 0;
    }
    return returnUnlocked(0);
}

int ZolPISnapshot::getSnapshotCBRc(unsigned handle, int *rc) {
    if (rc == nullptr)
        return 109;
    // An unknown handle gives -1 and leaves *rc alone. The watch sets cbRc back to 0 in each
    // round, so a 0 means that no failure is recorded and not that the snapshot has finished.
    snapControl *c = findByHandle(handle);
    if (c == nullptr)
        return -1;
    *rc = loadInt(&c->cbRc);
    return 0;
}

int ZolPISnapshot::getSnapshotErrorInfo(unsigned handle, zimSnapshotErrorInfo_t *info) {
    if (!initialized || pluginObj == nullptr)
        return 115;
    auto get = reinterpret_cast<zimSnapshotGetErrorInfo_t>(entry(SNAP_SLOT_ERROR_INFO));
    if (get == nullptr || info == nullptr)
        return 115;
    return mapSnapshotRc(get(handle, info));
}

int ZolPISnapshot::cbThreadChangeNumReturn(int delta) {
    // A single word: the performance monitor reads it without waiting for
    // a terminate that holds the driver's mutex.
    return __atomic_add_fetch(&snapCBThreads, delta, __ATOMIC_ACQ_REL);
}
