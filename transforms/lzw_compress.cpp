// The LZW compressor: an open-addressing hash table of the codes of (byte,
// prefix code) keys, each code's key kept beside it, codes packed into
// groups of 8, the group moved to the output when it is full, at a width
// change, at a clear and at the end.  A group that does not fit the output
// buffer waits (pending) and goes first into the next one.
#include "transforms/lzw.h"

#include <cstring>

#include "foundation/guarded_memory.h"
#include "messages/trace.h"

static const char trSrcFile[] = __FILE_NAME__;

namespace {

// States of the call sequence.
enum : int {
    ST_FIRST = 1,       // initialised: the first call writes the header
    ST_OUT_FULL = 2,    // output filled up: continue with the next buffer
    ST_CLEAR_DUE = 3,   // output filled up and the clear code is still to be written
    ST_FINISH_FULL = 4, // output filled up while finishing
    ST_NEED_INPUT = 5,  // input used up
    ST_DONE = 6         // finished
};

// The dictionary: 16384 slots of 16 bits, so that even a full 12-bit table
// (3839 strings) fills less than a quarter of them and a search ends after a
// probe or two.  A slot holds a string's code, 0 when free (no string has
// code 0); the key of each code, (byte << 12) | prefix code, is in a table of
// its own indexed by the code.  The slots take 32 KiB, and the next step
// needs only the slot: the check of the code's key runs beside it.
// Which slot a string lands in never shows in the stream: the codes are
// given out in order whatever the table's layout.
constexpr unsigned kDictBits = 14;
constexpr uint32_t kDictSize = 1u << kDictBits;
constexpr uint32_t kDictMask = kDictSize - 1;
constexpr uint32_t kCodes = 1u << 12;
static_assert(kCodes <= kDictSize, "a prefix code is a slot number");
// The key of code 0 matches no key: a free slot ends a search.
constexpr uint32_t kNoKey = 0xFFFFFFFFu;

// The slot of a key: the prefix code (12 bits) turned over by 14 scatter bits
// of the byte, known before the prefix code, so that a single xor lies on the
// path from byte to byte; no two prefixes of one byte share a home slot.
struct ByteScatter {
    uint32_t v[256];
    constexpr ByteScatter() : v() {
        uint32_t x = 0x9E3779B9u;
        for (int i = 0; i < 256; ++i) {
            x ^= x << 13;
            x ^= x >> 17;
            x ^= x << 5;
            v[i] = x;
        }
    }
};
constexpr ByteScatter kByteScatter;

inline uint32_t dictSlot(uint32_t c, uint32_t prefix) {
    return prefix ^ (kByteScatter.v[c] >> (32 - kDictBits));
}

constexpr int MIN_BITS = 9;
constexpr int MAX_COMPRESS_BITS = 12;
constexpr unsigned GROUP_MAX = 12; // the widest group in bytes

} // namespace

struct cmCompressPriv_t {
    int hashSize;
    int numBits;
    int maxBits;
    int maxCode;
    int maxMaxCode;
    int freeEnt;
    unsigned char *outBuf;
    uint32_t outLen;
    uint32_t outOffset;
    uint32_t inOffset;
    uint8_t bitOffset; // bits used in groupBuf
    uint16_t *hashTab; // kDictSize slots, then keyOf
    uint32_t *keyOf;   // kCodes keys by code
    int tableSize;     // slots of the table as allocated
    int groupPending;
    int compressState;
    int hashShift;
    int prefixCode;
    // The group being filled, with room for the three bytes written at its
    // last code.
    unsigned char groupBuf[GROUP_MAX + 4];
    // The bytes waiting for room in an output buffer: a group, or the header
    // when the first output buffer is smaller than it.
    unsigned char pendBuf[GROUP_MAX];
    uint32_t pendLen;
    uint32_t pendOff;
};

namespace {

int maxCodeFor(int numBits, int maxBits, int maxMaxCode) {
    return numBits == maxBits ? maxMaxCode : (1 << numBits) - 1;
}

void clearTable(cmCompressPriv_t *p) {
    memset(p->hashTab, 0, static_cast<size_t>(p->hashSize) * sizeof(uint16_t));
}

// Copies the waiting bytes into the output as far as they fit; true when
// none wait any more.
inline bool drainPending(cmCompressPriv_t *p) {
    if (p->groupPending) {
        uint32_t room = p->outLen - p->outOffset;
        uint32_t n = p->pendLen - p->pendOff;
        if (n > room)
            n = room;
        memcpy(p->outBuf + p->outOffset, p->pendBuf + p->pendOff, n);
        p->outOffset += n;
        p->pendOff += n;
        if (p->pendOff == p->pendLen)
            p->groupPending = 0;
    }
    return !p->groupPending;
}

// Moves len bytes of the group to the output when strictly more than len
// bytes are free there, else makes them pending; the group starts empty
// again.  True when the bytes wait.
bool moveGroup(cmCompressPriv_t *p, uint32_t len) {
    if (len > 0) {
        if (p->outLen - p->outOffset > len) {
            memcpy(p->outBuf + p->outOffset, p->groupBuf, len);
            p->outOffset += len;
        } else {
            memcpy(p->pendBuf, p->groupBuf, len);
            p->pendLen = len;
            p->pendOff = 0;
            p->groupPending = 1;
        }
    }
    memset(p->groupBuf, 0, sizeof p->groupBuf);
    p->bitOffset = 0;
    return p->groupPending != 0;
}

// Writes one code at the current width; true when the output is full (a
// group waits for the next buffer).
inline __attribute__((always_inline)) bool outputCode(cmCompressPriv_t *p, int code) {
    if (p->groupPending)
        drainPending(p); // the state handlers leave room for it

    // Place the code at bitOffset, least significant bit first.
    // The bits above bitOffset are still clear: the code (at most 19 bits
    // after the shift) is or-ed into its first byte, the next two bytes are
    // simply written.
    unsigned bit = p->bitOffset;
    unsigned char *bp = p->groupBuf + (bit >> 3);
    uint32_t v = static_cast<uint32_t>(code) << (bit & 7);
    bp[0] = static_cast<unsigned char>(bp[0] | v);
    bp[1] = static_cast<unsigned char>(v >> 8);
    bp[2] = static_cast<unsigned char>(v >> 16);
    p->bitOffset = static_cast<uint8_t>(p->bitOffset + p->numBits);

    bool full = false;
    if (p->bitOffset == 8 * p->numBits)
        full = moveGroup(p, static_cast<uint32_t>(p->numBits));

    if (p->freeEnt > p->maxCode || code == CM_CLEAR_CODE) {
        // The group is closed whole, even when it is not full.
        if (p->bitOffset > 0)
            full = moveGroup(p, static_cast<uint32_t>(p->numBits)) || full;
        if (code == CM_CLEAR_CODE) {
            p->numBits = MIN_BITS;
            p->maxCode = (1 << MIN_BITS) - 1;
        } else {
            p->numBits++;
            p->maxCode = maxCodeFor(p->numBits, p->maxBits, p->maxMaxCode);
            TRACE(TR_COMPRESSDETAIL, "OutputCode: increasing numBits to %u\n",
                  static_cast<unsigned>(p->numBits));
        }
    }
    return full;
}

// The last group: only the bytes that hold code bits.
bool flushFinal(cmCompressPriv_t *p) {
    return moveGroup(p, (p->bitOffset + 7u) / 8u);
}

// The main loop over the input from inOffset; sets *status and the state.
// The hot fields live in locals and go back to the state before a call that
// reads them and when the loop ends; a code inside the group at the same
// width, the usual case, is written here, the others through outputCode.
void compressLoop(cmCompressPriv_t *p, const unsigned char *in, unsigned inLen, int *status) {
    uint16_t *const hashTab = p->hashTab;
    uint32_t *const keyOf = p->keyOf;
    unsigned char *const groupBuf = p->groupBuf;
    const int maxMaxCode = p->maxMaxCode;
    int prefix = p->prefixCode;
    int freeEnt = p->freeEnt;
    int maxCode = p->maxCode;
    unsigned numBits = static_cast<unsigned>(p->numBits);
    unsigned bit = p->bitOffset;
    uint32_t at = p->inOffset;
    auto save = [&](int state) {
        p->prefixCode = prefix;
        p->inOffset = at;
        p->freeEnt = freeEnt;
        p->compressState = state;
    };
    while (at < inLen) {
        int c = in[at++];
        uint32_t key = (static_cast<uint32_t>(c) << 12) | static_cast<uint32_t>(prefix);
        uint32_t index = dictSlot(static_cast<uint32_t>(c), static_cast<uint32_t>(prefix));
        uint32_t code = hashTab[index];
        if (keyOf[code] == key) {
            prefix = static_cast<int>(code);
            continue;
        }
        bool found = false;
        while (code != 0) {
            index = (index + 1) & kDictMask;
            code = hashTab[index];
            if (keyOf[code] == key) {
                prefix = static_cast<int>(code);
                found = true;
                break;
            }
        }
        if (found)
            continue;
        // Not in the table: the string so far goes out, c starts the next.
        bool full = false;
        if (bit + numBits < 8 * numBits && freeEnt <= maxCode) {
            // The bits above bit are still clear (see outputCode).
            unsigned char *bp = groupBuf + (bit >> 3);
            uint32_t v = static_cast<uint32_t>(prefix) << (bit & 7);
            bp[0] = static_cast<unsigned char>(bp[0] | v);
            bp[1] = static_cast<unsigned char>(v >> 8);
            bp[2] = static_cast<unsigned char>(v >> 16);
            bit += numBits;
        } else {
            p->bitOffset = static_cast<uint8_t>(bit);
            p->freeEnt = freeEnt;
            full = outputCode(p, prefix);
            bit = p->bitOffset;
            numBits = static_cast<unsigned>(p->numBits);
            maxCode = p->maxCode;
        }
        prefix = c;
        if (freeEnt < maxMaxCode) {
            keyOf[freeEnt] = key;
            hashTab[index] = static_cast<uint16_t>(freeEnt++);
        } else {
            clearTable(p);
            freeEnt = CM_FIRST_CODE;
            if (full) {
                p->bitOffset = static_cast<uint8_t>(bit);
                save(ST_CLEAR_DUE);
                *status = CM_OUTPUT_FULL;
                return;
            }
            p->bitOffset = static_cast<uint8_t>(bit);
            p->freeEnt = freeEnt;
            full = outputCode(p, CM_CLEAR_CODE);
            bit = p->bitOffset;
            numBits = static_cast<unsigned>(p->numBits);
            maxCode = p->maxCode;
        }
        if (full) {
            p->bitOffset = static_cast<uint8_t>(bit);
            save(ST_OUT_FULL);
            *status = CM_OUTPUT_FULL;
            return;
        }
    }
    p->bitOffset = static_cast<uint8_t>(bit);
    save(ST_NEED_INPUT);
    *status = CM_NEED_INPUT;
}

void takeOutput(cmCompressPriv_t *p, unsigned char *out, unsigned outLen) {
    p->outBuf = out;
    p->outLen = outLen;
    p->outOffset = 0;
}

} // namespace

int cmInitCompress(cmCompress_t *c, unsigned short maxBits) {
    if (c == nullptr || c->priv == nullptr)
        return 109;
    cmCompressPriv_t *p = c->priv;
    int bits = maxBits;
    if (bits > MAX_COMPRESS_BITS - 1)
        bits = MAX_COMPRESS_BITS;
    if (bits < MIN_BITS)
        bits = MIN_BITS;
    TRACE(TR_COMPRESS, "cmInitCompress: initializing compressor with maxBits=%u\n",
          static_cast<unsigned>(bits));
    int hashSize = static_cast<int>(kDictSize);
    // A table kept from an earlier stream is used again.
    if (p->hashTab != nullptr && p->tableSize != hashSize)
        cmEndCompress(c);
    if (p->hashTab == nullptr) {
        p->hashTab = static_cast<uint16_t *>(VUD_MALLOC(kDictSize * 2u + kCodes * 4u));
        if (p->hashTab == nullptr)
            return 102;
        p->keyOf = reinterpret_cast<uint32_t *>(p->hashTab + kDictSize);
        p->keyOf[0] = kNoKey;
        p->tableSize = hashSize;
    }
    p->hashSize = hashSize;
    p->maxBits = bits;
    p->numBits = MIN_BITS;
    p->maxCode = (1 << MIN_BITS) - 1;
    p->maxMaxCode = 1 << bits;
    p->freeEnt = CM_FIRST_CODE;
    p->hashShift = bits - 8;
    p->bitOffset = 0;
    p->outOffset = 0;
    p->inOffset = 0;
    p->prefixCode = 0;
    p->groupPending = 0;
    p->pendLen = p->pendOff = 0;
    memset(p->groupBuf, 0, sizeof p->groupBuf);
    p->outBuf = nullptr;
    p->outLen = 0;
    p->compressState = ST_FIRST;
    clearTable(p);
    return 0;
}

int cmCompressData(cmCompress_t *c, unsigned char *in, unsigned inLen, unsigned char *out,
                   unsigned outLen, unsigned *outActSize, int *status) {
    if (c == nullptr || c->priv == nullptr || outActSize == nullptr || status == nullptr)
        return 109;
    cmCompressPriv_t *p = c->priv;
    if (in == nullptr)
        inLen = 0;
    int state = p->compressState;
    if (state != ST_DONE && state != ST_NEED_INPUT && state >= ST_FIRST && out == nullptr)
        return 109;
    switch (state) {
    case ST_FIRST: {
        takeOutput(p, out, outLen);
        if (inLen == 0) {
            *outActSize = 0;
            *status = CM_FINISHED;
            p->compressState = ST_DONE;
            TRACE(TR_COMPRESS, "cmCompressData: zero data. finished.\n");
            return 121;
        }
        // The header goes where the groups wait, so that an output buffer
        // smaller than the header works too.
        p->pendBuf[0] = CM_MAGIC_1;
        p->pendBuf[1] = CM_MAGIC_2;
        p->pendBuf[2] = static_cast<unsigned char>(CM_FLAG_ALWAYS | CM_FLAG_VERSION2 | p->maxBits);
        p->pendLen = 3;
        p->pendOff = 0;
        p->groupPending = 1;
        drainPending(p);
        p->prefixCode = in[0];
        p->inOffset = 1;
        p->hashShift = p->maxBits - 8;
        if (p->groupPending) {
            p->compressState = ST_OUT_FULL;
            *status = CM_OUTPUT_FULL;
        } else {
            compressLoop(p, in, inLen, status);
        }
        break;
    }
    case ST_OUT_FULL:
    case ST_CLEAR_DUE:
        takeOutput(p, out, outLen);
        if (!drainPending(p)) {
            *status = CM_OUTPUT_FULL;
            break;
        }
        if (state == ST_CLEAR_DUE && outputCode(p, CM_CLEAR_CODE)) {
            p->compressState = ST_OUT_FULL;
            *status = CM_OUTPUT_FULL;
            break;
        }
        compressLoop(p, in, inLen, status);
        break;
    case ST_FINISH_FULL:
        takeOutput(p, out, outLen);
        if (drainPending(p) && (p->bitOffset == 0 || (!flushFinal(p) || drainPending(p))))
            p->compressState = ST_DONE;
        *status = CM_OUTPUT_FULL;
        break;
    case ST_NEED_INPUT:
        if (inLen > 0) {
            p->inOffset = 0;
            compressLoop(p, in, inLen, status);
            break;
        }
        if (outputCode(p, p->prefixCode) || flushFinal(p))
            p->compressState = ST_FINISH_FULL;
        else
            p->compressState = ST_DONE;
        *status = CM_OUTPUT_FULL;
        break;
    case ST_DONE:
        *outActSize = 0;
        *status = CM_FINISHED;
        return 121;
    default:
        TRACE(TR_COMPRESS, "cmCompressData: invalid compress state: compressState = %d\n", state);
        return CM_RC_INVALID_STATE;
    }
    *outActSize = p->outOffset;
    return 0;
}

void cmEndCompress(cmCompress_t *c) {
    if (c == nullptr || c->priv == nullptr)
        return;
    cmCompressPriv_t *p = c->priv;
    if (p->hashTab != nullptr) {
        TRACE(TR_COMPRESS, "cmEndCompress: freeing compress memory buffers.\n");
        VUD_FREE(p->hashTab);
    }
    p->hashTab = nullptr;
    p->keyOf = nullptr;
    p->tableSize = 0;
}

cmCompress_t *cmNewCompression() {
    cmCompress_t *c = static_cast<cmCompress_t *>(VUD_CALLOC(1, sizeof(cmCompress_t)));
    if (c == nullptr)
        return nullptr;
    c->priv = static_cast<cmCompressPriv_t *>(VUD_CALLOC(1, sizeof(cmCompressPriv_t)));
    if (c->priv == nullptr) {
        VUD_FREE(c);
        return nullptr;
    }
    c->cmInitCompress = cmInitCompress;
    c->cmCompressData = cmCompressData;
    c->cmEndCompress = cmEndCompress;
    return c;
}

void cmDeleteCompression(cmCompress_t *c) {
    if (c == nullptr)
        return;
    cmEndCompress(c);
    if (c->priv != nullptr)
        VUD_FREE(c->priv);
    VUD_FREE(c);
}
