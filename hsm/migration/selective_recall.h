// The selective recall command: every migrated file that an operand names
// (a file, a directory with RECURSIVE, a wildcard pattern; on the command
// line or in a file list) gets its data back at once through a restore
// object of the selective-recall kind; with OFFSET and SIZE one byte range
// of one file is recalled instead, through the partial-file-recall library
// and a one-byte read that starts the transfer.
#pragma once

#include <cstdint>

struct Sess_o;
struct RestorePrivObject_t;
struct RestoreSpec_t;
class mountedFSTable;
class DirScanListing;

// Room of an operand, a resolved file space and the saved working
// directory (1,024 characters and the terminator).
constexpr unsigned QVC_OPERAND_SIZE = 1025;
// Symbolic-link operands followed for one operand before it is refused
// (a cycle among them would otherwise restart the parse without end).
constexpr int QVC_MAX_LINK_HOPS = 40;

// The command: the operands of HSMGlobalCB, one restore object each.
// session is the caller's server session; from the first session check on
// it is the one HsmCheckSession made current for the operand's file system.
// 0, -1, 102, or the code of the step that failed last (see the command's
// documentation in README.md).
int QvcRecall(Sess_o *&session);

// One operand's walk over spec's source (and, when its subdirectory flag is
// 1, the directories below it): each migrated file whose name matches is
// added to rObj's restore list, or, with a partial range in HSMGlobalCB,
// recalled in that range.  *added becomes 1 when a file was added or
// partially recalled, *matched when a name matched; *processed counts the
// entries looked at.  0, -1, or the failing step's code.  listing, when
// given, is read and updated (see DirScanListing): an operand that names
// one file of the directory listed last has only that file read.
int HsmDoRecall(Sess_o *&session, mountedFSTable *mounted, RestorePrivObject_t *rObj,
                RestoreSpec_t *spec, int *added, int *matched, uint32_t *processed,
                DirScanListing *listing = nullptr);

// The trigger read of a partial recall: the byte at offset of path, read
// as the calling user.  0 when exactly one byte was read, else -1.  size
// is not used.
int read1Byte(const char *path, int64_t offset, uint64_t size);

// The partial-file-recall library's way to the root daemon for a recall
// command that does not run as root (procedure 43): 0, or -1 with errno.
// Exported by the command for the library it loads.
extern "C" int32_t vudPfrRootdRequest(const char *path, int64_t offset, uint64_t length);
