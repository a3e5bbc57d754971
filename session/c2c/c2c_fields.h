// The field layer of the client-to-client verbs: every such verb has the
// extended header, a u16 verbVersion at 12, fixed big-endian fields, and a
// variable area whose fields are described by {u16 offset, u16 length}
// descriptors counted from the start of that area.  Texts travel as UCS-2
// (big-endian units, no terminator), opaque bytes as they are.
//
// Builders place the fields one after the other; a field whose descriptor
// could not hold its offset or length, or that would run past the session's
// verb buffer, is refused with 113 and nothing is sent.  Parsers check the
// code, the verb's length against its fixed part, and every variable field
// against the verb before they read it (136 for a field outside the verb).
#pragma once

#include <cstddef>
#include <cstdint>

#include "foundation/dates.h"

// Return codes shared by the client-to-client verbs.
constexpr int C2C_RC_BAD_VERB = 113;   // null buffer or verb, another verb, a field too long
constexpr int C2C_RC_PROTOCOL = 136;   // a malformed verb, or another verb where one was expected
// Room of the verb-level text outputs: at most 8192 bytes and a terminator.
constexpr unsigned C2C_TEXT_OUT_SIZE = 8193;
// Characters one text conversion takes: a 32776-byte wide area with its
// terminator.
constexpr unsigned C2C_TEXT_MAX_CHARS = 8193;

namespace c2cfields {

// A verb being built in a buffer.
struct Out {
    uint8_t *verb = nullptr;
    uint32_t varOffset = 0;
    uint32_t used = 0; // bytes of the variable area so far
    int rc = 0;        // the first failure of a put
};

// Zeroes bytes 0 to clearTo - 1, sets the verbVersion, starts the variable
// area at varOffset.
void begin(Out &o, uint8_t *verb, uint32_t clearTo, uint32_t varOffset, uint16_t verbVersion);
// Appends a local text as UCS-2 and writes its descriptor at desc.  An empty
// or null text is absent ({0, 0}) unless keepEmpty, which writes {running
// offset, 0}.
void text(Out &o, uint32_t desc, const char *text, bool keepEmpty = false);
// Appends bytes unchanged with their descriptor (the same rule for length 0).
void bin(Out &o, uint32_t desc, const uint8_t *data, uint32_t length, bool keepEmpty = false);
// Writes the header (extended, the code, varOffset + used + extra) and
// returns the result of the puts: 0, or 113 with no header written.
int end(Out &o, uint32_t code, uint32_t extra = 0);

inline void u8(Out &o, uint32_t at, uint32_t v) {
    o.verb[at] = static_cast<uint8_t>(v);
}
void u16(Out &o, uint32_t at, uint32_t v);
void u32(Out &o, uint32_t at, uint32_t v);
void date(Out &o, uint32_t at, const nfDate &d);

// A received verb.
struct In {
    const uint8_t *verb = nullptr;
    uint32_t length = 0;
    uint32_t varOffset = 0;
};

// The code of a verb by its header (the u32 at 4 of an extended header, the
// byte at 2 of a short one) and its length.
uint32_t verbCode(const uint8_t *verb);
uint32_t verbLength(const uint8_t *verb);

// 0 when the verb has the code and holds its fixed part (varOffset bytes);
// 113 for a null verb or another code, 136 for a verb shorter than its
// fixed part.
int open(In &in, const uint8_t *verb, uint32_t code, uint32_t varOffset);

inline uint8_t getU8(const In &in, uint32_t at) {
    return in.verb[at];
}
uint16_t getU16(const In &in, uint32_t at);
uint32_t getU32(const In &in, uint32_t at);
void getDate(const In &in, uint32_t at, nfDate *d);

// The bytes of the field described at desc: 0 with data and length (null and
// 0 for an absent field), or 136 when the field reaches outside the verb.
int field(const In &in, uint32_t desc, const uint8_t **data, uint16_t *length);
// The UCS-2 text of the field at desc into dest (size bytes with the
// terminator), cut to fit; an absent field gives "".  0 or 136.
int getText(const In &in, uint32_t desc, char *dest, size_t size);

// The verb into the trace when verb details are traced.
void traceVerb(const char *file, unsigned line, const uint8_t *verb);

} // namespace c2cfields

// Entry and exit of a client-to-client verb function in the trace (class C2C).
class C2CTraceScope {
public:
    C2CTraceScope(const char *function) : function_(function) { enter(); }
    ~C2CTraceScope() { leave(); }
    C2CTraceScope(const C2CTraceScope &) = delete;
    C2CTraceScope &operator=(const C2CTraceScope &) = delete;
    int done(int rc) {
        rc_ = rc;
        return rc;
    }

private:
    void enter();
    void leave();
    const char *function_;
    int rc_ = 0;
};
