// The migrate-out of one file on its DMAPI side while its data travels to
// the server in a migration transaction: the file is prepared before its
// data is sent (code 64 of the transaction), and only after the server has
// committed the transaction is it left premigrated or made a stub; a
// failed transaction abandons the migration and leaves the file as it was.
// The transaction layer drives these steps through MigrCallBack, which the
// migration commands register on their transactions (hsmTlRegMigrCB).
//
// moUpdateServer sends an attribute-only update of an already migrated
// object in a transaction of its own.
#pragma once

#include <cstdint>

#include "backup/txn_block.h"
#include "hsm/common/external_object_id.h"
#include "hsm/dmapi/dmi_finish.h"
#include "hsm/dmapi/mig_file.h"

struct Sess_o;
struct fileSpec_t;

// One file in migration, made zero-filled by moPrepareFile and freed, with
// its two names, by the step that ends the migration (moPremigrateFile,
// moMakeStubFile or moAbort).
struct MoHandle_t {
    // What the data sender reads the file through: null has the file
    // layer make the DMAPI handle from the path.
    const dmiRecallContext_t *context;
    char *fullName;        // file space + high-level + low-level name
    char *fileSystemName;  // the mount point of the managed file system
    s_midExtObjId extObjId;
    int descriptor;        // -1 when none is open
    uint64_t sid;          // the DMAPI session of this process
    mkMigFile workRecord;
    Attrib attr;           // the file's attributes as the caller gave them
    // What context points to once the prepare read the file's status: the
    // work record's handle and the size it read (see moPrepareFile).
    dmiRecallContext_t sendContext;
    dmiStubHalf stubHalf;  // the first half of its stub step, when taken (moStubRecords)
    // The descriptor of the send's invisible reads its batch prepare took
    // (qf_fd -1: none), handed to the send at its TL_START, closed when
    // the file is given up before.
    vud_quiet_t quiet;
};

// Results of this layer.
constexpr int MO_RC_CONTINUE = 140;
constexpr int MO_RC_NO_MEMORY = 102;
constexpr int MO_RC_INVALID = 109;
constexpr int MO_RC_PATH_TOO_LONG = 128;
constexpr int MO_RC_UNEXPECTED = 131;
constexpr int MO_RC_INODE_RANGE = 144;
constexpr int MO_RC_NO_FS_ENTRY = 152;
constexpr int MO_RC_ALREADY_MIGRATED = 192;
constexpr int MO_RC_BUSY = 801;
constexpr int MO_RC_DISABLED = 802;
constexpr int MO_RC_NOT_MANAGED = 810;
constexpr int MO_RC_FILE_CHANGED = 830;
constexpr int MO_RC_NOT_ALLOWED = 859;
constexpr int MO_RC_PARTIAL_RECALL = 862; // send the object uncompressed

// flag1 bits of the work record.
constexpr uint32_t MO_FLAG_STREAMING = 0x4;
constexpr uint32_t MO_FLAG_PARTIAL = 0x8;
constexpr uint32_t MO_FLAG_COMPRESSED = 0x100;
constexpr uint32_t MO_FLAG_UNCOMPRESSED = 0x200;

// The longest file-space name and full name a work record holds.
constexpr size_t MO_MAX_FS_NAME = 1023;
constexpr size_t MO_MAX_FULL_NAME = 2047;

// The migration callback of a migration transaction: code 64 prepares the
// item's file (the handle goes into the item for 0 and 862; 140 for 0),
// 65 premigrates it or makes it a stub by the item's migration kind, 66
// abandons it; 131 for any other code.
int MigrCallBack(int code, TxnBlock *txnBlock, void *userData);

// Prepares one file for migration; on 0 or 862 *handleOut is the new
// handle and the caller's attributes carry the size and times found.
int moPrepareFile(MoHandle_t **handleOut, fileSpec_t *fileSpec, Attrib *attrib, Sess_o *session);
// Prepares the files of the items together (TL_PREPARE_MANY): each
// item keeps its result (migPrepared: the handle in migcbData, or the
// errno in migPreparedErr) for its TL_START, which settles it as
// moPrepareFile would.  An item already holding a handle, or whose file
// cannot be readied, is left to its own TL_START; with fewer than two
// files nothing is prepared.
void moPrepareFiles(TxnBlock *const *items, unsigned n);
// Finishes the migration as premigrated; frees the handle.
int moPremigrateFile(MoHandle_t *handle);
// Finishes the migration as a stub; frees the handle.
int moMakeStubFile(MoHandle_t *handle, const char *fileSystemName, bool compressed);
// The first half of moMakeStubFile for a file of a transaction of several
// (TL_STUB_RECORDS): the file joins those whose events, rights and checks
// (one request), then stub records (one request), are made at the next
// moMakeStubFile, which also punches all of them in one request and
// reports this file's result (or the failure of its first half) at this
// file's own moMakeStubFile.  0, 1 when the step is left whole to
// moMakeStubFile, or MO_RC_INVALID.
int moStubRecords(MoHandle_t *handle, const char *fileSystemName, bool compressed);
// Abandons the migration (the file is left as it was); frees the handle.
int moAbort(MoHandle_t *handle);
// Hands the work record to the DMAPI finish step: 0, 830 when the file
// changed while its data was sent, 131 otherwise; 109 without a handle.
int FinishMigout(MoHandle_t *handle, int *rcOut);

// Sends an attribute-only update of a migrated object in a transaction of
// its own: the result of ending that transaction, 102, 144 when the inode
// needs more than 32 bits, or a queueing failure.
int moUpdateServer(Sess_o *session, Attrib *attrib, const s_midExtObjId *externalObjectId,
                   uint32_t fileSpaceId, const char *fileSpaceName, const char *fileName);

// Does nothing on this platform.
void createFootprint(int number, const char *fileSystemName);

// While one stands, the status-file counts of the files this process
// finishes (premigrated, made stubs) are held and summed, and the last one
// to go writes them in one update of each file system, pool and change
// kind.  It stands over the stub steps of one stub queue or committed
// transaction, which the scan waits for, so the scan's quota check reads
// the same counts as when each file was written at once.  A process killed
// in the middle of the group loses the counts of the group's files made
// so far (not the files: a count is no crash record, and reconciling
// recounts it); an exit writes them.
class MoStatusCounts {
public:
    MoStatusCounts();
    ~MoStatusCounts();
    MoStatusCounts(const MoStatusCounts &) = delete;
    MoStatusCounts &operator=(const MoStatusCounts &) = delete;
};

// The stub size moMakeStubFile leaves for a file of fileSize bytes on a
// file system whose stub size is configured (-1 for the default).
int64_t moStubSizeFor(int64_t configured, int64_t defaultSize, uint64_t fileSize);
