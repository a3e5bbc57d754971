// File-subsystem set-up of this platform: the cluster environment (which this
// platform does not have), the system excludes of space management, plug-in
// support and the plug-in directory, image file specs, the local
// file space of a path, and the fixed answers of operations that only other
// platforms implement.
#include "platform/file_subsystem.h"

#include "fileio/dest_operand.h"
#include "fileio/file_attrib.h"
#include "fileio/file_spec.h"
#include "fileio/file_subsystem_info.h"
#include "fileio/net_attrib.h"
#include "fileio/vol_spec.h"
#include "foundation/guarded_memory.h"
#include "foundation/library_loader.h"
#include "foundation/linked_list.h"
#include "foundation/strings.h"
#include "hsm/common/hsm_services.h"
#include "messages/trace.h"
#include "platform/automount.h"
#include "platform/install_paths.h"
#include "platform/mount_table.h"
#include "platform/platform_functions.h"
#include "platform/stdio_wrappers.h"
#include "platform/system_info.h"
#include "platform/threads.h"

#include <climits>
#include <cstdio>
#include <cstring>
#include <pthread.h>
#include <string>
#include <sys/stat.h>

// Holds cluster state in the record behind getFileSubsystemInfoHandle: psInitClusterEnv fills it
// and psShow prints it. The larger part splits a path into file space and rest. psParseLocalFS
// expands the path, resolves a link, gets a file-system list from fetchFSList and lets ScanFSList
// pick the longest match. The list may be kept per thread, in which case a match on the wrong
// device makes it drop the list and fetch another. The functions towards the end mostly return
// constants.
static const char trSrcFile[] = __FILE_NAME__;

// ---------------------------------------------------------------------------
// Start and end

int psFileSubsystemInit() {
    // psIsDeferredClusterStartup returns 1 on this platform, so start-up ends here with 0 and
    // leaves the cluster fields alone. Cluster data is then filled in by calling psInitClusterEnv
    // directly.
    if (psIsDeferredClusterStartup())
        return 0;
    getFileSubsystemInfoHandle()->clusterStarted = 1;
    return psInitClusterEnv();
}

int psInitClusterEnv() {
    fileSybsystemInfo_t *info = getFileSubsystemInfoHandle();
    int rc = 0;
    info->clusterHandle = psGetClusterHandle(&rc);
    if (info->clusterHandle != nullptr) {
        int reason = 0;
        // This replaces the code of the handle query, so with a handle clusterRC tells how the
        // name query went.
        rc = psGetClusterName(info->clusterHandle, info->clusterName, &reason);
        // Set whatever the query did, so that printing the name cannot run past the buffer.
        info->clusterName[FSUB_CLUSTER_NAME_SIZE - 1] = '\0';
        info->clusterRS = reason;
    }
    // Without a handle the platform's code stays: a caller that finds the
    // cluster unavailable reports it with this code.
    info->clusterRC = rc;
    // Zero requires both a handle query without error and, when there is a handle, a successful
    // name query. On failure the two flags keep the values they had.
    if (rc == 0) {
        info->clusterAvailable = 1;
        info->clusterDisksOnly = 0;
    }
    return rc;
}

int psFileSubsystemPostInit() {
    return 0;
}

int psFileSubsystemTerm() {
    return 0;
}

int psShow(unsigned what) {
    // Other requests print nothing and still return 0.
    if (what != PS_SHOW_CLUSTER)
        return 0;
    const fileSybsystemInfo_t *info = getFileSubsystemInfoHandle();
    int available = fsubIsClusterAvailable();
    pkPrintf(0, "fsubIsClusterAvailable() returned: %s\n", available ? "yes" : "no");
    pkPrintf(0, "fsubIsClusterEnabled() returned:   %s\n", fsubIsClusterEnabled() ? "yes" : "no");
    pkPrintf(0, "   cluster return code (ZIM)  = %d\n", fsubGetClusterRC());
    pkPrintf(0, "   cluster reason code (UNIX) = %d\n", fsubGetClusterRS());
    pkPrintf(0, "CLUSTERNODE option:                %s\n", info->clusterNode ? "yes" : "no");
    // The name is shown only for an available cluster, since otherwise nothing may have filled it
    // in.
    if (available)
        pkPrintf(0, "cluster name is '%s'\n", fsubGetClusterName());
    return 0;
}

// ---------------------------------------------------------------------------
// System excludes

namespace {

const char SM_HIDDEN_DIR[] = ".Tarnwell";
const char SM_CONFIG_DIR[] = "/etc/pelk/Tarnwell/config";
const char DIR_SEP = '/';

// keyword, a blank and the pattern in double quotes, as a new string.
char *excludeStatement(const char *keyword, const char *pattern) {
    // Keyword, blank, pattern, two quotes and terminator. For EXCLUDE.DIR with "/.../.Tarnwell"
    // that is 11 + 1 + 14 + 2 + 1 = 29 bytes.
    size_t length = strlen(keyword) + 1 + strlen(pattern) + 2 + 1;
    char *statement = static_cast<char *>(VUD_MALLOC(static_cast<unsigned>(length)));
    if (statement != nullptr)
        snprintf(statement, length, "%s \"%s\"", keyword, pattern);
    return statement;
}

} // namespace

int psGetSystemExcludeList(LinkedList_t *list) {
    // Going by the test, 0 means go on and any other answer means there is nothing to exclude. It
    // comes before the null check, so a null list then gives RC_NO_SYSTEM_EXCLUDES and not 109.
    if (vudTarnwellIsInstalled(nullptr) != 0)
        return RC_NO_SYSTEM_EXCLUDES;
    if (list == nullptr) {
        TRACE(TR_SM, "psGetSystemExcludeList: invalid parameter passed!\n");
        return 109;
    }

    struct Exclude {
        const char *keyword;
        char *pattern;
    } excludes[] = {
        {"EXCLUDE.DIR", mprintf("%c...%c%s", DIR_SEP, DIR_SEP, SM_HIDDEN_DIR)},
        {"EXCLUDE.SPACEMGMT",
         mprintf("%c...%c%s%c...%c*", DIR_SEP, DIR_SEP, SM_HIDDEN_DIR, DIR_SEP, DIR_SEP)},
        {"EXCLUDE.ARCHIVE",
         mprintf("%c...%c%s%c...%c*", DIR_SEP, DIR_SEP, SM_HIDDEN_DIR, DIR_SEP, DIR_SEP)},
        {"EXCLUDE.RESTORE",
         mprintf("%c...%c%s%c...%c*", DIR_SEP, DIR_SEP, SM_HIDDEN_DIR, DIR_SEP, DIR_SEP)},
        {"EXCLUDE.SPACEMGMT", mprintf("%s%c...%c*", SM_CONFIG_DIR, DIR_SEP, DIR_SEP)},
    };

    int rc = 0;
    for (Exclude &e : excludes) {
        char *statement = e.pattern ? excludeStatement(e.keyword, e.pattern) : nullptr;
        // A missing pattern, a failed allocation and a failed insertion all end here as 102. Just
        // the statement that did not get into the list is freed.
        if (statement == nullptr || list->InsertAtBottom(list, statement) == nullptr) {
            TRACE(TR_SM, "psGetSystemExcludeList: cannot add %s to the list!\n",
                  statement ? statement : e.keyword);
            if (statement != nullptr)
                VUD_FREE(statement);
            // Statements inserted before the failure stay in the list, so a caller that sees 102
            // may hold a partial set.
            rc = 102;
            break;
        }
        if (TR_INCLEXCL || TR_CONFIG)
            TRACE_Fkt(trSrcFile, __LINE__)(1, "psGetSystemExcludeList added: %s\n", statement);
    }
    // Runs after success and failure alike. Each statement has its own copy of the pattern text,
    // so the patterns can go.
    for (Exclude &e : excludes)
        if (e.pattern != nullptr)
            VUD_FREE(e.pattern);
    return rc;
}

// ---------------------------------------------------------------------------
// Plug-ins and images

int psPluginSupported() {
    return 1;
}

int psRawImgSupported() {
    return 1;
}

int psDRCDImgSupported() {
    return 0;
}

// Tries "plugins" under the installation directory and falls back to the built-in default. The
// buffer must hold PS_PLUGIN_DIR_SIZE bytes. The result is 0 in every case, even for a null path.
int psGetPluginInstallDir(char *path) {
    if (!path)
        return 0;
    char base[PS_PLUGIN_DIR_SIZE];
    int rc = 0;
    // A privileged process goes by the built-in directory and does not ask psGetBADir.
    if (psRunsPrivileged())
        snprintf(base, sizeof base, "%s", PS_DEFAULT_BA_DIR);
    else
        rc = psGetBADir(base, sizeof base);

    // The 16 extra bytes leave room for "plugins" after a base of full length, so the name is not
    // cut before it is tested. No slash is put between, so base has to end in one.
    char candidate[PS_PLUGIN_DIR_SIZE + 16];
    snprintf(candidate, sizeof candidate, "%splugins", base);
    struct stat st;
    if (rc == 0 && stat(candidate, &st) == 0) {
        // When the name exists but is no directory, or is too long, path is left as it was; a
        // caller should therefore set it beforehand.
        if (S_ISDIR(st.st_mode) && strlen(candidate) < PS_PLUGIN_DIR_SIZE)
            memcpy(path, candidate, strlen(candidate) + 1);
        return 0;
    }
    // The default is not tested for existence. The slash is added only where it lacks one, so
    // "/opt/x" and "/opt/x/" would both give "/opt/x/plugins".
    size_t length = strlen(PS_DEFAULT_BA_DIR);
    snprintf(path, PS_PLUGIN_DIR_SIZE, "%s%splugins", PS_DEFAULT_BA_DIR,
             length > 0 && PS_DEFAULT_BA_DIR[length - 1] == '/' ? "" : "/");
    return 0;
}

fileSpec_t *psCreateImgFileSpec(const char *name) {
    std::string device = name ? name : "";
    // Turns "/dev/sdb1/" into "/dev/sdb1". The size test keeps "/dev/" itself whole, and paths
    // outside /dev keep their trailing slash.
    if (device.compare(0, 5, "/dev/") == 0 && device.size() > 5 && device.back() == '/')
        device.pop_back();
    // The device goes into the third part with the first two empty, whereas
    // psCreateImgRestSrcFileSpec puts its name into the first.
    return fmNewFileSpec("", "", device.c_str());
}

fileSpec_t *psCreateImgRestSrcFileSpec(const char *name, char *outName) {
    fileSpec_t *spec = fmNewFileSpec(name, "", "");
    // Copies the file space as the new spec holds it, not the name passed in. outName must have
    // room for it.
    if (spec != nullptr && outName != nullptr)
        StrCpy(outName, spec->fs);
    return spec;
}

// With parse set, the destination text is worked into the given spec; otherwise spec is ignored
// and a new one is made from the name.
fileSpec_t *psCreateImgRestDestFileSpec(const char *name, fileSpec_t *spec, int parse) {
    if (parse)
        return parseDestOperand(spec, name);
    return psCreateImgFileSpec(name);
}

// ---------------------------------------------------------------------------
// Local file space

unsigned resFSListKey = 0;

namespace {

pthread_once_t fsListKeyOnce = PTHREAD_ONCE_INIT;
// Written once under pthread_once and read after it, so it needs no lock. A failure is remembered
// too: the key is not tried again, and lists are then fetched afresh on each call.
bool fsListKeyMade = false;

void makeFSListKey() {
    // fsListCleanup is registered with the key so that a thread's kept list can be freed along
    // with the thread.
    fsListKeyMade = pkTSD_key_create(&resFSListKey, fsListCleanup) == 0;
}

// The thread's own key for its cached list; false when there is none to be had.
bool fsListKey() {
    pthread_once(&fsListKeyOnce, makeFSListKey);
    return fsListKeyMade;
}

// A file-system list: the thread's cached one when perThread is set and the
// thread has a key, else a new one that the caller frees.  *cached tells
// which.
char **fetchFSList(int perThread, bool *cached) {
    *cached = false;
    if (perThread && fsListKey()) {
        char **list = static_cast<char **>(pkTSD_getspecific(resFSListKey));
        if (list == nullptr) {
            list = GetFSList(0xFFFF);
            // When the list cannot be stored, it is still returned with *cached false, so the
            // caller frees it and it is not leaked.
            if (list != nullptr && pkTSD_setspecific(resFSListKey, list) != 0)
                return list;
        }
        *cached = list != nullptr;
        return list;
    }
    return GetFSList(0xFFFF);
}

// False when path (or, for a path that does not exist yet, its nearest
// existing ancestor) lies on another device than the file space found for
// it: a file system mounted after the list was made.
bool onFileSpace(const char *path, const char *fileSpace) {
    struct stat fsStat;
    // Without a device to compare with, the match is left standing instead of being called stale.
    if (stat(fileSpace, &fsStat) != 0)
        return true;
    std::string probe = path;
    struct stat pathStat;
    // For "/mnt/a/b" that does not exist yet, "/mnt/a" is tried and then "/mnt". lstat accepts a
    // dangling link as existing and gives the device that holds the link.
    while (lstat(probe.c_str(), &pathStat) != 0) {
        size_t slash = probe.rfind(DIR_SEP);
        // With no parent left to try, or just the root, there is no evidence against the match.
        if (slash == std::string::npos || slash == 0)
            return true;
        probe.resize(slash);
    }
    return pathStat.st_dev == fsStat.st_dev;
}

void dropFSList(char **list, bool cached) {
    if (list == nullptr)
        return;
    // The thread's slot is emptied before the memory goes, or the next fetchFSList would hand out
    // a freed list.
    if (cached)
        pkTSD_setspecific(resFSListKey, nullptr);
    fsListCleanup(list);
}

} // namespace

void fsListCleanup(void *data) {
    TRACE(TR_FS, "entering fsListCleanup() data: %p\n", data);
    char **list = static_cast<char **>(data);
    if (list == nullptr)
        return;
    // The list is an array ended by a null pointer, with each string allocated on its own, so the
    // strings go first and the array last.
    for (char **p = list; *p != nullptr; ++p)
        VUD_FREE(*p);
    VUD_FREE(list);
}

// With entries "/", "/home" and "/home/u", the path "/home/u/f" gives file space "/home/u" and
// returns "/f". The result points into path and lasts only as long as it does. Without a match the
// result is null and fileSpace is not written.
const char *ScanFSList(char **fsList, const char *path, char *fileSpace, const volSpec_t *vol) {
    if (fsList == nullptr || path == nullptr || path[0] == '\0')
        return nullptr;
    char separator = vol != nullptr ? vol->dirDelimiter : DIR_SEP;
    size_t pathLength = strlen(path);
    size_t best = 0;
    for (char **entry = fsList; *entry != nullptr; ++entry) {
        size_t length = strlen(*entry);
        // Keeping only longer matches makes the order of the list irrelevant and skips duplicates.
        if (length == 0 || length > pathLength || length <= best ||
            strncmp(*entry, path, length) != 0)
            continue;
        // The match must end at a name boundary: "/home" must not claim "/homework/x". The root is
        // the exception, because the character after its slash already begins a name.
        if (path[length] == '\0' || path[length] == separator || length == 1)
            best = length;
    }
    if (best == 0)
        return nullptr;
    memcpy(fileSpace, path, best);
    fileSpace[best] = '\0';
    // The rest begins at the separator after the file space; for the root it
    // is the whole path.
    return best == 1 ? path : path + best;
}

// fileSpace and rest receive copies, and rest is also the return value. The caller provides both
// buffers; fsListPP is traced and not used otherwise.
char *psParseLocalFS(const char *path, char *fileSpace, char *rest, volSpec_t *vol, int followLinks,
                     char ***fsListPP, int perThread) {
    TRACE(TR_FS, "psParseLocalFS(): fsListPP = %p\n", static_cast<void *>(fsListPP));
    if (path == nullptr)
        path = "";

    std::string work = path;
    const dsSystemInfo_t *sysInfo = dsGetSystemInfo();
    if (sysInfo->expandCellPrefixes[0] || sysInfo->expandCellPrefixes[1]) {
        char expanded[PATH_MAX] = {};
        fioFileSpaceExpand(path, expanded);
        // An empty expansion means the path is kept as given.
        if (expanded[0] != '\0')
            work = expanded;
    }

    std::string callerPath;
    std::string linkTarget;
    char target[PATH_MAX] = {};
    if (followLinks && psIsFSSymLink(work.c_str(), target)) {
        linkTarget = target;
        // A relative link is relative to the directory that holds it.
        if (!linkTarget.empty() && linkTarget[0] != DIR_SEP) {
            // A link "/a/l" to "../b" becomes "/a/../b"; the dots are not resolved.
            size_t slash = work.rfind(DIR_SEP);
            if (slash != std::string::npos)
                linkTarget = work.substr(0, slash + 1) + linkTarget;
        }
        // Kept so that the caller's own name for the file space can be put back after the search.
        callerPath = work;
        work = linkTarget;
    }

    const char *restP = nullptr;
    bool cached = false;
    char **list = fetchFSList(perThread, &cached);
    if (list != nullptr) {
        // Cleared here because ScanFSList writes nothing when it finds no match.
        fileSpace[0] = '\0';
        restP = ScanFSList(list, work.c_str(), fileSpace, vol);
        // A kept list may be older than a file system mounted since: the
        // root matches every path, so a stale list shows only in the device.
        if (restP != nullptr && cached && !onFileSpace(work.c_str(), fileSpace))
            restP = nullptr;
        // With a kept list that knows only "/", a path on a newly mounted "/mnt/x" matches the
        // root on another device and comes here. The second result is not put to the device test,
        // so there is one refresh at most and no loop.
        if (restP == nullptr) {
            dropFSList(list, cached);
            list = fetchFSList(perThread, &cached);
            if (list != nullptr)
                restP = ScanFSList(list, work.c_str(), fileSpace, vol);
        }
    }
    // With no list at all, the whole path serves as the file space and the rest is empty.
    if (list == nullptr) {
        TRACE(TR_ERROR, "File System list is NULL: Using %s\n", work.c_str());
        StrCpy(fileSpace, work.c_str());
        restP = work.c_str() + work.size();
    } else if (restP == nullptr) {
        restP = work.c_str();
    }

    // If "/data" links to the file space "/mnt/d", the caller gets "/data" back. When the target
    // lies below a file space the names differ, and the real file space stays.
    if (!linkTarget.empty() && linkTarget == fileSpace) {
        TRACE(TR_FS, "psParseLocalFS: SymLink was found, fs = %s to fs %s \n", fileSpace,
              callerPath.c_str());
        StrCpy(fileSpace, callerPath.c_str());
    }

    fmSetVolFileSpace(vol, fileSpace);
    // restP points into work, so work must not change between the scan and this copy.
    memmove(rest, restP, strlen(restP) + 1);
    // An uncached list is freed here, while a cached one stays for the thread's next call.
    if (!cached && list != nullptr)
        fsListCleanup(list);
    return rest;
}

// ---------------------------------------------------------------------------
// Fixed answers

int psPrepareSystemDriveForBackup() {
    // For this and the other actions below, 0 reads as done although nothing was carried out.
    return 0;
}
int psPrepareObjectForBackup() {
    return 0;
}
int psHandleSystemObjects() {
    return 0;
}
int psSysObjCleanupForBackup() {
    return 0;
}
int psSysObjDoPrepare() {
    return 0;
}
int psQuerySystemWriters() {
    return 0;
}
int psVssBackupComplete() {
    return 0;
}
int psCreateAsrFiles() {
    return 0;
}
int psDeleteListEntry() {
    return 0;
}
int psSelectVssComponent() {
    return 0;
}
int psDoAsrBackup() {
    return 0;
}
// For the yes-or-no questions 0 means no, so no file is singled out by these tests.
int psIsCatRootFile() {
    return 0;
}
int psIsSfpFile() {
    return 0;
}
int psIsWPAFile() {
    return 0;
}
int psIsZIMTmpFile() {
    return 0;
}
int psIsClusterDisk() {
    return 0;
}
int psIsSysObjValidDomain() {
    return 0;
}
int psGetSupportedObjTypes() {
    return 0;
}
int psIsSupportedObjType() {
    return 0;
}
int psIsSysObjAvailable() {
    return 0;
}
int psIsSysStateValidDomain() {
    return 0;
}
int psIsRegistryValidDomain() {
    return 0;
}
int psCreateClusterDiskMap() {
    return 0;
}

int psGetBackupRequestor(void **requestor) {
    // Set to null so that the caller does not go on with a stale pointer after the 0.
    if (requestor != nullptr)
        *requestor = nullptr;
    return 0;
}

int psIsDeferredClusterStartup() {
    // Changing this to 0 would make psFileSubsystemInit set up the cluster at start.
    return 1;
}

int psRemoveDirEntries(unsigned flags) {
    // Compares the whole value and not a bit: 0x2000000 combined with another flag gives 0.
    return flags == 0x2000000 ? 1 : 0;
}

int psCheckFileType(const Attrib *attrib, const fileSpec_t *) {
    // Just the masked kind 6 is turned down; a null attrib passes with 1.
    if (attrib != nullptr && (attrib->attrFlags & ATTRIB_FLAG_KIND_MASK) == 6)
        return 0;
    return 1;
}

void psDeleteVssSnapshot() {}

void InitSupportedSystemObjTypes() {}

int psACLRead() {
    return 0;
}
int psACLWrite() {
    return 0;
}
int psACLClose() {
    return 0;
}

int psGetACLAttrib(const fileSpec_t *, Attrib *attrib) {
    // Size and checksum are zeroed so that attributes used before carry no leftover ACL data into
    // a later comparison.
    if (attrib != nullptr) {
        attrib->aclSize = 0;
        attrib->aclChecksum = 0;
    }
    return 0;
}
