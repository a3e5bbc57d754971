// The disk mapper: what the backup code asks the platform about the volume
// that holds a path.  On this platform only the NAS volume mapping is real
// (which filer, exported path, mount point and options serve a path on an
// NFS mount, read from the mount table); every disk, container, block-map
// and mount operation answers 6210.
//
// Codes: 0; 6201 a system or lookup call failed; 6202 no memory; 6203
// missing or empty argument; 6204 the entity cannot be stat'ed; 6206 the
// entity is not on an NFS volume; 6209 no shared utility object; 6210 not
// supported; 6213 no mount found for the entity, or its filer differs from
// the profile's.  A failure leaves a numbered message in the error text.
#pragma once

#include <cstdint>

#include "foundation/linked_list.h"
#include "snapshot/shared_util.h"

constexpr int DM_RC_SYSTEM = 6201;
constexpr int DM_RC_NO_MEMORY = 6202;
constexpr int DM_RC_BAD_ARGUMENT = 6203;
constexpr int DM_RC_NO_STAT = 6204;
constexpr int DM_RC_NOT_NFS = 6206;
constexpr int DM_RC_NO_UTIL = 6209;
constexpr int DM_RC_NOT_SUPPORTED = 6210;
constexpr int DM_RC_NO_MOUNT = 6213;

constexpr uint32_t DM_VOL_NFS = 2;
constexpr uint32_t DM_VOL_FILER = 45;
constexpr unsigned DM_TEXT_SIZE = 1024;
constexpr unsigned DM_FIELD_SIZE = 1025;
constexpr unsigned DM_ERROR_SIZE = 2304;

// What dmMapNasVolume fills; the strings come from the shared utility
// object and belong to the caller (DiskMapper::freeVolInfo).
struct DmVolInfo {
    char *first;        // not filled here
    char *volume;       // the exported path
    char *mountPoint;
    char *mountOptions;
    char *filerHost;
    char *sharePath;    // not filled here
    void *owned;
    uint32_t volType;   // DM_VOL_NFS or DM_VOL_FILER
    void *diskList;
    DmVolInfo *next;
    int32_t result;     // not filled here
};

// One NFS mount of the mount table.
struct PsMPInfo {
    uint32_t deviceId; // low 32 bits of the mount point's device
    uint32_t filerIp;  // IPv4, network order
    char server[DM_FIELD_SIZE];
    char volume[DM_FIELD_SIZE];
    char mountPoint[DM_FIELD_SIZE];
    char mountOptions[DM_FIELD_SIZE];
};

struct DmLastError {
    uint32_t lastError;
    char *errorText;
};

class DiskMapper {
public:
    DiskMapper();
    explicit DiskMapper(SharedUtil *util);
    virtual ~DiskMapper();
    DiskMapper(const DiskMapper &) = delete;
    DiskMapper &operator=(const DiskMapper &) = delete;

    virtual int dmCheckPltfrmInit() { return 0; }
    virtual int dmCollectVolumeInfo(int) { return DM_RC_NOT_SUPPORTED; }
    virtual int dmGetDiskInfo(void **) { return DM_RC_NOT_SUPPORTED; }
    virtual int dmMount(char *, int) { return DM_RC_NOT_SUPPORTED; }
    virtual int dmUnmount(char *) { return DM_RC_NOT_SUPPORTED; }
    virtual int dmRemoteMount(char *, char *, char *, char *, char *) { return DM_RC_NOT_SUPPORTED; }
    virtual int dmRemoteUnmount(char *, char *) { return DM_RC_NOT_SUPPORTED; }
    virtual DmLastError dmGetLastErrorInfo() { return DmLastError{lastError, errorText}; }
    virtual int dmMapNasVolume(DmVolInfo *) { return DM_RC_NOT_SUPPORTED; }
    virtual int dmFreeMountList() { return DM_RC_NOT_SUPPORTED; }

    void dmSetSUObjRef(SharedUtil *util);
    int dmCheckInit();
    int dmSetEntityName(const char *name, unsigned len);
    int dmGetEntityName(char *buf);
    int dmSetNasFilerName(const char *name);
    int dmGetNasFilerName(char *buf);
    static int dmMapSysErrorToRC(int err) { return err != 0 ? DM_RC_SYSTEM : 0; }
    static void freeVolInfo(SharedUtil *util, DmVolInfo *info, int freeSelf);

protected:
    // Records message number with its inserts and keeps code as the last
    // error; returns code.
    int fail(int code, unsigned number, const char *inserts);

    uint32_t nasFilerIp = 0;
    char nasFilerName[DM_TEXT_SIZE] = {};
    char entityName[DM_TEXT_SIZE] = {};
    uint32_t entityType = 0;
    SharedUtil *suObj = nullptr;
    DmVolInfo *volInfo = nullptr;
    unsigned entityNameLen = 0;
    uint32_t lastError = 0;
    char *errorText = nullptr;
};

class PsDiskMapper : public DiskMapper {
public:
    PsDiskMapper() = default;
    explicit PsDiskMapper(SharedUtil *util) : DiskMapper(util) {}
    ~PsDiskMapper() override;

    int dmMapNasVolume(DmVolInfo *info) override;
    int dmFreeMountList() override;

    // The host name of a server: the canonical name of a name lookup, or
    // the name of an IPv4 address (all parts digits); into *hostname
    // through the shared utility object.
    int psGetHostName(const char *name, char **hostname);

protected:
    // The mount table read; overridden by tests that give a table of their
    // own.
    virtual const char *mountTable() const { return "/etc/mtab"; }
    // The file-system magic of the path's file system and its device:
    // 0, or the errno of the failing call (*which names it).
    virtual int fileSystemOf(const char *path, long *magic, uint64_t *device, const char **which);

    int psCollectMountTableInfo();
    int psGetNfsVolInfo(uint32_t deviceId, PsMPInfo *out);
    int psCheckNfsFiler(uint32_t deviceId);

    LinkedList_t *mountList = nullptr;
};

// The first IPv4 address of a host (dotted or a name), network order; 0 when
// it has none.
uint32_t dmResolveIPv4(const char *host);
