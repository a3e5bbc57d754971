#include "transforms/des_cipher.h"

#include <cstring>

#include "foundation/guarded_memory.h"
#include "messages/trace.h"
#include "platform/platform_functions.h"
#include "transforms/builtin_keys.h"

static const char trSrcFile[] = __FILE_NAME__;

namespace {

// The tables of the DES standard.  Bits are numbered from 1, bit 1 being the
// most significant bit of the first byte.
constexpr unsigned char kIP[64] = {58, 50, 42, 34, 26, 18, 10, 2, 60, 52, 44, 36, 28, 20, 12, 4,
                                   62, 54, 46, 38, 30, 22, 14, 6, 64, 56, 48, 40, 32, 24, 16, 8,
                                   57, 49, 41, 33, 25, 17, 9,  1, 59, 51, 43, 35, 27, 19, 11, 3,
                                   61, 53, 45, 37, 29, 21, 13, 5, 63, 55, 47, 39, 31, 23, 15, 7};
constexpr unsigned char kE[48] = {32, 1,  2,  3,  4,  5,  4,  5,  6,  7,  8,  9,  8,  9,  10, 11,
                                  12, 13, 12, 13, 14, 15, 16, 17, 16, 17, 18, 19, 20, 21, 20, 21,
                                  22, 23, 24, 25, 24, 25, 26, 27, 28, 29, 28, 29, 30, 31, 32, 1};
constexpr unsigned char kP[32] = {16, 7, 20, 21, 29, 12, 28, 17, 1,  15, 23, 26, 5,  18, 31, 10,
                                  2,  8, 24, 14, 32, 27, 3,  9,  19, 13, 30, 6,  22, 11, 4,  25};
constexpr unsigned char kPC1[56] = {57, 49, 41, 33, 25, 17, 9,  1,  58, 50, 42, 34, 26, 18,
                                    10, 2,  59, 51, 43, 35, 27, 19, 11, 3,  60, 52, 44, 36,
                                    63, 55, 47, 39, 31, 23, 15, 7,  62, 54, 46, 38, 30, 22,
                                    14, 6,  61, 53, 45, 37, 29, 21, 13, 5,  28, 20, 12, 4};
constexpr unsigned char kPC2[48] = {14, 17, 11, 24, 1,  5,  3,  28, 15, 6,  21, 10, 23, 19, 12, 4,
                                    26, 8,  16, 7,  27, 20, 13, 2,  41, 52, 31, 37, 47, 55, 30, 40,
                                    51, 45, 33, 48, 44, 49, 39, 56, 34, 53, 46, 42, 50, 36, 29, 32};
constexpr unsigned char kShifts[16] = {1, 1, 2, 2, 2, 2, 2, 2, 1, 2, 2, 2, 2, 2, 2, 1};
constexpr unsigned char kS[8][64] = {
    {14, 4,  13, 1, 2,  15, 11, 8, 3, 10, 6, 12, 5,  9,  0,  7,  0,  15, 7,  4,  14, 2,
     13, 1,  10, 6, 12, 11, 9,  5, 3, 8,  4, 1,  14, 8,  13, 6,  2,  11, 15, 12, 9,  7,
     3,  10, 5,  0, 15, 12, 8,  2, 4, 9,  1, 7,  5,  11, 3,  14, 10, 0,  6,  13},
    {15, 1,  8,  14, 6,  11, 3,  4, 9,  7,  2, 13, 12, 0,  5,  10, 3,  13, 4,  7, 15, 2,
     8,  14, 12, 0,  1,  10, 6,  9, 11, 5,  0, 14, 7,  11, 10, 4,  13, 1,  5,  8, 12, 6,
     9,  3,  2,  15, 13, 8,  10, 1, 3,  15, 4, 2,  11, 6,  7,  12, 0,  5,  14, 9},
    {10, 0,  9,  14, 6, 3,  15, 5,  1,  13, 12, 7, 11, 4,  2,  8,  13, 7, 0,  9, 3, 4,
     6,  10, 2,  8,  5, 14, 12, 11, 15, 1,  13, 6, 4,  9,  8,  15, 3,  0, 11, 1, 2, 12,
     5,  10, 14, 7,  1, 10, 13, 0,  6,  9,  8,  7, 4,  15, 14, 3,  11, 5, 2,  12},
    {7, 13, 14, 3, 0, 6,  9, 10, 1,  2, 8,  5, 11, 12, 4,  15, 13, 8,  11, 5, 6, 15,
     0, 3,  4,  7, 2, 12, 1, 10, 14, 9, 10, 6, 9,  0,  12, 11, 7,  13, 15, 1, 3, 14,
     5, 2,  8,  4, 3, 15, 0, 6,  10, 1, 13, 8, 9,  4,  5,  11, 12, 7,  2,  14},
    {2,  12, 4, 1,  7,  10, 11, 6, 8, 5,  3, 15, 13, 0,  14, 9,  14, 11, 2,  12, 4,  7,
     13, 1,  5, 0,  15, 10, 3,  9, 8, 6,  4, 2,  1,  11, 10, 13, 7,  8,  15, 9,  12, 5,
     6,  3,  0, 14, 11, 8,  12, 7, 1, 14, 2, 13, 6,  15, 0,  9,  10, 4,  5,  3},
    {12, 1,  10, 15, 9,  2,  6, 8,  0, 13, 3,  4,  14, 7,  5, 11, 10, 15, 4, 2, 7, 12,
     9,  5,  6,  1,  13, 14, 0, 11, 3, 8,  9,  14, 15, 5,  2, 8,  12, 3,  7, 0, 4, 10,
     1,  13, 11, 6,  4,  3,  2, 12, 9, 5,  15, 10, 11, 14, 1, 7,  6,  0,  8, 13},
    {4, 11, 2,  14, 15, 0,  8,  13, 3, 12, 9,  7, 5,  10, 6,  1,  13, 0,  11, 7,  4, 9,
     1, 10, 14, 3,  5,  12, 2,  15, 8, 6,  1,  4, 11, 13, 12, 3,  7,  14, 10, 15, 6, 8,
     0, 5,  9,  2,  6,  11, 13, 8,  1, 4,  10, 7, 9,  5,  0,  15, 14, 2,  3,  12},
    {13, 2, 8,  4, 6, 15, 11, 1,  10, 9,  3, 14, 5,  0,  12, 7,  1,  15, 13, 8, 10, 3,
     7,  4, 12, 5, 6, 11, 0,  14, 9,  2,  7, 11, 4,  1,  9,  12, 14, 2,  0,  6, 10, 13,
     15, 3, 5,  8, 2, 1,  14, 7,  4,  10, 8, 13, 15, 12, 9,  0,  3,  5,  6,  11}};

// Output bit j (1-based, from the most significant of outBits) takes input
// bit table[j-1] (1-based, from the most significant of inBits).
uint64_t permute(uint64_t in, const unsigned char *table, unsigned outBits, unsigned inBits) {
    uint64_t out = 0;
    for (unsigned j = 0; j < outBits; j++)
        out = (out << 1) | ((in >> (inBits - table[j])) & 1);
    return out;
}

// The permutations of the data path as lookup tables, one per input byte,
// and the S-boxes combined with P, built once from the tables above.
struct DesTables {
    uint64_t ip[8][256];
    uint64_t fp[8][256];
    uint64_t e[4][256];
    uint32_t sp[8][64];

    DesTables() {
        unsigned char fpTable[64];
        for (unsigned j = 0; j < 64; j++)
            fpTable[kIP[j] - 1] = static_cast<unsigned char>(j + 1);
        for (unsigned b = 0; b < 8; b++)
            for (unsigned v = 0; v < 256; v++) {
                uint64_t in = static_cast<uint64_t>(v) << (56 - 8 * b);
                ip[b][v] = permute(in, kIP, 64, 64);
                fp[b][v] = permute(in, fpTable, 64, 64);
            }
        for (unsigned b = 0; b < 4; b++)
            for (unsigned v = 0; v < 256; v++)
                e[b][v] = permute(static_cast<uint64_t>(v) << (24 - 8 * b), kE, 48, 32);
        for (unsigned box = 0; box < 8; box++)
            for (unsigned v = 0; v < 64; v++) {
                unsigned row = ((v >> 4) & 2) | (v & 1);
                unsigned column = (v >> 1) & 15;
                uint64_t s = static_cast<uint64_t>(kS[box][row * 16 + column]) << (28 - 4 * box);
                sp[box][v] = static_cast<uint32_t>(permute(s, kP, 32, 32));
            }
    }
};

const DesTables &tables() {
    static const DesTables t;
    return t;
}

uint64_t lookup64(const uint64_t (*table)[256], uint64_t in) {
    uint64_t out = 0;
    for (unsigned b = 0; b < 8; b++)
        out |= table[b][(in >> (56 - 8 * b)) & 0xFF];
    return out;
}

uint32_t feistel(const DesTables &t, uint32_t r, const uint32_t *k) {
    uint64_t e =
        t.e[0][r >> 24] | t.e[1][(r >> 16) & 0xFF] | t.e[2][(r >> 8) & 0xFF] | t.e[3][r & 0xFF];
    e ^= (static_cast<uint64_t>(k[0]) << 24) | k[1];
    uint32_t out = 0;
    for (unsigned box = 0; box < 8; box++)
        out |= t.sp[box][(e >> (42 - 6 * box)) & 63];
    return out;
}

uint64_t crypt(uint64_t block, const uint32_t (*keys)[2]) {
    const DesTables &t = tables();
    uint64_t x = lookup64(t.ip, block);
    uint32_t l = static_cast<uint32_t>(x >> 32), r = static_cast<uint32_t>(x);
    for (unsigned round = 0; round < 16; round++) {
        uint32_t next = l ^ feistel(t, r, keys[round]);
        l = r;
        r = next;
    }
    return lookup64(t.fp, (static_cast<uint64_t>(r) << 32) | l);
}

uint64_t load(const unsigned char *p) {
    uint64_t v = 0;
    for (unsigned i = 0; i < 8; i++)
        v = (v << 8) | p[i];
    return v;
}

void store(uint64_t v, unsigned char *p) {
    for (int i = 7; i >= 0; i--) {
        p[i] = static_cast<unsigned char>(v);
        v >>= 8;
    }
}

} // namespace

DESCrypt::DESCrypt() {
    TRACE(TR_ENCRYPT, "DESCrypt(): entering constructor\n");
    cryptoType = CRYPTO_DES56;
    encrType = ENCR_TYPE_DES56;
    keySize = 8;
    // The schedule of the all-zero key, which scheduledKey names.
    unsigned char zero[8] = {};
    memset(scheduledKey, 0xFF, sizeof scheduledKey);
    setKey(zero);
}

DESCrypt::~DESCrypt() {
    TRACE(TR_ENCRYPT, "~DESCrypt(): entering the destructor\n");
    explicit_bzero(residual, sizeof residual);
    explicit_bzero(key, sizeof key);
    explicit_bzero(subkeys, sizeof subkeys);
    explicit_bzero(scheduledKey, sizeof scheduledKey);
    explicit_bzero(chain, sizeof chain);
}

void DESCrypt::setKey(const unsigned char *newKey) {
    if (memcmp(newKey, scheduledKey, 8) == 0)
        return;
    uint64_t cd = permute(load(newKey), kPC1, 56, 64);
    uint32_t c = static_cast<uint32_t>(cd >> 28) & 0x0FFFFFFF;
    uint32_t d = static_cast<uint32_t>(cd) & 0x0FFFFFFF;
    for (unsigned round = 0; round < 16; round++) {
        for (unsigned s = 0; s < kShifts[round]; s++) {
            c = ((c << 1) | (c >> 27)) & 0x0FFFFFFF;
            d = ((d << 1) | (d >> 27)) & 0x0FFFFFFF;
        }
        uint64_t k = permute((static_cast<uint64_t>(c) << 28) | d, kPC2, 48, 56);
        subkeys[0][round][0] = static_cast<uint32_t>(k >> 24) & 0xFFFFFF;
        subkeys[0][round][1] = static_cast<uint32_t>(k) & 0xFFFFFF;
    }
    for (unsigned round = 0; round < 16; round++) {
        subkeys[1][round][0] = subkeys[0][15 - round][0];
        subkeys[1][round][1] = subkeys[0][15 - round][1];
    }
    memcpy(scheduledKey, newKey, 8);
}

uint64_t DESCrypt::encipherBlock(uint64_t block) const {
    return crypt(block, subkeys[0]);
}

uint64_t DESCrypt::decipherBlock(uint64_t block) const {
    return crypt(block, subkeys[1]);
}

int DESCrypt::desCipherData(unsigned char mode, const unsigned char *desKey, unsigned char *chainP,
                            const unsigned char *in, unsigned char *out, unsigned len) {
    TRACE(TR_ENCRYPT, "DESCrypt: entering desCipherData() with len %d\n", static_cast<int>(len));
    setKey(desKey);
    unsigned blocks = len / 8;
    unsigned rest = len % 8;
    uint64_t previous = load(chainP);
    uint64_t lastCipher = previous; // the last full ciphertext block, or the chain
    if (mode & DES_ENCRYPT) {
        for (unsigned i = 0; i < blocks; i++) {
            previous = encipherBlock(load(in + 8 * i) ^ previous);
            store(previous, out + 8 * i);
        }
        lastCipher = previous;
    } else if (blocks > 0) {
        lastCipher = load(in + 8 * (blocks - 1));
    }
    if (rest) {
        unsigned char stream[8];
        store(encipherBlock(lastCipher), stream);
        for (unsigned i = 0; i < rest; i++)
            out[8 * blocks + i] = in[8 * blocks + i] ^ stream[i];
        explicit_bzero(stream, sizeof stream);
    }
    if (!(mode & DES_ENCRYPT)) {
        // Last block first, so that a block's ciphertext is still there when
        // the block after it needs it.
        for (unsigned i = blocks; i-- > 0;) {
            uint64_t cipher = load(in + 8 * i);
            uint64_t before = i > 0 ? load(in + 8 * (i - 1)) : previous;
            store(decipherBlock(cipher) ^ before, out + 8 * i);
        }
    }
    if (mode & DES_CHAIN)
        store(lastCipher, chainP);
    return 0;
}

int DESCrypt::cipherData(unsigned char dir, unsigned char *desKey, unsigned char *in,
                         unsigned inLen, unsigned char *out, unsigned *outLen) {
    TRACE(TR_ENCRYPT, "Entering cipherData() with inLen %d\n", static_cast<int>(inLen));
    if (!out || !outLen) {
        TRACE(TR_ENCRYPT, "cipherData(): outBuff or outLenP is NULL. Returning RC_INVALID_PARM\n");
        return 109;
    }
    *outLen = inLen;
    if (inLen == 0)
        return 0;
    unsigned char iv[8];
    memcpy(iv, builtin_keys::kDesOneShotIv, sizeof iv);
    desCipherData(dir, desKey, iv, in, out, inLen);
    explicit_bzero(iv, sizeof iv);
    return 0;
}

int DESCrypt::utEncKey(unsigned char *text, unsigned textLen, unsigned char *keyOut) {
    TRACE(TR_ENCRYPT, "DESCrypt: entering utEncKey()\n");
    if (textLen == 0)
        return 109;
    unsigned length = (textLen + 7) / 8 * 8;
    unsigned char *buffer = static_cast<unsigned char *>(VUD_CALLOC(1, length));
    if (!buffer)
        return 102;
    memcpy(buffer, text, textLen);
    unsigned char derivationKey[8], iv[8];
    memcpy(derivationKey, builtin_keys::kDesDerivationKey, sizeof derivationKey);
    memcpy(iv, builtin_keys::kDesOneShotIv, sizeof iv);
    desCipherData(DES_ENCRYPT, derivationKey, iv, buffer, buffer, length);
    memcpy(keyOut, buffer + length - 8, 8);
    explicit_bzero(derivationKey, sizeof derivationKey);
    explicit_bzero(buffer, length);
    VUD_FREE(buffer);
    return 0;
}

int DESCrypt::utRand(unsigned char *buffer, unsigned length) {
    TRACE(TR_ENCRYPT, "DESCrypt: entering utRand()\n");
    if (length == 0)
        return 1;
    return buffer && psKernelRandom(buffer, length) ? 1 : 0;
}

int DESCrypt::utRandKey(unsigned char *keyOut) {
    return utRand(keyOut, 8);
}

int DESCrypt::encDataInit(unsigned char dir, char *keyText) {
    memcpy(chain, builtin_keys::kDesStreamIv, sizeof chain);
    residualCount = 0;
    TRACE(TR_ENCRYPT, "DESCrypt: entering encDataInit()\n");
    if (!keyText || !*keyText)
        return 109;
    explicit_bzero(residual, sizeof residual);
    explicit_bzero(key, sizeof key);
    int rc = utEncKey(reinterpret_cast<unsigned char *>(keyText),
                      static_cast<unsigned>(strlen(keyText)), key);
    if (rc != 0)
        return rc;
    direction = dir;
    encState = encReady;
    return 0;
}

int DESCrypt::encData(int lastBuffer, unsigned char *in, unsigned inLen, unsigned char *out,
                      unsigned *outLen) {
    TRACE(TR_ENCRYPT, "DESCrypt: entering encData() with inLen = %d\n", static_cast<int>(inLen));
    if (encState != encReady && encState != encActive) {
        TRACE(TR_ENCRYPT, "DESCrypt::encData: unexpected encState <%d>. Exiting...\n", encState);
        return 131;
    }
    encState = encActive;
    if (!out || !outLen || (!in && (!lastBuffer || inLen > 0))) {
        TRACE(TR_ENCRYPT, "DESCrypt::encData: invalid buffer\n");
        return 131;
    }
    unsigned char mode = static_cast<unsigned char>((direction & 1) | DES_CHAIN);
    // One piece of the stream, with the buffer trace around it.
    auto transform = [&](unsigned char *from, unsigned char *to, unsigned length) {
        if (TR_ENCRYPTDETAIL)
            printBuffer(from, length, 1, direction);
        desCipherData(mode, key, chain, from, to, length);
        if (TR_ENCRYPTDETAIL)
            printBuffer(to, length, 2, direction);
    };
    unsigned written = 0;
    if (residualCount > 0) {
        TRACE(TR_ENCRYPT, "%d bytes of residual data found. Will append and process\n",
              static_cast<int>(residualCount));
        unsigned take = 8 - residualCount < inLen ? 8 - residualCount : inLen;
        if (take)
            memcpy(residual + residualCount, in, take);
        residualCount += take;
        if (residualCount < 8 && !lastBuffer) {
            TRACE(TR_ENCRYPT,
                  "Deferring processing of %d bytes in the residual buffer until next call\n",
                  static_cast<int>(residualCount));
            *outLen = 0;
            return 0;
        }
        TRACE(TR_ENCRYPT, "Processing %d bytes in the residual buffer\n",
              static_cast<int>(residualCount));
        transform(residual, out, residualCount);
        written = residualCount;
        residualCount = 0;
        in += take;
        inLen -= take;
    }
    unsigned held = 0;
    if (!lastBuffer) {
        held = inLen % 8;
        memcpy(residual, in + inLen - held, held);
        residualCount = held;
    } else {
        encState = encDone;
    }
    unsigned body = inLen - held;
    *outLen = written + body;
    if (body > 0)
        transform(in, out + written, body);
    return 0;
}

int DESCrypt::encDataTerm() {
    TRACE(TR_ENCRYPT, "DESCrypt: entering encDataTerm()\n");
    if (encState == encDone && residualCount == 0) {
        encState = encTerminated;
        return 0;
    }
    if (encState == encDone)
        TRACE(TR_ENCRYPT, "DESCrypt::encDataTerm: Still some residual data left to be encrypted\n");
    else
        TRACE(TR_ENCRYPT, "DESCrypt::encDataTerm: encrypt block state is not yet encDone.\n");
    encState = encFailed;
    return 131;
}
