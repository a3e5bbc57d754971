// Date, time and number display formats.
#include "messages/display_formats.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace {

// Saves and restores every process-wide format value and the locale, so each
// test starts from the built-in formats in the C locale.
class DisplayFormatsTest : public ::testing::Test {
protected:
    void SetUp() override {
        saved = snapshot();
        setlocale(LC_ALL, "C");
    }
    void TearDown() override {
        setlocale(LC_ALL, "C");
        date_fmt = saved.dateFmt;
        time_fmt = saved.timeFmt;
        number_fmt = saved.numberFmt;
        memcpy(date_fmt_str, saved.datePattern, sizeof date_fmt_str);
        memcpy(time_fmt_str, saved.timePattern, sizeof time_fmt_str);
        memcpy(am_str, saved.am, sizeof am_str);
        memcpy(pm_str, saved.pm, sizeof pm_str);
        date_sep = saved.dateSep;
        time_sep = saved.timeSep;
        thousand_sep = saved.thousands;
        decimal_sep = saved.decimal;
        subsecond_sep = saved.subsecond;
    }

    struct Values {
        uint32_t dateFmt, timeFmt, numberFmt;
        char datePattern[12], timePattern[12], am[6], pm[6];
        char dateSep, timeSep, thousands, decimal, subsecond;
    };
    static Values snapshot() {
        Values v;
        v.dateFmt = date_fmt;
        v.timeFmt = time_fmt;
        v.numberFmt = number_fmt;
        memcpy(v.datePattern, date_fmt_str, sizeof v.datePattern);
        memcpy(v.timePattern, time_fmt_str, sizeof v.timePattern);
        memcpy(v.am, am_str, sizeof v.am);
        memcpy(v.pm, pm_str, sizeof v.pm);
        v.dateSep = date_sep;
        v.timeSep = time_sep;
        v.thousands = thousand_sep;
        v.decimal = decimal_sep;
        v.subsecond = subsecond_sep;
        return v;
    }
    static bool useLocale(const char *name) { return setlocale(LC_ALL, name) != nullptr; }

    Values saved;
};

TEST_F(DisplayFormatsTest, StartsWithTheAmericanPatterns) {
    EXPECT_STREQ("%m/%d/%Y", date_fmt_str);
    EXPECT_EQ('/', date_sep);
    EXPECT_STREQ("%H:%M:%S", time_fmt_str);
    EXPECT_EQ(':', time_sep);
    EXPECT_STREQ("", am_str);
}

TEST_F(DisplayFormatsTest, DateFormatNumbersSelectTheirPatterns) {
    struct Case {
        int format;
        const char *pattern;
        char separator;
    } cases[] = {
        {1, "%m/%d/%Y", '/'}, {2, "%d-%m-%Y", '-'}, {3, "%Y-%m-%d", '-'}, {4, "%d.%m.%Y", '.'},
        {5, "%Y.%m.%d", '.'}, {6, "%Y/%m/%d", '/'}, {7, "%d/%m/%Y", '/'},
    };
    for (const Case &c : cases) {
        setDateFmt(c.format);
        EXPECT_EQ(static_cast<uint32_t>(c.format), date_fmt);
        EXPECT_STREQ(c.pattern, date_fmt_str) << "DATEFORMAT " << c.format;
        EXPECT_EQ(c.separator, date_sep) << "DATEFORMAT " << c.format;
    }
}

TEST_F(DisplayFormatsTest, DateFormatAboveSevenKeepsThePatternAndRecomputesTheSeparator) {
    setDateFmt(4);
    setDateFmt(9);
    EXPECT_EQ(9u, date_fmt);
    EXPECT_STREQ("%d.%m.%Y", date_fmt_str);
    EXPECT_EQ('.', date_sep);

    // A pattern put in place by other means gets its own separator.
    strcpy(date_fmt_str, "%Y-%m-%d");
    date_sep = '/';
    setDateFmt(8);
    EXPECT_STREQ("%Y-%m-%d", date_fmt_str);
    EXPECT_EQ('-', date_sep);
}

TEST_F(DisplayFormatsTest, DateFormatZeroTakesAnAcceptableLocalePattern) {
    // The C locale's date pattern is %m/%d/%y: two-digit year, slashes.
    setDateFmt(4);
    setDateFmt(0);
    EXPECT_STREQ("%m/%d/%y", date_fmt_str);
    EXPECT_EQ('/', date_sep);
}

TEST_F(DisplayFormatsTest, TimeFormatNumbersSelectTheirPatternsAndDesignators) {
    struct Case {
        int format;
        const char *pattern;
        char separator;
        const char *am, *pm;
    } cases[] = {
        {1, "%H:%M:%S", ':', "", ""},       {2, "%H,%M,%S", ',', "", ""},
        {3, "%H.%M.%S", '.', "", ""},       {4, "%I:%M:%S%p", ':', "AM", "PM"},
        {5, "%p%I:%M:%S", ':', "AM", "PM"}, {1, "%H:%M:%S", ':', "", ""},
    };
    for (const Case &c : cases) {
        setTimeFmt(c.format);
        EXPECT_EQ(static_cast<uint32_t>(c.format), time_fmt);
        EXPECT_STREQ(c.pattern, time_fmt_str) << "TIMEFORMAT " << c.format;
        EXPECT_EQ(c.separator, time_sep) << "TIMEFORMAT " << c.format;
        EXPECT_STREQ(c.am, am_str) << "TIMEFORMAT " << c.format;
        EXPECT_STREQ(c.pm, pm_str) << "TIMEFORMAT " << c.format;
    }
}

TEST_F(DisplayFormatsTest, TimeFormatAboveFiveKeepsThePatternWithItsDesignators) {
    setTimeFmt(5);
    setTimeFmt(6);
    EXPECT_STREQ("%p%I:%M:%S", time_fmt_str);
    EXPECT_EQ(':', time_sep);
    EXPECT_STREQ("AM", am_str);
    EXPECT_STREQ("PM", pm_str);

    setTimeFmt(3);
    setTimeFmt(99);
    EXPECT_STREQ("%H.%M.%S", time_fmt_str);
    EXPECT_EQ('.', time_sep);
    EXPECT_STREQ("", am_str);
}

TEST_F(DisplayFormatsTest, TimeFormatZeroTakesTheLocalePatternAndItsDesignators) {
    // The C locale: %H:%M:%S with AM and PM; the fallback would leave them empty.
    setTimeFmt(3);
    setTimeFmt(0);
    EXPECT_STREQ("%H:%M:%S", time_fmt_str);
    EXPECT_EQ(':', time_sep);
    EXPECT_STREQ("AM", am_str);
    EXPECT_STREQ("PM", pm_str);
}

TEST_F(DisplayFormatsTest, TimeFormatZeroFallsBackWhenTheLocaleUsesTheTwelveHourR) {
    // American English gives its time pattern as the single conversion %r.
    if (!useLocale("en_US.UTF-8"))
        GTEST_SKIP() << "locale en_US.UTF-8 is not installed";
    setTimeFmt(3);
    setTimeFmt(0);
    EXPECT_STREQ("%H:%M:%S", time_fmt_str);
    EXPECT_EQ(':', time_sep);
    EXPECT_STREQ("", am_str);
    EXPECT_STREQ("", pm_str);

    setDateFmt(0);
    EXPECT_STREQ("%m/%d/%Y", date_fmt_str);
}

TEST_F(DisplayFormatsTest, NumberFormatNumbersSelectTheirSeparators) {
    struct Case {
        int format;
        char thousands, decimal;
    } cases[] = {
        {1, ',', '.'}, {2, ',', ','}, {3, ' ', ','}, {4, ' ', '.'}, {5, '.', ','}, {6, '\'', ','},
    };
    for (const Case &c : cases) {
        setNumberFmt(c.format);
        EXPECT_EQ(static_cast<uint32_t>(c.format), number_fmt);
        EXPECT_EQ(c.thousands, thousand_sep) << "NUMBERFORMAT " << c.format;
        EXPECT_EQ(c.decimal, decimal_sep) << "NUMBERFORMAT " << c.format;
        EXPECT_EQ(c.decimal, subsecond_sep) << "NUMBERFORMAT " << c.format;
    }
}

TEST_F(DisplayFormatsTest, NumberFormatZeroOrAboveSixUsesTheLocaleOrItsDefaults) {
    // The C locale has no thousands separator and the radix ".".
    for (int format : {0, 7}) {
        setNumberFmt(5);
        setNumberFmt(format);
        EXPECT_EQ(',', thousand_sep) << "NUMBERFORMAT " << format;
        EXPECT_EQ('.', decimal_sep) << "NUMBERFORMAT " << format;
        EXPECT_EQ('.', subsecond_sep) << "NUMBERFORMAT " << format;
    }
    if (useLocale("en_US.UTF-8")) {
        setNumberFmt(5);
        setNumberFmt(0);
        EXPECT_EQ(',', thousand_sep);
        EXPECT_EQ('.', decimal_sep);
    }
}

TEST_F(DisplayFormatsTest, ApplyingAgainUsesTheStoredNumbers) {
    setDateFmt(3);
    setTimeFmt(4);
    setNumberFmt(6);
    strcpy(date_fmt_str, "%m/%d/%Y");
    strcpy(time_fmt_str, "%H:%M:%S");
    thousand_sep = ',';
    setDateFmt();
    setTimeFmt();
    setNumberFmt();
    EXPECT_STREQ("%Y-%m-%d", date_fmt_str);
    EXPECT_STREQ("%I:%M:%S%p", time_fmt_str);
    EXPECT_EQ('\'', thousand_sep);
}

// Locales of our own, compiled with localedef into a temporary directory and
// found through LOCPATH, so the locale's patterns are known exactly.
class OwnLocaleTest : public DisplayFormatsTest {
protected:
    void SetUp() override {
        DisplayFormatsTest::SetUp();
        char dirTemplate[] = "/tmp/display_formats_XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(dirTemplate));
        dir = dirTemplate;
        const char *old = getenv("LOCPATH");
        hadLocPath = old != nullptr;
        if (old)
            oldLocPath = old;
        setenv("LOCPATH", dir.c_str(), 1);
    }
    void TearDown() override {
        setlocale(LC_ALL, "C");
        if (hadLocPath)
            setenv("LOCPATH", oldLocPath.c_str(), 1);
        else
            unsetenv("LOCPATH");
        std::filesystem::remove_all(dir);
        DisplayFormatsTest::TearDown();
    }

    // Compiles a locale from the LC_TIME and LC_NUMERIC definitions and
    // switches the character type, time and numeric categories to it.
    bool useOwnLocale(const std::string &time, const std::string &numeric) {
        const std::string name = "xx_XX.utf8";
        const std::string source = dir + "/source";
        std::ofstream(source) << "comment_char %\nescape_char /\n"
                              << "LC_CTYPE\ncopy \"POSIX\"\nEND LC_CTYPE\n"
                              << "LC_NUMERIC\n"
                              << numeric << "grouping 3;3\nEND LC_NUMERIC\n"
                              << "LC_TIME\n"
                              << timeNames << time << "END LC_TIME\n";
        const std::string out = dir + "/" + name;
        const char *argv[] = {"localedef", "-c",    "-i",        source.c_str(),
                              "-f",        "UTF-8", out.c_str(), nullptr};
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        pid_t pid;
        int spawned = posix_spawnp(&pid, "localedef", &actions, nullptr,
                                   const_cast<char *const *>(argv), environ);
        posix_spawn_file_actions_destroy(&actions);
        if (spawned != 0)
            return false;
        int status = 0;
        waitpid(pid, &status, 0); // warnings about absent categories give 1
        return setlocale(LC_CTYPE, name.c_str()) && setlocale(LC_TIME, name.c_str()) &&
               setlocale(LC_NUMERIC, name.c_str());
    }

    static constexpr const char *timeNames =
        "abday \"Sun\";\"Mon\";\"Tue\";\"Wed\";\"Thu\";\"Fri\";\"Sat\"\n"
        "day \"Sunday\";\"Monday\";\"Tuesday\";\"Wednesday\";\"Thursday\";\"Friday\";"
        "\"Saturday\"\n"
        "abmon \"Jan\";\"Feb\";\"Mar\";\"Apr\";\"May\";\"Jun\";\"Jul\";\"Aug\";\"Sep\";"
        "\"Oct\";\"Nov\";\"Dec\"\n"
        "mon \"January\";\"February\";\"March\";\"April\";\"May\";\"June\";\"July\";"
        "\"August\";\"September\";\"October\";\"November\";\"December\"\n"
        "d_t_fmt \"%a %b %e %H:%M:%S %Y\"\nt_fmt_ampm \"%I:%M:%S %p\"\n";

    std::string dir, oldLocPath;
    bool hadLocPath = false;
};

#define USE_OWN_LOCALE(time, numeric)                                                              \
    do {                                                                                           \
        if (!useOwnLocale(time, numeric))                                                          \
            GTEST_SKIP() << "localedef cannot build a test locale here";                           \
    } while (0)

TEST_F(OwnLocaleTest, FormatZeroTakesTheLocalePatternsWhole) {
    // A fourth conversion after the third separator stays in the pattern; the
    // designators are cut to five bytes without splitting a character.
    USE_OWN_LOCALE("d_fmt \"%d.%m.%Y %a\"\nt_fmt \"%H.%M.%S\"\n"
                   "am_pm \"vvvv<U00F6>\";\"nachmittag\"\n",
                   "decimal_point \",\"\nthousands_sep \".\"\n");
    setDateFmt(0);
    EXPECT_STREQ("%d.%m.%Y %a", date_fmt_str);
    EXPECT_EQ('.', date_sep);
    setTimeFmt(0);
    EXPECT_STREQ("%H.%M.%S", time_fmt_str);
    EXPECT_EQ('.', time_sep);
    EXPECT_STREQ("vvvv", am_str);
    EXPECT_STREQ("nachm", pm_str);
    setNumberFmt(0);
    EXPECT_EQ('.', thousand_sep);
    EXPECT_EQ(',', decimal_sep);
    EXPECT_EQ(',', subsecond_sep);
}

TEST_F(OwnLocaleTest, FormatZeroFallsBackFromUnusableLocalePatterns) {
    USE_OWN_LOCALE("d_fmt \"%e\"\nt_fmt \"%H:%M\"\nam_pm \"AM\";\"PM\"\n",
                   "decimal_point \"<U066B>\"\nthousands_sep \"<U202F>\"\n");
    setDateFmt(4);
    setDateFmt(0);
    EXPECT_STREQ("%m/%d/%Y", date_fmt_str);
    EXPECT_EQ('/', date_sep);
    setTimeFmt(4);
    setTimeFmt(0);
    EXPECT_STREQ("%H:%M:%S", time_fmt_str);
    EXPECT_STREQ("", am_str);
    // Separators of more than one byte cannot stand in a one-byte field.
    setNumberFmt(5);
    setNumberFmt(0);
    EXPECT_EQ(',', thousand_sep);
    EXPECT_EQ('.', decimal_sep);
}

TEST(LocaleDatePattern, AcceptsOnlyThreeDistinctFieldsWithOneCharacterSeparators) {
    struct Case {
        const char *pattern;
        bool accepted;
    } cases[] = {
        {"%m/%d/%y", true},
        {"%d.%m.%Y", true},
        {"%Y-%m-%d", true},
        {"%y%m%d", false},         // separators are required between conversions
        {"%d/%m/%Y.", true},       // a separator may follow the third conversion
        {"%d.%m.%Y %A", true},     // beyond the third separator nothing is examined
        {"%e", false},             // one conversion, not m, d or y
        {"%m/%d", false},          // two conversions only
        {"%m/%m/%Y", false},       // repeated field
        {"%y/%Y/%d", false},       // y and Y are the same field
        {"%m/%d/%H", false},       // another conversion letter
        {"%m. %d. %Y", false},     // two-character separators
        {"%d.%m.%Y %H:%M", false}, // longer than 11 characters
        {"m/%d/%Y", false},        // does not begin with %
        {"%D", false},
        {"", false},
        {"%m/\xc3\xa9%d/%Y", false}, // a multibyte separator
    };
    for (const Case &c : cases)
        EXPECT_EQ(c.accepted, dfLocaleDateFmtAcceptable(c.pattern)) << "\"" << c.pattern << "\"";
}

TEST(LocaleTimePattern, AcceptsHourMinuteSecondAndADesignatorOnlyAfterTwelveHours) {
    struct Case {
        const char *pattern;
        bool accepted;
    } cases[] = {
        {"%H:%M:%S", true},
        {"%H.%M.%S", true},
        {"%I:%M:%S %p", true},
        {"%M:%H:%S", true},    // any order of the three
        {"%S.%M.%I %p", true},
        {"%M:%S:%H", false},   // an hour that ends the pattern leaves no separator
        {"%M:%S)%H", false},
        {"%H:%M:%S %Z", true}, // a fourth conversion of another kind ends the scan
        {"%I:%M:%S", true},    // the scan does not ask for the designator
        {"%r", false},         // the single 12-hour conversion
        {"%T", false},
        {"%H:%M", false},
        {"%H:%M:%S %p", false}, // designator after a 24-hour hour
        {"%p %I:%M:%S", false}, // designator before the fourth place
        {"%H:%H:%S", false},
        {"%I:%H:%M", false},       // H and I together
        {"%H:%M:%S:%S", false},    // fourth conversion repeats a field
        {"%H:%M:%S %p %Z", false}, // longer than 11 characters
        {"H:%M:%S", false},
        {"", false},
    };
    for (const Case &c : cases)
        EXPECT_EQ(c.accepted, dfLocaleTimeFmtAcceptable(c.pattern)) << "\"" << c.pattern << "\"";
}

} // namespace
