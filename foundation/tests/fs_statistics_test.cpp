// The statistics file in a temporary directory: where it lies, the text of
// its values, loading and dumping, and its lock between real processes and
// between threads.
#include "foundation/fs_statistics.h"

#include "foundation/tests/file_text.h"

#include <gtest/gtest.h>

#include "testing/forked_child.h"

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <memory>
#include <poll.h>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "foundation/guarded_memory.h"
#include "testing/scoped_env.h"
#include "foundation/stanza_file.h"
#include "options/global_options.h"
#include "options/option_object.h"
#include "options/option_table.h"
#include "platform/threads.h"

namespace {

using vudtest::ScopedEnv;

// Runs fsStatsObject against a statistics file in a fresh temporary directory for each test. The
// fixture points VUD_DIR at that directory and clears optionsP, so objects built in a test find
// their file there. Tests put stanza text in place with writeStats or the dump methods, then check
// it through the load methods or byte for byte with slurp. optionsP, the environment and
// statsLockPauseMs are shared by the whole process, so the fixture saves them first and puts them
// back afterwards. Tests that need a second lock owner, another user or thread mode run that part
// in a forked child.
class FsStatisticsTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the chosen name over the X characters, so the template has to be a
        // writable array and not a pointer to a literal.
        char tmpl[] = "/tmp/fs_statistics_test_XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(tmpl));
        dir = tmpl;
        statsPath = dir + "/zimstats.ini";
        lockPath = dir + "/zimstats.lck";
        env = std::make_unique<ScopedEnv>("VUD_DIR", dir.c_str());
        savedOptions = optionsP;
        // The installation directory in the options takes precedence over VUD_DIR, so options left
        // set would lead the tests away from the temporary directory.
        optionsP = nullptr;
        savedPause = statsLockPauseMs;
    }
    void TearDown() override {
        // Runs even after a failed ASSERT has ended the test body. That matters for optionsP,
        // which a test may have left pointing at one of its own local objects.
        statsLockPauseMs = savedPause;
        optionsP = savedOptions;
        env.reset();
        std::filesystem::remove_all(dir);
    }
    void writeStats(const std::string &text) {
        // Replaces the whole file. The stream closes when the function returns, so the text is on
        // disk before the object under test opens it.
        std::ofstream out(statsPath, std::ios::binary | std::ios::trunc);
        out << text;
    }

    std::string dir, statsPath, lockPath;
    std::unique_ptr<ScopedEnv> env;
    clientOptions *savedOptions = nullptr;
    int savedPause = 0;
};

// The callee fills a buffer that must hold STAT_PATH_SIZE bytes; returning a string copies the
// path out before that local buffer goes away.
std::string statsFileOf(fsStatsObject &o) {
    char path[STAT_PATH_SIZE];
    o.getfsStatIniFileName(path);
    return path;
}

using vudtest::Child;
using vudtest::tell;

// Blocks until one byte arrives. End of file and a read error both give 0, so a child waiting here
// also goes on when the other end is closed.
char hear(int fd) {
    char c = 0;
    if (read(fd, &c, 1) != 1)
        return 0;
    return c;
}

// ---------------------------------------------------------------------------
// Where the file lies

TEST_F(FsStatisticsTest, FileLocations) {
    // VUD_DIR without a trailing slash gets one.
    fsStatsObject fromEnv("/home", 5);
    EXPECT_EQ(statsPath, statsFileOf(fromEnv));
    // A dump reports success with 1. It creates both files, and the lock file stays behind after
    // the lock has been released.
    ASSERT_EQ(1, fromEnv.dumpUint32Stat(1, fsStatMaxPath));
    EXPECT_TRUE(std::filesystem::exists(lockPath));
    EXPECT_TRUE(std::filesystem::exists(statsPath));
    {
        ScopedEnv slash("VUD_DIR", (dir + "/").c_str());
        fsStatsObject o("/home", 5);
        EXPECT_EQ(statsPath, statsFileOf(o));
    }

    // The installation directory of the options comes first.
    std::string inst = dir + "/inst";
    ASSERT_TRUE(std::filesystem::create_directory(inst));
    {
        clientOptions opts(ctCLBackup, optionTable, 999, optSharedOptionTable);
        ASSERT_EQ(1, opts.constructed);
        snprintf(opts.dsDir, sizeof opts.dsDir, "%s", inst.c_str());
        // The global now points at an object on this block's stack, so it has to be cleared again
        // before the block ends.
        optionsP = &opts;
        fsStatsObject o("/home", 5);
        EXPECT_EQ(inst + "/zimstats.ini", statsFileOf(o));
        // A write shows that the lock file follows the statistics file into the installation
        // directory and does not stay in VUD_DIR.
        ASSERT_EQ(1, o.dumpUint32Stat(1, fsStatMaxPath));
        EXPECT_TRUE(std::filesystem::exists(inst + "/zimstats.lck"));
        // An empty setting falls back to VUD_DIR.
        opts.dsDir[0] = '\0';
        fsStatsObject o2("/home", 5);
        EXPECT_EQ(statsPath, statsFileOf(o2));
        optionsP = nullptr;
    }

    // Neither: the current directory.
    ScopedEnv none("VUD_DIR", nullptr);
    char old[4096];
    ASSERT_NE(nullptr, getcwd(old, sizeof old));
    // The working directory belongs to the whole process. The name is therefore fetched while inst
    // is current, and the old directory is restored before the comparison.
    ASSERT_EQ(0, chdir(inst.c_str()));
    fsStatsObject o("/home", 5);
    std::string got = statsFileOf(o);
    ASSERT_EQ(0, chdir(old));
    EXPECT_EQ(inst + "/zimstats.ini", got);
}

// ---------------------------------------------------------------------------
// Keys and value text

TEST_F(FsStatisticsTest, KeyTable) {
    // Ties each key number to its name in the file and its value type. The numbers are written out
    // and cast to the enumeration, so reordering the enumerators makes this test fail.
    struct Row {
        int key;
        const char *name;
        statStanzaValueType type;
    } rows[] = {
        {0, "maxPath", statTypeUint32},          {1, "backedUpObjs", statTypeUint32},
        {2, "expiredObjs", statTypeUint32},      {3, "updatedObjs", statTypeUint32},
        {4, "totalLocalFiles", statTypeUint32},  {5, "totalServerFiles", statTypeUint32},
        {6, "totalLocalDirs", statTypeUint32},   {7, "totalServerDirs", statTypeUint32},
        {8, "maxDirDepth", statTypeUint32},      {9, "totalBackupData", statTypeUint64},
        {10, "largestFileSize", statTypeUint64}, {11, "cacheDBSize", statTypeUint64},
        {12, "maxDirCount", statTypeUint32},     {13, "maxDirName", statTypeStrPtr},
    };
    fsStatsObject o("/fs", 3);
    char name[STAT_KEY_NAME_SIZE];
    statStanzaValueType type;
    for (const Row &r : rows) {
        ASSERT_TRUE(o.getStanzaValueInfo(name, &type, static_cast<fsStatStanzaValues>(r.key)));
        EXPECT_STREQ(r.name, name);
        EXPECT_EQ(r.type, type) << r.name;
    }
    // 14 is one past the last key and -1 lies below the first. The lookup must clear both outputs;
    // otherwise name and type would still hold the last row's maxDirName and statTypeStrPtr.
    for (int unknown : {14, -1}) {
        EXPECT_FALSE(o.getStanzaValueInfo(name, &type, static_cast<fsStatStanzaValues>(unknown)));
        EXPECT_STREQ("", name);
        EXPECT_EQ(statTypeNone, type);
    }
}

TEST_F(FsStatisticsTest, ValuesAreWrittenAsText) {
    fsStatsObject o("/home", 5);
    // 32-bit values are written as signed text: 0x80000001 is 2147483649, and less 4294967296 that
    // gives -2147483647. 64-bit values are written unsigned, so 0x8000000000000005 becomes
    // 9223372036854775813. Both must come back unchanged on loading.
    ASSERT_EQ(1, o.dumpUint32Stat(0x80000001u, fsStatMaxPath));
    ASSERT_EQ(1, o.dumpUint64Stat(0x8000000000000005ull, fsStatTotalBackupData));
    ASSERT_EQ(1, o.dumpStrPtrStat("/home/big dir", fsStatMaxDirName));
    // The stanza name is the prefix directly followed by the file system;
    // each key written moves to the first place.
    EXPECT_EQ("[fileSystemStatistics./home]\n"
              "maxDirName=/home/big dir\n"
              "totalBackupData=9223372036854775813\n"
              "maxPath=-2147483647\n",
              slurp(statsPath));
    EXPECT_EQ(0x80000001u, o.loadUint32Stat(fsStatMaxPath));
    EXPECT_EQ(0x8000000000000005ull, o.loadUint64Stat(fsStatTotalBackupData));
    // The returned text belongs to the caller, who releases it with VUD_FREE.
    char *text = o.loadStrPtrStat(fsStatMaxDirName);
    ASSERT_NE(nullptr, text);
    EXPECT_STREQ("/home/big dir", text);
    VUD_FREE(text);
}

TEST_F(FsStatisticsTest, ReadingNumberTexts) {
    // The prefix selects the base for 32-bit values: 0x10 is 16 and 010 is octal 8. -1 wraps to
    // the largest value, reading stops at the first character that is no digit, and leading blanks
    // are skipped.
    struct Case {
        const char *text;
        uint32_t expected;
    } cases[] = {
        {"42", 42},    {"0x10", 16}, {"010", 8}, {"-1", 0xFFFFFFFFu}, {"4294967295", 0xFFFFFFFFu},
        {"12abc", 12}, {"  7", 7},
    };
    fsStatsObject o("/fs", 3);
    for (const Case &c : cases) {
        writeStats(std::string("[fileSystemStatistics./fs]\nmaxPath=") + c.text + "\n");
        EXPECT_EQ(c.expected, o.loadUint32Stat(fsStatMaxPath)) << c.text;
    }
    // 64-bit values are decimal only.
    writeStats("[fileSystemStatistics./fs]\ncacheDBSize=18446744073709551615\n"
               "largestFileSize=0x10\n");
    // The first text is the largest 64-bit value, 2^64 - 1. In the second, decimal reading stops
    // at the x and yields 0, where the 32-bit reader would give 16.
    EXPECT_EQ(18446744073709551615ull, o.loadUint64Stat(fsStatCacheDBSize));
    EXPECT_EQ(0u, o.loadUint64Stat(fsStatLargestFileSize));
}

TEST_F(FsStatisticsTest, SingleKeyErrors) {
    fsStatsObject o("/fs", 3);
    // The value goes in with a valid type and number, so the checks for statTypeNone show that a
    // failed read resets the type and does not leave the caller's own input looking like a result.
    statStanzaValue v;
    v.type = statTypeUint32;
    v.value.u32 = 5;
    // Missing file.
    EXPECT_EQ(104, o.GetStatValueFromIniFile(&v, fsStatMaxPath));
    EXPECT_EQ(statTypeNone, v.type);

    writeStats(
        "[fileSystemStatistics./fs]\nmaxPath=3\nexpiredObjs=\n[fileSystemStatistics./other]\n"
        "backedUpObjs=8\n");
    // A key missing in this stanza (present in another one), an empty value.
    EXPECT_EQ(104, o.GetStatValueFromIniFile(&v, fsStatBackedUpObjs));
    EXPECT_EQ(statTypeNone, v.type);
    EXPECT_EQ(104, o.GetStatValueFromIniFile(&v, fsStatExpiredObjs));
    // The load methods turn a failure into 0, so their callers cannot tell a missing key from a
    // stored zero. GetStatValueFromIniFile keeps the two apart with its return code.
    EXPECT_EQ(0u, o.loadUint32Stat(fsStatBackedUpObjs));
    EXPECT_EQ(-1, o.GetStatValueFromIniFile(&v, static_cast<fsStatStanzaValues>(14)));
    // The type comes from the key, whatever the caller asks for.
    EXPECT_EQ(0u, o.loadUint64Stat(fsStatMaxPath));
    EXPECT_EQ(nullptr, o.loadStrPtrStat(fsStatMaxPath));
    EXPECT_EQ(3u, o.loadUint32Stat(fsStatMaxPath));

    // Taken before a run of refused writes. The comparison at the end proves that none of them
    // changed a single byte of the file.
    const std::string before = slurp(statsPath);
    v.type = statTypeNone;
    EXPECT_EQ(-1, o.SetStatValueInIniFile(&v, fsStatMaxPath));
    v.type = statTypeUint64; // not the key's type
    v.value.u64 = 9;
    EXPECT_EQ(-1, o.SetStatValueInIniFile(&v, fsStatMaxPath));
    v.type = statTypeStrPtr;
    v.value.str = nullptr;
    EXPECT_EQ(-1, o.SetStatValueInIniFile(&v, fsStatMaxDirName));
    v.type = statTypeUint32;
    EXPECT_EQ(-1, o.SetStatValueInIniFile(&v, static_cast<fsStatStanzaValues>(14)));
    // The two layers report in opposite ways: the dump methods return 0 for failure and 1 for
    // success, while SetStatValueInIniFile returns 0 for success and -1 for failure.
    EXPECT_EQ(0, o.dumpStrPtrStat("", fsStatMaxDirName));
    EXPECT_EQ(0, o.dumpStrPtrStat(nullptr, fsStatMaxDirName));
    // A directory name that would make the line too long for the readers.
    EXPECT_EQ(0, o.dumpStrPtrStat(std::string(STANZA_MAX_LINE, 'd').c_str(), fsStatMaxDirName));
    EXPECT_EQ(before, slurp(statsPath));
}

// ---------------------------------------------------------------------------
// Loading and dumping

TEST_F(FsStatisticsTest, DumpAndLoadEveryKey) {
    // A second file system's stanza is there from the start, so the test also shows what a full
    // dump does to its neighbours.
    writeStats("[fileSystemStatistics./other]\nmaxPath=99\n");
    fsStatsObject a("/home", 5);
    a.maxPath = 4096;
    a.backedUpObjs = 1;
    a.expiredObjs = 2;
    a.updatedObjs = 3;
    a.totalLocalFiles = 4;
    a.totalServerFiles = 5;
    a.totalLocalDirs = 6;
    a.totalServerDirs = 7;
    a.maxDirDepth = 8;
    // Above the signed 32-bit range, so it has to survive the trip through signed text: 0xFFFFFFF0
    // is stored as -16 and read back as 4294967280.
    a.maxDirCount = 0xFFFFFFF0u;
    // This value and the next one need more than 32 bits, so a step that narrowed them would show
    // up in the loaded object.
    a.totalBackupData = 1ull << 40;
    a.largestFileSize = 123456789012ull;
    a.cacheDBSize = 77;
    a.maxDirName = "/home/many";
    ASSERT_EQ(0, a.DumpStatsToIniFile());

    fsStatsObject b("/home", 5);
    ASSERT_EQ(0, b.LoadStatsFromIniFile());
    EXPECT_EQ(4096u, b.maxPath);
    EXPECT_EQ(1u, b.backedUpObjs);
    EXPECT_EQ(2u, b.expiredObjs);
    EXPECT_EQ(3u, b.updatedObjs);
    EXPECT_EQ(4u, b.totalLocalFiles);
    EXPECT_EQ(5u, b.totalServerFiles);
    EXPECT_EQ(6u, b.totalLocalDirs);
    EXPECT_EQ(7u, b.totalServerDirs);
    EXPECT_EQ(8u, b.maxDirDepth);
    EXPECT_EQ(0xFFFFFFF0u, b.maxDirCount);
    EXPECT_EQ(1ull << 40, b.totalBackupData);
    EXPECT_EQ(123456789012ull, b.largestFileSize);
    EXPECT_EQ(77u, b.cacheDBSize);
    EXPECT_EQ("/home/many", b.maxDirName);

    // The other file system's stanza is untouched, and ends up first.
    std::string text = slurp(statsPath);
    EXPECT_EQ(
        0u, text.find("[fileSystemStatistics./other]\nmaxPath=99\n[fileSystemStatistics./home]\n"))
        << text;
    // This stanza holds maxPath alone. Loading still succeeds, and fields without a key keep the
    // zero or empty value they had after construction.
    fsStatsObject other("/other", 6);
    ASSERT_EQ(0, other.LoadStatsFromIniFile());
    EXPECT_EQ(99u, other.maxPath);
    EXPECT_EQ(0u, other.backedUpObjs);
    EXPECT_EQ("", other.maxDirName);
}

TEST_F(FsStatisticsTest, ZeroIsDumpedLikeAnyOtherValue) {
    writeStats("[fileSystemStatistics./fs]\nmaxPath=7\ntotalLocalFiles=3\nmaxDirName=/fs/old\n");
    fsStatsObject o("/fs", 3);
    o.maxPath = 0;
    o.totalLocalFiles = 12;
    ASSERT_EQ(0, o.DumpStatsToIniFile());
    std::string text = slurp(statsPath);
    EXPECT_NE(std::string::npos, text.find("\nmaxPath=0\n")) << text;
    EXPECT_EQ(std::string::npos, text.find("maxPath=7")) << text;

    fsStatsObject back("/fs", 3);
    // Preset to differ from the file, so the checks show that a key found there overwrites the
    // field even when its value is 0: 55 has to become 0.
    back.maxPath = 55;
    back.maxDirName = "kept when missing";
    ASSERT_EQ(0, back.LoadStatsFromIniFile());
    EXPECT_EQ(0u, back.maxPath);
    EXPECT_EQ(12u, back.totalLocalFiles);
    // An empty directory name is not written: the stored one stays.
    EXPECT_EQ("/fs/old", back.maxDirName);
}

TEST_F(FsStatisticsTest, LoadOfAMissingFile) {
    fsStatsObject o("/fs", 3);
    // A load that finds no file returns 104 and must leave the fields as they were.
    o.maxPath = 5;
    EXPECT_EQ(104, o.LoadStatsFromIniFile());
    EXPECT_EQ(5u, o.maxPath);
}

TEST_F(FsStatisticsTest, OnlyTheSuperuserLoadsAndDumps) {
    // mkdtemp creates the directory for its owner only. Opening it and the file to other users
    // makes sure the child is turned away by the superuser check and not by file permissions.
    ASSERT_EQ(0, chmod(dir.c_str(), 0755));
    writeStats("[fileSystemStatistics./fs]\nmaxPath=7\n");
    ASSERT_EQ(0, chmod(statsPath.c_str(), 0644));
    const std::string before = slurp(statsPath);
    Child c;
    c.start([&](int, int) {
        // The change of user cannot be undone, which is why it happens in a child. Exit code 80 is
        // kept apart from the numbered check failures so the parent can skip the test where the
        // switch is not permitted.
        if (getuid() == 0 && setuid(65534) != 0)
            return 80;
        fsStatsObject o("/fs", 3);
        if (o.LoadStatsFromIniFile() != 928 || o.maxPath != 0)
            return 1;
        o.maxPath = 9;
        if (o.DumpStatsToIniFile() != 928)
            return 2;
        // With no file the result is 104 even for an unprivileged user, so a missing file is
        // reported ahead of the missing privilege.
        ScopedEnv elsewhere("VUD_DIR", "/nonexistent-stats-dir");
        fsStatsObject missing("/fs", 3);
        if (missing.LoadStatsFromIniFile() != 104)
            return 3;
        return 0;
    });
    int rc = c.finish();
    if (rc == 80)
        GTEST_SKIP() << "cannot switch to an unprivileged user here";
    EXPECT_EQ(0, rc);
    EXPECT_EQ(before, slurp(statsPath));
}

// ---------------------------------------------------------------------------
// Locks

TEST_F(FsStatisticsTest, LockHeldByAnotherProcessMakesKeysFail) {
    writeStats("[fileSystemStatistics./fs]\nmaxPath=7\n");
    const std::string before = slurp(statsPath);
    // An fcntl lock belongs to a process, so the holder has to be a real second process. Waiting
    // for its 'L' ensures the lock is taken before the parent's first attempt.
    Child holder;
    holder.start([&](int in, int out) {
        fsStatsObject o("/fs", 3);
        if (o.LockStatsFile() != 0)
            return 1;
        tell(out, 'L');
        hear(in); // hold until told
        o.UnlockStatsFile();
        return 0;
    });
    ASSERT_EQ('L', holder.receive());

    statsLockPauseMs = 20;
    fsStatsObject o("/fs", 3);
    statStanzaValue v;
    v.type = statTypeUint32;
    v.value.u32 = 8;
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(-1, o.SetStatValueInIniFile(&v, fsStatMaxPath));
    auto waited = std::chrono::steady_clock::now() - start;
    // Five attempts, four pauses between them.
    EXPECT_GE(waited, std::chrono::milliseconds(4 * 20));
    // A lock that cannot be had gives -1 on reading, unlike the 104 for a missing file or key.
    EXPECT_EQ(-1, o.GetStatValueFromIniFile(&v, fsStatMaxPath));
    EXPECT_EQ(statTypeNone, v.type);
    EXPECT_EQ(0u, o.loadUint32Stat(fsStatMaxPath));
    EXPECT_EQ(before, slurp(statsPath));

    // finish waits until the child has ended, so the lock is certainly free when the same write is
    // tried again.
    holder.send('g');
    EXPECT_EQ(0, holder.finish());
    v.type = statTypeUint32;
    v.value.u32 = 8;
    EXPECT_EQ(0, o.SetStatValueInIniFile(&v, fsStatMaxPath));
    EXPECT_EQ(8u, o.loadUint32Stat(fsStatMaxPath));
}

TEST_F(FsStatisticsTest, LockReleasedDuringTheAttemptsIsTaken) {
    Child holder;
    holder.start([&](int, int out) {
        fsStatsObject o("/fs", 3);
        if (o.LockStatsFile() != 0)
            return 1;
        tell(out, 'L');
        usleep(100 * 1000);
        o.UnlockStatsFile();
        return 0;
    });
    ASSERT_EQ('L', holder.receive());
    // With attempts at about 0, 150, 300, 450 and 600 ms and the lock released after about 100 ms,
    // the first attempt fails and a later one gets it.
    statsLockPauseMs = 150; // the attempts span 600 ms
    fsStatsObject o("/fs", 3);
    EXPECT_EQ(1, o.dumpUint32Stat(3, fsStatMaxDirDepth));
    EXPECT_EQ(0, holder.finish());
    EXPECT_EQ(3u, o.loadUint32Stat(fsStatMaxDirDepth));
}

TEST_F(FsStatisticsTest, LockFileThatCannotBeOpenedIsAFailure) {
    // A directory in the lock file's place cannot be opened for writing, not even by the
    // superuser, whom permission bits would not stop.
    ASSERT_TRUE(std::filesystem::create_directory(lockPath));
    statsLockPauseMs = 1;
    fsStatsObject o("/fs", 3);
    EXPECT_EQ(0, o.dumpUint32Stat(3, fsStatMaxPath));
    // No statistics file has appeared, so nothing is written before the lock is held.
    EXPECT_FALSE(std::filesystem::exists(statsPath));
    writeStats("[fileSystemStatistics./fs]\nmaxPath=7\n");
    statStanzaValue v;
    EXPECT_EQ(-1, o.GetStatValueFromIniFile(&v, fsStatMaxPath));

    // Nor is a lock file reached through a symbolic link.
    std::filesystem::remove(lockPath);
    std::string target = dir + "/elsewhere";
    // The link's target does not exist. An open that followed the link and created the file would
    // make it appear, so its absence afterwards shows the link was refused.
    std::filesystem::create_symlink(target, lockPath);
    EXPECT_EQ(-1, o.GetStatValueFromIniFile(&v, fsStatMaxPath));
    EXPECT_FALSE(std::filesystem::exists(target));
}

// Threads of one process: the fcntl lock does not keep them apart, the
// statistics mutex does.  Each thread keeps rewriting its own stanza of the
// shared file; a rewrite built on a stale copy would lose another's stanza.
TEST_F(FsStatisticsTest, ThreadsOfOneProcessDoNotLoseUpdates) {
    Child c;
    c.start([&](int, int) {
        // Thread mode and the statistics mutex are state of the whole process, so the test runs in
        // a child. The mode is switched on before statsGlobalInit and before any thread starts.
        psSetThreadMode(1);
        statsGlobalInit();
        constexpr int THREADS = 4, ROUNDS = 8;
        std::vector<std::thread> threads;
        for (int t = 0; t < THREADS; t++)
            threads.emplace_back([t] {
                std::string fs = "/fs" + std::to_string(t);
                fsStatsObject o(fs.c_str(), fs.size());
                for (int r = 1; r <= ROUNDS; r++)
                    o.dumpUint32Stat(r, fsStatMaxPath);
            });
        for (auto &th : threads)
            th.join();
        // Each thread's last write was 8, so any other value means its stanza was lost or
        // overwritten. The number of such stanzas becomes the child's exit code.
        int bad = 0;
        for (int t = 0; t < THREADS; t++) {
            std::string fs = "/fs" + std::to_string(t);
            fsStatsObject o(fs.c_str(), fs.size());
            if (o.loadUint32Stat(fsStatMaxPath) != ROUNDS)
                bad++;
        }
        statsGlobalDestroy();
        return bad;
    });
    EXPECT_EQ(0, c.finish());
}

} // namespace
