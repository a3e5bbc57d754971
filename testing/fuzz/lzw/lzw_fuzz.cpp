// The LZW expander over outside bytes, and compression read back.
//
// Input: byte 0 picks the expander's widest code (9..16), byte 1 the input
// piece size and byte 2 the output buffer size; the rest is a stream to
// expand, passed in pieces of that size into buffers of that size.  The
// expander must finish, refuse the stream with one of its codes, or ask for
// more input, and never write past a buffer; an error must stay.  Then the
// same bytes are compressed and expanded back and must come out unchanged.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "transforms/lzw.h"

namespace {

using Bytes = std::vector<unsigned char>;

template <typename Call>
int drive(const unsigned char *in, size_t size, size_t inPiece, size_t outSize, Bytes &result,
          Call call) {
    // A guard past the output buffer catches writes beyond outLen.
    Bytes out(outSize + 16, 0xA5);
    size_t pos = 0;
    for (size_t calls = 0; calls < 64 * (size + 64) + (1u << 20); ++calls) {
        size_t n = size - pos < inPiece ? size - pos : inPiece;
        unsigned char *ip = n ? const_cast<unsigned char *>(in) + pos : nullptr;
        unsigned act = 0;
        int status = 0;
        int rc = call(ip, static_cast<unsigned>(n), out.data(), static_cast<unsigned>(outSize),
                      &act, &status);
        for (size_t i = outSize; i < out.size(); i++)
            if (out[i] != 0xA5)
                abort();
        if (rc == 121) {
            if (status != CM_FINISHED)
                abort();
            return 0;
        }
        if (rc != 0)
            return rc;
        if (act > outSize)
            abort();
        if (status == CM_OUTPUT_FULL) {
            result.insert(result.end(), out.begin(), out.begin() + act);
        } else if (status == CM_NEED_INPUT) {
            if (n == 0)
                abort(); // asks for input after the end of it
            pos += n;
        } else {
            abort();
        }
        // Expansion of a small stream cannot outgrow the table's strings
        // without bound; stop runaway outputs early.
        if (result.size() > (64u << 20))
            return 0;
    }
    abort(); // never finished
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 3 || size > (1 << 16))
        return 0;
    unsigned short maxBits = static_cast<unsigned short>(9 + data[0] % 8);
    size_t inPiece = 1 + data[1] % 64 * (data[1] & 0x80 ? 64 : 1);
    size_t outSize = 1 + data[2] % 64 * (data[2] & 0x80 ? 64 : 1);
    const unsigned char *body = data + 3;
    size_t len = size - 3;

    cmExpand_t *e = cmNewExpansion();
    if (e == nullptr || e->cmInitExpand(e, maxBits) != 0)
        abort();
    Bytes expanded;
    int rc = drive(body, len, inPiece, outSize, expanded, [e](auto... args) {
        return e->cmExpandData(e, args...);
    });
    if (rc > 0) {
        if (rc != CM_RC_NOT_LZW && rc != CM_RC_TOO_WIDE && rc != CM_RC_CORRUPT)
            abort();
        // The error stays until the expander is initialised anew.
        unsigned char out[16];
        unsigned act = 0;
        int status = 0;
        if (e->cmExpandData(e, nullptr, 0, out, sizeof out, &act, &status) != rc)
            abort();
    }
    cmDeleteExpansion(e);

    // Compressed and expanded back, the bytes are unchanged.
    cmCompress_t *c = cmNewCompression();
    if (c == nullptr || c->cmInitCompress(c, 12) != 0)
        abort();
    Bytes packed;
    if (drive(body, len, inPiece, outSize < 12 ? 12 : outSize, packed, [c](auto... args) {
            return c->cmCompressData(c, args...);
        }) != 0)
        abort();
    cmDeleteCompression(c);
    cmExpand_t *back = cmNewExpansion();
    if (back == nullptr || back->cmInitExpand(back, 12) != 0)
        abort();
    Bytes restored;
    if (drive(packed.data(), packed.size(), inPiece, outSize, restored, [back](auto... args) {
            return back->cmExpandData(back, args...);
        }) != 0)
        abort();
    cmDeleteExpansion(back);
    if (restored.size() != len || (len > 0 && memcmp(restored.data(), body, len) != 0))
        abort();
    return 0;
}
