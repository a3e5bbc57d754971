// The receive loop of a no-query restore: the verbs the server streams after
// the request (transaction brackets, object headers, data, object ends, mount
// and volume requests, restore-object information, the end verb), each acted
// on as it arrives on the restore's session.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>

struct RestorePrivObject_t;
struct RestoreSpec_t;
struct RestoreData_t;
struct rCallBackData;
struct fileSpec_t;

// Stream verbs read here besides the object headers (nqr_object.h) and
// the object ends (nqr_end.h); fields by offset from the verb's first byte:
//   Confirm               0x09    answered ConfirmRespNum 1 (object written)
//                                 or 3 (skipped), next confirm 0
//   BeginTxn, EndTxn      0x12, 0x13 (4 u8 vote, 5 u8 reason): EndTxnResp 1
//   EndNoQueryRestore     0x55    4 u8 abortReasonCode (absent: 0)
//   MediaMount            0x57    4 devClassName, 8 volumeName, 12 hl, 16 ll
//                                 (nfVchar, texts of at most 100, 1024 and
//                                 255 bytes); at 20.  Answer MediaMountResp
//                                 1 wait, 2 abort, 3 skip, 4 wait unasked
//   ObjectSetInsNorm      0x1100  82 u8 protocol (8 and up: a newer server)
//   EndObjectNoQueryRestore 0x1700 12 u8 abortReasonCode (absent: 0)
//   RestoreObjectInfo     0x7200  12 u8 version, 13 u16 lanFreePath, 15 u16
//                                 lanPath, 17 date7 timeStamp; 24 bytes
//   GetVolumeInfo         0x10000 13 u8 volumeOrder, 14 u8 volumeNumber
//   StreamMarker 0x400, DistDedupChunk 0x600, EndDataStream 0x700 as in
//   rest_retrieve.h.
constexpr uint32_t NQR_MEDIA_MOUNT_VAR = 20;
constexpr uint32_t NQR_MOUNT_TEXT_SIZE = 101;
constexpr uint32_t NQR_RESTORE_OBJECT_INFO_LEN = 24;
constexpr uint32_t NQR_END_DATA_STREAM_VAR = 19;

// Room of the restart name a caller keeps across attempts.
constexpr size_t NQR_RESTART_NAME_SIZE = 1281;

// The restart position a caller keeps across attempts.
struct NqrRestartPoint {
    char name[NQR_RESTART_NAME_SIZE]; // the object at which a pass stopped; empty: none
    int complete;                     // its end verb came: a restart passes over it
};

// One pass over one server stream.  restart (may be null) goes in as the
// restart position and comes back, after a non-zero result, as the object
// at which this pass stopped and whether it had come whole.  *migrState is
// 1 when migrated files are restored as stubs.  0 or the code that ended
// the loop.
int RestoreFiles(RestorePrivObject_t *restObj, RestoreSpec_t *spec, time_t startTime,
                 NqrRestartPoint *restart, int *migrState);

// Fills the restore object's progress record for the current object.
void SetupCallBack(RestorePrivObject_t *restObj, RestoreSpec_t *spec, RestoreData_t *rd,
                   fileSpec_t *dest);

// Copies the destination fields (destFs, destHl, destLl, hasDest, destSpec)
// of src into dst; returns dst.
rCallBackData *CopyCallBack(rCallBackData *dst, const rCallBackData *src);
