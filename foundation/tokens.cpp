// Tokens, abbreviations, wildcard matching, yes/no words and byte rendering.
#include "foundation/tokens.h"

#include "foundation/guarded_memory.h"
#include "foundation/strings.h"
#include "options/console_input.h"
#include "session/code_set.h"

#include <cstdlib>
#include <cstring>
#include <cwctype>

namespace {

// Units of the character at p (never 0 before the terminator): a byte that
// starts no valid multibyte character counts as one.
unsigned charUnits(const char *p) {
    int n = CharSize(p);
    return n > 0 ? (unsigned)n : 1;
}
unsigned charUnits(const wchar_t *) {
    return 1;
}

// White space and quotes are single-byte characters; a byte inside a
// multibyte character is neither.
bool isWhiteAt(const char *p) {
    return CharSize(p) == 1 && IsSpace(*p);
}
bool isWhiteAt(const wchar_t *p) {
    return IsSpace(*p);
}
bool isQuoteAt(const char *p) {
    return (*p == '"' || *p == '\'') && CharSize(p) == 1;
}
bool isQuoteAt(const wchar_t *p) {
    return *p == L'"' || *p == L'\'';
}

// After a closing quote: the end of the text or white space.
template <typename C> bool endsToken(const C *p) {
    return *p == 0 || isWhiteAt(p);
}

template <typename C> C *skipWhite(C *p) {
    while (*p && isWhiteAt(p))
        p += charUnits(p);
    return p;
}

template <typename C> void getToken(C **cursor, C *out, unsigned size) {
    C *p = skipWhite(*cursor);
    unsigned n = 0;
    while (*p && !isWhiteAt(p)) {
        unsigned len = charUnits(p);
        if (size == 0 || n + len > size - 1)
            break;
        memcpy(out + n, p, len * sizeof(C));
        n += len;
        p += len;
    }
    if (size > 0)
        out[n] = 0;
    *cursor = p;
}

template <typename C> int getQuotedToken(C **cursor, C *out) {
    out[0] = 0;
    C *p = skipWhite(*cursor);
    C *start = p; // first unit of the token text
    C *end;       // one past its last unit
    C *next;      // where the next call starts
    bool quoteError = false;

    if (isQuoteAt(p)) {
        // A quoted token: the text between the quotes.
        C quote = *p;
        start = p + 1;
        C *q = start;
        while (*q && !(*q == quote && isQuoteAt(q)))
            q += charUnits(q);
        end = q;
        if (*q == 0) {
            quoteError = true;
            next = q;
        } else {
            quoteError = !endsToken(q + 1);
            next = q + 1;
        }
    } else {
        // A plain token, which may hold key="quoted value".
        C open = 0; // quote of the value being read, or 0
        C prev = 0; // the character before p, when single-unit
        while (*p) {
            unsigned len = charUnits(p);
            if (open) {
                if (*p == open && isQuoteAt(p)) {
                    if (!endsToken(p + 1))
                        quoteError = true;
                    open = 0;
                }
            } else {
                if (isWhiteAt(p))
                    break;
                if (isQuoteAt(p)) {
                    if (p[1] == 0)
                        quoteError = true; // a quote that ends the whole text
                    else if (prev == '=')
                        open = *p;
                }
            }
            prev = len == 1 ? *p : 0;
            p += len;
        }
        if (open)
            quoteError = true;
        end = p;
        next = *p ? p + charUnits(p) : p;
    }

    size_t length = (size_t)(end - start);
    if (length > MAX_QUOTED_TOKEN)
        return RC_TOKEN_TOO_LONG;
    if (quoteError)
        return RC_QUOTE_ERROR;
    memcpy(out, start, length * sizeof(C));
    out[length] = 0;
    *cursor = next;
    return 0;
}

template <typename C> int abbrev(const C *word, const C *keyword, int minimum) {
    if (word == nullptr || keyword == nullptr)
        return 0;
    unsigned length = StrLen(word);
    if (length == 0 || length > StrLen(keyword))
        return 0;
    unsigned compared = minimum > (int)length ? (unsigned)minimum : length;
    return StrnCmp(word, keyword, compared) == 0 ? 1 : 0;
}

// A byte text as wide characters in a buffer from vudCalloc; bytes that are
// not valid in the locale stand for themselves.  count receives the number
// of characters (the text ends at an embedded zero byte).
wchar_t *widen(const char *bytes, unsigned length, size_t *count) {
    char *narrow = static_cast<char *>(VUD_MALLOC(length + 1));
    if (narrow == nullptr)
        return nullptr;
    memcpy(narrow, bytes, length);
    narrow[length] = '\0';
    wchar_t *wide = static_cast<wchar_t *>(VUD_CALLOC((int)length + 1, sizeof(wchar_t)));
    if (wide != nullptr) {
        size_t n = mbstowcs(wide, narrow, length + 1);
        if (n == (size_t)-1) {
            n = strlen(narrow);
            for (size_t i = 0; i < n; i++)
                wide[i] = (wchar_t)(unsigned char)narrow[i];
            wide[n] = 0;
        }
        *count = n;
    }
    VUD_FREE(narrow);
    return wide;
}

wchar_t widenChar(char c) {
    wchar_t w;
    if (CharConv(&w, c) == 1)
        return w;
    return (wchar_t)(unsigned char)c;
}

// Wildcard matching on whole characters.  A run of multi counts as one; on
// a mismatch after a multi the match is taken up again one character further
// into the name, which finds a match whenever one exists, in time
// proportional to the product of the lengths.
bool matchWide(const wchar_t *name, size_t nameLen, const wchar_t *pat, size_t patLen,
               wchar_t multi, wchar_t single, bool ignoreCase) {
    size_t n = 0, p = 0;
    size_t resumePat = 0, resumeName = 0;
    bool haveMulti = false;
    while (n < nameLen) {
        if (p < patLen && pat[p] == multi) {
            while (p < patLen && pat[p] == multi)
                p++;
            if (p == patLen)
                return true;
            haveMulti = true;
            resumePat = p;
            resumeName = n;
            continue;
        }
        if (p < patLen) {
            wchar_t a = pat[p], b = name[n];
            if (ignoreCase) {
                a = (wchar_t)towupper((wint_t)a);
                b = (wchar_t)towupper((wint_t)b);
            }
            if (pat[p] == single || a == b) {
                p++;
                n++;
                continue;
            }
        }
        if (!haveMulti)
            return false;
        p = resumePat;
        n = ++resumeName;
    }
    while (p < patLen && pat[p] == multi)
        p++;
    return p == patLen;
}

// True when every byte is a character of its own in the locale; a zero byte
// is one.
bool isSingleByteText(const unsigned char *bytes, int length) {
    char *copy = static_cast<char *>(VUD_MALLOC((unsigned)length + 1));
    if (copy == nullptr)
        return false;
    for (int i = 0; i < length; i++)
        copy[i] = bytes[i] ? (char)bytes[i] : ' ';
    copy[length] = '\0';
    bool sbcs = length == 0 || IsSBCSStr(copy) == 1;
    VUD_FREE(copy);
    return sbcs;
}

// Renders the bytes; emit receives each piece of text and is told when a
// byte is done.
template <typename Emit, typename ByteDone>
void render(unsigned char *bytes, int length, CharForm form, Emit emit, ByteDone byteDone) {
    if (form == cfSBCS && !isSingleByteText(bytes, length))
        form = cfHex;
    char piece[4];
    int blanks = 0;
    for (int i = 0; i < length; i++) {
        if (form == cfHex || form == cfHexGroup) {
            if (form == cfHexGroup && i > 0 && i % 4 == 0) {
                emit(" ");
                if (++blanks % 8 == 0)
                    emit("\n");
            }
            snprintf(piece, sizeof piece, "%.2X", bytes[i]);
            emit(piece);
        } else {
            unsigned char c = form == cfEBCDIC ? ebcdictoascii[bytes[i]] : bytes[i];
            piece[0] = IsPrint((char)c) ? (char)c : '.';
            piece[1] = 0;
            emit(piece);
        }
        byteDone();
    }
}

const char yesWords[] = " YES YE Y YUP TRUE T ON YOUBETCHA OUI SI JA 1 COOL AFFIRMATIVE 10-4 WAY "
                        "EXCELLENT BODACIOUS SURE ";
const char noWords[] = " NO N NOPE FALSE F OFF OF NOWAYMAN NON NEIN 0 UNCOOL NEGATIVE BOGUS ";

} // namespace

void GetToken(char **cursor, char *out, unsigned size) {
    getToken(cursor, out, size);
}

void GetToken(wchar_t **cursor, wchar_t *out, unsigned size) {
    getToken(cursor, out, size);
}

int GetQuotedToken(char **cursor, char *out) {
    return getQuotedToken(cursor, out);
}

int GetQuotedToken(wchar_t **cursor, wchar_t *out) {
    return getQuotedToken(cursor, out);
}

int Abbrev(const char *word, const char *keyword, int minimum) {
    return abbrev(word, keyword, minimum);
}

int Abbrev(const wchar_t *word, const wchar_t *keyword, int minimum) {
    return abbrev(word, keyword, minimum);
}

int Match(const char *name, unsigned nameLen, const char *pattern, unsigned patternLen, char multi,
          char single, int ignoreCase) {
    size_t wideNameLen = 0, widePatLen = 0;
    wchar_t *wideName = widen(name, nameLen, &wideNameLen);
    wchar_t *widePat = wideName ? widen(pattern, patternLen, &widePatLen) : nullptr;
    int result = 0;
    if (wideName != nullptr && widePat != nullptr)
        result = matchWide(wideName, wideNameLen, widePat, widePatLen, widenChar(multi),
                           widenChar(single), ignoreCase != 0)
                     ? 1
                     : 0;
    if (widePat != nullptr)
        VUD_FREE(widePat);
    if (wideName != nullptr)
        VUD_FREE(wideName);
    return result;
}

int utilParseToggle(const char *word, int yesValue, int noValue) {
    // No word of either list is longer than this.
    char framed[32];
    unsigned length = StrLen(word);
    if (length == 0 || length > sizeof framed - 3)
        return TOGGLE_UNKNOWN;
    framed[0] = ' ';
    memcpy(framed + 1, word, length);
    framed[length + 1] = ' ';
    framed[length + 2] = '\0';
    if (StrUpper(framed) != 0)
        StrUpper7Bit(framed);
    if (StrStr(yesWords, framed) != nullptr)
        return yesValue;
    if (StrStr(noWords, framed) != nullptr)
        return noValue;
    return TOGGLE_UNKNOWN;
}

int PrintStr(FILE *f, unsigned char *bytes, int length, CharForm form) {
    if (f == nullptr)
        return -1;
    render(
        bytes, length, form, [f](const char *s) { fprintf(f, "%s", s); }, [] { SwitchProcess(0); });
    return 0;
}

int PrintStrToBuf(char *out, unsigned char *bytes, int length, CharForm form) {
    int n = 0;
    out[0] = 0;
    render(
        bytes, length, form, [out, &n](const char *s) { n += sprintf(out + n, "%s", s); }, [] {});
    return n;
}
