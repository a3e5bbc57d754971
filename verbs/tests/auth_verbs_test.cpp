// Authorization rules, proxy-node operations and the CAD registration:
// their bytes, their answers and their refusals.
#include "verbs/auth_verbs.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "fileio/file_spec.h"
#include "testing/peer/verb_builder.h"
#include "verbs/query_resp_verbs.h"
#include "verbs/tests/verb_fixtures.h"
#include "verbs/verb_fields.h"
#include "verbs/verb_table.h"

using namespace verbtest;
using vudpeer::VerbBuilder;

namespace {

// Adds to the canned peer a file specification with wildcards in both name parts. Tests queue the
// peer's answers before a call, then inspect the verbs collected in peer.sent.
class AuthVerbs : public CannedFixture {
protected:
    void SetUp() override {
        CannedFixture::SetUp();
        spec = fmNewFileSpec("/fs1", "/home/*", "/f?");
        ASSERT_NE(spec, nullptr);
        fmSetfsID(spec, 9);
        spec->bIsFSCaseSensitive = 1;
    }
    void TearDown() override {
        // The specification is released before the base fixture is taken down, the reverse of the
        // order in SetUp.
        fmDeleteFileSpec(spec);
        CannedFixture::TearDown();
    }
    fileSpec_t *spec = nullptr;
};

TEST_F(AuthVerbs, RuleDefinitionRunsItsTransaction) {
    // The answer must be queued first, because cuAuthDefEnh opens the transaction, sends the rule,
    // ends the transaction and reads the server's verdict within one call. Here 1 stands for
    // commit, with reason 0.
    peer.addEndTxn(1, 0);
    ASSERT_EQ(cuAuthDefEnh(session, 11, "node*", "us?r", spec), 0);
    ASSERT_EQ(peer.sent.size(), 3u);
    EXPECT_EQ(peer.sent[0], headerOnly(vc::BeginTxn));
    // The node name is raised to upper case while the owner keeps its case. In both, * becomes
    // 0x18 and ? becomes 0x19.
    EXPECT_EQ(peer.sent[1], VerbBuilder(vc::AuthDef, 25)
                                .u8(4, 11)
                                .var(5, Bytes{'N', 'O', 'D', 'E', 0x18})
                                .var(9, Bytes{'u', 's', 0x19, 'r'})
                                .u32(13, 9)
                                .var(17, Bytes{'/', 'h', 'o', 'm', 'e', '/', 0x18, '/'})
                                .var(21, Bytes{'f', 0x19})
                                .bytes());
    EXPECT_EQ(peer.sent[2], shortVerb(uint8_t(vc::EndTxn), {1, 0}));

    // The enhanced form with capability 19; the server's abort is the result.
    giveFunctions(session, {19});
    spec->fsCsType = 1;
    // A vote of 2 is an abort, and its reason, 5, becomes the return value of the call.
    peer.addEndTxn(2, 5);
    // Null node and owner are accepted; the expected verb then sets no field for either.
    EXPECT_EQ(cuAuthDefEnh(session, 10, nullptr, nullptr, spec), 5);
    // The sent list keeps growing over the whole test: indexes 0 to 2 belong to the first call, so
    // 3 is the new BeginTxn and 4 the rule.
    EXPECT_EQ(peer.sent[4], VerbBuilder(vc::AuthDefEnhanced, 44)
                                .u8(4, 10)
                                .u8(5, 1)
                                .u16(6, 0x7000)
                                .u32(16, 9)
                                .var(20, Bytes{'/', 'h', 'o', 'm', 'e', '/', 0x18, '/'})
                                .var(24, Bytes{'f', 0x19})
                                .bytes());

    // Names too long open no transaction.
    size_t before = peer.sent.size();
    // The limit applies to node and owner separately, and 65 characters in either give 113. The
    // unchanged count of sent verbs proves that the lengths are checked before BeginTxn goes out.
    EXPECT_EQ(cuAuthDefEnh(session, 11, std::string(65, 'N').c_str(), nullptr, spec), 113);
    EXPECT_EQ(cuAuthDefEnh(session, 11, nullptr, std::string(65, 'o').c_str(), spec), 113);
    EXPECT_EQ(peer.sent.size(), before);

    // Deleting a rule.
    peer.addEndTxn(2, 5);
    EXPECT_EQ(cuAuthDel(session, 0x01020304), 5);
    // The rule is the last verb but one, because the EndTxn follows it. Its number goes out high
    // byte first, so 0x01020304 gives 1, 2, 3, 4.
    EXPECT_EQ(peer.sent[peer.sent.size() - 2], shortVerb(uint8_t(vc::AuthDel), {1, 2, 3, 4}));
    // The query only sends its header, so no answer is queued for it. The rules are fetched one at
    // a time with cuGetAuthQryResp.
    ASSERT_EQ(cuAuthQry(session), 0);
    EXPECT_EQ(peer.sent.back(), headerOnly(vc::AuthQry));
}

// One reader handles both response forms, and the caller need not know which comes next. In the
// enhanced form the rule number sits at offset 5 instead of 4, and the fields after it move as
// well.
TEST_F(AuthVerbs, RulesAreReadBack) {
    peer.addVerb(VerbBuilder(vc::AuthQryResp, 29)
                     .u32(4, 77)
                     .u8(8, 10)
                     .var(9, Bytes{'N', 0x18})
                     .var(13, textBytes("root"))
                     .u32(17, 12)
                     .var(21, textBytes("/data/"))
                     .var(25, textBytes("x"))
                     .bytes());
    peer.addVerb(VerbBuilder(vc::AuthQryRespEnhanced, 48)
                     .u8(4, 1)
                     .u32(5, 78)
                     .u8(9, 11)
                     .var(10, textBytes("M"))
                     .u32(20, 13)
                     .var(24, textBytes("/d/"))
                     .var(28, textBytes("y"))
                     .bytes());
    peer.addEndTxn(2, 2);
    // This verb lies behind the EndTxn and checks that a reader called once more rejects what is
    // not a rule, with 136.
    peer.addVerb(shortVerb(uint8_t(vc::ConfirmResp), {1}));
    uint32_t rule = 0;
    uint8_t repository = 0;
    char node[65], owner[65];
    ASSERT_EQ(cuGetAuthQryResp(session, &rule, &repository, node, sizeof node, owner,
                               sizeof owner, spec),
              0);
    EXPECT_EQ(rule, 77u);
    EXPECT_EQ(repository, 10);
    // Reading reverses the translation done on sending: 0x18 turns back into *.
    EXPECT_STREQ(node, "N*");
    EXPECT_STREQ(owner, "root");
    // The file specification is overwritten with the rule's file space and names. The separator
    // moves back too, so "/data/" and "x" become "/data" and "/x".
    EXPECT_EQ(spec->fsID, 12u);
    EXPECT_STREQ(spec->hl, "/data");
    EXPECT_STREQ(spec->ll, "/x");
    ASSERT_EQ(cuGetAuthQryResp(session, &rule, &repository, node, sizeof node, owner,
                               sizeof owner, spec),
              0);
    EXPECT_EQ(rule, 78u);
    EXPECT_STREQ(node, "M");
    EXPECT_EQ(spec->fsID, 13u);
    EXPECT_STREQ(spec->ll, "/y");
    // No rule matched: reason 2 with the buffers emptied.
    EXPECT_EQ(cuGetAuthQryResp(session, &rule, &repository, node, sizeof node, owner,
                               sizeof owner, spec),
              2);
    EXPECT_STREQ(node, "");
    EXPECT_STREQ(owner, "");
    EXPECT_EQ(cuGetAuthQryResp(session, &rule, &repository, node, sizeof node, owner,
                               sizeof owner, spec),
              136);
}

// Builds the answer to a proxy operation with a chosen result code and length of event vector. All
// bits of the vector are set, so an event tested after the vector was taken is on.
Bytes opResp(uint16_t opRc, size_t vectorLength) {
    return VerbBuilder(vc::ProxyNodeOpResp, 50)
        .u16(14, opRc)
        .var(16, textBytes("TARGET"))
        .var(20, textBytes("Linux86"))
        .u8(24, 2)
        .u8(25, 1)
        .u8(26, 2)
        .u8(27, 2)
        .u8(28, 1)
        .u16(29, 4000)
        .u8(31, 2)
        .u8(32, 3)
        .u16(33, 4)
        .u8(35, 1)
        .var(36, Bytes(vectorLength, 0xFF))
        .u16(40, 17)
        .u8(42, 1)
        .bytes();
}

TEST_F(AuthVerbs, ProxyOperations) {
    // These two session values, string 7 and number 87, are what cuProxyNodeBegin puts at offsets
    // 17 and 21.
    session->sessSetString(7, "Linux86");
    session->sessSetUint16(87, 3);
    ASSERT_EQ(cuProxyNodeBegin(session, "target*"), 0);
    EXPECT_EQ(peer.sent.back(), VerbBuilder(vc::ProxyNodeBegin, 31)
                                    .u8(12, 1)
                                    .var(13, Bytes{'T', 'A', 'R', 'G', 'E', 'T', 0x18})
                                    .var(17, textBytes("Linux86"))
                                    .u16(21, 3)
                                    .bytes());
    ASSERT_EQ(cuProxyNodeEnd(session), 0);
    EXPECT_EQ(peer.sent.back(), VerbBuilder(vc::ProxyNodeEnd, 25).u8(12, 1).bytes());

    // A refused operation stores nothing.
    peer.addVerb(opResp(3, 125));
    EXPECT_EQ(cuGetProxyNodeOpResp(session), 5704);
    // The refused answer carried 17 for this value, so the 3 set at the start shows that the
    // session was left alone.
    EXPECT_EQ(session->sessGetUint16(87), 3);
    EXPECT_EQ(session->sessGetUint8(96), 0);
    EXPECT_FALSE(session->sessTestEventVector(14000));

    peer.addVerb(opResp(0, 125));
    ASSERT_EQ(cuGetProxyNodeOpResp(session), 0);
    EXPECT_STREQ(session->sessGetString(35), "Linux86");
    // The accepted answer replaces the 3 by its own 17, from offset 40.
    EXPECT_EQ(session->sessGetUint16(87), 17);
    EXPECT_EQ(session->sessGetUint8(96), 1);
    EXPECT_EQ(session->sessGetUint16(25), 4000);
    EXPECT_TRUE(session->sessTestEventVector(14000));

    // An event vector of another length is not taken; the answer still is.
    peer.addVerb(opResp(0, 12));
    EXPECT_EQ(cuGetProxyNodeOpResp(session), 0);
    // The event was on after the previous answer, so the vector taken then does not stay in force:
    // a vector of 12 bytes instead of 125 leaves the event off.
    EXPECT_FALSE(session->sessTestEventVector(14000));

    // Answers of another kind.
    peer.addVerb(shortVerb(uint8_t(vc::ConfirmResp), {1}));
    EXPECT_EQ(cuGetProxyNodeOpResp(session), 136);

    // The query and its answer.
    ASSERT_EQ(cuProxyNodeQry(session, 2, "t"), 0);
    EXPECT_EQ(peer.sent.back(),
              VerbBuilder(vc::ProxyNodeQry, 26).u8(12, 1).u8(13, 2).var(14, textBytes("T")).bytes());
    peer.addVerb(VerbBuilder(vc::ProxyNodeQryResp, 48)
                     .var(15, textBytes("AUTH"))
                     .var(19, textBytes("PEER"))
                     .var(23, textBytes("10.0.0.1"))
                     .var(27, textBytes("1501"))
                     .bytes());
    // A nonzero number at offset 13 marks a failed answer. The reader returns 5710 for it and has
    // consumed the verb, so the next call reaches the EndTxn and returns its reason, 2.
    peer.addVerb(VerbBuilder(vc::ProxyNodeQryResp, 48).u16(13, 9).bytes());
    peer.addEndTxn(2, 2);
    char an[16], pn[16], hl[16], ll[16];
    ASSERT_EQ(cuProxyNodeQryResp(session, an, 16, pn, 16, hl, 16, ll, 16), 0);
    EXPECT_STREQ(an, "AUTH");
    EXPECT_STREQ(ll, "1501");
    EXPECT_EQ(cuProxyNodeQryResp(session, an, 16, pn, 16, hl, 16, ll, 16), 5710);
    EXPECT_EQ(cuProxyNodeQryResp(session, an, 16, pn, 16, hl, 16, ll, 16), 2);
}

TEST_F(AuthVerbs, CadRegistration) {
    auto resp = [](uint32_t opRc) {
        return VerbBuilder(vc::RegisterCadResp, 33).u8(12, 1).u32(13, opRc).bytes();
    };
    // The start value 99 is one no answer here contains, so reading 0 later proves that the call
    // stored the result.
    uint32_t opRc = 99;
    // Both answers have to be waiting, because cuRegisterCad reads the registration response and
    // then the EndTxn in a single call.
    peer.addVerb(resp(0));
    peer.addEndTxn(1, 0);
    ASSERT_EQ(cuRegisterCad(session, "host", "1501", &opRc), 0);
    EXPECT_EQ(opRc, 0u);
    // The registration is the second verb sent, and the host name goes out in upper case.
    EXPECT_EQ(peer.sent[1], VerbBuilder(vc::RegisterCad, 38)
                                .u8(12, 1)
                                .var(13, textBytes("HOST"))
                                .var(17, textBytes("1501"))
                                .u8(21, 1)
                                .bytes());

    // An abort at the end is reported, not taken as success.
    peer.addVerb(resp(4));
    peer.addEndTxn(2, 30);
    EXPECT_EQ(cuRegisterCad(session, "host", "1501", &opRc), 30);
    // The result code from the response is handed over even though the transaction was aborted, so
    // a caller gets 4 here besides the return value 30.
    EXPECT_EQ(opRc, 4u);

    // Another verb in answer: 136, the EndTxn stays unread.
    peer.addVerb(shortVerb(uint8_t(vc::ConfirmResp), {1}));
    peer.addEndTxn(1, 0);
    EXPECT_EQ(cuRegisterCad(session, "host", "1501", &opRc), 136);
    EXPECT_EQ(peer.pending(), 1u);
}

} // namespace
