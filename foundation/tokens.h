// Tokens and byte rendering: splitting option and command lines into plain and
// quoted tokens, and showing a byte buffer as text or hex.
#pragma once

#include <cstdio>

// How PrintStr shows bytes.
enum CharForm {
    cfEBCDIC = 0,   // EBCDIC text, translated to ASCII
    cfASCII = 1,    // ASCII text
    cfHex = 2,      // two hex digits per byte
    cfHexGroup = 3, // hex in groups of 4 bytes, 32 bytes per line
    cfSBCS = 4      // single-byte text; hex when the bytes are no single-byte string
};

// Longest token GetQuotedToken returns, in bytes (without the terminator).
constexpr unsigned MAX_QUOTED_TOKEN = 1279;

// Skips white space and copies the next blank-delimited token (at most size - 1
// bytes) to out; the cursor is left on the first character not copied.
void GetToken(char **cursor, char *out, unsigned size);

// Reads the next token, which may be quoted. 0, 177 for a quoting error, 937
// for a token longer than MAX_QUOTED_TOKEN. out needs MAX_QUOTED_TOKEN + 1 bytes.
int GetQuotedToken(char **cursor, char *out);

// Render bytes in the given form to a stream or into a buffer.
int PrintStr(FILE *f, unsigned char *bytes, int length, CharForm form);
int PrintStrToBuf(char *out, unsigned char *bytes, int length, CharForm form);
