// A whole program's life in a child process: start-up, one warning shown
// from the compiled catalogue, clean-up; the exit code is the return code.
#include "testing/build_paths.h"
#include <gtest/gtest.h>

#include "foundation/tests/file_text.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

#include "foundation/core_init.h"
#include "foundation/global_rc.h"
#include "messages/log_file.h"
#include "messages/message_catalogue.h"
#include "messages/messages.h"

namespace {

[[noreturn]] void runProgram(const std::string &logPath) {
    // A fresh program has no return-code object yet; the forked test process
    // may hold one from earlier tests.
    delete GlobalRC::Instance();
    if (dsCoreInit(nullptr, 0) != 0)
        _exit(90);
    dsMiscInit();
    nlsReturnInfo_t info;
    if (nlinit("AMENG", 10, vudtest::buildPath("/messages/catalog").c_str(), ctCLSpaceMGT, 1, 1, 1, &info,
               nullptr) != 0)
        _exit(91);
    errorLogFile.InitializeLogFile(0, "vuderlog.pru", 10000, 'D', 0, 0);
    if (errorLogFile.utOpenOutputFile(logPath.c_str()) == nullptr)
        _exit(92);
    nlprintf(102, "/no/such/repository");
    fflush(stdout);
    int rc = gRC->getMax();
    dsCoreCleanUp();
    _exit(rc);
}

TEST(StartupAcceptance, WarningSetsExitCodeAndLogsOneLine) {
    char dir[] = "/tmp/vudstartXXXXXX";
    ASSERT_NE(nullptr, mkdtemp(dir));
    std::string logPath = std::string(dir) + "/vuderror.log";
    std::string outPath = std::string(dir) + "/stdout";

    fflush(nullptr);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        if (!freopen(outPath.c_str(), "w", stdout))
            _exit(93);
        runProgram(logPath);
    }
    int status = 0;
    ASSERT_EQ(pid, waitpid(pid, &status, 0));
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(8, WEXITSTATUS(status));

    std::string shown = slurp(outPath);
    EXPECT_EQ(0u, shown.rfind("QRM0102W ", 0)) << shown;
    EXPECT_NE(std::string::npos, shown.find("/no/such/repository")) << shown;

    // One record: date, time and the text, on one line.
    std::string log = slurp(logPath);
    std::regex record(
        R"(^\d\d/\d\d/\d{4} \d\d:\d\d:\d\d QRM0102W [^\n]*/no/such/repository[^\n]*\n$)");
    EXPECT_TRUE(std::regex_match(log, record)) << log;

    unlink(outPath.c_str());
    unlink(logPath.c_str());
    rmdir(dir);
}

} // namespace
