// The backup of migrated files without recall: the gate for one object
// against a table of file states, and the emptying of the list.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "backup/migrated.h"
#include "fileio/file_attrib.h"
#include "fileio/file_spec.h"
#include "foundation/memory_pools.h"
#include "platform/threads.h"

namespace {

s_midExtObjId idOf(uint8_t seed) {
    s_midExtObjId id{};
    for (unsigned i = 0; i < MID_EXT_OBJ_ID_SIZE; ++i)
        id.bytes[i] = static_cast<uint8_t>(seed + i);
    return id;
}

// A table of file states: a state and id per path, or an errno.
class FakeState : public bmFileState {
public:
    struct Row {
        int state;
        s_midExtObjId id;
        int err;
    };
    bool managed(const char *) override { return isManaged; }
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
    std::map<std::string, Row> rows;
    bool isManaged = true;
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
    int migratedCopy(const s_midExtObjId &id, std::string *alias, Attrib *attrib,
                     ServerAttrib *sa) override {
        ++queries;
        auto it = copies.find(std::string(reinterpret_cast<const char *>(id.bytes), sizeof id.bytes));
        if (it == copies.end())
            return 2;
        *alias = it->second.alias;
        *attrib = it->second.attrib;
        memcpy(sa->restoreOrder, it->second.order, sizeof sa->restoreOrder);
        return 0;
    }
    void add(const s_midExtObjId &id, const std::string &alias, const Attrib &a,
             std::initializer_list<uint32_t> order = {0, 0, 0, 0, 0}) {
        Copy c{alias, a, {}};
        std::copy(order.begin(), order.end(), c.order);
        copies[std::string(reinterpret_cast<const char *>(id.bytes), sizeof id.bytes)] = c;
    }
    std::map<std::string, Copy> copies;
    int queries = 0;
};

class Queue : public bmQueue {
public:
    int backObj(int kind, const Attrib &, fileSpec_t *spec) override { return log(kind, spec); }
    int migrObj(int kind, int request, const Attrib &, fileSpec_t *spec) override {
        EXPECT_EQ(2, request);
        return log(kind, spec);
    }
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
    int log(int kind, fileSpec_t *spec) {
        std::string name = fmGetFullName(spec);
        calls.push_back(std::to_string(kind) + " " + name);
        auto it = failKind.find(std::to_string(kind) + " " + name);
        return it != failKind.end() ? it->second : 0;
    }
    std::vector<std::string> calls;
    std::map<std::string, int> failKind;
};

Attrib fileAttrib() {
    Attrib a{};
    a.attrFlags = 0x240 | ATTRIB_KIND_FILE;
    a.objSize = 4096;
    a.dep.mode = 0100644;
    a.dep.mtime = 1000;
    a.dep.ctime = 1000;
    return a;
}

unsigned migBits(const Attrib &a) {
    return (a.flagsA & ATTRIB_A_MIGSTATE_MASK) >> ATTRIB_A_MIGSTATE_SHIFT;
}

class Migrated : public ::testing::Test {
protected:
    void SetUp() override {
        mpPoolInit();
        ctx.state = &state;
        ctx.server = &server;
        ctx.queue = &queue;
        ctx.list = &list;
        ctx.sid = 5;
        ctx.fsName = "/fs";
        ctx.encrypted = [](const char *path) { return strstr(path, "secret") != nullptr; };
    }
    void TearDown() override { DestroyBackMigrList(&list); }

    int gate(const std::string &path, Attrib *a, int code = 0) {
        size_t cut = path.find_last_of('/');
        fileSpec_t *spec = fmNewFileSpec("/fs", path.substr(3, cut - 3).c_str(), path.substr(cut).c_str());
        EXPECT_STREQ(path.c_str(), fmGetFullName(spec));
        int rc = procBackMigr(&ctx, spec, a, code, 0);
        fmDeleteFileSpec(spec);
        return rc;
    }
    // A migrated file whose copy the server holds with the same attributes.
    void migratedFile(const std::string &path, uint8_t seed, std::initializer_list<uint32_t> order,
                      const std::string &alias = "") {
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

TEST_F(Migrated, AHandleFailureIsMappedFromErrno) {
    struct Case {
        int err, rc;
    } cases[] = {{EPERM, 106},  {EACCES, 106},       {ENOENT, 104}, {EBADF, 0},
                 {ENOTDIR, 105}, {ENAMETOOLONG, 128}, {ELOOP, 118},  {EIO, 179}};
    for (const Case &c : cases) {
        SCOPED_TRACE(strerror(c.err));
        state.rows["/fs/d/f"] = {0, {}, c.err};
        Attrib a = fileAttrib();
        a.flagsA = 2 << ATTRIB_A_MIGSTATE_SHIFT;
        EXPECT_EQ(c.rc, gate("/fs/d/f", &a));
        if (c.err == EBADF) {
            EXPECT_EQ(0u, migBits(a)) << "not a managed file: the state bits are cleared";
        }
    }
    EXPECT_EQ(nullptr, list) << "nothing recorded";
}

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
        DestroyBackMigrList(&list);
        s_midExtObjId id = c.seed ? idOf(c.seed) : s_midExtObjId{};
        state.rows[c.path] = {c.state, id, 0};
        server.copies.clear();
        if (c.copyOnServer) {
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
            EXPECT_EQ(0, memcmp(a.dep.objId, id.bytes, MID_EXT_OBJ_ID_SIZE)) << "the id is recorded";
        }
        EXPECT_EQ(c.rc == 814 ? 1u : 0u, list ? list->count : 0u);
    }
    ctx.skipMigrated = 0;

    // Not for this road at all: no session, no managed file system, not a
    // regular file.
    migratedFile("/fs/d/m", 1, {0, 0, 0, 0, 0});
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
    ASSERT_EQ(0, doBackMigr(&ctx, BM_KIND_BACKUP_FROM_COPY, "", 0));
    EXPECT_EQ((std::vector<std::string>{"27 /fs/d/m", "flush"}), queue.calls);
}

TEST_F(Migrated, TheListGrowsAt4095AndGoesOutInRestoreOrder) {
    // Restore orders with the top bit set in the first word must sort
    // after small ones (unsigned), and the first word decides first.
    // Distinct ids for the whole set.
    for (int i = 0; i < 4094; ++i) {
        s_midExtObjId id = idOf(1);
        memcpy(id.bytes + 20, &i, sizeof i);
        std::string path = "/fs/d/f" + std::to_string(i);
        state.rows[path] = {2, id, 0};
        server.add(id, path.substr(3), fileAttrib(), {uint32_t(4094 - i), 0, 0, 0, uint32_t(i)});
        Attrib a = fileAttrib();
        ASSERT_EQ(814, gate(path, &a));
    }
    ASSERT_NE(nullptr, list);
    EXPECT_EQ(4094u, list->count);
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

    ASSERT_EQ(0, doBackMigr(&ctx, BM_KIND_BACKUP_FROM_COPY, "", 1));
    EXPECT_EQ(nullptr, list) << "destroyed after the pass";
    ASSERT_EQ(4098u, queue.calls.size());
    EXPECT_EQ("23 /fs/d/zero", queue.calls[0]) << "no restore order first";
    // Then order {1, 0, 0, 0, 4093} (f4093) before {1, 0xFFFFFFFF, ...} (tie).
    EXPECT_EQ("23 /fs/d/f4093", queue.calls[1]);
    EXPECT_EQ("23 /fs/d/tie", queue.calls[2]);
    EXPECT_EQ("23 /fs/d/f4092", queue.calls[3]);
    EXPECT_EQ("23 /fs/d/f0", queue.calls[4095]);
    EXPECT_EQ("23 /fs/d/high", queue.calls[4096]) << "the top bit counts as unsigned";
    EXPECT_EQ("flush", queue.calls[4097]);
}

TEST_F(Migrated, AnotherMigrationServerGivesNoRestoreOrder) {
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

// Producers empty their lists one at a time, and one producer's clean-up
// never takes the mutex away from another: it is made once per process.
TEST(MigratedLists, ProducersEmptyTheirListsOneAtATime) {
    mpPoolInit();
    psSetThreadMode(1);
    struct Serial : Queue {
        std::atomic<int> *inside;
        std::atomic<int> *worst;
        int flush() override {
            int now = inside->fetch_add(1) + 1;
            int w = worst->load();
            while (now > w && !worst->compare_exchange_weak(w, now)) {
            }
            std::this_thread::sleep_for(std::chrono::microseconds(200));
            inside->fetch_sub(1);
            return 0;
        }
    };
    std::atomic<int> inside{0}, worst{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t) {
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
                s_midExtObjId id = idOf(static_cast<uint8_t>(t * 30 + round + 1));
                state.rows[path] = {2, id, 0};
                server.add(id, path, fileAttrib());
                fileSpec_t *spec = fmNewFileSpec("/fs", ("/t" + std::to_string(t)).c_str(),
                                                 ("/f" + std::to_string(round)).c_str());
                Attrib a = fileAttrib();
                EXPECT_EQ(814, procBackMigr(&ctx, spec, &a, 0, 0));
                fmDeleteFileSpec(spec);
                EXPECT_EQ(0, doBackMigr(&ctx, BM_KIND_BACKUP_FROM_COPY, "", 0));
                DestroyBackMigrList(&list);
            }
        });
    }
    for (std::thread &th : threads)
        th.join();
    EXPECT_EQ(1, worst.load()) << "two lists were emptied at once";
    EXPECT_EQ(1, bmMutexCreations());
}

} // namespace
