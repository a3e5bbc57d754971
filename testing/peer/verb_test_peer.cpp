// Canned server answers for tests of the verb layer and its callers.
#include "testing/peer/verb_test_peer.h"

#include <cstring>

#include "verbs/verb_services.h"

namespace {

constexpr int COMM_FAILURE = -50;

// The length is taken after the body is in place, so it counts the four header bytes too; the
// total must fit the 16-bit field.
std::vector<uint8_t> shortVerb(uint8_t code, const std::vector<uint8_t> &body) {
    std::vector<uint8_t> verb(4);
    verb.insert(verb.end(), body.begin(), body.end());
    verb[0] = static_cast<uint8_t>(verb.size() >> 8);
    verb[1] = static_cast<uint8_t>(verb.size());
    verb[2] = code;
    verb[3] = VERB_MAGIC;
    return verb;
}

// A reply whose one descriptor at byte 4 covers data at the start of the
// variable area at varArea.
std::vector<uint8_t> dataVerb(uint8_t code, uint32_t varArea, const std::vector<uint8_t> &data) {
    // The body begins at verb byte 4, so body[2] and body[3] are verb bytes 6 and 7, the
    // descriptor's length; its offset half stays zero. varArea must be at least 8.
    std::vector<uint8_t> body(varArea - 4, 0);
    body[2] = static_cast<uint8_t>(data.size() >> 8);
    body[3] = static_cast<uint8_t>(data.size());
    body.insert(body.end(), data.begin(), data.end());
    return shortVerb(code, body);
}

} // namespace

int VerbTestPeer::sendVerb(const uint8_t *verb, uint32_t length) {
    // An injected failure serves one call, and the verb it refuses is not recorded in sent.
    if (sendFailure_ != 0) {
        int rc = sendFailure_;
        sendFailure_ = 0;
        return rc;
    }
    sent.emplace_back(verb, verb + length);
    return 0;
}

int VerbTestPeer::recvVerb(uint8_t *buffer, uint32_t size) {
    // Fails before the queue is touched, so the next receive still gets the pending reply.
    if (recvFailure_ != 0) {
        int rc = recvFailure_;
        recvFailure_ = 0;
        return rc;
    }
    // A reply larger than the buffer stays queued, still counted by pending().
    if (next_ >= replies_.size() || replies_[next_].size() > size)
        return COMM_FAILURE;
    const std::vector<uint8_t> &verb = replies_[next_++];
    memcpy(buffer, verb.data(), verb.size());
    return 0;
}

void VerbTestPeer::addVerb(const std::vector<uint8_t> &verb) {
    replies_.push_back(verb);
}

void VerbTestPeer::addPSQryResp(const std::vector<uint8_t> &items) {
    replies_.push_back(dataVerb(VERB_PS_QRY_RESP, PS_QRY_RESP_VAR_AREA, items));
}

void VerbTestPeer::addOptQryResp(const std::vector<uint8_t> &data) {
    replies_.push_back(dataVerb(VERB_OPT_QRY_RESP, OPT_QRY_RESP_VAR_AREA, data));
}

void VerbTestPeer::addEndTxn(uint8_t vote, uint8_t reason) {
    // Six bytes in all: length 0, 6, then code, magic, vote and reason.
    replies_.push_back(shortVerb(VERB_END_TXN, {vote, reason}));
}
