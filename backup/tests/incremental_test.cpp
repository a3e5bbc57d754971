// The incremental walk: the decision for an object on both sides, and the
// walk of a real tree against an inventory in each of the three ways the
// server's view can be held.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "backup/incremental.h"
#include "fileio/file_attrib.h"
#include "fileio/file_spec.h"
#include "foundation/memory_pools.h"
#include "messages/trace.h"
#include "options/policy.h"

namespace {

// The two flags are globals that outlive a test, so the destructor clears them on every way out of
// the scope, an early return from a failed ASSERT included. Without it a flag set here would
// change the decisions of tests that run later.
struct FlagGuard {
    ~FlagGuard() {
        TEST_FULLINCR.set = 0;
        TEST_DISABLEATTRIBUPDATE.set = 0;
    }
};

TEST(IncrDecision, TheTableOfDaysFrequencyModeAnswerAndPattern) {
    FlagGuard guard;
    // The rows are filled by position, so a new field has to be added in the same place in every
    // row. An answer of 1 means changed, 0 unchanged and -1 that only attributes differ. Frequency
    // holds an object back only while days is smaller: 2 of 7 skips a changed object, 7 of 7 sends
    // it.
    struct Case {
        const char *what;
        int answer;
        unsigned days, frequency;
        uint8_t mode;
        bool pattern, group, fullIncr, disableUpd;
        unsigned migr;
        // expected
        bool send, attribs, check, skip;
    } cases[] = {
        {"changed, frequency passed", 1, 5, 0, 1, true, false, false, false, 0, true, false, false, false},
        {"unchanged, modified mode", 0, 5, 0, 1, true, false, false, false, 0, false, false, true, false},
        {"unchanged, absolute mode", 0, 5, 0, 2, true, false, false, false, 0, true, false, false, false},
        {"unchanged, FULLINCR", 0, 5, 0, 1, true, false, true, false, 0, true, false, false, false},
        {"attributes only", -1, 5, 0, 1, true, false, false, false, 0, false, true, true, false},
        {"attributes only, DISABLEATTRIBUPDATE", -1, 5, 0, 1, true, false, false, true, 0, true, false, false, false},
        {"attributes only, group member", -1, 5, 0, 1, true, true, false, false, 0, true, false, false, false},
        {"changed, pattern fails", 1, 5, 0, 1, false, false, false, false, 0, false, false, true, false},
        {"attributes only, pattern fails", -1, 5, 0, 1, false, false, false, false, 0, false, false, true, false},
        {"changed, frequency not passed", 1, 2, 7, 1, true, false, false, false, 0, false, false, false, true},
        {"unchanged, frequency not passed", 0, 2, 7, 1, true, false, false, false, 0, false, false, true, false},
        {"unchanged absolute, frequency not passed", 0, 2, 7, 2, true, false, false, false, 0, false, false, false, true},
        {"frequency exactly reached", 1, 7, 7, 1, true, false, false, false, 0, true, false, false, false},
        {"unchanged, server copy migrated", 0, 5, 0, 1, true, false, false, false, 2, false, false, false, false},
        {"unchanged, server copy premigrated", 0, 5, 0, 1, true, false, false, false, 1, false, false, false, false},
        {"attributes only, server copy migrated", -1, 5, 0, 1, true, false, false, false, 2, false, true, true, false},
        {"unchanged, group member", 0, 5, 0, 1, true, true, false, false, 0, false, false, false, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        TEST_FULLINCR.set = c.fullIncr;
        TEST_DISABLEATTRIBUPDATE.set = c.disableUpd;
        incrDecisionIn in;
        in.answer = c.answer;
        in.days = c.days;
        in.frequency = c.frequency;
        in.copyMode = c.mode;
        in.patternPasses = c.pattern;
        in.groupMember = c.group;
        in.migrState = c.migr;
        // Equal class numbers on both sides keep rebinding out of every row; it is tested on its
        // own further down.
        in.serverMcNum = in.localMcNum = 3;
        incrDecisionOut out = incrDecide(in);
        EXPECT_EQ(c.send, out.send);
        EXPECT_EQ(c.attribs, out.queueAttribs);
        EXPECT_EQ(c.check, out.checkUpdate);
        EXPECT_EQ(c.skip, out.frequencySkip);
        EXPECT_FALSE(out.rebind) << "same class";
    }
    TEST_FULLINCR.set = TEST_DISABLEATTRIBUPDATE.set = 0;
    // Object types 6, 8 and 9 always go in full.
    for (unsigned t : {6u, 8u, 9u}) {
        // The answer is "unchanged", so a send here is not owed to a change in the object.
        incrDecisionIn in;
        in.answer = 0;
        in.specObjType = t;
        EXPECT_TRUE(incrDecide(in).send) << t;
    }
    // Another class: rebind, except in a group, or when the pattern fails,
    // or after a send.
    incrDecisionIn in;
    // One input is altered step by step from here. Each condition is put back before the next is
    // tried, so that every missing rebind has a single cause.
    in.serverMcNum = 2;
    in.localMcNum = 3;
    EXPECT_TRUE(incrDecide(in).rebind);
    in.groupMember = true;
    EXPECT_FALSE(incrDecide(in).rebind);
    in.groupMember = false;
    in.patternPasses = false;
    EXPECT_FALSE(incrDecide(in).rebind);
    in.patternPasses = true;
    in.answer = 1;
    EXPECT_TRUE(incrDecide(in).send);
    EXPECT_FALSE(incrDecide(in).rebind);
}

// Every call of the walk, as text.
class Recorder : public incrSink {
public:
    // A null server attribute means the server holds no version of the object, and that alone
    // separates "new" from "send".
    int sendObject(const std::string &path, const Attrib &, const Attrib *server) override {
        log.push_back((server ? "send " : "new ") + rel(path));
        return 0;
    }
    // Any kind other than INCR_KIND_EXPIRE is logged as "attribs".
    int queueObject(int kind, const std::string &path, const Attrib &, uint64_t) override {
        log.push_back((kind == INCR_KIND_EXPIRE ? "expire " : "attribs ") + rel(path));
        return 0;
    }
    // The answer is "skipped" rather than 0. The walk must take that as normal: the tests below
    // expect return code 0 and no "failed" line although many objects are checked.
    int updateAttribs(const std::string &path, const Attrib &, const Attrib &) override {
        log.push_back("check " + rel(path));
        return INCR_RC_SKIPPED;
    }
    int rebind(const std::string &path, const Attrib &, uint32_t mc) override {
        log.push_back("rebind " + rel(path) + " " + std::to_string(mc));
        return 0;
    }
    // A failure without a path leaves two spaces after "failed", as in "failed  703 uncounted";
    // the expected strings below rely on that.
    void failed(const std::string &path, int rc, int counted) override {
        log.push_back("failed " + rel(path) + " " + std::to_string(rc) + (counted ? "" : " uncounted"));
    }
    void functionRc(int rc) override { log.push_back("function rc " + std::to_string(rc)); }
    // Cuts the tree's top off by prefix. As top has no trailing slash, the rest keeps its leading
    // one: with top "/tmp/x/fs", "/tmp/x/fs/a/f2" becomes "/a/f2". A path that does not start with
    // top comes back whole.
    std::string rel(const std::string &p) const {
        return p.compare(0, top.size(), top) == 0 ? p.substr(top.size()) : p;
    }
    // Sorts a copy, so log keeps the order of the calls for the tests that look at order.
    std::vector<std::string> sorted() const {
        std::vector<std::string> s = log;
        std::sort(s.begin(), s.end());
        return s;
    }
    std::string top;
    std::vector<std::string> log;
};

// An inventory taken from a tree as it was at the last backup.
class Snapshot : public incrInventory {
public:
    int directories(const std::string &, std::vector<incrServerObject> *out) override {
        for (const incrServerObject &o : objects)
            if (o.isDir)
                out->push_back(o);
        ++dirQueries;
        return 0;
    }
    // An empty dir asks for every file at once; otherwise only files directly in dir are given, so
    // "/a/b/f3" is found under "/a/b" and not under "/a". The call counter lets a test tell one
    // big load from a load per directory.
    int files(const std::string &, const std::string &dir, std::vector<incrServerObject> *out) override {
        for (const incrServerObject &o : objects) {
            if (o.isDir)
                continue;
            std::string parent = o.path.substr(0, o.path.find_last_of('/'));
            if (dir.empty() || parent == dir)
                out->push_back(o);
        }
        ++fileQueries;
        return 0;
    }
    std::vector<incrServerObject> objects;
    int dirQueries = 0, fileQueries = 0;
};

// Reads an object's attributes from disk. The path is split at its last slash and the slash stays
// with the name: "/t/a/f2" gives "/t/a" and "/f2". The check is an EXPECT because ASSERT cannot be
// used in a function that returns a value.
Attrib attribOf(const std::string &path) {
    Attrib a;
    size_t cut = path.find_last_of('/');
    fileSpec_t *spec = fmNewFileSpec(path.substr(0, cut).c_str(), "", path.substr(cut).c_str());
    EXPECT_EQ(0, fioGetAttrib(spec, &a, 0)) << path;
    fmDeleteFileSpec(spec);
    return a;
}

int sh(const std::string &cmd) {
    return system(cmd.c_str());
}

// Each test gets its own scratch tree. The usual order is to build the tree, call backUp() to
// record it as the server's view, change the tree, then walk and compare the recorder's lines with
// the changes made.
class IncrWalk : public ::testing::Test {
protected:
    void SetUp() override {
        mpPoolInit();
        // mkdtemp writes the final name into its argument, so this has to be a writable array.
        char tmpl[] = "/tmp/vudincrXXXXXX";
        ASSERT_NE(nullptr, mkdtemp(tmpl));
        scratch_ = tmpl;
        top_ = scratch_ + "/fs";
        cacheDir_ = scratch_ + "/cache";
        // The cache directory lies beside the tree and not in it, otherwise the walk would meet
        // the cache's own files as new objects.
        ASSERT_EQ(0, sh("mkdir -p '" + top_ + "' '" + cacheDir_ + "'"));
        cg_.bacgNum = 1;
        // With frequency 0 no object is held back for its age, and the modified mode makes an
        // unchanged object a check instead of a send.
        cg_.bafrequency = 0;
        cg_.bacopyMode = INCR_MODE_MODIFIED;
        mc_.baCG = &cg_;
        // The same number is given to the inventory's objects in backUp(), so an ordinary walk
        // finds no change of class and rebinds nothing.
        mc_.mcNum = 7;
        recorder_.top = top_;
        dateLocal(&now_);
    }
    void TearDown() override { sh("rm -rf '" + scratch_ + "'"); }

    // The inventory of every object below top as it is now.
    void backUp() {
        inventory_.objects.clear();
        // The top itself is left out by -mindepth 1. find prints names such as "./a/f2", one to a
        // line, so test names must not contain a newline.
        FILE *f = popen(("cd '" + top_ + "' && find . -mindepth 1").c_str(), "r");
        char line[4096];
        while (fgets(line, sizeof line, f) != nullptr) {
            line[strcspn(line, "\n")] = 0;
            incrServerObject o;
            // Skipping the dot turns "./a/f2" into "/a/f2", ready to be put behind top_.
            o.path = top_ + (line + 1);
            o.attrib = attribOf(o.path);
            // A symbolic link is recorded as a file even if it points to a directory.
            o.isDir = fioObjType(&o.attrib) == ATTRIB_KIND_DIR && !fioIsSymlinkAttrib(&o.attrib);
            // Class and insert date belong to the server's side, so they are filled in after the
            // attributes are read from disk.
            o.attrib.mcNum = 7;
            o.attrib.insDate = now_;
            // Taken before the object is added, so ids run from 1 and 0 is not used.
            o.objId = inventory_.objects.size() + 1;
            inventory_.objects.push_back(o);
        }
        pclose(f);
    }

    // Runs one walk and returns its lines sorted, because the views may reach the same decisions
    // in a different order. The log starts empty each time, but the inventory's query counters run
    // on, so tests compare differences. Without rcOut the walk must return 0.
    std::vector<std::string> walk(int scope, bool cache, const char *user = "root",
                                  int *rcOut = nullptr) {
        recorder_.log.clear();
        incrRequest req;
        req.top = top_;
        req.queryScope = scope;
        req.diskCache = cache;
        req.diskCacheLoc = cacheDir_;
        req.sessionUser = user;
        req.serverDate = now_;
        req.policy.boundClass = &mc_;
        req.inventory = &inventory_;
        req.sink = &recorder_;
        int rc = baIncrementalWalk(req);
        if (rcOut)
            *rcOut = rc;
        else
            EXPECT_EQ(0, rc);
        return recorder_.sorted();
    }

    std::string scratch_, top_, cacheDir_;
    baCopyGroup cg_{};
    S_mclass mc_{};
    nfDate now_{};
    Snapshot inventory_;
    Recorder recorder_;
};

TEST_F(IncrWalk, TheThreeViewsOfTheServerDecideTheSame) {
    // The old date makes sure that rewriting f1 gives it another modification time, even when the
    // test runs within one clock tick.
    ASSERT_EQ(0, sh("cd '" + top_ + "' && mkdir -p a/b c d/e && echo 1 >f1 && echo 2 >a/f2 && "
                    "echo 3 >a/b/f3 && echo 4 >c/f4 && echo 5 >c/f5 && echo 6 >d/e/f6 && "
                    "echo 7 >f7 && touch -d '2020-01-01' f1 a/f2 c/f4 f7"));
    backUp();
    // Each change has its own expected line: f1 is sent, a/f2 has only its mode changed and so
    // gets "attribs" as well as "check", c/f5 and the three objects of d are expired, and n with
    // its file is new. Directory c stays a plain check although removing f5 altered its time.
    ASSERT_EQ(0, sh("cd '" + top_ + "' && echo changed >f1 && chmod 600 a/f2 && rm c/f5 && "
                    "rm -r d && mkdir n && echo new >n/g"));
    // Kept in string order, since walk() returns sorted lines.
    std::vector<std::string> expected = {
        "attribs /a/f2", "check /a", "check /a/b", "check /a/b/f3", "check /a/f2", "check /c",
        "check /c/f4",   "check /f7", "expire /c/f5", "expire /d", "expire /d/e", "expire /d/e/f6",
        "new /n",        "new /n/g", "send /f1",
    };
    EXPECT_EQ(expected, walk(1, false)) << "memory-efficient mode 1";
    int loadsBefore = inventory_.fileQueries;
    EXPECT_EQ(expected, walk(2, false)) << "memory-efficient mode 2";
    EXPECT_GT(inventory_.fileQueries - loadsBefore, 3) << "mode 2 loads files per directory";
    EXPECT_EQ(expected, walk(1, true)) << "disk cache";
    EXPECT_EQ(0, sh("test -z \"$(find '" + cacheDir_ + "' -name '*.zimDB')\"")) << "the cache is deleted";

    // In mode 1 the deleted directory's objects go deepest first, each
    // member before its directory.
    walk(1, false);
    // Gives a line's place in the latest log. A line that is not there would give the log's size;
    // the comparisons of whole lists above have already shown that all of them occur.
    auto at = [&](const std::string &s) {
        return std::find(recorder_.log.begin(), recorder_.log.end(), s) - recorder_.log.begin();
    };
    EXPECT_LT(at("expire /d/e/f6"), at("expire /d/e"));
    EXPECT_LT(at("expire /d/e"), at("expire /d"));
    // Directories of a level before its files, files before the descent.
    EXPECT_LT(at("check /a"), at("send /f1"));
    EXPECT_LT(at("send /f1"), at("check /a/f2"));

    // With the disk cache the server-only objects are expired after the walk.
    walk(1, true);
    EXPECT_GT(at("expire /c/f5"), at("new /n/g"));
}

TEST_F(IncrWalk, TheDiskCacheForAUserWhoIsNotRootIsTurnedOffWith703) {
    ASSERT_EQ(0, sh("cd '" + top_ + "' && echo 1 >f && echo 2 >gone"));
    backUp();
    ASSERT_EQ(0, sh("rm '" + top_ + "/gone'"));
    // The plain walk serves as the baseline: the walk as another user must decide exactly the same
    // and add one line.
    std::vector<std::string> plain = walk(1, false);
    std::vector<std::string> asUser = walk(1, true, "alice");
    std::vector<std::string> expected = plain;
    // The path is empty, hence the two spaces. The failure is not counted, and walk() still
    // expects return code 0.
    expected.push_back("failed  703 uncounted");
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(expected, asUser);
    // Stricter than looking for cache files by name: the directory must hold nothing at all,
    // hidden files included.
    EXPECT_EQ(0, sh("test -z \"$(ls -A '" + cacheDir_ + "')\"")) << "no cache was made";
}

// A disk cache that cannot be opened is reported, counted and becomes the
// function's code; the walk then decides from the server's view loaded per
// directory, as the other views decide: nothing unchanged is sent again and
// what was deleted is expired.
TEST_F(IncrWalk, ADiskCacheThatCannotBeOpenedFallsBackToTheServersViewInMemory) {
    ASSERT_EQ(0, sh("cd '" + top_ + "' && mkdir d && echo 1 >f && echo 2 >d/g && echo 3 >gone && "
                    "touch -d '2020-01-01' f d/g gone"));
    backUp();
    ASSERT_EQ(0, sh("cd '" + top_ + "' && rm gone && echo changed >f"));
    std::vector<std::string> expected = walk(1, false);
    // Pins the baseline first, so that the comparison below cannot succeed on two equally wrong
    // lists. The extra parentheses keep the macro from splitting the list at its commas.
    ASSERT_EQ((std::vector<std::string>{"check /d", "check /d/g", "expire /gone", "send /f"}), expected);
    // The cache's place is a file: no cache can be made below it.
    ASSERT_EQ(0, sh("touch '" + scratch_ + "/plain'"));
    // A directory below a regular file cannot be created even by root, whom mere permissions would
    // not stop.
    cacheDir_ = scratch_ + "/plain/cache";
    const int loadsBefore = inventory_.fileQueries;
    std::vector<std::string> got = walk(1, true);
    // The four decisions plus one "failed" line and one "function rc" line make six.
    ASSERT_EQ(expected.size() + 2, got.size()) << ::testing::PrintToString(got);
    std::string failedLine, rcLine;
    std::vector<std::string> decisions;
    for (const std::string &line : got) {
        if (line.rfind("failed ", 0) == 0)
            failedLine = line;
        else if (line.rfind("function rc ", 0) == 0)
            rcLine = line;
        else
            decisions.push_back(line);
    }
    EXPECT_EQ(expected, decisions);
    ASSERT_FALSE(failedLine.empty());
    // The code's value is left open; it must only be non-zero and the same in both lines. Had the
    // failure been uncounted, the last word would be "uncounted" and the comparison of the whole
    // line would fail.
    const std::string code = failedLine.substr(failedLine.find_last_of(' ') + 1);
    EXPECT_NE("0", code);
    EXPECT_EQ("failed  " + code, failedLine) << "counted, for the file space";
    EXPECT_EQ("function rc " + code, rcLine);
    // The tree has two directories, the top and d, so loading per directory takes at least two
    // queries.
    EXPECT_GT(inventory_.fileQueries - loadsBefore, 1) << "the files loaded per directory";
}

TEST_F(IncrWalk, APathOf1024IsEnteredAndOneOf1025IsReportedWith119) {
    std::string dir = top_;
    // Stops with dir between 813 and 1013 characters long. The last name then needs 10 to 210
    // characters to reach 1024, or one more for 1025, which stays below the usual limit of 255 for
    // a single name.
    while (dir.size() + 1 + 200 < 1024 - 10)
        dir += "/" + std::string(200, 'd');
    ASSERT_EQ(0, sh("mkdir -p '" + dir + "'"));
    std::string at1024 = dir + "/" + std::string(1024 - dir.size() - 1, 'x');
    std::string at1025 = dir + "/" + std::string(1025 - dir.size() - 1, 'y');
    ASSERT_EQ(1024u, at1024.size());
    ASSERT_EQ(1025u, at1025.size());
    ASSERT_EQ(0, sh("mkdir '" + at1024 + "' '" + at1025 + "' && echo a >'" + at1024 + "/in' && echo b >'" +
                    at1025 + "/in'"));
    // Nothing was backed up, so whatever the walk reaches is logged as "new".
    walk(1, false);
    const std::vector<std::string> &log = recorder_.log;
    auto has = [&](const std::string &s) { return std::find(log.begin(), log.end(), s) != log.end(); };
    std::string r1024 = recorder_.rel(at1024), r1025 = recorder_.rel(at1025);
    EXPECT_TRUE(has("new " + r1024 + "/in")) << "entered";
    EXPECT_TRUE(has("failed " + r1025 + " 119"));
    EXPECT_TRUE(has("new " + r1025)) << "the directory itself is still an object of its parent";
    EXPECT_FALSE(has("new " + r1025 + "/in")) << "not entered";
}

TEST_F(IncrWalk, AStartingDirectoryThatCannotBeReadCountsAsAbsent) {
    ASSERT_EQ(0, sh("mkdir '" + top_ + "/base' && echo x >'" + top_ + "/file'"));
    backUp();
    // A copy of the recorded version of the directory. If the search found nothing it would stay
    // in its default state, which the assertion after the loop rules out.
    incrServerObject server;
    for (const incrServerObject &o : inventory_.objects)
        if (o.path == top_ + "/base")
            server = o;
    ASSERT_TRUE(server.isDir);
    incrRequest req;
    req.top = top_;
    req.serverDate = now_;
    req.policy.boundClass = &mc_;
    req.inventory = &inventory_;
    req.sink = &recorder_;
    // Starts at a value that is neither 0 nor 1, so the first check shows that the call has set
    // it.
    int consumed = -1;

    // Present on both sides: compared.
    EXPECT_EQ(0, incrProcBase(req, top_ + "/base", &server, &consumed));
    EXPECT_EQ(1, consumed);
    EXPECT_EQ(std::vector<std::string>{"check /base"}, recorder_.log);

    // Gone: only the server's version is handled, nothing is compared.
    recorder_.log.clear();
    ASSERT_EQ(0, rmdir((top_ + "/base").c_str()));
    EXPECT_EQ(0, incrProcBase(req, top_ + "/base", &server, &consumed));
    EXPECT_EQ(0, consumed);
    EXPECT_EQ(std::vector<std::string>{"expire /base"}, recorder_.log);
    recorder_.log.clear();
    // Absent on both sides: no call reaches the sink, and consumed is 1, unlike the 0 given when a
    // server version was expired.
    EXPECT_EQ(0, incrProcBase(req, top_ + "/base", nullptr, &consumed));
    EXPECT_EQ(1, consumed);
    EXPECT_TRUE(recorder_.log.empty());

    // Not a directory.
    EXPECT_EQ(105, incrProcBase(req, top_ + "/file", nullptr, &consumed));
}

TEST_F(IncrWalk, AClassWithoutBackupCopyGroupRebindsAndNeverExpires) {
    ASSERT_EQ(0, sh("echo 1 >'" + top_ + "/f'"));
    backUp();
    // Value-initialised, so its copy group pointer is null. The file was recorded under class 7,
    // which differs from every number used here.
    S_mclass noCg{};
    noCg.mcNum = 9;
    baCopyGroup defCg{};
    S_mclass def{};
    // As long as the default class has a copy group, it is the target of the rebind, hence 4. The
    // file is neither checked nor expired.
    def.baCG = &defCg;
    def.mcNum = 4;
    incrRequest req;
    req.top = top_;
    req.serverDate = now_;
    req.policy.boundClass = &noCg;
    req.policy.defaultClass = &def;
    req.policy.graceMcNum = 11;
    req.inventory = &inventory_;
    req.sink = &recorder_;
    EXPECT_EQ(0, baIncrementalWalk(req));
    EXPECT_EQ(std::vector<std::string>{"rebind /f 4"}, recorder_.log);
    recorder_.log.clear();
    // With no copy group in the default class either, the grace number 11 is the one left to bind
    // to.
    def.baCG = nullptr;
    EXPECT_EQ(0, baIncrementalWalk(req));
    EXPECT_EQ(std::vector<std::string>{"rebind /f 11"}, recorder_.log) << "the grace-period class";
}

} // namespace
