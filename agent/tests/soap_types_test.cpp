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

// These tests check the agent's SOAP layer from the value types up to whole requests: arrays and
// byte strings, fault texts, the dispatcher, the HTTP framing and the XML scan. This struct owns a
// gSOAP context for the length of a scope, and tests declare it before the vectors that use it so
// that it is destroyed after them. serve() runs one request through the dispatcher on string
// streams. The dispatcher tests share the process-wide Factory, so they close the sessions they
// open and put back the option they change. The framing and scan tests work on plain strings and
// need no context.
struct Soap {
    struct soap *s = soap_new();
    Soap() { soap_set_namespaces(s, brivaneNamespaces()); }
    ~Soap() {
        // The order matters: soap_destroy deletes the managed C++ objects, soap_end then releases
        // the remaining data of the context, and soap_free ends the context itself.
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
    // Growing keeps the three old values and sets the new places to 0.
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
    // The second bound of resize is one past the last index, so (1, 3) leaves the indexes 1 and 2.
    // Values stay with their index and do not move to the front: 20 is still at 1, and the 10 at
    // index 0 is dropped.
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

    // The constructor counts both of its bounds, unlike resize: (2, 4) covers 2, 3 and 4 and so
    // has three elements.
    vhsm::vector_long bounds(soap.s, 2, 4);
    EXPECT_EQ(3, bounds.size());
    EXPECT_EQ(2, bounds.start());
}

TEST(VectorHsmMgmtClass, ResizeMakesFreshRecords) {
    Soap soap;
    vhsm::vector_HsmMgmtClass v(soap.s, 2);
    v[0].mcNum = 7;
    // Records are not carried over as the longs are: the 7 set above is gone and mcNum starts at 0
    // again.
    v.resize(0, 3);
    ASSERT_EQ(3, v.size());
    EXPECT_EQ(0, v[0].mcNum);
    // For records operator() answers a pointer, null outside the range and otherwise the address
    // of the same record that operator[] refers to.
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
    // A negative value must survive the way through the bytes: -2 is stored as FE followed by
    // seven FF bytes, and get() puts the sign back.
    h.fill(soap.s, -2);
    EXPECT_EQ(8, h.size());
    EXPECT_EQ(-2, h.get());
    // Fewer than eight bytes are read as if the missing high ones were zero.
    unsigned char one[] = {7};
    EXPECT_EQ(7, hexBinaryValue(one, 1));
    unsigned char sixteen[16] = {1, 2};
    // Only the first eight bytes count. The value is 1 + 2 * 256 = 0x0201, and the 9 in the ninth
    // byte has no effect.
    sixteen[8] = 9;
    EXPECT_EQ(0x0201, hexBinaryValue(sixteen, 16));
    EXPECT_EQ(0, hexBinaryValue(nullptr, 0));
}

TEST(FactoryHelpers, TextsAndTheFault) {
    EXPECT_EQ("NODE1-A", upper("node1-a"));
    // A byte outside ASCII stays as it is, whatever the locale would make of it. The literal is
    // split because the hex escape would otherwise take in the digit 1 that follows.
    EXPECT_EQ("\xe4"
              "1-",
              upper("\xe4"
                    "1-"));
    const unsigned char bytes[] = {0x01, 0xAB, 0xFF};
    EXPECT_EQ("01-AB-FF", CreateHexString(bytes, 3));
    // Each byte gives two digits, so the leading zero is kept.
    EXPECT_EQ("0A", CreateHexString("\x0a", 1));
    EXPECT_EQ("", CreateHexString(bytes, 0));

    Soap soap;
    char *field = nullptr;
    CopyStringToSoap(soap.s, field, "");
    // An empty text still gives an allocated, empty string, so the field differs from one that was
    // never set.
    ASSERT_NE(nullptr, field);
    EXPECT_STREQ("", field);
    CopyStringToSoap(soap.s, field, std::string("a\0b", 3));
    // The text is copied by its length and not up to the first zero byte. Comparing four bytes
    // covers the embedded zero and the terminator after the b.
    EXPECT_EQ(0, memcmp(field, "a\0b", 4));

    // The constructor takes routine, code, message and an optional errno, but the fault text puts
    // errno first and the routine last. An errno left out reads as 0. A "|" inside a field is not
    // escaped: the routine "r|x" with an empty message gives "0|1||r|x", so splitting at every bar
    // would yield one field too many.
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
        // The same context takes all three faults in turn, so each one has to replace the text of
        // the one before.
        soap.s << c.e;
        ASSERT_NE(nullptr, soap.s->fault);
        EXPECT_STREQ(c.text, soap.s->fault->faultstring);
        // The SOAP fault code is the same for each of these errors; the return code can only be
        // told from the fault string.
        EXPECT_STREQ("SOAP-ENV:Server", *soap_faultcode(soap.s));
    }
}

// One request served from a string; the response text.
std::string serve(const std::string &envelope) {
    // Content-Length is the byte count of the envelope, computed here so that callers can pass an
    // envelope of any size.
    std::string req =
        "POST / HTTP/1.1\r\nHost: agent\r\nContent-Type: text/xml\r\nContent-Length: " +
        std::to_string(envelope.size()) + "\r\n\r\n" + envelope;
    std::istringstream in(req);
    std::ostringstream out;
    // The context is declared after the streams it points to, so it is destroyed before them.
    Soap soap;
    soap.s->is = &in;
    soap.s->os = &out;
    vhsm::soap_serve(soap.s);
    return out.str();
}

// This is only the opening of an envelope, and each user appends the body and the closing tag. The
// second namespace serves to send a known operation name under a foreign prefix.
const char kEnv[] = "<?xml version=\"1.0\"?><SOAP-ENV:Envelope "
                    "xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/soap/envelope/\" "
                    "xmlns:vhsm=\"urn:vhsm\" xmlns:other=\"urn:other\">";

TEST(Dispatcher, ElementsAndHeader) {
    Factory.StartAgentThreading();
    std::string out =
        serve(std::string(kEnv) +
              "<SOAP-ENV:Body><vhsm:NoSuchOperation/></SOAP-ENV:Body></SOAP-ENV:Envelope>");
    EXPECT_NE(out.find("SOAP-ENV:Client"), std::string::npos) << out;
    // The local name is that of a real operation, but its namespace is urn:other. The dispatcher
    // must compare both, so this ends in a client fault as well.
    out = serve(std::string(kEnv) +
                "<SOAP-ENV:Header><vhsm:SessionKey>57005</vhsm:SessionKey></SOAP-ENV:Header>"
                "<SOAP-ENV:Body><other:OpenSession/></SOAP-ENV:Body></SOAP-ENV:Envelope>");
    EXPECT_NE(out.find("SOAP-ENV:Client"), std::string::npos) << out;
    // Counted relative to this point, since other tests in the same process may have left sessions
    // open.
    size_t sessions = Factory.SessionCount();
    // Reverse order and an extra element: read as if in order.
    out =
        serve(std::string(kEnv) +
              "<SOAP-ENV:Header><vhsm:TransactionKey>0500000000000000</vhsm:TransactionKey>"
              "<vhsm:Extra>1</vhsm:Extra><vhsm:TransactionNumber>0700000000000000"
              "</vhsm:TransactionNumber><vhsm:SessionKey>57005</vhsm:SessionKey></SOAP-ENV:Header>"
              "<SOAP-ENV:Body><vhsm:OpenSession/></SOAP-ENV:Body></SOAP-ENV:Envelope>");
    EXPECT_NE(out.find("<vhsm:OpenSessionResponse"), std::string::npos) << out;
    // The answer carries transaction number 0 although the request sent 7: a new session does not
    // take over the number of the request that opened it.
    EXPECT_NE(out.find("<vhsm:TransactionNumber>0000000000000000</vhsm:TransactionNumber>"),
              std::string::npos)
        << out;
    EXPECT_EQ(sessions + 1, Factory.SessionCount());
    size_t key = out.find("<vhsm:SessionKey>");
    ASSERT_NE(key, std::string::npos);
    // 17 is the length of "<vhsm:SessionKey>", so the id runs from there up to the next "<".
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
    // After the close, the header goes back to the general key 57005 that was used to open the
    // session.
    EXPECT_NE(out.find("<vhsm:SessionKey>57005</vhsm:SessionKey>"), std::string::npos) << out;
    EXPECT_EQ(sessions, Factory.SessionCount());
}

TEST(Wire, ArraysOfLongs) {
    Soap soap;
    vhsm::vhsm__HsmSystem_getMfsVectorResponse r;
    // The response is a plain local object, so its vector is given the context by hand before it
    // is resized.
    r.HsmFileSystemIdVector.soap = soap.s;
    r.HsmFileSystemIdVector.resize(3);
    r.HsmFileSystemIdVector[0] = 4;
    r.HsmFileSystemIdVector[1] = -5;
    r.HsmFileSystemIdVector[2] = 6;
    std::ostringstream out;
    soap.s->os = &out;
    // gSOAP needs this sequence: begin the output, let the serialize call look through the data,
    // write the element, and end the output. The last call flushes the buffer, so the stream is
    // read only after it.
    soap_begin_send(soap.s);
    vhsm::soap_serialize_vhsm__HsmSystem_getMfsVectorResponse(soap.s, &r);
    vhsm::soap_put_vhsm__HsmSystem_getMfsVectorResponse(soap.s, &r,
                                                        "vhsm:HsmSystem-getMfsVectorResponse", "");
    soap_end_send(soap.s);
    std::string text = out.str();
    // The array type states the number of elements and the offset states the start index, here
    // three elements from index 0.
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
    // An empty array still appears with its type and the length 0, but without items, so a reader
    // can tell it from a missing one.
    EXPECT_NE(empty.str().find("xsd:long[0]"), std::string::npos) << empty.str();
    EXPECT_EQ(empty.str().find("<item>"), std::string::npos) << empty.str();
}

} // namespace

namespace {

// Installed as the context's serve loop hook, which the dispatcher calls once a request has been
// served; the exception therefore comes up through the dispatcher into serve_request.
int throwingServeLoop(struct soap *) {
    throw std::runtime_error("out of something");
}

TEST(Dispatcher, AnExceptionEndsOnlyItsRequest) {
    Factory.StartAgentThreading();
    // The option belongs to the shared Factory, so its old value is kept and put back after the
    // request.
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
    // A bare context is used in place of the Soap struct because serve_request frees it; the
    // struct's destructor would free it a second time.
    struct soap *soap = soap_new();
    soap_set_namespaces(soap, brivaneNamespaces());
    soap->is = &in;
    soap->os = &out;
    soap->fserveloop = throwingServeLoop;
    // Serves, frees the context and comes back.
    serve_request(soap);
    Factory.Options().PlainHttp = plain;
    // Had the exception left the factory locked for others, later requests would stall, so the
    // lock is tried and given back at once.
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

// The HTTP framing of a request read whole, case by case.
TEST(RequestFraming, LengthsChunksAndLimits) {
    const std::string head = "POST / HTTP/1.1\r\nHost: a\r\n";
    // The framed value is 0 while more bytes are needed, 1 for a whole request, and otherwise the
    // HTTP status to refuse it with. Anything that leaves the body length open to two readings
    // gets 400: two different lengths, a sign, hex digits, or a length next to chunked coding. The
    // same length given twice is accepted. Sizes beyond the limits give 413, even if the request
    // is still incomplete, so that a sender cannot make the buffer grow without end.
    struct Case {
        const char *name;
        std::string received;
        int framed;
        std::string body; // of a request framed whole
    } cases[] = {
        {"no head yet", "POST / HTTP/1.1\r\nHost", 0, ""},
        {"length", head + "Content-Length: 3\r\n\r\nabc", 1, "abc"},
        {"length, bytes beyond it", head + "Content-Length: 2\r\n\r\nabc", 1, "ab"},
        {"length, body short", head + "Content-Length: 4\r\n\r\nabc", 0, ""},
        {"no length: no body", head + "\r\n", 1, ""},
        {"bare line ends", "POST / HTTP/1.1\nContent-Length: 1\n\nx", 1, "x"},
        {"negative length", head + "Content-Length: -5\r\n\r\nabc", 400, ""},
        {"signed length", head + "Content-Length: +3\r\n\r\nabc", 400, ""},
        {"empty length", head + "Content-Length: \r\n\r\n", 400, ""},
        {"length of hex", head + "Content-Length: 0x3\r\n\r\nabc", 400, ""},
        {"two lengths", head + "Content-Length: 3\r\nContent-Length: 4\r\n\r\nabcd", 400, ""},
        {"same length twice", head + "Content-Length: 3\r\ncontent-length: 3\r\n\r\nabc", 1,
         "abc"},
        {"length beyond the limit", head + "Content-Length: 99999999999\r\n\r\n", 413, ""},
        {"field without colon", head + "Bogus\r\n\r\n", 400, ""},
        {"chunked", head + "Transfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2;x=y\r\nde\r\n0\r\n\r\n",
         1, "abcde"},
        {"chunked with a trailer",
         head + "Transfer-Encoding: chunked\r\n\r\n1\r\na\r\n0\r\nX-T: 1\r\n\r\n", 1, "a"},
        {"chunked, last chunk missing", head + "Transfer-Encoding: chunked\r\n\r\n1\r\na\r\n", 0,
         ""},
        {"chunk size not hex", head + "Transfer-Encoding: chunked\r\n\r\nzz\r\n", 400, ""},
        {"chunk longer than its size", head + "Transfer-Encoding: chunked\r\n\r\n1\r\nab\r\n", 400,
         ""},
        {"chunked and a length",
         head + "Transfer-Encoding: chunked\r\nContent-Length: 1\r\n\r\n1\r\na\r\n0\r\n\r\n", 400,
         ""},
        {"another coding", head + "Transfer-Encoding: gzip\r\n\r\n", 501, ""},
        {"head beyond the limit", head + std::string(BRIVANE_MAX_HEAD_BYTES, 'x'), 413, ""},
        {"chunks beyond what the body needs",
         head + "Transfer-Encoding: chunked\r\n\r\n" +
             std::string(BRIVANE_MAX_HEAD_BYTES + 2 * BRIVANE_MAX_BODY_BYTES, '1'),
         413, ""},
    };
    for (const Case &c : cases) {
        std::string request;
        bool headDone = false, expectContinue = false;
        EXPECT_EQ(c.framed, FrameHttpRequest(c.received, request, headDone, expectContinue))
            << c.name;
        // The rewritten request has a meaning only when framing is complete; for the other results
        // the return value is all that is checked.
        if (c.framed != 1)
            continue;
        // The runtime gets the head without the framing fields and the
        // body with its length.
        std::string tail = "Content-Length: " + std::to_string(c.body.size()) + "\r\n\r\n" + c.body;
        // This has to hold before the next line, where the unsigned difference would wrap around
        // if the request were shorter than the expected tail. For the chunked case with "abc" and
        // "de" the tail states a length of 5.
        ASSERT_GE(request.size(), tail.size()) << c.name;
        EXPECT_EQ(tail, request.substr(request.size() - tail.size())) << c.name;
        EXPECT_EQ(0u, request.find("POST / HTTP/1.1\r\n")) << c.name;
        EXPECT_EQ(std::string::npos, request.find("Transfer-Encoding")) << c.name;
    }
    // A client that waits for "100 Continue" is told so once its head is in.
    std::string request;
    bool headDone = false, expectContinue = false;
    // The body has not arrived, so the result is 0, yet both flags are already set. That lets the
    // caller send the interim answer while it waits; otherwise both sides would wait for each
    // other.
    EXPECT_EQ(0, FrameHttpRequest(head + "Expect: 100-continue\r\nContent-Length: 3\r\n\r\n",
                                  request, headDone, expectContinue));
    EXPECT_TRUE(headDone);
    EXPECT_TRUE(expectContinue);
}

// What XML 1.0 cannot carry is replaced by U+FFFD; UTF-8 stays as it is.
// One connection's framing fed its reads as they come, a few bytes at a
// time: the result is the one of the request framed whole, the head and
// the chunks taken once each, and a chunk that is not valid still refused.
TEST(RequestFraming, ReadsFramedAsTheyComeGiveTheWholeRequest) {
    std::string head = "POST / HTTP/1.1\r\nHost: h\r\n";
    std::string chunked = head + "Transfer-Encoding: chunked\r\n\r\n";
    // Forty chunks of three bytes each make a body of 120 bytes. The changing last digit makes a
    // chunk that is lost, repeated or out of order show up in the comparison.
    for (int i = 0; i < 40; i++)
        chunked += "3\r\nab" + std::to_string(i % 10) + "\r\n";
    chunked += "0\r\nX-Trailer: 1\r\n\r\n";
    // The bad case keeps the forty good chunks and then announces 3 bytes but brings "abcd", so
    // the refusal has to come from a later chunk, after many were accepted.
    struct Case {
        const char *name;
        std::string received;
        int framed;
    } cases[] = {
        {"chunked", chunked, 1},
        {"length", head + "Content-Length: 5\r\n\r\nhello", 1},
        {"bad chunk after good ones",
         chunked.substr(0, chunked.find("0\r\nX-")) + "3\r\nabcd\r\n0\r\n\r\n", 400},
    };
    for (const Case &c : cases) {
        std::string whole;
        bool headDone = false, expectContinue = false;
        ASSERT_EQ(c.framed, FrameHttpRequest(c.received, whole, headDone, expectContinue))
            << c.name;
        // Steps of 1 and 2 cut through size lines and line ends. A chunk takes 8 bytes on the
        // wire, so steps of 7 cut each following chunk at a different place.
        for (size_t step : {1, 2, 7}) {
            // The framing object remembers its progress between calls, so each run starts with a
            // new one and an empty buffer.
            HttpFraming framing;
            std::string received, request;
            int framed = 0;
            for (size_t at = 0; at < c.received.size() && framed == 0; at += step) {
                // The buffer keeps everything received so far and is passed whole each time, not
                // just the new bytes.
                received += c.received.substr(at, step);
                framed = framing.frame(received, request, headDone, expectContinue);
            }
            EXPECT_EQ(c.framed, framed) << c.name << " in steps of " << step;
            if (c.framed == 1) {
                EXPECT_EQ(whole, request) << c.name << " in steps of " << step;
            }
        }
    }
}

// The attributes of each element are counted as the runtime will see them:
// what lies in quotes, comments, CDATA sections, processing instructions
// and declarations is not an attribute, and the limit is per element.
TEST(RequestFraming, AttributesPerElementAreBounded) {
    // Builds n attributes with different names, a0, a1 and so on. The form is a printf format that
    // must hold exactly one %u, which takes the running number.
    auto attributes = [](unsigned n, const char *form = " a%u=\"x\"") {
        std::string text;
        char one[64];
        for (unsigned i = 0; i < n; i++) {
            snprintf(one, sizeof one, form, i);
            text += one;
        }
        return text;
    };
    const unsigned max = BRIVANE_MAX_ATTRIBUTES;
    const std::string many = attributes(max + 1);
    // The cases go wrong in two directions. Counting too much would refuse valid documents, as
    // with 500 "=" signs inside one quoted value. Counting too little would let an element through
    // when the scan believes it is still inside a comment or a document type that has already
    // ended for the runtime. That is why elements following such constructs are tested with one
    // attribute more than the limit.
    struct Case {
        const char *name;
        std::string text;
        bool within;
    } cases[] = {
        {"at the limit", "<e" + attributes(max) + "/>", true},
        {"one beyond", "<e" + many + "/>", false},
        {"declarations beyond", "<e" + attributes(max + 1, " xmlns:n%u=\"urn:x\"") + ">", false},
        {"single quotes", "<e" + attributes(max + 1, " a%u='x'") + "/>", false},
        {"the limit on each of many elements",
         "<r>" + std::string("<e") + attributes(max) + "/><f" + attributes(max) + "></f></r>",
         true},
        {"'=' and '>' in quoted values", "<e a=\"" + std::string(500, '=') + ">\" b='=>=' c=\"'\"/>",
         true},
        {"in a comment", "<!--<e" + many + "/>--><e/>", true},
        {"in a CDATA section", "<e><![CDATA[<e" + many + "/>]]></e>", true},
        {"in a processing instruction", "<?pi" + many + "?><e/>", true},
        {"in a document type", "<!DOCTYPE d [<!ATTLIST e" + many + "><!ENTITY x \">\">]><e/>",
         true},
        {"after a comment", "<!-- -- --><e" + many + "/>", false},
        {"after a comment the runtime ends at '--' and '>'", "<!-- --x><e" + many + "/> -->",
         false},
        {"after a '>' quoted in a document type", "<!DOCTYPE d \"><e" + many + "/>\"><e/>",
         false},
        {"after a document type", "<!DOCTYPE d [<!ENTITY x \"]>\">]><e" + many + "/>", false},
        {"a tag cut short", "<e" + attributes(max), true},
        {"no markup", "text = text", true},
    };
    for (const Case &c : cases)
        EXPECT_EQ(c.within, ScanXml(c.text.data(), c.text.size()).attributesWithinLimit)
            << c.name;
}

// Whether the document ends only after every element it started: what
// lies in comments, CDATA sections, processing instructions, declarations
// and quoted values starts and ends nothing.
TEST(RequestFraming, DocumentsEndingBeforeTheirLastElementAreTold) {
    // Comparing the number of start and end tags is not enough: "<a><b/></a></a><a>" has two of
    // each for a, yet its last element stays open. A document without any element does not count
    // as closed, while a comment cut off after the root element does no harm.
    struct Case {
        const char *text;
        bool closed;
    } cases[] = {
        {"<?xml version=\"1.0\"?><a><b x=\"1\"/><c>t</c></a>", true},
        {"<a><b></b>", false},
        {"<a><b/></a></a><a>", false},
        {"<a><!-- <b> --><![CDATA[<c>]]><?pi <d>?></a>", true},
        {"<!DOCTYPE a [<!ELEMENT a ANY>]><a x='/>' y=\"<z>\"></a>", true},
        {"<a><b / ></a>", true},
        {"<a><b", false},
        {"<a></a><!-- cut", true},
        {"", false},
        {"no markup", false},
    };
    for (const Case &c : cases)
        EXPECT_EQ(c.closed, ScanXml(c.text, strlen(c.text)).elementsClosed) << c.text;
}

TEST(FactoryHelpers, XmlTextKeepsUtf8AndReplacesTheRest) {
    // The UTF-8 form of U+FFFD. One is written for each byte that cannot be kept, not one for each
    // broken sequence: the cut "\xE6\x97" gives two and the encoded surrogate "\xED\xA0\x80" gives
    // three.
    const std::string r = "\xEF\xBF\xBD";
    // Of the control characters below 0x20, XML 1.0 allows only tab, line feed and carriage
    // return, so these stay. Well-formed byte patterns can be refused too: U+FFFE is not an XML
    // character, and "\xF4\x90\x80\x80" would lie past the last code point.
    struct {
        std::string in, out;
    } cases[] = {
        {"plain /mnt/fs1", "plain /mnt/fs1"},
        {"caf\xC3\xA9 \xE6\x97\xA5 \xF0\x9F\x98\x80", "caf\xC3\xA9 \xE6\x97\xA5 \xF0\x9F\x98\x80"},
        {"tab\tline\nreturn\r", "tab\tline\nreturn\r"},
        {"a\x01" "b\x1F\x0B", "a" + r + "b" + r + r},
        {"latin-1 caf\xE9", "latin-1 caf" + r},
        {"cut \xE6\x97", "cut " + r + r},
        {"overlong \xC0\xAF", "overlong " + r + r},
        {"surrogate \xED\xA0\x80", "surrogate " + r + r + r},
        {"not a character \xEF\xBF\xBE", "not a character " + r + r + r},
        {"beyond U+10FFFF \xF4\x90\x80\x80", "beyond U+10FFFF " + r + r + r + r},
    };
    for (const auto &c : cases)
        EXPECT_EQ(c.out, XmlText(c.in)) << c.in;
}

} // namespace
