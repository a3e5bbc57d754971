// The backup caches: file names per thread, inspection, queries with and
// without a start key, the engine's status callback, records, the cache
// directory.
#include <gtest/gtest.h>

#include <dirent.h>
#include <pwd.h>
#include <set>
#include <thread>

#include "transforms/backup_cache.h"
#include "transforms/local_db_files.h"
#include "transforms/tests/btree_test_support.h"

using namespace bttest;

namespace {

// A directory that cannot be opened gives an empty list, the same as an empty one. The names are
// sorted because readdir promises no order.
std::vector<std::string> listDir(const std::string &path) {
    std::vector<std::string> names;
    DIR *d = opendir(path.c_str());
    if (!d)
        return names;
    while (dirent *e = readdir(d))
        if (strcmp(e->d_name, ".") && strcmp(e->d_name, ".."))
            names.push_back(e->d_name);
    closedir(d);
    std::sort(names.begin(), names.end());
    return names;
}

// What one query delivered. Each query in the tests gets its own object, so counts and keys do not
// mix.
struct Seen {
    std::vector<std::string> keys;
    std::vector<uint32_t> inspected;
    int statusCalls = 0;
    uintptr_t codeWord = 0;
    void *current = nullptr;
};

// Counts only status calls that carry an attribute pointer, and keeps the last code word and
// current object. It must answer BACACHE_STATUS_CONTINUE, since another answer ends the query.
int statusCb(int code, baCacheStatusRecord *status, void *data) {
    Seen *s = static_cast<Seen *>(data);
    if (code == BACACHE_STATUS_CODE && status->attrib) {
        ++s->statusCalls;
        s->codeWord = status->codeWord;
        s->current = status->currentObject;
    }
    return BACACHE_STATUS_CONTINUE;
}

// The query hands over its whole user data structure, so the Seen object is reached through
// callerData. The key is copied into a string and does not depend on the pointer after the return.
int entryCb(const char *key, const void *record, void *userData) {
    auto *ud = static_cast<baCacheQueryUserData *>(userData);
    Seen *s = static_cast<Seen *>(ud->callerData);
    s->keys.push_back(key);
    s->inspected.push_back(static_cast<const baCacheRecord *>(record)->inspected);
    return 0;
}

TEST(BackupCache, TwoThreadsGetTwoFilesInOneDirectory) {
    ScratchDir dir;
    std::string names[2];
    std::thread threads[2];
    for (int i = 0; i < 2; ++i)
        threads[i] = std::thread([&, i] {
            baCache c(BACACHE_DEFAULT_KEY_SIZE, BACACHE_RECORD_LEN);
            // A failed start leaves the name empty, and the main thread asserts on that after the
            // join.
            if (c.baCacheInit(dir.path().c_str(), nullptr, 0) != 0)
                return;
            char n[CACHE_NAME_LEN];
            names[i] = c.dbGetDBName(n);
            c.baCacheAddEntry("/fs/a", nullptr, i, 0);
            // Closed without deleting, so that both files are still there to be listed.
            c.baCacheClose(0);
        });
    for (auto &t : threads)
        t.join();
    ASSERT_FALSE(names[0].empty());
    ASSERT_FALSE(names[1].empty());
    EXPECT_NE(names[0], names[1]);
    auto files = listDir(dir.file(".ZimCacheDir"));
    ASSERT_EQ(2u, files.size());
    char prefix[64];
    snprintf(prefix, sizeof prefix, "ZimCache__%04d", static_cast<int>(getpid()));
    for (auto &f : files) {
        EXPECT_EQ(0u, f.find(prefix)) << f;
        // The suffix has 6 characters, so it must begin exactly 6 before the end; a match further
        // forward would not pass.
        EXPECT_EQ(f.size() - 6, f.rfind(".zimDB")) << f;
    }
}

// A cache of many levels: each inspection marks its record in the one
// search that reads it, wherever it lies in the tree, and the query finds
// exactly what was never inspected; deleting the cache leaves no file,
// although the changed nodes were never written out.
TEST(BackupCache, InspectionMarksRecordsThroughoutAManyLevelCache) {
    ScratchDir dir;
    baCache c(64, BACACHE_RECORD_LEN);
    ASSERT_EQ(0, c.baCacheInit("/fs", dir.path().c_str(), 0));
    std::vector<std::string> keys, left;
    // Taking the directory from i % 37 scatters neighbouring numbers over the key range, so keys
    // do not arrive in sorted order: 36 goes to d36 and 37 back to d00.
    for (int i = 0; i < 3000; ++i) {
        char k[32];
        snprintf(k, sizeof k, "/fs/d%02d/f%04d", i % 37, i);
        keys.push_back(k);
    }
    for (size_t i = 0; i < keys.size(); ++i)
        ASSERT_EQ(0, c.baCacheAddEntry(keys[i].c_str(), nullptr, i, 0));
    baCacheRecord r;
    for (size_t i = 0; i < keys.size(); ++i) {
        // Every third key is never inspected, which leaves 1000 of the 3000 for the query to find.
        if (i % 3 == 0) {
            left.push_back(keys[i]);
            continue;
        }
        ASSERT_EQ(0, c.baCacheInspectEntry(keys[i].c_str(), &r)) << keys[i];
        // The record handed back shows the state before this inspection marked it.
        EXPECT_EQ(0u, r.inspected);
        EXPECT_EQ(i, r.value);
    }
    for (size_t i = 1; i < keys.size(); i += 300) {
        ASSERT_EQ(0, c.baCacheQueryEntry(keys[i].c_str(), &r));
        EXPECT_EQ(i % 3 == 0 ? 0u : 1u, r.inspected) << keys[i];
    }
    // The query walks in key order, which is not the order of the numbers: key 39 lies in d02 and
    // so comes before key 3 in d03.
    std::sort(left.begin(), left.end());
    Seen seen;
    void *current = nullptr;
    baCacheQueryUserData ud = {&seen, &current, nullptr, nullptr};
    // The 0 asks only for entries never inspected; with 1 the query also delivers the inspected
    // ones.
    ASSERT_EQ(0, c.baCacheQuery(entryCb, &ud, 0, nullptr));
    EXPECT_EQ(left, seen.keys);
    c.baCacheClose(1);
    EXPECT_TRUE(listDir(dir.path()).empty()) << "the cache file and its directory are gone";
}

TEST(BackupCache, InspectionAndQueries) {
    ScratchDir dir;
    baCache c(64, BACACHE_RECORD_LEN);
    ASSERT_EQ(0, c.baCacheGetLastError());
    ASSERT_EQ(0, c.baCacheInit("/fs", dir.path().c_str(), 0));
    // Added out of order, so that the sorted result of the query comes from the tree and not from
    // the insertions.
    for (const char *k : {"/fs/d", "/fs/a", "/fs/c", "/fs/b"})
        ASSERT_EQ(0, c.baCacheAddEntry(k, nullptr, 7, 0));
    baCacheRecord r;
    ASSERT_EQ(0, c.baCacheInspectEntry("/fs/b", &r));
    EXPECT_EQ(0u, r.inspected) << "the caller gets the record as it was";
    // The second inspection sees the mark left by the first, while the value is unchanged.
    ASSERT_EQ(0, c.baCacheInspectEntry("/fs/b", &r));
    EXPECT_EQ(1u, r.inspected);
    EXPECT_EQ(7u, r.value);
    EXPECT_EQ(CACHE_RC_NOT_FOUND, c.baCacheInspectEntry("/fs/zz", &r));
    EXPECT_EQ(CACHE_RC_NOT_FOUND, c.baCacheQueryEntry("/fs/zz", &r));

    // An invented address that is only passed through and compared; nothing in this test reads
    // through it.
    void *engineCurrent = reinterpret_cast<void *>(0x1234);
    Seen seen;
    baCacheQueryUserData ud = {&seen, &engineCurrent, statusCb, &seen};
    ASSERT_EQ(0, c.baCacheQuery(entryCb, &ud, 0, nullptr));
    EXPECT_EQ((std::vector<std::string>{"/fs/a", "/fs/c", "/fs/d"}), seen.keys)
        << "only what was never inspected, in key order";
    // /fs/b was inspected and is kept from the entry callback, but it still counts here: 4 status
    // calls against 3 keys.
    EXPECT_EQ(4, seen.statusCalls) << "the status callback sees every entry";
    EXPECT_EQ(1u, seen.codeWord);
    EXPECT_EQ(engineCurrent, seen.current);

    Seen one;
    baCacheQueryUserData ud1 = {&one, &engineCurrent, nullptr, nullptr};
    // With a start key the query delivers that entry alone and does not walk on to /fs/c. The 1 is
    // needed because /fs/b is already inspected.
    ASSERT_EQ(0, c.baCacheQuery(entryCb, &ud1, 1, "/fs/b"));
    EXPECT_EQ((std::vector<std::string>{"/fs/b"}), one.keys) << "at most the start key itself";
    Seen all;
    baCacheQueryUserData ud2 = {&all, &engineCurrent, nullptr, nullptr};
    ASSERT_EQ(0, c.baCacheQuery(entryCb, &ud2, 1, nullptr));
    EXPECT_EQ(4u, all.keys.size()) << "a query without a start key walks everything again";

    // A status callback that answers anything but 140 ends the walk with it.
    Seen stop;
    // A lambda without captures converts to the plain function pointer the structure holds.
    baCacheQueryUserData ud3 = {&stop, &engineCurrent,
                                [](int, baCacheStatusRecord *, void *) { return 55; }, nullptr};
    // The status callback runs before the entry callback, so stopping at the first entry leaves no
    // key recorded.
    EXPECT_EQ(55, c.baCacheQuery(entryCb, &ud3, 1, nullptr));
    EXPECT_TRUE(stop.keys.empty());

    // The cache was made with key size 64, and a key of 64 characters is already refused.
    std::string tooLong(64, 'k');
    EXPECT_EQ(LOCALDB_RC_KEY_TOO_LONG, c.baCacheAddEntry(tooLong.c_str(), nullptr, 1, 0));
    c.baCacheClose(1);
}

TEST(BackupCache, RecordsCarryAttributesAndNoAddresses) {
    ScratchDir dir;
    Attrib a{};
    a.objSize = 0x123456789ull;
    a.attrFlags = 1;
    a.clientKind = NETATTRIB_CLIENT_FILE;
    a.os = ATTRIB_OS_UNIX;
    a.dep.version = 8;
    a.dep.uid = 4321;
    a.dep.mtime = 1700000000;
    {
        baCache c(64, BACACHE_RECORD_LEN);
        ASSERT_EQ(0, c.baCacheInit("/fs", dir.path().c_str(), 0));
        ASSERT_EQ(0, c.baCacheAddEntry("/fs/file", &a, 0xAABBCCDDEEFF0011ull, 1));
        // The raw record is checked by offset: the last argument of the add call at 0, the value
        // at 4, the packed attributes from 12 and a further word at 180. Changing the layout
        // breaks these numbers.
        unsigned char *raw = c.dbQueryEntry("/fs/file");
        ASSERT_NE(nullptr, raw);
        uint32_t word;
        memcpy(&word, raw, 4);
        EXPECT_EQ(1u, word);
        uint64_t value;
        // Offset 4 is not aligned for 8 bytes, so the value is copied out and not read through a
        // cast pointer.
        memcpy(&value, raw + 4, 8);
        EXPECT_EQ(0xAABBCCDDEEFF0011ull, value);
        memcpy(&word, raw + 180, 4);
        EXPECT_EQ(0u, word);
        Attrib back;
        // The attributes are stored in packed form, so they are compared only after being unpacked
        // into a structure.
        baCacheRecordAttrib(raw + 12, &back);
        EXPECT_EQ(a.objSize, back.objSize);
        EXPECT_EQ(a.dep.uid, back.dep.uid);
        EXPECT_EQ(a.dep.mtime, back.dep.mtime);
        c.baCacheClose(1);
    }
    baCacheMigr m(64, BACACHEMIGR_RECORD_LEN);
    ASSERT_EQ(0, m.baCacheMigrInit("/fs", dir.path().c_str(), 0));
    // The tree key here is the text \"17\" and not the path. The record holds only a handle for
    // the path, which baCacheMigrGetName turns back into the name.
    ASSERT_EQ(0, m.baCacheMigrAddEntry("/fs/migrated/one", &a, -1, 2, 3, "17", 99, 0));
    ASSERT_EQ(0, m.baCacheMigrAddEntry("/fs/migrated/two", nullptr, 4, 5, 6, "18", 99, 0));
    unsigned char *raw = m.dbQueryEntry("18");
    ASSERT_NE(nullptr, raw);
    // The path was the second one added, hence handle 2; 4, 5 and 6 are the numbers passed in, 99
    // follows them, and the closing 0 says that nobody has inspected the record.
    const uint32_t expect[] = {2, 4, 5, 6, 99, 0}; // handle, flags, fsId, inspected
    const unsigned at[] = {0, 172, 176, 180, 184, 188};
    for (unsigned i = 0; i < 6; ++i) {
        uint32_t word;
        memcpy(&word, raw + at[i], 4);
        EXPECT_EQ(expect[i], word) << "offset " << at[i];
    }
    // Bytes 4 to 171 are the attribute area between the handle and the first flag.
    for (unsigned i = 4; i < 172; ++i)
        ASSERT_EQ(0, raw[i]) << "no attributes: zero area";
    baCacheMigrRecord r;
    ASSERT_EQ(0, m.baCacheMigrInspectEntry("17", &r));
    EXPECT_STREQ("/fs/migrated/one", m.baCacheMigrGetName(r.name));
    EXPECT_EQ(-1, r.flag1);
    ASSERT_EQ(0, m.baCacheMigrQueryEntry("17", &r));
    EXPECT_EQ(1u, r.inspected);
    EXPECT_STREQ("/fs/migrated/one", m.baCacheMigrGetName(r.name)) << "inspection keeps the handle";
    // Neither handle 0 nor one that was never given out has a name.
    EXPECT_EQ(nullptr, m.baCacheMigrGetName(0));
    EXPECT_EQ(nullptr, m.baCacheMigrGetName(77));
    m.baCacheMigrClose(1);
}

TEST(BackupCache, CloseRemovesFileAndEmptyDirectory) {
    ScratchDir dir;
    std::string cacheDir = dir.file(".ZimCacheDir");
    char name[CACHE_NAME_LEN];
    {
        baCache c(64, BACACHE_RECORD_LEN);
        ASSERT_EQ(0, c.baCacheInit("/fs", dir.path().c_str(), 0));
        c.dbGetDBName(name);
        c.baCacheClose(0);
        EXPECT_EQ(0, access(name, F_OK)) << "closing without delete keeps the file";
        EXPECT_EQ(0, access(cacheDir.c_str(), F_OK));
    }
    // The kept file must go first, because the next close removes the directory only if it is
    // empty.
    unlink(name);
    {
        baCache c(64, BACACHE_RECORD_LEN);
        // A trailing slash on the directory is accepted.
        ASSERT_EQ(0, c.baCacheInit("/fs", (dir.path() + "/").c_str(), 0));
        c.dbGetDBName(name);
        c.baCacheClose(1);
        EXPECT_NE(0, access(name, F_OK));
        EXPECT_NE(0, access(cacheDir.c_str(), F_OK)) << "the empty directory goes too";
    }
    {
        baCache c(64, BACACHE_RECORD_LEN);
        ASSERT_EQ(0, c.baCacheInit("/fs", dir.path().c_str(), 0));
        // A file that is not the cache's own, so that the directory is not empty when the
        // destructor cleans up.
        writeFile(cacheDir + "/other", {1});
        // Destroyed while open: deleted, and the directory stays for the other file.
    }
    EXPECT_EQ((std::vector<std::string>{"other"}), listDir(cacheDir));
}

// The directory the caches live in must be the owner's own.
TEST(BackupCache, CacheDirectoryMustBeTheOwners) {
    ScratchDir dir;
    std::string elsewhere = dir.file("elsewhere");
    ASSERT_EQ(0, mkdir(elsewhere.c_str(), 0700));
    std::string linked = dir.file("linked");
    ASSERT_EQ(0, mkdir(linked.c_str(), 0700));
    // The link leads to a directory the same user owns, so the refusal must come from its being a
    // link and not from the owner.
    ASSERT_EQ(0, symlink(elsewhere.c_str(), (linked + "/.ZimCacheDir").c_str()));
    baCache c(64, BACACHE_RECORD_LEN);
    EXPECT_EQ(LOCALDB_RC_FAILED, c.baCacheInit("/fs", linked.c_str(), 0));
    EXPECT_TRUE(listDir(elsewhere).empty()) << "nothing was created through the link";

    std::string open = dir.file("open");
    ASSERT_EQ(0, mkdir(open.c_str(), 0700));
    ASSERT_EQ(0, mkdir((open + "/.ZimCacheDir").c_str(), 0777));
    // The umask cuts the mode given to mkdir, so chmod is needed to make the directory really
    // writable for all.
    ASSERT_EQ(0, chmod((open + "/.ZimCacheDir").c_str(), 0777));
    baCache d(64, BACACHE_RECORD_LEN);
    // A directory with the right owner but too wide a mode is accepted and narrowed, not refused.
    ASSERT_EQ(0, d.baCacheInit("/fs", open.c_str(), 0));
    struct stat st;
    ASSERT_EQ(0, stat((open + "/.ZimCacheDir").c_str(), &st));
    // 022 is the write bits of group and others.
    EXPECT_EQ(0u, st.st_mode & 022) << "others may not write where our caches are";
    d.baCacheClose(1);

    // The checks above need no special rights and have already run when the test is skipped here.
    if (geteuid() != 0)
        GTEST_SKIP() << "handing a directory to another user needs root";
    struct passwd *nobody = getpwnam("nobody");
    if (!nobody)
        GTEST_SKIP() << "no user nobody";
    std::string foreign = dir.file("foreign");
    ASSERT_EQ(0, mkdir(foreign.c_str(), 0755));
    ASSERT_EQ(0, mkdir((foreign + "/.ZimCacheDir").c_str(), 0755));
    ASSERT_EQ(0, chown((foreign + "/.ZimCacheDir").c_str(), nobody->pw_uid, nobody->pw_gid));
    baCache e(64, BACACHE_RECORD_LEN);
    // Root could write into this directory, so the refusal must rest on its owner.
    EXPECT_EQ(LOCALDB_RC_FAILED, e.baCacheInit("/fs", foreign.c_str(), 0));
    EXPECT_TRUE(listDir(foreign + "/.ZimCacheDir").empty());
}

TEST(BackupCache, SizeEstimate) {
    baCache c(1280, BACACHE_RECORD_LEN);
    baCacheEstimate e;
    // With no entries the structure is all zero, yet the return value is still the size of one
    // entry, which the checks below use as their unit.
    int entry = c.baCacheEstimateCacheSize(0, &e);
    EXPECT_GT(entry, BACACHE_RECORD_LEN);
    EXPECT_EQ(0u, e.entrySize);
    EXPECT_EQ(0u, e.bytes);
    int doubled = c.baCacheEstimateCacheSize(1000, &e);
    EXPECT_EQ(entry, e.entrySize);
    EXPECT_EQ(1000u * entry, e.bytes);
    // The return value is twice the bytes in the structure plus nothing else: 1000 entries give
    // 2000 times the entry size.
    EXPECT_EQ(static_cast<int>(2000u * entry), doubled);
}

TEST(BackupCache, ResultMapping) {
    const int from[] = {0, 12, 28, 119, 5, 228};
    // Inputs 5 and 228 share 701, while 12, 28 and 119 each have a code of their own.
    const int to[] = {0, 102, 700, 702, 701, 701};
    for (unsigned i = 0; i < 6; ++i)
        EXPECT_EQ(to[i], mapDBResult(from[i])) << from[i];
}

} // namespace
