// The automigration and scout progress records as a reader outside this
// system sees them: Python's struct on the written files.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "hsm/monitor/automig_progress.h"
#include "hsm/monitor/scout_progress.h"
#include "testing/child_run.h"

namespace {

// Each test gets its own directory under /tmp, has a progress object export its record into the
// .Tarnwell subdirectory, and checks the bytes through python3 or the file through stat. The
// progress objects are locals that export once more when destroyed, so several tests close an
// inner block to see that last write. TearDown runs after the test body's locals are gone and so
// also removes what the destructors wrote.
class ProgressDir : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp fills in the X's in place, so this must be a writable array; fs_ then keeps the
        // finished name.
        char tmpl[] = "/tmp/progressXXXXXX";
        ASSERT_NE(nullptr, mkdtemp(tmpl));
        fs_ = tmpl;
        ASSERT_EQ(0, mkdir((fs_ + "/.Tarnwell").c_str(), 0755));
    }
    // Files go first, then the inner directory, then the outer, as rmdir takes only empty
    // directories. Results are not checked because some tests leave no record behind.
    void TearDown() override {
        unlink(automig().c_str());
        unlink(scout().c_str());
        rmdir((fs_ + "/.Tarnwell").c_str());
        rmdir(fs_.c_str());
    }
    std::string automig() const { return fs_ + "/.Tarnwell/progress.automig"; }
    std::string scout() const { return fs_ + "/.Tarnwell/progress.scout"; }

    // The fields as Python unpacks them, comma-separated.
    static std::string unpack(const std::string &path, const char *format) {
        // The length is printed before unpacking, so a wrong size shows in the output.
        // struct.unpack raises unless the format covers the data exactly, and "<" means
        // little-endian without padding.
        std::string script = std::string("import sys,struct\nb=open(sys.argv[1],'rb').read()\n"
                                         "print(len(b));print(','.join(str(v) for v in "
                                         "struct.unpack('") +
                             format + "',b)))\n";
        std::string out;
        // EXPECT rather than ASSERT, since ASSERT can only be used in functions returning void.
        EXPECT_EQ(0, vudtest::runCaptured({"python3", "-c", script, path}, &out)) << out;
        return out;
    }
    // Gives 0 when stat fails, so a missing file cannot pass for mode 0200.
    static unsigned mode(const std::string &path) {
        struct stat st{};
        if (stat(path.c_str(), &st) != 0)
            return 0;
        return st.st_mode & 07777;
    }

    std::string fs_;
};

TEST_F(ProgressDir, AutomigRecordUnpacksAndEndsWithPidZeroAndResult) {
    {
        HsmSetAutomigProgress p(5);
        p.setPid(4242);
        p.setMigAvailable(3);
        p.setMigWorking(2);
        p.setMigratedFiles();
        p.setMigratedFiles();
        p.setPreMigratedFiles();
        p.setMigratedSpace(1000);
        p.setMigratedSpace(24);
        p.setPreMigratedSpace(1LL << 40);
        p.setCurrentThreshold(85);
        p.setCurrentPreMigPercentage(7);
        p.setStartTime(1700000000);
        p.setUpdateTime(1700000005);
        p.setAutomigResult(100);
        ASSERT_EQ(0, p.Export(fs_.c_str(), 1));
        // 3i4q6i is 12 + 32 + 24 = 68 bytes. The file and space setters add up: two
        // setMigratedFiles calls give 2, and 1000 + 24 gives 1024. 1LL << 40 needs one of the
        // 64-bit fields.
        EXPECT_EQ("68\n4242,3,2,2,1,1024,1099511627776,85,7,0,1700000000,1700000005,100\n",
                  unpack(automig(), "<3i4q6i"));
        // Owner write only: the python3 reader above needs the privilege to override file
        // permissions, such as root has.
        EXPECT_EQ(0200u, mode(automig()));
    }
    // The destructor exports under the name last given, with pid 0.
    EXPECT_EQ("68\n0,3,2,2,1,1024,1099511627776,85,7,0,1700000000,1700000005,100\n",
              unpack(automig(), "<3i4q6i"));
}

TEST_F(ProgressDir, ExportIntervalAndForce) {
    HsmSetAutomigProgress p(5);
    p.setPid(1);
    ASSERT_EQ(0, p.Export(fs_.c_str(), 0)); // the first one is due
    p.setPid(2);
    ASSERT_EQ(0, p.Export(fs_.c_str(), 0)); // not due: not written
    // A skipped export also returns 0, so only the file tells. The comma in the prefix ends the
    // pid field, so 10 would not match 1.
    EXPECT_EQ(0, unpack(automig(), "<3i4q6i").find("68\n1,"));
    ASSERT_EQ(0, p.Export(fs_.c_str(), 1)); // forced
    EXPECT_EQ(0, unpack(automig(), "<3i4q6i").find("68\n2,"));

    // With interval -1 even the first unforced export writes nothing, so the file still holds pid
    // 2 from p.
    HsmSetAutomigProgress never(-1);
    never.setPid(9);
    ASSERT_EQ(0, never.Export(fs_.c_str(), 0));
    EXPECT_EQ(0, unpack(automig(), "<3i4q6i").find("68\n2,"));
    never.setPid(2); // its destructor writes the same fields as above
}

TEST_F(ProgressDir, RecordInEnospcIsNeverWritten) {
    {
        HsmSetAutomigProgress p(5);
        p.setPid(7);
        p.setInENOSPC(true);
        EXPECT_EQ(0, p.Export(fs_.c_str(), 1));
    }
    // Checked after the block, so it covers both the forced export and the one in the destructor.
    EXPECT_NE(0, access(automig().c_str(), F_OK));
}

TEST_F(ProgressDir, RecordWithoutNameIsNotWritten) {
    HsmSetAutomigProgress p;
    EXPECT_EQ(-1, p.Export("", 1));
    EXPECT_EQ(-1, p.Export(nullptr, 1));
    HsmSetScoutProgress s("");
    EXPECT_EQ(-1, s.Export(1));
}

TEST_F(ProgressDir, LinkInPlaceOfTheFileIsRefused) {
    std::string victim = fs_ + "/victim";
    // A failed creat gives -1, which close rejects, so this one assertion covers both calls.
    ASSERT_EQ(0, close(creat(victim.c_str(), 0644)));
    ASSERT_EQ(0, symlink(victim.c_str(), automig().c_str()));
    HsmSetAutomigProgress p;
    EXPECT_EQ(-1, p.Export(fs_.c_str(), 1));
    struct stat st{};
    ASSERT_EQ(0, stat(victim.c_str(), &st));
    // Still empty: nothing was written through the link.
    EXPECT_EQ(0, st.st_size);
    // TearDown does not know this name, and its rmdir would fail on a directory that still holds
    // it.
    unlink(victim.c_str());
}

TEST_F(ProgressDir, LongerOldFileKeepsItsTail) {
    std::string old(100, 'x');
    FILE *f = fopen(automig().c_str(), "w");
    ASSERT_NE(nullptr, f);
    fwrite(old.data(), 1, old.size(), f);
    fclose(f);
    HsmSetAutomigProgress p;
    p.setPid(3);
    ASSERT_EQ(0, p.Export(fs_.c_str(), 1));
    struct stat st{};
    ASSERT_EQ(0, stat(automig().c_str(), &st));
    // The 68-byte record overwrites the start and the last 32 old bytes stay. unpack() would fail
    // here, as it wants the exact length.
    EXPECT_EQ(100, st.st_size);
    p.setPid(3);
}

TEST_F(ProgressDir, ScoutRecordLayout) {
    // Longer than the 4096-byte field, to show the cut to 4095 characters and a NUL.
    std::string start(5000, 's');
    {
        HsmSetScoutProgress s(fs_.c_str(), 0);
        s.setMasterPid(11);
        s.setPid(12);
        s.setScanImprovement(13);
        s.setScanTime(14);
        s.setScanMode(15);
        s.setScanStartLocation(start.c_str());
        s.setScanCurrentLocation("/srv/hsmvol1/dir");
        s.setCandidatesOld(21);
        s.setCandidatesFound(22);
        s.setCandidatesNew(23);
        s.addFileScanned();
        s.addFileScanned();
        s.addFileTooSmall();
        s.addFileExcluded();
        s.addFileIsLink();
        s.addFileSkippedOther();
        s.addDirScanned();
        s.setLoopCount(31);
        s.setStartTime(32);
        s.setUpdateTime(33);
        ASSERT_EQ(0, s.Export(1));
        // The two locations as their text lengths.
        std::string script =
            "import sys,struct\nb=open(sys.argv[1],'rb').read()\n"
            "v=list(struct.unpack('<5i4096s4096s9q3i',b))\n"
            "v[5]=len(v[5].split(b'\\0')[0]);v[6]=len(v[6].split(b'\\0')[0])\n"
            "print(len(b));print(','.join(str(x) for x in v))\n";
        std::string out;
        ASSERT_EQ(0, vudtest::runCaptured({"python3", "-c", script, scout()}, &out)) << out;
        // 20 + 2 * 4096 + 72 + 12 = 8296 bytes. The second location is 16 characters long, and the
        // 2 counts the two addFileScanned calls.
        EXPECT_EQ("8296\n11,12,13,14,15,4095,16,21,22,23,2,1,1,1,1,1,31,32,33\n", out);
        EXPECT_EQ(0200u, mode(scout()));
    }
    // The destructor: pid 0 and a fresh update time.
    std::string out = unpack(scout(), "<5i8192x9q3i");
    // The master pid 11 stays and only the pid after it becomes 0. The format's 8192x skips both
    // locations.
    EXPECT_EQ(0, out.find("8296\n11,0,13,")) << out;
    EXPECT_EQ(std::string::npos, out.find(",31,32,33\n")) << out;
}

TEST_F(ProgressDir, ScoutNameKeeps1023Characters) {
    std::string name(1100, 'n');
    HsmSetScoutProgress s(name.c_str());
    EXPECT_EQ(1023u, strlen(s.getName()));
    EXPECT_EQ(0, memcmp(name.data(), s.getName(), 1023));
}

} // namespace
