#include "messages/log_file.h"

#include "messages/display_formats.h"
#include "messages/tests/nls_fixture.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

std::string slurpFile(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

void writeFile(const std::string &path, const std::string &content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

bool exists(const std::string &path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

std::vector<std::string> splitLines(const std::string &text) {
    std::vector<std::string> lines;
    std::string::size_type start = 0, nl;
    while ((nl = text.find('\n', start)) != std::string::npos) {
        lines.push_back(text.substr(start, nl - start));
        start = nl + 1;
    }
    if (start < text.size())
        lines.push_back(text.substr(start));
    return lines;
}

// Date of today minus the given number of days, as records carry it.
std::string dateDaysAgo(int days, const char *pattern = "%m/%d/%Y") {
    time_t now = time(nullptr);
    struct tm tm;
    localtime_r(&now, &tm);
    tm.tm_mday -= days;
    tm.tm_hour = 12;
    tm.tm_min = tm.tm_sec = 0;
    tm.tm_isdst = -1;
    mktime(&tm);
    char text[40];
    strftime(text, sizeof text, pattern, &tm);
    return text;
}

std::string record(int number, int daysAgo = 0, int extra = 0) {
    char text[64];
    snprintf(text, sizeof text, "record %05d ", number);
    return dateDaysAgo(daysAgo) + " 12:00:00 " + text + std::string(extra, 'x') + "\n";
}

// Writes one record the way the message layer does: wrap check with the
// record's length, the record, then the next-write update.
void writeRecord(DLogFile &log, int number, int extra = 0) {
    std::string date = dateDaysAgo(0);
    char text[64];
    snprintf(text, sizeof text, "record %05d ", number);
    std::string body = std::string(text) + std::string(extra, 'x') + "\n";
    log.utCheckWrap(int(body.size() + date.size() + 8 + 2));
    fprintf(log.stream, "%s %s %s", date.c_str(), "12:00:00", body.c_str());
    fflush(log.stream);
    log.utSetNextWrite();
}

std::string firstHeaderLine(unsigned long offset, unsigned max) {
    char text[512];
    snprintf(text, sizeof text, "LOGHEADERREC %-12lu%-10u %s%15s%s\n", offset, max,
             DLogFile::headerBanner, "", DLogFile::headerBuildDate);
    return text;
}

const size_t headerLen = firstHeaderLine(0, 0).size();

unsigned long headerOffset(const std::string &content) {
    return std::stoul(content.substr(13, 12));
}

unsigned headerMax(const std::string &content) {
    return unsigned(std::stoul(content.substr(25, 10)));
}

size_t eodLen() {
    return strlen(DLogFile::endOfDataMarker);
}
size_t contLen() {
    return strlen(DLogFile::continuationMarker);
}

// Record numbers of the lines of text that are records.
std::vector<int> recordNumbers(const std::string &text) {
    std::vector<int> numbers;
    for (const std::string &line : splitLines(text)) {
        auto at = line.find(" record ");
        if (line.size() >= 20 && at == 19)
            numbers.push_back(std::stoi(line.substr(27, 5)));
    }
    return numbers;
}

void expectConsecutive(const std::vector<int> &numbers, int last) {
    ASSERT_FALSE(numbers.empty());
    for (size_t i = 1; i < numbers.size(); ++i)
        ASSERT_EQ(numbers[i - 1] + 1, numbers[i]) << "at " << i;
    EXPECT_EQ(last, numbers.back());
}

// Each test has its own directory and the product catalogue, so the marker
// texts are the catalogue's.
class LogFileTest : public NlsFixture {
protected:
    void SetUp() override {
        NlsFixture::SetUp();
        compileEnglish();
        ASSERT_EQ(0, init());
        // The first open of any log loads the marker texts; cases that size a
        // log by them need them before their own open.
        DLogFile &first = newLog(0);
        ASSERT_NE(nullptr, first.utOpenOutputFile((dir + "/first.log").c_str()));
        close(first);
        nlsShown.clear();
    }
    void TearDown() override {
        for (DLogFile *log : logs)
            if (log->stream)
                fclose(log->stream);
        for (DLogFile *log : logs)
            delete log;
        NlsFixture::TearDown();
    }
    // Message numbers of the shown texts, in order.
    std::vector<int> shownNumbers() const {
        std::vector<int> numbers;
        for (const Shown &s : nlsShown)
            if (s.text.compare(0, 3, "QRM") == 0)
                numbers.push_back(std::stoi(s.text.substr(3, 4)));
        return numbers;
    }

    DLogFile &newLog(unsigned max, const char *save = "save.pru", unsigned days = 10000,
                     char mode = 'D') {
        logs.push_back(new DLogFile);
        logs.back()->InitializeLogFile(max, save, days, mode, 0, 0);
        return *logs.back();
    }
    // Opens the log at path with a fresh object.
    DLogFile &open(const std::string &path, unsigned max, const char *save = "save.pru",
                   unsigned days = 10000, char mode = 'D') {
        DLogFile &log = newLog(max, save, days, mode);
        EXPECT_NE(nullptr, log.utOpenOutputFile(path.c_str())) << path;
        return log;
    }
    void close(DLogFile &log) {
        if (log.stream)
            fclose(log.stream);
        log.stream = nullptr;
    }
    std::vector<std::string> leftovers() {
        std::vector<std::string> names;
        DIR *d = opendir(dir.c_str());
        while (struct dirent *e = readdir(d))
            if (strncmp(e->d_name, "vudprune.log", 12) == 0)
                names.push_back(e->d_name);
        closedir(d);
        return names;
    }
    // Checks the wrapping log's invariants: never above the maximum, the
    // end-of-data marker at the next-write offset in the header.
    void expectWrapInvariants(const std::string &path, unsigned max) {
        std::string c = slurpFile(path);
        ASSERT_LE(c.size(), max);
        unsigned long offset = headerOffset(c);
        ASSERT_LE(offset + eodLen() + 1, c.size());
        EXPECT_EQ(std::string(DLogFile::endOfDataMarker) + "\n", c.substr(offset, eodLen() + 1));
    }

    std::vector<DLogFile *> logs;
};

TEST_F(LogFileTest, NewWrappingLogHasHeaderMarkerAndEmptySaveFile) {
    std::string path = dir + "/a/b/vuderror.log";
    DLogFile &log = open(path, 4096);
    EXPECT_EQ(1u, log.opened);
    EXPECT_EQ(1, log.wrap);
    EXPECT_STREQ(path.c_str(), log.path);

    const unsigned long offset = headerLen + 1;
    std::string expected = firstHeaderLine(offset, 4096) + "\n" + DLogFile::endOfDataMarker + "\n";
    std::string c = slurpFile(path);
    EXPECT_EQ(expected, c);
    // The fixed fields by offset.
    EXPECT_EQ("LOGHEADERREC ", c.substr(0, 13));
    char field[32];
    snprintf(field, sizeof field, "%-12lu", offset);
    EXPECT_EQ(field, c.substr(13, 12));
    EXPECT_EQ("4096      ", c.substr(25, 10));
    EXPECT_EQ(offset, log.nextWrite);
    EXPECT_EQ(long(offset), ftell(log.stream));

    EXPECT_EQ("\n-------- END OF DATA --------\n", c.substr(headerLen));

    ASSERT_TRUE(exists(dir + "/a/b/save.pru"));
    EXPECT_EQ("", slurpFile(dir + "/a/b/save.pru"));
    EXPECT_TRUE(leftovers().empty());
    // A new log is no conversion: nothing is shown.
    EXPECT_TRUE(shownNumbers().empty());
}

TEST_F(LogFileTest, MarkerTextsComeFromCatalogue) {
    open(dir + "/err.log", 4096);
    EXPECT_STREQ("-------- END OF DATA --------", DLogFile::endOfDataMarker);
    // The continuation marker stands on a line of its own.
    EXPECT_STREQ("\n-------- CONTINUATION OF LOG --------\n", DLogFile::continuationMarker);
}

TEST_F(LogFileTest, RecordOverwritesMarkerAndHeaderFollows) {
    std::string path = dir + "/err.log";
    DLogFile &log = open(path, 4096);
    writeRecord(log, 1);
    writeRecord(log, 2);
    std::string c = slurpFile(path);
    unsigned long offset = headerLen + 1 + 2 * record(1).size();
    EXPECT_EQ(firstHeaderLine(offset, 4096) + "\n" + record(1) + record(2) +
                  DLogFile::endOfDataMarker + "\n",
              c);
    EXPECT_EQ(offset, log.nextWrite);
}

TEST_F(LogFileTest, WrapPadsToExactlyTheMaximumAndResumesAfterHeaderLine) {
    std::string path = dir + "/err.log";
    const unsigned max = 1000;
    DLogFile &log = open(path, max);
    int n = 0;
    unsigned long before;
    for (;;) {
        before = headerOffset(slurpFile(path));
        writeRecord(log, ++n, 10);
        if (headerOffset(slurpFile(path)) < before)
            break;
        ASSERT_LT(n, 100);
    }
    std::string c = slurpFile(path);
    ASSERT_EQ(max, c.size());
    // The wrapped record sits right after the header's first line.
    EXPECT_EQ(record(n, 0, 10), c.substr(headerLen, record(n, 0, 10).size()));
    EXPECT_EQ(headerLen + record(n, 0, 10).size(), headerOffset(c));
    // The continuation marker sits where the next write was, then the padding.
    size_t rest = max - before - contLen();
    EXPECT_EQ("\n-------- CONTINUATION OF LOG --------\n", c.substr(before, contLen()));
    EXPECT_EQ(std::string(rest - 2, ' ') + "*\n", c.substr(before + contLen()));
    expectWrapInvariants(path, max);
}

// The record that causes a wrap: the first for which
// eod + next write + length + 1 > maximum - continuation - 1.
TEST_F(LogFileTest, WrapThresholdIsExact) {
    std::string path = dir + "/err.log";
    const unsigned max = 1000;
    DLogFile &log = open(path, max);
    const int64_t offset = int64_t(headerLen) + 1;
    const int64_t fits = int64_t(max) - int64_t(contLen()) - 1 - int64_t(eodLen()) - offset - 1;
    log.utCheckWrap(int(fits));
    EXPECT_EQ(offset, ftell(log.stream));
    EXPECT_EQ(size_t(offset + eodLen() + 1), slurpFile(path).size());
    log.utCheckWrap(int(fits + 1));
    EXPECT_EQ(long(headerLen), ftell(log.stream));
    EXPECT_EQ(max, slurpFile(path).size());
}

TEST_F(LogFileTest, PaddingAfterContinuationMarker) {
    struct Case {
        unsigned rest; // bytes left after the continuation marker
        std::string tail;
    };
    const Case cases[] = {{0, ""}, {1, "\n"}, {2, "*\n"}, {5, "   *\n"}};
    for (const Case &k : cases) {
        SCOPED_TRACE(k.rest);
        std::string path = dir + "/pad" + std::to_string(k.rest) + ".log";
        const unsigned offset = unsigned(headerLen) + 1;
        const unsigned max = offset + unsigned(contLen()) + k.rest;
        DLogFile &log = open(path, max);
        log.utCheckWrap(1);
        std::string c = slurpFile(path);
        EXPECT_EQ(size_t(max), c.size());
        EXPECT_EQ(DLogFile::continuationMarker + k.tail, c.substr(offset));
        EXPECT_EQ(long(headerLen), ftell(log.stream));
        EXPECT_EQ(headerLen, log.nextWrite);
    }
}

// The acceptance rule: with records of many lengths across several wraps, the
// log never grows past its maximum and the marker sits at the next write.
TEST_F(LogFileTest, WrappedLogNeverGrowsPastMaximum) {
    std::string path = dir + "/err.log";
    const unsigned max = 1500;
    DLogFile &log = open(path, max);
    srand(7);
    for (int n = 1; n <= 400; ++n) {
        writeRecord(log, n, rand() % 120);
        ASSERT_NO_FATAL_FAILURE(expectWrapInvariants(path, max)) << "record " << n;
    }
    // The newest record ends right before the marker.
    std::string c = slurpFile(path);
    unsigned long offset = headerOffset(c);
    std::string before = c.substr(0, offset);
    EXPECT_EQ(400, recordNumbers(before.substr(before.rfind('\n', before.size() - 2) + 1)).at(0));
}

// The same through the message layer's error-log writer.
TEST_F(LogFileTest, ErrorLogWrittenByLogMsgStaysWithinMaximum) {
    std::string path = dir + "/vuderror.log";
    const unsigned max = 1200;
    errorLogFile.InitializeLogFile(max, "vuderlog.pru", 10000, 'D', 0, 0);
    ASSERT_NE(nullptr, errorLogFile.utOpenOutputFile(path.c_str()));
    bool wrapped = false;
    for (int n = 1; n <= 150; ++n) {
        unsigned long before = headerOffset(slurpFile(path));
        // Texts with and without their own line end.
        std::string text = "message " + std::to_string(n) + std::string(n % 70, '.');
        if (n % 2)
            text += "\n";
        ASSERT_GT(LogMsg(text.c_str()), 0);
        ASSERT_NO_FATAL_FAILURE(expectWrapInvariants(path, max)) << n;
        std::string c = slurpFile(path);
        unsigned long offset = headerOffset(c);
        wrapped = wrapped || offset < before;
        // The newest record ends right at the marker.
        std::string newest = text.back() == '\n' ? text : text + "\n";
        EXPECT_EQ(newest, c.substr(offset - newest.size(), newest.size())) << n;
    }
    EXPECT_TRUE(wrapped);
}

TEST_F(LogFileTest, ReopenKeepsPositionAndRewritesChangedMaximum) {
    std::string path = dir + "/err.log";
    DLogFile &first = open(path, 3000);
    for (int n = 1; n <= 5; ++n)
        writeRecord(first, n);
    close(first);
    std::string before = slurpFile(path);

    // Same maximum: nothing changes, writing continues at the marker.
    DLogFile &same = open(path, 3000);
    EXPECT_EQ(before, slurpFile(path));
    EXPECT_EQ(headerOffset(before), same.nextWrite);
    EXPECT_EQ(long(headerOffset(before)), ftell(same.stream));
    EXPECT_EQ(headerLen, same.headerLineLength);
    close(same);

    // A larger maximum: only the maximum field changes.
    DLogFile &larger = open(path, 5000);
    std::string after = slurpFile(path);
    EXPECT_EQ("5000      ", after.substr(25, 10));
    EXPECT_EQ(before.substr(0, 25), after.substr(0, 25));
    EXPECT_EQ(before.substr(35), after.substr(35));
    writeRecord(larger, 6);
    close(larger);

    // A smaller maximum that the log still fits in: the same.
    open(path, 2000);
    after = slurpFile(path);
    EXPECT_EQ("2000      ", after.substr(25, 10));
    expectConsecutive(recordNumbers(after), 6);
}

// Shrinking a log below its size keeps its newest records in time order; the
// next-write offset ends them and further records stay within the maximum.
TEST_F(LogFileTest, ShrinkingMaximumKeepsNewestRecordsInOrder) {
    enum Old { Any, OnlyNew, WithOld };
    struct Case {
        const char *what;
        unsigned oldMax;
        unsigned newMax;
        unsigned target; // next-write offset the log is filled to
        bool wrapFirst;
        Old old; // whether records from before the last wrap survive
    };
    const unsigned cont = unsigned(contLen());
    const Case cases[] = {
        {"not wrapped, larger than the new maximum", 4000, 1000, 2500, false, Any},
        {"wrapped, newest records alone exceed the new maximum", 3000, 1000, 1500, true, OnlyNew},
        {"wrapped, old records would not fit", 3000, 1000, 1000 - cont + 10, true, OnlyNew},
        {"wrapped, old and new records kept", 3000, 1000, 400, true, WithOld},
    };
    const int base = int(record(0).size());
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        std::string path = dir + "/shrink" + std::to_string(&k - cases) + ".log";
        DLogFile &log = open(path, k.oldMax);
        int n = 0, firstAfterWrap = 0;
        for (;;) {
            unsigned long before = headerOffset(slurpFile(path));
            if (firstAfterWrap || !k.wrapFirst) {
                // Land on the target with one record of the right length.
                if (before >= k.target)
                    break;
                int extra = 20;
                if (before + base + extra + base + 20 > k.target)
                    extra = int(k.target - before) - base;
                writeRecord(log, ++n, extra < 0 ? 0 : extra);
            } else {
                writeRecord(log, ++n, 20);
                if (headerOffset(slurpFile(path)) < before)
                    firstAfterWrap = n;
            }
            ASSERT_LT(n, 1000);
        }
        close(log);
        std::string old = slurpFile(path);
        ASSERT_EQ(k.target, headerOffset(old));

        DLogFile &shrunk = open(path, k.newMax);
        std::string c = slurpFile(path);
        ASSERT_LE(c.size(), k.newMax);
        EXPECT_LT(c.size(), old.size());
        unsigned long offset = headerOffset(c);
        EXPECT_EQ(k.newMax, headerMax(c));
        EXPECT_EQ(firstHeaderLine(offset, k.newMax) + "\n", c.substr(0, headerLen + 1));
        EXPECT_EQ(c.size(), offset + eodLen() + 1);
        EXPECT_EQ(std::string(DLogFile::endOfDataMarker) + "\n", c.substr(offset));
        // Room for the markers below the maximum.
        EXPECT_LE(offset + eodLen(), k.newMax - contLen() - 1);
        // Only records between the header and the marker, oldest first.
        std::string body = c.substr(headerLen + 1, offset - headerLen - 1);
        std::vector<int> numbers = recordNumbers(body);
        EXPECT_EQ(splitLines(body).size(), numbers.size());
        expectConsecutive(numbers, n);
        if (k.old == OnlyNew) {
            EXPECT_GE(numbers.front(), firstAfterWrap);
        } else if (k.old == WithOld) {
            EXPECT_LT(numbers.front(), firstAfterWrap);
        }
        EXPECT_EQ(std::string::npos, c.find(DLogFile::continuationMarker));
        EXPECT_TRUE(leftovers().empty());

        for (int m = 1; m <= 60; ++m) {
            writeRecord(shrunk, n + m, m % 50);
            ASSERT_NO_FATAL_FAILURE(expectWrapInvariants(path, k.newMax));
        }
    }
}

TEST_F(LogFileTest, WrappedLogToPruneModeGivesRecordsInTimeOrder) {
    std::string path = dir + "/err.log";
    const unsigned max = 1200;
    DLogFile &log = open(path, max);
    int n = 0;
    bool wrapped = false;
    while (!wrapped || headerOffset(slurpFile(path)) < 500) {
        unsigned long before = headerOffset(slurpFile(path));
        writeRecord(log, ++n, 15);
        wrapped = wrapped || headerOffset(slurpFile(path)) < before;
    }
    close(log);

    nlsShown.clear();
    DLogFile &plain = open(path, 0);
    EXPECT_EQ(0, plain.wrap);
    EXPECT_EQ(std::vector<int>{1529}, shownNumbers());
    std::string c = slurpFile(path);
    EXPECT_FALSE(c.starts_with("LOGHEADERREC"));
    std::vector<std::string> lines = splitLines(c);
    std::vector<int> numbers = recordNumbers(c);
    EXPECT_EQ(lines.size(), numbers.size()) << c;
    expectConsecutive(numbers, n);
    EXPECT_EQ(std::string::npos, c.find(DLogFile::endOfDataMarker));
    EXPECT_EQ('\n', c.back());

    // Appending continues at the end.
    fputs(record(n + 1).c_str(), plain.stream);
    fflush(plain.stream);
    expectConsecutive(recordNumbers(slurpFile(path)), n + 1);
    EXPECT_TRUE(leftovers().empty());
}

TEST_F(LogFileTest, WrappedLogToPruneModeIsPruned) {
    std::string path = dir + "/err.log";
    DLogFile &log = open(path, 4000);
    writeRecord(log, 1);
    close(log);
    // Turn the record into an old one (the date is in its first 10 bytes).
    std::string c = slurpFile(path);
    c.replace(headerLen + 1, 10, dateDaysAgo(30));
    writeFile(path, c);

    open(path, 0, "save.pru", 5, 'S');
    EXPECT_EQ("", slurpFile(path));
    EXPECT_EQ(record(1, 30), slurpFile(dir + "/save.pru"));
}

TEST_F(LogFileTest, PlainLogToWrapModeMovesContentToSaveFile) {
    std::string path = dir + "/err.log";
    std::string plain = record(1, 3) + record(2, 2) + record(3, 1);
    writeFile(path, plain);
    writeFile(dir + "/save.pru", "earlier\n");
    DLogFile &log = open(path, 2048);
    EXPECT_EQ("earlier\n" + plain, slurpFile(dir + "/save.pru"));
    EXPECT_EQ(firstHeaderLine(headerLen + 1, 2048) + "\n" + DLogFile::endOfDataMarker + "\n",
              slurpFile(path));
    EXPECT_EQ(1, log.wrap);
    EXPECT_EQ(std::vector<int>{1528}, shownNumbers());
}

TEST_F(LogFileTest, SaveNameWithSlashIsUsedAsGivenForWrapConversion) {
    std::string path = dir + "/err.log";
    writeFile(path, record(1));
    mkdir((dir + "/elsewhere").c_str(), 0755);
    std::string save = dir + "/elsewhere/keep.pru";
    open(path, 2048, save.c_str());
    EXPECT_EQ(record(1), slurpFile(save));
}

TEST_F(LogFileTest, PruneRun) {
    struct Case {
        const char *what;
        std::vector<int> ages; // days ago of each record
        unsigned days;
        char mode;
        size_t keptFrom; // index of the first record that stays
    };
    const Case cases[] = {
        {"retention 10000 never prunes", {400, 300, 1}, 10000, 'S', 0},
        {"young first record stops at once", {1, 40, 50}, 10, 'S', 0},
        {"old records at the start go to the save file", {40, 30, 9, 40}, 10, 'S', 2},
        {"discard mode writes no save file", {40, 2}, 10, 'D', 1},
        {"a record exactly the retention old is pruned", {10, 9}, 10, 'S', 1},
        {"every record old empties the log", {20, 30}, 10, 'S', 2},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        std::string sub = dir + "/prune" + std::to_string(&k - cases);
        mkdir(sub.c_str(), 0755);
        std::string path = sub + "/err.log";
        std::string all, pruned, kept;
        for (size_t i = 0; i < k.ages.size(); ++i) {
            std::string r = record(int(i + 1), k.ages[i]);
            all += r;
            (i < k.keptFrom ? pruned : kept) += r;
        }
        writeFile(path, all);
        struct stat before;
        ASSERT_EQ(0, stat(path.c_str(), &before));
        DLogFile &log = open(path, 0, "vuderlog.pru", k.days, k.mode);
        EXPECT_EQ(0, log.pruneFailed);
        EXPECT_EQ(kept, slurpFile(path));
        std::string savePath = sub + "/vuderlog.pru";
        // A prune run in save mode makes the save file even when it keeps all.
        if (k.mode == 'S' && k.days != 10000)
            EXPECT_EQ(pruned, slurpFile(savePath));
        else
            EXPECT_FALSE(exists(savePath));
        if (pruned.empty()) {
            // Untouched: the same file, not a rewritten copy.
            struct stat after;
            ASSERT_EQ(0, stat(path.c_str(), &after));
            EXPECT_EQ(before.st_ino, after.st_ino);
        }
        std::vector<std::string> rest;
        DIR *d = opendir(sub.c_str());
        while (struct dirent *e = readdir(d))
            if (strncmp(e->d_name, "vudprune.log", 12) == 0)
                rest.push_back(e->d_name);
        closedir(d);
        EXPECT_TRUE(rest.empty());
        // The log is open for appending.
        fputs("tail\n", log.stream);
        fflush(log.stream);
        EXPECT_EQ(kept + "tail\n", slurpFile(path));
    }
}

// Record dates are read in the date format the records are written in.
TEST_F(LogFileTest, PruneReadsDatesInCurrentDateFormat) {
    struct Restore {
        uint32_t format = date_fmt;
        char pattern[12];
        char sep = date_sep;
        Restore() { memcpy(pattern, date_fmt_str, sizeof pattern); }
        ~Restore() {
            date_fmt = format;
            memcpy(date_fmt_str, pattern, sizeof pattern);
            date_sep = sep;
        }
    } restore;
    setDateFmt(3);
    ASSERT_STREQ("%Y-%m-%d", date_fmt_str);
    std::string path = dir + "/err.log";
    std::string old = dateDaysAgo(40, "%Y-%m-%d") + " 12:00:00 old\n";
    std::string young = dateDaysAgo(1, "%Y-%m-%d") + " 12:00:00 young\n";
    writeFile(path, old + young);
    open(path, 0, "save.pru", 10, 'S');
    EXPECT_EQ(young, slurpFile(path));
    EXPECT_EQ(old, slurpFile(dir + "/save.pru"));
}

TEST_F(LogFileTest, PruneSaveFileLiesInLogDirectory) {
    std::string path = dir + "/err.log";
    writeFile(path, record(1, 50) + record(2, 0));
    open(path, 0, "/nowhere/at/all/old.pru", 10, 'S');
    EXPECT_EQ(record(1, 50), slurpFile(dir + "/old.pru"));
    EXPECT_EQ(record(2, 0), slurpFile(path));
}

// The prune step's temporary file is a new, unique file: a planted
// "vudprune.log" link is neither followed nor replaced.
TEST_F(LogFileTest, PruneDoesNotUseFixedTemporaryName) {
    std::string victim = dir + "/victim";
    writeFile(victim, "precious\n");
    ASSERT_EQ(0, symlink(victim.c_str(), (dir + "/vudprune.log").c_str()));
    std::string path = dir + "/err.log";
    writeFile(path, record(1, 50) + record(2, 0));
    open(path, 0, nullptr, 10, 'D');
    EXPECT_EQ(record(2, 0), slurpFile(path));
    EXPECT_EQ("precious\n", slurpFile(victim));
    char target[256] = "";
    ASSERT_GT(readlink((dir + "/vudprune.log").c_str(), target, sizeof target - 1), 0);
    EXPECT_EQ(victim, target);
}

TEST_F(LogFileTest, RewrittenLogKeepsItsMode) {
    std::string path = dir + "/err.log";
    writeFile(path, record(1, 50) + record(2, 0));
    ASSERT_EQ(0, chmod(path.c_str(), 0640));
    open(path, 0, nullptr, 10, 'D');
    struct stat st;
    ASSERT_EQ(0, stat(path.c_str(), &st));
    EXPECT_EQ(0640u, st.st_mode & 07777);
    EXPECT_EQ(record(2, 0), slurpFile(path));
}

TEST_F(LogFileTest, NewLogIsCreatedWithExplicitMode) {
    if (geteuid() != 0)
        GTEST_SKIP() << "the explicit creation mode applies when running as root";
    mode_t mask = umask(022);
    std::string path = dir + "/err.log";
    open(path, 0);
    umask(mask);
    struct stat st;
    ASSERT_EQ(0, stat(path.c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 07777);
}

TEST_F(LogFileTest, SymbolicLinkIsRefusedAndRemoved) {
    std::string target = dir + "/real.log";
    writeFile(target, "keep\n");
    std::string path = dir + "/link.log";
    ASSERT_EQ(0, symlink(target.c_str(), path.c_str()));
    DLogFile &log = newLog(0);
    errno = 0;
    EXPECT_EQ(nullptr, log.utOpenOutputFile(path.c_str()));
    EXPECT_EQ(EBADF, errno);
    EXPECT_EQ(uint32_t(EBADF), log.lastError);
    EXPECT_EQ(0u, log.opened);
    EXPECT_FALSE(exists(path));
    EXPECT_EQ("keep\n", slurpFile(target));
    EXPECT_EQ((std::vector<int>{1192, 1190}), shownNumbers());
}

TEST_F(LogFileTest, RefusedPaths) {
    DLogFile &log = newLog(0);
    EXPECT_EQ(nullptr, log.utOpenOutputFile(static_cast<const char *>(nullptr)));
    EXPECT_EQ(nullptr, log.utOpenOutputFile(""));
    std::string tooLong = dir + "/" + std::string(1100, 'a');
    EXPECT_EQ(nullptr, log.utOpenOutputFile(tooLong.c_str()));

    // A new file directly under the root directory: no directory to build.
    std::string rootFile = "/" + dir.substr(5) + "-nonexistent.log";
    ASSERT_FALSE(exists(rootFile));
    errno = 0;
    EXPECT_EQ(nullptr, log.utOpenOutputFile(rootFile.c_str()));
    EXPECT_EQ(EACCES, errno);
    EXPECT_EQ(uint32_t(EACCES), log.lastError);
    EXPECT_FALSE(exists(rootFile));
    ASSERT_FALSE(nlsShown.empty());
    EXPECT_NE(std::string::npos, nlsShown.back().text.find("QRM1398E"));
    EXPECT_NE(std::string::npos, nlsShown.back().text.find("errno = 13"));

    // A directory that cannot be made.
    std::string procPath = "/proc/" + dir.substr(5) + "/err.log";
    errno = 0;
    EXPECT_EQ(nullptr, log.utOpenOutputFile(procPath.c_str()));
    EXPECT_EQ(EACCES, errno);
}

TEST_F(LogFileTest, BuildPath) {
    EXPECT_EQ(-1, utBuildPath(nullptr));
    EXPECT_EQ(-1, utBuildPath(""));
    EXPECT_EQ(0, utBuildPath(dir.c_str()));
    std::string deep = dir + "/x/y/z";
    EXPECT_EQ(0, utBuildPath(deep.c_str()));
    struct stat st;
    ASSERT_EQ(0, stat(deep.c_str(), &st));
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    writeFile(dir + "/plain", "x");
    EXPECT_NE(0, utBuildPath((dir + "/plain/sub").c_str()));

    // Every directory made is 0755 less the umask: nobody but the owner may
    // put files into it.
    mode_t saved = umask(0);
    std::string open = dir + "/a/b";
    int rc = utBuildPath(open.c_str());
    umask(027);
    std::string narrow = dir + "/n/m";
    int rc2 = utBuildPath(narrow.c_str());
    umask(saved);
    EXPECT_EQ(0, rc);
    EXPECT_EQ(0, rc2);
    struct Case {
        std::string path;
        unsigned mode;
    } cases[] = {{dir + "/a", 0755}, {open, 0755}, {dir + "/n", 0750}, {narrow, 0750}};
    for (const Case &c : cases) {
        ASSERT_EQ(0, stat(c.path.c_str(), &st)) << c.path;
        EXPECT_EQ(c.mode, st.st_mode & 07777) << c.path;
    }
}

TEST_F(LogFileTest, WidePathOpenWritesByteOrderMarkInBinaryMode) {
    std::string path = dir + "/wide.log";
    std::wstring wide(path.begin(), path.end());
    DLogFile &log = newLog(0, nullptr, 10000, 'D');
    log.binary = 1;
    ASSERT_NE(nullptr, log.utOpenOutputFile(wide.c_str()));
    EXPECT_EQ(std::string("\xFF\xFE", 2), slurpFile(path));
    close(log);
    // An existing file gets no second mark.
    DLogFile &again = newLog(0, nullptr, 10000, 'D');
    again.binary = 1;
    ASSERT_NE(nullptr, again.utOpenOutputFile(wide.c_str()));
    EXPECT_EQ(std::string("\xFF\xFE", 2), slurpFile(path));

    std::string narrowPath = dir + "/narrow.log";
    std::wstring narrowWide(narrowPath.begin(), narrowPath.end());
    DLogFile &text = newLog(0, nullptr, 10000, 'D');
    ASSERT_NE(nullptr, text.utOpenOutputFile(narrowWide.c_str()));
    EXPECT_EQ("", slurpFile(narrowPath));
}

TEST_F(LogFileTest, InitializeResetsStateWithoutOpening) {
    DLogFile log;
    EXPECT_EQ(0u, log.maximum);
    EXPECT_EQ(nullptr, log.stream);
    log.InitializeLogFile(100, "s.pru", 7, 'S', 0, 1);
    EXPECT_EQ(100u, log.maximum);
    EXPECT_STREQ("s.pru", log.saveName);
    EXPECT_EQ(7u, log.retentionDays);
    EXPECT_EQ('S', log.retentionMode);
    EXPECT_EQ(1, log.binary);
    EXPECT_EQ(0u, log.opened);
    EXPECT_EQ(nullptr, log.stream);
    // Wrap checks and updates do nothing on a log that is not open.
    log.utCheckWrap(10);
    log.utSetNextWrite();
}

} // namespace

// A log named in a directory others may write (as /tmp) may be there
// already.  A root process must neither wait on a FIFO made there (the
// open for reading waited for a writer for ever) nor write into a file
// another user made; a file of root's or of the process's own user is
// used.  Each case runs in a child that an alarm ends.
TEST_F(LogFileTest, AFifoOrAnotherUsersLogIsNotOpened) {
    if (geteuid() != 0)
        GTEST_SKIP() << "another user's file needs root to make";
    ASSERT_EQ(0, chmod(dir.c_str(), 01777));
    ASSERT_EQ(0, mkfifo((dir + "/fifo.log").c_str(), 0666));
    {
        std::ofstream(dir + "/theirs.log") << "theirs\n";
    }
    ASSERT_EQ(0, chmod((dir + "/theirs.log").c_str(), 0666));
    ASSERT_EQ(0, chown((dir + "/theirs.log").c_str(), 65534, 65534));
    struct Case {
        const char *name;
        unsigned max;
    } cases[] = {{"fifo.log", 0}, {"fifo.log", 4096}, {"theirs.log", 0}, {"theirs.log", 4096}};
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.name) + " maximum " + std::to_string(c.max));
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            alarm(3);
            DLogFile *log = new DLogFile;
            log->InitializeLogFile(c.max, "save.pru", 10000, 'D', 0, 0);
            FILE *f = log->utOpenOutputFile((dir + "/" + c.name).c_str());
            _exit(f == nullptr ? 0 : 1);
        }
        int status = 0;
        ASSERT_EQ(child, waitpid(child, &status, 0));
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
            << (WIFSIGNALED(status) ? "waited until the alarm" : "opened");
    }
    EXPECT_EQ("theirs\n", slurpFile(dir + "/theirs.log"));
    chmod(dir.c_str(), 0700);
}
