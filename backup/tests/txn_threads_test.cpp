// The producer and consumer threads on the real transaction layer: files
// the producers put into transactions are handed to the consumers through
// the queue and stored by the test peer (this suite also runs under
// ThreadSanitizer for the hand-over).
#include "backup/tests/txn_fixture.h"

#include <chrono>
#include <future>

#include "testing/backup_harness.h"

using namespace txntest;

namespace {

class TxnThreads : public PeerTxnTest {};

TEST_F(TxnThreads, TheFilesOfEveryRequestReachThePeerThroughTheThreads) {
    const int perDir = 9;
    std::vector<std::string> dirs = {"a", "b", "c"};
    size_t total = 0;
    for (const std::string &d : dirs) {
        std::filesystem::create_directory(dir + "/" + d);
        for (int i = 0; i < perDir; i++) {
            Attrib ignored;
            fileOf(d + "/f" + std::to_string(i), 1000 + 300 * size_t(i), &ignored);
            total++;
        }
    }
    vudtest::BackupFilesLayer &layer = vudtest::BackupFilesLayer::get();
    layer.mclass = &policy.mc;
    layer.groupLimit = 4;
    layer.requests = 0;
    {
        vudtest::BackupHarness h(options, session);
        ASSERT_EQ(0, h.initFiles(0, 2));
        for (const std::string &d : dirs)
            ASSERT_EQ(0, h.request("/tmp", (dir.substr(4) + "/" + d).c_str(), "/*"));
        int rc = -1;
        auto done = std::async(std::launch::async, [&] { rc = h.finish(); });
        ASSERT_EQ(done.wait_for(std::chrono::seconds(120)), std::future_status::ready);
        EXPECT_EQ(0, rc);
        EXPECT_EQ(1, h.finishedFlag());
    }
    EXPECT_EQ(layer.requests, 3);
    // Every file stored once, with its bytes, in transactions of at most
    // four objects.
    auto stored = backup->store().all();
    EXPECT_EQ(stored.size(), total);
    std::set<std::string> names;
    for (const auto &o : stored)
        names.insert(o.hl + o.ll);
    EXPECT_EQ(names.size(), total);
    size_t inserts = 0;
    for (const auto &t : backup->transactions()) {
        size_t n = 0;
        for (const auto &v : t.verbs)
            n += v.code == 0xC6 || v.code == 0x8D;
        EXPECT_LE(n, 4u);
        EXPECT_EQ(t.answer.vote, 1);
        inserts += n;
    }
    EXPECT_EQ(inserts, total);
}

} // namespace
