/*
 * Moves a cursor through the text and cuts it into tokens at delimiters, stepping with CharAdv.
 * When delimiters are not returned, the constructor and nextToken both leave the cursor past them,
 * so hasMoreTokens need only look for the terminator. With "," as delimiter, "a,,b" gives a and b,
 * or a, comma, comma and b when delimiters are returned.
 */
#include "foundation/dstring_tokenizer.h"

#include <cstring>

#include "foundation/strings.h"

DStringTokenizer::DStringTokenizer(const DString &textIn, DString delims, int returnDelims)
    : text(textIn), delimiters(delims), returnDelimiters(returnDelims), cursor(text.getAsString()) {
    if (!returnDelimiters)
        skipDelimiters();
}

DStringTokenizer::~DStringTokenizer() = default;

int DStringTokenizer::isDelim(const char *position) {
    // The terminator is no delimiter, which stops skipDelimiters at the end of the text.
    if (*position == '\0')
        return 0;
    for (const char *d = delimiters.getAsString(); *d != '\0'; d = CharAdv(d))
        if (*d == *position)
            return 1;
    return 0;
}

void DStringTokenizer::skipDelimiters() {
    while (isDelim(cursor))
        cursor = CharAdv(cursor);
}

DString DStringTokenizer::nextToken() {
    if (*cursor == '\0')
        return DString();
    const char *start = cursor;
    int chars = 0;
    if (isDelim(cursor)) {
        cursor = CharAdv(cursor);
        chars = 1;
    } else {
        while (*cursor != '\0' && !isDelim(cursor)) {
            cursor = CharAdv(cursor);
            ++chars;
        }
        if (!returnDelimiters)
            skipDelimiters();
    }
    // The token ends where the scan stopped, before any skipped delimiters.
    const char *end = start;
    for (int i = 0; i < chars; ++i)
        end = CharAdv(end);
    return DString(new DSharedBuffer(start, static_cast<int>(end - start), chars));
}

int DStringTokenizer::countTokens() {
    // A second tokenizer does the counting, so this one's cursor does not move.
    DStringTokenizer fresh(text, delimiters, returnDelimiters);
    int count = 0;
    while (fresh.hasMoreTokens()) {
        fresh.nextToken();
        ++count;
    }
    return count;
}

int DStringTokenizer::hasMoreTokens() {
    return *cursor != '\0' ? 1 : 0;
}
