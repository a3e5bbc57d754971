// Shared part of the sign-on and session-check tests: the storage-server
// test peer with its sign-on handlers, transactions and accounts (node
// NODEA, password "secret"), options that reach it over the TCP/IP method
// with the password file in a temporary directory, and a login callback
// that plays the person at the console and records what it was asked.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "foundation/guarded_memory.h"
#include "foundation/memory_pools.h"
#include "options/option_object.h"
#include "options/option_table.h"
#include "platform/system_info.h"
#include "session/comm_method.h"
#include "session/password_file.h"
#include "session/process_identity.h"
#include "session/session_control.h"
#include "session/session_object.h"
#include "testing/peer/peer_logon.h"
#include "testing/peer/peer_signon.h"
#include "testing/peer/peer_txn.h"
#include "testing/peer/storage_peer.h"

namespace sesstest {

// What the scripted login callback answers and what it was asked.
struct LoginScript {
    std::string prompted;   // kind 3: the password typed ("" refuses with 137)
    std::string expiredNew; // kind 2: the new password
    std::string registered; // kind 5: the password of a new node
    std::vector<std::pair<uint16_t, int32_t>> calls; // kind, and the reason for kind 6
    std::vector<std::string> promptNames, expiredNames;

    int count(uint16_t kind) const {
        int n = 0;
        for (const auto &c : calls)
            n += c.first == kind;
        return n;
    }
    int reasons(int32_t reason) const {
        int n = 0;
        for (const auto &c : calls)
            n += c.first == SC_LOGIN_STATUS && c.second == reason;
        return n;
    }
};

inline LoginScript script;

inline int scriptedLogin(uint16_t kind, loginStruct_t *login) {
    script.calls.emplace_back(kind, kind == SC_LOGIN_STATUS ? login->slot[0].i32 : 0);
    auto fill = [](char *buffer, const std::string &text) {
        std::snprintf(buffer, SC_TEXT_BUFFER, "%s", text.c_str());
    };
    switch (kind) {
    case SC_LOGIN_PSWD_PROMPT:
        script.promptNames.emplace_back(login->slot[0].text ? login->slot[0].text : "");
        if (script.prompted.empty())
            return 137;
        fill(login->slot[1].text, script.prompted);
        return 0;
    case SC_LOGIN_PSWD_EXPIRED:
        script.expiredNames.emplace_back(login->slot[0].text ? login->slot[0].text : "");
        if (login->slot[2].text != nullptr)
            fill(login->slot[2].text, script.expiredNew);
        return 0;
    case SC_LOGIN_REGISTER:
        fill(login->slot[1].text, script.registered);
        return 0;
    default:
        return 0;
    }
}

class LogonFixture : public ::testing::Test {
protected:
    void SetUp() override {
        mpPoolInit();
        commInitGlobalFuncTable();
        vudpeer::setCapability(server.server.funcMap, 6);
        vudpeer::installSignOnHandlers(peer, server);
        txn = vudpeer::installTxnHandlers(peer);
        logon.install(peer, *txn);
        logon.setAccount("NODEA", {"secret", false, false});
        ASSERT_TRUE(peer.start());
        char tmpl[] = "/tmp/logon_test_XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(tmpl));
        dir = tmpl;
        options = new clientOptions(ctCLBackup, optionTable, 999, optSharedOptionTable);
        options->commmethod = 1;
        options->tcpport = peer.port4();
        options->tcpclientport = 0;
        std::snprintf(options->tcpserveraddress, sizeof options->tcpserveraddress, "127.0.0.1");
        std::snprintf(options->nodename, sizeof options->nodename, "NODEA");
        std::snprintf(options->password, sizeof options->password, "secret");
        std::snprintf(options->servername, sizeof options->servername, "SRV1");
        std::snprintf(options->passworddir, sizeof options->passworddir, "%s", dir.c_str());
        options->commrestartinterval = 0;
        resetScript();
        scSetLoginCallback(scriptedLogin);
        dsSystemInfo_t *info = dsGetSystemInfo();
        createdPrivileges = info->privileges == nullptr;
        if (createdPrivileges)
            info->privileges = psExtPConstructor(nullptr);
        ASSERT_NE(nullptr, info->privileges);
        savedAuthorised = info->privileges->pswdAuthorized;
        info->privileges->pswdAuthorized = 0;
    }
    void TearDown() override {
        for (Sess_o *&s : sessions)
            if (s != nullptr)
                delete_SessionObject(s);
        scSetLoginCallback(nullptr);
        peer.stop();
        delete options;
        commGlobalTerminate();
        commInitGlobalFuncTable();
        dsSystemInfo_t *info = dsGetSystemInfo();
        if (createdPrivileges) {
            VUD_FREE(info->privileges);
            info->privileges = nullptr;
        } else {
            info->privileges->pswdAuthorized = savedAuthorised;
        }
        std::string cmd = "rm -rf '" + dir + "'";
        EXPECT_EQ(0, system(cmd.c_str()));
    }

    void resetScript() { script = LoginScript{}; }
    // The process may (1) or may not (0) use the password file itself.
    void authorise(int authorised) { dsGetSystemInfo()->privileges->pswdAuthorized = authorised; }
    // A session of the options; the test frees it (or TearDown does).
    Sess_o *newSession() {
        Sess_o *s = new_SessionObject(options, 1);
        EXPECT_NE(nullptr, s);
        if (s != nullptr)
            s->sessSetUint16(26, 1);
        return s;
    }
    // The password the session's password file holds for NODEA on SRV1.
    std::string storedPassword(Sess_o *s) {
        char node[] = "NODEA";
        char out[SC_TEXT_BUFFER] = {};
        if (s->pswdFI == nullptr)
            return "";
        dsGetPassword(s->pswdFI, PSWD_TYPE_SERVER, nullptr, nullptr, out, node, "SRV1", nullptr,
                      nullptr, nullptr, s->pswdFI->path, 0);
        return out;
    }

    vudpeer::StoragePeer peer;
    vudpeer::SignOnServer server;
    vudpeer::LogonServer logon{server};
    std::shared_ptr<vudpeer::PeerTxnState> txn;
    clientOptions *options = nullptr;
    std::string dir;
    std::vector<Sess_o *> sessions;
    bool createdPrivileges = false;
    int32_t savedAuthorised = 0;
};

} // namespace sesstest
