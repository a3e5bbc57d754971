// The test peer's side of the no-query restore: NoQueryRestore (and
// NoQueryRestoreEnh) and ObjectNoQueryRestore answered by selecting the
// stored backup copies under the requested names and streaming them.
//
// The stream, in transactions (BeginTxn ... EndTxn, the rest waiting for the
// client's EndTxnResp; a transaction closes when its data reached the
// request's byte limit or after setObjectsPerTxn objects):
//   per object: [MediaMount] [RestoreObjectInfo] header, [Confirm, the rest
//   waiting for ConfirmRespNum], Data verbs with the stored bytes (header
//   byte or data header of the stored form first, as stored), EndObjData
//   (reason 0; 5 for an object without stored data); a Confirm answered
//   with 3 (skip) gets EndObjData without data.
//   then EndNoQueryRestore (EndObjectNoQueryRestore for an object set).
//
//   BackInsNorm           0x8F   4 u8 version 0, 5 node, 9 platform, 13
//                                domain, 17 fsName, 21 u8 objType, 22 hl
//                                (the delimiter that begins ll at its end),
//                                26 ll, 30 copy group, 34 class name, 38
//                                owner, 42 objInfo, 46/50 u32 size, 54
//                                date7, 61 u8 0, 62 u8 mount wait; at 66
//   BackInsNormEnhanced   0xC5   as BackInsNorm, 63 u8 group type 0, 64/68
//                                u32 group ids 0, 72 u8 state 1 (active), 73
//                                u8 0, 74 header, 78 token, 82 key, 86 u8 0;
//                                at 104
//   EndObjData            0x51   4/8 u32 version id, 12 u8 reason (13 bytes)
//   EndNoQueryRestore     0x55   4 u8 abortReasonCode (5 bytes)
//   EndObjectNoQueryRestore 0x1700 12 u8 abortReasonCode (13 bytes)
//   MediaMount            0x57   4 devClassName, 8 volumeName, 12 hl, 16 ll;
//                                at 20
//   RestoreObjectInfo     0x7200 12 u8 version 1, 13 u16 lanFreePath, 15
//                                u16 lanPath, 17 date7 restart time stamp
//                                (24 bytes)
//
// Every restore the peer runs is held for its node until the client's end
// signal (restart byte 2, answered with EndNoQueryRestore, reason 0): a
// request with restart byte 1 resumes the held restore from the object whose
// header went out last (the client's restart position skips what it has
// complete); a restart for a node without a held restore is answered with
// EndNoQueryRestore reason 37.  A new request (restart 0) replaces what is
// held, unless it carries the time stamp of the held restore (a further
// session taking up an offer): then it joins that restore, and the streams
// take its objects one at a time, so each goes out over one session only.  A cut (addCut) ends the connection of one attempt at a chosen place.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "testing/peer/peer_objects.h"

namespace vudpeer {

constexpr uint32_t kNoQueryRestore = 0x53;
constexpr uint32_t kNoQueryRestoreEnh = 0x65200;
constexpr uint32_t kObjectNoQueryRestore = 0x1600;
constexpr uint32_t kEndNoQueryRestore = 0x55;
constexpr uint32_t kEndObjectNoQueryRestore = 0x1700;
constexpr uint32_t kRestoreObjectInfo = 0x7200;
constexpr uint32_t kMediaMount = 0x57;
constexpr uint32_t kMediaMountResp = 0x58;
constexpr uint32_t kEndTxnResp = 0x54;
constexpr uint32_t kBeginTxnVerb = 0x12;
constexpr uint32_t kBackInsNorm = 0x8F;
constexpr uint32_t kBackInsNormEnhanced = 0xC5;
constexpr uint32_t kNqrDataPiece = 32768 - 4;
// The reason of a restart the peer cannot serve.
constexpr uint8_t kNqrCannotRestart = 37;

// One request as the peer read it.
struct NqrRequest {
    int session = 0;
    uint32_t code = 0;
    std::string node, owner;
    uint32_t fsID = 0;
    std::string fsName;      // object sets
    std::string hl, ll;      // the qualifier as sent (wire patterns)
    uint8_t objType = 0;
    uint8_t confirms = 0;
    uint8_t mountWait = 0;
    uint8_t includeTopDir = 0;
    uint8_t restart = 0;
    uint32_t byteLimit = 0;  // as sent
    uint32_t minFileSize = 0;
    Bytes options;           // the options-information record
    uint8_t processLAN = 0;
    Bytes timeStamp;         // 7 bytes
    Bytes pitDate;           // 7 bytes
    uint8_t lastRequested = 0; // object sets
};

// Where one attempt's connection is cut: after `objects` objects of the
// attempt went out whole; with dataVerbs >= 0 inside the next one, after its
// header and that many data verbs (and half of the next verb with halfVerb).
struct NqrCut {
    size_t objects = 0;
    int dataVerbs = -1;
    bool halfVerb = false;
};

class PeerNqr {
public:
    explicit PeerNqr(std::shared_ptr<PeerObjectStore> store) : store_(std::move(store)) {}

    // Names the file space of an id (the header's fsName, object-set
    // selection).
    void setFileSpaceName(uint32_t fsID, const std::string &name);
    void setClassName(const std::string &name);
    // BackInsNormEnhanced (default) or BackInsNorm headers.
    void setEnhancedHeaders(bool enhanced);
    // Byte limits of requests are read in kilobytes (a server with function
    // 46) or bytes (default).
    void setLimitsInKilobytes(bool kilobytes);
    // A transaction ends after this many objects as well; 0 (default): by
    // the byte limit only.
    void setObjectsPerTxn(size_t objects);
    void setDataPiece(size_t bytes);
    // A MediaMount before the header of the object of that full name (hl
    // followed by ll, the client's form), in every attempt.
    void addMediaMount(const std::string &name, const std::string &devClass,
                       const std::string &volume);
    // A RestoreObjectInfo before the header of the object, once per restore.
    void addSessionOffer(const std::string &name, uint16_t lanFree, uint16_t lan);
    // After the last offer of a restore went out, its objects from the next
    // transaction on wait until that many further sessions joined it (or,
    // once a restore, the time-out passed).
    void setJoinWait(size_t sessions, std::chrono::milliseconds timeout);
    // The next attempts are cut, one cut each, in the order given.
    void addCut(const NqrCut &cut);

    // Handler work.
    std::vector<Bytes> request(int session, const ReceivedVerb &verb);
    std::vector<Bytes> objectSetRequest(int session, const ReceivedVerb &verb);
    std::vector<Bytes> confirmAnswer(int session, const ReceivedVerb &verb);
    std::vector<Bytes> txnAnswer(int session, const ReceivedVerb &verb);
    std::vector<Bytes> mountAnswer(int session, const ReceivedVerb &verb);

    // The record.
    std::vector<NqrRequest> requests() const;
    // Waits until at least count requests came; false on time-out.
    bool waitForRequests(size_t count, std::chrono::milliseconds timeout) const;
    // Headers sent for the object of that full name, over all attempts.
    int headersSent(const std::string &name) const;
    // Times its data went out whole.
    int dataSent(const std::string &name) const;
    // Objects whose data went out whole over that session.
    int objectsSentOn(int session) const;
    // Client answers in order: full name and response.
    std::vector<std::pair<std::string, uint8_t>> confirmAnswers() const;
    std::vector<std::pair<std::string, uint8_t>> mountAnswers() const;
    std::vector<uint8_t> txnVotes() const;
    // A restore is held for the node.
    bool holds(const std::string &node) const;
    // The restart time stamp of the restore held for the node (7 bytes).
    Bytes timeStampOf(const std::string &node) const;
    // The full name of a stored object in the client's form.
    static std::string fullName(const PeerObject &o) { return o.hl + o.ll; }

private:
    struct Held {
        std::vector<PeerObject> objects;
        size_t resume = 0; // where a restart begins
        size_t claim = 0;  // the next object no stream has taken yet
        size_t joined = 0; // further sessions that joined the restore
        bool joinWaited = false; // the wait for them is over (once a restore)
        Bytes timeStamp;
        bool objectSet = false;
        std::map<std::string, bool> offered;
    };
    enum class Wait { None, Confirm, Txn, Mount };
    struct Stream {
        std::shared_ptr<Held> held;
        size_t next = 0;
        bool haveObject = false; // objects[next] is this stream's
        bool inTxn = false;
        uint64_t txnBytes = 0;
        size_t txnObjects = 0;
        bool headerSent = false;  // of objects[next]
        bool mountSent = false;   // of objects[next]
        bool skipData = false;    // the client answered the Confirm with skip
        uint8_t confirms = 0, mountWait = 0;
        uint64_t byteLimit = 0;
        size_t attemptObjects = 0;
        bool haveCut = false;
        NqrCut cut;
        Wait wait = Wait::None;
    };
    NqrRequest parse(int session, const ReceivedVerb &verb) const;
    std::vector<PeerObject> select(const NqrRequest &r) const;
    Bytes header(const PeerObject &o) const;
    std::vector<Bytes> run(int session, Stream &s, std::unique_lock<std::mutex> &lock);
    // from < 0: the stream joins the restore and shares its objects.
    std::vector<Bytes> startStream(int session, const NqrRequest &r, std::shared_ptr<Held> held,
                                   long from, std::unique_lock<std::mutex> &lock);
    Bytes newTimeStamp();

    std::shared_ptr<PeerObjectStore> store_;
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::map<uint32_t, std::string> fsNames_;
    std::string className_ = "DEFAULT";
    bool enhanced_ = true;
    bool kilobytes_ = false;
    size_t perTxn_ = 0;
    size_t piece_ = kNqrDataPiece;
    size_t joinWait_ = 0;
    std::chrono::milliseconds joinTimeout_{0};
    std::map<std::string, std::pair<std::string, std::string>> mounts_;
    std::map<std::string, std::pair<uint16_t, uint16_t>> offers_;
    std::deque<NqrCut> cuts_;
    std::map<std::string, std::shared_ptr<Held>> held_; // by node
    std::map<int, Stream> streams_;                      // by session
    std::map<int, std::vector<NqrRequest>> setItems_;    // object-set items by session
    std::vector<NqrRequest> requests_;
    std::map<std::string, int> headers_, data_;
    std::map<int, int> bySession_;
    std::vector<std::pair<std::string, uint8_t>> confirmAnswers_, mountAnswers_;
    std::vector<uint8_t> txnVotes_;
    unsigned stamps_ = 0;
};

// Installs the handlers of NoQueryRestore, NoQueryRestoreEnh,
// ObjectNoQueryRestore, ConfirmRespNum, EndTxnResp and MediaMountResp.
std::shared_ptr<PeerNqr> installNqrHandlers(StoragePeer &peer,
                                            std::shared_ptr<PeerObjectStore> store);

} // namespace vudpeer
