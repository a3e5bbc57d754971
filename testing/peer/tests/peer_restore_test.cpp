// The peer's answers to the retrieve verbs, byte for byte, over a plain
// socket: a batch of two copies (one the store lacks), a Confirm that holds
// the rest until ConfirmResp, a transparent key, and a partial retrieve.
#include "testing/peer/peer_restore.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <algorithm>
#include <cstdlib>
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

} // namespace
