// Loading the test plug-in libraries: validity, entry points, unloading, the
// trace of failures, and the ownership rules of a privileged process.
#include "testing/build_paths.h"
#include "foundation/library_loader.h"

#include "messages/trace.h"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

const std::string pluginBuildDir = vudtest::buildPath("/testplugins");

// A private directory of copies of the test libraries: the build tree's own
// directories need not pass the checks a root process makes.
class LibraryLoaderTest : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/library_loader_test_XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(tmpl));
        dir = tmpl;
    }
    void TearDown() override { std::filesystem::remove_all(dir); }

    // Copies a test library to name in dir (or a sub-directory) with mode.
    std::string copy(const std::string &library, const std::string &name, mode_t mode = 0755) {
        std::string to = dir + "/" + name;
        std::filesystem::copy_file(pluginBuildDir + "/" + library, to,
                                   std::filesystem::copy_options::overwrite_existing);
        EXPECT_EQ(0, chmod(to.c_str(), mode));
        return to;
    }

    std::string dir;
};

TEST_F(LibraryLoaderTest, PluginIsValidOnlyWithItsQueryEntry) {
    std::string valid = copy("libPiImage.so", "libPiImage.so");
    std::string invalid = copy("libPiNoQuery.so", "libPiNoQuery.so");

    int *handle = nullptr;
    EXPECT_TRUE(psPluginIsValid(valid.c_str(), &handle));
    ASSERT_NE(nullptr, handle);
    void *query = psGetProcAddress(handle, "piQueryApp");
    EXPECT_NE(nullptr, query);
    auto terminate = reinterpret_cast<int (*)()>(psGetProcAddress(handle, "piTerminate"));
    ASSERT_NE(nullptr, terminate);
    EXPECT_EQ(77, terminate());
    EXPECT_EQ(nullptr, psGetProcAddress(handle, "noSuchEntry"));
    EXPECT_EQ(0, psPluginUnload(handle));

    // Loaded, but no plug-in: the handle is given all the same.
    handle = nullptr;
    EXPECT_FALSE(psPluginIsValid(invalid.c_str(), &handle));
    ASSERT_NE(nullptr, handle);
    EXPECT_NE(nullptr, psGetProcAddress(handle, "testPluginPresent"));
    EXPECT_EQ(0, psPluginUnload(handle));

    handle = reinterpret_cast<int *>(&handle);
    EXPECT_FALSE(psPluginIsValid((dir + "/libPiMissing.so").c_str(), &handle));
    EXPECT_EQ(nullptr, handle);
    EXPECT_EQ(-1, psPluginUnload(nullptr));
}

TEST_F(LibraryLoaderTest, FailuresAreTracedWithTheLoadersText) {
    ASSERT_EQ(0, new_TraceObject(ctCLSpaceMGT, 0, nullptr));
    std::string tracePath = dir + "/trace.out";
    ASSERT_EQ(0, trBegin(tracePath.c_str(), 0));
    ASSERT_EQ(0, trEnable("-PREFIX -TIMESTAMP FS", 1));

    std::string missing = dir + "/libPiMissing.so";
    int *handle = nullptr;
    EXPECT_FALSE(psPluginIsValid(missing.c_str(), &handle));
    std::string library = copy("libPiImage.so", "libPiTraced.so");
    ASSERT_TRUE(psPluginIsValid(library.c_str(), &handle));
    EXPECT_EQ(nullptr, psGetProcAddress(handle, "noSuchEntry"));
    psPluginUnload(handle);

    trEnable("-FS", 1);
    trClose(0);
    std::ifstream in(tracePath);
    std::stringstream text;
    text << in.rdbuf();
    trReset(1);
    delete_TraceObject();

    std::string trace = text.str();
    size_t at = trace.find("dlopen() of " + missing + " failed.\n");
    ASSERT_NE(std::string::npos, at) << trace;
    // The next line is the reason, ended with a full stop.
    std::string rest = trace.substr(at);
    std::string reason = rest.substr(rest.find('\n') + 1);
    reason = reason.substr(0, reason.find('\n'));
    EXPECT_FALSE(reason.empty());
    EXPECT_EQ('.', reason.back()) << reason;
    EXPECT_NE(std::string::npos, trace.find("dlsym() of noSuchEntry failed.\n")) << trace;
}

// What a process running as root loads; a non-root child of the same test
// loads everything that root refuses.
TEST_F(LibraryLoaderTest, PrivilegedProcessLoadsOnlyRootOnlyFiles) {
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to own files and to drop privileges";
    ASSERT_TRUE(psRunsPrivileged());
    ASSERT_EQ(0, chmod(dir.c_str(), 0755)); // the unprivileged child must reach in

    ASSERT_EQ(0, mkdir((dir + "/open").c_str(), 0755));
    ASSERT_EQ(0, chmod((dir + "/open").c_str(), 0777)); // no sticky bit
    ASSERT_EQ(0, mkdir((dir + "/open/inner").c_str(), 0755));
    ASSERT_EQ(0, mkdir((dir + "/userdir").c_str(), 0755));
    ASSERT_EQ(0, chown((dir + "/userdir").c_str(), 65534, 65534));
    ASSERT_EQ(0, mkdir((dir + "/groupdir").c_str(), 0775));
    ASSERT_EQ(0, chmod((dir + "/groupdir").c_str(), 0775));

    std::string userOwned = copy("libPiImage.so", "libPiUser.so");
    ASSERT_EQ(0, chown(userOwned.c_str(), 65534, 65534));
    std::string good = copy("libPiImage.so", "libPiGood.so");
    std::string linkToGood = dir + "/libPiLink.so";
    ASSERT_EQ(0, symlink(good.c_str(), linkToGood.c_str()));

    struct Case {
        std::string path;
        bool loads;
    } cases[] = {
        {good, true},
        {linkToGood, true}, // resolved, and the file it names passes
        {copy("libPiImage.so", "libPiGroupW.so", 0775), false},
        {copy("libPiImage.so", "libPiOtherW.so", 0757), false},
        {userOwned, false},
        {copy("libPiImage.so", "open/libPiInOpen.so"), false},
        {copy("libPiImage.so", "open/inner/libPiBelowOpen.so"), false},
        {copy("libPiImage.so", "userdir/libPiInUserDir.so"), false},
        {copy("libPiImage.so", "groupdir/libPiInGroupDir.so"), false},
        {"relative/libPiGood.so", false},
    };
    for (const Case &c : cases) {
        int *handle = nullptr;
        bool valid = psPluginIsValid(c.path.c_str(), &handle);
        EXPECT_EQ(c.loads, valid) << c.path;
        EXPECT_EQ(c.loads, handle != nullptr) << c.path;
        if (handle)
            psPluginUnload(handle);
    }

    // Without privileges the refused files load as they are.
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        if (setgid(65534) != 0 || setuid(65534) != 0)
            _exit(20);
        if (psRunsPrivileged())
            _exit(21);
        int failures = 0;
        for (const char *name : {"libPiGroupW.so", "libPiOtherW.so", "libPiUser.so",
                                 "open/libPiInOpen.so", "userdir/libPiInUserDir.so"}) {
            int *handle = nullptr;
            if (!psPluginIsValid((dir + "/" + name).c_str(), &handle))
                ++failures;
        }
        _exit(failures);
    }
    int status = 0;
    ASSERT_EQ(pid, waitpid(pid, &status, 0));
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(0, WEXITSTATUS(status)) << "libraries the unprivileged child could not load";
}

// A bare library name goes to the system's search, privileged or not.
TEST_F(LibraryLoaderTest, BareNameIsLeftToTheSystemSearch) {
    void *handle = psLibraryLoad("libm.so.6", RTLD_NOW);
    ASSERT_NE(nullptr, handle);
    EXPECT_NE(nullptr, psGetProcAddress(static_cast<int *>(handle), "cos"));
    EXPECT_EQ(0, psPluginUnload(static_cast<int *>(handle)));
    EXPECT_EQ(nullptr, psLibraryLoad("", RTLD_NOW));
    EXPECT_EQ(nullptr, psLibraryLoad(nullptr, RTLD_NOW));
}

} // namespace
