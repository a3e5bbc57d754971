// What the consumer tells the adaptive subfile cache of an object sent
// from it: a commit leaves the object's entry clean and free, a server that
// rejects the cached base (reason 44) leaves it dirty, so that the object
// goes whole.  The cache is a real one in a scratch directory (the
// platform's own creation answers 922, so its consumers have none).
#include "backup/tests/txn_fixture.h"

#include "transforms/delta_globals.h"
#include "transforms/subfile_cache_db.h"
#include "transforms/subfile_cache_object.h"
#include "transforms/subfile_decision.h"

using namespace txntest;

namespace {

// A plain file the cache may take.
constexpr uint16_t kRegularFile = CC_ATTR_PERMITTED | CC_ATTR_REGULAR;

struct EntrySeen {
    uint32_t dirty, inUse;
    float compression = 0; // the last difference ratio
};

dcObject *gCache = nullptr;
int32_t gIndex = -1;
std::vector<EntrySeen> gSeen;

// Records the cache entry as each send finds it.
int recordingSender(Sess_o *, TxnBlock *) {
    ccHashEntry *e = gCache->ccGetHashEntry(gCache, gIndex);
    gSeen.push_back({e != nullptr ? e->dirty : 99u, e != nullptr ? e->inUse : 99u,
                     e != nullptr ? e->compression : -1.0f});
    return 0;
}

class SubfileConsumer : public PeerTxnTest {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(PeerTxnTest::SetUp());
        dcInitGlobalDeltaCompObj();
        options->subfilebackup = 1;
        options->subfilecachesize = 10;
        const std::string cacheDir = dir + "/cache";
        std::filesystem::create_directory(cacheDir);
        snprintf(options->subfilecachepath, sizeof options->subfilecachepath, "%s",
                 cacheDir.c_str());
        int rc = -1;
        gCache = dcCreateCacheObject(nullptr, 2, &rc);
        ASSERT_EQ(rc, 0);
        ASSERT_NE(gCache, nullptr);
        tlDeleteConsumerTxn(consumer);
        consumer = tlNewConsumerTxn(session, Calls::callback, &calls, nullptr, nullptr, gCache,
                                    nullptr);
        consumer->verbosity = 4;
        gSeen.clear();
        tlSetObjectSender(recordingSender);
    }
    void TearDown() override {
        PeerTxnTest::TearDown();
        dcGlobalDeltaComp_t *g = dcGetGlobalDeltaCompObj();
        while (g != nullptr && g->refCount > 0)
            destroy_dcObject(g->object);
        gCache = nullptr;
    }
    // A file taken into the cache as the base of its next backups; its
    // entry is in use until the server's answer.
    txnSpec_t *cachedFile(const std::string &name, uint8_t subfileState) {
        Attrib a;
        fileSpec_t *f = fileOf(name, 5000, &a);
        const std::string path = fmGetFullName(f);
        uint32_t hash[8];
        int rc = -1;
        gIndex = -1;
        gCache->ccShouldDeltaEncode(gCache, path.c_str(), 0, &gIndex, &rc, hash, nullptr, 0, 5000,
                                    0);
        EXPECT_GE(gIndex, 0);
        EXPECT_EQ(0, gCache->ccAddFile(gCache, path.c_str(), path.c_str(), "", CC_ADD_OVERWRITE,
                                       5000, kRegularFile, 7, gIndex, hash));
        txnSpec_t *t = txnOf({{1, f, a}});
        t->items[0].fileSpec->subfileState = subfileState;
        t->items[0].fileSpec->subfileCacheEntry = uint32_t(gIndex);
        return t;
    }
    ccHashEntry *entry() { return gCache->ccGetHashEntry(gCache, gIndex); }
};

TEST_F(SubfileConsumer, ACommitLeavesTheEntryCleanAndFree) {
    txnSpec_t *t = cachedFile("base", 2);
    ASSERT_NE(entry(), nullptr);
    entry()->dirty = 1;
    entry()->inUse = 1;
    EXPECT_EQ(tlSend(consumer, t, nullptr), 140);
    ASSERT_NE(entry(), nullptr);
    EXPECT_EQ(entry()->dirty, 0u);
    EXPECT_EQ(entry()->inUse, 0u);
    EXPECT_EQ(entry()->compression, 0.0f) << "a commit leaves the ratio as the send recorded it";
}

TEST_F(SubfileConsumer, TheServersAbortsTellTheCacheWhatBecameOfTheEntry) {
    struct Case {
        const char *what;
        uint16_t reason;
        uint8_t subfileState;
        EntrySeen atResend; // the entry as the second send finds it
    } cases[] = {
        // A rejected base: dirty, so the object goes whole.
        {"invalid recognition token", 44, 2, {1, 0, 1.0f}},
        // A difference that was not taken leaves its base clean; the ratio
        // of the whole file makes the next backup send a new base.
        {"difference aborted", 0, 1, {0, 0, 1.0f}},
        // A base that was not taken keeps its mark.
        {"base aborted", 0, 2, {1, 0, 1.0f}},
    };
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        gSeen.clear();
        txnSpec_t *t = cachedFile("f" + std::to_string(n++), c.subfileState);
        entry()->dirty = 1;
        entry()->inUse = 1;
        backup->scriptEnds({{2, c.reason}});
        EXPECT_EQ(tlSend(consumer, t, nullptr), 140);
        ASSERT_EQ(gSeen.size(), 2u);
        EXPECT_EQ(gSeen[1].dirty, c.atResend.dirty);
        EXPECT_EQ(gSeen[1].inUse, c.atResend.inUse);
        EXPECT_EQ(gSeen[1].compression, c.atResend.compression);
        // The commit of the second attempt frees it.
        EXPECT_EQ(entry()->dirty, 0u);
        EXPECT_EQ(entry()->inUse, 0u);
    }
}

} // namespace

// The consumer owns the cache object it was given: deleting the consumer
// releases it, and the process holds no cache object after.
TEST_F(SubfileConsumer, DeletingTheConsumerReleasesItsCacheObject) {
    dcGlobalDeltaComp_t *g = dcGetGlobalDeltaCompObj();
    ASSERT_NE(g, nullptr);
    ASSERT_EQ(g->refCount, 1);
    ASSERT_EQ(g->object, gCache);
    tlDeleteConsumerTxn(consumer);
    consumer = nullptr;
    EXPECT_EQ(g->refCount, 0);
    EXPECT_EQ(g->object, nullptr);
}
