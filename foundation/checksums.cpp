// CRC-32 tables and routines.
#include "foundation/checksums.h"

namespace {

constexpr std::array<uint32_t, 256> msbFirstTable() {
    std::array<uint32_t, 256> t{};
    for (uint32_t i = 0; i < 256; i++) {
        uint32_t r = i << 24;
        for (int bit = 0; bit < 8; bit++)
            r = (r & 0x80000000u) ? (r << 1) ^ 0x04C11DB7u : r << 1;
        t[i] = r;
    }
    return t;
}

constexpr std::array<uint32_t, 256> reflectedTable() {
    std::array<uint32_t, 256> t{};
    for (uint32_t i = 0; i < 256; i++) {
        uint32_t r = i;
        for (int bit = 0; bit < 8; bit++)
            r = (r & 1) ? (r >> 1) ^ 0xEDB88320u : r >> 1;
        t[i] = r;
    }
    return t;
}

constexpr std::array<uint32_t, 256> msbTable = msbFirstTable();

// The byte table split into its low and high nibble parts, entries i and
// 16 * i: the CRC is linear, so T[x] = T[x & 0xF] ^ T[(x >> 4) * 16].
constexpr std::array<uint32_t, 16> nibbleTable(int stride) {
    std::array<uint32_t, 16> t{};
    for (int i = 0; i < 16; i++)
        t[i] = msbTable[i * stride];
    return t;
}
constexpr std::array<uint32_t, 16> lowNibble = nibbleTable(1);
constexpr std::array<uint32_t, 16> highNibble = nibbleTable(16);

constexpr unsigned HASHED_NAME_INPUT = 64;

} // namespace

constinit const std::array<uint32_t, 256> zim_crctab = msbTable;
constinit const std::array<uint32_t, 256> checksum_table = reflectedTable();

int zim_crc_32(const unsigned char *data, int length, unsigned *crc) {
    if (data == nullptr)
        return 1;
    if (length <= 0)
        return 2;
    if (crc == nullptr)
        return 3;
    uint32_t r = *crc;
    for (int i = 0; i < length; i++)
        r = (r << 8) ^ zim_crctab[((r >> 24) ^ data[i]) & 0xFF];
    *crc = r;
    return 0;
}

int CheckSumBuff(void *data, unsigned length, unsigned *out, unsigned start) {
    const unsigned char *p = static_cast<const unsigned char *>(data);
    uint32_t r = start;
    if (p != nullptr)
        for (unsigned i = 0; i < length; i++)
            r = (r >> 8) ^ checksum_table[(r ^ p[i]) & 0xFF];
    if (out != nullptr)
        *out = r;
    return 0;
}

void utGenerateCRC(unsigned long *crc, char byte) {
    uint32_t r = (uint32_t)*crc;
    uint32_t x = ((r >> 24) ^ (unsigned char)byte) & 0xFF;
    *crc = (uint32_t)(r << 8) ^ lowNibble[x & 0xF] ^ highNibble[x >> 4];
}

void utGenerateHashedName(char *path, char *out) {
    unsigned long crc = 0xFFFFFFFFul;
    bool ended = false;
    for (unsigned i = 0; i < HASHED_NAME_INPUT; i++) {
        if (!ended && path[i] == '\0')
            ended = true;
        utGenerateCRC(&crc, ended ? '\0' : path[i]);
    }
    uint32_t value = ~(uint32_t)crc;
    for (int i = 0; i < 8; i++) {
        out[i] = (char)('0' + value % 10);
        value /= 10;
    }
    out[8] = '\0';
}
