// Test helper: the items of a scripted server reply, built as bytes: a
// two-byte length (the item's own four header bytes included), a two-byte
// code and the data.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

namespace wireitems {

using Bytes = std::vector<uint8_t>;

inline Bytes item(uint16_t code, const Bytes &data) {
    size_t len = data.size() + 4;
    Bytes out = {static_cast<uint8_t>(len >> 8), static_cast<uint8_t>(len),
                 static_cast<uint8_t>(code >> 8), static_cast<uint8_t>(code)};
    out.insert(out.end(), data.begin(), data.end());
    return out;
}
inline Bytes text(uint16_t code, const std::string &s) {
    return item(code, Bytes(s.begin(), s.end()));
}
inline Bytes u8(uint16_t code, uint8_t v) {
    return item(code, {v});
}
inline Bytes u16(uint16_t code, uint16_t v) {
    return item(code, {static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)});
}
inline Bytes u32(uint16_t code, uint32_t v) {
    return item(code, {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16),
                       static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)});
}
inline Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes &p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

} // namespace wireitems
