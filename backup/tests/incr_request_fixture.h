// A whole backup request through baRequestHandler against the test peer's
// inventory: the session signed on with a policy set whose class has a
// modified-mode backup copy group, a server file-space table for the
// scratch file space, and each run's transactions sent with tlSend and
// post-processed, so that the peer's call log shows what went out and
// whether the function recorded its date (FSUpd).
#pragma once

#include "backup/tests/txn_fixture.h"

#include <cstdlib>
#include <fstream>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "backup/backup_spec.h"
#include "backup/request_handler.h"
#include "backup/txn_spec.h"
#include "fileio/corr_table.h"
#include "foundation/guarded_memory.h"
#include "options/tests/wire_items.h"

namespace incrtest {

using namespace txntest;

inline int sh(const std::string &cmd) {
    return system(cmd.c_str());
}

// What the table's integrity check of the file space answers (0 integral).
inline int integrityFailure = 0;

// A server file-space table that knows the scratch file space, last backed
// up long ago, integral unless integrityFailure says otherwise.
struct ServerTable {
    corrSTable_t table{};
    _CorrSInfo *entry = reinterpret_cast<_CorrSInfo *>(&table);
    ServerTable() {
        table.ctFindItem = [](corrSTable_t *t, fsID_t, const char *) {
            return reinterpret_cast<_CorrSInfo *>(t);
        };
        table.ctGetBackCompleteDate = [](corrSTable_t *, _CorrSInfo *) {
            nfDate d{};
            return d;
        };
        table.ctCheckFSIntegrity = [](corrSTable_t *, Sess_o *, const char *) { return integrityFailure; };
    }
};

class IncrRequestPeer : public PeerTxnTest {
protected:
    void SetUp() override {
        PeerTxnTest::SetUp();
        using namespace wireitems;
        backup->txn().setPolicySet({cat({text(2010, "DOM"), text(2020, "PS"), text(2040, "STANDARD"),
                                         u32(2050, 1), u32(2060, 99),
                                         item(3000, cat({text(3010, "STANDARD"), u32(3020, 1),
                                                         item(4000, cat({text(4010, "STANDARD"),
                                                                         u32(4020, 11), u16(4070, 30),
                                                                         u8(4090, 4), u8(4100, 1),
                                                                         text(4110, "BACKUPPOOL")}))}))})});
        ASSERT_NE(nullptr, session->policy);
        session->options = options;
        session->state = sSignedOn;
        session->policy->psqPolicyObjectUpdate(session->policy, options);
        ASSERT_EQ(0, session->policy->psqSendQuery(session->policy, session, nullptr));
    }
    void TearDown() override {
        if (session != nullptr)
            session->options = nullptr;
        PeerTxnTest::TearDown();
    }

    // One queued item: its kind and its name below the scratch directory.
    using Item = std::pair<int, std::string>;

    // A request of the type for spec (fsID 7, the scratch file space); the
    // handler's result.  prepare may change the request before it runs, and
    // obj gets the journal pipes given.
    template <typename Prepare>
    int runRequest(fileSpec_t *spec, int32_t type, Prepare prepare) {
        fifoObject *queue = newfifoObject();
        backupPrivObject_t *obj = baNewBackupObj(session, Calls::callback, &calls, nullptr, nullptr);
        EXPECT_NE(nullptr, obj);
        baSetTxnQ(obj, queue);
        backupSpec request = baInitDefaultSpec(spec, type);
        request.serverTable = &table.table;
        prepare(request, obj);
        int rc = baRequestHandler(obj, &request);
        while (queue->fifoQreturnNumEntries(queue) > 0) {
            void *item = nullptr;
            if (queue->fifoQget(queue, &item) != 0)
                break;
            auto *t = static_cast<txnSpec_t *>(item);
            for (uint32_t i = 0; i < t->numItems; i++) {
                std::string name = fmGetFullName(t->items[i].fileSpec);
                if (name.compare(0, dir.size() + 1, dir + "/") == 0)
                    queued.emplace_back(t->items[i].txnType, name.substr(dir.size() + 1));
            }
            int sent = t->numItems > 0 ? tlSend(consumer, t, nullptr) : 0;
            EXPECT_TRUE(sent == 0 || sent == 140) << sent;
            tlPostProcessTxnSpec(consumer, t, sent == 140 ? 0 : sent, nullptr);
        }
        if (request.nameLimits != nullptr)
            VUD_FREE(request.nameLimits);
        baDeleteBackupObj(obj);
        deletefifoObject(queue);
        return rc;
    }
    int runRequest(fileSpec_t *spec, int32_t type) {
        return runRequest(spec, type, [](backupSpec &, backupPrivObject_t *) {});
    }
    // A spec of the scratch directory itself (every object below it).
    fileSpec_t *wholeDir() {
        fileSpec_t *s = fmNewFileSpec("/tmp", dir.substr(4).c_str(), "");
        fmSetfsID(s, 7);
        s->bIsFSCaseSensitive = 1;
        specs.push_back(s);
        return s;
    }
    // The queued items since the last call, sorted, and cleared.
    std::vector<Item> takeQueued() {
        std::vector<Item> out = queued;
        std::sort(out.begin(), out.end());
        queued.clear();
        return out;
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
    // How often the peer received the verb (counts are cumulative).
    size_t count(const char *verb) { return callsNamed(verb); }
    // How often the peer was told that an incremental of the file space
    // completed (FSUpd with the last-incremental date, action 16).
    size_t dateUpdates() const {
        size_t n = 0;
        for (const auto &r : server.received())
            if (r.code == 0xB1) {
                size_t at = r.extended ? 12 + 4 : 8;
                n += r.bytes.size() > at + 1 && (r.bytes[at] << 8 | r.bytes[at + 1]) == 16;
            }
        return n;
    }

    ServerTable table;
    std::vector<Item> queued;
};

} // namespace incrtest
