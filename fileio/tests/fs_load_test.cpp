// Loading the server file-space table from the test peer: the node's file
// spaces, the table of contents of a backup set (with its bounded polling)
// and the object-set load with its volume requests.
#include "fileio/fs_load.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <cstring>
#include <string>
#include <vector>

#include "fileio/corr_table.h"
#include "fileio/tests/fs_peer_fixture.h"
#include "taskstatus/status_block.h"
#include "taskstatus/tasklet_msg.h"

using namespace fstest;
using vudpeer::PeerBackupSet;
using vudpeer::PeerFileSpace;

namespace {

// Kept at file scope because the hook is a plain function and has no fixture to write to.
std::vector<int> delays;
void recordDelay(int ms) { delays.push_back(ms); }

// Builds a file space whose numbers and dates nearly all differ, so that a value landing in the
// wrong field of an entry shows up in a comparison.
PeerFileSpace fileSpace(const std::string &name, const std::string &type = "EXT4",
                        uint8_t delimiter = '/') {
    PeerFileSpace fs;
    fs.name = name;
    fs.type = type;
    fs.delimiter = delimiter;
    fs.info = Bytes(16, 0);
    // Byte 7 of the info block is the one that comes back as fsInfo.lastFSLetter.
    fs.info[7] = 2;
    fs.capacity = 5000;
    fs.occupancy = 1200;
    fs.backStart = date7(2026, 3, 1);
    fs.backComplete = date7(2026, 3, 2);
    fs.incrImage = date7(2026, 3, 3);
    fs.deleted = date7(2025, 1, 1);
    fs.maxPathLength = 4096;
    fs.objectCount = 321;
    return fs;
}

// Base for the load tests: it owns the table under test, which each test or derived fixture
// creates, and records poll delays in place of real waiting.
class Load : public FsPeer {
protected:
    void SetUp() override {
        FsPeer::SetUp();
        // The list survives from one test to the next, so old delays must be dropped here.
        delays.clear();
        fsLoadSetPollDelayForTesting(recordDelay);
    }
    void TearDown() override {
        fsLoadSetPollDelayForTesting(nullptr);
        // The table is freed before the base class tears down the session it was loaded through.
        if (t != nullptr)
            delete_CorrSTable(t);
        FsPeer::TearDown();
    }
    // Lists the entries in table order; a null item starts the walk and a null result ends it.
    std::vector<std::string> names() {
        std::vector<std::string> out;
        for (_CorrSInfo *e = t->ctGetNextItem(t, nullptr); e != nullptr; e = t->ctGetNextItem(t, e))
            out.push_back(e->fsName);
        return out;
    }
    // Counts from the start of the test's own peer, so a second load adds to the earlier figures.
    size_t count(uint32_t code) { return verbsOf(code).size(); }
    corrSTable_t *t = nullptr;
};

TEST_F(Load, TheNodesFileSpacesWithTheServersValues) {
    store->add("NODE1", fileSpace("/home"));
    store->add("NODE1", fileSpace("/novell", "NDS"));      // never added
    store->add("NODE1", fileSpace("/dos", "EXT4", '\\')); // a delimiter this client cannot use
    // Placed after the two rejected entries to show that skipping them does not end the list.
    store->add("NODE1", fileSpace("/data"));
    store->add("OTHER", fileSpace("/elsewhere"));
    t = new_CorrSTable("NODE1", nullptr, 0, 0, nullptr, 0);
    ASSERT_NE(t, nullptr);
    ASSERT_EQ(0, t->ctGetTable(t, session));
    EXPECT_EQ((std::vector<std::string>{"/home", "/data"}), names());
    // No backup-set names: neither the backup-set query nor LoadToc.
    EXPECT_EQ(1u, count(vudpeer::kFSQry));
    EXPECT_EQ(0u, count(vudpeer::kObjectSetQuery));
    EXPECT_EQ(0u, count(vudpeer::kLoadToc));

    _CorrSInfo *e = t->ctFindItem(t, 0, "/home");
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(store->find("NODE1", "/home")->id, e->fsID);
    EXPECT_EQ('/', e->dirDelimiter);
    EXPECT_EQ(4096u, e->maxPathLength);
    EXPECT_EQ(321u, e->objectCount);
    EXPECT_EQ(5000u, e->capacity);
    EXPECT_EQ(1200u, e->occupancy);
    // Years travel as two bytes, high byte first: 2026 is 7 and 234, and 7 * 256 + 234 gives 2026
    // again.
    EXPECT_EQ(2026, e->backStartDate.year[0] << 8 | e->backStartDate.year[1]);
    EXPECT_EQ(2025, e->deleteDate.year[0] << 8 | e->deleteDate.year[1]);
    EXPECT_EQ(2, e->fsInfo.lastFSLetter);

    // A second load starts from an empty table; the other node's list on request.
    ASSERT_EQ(0, t->ctGetTable(t, session));
    // Two and not four: the reload replaced the entries instead of appending to them.
    EXPECT_EQ(2u, t->ctGetNumEntries(t));
    ctTempSetFromNode(t, "OTHER");
    ASSERT_EQ(0, t->ctGetTable(t, session));
    EXPECT_EQ((std::vector<std::string>{"/elsewhere"}), names());
}

// A walker that brackets its walk with the table lock never sees a table
// that a load on another thread has only half filled.
TEST_F(Load, ALockedWalkSeesWholeTablesOnly) {
    for (int i = 0; i < 40; ++i)
        store->add("NODE1", fileSpace("/fs" + std::to_string(i)));
    t = new_CorrSTable("NODE1", nullptr, 0, 0, nullptr, 0);
    // This load comes before the thread starts, so even the first walk must find 40 entries.
    ASSERT_EQ(0, t->ctGetTable(t, session));
    std::atomic<bool> done{false};
    std::atomic<int> partial{0}, walks{0};
    std::thread walker([&] {
        while (!done) {
            ASSERT_EQ(0, t->ctLockTable(t));
            uint32_t n = 0;
            for (_CorrSInfo *e = t->ctGetNextItem(t, nullptr); e != nullptr;
                 e = t->ctGetNextItem(t, e))
                ++n;
            // Both the walked count and the table's own counter must be complete. Mismatches are
            // tallied here and judged after the join.
            if (n != 40 || t->ctGetNumEntries(t) != 40)
                ++partial;
            ++walks;
            ASSERT_EQ(0, t->ctUnlockTable(t));
        }
    });
    for (int i = 0; i < 20; ++i)
        ASSERT_EQ(0, t->ctGetTable(t, session));
    // Must precede the join, since the walker loops until it sees the flag.
    done = true;
    walker.join();
    EXPECT_EQ(0, partial.load());
    // Without at least one finished walk, a partial count of 0 would prove nothing.
    EXPECT_GT(walks.load(), 0);
}

// The store holds nonzero values for these fields, so the zeros show that the plain response did
// not deliver them and that the load left them cleared.
TEST_F(Load, PlainResponsesLeaveTheLaterFieldsEmpty) {
    store->add("NODE1", fileSpace("/home"));
    store->setPlainResponses(true);
    t = new_CorrSTable("NODE1", nullptr, 0, 0, nullptr, 0);
    ASSERT_EQ(0, t->ctGetTable(t, session));
    _CorrSInfo *e = t->ctFindItem(t, 0, "/home");
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(0u, e->maxPathLength);
    EXPECT_EQ(0u, e->objectCount);
    EXPECT_EQ(0, e->deleteDate.year[1]);
    EXPECT_EQ(5000u, e->capacity); // the plain response carries the sizes
}

// The same backslash file space is dropped under the fixture's platform name "Linux86" and
// accepted once the session's platform name is "ZIMNAS", where the entry's delimiter is stored as
// 0.
TEST_F(Load, PlatformNameDecidesOnTheDelimiter) {
    store->add("NODE1", fileSpace("\\\\filer\\vol", "EXT4", '\\'));
    t = new_CorrSTable("NODE1", nullptr, 0, 0, nullptr, 0);
    ASSERT_EQ(0, t->ctGetTable(t, session));
    EXPECT_EQ(0u, t->ctGetNumEntries(t));
    session->sessSetString(7, "ZIMNAS");
    ASSERT_EQ(0, t->ctGetTable(t, session));
    ASSERT_EQ(1u, t->ctGetNumEntries(t));
    EXPECT_EQ(0, t->ctGetNextItem(t, nullptr)->dirDelimiter);
}

TEST_F(Load, AFailedListLeavesTheTableEmpty) {
    store->add("NODE1", fileSpace("/home"));
    t = new_CorrSTable("NODE1", nullptr, 0, 0, nullptr, 0);
    ASSERT_EQ(0, t->ctGetTable(t, session));
    // The query now ends with code 7, which the load must pass on. The entry from the successful
    // load before it must be gone too, not kept as stale data.
    store->setQueryEnd(7);
    EXPECT_EQ(7, t->ctGetTable(t, session));
    EXPECT_EQ(0u, t->ctGetNumEntries(t));
    // A node without file spaces is an empty table, not a failure.
    store->setQueryEnd(0);
    ctTempSetFromNode(t, "NOBODY");
    EXPECT_EQ(0, t->ctGetTable(t, session));
    EXPECT_EQ(0u, t->ctGetNumEntries(t));
}

// Adds a backup set beside the node's own "/live" file space, so the names in the table tell which
// of the two lists a load used. The set is stored as "WEEKLY" but requested as "weekly", so the
// lookup must cope with the difference in case.
class TocLoad : public Load {
protected:
    void SetUp() override {
        Load::SetUp();
        store->add("NODE1", fileSpace("/live"));
        PeerBackupSet set;
        set.name = "WEEKLY";
        set.id = 0x0000000700000009ull;
        set.fileSpaces = {fileSpace("/set/a"), fileSpace("/set/b")};
        set.fileSpaces[0].id = 501;
        set.fileSpaces[1].id = 502;
        store->addBackupSet("NODE1", set);
        session->sessSetString(38, "NODE1");
        t = new_CorrSTable("NODE1", "weekly", 0, 0, nullptr, 0);
        ASSERT_NE(t, nullptr);
    }
};

TEST_F(TocLoad, PollsUntilLoadedThenListsTheSet) {
    // Three answers say "not ready, wait 2 seconds" and the next one succeeds: four LoadToc verbs
    // with three delays of 2000 ms between them.
    store->setLoadToc(3, 2);
    ASSERT_EQ(0, t->ctGetTable(t, session));
    EXPECT_EQ((std::vector<std::string>{"/set/a", "/set/b"}), names());
    EXPECT_EQ(4u, store->loadTocVerbs());
    EXPECT_EQ((std::vector<int>{2000, 2000, 2000}), delays);
    const uint32_t token = t->ctGetTocSetToken(t);
    EXPECT_NE(0u, token);

    // The first LoadToc names the set by its id; the query carries the token.
    std::vector<Bytes> loads = verbsOf(vudpeer::kLoadToc);
    ASSERT_EQ(4u, loads.size());
    // Byte 14 tells the opening request, 5, from the polls that follow it, 2.
    EXPECT_EQ(5, loads[0][14]);
    EXPECT_EQ(2, loads[1][14]);
    std::vector<Bytes> queries = verbsOf(vudpeer::kFSQryEnhanced);
    ASSERT_EQ(1u, queries.size());
    EXPECT_EQ(token, vudpeer::bytes::get32(&queries[0][21]));

    // The kept token: no second table-of-contents load.
    ASSERT_EQ(0, t->ctGetTable(t, session));
    // The verb count is cumulative, so an unchanged 4 means that the second load sent none.
    EXPECT_EQ(4u, store->loadTocVerbs());
    EXPECT_EQ(2u, t->ctGetNumEntries(t));
}

// Each way the table-of-contents load can fail has its own return code, and all must stop before a
// file-space query, leaving no token and no entries.
TEST_F(TocLoad, EndingsOfTheTableOfContentsLoad) {
    struct Case {
        const char *what;
        // Runs after the table has been recreated. The lambdas capture by reference, so they act
        // on the new table.
        std::function<void()> setUp;
        int rc;
        unsigned loadTocs;
        size_t fileSpaceQueries;
    } cases[] = {
        {"aborted by the server", [&] { store->setLoadToc(0, 0, 11); }, RC_LOAD_TOC_ABORTED, 1, 0},
        {"never ready: bounded by the number of polls",
         [&] { store->setLoadToc(LOAD_TOC_MAX_POLLS + 10, 0); }, RC_LOAD_TOC_TIMEOUT,
         LOAD_TOC_MAX_POLLS, 0},
        {"never ready: bounded by the time waited",
         [&] { store->setLoadToc(LOAD_TOC_MAX_POLLS + 10, 1000); }, RC_LOAD_TOC_TIMEOUT,
         4, 0}, // the fourth answer would pass the limit: no sleep,
        {"no backup set of that name",
         [&] { ASSERT_EQ(0, t->ctSetBackupSetNames(t, "MONTHLY")); }, RC_LOAD_NO_BACKUPSET, 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // A table keeps its token between loads, so each case gets a fresh one and starts at the
        // first request.
        delete_CorrSTable(t);
        t = new_CorrSTable("NODE1", "weekly", 0, 0, nullptr, 0);
        // Puts back an immediately ready answer, so that one case's polling setting does not reach
        // the next.
        store->setLoadToc(0, 0);
        // The peer's counts keep growing over the cases, so each case is judged by the difference
        // from this point.
        size_t before = count(vudpeer::kFSQry) + count(vudpeer::kFSQryEnhanced);
        unsigned tocsBefore = store->loadTocVerbs();
        c.setUp();
        EXPECT_EQ(c.rc, t->ctGetTable(t, session));
        EXPECT_EQ(c.loadTocs, store->loadTocVerbs() - tocsBefore);
        EXPECT_EQ(0u, t->ctGetTocSetToken(t));
        EXPECT_EQ(c.fileSpaceQueries,
                  count(vudpeer::kFSQry) + count(vudpeer::kFSQryEnhanced) - before);
        EXPECT_EQ(0u, t->ctGetNumEntries(t));
    }
}

TEST_F(TocLoad, ASetWithoutTableOfContentsLoadsTheNode) {
    PeerBackupSet bare;
    bare.name = "NOTOC";
    bare.id = 77;
    // With no table of contents to load, the token stays 0 and the load falls back to the node's
    // own list, "/live", even though a set was named.
    bare.tocExists = 0;
    store->addBackupSet("NODE1", bare);
    ASSERT_EQ(0, t->ctSetBackupSetNames(t, "NOTOC"));
    ASSERT_EQ(0, t->ctGetTable(t, session));
    EXPECT_EQ(0u, store->loadTocVerbs());
    EXPECT_EQ(1u, count(vudpeer::kFSQry)); // token 0: the plain query
    EXPECT_EQ((std::vector<std::string>{"/live"}), names());
}

TEST_F(TocLoad, WithoutTheServerFunctionNothingIsAsked) {
    // Replaces the whole function map, which drops function 37 that the fixture had granted.
    giveFunctions(session, {19});
    int rc = t->ctGetTable(t, session);
    EXPECT_NE(0, rc);
    // The expected code is derived from the reason the session recorded for function 37, so the
    // test does not fix a number of its own.
    EXPECT_EQ(rc, session->sessFuncMapReasonRCToRC(session->sessGetUint8(86), 37));
    // The refusal has to come before any query, including the one that looks up backup sets.
    EXPECT_EQ(0u, count(vudpeer::kObjectSetQuery));
    EXPECT_EQ(0u, count(vudpeer::kFSQry));
}

// A status output that answers every volume request with another volume.
class VolumeAnswer : public ZolStatusOutput {
public:
    // Overwrites the request's volume in place, which is how the answer gets back to the load, and
    // returns 140 to have it accepted. The order is saved first so the test can check which volume
    // was asked for.
    int ccStatusOutput(ZolStatusBlock *, ZolTaskletMsg *msg) override {
        auto *v = static_cast<ZolTaskletMsgBackupset *>(msg)->volume;
        orders.push_back(v->volumeOrder);
        snprintf(v->volumeName, sizeof v->volumeName, "%s", "/media/other.ost");
        v->volumeKind = 1;
        return 140;
    }
    std::vector<uint32_t> orders;
};

// Loads from a named object set instead of the node's list. The table gets no backup-set names, so
// the table-of-contents path plays no part; ctSetObjSetInfo selects the source.
class ObjectSetLoad : public Load {
protected:
    void SetUp() override {
        Load::SetUp();
        PeerBackupSet set;
        set.name = "SET1";
        set.id = 9;
        set.fileSpaces = {fileSpace("/in/set")};
        store->addBackupSet("NODE1", set);
        t = new_CorrSTable("NODE1", nullptr, 0, 0, nullptr, 0);
        t->ctSetObjSetInfo(t, CT_TABLE_BACKUPSET, 1, "set1");
    }
};

// The stored file space has a delimiter, sizes, a path length, an object count and a deletion
// date, yet the entry shows them as zero. Of the values checked here, only the backup start date
// arrives.
TEST_F(ObjectSetLoad, EntriesOfTheSet) {
    ASSERT_EQ(0, t->ctGetTable(t, session));
    ASSERT_EQ((std::vector<std::string>{"/in/set"}), names());
    _CorrSInfo *e = t->ctGetNextItem(t, nullptr);
    EXPECT_EQ(0, e->dirDelimiter);
    EXPECT_EQ(0u, e->maxPathLength);
    EXPECT_EQ(0u, e->objectCount);
    EXPECT_EQ(0u, e->capacity);
    EXPECT_EQ(0u, e->occupancy);
    EXPECT_EQ(0, e->deleteDate.year[1]);
    EXPECT_EQ(2026, e->backStartDate.year[0] << 8 | e->backStartDate.year[1]);
    // A backup set on the server is named in upper case.
    std::vector<Bytes> q = verbsOf(vudpeer::kFSObjectSetQry);
    ASSERT_EQ(1u, q.size());
    EXPECT_EQ(Bytes({'S', 'E', 'T', '1'}), vudpeer::bytes::varField(q[0], 12, 49));
}

// Three loads share one table and one peer: volume 1 answered by the load itself, volume 3 with no
// status output, then volume 3 with one. Reply counts therefore add up across the steps.
TEST_F(ObjectSetLoad, VolumeRequestsAndConfirmations) {
    // The first volume is answered without the status output.
    store->setVolumeRequest(1, true);
    ASSERT_EQ(0, t->ctGetTable(t, session));
    EXPECT_EQ(1u, t->ctGetNumEntries(t));
    EXPECT_EQ(1u, count(vudpeer::kConfirmRespNum));
    std::vector<Bytes> replies = verbsOf(vudpeer::kGetVolumeInfoResp);
    ASSERT_EQ(1u, replies.size());
    EXPECT_EQ(1, replies[0][13]); // volume type 1
    // The reply carries the set name in the caller's lower case, whereas the query sends it in
    // upper case.
    EXPECT_EQ(Bytes({'s', 'e', 't', '1'}), vudpeer::bytes::varField(replies[0], 14, 38));
    EXPECT_EQ(16u, vudpeer::bytes::varField(replies[0], 18, 38).size());

    // Another volume and nobody to ask: 131.
    store->setVolumeRequest(3, false);
    EXPECT_EQ(RC_LOAD_NO_STATUS_OUTPUT, t->ctGetTable(t, session));

    // With a status output its answer goes to the server.
    VolumeAnswer answer;
    t->ctSetBackupSetStatusOutput(t, &answer);
    ASSERT_EQ(0, t->ctGetTable(t, session));
    // A single entry shows that the output was consulted once, for volume 3.
    EXPECT_EQ((std::vector<uint32_t>{3}), answer.orders);
    replies = verbsOf(vudpeer::kGetVolumeInfoResp);
    ASSERT_EQ(2u, replies.size()); // the 131 case sent none
    EXPECT_EQ(2, replies[1][13]);
    Bytes nm = vudpeer::bytes::varField(replies[1], 14, 38);
    // The name written by the status output must reach the server unchanged.
    EXPECT_EQ("/media/other.ost", std::string(nm.begin(), nm.end()));
}

// An object-set load without a name returns success but leaves the table alone, unlike the other
// loads, which first empty it. The entry added by hand must survive and the peer must receive no
// verb.
TEST_F(ObjectSetLoad, WithoutASetNameNothingChanges) {
    fileSpaceInfo_t info{};
    snprintf(info.fsName, sizeof info.fsName, "%s", "/kept");
    snprintf(info.fsType, sizeof info.fsType, "%s", "EXT4");
    info.fsID = 3;
    ASSERT_EQ(0, ctAddCorrItem(t, &info));
    t->ctSetObjSetInfo(t, CT_TABLE_LOCAL_BACKUPSET, 0, nullptr);
    EXPECT_EQ(0, t->ctGetTable(t, session));
    EXPECT_EQ(1u, t->ctGetNumEntries(t));
    EXPECT_TRUE(server.received().empty());
}

} // namespace
