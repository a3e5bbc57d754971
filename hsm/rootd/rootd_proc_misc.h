// The root daemon's process, status-file, stub-file, partial-recall and
// administration-command procedures (35 to 38, 41 to 43): the work each does,
// apart from its RPC frame.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "emulation/dmapi/dmapi.h"
#include "hsm/dmapi/mig_file.h"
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
// The object the caller's user reaches by path (resolved by that user, in a
// child, with its groups), as a close-on-exec O_PATH descriptor; -1 with
// EACCES when the user reaches none.  What the daemon then does as root
// with it is done to that very object, whatever the path names by then.
int rootdCallerOpenPath(const rootdCaller_t &caller, const char *path);
// Whether path lies on a managed file system.
bool rootdOnManagedFs(const char *path);

// Finishes a migration (mode not 0) or stubs a resident file (mode 0) for
// a caller that is not root, under the exclusive right of the record's
// session and token, answering the sender's event on every path.  rec is
// the sender's record read from its image, its handle the one received
// with it.  A finish checks that the file is still the one in migration
// and unchanged since the prepare step, then makes it premigrated, a stub,
// or (abort, change, failure) what it was before the prepare step (a former
// stub gets its stub record back), and removes its transaction file.  0, or
// -1 with errno (103 for a file no longer in migration or changed).
int doStFile(mkMigFile *rec, int mode);

// Procedure 43: the partial-recall plug-in's send function, then the
// trigger read of one byte at offset; 0, or -1 with errno.
int doDmiSendPartialR(const char *path, int64_t offset, uint64_t length);
