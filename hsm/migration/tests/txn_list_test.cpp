// The migration transaction queue against the storage-server test peer:
// how files are grouped into server transactions, the preset results that
// are never sent, the server's abort reasons (space, retry, media wait),
// the order of the commit reports, and the abort of a queue.  Files are
// read through the in-process DMAPI layer, as a migration reads them.
#include "hsm/migration/txn_list.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "emulation/dmapi/dmapi.h"
#include "fileio/obj_query.h"
#include "hsm/dmapi/dmi_file.h"
#include "hsm/dmapi/xdsm_handle.h"
#include "hsm/migration/migrate_out.h"
#include "hsm/migration/stub_queue.h"
#include "hsm/migration/tests/sender_fixture.h"
#include "hsm/migration/txn_send.h"
#include "options/policy.h"
#include "testing/dmapi_hooks/dmemu.h"
#include "messages/message_catalogue.h"
#include "testing/error_log.h"
#include "testing/test_catalogue.h"
#include "testing/peer/peer_objects.h"

using namespace sendtest;

namespace {

constexpr uint8_t kBeginTxnEnhanced = 0xC4;
constexpr uint8_t kBeginTxn = 0x12;

// What the two callbacks of a transaction heard, in order: "P<code> <name>"
// from the progress callback, "M<code> <name>" from the migration callback.
struct Events {
    std::vector<std::string> log;
    std::map<std::string, int> failedRc; // the rc of each code 66, by name
    int statistics = 0;
    uint64_t statisticsBytes = 0;
    int endErrors = 0;
    int mediaAnswer = 140;
    std::vector<int> mediaRc;

    static std::string nameOf(const TxnBlock *b) {
        return b != nullptr && b->fileSpec != nullptr && b->fileSpec->ll != nullptr
                   ? std::string(b->fileSpec->ll + 1)
                   : std::string("?");
    }
    static int progress(int code, TxnBlock *b, void *data) {
        auto *self = static_cast<Events *>(data);
        if (code == TL_STATISTICS) {
            const auto *t = reinterpret_cast<const _TimerMsg *>(b);
            if (t->timerKind == 17) {
                self->statistics++;
                self->statisticsBytes += t->timerBytes;
            }
            return 140;
        }
        if (code == TL_END_ERROR) {
            self->endErrors++;
            return 140;
        }
        if (code == TL_MEDIA_WAIT) {
            self->mediaRc.push_back(b->txnRc);
            return self->mediaAnswer;
        }
        if (code == TL_START || code == TL_COMMITTED || code == TL_FAILED ||
            (code == TL_SENT && self->logSent)) {
            self->log.push_back("P" + std::to_string(code) + " " + nameOf(b));
            if (!self->stopAt.empty() && self->log.back() == self->stopAt)
                return TL_RC_STOP;
        }
        if (code == TL_FAILED)
            self->failedRc[nameOf(b)] = b->txnRc;
        return 140;
    }
    static int migration(int code, TxnBlock *b, void *data) {
        auto *self = static_cast<Events *>(data);
        self->log.push_back("M" + std::to_string(code) + " " + nameOf(b));
        return 140;
    }
    // The same, with a migrate-out handle (its full name alone) from each
    // prepare to the file's end, as MigrCallBack keeps one.
    static int migrationWithHandles(int code, TxnBlock *b, void *data) {
        migration(code, b, data);
        if (code == TL_START) {
            auto *mo = static_cast<MoHandle_t *>(calloc(1, sizeof(MoHandle_t)));
            mo->fullName = strdup(fmGetFullName(b->fileSpec));
            b->migcbData = mo;
        } else if ((code == TL_COMMITTED || code == TL_FAILED) && b->migcbData != nullptr) {
            free(b->migcbData->fullName);
            free(b->migcbData);
            b->migcbData = nullptr;
        }
        return 140;
    }
    // The entries that start with prefix, in order.
    std::vector<std::string> only(const std::string &prefix) const {
        std::vector<std::string> out;
        for (const auto &e : log)
            if (e.rfind(prefix, 0) == 0)
                out.push_back(e);
        return out;
    }
    // The place of entry in the log, -1 when it is not there.
    int at(const std::string &entry) const {
        for (size_t i = 0; i < log.size(); i++)
            if (log[i] == entry)
                return static_cast<int>(i);
        return -1;
    }
    bool logSent = false;    // TL_SENT is logged too
    std::string stopAt;      // the progress callback asks to stop at this entry
    int count(const std::string &entry) const {
        int n = 0;
        for (const auto &e : log)
            n += e == entry;
        return n;
    }
};

Bytes idFor(int n) {
    Bytes id(28, 0);
    id[0] = 0x51;
    id[27] = static_cast<uint8_t>(n);
    return id;
}

class TxnQueue : public verbtest::PeerFixture, protected SenderBase {
protected:
    void SetUp() override {
        PeerFixture::SetUp();
        openBase();
        char tmpl[] = "/tmp/vud-txnq-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        storeDir = tmpl;
        store = std::make_shared<vudpeer::PeerObjectStore>(storeDir);
        vudpeer::installObjectHandlers(server, txn, store);
        options->hsmgroupedmigrate = 1;
        options->compression = 0;
        // A server with enhanced transactions.
        uint8_t map[16] = {};
        map[0] = 0x80 >> 6;
        session->sessCopyFuncMap(map);
        if (geteuid() != 0)
            return;
        dmemu_set_mode(DMEMU_INPROCESS);
        dm_fsid_t fsid = 0;
        if (dmemu_enable_fs(dir.c_str(), (storeDir + "-dm").c_str(), 0, 0, &fsid) != 0)
            return;
        dmemu_reset();
        dm_sessid_t sid = DM_NO_SESSION;
        char info[] = "queue test";
        if (dm_create_session(DM_NO_SESSION, info, &sid) != 0)
            return;
        dmiSetSid(sid);
        dmapiOn = true;
    }
    void TearDown() override {
        txnSendSetObjectSender(nullptr);
        hsmTlDeleteTransaction(queue);
        if (dmapiOn) {
            dmiSetSid(0);
            dmemu_reset();
        }
        closeBase();
        PeerFixture::TearDown();
        std::error_code ec;
        std::filesystem::remove_all(storeDir, ec);
        std::filesystem::remove_all(storeDir + "-dm", ec);
    }
    // A queue of type 6 with both callbacks.
    void makeQueue(uint32_t byteLimit, uint16_t groupMaximum, uint8_t mode = 4) {
        queue = hsmTlNewTransaction(session, Events::progress, 0, &events);
        ASSERT_NE(queue, nullptr);
        ASSERT_EQ(hsmTlInitialzeEx(queue, byteLimit, groupMaximum, mode), 0);
        hsmTlSetTxnType(queue, TL_TYPE_SPACE_MGMT);
        ASSERT_EQ(hsmTlInit(queue), 0);
        ASSERT_EQ(hsmTlRegMigrCB(queue, Events::migration), 0);
    }
    // A resident file of size bytes, included, with its own object id.
    fileSpec_t *file(const std::string &name, size_t size, Attrib *attrib) {
        writeFile(pathOf(name), randomBytes(size, static_cast<unsigned>(size + name.size())));
        fileSpec_t *spec = specOf(name);
        const Bytes id = idFor(static_cast<int>(specs.size()));
        memcpy(spec->extObjId.bytes, id.data(), id.size());
        memset(attrib, 0, sizeof *attrib);
        EXPECT_EQ(fioGetAttrib(spec, attrib, 0), 0);
        attrib->os = ATTRIB_OS_UNIX;
        attrib->clientKind = 1;
        attrib->build = ATTRIB_BUILD_LEVEL;
        attrib->mod = ATTRIB_MOD_LEVEL;
        attrib->mcNum = 2;
        attrib->cgNum = 1;
        attrib->bindInfo = 2; // included
        return spec;
    }
    int queueFile(const std::string &name, size_t size, int *preset = nullptr) {
        Attrib a;
        fileSpec_t *spec = file(name, size, &a);
        return hsmTlMigrObj(queue, TL_KIND_MIGRATE, spec, &a, TL_MIG_MIGRATE, preset);
    }
    // The number of MigrIns of each ended server transaction.
    std::vector<size_t> insertsPerTxn() const {
        std::vector<size_t> out;
        for (const auto &t : txn->transactions())
            out.push_back(vudpeer::migrInsIds(t).size());
        return out;
    }
    // The names (object id's last byte as file number) of each transaction.
    std::vector<std::vector<int>> idsPerTxn() const {
        std::vector<std::vector<int>> out;
        for (const auto &t : txn->transactions()) {
            std::vector<int> ids;
            for (const Bytes &id : vudpeer::migrInsIds(t))
                ids.push_back(id.size() == 28 ? id[27] : -1);
            out.push_back(ids);
        }
        return out;
    }
    static bool carries(const vudpeer::PeerTxnRecord &t, int n) {
        for (const Bytes &id : vudpeer::migrInsIds(t))
            if (id == idFor(n))
                return true;
        return false;
    }

    std::string storeDir;
    std::shared_ptr<vudpeer::PeerObjectStore> store;
    bool dmapiOn = false;
    hsmTxnPrivObject_t *queue = nullptr;
    Events events;
};

#define NEEDS_DMAPI()                                                                              \
    if (!dmapiOn)                                                                                  \
    GTEST_SKIP() << "needs root and the in-process DMAPI layer"

// One server transaction a file (HSMGROUPEDMIGRATE 0), the stub steps of
// the committed files queued (as vudmigrate's pattern and file-list
// migration have them) and made together.
class TxnStubQueue : public TxnQueue {
public:
    // grouped: HSMGROUPEDMIGRATE YES, in groups of groupMaximum files.
    void makeQueuedQueue(bool grouped = false, uint16_t groupMaximum = 8,
                         hsmTlCallback_t migration = Events::migrationWithHandles) {
        options->hsmgroupedmigrate = grouped ? 1 : 0;
        makeQueue(64 << 20, groupMaximum);
        ASSERT_EQ(hsmTlRegMigrCB(queue, migration), 0);
        hsmTlRegStubRecordsPass(queue);
        hsmTlRegStubQueue(queue);
        events.logSent = true;
    }
    int queueAs(const std::string &name, size_t size, uint8_t kind) {
        Attrib a;
        fileSpec_t *spec = file(name, size, &a);
        return hsmTlMigrObj(queue, TL_KIND_MIGRATE, spec, &a, kind, nullptr);
    }
};

// Each file's stub step waits after its own transaction's commit; at the
// end the records of all come first, then each file in the order sent has
// its send result shown, its stub made and its commit counted, read from
// the queue's own copies (the transaction's items are gone by then).
TEST_F(TxnStubQueue, OneFileTransactionsQueueTheirStubStepsAndMakeThemTogether) {
    NEEDS_DMAPI();
    makeQueuedQueue();
    for (const char *n : {"a", "b", "c"})
        ASSERT_EQ(queueAs(n, 3000, TL_MIG_MIGRATE), 0);
    EXPECT_EQ(insertsPerTxn(), (std::vector<size_t>{1, 1, 1}));
    EXPECT_EQ(hsmTlStubsQueued(queue), 3u);
    EXPECT_TRUE(events.only("M65").empty()) << "a stub step made before the end";
    EXPECT_TRUE(events.only("P65").empty()) << "a file counted before its step";
    EXPECT_TRUE(events.only("P69").empty()) << "a line printed before its step";
    EXPECT_EQ(queue->itemCount, 0);
    ASSERT_EQ(hsmTlEnd(queue), 0);
    EXPECT_EQ(hsmTlStubsQueued(queue), 0u);
    std::vector<std::string> steps;
    for (const auto &e : events.log)
        if (e[0] != 'P' || e.rfind("P64", 0) != 0)
            if (e.rfind("M64", 0) != 0)
                steps.push_back(e);
    EXPECT_EQ(steps, (std::vector<std::string>{"M82 a", "M82 b", "M82 c", "P69 a", "M65 a",
                                               "P65 a", "P69 b", "M65 b", "P65 b", "P69 c",
                                               "M65 c", "P65 c"}));
    EXPECT_EQ(store->all().size(), 3u);
}

// The queue is made when it is full, before a send that would hold it
// long, before a commit it does not take, and once its oldest waited for
// its bound; a file it does not take is made at its own commit.
TEST_F(TxnStubQueue, TheQueueIsMadeAtItsBounds) {
    NEEDS_DMAPI();
    struct Case {
        const char *name;
        std::function<void(TxnStubQueue &)> run;
        std::vector<std::pair<std::string, std::string>> before; // first before second
        unsigned queuedAtEnd;
    };
    const size_t kFull = TL_STUB_QUEUE_FILES;
    const Case cases[] = {
        {"full",
         [&](TxnStubQueue &t) {
             for (size_t i = 0; i <= kFull; i++)
                 ASSERT_EQ(t.queueAs("f" + std::to_string(i), 100, TL_MIG_MIGRATE), 0);
         },
         {{"M65 f" + std::to_string(kFull - 1), "M64 f" + std::to_string(kFull)}},
         1},
        {"a send of a MiB or more",
         [](TxnStubQueue &t) {
             ASSERT_EQ(t.queueAs("small", 3000, TL_MIG_MIGRATE), 0);
             ASSERT_EQ(t.queueAs("large", TL_STUB_QUEUE_SEND_BYTES + 4096, TL_MIG_MIGRATE), 0);
         },
         {{"M65 small", "M64 large"}},
         0},
        {"a premigration",
         [](TxnStubQueue &t) {
             ASSERT_EQ(t.queueAs("small", 3000, TL_MIG_MIGRATE), 0);
             ASSERT_EQ(t.queueAs("pre", 3000, TL_MIG_PREMIGRATE), 0);
         },
         {{"M64 pre", "M65 small"}, {"M65 small", "M65 pre"}},
         0},
        {"the oldest waited",
         [](TxnStubQueue &t) {
             ASSERT_EQ(t.queueAs("old", 3000, TL_MIG_MIGRATE), 0);
             usleep((TL_STUB_QUEUE_MS + 50) * 1000);
             ASSERT_EQ(t.queueAs("new", 3000, TL_MIG_MIGRATE), 0);
         },
         {{"M65 old", "M64 new"}},
         1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        events = Events{};
        hsmTlDeleteTransaction(queue);
        queue = nullptr;
        makeQueuedQueue();
        c.run(*this);
        for (const auto &[first, second] : c.before) {
            ASSERT_GE(events.at(first), 0) << first;
            ASSERT_GE(events.at(second), 0) << second;
            EXPECT_LT(events.at(first), events.at(second)) << first << " before " << second;
        }
        EXPECT_EQ(hsmTlStubsQueued(queue), c.queuedAtEnd);
        ASSERT_EQ(hsmTlEnd(queue), 0);
        EXPECT_EQ(hsmTlStubsQueued(queue), 0u);
    }
}

// Committed files are made stubs whatever ends the run: an abort of the
// queue makes them (never abandons them), and a progress callback that
// asks to stop has every queued step made and the stop reported.
TEST_F(TxnStubQueue, AnAbortOrAStopMakesEveryQueuedStep) {
    NEEDS_DMAPI();
    for (bool stop : {false, true}) {
        SCOPED_TRACE(stop ? "a stop" : "an abort");
        events = Events{};
        hsmTlDeleteTransaction(queue);
        queue = nullptr;
        makeQueuedQueue();
        for (const char *n : {"a", "b", "c"})
            ASSERT_EQ(queueAs(n, 3000, TL_MIG_MIGRATE), 0);
        if (stop) {
            events.stopAt = "P65 a";
            EXPECT_EQ(hsmTlDrainStubQueue(queue), TL_RC_STOP);
        } else {
            hsmTlAbort(queue);
        }
        EXPECT_EQ(events.only("M65"), (std::vector<std::string>{"M65 a", "M65 b", "M65 c"}));
        EXPECT_TRUE(events.only("M66").empty()) << "a committed file abandoned";
        EXPECT_EQ(hsmTlStubsQueued(queue), 0u);
    }
}

// Before an operand is scanned the queue is asked: a queued file it names
// has its step made at once (with every other queued one), as has every
// queued file for an operand that may match any; a file made from the
// queue within the read-ahead's bound is known as such.
TEST_F(TxnStubQueue, TheScanHasAQueuedFilesStepMadeFirst) {
    NEEDS_DMAPI();
    makeQueuedQueue();
    ASSERT_EQ(queueAs("a", 3000, TL_MIG_MIGRATE), 0);
    ASSERT_EQ(queueAs("b", 3000, TL_MIG_MIGRATE), 0);
    const std::string a = pathOf("a"), other = pathOf("other");
    EXPECT_EQ(hsmTlStubQueueBefore(queue, other.c_str()), 0);
    EXPECT_FALSE(hsmTlStubQueueMadeRecently(queue, a.c_str()));
    EXPECT_EQ(hsmTlStubsQueued(queue), 2u) << "made for a file it does not hold";
    EXPECT_EQ(hsmTlStubQueueBefore(queue, a.c_str()), 0);
    EXPECT_EQ(hsmTlStubsQueued(queue), 0u);
    EXPECT_EQ(events.only("M65"), (std::vector<std::string>{"M65 a", "M65 b"}));
    EXPECT_TRUE(hsmTlStubQueueMadeRecently(queue, a.c_str()));
    EXPECT_FALSE(hsmTlStubQueueMadeRecently(queue, other.c_str()));
    // An operand that may match any file has every waiting step made.
    ASSERT_EQ(queueAs("c", 3000, TL_MIG_MIGRATE), 0);
    EXPECT_EQ(hsmTlStubQueueBefore(queue, nullptr), 0);
    EXPECT_EQ(hsmTlStubsQueued(queue), 0u);
    EXPECT_EQ(events.count("M65 c"), 1);
    ASSERT_EQ(hsmTlEnd(queue), 0);
}

// Grouped transactions (HSMGROUPEDMIGRATE YES) with the stub queue: a
// group's stub steps wait for the end of the next server transaction and
// are made while the server decides it (the server holds its answer until
// they are made, up to 5 s), in their order and before the next group's,
// whose own wait for the transaction after it or for the queue's end; each
// file's send result still comes just before its step.  A stop asked while
// the server decides comes once that transaction is answered, its files
// made stubs first (never abandoned).
// With the records and punches on the queue's own thread (as vudmigrate
// has them), a group's are made there from its commit on, and its steps
// are still reported in order while the server decides the next; the list
// then holds two groups, which go out together.
TEST_F(TxnStubQueue, AGroupsStubStepsAreMadeWhileTheServerDecidesTheNext) {
    NEEDS_DMAPI();
    static std::atomic<int> made{0}, recordsOffMain{0}, recordsOnMain{0}, madeAhead{0};
    static pthread_t mainThread;
    mainThread = pthread_self();
    struct Counting {
        static int migration(int code, TxnBlock *b, void *data) {
            if (code == TL_STUB_RECORDS || code == TL_STUB_MAKE_AHEAD) {
                const bool onMain = pthread_equal(pthread_self(), mainThread) != 0;
                if (code == TL_STUB_MAKE_AHEAD)
                    madeAhead++;
                else
                    (onMain ? recordsOnMain : recordsOffMain)++;
                if (!onMain)
                    return 140; // the log is the main thread's
            }
            int rc = Events::migrationWithHandles(code, b, data);
            if (code == TL_COMMITTED)
                made++;
            return rc;
        }
    };
    for (bool ahead : {false, true})
    for (bool stop : {false, true}) {
        SCOPED_TRACE(std::string(stop ? "a stop while the server decides" : "no stop") +
                     (ahead ? ", records and punches ahead" : ""));
        events = Events{};
        hsmTlDeleteTransaction(queue);
        queue = nullptr;
        made = 0;
        recordsOffMain = 0;
        recordsOnMain = 0;
        madeAhead = 0;
        const size_t before = txn->transactions().size(), storedBefore = store->all().size();
        // Names of their own in each case: "a" .. "g", "sa" .. "sg", "ha" ..
        const std::string p = std::string(ahead ? "h" : "") + (stop ? "s" : "");
        auto names = [&](std::initializer_list<const char *> ns) {
            std::vector<std::string> out;
            for (const char *n : ns)
                out.push_back(n[0] == 'M' || n[0] == 'P' ? std::string(n, 4) + p + (n + 4)
                                                         : p + n);
            return out;
        };
        std::mutex mu;
        std::vector<int> seenAtEnd; // steps made when each transaction's answer went
        txn->setVerdict([&](const vudpeer::PeerTxnRecord &) {
            const int want = 3 * static_cast<int>(seenAtEnd.size());
            for (int i = 0; i < 500 && made < want; i++)
                usleep(10000);
            std::lock_guard<std::mutex> lock(mu);
            seenAtEnd.push_back(made);
            return vudpeer::TxnVote{};
        });
        makeQueuedQueue(true, 3, Counting::migration);
        if (ahead)
            hsmTlRegStubsAhead(queue);
        if (stop)
            events.stopAt = "P65 " + p + "b";
        // The state after each file handed over: transactions ended, steps
        // queued, steps made.
        std::vector<std::tuple<size_t, unsigned, int>> after;
        int last = 0;
        for (const std::string &n : names({"a", "b", "c", "d", "e", "f", "g"})) {
            last = queueAs(n, 3000, TL_MIG_MIGRATE);
            after.emplace_back(txn->transactions().size() - before, hsmTlStubsQueued(queue),
                               made.load());
            if (last != 0)
                break;
        }
        auto whenEnded = [&](size_t n) -> std::tuple<size_t, unsigned, int> {
            for (const auto &a : after)
                if (std::get<0>(a) == n)
                    return a;
            return {n, 999u, -1};
        };
        if (!stop) {
            ASSERT_EQ(last, 0);
            if (ahead) {
                // The list holds the second group behind the first: nothing
                // goes out until it is full too (at "g").
                EXPECT_EQ(after[5], std::make_tuple(size_t(0), 0u, 0));
            } else {
                // The first group's steps wait past its commit.
                EXPECT_EQ(whenEnded(1), std::make_tuple(size_t(1), 3u, 0));
            }
            // They were made while the server decided the second group,
            // whose steps wait in their turn.
            EXPECT_EQ(whenEnded(2), std::make_tuple(size_t(2), 3u, 3));
            ASSERT_EQ(hsmTlEnd(queue), 0);
            {
                std::lock_guard<std::mutex> lock(mu);
                EXPECT_EQ(seenAtEnd, (std::vector<int>{0, 3, 6}));
            }
            EXPECT_EQ(events.only("M65"), names({"M65 a", "M65 b", "M65 c", "M65 d", "M65 e",
                                                 "M65 f", "M65 g"}));
            for (const std::string &name : names({"a", "b", "c", "d", "e", "f", "g"})) {
                EXPECT_EQ(events.count("P69 " + name), 1) << name;
                EXPECT_LT(events.at("P69 " + name), events.at("M65 " + name)) << name;
                EXPECT_LT(events.at("M65 " + name), events.at("P65 " + name)) << name;
            }
            EXPECT_LT(events.at("P65 " + p + "c"), events.at("M65 " + p + "d"));
            EXPECT_EQ(store->all().size() - storedBefore, 7u);
            // The records of the first two groups: on the queue's thread
            // when it is asked for, one request of punches each.
            EXPECT_EQ(recordsOffMain.load(), ahead ? 6 : 0);
            EXPECT_EQ(recordsOnMain.load(), ahead ? 0 : 6);
            EXPECT_EQ(madeAhead.load(), ahead ? 2 : 0);
        } else {
            // The stop came while the server decided the second group: that
            // group is answered and its files made stubs before the stop.
            EXPECT_EQ(last, TL_RC_STOP);
            EXPECT_EQ(events.only("M65"),
                      names({"M65 a", "M65 b", "M65 c", "M65 d", "M65 e", "M65 f"}));
            // The abort that ends the run finds their handles gone.
            EXPECT_TRUE(events.only("P66").empty()) << "a committed file reported failed";
            for (const std::string &name : names({"a", "b", "c", "d", "e", "f"})) {
                const int step = events.at("M65 " + name), given = events.at("M66 " + name);
                EXPECT_TRUE(step >= 0 && (given < 0 || step < given))
                    << name << " given up before its step";
            }
            EXPECT_EQ(hsmTlStubsQueued(queue), 0u);
        }
        txn->setVerdict(nullptr);
    }
}

TEST_F(TxnQueue, FilesAreGroupedByTheByteLimitAndTheGroupMaximum) {
    NEEDS_DMAPI();
    constexpr uint32_t MiB = 1 << 20;
    // The queued size of a 1 MiB file, as the queue counts it.
    Attrib probe;
    file("probe", MiB, &probe);
    const uint64_t approx = fioApproxSize(&probe);
    ASSERT_GE(approx, uint64_t(MiB));
    struct Case {
        const char *what;
        int grouped;
        uint32_t byteLimit;
        uint16_t groupMaximum;
        int files;
        std::vector<size_t> expected;
    } cases[] = {
        {"three files under the limit", 1, 3 * MiB, 8, 3, {3}},
        {"not grouped: one transaction each", 0, 3 * MiB * 2, 8, 3, {1, 1, 1}},
        {"the limit reached exactly: sent before the fourth", 1, uint32_t(approx * 3), 8, 4,
         {3, 1}},
        {"the group maximum reached below the limit", 1, 64 * MiB, 2, 3, {2, 1}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        hsmTlDeleteTransaction(queue);
        queue = nullptr;
        const size_t before = txn->transactions().size();
        options->hsmgroupedmigrate = c.grouped;
        makeQueue(c.byteLimit, c.groupMaximum);
        for (int i = 0; i < c.files; i++)
            ASSERT_EQ(queueFile(std::string(c.what).substr(0, 8) + std::to_string(i), MiB), 0);
        if (c.grouped == 0) {
            // Each file went out before hsmTlMigrObj returned.
            EXPECT_EQ(txn->transactions().size() - before, size_t(c.files));
        }
        ASSERT_EQ(hsmTlEnd(queue), 0);
        std::vector<size_t> got = insertsPerTxn();
        got.erase(got.begin(), got.begin() + long(before));
        EXPECT_EQ(got, c.expected);
        const auto all = txn->transactions();
        for (size_t t = before; t < all.size(); t++) {
            const auto &rec = all[t];
            EXPECT_EQ(rec.begin.code, kBeginTxnEnhanced);
            EXPECT_EQ(rec.clientVote, 1);
        }
    }
    // Every file is stored byte for byte.
    EXPECT_EQ(store->all().size(), 3u + 3u + 4u + 3u);
}

TEST_F(TxnQueue, ThreeOneMiBFilesUnderThreeMiBTravelTogether) {
    NEEDS_DMAPI();
    // The queue's limit counts the queued bytes before each file: three
    // 1 MiB files stay below 3 MiB until the third joined.
    makeQueue(3 << 20, 8);
    std::vector<Bytes> contents;
    for (int i = 0; i < 3; i++) {
        contents.push_back(randomBytes(1 << 20, 100 + i));
        Attrib a;
        fileSpec_t *spec = file("m" + std::to_string(i), 1 << 20, &a);
        writeFile(pathOf("m" + std::to_string(i)), contents.back());
        ASSERT_EQ(fioGetAttrib(spec, &a, 0), 0);
        a.bindInfo = 2;
        a.mcNum = 2;
        a.cgNum = 1;
        ASSERT_EQ(hsmTlMigrObj(queue, TL_KIND_MIGRATE, spec, &a, TL_MIG_MIGRATE, nullptr), 0);
    }
    EXPECT_TRUE(txn->transactions().empty());
    ASSERT_EQ(hsmTlEnd(queue), 0);
    const auto all = txn->transactions();
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].begin.code, kBeginTxnEnhanced);
    EXPECT_EQ(vudpeer::migrInsIds(all[0]).size(), 3u);
    for (int i = 0; i < 3; i++) {
        const Bytes data = store->data(idFor(i + 1));
        EXPECT_EQ(fileDataOf(data, 11), contents[size_t(i)]) << i;
    }
    // The statistics of the server transaction reached the progress
    // callback, and the queue counted the committed objects.
    EXPECT_EQ(events.statistics, 1);
    EXPECT_GE(events.statisticsBytes, uint64_t(3) << 20);
}

TEST_F(TxnQueue, AServerWithoutEnhancedTransactionsGetsBeginTxn) {
    NEEDS_DMAPI();
    uint8_t none[16] = {};
    session->sessCopyFuncMap(none);
    makeQueue(1 << 20, 8);
    ASSERT_EQ(queueFile("plain", 5000), 0);
    ASSERT_EQ(hsmTlEnd(queue), 0);
    ASSERT_EQ(txn->transactions().size(), 1u);
    EXPECT_EQ(txn->transactions()[0].begin.code, kBeginTxn);
}

TEST_F(TxnQueue, PresetResultsAreNeverSent) {
    NEEDS_DMAPI();
    S_mclass noSpaceMgmt{};
    noSpaceMgmt.smTechnique = 3;
    struct Case {
        const char *what;
        int expected;
        std::function<void(Attrib &)> change;
    } cases[] = {
        {"class without space management", 191, [&](Attrib &a) { a.mcP = &noSpaceMgmt; }},
        {"migrated, its size equal to the fence post", 192,
         [](Attrib &a) {
             a.flagsA = uint8_t(2 << ATTRIB_A_MIGSTATE_SHIFT);
             a.dep.sizeKB = 4;
         }},
        {"excluded", 185, [](Attrib &a) { a.bindInfo = 0; }},
        {"excluded by the second verdict", 821, [](Attrib &a) { a.bindInfo = 4; }},
    };
    // The fence post of a file system the node does not manage: the
    // minimum migration size less one.
    options->minmigfilesize = 4097;
    makeQueue(1 << 20, 8);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Attrib a;
        fileSpec_t *spec = file(std::string("p") + std::to_string(c.expected), 3000, &a);
        c.change(a);
        int preset = -1;
        ASSERT_EQ(hsmTlMigrObj(queue, TL_KIND_MIGRATE, spec, &a, TL_MIG_MIGRATE, &preset), 0);
        EXPECT_EQ(preset, c.expected);
        EXPECT_EQ(queue->itemCount, 0);
        EXPECT_EQ(events.failedRc["p" + std::to_string(c.expected)], c.expected);
    }
    // Premigrated files add no bytes to the queue.
    Attrib a;
    fileSpec_t *spec = file("pre", 50000, &a);
    a.flagsA = uint8_t(1 << ATTRIB_A_MIGSTATE_SHIFT);
    ASSERT_EQ(hsmTlMigrObj(queue, TL_KIND_MIGRATE, spec, &a, TL_MIG_MIGRATE, nullptr), 0);
    EXPECT_EQ(queue->itemCount, 1);
    EXPECT_EQ(queue->queuedBytes, 0u);
    ASSERT_EQ(hsmTlEnd(queue), 0);
    // Only the premigrated file's transaction went out, with nothing to
    // send for it (its data is on the server already).
    ASSERT_EQ(txn->transactions().size(), 1u);
    EXPECT_TRUE(vudpeer::migrInsIds(txn->transactions()[0]).empty());
    EXPECT_EQ(events.count("M65 pre"), 1);
}

TEST_F(TxnQueue, ASpaceAbortOfALoneObject) {
    NEEDS_DMAPI();
    // File 1 is refused for lack of space whenever it travels; file 2 is
    // stored.  Together they are sent again one by one; alone, file 1
    // either stops the run (small) or is skipped (large).
    struct Case {
        size_t size;
        uint8_t mode;
        bool stops;
    } cases[] = {
        {307200, 4, true},
        {307201, 4, false},
        {307200, 0, false}, // the quiet mode skips every space abort
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.size) + " mode " + std::to_string(c.mode));
        hsmTlDeleteTransaction(queue);
        queue = nullptr;
        events = Events();
        const size_t before = txn->transactions().size();
        const int first = static_cast<int>(specs.size()) + 1;
        txn->setVerdict([first](const vudpeer::PeerTxnRecord &t) {
            return carries(t, first) ? vudpeer::TxnVote{2, 11} : vudpeer::TxnVote{1, 0};
        });
        makeQueue(64 << 20, 8, c.mode);
        ASSERT_EQ(queueFile("big", c.size), 0);
        ASSERT_EQ(queueFile("small", 1000), 0);
        // The run reports 11 either way: after a stop, or because a space
        // abort was turned into a skip.
        EXPECT_EQ(hsmTlEnd(queue), c.mode == 0 ? 0 : 11);
        std::vector<std::vector<int>> got = idsPerTxn();
        got.erase(got.begin(), got.begin() + long(before));
        if (c.stops) {
            EXPECT_EQ(got, (std::vector<std::vector<int>>{{first, first + 1}, {first}}));
            EXPECT_EQ(events.count("P65 small"), 0);
            EXPECT_EQ(events.endErrors, 1);
        } else {
            EXPECT_EQ(got, (std::vector<std::vector<int>>{{first, first + 1}, {first}, {first + 1}}));
            EXPECT_EQ(events.failedRc["big"], 11);
            EXPECT_EQ(events.count("P65 small"), 1);
        }
        // The refused file was abandoned after each refusal (and once more
        // by the abort of the stopped queue).
        EXPECT_EQ(events.count("M66 big"), c.stops ? 3 : 2);
    }
}

TEST_F(TxnQueue, CommittedMigrationsLeaveTheSpaceAbortToTheSizeAlone) {
    NEEDS_DMAPI();
    // Three files migrate in one server transaction; the fourth travels
    // alone and is refused for lack of space.  Migrated objects are not
    // counted among the committed objects, so the refused file is judged
    // as if nothing had been committed: at most 300 KiB stops the run,
    // larger is skipped, whatever the average of the files before it.
    struct Case {
        const char *what;
        size_t committedSize, refusedSize;
        bool stops;
    } cases[] = {
        {"above the average of the committed, at most 300 KiB", 100000, 200000, true},
        {"below the average of the committed, above 300 KiB", 1 << 20, 500000, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        hsmTlDeleteTransaction(queue);
        queue = nullptr;
        events = Events();
        const size_t before = txn->transactions().size();
        const int refused = static_cast<int>(specs.size()) + 4;
        txn->setVerdict([refused](const vudpeer::PeerTxnRecord &t) {
            return carries(t, refused) ? vudpeer::TxnVote{2, 11} : vudpeer::TxnVote{1, 0};
        });
        makeQueue(64 << 20, 3);
        for (int i = 0; i < 3; i++)
            ASSERT_EQ(queueFile("done" + std::to_string(i), c.committedSize), 0);
        ASSERT_EQ(queueFile("refused", c.refusedSize), 0);
        EXPECT_EQ(hsmTlEnd(queue), 11);
        std::vector<std::vector<int>> got = idsPerTxn();
        got.erase(got.begin(), got.begin() + long(before));
        EXPECT_EQ(got, (std::vector<std::vector<int>>{{refused - 3, refused - 2, refused - 1},
                                                      {refused}}));
        EXPECT_EQ(events.count("P65 done2"), 1);
        if (c.stops) {
            EXPECT_EQ(events.count("M66 refused"), 2) << "refused, then abandoned by the stop";
        } else {
            EXPECT_EQ(events.failedRc["refused"], 11);
            EXPECT_EQ(events.count("M66 refused"), 1);
        }
    }
}

TEST_F(TxnQueue, OnlyTheServerRefusalsReachTheErrorLog) {
    NEEDS_DMAPI();
    // The steps of a send are trace messages: a run of stored files leaves
    // the error log as it was; a refusal for want of space is reported there.
    const std::string log = storeDir + "-errors.log";
    ASSERT_NO_FATAL_FAILURE(vudtest::openProductCatalogue());
    ASSERT_NO_FATAL_FAILURE(vudtest::openErrorLog(log));
    auto logged = [&] {
        fflush(errorLogFile.stream);
        std::ifstream in(log);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    };
    struct Case {
        const char *what;
        int grouped;
        vudpeer::TxnVote vote;
        int rc;
        std::vector<const char *> messages;
    } cases[] = {
        {"grouped, stored", 1, {1, 0}, 0, {}},
        {"one transaction each, stored", 0, {1, 0}, 0, {}},
        {"the pool has no space",
         1,
         {2, 25},
         25,
         {"the storage pool has no space left", "The objects of the transaction were not stored",
          "add space to the storage pool"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        hsmTlDeleteTransaction(queue);
        queue = nullptr;
        options->hsmgroupedmigrate = c.grouped;
        txn->setVote(c.vote.vote, c.vote.reason);
        const size_t before = logged().size();
        makeQueue(64 << 20, 8);
        int rc = queueFile(std::string("log") + c.what[0] + "1", 2000);
        if (rc == 0)
            rc = queueFile(std::string("log") + c.what[0] + "2", 3000);
        if (rc == 0)
            rc = hsmTlEnd(queue);
        EXPECT_EQ(rc, c.rc);
        const std::string added = logged().substr(before);
        // Exactly the expected messages, one line each.
        std::vector<std::string> lines;
        std::istringstream split(added);
        for (std::string line; std::getline(split, line);)
            lines.push_back(line);
        ASSERT_EQ(lines.size(), c.messages.size()) << added;
        for (size_t i = 0; i < lines.size(); i++)
            EXPECT_NE(lines[i].find(c.messages[i]), std::string::npos) << lines[i];
    }
    txn->setVote(1, 0);
    vudtest::closeErrorLog();
    nlterm();
    destroyNlsGlobalObject();
    std::remove(log.c_str());
}

TEST_F(TxnQueue, ARetriedObjectIsSentAtMostFiveTimesAloneAfterItsThird) {
    NEEDS_DMAPI();
    // The server asks for file 1 to be sent again (reason 0) every time;
    // after twelve transactions it gives in, so that a queue that retries
    // without end still finishes the test.
    int ended = 0;
    txn->setVerdict([&ended](const vudpeer::PeerTxnRecord &t) {
        return ++ended <= 12 && carries(t, 1) ? vudpeer::TxnVote{2, 0} : vudpeer::TxnVote{1, 0};
    });
    makeQueue(64 << 20, 8);
    ASSERT_EQ(queueFile("a", 2000), 0);
    ASSERT_EQ(queueFile("b", 2000), 0);
    ASSERT_EQ(queueFile("c", 2000), 0);
    EXPECT_EQ(hsmTlEnd(queue), 0);
    using V = std::vector<std::vector<int>>;
    EXPECT_EQ(idsPerTxn(), (V{{1, 2, 3}, {1, 2, 3}, {1}, {1}, {1}, {2}, {3}}));
    EXPECT_EQ(events.failedRc["a"], 0);
    EXPECT_EQ(events.count("P66 a"), 1);
    EXPECT_EQ(events.count("P65 b"), 1);
    EXPECT_EQ(events.count("P65 c"), 1);
    EXPECT_EQ(events.count("M64 a"), 5);
    EXPECT_EQ(events.count("M66 a"), 5);
}

TEST_F(TxnQueue, EveryFileIsFinishedBeforeTheProgressCallbackHearsOfACommit) {
    NEEDS_DMAPI();
    makeQueue(64 << 20, 8);
    for (const char *n : {"x", "y", "z"})
        ASSERT_EQ(queueFile(n, 3000), 0);
    ASSERT_EQ(hsmTlEnd(queue), 0);
    std::vector<std::string> commits;
    for (const auto &e : events.log)
        if (e.rfind("M65", 0) == 0 || e.rfind("P65", 0) == 0)
            commits.push_back(e);
    EXPECT_EQ(commits, (std::vector<std::string>{"M65 x", "M65 y", "M65 z", "P65 x", "P65 y",
                                                 "P65 z"}));
    // Each file was prepared before its data was sent.
    EXPECT_EQ(events.log.front(), "M64 x");
    EXPECT_EQ(store->all().size(), 3u);
}

TEST_F(TxnQueue, AClientAbortAbandonsTheOtherFilesOfTheTransaction) {
    NEEDS_DMAPI();
    // The second file's send fails with a result that has it sent again
    // alone; the first, already sent in the aborted transaction, is
    // abandoned on its side and prepared again for the next.
    static int sends;
    sends = 0;
    txnSendSetObjectSender([](Sess_o *, TxnBlock *item, void *) {
        sends++;
        return std::string(item->fileSpec->ll) == "/second" && sends == 2 ? 160 : 0;
    });
    makeQueue(64 << 20, 8);
    ASSERT_EQ(queueFile("first", 3000), 0);
    ASSERT_EQ(queueFile("second", 3000), 0);
    ASSERT_EQ(hsmTlEnd(queue), 0);
    const auto all = txn->transactions();
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all[0].clientVote, 2);
    EXPECT_EQ(all[0].clientReason, 3);
    std::vector<std::string> first;
    for (const auto &e : events.log)
        if (e.size() > 4 && e.substr(4) == "first" && e[0] == 'M')
            first.push_back(e);
    EXPECT_EQ(first, (std::vector<std::string>{"M64 first", "M66 first", "M64 first", "M65 first"}));
    EXPECT_EQ(events.count("M66 second"), 1);
    EXPECT_EQ(events.count("M65 second"), 1);
}

TEST_F(TxnQueue, AMediaWaitSendsTheObjectAgain) {
    NEEDS_DMAPI();
    int ended = 0;
    txn->setVerdict([&ended](const vudpeer::PeerTxnRecord &) {
        return ++ended == 1 ? vudpeer::TxnVote{2, 9} : vudpeer::TxnVote{1, 0};
    });
    makeQueue(64 << 20, 8);
    ASSERT_EQ(queueFile("tape", 3000), 0);
    ASSERT_EQ(hsmTlEnd(queue), 0);
    // The first wait is announced (rc 1) without the mount prompt.
    EXPECT_EQ(events.mediaRc, std::vector<int>{1});
    EXPECT_EQ(txn->transactions().size(), 2u);
    EXPECT_EQ(events.count("P65 tape"), 1);
}

TEST_F(TxnQueue, AbortAbandonsEveryQueuedFile) {
    NEEDS_DMAPI();
    makeQueue(64 << 20, 8);
    ASSERT_EQ(queueFile("q1", 3000), 0);
    ASSERT_EQ(queueFile("q2", 3000), 0);
    hsmTlAbort(queue);
    EXPECT_EQ(queue->itemCount, 0);
    EXPECT_EQ(events.count("M66 q1"), 1);
    EXPECT_EQ(events.count("M66 q2"), 1);
    EXPECT_TRUE(txn->transactions().empty());
    // A new queue needs hsmTlInit.
    EXPECT_EQ(hsmTlInit(queue), 0);
}

TEST_F(TxnQueue, APartialRecallFileIsSentUncompressed) {
    NEEDS_DMAPI();
    // A server that compresses: the queue would compress every object.
    session->compression = 1;
    queue = hsmTlNewTransaction(session, Events::progress, 0, &events);
    ASSERT_NE(queue, nullptr);
    ASSERT_EQ(hsmTlInitialzeEx(queue, 64 << 20, 8, 4), 0);
    hsmTlSetTxnType(queue, TL_TYPE_SPACE_MGMT);
    ASSERT_EQ(hsmTlInit(queue), 0);
    EXPECT_EQ(queue->compressionState, 2);
    static uint8_t compressAtSend;
    compressAtSend = 99;
    ASSERT_EQ(hsmTlRegMigrCB(queue, [](int code, TxnBlock *, void *) {
                  return code == TL_START ? TL_RC_SEND_UNCOMPRESSED : 140;
              }),
              0);
    txnSendSetObjectSender([](Sess_o *, TxnBlock *item, void *) {
        compressAtSend = item->compressType;
        return 0;
    });
    ASSERT_EQ(queueFile("pfr", 50000), 0);
    EXPECT_EQ(queue->items[0].compressType, 2);
    ASSERT_EQ(hsmTlEnd(queue), 0);
    EXPECT_EQ(compressAtSend, 0);
    // The rest of this queue's objects are not compressed either.
    EXPECT_EQ(queue->compressionState, 0);
    EXPECT_EQ(events.count("P65 pfr"), 1);
}

TEST_F(TxnQueue, ASendAgainLeavesCommittedObjectsAlone) {
    NEEDS_DMAPI();
    // A send interrupted by a lost session is made again after the
    // reopen: an object the server committed before is not sent twice.
    makeQueue(64 << 20, 8);
    ASSERT_EQ(queueFile("done", 3000), 0);
    ASSERT_EQ(queueFile("open", 3000), 0);
    queue->items[0].state = TL_ST_FINISHED;
    ASSERT_EQ(PrivFlush2(queue), 0);
    EXPECT_EQ(idsPerTxn(), (std::vector<std::vector<int>>{{2}}));
    EXPECT_EQ(events.count("M64 done"), 0);
    EXPECT_EQ(events.count("P65 open"), 1);
}

// The handle the server keeps of a migrated file is the one of the file its
// migration prepared (the work record's), not one made again from its path
// (another file by now, say); without a work record it is the path's.
TEST_F(TxnQueue, TheServersHandleOfAFileIsItsWorkRecords) {
    NEEDS_DMAPI();
    makeQueue(64 << 20, 8);
    writeFile(pathOf("prepared"), randomBytes(10, 1));
    static xdsm_handle_t prepared;
    handleInit(&prepared);
    ASSERT_EQ(1, handleSetWithPath(&prepared, pathOf("prepared").c_str()));
    static MoHandle_t mo;
    memset(&mo, 0, sizeof mo);
    mo.workRecord.handle = prepared;
    // File "a" has a work record, "b" none.
    ASSERT_EQ(hsmTlRegMigrCB(queue, [](int code, TxnBlock *item, void *) {
                  const char *ll = item->fileSpec != nullptr ? item->fileSpec->ll : nullptr;
                  bool a = ll != nullptr && ll[0] != 0 && ll[strlen(ll) - 1] == 'a';
                  if (code == TL_START)
                      item->migcbData = a ? &mo : nullptr;
                  if (code == TL_COMMITTED)
                      item->migcbData = nullptr;
                  return 140;
              }),
              0);
    static std::vector<Attrib> sent;
    sent.clear();
    txnSendSetObjectSender([](Sess_o *, TxnBlock *item, void *) {
        sent.push_back(item->attrib);
        return 0;
    });
    auto form = [](const Attrib &a, const xdsm_handle_t &h) {
        // The handle lies over the id area, the ACL checksum and the major
        // device number.
        Attrib want = a;
        hlSetHandleForm(&want, static_cast<const uint8_t *>(h.hanp), static_cast<unsigned>(h.hlen));
        return memcmp(want.dep._adu_sMigObjId, a.dep._adu_sMigObjId, ATTRIBDEP_OBJID_LEN) == 0 &&
               want.dep.aclChecksum == a.dep.aclChecksum && want.dep.devMajor == a.dep.devMajor;
    };
    ASSERT_EQ(queueFile("a", 3000), 0);
    ASSERT_EQ(queueFile("b", 3000), 0);
    ASSERT_EQ(hsmTlEnd(queue), 0);
    ASSERT_EQ(sent.size(), 2u);
    for (int i = 0; i < 2; i++) {
        const std::string name = i == 0 ? "a" : "b";
        SCOPED_TRACE(name);
        xdsm_handle_t named;
        handleInit(&named);
        ASSERT_EQ(1, handleSetWithPath(&named, pathOf(name).c_str()));
        ASSERT_EQ(hlHandleFormMarker(&sent[i]), HL_HANDLE_FORM_MARKER);
        EXPECT_EQ(form(sent[i], prepared), i == 0) << "the work record's handle";
        EXPECT_EQ(form(sent[i], named), i == 1) << "the path's handle";
        handleFree(&named);
    }
    handleFree(&prepared);
}

TEST(TxnQueueObject, InitialisationAndRegistration) {
    mpPoolInit();
    hsmTxnPrivObject_t *q = hsmTlNewTransaction(nullptr, nullptr, 1, nullptr);
    ASSERT_NE(q, nullptr);
    EXPECT_EQ(q->mediaWaitState, 909);
    EXPECT_EQ(q->smallestObject, 0x7FFFFFFFu);
    EXPECT_EQ(q->pool, -1);
    // No pool yet: the callback cannot be registered.
    EXPECT_EQ(hsmTlRegMigrCB(q, Events::migration), 102);
    EXPECT_EQ(hsmTlInitialzeEx(q, 1000, 4, 0), 0);
    EXPECT_EQ(hsmTlInit(q), 0);
    // Registered only for space management.
    EXPECT_EQ(hsmTlRegMigrCB(q, Events::migration), 0);
    EXPECT_EQ(q->migrCallback, nullptr);
    hsmTlSetTxnType(q, TL_TYPE_SPACE_MGMT);
    EXPECT_EQ(hsmTlRegMigrCB(q, Events::migration), 0);
    EXPECT_NE(q->migrCallback, nullptr);
    // An empty queue ends without a server transaction.
    EXPECT_EQ(hsmTlEnd(q), 0);
    EXPECT_EQ(q->migrCallback, nullptr);
    EXPECT_EQ(q->pool, -1);
    hsmTlDeleteTransaction(q);
    hsmTlDeleteTransaction(nullptr);
}

TEST(TxnQueueObject, MultiServerThroughput) {
    EXPECT_EQ(hsmTlThroughput(uint64_t(300) << 20, 10), 30);
    EXPECT_EQ(hsmTlThroughput(uint64_t(300) << 20, 0), 300); // kilobytes / 1024
    EXPECT_EQ(hsmTlThroughput(5000, 0), 0);
    EXPECT_EQ(hsmTlThroughput(uint64_t(7) << 20, 2), 3);
}

TEST(TxnQueueObject, ReopenEventsReachTheProgressCallback) {
    mpPoolInit();
    static std::vector<std::pair<int, std::string>> seen;
    seen.clear();
    auto cb = [](int code, TxnBlock *b, void *) {
        seen.emplace_back(code, b->txnReopenText != nullptr ? b->txnReopenText : "");
        return 140;
    };
    hsmTxnPrivObject_t *q = hsmTlNewTransaction(nullptr, cb, 0, nullptr);
    ASSERT_NE(q, nullptr);
    char text[] = "00:59";
    const int codes[] = {72, 73, 80, 81, 82};
    for (uint8_t e = 1; e <= 5; e++)
        EXPECT_EQ(hsmTlHandleReopenCallBack(nullptr, e, q, text), 140);
    ASSERT_EQ(seen.size(), 5u);
    for (size_t i = 0; i < 5; i++) {
        EXPECT_EQ(seen[i].first, codes[i]);
        EXPECT_EQ(seen[i].second, "00:59");
    }
    EXPECT_EQ(hsmQuietHandleReopenCallBack(nullptr, 2, q, text), 140);
    hsmTlDeleteTransaction(q);
}

} // namespace

namespace {

// The migration callback of a queue whose waiting files are prepared
// together: TL_PREPARE_MANY logged as "M83" and the names of its items,
// each of which keeps a handle (as MigrCallBack's kept prepare) that its
// TL_START takes; other codes as migrationWithHandles.
int preparingTogether(int code, TxnBlock *b, void *data) {
    auto *self = static_cast<Events *>(data);
    if (code == TL_PREPARE_MANY) {
        const auto *set = reinterpret_cast<const TxnPrepareSet *>(b);
        std::string line = "M83";
        for (unsigned i = 0; i < set->count; i++) {
            TxnBlock *item = set->items[i];
            line += " " + Events::nameOf(item);
            auto *mo = static_cast<MoHandle_t *>(calloc(1, sizeof(MoHandle_t)));
            mo->fullName = strdup(fmGetFullName(item->fileSpec));
            item->migcbData = mo;
            item->migPrepared = 1;
        }
        self->log.push_back(line);
        return 140;
    }
    if (code == TL_START && b->migPrepared) {
        b->migPrepared = 0; // its kept handle taken
        return Events::migration(code, b, data);
    }
    if (code == TL_FAILED)
        b->migPrepared = 0;
    return Events::migrationWithHandles(code, b, data);
}

} // namespace

// A flush of several files raises one TL_PREPARE_MANY with the waiting
// files before its first start, where the callback asked for it; a file
// sent again after a client abort is prepared at its own start; a flush
// of one file, or a queue that did not ask, raises none.
TEST_F(TxnQueue, TheWaitingFilesOfAFlushArePreparedTogetherBeforeTheFirstStart) {
    NEEDS_DMAPI();
    struct Case {
        const char *what;
        std::vector<std::string> files;
        bool asked;
        std::vector<std::string> together; // the M83 lines
    } cases[] = {
        {"three files", {"a", "b", "c"}, true, {"M83 a b c"}},
        {"one file", {"solo"}, true, {}},
        {"a queue that did not ask", {"d", "e"}, false, {}},
        {"a file sent again after a client abort", {"first", "second"}, true,
         {"M83 first second"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string what = c.what;
        events = Events();
        static int sends;
        sends = 0;
        if (what == "a file sent again after a client abort")
            txnSendSetObjectSender([](Sess_o *, TxnBlock *item, void *) {
                sends++;
                return std::string(item->fileSpec->ll) == "/second" && sends == 2 ? 160 : 0;
            });
        else
            txnSendSetObjectSender(nullptr);
        makeQueue(64 << 20, 8);
        ASSERT_EQ(hsmTlRegMigrCB(queue, preparingTogether), 0);
        if (c.asked)
            hsmTlRegPrepareMany(queue);
        for (const std::string &f : c.files)
            ASSERT_EQ(queueFile(f, 3000), 0);
        ASSERT_EQ(hsmTlEnd(queue), 0);
        txnSendSetObjectSender(nullptr);
        std::vector<std::string> together;
        for (const auto &e : events.log)
            if (e.rfind("M83", 0) == 0)
                together.push_back(e);
        EXPECT_EQ(together, c.together);
        if (!together.empty()) {
            EXPECT_EQ(events.log.front(), together.front()) << "before the first start";
        }
        for (const std::string &f : c.files) {
            EXPECT_EQ(events.count("M65 " + f), 1) << f << " committed";
            EXPECT_EQ(events.count("P65 " + f), 1) << f << " counted";
        }
        hsmTlDeleteTransaction(queue);
        queue = nullptr;
    }
}

// Grouped transactions with the stub steps ahead and the batch prepare (as
// vudmigrate has them): the list holds a second group behind the first and
// goes out once both are full, a server transaction each (its begin
// announcing its own group's bytes); the second group's first files are
// prepared while the server decides the first (the server holds its answer
// until they are, up to 5 s), and every file is sent, made a stub and
// counted once, in order.  A first group the server aborts is sent again
// before the second, which keeps its prepares.
TEST_F(TxnStubQueue, TheNextGroupIsPreparedWhileTheServerDecidesTheFirst) {
    NEEDS_DMAPI();
    static std::atomic<int> prepares{0};
    static pthread_t mainThread;
    mainThread = pthread_self();
    struct Ahead {
        static int migration(int code, TxnBlock *b, void *data) {
            if (code == TL_PREPARE_MANY)
                prepares++;
            if ((code == TL_STUB_RECORDS || code == TL_STUB_MAKE_AHEAD) &&
                pthread_equal(pthread_self(), mainThread) == 0)
                return 140; // the log is the main thread's
            return preparingTogether(code, b, data);
        }
    };
    auto begunWith = [](const vudpeer::PeerTxnRecord &rec) {
        uint64_t v = 0;
        for (size_t k = 4; k < 12 && k < rec.begin.bytes.size(); k++)
            v = v << 8 | rec.begin.bytes[k];
        return v;
    };
    for (bool abortFirst : {false, true}) {
        SCOPED_TRACE(abortFirst ? "the first group aborted once" : "every group committed");
        events = Events{};
        hsmTlDeleteTransaction(queue);
        queue = nullptr;
        prepares = 0;
        const size_t before = txn->transactions().size();
        std::atomic<int> ends{0};
        std::vector<int> preparedAtFirstEnd;
        std::mutex mu;
        txn->setVerdict([&](const vudpeer::PeerTxnRecord &) {
            const int n = ends++;
            if (n == 0) {
                for (int i = 0; i < 500 && prepares < 2; i++)
                    usleep(10000);
                std::lock_guard<std::mutex> lock(mu);
                preparedAtFirstEnd.push_back(prepares.load());
                if (abortFirst)
                    return vudpeer::TxnVote{2, 0};
            }
            return vudpeer::TxnVote{};
        });
        makeQueuedQueue(true, 4, Ahead::migration);
        hsmTlRegPrepareMany(queue);
        hsmTlRegStubsAhead(queue);
        const std::string p = abortFirst ? "x" : "";
        std::vector<std::string> names;
        for (char c = 'a'; c <= 'j'; c++)
            names.push_back(p + c);
        for (size_t i = 0; i < names.size(); i++) {
            ASSERT_EQ(queueAs(names[i], 3000, TL_MIG_MIGRATE), 0);
            // "a" to "h" are two groups held; "i" sends them.
            EXPECT_EQ(txn->transactions().size() - before, i < 8 ? 0u : (abortFirst ? 3u : 2u))
                << names[i];
        }
        ASSERT_EQ(hsmTlEnd(queue), 0);
        txn->setVerdict(nullptr);
        {
            std::lock_guard<std::mutex> lock(mu);
            ASSERT_EQ(preparedAtFirstEnd.size(), 1u);
            EXPECT_EQ(preparedAtFirstEnd[0], 2) << "the second group was not prepared meanwhile";
        }
        std::vector<size_t> got = insertsPerTxn();
        got.erase(got.begin(), got.begin() + long(before));
        EXPECT_EQ(got, abortFirst ? (std::vector<size_t>{4, 4, 4, 2}) : (std::vector<size_t>{4, 4, 2}));
        const auto all = txn->transactions();
        for (size_t t = before; t < all.size(); t++) {
            const size_t files = got[t - before];
            EXPECT_EQ(all[t].begin.code, kBeginTxnEnhanced);
            EXPECT_GE(begunWith(all[t]), 3000u * files) << "transaction " << t - before;
            EXPECT_LT(begunWith(all[t]), 3000u * (files + 1)) << "transaction " << t - before;
        }
        // The second group's files were prepared once, together, while the
        // first was decided; a file sent again after the abort at its start.
        EXPECT_EQ(events.only("M83"),
                  (std::vector<std::string>{"M83 " + p + "a " + p + "b " + p + "c " + p + "d",
                                            "M83 " + p + "e " + p + "f " + p + "g " + p + "h",
                                            "M83 " + p + "i " + p + "j"}));
        int previous = -1;
        for (const std::string &n : names) {
            EXPECT_EQ(events.count("M65 " + n), 1) << n << " made a stub";
            EXPECT_EQ(events.count("P65 " + n), 1) << n << " counted";
            EXPECT_GT(events.at("P65 " + n), previous) << n << " out of order";
            previous = events.at("P65 " + n);
        }
        EXPECT_EQ(hsmTlStubsQueued(queue), 0u);
    }
}

// One server transaction a file (HSMGROUPEDMIGRATE 0) with the batch
// prepare asked for: the files are held, not sent, as hsmTlMigrObj takes
// them; a batch is prepared together (one TL_PREPARE_MANY, cut at the byte
// limit and before the result of a file that is never sent) and then each
// of its files is sent in a transaction of its own, in the order taken,
// with the same begin as a file sent at once; the results keep the
// files' order.
TEST_F(TxnQueue, APatternsFilesAreHeldPreparedTogetherAndEachSentInATransactionOfItsOwn) {
    NEEDS_DMAPI();
    struct Case {
        const char *what;
        uint32_t byteLimit;
        std::vector<std::string> files; // "-name": an excluded file
        bool asked;
        std::vector<std::string> together;
    } cases[] = {
        {"not asked: each file sent at once", 64 << 20, {"n0", "n1", "n2"}, false, {}},
        {"three files", 64 << 20, {"a", "b", "c"}, true, {"M83 a b c"}},
        {"the byte limit closes a batch", 5000, {"d", "e", "f", "g", "h"}, true,
         {"M83 d e", "M83 f g"}},
        {"an excluded file has the files before it sent first", 64 << 20,
         {"i", "j", "-x", "k", "l"}, true, {"M83 i j", "M83 k l"}},
    };
    options->hsmgroupedmigrate = 0;
    Bytes begin; // the begin of a file sent at once
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        events = Events();
        hsmTlDeleteTransaction(queue);
        queue = nullptr;
        makeQueue(c.byteLimit, 8);
        ASSERT_EQ(hsmTlRegMigrCB(queue, preparingTogether), 0);
        if (c.asked)
            hsmTlRegPrepareMany(queue);
        const size_t before = txn->transactions().size();
        std::vector<std::string> sent;
        for (const std::string &f : c.files) {
            Attrib a;
            const bool excluded = f[0] == '-';
            const std::string name = excluded ? f.substr(1) : f;
            fileSpec_t *spec = file(name, 3000, &a);
            if (excluded)
                a.bindInfo = 0;
            else
                sent.push_back(name);
            int preset = -1;
            ASSERT_EQ(hsmTlMigrObj(queue, TL_KIND_MIGRATE, spec, &a, TL_MIG_MIGRATE, &preset), 0);
            EXPECT_EQ(preset, excluded ? TL_RC_EXCLUDED : 0);
        }
        if (c.asked && c.together.size() == 1) {
            EXPECT_EQ(txn->transactions().size(), before) << "held until the end";
            EXPECT_GE(hsmTlHeldBytes(queue), 3000u * c.files.size());
        }
        ASSERT_EQ(hsmTlEnd(queue), 0);
        EXPECT_EQ(hsmTlHeldBytes(queue), 0u);
        uint64_t taken = 0, begun = 0, done = 0;
        hsmTlHeldCounts(queue, &taken, &begun, &done);
        const uint64_t held = c.asked ? sent.size() : 0;
        EXPECT_EQ(taken, held);
        EXPECT_EQ(begun, held);
        EXPECT_EQ(done, held) << "every held file sent";
        EXPECT_EQ(events.only("M83"), c.together);
        // Each file in its own transaction, in the order taken.
        const auto all = txn->transactions();
        ASSERT_EQ(all.size() - before, sent.size());
        for (size_t t = before; t < all.size(); t++) {
            EXPECT_EQ(vudpeer::migrInsIds(all[t]).size(), 1u);
            EXPECT_EQ(all[t].clientVote, 1);
            if (begin.empty())
                begin = all[t].begin.bytes;
            EXPECT_TRUE(all[t].begin.bytes == begin) << "the begin of a file sent at once";
        }
        std::vector<std::string> results, want;
        for (const auto &e : events.log)
            if (e.rfind("P65 ", 0) == 0 || e.rfind("P66 ", 0) == 0)
                results.push_back(e);
        for (const std::string &f : c.files)
            want.push_back(f[0] == '-' ? "P66 " + f.substr(1) : "P65 " + f);
        EXPECT_EQ(results, want) << "the results in the files' order";
        for (const std::string &f : sent) {
            EXPECT_EQ(events.count("M64 " + f), 1) << f << " started once";
        }
    }
}

// A stop at a file's start, or a send that ends the run, in the middle of
// a pattern's batch: the file and the held files after it are given up
// (TL_FAILED), never started, none left holding its prepare; the files
// before it are sent.
TEST_F(TxnQueue, AStopOrAnErrorInTheMiddleOfAPatternsBatchGivesUpItsUnsentFiles) {
    NEEDS_DMAPI();
    struct Case {
        const char *what;
        const char *stopAt;
        int sendRc; // of the second file's send
        int endRc;
    } cases[] = {
        {"a stop at the second file's start", "P64 b", 0, TL_RC_STOP},
        {"the second file's send ends the run", "", 136, 136},
    };
    options->hsmgroupedmigrate = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        events = Events();
        events.stopAt = c.stopAt;
        static int failWith;
        failWith = c.sendRc;
        txnSendSetObjectSender([](Sess_o *, TxnBlock *item, void *) {
            return std::string(item->fileSpec->ll) == "/b" ? failWith : 0;
        });
        hsmTlDeleteTransaction(queue);
        queue = nullptr;
        makeQueue(64 << 20, 8);
        ASSERT_EQ(hsmTlRegMigrCB(queue, preparingTogether), 0);
        hsmTlRegPrepareMany(queue);
        const size_t before = txn->transactions().size();
        for (const char *n : {"a", "b", "c", "d"})
            ASSERT_EQ(queueFile(n, 3000), 0);
        EXPECT_EQ(hsmTlEnd(queue), c.endRc);
        txnSendSetObjectSender(nullptr);
        EXPECT_EQ(events.count("M83 a b c d"), 1);
        EXPECT_EQ(events.count("M65 a"), 1) << "sent before";
        EXPECT_GE(events.count("M66 b"), 1) << "given up";
        EXPECT_EQ(events.count("M65 b"), 0);
        for (const char *n : {"c", "d"}) {
            EXPECT_EQ(events.count(std::string("M66 ") + n), 1) << n << " given up";
            EXPECT_EQ(events.count(std::string("M64 ") + n), 0) << n << " never started";
            EXPECT_EQ(events.count(std::string("M65 ") + n), 0) << n;
        }
        EXPECT_EQ(hsmTlHeldBytes(queue), 0u);
        // The counts tell the caller whose send the error was: b's, the
        // last begun and not done; c and d only taken.
        uint64_t taken = 0, begun = 0, done = 0;
        hsmTlHeldCounts(queue, &taken, &begun, &done);
        EXPECT_EQ(taken, 4u);
        EXPECT_EQ(begun, 2u);
        EXPECT_EQ(done, 1u);
        const auto all = txn->transactions();
        size_t committed = 0;
        for (size_t t = before; t < all.size(); t++)
            committed += all[t].clientVote == 1;
        EXPECT_EQ(committed, 1u) << "a's alone";
    }
}

// A stop asked at a file's start: every file prepared with it and not yet
// started is given up (TL_FAILED), none is left holding its handle.
TEST_F(TxnQueue, AStopGivesUpTheFilesPreparedTogether) {
    NEEDS_DMAPI();
    makeQueue(64 << 20, 8);
    ASSERT_EQ(hsmTlRegMigrCB(queue, preparingTogether), 0);
    hsmTlRegPrepareMany(queue);
    events.stopAt = "P64 b";
    for (const char *n : {"a", "b", "c"})
        ASSERT_EQ(queueFile(n, 3000), 0);
    EXPECT_EQ(hsmTlEnd(queue), TL_RC_STOP);
    EXPECT_EQ(events.count("M83 a b c"), 1);
    EXPECT_EQ(events.count("M64 c"), 0) << "never started";
    for (const char *n : {"a", "b", "c"})
        EXPECT_EQ(events.count(std::string("M66 ") + n), 1) << n << " given up";
    EXPECT_TRUE(store->all().empty());
}
