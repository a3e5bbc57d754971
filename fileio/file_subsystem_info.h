// The process's file-subsystem information record: the cluster flags set from
// the options, and what the cluster set-up found.
#pragma once

#include <cstdint>

// Room for the cluster's name and its terminator.
constexpr unsigned FSUB_CLUSTER_NAME_SIZE = 256;

struct fileSybsystemInfo_t {
    int32_t clusterNode;        // CLUSTERNODE: this client is a cluster node
    int32_t clusterDisksOnly;   // CLUSTERDISKSONLY
    int32_t caseSensitiveAware; // the case-sensitivity-aware option
    int32_t clusterStarted;     // the cluster set-up has run (or is running)
    int32_t clusterAvailable;   // the cluster environment is available
    int32_t clusterRC;          // return code of the cluster set-up
    int32_t clusterRS;          // its reason code
    void *clusterHandle;        // the platform's cluster handle, null here
    char clusterName[FSUB_CLUSTER_NAME_SIZE];
    int32_t initialized; // FileSubsystemInit has run successfully
    // Bit 0x80 >> (t % 8) of byte t / 8 marks system-object type t as
    // supported; never set on this platform.
    uint8_t supportedSysObjTypes[32];
    int32_t logicalFileGrouping; // SetLogicalFileGroupingFlag
};

// The process's record; it lives as long as the process.
fileSybsystemInfo_t *getFileSubsystemInfoHandle();

// Clears the record (so that the cluster set-up can run again), then runs
// the platform's start of the file subsystem (psFileSubsystemInit); on
// success the record is marked initialised.  Its result.
int FileSubsystemInit();

// The platform's post-initialisation when initialised (0 here), else 0.
int FileSubsystemPostInit();
// The platform's termination (0 here); 0.
int FileSubsystemTerm();

// On the first call (of this and psFileSubsystemInit together) sets up the
// cluster environment and returns psInitClusterEnv's result; later calls
// return 0.
int fsubCheckClusterInit();
int fsubClusterDisksOnly();   // the cluster-disks-only flag
int fsubGetClusterRS();       // reason code of the cluster set-up (message 1482)
int fsubGetClusterRC();       // its return code
int fsubIsClusterAvailable(); // 1 when the cluster environment is available
// 1 when this client is a cluster node and the cluster is available.
int fsubIsClusterEnabled();
const char *fsubGetClusterName();
void fsubSetCaseSensitiveAware(int32_t flag);
void fsubSetClusterNodeFlag(int32_t flag);
void fsubSetClusterDisksOnlyFlag(int32_t flag);
int IsClusterNode();
int fsubIsCaseSensitiveAware();
void SetLogicalFileGroupingFlag(int32_t flag);
// Copies the cluster name in lower case to buffer (FSUB_CLUSTER_NAME_SIZE
// bytes of room); 0.
int GetClusterName(char *buffer);
// The bitmap bit of the type and the platform's availability of it; 0 here.
int IsSupportedSystemObjType(unsigned type);
int IsSupportedObjType(unsigned type); // the platform's answer, 0 here
int GetSupportedObjTypes();            // the platform's answer, 0 here
