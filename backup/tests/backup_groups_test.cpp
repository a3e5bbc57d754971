// The per-object and per-file-space decisions of the request routines: the
// incremental by date against the test peer's copy groups, the INCLUDE.FS
// statement of a file space, the binding of a group leader and the
// ".Schema" object.
#include "backup/backup_groups.h"

#include <gtest/gtest.h>

#include <ctime>
#include <memory>
#include <set>
#include <string>

#include "backup/tests/incr_request_fixture.h"
#include "options/global_options.h"
#include "options/option_object.h"
#include "options/option_table.h"
#include "platform/system_info.h"
#include "restore/ie_option_values.h"
#include "restore/incl_excl.h"
#include "snapshot/snap_select.h"

namespace {

using namespace incrtest;

// 2022-01-01 00:00:00 as the file space's last backup completion date.
nfDate lastBackup() {
    struct tm tm {};
    tm.tm_year = 122;
    tm.tm_mon = 0;
    tm.tm_mday = 1;
    nfDate d{};
    dateConvert(&tm, &d);
    return d;
}

class PartIncrPeer : public IncrRequestPeer {
protected:
    void SetUp() override {
        IncrRequestPeer::SetUp();
        table.table.ctGetBackCompleteDate = [](corrSTable_t *, _CorrSInfo *) { return lastBackup(); };
        ASSERT_EQ(0, sh("cd '" + dir + "' && echo o >old && touch -d '2020-01-02 03:04:05' old && "
                        "echo n >new"));
    }
    // The policy set's one class, with a backup copy group of the copy
    // mode (0: none).
    void classWithMode(uint8_t mode) {
        using namespace wireitems;
        Bytes cls = mode == 0 ? item(3000, cat({text(3010, "STANDARD"), u32(3020, 1)}))
                              : item(3000, cat({text(3010, "STANDARD"), u32(3020, 1),
                                                item(4000, cat({text(4010, "STANDARD"), u32(4020, 11),
                                                                u16(4070, 30), u8(4090, 4),
                                                                u8(4100, mode),
                                                                text(4110, "BACKUPPOOL")}))}));
        backup->txn().setPolicySet({cat({text(2010, "DOM"), text(2020, "PS"), text(2040, "STANDARD"),
                                         u32(2050, 1), u32(2060, 99), cls})});
        session->policy->psqPolicyObjectUpdate(session->policy, options);
        ASSERT_EQ(0, session->policy->psqSendQuery(session->policy, session, nullptr));
    }
    std::set<std::string> sentFiles() {
        std::set<std::string> out;
        for (const Item &i : takeQueued())
            if (i.second == "old" || i.second == "new")
                out.insert(i.second);
        return out;
    }
};

// Modified mode sends what changed since the last backup, absolute mode
// everything, a class without a backup copy group nothing.
TEST_F(PartIncrPeer, TheCopyGroupDecidesWhatIsSent) {
    struct Case {
        const char *name;
        uint8_t mode;
        std::set<std::string> sent;
    } cases[] = {
        {"modified", 1, {"new"}},
        {"absolute", 2, {"new", "old"}},
        {"no backup copy group", 0, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NO_FATAL_FAILURE(classWithMode(c.mode));
        EXPECT_EQ(0, runRequest(wholeDir(), BACK_TYPE_INCR_BY_DATE,
                                [](backupSpec &r, backupPrivObject_t *) { r.entireFs = 1; }));
        EXPECT_EQ(c.sent, sentFiles());
        EXPECT_TRUE(failures().empty());
    }
}

// An object whose attributes carry an error class is reported with its
// code and the walk goes on; a vanished one is passed over.
TEST_F(PartIncrPeer, ObjectProblemsAreReportedAndTheWalkGoesOn) {
    ASSERT_NO_FATAL_FAILURE(classWithMode(2));
    backupPrivObject_t *obj = baNewBackupObj(session, Calls::callback, &calls, nullptr, nullptr);
    ASSERT_NE(nullptr, obj);
    fileSpec_t *spec = fmNewFileSpec("/tmp", dir.substr(4).c_str(), "/old");
    backupSpec request = baInitDefaultSpec(spec, BACK_TYPE_INCR_BY_DATE);
    const nfDate date = lastBackup();
    EXPECT_EQ(0, ComparePartIncr(obj, &request, spec, nullptr, &date));
    const struct {
        uint16_t errorClass;
        int rc;
    } classes[] = {{1, 119}, {2, 935}, {4, 438}, {8, 439}};
    for (const auto &c : classes) {
        Attrib a{};
        a.attrFlags = static_cast<uint16_t>(c.errorClass << 12 | 1);
        EXPECT_EQ(0, ComparePartIncr(obj, &request, spec, &a, &date));
        EXPECT_EQ(std::vector<int>{c.rc}, failures());
    }
    baDeleteBackupObj(obj);
    fmDeleteFileSpec(spec);
}

// The INCLUDE.FS statement of a file space, by its name or its real volume.
class FsInclude : public ::testing::Test {
protected:
    void SetUp() override {
        opts = std::make_unique<clientOptions>(ctCLBackup, optionTable, 999, optSharedOptionTable);
        ASSERT_EQ(opts->constructed, 1);
        ASSERT_NE(opts->inclExcl, nullptr);
        opts->optSetValidMode(OPT_MODE_SYSTEM_FILE);
        opts->inclExcl->currentSource = 0;
        error = new_optError();
        opts->curError = error;
        savedOptions = optionsP;
        optionsP = opts.get();
        ASSERT_EQ(0, statement("INCLUDE.FS", "/home memoryefficientbackup=diskcachemethod"));
        ASSERT_EQ(0, statement("INCLUDE.FS", "/vol7 memoryefficientbackup=yes"));
        info = dsGetSystemInfo();
        savedRealVolumes = info->realVolumeKeys;
    }
    void TearDown() override {
        info->realVolumeKeys = savedRealVolumes;
        optionsP = savedOptions;
        opts->curError = nullptr;
        delete_optError(error);
    }
    int statement(const char *keyword, const char *value) {
        char kw[64];
        snprintf(kw, sizeof kw, "%s", keyword);
        return opts->optValidateOption(value, kw, 0, 1, OPT_SRC_FILE);
    }
    std::unique_ptr<clientOptions> opts;
    optError *error = nullptr;
    clientOptions *savedOptions = nullptr;
    dsSystemInfo_t *info = nullptr;
    int32_t savedRealVolumes = 0;
};

TEST_F(FsInclude, TheStatementOfTheFileSpaceOrItsRealVolume) {
    struct Case {
        const char *name;
        const char *fs;
        const char *realVolume;
        int32_t realVolumeKeys;
        int found; // 0 none, 1 /home's statement, 2 /vol7's
    } cases[] = {
        {"by the file-space name", "/home", "/vol7", 0, 1},
        {"by the real volume", "/home", "/vol7", 1, 2},
        {"an empty real volume: by the file-space name", "/home", nullptr, 1, 1},
        {"a file space without a statement", "/other", nullptr, 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        info->realVolumeKeys = c.realVolumeKeys;
        fileSpec_t *spec = fmNewFileSpec(c.fs, "/d", "/f");
        ASSERT_NE(nullptr, spec);
        if (c.realVolume != nullptr)
            fmSetActualVolName(spec, c.realVolume);
        ZolIEOptValFs *ov = baHandleFileSpaceInclExcl(opts.get(), spec);
        if (c.found == 0) {
            EXPECT_EQ(nullptr, ov);
        } else {
            ASSERT_NE(nullptr, ov);
            EXPECT_EQ(1, ov->memoryEfficientMode);
            EXPECT_EQ(c.found == 1 ? 1 : 0, ov->diskCacheMethod);
        }
        // The snapshot selection reads the same statement.
        backupSpec request{};
        request.fileSpec = spec;
        EXPECT_EQ(ov, baSnapshotFsInclude(opts.get(), &request));
        fmDeleteFileSpec(spec);
    }
    EXPECT_EQ(nullptr, baHandleFileSpaceInclExcl(nullptr, nullptr));
}

// A group leader's attributes are read as a platform object, which this
// platform does not read; other requests need no binding.  No object
// here is in a directory-services name space, so a
// directory's ".Schema" file is not a schema object.
TEST_F(PartIncrPeer, GroupLeaderBindingAndTheSchemaObject) {
    backupSpec request = baInitDefaultSpec(wholeDir(), BACK_TYPE_SELECTIVE);
    EXPECT_EQ(0, BindGroupPolicy(&request, session));
    fileSpec_t *leader = fmNewFileSpec("/tmp", dir.substr(4).c_str(), "/new");
    request.isGroup = 1;
    request.groupLeaderSpec = leader;
    EXPECT_EQ(906, BindGroupPolicy(&request, session));
    fmDeleteFileSpec(leader);

    std::ofstream(dir + "/.Schema") << "s";
    backupPrivObject_t *obj = baNewBackupObj(session, Calls::callback, &calls, nullptr, nullptr);
    ASSERT_NE(nullptr, obj);
    backupSpec sel = baInitDefaultSpec(wholeDir(), BACK_TYPE_SELECTIVE);
    const nfDate date = lastBackup();
    EXPECT_EQ(0, ProcNDSSchema(obj, &sel, &date, BACK_TYPE_SELECTIVE, "", nullptr));
    EXPECT_TRUE(calls.calls.empty()) << "nothing processed, nothing reported";
    baDeleteBackupObj(obj);
}

} // namespace
