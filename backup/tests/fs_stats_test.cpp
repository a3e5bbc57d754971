// The statistics of a file space at the end of a backup: what the
// statistics file holds afterwards and which updates of the server's
// file-space record go out, for each kind of backup.
#include "backup/fs_stats.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "backup/backup_spec.h"
#include "backup/func_spec_info.h"
#include "backup/tests/incr_request_fixture.h"
#include "backup/txn_spec.h"
#include "fileio/file_spec.h"
#include "foundation/fs_statistics.h"
#include "options/global_options.h"
#include "testing/peer/verb_builder.h"
#include "testing/scoped_env.h"
#include "verbs/filespace_verbs.h"
#include "verbs/tests/verb_fixtures.h"
#include "verbs/verb_table.h"

namespace {

using vudpeer::VerbBuilder;
using vudtest::ScopedEnv;

// The statistics file in a directory of its own.
struct StatsDir {
    // The directory has to exist before VUD_DIR can point at it, which is why env is an optional
    // filled in here and not a plain member. mkdtemp replaces the X's in place, so the template is
    // a writable array.
    StatsDir() {
        char tmpl[] = "/tmp/vud-fsstats-XXXXXX";
        EXPECT_NE(nullptr, mkdtemp(tmpl));
        dir = tmpl;
        env.emplace("VUD_DIR", dir.c_str());
        // The global options pointer is null while this object lives, and the destructor puts the
        // old one back. Nested instances work because they are destroyed in reverse order.
        saved = optionsP;
        optionsP = nullptr;
    }
    ~StatsDir() {
        optionsP = saved;
        env.reset();
        // The error_code overload reports a failed removal through ec, so no filesystem_error
        // leaves the destructor.
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
    bool written() const { return std::filesystem::exists(dir + "/zimstats.ini"); }
    std::string dir;
    std::optional<ScopedEnv> env;
    clientOptions *saved;
};

// The spec made in SetUp is shared by the request and the tests and is deleted once, in TearDown.
class FsStatsTest : public ::testing::Test, protected verbtest::CannedSession {
protected:
    void SetUp() override {
        openCanned();
        spec = fmNewFileSpec("/fs1", "", "");
        ASSERT_NE(nullptr, spec);
        obj.session = session;
        request.fileSpec = spec;
    }
    void TearDown() override {
        // funcInfo is set only when a test recorded a function result, so it may still be null
        // here.
        if (obj.producer.funcInfo != nullptr)
            tlFreeFuncSpecInfo(obj.producer.funcInfo);
        fmDeleteFileSpec(spec);
        closeCanned();
    }
    // The function's return code as the post-processing records it.
    void functionFailed(int rc) {
        // An ASSERT in this helper returns from the helper only; the calling test goes on.
        txnFuncSpec_t args;
        tlInitFuncSpecInfo(&args);
        args.producer = &obj.producer;
        args.fileSpec = spec;
        ASSERT_EQ(0, tlCreateFuncSpecInfo(&args));
        tlSetFuncSpecRC(&obj.producer, rc);
    }
    // Builds the exact bytes expected for one update: 63 long, file space id 9 at offset 4, the
    // kind at 8. The value's place depends on the kind: offset 47 for the maximum path, 51
    // otherwise. The id is fixed, so cases that expect an update must use fsID 9.
    static std::vector<uint8_t> update(uint16_t kind, uint32_t value) {
        VerbBuilder v(vc::FSUpdEx, 63);
        v.u32(4, 9).u16(8, kind);
        if (kind == FSUPD_MAX_PATH)
            v.u32(47, value);
        else
            v.u32(51, value);
        return v.bytes();
    }

    fileSpec_t *spec = nullptr;
    backupPrivObject_t obj{};
    backupSpec request{};
};

// The recorded values before the backup and what it counted, for each kind
// of backup: the values afterwards, in the file and on the server.
TEST_F(FsStatsTest, WhatEachBackupRecords) {
    struct Case {
        const char *name;
        bool wholeIncr;
        int functionRc;
        bool serverKeeps;
        uint32_t fsID;
        uint32_t maxPath, runMaxPath;
        uint32_t maxPathAfter, localAfter, serverAfter, dirCountAfter;
        const char *dirNameAfter;
        // Compared as a whole, so the order of the updates counts as well as their bytes.
        std::vector<std::vector<uint8_t>> sent;
    } cases[] = {
        {"a part of the file space finds a longer path", false, 0, true, 9, 10, 20, 20, 5, 6, 40,
         "/fs1/old", {update(FSUPD_MAX_PATH, 20)}},
        {"a part of the file space finds only shorter paths", false, 0, true, 9, 30, 20, 30, 5, 6,
         40, "/fs1/old", {}},
        {"a failed whole incremental keeps the path and the totals", true, 5, true, 9, 30, 20, 30,
         5, 6, 40, "/fs1/old", {}},
        {"a failed whole incremental that found a longer path", true, 5, true, 9, 10, 20, 20, 5, 6,
         40, "/fs1/old", {update(FSUPD_MAX_PATH, 20)}},
        {"a whole incremental replaces path, totals and the largest directory", true, 0, true, 9,
         30, 20, 20, 7, 3, 50, "/fs1/big",
         {update(FSUPD_MAX_PATH, 20), update(FSUPD_OBJECT_COUNT, 10)}},
        {"a server without the function hears nothing", true, 0, false, 9, 30, 20, 20, 7, 3, 50,
         "/fs1/big", {}},
        {"a file space without an id hears nothing", true, 0, true, 0, 30, 20, 20, 7, 3, 50,
         "/fs1/big", {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        StatsDir files;
        // The peer's log runs on across cases; without clearing it, a case would also see its
        // predecessors' updates.
        peer.sent.clear();
        // No case expects more than two updates, so two transaction ends are queued.
        for (int i = 0; i < 2; i++)
            peer.addEndTxn(1, 0);
        uint8_t map[16] = {};
        // Bits are numbered from the high end of each byte: function 38 is byte 4, mask 0x80 >> 6
        // = 0x02.
        if (c.serverKeeps)
            map[38 / 8] |= 0x80 >> (38 % 8);
        session->sessCopyFuncMap(map);
        fmSetfsID(spec, c.fsID);
        // A result left by an earlier failed case would make this one look failed too. The pointer
        // is nulled so that TearDown does not free it again.
        if (obj.producer.funcInfo != nullptr) {
            tlFreeFuncSpecInfo(obj.producer.funcInfo);
            obj.producer.funcInfo = nullptr;
        }
        if (c.functionRc != 0)
            functionFailed(c.functionRc);

        fsStatsObject stats("/fs1", 4);
        // Recorded and counted values differ in every pair, so each check shows which of the two
        // was kept.
        stats.maxPath = c.maxPath;
        stats.totalLocalFiles = 5;
        stats.totalServerFiles = 6;
        stats.maxDirCount = 40;
        stats.maxDirName = "/fs1/old";
        stats.runMaxPath = c.runMaxPath;
        stats.runFileCount = 7;
        stats.runServerFileCount = 3;
        stats.runMaxDirCount = 50;
        stats.runMaxDirName = "/fs1/big";
        stats.entireFsIncr = c.wholeIncr;
        request.fsStats = &stats;
        EXPECT_EQ(0, DumpFSStats(&obj, &request));

        // A fresh object loaded from the file proves what was written, not just what stats holds
        // in memory.
        fsStatsObject stored("/fs1", 4);
        ASSERT_EQ(0, stored.LoadStatsFromIniFile());
        EXPECT_EQ(c.maxPathAfter, stored.maxPath);
        EXPECT_EQ(c.localAfter, stored.totalLocalFiles);
        EXPECT_EQ(c.serverAfter, stored.totalServerFiles);
        EXPECT_EQ(c.dirCountAfter, stored.maxDirCount);
        EXPECT_EQ(c.dirNameAfter, stored.maxDirName);
        std::vector<std::vector<uint8_t>> sent;
        // Keeps only the file-space updates, told by the verb code in byte 2; the size test guards
        // that read.
        for (const auto &v : peer.sent)
            if (v.size() > 2 && v[2] == vc::FSUpdEx)
                sent.push_back(v);
        EXPECT_EQ(c.sent, sent);
    }
    // The last stats object went out of scope with the loop, so the pointer to it must not stay in
    // the request.
    request.fsStats = nullptr;
}

// A whole incremental that found a smaller largest directory keeps the
// recorded one; the counted one is reset in either case.
TEST_F(FsStatsTest, TheLargestDirectoryOnlyGrows) {
    StatsDir files;
    fsStatsObject stats("/fs1", 4);
    // The recorded 90 beats the counted 50, so count and name must both stay.
    stats.maxDirCount = 90;
    stats.maxDirName = "/fs1/huge";
    stats.runMaxDirCount = 50;
    stats.runMaxDirName = "/fs1/big";
    stats.entireFsIncr = 1;
    request.fsStats = &stats;
    EXPECT_EQ(0, DumpFSStats(&obj, &request));
    EXPECT_EQ(90u, stats.maxDirCount);
    EXPECT_EQ("/fs1/huge", stats.maxDirName);
    EXPECT_EQ(0u, stats.runMaxDirCount);
    EXPECT_TRUE(stats.runMaxDirName.empty());
    request.fsStats = nullptr;
    // Without a statistics object nothing is written.
    StatsDir none;
    // VUD_DIR now names the second, empty directory, so the file written by the first call cannot
    // satisfy the check below.
    EXPECT_EQ(0, DumpFSStats(&obj, &request));
    EXPECT_FALSE(none.written());
}

// The end of a real backup request records the statistics: an incremental
// of the whole scratch file space against the test peer replaces the
// totals with what was counted.
class FsStatsRequest : public incrtest::IncrRequestPeer {};

TEST_F(FsStatsRequest, TheEndOfAWholeIncrementalRecordsTheStatistics) {
    std::ofstream(dir + "/a") << "a";
    StatsDir files;
    fsStatsObject stats("/tmp", 4);
    // A stale total that must give way to the 1 counted; the run counters are preset here by hand.
    stats.totalLocalFiles = 99;
    stats.runMaxPath = 40;
    stats.runFileCount = 1;
    stats.runServerFileCount = 0;
    // The callback runs after the request gets its defaults and before the handler starts, so
    // these settings hold for the run.
    int rc = runRequest(wholeDir(), BACK_TYPE_INCREMENTAL, [&](backupSpec &r, backupPrivObject_t *) {
        r.fsStats = &stats;
        r.entireFs = 1;
    });
    EXPECT_EQ(0, rc);
    // The test never sets this flag on stats; it has to come from the request's entireFs during
    // the run.
    EXPECT_EQ(1u, stats.entireFsIncr);
    fsStatsObject stored("/tmp", 4);
    ASSERT_EQ(0, stored.LoadStatsFromIniFile());
    EXPECT_EQ(40u, stored.maxPath);
    EXPECT_EQ(1u, stored.totalLocalFiles);
}

} // namespace
