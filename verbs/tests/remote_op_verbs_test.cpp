// Remote-operation verbs pinned by their bytes, and their reply parsers
// against hand-made server verbs.
#include "verbs/remote_op_verbs.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

#include "foundation/linked_list.h"
#include "testing/peer/verb_builder.h"
#include "verbs/tests/verb_fixtures.h"
#include "verbs/verb_fields.h"
#include "verbs/verb_table.h"

using namespace verbtest;
using vudpeer::VerbBuilder;

namespace {

// Seven raw bytes that the builders copy in with raw() and the checks compare with memcmp, so the
// date must pass through the parsers byte for byte.
const Bytes kDate = {0x07, 0xEA, 5, 6, 7, 8, 9};

// The twenty bytes run from 0xA0 to 0xB3 and are all different, so a token copied from the wrong
// offset or cut short fails the comparison.
Bytes token20() {
    Bytes t(20);
    for (size_t i = 0; i < t.size(); ++i)
        t[i] = uint8_t(0xA0 + i);
    return t;
}

// The kept form of a token: its length byte, then its bytes.
Bytes kept(const Bytes &t) {
    // A 20-byte token becomes 21 bytes, the first of them 20. The length has to fit one byte: a
    // size of 256 would be kept as 0, so pass at most 255 bytes.
    Bytes k{uint8_t(t.size())};
    k.insert(k.end(), t.begin(), t.end());
    return k;
}

// A "data from 50" verb: the data, then one zero byte.
Bytes withTrailingZero(VerbBuilder v) {
    // The builder is taken by value, so the extra byte goes into a copy. Use this only for verbs
    // that carry the extra byte; RemoteOpInit, RemoteOpQry and RemoteDataRef, for example, are
    // compared without it.
    return v.append(Bytes{0}).bytes();
}

// Replies are queued on the peer before the call that reads them, and what the session sent is
// read back from peer.sent afterwards.
class RemoteOpVerbs : public CannedFixture {};

// Runs a table of send calls. Each row names the server functions to grant, the call to make and
// the exact verb that must leave the session.
TEST_F(RemoteOpVerbs, BuildersByTheirBytes) {
    const Bytes token = token20(), keptToken = kept(token);
    const Bytes disks = {1, 2, 3, 4, 5};
    const Bytes extents(10, 0x77);
    uint64_t ids[3] = {0x0000000100000002ull, 0x0000000300000004ull, 0xFFFFFFFF00000005ull};
    LinkedList_t *list = new_LinkedList(nullptr, 0);
    ASSERT_NE(list, nullptr);
    // The loop variable is a reference, so the list receives the addresses of the array elements
    // and not of a loop copy. Insertion at the bottom keeps the array order, which the LoadToc row
    // expects: 1/2, then 3/4, then 0xFFFFFFFF/5 as big-endian word pairs.
    for (uint64_t &id : ids)
        llInsertAtBottom(list, &id);
    // The rows also pin text conversions. "node1" goes out as "NODE1" and "node*" ends in 0x18,
    // while "/vol/a*" keeps its star. ImageObjRtrv turns "/images" into "/images/" and "/img*"
    // into "img" plus 0x18. The lambdas capture locals by reference and run later, so those locals
    // must outlive the loop. An initializer_list does not own its elements: they live as long as
    // this array, so a Case copied out of it must not outlast it.
    struct Case {
        const char *name;
        std::initializer_list<int> functions;
        std::function<int()> run;
        Bytes expected;
    } cases[] = {
        {"RemoteOpInit, version 2", {},
         [&] { return cuSendRemoteOpInit(session, 3, 4, 2, "pool1", "node1", 5, disks.data()); },
         VerbBuilder(vc::RemoteOpInit, 57)
             .u16(12, 2)
             .u8(14, 3)
             .u8(15, 4)
             .u8(16, 2)
             .var(17, textBytes("POOL1"))
             .var(21, textBytes("NODE1"))
             .var(25, disks)
             .bytes()},
        {"RemoteOpInit, version 1 on function 22", {22},
         [&] { return cuSendRemoteOpInit(session, 3, 4, 1, "", nullptr, 0, nullptr); },
         VerbBuilder(vc::RemoteOpInit, 57).u16(12, 1).u8(14, 3).u8(15, 4).u8(16, 1).bytes()},
        {"RemoteOpEndDef without a node", {}, [&] { return cuSendRemoteOpEndDef(session, ""); },
         withTrailingZero(VerbBuilder(vc::RemoteOpEndDef, 50).u16(12, 1))},
        {"RemoteOpEndDef", {}, [&] { return cuSendRemoteOpEndDef(session, "node1"); },
         withTrailingZero(VerbBuilder(vc::RemoteOpEndDef, 50).u16(12, 1).var(14, textBytes("NODE1")))},
        {"RemoteOpProgress sends exactly the token bytes", {},
         [&] { return cuSendRemoteOpProgress(session, keptToken.data()); },
         withTrailingZero(VerbBuilder(vc::RemoteOpProgress, 50).u16(12, 1).var(14, token))},
        {"RemoteOpQry without a node", {}, [&] { return cuSendRemoteOpQry(session, nullptr, 6); },
         VerbBuilder(vc::RemoteOpQry, 51).u16(12, 1).u8(18, 6).bytes()},
        {"RemoteOpQry, node as a pattern", {},
         [&] { return cuSendRemoteOpQry(session, "node*", 6); },
         VerbBuilder(vc::RemoteOpQry, 51)
             .u16(12, 1)
             .var(14, Bytes{'N', 'O', 'D', 'E', 0x18})
             .u8(18, 6)
             .bytes()},
        {"RemoteDataRef", {}, [&] { return cuSendRemoteDataRef(session, 10, extents.data()); },
         VerbBuilder(vc::RemoteDataRef, 50).u16(12, 1).var(14, extents).bytes()},
        {"RemoteDataRef without a list", {},
         [&] { return cuSendRemoteDataRef(session, 10, nullptr); },
         VerbBuilder(vc::RemoteDataRef, 50).u16(12, 1).bytes()},
        {"RemoteRefNDMPBck", {}, [&] { return cuSendRemoteRefNDMPBck(session); },
         VerbBuilder(vc::RemoteRefNDMPBck, 47).u16(12, 1).bytes()},
        {"RemoteRefNDMPRst", {},
         [&] { return cuSendRemoteRefNDMPRst(session, "/vol/a*", "", "/f"); },
         VerbBuilder(vc::RemoteRefNDMPRst, 58)
             .u16(12, 1)
             .var(14, textBytes("/vol/a*"))
             .var(22, textBytes("/f"))
             .bytes()},
        {"QryAuthNodes", {}, [&] { return cuSendQryAuthNodes(session, 2); },
         VerbBuilder(vc::QryAuthNodes, 48).u16(12, 1).u8(14, 2).bytes()},
        {"QryRemoteFS without a node", {}, [&] { return cuSendQryRemoteFS(session, ""); },
         withTrailingZero(VerbBuilder(vc::QryRemoteFS, 50).u16(12, 1))},
        {"LoadToc with three ids", {},
         [&] { return cuSendLoadToc(session, 1, list, 0xBEEF, 2); },
         withTrailingZero(VerbBuilder(vc::LoadToc, 55)
                              .u16(12, 2)
                              .u8(14, 1)
                              .var(15, Bytes{0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0, 4,
                                             0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 5})
                              .u32(19, 0xBEEF)
                              .u8(23, 2))},
        {"LoadToc without ids", {}, [&] { return cuSendLoadToc(session, 1, nullptr, 7, 1); },
         withTrailingZero(
             VerbBuilder(vc::LoadToc, 55).u16(12, 2).u8(14, 1).u32(19, 7).u8(23, 1))},
        {"ImageObjRtrv", {},
         [&] { return cuSendImageObjRtrv(session, 9, 7, "/images", "/img*", 1, 2, 1, 3); },
         withTrailingZero(VerbBuilder(vc::ImageObjRtrv, 72)
                              .u16(12, 1)
                              .u32(14, 9)
                              .u8(18, 7)
                              .var(19, textBytes("/images/"))
                              .var(23, Bytes{'i', 'm', 'g', 0x18})
                              .u32(27, 1)
                              .u32(31, 2)
                              .u8(35, 1)
                              .u32(36, 3))},
    };
    // The rows share one session and one peer, so whatever a row depends on is set again at the
    // top of the loop.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Called even for an empty list, so that function 22, granted to the version 1
        // RemoteOpInit row, does not carry over into the rows after it.
        giveFunctions(session, c.functions);
        // Fills the send buffer with a non-zero pattern. A reserved byte or an empty field that
        // the call fails to write would go out as 0xEE and break the comparison. 256 bytes reach
        // well past the largest fixed part in the table, 72.
        memset(session->sessGetBufferP(), 0xEE, 256);
        peer.sent.clear();
        ASSERT_EQ(c.run(), 0);
        // Stops the test here if the count is wrong, since the next line indexes the first verb.
        ASSERT_EQ(peer.sent.size(), 1u);
        EXPECT_EQ(peer.sent[0], c.expected);
    }
    // Freed only after the loop, because the LoadToc row reads the list when its lambda runs.
    delete_LinkedList(list);

    // A missing low-level name: nothing sent.
    peer.sent.clear();
    EXPECT_EQ(cuSendImageObjRtrv(session, 9, 7, "/images", nullptr, 1, 2, 1, 3), 935);
    EXPECT_TRUE(peer.sent.empty());
}

// The call opens the transaction, sends the cancel verb and takes its result from the queued
// EndTxn. Vote 1 gives 0; vote 2 gives the reason, here 9. Exactly two verbs are expected, so the
// session sends no EndTxn of its own.
TEST_F(RemoteOpVerbs, CancelIsATransaction) {
    const Bytes token = token20(), keptToken = kept(token);
    struct Case {
        uint8_t vote, reason;
        int rc;
    } cases[] = {{1, 0, 0}, {2, 9, 9}};
    for (const Case &c : cases) {
        peer.sent.clear();
        // Queued before the call, because cuRemoteOpCancel reads the server's vote before it
        // returns.
        peer.addEndTxn(c.vote, c.reason);
        EXPECT_EQ(cuRemoteOpCancel(session, keptToken.data()), c.rc);
        ASSERT_EQ(peer.sent.size(), 2u);
        EXPECT_EQ(peer.sent[0], headerOnly(vc::BeginTxn));
        EXPECT_EQ(peer.sent[1],
                  withTrailingZero(VerbBuilder(vc::RemoteOpCancel, 50).u16(12, 1).var(14, token)));
    }
}

// The version accepted depends on the granted functions: 2 with function 23, 1 with function 22,
// and 0 with neither. Version 1 is therefore refused with 113 in the first row and accepted in the
// fourth.
TEST_F(RemoteOpVerbs, InitResponseVersionByTheServersFunctions) {
    auto resp = [](uint16_t version) {
        return VerbBuilder(vc::RemoteOpInitResp, 16).u16(12, version).u16(14, 42).bytes();
    };
    struct Case {
        std::initializer_list<int> functions;
        uint16_t version;
        int rc;
    } cases[] = {{{23}, 1, 113}, {{23}, 2, 0}, {{22}, 0, 113}, {{22}, 1, 0}, {{}, 0, 0}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.version);
        giveFunctions(session, c.functions);
        peer.addVerb(resp(c.version));
        uint16_t result = 0;
        EXPECT_EQ(cuGetRemoteOpInitResp(session, &result, nullptr, nullptr, nullptr), c.rc);
        // The result is checked only on success; for a refused response the test makes no promise
        // about what the output holds.
        if (c.rc == 0) {
            EXPECT_EQ(result, 42);
        }
    }
    // Another verb in its place is refused.
    peer.addVerb(headerOnly(vc::BackQry));
    uint16_t result = 0;
    // A wrong verb gives the same code, 113, as a wrong version, so a caller cannot tell the two
    // apart by the return value.
    EXPECT_EQ(cuGetRemoteOpInitResp(session, &result, nullptr, nullptr, nullptr), 113);
}

// Builds either of two replies that share the block from offset 29 to 54 but differ around it. In
// the query reply the token's field is at 14 and the process number at 18; in the
// end-of-definition reply they are at 25 and 14. Values differ from field to field, so a parser
// using the other layout's offsets is caught.
Bytes operation(uint32_t code, const Bytes &token, uint16_t version = 1) {
    const bool qry = code == vc::RemoteOpQryResp;
    VerbBuilder v(code, qry ? 117 : 105);
    v.u16(12, version)
        .var(qry ? 14 : 25, token)
        .u32(qry ? 18 : 14, 77)
        .raw(qry ? 22 : 18, kDate)
        .u8(29, 3)
        .u8(30, 4)
        .var(31, textBytes("/src"))
        .var(35, textBytes("/a/"))
        .var(39, textBytes("b"))
        .var(43, textBytes("/dst"))
        .var(47, textBytes("/c/"))
        .var(51, textBytes("d"))
        .u64(qry ? 67 : 55, 0x0000000200000003ull)
        .var(qry ? 75 : 63, textBytes("NODE1"))
        .var(qry ? 81 : 67, textBytes("ADMIN"))
        .u8(qry ? 79 : 71, 5)
        .u8(qry ? 85 : 73, 6);
    // The query reply has elapsed time at 55 and bytes moved at 59, which pushes the total to 55 +
    // 4 + 8 = 67; the other reply has the total at 55 itself. Only the query reply carries a
    // percentage, and only the other an abort reason.
    if (qry)
        v.u32(55, 120).u64(59, 0x0000000100000001ull).u8(80, 50);
    else
        v.u8(72, 8);
    return v.bytes();
}

// Parses one reply of each kind field by field, then checks what ends or breaks the listing.
TEST_F(RemoteOpVerbs, OperationsListedAndDefined) {
    const Bytes token = token20();
    peer.addVerb(operation(vc::RemoteOpQryResp, token));
    remoteOpInfo op;
    ASSERT_EQ(cuGetRemoteOpQryResp(session, &op), 0);
    // The parser stores the token in its kept form, so 21 bytes are compared for a 20-byte token.
    // This is the form cuSendRemoteOpProgress and cuRemoteOpCancel take.
    EXPECT_EQ(Bytes(op.token, op.token + 21), kept(token));
    EXPECT_EQ(op.token[21], 0); // the rest cleared
    EXPECT_EQ(op.processID, 77u);
    EXPECT_EQ(0, memcmp(&op.procStartTime, kDate.data(), 7));
    EXPECT_EQ(op.remoteMoverType, 3);
    EXPECT_EQ(op.operationType, 4);
    EXPECT_STREQ(op.sourceFsName, "/src");
    EXPECT_STREQ(op.sourceHL, "/a/");
    EXPECT_STREQ(op.sourceLL, "b");
    EXPECT_STREQ(op.destFsName, "/dst");
    EXPECT_STREQ(op.destHL, "/c/");
    EXPECT_STREQ(op.destLL, "d");
    EXPECT_EQ(op.elapsedTime, 120u);
    EXPECT_EQ(op.bytesMoved, 0x0000000100000001ull);
    EXPECT_EQ(op.totalBytesInOp, 0x0000000200000003ull);
    EXPECT_STREQ(op.nodeName, "NODE1");
    EXPECT_STREQ(op.initiatingAdmin, "ADMIN");
    EXPECT_EQ(op.status, 5);
    EXPECT_EQ(op.percentComplete, 50);
    EXPECT_EQ(op.valuesToIgnore, 6);

    peer.addVerb(operation(vc::RemoteOpEndDefResp, token));
    // Fills the same structure from the other layout; the abort reason, 8, comes from offset 72, a
    // field the query reply does not have.
    ASSERT_EQ(cuGetRemoteOpEndDefResp(session, &op), 0);
    EXPECT_EQ(Bytes(op.token, op.token + 21), kept(token));
    EXPECT_EQ(op.processID, 77u);
    EXPECT_EQ(op.totalBytesInOp, 0x0000000200000003ull);
    EXPECT_EQ(op.abortReasonCode, 8);
    EXPECT_EQ(op.valuesToIgnore, 6);
    EXPECT_STREQ(op.initiatingAdmin, "ADMIN");

    // An EndTxn in place of an operation closes the list. Vote 1 is reported as 121, not 0, so
    // that the end differs from a delivered entry; vote 2 returns its reason, as 2 or 4 here. A
    // 256-byte token gives 136, while a wrong version or verb gives 113.
    struct End {
        const char *name;
        Bytes verb;
        int rc;
    } ends[] = {
        {"end of the list", shortVerb(uint8_t(vc::EndTxn), {1, 0}), 121},
        {"no match", shortVerb(uint8_t(vc::EndTxn), {2, 2}), 2},
        {"aborted", shortVerb(uint8_t(vc::EndTxn), {2, 4}), 4},
        {"another version", operation(vc::RemoteOpQryResp, token, 2), 113},
        {"another verb", headerOnly(vc::BackQry), 113},
        // A token longer than its length byte can say is refused.
        {"token over 255 bytes", operation(vc::RemoteOpQryResp, Bytes(256, 1)), 136},
    };
    for (const End &e : ends) {
        SCOPED_TRACE(e.name);
        // One verb is queued for one call, so a row that left its verb unread would make the next
        // row read the wrong one.
        peer.addVerb(e.verb);
        EXPECT_EQ(cuGetRemoteOpQryResp(session, &op), e.rc);
    }
    peer.addVerb(operation(vc::RemoteOpEndDefResp, token, 2));
    EXPECT_EQ(cuGetRemoteOpEndDefResp(session, &op), 113);
}

TEST_F(RemoteOpVerbs, ProgressDelayAndLists) {
    const Bytes progress = VerbBuilder(vc::RemoteOpProgressResp, 42)
                               .u16(12, 1)
                               .u32(14, 77)
                               .raw(18, kDate)
                               .u32(25, 30)
                               .u64(29, 0x0000000400000005ull)
                               .u8(37, 2)
                               .u8(38, 0)
                               .u8(39, 90)
                               .u16(40, 15)
                               .bytes();
    // The same bytes are parsed twice, and only the granted functions differ. With function 29 the
    // delay is the 15 at offset 40; without it the parser returns 3 although the verb still
    // carries 15.
    for (int withDelay : {0, 1}) {
        SCOPED_TRACE(withDelay);
        if (withDelay)
            giveFunctions(session, {29});
        else
            giveFunctions(session, {});
        peer.addVerb(progress);
        uint32_t id = 0, elapsed = 0;
        nfDate end;
        uint64_t moved = 0;
        // The reason starts at 9 because the verb carries 0: the later check for 0 passes only if
        // the parser really stored it.
        uint8_t status = 0, reason = 9, percent = 0;
        uint16_t delay = 0;
        ASSERT_EQ(cuGetRemoteOpProgressResp(session, &id, &end, &elapsed, &moved, &status, &reason,
                                            &percent, &delay),
                  0);
        EXPECT_EQ(id, 77u);
        EXPECT_EQ(0, memcmp(&end, kDate.data(), 7));
        EXPECT_EQ(elapsed, 30u);
        EXPECT_EQ(moved, 0x0000000400000005ull);
        EXPECT_EQ(status, 2);
        EXPECT_EQ(reason, 0);
        EXPECT_EQ(percent, 90);
        EXPECT_EQ(delay, withDelay ? 15 : 3);
    }

    peer.addVerb(VerbBuilder(vc::QryAuthNodesResp, 67)
                     .u16(12, 1)
                     .var(14, textBytes("NODE2"))
                     .var(18, textBytes("Linux86"))
                     .var(22, textBytes("STANDARD"))
                     .u32(26, 3)
                     .u32(30, 40)
                     .u8(34, 1)
                     .bytes());
    // Queued behind the single node entry, so the first call delivers the node and the second
    // meets the end: vote 2 with reason 2 comes back as 2.
    peer.addVerb(shortVerb(uint8_t(vc::EndTxn), {2, 2}));
    char node[16], platform[16], domain[16];
    uint32_t access = 0, pswd = 0;
    bool locked = false;
    ASSERT_EQ(cuGetQryAuthNodesResp(session, node, sizeof node, platform, sizeof platform, domain,
                                    sizeof domain, &access, &pswd, &locked),
              0);
    EXPECT_STREQ(node, "NODE2");
    EXPECT_STREQ(platform, "Linux86");
    EXPECT_STREQ(domain, "STANDARD");
    EXPECT_EQ(access, 3u);
    EXPECT_EQ(pswd, 40u);
    EXPECT_TRUE(locked);
    EXPECT_EQ(cuGetQryAuthNodesResp(session, node, sizeof node, platform, sizeof platform, domain,
                                    sizeof domain, &access, &pswd, &locked),
              2);

    // The verb has capacity at 22 and occupancy at 30, but the parser's parameters take occupancy
    // first. The two values differ in both words, so swapping them fails the checks below.
    peer.addVerb(VerbBuilder(vc::QryRemoteFSResp, 70)
                     .u16(12, 1)
                     .var(14, textBytes("/vol/a"))
                     .var(18, textBytes("WAFL"))
                     .u64(22, 0x0000000A0000000Bull)
                     .u64(30, 0x0000000C0000000Dull)
                     .bytes());
    peer.addVerb(shortVerb(uint8_t(vc::EndTxn), {1, 0}));
    char fs[16], type[16];
    uint64_t occupancy = 0, capacity = 0;
    ASSERT_EQ(cuGetQryRemoteFSResp(session, fs, sizeof fs, type, sizeof type, &occupancy,
                                   &capacity),
              0);
    EXPECT_STREQ(fs, "/vol/a");
    EXPECT_STREQ(type, "WAFL");
    EXPECT_EQ(capacity, 0x0000000A0000000Bull);
    EXPECT_EQ(occupancy, 0x0000000C0000000Dull);
    // The list ends with vote 1 this time, which gives 121, as it does for the operation list.
    EXPECT_EQ(cuGetQryRemoteFSResp(session, fs, sizeof fs, type, sizeof type, &occupancy,
                                   &capacity),
              121);
}

} // namespace
