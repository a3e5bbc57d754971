#include "platform/processes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <sys/resource.h>
#include <dirent.h>
#include <fcntl.h>
#include <set>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "foundation/guarded_memory.h"
#include "testing/open_descriptors.h"

namespace {

std::set<std::string> captureFiles() {
    std::set<std::string> names;
    if (DIR *d = opendir("/tmp")) {
        while (dirent *e = readdir(d))
            if (strncmp(e->d_name, "vud.log", 7) == 0)
                names.insert(e->d_name);
        closedir(d);
    }
    return names;
}

bool noCaptureFileBeyond(const std::set<std::string> &before) {
    for (int i = 0; i < 100; ++i) {
        bool extra = false;
        for (const std::string &name : captureFiles())
            extra = extra || before.count(name) == 0;
        if (!extra)
            return true;
        usleep(20000);
    }
    return false;
}

TEST(Processes, CommandStatusAndCapturedErrorText) {
    std::set<std::string> before = captureFiles();
    char *err = nullptr;
    EXPECT_EQ(3, psCmdExecute("echo 'disk full' >&2; exit 3", 1, &err, 0));
    ASSERT_NE(nullptr, err);
    EXPECT_STREQ("disk full\n", err);
    vudFree(err, "t", 1);

    EXPECT_EQ(0, psCmdExecute("true", 1, &err, 0));
    ASSERT_NE(nullptr, err);
    EXPECT_STREQ("", err);
    vudFree(err, "t", 2);

    // Without a place for the text nothing is captured, the status still comes back.
    EXPECT_EQ(7, psCmdExecute("echo x >&2; exit 7", 1, nullptr, 0));
    // Other test programs capture at the same time: their files come and go,
    // a file left by these calls would stay.
    EXPECT_TRUE(noCaptureFileBeyond(before));
}

TEST(Processes, SignalsAndStopsAreDecoded) {
    EXPECT_EQ(9, psCmdExecute("kill -9 $$", 1, nullptr, 0));
    struct Case {
        int status;
        int result;
    } cases[] = {{0, 0}, {3 << 8, 3},   {255 << 8, 255},
                 {9, 9}, {6 | 0x80, 6}, {(19 << 8) | 0x7f, 19}};
    for (const Case &c : cases)
        EXPECT_EQ(c.result, psDecodeWaitStatus(c.status)) << std::hex << c.status;
}

TEST(Processes, NoWaitLeavesAChildToReap) {
    EXPECT_EQ(0, psCmdExecute("exit 0", 0, nullptr, 0));
    // The child ends soon; reap it without blocking.
    int rc = 1;
    for (int i = 0; i < 200 && rc != 0; ++i) {
        usleep(10000);
        rc = psChildCleanup();
    }
    EXPECT_EQ(0, rc);
}

TEST(Processes, ExecFailuresGiveTheirExitCodes) {
    char missing[] = "/nonexistent/program";
    char *argv1[] = {missing, nullptr};
    int pid = SpawnTask(argv1);
    ASSERT_GT(pid, 0);
    int status;
    ASSERT_EQ(pid, waitpid(pid, &status, 0));
    EXPECT_EQ(104, psDecodeWaitStatus(status));
    EXPECT_EQ(0, psIsProcessRunning(pid));

    char dir[] = "/tmp/vudprocXXXXXX";
    ASSERT_NE(nullptr, mkdtemp(dir));
    std::string plain = std::string(dir) + "/not-executable";
    int fd = open(plain.c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(fd, 0);
    close(fd);
    char *argv2[] = {plain.data(), nullptr};
    pid = SpawnTask(argv2);
    ASSERT_GT(pid, 0);
    ASSERT_EQ(pid, waitpid(pid, &status, 0));
    // Root may be refused execution of a file without execute bits too.
    EXPECT_EQ(106, psDecodeWaitStatus(status));
    unlink(plain.c_str());
    rmdir(dir);

    EXPECT_EQ(1, psIsProcessRunning(getpid()));
}

TEST(Processes, MissingSwitchProgramGives104) {
    // The test program's directory holds no vudswitch.
    EXPECT_EQ(104, psSwitchUserCmdExecute("/some/file", "data", 4, 1));
}

} // namespace

namespace {

unsigned tableSize() {
    FILE *f = fopen("/proc/self/status", "re");
    unsigned size = 0;
    char line[256];
    while (f != nullptr && fgets(line, sizeof line, f) != nullptr)
        if (sscanf(line, "FDSize: %u", &size) == 1)
            break;
    if (f != nullptr)
        fclose(f);
    return size;
}

} // namespace

// The table grows to what is asked, or to the soft limit below it, and no
// descriptor stays open; each row runs in a child of its own, whose table
// starts as small as the kernel makes it.
TEST(Processes, TheDescriptorTableGrowsOnceToWhatIsAskedWithinTheLimit) {
    struct Row {
        unsigned slots;
        rlim_t soft;
        unsigned least, most;
    } rows[] = {
        {1024, 4096, 1024, 4096},
        {4096, 4096, 4096, 8192},
        {1024, 200, 200, 512},
        {0, 4096, 0, 1u << 30},
    };
    for (const Row &row : rows) {
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            struct rlimit rl;
            getrlimit(RLIMIT_NOFILE, &rl);
            rl.rlim_cur = std::min(row.soft, rl.rlim_max);
            if (setrlimit(RLIMIT_NOFILE, &rl) != 0)
                _exit(3);
            size_t before = vudtest::openDescriptorCount();
            unsigned size = psGrowDescriptorTable(row.slots);
            if (size != tableSize())
                _exit(4);
            if (size < std::min<rlim_t>(row.least, rl.rlim_cur) || size > row.most)
                _exit(5);
            _exit(vudtest::openDescriptorCount() == before ? 0 : 6);
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status)) << row.slots;
        EXPECT_EQ(WEXITSTATUS(status), 0) << "slots " << row.slots << " soft " << row.soft;
    }
}
