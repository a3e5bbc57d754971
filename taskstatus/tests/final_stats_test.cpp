// The final statistics lines of a restore and of a backup, and the
// last-backup report beside the error log.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "messages/message_catalogue.h"
#include "testing/test_catalogue.h"
#include "options/global_options.h"
#include "options/option_object.h"
#include "options/option_table.h"
#include "taskstatus/status_block.h"
#include "taskstatus/task_status.h"

// Runs ccFinalStats over status blocks with fixed figures and checks the printed lines and the
// HTML report. The fixture gives each test a private directory and its own options, reached
// through the global optionsP, and names an error log there so that the report lands beside it. A
// test initialises a task with a kind, sets its block's figures and calls run, which points
// descriptor 1 at a file and returns what was written. Since optionsP and descriptor 1 belong to
// the whole process, both are put back afterwards.
std::string zolHtmlEscape(const char *text);

namespace {

class FinalStats : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(vudtest::openProductCatalogue());
        char tmpl[] = "/tmp/final_stats_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        opts = std::make_unique<clientOptions>(ctCLBackup, optionTable, 999, optSharedOptionTable);
        saved = optionsP;
        optionsP = opts.get();
        snprintf(opts->errorlogname, sizeof opts->errorlogname, "%s/vuderror.log", dir.c_str());
        // A value inherited from the environment would suppress the report that the backup test
        // reads.
        unsetenv("VUD_CDP");
    }
    void TearDown() override {
        // The global must stop pointing at opts before the fixture's members are destroyed, which
        // happens after TearDown.
        optionsP = saved;
        nlterm();
        destroyNlsGlobalObject();
        std::string cmd = "rm -rf " + dir;
        (void)system(cmd.c_str());
    }
    // What ccFinalStats prints on standard output.
    std::string run(ZolTaskStatus &task) {
        std::string path = dir + "/stdout";
        // Text still buffered from earlier output has to reach the real standard output, or it
        // would end up in the captured file.
        fflush(stdout);
        // This local is a descriptor and hides the member of the same name, which holds the
        // previous options pointer.
        int saved = dup(1);
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(fd, 1);
        close(fd);
        task.ccFinalStats();
        // The flush must come while descriptor 1 is still the file; after the next dup2 the
        // buffered lines would go to the real output.
        fflush(stdout);
        dup2(saved, 1);
        close(saved);
        return slurp(path);
    }
    static std::string slurp(const std::string &path) {
        std::ifstream in(path);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    // The block's figures; the clock is set so the elapsed time is 1:02:05.
    static void fill(ZolStatusBlock *b) {
        b->objectsInspected = 1234;
        b->objectsProcessed = 1200;
        b->objectsFailed = 3;
        b->bytesTransferred = 5 * 1024 * 1024;
        b->bytesInspected = 20 * 1024 * 1024;
        b->bytesUncompressed = 8 * 1024 * 1024;
        b->bytesCompressed = 2 * 1024 * 1024;
        // Counted in microseconds: 1234567 is printed as 1.23 sec.
        b->transferTime = 1234567;
        // 3725 seconds are 3600 + 2 * 60 + 5, hence 01:02:05. The start time is moved back from
        // its present value, so the task must be initialised before fill is called.
        b->startTime.tv_sec -= 3725;
    }

    std::string dir;
    std::unique_ptr<clientOptions> opts;
    clientOptions *saved = nullptr;
};

TEST_F(FinalStats, RestoreLines) {
    ZolTaskStatus task(nullptr, 1);
    // Kind 5 yields the restore wording; the backup test below uses kind 1.
    ASSERT_EQ(task.ccInitTaskStatus(5, nullptr, nullptr), 0);
    fill(task.ccGetStatusBlock());
    std::string text = run(task);
    const char *expected[] = {
        "Total number of objects restored:    1,200\n",
        "Total number of objects failed:      3\n",
        "Total number of bytes transferred:   5.00 MB\n",
        "Data transfer time:                  1.23 sec\n",
        "Elapsed processing time:             01:02:05\n",
    };
    size_t at = 0;
    for (const char *line : expected) {
        // Each search starts where the previous line was found, so the lines must appear in this
        // order, though other lines may stand between them.
        size_t found = text.find(line, at);
        ASSERT_NE(found, std::string::npos) << line << "in:\n" << text;
        at = found;
    }
    // A restore has no inspected count and no compression or reduction lines.
    EXPECT_EQ(text.find("inspected"), std::string::npos) << text;
    EXPECT_EQ(text.find("compressed by"), std::string::npos) << text;
    EXPECT_NE(text.find("Network data transfer rate:"), std::string::npos) << text;
    EXPECT_FALSE(std::ifstream(dir + "/vudreport.html").good()); // only after backups
}

TEST_F(FinalStats, BackupLinesAndTheReport) {
    opts->clientview = 1;
    opts->deduplication = 1;
    ZolTaskStatus task(nullptr, 1);
    ASSERT_EQ(task.ccInitTaskStatus(1, nullptr, "<nightly> & co"), 0);
    ZolStatusBlock *b = task.ccGetStatusBlock();
    fill(b);
    b->dedupOption = 1;
    // The reduction line follows from these two: 1 - 3000 / 8000 is 62.50%. The 75% in the other
    // lines fits both 8 MB shrinking to 2 MB and 20 MB inspected against 5 MB transferred.
    b->dedupBytes[0] = 8000;
    b->dedupBytes[1] = 3000;
    b->dedupBytes[2] = 8 * 1024 * 1024;
    b->dedupBytes[3] = 2 * 1024 * 1024;
    // The object name carries markup, so the report shows whether failure names are escaped; the
    // task's description above does the same with angle brackets and an ampersand.
    b->ccAddFailure(1, 106, 1654, "/fs", "/a/", "<b>bold</b>");
    std::string text = run(task);
    const char *expected[] = {
        "Total number of objects inspected:   1,234\n",
        "Total number of objects backed up:   1,200\n",
        "Total number of objects failed:      3\n",
        "Total number of bytes inspected:     20.00 MB\n",
        "Total number of bytes transferred:   5.00 MB\n",
        "Objects compressed by:               75%\n",
        "Deduplication reduction:             62.50%\n",
        "Total data reduction ratio:          75.00%\n",
        "Elapsed processing time:             01:02:05\n",
    };
    size_t at = 0;
    for (const char *line : expected) {
        size_t found = text.find(line, at);
        ASSERT_NE(found, std::string::npos) << line << "in:\n" << text;
        at = found;
    }

    std::string report = slurp(dir + "/vudreport.html");
    ASSERT_FALSE(report.empty());
    // rfind with position 0 can match only at the very start, which makes this a prefix test.
    EXPECT_EQ(report.rfind("<!-- ", 0), 0u);
    EXPECT_NE(report.find("&lt;nightly&gt; &amp; co"), std::string::npos) << report;
    EXPECT_NE(report.find("&lt;b&gt;bold&lt;/b&gt;"), std::string::npos) << report;
    EXPECT_EQ(report.find("<b>bold"), std::string::npos);
    EXPECT_NE(report.find("<A HREF=\"vuderror.log\">"), std::string::npos);
    struct stat st;
    ASSERT_EQ(stat((dir + "/vudreport.html").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));

    // The report is well-formed HTML for a standard parser.
    std::string check = "python3 -c \"import sys, html.parser\n"
                        "class P(html.parser.HTMLParser):\n"
                        "    def __init__(s):\n"
                        "        super().__init__(); s.stack=[]\n"
                        "    def handle_starttag(s, t, a):\n"
                        "        if t not in ('meta','br'): s.stack.append(t)\n"
                        "    def handle_endtag(s, t):\n"
                        "        assert s.stack and s.stack.pop() == t, t\n"
                        "p=P(); p.feed(open(sys.argv[1]).read()); p.close(); assert not p.stack, p.stack\" " +
                        dir + "/vudreport.html";
    // The script pushes each start tag except meta and br, requires each end tag to match the top
    // of the stack, and expects an empty stack at the end. A failed assertion gives a non-zero
    // exit status, and so does a missing python3.
    EXPECT_EQ(system(check.c_str()), 0);

    // A symbolic link at the report's name is replaced, never followed.
    std::string victim = dir + "/victim";
    // The temporary stream closes at the end of this statement, so the text is in the file before
    // the report is written.
    std::ofstream(victim) << "keep";
    unlink((dir + "/vudreport.html").c_str());
    ASSERT_EQ(symlink(victim.c_str(), (dir + "/vudreport.html").c_str()), 0);
    // Called directly, because only the report is of interest here and not the statistics lines.
    task.ccLastBackupReport();
    EXPECT_EQ(slurp(victim), "keep");

    // VUD_CDP=1 suppresses the report.
    unlink((dir + "/vudreport.html").c_str());
    // The old report was unlinked first, so a file found after this run could only have been
    // written by it.
    setenv("VUD_CDP", "1", 1);
    run(task);
    unsetenv("VUD_CDP");
    EXPECT_FALSE(std::ifstream(dir + "/vudreport.html").good());
}

TEST_F(FinalStats, NothingInspectedPrintsNothingAndKind28OneLine) {
    ZolTaskStatus idle(nullptr, 1);
    ASSERT_EQ(idle.ccInitTaskStatus(1, nullptr, nullptr), 0);
    // fill is not called for this task, so its inspected count is still zero and not even the
    // headings are printed.
    EXPECT_EQ(run(idle), "");

    ZolTaskStatus t28(nullptr, 1);
    ASSERT_EQ(t28.ccInitTaskStatus(28, nullptr, nullptr), 0);
    // One inspected object is enough to leave the silent case above; kind 28 then prints its
    // completion message without the totals.
    t28.ccGetStatusBlock()->objectsInspected = 1;
    std::string text = run(t28);
    EXPECT_NE(text.find("completed successfully"), std::string::npos) << text;
    EXPECT_EQ(text.find("Total number"), std::string::npos) << text;
}

TEST(HtmlEscape, SpecialCharacters) {
    // Each input character is replaced once: the ampersand that begins an inserted entity is not
    // escaped again.
    EXPECT_EQ(zolHtmlEscape("a<b>&\"'"), "a&lt;b&gt;&amp;&quot;&#39;");
    EXPECT_EQ(zolHtmlEscape(nullptr), "");
}

} // namespace
