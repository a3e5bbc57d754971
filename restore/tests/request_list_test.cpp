// Request lists by kind, and the restart list read from the test peer over
// a loopback session: entries field by field, a server with no restartable
// restore, and a response the client cannot take.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

#include "foundation/guarded_memory.h"
#include "foundation/memory_pools.h"
#include "options/option_object.h"
#include "options/option_table.h"
#include "restore/request_list.h"
#include "restore/restore_spec.h"
#include "session/comm_method.h"
#include "session/session_object.h"
#include "testing/peer/peer_restart.h"
#include "testing/peer/storage_peer.h"
#include "verbs/restore_query_verbs.h"

using namespace vudpeer;

namespace {

// Checks three layers of restore bookkeeping, from plain containers up to a live query. Request
// lists keep pointers to specs, sorted by kind. Restart lists turn an options record and a packed
// options block into an entry, or refuse the block and stay as they were. The RestartQuery fixture
// then has rmGetRestartList fill such a list from entries queued in the peer's shared state, where
// the return code also decides who owns the list afterwards.
TEST(RequestList, EveryKindHasItsOwnList) {
    mpPoolInit();
    RequestListObj_t *list = new_RequestListObj();
    ASSERT_NE(nullptr, list);
    RestoreSpec_t specs[6]{};
    const REQUEST_LIST_TYPE types[] = {REQ_LIST_FILES,  REQ_LIST_IMAGE, REQ_LIST_BACKUPSET,
                                       REQ_LIST_SYSOBJ, REQ_LIST_FUNC7, REQ_LIST_FUNC19};
    // Kind i receives i + 1 items, from 1 up to 6, so items filed under the wrong kind would upset
    // at least one count.
    for (int i = 0; i < 6; ++i) {
        for (int k = 0; k <= i; ++k)
            ASSERT_EQ(0, list->addRequestItem(list, &specs[k], types[i]));
    }
    for (int i = 0; i < 6; ++i) {
        EXPECT_EQ((uint32_t)i + 1, list->getNumRequestItems(list, types[i])) << types[i];
        for (int k = 0; k <= i; ++k)
            EXPECT_EQ(&specs[k], list->getRequestItem(list, k, types[i]));
        // Items sit at 0 to i, so i + 1 is the first index past the end and yields null.
        EXPECT_EQ(nullptr, list->getRequestItem(list, i + 1, types[i]));
    }
    // The kinds in use are 0 to 4 and 8, as the next test shows, so 5, 6 and 7 fall in the gap and
    // 9 lies just past the end. Adding to such a kind or asking for its list gives 131, while
    // counting gives 0 and fetching gives null.
    for (int bad : {5, 6, 7, 9, 100, -1}) {
        auto t = static_cast<REQUEST_LIST_TYPE>(bad);
        EXPECT_EQ(131, addRequestItem(list, &specs[0], t)) << bad;
        EXPECT_EQ(0u, getNumRequestItems(list, t));
        EXPECT_EQ(nullptr, getRequestItem(list, 0, t));
        LinkedList_t *ll = nullptr;
        EXPECT_EQ(131, getRequestList(list, t, &ll));
    }
    delete_RequestListObj(list);
    delete_RequestListObj(nullptr);
    EXPECT_EQ(0, vudCheckMemory());
}

TEST(RequestList, FunctionsFiledByKind) {
    // Each pair is a function number and the list expected for it, with -1 for a function that
    // must be refused with 131. Several functions share a list: 19 and 20 both go to 8.
    const std::pair<func_t, int> cases[] = {
        {0, 0}, {1, 0}, {2, 0}, {8, 0}, {11, 0}, {12, 0}, {13, 0}, {17, 0}, {5, 3}, {3, 1},
        {6, 1}, {15, 1}, {4, 2}, {7, 4}, {19, 8}, {20, 8}, {9, -1}, {14, -1}, {21, -1},
    };
    for (auto c : cases) {
        REQUEST_LIST_TYPE t = REQ_LIST_FILES;
        int rc = rqListTypeOfFunc(c.first, &t);
        if (c.second < 0) {
            EXPECT_EQ(131, rc) << c.first;
        } else {
            EXPECT_EQ(0, rc) << c.first;
            EXPECT_EQ(c.second, t) << c.first;
        }
    }
}

// The values differ from field to field, and the two dates differ in every byte but the first, so
// a field copied from the wrong place is noticed. Each date is seven bytes long, which is why the
// copies use 7.
RestartOpts_t restartOpts() {
    RestartOpts_t o{};
    const uint8_t start[7] = {0x07, 0xEA, 1, 2, 3, 4, 5};
    const uint8_t pit[7] = {0x07, 0xE9, 6, 7, 8, 9, 10};
    memcpy(&o.restStartTime, start, 7);
    memcpy(&o.pitRestDate, pit, 7);
    o.objType = 5;
    o.mountWait = 2;
    o.includeTopDir = 1;
    o.maxTxnByteLimit = 2048;
    o.minFileSize = 77;
    o.sessionNum = 4711;
    return o;
}

TEST(RestartList, OptionsBlockFieldByField) {
    mpPoolInit();
    RestartList_t *list = new_RestartList();
    ASSERT_NE(nullptr, list);
    RestartOpts_t opts = restartOpts();
    std::string dc = "/var/delta";
    // The arguments come back in the entry as preservePath 2, replace 4, subdirs 1, the source,
    // the destination, ifNewer 1 and dcSubPath. The second block has no destination and no
    // dcSubPath, and both must read as empty strings.
    Bytes full = restartOptionsBlock(2, 4, 1, "/home/a/*", "/tmp/dest/", 1, &dc);
    Bytes noDest = restartOptionsBlock(0, 2, 0, "/home/b/f", "", 0);
    RestartEntry_t *a = list->AddRestartItem(list, &opts, full.data(), (uint16_t)full.size(),
                                             "NODE1", "alice");
    RestartEntry_t *b = list->AddRestartItem(list, &opts, noDest.data(),
                                             (uint16_t)noDest.size(), "NODE1", "");
    ASSERT_NE(nullptr, a);
    ASSERT_NE(nullptr, b);
    EXPECT_EQ(0u, a->listIndex);
    EXPECT_EQ(1u, b->listIndex);
    EXPECT_STREQ("NODE1", a->nodeName);
    EXPECT_STREQ("alice", a->ownerName);
    EXPECT_EQ(0, memcmp(&opts.pitRestDate, &a->pitDate, 7));
    EXPECT_EQ(0, memcmp(&opts.restStartTime, &a->startDate, 7));
    // The entry keeps these under other names: optionFlags holds objType and then mountWait, and
    // optValue1 to optValue3 hold maxTxnByteLimit, minFileSize and sessionNum.
    EXPECT_EQ(5, a->optionFlags[0]);
    EXPECT_EQ(2, a->optionFlags[1]);
    EXPECT_EQ(2048u, a->optValue1);
    EXPECT_EQ(77u, a->optValue2);
    EXPECT_EQ(4711u, a->optValue3);
    EXPECT_EQ(2, a->preservePath);
    EXPECT_EQ(4, a->replace);
    EXPECT_EQ(1, a->subdirs);
    EXPECT_EQ(1, a->ifNewer);
    EXPECT_STREQ("/home/a/*", a->sourceName);
    EXPECT_STREQ("/tmp/dest/", a->destName);
    EXPECT_STREQ("/var/delta", a->dcSubPath);
    EXPECT_STREQ("", b->destName);
    EXPECT_STREQ("", b->dcSubPath);
    EXPECT_EQ(2u, list->GetNumEntries(list));
    EXPECT_EQ(b, list->GetItemAt(list, 1));
    EXPECT_EQ(nullptr, list->GetItemAt(list, 2));

    // Blocks the client must not take: cut short, a length past the end, a
    // zero inside a name, a name longer than its field.
    Bytes cut(full.begin(), full.begin() + 6);
    Bytes past = full;
    past[4] = 0x40;
    // The explicit length 4 keeps the zero and the 'b' in the string; without it the name would
    // end at "/a" and the block would be a valid one.
    Bytes zero = restartOptionsBlock(0, 2, 0, std::string("/a\0b", 4), "", 0);
    Bytes huge = restartOptionsBlock(0, 2, 0, std::string(2049, 's'), "", 0);
    for (const Bytes *bad : {&cut, &past, &zero, &huge})
        EXPECT_EQ(nullptr, AddRestartItem(list, &opts, bad->data(), (uint16_t)bad->size(), "N",
                                          "o"));
    // The block is the good one from above, so only the 65-character node name can cause the
    // refusal.
    EXPECT_EQ(nullptr, AddRestartItem(list, &opts, full.data(), (uint16_t)full.size(),
                                      std::string(65, 'n').c_str(), "o"));
    EXPECT_EQ(2u, GetNumEntries(list));

    // Emptying the table also gives up its memory pool, shown by -1, and from then on the list
    // takes no entries. The list object itself still has to be deleted.
    RemTable(list);
    EXPECT_EQ(0u, GetNumEntries(list));
    EXPECT_EQ(-1, list->priv->memPool);
    EXPECT_EQ(nullptr, AddRestartItem(list, &opts, full.data(), (uint16_t)full.size(), "N", "o"));
    delete_RestartList(list);
    EXPECT_EQ(0, vudCheckMemory());
}

// A session over the TCP/IP method to the test peer on loopback.
class RestartQuery : public ::testing::Test {
protected:
    // The order matters: the handlers are installed before the peer starts, the port is known only
    // once it runs, and the session is filled in, initialised and opened in that sequence.
    void SetUp() override {
        mpPoolInit();
        commInitGlobalFuncTable();
        state = installRestartHandlers(peer);
        ASSERT_TRUE(peer.start());
        opts = new clientOptions(ctCLBackup, optionTable, 999, optSharedOptionTable);
        opts->tcpport = peer.port4();
        opts->tcpclientport = 0;
        opts->tcpnodelay = 1;
        opts->tcpbuffsize = 32768;
        std::snprintf(opts->tcpserveraddress, sizeof opts->tcpserveraddress, "127.0.0.1");
        session = new_SessionObject(opts, 1);
        ASSERT_NE(nullptr, session);
        session->sessFillSCBstartUp("127.0.0.1", 0, "NODE1", 1, 0, "AMENG", nullptr);
        ASSERT_EQ(0, session->sessInit());
        ASSERT_EQ(0, session->sessOpen());
        list = new_RestartList();
        ASSERT_NE(nullptr, list);
    }
    // The session is closed while the peer is still running, and opts is deleted only after the
    // session that was built on it. The list may be null here, when a failed query has already
    // deleted it.
    void TearDown() override {
        delete_RestartList(list);
        if (session != nullptr) {
            session->sessClose();
            delete_SessionObject(session);
        }
        delete opts;
        peer.stop();
    }
    StoragePeer peer;
    std::shared_ptr<PeerRestartState> state;
    clientOptions *opts = nullptr;
    Sess_o *session = nullptr;
    RestartList_t *list = nullptr;
};

TEST_F(RestartQuery, EntriesFromTheServer) {
    PeerRestartable r;
    r.node = "NODE1";
    r.owner = "bob";
    r.objType = 3;
    r.mountWait = 2;
    r.pitDate = {0x07, 0xE9, 6, 7, 8, 9, 10};
    r.sessionNum = 12;
    r.options = restartOptionsBlock(1, 2, 1, "/home/a/*", "/restore/here/", 0);
    state->add(r);
    // The peer's state keeps its own copy of r, so r can be changed and added again; fields not
    // set anew, such as the node and objType, carry over to the second entry.
    r.owner = "carol";
    r.options = restartOptionsBlock(0, 3, 0, "/home/b/f", "", 1);
    state->add(r);
    ASSERT_EQ(0, rmGetRestartList(session, "NODE1", "bob", list));
    ASSERT_EQ(2u, list->GetNumEntries(list));
    RestartEntry_t *a = list->GetItemAt(list, 0);
    RestartEntry_t *b = list->GetItemAt(list, 1);
    EXPECT_STREQ("NODE1", a->nodeName);
    EXPECT_STREQ("bob", a->ownerName);
    EXPECT_EQ(3, a->optionFlags[0]);
    EXPECT_EQ(2, a->optionFlags[1]);
    EXPECT_EQ(12u, a->optValue3);
    EXPECT_EQ(0x07, a->pitDate.year[0]);
    EXPECT_EQ(10, a->pitDate.second);
    EXPECT_STREQ("/home/a/*", a->sourceName);
    EXPECT_STREQ("/restore/here/", a->destName);
    EXPECT_EQ(1, a->preservePath);
    // The query asked for bob, yet carol's entry is in the list too: the client keeps what the
    // server sends and does not filter by owner.
    EXPECT_STREQ("carol", b->ownerName);
    EXPECT_STREQ("", b->destName);
    EXPECT_EQ(1, b->ifNewer);
    auto queries = state->queries();
    ASSERT_EQ(1u, queries.size());
    EXPECT_EQ("NODE1", queries[0].first);
    EXPECT_EQ("bob", queries[0].second);
}

TEST_F(RestartQuery, NoRestartableRestore) {
    // A result of 2 reports that nothing can be restarted. It is not a failure that costs the
    // list: it stays valid and empty, and TearDown deletes it.
    EXPECT_EQ(2, rmGetRestartList(session, "NODE1", nullptr, list));
    EXPECT_EQ(0u, list->GetNumEntries(list));
}

TEST_F(RestartQuery, AnEntryThatCannotBeTakenEndsTheList) {
    PeerRestartable r;
    r.node = "NODE1";
    r.owner = "bob";
    r.options = restartOptionsBlock(1, 2, 1, "/ok", "", 0);
    state->add(r);
    // The first entry is sound, but one bad entry after it discards the whole list instead of
    // being skipped.
    r.options = Bytes{1, 2}; // cut short
    state->add(r);
    EXPECT_EQ(-1, rmGetRestartList(session, "NODE1", "bob", list));
    // Without this, TearDown would delete the same list a second time.
    list = nullptr; // deleted by the failure
}

TEST_F(RestartQuery, ServerAbortIsReturned) {
    // The peer ends its answer with 41, and the query must hand back that same number. The list is
    // not given up in this case, so the pointer is left for TearDown.
    state->setEnd(2, 41);
    EXPECT_EQ(41, rmGetRestartList(session, "NODE1", "bob", list));
}

} // namespace
