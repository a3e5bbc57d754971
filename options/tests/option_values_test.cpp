// Values through the check-and-store pipeline: every parse kind with its
// accepted values, scales and bounds, and the values it refuses.
#include "options/tests/option_test_support.h"

#include <cstring>
#include <ostream>
#include <string>

namespace {

struct KindCase {
    const char *keyword;
    const char *value;
    int rc;
    const char *stored; // the value afterwards; null: unchanged
    cliType_t client = ctCLBackup;
};

void PrintTo(const KindCase &c, std::ostream *os) {
    *os << c.keyword << " '" << c.value << "'";
}

// Every case starts from a fresh object (of the backup client unless the
// case names another) and is given on the command line (valid mode 255,
// source File).
const KindCase kindCases[] = {
    // 6: number with range, i32
    {"CHECKTHRESHOLDS", "1", 0, "1"},
    {"CHECKTHRESHOLDS", "9999", 0, "9999"},
    {"CHECKTHRESHOLDS", "0", 400, nullptr},
    {"CHECKTHRESHOLDS", "10000", 400, nullptr},
    {"CHECKTHRESHOLDS", "0x10", 0, "16"},
    {"CHECKTHRESHOLDS", "010", 0, "8"},
    {"CHECKTHRESHOLDS", "5x", 400, nullptr},
    {"CHECKTHRESHOLDS", "5 6", 400, nullptr},
    {"CHECKTHRESHOLDS", "-1", 400, nullptr},
    {"CHECKTHRESHOLDS", "99999999999999999999", 400, nullptr},
    {"MAXRECALLDAEMONS", "1", 400, nullptr},
    {"MAXRECALLDAEMONS", "2", 0, "2"},
    {"COMMRESTARTINTERVAL", "65535", 0, "65535"},
    {"COMMRESTARTINTERVAL", "65536", 400, nullptr},
    // 6: unsigned rows refuse a sign
    {"MINMIGFILESIZE", "2147483647", 0, "2147483647"},
    {"MINMIGFILESIZE", "2147483648", 400, nullptr},
    {"MINMIGFILESIZE", "-1", 400, nullptr},
    {"MAXMIGRATORS", "20", 0, "20"},
    {"MAXMIGRATORS", "21", 400, nullptr},
    // 6: u64
    {"STREAMSEQ", "999999999", 0, "999999999"},
    {"STREAMSEQ", "1000000000", 400, nullptr},
    // 6: megabytes stored in bytes
    {"ERRORLOGMAX", "0", 0, "0"},
    {"ERRORLOGMAX", "1", 0, "1048576"},
    {"ERRORLOGMAX", "2047", 0, "2146435072"},
    {"ERRORLOGMAX", "2048", 400, nullptr},
    {"SCHEDLOGMAX", "2048", 400, nullptr},
    // 11: 64-bit size in kilobytes with unit letters, stored in bytes
    {"TXNBYTELIMIT", "2G", 0, "2147483648"},
    {"TXNBYTELIMIT", "2g", 0, "2147483648"},
    {"TXNBYTELIMIT", "300", 0, "307200"},
    {"TXNBYTELIMIT", "300K", 0, "307200"},
    {"TXNBYTELIMIT", "299", 400, nullptr},
    {"TXNBYTELIMIT", "10M", 0, "10485760"},
    {"TXNBYTELIMIT", "32G", 0, "34359738368"},
    {"TXNBYTELIMIT", "33G", 400, nullptr},
    {"TXNBYTELIMIT", "25T", 400, nullptr},
    {"TXNBYTELIMIT", "2GB", 0, "2147483648"}, // only the letter after the digits counts
    {"TXNBYTELIMIT", "G", 400, nullptr},
    {"TXNBYTELIMIT", "-5M", 400, nullptr},
    {"TXNBYTELIMIT", "99999999999999999999G", 400, nullptr},
    // 1: yes/no into a boolean and into an i32
    {"OVERLAPRECALL", "yes", 0, "1"},
    {"OVERLAPRECALL", "On", 0, "1"},
    {"KERNELMESSAGES", "NO", 0, "0"},
    {"KERNELMESSAGES", "false", 0, "0"},
    {"OVERLAPRECALL", "maybe", 400, nullptr},
    {"TCPDEBUG", "yes", 0, "1"},
    // 2: a flag; a value is taken only from the server
    {"QUIET", "", 0, "0"},
    {"VERBOSE", "", 0, "4"},
    {"QUIET", "yes", 400, nullptr},
    // 3: upper-case text with length bounds
    {"DEFAULTSERVER", "srv1", 0, "SRV1"},
    {"DEFAULTSERVER", "'two words'", 0, "TWO WORDS"},
    {"DEFAULTSERVER", "a b", 0, "A"},
    {"DEFAULTSERVER", "'unclosed", 402, nullptr},
    {"DEFAULTSERVER", "", 400, nullptr},
    {"SHMQUEUENAME", "0123456789012345678901234567890", 0, "0123456789012345678901234567890"},
    {"SHMQUEUENAME", "01234567890123456789012345678901", 400, nullptr},
    // 4: text as typed
    {"PASSWORDDIR", "/Etc/Keys", 0, "/Etc/Keys"},
    {"SCHEDLOGNAME", "/Var/Log/s.log", 0, "/Var/Log/s.log"},
    // 5: plain integer, no range
    {"PROCESSORUTILIZATION", "0x20", 0, "32"},
    {"PROCESSORUTILIZATION", "-3", 0, "-3"},
    {"PROCESSORUTILIZATION", "abc", 400, nullptr},
    // 7: absolute path
    {"ERRORPROG", "/usr/bin/notify", 0, "/usr/bin/notify", ctCLSpaceMGT},
    {"ERRORPROG", "bin/notify", 400, nullptr, ctCLSpaceMGT},
    // 8: path whose trailing slashes go
    {"DEDUPCACHEPATH", "/var/cache//", 0, "/var/cache"},
    {"DEDUPCACHEPATH", "'/dir with blank/'", 0, "/dir with blank"},
    {"DEDUPCACHEPATH", "/", 400, nullptr},
    {"DEDUPCACHEPATH", "' /x'", 400, nullptr},
    // 13: a word of the row's list, by abbreviation
    {"PASSWORDACCESS", "G", 0, "1"},
    {"PASSWORDACCESS", "prompt", 0, "0"},
    {"PASSWORDACCESS", "GENERATED", 400, nullptr},
    {"ENCRYPTIONTYPE", "aes", 0, "1"},
    {"ENCRYPTIONTYPE", "AE", 400, nullptr},
    {"AUDITLOGGING", "full", 0, "4"},
    {"AUDITLOGGING", "basic", 0, "1"},
    {"AUDITLOGGING", "nope", 0, "0"},
    {"VMBACKVCBTRANSPORT", "NBD", 0, "4"},
    {"VMBACKVCBTRANSPORT", "NBDSSL", 0, "5"},
    {"OPTIONFORMAT", "SH", 0, "1", ctCLSpaceMGT},
    {"OPTIONFORMAT", "S", 400, nullptr, ctCLSpaceMGT},
    // 9 without a field: SIZE is refused wherever it stands (reported, then 0)
    {"SIZE", "10", 0, nullptr},
};

class OptionKinds : public OptionFixture, public ::testing::WithParamInterface<KindCase> {};

TEST_P(OptionKinds, StoresOrRefuses) {
    const KindCase &c = GetParam();
    ASSERT_TRUE(make(c.client));
    int id = opts->optGetOptionId(c.keyword);
    ASSERT_GT(id, 0);
    ASSERT_LT(id, 999);
    std::string before = valueText(*opts, static_cast<uint16_t>(id));

    char keyword[64];
    strcpy(keyword, c.keyword);
    EXPECT_EQ(opts->optValidateOptionCL(c.value, keyword, 0, 1, OPT_SRC_FILE), c.rc);
    EXPECT_EQ(valueText(*opts, static_cast<uint16_t>(id)), c.stored ? c.stored : before);

    // A check-only call never changes the value.
    ASSERT_TRUE(make(c.client));
    EXPECT_EQ(opts->optValidateOptionCL(c.value, keyword, 0, 0, OPT_SRC_FILE), c.rc);
    EXPECT_EQ(valueText(*opts, static_cast<uint16_t>(id)), before);
}

INSTANTIATE_TEST_SUITE_P(Table, OptionKinds, ::testing::ValuesIn(kindCases));

// A row made for one test, over a field of the object.
optionEntry customRow(uint16_t id, int32_t field, uint32_t type, uint32_t kind, uint64_t mn,
                      uint64_t mx, uint32_t modifier) {
    optionEntry row{};
    row.id = id;
    row.valueField = field;
    row.type = type;
    row.platformMask = OPT_ALL_PLATFORMS;
    row.clientMask = OPT_ALL_CLIENTS;
    row.sourceMask = OPT_ANY_SOURCE;
    row.parseKind = kind;
    row.minValue = opt64(mn);
    row.maxValue = opt64(mx);
    row.modifier = modifier;
    row.callback = optGeneralCallback;
    return row;
}

int parse(clientOptions &o, const optionEntry &row, const char *value, int apply = 1,
          uint16_t source = OPT_SRC_FILE) {
    char work[1280] = "TEST";
    char copy[256];
    strcpy(copy, value);
    return optGeneralCallback(&o, copy, work, 0, &row, apply, source);
}

TEST_F(OptionFixture, BoundsAreReadAtTheWidthOfTheRowsType) {
    ASSERT_TRUE(make(ctCLSpaceMGT));
    int32_t field = static_cast<int32_t>(offsetof(optionValues, errorlogretention));
    // The low 16 bits of 0xFFFFFFF6 are -10 for an i16 row, 65526 for a u16 row.
    optionEntry i16 = customRow(900, field, optTypeI16, optParseRange, 0xFFFFFFF6ull, 10, 1);
    EXPECT_EQ(parse(*opts, i16, "-10"), 0);
    EXPECT_EQ(static_cast<int16_t>(opts->errorlogretention), -10);
    EXPECT_EQ(parse(*opts, i16, "-11"), 400);
    EXPECT_EQ(parse(*opts, i16, "11"), 400);

    optionEntry u16 = customRow(900, field, optTypeU16, optParseRange, 10, 0xABCDFFF6ull, 1);
    EXPECT_EQ(parse(*opts, u16, "65526"), 0);
    EXPECT_EQ(opts->errorlogretention, 65526);
    EXPECT_EQ(parse(*opts, u16, "65527"), 400);
    EXPECT_EQ(parse(*opts, u16, "9"), 400);

    // An i32 row reads the low word signed: 0xFFFFFFFF is -1, not 4294967295.
    int32_t i32field = static_cast<int32_t>(offsetof(optionValues, checkthresholds));
    optionEntry i32 = customRow(900, i32field, optTypeI32, optParseRange, 0xFFFFFFFFull, 5, 1);
    EXPECT_EQ(parse(*opts, i32, "-1"), 0);
    EXPECT_EQ(opts->checkthresholds, -1);
    EXPECT_EQ(parse(*opts, i32, "-2"), 400);
}

TEST_F(OptionFixture, ThirtyTwoBitSizesMustFitTheirWord) {
    ASSERT_TRUE(make(ctCLSpaceMGT));
    int32_t field = static_cast<int32_t>(offsetof(optionValues, minmigfilesize));
    optionEntry kb = customRow(900, field, optTypeU32, optParseSize32, 0, 0xFFFFFFFFull, 1);
    EXPECT_EQ(parse(*opts, kb, "4G"), 0);
    EXPECT_EQ(opts->minmigfilesize, 4194304u); // kilobytes
    EXPECT_EQ(parse(*opts, kb, "4096G"), 400); // 2^32 kilobytes

    optionEntry bytes = customRow(900, field, optTypeU32, optParseSize32, 0, 0xFFFFFFFFull, 2);
    EXPECT_EQ(parse(*opts, bytes, "4M"), 0);
    EXPECT_EQ(opts->minmigfilesize, 4194304u); // bytes
    EXPECT_EQ(parse(*opts, bytes, "4G"), 400);
    EXPECT_EQ(parse(*opts, bytes, "1x"), 400);
}

TEST_F(OptionFixture, RawTextAndNoValueKinds) {
    ASSERT_TRUE(make(ctCLSpaceMGT));
    int32_t heap = static_cast<int32_t>(offsetof(optionValues, users));
    optionEntry raw = customRow(900, heap, optTypeHeapString, optParseRaw, 0, 0, 1);
    EXPECT_EQ(parse(*opts, raw, "a b,c"), 0);
    EXPECT_STREQ(opts->users, "A B,C");
    EXPECT_EQ(parse(*opts, raw, "next"), 0); // replaces the old string
    EXPECT_STREQ(opts->users, "NEXT");
    raw.modifier = optModKeepCase;
    EXPECT_EQ(parse(*opts, raw, "Kept"), 0);
    EXPECT_STREQ(opts->users, "Kept");

    optionEntry notText = customRow(900, heap, optTypeI32, optParseRaw, 0, 0, 1);
    EXPECT_EQ(parse(*opts, notText, "1"), 400);

    int32_t flag = static_cast<int32_t>(offsetof(optionValues, overlaprecall));
    optionEntry none = customRow(900, flag, optTypeBool, optParseNoValue, 1, 0, 1);
    opts->overlaprecall = 0;
    EXPECT_EQ(parse(*opts, none, ""), 0);
    EXPECT_EQ(opts->overlaprecall, 1);

    optionEntry special = customRow(900, flag, optTypeI32, optParseSpecial, 0, 0, 1);
    EXPECT_EQ(parse(*opts, special, "1"), 400);
    optionEntry unknown = customRow(900, flag, optTypeI32, 99, 0, 0, 1);
    EXPECT_EQ(parse(*opts, unknown, "1"), 400);
}

TEST_F(OptionFixture, FlagTakesAValueOnlyFromTheServer) {
    ASSERT_TRUE(make(ctCLSpaceMGT));
    char quiet[] = "QUIET", verbose[] = "VERBOSE";
    EXPECT_EQ(opts->optValidateOptionCL("yes", quiet, 0, 1, OPT_SRC_SERVER), 0);
    EXPECT_EQ(opts->verbose, 0);
    EXPECT_EQ(opts->optValidateOptionCL("no", quiet, 0, 1, OPT_SRC_SRVFORCE), 0);
    EXPECT_EQ(opts->verbose, 4);
    EXPECT_EQ(opts->optValidateOptionCL("no", verbose, 0, 1, OPT_SRC_SERVER), 0);
    EXPECT_EQ(opts->verbose, 0);
    EXPECT_EQ(opts->optValidateOptionCL("yes", verbose, 0, 1, OPT_SRC_APPL), 400);
}

TEST_F(OptionFixture, HeapTextKindsReplaceTheOldString) {
    ASSERT_TRUE(make(ctCLSpaceMGT));
    int32_t heap = static_cast<int32_t>(offsetof(optionValues, users));
    optionEntry row = customRow(900, heap, optTypeHeapString, optParseUpperText, 1, 10, 1);
    EXPECT_EQ(parse(*opts, row, "first"), 0);
    EXPECT_STREQ(opts->users, "FIRST");
    EXPECT_EQ(parse(*opts, row, "second"), 0);
    EXPECT_STREQ(opts->users, "SECOND");
    EXPECT_EQ(parse(*opts, row, "elevenchars"), 400);
    EXPECT_STREQ(opts->users, "SECOND");
    // A non-zero high word of the minimum refuses every value.
    row.minValue = optWord64{0, 1};
    EXPECT_EQ(parse(*opts, row, "x"), 400);
}

} // namespace
