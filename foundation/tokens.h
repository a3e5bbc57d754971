// Small text primitives shared by the option, file-list and command readers:
// plain and quoted tokens, keyword abbreviations, wildcard matching, yes/no
// words, and showing a byte buffer as text or hex.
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

// Longest token GetQuotedToken returns, in bytes (wide: characters), without
// the terminator.
constexpr unsigned MAX_QUOTED_TOKEN = 1279;

// Return codes of GetQuotedToken.
constexpr int RC_QUOTE_ERROR = 177;
constexpr int RC_TOKEN_TOO_LONG = 937;

// utilParseToggle's answer for a word that is neither a yes nor a no word.
constexpr int TOGGLE_UNKNOWN = -9999;

// Skips white space and copies the next token up to white space or the end,
// at most size - 1 bytes (wide: characters) and never part of a multibyte
// character; out is terminated and the cursor left on the first character
// not copied.
void GetToken(char **cursor, char *out, unsigned size);
void GetToken(wchar_t **cursor, wchar_t *out, unsigned size);

// Reads the next token, which may be quoted with " or ': a token that starts
// with a quote is the text up to the same quote, which must be followed by
// white space or the end; elsewhere a quote right after "=" opens a value
// that may hold blanks, its quotes staying in the token.  0 with the token in
// out (which needs MAX_QUOTED_TOKEN + 1 units) and the cursor behind the
// character that ended the token; RC_TOKEN_TOO_LONG for a token longer than
// MAX_QUOTED_TOKEN, else RC_QUOTE_ERROR for a quoting error, out then empty
// and the cursor unchanged.
int GetQuotedToken(char **cursor, char *out);
int GetQuotedToken(wchar_t **cursor, wchar_t *out);

// 1 when word is a non-empty prefix of keyword at least minimum characters
// long; the comparison is exact (callers fold case first).
int Abbrev(const char *word, const char *keyword, int minimum);
int Abbrev(const wchar_t *word, const wchar_t *keyword, int minimum);

// 1 when the name matches the pattern, in which multi stands for any run of
// characters and single for one character; else 0, also when memory is
// short.  Lengths are in bytes of the multibyte texts; comparisons are on
// whole characters, through towupper when ignoreCase is set.
int Match(const char *name, unsigned nameLen, const char *pattern, unsigned patternLen, char multi,
          char single, int ignoreCase);

// yesValue for a yes word (YES, ON, TRUE, 1, ...), noValue for a no word
// (NO, OFF, FALSE, 0, ...), whatever their case; else TOGGLE_UNKNOWN.
int utilParseToggle(const char *word, int yesValue, int noValue);

// Render bytes in the given form: text forms show each printable byte and
// "." for any other; cfHex "%.2X" per byte; cfHexGroup adds a blank before
// every fourth byte and a newline after every eighth blank.  PrintStr gives
// -1 for a null stream, else 0; PrintStrToBuf terminates out and gives the
// number of characters written.  out needs 2 * length + 1 bytes, for
// cfHexGroup also (length - 1) / 4 + (length - 1) / 32 more.
int PrintStr(FILE *f, unsigned char *bytes, int length, CharForm form);
int PrintStrToBuf(char *out, unsigned char *bytes, int length, CharForm form);
