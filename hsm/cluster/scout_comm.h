// The calls to the scout daemons of the cluster over the daemon SOAP
// interface.  A scout-directed call finds the scout that manages the file
// system (the first one in node order that answers IsScoutManagerOfFileSystem
// with 0) and calls the operation there; HSM_Comm_ScoutCommandAll calls
// every scout.  Each call runs under hsmCommMutex with a fresh context that
// has connect, send and receive time-outs; none throws.
#pragma once

#include <cstdint>

// Status codes of HSM_Comm_ChangeFileStatus.
constexpr int HSM_FILE_STATUS_MIGRATED = 3;

// The scout's result, or -1 when no scout manages the file system or the
// call failed.
int HSM_Comm_ScoutScanFileSystemNow(const char *fileSystem);
int HSM_Comm_ScoutCommandManager(const char *fileSystem, unsigned int command);
int HSM_Comm_ScoutReclaimFileSystem(const char *fileSystem);
int HSM_Comm_ScoutStopWorkOnFilesystem(const char *fileSystem);
int HSM_Comm_StartObjectQuery(const char *fileSystem, const char *ruleSet);
int HSM_Comm_StopObjectQuery(const char *fileSystem, unsigned int queryId);
int HSM_Comm_RemoveStubRestoreInformations(const char *fileSystem);
// True when no node of the node set runs a scout, as known from the last
// look at it (no read, no probe, no context): every scout call would then
// fail with -1 without a word sent.  A caller that ignores the outcome may
// leave the call, and the work of its arguments, out.
bool HSM_Comm_NoScoutKnown();
// Tells the scout of the file system that the file path/name changed its
// state (code 3 after a migration).
int HSM_Comm_ChangeFileStatus(const char *fileSystem, const char *filePath, const char *fileName,
                              int statusCode);
// 0 with the outputs set; -1 (and, when no scout manages the file system,
// next scan time and the flags 0 and last error 1).
int HSM_Comm_ScoutGetStatusOfFilesystem(const char *fileSystem, long *nextScanTime,
                                        int *scanStarted, int *searchStarted, int *creationStarted,
                                        int *lastError);
// One query result in memory of the C allocator (the caller frees it), or
// null.
char *HSM_Comm_GetOneQueryResult(const char *fileSystem, unsigned int queryId);
// 0 when at least one scout answered 0, else -1 (also with no scout).
int HSM_Comm_ScoutCommandAll(unsigned int command);
