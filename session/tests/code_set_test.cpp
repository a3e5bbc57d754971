#include "session/code_set.h"

#include <gtest/gtest.h>

#include <cstring>
#include <iconv.h>
#include <vector>

TEST(CodeSet, EbcdicTextBecomesAscii) {
    uint8_t text[] = {0xC1, 0xF1, 0x81, 0xE9, 0x40, 0x4B, 0x15, 0x25, 24, 25, 0x00};
    Cvt2ClientCS(CS_EBCDIC, text, sizeof text);
    const uint8_t expected[] = {'A', '1', 'a', 'Z', ' ', '.', 0x0A, 0x0A, 24, 25, 0x00};
    EXPECT_EQ(0, memcmp(expected, text, sizeof text));

    // Only the given length is converted.
    uint8_t part[] = {0xC1, 0xC2};
    Cvt2ClientCS(CS_EBCDIC, part, 1);
    EXPECT_EQ('A', part[0]);
    EXPECT_EQ(0xC2, part[1]);

    // Any other code set leaves the text alone.
    uint8_t ascii[] = {0x41, 0x31, 0xC1};
    for (uint8_t cs : {0, 21, 23, 255}) {
        Cvt2ClientCS(cs, ascii, sizeof ascii);
        EXPECT_EQ(0x41, ascii[0]);
        EXPECT_EQ(0x31, ascii[1]);
        EXPECT_EQ(0xC1, ascii[2]);
    }
}

TEST(CodeSet, LettersAndDigitsMapAsInEbcdic) {
    const char *ranges[] = {"\xC1\xC9"
                            "A",
                            "\xD1\xD9"
                            "J",
                            "\xE2\xE9"
                            "S",
                            "\x81\x89"
                            "a",
                            "\x91\x99"
                            "j",
                            "\xA2\xA9"
                            "s",
                            "\xF0\xF9"
                            "0"};
    int seen = 0;
    for (const char *r : ranges) {
        unsigned char from = (unsigned char)r[0], to = (unsigned char)r[1];
        for (unsigned e = from; e <= to; e++, seen++)
            EXPECT_EQ(r[2] + (int)(e - from), ebcdictoascii[e]) << std::hex << e;
    }
    EXPECT_EQ(62, seen);
}

// The 7-bit characters agree with the system's converter for EBCDIC code
// page 1047, except line feed (which code page 1047 sends as 0x25 and the
// client as 0x15, both coming back as line feed) and 0x1C and 0x1E.
TEST(CodeSet, SevenBitPartAgreesWithCodePage1047) {
    iconv_t cd = iconv_open("IBM1047", "ISO-8859-1");
    if (cd == (iconv_t)-1)
        GTEST_SKIP() << "no IBM1047 converter";
    for (int a = 0; a < 128; a++) {
        if (a == 0x1C || a == 0x1E)
            continue;
        char in = (char)a, out = 0;
        char *ip = &in, *op = &out;
        size_t il = 1, ol = 1;
        ASSERT_NE((size_t)-1, iconv(cd, &ip, &il, &op, &ol)) << a;
        EXPECT_EQ(a, ebcdictoascii[(unsigned char)out]) << std::hex << a;
    }
    iconv_close(cd);
    EXPECT_EQ(0x0A, ebcdictoascii[0x15]);
    EXPECT_EQ(0x0A, ebcdictoascii[0x25]);
}

TEST(CodeSet, NetworkUcs2BecomesWideText) {
    struct Case {
        std::vector<unsigned char> units; // without the terminator
        std::wstring text;
    } cases[] = {
        {{0x00, 0x61, 0x00, 0x62}, L"ab"},
        {{}, L""},
        {{0x00, 0xE9, 0x4E, 0x2D, 0xFF, 0xFD, 0x01, 0x00}, L"\u00E9\u4E2D\uFFFD\u0100"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text.size());
        size_t n = c.units.size() / 2;
        // Room for the wide result and a guard behind it.
        std::vector<wchar_t> buffer(n + 2, (wchar_t)0x5A5A5A5A);
        unsigned char *bytes = reinterpret_cast<unsigned char *>(buffer.data());
        if (!c.units.empty())
            memcpy(bytes, c.units.data(), c.units.size());
        bytes[2 * n] = bytes[2 * n + 1] = 0;
        Cvt2PsUcs(buffer.data());
        EXPECT_EQ(c.text, std::wstring(buffer.data()));
        EXPECT_EQ((wchar_t)0x5A5A5A5A, buffer[n + 1]);
    }
}
