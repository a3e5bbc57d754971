// Formatting a message with its inserts: output buffers, the printf and
// structured bodies, and the text of a message with its inserts starred out.
#include "messages/message_format.h"

#include "foundation/guarded_memory.h"
#include "messages/trace.h"
#include "platform/platform_functions.h"

#include <climits>
#include <cstdio>
#include <cstring>
#include <string>

// Builds the finished text of a numbered message as multibyte or wide characters. nlVmessage takes
// nls_mutex, gets the parsed record, copies its prefix and hands the rest to nlOrderInsert, which
// picks the printf, structured or plain form by the first byte and appends to a growing buffer.
// The result is copied to a heap block before the mutex is released, because the record and
// insertArea belong to the shared message object. A buffer that runs out of memory is marked lost
// and refuses further text, so the failure only needs testing once at the end. nlapimsg reads the
// same records without arguments and puts a star where each insert would go.
static const char trSrcFile[] = __FILE_NAME__;

// ---------------------------------------------------------------------------
// Output buffers

nlsBuffer::nlsBuffer(int sizeKB) {
    if (sizeKB < INIT_SIZE_KB)
        sizeKB = INIT_SIZE_KB;
    // The block starts zeroed, so an empty buffer already reads as a terminated string in either
    // character type.
    block = static_cast<char *>(VUD_CALLOC(sizeKB, 1024));
    if (block)
        capacityKB = sizeKB;
    else
        lost = true;
}

nlsBuffer::~nlsBuffer() {
    if (block)
        VUD_FREE(block);
}

// needed is the total size in bytes that the block must have, terminator included, not the number
// of bytes to add. A call may move the block, so callers read the block pointer again afterwards.
bool nlsBuffer::checkBuffer(size_t needed) {
    if (lost)
        return false;
    if (static_cast<size_t>(capacityKB) * 1024 >= needed)
        return true;
    // Rounds up to whole steps: 5000 bytes give 5000 / 4096 + 1 = 2 steps of INC_SIZE_KB. The
    // result covers needed only while INC_SIZE_KB is at least 4; the memset below relies on this
    // too.
    size_t newKB = (needed / 4096 + 1) * INC_SIZE_KB;
    // Keeps the byte count within an int, which the cast to unsigned below relies on. A size of 0
    // leads into the same path as a failed allocation.
    if (newKB > static_cast<size_t>(INT_MAX) / 1024) {
        newKB = 0;
    }
    char *grown = newKB
                      ? static_cast<char *>(VUD_REALLOC(block, static_cast<unsigned>(newKB * 1024)))
                      : nullptr;
    if (!grown) {
        // Failure discards the text gathered so far, so no half-built message can be returned;
        // lost makes every later checkBuffer fail.
        VUD_FREE(block);
        block = nullptr;
        capacityKB = 0;
        length = 0;
        lost = true;
        return false;
    }
    // Clears only the added tail, which keeps the rule that bytes past the text are zero after
    // growth.
    memset(grown + static_cast<size_t>(capacityKB) * 1024, 0,
           newKB * 1024 - static_cast<size_t>(capacityKB) * 1024);
    block = grown;
    capacityKB = static_cast<int>(newKB);
    return true;
}

// Writes the bytes of one character to mb, without a terminator, and returns their count. An
// unconvertible character becomes a single '_', and the state is reset because it is unspecified
// after an encoding error.
size_t nlWideCharToMb(wchar_t c, mbstate_t *state, char *mb) {
    size_t k = wcrtomb(mb, c, state);
    if (k == static_cast<size_t>(-1)) {
        mb[0] = '_';
        k = 1;
        *state = mbstate_t{};
    }
    return k;
}

// The length of text, at most n characters when n is not 0.
static size_t boundedLength(const char *text, size_t n) {
    // An n of 0 means the whole string, so a caller with an empty slice of a longer text must skip
    // the call rather than pass 0.
    return n ? strnlen(text, n) : strlen(text);
}

static size_t boundedLength(const wchar_t *text, size_t n) {
    return n ? wcsnlen(text, n) : wcslen(text);
}

// Appends text that already has the buffer's character type. length counts characters of type Ch,
// hence the multiplication by its size in the check. Null text is accepted and adds nothing; -1
// means that the buffer is lost.
template <typename Ch> int nlsBuffer::appendSame(const Ch *text, size_t n) {
    if (!text)
        return 0;
    n = boundedLength(text, n);
    if (!checkBuffer((length + n + 1) * sizeof(Ch)))
        return -1;
    Ch *own = reinterpret_cast<Ch *>(block);
    std::char_traits<Ch>::copy(own + length, text, n);
    length += n;
    own[length] = Ch();
    return 0;
}

int nlsCharBuffer::addToBuffer(const char *text, size_t n) {
    return appendSame(text, n);
}

int nlsCharBuffer::addToBuffer(const wchar_t *text, size_t n) {
    if (!text)
        return 0;
    n = boundedLength(text, n);
    // Reserves four bytes per character, enough for UTF-8, so the check inside the loop normally
    // finds room. That check covers locales with longer sequences.
    if (!checkBuffer(length + 4 * n + 4))
        return -1;
    mbstate_t st{};
    for (size_t i = 0; i < n; i++) {
        char mb[MB_LEN_MAX];
        size_t k = nlWideCharToMb(text[i], &st, mb);
        if (!checkBuffer(length + k + 1))
            return -1;
        memcpy(block + length, mb, k);
        length += k;
    }
    block[length] = '\0';
    return 0;
}

int nlsWcharBuffer::addToBuffer(const wchar_t *text, size_t n) {
    return appendSame(text, n);
}

int nlsWcharBuffer::addToBuffer(const char *text, size_t n) {
    if (!text)
        return 0;
    n = boundedLength(text, n);
    // Each input byte yields at most one wide character, so this one check covers the whole loop
    // and w stays valid throughout. The 4 extra bytes hold the terminator.
    if (!checkBuffer((length + n) * sizeof(wchar_t) + 4))
        return -1;
    wchar_t *w = reinterpret_cast<wchar_t *>(block);
    mbstate_t st{};
    size_t i = 0;
    while (i < n) {
        wchar_t wc;
        size_t k = mbrtowc(&wc, text + i, n - i, &st);
        // The value -2 reports a sequence cut off by the end of the text. It is treated like an
        // invalid one: a single byte is taken and decoding restarts at the next.
        if (k == static_cast<size_t>(-1) || k == static_cast<size_t>(-2)) {
            // A byte that is no character of the locale stands for itself.
            wc = static_cast<unsigned char>(text[i]);
            k = 1;
            st = mbstate_t{};
        } else if (k == 0) {
            break;
        }
        w[length++] = wc;
        i += k;
    }
    w[length] = L'\0';
    return 0;
}

// Replaces each character that the locale cannot express with '_', keeping the length. Without
// this, one such character would make a "%ls" conversion in snprintf fail as a whole. The caller
// frees the copy with VUD_FREE; null comes back for null text or when memory is short.
wchar_t *scrubChars(const wchar_t *text) {
    if (!text)
        return nullptr;
    size_t n = wcslen(text);
    auto *copy =
        static_cast<wchar_t *>(VUD_MALLOC(static_cast<unsigned>((n + 1) * sizeof(wchar_t))));
    if (!copy)
        return nullptr;
    for (size_t i = 0; i < n; i++) {
        char mb[MB_LEN_MAX];
        mbstate_t st{};
        copy[i] = wcrtomb(mb, text[i], &st) == static_cast<size_t>(-1) ? L'_' : text[i];
    }
    copy[n] = L'\0';
    return copy;
}

// ---------------------------------------------------------------------------
// Structured bodies

bool nlsParseStructured(const char *body, size_t len, nlsStructured *s) {
    if (len < 6)
        return false;
    s->n = static_cast<unsigned char>(body[5]);
    if (6 + s->n > len)
        return false;
    s->order = reinterpret_cast<const unsigned char *>(body + 6);
    // order[k] names the descriptor that takes the k-th argument. Checking it here lets the
    // formatting code index desc and its insert arrays without further tests.
    for (unsigned k = 0; k < s->n; k++)
        if (s->order[k] >= s->n)
            return false;
    size_t p = 6 + s->n;
    for (unsigned i = 0; i < s->n; i++) {
        if (p + 2 > len)
            return false;
        s->desc[i].stars = static_cast<unsigned char>(body[p]);
        s->desc[i].type = static_cast<unsigned char>(body[p + 1]);
        s->desc[i].conv = body + p + 2;
        const void *nul = memchr(body + p + 2, 0, len - (p + 2));
        if (!nul)
            return false;
        p = static_cast<size_t>(static_cast<const char *>(nul) - body) + 1;
    }
    // Pieces; a body cut short leaves the missing pieces empty.
    for (unsigned i = 0; i <= s->n; i++) {
        if (p >= len) {
            s->piece[i] = "";
            continue;
        }
        s->piece[i] = body + p;
        const void *nul = memchr(body + p, 0, len - p);
        // The last piece may run to len without a zero of its own. Its readers treat it as a C
        // string and depend on the zero bytes that follow the text in an nlsMsg block.
        p = nul ? static_cast<size_t>(static_cast<const char *>(nul) - body) + 1 : len;
    }
    return true;
}

// Takes one insert's arguments off the list in printf order, first the star values and then the
// value itself. The list advances, so calls must follow the order array. An unknown descriptor
// takes nothing, since the size of its argument is not known.
nlsArg nlsFetchArg(const nlsDescriptor &d, va_list *args) {
    nlsArg a;
    a.type = d.type;
    a.stars = d.stars;
    if (d.stars > 2 || d.type > 3)
        return a;
    for (unsigned s = 0; s < d.stars; s++)
        a.star[s] = va_arg(*args, int);
    switch (d.type) {
    case 0:
        a.ptr = va_arg(*args, const void *);
        break;
    case 1:
    case 2:
        a.i32 = va_arg(*args, int32_t);
        break;
    default:
        a.i64 = va_arg(*args, long long);
        break;
    }
    a.usable = true;
    return a;
}

namespace {

enum LenMod { LM_NONE, LM_HH, LM_H, LM_L, LM_LL, LM_J, LM_Z, LM_T };

// One printf conversion as a descriptor holds it, e.g. "%-*ls" or "%lld".
struct Conversion {
    bool ok = false;
    bool left = false; // '-' as the second character
    unsigned starCount = 0;
    // Width and precision stay -1 when the conversion leaves them out or gives them as a star.
    int width = -1;
    int precision = -1;
    LenMod lm = LM_NONE;
    char letter = 0;
};

// Accepts a string only if it is exactly one integer, character or string conversion. The string
// later serves as an snprintf format with a fixed argument list, so "%s%s", "%n" or trailing text
// must leave ok false.
Conversion parseConversion(const char *c) {
    Conversion cv;
    if (!c || c[0] != '%')
        return cv;
    cv.left = c[1] == '-';
    size_t i = 1;
    // The test of c[i] is needed because strchr also finds the terminating zero, which would carry
    // the scan past the end.
    while (c[i] && strchr("-+ #0'", c[i]))
        i++;
    if (c[i] == '*') {
        cv.starCount++;
        i++;
    } else if (c[i] >= '0' && c[i] <= '9') {
        cv.width = 0;
        // The limit prevents integer overflow. "%1000000d" stops after six digits at 100000, and
        // the digit left over then fails the letter check, so the conversion is refused.
        while (c[i] >= '0' && c[i] <= '9' && cv.width < 100000)
            cv.width = cv.width * 10 + (c[i++] - '0');
    }
    if (c[i] == '.') {
        i++;
        if (c[i] == '*') {
            cv.starCount++;
            i++;
        } else {
            cv.precision = 0;
            while (c[i] >= '0' && c[i] <= '9' && cv.precision < 100000)
                cv.precision = cv.precision * 10 + (c[i++] - '0');
        }
    }
    if (c[i] == 'h' && c[i + 1] == 'h') {
        cv.lm = LM_HH;
        i += 2;
    } else if (c[i] == 'h') {
        cv.lm = LM_H;
        i++;
    } else if (c[i] == 'l' && c[i + 1] == 'l') {
        cv.lm = LM_LL;
        i += 2;
    } else if (c[i] == 'l') {
        cv.lm = LM_L;
        i++;
    } else if (c[i] == 'j' || c[i] == 'q' || c[i] == 'L') {
        cv.lm = LM_J;
        i++;
    } else if (c[i] == 'z') {
        cv.lm = LM_Z;
        i++;
    } else if (c[i] == 't') {
        cv.lm = LM_T;
        i++;
    }
    if (!c[i] || !strchr("diouxXcs", c[i]) || c[i + 1] != '\0')
        return cv;
    cv.letter = c[i];
    cv.ok = true;
    return cv;
}

// Passes the star values ahead of v. V must be the C type that conv names after default
// promotions, as snprintf cannot check it.
template <typename V>
int formatValue(char *out, size_t size, const char *conv, const nlsArg &a, V v) {
    switch (a.stars) {
    case 0:
        return snprintf(out, size, conv, v);
    case 1:
        return snprintf(out, size, conv, a.star[0], v);
    default:
        return snprintf(out, size, conv, a.star[0], a.star[1], v);
    }
}

// Formats one insert as multibyte text into out.  The value is passed in the
// C type that the conversion names, so that a catalogue conversion such as
// "%ld" for a 32-bit insert stays well defined; a conversion that does not
// fit its descriptor formats nothing.
void formatInsert(char *out, size_t size, const nlsDescriptor &d, const nlsArg &a) {
    if (size == 0)
        return;
    out[0] = '\0';
    if (!a.usable)
        return;
    Conversion cv = parseConversion(d.conv);
    // With differing star counts snprintf would read the wrong arguments, so the insert stays
    // empty.
    if (!cv.ok || cv.starCount != d.stars)
        return;
    if (a.type == 0) {
        if (cv.letter != 's')
            return;
        if (cv.lm == LM_L) {
            wchar_t *clean = scrubChars(static_cast<const wchar_t *>(a.ptr));
            formatValue(out, size, d.conv, a, static_cast<const wchar_t *>(clean));
            if (clean)
                VUD_FREE(clean);
        } else if (cv.lm == LM_NONE) {
            formatValue(out, size, d.conv, a, static_cast<const char *>(a.ptr));
        }
        return;
    }
    // An integer insert must not reach an 's' conversion, which would use the number as a pointer.
    if (cv.letter == 's')
        return;
    const bool isUnsigned = strchr("ouxX", cv.letter) != nullptr;
    // A 32-bit value is widened according to the conversion's signedness: -1 prints as ffffffff
    // with "%llx" and as -1 with "%lld".
    long long v = a.type == 3 ? a.i64
                              : (isUnsigned ? static_cast<long long>(static_cast<uint32_t>(a.i32))
                                            : static_cast<long long>(a.i32));
    if (cv.letter == 'c') {
        if (cv.lm == LM_L)
            formatValue(out, size, d.conv, a, static_cast<wint_t>(v));
        else if (cv.lm == LM_NONE)
            formatValue(out, size, d.conv, a, static_cast<int>(v));
        return;
    }
    switch (cv.lm) {
    case LM_NONE:
    case LM_H:
    case LM_HH:
        // The h and hh forms also take an int, because shorter integers are promoted in variable
        // arguments. A 64-bit insert keeps only its low 32 bits here.
        formatValue(out, size, d.conv, a, static_cast<int>(v));
        break;
    case LM_L:
        formatValue(out, size, d.conv, a, static_cast<long>(v));
        break;
    case LM_LL:
    case LM_J:
        formatValue(out, size, d.conv, a, v);
        break;
    case LM_Z:
        formatValue(out, size, d.conv, a, static_cast<size_t>(v));
        break;
    case LM_T:
        formatValue(out, size, d.conv, a, static_cast<ptrdiff_t>(v));
        break;
    }
}

// Places a wide string or character insert ("%ls", "%-*ls", "%lc") directly
// as wide text: the first star is the field width, the second the maximum
// number of characters; a longer string than the width is not cut.
bool placeWide(std::wstring *out, const nlsDescriptor &d, const nlsArg &a) {
    // False leaves *out unchanged and tells the caller to format the insert as multibyte text
    // instead.
    Conversion cv = parseConversion(d.conv);
    if (!a.usable || !cv.ok || cv.starCount != d.stars || cv.lm != LM_L)
        return false;
    std::wstring value;
    if (cv.letter == 's' && a.type == 0) {
        const wchar_t *w = static_cast<const wchar_t *>(a.ptr);
        value = w ? w : L"(null)";
    } else if (cv.letter == 'c' && (a.type == 1 || a.type == 2)) {
        value.assign(1, static_cast<wchar_t>(a.i32));
    } else {
        return false;
    }
    int width = cv.width;
    int maxChars = cv.precision;
    unsigned s = 0;
    // A star directly after "%" or "%-" is the width; the star that remains, if any, is the
    // maximum. In "%-10.*ls" the width 10 comes from the digits and star[0] is the maximum.
    if (d.conv[1] == '*' || (d.conv[1] == '-' && d.conv[2] == '*'))
        width = a.star[s++];
    if (s < d.stars)
        maxChars = a.star[s];
    // Cutting comes before padding. "abcdef" with width 8, maximum 3 and '-' becomes "abc"
    // followed by five spaces. A negative maximum cuts nothing.
    if (cv.letter == 's' && maxChars >= 0 && value.size() > static_cast<size_t>(maxChars))
        value.resize(static_cast<size_t>(maxChars));
    if (width > 0 && value.size() < static_cast<size_t>(width)) {
        std::wstring pad(static_cast<size_t>(width) - value.size(), L' ');
        value = cv.left ? value + pad : pad + value;
    }
    *out = value;
    return true;
}

// A text piece passes through a bounded copy and the code-page hook.
void appendPiece(nlsBuffer *buf, const char *piece) {
    if (!*piece)
        return;
    // The hook changes text in place, and piece points into the cached record, so it must work on
    // a copy. Pieces longer than 2303 bytes are cut.
    char copy[NLS_MAX_MSG_TEXT + 1];
    strncpy(copy, piece, NLS_MAX_MSG_TEXT);
    copy[NLS_MAX_MSG_TEXT] = '\0';
    psOEMToAnsi(copy);
    buf->addToBuffer(copy, 0);
}

// The printf form, formatted into a block of 4861 bytes.
void appendPrintf(nlsBuffer *buf, const char *format, va_list *args) {
    char *out = static_cast<char *>(VUD_MALLOC(NLS_MAX_OUT_TEXT + 1));
    if (!out)
        return;
    va_list ap;
    // Works on a copy of the list, so the caller's list is not advanced. Output beyond 4860 bytes
    // is cut by vsnprintf.
    va_copy(ap, *args);
    vsnprintf(out, NLS_MAX_OUT_TEXT + 1, format, ap);
    va_end(ap);
    buf->addToBuffer(out, 0);
    VUD_FREE(out);
}

void addInsert(nlsBuffer *buf, const char *insert) {
    if (insert)
        buf->addToBuffer(insert, 0);
}

void addInsert(nlsBuffer *buf, const std::wstring &insert) {
    if (!insert.empty())
        buf->addToBuffer(insert.c_str(), 0);
}

// A body into buf: the printf form, plain text, or the structured form, whose
// inserts fill formats (Insert inserts[256], by descriptor) before its pieces
// and inserts are added in turn.
template <typename Insert, typename Fill>
void orderBody(nlsBuffer *buf, const char *body, size_t bodyLen, va_list *args, Fill fill) {
    if (bodyLen > 0 && body[0] == 0x01) {
        appendPrintf(buf, body + 1, args);
    } else if (bodyLen > 0 && body[0] == 0x00) {
        nlsStructured s;
        if (nlsParseStructured(body, bodyLen, &s)) {
            // The count is one byte, so 256 entries suffice. Value-initialised entries are null or
            // empty, and addInsert skips them.
            Insert inserts[256]{};
            // All inserts are formatted before any text is added, because arguments arrive in the
            // sequence of order while the text needs them by descriptor. With order {1, 0} the
            // first argument belongs after piece 1 and the second after piece 0.
            fill(s, inserts);
            appendPiece(buf, s.piece[0]);
            for (unsigned i = 0; i < s.n; i++) {
                addInsert(buf, inserts[i]);
                appendPiece(buf, s.piece[i + 1]);
            }
        } else {
            TRACE(TR_NLS, "nlOrderInsert: malformed structured message body\n");
        }
    } else if (bodyLen > 0) {
        buf->addToBuffer(body, bodyLen);
    }
}

// The first n characters of text into out (outSize characters with the
// terminator); the number copied.
template <typename Ch> int copyOut(Ch *out, size_t outSize, const Ch *text, size_t n) {
    out[0] = Ch();
    if (!text)
        return 0;
    if (n >= outSize)
        n = outSize - 1;
    std::char_traits<Ch>::copy(out, text, n);
    out[n] = Ch();
    return static_cast<int>(n);
}

} // namespace

// Formats the inserts one after another into the object's insertArea, so the caller must hold
// nls_mutex until the body has been assembled.
int nlsObject_t::nlOrderInsert(nlsCharBuffer *buf, const char *body, size_t bodyLen,
                               va_list *args) {
    orderBody<const char *>(buf, body, bodyLen, args,
                            [&](const nlsStructured &s, const char **inserts) {
                                size_t used = 0;
                                for (unsigned k = 0; k < s.n; k++) {
                                    unsigned d = s.order[k];
                                    nlsArg a = nlsFetchArg(s.desc[d], args);
                                    char *place = insertArea + used;
                                    formatInsert(place, sizeof insertArea - used, s.desc[d], a);
                                    inserts[d] = place;
                                    used += strlen(place);
                                    // Steps over the terminator: "abc" at offset 0 puts the next
                                    // insert at offset 4. Once the area is full, used stays on the
                                    // last byte and later inserts become empty strings there.
                                    if (used < sizeof insertArea - 1)
                                        used++;
                                }
                            });
    TRACE(TR_NLS, "return from nlOrderInsert (char), msgLen %d:\n",
          static_cast<int>(buf->getMsgLen()));
    return static_cast<int>(buf->getMsgLen());
}

int nlsObject_t::nlOrderInsert(nlsWcharBuffer *buf, const char *body, size_t bodyLen,
                               va_list *args) {
    orderBody<std::wstring>(buf, body, bodyLen, args,
                            [&](const nlsStructured &s, std::wstring *inserts) {
                                char *mb = static_cast<char *>(VUD_MALLOC(NLS_MAX_MSG_TEXT + 1));
                                for (unsigned k = 0; k < s.n; k++) {
                                    unsigned d = s.order[k];
                                    // The arguments are fetched before any skip, so that the list
                                    // stays in step even when the insert cannot be formatted.
                                    nlsArg a = nlsFetchArg(s.desc[d], args);
                                    if (placeWide(&inserts[d], s.desc[d], a))
                                        continue;
                                    // Without the work block only the multibyte inserts are lost;
                                    // those that placeWide handles still appear.
                                    if (!mb)
                                        continue;
                                    formatInsert(mb, NLS_MAX_MSG_TEXT + 1, s.desc[d], a);
                                    // A fresh buffer converts each multibyte result to wide
                                    // characters, and inserts[d] keeps its own copy.
                                    nlsWcharBuffer one;
                                    one.addToBuffer(mb, 0);
                                    if (one.text())
                                        inserts[d] = one.text();
                                }
                                if (mb)
                                    VUD_FREE(mb);
                            });
    TRACE(TR_NLS, "return from nlOrderInsert(wchar), msgLen %d:\n",
          static_cast<int>(buf->getMsgLen()));
    return static_cast<int>(buf->getMsgLen());
}

int nlsObject_t::nlOrderInsert(char *out, size_t outSize, const char *body, size_t bodyLen,
                               va_list *args) {
    if (!out || outSize == 0)
        return 0;
    nlsCharBuffer buf;
    nlOrderInsert(&buf, body, bodyLen, args);
    return copyOut(out, outSize, buf.text(), buf.getMsgLen());
}

// outSize and the returned count are in wide characters, not bytes.
int nlsObject_t::nlOrderInsert(wchar_t *out, size_t outSize, const char *body, size_t bodyLen,
                               va_list *args) {
    if (!out || outSize == 0)
        return 0;
    nlsWcharBuffer buf;
    nlOrderInsert(&buf, body, bodyLen, args);
    return copyOut(out, outSize, buf.text(), buf.chars());
}

// ---------------------------------------------------------------------------
// Whole messages

static bool hasPrefix(const nlsMsg *rec) {
    return rec->severity >= NLS_SEV_K && rec->severity <= NLS_SEV_S;
}

template <typename Buffer>
static bool formatRecord(nlsObject_t *o, const nlsMsg *rec, Buffer *buf, va_list args) {
    const char *body = rec->text;
    size_t bodyLen = rec->textLen;
    if (hasPrefix(rec)) {
        // The prefix is copied as it stands and skipped, so that the byte selecting the body form
        // is the first one nlOrderInsert sees. The minimum guards against a text shorter than the
        // prefix.
        size_t p = bodyLen < NLS_PREFIX_LEN ? bodyLen : NLS_PREFIX_LEN;
        buf->addToBuffer(rec->text, p);
        body += p;
        bodyLen -= p;
    }
    va_list ap;
    // The copy also supplies a real va_list to point at: where va_list is an array type, the
    // parameter args has decayed to a pointer and &args would have the wrong type.
    va_copy(ap, args);
    o->nlOrderInsert(buf, body, bodyLen, &ap);
    va_end(ap);
    return !buf->failed() && buf->getBuffer();
}

// Returns a new heap string that the caller owns; *textOut receives the same pointer, so it must
// be freed only once. Null means that the mutex, the message or memory was not available. The
// severity is still reported if the message was found but could not be formatted.
char *nlsObject_t::nlVmessage(unsigned number, char **textOut, va_list args, int *sevOut) {
    char *result = nullptr;
    int sev = 0;
    if (nls_mutex && pkAcquireMutexNested(nls_mutex) == 0) {
        if (nlsMsg *rec = GetMsg(number)) {
            sev = rec->severity;
            nlsCharBuffer buf;
            if (formatRecord(this, rec, &buf, args)) {
                size_t n = buf.getMsgLen();
                // The block is zeroed and larger than the text, which supplies the terminator that
                // memcpy does not copy.
                result = static_cast<char *>(VUD_CALLOC(1, static_cast<unsigned>(n + 10)));
                if (result)
                    memcpy(result, buf.text(), n);
            }
        }
        pkReleaseMutexNested(nls_mutex);
    }
    if (textOut)
        *textOut = result;
    if (sevOut)
        *sevOut = sev;
    return result;
}

wchar_t *nlsObject_t::nlVmessage(unsigned number, wchar_t **textOut, va_list args, int *sevOut) {
    wchar_t *result = nullptr;
    int sev = 0;
    if (nls_mutex && pkAcquireMutexNested(nls_mutex) == 0) {
        if (nlsMsg *rec = GetMsg(number)) {
            sev = rec->severity;
            nlsWcharBuffer buf;
            if (formatRecord(this, rec, &buf, args)) {
                // Counts characters here, so the allocation multiplies by the character size while
                // wmemcpy takes n directly.
                size_t n = buf.chars();
                result = static_cast<wchar_t *>(
                    VUD_CALLOC(1, static_cast<unsigned>((n + 10) * sizeof(wchar_t))));
                if (result)
                    wmemcpy(result, buf.text(), n);
            }
        }
        pkReleaseMutexNested(nls_mutex);
    }
    if (textOut)
        *textOut = result;
    if (sevOut)
        *sevOut = sev;
    return result;
}

// Writes the message text with a star for each insert, for callers that have no arguments. out is
// written only when the message is found, so the caller should initialise it.
void nlapimsg(unsigned number, char *out, int english, size_t outSize) {
    if (!out || outSize == 0 || !nls_mutex || pkAcquireMutexNested(nls_mutex) != 0)
        return;
    nlsObject_t *o = &nlsGlobalObject;
    if (english)
        o->englishOnly = 1;
    nlsMsg *rec = o->GetMsg(number);
    if (rec) {
        std::string text;
        const char *body = rec->text;
        size_t bodyLen = rec->textLen;
        if (hasPrefix(rec)) {
            size_t p = bodyLen < NLS_PREFIX_LEN ? bodyLen : NLS_PREFIX_LEN;
            text.assign(rec->text, p);
            body += p;
            bodyLen -= p;
        }
        if (bodyLen > 0 && body[0] == 0x01) {
            // "File %-10s: 5%%" becomes "File *: 5%%": a whole conversion collapses into one star,
            // while a doubled percent sign stays doubled.
            for (size_t i = 1; i < bodyLen && body[i]; i++) {
                if (body[i] != '%') {
                    text += body[i];
                } else if (body[i + 1] == '%') {
                    text += "%%";
                    i++;
                } else {
                    size_t j = i + 1;
                    // Skips flags, width, precision and length modifiers up to the conversion
                    // letter. If the text ends first, i is set to bodyLen and the outer loop stops
                    // after the star.
                    while (j < bodyLen && body[j] && !strchr("cdeEfgGiopsuxX", body[j]))
                        j++;
                    text += '*';
                    i = j < bodyLen && body[j] ? j : bodyLen;
                }
            }
        } else if (bodyLen > 0 && body[0] == 0x00) {
            nlsStructured s;
            if (nlsParseStructured(body, bodyLen, &s)) {
                // The n + 1 pieces are joined by n stars, in text order, so the order array is not
                // needed. A malformed body leaves just the prefix.
                text += s.piece[0];
                for (unsigned i = 1; i <= s.n; i++) {
                    text += '*';
                    text += s.piece[i];
                }
            }
        } else {
            text.append(body, strnlen(body, bodyLen));
        }
        size_t n = text.size() < outSize ? text.size() : outSize - 1;
        memcpy(out, text.data(), n);
        out[n] = '\0';
    }
    pkReleaseMutexNested(nls_mutex);
}
