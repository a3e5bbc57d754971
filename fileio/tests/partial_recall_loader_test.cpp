#include "testing/build_paths.h"
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "emulation/quendor/quendor_control.h"
#include "fileio/partial_recall_loader.h"
#include "hsm/common/program_identity.h"
#include "testing/isolated_rerun.h"

namespace {

const std::string kBuiltLibrary = vudtest::buildDir() + "/emulation/quendor/libQuendor.so";
const std::string kBuiltNoEntry =
    vudtest::buildDir() + "/emulation/quendor/libQuendorNoEntry.so";
const char kChildVar[] = "VUD_PFR_CHILD";

bool copyFile(const std::string &from, const std::string &to, mode_t mode) {
    std::ifstream in(from, std::ios::binary);
    std::ofstream out(to, std::ios::binary | std::ios::trunc);
    out << in.rdbuf();
    out.close();
    return in.good() && out.good() && chmod(to.c_str(), mode) == 0;
}

bool loaded(const std::string &path) {
    void *h = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (h != nullptr)
        dlclose(h);
    return h != nullptr;
}

template <typename Fn> Fn control(const char *name) {
    return reinterpret_cast<Fn>(dlsym(PfrLib::instance()->libHandle, name));
}

// Each test gets copies of the recording libraries in a directory of its
// own (root's, mode 0755), so that every load is a fresh one.
class PfrLoaderTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (getuid() != 0 && getenv(kChildVar) == nullptr)
            GTEST_SKIP() << "the ownership checks need the tests to run as root";
        char tmpl[] = "/tmp/vudpfrXXXXXX";
        ASSERT_NE(nullptr, mkdtemp(tmpl));
        dir_ = tmpl;
        ASSERT_EQ(0, chmod(dir_.c_str(), 0755));
        lib_ = dir_ + "/libQuendor.so";
        noEntry_ = dir_ + "/libQuendorNoEntry.so";
        ASSERT_TRUE(copyFile(kBuiltLibrary, lib_, 0755)) << kBuiltLibrary;
        ASSERT_TRUE(copyFile(kBuiltNoEntry, noEntry_, 0755)) << kBuiltNoEntry;
        PfrLib::die();
        pfrSetLibraryPathForTesting(lib_.c_str());
    }
    void TearDown() override {
        if (PfrLib::pInstance != nullptr)
            PfrLib::pInstance->unloadPfrPlugin();
        PfrLib::die();
        pfrSetLibraryPathForTesting(nullptr);
        hsmSetWhoAmI(nullptr);
        if (!dir_.empty())
            system(("rm -rf '" + dir_ + "'").c_str());
    }
    std::string dir_, lib_, noEntry_;
};

TEST_F(PfrLoaderTest, RootDaemonAndRecallCommandLoadIt) {
    struct Case {
        const char *program;
        int32_t mode;
    } cases[] = {{"vudrootd", 1}, {"vudrecall", 0}};
    for (const auto &c : cases) {
        hsmSetWhoAmI(c.program);
        PfrLib *pfr = PfrLib::instance();
        ASSERT_NE(nullptr, pfr->HsmSendPartialR) << c.program;
        ASSERT_NE(nullptr, pfr->libHandle);
        auto reset = control<quendorResetFn>("quendorReset");
        auto setAnswer = control<quendorSetAnswerFn>("quendorSetAnswer");
        auto lastCall = control<quendorLastCallFn>("quendorLastCall");
        ASSERT_TRUE(reset && setAnswer && lastCall);
        reset();

        // The arguments arrive whole: a 64-bit offset and length.
        int64_t offset = (int64_t(1) << 40) + 5;
        uint64_t length = (uint64_t(3) << 33) + 7;
        EXPECT_EQ(0, pfr->HsmSendPartialR("/srv/hsmvol1/big file", offset, length, c.mode));
        char path[256];
        int64_t gotOffset = 0;
        uint64_t gotLength = 0;
        int32_t gotMode = -5;
        ASSERT_EQ(0, lastCall(path, sizeof path, &gotOffset, &gotLength, &gotMode));
        EXPECT_STREQ("/srv/hsmvol1/big file", path);
        EXPECT_EQ(offset, gotOffset);
        EXPECT_EQ(length, gotLength);
        EXPECT_EQ(c.mode, gotMode);
        setAnswer(-1);
        EXPECT_EQ(-1, pfr->HsmSendPartialR("/srv/hsmvol1/f", 0, 1, c.mode));

        // die keeps the library loaded; a new instance gets the same handle.
        void *handle = pfr->libHandle;
        PfrLib::die();
        EXPECT_TRUE(loaded(lib_));
        EXPECT_EQ(handle, PfrLib::instance()->libHandle);
        EXPECT_EQ(0, PfrLib::instance()->unloadPfrPlugin()) << "the close result";
        EXPECT_EQ(nullptr, PfrLib::instance()->HsmSendPartialR);
        EXPECT_EQ(0, PfrLib::instance()->unloadPfrPlugin()) << "nothing left to close";
        PfrLib::die();
    }
}

// The root daemon checks what the caller names and then hands the library
// the path, which it opens again as root: whatever stands there by then, the
// library reads only a regular file, and never waits in an open (a FIFO
// would hold the daemon until a writer came).
TEST_F(PfrLoaderTest, TheLibraryReadsOnlyARegularFileAndNeverWaitsInItsOpen) {
    const std::string file = dir_ + "/file", fifo = dir_ + "/fifo", link = dir_ + "/link";
    ASSERT_TRUE(copyFile(kBuiltNoEntry, file, 0644));
    ASSERT_EQ(0, mkfifo(fifo.c_str(), 0644));
    ASSERT_EQ(0, symlink(file.c_str(), link.c_str()));
    struct Case {
        std::string path;
        int wantErrno; // 0: read
    } cases[] = {{file, 0}, {fifo, EINVAL}, {dir_, EINVAL}, {link, ELOOP}};
    hsmSetWhoAmI("vudrootd");
    ASSERT_NE(nullptr, PfrLib::instance()->HsmSendPartialR);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path);
        // In a child, so that a call that waits can be seen and ended.
        pid_t pid = fork();
        ASSERT_NE(-1, pid);
        if (pid == 0) {
            errno = 0;
            int rc = PfrLib::instance()->HsmSendPartialR(c.path.c_str(), 0, 1, 1);
            _exit(rc == 0 ? 0 : (errno & 0x7f) | 0x80);
        }
        int status = 0;
        pid_t done = 0;
        for (int i = 0; i < 300 && done == 0; ++i) {
            done = waitpid(pid, &status, WNOHANG);
            if (done == 0)
                usleep(10000);
        }
        if (done == 0) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            ADD_FAILURE() << "the call still waited after 3 s";
            continue;
        }
        ASSERT_TRUE(WIFEXITED(status));
        int code = WEXITSTATUS(status);
        EXPECT_EQ(c.wantErrno == 0 ? 0 : (c.wantErrno | 0x80), code);
    }
    PfrLib::die();
}

TEST_F(PfrLoaderTest, OtherProgramsNeverOpenIt) {
    for (const char *program : {"vudmigrate", "brivane", "vudrootdx", "unknown", ""}) {
        hsmSetWhoAmI(program);
        PfrLib *pfr = PfrLib::instance();
        EXPECT_EQ(nullptr, pfr->HsmSendPartialR) << program;
        EXPECT_EQ(nullptr, pfr->libHandle) << program;
        EXPECT_FALSE(loaded(lib_)) << program;
        PfrLib::die();
    }
}

TEST_F(PfrLoaderTest, LibraryWithoutTheEntryPointIsClosedAtOnce) {
    pfrSetLibraryPathForTesting(noEntry_.c_str());
    hsmSetWhoAmI("vudrootd");
    PfrLib *pfr = PfrLib::instance();
    EXPECT_EQ(nullptr, pfr->HsmSendPartialR);
    EXPECT_EQ(nullptr, pfr->libHandle);
    EXPECT_FALSE(loaded(noEntry_));
    EXPECT_EQ(0, pfr->unloadPfrPlugin());
}

TEST_F(PfrLoaderTest, MissingLibraryLeavesTheEntryPointNull) {
    pfrSetLibraryPathForTesting((dir_ + "/absent.so").c_str());
    hsmSetWhoAmI("vudrecall");
    EXPECT_EQ(nullptr, PfrLib::instance()->HsmSendPartialR);
    // Not retried while the instance lives, even once the library is there.
    pfrSetLibraryPathForTesting(lib_.c_str());
    EXPECT_EQ(nullptr, PfrLib::instance()->HsmSendPartialR);
    PfrLib::die();
    EXPECT_NE(nullptr, PfrLib::instance()->HsmSendPartialR) << "a new instance loads it";
}

// A root program opens the library only where no one but root can have put
// or changed it.
TEST_F(PfrLoaderTest, RootProgramsRefuseALibraryOthersCouldWrite) {
    const uid_t other = 65534;
    struct Case {
        const char *name;
        std::string setup; // shell commands; $D is the directory, $L the library
        bool loads;
    } cases[] = {
        {"root's file in root's directory", "", true},
        {"group may write the file", "chmod 0775 $L", false},
        {"anyone may write the file", "chmod 0757 $L", false},
        {"the file belongs to another user", "chown " + std::to_string(other) + " $L", false},
        {"anyone may write the directory", "chmod 0777 $D", false},
        {"a sticky directory open to all", "chmod 1777 $D", true},
        {"the directory belongs to another user", "chown " + std::to_string(other) + " $D",
         false},
        {"a link to a file in an open directory",
         "mkdir $D/open && chmod 0777 $D/open && mv $L $D/open/ && ln -s $D/open/libQuendor.so $L",
         false},
        {"a link to root's file", "mkdir $D/safe && mv $L $D/safe/ && ln -s $D/safe/libQuendor.so $L",
         true},
    };
    for (const auto &c : cases) {
        TearDown();
        SetUp(); // a fresh directory and copies for each case
        std::string cmd = "D='" + dir_ + "'; L='" + lib_ + "'; " + c.setup;
        ASSERT_EQ(0, system(cmd.c_str())) << c.name;
        hsmSetWhoAmI("vudrootd");
        PfrLib *pfr = PfrLib::instance();
        EXPECT_EQ(c.loads, pfr->HsmSendPartialR != nullptr) << c.name;
        EXPECT_EQ(c.loads, pfr->libHandle != nullptr) << c.name;
        if (!c.loads) {
            EXPECT_FALSE(loaded(lib_)) << c.name;
        }
    }
}

// The library search path: unprivileged programs fall back to it, root
// programs never use it.  Both run as a new process of this executable with
// LD_LIBRARY_PATH naming a directory that holds the library, while the
// library's own path is missing.
int runChild(const std::string &mode, const std::string &libDir, uid_t uid) {
    char exe[4096];
    ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n <= 0)
        return -1;
    exe[n] = '\0';
    pid_t pid = fork();
    if (pid == 0) {
        setenv(kChildVar, mode.c_str(), 1);
        setenv("LD_LIBRARY_PATH", libDir.c_str(), 1);
        if (uid != 0 && (setgid(uid) != 0 || setuid(uid) != 0))
            _exit(126);
        int null = open("/dev/null", O_WRONLY);
        dup2(null, STDOUT_FILENO);
        execl(exe, exe, "--gtest_filter=PfrLoaderTest.SearchPathOnlyForUnprivilegedPrograms", nullptr);
        _exit(127);
    }
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status))
        return -1;
    return WEXITSTATUS(status);
}

TEST_F(PfrLoaderTest, SearchPathOnlyForUnprivilegedPrograms) {
    if (const char *mode = getenv(kChildVar)) {
        // The child: the library's own path is missing.
        pfrSetLibraryPathForTesting("/nonexistent/libQuendor.so");
        hsmSetWhoAmI("vudrecall");
        bool found = PfrLib::instance()->HsmSendPartialR != nullptr;
        EXPECT_EQ(strcmp(mode, "user") == 0, found) << mode;
        return;
    }
    EXPECT_EQ(0, runChild("user", dir_, 65534)) << "an unprivileged recall did not find it";
    EXPECT_EQ(0, runChild("root", dir_, 0)) << "a root program took it from the search path";
}

// The fixed path itself, in a private mount namespace with an empty tmpfs
// over the installation directory.
TEST(PfrLoaderFixedPath, LoadsFromTheInstallationDirectory) {
    if (getenv(kChildVar) == nullptr) {
        int rc = vudtest::runIsolatedShowing({"/opt/velmar"}, {{kChildVar, "fixed"}},
                                             "PfrLoaderFixedPath.LoadsFromTheInstallationDirectory");
        if (rc == 125)
            GTEST_SKIP() << "cannot make a private mount namespace here";
        EXPECT_EQ(0, rc);
        return;
    }
    ASSERT_EQ(0, system("mkdir -p /opt/velmar/zim/client/hsm/bin"));
    ASSERT_TRUE(copyFile(kBuiltLibrary, PFR_LIBRARY_PATH, 0755));
    pfrSetLibraryPathForTesting(nullptr);
    PfrLib::die();
    hsmSetWhoAmI("vudrootd");
    ASSERT_NE(nullptr, PfrLib::instance()->HsmSendPartialR);
    // The library works by default: it reads the range of an existing file.
    EXPECT_EQ(0, PfrLib::instance()->HsmSendPartialR(PFR_LIBRARY_PATH, 0, 10, 1));
    EXPECT_TRUE(loaded(PFR_LIBRARY_PATH));
    PfrLib::instance()->unloadPfrPlugin();
    PfrLib::die();
}

} // namespace
