// The subfile cache: creation and sharing of the cache object, the files it
// keeps, the database across runs, the LRU stack and reclaiming, and the
// delta-or-whole decision for files backed up, edited and backed up again.
#include <gtest/gtest.h>

#include <csignal>
#include <map>
#include <cstring>
#include <set>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "fileio/corr_table.h"
#include "platform/threads.h"
#include "restore/incl_excl.h"
#include "testing/ie_statements.h"
#include "testing/sanitizers.h"
#include "transforms/block_hash.h"
#include "transforms/delta_rebuild.h"
#include "transforms/tests/subfile_cache_support.h"

namespace {

using vudtest::Bytes;
using vudtest::SubfileCacheTest;

// Each byte is widened to uint32_t before its shift, so a high byte of 0x80 or more does not reach
// the sign bit of an int. Bytes 00 28 00 00 give 0x2800 = 10240. The index is not checked: at + 3
// must lie inside b.
uint32_t le32(const Bytes &b, size_t at) {
    return uint32_t(b[at]) | (uint32_t(b[at + 1]) << 8) | (uint32_t(b[at + 2]) << 16) |
           (uint32_t(b[at + 3]) << 24);
}

// Adds nothing to the fixture but the suite name. Each test gets its own fixture, so the
// directory, the options and the cache start fresh every time.
class SubfileCache : public SubfileCacheTest {};

// A database of 43 bytes whose header claims a table of 2^28 indexes
// (2 GiB of slots); kept from the fuzzer, which found it in seeds/.
const Bytes kHugeTable = {0x72, 0x03, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                          0x10, 0x00, 0x00, 0xA0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                          0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0xFF,
                          0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00};

// ---- Object, names, layouts ------------------------------------------------------

TEST_F(SubfileCache, CreationAndSharing) {
    // Starts at 0 so that the refusal code must have been written by the call itself.
    int rc = 0;
    // This platform does not support subfile backup.
    EXPECT_EQ(nullptr, new_dcObject(nullptr, 2, &rc));
    EXPECT_EQ(CC_RC_NO_PLATFORM, rc);

    // The option object is the one optionsP points to since SetUp, so changing the field here
    // reaches the next creation without any other step.
    opts->subfilebackup = 0;
    EXPECT_EQ(nullptr, dcCreateCacheObject(nullptr, 2, &rc));
    EXPECT_EQ(CC_RC_OPTION_OFF, rc);
    opts->subfilebackup = 1;

    dcObject *a = open();
    ASSERT_NE(nullptr, a);
    dcObject *b = open(9); // flags of a later caller are not used
    EXPECT_EQ(a, b);
    // Both openings count on one object, so each open needs its own destroy_dcObject; the object
    // is saved and freed with the last of them.
    EXPECT_EQ(2, dcGetGlobalDeltaCompObj()->refCount);
    std::string db = cacheDir + "/.client_cache_db";
    EXPECT_EQ(40u, vudtest::fileSize(db)); // a new cache: the header
    uint32_t epoch = 0;
    a->ccGetCacheField(a, CC_FIELD_EPOCH, &epoch);
    EXPECT_EQ(1u, epoch);

    destroy_dcObject(a); // the first release saves nothing
    // The file is read back after each release, as only the disk shows whether a save took place.
    // The epoch lies at byte 28 of the header, after three 4-byte and two 8-byte fields: 12 + 16 =
    // 28.
    Bytes header = vudtest::readFile(db);
    EXPECT_EQ(1u, le32(header, 28));
    destroy_dcObject(b); // the last one saves: the epoch advances
    header = vudtest::readFile(db);
    EXPECT_EQ(2u, le32(header, 28));
    EXPECT_EQ(0, dcGetGlobalDeltaCompObj()->refCount);
    EXPECT_EQ(nullptr, dcGetGlobalDeltaCompObj()->object);

    // Without the global record a release does nothing.
    dcObject *c = open();
    // The whole record is copied before its magic is cleared and put back afterwards. TearDown
    // needs a valid record with a count of 1 to release the object for real.
    dcGlobalDeltaComp_t saved = *dcGetGlobalDeltaCompObj();
    dcGetGlobalDeltaCompObj()->magic = 0;
    destroy_dcObject(c);
    *dcGetGlobalDeltaCompObj() = saved;
    EXPECT_EQ(1, dcGetGlobalDeltaCompObj()->refCount);
}

TEST_F(SubfileCache, DefaultPathIsThePlatformsAndFails) {
    opts->subfilecachepath[0] = '\0';
    int rc = 0;
    EXPECT_EQ(nullptr, dcCreateCacheObject(nullptr, 2, &rc));
    EXPECT_EQ(4500, rc); // no default cache path on this platform
    // A failed creation must not leave a reference behind: TearDown releases g->object for as long
    // as the count is above 0, and here there is no object to release.
    EXPECT_EQ(0, dcGetGlobalDeltaCompObj()->refCount);
}

TEST_F(SubfileCache, NamesAndFields) {
    dcObject *o = open();
    ASSERT_NE(nullptr, o);
    // Eight hex digits and the terminating null. Local file names are built from the same eight
    // digits, so an index and its files can be matched by eye: 255 is 000000FF.
    char key[9];
    o->ccKey2String(o, 255, key);
    EXPECT_STREQ("000000FF", key);
    EXPECT_EQ(cacheDir + "/000000FF.base", local(o, 255, CC_NAME_BASE));
    EXPECT_EQ(cacheDir + "/000000FF.meta", local(o, 255, CC_NAME_META));
    char name[CC_LOCAL_NAME_MAX];
    EXPECT_EQ(CC_RC_BAD_ARGS, o->ccGetLocalName(o, 255, 3, name, sizeof name));
    EXPECT_EQ(CC_RC_BAD_ARGS, o->ccGetLocalName(o, -1, CC_NAME_BASE, name, sizeof name));
    // Each call hands out a new number, so asking twice gives two names. The delta files and the
    // temporary files count separately: after two delta names the first temporary name still ends
    // in 00000000.
    ASSERT_EQ(0, o->ccGetDeltaFileName(o, name, sizeof name));
    EXPECT_EQ(cacheDir + "/.d00000000", name);
    ASSERT_EQ(0, o->ccGetDeltaFileName(o, name, sizeof name));
    EXPECT_EQ(cacheDir + "/.d00000001", name);
    ASSERT_EQ(0, o->ccGetTempEfsFileName(o, name, sizeof name));
    EXPECT_EQ(cacheDir + "/tempefs.00000000", name);

    int32_t index = -1;
    // The reverse of ccGetLocalName: the index is read from the hex digits of the file name. A
    // name without a suffix is malformed, while 00FFFFFF.base is well formed but means 16777215,
    // far beyond the 10240 indexes of this table.
    EXPECT_EQ(0, o->ccPathName2Index(o, (cacheDir + "/000000FF.base").c_str(), &index));
    EXPECT_EQ(255, index);
    EXPECT_EQ(CC_RC_BAD_ARGS, o->ccPathName2Index(o, "/x/000000FF", &index));
    EXPECT_EQ(CC_RC_INDEX_RANGE, o->ccPathName2Index(o, "/x/00FFFFFF.base", &index));

    // Fields: one index per KiB of the 10 MiB cache; unknown ids are refused.
    uint32_t v = 0;
    // The byte counts are 64 bits wide and have their own getter; ccGetCacheField is given a
    // 32-bit variable for the counters here. 10 MiB is 10 x 1048576 = 10485760 bytes, and divided
    // by 1024 that makes the 10240 indexes.
    uint64_t big = 0;
    EXPECT_EQ(0, o->ccGetCacheField(o, CC_FIELD_TABLE_SIZE, &v));
    EXPECT_EQ(10240u, v);
    EXPECT_EQ(0, o->ccGetCacheUint64(o, CC_FIELD_CACHE_SIZE, &big));
    EXPECT_EQ(10485760u, big);
    EXPECT_EQ(CC_RC_BAD_ARGS, o->ccGetCacheField(o, 20, &v));
    // The same id that could be read above cannot be written: the table size is fixed when the
    // cache is made, and even ccDbChangeSize leaves it alone.
    EXPECT_EQ(CC_RC_BAD_ARGS, o->ccSetCacheField(o, CC_FIELD_TABLE_SIZE, &v));
    EXPECT_EQ(CC_RC_BAD_ARGS, o->ccIncrCacheField(o, 2, CC_FIELD_EPOCH, 1));
    EXPECT_EQ(CC_RC_BAD_ARGS, o->ccIncrCacheField(o, CC_OP_ADD, CC_FIELD_CACHE_SIZE, 1));
    // The cache is empty, so taking 2^30 from the 0 bytes in use would wrap an unsigned counter to
    // nearly 2^64, and the cache would look full from then on. The subtraction stops at 0 instead.
    EXPECT_EQ(0, o->ccIncrCacheField(o, CC_OP_SUBTRACT, CC_FIELD_BYTES_USED, 1u << 30));
    EXPECT_EQ(0, o->ccGetCacheUint64(o, CC_FIELD_BYTES_USED, &big));
    EXPECT_EQ(0u, big); // never below 0
}

// The delta and temporary names stay unique when threads share the object.
TEST_F(SubfileCache, NameCountersAcrossThreads) {
    psSetThreadMode(1);
    dcObject *o = open();
    ASSERT_NE(nullptr, o);
    // One vector per thread, all four made before the threads start. Each thread appends only to
    // its own, so the test needs no lock and the counters in the cache object are the only thing
    // the threads compete for.
    std::vector<std::vector<std::string>> got(4);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            // The name buffer belongs to the thread; a shared one could be overwritten between the
            // call and the push_back, and the test would report duplicates of its own making.
            char name[CC_LOCAL_NAME_MAX];
            for (int i = 0; i < 200; ++i)
                if (o->ccGetDeltaFileName(o, name, sizeof name) == 0)
                    got[t].push_back(name);
        });
    for (auto &t : threads)
        t.join();
    // A set folds equal names into one, and a failed call adds no name at all. Either way the
    // total falls below 4 x 200 = 800, so the one count covers both.
    std::set<std::string> all;
    for (auto &v : got)
        all.insert(v.begin(), v.end());
    EXPECT_EQ(800u, all.size());
}

// The header, a record and the meta file byte for byte.
TEST_F(SubfileCache, FileLayouts) {
    // The two 64-bit values have eight different bytes each, so a swapped byte order or a field in
    // the wrong place shows up at once. 882 is 0x372 and is stored as 72 03 00 00; -1 is stored as
    // four bytes FF.
    ccDbHeader h{882, 3, 10240, 0x1122334455667788ull, 0x0102030405060708ull, 9, 5, -1};
    uint8_t raw[CC_DB_HEADER_SIZE];
    ccEncodeHeader(&h, raw);
    Bytes want = {0x72, 0x03, 0, 0, 3, 0, 0, 0, 0x00, 0x28, 0, 0,
                  0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11,
                  0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01,
                  9, 0, 0, 0, 5, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF};
    EXPECT_EQ(want, Bytes(raw, raw + sizeof raw));

    // Zeroed first, so that a field not set below is encoded as 0 and not as whatever was on the
    // stack.
    ccHashEntry e{};
    e.index = 0x10;
    e.next = -1;
    e.prev = 2;
    e.compression = 0.25f; // 0x3E800000
    e.fsID = 7;
    e.fileType = CC_BLOCKED_FILE;
    e.dirty = 1;
    e.baseEpoch = 4;
    e.baseSize = 0x1000;
    e.fileBytes = 0x20000;
    e.pathLen = 6;
    e.inUse = 1;
    // The record has eight 4-byte fields, two 8-byte sizes and two more 4-byte fields: 32 + 16 + 8
    // = 56 bytes. The path length therefore lies at byte 48, which the database tests below rely
    // on when they step from record to record.
    uint8_t rec[CC_ENTRY_DISK_SIZE];
    ccEncodeEntry(&e, rec);
    Bytes wantRec = {0x10, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 2, 0, 0, 0, 0, 0, 0x80, 0x3E,
                     7, 0, 0, 0, 2, 0, 0, 0, 1, 0, 0, 0, 4, 0, 0, 0,
                     0, 0x10, 0, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0, 0, 0,
                     6, 0, 0, 0, 1, 0, 0, 0};
    EXPECT_EQ(wantRec, Bytes(rec, rec + sizeof rec));
    ccHashEntry back{};
    ccDecodeEntry(rec, &back);
    // One float, one negative link and one 64-bit size stand for the three kinds of conversion.
    // The target was zeroed, so the values can only come from the record.
    EXPECT_EQ(0.25f, back.compression);
    EXPECT_EQ(-1, back.next);
    EXPECT_EQ(0x20000u, back.fileBytes);

    // The meta file of a new base: magic, hash of the base, epoch, path.
    dcObject *o = open();
    ASSERT_NE(nullptr, o);
    std::string path = dir / "doc.txt";
    // 5000 bytes are far below the byte-copy boundary, so the base is the file itself and can be
    // compared with the data at the end.
    Bytes data = vudtest::randomBytes(5000, 1);
    ASSERT_TRUE(vudtest::writeFile(path, data));
    int32_t index = backUpWhole(o, path);
    Bytes meta = vudtest::readFile(local(o, index, CC_NAME_META));
    // Magic 4, hash 32, epoch 4 and path length 4 make 44 bytes before the path. Three more bytes
    // follow the path, the first of them a null, which gives 47 plus the path.
    ASSERT_EQ(47 + path.size(), meta.size());
    EXPECT_EQ(0, memcmp(meta.data(), "Brix", 4));
    uint32_t hash[8];
    // The hash is worked out here from the data alone and not taken from the cache object, so a
    // wrong hash in the meta file cannot confirm itself.
    dsHashInitState(hash);
    dsHash64(data.data(), data.size(), hash);
    for (int w = 0; w < 8; ++w)
        EXPECT_EQ(hash[w], le32(meta, 4 + 4 * w));
    // A new cache starts in epoch 1, and the base was made in that first run.
    EXPECT_EQ(1u, le32(meta, 36));
    EXPECT_EQ(path.size(), le32(meta, 40));
    EXPECT_EQ(path, std::string(meta.begin() + 44, meta.begin() + 44 + long(path.size())));
    EXPECT_EQ(0, meta[44 + path.size()]);
    EXPECT_EQ(data, vudtest::readFile(local(o, index, CC_NAME_BASE))); // a byte copy
}

// ---- Backed up, edited, decided again ---------------------------------------------

TEST_F(SubfileCache, BackupEditAndDecideAgain) {
    struct Case {
        const char *what;
        size_t size;
        uint8_t type;
    } cases[] = {
        {"byte copy", 300000, CC_CACHED_FILE},
        {"block hashes", 4u << 20, CC_BLOCKED_FILE}, // above the 3 MiB boundary
    };
    // Both rounds use the same cache directory, so the second opens the database the first one
    // saved. The number in the file names keeps the second path uncached. It is raised after both
    // names are made, so the seeds of the first round are 41 and 51.
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        dcObject *o = open();
        ASSERT_NE(nullptr, o);
        std::string path = dir / ("file" + std::to_string(n));
        std::string v1Copy = dir / ("v1_" + std::to_string(n++));
        Bytes v1 = vudtest::repetitiveBytes(c.size, 0.3, 40 + n);
        ASSERT_TRUE(vudtest::writeFile(path, v1));
        // A second copy of the first version is needed because path is overwritten by the edit,
        // and a base of block hashes holds no file data from which the old version could be
        // restored.
        ASSERT_TRUE(vudtest::writeFile(v1Copy, v1));

        int rc = -1;
        int32_t index = -1;
        // The decision returns the index that add must be given: for a file not yet cached it has
        // reserved that slot, and add fills it.
        ASSERT_EQ(CC_SEND_WHOLE_BASE, decide(o, path, &rc, &index));
        EXPECT_EQ(CC_RC_NOT_CACHED, rc);
        ASSERT_EQ(0, add(o, path, index));
        ccHashEntry *e = o->ccGetHashEntry(o, index);
        ASSERT_NE(nullptr, e);
        EXPECT_EQ(c.type, e->fileType);
        EXPECT_TRUE(vudtest::fileExists(local(o, index, CC_NAME_BASE)));
        EXPECT_TRUE(vudtest::fileExists(local(o, index, CC_NAME_META)));
        if (c.type == CC_BLOCKED_FILE) {
            EXPECT_EQ(vudtest::blockHashBase(v1.data(), v1.size(), o->ccGetBlockSize(o, c.size)),
                      vudtest::readFile(local(o, index, CC_NAME_BASE)));
        }
        // Ends the use of the entry. Without it the entry would stay marked as in use by this
        // backup.
        confirm(o, index);

        // Within the same run the base is too new.
        EXPECT_EQ(CC_SEND_WHOLE_BASE, decide(o, path, &rc, &index));
        // The base carries epoch 1 and the cache is still in epoch 1. Only a base from an earlier
        // run may serve for a delta.
        EXPECT_EQ(CC_RC_SAME_EPOCH, rc);
        // The decision took the cached entry into use again, even though it answered with the
        // whole file, so it is confirmed a second time.
        confirm(o, index);

        // The last release saves and advances the epoch; after the load the base counts as one
        // from an earlier run, and the delta becomes possible.
        o = reopen(o);
        ASSERT_NE(nullptr, o);
        // Block hashes compare block i with block i: edits in place suit them.
        Bytes v2 = v1;
        if (c.type == CC_BLOCKED_FILE) {
            // An edit starts at least 3000 bytes before the end and is at most 3000 bytes long, so
            // it stays in the buffer and the file keeps its length. It can touch two blocks of
            // 4096 bytes at most: 12 edits change no more than 24 of the 1024 blocks.
            vudtest::Rng r(50 + n);
            for (int k = 0; k < 12; ++k)
                r.fill(v2.data() + r.below(v2.size() - 3000), 1 + r.below(3000));
        } else {
            v2 = vudtest::editedCopy(v1, 12, 3000, 50 + n);
        }
        ASSERT_TRUE(vudtest::writeFile(path, v2));
        int32_t again = -1;
        ASSERT_EQ(CC_SEND_DELTA, decide(o, path, &rc, &again));
        EXPECT_EQ(0, rc);
        // The file must be found in its old slot, as the base and meta files are named after the
        // index.
        EXPECT_EQ(index, again);

        char base[CC_LOCAL_NAME_MAX], delta[CC_LOCAL_NAME_MAX];
        ASSERT_EQ(0, o->ccBaseName(o, index, base));
        ASSERT_EQ(0, o->ccGetDeltaFileName(o, delta, sizeof delta));
        // The kind of base decides the routine. Block hashes are compared with the hashes of the
        // new file, whose size has to be passed in; a byte copy is compared with the new file
        // directly.
        if (o->ccGetFileType(o, index) == CC_BLOCKED_FILE)
            ASSERT_EQ(0, o->dcBlock2Delta(o, base, path.c_str(), delta, v2.size()));
        else
            ASSERT_EQ(0, o->dcHPCPDiff(o, base, path.c_str(), delta));
        uint64_t deltaSize = vudtest::fileSize(delta);
        EXPECT_EQ(0, o->ccUpdateCompression(o, deltaSize, v2.size(), index));
        // The ratio is the delta size divided by the file size. From 0.4 on the next decision
        // would ask for the whole file again, so a small edit has to stay below it.
        EXPECT_LT(o->ccGetHashEntry(o, index)->compression, 0.4f);

        // The restore side rebuilds from the whole earlier version.
        std::string out = dir / "out";
        // Both rounds write to the same output name. Emptying it first keeps the bytes rebuilt in
        // the first round out of the second.
        ASSERT_TRUE(vudtest::writeFile(out, Bytes()));
        uint64_t count = 0;
        ASSERT_EQ(0, dcReconstruct(v1Copy.c_str(), delta, out.c_str(), &count));
        EXPECT_EQ(v2, vudtest::readFile(out));
        remove(delta); // sent: the sender removes it
        destroy_dcObject(o);
    }
}

// A cached file is given 2 or 0 for each reason, in the decision's order.
TEST_F(SubfileCache, DecisionTable) {
    // The entries are prepared over three runs, since several reasons only apply to a base of an
    // earlier epoch. After that one object answers all the rows.
    dcObject *o = open();
    ASSERT_NE(nullptr, o);
    // The seed is the size, so all files of 4000 bytes have the same content. That does no harm,
    // because entries are found by path.
    auto file = [&](const std::string &name, size_t size) {
        std::string p = dir / name;
        EXPECT_TRUE(vudtest::writeFile(p, vudtest::randomBytes(size, size)));
        return p;
    };
    std::string dirty = file("dirty", 4000), ratio = file("ratio", 4000),
                grown = file("grown", 200000), noBase = file("nobase", 4000),
                changed = file("changed", 4000), good = file("good", 4000);
    for (const std::string &p : {dirty, ratio, grown, noBase, changed, good})
        backUpWhole(o, p);
    int32_t i = -1;
    int rc;
    // The answer does not matter here; the call is made for the index. Mark 2 makes the entry
    // dirty and mark 4 ends its use, and the dirty state must then come through the save and the
    // load.
    decide(o, dirty, &rc, &i);
    o->ccMarkEntry(o, i, 2); // the server refused the object's subfile token
    o->ccMarkEntry(o, i, 4);
    o = reopen(o);
    ASSERT_NE(nullptr, o);
    decide(o, ratio, &rc, &i);
    // An rc of 0 shows that this file would have been given a delta, so the later refusal can only
    // come from the ratio recorded next: 1600 / 4000 = 0.4, which already counts as over the
    // limit.
    ASSERT_EQ(0, rc);
    o->ccUpdateCompression(o, 1600, 4000, i); // the last delta was 40%
    confirm(o, i);
    // The decision comes before the damage: it checks the base, so with the file already gone it
    // would drop the entry at this point and leave nothing for the table to test.
    decide(o, noBase, &rc, &i);
    confirm(o, i);
    ASSERT_EQ(0, remove(local(o, i, CC_NAME_BASE).c_str()));
    decide(o, changed, &rc, &i);
    confirm(o, i);
    // The replacement is 4000 bytes long like the original, so its size agrees with the entry and
    // the hash in the meta file has to expose it.
    Bytes other = vudtest::randomBytes(4000, 99);
    ASSERT_TRUE(vudtest::writeFile(local(o, i, CC_NAME_BASE), other)); // base no longer matches
    o = reopen(o);
    ASSERT_NE(nullptr, o);

    const uint64_t FOUR_GIB = 1ull << 32;
    // The sizes are handed to the decision, not read from disk: small, huge and new never exist,
    // and grown still has 200000 bytes when the table says 0x600001, one byte above 6 MiB. The
    // rows share one cache, so the three refusals for good must leave its entry usable for the
    // delta in the last row.
    struct Case {
        const char *what;
        std::string path;
        uint64_t size;
        int logical, encrypted, excludedData;
        int answer, rc;
    } cases[] = {
        {"1023 bytes", dir / "small", 1023, 0, 0, 0, CC_SEND_WHOLE, CC_RC_TOO_SMALL},
        {"4 GiB", dir / "huge", FOUR_GIB, 0, 0, 0, CC_SEND_WHOLE, CC_RC_TOO_BIG},
        {"logical group", good, 4000, 1, 0, 0, CC_SEND_WHOLE, CC_RC_NOT_ALLOWED},
        {"encrypted", good, 4000, 0, 1, 0, CC_SEND_WHOLE, CC_RC_NOT_ALLOWED},
        {"excluded data", good, 4000, 0, 0, 1, CC_SEND_WHOLE, CC_RC_NOT_ALLOWED},
        {"1024 bytes, not cached", dir / "new", 1024, 0, 0, 0, CC_SEND_WHOLE_BASE,
         CC_RC_NOT_CACHED},
        {"dirty", dirty, 4000, 0, 0, 0, CC_SEND_WHOLE_BASE, CC_RC_DIRTY},
        {"delta was 40%", ratio, 4000, 0, 0, 0, CC_SEND_WHOLE_BASE, CC_RC_COMPRESSION_LIMIT},
        {"byte copy grown above 6 MiB", grown, 0x600001, 0, 0, 0, CC_SEND_WHOLE_BASE,
         CC_RC_COMPRESSION_LIMIT},
        {"base missing", noBase, 4000, 0, 0, 0, CC_SEND_WHOLE_BASE, CC_RC_META_DISAGREES},
        {"base changed", changed, 4000, 0, 0, 0, CC_SEND_WHOLE_BASE, CC_RC_META_DISAGREES},
        {"earlier epoch, consistent", good, 4000, 0, 0, 0, CC_SEND_DELTA, 0},
    };
    std::map<std::string, int32_t> indexOf;
    for (const Case &c : cases) {
        int32_t index = -1;
        rc = -1;
        uint32_t hash[8];
        int answer = o->ccShouldDeltaEncode(o, c.path.c_str(), c.logical, &index, &rc, hash,
                                            nullptr, c.encrypted, c.size, c.excludedData);
        EXPECT_EQ(c.answer, answer) << c.what;
        EXPECT_EQ(c.rc, rc) << c.what;
        // Kept for the checks after the loop, which look at the slots of the two files with a
        // damaged base.
        indexOf[c.what] = index;
        if (answer == CC_SEND_WHOLE_BASE) {
            EXPECT_NE(nullptr, o->ccGetHashEntry(o, index)) << c.what; // kept or reserved
        }
        // A plain whole answer promises no index, so nothing is looked up for it. A path length of
        // 0 marks a slot that is reserved but holds no file yet, and such a slot is left out of
        // the check.
        ccHashEntry *e = answer != CC_SEND_WHOLE ? o->ccGetHashEntry(o, index) : nullptr;
        if (e != nullptr && e->pathLen != 0) { // a cached file is taken by this backup
            EXPECT_EQ(1u, e->inUse) << c.what;
        }
    }
    // An inconsistent entry is gone with its files; its slot is reserved.
    for (const char *what : {"base missing", "base changed"}) {
        int32_t index = indexOf[what];
        ccHashEntry *e = o->ccGetHashEntry(o, index);
        ASSERT_NE(nullptr, e) << what;
        // The entry is still there but empty: it holds the place for the add that follows a
        // whole-file answer.
        EXPECT_EQ(0, e->pathLen) << what;
        EXPECT_FALSE(vudtest::fileExists(local(o, index, CC_NAME_META))) << what;
        EXPECT_FALSE(vudtest::fileExists(local(o, index, CC_NAME_BASE))) << what;
    }

    // The byte copy that grew is cached again, now as block hashes.
    int32_t g = -1;
    // Unlike the damaged ones, this entry was kept by the decision, so it is found under its path
    // and add replaces it in place.
    ASSERT_EQ(CC_RC_FOUND, o->ccFindKey(o, grown.c_str(), &g));
    Bytes big = vudtest::randomBytes(0x600001, 5);
    // The file gets its real size only now, because the add helper takes the size from disk. Above
    // 3 MiB the new base is made of block hashes.
    ASSERT_TRUE(vudtest::writeFile(grown, big));
    EXPECT_EQ(0, add(o, grown, g));
    EXPECT_EQ(CC_BLOCKED_FILE, o->ccGetFileType(o, g));
}

TEST_F(SubfileCache, ExcludedFromSubfileBackup) {
    dcObject *o = open();
    ASSERT_NE(nullptr, o);
    std::string path = dir / "secret.db";
    // The statement is added after the cache object was made and still takes effect, so the
    // exclusion is looked up at each decision and not fixed at creation.
    ASSERT_NE(nullptr, vudtest::addStatement(opts, MX_MODE_EXCLUDE, 14, path.c_str()));
    int rc = -1;
    int32_t index = -1;
    EXPECT_EQ(CC_SEND_WHOLE, decide(o, path, 5000, &rc, &index));
    EXPECT_EQ(CC_RC_EXCLUDED, rc);
    // A neighbour in the same directory is still accepted, so the exclusion is tied to the path
    // and not to the directory.
    EXPECT_EQ(CC_SEND_WHOLE_BASE, decide(o, dir / "other.db", 5000, &rc, &index));
}

// Both probe slots of a path taken by other files: no index, answer 0.
TEST_F(SubfileCache, NoIndexAvailable) {
    dcObject *o = open();
    ASSERT_NE(nullptr, o);
    std::string path = dir / "crowded";
    int32_t k1 = -1, k2 = -1, k = -1;
    // ccFindKey only proposes a free slot; ccAllocateHashEntry takes it. Once k1 is taken, the
    // same search moves on to the second slot of this path, and with that one taken too there is
    // nothing left to propose.
    ASSERT_EQ(CC_RC_NOT_CACHED, o->ccFindKey(o, path.c_str(), &k1));
    ASSERT_EQ(0, o->ccAllocateHashEntry(o, k1));
    EXPECT_EQ(CC_RC_BAD_ARGS, o->ccAllocateHashEntry(o, k1)); // taken
    ASSERT_EQ(CC_RC_NOT_CACHED, o->ccFindKey(o, path.c_str(), &k2));
    ASSERT_NE(k1, k2);
    ASSERT_EQ(0, o->ccAllocateHashEntry(o, k2));
    EXPECT_EQ(CC_RC_NO_INDEX, o->ccFindKey(o, path.c_str(), &k));
    int rc = -1;
    EXPECT_EQ(CC_SEND_WHOLE, decide(o, path, 5000, &rc, &k));
    EXPECT_EQ(CC_RC_NO_INDEX, rc);
}

TEST_F(SubfileCache, AddFileRefusals) {
    dcObject *o = open();
    ASSERT_NE(nullptr, o);
    std::string path = dir / "f";
    ASSERT_TRUE(vudtest::writeFile(path, vudtest::randomBytes(1023, 3)));
    uint32_t hash[8];
    // The file has 1023 bytes, so all three rows are too small, yet the first two report their
    // flags: permission is tested first, then the file type, then the size.
    struct Case {
        uint16_t flags;
        int rc;
    } cases[] = {{CC_ATTR_REGULAR, CC_RC_PERMISSION},
                 {CC_ATTR_PERMITTED | 2, CC_RC_NOT_REGULAR},
                 {vudtest::REGULAR_FILE, CC_RC_TOO_SMALL}};
    for (const Case &c : cases)
        EXPECT_EQ(c.rc, o->ccAddFile(o, path.c_str(), path.c_str(), "", 1, 1023, c.flags, 1, 5,
                                     hash));
    ASSERT_TRUE(vudtest::writeFile(path, vudtest::randomBytes(2000, 3)));
    // The slot has to be reserved before a file can be put into it. The first add without
    // overwriting fills the reservation; the second meets a cached file and is refused.
    ASSERT_EQ(0, o->ccAllocateHashEntry(o, 5));
    EXPECT_EQ(0, o->ccAddFile(o, path.c_str(), path.c_str(), "", 0, 2000, vudtest::REGULAR_FILE,
                              1, 5, hash));
    EXPECT_EQ(CC_RC_FOUND, o->ccAddFile(o, path.c_str(), path.c_str(), "", 0, 2000,
                                        vudtest::REGULAR_FILE, 1, 5, hash));
    // A source that cannot be read leaves neither entry nor files.
    std::string gone = dir / "gone";
    // This add may overwrite, and slot 5 still holds the good entry of f. When the copy fails that
    // entry is not brought back: the slot is empty afterwards, and both files are gone.
    EXPECT_NE(0, o->ccAddFile(o, gone.c_str(), gone.c_str(), "", 1, 2000, vudtest::REGULAR_FILE,
                              1, 5, hash));
    EXPECT_EQ(nullptr, o->ccGetHashEntry(o, 5));
    EXPECT_FALSE(vudtest::fileExists(local(o, 5, CC_NAME_BASE)));
    EXPECT_FALSE(vudtest::fileExists(local(o, 5, CC_NAME_META)));
}

TEST_F(SubfileCache, BlockSizes) {
    dcObject *o = open();
    ASSERT_NE(nullptr, o);
    // Each block costs a 32-byte hash, and the block grows when 4096-byte blocks would need more
    // than 65536 bytes of hashes. 8 MiB has 2048 blocks and uses exactly 65536. For 100 MiB, 32 x
    // 104857600 / 65536 is 51200; one more, aligned down, gives 49152.
    struct Case {
        uint64_t size;
        uint32_t block;
    } cases[] = {
        {2097153, 4096},       // 32 x size / 4096 still within 65536
        {8u << 20, 4096},      // exactly at the limit
        {100u << 20, 49152},   // 51201, aligned down to the granularity
        {1u << 30, 65536},     // at most 65536
        {30000, 4096},
    };
    for (const Case &c : cases)
        EXPECT_EQ(c.block, o->ccGetBlockSize(o, c.size)) << c.size;
    // The mapping is the file itself if that is smaller, else the largest multiple of the block
    // size within 65536: sixteen blocks of 4096, but only one of 49152, since two would need
    // 98304.
    EXPECT_EQ(30000u, o->ccGetMappingSize(o, 4096, 30000));
    EXPECT_EQ(65536u, o->ccGetMappingSize(o, 4096, 1 << 20));
    EXPECT_EQ(49152u, o->ccGetMappingSize(o, 49152, 1 << 20));
}

// The byte-copy boundary is a third of the cache, at most 3 MiB.
TEST_F(SubfileCache, ByteCopyBoundary) {
    // Each pair lies one byte apart around the boundary. A third of 6 MiB is 2097152; a third of
    // 10 MiB would be 3495253, so there the limit of 3 MiB = 3145728 applies.
    struct Case {
        int cacheMiB;
        size_t size;
        uint8_t type;
    } cases[] = {{6, 2097152, CC_CACHED_FILE},
                 {6, 2097153, CC_BLOCKED_FILE},
                 {10, 3145728, CC_CACHED_FILE},
                 {10, 3145729, CC_BLOCKED_FILE}};
    Bytes data = vudtest::randomBytes(3145729, 8);
    for (const Case &c : cases) {
        // Size and path must be set before open, as the cache is created from them. The new
        // directory gives every round an empty cache, so the same path b is not cached yet.
        opts->subfilecachesize = c.cacheMiB;
        vudtest::TempDir fresh;
        snprintf(opts->subfilecachepath, sizeof opts->subfilecachepath, "%s",
                 (fresh / "c").c_str());
        dcObject *o = open();
        ASSERT_NE(nullptr, o);
        std::string path = dir / "b";
        ASSERT_TRUE(vudtest::writeFile(path, data.data(), c.size));
        int32_t index = backUpWhole(o, path);
        EXPECT_EQ(c.type, o->ccGetFileType(o, index)) << c.cacheMiB << " " << c.size;
        if (c.type == CC_BLOCKED_FILE) {
            // Four bytes and then 32 for each block, where a last partial block counts in full:
            // 2097153 bytes are 513 blocks and give 16420 bytes, 3145729 are 769 blocks and give
            // 24612.
            EXPECT_EQ(4 + 32 * ((c.size + 4095) / 4096), o->ccGetHashEntry(o, index)->baseSize);
        }
        // The release has to come before the end of the round. A cache still open would be handed
        // out again with its old size, and its directory is removed together with fresh.
        destroy_dcObject(o);
    }
}

// ---- The database across runs -------------------------------------------------------

TEST_F(SubfileCache, DatabaseSurvivesAReload) {
    dcObject *o = open();
    ASSERT_NE(nullptr, o);
    std::vector<std::string> paths;
    for (int i = 0; i < 4; ++i) {
        paths.push_back(dir / ("p" + std::to_string(i)));
        ASSERT_TRUE(vudtest::writeFile(paths.back(), vudtest::randomBytes(3000 + i, i)));
        backUpWhole(o, paths.back());
    }
    int32_t first = -1;
    ASSERT_EQ(CC_RC_FOUND, o->ccFindKey(o, paths[0].c_str(), &first));
    char base[CC_LOCAL_NAME_MAX];
    // Asking for the base name counts as a use and moves the entry to the top. File 0 was at the
    // bottom, so the order goes from 3, 2, 1, 0 to 0, 3, 2, 1 and no longer follows the order of
    // the backups, which is what the reload has to preserve.
    o->ccBaseName(o, first, base); // used again: to the top
    o->ccUpdateCompression(o, 300, 3000, first);
    std::vector<int32_t> order = lruOrder(o);
    ASSERT_EQ(4u, order.size());
    EXPECT_EQ(first, order[0]);
    // A copy, not the pointer: reopen frees the object and the entries with it.
    ccHashEntry before = *o->ccGetHashEntry(o, first);

    o = reopen(o);
    ASSERT_NE(nullptr, o);
    EXPECT_EQ(order, lruOrder(o));
    uint32_t epoch = 0, records = 0;
    o->ccGetCacheField(o, CC_FIELD_EPOCH, &epoch);
    o->ccGetCacheField(o, CC_FIELD_RECORD_COUNT, &records);
    EXPECT_EQ(2u, epoch);
    EXPECT_EQ(4u, records);
    for (const std::string &p : paths) {
        int32_t i = -1;
        EXPECT_EQ(CC_RC_FOUND, o->ccFindKey(o, p.c_str(), &i)) << p;
    }
    ccHashEntry *after = o->ccGetHashEntry(o, first);
    ASSERT_NE(nullptr, after);
    EXPECT_EQ(before.baseEpoch, after->baseEpoch);
    EXPECT_EQ(before.baseSize, after->baseSize);
    EXPECT_EQ(before.fsID, after->fsID);
    // The recorded ratio is 300 / 3000.
    EXPECT_FLOAT_EQ(0.1f, after->compression);
    EXPECT_STREQ(paths[0].c_str(), after->pathName);
    ccFsIdNode *fs = nullptr;
    o->ccGetCacheField(o, CC_FIELD_FS_LIST, &fs);
    ASSERT_NE(nullptr, fs);
    // All four files belong to the same file space, so the list rebuilt by the load has a single
    // node.
    EXPECT_EQ(vudtest::kTestFsId, fs->fsID);
    EXPECT_EQ(nullptr, fs->next);

    // The records follow the stack from the top.
    destroy_dcObject(o);
    Bytes db = vudtest::readFile(cacheDir + "/.client_cache_db");
    EXPECT_EQ(3u, le32(db, 28));
    EXPECT_EQ(4u, le32(db, 4));
    // Records start after the 40-byte header. Each is 56 bytes and its path, whose length stands
    // at byte 48; two bytes of it are enough for the paths used here. Ending exactly at the file
    // size proves that nothing follows the last record.
    size_t at = 40;
    for (int32_t want : order) {
        ASSERT_LE(at + 56, db.size());
        EXPECT_EQ(uint32_t(want), le32(db, at));
        at += 56 + (db[at + 48] | (db[at + 49] << 8));
    }
    EXPECT_EQ(db.size(), at);
}

TEST_F(SubfileCache, DatabaseLoadFailures) {
    dcObject *o = open();
    ASSERT_NE(nullptr, o);
    for (int i = 0; i < 3; ++i) {
        std::string p = dir / ("q" + std::to_string(i));
        ASSERT_TRUE(vudtest::writeFile(p, vudtest::randomBytes(2000, i)));
        backUpWhole(o, p);
    }
    std::vector<int32_t> order = lruOrder(o);
    destroy_dcObject(o);
    std::string db = cacheDir + "/.client_cache_db";
    Bytes good = vudtest::readFile(db);
    // The second record is the one to damage, as it has a neighbour on both sides. It starts after
    // the header, the first fixed part and the first path; its next link is at byte 4 and its prev
    // link at byte 8.
    size_t second = 40 + 56 + (good[40 + 48] | (good[40 + 49] << 8));

    struct Case {
        const char *what;
        Bytes bytes;
        int rc;
    } cases[7];
    cases[3] = {"table of 2 GiB in 43 bytes", kHugeTable, CC_RC_DB_READ};
    // With one index per KiB, a cache of 1 MiB to 1 GiB has 1024 to 1048576 indexes. This row and
    // the next miss that range by one at either end; the size is stored low byte first, so 01 00
    // 10 00 is 0x100001.
    cases[4] = {"table larger than a cache of 1 GiB", good, CC_RC_DB_READ};
    cases[4].bytes[8] = 0x01; // 1048577 indexes
    cases[4].bytes[9] = 0x00;
    cases[4].bytes[10] = 0x10;
    cases[4].bytes[11] = 0x00;
    cases[5] = {"table smaller than a cache of 1 MiB", good, CC_RC_DB_READ};
    cases[5].bytes[8] = 0xFF; // 1023 indexes
    cases[5].bytes[9] = 0x03;
    cases[5].bytes[10] = 0x00;
    cases[5].bytes[11] = 0x00;
    cases[6] = {"a previous link that is not the entry before", good, CC_RC_LRU_BROKEN};
    for (int b = 0; b < 4; ++b) // the second record's prev names itself
        cases[6].bytes[second + 8 + b] = uint8_t(uint32_t(order[1]) >> (8 * b));
    cases[0] = {"version 881", good, CC_RC_DB_VERSION};
    // The low byte of the version: 0x371 is 881, one less than the version the cache writes.
    cases[0].bytes[0] = 0x71;
    cases[1] = {"chain loops", good, CC_RC_LRU_BROKEN};
    for (int b = 0; b < 4; ++b) // the second record's next points back at the top
        cases[1].bytes[second + 4 + b] = uint8_t(uint32_t(order[0]) >> (8 * b));
    cases[2] = {"record cut short", Bytes(good.begin(), good.end() - 10), CC_RC_DB_READ};
    for (const Case &c : cases) {
        // Every round writes the whole file anew, so the damage of one row does not carry over.
        // The count must be back at 0 after each failure, or the next creation would share an
        // object and not load anything.
        ASSERT_TRUE(vudtest::writeFile(db, c.bytes));
        int rc = 0;
        EXPECT_EQ(nullptr, dcCreateCacheObject(nullptr, 2, &rc)) << c.what;
        EXPECT_EQ(c.rc, rc) << c.what;
        EXPECT_EQ(0, dcGetGlobalDeltaCompObj()->refCount) << c.what;
    }
    ASSERT_TRUE(vudtest::writeFile(db, good));
    // The undamaged bytes load, so the refusals above were due to the changed bytes and not to the
    // directory or the options.
    o = open();
    EXPECT_NE(nullptr, o);
}

// The table a database file claims is never allocated beyond what a cache
// can have: with the address space held to 256 MiB above what the process
// uses, the 2 GiB claim is refused as a damaged file, not tried and failed
// for want of memory.
TEST_F(SubfileCache, AClaimedTableIsNeverAllocated) {
    if (vudtest::kAddressSanitizer)
        GTEST_SKIP() << "an address-space limit leaves the sanitizer nothing to map";
    dcObject *made = open(); // the cache's directory and database
    ASSERT_NE(nullptr, made);
    destroy_dcObject(made);
    ASSERT_TRUE(vudtest::writeFile(cacheDir + "/.client_cache_db", kHugeTable));
    // The limit is set in a child process, as it would otherwise hold for the tests that follow; a
    // lowered hard limit cannot be raised again by an ordinary process.
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // The first number in statm is the size of the whole address space in pages. The limit is
        // that size plus 256 MiB: enough for a normal load, but far too little for 2 GiB of slots.
        long pages = 0;
        FILE *f = fopen("/proc/self/statm", "r");
        if (f == nullptr || fscanf(f, "%ld", &pages) != 1)
            _exit(3);
        fclose(f);
        struct rlimit lim;
        lim.rlim_cur = lim.rlim_max =
            rlim_t(pages) * rlim_t(sysconf(_SC_PAGESIZE)) + (rlim_t(256) << 20);
        if (setrlimit(RLIMIT_AS, &lim) != 0)
            _exit(3);
        int rc = 0;
        dcObject *o = dcCreateCacheObject(nullptr, 2, &rc);
        // 0 is the refusal as a damaged file, 2 is running out of memory, 1 is any other result
        // and 3 a failed set-up. _exit skips the destructors and exit handlers, so the child does
        // not remove the directory the parent still uses.
        _exit(o == nullptr && rc == CC_RC_DB_READ ? 0 : rc == CC_RC_NO_MEMORY ? 2 : 1);
    }
    int status = 0;
    ASSERT_EQ(pid, waitpid(pid, &status, 0));
    // A child killed by a signal has no exit status; that case ends the test here.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(0, WEXITSTATUS(status)) << "2: the table was tried and memory ran out";
}

// A save that fails throws the cache away, but only the cache's own files.
TEST_F(SubfileCache, FailedSaveRemovesOnlyCacheFiles) {
    dcObject *o = open();
    ASSERT_NE(nullptr, o);
    std::string path = dir / "x";
    ASSERT_TRUE(vudtest::writeFile(path, vudtest::randomBytes(3000, 4)));
    int32_t index = backUpWhole(o, path);
    char delta[CC_LOCAL_NAME_MAX];
    o->ccGetDeltaFileName(o, delta, sizeof delta);
    ASSERT_TRUE(vudtest::writeFile(delta, Bytes{0xC5, 1, 0}));
    // Two things the cache did not make. The clean-up has to recognise its own files by name and
    // must not empty the directory.
    std::string mine = cacheDir + "/notes.txt", sub = cacheDir + "/keep";
    ASSERT_TRUE(vudtest::writeFile(mine, Bytes{1, 2, 3}));
    ASSERT_EQ(0, mkdir(sub.c_str(), 0700));
    std::string base = local(o, index, CC_NAME_BASE), meta = local(o, index, CC_NAME_META);

    // Writes beyond 60 bytes fail: the header goes out, the record does not.
    struct rlimit saved;
    ASSERT_EQ(0, getrlimit(RLIMIT_FSIZE, &saved));
    // By default this signal ends the process when a write passes the limit. Ignored, the write
    // fails with an error that the save can handle. It is ignored before the limit is set and
    // restored after the limit is lifted, so there is no moment in between.
    sighandler_t old = signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = saved;
    // Only the soft limit is lowered, so it can be raised again afterwards. The header needs 40
    // bytes and the first record at least 56 more, so the limit of 60 falls inside the record.
    small.rlim_cur = 60;
    ASSERT_EQ(0, setrlimit(RLIMIT_FSIZE, &small));
    EXPECT_EQ(0, ccDbSave(o)); // the removal worked
    setrlimit(RLIMIT_FSIZE, &saved);
    signal(SIGXFSZ, old);

    for (const std::string &gone : {cacheDir + "/.client_cache_db", base, meta,
                                    std::string(delta), cacheDir + "/.client_cache_db.tmp"})
        EXPECT_FALSE(vudtest::fileExists(gone)) << gone;
    EXPECT_TRUE(vudtest::fileExists(mine));
    struct stat st;
    EXPECT_EQ(0, stat(sub.c_str(), &st));
    EXPECT_EQ(0, stat(cacheDir.c_str(), &st));
    destroy_dcObject(o); // the handle is closed already: nothing more to save
    o = open();          // the next run starts with a new cache
    ASSERT_NE(nullptr, o);
    // Starts at 1 so that the 0 has to come from the cache.
    uint32_t records = 1;
    o->ccGetCacheField(o, CC_FIELD_RECORD_COUNT, &records);
    EXPECT_EQ(0u, records);
}

TEST_F(SubfileCache, VanishedFileSpacesAreDropped) {
    dcObject *o = open();
    ASSERT_NE(nullptr, o);
    std::string keep = dir / "keep", drop = dir / "drop";
    ASSERT_TRUE(vudtest::writeFile(keep, vudtest::randomBytes(2000, 1)));
    ASSERT_TRUE(vudtest::writeFile(drop, vudtest::randomBytes(2000, 2)));
    int32_t k = backUpWhole(o, keep);
    int rc;
    int32_t d = -1;
    ASSERT_EQ(CC_SEND_WHOLE_BASE, decide(o, drop, &rc, &d));
    uint32_t hash[8];
    // The add helper always uses file space 7, so this file is added by a direct call with 99 to
    // get an entry that the table below does not know.
    ASSERT_EQ(0, o->ccAddFile(o, drop.c_str(), drop.c_str(), "", 1, 2000, vudtest::REGULAR_FILE,
                              99, d, hash));
    confirm(o, d);
    o = reopen(o);
    ASSERT_NE(nullptr, o);

    // A server table that holds only file space 7.
    struct Table {
        // The table is zeroed and only its lookup function is set, so the code under test may call
        // nothing else in it. Any non-null result means that the file space still exists.
        corrSTable_t t;
        static _CorrSInfo *find(corrSTable_t *, fsID_t id, const char *) {
            static _CorrSInfo found{};
            return id == fsID_t(vudtest::kTestFsId) ? &found : nullptr;
        }
    } table{};
    table.t.ctFindItem = Table::find;
    EXPECT_EQ(0, ccDropVanishedFileSpaces(o, &table.t));
    EXPECT_NE(nullptr, o->ccGetHashEntry(o, k));
    EXPECT_EQ(nullptr, o->ccGetHashEntry(o, d));
    EXPECT_FALSE(vudtest::fileExists(local(o, d, CC_NAME_BASE)));
    // The dropped entry must also leave the LRU stack, or a later walk would run into an empty
    // slot.
    EXPECT_EQ(std::vector<int32_t>{k}, lruOrder(o));
}

// ---- LRU stack and reclaiming ----------------------------------------------------------

TEST_F(SubfileCache, ReclaimSkipsEntriesInUse) {
    dcObject *o = open();
    ASSERT_NE(nullptr, o);
    std::vector<int32_t> idx;
    for (const char *n : {"c", "b", "a"}) { // a ends on top, c at the bottom
        std::string p = dir / n;
        ASSERT_TRUE(vudtest::writeFile(p, vudtest::randomBytes(5000, n[0])));
        idx.push_back(backUpWhole(o, p));
    }
    int32_t c = idx[0], b = idx[1], a = idx[2];
    ASSERT_EQ((std::vector<int32_t>{a, b, c}), lruOrder(o));
    // Mark 3 puts the entry in use. Reclaiming goes up from the bottom, so it passes over c,
    // removes b and stops there, because 5000 bytes more than cover the 1 byte asked for.
    o->ccMarkEntry(o, c, 3);
    EXPECT_EQ(0, o->ccReclaim(o, 1));
    EXPECT_EQ((std::vector<int32_t>{a, c}), lruOrder(o));
    EXPECT_EQ(nullptr, o->ccGetHashEntry(o, b));
    EXPECT_FALSE(vudtest::fileExists(local(o, b, CC_NAME_BASE)));
    EXPECT_TRUE(vudtest::fileExists(local(o, c, CC_NAME_BASE)));
    o->ccMarkEntry(o, a, 3);
    // With a and c both in use there is no candidate left. Asking for 0 bytes still succeeds, as
    // nothing has to be removed for it.
    EXPECT_EQ(CC_RC_NOTHING_TO_RECLAIM, o->ccReclaim(o, 1));
    EXPECT_EQ(0, o->ccReclaim(o, 0));
    EXPECT_EQ(1, o->ccLruStackIsValid(o));
    EXPECT_EQ(0, o->ccLruMoveToTop(o, c));
    // The links on both sides are rewritten by the move: the former bottom becomes the top and a
    // becomes the bottom.
    EXPECT_EQ((std::vector<int32_t>{c, a}), lruOrder(o));
}

TEST_F(SubfileCache, FullCacheMakesRoomFromTheBottom) {
    opts->subfilecachesize = 1; // 1 MiB: byte copies up to 349525 bytes
    dcObject *o = open();
    ASSERT_NE(nullptr, o);
    std::vector<std::string> paths;
    std::vector<int32_t> idx;
    for (int i = 0; i < 4; ++i) {
        paths.push_back(dir / ("big" + std::to_string(i)));
        ASSERT_TRUE(vudtest::writeFile(paths.back(), vudtest::randomBytes(300000, i)));
    }
    // Three copies take 900000 bytes of the 1048576; a fourth would need 1200000, so it cannot be
    // added without removing one.
    for (int i = 0; i < 3; ++i) {
        int rc;
        int32_t index = -1;
        ASSERT_EQ(CC_SEND_WHOLE_BASE, decide(o, paths[i], &rc, &index));
        ASSERT_EQ(0, add(o, paths[i], index)); // in use until confirmed
        idx.push_back(index);
    }
    int rc;
    int32_t index = -1;
    ASSERT_EQ(CC_SEND_WHOLE_BASE, decide(o, paths[3], &rc, &index));
    EXPECT_EQ(CC_RC_NOTHING_TO_RECLAIM, add(o, paths[3], index)); // every entry in use
    // The refused add leaves no partial copy behind, but the slot stays reserved: the second try
    // below uses the same index without a new decision.
    EXPECT_FALSE(vudtest::fileExists(local(o, index, CC_NAME_BASE)));
    confirm(o, idx[0]);
    confirm(o, idx[1]);
    EXPECT_EQ(0, add(o, paths[3], index)); // the oldest confirmed entry made room
    EXPECT_EQ(nullptr, o->ccGetHashEntry(o, idx[0]));
    // Removing the oldest entry brings the total back to three copies, so the second confirmed one
    // must be spared.
    EXPECT_NE(nullptr, o->ccGetHashEntry(o, idx[1]));
    uint64_t used = 0;
    o->ccGetCacheUint64(o, CC_FIELD_BYTES_USED, &used);
    EXPECT_LE(used, 1048576u - 10485u);
}

TEST_F(SubfileCache, ShrinkingReclaimsFromTheBottom) {
    dcObject *o = open();
    ASSERT_NE(nullptr, o);
    // Six byte copies of 800000 bytes fit into 10 MiB, so nothing is reclaimed before the size is
    // changed and the stack holds all six.
    for (int i = 0; i < 6; ++i) {
        std::string p = dir / ("s" + std::to_string(i));
        ASSERT_TRUE(vudtest::writeFile(p, vudtest::randomBytes(800000, i)));
        backUpWhole(o, p);
    }
    std::vector<int32_t> order = lruOrder(o);
    uint64_t used = 0;
    o->ccGetCacheUint64(o, CC_FIELD_BYTES_USED, &used);
    ASSERT_GE(used, 4800000u);
    // 1 MiB is the smallest size accepted; one byte less is refused, and the cache stays as it was
    // for the next call.
    EXPECT_EQ(CC_RC_BAD_ARGS, o->ccDbChangeSize(o, 10485760, 1048575));
    EXPECT_EQ(0, o->ccDbChangeSize(o, 10485760, 1048576));
    uint64_t after = 0, size = 0;
    o->ccGetCacheUint64(o, CC_FIELD_BYTES_USED, &after);
    o->ccGetCacheUint64(o, CC_FIELD_CACHE_SIZE, &size);
    EXPECT_EQ(1048576u, size);
    // The bytes freed must be at least the excess over the new size, which means that no more than
    // 1048576 remain in use. The check that 4800000 bytes were used beforehand keeps the unsigned
    // subtraction from wrapping.
    EXPECT_GE(used - after, used - 1048576);
    // The survivors are the top of the old stack.
    std::vector<int32_t> now = lruOrder(o);
    // An empty stack would match an empty beginning of the old order and pass unnoticed. One copy
    // of 800000 bytes fits into 1 MiB, two do not.
    ASSERT_FALSE(now.empty());
    EXPECT_EQ(std::vector<int32_t>(order.begin(), order.begin() + long(now.size())), now);
    uint32_t tableSize = 0;
    o->ccGetCacheField(o, CC_FIELD_TABLE_SIZE, &tableSize);
    EXPECT_EQ(10240u, tableSize); // the table keeps its size
}

TEST_F(SubfileCache, ShowCache) {
    dcObject *o = open();
    ASSERT_NE(nullptr, o);
    std::string p = dir / "shown";
    ASSERT_TRUE(vudtest::writeFile(p, vudtest::randomBytes(2000, 1)));
    int32_t index = backUpWhole(o, p);
    // Each capture has to be fetched before the next one starts, as only one may be active at a
    // time.
    testing::internal::CaptureStdout();
    dcPrintCache(o, 0);
    std::string all = testing::internal::GetCapturedStdout();
    EXPECT_NE(std::string::npos, all.find("Cache Path    : " + cacheDir + "\n"));
    // The version 882 printed as hex.
    EXPECT_NE(std::string::npos, all.find("Cache Version : 0x0372\n"));
    EXPECT_NE(std::string::npos, all.find("File Type     : CC_CACHED_FILE\n"));
    EXPECT_NE(std::string::npos, all.find("Path Name     : " + p + "\n"));
    testing::internal::CaptureStdout();
    // With -1 only the summary is printed, so the heading of an entry must not appear in it.
    dcPrintCache(o, -1);
    std::string summary = testing::internal::GetCapturedStdout();
    EXPECT_EQ(std::string::npos, summary.find("Hash Index"));
    (void)index;
}

} // namespace
