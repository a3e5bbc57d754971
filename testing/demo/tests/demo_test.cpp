// scripts/demo (make demo) run whole on a small image: it ends with status
// 0, every file reads back with the checksum it was written with, the
// space monitor brings the filled file system under its low threshold, and
// nothing of it is left behind: no mount, no loop device, no process, no
// directory; run a second time in a row it gives the same result.  A
// Ctrl-C at any step leaves nothing behind either.  Skips where the machine
// cannot make the namespaces or the kernel gives no pre-content events (the
// script exits 125 then).
#include <gtest/gtest.h>

#include <dirent.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "testing/build_paths.h"

namespace {

std::string readFile(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The command's standard output and error together, and its exit status.
int run(const std::string &cmd, std::string *out) {
    out->clear();
    FILE *p = popen((cmd + " 2>&1").c_str(), "r");
    if (p == nullptr)
        return -1;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        out->append(buf, n);
    int st = pclose(p);
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

// The processes whose command line names dir.
std::string processesNaming(const std::string &dir) {
    std::string found;
    DIR *d = opendir("/proc");
    if (d == nullptr)
        return found;
    while (dirent *e = readdir(d)) {
        if (std::atoi(e->d_name) <= 0)
            continue;
        std::string cmdline = readFile("/proc/" + std::string(e->d_name) + "/cmdline");
        for (char &c : cmdline)
            if (c == '\0')
                c = ' ';
        if (cmdline.find(dir) != std::string::npos)
            found += std::string(e->d_name) + ": " + cmdline + "\n";
    }
    closedir(d);
    return found;
}

// Nothing of a demo run in dir is left: no directory, mount, loop device or
// process.
void expectNothingLeft(const std::string &dir) {
    struct stat st {};
    EXPECT_NE(0, stat(dir.c_str(), &st)) << dir << " is left behind";
    EXPECT_EQ(std::string::npos, readFile("/proc/self/mountinfo").find(dir)) << "a mount is left";
    std::string loops;
    ASSERT_EQ(0, run("losetup -a", &loops));
    EXPECT_EQ(std::string::npos, loops.find(dir)) << "a loop device is left: " << loops;
    EXPECT_EQ("", processesNaming(dir)) << "processes are left";
}

std::string demoEnv(const std::string &dir) {
    return "env BUILD='" + vudtest::buildDir() + "' DEMO_DIR='" + dir + "' DEMO_BIG_MB=8 ";
}
std::string demoCommand(const std::string &dir) {
    return demoEnv(dir) + "timeout -k 5 150 '" + vudtest::sourceDir() + "/scripts/demo'";
}

TEST(Demo, RunsWholeOnASmallImageAndLeavesNothingBehind) {
    if (geteuid() != 0)
        GTEST_SKIP() << "the demo needs root";
    std::string dir = "/var/tmp/vud-demo-test-" + std::to_string(getpid());
    // Twice in a row in the same place, with the same result.
    for (int round = 1; round <= 2; round++) {
        SCOPED_TRACE("round " + std::to_string(round));
        // Started in a directory of its own, which must stay empty.
        std::string cwd = dir + "-cwd";
        ASSERT_EQ(0, mkdir(cwd.c_str(), 0755));
        std::string out;
        int rc = run("cd '" + cwd + "' && " + demoCommand(dir), &out);
        std::string left;
        run("ls -A '" + cwd + "'", &left);
        rmdir(cwd.c_str());
        if (rc == 125)
            GTEST_SKIP() << out;
        EXPECT_EQ("", left) << "written into the directory it was started in";
        ASSERT_EQ(0, rc) << out;

        // Each file written, then read back as an ordinary user with the same sum.
        std::map<std::string, std::string> written, read;
        std::regex before(
            R"(demo:   (\S+) +size +\d+ +blocks +\d+ +state +resident +md5 ([0-9a-f]{32}))");
        std::regex back(R"(demo: nobody: md5sum (\S+) = ([0-9a-f]{32}) )");
        std::istringstream lines(out);
        for (std::string line; std::getline(lines, line);) {
            std::smatch m;
            if (std::regex_search(line, m, before) && written.count(m[1]) == 0)
                written[m[1]] = m[2];
            if (std::regex_search(line, m, back))
                read[m[1]] = m[2];
        }
        EXPECT_EQ(3u, written.size()) << out;
        EXPECT_EQ(written, read) << out;
        // Migrated: the stubs kept no data blocks.
        EXPECT_NE(std::string::npos, out.find("blocks        0  state migrated")) << out;
        // The space monitor brought the filled file system under its low threshold.
        EXPECT_NE(std::string::npos, out.find("under the low threshold 50%")) << out;
        EXPECT_NE(std::string::npos, out.find("demo: stopped vuddmapid")) << out;
        expectNothingLeft(dir);
    }
}

// A Ctrl-C (SIGINT to the terminal's whole process group) once the demo has
// printed the line of a step: the demo ends with a failure naming the step
// and leaves nothing behind.
TEST(Demo, InterruptedAtAStepLeavesNothingBehind) {
    if (geteuid() != 0)
        GTEST_SKIP() << "the demo needs root";
    // While the script waits for a daemon, and while it runs a command
    // whose output it redirects.
    const std::vector<std::string> steps = {"DMAPI broker vuddmapid", "vudmigrate -Detail"};
    for (const std::string &marker : steps) {
        SCOPED_TRACE("interrupted after \"" + marker + "\"");
        std::string dir = "/var/tmp/vud-demo-int-" + std::to_string(getpid());
        int fds[2];
        ASSERT_EQ(0, pipe(fds));
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            setpgid(0, 0);
            dup2(fds[1], 1);
            dup2(fds[1], 2);
            close(fds[0]);
            close(fds[1]);
            // In the group itself, as from a terminal (timeout would make
            // a group of its own).
            std::string cmd = "exec " + demoEnv(dir) + "'" + vudtest::sourceDir() + "/scripts/demo'";
            execl("/bin/sh", "sh", "-c", cmd.c_str(), (char *)nullptr);
            _exit(127);
        }
        setpgid(pid, pid);
        close(fds[1]);
        std::string out;
        bool seen = false, interrupted = false;
        for (;;) {
            pollfd p{fds[0], POLLIN, 0};
            if (poll(&p, 1, 90000) <= 0) {
                ADD_FAILURE() << "no output for 90 s";
                kill(-pid, SIGKILL);
                break;
            }
            char buf[4096];
            ssize_t n = read(fds[0], buf, sizeof buf);
            if (n <= 0)
                break;
            out.append(buf, (size_t)n);
            if (!interrupted && out.find(marker) != std::string::npos) {
                seen = true;
                interrupted = true;
                kill(-pid, SIGINT);
            }
        }
        close(fds[0]);
        int st = 0;
        ASSERT_EQ(pid, waitpid(pid, &st, 0));
        int rc = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        if (rc == 125)
            GTEST_SKIP() << out;
        ASSERT_TRUE(seen) << out;
        EXPECT_NE(0, rc) << out;
        EXPECT_NE(std::string::npos, out.find("demo: FAILED at step")) << out;
        EXPECT_EQ(std::string::npos, out.find("every step passed")) << out;
        expectNothingLeft(dir);
    }
}

} // namespace
