// The deduplication parameters taken from a session's attributes.
#include "transforms/dedup_parameters.h"

#include <gtest/gtest.h>

#include "foundation/memory_pools.h"
#include "session/session_object.h"

namespace {

// Each test gets its own session object and writes the attributes straight into it, so init is
// checked without a sign-on or a server.
class DedupParameters : public ::testing::Test {
protected:
    void SetUp() override {
        mpPoolInit();
        s = new_SessionObject(nullptr, 0);
        ASSERT_NE(nullptr, s);
    }
    void TearDown() override { delete_SessionObject(s); }
    // Replaces the whole map rather than one bit, so passing false also clears a capability that
    // an earlier call had set.
    void serverCapability46(bool on) {
        uint8_t map[16] = {};
        // Capabilities count from the high bit of each byte: 46 is byte 5, bit 6, giving 0x80 >> 6
        // = 0x02.
        if (on)
            map[46 / 8] = static_cast<uint8_t>(0x80 >> (46 % 8));
        s->sessCopyFuncMap(map);
    }
    Sess_o *s = nullptr;
};

TEST_F(DedupParameters, EachAttributeLandsInItsField) {
    s->sessSetUint8(96, 1);
    s->sessSetUint8(97, 2);
    s->sessSetUint64(98, 0x1111000000000098ull);
    // The upper half is non-zero, so a mask cut to 32 bits on its way to the field would fail the
    // comparison.
    s->sessSetUint32(99, 99);
    s->sessSetUint32(100, 100);
    s->sessSetUint32(101, 101);
    s->sessSetUint64(102, 0x2222000000000102ull);
    s->sessSetUint64(103, 0x3333000000000103ull);
    s->sessSetUint32(104, 104);
    s->sessSetUint32(105, 105);
    s->sessSetUint32(106, 106);
    s->sessSetUint64(107, 0x4444000000000107ull);
    s->sessSetUint32(108, 108);
    s->sessSetUint32(109, 109);
    s->sessSetUint32(110, 110);
    // Without this capability the enabled check below would see 0, even with attribute 96 set.
    serverCapability46(true);
    DedupParams d;
    ASSERT_EQ(0, d.init(s));
    EXPECT_EQ(1, d.enabled);
    EXPECT_EQ(2, d.hashAlgorithms);
    EXPECT_EQ(0x1111000000000098ull, d.rabinMask);
    EXPECT_EQ(99u, d.minFileSize);
    EXPECT_EQ(100u, d.minChunkSize);
    EXPECT_EQ(101u, d.maxChunkSize);
    EXPECT_EQ(0x2222000000000102ull, d.maxTxnSize);
    EXPECT_EQ(0x3333000000000103ull, d.tier2.rabinMask);
    EXPECT_EQ(104u, d.tier2.fileSizeMB);
    EXPECT_EQ(105u, d.tier2.minChunkSize);
    EXPECT_EQ(106u, d.tier2.maxChunkSize);
    EXPECT_EQ(0x4444000000000107ull, d.tier3.rabinMask);
    EXPECT_EQ(108u, d.tier3.fileSizeMB);
    EXPECT_EQ(109u, d.tier3.minChunkSize);
    EXPECT_EQ(110u, d.tier3.maxChunkSize);
}

TEST_F(DedupParameters, EnabledOnlyWithTheFlagAndTheServerCapability) {
    struct Case {
        uint8_t distDedup;
        bool capability;
        int enabled;
    };
    // All four combinations run on one session, so each pass must overwrite both inputs. A
    // disabled result is still a successful init: the return code stays 0.
    const Case cases[] = {{1, true, 1}, {0, true, 0}, {1, false, 0}, {0, false, 0}};
    for (const Case &c : cases) {
        s->sessSetUint8(96, c.distDedup);
        serverCapability46(c.capability);
        DedupParams d;
        ASSERT_EQ(0, d.init(s));
        EXPECT_EQ(c.enabled, d.enabled) << int(c.distDedup) << " " << c.capability;
    }
    DedupParams d;
    EXPECT_EQ(109, d.init(nullptr));
}

} // namespace
