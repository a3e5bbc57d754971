// Conversion of verb text between the client's forms and the wire forms:
// single-byte text between ASCII and the peer's EBCDIC, and wide text between
// the host's 32-bit wide characters and 16-bit UCS-2 units.
#pragma once

#include <cstdint>

// Character-set ids (session attribute 10, from the peer's identify
// response): ASCII, the client's own, and EBCDIC.  Any other id is treated
// like ASCII.
constexpr uint8_t CS_ASCII = 21;
constexpr uint8_t CS_EBCDIC = 22;

// Entry b is the EBCDIC byte for the ASCII byte b.  The 7-bit part follows
// EBCDIC code page 1047 except that line feed becomes new line (0x15); the
// upper half is the client's own assignment.
extern const unsigned char asciitoebcdic[256];
// Entry b is the ASCII byte for the EBCDIC byte b (both 0x15 and 0x25 give
// line feed).  The tables are not exact inverses.
extern const unsigned char ebcdictoascii[256];

// Before sending: with peer set CS_EBCDIC every one of the length bytes goes
// through asciitoebcdic; any other set changes nothing.
void Cvt2ServerCS(int peerCharSet, uint8_t *text, uint32_t length);

// After receiving: with code set CS_EBCDIC every byte except 24 and 25 (the
// encoded wildcards, which both tables leave as they are) goes through
// ebcdictoascii; any other code set changes nothing.
void Cvt2ClientCS(uint8_t codeSet, uint8_t *text, uint32_t length);

// The buffer holds 16-bit UCS-2 units, most significant byte first, ended by
// a zero unit.  They are replaced in place by the same text as a
// zero-terminated wide-character string; the buffer must have room for one
// wchar_t per unit, the terminator included.
void Cvt2PsUcs(wchar_t *buffer);

// The 16-bit form: the units up to the first zero unit are put into host
// order in place (their two bytes exchanged); the zero unit stays the
// terminator and nothing behind it changes.
void Cvt2PsUcs(uint16_t *units);

// Host wide text to wire UCS-2 over the start of the same buffer: every
// character, the terminator included, becomes one unit holding its low 16
// bits, most significant byte first.  work must hold one unit per character
// and the terminator.
void Cvt2NfUcs(wchar_t *text, uint16_t *work);
// The same with a work area from the guarded allocator; when none can be
// had the text stays unchanged.
void Cvt2NfUcs(wchar_t *text);

// Exchanges the two low bytes of every character up to the first zero
// character, in place.
void Cvt2LocalUcs(wchar_t *text);
