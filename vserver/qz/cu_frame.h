// The frame helpers the codec's verb families share: the current verb of a
// session, giving a verb back, sending a built one, and reading texts,
// tagged names and byte fields of a received verb (each throws the field
// layer's code, which the parser catches and returns).
#pragma once

#include <cstdint>
#include <cstring>

#include "foundation/dstring.h"
#include "messages/trace.h"
#include "messages/verb_dump.h"
#include "platform/wire_fields.h"
#include "verbs/verb_fields.h"
#include "vserver/core/vs_session.h"

namespace vscu {

constexpr int RC_PROTOCOL = 136;
constexpr int RC_NO_BUFFER = -72;
constexpr int RC_NOMEM = 102;
constexpr int RC_MISSING = 109;
constexpr int RC_VIOLATION = 113;
constexpr uint8_t CS_ASCII = 21;
// Characters of a text read into the codec, with the terminator.
constexpr unsigned TEXT_MAX = 8193;

// The verb of the session's buffer object (the one just received).
inline uint8_t *current(ZolVirtualServerSession *s) {
    JyxccBuffer *b = s->getSessionBufferObject();
    return b != nullptr ? b->data : nullptr;
}

// Gives a received verb back to the pool, out of the buffer object first
// when it is the current one.
inline void giveBack(ZolVirtualServerSession *s, uint8_t *verb) {
    if (verb == nullptr)
        return;
    JyxccBuffer *b = s->getSessionBufferObject();
    if (b != nullptr && b->data == verb)
        b->Attach(nullptr, 0);
    s->returnSessionBuffer(verb);
}

// Sends a built verb (traced whole under the verb-detail class); the buffer
// is the peer's from then on.
inline int sendVerb(ZolVirtualServerSession *s, uint8_t *verb, const char *file, unsigned line) {
    JyxccBuffer *b = s->getSessionBufferObject();
    if (b != nullptr && b->data == verb)
        b->Attach(nullptr, 0);
    if (TR_VERBDETAIL)
        trPrintVerb(file, line, verb);
    return s->sessSendVerb(verb);
}

// A text field (kind, at most 8192 characters).
inline DString getText(uint8_t kind, const uint8_t *verb, uint32_t field, uint32_t varOffset,
                       uint8_t charSet, const char *name, unsigned room = TEXT_MAX) {
    char text[TEXT_MAX];
    if (room > TEXT_MAX)
        room = TEXT_MAX;
    vscuExtractVcharFunc(kind, verb, verb + field, verb + varOffset, text, room, 0, charSet, 0,
                         name, __FILE_NAME__, __LINE__);
    return DString(text);
}

// A tagged name field: UCS-2 behind the 8-byte tag, else a text of the
// tag's kind.
inline DString getName(uint8_t tag, const uint8_t *verb, uint32_t field, uint32_t varOffset,
                       uint8_t charSet, const char *name) {
    uint32_t offset = (uint32_t)GetTwo(verb + field);
    uint32_t length = (uint32_t)GetTwo(verb + field + 2);
    if (length >= sizeof cuUcsTag && cuIsValidVcharFunc(verb, verb + field, verb + varOffset) &&
        memcmp(verb + varOffset + offset, cuUcsTag, sizeof cuUcsTag) == 0) {
        uint8_t inner[4];
        SetTwo(inner, (unsigned short)(offset + sizeof cuUcsTag));
        SetTwo(inner + 2, (unsigned short)(length - sizeof cuUcsTag));
        char text[TEXT_MAX];
        cuExtractUCSFunc(verb, inner, verb + varOffset, text, sizeof text, name, __FILE_NAME__,
                         __LINE__);
        return DString(text);
    }
    return getText(tag, verb, field, varOffset, charSet, name);
}

// A byte field into a new buffer of its length (the caller frees it):
// 136 when the field lies outside the verb, 102 without memory.
inline JyxccBuffer *getBytes(const uint8_t *verb, uint32_t field, uint32_t varOffset,
                             const char *name) {
    if (!cuIsValidVcharFunc(verb, verb + field, verb + varOffset))
        throw RC_PROTOCOL;
    uint32_t length = (uint32_t)GetTwo(verb + field + 2);
    JyxccBuffer *b = new JyxccBuffer(length);
    if (length != 0 && (b->data == nullptr || b->capacity < length)) {
        delete b;
        throw RC_NOMEM;
    }
    if (length != 0)
        cuVchar2MemFunc(verb, verb + field, verb + varOffset, b->data, length, name,
                        __FILE_NAME__, __LINE__);
    b->length = length;
    b->position = b->data;
    return b;
}

// Puts a text into the variable area at *used (kind, plain, character set
// charSet) and its descriptor at field; 109 when it would pass room bytes
// of the verb.
inline int putText(uint8_t *verb, uint32_t varOffset, uint32_t field, const char *text,
                   uint32_t *used, uint8_t kind, uint8_t charSet, uint32_t room) {
    if (text == nullptr || *text == '\0') {
        SetTwo(verb + field, 0);
        SetTwo(verb + field + 2, 0);
        return 0;
    }
    char copy[TEXT_MAX];
    size_t n = strlen(text);
    if (n >= sizeof copy || varOffset + *used + n > room || *used > 0xFFFF)
        return RC_MISSING;
    memcpy(copy, text, n + 1);
    uint32_t length = 0;
    int rc = cuInsertVerb(kind, ENC_PLAIN, copy, verb + varOffset + *used, &length, 0, charSet, 0);
    if (rc != 0)
        return rc;
    SetTwo(verb + field, (unsigned short)(length ? *used : 0));
    SetTwo(verb + field + 2, (unsigned short)length);
    *used += length;
    return 0;
}

// Puts bytes into the variable area the same way.
inline int putBytes(uint8_t *verb, uint32_t varOffset, uint32_t field, const uint8_t *bytes,
                    uint32_t length, uint32_t *used, uint32_t room) {
    if (bytes == nullptr || length == 0) {
        SetTwo(verb + field, 0);
        SetTwo(verb + field + 2, 0);
        return 0;
    }
    if (length > 0xFFFF || *used > 0xFFFF || varOffset + *used + length > room)
        return RC_MISSING;
    memcpy(verb + varOffset + *used, bytes, length);
    SetTwo(verb + field, (unsigned short)*used);
    SetTwo(verb + field + 2, (unsigned short)length);
    *used += length;
    return 0;
}

} // namespace vscu
