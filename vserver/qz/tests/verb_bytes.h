// A verb of the tests' own making: fixed fields at their offsets, variable
// fields appended behind the fixed part, the header written last.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "platform/wire_fields.h"

class VerbBytes {
public:
    VerbBytes(uint32_t code, uint32_t varOffset) : code(code), var(varOffset), v(varOffset, 0) {}
    VerbBytes &u8(uint32_t at, uint8_t x) {
        v[at] = x;
        return *this;
    }
    VerbBytes &u16(uint32_t at, uint16_t x) {
        SetTwo(&v[at], x);
        return *this;
    }
    VerbBytes &u32(uint32_t at, uint32_t x) {
        SetFour(&v[at], x);
        return *this;
    }
    VerbBytes &u64(uint32_t at, uint64_t x) {
        SetFour(&v[at], (uint32_t)(x >> 32));
        SetFour(&v[at + 4], (uint32_t)x);
        return *this;
    }
    // Appends the bytes and points the descriptor at field at them.
    VerbBytes &field(uint32_t at, const std::string &bytes) {
        SetTwo(&v[at], (unsigned short)(v.size() - var));
        SetTwo(&v[at + 2], (unsigned short)bytes.size());
        v.insert(v.end(), bytes.begin(), bytes.end());
        return *this;
    }
    // A descriptor as given, pointing anywhere.
    VerbBytes &raw(uint32_t at, uint16_t offset, uint16_t length) {
        SetTwo(&v[at], offset);
        SetTwo(&v[at + 2], length);
        return *this;
    }
    std::vector<uint8_t> bytes() const {
        std::vector<uint8_t> out = v;
        out[3] = 0xA5;
        if (code < 0x100) {
            SetTwo(&out[0], (unsigned short)out.size());
            out[2] = (uint8_t)code;
        } else {
            out[0] = out[1] = 0;
            out[2] = 8;
            SetFour(&out[4], code);
            SetFour(&out[8], (uint32_t)out.size());
        }
        return out;
    }

private:
    uint32_t code;
    uint32_t var;
    std::vector<uint8_t> v;
};

// The sign-on of node NODE1 (user root, Linux) of the session type, and
// the client's version verb that follows it, as the LAN-free tests' client
// sends them.
inline std::vector<uint8_t> nodeSignOnVerb(uint8_t sessType) {
    return VerbBytes(0x1A, 42)
        .u8(4, 0x66)
        .field(5, "Linux")
        .u8(9, sessType)
        .u8(10, 2)
        .field(11, "NODE1")
        .field(15, "root")
        .u8(19, 1)
        .field(20, "AMENG")
        .u8(24, '*')
        .u8(25, '?')
        .bytes();
}
inline std::vector<uint8_t> nodeVersionVerb() {
    return VerbBytes(0x1B, 33).u16(4, 8).u16(6, 1).field(12, "6.1").u8(16, 1).field(17, "NODE1").bytes();
}
