// DString: the library's string class.  A DString is a small handle to a
// reference-counted text buffer; copies share the buffer and the first write
// through any handle gives that handle a private copy (copy-on-write).
//
// The text is kept as multibyte char text in the code set of the current
// locale and, on demand, also as wchar_t text.  The buffer keeps the two in
// step: the char text is authoritative whenever nobody is editing; a wide
// view regenerates the wide text when the char text changed, and a wide edit
// is converted back into the char text once, when the edit ends.
//
// Positions and counts of the DString members are characters of the current
// locale, not bytes; an index beyond the end is taken as the end.
//
// Threads: each handle belongs to one thread at a time, but handles that
// share one buffer may live in different threads.  The reference count is
// atomic, a shared buffer is never written (writers copy it first), and the
// one change a reader makes to a shared buffer, regenerating its wide text,
// is done by one reader while the others wait for it.
#pragma once

#include <atomic>
#include <cstddef>

// ---- Arrays ----------------------------------------------------------------

// A growable array of text units that owns its storage.
class DBuffer {
public:
    DBuffer() = default;
    DBuffer(const DBuffer &) = delete;
    virtual ~DBuffer() = default;

    virtual int isChar() const = 0;
    // Makes room for at least needed units; keep 1 copies the old contents.
    virtual void grow(int needed, int keep) = 0;
    // Replaces the text: with exact set and n not -1 the first n units of s
    // (bytes of char text, characters of wide text), otherwise all of s.
    // A text of the other kind is converted; the result is terminated.
    virtual void assign(const char *s, int n, int exact) = 0;
    virtual void assign(const wchar_t *s, int n, int exact) = 0;

    // The other buffer's whole text, converted when the kinds differ.
    DBuffer &operator=(const DBuffer &other);

    int getCapacity() const { return capacity; }

    // The smallest power of two that is at least requested, never below 16.
    static int calcNewCapacity(int requested);

protected:
    int capacity = 0;
};

class DCharBuffer : public DBuffer {
public:
    DCharBuffer() = default;
    ~DCharBuffer() override;
    DCharBuffer &operator=(const DCharBuffer &other) {
        DBuffer::operator=(other);
        return *this;
    }
    using DBuffer::operator=;

    int isChar() const override { return 1; }
    void grow(int needed, int keep) override;
    void assign(const char *s, int n, int exact) override;
    void assign(const wchar_t *s, int n, int exact) override;

    char *get() const { return data; }

    // The byte length of the text.  It is kept through assignments and
    // growth, so appending does not measure the text again; after a write
    // through the array it is measured once more when next asked for.
    int textLength() const;
    void setTextLength(int n) { length.store(n, std::memory_order_relaxed); }
    void forgetTextLength() { length.store(-1, std::memory_order_relaxed); }

private:
    char *data = nullptr;
    // -1 when unknown; readers sharing the buffer may fill it in at once,
    // all with the same value.
    mutable std::atomic<int> length{0};
};

class DWCharBuffer : public DBuffer {
public:
    DWCharBuffer() = default;
    ~DWCharBuffer() override;
    DWCharBuffer &operator=(const DWCharBuffer &other) {
        DBuffer::operator=(other);
        return *this;
    }
    using DBuffer::operator=;

    int isChar() const override { return 0; }
    void grow(int needed, int keep) override;
    // From char text n counts characters of that text.
    void assign(const char *s, int n, int exact) override;
    void assign(const wchar_t *s, int n, int exact) override;

    wchar_t *get() const { return data; }

private:
    wchar_t *data = nullptr;
};

// ---- The two representations -------------------------------------------------

// Which representation an edit works on.
enum { DS_CHAR = 0, DS_WCHAR = 1 };

// The char and wide text of one string.  The lock is a nesting count for
// editing, not a mutex: while it is 0 the char text is authoritative.
class DSyncBuffer {
public:
    DSyncBuffer();
    // Copies the authoritative text; the copy is unlocked and its wide text
    // is regenerated when first asked for.
    DSyncBuffer(const DSyncBuffer &other);
    DSyncBuffer &operator=(const DSyncBuffer &) = delete;
    virtual ~DSyncBuffer();

    // The first lock brings the representation type up to date and makes it
    // current; nested locks must ask for the same type.
    void lock(int type);
    // The last unlock makes the char text current again: a wide edit is
    // converted into the char text, a char edit leaves the wide text stale.
    void unlock();
    // Converts the current representation into type when that one may be
    // out of date (the buffer is locked or stale).
    void synchronize(int type);
    int isLocked() const { return lockCount > 0; }

    // Writable text of a locked buffer.
    char *getData();
    char *getChar();
    wchar_t *getWChar();
    // Writable char array of a locked buffer with room for needed bytes.
    char *reserve(int needed);
    // Appends n bytes of s to the char text of a buffer locked for char
    // editing, in amortised constant time; s may lie in the text itself.
    void append(const char *s, int n);
    // The byte length of the char text, brought up to date.
    int getByteLength();

    // The char text, brought up to date.
    const char *getConstData();
    // The wide text of an unlocked buffer, regenerated when stale.  Safe on
    // a buffer shared with other threads.
    const wchar_t *getConstWData();

protected:
    // Appends n bytes of s after the len bytes of the char text.
    void appendChars(int len, const char *s, int n);

    int current;
    DCharBuffer charText;
    DWCharBuffer wcharText;
    int lockCount;
    // 0 in step, 1 stale, 2 being regenerated by a reader.
    std::atomic<int> stale;
    // Set while the owner holds a writable pointer to the char text: its
    // length is then measured on every request.
    bool charHandedOut = false;
};

// A DSyncBuffer with the number of DString handles that share it.
class DSharedBuffer : public DSyncBuffer {
public:
    // An empty text with a char array of at least minCapacity bytes.
    explicit DSharedBuffer(int minCapacity);
    // byteLength bytes of s (-1: all of it); charLength is a hint, may be -1.
    DSharedBuffer(const char *s, int byteLength, int charLength);
    // The first n wide characters of s (-1: all of it), converted.
    DSharedBuffer(const wchar_t *s, int n, int charLength);
    DSharedBuffer(const DSharedBuffer &other);
    ~DSharedBuffer() override;

    // Another reference to this buffer, or a new copy while it is locked.
    DSharedBuffer *getReference();
    // Drops one reference; the last one deletes the buffer.
    void releaseReference();
    // A locked buffer owned by the caller alone: this one, or a private copy
    // when shared (this reference is then released).  The caller replaces
    // its pointer with the result.
    DSharedBuffer *lock(int type);
    void unlock(int changed);
    // Appends n bytes of s to the char text of an unlocked buffer that the
    // caller owns alone, without the locking of an edit; false (nothing
    // done) when the buffer is shared or locked.  s may lie in the text.
    bool appendOwned(const char *s, int n);
    // Replaces the text: in place when owned alone, else in a new buffer
    // (this reference is then released).  The caller replaces its pointer.
    DSharedBuffer *assign(const char *s, int byteLength, int charLength);
    DSharedBuffer *assign(const wchar_t *s, int n, int charLength);

    int getByteLen();
    int getCharLen();
    // In a locked buffer, shifts count bytes from byte index by offset bytes
    // (count -1: up to and including the terminator).  A positive offset
    // grows the array first.
    void move(int index, int offset, int count);

private:
    std::atomic<int> refcount;
};

// The process-wide empty buffer with one more reference for the caller;
// release 1 drops the process's own reference and gives null.
DSharedBuffer *getNullBuffer(int release);

// ---- DString ------------------------------------------------------------------

class DString {
public:
    DString();
    explicit DString(int minCapacity);
    DString(const char *s);
    DString(const char *s, int begin, int count);
    DString(const wchar_t *s);
    DString(const wchar_t *s, int begin, int count);
    DString(const DString &other);
    explicit DString(DSharedBuffer *buf);
    virtual ~DString();

    DString &operator=(const char *s);
    DString &operator=(const DString &other);

    const char *getAsString() const;
    int length() const;
    int isEmpty() const;
    void clear();
    void ensureCapacity(int n);

    int compareTo(const DString &other) const;
    int compareNoCase(const DString &other) const;

    // 1 when the text and its terminator fit size units; 0 when cut to the
    // whole characters that fit size - 1 units, then terminated.
    int copyTo(char *out, int size) const;
    int copyTo(wchar_t *out, int size) const;

    DString &toLower();
    DString &toUpper();
    DString &trimLeft();
    DString &trimRight();
    DString &trim();
    DString &concat(const char *s);
    DString &concat(const DString &s);

    int charAt(int i) const;
    int setCharAt(int i, char c);

    DString substring(int begin, int count) const;
    DString left(int n) const;
    DString right(int n) const;

    int startsWith(const DString &prefix, int offset = 0) const;
    int endsWith(const DString &suffix) const;
    int indexOf(const DString &str, int from = 0) const;
    int lastIndexOf(const DString &str, int from = 0x7fffffff) const;
    int indexOfOneOf(const DString &set, int from = 0) const;
    int regionMatches(int ignoreCase, int offset, const DString &other, int otherOffset,
                      int len) const;
    int regionMatches(int offset, const DString &other, int otherOffset, int len) const;

    DString &remove(const DString &str);
    DString &replace(const DString &oldStr, const DString &newStr);

    // A new string formatted as printf does.  A result of 1024 bytes or more
    // is refused: the string is then empty and nothing is written beyond the
    // formatting buffer.
    static DString format(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
    static DString format(const DString *fmt, ...);

    static DString valueOf(int v);
    static DString valueOf(long v);
    static DString valueOf(unsigned int v);
    static DString valueOf(unsigned long v);
    static DString valueOf(double v);
    static DString valueOf(float v);
    static DString valueOf(char c);
    static DString valueOf(wchar_t c);

private:
    friend class DChar;
    friend class DWChar;
    friend class DWCharConst;

    DSharedBuffer *buffer;
};

// ---- Views ----------------------------------------------------------------------

// Writable char text of a string for the lifetime of the view; the string
// gets a private buffer first when it shares one.
class DChar {
public:
    explicit DChar(DString &s);
    DChar(const DChar &) = delete;
    DChar &operator=(const DChar &) = delete;
    ~DChar();
    operator char *();

private:
    DString &str;
};

// Writable wide text; the edit is converted back into the char text when the
// view ends.
class DWChar {
public:
    explicit DWChar(DString &s);
    DWChar(const DWChar &) = delete;
    DWChar &operator=(const DWChar &) = delete;
    ~DWChar();
    operator wchar_t *();

private:
    DString &str;
};

// Read-only char text; the view holds its own handle to the string's buffer.
class DCharConst {
public:
    explicit DCharConst(const DString &s) : handle(s) {}
    operator char const *() const { return handle.getAsString(); }

private:
    DString handle;
};

// Read-only wide text, converted from the char text when that changed and
// kept until the next change.
class DWCharConst {
public:
    explicit DWCharConst(const DString &s) : handle(s) {}
    operator wchar_t const *() const;

private:
    DString handle;
};
