// The test peer's side of restore and recall: backup and archive copies of
// the object store retrieved in batches (ObjRtrv, ObjRtrvEnhanced), a
// migrated object retrieved in part (MigrRtrvPartial), each answered with
// the object's stored bytes exactly as they were stored, in data verbs of a
// chosen size, with Confirm verbs at a chosen interval.
//
// Answer to ObjRtrv / ObjRtrvEnhanced, per requested id in the order asked:
//   BeginObjData          0x50     4 u32 versIdHi, 8 u32 versIdLo (12 bytes)
//   or, with a transparent key set for the object,
//   BeginObjDataEnhanced  0x50100  12 u32 versIdHi, 16 u32 versIdLo, 20 nfVchar
//                                  clientEncrKey (the 4-byte key-check marker
//                                  then the key text); variable area at 24
//   Data 0x07 (ExtData 0x100 for pieces over 32 KiB - 4) with the stored bytes
//   EndObjData            0x51     4 u32 versIdHi, 8 u32 versIdLo, 12 u8
//                                  abortReasonCode (13 bytes)
// An id the store lacks gets BeginObjData and EndObjData with reason 2.
// Then EndTxn with commit.  Every confirmEvery bytes of data a Confirm (0x09,
// its header alone) is sent and the rest waits for the client's ConfirmResp.
//
// Answer to MigrRtrvPartial: MigrBeginData, PartialObjData verbs (0x52, the
// raw stored bytes from the asked offset behind the short header), MigrEndData
// with reason 0, EndTxn with commit; an unknown id gets EndTxn with abort,
// reason 2.  The verbs the peer saw stay in StoragePeer::received().
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "testing/peer/peer_objects.h"

namespace vudpeer {

constexpr uint32_t kBeginObjData = 0x50;
constexpr uint32_t kEndObjData = 0x51;
constexpr uint32_t kPartialObjData = 0x52;
constexpr uint32_t kBeginObjDataEnhanced = 0x50100;
constexpr uint32_t kConfirm = 0x09;
constexpr uint32_t kConfirmResp = 0x0A;
constexpr uint32_t kObjRtrv = 0x48;
constexpr uint32_t kObjRtrvEnhanced = 0x2F400;
// The marker that stands before a transparent key in BeginObjDataEnhanced.
constexpr uint32_t kTransparentKeyMarker = 0x4B455931;

class PeerRestore {
public:
    explicit PeerRestore(std::shared_ptr<PeerObjectStore> store) : store_(std::move(store)) {}

    // Payload bytes per data verb (default 32 KiB - 4, the Data verb's most;
    // larger pieces go in ExtData, for sessions with large buffers).
    void setDataPiece(size_t bytes);
    // A Confirm after every this many data bytes of a batch; 0 (default) none.
    void setConfirmEvery(uint64_t bytes);
    // Sends the object of this key with BeginObjDataEnhanced carrying the key.
    void setTransparentKey(const Bytes &key, const std::string &keyText);
    // Enciphers the transparent keys under this session key with the cipher
    // type (1 DES-56, 2 AES-128) from now on; an empty key sends them as
    // they are.
    void setSessionKey(const Bytes &sessionKey, uint8_t cipherType);

    // The answers, sent into out while they are made (installRestoreHandlers
    // installs these), or collected whole.
    void retrieve(int session, const ReceivedVerb &verb, ReplySink &out);
    void confirmed(int session, const ReceivedVerb &verb, ReplySink &out);
    void partial(const ReceivedVerb &verb, ReplySink &out);
    std::vector<Bytes> retrieve(int session, const ReceivedVerb &verb);
    std::vector<Bytes> confirmed(int session, const ReceivedVerb &verb);
    std::vector<Bytes> partial(const ReceivedVerb &verb);

private:
    struct Batch {
        std::vector<std::pair<char, uint64_t>> ids; // kind and object id, in order
        size_t next = 0;     // the object being sent
        uint64_t offset = 0; // bytes of it sent
        bool begun = false;  // its begin verb went out
        uint64_t sinceConfirm = 0;
    };
    void run(int session, Batch batch, ReplySink &out);

    std::shared_ptr<PeerObjectStore> store_;
    std::mutex mutex_;
    std::map<int, Batch> batches_;
    std::map<Bytes, std::string> keys_;
    Bytes sessionKey_;
    uint8_t sessionCipher_ = 0;
    size_t piece_ = 32768 - 4;
    uint64_t confirmEvery_ = 0;
};

// Installs the handlers of ObjRtrv, ObjRtrvEnhanced, ConfirmResp and
// MigrRtrvPartial (replacing the object store's whole-data answer to the
// last) as streaming handlers: the stored bytes go out, read a MiB at a
// time, while the rest of the answer is read; installObjectHandlers must
// have been called first.
std::shared_ptr<PeerRestore> installRestoreHandlers(StoragePeer &peer,
                                                    std::shared_ptr<PeerObjectStore> store);

} // namespace vudpeer
