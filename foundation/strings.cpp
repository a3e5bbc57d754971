// Character and string functions over char (multibyte) and wchar_t text.
//
// The multibyte-aware functions walk the char text one character at a time
// with mbrtowc, so that their positions are byte offsets of whole characters
// and no length limit applies.  Temporary conversions use a stack buffer of
// 2304 units and the guarded allocator beyond that.
#include "foundation/strings.h"

#include <cerrno>
#include <climits>
#include <clocale>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <cwctype>
#include <cctype>

#include "foundation/guarded_memory.h"
#include "messages/locale.h"

namespace {

constexpr unsigned kStackUnits = 2304;

// Error of StrrChr when the text is not valid in the locale.
constexpr int kErrNotConvertible = 207;

// A converted text: on the stack when short, from the guarded allocator
// otherwise.
template <typename T> class TempText {
public:
    TempText() = default;
    // Copying is barred because data_ may point into this object's own local_ and the destructor
    // frees heap_: a copy would use the source's buffer or free the block twice.
    TempText(const TempText &) = delete;
    TempText &operator=(const TempText &) = delete;
    ~TempText() {
        if (heap_ != nullptr)
            VUD_FREE(heap_);
    }

    // Room for units units (terminator included); null on no memory.
    T *reserve(size_t units) {
        // units counts the terminator, so a text of 2303 units still fits local_ and one of 2304
        // goes to the heap. Call reserve once per object: a second large request would overwrite
        // heap_ and lose the first block.
        if (units <= kStackUnits) {
            data_ = local_;
        } else {
            // Dividing the limit instead of multiplying units keeps the test itself from wrapping.
            if (units > (UINT_MAX - VUD_GUARD_OVERHEAD) / sizeof(T))
                return nullptr;
            heap_ = static_cast<T *>(VUD_MALLOC(static_cast<unsigned>(units * sizeof(T))));
            data_ = heap_;
        }
        return data_;
    }
    T *get() const { return data_; }

    size_t len = 0;

private:
    T local_[kStackUnits];
    T *heap_ = nullptr;
    T *data_ = nullptr;
};

// Allocates room for units + 1 elements of size unitSize with vudMalloc;
// null when that cannot be represented or there is no memory.
void *allocText(size_t units, size_t unitSize) {
    // The test is >= because one more unit is added for the terminator: units + 1 may at most
    // equal the quotient.
    if (units >= (UINT_MAX - VUD_GUARD_OVERHEAD) / unitSize)
        return nullptr;
    return VUD_MALLOC(static_cast<unsigned>((units + 1) * unitSize));
}

// Length of the wide conversion of src, or SIZE_MAX when it is not valid.
size_t wideLength(const char *src) {
    mbstate_t st{};
    const char *s = src;
    return mbsrtowcs(nullptr, &s, 0, &st);
}

// Byte length of the multibyte conversion of src, or SIZE_MAX.
size_t mbLength(const wchar_t *src) {
    mbstate_t st{};
    const wchar_t *s = src;
    return wcsrtombs(nullptr, &s, 0, &st);
}

// Converts in two passes, first counting and validating, then writing n + 1 units so that the
// terminator is stored too. Returns false both for invalid text and for no memory. The result
// lives only as long as out.
bool toWide(const char *src, TempText<wchar_t> &out) {
    size_t n = wideLength(src);
    if (n == static_cast<size_t>(-1) || out.reserve(n + 1) == nullptr)
        return false;
    mbstate_t st{};
    const char *s = src;
    mbsrtowcs(out.get(), &s, n + 1, &st);
    out.len = n;
    return true;
}

// The counterpart of toWide. Here n is in bytes, so one wide character may take several units.
bool toMb(const wchar_t *src, TempText<char> &out) {
    size_t n = mbLength(src);
    if (n == static_cast<size_t>(-1) || out.reserve(n + 1) == nullptr)
        return false;
    mbstate_t st{};
    const wchar_t *s = src;
    wcsrtombs(out.get(), &s, n + 1, &st);
    out.len = n;
    return true;
}

// The bytes from p that a decoder may look at: at most one character's worth,
// never past the terminator.
size_t avail(const char *p) {
    // The extra 1 brings the terminator into view. At the end of the text the decoder then gets
    // one byte, '\0', and returns 0; with a count of 0 it would report an incomplete character
    // instead.
    return strnlen(p, MB_CUR_MAX) + 1;
}

// Steps through a char text one multibyte character at a time.
class MbWalker {
public:
    explicit MbWalker(const char *text) : p_(text) {}

    // Decodes the character at the current position without moving: its
    // byte length, 0 at the terminator, -1 when the bytes are not valid.
    int peek(wchar_t *wc) {
        mbstate_t st = st_;
        size_t n = mbrtowc(wc, p_, avail(p_), &st);
        if (n == static_cast<size_t>(-1) || n == static_cast<size_t>(-2))
            return -1;
        return static_cast<int>(n);
    }
    // bytes must be the positive result of the last peek. The character is decoded again just to
    // carry st_ forward, which matters in encodings with shift states.
    void advance(int bytes) {
        wchar_t wc;
        mbrtowc(&wc, p_, static_cast<size_t>(bytes), &st_);
        p_ += bytes;
    }
    const char *pos() const { return p_; }

private:
    const char *p_;
    mbstate_t st_{};
};

// The wide character that the byte c stands for when it is a complete
// character by itself; false when it is not (a lead or trail byte).
bool byteAsChar(int c, wchar_t *wc) {
    // In a UTF-8 locale 0x41 gives n = 1 and is accepted, while the lead byte 0xC3 is reported as
    // incomplete and refused. A zero byte gives n = 0 and counts as the character L'\0'.
    char b = static_cast<char>(c);
    mbstate_t st{};
    size_t n = mbrtowc(wc, &b, 1, &st);
    return n == 1 || n == 0;
}

// A character source for the case-insensitive compare.  Invalid bytes of a
// char text stand for values above the Unicode range, one per byte, so they
// equal only themselves and sort after every character.
constexpr wint_t kInvalidByteBase = 0x110000;

class WideSource {
public:
    explicit WideSource(const wchar_t *p) : p_(p) {}
    wint_t next() { return *p_ ? static_cast<wint_t>(*p_++) : 0; }

private:
    const wchar_t *p_;
};

class MbSource {
public:
    explicit MbSource(const char *p) : p_(p) {}
    wint_t next() {
        wchar_t wc;
        size_t n = mbrtowc(&wc, p_, avail(p_), &st_);
        if (n == 0)
            return 0;
        if (n == static_cast<size_t>(-1) || n == static_cast<size_t>(-2)) {
            // The state is unspecified after a failed decode, so it is cleared before the next
            // byte is tried as the start of a character. A byte 0xFF comes back as 0x110000 + 0xFF
            // = 0x1100FF.
            st_ = mbstate_t{};
            return kInvalidByteBase + static_cast<unsigned char>(*p_++);
        }
        p_ += n;
        return static_cast<wint_t>(wc);
    }

private:
    const char *p_;
    mbstate_t st_{};
};

wint_t upperOf(wint_t c) {
    return c >= kInvalidByteBase ? c : towupper(c);
}

// Takes one character from each source per round and folds both to upper case; n counts
// characters, not bytes, and 0 means no limit. "ab" against "ABC" matches for two rounds, then
// finds a at its end and returns -1; with n = 2 the loop ends after those rounds and returns 0.
template <typename A, typename B> int caseCompare(A a, B b, unsigned n) {
    for (unsigned i = 0; n == 0 || i < n; ++i) {
        wint_t ca = a.next();
        wint_t cb = b.next();
        if (ca == 0)
            return cb == 0 ? 0 : -1;
        if (cb == 0)
            return 1;
        wint_t ua = upperOf(ca);
        wint_t ub = upperOf(cb);
        if (ua != ub)
            return static_cast<int>(ua) - static_cast<int>(ub);
    }
    return 0;
}

// The null rules shared by the compare functions: true when they decide.
template <typename A, typename B> bool nullOrder(const A *a, const B *b, int *result) {
    // Testing b first settles two cases at once: both null is equal, and only b null puts a after
    // it.
    if (b == nullptr) {
        *result = a != nullptr ? 1 : 0;
        return true;
    }
    if (a == nullptr) {
        *result = -1;
        return true;
    }
    return false;
}

// Walks text and stops at the first character for which stop(wc) is true:
// that character's position, the terminator when none, or null when the
// text is not valid.  When last is set, the last such position instead
// (null when none).
template <typename Pred> const char *mbFind(const char *text, Pred stop, bool last) {
    // Validating the whole text first means that an invalid byte gives null even if a match comes
    // before it, and that in the loop below n <= 0 can only be the terminator.
    if (wideLength(text) == static_cast<size_t>(-1))
        return nullptr;
    MbWalker w(text);
    const char *found = nullptr;
    for (;;) {
        wchar_t wc;
        int n = w.peek(&wc);
        if (n <= 0)
            return last ? found : w.pos();
        // stop never sees the terminator, so a predicate need not handle L'\0'. With last set the
        // walk goes on to the end, each match replacing the one before.
        if (stop(wc)) {
            if (!last)
                return w.pos();
            found = w.pos();
        }
        w.advance(n);
    }
}

// Position in bytes where a multibyte text's first cut characters end,
// never inside a character.
size_t mbCutPoint(const char *text, size_t limit) {
    // In a UTF-8 locale, 'a' followed by a two-byte character gives 1 for limit 2: 'a' brings used
    // to 1, and the next character would make it 3.
    MbWalker w(text);
    size_t used = 0;
    for (;;) {
        wchar_t wc;
        int n = w.peek(&wc);
        if (n <= 0 || used + static_cast<size_t>(n) > limit)
            return used;
        used += static_cast<size_t>(n);
        w.advance(n);
    }
}

// Process-wide state of the char tokenizer: where the next search starts,
// null when the text is used up.
char *tokNext = nullptr;
// Saved position of the wide tokenizer.
wchar_t *tokWideSave = nullptr;

} // namespace

// ---- Lengths -------------------------------------------------------------

unsigned StrLen(const char *text) {
    // Null counts as an empty text here, whereas StrLenInByte and StrLenInChar need a real
    // pointer.
    return text ? static_cast<unsigned>(strlen(text)) : 0;
}
unsigned StrLen(const wchar_t *text) {
    return text ? static_cast<unsigned>(wcslen(text)) : 0;
}
unsigned StrLenInByte(const char *text) {
    return static_cast<unsigned>(strlen(text));
}
unsigned StrLenInByte(const wchar_t *text) {
    return static_cast<unsigned>(wcslen(text) * sizeof(wchar_t));
}

unsigned StrLenInChar(const char *text) {
    unsigned count = 0;
    mbstate_t st{};
    for (const char *p = text; *p;) {
        size_t n = mbrlen(p, avail(p), &st);
        // An invalid byte counts as one character and the state starts afresh, so each round moves
        // at least one byte. In UTF-8 the bytes C3 A9 FF count as 2.
        if (n == static_cast<size_t>(-1) || n == static_cast<size_t>(-2) || n == 0) {
            st = mbstate_t{};
            n = 1;
        }
        p += n;
        ++count;
    }
    return count;
}
unsigned StrLenInChar(const wchar_t *text) {
    return static_cast<unsigned>(wcslen(text));
}

// ---- Copy and append -----------------------------------------------------

char *StrCpy(char *out, const char *src) {
    return src ? strcpy(out, src) : nullptr;
}
wchar_t *StrCpy(wchar_t *out, const wchar_t *src) {
    return src ? wcscpy(out, src) : nullptr;
}

// Measures first, so that out is left empty rather than half written when src is not convertible
// or takes more than STR_CONV_MAX bytes. That limit excludes the terminator, so out may need one
// byte more. A null src leaves out untouched.
char *StrCpy(char *out, const wchar_t *src) {
    if (src == nullptr)
        return nullptr;
    size_t n = mbLength(src);
    if (n == static_cast<size_t>(-1) || n > STR_CONV_MAX) {
        out[0] = '\0';
        return nullptr;
    }
    mbstate_t st{};
    // wcsrtombs sets src to null once the terminator is stored; src is this function's own
    // parameter, so the caller's pointer is unaffected.
    wcsrtombs(out, &src, n + 1, &st);
    return out;
}

wchar_t *StrCpy(wchar_t *out, const char *src) {
    if (src == nullptr)
        return nullptr;
    size_t n = wideLength(src);
    if (n == static_cast<size_t>(-1) || n > STR_CONV_MAX) {
        out[0] = L'\0';
        return nullptr;
    }
    mbstate_t st{};
    mbsrtowcs(out, &src, n + 1, &st);
    return out;
}

char *StrnCpy(char *out, const char *src, unsigned n) {
    return src ? strncpy(out, src, n) : nullptr;
}
wchar_t *StrnCpy(wchar_t *out, const wchar_t *src, unsigned n) {
    return src ? wcsncpy(out, src, n) : nullptr;
}

char *StrnCpy(char *out, const wchar_t *src, unsigned n) {
    if (src == nullptr)
        return nullptr;
    mbstate_t st{};
    // n limits the bytes written, and only whole characters are stored. When the text with its
    // terminator does not fit in n bytes, out gets no terminator; unlike with strncpy, space left
    // over is not zeroed.
    if (wcsrtombs(out, &src, n, &st) == static_cast<size_t>(-1)) {
        if (n > 0)
            out[0] = '\0';
        return nullptr;
    }
    return out;
}

wchar_t *StrnCpy(wchar_t *out, const char *src, unsigned n) {
    if (src == nullptr)
        return nullptr;
    TempText<wchar_t> wide;
    if (!toWide(src, wide)) {
        if (n > 0)
            out[0] = L'\0';
        return nullptr;
    }
    return wcsncpy(out, wide.get(), n);
}

char *StrCat(char *dest, const char *src) {
    return strcat(dest, src);
}
wchar_t *StrCat(wchar_t *dest, const wchar_t *src) {
    return wcscat(dest, src);
}

// The text is converted in full before dest is touched, so on failure dest keeps its old content.
// dest needs room for its own text, the converted bytes and the terminator.
char *StrCat(char *dest, const wchar_t *src) {
    TempText<char> mb;
    if (!toMb(src, mb))
        return nullptr;
    return strcat(dest, mb.get());
}

wchar_t *StrCat(wchar_t *dest, const char *src) {
    TempText<wchar_t> wide;
    if (!toWide(src, wide))
        return nullptr;
    return wcscat(dest, wide.get());
}

char *StrnCat(char *dest, const char *src, unsigned n) {
    return strncat(dest, src, n);
}
wchar_t *StrnCat(wchar_t *dest, const wchar_t *src, unsigned n) {
    return wcsncat(dest, src, n);
}

char *StrnCat(char *dest, const wchar_t *src, unsigned n) {
    TempText<char> mb;
    if (!toMb(src, mb))
        return nullptr;
    // Append whole characters only, so that dest stays valid text.
    return strncat(dest, mb.get(), mbCutPoint(mb.get(), n));
}

// n counts wide characters after conversion, not bytes of src.
wchar_t *StrnCat(wchar_t *dest, const char *src, unsigned n) {
    TempText<wchar_t> wide;
    if (!toWide(src, wide))
        return nullptr;
    return wcsncat(dest, wide.get(), n);
}

// The copy belongs to the caller and comes from VUD_MALLOC, so it can later be passed to StrApp as
// first. Null means a null src or no memory.
char *StrDup(const char *src) {
    if (src == nullptr)
        return nullptr;
    size_t n = strlen(src);
    char *copy = static_cast<char *>(allocText(n, 1));
    if (copy != nullptr)
        memcpy(copy, src, n + 1);
    return copy;
}

wchar_t *StrDup(const wchar_t *src) {
    if (src == nullptr)
        return nullptr;
    size_t n = wcslen(src);
    wchar_t *copy = static_cast<wchar_t *>(allocText(n, sizeof(wchar_t)));
    if (copy != nullptr)
        wmemcpy(copy, src, n + 1);
    return copy;
}

// The unnamed first parameter is never read; its type only selects this overload. Null also covers
// text that the locale cannot hold.
char *StrDup(char *, const wchar_t *src) {
    if (src == nullptr)
        return nullptr;
    size_t n = mbLength(src);
    if (n == static_cast<size_t>(-1))
        return nullptr;
    char *copy = static_cast<char *>(allocText(n, 1));
    if (copy != nullptr) {
        mbstate_t st{};
        wcsrtombs(copy, &src, n + 1, &st);
    }
    return copy;
}

wchar_t *StrDup(wchar_t *, const char *src) {
    if (src == nullptr)
        return nullptr;
    size_t n = wideLength(src);
    if (n == static_cast<size_t>(-1))
        return nullptr;
    wchar_t *copy = static_cast<wchar_t *>(allocText(n, sizeof(wchar_t)));
    if (copy != nullptr) {
        wmemset(copy, L'\0', n + 1);
        mbstate_t st{};
        mbsrtowcs(copy, &src, n + 1, &st);
    }
    return copy;
}

namespace {

// Joins both parts in a new block and frees first only after copying, so second may point into
// first. When it returns null, first is untouched and still belongs to the caller. On success
// first is gone, so it must have come from the guarded allocator.
template <typename T>
T *appendAndFree(T *first, size_t firstLen, const T *second, size_t secondLen) {
    // Keeps the sum of the lengths from wrapping; allocText then applies its tighter limit.
    if (firstLen > SIZE_MAX / 2 || secondLen > SIZE_MAX / 2)
        return nullptr;
    T *joined = static_cast<T *>(allocText(firstLen + secondLen, sizeof(T)));
    if (joined == nullptr)
        return nullptr;
    memcpy(joined, first, firstLen * sizeof(T));
    memcpy(joined + firstLen, second, secondLen * sizeof(T));
    joined[firstLen + secondLen] = T(0);
    VUD_FREE(first);
    return joined;
}

} // namespace

char *StrApp(char *first, const char *second) {
    if (first == nullptr || second == nullptr)
        return nullptr;
    return appendAndFree(first, strlen(first), second, strlen(second));
}

char *StrApp(char *first, const wchar_t *second) {
    if (first == nullptr || second == nullptr)
        return nullptr;
    TempText<char> mb;
    if (!toMb(second, mb))
        return nullptr;
    return appendAndFree(first, strlen(first), mb.get(), mb.len);
}

wchar_t *StrApp(wchar_t *first, const char *second) {
    if (first == nullptr || second == nullptr)
        return nullptr;
    TempText<wchar_t> wide;
    if (!toWide(second, wide) || wide.len == 0)
        return nullptr;
    return appendAndFree(first, wcslen(first), wide.get(), wide.len);
}

wchar_t *StrApp(wchar_t *first, const wchar_t *second) {
    if (first == nullptr || second == nullptr)
        return nullptr;
    return appendAndFree(first, wcslen(first), second, wcslen(second));
}

// ---- Compare -------------------------------------------------------------

int StrCmp(const char *a, const char *b) {
    return strcmp(a, b);
}
int StrCmp(const wchar_t *a, const wchar_t *b) {
    return wcscmp(a, b);
}

int StrCmp(const char *a, const wchar_t *b) {
    TempText<char> mb;
    if (!toMb(b, mb))
        return -1; // b has a character the locale cannot hold: never equal
    return strcmp(a, mb.get());
}

// Compares wide characters, whereas the overload above compares bytes of the multibyte form. The
// -1 also covers a b that is not valid and a lack of memory.
int StrCmp(const wchar_t *a, const char *b) {
    TempText<wchar_t> wide;
    if (!toWide(b, wide))
        return -1;
    return wcscmp(a, wide.get());
}

int StrnCmp(const char *a, const char *b, unsigned n) {
    return strncmp(a, b, n);
}
int StrnCmp(const wchar_t *a, const wchar_t *b, unsigned n) {
    return wcsncmp(a, b, n);
}

int StrnCmp(const wchar_t *a, const char *b, unsigned n) {
    TempText<wchar_t> wide;
    if (!toWide(b, wide))
        return -1;
    return wcsncmp(a, wide.get(), n);
}

// Passing 0 turns off the limit in caseCompare. A caller of StrniCmp that computes n = 0 therefore
// compares whole texts, whereas StrnCmp with n = 0 returns 0.
int StriCmp(const char *a, const char *b) {
    return StrniCmp(a, b, 0);
}
int StriCmp(const wchar_t *a, const char *b) {
    return StrniCmp(a, b, 0);
}
int StriCmp(const wchar_t *a, const wchar_t *b) {
    return StrniCmp(a, b, 0);
}

// Neither text is converted as a whole: each source decodes one character at a time, so this needs
// no buffer, and invalid bytes in a still have a place in the order.
int StriCmp(const char *a, const wchar_t *b) {
    int r;
    if (nullOrder(a, b, &r))
        return r;
    return caseCompare(MbSource(a), WideSource(b), 0);
}

int StrniCmp(const char *a, const char *b, unsigned n) {
    int r;
    if (nullOrder(a, b, &r))
        return r;
    return caseCompare(MbSource(a), MbSource(b), n);
}

int StrniCmp(const wchar_t *a, const char *b, unsigned n) {
    int r;
    if (nullOrder(a, b, &r))
        return r;
    return caseCompare(WideSource(a), MbSource(b), n);
}

int StrniCmp(const wchar_t *a, const wchar_t *b, unsigned n) {
    int r;
    if (nullOrder(a, b, &r))
        return r;
    return caseCompare(WideSource(a), WideSource(b), n);
}

// strcoll needs two real strings, so nulls are ordered first; otherwise the collation rules of the
// current locale decide.
int StrColl(const char *a, const char *b) {
    int r;
    if (nullOrder(a, b, &r))
        return r;
    return strcoll(a, b);
}

int StrColl(const wchar_t *a, const wchar_t *b) {
    int r;
    if (nullOrder(a, b, &r))
        return r;
    return wcscoll(a, b);
}

// ---- Search --------------------------------------------------------------

char *StrChr(const char *text, int c) {
    wchar_t target;
    // A byte that is no complete character cannot match, since the search compares whole
    // characters; a plain byte search could hit the middle of a longer one.
    if (!byteAsChar(c, &target))
        return nullptr;
    const char *p = mbFind(
        text, [target](wchar_t wc) { return wc == target; }, false);
    // mbFind returns the terminator when nothing matches. That is a hit only when c is 0, as with
    // strchr.
    if (p == nullptr || (*p == '\0' && target != L'\0'))
        return nullptr;
    return const_cast<char *>(p);
}

wchar_t *StrChr(const wchar_t *text, wchar_t c) {
    return const_cast<wchar_t *>(wcschr(text, c));
}

char *StrrChr(const char *text, int c, int *err) {
    int ignored;
    if (err == nullptr)
        err = &ignored;
    *err = 0;
    // Checked before c, so err tells invalid text apart from a plain miss: 207 for the text, 0
    // when c is not found or is not a complete character.
    if (wideLength(text) == static_cast<size_t>(-1)) {
        *err = kErrNotConvertible;
        return nullptr;
    }
    wchar_t target;
    if (!byteAsChar(c, &target))
        return nullptr;
    // mbFind never offers the terminator to its predicate, so a search for 0 is answered here.
    if (target == L'\0')
        return const_cast<char *>(text + strlen(text));
    const char *p = mbFind(
        text, [target](wchar_t wc) { return wc == target; }, true);
    return const_cast<char *>(p);
}

char *StrrChr(const char *text, int c) {
    int err;
    return StrrChr(text, c, &err);
}

wchar_t *StrrChr(const wchar_t *text, wchar_t c) {
    return const_cast<wchar_t *>(wcsrchr(text, c));
}

// Searches for both cases at once through StrpBrk. With c = 0 the set is empty and the result is
// null, unlike StrChr, which finds the terminator.
char *StriChr(const char *text, int c) {
    char set[3] = {ToLower(static_cast<char>(c)), ToUpper(static_cast<char>(c)), '\0'};
    return StrpBrk(text, set);
}

wchar_t *StriChr(const wchar_t *text, wchar_t c) {
    wchar_t set[3] = {ToLower(c), ToUpper(c), L'\0'};
    return StrpBrk(text, set);
}

char *StrpBrk(const char *text, const char *set) {
    if (text == nullptr || set == nullptr || *text == '\0' || *set == '\0')
        return nullptr;
    TempText<wchar_t> wset;
    if (!toWide(set, wset))
        return nullptr;
    const wchar_t *ws = wset.get();
    const char *p = mbFind(
        text, [ws](wchar_t wc) { return wcschr(ws, wc) != nullptr; }, false);
    if (p == nullptr || *p == '\0')
        return nullptr;
    return const_cast<char *>(p);
}

wchar_t *StrpBrk(const wchar_t *text, const wchar_t *set) {
    if (text == nullptr || set == nullptr || *text == L'\0' || *set == L'\0')
        return nullptr;
    return const_cast<wchar_t *>(wcspbrk(text, set));
}

namespace {

// Byte length of the initial segment of text whose characters are (inSet)
// or are not (!inSet) in set; 0 for null, empty or invalid arguments.
unsigned mbSpan(const char *text, const char *set, bool inSet) {
    if (text == nullptr || set == nullptr || *text == '\0' || *set == '\0')
        return 0;
    TempText<wchar_t> wset;
    if (!toWide(set, wset))
        return 0;
    const wchar_t *ws = wset.get();
    // The walk stops at the first character whose membership differs from inSet. For text "aab"
    // and set "a", inSet true stops at 'b' and gives 2, while inSet false stops at once and gives
    // 0. With no such character p is the terminator and the result is the whole byte length.
    const char *p = mbFind(
        text, [ws, inSet](wchar_t wc) { return (wcschr(ws, wc) != nullptr) != inSet; }, false);
    return p ? static_cast<unsigned>(p - text) : 0;
}

} // namespace

unsigned StrSpn(const char *text, const char *set) {
    return mbSpan(text, set, true);
}
// An empty set gives 0, where the standard strcspn would give the full length.
unsigned StrcSpn(const char *text, const char *set) {
    return mbSpan(text, set, false);
}

unsigned StrSpn(const wchar_t *text, const wchar_t *set) {
    if (text == nullptr || set == nullptr || *text == L'\0' || *set == L'\0')
        return 0;
    return static_cast<unsigned>(wcsspn(text, set));
}

unsigned StrcSpn(const wchar_t *text, const wchar_t *set) {
    if (text == nullptr || set == nullptr || *text == L'\0' || *set == L'\0')
        return 0;
    return static_cast<unsigned>(wcscspn(text, set));
}

// An empty sub finds nothing, whereas strstr would return text itself.
char *StrStr(const char *text, const char *sub) {
    if (text == nullptr || sub == nullptr || *text == '\0' || *sub == '\0')
        return nullptr;
    return const_cast<char *>(strstr(text, sub));
}

wchar_t *StrStr(const wchar_t *text, const wchar_t *sub) {
    if (text == nullptr || sub == nullptr || *text == L'\0' || *sub == L'\0')
        return nullptr;
    return const_cast<wchar_t *>(wcsstr(text, sub));
}

// Cuts text in place and keeps its position in tokNext between calls, so only one text can be
// split at a time, and it must stay alive and writable. "a,,b" with "," gives "a" and leaves
// tokNext at offset 2; the next call skips the second comma and gives "b"; a third gives null.
char *StrTok(char *text, const char *delims) {
    if (text != nullptr) {
        // A new text drops the old position first, so a rejected text leaves nothing to resume.
        tokNext = nullptr;
        if (*text == '\0' || wideLength(text) == static_cast<size_t>(-1))
            return nullptr;
        tokNext = text;
    }
    // A null delims returns null but keeps tokNext, so the split can go on with another set.
    if (tokNext == nullptr || delims == nullptr)
        return nullptr;
    TempText<wchar_t> wdelims;
    if (!toWide(delims, wdelims))
        return nullptr;
    // An empty delims matches no character, so the rest of the text comes back as one token; the
    // wide StrTok returns null in that case.
    const wchar_t *ws = wdelims.get();

    MbWalker w(tokNext);
    wchar_t wc;
    int n;
    // Skip leading delimiters.
    while ((n = w.peek(&wc)) > 0 && wcschr(ws, wc) != nullptr)
        w.advance(n);
    if (n <= 0) {
        tokNext = nullptr;
        return nullptr;
    }
    char *token = const_cast<char *>(w.pos());
    while ((n = w.peek(&wc)) > 0 && wcschr(ws, wc) == nullptr)
        w.advance(n);
    char *end = const_cast<char *>(w.pos());
    if (n <= 0) {
        tokNext = nullptr; // the token runs to the end of the text
    } else {
        *end = '\0';
        // n still holds the delimiter's length from the last peek, so the next search starts after
        // all its bytes although only the first was overwritten.
        tokNext = end + n;
    }
    return token;
}

wchar_t *StrTok(wchar_t *text, const wchar_t *delims) {
    if (delims == nullptr || *delims == L'\0')
        return nullptr;
    if (text != nullptr && *text == L'\0') {
        tokWideSave = nullptr;
        return nullptr;
    }
    // wcstok resumes from tokWideSave when text is null, so there must be a saved position.
    if (text == nullptr && tokWideSave == nullptr)
        return nullptr;
    return wcstok(text, delims, &tokWideSave);
}

int ReplaceChar(char *text, char from, char to) {
    if (text == nullptr)
        return 0;
    mbstate_t st{};
    size_t toLen = mbrlen(&to, 1, &st);
    // Replacing is done byte for byte, so to must be a complete one-byte character. 0 passes as
    // well, as mbrlen returns 0 for it.
    if (toLen > 1 || wideLength(text) == static_cast<size_t>(-1))
        return -1;
    // The end is fixed beforehand, because with to = 0 the text gains terminators on the way and
    // the walk must still reach the old end.
    char *end = text + strlen(text);
    st = mbstate_t{};
    for (char *p = text; p < end;) {
        size_t n = mbrlen(p, static_cast<size_t>(end - p), &st);
        if (n == 0 || n > static_cast<size_t>(end - p))
            break;
        // A longer character is skipped whole, so a byte inside it that equals from is kept.
        if (n == 1 && *p == from)
            *p = to;
        p += n;
    }
    return 0;
}

int ReplaceChar(wchar_t *text, wchar_t from, wchar_t to) {
    if (text == nullptr)
        return 0;
    for (wchar_t *p = text; *p; ++p)
        if (*p == from)
            *p = to;
    return 0;
}

// ---- Case ----------------------------------------------------------------

int StrUpper(char *text) {
    return psStrUpper(text);
}
int StrLower(char *text) {
    return psStrLower(text);
}
int StrnUpper(char *text, unsigned n) {
    return psStrnUpper(text, n);
}

int StrUpper(wchar_t *text) {
    if (text != nullptr)
        for (wchar_t *p = text; *p; ++p)
            *p = static_cast<wchar_t>(towupper(static_cast<wint_t>(*p)));
    return 0;
}

int StrLower(wchar_t *text) {
    if (text != nullptr)
        for (wchar_t *p = text; *p; ++p)
            *p = static_cast<wchar_t>(towlower(static_cast<wint_t>(*p)));
    return 0;
}

int StrnUpper(wchar_t *text, unsigned n) {
    if (text != nullptr)
        for (wchar_t *p = text; *p && n > 0; ++p, --n)
            *p = static_cast<wchar_t>(towupper(static_cast<wint_t>(*p)));
    return 0;
}

// Changes ASCII letters alone, whatever the locale. Clearing bit 0x20 turns 'a' (0x61) into 'A'
// (0x41); StrLower7Bit sets the same bit to go back.
char *StrUpper7Bit(char *text) {
    if (text != nullptr)
        for (char *p = text; *p; ++p)
            if (*p >= 'a' && *p <= 'z')
                *p = static_cast<char>(*p & ~0x20);
    return text;
}

wchar_t *StrUpper7Bit(wchar_t *text) {
    if (text != nullptr)
        for (wchar_t *p = text; *p; ++p)
            if (*p >= L'a' && *p <= L'z')
                *p = static_cast<wchar_t>(*p & ~0x20);
    return text;
}

char *StrLower7Bit(char *text) {
    if (text != nullptr)
        for (char *p = text; *p; ++p)
            if (*p >= 'A' && *p <= 'Z')
                *p = static_cast<char>(*p | 0x20);
    return text;
}

wchar_t *StrLower7Bit(wchar_t *text) {
    if (text != nullptr)
        for (wchar_t *p = text; *p; ++p)
            if (*p >= L'A' && *p <= L'Z')
                *p = static_cast<wchar_t>(*p | 0x20);
    return text;
}

// True when toupper would change no byte, so digits, punctuation, empty text and null all pass.
// Reading through unsigned char keeps bytes above 0x7F from reaching toupper as negative values.
int IsStrUpper(const char *text) {
    if (text != nullptr)
        for (const unsigned char *p = reinterpret_cast<const unsigned char *>(text); *p; ++p)
            if (toupper(*p) != *p)
                return 0;
    return 1;
}

int IsStrUpper(const wchar_t *text) {
    if (text != nullptr)
        for (const wchar_t *p = text; *p; ++p)
            if (towupper(static_cast<wint_t>(*p)) != static_cast<wint_t>(*p))
                return 0;
    return 1;
}

int IsStrLower(const char *text) {
    if (text != nullptr)
        for (const unsigned char *p = reinterpret_cast<const unsigned char *>(text); *p; ++p)
            if (tolower(*p) != *p)
                return 0;
    return 1;
}

int IsStrLower(const wchar_t *text) {
    if (text != nullptr)
        for (const wchar_t *p = text; *p; ++p)
            if (towlower(static_cast<wint_t>(*p)) != static_cast<wint_t>(*p))
                return 0;
    return 1;
}

char ToUpper(char c) {
    return static_cast<char>(toupper(static_cast<unsigned char>(c)));
}
char ToLower(char c) {
    return static_cast<char>(tolower(static_cast<unsigned char>(c)));
}
wchar_t ToUpper(wchar_t c) {
    return static_cast<wchar_t>(towupper(static_cast<wint_t>(c)));
}
wchar_t ToLower(wchar_t c) {
    return static_cast<wchar_t>(towlower(static_cast<wint_t>(c)));
}

// ---- Classifiers ---------------------------------------------------------

#define BYTE_CLASSIFIER(name, cfun, wfun)                                                          \
    int name(char c) {                                                                             \
        return cfun(static_cast<unsigned char>(c)) != 0;                                           \
    }                                                                                              \
    int name(wchar_t c) {                                                                          \
        return wfun(static_cast<wint_t>(c)) != 0;                                                  \
    }

// Each use defines a char and a wchar_t overload. The char form goes through unsigned char because
// the ctype functions accept no negative value but EOF, and != 0 reduces their nonzero results to
// 1.
BYTE_CLASSIFIER(IsAlpha, isalpha, iswalpha)
BYTE_CLASSIFIER(IsAlnum, isalnum, iswalnum)
BYTE_CLASSIFIER(IsSpace, isspace, iswspace)
BYTE_CLASSIFIER(IsUpper, isupper, iswupper)
BYTE_CLASSIFIER(IsLower, islower, iswlower)
BYTE_CLASSIFIER(IsPrint, isprint, iswprint)
BYTE_CLASSIFIER(IsGraph, isgraph, iswgraph)
BYTE_CLASSIFIER(IsCntrl, iscntrl, iswcntrl)

#undef BYTE_CLASSIFIER

int HexDigitValue(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    // The letters are consecutive, so 'c' gives 2 + 10 = 12.
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}
int IsDigit(char c) {
    return c >= '0' && c <= '9';
}
int IsDigit(wchar_t c) {
    return iswdigit(static_cast<wint_t>(c)) != 0;
}

// ---- Numbers -------------------------------------------------------------

long StrToL(const char *text, char **end, int base) {
    return strtol(text, end, base);
}
long StrToL(const wchar_t *text, wchar_t **end, int base) {
    return wcstol(text, end, base);
}
unsigned long StrToUl(const char *text, char **end, int base) {
    return psStrToUl(text, end, base);
}
unsigned long StrToUl(const wchar_t *text, wchar_t **end, int base) {
    return psStrToUl(text, end, base);
}
long long StrToLL(const char *text, char **end, int base) {
    return psStrToLL(text, end, base);
}
long long StrToLL(const wchar_t *text, wchar_t **end, int base) {
    return psStrToLL(text, end, base);
}
unsigned long long StrToUll(const char *text, char **end, int base) {
    return psStrToUll(text, end, base);
}
unsigned long long StrToUll(const wchar_t *text, wchar_t **end, int base) {
    return psStrToUll(text, end, base);
}
double StrToD(const char *text, char **end) {
    return strtod(text, end);
}
double StrToD(const wchar_t *text, wchar_t **end) {
    return wcstod(text, end);
}

// ---- Characters ----------------------------------------------------------

char *CharAdv(const char *p) {
    // Null at the terminator ends a loop that steps with CharAdv, so test the result before
    // reading through it.
    if (p == nullptr || *p == '\0')
        return nullptr;
    mbstate_t st{};
    size_t n = mbrlen(p, avail(p), &st);
    // An invalid byte is stepped over alone, so the scan keeps moving.
    if (n == static_cast<size_t>(-1) || n == static_cast<size_t>(-2) || n == 0)
        n = 1;
    return const_cast<char *>(p + n);
}

wchar_t *CharAdv(const wchar_t *p) {
    if (p == nullptr || *p == L'\0')
        return nullptr;
    return const_cast<wchar_t *>(p + 1);
}

// Returns 0 at the terminator and -1 for invalid bytes, where CharAdv would step one byte. Test
// the sign before adding the result to a pointer.
int CharSize(const char *p) {
    mbstate_t st{};
    size_t n = mbrlen(p, avail(p), &st);
    if (n == static_cast<size_t>(-1) || n == static_cast<size_t>(-2))
        return -1;
    return static_cast<int>(n);
}

int CharSize(const wchar_t *) {
    return 1;
}

int CharConv(char *out, char in) {
    *out = in;
    return in != '\0' ? 1 : 0;
}

int CharConv(wchar_t *out, char in) {
    mbstate_t st{};
    size_t n = mbrtowc(out, &in, 1, &st);
    if (n == static_cast<size_t>(-1) || n == static_cast<size_t>(-2))
        return -1;
    return static_cast<int>(n);
}

int CharConv(char *out, wchar_t in) {
    // wcrtomb would return 1 for L'\0'; handling it here gives 0, as in the overloads that take a
    // char.
    if (in == L'\0') {
        *out = '\0';
        return 0;
    }
    mbstate_t st{};
    // Writes up to MB_CUR_MAX bytes and no terminator, so out must have that room and the caller
    // must go by the returned length.
    size_t n = wcrtomb(out, in, &st);
    return n == static_cast<size_t>(-1) ? -1 : static_cast<int>(n);
}

int IsSBCSStr(const char *text) {
    if (text == nullptr)
        return 0;
    mbstate_t st{};
    // Stepping one byte is enough, since the loop goes on only when the character took exactly
    // one. Empty text gives 1, unlike null.
    for (const char *p = text; *p; ++p)
        if (mbrlen(p, avail(p), &st) != 1)
            return 0;
    return 1;
}

int IsSBCSStr(const wchar_t *) {
    return 0;
}

// out needs 2 * n + 1 chars. The high half of a byte comes first: 0x3F becomes '3', then 'F'. With
// n = 0 only the terminator is written.
char *hex2String(char *out, const unsigned char *bytes, unsigned n) {
    static const char digits[] = "0123456789ABCDEF";
    for (unsigned i = 0; i < n; ++i) {
        out[2 * i] = digits[bytes[i] >> 4];
        out[2 * i + 1] = digits[bytes[i] & 0x0F];
    }
    out[2 * static_cast<size_t>(n)] = '\0';
    return out;
}

// Builds the char form in a temporary block and widens it, so out needs 2 * n + 1 wide characters.
// When the block cannot be allocated, out is untouched.
wchar_t *hex2String(wchar_t *out, const unsigned char *bytes, unsigned n) {
    char *narrow = static_cast<char *>(allocText(2 * static_cast<size_t>(n), 1));
    if (narrow == nullptr)
        return nullptr;
    hex2String(narrow, bytes, n);
    // mbsrtowcs changes the pointer it is given, so narrow is kept apart for VUD_FREE.
    const char *src = narrow;
    mbstate_t st{};
    mbsrtowcs(out, &src, 2 * static_cast<size_t>(n) + 1, &st);
    VUD_FREE(narrow);
    return out;
}
