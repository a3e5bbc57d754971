// The verb table: every verb by code and name, and lookups by code.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <utility>
#include <vector>

#include "messages/verb_dump.h"
#include "verbs/verb_table.h"

namespace {

TEST(VerbTable, HoldsEveryVerbOnceByName) {
    unsigned rows = 0, shortHeader = 0;
    std::set<std::string> names;
    for (const verbTableEntry *row = verbTable; row->name != nullptr; row++) {
        rows++;
        EXPECT_TRUE(names.insert(row->name).second) << row->name;
        EXPECT_NE(row->code, 8u) << row->name; // 8 marks the extended header
        EXPECT_NE(row->fields, nullptr) << row->name;
        uint32_t header = row->code < 0x100 ? 4 : 12;
        EXPECT_GE(row->varOffset, header) << row->name;
        if (row->code < 0x100)
            shortHeader++;
    }
    EXPECT_EQ(rows, 487u);
    EXPECT_EQ(rows, verbTableRows);
    EXPECT_EQ(shortHeader, 130u);
    EXPECT_EQ(rows - shortHeader, 357u);
}

TEST(VerbTable, LookupByCode) {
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
        const verbTableEntry *row = cuFindVerb(c.code);
        ASSERT_NE(row, nullptr) << c.name;
        EXPECT_STREQ(row->name, c.name);
        EXPECT_STREQ(trVerbType(c.code), c.name);
    }
    EXPECT_EQ(vc::TbBatchOp, vc::diQueryDTNFormatResp);
    EXPECT_EQ(cuFindVerb(0x8), nullptr);
    EXPECT_EQ(cuFindVerb(0x12345), nullptr);
    EXPECT_STREQ(trVerbType(0x12345), "Unknown");
}

// Where each field of a row's list begins, by walking the list with the
// widths of the field types.
std::vector<std::pair<std::string, uint32_t>> fieldOffsets(const verbTableEntry &row) {
    std::vector<std::pair<std::string, uint32_t>> out;
    uint32_t at = row.code < 0x100 ? 4 : 12;
    for (const verbFieldDesc *f = row.fields; f->type != 0; f++) {
        out.emplace_back(f->name, at);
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
        case 10:
            at += f->length;
            break;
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
    const Fields identifyResp = {{"version", 4},     {"charSet", 5},     {"serverDateTime", 6},
                                 {"serverName", 13}, {"serverType", 17}, {"serverVer", 21},
                                 {"serverRel", 23},  {"serverLev", 25},  {"serverSubLev", 27},
                                 {"funcMap", 29}};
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
    for (const auto &v : verbs) {
        const verbTableEntry *row = cuFindVerb(v.code);
        ASSERT_NE(row, nullptr) << v.code;
        SCOPED_TRACE(row->name);
        EXPECT_EQ(row->varOffset, v.varOffset);
        EXPECT_EQ(fieldOffsets(*row), v.fields);
    }
}

} // namespace
