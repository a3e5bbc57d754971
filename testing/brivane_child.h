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
#include "testing/build_paths.h"
#include "transforms/crypto.h"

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
    pswdFileInfo info{};
    std::vector<char> path(pswd.begin(), pswd.end());
    path.resize(path.size() + 16, '\0');
    info.path = path.data();
    psSetUpCryptoKey(info.key, "NODEA");
    info.keyReady = 1;
    ASSERT_EQ(0, dsSetPassword(&info, PSWD_TYPE_SERVER, nullptr, nullptr, "SECRET", "NODEA", "SRV1",
                               nullptr, nullptr, nullptr, pswd.c_str()));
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

// A client of the generated stubs over TLS with the session header.
struct BrivaneClient {
    struct soap *soap = soap_new();
    SOAP_ENV__Header header{};
    std::string endpoint;
    int64_t session = 0, number = 0, key = 0;

    BrivaneClient(int port, const std::string &cafile) {
        soap_set_namespaces(soap, brivaneNamespaces());
        soap_ssl_client_context(soap, SOAP_SSL_DEFAULT, nullptr, nullptr, cafile.c_str(), nullptr,
                                nullptr);
        endpoint = "https://localhost:" + std::to_string(port) + "/";
    }
    ~BrivaneClient() {
        soap_destroy(soap);
        soap_end(soap);
        soap_free(soap);
    }
    BrivaneClient(const BrivaneClient &) = delete;
    BrivaneClient &operator=(const BrivaneClient &) = delete;

    // Sets the request header (the session's, or the one given).
    void prepare() { prepare(session); }
    void prepare(int64_t sessionKey) {
        header = SOAP_ENV__Header{};
        header.vhsm__SessionKey = sessionKey;
        setHeaderValue(soap, header.vhsm__TransactionNumber, number);
        setHeaderValue(soap, header.vhsm__TransactionKey, key);
        soap->header = &header;
    }
    // Reads the answered header.
    void answered() {
        if (soap->header) {
            header = *soap->header;
            number = headerValue(header.vhsm__TransactionNumber);
            key = headerValue(header.vhsm__TransactionKey);
        }
    }
    std::string fault() {
        return soap->fault && soap->fault->faultstring ? soap->fault->faultstring : "";
    }

    bool open() {
        int result = -1;
        number = key = 0;
        prepare(BRIVANE_NO_SESSION_KEY);
        if (vhsm::soap_call_vhsm__OpenSession(soap, endpoint.c_str(), nullptr, result) != SOAP_OK)
            return false;
        answered();
        session = header.vhsm__SessionKey;
        return session != 0;
    }

    // Both login steps; "" when the login passed, else the fault.
    std::string login(const std::string &node = "NODEA", const std::string &password = "SECRET") {
        int rc = 0;
        Crypto *des = new_Crypto(1, &rc);
        std::string pw = upper(password);
        unsigned char requestKey[8], sessionKey[8], vToken[8];
        des->utEncKey(reinterpret_cast<unsigned char *>(&pw[0]), unsigned(pw.size()), requestKey);
        des->utRandKey(sessionKey);
        des->utRandKey(vToken);
        unsigned char plain[16], msg[16];
        memcpy(plain, sessionKey, 8);
        memcpy(plain + 8, vToken, 8);
        unsigned len = 16;
        des->cipherData(1, requestKey, plain, 16, msg, &len);
        vhsm::xsd__hexBinary m;
        m.__ptr = msg;
        m.__size = 16;
        vhsm::vhsm__DoAuthenticationPart1Response r1;
        prepare();
        std::vector<char> name(node.begin(), node.end());
        name.push_back('\0');
        if (vhsm::soap_call_vhsm__DoAuthenticationPart1(soap, endpoint.c_str(), nullptr, name.data(),
                                                        m, r1) != SOAP_OK) {
            delete_Crypto(des);
            return fault();
        }
        answered();
        if (r1.AnswerMessage.__size != 16) {
            delete_Crypto(des);
            return "answer of " + std::to_string(r1.AnswerMessage.__size) + " bytes";
        }
        unsigned char answer[16];
        len = 16;
        des->cipherData(0, sessionKey, r1.AnswerMessage.__ptr, 16, answer, &len);
        unsigned char step2[8];
        len = 8;
        des->cipherData(1, sessionKey, answer + 8, 8, step2, &len);
        m.__ptr = step2;
        m.__size = 8;
        int result = -1;
        prepare();
        int call = vhsm::soap_call_vhsm__DoAuthenticationPart2(soap, endpoint.c_str(), nullptr, m,
                                                               result);
        delete_Crypto(des);
        if (call != SOAP_OK)
            return fault();
        answered();
        return result == 0 ? "" : "result " + std::to_string(result);
    }
};

} // namespace vudtest
