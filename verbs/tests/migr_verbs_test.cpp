// Space-management verbs by their bytes, their refusals, and the
// migrated-object, reconciliation, description and chunk query responses.
#include "verbs/migr_verbs.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

#include "fileio/file_spec.h"
#include "fileio/net_attrib.h"
#include "testing/peer/verb_builder.h"
#include "verbs/query_resp_verbs.h"
#include "verbs/tests/verb_fixtures.h"
#include "verbs/verb_fields.h"
#include "verbs/verb_table.h"

using namespace verbtest;
using vudpeer::VerbBuilder;

namespace {

// An external object id as the space-management layer makes them, its
// enciphered tail holding bytes a conversion would spoil.
Bytes sampleId() {
    // The sixteen bytes here and the twelve of the tail make up the 28 that an object id has
    // throughout these tests. The tail holds zeros, 0xFF and the ASCII codes of a star and a
    // question mark, so code that handled the id as a string or as a name pattern would cut or
    // change it.
    Bytes id = {1, 1, 2, 12, 0, 0, 0, 0, 0x7F, 0x00, 0x00, 0x01, 0x07, 0xEA, 0x0C, 0x11};
    const Bytes tail = {0x00, 0x0F, 0x42, 0x40, 0x18, 0x19, 0xA5, 0xFF, 0x00, 0x41, 0x2A, 0x3F};
    id.insert(id.end(), tail.begin(), tail.end());
    return id;
}

// Byte i is seed + 7i modulo 256, so seed 3 gives 3, 10, 17 and so on. As 7 is odd, no value comes
// twice within 256 bytes, and a block that is shifted, cut or repeated in a verb can't compare
// equal by chance.
Bytes pattern(size_t n, uint8_t seed) {
    Bytes b(n);
    for (size_t i = 0; i < n; i++)
        b[i] = uint8_t(seed + i * 7);
    return b;
}

class MigrVerbs : public BuilderFixture {};

// The expected verbs name the length of their fixed part first, then set fields at fixed offsets.
// A var field takes four bytes there, the offset of its data counted from the end of the fixed
// part and then the length, and its data goes behind what is already appended. The order of the
// var calls is therefore part of what is compared, and it isn't always the order of the fields.
TEST_F(MigrVerbs, EveryVerbByItsBytes) {
    const Bytes id = sampleId();
    const uint8_t *idp = id.data();
    const Bytes info = pattern(114, 3);
    const std::string alias = "/fs1/dir/file.dat.01"; // 20 bytes

    // The 28 fixed bytes and the 28 of the id come to 56, so the resize adds fifteen zeros. It
    // doesn't touch the header, which still declares 56, so the length in byte 1 has to be set by
    // hand.
    Bytes migrDel = VerbBuilder(vc::MigrDel, 28).u32(4, 7).var(8, id).bytes();
    migrDel.resize(71, 0); // declared 71, zeros behind the id
    migrDel[1] = 71;

    // Built apart from the table because absent strings still carry an offset: "/home/user/" is 11
    // bytes and "f" is one, so the running end is 12. Owner and description both point there with
    // length zero, and info then starts at the same 12. Plain var calls for the present fields
    // alone would leave these two offsets out.
    Bytes archNoOwner = VerbBuilder(vc::ArchMigr, 43)
                            .u32(4, 9)
                            .u8(8, SM_OBJ_FILE)
                            .var(9, textBytes("/home/user/"))
                            .var(13, textBytes("f"))
                            .u32(17, 4)
                            .u32(21, 3)
                            .u16(25, 12) // absent owner and description at the running end
                            .u16(29, 12)
                            .var(33, info)
                            .var(37, id)
                            .u8(41, SM_WAIT)
                            .u8(42, SM_NOWAIT)
                            .bytes();

    // The build functions capture the locals by reference and run later in the loop, while the
    // expected bytes are made as the table is initialised. The position of a case matters too,
    // since the length checks at the end pick cases by index.
    struct Case {
        const char *name;
        std::function<int()> build;
        Bytes expected;
    } cases[] = {
        {"MigrIns with alias and objInfo",
         [&] {
             // The size needs more than 32 bits, so a builder that cut it would send 5. The alias
             // stands before info in the data although its field comes after: id at 0, alias at
             // 28, info at 48. SM_WAIT goes out as 2 and SM_NOWAIT as 1, and using both shows a
             // swap of the two bytes.
             return cuMigrIns(session, 7, idp, 3, info.data(), 114, alias.c_str(), 0x100000005ull,
                              SM_WAIT, SM_NOWAIT);
         },
         VerbBuilder(vc::MigrIns, 50)
             .u32(4, 7)
             .var(8, id)
             .u32(12, 3)
             .var(20, textBytes(alias))
             .var(16, info)
             .u64(24, 0x100000005ull)
             .u8(32, 2)
             .u8(33, 1)
             .bytes()},
        {"MigrIns without alias",
         [&] {
             // A null alias sets nothing in the field at 20, not even an offset, unlike the absent
             // strings of ArchMigr. With no alias in between, info follows the id directly at data
             // offset 28.
             return cuMigrIns(session, 7, idp, 3, info.data(), 114, nullptr, 10, SM_WAIT, SM_WAIT);
         },
         VerbBuilder(vc::MigrIns, 50)
             .u32(4, 7)
             .var(8, id)
             .u32(12, 3)
             .var(16, info)
             .u64(24, 10)
             .u8(32, 2)
             .u8(33, 2)
             .bytes()},
        {"MigrUpd alias only",
         [&] {
             // The last argument is a bit mask that also goes into the verb at 12: 2 stands for
             // the alias. The info field at 14 stays unset, as its bit is missing and no info is
             // given.
             return cuMigrUpd(session, 7, idp, nullptr, 0, alias.c_str(), MIGR_UPD_ALIAS);
         },
         VerbBuilder(vc::MigrUpd, 38)
             .u32(4, 7)
             .var(8, id)
             .u16(12, 2)
             .var(18, textBytes(alias))
             .bytes()},
        {"MigrUpd both",
         [&] {
             // The mask 3 joins bit 1 for the info and bit 2 for the alias. As in MigrIns, the
             // alias data comes before the info data, against the order of their fields.
             return cuMigrUpd(session, 7, idp, info.data(), 114, alias.c_str(), 3);
         },
         VerbBuilder(vc::MigrUpd, 38)
             .u32(4, 7)
             .var(8, id)
             .u16(12, 3)
             .var(18, textBytes(alias))
             .var(14, info)
             .bytes()},
        {"MigrRebind", [&] { return cuMigrRebind(session, 7, idp, 44); },
         VerbBuilder(vc::MigrRebind, 32).u32(4, 7).var(8, id).u32(12, 44).bytes()},
        {"MigrDel", [&] { return cuMigrDel(session, 7, idp); }, migrDel},
        {"MigrQryAll",
         [&] { return cuMigrQryAll(session, 7, MIGR_STATE_INACTIVE, MIGR_ORDER_RESTORE); },
         VerbBuilder(vc::MigrQryAll, 26).u32(4, 7).u8(8, 2).u8(9, 1).bytes()},
        {"MigrQryItem", [&] { return cuMigrQryItem(session, idp, 1); },
         VerbBuilder(vc::MigrQryItem, 25).var(4, id).u8(8, 1).bytes()},
        {"MigrRtrv",
         [&] { return cuMigrRtrv(session, idp, SM_WAIT, MIGR_RTRV_CONFIRM_INTERVAL, 0); },
         VerbBuilder(vc::MigrRtrv, 30).var(4, id).u8(8, 2).u32(9, 0x80000).u8(13, 0).bytes()},
        {"MigrRtrvPartial beyond 4 GiB",
         [&] {
             // Offset and length each travel as two 32-bit halves with the high one first. An
             // offset of 4 GiB + 21 becomes 1 at 14 and 21 at 18, and the length 4096 becomes 0 at
             // 22 and 4096 at 26. An offset below 4 GiB wouldn't show a lost high half.
             return cuMigrRtrvPartial(session, idp, SM_WAIT, 0x80000, 1, (1ull << 32) + 21, 4096);
         },
         VerbBuilder(vc::MigrRtrvPartial, 46)
             .var(4, id)
             .u8(8, 2)
             .u32(9, 0x80000)
             .u8(13, 1)
             .u32(14, 1)
             .u32(18, 21)
             .u32(22, 0)
             .u32(26, 4096)
             .bytes()},
        {"ArchMigr without owner and description",
         [&] {
             // Null for the owner and an empty string for the description must give the same kind
             // of absent field. The file-space id 9 comes from the file specification, and the
             // arguments 3 and 4 are written in reverse: 4 at 17 and 3 at 21.
             return cuArchMigr(session, spec, SM_OBJ_FILE, 3, 4, nullptr, "", info.data(), 114, idp,
                               SM_WAIT, SM_NOWAIT);
         },
         archNoOwner},
        {"ArchMigr with owner and description",
         [&] {
             // With both strings present the later data moves up: owner at 12, description at 16,
             // info at 23 and id at 137. The wait arguments are swapped against the case before,
             // so neither byte can be a constant.
             return cuArchMigr(session, spec, SM_OBJ_DIR, 3, 4, "root", "monthly", info.data(), 114,
                               idp, SM_NOWAIT, SM_WAIT);
         },
         VerbBuilder(vc::ArchMigr, 43)
             .u32(4, 9)
             .u8(8, SM_OBJ_DIR)
             .var(9, textBytes("/home/user/"))
             .var(13, textBytes("f"))
             .u32(17, 4)
             .u32(21, 3)
             .var(25, textBytes("root"))
             .var(29, textBytes("monthly"))
             .var(33, info)
             .var(37, id)
             .u8(41, 1)
             .u8(42, 2)
             .bytes()},
        {"BackMigr",
         [&] {
             // BackMigr takes the file space and the names as arguments, not from a file
             // specification. The separator still moves from the start of the low-level name to
             // the end of the high-level one, so "/home/user" and "/f" go as "/home/user/" and
             // "f".
             return cuBackMigr(session, 7, SM_OBJ_FILE, "/home/user", "/f", 3, 4, "root", info.data(),
                               114, idp, SM_WAIT, SM_WAIT);
         },
         VerbBuilder(vc::BackMigr, 39)
             .u32(4, 7)
             .u8(8, 1)
             .var(9, textBytes("/home/user/"))
             .var(13, textBytes("f"))
             .u32(17, 4)
             .u32(21, 3)
             .var(25, textBytes("root"))
             .var(29, info)
             .var(33, id)
             .u8(37, 2)
             .u8(38, 2)
             .bytes()},
        {"BackUpdAttr id only, attribute length dropped",
         [&] {
             // Owner, info, token and the attribute length 77 are all passed, yet the mask 8
             // selects the id alone and the others must leave no trace. The id's data therefore
             // follows the two names at offset 12.
             return cuBackUpdAttr(session, 7, 1, "/home/user", "/f", 4, "root", info.data(), 114, idp,
                                  "tok", 77, BUA_EXT_OBJ_ID);
         },
         VerbBuilder(vc::BackUpdAttr, 43)
             .u32(4, 7)
             .u8(8, 1)
             .var(9, textBytes("/home/user/"))
             .var(13, textBytes("f"))
             .u32(17, 4)
             .u16(21, 8)
             .var(35, id)
             .bytes()},
        {"BackUpdAttr every field",
         [&] {
             // 0x1F sets five bits, for info, attribute length, owner, id and token. The 77 now
             // goes out at 27 as given, independent of the 114 bytes that info has. Here the data
             // follows the field order, with info ahead of the owner.
             return cuBackUpdAttr(session, 7, 2, "/home/user", "/f", 4, "root", info.data(), 114, idp,
                                  "tok", 77, 0x1F);
         },
         VerbBuilder(vc::BackUpdAttr, 43)
             .u32(4, 7)
             .u8(8, 2)
             .var(9, textBytes("/home/user/"))
             .var(13, textBytes("f"))
             .u32(17, 4)
             .u16(21, 0x1F)
             .var(23, info)
             .u32(27, 77)
             .var(31, textBytes("root"))
             .var(35, id)
             .var(39, textBytes("tok"))
             .bytes()},
    };
    // One session and one file specification serve all the cases, so a builder that changed either
    // would upset the cases after it. The trace puts the name of the case into a failure message,
    // which would otherwise show nothing but two byte strings.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(sendOne(c.build), c.expected);
    }

    // The lengths the layouts promise.
    EXPECT_EQ(cases[0].expected.size(), 212u);
    // These sums check the expected verbs, not the sent ones, so that an error made in both
    // builder and expectation can still show. Case 2 is the alias-only MigrUpd: 38 fixed, 28 for
    // the id and 20 for the alias. A case inserted higher up shifts these indexes.
    EXPECT_EQ(cases[2].expected.size(), 38u + 28 + 20);
    EXPECT_EQ(cases[4].expected.size(), 60u);
    EXPECT_EQ(cases[7].expected.size(), 53u);
    EXPECT_EQ(cases[8].expected.size(), 58u);
    EXPECT_EQ(cases[9].expected.size(), 74u);
}

// Besides zero ids and management classes, the list holds a null object id and a zero in the value
// that BackMigr and BackUpdAttr write at 17. The other arguments stay acceptable, so the refusal
// can be put down to the one under test.
TEST_F(MigrVerbs, ZeroIdsAndClassesAreRefusedWithoutSending) {
    const Bytes id = sampleId();
    const uint8_t *idp = id.data();
    // ArchMigr is the one call in the list that reads its file-space id from the specification, so
    // the zero has to be put there and not in an argument.
    fmSetfsID(spec, 0);
    std::function<int()> refused[] = {
        [&] { return cuMigrIns(session, 0, idp, 3, nullptr, 0, nullptr, 0, 2, 2); },
        [&] { return cuMigrIns(session, 7, idp, 0, nullptr, 0, nullptr, 0, 2, 2); },
        [&] { return cuMigrUpd(session, 0, idp, nullptr, 0, "a", 2); },
        [&] { return cuMigrRebind(session, 7, idp, 0); },
        [&] { return cuMigrDel(session, 0, idp); },
        [&] { return cuMigrQryAll(session, 0, 1, 0); },
        [&] { return cuMigrRtrv(session, nullptr, 2, 0, 0); },
        // The file specification has no file-space id yet.
        [&] { return cuArchMigr(session, spec, 1, 3, 4, nullptr, nullptr, nullptr, 0, idp, 2, 2); },
        [&] { return cuBackMigr(session, 7, 1, "/d", "/f", 3, 0, nullptr, nullptr, 0, idp, 2, 2); },
        [&] { return cuBackUpdAttr(session, 7, 1, "/d", "/f", 0, nullptr, nullptr, 0, idp, nullptr,
                                   0, 8); },
    };
    for (size_t i = 0; i < std::size(refused); i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(refused[i](), SM_RC_BAD_ARGUMENT);
    }
    // This has to stand before the send failure below, because that call gets as far as sending. A
    // return code alone wouldn't show that a refused verb stayed off the wire.
    EXPECT_TRUE(peer.sent.empty());

    // A send failure comes back unchanged.
    peer.failNextSend(-50);
    // The arguments are good here, so the call passes the checks and reaches the send that was
    // told to fail.
    EXPECT_EQ(cuMigrDel(session, 7, idp), -50);
}

// ---- Query responses -------------------------------------------------------------------

// An objInfo of the current form that carries the id in its dependent block.
Bytes objInfoWithId(const Bytes &id, uint64_t size) {
    // All fields not set below stay zero. The tests count on that: a bind state or a metadata flag
    // seen after parsing can't have been copied from these attributes.
    Attrib a{};
    a.os = ATTRIB_OS_UNIX;
    a.clientKind = 1;
    a.objSize = size;
    a.attrFlags = 1;
    a.build = ATTRIB_BUILD_LEVEL;
    a.mod = ATTRIB_MOD_LEVEL;
    a.dep.version = ATTRIBDEP_VERSION_CURRENT;
    a.dep.mode = 0100644;
    // Copies 28 bytes whatever the length of the vector, so the caller must pass a full id. The
    // 27-byte case further down shortens the id in the response and not this one.
    memcpy(a.dep._adu_sMigObjId, id.data(), 28);
    Bytes out(NETATTRIB_MAX_LEN);
    // The buffer starts at the largest length, since the encoder writes before its result is
    // known, and is then cut to the length it returns. Trailing zeros would otherwise count as
    // part of the info field.
    out.resize(AttribToObjInfo(out.data(), &a));
    return out;
}

// The five restore-order words lie at 17, 21, 25, 29 and 33; the first is 1, the last is 5, and
// the rest stay unset. The 5 at 13 is the management class number, the 3 at 37 the media class.
Bytes enh2Resp(const Bytes &id, const Bytes &info, const std::string &alias) {
    return VerbBuilder(vc::MigrQryRespEnhanced2, 69)
        .u32(4, 7)
        .var(8, id)
        .u32(13, 5)
        .u32(17, 1)
        .u32(33, 5)
        .u8(37, 3)
        .raw(38, Bytes{0x07, 0xEA, 1, 2, 3, 4, 5})
        .var(45, info)
        .var(49, textBytes(alias))
        .u8(53, 1)
        .bytes();
}

// The plain form has two restore-order words, at 17 and 21, and no alias field. It uses file space
// 8 where the enhanced form uses 7, which lets the test tell whose values it is looking at.
Bytes plainResp(const Bytes &id, const Bytes &info) {
    return VerbBuilder(vc::MigrQryResp, 57)
        .u32(4, 8)
        .var(8, id)
        .u32(13, 5)
        .u32(17, 1)
        .u32(21, 2)
        .raw(26, Bytes{0x07, 0xEA, 1, 2, 3, 4, 5})
        .var(33, info)
        .bytes();
}

class MigrResponses : public CannedFixture {
protected:
    // The results go into the members, so values of an earlier call stay until a later one
    // overwrites them. A test that calls this more than once has to clear whatever it wants to see
    // filled again.
    int next() {
        return cuGetMigrQryResp(session, &fsID, objId, alias, sizeof alias, &attrib, &server);
    }
    uint32_t fsID = 0;
    uint8_t objId[28] = {};
    char alias[64] = {};
    Attrib attrib{};
    ServerAttrib server{};
};

TEST_F(MigrResponses, BothFormsGiveTheObjectAndItsId) {
    const Bytes id = sampleId();
    const Bytes info = objInfoWithId(id, 5000);
    Bytes unreadable = info;
    unreadable[0] = 3; // a programming-interface short form: skipped
    // Four verbs are queued for three calls. The second call has to pass over the unreadable entry
    // and return the one after it.
    peer.addVerb(enh2Resp(id, info, "/fs1/a"));
    peer.addVerb(plainResp(id, unreadable));
    peer.addVerb(plainResp(id, info));
    peer.addEndTxn(1, 0);

    ASSERT_EQ(next(), 0);
    EXPECT_EQ(fsID, 7u);
    EXPECT_EQ(Bytes(objId, objId + 28), id);
    EXPECT_STREQ(alias, "/fs1/a");
    EXPECT_EQ(attrib.objSize, 5000u);
    EXPECT_EQ(attrib.mcNum, 5u);
    EXPECT_EQ(attrib.bindInfo & ATTRIB_BIND_STATE_MASK, ATTRIB_BIND_FROM_SERVER);
    EXPECT_EQ(attrib.dep.hasMetadata, 1);
    EXPECT_EQ(server.restoreOrder[0], 1u);
    EXPECT_EQ(server.restoreOrder[4], 5u);
    EXPECT_EQ(server.mediaClass, 3);
    EXPECT_EQ(server.insDate.month, 1);

    // Both responses carry the same id, so without this the value left by the first call would
    // satisfy the comparison below.
    memset(objId, 0, sizeof objId);
    ASSERT_EQ(next(), 0); // the unreadable one was skipped
    EXPECT_EQ(fsID, 8u);
    EXPECT_EQ(Bytes(objId, objId + 28), id);
    EXPECT_STREQ(alias, "");
    // The word at offset 17 lands in element 3 here, while in the enhanced form the same offset
    // fills element 0. The two words of the plain form are the last two of the five.
    EXPECT_EQ(server.restoreOrder[3], 1u);
    EXPECT_EQ(server.restoreOrder[4], 2u);
    // This is what proves the skip. Had the unreadable entry been handed out before, the readable
    // one, also of file space 8, would come now in place of the end.
    EXPECT_EQ(next(), CU_RC_END_OF_LIST);
}

TEST_F(MigrResponses, FaultsAreReportedNotTakenAsTheEnd) {
    const Bytes id = sampleId();
    const Bytes info = objInfoWithId(id, 1);
    Bytes otherId = id;
    // One bit in the last byte is enough, 0x3F becoming 0x3E, so a comparison that stopped at one
    // of the zeros inside the id would miss it.
    otherId[27] ^= 1;
    struct {
        const char *name;
        Bytes reply;
        int rc;
    } cases[] = {
        {"27-byte id", enh2Resp(Bytes(id.begin(), id.end() - 1), info, ""), 136},
        {"plain id differs from the attributes'", plainResp(otherId, info), 136},
        {"alias outside the verb",
         [&] {
             Bytes v = enh2Resp(id, info, "abc");
             v[51] = 0x7F; // offset of the alias far beyond the end
             return v;
         }(),
         136},
        {"abort with a reason", vudpeer::endTxnVerb(2, 17), 17},
        {"abort without a reason", vudpeer::endTxnVerb(2, 0), 136},
        {"a verb of another kind", shortVerb(uint8_t(vc::ConfirmResp), {1}), 136},
    };
    // One call must use up one reply, also when it reports a fault; otherwise the next case would
    // read the leftover. An abort gives its reason, 17 here, but reason 0 becomes 136, as a plain
    // zero would look like a good entry.
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        peer.addVerb(c.reply);
        EXPECT_EQ(next(), c.rc);
    }
}

TEST_F(MigrResponses, ChunkQueryAndItsAnswers) {
    uint8_t digest[20];
    for (int i = 0; i < 20; i++)
        digest[i] = uint8_t(0xA0 + i);
    // The digest runs from 0xA0 to 0xB3. Its data comes before the pool name although its field at
    // 23 lies behind the one at 15, and 27 + 20 + 5 gives the 52 bytes checked below.
    ASSERT_EQ(cuDedupChunkQry(session, digest, 20, 65536, "POOL1"), 0);
    const Bytes &q = peer.sent.back();
    EXPECT_EQ(q, VerbBuilder(vc::DedupChunkQry, 27)
                     .u8(12, 1)
                     .u16(13, 27)
                     .var(23, Bytes(digest, digest + 20))
                     .var(15, textBytes("POOL1"))
                     .u32(19, 65536)
                     .bytes());
    EXPECT_EQ(q.size(), 52u);

    // Length and digest are filled in whatever the found byte says. A negative answer thus holds
    // data that the parser could copy out by mistake, which the 0x55 filling would reveal.
    auto resp = [&](uint8_t found) {
        return VerbBuilder(vc::DedupChunkQryResp, 24)
            .u8(12, 1)
            .u16(13, 24)
            .u32(15, 4096)
            .var(19, Bytes(digest, digest + 20))
            .u8(23, found)
            .bytes();
    };
    uint8_t out[20];
    uint32_t length = 0;
    uint8_t found = 9;
    memset(out, 0x55, sizeof out);
    peer.addVerb(resp(0));
    EXPECT_EQ(cuGetDedupChunkQryResp(session, out, 20, &length, &found), 0);
    EXPECT_EQ(found, 0);
    EXPECT_EQ(out[0], 0x55);

    peer.addVerb(resp(1));
    EXPECT_EQ(cuGetDedupChunkQryResp(session, out, 20, &length, &found), 0);
    EXPECT_EQ(found, 1);
    EXPECT_EQ(length, 4096u);
    EXPECT_EQ(Bytes(out, out + 20), Bytes(digest, digest + 20));

    // Anything but a positive answer is "not found": the chunk goes again.
    struct {
        const char *name;
        Bytes reply;
    } const others[] = {
        {"EndTxn abort", vudpeer::endTxnVerb(2, 30)},
        {"EndTxn commit", vudpeer::endTxnVerb(1, 0)},
        {"ConfirmResp", shortVerb(uint8_t(vc::ConfirmResp), {1})},
    };
    // Found and the buffer are set again for each reply, since the call before left a zero in
    // found. Even an abort with reason 30 returns 0 here, so the caller learns of no failure, just
    // that the chunk isn't known.
    for (const auto &c : others) {
        SCOPED_TRACE(c.name);
        peer.addVerb(c.reply);
        found = 9;
        memset(out, 0x55, sizeof out);
        EXPECT_EQ(cuGetDedupChunkQryResp(session, out, 20, &length, &found), 0);
        EXPECT_EQ(found, 0);
        EXPECT_EQ(out[0], 0x55);
    }
    peer.addVerb(resp(1));
    // The digest has to fit whole: 20 bytes into 19 are refused and not shortened, although the
    // answer itself is positive.
    EXPECT_EQ(cuGetDedupChunkQryResp(session, out, 19, &length, &found), 136); // too small
    EXPECT_EQ(found, 0);
}

TEST_F(MigrResponses, ReconciliationEntries) {
    const Bytes id = sampleId();
    const Bytes info = objInfoWithId(id, 77);
    // The two forms agree up to offset 45. The enhanced one goes on with the object type, group
    // type, group object id, the last base restore-order word at 71 and a second info for the
    // base. The object id has different halves, 3 and 4, so that swapped words show.
    auto entry = [&](uint8_t action, bool enhanced, uint8_t groupType, uint8_t objType) {
        VerbBuilder v(enhanced ? vc::PITReconQryRespEnh : vc::PITReconQryResp,
                      enhanced ? 99 : 61);
        v.u8(4, action)
            .var(5, textBytes("/home/user/"))
            .var(9, textBytes("f"))
            .u64(13, 0x0000000300000004ull)
            .u32(21, 9)
            .u32(37, 10)
            .var(41, info);
        if (enhanced)
            v.u8(45, objType).u8(46, groupType).u64(47, 55).u32(71, 66).var(75, info);
        return v.bytes();
    };
    char hl[64], ll[64];
    Attrib base{};
    uint8_t action = 0, cs = 0;
    // Hides the fixture's next(), which reads migration responses; this one reads reconciliation
    // entries into the same attrib and server members.
    auto next = [&] {
        return cuGetPitReconQryResp(session, 7, hl, sizeof hl, ll, sizeof ll, &attrib, &base,
                                    &server, &action, 0, &cs, false);
    };

    peer.addVerb(entry(1, false, 0, 1));
    ASSERT_EQ(next(), 0);
    EXPECT_EQ(action, 1);
    // The parser undoes what the builders do to names: "/home/user/" and "f" come back as
    // "/home/user" and "/f".
    EXPECT_STREQ(hl, "/home/user");
    EXPECT_STREQ(ll, "/f");
    EXPECT_EQ(server.objId, 0x0000000300000004ull);
    EXPECT_EQ(server.restoreOrder[0], 9u);
    EXPECT_EQ(server.restoreOrder[4], 10u);
    // The entry does carry an info of size 77, so the zero shows that the action decides and not
    // the presence of the field.
    EXPECT_EQ(attrib.objSize, 0u); // no attributes with action 1

    peer.addVerb(entry(2, true, 1, 9)); // a delta with its base
    ASSERT_EQ(next(), 0);
    EXPECT_EQ(attrib.objSize, 77u);
    EXPECT_EQ(base.objSize, 77u);
    EXPECT_EQ(server.groupObjId, 55u);
    EXPECT_EQ(server.baseRestoreOrder[4], 66u);
    EXPECT_EQ(cs, 1);

    peer.addEndTxn(1, 0);
    EXPECT_EQ(next(), CU_RC_END_OF_LIST);
}

TEST_F(MigrResponses, DescriptionsAndRefusedConfirmations) {
    auto desc = VerbBuilder(vc::ArchDescQryResp, 44)
                    .var(4, textBytes("monthly"))
                    .var(8, textBytes("/fs1"))
                    .u32(12, 7)
                    .var(16, textBytes("root"))
                    .raw(20, Bytes{0x07, 0xEA, 3, 4, 5, 6, 7})
                    .u8(27, 2)
                    .bytes();
    char d[32], fs[32], owner[32];
    uint32_t fsId = 0;
    nfDate date{};
    uint8_t version = 0, cs = 9;
    // The flag tells the call how to answer a Confirm that arrives in the stream. It has no
    // bearing on an ordinary description.
    auto next = [&](int accept) {
        return cuGetArchDescQryResp(session, d, sizeof d, fs, sizeof fs, &fsId, owner,
                                    sizeof owner, &date, &version, accept, &cs);
    };
    peer.addVerb(desc);
    ASSERT_EQ(next(1), 0);
    EXPECT_STREQ(d, "monthly");
    EXPECT_STREQ(fs, "/fs1");
    EXPECT_STREQ(owner, "root");
    EXPECT_EQ(fsId, 7u);
    EXPECT_EQ(date.month, 3);
    EXPECT_EQ(version, 2);
    EXPECT_EQ(cs, 0);

    for (int accept : {0, 1}) {
        SCOPED_TRACE(accept);
        // Both verbs are queued first because a single call reads the Confirm, answers it and goes
        // on to the EndTxn. The EndTxn is the same commit in both rounds, so the different result
        // comes from the answer alone. One left unread by the refused round would end the next
        // round before its Confirm was seen.
        peer.addVerb(headerOnly(vc::Confirm));
        peer.addEndTxn(1, 0);
        EXPECT_EQ(next(accept), accept ? CU_RC_END_OF_LIST : CU_RC_CONFIRM_WAS_REFUSED);
        // The Confirm was answered.
        EXPECT_EQ(peer.sent.back(), shortVerb(uint8_t(vc::ConfirmResp), {uint8_t(accept ? 1 : 2)}));
    }
}

} // namespace
