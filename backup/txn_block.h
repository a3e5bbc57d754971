// The records the backup engine and the special-object drivers hand to the
// backup progress callback: the transaction block of one object, and the
// timer, status and remote-operation reports that some codes carry in its
// place.
#pragma once

#include <cstdint>

#include "fileio/net_attrib.h"
#include "foundation/dates.h"

struct MutexDesc;
struct fileSpec_t;
struct dmiRecallContext_t;

// The migrate-out handle of a file in migration (hsm/migration/migrate_out.h).
struct MoHandle_t;
struct Sess_o;

// A failure counter shared by the workers of one backup request.
struct txnFailCounter_t {
    MutexDesc *mutex;
    uint32_t failures;
};

// The transaction block of one object.
struct TxnBlock {
    uint16_t txnType;
    uint32_t txnCount;      // objects of the transaction; the base of the session number
    fileSpec_t *fileSpec;
    Attrib attrib;
    uint32_t auditLogSetting;
    int32_t txnRc;          // return code, or the wait reason of code 70
    uint16_t sessionOffset;
    char *txnKeyBuffer;     // code 84: where the answerer puts the key
    char *txnReopenText;    // code 73
    // A committed object (code 65).
    uint64_t bytesCompressed;
    uint64_t bytesUncompressed;
    uint64_t lanFreeBytes[4];
    uint64_t bytesTotal;
    uint64_t dedupBytes[4];
    // A failed object (code 66): raised under its own mutex when present.
    txnFailCounter_t *txnFailCounter;
    // A group of objects examined (code 102).
    uint32_t groupObjects;
    uint64_t groupBytes;
    uint32_t groupAssigned;
    // Flags a driver sets for whoever hands out the object again.
    uint32_t txnFlags;
    // Values of the item's producer: for a rebind the new class number, for
    // migrated-file items and attribute updates the caller's integer; and a
    // second one.
    uint32_t callerValue1;
    uint32_t callerValue2;
    uint64_t bytesSent2;     // the second byte count of the consumer's statistics
    int32_t sizeEstimate;    // the object's size is an estimate
    struct ServerAttrib *serverAttrib; // a copy in the transaction, or null

    // What the object sender reads and writes.
    int32_t retries;        // tries of this object so far
    uint32_t actionFlags;   // low 16 bits: the verb's action vector
    uint8_t migKind;        // 1 premigrate, 2 migrate, 3 update
    MoHandle_t *migcbData;  // the migration handle (type 21)
    uint64_t bytesSent;     // bytes put into data verbs
    uint64_t bytesProc;     // bytes read from the object
    char *description;      // archive description
    uint8_t compressType;   // 0 none
    uint8_t encryptKind;    // 0 none; bit 1 AES-128, else DES-56 (old objects only)
    char *encryptKey;       // the key text
    uint8_t mountWait;
    int32_t estimateRaise;  // the server refused the last size estimate
    uint64_t archUpdVersionId;
    int64_t sendStartTime;  // seconds, when the data send began
    int32_t dedupEligible;
    // Deduplication statistics, added by the deduplicated data path.
    uint64_t dedupObjects;
    uint64_t dedupChunkBytes;
    uint64_t dedupChunkBytesSent;
    uint64_t dedupBytesBeforeComp;
    uint64_t dedupBytesAfterComp;

    // What the migration transaction queue keeps per item.
    uint8_t state;            // item state bits
    uint16_t changingRetries; // sends that found the file changing
    uint8_t serialMode;       // serialization mode of the bound class
    uint64_t archObjId;       // the object id of delete kinds
    Sess_o *session;          // set when the migration callback is asked
    // The migration callback prepared this item with others of its pass
    // (TL_PREPARE_MANY): its TL_START takes the handle in migcbData, or
    // the errno its prepare failed with.
    uint8_t migPrepared;
    int32_t migPreparedErr;
};

// Codes of the status callback, (code, block, data) -> 140 go on or 101
// abort: the block is an item, a zeroed block with the fields the code
// names, or (67, 71, 83, 87) a record of its own.
constexpr int TXN_CB_SENDING = 64;     // an object is about to be sent
constexpr int TXN_CB_COMMITTED = 65;   // an object was committed
constexpr int TXN_CB_FAILED = 66;      // type, file specification and rc of a failed object
constexpr int TXN_CB_STATISTICS = 67;  // after every EndTxn; timer reports
constexpr int TXN_CB_PROCESSED = 68;   // filtered out, or a parent sent ahead
constexpr int TXN_CB_SEND_RESULT = 69;
constexpr int TXN_CB_MEDIA_WAIT = 70;
constexpr int TXN_CB_FATAL = 71;
constexpr int TXN_CB_STATUS = 83;      // a status message by its kind
constexpr int TXN_CB_KEY_NEEDED = 84;
constexpr int TXN_CB_FS_RENAME = 86;
constexpr int TXN_CB_JOURNAL_ENTRY = 89;
constexpr int TXN_CB_GROUP_MEMBER = 96;
constexpr int TXN_CB_DROPPED = 101;    // an object was dropped from a transaction list

// Transaction types of the object sender that the migration layer uses.
constexpr uint32_t TXN_TYPE_MIGRATE = 21;
constexpr uint32_t TXN_TYPE_MIGR_UPDATE = 26;

// txnFlags: the object is to be tried again by another consumer.
constexpr uint32_t TXN_FLAG_RETRY_OTHER = 0x100;

// The timer report of code 67.
struct _TimerMsg {
    uint32_t timerKind; // 16 bytes moved, 18 bytes of the object, 34 bytes and percentage
    uint32_t timerReserved; // 0
    uint64_t timerBytes;
    double timerMicroseconds;
    // The data senders: 1 plain or deduplicated send, 2 read and 3 send on
    // the compressed path.
    uint8_t timerObjectFlag;
    uint64_t timerBytes2;
    uint8_t timerPercent;
};

// The status report of code 83.
struct txnStatusReport_t {
    uint32_t statusKind;
    uint32_t statusValue;
    uint64_t statusBytes;
    uint32_t statusNumber;
    char *statusText1;
    char *statusText2;
    int32_t statusCode;
    fileSpec_t *statusFileSpec;
    uint32_t statusNumber2;
    uint32_t statusFlag;
    char *statusText;
};

// The remote-operation report of code 87.
struct txnRemoteOpReport_t {
    uint32_t opCode;
    nfDate opDate;
    const uint8_t *opRecord; // 32 bytes
    uint8_t opFlag1;
    uint8_t opFlag2;
    char *srcFs;
    char *srcHl;
    char *srcLl;
    char *destFs;
    char *destHl;
    char *destLl;
    uint64_t opSize;
    char *opText1;
    char *opText2;
    uint8_t opFlag3;
    uint8_t opFlag4;
    uint8_t opFlag5;
};
