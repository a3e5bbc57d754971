// Messages to the scout daemon that manages a file system.
#pragma once

// Status codes of HSM_Comm_ChangeFileStatus.
constexpr int HSM_FILE_STATUS_MIGRATED = 3;

// Tells the scout of the file system that the file fs/hl/ll changed its
// state (code 3 after a migration).  0; the scout's answer is not waited for.
int HSM_Comm_ChangeFileStatus(const char *fileSpace, const char *highLevel, const char *lowLevel,
                              int statusCode);
