// The function information: the record that all transactions of one backup
// function (one file space, or one special object) share, and the producer
// handle through which the request code reaches it.
//
// The record is created when the request code starts a function, counted
// into by every transaction the producer queues, and freed by the
// post-processing of the function's last outstanding transaction once the
// last-transaction flag is set.  Its mutex guards the last-transaction flag,
// the outstanding-transaction count, the failed-object count and the return
// code.
#pragma once

#include <cstdint>

struct MutexDesc;
struct fileSpec_t;
class ZolPISnapshot;

constexpr uint32_t FUNC_SPEC_INFO_CHECK = 0x43068E0Fu;

// The image information of a request; without one its first byte is 2.
struct imgInfo_t {
    uint8_t imgType;
    uint8_t imgFlags;
    uint16_t imgReserved;
    uint32_t imgBlockSize;
    uint64_t imgSize;
};

typedef int32_t dRecoverType_t;
typedef int32_t nasOpType_t;

struct txnFuncSpecInfo_t {
    uint32_t checkValue;
    int32_t rc;
    fileSpec_t *fileSpec;
    int32_t requestType;
    // Request words: a session-level value; three words (the third nonzero
    // while the second is zero marks an image function); the recovery type;
    // two more words and a function of the request.
    uint32_t sessLevel;
    int32_t reqWord1;
    int32_t reqWord2;
    int32_t reqWord3;
    dRecoverType_t recoverType;
    int32_t reqWord4;
    int32_t reqWord5;
    void *reqFunction;
    int32_t lastTxn;
    int32_t outstandingTxns;
    int32_t failedObjects;
    int32_t prodFinished;
    nasOpType_t nasOpType;
    imgInfo_t imgInfo;
    ZolPISnapshot *snapshot;
    void *vmData;
    void *vssObj;
    uint8_t reqFlag;
    int32_t reqWord6;
    void *systemObjectSpec;
    int32_t reqWord7;
    void *fsTable;
    void *groupTable;
    MutexDesc *mutex;
    uint32_t reqBlock[8];
    uint8_t reqBlockFlag;
    uint8_t reqFlag2;
    int32_t groupOpened;
    uint32_t destNumbers[4];
    uint32_t groupFSID;
    int32_t reqWord8;
    int32_t reqWord9;
    uint64_t masterGroupObjId;
    fileSpec_t *groupLeaderSpec;
    int32_t velqValue;
    void *velqData;
    void *velqNames;
    int32_t reqWord10;
    char reqText[33];
    int32_t fsUpdateTimes;
    int32_t reqWord11;
};

struct txnProducerObject_t;

// The argument record the request code fills for a new function.
struct txnFuncSpec_t {
    txnProducerObject_t *producer;
    fileSpec_t *fileSpec;
    int32_t requestType;
    uint32_t sessLevel;
    int32_t reqWord1;
    int32_t reqWord2;
    int32_t reqWord3;
    dRecoverType_t recoverType;
    int32_t reqWord4;
    int32_t reqWord5;
    void *reqFunction;
    nasOpType_t nasOpType;
    const imgInfo_t *imgInfo; // null: none
    ZolPISnapshot *snapshot;
    void *vmData;
    void *vssObj;
};

// The transaction producer of one producer thread, as far as the function
// information and the queueing of transactions need it.
struct txnProducerObject_t {
    txnFuncSpecInfo_t *funcInfo; // the current function's information, or null
    struct fifoObject *txnQueue; // where its transactions go
    struct txnPrivProducer_t *priv; // the producer's own record (txn_producer.h), or null
};

void tlInitFuncSpecInfo(txnFuncSpec_t *spec);
// 0, or 102 when the record, its mutex or the copy of the file spec
// cannot be made (nothing is left behind).
int tlCreateFuncSpecInfo(txnFuncSpec_t *spec);
// Frees the record with its file spec and mutex (null ignored).
void tlFreeFuncSpecInfo(txnFuncSpecInfo_t *info);
// Replaces the producer's current function information: 0 or 102.
int tlResetFuncSpecInfo(txnProducerObject_t *handle, fileSpec_t *spec, uint32_t sessLevel,
                        int reqWord1, int reqWord2, int reqWord3, dRecoverType_t recoverType,
                        nasOpType_t nasOpType, int reqWord4, const imgInfo_t *imgInfo,
                        ZolPISnapshot *snapshot, void *vssObj);

// Accessors through the producer handle.
void tlSetFuncSpecRC(txnProducerObject_t *handle, int rc);
int tlGetFuncSpecRC(txnProducerObject_t *handle);
void AddFailCount(txnProducerObject_t *handle);
void tlSetFuncSpecfsUpdateTimes(txnProducerObject_t *handle, int value);
void tlResetFuncSpecVssObj(txnProducerObject_t *handle, void *vssObj);
void tlSetGroupOpened(txnProducerObject_t *handle, uint64_t leaderId);
void tlSetGroupFSID(txnProducerObject_t *handle, uint32_t fsID);
uint32_t tlGetFuncSpecFileSpecSnapHandle(txnProducerObject_t *handle);
int tlSetFuncSpecFileSpecSnapHandle(txnProducerObject_t *handle, uint32_t snapHandle);
const char *tlGetFuncSpecFileSpecVolNameAlias(txnProducerObject_t *handle);
int tlSetFuncSpecFileSpecVolNameAlias(txnProducerObject_t *handle, const char *alias);
int tlFuncSpecFileSpecUseVolAlias(txnProducerObject_t *handle, int value);
// The function's file spec takes the file-space name, the file-space
// table entry and the file-space id of from: 0, 109 when something is
// missing, or the setter's failure.
int tlResetFuncSpecFilespec(txnProducerObject_t *handle, fileSpec_t *from);

// Whether the function backs up an image (the third request word set while
// the second is not).
inline bool tlIsImageFunction(const txnFuncSpecInfo_t *info) {
    return info != nullptr && info->reqWord3 != 0 && info->reqWord2 == 0;
}
// The image flag of the return-code handling: the third request word alone.
inline bool tlHasImageWord(const txnFuncSpecInfo_t *info) {
    return info != nullptr && info->reqWord3 != 0;
}
