// The peer's object store over plain sockets: an insert's data, carried by
// Data and ExtData verbs, is stored byte for byte when its transaction
// commits and leaves nothing behind when it aborts or never ends.
#include "testing/peer/peer_objects.h"

#include <algorithm>
#include <gtest/gtest.h>

#include <condition_variable>
#include <dirent.h>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <csignal>
#include <set>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include "testing/peer/loopback.h"
#include "testing/peer/verb_builder.h"

using namespace vudpeer;

namespace {

constexpr uint32_t kBeginTxn = 0x12, kEndTxn = 0x13, kMigrIns = 0x30, kMigrDel = 0x33,
                   kData = 0x07, kExtData = 0x100, kBackIns = 0x8D, kBackDel = 0x8C;

class PeerObjects : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/vud-peer-objects-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        store = std::make_shared<PeerObjectStore>(dir);
        peer = std::make_unique<StoragePeer>();
        peer->setRecordBytes(false);
        txn = installTxnHandlers(*peer);
        installObjectHandlers(*peer, txn, store);
        ASSERT_TRUE(peer->start());
        fd = loopbackSocket(AF_INET, 5000, true);
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(loopbackConnect(fd, AF_INET, peer->port4()));
    }
    void TearDown() override {
        if (fd >= 0)
            close(fd);
        peer.reset();
        store.reset();
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }

    bool send(const Bytes &b) {
        return ::send(fd, b.data(), b.size(), MSG_NOSIGNAL) == ssize_t(b.size());
    }
    // The vote of the EndTxn answer (its reason in *reason); 0 when none
    // came.
    uint8_t endTxn(uint8_t *reason = nullptr) {
        if (!send(frameVerb(kEndTxn, {1, 0})))
            return 0;
        Bytes answer(6);
        size_t got = 0;
        while (got < answer.size()) {
            ssize_t r = recv(fd, answer.data() + got, answer.size() - got, 0);
            if (r <= 0)
                return 0;
            got += size_t(r);
        }
        if (reason != nullptr)
            *reason = answer[5];
        return answer[4];
    }
    // BeginTxn, MigrIns of id and the data in verbs of the given size
    // (alternating Data and ExtData).
    bool insert(const Bytes &id, const Bytes &data, size_t piece) {
        std::vector<size_t> pieces((data.size() + piece - 1) / piece, piece);
        return insertPieces(id, data, pieces);
    }
    // The MigrIns verb of id.
    static Bytes migrInsVerb(const Bytes &id) {
        return VerbBuilder(kMigrIns, 50)
            .u32(4, 7)
            .var(8, id)
            .u32(12, 2)
            .var(16, Bytes{1, 2, 3, 4})
            .var(20, Bytes{'/', 'f', 's'})
            .bytes();
    }
    // The same with pieces of the sizes given in turn (the last one cut
    // at the data's end).
    bool insertPieces(const Bytes &id, const Bytes &data, const std::vector<size_t> &pieces) {
        bool ok = send(frameVerb(kBeginTxn, {})) && send(migrInsVerb(id));
        bool ext = false;
        size_t at = 0;
        for (size_t i = 0; ok && at < data.size(); at += pieces[i % pieces.size()], ++i, ext = !ext) {
            Bytes part(data.begin() + long(at),
                       data.begin() + long(std::min(data.size(), at + pieces[i % pieces.size()])));
            ok = send(frameVerb(ext ? kExtData : kData, part));
        }
        return ok;
    }
    // BackIns of the file /fs/d/<name> (a backup copy) and its data in one
    // Data verb, inside an open transaction.
    bool backIns(const std::string &name, const Bytes &data) {
        auto text = [](const std::string &t) { return Bytes(t.begin(), t.end()); };
        bool ok = send(VerbBuilder(kBackIns, 43)
                           .u32(4, 1)
                           .u8(8, 1)
                           .var(9, text("/d"))
                           .var(13, text("/" + name))
                           .u32(17, 11)
                           .u32(21, 1)
                           .var(25, text("root"))
                           .var(29, Bytes{9, 8, 7})
                           .bytes());
        return ok && (data.empty() || send(frameVerb(kData, data)));
    }
    // BackDel of /fs/d/<name> in file space fsID, inside an open transaction.
    bool backDel(const std::string &name, uint32_t fsID = 1) {
        auto text = [](const std::string &t) { return Bytes(t.begin(), t.end()); };
        return send(VerbBuilder(kBackDel, 21)
                        .u32(4, fsID)
                        .u8(8, 1)
                        .var(9, text("/d"))
                        .var(13, text("/" + name))
                        .u32(17, 11)
                        .bytes());
    }
    // The low-level names of the stored backup copies, sorted.
    std::vector<std::string> copies() const {
        std::vector<std::string> out;
        for (const PeerObject &o : store->all())
            if (o.kind == 'B')
                out.push_back(o.ll);
        std::sort(out.begin(), out.end());
        return out;
    }
    std::set<std::string> files() const {
        std::set<std::string> out;
        if (DIR *d = opendir(dir.c_str())) {
            while (dirent *e = readdir(d))
                if (std::string(e->d_name) != "." && std::string(e->d_name) != "..")
                    out.insert(e->d_name);
            closedir(d);
        }
        return out;
    }
    // Waits until the peer has seen n verbs.
    void settle(size_t n) { ASSERT_TRUE(peer->waitForVerbs(n, std::chrono::seconds(5))); }

    std::string dir;
    std::unique_ptr<StoragePeer> peer;
    std::shared_ptr<PeerTxnState> txn;
    std::shared_ptr<PeerObjectStore> store;
    int fd = -1;
};

Bytes idOf(uint8_t n) {
    Bytes id(kObjIdLen, 0x11);
    id[27] = n;
    return id;
}

Bytes pattern(size_t n, unsigned seed) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i)
        b[i] = uint8_t((i * 131 + seed) ^ (i >> 9));
    return b;
}

TEST_F(PeerObjects, CommittedDataIsStoredWholeAndAbortedDataLeavesNothing) {
    const Bytes first = pattern(300000, 1);
    ASSERT_TRUE(insert(idOf(1), first, 40000));
    EXPECT_EQ(endTxn(), 1);
    EXPECT_EQ(store->data(idOf(1)), first);
    const std::string key = objIdHex(idOf(1));
    EXPECT_EQ(files(), (std::set<std::string>{key + ".data", key + ".info", key + ".meta"}));
    EXPECT_EQ(store->objectsCreated(), 1u);

    // The same object again: its data is replaced, no new object counted.
    const Bytes second = pattern(5000, 2);
    ASSERT_TRUE(insert(idOf(1), second, 1000));
    EXPECT_EQ(endTxn(), 1);
    EXPECT_EQ(store->data(idOf(1)), second);
    EXPECT_EQ(store->objectsCreated(), 1u);

    // An insert without data stores an empty object.
    ASSERT_TRUE(insert(idOf(2), {}, 1));
    EXPECT_EQ(endTxn(), 1);
    ASSERT_TRUE(store->find(idOf(2)).has_value());
    EXPECT_TRUE(store->data(idOf(2)).empty());
    EXPECT_EQ(store->objectsCreated(), 2u);

    // Aborted by the server: nothing of it stays, not even its staged data.
    txn->setVote(2, 17);
    const std::set<std::string> before = files();
    ASSERT_TRUE(insert(idOf(3), pattern(100000, 3), 30000));
    EXPECT_EQ(endTxn(), 2);
    EXPECT_FALSE(store->find(idOf(3)).has_value());
    EXPECT_EQ(files(), before);
    EXPECT_EQ(store->objectsCreated(), 2u);
    EXPECT_TRUE(peer->protocolErrors().empty());
}

// Large data verbs go to the object's file as they came, small ones are
// gathered first: whatever the mix, the object holds its bytes in order,
// also when a verb's buffer was a larger one's before, and a short verb
// behind a large one is answered at once.
TEST_F(PeerObjects, DataOfLargeAndSmallVerbsIsStoredInOrder) {
    const size_t kMost = kReceiveBuffer - 12; // the most an ExtData verb carries
    struct Case {
        const char *what;
        size_t size;
        std::vector<size_t> pieces;
    } cases[] = {
        {"verbs of the most, their buffers used again", 5 * kMost + 1000, {kMost}},
        {"small verbs, then large ones", 3 << 20, {30000, 100, 65535, 70000, kMost, 200000}},
        {"large verbs, each followed by a small one", 4 << 20, {kMost, 7, 300000, 40000}},
        {"short verbs of the least taken whole, once the writer runs", (3 << 20) / 2, {16 << 10}},
        {"short verbs of the most", 3 << 20, {65531}},
    };
    uint8_t n = 20;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const Bytes data = pattern(c.size, n);
        ASSERT_TRUE(insertPieces(idOf(n), data, c.pieces));
        ASSERT_EQ(endTxn(), 1);
        EXPECT_EQ(store->data(idOf(n)), data);
        ++n;
    }
    const std::string key = objIdHex(idOf(20));
    for (const char *suffix : {".data", ".info", ".meta"})
        EXPECT_TRUE(files().count(key + suffix)) << suffix;
    EXPECT_EQ(files().size(), 3 * std::size(cases));
    EXPECT_TRUE(peer->protocolErrors().empty());
}

// A large verb whose body comes in two parts with a pause between them is
// taken whole; a peer that waits for the whole body before it wakes must
// not stop waiting short of it or wait beyond it.
TEST_F(PeerObjects, LargeVerbSentInPartsWithAPauseIsTakenWhole) {
    const Bytes data = pattern(900000, 9);
    Bytes verb = frameVerb(kExtData, data);
    ASSERT_TRUE(send(frameVerb(kBeginTxn, {})));
    ASSERT_TRUE(send(VerbBuilder(kMigrIns, 50)
                         .u32(4, 7)
                         .var(8, idOf(30))
                         .u32(12, 2)
                         .var(16, Bytes{1})
                         .var(20, Bytes{'/', 'f', 's'})
                         .bytes()));
    const size_t half = verb.size() / 2;
    ASSERT_TRUE(send(Bytes(verb.begin(), verb.begin() + long(half))));
    usleep(200 * 1000);
    ASSERT_TRUE(send(Bytes(verb.begin() + long(half), verb.end())));
    EXPECT_EQ(endTxn(), 1);
    EXPECT_EQ(store->data(idOf(30)), data);
}

// A handler sees each verb as it came, however large the verbs before it on
// the session were, and may take its bytes.
TEST_F(PeerObjects, HandlerSeesEachVerbWholeWhateverCameBefore) {
    constexpr uint32_t kProbe = 0x1F0;
    // Shared with the handlers, which may outlive the test's body.
    struct Seen {
        std::mutex m;
        std::condition_variable cv;
        std::vector<Bytes> verbs;
    };
    auto seen = std::make_shared<Seen>();
    peer->setHandler(kProbe, [seen](int, ReceivedVerb &verb) {
        std::lock_guard<std::mutex> lock(seen->m);
        seen->verbs.push_back(std::move(verb.bytes));
        seen->cv.notify_all();
        return std::vector<Bytes>{};
    });
    constexpr uint32_t kKept = 0x1F1;
    peer->setHandler(kKept, [seen](int, const ReceivedVerb &verb) {
        std::lock_guard<std::mutex> lock(seen->m);
        seen->verbs.push_back(verb.bytes);
        seen->cv.notify_all();
        return std::vector<Bytes>{};
    });
    const std::vector<std::pair<uint32_t, Bytes>> sent = {
        {kKept, pattern(800000, 1)}, {kKept, pattern(10, 2)},     {kProbe, pattern(500000, 3)},
        {kKept, pattern(70000, 4)},  {kProbe, pattern(3, 5)},     {kKept, {}},
    };
    for (const auto &[code, body] : sent)
        ASSERT_TRUE(send(frameVerb(code, body)));
    std::unique_lock<std::mutex> lock(seen->m);
    seen->cv.wait_for(lock, std::chrono::seconds(5), [&] { return seen->verbs.size() >= sent.size(); });
    ASSERT_EQ(seen->verbs.size(), sent.size());
    for (size_t i = 0; i < sent.size(); ++i)
        EXPECT_EQ(seen->verbs[i], frameVerb(sent[i].first, sent[i].second)) << "verb " << i;
}

// Files of the process limited to a size (writes beyond it fail as on a full
// disk), for the life of the object.
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes) {
        getrlimit(RLIMIT_FSIZE, &saved_);
        oldHandler_ = signal(SIGXFSZ, SIG_IGN);
        rlimit lim = saved_;
        lim.rlim_cur = bytes;
        ok_ = setrlimit(RLIMIT_FSIZE, &lim) == 0;
    }
    ~FileSizeLimit() {
        setrlimit(RLIMIT_FSIZE, &saved_);
        signal(SIGXFSZ, oldHandler_);
    }
    bool ok() const { return ok_; }

private:
    rlimit saved_{};
    sighandler_t oldHandler_ = SIG_DFL;
    bool ok_ = false;
};

TEST_F(PeerObjects, DataTheDiskCannotTakeAbortsForWantOfSpaceAndLeavesNothing) {
    const Bytes kept = pattern(20000, 5);
    ASSERT_TRUE(insert(idOf(5), kept, 8000));
    ASSERT_EQ(endTxn(), 1);
    const std::set<std::string> before = files();
    {
        FileSizeLimit limit(64 * 1024);
        ASSERT_TRUE(limit.ok());
        // Too large for the disk: staged data and all fail, the answer is an
        // abort with reason 11 and neither the object nor a staged file stays.
        ASSERT_TRUE(insert(idOf(6), pattern(200000, 6), 30000));
        uint8_t reason = 0;
        EXPECT_EQ(endTxn(&reason), 2);
        EXPECT_EQ(reason, 11);
        EXPECT_FALSE(store->find(idOf(6)).has_value());
        EXPECT_EQ(files(), before);
        // One that fits still commits whole under the same limit.
        const Bytes small = pattern(30000, 7);
        ASSERT_TRUE(insert(idOf(7), small, 7000));
        EXPECT_EQ(endTxn(), 1);
        EXPECT_EQ(store->data(idOf(7)), small);
    }
    // The same for objects large enough to be written by a thread of their
    // own a megabyte at a time, gathered from small verbs or taken in large
    // ones: one beyond the limit fails whole, one within it commits whole.
    uint8_t n = 8;
    for (size_t piece : {size_t(30000), size_t(300000)}) {
        SCOPED_TRACE(piece);
        FileSizeLimit limit(2 << 20);
        ASSERT_TRUE(limit.ok());
        ASSERT_TRUE(insert(idOf(n), pattern(3 << 20, n), piece));
        uint8_t reason = 0;
        EXPECT_EQ(endTxn(&reason), 2);
        EXPECT_EQ(reason, 11);
        EXPECT_FALSE(store->find(idOf(n)).has_value());
        const Bytes fits = pattern((3 << 20) / 2, n + 1);
        ASSERT_TRUE(insert(idOf(n + 1), fits, piece));
        EXPECT_EQ(endTxn(), 1);
        EXPECT_EQ(store->data(idOf(n + 1)), fits);
        n += 2;
    }
    EXPECT_EQ(store->data(idOf(5)), kept);
    EXPECT_EQ(store->objectsCreated(), 4u);
    EXPECT_TRUE(peer->protocolErrors().empty());
}

// What happened to the names of a directory: the names created and those
// renamed or removed, from its inotify events.
class DirEvents {
public:
    explicit DirEvents(const std::string &dir) {
        fd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        if (fd_ >= 0)
            inotify_add_watch(fd_, dir.c_str(), IN_CREATE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE);
    }
    ~DirEvents() {
        if (fd_ >= 0)
            close(fd_);
    }
    bool ok() const { return fd_ >= 0; }
    // Reads the events so far.
    void collect() {
        alignas(inotify_event) char buf[65536];
        ssize_t n;
        while ((n = read(fd_, buf, sizeof buf)) > 0)
            for (char *p = buf; p < buf + n;) {
                auto *e = reinterpret_cast<inotify_event *>(p);
                std::string name = e->len > 0 ? e->name : "";
                if (e->mask & IN_CREATE)
                    created.insert(name);
                if (e->mask & (IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE))
                    changed.insert(name);
                p += sizeof(inotify_event) + e->len;
            }
    }
    std::set<std::string> created, changed;

private:
    int fd_ = -1;
};

// A committed transaction of backup copies writes each copy's three files
// under their own names and nothing else: no staged file, no rename.  An
// abort, and a commit the disk cannot take, leave nothing of any copy of
// the transaction, also of those written out before the one that failed.
TEST_F(PeerObjects, BackupCopiesAreWrittenOnceUnderTheirOwnNamesAndAnAbortLeavesNone) {
    DirEvents events(dir);
    ASSERT_TRUE(events.ok());
    ASSERT_TRUE(send(frameVerb(kBeginTxn, {})));
    const std::vector<Bytes> datas = {pattern(4096, 1), {}, pattern(60000, 3)};
    for (size_t i = 0; i < datas.size(); ++i)
        ASSERT_TRUE(backIns("f" + std::to_string(i), datas[i]));
    ASSERT_EQ(endTxn(), 1);
    events.collect();
    std::set<std::string> expected;
    for (uint64_t id = 1; id <= 3; ++id)
        for (const char *suffix : {".data", ".info", ".meta"})
            expected.insert(objIdHex(copyKey('B', id)) + suffix);
    EXPECT_EQ(events.created, expected);
    EXPECT_TRUE(events.changed.empty()) << *events.changed.begin();
    EXPECT_EQ(files(), expected);
    std::vector<PeerObject> all = store->all();
    ASSERT_EQ(all.size(), 3u);
    for (size_t i = 0; i < all.size(); ++i) {
        EXPECT_EQ(all[i].ll, "/f" + std::to_string(i));
        EXPECT_EQ(all[i].objInfo, (Bytes{9, 8, 7}));
        EXPECT_EQ(store->data(all[i].id), datas[i]);
    }
    EXPECT_EQ(store->objectsCreated(), 3u);

    // Aborted by the server: nothing of the copy stays.
    txn->setVote(2, 17);
    ASSERT_TRUE(send(frameVerb(kBeginTxn, {})));
    ASSERT_TRUE(backIns("gone", pattern(9000, 4)));
    EXPECT_EQ(endTxn(), 2);
    EXPECT_EQ(files(), expected);
    txn->setVote(1, 0);

    // The second copy is too large for the disk: the first, already
    // written under its own names, goes with it.
    {
        FileSizeLimit limit(32 * 1024);
        ASSERT_TRUE(limit.ok());
        ASSERT_TRUE(send(frameVerb(kBeginTxn, {})));
        ASSERT_TRUE(backIns("fits", pattern(3000, 5)));
        ASSERT_TRUE(backIns("toolarge", pattern(50000, 6)));
        uint8_t reason = 0;
        EXPECT_EQ(endTxn(&reason), 2);
        EXPECT_EQ(reason, 11);
    }
    EXPECT_EQ(files(), expected);
    EXPECT_EQ(store->all().size(), 3u);
    EXPECT_EQ(store->objectsCreated(), 3u);
    EXPECT_TRUE(peer->protocolErrors().empty());
}

// A new migrated object that no other change of an open transaction names
// is written once under its own names, the record last: no staged file, no
// rename.  One the store holds, a large one, or one that another change of
// its transaction names, is staged and renamed into place at the commit:
// whatever the order of the changes, the store ends as they say, with the
// three files of each object and nothing else.  A transaction the disk
// cannot take leaves none of its new objects, also of those written out
// before the one that failed.
TEST_F(PeerObjects, NewMigratedObjectIsWrittenUnderItsOwnNamesAndOthersAreStaged) {
    enum What { Ins, Del };
    struct Step {
        What what;
        uint8_t id;
        size_t size = 5000;
    };
    struct Case {
        const char *what;
        std::vector<Step> steps;
        bool renamed; // whether a name was renamed or removed
    } cases[] = {
        {"a new object", {{Ins, 40}}, false},
        {"two new objects, one without data", {{Ins, 41}, {Ins, 42, 0}}, false},
        {"the stored object again", {{Ins, 40}}, true},
        {"a large new object", {{Ins, 43, 3 << 20}}, true},
        {"deleted, then inserted", {{Del, 44}, {Ins, 44}}, true},
        {"inserted twice", {{Ins, 45}, {Ins, 45, 7000}}, true},
        {"inserted, then deleted", {{Ins, 46}, {Del, 46}}, true},
    };
    std::map<uint8_t, Bytes> stored;
    unsigned seed = 1;
    auto expectedFiles = [&] {
        std::set<std::string> out;
        for (const auto &[id, data] : stored)
            for (const char *suffix : {".data", ".info", ".meta"})
                out.insert(objIdHex(idOf(id)) + suffix);
        return out;
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        DirEvents events(dir);
        ASSERT_TRUE(events.ok());
        ASSERT_TRUE(send(frameVerb(kBeginTxn, {})));
        std::set<std::string> created;
        for (const Step &step : c.steps) {
            if (step.what == Del) {
                ASSERT_TRUE(send(VerbBuilder(kMigrDel, 28).var(8, idOf(step.id)).bytes()));
                stored.erase(step.id);
                continue;
            }
            const Bytes data = pattern(step.size, seed++);
            ASSERT_TRUE(send(migrInsVerb(idOf(step.id))));
            for (size_t at = 0; at < data.size(); at += 60000)
                ASSERT_TRUE(send(frameVerb(
                    kData, Bytes(data.begin() + long(at),
                                 data.begin() + long(std::min(data.size(), at + 60000))))));
            stored[step.id] = data;
            for (const char *suffix : {".data", ".info", ".meta"})
                created.insert(objIdHex(idOf(step.id)) + suffix);
        }
        ASSERT_EQ(endTxn(), 1);
        events.collect();
        if (c.renamed) {
            EXPECT_FALSE(events.changed.empty());
        } else {
            EXPECT_EQ(events.created, created);
            EXPECT_TRUE(events.changed.empty()) << *events.changed.begin();
        }
        EXPECT_EQ(files(), expectedFiles());
        for (const auto &[id, data] : stored) {
            ASSERT_TRUE(store->find(idOf(id)).has_value()) << int(id);
            EXPECT_EQ(store->find(idOf(id))->objInfo, (Bytes{1, 2, 3, 4}));
            EXPECT_EQ(store->data(idOf(id)), data) << int(id);
        }
    }
    {
        FileSizeLimit limit(32 * 1024);
        ASSERT_TRUE(limit.ok());
        ASSERT_TRUE(send(frameVerb(kBeginTxn, {})));
        ASSERT_TRUE(send(migrInsVerb(idOf(50))) && send(frameVerb(kData, pattern(3000, 1))));
        ASSERT_TRUE(send(migrInsVerb(idOf(51))) && send(frameVerb(kData, pattern(50000, 2))));
        uint8_t reason = 0;
        EXPECT_EQ(endTxn(&reason), 2);
        EXPECT_EQ(reason, 11);
    }
    EXPECT_FALSE(store->has(idOf(50)));
    EXPECT_EQ(files(), expectedFiles());
    // Objects 40 to 46, each counted once when it came (46 deleted after).
    EXPECT_EQ(store->objectsCreated(), 7u);
    EXPECT_TRUE(peer->protocolErrors().empty());
}

// The verbs of a session are cut from what its receives brought, however
// the client's writes cut them: whole transactions in one write, verbs
// across the peer's receive buffer and larger than it, or a byte a write.
TEST_F(PeerObjects, VerbsAreTakenWholeHoweverTheWritesCutThem) {
    auto transaction = [&](uint8_t id, const std::vector<size_t> &pieces, unsigned seed,
                           Bytes &data) {
        size_t size = 0;
        for (size_t piece : pieces)
            size += piece;
        data = pattern(size, seed);
        Bytes out = frameVerb(kBeginTxn, {});
        const Bytes ins = migrInsVerb(idOf(id));
        out.insert(out.end(), ins.begin(), ins.end());
        size_t at = 0;
        for (size_t piece : pieces) {
            const Bytes verb = frameVerb(piece > 60000 ? kExtData : kData,
                                         Bytes(data.begin() + long(at), data.begin() + long(at + piece)));
            out.insert(out.end(), verb.begin(), verb.end());
            at += piece;
        }
        const Bytes end = frameVerb(kEndTxn, {1, 0});
        out.insert(out.end(), end.begin(), end.end());
        return out;
    };
    auto answers = [&](size_t n) {
        Bytes got(6 * n);
        size_t at = 0;
        while (at < got.size()) {
            ssize_t r = recv(fd, got.data() + at, got.size() - at, 0);
            if (r <= 0)
                break;
            at += size_t(r);
        }
        size_t commits = 0;
        for (size_t i = 0; i + 6 <= at; i += 6)
            commits += got[i + 2] == kEndTxn && got[i + 4] == 1;
        return commits;
    };
    struct Case {
        const char *what;
        std::vector<std::vector<size_t>> transactions; // the data verbs of each
        bool byteByByte;
    } cases[] = {
        {"one transaction", {{4096}}, false},
        {"twenty transactions", std::vector<std::vector<size_t>>(20, {4096}), false},
        {"verbs across the receive buffer", {{20000, 20000, 20000, 3}}, false},
        {"a verb larger than the buffer behind small ones", {{100, 5, 200000, 70000, 9}}, false},
        {"a byte a write", {{300, 2}, {1}}, true},
    };
    uint8_t id = 60;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Bytes wire;
        std::map<uint8_t, Bytes> datas;
        for (const std::vector<size_t> &pieces : c.transactions) {
            const Bytes t = transaction(id, pieces, id, datas[id]);
            wire.insert(wire.end(), t.begin(), t.end());
            ++id;
        }
        if (c.byteByByte) {
            for (uint8_t b : wire)
                ASSERT_TRUE(send(Bytes{b}));
        } else {
            ASSERT_TRUE(send(wire));
        }
        EXPECT_EQ(answers(c.transactions.size()), c.transactions.size());
        for (const auto &[n, data] : datas)
            EXPECT_EQ(store->data(idOf(n)), data) << int(n);
    }
    EXPECT_TRUE(peer->protocolErrors().empty());
}

// BackDel expires the named object's backup copies (every version of it)
// when its transaction commits, as a server does; an aborted one, another
// name or another file space's copy leave the copies alone.
TEST_F(PeerObjects, BackDelExpiresTheNamedCopiesWhenItCommits) {
    ASSERT_TRUE(send(frameVerb(kBeginTxn, {})));
    for (const char *name : {"a", "b", "a", "c"})
        ASSERT_TRUE(backIns(name, pattern(100, 1)));
    ASSERT_EQ(endTxn(), 1);
    ASSERT_EQ(copies(), (std::vector<std::string>{"/a", "/a", "/b", "/c"}));
    struct Case {
        const char *what;
        std::vector<std::pair<std::string, uint32_t>> deletes;
        uint8_t vote;
        std::vector<std::string> left;
    } cases[] = {
        {"aborted: nothing goes", {{"a", 1}}, 2, {"/a", "/a", "/b", "/c"}},
        {"another file space or a name not stored: nothing goes", {{"b", 2}, {"x", 1}}, 1, {"/a", "/a", "/b", "/c"}},
        {"both versions of a, and c", {{"a", 1}, {"c", 1}}, 1, {"/b"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        txn->setVote(c.vote, c.vote == 1 ? 0 : 17);
        ASSERT_TRUE(send(frameVerb(kBeginTxn, {})));
        for (const auto &[name, fs] : c.deletes)
            ASSERT_TRUE(backDel(name, fs));
        EXPECT_EQ(endTxn(), c.vote);
        EXPECT_EQ(copies(), c.left);
    }
    txn->setVote(1, 0);
    EXPECT_TRUE(peer->protocolErrors().empty());
}

TEST_F(PeerObjects, TransactionThatNeverEndsLeavesNothingOnceTheStoreGoes) {
    ASSERT_TRUE(insert(idOf(4), pattern(70000, 4), 20000));
    settle(6); // BeginTxn, MigrIns, four Data verbs
    close(fd);
    fd = -1;
    // The peer (with the handlers that share the store) and the store go.
    peer.reset();
    EXPECT_FALSE(store->find(idOf(4)).has_value());
    store.reset();
    EXPECT_TRUE(files().empty());
}

} // namespace
