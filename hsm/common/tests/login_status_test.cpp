// Status reports (kind 6) of the login callback.
#include "testing/build_paths.h"
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

#include "foundation/global_rc.h"
#include "hsm/common/hsm_services.h"
#include "messages/message_catalogue.h"

namespace {

// What gsLoginCallback shows on standard error for a reason, from a child.
std::string shownFor(int32_t reason, const char *text) {
    int err[2];
    if (pipe(err) != 0)
        return "no pipe";
    // The callback runs in a child so that its standard error can be redirected and the catalogue
    // it opens stays out of the test process.
    pid_t pid = fork();
    if (pid == 0) {
        close(err[0]);
        setenv("LANG", "C", 1);
        unsetenv("NLSPATH");
        nlsReturnInfo_t info;
        if (newNlsGlobalObject(nullptr, 1) == nullptr ||
            nlinit("AMENG", 10, vudtest::buildPath("/messages/catalog").c_str(), ctCLSpaceMGT, 1, 1, 1, &info,
                   nullptr) != 0)
            _exit(2);
        // Redirected after the catalogue is open, so that output from the setup doesn't mix with
        // the report.
        dup2(err[1], STDERR_FILENO);
        loginStruct_t login{};
        login.slot[0].i32 = reason;
        login.slot[1].text = const_cast<char *>(text);
        int rc = gsLoginCallback(LOGIN_REQ_STATUS, &login);
        // _exit doesn't flush stdio, so text still buffered would be lost without this.
        fflush(stderr);
        _exit(rc);
    }
    // The parent's copy of the write end has to go, or the read loop would never see the end of
    // the pipe.
    close(err[1]);
    std::string shown;
    char buffer[512];
    ssize_t got;
    // Drained before waitpid, since a child blocked on a full pipe would never exit.
    while ((got = read(err[0], buffer, sizeof buffer)) > 0)
        shown.append(buffer, static_cast<size_t>(got));
    close(err[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return "child failed";
    return shown;
}

TEST(LoginStatus, PasswordFileReportNamesTheFile) {
    std::string shown = shownFor(LOGIN_REASON_PSWD_FILE, "/etc/pelk/ZIM.PWD");
    // Both the message number and the path must appear, which shows that the text in slot 1
    // reached the message.
    EXPECT_NE(std::string::npos, shown.find("QRM1834E")) << shown;
    EXPECT_NE(std::string::npos, shown.find("/etc/pelk/ZIM.PWD")) << shown;
    // A reason without a message shows nothing.
    EXPECT_EQ("", shownFor(3, "x"));
}

TEST(LoginStatus, NullRecordIsRefused) {
    // Refused before any catalogue is needed: this test opens none.
    EXPECT_EQ(109, gsLoginCallback(LOGIN_REQ_STATUS, nullptr));
    EXPECT_EQ(0, vudDestroySession(0));
}

} // namespace
