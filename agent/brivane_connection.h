// The connections of the agent before and while a request is served: who
// is at the other end (the peer a session is bound to), the admission of a
// connection (a cap per peer address and one for the agent), the TLS
// handshake and the read of the whole request under deadlines (framed by
// brivane_framing.h), and the serving of a request read whole from
// memory.  No worker is taken before a request has been read whole.
#pragma once

#include <cstddef>
#include <string>

#include "agent/brivane_framing.h"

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
// The most bytes that all requests being read may hold at once (room for
// a largest request per worker); a read beyond it is answered 503.
constexpr size_t BRIVANE_MAX_BUFFERED_BYTES = 256u << 20;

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

// The accepted connection of a copied context, from the handshake to its
// end: admission is released and the context freed on every path.
// peerAddress is the address AdmitConnection took.
void ServeConnection(struct soap *soap, const std::string &peerAddress);

// Serves the one request of the context (the generated dispatcher): its
// answer or the runtime's fault.  An exception that no operation answers
// ends this request only.
void ServeOneRequest(struct soap *soap);

