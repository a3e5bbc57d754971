// The connections of the agent before and while a request is served: who
// is at the other end (the peer a session is bound to), the admission of a
// connection (a cap per peer address and one for the agent), the TLS
// handshake and the read of the whole request under deadlines, the HTTP
// framing of a request, and the serving of a request read whole from
// memory.  No worker is taken before a request has been read whole.
#pragma once

#include <cstddef>
#include <string>

struct soap;

// Seconds for the TLS handshake, and for the whole request after it.
constexpr int BRIVANE_HANDSHAKE_SECONDS = 5;
constexpr int BRIVANE_REQUEST_SECONDS = 10;
// Seconds a worker may take to write an answer to a slow reader.
constexpr int BRIVANE_ANSWER_SECONDS = 30;
// Connections open at once from one peer address (below the worker cap),
// and in the whole agent.
constexpr int BRIVANE_MAX_PER_ADDRESS = 16;
constexpr int BRIVANE_MAX_CONNECTIONS = 512;
// The largest request head and the largest request body.
constexpr size_t BRIVANE_MAX_HEAD_BYTES = 16384;
constexpr size_t BRIVANE_MAX_BODY_BYTES = 4u << 20;
// The most bytes that all requests being read may hold at once (room for
// a largest request per worker); a read beyond it is answered 503.
constexpr size_t BRIVANE_MAX_BUFFERED_BYTES = 256u << 20;
// The most attributes (namespace declarations among them) of one element
// of a request.
constexpr unsigned BRIVANE_MAX_ATTRIBUTES = 64;

// Who sent the request being served: the peer address of its connection
// and, where the client presented one over TLS, the SHA-256 fingerprint
// of its certificate.  Both empty for a request that came over no
// connection of the agent's (served in process).
struct cBrivanePeer {
    std::string address;
    std::string certificate;
    bool operator==(const cBrivanePeer &o) const {
        return address == o.address && certificate == o.certificate;
    }
    bool operator!=(const cBrivanePeer &o) const { return !(*this == o); }
};

// The peer of the request served on the calling thread.
const cBrivanePeer &RequestPeer();
void BindRequestPeer(const cBrivanePeer *peer);

// Admission: false when the address already holds BRIVANE_MAX_PER_ADDRESS
// connections or the agent BRIVANE_MAX_CONNECTIONS; true takes a place
// that ReleaseConnection gives back.
bool AdmitConnection(const std::string &address);
void ReleaseConnection(const std::string &address);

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

// The accepted connection of a copied context, from the handshake to its
// end: admission is released and the context freed on every path.
// peerAddress is the address AdmitConnection took.
void ServeConnection(struct soap *soap, const std::string &peerAddress);

// Serves the one request of the context (the generated dispatcher): its
// answer or the runtime's fault.  An exception that no operation answers
// ends this request only.
void ServeOneRequest(struct soap *soap);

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
