// The snapshot plug-in driver: one snapControl record per snapshot in the
// base's item list, a state per snapshot and for the snapshot set, retries
// while the plug-in is busy, one callback thread per started snapshot that
// watches it through the plug-in and reports its failure to the task
// status, the map of the plug-in's codes to client codes, and the stop and
// release of everything at shut-down.
//
// Codes of the driver's own checks: 0, 102, 109, 113 empty list (or, for
// initializeSnapshotSet, not initialised), 115 not initialised, no such
// handle or a state that does not allow the step, -1 a snapshot of the
// volume is already active (initializeSnapshot) or no snapshot has the
// handle (getSnapshotCBRc), 4005 plug-ins not supported.  Every other code
// is a plug-in code mapped by mapSnapshotRc.
//
// Locking: init, initializeSnapshot, initializeSnapshotSet, StopSnapshot,
// StopSnapshotSet, shutdownSnapshot and cbThreadChangeNumReturn take the
// base's nested mutex themselves; the other steps expect their caller to
// hold it.  The callback thread never takes it.
#pragma once

#include <cstdint>

#include "foundation/linked_list.h"
#include "snapshot/pi_base.h"
#include "snapshot/snap_records.h"

struct zimSnapVolumeList_t;

// The snapshot options as the snapshot backup fills them.
struct zimSnapshotOptions_t {
    uint16_t version;
    uint32_t cacheSize;
    char *cacheLocation;
    char *preSnapCmd;
    char *postSnapCmd;
    uint32_t fsIdleWait;
    uint32_t fsIdleWaitMin;
    uint32_t fsIdleMinSet;
    uint32_t fsIdleRetries;
    uint32_t snapshotType;
    void *backupRequestor;
    uint32_t useSystemProvider;
};

// States of a snapshot and of the set.
enum : uint8_t {
    SNAP_STATE_NONE = 0,
    SNAP_STATE_INIT = 1,
    SNAP_STATE_PRE_DONE = 2,
    SNAP_STATE_STARTED = 3,
    SNAP_STATE_POST_DONE = 4,
    SNAP_STATE_ENDED = 5,
    SNAP_STATE_TERMINATED = 6,
};

struct snapCbShared;

// One snapshot.  snapState, cbRunning and cbRc are read and written with
// atomic accesses: the callback thread reads the state and writes the two
// others.  The record is reference-counted: the list holds one reference
// and a running callback thread another, so that a thread that outlives
// the record's removal still writes into live memory.
struct snapControl {
    uint32_t snapHandle;
    uint32_t numInUse;
    uint8_t snapState;
    int cbRunning;
    int cbRc;
    int initDone;
    char *virtualVolume;
    zimSnapVolumeList_t *volNode;
    zimSnapshotOptions_t *snapOptions;
    char *startName1;
    char *startName2;
    char *startName3;
    uint8_t snapProviderId;
    // The thread's share: references and whether it may still report.
    snapCbShared *cbShared;
};

class ZolPISnapshotHandleCompare : public JyxccAbstractCompare {
public:
    int ccCompare(void *item, void *key) override;
};
class ZolPISnapshotVolNameCompare : public JyxccAbstractCompare {
public:
    int ccCompare(void *item, void *key) override;
};
class ZolPISnapshotVMPVolNameCompare : public JyxccAbstractCompare {
public:
    int ccCompare(void *item, void *key) override;
};

class ZolPISnapshot : public ZolPIBase {
public:
    ZolPISnapshot();
    ~ZolPISnapshot() override;

    int init(unsigned short piHandle, void *appData, void *initOut) override;
    int matchPluginCriteria(void *requested, void *available) override;
    void *copyPluginCriteria(void *criteria) override;

    static int mapSnapshotRc(int pluginRc);

    int initializeSnapshot(zimSnapVolumeList_t *volList, zimSnapshotOptions_t *options,
                           unsigned *snapHandle);
    int initializeSnapshotSet(void *backupRequestor, unsigned *snapSetHandle);
    int preStartSnapshot(unsigned handle, zimSnapshotData_t *data);
    int startSnapshot(unsigned handle, zimSnapshotData_t *data);
    int postStartSnapshot(unsigned handle, zimSnapshotData_t *data);
    int snapshotAction(unsigned handle, unsigned char type, void *input, void *output);
    int endSnapshot(unsigned handle, int operationFailed);
    int endSnapshotSet(unsigned setHandle);
    int cancelSnapshot(unsigned handle);
    int terminateSnapshot(unsigned handle);
    int terminateSnapshotSet(unsigned setHandle);
    int StopSnapshot(unsigned handle, int forceStop, int operationFailed);
    int StopSnapshotSet(unsigned setHandle);
    int shutdownSnapshot(unsigned handle, int forceStop, int operationFailed);
    int getSnapshotCBRc(unsigned handle, int *rc);
    int getSnapshotErrorInfo(unsigned handle, zimSnapshotErrorInfo_t *info);
    int cbThreadChangeNumReturn(int delta);
    int startSnapshotCB(unsigned handle, snapControl *control);

    // A new zeroed control record that the item list may take (its one
    // reference is the list's); CleanSnapControl frees one the list never
    // took.  Null when memory runs out.
    static snapControl *newSnapControl();
    static void CleanSnapControl(void *control);
    static void cleanUpPluginInfo(void *item);
    static int startSnapshotSet(unsigned) { return 0; }
    static int getOBFInfo(unsigned) { return 0; }

    void ReleaseResources();

    // The item with the handle, or null.
    snapControl *findByHandle(unsigned handle);

    int snapCBThreads = 0;
    uint32_t snapshotType = 0;
    uint8_t snapSetState = 0;
    uint32_t useSnapshotSet = 0;
    uint32_t snapSetHandle = 0;
    uint32_t retryDelay = 30;
    uint8_t maxRetries = 3;
    LinkedList_t *jnlVolList = nullptr;
    // How long terminateSnapshot waits for a callback thread, in seconds.
    unsigned cbWaitSeconds = 20;

private:
    void *entry(unsigned slot) const;
    int report83(uint32_t kind, uint32_t value, const char *text);
    void logPluginError(const char *function, unsigned handle, int rc);
};

// The status kinds of the driver's reports (code 83).
constexpr uint32_t SNAP_STATUS_MESSAGE = 11;
constexpr uint32_t SNAP_STATUS_WAITING = 33;
