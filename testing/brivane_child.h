// Test support: the agent brivane as a child process in a test's private
// namespaces: its installation directory (catalogue, client options, the
// node's password file, a TLS certificate and key), its option file, and a
// client of the generated stubs that opens a session and logs the node in.
// (The same steps as agent/tests/agent_program_test.cpp's fixture.)
#pragma once

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "agent/brivane_factory.h"
#include "agent/brivane_main.h"
#include "session/password_file.h"
#include "testing/brivane_login.h"
#include "testing/build_paths.h"
#include "testing/node_password.h"

namespace vudtest {

// The installation directory cfg for an agent of node NODEA with the
// password SECRET; false (with a failure) when a step failed.
inline void prepareBrivaneDir(const std::string &cfg) {
    namespace fs = std::filesystem;
    fs::create_directories(cfg + "/EN_US");
    fs::create_directories("/etc/pelk/Tarnwell/config");
    fs::copy_file(buildPath("/messages/catalog/EN_US/vudclientV3.cat"), cfg + "/EN_US/vudclientV3.cat",
                  fs::copy_options::overwrite_existing);
    std::ofstream(cfg + "/vud.sys") << "MIGRATESERVER SRV1\nSERVERNAME SRV1\n   COMMMETHOD TCPIP\n"
                                       "   TCPSERVERADDRESS 127.0.0.1\n   TCPPORT 1500\n   NODENAME NODEA\n"
                                       "   PASSWORDDIR "
                                    << cfg << "\n";
    std::ofstream(cfg + "/vud.opt") << "";
    std::string pswd = cfg + "/ZIM.PWD";
    ASSERT_EQ(0, vudtest::writeNodePassword(pswd));
    std::string cmd = "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=localhost "
                      "-addext subjectAltName=DNS:localhost,IP:127.0.0.1 -keyout '" +
                      cfg + "/brivane.key' -out '" + cfg + "/brivane.crt' >/dev/null 2>&1";
    ASSERT_EQ(0, std::system(cmd.c_str()));
    chmod((cfg + "/brivane.key").c_str(), 0600);
}

// The option file with extra elements inside Options; the agent stays in
// the foreground.
inline void writeBrivaneOptions(const std::string &cfg, int port, const std::string &extra,
                                const std::string &traceing = "") {
    std::ofstream(cfg + "/brivane.opt", std::ios::trunc)
        << "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\n<BRIVANE><Options>"
        << "<PortNumber>" << port << "</PortNumber><AgentTimeOut>200</AgentTimeOut>" << extra
        << "<Traceing><NoDetach>true</NoDetach>" << traceing << "</Traceing></Options></BRIVANE>\n";
}

inline std::vector<std::string> brivaneArgv(const std::string &cfg) {
    return {"env",          "VUD_DIR=" + cfg, "VUD_CONFIG=" + cfg + "/vud.opt", "VUD_LOG=" + cfg,
            "LANG=C",       buildPath("/programs/brivane")};
}

// A client of the generated stubs over TLS that keeps the session it opened.
struct BrivaneClient : BrivaneLoginClient {
    int64_t session = 0;

    using BrivaneLoginClient::BrivaneLoginClient;
    using BrivaneLoginClient::prepare;
    // Sets the request header of the session.
    void prepare() { prepare(session); }
    bool open() {
        session = BrivaneLoginClient::open();
        return session != 0;
    }
    // Both login steps; "" when the login passed, else the fault.
    std::string login(const std::string &node = "NODEA", const std::string &password = "SECRET") {
        return BrivaneLoginClient::login(session, node, password);
    }
};

} // namespace vudtest
