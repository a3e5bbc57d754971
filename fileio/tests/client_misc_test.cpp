// The client miscellany: the space-management cache, password characters,
// writer tables, system-object names and admissibility, wildcards and
// number texts.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "fileio/client_misc.h"
#include "fileio/date_text.h"
#include "foundation/dates.h"
#include "foundation/guarded_memory.h"
#include "foundation/memory_pools.h"
#include "messages/display_formats.h"
#include "messages/messages.h"
#include "platform/threads.h"
#include "session/session_object.h"
#include "testing/test_catalogue.h"

namespace {

// Atomic because the thread test may reach the probe from several threads.
std::atomic<int> probeCalls{0};
// Stands in for the real probe: 0 for "/managed" and -1 for other paths. The counter tells an
// answer out of the cache from one that was asked for.
int countingProbe(const char *path) {
    ++probeCalls;
    return std::string(path) == "/managed" ? 0 : -1;
}

class TarnwellCache : public ::testing::Test {
  protected:
    void SetUp() override {
        psSetThreadMode(1);
        // The cache outlives a single test, so it is emptied before and after; an old entry would
        // answer without a probe call and spoil the counts.
        DeleteFSStateList();
        clmSetTarnwellProbeForTesting(countingProbe);
        probeCalls = 0;
    }
    void TearDown() override {
        DeleteFSStateList();
        // The counting probe is taken out again so that it does not serve later tests.
        clmSetTarnwellProbeForTesting(nullptr);
    }
};

TEST_F(TarnwellCache, AnswersFromTheCacheWithinThreeSecondsAndAsksAgainAfter) {
    EXPECT_EQ(0, IsTarnwellInstalled("/managed"));
    EXPECT_EQ(0, IsTarnwellInstalled("/managed"));
    EXPECT_EQ(-1, IsTarnwellInstalled("/plain"));
    EXPECT_EQ(-1, IsTarnwellInstalled("/plain"));
    // Four questions about two paths cost two probe calls, so the negative answer for "/plain" is
    // cached as well.
    EXPECT_EQ(2, probeCalls.load());
    // The entry's verdict is refreshed once its period has run.
    std::this_thread::sleep_for(std::chrono::milliseconds(3200));
    EXPECT_EQ(0, IsTarnwellInstalled("/managed"));
    // The wait of 3.2 seconds is past the period, and one question makes one new call, the third
    // in all.
    EXPECT_EQ(3, probeCalls.load());
    EXPECT_EQ(0, IsTarnwellInstalled("/managed"));
    // The refreshed entry starts a new period, so the count stays at 3.
    EXPECT_EQ(3, probeCalls.load());
}

TEST_F(TarnwellCache, PathsTooLongForAnEntryAreAskedEveryTime) {
    // With the leading slash the path is one character longer than FS_STATE_PATH_SIZE, so it
    // cannot be kept in an entry.
    std::string longPath = "/" + std::string(FS_STATE_PATH_SIZE, 'p');
    IsTarnwellInstalled(longPath.c_str());
    IsTarnwellInstalled(longPath.c_str());
    EXPECT_EQ(2, probeCalls.load());
}

TEST_F(TarnwellCache, ThreadsShareOneEntryPerPath) {
    std::vector<std::thread> threads;
    // Eight threads ask 200 times each, and the 1600 questions must lead to a single probe call.
    // Threads that find no entry at the same moment must not each run the probe. The loop has to
    // end within the three-second period, or a refresh would add a call.
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([] {
            for (int i = 0; i < 200; ++i)
                EXPECT_EQ(0, IsTarnwellInstalled("/managed"));
        });
    for (auto &t : threads)
        t.join();
    EXPECT_EQ(1, probeCalls.load());
}

TEST(EncryptPassword, CharacterSet) {
    // The empty text is refused, and so are blanks, tabs, "@" and bytes outside ASCII.
    struct Case {
        const char *text;
        int valid;
    } cases[] = {
        {"", 0},           {"abcXYZ019", 1}, {"_.-+&", 1},      {"Pass Word", 0},
        {"user@host", 0},  {"tab\tkey", 0},  {"caf\xc3\xa9", 0},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(c.valid, isValidEncryptPwd(c.text)) << c.text;
        // Widens byte by byte without decoding, so the two bytes of the accented letter become two
        // wide characters, and both overloads must refuse them.
        std::wstring wide(c.text, c.text + strlen(c.text));
        EXPECT_EQ(c.valid, isValidEncryptPwd(wide.c_str())) << c.text;
    }
    // The cast picks the narrow overload; a bare nullptr would fit both.
    EXPECT_EQ(0, isValidEncryptPwd(static_cast<const char *>(nullptr)));
}

TEST(WriterTables, Lookups) {
    char out[VSS_WRITER_NAME_SIZE];
    // The key is given in lower case, so the look-up ignores case.
    EXPECT_EQ(1, clmLookupVssWriterName(out, "clusterdb"));
    EXPECT_STREQ("Cluster Service Writer", out);
    EXPECT_EQ(1, clmLookupVssWriterName(out, "sysvol"));
    EXPECT_STREQ("FRS Writer", out);
    // An unknown name gives 0 but is still copied to the output, so the buffer holds usable text
    // either way.
    EXPECT_EQ(0, clmLookupVssWriterName(out, "NOSUCH"));
    EXPECT_STREQ("NOSUCH", out);

    // The result is allocated, and the caller frees it with VUD_FREE. That holds for an unknown
    // writer too, whose own name comes back.
    char *syn = clmLookupVssWriterSynonym("wmi writer");
    EXPECT_STREQ("WMI", syn);
    VUD_FREE(syn);
    syn = clmLookupVssWriterSynonym("Unknown Writer");
    EXPECT_STREQ("Unknown Writer", syn);
    VUD_FREE(syn);

    uint32_t msg = 0;
    EXPECT_EQ(1, clmGetSystemStateNlsId(&msg, "asr"));
    EXPECT_EQ(13043u, msg);
    // System state and system services have separate tables: "DHCP" is found only among the
    // services.
    EXPECT_EQ(0, clmGetSystemStateNlsId(&msg, "DHCP"));
    EXPECT_EQ(1, clmGetSystemServiceNlsId(&msg, "DHCP"));
    EXPECT_EQ(13046u, msg);

    // Unlike clmLookupVssWriterName, this synonym look-up leaves the output untouched when nothing
    // is found.
    strcpy(out, "unchanged");
    EXPECT_EQ(0, clmLookupSystemServiceSynonym(out, "System Writer"));
    EXPECT_STREQ("unchanged", out);
    EXPECT_EQ(1, clmLookupSystemStateSynonym(out, "system writer"));
    EXPECT_STREQ("SYSFILES", out);
    EXPECT_EQ(1, clmLookupSystemServiceWriterName(out, "clusterdb"));
    EXPECT_STREQ("Cluster Service Writer", out);
}

// Returns the text of a message as a string and frees the allocated original; a null text becomes
// an empty string.
std::string messageText(unsigned number) {
    char *text = nullptr;
    nlMessage(&text, number);
    std::string s = text != nullptr ? text : "";
    if (text != nullptr)
        VUD_FREE(text);
    return s;
}

TEST(SystemObjects, NamesAndTypeCodes) {
    char name[512];
    EXPECT_EQ(0, clmGetSystemObjectName(name, sizeof name, 0x400));
    // This test has not opened a catalogue yet. Both sides go through the message functions, so
    // the comparison proves the message number and not a particular wording.
    EXPECT_EQ(messageText(13013), name);
    EXPECT_EQ(1, clmGetSystemObjectName(name, sizeof name, 0x20000));
    EXPECT_EQ(messageText(13008), name);
    EXPECT_EQ(1, clmGetSystemObjectName(name, sizeof name, 0x800));
    EXPECT_EQ(messageText(13043), name);

    // With the product's catalogue: the bare display names, shared by the
    // bits that share a message, cut to the buffer.
    ASSERT_NO_FATAL_FAILURE(vudtest::openProductCatalogue());
    const struct {
        uint32_t bit;
        int result;
        const char *name;
    } names[] = {
        {0x8000, 1, "COM+ Database"},
        {0x800, 1, "Automated System Recovery"},
        {0x400, 0, "System Object"},
        {0, 0, "System Object"},
    };
    for (const auto &n : names) {
        EXPECT_EQ(n.result, clmGetSystemObjectName(name, sizeof name, n.bit)) << n.bit;
        EXPECT_STREQ(n.name, name) << n.bit;
    }
    std::string shared;
    for (uint32_t bit : {0x20u, 0x20000u, 0x40u, 0x40000u}) {
        EXPECT_EQ(1, clmGetSystemObjectName(name, sizeof name, bit));
        EXPECT_EQ(std::string(name).find("QRM"), std::string::npos) << name;
        EXPECT_EQ(std::string(name).find('\n'), std::string::npos) << name;
        // The first bit of a pair sets the expected name and the second must give the same: 0x20
        // with 0x20000, then 0x40 with 0x40000.
        if (bit == 0x20u || bit == 0x40u)
            shared = name;
        else
            EXPECT_EQ(shared, name) << bit;
    }
    char tiny[7];
    // Seven bytes hold six characters and the terminator, so "COM+ Database" is cut to "COM+ D".
    EXPECT_EQ(1, clmGetSystemObjectName(tiny, sizeof tiny, 0x8000));
    EXPECT_STREQ("COM+ D", tiny);
    nlterm();
    destroyNlsGlobalObject();
    // These look-ups come after the catalogue is closed and do not need it.
    EXPECT_EQ(41, clmSystemObjectTypeCode(0x800));
    EXPECT_EQ(13, clmSystemObjectTypeCode(0x400));
    EXPECT_STREQ("LINUX LVM", clmSnapProviderName(3));
    EXPECT_STREQ("Unknown", clmSnapProviderName(5));
}

class NodeType : public ::testing::Test {
  protected:
    void SetUp() override {
        // The pools are set up before the session object is made.
        mpPoolInit();
        session = new_SessionObject(nullptr, 0);
        ASSERT_NE(nullptr, session);
    }
    void TearDown() override { delete_SessionObject(session); }
    // Gives the session a function map with exactly these bits. Bits count from the high end of a
    // byte: 10 falls in byte 1 with mask 0x80 >> 2 = 0x20. The map has 16 bytes, so a number must
    // be below 128.
    void capabilities(std::initializer_list<int> bits) {
        uint8_t map[16] = {};
        for (int n : bits)
            map[n / 8] |= static_cast<uint8_t>(0x80 >> (n % 8));
        session->sessCopyFuncMap(map);
    }
    Sess_o *session = nullptr;
};

TEST_F(NodeType, OperationRules) {
    capabilities({10});
    // The same type can pass in one state and fail in another: type 20 passes in state 31 but
    // gives 4312 in 30 and 13.
    struct Case {
        uint8_t type;
        cliFuncState_t state;
        int rc;
    } cases[] = {
        {1, 13, 0},     {8, 30, 0},     {18, 2, 0},
        {20, 31, 0},    {20, 30, 4312}, {20, 13, 4312},
        {12, 2, 0},     {12, 41, 4312}, {19, 36, 4312},
        {50, 2, 4312},
        // System objects are not offered on this platform.
        {10, 2, 4312},  {41, 31, 4312}, {39, 2, 4312},
    };
    // The type is printed through int because a uint8_t would come out as a character.
    for (const Case &c : cases)
        EXPECT_EQ(c.rc, clmCheckNodeType(c.type, c.state, session))
            << int(c.type) << " in state " << c.state;
    // Type 20 needs exactly server function 10.
    capabilities({});
    // The same type and state passed above, so only the missing function bit can cause the
    // refusal.
    EXPECT_EQ(4312, clmCheckNodeType(20, 31, session));
    EXPECT_EQ(102, clmCheckNodeType(1, 0, nullptr));
}

TEST_F(NodeType, ImagesInStateTwentyOneAskTheSnapshotCheck) {
    // Not an image state: refused whatever the plug-ins say.
    EXPECT_EQ(4312, clmCheckNodeType(9, 3, session));
    // The answer depends on the machine, so the direct check supplies the expected value. Results
    // 0 and 665 pass through unchanged, and others become 4312.
    int direct = clmCheckSnapImageAvailable(session, 0);
    int viaType = clmCheckNodeType(22, 21, session);
    EXPECT_EQ(direct == 0 || direct == 665 ? direct : 4312, viaType);
    // Without server function 23 an image snapshot is refused for want of
    // the function (or earlier, for want of a facility or privilege).
    capabilities({});
    int rc = clmCheckSnapImageAvailable(session, 3);
    EXPECT_TRUE(rc == 3030 || rc == 4004 || rc == 927 || rc == 906) << rc;
}

TEST(Wildcards, TypedAndInternal) {
    // The first number covers the typed characters * and ? as well as the internal bytes 0x18 and
    // 0x19; the second covers the internal bytes alone. A hex escape takes in any hex digit that
    // follows it, so a new case must not put one directly after.
    struct Case {
        const char *name;
        int any, internal;
    } cases[] = {
        {"/a/b", 0, 0}, {"/a/*", 1, 0}, {"/a?b", 1, 0}, {"/a\x18", 1, 1}, {"x\x19y", 1, 1},
        {"", 0, 0},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(c.any, clmAnyWildCards(c.name)) << c.name;
        EXPECT_EQ(c.internal, clmAnyInternalWildCards(c.name)) << c.name;
    }
    EXPECT_EQ(0, clmAnyWildCards(nullptr));
}

class NumberTexts : public ::testing::Test {
  protected:
    void SetUp() override {
        // The separators are globals that the conversion reads. They are fixed for these tests and
        // put back afterwards.
        savedThousand = thousand_sep;
        savedDecimal = decimal_sep;
        thousand_sep = ',';
        decimal_sep = '.';
    }
    void TearDown() override {
        thousand_sep = savedThousand;
        decimal_sep = savedDecimal;
    }
    char savedThousand = 0, savedDecimal = 0;
};

// The length counts the whole buffer with its terminator. The number stands at the right end
// behind blanks, and the result points at its first digit.
TEST_F(NumberTexts, RightAlignedWithSeparators) {
    // "12,345.67" has 9 characters, so a length of 16 leaves 6 blanks and the terminator. "1,234"
    // needs 6 bytes and is refused with 5. The largest 64-bit value takes 20 digits, 6 separators
    // and the terminator, 27 in all.
    struct Case {
        uint64_t value;
        unsigned length, decimals;
        const char *buffer; // whole buffer, or null for a refusal
        const char *number;
    } cases[] = {
        {1234567, 16, 2, "      12,345.67", "12,345.67"},
        {5, 8, 2, "   0.05", "0.05"},
        {1234, 5, 0, nullptr, nullptr},
        {1234, 6, 0, "1,234", "1,234"},
        {0, 2, 0, "0", "0"},
        {999, 4, 0, "999", "999"},
        {1000000, 12, 0, "  1,000,000", "1,000,000"},
        {18446744073709551615ull, 27, 0, "18,446,744,073,709,551,615", "18,446,744,073,709,551,615"},
        {7, 1, 0, nullptr, nullptr},
    };
    for (const Case &c : cases) {
        char buffer[40];
        // The fill character makes a write past the given length visible at buffer[c.length].
        memset(buffer, '#', sizeof buffer);
        char *first = i64toca(c.value, buffer, c.length, c.decimals);
        if (c.number == nullptr) {
            EXPECT_EQ(nullptr, first) << c.value;
        } else {
            ASSERT_NE(nullptr, first) << c.value;
            EXPECT_STREQ(c.number, first);
            EXPECT_STREQ(c.buffer, buffer);
        }
        // Nothing beyond the buffer is touched.
        EXPECT_EQ('#', buffer[c.length]) << c.value;
    }
    wchar_t wide[16];
    wchar_t *w = i64toca(1234567, wide, 16, 2);
    ASSERT_NE(nullptr, w);
    EXPECT_STREQ(L"12,345.67", w);
    // A null buffer is refused like one that is too short; the cast selects the narrow overload.
    EXPECT_EQ(nullptr, i64toca(1, static_cast<char *>(nullptr), 8, 0));

    char text[16];
    EXPECT_STREQ("4294967295", ul2a(text, 4294967295u));
}

TEST(TimeText, WideFormMatchesNarrow) {
    nfDate d{};
    d.hour = 23;
    d.minute = 5;
    d.second = 9;
    char narrow[9];
    wchar_t wide[9];
    dateNfTimeToString(&d, narrow);
    dateNfTimeToString(&d, wide);
    // Only the agreement of the two forms is checked, not the format. Eight characters are
    // compared, without the terminator.
    EXPECT_EQ(std::wstring(narrow, narrow + 8), wide);
}

TEST(ArchiveDescription, CarriesTodaysDate) {
    nfDate today;
    dateLocal(&today);
    char date[64] = {};
    // The expected date goes through the ordinary date formatting, so the check does not fix a
    // date format of its own.
    dateNfDateToString(&today, date);
    char description[256];
    GenDefaultArchDescription(description, sizeof description);
    EXPECT_NE(nullptr, strstr(description, date)) << description;
}

} // namespace
