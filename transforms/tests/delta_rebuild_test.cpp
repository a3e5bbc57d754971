// Rebuilding a file from base and delta: malformed deltas, what happens to
// the output file, views of the base under a small maximum window, and the
// two copying helpers.
#include "transforms/delta_rebuild.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/time.h>

#include "messages/trace.h"
#include "testing/delta_files.h"
#include "transforms/delta_file.h"

namespace {

using vudtest::Bytes;

// The two bytes every well-formed delta in these tests begins with. A first byte of 0xC4 gives
// DC_RC_NOT_DELTA.
Bytes header() {
    return {0xC5, 0x01};
}
// The first byte holds the low five bits of n and the last three bytes hold n >> 5, so n must stay
// below 1 << 29 or its top bits are lost. For n = 200, which is 6 * 32 + 8, the command starts
// with E8 and ends with 00 00 06.
Bytes copyCmd(uint32_t o, uint32_t n) { // always the full form
    return {static_cast<uint8_t>(0xE0 | (n & 31)), uint8_t(o >> 24), uint8_t(o >> 16),
            uint8_t(o >> 8), uint8_t(o), uint8_t(n >> 21), uint8_t(n >> 13), uint8_t(n >> 5)};
}
// Lets a delta be written in the order of its bytes: header, commands, then Bytes{0} for END. The
// left side is taken by value, so the operands stay unchanged.
Bytes operator+(Bytes a, const Bytes &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The tests change TEST_DELTARECONMAPSIZE, a global that outlives them, so the fixture saves it
// when it is built and puts it back in TearDown.
class DeltaRebuild : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(dir.path.empty());
        base = vudtest::randomBytes(1 << 20, 30);
        ASSERT_TRUE(vudtest::writeFile(basePath, base));
    }
    // gtest runs this even after a failed ASSERT has ended the test body, so a small maximum does
    // not leak into later tests.
    void TearDown() override { TEST_DELTARECONMAPSIZE = savedFlag; }

    // Rebuilds into a fresh output file from the delta bytes.
    int rebuild(const Bytes &delta, Bytes *out, uint64_t *count) {
        EXPECT_TRUE(vudtest::writeFile(deltaPath, delta));
        // Emptied before each call, so bytes from an earlier rebuild cannot pass for new output.
        EXPECT_TRUE(vudtest::writeFile(outPath, Bytes()));
        int rc = dcReconstruct(basePath.c_str(), deltaPath.c_str(), outPath.c_str(), count);
        *out = vudtest::readFile(outPath);
        return rc;
    }

    vudtest::TempDir dir;
    // These are built from dir, which must therefore stay declared above them.
    std::string basePath = dir / "base", deltaPath = dir / "delta", outPath = dir / "out";
    Bytes base;
    TestFlag savedFlag = TEST_DELTARECONMAPSIZE;
};

TEST_F(DeltaRebuild, WholeBaseCopy) {
    Bytes out;
    uint64_t count = 0;
    ASSERT_EQ(0, rebuild(header() + copyCmd(0, 1 << 20) + Bytes{0}, &out, &count));
    EXPECT_EQ(base, out);
    EXPECT_EQ(uint64_t(1) << 20, count);
}

TEST_F(DeltaRebuild, MalformedDeltas) {
    Bytes add3{3, 'a', 'b', 'c'};
    // The copy of 11 bytes from 10 before the end passes the base by one byte. For the far one,
    // 0xFFFFFFF0 + 100 wraps to 84 in 32 bits, which would look like a place inside the base. A
    // delta whose commands are whole is still refused if END is missing.
    struct Case {
        const char *what;
        Bytes delta;
        int rc;
    } cases[] = {
        {"first byte 0xC4", Bytes{0xC4, 0x01, 0}, DC_RC_NOT_DELTA},
        {"one byte", Bytes{0xC5}, DC_RC_NOT_DELTA},
        {"empty", Bytes{}, DC_RC_NOT_DELTA},
        {"no command", header(), DC_RC_SHORT_READ},
        {"no END", header() + add3, DC_RC_SHORT_READ},
        {"ADD cut short", header() + Bytes{10, 'a', 'b'}, DC_RC_SHORT_READ},
        {"COPY cut short", header() + Bytes{0xE0, 0, 0}, DC_RC_SHORT_READ},
        {"COPY of length 0", header() + Bytes{0x80, 0, 0, 0}, DC_RC_BAD_COPY},
        {"COPY past the base", header() + copyCmd((1 << 20) - 10, 11) + Bytes{0}, DC_RC_BAD_COPY},
        {"COPY far past the base", header() + copyCmd(0xFFFFFFF0u, 100) + Bytes{0}, DC_RC_BAD_COPY},
    };
    for (const Case &c : cases) {
        Bytes out;
        uint64_t count = 0;
        EXPECT_EQ(c.rc, rebuild(c.delta, &out, &count)) << c.what;
    }
    uint64_t count;
    EXPECT_EQ(DC_RC_BAD_ARGS, dcReconstruct(basePath.c_str(), nullptr, outPath.c_str(), &count));
    EXPECT_EQ(DC_RC_BAD_ARGS, dcReconstruct(basePath.c_str(), deltaPath.c_str(), outPath.c_str(),
                                            nullptr));
    // The output is the restored delta object's file and must exist.
    EXPECT_NE(0, dcReconstruct(basePath.c_str(), deltaPath.c_str(), (dir / "none").c_str(),
                               &count));
    EXPECT_FALSE(vudtest::fileExists(dir / "none"));
}

// The output (the delta object's own file) is cut to the rebuilt length,
// made writable, and keeps its modification time.
TEST_F(DeltaRebuild, OutputIsCutAndKeepsItsTime) {
    Bytes delta = header() + Bytes{3, 'x', 'y', 'z'} + copyCmd(100, 50) + Bytes{0};
    ASSERT_TRUE(vudtest::writeFile(deltaPath, delta));
    // Far longer than the 3 + 50 = 53 bytes of the result, so the old tail would show if the file
    // were not cut.
    ASSERT_TRUE(vudtest::writeFile(outPath, vudtest::randomBytes(500000, 31)));
    ASSERT_EQ(0, chmod(outPath.c_str(), 0444));
    struct timeval times[2] = {{1000000000, 0}, {1200000000, 0}};
    // Set after the write above, which would otherwise change it. The second entry is the
    // modification time, the one checked below.
    ASSERT_EQ(0, utimes(outPath.c_str(), times));
    uint64_t count = 0;
    ASSERT_EQ(0, dcReconstruct(basePath.c_str(), deltaPath.c_str(), outPath.c_str(), &count));
    Bytes want = Bytes{'x', 'y', 'z'} + Bytes(base.begin() + 100, base.begin() + 150);
    EXPECT_EQ(want, vudtest::readFile(outPath));
    EXPECT_EQ(53u, count);
    struct stat st;
    ASSERT_EQ(0, stat(outPath.c_str(), &st));
    EXPECT_EQ(1200000000, st.st_mtime);
    EXPECT_TRUE(st.st_mode & S_IWUSR);
}

TEST_F(DeltaRebuild, NewWindowForACopyOutsideTheView) {
    dcFileMapRecon map{-1, 1 << 20, 0, 4096, 0, 4096};
    // A window starts at a multiple of 4096 at or below the offset. Here that is 0, and to reach
    // the end of the copy it must be 4000 + 200 = 4200 long, beyond the maximum of 4096. For
    // offset 10000 the start is 8192, and the maximum is enough.
    GetNewMappingRange(4000, 200, &map); // needs more than the maximum
    EXPECT_EQ(0u, map.winOffset);
    EXPECT_EQ(4200u, map.winLength);
    GetNewMappingRange(10000, 100, &map);
    EXPECT_EQ(8192u, map.winOffset);
    EXPECT_EQ(4096u, map.winLength);
    GetNewMappingRange((1 << 20) - 100, 50, &map); // the rest of the base is shorter
    EXPECT_EQ((1u << 20) - 4096, map.winOffset);
    EXPECT_EQ(4096u, map.winLength);
    // A range counts as inside only if all of it is: the second one starts a single byte before
    // the window.
    EXPECT_TRUE(CheckOffsetLengthRange((1 << 20) - 4096, 4096, &map));
    EXPECT_FALSE(CheckOffsetLengthRange((1 << 20) - 4097, 2, &map));

    // Copies that jump back before the view, straddle views or exceed the
    // maximum all come out right with a 4 KiB maximum, and with the whole
    // base mapped.
    Bytes delta = header() + copyCmd(4000, 200) + copyCmd(500000, 10) + copyCmd(0, 100) +
                  copyCmd(4095, 2) + copyCmd(300000, 70000) + copyCmd((1 << 20) - 1, 1) +
                  Bytes{0};
    Bytes want;
    // These pairs must match the copyCmd calls above in value and order.
    for (auto [o, n] : {std::pair{4000, 200}, {500000, 10}, {0, 100}, {4095, 2}, {300000, 70000},
                        {(1 << 20) - 1, 1}})
        want.insert(want.end(), base.begin() + o, base.begin() + o + n);
    // The output must not depend on the maximum. A maximum of 100 is smaller than the copies of
    // 200 and 70000 bytes.
    for (int32_t maximum : {4096, 100, 0}) {
        TEST_DELTARECONMAPSIZE.set = 1;
        TEST_DELTARECONMAPSIZE.number = maximum;
        Bytes out;
        uint64_t count = 0;
        ASSERT_EQ(0, rebuild(delta, &out, &count)) << maximum;
        EXPECT_EQ(want, out) << maximum;
    }
}

TEST_F(DeltaRebuild, CopyToTemplateReplacesIt) {
    std::string src = dir / "src", tmpl = dir / "tmpl";
    Bytes data = vudtest::randomBytes(10000, 32);
    ASSERT_TRUE(vudtest::writeFile(src, data));
    // Longer than the source, so a copy that only overwrote the start would leave old bytes
    // behind.
    ASSERT_TRUE(vudtest::writeFile(tmpl, vudtest::randomBytes(50000, 33)));
    ASSERT_EQ(0, dcReconCopyToTemplate(src.c_str(), tmpl.c_str()));
    EXPECT_EQ(data, vudtest::readFile(tmpl));
    EXPECT_NE(0, dcReconCopyToTemplate((dir / "none").c_str(), tmpl.c_str()));
}

TEST_F(DeltaRebuild, PlainCopyOfAWholeComponent) {
    std::string src = dir / "whole";
    Bytes data = vudtest::randomBytes(70000, 34);
    ASSERT_TRUE(vudtest::writeFile(src, data));
    ASSERT_TRUE(vudtest::writeFile(outPath, vudtest::randomBytes(90000, 35)));
    TEST_DELTARECONMAPSIZE.set = 1;
    // The 70000 bytes are 17 stretches of 4096 and a rest of 368, so the short last one is covered
    // too.
    TEST_DELTARECONMAPSIZE.number = 4096; // several windows
    uint64_t count = 0;
    ASSERT_EQ(0, dcReconstructHSMWin(src.c_str(), outPath.c_str(), &count));
    EXPECT_EQ(data, vudtest::readFile(outPath));
    EXPECT_EQ(70000u, count);
    ASSERT_TRUE(vudtest::writeFile(src, Bytes()));
    EXPECT_EQ(DC_RC_BAD_COPY, dcReconstructHSMWin(src.c_str(), outPath.c_str(), &count));
    // count still held 70000 from the call before, so this shows that it is reset even when the
    // call fails.
    EXPECT_EQ(0u, count);
}

} // namespace
