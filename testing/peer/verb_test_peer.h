// Test hook: canned server answers at the verb level.  A VerbTestPeer is a
// verb link (session/session_object.h) that records every verb the session
// sends and answers every receive with the next verb of a prepared queue,
// so that the verb functions and their callers run against scripted
// replies without a server.  It is for tests only; no program attaches one.
#pragma once

#include <cstdint>
#include <vector>

#include "session/session_object.h"

class VerbTestPeer : public sessVerbLink {
public:
    int sendVerb(const uint8_t *verb, uint32_t length) override;
    // The next queued verb; -50 (communication failure) when none is left.
    int recvVerb(uint8_t *buffer, uint32_t size) override;

    // Queues a verb as it stands (header included).
    void addVerb(const std::vector<uint8_t> &verb);
    // Queues a PSQryResp carrying items as its policy-set data.
    void addPSQryResp(const std::vector<uint8_t> &items);
    // Queues an OptQryResp carrying data as its option data.
    void addOptQryResp(const std::vector<uint8_t> &data);
    // Queues a short EndTxn.
    void addEndTxn(uint8_t vote, uint8_t reason);
    // The next send (or receive) fails with rc instead.
    void failNextSend(int rc) { sendFailure_ = rc; }
    void failNextRecv(int rc) { recvFailure_ = rc; }

    // The verbs sent so far, in order.
    std::vector<std::vector<uint8_t>> sent;
    // Replies not yet received.
    size_t pending() const { return replies_.size() - next_; }

private:
    std::vector<std::vector<uint8_t>> replies_;
    size_t next_ = 0;
    int sendFailure_ = 0;
    int recvFailure_ = 0;
};
