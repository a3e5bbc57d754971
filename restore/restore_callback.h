// The restore progress callback: the record that describes the current
// object of a restore, retrieve or recall, and the function type through
// which the engine reports each event and asks its questions.
#pragma once

#include <cstdint>

#include "foundation/dates.h"

struct Attrib;
struct Sess_o;
struct fileSpec_t;

// One record per restore object, zeroed when the object is made.  The names
// point into the restore list entry or the restore data of the current
// object; the record owns none of them (except in the private copy of a stub
// restore).
struct rCallBackData {
    uint32_t fsId;
    char *srcFsName;
    char *srcHl;
    char *srcLl;
    char *destFs;
    char *destHl;
    char *destLl;
    Attrib *attrib;
    uint64_t filesProcessed;
    uint8_t replaceMode; // 1 ask, 2 replace, 3 do not replace, 4 replace all (also in use)
    uint32_t skipAllDenied;
    uint32_t waitKind; // 0 classic restore, 1 no-query restore
    uint32_t objectReady;
    char *waitText1;
    char *waitText2;
    char *encryptionKey;
    Sess_o *session;
    uint32_t activeVersion;
    void *journalHandle;
    uint8_t srcSpecByte;
    char *reopenText;
    uint32_t hasDest;
    uint32_t inUse; // with code 7: 0 access denied, 1 file in use
    uint32_t replaceAtReboot;
    fileSpec_t *destSpec;
    uint32_t volumeKind;
    char volumeName[1280];
    uint32_t volumeOrder;
    uint32_t volumeNumber;
    char rebootOrigName[256];
    char rebootTempName[256];
    char *messageText;
    uint32_t deltaFile;
    // The remote-operation report.
    uint32_t remoteOpCode;
    uint32_t *remoteOpRecord; // eight words
    uint8_t remoteOpFlag1;
    uint8_t remoteOpFlag2;
    nfDate remoteOpDate;
    uint64_t remoteOpSize;
    uint8_t percentDone; // the percentage reported with wake-up code 48
    char *remoteOpText1;
    char *remoteOpText2;
    uint8_t remoteOpFlag3;
    uint8_t remoteOpFlag4;
    uint8_t remoteOpFlag5;
    uint32_t auditLogSetting;
    uint64_t lfBytesSent;
    uint64_t lfBytesRecv;
    uint64_t lfDataSent;
    uint64_t lfDataRecv;
};

// The callback: code, record, the caller's user data, the event's return
// code, a byte count, an elapsed time in microseconds and a kind.  Arguments
// an event does not use are zero.
typedef int (*rCallBackFunc)(int code, rCallBackData *data, void *userData, int rc, uint64_t value,
                             double elapsed, int kind);

// Answers the engine understands.
constexpr int RC_CB_CONTINUE = 140;
constexpr int RC_CB_ABORT = 101;
constexpr int RC_CB_RETRY = 143;
constexpr int RC_CB_SKIP = 144;
constexpr int RC_CB_USER_SKIPPED = 159;
constexpr int RC_CB_REPLACE = 141;
constexpr int RC_CB_NO_REPLACE = 142;
constexpr int RC_CB_ALL = 904;
constexpr int RC_CB_SKIP_ALL = 905;
// With code 6: stop because the disk is full.
constexpr int RC_CB_DISK_FULL = 111;
constexpr int RC_CB_DISK_FULL_QUOTA = 431;

// Codes the restore engine sends (their handlers live with the task status).
constexpr int RCB_RESTORING = 2;       // an object is about to be written
constexpr int RCB_RESTORED = 3;        // an object was restored
constexpr int RCB_FAILED = 4;          // an object failed; rc is the reason
constexpr int RCB_FILE_EXISTS = 5;     // rc 108
constexpr int RCB_DISK_FULL = 6;       // rc 111 or 431
constexpr int RCB_ACCESS_DENIED = 7;   // rc 106; inUse tells denied from in use
constexpr int RCB_MEDIA_PROMPT = 8;    // the server must mount media: ask
constexpr int RCB_WAKEUP = 10;         // data progress of the current object
constexpr int RCB_MEDIA_WAIT = 15;     // waiting for media
constexpr int RCB_REOPEN_FIRST = 20;   // 20 to 24: the session was reopened (reasons 1 to 5)
constexpr int RCB_REOPEN_LAST = 24;
constexpr int RCB_NO_KEY = 83;         // no usable key for an encrypted object
constexpr int RCB_KEY_REQUEST = 84;    // ask the user for an encryption key

// Kinds of code 10.
constexpr int RCB_KIND_PLAIN = 1;      // plain data: received and written
constexpr int RCB_KIND_EXPANDED = 2;   // expanded output written
constexpr int RCB_KIND_COMPRESSED = 3; // compressed data received

// Calls the callback with the record and the user data; a missing callback
// answers 140.
int rcbCall(rCallBackFunc callback, int code, rCallBackData *data, void *userData, int rc = 0,
            uint64_t value = 0, double elapsed = 0.0, int kind = 0);

// The private copy of the restore-as-stub path: copy is zeroed; srcHl,
// srcLl, destHl and destLl are duplicated from the object's source names
// (hl, ll), destFs, waitText1 and waitText2 from the shared record; the
// plain fields listed below are taken over as they are; deltaFile is 0 and
// messageText null.  0, or 102 when a duplicate cannot be made (then nothing
// is left allocated).  FreeRCBData frees the copy's names.
int rcbMakePrivateCopy(rCallBackData *copy, const rCallBackData *shared, const char *hl,
                       const char *ll);
