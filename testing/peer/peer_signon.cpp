// The peer's identification, sign-on, challenge, password-change,
// administrative sign-on and session service answers.
#include "testing/peer/peer_signon.h"
#include "testing/peer/peer_bytes.h"

#include <algorithm>
#include <cstring>

#include "testing/peer/peer_cipher.h"
#include "testing/peer/verb_builder.h"

namespace vudpeer {

using namespace bytes;

namespace {

// Answers the verbs a client sends while identifying itself, signing on and querying the server.
// installSignOnHandlers binds each verb code to a SignOnServer method, which reads fields from the
// received verb and returns the verbs to send back, built from the scripted members. The challenge
// handlers run in two rounds per session, with the state between them in challenges_. A successful
// second round stores a session key in records_, which the password-change and administrative
// handlers then use to decipher their fields. One mutex guards both maps.
std::string text(const Bytes &b) {
    return std::string(b.begin(), b.end());
}

bool testBit(const uint8_t *map, unsigned bit) {
    // Bits count from the top of each byte: bit 6 is mask 0x02 of byte 0, bit 9 is 0x40 of byte 1.
    // There is no range check, so the caller must keep the bit inside the map.
    return (map[bit / 8] & (0x80 >> (bit % 8))) != 0;
}

Bytes endTxn(uint8_t vote, uint8_t reason) {
    return frameVerb(kEndTxn, {vote, reason});
}

} // namespace

// Uses the same bit order as testBit, so setting bit 6 here is what makes onSignOn hold back its
// reply. Bits from 128 up fall outside the 16 bytes and are ignored.
void setCapability(std::array<uint8_t, 16> &map, unsigned bit) {
    if (bit < 128)
        map[bit / 8] |= uint8_t(0x80 >> (bit % 8));
}

// Default identities; a test can overwrite the members before the client connects.
SignOnServer::SignOnServer() {
    server.name = {'P', 'E', 'E', 'R', 'S', 'R', 'V'};
    server.type = {'L', 'i', 'n', 'u', 'x'};
    agent.name = {'A', 'G', 'E', 'N', 'T'};
    agent.type = {'S', 'T', 'A'};
    agent.level = {6, 1, 5, 0};
}

SignOnServer::SessionRecord SignOnServer::record(int session) const {
    std::lock_guard<std::mutex> lock(mutex_);
    // Looks up with find so that asking about an unknown session gives an empty record without
    // adding one. The result is a copy, which later verbs do not change.
    auto it = records_.find(session);
    return it == records_.end() ? SessionRecord{} : it->second;
}

Bytes SignOnServer::identifyResp(const PeerIdentity &id, bool asAgent) const {
    VerbBuilder o(asAgent ? kSAIdentifyResp : kIdentifyResp, 45);
    o.u8(4, id.version);
    o.u8(5, id.charSet);
    o.raw(6, id.date.data(), 7);
    o.var(13, id.name);
    o.var(17, id.type);
    // The four level numbers take two bytes each, at 21, 23, 25 and 27, and end where the function
    // map begins at 29.
    for (int i = 0; i < 4; ++i)
        o.u16(21 + 2 * i, id.level[i]);
    o.raw(29, id.funcMap.data(), 16);
    return o.bytes();
}

Bytes SignOnServer::signOnResp() const {
    VerbBuilder o(kSignOnResp, 18);
    o.var(4, platform);
    o.u8(8, signOnResult);
    o.u8(9, regMethod);
    o.u8(10, compression);
    o.u8(11, encryption);
    o.u8(12, archDel);
    o.u8(13, backDel);
    o.u8(14, disasterBackDel);
    o.u8(15, authentication);
    o.u16(16, txnGroupLimit);
    return o.bytes();
}

Bytes SignOnServer::signOnEResp() const {
    VerbBuilder o(kSignOnEResp, 29);
    o.u8(4, eResult);
    o.var(5, eventVector);
    o.u32(9, commTimeout);
    o.u16(13, useridAuths);
    o.u16(15, serverAffinityID);
    o.u8(17, subfileBackup);
    o.u8(19, protocol);
    o.u16(20, maxNumMP);
    o.u8(22, eVersion);
    // The same 29 as the size given to the builder, where the fixed part ends (25 + 4).
    o.u16(23, 29);
    o.u32(25, parentAffinityID);
    return o.bytes();
}

Bytes SignOnServer::getClientInfo() const {
    VerbBuilder o(kGetClientInfo, 13);
    o.u8(12, 1);
    return o.bytes();
}

Bytes SignOnServer::schedPing(const std::string &node) {
    VerbBuilder o(kCSSchedPing, 8);
    o.var(4, node);
    return o.bytes();
}

Bytes SignOnServer::newClientSession() {
    return frameVerb(kNewClientSession, {});
}

// The order of the replies matters: the optional client-info request first, then the agent's
// identity, and the server's own last. With both switches off, the server's identity is the only
// answer.
std::vector<Bytes> SignOnServer::onIdentify(int, const ReceivedVerb &) {
    std::vector<Bytes> out;
    if (askClientInfo)
        out.push_back(getClientInfo());
    if (storageAgent)
        out.push_back(identifyResp(agent, true));
    out.push_back(identifyResp(server, false));
    return out;
}

// A node sign-on on a server that announces the enhanced sign-on (bit 6) is
// followed by SignOnEnhanced or SignOnEnhanced2; both replies wait for it.
std::vector<Bytes> SignOnServer::onSignOn(int, const ReceivedVerb &verb) {
    const Bytes &v = verb.bytes;
    // The size is tested first, so a verb too short to hold byte 10 counts as no node sign-on and
    // is answered at once.
    bool node = v.size() > 10 && v[10] == 2;
    if (node && testBit(server.funcMap.data(), 6))
        return {};
    return {signOnResp()};
}

// Sends the reply that onSignOn held back, after the enhanced one. It does so whether or not
// anything was held back.
std::vector<Bytes> SignOnServer::onSignOnEnhanced(int, const ReceivedVerb &) {
    return {signOnEResp(), signOnResp()};
}

std::vector<Bytes> SignOnServer::onSignOnAuth(int session, const ReceivedVerb &verb) {
    // The same verb code serves both rounds, and ch.phase tells them apart: message 1 carries A
    // and B, message 2 the token for D.
    Bytes msg = varField(verb.bytes, 4, 8);
    std::lock_guard<std::mutex> lock(mutex_);
    Challenge &ch = challenges_[session];
    size_t k = peerKeySize(cipherType);
    if (ch.phase == 0) {
        // E_pw(A || B): decipher with the password key, prove knowledge of
        // B and challenge the client with D.
        std::string pw = passwordOf ? passwordOf(session) : nodePassword;
        Bytes key = peerPasswordKey(cipherType, upper7(pw), server.charSet);
        Bytes plain;
        // A message that does not decipher, or is too short, is filled up to 2k bytes. The splits
        // below can then not run past the end, and the client still gets an answer.
        if (!peerCipher(cipherType, false, key, msg, plain) || plain.size() < 2 * k)
            plain.resize(2 * k, 0);
        // A is the first k bytes and B the next k; with k = 16 they would be bytes 0 to 15 and 16
        // to 31.
        ch.a.assign(plain.begin(), plain.begin() + long(k));
        ch.b.assign(plain.begin() + long(k), plain.begin() + long(2 * k));
        ch.d = peerRandom(k);
        Bytes reply = ch.b;
        // Turns over every bit of B (5A becomes A5) so that the proof cannot match, while D is
        // still sent as drawn.
        if (wrongProof)
            for (uint8_t &c : reply)
                c ^= 0xFF;
        reply.insert(reply.end(), ch.d.begin(), ch.d.end());
        Bytes proof;
        // Enciphered under A and not under the password key: only a server that could read the
        // first message knows A.
        peerCipher(cipherType, true, ch.a, reply, proof);
        // The lasting part of round one; A and D stay in ch for checking the next message.
        ch.phase = 1;
        VerbBuilder o(kSignOnAuth, 8);
        o.var(4, proof);
        return {o.bytes()};
    }
    // The Y token: E_A(D).
    Bytes y;
    // The length is tested before the comparison, which reads k bytes of y. Anything after those k
    // bytes is ignored.
    bool ok = peerCipher(cipherType, false, ch.a, msg, y) && y.size() >= k &&
              std::equal(ch.d.begin(), ch.d.end(), y.begin());
    SessionRecord &rec = records_[session];
    // Records the client's token by itself, so it can be true here although wrongProof makes the
    // result a failure.
    rec.yTokenOk = ok;
    // Written on success only: a failed exchange leaves the key of an earlier successful one in
    // place.
    if (ok && !wrongProof)
        rec.sessionKey = ch.a;
    // Back to the start whatever the outcome, so the session's next SignOnAuth begins a new
    // exchange.
    ch.phase = 0;
    VerbBuilder o(kAuthResult, 12);
    o.raw(4, lastAccess.data(), 7);
    // The scripted authResult is sent only when the token was right; otherwise the client gets 2.
    o.u8(11, ok && !wrongProof ? authResult : 2);
    return {o.bytes()};
}

// The two-part form of onSignOnAuth: a node message and a user message travel in one verb, each
// with its own A, B and D. Either may be empty. Both forms keep their phase in the same Challenge,
// so a session has to finish one before it begins the other.
std::vector<Bytes> SignOnServer::onSignOnAuthEx(int session, const ReceivedVerb &verb) {
    Bytes node = varField(verb.bytes, 4, 32), user = varField(verb.bytes, 8, 32);
    std::lock_guard<std::mutex> lock(mutex_);
    Challenge &ch = challenges_[session];
    size_t k = peerKeySize(cipherType);
    if (ch.phase == 0) {
        // Remembered for round two, where a token counts only if its message was there in round
        // one.
        ch.nodeSent = !node.empty();
        ch.userSent = !user.empty();
        Bytes proofs[2];
        for (int which = 0; which < 2; ++which) {
            const Bytes &msg = which == 0 ? node : user;
            // The part that was not sent keeps an empty proof, which still has its place in the
            // reply.
            if (msg.empty())
                continue;
            std::string node = passwordOf ? passwordOf(session) : nodePassword;
            // In this loop node is the password string and hides the message of the same name; msg
            // was bound before that. The user part falls back to the node's password if no user
            // password is set.
            std::string pw = which == 0 || userPassword.empty() ? node : userPassword;
            Bytes key = peerPasswordKey(cipherType, upper7(pw), server.charSet);
            Bytes plain;
            if (!peerCipher(cipherType, false, key, msg, plain) || plain.size() < 2 * k)
                plain.resize(2 * k, 0);
            Bytes a(plain.begin(), plain.begin() + long(k));
            Bytes b(plain.begin() + long(k), plain.begin() + long(2 * k));
            // Drawn separately for each part, so the token for one does not answer the other.
            Bytes d = peerRandom(k);
            (which == 0 ? ch.dNode : ch.dUser) = d;
            (which == 0 ? ch.aNode : ch.aUser) = a;
            Bytes reply = b;
            if (wrongProof)
                for (uint8_t &c : reply)
                    c ^= 0xFF;
            reply.insert(reply.end(), d.begin(), d.end());
            // Each message is answered under the A it carried.
            peerCipher(cipherType, true, a, reply, proofs[which]);
        }
        ch.phase = 1;
        VerbBuilder o(kSignOnAuthEx, 32);
        o.var(4, proofs[0]);
        o.var(8, proofs[1]);
        return {o.bytes()};
    }
    // The two Y tokens, each under the A its message carried.
    auto check = [&](const Bytes &msg, const Bytes &a, const Bytes &d) {
        Bytes y;
        // The tests run left to right: an absent message fails before any deciphering, and the
        // length is known to be enough before k bytes are compared.
        return !msg.empty() && peerCipher(cipherType, false, a, msg, y) && y.size() >= k &&
               std::equal(d.begin(), d.end(), y.begin());
    };
    // nodeSent is needed because dNode and aNode may still hold values from an earlier exchange on
    // this session. Unlike in onSignOnAuth, wrongProof also makes the recorded yTokenOk false.
    ch.nodeOk = ch.nodeSent && check(node, ch.aNode, ch.dNode) && !wrongProof;
    ch.userOk = ch.userSent && check(user, ch.aUser, ch.dUser) && !wrongProof;
    SessionRecord &rec = records_[session];
    rec.yTokenOk = ch.nodeOk || ch.userOk;
    // If both parts pass, the node's A becomes the session key; the user's A is taken when the
    // user part alone passed.
    if (rec.yTokenOk)
        rec.sessionKey = ch.nodeOk ? ch.aNode : ch.aUser;
    ch.phase = 0;
    VerbBuilder o(kAuthResultEx, 44);
    o.raw(4, lastAccess.data(), 7);
    o.raw(11, lastAccessUser.data(), 7);
    // The two results are independent: a right node token with a wrong user token sends nodeResult
    // and 2.
    o.u8(18, ch.nodeOk ? nodeResult : 2);
    o.u8(19, ch.userOk ? userResult : 2);
    o.var(20, remoteSessKey);
    return {o.bytes()};
}

std::vector<Bytes> SignOnServer::onVerUpd(int session, const ReceivedVerb &verb) {
    Bytes oldV = varField(verb.bytes, 4, 12), newV = varField(verb.bytes, 8, 12);
    std::lock_guard<std::mutex> lock(mutex_);
    SessionRecord &rec = records_[session];
    // Tells whether the session had a key when the verb arrived; the bytes themselves are not
    // examined.
    rec.verUpdEnciphered = !rec.sessionKey.empty();
    auto clear = [&](const Bytes &in) {
        // Without a session key the field is recorded just as it came, with no cut at a zero byte.
        if (rec.sessionKey.empty() || in.empty())
            return text(in);
        Bytes out;
        peerCipher(cipherType, false, rec.sessionKey, in, out);
        // Cuts at the first zero byte, so "ABC" followed by five zeros is recorded as "ABC".
        // strnlen stops at the buffer's size if there is no zero.
        return std::string(reinterpret_cast<const char *>(out.data()),
                           strnlen(reinterpret_cast<const char *>(out.data()), out.size()));
    };
    rec.oldVerifier = clear(oldV);
    rec.newVerifier = clear(newV);
    // No answer is sent for this verb; what it carried can be seen through record().
    return {};
}

std::vector<Bytes> SignOnServer::onSignOnAsAdmin(int session, const ReceivedVerb &verb) {
    Bytes name = varField(verb.bytes, 4, 20), token = varField(verb.bytes, 8, 20);
    {
        // The lock covers just the record; the reply below is built after it is released.
        std::lock_guard<std::mutex> lock(mutex_);
        SessionRecord &rec = records_[session];
        rec.adminName = text(name);
        // Cleared first, so that a token from an earlier attempt does not remain when this one is
        // empty or the session has no key.
        rec.adminToken.clear();
        if (!token.empty() && !rec.sessionKey.empty()) {
            Bytes out;
            peerCipher(cipherType, false, rec.sessionKey, token, out);
            rec.adminToken =
                std::string(reinterpret_cast<const char *>(out.data()),
                            strnlen(reinterpret_cast<const char *>(out.data()), out.size()));
        }
    }
    VerbBuilder o(kSignOnAsAdminResp, 16);
    // The reply comes from the script alone and does not depend on the token recorded above.
    o.u16(4, adminAuthority);
    o.u8(6, adminAuthentication);
    o.u8(7, adminResult);
    return {o.bytes()};
}

std::vector<Bytes> SignOnServer::onGetClientInfoResp(int session, const ReceivedVerb &verb) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Keeps the whole verb, header included, for a test to take apart.
    records_[session].clientInfo = verb.bytes;
    return {};
}

Bytes SignOnServer::dedupBody(uint8_t version, uint8_t distDedup, uint8_t hashAlg, uint64_t rabin,
                              uint32_t minFile, uint32_t minChunk, uint32_t maxChunk,
                              uint64_t maxTxn, const std::array<uint32_t, 8> &tiers,
                              const std::array<uint64_t, 2> &tierMasks) {
    VerbBuilder o(kDedupParmsQryResp, 85);
    // Splits a 64-bit value into two 32-bit fields, high half first: 0x40000000 is written as 0
    // and then 0x40000000.
    auto u64 = [&](uint32_t at, uint64_t x) {
        o.u32(at, uint32_t(x >> 32));
        o.u32(at + 4, uint32_t(x));
    };
    o.u8(12, version);
    o.u16(13, 85);
    o.u8(15, distDedup);
    o.u8(16, hashAlg);
    u64(17, rabin);
    o.u32(25, minFile);
    o.u32(29, minChunk);
    o.u32(33, maxChunk);
    u64(37, maxTxn);
    // Version 1 leaves the tier fields from 45 on unwritten, though the size stays 85.
    if (version >= 2) {
        // tiers: T2 file size, T2 min, T2 max, T3 file size, T3 min, T3 max
        o.u32(45, tiers[0]);
        // Each tier's mask sits between its file size and its minimum, so the masks come from an
        // array of their own and the offsets step over them: 45, 49 to 56, then 57.
        u64(49, tierMasks[0]);
        o.u32(57, tiers[1]);
        o.u32(61, tiers[2]);
        o.u32(65, tiers[3]);
        u64(69, tierMasks[1]);
        o.u32(77, tiers[4]);
        o.u32(81, tiers[5]);
    }
    Bytes v = o.bytes();
    // The offsets above count from the start of the verb. The first 12 bytes are dropped because
    // onDedupParmsQry frames the body again; the version byte at 12 becomes byte 0 of the body.
    return Bytes(v.begin() + 12, v.end());
}

std::vector<Bytes> SignOnServer::onDedupParmsQry(int, const ReceivedVerb &) {
    Bytes body = dedupParms;
    // A body set by the test is sent unchanged. The default is version 1, with chunks from 2048 to
    // 262144 bytes and a transaction limit of 0x40000000.
    if (body.empty())
        body = dedupBody(1, 1, 1, 0xFFFFF, 2048, 2048, 262144, 0x40000000);
    return {frameVerb(kDedupParmsQryResp, body, true)};
}

std::vector<Bytes> SignOnServer::onGetStats(int, const ReceivedVerb &) {
    VerbBuilder o(kGetStatsResp, 81);
    o.u8(12, 1);
    for (int i = 0; i < 4; ++i) {
        // Four 64-bit values, eight bytes apart, high half first: the last one has its halves at
        // 37 and 41.
        o.u32(13 + 8 * i, uint32_t(stats[i] >> 32));
        o.u32(17 + 8 * i, uint32_t(stats[i]));
    }
    return {o.bytes()};
}

std::vector<Bytes> SignOnServer::onTimeQry(int, const ReceivedVerb &) {
    VerbBuilder o(kTimeQryResp, 18);
    // Two 7-byte times, at 4 to 10 and 11 to 17, fill the fixed part of 18 exactly.
    o.raw(4, serverTime.data(), 7);
    o.raw(11, gmtTime.data(), 7);
    return {o.bytes()};
}

// Answers every node whose name matches the query's (all for an empty
// name), then EndTxn with the scripted vote.
std::vector<Bytes> SignOnServer::onQryNodes(int, const ReceivedVerb &verb) {
    std::string wanted = text(varField(verb.bytes, 14, 52));
    std::vector<Bytes> out;
    for (const PeerNode &n : nodes) {
        // Only the stored name goes through upper7, so the query's name must already have that
        // form to match.
        if (!wanted.empty() && upper7(n.name) != wanted)
            continue;
        VerbBuilder o(kQryNodesResp, 68);
        o.u16(12, 1);
        o.var(14, n.name);
        o.u8(18, n.type);
        o.var(19, n.platform);
        o.var(23, n.domain);
        o.u32(27, n.daysSinceAccess);
        o.u32(31, n.daysSincePassword);
        // The field has no zero state: 1 stands for locked and 2 for not locked.
        o.u8(35, n.locked ? 1 : 2);
        out.push_back(o.bytes());
    }
    // Sent even when no node matched, so the client can tell that the list is finished.
    out.push_back(endTxn(nodesVote, nodesReason));
    return out;
}

void installSignOnHandlers(StoragePeer &peer, SignOnServer &s) {
    using namespace std::placeholders;
    // The handlers keep a reference to s, so it must outlive their use by the peer; the method
    // pointer is copied into each one.
    auto bind = [&](uint32_t code,
                    std::vector<Bytes> (SignOnServer::*fn)(int, const ReceivedVerb &)) {
        peer.setHandler(
            code, [&s, fn](int session, const ReceivedVerb &v) { return (s.*fn)(session, v); });
    };
    bind(kIdentify, &SignOnServer::onIdentify);
    bind(kSignOn, &SignOnServer::onSignOn);
    bind(kSignOnEnhanced, &SignOnServer::onSignOnEnhanced);
    // Both enhanced forms share one handler, which does not look at the verb's content.
    bind(kSignOnEnhanced2, &SignOnServer::onSignOnEnhanced);
    bind(kSignOnAuth, &SignOnServer::onSignOnAuth);
    bind(kSignOnAuthEx, &SignOnServer::onSignOnAuthEx);
    bind(kVerUpd, &SignOnServer::onVerUpd);
    bind(kSignOnAsAdmin, &SignOnServer::onSignOnAsAdmin);
    bind(kGetClientInfoResp, &SignOnServer::onGetClientInfoResp);
    bind(kDedupParmsQry, &SignOnServer::onDedupParmsQry);
    bind(kGetStats, &SignOnServer::onGetStats);
    bind(kTimeQry, &SignOnServer::onTimeQry);
    bind(kQryNodes, &SignOnServer::onQryNodes);
    // A fixed reply needs no method: a ping is answered with an empty ping.
    peer.setReply(kPing, {frameVerb(kPing, {})});
}

} // namespace vudpeer
