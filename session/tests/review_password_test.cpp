// Replies of the trusted agent that do not have the length of their request.
#include "session/trusted_agent_client.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <csignal>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "foundation/strings.h"
#include "platform/system_info.h"
#include "session/password_file.h"
#include "testing/setid_child.h"

namespace {

// Started with VUD_REVIEW_AGENT in its environment, this executable is an
// agent that answers every request with a reply of the wrong length: "short"
// sends 4 bytes less than it should, "long" sends 64 bytes whatever it got.
// It answers nothing when it finds the client's pipe ends open.
constexpr const char AGENT_ENV[] = "VUD_REVIEW_AGENT";

int wrongLengthAgent(const char *mode) {
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    std::vector<std::string> args;
    std::string a;
    while (std::getline(in, a, '\0'))
        args.push_back(a);
    in.close();
    if (args.size() != TA_ARG_COUNT)
        return 3;
    int rfd = atoi(args[puxPipe0].c_str()), wfd = atoi(args[puxPipe3].c_str());
    // The client's ends never reach the agent.
    if (fcntl(atoi(args[puxPipe1].c_str()), F_GETFD) != -1 ||
        fcntl(atoi(args[puxPipe2].c_str()), F_GETFD) != -1)
        return 6;
    uint8_t request[2 + 64];
    ssize_t n = read(rfd, request, sizeof request);
    if (n <= 0)
        return 4;
    size_t expected = request[0] == 1 ? TA_KEY_REPLY_SIZE : static_cast<size_t>(n - 2);
    size_t send = strcmp(mode, "short") == 0 ? expected - 4 : 64;
    uint8_t reply[TA_KEY_REPLY_SIZE];
    memset(reply, 'R', sizeof reply);
    return write(wfd, reply, send) == static_cast<ssize_t>(send) ? 0 : 5;
}

const bool agentRan = [] {
    if (const char *mode = getenv(AGENT_ENV))
        _exit(wrongLengthAgent(mode));
    return false;
}();

class AgentReplyLength : public ::testing::Test {
protected:
    void SetUp() override {
        if (geteuid() != 0)
            GTEST_SKIP() << "needs root to make a set-user-id agent";
        char tmpl[] = "/tmp/review_pswd_XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(tmpl));
        dir = tmpl;
        ASSERT_EQ(0, chmod(dir.c_str(), 0755));
        std::string agent = dir + "/vudpux";
        std::string cmd = "cp /proc/" + std::to_string(getpid()) + "/exe '" + agent + "'";
        ASSERT_EQ(0, system(cmd.c_str()));
        ASSERT_EQ(0, chown(agent.c_str(), 0, 0));
        ASSERT_EQ(0, chmod(agent.c_str(), 04755));
    }
    void TearDown() override {
        unsetenv(AGENT_ENV);
        if (!dir.empty()) {
            std::string cmd = "rm -rf '" + dir + "'";
            ASSERT_EQ(0, system(cmd.c_str()));
        }
    }
    std::string dir;
};

// A reply shorter than the cipher can give is a failed exchange, and so is
// one longer than it can give (16 bytes grow by at most one block) or than
// the caller's room holds: nothing of it lands in the caller's buffer.  The
// key passwords are 192 bytes or nothing.
TEST_F(AgentReplyLength, RepliesOutsideTheCiphersLengthFail) {
    struct Case {
        const char *mode;
        uint32_t room;
    } cases[] = {{"short", 16}, {"short", 64}, {"long", 16}, {"long", 64}};
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.mode) + " into " + std::to_string(c.room));
        setenv(AGENT_ENV, c.mode, 1);
        int rc = runInChild([&] {
            dsGetSystemInfo()->programDir = StrDup((dir + "/").c_str());
            uint8_t data[16] = {1, 2, 3};
            struct {
                uint8_t out[64];
                uint8_t guard[64];
            } buf;
            memset(&buf, 0, sizeof buf);
            uint32_t len = c.room;
            int got = encryptNonRootBuffer(1, ctCLBackup, "", dir.c_str(), "S", "SRV1", "", "", "",
                                           "NODE1", 21, data, 16, buf.out, &len, 0);
            if (got != TA_RC_FAILED)
                fprintf(stderr, "encrypt: rc %d, length %u\n", got, len);
            CHILD_CHECK(got == TA_RC_FAILED);
            CHILD_CHECK(len == c.room);
            static const uint8_t zeros[sizeof buf] = {};
            CHILD_CHECK(memcmp(&buf, zeros, sizeof zeros) == 0);

            char keys[TA_KEY_REPLY_SIZE] = {};
            static const uint8_t key[16] = {};
            got = getKeyforNonRootUser(1, ctCLBackup, "", dir.c_str(), "S", "SRV1", "", "", "",
                                       "NODE1", keys, &len, key);
            if (got != TA_RC_FAILED)
                fprintf(stderr, "keys: rc %d, length %u\n", got, len);
            CHILD_CHECK(got == TA_RC_FAILED);
            CHILD_CHECK(keys[0] == '\0');
            return 0;
        });
        EXPECT_EQ(0, rc);
    }
}

// A password file larger than 4 GiB (sparse here) is refused by readers and
// writers alike; it is never read into a buffer made for a cut size.
TEST(PasswordFileSize, FileBeyondFourGiBIsRefused) {
    char tmpl[] = "/tmp/review_pswd_big_XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(tmpl));
    std::string dir = tmpl, path = dir + "/ZIM.PWD";
    int fd = open(path.c_str(), O_CREAT | O_WRONLY, 0600);
    ASSERT_GE(fd, 0);
    const off_t size = (off_t(1) << 32) + 16;
    bool sparse = ftruncate(fd, size) == 0;
    close(fd);
    if (!sparse) {
        unlink(path.c_str());
        rmdir(tmpl);
        GTEST_SKIP() << "no sparse file of 4 GiB here";
    }
    int rc = runInChild([&] {
        pswdFileInfo info{};
        info.path = path.data();
        psSetUpCryptoKey(info.key, "NODE1");
        info.keyReady = 1;
        char node[65] = "NODE1", pswd[65] = "x";
        CHILD_CHECK(dsGetPassword(&info, PSWD_TYPE_SERVER, nullptr, nullptr, pswd, node, "SRV1",
                                  nullptr, nullptr, nullptr, path.c_str(), 0) == PSWD_RC_NOT_FOUND);
        CHILD_CHECK(pswd[0] == '\0');
        CHILD_CHECK(dsSetPassword(&info, PSWD_TYPE_SERVER, nullptr, nullptr, "SECRET", "NODE1",
                                  "SRV1", nullptr, nullptr, nullptr,
                                  path.c_str()) == PSWD_RC_FILE_ERROR);
        return 0;
    });
    struct stat st {};
    EXPECT_EQ(0, stat(path.c_str(), &st));
    EXPECT_EQ(size, st.st_size); // the file stands as it was
    EXPECT_EQ(0, rc);
    std::string cmd = "rm -rf '" + dir + "'";
    ASSERT_EQ(0, system(cmd.c_str()));
}

std::string fileBytes(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// A store whose rewrite cannot be written in full (the file-size limit stops
// the temporary) fails with 165 and leaves the old file as it was, with no
// temporary beside it.
TEST(PasswordFileRewrite, FailedWriteLeavesTheOldFileAndNoTemporary) {
    char tmpl[] = "/tmp/review_pswd_rw_XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(tmpl));
    std::string dir = tmpl, path = dir + "/ZIM.PWD";
    pswdFileInfo info{};
    info.path = path.data();
    psSetUpCryptoKey(info.key, "NODE1");
    info.keyReady = 1;
    ASSERT_EQ(0, dsSetPassword(&info, PSWD_TYPE_SERVER, nullptr, nullptr, "FIRSTPW", "NODE1",
                               "SRV1", nullptr, nullptr, nullptr, path.c_str()));
    std::string before = fileBytes(path);
    int rc = runInChild([&] {
        signal(SIGXFSZ, SIG_IGN);
        struct rlimit limit = {before.size(), before.size()};
        CHILD_CHECK(setrlimit(RLIMIT_FSIZE, &limit) == 0);
        int got = dsSetPassword(&info, PSWD_TYPE_SERVER, nullptr, nullptr, "SECONDPW", "NODE2",
                                "SRV1", nullptr, nullptr, nullptr, path.c_str());
        if (got != PSWD_RC_WRITE_FAILED)
            fprintf(stderr, "store: rc %d\n", got);
        CHILD_CHECK(got == PSWD_RC_WRITE_FAILED);
        return 0;
    });
    EXPECT_EQ(0, rc);
    EXPECT_EQ(before, fileBytes(path));
    std::vector<std::string> names;
    if (DIR *d = opendir(dir.c_str())) {
        while (dirent *e = readdir(d))
            if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
                names.push_back(e->d_name);
        closedir(d);
    }
    EXPECT_EQ(std::vector<std::string>{"ZIM.PWD"}, names);
    std::string cmd = "rm -rf '" + dir + "'";
    ASSERT_EQ(0, system(cmd.c_str()));
}

} // namespace
