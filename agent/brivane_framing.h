// The HTTP framing of a request read by the agent and the one pass over
// its XML body before the SOAP runtime is given it: the outside input of a
// connection before any login, apart from the connection itself so that
// tests and fuzzing take the same code without the runtime.
#pragma once

#include <cstddef>
#include <string>

// The largest request head and the largest request body.
constexpr size_t BRIVANE_MAX_HEAD_BYTES = 16384;
constexpr size_t BRIVANE_MAX_BODY_BYTES = 4u << 20;
// The most attributes (namespace declarations among them) of one element
// of a request.
constexpr unsigned BRIVANE_MAX_ATTRIBUTES = 64;

// The HTTP framing of a request as received so far.  Answers 0 while more
// is needed, 1 when the request is whole (request then holds its head
// without the framing fields, a Content-Length of the body and the body;
// expectContinue tells whether the client waits for "100 Continue"), or
// the HTTP status that refuses it: 400 for a length or chunk that is not
// valid, 413 for a head or body beyond the limits (or more received than a
// body within them needs), 501 for a transfer coding other than chunked.
// headDone is set once the head is whole.
int FrameHttpRequest(const std::string &received, std::string &request, bool &headDone,
                     bool &expectContinue);

// The same framing over one connection's reads, received growing between
// calls: the head is taken once, and a chunked body goes on from the first
// chunk not yet taken, so that framing a request costs its length once,
// not once for every read.
class HttpFraming {
public:
    int frame(const std::string &received, std::string &request, bool &headDone,
              bool &expectContinue);

private:
    bool headParsed = false, chunked = false, haveLength = false, continues = false;
    size_t length = 0, bodyAt = 0, next = 0;
    std::string head, body;
};

// One pass over an XML document for what the SOAP runtime should not be
// given.  attributesWithinLimit: no element carries more than
// BRIVANE_MAX_ATTRIBUTES attributes; the runtime compares each attribute
// of an element with every one before it, so an element of many thousands
// costs it minutes of a worker, and the requests of the interface carry a
// few.  elementsClosed: there is an element and every element started is
// ended; a document that ends inside an element the runtime passes over
// reads to it as the peer's end, and it answers nothing.  Comments, CDATA
// sections, processing instructions and declarations are passed over,
// and a '=' or '>' in a quoted value is not counted.
struct XmlScan {
    bool attributesWithinLimit = true;
    bool elementsClosed = true;
};
XmlScan ScanXml(const char *text, size_t length);
