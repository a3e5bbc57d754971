// The codec's transaction, backup, group, query, file-space, policy-set,
// registration and forwarded-verb operations, byte for byte, on a real
// in-process connection whose server end the test holds.
#include <cstring>
#include <thread>

#include "foundation/guarded_memory.h"
#include "foundation/linked_list.h"
#include "options/policy.h"
#include "verbs/verb_fields.h"
#include "vserver/core/tests/inprocess_fixture.h"
#include "vserver/qz/tests/verb_bytes.h"
#include "vserver/qz/txn_verbs.h"

namespace {

// Checks the codec against exact wire bytes in both directions. For builders, answer() puts a
// request on the server session, runs the builder and returns what the client receives; for
// parsers, take() delivers a hand-made verb and hands its buffer to the parser. Tests on this
// fixture end by comparing the count of free buffers with full, so a path that keeps a buffer,
// error paths included, fails the test. The restore-information and management-class tests need no
// session and run the static functions on plain vectors made by VerbBytes.
class TxnCodec : public HeldConnection {
protected:
    // The verb as the server receives it; the test passes it on.
    uint8_t *take(const std::vector<uint8_t> &bytes) {
        send(bytes);
        uint8_t *verb = nullptr;
        EXPECT_EQ(0, s->sessRecvVerb(&verb));
        // Detaches the verb from the session before the parser gets it, because the parser hands
        // the buffer back itself. Without this the session would still refer to a buffer that the
        // parser has already returned.
        s->clearCurRecvBufferP(verb);
        return verb;
    }
    // A builder's answer to a verb the server has just taken.
    std::vector<uint8_t> answer(const std::function<int()> &build) {
        // The builders look for the session's current verb first and write the answer over it, so
        // a small request has to be taken before build() runs. Its own content does not matter, as
        // the builders clear their fixed part.
        send(header(0x13, 6));
        serverTakes();
        EXPECT_EQ(0, build());
        return clientReceives();
    }
    ZolVirtualServerTxnCU cu;
};

std::vector<uint8_t> hex(std::initializer_list<int> bytes) {
    std::vector<uint8_t> v;
    for (int b : bytes)
        v.push_back((uint8_t)b);
    return v;
}

TEST_F(TxnCodec, TransactionAndRegistrationAnswers) {
    // One builder call with the complete verb expected from it. The bytes are compared whole, so
    // reserved bytes that should be zero are checked as well as the filled fields.
    struct Case {
        const char *what;
        std::function<int(ZolVirtualServerTxnCU &, ZolVirtualServerSession *)> build;
        std::vector<uint8_t> bytes;
    };
    // The long header form: bytes 0 and 1 are zero, byte 2 is 8, the code 0x31700 stands at byte 4
    // and the length 0x21, that is 33, at byte 8. Byte 12 is the 1 the builder sets, and the rest
    // stays zero because the operation code passed is 0.
    std::vector<uint8_t> cadResp = hex({0x00, 0x00, 0x08, 0xA5, 0x00, 0x03, 0x17, 0x00, 0x00, 0x00,
                                        0x00, 0x21, 0x01});
    cadResp.resize(33, 0);
    std::vector<uint8_t> enh(28, 0);
    memcpy(enh.data(), hex({0x00, 0x1C, 0x3C, 0xA5, 0x01, 0x00, 0x00, 0x01}).data(), 8);
    // The leader (1 << 32) | 2 goes out as two four-byte words, the high word 1 at byte 14 and the
    // low word 2 at byte 18. Different halves make a swap of the two visible.
    memcpy(&enh[14], hex({0, 0, 0, 1, 0, 0, 0, 2}).data(), 8);
    std::vector<uint8_t> enhAbort(28, 0);
    memcpy(enhAbort.data(), hex({0x00, 0x1C, 0x3C, 0xA5, 0x02, 0x01, 0x04, 0x00}).data(), 8);
    // The plain answer has one byte for the reason, so 260 (0x104) arrives as 0x04, while 104
    // arrives as 0x68. The enhanced answer has two bytes and carries 0x01 0x04.
    const Case cases[] = {
        {"EndTxn 0", [](auto &cu, auto *s) { return cu.vscuSendEndTxnResp(s, 0); },
         hex({0x00, 0x06, 0x13, 0xA5, 0x01, 0x00})},
        {"EndTxn 104", [](auto &cu, auto *s) { return cu.vscuSendEndTxnResp(s, 104); },
         hex({0x00, 0x06, 0x13, 0xA5, 0x02, 0x68})},
        {"EndTxn 260", [](auto &cu, auto *s) { return cu.vscuSendEndTxnResp(s, 260); },
         hex({0x00, 0x06, 0x13, 0xA5, 0x02, 0x04})},
        {"EndTxnEnhanced commit",
         [](auto &cu, auto *s) {
             return cu.vscuSendEndTxnEnhancedResp(s, 0, 1, (1ull << 32) | 2);
         },
         enh},
        {"EndTxnEnhanced 260 keeps the whole reason",
         [](auto &cu, auto *s) { return cu.vscuSendEndTxnEnhancedResp(s, 260, 0, 0); }, enhAbort},
        {"RegisterCadResp", [](auto &cu, auto *s) { return cu.vscuSendRegisterCadResp(s, 0); },
         cadResp},
    };
    for (const Case &k : cases)
        EXPECT_EQ(k.bytes, answer([&] { return k.build(cu, s); })) << k.what;
    EXPECT_EQ(full, freeBuffers(c));
}

// Follows the group information through its three sources: made up from the group id for object
// type 1, left out for another type, and taken from the caller when given. The descriptors show
// where each variable field landed behind the 131 fixed bytes.
TEST_F(TxnCodec, BackQryRespDefaultGroupInformation) {
    vsBackQryResp_t r{};
    r.fsID = 7;
    r.objType = 1;
    r.hl = "/dir";
    r.ll = "/file";
    r.groupObjId = 5;
    std::vector<uint8_t> v = answer([&] { return cu.vscuSendBackQryRespEnhanced3(s, &r); });
    // The variable part holds "/dir" (4 bytes), "/file" (5) and the nine bytes of default group
    // information, which makes 149 bytes in total.
    ASSERT_EQ(131u + 4 + 5 + 9, v.size());
    EXPECT_EQ(0x4D, v[2]);
    EXPECT_EQ(7u, GetFour(&v[4]));
    // Byte 83 is the low half of the group object id, whose high half stands at byte 79.
    EXPECT_EQ(5u, GetFour(&v[83]));
    // hl, ll, then the group information; owner and the byte fields absent
    EXPECT_EQ(hex({0, 0, 0, 4}), std::vector<uint8_t>(&v[9], &v[13]));
    // A descriptor is a two-byte offset into the variable part followed by a two-byte length.
    // "/dir" fills offsets 0 to 3, so "/file" starts at 4, and the group information below starts
    // at 4 + 5 = 9.
    EXPECT_EQ(hex({0, 4, 0, 5}), std::vector<uint8_t>(&v[13], &v[17]));
    EXPECT_EQ(hex({0, 0, 0, 0}), std::vector<uint8_t>(&v[74], &v[78]));
    EXPECT_EQ(hex({0, 9, 0, 9}), std::vector<uint8_t>(&v[113], &v[117]));
    // The default information is a leading 2 and then the group object id as eight bytes, high
    // word first, so the id 5 ends in a single 5.
    EXPECT_EQ(hex({2, 0, 0, 0, 0, 0, 0, 0, 5}), std::vector<uint8_t>(v.end() - 9, v.end()));
    EXPECT_EQ("/dir/file", std::string(&v[131], &v[140]));

    r.objType = 2; // not a file: no group information of its own
    v = answer([&] { return cu.vscuSendBackQryRespEnhanced3(s, &r); });
    // The same record is now nine bytes shorter than before, and the length half of the descriptor
    // at 113 is zero.
    EXPECT_EQ(131u + 9, v.size());
    EXPECT_EQ(0u, GetTwo(&v[115]));

    // Information supplied by the caller wins over the default even though groupObjId is still 5
    // and the type is 1 again.
    const uint8_t given[] = {9, 9, 9};
    r.objType = 1;
    r.groupInfo = given;
    r.groupInfoLength = 3;
    v = answer([&] { return cu.vscuSendBackQryRespEnhanced3(s, &r); });
    EXPECT_EQ(hex({9, 9, 9}), std::vector<uint8_t>(v.end() - 3, v.end()));
    EXPECT_EQ(full, freeBuffers(c));
}

TEST_F(TxnCodec, PolicySetAnswerAndEnhancedQuery) {
    // The answer builder expects the policy items to be in the verb's buffer already, behind an
    // eight-byte head. The test therefore takes a request and writes the items from byte 8 of that
    // same buffer, beyond the request's own length.
    send(header(0xA0, 8));
    serverTakes();
    uint8_t *verb = s->getSessionBufferObject()->data;
    for (int i = 0; i < 100; i++)
        verb[8 + i] = (uint8_t)i;
    ASSERT_EQ(0, cu.vscuSendPSQryResp(s, verb, 100));
    std::vector<uint8_t> v = clientReceives();
    ASSERT_EQ(108u, v.size());
    // The total of 108 is the eight-byte head plus 100 items. The descriptor at byte 4 says offset
    // 0 and length 100, so the items begin directly at byte 8.
    EXPECT_EQ(hex({0, 108, 0xA1, 0xA5, 0, 0, 0, 100}), std::vector<uint8_t>(&v[0], &v[8]));
    EXPECT_EQ(99, v[107]);
    // Without a buffer the builder has nothing to send and returns before it touches the session.
    EXPECT_EQ(-72, cu.vscuSendPSQryResp(s, nullptr, 1));

    // The proxy's reader copies the items into its buffer, never beyond it.
    JyxccBuffer dest(VS_PSDATA_MAX);
    // The policy-set readers leave the verb with their caller, so plain vectors can be passed here
    // instead of buffers obtained through take().
    ASSERT_EQ(0, cu.vscuGetPSQryResp(s, v.data(), &dest));
    EXPECT_EQ(100u, dest.length);
    EXPECT_EQ(0, memcmp(dest.data, &v[8], 100));
    JyxccBuffer small(50);
    // The verb is whole, but its 100 bytes of items do not fit into a capacity of 50, and the copy
    // is refused instead of being cut.
    EXPECT_EQ(136, cu.vscuGetPSQryResp(s, v.data(), &small));
    std::vector<uint8_t> psqry = VerbBytes(0xA0, 8).field(4, "node1").bytes();
    EXPECT_EQ(136, cu.vscuGetPSQryResp(s, psqry.data(), &dest));
    DString node;
    // The reader returns the node name as it was written, in lower case. Folding to upper case
    // happens in the sending function tested below.
    ASSERT_EQ(0, cu.vscuGetPSQry(s, 21, psqry.data(), &node));
    EXPECT_STREQ("node1", node.getAsString());
    // At this point v still holds the policy-set answer, code 0xA1, which the reader of queries
    // must refuse.
    EXPECT_EQ(136, cu.vscuGetPSQry(s, 21, v.data(), &node));

    ASSERT_EQ(0, cu.vscuSendPSQryEnhanced(s, 21, "node1", "agent"));
    v = clientReceives();
    // The 37 fixed bytes are followed by two names of five characters. The code 0x9100 does not
    // fit into one byte, so the verb has the long header and its code is read at byte 4.
    ASSERT_EQ(37u + 10, v.size());
    EXPECT_EQ(0x9100u, GetFour(&v[4]));
    EXPECT_EQ(1, v[12]);
    // The node name lies at offset 0 with length 5 and the second name right behind it at offset
    // 5, also with length 5.
    EXPECT_EQ(hex({0, 0, 0, 5, 0, 5, 0, 5}), std::vector<uint8_t>(&v[13], &v[21]));
    EXPECT_EQ("NODE1AGENT", std::string(&v[37], &v[47]));
    EXPECT_EQ(full, freeBuffers(c));
}

// A group's member list must hold as many ids as it says, else nothing
// is added.
TEST_F(TxnCodec, GroupHandlerMemberList) {
    struct Case {
        uint32_t count;
        size_t listBytes;
        int rc;
        // Two ids need 16 bytes, so 15 are refused and 16 accepted. A count of zero with an empty
        // list is valid, and the huge count is refused against the same 16 bytes before any id is
        // read.
        unsigned added;
    } cases[] = {{2, 15, 136, 0}, {2, 16, 0, 2}, {0, 0, 0, 0}, {0xFFFFFFFF, 16, 136, 0}};
    for (const Case &k : cases) {
        std::string list(k.listBytes, '\0');
        // Each whole id gets a 1 in its first byte and 0x10 plus its index in its last, giving
        // 0x0100000000000010 and 0x0100000000000011. Marks at both ends expose a wrong byte order
        // or a wrong step between ids.
        for (size_t i = 0; i + 8 <= list.size(); i += 8)
            list[i + 7] = (char)(0x10 + i / 8), list[i] = 1;
        std::vector<uint8_t> bytes = VerbBytes(0x3E00, 47)
                                         .u16(12, 3)
                                         .u8(14, 4)
                                         .u64(16, 77)
                                         .u32(24, k.count)
                                         .field(28, list)
                                         .bytes();
        // The parser allocates the ids one by one and leaves them to the list, so the list is
        // created with a destructor for its items.
        LinkedList_t *ids = new_LinkedList(StandardFreeDestructor, 0);
        uint16_t action = 0;
        uint64_t leader = 0;
        uint32_t count = 0;
        EXPECT_EQ(k.rc, cu.vscuGetGroupHandler(s, take(bytes), &action, nullptr, &leader, &count,
                                               ids))
            << k.count << "/" << k.listBytes;
        ASSERT_EQ(k.added, ids->GetNumItems(ids));
        // The other outputs are compared only in the case that adds ids. A refused verb may
        // already have had its action, leader and count written, because the parser checks the
        // list after them.
        if (k.added == 2) {
            EXPECT_EQ(3, action);
            EXPECT_EQ(77u, leader);
            auto *first = static_cast<uint64_t *>(ids->GetData(ids, ids->GetItemAt(ids, 0)));
            auto *second = static_cast<uint64_t *>(ids->GetData(ids, ids->GetItemAt(ids, 1)));
            EXPECT_EQ((1ull << 56) | 0x10, *first);
            EXPECT_EQ((1ull << 56) | 0x11, *second);
        }
        delete_LinkedList(ids);
    }
    EXPECT_EQ(full, freeBuffers(c));
}

TEST_F(TxnCodec, ParsersRequiredOutputsAndByteFields) {
    // The four names have distinct letters, so a mix-up between the old pair at 10 and 14 and the
    // new pair at 18 and 22 would show. The merge flag stands at byte 26.
    std::vector<uint8_t> rename = VerbBytes(0x97, 43)
                                      .u32(5, 9)
                                      .u8(9, 1)
                                      .field(10, "/a")
                                      .field(14, "/b")
                                      .field(18, "/c")
                                      .field(22, "/d")
                                      .u8(26, 1)
                                      .bytes();
    DString hl, ll, nhl, nll;
    // A missing output for the new names gives 109 although the verb itself is good. The verb is
    // still given back, which the count of free buffers at the end of the test confirms.
    EXPECT_EQ(109, cu.vscuGetBackRenameEnhanced(s, take(rename), nullptr, nullptr, &hl, &ll,
                                                nullptr, nullptr, nullptr, nullptr));
    uint32_t fsID = 0;
    uint8_t merge = 0;
    ASSERT_EQ(0, cu.vscuGetBackRenameEnhanced(s, take(rename), &fsID, nullptr, &hl, &ll, &nhl,
                                              &nll, &merge, nullptr));
    EXPECT_EQ(9u, fsID);
    EXPECT_STREQ("/c", nhl.getAsString());
    EXPECT_STREQ("/d", nll.getAsString());
    EXPECT_EQ(1, merge);

    // BackUpd whose objInfo is empty yields an empty buffer.
    VerbBytes upd = VerbBytes(0x91, 31).u32(4, 3).field(9, "/h").field(13, "/l").u16(21, 6);
    // Receives a buffer that belongs to the test after a successful call, which is why it is
    // deleted after each parse that yields one.
    JyxccBuffer *info = nullptr;
    uint16_t action = 0;
    ASSERT_EQ(0, cu.vscuGetBackUpd(s, take(upd.bytes()), nullptr, nullptr, &hl, &ll, nullptr,
                                   &action, nullptr, &info));
    ASSERT_NE(nullptr, info);
    EXPECT_EQ(0u, info->length);
    EXPECT_EQ(6, action);
    delete info;
    // The builder object keeps the fields set before, so these bytes are appended behind "/h" and
    // "/l", and the descriptor at 27 becomes offset 4, length 3.
    upd.field(27, std::string("\x01\x02\x03", 3));
    ASSERT_EQ(0, cu.vscuGetBackUpd(s, take(upd.bytes()), nullptr, nullptr, &hl, &ll, nullptr,
                                   nullptr, nullptr, &info));
    ASSERT_EQ(3u, info->length);
    EXPECT_EQ(3, info->data[2]);
    delete info;
    // A byte field pointing past the verb.
    upd.raw(27, 100, 3);
    // The variable part is only seven bytes long, so offset 100 lies outside the verb. The parser
    // must also overwrite info, which still holds the address deleted just above.
    EXPECT_EQ(136, cu.vscuGetBackUpd(s, take(upd.bytes()), nullptr, nullptr, &hl, &ll, nullptr,
                                     nullptr, nullptr, &info));
    EXPECT_EQ(nullptr, info);

    // FSAdd with an empty fsInfo.
    std::vector<uint8_t> fsadd = VerbBytes(0xB0, 35)
                                     .field(4, "/fs1")
                                     .field(8, "EXT4")
                                     .u8(16, '/')
                                     .u16(17, 819)
                                     .u64(19, 100)
                                     .u64(27, (1ull << 32) + 5)
                                     .bytes();
    vsFileSpace_t fs{};
    // The capacity of (1 << 32) + 5 needs both words at 27 and 31, whereas the occupancy of 100
    // fits into the low word at 23.
    ASSERT_EQ(0, cu.vscuGetFSAdd(s, take(fsadd), &fs));
    EXPECT_STREQ("/fs1", fs.fsName.getAsString());
    EXPECT_STREQ("EXT4", fs.fsType.getAsString());
    ASSERT_NE(nullptr, fs.fsInfo);
    EXPECT_EQ(0u, fs.fsInfo->length);
    EXPECT_EQ('/', fs.dirDelimiter);
    EXPECT_EQ(819, fs.codePage);
    EXPECT_EQ(100u, fs.occupancy);
    EXPECT_EQ((1ull << 32) + 5, fs.capacity);
    delete fs.fsInfo;

    // A verb shorter than its fixed part, and another verb.
    EXPECT_EQ(136, cu.vscuGetBackDel(s, take(header(0x8C, 12)), nullptr, nullptr, &hl, &ll,
                                     nullptr));
    // This verb is long enough for the fixed part, so the refusal can come only from its code.
    EXPECT_EQ(136, cu.vscuGetBackDel(s, take(header(0x8D, 21)), nullptr, nullptr, &hl, &ll,
                                     nullptr));
    // Code and length are right this time, and the missing hl output alone gives 109.
    EXPECT_EQ(109, cu.vscuGetBackDel(s, take(header(0x8C, 21)), nullptr, nullptr, nullptr, &ll,
                                     nullptr));
    EXPECT_EQ(full, freeBuffers(c));
}

// Reads an insert and a query with widely spaced fields. Fields left unset in the verbs have empty
// descriptors, which the parsers must accept as empty names.
TEST_F(TxnCodec, BackupInsertAndQueries) {
    std::vector<uint8_t> ins = VerbBytes(0xC5, 104)
                                   .field(5, "NODE")
                                   .field(17, "/fs")
                                   .u8(21, 1)
                                   .field(22, "/d")
                                   .field(26, "/f")
                                   .field(34, "STANDARD")
                                   .field(42, "xy")
                                   .u64(46, (2ull << 32) | 3)
                                   .u64(64, 11)
                                   .u8(86, 1)
                                   .bytes();
    vsBackInsNormEnh_t out{};
    ASSERT_EQ(0, cu.vscuGetBackInsNormEnhanced(s, take(ins), &out));
    EXPECT_STREQ("NODE", out.nodeName.getAsString());
    EXPECT_STREQ("/fs", out.fsName.getAsString());
    EXPECT_STREQ("STANDARD", out.mgmtClassName.getAsString());
    // The value uses both halves, 2 at byte 46 and 3 at byte 50, so a reader that takes only one
    // word would fail.
    EXPECT_EQ((2ull << 32) | 3, out.sizeEstimate);
    EXPECT_EQ(11u, out.groupObjId);
    EXPECT_EQ(1, out.bypassRecogToken);
    ASSERT_NE(nullptr, out.objInfo);
    EXPECT_EQ(2u, out.objInfo->length);
    delete out.objInfo;

    // With a code above 0xFF the header takes 12 bytes, which is why the first field, the node
    // name, stands at 12 and not at 4.
    std::vector<uint8_t> q3 = VerbBytes(0x3F00, 80)
                                  .field(12, "NODE")
                                  .u32(16, 4)
                                  .field(21, "/d")
                                  .field(25, "*")
                                  .u64(49, 99)
                                  .u8(57, 2)
                                  .u8(59, 1)
                                  .u32(60, 1234)
                                  .bytes();
    vsBackQry_t q{};
    ASSERT_EQ(0, cu.vscuGetBackQryEnhanced3(s, take(q3), &q));
    EXPECT_EQ(4u, q.fsID);
    EXPECT_STREQ("*", q.ll.getAsString());
    EXPECT_EQ(99u, q.versId);
    EXPECT_EQ(2, q.groupType);
    EXPECT_EQ(1, q.ordering);
    EXPECT_EQ(1234u, q.tocSetToken);
    EXPECT_EQ(full, freeBuffers(c));
}

// ---- forwarded verbs (no session) ----

TEST(RestoreInformation, RewriteAppendsTheAgentAndScalesTheLimit) {
    struct Case {
        const char *what;
        uint32_t code, varOffset, limitAt, nameAt;
    } cases[] = {{"NoQueryRestore", 0x53, 58, 34, 54}, {"NoQueryRestoreEnh", 0x65200, 91, 43, 63}};
    // The two layouts differ in header form and in every offset, while the expected changes are
    // the same. The verbs grow by the three letters of the name, from 70 to 73 bytes and from 100
    // to 103.
    for (const Case &k : cases) {
        VerbBytes b(k.code, k.varOffset);
        b.u32(k.limitAt, 2048);
        // In the shorter layout this descriptor, at 54, is the name's own; in the longer one, at
        // 87, it is another field. The rewrite must leave the old variable bytes in place in both
        // cases and put the name behind them.
        b.field(k.varOffset - 4, std::string(k.varOffset == 58 ? 12 : 9, 'x'));
        std::vector<uint8_t> v = b.bytes();
        uint32_t before = (uint32_t)v.size();
        // The name is appended in place, so the vector needs space behind the verb. The verb's own
        // length stays in its header and is kept in before.
        v.resize(512, 0);
        DString name("abc");
        uint8_t lan = 2;
        ASSERT_EQ(0, ZolVirtualServerTxnCU::vscuInsertRestInfoIntoVerb(v.data(), 512, 21, &lan,
                                                                       &name, 0));
        EXPECT_EQ(before + 3, cuGetVerbLength(v.data())) << k.what;
        EXPECT_EQ(k.code, cuGetVerbCode(v.data())) << k.what;
        EXPECT_EQ(0xA5, v[3]);
        EXPECT_EQ(before - k.varOffset, GetTwo(&v[k.nameAt])) << k.what;
        EXPECT_EQ(3u, GetTwo(&v[k.nameAt + 2]));
        EXPECT_EQ("ABC", std::string(&v[before], &v[before + 3]));
        // The limit of 2048 is multiplied by 1024, which gives 2097152.
        EXPECT_EQ(2097152u, GetFour(&v[k.limitAt])) << k.what;
        EXPECT_EQ(2, v[k.limitAt + 12]); // processLAN
    }
    // The case of the golden: a 70-byte NoQueryRestore.
    std::vector<uint8_t> v = VerbBytes(0x53, 58).u32(34, 2048).field(54, std::string(12, 'q')).bytes();
    ASSERT_EQ(70u, v.size());
    v.resize(256);
    DString name("sa1");
    ASSERT_EQ(0, ZolVirtualServerTxnCU::vscuInsertRestInfoIntoVerb(v.data(), 256, 21, nullptr,
                                                                   &name, 0));
    EXPECT_EQ(73u, GetTwo(&v[0]));
    EXPECT_EQ(0x53, v[2]);
    // The name's descriptor used to cover the twelve bytes at offset 0. It now says offset 12,
    // length 3, which is byte 70 of the verb.
    EXPECT_EQ(hex({0, 12, 0, 3}), std::vector<uint8_t>(&v[54], &v[58]));
    EXPECT_EQ("SA1", std::string(&v[70], &v[73]));
    EXPECT_EQ(2097152u, GetFour(&v[34]));

    // A limit the peer takes in bytes stays; one that would pass 32 bits
    // in bytes becomes the largest.
    struct Limit {
        uint32_t kib;
        int inBytes;
        uint32_t sent;
    } limits[] = {{2048, 1, 2048}, {0x3FFFFF, 0, 0xFFFFFC00u}, {0x400000, 0, 0xFFFFFFFFu},
                  {0xFFFFFFFF, 0, 0xFFFFFFFFu}};
    // The edge lies at 0x3FFFFF, which still fits when shifted by ten bits and gives 0xFFFFFC00.
    // One more would be 2 to the power 32, so 0x400000 becomes 0xFFFFFFFF. No name is passed, so a
    // room of 58 bytes is enough.
    for (const Limit &l : limits) {
        std::vector<uint8_t> w = VerbBytes(0x53, 58).u32(34, l.kib).bytes();
        ASSERT_EQ(0, ZolVirtualServerTxnCU::vscuInsertRestInfoIntoVerb(w.data(), 58, 21, nullptr,
                                                                       nullptr, l.inBytes));
        EXPECT_EQ(l.sent, GetFour(&w[34])) << l.kib;
    }
    // A name that does not fit the verb's buffer is refused, the verb kept.
    std::vector<uint8_t> w = VerbBytes(0x53, 58).bytes();
    std::vector<uint8_t> copy = w;
    // The verb of 58 bytes and the three letters of "sa1" need 61, one more than the 60 allowed.
    EXPECT_NE(0, ZolVirtualServerTxnCU::vscuInsertRestInfoIntoVerb(w.data(), 60, 21, nullptr,
                                                                   &name, 1));
    EXPECT_EQ(copy, w);
    // Another verb is left alone.
    std::vector<uint8_t> other = VerbBytes(0x47, 43).u32(34, 5).bytes();
    copy = other;
    // An unknown verb is not an error for the insert: it returns 0, and the 5 at byte 34 is
    // neither scaled nor moved.
    EXPECT_EQ(0, ZolVirtualServerTxnCU::vscuInsertRestInfoIntoVerb(other.data(), 43, 21, nullptr,
                                                                   &name, 0));
    EXPECT_EQ(copy, other);
}

TEST(RestoreInformation, ReadFromEitherVerbOrDefault) {
    nfDate stamp{};
    memset(&stamp, 0x11, sizeof stamp);
    std::vector<uint8_t> enh = VerbBytes(0x65200, 91).u8(42, 2).u8(55, 0).bytes();
    memcpy(&enh[56], &stamp, 7);
    // Starting values that the verb does not contain, so an output the reader failed to set would
    // be noticed.
    uint8_t lan = 9, restart = 9;
    nfDate got{};
    ASSERT_EQ(0, ZolVirtualServerTxnCU::vscuReadRestInfoFromVerb(enh.data(), &lan, &restart, &got));
    EXPECT_EQ(0, lan);
    EXPECT_EQ(2, restart);
    EXPECT_EQ(0, memcmp(&stamp, &got, 7));

    std::vector<uint8_t> qry = VerbBytes(0x47, 43).bytes();
    restart = 7;
    // For a verb without restore information the reader succeeds with defaults: processLAN becomes
    // 1 and the date minus infinity, while restart keeps the 7 it had.
    ASSERT_EQ(0, ZolVirtualServerTxnCU::vscuReadRestInfoFromVerb(qry.data(), &lan, &restart, &got));
    EXPECT_EQ(1, lan);
    EXPECT_EQ(7, restart);
    nfDate minus{};
    dateSetMinusInfinite(&minus);
    EXPECT_EQ(0, memcmp(&minus, &got, 7));
}

// A no-query restore verb cut short of its fixed part, in a buffer whose
// later bytes are those of a whole verb before it (processLAN 0, restart 2,
// a time stamp): both readers refuse it with 136 and take nothing from the
// bytes past its end; the reader sets nothing and the insert changes no
// byte.  At the fixed part's length exactly the fields are read.
TEST(RestoreInformation, AVerbShorterThanItsFieldsIsRefused) {
    struct Layout {
        const char *what;
        uint32_t code, restart, processLAN, timeStamp, varOffset;
    } layouts[] = {{"NoQueryRestore", 0x53, 33, 46, 47, 58},
                   {"NoQueryRestoreEnh", 0x65200, 42, 55, 56, 91}};
    for (const Layout &k : layouts) {
        const uint32_t header = k.code < 0x100 ? 4 : 12;
        // The lengths fall before, directly behind and inside the fields read. For the shorter
        // layout they are 4, 33, 34, 46, 47, 53, 54 and 57, where 53 leaves out only the last byte
        // of the time stamp and 57 is one short of the fixed part.
        const uint32_t cuts[] = {header,          k.restart,        k.restart + 1,
                                 k.processLAN,    k.timeStamp,      k.timeStamp + 6,
                                 k.varOffset - 4, k.varOffset - 1};
        nfDate stamp;
        memset(&stamp, 0x22, sizeof stamp);
        std::vector<uint8_t> whole =
            VerbBytes(k.code, k.varOffset).u8(k.restart, 2).u8(k.processLAN, 0).bytes();
        memcpy(&whole[k.timeStamp], &stamp, sizeof stamp);
        for (uint32_t cut : cuts) {
            SCOPED_TRACE(std::string(k.what) + " of " + std::to_string(cut) + " bytes");
            std::vector<uint8_t> v = whole;
            v.resize(256, 0x5C);
            // Only the length in the header is changed, at byte 0 for the short form and at byte 8
            // for the long one. The old field bytes stay in the buffer, so a reader that ignored
            // the length would find believable values.
            if (k.code < 0x100)
                SetTwo(&v[0], (unsigned short)cut);
            else
                SetFour(&v[8], cut);
            uint8_t lan = 9, restart = 9;
            nfDate got;
            memset(&got, 0x33, sizeof got);
            EXPECT_EQ(136, ZolVirtualServerTxnCU::vscuReadRestInfoFromVerb(v.data(), &lan,
                                                                           &restart, &got));
            EXPECT_EQ(9, lan);
            EXPECT_EQ(9, restart);
            EXPECT_EQ(0x33, got.month);

            // The whole buffer is compared, not just the verb, so a write behind the shortened end
            // would be seen too.
            const std::vector<uint8_t> before = v;
            DString name("sa1");
            uint8_t newLan = 2;
            EXPECT_EQ(136, ZolVirtualServerTxnCU::vscuInsertRestInfoIntoVerb(
                               v.data(), 256, 21, &newLan, &name, 0));
            EXPECT_EQ(before, v);
        }
        SCOPED_TRACE(k.what);
        uint8_t lan = 9, restart = 9;
        nfDate got{};
        // Here the length equals the fixed part exactly, the smallest length that both functions
        // accept.
        ASSERT_EQ(0, ZolVirtualServerTxnCU::vscuReadRestInfoFromVerb(whole.data(), &lan, &restart,
                                                                     &got));
        EXPECT_EQ(0, lan);
        EXPECT_EQ(2, restart);
        EXPECT_EQ(0, memcmp(&stamp, &got, sizeof got));
    }
}

// A policy object whose only operation is the class lookup by name.
S_mclass *findClass(policyObject_t *, const char *name, psqCallType) {
    // The objects are static because the lookup returns pointers that are used after it has ended.
    // Class and copy groups have different numbers, 21, 31 and 41, so the result tells which group
    // was taken.
    static baCopyGroup backup{};
    static arCopyGroup archive{};
    static S_mclass fast{};
    backup.bacgNum = 31;
    archive.arcgNum = 41;
    fast.mcNum = 21;
    fast.baCG = &backup;
    fast.arCG = &archive;
    return strcmp(name, "FAST") == 0 ? &fast : nullptr;
}

TEST(ManagementClassOfAVerb, ByNumberAndByName) {
    policyObject_t policy{};
    policy.psqGetMC = findClass;
    // A verb with the class number, copy group number and flag expected from it.
    struct Case {
        const char *what;
        std::vector<uint8_t> verb;
        uint32_t mc, cg;
        int flag;
    };
    // A value that no verb here carries. Where it is expected, the reader must have left the
    // caller's variable alone, as it does with the copy group of the two migration verbs.
    const uint32_t UNSET = 0xEEEE;
    const Case cases[] = {
        {"VsTxnMcSetting archive",
         VerbBytes(0x10006, 21).u32(12, 5).u32(16, 6).u8(20, 2).bytes(), 6, 5, 1},
        {"VsTxnMcSetting backup", VerbBytes(0x10006, 21).u32(12, 5).u32(16, 6).bytes(), 6, 5, 0},
        {"MigrIns leaves the copy group", VerbBytes(0x30, 16).u32(12, 8).bytes(), 8, UNSET, 0},
        {"ArchIns", VerbBytes(0x89, 25).u32(17, 3).u32(21, 4).bytes(), 4, 3, 1},
        {"BackInsEnhanced", VerbBytes(0xC6, 25).u32(17, 3).u32(21, 4).bytes(), 4, 3, 0},
        {"ArchInsNorm version 0", VerbBytes(0x92, 70).field(34, "FAST").bytes(), 21, 41, 1},
        {"ArchInsNorm version 1", VerbBytes(0x92, 83).u8(4, 1).field(34, "FAST").bytes(), 21, 41,
         1},
        {"BackInsNorm", VerbBytes(0x8F, 66).field(34, "FAST").bytes(), 21, 31, 1},
        {"BackInsNormEnhanced", VerbBytes(0xC5, 104).field(34, "FAST").bytes(), 21, 31, 1},
        {"MigrInsNorm", VerbBytes(0x93, 73).field(25, "FAST").bytes(), 21, UNSET, 1},
        {"unknown class", VerbBytes(0x8F, 66).field(34, "SLOW").bytes(), 0, 0, 1},
        {"another verb", VerbBytes(0x47, 43).bytes(), 0, 0, -1},
    };
    // An unknown class name gives zeros with the flag set to 1, since the verb did name a class.
    // An unknown verb also gives zeros but leaves the flag at -1.
    for (const Case &k : cases) {
        uint32_t mc = UNSET, cg = UNSET;
        int flag = -1;
        ASSERT_EQ(0, ZolVirtualServerTxnCU::vscuReadMCFromVerb(k.verb.data(), 21, &policy, &mc,
                                                               &cg, &flag))
            << k.what;
        EXPECT_EQ(k.mc, mc) << k.what;
        EXPECT_EQ(k.cg, cg) << k.what;
        EXPECT_EQ(k.flag, flag) << k.what;
    }
    // The version decides where the class name is read: the same bytes
    // read with the other version's area give another (here no) class.
    std::vector<uint8_t> wrong = VerbBytes(0x92, 83).field(34, "FAST").bytes();
    uint32_t mc = UNSET;
    // Version byte 0 puts the variable part at 70, where this verb has four zero bytes, whereas
    // "FAST" was appended at 83. The lookup therefore cannot find the class with number 21.
    ZolVirtualServerTxnCU::vscuReadMCFromVerb(wrong.data(), 21, &policy, &mc, nullptr, nullptr);
    EXPECT_NE(21u, mc);
    // A name outside the verb.
    std::vector<uint8_t> outside = VerbBytes(0x8F, 66).raw(34, 10, 20).bytes();
    // The verb ends with its 66 fixed bytes, so a name at offset 10 with length 20 points past its
    // end.
    EXPECT_EQ(136, ZolVirtualServerTxnCU::vscuReadMCFromVerb(outside.data(), 21, &policy, &mc,
                                                             nullptr, nullptr));
}

} // namespace
