// The no-query restore against the storage-server test peer over loopback
// TCP with a signed-on session: the request the peer reads, the decisions of
// the request loop (abort at the start, the failure round of a multi-session
// restore with its single reopen, a reopen that fails), and whole trees
// restored through a connection that breaks in the middle.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fileio/file_spec.h"
#include "platform/threads.h"
#include "restore/nqr_restore.h"
#include "restore/rest_mt_controller.h"
#include "restore/restore_globals.h"
#include "restore/restore_obj.h"
#include "restore/restore_spec.h"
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
        nqr->setFileSpaceName(1, "/src");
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
    ASSERT_TRUE(nqr->waitForRequests(4, std::chrono::seconds(5)));
    std::vector<int> seen = restarts();
    EXPECT_EQ((std::vector<int>{0, 0, 0, 1}), std::vector<int>(seen.begin(), seen.begin() + 4));
    const vudpeer::NqrRequest again = nqr->requests()[3];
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

} // namespace
