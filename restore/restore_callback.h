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
