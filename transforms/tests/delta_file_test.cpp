// Delta files: the command encodings, the fixup queue's merging, the byte
// delta and the block delta, each checked by rebuilding the new file from
// base and delta and comparing byte for byte.
#include "transforms/delta_file.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fcntl.h>
#include <functional>
#include <unistd.h>

#include "testing/delta_commands.h"
#include "testing/delta_files.h"
#include "transforms/delta_rebuild.h"

namespace {

using vudtest::Bytes;
using vudtest::DeltaCmd;

// The helpers share basePath, newPath and deltaPath: byteDelta() and blockDelta() point them at
// the files they have just written, and rebuilt() reads whatever they point at. So rebuilt() must
// follow a delta call, and must come before the next one if the first delta is the one to be
// checked.
class DeltaFile : public ::testing::Test {
protected:
    // A fatal failure in SetUp keeps the test body from running, so no test goes on to write files
    // without a temporary directory.
    void SetUp() override { ASSERT_FALSE(dir.path.empty()); }

    // The bytes the emitters wrote through fn.
    template <typename F> Bytes emitted(F fn) {
        std::string path = dir / ("emit" + std::to_string(++counter));
        // O_EXCL refuses a name that already exists, so the bytes read back are only those that fn
        // wrote in this call.
        int fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
        // The helpers that return a value use EXPECT, because gtest's ASSERT macros return without
        // a value and compile only in functions returning void.
        EXPECT_GE(fd, 0);
        EXPECT_EQ(0, fn(fd));
        close(fd);
        return vudtest::readFile(path);
    }

    // Byte delta of fresh against base: rc, with the delta in *delta.
    int byteDelta(const Bytes &base, const Bytes &fresh, Bytes *delta) {
        // Each call needs a new number, since dcHPCPDiff refuses a delta name that is already
        // taken with DC_RC_DELTA_EXISTS.
        std::string n = std::to_string(++counter);
        basePath = dir / ("base" + n);
        newPath = dir / ("new" + n);
        deltaPath = dir / ("delta" + n);
        EXPECT_TRUE(vudtest::writeFile(basePath, base));
        EXPECT_TRUE(vudtest::writeFile(newPath, fresh));
        int rc = dcHPCPDiff(&obj, basePath.c_str(), newPath.c_str(), deltaPath.c_str());
        *delta = vudtest::readFile(deltaPath);
        // The result is handed back unchecked, so that the test can assert on it and stop at once
        // with its own message.
        return rc;
    }
    // Does for dcBlock2Delta what byteDelta() does for dcHPCPDiff. The call gets the block hashes
    // of the base and not the base itself; the base file is written only so that rebuilt() has
    // something to copy from. The last argument is the length of the new file, and a value larger
    // than the file gives DC_RC_SHORT_READ.
    int blockDelta(const Bytes &base, uint32_t blockSize, const Bytes &fresh, Bytes *delta) {
        std::string n = std::to_string(++counter);
        basePath = dir / ("base" + n);
        newPath = dir / ("new" + n);
        deltaPath = dir / ("delta" + n);
        std::string hashes = dir / ("hashes" + n);
        EXPECT_TRUE(vudtest::writeFile(basePath, base));
        EXPECT_TRUE(vudtest::writeFile(hashes, vudtest::blockHashBase(base.data(), base.size(),
                                                                      blockSize)));
        EXPECT_TRUE(vudtest::writeFile(newPath, fresh));
        int rc = dcBlock2Delta(&obj, hashes.c_str(), newPath.c_str(), deltaPath.c_str(),
                               fresh.size());
        *delta = vudtest::readFile(deltaPath);
        return rc;
    }
    // The new file rebuilt from the last base and delta.
    Bytes rebuilt() {
        std::string out = dir / ("out" + std::to_string(++counter));
        // dcReconstruct fails if the output file does not exist, so an empty one is made first.
        EXPECT_TRUE(vudtest::writeFile(out, Bytes()));
        uint64_t count = 0;
        EXPECT_EQ(0, dcReconstruct(basePath.c_str(), deltaPath.c_str(), out.c_str(), &count));
        Bytes b = vudtest::readFile(out);
        // The count that dcReconstruct reports must agree with the file it left, whatever the test
        // then does with the bytes.
        EXPECT_EQ(b.size(), count);
        return b;
    }
    // Neighbouring ADDs are joined before the comparison, because one ADD command holds at most
    // 127 bytes. A changed block of 4096 bytes takes 33 commands (32 * 127 + 32) but is expected
    // as a single {'A', 0, 4096}.
    std::vector<DeltaCmd> commands(const Bytes &delta) {
        bool ok = false;
        std::vector<DeltaCmd> c = vudtest::decodeDelta(delta, &ok);
        EXPECT_TRUE(ok) << "malformed delta";
        return vudtest::joinAdds(c);
    }

    // Declared first and so destroyed last, after the members that hold paths inside it.
    vudtest::TempDir dir;
    // Must stay above obj, whose initialiser takes the address of this member; members are
    // initialised in the order they are declared.
    ccCacheState state{CC_DIFF_WINDOW, CC_DIFF_MODULUS};
    // Value initialisation zeroes every field but state. The pointer refers to this fixture's own
    // state, and gtest makes a new fixture for each test, so nothing carries over from one test to
    // the next.
    dcObject obj = [this] {
        dcObject o{};
        o.state = &state;
        return o;
    }();
    std::string basePath, newPath, deltaPath;
    // One counter serves all the helpers and is never reset, so a number is not used twice within
    // a test.
    int counter = 0;
};

// The top three bits of the first byte choose the form and its low five bits hold the low five
// bits of the length. The forms 0x80 and 0xA0 have two offset bytes, 0xC0 three and 0xE0 four;
// they are followed by no, one, one and three bytes of length >> 5. For offset 0x10000 and length
// 100, which is 3 * 32 + 4, that gives C4, the offset 01 00 00, then 03.
TEST_F(DeltaFile, CopyForms) {
    // The cases sit on the edges between forms: 31 is the last length that fits in five bits, 8191
    // the last in thirteen, and 0xFFFF and 0xFFFFFF the last offsets of two and three bytes.
    // Passing either limit moves the command to a longer form, as offset 5 with length 8192 shows.
    struct Case {
        uint64_t offset;
        uint32_t length;
        Bytes bytes;
    } cases[] = {
        {0x1234, 31, {0x9F, 0x12, 0x34}},
        {0x1234, 32, {0xA0, 0x12, 0x34, 0x01}},
        {0xFFFF, 8191, {0xBF, 0xFF, 0xFF, 0xFF}},
        {0x10000, 100, {0xC4, 0x01, 0x00, 0x00, 0x03}},
        {0xFFFFFF, 8191, {0xDF, 0xFF, 0xFF, 0xFF, 0xFF}},
        {0x1000000, 5, {0xE5, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}},
        {0, 1048576, {0xE0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x80, 0x00}},
        {5, 8192, {0xE0, 0x00, 0x00, 0x00, 0x05, 0x00, 0x01, 0x00}},
        {0xFFFFFFFF, 0x1FFFFFFF, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
        // Beyond 29 bits of length: two commands.
        {0, 0x20000000,
         {0xFF, 0x00, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xE1, 0x1F, 0xFF, 0xFF, 0xFF, 0x00,
          0x00, 0x00}},
    };
    for (const Case &c : cases) {
        Bytes got = emitted([&](int fd) { return dcEmitCopy(&obj, c.offset, c.length, fd); });
        EXPECT_EQ(c.bytes, got) << std::hex << c.offset << " " << c.length;
    }
    // An offset beyond 32 bits cannot be written.
    std::string path = dir / "hi";
    int fd = open(path.c_str(), O_RDWR | O_CREAT, 0600);
    // The longest form has four offset bytes, and 1 << 32 needs 33 bits.
    EXPECT_EQ(DC_RC_WRITE_FAILED, dcEmitCopy(&obj, 1ull << 32, 10, fd));
    EXPECT_EQ(DC_RC_BAD_ARGS, dcEmitCopy(&obj, 0, 10, -1));
    EXPECT_EQ(DC_RC_BAD_ARGS, dcEmitCopy(nullptr, 0, 10, fd));
    close(fd);
    // The refused calls must not leave part of a command behind, so the file is still empty.
    EXPECT_EQ(0u, vudtest::fileSize(path));
}

// The first byte of an ADD is its length, 1 to 127, and the data follows it. Values from 0x80 up
// start a COPY and 0 is END, which is why longer regions have to be split: 300 bytes become 127,
// 127 and 46.
TEST_F(DeltaFile, AddRegionsSplitIntoCommandsOf127) {
    Bytes data = vudtest::randomBytes(400, 1);
    struct Case {
        uint32_t length;
        std::vector<uint32_t> pieces;
    } cases[] = {{1, {1}}, {127, {127}}, {128, {127, 1}}, {254, {127, 127}},
                 {300, {127, 127, 46}}};
    for (const Case &c : cases) {
        // The emitter that reads from memory and the one that reads from a file must write the
        // same bytes for the same region.
        for (int fromFile = 0; fromFile < 2; ++fromFile) {
            Bytes got = emitted([&](int fd) {
                if (!fromFile)
                    return dcEmitAdd(&obj, 50, c.length, data.data(), fd);
                std::string src = dir / "src";
                vudtest::writeFile(src, data);
                int in = open(src.c_str(), O_RDONLY);
                int rc = dcBlockEmitAdd(&obj, 50, c.length, in, fd);
                close(in);
                return rc;
            });
            Bytes want;
            // The region starts at 50 and not at 0, so an emitter that ignored its offset argument
            // would be caught. The longest one ends at 350, within the 400 bytes of data.
            uint32_t at = 50;
            for (uint32_t p : c.pieces) {
                want.push_back(static_cast<uint8_t>(p));
                want.insert(want.end(), data.begin() + at, data.begin() + at + p);
                at += p;
            }
            EXPECT_EQ(want, got) << c.length << (fromFile ? " from the file" : " from memory");
        }
    }
    // A region beyond the end of the file is a short read.
    std::string src = dir / "short";
    vudtest::writeFile(src, data);
    int in = open(src.c_str(), O_RDONLY);
    std::string out = dir / "shortout";
    int fd = open(out.c_str(), O_RDWR | O_CREAT, 0600);
    // The region would end at 500, but the file has 400 bytes.
    EXPECT_EQ(DC_RC_SHORT_READ, dcBlockEmitAdd(&obj, 300, 200, in, fd));
    close(in);
    close(fd);
}

// The whole delta is 11 bytes: the two header bytes, one COPY in its eight-byte form and the END
// byte. The length 1048576 >> 5 is 0x8000, seen as 00 80 00.
TEST_F(DeltaFile, IdenticalFilesGiveOneCopy) {
    Bytes base = vudtest::randomBytes(1048576, 2);
    Bytes delta;
    ASSERT_EQ(0, byteDelta(base, base, &delta));
    EXPECT_EQ((Bytes{0xC5, 0x01, 0xE0, 0, 0, 0, 0, 0, 0x80, 0, 0x00}), delta);
    EXPECT_EQ(base, rebuilt());
}

TEST_F(DeltaFile, ShapesOfByteDeltas) {
    Bytes base = vudtest::randomBytes(5000, 3);
    Bytes inserted = base;
    Bytes ten(10, 0xAA);
    inserted.insert(inserted.begin() + 100, ten.begin(), ten.end());
    Bytes shortRun = vudtest::randomBytes(50, 4);
    // One byte short of the 16-byte window, so the match is not found and all 50 + 15 + 50 = 115
    // bytes go out as ADD.
    shortRun.insert(shortRun.end(), base.begin() + 1000, base.begin() + 1015); // 15 bytes
    Bytes tail = vudtest::randomBytes(50, 5);
    shortRun.insert(shortRun.end(), tail.begin(), tail.end());
    // The same pieces as shortRun with one more byte from the base, which is enough to turn the
    // match into a COPY of 16 from offset 1000.
    Bytes sixteen = vudtest::randomBytes(50, 4);
    sixteen.insert(sixteen.end(), base.begin() + 1000, base.begin() + 1016);
    sixteen.insert(sixteen.end(), tail.begin(), tail.end());
    // The offset of an ADD is given as 0 in want. The last case is a new file exactly as long as
    // the window: it is expected as an ADD although the base begins with the same 16 bytes.
    struct Case {
        const char *what;
        Bytes fresh;
        std::vector<DeltaCmd> want;
    } cases[] = {
        {"10 bytes inserted at 100", inserted, {{'C', 0, 100}, {'A', 0, 10}, {'C', 100, 4900}}},
        {"a 15-byte match", shortRun, {{'A', 0, 115}}},
        {"a 16-byte match", sixteen, {{'A', 0, 50}, {'C', 1000, 16}, {'A', 0, 50}}},
        {"an empty new file", Bytes(), {}},
        {"a new file of the window's size", Bytes(base.begin(), base.begin() + 16), {{'A', 0, 16}}},
    };
    for (const Case &c : cases) {
        Bytes delta;
        ASSERT_EQ(0, byteDelta(base, c.fresh, &delta)) << c.what;
        EXPECT_EQ(vudtest::describe(c.want), vudtest::describe(commands(delta))) << c.what;
        EXPECT_EQ(c.fresh, rebuilt()) << c.what;
    }
}

// R lies at 0 and again at 100, and S at 200. The bytes just before S therefore equal those at 0,
// which lets a copy from 0 that is followed by one from 200 be replaced by a single copy from 100.
TEST_F(DeltaFile, FixupQueueMergesWhatContinues) {
    // base: R, R again, then S; new data for the ADD cases.
    Bytes r = vudtest::randomBytes(100, 6), s = vudtest::randomBytes(100, 7);
    Bytes base = r;
    base.insert(base.end(), r.begin(), r.end());
    base.insert(base.end(), s.begin(), s.end());
    // Only 50 bytes long, so an ADD queued below has to stay inside that range.
    Bytes fresh = vudtest::randomBytes(50, 8);
    memcpy(fresh.data() + 7, base.data() + 147, 3); // the ADD's last 3 bytes precede base 150

    // The arguments of one dcCacheCommand call. newOffset is where the command's bytes begin in
    // the new file, and two commands can merge only if the second begins where the first ends.
    struct Queued {
        uint8_t type;
        uint32_t offset, length, newOffset;
    };
    // In the last case the ADD covers new bytes 0 to 9 and the copy starts at base 150. New bytes
    // 7 to 9 equal base 147 to 149, so the copy grows backwards by three, to offset 147 and length
    // 23, and the ADD shrinks to 7.
    struct Case {
        const char *what;
        std::vector<Queued> queued;
        std::vector<DeltaCmd> want;
    } cases[] = {
        {"a copy continuing one of the same bytes",
         {{DC_FIXUP_COPY, 0, 100, 0}, {DC_FIXUP_COPY, 200, 50, 100}},
         {{'C', 100, 150}}},
        {"a copy of other bytes", {{DC_FIXUP_COPY, 0, 100, 0}, {DC_FIXUP_COPY, 250, 20, 100}},
         {{'C', 0, 100}, {'C', 250, 20}}},
        {"a copy not following on", {{DC_FIXUP_COPY, 0, 100, 0}, {DC_FIXUP_COPY, 200, 50, 150}},
         {{'C', 0, 100}, {'C', 200, 50}}},
        {"an add whose end the base has", {{DC_FIXUP_ADD, 0, 10, 0}, {DC_FIXUP_COPY, 150, 20, 10}},
         {{'A', 0, 7}, {'C', 147, 23}}},
    };
    for (const Case &c : cases) {
        Bytes got = emitted([&](int fd) {
            // The queue goes through init, caching, flush and terminate in that order. Commands
            // may still be held in it until the flush, so the result is complete only after that.
            fixupQueue q{};
            EXPECT_EQ(0, dcInitFixup(&obj, &q));
            for (const Queued &e : c.queued)
                EXPECT_EQ(0, dcCacheCommand(&obj, e.type, e.offset, e.length, e.newOffset,
                                            fresh.data(), base.data(), fd, &q));
            int rc = dcFlushFixup(&obj, &q, fresh.data(), fd);
            // After a flush the ring is empty: both ends meet on a slot that is marked free.
            EXPECT_EQ(q.first, q.last);
            EXPECT_EQ(DC_FIXUP_FREE, q.first->type);
            dcTerminateFixup(&obj, &q);
            return rc;
        });
        // The queue writes bare commands, while commands() decodes a whole delta, so the header
        // and the END byte are put around them.
        Bytes asDelta{0xC5, 0x01};
        asDelta.insert(asDelta.end(), got.begin(), got.end());
        asDelta.push_back(0);
        EXPECT_EQ(vudtest::describe(c.want), vudtest::describe(commands(asDelta))) << c.what;
    }

    // A full ring writes its oldest command out to make room; the order
    // stays.  Copies that never continue each other.
    Bytes got = emitted([&](int fd) {
        fixupQueue q{};
        EXPECT_EQ(0, dcInitFixup(&obj, &q));
        // Three more commands than the ring has slots. Each gives new offset 0, so none begins
        // where the one before it ended and nothing merges.
        for (uint32_t i = 0; i < DC_FIXUP_SLOTS + 3; ++i)
            EXPECT_EQ(0, dcCacheCommand(&obj, DC_FIXUP_COPY, i % 2 ? 200 : 0, 1, 0, fresh.data(),
                                        base.data(), fd, &q));
        int rc = dcFlushFixup(&obj, &q, fresh.data(), fd);
        dcTerminateFixup(&obj, &q);
        return rc;
    });
    // A copy of length 1 from an offset below 64 KiB takes three bytes, the last of them the low
    // byte of the offset. That byte alternates between 0 and 200 and so shows the order.
    ASSERT_EQ(3u * (DC_FIXUP_SLOTS + 3), got.size());
    for (uint32_t i = 0; i < DC_FIXUP_SLOTS + 3; ++i)
        ASSERT_EQ(i % 2 ? 200 : 0, got[3 * i + 2]) << i;
}

TEST_F(DeltaFile, RandomEditsRebuildExactly) {
    for (uint64_t seed = 1; seed <= 12; ++seed) {
        vudtest::Rng r(seed);
        size_t size = 1 + r.below(1 << 20);
        // Seeds divisible by 3 use random bytes, where matches inside the base are rare; the
        // others use repetitive data, where one stretch can match in many places.
        Bytes base = seed % 3 == 0 ? vudtest::randomBytes(size, seed)
                                   : vudtest::repetitiveBytes(size, 0.5, seed);
        Bytes fresh = vudtest::editedCopy(base, 1 + static_cast<int>(r.below(40)),
                                          1 + r.below(20000), seed + 100);
        Bytes delta;
        ASSERT_EQ(0, byteDelta(base, fresh, &delta)) << seed;
        // Has to run before blockDelta(), which points the shared paths at its own files.
        ASSERT_EQ(fresh, rebuilt()) << "byte delta, seed " << seed;
        uint32_t block = 512u << r.below(5);
        ASSERT_EQ(0, blockDelta(base, block, fresh, &delta)) << seed;
        ASSERT_EQ(fresh, rebuilt()) << "block delta, seed " << seed;
    }
}

// The block delta copies whole blocks only. One flipped bit sends all 4096 bytes of block 3 as
// ADD, and the last 50 bytes are an ADD too, although they equal the start of the base's short
// block. Copies of neighbouring blocks stay separate commands, one for each block.
TEST_F(DeltaFile, BlockDeltaCopiesUnchangedBlocksInPlace) {
    Bytes base = vudtest::randomBytes(10 * 4096 + 100, 9);
    Bytes fresh = base;
    fresh[3 * 4096 + 5] ^= 1;               // block 3 changes
    fresh.resize(fresh.size() - 50);        // the short last block changes
    Bytes delta;
    ASSERT_EQ(0, blockDelta(base, 4096, fresh, &delta));
    std::vector<DeltaCmd> want;
    for (uint32_t i = 0; i < 10; ++i)
        want.push_back(i == 3 ? DeltaCmd{'A', 0, 4096} : DeltaCmd{'C', i * 4096, 4096});
    want.push_back({'A', 0, 50});
    EXPECT_EQ(vudtest::describe(want), vudtest::describe(commands(delta)));
    EXPECT_EQ(fresh, rebuilt());
    // An empty new file: the header and END.
    ASSERT_EQ(0, blockDelta(base, 4096, Bytes(), &delta));
    EXPECT_EQ((Bytes{0xC5, 0x01, 0x00}), delta);
}

// A delta file name that is taken is left alone; any other failure leaves
// no delta file behind.
TEST_F(DeltaFile, FailuresLeaveNoDeltaOfTheirOwn) {
    Bytes base = vudtest::randomBytes(5000, 10);
    Bytes delta;
    ASSERT_EQ(0, byteDelta(base, base, &delta));
    Bytes before = vudtest::readFile(deltaPath);
    // The same delta path as the successful call above, so the file is already there and must come
    // through unchanged.
    EXPECT_EQ(DC_RC_DELTA_EXISTS,
              dcHPCPDiff(&obj, basePath.c_str(), newPath.c_str(), deltaPath.c_str()));
    EXPECT_EQ(before, vudtest::readFile(deltaPath));
    std::string hashes = dir / "h";
    vudtest::writeFile(hashes, vudtest::blockHashBase(base.data(), base.size(), 1024));
    EXPECT_EQ(DC_RC_DELTA_EXISTS, dcBlock2Delta(&obj, hashes.c_str(), newPath.c_str(),
                                                deltaPath.c_str(), base.size()));
    EXPECT_EQ(before, vudtest::readFile(deltaPath));

    // A hash file that states block size 0 and ends there.
    Bytes zeroBlock(4, 0);
    Bytes cut = vudtest::blockHashBase(base.data(), base.size(), 1024);
    // Takes away the end of the last hash record.
    cut.resize(cut.size() - 5);
    std::string zeroPath = dir / "zero", cutPath = dir / "cut", missing = dir / "missing";
    std::string huge = dir / "huge"; // 4 GiB, sparse
    vudtest::writeFile(huge, Bytes());
    // truncate() extends the file without writing data. The size of 1 << 32 bytes is the first
    // that does not fit in 32 bits.
    ASSERT_EQ(0, truncate(huge.c_str(), 1ll << 32));
    vudtest::writeFile(zeroPath, zeroBlock);
    vudtest::writeFile(cutPath, cut);
    // All the cases share this name, so a delta left behind by one would also make the next fail
    // for the wrong reason.
    std::string d = dir / "d";
    struct Case {
        const char *what;
        int rc; // 0: any failure
        std::function<int()> run;
    } cases[] = {
        {"missing base", 0,
         [&] { return dcHPCPDiff(&obj, missing.c_str(), newPath.c_str(), d.c_str()); }},
        {"missing new file", 0,
         [&] { return dcHPCPDiff(&obj, basePath.c_str(), missing.c_str(), d.c_str()); }},
        {"missing new file, block delta", 0,
         [&] { return dcBlock2Delta(&obj, hashes.c_str(), missing.c_str(), d.c_str(), 10); }},
        {"base of 4 GiB", DC_RC_TOO_BIG,
         [&] { return dcHPCPDiff(&obj, huge.c_str(), newPath.c_str(), d.c_str()); }},
        {"block size 0", DC_RC_SHORT_READ,
         [&] { return dcBlock2Delta(&obj, zeroPath.c_str(), newPath.c_str(), d.c_str(), 5000); }},
        {"cut hash record", DC_RC_SHORT_READ,
         [&] { return dcBlock2Delta(&obj, cutPath.c_str(), newPath.c_str(), d.c_str(), 5000); }},
        {"new file shorter than said", DC_RC_SHORT_READ,
         [&] { return dcBlock2Delta(&obj, hashes.c_str(), newPath.c_str(), d.c_str(), 5001); }},
        {"no object", DC_RC_BAD_ARGS,
         [&] { return dcHPCPDiff(nullptr, basePath.c_str(), newPath.c_str(), d.c_str()); }},
    };
    for (const Case &c : cases) {
        // The existence check below has to come after this call, and it applies to every case
        // whatever code was returned.
        int rc = c.run();
        if (c.rc != 0)
            EXPECT_EQ(c.rc, rc) << c.what;
        else
            EXPECT_NE(0, rc) << c.what;
        EXPECT_FALSE(vudtest::fileExists(d)) << c.what;
    }
}

// Large files: a 6 MiB file (the largest the cache makes byte deltas of)
// with insertions, deletions and moved stretches, and a 100 MiB file edited
// in place against its block-hash base, with the block size the cache
// chooses for it.  Both deltas are small and the rebuilt files are the new
// ones (cmp).
TEST_F(DeltaFile, LargeEditedFiles) {
    // The limit for the byte delta, 200000, is about 3 percent of the 6291456 bytes of the file.
    struct Case {
        const char *what;
        size_t size;
        bool blocks;
        size_t maxDelta;
    } cases[] = {
        {"6 MiB, byte delta", 6u << 20, false, 200000},
        {"100 MiB, block delta", 100u << 20, true, 2u << 20},
    };
    for (const Case &c : cases) {
        Bytes base = vudtest::repetitiveBytes(c.size, 0.2, 42);
        Bytes fresh;
        Bytes delta;
        if (c.blocks) {
            fresh = base;
            vudtest::Rng r(44);
            // Each edit of 1000 bytes touches at most two blocks, so 20 edits change at most 40
            // blocks of 49152 bytes. That is 1966080 bytes of ADD data, which leaves room for the
            // command bytes under the limit of 2097152.
            for (int i = 0; i < 20; ++i)
                r.fill(fresh.data() + r.below(c.size - 1000), 1000);
            // For 100 MiB, 32 * size / 65536 is 51200; adding 1 and rounding down to a multiple of
            // 4096 gives 49152.
            uint32_t block = static_cast<uint32_t>(32 * c.size / 65536 + 1) / 4096 * 4096;
            ASSERT_EQ(0, blockDelta(base, block, fresh, &delta)) << c.what;
        } else {
            fresh = vudtest::editedCopy(base, 20, 4000, 43);
            ASSERT_EQ(0, byteDelta(base, fresh, &delta)) << c.what;
        }
        EXPECT_LT(delta.size(), c.maxDelta) << c.what;
        // Done here without rebuilt(), because cmp needs the path of the output.
        std::string out = dir / "out";
        vudtest::writeFile(out, Bytes());
        uint64_t count = 0;
        ASSERT_EQ(0, dcReconstruct(basePath.c_str(), deltaPath.c_str(), out.c_str(), &count))
            << c.what;
        EXPECT_EQ(fresh.size(), count) << c.what;
        // cmp -s prints nothing and exits with 0 only if the files are equal.
        EXPECT_EQ(0, system(("cmp -s '" + newPath + "' '" + out + "'").c_str())) << c.what;
    }
}

} // namespace
