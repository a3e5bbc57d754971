// File-space registration: making sure the file space of a local file
// system exists on the server with current attributes (fsCheckAdd),
// preparing a file specification for an operation, and updating single
// fields of a registered file space.  Everything runs on the caller's
// session, which the caller holds for the whole exchange; the server and
// client tables lock themselves (table mutex first, session lock second).
#pragma once

#include <cstdint>

#include "foundation/dates.h"

struct Sess_o;
struct fileSpec_t;
struct fileSpaceInfo_t;
struct fioStatFSInfo;
struct corrSTable_t;
struct corrCTable_t;
struct _CorrSInfo;

// Action vectors of the file-space update.
constexpr uint16_t FSREG_UPD_NAME = 1;
constexpr uint16_t FSREG_UPD_TYPE = 2;
constexpr uint16_t FSREG_UPD_BACK_START = 8;
constexpr uint16_t FSREG_UPD_BACK_COMPLETE = 16;
constexpr uint16_t FSREG_UPD_DELIMITER = 128;
constexpr uint16_t FSREG_UPD_INCR_IMAGE = 256;
constexpr uint16_t FSREG_UPD_IMAGE = 1024;
constexpr uint16_t FSREG_UPD_INFO_DELIM = 228;      // information, capacity, occupancy, delimiter
constexpr uint16_t FSREG_UPD_INFO_DELIM_TYPE = 230; // the same and the type
constexpr uint16_t FSREG_UPD_INFO = 100;            // information, capacity, occupancy

// Return codes.
constexpr int RC_FSREG_DISABLED = 57;
constexpr int RC_FSREG_SEQUENCE = 136;
constexpr int RC_FSREG_NOT_FOUND = 124;
constexpr int RC_FSREG_NOT_REGISTERED = 133;
constexpr int RC_FSREG_BAD_ACTION = 113;

// Sizes of the information block in server form.
constexpr uint16_t FSREG_INFO_OLD = 8;
constexpr uint16_t FSREG_INFO_VIRTUAL = 16;

// Registers the file space of the record (fsName, driveLetter,
// dirDelimiter, fsInfo buffer of 513 bytes) or updates it, and returns the
// server's view in the record.  Sets the file specification's fsID,
// fsServerCorr, fsCsType and bIsMacHfsFS.  0, 57, 136 or the failing rc.
int fsCheckAdd(Sess_o *session, fileSpaceInfo_t *info, fileSpec_t *spec);
// The same for a file-system information record that the caller built.
int virtualFSCheckAdd(Sess_o *session, fileSpaceInfo_t *info, fileSpec_t *spec,
                      fioStatFSInfo *fsInfo);

// Single-field updates by name.
int fsTypeUpdate(Sess_o *session, const char *fsName, const char *newType, const char *altName);
int fsNameUpdate(Sess_o *session, uint32_t expectedID, const char *fsName, const char *unused);
int fsDirDelimiterUpdate(Sess_o *session, const char *fsName, char delimiter);
// action 8, 16, 256 or 1024; the date read back after the update when date
// is given.
int fsIncrDateUpdate(Sess_o *session, uint32_t fsID, const char *fsName, uint16_t action,
                     nfDate *date);
int fsDriveUpdate();

// Sets the file specification up for an operation: its client table entry
// (found or added), the checks of this node's file systems, the server
// file-space name (into serverName, 1025 characters), registration when
// the entry has no server id yet, and the link to the server entry.  0,
// 3007, 3008, 3018 to 3024, 600, 601, 124, -1 or the registration's code.
int fsPrepareFilespace(Sess_o *session, corrCTable_t *clientTable, corrSTable_t *serverTable,
                       fileSpec_t *spec, char *serverName, const char *operation);

// Sets the file specification up for a restore from the server entry (looked
// up by the file specification's id, or its file-space name when the id is 0,
// when none is given): 0 with the entry's name in serverName, 2 when there
// is no registered entry.
int fsPrepareFilespaceForRestore(Sess_o *session, corrSTable_t *table, _CorrSInfo *entry,
                                 fileSpec_t *spec, char *serverName);
int fsGetLabel();
