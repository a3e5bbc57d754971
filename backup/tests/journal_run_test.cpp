// The journal-based incremental through baRequestHandler against the test
// peer's inventory, with a fake journal daemon: a valid journal sends only
// the objects it names (not what a walk would find), an invalid or reset
// journal gives the full incremental, and the function records the file
// space's date only when the run covered the whole file space, ended well
// and left no renamed directory still queued.
#include "backup/tests/incr_request_fixture.h"

#include <atomic>
#include <chrono>
#include <map>
#include <set>
#include <thread>

#include "backup/ba_controller.h"
#include "backup/incremental.h"
#include "backup/journal_incr.h"
#include "messages/trace.h"
#include "options/option_table.h"
#include "platform/threads.h"
#include "restore/incl_excl.h"

using namespace incrtest;

namespace {

// The journal's answers from a script, then the end (or, when endless,
// heartbeats for ever).  It notes the threads its answers were read on and
// whether it was closed while an answer was being read.
class ScriptedJournal : public jnlJournal {
public:
    ScriptedJournal() = default;
    ScriptedJournal &operator=(const ScriptedJournal &o) {
        script = o.script;
        at = o.at;
        queryRc = o.queryRc;
        endless = o.endless;
        queries = o.queries;
        deleted = o.deleted;
        closed = o.closed;
        readers = o.readers;
        closedWhileReading = o.closedWhileReading;
        return *this;
    }
    int query(fileSpec_t *, int subdirs) override {
        queries.push_back(subdirs);
        return queryRc;
    }
    void next(jnlEntry *out) override {
        reading = true;
        readers.insert(std::this_thread::get_id());
        if (at < script.size()) {
            *out = script[at++];
        } else {
            *out = jnlEntry{};
            out->kind = endless ? journalQueryHeartbeat : noMoreEntries;
            if (endless)
                std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        reading = false;
    }
    void deleteEntry(const std::string &path, int) override { deleted.push_back(path); }
    void close() override {
        ++closed;
        closedWhileReading = closedWhileReading || reading.load();
    }

    std::vector<jnlEntry> script;
    size_t at = 0;
    int queryRc = 0;
    bool endless = false;
    std::vector<int> queries;
    std::vector<std::string> deleted;
    int closed = 0;
    std::set<std::thread::id> readers;
    bool closedWhileReading = false;
    std::atomic<bool> reading{false};
};

class StateDaemon : public jnlDaemon {
public:
    bool connected() override { return true; }
    int contact(fileSpec_t *, int, jnlFlag *s) override {
        *s = state;
        return 0;
    }
    int notify(const char *, jnlFlag notice) override {
        notices.push_back(notice);
        return 0;
    }
    jnlFlag state = journalValid;
    std::vector<jnlFlag> notices;
};

class FakeAccess : public jnlAccess {
public:
    jnlDaemon *daemon(backupPrivObject_t *) override { return &d; }
    jnlJournal *journal(backupPrivObject_t *) override { return &j; }
    StateDaemon d;
    ScriptedJournal j;
};

// A controller that only counts, per file space, the renamed directories
// still queued.
class CountingController : public ZolBackupController {
public:
    int bacChangeReturnNum(baCtype_t kind, int change, const char *fs) override {
        std::string key = kind == BAC_NUM_JBB_SPECS && fs != nullptr ? fs : std::to_string(kind);
        return counts[key] += change;
    }
    std::map<std::string, int> counts;
};

class JournalRun : public IncrRequestPeer {
protected:
    void SetUp() override {
        IncrRequestPeer::SetUp();
        // The run's query-response thread shares a queue with the test's
        // thread: the queue's locks must be real.
        psSetThreadMode(1);
        baSetJournalAccess(&access);
    }
    void TearDown() override {
        TEST_JNLDISABLEQUERYTHREAD.set = 0;
        TEST_JNLREPORTEXCLUDEDOBJS.set = 0;
        baSetJournalAccess(nullptr);
        IncrRequestPeer::TearDown();
    }
    // An incremental of the whole scratch directory that the journal may
    // serve.
    int runIncremental(bool entire = true, ZolBackupController *controller = nullptr) {
        return runRequest(wholeDir(), BACK_TYPE_INCREMENTAL, [&](backupSpec &r, backupPrivObject_t *) {
            r.entireFs = entire ? 1 : 0;
            r.dirContents = 1;
            r.subdirs = 1;
            r.controller = controller;
        });
    }
    jnlEntry entry(jnlFlag kind, const std::string &rel, int objectKind = 1) {
        jnlEntry e;
        e.kind = kind;
        e.path = rel.empty() ? rel : rel[0] == '/' ? rel : dir + "/" + rel;
        e.objectKind = objectKind;
        return e;
    }
    FakeAccess access;
};

TEST_F(JournalRun, AValidJournalSendsOnlyWhatItNamesOtherwiseTheFullIncremental) {
    ASSERT_EQ(0, sh("cd '" + dir + "' && mkdir d && for f in a b c d/e gone; do echo \"$f\" >\"$f\"; "
                    "done && touch -d '2020-01-02 03:04:05' a b c d/e gone"));
    // The first backup: the journal is not valid yet, so the run is a full
    // incremental, and the daemon hears that the initial backup starts.
    access.d.state = journalInvalidActive;
    ASSERT_EQ(0, runIncremental());
    EXPECT_TRUE(access.j.queries.empty()) << "no journal query";
    EXPECT_EQ(std::vector<jnlFlag>{startingInitialBackup}, access.d.notices);
    EXPECT_EQ(6u, takeQueued().size()) << "a b c d d/e gone";
    EXPECT_EQ(1u, dateUpdates());

    // Changes: a and c rewritten, gone removed, n created; the journal
    // names a, n and gone only.  The journal's word is taken: c is not
    // looked at.
    ASSERT_EQ(0, sh("cd '" + dir + "' && echo aa >a && echo cc >c && rm gone && echo n >n"));
    access.d.state = journalValid;
    access.j.script = {entry(journalQueryInProgress, ""), entry(backupFileorDir, "a"),
                       entry(backupFileorDir, "n"), entry(expireObject, "gone"),
                       entry(journalQueryResults, "")};
    ASSERT_EQ(0, runIncremental());
    EXPECT_EQ(std::vector<int>{1}, access.j.queries) << "the query covers sub-directories";
    EXPECT_EQ(1, access.j.closed);
    EXPECT_EQ((std::vector<Item>{{1, "a"}, {1, "n"}, {5, "gone"}}), takeQueued());
    EXPECT_EQ(1u, count("BackDel"));
    EXPECT_EQ(2u, dateUpdates()) << "the whole file space, ended well: the date";
    EXPECT_TRUE(failures().empty());

    // A journal that must be reset (the file space failed the integrity
    // check): the full incremental finds c; gone was expired already.
    access.j = ScriptedJournal{};
    access.d.notices.clear();
    integrityFailure = 2;
    ASSERT_EQ(0, runIncremental());
    integrityFailure = 0;
    EXPECT_TRUE(access.j.queries.empty());
    EXPECT_EQ(std::vector<jnlFlag>{resetJournal}, access.d.notices);
    EXPECT_EQ((std::vector<Item>{{1, "c"}}), takeQueued());
}

// The decision as the request handler takes it says why a request is not
// served from the journal.
TEST_F(JournalRun, TheDecisionSaysWhy) {
    backupPrivObject_t *obj = baNewBackupObj(session, Calls::callback, &calls, nullptr, nullptr);
    ASSERT_NE(nullptr, obj);
    struct Case {
        jnlFlag state;
        int integrity;
        bool eligible;
        int journaled;
        const char *why;
    } cases[] = {
        {journalValid, 0, true, 1, "journal valid"},
        {journalInvalidActive, 0, true, 0, "full incremental"},
        {journalValid, 3, true, 0, "integrity"},
        {journalValid, 0, false, 0, "not a request the journal can serve"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.why);
        access.d.state = c.state;
        backupSpec r = baInitDefaultSpec(wholeDir(), BACK_TYPE_INCREMENTAL);
        r.entireFs = 1;
        r.integrityRc = c.integrity;
        std::string why = baJournalDecide(obj, &r, c.eligible);
        EXPECT_EQ(c.journaled, r.journaled);
        EXPECT_NE(std::string::npos, why.find(c.why)) << why;
    }
    baDeleteBackupObj(obj);
}

// The journal's other answers, each on a tree already backed up.
TEST_F(JournalRun, TheAnswersOfTheJournal) {
    ASSERT_EQ(0, sh("cd '" + dir + "' && echo a >a && echo b >b && touch -d '2020-01-02 03:04:05' a b"));
    access.d.state = journalInActive;
    ASSERT_EQ(0, runIncremental());
    EXPECT_EQ(2u, takeQueued().size());
    ASSERT_EQ(0, sh("cd '" + dir + "' && echo aa >a && echo bb >b"));
    access.d.state = journalValid;
    size_t dates = dateUpdates();
    struct Case {
        const char *what;
        std::vector<jnlEntry> script;
        int queryRc;
        bool entire;
        std::vector<Item> queued;
        std::vector<std::string> deleted; // journal entries deleted, relative
        bool date;
    } cases[] = {
        {"the query cannot start: the full incremental instead",
         {entry(backupFileorDir, "a")}, -1, true, {{1, "a"}, {1, "b"}}, {}, true},
        {"an object gone since it was journaled is expired, its entry deleted",
         {entry(backupFileorDir, "vanished")}, 0, true, {{5, "vanished"}}, {"vanished"}, true},
        {"an entry of another file space is skipped and deleted",
         {entry(backupFileorDir, "/elsewhere/x")}, 0, true, {}, {"/elsewhere/x"}, true},
        {"a read error of the journal throws the run away: no date",
         {entry(backupFileorDir, "a"), entry(journalReadError, "")}, 0, true, {}, {}, false},
        {"a query failure ends the run, what came before goes",
         {entry(backupFileorDir, "a"), entry(journalQueryFailure, "")}, 0, true, {{1, "a"}}, {}, true},
        {"part of the file space: no date", {entry(attribChange, "b")}, 0, false, {{1, "b"}}, {}, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        access.j = ScriptedJournal{};
        access.j.script = c.script;
        access.j.queryRc = c.queryRc;
        ASSERT_EQ(0, runIncremental(c.entire));
        EXPECT_EQ(c.queued, takeQueued());
        std::vector<std::string> deleted;
        for (const std::string &p : access.j.deleted)
            deleted.push_back(p.compare(0, dir.size() + 1, dir + "/") == 0 ? p.substr(dir.size() + 1) : p);
        EXPECT_EQ(c.deleted, deleted);
        EXPECT_EQ(dates + (c.date ? 1 : 0), dateUpdates());
        dates = dateUpdates();
        failures();
    }
}

// Objects in a directory that EXCLUDE.DIR excludes, and files that EXCLUDE
// excludes, are not backed up whatever the journal says of them; their
// journal entries are deleted.  Test flag JNLREPORTEXCLUDEDOBJS reports
// each as a failed object with 185.
TEST_F(JournalRun, ObjectsOfAnExcludedDirectoryAreLeftOut) {
    ASSERT_EQ(0, sh("cd '" + dir + "' && mkdir -p skip/deep keep && echo s >skip/deep/s && echo k >keep/k && "
                    "echo t >keep/k.tmp"));
    options->optSetValidMode(OPT_MODE_SYSTEM_FILE);
    options->inclExcl->currentSource = 0;
    char excludeDir[] = "EXCLUDE.DIR";
    ASSERT_EQ(0, options->optValidateOption((dir + "/skip").c_str(), excludeDir, 7, 1, OPT_SRC_FILE));
    char exclude[] = "EXCLUDE";
    ASSERT_EQ(0, options->optValidateOption((dir + "/keep/*.tmp").c_str(), exclude, 7, 1, OPT_SRC_FILE));
    session->policy->psqPolicyObjectUpdate(session->policy, options);
    access.d.state = journalValid;
    for (int report : {0, 1}) {
        SCOPED_TRACE(report ? "reported" : "quietly");
        TEST_JNLREPORTEXCLUDEDOBJS.set = report;
        access.j = ScriptedJournal{};
        access.j.script = {entry(backupFileorDir, "skip/deep/s"), entry(backupFileorDir, "skip", 2),
                           entry(backupFileorDir, "keep/k.tmp"), entry(backupFileorDir, "keep/k")};
        ASSERT_EQ(0, runIncremental());
        // The first run sends the missing parent too; the second finds it
        // on the server.
        std::vector<Item> queued = {{1, "keep/k"}};
        if (report == 0)
            queued.push_back({2, "keep"});
        EXPECT_EQ(queued, takeQueued());
        std::vector<std::string> deleted = {dir + "/skip/deep/s", dir + "/skip", dir + "/keep/k.tmp"};
        EXPECT_EQ(deleted, access.j.deleted);
        EXPECT_EQ(report ? std::vector<int>({185, 185, 185}) : std::vector<int>(), failures());
    }
}

// The journal's answers are read on a query-response thread of their own
// unless test flag JNLDISABLEQUERYTHREAD is on; either way the run does the
// same.  A run that ends before the journal does stops the thread before
// the query is closed, even when the journal would answer for ever.
TEST_F(JournalRun, TheAnswersAreReadOnAThreadOfTheirOwn) {
    ASSERT_EQ(0, sh("cd '" + dir + "' && mkdir d && for f in a b d/c; do echo \"$f\" >\"$f\"; done"));
    // The server has d from a first backup, so no run sends it as a
    // missing parent.
    access.d.state = journalInActive;
    ASSERT_EQ(0, runIncremental());
    EXPECT_EQ(4u, takeQueued().size());
    access.d.state = journalValid;
    std::vector<jnlEntry> many;
    for (int i = 0; i < 500; ++i) {
        many.push_back(entry(journalQueryHeartbeat, ""));
        many.push_back(entry(backupFileorDir, i % 2 ? "a" : "d/c"));
    }
    many.push_back(entry(expireObject, "gone"));
    many.push_back(entry(backupFileorDir, "b"));
    struct Case {
        const char *what;
        bool thread;
        std::vector<jnlEntry> script;
        bool endless;
        std::vector<Item> queued;
    } cases[] = {
        {"read on the thread", true, many, false, {}},
        {"read in turn", false, many, false, {}},
        {"a renamed directory without a controller ends the run early", true,
         {entry(backupFileorDir, "a"), entry(renameDirNewName, "d", 2)}, true, {}},
        {"... also without the thread", false,
         {entry(backupFileorDir, "a"), entry(renameDirNewName, "d", 2)}, true, {}},
    };
    std::vector<Item> expected;
    for (int i = 0; i < 500; ++i)
        expected.push_back({1, i % 2 ? "a" : "d/c"});
    expected.push_back({1, "b"});
    expected.push_back({5, "gone"});
    std::sort(expected.begin(), expected.end());
    cases[0].queued = cases[1].queued = expected;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        TEST_JNLDISABLEQUERYTHREAD.set = c.thread ? 0 : 1;
        access.j = ScriptedJournal{};
        access.j.script = c.script;
        access.j.endless = c.endless;
        runIncremental();
        EXPECT_EQ(c.queued, takeQueued());
        EXPECT_EQ(1, access.j.closed);
        EXPECT_FALSE(access.j.closedWhileReading);
        ASSERT_EQ(1u, access.j.readers.size());
        EXPECT_EQ(c.thread, *access.j.readers.begin() != std::this_thread::get_id());
        failures();
    }
}

// While renamed directories of the file space are still queued the run
// records no date; the last of them, once processed, records it.
TEST_F(JournalRun, TheDateWaitsForTheLastRenamedDirectory) {
    ASSERT_EQ(0, sh("cd '" + dir + "' && mkdir old && echo x >old/x && echo a >a"));
    access.d.state = journalInActive;
    ASSERT_EQ(0, runIncremental());
    EXPECT_EQ(3u, takeQueued().size()) << "old old/x a";
    const size_t dates = dateUpdates();

    // The rename: old became new.  One sub-request is still queued (the
    // controller counts it) when the run ends.
    ASSERT_EQ(0, sh("cd '" + dir + "' && mv old new"));
    CountingController controller;
    controller.counts["/tmp"] = 1;
    access.d.state = journalValid;
    access.j = ScriptedJournal{};
    ASSERT_EQ(0, runIncremental(true, &controller));
    EXPECT_EQ(dates, dateUpdates()) << "a sub-request is still queued";

    // The two sub-requests as the run makes them, processed in turn: the
    // old name expires what the server holds there, the new name is backed
    // up with everything below it, and the last one records the date.
    backupSpec whole = baInitDefaultSpec(wholeDir(), BACK_TYPE_INCREMENTAL);
    whole.entireFs = 1;
    whole.jnlWholeFs = 1;
    backupSpec oldSub{}, newSub{};
    ASSERT_EQ(0, baJournalSubRequest(whole, entry(renameDirOldName, "old", 2), &oldSub));
    ASSERT_EQ(0, baJournalSubRequest(whole, entry(renameDirNewName, "new", 2), &newSub));
    specs.push_back(oldSub.fileSpec);
    specs.push_back(newSub.fileSpec);
    controller.counts["/tmp"] = 2;
    for (backupSpec *sub : {&oldSub, &newSub}) {
        ASSERT_EQ(0, runRequest(sub->fileSpec, BACK_TYPE_INCREMENTAL, [&](backupSpec &r, backupPrivObject_t *) {
            r = *sub;
            r.serverTable = &table.table;
            r.controller = &controller;
        }));
    }
    EXPECT_EQ(0, controller.counts["/tmp"]);
    EXPECT_EQ((std::vector<Item>{{1, "new/x"}, {2, "new"}, {5, "old"}, {5, "old/x"}}), takeQueued());
    EXPECT_EQ(dates + 1, dateUpdates()) << "recorded by the last sub-request only";
}

// The sub-requests of a renamed directory.
TEST(JournalSubRequest, ARenamedDirectoryGivesTwoRequestsForEverythingBelowIt) {
    fileSpec_t *spec = fmNewFileSpec("/srv", "/data", "");
    fmSetfsID(spec, 9);
    backupSpec request = baInitDefaultSpec(spec, BACK_TYPE_INCREMENTAL);
    request.entireFs = 1;
    request.journaled = 1;
    request.processRoot = 1;
    struct Case {
        jnlFlag kind;
        bool mountPoint;
        uint32_t objType;
        int32_t all;
    } cases[] = {
        {renameDirOldName, false, JNL_OBJTYPE_OLD_NAME, 1},
        {renameDirNewName, false, 2, 1},
        {renameDirNewName, true, 2, 0},
    };
    for (const Case &c : cases) {
        jnlEntry e;
        e.kind = c.kind;
        e.path = "/srv/data/d";
        e.mountPoint = c.mountPoint;
        backupSpec sub{};
        ASSERT_EQ(0, baJournalSubRequest(request, e, &sub));
        EXPECT_EQ(c.objType, sub.objType);
        EXPECT_EQ(1, sub.jnlRenDirSpec);
        EXPECT_EQ(0, sub.journaled);
        EXPECT_EQ(0, sub.entireFs);
        EXPECT_EQ(0, sub.processRoot);
        EXPECT_EQ(c.all, sub.subdirs);
        EXPECT_EQ(c.all, sub.dirContents);
        EXPECT_EQ(c.all, sub.dirSpec);
        EXPECT_STREQ("/srv/data/d/*", fmGetFullName(sub.fileSpec));
        EXPECT_EQ(9u, sub.fileSpec->fsID);
        EXPECT_NE(spec, sub.fileSpec);
        fmDeleteFileSpec(sub.fileSpec);
    }
    fmDeleteFileSpec(spec);
}

} // namespace
