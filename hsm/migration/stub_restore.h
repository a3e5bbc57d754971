// What the restore engine uses of the migration and recall engine: the
// restore of a backup as a stub of its migrated object, and the progress
// callback the recall code hands to its restore objects.
#pragma once

#include <cstdint>

#include "restore/restore_callback.h"

struct Attrib;
struct Sess_o;
struct s_midExtObjId;
class HPsFileAttributes;

// No stub can be made here (the restore then brings the data back).
constexpr int RC_STUB_REST_UNAVAILABLE = 906;

// Results of the stub restore beside 0.
constexpr int RC_STUB_REST_NO_MEMORY = 102;
constexpr int RC_STUB_REST_INVALID = 109;
constexpr int RC_STUB_REST_PATH_TOO_LONG = 128;
constexpr int RC_STUB_REST_FAILED = 131;
constexpr int RC_STUB_REST_CANNOT_CREATE = 164;
constexpr int RC_STUB_REST_CANNOT_SIZE = 165;
constexpr int RC_STUB_REST_ALREADY_MIGRATED = 192;
constexpr int RC_STUB_REST_BUSY = 801;
constexpr int RC_STUB_REST_DISABLED = 802;
constexpr int RC_STUB_REST_NOT_MANAGED = 810;

// Whether a file of the managed file system fsName can be made a stub now:
// 0 when it can, RC_STUB_REST_UNAVAILABLE when no DMAPI session can be had.
// Asked before a restore replaces the file, so that a restore that cannot
// end in a stub leaves the file as it was and restores the data.
int moStubRestPossible(const char *fsName);

// Recreates the file fsName + path as a stub of the migrated object
// extObjId, applies the attributes' owner, mode and times and (unless
// quiet) updates the server's record of the object.  0 when the stub was
// made, and for an object that is no regular file (it is left alone); 109
// for a missing option object or argument, 128 for a joined path over 1279
// characters; RC_STUB_REST_UNAVAILABLE when no DMAPI session can be had
// (nothing is touched); otherwise the code of moPrepareFileRest or of the
// server update.  quiet: the attributes are marked migrated and a full
// reconcile of the file system is asked for instead of the server update.
int moStubRest(Sess_o *session, uint32_t fsId, const char *fsName, const char *path,
               Attrib *attrib, const s_midExtObjId *extObjId, int quiet);

// Creates the stub: the file at path is replaced by a new one of the
// attributes' size (created without following a link, never over a file
// that appears meanwhile), which the DMAPI restore-stub entry turns into a
// stub of extObjId.  Unless quiet, owner, mode and times come from
// fileAttributes.  On success the attributes get the stub's inode number
// (and, for client type 0, the space figure of its size) and 0 is returned.
// 102, 109, 128, 164 (cannot create), 165 (cannot size: also for a size of
// 0, before anything is touched), or the restore-stub entry's failure (131,
// 192, 801, 802, 810); a failure leaves no new file behind.
int moPrepareFileRest(const char *mountPoint, const char *path, Attrib *attrib,
                      const s_midExtObjId *extObjId, uint64_t dmapiSessionId, int quiet,
                      HPsFileAttributes *fileAttributes);

// The server update of a restored stub (a test replaces it); null puts the
// product's moUpdateServer back.
typedef int (*moStubRestServerUpdateFn)(Sess_o *session, Attrib *attrib,
                                        const s_midExtObjId *extObjId, uint32_t fsId,
                                        const char *fsName, const char *fileName);
void moStubRestSetServerUpdate(moStubRestServerUpdateFn fn);

// The recall code's progress callback: it shows no progress and asks no
// question, so it answers 140 (go on) to every code.
int RecallNotifyFunc(int code, rCallBackData *data, void *userData, int rc, uint64_t value,
                     double elapsed, int kind);
