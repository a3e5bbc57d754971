/*
 * Keeps text in multibyte and wide form behind string handles that share reference-counted buffers
 * and copy them on write. A handle points to a shared buffer, which holds a char array and a wide
 * array; while no edit is open the char text is the valid one and the wide text is made from it on
 * demand. An edit locks the buffer, which yields a private copy when others share it, changes the
 * text and unlocks it again. Handle methods take positions in characters, the buffer methods below
 * them in bytes, so the former walk the text to find an offset before they edit.
 */
#include "foundation/dstring.h"

#include <climits>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <new>

#include "foundation/strings.h"
#include "platform/threads.h"

namespace {

// The base name alone, without the directories of the build machine.
const char kSrcFile[] = __FILE_NAME__;

// Misuse of the buffer classes by the calling code: no input text reaches
// these checks, so the process ends.
[[noreturn]] void assertionFailed(const char *what, int line) {
    fprintf(stderr, "Assertion failed: %s, file %s, line %d\n", what, kSrcFile, line);
    abort();
}

// The loop wrapper makes the check a single statement, so it can stand under an if without braces;
// __LINE__ gives the line where the macro is used.
#define DS_REQUIRE(cond, text)                                                                     \
    do {                                                                                           \
        if (!(cond))                                                                               \
            assertionFailed(text, __LINE__);                                                       \
    } while (0)

// States of the stale flag.  kConverting marks a wide text that a reader is
// regenerating while other threads may read the same shared buffer.
constexpr int kInStep = 0;
// The char text may have changed since the wide text was made from it.
constexpr int kStale = 1;
constexpr int kConverting = 2;

// The global pointer owns one reference to the empty buffer. A handle using it therefore sees a
// count of at least 2, and an edit copies the buffer instead of writing into everyone's empty
// text.
std::atomic<DSharedBuffer *> nullBuffer{nullptr};

// Bytes a decoder may look at from p: one character's worth at most, never
// past the terminator.
size_t mbAvail(const char *p) {
    return strnlen(p, MB_LEN_MAX) + 1;
}

// Multibyte size of the first n wide characters of s (n < 0: all); the
// conversion ends before the first character without a multibyte form.
size_t mbSizeOf(const wchar_t *s, long n, long *converted) {
    // The total leaves out the terminator, so callers add 1 for it. The count stored in converted
    // is what mbWrite needs to stop at the same character.
    mbstate_t st{};
    char tmp[MB_LEN_MAX];
    size_t total = 0;
    long i = 0;
    for (; (n < 0 || i < n) && s[i] != L'\0'; ++i) {
        size_t k = wcrtomb(tmp, s[i], &st);
        if (k == static_cast<size_t>(-1))
            break;
        total += k;
    }
    *converted = i;
    return total;
}

// The count must come from mbSizeOf for the same text: the result of wcrtomb is not checked here,
// and its error value would move p backwards.
void mbWrite(char *out, const wchar_t *s, long count) {
    mbstate_t st{};
    char *p = out;
    for (long i = 0; i < count; ++i)
        p += wcrtomb(p, s[i], &st);
    *p = '\0';
}

// Wide characters in the first n characters of s (n < 0: all); an invalid
// or incomplete sequence ends the conversion.
long wideCountOf(const char *s, long n) {
    // Here n limits wide characters, not bytes of s. The count is the one wideWrite expects.
    mbstate_t st{};
    long count = 0;
    for (const char *p = s; *p != '\0' && (n < 0 || count < n); ++count) {
        wchar_t wc;
        size_t k = mbrtowc(&wc, p, mbAvail(p), &st);
        if (k == static_cast<size_t>(-1) || k == static_cast<size_t>(-2) || k == 0)
            break;
        p += k;
    }
    return count;
}

// Like mbWrite, this relies on a count measured beforehand by wideCountOf; out needs room for
// count + 1 elements.
void wideWrite(wchar_t *out, const char *s, long count) {
    mbstate_t st{};
    const char *p = s;
    for (long i = 0; i < count; ++i)
        p += mbrtowc(&out[i], p, mbAvail(p), &st);
    out[count] = L'\0';
}

// INT_MAX itself is refused too, so a caller can add 1 for the terminator without overflow.
int toInt(size_t n) {
    if (n >= static_cast<size_t>(INT_MAX))
        throw std::bad_alloc();
    return static_cast<int>(n);
}

// The character at index (0 and below: the start) of text; the terminator
// when the text is shorter.
const char *charPtr(const char *text, int index) {
    const char *p = text;
    for (int i = 0; i < index && *p != '\0'; ++i)
        p = CharAdv(p);
    return p;
}

// Byte offset of the first occurrence of pat (plen bytes) that starts on a
// character at or after byte from; -1 when none.
long findFrom(const char *text, long from, const char *pat, size_t plen) {
    // Stepping by whole characters keeps a match from starting on a trailing byte of a multibyte
    // character. Near the end strncmp stops at the terminator, so a pattern longer than the rest
    // is harmless.
    for (const char *p = text + from; *p != '\0'; p = CharAdv(p))
        if (strncmp(p, pat, plen) == 0)
            return p - text;
    return -1;
}

// The addresses are compared as integers because ordering pointers into unrelated arrays has no
// specified result.
bool pointsInto(const char *p, const char *begin, size_t size) {
    auto a = reinterpret_cast<uintptr_t>(p);
    auto b = reinterpret_cast<uintptr_t>(begin);
    return a >= b && a < b + size;
}

// Holds a buffer locked for char editing for one modifying member.
class CharEdit {
public:
    // Locking may replace a shared buffer by a private copy, so the handle's own pointer is held
    // by reference and updated. Text pointers taken before the edit may be dead afterwards;
    // callers carry byte offsets across instead.
    explicit CharEdit(DSharedBuffer *&buf) : buf_(buf) { buf_ = buf_->lock(DS_CHAR); }
    ~CharEdit() { buf_->unlock(1); }
    char *data() { return buf_->getData(); }
    DSharedBuffer *operator->() { return buf_; }

private:
    DSharedBuffer *&buf_;
};

} // namespace

// ---- Arrays ----------------------------------------------------------------

int DBuffer::calcNewCapacity(int requested) {
    // Capacities are powers of two from 16 up: 16 stays 16, 17 gives 32, 1000 gives 1024. Beyond
    // 2^30 the doubling would overflow int, hence the limit.
    if (requested > (1 << 30))
        throw std::bad_alloc();
    int cap = 16;
    while (cap < requested)
        cap <<= 1;
    return cap;
}

// The kind of the source picks the cast and with it the assign overload; -1 and 0 ask for the
// whole text.
DBuffer &DBuffer::operator=(const DBuffer &other) {
    if (this == &other)
        return *this;
    if (other.isChar())
        assign(static_cast<const DCharBuffer &>(other).get(), -1, 0);
    else
        assign(static_cast<const DWCharBuffer &>(other).get(), -1, 0);
    return *this;
}

DCharBuffer::~DCharBuffer() {
    delete[] data;
}

// Does nothing when the array is already large enough, even with keep 0, so the old text then
// stays. With keep the whole old array is copied, not just the part up to the terminator, and the
// cached length remains valid.
void DCharBuffer::grow(int needed, int keep) {
    if (capacity >= needed)
        return;
    int cap = calcNewCapacity(needed);
    // Allocating before the old array is freed leaves the text intact if new throws.
    char *fresh = new char[cap];
    if (keep && data != nullptr) {
        memcpy(fresh, data, static_cast<size_t>(capacity));
    } else {
        fresh[0] = '\0';
        setTextLength(0);
    }
    delete[] data;
    data = fresh;
    capacity = cap;
}

// A negative length means not known; it is then measured once and stored. Several readers may do
// this at the same time, but they all store the same value, so relaxed atomic access is enough.
int DCharBuffer::textLength() const {
    int n = length.load(std::memory_order_relaxed);
    if (n < 0) {
        n = data != nullptr ? toInt(strlen(data)) : 0;
        length.store(n, std::memory_order_relaxed);
    }
    return n;
}

// With exact set, n is the most bytes to take, -1 meaning all. Without it the whole of s is taken
// and a larger n only reserves room: "abc" with n 10 needs 11 bytes and gets an array of 16, while
// the length is 3.
void DCharBuffer::assign(const char *s, int n, int exact) {
    if (s == nullptr)
        s = "";
    size_t len = (exact && n != -1) ? strnlen(s, static_cast<size_t>(n)) : strlen(s);
    int need = toInt(len) + 1;
    if (!exact && n > 0 && static_cast<size_t>(n) > len && n < INT_MAX)
        need = n + 1; // room asked for beyond the text
    if (capacity < need) {
        // s may lie in the old array: copy before freeing it.
        int cap = calcNewCapacity(need);
        char *fresh = new char[cap];
        memcpy(fresh, s, len);
        fresh[len] = '\0';
        delete[] data;
        data = fresh;
        capacity = cap;
    } else {
        // The source may overlap this array, for example when a string is assigned its own tail,
        // so memmove is needed.
        memmove(data, s, len);
        data[len] = '\0';
    }
    setTextLength(toInt(len));
}

// The text is walked twice, first for the size and then to write it. It ends before the first
// character that has no multibyte form; what follows that character is dropped. With exact set, n
// counts wide characters.
void DCharBuffer::assign(const wchar_t *s, int n, int exact) {
    if (s == nullptr)
        s = L"";
    long count;
    size_t bytes = mbSizeOf(s, (exact && n != -1) ? n : -1, &count);
    if (capacity < toInt(bytes) + 1) {
        int cap = calcNewCapacity(toInt(bytes) + 1);
        char *fresh = new char[cap];
        mbWrite(fresh, s, count);
        delete[] data;
        data = fresh;
        capacity = cap;
    } else {
        mbWrite(data, s, count);
    }
    setTextLength(toInt(bytes));
}

DWCharBuffer::~DWCharBuffer() {
    delete[] data;
}

// The same rules as for the char array, but there is no cached length to maintain.
void DWCharBuffer::grow(int needed, int keep) {
    if (capacity >= needed)
        return;
    int cap = calcNewCapacity(needed);
    wchar_t *fresh = new wchar_t[cap];
    if (keep && data != nullptr)
        wmemcpy(fresh, data, static_cast<size_t>(capacity));
    else
        fresh[0] = L'\0';
    delete[] data;
    data = fresh;
    capacity = cap;
}

// With exact set, n counts resulting wide characters rather than bytes of s.
void DWCharBuffer::assign(const char *s, int n, int exact) {
    if (s == nullptr)
        s = "";
    long count = wideCountOf(s, (exact && n != -1) ? n : -1);
    if (capacity < toInt(count) + 1) {
        int cap = calcNewCapacity(toInt(count) + 1);
        wchar_t *fresh = new wchar_t[cap];
        wideWrite(fresh, s, count);
        delete[] data;
        data = fresh;
        capacity = cap;
    } else {
        wideWrite(data, s, count);
    }
}

// Unlike the char version, n without exact is ignored and reserves no extra room.
void DWCharBuffer::assign(const wchar_t *s, int n, int exact) {
    if (s == nullptr)
        s = L"";
    size_t len = (exact && n != -1) ? wcsnlen(s, static_cast<size_t>(n)) : wcslen(s);
    int need = toInt(len) + 1;
    if (capacity < need) {
        int cap = calcNewCapacity(need);
        wchar_t *fresh = new wchar_t[cap];
        wmemcpy(fresh, s, len);
        fresh[len] = L'\0';
        delete[] data;
        data = fresh;
        capacity = cap;
    } else {
        wmemmove(data, s, len);
        data[len] = L'\0';
    }
}

// ---- DSyncBuffer -----------------------------------------------------------

DSyncBuffer::DSyncBuffer() : current(DS_CHAR), lockCount(0), stale(kStale) {}

// The copy starts unlocked even when the source is locked. During a wide edit the source's char
// text is out of date, so the text then comes from its wide array.
DSyncBuffer::DSyncBuffer(const DSyncBuffer &other) : current(DS_CHAR), lockCount(0), stale(kStale) {
    // Only the authoritative representation is copied: the copy starts
    // stale, so its wide text is rebuilt before anyone reads it, and the
    // source's wide array (which a reader in another thread may be
    // regenerating) is never touched.
    if (other.current == DS_WCHAR && other.lockCount > 0)
        charText.assign(other.wcharText.get(), -1, 0);
    else
        charText.assign(other.charText.get(), -1, 0);
}

DSyncBuffer::~DSyncBuffer() = default;

// Brings the requested form up to date from the current one. Under a lock it converts on every
// call, because edits through a handed-out pointer do not touch the stale flag; unlocked, the flag
// decides.
void DSyncBuffer::synchronize(int type) {
    if (type == current || !(isLocked() || stale.load(std::memory_order_acquire)))
        return;
    if (current == DS_CHAR)
        wcharText.assign(charText.get(), -1, 0);
    else
        charText.assign(wcharText.get(), -1, 0);
    stale.store(kInStep, std::memory_order_release);
}

// Locks nest, but only for the same form: asking for wide text inside a char edit ends the
// process, since just one form can be the valid one at a time.
void DSyncBuffer::lock(int type) {
    if (lockCount > 0) {
        DS_REQUIRE(current == type, "current == type");
        ++lockCount;
        return;
    }
    // This must come before current changes, because synchronize converts from current to the
    // requested form and returns at once when they are equal.
    synchronize(type);
    current = type;
    lockCount = 1;
}

// Only the outermost unlock settles the two forms; inner ones just lower the count.
void DSyncBuffer::unlock() {
    DS_REQUIRE(isLocked(), "isLocked ()");
    if (--lockCount > 0)
        return;
    // The caller may have written through the pointer up to this moment, so a length measured
    // earlier cannot be kept.
    if (charHandedOut) {
        charText.forgetTextLength();
        charHandedOut = false;
    }
    // After a wide edit the char text is rebuilt right away, because unlocked readers take it as
    // it is. After a char edit the wide text is only marked stale and converted when somebody asks
    // for it.
    if (current == DS_WCHAR) {
        charText.assign(wcharText.get(), -1, 0);
        stale.store(kInStep, std::memory_order_release);
    } else {
        stale.store(kStale, std::memory_order_release);
    }
    // An unlocked buffer has the char text as its current form; appendOwned and getConstData
    // depend on this.
    current = DS_CHAR;
}

// The caller can change the text through this pointer until the unlock, so the cached length is
// dropped and getByteLength measures anew on each call meanwhile.
char *DSyncBuffer::getData() {
    DS_REQUIRE(isLocked(), "isLocked ()");
    charText.forgetTextLength();
    charHandedOut = true;
    return charText.get();
}

char *DSyncBuffer::getChar() {
    return getData();
}

wchar_t *DSyncBuffer::getWChar() {
    DS_REQUIRE(isLocked(), "isLocked ()");
    return wcharText.get();
}

// needed counts bytes including the terminator. The array may move, which invalidates pointers
// obtained earlier.
char *DSyncBuffer::reserve(int needed) {
    charText.grow(needed, 1);
    return getData();
}

void DSyncBuffer::append(const char *s, int n) {
    DS_REQUIRE(isLocked(), "isLocked ()");
    DS_REQUIRE(current == DS_CHAR, "current == type");
    appendChars(getByteLength(), s, n);
}

// len is the current byte length and n the bytes to add. A source inside this text is remembered
// as an offset and read from the array after growing: appending 2 bytes from offset 2 of "abcd"
// gives "abcdcd".
void DSyncBuffer::appendChars(int len, const char *s, int n) {
    const char *old = charText.get();
    // The appended text may be part of this text, which growing moves.
    long inside = old != nullptr && pointsInto(s, old, static_cast<size_t>(len) + 1) ? s - old : -1;
    charText.grow(toInt(static_cast<size_t>(len) + static_cast<size_t>(n) + 1), 1);
    char *d = charText.get();
    memmove(d + len, inside >= 0 ? d + inside : s, static_cast<size_t>(n));
    d[len + n] = '\0';
    // While a caller holds a writable pointer the length stays unknown.
    if (!charHandedOut)
        charText.setTextLength(len + n);
}

// Under a wide lock this first rebuilds the char text, so the length is that of the edited text.
int DSyncBuffer::getByteLength() {
    synchronize(DS_CHAR);
    return charHandedOut ? toInt(strlen(charText.get())) : charText.textLength();
}

const char *DSyncBuffer::getConstData() {
    synchronize(DS_CHAR);
    return charText.get();
}

const wchar_t *DSyncBuffer::getConstWData() {
    if (isLocked()) {
        // Only the sole owner can hold a lock; nobody else sees this buffer.
        synchronize(DS_WCHAR);
    } else {
        // Other handles in other threads may read this buffer: the first
        // reader to find it stale marks it as being converted, converts and
        // clears the mark; the others wait for that.
        for (;;) {
            int state = stale.load(std::memory_order_acquire);
            if (state == kInStep)
                break;
            if (state == kStale &&
                stale.compare_exchange_strong(state, kConverting, std::memory_order_acquire)) {
                wcharText.assign(charText.get(), -1, 0);
                // The release store pairs with the acquire load above: a thread that sees the flag
                // in step also sees the finished wide array.
                stale.store(kInStep, std::memory_order_release);
                break;
            }
            psThreadYield();
        }
    }
    return wcharText.get();
}

// ---- DSharedBuffer ---------------------------------------------------------

DSharedBuffer::DSharedBuffer(int minCapacity) : refcount(1) {
    DS_REQUIRE(minCapacity > 0, "minCapacity > 0");
    // The size is in bytes including the terminator. The text starts empty.
    charText.grow(minCapacity, 0);
}

DSharedBuffer::DSharedBuffer(const char *s, int byteLength, int charLength) : refcount(1) {
    // A text never has more characters than bytes, so the character count,
    // a hint that may exceed what s holds, never sizes the array beyond its
    // bytes.
    (void)charLength;
    if (s == nullptr)
        s = "";
    // byteLength is an upper limit, since a terminator in s ends the text earlier; a negative
    // value takes all of s.
    size_t len = byteLength < 0 ? strlen(s) : strnlen(s, static_cast<size_t>(byteLength));
    charText.grow(toInt(len) + 1, 0);
    charText.assign(s, toInt(len), 1);
}

DSharedBuffer::DSharedBuffer(const wchar_t *s, int n, int) : refcount(1) {
    charText.assign(s, n, 1);
}

DSharedBuffer::DSharedBuffer(const DSharedBuffer &other) : DSyncBuffer(other), refcount(1) {}

// Buffers are meant to die through releaseReference, which brings the count to 0 first. Deleting
// one that is still referenced ends the process.
DSharedBuffer::~DSharedBuffer() {
    DS_REQUIRE(refcount.load(std::memory_order_relaxed) == 0, "refcount == 0");
}

// A locked buffer is being changed through raw pointers, so sharing it would let those changes
// show in the new handle; the caller gets an independent copy instead. The increment can be
// relaxed because the caller already reaches the buffer through an existing reference.
DSharedBuffer *DSharedBuffer::getReference() {
    if (isLocked())
        return new DSharedBuffer(*this);
    refcount.fetch_add(1, std::memory_order_relaxed);
    return this;
}

// Each release publishes the thread's earlier accesses, and the last one acquires them before the
// buffer is deleted.
void DSharedBuffer::releaseReference() {
    int before = refcount.fetch_sub(1, std::memory_order_acq_rel);
    DS_REQUIRE(before - 1 >= 0, "refcount >= 0");
    if (before == 1)
        delete this;
}

// The shortcut for repeated appends: a sole, unlocked owner needs neither lock nor copy. On false
// nothing has changed, and the caller has to take the locking way.
bool DSharedBuffer::appendOwned(const char *s, int n) {
    if (refcount.load(std::memory_order_acquire) != 1 || isLocked())
        return false;
    // Unlocked, the char text is current and its length known; the wide
    // text goes stale, as after a char edit.
    appendChars(charText.textLength(), s, n);
    stale.store(kStale, std::memory_order_release);
    return true;
}

// The copy-on-write step. The caller's reference passes into the result, which may be another
// buffer, so the caller must store the returned pointer in place of the old one.
DSharedBuffer *DSharedBuffer::lock(int type) {
    if (refcount.load(std::memory_order_acquire) == 1) {
        DSyncBuffer::lock(type);
        return this;
    }
    // Copy before letting go: once this reference is released another
    // thread may drop the last one and delete the buffer.
    DSharedBuffer *copy = new DSharedBuffer(*this);
    releaseReference();
    copy->DSyncBuffer::lock(type);
    return copy;
}

// A locked buffer has a single reference, because lock copies a shared one and getReference copies
// a locked one. The argument is not used.
void DSharedBuffer::unlock(int) {
    DS_REQUIRE(refcount.load(std::memory_order_relaxed) == 1, "refcount == 1");
    DSyncBuffer::unlock();
}

// Like lock, this consumes the caller's reference and returns the buffer to keep. A sole owner is
// overwritten in place, even during an edit.
DSharedBuffer *DSharedBuffer::assign(const char *s, int byteLength, int charLength) {
    if (refcount.load(std::memory_order_acquire) == 1) {
        if (current == DS_CHAR) {
            charText.assign(s, byteLength, 1);
            stale.store(kStale, std::memory_order_release);
        } else {
            // During a wide edit the wide text is the valid one; the unlock makes the char text
            // from it.
            wcharText.assign(s, -1, 0);
        }
        return this;
    }
    // The new buffer is built before the old reference goes, since s may point into the old text.
    DSharedBuffer *fresh = new DSharedBuffer(s, byteLength, charLength);
    releaseReference();
    return fresh;
}

DSharedBuffer *DSharedBuffer::assign(const wchar_t *s, int n, int charLength) {
    if (refcount.load(std::memory_order_acquire) == 1) {
        if (current == DS_CHAR) {
            charText.assign(s, n, 1);
            stale.store(kStale, std::memory_order_release);
        } else {
            wcharText.assign(s, n, 1);
        }
        return this;
    }
    DSharedBuffer *fresh = new DSharedBuffer(s, n, charLength);
    releaseReference();
    return fresh;
}

int DSharedBuffer::getByteLen() {
    return getByteLength();
}

int DSharedBuffer::getCharLen() {
    return static_cast<int>(StrLenInChar(getConstData()));
}

// index, offset and count are in bytes, and count -1 means up to and including the terminator. In
// "abcdef", move(3, -2, -1) shifts the 6 - 3 + 1 = 4 bytes of "def" and its terminator to byte 1,
// leaving "adef".
void DSharedBuffer::move(int index, int offset, int count) {
    DS_REQUIRE(isLocked(), "isLocked ()");
    // Measured afresh, because the text may have been cut through a handed-out pointer.
    int len = static_cast<int>(strlen(charText.get()));
    if (count == -1)
        count = len - index + 1;
    DS_REQUIRE(count > 0, "count > 0");
    DS_REQUIRE(index >= 0, "index >= 0");
    DS_REQUIRE(index + count - 1 <= len, "index + count - 1 <= length");
    DS_REQUIRE(index + offset >= 0, "index + offset >= 0");
    if (offset > 0) {
        // Only a shift to the right can need room: index 3, offset 2 and count 4 take 9 bytes. The
        // array never gets less than the present text needs.
        int need = index + offset + count;
        charText.grow(need > len + 1 ? need : len + 1, 1);
    }
    char *d = charText.get();
    memmove(d + index + offset, d + index, static_cast<size_t>(count));
    charText.forgetTextLength();
}

// A nonzero release gives up the global reference only; strings still using the empty buffer keep
// it alive, and a later call with 0 creates a new one.
DSharedBuffer *getNullBuffer(int release) {
    if (release) {
        DSharedBuffer *p = nullBuffer.exchange(nullptr, std::memory_order_acq_rel);
        if (p != nullptr)
            p->releaseReference();
        return nullptr;
    }
    DSharedBuffer *p = nullBuffer.load(std::memory_order_acquire);
    if (p == nullptr) {
        auto *fresh = new DSharedBuffer(16);
        // Two threads may both find no buffer. One exchange wins; the loser receives the winner's
        // buffer in p and discards its own.
        if (nullBuffer.compare_exchange_strong(p, fresh, std::memory_order_acq_rel))
            p = fresh;
        else
            fresh->releaseReference();
    }
    return p->getReference();
}

// ---- DString ---------------------------------------------------------------

DString::DString() : buffer(getNullBuffer(0)) {}

// The number is a capacity in bytes, not a value to convert, and must be above 0 or the process
// ends.
DString::DString(int minCapacity) : buffer(new DSharedBuffer(minCapacity)) {}

DString::DString(const char *s)
    : buffer(s != nullptr ? new DSharedBuffer(s, toInt(strlen(s)), -1) : getNullBuffer(0)) {}

// begin and count are in characters, and a negative count runs to the end: "abcdef" with 2 and 3
// gives "cde". A begin past the end gives an empty string.
DString::DString(const char *s, int begin, int count) : buffer(nullptr) {
    if (s == nullptr) {
        buffer = getNullBuffer(0);
        return;
    }
    const char *from = charPtr(s, begin);
    const char *to = from;
    if (count < 0)
        to = from + strlen(from);
    else
        to = charPtr(from, count);
    buffer = new DSharedBuffer(from, toInt(static_cast<size_t>(to - from)), count);
}

DString::DString(const wchar_t *s)
    : buffer(s != nullptr ? new DSharedBuffer(s, -1, -1) : getNullBuffer(0)) {}

DString::DString(const wchar_t *s, int begin, int count) : buffer(nullptr) {
    if (s == nullptr) {
        buffer = getNullBuffer(0);
        return;
    }
    size_t len = wcslen(s);
    size_t b = begin > 0 ? static_cast<size_t>(begin) : 0;
    // Without this limit the unsigned len - b below would wrap around for a begin past the end.
    if (b > len)
        b = len;
    int n = count;
    if (count < 0 || static_cast<size_t>(count) > len - b)
        n = -1;
    buffer = new DSharedBuffer(s + b, n, -1);
}

DString::DString(const DString &other) : buffer(other.buffer->getReference()) {}

// Takes over the caller's reference; the count is not raised.
DString::DString(DSharedBuffer *buf) : buffer(buf) {}

DString::~DString() {
    buffer->releaseReference();
}

DString &DString::operator=(const char *s) {
    if (s == nullptr)
        s = "";
    buffer = buffer->assign(s, toInt(strlen(s)), -1);
    return *this;
}

// Assignment copies the text, whereas the copy constructor shares the buffer. A target that shares
// its buffer gets a new one, so the other handles keep their text.
DString &DString::operator=(const DString &other) {
    if (this != &other)
        buffer = buffer->assign(other.getAsString(), other.buffer->getByteLen(), -1);
    return *this;
}

const char *DString::getAsString() const {
    return buffer->getConstData();
}

int DString::length() const {
    return buffer->getCharLen();
}

int DString::isEmpty() const {
    return *getAsString() == '\0' ? 1 : 0;
}

// The new buffer is fetched before the old one is let go, so the handle has a valid buffer
// throughout.
void DString::clear() {
    DSharedBuffer *old = buffer;
    buffer = getNullBuffer(0);
    old->releaseReference();
}

// n is in bytes including the terminator. A shared buffer is copied here, even if it already has
// the room.
void DString::ensureCapacity(int n) {
    CharEdit edit(buffer);
    edit->reserve(n);
}

int DString::compareTo(const DString &other) const {
    if (buffer == other.buffer)
        return 0;
    return StrCmp(getAsString(), other.getAsString());
}

int DString::compareNoCase(const DString &other) const {
    if (buffer == other.buffer)
        return 0;
    return StriCmp(getAsString(), other.getAsString());
}

// size is in bytes including the terminator. The result is 1 when the whole text fitted and 0 when
// it was cut; with a size of 0 or less out is not touched.
int DString::copyTo(char *out, int size) const {
    if (size <= 0)
        return 0;
    const char *text = getAsString();
    size_t len = strlen(text);
    if (len + 1 <= static_cast<size_t>(size)) {
        memcpy(out, text, len + 1);
        return 1;
    }
    // Cut after the last whole character that fits, so the copy stays
    // valid text in the locale.
    const char *end = text;
    for (const char *p = text; *p != '\0';) {
        const char *next = CharAdv(p);
        // One byte stays reserved for the terminator. With size 3, a one-byte letter followed by a
        // two-byte one ends at 1 and then 3; 3 exceeds 2, so only the first letter is copied.
        if (next - text > size - 1)
            break;
        end = p = next;
    }
    size_t n = static_cast<size_t>(end - text);
    memcpy(out, text, n);
    out[n] = '\0';
    return 0;
}

// size counts wide characters including the terminator. With size 4, "abc" fits and gives 1, while
// "abcd" is cut to "abc" and gives 0.
int DString::copyTo(wchar_t *out, int size) const {
    if (size <= 0)
        return 0;
    const char *p = getAsString();
    mbstate_t st{};
    int i = 0;
    while (*p != '\0') {
        if (i == size - 1) {
            out[i] = L'\0';
            return 0;
        }
        size_t k = mbrtowc(&out[i], p, mbAvail(p), &st);
        if (k == static_cast<size_t>(-1) || k == static_cast<size_t>(-2) || k == 0)
            break; // an invalid sequence ends the wide text
        p += k;
        ++i;
    }
    out[i] = L'\0';
    return 1;
}

// An empty string is left alone, which avoids a private copy of the shared empty buffer.
DString &DString::toLower() {
    if (!isEmpty()) {
        CharEdit edit(buffer);
        StrLower(edit.data());
    }
    return *this;
}

DString &DString::toUpper() {
    if (!isEmpty()) {
        CharEdit edit(buffer);
        StrUpper(edit.data());
    }
    return *this;
}

// For "  ab" the offset is 2, and the move shifts "ab" with its terminator, 3 bytes, to the start.
// A text without leading space returns before any lock or copy.
DString &DString::trimLeft() {
    const char *text = getAsString();
    const char *p = text;
    while (*p != '\0' && IsSpace(*p))
        p = CharAdv(p);
    if (p == text)
        return *this;
    // Both values must be taken before the edit, because locking may leave text and p pointing
    // into a buffer that is gone. The offset holds for the private copy too.
    int off = static_cast<int>(p - text);
    bool allSpace = *p == '\0';
    CharEdit edit(buffer);
    if (allSpace)
        edit.data()[0] = '\0';
    else
        edit->move(off, -off, -1);
    return *this;
}

// The scan runs forward and remembers the end of the last character that is not a space, since
// multibyte text is stepped from its start. For "ab  " that end is byte 2, where the terminator
// goes.
DString &DString::trimRight() {
    const char *text = getAsString();
    const char *keepEnd = text;
    const char *p = text;
    while (*p != '\0') {
        const char *next = CharAdv(p);
        if (!IsSpace(*p))
            keepEnd = next;
        p = next;
    }
    if (keepEnd == p)
        return *this;
    size_t keep = static_cast<size_t>(keepEnd - text);
    CharEdit edit(buffer);
    edit.data()[keep] = '\0';
    return *this;
}

DString &DString::trim() {
    trimRight();
    return trimLeft();
}

DString &DString::concat(const char *s) {
    if (s == nullptr || *s == '\0')
        return *this;
    int addLen = toInt(strlen(s));
    if (buffer->appendOwned(s, addLen))
        return *this;
    // The appended text may be part of this string's own text, which the
    // edit may replace by a private copy: it is then taken from the copy.
    const char *old = getAsString();
    // The terminator counts as inside, so a pointer to the very end of the own text is recognised
    // as well.
    long inside = pointsInto(s, old, static_cast<size_t>(buffer->getByteLen()) + 1) ? s - old : -1;
    CharEdit edit(buffer);
    edit->append(inside >= 0 ? edit->getConstData() + inside : s, addLen);
    return *this;
}

DString &DString::concat(const DString &s) {
    if (s.isEmpty())
        return *this;
    // When both are the same string, this second reference makes the edit work on a private copy
    // while the source stays unchanged.
    DString keep(s); // holds the appended text while this one is edited
    return concat(keep.getAsString());
}

// Gives the first byte of the character as 0 to 255, not its code point; 0 stands for a negative
// or too large index.
int DString::charAt(int i) const {
    if (i < 0)
        return 0;
    const char *p = charPtr(getAsString(), i);
    return static_cast<unsigned char>(*p);
}

int DString::setCharAt(int i, char c) {
    if (i < 0 || i >= length())
        return 0;
    // The offset is worked out before the edit, which may replace the buffer.
    size_t off = static_cast<size_t>(charPtr(getAsString(), i) - getAsString());
    CharEdit edit(buffer);
    edit.data()[off] = c;
    return 1;
}

DString DString::substring(int begin, int count) const {
    return DString(getAsString(), begin, count);
}

DString DString::left(int n) const {
    if (n < 0)
        n = 0;
    if (n >= length())
        return *this;
    return substring(0, n);
}

// For "abcdef" and 2 this takes everything from character 6 - 2 = 4, "ef". A negative n counts as
// 0 and gives an empty string.
DString DString::right(int n) const {
    int len = length();
    if (n >= len)
        return *this;
    return substring(len - (n > 0 ? n : 0), -1);
}

// An empty prefix matches at any offset. An offset past the end compares against empty text, and a
// negative one starts at the beginning.
int DString::startsWith(const DString &prefix, int offset) const {
    const char *p = charPtr(getAsString(), offset);
    const char *pre = prefix.getAsString();
    return strncmp(p, pre, strlen(pre)) == 0 ? 1 : 0;
}

int DString::endsWith(const DString &suffix) const {
    int len = length();
    int slen = suffix.length();
    if (slen > len)
        return 0;
    const char *p = charPtr(getAsString(), len - slen);
    return strcmp(p, suffix.getAsString()) == 0 ? 1 : 0;
}

// The position i moves along with p, so the result is a character index. An empty pattern is never
// found.
int DString::indexOf(const DString &str, int from) const {
    const char *pat = str.getAsString();
    size_t plen = strlen(pat);
    if (plen == 0)
        return -1;
    int i = from > 0 ? from : 0;
    const char *p = getAsString();
    for (int k = 0; k < i; ++k) {
        if (*p == '\0')
            return -1;
        p = CharAdv(p);
    }
    for (; *p != '\0'; p = CharAdv(p), ++i)
        if (strncmp(p, pat, plen) == 0)
            return i;
    return -1;
}

// from bounds the end of the match, not its start: in "abcabc", "abc" is found at 3 for from 6,
// because 3 + 3 <= 6, but at 0 for from 5.
int DString::lastIndexOf(const DString &str, int from) const {
    const char *pat = str.getAsString();
    size_t plen = strlen(pat);
    if (plen == 0)
        return -1;
    int slen = str.length();
    int found = -1;
    int i = 0;
    for (const char *p = getAsString(); *p != '\0' && i + slen <= from; p = CharAdv(p), ++i)
        if (strncmp(p, pat, plen) == 0)
            found = i;
    return found;
}

// When no character of the set occurs, the result is the length of the string and not -1, also for
// a from past the end.
int DString::indexOfOneOf(const DString &set, int from) const {
    const char *chars = set.getAsString();
    int i = from > 0 ? from : 0;
    const char *p = getAsString();
    for (int k = 0; k < i && *p != '\0'; ++k)
        p = CharAdv(p);
    if (*p == '\0')
        return length();
    for (; *p != '\0'; p = CharAdv(p), ++i) {
        size_t n = static_cast<size_t>(CharAdv(p) - p);
        // Characters are equal only when both their sizes and their bytes agree, so a byte inside
        // a longer character cannot match.
        for (const char *q = chars; *q != '\0'; q = CharAdv(q))
            if (static_cast<size_t>(CharAdv(q) - q) == n && memcmp(p, q, n) == 0)
                return i;
    }
    return i;
}

int DString::regionMatches(int ignoreCase, int offset, const DString &other, int otherOffset,
                           int len) const {
    if (offset < 0 || otherOffset < 0)
        return 0;
    // An empty region matches, provided neither offset is negative; this test does not look at the
    // text.
    if (len <= 0)
        return 1;
    const char *p = charPtr(getAsString(), offset);
    const char *q = charPtr(other.getAsString(), otherOffset);
    // Both sides must hold len characters from their offsets.
    const char *pe = p;
    const char *qe = q;
    for (int k = 0; k < len; ++k) {
        if (*pe == '\0' || *qe == '\0')
            return 0;
        pe = CharAdv(pe);
        qe = CharAdv(qe);
    }
    if (ignoreCase)
        return StrniCmp(p, q, static_cast<unsigned>(len)) == 0 ? 1 : 0;
    // Equal character counts can still take different numbers of bytes, so the spans are compared
    // before memcmp reads them.
    return (pe - p == qe - q && memcmp(p, q, static_cast<size_t>(pe - p)) == 0) ? 1 : 0;
}

int DString::regionMatches(int offset, const DString &other, int otherOffset, int len) const {
    return regionMatches(0, offset, other, otherOffset, len);
}

DString &DString::remove(const DString &str) {
    DString pat(str); // stays intact while this string is edited
    const char *p = pat.getAsString();
    size_t plen = strlen(p);
    if (plen == 0)
        return *this;
    long pos = findFrom(getAsString(), 0, p, plen);
    if (pos < 0)
        return *this;
    CharEdit edit(buffer);
    while (pos >= 0) {
        edit->move(static_cast<int>(pos + toInt(plen)), -toInt(plen), -1);
        // The search resumes at the same byte, where the following text has moved to. A match
        // formed across the join that starts earlier is not found: removing "ab" from "aabb"
        // leaves "ab".
        pos = findFrom(edit.data(), pos, p, plen);
    }
    return *this;
}

DString &DString::replace(const DString &oldStr, const DString &newStr) {
    // Private handles keep both texts unchanged even when an argument is this very string.
    DString from(oldStr);
    DString to(newStr);
    const char *o = from.getAsString();
    const char *n = to.getAsString();
    int olen = toInt(strlen(o));
    int nlen = toInt(strlen(n));
    if (olen == 0)
        return *this;
    long pos = findFrom(getAsString(), 0, o, static_cast<size_t>(olen));
    if (pos < 0)
        return *this;
    CharEdit edit(buffer);
    while (pos >= 0) {
        int at = static_cast<int>(pos);
        // The tail is shifted first to make or close the gap. Replacing "b" by "xyz" in "abc"
        // moves "c" from byte 2 to byte 4, and the copy at byte 1 then gives "axyzc".
        if (nlen != olen)
            edit->move(at + olen, nlen - olen, -1);
        memcpy(edit.data() + at, n, static_cast<size_t>(nlen));
        // The search goes on after the inserted text; otherwise replacing "a" by "aa" would never
        // end.
        pos = findFrom(edit.data(), at + nlen, o, static_cast<size_t>(olen));
    }
    return *this;
}

namespace {

constexpr size_t kFormatBufferSize = 1024;

DString formatV(const char *fmt, va_list ap) {
    char text[kFormatBufferSize];
    int n = vsnprintf(text, sizeof text, fmt, ap);
    // A result of 1024 bytes or more, or a formatting error, gives an empty string rather than a
    // cut text.
    if (n < 0 || static_cast<size_t>(n) >= sizeof text)
        return DString();
    return DString(text);
}

} // namespace

DString DString::format(const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    DString result = formatV(fmt, ap);
    va_end(ap);
    return result;
}

// The format comes by pointer because va_start does not permit a reference as the last named
// parameter.
DString DString::format(const DString *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    DString result = formatV(fmt->getAsString(), ap);
    va_end(ap);
    return result;
}

DString DString::valueOf(int v) {
    return format("%d", v);
}
DString DString::valueOf(long v) {
    return format("%ld", v);
}
DString DString::valueOf(unsigned int v) {
    return format("%u", v);
}
DString DString::valueOf(unsigned long v) {
    return format("%lu", v);
}
// %g keeps six significant digits, so 1234567.0 becomes "1.23457e+06".
DString DString::valueOf(double v) {
    return format("%g", v);
}
DString DString::valueOf(float v) {
    return format("%g", static_cast<double>(v));
}
DString DString::valueOf(char c) {
    char text[2] = {c, '\0'};
    return DString(text);
}
// A character without a multibyte form gives an empty string.
DString DString::valueOf(wchar_t c) {
    wchar_t text[2] = {c, L'\0'};
    return DString(text);
}

// ---- Views -------------------------------------------------------------------

DChar::DChar(DString &s) : str(s) {
    // The lock lasts as long as the view, so the string must outlive it. Copies of the string made
    // meanwhile get their own buffer and do not see the edits.
    str.buffer = str.buffer->lock(DS_CHAR);
}

DChar::~DChar() {
    str.buffer->unlock(1);
}

DChar::operator char *() {
    return str.buffer->getData();
}

DWChar::DWChar(DString &s) : str(s) {
    // Locking for wide text first converts the char text if needed. A char edit of the same string
    // while this view exists ends the process.
    str.buffer = str.buffer->lock(DS_WCHAR);
}

DWChar::~DWChar() {
    // Here the edited wide text is converted back into the char text.
    str.buffer->unlock(1);
}

DWChar::operator wchar_t *() {
    return str.buffer->getWChar();
}

// Reading takes no lock, so a shared buffer stays shared and its wide text is converted at most
// once between edits.
DWCharConst::operator wchar_t const *() const {
    return handle.buffer->getConstWData();
}
