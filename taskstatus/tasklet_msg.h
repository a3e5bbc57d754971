// Tasklet messages: one event of a backup or restore worker on its way from
// the worker's tasklet through the task's queue to the output object.  A
// message that asks something carries the answer back to its sender.
//
// Owned texts are duplicated into the message (guarded allocator) and freed
// by its destructor; the fields marked "not owned" point into the sender's
// data and live only while the sender waits for the answer.
#pragma once

#include <cstdint>

#include "foundation/dates.h"

class ZolTaskletStatus;

// Message kinds.
enum ZolTaskletMsgKind : uint16_t {
    TMSG_BACKUP_START = 1,
    TMSG_SENT = 2,
    TMSG_STATUS = 3,
    TMSG_BACKUP_FAILED = 5,
    TMSG_BACKUP_WAIT = 6,
    TMSG_BACKUP_REOPEN = 7,
    TMSG_BACKUP_KEY = 8,
    TMSG_FS_RENAME = 9,
    TMSG_RESTORE_START = 10,
    TMSG_RESTORE_FINISHED = 11,
    TMSG_WRONG_KEY = 13,
    TMSG_RESTORED = 14,
    TMSG_RESTORE_FAILED = 15,
    TMSG_OBJECT_FAILED = 16,
    TMSG_MISSING_COMPONENT = 17,
    TMSG_FILE_EXISTS = 18,
    TMSG_DISK_FULL = 19,
    TMSG_ACCESS_DENIED = 20,
    TMSG_RESTORE_WAIT = 21,
    TMSG_DATA_UNAVAILABLE = 23,
    TMSG_DATA_SKIPPED = 24,
    TMSG_READ_ONLY = 25,
    TMSG_DIR_RESTORE = 26,
    TMSG_SIZE_EXCEEDED = 27,
    TMSG_WAITING = 28,
    TMSG_RESTORE_KEY = 29,
    TMSG_WAIT_FOR_FILES = 30,
    TMSG_RESTART_NOT_POSSIBLE = 31,
    TMSG_BACKUPSET_VOLUME = 32,
    TMSG_RESTORE_REOPEN = 33,
    TMSG_RESTARTABLE_28 = 34,
    TMSG_RESTARTABLE_27 = 35,
    TMSG_RESTARTABLE_26 = 36,
    TMSG_ARCHIVE_DELETE = 37,
    TMSG_DEST_LARGER = 38,
    TMSG_RESTORE_WARNING = 39,
    TMSG_REBOOT_WARNING = 40,
    TMSG_FILES_PROCESSED = 41,
    TMSG_EMPTY_SYMLINK = 42,
    TMSG_BACKUP_EXPIRE = 43,
    TMSG_REMOTE_OPERATION = 44,
    TMSG_ARCHIVE_DELETE_CONFIRM = 45,
    TMSG_ENC_NOT_AUTHORIZED = 46,
    TMSG_ENC_SKIP_CHECKSUM = 47,
    TMSG_LANFREE_STATS = 48,
    TMSG_DELETE_GROUP = 50,
    TMSG_RETENTION_EVENT = 51,
    TMSG_BACKUP_DELETE_CONFIRM = 52,
    TMSG_BACKUP_DELETE = 53,
    TMSG_YES_NO = 56,
};

class ZolTaskletMsg {
public:
    ZolTaskletMsg(ZolTaskletStatus *sender, uint16_t kind);
    virtual ~ZolTaskletMsg();
    ZolTaskletMsg(const ZolTaskletMsg &) = delete;
    ZolTaskletMsg &operator=(const ZolTaskletMsg &) = delete;

    // Duplicates source into *field, which must be empty; a null source
    // leaves it null.  0, or 102 without memory.
    static int ccSetString(const char *source, char **field);

    ZolTaskletStatus *tasklet;
    uint16_t kind;
    int16_t substate;
    int16_t statusId;
    int32_t rc;
    int32_t awaitAnswer; // 1 while the sender waits for the answer
    double answerTime;   // microseconds the answer took
};

class ZolTaskletMsgName : public ZolTaskletMsg {
public:
    ZolTaskletMsgName(ZolTaskletStatus *sender, uint16_t kind);
    ~ZolTaskletMsgName() override;
    // Sets fileSpace, highLevel and lowLevel in that order; 102 at the first
    // failure (the parts already set stay set), else 0.
    int ccSetFullName(const char *fs, const char *hl, const char *ll);

    char *fileSpace;
    char *highLevel;
    char *lowLevel;
};

class ZolTaskletMsgStatus : public ZolTaskletMsgName {
public:
    ZolTaskletMsgStatus(ZolTaskletStatus *sender, uint16_t kind);
    ~ZolTaskletMsgStatus() override;

    uint32_t statusValue;
    uint32_t statusInsert;
    uint64_t byteCount;
    char *text1;
    char *text2;
    char *text3;
    char *statusText;
};

class ZolTaskletMsgSent : public ZolTaskletMsgName {
public:
    ZolTaskletMsgSent(ZolTaskletStatus *sender, uint16_t kind);

    int16_t sessionNumber;
    int32_t objectType;
    int16_t attribFlags;
    uint64_t size;
    uint32_t isType4;
    uint32_t isDirectory;
    int16_t sentKind; // 69, or 96 for assigned objects
};

class ZolTaskletMsgKey : public ZolTaskletMsgName {
public:
    ZolTaskletMsgKey(ZolTaskletStatus *sender, uint16_t kind);

    char *keyBuffer; // not owned: where the answerer puts the key
    int32_t answer;
    const char *keyFileSpace; // not owned
    const char *keyHighLevel;
    const char *keyLowLevel;
};

class ZolTaskletMsgEncNotAuthorized : public ZolTaskletMsgName {
public:
    ZolTaskletMsgEncNotAuthorized(ZolTaskletStatus *sender, uint16_t kind);

    const char *objFileSpace; // not owned
    const char *objHighLevel;
    const char *objLowLevel;
    int32_t answer;
};

class ZolTaskletMsgNamePrompt : public ZolTaskletMsgName {
public:
    ZolTaskletMsgNamePrompt(ZolTaskletStatus *sender, uint16_t kind);

    uint64_t size;
    int32_t answer;
    int32_t spare;
};

class ZolTaskletMsgWait : public ZolTaskletMsgName {
public:
    ZolTaskletMsgWait(ZolTaskletStatus *sender, uint16_t kind);
    ~ZolTaskletMsgWait() override;

    char *waitText1;
    char *waitText2;
    uint32_t waitFlag; // 1 for restore waits
    uint32_t waitReason;
    int32_t answer;
};

class ZolTaskletMsgRestored : public ZolTaskletMsgName {
public:
    ZolTaskletMsgRestored(ZolTaskletStatus *sender, uint16_t kind);
    ~ZolTaskletMsgRestored() override;
    int ccSetSrcFullName(const char *fs, const char *hl, const char *ll);

    char *srcFileSpace;
    char *srcHighLevel;
    char *srcLowLevel;
    char *extraText;
    uint64_t size;
    uint8_t objectType;
    uint32_t restoreMode;
    uint32_t restoreFlags;
    int16_t restoredKind;
};

class ZolTaskletMsgFailed : public ZolTaskletMsgName {
public:
    ZolTaskletMsgFailed(ZolTaskletStatus *sender, uint16_t kind);
    ~ZolTaskletMsgFailed() override;

    uint32_t failedRc;
    char *objectText;
    char *messageText;
    int32_t statusInsert;
    int16_t attribFlags;
};

class ZolTaskletMsgFailedPrompt : public ZolTaskletMsgFailed {
public:
    ZolTaskletMsgFailedPrompt(ZolTaskletStatus *sender, uint16_t kind);

    int32_t answer;
    int32_t retried; // 1 when the answerer retried the object
};

class ZolTaskletMsgFileError : public ZolTaskletMsgName {
public:
    ZolTaskletMsgFileError(ZolTaskletStatus *sender, uint16_t kind);
    ~ZolTaskletMsgFileError() override;

    nfDate date1;
    nfDate date2;
    uint64_t size;
    uint64_t size2;
    uint8_t presetMode; // 1 ask, 2 or 4 replace, 3 skip
    uint32_t applyToAll;
    uint32_t skipAllSet;
    int16_t attribFlags;
    char *errorText;
    int32_t answer;
    int16_t errorKind;
};

class ZolTaskletMsgReopen : public ZolTaskletMsg {
public:
    ZolTaskletMsgReopen(ZolTaskletStatus *sender, uint16_t kind);
    ~ZolTaskletMsgReopen() override;

    char *reopenText;
};

class ZolTaskletMsgPrompt : public ZolTaskletMsg {
public:
    ZolTaskletMsgPrompt(ZolTaskletStatus *sender, uint16_t kind);

    int32_t answer;
};

class ZolTaskletMsgFilesProcessed : public ZolTaskletMsg {
public:
    ZolTaskletMsgFilesProcessed(ZolTaskletStatus *sender, uint16_t kind);

    uint64_t filesProcessed;
};

class ZolTaskletMsgLanFreeStats : public ZolTaskletMsg {
public:
    ZolTaskletMsgLanFreeStats(ZolTaskletStatus *sender, uint16_t kind);

    uint64_t lanFreeCounters[4];
};

class ZolTaskletMsgRemoteOperation : public ZolTaskletMsg {
public:
    ZolTaskletMsgRemoteOperation(ZolTaskletStatus *sender, uint16_t kind);
    ~ZolTaskletMsgRemoteOperation() override;

    uint32_t opCode;
    nfDate opDate;
    uint8_t *opRecord; // 32-byte copy, owned
    uint8_t opFlag1;
    uint8_t opFlag2;
    char *srcFileSpace;
    char *srcHighLevel;
    char *srcLowLevel;
    char *destFileSpace;
    char *destHighLevel;
    char *destLowLevel;
    uint64_t opSize;
    char *opText1;
    char *opText2;
    uint8_t opFlag3;
    uint8_t opFlag4;
    uint8_t opFlag5;
};

// The volume record of a backup-set volume request.
struct ZolBackupsetVolume {
    uint32_t volumeKind;
    char volumeName[1280];
    uint32_t volumeOrder;
    uint32_t volumeNumber;
};

class ZolTaskletMsgBackupset : public ZolTaskletMsg {
public:
    // volume stays null when its record cannot be allocated.
    ZolTaskletMsgBackupset(ZolTaskletStatus *sender, uint16_t kind);
    ~ZolTaskletMsgBackupset() override;

    ZolBackupsetVolume *volume;
};
