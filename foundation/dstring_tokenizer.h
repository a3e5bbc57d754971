// DStringTokenizer: splits a DString into tokens separated by any of a set of
// delimiter characters, optionally giving each delimiter as a token of its
// own.
//
// The tokenizer holds its own handle to the text's buffer and never edits
// it, so the caller may change its string while tokens are taken: the caller
// then gets a private copy and the tokenizer keeps reading the old text.
// Delimiters are compared by their first byte with the first byte of each
// character of the text: they must be single-byte characters.
#pragma once

#include "foundation/dstring.h"

class DStringTokenizer {
public:
    // With returnDelimiters 0 leading delimiters are skipped.
    DStringTokenizer(const DString &text, DString delimiters, int returnDelimiters);
    virtual ~DStringTokenizer();

    // The next token: a delimiter by itself when the cursor is on one (only
    // with returnDelimiters set), else the characters up to the next
    // delimiter or the end (with returnDelimiters 0 the delimiters that follow
    // are skipped too); an empty string at the end of the text.
    DString nextToken();
    // Tokens of the whole text from its beginning, taken or not.
    int countTokens();
    // 1 while the cursor is not at the end of the text.
    int hasMoreTokens();
    // 1 when the byte at position equals the first byte of a delimiter.
    int isDelim(const char *position);

private:
    void skipDelimiters();

    DString text;
    DString delimiters;
    int returnDelimiters;
    const char *cursor;
};
