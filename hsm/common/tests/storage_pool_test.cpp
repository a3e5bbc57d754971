// Storage pools over the emulated cluster library (libvrex.so of the build,
// loaded first by its path so that the product's dlopen of "libvrex.so"
// finds it by its name), its pool configuration in a file of the test's
// own; a run without the library (the test executable started again without
// loading it); the pool of a file from the DMAPI layer's in-process mode.
#include "hsm/common/storage_pool.h"
#include "hsm/common/managed_storage_pool.h"
#include "hsm/common/mounted_fs.h"
#include "hsm/common/space_utils.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "emulation/vrex/vrex.h"
#include "testing/build_paths.h"
#include "messages/message_catalogue.h"
#include "testing/captured_output.h"
#include "testing/test_catalogue.h"
#include "testing/dmapi_hooks/dmemu.h"
#include "testing/scoped_env.h"

namespace {

namespace fs = std::filesystem;

const char *kNoLibraryVar = "VUD_POOLS_WITHOUT_LIBRARY";

// The build's library, loaded once into the process (never for the run
// without it).
bool loadEmulatedLibrary() {
    static void *lib =
        dlopen(vudtest::buildPath("/emulation/vrex/libvrex.so").c_str(), RTLD_NOW | RTLD_GLOBAL);
    return lib != nullptr;
}

// A file system (a scratch directory) with its pool configuration.
class Pools : public ::testing::Test {
protected:
    static void SetUpTestSuite() { vudtest::openProductCatalogue(); }
    static void TearDownTestSuite() {
        nlterm();
        destroyNlsGlobalObject();
    }
    void SetUp() override {
        if (getenv(kNoLibraryVar) != nullptr)
            GTEST_SKIP() << "the run without the library";
        ASSERT_TRUE(loadEmulatedLibrary()) << dlerror();
        char d[] = "/tmp/vudpoolsXXXXXX";
        ASSERT_NE(nullptr, mkdtemp(d));
        dir = d;
        fs::create_directories(dir + "/fs/.Tarnwell");
        fsPath = dir + "/fs";
        config = dir + "/vrexpools.conf";
        env = std::make_unique<vudtest::ScopedEnv>(VREX_POOL_CONFIG_ENV, config.c_str());
    }
    void TearDown() override {
        env.reset();
        if (!dir.empty())
            fs::remove_all(dir);
    }
    // Lines "<id> <name> <total> <free> <available> [<block size>]" of this
    // file system.
    void pools(const std::vector<std::string> &lines) {
        std::ofstream out(config);
        out << "# test pools\n";
        for (const std::string &l : lines)
            out << fsPath << " " << l << "\n";
    }
    std::string thrown(const std::function<void()> &f) {
        try {
            f();
        } catch (const cTextException &e) {
            return e.what();
        }
        return "(nothing thrown)";
    }

    std::string dir, fsPath, config;
    std::unique_ptr<vudtest::ScopedEnv> env;
};

TEST_F(Pools, FirstFullPool) {
    struct Case {
        std::vector<std::string> lines;
        unsigned expected;
    } cases[] = {
        // The fewest available blocks; the earlier pool on a tie.
        {{"0 system 1000 600 500", "1 data 1000 200 100", "2 more 1000 200 100"}, 1},
        // A pool without free blocks is full and wins at once, though later.
        {{"0 system 1000 600 500", "1 data 1000 200 100", "2 more 1000 0 100"}, 2},
        // So is one without available blocks.
        {{"0 system 1000 600 500", "1 data 1000 50 0", "2 more 1000 0 0"}, 1},
        {{"0 system 1000 600 500", "7 data 1000 900 700"}, 0},
    };
    for (const Case &c : cases) {
        pools(c.lines);
        unsigned id = 99;
        StoragePoolUtil::getFirstFullStoragePool(fsPath, id);
        EXPECT_EQ(c.expected, id) << c.lines[1];
    }
}

TEST_F(Pools, ListingNamesAndFigures) {
    pools({"0 system 1000 600 500", "4 Data 5000000000 4294967297 10 8192", "2 cold 30 20 10"});
    std::vector<unsigned> ids = {77};
    StoragePoolUtil::getStoragePoolIds(fsPath, ids);
    EXPECT_EQ((std::vector<unsigned>{0, 2, 4}), ids);

    unsigned id = 99;
    EXPECT_TRUE(StoragePoolUtil::getStoragePoolIdByName(fsPath, "cold", id));
    EXPECT_EQ(2u, id);
    id = 99;
    EXPECT_FALSE(StoragePoolUtil::getStoragePoolIdByName(fsPath, "data", id));
    EXPECT_FALSE(StoragePoolUtil::getStoragePoolIdByName(fsPath, "Dat", id));
    EXPECT_EQ(99u, id);
    EXPECT_TRUE(StoragePoolUtil::getStoragePoolIdByName(fsPath, "Data", id));
    EXPECT_EQ(4u, id);

    StoragePool data(fsPath, 4);
    EXPECT_EQ("Data", data.getName());
    EXPECT_EQ(8192, data.getBlocksize());
    EXPECT_EQ(5000000000ull, data.getTotalBlocks());
    EXPECT_EQ(4294967297ull, data.getFreeBlocks());
    EXPECT_TRUE(StoragePoolUtil::isStoragePoolIdValid(fsPath, 2));
    EXPECT_FALSE(StoragePoolUtil::isStoragePoolIdValid(fsPath, 3));
    EXPECT_EQ("Could not get VREX storage pool name", thrown([&] { StoragePool(fsPath, 3); }));

    // The record keeps only the low 32 bits of the pool's counts; the
    // fragment size and free files come from the file system.
    hsmFsStat st = {};
    ASSERT_EQ(0, HsmGetPoolStat(const_cast<char *>(fsPath.c_str()), &st, 4));
    EXPECT_EQ(8192u, st.blockSize);
    EXPECT_EQ(5000000000ull & 0xFFFFFFFFull, st.totalBlocks);
    EXPECT_EQ(1u, st.freeBlocks);
    EXPECT_EQ(10u, st.availBlocks);
    struct statvfs vfs;
    ASSERT_EQ(0, statvfs(fsPath.c_str(), &vfs));
    EXPECT_EQ(vfs.f_frsize, st.fragmentSize);
    EXPECT_EQ(-1, HsmGetPoolStat(const_cast<char *>(fsPath.c_str()), &st, 3));
    EXPECT_EQ(-1, HsmGetPoolStat(nullptr, &st, 0));
    EXPECT_EQ(-1, HsmGetPoolStat(const_cast<char *>((dir + "/missing").c_str()), &st, 0));

    // A pool removed after the object was made.
    pools({"0 system 1000 600 500"});
    EXPECT_EQ(strerror(ENOENT), thrown([&] { data.getTotalBlocks(); }));
}

TEST_F(Pools, PoolZeroIsTheWholeFileSystem) {
    // No configuration line: pool 0 alone, with the file system's figures.
    pools({});
    std::vector<unsigned> ids;
    StoragePoolUtil::getStoragePoolIds(fsPath, ids);
    EXPECT_EQ((std::vector<unsigned>{0}), ids);
    StoragePool system(fsPath, 0);
    EXPECT_EQ("system", system.getName());
    struct statvfs vfs;
    ASSERT_EQ(0, statvfs(fsPath.c_str(), &vfs));
    vrex_statfspool_s r;
    system.getStat(r);
    EXPECT_EQ((int64_t)vfs.f_blocks, r.f_blocks);
    EXPECT_EQ((int32_t)vfs.f_frsize, r.f_bsize);
    EXPECT_EQ(0u, r.f_poolid);
}

TEST_F(Pools, ManagedPoolThresholds) {
    pools({"0 system 1000 333 333", "1 data 1000 333 300", "2 full 1000 0 0",
           "3 empty 1000 1000 1000", "4 none 0 0 0"});
    HsmFsEntry entry;
    entry.m_fsName = fsPath;
    entry.m_hwm = 90;
    entry.m_lwm = 80;
    entry.m_premigPercent = HsmFsEntry::DEFAULT_PREMIG_PERCENT;
    struct Case {
        unsigned pool;
        int expected;
    } cases[] = {{0, 67}, {1, 69}, {2, 100}, {3, 0}, {4, 100}};
    for (const Case &c : cases) {
        ManagedStoragePool pool(entry, c.pool);
        EXPECT_EQ(c.expected, pool.currentThreshold()) << "pool " << c.pool;
    }

    struct Premig {
        int hwm, lwm, premig, expected;
    } premigs[] = {{90, 80, -1, 10}, {90, 30, -1, 30}, {90, 45, -1, 45}, {90, 80, 5, 5}};
    for (const Premig &p : premigs) {
        entry.m_hwm = p.hwm;
        entry.m_lwm = p.lwm;
        entry.m_premigPercent = p.premig;
        ManagedStoragePool pool(entry, 0);
        EXPECT_EQ(p.expected, pool.getPremigThreshold());
        EXPECT_EQ(p.hwm, pool.getHighThreshold());
        EXPECT_EQ(p.lwm, pool.getLowThreshold());
    }
    // The entry is a copy: a later change is not seen.
    entry.m_hwm = 90;
    ManagedStoragePool pool(entry, 1);
    entry.m_hwm = 10;
    EXPECT_EQ(90, pool.getHighThreshold());
    ManagedStoragePool copy = pool;
    EXPECT_EQ(1u, copy.getId());
    EXPECT_EQ(fsPath, copy.getFsConfig().m_fsName);

    // A pool whose figures can no longer be read: -1 and message 9126.
    pools({"0 system 1000 333 333"});
    std::string out = vudtest::messagesOf([&] { EXPECT_EQ(-1, pool.currentThreshold()); });
    EXPECT_NE(std::string::npos, out.find("QRM9126E")) << out;
}

TEST_F(Pools, ConfigurationLinesThatDoNotParseAreSkipped) {
    std::ofstream(config) << fsPath << " 1 good 10 5 5\n"
                          << fsPath << " x bad 10 5 5\n"
                          << fsPath << " 2 bad 10 -5 5\n"
                          << fsPath << " 3 bad 10 5\n"
                          << "relative 4 bad 10 5 5\n"
                          << fsPath << " 5 bad 10 5 5 0\n"
                          << fsPath << "/sub 6 other 10 5 5\n";
    std::vector<unsigned> ids;
    StoragePoolUtil::getStoragePoolIds(fsPath, ids);
    EXPECT_EQ((std::vector<unsigned>{0, 1}), ids);
    // A path below the file system belongs to it; the longest mount point
    // wins.
    fs::create_directories(fsPath + "/sub/dir");
    StoragePoolUtil::getStoragePoolIds(fsPath + "/sub/dir", ids);
    EXPECT_EQ((std::vector<unsigned>{0, 6}), ids);
}

// ---------------------------------------------------------------------------
// The pool of a file

class FilePools : public Pools {
protected:
    void SetUp() override {
        Pools::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        if (geteuid() != 0)
            GTEST_SKIP() << "needs root: DMAPI handles are opened with open_by_handle_at";
        dmemu_set_mode(DMEMU_INPROCESS);
        dm_fsid_t fsid = 0;
        fs::create_directories(dir + "/store");
        ASSERT_EQ(0, dmemu_enable_fs(fsPath.c_str(), (dir + "/store").c_str(), 0, 0, &fsid))
            << strerror(errno);
        facade = XDSMAPI::getXDSMAPI();
        ASSERT_EQ(1, facade->initService());
        facade->setSID(0);
        file = fsPath + "/f";
        std::ofstream(file) << "data";
        std::ofstream(fsPath + "/.Tarnwell/status") << std::string(64, '\0');
    }
    void TearDown() override {
        if (facade != nullptr) {
            if (facade->getSID() != 0)
                facade->destroySession(facade->getSID(), 1);
            facade->setSID(0);
            dmemu_reset();
        }
        Pools::TearDown();
    }
    void setPool(const std::string &path, unsigned pool) {
        xdsm_handle_t h;
        handleInit(&h);
        ASSERT_EQ(1, handleSetWithPath(&h, path.c_str()));
        ASSERT_EQ(0, dmemu_set_poolid(h.hanp, h.hlen, pool));
        handleFree(&h);
    }
    XDSMAPI *facade = nullptr;
    std::string file;
};

TEST_F(FilePools, PoolOfAFileAndOfTheHiddenDirectory) {
    pools({"0 system 1000 600 500 4096", "3 data 1000 200 100 4096"});
    // No session in the process: the lookup makes none.
    EXPECT_EQ("StoragePoolUtil::getFilePoolId: ERROR -> No dmapi session available!\n",
              thrown([&] { StoragePoolUtil::getFilePoolId(file, 0); }));
    EXPECT_EQ(0u, facade->getSID());
    EXPECT_EQ("Could not create a dmapi handle for file path",
              thrown([&] { StoragePoolUtil::getFilePoolId(fsPath + "/missing", 0); }));

    StoragePool data(fsPath, 3);
    // contains makes a session of its own; a copy does not end it.
    EXPECT_FALSE(data.contains(file));
    dm_sessid_t sid = facade->getSID();
    ASSERT_NE(0u, sid);
    { StoragePool copy = data; }
    EXPECT_EQ(sid, facade->getSID());

    EXPECT_EQ(0u, StoragePoolUtil::getFilePoolId(file, 0));
    setPool(file, 3);
    EXPECT_EQ(3u, StoragePoolUtil::getFilePoolId(file, sid));
    EXPECT_TRUE(data.contains(file));
    EXPECT_EQ("StoragePoolUtil::getFilePoolId: ERROR -> DMAPI file handle is invalid.", thrown([&] {
                  xdsm_handle_t none;
                  handleInit(&none);
                  StoragePoolUtil::getFilePoolId(none, sid);
              }));
    EXPECT_EQ("DMAPI file handle invalid.", thrown([&] {
                  xdsm_handle_t none;
                  handleInit(&none);
                  data.contains(none);
              }));

    // The hidden directory's pool is its status file's; its free bytes are
    // that pool's.
    EXPECT_EQ(0u, StoragePoolUtil::getDotTarnwellPool(fsPath));
    EXPECT_EQ(600ull * 4096, getFreeDotTarnwellSize(fsPath.c_str()));
    setPool(fsPath + "/.Tarnwell/status", 3);
    EXPECT_EQ(3u, StoragePoolUtil::getDotTarnwellPool(fsPath));
    EXPECT_EQ(200ull * 4096, getFreeDotTarnwellSize(fsPath.c_str()));
    // Without a session the pool cannot be found: 0.
    facade->destroySession(sid, 1);
    facade->setSID(0);
    EXPECT_EQ(0u, getFreeDotTarnwellSize(fsPath.c_str()));
}

// ---------------------------------------------------------------------------
// Without the library

TEST(PoolsWithoutLibrary, EveryCallFailsAsTheLibrarysAbsence) {
    if (getenv(kNoLibraryVar) == nullptr) {
        char exe[4096];
        ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
        ASSERT_GT(n, 0);
        exe[n] = '\0';
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            setenv(kNoLibraryVar, "1", 1);
            unsetenv("LD_LIBRARY_PATH");
            execl(exe, exe, "--gtest_filter=PoolsWithoutLibrary.*", (char *)nullptr);
            _exit(127);
        }
        int status = 0;
        ASSERT_EQ(pid, waitpid(pid, &status, 0));
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(0, WEXITSTATUS(status));
        return;
    }
    // This process never loaded the library, and no library of that name is
    // installed.
    ASSERT_EQ(nullptr, dlopen("libvrex.so", RTLD_NOW | RTLD_NOLOAD));
    VrexStoragePoolFunctions *fns = VrexStoragePoolFunctions::getVrexStoragePoolFunctions();
    EXPECT_FALSE(fns->isLoaded());
    try {
        StoragePool pool("/", 0);
        ADD_FAILURE() << "a pool was made without the library";
    } catch (const cTextException &e) {
        EXPECT_STREQ("Could not get VREX storage pool name", e.what());
    }
    std::vector<unsigned> ids;
    try {
        StoragePoolUtil::getStoragePoolIds("/", ids);
        ADD_FAILURE() << "pools listed without the library";
    } catch (const cTextException &e) {
        EXPECT_STREQ(strerror(EINVAL), e.what());
    }
    errno = 0;
    char name[16];
    EXPECT_EQ(-1, fns->Vrex_getpoolname("/", 0, name, sizeof name));
    EXPECT_EQ(ENOSYS, errno);
    hsmFsStat st = {};
    EXPECT_EQ(-1, HsmGetPoolStat(const_cast<char *>("/"), &st, 0));
}

} // namespace
