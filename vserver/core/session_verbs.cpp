// The codec's frame helpers and the session verbs: identification, sign-on,
// the authentication exchange, ping, sign-off, administrative answers and
// the transaction bracket.
#include <cstring>

#include "foundation/dates.h"
#include "messages/trace.h"
#include "messages/trace_output.h"
#include "messages/verb_dump.h"
#include "platform/wire_fields.h"
#include "session/code_set.h"
#include "verbs/verb_fields.h"
#include "vserver/core/virtual_server_cu.h"
#include "vserver/core/vs_session.h"

// Builds and parses session verbs in pool buffers: a fixed part addressed by byte offset, then a
// variable area for texts and byte strings. A send method fills the fixed part, appends any texts,
// writes the header once the length is known, and hands the buffer over through sendVerb. A read
// method looks at the current verb, is given one, or receives one through recvSkippingCrc and then
// returns its buffer. Parse errors are thrown as ints and come out as return codes. Answers reuse
// the current verb's buffer when there is one, so the request must be parsed first.
static const char trSrcFile[] = __FILE_NAME__;

namespace {

constexpr int RC_PROTOCOL = 136;
constexpr int RC_NO_BUFFER = -72;
constexpr uint8_t VS_CS_ASCII = 21;
// Counts the terminating null, so a text carries at most 8192 characters.
constexpr unsigned TEXT_MAX = 8193;
constexpr unsigned ADM_TEXT_MAX = 32764;

// The name must be a string literal, since it is joined to the text around it at compile time.
#define VS_ENTER(name) TRACE(TR_ENTER, "=========> Entering " name "()\n")

// The verb of the session's buffer object (the one just received).
uint8_t *current(ZolVirtualServerSession *s) {
    // A session without a buffer object and one whose object is empty both give null, so callers
    // need one test.
    JyxccBuffer *b = s->getSessionBufferObject();
    return b != nullptr ? b->data : nullptr;
}

// The buffer an answer is built in: the current verb's, else a fresh one.
uint8_t *answerBuffer(ZolVirtualServerSession *s) {
    // Building an answer here overwrites the request. Null comes back when no verb is current and
    // the session has no buffer to give.
    uint8_t *verb = current(s);
    return verb != nullptr ? verb : s->getSessionBuffer();
}

// Sends a built verb; the buffer is the peer's from then on.
int sendVerb(ZolVirtualServerSession *s, uint8_t *verb, const char *name) {
    JyxccBuffer *b = s->getSessionBufferObject();
    // The session must let go of the buffer before it is sent, or it would still point at memory
    // it no longer owns. A buffer fresh from getSessionBuffer is not attached, so nothing is
    // detached then.
    if (b != nullptr && b->data == verb)
        b->Attach(nullptr, 0);
    // Traced before the send, because the verb may not be touched afterwards.
    if (TR_VERBDETAIL)
        trPrintVerb(trSrcFile, __LINE__, verb);
    TRACE(TR_VERBINFO, "%s: sending %s\n", name, trVerbType(cuGetVerbCode(verb)));
    return s->sessSendVerb(verb);
}

// Gives the current verb's buffer back to the pool.
void releaseCurrent(ZolVirtualServerSession *s) {
    JyxccBuffer *b = s->getSessionBufferObject();
    if (b != nullptr && b->data != nullptr) {
        uint8_t *verb = b->data;
        // Detached first, so the session never refers to a buffer that is already back in the
        // pool.
        b->Attach(nullptr, 0);
        s->returnSessionBuffer(verb);
    }
}

// A text into the variable area at *used, its descriptor at field.
void putText(uint8_t *verb, uint32_t varOffset, uint32_t field, const char *text, uint32_t *used,
             uint8_t kind = KIND_DELIMITER) {
    char copy[TEXT_MAX];
    // strncpy leaves no terminator when the text fills the space, hence the explicit null on the
    // last byte. Longer texts are cut without an error.
    strncpy(copy, text, sizeof copy - 1);
    copy[sizeof copy - 1] = '\0';
    uint32_t length = 0;
    cuInsertVerb(kind, ENC_PLAIN, copy, verb + varOffset + *used, &length, 0, VS_CS_ASCII, 0);
    // The descriptor is two bytes of offset, counted from the start of the variable area, then two
    // bytes of length. If a first text takes 14 bytes, the next one gets offset 14. An empty text
    // gets offset 0 and leaves *used as it was.
    SetTwo(verb + field, (unsigned short)(length ? *used : 0));
    SetTwo(verb + field + 2, (unsigned short)length);
    *used += length;
}

// A text field of a received verb (throws 136 for one outside the verb).
DString getText(uint8_t kind, const uint8_t *verb, uint32_t field, uint32_t varOffset,
                uint8_t charSet, const char *name) {
    // The field is a four-byte descriptor, and its offset counts from varOffset, which callers set
    // to the size of the verb's fixed part.
    char text[TEXT_MAX];
    vscuExtractVcharFunc(kind, verb, verb + field, verb + varOffset, text, sizeof text, 0, charSet,
                         0, name, trSrcFile, __LINE__);
    return DString(text);
}

// An opaque byte field into buffer (at most VS_AUTH_MSG_MAX bytes and its
// capacity; a longer field throws 136).
void getBytes(const uint8_t *verb, uint32_t field, uint32_t varOffset, JyxccBuffer *buffer,
              const char *name) {
    // A caller that does not want the field passes null, and the field is then not checked either.
    if (buffer == nullptr)
        return;
    // With a capacity of 8 the room is 8; with one above VS_AUTH_MSG_MAX that limit applies.
    uint32_t room = buffer->capacity < VS_AUTH_MSG_MAX ? buffer->capacity : VS_AUTH_MSG_MAX;
    buffer->ResetBuffer();
    // A field with content needs somewhere to go, while an empty field is accepted even by a
    // buffer without storage.
    if (GetTwo(verb + field + 2) != 0 && buffer->data == nullptr)
        throw RC_PROTOCOL;
    buffer->length = cuVchar2MemFunc(verb, verb + field, verb + varOffset, buffer->data, room,
                                     name, trSrcFile, __LINE__);
}

// Turns the result byte of an authentication answer into a return code. Only 1 means success; a
// zero byte, like every value not listed, becomes 137.
int convertAuthResult(uint8_t wire) {
    switch (wire) {
    case 1: return 0;
    case 3: return 52;
    case 4: return 61;
    default: return 137;
    }
}

// A fixed-size verb of header only.
int sendHeaderOnly(ZolVirtualServerSession *s, uint8_t *verb, uint32_t code, const char *name) {
    // These verbs are the four header bytes alone, so anything left in a reused buffer behind them
    // is not part of the verb.
    memset(verb, 0, 4);
    cuSetVerbHeader(verb, code, 4);
    return sendVerb(s, verb, name);
}

} // namespace

// Receives the next verb, passing over one CRC verb in front of it. On success the buffer belongs
// to the caller, who must return it to the session; on failure *verbOut is null and there is
// nothing to give back.
int ZolVirtualServerCU::recvSkippingCrc(ZolVirtualServerSession *s, uint8_t **verbOut) {
    uint8_t *verb = nullptr;
    int rc = s->sessRecvVerb(&verb);
    // Tested once, not in a loop: a second CRC verb in a row reaches the caller, whose code check
    // then refuses it.
    if (rc == 0 && verb != nullptr && cuGetVerbCode(verb) == VS_VB_CRC) {
        s->returnSessionBuffer(verb);
        // Cleared so that a failing second receive does not lead to the CRC buffer being returned
        // twice below.
        verb = nullptr;
        rc = s->sessRecvVerb(&verb);
    }
    if (rc != 0) {
        TRACE(TR_VERBINFO, "Rc from sessRecv() = %d\n", rc);
        s->returnSessionBuffer(verb);
        *verbOut = nullptr;
        return rc;
    }
    *verbOut = verb;
    return 0;
}

int ZolVirtualServerCU::vscuGetIdentifyRequest(ZolVirtualServerSession *s) {
    VS_ENTER("vscuGetIdentifyRequest");
    uint8_t *verb = current(s);
    // The verb stays current, which lets vscuSendIdentifyResp build its answer in the same buffer.
    // No verb at all counts as a protocol error.
    return verb != nullptr && cuGetVerbCode(verb) == VS_VB_IDENTIFY ? 0 : RC_PROTOCOL;
}

int ZolVirtualServerCU::vscuSendIdentifyResp(ZolVirtualServerSession *s) {
    VS_ENTER("vscuSendIdentifyResp");
    uint8_t *verb = answerBuffer(s);
    if (verb == nullptr)
        return RC_PROTOCOL;
    // The variable area begins at this offset, so the descriptors at 13 and 17 count from byte 45.
    constexpr uint32_t FIXED = 45;
    // Clears what the request left in the fixed part; the bytes behind it are written by putText.
    memset(verb, 0, FIXED);
    verb[4] = 102;
    verb[5] = VS_CS_ASCII;
    nfDate now{};
    long usec = 0;
    GetTimeOfDay(&now, &usec);
    memcpy(verb + 6, &now, sizeof now);
    uint32_t used = 0;
    putText(verb, FIXED, 13, "Virtual Server", &used);
    putText(verb, FIXED, 17, "Virtual Platform", &used);
    SetTwo(verb + 21, VS_SERVER_VERSION);
    SetTwo(verb + 23, VS_SERVER_RELEASE);
    SetTwo(verb + 25, VS_SERVER_LEVEL);
    SetTwo(verb + 27, VS_SERVER_SUBLEVEL);
    memcpy(verb + 29, s->serverFuncMap, VS_FUNCMAP_LEN);
    // Comes after both texts because only then does used hold the full size of the variable area.
    cuSetVerbHeader(verb, VS_VB_IDENTIFYRESP, FIXED + used);
    return sendVerb(s, verb, "vscuSendIdentifyResp");
}

int ZolVirtualServerCU::vscuSendIdentify(ZolVirtualServerSession *s) {
    VS_ENTER("vscuSendIdentify");
    // This opens an exchange instead of answering one, so it takes a fresh buffer and leaves the
    // current verb alone.
    uint8_t *verb = s->getSessionBuffer();
    if (verb == nullptr)
        return RC_PROTOCOL;
    return sendHeaderOnly(s, verb, VS_VB_IDENTIFY, "vscuSendIdentify");
}

int ZolVirtualServerCU::vscuGetIdentifyResp(ZolVirtualServerSession *s, uint8_t *given,
                                            vsIdentifyResp_t *out) {
    VS_ENTER("vscuGetIdentifyResp");
    uint8_t *verb = given;
    // A verb handed in remains the caller's property. One received here is returned at the end, on
    // the error path too, since the catch block falls through to that step.
    if (verb == nullptr) {
        int rc = recvSkippingCrc(s, &verb);
        if (rc != 0)
            return rc;
    }
    int rc = 0;
    try {
        cuCheckVerbCode(verb, VS_VB_IDENTIFYRESP, 45);
        if (out != nullptr) {
            uint32_t length = cuGetVerbLength(verb);
            out->version = verb[4];
            // Must be set before the texts are read, because they are converted from the character
            // set the verb itself names.
            out->charSet = verb[5];
            memcpy(out->serverDate, verb + 6, 7);
            out->serverName = getText(KIND_PLAIN, verb, 13, 45, out->charSet, "serverName");
            out->serverType = getText(KIND_PLAIN, verb, 17, 45, out->charSet, "serverType");
            out->ver = (uint16_t)GetTwo(verb + 21);
            out->rel = (uint16_t)GetTwo(verb + 23);
            out->lev = (uint16_t)GetTwo(verb + 25);
            out->subLev = (uint16_t)GetTwo(verb + 27);
            memcpy(out->funcMap, verb + 29, VS_FUNCMAP_LEN);
            // The identity kept as it came: never more than the verb holds.
            out->rawLength = length < VS_IDENTIFY_RAW_MAX ? length : VS_IDENTIFY_RAW_MAX;
            memcpy(out->raw, verb, out->rawLength);
        }
    } catch (int code) {
        TRACE(TR_SESSION, "vscuGetIdentifyResp: caught %d\n", code);
        rc = code;
    }
    if (given == nullptr)
        s->returnSessionBuffer(verb);
    return rc;
}

int ZolVirtualServerCU::vscuGetPingRequest(ZolVirtualServerSession *s) {
    VS_ENTER("vscuGetPingRequest");
    uint8_t *verb = current(s);
    // Like the identify check, this only looks at the code and keeps the buffer for the answer.
    return verb != nullptr && cuGetVerbCode(verb) == VS_VB_PING ? 0 : RC_PROTOCOL;
}

int ZolVirtualServerCU::vscuSendPingResp(ZolVirtualServerSession *s) {
    VS_ENTER("vscuSendPingResp");
    uint8_t *verb = answerBuffer(s);
    if (verb == nullptr)
        return RC_PROTOCOL;
    // The answer carries the same verb code as the request.
    return sendHeaderOnly(s, verb, VS_VB_PING, "vscuSendPingResp");
}

int ZolVirtualServerCU::vscuSendPing(ZolVirtualServerSession *s) {
    VS_ENTER("vscuSendPing");
    uint8_t *verb = s->getSessionBuffer();
    // Unlike the other send methods here, a missing buffer gives -72 and not 136.
    if (verb == nullptr)
        return RC_NO_BUFFER;
    return sendHeaderOnly(s, verb, VS_VB_PING, "vscuSendPing");
}

int ZolVirtualServerCU::vscuSendSignOff(ZolVirtualServerSession *s) {
    VS_ENTER("vscuSendSignOff");
    uint8_t *verb = s->getSessionBuffer();
    if (verb == nullptr)
        return RC_PROTOCOL;
    // Nothing is received afterwards: the method ends with the result of the send.
    return sendHeaderOnly(s, verb, VS_VB_SIGNOFF, "vscuSendSignOff");
}

// Parses a sign-on the caller already holds; the buffer stays the caller's on every path. The
// members of out are filled in order, so after a nonzero return some may be set and others not.
int ZolVirtualServerCU::vscuGetSignOn(ZolVirtualServerSession *, uint8_t *verb,
                                      uint8_t peerCharSet, vsSignOn_t *out) {
    VS_ENTER("vscuGetSignOn");
    constexpr uint32_t FIXED = 42;
    try {
        // Thrown inside the try so that a missing verb is traced and returned like a malformed
        // one.
        if (verb == nullptr)
            throw RC_PROTOCOL;
        cuCheckVerbCode(verb, VS_VB_SIGNON, FIXED);
        // Without an output the call serves as a check of the verb code alone.
        if (out == nullptr)
            return 0;
        out->version = verb[4];
        out->platform = getText(KIND_PLAIN, verb, 5, FIXED, peerCharSet, "platform");
        out->sessType = verb[9];
        out->idType = verb[10];
        out->id = getText(KIND_PLAIN, verb, 11, FIXED, peerCharSet, "id");
        out->owner = getText(KIND_OWNER, verb, 15, FIXED, peerCharSet, "owner");
        out->matchMethod = verb[19];
        out->language = getText(KIND_PLAIN, verb, 20, FIXED, peerCharSet, "language");
        // Each wildcard is a single byte on the wire. Giving it a null of its own makes it a
        // string, and converting with length 1 leaves that null alone.
        char wild[2][2] = {{(char)verb[24], 0}, {(char)verb[25], 0}};
        Cvt2ClientCS(peerCharSet, reinterpret_cast<uint8_t *>(wild[0]), 1);
        Cvt2ClientCS(peerCharSet, reinterpret_cast<uint8_t *>(wild[1]), 1);
        out->anyMatchChar = wild[0];
        out->exactMatchChar = wild[1];
        memcpy(out->funcMap, verb + 26, VS_FUNCMAP_LEN);
    } catch (int code) {
        TRACE(TR_SESSION, "vscuGetSignOn: caught %d\n", code);
        return code;
    }
    return 0;
}

int ZolVirtualServerCU::vscuSendSignOnResp(ZolVirtualServerSession *s, uint8_t authentication,
                                           uint8_t result) {
    VS_ENTER("vscuSendSignOnResp");
    uint8_t *verb = answerBuffer(s);
    if (verb == nullptr)
        return RC_PROTOCOL;
    constexpr uint32_t FIXED = 18;
    memset(verb, 0, FIXED);
    uint32_t used = 0;
    putText(verb, FIXED, 4, "null_platform", &used);
    // The client-side reader adds 50 to this byte, so 0 is seen there as 50.
    verb[8] = result;
    verb[9] = 2;
    verb[10] = 3;
    verb[11] = 3;
    verb[12] = 1;
    verb[13] = 2;
    verb[14] = 2;
    // Last of the seven bytes from 9 to 15 that a client reads as one options array; the six
    // before it are constant.
    verb[15] = authentication;
    SetTwo(verb + 16, 40);
    cuSetVerbHeader(verb, VS_VB_SIGNONRESP, FIXED + used);
    return sendVerb(s, verb, "vscuSendSignOnResp");
}

int ZolVirtualServerCU::vscuGetSignOnEnhanced(ZolVirtualServerSession *, uint8_t *verb,
                                              uint8_t peerCharSet, vsSignOnEnhanced_t *out) {
    VS_ENTER("vscuGetSignOnEnhanced");
    // Texts start at byte 33: a request with "6.1" and "admin" is 33 + 3 + 5 = 41 bytes long.
    constexpr uint32_t FIXED = 33;
    try {
        if (verb == nullptr)
            throw RC_PROTOCOL;
        cuCheckVerbCode(verb, VS_VB_SIGNON_ENH, FIXED);
        if (out == nullptr)
            return 0;
        out->clntVersion = (uint16_t)GetTwo(verb + 4);
        out->clntRelease = (uint16_t)GetTwo(verb + 6);
        out->clntLevel = (uint16_t)GetTwo(verb + 8);
        out->clntSubLevel = (uint16_t)GetTwo(verb + 10);
        out->osLevel = getText(KIND_PLAIN, verb, 12, FIXED, peerCharSet, "clntOSLevel");
        out->applType = verb[16];
        out->userId = getText(KIND_PLAIN, verb, 17, FIXED, peerCharSet, "userid");
        out->reqUseridAuths = (uint16_t)GetTwo(verb + 21);
        out->serverAffinityId = (uint16_t)GetTwo(verb + 23);
    } catch (int code) {
        TRACE(TR_SESSION, "vscuGetSignOnEnhanced: caught %d\n", code);
        return code;
    }
    return 0;
}

int ZolVirtualServerCU::vscuSendSignOnEnhancedResp(ZolVirtualServerSession *s, uint8_t result) {
    VS_ENTER("vscuSendSignOnEnhancedResp");
    uint8_t *verb = answerBuffer(s);
    if (verb == nullptr)
        return RC_PROTOCOL;
    constexpr uint32_t FIXED = 29;
    // The zeros matter: bytes 5 to 8 describe the event vector, and offset 0 with length 0 tells
    // the client there is none.
    memset(verb, 0, FIXED);
    verb[4] = result;
    // Read by the client as its communication timeout; the two bytes after it are the user id
    // authorities.
    SetFour(verb + 9, 60000);
    SetTwo(verb + 13, 0xFFFF);
    cuSetVerbHeader(verb, VS_VB_SIGNONERESP, FIXED);
    return sendVerb(s, verb, "vscuSendSignOnEnhancedResp");
}

int ZolVirtualServerCU::vscuGetSignOnAuth(ZolVirtualServerSession *s, int, JyxccBuffer *msg) {
    VS_ENTER("vscuGetSignOnAuth");
    uint8_t *verb = nullptr;
    int rc = recvSkippingCrc(s, &verb);
    if (rc != 0)
        return rc;
    // Checked apart from cuCheckVerbCode so that an unexpected verb is traced by its number. The
    // buffer has to go back on this early exit as well.
    if (cuGetVerbCode(verb) != VS_VB_SIGNONAUTH) {
        TRACE(TR_SESSION, "vscuGetSignOnAuth: Out of sequence verb received. Verb # %hd: \n",
              (short)cuGetVerbCode(verb));
        s->returnSessionBuffer(verb);
        return RC_PROTOCOL;
    }
    try {
        cuCheckVerbCode(verb, VS_VB_SIGNONAUTH, 8);
        // For the bytes 00 00 00 03 at offset 4, the message is the three bytes 8 to 10 of an
        // 11-byte verb.
        getBytes(verb, 4, 8, msg, "authMsg");
    } catch (int code) {
        TRACE(TR_SESSION, "vscuGetSignOnAuth: caught %d\n", code);
        rc = code;
    }
    // Possible only now, since getBytes has copied the message out of the verb.
    s->returnSessionBuffer(verb);
    return rc;
}

int ZolVirtualServerCU::vscuGetSignOnAuthEx(ZolVirtualServerSession *s, int, JyxccBuffer *nodeMsg,
                                            JyxccBuffer *userMsg) {
    VS_ENTER("vscuGetSignOnAuthEx");
    uint8_t *verb = nullptr;
    int rc = recvSkippingCrc(s, &verb);
    if (rc != 0)
        return rc;
    if (cuGetVerbCode(verb) != VS_VB_SIGNONAUTHEX) {
        TRACE(TR_SESSION, "vscuGetSignOnAuthEx: Out of sequence verb received. Verb # %hd: \n",
              (short)cuGetVerbCode(verb));
        s->returnSessionBuffer(verb);
        return RC_PROTOCOL;
    }
    try {
        cuCheckVerbCode(verb, VS_VB_SIGNONAUTHEX, 32);
        // Both messages share the area at byte 32. With "ab" and "xyz" the descriptors are 0/2 and
        // 2/3, so the user message starts at byte 34. If the node message is refused, the user
        // message is not read.
        getBytes(verb, 4, 32, nodeMsg, "authMsgNode");
        getBytes(verb, 8, 32, userMsg, "authMsgUserid");
    } catch (int code) {
        TRACE(TR_SESSION, "vscuGetSignOnAuthEx: caught %d\n", code);
        rc = code;
    }
    s->returnSessionBuffer(verb);
    return rc;
}

int ZolVirtualServerCU::vscuSendAuthResult(ZolVirtualServerSession *s, const nfDate *lastAccess,
                                           uint8_t result) {
    VS_ENTER("vscuSendAuthResult");
    uint8_t *verb = answerBuffer(s);
    if (verb == nullptr)
        return RC_PROTOCOL;
    memset(verb, 0, 12);
    // Without a date its seven bytes stay zero.
    if (lastAccess != nullptr)
        memcpy(verb + 4, lastAccess, 7);
    // Sent as the wire value, not a return code: the reader's convertAuthResult turns 1 into 0.
    verb[11] = result;
    cuSetVerbHeader(verb, VS_VB_AUTHRESULT, 12);
    return sendVerb(s, verb, "vscuSendAuthResult");
}

int ZolVirtualServerCU::vscuSendAuthResultEx(ZolVirtualServerSession *s, const nfDate *nodeAccess,
                                             const nfDate *userAccess, uint8_t nodeResult,
                                             uint8_t userResult) {
    VS_ENTER("vscuSendAuthResultEx");
    uint8_t *verb = answerBuffer(s);
    if (verb == nullptr)
        return RC_PROTOCOL;
    // Bytes 20 to 43 are left zero, so the key descriptor at 20 reads as an empty field in
    // vscuGetAuthResultEx.
    memset(verb, 0, 44);
    if (nodeAccess != nullptr)
        memcpy(verb + 4, nodeAccess, 7);
    if (userAccess != nullptr)
        memcpy(verb + 11, userAccess, 7);
    verb[18] = nodeResult;
    verb[19] = userResult;
    cuSetVerbHeader(verb, VS_VB_AUTHRESULTEX, 44);
    return sendVerb(s, verb, "vscuSendAuthResultEx");
}

// The return code tells whether an answer could be read; a refused authentication still returns 0
// and shows up in *result. Callers have to look at both.
int ZolVirtualServerCU::vscuGetAuthResult(ZolVirtualServerSession *s, int, nfDate *lastAccess,
                                          int *result) {
    VS_ENTER("vscuGetAuthResult");
    uint8_t *verb = nullptr;
    int rc = recvSkippingCrc(s, &verb);
    if (rc != 0)
        return rc;
    try {
        cuCheckVerbCode(verb, VS_VB_AUTHRESULT, 12);
        if (lastAccess != nullptr)
            memcpy(lastAccess, verb + 4, 7);
        if (result != nullptr)
            *result = convertAuthResult(verb[11]);
    } catch (int code) {
        rc = code;
    }
    s->returnSessionBuffer(verb);
    return rc;
}

int ZolVirtualServerCU::vscuGetAuthResultEx(ZolVirtualServerSession *s, int, nfDate *nodeAccess,
                                            nfDate *userAccess, int *nodeResult, int *userResult,
                                            JyxccBuffer *key) {
    VS_ENTER("vscuGetAuthResultEx");
    uint8_t *verb = nullptr;
    int rc = recvSkippingCrc(s, &verb);
    if (rc != 0)
        return rc;
    try {
        cuCheckVerbCode(verb, VS_VB_AUTHRESULTEX, 44);
        if (nodeAccess != nullptr)
            memcpy(nodeAccess, verb + 4, 7);
        if (userAccess != nullptr)
            memcpy(userAccess, verb + 11, 7);
        if (nodeResult != nullptr)
            *nodeResult = convertAuthResult(verb[18]);
        if (userResult != nullptr)
            *userResult = convertAuthResult(verb[19]);
        // Read last, so a key that does not fit returns 136 after the dates and results have
        // already been stored.
        getBytes(verb, 20, 44, key, "remoteClientSessKey");
    } catch (int code) {
        TRACE(TR_SESSION, "vscuGetAuthResultEx: caught %d\n", code);
        rc = code;
    }
    s->returnSessionBuffer(verb);
    return rc;
}

int ZolVirtualServerCU::vscuSendAdmCmdResp(ZolVirtualServerSession *s, uint8_t kind, uint16_t code,
                                           const char *text) {
    VS_ENTER("vscuSendAdmCmdResp");
    uint8_t *verb = answerBuffer(s);
    if (verb == nullptr)
        return RC_PROTOCOL;
    // Kind 1 carries text and ignores code; every other kind carries code and ignores text.
    if (kind == 1) {
        // Static to keep about 32 KB off the stack, and per thread so that concurrent sessions do
        // not share it.
        static thread_local char line[ADM_TEXT_MAX];
        // Copied before the verb is cleared, so a text lying in the reused request buffer
        // survives. At most 32763 characters are kept, which fits the two-byte length.
        strncpy(line, text != nullptr ? text : "", sizeof line - 1);
        line[sizeof line - 1] = '\0';
        uint32_t length = (uint32_t)strlen(line);
        memset(verb, 0, length + 8);
        verb[4] = 1;
        SetTwo(verb + 5, (unsigned short)length);
        memcpy(verb + 7, line, length);
        // The text starts at byte 7, so "OK" makes a 9-byte verb. The extra byte cleared above is
        // not counted.
        cuSetVerbHeader(verb, VS_VB_ADMCMDRESP, 7 + length);
    } else {
        memset(verb, 0, 11);
        verb[4] = kind;
        SetTwo(verb + 5, code);
        cuSetVerbHeader(verb, VS_VB_ADMCMDRESP, 11);
    }
    return sendVerb(s, verb, "vscuSendAdmCmdResp");
}

int ZolVirtualServerCU::vscuGetBeginTxnRequest(ZolVirtualServerSession *s) {
    VS_ENTER("vscuGetBeginTxnRequest");
    uint8_t *verb = current(s);
    // The code is taken before the release, as the buffer may not be read after it. Having no verb
    // gives 0, which is then refused.
    uint32_t code = verb != nullptr ? cuGetVerbCode(verb) : 0;
    // Given back whether or not the code matches, so a later answer needs a fresh buffer.
    releaseCurrent(s);
    if (code != VS_VB_BEGINTXN) {
        TRACE(TR_VERBINFO, "vscuGetBeginTxnRequest expected VB_BeginTxn got %d\n", (int)code);
        return RC_PROTOCOL;
    }
    return 0;
}

int ZolVirtualServerCU::vscuSendEndTxnResp(ZolVirtualServerSession *s, int code) {
    VS_ENTER("vscuSendEndTxnResp");
    uint8_t *verb = answerBuffer(s);
    if (verb == nullptr)
        return RC_PROTOCOL;
    memset(verb, 0, 6);
    // Byte 4 is 1 for success and 2 for failure, and byte 5 holds the low byte of the code: 0
    // gives 1, 0 and 136 gives 2, 136.
    verb[4] = code == 0 ? 1 : 2;
    verb[5] = code == 0 ? 0 : (uint8_t)(code & 0xFF);
    cuSetVerbHeader(verb, VS_VB_ENDTXN, 6);
    return sendVerb(s, verb, "vscuSendEndTxnResp");
}
