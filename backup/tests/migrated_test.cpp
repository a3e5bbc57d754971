// The backup of migrated files without recall: the gate for one object
// against a table of file states, and the emptying of the list.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "backup/incremental.h"
#include "backup/backup_spec.h"
#include "backup/migrated.h"
#include "backup/txn_producer.h"
#include "backup/txn_spec.h"
#include "fileio/file_attrib.h"
#include "fileio/file_spec.h"
#include "foundation/memory_pools.h"
#include "messages/trace.h"
#include "options/policy.h"
#include "platform/threads.h"

namespace {

// Fills the id with consecutive byte values from the seed, wrapping past 255, so idOf(1) starts 1,
// 2, 3 and idOf(240) runs to 255 and then on from 0. Two different seeds differ in every byte, and
// no seed yields an all-zero id, which the gate treats as a resident file.
s_midExtObjId idOf(uint8_t seed) {
    s_midExtObjId id{};
    for (unsigned i = 0; i < MID_EXT_OBJ_ID_SIZE; ++i)
        id.bytes[i] = static_cast<uint8_t>(seed + i);
    return id;
}

// A table of file states: a state and id per path, or an errno.
class FakeState : public bmFileState {
public:
    // One scripted answer of migState. A non-zero err wins over the other two fields: the call
    // then fails with that errno and leaves the caller's id untouched.
    struct Row {
        int state;
        s_midExtObjId id;
        int err;
    };
    bool managed(const char *) override { return isManaged; }
    // A path missing from the table fails with ENOENT, as a file that is gone would, so a test has
    // to enter a row before it sends a path through the gate.
    int migState(uint64_t, const char *path, s_midExtObjId *id) override {
        auto it = rows.find(path);
        if (it == rows.end()) {
            errno = ENOENT;
            return -1;
        }
        if (it->second.err != 0) {
            errno = it->second.err;
            return -1;
        }
        *id = it->second.id;
        return it->second.state;
    }
    bool exists(const std::string &path) override { return paths.count(path) != 0; }
    // Three outcomes: 0 when the file has no such attribute, 1 with the name filled in, and -1
    // with errno EIO when it cannot be read. The multi-server test relies on the first and last
    // being told apart, since only a missing attribute leads to the mark for writing one.
    int serverName(uint64_t, const char *path, std::string *name) override {
        auto it = serverNames.find(path);
        if (it == serverNames.end())
            return 0;
        if (it->second.empty()) {
            errno = EIO;
            return -1;
        }
        *name = it->second;
        return 1;
    }
    std::map<std::string, Row> rows;
    bool isManaged = true;
    std::set<std::string> paths;                     // what exists besides the files
    std::map<std::string, std::string> serverNames;  // "" cannot be read
};

// The server's migrated copies by id: the attributes it stored and the
// restore order.
class FakeServer : public bmServer {
public:
    struct Copy {
        std::string alias;
        Attrib attrib;
        uint32_t order[5];
    };
    // Returns 0 with the alias, attributes and restore order filled in, or 2 when no copy has this
    // id. On 2 the outputs stay as the caller left them.
    int migratedCopy(const s_midExtObjId &id, std::string *alias, Attrib *attrib,
                     ServerAttrib *sa) override {
        ++queries;
        // The key is built with an explicit length because ids contain zero bytes. Built as a C
        // string, it would stop at the first of them and different ids could share a key.
        auto it = copies.find(std::string(reinterpret_cast<const char *>(id.bytes), sizeof id.bytes));
        if (it == copies.end())
            return 2;
        *alias = it->second.alias;
        *attrib = it->second.attrib;
        memcpy(sa->restoreOrder, it->second.order, sizeof sa->restoreOrder);
        return 0;
    }
    // Registers a copy under its id and replaces an earlier one with the same id. The order may
    // hold up to five words; c.order starts as zeros, so a shorter list leaves the remaining words
    // at 0.
    void add(const s_midExtObjId &id, const std::string &alias, const Attrib &a,
             std::initializer_list<uint32_t> order = {0, 0, 0, 0, 0}) {
        Copy c{alias, a, {}};
        std::copy(order.begin(), order.end(), c.order);
        copies[std::string(reinterpret_cast<const char *>(id.bytes), sizeof id.bytes)] = c;
    }
    std::map<std::string, Copy> copies;
    int queries = 0;
};

// A queue that sends nothing and writes each call down as text, so a test can compare a whole pass
// with a list of strings. Items read as "23 /fs/d/a", a reported failure as "failed /fs/d/a 55",
// and the end of a pass as "flush".
class Queue : public bmQueue {
public:
    int backObj(int kind, const Attrib &, fileSpec_t *spec) override { return log(kind, spec); }
    // Items for a renamed copy arrive here, and the request code must be 2 for them. The check
    // sits in the fake so that it covers each test that queues such an item.
    int migrObj(int kind, int request, const Attrib &, fileSpec_t *spec) override {
        EXPECT_EQ(2, request);
        return log(kind, spec);
    }
    // Attribute updates must carry code 10, the same code the tests hand to the gate when they ask
    // for an update.
    int backUpdAttr(int kind, const Attrib &, int code, fileSpec_t *spec) override {
        EXPECT_EQ(10, code);
        return log(kind, spec);
    }
    int archFile(int kind, const Attrib &, const char *, fileSpec_t *spec) override {
        return log(kind, spec);
    }
    int flush() override {
        calls.push_back("flush");
        return 0;
    }
    void failed(fileSpec_t *spec, int rc) override {
        calls.push_back("failed " + std::string(fmGetFullName(spec)) + " " + std::to_string(rc));
    }
    // The text recorded for a call is also the key into failKind, so failKind["26 /fs/d/c"] = 57
    // fails the rename step of that file and leaves its kind 23 item alone. A failing call is
    // still recorded, which lets a test see that it was tried before the failure was reported.
    int log(int kind, fileSpec_t *spec) {
        std::string name = fmGetFullName(spec);
        calls.push_back(std::to_string(kind) + " " + name);
        auto it = failKind.find(std::to_string(kind) + " " + name);
        return it != failKind.end() ? it->second : 0;
    }
    std::vector<std::string> calls;
    std::map<std::string, int> failKind;
};

// The tests use these values both for the file on disk and for the copy on the server, so the two
// match unless a test changes a field. Mode 0100644 is a regular file with rw-r--r--.
Attrib fileAttrib() {
    Attrib a{};
    a.attrFlags = 0x240 | ATTRIB_KIND_FILE;
    a.objSize = 4096;
    a.dep.mode = 0100644;
    a.dep.mtime = 1000;
    a.dep.ctime = 1000;
    return a;
}

// rmdir of a directory that must be empty by now (the cache file gone).
int sh_rmdir(const std::string &dir) {
    return rmdir(dir.c_str());
}

// Reads the migration state out of its packed field in flagsA, the counterpart of the shifts with
// which the tests preset that field.
unsigned migBits(const Attrib &a) {
    return (a.flagsA & ATTRIB_A_MIGSTATE_MASK) >> ATTRIB_A_MIGSTATE_SHIFT;
}

// Wires one context to the three fakes and an empty list. A usual test enters a file with
// migratedFile, runs it through gate, then looks at the list or lets doBackMigr empty it into the
// queue. The context holds plain pointers to the other members, so they must live as long as it
// does.
class Migrated : public ::testing::Test {
protected:
    void SetUp() override {
        mpPoolInit();
        ctx.state = &state;
        ctx.server = &server;
        ctx.queue = &queue;
        ctx.list = &list;
        // A session id that counts as open. The gate passes files by when it is 0 or all ones, so
        // a test that changes it has to put it back before expecting a file to be recorded.
        ctx.sid = 5;
        ctx.fsName = "/fs";
        ctx.encrypted = [](const char *path) { return strstr(path, "secret") != nullptr; };
    }
    // Tests may end with the list already destroyed, so this also runs on a null list, as do the
    // table tests in their first round.
    void TearDown() override { DestroyBackMigrList(&list); }

    // Splits the path into file space, directory and name and returns what procBackMigr says:
    // "/fs/d/m" has its last slash at 5, which gives "/fs", "/d" and "/m". The path must lie below
    // "/fs", since the first three characters are dropped unseen. 814 means the file was recorded
    // for the later pass, 0 that it goes on as a normal backup.
    int gate(const std::string &path, Attrib *a, int code = 0) {
        size_t cut = path.find_last_of('/');
        fileSpec_t *spec = fmNewFileSpec("/fs", path.substr(3, cut - 3).c_str(), path.substr(cut).c_str());
        EXPECT_STREQ(path.c_str(), fmGetFullName(spec));
        int rc = procBackMigr(&ctx, spec, a, code, 0);
        // The spec is gone before a pass runs, so the names the queue sees later have to come from
        // what the list keeps for itself.
        fmDeleteFileSpec(spec);
        return rc;
    }
    // A migrated file whose copy the server holds with the same attributes.
    void migratedFile(const std::string &path, uint8_t seed, std::initializer_list<uint32_t> order,
                      const std::string &alias = "") {
        // State 2 together with a matching copy is what makes the gate answer 814. An alias other
        // than the path below the file space makes the copy count as renamed, which adds a kind 26
        // item to the pass.
        state.rows[path] = {2, idOf(seed), 0};
        // The server names a copy by its path below the file space.
        server.add(idOf(seed), alias.empty() ? path.substr(3) : alias, fileAttrib(), order);
    }

    FakeState state;
    FakeServer server;
    Queue queue;
    BackMigrList *list = nullptr;
    bmContext ctx;
};

// When the file state cannot be read, the gate turns errno into a return code of its own. EBADF is
// the exception: it means the file is not under migration control, so the gate returns 0 and the
// file is backed up normally.
TEST_F(Migrated, AHandleFailureIsMappedFromErrno) {
    struct Case {
        int err, rc;
    } cases[] = {{EPERM, 106},  {EACCES, 106},       {ENOENT, 104}, {EBADF, 0},
                 {ENOTDIR, 105}, {ENAMETOOLONG, 128}, {ELOOP, 118},  {EIO, 179}};
    for (const Case &c : cases) {
        SCOPED_TRACE(strerror(c.err));
        state.rows["/fs/d/f"] = {0, {}, c.err};
        Attrib a = fileAttrib();
        // The attributes start out as migrated, so the check after EBADF proves that the gate
        // cleared the bits and not merely that they were never set.
        a.flagsA = 2 << ATTRIB_A_MIGSTATE_SHIFT;
        EXPECT_EQ(c.rc, gate("/fs/d/f", &a));
        if (c.err == EBADF) {
            EXPECT_EQ(0u, migBits(a)) << "not a managed file: the state bits are cleared";
        }
    }
    EXPECT_EQ(nullptr, list) << "nothing recorded";
}

// Walks through the decision for a single file. 814 needs a migrated state (2, 10 or 12), a
// non-zero id, a matching copy on the server and no encryption; SKIPMIGRATED turns the answer into
// 144. The bits column is the state written to the attributes: 10 and 12 are both stored as 2,
// while 3 and 7 are stored as 0.
TEST_F(Migrated, TheGateByFileState) {
    struct Case {
        const char *what;
        int state;
        uint8_t seed; // 0: an all-zero id
        bool copyOnServer, copyDiffers, skipMigrated;
        const char *path;
        int rc;
        unsigned bits;
    } cases[] = {
        {"migrated, the copy matches", 2, 1, true, false, false, "/fs/d/m", 814, 2},
        {"migrated (state 10)", 10, 2, true, false, false, "/fs/d/m", 814, 2},
        {"migrated (state 12)", 12, 3, true, false, false, "/fs/d/m", 814, 2},
        {"migrated, the copy differs", 2, 4, true, true, false, "/fs/d/m", 0, 2},
        {"migrated, no copy on the server", 2, 5, false, false, false, "/fs/d/m", 0, 2},
        {"migrated, SKIPMIGRATED", 2, 6, true, false, true, "/fs/d/m", 144, 2},
        {"migrated, selected for encryption", 2, 7, true, false, false, "/fs/d/secret", 0, 2},
        {"premigrated", 1, 8, true, false, false, "/fs/d/p", 0, 1},
        {"resident", 3, 9, true, false, false, "/fs/d/r", 0, 0},
        {"unknown state", 7, 10, true, false, false, "/fs/d/u", 0, 0},
        {"an all-zero id is resident", 2, 0, true, false, false, "/fs/d/z", 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Emptying the list each round keeps its count at 0 or 1, so the check at the end of the
        // round speaks for this row alone.
        DestroyBackMigrList(&list);
        s_midExtObjId id = c.seed ? idOf(c.seed) : s_midExtObjId{};
        state.rows[c.path] = {c.state, id, 0};
        server.copies.clear();
        if (c.copyOnServer) {
            // The stored copy equals the file apart from the size in the differing case, 1 against
            // 4096. That one difference is enough to send the file down the normal path with 0.
            Attrib stored = fileAttrib();
            if (c.copyDiffers)
                stored.objSize = 1;
            server.add(id, c.path, stored);
        }
        ctx.skipMigrated = c.skipMigrated;
        Attrib a = fileAttrib();
        a.flagsA = 1 << ATTRIB_A_MIGSTATE_SHIFT; // whatever was there before
        EXPECT_EQ(c.rc, gate(c.path, &a));
        EXPECT_EQ(c.bits, migBits(a));
        if (c.bits != 0) {
            // The id is written even when the file is not recorded, for example when the copy
            // differs. It is checked only for a non-zero state, because for resident files the
            // table promises nothing about it.
            EXPECT_EQ(0, memcmp(a.dep.objId, id.bytes, MID_EXT_OBJ_ID_SIZE)) << "the id is recorded";
        }
        EXPECT_EQ(c.rc == 814 ? 1u : 0u, list ? list->count : 0u);
    }
    ctx.skipMigrated = 0;

    // Not for this road at all: no session, no managed file system, not a
    // regular file.
    migratedFile("/fs/d/m", 1, {0, 0, 0, 0, 0});
    // This file would be recorded under normal conditions, so a 0 below comes from the one
    // condition that was changed. Each condition is put back before the next is tried.
    Attrib a = fileAttrib();
    for (uint64_t sid : {uint64_t(0), ~uint64_t(0)}) {
        ctx.sid = sid;
        EXPECT_EQ(0, gate("/fs/d/m", &a));
    }
    ctx.sid = 5;
    state.isManaged = false;
    EXPECT_EQ(0, gate("/fs/d/m", &a));
    state.isManaged = true;
    Attrib dir = fileAttrib();
    dir.attrFlags = 0x240 | ATTRIB_KIND_DIR;
    EXPECT_EQ(0, gate("/fs/d/m", &dir));
}

// The multi-server check of a selective backup: a file system marked for
// several servers must list this one, a file that names another server in
// its server-name attribute is refused, and one without the attribute goes
// on marked so that the attribute is written once it is sent.
TEST_F(Migrated, TheMultiServerCheckOfASelectiveBackup) {
    // These two paths stand for the marker of the file system and the entry for this server below
    // it. With only the first present, the file system is marked but does not list SRV1, and the
    // gate refuses with 867 even though the file's own attribute names SRV1.
    const std::string marked = "/fs/.Tarnwell/multiserver";
    const std::string listed = "/fs/.Tarnwell/multiserver/serverlist/SRV1";
    struct Case {
        const char *what;
        int flag, backType, multiServer;
        std::set<std::string> paths;
        const char *attribute; // null: none; "": cannot be read
        int rc;
        int needServerAttr;
    } cases[] = {
        {"no attribute yet: recorded and marked", 1, 2, 1, {}, nullptr, 814, 1},
        {"the attribute names this server", 1, 2, 1, {marked, listed}, "SRV1", 814, 0},
        {"the attribute names another server", 1, 2, 1, {}, "SRV2", 864, 0},
        {"an attribute that cannot be read is not a refusal", 1, 2, 1, {}, "", 814, 0},
        {"a file system marked without this server", 1, 2, 1, {marked}, "SRV1", 867, 0},
        {"not without the test flag", 0, 2, 1, {marked}, "SRV2", 814, 0},
        {"nor with the flag at another value", 2, 2, 1, {marked}, "SRV2", 814, 0},
        {"nor for an incremental", 1, 0, 1, {marked}, "SRV2", 814, 0},
        {"nor without HSMMULTISERVER", 1, 2, 0, {marked}, "SRV2", 814, 0},
    };
    ctx.serverName = "SRV1";
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        DestroyBackMigrList(&list);
        // The file and its copy match, so without the server check each row would end in 814. A
        // 864 or 867 can then come only from that check.
        migratedFile("/fs/d/m", 3, {0, 0, 0, 0, 0});
        // The flag needs both parts: the row with value 2 has set true and a number other than 1,
        // and the check stays off just as it does when the flag is not set at all.
        TEST_ENABLEMULTISERVER.set = c.flag != 0;
        TEST_ENABLEMULTISERVER.number = c.flag;
        ctx.backType = c.backType;
        ctx.multiServer = c.multiServer;
        state.paths = c.paths;
        state.serverNames.clear();
        if (c.attribute != nullptr)
            state.serverNames["/fs/d/m"] = c.attribute;
        // The spec is built here instead of through gate(), which frees its spec before the mark
        // on it could be read.
        fileSpec_t *spec = fmNewFileSpec("/fs", "/d", "/m");
        Attrib a = fileAttrib();
        EXPECT_EQ(c.rc, procBackMigr(&ctx, spec, &a, 0, 0));
        EXPECT_EQ(c.needServerAttr, spec->bNeedServerAttr);
        EXPECT_EQ(c.rc == 814 ? 1u : 0u, list != nullptr ? list->count : 0u);
        // The guard keeps an earlier failed expectation from turning into a null dereference that
        // would end the whole test program.
        if (c.rc == 814 && list != nullptr && list->count == 1) {
            EXPECT_EQ(c.needServerAttr, list->entries[0]->spec->bNeedServerAttr)
                << "the recorded object carries the mark to the consumer";
        }
        fmDeleteFileSpec(spec);
    }
    // The flag is global and outlives the fixture, so it has to be cleared or later tests in the
    // same process would run with the check switched on.
    TEST_ENABLEMULTISERVER.set = 0;
    TEST_ENABLEMULTISERVER.number = 0;
}

// With code 10 the attributes passed in are those of the server's version, and the gate compares
// their state and id with the file's present ones. Equal means nothing to do, 144; a difference
// records the file, 814, and brings the attributes up to date.
TEST_F(Migrated, AnAttributesUpdateNeedsAChangeOfStateOrId) {
    migratedFile("/fs/d/m", 1, {0, 0, 0, 0, 0});
    // The server's version already records the file as migrated with its id.
    Attrib version = fileAttrib();
    version.flagsA = 2 << ATTRIB_A_MIGSTATE_SHIFT;
    memcpy(version.dep.objId, idOf(1).bytes, MID_EXT_OBJ_ID_SIZE);
    EXPECT_EQ(144, gate("/fs/d/m", &version, 10));
    EXPECT_EQ(nullptr, list);
    // It was resident when backed up, migrated since.
    Attrib old = fileAttrib();
    EXPECT_EQ(814, gate("/fs/d/m", &old, 10));
    EXPECT_EQ(2u, migBits(old));
    // The pass is asked for kind 23 backups, yet the item goes out as kind 27: the code given when
    // the file was recorded decides, not the kind of the pass.
    ASSERT_EQ(0, doBackMigr(&ctx, BM_KIND_BACKUP_FROM_COPY, "", 0));
    EXPECT_EQ((std::vector<std::string>{"27 /fs/d/m", "flush"}), queue.calls);
}

// Covers the growth of the array and the order of the pass in one run. The 4094 files get first
// words from 4094 down to 1, the reverse of the order they are recorded in, so an unsorted pass
// would show at once.
TEST_F(Migrated, TheListGrowsAt4095AndGoesOutInRestoreOrder) {
    // Restore orders with the top bit set in the first word must sort
    // after small ones (unsigned), and the first word decides first.
    // Distinct ids for the whole set.
    for (int i = 0; i < 4094; ++i) {
        s_midExtObjId id = idOf(1);
        // Writing the counter over bytes 20 to 23 makes the ids unique. A one-byte seed alone
        // gives just 256 different ids, and files sharing an id would overwrite each other's copy
        // on the fake server.
        memcpy(id.bytes + 20, &i, sizeof i);
        std::string path = "/fs/d/f" + std::to_string(i);
        state.rows[path] = {2, id, 0};
        server.add(id, path.substr(3), fileAttrib(), {uint32_t(4094 - i), 0, 0, 0, uint32_t(i)});
        Attrib a = fileAttrib();
        ASSERT_EQ(814, gate(path, &a));
    }
    ASSERT_NE(nullptr, list);
    EXPECT_EQ(4094u, list->count);
    // 4094 entries and the closing null pointer fill the 4095 slots exactly, which is why the next
    // entry has to grow the array.
    EXPECT_EQ(4095u, list->capacity);
    auto record = [&](const std::string &path, uint8_t seed, std::initializer_list<uint32_t> order) {
        migratedFile(path, seed, order);
        Attrib a = fileAttrib();
        ASSERT_EQ(814, gate(path, &a));
    };
    record("/fs/d/high", 240, {0x80000000u, 0, 0, 0, 0});
    EXPECT_EQ(4095u, list->count);
    EXPECT_EQ(8190u, list->capacity) << "the 4095th entry grows the list";
    EXPECT_EQ(nullptr, list->entries[list->count]) << "the array stays ended by a null pointer";
    record("/fs/d/zero", 241, {0, 0, 0, 0, 0});
    record("/fs/d/tie", 242, {1, 0xFFFFFFFFu, 0, 0, 0});

    // The last argument, 1, makes the pass destroy the list when it is done. With 0 the list stays
    // unless memoryEfficient is set in the context.
    ASSERT_EQ(0, doBackMigr(&ctx, BM_KIND_BACKUP_FROM_COPY, "", 1));
    EXPECT_EQ(nullptr, list) << "destroyed after the pass";
    // 4094 numbered files and the three special ones make 4097 items, and the flush is the last
    // call.
    ASSERT_EQ(4098u, queue.calls.size());
    EXPECT_EQ("23 /fs/d/zero", queue.calls[0]) << "no restore order first";
    // Then order {1, 0, 0, 0, 4093} (f4093) before {1, 0xFFFFFFFF, ...} (tie).
    EXPECT_EQ("23 /fs/d/f4093", queue.calls[1]);
    EXPECT_EQ("23 /fs/d/tie", queue.calls[2]);
    EXPECT_EQ("23 /fs/d/f4092", queue.calls[3]);
    // A file with first word k lands at position k + 1 for k of 2 and above, because zero and tie
    // come before it. f0 has word 4094 and so sits at 4095, right before the entry with the top
    // bit set.
    EXPECT_EQ("23 /fs/d/f0", queue.calls[4095]);
    EXPECT_EQ("23 /fs/d/high", queue.calls[4096]) << "the top bit counts as unsigned";
    EXPECT_EQ("flush", queue.calls[4097]);
}

TEST_F(Migrated, AnotherMigrationServerGivesNoRestoreOrder) {
    // Restore orders are worth sorting by only if the server that holds the copies is the one
    // being backed up to. The words 9 and 1 given below must therefore be dropped and not merely
    // left unused.
    ctx.sameServer = 0;
    migratedFile("/fs/d/a", 1, {9, 0, 0, 0, 0});
    migratedFile("/fs/d/b", 2, {1, 0, 0, 0, 0});
    for (const char *p : {"/fs/d/a", "/fs/d/b"}) {
        Attrib a = fileAttrib();
        ASSERT_EQ(814, gate(p, &a));
    }
    for (uint32_t i = 0; i < list->count; ++i)
        for (uint32_t w : list->entries[i]->restoreOrder)
            EXPECT_EQ(0u, w);
}

// A failure of one file is handed to failed() and the pass still returns 0, so the return value
// says nothing about single files. For c the kind 26 item fails, and its kind 23 item is never
// tried.
TEST_F(Migrated, QueueingFailuresAreReportedAndCountedAndThePassGoesOn) {
    migratedFile("/fs/d/a", 1, {1, 0, 0, 0, 0});
    migratedFile("/fs/d/b", 2, {2, 0, 0, 0, 0}, "/old/name/b");
    migratedFile("/fs/d/c", 3, {3, 0, 0, 0, 0}, "/old/name/c");
    migratedFile("/fs/d/d", 4, {4, 0, 0, 0, 0});
    for (const char *p : {"/fs/d/a", "/fs/d/b", "/fs/d/c", "/fs/d/d"}) {
        Attrib a = fileAttrib();
        ASSERT_EQ(814, gate(p, &a));
    }
    queue.failKind["23 /fs/d/a"] = 55;
    queue.failKind["26 /fs/d/c"] = 57;
    ASSERT_EQ(0, doBackMigr(&ctx, BM_KIND_BACKUP_FROM_COPY, "", 0));
    EXPECT_EQ((std::vector<std::string>{
                  "23 /fs/d/a", "failed /fs/d/a 55", "26 /fs/d/b", "23 /fs/d/b", "26 /fs/d/c",
                  "failed /fs/d/c 57", "23 /fs/d/d", "flush"}),
              queue.calls)
        << "a renamed copy goes as kind 26 first; its failure keeps the backup from it";
    EXPECT_NE(nullptr, list) << "kept without MEMORYEFFICIENTBACKUP";
    // The list still holds all four entries, the failed ones included. The limit counts as reached
    // when the entries equal it: 4 against 4 gives 1, 4 against 5 gives 0.
    EXPECT_EQ(1, checkBMListSize(&ctx, 4));
    EXPECT_EQ(0, checkBMListSize(&ctx, 5));

    // An archive pass.
    queue.calls.clear();
    queue.failKind.clear();
    ASSERT_EQ(0, doBackMigr(&ctx, BM_KIND_ARCHIVE_FROM_COPY, "desc", 0));
    EXPECT_EQ("24 /fs/d/a", queue.calls[0]);
    // MEMORYEFFICIENTBACKUP frees the list after a pass.
    ctx.memoryEfficient = 1;
    ASSERT_EQ(0, doBackMigr(&ctx, BM_KIND_BACKUP_FROM_COPY, "", 0));
    EXPECT_EQ(nullptr, list);
    EXPECT_EQ(0, doBackMigr(&ctx, BM_KIND_BACKUP_FROM_COPY, "", 0)) << "an empty list";
}

// What the queue was handed, with the fields of the item that the server
// sees: the kind, the name and file space, the binding and the attributes.
class DetailQueue : public Queue {
public:
    int backObj(int kind, const Attrib &a, fileSpec_t *spec) override {
        note(kind, a, spec);
        return Queue::backObj(kind, a, spec);
    }
    int migrObj(int kind, int request, const Attrib &a, fileSpec_t *spec) override {
        note(kind, a, spec);
        return Queue::migrObj(kind, request, a, spec);
    }
    int backUpdAttr(int kind, const Attrib &a, int code, fileSpec_t *spec) override {
        note(kind, a, spec);
        return Queue::backUpdAttr(kind, a, code, spec);
    }
    void note(int kind, const Attrib &a, fileSpec_t *spec) {
        char id[16];
        // Two bytes of the id are enough to tie an item to its file's record. In the comparison
        // test the first one is the file's number modulo 256, so file 300 shows 2c.
        snprintf(id, sizeof id, "%02x%02x", a.dep.objId[0], a.dep.objId[27]);
        details.push_back(std::to_string(kind) + " " + spec->fs + "|" + spec->hl + "|" + spec->ll +
                          " fs" + std::to_string(spec->fsID) + " mc" + std::to_string(a.mcNum) + "/" +
                          std::to_string(a.cgNum) + (a.mcP != nullptr ? "p" : "-") + " state" +
                          std::to_string(migBits(a)) + " id" + id + " size" + std::to_string(a.objSize) +
                          " mtime" + std::to_string(a.dep.mtime) + " uid" + std::to_string(a.uid) +
                          " mode" + std::to_string(a.mode) + " client" + std::to_string(a.clientKind) +
                          " net" + netForm(a));
    }
    // The attributes as the server gets them.
    static std::string netForm(const Attrib &a) {
        unsigned char info[NETATTRIB_MAX_LEN];
        unsigned n = AttribToObjInfo(info, &a);
        std::string hex;
        char b[3];
        for (unsigned i = 0; i < n; ++i) {
            snprintf(b, sizeof b, "%02x", info[i]);
            hex += b;
        }
        return hex;
    }
    std::vector<std::string> details;
};

// The disk-cache form keeps each recorded file in the migrated-file cache
// and only its serial number and restore order in memory; its pass queues
// the same items in the same order as the in-memory list: kind 23 backups
// (kind 26 first for a renamed copy), kind 27 updates, each with its own
// binding and attributes, across the 4095 step and the unsigned order.
TEST_F(Migrated, TheDiskCacheFormQueuesWhatTheListQueues) {
    // mkdtemp writes the final name over the X characters, so this has to be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/vudbmcacheXXXXXX";
    ASSERT_NE(nullptr, mkdtemp(tmpl));
    const std::string cacheDir = tmpl;
    S_mclass gold{};
    gold.mcNum = 9;
    struct File {
        std::string path;
        std::vector<uint32_t> order;
        int code;
        bool renamed, gold;
    };
    std::vector<File> files;
    // Every seventh file gets a first word with the top bit set, and the others count down from
    // 4100 - i. First words repeat only for f4099 and tie, which share 1 and differ in the second
    // word, so no two orders are equal and the result does not depend on how the sort treats ties.
    for (int i = 0; i < 4100; ++i)
        files.push_back({"/fs/d/f" + std::to_string(i),
                         {uint32_t(i % 7 == 0 ? 0x80000000u + i : 4100 - i), 0, 0, 0, uint32_t(i)},
                         i % 500 == 3 ? 10 : 0, i % 1000 == 5, i % 3 == 0});
    files.push_back({"/fs/d/zero", {0, 0, 0, 0, 0}, 0, false, false});
    files.push_back({"/fs/d/tie", {1, 0xFFFFFFFFu, 0, 0, 0}, 0, true, false});

    // Runs the same files through one of the two forms with fresh fakes and a fresh context, so
    // nothing carries over from the first run. An ASSERT in here leaves just the lambda; the
    // caller carries on with whatever details were filled in.
    auto run = [&](bool cache, std::vector<std::string> *details) {
        DetailQueue q;
        FakeState st;
        FakeServer srv;
        BackMigrList *memList = nullptr;
        bmContext c;
        c.state = &st;
        c.server = &srv;
        c.queue = &q;
        c.list = &memList;
        c.sid = 5;
        c.fsName = "/fs";
        c.encrypted = [](const char *) { return false; };
        if (cache) {
            // The cache has to be open before the first file reaches the gate, since that is what
            // moves the records out of the in-memory list.
            ASSERT_EQ(0, bmOpenDiskCache(&c, "/fs", cacheDir.c_str()));
        }
        for (size_t i = 0; i < files.size(); ++i) {
            const File &f = files[i];
            s_midExtObjId id = idOf(uint8_t(i));
            // The seed repeats after 256 files, so the file number is written over part of the id
            // to keep the ids apart.
            memcpy(id.bytes + 20, &i, sizeof i);
            st.rows[f.path] = {2, id, 0};
            Attrib stored = fileAttrib();
            // Size, time, owner and mode vary from file to file, so a cache that returned the
            // record of a neighbour would show up as a difference in the details.
            stored.objSize = 4096 + i;
            stored.dep.mtime = int32_t(1000 + i);
            stored.dep.uid = uint32_t(100 + i % 5);
            stored.uid = stored.dep.uid;
            stored.dep.gid = 50;
            stored.dep.mode = stored.mode = 0100600 + uint32_t(i % 8);
            stored.os = ATTRIB_OS_UNIX;
            stored.clientKind = i % 11 == 0 ? 0 : 1;
            stored.build = ATTRIB_BUILD_LEVEL;
            stored.mod = ATTRIB_MOD_LEVEL;
            srv.add(id, f.renamed ? "/old" + f.path.substr(3) : f.path.substr(3), stored,
                    {f.order[0], f.order[1], f.order[2], f.order[3], f.order[4]});
            // Starting from the stored attributes makes the gate see a match. The binding is set
            // only on this side, and 814 is expected for both bindings, so it plays no part in the
            // match.
            Attrib a = stored;
            a.mcP = f.gold ? &gold : nullptr;
            a.mcNum = f.gold ? 9 : 2;
            a.cgNum = f.gold ? 91 : 1;
            a.bindInfo = 1;
            size_t cut = f.path.find_last_of('/');
            fileSpec_t *spec =
                fmNewFileSpec("/fs", f.path.substr(3, cut - 3).c_str(), f.path.substr(cut).c_str());
            fmSetfsID(spec, 7);
            ASSERT_EQ(814, procBackMigr(&c, spec, &a, f.code, 0)) << f.path;
            fmDeleteFileSpec(spec);
        }
        if (cache) {
            EXPECT_EQ(nullptr, memList) << "the disk-cache form keeps no list in memory";
            ASSERT_NE(nullptr, c.index);
            EXPECT_EQ(files.size(), size_t(c.index->count));
            EXPECT_EQ(8190u, c.index->capacity) << "the index grows in steps of 4095";
            // Serial numbers start at 1 and the counter holds the next free one, so 4102 files
            // leave it at 4103.
            EXPECT_EQ(files.size() + 1, c.serial) << "serial numbers from 1, one per record";
            EXPECT_LE(sizeof(BackMigrIndexEntry), 32u);
        }
        // The backup pass comes first because its items are the ones compared; what the second
        // pass adds can only follow them.
        ASSERT_EQ(0, doBackMigr(&c, BM_KIND_BACKUP_FROM_COPY, "", 0));
        EXPECT_EQ(0, doBackMigr(&c, BM_KIND_ARCHIVE_FROM_COPY, "x", 0));
        *details = q.details;
        DestroyBackMigrList(&memList);
        DestroyBackMigrIndex(&c);
        EXPECT_EQ(nullptr, c.cacheMigr);
    };
    std::vector<std::string> memory, disk;
    run(false, &memory);
    run(true, &disk);
    // The archive pass of the list is not part of the comparison.
    memory.resize(disk.size());
    // The six extra items are the renamed files: 5, 1005, 2005, 3005 and 4005, where i % 1000 is
    // 5, and tie.
    ASSERT_EQ(files.size() + 6, disk.size()) << "one item per file, kind 26 first for the renamed";
    EXPECT_EQ(memory, disk);
    EXPECT_EQ(0u, disk[0].find("23 /fs|/d|/zero ")) << disk[0];
    EXPECT_NE(std::string::npos, disk[1].find("/d|/f4099 ")) << "{1,...} before {1, 0xFFFFFFFF}";
    EXPECT_EQ(0u, disk[2].find("26 /fs|/d|/tie ")) << disk[2];
    size_t updates = 0, goldItems = 0;
    for (const std::string &d : disk) {
        updates += d.rfind("27 ", 0) == 0;
        goldItems += d.find(" mc9/91p ") != std::string::npos;
    }
    // Files with i % 500 equal to 3 are updates: 3, 503 and so on up to 4003, nine in all.
    EXPECT_EQ(9u, updates);
    EXPECT_GT(goldItems, 1000u);
    EXPECT_EQ(0, sh_rmdir(cacheDir)) << "the cache file is deleted with the index";
}

// A walk that opens its disk cache opens the gate's migrated-file cache
// beside it (in the same cache directory); one without keeps the list.
TEST(MigratedWalk, TheDiskCacheRunRecordsInTheMigratedFileCache) {
    mpPoolInit();
    char tmpl[] = "/tmp/vudbmwalkXXXXXX";
    ASSERT_NE(nullptr, mkdtemp(tmpl));
    const std::string top = std::string(tmpl) + "/fs", cache = std::string(tmpl) + "/cache";
    ASSERT_EQ(0, mkdir(top.c_str(), 0755));
    ASSERT_EQ(0, mkdir(cache.c_str(), 0755));
    // The server side reports no objects and the sink accepts everything, so the walk of the empty
    // directory has nothing to compare or to send and leaves only the set-up of the cache to look
    // at.
    struct None : incrInventory {
        int directories(const std::string &, std::vector<incrServerObject> *) override { return 0; }
        int files(const std::string &, const std::string &, std::vector<incrServerObject> *) override {
            return 0;
        }
    } none;
    struct Quiet : incrSink {
        int sendObject(const std::string &, const Attrib &, const Attrib *) override { return 0; }
        int queueObject(int, const std::string &, const Attrib &, uint64_t) override { return 0; }
        int updateAttribs(const std::string &, const Attrib &, const Attrib &) override { return 0; }
        int rebind(const std::string &, const Attrib &, uint32_t) override { return 0; }
        void failed(const std::string &, int, int) override {}
    } sink;
    for (bool diskCache : {false, true}) {
        SCOPED_TRACE(diskCache ? "disk cache" : "memory");
        bmContext c;
        incrRequest req;
        req.top = top;
        req.diskCache = diskCache;
        // The location is given in both rounds, so the diskCache switch alone has to decide
        // whether the cache is opened.
        req.diskCacheLoc = cache;
        req.sessionUser = "root";
        req.inventory = &none;
        req.sink = &sink;
        req.migrated = &c;
        ASSERT_EQ(0, baIncrementalWalk(req));
        EXPECT_EQ(diskCache, c.cacheMigr != nullptr);
        // No file was recorded, so the counter still stands at its first serial number, 1, in both
        // forms.
        EXPECT_EQ(1u, c.serial);
        DestroyBackMigrIndex(&c);
    }
    EXPECT_EQ(0, system(("rm -rf '" + std::string(tmpl) + "'").c_str()));
}

// Producers empty their lists one at a time, and one producer's clean-up
// never takes the mutex away from another: it is made once per process.
TEST(MigratedLists, ProducersEmptyTheirListsOneAtATime) {
    mpPoolInit();
    psSetThreadMode(1);
    // flush runs inside a pass, so it serves as a probe: it counts how many threads are in it at
    // the same moment and keeps the highest count. Both pointers must be set before the first
    // pass.
    struct Serial : Queue {
        std::atomic<int> *inside;
        std::atomic<int> *worst;
        int flush() override {
            int now = inside->fetch_add(1) + 1;
            int w = worst->load();
            // A failed exchange loads the present maximum into w, so the loop ends once another
            // thread has stored a value at least as high, and a higher maximum is never
            // overwritten.
            while (now > w && !worst->compare_exchange_weak(w, now)) {
            }
            // Staying inside for a while gives the other threads time to arrive, so passes that
            // were not kept apart would very likely overlap here.
            std::this_thread::sleep_for(std::chrono::microseconds(200));
            inside->fetch_sub(1);
            return 0;
        }
    };
    std::atomic<int> inside{0}, worst{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t) {
        // t is captured by value because the loop goes on changing it while the threads run. The
        // two atomics are captured by reference and outlive the threads, which are joined below.
        threads.emplace_back([&, t] {
            FakeState state;
            FakeServer server;
            Serial queue;
            queue.inside = &inside;
            queue.worst = &worst;
            BackMigrList *list = nullptr;
            bmContext ctx;
            ctx.state = &state;
            ctx.server = &server;
            ctx.queue = &queue;
            ctx.list = &list;
            ctx.sid = 5;
            ctx.encrypted = [](const char *) { return false; };
            for (int round = 0; round < 30; ++round) {
                std::string path = "/fs/t" + std::to_string(t) + "/f" + std::to_string(round);
                // The seeds run from 1 to 5 * 30 + 29 + 1 = 180, so they fit in a byte without
                // wrapping and no two files share an id.
                s_midExtObjId id = idOf(static_cast<uint8_t>(t * 30 + round + 1));
                state.rows[path] = {2, id, 0};
                server.add(id, path, fileAttrib());
                fileSpec_t *spec = fmNewFileSpec("/fs", ("/t" + std::to_string(t)).c_str(),
                                                 ("/f" + std::to_string(round)).c_str());
                Attrib a = fileAttrib();
                EXPECT_EQ(814, procBackMigr(&ctx, spec, &a, 0, 0));
                fmDeleteFileSpec(spec);
                EXPECT_EQ(0, doBackMigr(&ctx, BM_KIND_BACKUP_FROM_COPY, "", 0));
                // Each thread destroys its list after every round while others may be in the
                // middle of a pass. This is the clean-up that must leave the shared mutex alone.
                DestroyBackMigrList(&list);
            }
        });
    }
    for (std::thread &th : threads)
        th.join();
    EXPECT_EQ(1, worst.load()) << "two lists were emptied at once";
    // After 180 passes and as many clean-ups the count is still 1. It covers the whole process, so
    // passes run by earlier tests are included in it.
    EXPECT_EQ(1, bmMutexCreations());
}

// The gate of a walk is the producer's for as long as it lives, the one
// installed before it comes back after it (a walk that runs inside another
// one, as a file list's entries or a snapshot difference's directories
// do), and it judges each object by the file space of its own
// name record (a file list may name objects of several).
TEST(MigratedWalkGate, IsTheProducersWhileItLivesAndJudgesEachObjectByItsFileSpace) {
    mpPoolInit();
    backupPrivObject_t *obj = baNewBackupObj(nullptr, nullptr, nullptr, nullptr, nullptr);
    ASSERT_NE(nullptr, obj);
    // The producer is a part of the backup object, so the pointer is good only until the object is
    // deleted at the end of the test.
    txnProducerObject_t *producer = &obj->producer;
    fileSpec_t *listSpec = fmNewFileSpec("/lists", "/", "list.txt");
    backupSpec request{};
    request.fileSpec = listSpec;
    request.backType = 2;
    BackMigrList *list = nullptr;
    EXPECT_EQ(nullptr, bmWalkGate::of(producer));
    {
        // Constructing a gate does not make it the producer's; install() does. Its destructor
        // gives the producer back the gate that was there before, so gates have to end in the
        // reverse order of their installation, which the nested blocks ensure.
        bmWalkGate outer(obj, &request, &list);
        EXPECT_EQ(nullptr, bmWalkGate::of(producer)) << "not installed yet";
        outer.install();
        EXPECT_EQ(&outer, bmWalkGate::of(producer));
        EXPECT_STREQ("/lists", outer.context()->fsName);
        EXPECT_EQ(2, outer.context()->backType);
        EXPECT_EQ(&list, outer.context()->list);
        {
            bmWalkGate inner(obj, &request, &list);
            inner.install();
            EXPECT_EQ(&inner, bmWalkGate::of(producer));
        }
        EXPECT_EQ(&outer, bmWalkGate::of(producer)) << "the outer walk's gate is back";

        struct Row {
            const char *fs;
            const char *judged; // the file space the gate asks about
        } rows[] = {{"/a", "/a"}, {"/b", "/b"}, {"", "/b"}, {"/a", "/a"}};
        // The last row returns to "/a" after "/b", which shows that the file space is taken from
        // each object and not fixed by the first one. The context began with "/lists" from the
        // request, and the first row already replaces it.
        for (const Row &r : rows) {
            SCOPED_TRACE(r.fs);
            fileSpec_t *spec = fmNewFileSpec(r.fs, "/d", "/f");
            Attrib a{};
            a.attrFlags = ATTRIB_KIND_FILE;
            // No DMAPI session in these options: the file goes on normally.
            EXPECT_EQ(0, procBackMigr(producer, &request, &a, 0, 0, spec));
            EXPECT_STREQ(r.judged, outer.context()->fsName);
            fmDeleteFileSpec(spec);
        }
    }
    EXPECT_EQ(nullptr, bmWalkGate::of(producer));
    // data starts out non-null, so the null found afterwards proves that the call cleared it when
    // there was no gate to return.
    void *data = &request;
    EXPECT_EQ(nullptr, tlGetBackMigrGate(producer, &data));
    EXPECT_EQ(nullptr, data);
    // No file passed the gate as migrated, so the list was never created and there is nothing to
    // destroy here.
    EXPECT_EQ(nullptr, list);
    fmDeleteFileSpec(listSpec);
    baDeleteBackupObj(obj);
}

} // namespace
