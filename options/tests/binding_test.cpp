// Binding objects to management classes: INCLUDE and EXCLUDE statements
// read through the option layer, a policy set fetched through a scripted
// server, and the binding state, statement source, class and copy group
// that the binding functions leave in the attribute record.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "fileio/dir_exclude.h"
#include "foundation/global_rc.h"
#include "foundation/memory_pools.h"
#include "messages/log_file.h"
#include "messages/message_catalogue.h"
#include "messages/trace.h"
#include "options/binding.h"
#include "options/option_object.h"
#include "options/option_table.h"
#include "options/policy.h"
#include "options/tests/build_catalogue.h"
#include "options/tests/wire_items.h"
#include "platform/system_info.h"
#include "restore/incl_excl.h"
#include "testing/ie_statements.h"
#include "session/session_object.h"
#include "testing/peer/verb_test_peer.h"
#include "testing/error_log.h"

namespace {

using namespace wireitems;

Bytes backupCG(uint32_t number) {
    return item(4000, cat({text(4010, "STANDARD"), u32(4020, number), u16(4070, 30)}));
}
Bytes archiveCG(uint32_t number) {
    return item(4001, cat({text(4010, "STANDARD"), u32(4020, number), u16(4080, 365)}));
}
Bytes mclass(const std::string &name, uint32_t number, const Bytes &groups) {
    return item(3000, cat({text(3010, name), u32(3020, number), groups}));
}

// The policy set of most tests.  Classes (number; backup and archive copy
// group numbers): STANDARD, the default (1; 11, 12), GOLD (2; 21, 22),
// BKONLY (3; 31, -), ARCHONLY (4; -, 41), BIG (5; 51, 52).
Bytes standardSet() {
    return cat({text(2010, "DOM"), text(2020, "PS"), text(2040, "STANDARD"), u32(2050, 1),
                u32(2060, 99), mclass("STANDARD", 1, cat({backupCG(11), archiveCG(12)})),
                mclass("GOLD", 2, cat({backupCG(21), archiveCG(22)})),
                mclass("BKONLY", 3, backupCG(31)), mclass("ARCHONLY", 4, archiveCG(41)),
                mclass("BIG", 5, cat({backupCG(51), archiveCG(52)}))});
}

// One client: its options with the statements, a session against a
// scripted server and the session's policy object after the policy query.
struct World {
    std::unique_ptr<clientOptions> opts;
    VerbTestPeer peer;
    Sess_o *session = nullptr;
    policyObject_t *policy = nullptr;

    World() {
        opts =
            std::make_unique<clientOptions>(ctCLSpaceMGT, optionTable, 999, optSharedOptionTable);
        EXPECT_EQ(opts->constructed, 1);
        opts->optSetValidMode(OPT_MODE_SYSTEM_FILE);
        opts->inclExcl->currentSource = 0;
        session = new_SessionObject(opts.get(), 0);
        session->sessSetString(5, "NODE1");
        session->sessSetVerbLink(&peer);
        policy = session->policy;
    }
    ~World() { delete_SessionObject(session); }

    // "KEYWORD value" as a line of the system options file.
    int statement(const std::string &line, uint16_t source = OPT_SRC_FILE) {
        size_t blank = line.find(' ');
        char keyword[64];
        snprintf(keyword, sizeof keyword, "%s", line.substr(0, blank).c_str());
        return opts->optValidateOption(line.substr(blank + 1).c_str(), keyword, 7, 1, source);
    }
    void statements(std::initializer_list<const char *> lines) {
        for (const char *l : lines)
            ASSERT_EQ(statement(l), 0) << l;
    }
    // The statements of type7 read into the list of file-system type 7 (moved
    // there from list), then those of others into list.
    template <typename L>
    void statementsWithType7(L *inclExclObj::*list, L *inclExclObj::*type7List,
                             std::initializer_list<const char *> type7,
                             std::initializer_list<const char *> others) {
        statements(type7);
        inclExclObj *ie = opts->inclExcl;
        ie->*type7List = ie->*list;
        ie->*list = nullptr;
        statements(others);
    }
    void option(const char *keyword, const char *value) {
        char kw[64];
        snprintf(kw, sizeof kw, "%s", keyword);
        ASSERT_EQ(opts->optValidateOptionCL(value, kw, 0, 1, OPT_SRC_FILE), 0) << keyword;
    }
    int query(const Bytes &set = standardSet()) {
        peer.addPSQryResp(set);
        peer.addEndTxn(1, 0);
        return policy->psqSendQuery(policy, session, nullptr);
    }
    S_mclass *mc(const char *name) { return policy->psqGetMC(policy, name, psqOwnNode); }
};

// The path the statements of the tables match: an image statement's
// pattern names the file system, and the objects lie two levels below it.
const char *imagePath(const char *statement) {
    return strstr(statement, ".IMAGE") != nullptr ? "/d/f/g" : "/d/f";
}

// An attribute record whose numbers show when binding leaves them alone.
constexpr uint32_t UNTOUCHED = 999;
Attrib fileAttrib(uint64_t size = 100, uint16_t flags = 0x01) {
    Attrib a{};
    a.objSize = size;
    a.attrFlags = flags;
    a.mcNum = UNTOUCHED;
    a.cgNum = UNTOUCHED;
    return a;
}

// A file's record of the given size, bound as path in the state.
Attrib boundFile(policyObject_t *policy, const char *path, cliFuncState_t state,
                 uint64_t size = 100) {
    Attrib a = fileAttrib(size);
    pbFileBind(policy, path, &a, state, PB_OBJ_FILE, 0);
    return a;
}

const char *nameOf(const S_mclass *mc) {
    return mc == nullptr ? "<none>" : mc->mcName;
}

class Binding : public ::testing::Test {
protected:
    void SetUp() override {
        mpPoolInit();
        ASSERT_NO_FATAL_FAILURE(openBuildCatalogue(nullptr));
        GlobalRC::Instance()->clearAllRC();
    }
    void TearDown() override {
        TEST_EXCLUDESIZE.set = 0;
        TEST_EXCLUDESIZE.number = 0;
        dsGetSystemInfo()->systemStateSupported = 0;
        dsGetSystemInfo()->clusterExcludeLists = 0;
        GlobalRC::Instance()->clearAllRC();
        nlterm();
        destroyNlsGlobalObject();
    }
};

// ---- The binding table ------------------------------------------------------------------

struct Case {
    const char *statement;
    cliFuncState_t state;
    uint8_t bindState;
    const char *mc; // class name after pbFileBind
};

// Every statement kind against the states it acts in and some it must not
// act in; the path /d/f matches each statement's pattern.
const Case bindingTable[] = {
    // Plain EXCLUDE: everywhere but archive state 3 and the image states.
    {"EXCLUDE /d/*", 0, PB_EXCLUDED, "DEFAULT"},
    {"EXCLUDE /d/*", 1, PB_EXCLUDED, "DEFAULT"},
    {"EXCLUDE /d/*", 2, PB_EXCLUDED, "DEFAULT"},
    {"EXCLUDE /d/*", 3, PB_IMPLICIT_INCLUDE, "DEFAULT"},
    {"EXCLUDE /d/*", 4, PB_EXCLUDED, "DEFAULT"},
    {"EXCLUDE /d/*", 7, PB_EXCLUDED, "DEFAULT"},
    {"EXCLUDE /d/*", 14, PB_IMPLICIT_INCLUDE, "DEFAULT"},
    {"EXCLUDE /d/*", 15, PB_IMPLICIT_INCLUDE, "DEFAULT"},
    {"EXCLUDE /d/*", 21, PB_IMPLICIT_INCLUDE, "DEFAULT"},
    {"EXCLUDE /d/*", 17, PB_EXCLUDED, "DEFAULT"},
    {"EXCLUDE /d/*", 9, PB_EXCLUDED, "DEFAULT"},
    // Group objects override any exclude.
    {"EXCLUDE /d/*", 25, PB_IMPLICIT_INCLUDE, "DEFAULT"},
    {"EXCLUDE.BACKUP /d/*", 27, PB_IMPLICIT_INCLUDE, "DEFAULT"},
    // The backup excludes: states 0 and 1 only.
    {"EXCLUDE.BACKUP /d/*", 0, PB_EXCLUDED, "DEFAULT"},
    {"EXCLUDE.BACKUP /d/*", 1, PB_EXCLUDED, "DEFAULT"},
    {"EXCLUDE.BACKUP /d/*", 2, PB_IMPLICIT_INCLUDE, "DEFAULT"},
    {"EXCLUDE.BACKUP /d/*", 4, PB_IMPLICIT_INCLUDE, "DEFAULT"},
    {"EXCLUDE.BACKUP /d/*", 7, PB_IMPLICIT_INCLUDE, "DEFAULT"},
    {"EXCLUDE.FILE /d/*", 0, PB_EXCLUDED, "DEFAULT"},
    {"EXCLUDE.FILE /d/*", 7, PB_IMPLICIT_INCLUDE, "DEFAULT"},
    {"EXCLUDE.FILE.BACKUP /d/*", 1, PB_EXCLUDED, "DEFAULT"},
    {"EXCLUDE.FILE.BACKUP /d/*", 3, PB_IMPLICIT_INCLUDE, "DEFAULT"},
    // Archive: state 3 only.
    {"EXCLUDE.ARCHIVE /d/*", 3, PB_EXCLUDED, "DEFAULT"},
    {"EXCLUDE.ARCHIVE /d/*", 4, PB_IMPLICIT_INCLUDE, "DEFAULT"},
    {"EXCLUDE.ARCHIVE /d/*", 0, PB_IMPLICIT_INCLUDE, "DEFAULT"},
    // Space management: state 7 only.
    {"EXCLUDE.SPACEMGMT /d/*", 7, PB_EXCLUDED, "DEFAULT"},
    {"EXCLUDE.SPACEMGMT /d/*", 0, PB_IMPLICIT_INCLUDE, "DEFAULT"},
    {"EXCLUDE.FILE.SPACEMGMT /d/*", 7, PB_EXCLUDED, "DEFAULT"},
    {"EXCLUDE.FILE.SPACEMGMT /d/*", 1, PB_IMPLICIT_INCLUDE, "DEFAULT"},
    // Image and NAS.
    {"EXCLUDE.IMAGE /d", 14, PB_EXCLUDED, "DEFAULT"},
    {"EXCLUDE.IMAGE /d", 15, PB_EXCLUDED, "DEFAULT"},
    {"EXCLUDE.IMAGE /d", 21, PB_EXCLUDED, "DEFAULT"},
    {"EXCLUDE.IMAGE /d", 0, PB_IMPLICIT_INCLUDE, "DEFAULT"},
    {"EXCLUDE.FS.NAS /d/*", 17, PB_EXCLUDED, "DEFAULT"},
    {"EXCLUDE.FS.NAS /d/*", 0, PB_IMPLICIT_INCLUDE, "DEFAULT"},
    // Statements that never exclude a file.
    {"EXCLUDE.ENCRYPTION /d/*", 0, PB_IMPLICIT_INCLUDE, "DEFAULT"},
    {"EXCLUDE.ATTRIBUTE.SYMLINK /d/*", 0, PB_IMPLICIT_INCLUDE, "DEFAULT"},
    // Plain INCLUDE: everywhere but the image states.
    {"INCLUDE /d/* GOLD", 0, PB_INCLUDED, "GOLD"},
    {"INCLUDE /d/* GOLD", 2, PB_INCLUDED, "GOLD"},
    {"INCLUDE /d/* GOLD", 3, PB_INCLUDED, "GOLD"},
    {"INCLUDE /d/* GOLD", 4, PB_INCLUDED, "GOLD"},
    {"INCLUDE /d/* GOLD", 7, PB_INCLUDED, "GOLD"},
    {"INCLUDE /d/* GOLD", 17, PB_INCLUDED, "GOLD"},
    {"INCLUDE /d/* GOLD", 26, PB_INCLUDED, "GOLD"},
    {"INCLUDE /d/* GOLD", 14, PB_IMPLICIT_INCLUDE, "DEFAULT"},
    {"INCLUDE /d/* GOLD", 21, PB_IMPLICIT_INCLUDE, "DEFAULT"},
    {"INCLUDE /d/*", 0, PB_INCLUDED, "DEFAULT"}, // no class named
    // INCLUDE.BACKUP and INCLUDE.FILE: backups and group objects.
    {"INCLUDE.BACKUP /d/* GOLD", 0, PB_INCLUDED, "GOLD"},
    {"INCLUDE.BACKUP /d/* GOLD", 1, PB_INCLUDED, "GOLD"},
    {"INCLUDE.BACKUP /d/* GOLD", 25, PB_INCLUDED, "GOLD"},
    {"INCLUDE.BACKUP /d/* GOLD", 2, PB_IMPLICIT_INCLUDE, "DEFAULT"},
    {"INCLUDE.BACKUP /d/* GOLD", 3, PB_IMPLICIT_INCLUDE, "DEFAULT"},
    {"INCLUDE.FILE /d/* GOLD", 27, PB_INCLUDED, "GOLD"},
    {"INCLUDE.FILE /d/* GOLD", 7, PB_IMPLICIT_INCLUDE, "DEFAULT"},
    // INCLUDE.ARCHIVE: state 3 only.
    {"INCLUDE.ARCHIVE /d/* GOLD", 3, PB_INCLUDED, "GOLD"},
    {"INCLUDE.ARCHIVE /d/* GOLD", 4, PB_IMPLICIT_INCLUDE, "DEFAULT"},
    {"INCLUDE.ARCHIVE /d/* GOLD", 0, PB_IMPLICIT_INCLUDE, "DEFAULT"},
    // Image and NAS includes.
    {"INCLUDE.IMAGE /d GOLD", 14, PB_INCLUDED, "GOLD"},
    {"INCLUDE.IMAGE /d GOLD", 15, PB_INCLUDED, "GOLD"},
    {"INCLUDE.IMAGE /d GOLD", 21, PB_INCLUDED, "GOLD"},
    {"INCLUDE.IMAGE /d GOLD", 0, PB_IMPLICIT_INCLUDE, "DEFAULT"},
    {"INCLUDE.FS.NAS /d/* GOLD", 17, PB_INCLUDED, "GOLD"},
    {"INCLUDE.FS.NAS /d/* GOLD", 0, PB_IMPLICIT_INCLUDE, "DEFAULT"},
    // A statement that does not match decides nothing.
    {"EXCLUDE /e/*", 0, PB_IMPLICIT_INCLUDE, "DEFAULT"},
    {"INCLUDE /e/* GOLD", 0, PB_IMPLICIT_INCLUDE, "DEFAULT"},
    // A full virtual-machine backup takes everything, with the default
    // class when no VMMC is set.
    {"EXCLUDE /d/*", 43, PB_IMPLICIT_INCLUDE, "DEFAULT"},
};

TEST_F(Binding, StatementsBindAndExcludeByFunctionAndState) {
    for (const Case &c : bindingTable) {
        SCOPED_TRACE(std::string(c.statement) + " in state " + std::to_string(c.state));
        World w;
        ASSERT_EQ(w.statement(c.statement), 0);
        ASSERT_EQ(w.query(), 0);
        // Image statements name everything two levels below their pattern.
        Attrib a = boundFile(w.policy, imagePath(c.statement), c.state);
        EXPECT_EQ(pbGetBindState(&a), c.bindState);
        EXPECT_STREQ(nameOf(a.mcP), c.mc);
        if (c.bindState != PB_IMPLICIT_INCLUDE) {
            EXPECT_EQ(pbGetBindSource(&a), 0); // from the options file
        }
    }
}

// The implicit exclusion of space management: function 5 in state 7.
TEST_F(Binding, ImplicitSpaceManagementExclude) {
    for (cliFuncState_t state : {7u, 0u}) {
        World w;
        w.opts->inclExcl->currentSource = 1;
        ASSERT_NE(vudtest::addStatement(w.opts.get(), 2, 5, "/d/*", nullptr, 0, OPT_SRC_FILE),
                  nullptr);
        ASSERT_EQ(w.query(), 0);
        Attrib a = boundFile(w.policy, "/d/f", state);
        if (state == 7) {
            EXPECT_EQ(pbGetBindState(&a), PB_IMPLICIT_EXCLUDE);
            EXPECT_EQ(pbGetBindSource(&a), 1);
            EXPECT_EQ(a.mcP, w.mc("DEFAULT"));
            EXPECT_EQ(pbIsConsideredExcluded(&a, state), 1);
        } else {
            EXPECT_EQ(pbGetBindState(&a), PB_IMPLICIT_INCLUDE);
        }
    }
}

// The list is walked from its head and statements read later stand first,
// so of two matching statements the one read last decides.
TEST_F(Binding, TheFirstEntryOfTheListDecides) {
    {
        World w;
        w.statements({"EXCLUDE /a/b", "INCLUDE /a/* GOLD"});
        ASSERT_EQ(w.query(), 0);
        Attrib a = boundFile(w.policy, "/a/b", 0);
        EXPECT_EQ(pbGetBindState(&a), PB_INCLUDED);
        EXPECT_STREQ(nameOf(a.mcP), "GOLD");
    }
    {
        World w;
        w.statements({"INCLUDE /a/* GOLD", "EXCLUDE /a/b"});
        ASSERT_EQ(w.query(), 0);
        Attrib a = boundFile(w.policy, "/a/b", 0);
        EXPECT_EQ(pbGetBindState(&a), PB_EXCLUDED);
        a = boundFile(w.policy, "/a/c", 0);
        EXPECT_EQ(pbGetBindState(&a), PB_INCLUDED);
    }
    {
        // A statement that does not act in the state is passed over.
        World w;
        w.statements({"INCLUDE /a/* GOLD", "EXCLUDE.ARCHIVE /a/*"});
        ASSERT_EQ(w.query(), 0);
        Attrib a = boundFile(w.policy, "/a/b", 0);
        EXPECT_EQ(pbGetBindState(&a), PB_INCLUDED);
        a = boundFile(w.policy, "/a/b", 3);
        EXPECT_EQ(pbGetBindState(&a), PB_EXCLUDED);
    }
}

// The class and copy-group numbers by state, for an included and for an
// excluded file.
TEST_F(Binding, ClassAndCopyGroupNumbersFollowTheState) {
    struct Row {
        const char *statement;
        cliFuncState_t state;
        const char *mc;
        uint32_t mcNum, cgNum;
    };
    const Row rows[] = {
        {"INCLUDE /d/* GOLD", 0, "GOLD", 2, 21},
        {"INCLUDE /d/* GOLD", 3, "GOLD", 2, 22}, // the archive copy group
        {"INCLUDE /d/* GOLD", 4, "GOLD", 2, 22},
        {"INCLUDE /d/* GOLD", 17, "GOLD", 2, 21},
        {"INCLUDE /d/* GOLD", 7, "GOLD", 2, UNTOUCHED}, // only the class number
        {"INCLUDE.IMAGE /d GOLD", 14, "GOLD", 2, UNTOUCHED},
        {"INCLUDE.IMAGE /d GOLD", 21, "GOLD", 2, UNTOUCHED},
        {"INCLUDE.IMAGE /d GOLD", 15, "GOLD", 2, 21},
        // Excluded: backup state 1 and the archive states still number the
        // class; the others leave the numbers alone.
        {"EXCLUDE /d/*", 1, "DEFAULT", 1, 11},
        {"EXCLUDE /d/*", 4, "DEFAULT", 1, 12},
        {"EXCLUDE.ARCHIVE /d/*", 3, "DEFAULT", 1, 12},
        {"EXCLUDE /d/*", 0, "DEFAULT", UNTOUCHED, UNTOUCHED},
        {"EXCLUDE /d/*", 7, "DEFAULT", UNTOUCHED, UNTOUCHED},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(std::string(r.statement) + " in state " + std::to_string(r.state));
        World w;
        ASSERT_EQ(w.statement(r.statement), 0);
        ASSERT_EQ(w.query(), 0);
        Attrib a = boundFile(w.policy, imagePath(r.statement), r.state);
        EXPECT_STREQ(nameOf(a.mcP), r.mc);
        EXPECT_EQ(a.mcNum, r.mcNum);
        EXPECT_EQ(a.cgNum, r.cgNum);
    }
}

// BACKMC replaces the class in state 1 and ARCHMC in the archive states,
// excluded or not.
TEST_F(Binding, OverrideClassesReplaceTheBoundClass) {
    World w;
    w.option("BACKMC", "BKONLY");
    w.option("ARCHMC", "ARCHONLY");
    w.statements({"EXCLUDE /x/*", "INCLUDE /d/* GOLD"});
    ASSERT_EQ(w.query(), 0);
    struct Row {
        const char *path;
        cliFuncState_t state;
        uint8_t bindState;
        const char *mc;
        uint32_t mcNum, cgNum;
    };
    const Row rows[] = {
        {"/x/f", 1, PB_EXCLUDED, "BKONLY", 3, 31},   {"/d/f", 1, PB_INCLUDED, "BKONLY", 3, 31},
        {"/d/f", 0, PB_INCLUDED, "GOLD", 2, 21}, // BACKMC is for state 1 only
        {"/d/f", 3, PB_INCLUDED, "ARCHONLY", 4, 41}, {"/x/f", 4, PB_EXCLUDED, "ARCHONLY", 4, 41},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(std::string(r.path) + " in state " + std::to_string(r.state));
        Attrib a = boundFile(w.policy, r.path, r.state);
        EXPECT_EQ(pbGetBindState(&a), r.bindState);
        EXPECT_STREQ(nameOf(a.mcP), r.mc);
        EXPECT_EQ(a.mcNum, r.mcNum);
        EXPECT_EQ(a.cgNum, r.cgNum);
    }
}

// Bypass exclude turns a matching exclude into the default class, except
// for symbolic-link statements, which are looked at first.
TEST_F(Binding, BypassExcludeAndSymbolicLinks) {
    World w;
    w.statements({"EXCLUDE /d/*", "INCLUDE /e/* GOLD", "EXCLUDE.ATTRIBUTE.SYMLINK /d/l*",
                  "INCLUDE.ATTRIBUTE.SYMLINK /e/l* BKONLY"});
    ASSERT_EQ(w.query(), 0);
    const uint16_t link = 0x11;
    struct Row {
        const char *path;
        uint16_t flags;
        cliFuncState_t state;
        int bypass;
        uint8_t bindState;
        const char *mc;
    };
    const Row rows[] = {
        {"/d/f", 0x01, 0, 1, PB_IMPLICIT_INCLUDE, "DEFAULT"},
        {"/d/f", 0x01, 0, 0, PB_EXCLUDED, "DEFAULT"},
        {"/d/link", link, 0, 1, PB_EXCLUDED, "DEFAULT"},
        {"/d/link", link, 2, 0, PB_EXCLUDED, "DEFAULT"},
        {"/e/link", link, 1, 0, PB_INCLUDED, "BKONLY"},
        // Without the link flags the symbolic-link statements do nothing.
        {"/e/link", 0x01, 0, 0, PB_INCLUDED, "GOLD"},
        // Outside the backup states they are not consulted.
        {"/e/link", link, 3, 0, PB_INCLUDED, "GOLD"},
        {"/d/link", link, 3, 0, PB_IMPLICIT_INCLUDE, "DEFAULT"},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(std::string(r.path) + " in state " + std::to_string(r.state));
        Attrib a = fileAttrib(100, r.flags);
        pbFileBind(w.policy, r.path, &a, r.state, PB_OBJ_FILE, r.bypass);
        EXPECT_EQ(pbGetBindState(&a), r.bindState);
        EXPECT_STREQ(nameOf(a.mcP), r.mc);
    }
}

// The statement source goes into bits 3-5 of the binding byte; the bits
// above it are left alone.
TEST_F(Binding, StatementSourceIsKeptBesideTheState) {
    World w;
    w.statements({"EXCLUDE /file/*"});
    w.opts->inclExcl->currentSource = 1;
    ASSERT_EQ(w.statement("EXCLUDE /server/*", OPT_SRC_SERVER), 0);
    w.opts->inclExcl->currentSource = 2;
    ASSERT_EQ(w.statement("INCLUDE /os/* GOLD"), 0);
    ASSERT_EQ(w.query(), 0);

    Attrib a = fileAttrib();
    a.bindInfo = 0xC0 | (5 << 3) | 2;
    pbFileBind(w.policy, "/server/f", &a, 0, PB_OBJ_FILE, 0);
    EXPECT_EQ(a.bindInfo, 0xC0 | (1 << 3) | PB_EXCLUDED);
    pbFileBind(w.policy, "/os/f", &a, 0, PB_OBJ_FILE, 0);
    EXPECT_EQ(a.bindInfo, 0xC0 | (2 << 3) | PB_INCLUDED);
    pbFileBind(w.policy, "/file/f", &a, 0, PB_OBJ_FILE, 0);
    EXPECT_EQ(a.bindInfo, 0xC0 | (0 << 3) | PB_EXCLUDED);
    // An implicit inclusion keeps the source it had.
    a.bindInfo = 0x40 | (3 << 3) | PB_EXCLUDED;
    pbFileBind(w.policy, "/none/f", &a, 0, PB_OBJ_FILE, 0);
    EXPECT_EQ(a.bindInfo, 0x40 | (3 << 3) | PB_IMPLICIT_INCLUDE);
}

// An exclusion by a statement the program adds for the operating system is
// dropped for an object of a virtual machine's file system, unless an
// exclude statement of the options file or the server matches too.
TEST_F(Binding, OperatingSystemExcludesOnVirtualMachineFileSystems) {
    const uint16_t vmFile = 0x0601;
    struct Row {
        std::vector<std::pair<int, const char *>> statements; // source, line; read in order
        uint16_t flags;
        uint8_t bindState;
        uint8_t source;
    };
    const Row rows[] = {
        {{{2, "EXCLUDE /d/*"}}, vmFile, PB_IMPLICIT_INCLUDE, 0},
        {{{2, "EXCLUDE /d/*"}}, 0x0201, PB_EXCLUDED, 2}, // one of the two bits only
        {{{0, "EXCLUDE /d/f"}, {2, "EXCLUDE /d/*"}}, vmFile, PB_EXCLUDED, 2},
        {{{1, "EXCLUDE.BACKUP /d/*"}, {2, "EXCLUDE /d/*"}}, vmFile, PB_EXCLUDED, 2},
        {{{0, "INCLUDE /d/* GOLD"}, {2, "EXCLUDE /d/*"}}, vmFile, PB_IMPLICIT_INCLUDE, 0},
        {{{0, "EXCLUDE /x/*"}, {2, "EXCLUDE /d/*"}}, vmFile, PB_IMPLICIT_INCLUDE, 0},
        {{{0, "EXCLUDE /d/*"}}, vmFile, PB_EXCLUDED, 0},
    };
    int n = 0;
    for (const Row &r : rows) {
        SCOPED_TRACE("row " + std::to_string(n++));
        World w;
        for (const auto &[source, line] : r.statements) {
            w.opts->inclExcl->currentSource = source;
            ASSERT_EQ(w.statement(line), 0) << line;
        }
        ASSERT_EQ(w.query(), 0);
        Attrib a = fileAttrib(100, r.flags);
        pbFileBind(w.policy, "/d/f", &a, 0, PB_OBJ_FILE, 0);
        EXPECT_EQ(pbGetBindState(&a), r.bindState);
        EXPECT_STREQ(nameOf(a.mcP), "DEFAULT");
        if (r.bindState == PB_EXCLUDED) {
            EXPECT_EQ(pbGetBindSource(&a), r.source);
        }
    }
}

// Objects that are not files: patterns are not looked at.
TEST_F(Binding, ObjectKindsOtherThanFiles) {
    World w;
    w.statements({"INCLUDE * GOLD", "EXCLUDE /d/*"});
    inclExclObj *ie = w.opts->inclExcl;
    // System-object statements for type 5 and for all types, and a
    // system-state statement; their patterns name no path.
    ASSERT_NE(vudtest::addStatement(w.opts.get(), 1, 15, "ALL", "ARCHONLY"), nullptr);
    EXPECT_EQ(ie->fileInExList->objType, 0x80000000u);
    ASSERT_NE(vudtest::addStatement(w.opts.get(), 1, 15, "ALL", "BKONLY"), nullptr);
    ie->fileInExList->objType = 5;
    ASSERT_NE(vudtest::addStatement(w.opts.get(), 1, 18, "ALL", "BIG"), nullptr);
    ASSERT_EQ(w.query(), 0);

    struct Row {
        uint32_t kind;
        int systemState;
        uint8_t bindState;
        const char *mc;
    };
    const Row rows[] = {
        {64, 0, PB_IMPLICIT_INCLUDE, "DEFAULT"}, // never excluded
        {32, 0, PB_IMPLICIT_INCLUDE, "DEFAULT"},
        {5, 0, PB_INCLUDED, "BKONLY"},
        {6, 0, PB_INCLUDED, "ARCHONLY"}, // the statement for all types
        {PB_OBJ_SYSTEM_STATE, 1, PB_INCLUDED, "BIG"},
        {PB_OBJ_SYSTEM_STATE_2, 1, PB_INCLUDED, "BIG"},
        {PB_OBJ_SYSTEM_STATE_3, 1, PB_INCLUDED, "BIG"},
        // Without system-state support they are system objects.
        {PB_OBJ_SYSTEM_STATE, 0, PB_INCLUDED, "ARCHONLY"},
        {PB_OBJ_FILE, 0, PB_EXCLUDED, "DEFAULT"},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE("kind " + std::to_string(r.kind));
        dsGetSystemInfo()->systemStateSupported = r.systemState;
        Attrib a = fileAttrib();
        pbFileBind(w.policy, "/d/f", &a, 0, r.kind, 0);
        EXPECT_EQ(pbGetBindState(&a), r.bindState);
        EXPECT_STREQ(nameOf(a.mcP), r.mc);
    }
}

// A full virtual-machine backup binds everything to the VMMC class.
TEST_F(Binding, FullVirtualMachineBackupUsesVmmc) {
    World w;
    w.option("VMMC", "GOLD");
    w.statements({"EXCLUDE /d/*"});
    ASSERT_EQ(w.query(), 0);
    Attrib a = boundFile(w.policy, "/d/f", 43);
    EXPECT_EQ(pbGetBindState(&a), PB_IMPLICIT_INCLUDE);
    EXPECT_STREQ(nameOf(a.mcP), "GOLD");
    EXPECT_EQ(a.cgNum, 21u);

    Attrib d = fileAttrib(0, 0x02);
    pbDirBind(w.policy, &d, 43);
    EXPECT_EQ(pbGetBindState(&d), PB_IMPLICIT_INCLUDE);
    EXPECT_STREQ(nameOf(d.mcP), "GOLD");
    EXPECT_EQ(d.cgNum, 21u);
}

// NAS operations use the NAS dialect and ignore case; the others follow the
// file system, which is case-sensitive here.  One process mixes both.
TEST_F(Binding, NasMatchingIgnoresCase) {
    World w;
    w.statements({"EXCLUDE /VOL/*"});
    ASSERT_EQ(w.query(), 0);
    for (int round = 0; round < 2; round++) {
        Attrib a = boundFile(w.policy, "/vol/f", 17);
        EXPECT_EQ(pbGetBindState(&a), PB_EXCLUDED);
        a = boundFile(w.policy, "/vol/f", 0);
        EXPECT_EQ(pbGetBindState(&a), PB_IMPLICIT_INCLUDE);
        a = boundFile(w.policy, "/VOL/f", 0);
        EXPECT_EQ(pbGetBindState(&a), PB_EXCLUDED);
    }
}

// File-system type 7 has lists of its own.
TEST_F(Binding, FileSystemTypeSevenUsesItsOwnList) {
    World w;
    w.statementsWithType7(&inclExclObj::fileInExList, &inclExclObj::dfsFileInExList,
                          {"EXCLUDE /d/*"}, {"INCLUDE /d/* GOLD"});
    ASSERT_EQ(w.query(), 0);
    Attrib a = fileAttrib();
    a.fsType = 7;
    pbFileBind(w.policy, "/d/f", &a, 0, PB_OBJ_FILE, 0);
    EXPECT_EQ(pbGetBindState(&a), PB_EXCLUDED);
    a = boundFile(w.policy, "/d/f", 0);
    EXPECT_EQ(pbGetBindState(&a), PB_INCLUDED);
    EXPECT_STREQ(nameOf(a.mcP), "GOLD");
}

// ---- Size rules ------------------------------------------------------------------------

// INCLUDE.SIZE binds from its threshold on, to the exact byte, with 64-bit
// thresholds and sizes.
TEST_F(Binding, SizeThresholdBindsFromItsExactByte) {
    struct Row {
        const char *statement;
        uint64_t size;
        bool bound;
    };
    const Row rows[] = {
        {"INCLUDE.SIZE /d/* BIG size=1048576", 1048576, true},
        {"INCLUDE.SIZE /d/* BIG size=1048576", 1048575, false},
        {"INCLUDE.SIZE /d/* BIG size=1m", 1048576, true},
        {"INCLUDE.SIZE /d/* BIG size=5368709120", 5368709120ull, true},
        {"INCLUDE.SIZE /d/* BIG size=5368709120", 5368709119ull, false},
        {"INCLUDE.SIZE /d/* BIG size=5368709120", 1073741825ull, false}, // 5 GiB cut to 32 bits
        {"INCLUDE.SIZE /d/* BIG size=18446744073709551615", 18446744073709551615ull, true},
        {"INCLUDE.SIZE /d/* BIG size=18446744073709551615", 4294967295ull, false},
        {"INCLUDE.SIZE /e/* BIG size=1", 1048576, false}, // pattern does not match
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(std::string(r.statement) + " size " + std::to_string(r.size));
        World w;
        w.statements({"INCLUDE /d/* GOLD", r.statement});
        ASSERT_EQ(w.query(), 0);
        Attrib a = boundFile(w.policy, "/d/f", 0, r.size);
        EXPECT_EQ(pbGetBindState(&a), PB_INCLUDED); // the state is the INCLUDE's
        EXPECT_STREQ(nameOf(a.mcP), r.bound ? "BIG" : "GOLD");
        EXPECT_EQ(a.mcNum, r.bound ? 5u : 2u);
        EXPECT_EQ(a.cgNum, r.bound ? 51u : 21u);
    }
}

// The size rules act in states 0 to 3, with the archive copy group in
// state 3; an excluded object keeps its state.
TEST_F(Binding, SizeRulesByState) {
    World w;
    w.statements({"EXCLUDE /x/*", "INCLUDE.SIZE /*/* BIG size=10"});
    ASSERT_EQ(w.query(), 0);
    struct Row {
        const char *path;
        cliFuncState_t state;
        uint8_t bindState;
        const char *mc;
        uint32_t cgNum;
    };
    const Row rows[] = {
        {"/d/f", 2, PB_IMPLICIT_INCLUDE, "BIG", 51},
        {"/d/f", 3, PB_IMPLICIT_INCLUDE, "BIG", 52},
        {"/x/f", 0, PB_EXCLUDED, "BIG", 51},
        {"/d/f", 4, PB_IMPLICIT_INCLUDE, "DEFAULT", 12},
        {"/d/f", 7, PB_IMPLICIT_INCLUDE, "DEFAULT", UNTOUCHED},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(std::string(r.path) + " in state " + std::to_string(r.state));
        Attrib a = boundFile(w.policy, r.path, r.state, 1000);
        EXPECT_EQ(pbGetBindState(&a), r.bindState);
        EXPECT_STREQ(nameOf(a.mcP), r.mc);
        EXPECT_EQ(a.cgNum, r.cgNum);
    }
}

// A size class without the copy group the state needs is reported with
// message 7500 in the error log and the return code, and the next size
// statement is tried; with none left the earlier binding stays.
TEST_F(Binding, SizeClassWithoutCopyGroupIsReported) {
    char dir[] = "/tmp/binding_testXXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string logPath = std::string(dir) + "/error.log";
    ASSERT_NO_FATAL_FAILURE(vudtest::openErrorLog(logPath));

    {
        World w;
        w.statements({"INCLUDE /d/* GOLD", "INCLUDE.SIZE /d/* ARCHONLY size=10",
                      "INCLUDE.SIZE /d/* BKONLY size=10"});
        ASSERT_EQ(w.query(), 0);
        // Backup: the newest size statement binds.
        Attrib a = boundFile(w.policy, "/d/f", 0, 100);
        EXPECT_STREQ(nameOf(a.mcP), "BKONLY");
        EXPECT_EQ(a.cgNum, 31u);
        EXPECT_EQ(GlobalRC::Instance()->get(), 0);
        // Archive: BKONLY has no archive copy group; ARCHONLY binds.
        a = boundFile(w.policy, "/d/f", 3, 100);
        EXPECT_STREQ(nameOf(a.mcP), "ARCHONLY");
        EXPECT_EQ(a.cgNum, 41u);
        EXPECT_EQ(GlobalRC::Instance()->get(), 8);
    }
    {
        World w;
        w.statements({"INCLUDE /d/* GOLD", "INCLUDE.SIZE /d/* ARCHONLY size=10"});
        ASSERT_EQ(w.query(), 0);
        Attrib a = boundFile(w.policy, "/d/f", 1, 100);
        EXPECT_EQ(pbGetBindState(&a), PB_INCLUDED);
        EXPECT_STREQ(nameOf(a.mcP), "GOLD");
        EXPECT_EQ(a.cgNum, 21u);
    }
    vudtest::closeErrorLog();

    std::ifstream in(logPath);
    std::stringstream ss;
    ss << in.rdbuf();
    std::string log = ss.str();
    EXPECT_NE(log.find("QRM7500W The file '/d/f' is not bound to the management class BKONLY of "
                       "its INCLUDE.SIZE statement"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("management class ARCHONLY"), std::string::npos) << log;
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 2) << log;
    unlink(logPath.c_str());
    rmdir(dir);
}

// The SIZE value of INCLUDE.SIZE is read as a 64-bit size.
TEST_F(Binding, SizeValueOfTheStatement) {
    World w;
    EXPECT_NE(w.statement("INCLUDE.SIZE /d/* BIG size=abc"), 0); // the number parser's code
    EXPECT_EQ(w.statement("INCLUDE.SIZE /d/* BIG colour=1"), 400);
    EXPECT_EQ(w.opts->inclExcl->sizeInExList, nullptr);
    ASSERT_EQ(w.statement("INCLUDE.SIZE /d/* BIG SIZE=4g"), 0);
    ASSERT_NE(w.opts->inclExcl->sizeInExList, nullptr);
    EXPECT_EQ(w.opts->inclExcl->sizeInExList->sizeThreshold, 4294967296ull);
    EXPECT_STREQ(w.opts->inclExcl->sizeInExList->mgmtClassName, "BIG");
}

// The EXCLUDESIZE test flag excludes objects above N MiB, N MiB in 64 bits.
TEST_F(Binding, ExcludeSizeTestFlag) {
    World w;
    w.statements({"INCLUDE /d/* GOLD"});
    ASSERT_EQ(w.query(), 0);
    struct Row {
        int32_t mib;
        uint64_t size;
        uint8_t bindState;
    };
    const Row rows[] = {
        {1, 1048577, PB_EXCLUDED},          {1, 1048576, PB_INCLUDED},
        {4096, 4294967297ull, PB_EXCLUDED}, {4096, 4294967296ull, PB_INCLUDED},
        {2048, 3221225472ull, PB_EXCLUDED},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(std::to_string(r.mib) + " MiB, size " + std::to_string(r.size));
        TEST_EXCLUDESIZE.set = 1;
        TEST_EXCLUDESIZE.number = r.mib;
        Attrib a = boundFile(w.policy, "/d/f", 0, r.size);
        EXPECT_EQ(pbGetBindState(&a), r.bindState);
        EXPECT_STREQ(nameOf(a.mcP), r.bindState == PB_EXCLUDED ? "DEFAULT" : "GOLD");
    }
}

// ---- Directories -----------------------------------------------------------------------

TEST_F(Binding, DirectoriesBindToTheDirectoryClasses) {
    World w;
    w.option("DIRMC", "GOLD");
    w.option("ARCHMC", "BIG");
    w.statements({"EXCLUDE.DIR /d/skip"});
    w.opts->inclExcl->currentSource = 1;
    ASSERT_EQ(w.statement("EXCLUDE.DIR /d/server", OPT_SRC_SERVER), 0);
    ASSERT_EQ(w.query(), 0);

    struct Row {
        const char *path;
        cliFuncState_t state;
        uint32_t kind;
        uint8_t bindState;
        uint8_t source;
        const char *mc;
        uint32_t cgNum;
    };
    const Row rows[] = {
        {"/d/skip", 0, 0, PB_EXCLUDED, 0, "GOLD", 21},
        {"/d/server", 1, 64, PB_EXCLUDED, 1, "GOLD", 21},
        {"/d/keep", 0, 0, PB_DIR_NOT_EXCLUDED, 0, "GOLD", 21},
        {"/d/skip", 0, 2048, PB_DIR_NOT_EXCLUDED, 0, "GOLD", 21}, // not for this kind
        // Archives use the archive directory class and no EXCLUDE.DIR.
        {"/d/skip", 3, 0, PB_IMPLICIT_INCLUDE, 7, "BIG", 52},
        {"/d/skip", 4, 0, PB_IMPLICIT_INCLUDE, 7, "BIG", 52},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(std::string(r.path) + " in state " + std::to_string(r.state));
        Attrib a = fileAttrib(0, 0x02);
        pbSetBindSource(&a, 7);
        pbDirBindWithName(w.policy, r.path, &a, r.state, r.kind);
        EXPECT_EQ(pbGetBindState(&a), r.bindState);
        EXPECT_EQ(pbGetBindSource(&a), r.source);
        EXPECT_STREQ(nameOf(a.mcP), r.mc);
        EXPECT_EQ(a.mcNum, w.mc(r.mc)->mcNum);
        EXPECT_EQ(a.cgNum, r.cgNum);

        // Without the name, EXCLUDE.DIR is not looked at.
        Attrib b = fileAttrib(0, 0x02);
        pbDirBind(w.policy, &b, r.state);
        EXPECT_EQ(pbGetBindState(&b), PB_IMPLICIT_INCLUDE);
        EXPECT_EQ(b.mcP, a.mcP);
        EXPECT_EQ(b.cgNum, r.cgNum);
    }
}

// Without a directory class a directory stays unbound: on a NAS session
// whose DIRMC names a missing class, and when no class has a backup copy
// group.
TEST_F(Binding, DirectoriesWithoutDirectoryClassStayUnbound) {
    {
        World w;
        w.session->sessSetString(7, "ZIMNAS");
        w.option("DIRMC", "NOSUCH");
        ASSERT_EQ(w.query(), 0);
        Attrib a = fileAttrib(0, 0x02);
        pbDirBind(w.policy, &a, 0);
        EXPECT_EQ(pbGetBindState(&a), PB_EXCLUDED);
        EXPECT_EQ(a.mcP, nullptr);
        EXPECT_EQ(a.mcNum, 0u);
        EXPECT_EQ(a.cgNum, 0u);
        EXPECT_EQ(pbIsConsideredExcluded(&a, 0), 1);
    }
    {
        World w;
        Bytes archiveOnly = cat({text(2010, "DOM"), text(2020, "PS"), text(2040, "STANDARD"),
                                 u32(2050, 1), u32(2060, 99), mclass("STANDARD", 1, archiveCG(12)),
                                 mclass("ARCHONLY", 4, archiveCG(41))});
        ASSERT_EQ(w.query(archiveOnly), 0);
        Attrib a = fileAttrib(0, 0x02);
        pbDirBindWithName(w.policy, "/d", &a, 1, 0);
        EXPECT_EQ(pbGetBindState(&a), PB_EXCLUDED);
        EXPECT_EQ(a.mcP, nullptr);
        EXPECT_EQ(a.cgNum, 0u);
        // Archives still have a directory class.
        pbDirBindWithName(w.policy, "/d", &a, 3, 0);
        EXPECT_EQ(pbGetBindState(&a), PB_IMPLICIT_INCLUDE);
        EXPECT_NE(a.mcP, nullptr);
    }
}

// The EXCLUDE.DIR list of file-system type 7 is used only when the system
// reports lists of its own for that type.
TEST_F(Binding, DirectoryExcludesOfFileSystemTypeSeven) {
    World w;
    w.statementsWithType7(&inclExclObj::dirExList, &inclExclObj::dfsDirExList,
                          {"EXCLUDE.DIR /dfs/skip"}, {"EXCLUDE.DIR /plain/skip"});
    ASSERT_EQ(w.query(), 0);
    uint32_t source = 9;
    EXPECT_EQ(fioCheckDirExclude(w.policy, "/plain/skip", 7, 0, source), FIO_DIR_EXCLUDED);
    EXPECT_EQ(fioCheckDirExclude(w.policy, "/dfs/skip", 7, 0, source), FIO_DIR_NOT_EXCLUDED);
    dsGetSystemInfo()->clusterExcludeLists = 1;
    EXPECT_EQ(fioCheckDirExclude(w.policy, "/dfs/skip", 7, 0, source), FIO_DIR_EXCLUDED);
    EXPECT_EQ(fioCheckDirExclude(w.policy, "/plain/skip", 7, 0, source), FIO_DIR_NOT_EXCLUDED);
    EXPECT_EQ(fioCheckDirExclude(w.policy, "/plain/skip", 0, 0, source), FIO_DIR_EXCLUDED);
    dsGetSystemInfo()->clusterExcludeLists = 0;
    EXPECT_EQ(source, 0u);
}

// ---- Counting as excluded ----------------------------------------------------------------

TEST_F(Binding, ConsideredExcluded) {
    World w;
    ASSERT_EQ(w.query(), 0);
    struct Row {
        uint8_t bindState;
        const char *mc;
        cliFuncState_t state;
        int excluded;
    };
    const Row rows[] = {
        {PB_EXCLUDED, "GOLD", 7, 1},
        {PB_IMPLICIT_EXCLUDE, "GOLD", 9, 1},
        {PB_INCLUDED, "GOLD", 0, 0},
        {PB_IMPLICIT_INCLUDE, "ARCHONLY", 0, 1}, // no backup copy group
        {PB_IMPLICIT_INCLUDE, "ARCHONLY", 2, 1},
        {PB_INCLUDED, "ARCHONLY", 15, 1},
        {PB_INCLUDED, "ARCHONLY", 26, 1},
        {PB_INCLUDED, "ARCHONLY", 32, 1},
        {PB_INCLUDED, "ARCHONLY", 3, 0},
        {PB_INCLUDED, "BKONLY", 3, 1}, // no archive copy group
        {PB_INCLUDED, "BKONLY", 1, 0},
        {PB_INCLUDED, "ARCHONLY", 7, 0}, // no copy group needed
        {PB_DIR_NOT_EXCLUDED, "BKONLY", 4, 0},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(std::string(r.mc) + " in state " + std::to_string(r.state));
        Attrib a = fileAttrib();
        a.mcP = w.mc(r.mc);
        pbSetBindState(&a, r.bindState);
        EXPECT_EQ(pbIsConsideredExcluded(&a, r.state), r.excluded);
    }
    EXPECT_EQ(pbIsConsideredExcluded(nullptr, 0), 0);
}

// ---- Statement texts for display ---------------------------------------------------------

TEST_F(Binding, DecidingStatementAsText) {
    World w;
    w.statements({"EXCLUDE.ARCHIVE /d/*", "INCLUDE *.o GOLD", "EXCLUDE.FILE.BACKUP /d/f*",
                  "EXCLUDE.SPACEMGMT /d/*", "EXCLUDE.ATTRIBUTE.SYMLINK /d/l*",
                  "EXCLUDE.DIR /d/skip"});
    w.opts->inclExcl->currentSource = 1;
    ASSERT_EQ(w.statement("EXCLUDE.BACKUP /srv/*", OPT_SRC_SERVER), 0);
    ASSERT_EQ(w.query(), 0);
    struct Row {
        const char *path;
        cliFuncState_t state;
        uint16_t flags;
        const char *text; // null: nothing decides
        uint32_t source;
    };
    const Row rows[] = {
        {"/d/f1", 0, 0x01, "EXCLUDE.FILE.BACKUP \"/d/f*\"", 0},
        {"/x/a.o", 0, 0x01, "INCLUDE \"/.../*.o\"", 0},
        {"/d/a", 3, 0x01, "EXCLUDE.ARCHIVE \"/d/*\"", 0},
        {"/srv/a", 1, 0x01, "EXCLUDE.BACKUP \"/srv/*\"", 1},
        {"/d/link", 2, 0x11, "Exclude Symlink /d/l*", 0},
        {"/d/a", 0, 0x01, nullptr, 0}, // EXCLUDE.SPACEMGMT is not a backup statement
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.path);
        char out[PB_IE_TEXT_SIZE] = "unchanged";
        uint32_t source = 77;
        int found = pbGetIEFilePattern(w.policy, r.path, r.state, 0, r.flags, out, source);
        EXPECT_EQ(found, r.text != nullptr ? 1 : 0);
        EXPECT_STREQ(out, r.text != nullptr ? r.text : "unchanged");
        EXPECT_EQ(source, r.text != nullptr ? r.source : 77u);
    }

    char out[PB_IE_TEXT_SIZE] = "unchanged";
    uint32_t source = 77;
    EXPECT_EQ(pbGetIEDirPattern(w.policy, "/d/skip", 0, 0, 0x02, out, source), 1);
    EXPECT_STREQ(out, "EXCLUDE.DIR \"/d/skip\"");
    EXPECT_EQ(source, 0u);
    strcpy(out, "unchanged");
    EXPECT_EQ(pbGetIEDirPattern(w.policy, "/d/keep", 0, 0, 0x02, out, source), 0);
    EXPECT_STREQ(out, "unchanged");
}

} // namespace
