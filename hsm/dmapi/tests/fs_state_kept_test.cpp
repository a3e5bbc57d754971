// The migration states kept for the prepares: what a lookup finds and what
// makes it read them again.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "hsm/dmapi/dmi_state_file.h"
#include "hsm/dmapi/fs_state_kept.h"

namespace {

// The tests set this by hand and testClock hands it to the code under test, so an answer can age
// past the bound without any waiting.
int64_t gNow = 0;
int64_t testClock() { return gNow; }

fsmState stateWith(uint8_t flags, uint32_t time) {
    fsmState s{};
    s.flags = flags;
    s.time = time;
    return s;
}

class FsStateKept : public ::testing::Test {
protected:
    // Resets the time but drops no kept answers: a test that needs an empty start has to call
    // dmiForgetFsStates itself.
    void SetUp() override {
        gNow = 0;
        dmiSetFsStateClock(testClock);
    }
    void TearDown() override { dmiSetFsStateClock(nullptr); }
};

TEST_F(FsStateKept, AKeptAnswerServesTheSameFileSystemAndSessionWithinTheBoundOnly) {
    struct Case {
        const char *what;
        uint64_t sid;
        const char *fs;
        // Offset in milliseconds from the moment the answer was kept; negative means the clock
        // went back.
        int64_t at;
        bool forget; // every kept answer dropped before the lookup
        bool found;
    } cases[] = {
        {"just read", 7, "/mnt/a", 0, false, true},
        {"the last moment of the bound", 7, "/mnt/a", DMI_FS_STATE_KEPT_MS - 1, false, true},
        {"the bound reached", 7, "/mnt/a", DMI_FS_STATE_KEPT_MS, false, false},
        {"long after", 7, "/mnt/a", 60 * DMI_FS_STATE_KEPT_MS, false, false},
        {"a clock gone back", 7, "/mnt/a", -1, false, false},
        {"another file system", 7, "/mnt/b", 0, false, false},
        {"a file system whose name begins the same", 7, "/mnt/a2", 0, false, false},
        {"another session", 8, "/mnt/a", 0, false, false},
        {"a change made by this process", 7, "/mnt/a", 0, true, false},
        {"no file system", 7, nullptr, 0, false, false},
    };
    // The two states differ in flags and in time, so a lookup that swapped its two outputs would
    // fail the comparisons below.
    const fsmState fs = stateWith(FSM_MIGRATION_ENABLED | FSM_RECALL_ENABLED, 11);
    const fsmState global = stateWith(FSM_RECALL_ENABLED, 12);
    for (const Case &c : cases) {
        // Without this, an answer kept for the previous case could still be there for this one.
        dmiForgetFsStates();
        // Starting at 1000 leaves room below: the case with -1 looks up at 999, before the answer
        // was kept.
        gNow = 1000;
        dmiKeepFsStates(7, "/mnt/a", fs, global);
        if (c.forget)
            dmiForgetFsStates();
        gNow = 1000 + c.at;
        // A filler in both outputs, so that a miss can be told to have left gotFs alone.
        fsmState gotFs = stateWith(0xEE, 0), gotGlobal = stateWith(0xEE, 0);
        EXPECT_EQ(c.found, dmiKeptFsStates(c.sid, c.fs, &gotFs, &gotGlobal)) << c.what;
        if (c.found) {
            EXPECT_EQ(fs.flags, gotFs.flags) << c.what;
            EXPECT_EQ(fs.time, gotFs.time) << c.what;
            EXPECT_EQ(global.flags, gotGlobal.flags) << c.what;
        } else {
            EXPECT_EQ(0xEE, gotFs.flags) << c.what << ": nothing is written without an answer";
        }
    }
}

TEST_F(FsStateKept, AnAnswerReadAgainStartsTheBoundAgainAndAnOldOneStaysGone) {
    dmiKeepFsStates(7, "/mnt/a", stateWith(FSM_MIGRATION_ENABLED, 1), stateWith(0, 1));
    gNow = DMI_FS_STATE_KEPT_MS; // too old: dropped
    fsmState fs{}, global{};
    EXPECT_FALSE(dmiKeptFsStates(7, "/mnt/a", &fs, &global));
    // Back at the moment of keeping, the answer's age would be 0 and within the bound again, so
    // only its removal by the lookup above explains a miss.
    gNow = 0;
    EXPECT_FALSE(dmiKeptFsStates(7, "/mnt/a", &fs, &global)) << "a dropped answer came back";
    // Read again (now deactivated) at 1500: kept to 2499.
    gNow = 1500;
    dmiKeepFsStates(7, "/mnt/a", stateWith(0, 2), stateWith(0, 2));
    gNow = 1500 + DMI_FS_STATE_KEPT_MS - 1;
    ASSERT_TRUE(dmiKeptFsStates(7, "/mnt/a", &fs, &global));
    EXPECT_EQ(0, fs.flags & FSM_MIGRATION_ENABLED);
    // Each file system keeps its own answer.
    dmiKeepFsStates(7, "/mnt/b", stateWith(FSM_MIGRATION_ENABLED, 3), stateWith(0, 3));
    // Same session and same moment for both lookups; the times 2 and 3 show which file system's
    // answer came back.
    ASSERT_TRUE(dmiKeptFsStates(7, "/mnt/a", &fs, &global));
    EXPECT_EQ(2u, fs.time);
    ASSERT_TRUE(dmiKeptFsStates(7, "/mnt/b", &fs, &global));
    EXPECT_EQ(3u, fs.time);
}

} // namespace
