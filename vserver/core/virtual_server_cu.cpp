/*
 * Receives a client's GetClientInfoResp on a session and copies out its two variable fields, a
 * verifier text and a fixed-length options record. Descriptors in the verb's 37-byte fixed part
 * locate both, with offsets counted from the end of that part. The type, the bounds and the record
 * length are checked before either field is copied.
 */
#include "vserver/core/virtual_server_cu.h"

#include <cstring>

#include "messages/trace.h"
#include "platform/wire_fields.h"
#include "session/session_object.h"
#include "session/verb_framing.h"

static const char trSrcFile[] = __FILE_NAME__;

namespace {

// Offsets of GetClientInfoResp (extended header).
constexpr unsigned GCIR_VERSION = 12;
constexpr unsigned GCIR_VERIFIER = 13; // vchar {u16 offset, u16 length}
constexpr unsigned GCIR_LANFREE = 17;  // vbin {u16 offset, u16 length}
constexpr unsigned GCIR_VAR_AREA = 37;

// True when the field {offset, length} lies inside a verb of verbLength
// bytes.
bool fieldInside(const uint8_t *verb, unsigned descriptor, uint32_t verbLength) {
    // Both 16-bit values are widened first, so the sum cannot wrap. An options record of 4692
    // bytes at offset 0 needs a verb of at least 4729 bytes.
    uint32_t offset = (uint32_t)GetTwo(verb + descriptor);
    uint32_t length = (uint32_t)GetTwo(verb + descriptor + 2);
    return GCIR_VAR_AREA + offset + length <= verbLength;
}

} // namespace

int ZolVirtualServerCU::vscuGetGetClientInfoResp(Sess_o *session, char *verifier,
                                                 unsigned verifierSize,
                                                 unsigned char *lanFreeOpts) {
    if (verifier != nullptr && verifierSize > 0)
        verifier[0] = '\0';
    uint8_t *verb = nullptr;
    int rc = session->sessRecvVerb(&verb);
    if (rc == 0 && sessVerbCode(verb) == VERB_CRC)
        rc = session->sessRecvVerb(&verb);
    if (rc != 0) {
        TRACE(TR_SESSION, "vscuGetGetClientInfoResp(): receive failed: %d\n", rc);
        return rc;
    }
    uint32_t code = sessVerbCode(verb);
    uint32_t length = sessVerbLength(verb);
    if (code != VS_VERB_GET_CLIENT_INFO_RESP) {
        TRACE(TR_SESSION, "vscuGetGetClientInfoResp(): unexpected verb %#x\n", code);
        return 136;
    }
    // The length test must come first: the descriptors may be read only when the fixed part is
    // complete.
    if (length < GCIR_VAR_AREA || !fieldInside(verb, GCIR_VERIFIER, length) ||
        !fieldInside(verb, GCIR_LANFREE, length) ||
        (unsigned)GetTwo(verb + GCIR_LANFREE + 2) != VS_LANFREE_OPTIONS_LEN) {
        TRACE(TR_SESSION, "vscuGetGetClientInfoResp(): malformed verb, length %u\n", length);
        return 136;
    }
    TRACE(TR_VERBINFO, "vscuGetGetClientInfoResp(): version %u\n", verb[GCIR_VERSION]);

    const uint8_t *area = verb + GCIR_VAR_AREA;
    memcpy(lanFreeOpts, area + GetTwo(verb + GCIR_LANFREE), VS_LANFREE_OPTIONS_LEN);
    if (verifier != nullptr && verifierSize > 0) {
        unsigned n = (unsigned)GetTwo(verb + GCIR_VERIFIER + 2);
        if (n > VS_VERIFIER_MAX)
            n = VS_VERIFIER_MAX;
        // Leaves room for the terminator: a 10-byte buffer takes at most 9 characters, and a
        // longer verifier is cut without an error.
        if (n > verifierSize - 1)
            n = verifierSize - 1;
        memcpy(verifier, area + GetTwo(verb + GCIR_VERIFIER), n);
        verifier[n] = '\0';
    }
    return 0;
}
