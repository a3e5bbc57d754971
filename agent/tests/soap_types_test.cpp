// The agent's SOAP value types and helpers: the start-indexed arrays, the
// byte strings of the header, their wire form, the fault text, and the
// dispatcher served from a string (an unknown element, a header in another
// order with an extra element).
#include <gtest/gtest.h>

#include <sstream>
#include <stdexcept>
#include <string>

#include "agent/brivane_factory.h"
#include "agent/brivane_main.h"
#include "agent/soap_types.h"

namespace {

struct Soap {
    struct soap *s = soap_new();
    Soap() { soap_set_namespaces(s, brivaneNamespaces()); }
    ~Soap() {
        soap_destroy(s);
        soap_end(s);
        soap_free(s);
    }
};

TEST(VectorLong, ResizeKeepsTheOverlap) {
    Soap soap;
    vhsm::vector_long v(soap.s, 3);
    v[0] = 10;
    v[1] = 20;
    v[2] = 30;
    v.resize(5);
    ASSERT_EQ(5, v.size());
    EXPECT_EQ(10, v(0));
    EXPECT_EQ(30, v(2));
    EXPECT_EQ(0, v(3));
    EXPECT_EQ(0, v(4));

    vhsm::vector_long w(soap.s, 3);
    w[0] = 10;
    w[1] = 20;
    w[2] = 30;
    w.resize(1, 3);
    EXPECT_EQ(1, w.start());
    EXPECT_EQ(2, w.end());
    EXPECT_EQ(20, w[1]);
    EXPECT_EQ(30, w[2]);
    // Outside the range operator() answers 0.
    EXPECT_EQ(0, w(0));
    EXPECT_EQ(0, w(3));
    // The same range keeps the buffer.
    LONG64 *before = w.__ptr;
    w.resize(1, 3);
    EXPECT_EQ(before, w.__ptr);

    vhsm::vector_long bounds(soap.s, 2, 4);
    EXPECT_EQ(3, bounds.size());
    EXPECT_EQ(2, bounds.start());
}

TEST(VectorHsmMgmtClass, ResizeMakesFreshRecords) {
    Soap soap;
    vhsm::vector_HsmMgmtClass v(soap.s, 2);
    v[0].mcNum = 7;
    v.resize(0, 3);
    ASSERT_EQ(3, v.size());
    EXPECT_EQ(0, v[0].mcNum);
    EXPECT_EQ(nullptr, v(3));
    EXPECT_EQ(&v[2], v(2));
}

TEST(HexBinary, EightBytesLeastSignificantFirst) {
    Soap soap;
    vhsm::xsd__hexBinary h;
    h.fill(soap.s, 1);
    ASSERT_EQ(8, h.size());
    EXPECT_EQ(1, h.location()[0]);
    EXPECT_EQ(1, h.get());
    h.fill(soap.s, -2);
    EXPECT_EQ(8, h.size());
    EXPECT_EQ(-2, h.get());
    unsigned char one[] = {7};
    EXPECT_EQ(7, hexBinaryValue(one, 1));
    unsigned char sixteen[16] = {1, 2};
    sixteen[8] = 9;
    EXPECT_EQ(0x0201, hexBinaryValue(sixteen, 16));
    EXPECT_EQ(0, hexBinaryValue(nullptr, 0));
}

TEST(FactoryHelpers, TextsAndTheFault) {
    EXPECT_EQ("NODE1-A", upper("node1-a"));
    EXPECT_EQ("\xe4"
              "1-",
              upper("\xe4"
                    "1-"));
    const unsigned char bytes[] = {0x01, 0xAB, 0xFF};
    EXPECT_EQ("01-AB-FF", CreateHexString(bytes, 3));
    EXPECT_EQ("0A", CreateHexString("\x0a", 1));
    EXPECT_EQ("", CreateHexString(bytes, 0));

    Soap soap;
    char *field = nullptr;
    CopyStringToSoap(soap.s, field, "");
    ASSERT_NE(nullptr, field);
    EXPECT_STREQ("", field);
    CopyStringToSoap(soap.s, field, std::string("a\0b", 3));
    EXPECT_EQ(0, memcmp(field, "a\0b", 4));

    struct {
        HsmException e;
        const char *text;
    } cases[] = {
        {HsmException("vhsm__delete_HsmFileSystem", 1552, "HsmFileSystem Object not found!", 5),
         "5|1552|HsmFileSystem Object not found!|vhsm__delete_HsmFileSystem"},
        {HsmException("cBrivaneFactory::HandleHeader()", 2000, "Header is missing!"),
         "0|2000|Header is missing!|cBrivaneFactory::HandleHeader()"},
        {HsmException("r|x", 1, ""), "0|1||r|x"},
    };
    for (const auto &c : cases) {
        soap.s << c.e;
        ASSERT_NE(nullptr, soap.s->fault);
        EXPECT_STREQ(c.text, soap.s->fault->faultstring);
        EXPECT_STREQ("SOAP-ENV:Server", *soap_faultcode(soap.s));
    }
}

// One request served from a string; the response text.
std::string serve(const std::string &envelope) {
    std::string req =
        "POST / HTTP/1.1\r\nHost: agent\r\nContent-Type: text/xml\r\nContent-Length: " +
        std::to_string(envelope.size()) + "\r\n\r\n" + envelope;
    std::istringstream in(req);
    std::ostringstream out;
    Soap soap;
    soap.s->is = &in;
    soap.s->os = &out;
    vhsm::soap_serve(soap.s);
    return out.str();
}

const char kEnv[] = "<?xml version=\"1.0\"?><SOAP-ENV:Envelope "
                    "xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/soap/envelope/\" "
                    "xmlns:vhsm=\"urn:vhsm\" xmlns:other=\"urn:other\">";

TEST(Dispatcher, ElementsAndHeader) {
    Factory.StartAgentThreading();
    std::string out =
        serve(std::string(kEnv) +
              "<SOAP-ENV:Body><vhsm:NoSuchOperation/></SOAP-ENV:Body></SOAP-ENV:Envelope>");
    EXPECT_NE(out.find("SOAP-ENV:Client"), std::string::npos) << out;
    out = serve(std::string(kEnv) +
                "<SOAP-ENV:Header><vhsm:SessionKey>57005</vhsm:SessionKey></SOAP-ENV:Header>"
                "<SOAP-ENV:Body><other:OpenSession/></SOAP-ENV:Body></SOAP-ENV:Envelope>");
    EXPECT_NE(out.find("SOAP-ENV:Client"), std::string::npos) << out;
    size_t sessions = Factory.SessionCount();
    // Reverse order and an extra element: read as if in order.
    out =
        serve(std::string(kEnv) +
              "<SOAP-ENV:Header><vhsm:TransactionKey>0500000000000000</vhsm:TransactionKey>"
              "<vhsm:Extra>1</vhsm:Extra><vhsm:TransactionNumber>0700000000000000"
              "</vhsm:TransactionNumber><vhsm:SessionKey>57005</vhsm:SessionKey></SOAP-ENV:Header>"
              "<SOAP-ENV:Body><vhsm:OpenSession/></SOAP-ENV:Body></SOAP-ENV:Envelope>");
    EXPECT_NE(out.find("<vhsm:OpenSessionResponse"), std::string::npos) << out;
    EXPECT_NE(out.find("<vhsm:TransactionNumber>0000000000000000</vhsm:TransactionNumber>"),
              std::string::npos)
        << out;
    EXPECT_EQ(sessions + 1, Factory.SessionCount());
    size_t key = out.find("<vhsm:SessionKey>");
    ASSERT_NE(key, std::string::npos);
    std::string id = out.substr(key + 17, out.find('<', key + 17) - key - 17);
    // A request without a header is refused by the header service.
    out = serve(std::string(kEnv) +
                "<SOAP-ENV:Body><vhsm:PingSession/></SOAP-ENV:Body></SOAP-ENV:Envelope>");
    EXPECT_NE(out.find("0|2000|Header is missing!|cBrivaneFactory::HandleHeader()"),
              std::string::npos)
        << out;
    // The session opened here is closed again.
    out = serve(std::string(kEnv) + "<SOAP-ENV:Header><vhsm:SessionKey>" + id +
                "</vhsm:SessionKey></SOAP-ENV:Header><SOAP-ENV:Body><vhsm:CloseSession/>"
                "</SOAP-ENV:Body></SOAP-ENV:Envelope>");
    EXPECT_NE(out.find("<vhsm:SessionKey>57005</vhsm:SessionKey>"), std::string::npos) << out;
    EXPECT_EQ(sessions, Factory.SessionCount());
}

TEST(Wire, ArraysOfLongs) {
    Soap soap;
    vhsm::vhsm__HsmSystem_getMfsVectorResponse r;
    r.HsmFileSystemIdVector.soap = soap.s;
    r.HsmFileSystemIdVector.resize(3);
    r.HsmFileSystemIdVector[0] = 4;
    r.HsmFileSystemIdVector[1] = -5;
    r.HsmFileSystemIdVector[2] = 6;
    std::ostringstream out;
    soap.s->os = &out;
    soap_begin_send(soap.s);
    vhsm::soap_serialize_vhsm__HsmSystem_getMfsVectorResponse(soap.s, &r);
    vhsm::soap_put_vhsm__HsmSystem_getMfsVectorResponse(soap.s, &r,
                                                        "vhsm:HsmSystem-getMfsVectorResponse", "");
    soap_end_send(soap.s);
    std::string text = out.str();
    EXPECT_NE(text.find("SOAP-ENC:arrayType=\"xsd:long[3]\""), std::string::npos) << text;
    EXPECT_NE(text.find("SOAP-ENC:offset=\"[0]\""), std::string::npos) << text;
    EXPECT_NE(text.find("<item>-5</item>"), std::string::npos) << text;

    std::ostringstream empty;
    soap.s->os = &empty;
    vhsm::vhsm__HsmSystem_getMfsVectorResponse none;
    none.HsmFileSystemIdVector.soap = soap.s;
    none.HsmFileSystemIdVector.resize(0);
    soap_begin_send(soap.s);
    vhsm::soap_serialize_vhsm__HsmSystem_getMfsVectorResponse(soap.s, &none);
    vhsm::soap_put_vhsm__HsmSystem_getMfsVectorResponse(soap.s, &none,
                                                        "vhsm:HsmSystem-getMfsVectorResponse", "");
    soap_end_send(soap.s);
    EXPECT_NE(empty.str().find("xsd:long[0]"), std::string::npos) << empty.str();
    EXPECT_EQ(empty.str().find("<item>"), std::string::npos) << empty.str();
}

} // namespace

namespace {

int throwingServeLoop(struct soap *) {
    throw std::runtime_error("out of something");
}

TEST(Dispatcher, AnExceptionEndsOnlyItsRequest) {
    Factory.StartAgentThreading();
    bool plain = Factory.Options().PlainHttp;
    Factory.Options().PlainHttp = true;
    std::string envelope =
        std::string(kEnv) +
        "<SOAP-ENV:Header><vhsm:SessionKey>57005</vhsm:SessionKey></SOAP-ENV:Header>"
        "<SOAP-ENV:Body><vhsm:OpenSession/></SOAP-ENV:Body></SOAP-ENV:Envelope>";
    std::string req =
        "POST / HTTP/1.1\r\nHost: agent\r\nContent-Type: text/xml\r\nContent-Length: " +
        std::to_string(envelope.size()) + "\r\n\r\n" + envelope;
    std::istringstream in(req);
    std::ostringstream out;
    struct soap *soap = soap_new();
    soap_set_namespaces(soap, brivaneNamespaces());
    soap->is = &in;
    soap->os = &out;
    soap->fserveloop = throwingServeLoop;
    // Serves, frees the context and comes back.
    serve_request(soap);
    Factory.Options().PlainHttp = plain;
    EXPECT_TRUE(Factory.TryLockFactory());
    Factory.UnlockFactory();
    // The request itself was answered before the exception; its session is
    // closed again.
    std::string text = out.str();
    size_t key = text.find("<vhsm:SessionKey>");
    ASSERT_NE(key, std::string::npos) << text;
    std::string id = text.substr(key + 17, text.find('<', key + 17) - key - 17);
    text = serve(std::string(kEnv) + "<SOAP-ENV:Header><vhsm:SessionKey>" + id +
                 "</vhsm:SessionKey></SOAP-ENV:Header><SOAP-ENV:Body><vhsm:CloseSession/>"
                 "</SOAP-ENV:Body></SOAP-ENV:Envelope>");
    EXPECT_NE(text.find("<vhsm:SessionKey>57005</vhsm:SessionKey>"), std::string::npos) << text;
}

} // namespace
