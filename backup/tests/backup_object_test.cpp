// The backup object's helpers for the walks: the session check every 501
// objects, the entry filters, the name pattern, the send kind of a local
// object and the objects that are not sent, and a dangling symbolic link
// that counts as present.
#include <gtest/gtest.h>

#include <thread>
#include <unistd.h>

#include "backup/backup_object.h"
#include "backup/tests/req_fixture.h"
#include "fileio/dir_scan.h"
#include "fileio/file_attrib.h"

namespace {

using reqtest::ReqPeerTest;

class BackupObject : public ReqPeerTest {
protected:
    size_t pings() {
        size_t n = 0;
        for (const auto &r : server.received())
            n += r.code == 0x18; // Ping
        return n;
    }
};

TEST_F(BackupObject, TheSessionIsCheckedOnEveryFiveHundredAndFirstObject) {
    const size_t before = pings();
    for (int i = 0; i < 500; i++)
        ASSERT_EQ(0, FilesProcessedCheck(obj));
    EXPECT_EQ(before, pings()) << "the 500th object does no check";
    EXPECT_EQ(0, FilesProcessedCheck(obj));
    EXPECT_EQ(before + 1, pings()) << "the 501st pings";
    EXPECT_EQ(0, obj->filesProcessed);
    // A session that another thread holds is not waited for.
    session->sessLock(GETLOCK);
    std::thread other([&] {
        obj->filesProcessed = 500;
        EXPECT_EQ(0, FilesProcessedCheck(obj));
    });
    other.join();
    session->sessLock(FREELOCK);
    EXPECT_EQ(before + 1, pings());
}

TEST(EntryFilters, DirectoriesFilesAndErrorClasses) {
    struct Case {
        uint16_t flags;
        uint8_t bind;
        int dir, file;
    } cases[] = {
        // The directory filter reads the subtype and 0x40 alone (it sees
        // directory lists only).
        {0x24A, 1, 0, 144},   // a directory (subtype 8 and 0x40)
        {0x20A, 1, 144, 144}, // without 0x40
        {0x25A, 1, 144, 144}, // another subtype
        {0x249, 1, 0, 0},     // a plain file, bound
        {0x249, 0, 0, 144},   // not bound
        {0x251, 1, 144, 0},   // a symbolic link
        {0x244, 1, 144, 0},   // type 4
        {0x1249, 0, 0, 0},    // error class 1 stays for its report
        {0x8249, 0, 0, 0},    // error class 8
        {0x3249, 0, 0, 144},  // two error bits are no class
    };
    for (const Case &c : cases) {
        Attrib a{};
        a.attrFlags = c.flags;
        a.bindInfo = c.bind;
        EXPECT_EQ(c.dir, DirFilter(nullptr, &a)) << std::hex << c.flags;
        EXPECT_EQ(c.file, FileFilter(nullptr, &a)) << std::hex << c.flags;
    }
}

// A list filtered by the file filter: dropped entries are reported as
// processed and unlinked (the head moves with the first), kept and marked
// ones stay; an empty list reports nothing.
TEST_F(BackupObject, FilterObjListUnlinksWhatTheFilterDrops) {
    S_DirEntNode *empty = nullptr;
    EXPECT_EQ(0, FilterObjList(obj, &empty, "/tmp", base().c_str(), FileFilter));
    EXPECT_EQ(0u, calls.count(TXN_CB_PROCESSED));
    S_DirEntNode n[4]{};
    const uint16_t flags[4] = {0x249, 0x249, 0x249, 0x249};
    const uint8_t bind[4] = {0, 1, 0, 0};  // the first, third and fourth are dropped
    const uint8_t state[4] = {0, 0, 1, 0}; // but the third is marked
    for (int i = 0; i < 4; i++) {
        n[i].attrib.attrFlags = flags[i];
        n[i].attrib.bindInfo = bind[i];
        n[i].state = state[i];
        snprintf(n[i].name, sizeof n[i].name, "/e%d", i);
        n[i].next = i < 3 ? &n[i + 1] : nullptr;
    }
    S_DirEntNode *head = &n[0];
    EXPECT_EQ(0, FilterObjList(obj, &head, "/tmp", base().c_str(), FileFilter));
    std::vector<std::string> left;
    for (S_DirEntNode *e = head; e != nullptr; e = e->next)
        left.push_back(e->name);
    EXPECT_EQ((std::vector<std::string>{"/e1", "/e2"}), left);
    EXPECT_EQ(2u, calls.count(TXN_CB_PROCESSED));
    // An answer other than 140 stops the walk with it.
    calls.answers[TXN_CB_PROCESSED] = 101;
    n[1].attrib.bindInfo = 0;
    EXPECT_EQ(101, FilterObjList(obj, &head, "/tmp", base().c_str(), FileFilter));
    EXPECT_EQ(&n[1], head);
}

TEST(SendKinds, BySubtypeAndType) {
    struct Case {
        uint16_t flags;
        int kind;
    } cases[] = {{0x249, 1}, {0x24C, 1}, {0x24A, 2}, {0x251, 4}, {0x21A, 2},
                 {0x222, 2}, {0x228, 30}, {0x230, 0}, {0x24E, 0}};
    for (const Case &c : cases)
        EXPECT_EQ(c.kind, baSendKindOf(c.flags)) << std::hex << c.flags;
}

TEST(Pattern, WildcardsMatchAsEncoded) {
    backupPrivObject_t obj{};
    struct Case {
        const char *pattern, *name;
        int caseSensitive, match;
    } cases[] = {
        {"/*", "/anything", 1, 1},  {"/*.c", "/a.c", 1, 1},     {"/*.c", "/a.h", 1, 0},
        {"/?x", "/ax", 1, 1},       {"/?x", "/x", 1, 0},        {"/A*", "/abc", 0, 1},
        {"/A*", "/abc", 1, 0},      {"/*b*c", "/aabxbc", 1, 1}, {"/f", "/f", 1, 1},
    };
    for (const Case &c : cases) {
        ASSERT_EQ(0, baSetPattern(&obj, c.pattern));
        EXPECT_EQ(c.match, IsMatch(&obj, c.name, c.caseSensitive)) << c.pattern << " " << c.name;
    }
    ASSERT_EQ(0, baSetPattern(&obj, nullptr));
    EXPECT_EQ(1, IsMatch(&obj, "/any", 1)) << "no pattern matches everything";
}

// An object of a kind that is not sent (a looping link, subtype 48; a
// socket, type 6) is traced and given back with 140; nothing is queued.
TEST_F(BackupObject, AnObjectOfAKindThatIsNotSentIsGivenBack) {
    ASSERT_EQ(0, tlInit(&obj->producer, 0, 0));
    fileSpec_t *spec = specOf(base(), "/x");
    backupSpec request = baInitDefaultSpec(spec, BACK_TYPE_SELECTIVE);
    for (uint16_t flags : {uint16_t(0x230), uint16_t(0x24E)}) {
        Attrib a{};
        a.attrFlags = flags;
        EXPECT_EQ(140, BackupObjToServer(obj, &request, &a, spec)) << std::hex << flags;
    }
    EXPECT_EQ(0u, tlGetItemCount(&obj->producer));
}

TEST_F(BackupObject, ADanglingLinkCountsAsPresent) {
    ASSERT_EQ(0, symlink("nowhere", (dir + "/dangling").c_str()));
    EXPECT_EQ(0, fioCheckFileAccessExt(specOf(base(), "/dangling")));
    EXPECT_EQ(104, fioCheckFileAccessExt(specOf(base(), "/missing")));
}

} // namespace
