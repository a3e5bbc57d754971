// Conversion of received verb text into the client's forms: single-byte text
// from the peer's EBCDIC, and UCS-2 text from network byte order.
#pragma once

#include <cstdint>

// Character-set id of a peer that uses EBCDIC (session attribute 10).
constexpr uint8_t CS_EBCDIC = 22;

// Entry b is the ASCII byte for the EBCDIC byte b.
extern const unsigned char ebcdictoascii[256];

// Converts length bytes of received text in place to the client's code set:
// with code set CS_EBCDIC every byte except 24 and 25 (the wildcard control
// characters) goes through ebcdictoascii; any other code set changes nothing.
void Cvt2ClientCS(uint8_t codeSet, uint8_t *text, uint32_t length);

// The buffer holds 16-bit UCS-2 units, most significant byte first, ended by
// a zero unit.  They are replaced in place by the same text as a
// zero-terminated wide-character string; the buffer must have room for one
// wchar_t per unit, the terminator included.
void Cvt2PsUcs(wchar_t *buffer);
