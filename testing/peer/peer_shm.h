// The shared-memory side of the storage-server test peer: a listener on
// 127.0.0.1 that runs the server's half of the set-up conversation, makes
// the server's System V segment and message queues (mode 0600, given only
// to the user the kernel reports for the client's end of the set-up
// connection, never to the user id the client names), and then runs an
// ordinary peer session over them: the verbs are those of the StoragePeer it
// serves, so every handler and script applies unchanged.  SignOff starts the
// close handshake, after which the queues and the segment are removed; they
// are removed on every other end of a session too.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include "testing/peer/storage_peer.h"

namespace vudpeer {

// What the shared-memory side says and does; read at the start of each
// set-up connection.
struct ShmScript {
    uint8_t capability = 0x06; // first byte of the capability word
    int badGreetings = 0;      // connections greeted with 1 before the first 0
    int silentNegotiations = 0; // connections ended after the request bytes
    uint32_t serverStatus = 0;
    uint32_t ownerUid = 0;      // named for the client's segment (protocol 4)
    bool shareSegment = true;   // false: the server's segment stays the peer's
    bool closeHandshake = true; // false: SignOff starts no handshake
    bool badDescriptors = false; // replies name a buffer outside the segment
    int foreignQueueKey = 0;     // not 0: named as the client empty queue's key
};

// One set-up conversation that got past the greeting.
struct ShmSetup {
    bool negotiated = false;
    uint32_t protocol = 0;
    uint32_t namedUid = 0; // what the client said (protocols 2 and 4)
    long kernelUid = -1;   // the owner of the client's socket
    int clientSegment = -1;
    uint32_t bufSize = 0;
    uint32_t clientStatus = 0xFFFFFFFF; // not received
    int segment = -1;                   // the server's segment
    int queues[4] = {-1, -1, -1, -1};   // server full, server empty, client full, client empty
    bool handshakeDone = false;
    bool released = false; // queues removed and segment detached
};

class ShmPeerSide {
public:
    explicit ShmPeerSide(StoragePeer &peer);
    ~ShmPeerSide(); // stops the listener
    ShmPeerSide(const ShmPeerSide &) = delete;
    ShmPeerSide &operator=(const ShmPeerSide &) = delete;

    // Listens on 127.0.0.1 on an ephemeral port; false when it cannot.
    bool start();
    void stop();
    uint16_t port() const { return port_; }

    void setScript(const ShmScript &script);
    std::vector<ShmSetup> setups() const;
    int connections() const;
    // Waits until count set-ups were released; false on time-out.
    bool waitForReleased(size_t count, std::chrono::milliseconds timeout) const;

    // The script and the record, shared with the session streams, which may
    // outlive this object until the StoragePeer stops.
    struct State;

private:
    void acceptLoop();

    StoragePeer &peer_;
    int listen_ = -1;
    int wake_[2] = {-1, -1};
    uint16_t port_ = 0;
    std::thread thread_;
    std::shared_ptr<State> state_;
};

} // namespace vudpeer
