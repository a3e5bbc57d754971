// The node set's secret as a node's commands load it: kept while its file
// stays the same, read and checked again after any change of the file.
#include "hsm/cluster/soap_security.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The read system calls this process has made so far.
long readCalls() {
    std::ifstream in("/proc/self/io");
    std::string key;
    long value = -1;
    while (in >> key >> value)
        if (key == "syscr:")
            return value;
    return -1;
}

class CommSecret : public ::testing::Test {
protected:
    void SetUp() override {
        if (geteuid() != 0)
            GTEST_SKIP() << "the secret is root's";
        char t[] = "/tmp/comm_secret_XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(t));
        dir = t;
        settings.secretFile = dir + "/hsmcomm.key";
    }
    void TearDown() override {
        if (!dir.empty())
            std::system(("rm -rf '" + dir + "'").c_str());
    }
    // Writes the secret of 32 bytes of value c beside the file and renames
    // it over the file.
    void write(char c, mode_t mode = 0600) {
        std::string temp = settings.secretFile + ".new";
        std::ofstream(temp, std::ios::trunc) << hexOf(c) << "\n";
        ASSERT_EQ(0, chmod(temp.c_str(), mode));
        ASSERT_EQ(0, rename(temp.c_str(), settings.secretFile.c_str()));
    }
    static std::string hexOf(char c) {
        std::string h;
        char b[3];
        snprintf(b, sizeof b, "%02x", (unsigned char)c);
        for (int i = 0; i < 32; ++i)
            h += b;
        return h;
    }
    // The loaded secret, or "" when it is refused.
    std::string load() {
        std::string key, why;
        return hsmCommLoadSecret(settings, key, &why) == 0 ? key : std::string();
    }
    std::string dir;
    HSMCommSettings settings;
};

TEST_F(CommSecret, KeptWhileTheFileStaysTheSameCheckedAgainAfterAChange) {
    write('a');
    EXPECT_EQ(std::string(32, 'a'), load());
    long before = readCalls();
    for (int i = 0; i < 100; ++i)
        EXPECT_EQ(std::string(32, 'a'), load());
    long reads = readCalls() - before;
    EXPECT_LT(reads, 10) << "100 loads of an unchanged secret made " << reads << " reads";

    const std::string &f = settings.secretFile;
    struct Step {
        const char *what;
        std::function<void()> change;
        std::string key; // "" refused
    } steps[] = {
        {"replaced", [&] { write('b'); }, std::string(32, 'b')},
        {"open to others", [&] { chmod(f.c_str(), 0644); }, ""},
        {"root's alone again", [&] { chmod(f.c_str(), 0600); }, std::string(32, 'b')},
        {"owned by another", [&] { ASSERT_EQ(0, chown(f.c_str(), 1, (gid_t)-1)); }, ""},
        {"root's again", [&] { ASSERT_EQ(0, chown(f.c_str(), 0, (gid_t)-1)); }, std::string(32, 'b')},
        {"rewritten in place", [&] { std::ofstream(f, std::ios::trunc) << hexOf('c') << "\n"; },
         std::string(32, 'c')},
        {"spoilt in place", [&] { std::ofstream(f, std::ios::trunc) << "zz\n"; }, ""},
        {"written again", [&] { write('d'); }, std::string(32, 'd')},
        {"a link to a good secret",
         [&] {
             write('e');
             ASSERT_EQ(0, rename(f.c_str(), (dir + "/real").c_str()));
             ASSERT_EQ(0, symlink((dir + "/real").c_str(), f.c_str()));
         },
         ""},
    };
    for (const Step &s : steps) {
        SCOPED_TRACE(s.what);
        s.change();
        EXPECT_EQ(s.key, load());
        EXPECT_EQ(s.key, load()) << "asked again";
    }
}

} // namespace
