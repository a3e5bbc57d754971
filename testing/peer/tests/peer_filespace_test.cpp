// The peer's file-space inventory driven by the client's own verbs: changes
// take effect when their transaction commits, refusals come back as the
// server's reasons, queries match patterns.
#include "testing/peer/peer_filespace.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fileio/tests/fs_peer_fixture.h"
#include "verbs/filespace_verbs.h"

using namespace fstest;
using vudpeer::PeerFileSpace;

namespace {

class PeerFileSpaces : public FsPeer {
protected:
    int add(const char *name) {
        const uint8_t info[8] = {0, 0, 0, 0, 0, 0, 0, 3};
        return cuFSAdd(session, name, "EXT4", info, 8, '/', 0, 100, 10);
    }
    // The names an FSQry for the pattern returns, and the query's end code.
    std::vector<std::string> query(const char *pattern, int *end) {
        std::vector<std::string> out;
        EXPECT_EQ(0, cuFSQry(session, "node1", pattern, 0));
        char name[1025];
        fsQryResult r{};
        r.name = name;
        r.nameSize = sizeof name;
        int rc;
        while ((rc = cuGetFSQryResp(session, r)) == 0)
            out.push_back(name);
        *end = rc;
        return out;
    }
};

TEST_F(PeerFileSpaces, ChangesAndRefusals) {
    ASSERT_EQ(0, add("/home"));
    std::optional<PeerFileSpace> home = store->find("NODE1", "/home");
    ASSERT_TRUE(home.has_value());
    EXPECT_EQ("EXT4", home->type);
    EXPECT_EQ(100u, home->capacity);
    EXPECT_EQ(10u, home->occupancy);
    EXPECT_EQ(3, home->info[7]);

    EXPECT_EQ(19, add("/home")); // registered already
    EXPECT_EQ(1u, store->all("NODE1").size());

    const uint64_t cap = 200, occ = 20;
    EXPECT_EQ(0, cuFSUpd(session, home->id, 1 | 0x20 | 0x40, "/house", nullptr, nullptr, 0, &cap,
                         &occ, nullptr, 0));
    EXPECT_FALSE(store->find("NODE1", "/home").has_value());
    EXPECT_EQ(200u, store->find("NODE1", "/house")->capacity);
    EXPECT_EQ(2, cuFSUpd(session, home->id + 50, 1, "/x", nullptr, nullptr, 0, nullptr, nullptr,
                         nullptr, 0)); // no such id
    EXPECT_EQ(2, cuFSDel(session, home->id + 50, 1));

    ASSERT_EQ(0, cuFSDel(session, home->id, 1));
    EXPECT_TRUE(store->all("NODE1").empty());
    // A transaction that ends with abort leaves the inventory as it was.
    txn->setVote(2, 9);
    EXPECT_EQ(9, add("/tmp"));
    EXPECT_TRUE(store->all("NODE1").empty());
    txn->setVote(1, 0);

    std::vector<vudpeer::PeerFsChange> changes = store->changes();
    ASSERT_EQ(3u, changes.size());
    EXPECT_EQ(vudpeer::kFSAdd, changes[0].code);
    EXPECT_EQ(vudpeer::kFSUpd, changes[1].code);
    EXPECT_EQ(vudpeer::kFSDel, changes[2].code);
}

TEST_F(PeerFileSpaces, QueriesMatchPatterns) {
    for (const char *n : {"/home", "/home2", "/data"}) {
        PeerFileSpace fs;
        fs.name = n;
        store->add("NODE1", fs);
    }
    int end = 0;
    EXPECT_EQ((std::vector<std::string>{"/home", "/home2"}), query("/home*", &end));
    EXPECT_EQ(121, end);
    EXPECT_EQ((std::vector<std::string>{"/home2"}), query("/home?", &end));
    EXPECT_EQ((std::vector<std::string>{"/home", "/home2", "/data"}), query("*", &end));
    EXPECT_TRUE(query("/none", &end).empty());
    EXPECT_EQ(2, end); // nothing matched: the server's reason 2
}

} // namespace
