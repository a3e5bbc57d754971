/*
 * Checks the Base64 encoder and decoder against fixed vectors, against exact buffer limits and
 * against the base64 command. In the raw calls outLen carries the buffer capacity in and the
 * number of bytes produced out, without the terminator. The helpers encode and decode wrap that
 * protocol for the tests that care only about content, while the capacity tests call the functions
 * directly and watch filler bytes for stray writes. The tests share no state.
 */
#include "foundation/base64.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

std::string encode(const std::string &data) {
    // Covers the 4 * ((n + 2) / 3) + 5 bytes that EncoderCapacity expects the encoder to demand:
    // one byte of data needs 9 and gets 10.
    std::vector<char> out(data.size() * 2 + 8);
    int outLen = static_cast<int>(out.size());
    EXPECT_EQ(0,
              Tolbe::Base64Encode(data.data(), static_cast<int>(data.size()), out.data(), outLen));
    EXPECT_EQ('\0', out[outLen]);
    return std::string(out.data(), outLen);
}

// The decoded bytes, or "<fail>" when the decoder refuses the text.
std::string decode(const std::string &text) {
    // The decoder wants a capacity of at least the text length. The extra byte keeps out[outLen]
    // inside the buffer even for an empty text, and the X filler shows whether a terminator was
    // really written.
    std::vector<char> out(text.size() + 1, 'X');
    int outLen = static_cast<int>(out.size());
    if (Tolbe::Base64Decode(text.data(), static_cast<int>(text.size()), out.data(), outLen) != 0)
        return "<fail>";
    EXPECT_EQ('\0', out[outLen]);
    return std::string(out.data(), outLen);
}

TEST(Base64, Rfc4648Vectors) {
    // The last row reaches the two symbols that are not letters or digits: its 24 bits split into
    // 62, 63, 62, 63.
    const std::pair<std::string, std::string> vectors[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
        {std::string("\xfb\xff\xbf", 3), "+/+/"},
    };
    for (const auto &[data, text] : vectors) {
        EXPECT_EQ(text, encode(data)) << data;
        EXPECT_EQ(data, decode(text)) << text;
    }
    EXPECT_EQ('=', Tolbe::_cpBase64Encoding[64]);
    EXPECT_EQ(65u, strlen(Tolbe::_cpBase64Encoding));
}

// Zero bytes are data: they survive decoding wherever they stand.
TEST(Base64, DecodingKeepsZeroBytes) {
    const std::string cases[] = {
        std::string("a\0", 2),    std::string("\0", 1),     std::string("\0\0", 2),
        std::string("\0\0\0", 3), std::string("ab\0\0", 4), std::string("\0x\0", 3),
    };
    for (const std::string &data : cases)
        EXPECT_EQ(data, decode(encode(data))) << encode(data);
    // Fixed texts catch an error that encoder and decoder might share. The padding alone tells the
    // length: one = leaves two bytes, two leave one.
    EXPECT_EQ(std::string("a\0", 2), decode("YQA="));
    EXPECT_EQ(std::string("\0", 1), decode("AA=="));
}

TEST(Base64, DecodingRejectsWhatIsNotBase64) {
    EXPECT_EQ("a", decode("YQ")) << "a last group may leave out its padding";
    EXPECT_EQ("ab", decode("YWI"));
    EXPECT_EQ("a", decode("YQ="));
    // A lone character holds 6 bits, too few for a byte. The others have padding before the end,
    // data after padding, or a character outside the alphabet, blanks and newlines included.
    for (const char *bad : {"Y", "=AAA", "A=AA", "AA=A", "YQ==YWI=", "Y*==", "YQ =", "YQ\n"})
        EXPECT_EQ("<fail>", decode(bad)) << bad;
}

// The encoder needs room for the text, a zero byte and four more; it never
// writes past the capacity it is given.
TEST(Base64, EncoderCapacity) {
    char out[32];
    int outLen = 8;
    EXPECT_EQ(-1, Tolbe::Base64Encode("abc", 3, out, outLen));
    outLen = 9;
    EXPECT_EQ(0, Tolbe::Base64Encode("abc", 3, out, outLen));
    EXPECT_EQ(4, outLen);
    EXPECT_STREQ("YWJj", out);

    for (int len = 0; len <= 7; ++len) {
        for (int capacity = 0; capacity <= 20; ++capacity) {
            // Eight filler bytes behind the stated capacity reveal an overrun without touching
            // foreign memory, also when the capacity is 0.
            std::vector<char> buffer(capacity + 8, '#');
            int n = capacity;
            int rc = Tolbe::Base64Encode("abcdefg", len, buffer.data(), n);
            // For 4 bytes this is 4 * 2 + 5 = 13. Empty input is the exception below: it succeeds
            // even with capacity 0.
            int needed = 4 * ((len + 2) / 3) + 5;
            bool fits = len == 0 ? capacity >= 0 : capacity >= needed;
            EXPECT_EQ(fits ? 0 : -1, rc) << len << " bytes into " << capacity;
            if (rc != 0) {
                EXPECT_EQ(capacity, n) << "a failure leaves outLen";
            }
            for (size_t i = capacity; i < buffer.size(); ++i)
                ASSERT_EQ('#', buffer[i])
                    << len << " bytes into " << capacity << " wrote byte " << i;
        }
    }
}

TEST(Base64, DecoderCapacity) {
    char out[16];
    memset(out, '#', sizeof out);
    // The limit is the text length, 8, although only 4 bytes come out.
    int outLen = 7;
    EXPECT_EQ(-1, Tolbe::Base64Decode("Zm9vYg==", 8, out, outLen)) << "capacity below the length";
    EXPECT_EQ('#', out[0]);
    outLen = 8;
    EXPECT_EQ(0, Tolbe::Base64Decode("Zm9vYg==", 8, out, outLen));
    EXPECT_EQ(4, outLen);
    EXPECT_EQ(std::string("foob\0", 5), std::string(out, 5));
    EXPECT_EQ('#', out[5]);
}

// All byte values agree with the system's base64 tool, both ways.
TEST(Base64, AgreesWithCoreutils) {
    std::string data;
    for (int i = 0; i < 256; ++i)
        data += static_cast<char>(i);
    // This makes 258 bytes, a multiple of 3, so the text ends without padding and the trailing
    // zeros must survive as plain data.
    data += std::string("\0\0", 2); // and trailing zero bytes

    if (system("command -v base64 >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "base64 is not installed";
    char path[] = "/tmp/base64_test.XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(static_cast<ssize_t>(data.size()), write(fd, data.data(), data.size()));
    close(fd);
    // Without -w0 the tool would break its output into lines and the comparison would fail.
    FILE *p = popen((std::string("base64 -w0 ") + path).c_str(), "r");
    ASSERT_NE(nullptr, p);
    std::string expected;
    char buf[256];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        expected.append(buf, n);
    // The file may be removed only after the command has finished reading it.
    pclose(p);
    unlink(path);

    std::string text;
    ASSERT_TRUE(Tolbe::ConvertBinaryToBase64(data.data(), static_cast<int>(data.size()), text));
    EXPECT_EQ(expected, text);
    // The decoder's capacity must be at least the length of the text.
    std::vector<char> back(text.size() + 1, 'X');
    int len = static_cast<int>(back.size());
    ASSERT_TRUE(Tolbe::ConvertBase64ToBinary(text, back.data(), len));
    EXPECT_EQ(data, std::string(back.data(), len));
    EXPECT_EQ('\0', back[len]) << "the rest of the buffer is zero-filled";
}

TEST(Base64, StringConversions) {
    std::string s = "foobar";
    ASSERT_TRUE(Tolbe::ConvertStringToBase64(s));
    EXPECT_EQ("Zm9vYmFy", s);
    ASSERT_TRUE(Tolbe::ConvertBase64ToString(s));
    EXPECT_EQ("foobar", s);

    std::string empty;
    EXPECT_TRUE(Tolbe::ConvertStringToBase64(empty));
    EXPECT_EQ("", empty);
    EXPECT_TRUE(Tolbe::ConvertBase64ToString(empty));
    EXPECT_EQ("", empty);

    // A string ends at its first zero byte.
    std::string withZero("ab\0cd", 5);
    // Encoding takes all five bytes: YWIA for ab and the zero, Y2Q= for cd. Only the way back cuts
    // at the zero, so such data does not survive the round trip.
    ASSERT_TRUE(Tolbe::ConvertStringToBase64(withZero));
    EXPECT_EQ("YWIAY2Q=", withZero);
    ASSERT_TRUE(Tolbe::ConvertBase64ToString(withZero));
    EXPECT_EQ("ab", withZero);

    // A refused text must stay in the string unchanged.
    std::string bad = "not base64!";
    EXPECT_FALSE(Tolbe::ConvertBase64ToString(bad));
    EXPECT_EQ("not base64!", bad);

    std::string binary;
    EXPECT_TRUE(Tolbe::ConvertBinaryToBase64("", 0, binary));
    EXPECT_EQ("", binary);

    char small[2];
    int len = 2;
    EXPECT_FALSE(Tolbe::ConvertBase64ToBinary("Zm9v", small, len)) << "does not fit";
    EXPECT_EQ(2, len);
}

} // namespace
