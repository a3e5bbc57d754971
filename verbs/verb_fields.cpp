// Field encoding of verbs: headers and fixed fields, variable fields with
// their character sets, wildcard encoding, path splitting and the names of
// object types and media classes.
#include "verbs/verb_fields.h"

#include <cctype>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <cwctype>

#include "fileio/file_spec.h"
#include "foundation/guarded_memory.h"
#include "options/global_options.h"
#include "options/option_object.h"
#include "platform/platform_functions.h"
#include "platform/wire_fields.h"
#include "session/code_set.h"
#include "session/session_object.h"
#include "session/verb_framing.h"

// Reads and writes the fields of verbs in their wire form. A verb has a fixed part, whose
// descriptors hold a 16-bit offset and length, and a variable area the offsets count from.
// Building runs from cuBuildBegin through the add calls to cuBuildEnd, which writes the header
// once the length is known. Reading checks each descriptor against the length in the verb's header
// before touching data, and reports bad input by throwing an integer code. Text passes through
// wildcard encoding and then character set conversion, chosen by field kind, server character set
// and administrator sign-on.
static const char trSrcFile[] = __FILE_NAME__;

// clang-format off
const uint8_t UnicodeVerbSet[48] = {
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    0x11, 0x41, 0x41, 0x41, 0x11, 0x41, 0x41, 0x41, 0x11, 0x11, 0x21, 0x41,
    0x14, 0x44, 0x44, 0x44, 0x14, 0x44, 0x44, 0x44, 0x12, 0x12, 0x22, 0x42,
};
// clang-format on

const uint8_t cuUcsTag[8] = {0x01, 0xFF, 0xFE, 0x11, 0xFF, 0xFF, 0xFF, 0xFE};

namespace {

// UnicodeVerbSet holds two halves of this many entries, and the lookup here uses the second half.
constexpr unsigned KIND_COUNT = 24;
constexpr uint8_t FUNC_UNICODE = 11;
// A bound in bytes of the converted text, not in wide characters.
constexpr uint32_t WIDE_INSERT_MAX = 2050;
constexpr size_t HL_NAME_MAX = 6000;
constexpr size_t LL_NAME_MAX = 512;

// Kind 5 reads entry 29. A kind of 24 or more gives 0 instead of reading past the table, and so
// counts as untagged and without a character set.
uint8_t kindByte(uint8_t kind) {
    return kind < KIND_COUNT ? UnicodeVerbSet[KIND_COUNT + kind] : 0;
}

// The low four bits tell whether the field has a tagged form; fieldCS uses the high four.
bool taggedKind(uint8_t kind) {
    return (kindByte(kind) & 0x0F) == 4;
}

// A field either follows the server's character set or has a fixed one. The 0 for other entries is
// no error here: cvtCharSet then finds no table and leaves the bytes as they are.
uint8_t fieldCS(uint8_t kind, uint8_t serverCharSet) {
    switch (kindByte(kind) & 0xF0) {
    case 0x10:
        return serverCharSet;
    case 0x20:
    case 0x40:
        return CS_ASCII;
    case 0x80:
        return CS_EBCDIC;
    default:
        return 0;
    }
}

uint8_t conversionFor(uint8_t kind, uint8_t serverCharSet, int adminSignOn) {
    uint8_t cs = fieldCS(kind, serverCharSet);
    if (serverCharSet == CS_ASCII && cs == CS_ASCII)
        return CS_ASCII;
    // Both name kinds stay in ASCII whatever the server uses, so this test must come before the
    // general result is returned.
    if (kind == KIND_HL_NAME || kind == KIND_LL_NAME)
        return CS_ASCII;
    // For an administrator the class name is treated like a plain field; other sign-ons use the
    // entry of its own kind.
    if (kind == KIND_CLASS_NAME && adminSignOn == 1)
        return fieldCS(KIND_PLAIN, serverCharSet);
    return cs;
}

// Without a session the server is taken to use ASCII, so fields that follow the server are not
// translated.
uint8_t serverCS(Sess_o *session) {
    return session != nullptr ? session->sessGetUint8(10) : CS_ASCII;
}

// Session attribute 22 (1: signed on as administrator) and 74 (a proxy-node
// operation is in force).
int adminSignOn(Sess_o *session) {
    return session != nullptr ? session->sessGetUint8(22) : 0;
}

int proxyInForce(Sess_o *session) {
    return session != nullptr ? session->sessGetBool(74) : 0;
}

uint32_t verbLength(const uint8_t *verb) {
    // The third byte tells the header forms apart: the extended form has a 32-bit length at offset
    // 8, the short one a 16-bit length at offset 0. The value is what the verb claims, not a count
    // of bytes received.
    return verb[2] == VERB_EXTENDED ? GetFour(verb + 8) : static_cast<uint32_t>(GetTwo(verb));
}

void needInside(const uint8_t *verb, uint32_t offset, uint32_t width) {
    uint32_t length = verbLength(verb);
    // The offset is tested first so that the subtraction cannot wrap, and offset + width is never
    // formed because it could. In a verb of 20 bytes, 4 bytes at offset 18 fail, since only 2
    // remain.
    if (offset > length || width > length - offset) {
        TRACE(TR_VERBINFO, "verb id 0x%04x: field at %u (%u bytes) beyond the verb's %u bytes\n",
              cuGetVerbCode(verb), offset, width, length);
        throw CU_RC_INVALID_FIELD;
    }
}

// The descriptor's bytes, after checking the field against the verb.
void checkedField(const uint8_t *verb, const uint8_t *field, const uint8_t *varArea,
                  const char *name, const char *who) {
    if (!cuIsValidVcharFunc(verb, field, varArea)) {
        TRACE(TR_VERBINFO, "%s: verb id 0x%04x invalid nfVchar field %s\n", who,
              cuGetVerbCode(verb), name != nullptr ? name : "");
        throw CU_RC_INVALID_FIELD;
    }
}

// Never returns: it traces and throws, so callers go on to their copy without a further test.
void tooSmall(const char *who, const char *name, uint32_t length, uint32_t size, const char *file,
              int line) {
    TRACE(TR_VERBINFO, "%s: insufficient buffer for field %s: length %u, buffer size %u (%s:%d)\n",
          who, name != nullptr ? name : "", length, size, file != nullptr ? file : "", line);
    throw CU_RC_INVALID_FIELD;
}

// Swaps wildcards for their codes in place, one character for one, so the length stays the same.
// cvtCharSet passes these codes through untouched.
template <typename C> void encodePattern(C *text) {
    if (text == nullptr)
        return;
    for (; *text != 0; text++) {
        if (*text == '*')
            *text = CU_WILD_STAR;
        else if (*text == '?')
            *text = CU_WILD_QUESTION;
    }
}

template <typename C> void decodePattern(C *text) {
    if (text == nullptr)
        return;
    for (; *text != 0; text++) {
        if (*text == CU_WILD_STAR)
            *text = '*';
        else if (*text == CU_WILD_QUESTION)
            *text = '?';
    }
}

template <typename C> void selectiveEncode(C *text, int n) {
    if (text == nullptr || n < 1)
        return;
    if (text[n - 1] == '*' && (n == 1 || text[n - 2] == '/'))
        text[n - 1] = CU_WILD_STAR;
    else if (n > 2 && text[n - 3] == '/' && text[n - 2] == '*' && text[n - 1] == '/')
        text[n - 2] = CU_WILD_STAR;
}

// Works on the caller's text itself; with an encoding other than these two the text stays as it
// is.
void encodeNarrow(char *text, encode_t encoding) {
    if (encoding == ENC_PATTERN)
        cuEncodePattern(text);
    else if (encoding == ENC_SELECTIVE)
        cuSelectiveEncodePattern(text, static_cast<int>(strlen(text)));
}

void encodeWide(wchar_t *text, encode_t encoding) {
    if (encoding == ENC_PATTERN)
        cuEncodePattern(text);
    else if (encoding == ENC_SELECTIVE)
        cuSelectiveEncodePattern(text, static_cast<int>(wcslen(text)));
}

// The wide text in the local multibyte form at dest; its byte count, 0 when
// it does not convert or is over WIDE_INSERT_MAX bytes.
uint32_t wideToDest(const wchar_t *source, uint8_t *dest) {
    // A null destination only measures: the result excludes the terminator, and -1 means a
    // character has no local form.
    size_t n = wcstombs(nullptr, source, 0);
    if (n == static_cast<size_t>(-1) || n > WIDE_INSERT_MAX)
        return 0;
    // The conversion goes through a buffer of its own because it adds a terminator, while dest
    // receives just the text bytes.
    char *local = static_cast<char *>(VUD_MALLOC(n + 1));
    if (local == nullptr)
        return 0;
    // If the conversion writes nothing, the strlen below finds an empty text instead of
    // uninitialized memory.
    local[0] = '\0';
    psUcsToLocal(source, local, static_cast<unsigned>(n + 1));
    uint32_t length = static_cast<uint32_t>(strlen(local));
    memcpy(dest, local, length);
    VUD_FREE(local);
    return length;
}

// Without an options object the client type is the zero value.
cliType_t processClientType() {
    cliType_t type = static_cast<cliType_t>(0);
    if (optionsP != nullptr)
        optionsP->optGetClientType(&type);
    return type;
}

// The local wide text of a narrow field copy (already in ASCII).
void narrowToWide(const char *text, wchar_t *dest, uint32_t destSize) {
    unsigned bytes = 0;
    // The failure leaves as an exception, so a caller that owns an allocated copy must catch it,
    // free the copy and throw again.
    if (psLocalToUcs(text, 0, dest, destSize, &bytes) != 0)
        throw CU_RC_INVALID_FIELD;
}

} // namespace

// ---- Headers, codes and fixed fields ----------------------------------------------------

uint32_t cuHeaderLength(uint32_t code) {
    // A code of 0x100 or more does not fit the single code byte of the short header.
    return code < 0x100 ? VERB_SHORT_HEADER : VERB_EXTENDED_HEADER;
}

// In the short form the length is cut to 16 bits without notice; the caller must keep it within
// 0xFFFF, as cuBuildEnd does by testing first.
void cuSetVerbHeader(uint8_t *verb, uint32_t code, uint32_t length) {
    if (code < 0x100)
        verbSetShortHeader(verb, static_cast<uint8_t>(code), static_cast<uint16_t>(length));
    else
        verbSetExtendedHeader(verb, code, length);
}

uint32_t cuGetVerbCode(const uint8_t *verb) {
    // Byte 2 is the code itself in a short header; the marker value there sends the reader to the
    // 32-bit code at offset 4.
    return verb[2] == VERB_EXTENDED ? GetFour(verb + 4) : verb[2];
}

uint32_t cuGetVerbLength(const uint8_t *verb) {
    return verbLength(verb);
}

// Opens the reading of a received verb: once it returns, offsets below minLength lie inside the
// length the verb states.
void cuCheckVerbCode(const uint8_t *verb, uint32_t code, uint32_t minLength) {
    uint32_t got = cuGetVerbCode(verb);
    if (got != code) {
        TRACE(TR_VERBINFO, "verb id 0x%04x received, 0x%04x expected\n", got, code);
        throw CU_RC_INVALID_FIELD;
    }
    uint32_t length = verbLength(verb);
    // The second test holds even when a caller passes a minimum smaller than the header.
    if (length < minLength || length < cuHeaderLength(code)) {
        TRACE(TR_VERBINFO, "verb id 0x%04x: length %u, at least %u expected\n", got, length,
              minLength);
        throw CU_RC_INVALID_FIELD;
    }
}

uint8_t cuGetU8(const uint8_t *verb, uint32_t offset) {
    needInside(verb, offset, 1);
    return verb[offset];
}

uint16_t cuGetU16(const uint8_t *verb, uint32_t offset) {
    needInside(verb, offset, 2);
    return static_cast<uint16_t>(GetTwo(verb + offset));
}

uint32_t cuGetU32(const uint8_t *verb, uint32_t offset) {
    needInside(verb, offset, 4);
    return GetFour(verb + offset);
}

uint64_t cuGetU64(const uint8_t *verb, uint32_t offsetHi, uint32_t offsetLo) {
    // The high half is widened before the shift, as shifting a 32-bit value by 32 is undefined.
    // Each half gets its own bounds check, so the two need not be adjacent.
    uint64_t hi = cuGetU32(verb, offsetHi);
    return (hi << 32) | cuGetU32(verb, offsetLo);
}

// Two checks are needed: the four descriptor bytes must lie inside the verb before they are read,
// and then the data they describe must too.
nfVchar cuGetVchar(const uint8_t *verb, uint32_t offset, uint32_t varOffset) {
    needInside(verb, offset, 4);
    if (!cuIsValidVcharFunc(verb, verb + offset, verb + varOffset))
        throw CU_RC_INVALID_FIELD;
    return nfVchar{static_cast<uint16_t>(GetTwo(verb + offset)),
                   static_cast<uint16_t>(GetTwo(verb + offset + 2))};
}

const uint8_t *cuGetVcharData(const uint8_t *verb, uint32_t offset, uint32_t varOffset,
                              uint16_t *length) {
    nfVchar field = cuGetVchar(verb, offset, varOffset);
    *length = field.length;
    // The pointer leads into the verb and lasts no longer than its buffer. The data has no
    // terminator, so the length must go with it.
    return verb + varOffset + field.offset;
}

void cuSetU64(uint8_t *verb, uint32_t offsetHi, uint32_t offsetLo, uint64_t value) {
    SetFour(verb + offsetHi, static_cast<unsigned>(value >> 32));
    SetFour(verb + offsetLo, static_cast<unsigned>(value));
}

// The offset counts from the start of the variable area, not from the start of the verb.
void cuSetVchar(uint8_t *verb, uint32_t offset, nfVchar field) {
    SetTwo(verb + offset, field.offset);
    SetTwo(verb + offset + 2, field.length);
}

// ---- Building -----------------------------------------------------------------------------

void cuBuildBegin(cuVerbBuild_t *build, uint8_t *verb, uint32_t varOffset, uint32_t capacity) {
    build->verb = verb;
    build->varOffset = varOffset;
    build->used = 0;
    build->capacity = capacity;
    // A fixed field that is never set travels as zero, and a descriptor never set reads as an
    // empty field. The header bytes are cleared as well and stay so until cuBuildEnd.
    memset(verb, 0, varOffset);
}

namespace {

// Room for length more bytes in a descriptor and in the buffer.
bool fits(const cuVerbBuild_t *build, uint64_t length) {
    // The 0xFFFF bound comes from the 16-bit descriptor: with 65530 bytes used, 5 more fit and 6
    // do not. The second test keeps the data inside the caller's buffer. The 64-bit parameter
    // keeps a large length from wrapping the sums.
    return build->used + length <= 0xFFFF &&
           build->varOffset + build->used + length <= build->capacity;
}

} // namespace

int cuBuildAddBin(cuVerbBuild_t *build, uint32_t fieldOffset, const void *data, uint32_t length) {
    // An empty field takes no space and its data pointer is not touched, so it may be null.
    if (length == 0) {
        cuSetVchar(build->verb, fieldOffset, nfVchar{0, 0});
        return 0;
    }
    // Tested before any write, so a refused field leaves the build as it was.
    if (!fits(build, length))
        return CU_RC_TOO_BIG;
    memcpy(build->verb + build->varOffset + build->used, data, length);
    // The descriptor takes the used count from before this field: with 10 bytes used, 5 new ones
    // are described as offset 10, length 5, and the count moves on to 15.
    cuSetVchar(build->verb, fieldOffset,
               nfVchar{static_cast<uint16_t>(build->used), static_cast<uint16_t>(length)});
    build->used += length;
    return 0;
}

int cuBuildAddText(cuVerbBuild_t *build, uint32_t fieldOffset, uint8_t kind, encode_t encoding,
                   char *text, Sess_o *session, cliType_t clientType) {
    size_t n = text != nullptr ? strlen(text) : 0;
    // A proxy owner becomes "*", never longer than the text it replaces.
    if (!fits(build, n > 0 ? n : 1))
        return CU_RC_TOO_BIG;
    // Stays 0 when the text is null or empty, as cuInsertVerb is not called then.
    uint32_t length = 0;
    // cuInsertVerb gets no buffer size, so the room test above is what protects the buffer.
    // Encoding may change the caller's text.
    if (n > 0)
        cuInsertVerb(kind, encoding, text, build->verb + build->varOffset + build->used, &length,
                     session, 0, clientType, 0);
    // The length is the one actually inserted, and a field that came out empty gets offset 0 like
    // one from cuBuildAddBin.
    cuSetVchar(build->verb, fieldOffset,
               nfVchar{static_cast<uint16_t>(length > 0 ? build->used : 0),
                       static_cast<uint16_t>(length)});
    build->used += length;
    return 0;
}

uint32_t cuBuildEnd(cuVerbBuild_t *build, uint32_t code) {
    uint32_t length = build->varOffset + build->used;
    // The fixed part counts here though fits() leaves it out of its 16-bit test: 53 fixed bytes
    // and 65500 variable ones make 65553, too long for a short header. The result 0 means no
    // header was written and the verb must not be sent.
    if (code < 0x100 && length > 0xFFFF)
        return 0;
    cuSetVerbHeader(build->verb, code, length);
    return length;
}

// ---- Character sets ----------------------------------------------------------------------

uint8_t GetFieldCS(uint8_t kind, Sess_o *session) {
    return fieldCS(kind, serverCS(session));
}

// Kind, server character set and administrator sign-on decide the result; the client type and the
// answer to the function test do not.
uint8_t ConversionCheck(uint8_t kind, Sess_o *session, cliType_t) {
    if (session != nullptr)
        (void)session->sessTestFuncMap(FUNC_UNICODE);
    return conversionFor(kind, serverCS(session), adminSignOn(session));
}

// Converts in place over a given length, so the bytes need no terminator. An unknown pair of
// character sets is traced and leaves the bytes unchanged; the caller gets no error.
void cvtCharSet(uint8_t from, uint8_t to, uint8_t *bytes, uint32_t length) {
    if (from == to || bytes == nullptr)
        return;
    const unsigned char *table = nullptr;
    if (from == CS_ASCII) {
        if (to == CS_EBCDIC)
            table = asciitoebcdic;
        else
            TRACE(TR_VERBINFO, "unknown target character set for CS_ASCII\n");
    } else if (from == CS_EBCDIC) {
        if (to == CS_ASCII)
            table = ebcdictoascii;
        else
            TRACE(TR_VERBINFO, "unknown target character set for EBCDIC\n");
    } else {
        TRACE(TR_VERBINFO, "Fatal Error.  Unknown source character set.\n");
    }
    if (table == nullptr)
        return;
    // The wildcard codes are the same in both character sets on the wire; translating them would
    // lose the mark set by the encoding.
    for (uint32_t i = 0; i < length; i++)
        if (bytes[i] != CU_WILD_STAR && bytes[i] != CU_WILD_QUESTION)
            bytes[i] = table[bytes[i]];
}

int cuNeedObjNameCharConvert(Sess_o *) {
    return 0;
}

// ---- Text fields -------------------------------------------------------------------------

int cuInsertVerb(uint8_t kind, encode_t encoding, char *source, uint8_t *dest, uint32_t *outLength,
                 Sess_o *session, uint8_t, cliType_t clientType, int) {
    *outLength = 0;
    if (source == nullptr || source[0] == '\0')
        return 0;
    // An array and not a literal, because the encoding below may write into it.
    char star[] = "*";
    // While a proxy operation is in force the owner sent is "*" whatever the caller gave. The
    // caller's own text is then left alone, since the encoding works on the local array.
    if (kind == KIND_OWNER && proxyInForce(session) && strcmp(source, "*") != 0)
        source = star;
    // Must come before the conversion: afterwards '*' and '?' may have other byte values and would
    // not be recognised.
    encodeNarrow(source, encoding);
    uint32_t length = static_cast<uint32_t>(strlen(source));
    // Copies without a terminator and without a size check; dest must have room for the whole
    // text.
    memcpy(dest, source, length);
    *outLength = length;
    cvtCharSet(CS_ASCII, ConversionCheck(kind, session, clientType), dest, length);
    return 0;
}

int cuInsertVerb(uint8_t kind, encode_t encoding, wchar_t *source, uint8_t *dest,
                 uint32_t *outLength, Sess_o *session, uint8_t unicode, cliType_t clientType,
                 int convertHFS) {
    *outLength = 0;
    if (source == nullptr || source[0] == L'\0')
        return 0;
    if (convertHFS == 1)
        psCuUtConvertToHFS(source, 0);
    wchar_t star[] = L"*";
    // The same proxy rule as in the narrow form, applied before the encoding so that the star can
    // be encoded too.
    if (kind == KIND_OWNER && proxyInForce(session) && wcscmp(source, L"*") != 0)
        source = star;
    encodeWide(source, encoding);
    // The call still returns 0 here; the length of 0 is the caller's only sign that the text was
    // not sent.
    if (unicode == 1 && taggedKind(kind)) {
        TRACE(TR_UNICODE,
              "cuInsertVerb: no tagged UCS-2 form on this platform; field sent empty\n");
        return 0;
    }
    // Text that does not convert or is too long also gives length 0 with a return of 0.
    uint32_t length = wideToDest(source, dest);
    *outLength = length;
    cvtCharSet(CS_ASCII, ConversionCheck(kind, session, clientType), dest, length);
    return 0;
}

int cuInsertVerb(uint8_t kind, encode_t encoding, char *source, uint8_t *dest, uint32_t *outLength,
                 int adminSignOnValue, uint8_t serverCharSet, uint8_t) {
    *outLength = 0;
    if (source == nullptr || source[0] == '\0')
        return 0;
    // This form has no session, so no proxy owner is substituted, and a selective encoding leaves
    // the text as it is.
    if (encoding == ENC_PATTERN)
        cuEncodePattern(source);
    uint32_t length = static_cast<uint32_t>(strlen(source));
    memcpy(dest, source, length);
    *outLength = length;
    cvtCharSet(CS_ASCII, conversionFor(kind, serverCharSet, adminSignOnValue), dest, length);
    return 0;
}

int cuInsertVerb(uint8_t kind, encode_t encoding, wchar_t *source, uint8_t *dest,
                 uint32_t *outLength, int adminSignOnValue, uint8_t serverCharSet,
                 uint8_t unicode) {
    *outLength = 0;
    if (source == nullptr || source[0] == L'\0')
        return 0;
    if (encoding == ENC_PATTERN)
        cuEncodePattern(source);
    // Yields an empty field like the form with a session, but without a trace message.
    if (unicode == 1 && taggedKind(kind))
        return 0;
    uint32_t length = wideToDest(source, dest);
    *outLength = length;
    cvtCharSet(CS_ASCII, conversionFor(kind, serverCharSet, adminSignOnValue), dest, length);
    return 0;
}

int cuIsValidVcharFunc(const uint8_t *verb, const uint8_t *field, const uint8_t *varArea) {
    uint32_t length = verbLength(verb);
    uint32_t offset = static_cast<uint32_t>(GetTwo(field));
    uint32_t fieldLength = static_cast<uint32_t>(GetTwo(field + 2));
    bool afterStart = varArea > verb;
    bool insideVerb = varArea <= verb + length;
    // Wraps to a huge number when the variable area starts beyond the verb, so it has meaning only
    // together with insideVerb.
    uint32_t dataLength = length - static_cast<uint32_t>(varArea - verb);
    bool offsetOk = offset <= dataLength;
    // Written as a subtraction to avoid an overflowing sum; it depends on offsetOk in the same
    // way. With a verb of 60 bytes and the area at 53 there are 7 data bytes: offset 4 with length
    // 4 fails, as only 3 remain.
    bool lengthOk = fieldLength <= dataLength - offset;
    if (afterStart && insideVerb && offsetOk && lengthOk)
        return 1;
    TRACE(TR_VERBINFO,
          "cuIsValidVcharFunc(): problem detected in verb:\n"
          "  verb id 0x%04x, verb %p, variable area %p\n"
          "  verb length %u, field length %u, data length %u\n"
          "  variable area after verb start %d, inside verb %d, offset ok %d, length ok %d\n",
          cuGetVerbCode(verb), static_cast<const void *>(verb), static_cast<const void *>(varArea),
          length, fieldLength, dataLength, afterStart, insideVerb, offsetOk, lengthOk);
    return 0;
}

void cuExtractVcharFunc(uint8_t kind, uint8_t *verb, const uint8_t *field, uint8_t *varArea,
                        char *dest, uint32_t destSize, Sess_o *session, uint8_t,
                        cliType_t clientType, const char *name, const char *file, int line) {
    checkedField(verb, field, varArea, name, "cuExtractVcharFunc");
    uint32_t offset = static_cast<uint32_t>(GetTwo(field));
    uint32_t length = static_cast<uint32_t>(GetTwo(field + 2));
    // The extra byte is for the terminator. The length comes from 16 bits, so adding 1 cannot
    // wrap.
    if (destSize < length + 1)
        tooSmall("cuExtractVcharFunc", name, length, destSize, file, line);
    uint8_t *bytes = varArea + offset;
    // Converts inside the verb itself, which is why it is not const here: afterwards the verb
    // holds this field in ASCII and no longer in its wire form. vscuExtractVcharFunc works on a
    // copy instead.
    cvtCharSet(ConversionCheck(kind, session, clientType), CS_ASCII, bytes, length);
    memcpy(dest, bytes, length);
    dest[length] = '\0';
}

void cuExtractVcharFunc(uint8_t kind, uint8_t *verb, const uint8_t *field, uint8_t *varArea,
                        wchar_t *dest, uint32_t destSize, Sess_o *session, uint8_t unicode,
                        cliType_t clientType, const char *name, const char *file, int line) {
    checkedField(verb, field, varArea, name, "cuExtractVcharFunc");
    uint32_t length = static_cast<uint32_t>(GetTwo(field + 2));
    // A tagged field is refused whatever its length; the short-tag test only adds a trace message.
    if (unicode == 1 && taggedKind(kind)) {
        if (length < sizeof cuUcsTag)
            TRACE(TR_UNICODE, "cuExtractVcharFunc: field %s shorter than its tag (%u bytes)\n",
                  name != nullptr ? name : "", length);
        TRACE(TR_UNICODE, "cuExtractVcharFunc: no tagged UCS-2 form on this platform\n");
        throw CU_RC_INVALID_FIELD;
    }
    // destSize counts wide characters here. Each character takes at least one byte, so the byte
    // length is a sufficient bound.
    if (destSize < length + 1)
        tooSmall("cuExtractVcharFunc", name, length, destSize, file, line);
    char *narrow = static_cast<char *>(VUD_MALLOC(length + 1));
    if (narrow == nullptr)
        throw CU_RC_NOMEM;
    try {
        cuExtractVcharFunc(kind, verb, field, varArea, narrow, length + 1, session, unicode,
                           clientType, name, file, line);
        narrowToWide(narrow, dest, destSize);
    } catch (int) {
        // The copy is freed on the way out, whether the extraction or the widening threw.
        VUD_FREE(narrow);
        throw;
    }
    VUD_FREE(narrow);
}

namespace {

// A converted private copy of the field (the caller frees it).
char *vsCopy(uint8_t kind, const uint8_t *verb, const uint8_t *field, const uint8_t *varArea,
             uint32_t destSize, int adminSignOnValue, uint8_t serverCharSet, const char *name,
             const char *file, int line) {
    // The field is checked before its offset and length are used, and the size before anything is
    // allocated, so these failures leave nothing to free.
    checkedField(verb, field, varArea, name, "vscuExtractVcharFunc");
    uint32_t offset = static_cast<uint32_t>(GetTwo(field));
    uint32_t length = static_cast<uint32_t>(GetTwo(field + 2));
    if (destSize < length + 1)
        tooSmall("vscuExtractVcharFunc", name, length, destSize, file, line);
    char *copy = static_cast<char *>(VUD_MALLOC(length + 1));
    if (copy == nullptr)
        throw CU_RC_NOMEM;
    memcpy(copy, varArea + offset, length);
    copy[length] = '\0';
    cvtCharSet(conversionFor(kind, serverCharSet, adminSignOnValue), CS_ASCII,
               reinterpret_cast<uint8_t *>(copy), length);
    return copy;
}

} // namespace

void vscuExtractVcharFunc(uint8_t kind, const uint8_t *verb, const uint8_t *field,
                          const uint8_t *varArea, char *dest, uint32_t destSize,
                          int adminSignOnValue, uint8_t serverCharSet, uint8_t, const char *name,
                          const char *file, int line) {
    char *copy = vsCopy(kind, verb, field, varArea, destSize, adminSignOnValue, serverCharSet, name,
                        file, line);
    // Fits because vsCopy has already compared the field's length plus terminator with destSize. A
    // zero byte within the field ends the text early.
    strcpy(dest, copy);
    VUD_FREE(copy);
}

void vscuExtractVcharFunc(uint8_t kind, const uint8_t *verb, const uint8_t *field,
                          const uint8_t *varArea, wchar_t *dest, uint32_t destSize,
                          int adminSignOnValue, uint8_t serverCharSet, uint8_t unicode,
                          const char *name, const char *file, int line) {
    if (unicode == 1 && taggedKind(kind)) {
        // Both outcomes throw the same code; the check adds the trace of an invalid descriptor.
        checkedField(verb, field, varArea, name, "vscuExtractVcharFunc");
        throw CU_RC_INVALID_FIELD;
    }
    char *copy = vsCopy(kind, verb, field, varArea, destSize, adminSignOnValue, serverCharSet, name,
                        file, line);
    try {
        narrowToWide(copy, dest, destSize);
    } catch (int) {
        VUD_FREE(copy);
        throw;
    }
    VUD_FREE(copy);
}

uint32_t cuVchar2MemFunc(const uint8_t *verb, const uint8_t *field, const uint8_t *varArea,
                         uint8_t *dest, uint32_t destSize, const char *name, const char *file,
                         int line) {
    uint32_t length = static_cast<uint32_t>(GetTwo(field + 2));
    // An empty field returns before the check, so its offset does not matter.
    if (dest == nullptr || length == 0)
        return 0;
    checkedField(verb, field, varArea, name, "cuVchar2MemFunc");
    if (destSize < length)
        tooSmall("cuVchar2MemFunc", name, length, destSize, file, line);
    // Raw bytes: neither a conversion nor a terminator, and the returned length is the only end
    // mark.
    memcpy(dest, varArea + GetTwo(field), length);
    return length;
}

namespace {

// The UCS-2 field as wide characters (count + 1, zero-terminated; the caller
// frees them).
wchar_t *ucsWide(const uint8_t *verb, const uint8_t *field, const uint8_t *varArea,
                 uint32_t destSize, const char *name, const char *file, int line) {
    checkedField(verb, field, varArea, name, "cuExtractUCSFunc");
    uint32_t offset = static_cast<uint32_t>(GetTwo(field));
    // The descriptor counts bytes, two to a character; an odd last byte is dropped, so 7 bytes
    // give 3 characters.
    uint32_t count = static_cast<uint32_t>(GetTwo(field + 2)) / 2;
    if (destSize < count + 1)
        tooSmall("cuExtractUCSFunc", name, count, destSize, file, line);
    // The zeroed extra element serves as the terminator, as the loop fills only count elements.
    wchar_t *wide = static_cast<wchar_t *>(VUD_CALLOC(count + 1, sizeof(wchar_t)));
    if (wide == nullptr)
        throw CU_RC_NOMEM;
    const uint8_t *units = varArea + offset;
    for (uint32_t i = 0; i < count; i++)
        wide[i] = static_cast<wchar_t>((units[2 * i] << 8) | units[2 * i + 1]);
    return wide;
}

} // namespace

void cuExtractUCSFunc(const uint8_t *verb, const uint8_t *field, const uint8_t *varArea, char *dest,
                      uint32_t destSize, const char *name, const char *file, int line) {
    wchar_t *wide = ucsWide(verb, field, varArea, destSize, name, file, line);
    // The local form may need more bytes than there are characters.
    size_t need = wcstombs(nullptr, wide, 0);
    // Strictly less, because the measured size leaves out the terminator. ucsWide compared only
    // the number of characters, which is too small a bound for multibyte text.
    bool ok = need != static_cast<size_t>(-1) && need < destSize;
    if (ok)
        ok = psUcsToLocal(wide, dest, destSize) == 0;
    // Freed before the result is looked at, so the throw below leaks nothing.
    VUD_FREE(wide);
    if (!ok) {
        TRACE(TR_UNICODE, "cuExtractUCSFunc: field %s does not convert to the local form\n",
              name != nullptr ? name : "");
        throw CU_RC_INVALID_FIELD;
    }
}

void cuExtractUCSFunc(const uint8_t *verb, const uint8_t *field, const uint8_t *varArea,
                      wchar_t *dest, uint32_t destSize, const char *name, const char *file,
                      int line) {
    wchar_t *wide = ucsWide(verb, field, varArea, destSize, name, file, line);
    int rc = psUcsToLocal(wide, dest, destSize);
    VUD_FREE(wide);
    if (rc != 0)
        throw CU_RC_INVALID_FIELD;
}

// ---- Case, wildcards and paths -----------------------------------------------------------

void testAndUpperCase(char *c) {
    // toupper and tolower need a value in the unsigned char range; a negative char would be
    // undefined.
    int original = static_cast<unsigned char>(*c);
    int upper = toupper(original);
    // Only a letter that maps back to itself is replaced: 'a' becomes 'A' because 'A' lowers to
    // 'a' again. A character whose upper form does not lead back keeps its value.
    if (tolower(upper) == original)
        *c = static_cast<char>(upper);
}

namespace {

void upperSingleBytes(char *text) {
    // Puts mblen back into its initial shift state, so an earlier scan cannot affect this one.
    mblen(nullptr, 0);
    size_t rest = strlen(text);
    while (*text != '\0') {
        int n = mblen(text, rest);
        // An invalid sequence gives -1 and is handled as a single byte; setting n to 1 keeps the
        // loop moving forward.
        if (n <= 1) {
            testAndUpperCase(text);
            n = 1;
        }
        // A multibyte character is skipped whole, since one of its later bytes could look like a
        // lower-case letter.
        text += n;
        rest -= static_cast<size_t>(n);
    }
}

} // namespace

// Changes the text only for a file space known to ignore case: with no spec, a case-sensitive one
// or an API client it stays as given. vscuUpper has no such conditions.
void cuUpper(char *text, cliType_t clientType, const fileSpec_t *spec) {
    if (text == nullptr || clientType == ctCLAPI || spec == nullptr || spec->bIsFSCaseSensitive)
        return;
    upperSingleBytes(text);
}

void vscuUpper(char *text) {
    if (text != nullptr)
        upperSingleBytes(text);
}

void cuEncodePattern(char *text) {
    encodePattern(text);
}

void cuEncodePattern(wchar_t *text) {
    encodePattern(text);
}

// Undoes both the full and the selective encoding, since both use the same codes.
void cuDecode(char *text) {
    decodePattern(text);
}

void cuDecode(wchar_t *text) {
    decodePattern(text);
}

void cuSelectiveEncodePattern(char *text, int length) {
    selectiveEncode(text, length);
}

void cuSelectiveEncodePattern(wchar_t *text, int length) {
    selectiveEncode(text, length);
}

// Moves the delimiter from the front of the low-level name to the end of the high-level one:
// "/home" and "/a.txt" become "/home/" and "a.txt". The low-level text is not shifted, only the
// caller's pointer advances, so a pointer needed for freeing must be kept apart. hl needs room for
// one more character.
void cuInsertSlashHack(char *hl, char **llP, char delimiter, cliType_t clientType) {
    if (llP == nullptr || *llP == nullptr) {
        TRACE(TR_UNICODE, "ERROR: *llStrP == NULL in InsertSlashHack!\n");
        return;
    }
    // With an empty low-level name both parts stay unchanged.
    if (**llP == '\0') {
        TRACE(TR_UNICODE, "ERROR: **llStrP == NULL in InsertSlashHack!\n");
        return;
    }
    if (**llP == delimiter)
        (*llP)++;
    else
        TRACE(TR_UNICODE, "WARNING: InsertSlashHack missing dirDelimter, continuing...\n");
    size_t n = strlen(hl);
    // A delimiter already at the end is not doubled, except for an API client, where one is added
    // in any case.
    if (n == 0 || hl[n - 1] != delimiter || clientType == ctCLAPI) {
        hl[n] = delimiter;
        hl[n + 1] = '\0';
    }
}

void cuInsertSlashHack(char *hl, char **llP, char delimiter) {
    cuInsertSlashHack(hl, llP, delimiter, processClientType());
}

// Reverses cuInsertSlashHack: "/home/" and "a.txt" become "/home" and "/a.txt". If hl does not end
// in the delimiter, neither part is changed.
void cuExtractSlashHack(char *hl, char *ll, char delimiter, cliType_t clientType) {
    size_t n = strlen(hl);
    if (n == 0) {
        TRACE(TR_UNICODE, "ERROR: hl is empty in ExtractSlashHack!\n");
        return;
    }
    if (hl[n - 1] != delimiter)
        return;
    hl[n - 1] = '\0';
    // For an API client the delimiter is put in front even if one is there already, matching the
    // unconditional append on insertion.
    if (ll[0] != delimiter || clientType == ctCLAPI) {
        // Source and target overlap, hence memmove; the + 1 takes the terminator along. ll must
        // have room for one more character.
        memmove(ll + 1, ll, strlen(ll) + 1);
        ll[0] = delimiter;
    }
}

void cuExtractSlashHack(char *hl, char *ll, char delimiter) {
    cuExtractSlashHack(hl, ll, delimiter, processClientType());
}

int checkLengthPath(const char *hl, const char *ll, uint8_t unicode) {
    // With the unicode flag set no limit is applied here at all.
    if (unicode)
        return 0;
    size_t hlLength = hl != nullptr ? strlen(hl) : 0;
    size_t llLength = ll != nullptr ? strlen(ll) : 0;
    // The limits themselves are allowed: a low-level name of 512 bytes passes and one of 513 does
    // not. A missing part counts as length 0.
    if (hlLength > HL_NAME_MAX || llLength > LL_NAME_MAX) {
        TRACE(TR_FILEOPS, "checkLengthPath(): The filename '%s%s'  is too long (hl=%d ll=%d).\n",
              hl != nullptr ? hl : "", ll != nullptr ? ll : "", static_cast<int>(hlLength),
              static_cast<int>(llLength));
        return CU_RC_NAME_TOO_LONG;
    }
    return 0;
}

// dest has no size parameter; the longest names have 17 characters, so it needs at least 18 bytes.
char *cuObjTypeName(char *dest, uint8_t type) {
    static const struct {
        uint8_t code;
        const char *name;
    } names[] = {
        {1, "FILE"},
        {2, "DIRECTORY"},
        {4, "VIRT VOLUME"},
        {5, "NQR FILES+DIRS"},
        {6, "IMAGE"},
        {7, "BACKUPSET"},
        {8, "FILESPACE"},
        {9, "DELTA"},
        {10, "BASE"},
        {11, "GROUP LEADER"},
        {12, "GROUP MEMBER"},
        {13, "IMAGE BASE"},
        {14, "IMAGE DELTA"},
        {15, "IMAGE VOL EXTENTS"},
        {16, "IMAGE VOL DATA"},
        {17, "IMAGE OBF EXTENTS"},
        {18, "IMAGE OBF DATA"},
        {20, "GROUP BASE"},
        {21, "GROUP DIFF"},
        {22, "GROUP LIST"},
        {23, "LOCAL DATA CONT"},
        {252, "IMAGE MULTIPART"},
        {254, "WILDCARD"},
        {255, "QRY FILES+DIRS"},
    };
    // Stays in place for a code that is not in the table, such as 3 or 19.
    const char *name = "UNKNOWN";
    for (const auto &entry : names)
        if (entry.code == type)
            name = entry.name;
    strcpy(dest, name);
    return dest;
}

// Compares the whole byte, so 0x11 is UNKNOWN and not "fixed". The result is a constant string
// that the caller must not free.
const char *GetMediaClassName(uint8_t mediaClass) {
    switch (mediaClass) {
    case 0x10:
        return "fixed";
    case 0x20:
        return "library";
    case 0x30:
        return "network";
    case 0x40:
        return "shelf";
    case 0x50:
        return "offsite";
    case 0xF0:
        return "unavailable";
    default:
        return "UNKNOWN";
    }
}
