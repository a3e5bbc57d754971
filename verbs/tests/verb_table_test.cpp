// The verb table: every verb by code and name, and lookups by code.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <utility>
#include <vector>

#include "messages/verb_dump.h"
#include "verbs/verb_table.h"

namespace {

// Checks the table that describes the verbs: its size, its names, lookup by code and the wire
// offsets of the fields. The table is walked up to the row with a null name, and a field list up
// to the entry of type 0. For the layout tests, fieldOffsets turns a row's list into pairs of name
// and offset, which are compared with literal offsets; the start of the variable area is compared
// on its own. Offsets count from the first byte of the verb, header included. The tests only read
// the table, so they can run in any order.
TEST(VerbTable, HoldsEveryVerbOnceByName) {
    unsigned rows = 0, shortHeader = 0;
    // insert reports false when the name is already in the set, so a repeated name fails and is
    // printed. Codes are not held to the same rule, because two names may share one, as
    // diQueryDTNFormatResp and TbBatchOp do.
    std::set<std::string> names;
    for (const verbTableEntry *row = verbTable; row->name != nullptr; row++) {
        rows++;
        EXPECT_TRUE(names.insert(row->name).second) << row->name;
        EXPECT_NE(row->code, 8u) << row->name; // 8 marks the extended header
        // Even a verb without fields needs a list, one with just the ending entry, because the
        // walks over the fields read f->type without testing the pointer first.
        EXPECT_NE(row->fields, nullptr) << row->name;
        // The code decides the header: 4 bytes below 0x100, 12 from there on. The variable area of
        // BeginTxn, 0x12, therefore cannot begin before byte 4, and that of DistDedupChunk, 0x600,
        // not before byte 12.
        uint32_t header = row->code < 0x100 ? 4 : 12;
        EXPECT_GE(row->varOffset, header) << row->name;
        if (row->code < 0x100)
            shortHeader++;
    }
    // Adding or removing a row means changing these numbers too: 130 short-header rows and 357
    // long ones make 487. verbTableRows has to agree with the walk, so a null-name row that stands
    // too early, or a constant that was not kept in step, fails here.
    EXPECT_EQ(rows, 487u);
    EXPECT_EQ(rows, verbTableRows);
    EXPECT_EQ(shortHeader, 130u);
    EXPECT_EQ(rows - shortHeader, 357u);
}

TEST(VerbTable, LookupByCode) {
    // The codes cover both header sizes, the two ends of the table and one code that two rows
    // share. Finding the last row shows that the search is not cut short.
    const struct {
        uint32_t code;
        const char *name;
    } cases[] = {
        {0x88, "ArchDel"},              // first row
        {0x65200, "NoQueryRestoreEnh"}, // last row
        {0x12, "BeginTxn"},
        {0x3C, "EndTxnEnhanced"},
        {0x09, "Confirm"},
        {0x56, "ConfirmRespNum"},
        {0x9A, "ObjectDel"},
        {0x2F400, "ObjRtrvEnhanced"},
        {0x600, "DistDedupChunk"},
        {0x10000, "GetVolumeInfo"},
        {0x1DE10, "diQueryVMInfo"},
        {0x30000, "CRC"},
        {0x87, "FSUpdEx"},
        {0x19000, "diQueryDTNFormatResp"}, // also TbBatchOp; the first row wins
    };
    for (const auto &c : cases) {
        // cuFindVerb gives the row and trVerbType only the name, and the two have to agree on each
        // code. The null check comes first because the name is read through the pointer.
        const verbTableEntry *row = cuFindVerb(c.code);
        ASSERT_NE(row, nullptr) << c.name;
        EXPECT_STREQ(row->name, c.name);
        EXPECT_STREQ(trVerbType(c.code), c.name);
    }
    // Both names stand for 0x19000, so a lookup can return only one of the rows. The order of the
    // table settles which: moving the TbBatchOp row above the other would change the name returned
    // for this code.
    EXPECT_EQ(vc::TbBatchOp, vc::diQueryDTNFormatResp);
    // A miss is a null row from cuFindVerb but a printable text from trVerbType, so a caller of
    // the first has to test for null before using the result. Code 8 counts as a miss because it
    // marks the extended header and is no verb itself.
    EXPECT_EQ(cuFindVerb(0x8), nullptr);
    EXPECT_EQ(cuFindVerb(0x12345), nullptr);
    EXPECT_STREQ(trVerbType(0x12345), "Unknown");
}

// Where each field of a row's list begins, by walking the list with the
// widths of the field types.
std::vector<std::pair<std::string, uint32_t>> fieldOffsets(const verbTableEntry &row) {
    // Each offset is noted before the field's width is added, so a pair tells where its field
    // starts. In IdentifyResp, version and charSet take one byte each at 4 and 5, and
    // serverDateTime takes 7 from byte 6, which puts serverName at 13. A list with no fields gives
    // an empty result.
    std::vector<std::pair<std::string, uint32_t>> out;
    // The first field follows the header directly; a wrong start would shift the offsets of the
    // whole row.
    uint32_t at = row.code < 0x100 ? 4 : 12;
    for (const verbFieldDesc *f = row.fields; f->type != 0; f++) {
        out.emplace_back(f->name, at);
        // A wrong width shows from the next field on, not in the field itself. For the last field
        // it does not show at all, as no offset follows it and the end of the walk is not
        // returned.
        switch (f->type) {
        case 1:
            at += 1;
            break;
        case 2:
            at += 2;
            break;
        case 4:
            at += 8;
            break;
        case 5:
            at += 7;
            break;
        case 9:
            at += 16;
            break;
        // Type 10 has no width of its own, so the entry states it in length. clientEncrKey is such
        // a field, with a length of 4.
        case 10:
            at += f->length;
            break;
        // A descriptor takes 4 bytes in the fixed part, two for the offset and two for the length
        // of data that lies in the variable area. It moves the walk on as far as a 32-bit number
        // does. A type without a case of its own also lands here and counts as 4 bytes.
        default: // numbers of 32 bits and the variable-field descriptors
            at += 4;
            break;
        }
    }
    return out;
}

// The identification and sign-on verbs: every field at its wire offset and
// the variable area where the verb's data begins, so that the trace prints
// them as they travel.
TEST(VerbTable, IdentifyAndSignOnVerbsByTheirLayout) {
    using Fields = std::vector<std::pair<std::string, uint32_t>>;
    // IdentifyResp and SAIdentifyResp are both held to this one list, so a layout change in just
    // one of the rows fails. funcMap is the last field and takes 16 bytes: 29 + 16 = 45, where the
    // variable area begins.
    const Fields identifyResp = {{"version", 4},     {"charSet", 5},     {"serverDateTime", 6},
                                 {"serverName", 13}, {"serverType", 17}, {"serverVer", 21},
                                 {"serverRel", 23},  {"serverLev", 25},  {"serverSubLev", 27},
                                 {"funcMap", 29}};
    // An empty list stands for a verb without fixed fields, whose variable area begins right after
    // the header at 4, as for Identify and Ping. The area can also begin well past the last field:
    // in SignOnAuthEx that field starts at 8 and the area at 32. varOffset is therefore stated for
    // each verb and not worked out from its fields.
    const struct {
        uint32_t code;
        uint32_t varOffset;
        Fields fields;
    } verbs[] = {
        {vc::Identify, 4, {}},
        {vc::IdentifyResp, 45, identifyResp},
        {vc::SAIdentifyResp, 45, identifyResp},
        {vc::SignOn,
         42,
         {{"version", 4},
          {"platform", 5},
          {"sessType", 9},
          {"idType", 10},
          {"id", 11},
          {"owner", 15},
          {"matchMethod", 19},
          {"language", 20},
          {"anyMatchChar", 24},
          {"exactMatchChar", 25},
          {"funcMap", 26}}},
        {vc::SignOnEnhanced,
         33,
         {{"clntVersion", 4},
          {"clntRelease", 6},
          {"clntLevel", 8},
          {"clntSubLevel", 10},
          {"clntOSLevel", 12},
          {"applType", 16},
          {"userid", 17},
          {"reqUseridAuths", 21},
          {"serverAffinityID", 23}}},
        {vc::SignOnEnhanced2,
         53,
         {{"version", 4},
          {"dataOffset", 6},
          {"clntVersion", 8},
          {"clntRelease", 10},
          {"clntLevel", 12},
          {"clntSubLevel", 14},
          {"clntOSLevel", 16},
          {"applType", 20},
          {"userid", 21},
          {"reqUseridAuths", 25},
          {"serverAffinityID", 27},
          {"tcpipName", 29},
          {"tcpipAddr", 33},
          {"guid", 37},
          {"procArchitecture", 41},
          {"clntOSName", 45},
          {"parentAffinityID", 49}}},
        {vc::SignOnResp,
         18,
         {{"platform", 4},
          {"resultCode", 8},
          {"regMethod", 9},
          {"compression", 10},
          {"encryption", 11},
          {"archDel", 12},
          {"backDel", 13},
          {"disasterBackDel", 14},
          {"authentication", 15},
          {"txnGroupLimit", 16}}},
        {vc::SignOnEResp,
         29,
         {{"resultCode", 4},
          {"eventVector", 5},
          {"commTimeout", 9},
          {"useridAuths", 13},
          {"serverAffinityID", 15},
          {"subfileBackup", 17},
          {"autofsrename", 18},
          {"protocol", 19},
          {"maxNumMP", 20},
          {"version", 22},
          {"dataOffset", 23},
          {"parentAffinityID", 25}}},
        {vc::SignOnAuth, 8, {{"authMsg", 4}}},
        {vc::SignOnAuthEx, 32, {{"authMsgNode", 4}, {"authMsgUserid", 8}}},
        {vc::AuthResult, 12, {{"lastAccess", 4}, {"resultCode", 11}}},
        {vc::AuthResultEx,
         44,
         {{"lastAccessNode", 4},
          {"lastAccessUserid", 11},
          {"resultCodeNode", 18},
          {"resultCodeUserid", 19},
          {"remoteClientSessKey", 20}}},
        {vc::VerUpd, 12, {{"oldVerifier", 4}, {"newVerifier", 8}}},
        {vc::SignOnAsAdmin, 20, {{"adminName", 4}, {"adminToken", 8}}},
        {vc::SignOnAsAdminResp, 16, {{"authority", 4}, {"authentication", 6}, {"resultCode", 7}}},
        {vc::Ping, 4, {}},
    };
    // A missing row ends the test, as the checks need its pointer. The code is printed in that
    // case because there is no row to take a name from; after that the row's name labels the
    // failures.
    for (const auto &v : verbs) {
        const verbTableEntry *row = cuFindVerb(v.code);
        ASSERT_NE(row, nullptr) << v.code;
        SCOPED_TRACE(row->name);
        EXPECT_EQ(row->varOffset, v.varOffset);
        // The pairs are compared in order, so a renamed, swapped, missing or extra field fails
        // just as a moved one does. Nothing is filtered out here: a reserved stretch in one of
        // these rows would have to appear in the expected list.
        EXPECT_EQ(fieldOffsets(*row), v.fields);
    }
}

// The object verbs (backup, archive, their query responses, file spaces,
// policy sets, authorization rules, proxy nodes): each named field where it
// travels, and the variable area; reserved stretches a list names are left
// out of the comparison.
TEST(VerbTable, ObjectVerbsByTheirLayout) {
    using Fields = std::vector<std::pair<std::string, uint32_t>>;
    // The first offset shows which header a verb has: FSUpdEx, code 0x87, starts its fields at 4,
    // FSQryEnhanced at 12. A value in Hi and Lo halves is two fields of 4 bytes with the Hi half
    // first, as in ArchDel, where versIdHi is at 4, versIdLo at 8 and the variable area at 12.
    const struct {
        uint32_t code;
        uint32_t varOffset;
        // The offsets of a verb do not carry over to its enhanced forms, which may insert fields
        // in the middle. ArchQryResp has two restore order fields and ArchQryRespEnhanced2 has
        // five, so mediaClass moves by 3 * 4 bytes from 45 to 57, and the dates after it move too.
        Fields fields;
    } verbs[] = {
        // clang-format off
        {vc::ArchDel, 12, {{"versIdHi", 4}, {"versIdLo", 8}}},
        {vc::ArchIns, 47, {{"fsID", 4}, {"objType", 8}, {"hl", 9}, {"ll", 13}, {"copyGroup", 17}, {"mgmtClass", 21}, {"owner", 25}, {"descr", 29}, {"objInfo", 33}, {"sizeEstimateHi", 37}, {"sizeEstimateLo", 41}, {"spaceWait", 45}, {"mountWait", 46}}},
        {vc::ArchMigr, 43, {{"fsID", 4}, {"objType", 8}, {"hl", 9}, {"ll", 13}, {"copyGroup", 17}, {"mgmtClass", 21}, {"owner", 25}, {"descr", 29}, {"objInfo", 33}, {"extObjId", 37}, {"spaceWait", 41}, {"mountWait", 42}}},
        {vc::ArchUpd, 26, {{"versIdHi", 4}, {"versIdLo", 8}, {"actionVector", 12}, {"owner", 14}, {"objInfo", 18}, {"descr", 22}}},
        {vc::BackDel, 21, {{"fsID", 4}, {"objType", 8}, {"hl", 9}, {"ll", 13}, {"copyGroup", 17}}},
        {vc::BackIns, 43, {{"fsID", 4}, {"objType", 8}, {"hl", 9}, {"ll", 13}, {"copyGroup", 17}, {"mgmtClass", 21}, {"owner", 25}, {"objInfo", 29}, {"sizeEstimateHi", 33}, {"sizeEstimateLo", 37}, {"spaceWait", 41}, {"mountWait", 42}}},
        {vc::BackInsEnhanced, 79, {{"fsID", 4}, {"objType", 8}, {"hl", 9}, {"ll", 13}, {"copyGroup", 17}, {"mgmtClass", 21}, {"owner", 25}, {"objInfo", 29}, {"sizeEstimateHi", 33}, {"sizeEstimateLo", 37}, {"spaceWait", 41}, {"mountWait", 42}, {"recogToken", 43}, {"sendClientHdr", 47}, {"clientDataHdr", 48}}},
        {vc::BackMigr, 39, {{"fsID", 4}, {"objType", 8}, {"hl", 9}, {"ll", 13}, {"copyGroup", 17}, {"mgmtClass", 21}, {"owner", 25}, {"objInfo", 29}, {"extObjId", 33}, {"spaceWait", 37}, {"mountWait", 38}}},
        {vc::BackInsNorm, 66, {{"version", 4}, {"nodeName", 5}, {"platform", 9}, {"domainName", 13}, {"fsName", 17}, {"objType", 21}, {"hl", 22}, {"ll", 26}, {"copyGroupName", 30}, {"mgmtClassName", 34}, {"owner", 38}, {"objInfo", 42}, {"sizeEstimateHi", 46}, {"sizeEstimateLo", 50}, {"backupDate", 54}, {"spaceWait", 61}, {"mountWait", 62}}},
        {vc::BackInsNormEnhanced, 104, {{"version", 4}, {"nodeName", 5}, {"platform", 9}, {"domainName", 13}, {"fsName", 17}, {"objType", 21}, {"hl", 22}, {"ll", 26}, {"copyGroupName", 30}, {"mgmtClassName", 34}, {"owner", 38}, {"objInfo", 42}, {"sizeEstimateHi", 46}, {"sizeEstimateLo", 50}, {"backupDate", 54}, {"spaceWait", 61}, {"mountWait", 62}, {"groupType", 63}, {"groupObjIdHi", 64}, {"groupObjIdLo", 68}, {"objBackState", 72}, {"sendClientHdr", 73}, {"clientDataHdr", 74}, {"recogToken", 78}, {"clientEncrKey", 82}, {"bypassRecogToken", 86}}},
        {vc::BackRebind, 25, {{"fsID", 4}, {"objType", 8}, {"hl", 9}, {"ll", 13}, {"copyGroup", 17}, {"newMgmtClass", 21}}},
        {vc::BackUpd, 31, {{"fsID", 4}, {"objType", 8}, {"hl", 9}, {"ll", 13}, {"copyGroup", 17}, {"actionVector", 21}, {"owner", 23}, {"objInfo", 27}}},
        {vc::ArchInsNorm, 83, {{"version", 4}, {"nodeName", 5}, {"platform", 9}, {"domainName", 13}, {"fsName", 17}, {"objType", 21}, {"hl", 22}, {"ll", 26}, {"copyGroupName", 30}, {"mgmtClassName", 34}, {"owner", 38}, {"descr", 42}, {"objInfo", 46}, {"sizeEstimateHi", 50}, {"sizeEstimateLo", 54}, {"archiveDate", 58}, {"spaceWait", 65}, {"mountWait", 66}, {"clientEncrKey", 67}}},
        {vc::BackUpdAttr, 43, {{"fsID", 4}, {"objType", 8}, {"hl", 9}, {"ll", 13}, {"copyGroup", 17}, {"actionVector", 21}, {"objInfo", 23}, {"attrLength", 27}, {"owner", 31}, {"extObjId", 35}, {"extObjToken", 39}}},
        {vc::BackRename, 25, {{"fsID", 4}, {"objType", 8}, {"hl", 9}, {"ll", 13}, {"newhl", 17}, {"newll", 21}}},
        {vc::BackRenameEnhanced, 43, {{"version", 4}, {"fsID", 5}, {"objType", 9}, {"hl", 10}, {"ll", 14}, {"newhl", 18}, {"newll", 22}, {"merge", 26}, {"forceMerge", 27}}},
        {vc::ArchRename, 42, {{"version", 4}, {"fsID", 5}, {"objType", 9}, {"versIdHi", 10}, {"versIdLo", 14}, {"newhl", 18}, {"newll", 22}}},
        {vc::ArchQry, 67, {{"node", 4}, {"fsID", 8}, {"objType", 12}, {"hl", 13}, {"ll", 17}, {"copyGroup", 21}, {"mgmtClass", 25}, {"owner", 29}, {"ordering", 33}, {"insDateLowerBound", 34}, {"insDateUpperBound", 41}, {"expDateLowerBound", 48}, {"expDateUpperBound", 55}, {"descr", 62}, {"defunct", 66}}},
        {vc::ArchDescQry, 46, {{"node", 4}, {"descr", 8}, {"owner", 12}, {"insDateLowerBound", 16}, {"insDateUpperBound", 23}}},
        {vc::BackActiveQry, 9, {{"fsID", 4}, {"objType", 8}}},
        {vc::BackQry, 43, {{"node", 4}, {"fsID", 8}, {"objType", 12}, {"hl", 13}, {"ll", 17}, {"copyGroup", 21}, {"mgmtClass", 25}, {"owner", 29}, {"objState", 33}, {"defunct", 34}, {"ordering", 35}, {"pitRestDate", 36}}},
        {vc::PITReconQry, 44, {{"node", 4}, {"fsID", 8}, {"objType", 12}, {"action", 13}, {"fromDate", 14}, {"toDate", 21}}},
        {vc::BackQryGroups, 43, {{"version", 4}, {"node", 5}, {"fsID", 9}, {"owner", 13}, {"groupType", 17}, {"grpLeaderHi", 18}, {"grpLeaderLo", 22}, {"objType", 26}, {"hl", 27}, {"objState", 31}, {"tocSetToken", 32}}},
        {vc::FSAdd, 35, {{"fsName", 4}, {"fsType", 8}, {"fsInfo", 12}, {"dirDelimiter", 16}, {"codePage", 17}, {"occupancyHi", 19}, {"occupancyLo", 23}, {"capacityHi", 27}, {"capacityLo", 31}}},
        {vc::FSUpd, 39, {{"fsID", 4}, {"actionVector", 8}, {"fsName", 10}, {"fsType", 14}, {"fsInfo", 18}, {"dirDelimiter", 22}, {"occupancyHi", 23}, {"occupancyLo", 27}, {"capacityHi", 31}, {"capacityLo", 35}}},
        {vc::FSDel, 9, {{"fsID", 4}, {"repository", 8}}},
        {vc::FSQry, 12, {{"node", 4}, {"fsName", 8}}},
        {vc::FSQryResp, 53, {{"fsName", 4}, {"fsID", 8}, {"fsType", 12}, {"fsInfo", 16}, {"dirDelimiter", 20}, {"codePage", 21}, {"backStartDate", 23}, {"backCompleteDate", 30}, {"occupancyHi", 37}, {"occupancyLo", 41}, {"capacityHi", 45}, {"capacityLo", 49}}},
        {vc::FSQryRespEnhanced, 76, {{"fsName", 4}, {"fsID", 8}, {"fsType", 12}, {"fsInfo", 16}, {"dirDelimiter", 20}, {"codePage", 21}, {"backStartDate", 23}, {"backCompleteDate", 30}, {"occupancyHi", 37}, {"occupancyLo", 41}, {"capacityHi", 45}, {"capacityLo", 49}, {"incrImageDate", 53}, {"fsRenameState", 60}, {"deletionDate", 61}, {"maxPathLength", 68}, {"objectCount", 72}}},
        {vc::ArchQryResp, 69, {{"fsID", 4}, {"objType", 8}, {"hl", 9}, {"ll", 13}, {"copyGroup", 17}, {"mgmtClass", 21}, {"owner", 25}, {"versIdHi", 29}, {"versIdLo", 33}, {"restoreOrderHi", 37}, {"restoreOrderLo", 41}, {"mediaClass", 45}, {"insDate", 46}, {"expDate", 53}, {"descr", 60}, {"defunct", 64}, {"objInfo", 65}}},
        {vc::ArchQryRespEnhanced2, 97, {{"fsID", 4}, {"objType", 8}, {"hl", 9}, {"ll", 13}, {"copyGroup", 17}, {"mgmtClass", 21}, {"owner", 25}, {"versIdHi", 29}, {"versIdLo", 33}, {"restoreOrder1", 37}, {"restoreOrder2", 41}, {"restoreOrder3", 45}, {"restoreOrder4", 49}, {"restoreOrder5", 53}, {"mediaClass", 57}, {"insDate", 58}, {"expDate", 65}, {"descr", 72}, {"defunct", 76}, {"objInfo", 77}, {"retentionInitiated", 81}, {"objHeld", 82}}},
        {vc::ArchDescQryResp, 44, {{"descr", 4}, {"fsName", 8}, {"fsId", 12}, {"owner", 16}, {"insDate", 20}, {"descrVer", 27}, {"codePage", 28}}},
        {vc::AuthDef, 25, {{"repository", 4}, {"node", 5}, {"owner", 9}, {"fsId", 13}, {"hl", 17}, {"ll", 21}}},
        {vc::AuthDefEnhanced, 44, {{"repository", 4}, {"version", 5}, {"codePage", 6}, {"node", 8}, {"owner", 12}, {"fsId", 16}, {"hl", 20}, {"ll", 24}}},
        {vc::AuthDel, 8, {{"ruleNum", 4}}},
        {vc::AuthQryResp, 29, {{"ruleNum", 4}, {"repository", 8}, {"node", 9}, {"owner", 13}, {"fsId", 17}, {"hl", 21}, {"ll", 25}}},
        {vc::AuthQryRespEnhanced, 48, {{"version", 4}, {"ruleNum", 5}, {"repository", 9}, {"node", 10}, {"owner", 14}, {"codePage", 18}, {"fsId", 20}, {"hl", 24}, {"ll", 28}}},
        {vc::BackActiveQryResp, 36, {{"hl", 4}, {"ll", 8}, {"copyGroup", 12}, {"mgmtClass", 16}, {"owner", 20}, {"insDate", 24}, {"defunct", 31}, {"objInfo", 32}}},
        {vc::BackQryResp, 66, {{"fsID", 4}, {"objType", 8}, {"hl", 9}, {"ll", 13}, {"copyGroup", 17}, {"mgmtClass", 21}, {"owner", 25}, {"versIdHi", 29}, {"versIdLo", 33}, {"restoreOrderHi", 37}, {"restoreOrderLo", 41}, {"mediaClass", 45}, {"objState", 46}, {"insDate", 47}, {"expDate", 54}, {"defunct", 61}, {"objInfo", 62}}},
        {vc::BackQryRespEnhanced2, 94, {{"fsID", 4}, {"objType", 8}, {"hl", 9}, {"ll", 13}, {"copyGroup", 17}, {"mgmtClass", 21}, {"owner", 25}, {"versIdHi", 29}, {"versIdLo", 33}, {"restoreOrder1", 37}, {"restoreOrder2", 41}, {"restoreOrder3", 45}, {"restoreOrder4", 49}, {"restoreOrder5", 53}, {"mediaClass", 57}, {"objState", 58}, {"insDate", 59}, {"expDate", 66}, {"defunct", 73}, {"objInfo", 74}}},
        {vc::BackQryRespEnhanced3, 131, {{"fsID", 4}, {"objType", 8}, {"hl", 9}, {"ll", 13}, {"copyGroup", 17}, {"mgmtClass", 21}, {"owner", 25}, {"versIdHi", 29}, {"versIdLo", 33}, {"restoreOrder1", 37}, {"restoreOrder2", 41}, {"restoreOrder3", 45}, {"restoreOrder4", 49}, {"restoreOrder5", 53}, {"mediaClass", 57}, {"objState", 58}, {"insDate", 59}, {"expDate", 66}, {"defunct", 73}, {"objInfo", 74}, {"groupType", 78}, {"groupObjIdHi", 79}, {"groupObjIdLo", 83}, {"baseRestoreOrder1", 87}, {"baseRestoreOrder2", 91}, {"baseRestoreOrder3", 95}, {"baseRestoreOrder4", 99}, {"baseRestoreOrder5", 103}, {"baseObjInfo", 107}, {"isGroupLeader", 111}, {"tocStatus", 112}, {"groupInfo", 113}, {"objFlags", 117}}},
        {vc::PITReconQryResp, 61, {{"action", 4}, {"hl", 5}, {"ll", 9}, {"objIdHi", 13}, {"objIdLo", 17}, {"restoreOrder1", 21}, {"restoreOrder2", 25}, {"restoreOrder3", 29}, {"restoreOrder4", 33}, {"restoreOrder5", 37}, {"objInfo", 41}}},
        {vc::PITReconQryRespEnh, 99, {{"action", 4}, {"hl", 5}, {"ll", 9}, {"objIdHi", 13}, {"objIdLo", 17}, {"restoreOrder1", 21}, {"restoreOrder2", 25}, {"restoreOrder3", 29}, {"restoreOrder4", 33}, {"restoreOrder5", 37}, {"objInfo", 41}, {"objType", 45}, {"groupType", 46}, {"groupObjIdHi", 47}, {"groupObjIdLo", 51}, {"baseRestoreOrder1", 55}, {"baseRestoreOrder2", 59}, {"baseRestoreOrder3", 63}, {"baseRestoreOrder4", 67}, {"baseRestoreOrder5", 71}, {"baseObjInfo", 75}}},
        {vc::StreamMarker, 13, {{"type", 12}}},
        {vc::EndDataStream, 19, {{"version", 12}, {"dataOffset", 13}, {"MD5Value", 15}}},
        {vc::GroupHandler, 47, {{"action", 12}, {"groupType", 14}, {"version", 15}, {"leaderIdHi", 16}, {"leaderIdLo", 20}, {"objCount", 24}, {"objList", 28}}},
        {vc::BackQryEnhanced3, 80, {{"node", 12}, {"fsID", 16}, {"objType", 20}, {"hl", 21}, {"ll", 25}, {"copyGroup", 29}, {"mgmtClass", 33}, {"owner", 37}, {"objState", 41}, {"pitRestDate", 42}, {"versIdHi", 49}, {"versIdLo", 53}, {"groupType", 57}, {"defunct", 58}, {"ordering", 59}, {"tocSetToken", 60}}},
        {vc::DedupChunkQry, 27, {{"version", 12}, {"dataOffset", 13}, {"storagePoolName", 15}, {"chunkLength", 19}, {"SHAvalue", 23}}},
        {vc::DedupChunkQryResp, 28, {{"version", 12}, {"dataOffset", 13}, {"chunkLength", 15}, {"SHAvalue", 19}, {"found", 23}, {"storagePoolName", 24}}},
        {vc::FSUpdEx, 63, {{"fsID", 4}, {"actionVector", 8}, {"fsName", 10}, {"fsType", 14}, {"fsInfo", 18}, {"dirDelimiter", 22}, {"occupancyHi", 23}, {"occupancyLo", 27}, {"capacityHi", 31}, {"capacityLo", 35}, {"dateTimeStamp", 39}, {"dateTimeInGMT", 46}, {"maxPathLength", 47}, {"objectCount", 51}}},
        {vc::FSQryEnhanced, 41, {{"version", 12}, {"node", 13}, {"fsName", 17}, {"tocSetToken", 21}}},
        {vc::ProxyNodeBegin, 31, {{"proxBegVer", 12}, {"targetNode", 13}, {"platform", 17}, {"serverAffinityID", 21}}},
        {vc::ProxyNodeOpResp, 50, {{"verbVer", 12}, {"opType", 13}, {"opRc", 14}, {"nodeName", 16}, {"platform", 20}, {"compression", 24}, {"encryption", 25}, {"archDel", 26}, {"backDel", 27}, {"disasterBackDel", 28}, {"txnGroupLimit", 29}, {"subfileBackup", 31}, {"autofsrename", 32}, {"maxNumMP", 33}, {"protocol", 35}, {"eventVector", 36}, {"serverAffinityID", 40}, {"distDedup", 42}}},
        {vc::ProxyNodeEnd, 25, {{"proxEndVer", 12}}},
        {vc::ProxyNodeQry, 26, {{"proxQryVer", 12}, {"qryType", 13}, {"targetNode", 14}}},
        {vc::ProxyNodeQryResp, 48, {{"proxQryRVer", 12}, {"opRc", 13}, {"authTargetNode", 15}, {"peerTargetNode", 19}, {"hlAddress", 23}, {"llAddress", 27}, {"addrType", 31}}},
        {vc::RegisterCad, 38, {{"registerCadVer", 12}, {"hlAddress", 13}, {"llAddress", 17}, {"addrType", 21}}},
        {vc::RegisterCadResp, 33, {{"regCadRespVer", 12}, {"opRC", 13}}},
        {vc::ObjectSignal, 38, {{"version", 12}, {"signalType", 13}, {"versIdList", 14}}},
        // clang-format on
        {vc::AuthQry, 4, {}},
    };
    // AuthQry has no fields to compare, yet the check still runs for it: a named field added to
    // its row would make the two lists differ.
    for (const auto &v : verbs) {
        const verbTableEntry *row = cuFindVerb(v.code);
        ASSERT_NE(row, nullptr) << v.code;
        SCOPED_TRACE(row->name);
        // Bytes after the last named field show only in this comparison. In FSUpdEx, objectCount
        // starts at 51 but the variable area at 63, and a change in the stretch between them would
        // leave the named offsets as they are.
        EXPECT_EQ(row->varOffset, v.varOffset);
        // The offsets are worked out over the full list, and only then are the reserved entries
        // dropped. Dropping them earlier would pull the later fields forward by the reserved
        // width, and a correct row would fail.
        Fields named;
        for (const auto &f : fieldOffsets(*row))
            if (f.first != "reserved")
                named.push_back(f);
        EXPECT_EQ(named, v.fields);
    }
    // The client encryption key never reaches the trace: the lists show its
    // descriptor as four opaque bytes.
    for (uint32_t code : {vc::BackInsNormEnhanced, vc::ArchInsNorm}) {
        // Of the verbs laid out above, these two have a clientEncrKey. Nothing searches the table
        // for the name, so another verb that gains such a field has to be added to this loop by
        // hand.
        const verbTableEntry *row = cuFindVerb(code);
        ASSERT_NE(row, nullptr);
        // Without this flag, a list that lacks the field or has it under another name would pass,
        // since the checks inside the loop would simply not run.
        bool found = false;
        for (const verbFieldDesc *f = row->fields; f->type != 0; f++)
            if (std::string(f->name) == "clientEncrKey") {
                found = true;
                // The layout comparison cannot settle this: an opaque field of length 4 is as wide
                // as a descriptor, so the offsets agree either way. In BackInsNormEnhanced the
                // field takes bytes 82 to 85 and bypassRecogToken follows at 86 in both cases. The
                // type has to be checked itself, because it tells opaque bytes from a descriptor
                // that leads to the key.
                EXPECT_EQ(10u, f->type) << row->name;
                EXPECT_EQ(4u, f->length) << row->name;
            }
        EXPECT_TRUE(found) << row->name;
    }
}

} // namespace
