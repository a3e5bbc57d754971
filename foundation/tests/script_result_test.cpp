// The messages shown for a script's return-code file, from the compiled
// catalogue, in a child process that owns the message object.
#include "testing/build_paths.h"
#include "foundation/script_result.h"

#include "foundation/tests/file_text.h"

#include "foundation/core_init.h"
#include "foundation/global_rc.h"
#include "messages/message_catalogue.h"
#include "messages/messages.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

struct Case {
    const char *content; // null: no file at all
    std::string shown;   // the whole text on standard output
};

// The case index ties everything together: the parent writes case i to the file rc<i>, the child
// shows it with standard output sent to out<i>, and the parent compares that file with the
// expected text once the child has ended. A new case therefore needs only a new row in the table.
TEST(DisplayShellRC, ShowsTheMessageOfEachResult) {
    // Code 50 brings its own text, of which only the first line is shown. A number too large for
    // an int appears as 2147483647. Content without a number, an empty file and a missing file
    // share one message.
    const std::vector<Case> cases = {
        {"40\n", "QRM7946E The snapshot script ended with result code 40.\n"},
        {"41\n", "QRM7947E The snapshot script ended with result code 41.\n"},
        {" 42\n", "QRM7948E The snapshot script ended with result code 42.\n"},
        {"43", "QRM7949E The snapshot script ended with result code 43.\n"},
        {"46\n", "QRM7950E The snapshot script ended with result code 46.\n"},
        {"48\n", "QRM7952E The snapshot script needs the software package "
                 "'iscsi-initiator-utils', which is not installed.\n"},
        {"50 volume vol7 is busy\nsecond line\n",
         "QRM7951E The snapshot script reported an error: volume vol7 is busy\n"},
        {"50", "QRM7951E The snapshot script reported an error:\n"},
        {"51\n", "QRM7952E The snapshot script needs the software package 'lsscsi package', "
                 "which is not installed.\n"},
        {"52\n", "QRM7952E The snapshot script needs the software package 'openssh-clients', "
                 "which is not installed.\n"},
        {"53\n", "QRM7952E The snapshot script needs the software package 'util-linux', "
                 "which is not installed.\n"},
        {"54\n", "QRM7952E The snapshot script needs the software package 'open-iscsi', "
                 "which is not installed.\n"},
        {"55\n", "QRM7952E The snapshot script needs the software package 'scsi', "
                 "which is not installed.\n"},
        {"56\n", "QRM7952E The snapshot script needs the software package 'openssh', "
                 "which is not installed.\n"},
        {"57\n", "QRM7954E The snapshot script ended with result code 57.\n"},
        {"58\n", "QRM7957E The snapshot script ended with result code 58.\n"},
        {"60\n", "QRM7955E The snapshot script ended with result code 60.\n"},
        {"44\n", "QRM7953E The snapshot script ended with the unknown result code 44.\n"},
        {"-3\n", "QRM7953E The snapshot script ended with the unknown result code -3.\n"},
        {"99999999999\n", "QRM7953E The snapshot script ended with the unknown result code "
                          "2147483647.\n"},
        {"done\n", "QRM7956E The result code of the snapshot script could not be read.\n"},
        {"", "QRM7956E The result code of the snapshot script could not be read.\n"},
        {nullptr, "QRM7956E The result code of the snapshot script could not be read.\n"},
    };

    // mkdtemp replaces the X characters in place, so the template must be a writable array.
    char tmpl[] = "/tmp/script_result_test_XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(tmpl));
    std::string dir = tmpl;
    // A null content creates no file, so that case runs on a missing path, while "" creates an
    // empty file.
    for (size_t i = 0; i < cases.size(); ++i)
        if (cases[i].content)
            std::ofstream(dir + "/rc" + std::to_string(i)) << cases[i].content;

    // Output still buffered at the fork would be copied into the child, and its own flush would
    // write it a second time.
    fflush(nullptr);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // The child works on its own copy of memory and environment, so dropping the instance and
        // changing variables here does not touch the test process.
        delete GlobalRC::Instance();
        setenv("LANG", "C", 1);
        unsetenv("NLSPATH");
        // An assertion failing in the child would not reach the parent's results, so each setup
        // step reports through its own exit code: 90, 91 or 92. _exit also keeps the child from
        // running the exit handlers inherited from the test program.
        if (dsCoreInit(nullptr, 0) != 0)
            _exit(90);
        nlsReturnInfo_t info;
        if (nlinit("AMENG", 10, vudtest::buildPath("/messages/catalog").c_str(), ctCLSpaceMGT, 1, 1, 1, &info,
                   nullptr) != 0)
            _exit(91);
        for (size_t i = 0; i < cases.size(); ++i) {
            fflush(stdout);
            // Reopening closes the previous output file, so each message lands in a file of its
            // own.
            if (!freopen((dir + "/out" + std::to_string(i)).c_str(), "w", stdout))
                _exit(92);
            DisplayShellRC((dir + "/rc" + std::to_string(i)).c_str());
            fflush(stdout);
        }
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(pid, waitpid(pid, &status, 0));
    // The exit code has a meaning only after a normal end; a child killed by a signal fails here
    // first.
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(0, WEXITSTATUS(status));

    for (size_t i = 0; i < cases.size(); ++i) {
        // A null content cannot be printed as a text, so it gets a label.
        std::string label = cases[i].content ? cases[i].content : "(no file)";
        EXPECT_EQ(cases[i].shown, slurp(dir + "/out" + std::to_string(i))) << label;
        if (cases[i].content) { // the file is left in place
            EXPECT_TRUE(std::filesystem::exists(dir + "/rc" + std::to_string(i))) << label;
        }
    }
    std::filesystem::remove_all(dir);
}

} // namespace
