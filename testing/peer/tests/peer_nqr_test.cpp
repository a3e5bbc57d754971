// The peer's no-query restore streams over a plain socket, verb by verb:
// selection and order, transactions by byte limit, confirms, mount
// requests and session offers, a cut attempt resumed by a restart, the end
// signal, and an object set.
#include "testing/peer/peer_nqr.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <sys/socket.h>
#include <unistd.h>

#include "testing/peer/loopback.h"
#include "testing/peer/peer_bytes.h"
#include "testing/peer/peer_txn.h"
#include "testing/peer/verb_builder.h"

using namespace vudpeer;
using namespace vudpeer::bytes;

namespace {

// A verb starts with a two-byte length and a one-byte code. Code 8 marks the long form, a 12-byte
// header with the real code in 32 bits at offset 4. So {0, 5, 0x55, 0xA5, 0} gives 0x55, and fewer
// than four bytes give 0.
uint32_t codeOf(const Bytes &v) {
    return v.size() >= 12 && v[2] == 8 ? get32(&v[4]) : v.size() >= 4 ? v[2] : 0;
}

// desc is the offset of the field's descriptor in the fixed part and varArea the offset where the
// variable data begins: 104 in object headers, 20 in mount requests.
std::string text(const Bytes &v, size_t desc, size_t varArea) {
    Bytes b = varField(v, desc, varArea);
    return std::string(b.begin(), b.end());
}

// The defaults select everything below /d in file space 1. A restart of 0 begins a new restore, 1
// resumes a held one and 2 is the end signal.
struct Request {
    std::string node = "NODEA";
    uint32_t fsID = 1;
    std::string hl = "/d/\x18", ll = "\x18";
    uint8_t confirms = 0, mountWait = 2, restart = 0;
    uint32_t limit = 0;
    Bytes options = {2, 1, 1};
};

// Each name goes into qual behind a two-byte big-endian length: "/d/\x18" becomes 0, 4 and its
// four bytes. The value at offset 30 is where qual starts in the variable data, behind node and
// owner: 5 + 1 = 6 for the defaults. The append must therefore stay after those two fields and
// before the options.
Bytes noQueryRestore(const Request &r) {
    Bytes qual;
    for (const std::string *n : {&r.hl, &r.ll}) {
        qual.push_back(uint8_t(n->size() >> 8));
        qual.push_back(uint8_t(n->size()));
        qual.insert(qual.end(), n->begin(), n->end());
    }
    const std::string owner = "*";
    return VerbBuilder(kNoQueryRestore, 58)
        .var(4, r.node)
        .u32(8, r.fsID)
        .u8(12, 5)
        .var(13, owner)
        .u8(25, r.confirms)
        .u8(27, r.mountWait)
        .u16(28, 1)
        .u16(30, uint32_t(r.node.size() + owner.size()))
        .u8(32, 2)
        .u8(33, r.restart)
        .u32(34, r.limit)
        .u32(38, 2097152)
        .append(qual)
        .var(42, r.options)
        .u8(46, 0)
        .bytes();
}

// Frames an answer from its body bytes alone; {1, 0} with kEndTxnResp, for example, is vote 1 with
// reason 0.
Bytes shortAnswer(uint32_t code, std::initializer_list<uint8_t> body) {
    Bytes b(body);
    return frameVerb(code, b);
}

// Each test gets a fresh peer, a temporary directory for its store and one open connection. Tests
// set up store and nqr directly, drive the peer through the socket, and then check both the verbs
// received and the counters nqr keeps.
class PeerNqrTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the X's in place, so this has to be a writable array.
        char tmpl[] = "/tmp/vud-peer-nqr-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        ASSERT_TRUE(peer.start());
        // The order follows the dependencies: the object handlers need txn and store, and the
        // restore handlers need the same store, which lets objects added later by put be streamed.
        auto txn = installTxnHandlers(peer);
        store = std::make_shared<PeerObjectStore>(dir);
        installObjectHandlers(peer, txn, store);
        nqr = installNqrHandlers(peer, store);
        nqr->setFileSpaceName(1, "/fs");
        connect();
    }
    // The peer is stopped before its directory is removed, so it no longer works on the files
    // being deleted.
    void TearDown() override {
        if (fd >= 0)
            close(fd);
        peer.stop();
        std::string cmd = "rm -rf '" + dir + "'";
        ASSERT_EQ(0, system(cmd.c_str()));
    }
    // Replaces the current connection. Restore state lives in the peer and not in the socket, so a
    // test can reconnect and resume a restore that was cut.
    void connect() {
        if (fd >= 0)
            close(fd);
        fd = loopbackSocket(AF_INET, 2000, true);
        ASSERT_TRUE(fd >= 0 && loopbackConnect(fd, AF_INET, peer.port4()));
    }
    void put(uint64_t objId, const std::string &hl, const std::string &ll, const Bytes &data,
             uint32_t fsID = 1) {
        PeerObject o;
        o.kind = 'B';
        o.objId = objId;
        o.id = copyKey('B', objId);
        o.fsID = fsID;
        o.hl = hl;
        o.ll = ll;
        o.objType = 1;
        o.owner = "root";
        // The last attribute byte is the low byte of the object id, so a header shows whose
        // attributes it carries: object 2 gives {9, 9, 22, 2}.
        o.objInfo = {9, 9, 22, uint8_t(objId)};
        store->put(o, &data);
    }
    // Inside the class this name hides the socket call, hence the ::send.
    void send(const Bytes &v) { ASSERT_EQ(ssize_t(v.size()), ::send(fd, v.data(), v.size(), 0)); }
    // The next n verbs; fewer when the connection ends.
    std::vector<Bytes> verbs(size_t n) {
        std::vector<Bytes> out;
        for (size_t i = 0; i < n; ++i) {
            // MSG_WAITALL blocks until the full count arrives or the connection ends. Asking for
            // more verbs than the peer sends is therefore only useful where the peer closes, as
            // after a cut.
            Bytes h(4);
            if (recv(fd, h.data(), 4, MSG_WAITALL) != 4)
                break;
            size_t len = size_t(h[0]) << 8 | h[1];
            // The long form has eight more header bytes, with the 32-bit length at offset 8
            // replacing the short one.
            if (h[2] == 8) {
                h.resize(12);
                if (recv(fd, h.data() + 4, 8, MSG_WAITALL) != 8)
                    break;
                len = get32(&h[8]);
            }
            Bytes v = h;
            // The length includes the header: a length of 5 with the four-byte header leaves one
            // byte to read. A verb cut off in its body is dropped and not returned.
            v.resize(len);
            if (len > h.size() && recv(fd, v.data() + h.size(), len - h.size(), MSG_WAITALL) !=
                                      ssize_t(len - h.size()))
                break;
            out.push_back(v);
        }
        return out;
    }
    std::vector<uint32_t> codes(const std::vector<Bytes> &vs) {
        std::vector<uint32_t> out;
        for (const Bytes &v : vs)
            out.push_back(codeOf(v));
        return out;
    }
    // True when the peer closed the connection (nothing more to read).
    bool closedByPeer() {
        uint8_t b;
        // recv returns 0 only after an orderly close with nothing left unread; a waiting byte or
        // an error gives false.
        return recv(fd, &b, 1, 0) == 0;
    }

    std::string dir;
    StoragePeer peer;
    std::shared_ptr<PeerObjectStore> store;
    std::shared_ptr<PeerNqr> nqr;
    // -1 means no connection; connect and TearDown check for it before closing.
    int fd = -1;
};

// Data and EndTxn come with the short header, so their bodies start at offset 4. The object end
// uses the long one, which puts its reason at offset 12.
constexpr uint32_t kEndTxnCode = 0x13;
constexpr uint32_t kDataCode = 0x07;
constexpr uint32_t kEndObj = 0x51;
constexpr uint32_t kConfirmCode = 0x09;

// The subtree's objects in name order, each header carrying its names in
// wire form and its stored attributes; data as stored; an object without
// data ends with reason 5; the transaction closes after two objects and
// the rest waits for EndTxnResp.
TEST_F(PeerNqrTest, StreamsTheSubtreeByteForByte) {
    Bytes big(250);
    // Multiplying by 7 gives no repeated value within 256 bytes, so a lost or swapped piece would
    // show in the comparison.
    for (size_t i = 0; i < big.size(); ++i)
        big[i] = uint8_t(i * 7);
    // The objects are stored out of order on purpose; the stream must bring /d/a, /d/sub and then
    // /d/sub/f1. The last two puts must stay out, one for its path and one for its file space.
    put(3, "/d", "/sub", {});
    put(1, "/d/sub", "/f1", big);
    put(2, "/d", "/a", {0, 'x'});
    put(4, "/e", "/outside", {0, 'y'});
    put(5, "/d", "/otherfs", {0, 'z'}, 2);
    // Pieces of 100 bytes split the 250 bytes of f1 into 100, 100 and 50, the three data verbs
    // expected in the second transaction.
    nqr->setDataPiece(100);
    nqr->setObjectsPerTxn(2);
    send(noQueryRestore(Request{}));

    std::vector<Bytes> v = verbs(7);
    ASSERT_EQ((std::vector<uint32_t>{0x12, kBackInsNormEnhanced, kDataCode, kEndObj,
                                     kBackInsNormEnhanced, kEndObj, kEndTxnCode}),
              codes(v));
    const Bytes &h = v[1];
    EXPECT_EQ("/fs", text(h, 17, 104));
    // The separator moves on the wire: "/d" and "/a" in the store become "/d/" and "a".
    EXPECT_EQ("/d/", text(h, 22, 104));
    EXPECT_EQ("a", text(h, 26, 104));
    EXPECT_EQ("DEFAULT", text(h, 34, 104));
    EXPECT_EQ("root", text(h, 38, 104));
    EXPECT_EQ((Bytes{9, 9, 22, 2}), varField(h, 42, 104));
    EXPECT_EQ(2u, get32(&h[50]));
    EXPECT_EQ(1, h[72]); // active
    EXPECT_EQ((Bytes{0, 6, 0x07, 0xA5, 0, 'x'}), v[2]);
    EXPECT_EQ(0, v[3][12]);
    EXPECT_EQ("sub", text(v[4], 26, 104));
    EXPECT_EQ(5, v[5][12]); // no data to come
    EXPECT_EQ(1, v[6][4]);  // EndTxn commits

    send(shortAnswer(kEndTxnResp, {1, 0}));
    v = verbs(7);
    ASSERT_EQ((std::vector<uint32_t>{0x12, kBackInsNormEnhanced, kDataCode, kDataCode, kDataCode,
                                     kEndObj, kEndTxnCode}),
              codes(v));
    EXPECT_EQ("/d/sub/", text(v[1], 22, 104));
    Bytes joined;
    // Skips each data verb's four-byte header so that only the stored bytes are joined.
    for (int i = 2; i <= 4; ++i)
        joined.insert(joined.end(), v[i].begin() + 4, v[i].end());
    EXPECT_EQ(big, joined);
    send(shortAnswer(kEndTxnResp, {1, 0}));
    v = verbs(1);
    ASSERT_EQ(1u, v.size());
    EXPECT_EQ((Bytes{0, 5, 0x55, 0xA5, 0}), v[0]);
    EXPECT_EQ(0, nqr->headersSent("/e/outside"));
    EXPECT_EQ(0, nqr->headersSent("/d/otherfs"));
    // Counts objects whose data went out, not pieces: f1 took three data verbs and counts once.
    EXPECT_EQ(1, nqr->dataSent("/d/sub/f1"));
    EXPECT_EQ((std::vector<uint8_t>{1, 1}), nqr->txnVotes());
    ASSERT_EQ(1u, nqr->requests().size());
    EXPECT_EQ("NODEA", nqr->requests()[0].node);
    EXPECT_EQ((Bytes{2, 1, 1}), nqr->requests()[0].options);
}

// A transaction closes once its data reached the request's limit, read in
// the unit the peer's server reads limits in.
TEST_F(PeerNqrTest, TransactionsCloseAtTheByteLimitInTheServersUnit) {
    struct Case {
        bool kilobytes;
        uint32_t limit;
        // With 600 bytes per object, a limit of 1000 is passed by the second object (1200) and
        // 2048 by the fourth (2400). In kilobytes, 1 and 2 mean 1024 and 2048 and give the same
        // counts. The fifth object makes sure that the limit, not the end of the list, closes the
        // transaction.
        size_t objectsInFirstTxn;
    } cases[] = {{false, 1000, 2}, {false, 2048, 4}, {true, 1, 2}, {true, 2, 4}};
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.kilobytes << " " << c.limit);
        for (uint64_t i = 1; i <= 5; ++i)
            put(i, "/d", "/f" + std::to_string(i), Bytes(600, uint8_t(i)));
        nqr->setLimitsInKilobytes(c.kilobytes);
        Request r;
        r.limit = c.limit;
        // The previous pass left its EndTxn unanswered, so each case starts on a new connection.
        connect();
        send(noQueryRestore(r));
        size_t objects = 0;
        for (;;) {
            // Read one verb at a time, because the number before EndTxn is what is being measured.
            std::vector<Bytes> v = verbs(1);
            ASSERT_EQ(1u, v.size());
            uint32_t code = codeOf(v[0]);
            if (code == kEndTxnCode)
                break;
            objects += code == kEndObj;
        }
        EXPECT_EQ(c.objectsInFirstTxn, objects);
    }
}

// With confirms asked each header is followed by a Confirm and the rest
// waits: skip (3) ends the object without data, yes (1) sends it.
TEST_F(PeerNqrTest, ConfirmsHoldTheDataUntilTheClientAnswers) {
    put(1, "/d", "/a", {0, 'a'});
    put(2, "/d", "/b", {0, 'b'});
    Request r;
    r.confirms = 1;
    send(noQueryRestore(r));
    std::vector<Bytes> v = verbs(3);
    EXPECT_EQ((std::vector<uint32_t>{0x12, kBackInsNormEnhanced, kConfirmCode}), codes(v));
    send(shortAnswer(kConfirmRespNum, {3, 0, 0}));
    v = verbs(3);
    EXPECT_EQ((std::vector<uint32_t>{kEndObj, kBackInsNormEnhanced, kConfirmCode}), codes(v));
    // A skipped object ends with reason 0, unlike the reason 5 of an object that has no data.
    EXPECT_EQ(0, v[0][12]);
    send(shortAnswer(kConfirmRespNum, {1, 0, 0}));
    v = verbs(3);
    // Both objects share one transaction, so EndTxn comes only after the second answer has been
    // handled.
    EXPECT_EQ((std::vector<uint32_t>{kDataCode, kEndObj, kEndTxnCode}), codes(v));
    EXPECT_EQ(0, nqr->dataSent("/d/a"));
    EXPECT_EQ(1, nqr->dataSent("/d/b"));
    EXPECT_EQ((std::vector<std::pair<std::string, uint8_t>>{{"/d/a", 3}, {"/d/b", 1}}),
              nqr->confirmAnswers());
}

// A mount request names the object and the volume; the peer waits for the
// answer only when the request asked to wait for mounts (1).  A session
// offer carries the restore's time stamp.
TEST_F(PeerNqrTest, MountRequestsAndSessionOffers) {
    put(1, "/d", "/a", {0, 'a'});
    nqr->addMediaMount("/d/a", "TAPECLASS", "VOL001");
    nqr->addSessionOffer("/d/a", 1, 3);
    for (uint8_t wait : {uint8_t(1), uint8_t(2)}) {
        // The cast makes the trace print a number; a uint8_t would print as a character.
        SCOPED_TRACE(int(wait));
        connect();
        Request r;
        r.mountWait = wait;
        send(noQueryRestore(r));
        std::vector<Bytes> v = verbs(2);
        ASSERT_EQ((std::vector<uint32_t>{0x12, kMediaMount}), codes(v));
        const Bytes &m = v[1];
        EXPECT_EQ("/d/", text(m, 4, 20));
        EXPECT_EQ("a", text(m, 8, 20));
        EXPECT_EQ("TAPECLASS", text(m, 12, 20));
        EXPECT_EQ("VOL001", text(m, 16, 20));
        // With 2 nothing is answered, yet the next two verbs must still arrive, which shows that
        // the peer did not wait.
        if (wait == 1)
            send(shortAnswer(kMediaMountResp, {1}));
        v = verbs(2);
        ASSERT_EQ(2u, v.size());
        ASSERT_EQ(kRestoreObjectInfo, codeOf(v[0]));
        // 12 header bytes, one byte at 12, two 16-bit values at 13 and 15, and a 7-byte time stamp
        // from 17 make 24.
        EXPECT_EQ(24u, v[0].size());
        EXPECT_EQ(1, v[0][12]);
        EXPECT_EQ(1, get16(v[0], 13));
        EXPECT_EQ(3, get16(v[0], 15));
        EXPECT_EQ(nqr->timeStampOf("NODEA"), Bytes(v[0].begin() + 17, v[0].end()));
        EXPECT_EQ(kBackInsNormEnhanced, codeOf(v[1]));
    }
    // Two passes but one entry, since only the waiting pass sent an answer.
    EXPECT_EQ((std::vector<std::pair<std::string, uint8_t>>{{"/d/a", 1}}), nqr->mountAnswers());
}

// An attempt cut inside an object is resumed by a restart from that
// object's header; the complete objects before it are not sent again.  The
// end signal drops the held restore; a restart then gets reason 37.
TEST_F(PeerNqrTest, CutAttemptResumesFromTheObjectItWasSending) {
    put(1, "/d", "/a", {0, 'a'});
    put(2, "/d", "/b", Bytes(300, 'b'));
    put(3, "/d", "/c", {0, 'c'});
    nqr->setDataPiece(100);
    // This cut ends the connection after one complete object and one data piece of the next, so
    // 100 of the 300 bytes of /d/b have gone out.
    nqr->addCut({1, 1, true});
    send(noQueryRestore(Request{}));
    // Asks for ten verbs and gets six, because the close ends the read.
    std::vector<Bytes> v = verbs(10);
    EXPECT_EQ((std::vector<uint32_t>{0x12, kBackInsNormEnhanced, kDataCode, kEndObj,
                                     kBackInsNormEnhanced, kDataCode}),
              codes(v));
    EXPECT_TRUE(nqr->holds("NODEA"));

    connect();
    Request restart;
    restart.restart = 1;
    send(noQueryRestore(restart));
    v = verbs(10);
    // /d/b starts over from its header and sends all three pieces, not just the two that were
    // outstanding.
    EXPECT_EQ((std::vector<uint32_t>{0x12, kBackInsNormEnhanced, kDataCode, kDataCode, kDataCode,
                                     kEndObj, kBackInsNormEnhanced, kDataCode, kEndObj,
                                     kEndTxnCode}),
              codes(v));
    EXPECT_EQ("b", text(v[1], 26, 104));
    send(shortAnswer(kEndTxnResp, {1, 0}));
    v = verbs(1);
    ASSERT_EQ(1u, v.size());
    EXPECT_EQ(kEndNoQueryRestore, codeOf(v[0]));
    EXPECT_EQ(1, nqr->headersSent("/d/a"));
    EXPECT_EQ(2, nqr->headersSent("/d/b"));
    // The piece sent before the cut does not count; only the attempt that finished /d/b does,
    // while its header counts twice.
    EXPECT_EQ(1, nqr->dataSent("/d/b"));
    EXPECT_EQ(1, nqr->headersSent("/d/c"));

    Request end;
    end.restart = 2;
    send(noQueryRestore(end));
    v = verbs(1);
    ASSERT_EQ(1u, v.size());
    EXPECT_EQ((Bytes{0, 5, 0x55, 0xA5, 0}), v[0]);
    EXPECT_FALSE(nqr->holds("NODEA"));
    send(noQueryRestore(restart));
    v = verbs(1);
    ASSERT_EQ(1u, v.size());
    EXPECT_EQ((Bytes{0, 5, 0x55, 0xA5, kNqrCannotRestart}), v[0]);
}

// A cut at an object boundary closes the connection before the next header.
TEST_F(PeerNqrTest, CutAtAnObjectBoundaryClosesBeforeTheNextHeader) {
    put(1, "/d", "/a", {0, 'a'});
    put(2, "/d", "/b", {0, 'b'});
    // With -1 in the second place the cut falls after the first object's end and before any verb
    // of the second.
    nqr->addCut({1, -1, false});
    send(noQueryRestore(Request{}));
    std::vector<Bytes> v = verbs(10);
    EXPECT_EQ((std::vector<uint32_t>{0x12, kBackInsNormEnhanced, kDataCode, kEndObj}), codes(v));
    EXPECT_TRUE(closedByPeer());
    EXPECT_EQ(0, nqr->headersSent("/d/b"));
}

// The items of an object set come in one stream after the last item.
TEST_F(PeerNqrTest, ObjectSetItemsStreamAfterTheLastOne) {
    put(1, "/d", "/a", {0, 'a'});
    put(2, "/x", "/b", {0, 'b'}, 2);
    nqr->setFileSpaceName(2, "/fs2");
    // Builds one item of the set; the byte at offset 64 tells the peer whether it is the last.
    auto item = [](const std::string &fs, const std::string &hl, uint8_t last) {
        return VerbBuilder(kObjectNoQueryRestore, 105)
            .u8(12, 2)
            .var(35, fs)
            .var(39, hl)
            .var(43, std::string("\x18"))
            .u8(64, last)
            .bytes();
    };
    // No read stands between the two sends, because the first item gets no answer of its own; the
    // first verb to arrive already opens the joint transaction.
    send(item("/fs", "/d/", 0));
    send(item("/fs2", "/x/", 1));
    std::vector<Bytes> v = verbs(8);
    EXPECT_EQ((std::vector<uint32_t>{0x12, kBackInsNormEnhanced, kDataCode, kEndObj,
                                     kBackInsNormEnhanced, kDataCode, kEndObj, kEndTxnCode}),
              codes(v));
    EXPECT_EQ("/fs2", text(v[4], 17, 104));
    send(shortAnswer(kEndTxnResp, {1, 0}));
    v = verbs(1);
    ASSERT_EQ(1u, v.size());
    EXPECT_EQ(kEndObjectNoQueryRestore, codeOf(v[0]));
    // The end of an object set uses the long header, so it is 12 + 1 bytes, where the plain
    // restore's end verb has 5.
    EXPECT_EQ(13u, v[0].size());
}

} // namespace
