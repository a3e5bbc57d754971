// Fixtures of the request-processing tests: a scratch tree under /tmp, the
// storage-server test peer with its backup transaction handlers, the
// standard policy set and one-object queries, a signed-on session over
// loopback that has fetched the policy, and a backup object whose producer
// queues onto a queue the test reads.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

#include "backup/backup_object.h"
#include "backup/backup_spec.h"
#include "backup/post_process.h"
#include "backup/request_handler.h"
#include "backup/tests/txn_fixture.h"
#include "backup/txn_consumer.h"
#include "backup/txn_producer.h"
#include "fileio/file_attrib.h"
#include "fileio/file_spec.h"
#include "fileio/net_attrib.h"
#include "foundation/fifo.h"
#include "options/policy.h"
#include "options/tests/wire_items.h"
#include "session/session_object.h"
#include "testing/peer/peer_objquery.h"
#include "verbs/tests/verb_fixtures.h"

namespace reqtest {

using txntest::Calls;

constexpr uint32_t kFsID = 7;
constexpr uint32_t kFSUpdCode = 0xB1;

// The policy set: the default class STANDARD (1) with a backup copy group
// (11) and an archive copy group (12).
inline vudpeer::Bytes policySet() {
    using namespace wireitems;
    vudpeer::Bytes backupCG = item(4000, cat({text(4010, "STANDARD"), u32(4020, 11), u16(4070, 30)}));
    vudpeer::Bytes archiveCG = item(4001, cat({text(4010, "STANDARD"), u32(4020, 12), u16(4080, 365)}));
    return cat({text(2010, "DOM"), text(2020, "PS"), text(2040, "STANDARD"), u32(2050, 1),
                u32(2060, 99),
                item(3000, cat({text(3010, "STANDARD"), u32(3020, 1), backupCG, archiveCG}))});
}

class ReqPeerTest : public ::testing::Test {
protected:
    void SetUp() override {
        mpPoolInit();
        psSetThreadMode(1);
        options = new clientOptions(ctCLBackup, optionTable, 999, optSharedOptionTable);
        savedOptions = optionsP;
        optionsP = options;
        char tmpl[] = "/tmp/vud-req-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        ASSERT_EQ(mkdir((dir + "/store").c_str(), 0700), 0);
        ASSERT_TRUE(server.start());
        backup = vudpeer::installBackupTxnHandlers(server, dir + "/store");
        backup->txn().setPolicySet({policySet()});
        store = std::shared_ptr<vudpeer::PeerObjectStore>(&backup->store(),
                                                          [](vudpeer::PeerObjectStore *) {});
        query = std::make_shared<vudpeer::PeerObjQuery>(store);
        vudpeer::installObjQueryHandlers(server, query);
        {
            // The server's directories carry the attributes of the scratch
            // directory.
            fileSpec_t *d = fmNewFileSpec("/tmp", "", dir.substr(4).c_str());
            Attrib a{};
            ASSERT_EQ(0, fioGetAttrib(d, &a, 0));
            fmDeleteFileSpec(d);
            unsigned char info[NETATTRIB_MAX_LEN];
            unsigned len = AttribToObjInfo(info, &a);
            query->setDefaultObjInfo(vudpeer::Bytes(info, info + len));
        }
        fd = vudpeer::loopbackSocket(AF_INET, 5000, true);
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(vudpeer::loopbackConnect(fd, AF_INET, server.port4()));
        link = std::make_unique<sessSocketLink>(fd);
        session = new_SessionObject(options, 0);
        ASSERT_NE(session, nullptr);
        session->sessSetVerbLink(link.get());
        session->sessSetString(5, "NODE1");
        session->state = sSignedOn;
        ASSERT_EQ(0, session->policy->psqSendQuery(session->policy, session, nullptr));
        queue = newfifoObject();
        ASSERT_NE(queue, nullptr);
        obj = baNewBackupObj(session, Calls::callback, &calls, nullptr, nullptr);
        ASSERT_NE(obj, nullptr);
        baSetTxnQ(obj, queue);
        consumer = tlNewConsumerTxn(session, Calls::callback, &calls, nullptr, nullptr, nullptr,
                                    nullptr);
        ASSERT_NE(consumer, nullptr);
    }
    void TearDown() override {
        for (txnSpec_t *t : drain()) {
            if (t->funcInfo != nullptr)
                tlPostProcessTxnSpec(nullptr, t, 125, nullptr);
            else
                tlFreeTxnSpec(t);
        }
        if (obj != nullptr)
            baDeleteBackupObj(obj);
        if (consumer != nullptr)
            tlDeleteConsumerTxn(consumer);
        if (queue != nullptr)
            deletefifoObject(queue);
        for (fileSpec_t *s : specs)
            fmDeleteFileSpec(s);
        if (session != nullptr) {
            session->sessSetVerbLink(nullptr);
            delete_SessionObject(session);
        }
        if (fd >= 0)
            close(fd);
        server.stop();
        backup.reset();
        optionsP = savedOptions;
        delete options;
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }

    // The transactions queued so far, taken off the queue.
    std::vector<txnSpec_t *> drain() {
        std::vector<txnSpec_t *> out;
        while (queue != nullptr && queue->fifoQreturnNumEntries(queue) > 0) {
            void *item = nullptr;
            if (queue->fifoQget(queue, &item) != 0)
                break;
            out.push_back(static_cast<txnSpec_t *>(item));
        }
        return out;
    }
    // Makes path (relative to the scratch directory) with its parents; a
    // trailing "/" makes a directory, else a file of size bytes.
    void make(const std::string &rel, size_t size = 10) {
        std::filesystem::path p = dir + "/" + rel;
        if (!rel.empty() && rel.back() == '/') {
            std::filesystem::create_directories(p);
            return;
        }
        std::filesystem::create_directories(p.parent_path());
        std::ofstream f(p, std::ios::binary);
        f << std::string(size, 'q');
    }
    // The scratch directory's path below the file space "/tmp".
    std::string base() const { return dir.substr(4); }
    // A file specification of the file space "/tmp" (registered as kFsID).
    fileSpec_t *specOf(const std::string &hl, const std::string &ll) {
        fileSpec_t *s = fmNewFileSpec("/tmp", hl.c_str(), ll.c_str());
        fmSetfsID(s, kFsID);
        s->bIsFSCaseSensitive = 1;
        specs.push_back(s);
        return s;
    }
    // The actions of the FSUpd verbs the peer received, in order.
    std::vector<uint16_t> fsUpdActions() const {
        std::vector<uint16_t> out;
        for (const auto &r : server.received())
            if (r.code == kFSUpdCode) {
                size_t at = r.extended ? 12 + 4 : 8;
                out.push_back(uint16_t(r.bytes[at] << 8 | r.bytes[at + 1]));
            }
        return out;
    }
    // A directory the server holds (hl, ll as the client names it).
    void onServer(const std::string &hl, const std::string &ll) {
        vudpeer::PeerVersion v;
        v.fsID = kFsID;
        v.hl = hl;
        v.ll = ll;
        v.objType = 2;
        v.inserted = vudpeer::peerDate(2026, 1, 2, 3, 4, 5);
        query->add(v);
    }

    clientOptions *options = nullptr;
    clientOptions *savedOptions = nullptr;
    std::string dir;
    vudpeer::StoragePeer server;
    std::unique_ptr<vudpeer::PeerBackupTxn> backup;
    std::shared_ptr<vudpeer::PeerObjectStore> store;
    std::shared_ptr<vudpeer::PeerObjQuery> query;
    int fd = -1;
    std::unique_ptr<sessSocketLink> link;
    Sess_o *session = nullptr;
    fifoObject *queue = nullptr;
    backupPrivObject_t *obj = nullptr;
    txnConsumerObject_t *consumer = nullptr;
    Calls calls;
    std::vector<fileSpec_t *> specs;
};

} // namespace reqtest
