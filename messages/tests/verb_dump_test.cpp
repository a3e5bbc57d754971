// Verbs dumped into the trace field by field, over a table of test verbs
// that uses every field type.
#include "messages/tests/trace_fixture.h"

#include <cstring>
#include <vector>

#include "foundation/dates.h"
#include "messages/verb_dump.h"
#include "verbs/verb_services.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Each test writes into a real trace file in the fixture's directory and compares what arrived
// there. body() returns only the text since the latest restart().
class VerbDump : public TraceFixture {
protected:
    void SetUp() override {
        TraceFixture::SetUp();
        restart();
    }
    // A new trace file with no class on.
    void restart() {
        // The reset closes the file and makes the next enable a first one again, which would add
        // PREFIX and TIMESTAMP. That is why both are switched off in the same list.
        trReset(1);
        ASSERT_EQ(trBegin(path("t.out").c_str(), 0), 0);
        ASSERT_EQ(trEnable("-ALL -PREFIX -TIMESTAMP", 0), 0);
    }
    std::string body() {
        // The trace is still open, so its text may sit in the stream buffer; without the flush the
        // file could look empty or cut.
        fflush(traceObj->stream);
        std::string c = readFile(path("t.out"));
        // Each restart appends another header to the same file, so the last one marks the current
        // part. 21 is the length of the searched text.
        return c.substr(c.rfind("BEGINNING NEW TRACE\n\n") + 21);
    }
};

// Writes the high byte first: 513 becomes 2, 1. There is no growth and no range check, so the
// vector must already reach past at + 1.
void put2(Bytes &v, size_t at, unsigned value) {
    v[at] = static_cast<uint8_t>(value >> 8);
    v[at + 1] = static_cast<uint8_t>(value);
}
void put4(Bytes &v, size_t at, unsigned value) {
    put2(v, at, value >> 16);
    put2(v, at + 2, value & 0xFFFF);
}

// Every fixed type, then every variable type; the variable area starts at
// byte 79.
const verbFieldDesc allTypes_flds[] = {{1, "flag", 0},         {2, "count", 0}, {3, "signedNum", 0},
                                       {12, "unsignedNum", 0}, {4, "bin8", 0},  {5, "when", 0},
                                       {9, "bin16", 0},        {10, "bin3", 3}, {6, "text", 0},
                                       {6, "noText", 0},       {7, "vbin", 0},  {8, "ucsName", 0},
                                       {11, "dump", 0},        {0, nullptr, 0}};
// Header, fixed fields and five descriptors of four bytes each: 4 + 45 + 20 = 69. allTypesVerb
// fills the bytes in the order of allTypes_flds, so a new field has to be added in all three
// places.
constexpr uint32_t ALL_TYPES_VAR = 4 + 1 + 2 + 4 + 4 + 8 + 7 + 16 + 3 + 5 * 4;

const verbFieldDesc pair_flds[] = {{2, "first", 0}, {3, "second", 0}, {0, nullptr, 0}};
const verbFieldDesc vchar_flds[] = {{6, "name", 0}, {7, "data", 0}, {0, nullptr, 0}};

// The second column counts the header and the fixed part: 4 + 2 + 4 = 10 for the small pair, 12 +
// 2 + 4 = 18 with the extended header. Code 0x43 stands in two rows on purpose, and the row
// without a name ends the table.
const verbTableEntry testTable[] = {
    {0x42, ALL_TYPES_VAR, "AllTypes", allTypes_flds},
    {0x12345, 18, "BigPair", pair_flds},
    {0x43, 10, "FirstOfTwo", pair_flds},
    {0x43, 10, "SecondOfTwo", vchar_flds},
    {0x44, 12, "Names", vchar_flds},
    {0, 0, nullptr, nullptr},
};

const nfDate sampleDate = {{0x07, 0xE7}, 5, 6, 7, 8, 9};

Bytes allTypesVerb() {
    const char text[] = "hello";
    const uint8_t vbin[] = {0xDE, 0xAD};
    const uint8_t ucs[] = {0, 'N', 0, 'a', 0, 'm', 0, 'e', 0, '1'};
    const char dump[] = "ABC";
    Bytes v(ALL_TYPES_VAR, 0);
    // Starts behind the header, which is filled in last because the total length is not known
    // before the variable data is complete.
    size_t p = 4;
    v[p++] = 0x07;
    // 0xFFFE and the two 0xFFFFFFFF have their top bits set, so signed and unsigned fields print
    // differently: 65534, -1 and 4294967295.
    put2(v, p, 0xFFFE), p += 2;
    put4(v, p, 0xFFFFFFFF), p += 4;
    put4(v, p, 0xFFFFFFFF), p += 4;
    for (int i = 0; i < 8; i++)
        v[p++] = static_cast<uint8_t>(0x10 + i);
    memcpy(&v[p], &sampleDate, 7), p += 7;
    for (int i = 0; i < 16; i++)
        v[p++] = static_cast<uint8_t>(0xA0 + i);
    v[p++] = 1, v[p++] = 2, v[p++] = 3;
    Bytes var;
    // Writes a descriptor of offset and length at p and appends the data to var. Offsets count
    // from the start of the variable area: text is 0/5, the empty text 5/0, vbin 5/2, the name
    // 7/10 and the dump 17/3.
    auto vfield = [&](const void *data, size_t length) {
        put2(v, p, static_cast<unsigned>(var.size()));
        put2(v, p + 2, static_cast<unsigned>(length));
        p += 4;
        const uint8_t *b = static_cast<const uint8_t *>(data);
        var.insert(var.end(), b, b + length);
    };
    vfield(text, 5);
    vfield(text, 0);
    vfield(vbin, sizeof vbin);
    vfield(ucs, sizeof ucs);
    vfield(dump, 3);
    v.insert(v.end(), var.begin(), var.end());
    put2(v, 0, static_cast<unsigned>(v.size()));
    v[2] = 0x42;
    v[3] = 0xA5;
    return v;
}

} // namespace

TEST_F(VerbDump, EveryFieldTypeIsShownByItsName) {
    Bytes v = allTypesVerb();
    // 69 bytes up to the variable area plus 5 + 0 + 2 + 10 + 3 bytes of data.
    ASSERT_EQ(v.size(), 89u);
    trPrintVerbFrom(testTable, "dir/caller.cpp", 7, v.data());
    nfDate d = sampleDate;
    char when[2 * DATE_TEXT_SIZE];
    dateNfDateToString(&d, when);
    std::string expected = "\nContents of verb (0x42) AllTypes, length: 89:\n"
                           "flag                : 0x7\n"
                           "count               : 65534\n"
                           "signedNum           : -1\n"
                           "unsignedNum         : 4294967295\n"
                           "bin8                : \n10111213 14151617\n"
                           "when                : " +
                           std::string(when) +
                           "\n"
                           "bin16               : \nA0A1A2A3 A4A5A6A7 A8A9AAAB ACADAEAF\n"
                           "bin3                : \n010203\n"
                           "text                : hello\n"
                           "noText              : \n"
                           "vbin                : \nDEAD\n"
                           "ucsName             : Name1\n"
                           "dump                : \n";
    std::string b = body();
    ASSERT_EQ(b.substr(0, expected.size()), expected);
    // The formatted dump of the last field, and its name once more.
    std::string rest = b.substr(expected.size());
    // The dump shows the real memory address, which changes from run to run, so the text is built
    // here. 17 is the offset of the last field within the variable area.
    char range[64];
    snprintf(range, sizeof range, "Dumping Memory Range 0x%06lx - ",
             (unsigned long)(uintptr_t)(v.data() + ALL_TYPES_VAR + 17));
    EXPECT_NE(rest.find(range), std::string::npos) << rest;
    EXPECT_NE(rest.find("(3 Bytes)"), std::string::npos) << rest;
    EXPECT_NE(rest.find("41 42 43 "), std::string::npos) << rest;
    EXPECT_NE(rest.find("ABC"), std::string::npos) << rest;
    const std::string tail = "\ndump                : ";
    ASSERT_GE(rest.size(), tail.size());
    EXPECT_EQ(rest.substr(rest.size() - tail.size()), tail) << rest;
}

TEST_F(VerbDump, HeadersCodesAndTheSourcePrefix) {
    // Extended header: 32-bit code and length, fields from byte 12.
    Bytes big(18, 0);
    big[2] = 8;
    big[3] = 0xA5;
    put4(big, 4, 0x12345);
    put4(big, 8, 18);
    put2(big, 12, 513);
    put4(big, 14, 70000);
    trPrintVerbFrom(testTable, "x.cpp", 1, big.data());
    EXPECT_EQ(body(), "\nContents of verb (0x12345) BigPair, length: 18:\n"
                      "first               : 513\n"
                      "second              : 70000\n");

    // A code in two rows is shown by the first; a code in none by itself only.
    restart();
    // Only the first field is filled; the second stays 0 and is printed as such, since a zero is
    // still a value inside the verb.
    Bytes twice(10, 0);
    put2(twice, 0, 10);
    twice[2] = 0x43;
    twice[3] = 0xA5;
    put2(twice, 4, 2);
    trPrintVerbFrom(testTable, "x.cpp", 1, twice.data());
    Bytes unknown = {0, 4, 0x77, 0xA5};
    trPrintVerbFrom(testTable, "x.cpp", 1, unknown.data());
    Bytes unknownBig(12, 0);
    unknownBig[2] = 8;
    put4(unknownBig, 4, 0x40001);
    put4(unknownBig, 8, 12);
    trPrintVerbFrom(testTable, "x.cpp", 1, unknownBig.data());
    EXPECT_EQ(body(), "\nContents of verb (0x43) FirstOfTwo, length: 10:\n"
                      "first               : 2\n"
                      "second              : 0\n"
                      "Unknown verb: 0x77\n"
                      "Unknown verb: 0x40001\n");

    // With class PREFIX the dump begins with the short file name and line.
    restart();
    ASSERT_EQ(trEnable("PREFIX", 0), 0);
    trPrintVerbFrom(testTable, "/src/session/caller.cpp", 42, unknown.data());
    EXPECT_EQ(body(), "caller.cpp          (  42): Unknown verb: 0x77\n");
}

TEST_F(VerbDump, FieldsAreShownOnlyAsFarAsTheyLieInsideTheVerb) {
    // The text descriptor reaches past the verb's end, the data descriptor
    // starts beyond it.
    Bytes v(12, 0);
    put2(v, 4, 0);
    put2(v, 6, 200);
    put2(v, 8, 300);
    put2(v, 10, 4);
    v.insert(v.end(), {'a', 'b', 'c'});
    // The length, 15, is recorded before the Z bytes are added, so they lie in the vector but
    // outside the verb. Both descriptors stay within those 400 bytes, so reading too far would
    // show up as Z in the output.
    put2(v, 0, static_cast<unsigned>(v.size()));
    v[2] = 0x44;
    v[3] = 0xA5;
    // Whatever follows the verb in memory is not shown.
    v.insert(v.end(), 400, 'Z');
    trPrintVerbFrom(testTable, "x.cpp", 1, v.data());
    // A verb that ends inside its fixed part shows the fields it holds.
    Bytes shortVerb = {0, 7, 0x43, 0xA5, 0, 9, 0xEE, 0xEE, 0xEE, 0xEE};
    trPrintVerbFrom(testTable, "x.cpp", 1, shortVerb.data());
    EXPECT_EQ(body(), "\nContents of verb (0x44) Names, length: 15:\n"
                      "name                : abc\n"
                      "data                : \n\n"
                      "\nContents of verb (0x43) FirstOfTwo, length: 7:\n"
                      "first               : 9\n");
}

TEST(VerbNames, NamesComeFromTheVerbTable) {
    const struct {
        unsigned code;
        const char *name;
    } cases[] = {{0xE0, "EventLog"}, {0x13, "EndTxn"}, {0xA2, "OptQry"},
                 {0x08, "Unknown"},  {0, "Unknown"},   {0x12345678, "Unknown"}};
    // A code without a name gives the text "Unknown" and not a null pointer, also for 0 and for a
    // code wider than 16 bits.
    for (const auto &c : cases)
        EXPECT_STREQ(trVerbType(c.code), c.name) << std::hex << c.code;
}
