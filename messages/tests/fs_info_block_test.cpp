// The file-space information block by its bytes, its base snapshot read back
// through the unpacker, and the snapshot queries.
#include <gtest/gtest.h>

#include <bit>
#include <cstring>
#include <string>
#include <vector>

#include "foundation/guarded_memory.h"
#include "messages/fs_info_block.h"
#include "messages/trace.h"
#include "platform/plugin_table.h"

namespace {

using Bytes = std::vector<uint8_t>;

static_assert(std::endian::native == std::endian::little,
              "the time stamp bytes below are those of a little-endian machine");

// Eight different bytes, so a swapped or shifted time stamp cannot compare equal.
constexpr uint64_t STAMP = 0x0102030405060708ull;

// The fill is neither zero nor a value the tests expect, so a byte the setter skipped stands out
// as 0xEE.
Bytes block(unsigned char fill = 0xEE) {
    return Bytes(FSINFO_SERVER_LEN, fill);
}

// Unpacks a block; the caller frees the platform part.
dsFSInfo_t unpack(Bytes &b) {
    dsFSInfo_t info;
    // The platform part arrives as a separate allocation in info.platformInfo, which is why each
    // test ends with VUD_FREE on that pointer.
    EXPECT_EQ(
        fsGetFSInfo(reinterpret_cast<unsigned char *>(&info), reinterpret_cast<char *>(b.data())),
        0);
    return info;
}

} // namespace

TEST(FsInfoBlock, WrittenFieldByField) {
    Bytes b = block();
    // The arguments 7, 1, 9 and "ignored" have no place in the expected bytes; this call pins down
    // that they leave no trace in the block.
    ASSERT_EQ(
        fsSetFSInfo(b.data(), 'G', 41, 7, 1, 9, "ignored", ctCLSpaceMGT, "snap_2024", STAMP, 5), 0);
    // Starting from zero against a block filled with 0xEE also checks the gaps: bytes 12-15, the
    // rest of the name field and bytes 284-286 must have been cleared.
    Bytes expected(FSINFO_SERVER_LEN, 0);
    for (int i = 0; i < 7; i++)
        expected[i] = 0x44;
    expected[7] = 'G';
    expected[8] = 4;
    expected[9] = 12;
    expected[10] = 41;
    expected[11] = 5;
    // Byte 16 starts the platform part, so an offset in the block is 16 more than the same offset
    // in platformInfo.
    expected[16] = 2;
    memcpy(&expected[17], "snap_2024", 9);
    const uint8_t stamp[8] = {0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01};
    // The time stamp is stored in machine order, low byte 0x08 first.
    memcpy(&expected[276], stamp, 8);
    // The bits are stored high byte first, unlike the time stamp: 5 becomes 0, 0, 0, 5 in bytes
    // 284-287.
    expected[287] = 5;
    EXPECT_EQ(b, expected);

    // Without a snapshot name the name field stays zero.
    Bytes emptyPart(FSINFO_PLATFORM_LEN, 0);
    emptyPart[0] = 2;
    // A null name and an empty one must give the same platform part: its version 2 followed by 271
    // zero bytes.
    for (const char *none : {static_cast<const char *>(nullptr), ""}) {
        Bytes c = block();
        fsSetFSInfo(c.data(), 'G', 41, 0, 0, 0, nullptr, ctCLSpaceMGT, none, 0, 0);
        EXPECT_EQ(Bytes(c.begin() + 16, c.end()), emptyPart);
    }
}

TEST(FsInfoBlock, TheApiClientWritesOnlyTheHeader) {
    Bytes b = block();
    ASSERT_EQ(fsSetFSInfo(b.data(), 'A', 0, 0, 0, 0, nullptr, ctCLAPI, "snap", STAMP, 15), 0);
    EXPECT_EQ(Bytes(b.begin(), b.begin() + 16),
              (Bytes{0x44, 0x44, 0x44, 0x44, 0x44, 0x44, 0x44, 'A', 3, 12, 0, 4, 0, 0, 0, 0}));
    // A snapshot name, stamp and bits were passed, yet all 272 bytes behind the header keep their
    // fill.
    EXPECT_EQ(Bytes(b.begin() + 16, b.end()), Bytes(272, 0xEE));
}

TEST(FsInfoBlock, TheBaseSnapshotReadsBack) {
    Bytes b = block();
    fsSetFSInfo(b.data(), 'G', 41, 0, 1, 0, nullptr, ctCLSpaceMGT, "base.snap", STAMP, 5);
    dsFSInfo_t info = unpack(b);
    ASSERT_NE(info.platformInfo, nullptr);
    // The outputs start with values different from the stored ones, so a getter that wrote nothing
    // would fail here.
    char name[FSINFO_SNAPSHOT_NAME_OUT] = "x";
    uint64_t stamp = 0;
    uint32_t bits = 0;
    ASSERT_EQ(psGetBaseSnapshotInfo(&info, name, &stamp, &bits), 0);
    EXPECT_STREQ(name, "base.snap");
    EXPECT_EQ(stamp, STAMP);
    EXPECT_EQ(bits, 5u);
    int b1 = -1, b2 = -1, b4 = -1, b8 = -1;
    psGetFsInfoBitValues(bits, &b1, &b2, &b4, &b8);
    // 5 is binary 0101, read from the lowest bit up as 1, 0, 1, 0.
    EXPECT_EQ((std::vector<int>{b1, b2, b4, b8}), (std::vector<int>{1, 0, 1, 0}));

    // Rewritten in the unpacked block, the snapshot replaces the old one.
    ASSERT_EQ(psSetBaseSnapshotInfo(&info, "", 77, 8), 0);
    ASSERT_EQ(psGetBaseSnapshotInfo(&info, name, &stamp, &bits), 0);
    // The empty name must wipe "base.snap"; leftovers of the old name would show up here.
    EXPECT_STREQ(name, "");
    EXPECT_EQ(stamp, 77u);
    EXPECT_EQ(bits, 8u);
    // Offset 264 is byte 280 of the block: the four high bytes of the stamp 77, all zero, then the
    // bits 8 with the high byte first.
    EXPECT_EQ(Bytes(info.platformInfo + 264, info.platformInfo + 272),
              (Bytes{0, 0, 0, 0, 0, 0, 0, 8}));
    VUD_FREE(info.platformInfo);
}

TEST(FsInfoBlock, OldBlocksKeepTheOutputsAndTheirPlatformPart) {
    Bytes b = block();
    fsSetFSInfo(b.data(), 'G', 41, 0, 1, 0, nullptr, ctCLSpaceMGT, "s", STAMP, 1);
    struct Case {
        const char *what;
        uint8_t version;
        uint8_t psVersion;
        bool platformPart;
    } const cases[] = {
        {"block version 3", 3, 2, true},
        {"platform part version 0", 4, 0, true},
        {"no platform part", 4, 2, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Each case unpacks afresh, because the lines below spoil the version fields and the
        // pointer.
        dsFSInfo_t info = unpack(b);
        info.version = c.version;
        info.platformInfo[FSINFO_PS_VERSION] = c.psVersion;
        // The pointer is kept aside, since the last case clears it in info and the part must still
        // be freed.
        unsigned char *part = info.platformInfo;
        if (!c.platformPart)
            info.platformInfo = nullptr;
        char name[FSINFO_SNAPSHOT_NAME_OUT] = "keep";
        uint64_t stamp = 3;
        uint32_t bits = 4;
        // An old or missing part is not an error: the call answers 0 and the caller's values stay
        // as they were.
        EXPECT_EQ(psGetBaseSnapshotInfo(&info, name, &stamp, &bits), 0);
        EXPECT_STREQ(name, "keep");
        EXPECT_EQ(stamp, 3u);
        EXPECT_EQ(bits, 4u);
        if (c.version == 3) {
            // Setting does not touch the platform part of an old block.
            Bytes before(part, part + FSINFO_PLATFORM_LEN);
            EXPECT_EQ(psSetBaseSnapshotInfo(&info, "new", 9, 2), 0);
            EXPECT_EQ(Bytes(part, part + FSINFO_PLATFORM_LEN), before);
        }
        // With no platform part the setter must return 0 without following the null pointer.
        if (!c.platformPart) {
            EXPECT_EQ(psSetBaseSnapshotInfo(&info, "new", 9, 2), 0);
        }
        VUD_FREE(part);
    }
}

TEST(FsInfoBlock, LongNamesAreCutToTheirFields) {
    std::string longName(300, 'n');
    Bytes b = block();
    fsSetFSInfo(b.data(), 'G', 41, 0, 1, 0, nullptr, ctCLSpaceMGT, longName.c_str(), STAMP, 2);
    // The name field (bytes 17-275) keeps 258 characters and the terminator;
    // the time stamp behind it is intact.
    EXPECT_EQ(std::string(b.begin() + 17, b.begin() + 275), std::string(258, 'n'));
    EXPECT_EQ(b[275], 0);
    EXPECT_EQ(b[276], 0x08);

    // A stored name longer than the caller's buffer is cut to it.
    dsFSInfo_t info = unpack(b);
    // Sixteen bytes beyond the promised size act as a guard; the first of them is checked for an
    // overrun below.
    std::vector<char> name(FSINFO_SNAPSHOT_NAME_OUT + 16, '#');
    uint64_t stamp = 0;
    uint32_t bits = 0;
    psGetBaseSnapshotInfo(&info, name.data(), &stamp, &bits);
    EXPECT_EQ(std::string(name.data()), std::string(FSINFO_SNAPSHOT_NAME_OUT - 1, 'n'));
    EXPECT_EQ(name[FSINFO_SNAPSHOT_NAME_OUT], '#');
    EXPECT_EQ(stamp, STAMP);
    VUD_FREE(info.platformInfo);
}

TEST(FsInfoBits, EveryCombinationRoundTrips) {
    for (uint32_t want = 0; want < 16; want++) {
        // The stale value must be replaced as a whole; a setter that merely added its bits would
        // leave parts of 0xDEAD behind.
        uint32_t map = 0xDEAD;
        // Any non-zero value sets a flag.
        psSetFsInfoBitValues(&map, (want & 1) ? 7 : 0, (want & 2) ? -1 : 0, (want & 4) ? 1 : 0,
                             (want & 8) ? 2 : 0);
        EXPECT_EQ(map, want);
        int f[4] = {-1, -1, -1, -1};
        // Bits above the lowest four are set on purpose and must not leak into the flags. For want
        // 5 the flags are 1, 0, 1, 0.
        psGetFsInfoBitValues(map | 0xF0, &f[0], &f[1], &f[2], &f[3]);
        for (int i = 0; i < 4; i++)
            EXPECT_EQ(f[i], (want >> i) & 1) << want << " bit " << i;
    }
}

TEST(SnapshotQueries, ProviderForFeature) {
    const struct {
        // Feature 1 gives provider 3 whatever was passed. Feature 0 lets provider 5 through and
        // turns 1 and 0 into 0. Feature 2 gives 0 even for provider 5.
        int feature, provider, expected;
    } cases[] = {{1, 0, 3}, {1, 5, 3}, {0, 5, 5}, {0, 1, 0}, {0, 0, 0}, {2, 5, 0}};
    for (const auto &c : cases) {
        int provider = -1, code = -1;
        EXPECT_EQ(psQuerySnapshotProviderForFeature(c.feature, c.provider, &provider, "/fs", &code),
                  0);
        EXPECT_EQ(provider, c.expected) << c.feature << " " << c.provider;
        EXPECT_EQ(code, 0);
    }
}

TEST(SnapshotQueries, BothSnapshotPluginsMustBeThere) {
    piTable *saved = pluginTableP;
    const struct {
        std::vector<uint8_t> types;
        int expected;
    } cases[] = {{{}, 0}, {{5}, 0}, {{9}, 0}, {{8, 9}, 0}, {{9, 5}, 1}};
    for (const auto &c : cases) {
        piTable table{};
        table.eyeCatcher = PI_TABLE_EYECATCHER;
        table.state = 1;
        // The vector gets its final size at once, so the next pointers taken into it stay valid.
        std::vector<piNode> nodes(c.types.size());
        for (size_t i = 0; i < nodes.size(); i++) {
            nodes[i].handle = static_cast<uint16_t>(PI_FIRST_HANDLE + i);
            nodes[i].info.type = c.types[i];
            nodes[i].next = i + 1 < nodes.size() ? &nodes[i + 1] : nullptr;
        }
        table.plugins = nodes.empty() ? nullptr : nodes.data();
        pluginTableP = &table;
        EXPECT_EQ(psSnapshotAvailable(), c.expected) << c.types.size();
    }
    // The tables of the loop are gone by now, so the global must not keep pointing at the last
    // one. A null table counts as no plugins.
    pluginTableP = nullptr;
    EXPECT_EQ(psSnapshotAvailable(), 0);
    pluginTableP = saved;
}
