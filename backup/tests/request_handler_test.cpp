// One request through baRequestHandler against the test peer: the name
// limits the server's functions allow, a name or path one beyond its limit
// reported as a failed object while the handler goes on, and the requests
// that are prepared but have nothing to dispatch.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "backup/request_handler.h"
#include "backup/tests/req_fixture.h"
#include "fileio/dir_scan.h"
#include "foundation/guarded_memory.h"

namespace {

using reqtest::ReqPeerTest;

void giveFunctions(Sess_o *s, const std::vector<int> &bits) {
    uint8_t map[16] = {};
    for (int b : bits)
        map[b / 8] |= static_cast<uint8_t>(0x80 >> (b % 8));
    s->sessCopyFuncMap(map);
}

void giveClientFunction(Sess_o *s, int bit) {
    s->clientFuncMap[bit / 8] |= static_cast<uint8_t>(0x80 >> (bit % 8));
}

TEST(NameLimits, ByTheServersFunctionsTheClientAndTheRequestType) {
    mpPoolInit();
    clientOptions options(ctCLBackup, optionTable, 999, optSharedOptionTable);
    Sess_o *s = new_SessionObject(&options, 0);
    ASSERT_NE(s, nullptr);
    struct Case {
        std::vector<int> server;
        bool client31;
        int32_t type;
        bool disableLongNames;
        uint32_t name, path;
    } cases[] = {
        {{}, true, 2, false, 256, 1024},
        {{28}, true, 2, false, 512, 1024},
        {{28, 40}, true, 2, false, 512, 6000},
        {{28, 40}, true, 31, false, 512, 6000},
        {{28, 40}, false, 2, false, 512, 1024},
        {{28, 40}, true, BACK_TYPE_ARCHIVE, false, 512, 1024},
        {{28, 40}, true, 2, true, 512, 1024},
        {{40}, true, 2, false, 256, 1024},
    };
    for (const Case &c : cases) {
        giveFunctions(s, c.server);
        memset(s->clientFuncMap, 0, sizeof s->clientFuncMap);
        if (c.client31)
            giveClientFunction(s, 31);
        TEST_DISABLELONGNAME.set = c.disableLongNames ? 1 : 0;
        uint32_t name = 0, path = 0;
        baNameLimitsFor(s, c.type, &name, &path);
        TEST_DISABLELONGNAME.set = 0;
        EXPECT_EQ(c.name, name) << c.server.size() << " " << c.type;
        EXPECT_EQ(c.path, path) << c.server.size() << " " << c.client31 << " " << c.type << " "
                                << c.disableLongNames;
    }
    delete_SessionObject(s);
}

class RequestHandler : public ReqPeerTest {
protected:
    // Runs a selective request for hl/ll through the handler: its result.
    int run(const std::string &hl, const std::string &ll, int32_t type = BACK_TYPE_SELECTIVE) {
        backupSpec request = baInitDefaultSpec(specOf(hl, ll), type);
        int rc = baRequestHandler(obj, &request);
        if (request.nameLimits != nullptr)
            VUD_FREE(request.nameLimits);
        return rc;
    }
    // The codes of the failed-object reports since the last call.
    std::vector<int> failures() {
        std::vector<int> out;
        for (const auto &c : calls.of(TXN_CB_FAILED))
            out.push_back(c.rc);
        std::lock_guard<std::mutex> g(calls.m);
        calls.calls.clear();
        return out;
    }
    // The functions ended by the transactions queued since the last call
    // (their final transactions); the objects queued go to names.
    size_t queued(std::vector<std::string> *names = nullptr) {
        size_t ended = 0;
        for (txnSpec_t *x : drain()) {
            ended += x->lastTxn == 1;
            for (uint32_t i = 0; names != nullptr && i < x->numItems; i++)
                names->push_back(fmGetFullName(x->items[i].fileSpec));
            tlPostProcessTxnSpec(consumer, x, 0, nullptr);
        }
        return ended;
    }
    static std::string pathOf(size_t length) {
        std::string p;
        while (p.size() < length)
            p += "/" + std::string(std::min<size_t>(length - p.size() - 1, 200), 'p');
        return p;
    }
};

// A path at the limit is processed, one character more is reported with
// 128 and the handler still returns 0; a name one beyond its limit with 119.
TEST_F(RequestHandler, ANameOrPathOneBeyondItsLimitIsReportedAndTheHandlerGoesOn) {
    // Directories whose paths below the file space are 1000 and 1024
    // characters long; the first holds a file of a 255-character name.
    auto deep = [&](size_t length) {
        std::string rel;
        while (base().size() + rel.size() < length)
            rel += "/" + std::string(
                             std::min<size_t>(length - base().size() - rel.size() - 1, 200), 'p');
        return rel;
    };
    const std::string longName(255, 'n');
    make(deep(1000).substr(1) + "/" + longName);
    make(deep(1024).substr(1) + "/");
    const std::string at = base() + deep(1024), below = base() + deep(1000);
    ASSERT_EQ(1024u, at.size());
    const std::string file = "/tmp" + below + "/" + longName;
    struct Case {
        std::string hl, ll;
        std::vector<int> reported;
        size_t ended;
        size_t fileQueued;
    } cases[] = {
        {at, "/*", {}, 1, 0},
        {at + "q", "/*", {128}, 0, 0},
        {below, "/*", {}, 1, 1},
        {below, "/" + longName, {}, 1, 1},
        {below, "/" + longName + "n", {119}, 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.hl.size()) + " " + std::to_string(c.ll.size()));
        EXPECT_EQ(0, run(c.hl, c.ll));
        EXPECT_EQ(c.reported, failures());
        std::vector<std::string> names;
        EXPECT_EQ(c.ended, queued(&names)) << "the function's final transaction";
        EXPECT_EQ(c.fileQueued, size_t(std::count(names.begin(), names.end(), file)));
    }
}

// With the server's long names and paths the limits are 512 and 6000.
TEST_F(RequestHandler, TheLongLimitsOfThePreparation) {
    giveFunctions(session, {28, 40});
    giveClientFunction(session, 31);
    struct Case {
        size_t hl, ll;
        int rc;
        std::vector<int> reported;
    } cases[] = {
        {6000, 2, 0, {}}, {6001, 2, 140, {128}}, {10, 512, 0, {}}, {10, 513, 140, {119}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.hl) + " " + std::to_string(c.ll));
        backupSpec request =
            baInitDefaultSpec(specOf(pathOf(c.hl), "/" + std::string(c.ll - 1, 'n')), 2);
        EXPECT_EQ(c.rc, baPrepareRequest(session, &request, queue, reqtest::Calls::callback, &calls));
        auto *limits = static_cast<fileNameLimits *>(request.nameLimits);
        ASSERT_NE(limits, nullptr);
        EXPECT_EQ(6000u, limits->maxHlLength);
        EXPECT_EQ(512u, limits->maxLlLength);
        VUD_FREE(request.nameLimits);
        EXPECT_EQ(c.reported, failures());
    }
}

// A type without a routine of its own is prepared and processed: the
// function still ends.
TEST_F(RequestHandler, AnUnknownTypeIsProcessedWithoutDispatch) {
    EXPECT_EQ(0, run(base(), "/*", 5));
    EXPECT_TRUE(failures().empty());
    EXPECT_EQ(1u, queued());
}

// Without the file-space tables the request needs a registered file space.
TEST_F(RequestHandler, AnUnregisteredFileSpaceWithoutTablesIsReported) {
    backupSpec request = baInitDefaultSpec(fmNewFileSpec("/tmp", base().c_str(), "/*"), 2);
    specs.push_back(request.fileSpec);
    EXPECT_EQ(0, baRequestHandler(obj, &request));
    VUD_FREE(request.nameLimits);
    EXPECT_EQ(std::vector<int>{109}, failures());
    EXPECT_EQ(0u, queued());
}

TEST(RequestRecord, DefaultsAndTheFirstMessageId) {
    mpPoolInit();
    fileSpec_t *spec = fmNewFileSpec("/fs", "/a", "/b");
    backupSpec r = baInitDefaultSpec(spec, 4);
    EXPECT_EQ(spec, r.fileSpec);
    EXPECT_EQ(4, r.backType);
    EXPECT_EQ(1u, r.objType);
    EXPECT_EQ(1, r.journaled);
    EXPECT_EQ(1, r.isIntegral);
    EXPECT_EQ(1, r.sparseTree);
    EXPECT_EQ(2, r.jnlState);
    EXPECT_EQ(2, r.queryScope);
    baSetErrMsgId(&r, "E-1228");
    baSetErrMsgId(&r, "E-9999");
    EXPECT_STREQ("E-1228", r.errMsgId);
    VUD_FREE(r.errMsgId);
    fmDeleteFileSpec(spec);
}

} // namespace
