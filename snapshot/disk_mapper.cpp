/*
 * Finds the NFS server, exported path, mount point and options behind a local path.
 * dmSetEntityName stores the path; dmMapNasVolume then takes its device id, looks that id up in a
 * list built from the mount table, and fills a DmVolInfo with strings from the shared utility
 * object. The list is built by the first lookup and reused until dmFreeMountList or the destructor
 * drops it, so a later change of the mounts is not seen before then. Failures go through fail,
 * which keeps the code and the message text for dmGetLastErrorInfo.
 */
#include "snapshot/disk_mapper.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <mntent.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/vfs.h>

#include "foundation/guarded_memory.h"
#include "messages/trace.h"

static const char trSrcFile[] = __FILE_NAME__;

// A mapper constructed while this is null has no utility object, and dmCheckInit then answers
// DM_RC_NO_UTIL.
SharedUtil *SharedUtilP = nullptr;

namespace {

constexpr long NFS_MAGIC = 0x6969;

// Copies text into a field of size bytes; false when it does not fit (a
// cut name would name another thing).
bool copyField(char *field, size_t size, const char *text) {
    size_t n = strlen(text);
    // The terminator needs a byte too, so a field of 1025 bytes takes at most 1024 characters. On
    // false the field keeps its old content.
    if (n >= size)
        return false;
    memcpy(field, text, n + 1);
    return true;
}

// Given to new_LinkedList as the list's item function; the items come from VUD_CALLOC and have to
// go back through VUD_FREE.
void freeMPInfo(void *item) {
    if (item != nullptr)
        VUD_FREE(item);
}

// Orders items by device id. Both sides are compared as signed values, so ids from 0x80000000 up
// sort below 0; equality is not affected by that.
dsCompare_t searchMPInfo(void *data, void *key) {
    int32_t have = static_cast<int32_t>(static_cast<PsMPInfo *>(data)->deviceId);
    int32_t want = static_cast<int32_t>(*static_cast<uint32_t *>(key));
    if (have == want)
        return dsEqual;
    return have < want ? dsLess : dsGreater;
}

} // namespace

// Tries the text as a dotted address first, which needs no name service, and only then looks it
// up. 0 doubles as the answer for no address, so callers test for 0 and need no separate error
// code.
uint32_t dmResolveIPv4(const char *host) {
    if (host == nullptr || host[0] == '\0')
        return 0;
    in_addr a;
    if (inet_pton(AF_INET, host, &a) == 1)
        return a.s_addr;
    // AF_INET keeps other families out of the result, which is what makes the cast to sockaddr_in
    // below valid.
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *found = nullptr;
    if (getaddrinfo(host, nullptr, &hints, &found) != 0 || found == nullptr)
        return 0;
    uint32_t ip = reinterpret_cast<sockaddr_in *>(found->ai_addr)->sin_addr.s_addr;
    freeaddrinfo(found);
    return ip;
}

// ---------------------------------------------------------------------------
// DiskMapper

DiskMapper::DiskMapper() = default;

DiskMapper::DiskMapper(SharedUtil *util) {
    dmSetSUObjRef(util);
}

// The strings and the error text came from suObj, so they can only be given back while it is set.
DiskMapper::~DiskMapper() {
    if (suObj != nullptr) {
        freeVolInfo(suObj, volInfo, 1);
        if (errorText != nullptr)
            suObj->suFree(errorText);
    }
    volInfo = nullptr;
    errorText = nullptr;
}

void DiskMapper::dmSetSUObjRef(SharedUtil *util) {
    // The old buffer goes back to the object that allocated it, so this must happen before suObj
    // is replaced.
    if (suObj != nullptr && errorText != nullptr)
        suObj->suFree(errorText);
    errorText = nullptr;
    suObj = util;
    if (suObj != nullptr) {
        errorText = static_cast<char *>(suObj->suAlloc(DM_ERROR_SIZE));
        // When the allocation fails errorText stays null; fail then still keeps the code but
        // writes no text.
        if (errorText != nullptr)
            errorText[0] = '\0';
    }
}

// Clears the error state left by the previous call and checks that the mapper can work, so methods
// that report through fail call it first.
int DiskMapper::dmCheckInit() {
    lastError = 0;
    if (errorText != nullptr)
        errorText[0] = '\0';
    if (suObj == nullptr) {
        lastError = DM_RC_NO_UTIL;
        return DM_RC_NO_UTIL;
    }
    return dmCheckPltfrmInit();
}

// Returns code unchanged so that callers can record and return in one statement. It can also be
// called without returning, as the mount table scan does for entries it skips.
int DiskMapper::fail(int code, unsigned number, const char *inserts) {
    if (suObj != nullptr && errorText != nullptr)
        suObj->suMessage(errorText, DM_ERROR_SIZE, number, inserts);
    TRACE(TR_SNAPSHOT, "DiskMapper: message %u (%s), rc %d.\n", number, inserts, code);
    lastError = static_cast<uint32_t>(code);
    return code;
}

int DiskMapper::dmSetEntityName(const char *name, unsigned len) {
    int rc = dmCheckInit();
    if (rc != 0)
        return rc;
    // A name that does not fit is refused before anything else changes, so the mapper keeps its
    // previous path.
    if (name == nullptr || !copyField(entityName, sizeof entityName, name))
        return fail(DM_RC_BAD_ARGUMENT, 13411, "dmSetEntityName");
    entityType = 0;
    // The volume information belongs to the previous path and is dropped with it.
    freeVolInfo(suObj, volInfo, 1);
    volInfo = nullptr;
    entityNameLen = len;
    return 0;
}

int DiskMapper::dmGetEntityName(char *buf) {
    int rc = dmCheckInit();
    if (rc != 0)
        return rc;
    if (buf == nullptr)
        return fail(DM_RC_BAD_ARGUMENT, 13411, "dmGetEntityName");
    // Copies the whole field and not just the text, so buf must hold DM_TEXT_SIZE bytes however
    // short the name is.
    memcpy(buf, entityName, sizeof entityName);
    return 0;
}

int DiskMapper::dmSetNasFilerName(const char *name) {
    int rc = dmCheckInit();
    if (rc != 0)
        return rc;
    if (name == nullptr || !copyField(nasFilerName, sizeof nasFilerName, name))
        return fail(DM_RC_BAD_ARGUMENT, 13411, "dmSetNasFilerName");
    // Zero makes psCheckNfsFiler resolve the new name; otherwise it would go on comparing with the
    // old filer's address.
    nasFilerIp = 0;
    return 0;
}

// Does not go through dmCheckInit, so it works without a utility object and leaves the last error
// as it was. buf must hold DM_TEXT_SIZE bytes.
int DiskMapper::dmGetNasFilerName(char *buf) {
    if (buf == nullptr)
        return DM_RC_BAD_ARGUMENT;
    memcpy(buf, nasFilerName, sizeof nasFilerName);
    return 0;
}

// Frees the strings and sets each pointer to null, so a second call on the same structure finds
// nothing to free. freeSelf is 0 for a structure the caller holds itself, such as a local
// variable, and 1 for one allocated from util.
void DiskMapper::freeVolInfo(SharedUtil *util, DmVolInfo *info, int freeSelf) {
    if (info == nullptr || util == nullptr)
        return;
    for (char **s : {&info->first, &info->volume, &info->mountPoint, &info->mountOptions,
                     &info->filerHost, &info->sharePath}) {
        if (*s != nullptr)
            util->suFree(*s);
        *s = nullptr;
    }
    if (info->owned != nullptr)
        util->suFree(info->owned);
    info->owned = nullptr;
    if (freeSelf)
        util->suFree(info);
}

// ---------------------------------------------------------------------------
// PsDiskMapper

PsDiskMapper::~PsDiskMapper() {
    // The mount list is a member of this class, so the base destructor cannot release it.
    dmFreeMountList();
}

// Also the way to force a fresh read: with mountList null, the next psGetNfsVolInfo scans the
// mount table again.
int PsDiskMapper::dmFreeMountList() {
    if (mountList != nullptr)
        delete_LinkedList(mountList);
    mountList = nullptr;
    return 0;
}

// Writes *magic and *device only when both calls succeed. On failure *which tells dmMapNasVolume
// whether to answer DM_RC_NO_STAT or DM_RC_SYSTEM.
int PsDiskMapper::fileSystemOf(const char *path, long *magic, uint64_t *device, const char **which) {
    struct stat st;
    if (stat(path, &st) != 0) {
        *which = "stat";
        // The fallback keeps a failure from being returned as 0, which means success here.
        return errno != 0 ? errno : EIO;
    }
    struct statfs fs;
    if (statfs(path, &fs) != 0) {
        *which = "statfs";
        return errno != 0 ? errno : EIO;
    }
    *magic = static_cast<long>(fs.f_type);
    *device = st.st_dev;
    return 0;
}

// Rebuilds mountList from the NFS entries of the mount table. An entry that cannot be used is
// recorded through fail and skipped, so one bad mount does not hide the others; running out of
// memory ends the scan.
int PsDiskMapper::psCollectMountTableInfo() {
    char inserts[2 * DM_FIELD_SIZE + 256];
    FILE *table = setmntent(mountTable(), "r");
    if (table == nullptr) {
        // Saved first, because the calls that build the message may change errno.
        int err = errno;
        snprintf(inserts, sizeof inserts, "%s, setmntent, %s, %d", entityName, strerror(err), err);
        return fail(DM_RC_SYSTEM, 13417, inserts);
    }
    // The old list is dropped only after the table could be opened, so a failed open leaves the
    // previous list in place.
    dmFreeMountList();
    mountList = new_LinkedList(freeMPInfo, 0);
    if (mountList == nullptr) {
        endmntent(table);
        return fail(DM_RC_NO_MEMORY, 13410, "psCollectMountTableInfo");
    }
    mntent entry;
    // The strings of entry point into this buffer and are overwritten by the next getmntent_r,
    // which is why they are copied into the PsMPInfo.
    char buffer[4 * DM_FIELD_SIZE];
    while (getmntent_r(table, &entry, buffer, sizeof buffer) != nullptr) {
        // Comparing three characters takes both nfs and nfs4.
        if (strncmp(entry.mnt_type, "nfs", 3) != 0)
            continue;
        struct stat st;
        if (stat(entry.mnt_dir, &st) != 0) {
            int err = errno;
            snprintf(inserts, sizeof inserts, "%s, stat, %s, %d", entry.mnt_dir, strerror(err), err);
            // Recorded without returning, so lastError can be set although the scan as a whole
            // returns 0.
            fail(DM_RC_SYSTEM, 13417, inserts);
            continue;
        }
        // Splits at the first colon: filer1:/vol/data gives the server filer1 and the volume
        // /vol/data. A colon in first place would mean an empty server name and is refused.
        const char *colon = strchr(entry.mnt_fsname, ':');
        if (colon == nullptr || colon == entry.mnt_fsname) {
            snprintf(inserts, sizeof inserts,
                     "%s, psCollectMountTableInfo, Invalid server name. Need format "
                     "'server:/volume'., %d",
                     entry.mnt_fsname, DM_RC_SYSTEM);
            fail(DM_RC_SYSTEM, 13417, inserts);
            continue;
        }
        PsMPInfo *mp = static_cast<PsMPInfo *>(VUD_CALLOC(1, sizeof(PsMPInfo)));
        if (mp == nullptr) {
            endmntent(table);
            return fail(DM_RC_NO_MEMORY, 13410, "psCollectMountTableInfo");
        }
        size_t serverLength = static_cast<size_t>(colon - entry.mnt_fsname);
        bool fits = serverLength < sizeof mp->server && copyField(mp->volume, sizeof mp->volume, colon + 1) &&
                    copyField(mp->mountPoint, sizeof mp->mountPoint, entry.mnt_dir) &&
                    copyField(mp->mountOptions, sizeof mp->mountOptions, entry.mnt_opts);
        if (!fits) {
            VUD_FREE(mp);
            snprintf(inserts, sizeof inserts, "%s, psCollectMountTableInfo, name too long, %d",
                     entry.mnt_dir, DM_RC_SYSTEM);
            fail(DM_RC_SYSTEM, 13417, inserts);
            continue;
        }
        memcpy(mp->server, entry.mnt_fsname, serverLength);
        mp->server[serverLength] = '\0';
        // One lookup for each usable NFS entry, so building the list can wait on the name service.
        // A mount whose server does not resolve is left out, and paths on it then end in
        // DM_RC_NO_MOUNT.
        mp->filerIp = dmResolveIPv4(mp->server);
        if (mp->filerIp == 0) {
            snprintf(inserts, sizeof inserts,
                     "%s, getaddrinfo, Failed to obtain IP for a hostname., %d", mp->server,
                     DM_RC_SYSTEM);
            // Freed only now because the message above reads mp->server.
            VUD_FREE(mp);
            fail(DM_RC_SYSTEM, 13417, inserts);
            continue;
        }
        // Files below a mount point report the same st_dev, so this id links a path to its mount.
        // dmMapNasVolume cuts the device to 32 bits in the same way, and the two have to stay
        // alike.
        mp->deviceId = static_cast<uint32_t>(st.st_dev);
        if (mountList->InsertAtBottom(mountList, mp) == nullptr) {
            VUD_FREE(mp);
            endmntent(table);
            return fail(DM_RC_NO_MEMORY, 13410, "psCollectMountTableInfo");
        }
    }
    endmntent(table);
    return 0;
}

// Looks the device up, scanning the mount table first if there is no list. The entry is copied to
// *out, so the result does not depend on how long the list lives.
int PsDiskMapper::psGetNfsVolInfo(uint32_t deviceId, PsMPInfo *out) {
    if (mountList == nullptr) {
        int rc = psCollectMountTableInfo();
        if (rc != 0)
            return rc;
    }
    llNode_t *node = mountList->FindItem(mountList, &deviceId, searchMPInfo);
    if (node == nullptr) {
        char inserts[DM_FIELD_SIZE + 128];
        snprintf(inserts, sizeof inserts,
                 "%s, psCollectMountTableInfo, NFS mount point for entity not found., %d",
                 entityName, DM_RC_NO_MOUNT);
        return fail(DM_RC_NO_MOUNT, 13417, inserts);
    }
    *out = *static_cast<PsMPInfo *>(mountList->GetData(mountList, node));
    return 0;
}

int PsDiskMapper::psGetHostName(const char *name, char **hostname) {
    *hostname = nullptr;
    if (name == nullptr || name[0] == '\0')
        return fail(DM_RC_BAD_ARGUMENT, 13411, "psGetHostName()");
    // A dotted name whose parts are all digits is an address.
    bool address = name[0] != '.';
    // Stops at the first character that is neither a digit nor a dot between parts. filer1 fails
    // at its f and is looked up as a name; 12 passes as an address but is then refused by
    // inet_pton, which gives EAI_NONAME.
    for (const char *p = name; *p != '\0' && address; ++p)
        address = (*p >= '0' && *p <= '9') || (*p == '.' && p[1] != '.' && p[1] != '\0');
    char host[NI_MAXHOST] = {};
    if (address) {
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        // NI_NAMEREQD turns an address without a name into an error; without it getnameinfo would
        // hand back the digits as the host name.
        int rc = inet_pton(AF_INET, name, &sa.sin_addr) == 1
                     ? getnameinfo(reinterpret_cast<sockaddr *>(&sa), sizeof sa, host, sizeof host,
                                   nullptr, 0, NI_NAMEREQD)
                     : EAI_NONAME;
        if (rc != 0) {
            char inserts[256];
            snprintf(inserts, sizeof inserts, "psGetHostName(), getnameinfo, %d", rc);
            return fail(DM_RC_SYSTEM, 13402, inserts);
        }
    } else {
        addrinfo hints{};
        hints.ai_flags = AI_CANONNAME;
        hints.ai_socktype = SOCK_STREAM;
        addrinfo *found = nullptr;
        int rc = getaddrinfo(name, nullptr, &hints, &found);
        if (rc != 0 || found == nullptr) {
            char inserts[256];
            snprintf(inserts, sizeof inserts, "psGetHostName(), getaddrinfo, %d", rc);
            return fail(DM_RC_SYSTEM, 13402, inserts);
        }
        // A missing or overlong canonical name leaves host empty, and the check below turns that
        // into an error.
        if (found->ai_canonname != nullptr)
            copyField(host, sizeof host, found->ai_canonname);
        freeaddrinfo(found);
    }
    if (host[0] == '\0')
        return fail(DM_RC_SYSTEM, 13402,
                    "psGetHostName(), Failed to determine fully qualified hostname, 6201");
    *hostname = suObj->suStrDup(host);
    return *hostname != nullptr ? 0 : fail(DM_RC_NO_MEMORY, 13410, "psGetHostName()");
}

// Compares addresses, so two names of the same filer match. Needs the list that psGetNfsVolInfo
// loaded, and returns its codes without recording them; dmMapNasVolume does that.
int PsDiskMapper::psCheckNfsFiler(uint32_t deviceId) {
    PsMPInfo mp;
    if (mountList == nullptr || mountList->FindItem(mountList, &deviceId, searchMPInfo) == nullptr)
        return DM_RC_SYSTEM;
    mp = *static_cast<PsMPInfo *>(
        mountList->GetData(mountList, mountList->FindItem(mountList, &deviceId, searchMPInfo)));
    // Resolved once and kept until dmSetNasFilerName resets it.
    if (nasFilerIp == 0) {
        nasFilerIp = dmResolveIPv4(nasFilerName);
        if (nasFilerIp == 0)
            return DM_RC_SYSTEM;
    }
    return mp.filerIp == nasFilerIp ? 0 : DM_RC_NO_MOUNT;
}

int PsDiskMapper::dmMapNasVolume(DmVolInfo *info) {
    int rc = dmCheckInit();
    if (rc != 0)
        return rc;
    if (entityName[0] == '\0' || info == nullptr)
        return fail(DM_RC_BAD_ARGUMENT, 13411, "dmMapNasVolume");
    long magic = 0;
    uint64_t device = 0;
    const char *which = "";
    int err = fileSystemOf(entityName, &magic, &device, &which);
    if (err != 0) {
        char inserts[DM_TEXT_SIZE + 128];
        snprintf(inserts, sizeof inserts, "%s, %s, %s, %d", entityName, which, strerror(err), err);
        return fail(strcmp(which, "stat") == 0 ? DM_RC_NO_STAT : DM_RC_SYSTEM, 13417, inserts);
    }
    if (magic != NFS_MAGIC)
        return fail(DM_RC_NOT_NFS, 13411, "dmMapNasVolume");

    PsMPInfo mp;
    uint32_t deviceId = static_cast<uint32_t>(device);
    rc = psGetNfsVolInfo(deviceId, &mp);
    if (rc != 0)
        return rc;
    // Overwrites any pointers info held, so the caller must have released earlier strings.
    // Failures before this point leave info as it was.
    memset(info, 0, sizeof *info);
    info->volType = DM_VOL_NFS;
    info->mountPoint = suObj->suStrDup(mp.mountPoint);
    info->volume = suObj->suStrDup(mp.volume);
    info->mountOptions = suObj->suStrDup(mp.mountOptions);
    if (info->mountPoint == nullptr || info->volume == nullptr || info->mountOptions == nullptr) {
        // freeSelf is 0 because the structure itself belongs to the caller.
        freeVolInfo(suObj, info, 0);
        return fail(DM_RC_NO_MEMORY, 13410, "dmMapNasVolume");
    }
    rc = psGetHostName(mp.server, &info->filerHost);
    if (rc != 0) {
        freeVolInfo(suObj, info, 0);
        return rc;
    }
    // /vol/data is marked as a filer volume, /export/home stays plain NFS. nsGetNasVolumeInfo
    // relies on this prefix when it skips five characters.
    if (strncmp(mp.volume, "/vol/", 5) == 0)
        info->volType = DM_VOL_FILER;
    if (nasFilerName[0] != '\0') {
        rc = psCheckNfsFiler(deviceId);
        if (rc != 0) {
            char inserts[DM_TEXT_SIZE + 128];
            snprintf(inserts, sizeof inserts,
                     "%s, psCheckNfsFiler, Entity is not on filer mentioned in the profile, %d",
                     entityName, rc);
            return fail(rc, 13417, inserts);
        }
    }
    return 0;
}
