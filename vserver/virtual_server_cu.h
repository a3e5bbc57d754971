// Verbs the virtual server reads from a client's session.
#pragma once

#include <cstdint>

struct Sess_o;

// GetClientInfoResp: the client's answer to GetClientInfo.
constexpr uint32_t VS_VERB_GET_CLIENT_INFO_RESP = 0x10003;
// Length of the LAN-free options record it carries (host layout, taken
// byte for byte).
constexpr unsigned VS_LANFREE_OPTIONS_LEN = 4692;
// Longest verifier kept; a verifier buffer holds this many bytes and the
// terminator.
constexpr unsigned VS_VERIFIER_MAX = 32729;

class ZolVirtualServerCU {
public:
    // Receives GetClientInfoResp on session (a CRC verb before it is
    // passed over).  The verifier goes to verifier as a text (empty when
    // the verb has none; verifierSize bytes of room, at most
    // VS_VERIFIER_MAX characters kept) and the LAN-free options record to
    // lanFreeOpts (VS_LANFREE_OPTIONS_LEN bytes).  0; the receive failure;
    // 136 for another verb or one whose fields lie outside it or whose
    // record has another length.  On failure the outputs are left empty.
    int vscuGetGetClientInfoResp(Sess_o *session, char *verifier, unsigned verifierSize,
                                 unsigned char *lanFreeOpts);
};
