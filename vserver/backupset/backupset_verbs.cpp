// Decoders of the backup-set stream's verbs, readers of the object-set
// requests and builders of their answers.
#include "vserver/backupset/backupset_verbs.h"

#include <cstring>
#include <new>

#include "messages/trace.h"
#include "messages/verb_dump.h"
#include "platform/wire_fields.h"
#include "verbs/verb_fields.h"
#include "vserver/core/vs_session.h"

// Turns verb bytes into caller fields and caller values back into verbs, using fixed byte offsets.
// Every text or byte string is reached through a four-byte descriptor in the verb's fixed part, an
// offset and then a length, which points into the variable area behind that part. Stream decoders
// are handed a verb, while request readers take the session's current one; helpers signal failure
// by throwing an int, which the public decoders and readers catch and return as their result, 0
// meaning success. Answer builders normally reuse the current verb's buffer, so a request must be
// read completely before its answer is begun. Sending detaches that buffer from the session.
static const char trSrcFile[] = __FILE_NAME__;

namespace {

// Covers more than malformed verbs: the request readers also return it when the current verb is
// absent or has another code, and the answer builders when they get no buffer.
constexpr int RC_PROTOCOL = 136;
constexpr int RC_NO_MEMORY = 102;
constexpr uint8_t CS_ASCII = 21;
// Counts the terminator, so a text built for an answer is cut to 8192 characters.
constexpr uint32_t TEXT_MAX = 8193;

// Each value is both the length of a verb's fixed part and the offset at which its variable area
// starts. Descriptor offsets count from there: with OSIN_VAR, an offset of 10 means byte 132 of
// the verb. Changing one shifts every text of that verb.
constexpr uint32_t OSIN_VAR = 122, OIN_VAR = 149, TOC_VAR = 170, MTOC_VAR = 77;
constexpr uint32_t OSQ_VAR = 90, OSCQ_VAR = 79, ONQR_VAR = 105, FSQ_VAR = 49, ODQ_VAR = 48;
// ENQR_LEN is a whole verb length, because that answer has no variable area.
constexpr uint32_t FSQR_VAR = 76, ODQR_VAR = 38, ENQR_LEN = 29;

#define VS_ENTER(name) TRACE(TR_ENTER, "=========> Entering " name "()\n")

// A text field into a heap buffer of TEXT_MAX bytes (a stack one of that
// size per field would weigh on the session thread).
struct TextBuffer {
    // Null when the allocation fails; text() tests for it and throws 102 in place of an exception
    // from new.
    char *p = new (std::nothrow) char[TEXT_MAX];
    ~TextBuffer() { delete[] p; }
};

// Throws 136 unless the verb holds its whole fixed part (every descriptor
// read behind lies inside it).
void requireFixed(const uint8_t *verb, uint32_t var) {
    // A verb of exactly var bytes passes: its variable area is simply empty.
    if (cuGetVerbLength(verb) < var)
        throw RC_PROTOCOL;
}

// Takes the position of a descriptor (field) and of the variable area (var), both counted from the
// start of the verb. The source line passed on is the same for every call, so name is what tells
// the fields apart in diagnostics.
void extract(uint8_t kind, const uint8_t *verb, uint32_t field, uint32_t var, char *dest,
             uint32_t size, const char *name) {
    vscuExtractVcharFunc(kind, verb, verb + field, verb + var, dest, size, 0, CS_ASCII, 0, name,
                         trSrcFile, __LINE__);
}

// The scratch buffer is released by its destructor, also when extract throws, so decoders can
// chain these calls without cleanup.
DString text(uint8_t kind, const uint8_t *verb, uint32_t field, uint32_t var, const char *name) {
    TextBuffer t;
    if (t.p == nullptr)
        throw RC_NO_MEMORY;
    extract(kind, verb, field, var, t.p, TEXT_MAX, name);
    return DString(t.p);
}

// An optional text of a request, decoded when asked.
void requestText(uint8_t kind, const uint8_t *verb, uint32_t field, uint32_t var, char *dest,
                 uint32_t size, bool decode, const char *name) {
    // A null destination or a zero size means the caller does not want this field, and its
    // descriptor is then not looked at.
    if (dest == nullptr || size == 0)
        return;
    // Cleared before the extraction, so that a throw there does not leave the caller with text
    // from an earlier request.
    dest[0] = '\0';
    extract(kind, verb, field, var, dest, size, name);
    // Decoding works in place on the extracted text, so it has to come after the extraction.
    if (decode)
        cuDecode(dest);
}

// A date takes seven bytes. Reading its last byte first makes a short verb throw before anything
// is copied: for offset 56 the probe is byte 62, and the next date starts at 63.
void copyDate(const uint8_t *verb, uint32_t offset, nfDate *out) {
    cuGetU8(verb, offset + 6); // the whole date lies inside the verb
    memcpy(out, verb + offset, sizeof *out);
}

// Null both when the session has no buffer object and when nothing is attached to it.
uint8_t *current(ZolVirtualServerSession *s) {
    JyxccBuffer *b = s->getSessionBufferObject();
    return b != nullptr ? b->data : nullptr;
}

// The current verb when it has the code, else null.
const uint8_t *request(ZolVirtualServerSession *s, uint32_t code, const char *name) {
    const uint8_t *verb = current(s);
    if (verb == nullptr || cuGetVerbCode(verb) != code) {
        // Code 0 in this trace stands for no current verb at all.
        TRACE(TR_VERBINFO, "%s: unexpected verb %#x\n", name,
              verb != nullptr ? cuGetVerbCode(verb) : 0u);
        return nullptr;
    }
    if (TR_VERBDETAIL)
        trPrintVerb(trSrcFile, __LINE__, const_cast<uint8_t *>(verb));
    return verb;
}

// The buffer an answer is built in: the current verb's, else a fresh one
// made current.
uint8_t *answerBuffer(ZolVirtualServerSession *s) {
    // Reusing the current verb means the answer overwrites the request. Values given to an answer
    // builder must therefore not point into that verb, since the builders clear its fixed part
    // before they read them.
    uint8_t *verb = current(s);
    if (verb != nullptr)
        return verb;
    verb = s->getSessionBuffer();
    if (verb != nullptr)
        s->getSessionBufferObject()->Attach(verb, JyxccSession::poolBufferSize());
    return verb;
}

// Common last step of the answer builders; the verb's header must already be set, because its code
// is traced here before the send.
int sendVerb(ZolVirtualServerSession *s, uint8_t *verb, const char *name) {
    JyxccBuffer *b = s->getSessionBufferObject();
    // Detached before the send, so the session no longer presents this verb as its current one. A
    // different attached buffer is left alone.
    if (b != nullptr && b->data == verb)
        b->Attach(nullptr, 0);
    if (TR_VERBDETAIL)
        trPrintVerb(trSrcFile, __LINE__, verb);
    TRACE(TR_VERBINFO, "%s: sending verb %#x\n", name, cuGetVerbCode(verb));
    return s->sessSendVerb(verb);
}

// Appends a text to the variable area at *used and writes its descriptor.
void putText(uint8_t *verb, uint32_t var, uint32_t field, const char *value, uint8_t kind,
             uint32_t *used) {
    // Stays 0 for a null or empty value, which then gets a descriptor of two zeros and takes no
    // room in the variable area.
    uint32_t length = 0;
    if (value != nullptr && value[0] != '\0') {
        // The insertion works on a terminated private copy, so the caller's string is not touched
        // and an overlong one is cut.
        size_t n = strnlen(value, TEXT_MAX - 1);
        char *copy = new (std::nothrow) char[n + 1];
        if (copy != nullptr) {
            memcpy(copy, value, n);
            copy[n] = '\0';
            cuInsertVerb(kind, ENC_PLAIN, copy, verb + var + *used, &length, 0, CS_ASCII, 0);
            delete[] copy;
        }
    }
    // The offset is the value of *used before this text is added. If a first text takes 5 bytes
    // and a second 3, their descriptors are (0, 5) and (5, 3), and *used ends at 8. Calls for one
    // verb must share the same counter, or texts overwrite each other.
    SetTwo(verb + field, (unsigned short)(length ? *used : 0));
    SetTwo(verb + field + 2, (unsigned short)length);
    *used += length;
}

// Counterpart of putText for raw bytes: no conversion and no terminator. The length goes into a
// two-byte field, so the caller has to keep it within 65535.
void putBytes(uint8_t *verb, uint32_t var, uint32_t field, const uint8_t *bytes, uint32_t length,
              uint32_t *used) {
    if (bytes == nullptr)
        length = 0;
    if (length > 0)
        memcpy(verb + var + *used, bytes, length);
    SetTwo(verb + field, (unsigned short)(length ? *used : 0));
    SetTwo(verb + field + 2, (unsigned short)length);
    *used += length;
}

// Lets the index and framed-data readers treat a field beyond the end of the verb as 0 instead of
// failing.
uint32_t safeU32(const uint8_t *verb, uint32_t offset) {
    try {
        return cuGetU32(verb, offset);
    } catch (int) {
        return 0;
    }
}

} // namespace

// For callers that know the layout themselves: they supply the descriptor position and the
// variable area. The fixed part is not checked as a whole here, which is why the descriptor's
// length half is read first, just for its bounds check. On a nonzero return, do not rely on dest.
int vscuGetStreamText(const uint8_t *verb, uint32_t field, uint32_t var, uint8_t kind, char *dest,
                      uint32_t destSize) {
    try {
        cuGetU16(verb, field + 2); // the descriptor lies inside the verb
        extract(kind, verb, field, var, dest, destSize, "text");
    } catch (int code) {
        return code;
    }
    return 0;
}

// *length is set to 0 first and assigned only after a successful copy, so it is 0 whenever an
// error code is returned.
int vscuGetStreamBytes(const uint8_t *verb, uint32_t field, uint32_t var, uint8_t *dest,
                       uint32_t destSize, uint32_t *length) {
    *length = 0;
    try {
        cuGetU16(verb, field + 2); // the descriptor lies inside the verb
        *length = cuVchar2MemFunc(verb, verb + field, verb + var, dest, destSize, "bytes",
                                  trSrcFile, __LINE__);
    } catch (int code) {
        return code;
    }
    return 0;
}

// Fields go straight into out as they are read, so a nonzero return can leave it partly filled.
// The same holds for the other decoders that fill a structure and can fail.
int vscuGetObjectSetInsNorm(const uint8_t *verb, ObjectSetInsNormData *out) {
    try {
        // Has to precede the field reads: once 122 bytes are known to be present, the descriptor
        // at 13 to 16 and the bytes at 82 and 83 are inside the verb.
        requireFixed(verb, OSIN_VAR);
        out->version = cuGetU8(verb, 12);
        out->nodeName = text(KIND_DELIMITER, verb, 13, OSIN_VAR, "nodeName");
        out->protocol = cuGetU8(verb, 82);
        out->dataType = cuGetU8(verb, 83);
    } catch (int code) {
        TRACE(TR_SESSION, "vscuGetObjectSetInsNorm: caught %d\n", code);
        return code;
    }
    return 0;
}

int vscuGetObjectInsNorm(const uint8_t *verb, ObjectInsNormData *out) {
    try {
        requireFixed(verb, OIN_VAR);
        out->version = cuGetU8(verb, 12);
        out->objType = cuGetU8(verb, 35);
        out->codepage = cuGetU16(verb, 118);
        out->nodeName = text(KIND_DELIMITER, verb, 14, OIN_VAR, "nodeName");
        out->fsName = text(KIND_OBJSET_FS_NAME, verb, 26, OIN_VAR, "fsName");
        // A file-space object gets no high-level or low-level name. Those two members keep what
        // they held before, so a caller reusing the structure must look at objType first.
        if (out->objType != VS_OBJTYPE_FILESPACE) {
            out->hl = text(KIND_HL_NAME, verb, 36, OIN_VAR, "hl");
            out->ll = text(KIND_LL_NAME, verb, 40, OIN_VAR, "ll");
        }
    } catch (int code) {
        TRACE(TR_SESSION, "vscuGetObjectInsNorm: caught %d\n", code);
        return code;
    }
    return 0;
}

int vscuGetObjectSetTOC(const uint8_t *verb, ObjectSetTOCData *out) {
    try {
        requireFixed(verb, TOC_VAR);
        // The file-space descriptor is checked ahead of the other fields, so a bad one gives 136
        // before out is changed.
        if (!cuIsValidVcharFunc(verb, verb + 26, verb + TOC_VAR))
            throw RC_PROTOCOL;
        out->entryType = cuGetU8(verb, 13);
        out->nodeName = text(KIND_DELIMITER, verb, 14, TOC_VAR, "nodeName");
        out->platform = text(KIND_PLAIN, verb, 18, TOC_VAR, "platform");
        out->domainName = text(KIND_PLAIN, verb, 22, TOC_VAR, "domainName");
        out->fsName = text(KIND_OBJSET_FS_NAME, verb, 26, TOC_VAR, "fsName");
        out->fsType = text(KIND_PLAIN, verb, 30, TOC_VAR, "fsType");
        out->volumeID = cuGetU32(verb, 34);
        out->dirDelim = cuGetU8(verb, 42);
        out->objType = cuGetU8(verb, 43);
        out->hl = text(KIND_HL_NAME, verb, 44, TOC_VAR, "hl");
        out->ll = text(KIND_LL_NAME, verb, 48, TOC_VAR, "ll");
        // The offsets follow the packed layout, with no alignment padding: seven-byte dates at 56
        // and 63 run directly into the four-byte values from 70 on.
        copyDate(verb, 56, &out->backStartDate);
        copyDate(verb, 63, &out->backCompleteDate);
        out->occupancyHi = cuGetU32(verb, 70);
        out->occupancyLo = cuGetU32(verb, 74);
        out->capacityHi = cuGetU32(verb, 78);
        out->capacityLo = cuGetU32(verb, 82);
        copyDate(verb, 86, &out->insertDate);
        out->objIdHi = cuGetU32(verb, 93);
        out->objIdLo = cuGetU32(verb, 97);
        out->seqNoHi = cuGetU32(verb, 101);
        out->seqNoLo = cuGetU32(verb, 105);
        out->offsetHi = cuGetU32(verb, 109);
        out->offsetLo = cuGetU32(verb, 113);
        out->groupType = cuGetU8(verb, 117);
        out->groupObjIdHi = cuGetU32(verb, 118);
        out->groupObjIdLo = cuGetU32(verb, 122);
        out->copyGroupName = text(KIND_PLAIN, verb, 130, TOC_VAR, "copyGroupName");
        out->mgmtClassName = text(KIND_PLAIN, verb, 134, TOC_VAR, "mgmtClassName");
        out->sizeEstimateHi = cuGetU32(verb, 138);
        out->sizeEstimateLo = cuGetU32(verb, 142);
    } catch (int code) {
        TRACE(TR_SESSION, "vscuGetObjectSetTOC: caught %d\n", code);
        return code;
    }
    return 0;
}

// Takes only four fields out of the 77-byte fixed part; the last ends at byte 72.
int vscuGetObjectSetMTOC(const uint8_t *verb, ObjectSetMTOCData *out) {
    try {
        requireFixed(verb, MTOC_VAR);
        out->nodeName = text(KIND_DELIMITER, verb, 17, MTOC_VAR, "nodeName");
        out->dataType = cuGetU8(verb, 51);
        out->objectSetVolIdx = cuGetU32(verb, 61);
        out->objSetTocVolIdx = cuGetU32(verb, 69);
    } catch (int code) {
        TRACE(TR_SESSION, "vscuGetObjectSetMTOC: caught %d\n", code);
        return code;
    }
    return 0;
}

// Cannot fail: a verb too short for a field yields 0 there and the result is still 0, so a caller
// cannot tell a missing index from a real zero.
int vscuGetObjectSetTOCIndex(const uint8_t *verb, ObjectSetIndexData *out) {
    out->indexHi = safeU32(verb, 12);
    out->indexLo = safeU32(verb, 16);
    return 0;
}

// Both index verbs keep these two values at bytes 12 and 16, so one reader serves them.
int vscuGetObjectSetMTOCIndex(const uint8_t *verb, ObjectSetIndexData *out) {
    return vscuGetObjectSetTOCIndex(verb, out);
}

int vscuGetFramedData(const uint8_t *verb, FramedDataData *out) {
    out->objIdHi = safeU32(verb, 23);
    out->objIdLo = safeU32(verb, 27);
    return 0;
}

// Fills the same structure as vscuGetFramedData, but both values sit one byte later: 24 and 28
// instead of 23 and 27.
int vscuGetEndFramedData(const uint8_t *verb, FramedDataData *out) {
    out->objIdHi = safeU32(verb, 24);
    out->objIdLo = safeU32(verb, 28);
    return 0;
}

// ---- Requests ------------------------------------------------------------------------------

int vscuGetObjectSetQueryRequest(ZolVirtualServerSession *s, char *node, uint32_t nodeSize,
                                 char *owner, uint32_t ownerSize, char *setName,
                                 uint32_t setNameSize, char *descr, uint32_t descrSize,
                                 uint8_t *setType, uint8_t *dataType, uint8_t *tocReqd) {
    VS_ENTER("vscuGetObjectSetQueryRequest");
    const uint8_t *verb = request(s, VS_VB_OBJECTSETQUERY, "vscuGetObjectSetQueryRequest");
    if (verb == nullptr)
        return RC_PROTOCOL;
    try {
        // The code was already matched by request(); this call also passes the fixed length. The
        // bytes indexed directly below, up to 59, lie within those 90.
        cuCheckVerbCode(verb, VS_VB_OBJECTSETQUERY, OSQ_VAR);
        requestText(KIND_DELIMITER, verb, 13, OSQ_VAR, node, nodeSize, false, "node");
        requestText(KIND_OWNER, verb, 17, OSQ_VAR, owner, ownerSize, false, "owner");
        requestText(KIND_DELIMITER, verb, 21, OSQ_VAR, setName, setNameSize, false,
                    "objectSetName");
        requestText(KIND_DELIMITER, verb, 26, OSQ_VAR, descr, descrSize, false, "descr");
        // Each output is optional: a null pointer skips that value.
        if (setType != nullptr)
            *setType = verb[25];
        if (dataType != nullptr)
            *dataType = verb[58];
        if (tocReqd != nullptr)
            *tocReqd = verb[59];
    } catch (int code) {
        TRACE(TR_SESSION, "vscuGetObjectSetQueryRequest: caught %d\n", code);
        return code;
    }
    return 0;
}

int vscuGetObjectSetContentsQueryRequest(ZolVirtualServerSession *s, char *node,
                                         uint32_t nodeSize, uint8_t *setType, uint8_t *objType) {
    VS_ENTER("vscuGetObjectSetContentsQueryRequest");
    const uint8_t *verb =
        request(s, VS_VB_OBJECTSETCONTENTSQUERY, "vscuGetObjectSetContentsQueryRequest");
    if (verb == nullptr)
        return RC_PROTOCOL;
    try {
        cuCheckVerbCode(verb, VS_VB_OBJECTSETCONTENTSQUERY, OSCQ_VAR);
        // The node descriptor lies at 26 to 29, right behind the set type in byte 25.
        requestText(KIND_DELIMITER, verb, 26, OSCQ_VAR, node, nodeSize, false, "node");
        if (setType != nullptr)
            *setType = verb[25];
        if (objType != nullptr)
            *objType = verb[34];
    } catch (int code) {
        TRACE(TR_SESSION, "vscuGetObjectSetContentsQueryRequest: caught %d\n", code);
        return code;
    }
    return 0;
}

// Fills the caller's structure, with each text limited by the size of its own array. The request's
// names are left empty until extracted, but members after a failing field keep their old contents.
int vscuGetObjectNoQueryRestoreRequest(ZolVirtualServerSession *s, ObjectNoQueryRestoreData *out) {
    VS_ENTER("vscuGetObjectNoQueryRestoreRequest");
    const uint8_t *verb =
        request(s, VS_VB_OBJECTNOQUERYRESTORE, "vscuGetObjectNoQueryRestoreRequest");
    if (verb == nullptr)
        return RC_PROTOCOL;
    try {
        cuCheckVerbCode(verb, VS_VB_OBJECTNOQUERYRESTORE, ONQR_VAR);
        requestText(KIND_DELIMITER, verb, 21, ONQR_VAR, out->objectSetName,
                    sizeof out->objectSetName, false, "objectSetName");
        requestText(KIND_DELIMITER, verb, 26, ONQR_VAR, out->node, sizeof out->node, false,
                    "node");
        requestText(KIND_OWNER, verb, 30, ONQR_VAR, out->owner, sizeof out->owner, false,
                    "owner");
        // Type 5 on the wire becomes VS_TYPE_ANY; other values pass unchanged, so 2 stays 2.
        out->objType = verb[34] == 5 ? VS_TYPE_ANY : verb[34];
        // The file space and the two name parts are decoded after extraction, whereas the set
        // name, node and owner above are taken as they arrive.
        requestText(KIND_OBJSET_FS_NAME, verb, 35, ONQR_VAR, out->fsName, sizeof out->fsName,
                    true, "fsName");
        requestText(KIND_HL_NAME, verb, 39, ONQR_VAR, out->hl, sizeof out->hl, true, "hl");
        requestText(KIND_LL_NAME, verb, 43, ONQR_VAR, out->ll, sizeof out->ll, true, "ll");
        out->lastRequested = verb[64];
        // Not read from the verb: the reader reports 0 for every request.
        out->areTagged = 0;
        out->dataType = verb[69];
        TRACE(TR_VERBINFO, "vscuGetObjectNoQueryRestoreRequest: lastRequested %u\n",
              out->lastRequested);
    } catch (int code) {
        TRACE(TR_SESSION, "vscuGetObjectNoQueryRestoreRequest: caught %d\n", code);
        return code;
    }
    return 0;
}

int vscuGetObjectSetFsQueryRequest(ZolVirtualServerSession *s, char *node, uint32_t nodeSize,
                                   char *fsName, uint32_t fsNameSize, char *setName,
                                   uint32_t setNameSize, uint8_t *volType, uint8_t *dataType,
                                   uint8_t *areTagged) {
    VS_ENTER("vscuGetObjectSetFsQueryRequest");
    const uint8_t *verb = request(s, VS_VB_FSOBJECTSETQRY, "vscuGetObjectSetFsQueryRequest");
    if (verb == nullptr)
        return RC_PROTOCOL;
    try {
        cuCheckVerbCode(verb, VS_VB_FSOBJECTSETQRY, FSQ_VAR);
        // This verb's descriptors start at byte 4, not at 13 as in the object-set query, so
        // offsets cannot be carried over from one reader to another.
        requestText(KIND_DELIMITER, verb, 4, FSQ_VAR, node, nodeSize, false, "node");
        requestText(KIND_OBJSET_FS_NAME, verb, 8, FSQ_VAR, fsName, fsNameSize, true, "fsName");
        requestText(KIND_OBJSET_FS_NAME, verb, 12, FSQ_VAR, setName, setNameSize, false,
                    "objSetName");
        if (volType != nullptr)
            *volType = verb[16];
        if (dataType != nullptr)
            *dataType = verb[17];
        if (areTagged != nullptr)
            *areTagged = 0;
    } catch (int code) {
        TRACE(TR_SESSION, "vscuGetObjectSetFsQueryRequest: caught %d\n", code);
        return code;
    }
    return 0;
}

int vscuGetObjectDescQryRequest(ZolVirtualServerSession *s, char *node, uint32_t nodeSize,
                                uint8_t *setType) {
    VS_ENTER("vscuGetObjectDescQryRequest");
    const uint8_t *verb = request(s, VS_VB_OBJECTDESCQRY, "vscuGetObjectDescQryRequest");
    if (verb == nullptr)
        return RC_PROTOCOL;
    try {
        cuCheckVerbCode(verb, VS_VB_OBJECTDESCQRY, ODQ_VAR);
        // The descriptor occupies bytes 5 to 8, and the set type is a single byte at 31, inside
        // the 48-byte fixed part.
        requestText(KIND_DELIMITER, verb, 5, ODQ_VAR, node, nodeSize, false, "node");
        if (setType != nullptr)
            *setType = verb[31];
    } catch (int code) {
        TRACE(TR_SESSION, "vscuGetObjectDescQryRequest: caught %d\n", code);
        return code;
    }
    return 0;
}

// ---- Answers -------------------------------------------------------------------------------

int vscuSendEndObjectNoQueryResp(ZolVirtualServerSession *s, uint8_t abortCode) {
    VS_ENTER("vscuSendEndObjectNoQueryResp");
    uint8_t *verb = answerBuffer(s);
    if (verb == nullptr)
        return RC_PROTOCOL;
    // Clearing comes first because the buffer may still hold the request; the abort code and the
    // header are written over the zeros.
    memset(verb, 0, ENQR_LEN);
    verb[12] = abortCode;
    cuSetVerbHeader(verb, VS_VB_ENDOBJECTNOQUERYRESTORE, ENQR_LEN);
    return sendVerb(s, verb, "vscuSendEndObjectNoQueryResp");
}

// Sends the current verb as it stands, so the caller must have built it there, header included.
// Unlike the other builders it takes no fresh buffer, and without a current verb it returns 136.
int vscuSendObjectSetQueryResp(ZolVirtualServerSession *s) {
    VS_ENTER("vscuSendObjectSetQueryResp");
    uint8_t *verb = current(s);
    if (verb == nullptr)
        return RC_PROTOCOL;
    return sendVerb(s, verb, "vscuSendObjectSetQueryResp");
}

int vscuSendObjectSetFsQueryResp(ZolVirtualServerSession *s, const char *fsName, uint32_t fsId,
                                 const char *fsType, const uint8_t *fsInfo, uint32_t fsInfoLength,
                                 const char *dirDelimiter, uint16_t codePage,
                                 const nfDate *backStart, const nfDate *backComplete,
                                 const nfDate *incrImage, uint8_t renameState) {
    VS_ENTER("vscuSendObjectSetFsQueryResp");
    uint8_t *verb = answerBuffer(s);
    if (verb == nullptr)
        return RC_PROTOCOL;
    // Only the fixed part is cleared. Old bytes further on do no harm, because the length set at
    // the end stops at the last byte written to the variable area.
    memset(verb, 0, FSQR_VAR);
    uint32_t used = 0;
    putText(verb, FSQR_VAR, 4, fsName, KIND_OBJSET_FS_NAME, &used);
    SetFour(verb + 8, fsId);
    putText(verb, FSQR_VAR, 12, fsType, KIND_DELIMITER, &used);
    // The descriptor's length has 16 bits, so information longer than 65535 bytes is left out
    // whole instead of being cut.
    putBytes(verb, FSQR_VAR, 16, fsInfo, fsInfoLength > 0xFFFF ? 0 : fsInfoLength, &used);
    // Only the first character of the delimiter string is sent.
    if (dirDelimiter != nullptr)
        verb[20] = (uint8_t)*dirDelimiter;
    SetTwo(verb + 21, codePage);
    // A null date leaves its seven bytes zero from the clearing above.
    if (backStart != nullptr)
        memcpy(verb + 23, backStart, 7);
    if (backComplete != nullptr)
        memcpy(verb + 30, backComplete, 7);
    if (incrImage != nullptr)
        memcpy(verb + 53, incrImage, 7);
    verb[60] = renameState;
    // The header comes last because the total length depends on the texts. With 5, 4 and 10 bytes
    // added, used is 19 and the verb is 76 + 19 = 95 bytes long.
    cuSetVerbHeader(verb, VS_VB_FSQRYRESPENHANCED, FSQR_VAR + used);
    return sendVerb(s, verb, "vscuSendObjectSetFsQueryResp");
}

// Builds the verb that vscuGetObjectSetTOC reads, with its three names at the same descriptor
// offsets 26, 44 and 48. Apart from those, byte 12 and the header, the fixed part stays zero.
int vscuSendObjectSetTOCResp(ZolVirtualServerSession *s, const char *fsName, const char *hl,
                             const char *ll) {
    VS_ENTER("vscuSendObjectSetTOCResp");
    uint8_t *verb = answerBuffer(s);
    if (verb == nullptr)
        return RC_PROTOCOL;
    memset(verb, 0, TOC_VAR);
    verb[12] = 3;
    uint32_t used = 0;
    putText(verb, TOC_VAR, 26, fsName, KIND_OBJSET_FS_NAME, &used);
    putText(verb, TOC_VAR, 44, hl, KIND_HL_NAME, &used);
    putText(verb, TOC_VAR, 48, ll, KIND_LL_NAME, &used);
    cuSetVerbHeader(verb, VS_VB_OBJECTSETTOC, TOC_VAR + used);
    return sendVerb(s, verb, "vscuSendObjectSetTOCResp");
}

int vscuSendObjectDescQryResp(ZolVirtualServerSession *s, const char *descr, uint32_t length) {
    VS_ENTER("vscuSendObjectDescQryResp");
    uint8_t *verb = answerBuffer(s);
    if (verb == nullptr)
        return RC_PROTOCOL;
    memset(verb, 0, ODQR_VAR);
    uint32_t used = 0;
    // The description comes with a length and need not be terminated. The zeroed array supplies
    // the terminator, and at most 8192 bytes are copied so that the last one stays zero. putText
    // then stops at the first zero byte, so anything behind an embedded one is not sent.
    char copy[TEXT_MAX] = {};
    if (descr != nullptr)
        memcpy(copy, descr, length < TEXT_MAX - 1 ? length : TEXT_MAX - 1);
    putText(verb, ODQR_VAR, 5, copy, KIND_DELIMITER, &used);
    putText(verb, ODQR_VAR, 9, "", KIND_DELIMITER, &used);
    cuSetVerbHeader(verb, VS_VB_OBJECTDESCQRYRESP, ODQR_VAR + used);
    return sendVerb(s, verb, "vscuSendObjectDescQryResp");
}
