// The LZW expander: the string table as two flat arrays indexed by code
// (prefix code and last byte), a stack on which a string is spelt backwards,
// and a group reader that follows the compressor's widths and clears.  The
// reader collects a group over as many input buffers as it takes; the stack
// keeps what did not fit the output buffer for the next call.
//
// A code beyond the next free table entry cannot come from the compressor:
// it is traced and the stream is refused as corrupt, never decoded as
// something else.
#include "transforms/lzw.h"

#include <cstring>

#include "foundation/guarded_memory.h"
#include "messages/trace.h"

static const char trSrcFile[] = __FILE_NAME__;

namespace {

enum : int {
    EX_HEADER = 1,      // initialised: the header is collected
    EX_FIRST_CODE = 2,  // header read, input ran out before the first code
    EX_NEED_INPUT = 3,  // input used up
    EX_OUTPUT_FULL = 4, // output filled up
    EX_DONE = 5,        // finished
    EX_FAILED = 6       // a refused stream: errorRc answers every call
};

constexpr int MIN_BITS = 9;
constexpr int MAX_EXPAND_BITS = 16;
constexpr unsigned GROUP_BUF = 20;

// Version 1 streams: full groups at the maximum width before the table fills,
// by maxBits - 9.
const int bufReadAmt[] = {32, 64, 128, 256, 512, 1024, 2048, 4096};

enum GetCodeResult { GC_CODE, GC_NEED_INPUT, GC_END };

} // namespace

struct cmExpandPriv_t {
    int numBits;
    int maxBits;
    int streamBits;
    int clearFlag;
    int clearAtTableEnd; // the clear code stood where a version 1 compressor writes it
    uint16_t *prefixTab;
    uint8_t *suffixTab;
    uint8_t *deStack;
    int tableSize;
    int maxCode;
    int maxMaxCode;
    int freeEnt;
    const unsigned char *inBuf;
    uint32_t inLen;
    uint32_t inOffset;
    int inputEnded; // the current call's input is empty: the stream ends
    uint32_t missingBytes;
    uint32_t groupLen; // bytes in groupBuf
    int groupBits;
    int bitOffset;
    int finChar;
    int oldCode; // -1 until the first code is read
    uint32_t outCount;
    long codeReads;
    unsigned char groupBuf[GROUP_BUF];
    int expandState;
    int errorRc;
    int versionOne;
    unsigned char savedGroup[16];
    const unsigned char *replayPtr;
    int replayCount;
    int groupsSinceReset;
    int groupsSinceSaved; // groups completed since savedGroup was taken, at most 2
    unsigned char header[3];
    int headerCount;
    int stackCount;
};

namespace {

int maxCodeFor(int numBits, int maxBits, int maxMaxCode) {
    return numBits == maxBits ? maxMaxCode : (1 << numBits) - 1;
}

void takeInput(cmExpandPriv_t *p, unsigned char *in, unsigned inLen) {
    if (in == nullptr)
        inLen = 0;
    p->inBuf = in;
    p->inLen = inLen;
    p->inOffset = 0;
    p->inputEnded = inLen == 0;
}

// Fills the missing bytes of the current group from the replay bytes, then
// from the input.
void fillGroup(cmExpandPriv_t *p) {
    while (p->missingBytes > 0 && p->replayCount > 0) {
        p->groupBuf[p->groupLen++] = *p->replayPtr++;
        p->replayCount--;
        p->missingBytes--;
    }
    uint32_t avail = p->inLen - p->inOffset;
    uint32_t n = p->missingBytes < avail ? p->missingBytes : avail;
    if (n > 0) {
        memcpy(p->groupBuf + p->groupLen, p->inBuf + p->inOffset, n);
        p->groupLen += n;
        p->inOffset += n;
        p->missingBytes -= n;
    }
}

// A group has been completed (possibly short at the end of the stream).
void groupComplete(cmExpandPriv_t *p) {
    p->groupBits = static_cast<int>(8 * p->groupLen) - (p->numBits - 1);
    p->bitOffset = 0;
    if (p->groupsSinceSaved < 2)
        p->groupsSinceSaved++;
    if (p->versionOne && p->groupsSinceReset == bufReadAmt[p->maxBits - MIN_BITS]) {
        memcpy(p->savedGroup, p->groupBuf, static_cast<size_t>(p->maxBits));
        p->groupsSinceSaved = 0;
    }
}

// Fills the current group from the replay bytes and the input: GC_CODE when
// it holds a code, GC_NEED_INPUT while bytes are missing, GC_END when the
// stream ended before the group holds a code.
GetCodeResult completeGroup(cmExpandPriv_t *p) {
    fillGroup(p);
    if (p->missingBytes > 0) {
        if (!p->inputEnded)
            return GC_NEED_INPUT;
        if (p->groupLen == 0)
            return GC_END;
        p->missingBytes = 0; // the last group is shorter than its width
    }
    groupComplete(p);
    return p->bitOffset < p->groupBits ? GC_CODE : GC_END;
}

GetCodeResult getCode(cmExpandPriv_t *p, int *code) {
    if (p->missingBytes > 0) {
        GetCodeResult r = completeGroup(p);
        if (r != GC_CODE)
            return r;
    } else if (p->inputEnded && p->replayCount == 0 && p->bitOffset >= p->groupBits) {
        return GC_END;
    }

    if (p->clearFlag || p->bitOffset >= p->groupBits || p->freeEnt > p->maxCode) {
        // A new group.
        if (p->freeEnt > p->maxCode) {
            p->numBits++;
            p->maxCode = maxCodeFor(p->numBits, p->maxBits, p->maxMaxCode);
            p->groupsSinceReset = 0;
        }
        if (p->clearFlag) {
            if (p->clearAtTableEnd && p->groupLen > 2) {
                // A version 1 compressor wrote the clear code's group short:
                // what was read past the clear code beyond stale bytes of the
                // saved group belongs to the groups that follow.  Only bytes
                // read from the stream are replayed, and only after the clear
                // code of a full table, so replayed bytes never hold a clear
                // code that replays again, and each replay follows a table's
                // worth of groups read from the input.
                uint32_t n = p->groupLen - 2;
                uint32_t compared = p->groupLen < static_cast<uint32_t>(p->maxBits)
                                        ? n
                                        : static_cast<uint32_t>(p->maxBits - 2);
                if (memcmp(p->groupBuf + 2, p->savedGroup + 2, compared) != 0) {
                    memcpy(p->savedGroup, p->groupBuf + 2, n);
                    p->replayPtr = p->savedGroup;
                    p->replayCount = static_cast<int>(n);
                }
            }
            p->clearAtTableEnd = 0;
            p->numBits = MIN_BITS;
            p->maxCode = (1 << MIN_BITS) - 1;
            p->clearFlag = 0;
            p->groupsSinceReset = 0;
        }
        p->groupsSinceReset++;
        p->groupLen = 0;
        p->missingBytes = static_cast<uint32_t>(p->numBits);
        p->bitOffset = 0;
        p->groupBits = 0;
        GetCodeResult r = completeGroup(p);
        if (r != GC_CODE)
            return r;
    }

    // numBits bits at bitOffset, least significant bit first.
    int bit = p->bitOffset;
    const unsigned char *bp = p->groupBuf + (bit >> 3);
    int shift = bit & 7;
    uint32_t v = static_cast<uint32_t>(bp[0]) >> shift;
    int have = 8 - shift;
    for (int i = 1; have < p->numBits; ++i, have += 8)
        v |= static_cast<uint32_t>(bp[i]) << have;
    *code = static_cast<int>(v & ((1u << p->numBits) - 1));
    p->bitOffset += p->numBits;
    p->codeReads++;
    return GC_CODE;
}

int fail(cmExpandPriv_t *p, int rc, unsigned *outActSize) {
    p->expandState = EX_FAILED;
    p->errorRc = rc;
    p->stackCount = 0;
    *outActSize = 0;
    return rc;
}

// Emits the stack into the output; false when the output is full.
bool emitStack(cmExpandPriv_t *p, unsigned char *out, unsigned outLen) {
    while (p->stackCount > 0) {
        if (p->outCount >= outLen)
            return false;
        out[p->outCount++] = p->deStack[--p->stackCount];
    }
    return true;
}

} // namespace

int cmInitExpand(cmExpand_t *e, unsigned short maxBits) {
    if (e == nullptr || e->priv == nullptr)
        return 109;
    cmExpandPriv_t *p = e->priv;
    int bits = maxBits;
    if (bits > MAX_EXPAND_BITS)
        bits = MAX_EXPAND_BITS;
    if (bits < MIN_BITS)
        bits = MIN_BITS;
    TRACE(TR_COMPRESS, "cmInitExpand: initializing expander with maxBits: %u\n",
          static_cast<unsigned>(bits));
    int tableSize = 1 << bits;
    // Tables of an earlier stream serve when they are large enough.
    if (p->suffixTab != nullptr && p->tableSize < tableSize)
        cmEndExpand(e);
    if (p->suffixTab == nullptr) {
        unsigned n = static_cast<unsigned>(tableSize);
        p->suffixTab = static_cast<uint8_t *>(VUD_MALLOC(n));
        p->prefixTab = static_cast<uint16_t *>(VUD_MALLOC(2 * n));
        p->deStack = static_cast<uint8_t *>(VUD_MALLOC(n));
        if (p->suffixTab == nullptr || p->prefixTab == nullptr || p->deStack == nullptr) {
            cmEndExpand(e);
            return 102;
        }
        p->tableSize = tableSize;
    }
    p->maxBits = bits;
    p->streamBits = 0;
    p->numBits = MIN_BITS;
    p->maxCode = (1 << MIN_BITS) - 1;
    p->maxMaxCode = 1 << bits;
    p->freeEnt = CM_FIRST_CODE;
    p->clearFlag = 0;
    p->clearAtTableEnd = 0;
    p->inBuf = nullptr;
    p->inLen = p->inOffset = 0;
    p->inputEnded = 0;
    p->missingBytes = 0;
    p->groupLen = 0;
    p->groupBits = 0;
    p->bitOffset = 0;
    p->finChar = 0;
    p->oldCode = -1;
    p->outCount = 0;
    p->codeReads = 0;
    memset(p->groupBuf, 0, sizeof p->groupBuf);
    p->versionOne = 0;
    memset(p->savedGroup, 0, sizeof p->savedGroup);
    p->replayPtr = nullptr;
    p->replayCount = 0;
    p->groupsSinceReset = 0;
    p->groupsSinceSaved = 2;
    p->headerCount = 0;
    p->stackCount = 0;
    p->errorRc = 0;
    p->expandState = EX_HEADER;
    return 0;
}

int cmExpandData(cmExpand_t *e, unsigned char *in, unsigned inLen, unsigned char *out,
                 unsigned outLen, unsigned *outActSize, int *status) {
    if (e == nullptr || e->priv == nullptr || outActSize == nullptr || status == nullptr)
        return 109;
    cmExpandPriv_t *p = e->priv;
    if (out == nullptr && p->expandState != EX_DONE && p->expandState != EX_FAILED)
        return 109;
    switch (p->expandState) {
    case EX_HEADER: {
        takeInput(p, in, inLen);
        p->outCount = 0;
        while (p->headerCount < 3 && p->inOffset < p->inLen)
            p->header[p->headerCount++] = p->inBuf[p->inOffset++];
        if (p->headerCount < 3) {
            if (!p->inputEnded) {
                *status = CM_NEED_INPUT;
                *outActSize = 0;
                return 0;
            }
            if (p->headerCount == 0) {
                // An empty stream: the compressor writes nothing for no data.
                p->expandState = EX_DONE;
                *status = CM_OUTPUT_FULL;
                *outActSize = 0;
                return 0;
            }
            return fail(p, CM_RC_NOT_LZW, outActSize);
        }
        if (p->header[0] != CM_MAGIC_1 || p->header[1] != CM_MAGIC_2)
            return fail(p, CM_RC_NOT_LZW, outActSize);
        p->streamBits = p->header[2] & CM_FLAG_BITS;
        if (p->streamBits > p->maxBits) {
            TRACE(TR_COMPRESS, "cmExpandData: ERROR: %u bit expander unable to expand %u bit data.\n",
                  static_cast<unsigned>(p->maxBits), static_cast<unsigned>(p->streamBits));
            return fail(p, CM_RC_TOO_WIDE, outActSize);
        }
        if (p->streamBits < MIN_BITS) {
            // The compressor never writes such a stream.
            TRACE(TR_COMPRESS, "cmExpandData: ERROR: invalid code width %u in the stream header.\n",
                  static_cast<unsigned>(p->streamBits));
            return fail(p, CM_RC_NOT_LZW, outActSize);
        }
        p->maxBits = p->streamBits;
        p->versionOne = (p->header[2] & CM_FLAG_VERSION2) == 0;
        p->maxMaxCode = 1 << p->maxBits;
        for (int i = 0; i < 256; ++i) {
            p->prefixTab[i] = 0;
            p->suffixTab[i] = static_cast<uint8_t>(i);
        }
        p->freeEnt = CM_FIRST_CODE;
        TRACE(TR_COMPRESS, "cmExpandData: starting expansion of %u bit data.\n",
              static_cast<unsigned>(p->maxBits));
        if (p->inOffset == p->inLen && !p->inputEnded) {
            p->expandState = EX_FIRST_CODE;
            *status = CM_NEED_INPUT;
            *outActSize = 0;
            return 0;
        }
        break;
    }
    case EX_FIRST_CODE:
    case EX_NEED_INPUT:
        takeInput(p, in, inLen);
        break;
    case EX_OUTPUT_FULL:
        p->outCount = 0;
        break;
    case EX_DONE:
        TRACE(TR_COMPRESS, "cmExpandData: finished. outActSize %d\n", 0);
        *outActSize = 0;
        *status = CM_FINISHED;
        return 121;
    case EX_FAILED:
        *outActSize = 0;
        return p->errorRc;
    default:
        TRACE(TR_COMPRESS, "cmExpandData: invalid compress state: compressState = %d\n",
              p->expandState);
        return CM_RC_INVALID_STATE;
    }

    // Bytes of the last string that did not fit the previous output buffer.
    if (!emitStack(p, out, outLen)) {
        p->expandState = EX_OUTPUT_FULL;
        *status = CM_OUTPUT_FULL;
        *outActSize = outLen;
        return 0;
    }

    for (;;) {
        int code = 0;
        GetCodeResult r = getCode(p, &code);
        if (r == GC_NEED_INPUT) {
            p->expandState = p->oldCode < 0 ? EX_FIRST_CODE : EX_NEED_INPUT;
            *status = CM_NEED_INPUT;
            *outActSize = p->outCount;
            return 0;
        }
        if (r == GC_END) {
            p->expandState = EX_DONE;
            *status = CM_OUTPUT_FULL;
            *outActSize = p->outCount;
            return 0;
        }
        if (p->oldCode < 0) {
            // The first code always stands for a single byte.
            if (code > 255) {
                TRACE(TR_COMPRESSDETAIL,
                      "cmExpandData: the first code (%d) stands for no single byte.\n", code);
                return fail(p, CM_RC_CORRUPT, outActSize);
            }
            p->oldCode = p->finChar = code;
            p->deStack[p->stackCount++] = static_cast<uint8_t>(code);
        } else if (code == CM_CLEAR_CODE) {
            for (int i = 0; i < 256; ++i)
                p->prefixTab[i] = 0;
            p->clearFlag = 1;
            // A version 1 compressor clears when its table is full: its clear
            // code is the first code of the group after the saved group, the
            // last one of the table.  Any other clear code has a whole group.
            p->clearAtTableEnd = p->versionOne && p->freeEnt == p->maxMaxCode &&
                                 p->bitOffset == p->numBits && p->groupsSinceSaved == 1;
            p->freeEnt = CM_CLEAR_CODE;
            continue;
        } else {
            if (code > p->freeEnt) {
                TRACE(TR_COMPRESSDETAIL,
                      "The %ldth code was found to be out of sequence.\nThe code (%d) was greater "
                      "than (%d), the next available slot in the string table.\n",
                      p->codeReads, code, p->freeEnt);
                return fail(p, CM_RC_CORRUPT, outActSize);
            }
            int inCode = code;
            if (code == p->freeEnt) {
                if (code >= p->maxMaxCode)
                    return fail(p, CM_RC_CORRUPT, outActSize);
                p->deStack[p->stackCount++] = static_cast<uint8_t>(p->finChar);
                code = p->oldCode;
            }
            while (code > 255) {
                if (p->stackCount >= p->tableSize - 1) {
                    TRACE(TR_COMPRESSDETAIL, "cmExpandData: string longer than the table.\n");
                    return fail(p, CM_RC_CORRUPT, outActSize);
                }
                p->deStack[p->stackCount++] = p->suffixTab[code];
                code = p->prefixTab[code];
            }
            p->finChar = p->suffixTab[code];
            p->deStack[p->stackCount++] = static_cast<uint8_t>(p->finChar);
            if (p->freeEnt < p->maxMaxCode) {
                p->prefixTab[p->freeEnt] = static_cast<uint16_t>(p->oldCode);
                p->suffixTab[p->freeEnt] = static_cast<uint8_t>(p->finChar);
                p->freeEnt++;
            }
            p->oldCode = inCode;
        }
        if (!emitStack(p, out, outLen)) {
            p->expandState = EX_OUTPUT_FULL;
            *status = CM_OUTPUT_FULL;
            *outActSize = outLen;
            return 0;
        }
    }
}

void cmEndExpand(cmExpand_t *e) {
    if (e == nullptr || e->priv == nullptr)
        return;
    cmExpandPriv_t *p = e->priv;
    if (p->suffixTab != nullptr || p->prefixTab != nullptr || p->deStack != nullptr)
        TRACE(TR_COMPRESS, "cmEndExpand: freeing expand memory buffers.\n");
    if (p->suffixTab != nullptr)
        VUD_FREE(p->suffixTab);
    if (p->prefixTab != nullptr)
        VUD_FREE(p->prefixTab);
    if (p->deStack != nullptr)
        VUD_FREE(p->deStack);
    p->suffixTab = nullptr;
    p->prefixTab = nullptr;
    p->deStack = nullptr;
    p->tableSize = 0;
}

cmExpand_t *cmNewExpansion() {
    cmExpand_t *e = static_cast<cmExpand_t *>(VUD_CALLOC(1, sizeof(cmExpand_t)));
    if (e == nullptr)
        return nullptr;
    e->priv = static_cast<cmExpandPriv_t *>(VUD_CALLOC(1, sizeof(cmExpandPriv_t)));
    if (e->priv == nullptr) {
        VUD_FREE(e);
        return nullptr;
    }
    e->cmInitExpand = cmInitExpand;
    e->cmExpandData = cmExpandData;
    e->cmEndExpand = cmEndExpand;
    return e;
}

void cmDeleteExpansion(cmExpand_t *e) {
    if (e == nullptr)
        return;
    cmEndExpand(e);
    if (e->priv != nullptr)
        VUD_FREE(e->priv);
    VUD_FREE(e);
}
