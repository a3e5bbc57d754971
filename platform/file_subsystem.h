// The platform side of the file subsystem: its start and end (the cluster
// environment, which this platform does not have), the system excludes that
// keep the space-management files out of backup, archive, restore and
// migration, plug-in support and the plug-in directory, the file
// file specs of image operations, the local file space of a path, and the
// fixed answers of operations that only other platforms implement.
#pragma once

struct LinkedList_t;
struct fileSpec_t;
struct volSpec_t;
struct Attrib;

// Size of the buffer psGetPluginInstallDir fills.
constexpr unsigned PS_PLUGIN_DIR_SIZE = 1024;

// Return code of psGetSystemExcludeList when space management is not installed.
constexpr int RC_NO_SYSTEM_EXCLUDES = 906;

// What psShow prints the cluster state for.
constexpr unsigned PS_SHOW_CLUSTER = 256;

// Start and end of the file subsystem.  The cluster start-up is deferred on
// this platform, so psFileSubsystemInit does nothing and returns 0; the
// cluster environment is set up on demand by fsubCheckClusterInit.
int psFileSubsystemInit();
// Asks the platform for a cluster handle and stores it with the return code
// in the file-subsystem record; with a handle also the cluster name and
// reason code, and with return code 0 the cluster becomes available (not
// limited to cluster disks).  Returns the return code (4605 here).
int psInitClusterEnv();
int psFileSubsystemPostInit(); // 0
int psFileSubsystemTerm();     // 0
// what PS_SHOW_CLUSTER prints the cluster state to standard output; 0.
int psShow(unsigned what);

// Adds the five space-management system exclude statements (new strings,
// owned by the list afterwards) at the bottom of list.  906 when space
// management is not installed (nothing added), 109 for a null list, 102 when
// a statement cannot be allocated (those added so far stay), else 0.
int psGetSystemExcludeList(LinkedList_t *list);

int psPluginSupported();  // 1
int psRawImgSupported();  // 1
int psDRCDImgSupported(); // 0

// Writes the plug-in directory to path (PS_PLUGIN_DIR_SIZE bytes): the
// installation directory followed by "plugins" when that is a directory;
// "/opt/velmar/zim/client/ba/bin/plugins" when it does not exist; path is
// left as it is when it exists but is no directory.  A privileged process
// (root or set-id) takes the fixed installation directory and never the
// environment.  Returns 0.
int psGetPluginInstallDir(char *path);

// A new file spec with empty file-space and path parts and name as
// its file name; a name under "/dev/" longer than five characters loses one
// trailing "/".  Null when memory is short.
fileSpec_t *psCreateImgFileSpec(const char *name);
// A new file spec with name as its file space, which is also copied
// to outName (room for the name).  Null when memory is short.
fileSpec_t *psCreateImgRestSrcFileSpec(const char *name, char *outName);
// parse non-zero: parseDestOperand(spec, name), a new file spec whose name
// space is spec's; otherwise
// psCreateImgFileSpec(name).
fileSpec_t *psCreateImgRestDestFileSpec(const char *name, fileSpec_t *spec, int parse);

// Splits path into the file space (the mount point that holds it) and the
// rest of the path, which begins with the separator after the file space
// (for the root, with the root itself) and is empty for a mount point.
// fileSpace and rest need room for the whole path (PATH_MAX bytes when
// symbolic links are followed or cell prefixes expanded).  followLinks 1: a
// path that is a symbolic link to a file system is resolved, and the caller's
// path is reported when it names the target file system itself.  perThread 1:
// the calling thread keeps its file-system list between calls (refreshed when
// a path matches nothing).  fsListPP is only traced.  The file space is also
// stored in vol.  Returns rest.
char *psParseLocalFS(const char *path, char *fileSpace, char *rest, volSpec_t *vol, int followLinks,
                     char ***fsListPP, int perThread);
// The thread-specific-data key under which a thread keeps its file-system
// list; made on the first per-thread lookup, with fsListCleanup as clean-up.
extern unsigned resFSListKey;
// Frees a file-system list of GetFSList: every string and the array.
void fsListCleanup(void *list);
// The longest entry of fsList (null-terminated) that is path itself or a
// leading part of path followed by the separator of vol; the first character
// alone (the root) matches any path that starts with it.  Copies the match to
// fileSpace and returns where the rest of path begins; without a match
// fileSpace is left as it is and the result is null.
const char *ScanFSList(char **fsList, const char *path, char *fileSpace, const volSpec_t *vol);

// Operations that only other platforms implement: fixed answers.
int psPrepareSystemDriveForBackup(); // 0
int psPrepareObjectForBackup();      // 0
int psHandleSystemObjects();         // 0
int psSysObjCleanupForBackup();      // 0
int psSysObjDoPrepare();             // 0
int psQuerySystemWriters();          // 0
int psVssBackupComplete();           // 0
int psCreateAsrFiles();              // 0
int psDeleteListEntry();             // 0
int psSelectVssComponent();          // 0
int psDoAsrBackup();                 // 0
int psIsCatRootFile();               // 0
int psIsSfpFile();                   // 0
int psIsWPAFile();                   // 0
int psIsZIMTmpFile();                // 0
int psIsClusterDisk();               // 0
int psIsSysObjValidDomain();         // 0
int psGetSupportedObjTypes();        // 0
int psIsSupportedObjType();          // 0
int psIsSysObjAvailable();           // 0
int psIsSysStateValidDomain();       // 0
int psIsRegistryValidDomain();       // 0
int psCreateClusterDiskMap();        // 0
// 0, and null through requestor.
int psGetBackupRequestor(void **requestor);
int psIsDeferredClusterStartup(); // 1
// 1 when flags is 0x2000000, else 0.
int psRemoveDirEntries(unsigned flags);
// 0 when the object kind of attrib (the low three bits of its flags) is 6,
// else 1 (also for a null attrib).
int psCheckFileType(const Attrib *attrib, const fileSpec_t *spec);
void psDeleteVssSnapshot();         // nothing
void InitSupportedSystemObjTypes(); // nothing
int psACLRead();                    // 0: ACLs are read by the structured-ACL layer
int psACLWrite();                   // 0
int psACLClose();                   // 0
// Clears the ACL size and checksum of attrib; 0.
int psGetACLAttrib(const fileSpec_t *spec, Attrib *attrib);
