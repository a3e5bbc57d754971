// The no-query restore request: the options-information record carried in
// the NoQueryRestore verb and the restart and selection options sent with it.
//
// Options-information record (lengths 16-bit big-endian; names carry their
// terminating zero byte, which the length counts):
//   0      u8   preservePath (0 none, 1 partial, 2 complete, 3 no base)
//   1      u8   replaceFile (the global data's replaceMode)
//   2      u8   procSubDirs (1 yes, 2 no)
//   3      u16  S, then S bytes: full name of the source file specification
//   5+S    u16  D, then D bytes: full name of the destination (a
//               directory delimiter appended when it names no file); 0 when
//               there is no destination
//   7+S+D  u8   restoreIfNewer
//   8+S+D  u16  W, then W bytes: the subfile working sub-path; 0 when none
// The record is 10+S+D+W bytes and must fit the request's 3594 bytes.
#pragma once

#include <cstdint>

struct RestorePrivObject_t;
struct RestoreSpec_t;
struct RestartOpts_t;

constexpr uint16_t NQR_OPTIONS_ROOM = 3594;
// The smallest file the server sends in a transaction of its own.
constexpr uint32_t NQR_MIN_FILE_SIZE = 2097152;

// Writes the record into out (outSize bytes at most) and its length into
// *length: 0; 102 when a name cannot be built; 109 when the record would
// not fit outSize (nothing beyond outSize is written).
int buildOptionsInfo(RestorePrivObject_t *restObj, RestoreSpec_t *spec, uint8_t *out,
                     uint16_t outSize, uint16_t *length);

// Fills the restart options of a new request; always 0.  The transaction
// byte limit goes in kilobytes (TXNBYTELIMIT, bytes, divided by 1024).
int InitOptionsInfo(RestorePrivObject_t *restObj, RestoreSpec_t *spec, RestartOpts_t *opts);

// The request file specification of a no-query restore: a copy (in a pool
// of its own; the caller deletes it) of the
// source file specification, "/*" appended to its high-level name when
// subdirectories are wanted (subdirs 1).  Null without memory.
struct fileSpec_t;
fileSpec_t *nqrRequestFileSpec(RestoreSpec_t *spec);

// The end signal of a no-query restore (NoQueryRestore with restart 2),
// sent only to a server with function 21 and only after rc 0, 69 or 101;
// the server's EndNoQueryRestore abort reason is the end code (another
// verb gives 113).  The result is the end code, or rc when that is 0; with
// notify 1 and a result other than 101 and 2 the callback hears code 9.
int nqrNotifyEndOfNoQryRestore(RestorePrivObject_t *restObj, RestoreSpec_t *spec, int rc,
                               int notify);

// Sends the ObjectNoQueryRestore of one object-set item (lastRequested 1
// for the last item): 0 sent, 101 when the callback stops the restore, or
// the send's code.  The transaction limit goes as TXNBYTELIMIT bytes (the
// verb layer converts it for a server that reads kilobytes).
int nqrSendObjectNQRRequest(RestorePrivObject_t *restObj, RestoreSpec_t *spec,
                            uint8_t lastRequested, uint32_t tocSetToken);

// The no-query restore of one restore specification: the request, the
// receive loop, retries after a session failure (reopen and resume from
// the restart position), the end signal unless the consumers of a
// multi-session restore send it.  0 or the restore's code.
int nqrNoQryRestore(RestorePrivObject_t *restObj, RestoreSpec_t *spec);

// Receives the stream of the object-set items sent before; 0 or the
// receive loop's code (code 9 reported unless it is 101 or 2).
int nqrPerformObjectNQR(RestorePrivObject_t *restObj, RestoreSpec_t *spec);
