// The image restore against the recording image plug-in loaded through
// the plug-in table and the test peer: recover or restore by the kind, the
// destination of a restore specification without one, 124 reported as 266, the one
// LAN-free retry, the caller's image information, and the point-in-time
// step that follows only a successful restore.
#include "restore/rest_image.h"

#include <gtest/gtest.h>

#include "fileio/corr_table.h"
#include "fileio/file_spec.h"
#include "options/option_object.h"
#include "options/option_table.h"
#include "restore/request_list.h"
#include "restore/rest_dispatch.h"
#include "restore/restore_globals.h"
#include "session/session_state.h"
#include "taskstatus/image_records.h"
#include "taskstatus/plugin_records.h"
#include "taskstatus/tests/driver_test_support.h"
#include "testing/peer/peer_objops.h"
#include "testing/peer/peer_signon.h"
#include "verbs/tests/verb_fixtures.h"

using namespace drivertest;
using namespace imgrec;

namespace {

constexpr uint32_t kObjectNoQueryRestore = 0x1600;

plugrec::Control *image() {
    return recorder("libPiImage.so", "vudImagePluginControl");
}

class ImageRestore : public verbtest::PeerFixture {
protected:
    void SetUp() override {
        PeerFixture::SetUp();
        pit = vudpeer::installPitReconHandlers(server);
        opts = new clientOptions(ctCLBackup, optionTable, 999, optSharedOptionTable);
        session->options = opts;
        session->state = sSignedOn;
        server.setReply(vudpeer::kPing, {vudpeer::frameVerb(vudpeer::kPing, {})});
        verbtest::giveFunctions(session, {10});
        restObj = new_RestoreObj(session, RP_TYPE_BACKUP, RestoreRecorder::callback, &calls);
        restObj->globalData = &global;
        spec = new_RestoreSpec(-1);
        spec->func = 3;
        spec->srcSpec = fmNewFileSpec("/data", "/images", "/vol.img");
        spec->srcSpec->fsID = 12;
        spec->imageRestoreToFile = 1; // no logical volume is checked
        spec->imageType = 3;
    }
    void TearDown() override {
        fmDeleteFileSpec(spec->srcSpec);
        fmDeleteFileSpec(spec->destSpec);
        spec->srcSpec = spec->destSpec = nullptr;
        delete_RestoreSpec(spec);
        delete_RestoreObj(restObj);
        if (table != nullptr)
            delete_CorrSTable(table);
        session->options = nullptr;
        PeerFixture::TearDown();
        delete opts;
    }

    // The plug-in answers: one image whose information word is word, then
    // the entry's answer where answers names one (0 otherwise).
    void plugin(uint32_t word, std::map<std::string, std::vector<int>> answers = {}) {
        plugrec::Control *c = image();
        ASSERT_NE(nullptr, c);
        c->reset();
        auto left = std::make_shared<std::map<std::string, std::vector<int>>>(answers);
        auto sent = std::make_shared<bool>(false);
        c->hook = [word, left, sent](const std::string &entry, uint8_t *, uint8_t *out, void *) {
            auto it = left->find(entry);
            if (it != left->end() && !it->second.empty()) {
                int rc = it->second.front();
                if (it->second.size() > 1)
                    it->second.erase(it->second.begin());
                return rc;
            }
            if (entry == "getQueryResp") {
                if (*sent)
                    return 4122;
                *sent = true;
                piRecPutText(out, INFO_NAME, 1025, "/data");
                piRecPut64(out, INFO_SIZE_HI, 4096);
                piRecPut32(out, INFO_WORD, word);
                nfDate d;
                dsDate_t ds{2026, 3, 4, 5, 6, 7};
                dateDsdateToNfdate(&ds, &d);
                piRecPutDate(out, INFO_INS_DATE, &d);
                return 4123;
            }
            return 0;
        };
    }
    size_t count(const char *entry) { return image()->callsOf(entry).size(); }
    size_t verbs(uint32_t code) {
        size_t n = 0;
        for (const auto &v : server.received())
            n += v.code == code;
        return n;
    }
    // A file-space table of the node with the volume, and a table-of-contents
    // token when given.
    void fsTable(uint32_t token) {
        table = new_CorrSTable("NODE1", nullptr, 0, 0, nullptr, 0);
        ASSERT_NE(nullptr, table);
        fileSpaceInfo_t info{};
        snprintf(info.fsName, sizeof info.fsName, "/data");
        info.fsID = 12;
        info.dirDelimiter = '/';
        ASSERT_EQ(0, ctAddCorrItem(table, &info));
        if (token != 0)
            table->ctSetTocSetToken(table, token);
        spec->fsTable = table;
    }

    std::shared_ptr<vudpeer::PeerPitRecon> pit;
    clientOptions *opts = nullptr;
    RestoreRecorder calls;
    ZolRestoreGlobalData global;
    RestorePrivObject_t *restObj = nullptr;
    RestoreSpec_t *spec = nullptr;
    corrSTable_t *table = nullptr;
};

// Kinds 1 and 2 recover the image: no query of its information, no
// restore call, and so no reconcile.
TEST_F(ImageRestore, RecoverKindsNeverQueryTheImage) {
    RUN_WITH_PLUGINS();
    for (uint32_t kind : {1u, 2u}) {
        SCOPED_TRACE(kind);
        plugin(7);
        spec->imageType = kind;
        spec->imageReconcile = 1;
        EXPECT_EQ(0, DoImageRestore(restObj, spec));
        EXPECT_EQ(1u, count("open"));
        EXPECT_EQ(1u, count("close"));
        EXPECT_EQ(0u, count("beginQuery"));
        EXPECT_EQ(0u, count("getQueryResp"));
        EXPECT_EQ(0u, count("get"));
        EXPECT_TRUE(pit->queries().empty());
    }
}

// Without a destination the image goes to the volume's own path and name;
// with one, to that.
TEST_F(ImageRestore, DestinationIsTheVolumeUnlessGiven) {
    RUN_WITH_PLUGINS();
    plugin(0);
    ASSERT_EQ(0, DoImageRestore(restObj, spec));
    ASSERT_EQ(1u, count("get"));
    auto get = image()->callsOf("get")[0].in;
    EXPECT_EQ("/data", text(get, GET_DEST_NAME, 1025));
    EXPECT_EQ("/data/images/vol.img", text(get, GET_FULL_DEST, 1025));
    EXPECT_EQ(3u, u32(get, GET_RESTORE_KIND));

    plugin(0);
    spec->destSpec = fmNewFileSpec("/restore", "/to", "/copy.img");
    spec->imagePluginFlag = 6;
    ASSERT_EQ(0, DoImageRestore(restObj, spec));
    get = image()->callsOf("get")[0].in;
    EXPECT_EQ("/restore", text(get, GET_DEST_NAME, 1025));
    EXPECT_EQ("/restore/to/copy.img", text(get, GET_FULL_DEST, 1025));
    EXPECT_EQ(6u, u32(get, GET_OPTION));
    // The image object reported the restore with the destination's names.
    ASSERT_FALSE(calls.calls.empty());
    EXPECT_EQ(1, calls.calls.front().code);
}

// 124 from any image step is reported as 266; other codes pass as they are.
TEST_F(ImageRestore, FileSpaceNotFoundBecomes266) {
    RUN_WITH_PLUGINS();
    struct Case {
        const char *entry;
        int pluginRc;
        int rc;
    } cases[] = {
        {"open", 124, 266},  {"getQueryResp", 124, 266}, {"get", 124, 266},
        {"get", 12, 12},     {"endQuery", 55, 55},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.entry) + " " + std::to_string(c.pluginRc));
        plugin(0, {{c.entry, {c.pluginRc}}});
        EXPECT_EQ(c.rc, DoImageRestore(restObj, spec));
        if (std::string(c.entry) == "open") {
            EXPECT_EQ(0u, count("beginQuery")) << "nothing after a failed open";
        }
    }
}

// A restore that asks for a retry is repeated once over a reopened
// operation, and only with LAN-free data movement on.
TEST_F(ImageRestore, RetryOnceOverLanFree) {
    RUN_WITH_PLUGINS();
    struct Case {
        bool lanFree;
        std::vector<int> gets;
        int rc;
        size_t calls;
    } cases[] = {
        {false, {143}, 143, 1},
        {true, {143, 0}, 0, 2},
        {true, {143, 143}, 143, 2}, // exactly once
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "LAN-free " << c.lanFree << ", " << c.gets.size());
        opts->enablelanfree = c.lanFree ? 1 : 0;
        plugin(0, {{"get", c.gets}});
        EXPECT_EQ(c.rc, DoImageRestore(restObj, spec));
        EXPECT_EQ(c.calls, count("get"));
        EXPECT_EQ(c.calls, count("open"));
        EXPECT_EQ(c.calls, count("close"));
    }
}

// Image information the caller has saves the query; a block that is not
// the plug-in's whole answer is refused before anything is done.
TEST_F(ImageRestore, CallersImageInformationIsCopiedWithItsSizeChecked) {
    RUN_WITH_PLUGINS();
    std::vector<uint8_t> info(INFO_SIZE, 0);
    piRecPut32(info.data(), INFO_OBJID_HI, 0x11);
    piRecPut32(info.data(), INFO_OBJID_LO, 0x22);
    piRecPut64(info.data(), INFO_SIZE_HI, 512);
    info[INFO_SIZE - 1] = 0x5A;
    piRecPut32(info.data(), INFO_WORD, 0xABCD);
    spec->imageInfo = info.data();
    spec->imageInfoLen = INFO_SIZE;
    plugin(0);
    ASSERT_EQ(0, DoImageRestore(restObj, spec));
    EXPECT_EQ(0u, count("beginQuery"));
    auto get = image()->callsOf("get")[0].in;
    EXPECT_EQ(0x11u, u32(get, GET_OBJID_HI));
    EXPECT_EQ(0x22u, u32(get, GET_OBJID_LO));
    EXPECT_EQ(0xABCDu, u32(get, GET_INFO_WORD));

    plugin(0);
    spec->imageInfoLen = INFO_SIZE - 1;
    EXPECT_EQ(109, DoImageRestore(restObj, spec));
    EXPECT_EQ(0u, count("open"));
}

// The point-in-time step: only after a successful restore, with the
// reconcile flag and an image information word other than 0 and 47; the
// point-in-time reconcile without a table-of-contents token, the no-query
// object request carrying the token with one.
TEST_F(ImageRestore, ReconcileOnlyAfterSuccess) {
    RUN_WITH_PLUGINS();
    struct Case {
        const char *name;
        uint32_t word;
        int reconcile;
        int getRc;
        bool runs;
    } cases[] = {
        {"restored", 5, 1, 0, true},
        {"flag clear", 5, 0, 0, false},
        {"word 0", 0, 1, 0, false},
        {"word 47", 47, 1, 0, false},
        {"restore failed", 5, 1, 12, false},
    };
    fsTable(0);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        size_t before = pit->queries().size();
        plugin(c.word, {{"get", {c.getRc}}});
        spec->imageReconcile = c.reconcile;
        spec->imageReconcileDelete = 1;
        EXPECT_EQ(c.getRc, DoImageRestore(restObj, spec));
        EXPECT_EQ(c.runs, pit->queries().size() > before);
        if (c.runs) {
            dsDate_t d;
            dateNfdateToDsdate(&spec->fromDate, &d);
            EXPECT_EQ(2026, d.year) << "the image's backup date";
            EXPECT_EQ(7, d.second);
        }
    }
    EXPECT_EQ(0u, verbs(kObjectNoQueryRestore));
}

TEST_F(ImageRestore, WithATokenTheVolumesFilesComeFromTheTableOfContents) {
    RUN_WITH_PLUGINS();
    fsTable(0x4711);
    // The peer cuts the session on the request: what matters is what it got.
    server.setMisbehaviour(kObjectNoQueryRestore, vudpeer::Misbehaviour::Abort);
    plugin(5);
    spec->imageReconcile = 1;
    fileSpec_t *volume = spec->srcSpec;
    EXPECT_NE(0, DoImageRestore(restObj, spec));
    EXPECT_TRUE(pit->queries().empty());
    // The request may still be on its way to the peer's record.
    for (int i = 0; i < 50 && verbs(kObjectNoQueryRestore) == 0; i++)
        server.waitForVerbs(server.received().size() + 1, std::chrono::milliseconds(100));
    ASSERT_EQ(1u, verbs(kObjectNoQueryRestore));
    for (const auto &v : server.received()) {
        if (v.code != kObjectNoQueryRestore)
            continue;
        EXPECT_EQ(1, v.bytes[64]) << "the last request";
        uint32_t token = (uint32_t(v.bytes[65]) << 24) | (uint32_t(v.bytes[66]) << 16) |
                         (uint32_t(v.bytes[67]) << 8) | v.bytes[68];
        EXPECT_EQ(0x4711u, token);
    }
    auto get = image()->callsOf("get")[0].in;
    EXPECT_EQ(0x4711u, u32(get, GET_TOC_TOKEN));
    EXPECT_EQ(12u, u32(get, GET_TOC_FSID));
    EXPECT_EQ(volume, spec->srcSpec) << "the volume is put back";
    EXPECT_EQ(7u, spec->objectSetType);
    EXPECT_EQ(PRESERVE_COMPLETE, spec->preservePath);
    EXPECT_EQ(2, global.overwriteMode);
    EXPECT_EQ(4, global.replaceMode);
}

// The run mode takes the image list's result, a negative one as 0.
TEST_F(ImageRestore, RunModeTakesTheImageListsResult) {
    RUN_WITH_PLUGINS();
    RequestListObj_t *lists = new_RequestListObj();
    rmSetReqListObj(restObj, lists);
    ASSERT_EQ(0, rpRequestHandler(restObj, spec, 0));
    plugin(0, {{"get", {-5}}});
    EXPECT_EQ(-5, DoImageRestore(restObj, spec));
    plugin(0, {{"get", {-5}}});
    EXPECT_EQ(0, rpRequestHandler(restObj, nullptr, 1));
    EXPECT_EQ(1u, count("get"));
    plugin(0, {{"get", {12}}});
    EXPECT_EQ(12, rpRequestHandler(restObj, nullptr, 1));
    rmSetReqListObj(restObj, nullptr);
    delete_RequestListObj(lists);
}

} // namespace
