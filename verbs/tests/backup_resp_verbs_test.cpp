// Backup and archive query responses, for the file client and for the
// programming interface.
#include "verbs/backup_resp_verbs.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "fileio/net_attrib.h"
#include "foundation/guarded_memory.h"
#include "messages/trace.h"
#include "session/tests/logged_test_dir.h"
#include "testing/peer/verb_builder.h"
#include "verbs/query_resp_verbs.h"
#include "verbs/tests/verb_fixtures.h"
#include "verbs/verb_fields.h"
#include "verbs/verb_table.h"

using namespace verbtest;
using vudpeer::VerbBuilder;

namespace {

// The first two bytes are the year, high byte first: 7 * 256 + 234 = 2026. The remaining five run
// from month to second.
const Bytes kDate = {0x07, 0xEA, 6, 7, 8, 9, 10};

// Builds the same object in the form asked for. The fields up to the object id at offset 29 are
// common to the forms, and the rest depends on the code.
Bytes backResp(uint32_t code, const Bytes &info) {
    const bool plain = code == vc::BackQryResp;
    VerbBuilder v(code, plain ? 66 : code == vc::BackQryRespEnhanced2 ? 94 : 131);
    v.u32(4, 9)
        .u8(8, 1)
        .var(9, textBytes("/home/"))
        .var(13, textBytes("f.txt"))
        .u32(17, 4)
        .u32(21, 3)
        .var(25, textBytes("root"))
        .u64(29, 0x0000000100000002ull);
    // The plain form has two restore-order numbers, at 37 and 41, where the others have five, from
    // 37 to 53. Three more numbers of four bytes shift what follows by 12: the media class from 45
    // to 57, the first date from 47 to 59 and the object information from 62 to 74.
    if (plain)
        v.u32(37, 7).u32(41, 8).u8(45, 2).u8(46, 1).raw(47, kDate).raw(54, kDate).var(62, info);
    else
        v.u32(37, 1).u32(53, 5).u8(57, 2).u8(58, 1).raw(59, kDate).raw(66, kDate).var(74, info);
    return v.bytes();
}

// A delta with its base, group information of 20 bytes.
Bytes enh3Delta(const Bytes &info, const Bytes &baseInfo) {
    // An entry takes nine bytes: a type, then the high and low half of an id. Twenty bytes
    // therefore hold two entries, type 1 with halves 1 and 2 and type 4 with halves 3 and 4, and
    // the two 0xFF bytes left over must not become a third.
    Bytes groups = {1, 0, 0, 0, 1, 0, 0, 0, 2, 4, 0, 0, 0, 3, 0, 0, 0, 4, 0xFF, 0xFF};
    return VerbBuilder(vc::BackQryRespEnhanced3, 131)
        .u32(4, 9)
        .u8(8, 9)
        .var(9, textBytes("/home/"))
        .var(13, textBytes("f.txt"))
        .u32(17, 4)
        .u32(21, 3)
        .u64(29, 11)
        .raw(59, kDate)
        .var(74, info)
        .u8(78, 1)
        .u64(79, 0x0000000A0000000Bull)
        .u32(103, 66)
        .var(107, baseInfo)
        .u8(111, 2)
        .var(113, groups)
        .bytes();
}

class BackupResponses : public CannedFixture {
protected:
    // Reads the next object into the fixture's members, which successive calls overwrite. By
    // default nothing extra is requested; a test that wants the media class, group information or
    // dependent bytes passes its own structure.
    int next(const backQryExtra &extra = {}) {
        return cuGetBackQryResp(session, &fsID, hl, sizeof hl, ll, sizeof ll, &attrib, &base, &sa,
                                0, extra);
    }
    uint32_t fsID = 0;
    char hl[64] = {}, ll[64] = {};
    Attrib attrib{}, base{};
    ServerAttrib sa{};
};

// With the catalogue and the error log open: a skipped object, a query the
// server ends with a reason and an unexpected verb reach the log by number.
class BackupResponsesLogged : public BackupResponses, public sesstest::LoggedTestDir {
protected:
    void SetUp() override {
        // The logs open before the session fixture is set up and close after it is taken down, so
        // messages from either step still find them open. If they cannot be opened, the assertion
        // leaves SetUp and the test body does not run.
        ASSERT_NO_FATAL_FAILURE(openLogs("/tmp/backup_resp_XXXXXX", "VERBINFO"));
        BackupResponses::SetUp();
    }
    void TearDown() override {
        BackupResponses::TearDown();
        closeLogs();
    }
};

TEST_F(BackupResponsesLogged, FailuresReachTheLog) {
    Bytes unreadable = objInfo(1, 10);
    // Changing the first byte to 4 makes the object information unreadable for this client; the
    // other bytes stay as objInfo made them.
    unreadable[0] = 4;
    peer.addVerb(backResp(vc::BackQryResp, unreadable)); // skipped
    peer.addVerb(backResp(vc::BackQryResp, objInfo(1, 10)));
    peer.addEndTxn(2, 5);
    // A verb that does not belong in a query response yields CU_RC_INVALID_FIELD. It is consumed,
    // so the following call goes on with the EndTxn behind it.
    peer.addVerb(VerbBuilder(vc::MigrDel, 28).bytes());
    peer.addEndTxn(2, 2);
    // This one call reads two verbs: it logs and skips the unreadable object and returns the next.
    // That is why five queued verbs are used up by four calls.
    ASSERT_EQ(next(), 0);
    EXPECT_EQ(next(), 5);
    EXPECT_EQ(next(), CU_RC_INVALID_FIELD);
    EXPECT_EQ(next(), 2);
    const std::string log = errorLog();
    for (const char *text :
         {"backup object in file space 9, '/home' '/f.txt', are in a form this client cannot read",
          "cuGetBackQryResp: The server ended the query, reason 5.",
          "cuGetBackQryResp: Out of sequence verb received instead of a query response: code 0x33."})
        EXPECT_NE(log.find(text), std::string::npos) << text << "\n" << log;
    // The end of a list without a match (reason 2) is no failure.
    EXPECT_EQ(log.find("reason 2"), std::string::npos) << log;
}

// One queue mixes the plain and the second enhanced form, since the reader picks the layout from
// the code of the verb. The two EndTxn verbs at the end separate a normal end from an end with a
// reason.
TEST_F(BackupResponses, FileClientReadsEveryForm) {
    Bytes unreadable = objInfo(1, 10);
    unreadable[0] = 4;
    peer.addVerb(backResp(vc::BackQryResp, unreadable)); // skipped
    peer.addVerb(backResp(vc::BackQryResp, objInfo(1, 10)));
    peer.addVerb(backResp(vc::BackQryRespEnhanced2, objInfo(1, 20)));
    peer.addEndTxn(1, 0);
    peer.addEndTxn(2, 2);

    // The start value 9 differs from the 2 in the verb, so the check below shows that the media
    // class was really stored.
    uint8_t media = 9;
    backQryExtra extra{};
    extra.mediaClass = &media;
    ASSERT_EQ(next(extra), 0);
    EXPECT_EQ(fsID, 9u);
    // The separator goes back to the front of the file name: "/home/" and "f.txt" are returned as
    // "/home" and "/f.txt".
    EXPECT_STREQ(hl, "/home");
    EXPECT_STREQ(ll, "/f.txt");
    EXPECT_EQ(attrib.objSize, 10u);
    EXPECT_EQ(attrib.mcNum, 3u);
    EXPECT_EQ(attrib.cgNum, 4u);
    EXPECT_EQ(attrib.insDate.month, 6);
    EXPECT_EQ(sa.objId, 0x0000000100000002ull);
    // The two numbers of the plain form land in the last two of the five places, 7 in place 3 and
    // 8 in place 4. Place 2 reads zero.
    EXPECT_EQ(sa.restoreOrder[2], 0u);
    EXPECT_EQ(sa.restoreOrder[3], 7u);
    EXPECT_EQ(sa.restoreOrder[4], 8u);
    EXPECT_EQ(media, 2);
    ASSERT_EQ(next(), 0);
    EXPECT_EQ(attrib.objSize, 20u);
    // The second enhanced form fills the places directly: offset 37 goes to place 0 and offset 53
    // to place 4.
    EXPECT_EQ(sa.restoreOrder[0], 1u);
    EXPECT_EQ(sa.restoreOrder[4], 5u);
    // A commit with reason 0 is reported as CU_RC_END_OF_LIST, whereas the abort after it returns
    // its reason, 2.
    EXPECT_EQ(next(), CU_RC_END_OF_LIST);
    EXPECT_EQ(attrib.objSize, 0u); // cleared
    EXPECT_EQ(next(), 2);
}

TEST_F(BackupResponses, DeltaBaseGroupsAndDependentBytes) {
    const Bytes info = objInfo(1, 30), baseInfo = objInfo(1, 40);
    giveFunctions(session, {29});
    uint8_t leader = 0;
    uint8_t dep[114];
    // The length works in both directions: on entry it tells the reader how much room there is,
    // and on return it holds the number of bytes copied.
    int16_t depLength = sizeof dep;
    backQryExtra extra{};
    extra.groupLeader = &leader;
    extra.wantGroupInfo = true;
    extra.depAttrs = dep;
    extra.depAttrsLength = &depLength;

    peer.addVerb(enh3Delta(info, baseInfo));
    ASSERT_EQ(next(extra), 0);
    EXPECT_EQ(base.objSize, 40u);
    // The verb gives class numbers only for the object itself, and the base receives the same
    // ones.
    EXPECT_EQ(base.mcNum, 3u);
    EXPECT_EQ(base.cgNum, 4u);
    nfDate lowest;
    dateSetMinusInfinite(&lowest);
    // No insert date for the base is sent, so the reader sets it to the lowest date instead of
    // leaving an old value there.
    EXPECT_EQ(dateCmp(&base.insDate, &lowest), 0);
    EXPECT_EQ(sa.groupObjId, 0x0000000A0000000Bull);
    EXPECT_EQ(sa.baseRestoreOrder[4], 66u);
    EXPECT_EQ(leader, 2);
    ASSERT_EQ(sa.groupInfoCount, 2);
    EXPECT_EQ(sa.groupInfo[1].groupType, 4);
    EXPECT_EQ(sa.groupInfo[1].groupId, 0x0000000300000004ull);
    EXPECT_EQ(depLength, 114);
    // The dependent bytes start 22 bytes into the object information, and 114 of them are copied.
    EXPECT_EQ(0, memcmp(dep, info.data() + 22, 114));
    // The reader allocates the group array and the caller has to free it. This must happen before
    // the next call, which overwrites the pointer in sa.
    VUD_FREE(sa.groupInfo);

    // Without capability 29 (or unasked) no group information.
    giveFunctions(session, {});
    peer.addVerb(enh3Delta(info, baseInfo));
    ASSERT_EQ(next(extra), 0);
    EXPECT_EQ(sa.groupInfo, nullptr);

    // One byte too few for the dependent bytes.
    depLength = 113;
    peer.addVerb(enh3Delta(info, baseInfo));
    EXPECT_EQ(next(extra), 136);

    // An unreadable base skips the whole object.
    Bytes badBase = baseInfo;
    badBase[0] = 0;
    peer.addVerb(enh3Delta(info, badBase));
    peer.addEndTxn(1, 0);
    // The object's own information is intact here, and still the object is not returned. The
    // reader goes straight on to the EndTxn.
    EXPECT_EQ(next(), CU_RC_END_OF_LIST);
}

TEST_F(BackupResponses, ActiveAndArchiveResponses) {
    peer.addVerb(VerbBuilder(vc::BackActiveQryResp, 36)
                     .var(4, textBytes("/a/"))
                     .var(8, textBytes("b"))
                     .u32(12, 4)
                     .u32(16, 3)
                     .raw(24, kDate)
                     .var(32, objInfo(1, 50))
                     .bytes());
    // The active form carries no file-space number, so the caller's 77 has to survive the call.
    // The media class and the object id are different: they are set to zero.
    fsID = 77;
    uint8_t media = 9;
    backQryExtra extra{};
    extra.mediaClass = &media;
    ASSERT_EQ(next(extra), 0);
    EXPECT_EQ(fsID, 77u);
    EXPECT_EQ(media, 0);
    EXPECT_EQ(attrib.objSize, 50u);
    EXPECT_EQ(attrib.insDate.day, 7);
    EXPECT_EQ(sa.objId, 0u);

    peer.addVerb(VerbBuilder(vc::ArchQryResp, 69)
                     .u32(4, 9)
                     .u8(8, 1)
                     .var(9, textBytes("/a/"))
                     .var(13, textBytes("b"))
                     .u32(17, 4)
                     .u32(21, 3)
                     .u32(37, 5)
                     .u32(41, 6)
                     .raw(46, kDate)
                     .var(60, textBytes("monthly"))
                     .var(65, objInfo(1, 60))
                     .bytes());
    // As with backups, the enhanced form has 12 bytes more before the insert date, which moves
    // from 46 to 58. It also adds the two bytes at 81 and 82, returned as retentionInitiated and
    // objHeld.
    peer.addVerb(VerbBuilder(vc::ArchQryRespEnhanced2, 97)
                     .u32(4, 9)
                     .var(9, textBytes("/a/"))
                     .var(13, textBytes("c"))
                     .raw(58, kDate)
                     .var(77, objInfo(1, 70))
                     .u8(81, 2)
                     .u8(82, 1)
                     .bytes());
    // An unexpected verb gives 136 from the archive reader, not the CU_RC_INVALID_FIELD that the
    // backup reader returns.
    peer.addVerb(shortVerb(uint8_t(vc::ConfirmResp), {1}));
    char descr[32];
    ASSERT_EQ(cuGetArchQryResp(session, &fsID, hl, sizeof hl, ll, sizeof ll, &attrib, &sa, descr,
                               sizeof descr, 0, nullptr),
              0);
    EXPECT_EQ(sa.objState, 1);
    EXPECT_EQ(sa.restoreOrder[3], 5u);
    EXPECT_EQ(sa.restoreOrder[4], 6u);
    EXPECT_STREQ(descr, "monthly");
    EXPECT_EQ(attrib.objSize, 60u);
    ASSERT_EQ(cuGetArchQryResp(session, &fsID, hl, sizeof hl, ll, sizeof ll, &attrib, &sa, descr,
                               sizeof descr, 0, nullptr),
              0);
    EXPECT_EQ(sa.retentionInitiated, 2);
    EXPECT_EQ(sa.objHeld, 1);
    EXPECT_STREQ(ll, "/c");
    EXPECT_EQ(cuGetArchQryResp(session, &fsID, hl, sizeof hl, ll, sizeof ll, &attrib, &sa, descr,
                               sizeof descr, 0, nullptr),
              136);
}

TEST_F(BackupResponses, ProgrammingInterfaceTakesOneVerbAndReports122) {
    peer.addVerb(backResp(vc::BackQryResp, objInfo(1, 10)));
    // The two objects differ in the first argument of objInfo: 1 leads to the result 122 and 2 is
    // accepted.
    peer.addVerb(backResp(vc::BackQryRespEnhanced2, objInfo(2, 20)));
    peer.addEndTxn(1, 0);
    uint8_t buffer[200];
    // The caller provides the buffer for the object information and states its size; the length
    // actually used comes back in objInfoLength.
    ApiReturnAttrib ret{};
    ret.objInfo = buffer;
    ret.objInfoSize = sizeof buffer;
    ApiQueryResp resp{};
    // Unlike the reader for the file client, this one does not go on to the next object by itself.
    // It uses up one verb, reports 122 and has already filled in the owner, so the caller decides
    // whether to call again.
    EXPECT_EQ(apicuGetBackQryResp(session, &fsID, hl, sizeof hl, ll, sizeof ll, &ret, &sa, &resp,
                                  0, nullptr, nullptr, nullptr, false),
              122);
    EXPECT_STREQ(resp.owner, "root");
    ASSERT_EQ(apicuGetBackQryResp(session, &fsID, hl, sizeof hl, ll, sizeof ll, &ret, &sa, &resp,
                                  0, nullptr, nullptr, nullptr, false),
              0);
    EXPECT_EQ(resp.sizeEstimate, 20u);
    EXPECT_EQ(resp.mcNum, 3u);
    // Only the low three bits are compared; the test makes no statement about the others.
    EXPECT_EQ(resp.bindInfo & 7, 3);
    EXPECT_EQ(ret.objInfoLength, 114);
    EXPECT_EQ(apicuGetBackQryResp(session, &fsID, hl, sizeof hl, ll, sizeof ll, &ret, &sa, &resp,
                                  0, nullptr, nullptr, nullptr, false),
              CU_RC_END_OF_LIST);
}

} // namespace

namespace {

// A file (object type 1) or another object in BackQryRespEnhanced3 or
// BackQryRespEnhanced2, inserted on kDate (2026-06-07 08:09:10).
Bytes namedResp(uint32_t code, const std::string &ll, uint8_t objType) {
    // The forms differ in the size of the fixed part, 131 or 94 bytes, while the fields set here
    // have the same offsets in both.
    const bool enh3 = code == vc::BackQryRespEnhanced3;
    return VerbBuilder(code, enh3 ? 131 : 94)
        .u32(4, 9)
        .u8(8, objType)
        .var(9, textBytes("/home/"))
        .var(13, textBytes(ll))
        .u32(17, 4)
        .u32(21, 3)
        .u64(29, 11)
        .raw(59, kDate)
        .raw(66, kDate)
        .var(74, objInfo(1, 10))
        .bytes();
}

class AllVersions : public CannedFixture {
protected:
    void SetUp() override {
        CannedFixture::SetUp();
        // The flag is global, so it is saved here and restored in TearDown, which also runs after
        // a failed assertion. Other tests then see their usual setting.
        saved = TEST_GETALLVERSIONS.set;
    }
    void TearDown() override {
        TEST_GETALLVERSIONS.set = saved;
        CannedFixture::TearDown();
    }
    // The low-level name of the next object, or "rc <n>".
    std::string nextName() {
        // The buffers exceed the 511 characters a renamed version can reach in these tests, so a
        // cut seen in the result comes from the renaming and not from a lack of room.
        uint32_t fsID = 0;
        char hl[600] = {}, ll[600] = {};
        Attrib attrib{}, base{};
        ServerAttrib sa{};
        int rc = cuGetBackQryResp(session, &fsID, hl, sizeof hl, ll, sizeof ll, &attrib, &base,
                                  &sa, 0, backQryExtra{});
        // Putting the return code into the same string lets one comparison cover both the name and
        // a failure.
        return rc == 0 ? std::string(ll) : "rc " + std::to_string(rc);
    }
    int saved = 0;
};

// Under GETALLVERSIONS each file version of BackQryRespEnhanced3 is named
// after its insert date, the extension repeated after the date; other
// objects, older response forms and the flag off keep their names.
TEST_F(AllVersions, FileVersionsOfTheThirdFormAreNamedByTheirInsertDate) {
    TEST_GETALLVERSIONS.set = 1;
    peer.addVerb(namedResp(vc::BackQryRespEnhanced3, "f.txt", 1));
    peer.addVerb(namedResp(vc::BackQryRespEnhanced3, "noext", 1));
    peer.addVerb(namedResp(vc::BackQryRespEnhanced3, "a.b.tar", 1));
    // The name has an extension, but object type 2 is not a file, so it must come back without a
    // date.
    peer.addVerb(namedResp(vc::BackQryRespEnhanced3, "dir.d", 2));
    peer.addVerb(namedResp(vc::BackQryRespEnhanced2, "f.txt", 1));
    peer.addEndTxn(2, 2);
    EXPECT_EQ(nextName(), "/f.txt-SM[20260607080910].txt");
    EXPECT_EQ(nextName(), "/noext-SM[20260607080910]");
    // The extension starts at the last dot: of "a.b.tar" only ".tar" is repeated. A name without a
    // dot gets just the date.
    EXPECT_EQ(nextName(), "/a.b.tar-SM[20260607080910].tar");
    EXPECT_EQ(nextName(), "/dir.d");
    EXPECT_EQ(nextName(), "/f.txt");
    EXPECT_EQ(nextName(), "rc 2");

    // The flag is consulted at each read, so clearing it affects the very next object in the same
    // session.
    TEST_GETALLVERSIONS.set = 0;
    peer.addVerb(namedResp(vc::BackQryRespEnhanced3, "f.txt", 1));
    EXPECT_EQ(nextName(), "/f.txt");
}

// A name whose new form would reach 512 characters (name, extension and 20)
// is cut to 489 less the extension, and "..." marks the cut.
TEST_F(AllVersions, ANameThatWouldReach512IsCut) {
    TEST_GETALLVERSIONS.set = 1;
    // The received name is "/" and the stem: 488 characters with ".dat"
    // reach 512, 487 stay below.
    const std::string longest(483, 'n'), shorter(482, 'n');
    peer.addVerb(namedResp(vc::BackQryRespEnhanced3, longest + ".dat", 1));
    peer.addVerb(namedResp(vc::BackQryRespEnhanced3, shorter + ".dat", 1));
    peer.addEndTxn(2, 2);
    std::string cut = nextName();
    // 485 characters of the name stay: the slash, the stem and the dot.
    EXPECT_EQ(cut, "/" + longest + "." + "...-SM[20260607080910].dat");
    // 489 - 4 = 485 characters are kept; three dots, 19 characters of date mark and four of
    // extension bring the name to 511.
    EXPECT_EQ(cut.size(), 511u);
    std::string whole = nextName();
    EXPECT_EQ(whole, "/" + shorter + ".dat-SM[20260607080910].dat");
    // Here nothing is removed: 487 + 19 + 4 = 510.
    EXPECT_EQ(whole.size(), 510u);
}

} // namespace
