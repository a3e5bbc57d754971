// Instrumentation: section timing per thread, suspension on misuse, the
// change log and the statistics report with its exact layout.
#include "messages/instrumentation.h"

#include "foundation/dates.h"
#include "messages/tests/nls_fixture.h"
#include "messages/tests/trace_fixture.h"
#include "platform/threads.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <functional>
#include <map>
#include <new>
#include <regex>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// A file that cannot be opened reads as an empty string, so a missing report shows up as a failed
// comparison.
std::string slurp(const std::string &p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Uses lstat, so a symbolic link counts as existing even when its target does not.
bool exists(const std::string &p) {
    struct stat st;
    return lstat(p.c_str(), &st) == 0;
}

// The name depends on the process alone, so all objects of this test program that are given the
// same directory share one report file.
std::string reportName() {
    return "vudinstr.report.p" + std::to_string(getpid());
}

// The thread id in the form the report prints it.
int self() {
    return PrepTID(static_cast<unsigned long>(pthread_self()));
}

// Monotonic time, so that setting the system clock during a test does not disturb the measured
// lifetimes.
double seconds() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

// Sleeps past the thread kit on purpose: the time stays charged to the open section, whereas
// psThreadDelay is charged to Sleep.
void msleep(int ms) {
    usleep((useconds_t)ms * 1000);
}

// Section names fill 22 columns in the report and in the log lines; resize adds blanks, and would
// cut a longer name.
std::string pad(const char *name) {
    std::string s = name;
    s.resize(22, ' ');
    return s;
}

const std::string DIVIDER = "\n" + std::string(66, '-') + "\n";

// One thread's part of a class report.
struct Row {
    // Actual time is in seconds and the average in milliseconds, as in the column headings of the
    // report.
    double actual;
    double average;
    unsigned frequency;
};
// With activity false the report had a single line for the thread, so elapsed is 0 and rows is
// empty.
struct ThreadPart {
    int tid;
    bool activity;
    double elapsed;
    std::map<std::string, Row> rows; // by trimmed section name
};
struct ClassReport {
    std::string description;
    std::string status;
    std::vector<ThreadPart> threads;
    // Ids from the lines about threads that have no record in a class.
    std::vector<int> unassociated;
};

const char NO_ACTIVITY[] = "No instrumented activity reported for thread ";
const char NO_CLASS[] = "No instrumented class associated with thread ";

// Reads the report line by line. A class line opens a new entry and everything after it goes to
// the latest class, a section row to the latest thread of that class. Lines before the first class
// and lines of no known form, such as banners and dividers, are passed over.
std::vector<ClassReport> parse(const std::string &text) {
    // A row is 23 columns of name and blank, then three right-aligned numbers of nine columns
    // each, separated by tabs. Compiled once, as the object is static.
    static const std::regex row(
        R"(^(.{23})([ 0-9]{4}[0-9]\.[0-9]{3})\t([ 0-9]{6}[0-9]\.[0-9])\t([ 0-9]{8}[0-9])$)");
    std::vector<ClassReport> out;
    std::istringstream in(text);
    std::string line;
    // rfind with position 0 can match at the start of the line alone, which makes it a prefix
    // test.
    auto starts = [&](const char *p) { return line.rfind(p, 0) == 0; };
    while (std::getline(in, line)) {
        std::smatch m;
        if (starts("Instrumentation class: ")) {
            // 23 is the length of the prefix "Instrumentation class: "; the 19 used for the status
            // line below is found the same way.
            out.push_back({line.substr(23), "", {}, {}});
        } else if (out.empty()) {
            continue;
        } else if (starts("Completion status: ")) {
            out.back().status = line.substr(19);
        } else if (starts("Thread: ")) {
            ThreadPart t{0, true, 0, {}};
            EXPECT_EQ(
                sscanf(line.c_str(), "Thread: %d  Elapsed time = %lf sec", &t.tid, &t.elapsed), 2)
                << line;
            out.back().threads.push_back(t);
        } else if (starts(NO_ACTIVITY)) {
            out.back().threads.push_back({atoi(line.c_str() + strlen(NO_ACTIVITY)), false, 0, {}});
        } else if (starts(NO_CLASS)) {
            out.back().unassociated.push_back(atoi(line.c_str() + strlen(NO_CLASS)));
        } else if (std::regex_match(line, m, row)) {
            // The ASSERT macros need a function returning void, so the failure is recorded here
            // and the row is then skipped, as back() on an empty vector is undefined.
            EXPECT_FALSE(out.back().threads.empty()) << line;
            if (out.back().threads.empty())
                continue;
            std::string name = m[1].str();
            // Removes the padding, so that tests look rows up by the plain name. For a blank name
            // npos + 1 is 0 and the whole string is erased.
            name.erase(name.find_last_not_of(' ') + 1);
            out.back().threads.back().rows[name] = {std::stod(m[2].str()), std::stod(m[3].str()),
                                                    (unsigned)std::stoul(m[4].str())};
        }
    }
    return out;
}

// A private directory and real mutexes for the threads of a test.
class InstrTest : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/instr_test_XXXXXX";
        // mkdtemp replaces the X characters in place, so the template must be a writable array.
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        psSetThreadMode(1);
    }
    // Thread mode is process-wide and is put back for the tests that follow.
    void TearDown() override {
        psSetThreadMode(0);
        std::string cmd = "rm -rf '" + dir + "'";
        ASSERT_EQ(system(cmd.c_str()), 0);
    }
    // The file itself is never created by the tests here; its directory decides where the report
    // goes.
    std::string base() const { return dir + "/vud.opt"; }
    std::string report() const { return dir + "/" + reportName(); }

    std::string dir;
};

// The process-wide object used through the thread kit; destroyed and made
// anew at the end, so that it is inactive and empty for the next test.
struct GlobalInstr {
    // Declared as the first local of a test, it is destroyed last, and also when an ASSERT leaves
    // the test early. The new object is built in the same storage, so the thread kit keeps using a
    // valid instrObj.
    ~GlobalInstr() {
        instrObj.~instrObject();
        new (&instrObj) instrObject();
    }
};

// Starts fn through the thread kit as a joinable thread.
pthread_t startThread(void *(*fn)(void *), void *arg) {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    // The tests wait for their threads with pthread_join, which is undefined for a detached
    // thread.
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_JOINABLE);
    pthread_t tid{};
    int32_t joinable = 1;
    ThreadCreate c;
    c.thread = &tid;
    c.attributes = &attr;
    c.start = fn;
    c.argument = arg;
    c.joinable = &joinable;
    // The request points at locals of this function, among them the attributes and the id, so it
    // is valid during this call and no longer.
    EXPECT_EQ(psThreadCreate(&c), 0);
    pthread_attr_destroy(&attr);
    return tid;
}

// Makes literal report text usable inside a regular expression; without it the parentheses in
// "Actual(sec)" would form a group and shift the numbers of the later ones.
std::string escape(const std::string &s) {
    static const std::string special = R"(\^$.|?*+()[]{})";
    std::string out;
    for (char ch : s) {
        if (special.find(ch) != std::string::npos)
            out += '\\';
        out += ch;
    }
    return out;
}

} // namespace

// The whole report of one thread, byte for byte except for the measured
// numbers, which are checked against what the thread did: the nested File
// I/O section is not charged to Compute, and Compute resumes after it.
TEST_F(InstrTest, ReportLayoutOfOneThread) {
    instrObject o;
    o.instrInit(base().c_str(), iClassDetail, 0);
    // The two clock readings enclose the start, whose time the report is expected to carry.
    time_t before = time(nullptr);
    o.instrStart(iClassDetail);
    time_t after = time(nullptr);
    o.beginCategory(instrCompute);
    o.beginCategory(instrFileIO);
    // 400 ms nested against 50 + 50 ms of Compute's own: the large gap lets the order of the two
    // tell whether nested time was charged twice.
    msleep(400);
    o.endCategory(instrFileIO);
    msleep(50);
    o.endCategory(instrCompute);
    o.beginCategory(instrCompute);
    msleep(50);
    o.endCategory(instrCompute);
    o.instrStop(iClassDetail);

    // Both forms are nine columns wide: F3 has three decimals and is used for seconds, F1 has one
    // and is used for milliseconds.
    const std::string F3 = "([ 0-9]{4}[0-9]\\.[0-9]{3})", F1 = "([ 0-9]{6}[0-9]\\.[0-9])";
    const std::string CTIME =
        "([A-Z][a-z]{2} [A-Z][a-z]{2} [ 0-9][0-9] [0-9]{2}:[0-9]{2}:[0-9]{2} [0-9]{4}\n)";
    std::string bar =
        "====================> C O M M E N C E  N E W  R E P O R T <====================\n";
    // The groups come out as 1 the date, 2 the elapsed time, 3 and 4 Compute, 5 and 6 File I/O, 7
    // Other. Frequencies are literal text: 2 for Compute, 1 for File I/O, and 0 with average 0.0
    // for Other, which was never begun explicitly.
    std::string pattern =
        escape("\n\n" + bar + bar + "\n" + DIVIDER +
               "ZIM Client final instrumentation statistics: ") +
        CTIME +
        escape("\nInstrumentation class: Client detail\n"
               "Completion status: Success\n" +
               DIVIDER + DIVIDER + "\nDetailed Instrumentation statistics for\n\nThread: " +
               std::to_string(self()) + "  Elapsed time = ") +
        F3 +
        escape(" sec\n\nSection                  Actual(sec)\tAverage(msec)\t"
               "Frequency used" +
               DIVIDER + pad("Compute") + " ") +
        F3 + "\t" + F1 + escape("\t        2\n" + pad("File I/O") + " ") + F3 + "\t" + F1 +
        escape("\t        1\n" + pad("Other") + " ") + F3 +
        escape("\t      0.0\t        0\n" + DIVIDER);
    std::string text = slurp(report());
    std::smatch m;
    ASSERT_TRUE(std::regex_match(text, m, std::regex(pattern))) << text;

    std::string when = m[1].str();
    bool known = false;
    // The start may fall on a second boundary, so every second from before to after is accepted.
    // ctime_r ends its text with a newline, which the first group includes.
    for (time_t t = before; t <= after; t++) {
        char buf[32];
        known = known || when == ctime_r(&t, buf);
    }
    EXPECT_TRUE(known) << when;

    double elapsed = std::stod(m[2].str());
    double compute = std::stod(m[3].str()), computeAvg = std::stod(m[4].str());
    double fileIO = std::stod(m[5].str()), fileIOAvg = std::stod(m[6].str());
    double other = std::stod(m[7].str());
    // The lower bounds lie 5 ms below the time slept.
    EXPECT_GE(fileIO, 0.395);
    EXPECT_LT(fileIO, 5.0);
    EXPECT_GE(compute, 0.095) << "Compute resumes after the nested section";
    // Charged with the nested section, Compute would exceed File I/O by its
    // own 100 ms; a loaded machine stretches the sleeps but not that order.
    EXPECT_LT(compute, fileIO) << "the nested section is not charged to Compute";
    // Compute was begun twice, so 0.100 s must be shown as an average of about 50.0 ms. The
    // tolerance covers the rounding of the printed numbers.
    EXPECT_NEAR(computeAvg, compute * 1000 / 2, 1.0);
    EXPECT_NEAR(fileIOAvg, fileIO * 1000, 1.0);
    // Four printed values, each rounded to the millisecond by up to 0.5 ms, can differ by 2 ms in
    // total.
    EXPECT_GE(elapsed + 0.002, compute + fileIO + other);
    EXPECT_LT(elapsed, 10.0);
}

// Misuse suspends the engine for good: the error is written at once, the
// status line names it and later sections are ignored.  Ending a section
// when none is open is not an error.
TEST_F(InstrTest, MisuseSuspendsTheEngine) {
    // Each case runs its own misuse, then the loop below adds the same CRC section and compares
    // the report. The frequency map must match exactly, so a missing or extra row fails as well.
    struct Case {
        const char *what;
        std::function<void(instrObject &)> act;
        std::string error; // empty: no error
        const char *status;
        std::map<std::string, unsigned> frequencies;
    };
    std::string tid = std::to_string(self());
    std::vector<Case> cases = {
        {"a section ended that is not on top",
         [](instrObject &o) {
             // File I/O is on top when Compute is ended. Both sections were entered before the
             // error, so each keeps a frequency of 1.
             o.beginCategory(instrCompute);
             msleep(1);
             o.beginCategory(instrFileIO);
             msleep(1);
             o.endCategory(instrCompute);
         },
         "ERROR: Invalid category detected, Thread: " + tid + ", category being ended: " +
             pad("Compute") + "\nCurrent category is: " + pad("File I/O") +
             "\nInstrumentation engine suspends operation.\n",
         "Invalid category end call",
         {{"Compute", 1}, {"File I/O", 1}, {"Other", 0}}},
        {"the 38th nested section",
         [](instrObject &o) {
             // A category may nest in itself: 37 Compute sections fit and count as 37. The File
             // I/O after them is refused and gets no row.
             for (int i = 0; i < 37; i++) {
                 o.beginCategory(instrCompute);
                 if (i == 0)
                     msleep(1);
             }
             o.beginCategory(instrFileIO);
         },
         "ERROR: Stack overflow detected, Thread: " + tid + ", category being entered: " +
             pad("File I/O") + "\nInstrumentation engine suspends operation.\n",
         "Stack overflow",
         {{"Compute", 37}, {"Other", 0}}},
        {"an end with no section open",
         [](instrObject &o) {
             // This end has nothing to close and is ignored; the next section is counted as usual,
             // and so is the CRC section added by the loop.
             o.endCategory(instrCompute);
             o.beginCategory(instrCompute);
             msleep(1);
             o.endCategory(instrCompute);
         },
         "",
         "Success",
         {{"Compute", 1}, {"CRC", 1}, {"Other", 0}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Reports are appended to and the cases share one file name, so the previous case must be
        // removed first.
        unlink(report().c_str());
        {
            // The object lives in its own block and is gone before the report is read.
            instrObject o;
            o.instrInit(base().c_str(), iClassDetail, 0);
            o.instrStart(iClassDetail);
            c.act(o);
            // Suspended: nothing happens and the calls answer 0.
            int begun = o.beginCategory(instrCRC);
            msleep(1);
            int ended = o.endCategory(instrCRC);
            // A running engine also answers 0 for a started class, so these answers alone do not
            // prove the suspension; the missing CRC row in the frequencies does.
            EXPECT_EQ(begun, 0);
            EXPECT_EQ(ended, 0);
            o.instrStop(iClassDetail);
        }
        std::string text = slurp(report());
        size_t stats = text.find("ZIM Client final instrumentation statistics");
        ASSERT_NE(stats, std::string::npos);
        if (c.error.empty()) {
            EXPECT_EQ(text.find("ERROR:"), std::string::npos);
        } else {
            size_t at = text.find(c.error);
            EXPECT_NE(at, std::string::npos) << text;
            // The error must stand before the final statistics, which are written by the stop.
            EXPECT_LT(at, stats) << "the error is written when it happens";
        }
        std::vector<ClassReport> r = parse(text);
        ASSERT_EQ(r.size(), 1u);
        EXPECT_EQ(r[0].status, c.status);
        ASSERT_EQ(r[0].threads.size(), 1u);
        std::map<std::string, unsigned> got;
        for (const auto &[name, row] : r[0].threads[0].rows)
            got[name] = row.frequency;
        EXPECT_EQ(got, c.frequencies);
    }
}

// With change logging every begin, end and replacement is a line with the
// local date and time (cut at its first blank), milliseconds and thread.
TEST_F(InstrTest, ChangeLogLines) {
    time_t before = time(nullptr);
    {
        instrObject o;
        // The last argument 1 switches the change log on; the other tests pass 0.
        o.instrInit(base().c_str(), iClassDetail, 1);
        o.instrStart(iClassDetail);
        o.beginCategory(instrCompute);
        o.beginCategory(instrFileIO);
        o.endCategory(instrFileIO);
        // Replaces the Compute on top by Delta without changing the depth, so ending Delta resumes
        // Other and not Compute.
        o.chgCategory(instrDelta);
        o.endCategory(instrDelta);
        o.chgCategory(instrCRC); // nothing open: Other is kept below it
        o.endCategory(instrCRC);
        o.instrStop(iClassDetail);
    }
    time_t after = time(nullptr);
    std::vector<std::pair<std::string, std::string>> stamps; // date text, time text
    // Builds the expected date and time text for every second the calls may have fallen in, with
    // the same routines for date and format.
    for (time_t t = before; t <= after; t++) {
        struct tm tm;
        localtime_r(&t, &tm);
        nfDate d;
        dateConvert(&tm, &d);
        char dateText[DATE_TEXT_SIZE] = "", timeText[DATE_TEXT_SIZE] = "";
        dateFmt(&d, dateText, timeText);
        std::string tt = timeText;
        // Whatever follows the first blank of the time text is dropped, as the log lines show the
        // part before it.
        stamps.push_back({dateText, tt.substr(0, tt.find(' '))});
    }

    std::vector<std::string> want = {
        "Begin: " + pad("Compute") + ", Suspend: " + pad("Other"),
        "Begin: " + pad("File I/O") + ", Suspend: " + pad("Compute"),
        "End: " + pad("File I/O") + ", Resume: " + pad("Compute"),
        "Replace: " + pad("Compute") + ", With: " + pad("Delta"),
        "End: " + pad("Delta") + ", Resume: " + pad("Other"),
        "Replace: " + pad("Other") + ", With: " + pad("CRC"),
        "End: " + pad("CRC") + ", Resume: " + pad("Other"),
    };
    std::string text = slurp(report());
    std::istringstream in(text);
    std::string line;
    std::vector<std::string> got;
    // The date may contain blanks and the time may not, so the blank before the last field without
    // blanks separates the two groups.
    const std::regex form("^(.*) ([^ ]+)\\.[0-9]{3} TID: " + std::to_string(self()) + ", (.*)$");
    while (std::getline(in, line)) {
        if (line.find(" TID: ") == std::string::npos)
            continue;
        std::smatch m;
        ASSERT_TRUE(std::regex_match(line, m, form)) << line;
        bool stamped = false;
        // Date and time must come from the same second, which is why they are kept as pairs.
        for (const auto &[d, t] : stamps)
            stamped = stamped || (m[1].str() == d && m[2].str() == t);
        EXPECT_TRUE(stamped) << line;
        got.push_back(m[3].str());
    }
    EXPECT_EQ(got, want);
    // Even the last replacement is logged ahead of the statistics.
    EXPECT_LT(text.find("Replace: " + pad("Other")), text.find("ZIM Client final"));

    std::vector<ClassReport> r = parse(text);
    ASSERT_EQ(r.size(), 1u);
    ASSERT_EQ(r[0].threads.size(), 1u);
    const auto &rows = r[0].threads[0].rows;
    // A section begun through a replacement counts like any other, and Compute, which was replaced
    // and never ended, keeps its row.
    for (const char *name : {"Compute", "File I/O", "Delta", "CRC"}) {
        ASSERT_EQ(rows.count(name), 1u) << name;
        EXPECT_EQ(rows.at(name).frequency, 1u) << name;
    }
}

// Classes start and stop on their own: a stop reports only its class and
// appends to what is there; the last stop adds the threads that never
// worked in a class and the extra lines.  The guards answer the started
// classes when a category's class is not started.
TEST_F(InstrTest, ClassesAreStartedAndStoppedSeparately) {
    struct FlagReset {
        // A destructor resets the global flag even when an ASSERT leaves the test early.
        ~FlagReset() { TEST_INSTRUMENT = TestFlag{0, 0, nullptr}; }
    } flagReset;
    instrObject o;
    EXPECT_EQ(o.beginCategory(instrCompute), 0) << "not initialised";
    // TEST_INSTRUMENT is still off, so this text must be dropped; its absence is checked at the
    // end.
    o.addMiscData("before the flag\n");
    o.instrInit(base().c_str(), iClassDetail | iClassDBOps, 0);
    EXPECT_EQ(o.beginCategory(instrCompute), 0) << "nothing started";
    o.instrStart(iClassDetail);
    o.instrStart(iClassDBOps);
    // The class was not named in instrInit, so this start has no effect, as the answer 5 below
    // shows.
    o.instrStart(iClassAPI); // not initialised for it
    o.newThread(4242);       // registered, never works

    // The answer is the mask of the started classes: 1 for Client detail and 4 for DB Operations
    // make 5. Had the class of the category been started, the answer would be 0.
    EXPECT_EQ(o.beginCategory(instrAPIQuery), 5);
    EXPECT_EQ(o.endCategory(instrOther), 5) << "category 0 is in no class";
    EXPECT_EQ(o.beginCategory(instrCompute), 0);
    msleep(2);
    EXPECT_EQ(o.endCategory(instrCompute), 0);
    o.beginCategory(instrDBQuery);
    msleep(2);
    o.endCategory(instrDBQuery);

    TEST_INSTRUMENT = TestFlag{1, 1, nullptr};
    // The extra lines are held back until the last class stops; all 150 must then appear in the
    // order they were added.
    for (int i = 0; i < 150; i++)
        o.addMiscData(("extra " + std::to_string(i) + "\n").c_str());

    o.instrStop(iClassDBOps);
    std::string first = slurp(report());
    // Both stops must leave the file exactly as it was.
    o.instrStop(iClassDBOps); // no longer started
    o.instrStop(iClassAPI);   // not active
    EXPECT_EQ(slurp(report()), first);
    // With DB Operations stopped, Client detail is the one class left, so the mask is 1.
    EXPECT_EQ(o.beginCategory(instrDBDelete), 1);

    std::vector<ClassReport> r = parse(first);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].description, "DB Operations");
    ASSERT_EQ(r[0].threads.size(), 1u);
    EXPECT_EQ(r[0].threads[0].tid, self());
    EXPECT_EQ(r[0].threads[0].rows.count("DB Query"), 1u);
    // Compute ran on the same thread but belongs to the other class, so it has no row here.
    EXPECT_EQ(r[0].threads[0].rows.count("Compute"), 0u);
    // Thread 4242 and the extra lines must wait for the last stop; a class is still running at
    // this point.
    EXPECT_TRUE(r[0].unassociated.empty());
    EXPECT_EQ(first.find("extra 0"), std::string::npos);

    o.instrStop(iClassDetail);
    std::string all = slurp(report());
    // The earlier report must still be there unchanged at the start of the file.
    ASSERT_EQ(all.compare(0, first.size(), first), 0) << "the report is appended to";
    r = parse(all);
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[1].description, "Client detail");
    ASSERT_EQ(r[1].threads.size(), 1u);
    EXPECT_EQ(r[1].threads[0].rows.count("Compute"), 1u);
    EXPECT_EQ(r[1].threads[0].rows.count("DB Query"), 0u);
    // The main thread worked in a class and is not listed; 4242 was registered and never did.
    EXPECT_EQ(r[1].unassociated, std::vector<int>{4242});
    // The divider, the line for 4242 and the extra lines close the file, with nothing after them.
    std::string tail = DIVIDER + "No instrumented class associated with thread 4242\n";
    for (int i = 0; i < 150; i++)
        tail += "extra " + std::to_string(i) + "\n";
    ASSERT_GE(all.size(), tail.size());
    EXPECT_EQ(all.substr(all.size() - tail.size()), tail);
    EXPECT_EQ(all.find("before the flag"), std::string::npos);
    size_t banners = 0;
    // The banner is made of two equal lines, so one banner gives two matches; a second start
    // writing its own would give four.
    for (size_t at = all.find("C O M M E N C E"); at != std::string::npos;
         at = all.find("C O M M E N C E", at + 1))
        banners++;
    EXPECT_EQ(banners, 2u) << "one banner of two lines, written by the first start";
}

// The report lies in the directory of the given path.
TEST_F(InstrTest, ReportNameFollowsThePath) {
    char saved[4096];
    ASSERT_NE(getcwd(saved, sizeof saved), nullptr);
    // Two of the paths are relative to the test directory and one has no directory at all, so the
    // current directory has to be the private one.
    ASSERT_EQ(chdir(dir.c_str()), 0);
    mkdir("sub", 0755);
    struct Case {
        std::string path, where;
    } cases[] = {
        {"sub/vud.opt", "sub/"},
        {"sub/", "sub/"},
        {"vud.opt", ""},
        {dir + "/sub/deeper.opt", "sub/"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path);
        // Computed as an absolute path, so the check does not depend on the form of the path given
        // to instrInit.
        std::string expected = dir + "/" + c.where + reportName();
        unlink(expected.c_str());
        {
            instrObject o;
            // Before instrInit there is no report, so this line must be lost and not turn up
            // later.
            o.writeToReport("too early\n");
            o.instrInit(c.path.c_str(), iClassDetail, 0);
            o.writeToReport("a line\n");
        }
        // The file holds the written line and nothing else: no class was started, so there is no
        // banner either.
        EXPECT_EQ(slurp(expected), "a line\n");
    }
    // The current directory belongs to the whole process, and TearDown removes the private one.
    ASSERT_EQ(chdir(saved), 0);
}

TEST_F(TraceFixture, InstrumentationTracesItsSteps) {
    ASSERT_EQ(trBegin(path("t.out").c_str(), 0), 0);
    // Without prefix and time stamp the trace lines are the bare text and can be compared
    // literally.
    ASSERT_EQ(trEnable("-ALL -PREFIX -TIMESTAMP", 0), 0);
    ASSERT_EQ(trEnable("INSTRUMENT", 0), 0);
    {
        instrObject o;
        // 5 prepares Client detail and DB Operations; only the second, 4, is started, which is why
        // the trace shows both numbers.
        o.instrInit(path("vud.opt").c_str(), 5, 0);
        o.instrStart(iClassDBOps);
        o.instrStop(iClassDBOps);
    }
    // The trace stream is buffered, and the file is read through a second handle.
    fflush(traceObj->stream);
    std::string t = readFile(path("t.out"));
    std::string expected = "File name: '" + path(reportName()) +
                           "', instrumentaion class: 5\n"
                           "instrStart ENTRY: Class=0x4\n"
                           "Started instrumentation for classes 4\n"
                           "instrStart EXIT\n"
                           "Finished writing the instrumentation report\n";
    // Just the end of the trace is compared, so lines from enabling it do not matter. The size
    // check keeps the subtraction from wrapping around.
    ASSERT_GE(t.size(), expected.size());
    EXPECT_EQ(t.substr(t.size() - expected.size()), expected);
}

class InstrMessageTest : public NlsFixture {};

// A report that cannot be opened is message 9178 and an inactive object; a
// symbolic link in the report's place is not followed.
TEST_F(InstrMessageTest, UnopenableReportLeavesTheObjectInactive) {
    // The message is compared with its full English text, so the catalogue must be built and
    // loaded first.
    compileEnglish();
    ASSERT_EQ(init(), 0);
    mkdir(path("linked").c_str(), 0755);
    // The link sits exactly where the report would be created, and its target does not exist;
    // opening through the link would create it.
    ASSERT_EQ(symlink(path("target").c_str(), path("linked/" + reportName()).c_str()), 0);
    struct Case {
        std::string path, report;
        int error;
    } cases[] = {
        {path("missing/vud.opt"), path("missing/" + reportName()), ENOENT},
        {path("linked/vud.opt"), path("linked/" + reportName()), ELOOP},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path);
        // Drops the messages of the previous case, so that exactly one is expected each time.
        nlsShown.clear();
        instrObject o;
        o.instrInit(c.path.c_str(), iClassDetail, 0);
        EXPECT_EQ(shownWith(NLS_SEV_E),
                  std::vector<std::string>{"QRM9178E Instrumentation: cannot open the file '" +
                                           c.report + "': " + strerror(c.error) + "\n"});
        // After the failed open these calls must do nothing: no section is timed, no line written
        // and no further file opened.
        o.instrStart(iClassDetail);
        EXPECT_EQ(o.beginCategory(instrCompute), 0);
        o.writeToReport("never\n");
        o.instrStop(iClassDetail);
    }
    // Neither the missing directory nor the target of the link may have been created on the way.
    EXPECT_FALSE(exists(path("missing")));
    EXPECT_FALSE(exists(path("target")));
}

// Real threads started through the thread kit: each is timed on its own
// record, sleeps and condition waits are charged to Sleep and Thread Wait,
// a thread that only slept or waited has no activity, and a thread's
// elapsed time ends when it exits.
TEST_F(InstrTest, ThreadsAreTimedSeparately) {
    GlobalInstr reset;
    struct Shared {
        std::atomic<int> go{0};
        pthread_mutex_t m = PTHREAD_MUTEX_INITIALIZER;
        pthread_cond_t cv = PTHREAD_COND_INITIALIZER;
        bool posted = false;
    } shared;
    // The lambdas capture nothing, so they convert to the plain function pointer startThread
    // takes. They end in psThreadExit, which also stops the thread's elapsed time, and therefore
    // have no return statement.
    auto worker = [](void *p) -> void * {
        Shared *s = static_cast<Shared *>(p);
        // Waits with plain sleeps before any section is opened, so this time is not charged to
        // Sleep.
        while (!s->go)
            msleep(1);
        instrObj.beginCategory(instrCompute);
        msleep(150);
        instrObj.endCategory(instrCompute);
        psThreadDelay(100);
        psThreadExit(nullptr, 0);
    };
    auto waiter = [](void *p) -> void * {
        Shared *s = static_cast<Shared *>(p);
        while (!s->go)
            msleep(1);
        psThreadDelay(50);
        pthread_mutex_lock(&s->m);
        // A condition wait may wake without a signal, so the flag is tested again under the mutex.
        // It also covers a signal sent before the wait began.
        while (!s->posted)
            psWaitCondition(&s->cv, &s->m);
        pthread_mutex_unlock(&s->m);
        psThreadExit(nullptr, 0);
    };

    instrObj.instrInit(base().c_str(), iClassDetail, 0);
    instrObj.instrStart(iClassDetail);
    // The main thread keeps a section open while the others run, which would show up in their rows
    // if the threads shared a record.
    instrObj.beginCategory(instrFileIO);
    // Taken before the threads are created, so lifeA is an upper limit for the elapsed time of the
    // first one.
    double t0 = seconds();
    pthread_t a = startThread(worker, &shared);
    pthread_t b = startThread(waiter, &shared);
    shared.go = 1;
    ASSERT_EQ(pthread_join(a, nullptr), 0);
    double lifeA = seconds() - t0;
    // The first thread has already been joined. If its clock were still running, these 300 ms
    // would push its elapsed time past lifeA. The delay also gives the main thread its own Sleep
    // row.
    psThreadDelay(300);
    pthread_mutex_lock(&shared.m);
    shared.posted = true;
    pthread_cond_signal(&shared.cv);
    pthread_mutex_unlock(&shared.m);
    ASSERT_EQ(pthread_join(b, nullptr), 0);
    instrObj.endCategory(instrFileIO);
    instrObj.instrStop(iClassDetail);

    std::vector<ClassReport> r = parse(slurp(report()));
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].status, "Success");
    ASSERT_EQ(r[0].threads.size(), 3u) << "newest record first";
    // The waiter was created last and comes first, then the worker, then the main thread.
    const ThreadPart &pb = r[0].threads[0], &pa = r[0].threads[1], &pm = r[0].threads[2];
    EXPECT_EQ(pb.tid, PrepTID((unsigned long)b));
    // The waiter slept and waited but opened no section of its own.
    EXPECT_FALSE(pb.activity);
    EXPECT_EQ(pa.tid, PrepTID((unsigned long)a));
    ASSERT_TRUE(pa.activity);
    EXPECT_EQ(pm.tid, self());
    ASSERT_TRUE(pm.activity);
    EXPECT_TRUE(r[0].unassociated.empty());

    ASSERT_EQ(pa.rows.count("Compute"), 1u);
    EXPECT_EQ(pa.rows.at("Compute").frequency, 1u);
    EXPECT_GE(pa.rows.at("Compute").actual, 0.145);
    ASSERT_EQ(pa.rows.count("Sleep"), 1u);
    EXPECT_EQ(pa.rows.at("Sleep").frequency, 1u);
    EXPECT_GE(pa.rows.at("Sleep").actual, 0.095);
    EXPECT_EQ(pa.rows.count("File I/O"), 0u) << "the main thread's section is its own";
    // 150 ms of Compute and 100 ms of Sleep make 250 ms, less 5 ms of slack.
    EXPECT_GE(pa.elapsed, 0.245);
    EXPECT_LE(pa.elapsed, lifeA + 0.001) << "elapsed time stops when the thread exits";

    ASSERT_EQ(pm.rows.count("File I/O"), 1u);
    EXPECT_EQ(pm.rows.at("File I/O").frequency, 1u);
    ASSERT_EQ(pm.rows.count("Sleep"), 1u);
    EXPECT_GE(pm.rows.at("Sleep").actual, 0.295);
    EXPECT_EQ(pm.rows.count("Compute"), 0u);
    // The condition wait belongs to the waiter, and nothing of it may reach the main thread's
    // record.
    EXPECT_EQ(pm.rows.count("Thread Wait"), 0u);
}

// A thread that ended is not charged again, even when the next thread gets
// the same id, and every class record of an ended thread stops.
TEST_F(InstrTest, EndedThreadIsNotChargedAgain) {
    GlobalInstr reset;
    // Works in both classes, so it leaves one record in each and both must stop when it exits.
    auto first = [](void *) -> void * {
        instrObj.beginCategory(instrCompute);
        msleep(20);
        instrObj.endCategory(instrCompute);
        instrObj.beginCategory(instrDBQuery);
        msleep(5);
        instrObj.endCategory(instrDBQuery);
        psThreadExit(nullptr, 0);
    };
    auto second = [](void *) -> void * {
        instrObj.beginCategory(instrFileIO);
        msleep(20);
        instrObj.endCategory(instrFileIO);
        psThreadExit(nullptr, 0);
    };
    instrObj.instrInit(base().c_str(), iClassDetail | iClassDBOps, 0);
    instrObj.instrStart(iClassDetail);
    instrObj.instrStart(iClassDBOps);
    double t0 = seconds();
    pthread_t one = startThread(first, nullptr);
    // The first thread must be joined before the second is created; after that the system is free
    // to hand out the same id again.
    ASSERT_EQ(pthread_join(one, nullptr), 0);
    // Upper limit for the first thread's elapsed time in either class.
    double lifeOne = seconds() - t0;
    pthread_t two = startThread(second, nullptr);
    ASSERT_EQ(pthread_join(two, nullptr), 0);
    // Time that passes after both threads have ended; a record left running would grow by these
    // 300 ms and exceed lifeOne.
    msleep(300);
    // DB Operations is stopped first and so comes first in the report.
    instrObj.instrStop(iClassDBOps);
    instrObj.instrStop(iClassDetail);

    std::vector<ClassReport> r = parse(slurp(report()));
    ASSERT_EQ(r.size(), 2u);
    // DB Operations: the first thread, then the main thread's own record.
    ASSERT_EQ(r[0].threads.size(), 2u);
    const ThreadPart &oneDB = r[0].threads[0];
    EXPECT_EQ(oneDB.tid, PrepTID((unsigned long)one));
    ASSERT_TRUE(oneDB.activity);
    EXPECT_EQ(oneDB.rows.count("DB Query"), 1u);
    EXPECT_LE(oneDB.elapsed, lifeOne + 0.001);
    // The main thread started the classes but opened no section, in this class or in the other.
    EXPECT_FALSE(r[0].threads[1].activity);
    // Client detail: second thread, first thread, main thread.
    ASSERT_EQ(r[1].threads.size(), 3u);
    const ThreadPart &twoD = r[1].threads[0], &oneD = r[1].threads[1];
    EXPECT_EQ(twoD.tid, PrepTID((unsigned long)two));
    ASSERT_TRUE(twoD.activity);
    EXPECT_EQ(twoD.rows.count("File I/O"), 1u);
    // If the second thread had taken over the record of the first, the Compute of the first would
    // appear here.
    EXPECT_EQ(twoD.rows.count("Compute"), 0u);
    ASSERT_TRUE(oneD.activity);
    EXPECT_EQ(oneD.rows.count("Compute"), 1u);
    // The reverse check: the second thread's work must not be added to the ended record.
    EXPECT_EQ(oneD.rows.count("File I/O"), 0u);
    EXPECT_LE(oneD.elapsed, lifeOne + 0.001);
    EXPECT_FALSE(r[1].threads[2].activity);
    // No thread was registered without a record in some class, so the last stop lists none.
    EXPECT_TRUE(r[1].unassociated.empty());
}
