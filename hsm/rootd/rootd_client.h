// The client side of the root daemon's file and administrative procedures:
// each call opens its own connection to the daemon on the local host, sends
// a fresh caller token, checks the token of the reply and closes the
// connection.  Results are those of the system call each stands for: -1
// with errno on failure.  A request the daemon refuses (a file outside its
// protected set, a caller token it does not accept) and a reply of the
// wrong length or with a token that fails the check are -1 with EACCES; a
// daemon that cannot be reached is -1 with ECONNABORTED (errno is set in
// every failure: no failure is reported with a result that reads as
// success or as the end of a file).
#pragma once

#include <cstddef>
#include <cstdint>
#include <sys/types.h>

struct stat;
struct flock;

// Procedures 22 to 34: the daemon's descriptors of its protected files.
int rpcOpen(const char *path, int flags, int mode);
int rpcClose(int fd);
int rpcFtruncate(int fd, uint64_t length);
// Bytes written, or -1.
int rpcWrite(int fd, const void *data, unsigned length);
// The new position (all 64 bits), or -1.
int64_t rpcLseek(int fd, uint64_t offset, int whence);
// Bytes read into buffer (0 at the end of the file), or -1.  At most 2 MiB
// per call.
int rpcRead(int fd, void *buffer, unsigned size);
int rpcLink(const char *existing, const char *newName);
int rpcUnlink(const char *path);
int rpcFsync(int fd);
// F_GETLK, F_SETLK, F_SETLKW; the daemon's answer replaces *lock.
int rpcFcntl(int fd, int command, struct flock *lock);
int rpcFcntlInt(int fd, int command, int argument);
int rpcFstat(int fd, struct stat *st);
// Gives the file to root and sets its permission bits when mode is not 0.
int rpcChangeFileStat(const char *path, unsigned mode);

// Procedures 35 and 36: 0, or -1 with errno when the daemon cannot be
// reached or refuses the call.
int rpcRegisterProcess(int pid);
int rpcUnregisterProcess(int pid);

// Procedure 37: one of the daemon's fixed cluster-file-system commands
// (1, 2 the version, 3, 4 the device list, 5 the node set).  0 with the
// daemon's output file name in outFileName (at least 1028 bytes) and the
// command's printed output in buffer; otherwise the daemon's error, -1 when
// the call fails.
int rpcRunVrexvudScript(int command, char *buffer, unsigned size, char *outFileName);

// Procedure 41: applies the flags (1 add the migrated pair, 2 subtract it,
// 4 add the shadowed pair, 8 subtract it) to a status file's summary and the
// record of poolId (made when missing).  0, or -1 with errno.
int rpcStatusUpdate(const char *statusPath, uint8_t flags, uint64_t migratedBlocks,
                    uint64_t migratedFiles, uint64_t shadowedBlocks, uint64_t shadowedFiles,
                    uint32_t poolId);

// Procedure 42: the daemon finishes a migration (operation not 0) or stubs
// a resident file (operation 0).  record is the migration work record's
// image, handle the file's DMAPI handle.  0, or -1 with errno.
int rpcStFile(const unsigned char *record, size_t recordLength, const void *handle,
              size_t handleLength, int operation);
struct mkMigFile;
// Procedure 42 with rec's stored form (MK_MIG_FILE_SIZE bytes, field by
// field) and its file handle; rec->token is the event of rec->sid the
// daemon answers.  When the call fails and that event is still outstanding
// (the daemon refused the request before taking it over, or answered
// nothing), it is answered here with abort.  rec->token is DM_NO_TOKEN
// afterwards.  0, or -1 with the call's errno.
int rpcStFile(mkMigFile *rec, int operation);

// Procedure 43: a partial-recall message for the plug-in; 0 or -1.
int rpcPfrMsg(const char *path, int64_t offset, uint64_t length);
