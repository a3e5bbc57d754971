// Formatting a fetched message with its inserts into a growable char or wide
// output buffer.  A body is either plain text, the printf form (byte 0x01 and
// a printf format) or the structured form with positional inserts:
//
//   0x00 flags r r r N  order[N]  N x {stars type "%conv\0"}  N+1 pieces
//
// where the k-th order byte is the position (in text order) of the insert
// that the k-th argument fills, so that a translation may reorder inserts.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cwchar>

#include "messages/message_catalogue.h"

// One wide character in the local multibyte form, written to mb (MB_LEN_MAX
// bytes); a character without one becomes '_'.  Returns the bytes written.
size_t nlWideCharToMb(wchar_t c, mbstate_t *state, char *mb);

// A heap block that grows in steps of 4 KB and keeps its text terminated.
// When growing fails the block is freed and the buffer stays empty, so that
// a message is lost rather than cut.
class nlsBuffer {
public:
    static const int INIT_SIZE_KB = 4;
    static const int INC_SIZE_KB = 4;

    explicit nlsBuffer(int sizeKB = INIT_SIZE_KB);
    virtual ~nlsBuffer();
    virtual int isChar() = 0;
    // Append the first length characters of text (0: all of it).
    virtual int addToBuffer(const char *text, size_t length) = 0;
    virtual int addToBuffer(const wchar_t *text, size_t length) = 0;

    // Length of the text in bytes (4 per character in a wide buffer).
    virtual size_t getMsgLen() = 0;
    void *getBuffer() { return block; }
    // Grows the block to hold needed bytes; false when that failed.
    bool checkBuffer(size_t needed);
    bool failed() const { return lost; }

protected:
    // Appends the first n characters (0: all) of text of the buffer's own
    // kind, terminated.
    template <typename Ch> int appendSame(const Ch *text, size_t n);

    char *block = nullptr;
    int capacityKB = 0;
    size_t length = 0; // characters in the buffer
    bool lost = false;
};

class nlsCharBuffer : public nlsBuffer {
public:
    explicit nlsCharBuffer(int sizeKB = INIT_SIZE_KB) : nlsBuffer(sizeKB) {}
    int isChar() override { return 1; }
    int addToBuffer(const char *text, size_t length) override;
    int addToBuffer(const wchar_t *text, size_t length) override;
    size_t getMsgLen() override { return length; }
    char *text() { return block; }
};

class nlsWcharBuffer : public nlsBuffer {
public:
    explicit nlsWcharBuffer(int sizeKB = INIT_SIZE_KB) : nlsBuffer(sizeKB) {}
    int isChar() override { return 0; }
    int addToBuffer(const char *text, size_t length) override;
    int addToBuffer(const wchar_t *text, size_t length) override;
    size_t getMsgLen() override { return length * sizeof(wchar_t); }
    size_t chars() const { return length; }
    wchar_t *text() { return reinterpret_cast<wchar_t *>(block); }
};

// The message text with every insert replaced by "*" (prefix included).
// english 1 reads the American English catalogue.  out holds outSize bytes.
void nlapimsg(unsigned number, char *out, int english, size_t outSize = 4864);

// Copy of a wide text in which every character that the current locale
// cannot represent as multibyte is replaced by '_'; the caller frees it.
wchar_t *scrubChars(const wchar_t *text);

// The parts of a structured body (pointers into the body).
struct nlsDescriptor {
    unsigned stars; // int width and precision arguments before the value
    unsigned type;  // 0 string, 1 and 2 32-bit integer, 3 64-bit value
    const char *conv;
};
struct nlsStructured {
    unsigned n = 0;
    const unsigned char *order = nullptr;
    nlsDescriptor desc[256];
    const char *piece[257];
};
// Reads the descriptors and pieces of a structured body of len bytes; false
// when the body is too short for its own counts or an order byte is out of
// range.
bool nlsParseStructured(const char *body, size_t len, nlsStructured *s);

// One argument taken from the list as its descriptor says; not usable (and
// nothing taken) for a type above 3 or more than two star arguments.
struct nlsArg {
    bool usable = false;
    int star[2] = {0, 0};
    unsigned stars = 0;
    unsigned type = 0;
    const void *ptr = nullptr;
    int32_t i32 = 0;
    long long i64 = 0;
};
nlsArg nlsFetchArg(const nlsDescriptor &d, va_list *args);
