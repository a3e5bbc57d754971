// The field encoding that every verb builder and parser shares.
//
// A verb is its header (4 bytes for codes below 0x100, else 12), fixed fields
// at fixed offsets counted from the first byte of the verb, and from a fixed
// per-verb offset the variable area: the contents of the variable fields back
// to back.  Numbers are big-endian; a 64-bit number is two u32 fields, high
// word first.  A variable field is described in the fixed part by an
// nfVchar {u16 offset from the start of the variable area, u16 length}; an
// absent field has length 0.  Bytes of the fixed part that no field covers
// are sent as zero.
//
// Text fields carry a field kind that selects their character set; the
// encode_t of an insertion says how wildcards are encoded.  Extraction
// routines check every field against the verb's length and throw an int
// return code (136 for a field outside the verb or a destination too
// small, 102 for lack of memory) that the parser catches and returns:
//
//     try {
//         cuCheckVerbCode(verb, vc::OptQryResp);
//         ...
//     } catch (int rc) {
//         return rc;
//     }
#pragma once

#include <cstdint>

#include "messages/trace.h"

struct Sess_o;
struct fileSpec_t;

// Return codes of the field layer.
constexpr int CU_RC_NOMEM = 102;
constexpr int CU_RC_INVALID_FIELD = 136;
constexpr int CU_RC_NAME_TOO_LONG = 119;
constexpr int CU_RC_TOO_BIG = 109;
constexpr int CU_RC_BAD_LENGTH = 113; // a text or field of a length the verb cannot carry

// The nfVchar descriptor, in host form.
struct nfVchar {
    uint16_t offset;
    uint16_t length;
};

// Wildcard encoding of an inserted text.
enum encode_t {
    ENC_PATTERN = 0,   // every '*' becomes 0x18 and every '?' 0x19
    ENC_PLAIN = 1,     // no change
    ENC_SELECTIVE = 2, // only a trailing wildcard (see cuSelectiveEncodePattern)
};

// The encoded wildcards; never translated between character sets.
constexpr uint8_t CU_WILD_STAR = 0x18;
constexpr uint8_t CU_WILD_QUESTION = 0x19;

// Field kinds.
constexpr uint8_t KIND_FS_NAME = 0;
constexpr uint8_t KIND_HL_NAME = 1;
constexpr uint8_t KIND_LL_NAME = 2;
constexpr uint8_t KIND_DESCRIPTION = 3;
constexpr uint8_t KIND_OBJSET_FS_NAME = 5;
constexpr uint8_t KIND_NEW_HL_NAME = 6;
constexpr uint8_t KIND_NEW_LL_NAME = 7;
constexpr uint8_t KIND_OWNER = 8;
constexpr uint8_t KIND_PLAIN = 9;
constexpr uint8_t KIND_CLASS_NAME = 10;
constexpr uint8_t KIND_DELIMITER = 11;

// The kind table: bytes 24 to 47 hold the byte of kinds 0 to 23 (the first
// half is not used).  High nibble 0x10: the server's character set; 0x20 or
// 0x40: ASCII; 0x80: EBCDIC; low nibble 4: the tagged UCS-2 form.
extern const uint8_t UnicodeVerbSet[48];

// The 8-byte tag behind tagged UCS-2 text.
extern const uint8_t cuUcsTag[8];

// ---- Headers, codes and fixed fields ----------------------------------------------------

// Writes the header: the short one for codes below 0x100, else the extended
// one.
void cuSetVerbHeader(uint8_t *verb, uint32_t code, uint32_t length);
// 4 or 12.
uint32_t cuHeaderLength(uint32_t code);
// The code and total length a header names.
uint32_t cuGetVerbCode(const uint8_t *verb);
uint32_t cuGetVerbLength(const uint8_t *verb);

// Throws 136 unless the verb has the code and is at least minLength bytes
// long (by its header).
void cuCheckVerbCode(const uint8_t *verb, uint32_t code, uint32_t minLength = 0);

// Fixed fields of a received verb; each throws 136 when the field does not
// lie wholly inside the verb.
uint8_t cuGetU8(const uint8_t *verb, uint32_t offset);
uint16_t cuGetU16(const uint8_t *verb, uint32_t offset);
uint32_t cuGetU32(const uint8_t *verb, uint32_t offset);
// Two u32 fields, high word at offsetHi.
uint64_t cuGetU64(const uint8_t *verb, uint32_t offsetHi, uint32_t offsetLo);
// The nfVchar at offset, which must lie inside the verb and describe bytes
// that do too (varOffset is the verb's variable-area offset).
nfVchar cuGetVchar(const uint8_t *verb, uint32_t offset, uint32_t varOffset);
// The bytes an nfVchar names, checked as cuGetVchar does.
const uint8_t *cuGetVcharData(const uint8_t *verb, uint32_t offset, uint32_t varOffset,
                              uint16_t *length);

// Fixed fields of a verb being built.
void cuSetU64(uint8_t *verb, uint32_t offsetHi, uint32_t offsetLo, uint64_t value);
void cuSetVchar(uint8_t *verb, uint32_t offset, nfVchar field);

// ---- Building -----------------------------------------------------------------------------

// A verb under construction in a buffer of capacity bytes: the fixed part up
// to varOffset is cleared by cuBuildBegin, variable fields are appended at
// the running end, and cuBuildEnd writes the header.
struct cuVerbBuild_t {
    uint8_t *verb;
    uint32_t varOffset;
    uint32_t used; // bytes of the variable area so far
    uint32_t capacity;
};

void cuBuildBegin(cuVerbBuild_t *build, uint8_t *verb, uint32_t varOffset, uint32_t capacity);
// Appends bytes and writes their descriptor at fieldOffset (length 0: an
// absent field, descriptor {0, 0}).  109 when the field does not fit a
// descriptor or the buffer.
int cuBuildAddBin(cuVerbBuild_t *build, uint32_t fieldOffset, const void *data, uint32_t length);
// Appends a text through cuInsertVerb (the text is changed in place by the
// encoding); 109 when it would not fit.
int cuBuildAddText(cuVerbBuild_t *build, uint32_t fieldOffset, uint8_t kind, encode_t encoding,
                   char *text, Sess_o *session, cliType_t clientType);
// Writes the header; the verb's total length, or 0 (and no header) when a
// short-header verb is longer than 0xFFFF bytes.
uint32_t cuBuildEnd(cuVerbBuild_t *build, uint32_t code);

// ---- Character sets ----------------------------------------------------------------------

// The character set of the kind: the server's (session attribute 10), 21,
// 22 or 0.
uint8_t GetFieldCS(uint8_t kind, Sess_o *session);
// The character set a field of the kind is converted to when sent (and from
// when received).
uint8_t ConversionCheck(uint8_t kind, Sess_o *session, cliType_t clientType);
// Converts in place between 21 and 22, every byte except 0x18 and 0x19;
// equal sets change nothing; other pairs change nothing (trace only).
void cvtCharSet(uint8_t from, uint8_t to, uint8_t *bytes, uint32_t length);
// 0: object names never need a conversion of their own here.
int cuNeedObjNameCharConvert(Sess_o *session);

// ---- Text fields -------------------------------------------------------------------------

// Puts a text into the variable area at dest: encodes it in place, copies it
// there and converts it to the kind's character set; *outLength gets its
// byte count (0 for an empty text, which writes nothing).  An owner (kind 8)
// goes out as "*" while a proxy operation is in force.  The wide form
// converts to the local multibyte form (at most 2050 bytes; a text that does
// not convert goes out empty) unless the Unicode flag asks for the tagged
// form of a tagged kind, which this platform cannot make (sent empty).  The
// narrow form ignores the Unicode flag and the last int; in the wide form 1
// there passes the text through psCuUtConvertToHFS first.  Returns 0.
int cuInsertVerb(uint8_t kind, encode_t encoding, char *source, uint8_t *dest, uint32_t *outLength,
                 Sess_o *session, uint8_t unicode, cliType_t clientType, int flag);
int cuInsertVerb(uint8_t kind, encode_t encoding, wchar_t *source, uint8_t *dest,
                 uint32_t *outLength, Sess_o *session, uint8_t unicode, cliType_t clientType,
                 int convertHFS);
// The virtual-server forms: the value of session attribute 22, the server's
// character set and the Unicode flag stand in for the session; no owner
// substitution, and only pattern (0) or plain (any other) encoding.
int cuInsertVerb(uint8_t kind, encode_t encoding, char *source, uint8_t *dest, uint32_t *outLength,
                 int adminSignOn, uint8_t serverCharSet, uint8_t unicode);
int cuInsertVerb(uint8_t kind, encode_t encoding, wchar_t *source, uint8_t *dest,
                 uint32_t *outLength, int adminSignOn, uint8_t serverCharSet, uint8_t unicode);

// 1 when the field (its nfVchar as it stands in the verb) lies inside the
// verb whose variable area begins at varArea, else 0 (with a trace block).
int cuIsValidVcharFunc(const uint8_t *verb, const uint8_t *field, const uint8_t *varArea);

// Extracts a text field into dest (destSize characters with the
// terminator): validates it, converts its bytes in place in the verb to
// ASCII and copies them.  Throws 136 for an invalid field or a destination
// smaller than length + 1, 102 without memory (wide form).  Extract each
// field once per received verb: the conversion is done in place.
void cuExtractVcharFunc(uint8_t kind, uint8_t *verb, const uint8_t *field, uint8_t *varArea,
                        char *dest, uint32_t destSize, Sess_o *session, uint8_t unicode,
                        cliType_t clientType, const char *name, const char *file, int line);
void cuExtractVcharFunc(uint8_t kind, uint8_t *verb, const uint8_t *field, uint8_t *varArea,
                        wchar_t *dest, uint32_t destSize, Sess_o *session, uint8_t unicode,
                        cliType_t clientType, const char *name, const char *file, int line);
// The virtual-server forms convert a private copy; the verb stays as it is.
void vscuExtractVcharFunc(uint8_t kind, const uint8_t *verb, const uint8_t *field,
                          const uint8_t *varArea, char *dest, uint32_t destSize, int adminSignOn,
                          uint8_t serverCharSet, uint8_t unicode, const char *name,
                          const char *file, int line);
void vscuExtractVcharFunc(uint8_t kind, const uint8_t *verb, const uint8_t *field,
                          const uint8_t *varArea, wchar_t *dest, uint32_t destSize, int adminSignOn,
                          uint8_t serverCharSet, uint8_t unicode, const char *name,
                          const char *file, int line);
// Copies the field's bytes unchanged and returns their count; 0 without
// validating when dest is null or the field is empty.  Throws 136 for an
// invalid field or a destination smaller than the field.
uint32_t cuVchar2MemFunc(const uint8_t *verb, const uint8_t *field, const uint8_t *varArea,
                         uint8_t *dest, uint32_t destSize, const char *name, const char *file,
                         int line);
// Extracts a UCS-2 field (big-endian units, length in bytes) into local
// text; destSize counts characters with the terminator.  Throws 136 for an
// invalid field, a destination too small or a text that does not convert,
// 102 without memory.
void cuExtractUCSFunc(const uint8_t *verb, const uint8_t *field, const uint8_t *varArea, char *dest,
                      uint32_t destSize, const char *name, const char *file, int line);
void cuExtractUCSFunc(const uint8_t *verb, const uint8_t *field, const uint8_t *varArea,
                      wchar_t *dest, uint32_t destSize, const char *name, const char *file,
                      int line);

// The same with the caller's file and line filled in.
#define cuExtractVchar(kind, verb, field, varArea, dest, size, sess, uni, type, name)              \
    cuExtractVcharFunc(kind, verb, field, varArea, dest, size, sess, uni, type, name,              \
                       __FILE_NAME__, __LINE__)
#define cuVchar2Mem(verb, field, varArea, dest, size, name)                                        \
    cuVchar2MemFunc(verb, field, varArea, dest, size, name, __FILE_NAME__, __LINE__)
#define cuExtractUCS(verb, field, varArea, dest, size, name)                                       \
    cuExtractUCSFunc(verb, field, varArea, dest, size, name, __FILE_NAME__, __LINE__)

// ---- Case, wildcards and paths -----------------------------------------------------------

// Upper-cases one character in place when the change survives lower-casing
// back.
void testAndUpperCase(char *c);
// Upper-cases the single-byte characters of text (multibyte characters are
// stepped over), except for client type 4, without a file spec or
// for a case-sensitive one.
void cuUpper(char *text, cliType_t clientType, const fileSpec_t *spec);
// The same without conditions; null is accepted.
void vscuUpper(char *text);

// In place: '*' to 0x18 and '?' to 0x19; the decoding back.
void cuEncodePattern(char *text);
void cuEncodePattern(wchar_t *text);
void cuDecode(char *text);
void cuDecode(wchar_t *text);
// Encodes only a trailing wildcard: a last '*' that is the whole text or
// follows '/', else the '*' of a text (over 2 long) ending in "/*/".
void cuSelectiveEncodePattern(char *text, int length);
void cuSelectiveEncodePattern(wchar_t *text, int length);

// Before sending a path: the low-level name loses its leading delimiter and
// the high-level name gets a trailing one (always for client type 4, else
// when it is empty or does not end in one).  The high-level buffer needs
// room for one more character.  The three-argument forms take the client
// type from the process's option object.
void cuInsertSlashHack(char *hl, char **llP, char delimiter, cliType_t clientType);
void cuInsertSlashHack(char *hl, char **llP, char delimiter);
// After receiving: a trailing delimiter of the high-level name moves to the
// front of the low-level name (which gets one always for client type 4,
// else when it has none).  The low-level buffer needs room for one more
// character.
void cuExtractSlashHack(char *hl, char *ll, char delimiter, cliType_t clientType);
void cuExtractSlashHack(char *hl, char *ll, char delimiter);

// 119 when a high-level name is over 6000 bytes or a low-level name over
// 512 (not measured with the Unicode flag), else 0.
int checkLengthPath(const char *hl, const char *ll, uint8_t unicode);

// The object type's name ("FILE", ..., "UNKNOWN") copied to dest (at least
// 18 bytes); returns dest.
char *cuObjTypeName(char *dest, uint8_t type);
// The media class's name ("fixed", ..., "UNKNOWN").
const char *GetMediaClassName(uint8_t mediaClass);
