// The field layer of the client-to-client verbs.
#include "session/c2c/c2c_fields.h"

#include <cstdlib>
#include <cstring>
#include <cwchar>

#include "messages/trace.h"
#include "messages/verb_dump.h"
#include "platform/platform_functions.h"
#include "platform/wire_fields.h"
#include "session/session_object.h"

// Builds outgoing verbs and reads received ones, in which a fixed part holds descriptors that
// point into a variable area behind it. A builder calls begin, then the puts, then end; Out
// carries the fill level of the area and the first failure, after which text and bin do nothing
// and end returns that failure. A reader calls open first, because the fixed getters check no
// bounds and rely on its length test, while field and getText check each variable field
// themselves.
static const char trSrcFile[] = __FILE_NAME__;

namespace c2cfields {

namespace {

[[maybe_unused]] constexpr uint32_t HEADER = 12;
constexpr uint32_t DESCRIPTOR_MAX = 0xFFFF;

// Reserves length bytes at the running end for the field described at desc;
// null when the descriptor or the buffer cannot take them.
uint8_t *reserve(Out &o, uint32_t desc, uint32_t length, bool keepEmpty) {
    // The first failure sticks: later fields are skipped, so a builder need only look at the
    // result of end.
    if (o.rc != 0)
        return nullptr;
    // Null here means there is nothing to copy, not a failure; only o.rc tells the two apart. With
    // 40 bytes used, an empty field gets {40, 0} under keepEmpty and {0, 0} otherwise.
    if (length == 0) {
        SetTwo(o.verb + desc, keepEmpty ? static_cast<uint16_t>(o.used) : 0);
        SetTwo(o.verb + desc + 2, 0);
        if (keepEmpty && o.used > DESCRIPTOR_MAX)
            o.rc = C2C_RC_BAD_VERB;
        return nullptr;
    }
    // Both parts are held to 16 bits before they are added, so the sum in the last test cannot
    // wrap for any varOffset of verb size.
    if (o.used > DESCRIPTOR_MAX || length > DESCRIPTOR_MAX ||
        o.varOffset + o.used + length > SESS_VERB_BUFFER_SIZE) {
        TRACE(TR_C2C, "c2c field at %u: %u bytes at area offset %u do not fit the verb\n", desc,
              length, o.used);
        o.rc = C2C_RC_BAD_VERB;
        return nullptr;
    }
    // With varOffset 186 and 10 bytes used, a 4-byte field gets the descriptor {10, 4} and lands
    // at bytes 196 to 199.
    SetTwo(o.verb + desc, static_cast<uint16_t>(o.used));
    SetTwo(o.verb + desc + 2, static_cast<uint16_t>(length));
    uint8_t *at = o.verb + o.varOffset + o.used;
    o.used += length;
    return at;
}

} // namespace

void begin(Out &o, uint8_t *verb, uint32_t clearTo, uint32_t varOffset, uint16_t verbVersion) {
    o.verb = verb;
    o.varOffset = varOffset;
    o.used = 0;
    o.rc = 0;
    // Descriptors that no put touches stay {0, 0} and so read as absent. The version must follow
    // the clearing, which would otherwise wipe it.
    memset(verb, 0, clearTo);
    SetTwo(verb + 12, verbVersion);
}

void text(Out &o, uint32_t desc, const char *text, bool keepEmpty) {
    if (o.rc != 0)
        return;
    if (text == nullptr || text[0] == '\0') {
        reserve(o, desc, 0, keepEmpty);
        return;
    }
    // The local text widened through the conversion area, then each
    // character as one big-endian unit.
    wchar_t wide[C2C_TEXT_MAX_CHARS + 1];
    unsigned bytes = 0;
    // A text that does not convert is sent as an empty one; the verb itself does not fail.
    if (psLocalToUcs(text, 0, wide, C2C_TEXT_MAX_CHARS + 1, &bytes) != 0) {
        TRACE(TR_C2C, "c2c field at %u: the text does not convert\n", desc);
        wide[0] = L'\0';
    }
    uint32_t count = static_cast<uint32_t>(wcslen(wide));
    uint8_t *at = reserve(o, desc, count * 2, keepEmpty);
    if (at == nullptr)
        return;
    for (uint32_t i = 0; i < count; i++)
        SetTwo(at + 2 * i, static_cast<uint16_t>(wide[i]));
}

void bin(Out &o, uint32_t desc, const uint8_t *data, uint32_t length, bool keepEmpty) {
    if (data == nullptr)
        length = 0;
    uint8_t *at = reserve(o, desc, length, keepEmpty);
    if (at != nullptr)
        memcpy(at, data, length);
}

int end(Out &o, uint32_t code, uint32_t extra) {
    if (o.rc != 0)
        return o.rc;
    uint32_t length = o.varOffset + o.used + extra;
    // The extra bytes count in the verb's length but not in o.used, so the buffer limit has to be
    // tested again here.
    if (length > SESS_VERB_BUFFER_SIZE)
        return o.rc = C2C_RC_BAD_VERB;
    // The extended mark in byte 2 sends verbCode and verbLength to the 32-bit values at 4 and 8,
    // so the short length stays 0.
    SetTwo(o.verb, 0);
    o.verb[2] = VERB_EXTENDED;
    o.verb[3] = VERB_MAGIC;
    SetFour(o.verb + 4, code);
    SetFour(o.verb + 8, length);
    return 0;
}

void u16(Out &o, uint32_t at, uint32_t v) {
    SetTwo(o.verb + at, static_cast<uint16_t>(v));
}

void u32(Out &o, uint32_t at, uint32_t v) {
    SetFour(o.verb + at, v);
}

void date(Out &o, uint32_t at, const nfDate &d) {
    memcpy(o.verb + at, &d, 7);
}

uint32_t verbCode(const uint8_t *verb) {
    return verb[2] == VERB_EXTENDED ? GetFour(verb + 4) : verb[2];
}

uint32_t verbLength(const uint8_t *verb) {
    return verb[2] == VERB_EXTENDED ? GetFour(verb + 8) : static_cast<uint32_t>(GetTwo(verb));
}

int open(In &in, const uint8_t *verb, uint32_t code, uint32_t varOffset) {
    if (verb == nullptr)
        return C2C_RC_BAD_VERB;
    uint32_t got = verbCode(verb);
    if (got != code) {
        TRACE(TR_C2C, "c2c verb: 0x%X received where 0x%X was expected\n", got, code);
        return C2C_RC_BAD_VERB;
    }
    in.verb = verb;
    in.length = verbLength(verb);
    in.varOffset = varOffset;
    // Past this test, a fixed field that ends below varOffset lies inside the verb.
    if (in.length < varOffset || in.length > SESS_VERB_BUFFER_SIZE) {
        TRACE(TR_C2C, "c2c verb 0x%X: length %u, its fixed part is %u bytes\n", code, in.length,
              varOffset);
        return C2C_RC_PROTOCOL;
    }
    return 0;
}

uint16_t getU16(const In &in, uint32_t at) {
    return static_cast<uint16_t>(GetTwo(in.verb + at));
}

uint32_t getU32(const In &in, uint32_t at) {
    return GetFour(in.verb + at);
}

void getDate(const In &in, uint32_t at, nfDate *d) {
    memcpy(d, in.verb + at, 7);
}

int field(const In &in, uint32_t desc, const uint8_t **data, uint16_t *length) {
    uint32_t offset = static_cast<uint32_t>(GetTwo(in.verb + desc));
    uint32_t len = static_cast<uint32_t>(GetTwo(in.verb + desc + 2));
    *data = nullptr;
    *length = 0;
    // A field of length 0 is absent whatever its offset says, so that offset is not checked.
    if (len == 0)
        return 0;
    // With varOffset 66, offset 10 and length 20 the field ends at 96: a 96-byte verb holds it, a
    // 95-byte one gives 136.
    if (in.varOffset + offset + len > in.length) {
        TRACE(TR_C2C, "c2c verb field at %u: %u bytes at %u leave the %u-byte verb\n", desc, len,
              in.varOffset + offset, in.length);
        return C2C_RC_PROTOCOL;
    }
    *data = in.verb + in.varOffset + offset;
    *length = static_cast<uint16_t>(len);
    return 0;
}

int getText(const In &in, uint32_t desc, char *dest, size_t size) {
    const uint8_t *data;
    uint16_t length;
    int rc = field(in, desc, &data, &length);
    if (rc != 0)
        return rc;
    // Without room for a terminator nothing is written, but a malformed field has already been
    // reported.
    if (size == 0)
        return 0;
    // An odd last byte is dropped. The limit is needed because a 16-bit length allows up to 32767
    // characters, more than wide can take.
    uint32_t count = length / 2;
    if (count > C2C_TEXT_MAX_CHARS)
        count = C2C_TEXT_MAX_CHARS;
    wchar_t wide[C2C_TEXT_MAX_CHARS + 1];
    for (uint32_t i = 0; i < count; i++)
        wide[i] = static_cast<wchar_t>(GetTwo(data + 2 * i));
    wide[count] = L'\0';
    // wcstombs stops before a character that would not fit, so the text is
    // cut to the destination without splitting a character.
    psUcsToLocal(wide, dest, static_cast<unsigned>(size));
    return 0;
}

void traceVerb(const char *file, unsigned line, const uint8_t *verb) {
    if (TR_VERBDETAIL && verb != nullptr)
        trPrintVerb(file, line, const_cast<uint8_t *>(verb));
}

} // namespace c2cfields

void C2CTraceScope::enter() {
    TRACE(TR_C2C, "Entering %s\n", function_);
}

// The code shown is the one last given to done, or 0 if the function never called it.
void C2CTraceScope::leave() {
    TRACE(TR_C2C, "Exiting %s, rc = %d\n", function_, rc_);
}
