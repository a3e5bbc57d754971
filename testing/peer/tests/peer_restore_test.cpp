// The peer's answers to the retrieve verbs, byte for byte, over a plain
// socket: a batch of two copies (one the store lacks), a Confirm that holds
// the rest until ConfirmResp, a transparent key, and a partial retrieve;
// the streamed answers against a framing made here verb by verb (sizes
// around the piece and read sizes, CRC levels, Confirm budgets), each verb
// in a write of its own on a stream link, a misbehaving code.
#include "testing/peer/peer_restore.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <sys/socket.h>
#include <unistd.h>

#include "testing/peer/loopback.h"
#include "testing/peer/peer_txn.h"

using namespace vudpeer;

namespace {

class PeerRestoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/vud-peer-restore-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        ASSERT_TRUE(peer.start());
        auto txn = installTxnHandlers(peer);
        store = std::make_shared<PeerObjectStore>(dir);
        installObjectHandlers(peer, txn, store);
        restore = installRestoreHandlers(peer, store);
        fd = loopbackSocket(AF_INET, 2000, true);
        ASSERT_TRUE(fd >= 0 && loopbackConnect(fd, AF_INET, peer.port4()));
    }
    void TearDown() override {
        close(fd);
        peer.stop();
        std::string cmd = "rm -rf '" + dir + "'";
        ASSERT_EQ(0, system(cmd.c_str()));
    }
    void put(char kind, const Bytes &id, uint64_t objId, const Bytes &data) {
        PeerObject o;
        o.id = id;
        o.kind = kind;
        o.objId = objId;
        o.fsID = 1;
        store->put(o, &data);
    }
    void send(const Bytes &v) { ASSERT_EQ(ssize_t(v.size()), ::send(fd, v.data(), v.size(), 0)); }
    // The next n verbs (short or extended header).
    std::vector<Bytes> verbs(size_t n) {
        std::vector<Bytes> out;
        for (size_t i = 0; i < n; ++i) {
            Bytes h(4);
            if (recv(fd, h.data(), 4, MSG_WAITALL) != 4)
                break;
            size_t len = size_t(h[0]) << 8 | h[1];
            if (h[2] == 8) {
                h.resize(12);
                if (recv(fd, h.data() + 4, 8, MSG_WAITALL) != 8)
                    break;
                len = size_t(h[8]) << 24 | size_t(h[9]) << 16 | size_t(h[10]) << 8 | h[11];
            }
            Bytes v = h;
            v.resize(len);
            if (len > h.size() &&
                recv(fd, v.data() + h.size(), len - h.size(), MSG_WAITALL) != ssize_t(len - h.size()))
                break;
            out.push_back(v);
        }
        return out;
    }
    std::string dir;
    StoragePeer peer;
    std::shared_ptr<PeerObjectStore> store;
    std::shared_ptr<PeerRestore> restore;
    int fd = -1;
};

Bytes objRtrv(std::initializer_list<uint64_t> ids, uint8_t repository) {
    Bytes v = {0, 0, 0x48, 0xA5, repository, 2, 0, 0, 0, uint8_t(8 * ids.size())};
    for (uint64_t id : ids)
        for (int i = 7; i >= 0; --i)
            v.push_back(uint8_t(id >> (8 * i)));
    v[1] = uint8_t(v.size());
    return v;
}

TEST_F(PeerRestoreTest, BatchByteForByte) {
    put('B', copyKey('B', 7), 7, {0, 'a', 'b', 'c'});
    send(objRtrv({7, 0x100000009ull}, 11));
    std::vector<Bytes> got = verbs(6);
    ASSERT_EQ(6u, got.size());
    EXPECT_EQ(Bytes({0, 12, 0x50, 0xA5, 0, 0, 0, 0, 0, 0, 0, 7}), got[0]);
    EXPECT_EQ(Bytes({0, 8, 0x07, 0xA5, 0, 'a', 'b', 'c'}), got[1]);
    EXPECT_EQ(Bytes({0, 13, 0x51, 0xA5, 0, 0, 0, 0, 0, 0, 0, 7, 0}), got[2]);
    // The id the store lacks: begin, end with reason 2.
    EXPECT_EQ(Bytes({0, 12, 0x50, 0xA5, 0, 0, 0, 1, 0, 0, 0, 9}), got[3]);
    EXPECT_EQ(Bytes({0, 13, 0x51, 0xA5, 0, 0, 0, 1, 0, 0, 0, 9, 2}), got[4]);
    EXPECT_EQ(0x13, got[5][2]);
    EXPECT_EQ(1, got[5][4]) << "commit";
}

// Pieces beyond a short verb go in extended data verbs; the last one holds
// what is left (short enough here for a short verb), byte for byte.
TEST_F(PeerRestoreTest, LargePiecesGoInExtendedDataVerbs) {
    Bytes data(100000);
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = uint8_t(i * 7 + i / 251);
    put('B', copyKey('B', 7), 7, data);
    restore->setDataPiece(40000);
    send(objRtrv({7}, 11));
    std::vector<Bytes> got = verbs(6);
    ASSERT_EQ(6u, got.size());
    Bytes joined;
    const size_t sizes[] = {40000, 40000, 20000};
    for (int i = 0; i < 2; ++i) {
        const Bytes &v = got[1 + i];
        ASSERT_EQ(12 + sizes[i], v.size()) << i;
        EXPECT_EQ(Bytes({0, 0, 8, 0xA5, 0, 0, 1, 0, 0, 0, 0x9C, 0x4C}),
                  Bytes(v.begin(), v.begin() + 12)) << i;
        joined.insert(joined.end(), v.begin() + 12, v.end());
    }
    ASSERT_EQ(4 + sizes[2], got[3].size());
    EXPECT_EQ(Bytes({0x4E, 0x24, 0x07, 0xA5}), Bytes(got[3].begin(), got[3].begin() + 4));
    joined.insert(joined.end(), got[3].begin() + 4, got[3].end());
    EXPECT_EQ(data, joined);
    EXPECT_EQ(0x51, got[4][2]);
    EXPECT_EQ(0x13, got[5][2]);
}

TEST_F(PeerRestoreTest, ConfirmHoldsTheRestAndKeyGoesInEnhancedBegin) {
    put('A', copyKey('A', 3), 3, Bytes(10, 'x'));
    restore->setConfirmEvery(4);
    restore->setTransparentKey(copyKey('A', 3), "k1");
    send(objRtrv({3}, 10));
    std::vector<Bytes> got = verbs(3);
    ASSERT_EQ(3u, got.size());
    // BeginObjDataEnhanced: extended header, ids at 12 and 16, the key field
    // at 20 {0, 6}: the marker, then "k1".
    EXPECT_EQ(Bytes({0, 0, 8, 0xA5, 0, 5, 1, 0, 0, 0, 0, 30, 0, 0, 0, 0, 0, 0, 0, 3, 0, 0, 0, 6,
                     0x4B, 0x45, 0x59, 0x31, 'k', '1'}),
              got[0]);
    EXPECT_EQ(8u, got[1].size());
    EXPECT_EQ(Bytes({0, 4, 0x09, 0xA5}), got[2]);
    // Nothing more until the answer.
    timeval quick{0, 200000};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &quick, sizeof quick);
    uint8_t b;
    EXPECT_EQ(-1, recv(fd, &b, 1, MSG_PEEK));
    send({0, 5, 0x0A, 0xA5, 1});
    got = verbs(2);
    ASSERT_EQ(2u, got.size());
    EXPECT_EQ(Bytes({0, 8, 0x07, 0xA5, 'x', 'x', 'x', 'x'}), got[0]);
    EXPECT_EQ(Bytes({0, 4, 0x09, 0xA5}), got[1]);
    // No: the batch ends with an abort.
    send({0, 5, 0x0A, 0xA5, 2});
    got = verbs(1);
    ASSERT_EQ(1u, got.size());
    EXPECT_EQ(Bytes({0, 6, 0x13, 0xA5, 2, 1}), got[0]);
}

TEST_F(PeerRestoreTest, PartialRetrieveSendsRawBytesFromTheOffset) {
    Bytes id(28, 0x11);
    put('M', id, 0, {'0', '1', '2', '3', '4', '5', '6', '7', '8', '9'});
    Bytes v(74, 0);
    v[1] = 74;
    v[2] = 0x40;
    v[3] = 0xA5;
    v[7] = 28;
    v[8] = 2;
    v[21] = 3; // offset 3
    v[29] = 4; // length 4
    std::copy(id.begin(), id.end(), v.begin() + 46);
    send(v);
    std::vector<Bytes> got = verbs(4);
    ASSERT_EQ(4u, got.size());
    EXPECT_EQ(0x38, got[0][2]);
    EXPECT_EQ(Bytes({0, 8, 0x52, 0xA5, '3', '4', '5', '6'}), got[1]);
    EXPECT_EQ(0x39, got[2][2]);
    EXPECT_EQ(0x13, got[3][2]);
}

// The answer as the framing rules make it, verb by verb: BeginObjData, the
// data in pieces (ExtData for a piece over 32 KiB - 4), EndObjData, each
// verb behind its CRC verb where the level asks for one.
bool crcWanted(int level, uint32_t code) {
    return level >= 2 || (level == 1 && (code == 0x07 || code == 0x100));
}

void append(Bytes &wire, const Bytes &verb, uint32_t code, int level) {
    if (crcWanted(level, code)) {
        Bytes crc = crcVerbFor(verb);
        wire.insert(wire.end(), crc.begin(), crc.end());
    }
    wire.insert(wire.end(), verb.begin(), verb.end());
}

Bytes idVerb(uint8_t code, uint64_t id, int reason) {
    Bytes v = {0, uint8_t(reason < 0 ? 12 : 13), code, 0xA5};
    for (int i = 7; i >= 0; --i)
        v.push_back(uint8_t(id >> (8 * i)));
    if (reason >= 0)
        v.push_back(uint8_t(reason));
    return v;
}

// The data of one object in pieces of piece bytes from at, at most count.
void appendData(Bytes &wire, const Bytes &data, size_t at, size_t count, size_t piece, int level) {
    for (size_t end = at + count; at < end;) {
        size_t n = std::min(piece, end - at);
        uint32_t code = n > 32764 ? 0x100 : 0x07;
        append(wire, frameVerb(code, Bytes(data.begin() + long(at), data.begin() + long(at + n))),
               code, level);
        at += n;
    }
}

Bytes dataOf(size_t n, unsigned seed) {
    Bytes d(n);
    for (size_t i = 0; i < n; ++i)
        d[i] = uint8_t(i * 131 + i / 4099 + seed);
    return d;
}

// Where the received stream first differs from the expected one.
size_t firstDifference(const Bytes &a, const Bytes &b) {
    size_t i = 0;
    while (i < a.size() && i < b.size() && a[i] == b[i])
        ++i;
    return i;
}

TEST_F(PeerRestoreTest, StreamedBatchesMatchTheFramingByteForByte) {
    // Around the Data verb's most, many small objects (more than one send
    // buffer), and objects over one read of the store.
    std::vector<size_t> sizes = {0, 1, 32763, 32764, 32765, 65528, (1u << 20) + 5,
                                 3 * (1u << 20) + 7};
    for (int i = 0; i < 80; ++i)
        sizes.push_back(4096 + size_t(i));
    std::vector<Bytes> data;
    std::vector<uint64_t> ids;
    for (size_t i = 0; i < sizes.size(); ++i) {
        data.push_back(dataOf(sizes[i], unsigned(i)));
        ids.push_back(i + 1);
        put('B', copyKey('B', i + 1), i + 1, data.back());
    }
    const uint64_t missing = 999;
    struct Case {
        size_t piece; // 0: the default
        int crcLevel;
    } cases[] = {{0, 0}, {0, 1}, {0, 2}, {40000, 0}, {40000, 1}, {1000, 2}, {1, 0}};
    for (const Case &c : cases) {
        const size_t piece = c.piece == 0 ? 32764 : c.piece;
        // A piece of one byte: only the small objects, or the answer grows huge.
        const size_t objects = piece == 1 ? 3 : sizes.size();
        SCOPED_TRACE("piece " + std::to_string(piece) + ", CRC level " + std::to_string(c.crcLevel));
        restore->setDataPiece(piece);
        peer.setCrcLevel(c.crcLevel);
        Bytes wire;
        Bytes request = {0, 0, 0x48, 0xA5, 11, 2, 0, 0};
        const size_t count = objects + 1;
        request.push_back(uint8_t((8 * count) >> 8));
        request.push_back(uint8_t(8 * count));
        for (size_t i = 0; i <= objects; ++i) {
            const uint64_t id = i < objects ? ids[i] : missing;
            for (int b = 7; b >= 0; --b)
                request.push_back(uint8_t(id >> (8 * b)));
            append(wire, idVerb(0x50, id, -1), 0x50, c.crcLevel);
            if (i < objects)
                appendData(wire, data[i], 0, data[i].size(), piece, c.crcLevel);
            append(wire, idVerb(0x51, id, i < objects ? 0 : 2), 0x51, c.crcLevel);
        }
        append(wire, endTxnVerb(1, 0), 0x13, c.crcLevel);
        request[0] = uint8_t(request.size() >> 8);
        request[1] = uint8_t(request.size());
        send(request);
        Bytes got(wire.size());
        ASSERT_EQ(ssize_t(got.size()), recv(fd, got.data(), got.size(), MSG_WAITALL));
        ASSERT_EQ(wire.size(), firstDifference(wire, got));
    }
    // Nothing behind the last answer.
    timeval quick{0, 100000};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &quick, sizeof quick);
    uint8_t b;
    EXPECT_EQ(-1, recv(fd, &b, 1, MSG_PEEK));
}

// The Confirm budget cuts the pieces of a streamed object: the piece before
// a Confirm holds only what the budget leaves.
TEST_F(PeerRestoreTest, ConfirmBudgetCutsStreamedPieces) {
    const Bytes data = dataOf(250000, 3);
    put('B', copyKey('B', 5), 5, data);
    restore->setConfirmEvery(100000);
    peer.setCrcLevel(1);
    send(objRtrv({5}, 11));
    const Bytes confirm = {0, 4, 0x09, 0xA5};
    Bytes wire;
    append(wire, idVerb(0x50, 5, -1), 0x50, 1);
    appendData(wire, data, 0, 100000, 32764, 1);
    wire.insert(wire.end(), confirm.begin(), confirm.end());
    Bytes got(wire.size());
    ASSERT_EQ(ssize_t(got.size()), recv(fd, got.data(), got.size(), MSG_WAITALL));
    ASSERT_EQ(wire.size(), firstDifference(wire, got));
    send({0, 5, 0x0A, 0xA5, 1});
    wire.clear();
    appendData(wire, data, 100000, 100000, 32764, 1);
    wire.insert(wire.end(), confirm.begin(), confirm.end());
    got.assign(wire.size(), 0);
    ASSERT_EQ(ssize_t(got.size()), recv(fd, got.data(), got.size(), MSG_WAITALL));
    ASSERT_EQ(wire.size(), firstDifference(wire, got));
    send({0, 5, 0x0A, 0xA5, 1});
    wire.clear();
    appendData(wire, data, 200000, 50000, 32764, 1);
    append(wire, idVerb(0x51, 5, 0), 0x51, 1);
    append(wire, endTxnVerb(1, 0), 0x13, 1);
    got.assign(wire.size(), 0);
    ASSERT_EQ(ssize_t(got.size()), recv(fd, got.data(), got.size(), MSG_WAITALL));
    ASSERT_EQ(wire.size(), firstDifference(wire, got));
}

// A misbehaviour on a streamed code acts on the whole answer, as on any
// other: Drop sends half of the first verb and closes.
TEST_F(PeerRestoreTest, MisbehaviourActsOnTheWholeStreamedAnswer) {
    put('B', copyKey('B', 7), 7, dataOf(70000, 1));
    peer.setMisbehaviour(0x48, Misbehaviour::Drop);
    send(objRtrv({7}, 11));
    Bytes got(64);
    ssize_t n = recv(fd, got.data(), got.size(), MSG_WAITALL);
    ASSERT_EQ(6, n);
    EXPECT_EQ(Bytes({0, 12, 0x50, 0xA5, 0, 0}), Bytes(got.begin(), got.begin() + 6));
}

// A stream link that keeps the size of each write.
class RecordingStream : public PeerStream {
public:
    RecordingStream(int fd, std::shared_ptr<std::vector<size_t>> writes,
                    std::shared_ptr<std::mutex> mutex)
        : fd_(fd), writes_(std::move(writes)), mutex_(std::move(mutex)) {}
    bool read(uint8_t *to, size_t n) override {
        return recv(fd_, to, n, MSG_WAITALL) == ssize_t(n);
    }
    bool write(const uint8_t *from, size_t n) override {
        {
            std::lock_guard<std::mutex> lock(*mutex_);
            writes_->push_back(n);
        }
        return ::send(fd_, from, n, MSG_NOSIGNAL) == ssize_t(n);
    }
    bool flush() override { return true; }

private:
    int fd_;
    std::shared_ptr<std::vector<size_t>> writes_;
    std::shared_ptr<std::mutex> mutex_;
};

// On a stream link each verb of a streamed answer goes in a write of its
// own, its CRC verb in the write before it.
TEST_F(PeerRestoreTest, StreamLinkGetsOneVerbPerWrite) {
    const Bytes data = dataOf(70000, 2);
    put('B', copyKey('B', 4), 4, data);
    peer.setCrcLevel(1);
    int pair[2];
    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, pair));
    auto writes = std::make_shared<std::vector<size_t>>();
    auto mutex = std::make_shared<std::mutex>();
    ASSERT_TRUE(peer.adoptSession(pair[0], [writes, mutex](int fd) {
        return std::make_unique<RecordingStream>(fd, writes, mutex);
    }));
    Bytes request = objRtrv({4}, 11);
    ASSERT_EQ(ssize_t(request.size()), ::send(pair[1], request.data(), request.size(), 0));
    // Begin, CRC + Data three times (32764, 32764, 4472), End, EndTxn.
    const std::vector<size_t> expected = {12, 21, 32768, 21, 32768, 21, 4476, 13, 6};
    size_t total = 0;
    for (size_t n : expected)
        total += n;
    Bytes got(total);
    ASSERT_EQ(ssize_t(total), recv(pair[1], got.data(), total, MSG_WAITALL));
    close(pair[1]);
    peer.stop();
    std::lock_guard<std::mutex> lock(*mutex);
    EXPECT_EQ(expected, *writes);
}

} // namespace
