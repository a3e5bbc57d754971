// File-space renaming: the rename state machine the backup engine drives
// before it registers a file space, the builder of the "_OLD" names, and
// the two name migrations (by volume label and by letter case of a
// virtual mount point).  All renames are file-space updates with action 1
// (name), 512 (rename state: never prompt again) or 513 (both).
#pragma once

#include <cstdint>

struct Sess_o;
struct fileSpec_t;
struct corrSTable_t;
struct fioStatFSInfo;

// The rename states (fsRenameState_t).
enum fsRenameState_t : uint8_t {
    FSRS_NO_DECISION = 0,
    FSRS_USER_NO = 1,
    FSRS_NO_RENAMING = 2,
    FSRS_SERVER_FORBIDS = 3,
    FSRS_USER_YES = 4,
    FSRS_RENAME_ALL = 5,
    FSRS_SERVER_FORCES = 6,
    FSRS_ASK_USER = 7,
    FSRS_STOP = 8,
    FSRS_MB_NO_RENAME = 9,
    FSRS_MB_CHECK = 10,
    FSRS_UCS2 = 11,
    FSRS_NO_PROMPT = 12,
};

constexpr uint16_t FSREN_UPD_NAME = 1;
constexpr uint16_t FSREN_UPD_STATE = 512;
constexpr uint16_t FSREN_UPD_NAME_AND_STATE = 513;

// The longest file-space name the "_OLD" builder makes.
constexpr unsigned FSREN_NAME_MAX = 1020;

int fsGetFsRenameState(Sess_o *session, uint8_t *state);
uint8_t fsSwitchRcToFsrs(int reply);
int fsGetFsRenameId(Sess_o *session, fileSpec_t *spec, corrSTable_t *table, uint32_t *fsID,
                    int *found, uint8_t *state);
int fsUpdFilespace(Sess_o *session, fileSpec_t *spec, uint32_t fsID, corrSTable_t *table,
                   uint8_t state);
int fsUpdFsRenameState(Sess_o *session, uint16_t action, uint32_t fsID, const char *name);
// out holds at least 1025 characters.
int fsPrepareNewFsName(char *out, const char *current, corrSTable_t *table);
int fsNameMigrate(Sess_o *session, fileSpec_t *spec, fioStatFSInfo *info);
int fsNameMigrateVMP(Sess_o *session, fileSpec_t *spec, fioStatFSInfo *info);
