// The description and backup-set lists and the archive update over canned
// server verbs: which replies become list entries, the server's volume
// requests and confirmations in the middle of a list, and the capability
// checks.
#include "fileio/obj_query.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "foundation/linked_list.h"
#include "foundation/memory_pools.h"
#include "session/session_object.h"
#include "taskstatus/status_block.h"
#include "taskstatus/tasklet_msg.h"
#include "testing/peer/verb_builder.h"
#include "testing/peer/verb_test_peer.h"
#include "verbs/verb_table.h"

namespace {

using Bytes = std::vector<uint8_t>;
using vudpeer::VerbBuilder;

// Queues ready-made server verbs in a VerbTestPeer, runs a query on a session linked to it, and
// checks the return code, the list entries and the verbs sent back. Replies have to be queued
// before the call, and addEndTxn closes each run with a vote and a reason. giveFunctions() sets
// the capability bits without which the list queries answer 906; the archive update depends on the
// server level instead. The list is created with a pool that TearDown destroys after it.
Bytes text(const std::string &s) {
    return Bytes(s.begin(), s.end());
}

// The version decides whether the set is listed. The id has a 1 in its upper and a 2 in its lower
// half, so a lost or swapped half shows.
Bytes backupSet(uint8_t version, const char *name) {
    return VerbBuilder(vc::ObjectSetInsNorm, 122)
        .u8(12, 3)
        .var(13, text("NODE1"))
        .var(17, text("Linux86"))
        .var(25, text(name))
        .u8(29, 7)
        .u8(30, 1)
        .var(31, text("/fs1,/fs2"))
        .u64(58, 0x0000000100000002ull)
        .u8(82, version)
        .bytes();
}

Bytes archDescr(const char *descr) {
    return VerbBuilder(vc::ArchDescQryResp, 44)
        .var(4, text(descr))
        .var(8, text("/fs1"))
        .u32(12, 3)
        .var(16, text("owner1"))
        .raw(20, Bytes{0x07, 0xEA, 1, 2, 3, 4, 5})
        .bytes();
}

// Records the volume requests it is shown and asks for a volume of type 2.
class VolumeAnswer : public ZolStatusOutput {
public:
    // Answers the request in place: the changed volumeKind is what goes back to the server, 1 here
    // becoming type 2 in the reply verb. The cast relies on volume requests being the sole
    // messages shown to this output.
    int ccStatusOutput(ZolStatusBlock *, ZolTaskletMsg *msg) override {
        auto *m = static_cast<ZolTaskletMsgBackupset *>(msg);
        orders.push_back(m->volume->volumeOrder);
        m->volume->volumeKind = 1;
        return 0;
    }
    std::vector<uint32_t> orders;
};

class ObjQueryLists : public ::testing::Test {
protected:
    void SetUp() override {
        mpPoolInit();
        session = new_SessionObject(nullptr, 0);
        ASSERT_NE(session, nullptr);
        session->sessSetVerbLink(&peer);
        pool = VUDP_CREATE(1);
        list = new_LinkedList(nullptr, pool);
        ASSERT_NE(list, nullptr);
    }
    void TearDown() override {
        delete_LinkedList(list);
        VUDP_DESTROY(pool);
        // The peer is a member of the fixture, so the session lets go of it before it is deleted.
        session->sessSetVerbLink(nullptr);
        delete_SessionObject(session);
    }
    // Bits count from the top of the first byte: 10 lands in byte 1 as 0x20. Each call passes a
    // fresh map, so bits from an earlier call are not carried along, and a bit above 127 would lie
    // outside it.
    void giveFunctions(std::initializer_list<int> bits) {
        uint8_t map[16] = {};
        for (int b : bits)
            map[b / 8] |= uint8_t(0x80 >> (b % 8));
        session->sessCopyFuncMap(map);
    }
    std::vector<uint32_t> sentCodes() {
        std::vector<uint32_t> out;
        // A verb with 8 in byte 2 carries its code in bytes 4 to 7, high byte first; otherwise
        // byte 2 is the code.
        for (const Bytes &v : peer.sent)
            out.push_back(v[2] == 8 ? uint32_t(v[4]) << 24 | uint32_t(v[5]) << 16 |
                                          uint32_t(v[6]) << 8 | v[7]
                                    : v[2]);
        return out;
    }

    VerbTestPeer peer;
    Sess_o *session = nullptr;
    int pool = -1;
    LinkedList_t *list = nullptr;
};

TEST_F(ObjQueryLists, BackupSetsOfANewerFormatAreLeftOut) {
    nfDate d[4] = {};
    // A filler pattern, so that dates the query leaves alone would not pass for the open range
    // checked below.
    memset(d, 0x55, sizeof d);
    EXPECT_EQ(hlQryBackupSet(session, list, pool, "NODE1", "", "*", 7, "*", &d[0], &d[1], &d[2],
                             &d[3], "VOL1", 1, 0, 0, nullptr),
              906);
    EXPECT_TRUE(peer.sent.empty());

    giveFunctions({10});
    // Between the sets of versions 7, 8 and 3 come a volume request and a Confirm. Both have to be
    // answered without ending the list, and version 8 is dropped without an error.
    peer.addVerb(backupSet(7, "SET.A"));
    peer.addVerb(VerbBuilder(vc::GetVolumeInfo, 15).u8(12, 1).u8(13, 3).bytes());
    peer.addVerb(backupSet(8, "SET.UPLEVEL"));
    peer.addVerb(Bytes{0, 4, uint8_t(vc::Confirm), 0xA5});
    peer.addVerb(backupSet(3, "SET.C"));
    peer.addEndTxn(1, 0);
    VolumeAnswer answer;
    ASSERT_EQ(hlQryBackupSet(session, list, pool, "NODE1", "", "*", 7, "*", &d[0], &d[1], &d[2],
                             &d[3], "VOL1", 1, 0, 0, &answer),
              0);
    std::vector<std::string> names;
    for (llNode_t *n = llGetNextItem(list, nullptr); n != nullptr; n = llGetNextItem(list, n)) {
        auto *e = static_cast<backupSetQryEntry *>(llGetData(list, n));
        names.push_back(e->objectSetName);
        EXPECT_STREQ(e->fsNameList, "/fs1,/fs2");
        EXPECT_EQ(e->objectSetId, 0x0000000100000002ull);
    }
    EXPECT_EQ(names, (std::vector<std::string>{"SET.A", "SET.C"}));
    // The caller's dates are the open range afterwards.
    nfDate minus, plus;
    dateSetMinusInfinite(&minus);
    dateSetPlusInfinite(&plus);
    EXPECT_EQ(memcmp(&d[0], &minus, 7), 0);
    EXPECT_EQ(memcmp(&d[1], &plus, 7), 0);
    // The volume request went to the caller's output, and its answer named
    // the volume type that came back.
    EXPECT_EQ(answer.orders, (std::vector<uint32_t>{3}));
    std::vector<uint32_t> codes = sentCodes();
    // The answers are the third and fourth verb sent; the first two are not looked at.
    ASSERT_EQ(codes.size(), 4u);
    EXPECT_EQ(codes[2], vc::GetVolumeInfoResp);
    EXPECT_EQ(peer.sent[2][13], 2);
    EXPECT_EQ(codes[3], vc::ConfirmRespNum);
}

TEST_F(ObjQueryLists, StoppedBackupSetListAndAbortedList) {
    giveFunctions({10});
    nfDate d[4];
    struct Case {
        uint8_t reason;
        int rc;
    } cases[] = {{3, 101}, {2, 2}, {17, 17}};
    // A set has already arrived when the transaction ends with vote 2. Reason 3 turns into 101,
    // while 2 and 17 come back as they are.
    for (const Case &c : cases) {
        peer.addVerb(backupSet(7, "SET.A"));
        peer.addEndTxn(2, c.reason);
        EXPECT_EQ(hlQryBackupSet(session, list, pool, "NODE1", "", "*", 7, "*", &d[0], &d[1],
                                 &d[2], &d[3], "VOL1", 1, 0, 0, nullptr),
                  c.rc)
            << int(c.reason);
    }
}

TEST_F(ObjQueryLists, DescriptionUniqueness) {
    int unique = -1;
    EXPECT_EQ(hlIsDescriptionUnique(session, "*", "NODE1", "", 1, &unique), 906);
    giveFunctions({6});
    struct Case {
        std::vector<const char *> descrs;
        int unique;
    } cases[] = {{{"only"}, 1}, {{"one", "two"}, 0}, {{}, 0}};
    for (const Case &c : cases) {
        for (const char *d : c.descrs)
            peer.addVerb(archDescr(d));
        // With no description the server ends with vote 2 and reason 2; that counts as an empty
        // result, so the call returns 0 with unique 0.
        peer.addEndTxn(c.descrs.empty() ? 2 : 1, c.descrs.empty() ? 2 : 0);
        EXPECT_EQ(hlIsDescriptionUnique(session, "*", "NODE1", "", 1, &unique), 0);
        EXPECT_EQ(unique, c.unique) << c.descrs.size();
    }
    peer.addVerb(archDescr("kept"));
    peer.addEndTxn(1, 0);
    ASSERT_EQ(hlQryUniqueDescription(session, list, pool, "*", "NODE1", "", 1, 0, 0, nullptr, 0,
                                     nullptr, 0),
              0);
    ASSERT_EQ(llGetNumItems(list), 1u);
    auto *e = static_cast<descrQryEntry *>(llGetData(list, llGetNextItem(list, nullptr)));
    EXPECT_STREQ(e->descr, "kept");
    EXPECT_STREQ(e->fsName, "/fs1");
    EXPECT_EQ(e->fsID, 3u);
    EXPECT_STREQ(e->owner, "owner1");
}

TEST_F(ObjQueryLists, ArchiveUpdateGivesTheAbortReason) {
    struct Case {
        uint8_t vote, reason;
        int rc;
    } cases[] = {{1, 0, 0}, {2, 33, 33}};
    // A server too old for the verb.
    EXPECT_EQ(hlArchUpdObj(session, 1, 1, 42, "owner", nullptr, 0, "new text", 0), 58);
    session->sessSetServerLevel(9, 9, 9, 9);
    for (const Case &c : cases) {
        peer.addEndTxn(c.vote, c.reason);
        EXPECT_EQ(hlArchUpdObj(session, 1, 1, 42, "owner", nullptr, 0, "new text", 0), c.rc);
    }
    std::vector<uint32_t> codes = sentCodes();
    // Three calls, but two verbs: the one refused with 58 sent none.
    EXPECT_EQ(std::count(codes.begin(), codes.end(), vc::ArchUpd), 2);
}

} // namespace
