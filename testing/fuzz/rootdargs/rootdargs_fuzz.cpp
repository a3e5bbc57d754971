// The root daemon's argument records as its dispatcher decodes them from a
// request: every procedure's decoder over the bytes, with their bounds
// (strings, handles, buffers, work-record images).  A record that decodes
// encodes to bytes that decode and encode to the same bytes again, and
// decoded storage is released, a record that fails half-way included.
//
// Input: byte 0 chooses the procedure (1 to 43, taken modulo 43); the
// rest is the XDR body of its argument record.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "hsm/rootd/rootd_daemon.h"

namespace {

// The record's XDR bytes (room: at most n).
std::vector<char> encode(xdrproc_t proc, void *arg, size_t n) {
    std::vector<char> out(n);
    XDR enc;
    xdrmem_create(&enc, out.data(), static_cast<u_int>(out.size()), XDR_ENCODE);
    if (!proc(&enc, arg))
        abort();
    out.resize(xdr_getpos(&enc));
    xdr_destroy(&enc);
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1)
        return 0;
    unsigned proc = 1 + data[0] % ROOTD_LAST_PROC;
    xdrproc_t decode = rootdArgumentDecoder(proc);
    if (decode == nullptr)
        abort();
    std::vector<uint64_t> storage((rootdArgumentSize() + 7) / 8, 0);
    void *arg = storage.data();
    std::vector<char> in(data + 1, data + size);
    XDR xdrs;
    xdrmem_create(&xdrs, in.data(), static_cast<u_int>(in.size()), XDR_DECODE);
    bool ok = decode(&xdrs, arg);
    u_int used = xdr_getpos(&xdrs);
    xdr_destroy(&xdrs);
    if (ok) {
        if (used > in.size())
            abort();
        // Encoded, decoded again and encoded again, the record gives the
        // same bytes both times (a string ends at its first NUL, so the
        // first encoding may be shorter than the input).
        std::vector<char> once = encode(decode, arg, used + 8);
        std::vector<uint64_t> again((rootdArgumentSize() + 7) / 8, 0);
        XDR dec;
        xdrmem_create(&dec, once.data(), static_cast<u_int>(once.size()), XDR_DECODE);
        if (!decode(&dec, again.data()))
            abort();
        xdr_destroy(&dec);
        if (encode(decode, again.data(), used + 8) != once)
            abort();
        xdr_free(decode, reinterpret_cast<char *>(again.data()));
    }
    xdr_free(decode, static_cast<char *>(arg));
    return 0;
}
