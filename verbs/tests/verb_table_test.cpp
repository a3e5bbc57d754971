// The verb table: every verb by code and name, and lookups by code.
#include <gtest/gtest.h>

#include <set>
#include <string>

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

} // namespace
