// The entry of a file space in the client file-space table (corr_ctable.h).
// The file-access layer reads the first two fields through the entry that a
// file specification points to.
#pragma once

#include <cstdint>

struct llNode_t;

struct _CorrCInfo {
    uint16_t fsTypeCode;        // file-system type code of the file space, 0xFFFF when not known
    int32_t bIsFSCaseSensitive; // names of the file system are case-sensitive

    // What the client table keeps beside them.  Strings live in the table's
    // memory pool; flags are 32-bit words used as 0 or 1.
    llNode_t *listNode = nullptr; // the entry's node in the table's list
    void *corrCID = nullptr;      // the identity handed to callers: the entry's address
    char *fsName = nullptr;       // the name the server knows the file space by
    char *fsType = nullptr;       // type name: "EXT4", "NFS", "ZIMVFS", ...
    char fsDelimiter = 0;
    uint16_t fsAttributes = 0;
    uint8_t driveLetter = 0;
    uint64_t capacity = 0;  // bytes
    uint64_t occupancy = 0; // bytes
    double capacityKB = 0;  // capacity / 1024 + 0.5
    uint32_t blockSize = 0;
    uint32_t percentUsed = 0;
    int32_t bJournaled = 0;
    int32_t bRemote = 0;
    int32_t bRemovable = 0;
    int32_t bAvailable = 0;
    int32_t bLabelled = 0;
    int32_t bDuplicateName = 0; // two removable, labelled entries share the name
    int32_t bDriveNotReady = 0;
    int32_t bVirtualMountPoint = 0;
    uint32_t rootInode = 0;  // identity of the mounted root
    uint32_t rootDevice = 0;
    uint32_t isMSDfs = 0;    // 0 on this platform
    uint32_t associatedFsID = 0; // the matched server file space; 0 until set
    char *fsAccess = nullptr;    // the local path that reaches the file space
    char *serverName = nullptr;  // the NetWare server and agent names of the adding spec
    char *targetService = nullptr;
    uint32_t fsWord1 = 0;
    uint32_t bIsClusterDisk = 0;
    uint8_t associatedFsCsType = 0; // code-set type of the matched server file space
    int32_t bSnapActive = 0;
    uint32_t snapHandle = 0;
    char *altName = nullptr;
    char *mountPath = nullptr;   // set for virtual mount points
    char *volumeLabel = nullptr; // set when labelled
    char *macHfsFsName = nullptr;
    int32_t bIsMacHfsFS = 0;
    char *remoteServer = nullptr; // NAS information of a remote file system
    char *remoteVolume = nullptr;
    char *remoteExportPath = nullptr;
    char *remoteMntOptions = nullptr;
    int32_t psDiskMapRC = 0; // return code of the NAS lookup
};
