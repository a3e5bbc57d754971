// The include/exclude check of space management, the migration state of
// files (the DMAPI layer in-process over a scratch directory) and the
// counters of managed file systems (loop-mounted ext4 images named in the
// cluster configuration, in a private mount namespace).
#include "hsm/common/mig_state_query.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <sys/statvfs.h>
#include <unistd.h>

#include "fileio/file_attrib.h"
#include "fileio/file_spec.h"
#include "foundation/memory_pools.h"
#include "hsm/cluster/node_instance.h"
#include "hsm/common/hsm_fs_entry.h"
#include "hsm/common/program_identity.h"
#include "hsm/dmapi/dmi_file.h"
#include "hsm/dmapi/mig_record.h"
#include "hsm/dmapi/xdsm_handle.h"
#include "hsm/dmapi/xdsmapi.h"
#include "messages/message_catalogue.h"
#include "options/global_options.h"
#include "options/option_object.h"
#include "options/option_table.h"
#include "platform/mount_vrex.h"
#include "platform/wire_fields.h"
#include "restore/incl_excl.h"
#include "testing/captured_output.h"
#include "testing/child_run.h"
#include "testing/dmapi_hooks/dmemu.h"
#include "testing/isolate_dirs.h"
#include "testing/isolated_rerun.h"
#include "testing/loop_mounts.h"
#include "testing/test_catalogue.h"
#include "testing/managed_node.h"

namespace {

namespace fs = std::filesystem;

// Checks what space management concludes about a path: whether a statement excludes it, which
// migration state its file has, and which counters belong to its file system. The exclude tests
// point the global optionsP at options built for each case. The state tests write DMAPI attributes
// to scratch files through the facade, then compare the answers of several query functions about
// the same file. The counter test starts itself again in a private mount namespace, where it
// mounts two images and makes one of them managed. Tests that replace optionsP must put it back
// before the options are freed.
void writeFile(const std::string &path, const std::string &text) {
    std::ofstream(path, std::ios::binary) << text;
}

// ---------------------------------------------------------------------------
// Include/exclude

struct Statement {
    const char *pattern;
    // 1 is an include and 2 an exclude in the cases below.
    uint16_t mode;
    // Selects what the statement applies to: the check passes over 8, while excludes with 1, 5, 7
    // or 9 each decide on their own.
    uint8_t function;
};

// Options whose file list holds the statements in the order given (the
// list keeps the newest first, so they are added from the last).
std::unique_ptr<clientOptions> optionsWith(std::initializer_list<Statement> statements) {
    mpPoolInit();
    std::unique_ptr<clientOptions> o(
        new clientOptions(ctCLSpaceMGT, optionTable, 999, optSharedOptionTable));
    std::vector<Statement> v(statements);
    // For the statements {A, B}, B is added first and A then goes in front of it, so the check
    // meets A first, as written.
    for (auto it = v.rbegin(); it != v.rend(); ++it)
        EXPECT_EQ(0, inclExclObj::AddIncludeExcludeEntry(o.get(), 1, it->pattern, it->mode,
                                                         it->function, 0, 0, 0, 1))
            << it->pattern;
    // The caller owns the options and must keep them alive for as long as optionsP points at them.
    return o;
}

TEST(HsmExclCheck, FirstSpaceManagementStatementThatMatchesDecides) {
    clientOptions *saved = optionsP;
    struct Case {
        std::initializer_list<Statement> list;
        const char *path;
        // 0 when an exclude decides; 3 when an include decides or when no statement applies, so
        // the two can't be told apart by the result.
        int expected;
    } cases[] = {
        // Exclude first: it decides for the file below /fs/tmp.  ("*" stays
        // within one directory level, "..." spans levels.)
        {{{"/fs/tmp/*", 2, 9}, {"/fs/.../*", 1, 1}}, "/fs/tmp/a", 0},
        {{{"/fs/tmp/*", 2, 9}, {"/fs/.../*", 1, 1}}, "/fs/b", 3},
        // Include first: it decides for both.
        {{{"/fs/.../*", 1, 1}, {"/fs/tmp/*", 2, 9}}, "/fs/tmp/a", 3},
        {{{"/fs/.../*", 1, 1}, {"/fs/tmp/*", 2, 9}}, "/fs/b", 3},
        // A backup exclude passes over space management.
        {{{"/fs/tmp/*", 2, 8}}, "/fs/tmp/a", 3},
        {{{"/fs/tmp/*", 2, 3}, {"/fs/tmp/*", 2, 4}}, "/fs/tmp/a", 0},
        {{{"/fs/tmp/*", 2, 5}}, "/fs/tmp/a", 0},
        {{{"/fs/tmp/*", 2, 7}}, "/fs/tmp/a", 0},
        {{{"/fs/tmp/*", 2, 1}}, "/fs/tmp/a", 0},
        // No match, no statements.
        {{{"/other/*", 2, 1}}, "/fs/tmp/a", 3},
        {{}, "/fs/tmp/a", 3},
        // The matcher's own wildcards and case.
        {{{"/fs/?.o", 2, 9}}, "/fs/a.o", 0},
        {{{"/fs/?.o", 2, 9}}, "/fs/ab.o", 3},
        {{{"/fs/A", 2, 9}}, "/fs/a", 3},
    };
    for (const Case &c : cases) {
        std::unique_ptr<clientOptions> o = optionsWith(c.list);
        optionsP = o.get();
        EXPECT_EQ(c.expected, hsmDoExclCheck(c.path)) << c.path << " with " << c.list.size();
        // Restored within the loop because o is freed at the end of each round, which would leave
        // optionsP dangling.
        optionsP = saved;
    }
}

TEST(HsmExclCheck, OverlongPathIsNotCutToAMatch) {
    clientOptions *saved = optionsP;
    std::unique_ptr<clientOptions> o = optionsWith({{"/fs/*", 2, 9}});
    optionsP = o.get();
    // 4 + 1275 = 1279 characters are still matched in full; the two more added below make 1281,
    // which is refused.
    std::string path = "/fs/" + std::string(1275, 'a');
    EXPECT_EQ(1279u, path.size());
    EXPECT_EQ(0, hsmDoExclCheck(path.c_str()));
    // A cut copy of this path would match "/fs/*" too; it is refused instead.
    path += "/b";
    EXPECT_EQ(3, hsmDoExclCheck(path.c_str()));
    // This pattern fits the whole long path, so a result of 3 shows that length alone rules the
    // match out. Refusal thus reads as "not excluded".
    std::unique_ptr<clientOptions> other = optionsWith({{"/fs/*/b", 2, 9}});
    optionsP = other.get();
    EXPECT_EQ(3, hsmDoExclCheck(path.c_str()));
    EXPECT_EQ(3, hsmDoExclCheck(nullptr));
    // Without options there are no statements to consult, and the answer is the same 3 as for no
    // match.
    optionsP = nullptr;
    EXPECT_EQ(3, hsmDoExclCheck("/fs/a"));
    optionsP = saved;
}

// ---------------------------------------------------------------------------
// Migration state of files

s_midExtObjId idOf(uint8_t seed) {
    // Consecutive values make a partial copy visible: seed 0x30 puts 0x30 in byte 0 and 0x4B in
    // byte 27. Seeds are nonzero because 0 stands for "no id" in the cases.
    s_midExtObjId id;
    for (unsigned i = 0; i < MID_EXT_OBJ_ID_SIZE; i++)
        id.bytes[i] = static_cast<uint8_t>(seed + i);
    return id;
}

// Gives each test a scratch directory under DMAPI management, a second one outside it, a session,
// and options carrying that session's id. The helpers create files and attach the attributes that
// make them look premigrated or migrated; no data is actually moved, so a "stub" still holds its
// five bytes.
class MigStateOfFiles : public ::testing::Test {
protected:
    void SetUp() override {
        if (geteuid() != 0)
            GTEST_SKIP() << "needs root: DMAPI handles are opened with open_by_handle_at";
        dmemu_set_mode(DMEMU_INPROCESS);
        char d[] = "/tmp/migstate_XXXXXX", st[] = "/tmp/migstatest_XXXXXX",
             o[] = "/tmp/migstateother_XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(d));
        ASSERT_NE(nullptr, mkdtemp(st));
        ASSERT_NE(nullptr, mkdtemp(o));
        dir = d;
        store = st;
        other = o;
        dm_fsid_t fsid = 0;
        // Only dir is enabled, with store as its companion directory. Nothing enables other, which
        // lets it serve as the place DMAPI does not manage.
        ASSERT_EQ(0, dmemu_enable_fs(dir.c_str(), store.c_str(), 0, 0, &fsid)) << strerror(errno);
        ASSERT_EQ(0, dmemu_reset());
        facade = XDSMAPI::getXDSMAPI();
        ASSERT_EQ(1, facade->initService());
        // The session id held by the facade is set to 0 here and again in TearDown, so a session
        // from an earlier test isn't carried into this one.
        facade->setSID(0);
        sid = facade->createSession(0, "migstate test", 0);
        ASSERT_NE(0u, sid);
        savedOptions = optionsP;
        mpPoolInit();
        opts.reset(new clientOptions(ctCLSpaceMGT, optionTable, 999, optSharedOptionTable));
        // Code that takes its session from the options and calls that are passed sid must work in
        // the same session.
        opts->dmSessionId = sid;
        optionsP = opts.get();
        hsmSetWhoAmI("vudtest");
    }
    void TearDown() override {
        // TearDown also runs after a skip in SetUp; an empty dir means nothing was set up and
        // facade is still null.
        if (dir.empty())
            return;
        // The options are a member and are freed only after TearDown, so optionsP must be moved
        // off them first.
        optionsP = savedOptions;
        facade->setSID(0);
        // A test that stops early may leave failures armed, which would otherwise hit the next
        // one.
        dmemu_clear_failures();
        dmemu_reset();
        std::string cmd = "rm -rf '" + dir + "' '" + store + "' '" + other + "'";
        EXPECT_EQ(0, system(cmd.c_str()));
    }
    std::string file(const std::string &name) {
        std::string path = dir + "/" + name;
        writeFile(path, "hello");
        return path;
    }
    void putAttr(const std::string &path, const char *name, const void *value, size_t len) {
        xdsm_handle_t h;
        ASSERT_EQ(1, handleSetWithPath(&h, path.c_str()));
        dm_attrname_t n{};
        // The name goes into a zeroed field of fixed width without its terminator, so a shorter
        // name is padded with zeros; it must not be longer than the field.
        memcpy(n.an_chars, name, strlen(name));
        EXPECT_EQ(1, facade->setDmattr(sid, h, DM_NO_TOKEN, &n, 0, len, const_cast<void *>(value)));
        // handleSetWithPath fills the handle and handleFree releases it, so every successful set
        // needs this call.
        handleFree(&h);
    }
    void premigrated(const std::string &path, uint8_t seed) {
        s_midExtObjId id = idOf(seed);
        // The value of the premigration marker is the external object id itself, with no record
        // around it.
        putAttr(path, DMI_ATTR_PMIG, id.bytes, sizeof id.bytes);
    }
    void recorded(const std::string &path, uint32_t resStat, uint32_t inProgress, uint8_t seed) {
        dmiInfo info{};
        info.mi_extObjId = idOf(seed);
        info.mi_resStat = resStat;
        info.mi_inProgress = inProgress;
        uint8_t b[DMI_INFO_SIZE];
        // The attribute holds the serialized form of DMI_INFO_SIZE bytes, not the struct as it
        // lies in memory.
        dmiInfoWrite(&info, b);
        putAttr(path, DMI_ATTR_OBJ, b, sizeof b);
    }

    std::string dir, store, other;
    XDSMAPI *facade = nullptr;
    dm_sessid_t sid = 0;
    clientOptions *savedOptions = nullptr;
    std::unique_ptr<clientOptions> opts;
};

TEST_F(MigStateOfFiles, PremigratedStubAndResidentFiles) {
    std::string pmig = file("pmig"), stub = file("stub"), plain = file("plain"),
                busy = file("busy");
    premigrated(pmig, 0x30);
    recorded(stub, DMI_MIG_MIGRATED, 0, 0x50);
    recorded(busy, DMI_MIG_MIGRATED, 1, 0x70); // a migration or recall holds it
    // Each row lists what four queries say about one file. They differ for the busy one: MigStat
    // reports it in progress and hsmGetFileMigrState fails, while GetMigrFileAttrib still reports
    // state 2 with its id.
    struct Case {
        std::string path;
        int state;      // MigStat
        int query;      // hsmGetFileMigrState
        unsigned attrib; // migration state in the attribute record
        uint8_t seed;   // external object id, 0: none
        int migState;   // MigState
        unsigned fileState; // GetMigrFileAttrib
    } cases[] = {
        {pmig, DMI_MIG_PREMIGRATED, 0, 1, 0x30, 1, 1},
        {stub, DMI_MIG_MIGRATED, 0, 2, 0x50, 0, 2},
        {plain, DMI_MIG_RESIDENT, 0, 0, 0, 2, 0},
        {busy, DMI_MIG_IN_PROGRESS, -1, 0, 0x70, 0, 2},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path);
        std::unique_ptr<migStatus> st(new migStatus{});
        ASSERT_EQ(0, MigStat(sid, c.path.c_str(), dir.c_str(), nullptr, st.get(), 1, 0))
            << strerror(errno);
        EXPECT_EQ(c.state, st->state);
        EXPECT_EQ(0, st->result);
        EXPECT_EQ(c.path, st->objName);
        EXPECT_EQ(dir, st->fsPath);
        EXPECT_EQ(c.migState, MigState(st.get()));
        // The status carries an id for the premigrated file and the stub only. The busy file has
        // one on record, seed 0x70, but its status must show 0.
        uint8_t expectedId = c.seed != 0 && c.state != DMI_MIG_IN_PROGRESS ? c.seed : 0;
        EXPECT_EQ(expectedId, st->statusExtObjId[0]);

        Attrib attrib{};
        // 0x47 has no bit within the migration-state mask, so after the query the masked part is
        // the new state and the rest must still be 0x47.
        attrib.flagsA = 0x47; // the other bits stay
        // A filler that no seed produces at the checked bytes tells an id that was left alone from
        // one that was written.
        memset(attrib.dep.objId, 0xEE, sizeof attrib.dep.objId);
        EXPECT_EQ(c.query, hsmGetFileMigrState(sid, c.path.c_str(), dir.c_str(), nullptr, &attrib));
        // A failed query promises nothing about the record, so its contents are compared only on
        // success.
        if (c.query == 0) {
            EXPECT_EQ(c.attrib, (attrib.flagsA & ATTRIB_A_MIGSTATE_MASK) >> ATTRIB_A_MIGSTATE_SHIFT);
            EXPECT_EQ(0x47, attrib.flagsA & ~ATTRIB_A_MIGSTATE_MASK);
            // Resident files keep the id member as it was.
            EXPECT_EQ(c.seed != 0 ? c.seed : 0xEE, attrib.dep.objId[0]);
            EXPECT_EQ(c.seed != 0 ? c.seed + 27 : 0xEE, attrib.dep.objId[27]);
        }

        // The path is split at the file system: for dir + "/pmig" the high-level part is empty and
        // the low-level part is "/pmig", with its leading slash.
        fileSpec_t *spec = fmNewFileSpec(dir.c_str(), "", c.path.c_str() + dir.size());
        ASSERT_NE(nullptr, spec);
        s_midExtObjId got{};
        unsigned state = 99;
        EXPECT_EQ(0, GetMigrFileAttrib(spec, nullptr, &got, &state));
        EXPECT_EQ(c.fileState, state);
        EXPECT_EQ(c.seed, got.bytes[0]);
        fmDeleteFileSpec(spec);
    }
}

TEST_F(MigStateOfFiles, FileOutsideDmapiIsResidentAndOtherFailuresAreErrors) {
    // Not under DMAPI management: the layer refuses the handle.
    std::string outside = other + "/f";
    writeFile(outside, "x");
    std::unique_ptr<migStatus> st(new migStatus{});
    ASSERT_EQ(0, MigStat(sid, outside.c_str(), other.c_str(), nullptr, st.get(), 1, 0))
        << strerror(errno);
    EXPECT_EQ(DMI_MIG_RESIDENT, st->state);
    Attrib attrib{};
    // Starts as migrated, so the 0 expected afterwards has to be stored by the query and can't be
    // left over.
    attrib.flagsA = 2 << ATTRIB_A_MIGSTATE_SHIFT;
    EXPECT_EQ(0, hsmGetFileMigrState(sid, outside.c_str(), other.c_str(), nullptr, &attrib));
    EXPECT_EQ(0, attrib.flagsA & ATTRIB_A_MIGSTATE_MASK);

    // An attribute that cannot be read (by name, or in the list of all).
    std::string f = file("f");
    // Both ways of reading are made to fail, since the state could otherwise still be found
    // through the other one. They stay armed for the MigStat and hsmGetFileMigrState calls that
    // follow.
    ASSERT_EQ(0, dmemu_fail("get_dmattr", EIO, -1, 0, 0));
    ASSERT_EQ(0, dmemu_fail("getall_dmattr", EIO, -1, 0, 0));
    // Cleared so that the EIO checked below can only come from this call; it also has to survive
    // the writing of messages.
    errno = 0;
    std::string messages = vudtest::messagesOf([&] {
        EXPECT_EQ(-1, MigStat(sid, f.c_str(), dir.c_str(), nullptr, st.get(), 1, 0));
    });
    EXPECT_EQ(EIO, errno);
    EXPECT_EQ(-1, st->result);
    EXPECT_EQ(-1, hsmGetFileMigrState(sid, f.c_str(), dir.c_str(), nullptr, &attrib));
    // Disarmed before the next check, where ENOENT must come from the missing file itself.
    dmemu_clear_failures();

    // A missing file and a name longer than the record holds.
    EXPECT_EQ(-1, MigStat(sid, (dir + "/missing").c_str(), dir.c_str(), nullptr, st.get(), 1, 0));
    EXPECT_EQ(ENOENT, errno);
    std::string longName = dir + "/" + std::string(1280, 'n');
    // Zeroed first, so the empty objName below shows that no shortened name was stored.
    memset(st.get(), 0, sizeof(migStatus));
    EXPECT_EQ(-1, MigStat(sid, longName.c_str(), dir.c_str(), nullptr, st.get(), 1, 0));
    EXPECT_EQ(ENAMETOOLONG, errno);
    EXPECT_EQ('\0', st->objName[0]);
}

TEST_F(MigStateOfFiles, PremigratedOnlyQueryReadsTheMarkerAlone) {
    std::string pmig = file("pmig"), stub = file("stub");
    premigrated(pmig, 0x30);
    recorded(stub, DMI_MIG_MIGRATED, 0, 0x50);
    std::unique_ptr<migStatus> st(new migStatus{});
    // In this mode the state passed in matters: a resident status may be raised to premigrated,
    // whereas one that already says migrated is not touched.
    st->state = DMI_MIG_RESIDENT;
    EXPECT_EQ(0, MigStat(sid, pmig.c_str(), dir.c_str(), nullptr, st.get(), 1, 1));
    EXPECT_EQ(DMI_MIG_PREMIGRATED, st->state);
    // The id lands in extObjId here, whereas the full query is checked through statusExtObjId.
    EXPECT_EQ(0x30, st->extObjId[0]);
    // A migrated status is left as it is; so is one of a stub.
    st.reset(new migStatus{});
    st->state = DMI_MIG_MIGRATED;
    EXPECT_EQ(0, MigStat(sid, pmig.c_str(), dir.c_str(), nullptr, st.get(), 1, 1));
    EXPECT_EQ(0, st->extObjId[0]);
    st->state = DMI_MIG_RESIDENT;
    EXPECT_EQ(0, MigStat(sid, stub.c_str(), dir.c_str(), nullptr, st.get(), 1, 1));
    // The stub has no premigration marker, so the query succeeds and leaves the state resident.
    // That answer means "not premigrated", not that the data is on disk.
    EXPECT_EQ(DMI_MIG_RESIDENT, st->state);
}

TEST_F(MigStateOfFiles, DirectoryOperandNamesEveryFileInIt) {
    fs::create_directories(dir + "/sub");
    std::string f = file("sub/f");
    struct Case {
        std::string operand, hl, ll;
        std::string hlAfter, llAfter;
    } cases[] = {
        {dir + "/sub", "", "/sub", "/sub", "/*"},
        {dir + "/sub/*", "/sub", "/*", "/sub", "/*"},
        {dir + "/sub/f", "/sub", "/f", "/sub", "/f"},
        {dir + "/none", "", "/none", "", "/none"},
    };
    for (const Case &c : cases) {
        fileSpec_t *spec = fmNewFileSpec(dir.c_str(), c.hl.c_str(), c.ll.c_str());
        ASSERT_NE(nullptr, spec);
        addWildcardToDir(c.operand.c_str(), spec);
        // A part of the spec may be null, which counts as empty here.
        EXPECT_EQ(c.hlAfter, spec->hl != nullptr ? spec->hl : "") << c.operand;
        EXPECT_EQ(c.llAfter, spec->ll != nullptr ? spec->ll : "") << c.operand;
        fmDeleteFileSpec(spec);
    }
}

TEST(HFileAttributesOfAFile, TakenFromThePlatformRecord) {
    AttribDep dep{};
    dep.version = 7;
    dep.inode = 0x11223344;
    dep.mode = 0100640;
    dep.uid = 1001;
    dep.gid = 1002;
    // Needs more than 32 bits, so a narrowing on the way to getAduBlocks would show up as 5.
    dep.sizeKB = 0x100000005ull;
    dep.mtime = 1299215167;
    dep.ctime = 1299215168;
    // A time before 1970 must keep its sign.
    dep.atime = -5;
    HPsFileAttributes a;
    EXPECT_EQ(HFILE_DEFAULT_CLIENT_TYPE, a.getClientType());
    EXPECT_EQ(0, a.setFileAttributes(dep, nullptr, nullptr));
    EXPECT_EQ(7, a.getAduVersion());
    EXPECT_EQ(0x11223344u, a.getAduInodeNumber());
    EXPECT_EQ(0100640u, a.getAduMode());
    EXPECT_EQ(1001u, a.getAduUserId());
    EXPECT_EQ(1002u, a.getAduGroupId());
    EXPECT_EQ(0x100000005ull, a.getAduBlocks());
    EXPECT_EQ(1299215167, a.getAduMTime());
    EXPECT_EQ(1299215168, a.getAduCTime());
    EXPECT_EQ(-5, a.getAduATime());
    EXPECT_EQ(5, HPsFileAttributes(5).getClientType());
}

// ---------------------------------------------------------------------------
// Counters of managed file systems, in a private mount namespace

const char *kInnerVar = "VUD_MIG_STATE_INNER";

// The inner half of the counter test, run by the isolated copy of the program. It builds a
// one-node configuration with a managed fsA and an unmanaged fsB, stores known counters for fsA
// and compares what getMFSstat returns. The order matters: node and catalogue first, then the
// configuration, the mounts, and the files inside them.
void managedInner(const std::string &root) {
    vudtest::prepareNodeInstance();
    ASSERT_EQ(1, getInstanceNo());
    ASSERT_NO_FATAL_FAILURE(vudtest::openProductCatalogue());
    mpPoolInit();
    std::unique_ptr<clientOptions> opts(
        new clientOptions(ctCLSpaceMGT, optionTable, 999, optSharedOptionTable));
    optionsP = opts.get();
    hsmSetWhoAmI("vudtest");

    std::string fsA = root + "/fsA", fsB = root + "/fsB";
    writeFile(VREX_FS_CONFIG, fsA + " vrexfsA " + vudtest::hostName() + "\n" + fsB + " vrexfsB " +
                                  vudtest::hostName() + "\n");
    vudtest::LoopMounts mounts(root);
    ASSERT_TRUE(mounts.mount("fsA"));
    ASSERT_TRUE(mounts.mount("fsB")); // mounted, never managed
    // Made after the mount; directories created earlier would be hidden beneath the mounted image.
    fs::create_directories(fsA + "/.Tarnwell");
    fs::create_directories(fsA + "/dir/sub");
    HsmFsEntry e(fsA);
    // The owner is the instance number confirmed above, so fsA belongs to the node running the
    // test.
    e.m_spOwnerNode = 1;
    e.m_spPreferredNode = 1;
    // Writing this entry is what sets fsA apart from fsB, which is mounted and listed in the same
    // configuration file.
    e.writeConfig();
    {
        FsmsStat file;
        ASSERT_EQ(0, file.Open(fsA.c_str(), AccessWrite));
        // Only the four stored counters get values. The other four are 0 in the file, so nonzero
        // results for them must come from the file system itself.
        status counters{11, 12, 13, 14, 0, 0, 0, 0};
        ASSERT_EQ(0, file.OverWrite(fsA.c_str(), &counters));
        file.Close();
    }

    status got{};
    // Asked with a directory two levels down, so the call has to find the file system that holds
    // the path.
    ASSERT_EQ(0, getMFSstat((fsA + "/dir/sub").c_str(), &got));
    struct statvfs v;
    ASSERT_EQ(0, statvfs(fsA.c_str(), &v));
    EXPECT_EQ(11u, got.migratedBlocks);
    EXPECT_EQ(12u, got.migratedFiles);
    EXPECT_EQ(13u, got.shadowedBlocks);
    EXPECT_EQ(14u, got.shadowedFiles);
    EXPECT_EQ(v.f_bavail, got.availBlocks);
    EXPECT_EQ(v.f_files, got.totalInodes);
    // Used blocks are counted from f_bfree but available ones from f_bavail, so blocks reserved
    // for root fall in neither. With 1000 blocks, 300 free and 250 available, used is 700 and the
    // two add up to 950.
    EXPECT_EQ(v.f_blocks - v.f_bfree, got.usedBlocks);
    EXPECT_EQ(v.f_files - v.f_ffree, got.usedInodes);

    // Not managed, or not a file system at all: nothing written.
    status untouched;
    // With every byte set to a pattern, a single field written on a failing path shows up in the
    // comparison.
    memset(&untouched, 0xA5, sizeof untouched);
    status before = untouched;
    EXPECT_EQ(MFS_NOT_MANAGED, getMFSstat(fsB.c_str(), &untouched));
    EXPECT_EQ(0, memcmp(&before, &untouched, sizeof before));
    vudtest::messagesOf([&] { EXPECT_NE(0, getMFSstat("/nonexistent/x", &untouched)); });
    EXPECT_EQ(0, memcmp(&before, &untouched, sizeof before));

    // A status file that cannot be read.
    fs::remove(fsA + "/.Tarnwell/status");
    // fsA is still mounted and managed, so its block and inode figures could be had; even so the
    // caller's record must not be filled in part.
    EXPECT_NE(0, getMFSstat(fsA.c_str(), &untouched));
    EXPECT_EQ(0, memcmp(&before, &untouched, sizeof before));

    // opts is freed on return, so the global pointer is dropped first.
    optionsP = nullptr;
    nlterm();
    destroyNlsGlobalObject();
}

TEST(MigStateOfFileSystems, CountersOfTheManagedFileSystemThatHoldsThePath) {
    // The variable is set only for the isolated run and carries the scratch root. Without this
    // branch the inner run would start yet another one.
    if (const char *root = getenv(kInnerVar)) {
        managedInner(root);
        return;
    }
    if (getuid() != 0)
        GTEST_SKIP() << "needs root for loop mounts";
    std::string freeLoop;
    // Asks for a free loop device up front, so a machine without one skips the test and doesn't
    // fail in the inner run.
    if (vudtest::runCaptured({"losetup", "-f"}, &freeLoop) != 0 ||
        vudtest::trimmed(freeLoop).empty())
        GTEST_SKIP() << "no free loop device: " << freeLoop;
    char tmpl[] = "/tmp/vudmigstateXXXXXX";
    std::string root = mkdtemp(tmpl);
    vudtest::MadeDirs made({"/usr/opk/vrexfs", "/etc/pelk/Tarnwell"});
    // The inner run selects this test by the name given here, so renaming the test means changing
    // the string too. The listed directories are the ones isolated for it, which keeps its
    // configuration files out of the real tree.
    int rc = vudtest::runIsolatedShowing(
        {"/usr/opk/vrexfs", "/etc/pelk/Tarnwell", root}, {{kInnerVar, root}},
        "MigStateOfFileSystems.CountersOfTheManagedFileSystemThatHoldsThePath");
    fs::remove_all(root);
    if (rc == 125)
        GTEST_SKIP() << "no private mount namespace";
    EXPECT_EQ(0, rc);
}

} // namespace
