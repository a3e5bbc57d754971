#include "foundation/checksums.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <random>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

const unsigned char checkText[] = "123456789";

unsigned crcFrom(unsigned start, const unsigned char *data, int length) {
    unsigned crc = start;
    EXPECT_EQ(0, zim_crc_32(data, length, &crc));
    return crc;
}

unsigned sumFrom(unsigned start, const void *data, unsigned length) {
    unsigned out = 0;
    EXPECT_EQ(0, CheckSumBuff(const_cast<void *>(data), length, &out, start));
    return out;
}

std::vector<unsigned char> randomBytes(size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::vector<unsigned char> v(n);
    for (auto &b : v)
        b = (unsigned char)gen();
    return v;
}

// A file in a private directory that holds the given bytes.
class TempFile {
public:
    explicit TempFile(const std::vector<unsigned char> &bytes) {
        char tmpl[] = "/tmp/checksums_test.XXXXXX";
        char *d = mkdtemp(tmpl);
        EXPECT_NE(nullptr, d);
        dir = d ? d : "";
        path = dir + "/data";
        FILE *f = fopen(path.c_str(), "wb");
        EXPECT_NE(nullptr, f);
        if (f) {
            if (!bytes.empty())
                fwrite(bytes.data(), 1, bytes.size(), f);
            fclose(f);
        }
    }
    ~TempFile() {
        unlink(path.c_str());
        rmdir(dir.c_str());
    }
    std::string dir, path;
};

// Runs a program with an argument vector and gives its standard output;
// ok is false when it could not be run or did not exit with 0.
std::string runProgram(const std::vector<std::string> &args, bool &ok) {
    ok = false;
    int fds[2];
    if (pipe(fds) != 0)
        return "";
    pid_t pid = fork();
    if (pid == 0) {
        dup2(fds[1], 1);
        close(fds[0]);
        close(fds[1]);
        int devnull = open("/dev/null", O_WRONLY);
        if (devnull >= 0)
            dup2(devnull, 2);
        std::vector<char *> argv;
        for (const auto &a : args)
            argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    close(fds[1]);
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0)
        out.append(buf, (size_t)n);
    close(fds[0]);
    int status = 0;
    if (pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0)
        ok = true;
    return out;
}

} // namespace

TEST(Checksums, TablesHoldTheStandardEntries) {
    static_assert(sizeof zim_crctab == 1024);
    EXPECT_EQ(0u, zim_crctab[0]);
    EXPECT_EQ(0x04C11DB7u, zim_crctab[1]);
    EXPECT_EQ(0xB1F740B4u, zim_crctab[255]);
    EXPECT_EQ(0u, checksum_table[0]);
    EXPECT_EQ(0x77073096u, checksum_table[1]);
    EXPECT_EQ(0xEDB88320u, checksum_table[128]);
    EXPECT_EQ(0x2D02EF8Du, checksum_table[255]);
}

// The catalogue check values of the CRC-32 variants the two routines give
// with the usual start values and final steps.
TEST(Checksums, CheckValuesOfTheStandardVariants) {
    const int n = 9;
    EXPECT_EQ(0x89A1897Fu, crcFrom(0, checkText, n));           // verb CRC: from 0, no final step
    EXPECT_EQ(0x0376E6E7u, crcFrom(0xFFFFFFFF, checkText, n));  // CRC-32/MPEG-2
    EXPECT_EQ(0xFC891918u, ~crcFrom(0xFFFFFFFF, checkText, n)); // CRC-32/BZIP2
    EXPECT_EQ(0x765E7680u, ~crcFrom(0, checkText, n));          // CRC-32/POSIX without length

    EXPECT_EQ(0xCBF43926u, ~sumFrom(0xFFFFFFFF, checkText, n)); // CRC-32 of zlib
    EXPECT_EQ(0x340BC6D9u, sumFrom(0xFFFFFFFF, checkText, n));  // CRC-32/JAMCRC
    EXPECT_EQ(0x352441C2u, ~sumFrom(0xFFFFFFFF, "abc", 3));
    EXPECT_EQ(0x12345678u, sumFrom(0x12345678, checkText, 0)); // no data: the start value
}

TEST(Checksums, VerbCrcRejectsBadArgumentsAndKeepsTheValue) {
    struct Case {
        const unsigned char *data;
        int length;
        bool withCrc;
        int rc;
    } cases[] = {
        {nullptr, 9, true, 1},    {nullptr, 0, false, 1},   {checkText, 0, true, 2},
        {checkText, -1, true, 2}, {checkText, 9, false, 3},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.rc);
        unsigned crc = 0xA5A5A5A5;
        EXPECT_EQ(c.rc, zim_crc_32(c.data, c.length, c.withCrc ? &crc : nullptr));
        EXPECT_EQ(0xA5A5A5A5u, crc);
    }
}

// The running value over pieces equals the value over the whole, wherever
// the buffer starts in memory and wherever it is split.
TEST(Checksums, AnyAlignmentAndAnySplitGiveTheSameValue) {
    std::vector<unsigned char> data = randomBytes(1031, 7);
    const int n = (int)data.size();
    unsigned wholeCrc = crcFrom(0, data.data(), n);
    unsigned wholeSum = sumFrom(0xFFFFFFFF, data.data(), (unsigned)n);

    std::vector<unsigned char> shifted(data.size() + 16);
    for (size_t offset = 0; offset < 8; offset++) {
        memcpy(shifted.data() + offset, data.data(), data.size());
        EXPECT_EQ(wholeCrc, crcFrom(0, shifted.data() + offset, n)) << offset;
        EXPECT_EQ(wholeSum, sumFrom(0xFFFFFFFF, shifted.data() + offset, (unsigned)n)) << offset;
    }
    for (int cut : {1, 3, 4, 7, 8, 511, 1024, 1030}) {
        unsigned crc = crcFrom(crcFrom(0, data.data(), cut), data.data() + cut, n - cut);
        EXPECT_EQ(wholeCrc, crc) << cut;
        unsigned sum = sumFrom(sumFrom(0xFFFFFFFF, data.data(), (unsigned)cut), data.data() + cut,
                               (unsigned)(n - cut));
        EXPECT_EQ(wholeSum, sum) << cut;
    }
    // Byte by byte.
    unsigned crc = 0, sum = 0xFFFFFFFF;
    for (int i = 0; i < n; i++) {
        crc = crcFrom(crc, &data[i], 1);
        sum = sumFrom(sum, &data[i], 1);
    }
    EXPECT_EQ(wholeCrc, crc);
    EXPECT_EQ(wholeSum, sum);
}

// The two CRCs by their definitions, one bit at a time.
uint32_t msbFirstByBits(uint32_t r, const unsigned char *p, size_t n) {
    for (size_t i = 0; i < n; i++) {
        r ^= (uint32_t)p[i] << 24;
        for (int bit = 0; bit < 8; bit++)
            r = (r & 0x80000000u) ? (r << 1) ^ 0x04C11DB7u : r << 1;
    }
    return r;
}

uint32_t reflectedByBits(uint32_t r, const unsigned char *p, size_t n) {
    for (size_t i = 0; i < n; i++) {
        r ^= p[i];
        for (int bit = 0; bit < 8; bit++)
            r = (r & 1) ? (r >> 1) ^ 0xEDB88320u : r >> 1;
    }
    return r;
}

// Random lengths (short ones, ones around the block sizes of the fast paths
// and long ones), start addresses and start values, taken whole and in
// random pieces, against the bitwise definitions.
TEST(Checksums, BothCrcsFollowTheBitwiseDefinitionForAnyLengthStartAndSplit) {
    std::mt19937 gen(20261217);
    const std::vector<unsigned char> data = randomBytes((1 << 20) + 64, 11);
    std::vector<size_t> lengths = {1, 7, 8, 15, 16, 17, 63, 64, 65, 127, 128, 129, 191, 192, 193,
                                   255, 256, 257, 1 << 20};
    for (int i = 0; i < 200; i++)
        lengths.push_back(1 + gen() % 3000);
    for (int i = 0; i < 4; i++)
        lengths.push_back(1 + gen() % (1 << 20));
    for (size_t length : lengths) {
        const size_t offset = gen() % 64;
        const unsigned char *p = data.data() + offset;
        const uint32_t start = (uint32_t)gen();
        SCOPED_TRACE("length " + std::to_string(length) + " at offset " + std::to_string(offset));
        const uint32_t msb = msbFirstByBits(start, p, length);
        const uint32_t reflected = reflectedByBits(start, p, length);
        EXPECT_EQ(msb, crcFrom(start, p, (int)length));
        EXPECT_EQ(reflected, sumFrom(start, p, (unsigned)length));

        // The same data in pieces of random sizes.
        uint32_t crc = start, sum = start;
        for (size_t done = 0; done < length;) {
            size_t piece = std::min(length - done, (size_t)(1 + gen() % 700));
            crc = crcFrom(crc, p + done, (int)piece);
            sum = sumFrom(sum, p + done, (unsigned)piece);
            done += piece;
        }
        EXPECT_EQ(msb, crc);
        EXPECT_EQ(reflected, sum);
    }
}

// The verb CRC against cksum: the POSIX checksum is this CRC from 0 over the
// data and then its length (least significant byte first, as few bytes as
// needed), complemented.
TEST(Checksums, VerbCrcAgreesWithCksum) {
    for (size_t size : {1u, 9u, 1000u, 65537u}) {
        SCOPED_TRACE(size);
        std::vector<unsigned char> data = randomBytes(size, (unsigned)size);
        TempFile file(data);
        bool ok = false;
        std::string out = runProgram({"cksum", file.path}, ok);
        if (!ok)
            GTEST_SKIP() << "cksum cannot be run here";
        unsigned crc = crcFrom(0, data.data(), (int)data.size());
        for (size_t len = data.size(); len != 0; len >>= 8) {
            unsigned char b = (unsigned char)(len & 0xFF);
            crc = crcFrom(crc, &b, 1);
        }
        unsigned long printed = 0, printedSize = 0;
        ASSERT_EQ(2, sscanf(out.c_str(), "%lu %lu", &printed, &printedSize)) << out;
        EXPECT_EQ(size, printedSize);
        EXPECT_EQ(printed, (unsigned long)(~crc & 0xFFFFFFFFu));
    }
}

// The attribute checksum against gzip, whose trailer holds the CRC-32 of
// the data (least significant byte first) followed by its length.
TEST(Checksums, AttributeChecksumAgreesWithGzip) {
    for (size_t size : {0u, 1u, 3u, 4096u, 100003u}) {
        SCOPED_TRACE(size);
        std::vector<unsigned char> data = randomBytes(size, (unsigned)size + 1);
        TempFile file(data);
        bool ok = false;
        std::string out = runProgram({"gzip", "-c", "-n", file.path}, ok);
        if (!ok || out.size() < 8)
            GTEST_SKIP() << "gzip cannot be run here";
        const unsigned char *t =
            reinterpret_cast<const unsigned char *>(out.data()) + out.size() - 8;
        unsigned expected = t[0] | t[1] << 8 | t[2] << 16 | (unsigned)t[3] << 24;
        EXPECT_EQ(expected, ~sumFrom(0xFFFFFFFF, data.data(), (unsigned)data.size()));
    }
}

TEST(Checksums, NibbleStepEqualsTheVerbCrcStep) {
    for (unsigned start : {0u, 0xFFFFFFFFu, 0x80000001u, 0x12345678u}) {
        for (int b = 0; b < 256; b++) {
            unsigned char byte = (unsigned char)b;
            unsigned long nibble = start;
            utGenerateCRC(&nibble, (char)byte);
            EXPECT_EQ((unsigned long)crcFrom(start, &byte, 1), nibble) << start << " " << b;
        }
    }
}

// The hashed name is the CRC-32/BZIP2 of exactly 64 bytes; bzip2 writes the
// same CRC of its input into the header of its first block (bytes 10 to 13,
// most significant first).
TEST(Checksums, HashedNameIsTheBzip2CrcOfSixtyFourBytesInDecimal) {
    for (std::string path : {std::string("SERVER1"), std::string(""), std::string(64, 'x'),
                             std::string(64, 'x') + "tail", std::string("/etc/a.b")}) {
        SCOPED_TRACE(path);
        std::vector<unsigned char> padded(64, 0);
        memcpy(padded.data(), path.data(), std::min<size_t>(path.size(), 64));
        TempFile file(padded);
        bool ok = false;
        std::string out = runProgram({"bzip2", "-c", file.path}, ok);
        if (!ok || out.size() < 14)
            GTEST_SKIP() << "bzip2 cannot be run here";
        const unsigned char *h = reinterpret_cast<const unsigned char *>(out.data()) + 10;
        unsigned crc = (unsigned)h[0] << 24 | h[1] << 16 | h[2] << 8 | h[3];
        std::string expected;
        for (int i = 0; i < 8; i++, crc /= 10)
            expected += (char)('0' + crc % 10);

        char name[16];
        memset(name, '#', sizeof name);
        utGenerateHashedName(const_cast<char *>(path.c_str()), name);
        EXPECT_EQ(expected, std::string(name));
        EXPECT_EQ('#', name[9]);
    }
}
