// The records exchanged with a snapshot plug-in and its entry points.  The
// plug-in interface fixes the layouts in bytes, with 32-bit slots where an
// address goes; here such a slot carries a record handle (piRecHandle) that
// the plug-in resolves through the client utility table.  The records
// without address slots are plain structures whose layout is checked below;
// the others are byte records written and read field by field.
#pragma once

#include <cstddef>
#include <cstdint>

struct zimSnapVolumeList_t;

// A plug-in's capabilities (20 bytes), as the plug-in table keeps its five
// words of specific information and as a caller asks for them.
struct snapPluginCriteria {
    uint16_t stVersion;
    uint16_t pad;
    uint32_t stackPos;
    uint32_t snapProvider;
    uint32_t funcMap; // SNAP_FUNC_* bits
    uint32_t fsMap;
};
static_assert(sizeof(snapPluginCriteria) == 20, "criteria record");
static_assert(offsetof(snapPluginCriteria, stackPos) == 4 &&
                  offsetof(snapPluginCriteria, snapProvider) == 8 &&
                  offsetof(snapPluginCriteria, funcMap) == 12 &&
                  offsetof(snapPluginCriteria, fsMap) == 16,
              "criteria fields");

// The snapshot-set bit of the function map.
constexpr uint32_t SNAP_FUNC_SNAPSHOT_SET = 0x2000;

// The names of the start record and the data of the pre- and post-snapshot
// steps (9236 bytes).
constexpr size_t SNAP_NAME_SIZE = 2305;
struct zimSnapshotData_t {
    uint16_t version; // 2
    uint16_t pad;
    uint32_t word;
    uint32_t postFlag; // 0 before the snapshot, 1 after it
    uint16_t innerVersion; // 1
    char virtualVolume[SNAP_NAME_SIZE];
    char name1[SNAP_NAME_SIZE];
    char name2[SNAP_NAME_SIZE];
    char name3[SNAP_NAME_SIZE];
};
static_assert(sizeof(zimSnapshotData_t) == 9236, "snapshot data record");
static_assert(offsetof(zimSnapshotData_t, postFlag) == 8 &&
                  offsetof(zimSnapshotData_t, innerVersion) == 12 &&
                  offsetof(zimSnapshotData_t, virtualVolume) == 14 &&
                  offsetof(zimSnapshotData_t, name1) == 2319 &&
                  offsetof(zimSnapshotData_t, name2) == 4624 &&
                  offsetof(zimSnapshotData_t, name3) == 6929,
              "snapshot data fields");

// Error information (2312 bytes), filled by the plug-in.
struct zimSnapshotErrorInfo_t {
    uint32_t word0;
    uint32_t word1;
    char text[2304];
};
static_assert(sizeof(zimSnapshotErrorInfo_t) == 2312 &&
                  offsetof(zimSnapshotErrorInfo_t, text) == 8,
              "error information record");

// The status record of the watch (12 bytes).
struct snapStatusRecord_t {
    uint16_t version; // 1
    uint16_t pad;
    uint32_t status; // 0 while the snapshot is active
    uint32_t rc;     // the plug-in's code of a failure, 0 none
};
static_assert(sizeof(snapStatusRecord_t) == 12 && offsetof(snapStatusRecord_t, status) == 4 &&
                  offsetof(snapStatusRecord_t, rc) == 8,
              "status record");

// The snapshot options record (48 bytes); the four address slots hold
// handles.
constexpr size_t SNAPOPT_SIZE = 48;
constexpr size_t SNAPOPT_VERSION = 0;        // 16 bits
constexpr size_t SNAPOPT_CACHE_SIZE = 4;
constexpr size_t SNAPOPT_CACHE_LOCATION = 8; // handle of a text
constexpr size_t SNAPOPT_PRE_CMD = 12;       // handle of a text
constexpr size_t SNAPOPT_POST_CMD = 16;      // handle of a text
constexpr size_t SNAPOPT_IDLE_WAIT = 20;
constexpr size_t SNAPOPT_IDLE_WAIT_MIN = 24;
constexpr size_t SNAPOPT_IDLE_MIN_SET = 28;
constexpr size_t SNAPOPT_IDLE_RETRIES = 32;
constexpr size_t SNAPOPT_TYPE = 36;
constexpr size_t SNAPOPT_REQUESTOR = 40;     // handle
constexpr size_t SNAPOPT_SYSTEM_PROVIDER = 44;

// The initialisation input (12 bytes) and the first 8 bytes of the output.
constexpr size_t SNAPINIT_IN_SIZE = 12;
constexpr size_t SNAPINIT_IN_UTIL = 4; // handle of the client utility table
constexpr size_t SNAPINIT_IN_APP = 8;  // handle of the application data
constexpr size_t SNAPINIT_OUT_SIZE = 8;

// The action request (12 bytes) and result (8 bytes).
constexpr size_t SNAPACT_REQ_SIZE = 12;
constexpr size_t SNAPACT_REQ_TYPE = 4;
constexpr size_t SNAPACT_REQ_INPUT = 8; // handle
constexpr size_t SNAPACT_RES_SIZE = 8;
constexpr size_t SNAPACT_RES_OUTPUT = 4; // handle
// The inputs and outputs of the copied action types.
constexpr size_t SNAPACT_IN_015 = 68;
constexpr size_t SNAPACT_OUT_015 = 32;
constexpr size_t SNAPACT_IN_3 = 12;
constexpr size_t SNAPACT_OUT_3 = 28;

// The set text buffer.
constexpr size_t SNAPSET_TEXT_SIZE = 2305;

// The entry points, in the slots the plug-in table resolves them into.
enum snapEntrySlot : unsigned {
    SNAP_SLOT_INIT = 0,
    SNAP_SLOT_TERMINATE_PI = 1,
    SNAP_SLOT_INITIALIZE = 2,
    SNAP_SLOT_INITIALIZE_SET = 3,
    SNAP_SLOT_TERMINATE = 4,
    SNAP_SLOT_START = 5,
    SNAP_SLOT_END = 6,
    SNAP_SLOT_OBF_INFO = 7,
    SNAP_SLOT_STATUS = 8,
    SNAP_SLOT_POST_START = 9,
    SNAP_SLOT_PRE_START = 10,
    SNAP_SLOT_ERROR_INFO = 11,
    SNAP_SLOT_CANCEL = 12,
    SNAP_SLOT_ACTION = 13,
};

typedef int16_t (*zimInitializeSnapshot_t)(zimSnapVolumeList_t *volume, uint8_t *options,
                                           uint32_t phase, uint32_t *snapHandle,
                                           uint32_t setHandle);
typedef int16_t (*zimInitializeSnapshotSet_t)(char *text, uint8_t *options, uint32_t phase,
                                              uint32_t *setHandle);
typedef int16_t (*zimSnapData_t)(uint32_t handle, zimSnapshotData_t *data);
typedef int16_t (*zimSnapshotStatusCallback_t)(uint32_t handle, snapStatusRecord_t *status);
typedef int16_t (*zimSnapshotAction_t)(uint32_t handle, uint8_t *request, uint8_t *result);
typedef int16_t (*zimEndSnapshot_t)(uint32_t handle, int32_t operationFailed);
typedef int16_t (*zimCancelSnapshot_t)(uint32_t handle, uint32_t snapshotType);
typedef int16_t (*zimTerminateSnapshot_t)(uint32_t handle);
typedef int16_t (*zimSnapshotGetErrorInfo_t)(uint32_t handle, zimSnapshotErrorInfo_t *info);
