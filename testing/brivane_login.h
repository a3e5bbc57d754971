// Test support: the node login of the management agent as an
// administration client makes it, through the generated client stubs over
// TLS: open a session with the no-session key, step 1 with the client's
// session key and token enciphered under the key of the node's password,
// step 2 with the agent's token under the session key.  The client keeps
// the transaction pair the agent answers, so that a client of the test can
// carry on from it.
#pragma once

#include <cstring>
#include <string>
#include <vector>

#include "agent/brivane_factory.h"
#include "agent/brivane_main.h"
#include "transforms/crypto.h"

namespace vudtest {

struct BrivaneLoginClient {
    struct soap *soap = soap_new();
    SOAP_ENV__Header header{};
    std::string endpoint;
    int64_t number = 0, key = 0;

    // certfile: a PEM file with the client's certificate and key, when the
    // client presents one.
    BrivaneLoginClient(int port, const std::string &cafile, const std::string &certfile = "") {
        soap_set_namespaces(soap, brivaneNamespaces());
        soap_ssl_client_context(soap, SOAP_SSL_DEFAULT,
                                certfile.empty() ? nullptr : certfile.c_str(), nullptr,
                                cafile.c_str(), nullptr, nullptr);
        endpoint = "https://localhost:" + std::to_string(port) + "/";
    }
    ~BrivaneLoginClient() {
        soap_destroy(soap);
        soap_end(soap);
        soap_free(soap);
    }
    BrivaneLoginClient(const BrivaneLoginClient &) = delete;
    BrivaneLoginClient &operator=(const BrivaneLoginClient &) = delete;

    void prepare(int64_t sessionKey) {
        header = SOAP_ENV__Header{};
        header.vhsm__SessionKey = sessionKey;
        setHeaderValue(soap, header.vhsm__TransactionNumber, number);
        setHeaderValue(soap, header.vhsm__TransactionKey, key);
        soap->header = &header;
    }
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

    // A new session's key, 0 on failure.
    int64_t open() {
        int result = -1;
        number = key = 0;
        prepare(BRIVANE_NO_SESSION_KEY);
        if (vhsm::soap_call_vhsm__OpenSession(soap, endpoint.c_str(), nullptr, result) != SOAP_OK)
            return 0;
        answered();
        return header.vhsm__SessionKey;
    }

    // Both steps; "" when the login passed, else what failed.
    std::string login(int64_t session, const std::string &node, const std::string &password) {
        int rc = 0;
        Crypto *des = new_Crypto(1, &rc);
        if (des == nullptr)
            return "no cipher";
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
        prepare(session);
        std::vector<char> name(node.begin(), node.end());
        name.push_back('\0');
        if (vhsm::soap_call_vhsm__DoAuthenticationPart1(soap, endpoint.c_str(), nullptr,
                                                        name.data(), m, r1) != SOAP_OK) {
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
        bool agentKnows = memcmp(answer, vToken, 8) == 0;
        unsigned char step2[8];
        len = 8;
        des->cipherData(1, sessionKey, answer + 8, 8, step2, &len);
        m.__ptr = step2;
        m.__size = 8;
        int result = -1;
        prepare(session);
        int call =
            vhsm::soap_call_vhsm__DoAuthenticationPart2(soap, endpoint.c_str(), nullptr, m, result);
        delete_Crypto(des);
        if (call != SOAP_OK)
            return (agentKnows ? "" : "(token differs) ") + fault();
        answered();
        return result == 0 && agentKnows ? "" : "result " + std::to_string(result);
    }
};

} // namespace vudtest
