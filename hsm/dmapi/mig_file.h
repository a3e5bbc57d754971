// The migration work record: one file's migration or recall as the
// migration engine, the recall code, the DMAPI layer and the root daemon
// pass it between them.  In memory it is the struct below; between
// processes it travels as its stored form of MK_MIG_FILE_SIZE bytes,
// written and read field by field (mkMigFileWrite, mkMigFileRead).
//
// Stored form (little-endian; bytes not named are carried unchanged):
//
//      0 fsName[1024]      mount point of the file's file system
//   1024 fd                open descriptor, -1 when none
//   1028 st[96]            stat data in the 32-bit stat64 layout; its word
//                          at 8 (padding in that layout) is 1 when its
//                          mtime and ctime nanoseconds are those of the
//                          prepare step's status (timesNsecKnown), else 0
//   1124 listingCaller
//   1128 path[2048]
//   3176 comm              result code of the recall conversation
//   3180 resStat           migration state; the finish step's target state
//   3184 inProgress
//   3188 extObjId[28]
//   3216 fileSize (64)     3224 blocks (64)     3232 dataSize (64)
//   3240 spare1            3244 flag1           3248 spare2
//   3260 fidLen            3264 fid[32]
//   3304 atime (64)        3312 ctime (64)      3320 mtime (64)
//   3344 sid (64)
//   3352 handle[8]         3360 fsHandle[8]     3368 token[16]
//   3384 recall request: offset (64), length (64), recallMode, event type,
//        dataStreams, the recall context's offset (64) and, at 3420, the
//        word the prepare step of a migration sets to 1
//   3424 the recall context's handle[8]   3432 its token[16]
//   3468 setServerName
//
// A handle slot holds a 32-bit index and the 32-bit handle length, never
// the handle's address: the index names the handle in a table of the
// process that wrote the record (mkMigFileHandleIndex), so only that process
// can turn it back into the handle; any other reads a null handle.
#pragma once

#include <cstddef>
#include <cstdint>
#include <sys/stat.h>

#include "hsm/common/external_object_id.h"
#include "hsm/dmapi/dmi_file.h"
#include "hsm/dmapi/xdsm_handle.h"

// Recall modes.
constexpr uint32_t DMI_RECALL_NORMAL = 1;
constexpr uint32_t DMI_RECALL_NORMAL_WAIT = 2;
constexpr uint32_t DMI_RECALL_STREAM = 3;
constexpr uint32_t DMI_RECALL_STREAM_WAIT = 4;
constexpr uint32_t DMI_RECALL_NONE = 5;
constexpr uint32_t DMI_RECALL_PARTIAL = 6; // only this mode retrieves a part
constexpr uint32_t DMI_RECALL_PARTIAL_WAIT = 7;

constexpr size_t MK_MIG_FILE_SIZE = 3472;
constexpr size_t MK_MIG_FS_NAME_SIZE = 1024;
constexpr size_t MK_MIG_PATH_SIZE = 2048;
constexpr size_t MK_MIG_FID_SIZE = 32;
constexpr size_t MK_MIG_STAT_SIZE = 96;

// Field offsets of the stored form.
constexpr size_t MK_OFF_FSNAME = 0;
constexpr size_t MK_OFF_FD = 1024;
constexpr size_t MK_OFF_ST = 1028;
constexpr size_t MK_OFF_ST_NSEC_KNOWN = MK_OFF_ST + 8;
constexpr size_t MK_OFF_LISTING_CALLER = 1124;
constexpr size_t MK_OFF_PATH = 1128;
constexpr size_t MK_OFF_COMM = 3176;
constexpr size_t MK_OFF_RESSTAT = 3180;
constexpr size_t MK_OFF_INPROGRESS = 3184;
constexpr size_t MK_OFF_EXTOBJID = 3188;
constexpr size_t MK_OFF_FILESIZE = 3216;
constexpr size_t MK_OFF_BLOCKS = 3224;
constexpr size_t MK_OFF_DATASIZE = 3232;
constexpr size_t MK_OFF_SPARE1 = 3240;
constexpr size_t MK_OFF_FLAG1 = 3244;
constexpr size_t MK_OFF_SPARE2 = 3248;
constexpr size_t MK_OFF_FIDLEN = 3260;
constexpr size_t MK_OFF_FID = 3264;
constexpr size_t MK_OFF_ATIME = 3304;
constexpr size_t MK_OFF_CTIME = 3312;
constexpr size_t MK_OFF_MTIME = 3320;
constexpr size_t MK_OFF_SID = 3344;
constexpr size_t MK_OFF_HANDLE = 3352;
constexpr size_t MK_OFF_FSHANDLE = 3360;
constexpr size_t MK_OFF_TOKEN = 3368;
constexpr size_t MK_OFF_RECALL = 3384;
constexpr size_t MK_OFF_RECALL_OFFSET = 3384;
constexpr size_t MK_OFF_RECALL_LENGTH = 3392;
constexpr size_t MK_OFF_RECALL_MODE = 3400;
constexpr size_t MK_OFF_RECALL_EVENT = 3404;
constexpr size_t MK_OFF_RECALL_STREAMS = 3408;
constexpr size_t MK_OFF_RECALL_CTX_OFFSET = 3412;
constexpr size_t MK_OFF_MIG_PREPARED = 3420;
constexpr size_t MK_OFF_RECALL_CTX_HANDLE = 3424;
constexpr size_t MK_OFF_RECALL_CTX_TOKEN = 3432;
constexpr size_t MK_OFF_SET_SERVER_NAME = 3468;

// The file's stat data as the record carries it (the 32-bit stat64 layout's
// fields; times in seconds and nanoseconds).
struct mkMigStat_t {
    uint64_t st_dev;
    uint32_t st_ino32; // the low 32 bits of the inode
    uint32_t st_mode;
    uint32_t st_nlink;
    uint32_t st_uid;
    uint32_t st_gid;
    uint64_t st_rdev;
    int64_t st_size;
    uint32_t st_blksize;
    uint64_t st_blocks;
    uint32_t atimeSec, atimeNsec;
    uint32_t mtimeSec, mtimeNsec;
    uint32_t ctimeSec, ctimeNsec;
    uint64_t st_ino;
};

struct mkMigFile {
    // The recall request: the part of the file asked for and how.
    uint64_t offset; // where the asked part begins in the file
    uint64_t length; // its length
    uint32_t recallMode;
    uint8_t dataStreams; // the object is stored in the data-streams format
    // The file's DMAPI handle and event token for the invisible writes; its
    // offset is where the data written begins.
    dmiRecallContext_t context;
    uint32_t eventType; // the DMAPI event that asked for the recall
    uint32_t migPrepared; // 1 once the prepare step of a migration ran

    char fsName[MK_MIG_FS_NAME_SIZE];
    int32_t fd;
    mkMigStat_t st;
    int32_t listingCaller;
    char path[MK_MIG_PATH_SIZE];
    int32_t comm;
    int32_t resStat;
    int32_t inProgress;
    s_midExtObjId extObjId;
    uint64_t fileSize;
    uint64_t blocks;
    uint64_t dataSize;
    uint32_t spare1;
    uint32_t flag1;
    uint32_t spare2;
    uint32_t fidLen;
    uint8_t fid[MK_MIG_FID_SIZE];
    uint64_t atime;
    uint64_t ctime;
    uint64_t mtime;
    uint64_t sid;
    xdsm_handle_t handle;
    xdsm_handle_t fsHandle;
    dm_token_t token;
    int32_t setServerName;
    // The file's storage pool as the prepare step read it with the stat
    // (poolKnown 1): the status file counts this migration's bytes there.
    // Not in the stored form.
    uint32_t poolId;
    int32_t poolKnown;
    // The nanoseconds of the mtime and ctime of the status the prepare step
    // read (timesNsecKnown 1; a DMAPI status holds whole seconds, so st has
    // 0 there): the change check before a stub's punch compares them too.
    // The stored form carries them, where known, as the stat data's
    // nanoseconds with its known word set; a record read from a form
    // without that word has them unknown.
    uint32_t mtimeNsecSeen;
    uint32_t ctimeNsecSeen;
    int32_t timesNsecKnown;

    // The bytes of a record read from its stored form, so that the bytes no
    // field names go back unchanged when it is written again.
    uint8_t carried[MK_MIG_FILE_SIZE];
};

// Copies the file's stat data into the record's layout.
void mkMigStatFromStat(const struct stat &st, mkMigStat_t *out);

// Takes a file's DMAPI status (read with DM_AT_STAT) into the record: the
// size into fileSize and the stat data, the stat fields of the same names,
// the times (seconds) into the stat data and atime, mtime and ctime, the
// inode into the stat data and the first 8 bytes of fid, the inode
// generation igen into the next 4; fidLen becomes 100.  The times'
// nanoseconds become unknown (timesNsecKnown 0).
void mkMigFileFromDmStat(const dm_stat_t &status, dm_igen_t igen, mkMigFile *rec);
// The nanoseconds of the status just taken with mkMigFileFromDmStat, read
// from the same status of the file: timesNsecKnown becomes 1.
void mkMigFileTakeTimesNsec(uint32_t mtimeNsec, uint32_t ctimeNsec, mkMigFile *rec);

// The index under which this process's table keeps hanp (1 upward; 0 for
// null, and when the table is full).  The same address gives the same
// index for the life of the process.
uint32_t mkMigFileHandleIndex(void *hanp);
// The address an index of this process stands for, null when it names none.
void *mkMigFileHandleOf(uint32_t index);

// The stored form of rec into out (MK_MIG_FILE_SIZE bytes).
void mkMigFileWrite(const mkMigFile *rec, uint8_t *out);
// rec from its stored form in (MK_MIG_FILE_SIZE bytes); the texts are cut
// to their fields and always terminated.  A handle slot whose index this
// process does not know gives a null handle; the times' nanoseconds are
// known only where the stat data's known word is 1.
void mkMigFileRead(const uint8_t *in, mkMigFile *rec);
