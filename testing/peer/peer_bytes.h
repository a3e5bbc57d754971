// Big-endian fields of the peer's verbs, by offset into a byte vector.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "testing/peer/storage_peer.h"

namespace vudpeer::bytes {

inline void put16(Bytes &b, size_t at, uint32_t v) {
    b[at] = uint8_t(v >> 8);
    b[at + 1] = uint8_t(v);
}

inline void put32(Bytes &b, size_t at, uint32_t v) {
    b[at] = uint8_t(v >> 24);
    b[at + 1] = uint8_t(v >> 16);
    b[at + 2] = uint8_t(v >> 8);
    b[at + 3] = uint8_t(v);
}

// 0 when the field does not lie inside b.
inline uint16_t get16(const Bytes &b, size_t at) {
    return at + 2 <= b.size() ? uint16_t(b[at] << 8 | b[at + 1]) : 0;
}

inline uint32_t get32(const uint8_t *p) {
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

// The bytes of the variable field whose descriptor {u16 offset, u16 length}
// is at desc, the offset counted from varArea; empty when it is absent or
// leaves the verb.
inline Bytes varField(const Bytes &v, size_t desc, size_t varArea) {
    size_t off = get16(v, desc), len = get16(v, desc + 2);
    if (len == 0 || varArea + off + len > v.size())
        return {};
    return Bytes(v.begin() + long(varArea + off), v.begin() + long(varArea + off + len));
}

// ASCII letters upper-cased, as the client sends names and passwords.
inline std::string upper7(std::string s) {
    for (char &c : s)
        if (c >= 'a' && c <= 'z')
            c = char(c - 'a' + 'A');
    return s;
}

} // namespace vudpeer::bytes
