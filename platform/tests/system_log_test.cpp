#include "platform/system_log.h"

#include <gtest/gtest.h>

#include "testing/isolated_rerun.h"

#include <cstdlib>
#include <cstring>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

// Runs the named test again under testing/isolate with an empty /dev, where
// the child itself receives what the system log is sent.
int runIsolated(const char *test) {
    return vudtest::runIsolated("VUD_SYSLOG_CHILD", "/dev", test);
}

// The datagrams that reach /dev/log within a short wait.
std::vector<std::string> receive(int fd) {
    std::vector<std::string> got;
    struct pollfd p = {fd, POLLIN, 0};
    while (poll(&p, 1, 200) > 0) {
        char buf[1024];
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0)
            break;
        got.emplace_back(buf, static_cast<size_t>(n));
    }
    return got;
}

TEST(SystemLog, OnlyEnabledSevereMessagesReachTheSystemLog) {
    if (getenv("VUD_SYSLOG_CHILD") == nullptr) {
        int rc = runIsolated("SystemLog.OnlyEnabledSevereMessagesReachTheSystemLog");
        if (rc == 125)
            GTEST_SKIP() << "cannot make a private mount namespace here";
        EXPECT_EQ(0, rc);
        return;
    }
    int fd = socket(AF_UNIX, SOCK_DGRAM, 0);
    ASSERT_GE(fd, 0);
    struct sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    strcpy(addr.sun_path, "/dev/log");
    ASSERT_EQ(0, bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr));

    psLogMsg(6, "warning text", 1);
    psLogMsg(7, "severe but disabled", 0);
    psLogMsg(7, "severe 100% text", 1);
    std::vector<std::string> got = receive(fd);
    close(fd);
    ASSERT_EQ(1u, got.size());
    EXPECT_EQ(0u, got[0].find("<11>")); // user facility, priority error
    EXPECT_NE(std::string::npos, got[0].find("severe 100% text"));
}

} // namespace
