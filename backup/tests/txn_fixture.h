// Fixtures of the transaction producer's and consumer's tests: client
// options, a scratch directory of files, a policy class whose copy groups
// the tests shape, a session over loopback to the storage-server test peer
// with its backup transaction handlers, and a recorder of the status
// callback.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unistd.h>
#include <vector>

#include "backup/txn_consumer.h"
#include "backup/txn_producer.h"
#include "backup/txn_spec.h"
#include "fileio/file_attrib.h"
#include "fileio/file_spec.h"
#include "foundation/fifo.h"
#include "foundation/memory_pools.h"
#include "options/global_options.h"
#include "options/option_object.h"
#include "options/option_table.h"
#include "options/policy.h"
#include "session/comm_method.h"
#include "session/session_object.h"
#include "testing/peer/loopback.h"
#include "testing/peer/peer_backup_txn.h"
#include "testing/peer/storage_peer.h"
#include "verbs/tests/verb_fixtures.h"

namespace txntest {

// What the status callback saw.
struct Calls {
    struct Call {
        int code;
        std::string name;
        int rc;
        uint8_t state;
    };
    std::mutex m;
    std::vector<Call> calls;
    std::map<int, int> answers; // code -> answer (140 when not given)

    static int callback(int code, void *block, void *data) {
        auto *self = static_cast<Calls *>(data);
        Call c{code, "", 0, 0};
        if (code == TXN_CB_FAILED || code == TXN_CB_COMMITTED || code == TXN_CB_DROPPED ||
                   code == TXN_CB_SEND_RESULT || code == TXN_CB_SENDING ||
                   code == TXN_CB_MEDIA_WAIT) {
            auto *item = static_cast<TxnBlock *>(block);
            c.name = item->fileSpec != nullptr ? fmGetFullName(item->fileSpec) : "";
            c.rc = item->txnRc;
            c.state = item->state;
        } else if (code == TXN_CB_STATISTICS) {
            c.rc = int(static_cast<_TimerMsg *>(block)->timerKind);
        }
        std::lock_guard<std::mutex> g(self->m);
        self->calls.push_back(c);
        auto it = self->answers.find(code);
        return it != self->answers.end() ? it->second : 140;
    }
    std::vector<Call> of(int code) {
        std::lock_guard<std::mutex> g(m);
        std::vector<Call> out;
        for (const Call &c : calls)
            if (c.code == code)
                out.push_back(c);
        return out;
    }
    size_t count(int code) { return of(code).size(); }
    // The consumer's own statistics reports, one per attempt (the data
    // sender reports its timers with the same code).
    size_t attempts() {
        size_t n = 0;
        for (const Call &c : of(TXN_CB_STATISTICS))
            n += c.rc == 17;
        return n;
    }
};

// A management class with a backup and an archive copy group.
struct PolicyClass {
    baCopyGroup ba{};
    arCopyGroup ar{};
    S_mclass mc{};
    std::string baDest = "BACKUPPOOL";
    std::string arDest = "ARCHIVEPOOL";
    PolicyClass() {
        ba.bacgNum = 1;
        ba.bacopySer = 4;
        ba.badestName = baDest.data();
        ar.arcgNum = 2;
        ar.arcopySer = 4;
        ar.ardestName = arDest.data();
        mc.baCG = &ba;
        mc.arCG = &ar;
        mc.mcNum = 2;
    }
};

// Options, a scratch directory and file specifications in it.
class Scratch {
protected:
    void openScratch() {
        mpPoolInit();
        options = new clientOptions(ctCLBackup, optionTable, 999, optSharedOptionTable);
        savedOptions = optionsP;
        optionsP = options;
        char tmpl[] = "/tmp/vud-txn-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
    }
    void closeScratch() {
        for (fileSpec_t *s : specs)
            fmDeleteFileSpec(s);
        specs.clear();
        optionsP = savedOptions;
        delete options;
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
    // A spec of name under the scratch directory (file space "/tmp").
    fileSpec_t *specOf(const std::string &name) {
        fileSpec_t *s = fmNewFileSpec("/tmp", dir.substr(4).c_str(), ("/" + name).c_str());
        EXPECT_NE(s, nullptr);
        fmSetfsID(s, 7);
        s->bIsFSCaseSensitive = 1;
        specs.push_back(s);
        return s;
    }
    // A file of size bytes and its attributes, bound to the class.
    fileSpec_t *fileOf(const std::string &name, size_t size, Attrib *attrib) {
        std::ofstream f(dir + "/" + name, std::ios::binary | std::ios::trunc);
        std::string data(size, 'x');
        for (size_t i = 0; i < size; i++)
            data[i] = char('a' + (i * 7 + name.size()) % 26);
        f.write(data.data(), std::streamsize(size));
        f.close();
        fileSpec_t *s = specOf(name);
        memset(attrib, 0, sizeof(*attrib));
        EXPECT_EQ(fioGetAttrib(s, attrib, 0), 0);
        bind(attrib);
        return s;
    }
    // Attributes of an object of size bytes that exists only here.
    Attrib attribOf(uint64_t size) {
        Attrib a{};
        a.objSize = size;
        a.attrFlags = 1;
        bind(&a);
        return a;
    }
    void bind(Attrib *a) {
        a->os = ATTRIB_OS_UNIX;
        a->clientKind = 1;
        a->build = ATTRIB_BUILD_LEVEL;
        a->mod = ATTRIB_MOD_LEVEL;
        a->mcP = &policy.mc;
        a->mcNum = 2;
        a->cgNum = 1;
        a->bindInfo = 1;
    }

    clientOptions *options = nullptr;
    clientOptions *savedOptions = nullptr;
    std::string dir;
    std::vector<fileSpec_t *> specs;
    PolicyClass policy;
};

// A session over loopback to the peer with the backup transaction handlers.
class PeerTxnTest : public ::testing::Test, protected Scratch {
protected:
    void SetUp() override {
        openScratch();
        char tmpl[] = "/tmp/vud-txnstore-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        storeDir = tmpl;
        ASSERT_TRUE(server.start());
        backup = vudpeer::installBackupTxnHandlers(server, storeDir);
        fd = vudpeer::loopbackSocket(AF_INET, 5000, true);
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(vudpeer::loopbackConnect(fd, AF_INET, server.port4()));
        link = std::make_unique<sessSocketLink>(fd);
        session = new_SessionObject(nullptr, 0);
        ASSERT_NE(session, nullptr);
        session->sessSetVerbLink(link.get());
        consumer = tlNewConsumerTxn(session, Calls::callback, &calls, nullptr, nullptr, nullptr,
                                    nullptr);
        ASSERT_NE(consumer, nullptr);
    }
    void TearDown() override {
        tlSetObjectSender(nullptr);
        tlResetClientDedup();
        tlDeleteConsumerTxn(consumer);
        for (txnSpec_t *t : txns)
            tlFreeTxnSpec(t);
        if (session != nullptr) {
            session->sessSetVerbLink(nullptr);
            delete_SessionObject(session);
        }
        if (fd >= 0)
            close(fd);
        server.stop();
        backup.reset();
        closeScratch();
        std::error_code ec;
        std::filesystem::remove_all(storeDir, ec);
    }

    // A transaction of the given items (kind, spec, attributes), each to be
    // sent; the fixture frees it.
    struct ItemOf {
        int kind;
        fileSpec_t *spec;
        Attrib attrib;
    };
    txnSpec_t *txnOf(const std::vector<ItemOf> &items) {
        txnSpec_t *t = tlNewTxnSpec(nullptr, uint32_t(items.size()));
        txns.push_back(t);
        for (size_t i = 0; i < items.size(); i++) {
            TxnBlock &b = t->items[i];
            b.txnType = uint16_t(items[i].kind);
            b.fileSpec = fmFileSpecDup(items[i].spec);
            b.attrib = items[i].attrib;
            b.state = TXN_SEND;
            b.mountWait = 2;
            b.serialMode = tlItemSerialization(&b.attrib, items[i].kind);
            t->totalBytes += fioApproxSize(&b.attrib);
        }
        t->vote = TXN_VOTE_COMMIT;
        return t;
    }
    // How many of the peer's calls have the name.
    size_t callsNamed(const std::string &name) {
        size_t n = 0;
        for (const std::string &c : backup->callNames())
            n += c == name;
        return n;
    }

    vudpeer::StoragePeer server;
    std::unique_ptr<vudpeer::PeerBackupTxn> backup;
    std::string storeDir;
    int fd = -1;
    std::unique_ptr<sessSocketLink> link;
    Sess_o *session = nullptr;
    txnConsumerObject_t *consumer = nullptr;
    Calls calls;
    std::vector<txnSpec_t *> txns;
};

} // namespace txntest
