// The message object: parsing catalogue texts, choosing and opening the
// catalogues, the caches and the questions about one message.
#include "messages/tests/nls_fixture.h"

#include "messages/locale.h"

#include <cstring>
#include <fstream>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// raw is a plain C string and so ends at its first zero byte; a case that wants a zero in the
// stored text writes \x10 there and expects the zero in text.
struct ParseCase {
    const char *name;
    const char *raw;
    int severity;
    std::string text; // stored text (may hold zero bytes)
    // Letters after the last \x12 marker. A message without them expects an empty string, not a
    // null pointer, because EXPECT_STREQ tells the two apart.
    const char *response;
};

// Printed by its name, so that the test's listed name is the same in
// every build (its bytes hold addresses).
void PrintTo(const ParseCase &c, std::ostream *os) { *os << c.name; }

class ParseTest : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParseTest, StoredTextSeverityAndResponse) {
    const ParseCase &c = GetParam();
    // Starts at a value the parser does not return on success, so the check for 0 proves that
    // status was written.
    int status = -1;
    nlsMsg *rec = nlsParseMsg(7, c.raw, &status);
    ASSERT_NE(rec, nullptr) << "status " << status;
    EXPECT_EQ(status, 0);
    EXPECT_EQ(rec->number, 7);
    EXPECT_EQ(rec->severity, c.severity);
    // Built from textLen because the text may contain zero bytes, at which a C string comparison
    // would stop.
    EXPECT_EQ(std::string(rec->text, rec->textLen), c.text);
    // The terminator is not counted in textLen, yet it has to be there for callers that use the
    // text as a C string.
    EXPECT_EQ(rec->text[rec->textLen], '\0');
    EXPECT_STREQ(rec->response, c.response);
    // The record belongs to the caller of nlsParseMsg and is released with vudFree.
    vudFree(rec, __FILE_NAME__, __LINE__);
}

using namespace std::string_literals;

INSTANTIATE_TEST_SUITE_P(
    Texts, ParseTest,
    ::testing::Values(
        ParseCase{"WarningKeepsPrefix", "QRM0102W Unable to open.\n", 5,
                  "QRM0102W Unable to open.\n", ""},
        ParseCase{"TextOnlyDropsPrefixAndBlank", "QRM0012T plain\n", 1, "plain\n", ""},
        ParseCase{"LDropsPrefix", "QRM0015L log\n", 8, "log\n", ""},
        ParseCase{"FiveDigitsLoseFirstDigit", "QRM12345E five\n", 6, "QRM2345E five\n", ""},
        ParseCase{"FiveDigitsTextOnly", "QRM11143Z -- END --", 0, "-- END --", ""},
        ParseCase{"ResponseLetters", "QRM0028K Continue? \x12YN", 3, "QRM0028K Continue? ", "YN"},
        ParseCase{"ResponseAtLastMarker", "QRM0028K a\x12x b? \x12YN\n", 3, "QRM0028K a\x12x b? ",
                  "YN\n"},
        ParseCase{"EarlyMarkerIsText",
                  "QRM0029I a\x12"
                  "b and then a tail that is long enough\n",
                  4,
                  "QRM0029I a\x12"
                  "b and then a tail that is long enough\n",
                  ""},
        ParseCase{"PrintfBodyUnescaped", "QRM0011E \x01%d\x10x", 6, "QRM0011E \x01%d\0x"s, ""},
        ParseCase{"StructuredBodyUnescaped", "QRM0020I \x10\x10\x10\x10\x10\x01\x10\x10\x01%d\x10",
                  4, "QRM0020I \0\0\0\0\0\x01\0\0\x01%d\0"s, ""},
        // Without a prefix the reserved bytes become zero only when their
        // flag bit (8, 4, 2 for bytes 2, 3, 4) is set.
        ParseCase{"UnprefixedReservedBytesFollowFlags", "QRM0022Z \x10\x0a\x10\x10\x10\x01\x10", 0,
                  "\0\x0a\0\x10\0\x01\0"s, ""},
        ParseCase{"UnprefixedPrintfBody", "QRM0022Z \x01%s\x10", 0, "\x01%s\0"s, ""}),
    [](const ::testing::TestParamInfo<ParseCase> &info) { return std::string(info.param.name); });

// A refused text gives a null record, and status tells why: 1 for the letter M, 2 for an unknown
// letter or a text too short to hold a prefix.
TEST(ParseRefusal, LetterMAndUnknownLetters) {
    int status = 0;
    EXPECT_EQ(nlsParseMsg(1, "QRM1111M Error retrieving message %d.\n", &status), nullptr);
    EXPECT_EQ(status, 1);
    EXPECT_EQ(nlsParseMsg(1, "QRM0031X corrupted\n", &status), nullptr);
    EXPECT_EQ(status, 2);
    EXPECT_EQ(nlsParseMsg(1, "QRM", &status), nullptr);
    EXPECT_EQ(status, 2);
}

TEST(ParseConversion, CatalogueTextConvertedToLocalCodeSet) {
    // The parser reads its converter through this global pointer. It is redirected to a local
    // object below, so it must be restored before that object goes out of scope.
    nlsCodeSet_t *saved = nlsCodeSetP;
    nlsCodeSet_t cs = {NLS_CONV_NONE, NLS_CONV_NONE, NLS_CONV_NONE, NLS_CONV_NONE,
                       iconv_open("ISO-8859-1", "UTF-8")};
    // Checked before the pointer is switched, so that leaving the test here does not leave the
    // global changed.
    ASSERT_NE(cs.utf8ToLocal, NLS_CONV_NONE);
    nlsCodeSetP = &cs;
    // Each of the two letters takes two bytes in UTF-8 and one in ISO-8859-1, so textLen must be
    // that of the converted text, two bytes shorter. The null argument shows that a caller may do
    // without the status.
    nlsMsg *rec = nlsParseMsg(1,
                              "QRM0001I Gr\xc3\xb6\xc3\x9f"
                              "e\n",
                              nullptr);
    // Restored before the next ASSERT, which returns from the test when it fails.
    nlsCodeSetP = saved;
    iconv_close(cs.utf8ToLocal);
    ASSERT_NE(rec, nullptr);
    EXPECT_EQ(std::string(rec->text, rec->textLen), "QRM0001I Gr\xf6\xdf"
                                                    "e\n");
    vudFree(rec, __FILE_NAME__, __LINE__);
}

class CatalogueTest : public NlsFixture {
protected:
    static std::string text(unsigned number) {
        char *t = nullptr;
        nlMessage(&t, number);
        std::string s = t ? t : "<none>";
        if (t)
            vudFree(t, __FILE_NAME__, __LINE__);
        return s;
    }
    // Lists the main cache from its head, the most recently used record. The records form a ring,
    // so the walk ends on coming back to the head, not at a null pointer; an empty cache has a
    // null head.
    std::vector<unsigned> cacheNumbers() const {
        std::vector<unsigned> v;
        if (nlsMsg *head = nlsGlobalObject.mainCache) {
            nlsMsg *p = head;
            do {
                v.push_back(p->number);
                p = p->next;
            } while (p != head);
        }
        return v;
    }
};

TEST_F(CatalogueTest, EnglishCatalogueGivesMessagesAndSeverities) {
    compileEnglish();
    ASSERT_EQ(init(), 0);
    EXPECT_EQ(nlsGlobalObject.initialised, 1);
    EXPECT_EQ(text(1), "QRM0001I one\n");
    EXPECT_EQ(nlGetMsgSev(10), NLS_SEV_W);
    EXPECT_EQ(nlGetMsgSev(12), NLS_SEV_T);
    // 255 is the answer for a number that the open catalogue does not hold.
    EXPECT_EQ(nlGetMsgSev(4242), 255);
    EXPECT_TRUE(shownWith(NLS_SEV_W).empty());
}

TEST_F(CatalogueTest, MissingEnglishCatalogueFails) {
    ASSERT_EQ(init(), NLS_RC_NO_CATALOGUE);
    // The warning has to appear although no catalogue could be opened, so its text cannot depend
    // on one.
    std::vector<std::string> warned = shownWith(NLS_SEV_W);
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_EQ(warned[0], "QRM0102W Unable to open the message repository " + dir +
                             "/EN_US/vudclientV3.cat. The American English repository will be "
                             "used instead.\n");
    EXPECT_EQ(nlsGlobalObject.initialised, 0);
    EXPECT_EQ(text(1), "<none>");
}

// A failed init must leave nothing behind that stops a later one from opening the catalogues.
TEST_F(CatalogueTest, FailedStartIsRetriedBySecondInit) {
    ASSERT_EQ(init(), NLS_RC_NO_CATALOGUE);
    compileEnglish();
    ASSERT_EQ(init(), 0);
    EXPECT_EQ(text(2), "QRM0002I two\n");
}

TEST_F(CatalogueTest, SecondInitKeepsCataloguesAndChangesFormats) {
    compileEnglish();
    ASSERT_EQ(init(), 0);
    // With the directory gone, a second init that opened the catalogues again would fail.
    std::string cmd = "rm -rf '" + dir + "/EN_US'";
    ASSERT_EQ(system(cmd.c_str()), 0);
    nlsReturnInfo_t info;
    EXPECT_EQ(nlinit("AMENG", 10, dir.c_str(), ctCLSpaceMGT, 3, 1, 1, &info, nullptr), 0);
    EXPECT_STREQ(date_fmt_str, "%Y-%m-%d");
    EXPECT_EQ(info.dateFmt, 3u);
    // Message 3 was not fetched before, so it has to come from the catalogue still open and not
    // from the cache.
    EXPECT_EQ(text(3), "QRM0003I three\n");
}

TEST_F(CatalogueTest, EmptyLanguageIsRefused) {
    compileEnglish();
    nlsReturnInfo_t info;
    EXPECT_EQ(nlinit("", 10, dir.c_str(), ctCLSpaceMGT, 1, 1, 1, &info, nullptr), 610);
    // nlinit is overloaded for narrow and wide strings, so a bare nullptr would be ambiguous; the
    // cast picks the narrow one.
    EXPECT_EQ(nlinit(static_cast<const char *>(nullptr), 10, dir.c_str(), ctCLSpaceMGT, 1, 1, 1,
                     &info, nullptr),
              610);
}

TEST_F(CatalogueTest, WideInitOpensTheSameCatalogues) {
    compileEnglish();
    // Widens byte by byte, which is right only while the directory name is plain ASCII.
    std::wstring wdir(dir.begin(), dir.end());
    nlsReturnInfo_t info;
    ASSERT_EQ(nlinit(L"AMENG", 10, wdir.c_str(), ctCLSpaceMGT, 1, 1, 1, &info, nullptr), 0);
    EXPECT_STREQ(info.locale, "AMENG");
    EXPECT_EQ(text(1), "QRM0001I one\n");
}

// A German environment with a German catalogue: its texts come first and
// the English catalogue fills the gaps.
TEST_F(CatalogueTest, LocalCatalogueFirstThenEnglish) {
    // LANG must be set before the global object is created, since that is when vudLocale is
    // derived from it.
    setenv("LANG", "de_DE", 1);
    ASSERT_NE(newNlsGlobalObject(nlsCaptureCallbacks, 1), nullptr);
    ASSERT_STREQ(vudLocale, "DE_DE");
    compileEnglish();
    compile("DE_DE", "$set 1\n$quote \"\n1 \"QRM0001I eins\\n\"\n");
    ASSERT_EQ(init(), 0);
    // Two different handles mean that a separate local catalogue is open; without one, both
    // members hold the same handle.
    EXPECT_NE(nlsGlobalObject.localCatP, nlsGlobalObject.eitherCatP);
    EXPECT_EQ(text(1), "QRM0001I eins\n");
    EXPECT_EQ(text(2), "QRM0002I two\n");
    // Not found in either: reported once.
    EXPECT_EQ(text(4242), "<none>");
    std::vector<std::string> errors = shownWith(NLS_SEV_E);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_NE(errors[0].find("QRM9999E ymsgrtrv("), std::string::npos);
    EXPECT_NE(errors[0].find("): Message No 4242 could not be found.\n"), std::string::npos);
    // The English-only flag reads the English catalogue once.
    char *t = nullptr;
    // Message 1 was already fetched in German. The English call must not hand back that record,
    // and afterwards the flag is down again and the normal fetch still gives the German text.
    EXPECT_GT(nlEngsprintf(&t, 1), 0);
    ASSERT_NE(t, nullptr);
    EXPECT_STREQ(t, "QRM0001I one\n");
    vudFree(t, __FILE_NAME__, __LINE__);
    EXPECT_EQ(nlsGlobalObject.englishOnly, 0);
    EXPECT_EQ(text(1), "QRM0001I eins\n");
}

// A missing local catalogue is no failure: init returns 0, both handles are the English one, and
// the reported locale and vudLocale change to EN_US to match the texts really used.
TEST_F(CatalogueTest, MissingLocalCatalogueWarnsAndUsesEnglish) {
    setenv("LANG", "de_DE", 1);
    ASSERT_NE(newNlsGlobalObject(nlsCaptureCallbacks, 1), nullptr);
    compileEnglish();
    nlsReturnInfo_t info;
    ASSERT_EQ(nlinit("GERMAN", 10, dir.c_str(), ctCLSpaceMGT, 1, 1, 1, &info, nullptr), 0);
    EXPECT_EQ(nlsGlobalObject.localCatP, nlsGlobalObject.eitherCatP);
    EXPECT_STREQ(info.locale, "EN_US");
    EXPECT_STREQ(vudLocale, "EN_US");
    std::vector<std::string> warned = shownWith(NLS_SEV_W);
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_EQ(warned[0], "QRM0102W Unable to open the message repository " + dir +
                             "/DE_DE/vudclientV3.cat. The American English repository will be "
                             "used instead.\n");
    EXPECT_EQ(text(1), "QRM0001I one\n");
}

TEST_F(CatalogueTest, UnusableConverterWarnsAndOpensEnglishAsLocal) {
    setenv("LANG", "de_DE", 1);
    ASSERT_NE(newNlsGlobalObject(nlsCaptureCallbacks, 1), nullptr);
    compileEnglish();
    compile("DE_DE", "$set 1\n$quote \"\n1 \"QRM0001I eins\\n\"\n");
    ASSERT_NE(nlsCodeSetP, nullptr);
    // The two special values are no open converters and must not be passed to iconv_close. A real
    // one is closed before its handle is overwritten.
    if (nlsCodeSetP->utf8ToLocal != NLS_CONV_NONE &&
        nlsCodeSetP->utf8ToLocal != NLS_CONV_NOT_NEEDED)
        iconv_close(nlsCodeSetP->utf8ToLocal);
    nlsCodeSetP->utf8ToLocal = NLS_CONV_NONE;
    ASSERT_EQ(init(), 0);
    std::vector<std::string> warned = shownWith(NLS_SEV_W);
    ASSERT_EQ(warned.size(), 1u);
    // rfind with position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(warned[0].rfind("QRM0121W Unable to open the iconv converter for the message "
                              "repository ",
                              0),
              0u);
    // The German catalogue exists and holds message 1, so the English text proves that it was left
    // aside for want of a converter.
    EXPECT_EQ(text(1), "QRM0001I one\n");
}

// openCat: the directory tried after dsdir/lang is derived from lang.
TEST_F(CatalogueTest, OpenCatDerivesTheLocaleDirectory) {
    compile("EN_US", "$set 1\n1 english\n");
    compile("DE_DE", "$set 1\n1 german\n");
    // What follows the dot is dropped, so DE_DE.UTF-8 leads to DE_DE. A bare DE is doubled to
    // DE_DE; FR likewise becomes FR_FR, which does not exist here, hence code 2. Lower-case de is
    // not doubled and ends at the English catalogue.
    struct {
        const char *lang;
        const char *expected; // text of message 1, or null when nothing opens
    } cases[] = {
        {"EN_US", "english"},
        {"DE", "german"},
        {"de", "english"},
        {"DE_DE.UTF-8", "german"},
        {"EN_US.ISO8859-1", "english"},
        {"FR", nullptr},
        {"xx_YY", nullptr},
    };
    for (const auto &c : cases) {
        nl_catd cd = reinterpret_cast<nl_catd>(-1);
        int rc = nlsGlobalObject.openCat(dir.c_str(), c.lang, "", &cd);
        if (!c.expected) {
            EXPECT_EQ(rc, 2) << c.lang;
            continue;
        }
        ASSERT_EQ(rc, 0) << c.lang;
        EXPECT_STREQ(catgets(cd, 1, 1, "none"), c.expected) << c.lang;
        catclose(cd);
    }
    // The last path tried names the failure.
    EXPECT_STREQ(nlsGlobalObject.reposName, (dir + "/xx_YY/vudclientV3.cat").c_str());
    nl_catd cd;
    EXPECT_EQ(nlsGlobalObject.openCat(dir.c_str(), "FR", "", &cd), 2);
    EXPECT_STREQ(nlsGlobalObject.reposName, (dir + "/FR_FR/vudclientV3.cat").c_str());
    // A path made from 1270 characters plus locale and file name must end in the same code 2 as a
    // missing catalogue.
    std::string longDir(1270, 'd');
    EXPECT_EQ(nlsGlobalObject.openCat(longDir.c_str(), "EN_US", "", &cd), 2);
}

// The file name alone is looked up through NLSPATH, except in a set-id
// process: there the caller's environment must not choose the texts that
// become format strings.
TEST_F(CatalogueTest, NlsPathOnlyOutsideSetIdProcesses) {
    // The catalogue lies outside the EN_US directory, so only the NLSPATH lookup can find it;
    // catopen puts the file name in place of %N.
    compile("elsewhere", "$set 1\n1 from nlspath\n", "mine.cat");
    setenv("NLSPATH", (dir + "/elsewhere/%N").c_str(), 1);
    nl_catd cd;
    ASSERT_EQ(nlsGlobalObject.openCat(dir.c_str(), "EN_US", "mine.cat", &cd), 0);
    EXPECT_STREQ(catgets(cd, 1, 1, "none"), "from nlspath");
    catclose(cd);

    if (geteuid() != 0)
        GTEST_SKIP() << "changing the effective group needs root";
    // The group is changed in a child, so that the test process keeps its own identity for the
    // tests that follow.
    pid_t pid = fork();
    ASSERT_NE(pid, -1);
    if (pid == 0) {
        // An effective group that differs from the real one makes the process count as set-id.
        // Exit code 3 keeps a failed change apart from a wrong result, which is 1.
        if (setegid(65534) != 0)
            _exit(3);
        nl_catd child;
        int rc = nlsGlobalObject.openCat(dir.c_str(), "EN_US", "mine.cat", &child);
        // _exit skips the exit handlers and stdio buffers inherited from the parent, which would
        // otherwise run or be written twice.
        _exit(rc == 2 && nlsSecureMode() ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(CatalogueTest, CacheKeepsTheMostRecentlyUsed) {
    compileEnglish();
    // The last argument limits the cache to two records.
    ASSERT_EQ(init("AMENG", ctCLSpaceMGT, 2), 0);
    for (unsigned n : {1u, 2u, 1u, 3u})
        EXPECT_EQ(nlGetMsgSev(n), NLS_SEV_I);
    // The cache goes 1, then 2 1, then 1 2 as message 1 is used again, so fetching 3 pushes out 2
    // and leaves 3 1.
    EXPECT_EQ(cacheNumbers(), (std::vector<unsigned>{3, 1}));
    // A cached record is moved to the head without a new read.
    nlsMsg *one = nlsGlobalObject.mainCache->next;
    EXPECT_EQ(nlGetMsgSev(1), NLS_SEV_I);
    // Comparing addresses shows that the same record was relinked, not replaced by a new one with
    // the same number.
    EXPECT_EQ(nlsGlobalObject.mainCache, one);
    EXPECT_EQ(cacheNumbers(), (std::vector<unsigned>{1, 3}));
    // English-only fetches have their own cache.
    char *t = nullptr;
    nlEngsprintf(&t, 2);
    vudFree(t, __FILE_NAME__, __LINE__);
    ASSERT_NE(nlsGlobalObject.engCache, nullptr);
    EXPECT_EQ(nlsGlobalObject.engCache->number, 2);
    EXPECT_EQ(cacheNumbers(), (std::vector<unsigned>{1, 3}));
    destroyNlsGlobalCache();
    EXPECT_EQ(nlsGlobalObject.mainCache, nullptr);
    EXPECT_EQ(nlsGlobalObject.engCache, nullptr);
}

TEST_F(CatalogueTest, UnusableCatalogueTexts) {
    compileEnglish();
    ASSERT_EQ(init(), 0);
    // Letter M counts as not found, silently.
    EXPECT_EQ(nlGetMsgSev(30), 255);
    EXPECT_TRUE(shownWith(NLS_SEV_E).empty());
    EXPECT_EQ(nlGetMsgSev(31), 255);
    std::vector<std::string> errors = shownWith(NLS_SEV_E);
    ASSERT_FALSE(errors.empty());
    // The number of reports is left open, but each of them must name message 31 as corrupted.
    for (const std::string &e : errors)
        EXPECT_NE(e.find("): Message No 31 is corrupted.\n"), std::string::npos) << e;
    // As in the parser cases, a five-digit number loses its first digit in the visible prefix
    // while the lookup uses all five.
    EXPECT_EQ(text(12345), "QRM2345W five digits\n");
}

TEST_F(CatalogueTest, ResponseLetters) {
    compileEnglish();
    ASSERT_EQ(init(), 0);
    // Filled beforehand, so that the checks below show the buffer really being overwritten. A
    // message without response letters succeeds with an empty string; only an unknown number gives
    // -1.
    char letters[16] = "x";
    EXPECT_EQ(nlresponse(28, letters), 0);
    EXPECT_STREQ(letters, "YN");
    EXPECT_EQ(text(28), "QRM0028K Continue? ");
    EXPECT_EQ(nlresponse(1, letters), 0);
    EXPECT_STREQ(letters, "");
    EXPECT_EQ(nlresponse(4242, letters), -1);
}

TEST_F(CatalogueTest, NothingBeforeInitOrAfterTerm) {
    compileEnglish();
    // Before init and after nlterm the answer is 6, unlike the 255 for a number not found in an
    // open catalogue.
    EXPECT_EQ(nlGetMsgSev(1), 6);
    EXPECT_EQ(text(1), "<none>");
    char letters[16];
    EXPECT_EQ(nlresponse(1, letters), -1);
    ASSERT_EQ(init(), 0);
    EXPECT_EQ(nlGetMsgSev(1), NLS_SEV_I);
    nlterm();
    // nlterm also removes the mutex, so the calls below must cope with its absence.
    EXPECT_EQ(nls_mutex, nullptr);
    EXPECT_EQ(nlsGlobalObject.initialised, 0);
    EXPECT_EQ(nlGetMsgSev(1), 6);
    EXPECT_EQ(text(1), "<none>");
}

TEST_F(CatalogueTest, OutputCallbacks) {
    std::string longText(5000, 'x');
    msgOut(NLS_SEV_S, longText.c_str());
    ASSERT_EQ(nlsShown.size(), 1u);
    EXPECT_EQ(nlsShown[0].severity, NLS_SEV_S);
    // Longer texts are cut, not refused: 4860 of the 5000 characters arrive.
    EXPECT_EQ(nlsShown[0].text, std::string(4860, 'x'));
    msgOut(9, "no such callback");
    EXPECT_EQ(nlsShown.size(), 1u);

    // A null array or null entries give the default, standard output.
    nlsOutFunc some[NLS_OUT_FUNCS] = {nullptr};
    some[2] = nlsCaptureCallbacks[2];
    ASSERT_NE(newNlsGlobalObject(some, 1), nullptr);
    EXPECT_EQ(nlsGlobalObject.outFunc[0], outDeflt);
    EXPECT_EQ(nlsGlobalObject.outFunc[2], nlsCaptureCallbacks[2]);
    ASSERT_NE(newNlsGlobalObject(nullptr, 1), nullptr);
    for (nlsOutFunc f : nlsGlobalObject.outFunc)
        EXPECT_EQ(f, outDeflt);
    EXPECT_STREQ(nlsGlobalObject.msgPrefix, "QRM");
    // The prefix holds three characters, and a longer one is cut.
    setNlsGlobalObjectMsgPrefix("ABCD");
    EXPECT_STREQ(nlsGlobalObject.msgPrefix, "ABC");
}

TEST_F(CatalogueTest, LegacyRepositoryIndex) {
    FILE *f = tmpfile();
    ASSERT_NE(f, nullptr);
    // The entry of message n is two bytes at offset 62 + 2n, high byte first. Message 3 is at
    // offset 68, the last entry in this 70-byte file.
    unsigned char bytes[62 + 2 * 4] = {0};
    bytes[62 + 2 * 3] = 0x01; // entry of message 3: 0x0102
    bytes[62 + 2 * 3 + 1] = 0x02;
    fwrite(bytes, 1, sizeof bytes, f);
    uint16_t index = 0;
    // The file position is still at the end after the write, so ReadIndex has to seek by itself.
    EXPECT_EQ(nlsGlobalObject.ReadIndex(3, f, &index), 0);
    EXPECT_EQ(index, 0x0102);
    // The entry of message 2 is zero, which counts as not found (QRM0106E). That of message 40
    // would be at offset 142, past the end of the file, so the read fails (QRM0105E).
    EXPECT_EQ(nlsGlobalObject.ReadIndex(2, f, &index), -1);
    EXPECT_EQ(nlsGlobalObject.ReadIndex(40, f, &index), -1);
    fclose(f);
    std::vector<std::string> errors = shownWith(NLS_SEV_E);
    ASSERT_EQ(errors.size(), 2u);
    EXPECT_EQ(errors[0], "QRM0106E Message index not found for message 2.\n");
    EXPECT_EQ(errors[1].rfind("QRM0105E Error trying to read index for message 40", 0), 0u);
}

// Every message these layers show is in the product catalogue with the
// severity its callers expect; the log-file markers have their shape.
TEST_F(CatalogueTest, ProductCatalogueHoldsTheMessagesOfThisLayer) {
    compile("EN_US", productCatalogueSource());
    ASSERT_EQ(init(), 0);
    const struct {
        unsigned number;
        int severity;
    } expected[] = {{102, 5},   {105, 6},  {106, 6},   {109, 6},   {121, 5},   {361, 4},
                    {1190, 4},  {1191, 6}, {1192, 6},  {1193, 6},  {1398, 6},  {1521, 6},
                    {1528, 4},  {1529, 4}, {1530, 4},  {1824, 6},  {2036, 6},  {2046, 6},
                    {9293, 6},  {9999, 6}, {11025, 4}, {11143, 0}, {11144, 0}, {11230, 0},
                    {11231, 0}, {11232, 0}};
    for (const auto &e : expected)
        EXPECT_EQ(nlGetMsgSev(e.number), e.severity) << e.number;
    // A missing number would have been reported as an error, so silence confirms that all of them
    // were found.
    EXPECT_TRUE(shownWith(NLS_SEV_E).empty());
    std::string cont = text(11144);
    // With at least three characters, the first and last newline are two different ones with
    // something between them.
    ASSERT_GE(cont.size(), 3u);
    EXPECT_EQ(cont.front(), '\n');
    EXPECT_EQ(cont.back(), '\n');
    EXPECT_EQ(text(11143).find('\n'), std::string::npos);
}

} // namespace
