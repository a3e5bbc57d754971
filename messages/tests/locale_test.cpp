/*
 * Checks how the locale setup turns environment variables and the process locale into name,
 * separator and code-set globals, and how text is then converted with them. Data flows one way:
 * psEnvInit fills Language and CodePage, psNlsInit reads both to build the record at nlsCodeSetP,
 * and psUTF8ToLocal converts through that record until psNlsTerm drops it. Some tests write
 * Language and CodePage directly instead, so they do not depend on installed locales. These
 * globals are shared by the whole process, so the tests that change them run in a fixture that
 * saves and restores them. The table tests take the code page as an argument and need no fixture.
 */
#include "messages/locale.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace {

// Builds a separate locale object and frees it again, so the probe does not change the process
// locale. LC_ALL_MASK makes it fail unless the name can be loaded for all categories.
bool haveLocale(const char *name) {
    locale_t l = newlocale(LC_ALL_MASK, name, nullptr);
    if (l == nullptr)
        return false;
    freelocale(l);
    return true;
}

// This has to be a macro: GTEST_SKIP returns from the function it stands in, so inside a helper
// function it would end only the helper and the test would go on.
#define NEED_LOCALE(name)                                                                          \
    if (!haveLocale(name))                                                                         \
    GTEST_SKIP() << "locale " << name << " is not installed (scripts/install-deps makes it)"

// psEnvInit changes the process locale, the environment it reads and the
// NLS globals; every test starts from a clean environment and gets all of
// it back afterwards.
class LocaleTest : public ::testing::Test {
protected:
    // savedEnv_ holds one entry per name in this same order, and TearDown pairs the two by index.
    static constexpr const char *kVars[] = {"LANG",       "LANGUAGE",    "LC_ALL",
                                            "LC_CTYPE",   "LC_MESSAGES", "LC_NUMERIC",
                                            "LC_COLLATE", "LC_MONETARY", "LC_TIME"};

    void SetUp() override {
        // With a null name setlocale only reports the current setting. The text belongs to the C
        // library and a later call may overwrite it, so it is copied into a string at once.
        const char *cur = setlocale(LC_ALL, nullptr);
        savedLocale_ = cur ? cur : "C";
        for (const char *v : kVars) {
            const char *val = getenv(v);
            // An empty optional records that the variable was unset, which differs from being set
            // to an empty string. The value is copied before unsetenv can make the pointer stale.
            savedEnv_.push_back(val ? std::optional<std::string>(val) : std::nullopt);
            unsetenv(v);
        }
        // Whole 85-byte buffers are copied, not just the text up to the terminator. The size must
        // agree with savedNames_ and with the copies back in TearDown.
        memcpy(savedNames_[0], Locale, 85);
        memcpy(savedNames_[1], Language, 85);
        memcpy(savedNames_[2], vudLocale, 85);
        memcpy(savedNames_[3], CodePage, 85);
        savedId_ = CodePageId;
        savedCode_ = actualNLSCode;
        savedSeps_[0] = thousand_sep;
        savedSeps_[1] = decimal_sep;
        savedSeps_[2] = subsecond_sep;
        // Drops any record left from before, so a test that does not call psNlsInit finds none.
        // Utf8ConversionWithoutRecordFails depends on this.
        psNlsTerm();
    }

    // The record goes first and the saved globals are copied back last, so nothing that psNlsTerm
    // or a test wrote to them survives.
    void TearDown() override {
        psNlsTerm();
        for (size_t i = 0; i < savedEnv_.size(); ++i) {
            if (savedEnv_[i])
                setenv(kVars[i], savedEnv_[i]->c_str(), 1);
            else
                unsetenv(kVars[i]);
        }
        setlocale(LC_ALL, savedLocale_.c_str());
        memcpy(Locale, savedNames_[0], 85);
        memcpy(Language, savedNames_[1], 85);
        memcpy(vudLocale, savedNames_[2], 85);
        memcpy(CodePage, savedNames_[3], 85);
        CodePageId = savedId_;
        actualNLSCode = savedCode_;
        thousand_sep = savedSeps_[0];
        decimal_sep = savedSeps_[1];
        subsecond_sep = savedSeps_[2];
    }

    std::string savedLocale_;
    std::vector<std::optional<std::string>> savedEnv_;
    char savedNames_[4][85];
    int32_t savedId_ = 0;
    int32_t savedCode_ = 0;
    char savedSeps_[3];
};

// ---- psEnvInit -----------------------------------------------------------

struct EnvCase {
    const char *lang; // null: LANG unset
    // Expected both as the return value and in actualNLSCode. In this table 4 goes with a filled
    // vudLocale and 1 with an empty one.
    int result;
    const char *locale;
    const char *language;
    const char *vudLocale;
    const char *codePage; // null: whatever the C library reports
};

// Locale keeps LANG as given, while Language loses what follows the dot: "fr_fr.ISO8859-15" gives
// "fr_fr", and vudLocale is its upper-case form "FR_FR". A modifier after @ is not cut off, so
// "de_DE@euro" stays whole and gets no vudLocale.
TEST_F(LocaleTest, LanguageAndCatalogueNameFromLang) {
    const EnvCase cases[] = {
        {nullptr, 4, "C", "EN_US", "EN_US", "UTF-8"},
        {"POSIX", 4, "POSIX", "EN_US", "EN_US", "UTF-8"},
        {"ja", 4, "ja", "JA_JP", "JA_JP", "UTF-8"},
        {"japanese.eucJP", 4, "japanese.eucJP", "JA_JP", "JA_JP", "UTF-8"},
        {"zh", 4, "zh", "ZH_CN", "ZH_CN", "UTF-8"},
        {"korean", 4, "korean", "KO_KR", "KO_KR", "UTF-8"},
        {"tchinese", 4, "tchinese", "ZH_TW", "ZH_TW", "UTF-8"},
        {"PT_BR", 4, "PT_BR", "PT_BR", "PT_BR", "UTF-8"}, // upper-case LANG forces UTF-8
        {"fr_fr.ISO8859-15", 4, "fr_fr.ISO8859-15", "fr_fr", "FR_FR", nullptr},
        {"nl_NL.UTF-8", 1, "nl_NL.UTF-8", "nl_NL", "", nullptr},
        {"de_DE@euro", 1, "de_DE@euro", "de_DE@euro", "", nullptr},
    };
    for (const EnvCase &c : cases) {
        SCOPED_TRACE(c.lang ? c.lang : "(LANG unset)");
        if (c.lang)
            setenv("LANG", c.lang, 1);
        else
            unsetenv("LANG");
        // The previous row's psEnvInit(1) may have switched the process locale; going back to "C"
        // keeps the rows independent of their order.
        setlocale(LC_ALL, "C");
        EXPECT_EQ(c.result, psEnvInit(1));
        EXPECT_EQ(c.result, actualNLSCode);
        EXPECT_STREQ(c.locale, Locale);
        EXPECT_STREQ(c.language, Language);
        EXPECT_STREQ(c.vudLocale, vudLocale);
        if (c.codePage) {
            EXPECT_STREQ(c.codePage, CodePage);
        }
    }
}

// LANG and the LC_ variables are unset by SetUp, so the C locale is what psEnvInit finds. Locale
// still reports "C" although the process ends up in en_US, and CodePage is UTF-8 here, whereas
// asking for en_US by name gives ISO-8859-1.
TEST_F(LocaleTest, CLocaleBecomesAmericanEnglish) {
    NEED_LOCALE("en_US");
    EXPECT_EQ(4, psEnvInit(1));
    EXPECT_STREQ("C", Locale);
    EXPECT_STREQ("EN_US", vudLocale);
    EXPECT_STREQ("UTF-8", CodePage);
    EXPECT_STREQ("en_US", setlocale(LC_CTYPE, nullptr));
    EXPECT_EQ(',', thousand_sep); // empty in the C locale
    EXPECT_EQ('.', decimal_sep);
    EXPECT_EQ('.', subsecond_sep);
}

TEST_F(LocaleTest, SupportedLanguageWithSingleByteCodeSet) {
    // The language comes from LANG, the code set from the locale the C
    // library sets up (LC_ALL wins over LANG there).
    NEED_LOCALE("en_US");
    setenv("LANG", "de_DE.ISO-8859-1", 1);
    setenv("LC_ALL", "en_US", 1);
    ASSERT_EQ(4, psEnvInit(1));
    EXPECT_STREQ("de_DE", Language);
    EXPECT_STREQ("DE_DE", vudLocale);
    EXPECT_STREQ("ISO-8859-1", CodePage);

    ASSERT_EQ(0, psNlsInit());
    ASSERT_NE(nullptr, nlsCodeSetP);
    EXPECT_EQ(819, CodePageId);
    // NLS_CONV_NONE and NLS_CONV_NOT_NEEDED are both markers rather than converters, so a usable
    // utf8ToLocal must differ from each of them.
    EXPECT_NE(NLS_CONV_NONE, nlsCodeSetP->utf8ToLocal);
    EXPECT_NE(NLS_CONV_NOT_NEEDED, nlsCodeSetP->utf8ToLocal);
    EXPECT_NE(NLS_CONV_NONE, nlsCodeSetP->localToUcs2);
    EXPECT_NE(NLS_CONV_NONE, nlsCodeSetP->ucs2ToLocal);
    EXPECT_EQ(NLS_CONV_NONE, nlsCodeSetP->reserved1);
    EXPECT_EQ(NLS_CONV_NONE, nlsCodeSetP->reserved2);

    char out[16];
    // Starts at a value no correct call would store, so the check below proves that the function
    // wrote it.
    unsigned written = 99;
    ASSERT_EQ(0, psUTF8ToLocal("caf\xC3\xA9", 5, out, sizeof out, &written));
    EXPECT_STREQ("caf\xE9", out);
    EXPECT_EQ(4u, written); // bytes stored, not bytes read
}

TEST_F(LocaleTest, QueryModeLeavesTheLocaleAlone) {
    NEED_LOCALE("en_US.UTF-8");
    NEED_LOCALE("en_US");
    setlocale(LC_ALL, "en_US.UTF-8");
    setenv("LC_ALL", "en_US", 1);
    setenv("LANG", "en_US", 1);
    // With argument 0 the code set comes from the locale set by setlocale above, UTF-8, and not
    // from LC_ALL and LANG, which name the single-byte en_US.
    EXPECT_EQ(4, psEnvInit(0));
    EXPECT_STREQ("UTF-8", CodePage);
    EXPECT_STREQ("en_US.UTF-8", setlocale(LC_ALL, nullptr));
    // From the environment the same variables give the single-byte locale.
    EXPECT_EQ(4, psEnvInit(1));
    EXPECT_STREQ("ISO-8859-1", CodePage);
    EXPECT_STREQ("en_US", Language);
}

// SetUp has unset LANG, so the language can only come from LC_ALL, which overrides the messages
// category. It covers the numeric category too, hence the separators.
TEST_F(LocaleTest, LanguageFromMessagesCategoryWhenLangIsUnset) {
    NEED_LOCALE("en_US.UTF-8");
    setenv("LC_ALL", "en_US.UTF-8", 1);
    EXPECT_EQ(4, psEnvInit(1));
    EXPECT_STREQ("en_US.UTF-8", Locale);
    EXPECT_STREQ("en_US", Language);
    EXPECT_STREQ("EN_US", vudLocale);
    EXPECT_STREQ("UTF-8", CodePage);
    EXPECT_EQ(',', thousand_sep);
    EXPECT_EQ('.', decimal_sep);
}

// ---- psNlsInit and psNlsTerm ---------------------------------------------

TEST_F(LocaleTest, CodeSetRecordIsMadeOnceAndFreed) {
    setenv("LANG", "en_US.UTF-8", 1);
    // The result is not checked and no locale is required, because the test is about the life of
    // the record.
    psEnvInit(1);
    ASSERT_EQ(0, psNlsInit());
    nlsCodeSet_t *first = nlsCodeSetP;
    ASSERT_NE(nullptr, first);
    EXPECT_EQ(NLS_CONV_NOT_NEEDED, first->utf8ToLocal);
    // UTF-8 shares 367 with unknown code sets, so the id alone does not tell them apart;
    // utf8ToLocal does.
    EXPECT_EQ(367, CodePageId);
    // A second call succeeds but keeps the existing record. To pick up a changed CodePage or
    // Language, psNlsTerm has to come first.
    EXPECT_EQ(0, psNlsInit());
    EXPECT_EQ(first, nlsCodeSetP);
    EXPECT_EQ(0, psNlsTerm());
    // The pointer is cleared as well as the record freed, which makes a repeated psNlsTerm
    // harmless. TearDown relies on that after tests that have already called it.
    EXPECT_EQ(nullptr, nlsCodeSetP);
    EXPECT_EQ(0, psNlsTerm());
}

TEST_F(LocaleTest, AmericanEnglishNeedsNoCatalogueConversion) {
    NEED_LOCALE("en_US");
    setenv("LANG", "en_US", 1);
    ASSERT_EQ(4, psEnvInit(1));
    EXPECT_STREQ("ISO-8859-1", CodePage);
    ASSERT_EQ(0, psNlsInit());
    EXPECT_EQ(819, CodePageId);
    // The code set is the same ISO-8859-1 that opens a converter for de_DE; here the language
    // en_US makes the difference.
    EXPECT_EQ(NLS_CONV_NOT_NEEDED, nlsCodeSetP->utf8ToLocal);
}

TEST_F(LocaleTest, UnknownCodeSetLeavesEveryConverterClosed) {
    strcpy(CodePage, "NO-SUCH-CODESET");
    strcpy(Language, "de_DE");
    // An unknown code set is not an error at this point. It shows up only when psUTF8ToLocal is
    // called and returns -1.
    ASSERT_EQ(0, psNlsInit());
    EXPECT_EQ(367, CodePageId);
    EXPECT_EQ(NLS_CONV_NONE, nlsCodeSetP->localToUcs2);
    EXPECT_EQ(NLS_CONV_NONE, nlsCodeSetP->ucs2ToLocal);
    EXPECT_EQ(NLS_CONV_NONE, nlsCodeSetP->utf8ToLocal);
    char out[8] = "old";
    unsigned written = 7;
    EXPECT_EQ(-1, psUTF8ToLocal("abc", 3, out, sizeof out, &written));
    EXPECT_STREQ("", out);
    EXPECT_EQ(0u, written);
    EXPECT_EQ(0, psNlsTerm());
}

// Code page 850 is known by its number, whatever letters stand before it.
TEST_F(LocaleTest, CodePage850ByItsNumber) {
    // The digits must form the whole number: CP8500 and CP1850 contain 850 but do not match, and
    // in X-1-850 an earlier digit rules it out. Names that match nothing get 367.
    const struct {
        const char *codeSet;
        int32_t id;
    } cases[] = {{"CP850", 850},  {"CP-850", 850}, {"850", 850},     {"ISO-8859-1", 819},
                 {"CP8500", 367}, {"CP1850", 367}, {"X-1-850", 367}, {"UTF-8", 367}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.codeSet);
        strcpy(CodePage, c.codeSet);
        strcpy(Language, "de_DE");
        ASSERT_EQ(0, psNlsInit());
        EXPECT_EQ(c.id, CodePageId);
        // Without this the next psNlsInit would keep the current record and the next name would
        // not be looked at.
        EXPECT_EQ(0, psNlsTerm());
    }
}

// ---- psUTF8ToLocal: errors instead of cut text ---------------------------

TEST_F(LocaleTest, Utf8ConversionFailsWholeWhenItCannotFinish) {
    strcpy(CodePage, "ISO-8859-1");
    strcpy(Language, "de_DE");
    ASSERT_EQ(0, psNlsInit());
    // Without an open converter the rows that expect -1 would pass for the wrong reason.
    ASSERT_NE(NLS_CONV_NONE, nlsCodeSetP->utf8ToLocal);

    struct Case {
        const char *in;
        unsigned outSize;
        int rc;
        const char *out;
    };
    // In the first row five input bytes become four, and the terminator makes five, so size 5 is
    // just enough. The text with 0xFF is split in two because a hex escape swallows following hex
    // digits, and b is one.
    const Case cases[] = {
        {"abc\xC3\xA9", 5, 0, "abc\xE9"}, // exactly fits with its terminator
        {"abc\xC3\xA9", 4, -1, ""},       // one byte short: no cut text
        {"abcdef", 1, -1, ""},            // room for the terminator only
        {"5\xE2\x82\xAC", 16, -1, ""},    // the euro sign has no ISO-8859-1 byte
        {"a\xC3", 16, -1, ""},            // truncated sequence
        {"a\xFF"
         "b",
         16, -1, ""}, // invalid byte
        {"", 1, 0, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.in);
        // Larger than the biggest outSize, 16, so the byte just past the stated size can be
        // inspected within the array.
        char out[24];
        memset(out, 'x', sizeof out);
        unsigned written = 99;
        EXPECT_EQ(c.rc, psUTF8ToLocal(c.in, static_cast<unsigned>(strlen(c.in)), out, c.outSize,
                                      &written));
        EXPECT_STREQ(c.out, out);
        EXPECT_EQ(strlen(c.out), written);
        EXPECT_EQ('x', out[c.outSize]); // nothing beyond the given size
    }
    // The converter keeps working after a failure.
    char out[8];
    unsigned written;
    EXPECT_EQ(0, psUTF8ToLocal("\xC3\xBC", 2, out, sizeof out, &written));
    EXPECT_STREQ("\xFC", out);
}

TEST_F(LocaleTest, Utf8TextIsCopiedWhenNoConversionIsNeeded) {
    strcpy(CodePage, "UTF-8");
    strcpy(Language, "fr_FR");
    ASSERT_EQ(0, psNlsInit());
    ASSERT_EQ(NLS_CONV_NOT_NEEDED, nlsCodeSetP->utf8ToLocal);
    char out[8];
    memset(out, 'x', sizeof out);
    unsigned written = 0;
    // Only the first inLen bytes count.
    EXPECT_EQ(0, psUTF8ToLocal("\xC3\xA9tait", 3, out, sizeof out, &written));
    EXPECT_STREQ("\xC3\xA9t", out);
    EXPECT_EQ(3u, written);
    memset(out, 'x', sizeof out);
    // Copying follows the same rule as converting: eight bytes plus a terminator need nine, so a
    // size of 8 fails and leaves an empty text.
    EXPECT_EQ(-1, psUTF8ToLocal("abcdefgh", 8, out, 8, &written));
    EXPECT_STREQ("", out);
    EXPECT_EQ(0u, written);
}

TEST_F(LocaleTest, Utf8ConversionWithoutRecordFails) {
    char out[8] = "old";
    unsigned written = 5;
    EXPECT_EQ(-1, psUTF8ToLocal("abc", 3, out, sizeof out, &written));
    EXPECT_STREQ("", out);
    EXPECT_EQ(0u, written);
}

// ---- UCS-2 code-page tables ------------------------------------------------

TEST(UcsTables, StandardMappingsWithoutControlCharacters) {
    struct Spot {
        int cp;
        unsigned byte;
        // 0xFFFF marks a byte that has no mapping in the code page.
        uint16_t ucs;
    };
    const Spot spots[] = {
        {367, 'A', 0x0041},  {367, 0x80, 0xFFFF}, {367, 0xE9, 0xFFFF}, {367, 0x7F, 0xFFFF},
        {819, 0xE9, 0x00E9}, {819, 0xA0, 0x00A0}, {819, 0x85, 0xFFFF}, {819, 0x9F, 0xFFFF},
        {437, 0x80, 0x00C7}, {437, 0x9B, 0x00A2}, {437, 0xB0, 0x2591}, {437, 0xE1, 0x00DF},
        {437, 0xFF, 0x00A0}, {850, 0x80, 0x00C7}, {850, 0x9B, 0x00F8}, {850, 0xD5, 0x0131},
        {850, 0xC6, 0x00E3}, {850, 0xF2, 0x2017}, {437, 0x0A, 0xFFFF}, {850, 0x00, 0xFFFF},
        {819, 0x1F, 0xFFFF}, {437, 0x7F, 0xFFFF}, {850, 0x7E, 0x007E},
    };
    for (const Spot &s : spots) {
        const uint16_t *t = nlsGetUCSTable(s.cp);
        ASSERT_NE(nullptr, t) << s.cp;
        EXPECT_EQ(s.ucs, t[s.byte]) << "code page " << s.cp << " byte " << s.byte;
    }
    // A code page without a table gives null, not a default table, so callers must check before
    // indexing.
    EXPECT_EQ(nullptr, nlsGetUCSTable(1252));
    EXPECT_EQ(nullptr, nlsGetUCSTable(0));

    struct Count {
        int cp;
        int mapped;
    };
    // 0x20 to 0x7E gives 95 characters. Code page 819 adds 0xA0 to 0xFF, 96 more, for 191; 437 and
    // 850 add all of 0x80 to 0xFF, 128 more, for 223.
    for (Count c : {Count{367, 95}, Count{819, 191}, Count{437, 223}, Count{850, 223}}) {
        const uint16_t *t = nlsGetUCSTable(c.cp);
        int mapped = 0;
        for (int b = 0; b < 256; ++b)
            mapped += t[b] != 0xFFFF;
        EXPECT_EQ(c.mapped, mapped) << c.cp;
    }
}

// Going back to the same byte also proves that no two bytes of a code page share a unit, since one
// of them would then come back as the other.
TEST(UcsTables, EveryMappedByteRoundTrips) {
    for (int cp : {367, 437, 819, 850}) {
        const uint16_t *t = nlsGetUCSTable(cp);
        for (int b = 0; b < 256; ++b) {
            if (t[b] == 0xFFFF)
                continue;
            uint16_t u = t[b];
            unsigned char out[2] = {0xAA, 0xAA};
            unsigned count = 9;
            // The input length is in bytes, so 2 means one unit. The two output bytes are the
            // least allowed, one character and its terminator.
            ASSERT_EQ(0, nlsUcsToLocal(cp, &u, 2, out, sizeof out, &count)) << cp << " " << b;
            EXPECT_EQ(b, out[0]) << cp;
            EXPECT_EQ(0, out[1]);
            EXPECT_EQ(1u, count);
        }
    }
}

TEST(UcsToLocal, UnitsByCodePage) {
    struct Case {
        int cp;
        uint16_t unit;
        int rc;
        unsigned char byte;
    };
    // A unit without a byte gives -2, an unknown code page -1. 0xFFFF must fail too, although it
    // stands in the table at every unmapped byte; a bare search for it would find one of those.
    const Case cases[] = {
        {819, 0x00E9, 0, 0xE9}, {819, 0x0100, -2, 0},   {819, 0x0085, -2, 0},
        {819, 0x00A0, 0, 0xA0}, {850, 0x00C7, 0, 0x80}, {437, 0x2591, 0, 0xB0},
        {850, 0x2591, 0, 0xB0}, {850, 0x20A7, -2, 0},   {437, 0x20A7, 0, 0x9E},
        {367, 0x007E, 0, 0x7E}, {367, 0x00E9, -2, 0},   {367, 0x000A, -2, 0},
        {437, 0x000A, -2, 0},   {850, 0x007F, -2, 0},   {819, 0xFFFF, -2, 0},
        {1252, 0x0041, -1, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(::testing::Message() << c.cp << " U+" << std::hex << c.unit);
        unsigned char out[4];
        memset(out, 0xAA, sizeof out);
        unsigned count = 9;
        EXPECT_EQ(c.rc, nlsUcsToLocal(c.cp, &c.unit, 2, out, sizeof out, &count));
        if (c.rc == 0) {
            EXPECT_EQ(c.byte, out[0]);
            EXPECT_EQ(0, out[1]);
            EXPECT_EQ(1u, count);
        } else {
            EXPECT_EQ(0, out[0]); // an empty text, not a part of one
            EXPECT_EQ(0u, count);
        }
    }
}

TEST(UcsToLocal, WholeTextOrError) {
    const uint16_t text[] = {'P', 0x00E9, 'r', 0x0100, 'x'};
    unsigned char out[8];
    unsigned count = 0;
    // Six bytes cover only the first three units, so U+0100, which 819 cannot hold, is not
    // reached. The call with ten bytes does reach it and loses the whole text.
    ASSERT_EQ(0, nlsUcsToLocal(819, text, 6, out, sizeof out, &count));
    EXPECT_EQ(3u, count);
    EXPECT_STREQ("P\xE9r", reinterpret_cast<char *>(out));

    memset(out, 0xAA, sizeof out);
    EXPECT_EQ(-2, nlsUcsToLocal(819, text, 10, out, sizeof out, &count));
    EXPECT_EQ(0, out[0]);
    EXPECT_EQ(0u, count);

    // The out area must hold length / 2 + 1 bytes.
    memset(out, 0xAA, sizeof out);
    // Three units need 6 / 2 + 1 = 4 bytes. The untouched second byte shows that nothing was
    // converted before the size was refused.
    EXPECT_EQ(NLS_OUT_TOO_SMALL, nlsUcsToLocal(819, text, 6, out, 3, &count));
    EXPECT_EQ(0, out[0]);
    EXPECT_EQ(0xAA, out[1]);
    EXPECT_EQ(0u, count);
    EXPECT_EQ(0, nlsUcsToLocal(819, text, 6, out, 4, &count));
}

TEST(LocalToUcs, BytesToUnits) {
    const unsigned char text[] = {'a', 0xE9, 0xB0};
    uint16_t out[4] = {};
    // The count is a running total that the caller must set: 10 plus three units of two bytes
    // gives 16, and the next two units make it 20. A failed call leaves it as it was, whereas
    // nlsUcsToLocal sets its count to 0.
    unsigned count = 10;
    ASSERT_EQ(0, nlsLocalToUcs(437, text, 3, out, sizeof out, &count));
    EXPECT_EQ(16u, count); // grows by two per byte
    EXPECT_EQ(0x0061, out[0]);
    EXPECT_EQ(0x0398, out[1]);
    EXPECT_EQ(0x2591, out[2]);
    EXPECT_EQ(0, out[3]); // no terminator written

    ASSERT_EQ(0, nlsLocalToUcs(819, text, 2, out, sizeof out, &count));
    EXPECT_EQ(0x00E9, out[1]);
    EXPECT_EQ(20u, count);

    const unsigned char high[] = {'a', 0x80};
    count = 4;
    EXPECT_EQ(-2, nlsLocalToUcs(367, high, 2, out, sizeof out, &count));
    EXPECT_EQ(4u, count);
    const unsigned char ctl[] = {0x09};
    EXPECT_EQ(-2, nlsLocalToUcs(850, ctl, 1, out, sizeof out, &count));
    EXPECT_EQ(-1, nlsLocalToUcs(1208, text, 3, out, sizeof out, &count));
    // Three bytes need six bytes of output, so five are refused.
    EXPECT_EQ(NLS_OUT_TOO_SMALL, nlsLocalToUcs(819, text, 3, out, 5, &count));
    EXPECT_EQ(4u, count);
}

// ---- Small platform entries ------------------------------------------------

TEST(LocaleMisc, DomainNamesAndUnsupportedConversions) {
    char out[32] = "";
    EXPECT_EQ(0, psDomainCallBack("/vrex/fs1", out));
    EXPECT_STREQ("/vrex/fs1", out);
    EXPECT_EQ(109, psDomainCallBack(nullptr, out));
    unsigned len = 0;
    unsigned char bytes[4];
    wchar_t wide[4];
    EXPECT_EQ(-1, cvtFromWide(L"a", bytes, &len));
    EXPECT_EQ(-1, cvtToWide(wide, 4, bytes, 2));
    // The largest unsigned 64-bit value, which a signed conversion could not return.
    EXPECT_EQ(18446744073709551615ull, psStrToUll("18446744073709551615", nullptr, 10));
    EXPECT_EQ(-7ll, psStrToLL(L"-7", nullptr, 10));
    EXPECT_EQ(0x1Ful, psStrToUl("1f", nullptr, 16));
}

} // namespace
