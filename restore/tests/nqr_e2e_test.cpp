// The no-query restore against the storage-server test peer over loopback
// TCP with a signed-on session: the request the peer reads, the decisions of
// the request loop (abort at the start, the failure round of a multi-session
// restore with its single reopen, a reopen that fails), and whole trees
// restored through a connection that breaks in the middle.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "fileio/file_spec.h"
#include "platform/threads.h"
#include "restore/nqr_restore.h"
#include "restore/rest_mt_controller.h"
#include "restore/restore_globals.h"
#include "restore/restore_obj.h"
#include "restore/restore_spec.h"
#include "restore/tests/nqr_stream_fixture.h"
#include "restore/tests/restore_peer_fixture.h"
#include "session/logon.h"
#include "session/tests/logon_fixture.h"
#include "testing/peer/peer_nqr.h"
#include "testing/peer/verb_test_peer.h"
#include "verbs/restore_query_verbs.h"
#include "verbs/verb_table.h"

namespace {

using resttest::CallbackLog;
using resttest::recordingCallback;

const vudpeer::Bytes kMinusInfinity = [] {
    nfDate d;
    dateSetMinusInfinite(&d);
    const uint8_t *p = reinterpret_cast<const uint8_t *>(&d);
    return vudpeer::Bytes(p, p + 7);
}();

class NqrPeer : public sesstest::LogonFixture {
protected:
    void SetUp() override {
        LogonFixture::SetUp();
        if (HasFatalFailure())
            return;
        // A server (not a storage agent) that takes part in LAN-free restores.
        vudpeer::setCapability(server.server.funcMap, FUNC_NQR_LAN_FREE);
        vudpeer::setCapability(server.server.funcMap, 16);
        psSetThreadMode(1);
        storeDir = streamtest::makeTempDir("nqr-store");
        ASSERT_FALSE(storeDir.empty());
        store = std::make_shared<vudpeer::PeerObjectStore>(storeDir);
        vudpeer::installObjectHandlers(peer, txn, store);
        nqr = vudpeer::installNqrHandlers(peer, store);
        session = newSession();
        sessions.push_back(session);
        ASSERT_EQ(0, Logon(session));
        rObj = new_RestoreObj(session, RP_TYPE_BACKUP, recordingCallback, &log);
        ASSERT_NE(nullptr, rObj);
        rmSetRestGlobalData(rObj, &global);
        global.replaceMode = REST_REPLACE_ALL;
        global.overwriteMode = REST_OVERWRITE_FORCE;
        spec = new_RestoreSpec(-1);
        setSource("/src", "/d", "/*");
    }
    void TearDown() override {
        if (rObj != nullptr) {
            rmSetRestGlobalData(rObj, nullptr);
            delete_RestoreObj(rObj);
        }
        if (spec != nullptr) {
            rmDestroyRestSpec(spec);
            delete_RestoreSpec(spec);
        }
        LogonFixture::TearDown();
        if (!storeDir.empty())
            streamtest::run("rm -rf '" + storeDir + "'");
    }
    void setSource(const char *fs, const char *hl, const char *ll, fileSpec_t *dest = nullptr) {
        fileSpec_t *src = fmNewFileSpec(fs, hl, ll);
        fmSetfsID(src, 1);
        ASSERT_EQ(0, rmSetFilespecs(spec, src, dest));
        fmDeleteFileSpec(src);
        spec->subdirs = 1;
        spec->preservePath = PRESERVE_COMPLETE;
    }
    std::vector<int> restarts() const {
        std::vector<int> out;
        for (const vudpeer::NqrRequest &r : nqr->requests())
            out.push_back(r.restart);
        return out;
    }
    int countRestart(int restart) const {
        int n = 0;
        for (const vudpeer::NqrRequest &r : nqr->requests())
            n += r.restart == restart;
        return n;
    }

    std::string storeDir;
    std::shared_ptr<vudpeer::PeerObjectStore> store;
    std::shared_ptr<vudpeer::PeerNqr> nqr;
    Sess_o *session = nullptr;
    RestorePrivObject_t *rObj = nullptr;
    RestoreSpec_t *spec = nullptr;
    ZolRestoreGlobalData global;
    CallbackLog log;
};

TEST_F(NqrPeer, ACallbackThatStopsAtTheStartSendsNothing) {
    log.answers[1] = RP_RC_ABORT;
    EXPECT_EQ(RP_RC_ABORT, nqrNoQryRestore(rObj, spec));
    EXPECT_TRUE(nqr->requests().empty());
    EXPECT_EQ((std::vector<int>{1}), log.codes);
}

// The first request of a restore: restart 0, the mount wait of TAPEPROMPT,
// confirms when the restore must not replace or restores only newer files,
// the options record as built, a minus-infinity time stamp.
TEST_F(NqrPeer, TheRequestCarriesTheRestoreOptions) {
    struct Case {
        int tapePrompt;
        uint8_t replace;
        int ifNewer;
        uint8_t mountWait, confirms;
    } cases[] = {
        {0, REST_REPLACE_ALL, 0, 2, 0},
        {1, REST_REPLACE_NO, 0, 1, 1},
        {0, REST_REPLACE_YES, 1, 2, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.tapePrompt << " " << int(c.replace) << " "
                                        << c.ifNewer);
        const size_t before = nqr->requests().size();
        options->tapeprompt = c.tapePrompt;
        global.replaceMode = c.replace;
        spec->ifNewer = c.ifNewer;
        spec->nqrRestart = 0;
        nqrNoQryRestore(rObj, spec);
        ASSERT_TRUE(nqr->waitForRequests(before + 1, std::chrono::seconds(5)));
        std::vector<vudpeer::NqrRequest> seen = nqr->requests();
        const vudpeer::NqrRequest &r = seen[before];
        EXPECT_EQ(0, r.restart);
        EXPECT_EQ(c.mountWait, r.mountWait);
        EXPECT_EQ(c.confirms, r.confirms);
        EXPECT_EQ(1u, r.fsID);
        EXPECT_EQ("/d/\x18", r.hl);
        EXPECT_EQ(kMinusInfinity, r.timeStamp);
        uint8_t want[NQR_OPTIONS_ROOM];
        uint16_t len = 0;
        ASSERT_EQ(0, buildOptionsInfo(rObj, spec, want, sizeof want, &len));
        EXPECT_EQ(vudpeer::Bytes(want, want + len), r.options);
    }
}

// Three sessions of one restore fail (the controller's return code is a
// communication failure): the first two leave with their own code, only
// the third reopens the session and asks again with restart 1, a
// minus-infinity time stamp and confirms; the controller's code is 0 again.
TEST_F(NqrPeer, OnlyTheLastFailingSessionReopens) {
    ZolRestoreController controller;
    controller.numLock = pkCreateMutex();
    controller.numOfConsumers = 3;
    rmSetRestCont(rObj, &controller);
    for (int i = 0; i < 3; ++i) {
        controller.forceRetCode(-50);
        spec->nqrRestart = 0;
        nqrNoQryRestore(rObj, spec);
        EXPECT_EQ(i < 2 ? -50 : 0, controller.getRetCode()) << i;
        EXPECT_EQ(i < 2 ? 1 : 2, peer.sessionsAccepted()) << i;
    }
    // Without a monitor each call ends with the end signal (restart 2).
    std::vector<vudpeer::NqrRequest> asked;
    for (const vudpeer::NqrRequest &r : nqr->requests())
        if (r.restart != NQR_DELETE)
            asked.push_back(r);
    std::vector<int> seen;
    for (const vudpeer::NqrRequest &r : asked)
        seen.push_back(r.restart);
    ASSERT_EQ((std::vector<int>{0, 0, 0, 1}), seen);
    const vudpeer::NqrRequest again = asked[3];
    EXPECT_EQ(kMinusInfinity, again.timeStamp);
    EXPECT_EQ(1, again.confirms);
    EXPECT_EQ(1, log.count(20)); // the reopen's start
    EXPECT_EQ(1, log.count(23)); // and its success

    // The round is over: the next failure of a one-session restore is the
    // last one at once.
    controller.numOfConsumers = 1;
    controller.forceRetCode(-50);
    spec->nqrRestart = 0;
    nqrNoQryRestore(rObj, spec);
    EXPECT_EQ(3, peer.sessionsAccepted());
    rmSetRestCont(rObj, nullptr);
}

// A reopen that fails ends the loop with its code (500: reopening is off),
// after one request; a controller keeps that code as its own.
TEST(NqrReopen, AReopenThatFailsEndsTheLoopWithItsCode) {
    mpPoolInit();
    psSetThreadMode(1);
    for (bool withController : {false, true}) {
        SCOPED_TRACE(withController);
        auto *options = new clientOptions(ctCLBackup, optionTable, 999, optSharedOptionTable);
        options->commrestartduration = 0;
        Sess_o *session = new_SessionObject(options, 0);
        ASSERT_NE(nullptr, session);
        VerbTestPeer link;
        session->sessSetVerbLink(&link);
        link.failNextSend(-50);
        CallbackLog log;
        RestorePrivObject_t *obj = new_RestoreObj(session, RP_TYPE_BACKUP, recordingCallback, &log);
        ZolRestoreGlobalData global;
        rmSetRestGlobalData(obj, &global);
        ZolRestoreController controller;
        controller.numLock = pkCreateMutex();
        controller.numOfConsumers = 1;
        if (withController)
            rmSetRestCont(obj, &controller);
        RestoreSpec_t *spec = new_RestoreSpec(-1);
        fileSpec_t *src = fmNewFileSpec("/src", "/d", "/*");
        fmSetfsID(src, 1);
        ASSERT_EQ(0, rmSetFilespecs(spec, src, nullptr));
        fmDeleteFileSpec(src);
        spec->subdirs = 1;

        EXPECT_EQ(500, nqrNoQryRestore(obj, spec));
        if (withController) {
            EXPECT_EQ(500, controller.getRetCode());
        }
        for (const auto &v : link.sent)
            EXPECT_NE(vc::NoQueryRestore, uint32_t(v[2]));

        rmSetRestCont(obj, nullptr);
        rmSetRestGlobalData(obj, nullptr);
        rmDestroyRestSpec(spec);
        delete_RestoreSpec(spec);
        delete_RestoreObj(obj);
        session->sessSetVerbLink(nullptr);
        delete_SessionObject(session);
        delete options;
    }
}

// ---- Whole trees ---------------------------------------------------------------------------

// Runs a program with its argument vector; its exit status, or -1.
int runChild(std::vector<std::string> args) {
    pid_t pid = fork();
    if (pid < 0)
        return -1;
    if (pid == 0) {
        std::vector<char *> argv;
        for (std::string &a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    int status = 0;
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status))
        return -1;
    return WEXITSTATUS(status);
}

// A tree of real files stored in the peer the way a backup stores it; the
// objects belong to the file space of a fresh directory, so that a restore
// without destination writes them there.
class NqrTree : public NqrPeer {
protected:
    void SetUp() override {
        NqrPeer::SetUp();
        if (HasFatalFailure())
            return;
        src = streamtest::makeTempDir("nqr-tree-src");
        dst = streamtest::makeTempDir("nqr-tree-dst");
        ASSERT_FALSE(src.empty() || dst.empty());
        rmDestroyRestSpec(spec);
        setSource(dst.c_str(), "", "/*");
    }
    void TearDown() override {
        NqrPeer::TearDown();
        if (!src.empty())
            streamtest::run("rm -rf '" + src + "' '" + dst + "'");
    }
    // Plain, empty and several-MiB files, nested directories, a symbolic
    // link to a file and a dangling one, two hard links of one file.
    void makeTree() {
        ASSERT_EQ(0, mkdir((src + "/dir1").c_str(), 0750));
        ASSERT_EQ(0, mkdir((src + "/dir1/nested").c_str(), 0700));
        streamtest::writeFile(src + "/plain", "plain text\n", 0640);
        streamtest::writeFile(src + "/empty", "", 0600);
        std::string big(3 * 1024 * 1024 + 123, '\0');
        uint32_t x = 12345;
        for (char &c : big) {
            x = x * 1103515245u + 12345u;
            c = char(x >> 24);
        }
        streamtest::writeFile(src + "/m_big", big, 0644);
        streamtest::writeFile(src + "/dir1/nested/f", "deep\n", 0604);
        streamtest::writeFile(src + "/hard1", "linked twice\n", 0640);
        ASSERT_EQ(0, link((src + "/hard1").c_str(), (src + "/dir1/hard2").c_str()));
        ASSERT_EQ(0, symlink("plain", (src + "/link").c_str()));
        ASSERT_EQ(0, symlink("../nowhere", (src + "/dir1/dangling").c_str()));
        for (const char *rel : {"/m_big", "/plain", "/dir1/nested/f", "/dir1/nested", "/dir1"})
            streamtest::run(std::string("touch -d '2021-03-04 05:06:07' '") + src + rel + "'");
        uint64_t id = 1;
        for (const char *rel : {"/dir1", "/dir1/nested", "/dir1/nested/f", "/dir1/dangling",
                                "/dir1/hard2", "/empty", "/hard1", "/link", "/m_big", "/plain"}) {
            names.push_back(rel);
            store1(id++, rel);
        }
    }
    void store1(uint64_t id, const std::string &rel) {
        size_t slash = rel.find_last_of('/');
        vudpeer::PeerObject o;
        o.kind = 'B';
        o.objId = id;
        o.id = vudpeer::copyKey('B', id);
        o.fsID = 1;
        o.hl = rel.substr(0, slash);
        o.ll = rel.substr(slash);
        o.objType = 1;
        streamtest::Spec fs(src, rel);
        Attrib a{};
        ASSERT_EQ(0, fioGetAttrib(fs, &a, 0)) << rel;
        o.objInfo = nqrtest::objInfoOf(a);
        vudpeer::Bytes data;
        struct stat st;
        ASSERT_EQ(0, lstat((src + rel).c_str(), &st));
        if (S_ISLNK(st.st_mode)) {
            char target[4096];
            ssize_t n = readlink((src + rel).c_str(), target, sizeof target);
            ASSERT_GT(n, 0);
            data.push_back(0);
            data.insert(data.end(), target, target + n);
        } else if (!S_ISREG(st.st_mode) || st.st_size != 0) {
            Attrib copy = a;
            streamtest::ReadResult r = streamtest::readStream(fs, &copy, 1, 65536);
            ASSERT_EQ(0, r.rc) << rel;
            data = resttest::storedForm(r.stream, resttest::Form::Plain);
        }
        store->put(o, &data);
    }
    // dst holds what src holds: diff as a child process, then kind, mode,
    // owner and the hard links by stat.
    void expectIdentical() {
        EXPECT_EQ(0, runChild({"diff", "-r", "--no-dereference", src, dst}));
        for (const std::string &rel : names) {
            struct stat a, b;
            ASSERT_EQ(0, lstat((src + rel).c_str(), &a)) << rel;
            ASSERT_EQ(0, lstat((dst + rel).c_str(), &b)) << rel << " not restored";
            EXPECT_EQ(a.st_mode, b.st_mode) << rel;
            EXPECT_EQ(a.st_uid, b.st_uid) << rel;
            EXPECT_EQ(a.st_gid, b.st_gid) << rel;
            if (S_ISREG(a.st_mode) && a.st_nlink == 1) {
                EXPECT_EQ(a.st_mtime, b.st_mtime) << rel;
            }
        }
        struct stat h1, h2;
        ASSERT_EQ(0, stat((dst + "/hard1").c_str(), &h1));
        ASSERT_EQ(0, stat((dst + "/dir1/hard2").c_str(), &h2));
        EXPECT_EQ(h1.st_ino, h2.st_ino);
        EXPECT_EQ(2u, h1.st_nlink);
    }
    // Every object was reported restored once.
    void expectEachRestoredOnce() {
        EXPECT_EQ(int(names.size()), log.count(3));
        EXPECT_EQ(0, log.count(4));
    }

    std::string src, dst;
    std::vector<std::string> names;
};

TEST_F(NqrTree, ATreeComesBackAsItWas) {
    makeTree();
    nqr->addSessionOffer("/dir1", 0, 2); // teaches the restart time stamp
    EXPECT_EQ(0, nqrNoQryRestore(rObj, spec));
    expectIdentical();
    expectEachRestoredOnce();
    for (const std::string &n : names)
        EXPECT_EQ(1, nqr->headersSent(n)) << n;
    // The end signal followed and the server let go of the restore.
    EXPECT_EQ((std::vector<int>{0, 2}), restarts());
    EXPECT_FALSE(nqr->holds(nqr->requests()[0].node));
    // The end signal names the server's restore by the time stamp it offered.
    const vudpeer::Bytes stamp = nqr->requests()[1].timeStamp;
    EXPECT_NE(kMinusInfinity, stamp);
    EXPECT_EQ(0, memcmp(stamp.data(), &spec->restartTimestamp, 7));
    EXPECT_EQ(1, log.count(16));
    EXPECT_EQ(1, log.count(9));
}

// The connection breaks in the middle of the large file: the session is
// reopened, the request goes again with restart 1 and confirms, the peer
// resumes at the interrupted object and the client restores it and the
// rest; nothing is restored twice.
TEST_F(NqrTree, ABrokenConnectionResumesAtTheInterruptedObject) {
    makeTree();
    nqr->addSessionOffer("/dir1", 0, 2); // a time stamp the reopen must forget
    nqr->addCut({8, 10, true});          // inside "/m_big", the ninth object
    EXPECT_EQ(0, nqrNoQryRestore(rObj, spec));
    expectIdentical();
    expectEachRestoredOnce();
    EXPECT_EQ(2, peer.sessionsAccepted());
    for (const std::string &n : names)
        EXPECT_EQ(n == "/m_big" ? 2 : 1, nqr->headersSent(n)) << n;
    EXPECT_EQ(1, nqr->dataSent("/m_big"));
    std::vector<vudpeer::NqrRequest> asked = nqr->requests();
    ASSERT_EQ(3u, asked.size());
    EXPECT_EQ(0, asked[0].restart);
    EXPECT_EQ(1, asked[1].restart);
    EXPECT_EQ(1, asked[1].confirms);
    EXPECT_EQ(kMinusInfinity, asked[1].timeStamp);
    EXPECT_EQ(2, asked[2].restart);
    // The resumed stream asked a confirm for each object; all were wanted.
    for (const auto &answer : nqr->confirmAnswers())
        EXPECT_EQ(1, answer.second) << answer.first;
}

// The connection breaks exactly between two objects, again and again: each
// restart resends the object whose header went out last, which came whole
// the time before; the client passes over it and restores from the next
// one.  Nothing is restored twice and nothing is left out.
TEST_F(NqrTree, ACutBetweenTwoObjectsRestoresNothingTwice) {
    makeTree();
    // The stream: /dir1, /dir1/dangling, /dir1/hard2, /dir1/nested,
    // /dir1/nested/f, /empty, /hard1, /link, /m_big, /plain.
    nqr->addCut({1, -1, false}); // after "/dir1"
    nqr->addCut({3, -1, false}); // "/dir1" again, ..., "/dir1/hard2" (a hard link)
    nqr->addCut({6, -1, false}); // "/dir1/hard2" again, ..., "/link" (a symbolic link)
    EXPECT_EQ(0, nqrNoQryRestore(rObj, spec));
    expectIdentical();
    expectEachRestoredOnce();
    EXPECT_EQ(4, peer.sessionsAccepted());
    for (const std::string &n : names) {
        const bool resent = n == "/dir1" || n == "/dir1/hard2" || n == "/link";
        EXPECT_EQ(resent ? 2 : 1, nqr->headersSent(n)) << n;
    }
    // The resent objects were declined when the server asked (so was
    // "/hard1", whose data the link to "/dir1/hard2" makes unnecessary).
    std::vector<std::string> declined;
    for (const auto &answer : nqr->confirmAnswers())
        if (answer.second != 1)
            declined.push_back(answer.first);
    std::sort(declined.begin(), declined.end());
    EXPECT_EQ((std::vector<std::string>{"/dir1", "/dir1/hard2", "/hard1", "/link"}), declined);
}

// The server breaks every attempt at the same object: the restore gives up
// after a bounded number of reopens instead of asking for ever.
TEST_F(NqrTree, AttemptsThatNeverGetFurtherAreBounded) {
    makeTree();
    nqr->addCut({2, 0, false});
    for (int i = 0; i < 10; ++i)
        nqr->addCut({0, 0, false});
    int rc = nqrNoQryRestore(rObj, spec);
    EXPECT_LT(rc, 0); // the communication failure of the last attempt
    EXPECT_EQ(4, countRestart(0) + countRestart(1));
    EXPECT_EQ(3, countRestart(1));
    EXPECT_EQ(4, peer.sessionsAccepted());
    EXPECT_EQ(0, countRestart(2)); // no end signal after a failure
}

// A restart the server cannot serve (37): answered with 143 the restore
// starts again as a new one (restart 0); another answer ends it.
TEST_F(NqrTree, ARestartTheServerCannotServeStartsAfresh) {
    makeTree();
    spec->nqrRestart = 1;
    log.answers[17] = 143;
    EXPECT_EQ(0, nqrNoQryRestore(rObj, spec));
    EXPECT_EQ((std::vector<int>{1, 0, 2}), restarts());
    EXPECT_EQ(1, log.count(17));
    ASSERT_EQ(1u, std::count(log.codes.begin(), log.codes.end(), 17));
    expectIdentical();
}

TEST_F(NqrTree, ARestartTheServerCannotServeEndsWithTheAnswer) {
    makeTree();
    spec->nqrRestart = 1;
    log.answers[17] = RP_RC_ABORT;
    EXPECT_EQ(RP_RC_ABORT, nqrNoQryRestore(rObj, spec));
    EXPECT_EQ((std::vector<int>{1, 2}), restarts());
    EXPECT_EQ(0, log.count(3));
}

// A server without function 21 gets no end signal and keeps its restore.
TEST_F(NqrTree, ADownLevelServerGetsNoEndSignal) {
    makeTree();
    session->serverFuncMap[FUNC_NQR_LAN_FREE / 8] &= uint8_t(~(0x80 >> (FUNC_NQR_LAN_FREE % 8)));
    EXPECT_EQ(0, nqrNoQryRestore(rObj, spec));
    EXPECT_EQ((std::vector<int>{0}), restarts());
    EXPECT_TRUE(nqr->holds(nqr->requests()[0].node));
    expectIdentical();
}

} // namespace
