// Registration, object delete and retrieve, deduplicated chunks, the volume
// request, the drains of a stopped stream and the option query: their bytes,
// how they are read back, refusals, and exchanges with the test peer.
#include "verbs/object_verbs.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "session/code_set.h"
#include "verbs/tests/verb_fixtures.h"
#include "verbs/txn_verbs.h"
#include "verbs/verb_fields.h"
#include "verbs/verb_services.h"
#include "verbs/verb_table.h"

using namespace verbtest;

namespace {

Bytes extVerb(uint32_t code, const Bytes &body) {
    return vudpeer::frameVerb(code, body, true);
}

class ObjectCanned : public CannedFixture {};

TEST_F(ObjectCanned, VerbsAreBuiltToTheirLayoutAndReadBack) {
    giveFunctions(session, {15, 46});
    memset(session->sessGetBufferP(), 0xEE, 128);

    // ObjectDel: 30 bytes, id as two words, reserved bytes zero.
    ASSERT_EQ(cuObjectDel(session, REPOS_BACKUP, 0x0000000100000002ull), 0);
    Bytes del(30, 0);
    del[1] = 30;
    del[2] = 0x9A;
    del[3] = 0xA5;
    del[5] = 11;
    del[9] = 1;
    del[13] = 2;
    EXPECT_EQ(peer.sent.back(), del);
    EXPECT_EQ(cuGetU64(peer.sent.back().data(), 6, 10), 0x0000000100000002ull);

    // ObjRtrv with three ids: 34 bytes, list {0, 24}.
    const uint64_t ids[] = {0x0000000A0000000Bull, 0xFFFFFFFF00000001ull, 7};
    ASSERT_EQ(cuObjRtrv(session, ids, 3, REPOS_ARCHIVE, MOUNT_WAIT), 0);
    const Bytes &r = peer.sent.back();
    const Bytes rtrv = {0x00, 0x22, 0x48, 0xA5, 10,   2,    0x00, 0x00, 0x00, 0x18, 0x00, 0x00,
                        0x00, 0x0A, 0x00, 0x00, 0x00, 0x0B, 0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00,
                        0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x07};
    EXPECT_EQ(r, rtrv);
    uint16_t listLength = 0;
    const uint8_t *list = cuGetVcharData(r.data(), 6, OBJ_RTRV_VAR_AREA, &listLength);
    ASSERT_EQ(listLength, 24u);
    EXPECT_EQ(cuGetU64(r.data(), uint32_t(list - r.data()) + 8, uint32_t(list - r.data()) + 12),
              ids[1]);

    // ObjRtrvEnhanced: extended, 40 + 8 per id.
    ASSERT_EQ(cuObjRtrvEnhanced(session, ids, 1, REPOS_BACKUP, MOUNT_NOWAIT, 0xAABBCCDD), 0);
    Bytes enh(48, 0);
    enh[2] = 8;
    enh[3] = 0xA5;
    enh[6] = 0xF4;
    enh[5] = 0x02;
    enh[11] = 48;
    enh[13] = 1;
    enh[14] = 11;
    enh[15] = 1;
    enh[16] = 0xAA;
    enh[17] = 0xBB;
    enh[18] = 0xCC;
    enh[19] = 0xDD;
    enh[23] = 8;
    enh[43] = 0x0A;
    enh[47] = 0x0B;
    EXPECT_EQ(peer.sent.back(), enh);

    // DistDedupChunk: the low 32 bits of the length, the digest at 30.
    uint8_t digest[20];
    for (int i = 0; i < 20; i++)
        digest[i] = uint8_t(0xA0 + i);
    ASSERT_EQ(cuDistDedupChunk(session, digest, 20, 0x100001234ull, 1, 2, 1), 0);
    const Bytes &c = peer.sent.back();
    ASSERT_EQ(c.size(), 50u);
    const Bytes head = {0x00, 0x00, 0x08, 0xA5, 0x00, 0x00, 0x06, 0x00, 0x00, 0x00,
                        0x00, 50,   1,    0x00, 30,   0x00, 0x00, 0x12, 0x34, 0x00,
                        0x00, 0x00, 20,   1,    0,    0,    0,    0,    2,    1};
    EXPECT_EQ(Bytes(c.begin(), c.begin() + 30), head);
    EXPECT_EQ(Bytes(c.begin() + 30, c.end()), Bytes(digest, digest + 20));
    EXPECT_EQ(cuGetVchar(c.data(), 19, DEDUP_CHUNK_VAR_AREA).length, 20);
}

TEST_F(ObjectCanned, RefusalsBeforeAnythingIsSent) {
    // No function 15 or 46 on the server.
    EXPECT_EQ(cuObjectDel(session, REPOS_BACKUP, 1), 58);
    uint8_t digest[20] = {};
    EXPECT_EQ(cuDistDedupChunk(session, digest, 20, 1, 0, 0, 0), -72);
    // Registration texts of the wrong length.
    std::string v64(64, 'v'), v65(65, 'v'), c255(255, 'c'), c256(256, 'c');
    EXPECT_EQ(cuOpenReg(session, v65.c_str(), "me"), 113);
    EXPECT_EQ(cuOpenReg(session, "", "me"), 113);
    EXPECT_EQ(cuOpenReg(session, nullptr, "me"), 113);
    EXPECT_EQ(cuOpenReg(session, v64.c_str(), c256.c_str()), 113);
    // More ids than one short verb holds.
    std::vector<uint64_t> many(8191, 1);
    EXPECT_EQ(cuObjRtrv(session, many.data(), 8191, REPOS_BACKUP, MOUNT_WAIT), 109);
    EXPECT_TRUE(peer.sent.empty());
    EXPECT_EQ(cuObjRtrv(session, many.data(), 8190, REPOS_BACKUP, MOUNT_WAIT), 0);
    EXPECT_EQ(peer.sent.back().size(), 10u + 8 * 8190);
}

TEST_F(ObjectCanned, VolumeInformationRequest) {
    peer.addVerb(extVerb(0x10000, {1, 2, 3}));
    uint8_t order = 0, number = 0;
    ASSERT_EQ(cuGetVolumeInfoRequest(session, &order, &number), 0);
    EXPECT_EQ(order, 2);
    EXPECT_EQ(number, 3);
    peer.addVerb(extVerb(0x10000, {1, 4, 5}));
    EXPECT_EQ(cuGetVolumeInfoRequest(session, nullptr, &number), 0);
    EXPECT_EQ(number, 5);
    peer.addVerb(extVerb(0x10000, {1, 4})); // ends before the volume number
    EXPECT_EQ(cuGetVolumeInfoRequest(session, &order, &number), 136);
    peer.addVerb(extVerb(0x10001, {1, 4, 5}));
    EXPECT_EQ(cuGetVolumeInfoRequest(session, &order, &number), 136);
    peer.failNextRecv(-50);
    EXPECT_EQ(cuGetVolumeInfoRequest(session, &order, &number), -50);
}

TEST_F(ObjectCanned, FlushAfterAStoppedRestore) {
    session->sessSetBool(43, 1);               // a restore data stream is open
    peer.addVerb(shortVerb(0x09, {}));         // Confirm
    peer.addVerb(shortVerb(0x07, {'d', 'a'})); // Data: skipped
    peer.addVerb(shortVerb(0x57, {1}));        // MediaMount
    peer.addVerb(shortVerb(0x13, {1, 0}));     // EndTxn
    peer.addVerb(shortVerb(0x55, {}));         // EndNoQueryRestore
    peer.addVerb(shortVerb(0x07, {'x'}));      // never read
    ASSERT_EQ(cuFlushServer(session), 0);
    ASSERT_EQ(peer.sent.size(), 3u);
    EXPECT_EQ(peer.sent[0], (Bytes{0x00, 0x07, 0x56, 0xA5, 2, 0, 0}));
    EXPECT_EQ(peer.sent[1], (Bytes{0x00, 0x05, 0x58, 0xA5, 2}));
    EXPECT_EQ(peer.sent[2], (Bytes{0x00, 0x06, 0x54, 0xA5, 2, 1}));
    EXPECT_EQ(peer.pending(), 1u);

    // Without an open restore stream a MediaMount is not answered;
    // EndObjectNoQueryRestore ends the drain as well.
    session->sessSetBool(43, 0);
    peer.addVerb(shortVerb(0x57, {1}));
    peer.addVerb(extVerb(0x1700, {}));
    peer.sent.clear();
    ASSERT_EQ(cuFlushServer(session), 0);
    EXPECT_TRUE(peer.sent.empty());
    EXPECT_EQ(peer.pending(), 0u);
}

TEST_F(ObjectCanned, FlushFailures) {
    peer.addVerb(shortVerb(0x09, {}));
    peer.failNextSend(-50);
    EXPECT_EQ(cuFlushServer(session), -50);
    delete_SessionObject(session);
    session = new_SessionObject(nullptr, 0);
    session->sessSetVerbLink(&peer);
    EXPECT_EQ(cuFlushServer(session), -50); // nothing more to receive
}

TEST_F(ObjectCanned, FlushAStreamToItsEnd) {
    peer.addVerb(shortVerb(0x09, {}));
    peer.addVerb(shortVerb(0x07, {'d'}));
    peer.addVerb(extVerb(0x13, {1, 0})); // an extended verb of code 0x13 does not end it
    peer.addVerb(shortVerb(0x09, {}));
    peer.addVerb(shortVerb(0x13, {1, 0}));
    ASSERT_EQ(cuFlushServerStream(session), 0);
    ASSERT_EQ(peer.sent.size(), 2u);
    EXPECT_EQ(peer.sent[0], (Bytes{0x00, 0x05, 0x0A, 0xA5, 2}));
    EXPECT_EQ(peer.sent[1], peer.sent[0]);
    EXPECT_EQ(peer.pending(), 0u);

    // A connection that fails with -1 is reported as a communication
    // failure once the session has marked it failed.
    peer.failNextRecv(-1);
    EXPECT_EQ(cuFlushServerStream(session), -50);
}

TEST_F(ObjectCanned, RegistrationInItsOwnTransaction) {
    peer.addEndTxn(1, 0);
    ASSERT_EQ(cuOpenReg(session, "secret-x9", "Ann Admin"), 0);
    ASSERT_EQ(peer.sent.size(), 3u);
    EXPECT_EQ(peer.sent[0], (Bytes{0x00, 0x04, 0x12, 0xA5}));
    const Bytes &v = peer.sent[1];
    Bytes expected = {0x00, 0x1E, 0xDD, 0xA5, 0x00, 0x00, 0x00, 0x09, 0x00, 0x09, 0x00, 0x09};
    for (char ch : std::string("SECRET-X9Ann Admin"))
        expected.push_back(uint8_t(ch));
    EXPECT_EQ(v, expected);
    EXPECT_EQ(peer.sent[2], (Bytes{0x00, 0x06, 0x13, 0xA5, 1, 0}));
    // The server's abort reason comes back.
    peer.addEndTxn(2, 3);
    EXPECT_EQ(cuOpenReg(session, "v", ""), 3);
    EXPECT_EQ(peer.sent[4].size(), 13u); // one verifier byte, no contact
    // With an EBCDIC server both texts go out in EBCDIC.
    session->sessSetUint8(10, CS_EBCDIC);
    peer.addEndTxn(1, 0);
    ASSERT_EQ(cuOpenReg(session, "ab", "c"), 0);
    const Bytes &e = peer.sent[7];
    EXPECT_EQ(Bytes(e.begin() + 12, e.end()), (Bytes{0xC1, 0xC2, 0x83}));
}

class ObjectPeer : public PeerFixture {};

TEST_F(ObjectPeer, OptionQueryDeliversEveryBlock) {
    txn->setOptions({{'a', 'b', 'c'}, {}, {1, 2, 3, 4}});
    ASSERT_EQ(cuOptQry(session), 0);
    std::vector<Bytes> blocks;
    uint8_t *data = nullptr;
    uint16_t length = 0;
    int rc;
    while ((rc = cuGetOptQryResp(session, &data, &length)) == 140)
        blocks.emplace_back(data, data + length);
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(blocks, (std::vector<Bytes>{{'a', 'b', 'c'}, {}, {1, 2, 3, 4}}));
    auto got = server.received();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].bytes, (Bytes{0x00, 0x04, 0x12, 0xA5}));
    EXPECT_EQ(got[1].bytes, (Bytes{0x00, 0x10, 0xA2, 0xA5, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));

    // The server aborts the list with reason 2.
    txn->setOptions({{'x'}}, vudpeer::TxnVote{2, 2});
    ASSERT_EQ(cuOptQry(session), 0);
    EXPECT_EQ(cuGetOptQryResp(session, &data, &length), 140);
    EXPECT_EQ(cuGetOptQryResp(session, &data, &length), 2);
}

TEST_F(ObjectPeer, RegistrationAndDeletionInTransactions) {
    giveFunctions(session, {15});
    ASSERT_EQ(cuOpenReg(session, "pw", "ops"), 0);
    txn->setVerdict([](const vudpeer::PeerTxnRecord &t) {
        // The server refuses to delete backup objects.
        for (const auto &v : t.verbs)
            if (v.code == 0x9A && v.bytes[5] == REPOS_BACKUP)
                return vudpeer::TxnVote{2, 41};
        return vudpeer::TxnVote{};
    });
    ASSERT_EQ(cuBeginTxn(session), 0);
    ASSERT_EQ(cuObjectDel(session, REPOS_ARCHIVE, 5), 0);
    EXPECT_EQ(cuSingleVerbTxnEnd(session), 0);
    ASSERT_EQ(cuBeginTxn(session), 0);
    ASSERT_EQ(cuObjectDel(session, REPOS_BACKUP, 6), 0);
    EXPECT_EQ(cuSingleVerbTxnEnd(session), 41);

    auto done = txn->transactions();
    ASSERT_EQ(done.size(), 3u);
    ASSERT_EQ(done[0].verbs.size(), 1u);
    const Bytes &reg = done[0].verbs[0].bytes;
    EXPECT_EQ(done[0].verbs[0].code, vc::OpenReg);
    EXPECT_EQ(std::string(reg.begin() + 12, reg.end()), "PWops");
    EXPECT_EQ(cuGetU64(done[2].verbs[0].bytes.data(), 6, 10), 6u);
}

} // namespace
