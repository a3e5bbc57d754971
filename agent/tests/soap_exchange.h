// Test support of the object operations: whole HTTP requests of the
// management interface, as a remote client writes them, served by the
// agent's own dispatcher in this process (a SOAP context set up as the
// agent sets one up, reading the request from memory and writing the
// answer to memory), and the few readings of an answer the tests need.
// A client session is opened with OpenSession and then counts as logged in
// (the node login is the session tests' matter); the client keeps the
// transaction pair as a client does.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <regex>
#include <sstream>
#include <string>

#include "agent/brivane_factory.h"
#include "agent/brivane_main.h"

namespace vhsmtest {

inline std::string hex8(int64_t value) {
    std::string s;
    char b[3];
    uint64_t v = static_cast<uint64_t>(value);
    for (int i = 0; i < 8; ++i) {
        snprintf(b, sizeof b, "%02X", static_cast<unsigned>((v >> (8 * i)) & 0xFF));
        s += b;
    }
    return s;
}

inline int64_t unhex8(const std::string &s) {
    uint64_t v = 0;
    for (size_t i = 0; i + 1 < s.size() && i < 16; i += 2)
        v |= static_cast<uint64_t>(std::stoul(s.substr(i, 2), nullptr, 16)) << (4 * i);
    return static_cast<int64_t>(v);
}

// The text of the first element name (with prefix) in xml, or "" when
// absent; nil or empty elements give "".
inline std::string element(const std::string &xml, const std::string &name) {
    std::smatch m;
    std::regex full("<" + name + "(\\s[^>]*)?>([^<]*)</" + name + ">");
    if (std::regex_search(xml, m, full))
        return m[2];
    return "";
}

inline bool hasElement(const std::string &xml, const std::string &name) {
    return std::regex_search(xml, std::regex("<" + name + "[\\s>/]"));
}

// The element names directly inside the first element name, in order.
inline std::vector<std::string> childNames(const std::string &xml, const std::string &name) {
    std::vector<std::string> names;
    size_t at = xml.find("<" + name);
    if (at == std::string::npos)
        return names;
    size_t open = xml.find('>', at);
    size_t close = xml.find("</" + name + ">", open);
    std::string inner = xml.substr(open + 1, close - open - 1);
    int depth = 0;
    std::regex tag("<(/?)([A-Za-z_][-A-Za-z0-9_:.]*)[^>]*?(/?)>");
    for (auto it = std::sregex_iterator(inner.begin(), inner.end(), tag);
         it != std::sregex_iterator(); ++it) {
        bool closing = (*it)[1] == "/", empty = (*it)[3] == "/";
        if (closing) {
            --depth;
            continue;
        }
        if (depth == 0)
            names.push_back((*it)[2]);
        if (!empty)
            ++depth;
    }
    return names;
}

// The fault string of an answer ("" when none).
inline std::string faultString(const std::string &xml) {
    return element(xml, "faultstring");
}

// The return code in a fault string "errno|code|message|routine".
inline int faultCode(const std::string &xml) {
    std::string f = faultString(xml);
    size_t a = f.find('|');
    if (a == std::string::npos)
        return -1;
    return std::atoi(f.c_str() + a + 1);
}

class Client {
    struct Io {
        std::string in;
        size_t at;
        std::string out;
    };

public:
    // Serves one request of the operation with the children (XML text);
    // withHeader false sends no SOAP header.
    std::string call(const std::string &operation, const std::string &children = "",
                     bool withHeader = true) {
        std::string header;
        if (withHeader)
            header = "<SOAP-ENV:Header><vhsm:SessionKey>" + std::to_string(session) +
                     "</vhsm:SessionKey><vhsm:TransactionNumber>" + hex8(number) +
                     "</vhsm:TransactionNumber><vhsm:TransactionKey>" + hex8(key) +
                     "</vhsm:TransactionKey></SOAP-ENV:Header>";
        std::string body =
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<SOAP-ENV:Envelope xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/soap/envelope/\" "
            "xmlns:SOAP-ENC=\"http://schemas.xmlsoap.org/soap/encoding/\" "
            "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" "
            "xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\" xmlns:vhsm=\"urn:vhsm\">" +
            header +
            "<SOAP-ENV:Body>"
            "<vhsm:" +
            operation + ">" + children + "</vhsm:" + operation +
            "></SOAP-ENV:Body></SOAP-ENV:Envelope>";
        std::string request = "POST / HTTP/1.1\r\nHost: localhost\r\nContent-Type: text/xml; "
                              "charset=utf-8\r\nConnection: close\r\nSOAPAction: \"\"\r\n"
                              "Content-Length: " +
                              std::to_string(body.size()) + "\r\n\r\n" + body;
        Io io{request, 0, std::string()};
        struct soap *soap = soap_new();
        SetupSOAP(soap);
        soap->user = &io;
        soap->frecv = [](struct soap *s, char *buf, size_t len) -> size_t {
            Io *io = static_cast<Io *>(s->user);
            size_t n = std::min(len, io->in.size() - io->at);
            memcpy(buf, io->in.data() + io->at, n);
            io->at += n;
            return n;
        };
        soap->fsend = [](struct soap *s, const char *buf, size_t len) -> int {
            static_cast<Io *>(s->user)->out.append(buf, len);
            return SOAP_OK;
        };
        vhsm::soap_serve(soap);
        soap_destroy(soap);
        soap_end(soap);
        soap_free(soap);
        std::string answer = io.out;
        std::string k = element(answer, "vhsm:TransactionKey");
        if (!k.empty())
            key = unhex8(k);
        return answer;
    }

    // Opens a session and lets it count as logged in.
    void open() {
        session = Factory.Options().SessionKey;
        number = 0;
        key = 0;
        std::string answer = call("OpenSession");
        std::string id = element(answer, "vhsm:SessionKey");
        ASSERT_FALSE(id.empty()) << answer;
        session = std::stoll(id);
        ASSERT_NE(0, session) << answer;
        Factory.GetSession(session).loginState = LoginAuthenticated;
        number = 7;
        key = 0;
    }

    // Closes the session (its objects go with it).
    void close() {
        if (session == 0)
            return;
        std::string answer = call("CloseSession");
        EXPECT_EQ(std::string::npos, answer.find("Fault")) << answer;
        session = 0;
    }

    // The id answered in the element, 0 on a fault.
    int64_t id(const std::string &answer, const std::string &name) {
        std::string v = element(answer, name);
        return v.empty() ? 0 : std::stoll(v);
    }

    int64_t session = 0;
    int64_t number = 0;
    int64_t key = 0;
};

// The agent's factory ready for requests: threading on, plain HTTP (the
// context needs no TLS set-up).
inline void agentReady() {
    Factory.Options().PlainHttp = true;
    Factory.StartAgentThreading();
}

} // namespace vhsmtest
