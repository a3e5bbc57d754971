// Reading delta files in tests: the commands of a delta, decoded
// independently of the product's rebuild, and applying them to a base.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "testing/delta_files.h"

namespace vudtest {

struct DeltaCmd {
    char kind;        // 'A' add, 'C' copy
    uint32_t offset;  // copy: base offset
    uint32_t length;
    bool operator==(const DeltaCmd &o) const {
        return kind == o.kind && offset == o.offset && length == o.length;
    }
};

inline std::string describe(const std::vector<DeltaCmd> &cmds) {
    std::string s;
    for (const DeltaCmd &c : cmds)
        s += c.kind == 'A' ? "ADD(" + std::to_string(c.length) + ") "
                           : "COPY(" + std::to_string(c.offset) + "," + std::to_string(c.length) +
                                 ") ";
    return s;
}

// The commands after the header, up to END; ok is false for a delta that
// is not well formed.
inline std::vector<DeltaCmd> decodeDelta(const Bytes &d, bool *ok) {
    std::vector<DeltaCmd> out;
    *ok = false;
    if (d.size() < 2 || d[0] != 0xC5 || d[1] != 0x01)
        return out;
    size_t i = 2;
    while (i < d.size()) {
        uint8_t f = d[i++];
        if (f == 0) {
            *ok = i == d.size();
            return out;
        }
        if (f < 0x80) {
            if (i + f > d.size())
                return out;
            out.push_back({'A', static_cast<uint32_t>(i), f});
            i += f;
            continue;
        }
        static const size_t need[4] = {2, 3, 4, 7};
        int form = (f >> 5) & 3;
        if (i + need[form] > d.size())
            return out;
        const uint8_t *b = d.data() + i;
        uint32_t low = f & 31, off, len;
        switch (form) {
        case 0:
            off = b[0] << 8 | b[1];
            len = low;
            break;
        case 1:
            off = b[0] << 8 | b[1];
            len = low | uint32_t(b[2]) << 5;
            break;
        case 2:
            off = uint32_t(b[0]) << 16 | b[1] << 8 | b[2];
            len = low | uint32_t(b[3]) << 5;
            break;
        default:
            off = uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | b[2] << 8 | b[3];
            len = low | uint32_t(b[4]) << 21 | uint32_t(b[5]) << 13 | uint32_t(b[6]) << 5;
            break;
        }
        out.push_back({'C', off, len});
        i += need[form];
    }
    return out;
}

// ADD runs that follow each other joined into one, for comparing shapes.
inline std::vector<DeltaCmd> joinAdds(const std::vector<DeltaCmd> &cmds) {
    std::vector<DeltaCmd> out;
    for (const DeltaCmd &c : cmds) {
        if (c.kind == 'A' && !out.empty() && out.back().kind == 'A')
            out.back().length += c.length;
        else
            out.push_back(c.kind == 'A' ? DeltaCmd{'A', 0, c.length} : c);
    }
    return out;
}

} // namespace vudtest
