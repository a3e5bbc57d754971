// Backup object verbs by their bytes, the choice of the insert form, and
// the refusals.
#include "verbs/backup_verbs.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

#include "fileio/file_spec.h"
#include "fileio/send_marker_state.h"
#include "foundation/linked_list.h"
#include "options/policy.h"
#include "options/tests/wire_items.h"
#include "verbs/archive_verbs.h"
#include "testing/peer/verb_builder.h"
#include "verbs/tests/verb_fixtures.h"
#include "verbs/txn_verbs.h"
#include "verbs/verb_fields.h"
#include "verbs/verb_table.h"

using namespace verbtest;
using vudpeer::VerbBuilder;

namespace {

// Fixture for the object-verb tests. A test hands a builder call to sendOne, which gives back the
// bytes of the verb that went out, and compares them with bytes laid out field by field by
// VerbBuilder. Where a refusal is expected, the return code is passed along and the result must be
// empty. The session's server functions, the flags and the spec are shared state that a test
// changes step by step, so the order of the steps inside a test matters.
class BackupVerbs : public BuilderFixture {
protected:
    void SetUp() override {
        BuilderFixture::SetUp();
        // The name is set with its slash, but the verbs carry the delimiter at the end of the
        // high-level name: "/home/user/" and "f.c".
        fmSetFileName(spec, "/f.c");
    }
};

// Eleven bytes. The BackUpd case passes the length as a literal 11, so a change of size here must
// be made there too.
const Bytes kInfo = {9, 9, 22, 0, 3, 12, 7, 1, 0xAA, 0xBB, 0xCC};
// The first and last words are set, so a token cut short at either end would show. The verbs carry
// it as the 32 bytes it has in memory, without a change of byte order.
const uint32_t kToken[8] = {0x01020304, 0, 0, 0, 0, 0, 0, 0x0A0B0C0D};
const uint8_t kHdr[3] = {0xC1, 0xC2, 0xC3};

// The same two calls are repeated while the server's functions grow: none gives BackIns, 15 gives
// BackInsEnhanced for the enhanced builder, and 15 with 29 gives the two normalized forms. The
// refusals come last because they alter the spec.
TEST_F(BackupVerbs, InsertFormsByServerFunctions) {
    // Captures by reference, so a later change to the spec or the session takes effect at the next
    // call.
    auto ins = [&] {
        return cuBackIns(session, spec, 1, 3, 4, "root", kInfo.data(), uint32_t(kInfo.size()),
                         0x100000002ull, 2);
    };
    auto insEnh = [&](const uint32_t *token) {
        return cuBackInsEnh(session, spec, 1, 3, 4, "root", kInfo.data(), uint32_t(kInfo.size()),
                            0x100000002ull, 2, token, nullptr, false, kHdr, 3);
    };
    // The arguments are distinct so that a swap would show: management class 3 goes to offset 21
    // and copy group 4 to offset 17, the reverse of their order in the call. The size 0x100000002
    // has a 1 in its high word and a 2 in its low word for the same reason.
    const Bytes backIns = VerbBuilder(vc::BackIns, 43)
                              .u32(4, 9)
                              .u8(8, 1)
                              .var(9, textBytes("/home/user/"))
                              .var(13, textBytes("f.c"))
                              .u32(17, 4)
                              .u32(21, 3)
                              .var(25, textBytes("root"))
                              .var(29, kInfo)
                              .u64(33, 0x100000002ull)
                              .u8(42, 2)
                              .bytes();
    // No server functions: BackIns, also from the enhanced builder.
    EXPECT_EQ(sendOne(ins), backIns);
    // The token and the three header bytes are dropped without an error, since the verb is byte
    // for byte the one from the plain call.
    EXPECT_EQ(sendOne([&] { return insEnh(kToken); }), backIns);

    giveFunctions(session, {15});
    // Up to offset 42 the fields sit where BackIns has them. The token and the header bytes
    // follow, which raises the fixed part from 43 to 79 bytes.
    const Bytes enhanced = VerbBuilder(vc::BackInsEnhanced, 79)
                               .u32(4, 9)
                               .u8(8, 1)
                               .var(9, textBytes("/home/user/"))
                               .var(13, textBytes("f.c"))
                               .u32(17, 4)
                               .u32(21, 3)
                               .var(25, textBytes("root"))
                               .var(29, kInfo)
                               .u64(33, 0x100000002ull)
                               .u8(42, 2)
                               .var(43, Bytes(reinterpret_cast<const uint8_t *>(kToken),
                                              reinterpret_cast<const uint8_t *>(kToken) + 32))
                               .u8(47, 1)
                               .var(48, Bytes(kHdr, kHdr + 3))
                               .bytes();
    EXPECT_EQ(sendOne([&] { return insEnh(kToken); }), enhanced);

    giveFunctions(session, {15, 29});
    // Expected bytes of both normalized forms. They name the node, the platform and the file space
    // as text where BackIns has the number 9. The plain form ignores token and bypass, so its
    // caller passes fillers. The domain, copy group and class fields are not set here;
    // NormalizedFormsNameThePolicy checks them after a policy query.
    auto norm = [&](bool enh, const Bytes &token, uint8_t bypass) {
        VerbBuilder v(enh ? vc::BackInsNormEnhanced : vc::BackInsNorm, enh ? 104 : 66);
        v.var(5, textBytes("NODE1"))
            .var(9, textBytes("Linux86"))
            .var(17, textBytes("/fs1"))
            .u8(21, 1)
            .var(22, textBytes("/home/user/"))
            .var(26, textBytes("f.c"))
            .var(38, textBytes("root"))
            .var(42, kInfo)
            .u64(46, 0x100000002ull)
            .u8(62, 2);
        // These offsets start at 73, beyond the 66-byte fixed part of the plain form, so they may
        // be written for the enhanced form alone.
        if (enh)
            v.var(78, token).u8(73, 1).var(74, Bytes(kHdr, kHdr + 3)).u8(86, bypass);
        return v.bytes();
    };
    // Function 29 changes the plain insert as well.
    EXPECT_EQ(sendOne(ins), norm(false, {}, 0));
    const uint32_t zero[8] = {};
    // A token of eight zero words counts as no token: its field goes out empty rather than as 32
    // zero bytes.
    EXPECT_EQ(sendOne([&] { return insEnh(zero); }), norm(true, {}, 0));
    EXPECT_EQ(sendOne([&] { return insEnh(kToken); }),
              norm(true,
                   Bytes(reinterpret_cast<const uint8_t *>(kToken),
                         reinterpret_cast<const uint8_t *>(kToken) + 32),
                   0));
    // The flag outlives this test, so it is copied and put back. The check in between is an
    // EXPECT, which lets the restore run even when it fails. With the flag set the token stays out
    // of the verb and byte 86 becomes 1.
    TestFlag saved = TEST_BYPASSRECOGTOKEN;
    TEST_BYPASSRECOGTOKEN.set = 1;
    EXPECT_EQ(sendOne([&] { return insEnh(kToken); }), norm(true, {}, 1));
    TEST_BYPASSRECOGTOKEN = saved;
    // This flag overrides function 29: the plain insert falls back to the same BackIns bytes as at
    // the start.
    saved = TEST_NONORMVERB;
    TEST_NONORMVERB.set = 1;
    EXPECT_EQ(sendOne(ins), backIns);
    TEST_NONORMVERB = saved;

    // A low-level name over 512 bytes: nothing sent.
    fmSetFileName(spec, ("/" + std::string(513, 'x')).c_str());
    EXPECT_EQ(sendOne([&] { return insEnh(zero); }, CU_RC_NAME_TOO_LONG), Bytes{});
    // The short name returns, so that the refusals below cannot come from the length check.
    fmSetFileName(spec, "/f.c");

    // The client's key never travels in the clear: without a session key
    // the insert is refused.
    giveFunctions(session, {15, 29, 33});
    fmSetClientEncrKey(spec, "ab");
    EXPECT_EQ(sendOne([&] { return insEnh(zero); }, CU_RC_INVALID_FIELD), Bytes{});

    // Zero ids or classes are never sent.
    fmSetfsID(spec, 0);
    // The zero file space id is never put back, so this check has to stay the last one of the
    // test.
    EXPECT_EQ(sendOne(ins, 109), Bytes{});
}

// One table holds the builder calls beside their expected verbs. The functions are granted once,
// before the table, and the last case leaves results in marker and headerLength that are checked
// after the loop.
TEST_F(BackupVerbs, ObjectVerbsByTheirBytes) {
    giveFunctions(session, {18, 25, 15, 23});
    // nfDate is seven single bytes with the high byte of the year first, so the expected verbs can
    // copy it raw.
    nfDate pit = {{0x07, 0xEA}, 12, 1, 0, 0, 0};
    nfDate none{};
    // The three ids probe different mistakes: m1 has unequal words, m2 fits in one byte, and m3
    // has every bit set, which would expose truncation.
    const uint64_t m1 = 0x0000000100000002ull, m2 = 3, m3 = 0xFFFFFFFFFFFFFFFFull;
    // The list is given the addresses of m1 to m3, which stay in scope until after it is deleted
    // at the end of the test.
    LinkedList_t *members = new_LinkedList(nullptr, 0);
    ASSERT_NE(members, nullptr);
    for (const uint64_t *m : {&m1, &m2, &m3})
        llInsertAtBottom(members, const_cast<uint64_t *>(m));
    const uint64_t leader = 0x0000000A0000000Bull;
    // Declared outside the table because the StreamMarker case captures both by reference and the
    // checks after the loop read what the call wrote.
    sendMarkerState marker{};
    uint8_t headerLength = 0;
    const uint8_t digest[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

    struct Case {
        const char *name;
        std::function<int()> build;
        Bytes expected;
    } cases[] = {
        {"BackDel", [&] { return cuBackDel(session, spec, 1, 4); },
         VerbBuilder(vc::BackDel, 21)
             .u32(4, 9)
             .u8(8, 1)
             .var(9, textBytes("/home/user/"))
             .var(13, textBytes("f.c"))
             .u32(17, 4)
             .bytes()},
        {"BackUpd", [&] { return cuBackUpd(session, spec, 2, 4, "root", kInfo.data(), 11, 3); },
         VerbBuilder(vc::BackUpd, 31)
             .u32(4, 9)
             .u8(8, 2)
             .var(9, textBytes("/home/user/"))
             .var(13, textBytes("f.c"))
             .u32(17, 4)
             .u16(21, 3)
             .var(23, textBytes("root"))
             .var(27, kInfo)
             .bytes()},
        {"BackRebind", [&] { return cuBackRebind(session, spec, 1, 4, 8); },
         VerbBuilder(vc::BackRebind, 25)
             .u32(4, 9)
             .u8(8, 1)
             .var(9, textBytes("/home/user/"))
             .var(13, textBytes("f.c"))
             .u32(17, 4)
             .u32(21, 8)
             .bytes()},
        {"BackRename: old low-level name pattern-encoded",
         [&] { return cuBackRename(session, 9, 1, "/a", "/*.c", "/b", "/x.c"); },
         VerbBuilder(vc::BackRename, 25)
             .u32(4, 9)
             .u8(8, 1)
             .var(9, textBytes("/a/"))
             .var(13, Bytes{0x18, '.', 'c'})
             .var(17, textBytes("/b/"))
             .var(21, textBytes("x.c"))
             .bytes()},
        {"BackRenameEnhanced with forced merge",
         [&] { return cuBackRenameEnhanced(session, 0, 9, 1, "/a", "/f", "/b", "/f", true, '/'); },
         VerbBuilder(vc::BackRenameEnhanced, 43)
             .u8(4, 1)
             .u32(5, 9)
             .u8(9, 1)
             .var(10, textBytes("/a/"))
             .var(14, textBytes("f"))
             .var(18, textBytes("/b/"))
             .var(22, textBytes("f"))
             .u8(27, 1)
             .bytes()},
        {"BackQry at a point in time",
         [&] {
             // The caller passes state 1, yet offset 33 must hold 255: a point in time replaces
             // the state. The node name is upper-cased on the way.
             return cuBackQry(session, "node2", spec, 1, 3, 4, "root", 1, 1, &pit, false);
         },
         VerbBuilder(vc::BackQry, 43)
             .var(4, textBytes("NODE2"))
             .u32(8, 9)
             .u8(12, 1)
             .var(13, textBytes("/home/user/"))
             .var(17, textBytes("f.c"))
             .u32(21, 4)
             .u32(25, 3)
             .var(29, textBytes("root"))
             .u8(33, 255)
             .u8(35, 1)
             .raw(36, reinterpret_cast<const uint8_t *>(&pit), 7)
             .bytes()},
        {"BackQryEnhanced3",
         [&] {
             // A null owner goes out as the single byte 0x18, which matches any owner, and a null
             // node leaves the node field unset.
             return cuBackQryEnh(session, nullptr, spec, 12, 3, 4, nullptr, 2, 0, &none,
                                 0x0000000500000006ull, 77, false);
         },
         VerbBuilder(vc::BackQryEnhanced3, 80)
             .u32(16, 9)
             .u8(20, 12)
             .var(21, textBytes("/home/user/"))
             .var(25, textBytes("f.c"))
             .u32(29, 4)
             .u32(33, 3)
             .var(37, Bytes{0x18})
             .u8(41, 2)
             .u64(49, 0x0000000500000006ull)
             .u8(57, 2)
             .u32(60, 77)
             .bytes()},
        {"BackActiveQry", [&] { return cuBackActiveQry(session, 9, 2); },
         VerbBuilder(vc::BackActiveQry, 9).u32(4, 9).u8(8, 2).bytes()},
        {"BackQryGroups",
         [&] { return cuBackQryGroups(session, "n", "o*", 9, 1, leader, 1, spec, 1, 5); },
         VerbBuilder(vc::BackQryGroups, 43)
             .u8(4, 2)
             .var(5, textBytes("N"))
             .u32(9, 9)
             .var(13, Bytes{'o', 0x18})
             .u8(17, 1)
             .u64(18, leader)
             .u8(26, 1)
             .var(27, textBytes("/home/user/"))
             .u8(31, 1)
             .u32(32, 5)
             .bytes()},
        {"PITReconQry",
         [&] { return cuPitReconQry(session, "node3", 9, 2, 1, &pit, &pit); },
         VerbBuilder(vc::PITReconQry, 44)
             .var(4, textBytes("NODE3"))
             .u32(8, 9)
             .u8(12, 2)
             .u8(13, 1)
             .raw(14, reinterpret_cast<const uint8_t *>(&pit), 7)
             .raw(21, reinterpret_cast<const uint8_t *>(&pit), 7)
             .bytes()},
        {"GroupHandler OPEN", [&] { return cuGroupHandler(session, GROUP_OPEN, 2, &leader, members); },
         VerbBuilder(vc::GroupHandler, 47).u16(12, 2).u8(14, 2).bytes()},
        {"GroupHandler ASSIGNTO with three members",
         [&] { return cuGroupHandler(session, GROUP_ASSIGNTO, 1, &leader, members); },
         VerbBuilder(vc::GroupHandler, 47)
             .u16(12, 5)
             .u8(14, 1)
             .u8(15, 1)
             .u64(16, leader)
             .u32(24, 3)
             .var(28, [&] {
                 // Spells out the member list high byte first, so m1 becomes 0 0 0 1 0 0 0 2.
                 // Three members take 24 bytes.
                 Bytes l;
                 for (uint64_t m : {m1, m2, m3})
                     for (int s = 56; s >= 0; s -= 8)
                         l.push_back(uint8_t(m >> s));
                 return l;
             }())
             .bytes()},
        {"StreamMarker for metadata",
         [&] {
             // The marker is filled in just before the call because cuSendMarker also writes to
             // it; the two result fields checked below start at zero here.
             marker = {};
             marker.markerProtocol = 1;
             marker.bSendMetadataMarker = 1;
             marker.bForceVerbSend = 1;
             return cuSendMarker(session, &headerLength, &marker);
         },
         VerbBuilder(vc::StreamMarker, 13).u8(12, 1).bytes()},
    };
    for (const Case &c : cases) {
        // Names the case in a failure message, since the comparison itself sits in one shared
        // line.
        SCOPED_TRACE(c.name);
        EXPECT_EQ(sendOne(c.build), c.expected);
    }
    // Index 11 is the ASSIGNTO case: 47 fixed bytes and 3 * 8 for the members make 71. A case
    // inserted before it shifts the index.
    EXPECT_EQ(cases[11].expected.size(), 71u);
    // Left behind by the StreamMarker case, the last one to run.
    EXPECT_EQ(headerLength, 11);
    EXPECT_EQ(marker.bSentMetadataMarker, 1);
    EXPECT_EQ(marker.bDataSpecificHeader, 1);

    // EndDataStream needs function 46.
    EXPECT_EQ(sendOne([&] { return cuSendEndDataStream(session, digest, 16); }, -72), Bytes{});
    giveFunctions(session, {46});
    Bytes eds = sendOne([&] { return cuSendEndDataStream(session, digest, 16); });
    EXPECT_EQ(eds, VerbBuilder(vc::EndDataStream, 19)
                       .u8(12, 1)
                       .u16(13, 19)
                       .var(15, Bytes(digest, digest + 16))
                       .bytes());
    // 19 fixed bytes and the 16 of the digest.
    EXPECT_EQ(eds.size(), 35u);
    // The checks since the list was made are EXPECTs, so a failed one still reaches this release.
    delete_LinkedList(members);
}

// Starts with no functions granted, which the first refusals rely on; functions 15 and 18 come
// later and stay in force for the merge, proxy and case checks that follow.
TEST_F(BackupVerbs, RefusalsAndRulesOfTheQueries) {
    // Renaming to the same names sends nothing.
    EXPECT_EQ(sendOne([&] { return cuBackRename(session, 9, 1, "/a", "/f", "/a", "/f"); }),
              Bytes{});
    // Functions the server lacks.
    EXPECT_EQ(sendOne([&] { return cuBackRenameEnhanced(session, 0, 9, 1, "/a", "/f", "/b", "/f",
                                                        true, '/'); },
                      CU_RC_NO_SERVER_FUNC),
              Bytes{});
    EXPECT_EQ(sendOne([&] { return cuGroupHandler(session, GROUP_OPEN, 0, nullptr, nullptr); },
                      CU_RC_NO_SERVER_FUNC),
              Bytes{});
    giveFunctions(session, {15, 18});
    // Granting 15 and 18 is not enough for this action: the missing function is reported, not the
    // null leader and list.
    EXPECT_EQ(sendOne([&] { return cuGroupHandler(session, GROUP_ADD, 0, nullptr, nullptr); },
                      CU_RC_NO_SERVER_FUNC),
              Bytes{});
    for (const auto &actionType : {std::pair<uint16_t, uint8_t>{0, 0}, {7, 0}, {1, 5}})
        EXPECT_EQ(sendOne([&] {
                      // The first two pairs vary the action with type 0, the third the type with
                      // action 1. The result is 109 instead of the missing-function code, so these
                      // values are refused for themselves.
                      return cuGroupHandler(session, actionType.first, actionType.second, nullptr,
                                            nullptr);
                  },
                          109),
                  Bytes{});

    // Without forced merge the merge request goes in merge, version 0.
    Bytes r = sendOne(
        [&] { return cuBackRenameEnhanced(session, 0, 9, 1, "/a", "/f", "/b", "/f", true, '/'); });
    // 43 fixed bytes, then "/a/", "f", "/b/" and "f" add 3 + 1 + 3 + 1, giving 51. An ASSERT,
    // because the lines below index into the verb. The forced merge of the table test had 1 at
    // offsets 4 and 27; here the 1 moves to 26.
    ASSERT_EQ(r.size(), 43u + 3 + 1 + 3 + 1);
    EXPECT_EQ(r[4], 0);
    EXPECT_EQ(r[26], 1);
    EXPECT_EQ(r[27], 0);

    // A proxy operation asks for every owner; the state without a date is
    // the caller's.
    session->sessSetBool(74, 1);
    nfDate none{};
    Bytes q = sendOne(
        [&] { return cuBackQry(session, nullptr, spec, 1, 3, 4, "root", 2, 0, &none, false); });
    ASSERT_FALSE(q.empty());
    uint16_t n = 0;
    // The call passed "root" as the owner, so finding the wildcard byte proves that the proxy
    // setting replaced it.
    const uint8_t *owner = cuGetVcharData(q.data(), 29, BACK_QRY_VAR_AREA, &n);
    EXPECT_EQ(Bytes(owner, owner + n), Bytes{0x18});
    EXPECT_EQ(q[33], 2);
    // Cleared so that the remaining queries are not treated as proxy operations.
    session->sessSetBool(74, 0);

    // The names of a case-insensitive file space are upper-cased where the
    // verb asks for it, and only there.
    spec->bIsFSCaseSensitive = 0;
    q = sendOne([&] { return cuBackDel(session, spec, 1, 4); });
    // The pointer belongs to the verb in q and is read before q is assigned again.
    const uint8_t *hl = cuGetVcharData(q.data(), 9, BACK_DEL_VAR_AREA, &n);
    EXPECT_EQ(Bytes(hl, hl + n), textBytes("/HOME/USER/"));
    // Same spec, same setting, but BackUpd keeps the names as written. The null owner and null
    // information of length 0 are accepted here.
    q = sendOne([&] { return cuBackUpd(session, spec, 1, 4, nullptr, nullptr, 0, 0); });
    hl = cuGetVcharData(q.data(), 9, BACK_UPD_VAR_AREA, &n);
    EXPECT_EQ(Bytes(hl, hl + n), textBytes("/home/user/"));
    spec->bIsFSCaseSensitive = 1;

    // Selective encoding keeps a wildcard that is not trailing.
    fmSetFileName(spec, "/*.c");
    // The last argument is the one that differs between the two queries: true leaves "*" as a
    // plain character, false turns it into 0x18.
    q = sendOne(
        [&] { return cuBackQry(session, nullptr, spec, 1, 3, 4, nullptr, 1, 0, &none, true); });
    const uint8_t *ll = cuGetVcharData(q.data(), 17, BACK_QRY_VAR_AREA, &n);
    EXPECT_EQ(Bytes(ll, ll + n), textBytes("*.c"));
    q = sendOne(
        [&] { return cuBackQry(session, nullptr, spec, 1, 3, 4, nullptr, 1, 0, &none, false); });
    ll = cuGetVcharData(q.data(), 17, BACK_QRY_VAR_AREA, &n);
    EXPECT_EQ(Bytes(ll, ll + n), (Bytes{0x18, '.', 'c'}));
}

// The high-level name of a query in a system-state file space: the part
// before the first "|" is lower-cased and the rest follows the file space's
// case; without "|" a name beginning with two backslashes is lower-cased.
// Any other file space only follows its case.  The sent name carries the
// delimiter the slash hack appends.
TEST_F(BackupVerbs, QueriesInSystemStateFileSpacesHaveTheirOwnCaseRule) {
    const char *systemState = "\\\\HOST\\SystemState\\NULL\\System State\\SystemState";
    // A row gives the file space, the high-level name and the case setting, then the name expected
    // in the verb. In the first row "\Writer A" before the bar is lowered, "|Comp B" is
    // upper-cased for the case-insensitive space, and "/" is appended: "\writer a|COMP B/".
    struct Case {
        const char *what, *fs, *hl;
        int caseSensitive;
        const char *sent;
    } cases[] = {
        {"bar: head lowered, tail upper", systemState, "\\Writer A|Comp B", 0,
         "\\writer a|COMP B/"},
        {"bar: tail keeps its case", systemState, "\\Writer A|Comp B", 1, "\\writer a|Comp B/"},
        {"two backslashes: lowered", systemState, "\\\\Srv\\Share", 0, "\\\\srv\\share/"},
        {"two backslashes, case-sensitive: lowered", systemState, "\\\\Srv\\Share", 1,
         "\\\\srv\\share/"},
        {"one backslash: upper", systemState, "\\Boot\\Files", 0, "\\BOOT\\FILES/"},
        {"other file space, two backslashes", "/fs1", "\\\\Srv\\Share", 0, "\\\\SRV\\SHARE/"},
        {"other file space, bar", "/fs1", "\\Writer A|Comp B", 0, "\\WRITER A|COMP B/"},
        {"other file space, case-sensitive", "/fs1", "\\Writer A|Comp B", 1,
         "\\Writer A|Comp B/"},
    };
    nfDate none{};
    giveFunctions(session, {15});
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // File space, path and case setting are assigned anew for every row, so no row depends on
        // the one before it.
        fmSetFileSpace(spec, c.fs);
        fmSetPathName(spec, c.hl);
        spec->bIsFSCaseSensitive = c.caseSensitive;
        uint16_t n = 0;
        Bytes q = sendOne(
            [&] { return cuBackQry(session, nullptr, spec, 1, 3, 4, nullptr, 1, 0, &none, false); });
        ASSERT_FALSE(q.empty());
        const uint8_t *hl = cuGetVcharData(q.data(), 13, BACK_QRY_VAR_AREA, &n);
        EXPECT_EQ(Bytes(hl, hl + n), textBytes(c.sent));
        // The third query form follows the same rule.
        q = sendOne([&] {
            return cuBackQryEnh(session, nullptr, spec, 1, 3, 4, nullptr, 1, 0, &none, 1, 0,
                                false);
        });
        ASSERT_FALSE(q.empty());
        // The enhanced form keeps the high-level name at offset 21 instead of 13 and has a
        // variable area of its own, so both numbers must change together.
        hl = cuGetVcharData(q.data(), 21, BACK_QRY_ENH3_VAR_AREA, &n);
        EXPECT_EQ(Bytes(hl, hl + n), textBytes(c.sent));
    }
}

// The normalized forms name domain, copy group and class from the session's
// policy set; ArchInsNorm names the policy set's default class for the
// class called DEFAULT when the server has function 31.
TEST_F(BackupVerbs, NormalizedFormsNameThePolicy) {
    using namespace wireitems;
    // Both classes carry the same two copy groups, one for backup and one for archive, so the name
    // found in a verb tells which kind was looked up.
    const Bytes groups = cat({item(4000, text(4010, "BACKUPGROUP")),
                              item(4001, text(4010, "ARCHIVEGROUP"))});
    peer.addPSQryResp(cat({text(2010, "STANDARD_DOM"), text(2020, "ACTIVE_PS"),
                           text(2040, "GOLD"), u32(2050, 3), u32(2060, 99), u16(2070, 30),
                           u16(2080, 365), item(3000, cat({text(3010, "GOLD"), u32(3020, 3), groups})),
                           item(3000, cat({text(3010, "SILVER"), u32(3020, 7), groups}))}));
    // The response and the EndTxn that closes it are queued before the query is sent, because the
    // answer is read inside psqSendQuery.
    peer.addEndTxn(1, 0);
    psqEnableQuery(session->policy);
    ASSERT_EQ(psqSendQuery(session->policy, session, nullptr), 0);

    giveFunctions(session, {15, 29});
    // Class 7 is SILVER while the default is GOLD with number 3, so the expected name can only
    // come from a lookup by number.
    Bytes v = sendOne([&] {
        return cuBackInsEnh(session, spec, 1, 7, 4, nullptr, kInfo.data(), uint32_t(kInfo.size()),
                            0, 2, nullptr, nullptr, false, nullptr, 0);
    });
    // Reads one text field of a verb. The start of the variable area differs from form to form, so
    // the caller supplies the one that fits.
    auto textAt = [&](const Bytes &verb, uint32_t field, uint32_t varArea) {
        uint16_t n = 0;
        const uint8_t *p = cuGetVcharData(verb.data(), field, varArea, &n);
        return std::string(p, p + n);
    };
    // Byte 2 holds the verb code. With at(), an empty result from a refused build throws instead
    // of reading past the end.
    ASSERT_EQ(v.at(2), vc::BackInsNormEnhanced);
    EXPECT_EQ(textAt(v, 13, BACK_INS_NORM_ENH_VAR_AREA), "STANDARD_DOM");
    EXPECT_EQ(textAt(v, 30, BACK_INS_NORM_ENH_VAR_AREA), "BACKUPGROUP");
    EXPECT_EQ(textAt(v, 34, BACK_INS_NORM_ENH_VAR_AREA), "SILVER");

    giveFunctions(session, {29});
    // The class number is the one thing that varies between the archive inserts below.
    auto arch = [&](uint32_t mc) {
        return sendOne([&] {
            return cuArchIns(session, spec, 1, mc, 4, nullptr, nullptr, kInfo.data(),
                             uint32_t(kInfo.size()), 0, 2);
        });
    };
    v = arch(7);
    ASSERT_EQ(v.at(2), vc::ArchInsNorm);
    EXPECT_EQ(textAt(v, 30, ARCH_INS_NORM0_VAR_AREA), "ARCHIVEGROUP");
    EXPECT_EQ(textAt(v, 34, ARCH_INS_NORM0_VAR_AREA), "SILVER");
    // The default class (number 3) is known as DEFAULT.
    EXPECT_EQ(textAt(arch(3), 34, ARCH_INS_NORM0_VAR_AREA), "DEFAULT");
    giveFunctions(session, {29, 31});
    // With function 31 the default class goes by its real name; the class that is not the default
    // reads SILVER either way.
    EXPECT_EQ(textAt(arch(3), 34, ARCH_INS_NORM0_VAR_AREA), "GOLD");
    EXPECT_EQ(textAt(arch(7), 34, ARCH_INS_NORM0_VAR_AREA), "SILVER");
}

} // namespace
