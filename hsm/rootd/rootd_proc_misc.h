// The root daemon's process, status-file, stub-file, partial-recall and
// administration-command procedures (35 to 38, 41 to 43): the work each does,
// apart from its RPC frame.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "emulation/dmapi/dmapi.h"
#include "hsm/dmapi/xdsm_handle.h"
#include "hsm/rootd/rootd_proc_files.h"

// The administration command and where its output files are made.
#define ROOTD_VREXVUD_COMMAND "/usr/opk/vrexfs/bin/vrexvud"
#define ROOTD_SCRIPT_TEMPLATE "vud.XXXXXX"
// The largest output a caller may ask for (the reply's buffer bound).
constexpr uint32_t ROOTD_SCRIPT_OUTPUT_MAX = 2097152;
// The file-name field of the reply.
constexpr size_t ROOTD_SCRIPT_NAME_SIZE = 1028;

// The counters of a status file: the header's first four, or a pool
// record's.
struct rootdCounters_t {
    uint64_t migratedBlocks = 0;
    uint64_t migratedFiles = 0;
    uint64_t shadowedBlocks = 0;
    uint64_t shadowedFiles = 0;
};

// The update flags applied in the order 1, 2, 4, 8: a subtraction leaves
// blocks at 0 and files unchanged when the value exceeds the counter.
void rootdApplyStatusFlags(rootdCounters_t *c, uint8_t flags, const uint64_t values[4]);

// Procedures 38 (withPool false) and 41: the status file's counters under a
// whole-file write lock.  Only a managed file system's status file
// (M/.Tarnwell/status) is taken (EACCES otherwise).  0, or -1 with errno;
// the lock is released and the file closed on every path.
int rootdStatusUpdate(const char *path, uint8_t flags, const uint64_t values[4], bool withPool,
                      uint32_t poolId);

// Procedure 37: runs command 1 to 5 with an argument vector.  For 1 to 4 the
// output file is made first (mode 0600) under dir, its name into outName
// (empty for 5).  output: size bytes, zeroed, then the command's standard
// output (cut at size - 1 bytes).  Returns 0 when the command ran (whatever
// its exit status), -1 with errno when it could not be run; -2 with errno
// when it could not be prepared (unknown command, no output file, size
// over the bound), in which case no output file is left.
int rootdRunScript(int command, uint32_t size, const char *dir, std::string *outName,
                   char *output);

// Whether the caller's user may open path for reading (mode R_OK) or
// writing (W_OK), asked as that user with its groups.
bool rootdCallerMayOpen(const rootdCaller_t &caller, const char *path, int mode);
// Whether path lies on a managed file system.
bool rootdOnManagedFs(const char *path);

// The fields of the migration work record's stored form that procedure 42
// uses (offsets of the stored form, little-endian).
constexpr size_t ROOTD_MIGFILE_SIZE = 3472;
constexpr size_t ROOTD_MIG_OFF_FSNAME = 0;
constexpr size_t ROOTD_MIG_OFF_PATH = 1128;
constexpr size_t ROOTD_MIG_OFF_RESSTAT = 3180;
constexpr size_t ROOTD_MIG_OFF_INPROGRESS = 3184;
constexpr size_t ROOTD_MIG_OFF_EXTOBJID = 3188;
constexpr size_t ROOTD_MIG_OFF_DATASIZE = 3232;
constexpr size_t ROOTD_MIG_OFF_CTIME = 3312;
constexpr size_t ROOTD_MIG_OFF_MTIME = 3320;
constexpr size_t ROOTD_MIG_OFF_SID = 3344;
constexpr size_t ROOTD_MIG_OFF_TOKEN = 3368;

struct rootdStubRecord_t {
    std::string fsName;
    std::string path;
    int32_t resStat = 0;
    int32_t inProgress = 0;
    unsigned char extObjId[28] = {};
    uint64_t dataSize = 0;
    int64_t ctime = 0;
    int64_t mtime = 0;
    uint64_t sid = 0;
    dm_token_t token = {};
    xdsm_handle_t handle = {}; // the handle received with the record
};

// The record's fields from its image; false for another length or a
// name without its end.
bool rootdDecodeStubRecord(const uint8_t *image, size_t length, rootdStubRecord_t *rec);
// Finishes a migration (mode not 0) or stubs a resident file (mode 0)
// under the exclusive right of the record's session and token, answering
// the sender's event on every path.  0, or -1 with errno.
int doStFile(rootdStubRecord_t *rec, int mode);

// Procedure 43: the partial-recall plug-in's send function; 0, or -1.
int doDmiSendPartialR(const char *path, int64_t offset, uint64_t length);
