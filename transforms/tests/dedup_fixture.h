// Shared part of the deduplication tests: the storage-server test peer with
// its sign-on, transaction, object and chunk handlers, a parent session of
// node NODEA signed on over loopback with the server's deduplication
// parameters fetched, and data helpers.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "platform/threads.h"
#include "session/logon.h"
#include "session/tests/logon_fixture.h"
#include "testing/peer/peer_dedup.h"
#include "testing/peer/peer_objects.h"
#include "transforms/dedup.h"
#include "transforms/dedup_db.h"
#include "verbs/session_service_verbs.h"

namespace deduptest {

using Bytes = std::vector<uint8_t>;

// The server's parameters: tier 1 below 2 MB (chunks 1-16 KiB, about 4 KiB
// on average), tier 2 below 4 MB (2-32 KiB), tier 3 from 4 MB (4-64 KiB).
constexpr uint64_t kMask1 = 0x0FFF, kMask2 = 0x1FFF, kMask3 = 0x3FFF;
constexpr uint32_t kMin1 = 1024, kMax1 = 16384;
constexpr uint32_t kTier2MB = 2, kMin2 = 2048, kMax2 = 32768;
constexpr uint32_t kTier3MB = 4, kMin3 = 4096, kMax3 = 65536;
constexpr const char *kPool = "DEDUPPOOL";

inline Bytes randomBytes(size_t n, uint32_t seed) {
    std::mt19937 gen(seed);
    Bytes b(n);
    for (auto &c : b)
        c = uint8_t(gen());
    return b;
}

inline bool writeBytes(const std::string &path, const Bytes &data) {
    FILE *f = fopen(path.c_str(), "wb");
    if (f == nullptr)
        return false;
    bool ok = data.empty() || fwrite(data.data(), 1, data.size(), f) == data.size();
    return fclose(f) == 0 && ok;
}

class DedupPeerFixture : public sesstest::LogonFixture {
protected:
    void SetUp() override {
        psSetThreadMode(1);
        vudpeer::setCapability(server.server.funcMap, 46);
        vudpeer::setCapability(server.server.funcMap, 48);
        vudpeer::setCapability(server.server.funcMap, 23);
        server.eVersion = 1;
        server.parentAffinityID = 4711;
        server.dedupParms = vudpeer::SignOnServer::dedupBody(
            2, 1, 1, kMask1, 2048, kMin1, kMax1, uint64_t(1) << 30,
            {kTier2MB, kMin2, kMax2, kTier3MB, kMin3, kMax3}, {kMask2, kMask3});
        ASSERT_NO_FATAL_FAILURE(sesstest::LogonFixture::SetUp());
        work = dir + "/work";
        std::filesystem::create_directories(work + "/objects");
        std::filesystem::create_directories(work + "/chunks");
        std::filesystem::create_directories(work + "/cache");
        objects = std::make_shared<vudpeer::PeerObjectStore>(work + "/objects");
        chunks = std::make_shared<vudpeer::PeerChunkStore>(work + "/chunks");
        vudpeer::installObjectHandlers(peer, txn, objects);
        vudpeer::installDedupHandlers(peer, txn, chunks, objects);
        parent = parentSession();
        ASSERT_NE(nullptr, parent);
    }
    void TearDown() override {
        if (DedupDBP != nullptr) {
            DedupDBP->Close();
            delete DedupDBP;
            DedupDBP = nullptr;
        }
        sesstest::LogonFixture::TearDown();
    }

    // A signed-on session of a transaction consumer with the server's
    // deduplication parameters, as the backup layer has it.
    Sess_o *parentSession() {
        Sess_o *s = newSession();
        if (s == nullptr)
            return nullptr;
        sessions.push_back(s);
        s->sessSetBool(94, 1);
        EXPECT_EQ(0, Logon(s));
        EXPECT_EQ(4711u, s->sessGetUint32(95)) << "the server's affinity id";
        EXPECT_EQ(0, cuSendDedupParmsQry(s));
        EXPECT_EQ(0, cuGetDedupParmsQryResp(s));
        return s;
    }

    // Opens the process's local chunk cache in the scratch directory.
    void openCache() {
        DedupDBP = new DedupDB();
        ASSERT_EQ(0, DedupDBP->Initialize((work + "/cache").c_str(), "SRV1", "NODEA", 0));
    }

    std::string work;
    std::shared_ptr<vudpeer::PeerObjectStore> objects;
    std::shared_ptr<vudpeer::PeerChunkStore> chunks;
    Sess_o *parent = nullptr;
};

} // namespace deduptest
