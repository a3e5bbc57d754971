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
    iconv_t cd = iconv_open("CP1047", "ISO-8859-1");
    if (cd == (iconv_t)-1)
        GTEST_SKIP() << "no CP1047 converter";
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

// Text sent to an EBCDIC peer: the 7-bit characters as the system's code
// page 1047 converter makes them, except line feed (the client sends new
// line, 0x15) and 0x1C and 0x1E; the way back gives every 7-bit byte back.
TEST(CodeSet, AsciiGoesOutAsCodePage1047) {
    iconv_t cd = iconv_open("CP1047", "ISO-8859-1");
    if (cd == (iconv_t)-1)
        GTEST_SKIP() << "no CP1047 converter";
    uint8_t all[128];
    for (int a = 0; a < 128; a++)
        all[a] = (uint8_t)a;
    Cvt2ServerCS(CS_EBCDIC, all, sizeof all);
    for (int a = 0; a < 128; a++) {
        if (a == 0x0A || a == 0x1C || a == 0x1E)
            continue;
        char in = (char)a, out = 0;
        char *ip = &in, *op = &out;
        size_t il = 1, ol = 1;
        ASSERT_NE((size_t)-1, iconv(cd, &ip, &il, &op, &ol)) << a;
        EXPECT_EQ((unsigned char)out, all[a]) << std::hex << a;
        EXPECT_EQ(a, ebcdictoascii[all[a]]) << std::hex << a;
    }
    iconv_close(cd);
    EXPECT_EQ(0x15, all[0x0A]);
    EXPECT_EQ(0x22, all[0x1C]);
    EXPECT_EQ(0x35, all[0x1E]);
    // The encoded wildcards stay as they are both ways.
    EXPECT_EQ(0x18, all[0x18]);
    EXPECT_EQ(0x19, all[0x19]);
    EXPECT_EQ(0x18, ebcdictoascii[0x18]);
    EXPECT_EQ(0x19, ebcdictoascii[0x19]);
    // Not exact inverses: 0xB4 also goes out as new line; nothing goes out
    // as 0x25.
    EXPECT_EQ(0x15, asciitoebcdic[0xB4]);
    for (int a = 0; a < 256; a++)
        EXPECT_NE(0x25, asciitoebcdic[a]) << a;

    uint8_t text[] = {'A', '1', 0x00};
    Cvt2ServerCS(CS_EBCDIC, text, 2);
    EXPECT_EQ(0xC1, text[0]);
    EXPECT_EQ(0xF1, text[1]);
    EXPECT_EQ(0x00, text[2]); // only the length given
    uint8_t same[] = {'A', '1'};
    for (int cs : {0, 21, 23})
        Cvt2ServerCS(cs, same, 2);
    EXPECT_EQ('A', same[0]);
    EXPECT_EQ('1', same[1]);
}

TEST(CodeSet, WideTextToAndFromWireUnits) {
    wchar_t text[4] = {L'a', L'b', 0, (wchar_t)0x5A5A5A5A};
    Cvt2NfUcs(text);
    const unsigned char *bytes = reinterpret_cast<const unsigned char *>(text);
    const unsigned char wire[] = {0x00, 0x61, 0x00, 0x62, 0x00, 0x00};
    EXPECT_EQ(0, memcmp(bytes, wire, sizeof wire));
    EXPECT_EQ((wchar_t)0x5A5A5A5A, text[3]);

    // Only the low 16 bits of a character travel.
    wchar_t big[3] = {(wchar_t)0x1F600, L'x', 0};
    uint16_t work[3];
    Cvt2NfUcs(big, work);
    const unsigned char bigWire[] = {0xF6, 0x00, 0x00, 0x78, 0x00, 0x00};
    EXPECT_EQ(0, memcmp(big, bigWire, sizeof bigWire));

    wchar_t empty[2] = {0, (wchar_t)0x5A5A5A5A};
    Cvt2NfUcs(empty);
    EXPECT_EQ(0, memcmp(empty, "\0\0", 2));
    EXPECT_EQ((wchar_t)0x5A5A5A5A, empty[1]);

    // Host order in 16-bit units, nothing after the terminator changed.
    uint16_t units[5];
    unsigned char *u = reinterpret_cast<unsigned char *>(units);
    const unsigned char in[] = {0x00, 0x61, 0x00, 0x62, 0x00, 0x00, 0x12, 0x34, 0x56, 0x78};
    memcpy(u, in, sizeof in);
    Cvt2PsUcs(units);
    const unsigned char out[] = {0x61, 0x00, 0x62, 0x00, 0x00, 0x00, 0x12, 0x34, 0x56, 0x78};
    EXPECT_EQ(0, memcmp(u, out, sizeof out));
    EXPECT_EQ(0x61, units[0]);

    wchar_t local[3] = {(wchar_t)0x00016100, (wchar_t)0x1234, 0};
    Cvt2LocalUcs(local);
    EXPECT_EQ((wchar_t)0x00010061, local[0]);
    EXPECT_EQ((wchar_t)0x3412, local[1]);
}
