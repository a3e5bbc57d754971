// A verb laid out by its offsets, for the test peer's replies and for tests
// that make server verbs by hand: the fixed part zeroed up to the variable
// area, fields written big-endian at their offsets, variable fields appended
// behind the variable area with their {offset, length} descriptors, and the
// header (short below code 0x100, else extended) written last by bytes().
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "testing/peer/storage_peer.h"

namespace vudpeer {

class VerbBuilder {
public:
    VerbBuilder(uint32_t code, uint32_t varArea) : code_(code), v_(varArea, 0), var_(varArea) {}
    VerbBuilder &u8(uint32_t at, uint32_t x) {
        v_[at] = uint8_t(x);
        return *this;
    }
    VerbBuilder &u16(uint32_t at, uint32_t x) {
        v_[at] = uint8_t(x >> 8);
        v_[at + 1] = uint8_t(x);
        return *this;
    }
    VerbBuilder &u32(uint32_t at, uint32_t x) {
        u16(at, x >> 16);
        return u16(at + 2, x & 0xFFFF);
    }
    VerbBuilder &u64(uint32_t at, uint64_t x) {
        u32(at, uint32_t(x >> 32));
        return u32(at + 4, uint32_t(x));
    }
    VerbBuilder &raw(uint32_t at, const uint8_t *p, size_t n) {
        std::copy(p, p + n, v_.begin() + at);
        return *this;
    }
    VerbBuilder &raw(uint32_t at, const Bytes &b) { return raw(at, b.data(), b.size()); }
    // Appends a field and writes its descriptor at desc; an empty field
    // stays absent (descriptor zero).
    VerbBuilder &var(uint32_t desc, const Bytes &data) {
        if (!data.empty()) {
            u16(desc, uint32_t(v_.size() - var_));
            u16(desc + 2, uint32_t(data.size()));
            v_.insert(v_.end(), data.begin(), data.end());
        }
        return *this;
    }
    VerbBuilder &var(uint32_t desc, const std::string &text) {
        return var(desc, Bytes(text.begin(), text.end()));
    }
    // Appends bytes to the variable area without a descriptor (a record
    // that lies there on its own, such as a no-query restore's qualifier).
    VerbBuilder &append(const Bytes &data) {
        v_.insert(v_.end(), data.begin(), data.end());
        return *this;
    }
    // The whole verb with its header.
    Bytes bytes() const {
        Bytes v = v_;
        if (code_ >= 0x100) {
            v[0] = v[1] = 0;
            v[2] = uint8_t(kExtendedMark);
            v[3] = kMagic;
            for (int i = 0; i < 4; ++i) {
                v[4 + i] = uint8_t(code_ >> (24 - 8 * i));
                v[8 + i] = uint8_t(uint32_t(v.size()) >> (24 - 8 * i));
            }
        } else {
            v[0] = uint8_t(v.size() >> 8);
            v[1] = uint8_t(v.size());
            v[2] = uint8_t(code_);
            v[3] = kMagic;
        }
        return v;
    }

private:
    uint32_t code_;
    Bytes v_;
    uint32_t var_;
};

} // namespace vudpeer
