/*
 * Folds a byte sequence into the caller's eight state words: whole 32-byte blocks are added and
 * mixed in turn, then the length and the remaining bytes go in before a last mixing. Both public
 * forms run the same routine. Each call ends with that closing step, so hashing data in two calls
 * gives a different result from hashing it in one.
 */
#include "transforms/block_hash.h"

namespace {

inline uint32_t le32(const uint8_t *p) {
    return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}

struct Words {
    uint32_t a, b, c, d, e, f, g, h;

    // clang-format off
    void mix() {
        a ^= b << 11; d += a; b += c;
        b ^= c >> 2;  e += b; c += d;
        c ^= d << 8;  f += c; d += e;
        d ^= e >> 16; g += d; e += f;
        e ^= f << 10; h += e; f += g;
        f ^= g >> 4;  a += f; g += h;
        g ^= h << 8;  b += g; h += a;
        h ^= a >> 9;  c += h; a += b;
    }
    // clang-format on
    void mix4() {
        mix();
        mix();
        mix();
        mix();
    }
};

void hash(const uint8_t *k, uint64_t length, uint32_t state[DS_HASH_WORDS]) {
    Words w{state[0], state[1], state[2], state[3], state[4], state[5], state[6], state[7]};
    uint64_t left = length;
    while (left >= DS_HASH_BYTES) {
        w.a += le32(k);
        w.b += le32(k + 4);
        w.c += le32(k + 8);
        w.d += le32(k + 12);
        w.e += le32(k + 16);
        w.f += le32(k + 20);
        w.g += le32(k + 24);
        w.h += le32(k + 28);
        w.mix4();
        k += DS_HASH_BYTES;
        left -= DS_HASH_BYTES;
    }
    // Only the low 32 bits of the length count. This step and the final mix4 run for empty input
    // too.
    w.h += static_cast<uint32_t>(length);
    // The last 0 to 31 bytes: seven words filled from their low byte up, the
    // eighth from its second byte (its low byte went to the length).
    uint32_t *into[7] = {&w.a, &w.b, &w.c, &w.d, &w.e, &w.f, &w.g};
    unsigned m = static_cast<unsigned>(left);
    for (unsigned i = 0; i < m && i < 28; ++i)
        *into[i / 4] += uint32_t(k[i]) << (8 * (i % 4));
    // With 30 bytes left, bytes 0 to 27 fill a to g, then byte 28 is shifted by 8 and byte 29 by
    // 16 into h.
    for (unsigned i = 28; i < m; ++i)
        w.h += uint32_t(k[i]) << (8 * (i - 27));
    w.mix4();
    state[0] = w.a;
    state[1] = w.b;
    state[2] = w.c;
    state[3] = w.d;
    state[4] = w.e;
    state[5] = w.f;
    state[6] = w.g;
    state[7] = w.h;
}

} // namespace

void dsHash32(const uint8_t *data, uint32_t length, uint32_t state[DS_HASH_WORDS]) {
    hash(data, length, state);
}

void dsHash64(const uint8_t *data, uint64_t length, uint32_t state[DS_HASH_WORDS]) {
    hash(data, length, state);
}

void dsHashInitState(uint32_t state[DS_HASH_WORDS]) {
    for (unsigned i = 0; i < DS_HASH_WORDS; ++i)
        state[i] = DS_HASH_INIT;
}
