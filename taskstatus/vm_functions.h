// Virtual-machine backup functions: the VM list option made into VM entries
// with their staging directories, the mount and unmount of a VM's disks by
// the outside mount program, the drive-letter volumes of a mounted VM, a
// VM's detail text from its backup catalog, a restore destination, and the
// set-up and clean-up of a VM backup.  The backup and restore of a VM
// themselves are not supported on this platform (906).
//
// The mount program gets an argument vector, never a shell line; the host
// password reaches it through a pipe (its read end is descriptor 3, named
// by "--password-fd 3"), never on its command line; shown command lines
// write "****" for it.
#pragma once

#include <cstdint>

struct DomainEntryList;
struct LinkedList_t;
struct RestoreSpec_t;
struct Sess_o;

struct dsVmEntry_t {
    char vmName[255];
    char fileLevelDir[1024];
    char lettersDir[1024];
    char fullVmDir[1024];
    uint32_t platformType;
    uint32_t backupType;
    LinkedList_t *fsList;          // of dsVmFsEntry_t, owned
    DomainEntryList *domainList;   // owned
    int32_t finalRc;
    int32_t finalRcInternal;
    uint32_t entryDone;
    char hostAddress[511];
    char nodeName[255];
};

// One drive-letter volume of a mounted VM (4096 bytes).
struct dsVmFsEntry_t {
    char fsName[1024];
    char fsZimFS[1024];
    char fsAccess[2048];
};
static_assert(sizeof(dsVmFsEntry_t) == 4096, "a file-system entry is 4096 bytes");

// The mount program; tests point it at a program of their own.
extern char vmMountProgram[1024];

int vmGetVMList(Sess_o *session, const char *vmList, LinkedList_t **list, int platform);
int vmBackupInit(Sess_o *session, int backupType, int operation);
int vmBackupEnd(Sess_o *session);
int vmStartOffloadMount(Sess_o *session, dsVmEntry_t *entry, int type);
int vmEndOffloadMount(Sess_o *session, dsVmEntry_t *entry);
int vmGetVMAllLocal(Sess_o *session, dsVmEntry_t *entry);
int vmGetVmFsAccess(dsVmEntry_t *entry, const char *fsName, char **access);
int vmGetVmDetailInfo(dsVmEntry_t *entry, char **detail);
int vmGetRestoreDestination(Sess_o *session, const char *vmName, char *path, int noDateDir);
int vmBackupVM(void *vmData);
int vmRestoreVM(void *context, RestoreSpec_t *spec);
void dsVmFSEntryFreeEnum(void *entry);
void dsVmVMEntryFreeEnum(void *entry);
