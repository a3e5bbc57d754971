// The incremental walk on the real transaction layer against the test
// peer's inventory: a first backup stores a real tree, then after touch,
// chmod, chown, setfacl, setfattr, rm and new files the second backup sends,
// updates and expires exactly the objects that rsync itemizes as changed,
// created or deleted between the tree and a copy taken after the first.
#include "backup/tests/txn_fixture.h"

#include <cstdio>
#include <unistd.h>
#include <map>
#include <set>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "backup/backup_spec.h"
#include "backup/incremental.h"
#include "backup/request_handler.h"
#include "backup/txn_spec.h"
#include "fileio/net_attrib.h"
#include "options/tests/wire_items.h"
#include "restore/incl_excl.h"

using namespace txntest;

namespace {

int sh(const std::string &cmd) {
    return system(cmd.c_str());
}

std::string run(const std::string &cmd) {
    std::string out;
    FILE *f = popen(cmd.c_str(), "r");
    if (f == nullptr)
        return out;
    char buf[4096];
    while (fgets(buf, sizeof buf, f) != nullptr)
        out += buf;
    pclose(f);
    return out;
}

// The walk's decisions by path (below the tree), forwarded to the producer.
class Recording : public incrSink {
public:
    explicit Recording(incrSink &to, const std::string &top) : to_(to), top_(top) {}
    int sendObject(const std::string &path, const Attrib &local, const Attrib *server) override {
        actions[rel(path)] = "send";
        return to_.sendObject(path, local, server);
    }
    int queueObject(int kind, const std::string &path, const Attrib &attrib, uint64_t id) override {
        actions[rel(path)] = kind == INCR_KIND_EXPIRE ? "expire" : "attribs";
        return to_.queueObject(kind, path, attrib, id);
    }
    int updateAttribs(const std::string &path, const Attrib &local, const Attrib &server) override {
        return to_.updateAttribs(path, local, server);
    }
    int rebind(const std::string &path, const Attrib &server, uint32_t mc) override {
        actions[rel(path)] = "rebind";
        return to_.rebind(path, server, mc);
    }
    void failed(const std::string &path, int rc, int counted) override {
        actions[rel(path)] = "failed " + std::to_string(rc);
        to_.failed(path, rc, counted);
    }
    std::string rel(const std::string &p) const { return p.substr(top_.size() + 1); }
    std::map<std::string, std::string> actions;

private:
    incrSink &to_;
    std::string top_;
};

struct NoInventory : incrInventory {
    int directories(const std::string &, std::vector<incrServerObject> *) override { return 0; }
    int files(const std::string &, const std::string &, std::vector<incrServerObject> *) override {
        return 0;
    }
};

class IncrPeer : public PeerTxnTest {
protected:
    // One incremental of the scratch tree through the producer and tlSend.
    std::map<std::string, std::string> backUp(incrInventory &inventory, policyObject_t *bindBy = nullptr) {
        // The engine's sessions carry the client's options.
        session->options = options;
        fifoObject *queue = newfifoObject();
        txnProducerObject_t *p = tlNewProducerTxn(session, Calls::callback, 0, &calls);
        EXPECT_NE(p, nullptr);
        tlInitialzeEx(p, 1ull << 40, 64, 4);
        tlSetTxnQ(p, queue);
        tlSetTxnType(p, TXN_TYPE_INCR);
        EXPECT_EQ(0, tlInit(p, 0, 0));
        backupSpec request{};
        request.fileSpec = specOf("x");
        incrProducerSink engine(p, &request, "/tmp", 7, nullptr, Calls::callback, &calls);
        Recording rec(engine, dir);
        incrRequest r;
        r.top = dir;
        r.policy.boundClass = &policy.mc;
        r.policy.policy = bindBy;
        r.inventory = &inventory;
        r.sink = &rec;
        dateLocal(&r.serverDate);
        EXPECT_EQ(0, baIncrementalWalk(r));
        EXPECT_EQ(0, tlEnd(p));
        while (queue->fifoQreturnNumEntries(queue) > 0) {
            void *item = nullptr;
            if (queue->fifoQget(queue, &item) != 0)
                break;
            auto *t = static_cast<txnSpec_t *>(item);
            int rc = tlSend(consumer, t, nullptr);
            EXPECT_TRUE(rc == 0 || rc == 140) << rc;
            txns.push_back(t);
        }
        tlDeleteProducerTxn(p);
        deletefifoObject(queue);
        session->options = nullptr;
        return rec.actions;
    }
};

TEST_F(IncrPeer, TheSecondBackupDoesWhatRsyncItemizes) {
    if (sh("command -v rsync >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "rsync is not installed (scripts/install-deps installs it)";
    if (geteuid() != 0)
        GTEST_SKIP() << "chown needs root";
    ASSERT_EQ(0, sh("cd '" + dir + "' && mkdir -p a/b gone/deep same && "
                    "for f in touched moded owned acled xattred removed same/kept a/content a/b/deep "
                    "gone/x gone/deep/y; do echo \"$f\" >\"$f\"; done && "
                    "touch -d '2020-01-02 03:04:05' touched moded owned acled xattred removed same/kept "
                    "a/content a/b/deep gone/x gone/deep/y"));
    ASSERT_EQ(0, sh("cd '" + dir + "' && echo rebound >rebound && touch -d '2020-01-02 03:04:05' rebound"));
    // Objects are bound by the session's policy: two classes whose backup
    // copy groups are of modified mode (unchanged objects are not sent
    // again); STANDARD is the default.
    using namespace wireitems;
    auto mclass = [](const char *name, uint32_t number, uint32_t group) {
        return item(3000, cat({text(3010, name), u32(3020, number),
                               item(4000, cat({text(4010, "STANDARD"), u32(4020, group), u16(4070, 30),
                                               u8(4090, 4), u8(4100, 1), text(4110, "BACKUPPOOL")}))}));
    };
    auto querySet = [&]() {
        backup->txn().setPolicySet({cat({text(2010, "DOM"), text(2020, "PS"), text(2040, "STANDARD"),
                                         u32(2050, 1), u32(2060, 99), mclass("STANDARD", 1, 11),
                                         mclass("GOLD", 2, 21)})});
        session->options = options;
        session->policy->psqPolicyObjectUpdate(session->policy, options);
        EXPECT_EQ(0, session->policy->psqSendQuery(session->policy, session, nullptr));
        session->options = nullptr;
    };
    querySet();
    NoInventory none;
    std::map<std::string, std::string> first = backUp(none, session->policy);
    EXPECT_EQ("send", first["a/b/deep"]);
    EXPECT_EQ("send", first["gone"]);
    size_t stored = backup->store().all().size();
    EXPECT_EQ(first.size(), stored) << "every object of the first backup is on the server";

    std::string mirror = dir + ".mirror";
    ASSERT_EQ(0, sh("rsync -aAX '" + dir + "/' '" + mirror + "/'"));
    ASSERT_EQ(0, sh("cd '" + dir + "' && touch touched && chmod 600 moded && chown 65534 owned && "
                    "setfacl -m u:65534:r acled && setfattr -n user.note -v hello xattred && "
                    "rm removed && rm -r gone && echo longer-content >a/content && "
                    "echo new >created && mkdir newdir && echo n >newdir/inside"));

    // rsync's classes: what it would transfer (>), create (c), change the
    // attributes of (.) or delete, per object.
    std::string items = run("rsync -ainAX --delete '" + dir + "/' '" + mirror + "/' 2>&1");
    std::map<std::string, std::string> rsyncClass;
    std::istringstream in(items);
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("*deleting ", 0) == 0) {
            std::string name = line.substr(strlen("*deleting "));
            name.erase(0, name.find_first_not_of(' '));
            while (!name.empty() && (name.back() == '/' || name.back() == ' '))
                name.pop_back();
            rsyncClass[name] = "deleted";
            continue;
        }
        if (line.size() < 13)
            continue;
        std::string flags = line.substr(0, 11);
        std::string name = line.substr(12);
        while (!name.empty() && name.back() == '/')
            name.pop_back();
        if (name.empty() || name == ".")
            continue;
        if (flags.find('+') != std::string::npos)
            rsyncClass[name] = "created";
        else if (flags[0] == '>')
            rsyncClass[name] = "content";
        else if (flags[1] == 'd' && flags.find_first_not_of(".t", 2) == std::string::npos)
            rsyncClass[name] = "directory time"; // a directory whose entries changed
        else
            rsyncClass[name] = "attributes " + flags.substr(2);
    }
    sh("rm -rf '" + mirror + "'");

    // Between the runs an INCLUDE statement binds one unchanged file to
    // the other class: the server's version is rebound (kind 8), which
    // rsync does not see.
    options->optSetValidMode(OPT_MODE_SYSTEM_FILE);
    options->inclExcl->currentSource = 0;
    char keyword[] = "INCLUDE";
    ASSERT_EQ(0, options->optValidateOption((dir + "/rebound GOLD").c_str(), keyword, 7, 1, OPT_SRC_FILE));
    querySet();

    incrSessionInventory inventory(session, "/tmp", 7, "", "");
    std::map<std::string, std::string> second = backUp(inventory, session->policy);

    // One table: each object rsync lists, its class, and what the
    // incremental did.  Objects rsync does not list are left alone.
    struct Row {
        const char *name, *rsync, *action;
    } table[] = {
        {"touched", "content", "send"},
        {"moded", "attributes ...p.....", "attribs"},
        {"owned", "attributes ....o....", "attribs"},
        {"acled", "attributes .......a.", "send"},
        {"xattred", "attributes ........x", "send"},
        {"removed", "deleted", "expire"},
        {"gone", "deleted", "expire"},
        {"gone/x", "deleted", "expire"},
        {"gone/deep", "deleted", "expire"},
        {"gone/deep/y", "deleted", "expire"},
        {"a/content", "content", "send"},
        {"created", "created", "send"},
        {"newdir", "created", "send"},
        {"newdir/inside", "created", "send"},
        {"rebound", "", "rebind"},
    };
    std::set<std::string> listed;
    for (const Row &r : table) {
        SCOPED_TRACE(r.name);
        listed.insert(r.name);
        EXPECT_EQ(r.rsync, rsyncClass[r.name]) << items;
        EXPECT_EQ(r.action, second[r.name]);
    }
    // rsync lists nothing else but directories whose entries changed (their
    // time), which an incremental does not back up again; the incremental
    // does nothing else either.
    rsyncClass.erase("rebound");
    for (const auto &[name, cls] : rsyncClass) {
        if (listed.count(name) == 0) {
            EXPECT_EQ("directory time", cls) << name << "\n" << items;
        }
    }
    for (const auto &[name, action] : second)
        EXPECT_EQ(1u, listed.count(name)) << name << " " << action;

    // The server got them: the inserts of both backups (17 objects, then
    // the 7 sent), the 2 attribute updates (kind 9), the rebind (kind 8, to
    // the class of the statement) and the 5 expiries (kind 5).
    std::map<std::string, size_t> verbs;
    for (const std::string &c : backup->callNames())
        verbs[c]++;
    EXPECT_EQ(first.size() + 7, verbs["BackIns"]);
    EXPECT_EQ(2u, verbs["BackUpd"]);
    EXPECT_EQ(5u, verbs["BackDel"]);
    EXPECT_EQ(1u, verbs["BackRebind"]);
    EXPECT_TRUE(calls.of(TXN_CB_FAILED).empty());

    // The peer's inventory after the run: the active (newest) version of
    // every file carries the file's attributes as they are now (the two
    // updates changed the stored attributes of moded and owned in place,
    // keeping their data), the rebound file the class of the statement,
    // and nothing deleted is left.
    std::map<std::string, vudpeer::PeerObject> active; // by name below the tree
    std::map<std::string, size_t> versions;
    for (const vudpeer::PeerObject &o : backup->store().all()) {
        const std::string full = "/tmp" + o.hl + o.ll;
        if (o.kind != 'B' || full.compare(0, dir.size() + 1, dir + "/") != 0)
            continue;
        const std::string name = full.substr(dir.size() + 1);
        versions[name]++;
        auto it = active.find(name);
        if (it == active.end() || it->second.objId < o.objId)
            active[name] = o;
    }
    std::set<std::string> local;
    {
        std::istringstream names(run("cd '" + dir + "' && find . -mindepth 1 -printf '%P\\n'"));
        for (std::string name; std::getline(names, name);)
            local.insert(name);
    }
    std::set<std::string> held;
    for (const auto &[name, o] : active)
        held.insert(name);
    EXPECT_EQ(local, held) << "the server holds exactly the tree";
    for (const std::string &name : local) {
        SCOPED_TRACE(name);
        struct stat st;
        ASSERT_EQ(0, lstat((dir + "/" + name).c_str(), &st));
        if (!S_ISREG(st.st_mode) || active.count(name) == 0)
            continue; // directories whose entries changed are not sent again
        const vudpeer::PeerObject &o = active[name];
        Attrib a{};
        ASSERT_EQ(0, NetToAttrib(&a, o.objInfo.data(), unsigned(o.objInfo.size())));
        EXPECT_EQ(st.st_mode, a.dep.mode);
        EXPECT_EQ(st.st_uid, a.dep.uid);
        EXPECT_EQ(int32_t(st.st_mtime), a.dep.mtime);
        EXPECT_EQ(name == "rebound" ? 2u : 1u, o.mgmtClass) << "the class of the active version";
    }
    for (const char *updated : {"moded", "owned"}) {
        EXPECT_EQ(1u, versions[updated]) << updated << ": updated in place, no new version";
        vudpeer::Bytes data = backup->store().data(active[updated].id);
        EXPECT_FALSE(data.empty()) << updated << ": the update keeps the version's data";
    }
}


// The engine's entry on a request for the whole directory: the session's
// policy binds every object (a class with a backup copy group of modified
// mode from the peer's policy set), the server's view comes over the same
// session, and a second run after changes sends only what changed.
TEST_F(IncrPeer, TheEngineEntryBacksUpWhatChangedSinceTheLastRun) {
    using namespace wireitems;
    backup->txn().setPolicySet({cat({text(2010, "DOM"), text(2020, "PS"), text(2040, "STANDARD"),
                                     u32(2050, 1), u32(2060, 99),
                                     item(3000, cat({text(3010, "STANDARD"), u32(3020, 1),
                                                     item(4000, cat({text(4010, "STANDARD"),
                                                                     u32(4020, 11), u16(4070, 30), u8(4090, 4),
                                                                     u8(4100, 1),
                                                                     text(4110, "BACKUPPOOL")}))}))})});
    ASSERT_NE(nullptr, session->policy);
    // The engine's sessions carry the client's options.
    session->options = options;
    // The class of directories and the other overrides come from the
    // options, bound to the classes of the policy set by its query.
    session->policy->psqPolicyObjectUpdate(session->policy, options);
    ASSERT_EQ(0, session->policy->psqSendQuery(session->policy, session, nullptr));
    ASSERT_EQ(0, sh("cd '" + dir + "' && mkdir -p a && echo 1 >a/one && echo 2 >two && echo 3 >three && "
                    "touch -d '2020-01-02 03:04:05' a/one two three"));
    auto run = [&]() {
        fifoObject *queue = newfifoObject();
        backupPrivObject_t *obj = baNewBackupObj(session, Calls::callback, &calls, nullptr, nullptr);
        EXPECT_NE(nullptr, obj);
        baSetTxnQ(obj, queue);
        fileSpec_t *spec = fmNewFileSpec("/tmp", dir.substr(4).c_str(), "");
        fmSetfsID(spec, 7);
        spec->bIsFSCaseSensitive = 1;
        backupSpec request = baInitDefaultSpec(spec, BACK_TYPE_INCREMENTAL);
        request.entireFs = 1;
        request.subdirs = 1;
        request.queryScope = 1;
        int rc = baIncremental(obj, &request);
        while (queue->fifoQreturnNumEntries(queue) > 0) {
            void *item = nullptr;
            if (queue->fifoQget(queue, &item) != 0)
                break;
            auto *t = static_cast<txnSpec_t *>(item);
            int sent = tlSend(consumer, t, nullptr);
            EXPECT_TRUE(sent == 0 || sent == 140) << sent;
            txns.push_back(t);
        }
        baDeleteBackupObj(obj);
        deletefifoObject(queue);
        fmDeleteFileSpec(spec);
        return rc;
    };
    auto count = [&](const char *verb) {
        size_t n = 0;
        for (const std::string &c : backup->callNames())
            n += c == verb;
        return n;
    };
    ASSERT_EQ(0, run());
    EXPECT_EQ(4u, count("BackIns")) << "a, a/one, two, three";
    EXPECT_TRUE(calls.of(TXN_CB_FAILED).empty());
    ASSERT_EQ(0, sh("cd '" + dir + "' && echo changed >two && chmod 600 three && rm a/one"));
    ASSERT_EQ(0, run());
    EXPECT_EQ(5u, count("BackIns")) << "only the changed file is sent again";
    EXPECT_EQ(1u, count("BackUpd")) << "the mode change";
    EXPECT_EQ(1u, count("BackDel")) << "the removed file";
    EXPECT_TRUE(calls.of(TXN_CB_FAILED).empty());
    session->options = nullptr;
}

// The request's disk-cache fields (from the options or the file space's
// INCLUDE.FS statement) choose the cache of the walk: its location, and a
// session that is not run as root gets none (703, not counted); a
// migrated-file cache that cannot be opened beside it is reported and ends
// the request (140) before any object is examined.
TEST_F(IncrPeer, TheRequestsDiskCacheFieldsChooseTheCache) {
    using namespace wireitems;
    backup->txn().setPolicySet({cat({text(2010, "DOM"), text(2020, "PS"), text(2040, "STANDARD"),
                                     u32(2050, 1), u32(2060, 99),
                                     item(3000, cat({text(3010, "STANDARD"), u32(3020, 1),
                                                     item(4000, cat({text(4010, "STANDARD"),
                                                                     u32(4020, 11), u16(4070, 30), u8(4090, 4),
                                                                     u8(4100, 1),
                                                                     text(4110, "BACKUPPOOL")}))}))})});
    session->options = options;
    session->policy->psqPolicyObjectUpdate(session->policy, options);
    ASSERT_EQ(0, session->policy->psqSendQuery(session->policy, session, nullptr));
    ASSERT_EQ(0, sh("cd '" + dir + "' && mkdir -p a && echo 1 >a/one && echo 2 >two"));
    char tmpl[] = "/tmp/vud-diskcache-XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(tmpl));
    const std::string cacheDir = tmpl;
    struct Remove {
        std::string path;
        ~Remove() { sh("rm -rf '" + path + "'"); }
    } removeCache{cacheDir};
    ASSERT_EQ(0, sh("touch '" + cacheDir + "/file'"));
    struct Case {
        const char *what;
        const char *owner;
        std::string location;
        std::vector<int> failed; // the codes reported
        bool blockMigrated = false; // a directory where the migrated-file cache's file goes
        int rc = 0;
    } cases[] = {
        {"a root session opens the cache where the request says", "root", cacheDir, {}},
        {"a cache location that cannot be made is reported", "root", cacheDir + "/file/dir", {-1}},
        {"a session for another user gets no cache", "nobody", cacheDir, {703}},
        {"a migrated-file cache that cannot be opened ends the request", "root", cacheDir, {-1}, true, 140},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        session->sessSetString(8, c.owner);
        // The caches' files are named after the process and the thread that
        // opens them (this one: the walk runs in the caller's thread).
        char name[32];
        snprintf(name, sizeof name, "__%04d%04d.zimDB", static_cast<int>(getpid()), static_cast<int>(gettid()));
        const std::string blocked = cacheDir + "/.ZimCacheDir/ZimCacheMigr" + name;
        if (c.blockMigrated) {
            // A new file that a walk would send.
            ASSERT_EQ(0, sh("mkdir -p '" + blocked + "' && echo 3 >'" + dir + "/new'"));
        }
        {
            std::lock_guard<std::mutex> g(calls.m);
            calls.calls.clear();
        }
        fifoObject *queue = newfifoObject();
        backupPrivObject_t *obj = baNewBackupObj(session, Calls::callback, &calls, nullptr, nullptr);
        EXPECT_NE(nullptr, obj);
        baSetTxnQ(obj, queue);
        fileSpec_t *spec = fmNewFileSpec("/tmp", dir.substr(4).c_str(), "");
        fmSetfsID(spec, 7);
        spec->bIsFSCaseSensitive = 1;
        backupSpec request = baInitDefaultSpec(spec, BACK_TYPE_INCREMENTAL);
        request.entireFs = 1;
        request.subdirs = 1;
        request.queryScope = 1;
        request.diskCacheMethod = 1;
        snprintf(request.diskCacheLoc, sizeof request.diskCacheLoc, "%s", c.location.c_str());
        EXPECT_EQ(c.rc, baIncremental(obj, &request));
        size_t queued = 0;
        while (queue->fifoQreturnNumEntries(queue) > 0) {
            void *item = nullptr;
            if (queue->fifoQget(queue, &item) != 0)
                break;
            auto *t = static_cast<txnSpec_t *>(item);
            queued += t->numItems;
            int sent = tlSend(consumer, t, nullptr);
            EXPECT_TRUE(sent == 0 || sent == 140) << sent;
            txns.push_back(t);
        }
        baDeleteBackupObj(obj);
        deletefifoObject(queue);
        fmDeleteFileSpec(spec);
        std::vector<int> failed;
        for (const auto &f : calls.of(TXN_CB_FAILED))
            failed.push_back(f.rc);
        if (!c.failed.empty() && c.failed[0] == -1) {
            EXPECT_EQ(1u, failed.size()) << ::testing::PrintToString(failed);
            EXPECT_TRUE(!failed.empty() && failed[0] != 0) << "the cache's own code";
        } else {
            EXPECT_EQ(c.failed, failed);
        }
        if (c.blockMigrated) {
            EXPECT_EQ(0u, queued) << "no object examined: the new file is not sent";
            EXPECT_EQ(0, sh("rmdir '" + blocked + "' && ! ls -A '" + cacheDir +
                            "/.ZimCacheDir' | grep -q ."))
                << "the disk cache opened before it is deleted";
        } else if (c.failed.empty()) {
            EXPECT_GT(queued, 0u) << "the first backup of the tree";
        } else {
            // Without a cache the walk compares with the server's view in
            // memory: the tree backed up by the first case is unchanged.
            EXPECT_EQ(0u, queued);
        }
    }
    session->options = nullptr;
}

} // namespace
