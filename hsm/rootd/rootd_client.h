// The client side of the root daemon's procedures that the space-management
// layer calls.  The daemon is not reachable from this library yet: every call
// fails as it does when no daemon answers, with -1 and errno ECONNABORTED.
#pragma once

#include <cstdint>

// Procedure 41: applies the flags (1 add the migrated pair, 2 subtract it,
// 4 add the shadowed pair, 8 subtract it) to a status file's summary and pool
// record.  0, or -1 with errno.
int rpcStatusUpdate(const char *statusPath, uint8_t flags, uint64_t migratedBlocks,
                    uint64_t migratedFiles, uint64_t shadowedBlocks, uint64_t shadowedFiles,
                    uint32_t poolId);

// The daemon's fixed cluster-file-system commands (command 4: the
// administration command's device list).  0 with the daemon's output file
// name in outFileName and the command's printed output in buffer; otherwise
// the daemon's error, -1 when the call fails.
int rpcRunVrexvudScript(int command, char *buffer, unsigned size, char *outFileName);

// Open, close and remove one of the daemon's protected files.
int rpcOpen(const char *path, int flags, int mode);
int rpcClose(int fd);
int rpcUnlink(const char *path);
