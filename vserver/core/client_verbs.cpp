// The codec's verbs of the virtual server as a client of a storage server
// or agent (sign-on, its answers, the authentication messages, the
// enhanced sign-off, the confirm answer) and the administrator's verbs it
// serves (SignOnAsAdmin, AdmCmd).
#include <cstring>
#include <new>

#include "foundation/dates.h"
#include "messages/trace.h"
#include "messages/verb_dump.h"
#include "platform/wire_fields.h"
#include "session/code_set.h"
#include "transforms/crypto.h"
#include "verbs/verb_fields.h"
#include "vserver/core/virtual_server_cu.h"
#include "vserver/core/vs_session.h"

// Builds outgoing verbs in session buffers and decodes incoming ones into structures or strings. A
// sender takes a buffer, zeroes its start, fills fields at fixed offsets, appends variable texts
// or bytes through putText or putBytes, writes the header last and hands the buffer to sendVerb. A
// variable field is described by an offset and a length of two bytes each, the offset counting
// from the start of the variable area. Decoders that extract fields catch thrown int codes and
// return them.
static const char trSrcFile[] = __FILE_NAME__;

namespace {

// Returned when there is no verb to read or no buffer to build one in.
constexpr int RC_PROTOCOL = 136;
// Counts the ending zero, so at most 8192 bytes of text fit.
constexpr unsigned TEXT_MAX = 8193;
// Counts data bytes only; vscuGetAdmCmd allocates one byte more for the ending zero.
constexpr unsigned ADM_CMD_MAX = 8193;

// The name is joined to the message by literal concatenation, so it must be a string literal.
#define VS_ENTER(name) TRACE(TR_ENTER, "=========> Entering " name "()\n")

// Null both when the session has no buffer object and when that object holds no data; answerBuffer
// then asks the session for a buffer.
uint8_t *current(ZolVirtualServerSession *s) {
    JyxccBuffer *b = s->getSessionBufferObject();
    return b != nullptr ? b->data : nullptr;
}

// Prefers the buffer already attached to the session, so an answer is built over the verb it
// holds. Anything still needed from that verb must be read before the caller clears the buffer.
uint8_t *answerBuffer(ZolVirtualServerSession *s) {
    uint8_t *verb = current(s);
    return verb != nullptr ? verb : s->getSessionBuffer();
}

int sendVerb(ZolVirtualServerSession *s, uint8_t *verb, const char *name) {
    JyxccBuffer *b = s->getSessionBufferObject();
    // Sending passes the buffer on, so the buffer object must not keep pointing at it.
    if (b != nullptr && b->data == verb)
        b->Attach(nullptr, 0);
    // Both traces read the verb, so they come before the send.
    if (TR_VERBDETAIL)
        trPrintVerb(trSrcFile, __LINE__, verb);
    TRACE(TR_VERBINFO, "%s: sending verb %#x\n", name, cuGetVerbCode(verb));
    return s->sessSendVerb(verb);
}

// A text into the variable area at *used (in the peer's character set
// when the kind asks for it), its descriptor at field.
void putText(uint8_t *verb, uint32_t var, uint32_t field, const char *value, uint8_t kind,
             uint8_t charSet, uint32_t *used) {
    // At most TEXT_MAX - 1 bytes of the text; the zeroed copy ends it.
    char copy[TEXT_MAX] = {};
    // A null value is sent as an empty text, since the copy is already all zeros.
    if (value != nullptr)
        memcpy(copy, value, strnlen(value, sizeof copy - 1));
    uint32_t length = 0;
    // The length comes back from cuInsertVerb and not from the source text, so the descriptor and
    // *used follow what was put into the verb.
    cuInsertVerb(kind, ENC_PLAIN, copy, verb + var + *used, &length, 0, charSet, 0);
    // The offset counts from var, not from verb. With *used at 5 and a 4-byte text, the descriptor
    // becomes offset 5, length 4, and *used moves to 9. An empty text gets offset 0 and length 0
    // and leaves *used alone.
    SetTwo(verb + field, (unsigned short)(length ? *used : 0));
    SetTwo(verb + field + 2, (unsigned short)length);
    *used += length;
}

// The valid bytes of a buffer (at most VS_AUTH_MSG_MAX) into the variable
// area.
void putBytes(uint8_t *verb, uint32_t var, uint32_t field, const JyxccBuffer *bytes,
              uint32_t *used) {
    uint32_t length = 0;
    if (bytes != nullptr && bytes->data != nullptr) {
        // The smaller of length and capacity counts: length 300 with capacity 200 gives 200 bytes,
        // before VS_AUTH_MSG_MAX is applied. A null buffer or null data leaves 0, which gives an
        // empty descriptor.
        length = bytes->length < bytes->capacity ? bytes->length : bytes->capacity;
        if (length > VS_AUTH_MSG_MAX)
            length = VS_AUTH_MSG_MAX;
        // Copied byte for byte, with no character set conversion, unlike the texts of putText.
        memcpy(verb + var + *used, bytes->data, length);
    }
    SetTwo(verb + field, (unsigned short)(length ? *used : 0));
    SetTwo(verb + field + 2, (unsigned short)length);
    *used += length;
}

DString getText(uint8_t kind, const uint8_t *verb, uint32_t field, uint32_t var, uint8_t charSet,
                const char *name) {
    char text[TEXT_MAX];
    // The descriptor is read at verb + field and its data from verb + var, the same two positions
    // putText writes to.
    vscuExtractVcharFunc(kind, verb, verb + field, verb + var, text, sizeof text, 0, charSet, 0,
                         name, trSrcFile, __LINE__);
    return DString(text);
}

} // namespace

// The fixed fields take 42 bytes and the texts follow in the order platform, id, owner, language.
// If the platform takes 5 bytes and the id 4, their descriptors read 0/5 and 5/4, and the owner
// starts at offset 9.
int ZolVirtualServerCU::vscuSendSignOn(ZolVirtualServerSession *s, uint8_t charSet,
                                       const vsSignOn_t *in) {
    VS_ENTER("vscuSendSignOn");
    uint8_t *verb = s->getSessionBuffer();
    if (verb == nullptr)
        return RC_PROTOCOL;
    constexpr uint32_t FIXED = 42;
    // Clearing must come before any field is set, and it removes what an earlier use left in the
    // buffer.
    memset(verb, 0, 442);
    verb[4] = in->version;
    verb[9] = in->sessType;
    verb[10] = in->idType;
    verb[19] = in->matchMethod;
    // The input is const, so the id is upper-cased in a local copy; the other texts are not
    // upper-cased here.
    char id[TEXT_MAX] = {};
    in->id.copyTo(id, sizeof id);
    vscuUpper(id);
    uint32_t used = 0;
    putText(verb, FIXED, 5, in->platform.getAsString(), KIND_PLAIN, charSet, &used);
    putText(verb, FIXED, 11, id, KIND_PLAIN, charSet, &used);
    putText(verb, FIXED, 15, in->owner.getAsString(), KIND_OWNER, charSet, &used);
    putText(verb, FIXED, 20, in->language.getAsString(), KIND_PLAIN, charSet, &used);
    verb[24] = (uint8_t)in->anyMatchChar.charAt(0);
    verb[25] = (uint8_t)in->exactMatchChar.charAt(0);
    // These two bytes are written directly and not through putText, so they need a conversion of
    // their own, done here only for idType 1.
    if (in->idType == 1) {
        Cvt2ServerCS(charSet, verb + 24, 1);
        Cvt2ServerCS(charSet, verb + 25, 1);
    }
    memcpy(verb + 26, in->funcMap, VS_FUNCMAP_LEN);
    // By now used counts all four texts, so the header can carry the full length of the verb.
    cuSetVerbHeader(verb, VS_VB_SIGNON, FIXED + used);
    return sendVerb(s, verb, "vscuSendSignOn");
}

// The fixed part is 18 bytes. A null out still checks the verb code and consumes the answer. When
// extraction throws midway, out may hold some new fields and some old ones, so use it only when 0
// is returned.
int ZolVirtualServerCU::vscuGetSignOnResp(ZolVirtualServerSession *s, int, uint8_t charSet,
                                          vsSignOnResp_t *out) {
    VS_ENTER("vscuGetSignOnResp");
    uint8_t *verb = nullptr;
    int rc = recvSkippingCrc(s, &verb);
    if (rc != 0)
        return rc;
    try {
        cuCheckVerbCode(verb, VS_VB_SIGNONRESP, 18);
        if (out != nullptr) {
            out->platform = getText(KIND_PLAIN, verb, 4, 18, charSet, "platform");
            // The byte counts from 50: 0 becomes 50 and 3 becomes 53.
            out->result = verb[8] + 50;
            memcpy(out->options, verb + 9, sizeof out->options);
            out->txnGroupLimit = (uint16_t)GetTwo(verb + 16);
        }
    } catch (int code) {
        TRACE(TR_SESSION, "vscuGetSignOnResp: caught %d\n", code);
        rc = code;
    }
    // Reached after success and after a caught code alike, so the received buffer goes back to the
    // session either way.
    s->returnSessionBuffer(verb);
    return rc;
}

int ZolVirtualServerCU::vscuSendSignOnEnhanced(ZolVirtualServerSession *s, uint8_t charSet,
                                               const vsSignOnEnhanced_t *in) {
    VS_ENTER("vscuSendSignOnEnhanced");
    uint8_t *verb = s->getSessionBuffer();
    if (verb == nullptr)
        return RC_PROTOCOL;
    // The last field set ends at byte 24; bytes 25 to 32 stay zero from the memset, and the texts
    // start at 33.
    constexpr uint32_t FIXED = 33;
    memset(verb, 0, 117);
    SetTwo(verb + 4, in->clntVersion);
    SetTwo(verb + 6, in->clntRelease);
    SetTwo(verb + 8, in->clntLevel);
    SetTwo(verb + 10, in->clntSubLevel);
    verb[16] = in->applType;
    char user[TEXT_MAX] = {};
    in->userId.copyTo(user, sizeof user);
    vscuUpper(user);
    uint32_t used = 0;
    putText(verb, FIXED, 12, in->osLevel.getAsString(), KIND_PLAIN, charSet, &used);
    putText(verb, FIXED, 17, user, KIND_PLAIN, charSet, &used);
    SetTwo(verb + 21, in->reqUseridAuths);
    SetTwo(verb + 23, in->serverAffinityId);
    cuSetVerbHeader(verb, VS_VB_SIGNON_ENH, FIXED + used);
    return sendVerb(s, verb, "vscuSendSignOnEnhanced");
}

int ZolVirtualServerCU::vscuGetSignOnEnhancedResp(ZolVirtualServerSession *s, int, uint8_t,
                                                  vsSignOnEResp_t *out, uint8_t *eventVector,
                                                  uint32_t *eventLength) {
    VS_ENTER("vscuGetSignOnEnhancedResp");
    uint8_t *verb = nullptr;
    int rc = recvSkippingCrc(s, &verb);
    if (rc != 0)
        return rc;
    try {
        cuCheckVerbCode(verb, VS_VB_SIGNONERESP, 29);
        if (out != nullptr) {
            // The same base of 50 as in vscuGetSignOnResp: byte 2 becomes 52.
            out->result = verb[4] + 50;
            out->commTimeout = (uint32_t)GetFour(verb + 9);
            out->useridAuths = (uint16_t)GetTwo(verb + 13);
            out->serverAffinityId = (uint16_t)GetTwo(verb + 15);
            out->subfileBackup = verb[17];
        }
        if (eventLength != nullptr) {
            // The caller's room is read before the count is reset to 0. A null eventVector, no
            // room, or a code thrown while the field is read therefore reports 0 bytes.
            uint32_t room = *eventLength;
            *eventLength = 0;
            if (eventVector != nullptr && room > 0) {
                // Never more than the caller's room: a longer vector is cut.
                nfVchar field = cuGetVchar(verb, 5, 29);
                // With room for 16 bytes, a 20-byte vector copies 16 and an 8-byte one copies 8;
                // that number is what *eventLength returns.
                uint32_t n = field.length < room ? field.length : room;
                memcpy(eventVector, verb + 29 + field.offset, n);
                *eventLength = n;
            }
        }
    } catch (int code) {
        TRACE(TR_SESSION, "vscuGetSignOnEnhancedResp: caught %d\n", code);
        rc = code;
    }
    s->returnSessionBuffer(verb);
    return rc;
}

// The fields follow those of vscuSendSignOnEnhanced but sit 4 bytes later: the version is at 8
// instead of 4, the user id descriptor at 21 instead of 17. The name at 29 is additional. The verb
// stays with the caller and is not returned to the session here.
int ZolVirtualServerCU::vscuGetSignOnEnhanced2(ZolVirtualServerSession *, uint8_t *verb,
                                               uint8_t peerCharSet, vsSignOnEnhanced_t *out,
                                               DString *tcpipName) {
    VS_ENTER("vscuGetSignOnEnhanced2");
    constexpr uint32_t FIXED = 53;
    try {
        // Thrown inside the try, so a null verb takes the same trace and return path as other
        // codes.
        if (verb == nullptr)
            throw RC_PROTOCOL;
        cuCheckVerbCode(verb, VS_VB_SIGNON_ENH2, FIXED);
        if (out != nullptr) {
            out->clntVersion = (uint16_t)GetTwo(verb + 8);
            out->clntRelease = (uint16_t)GetTwo(verb + 10);
            out->clntLevel = (uint16_t)GetTwo(verb + 12);
            out->clntSubLevel = (uint16_t)GetTwo(verb + 14);
            out->osLevel = getText(KIND_PLAIN, verb, 16, FIXED, peerCharSet, "clntOSLevel");
            out->applType = verb[20];
            out->userId = getText(KIND_PLAIN, verb, 21, FIXED, peerCharSet, "userid");
            out->reqUseridAuths = (uint16_t)GetTwo(verb + 25);
            out->serverAffinityId = (uint16_t)GetTwo(verb + 27);
        }
        if (tcpipName != nullptr)
            *tcpipName = getText(KIND_DELIMITER, verb, 29, FIXED, peerCharSet, "tcpipName");
    } catch (int code) {
        TRACE(TR_SESSION, "vscuGetSignOnEnhanced2: caught %d\n", code);
        return code;
    }
    return 0;
}

int ZolVirtualServerCU::vscuSendSignOnAuth(ZolVirtualServerSession *s, const JyxccBuffer *msg) {
    VS_ENTER("vscuSendSignOnAuth");
    uint8_t *verb = s->getSessionBuffer();
    if (verb == nullptr)
        return RC_PROTOCOL;
    memset(verb, 0, 72);
    uint32_t used = 0;
    // A null or empty message still sends a verb: 8 bytes with an empty descriptor.
    putBytes(verb, 8, 4, msg, &used);
    cuSetVerbHeader(verb, VS_VB_SIGNONAUTH, 8 + used);
    return sendVerb(s, verb, "vscuSendSignOnAuth");
}

int ZolVirtualServerCU::vscuSendSignOnAuthEx(ZolVirtualServerSession *s, const JyxccBuffer *nodeMsg,
                                             const JyxccBuffer *userMsg) {
    VS_ENTER("vscuSendSignOnAuthEx");
    uint8_t *verb = s->getSessionBuffer();
    if (verb == nullptr)
        return RC_PROTOCOL;
    memset(verb, 0, 160);
    uint32_t used = 0;
    // Both messages share the area from byte 32, the node's first. With 100 and 60 bytes, if
    // VS_AUTH_MSG_MAX allows them, the descriptors read 0/100 and 100/60 and the verb is 192 bytes
    // long.
    putBytes(verb, 32, 4, nodeMsg, &used);
    putBytes(verb, 32, 8, userMsg, &used);
    cuSetVerbHeader(verb, VS_VB_SIGNONAUTHEX, 32 + used);
    return sendVerb(s, verb, "vscuSendSignOnAuthEx");
}

int ZolVirtualServerCU::vscuSendSignOffEnhanced(ZolVirtualServerSession *s) {
    VS_ENTER("vscuSendSignOffEnhanced");
    uint8_t *verb = s->getSessionBuffer();
    if (verb == nullptr)
        return RC_PROTOCOL;
    // There is no variable area, so the length is the constant 6 and just those bytes are cleared.
    memset(verb, 0, 6);
    verb[4] = 1;
    verb[5] = 1;
    cuSetVerbHeader(verb, VS_VB_SIGNOFF_ENH, 6);
    return sendVerb(s, verb, "vscuSendSignOffEnhanced");
}

int ZolVirtualServerCU::vscuSendConfirmResp(ZolVirtualServerSession *s) {
    VS_ENTER("vscuSendConfirmResp");
    uint8_t *verb = s->getSessionBuffer();
    if (verb == nullptr)
        return RC_PROTOCOL;
    // Only the five bytes that are sent are cleared; the rest of the buffer lies outside the
    // length set in the header.
    memset(verb, 0, 5);
    verb[4] = 1;
    cuSetVerbHeader(verb, VS_VB_CONFIRMRESP, 5);
    return sendVerb(s, verb, "vscuSendConfirmResp");
}

// No field is taken from the verb; the call refuses null and otherwise only traces.
int ZolVirtualServerCU::vscuGetSignOnAsAdmin(ZolVirtualServerSession *, uint8_t *verb) {
    VS_ENTER("vscuGetSignOnAsAdmin");
    if (verb == nullptr)
        return RC_PROTOCOL;
    if (TR_VERBDETAIL)
        trPrintVerb(trSrcFile, __LINE__, verb);
    return 0;
}

int ZolVirtualServerCU::vscuSendSignOnAsAdminResp(ZolVirtualServerSession *s) {
    VS_ENTER("vscuSendSignOnAsAdminResp");
    // When the request's buffer is still attached it becomes the answer's, and sendVerb then
    // detaches it because the pointers match.
    uint8_t *verb = answerBuffer(s);
    if (verb == nullptr)
        return RC_PROTOCOL;
    // Bytes 8 to 15 go out as zeros, since the lines below set nothing after byte 7.
    memset(verb, 0, 16);
    SetTwo(verb + 4, 3);
    verb[6] = 1;
    verb[7] = 0;
    cuSetVerbHeader(verb, VS_VB_SIGNONASADMINRESP, 16);
    return sendVerb(s, verb, "vscuSendSignOnAsAdminResp");
}

// The command's descriptor is at 4, the two flags at 8 and 9, and the variable area starts at 10.
// The command is set only on success, whereas the flags may already be stored when a later step
// fails. The verb stays with the caller.
int ZolVirtualServerCU::vscuGetAdmCmd(ZolVirtualServerSession *s, uint8_t *verb, DString *command,
                                      uint8_t *impliedCommit, uint8_t *confirmation) {
    VS_ENTER("vscuGetAdmCmd");
    uint8_t cipherType = s->sessGetUint8(vsCipherType);
    int rc = 0;
    uint8_t *raw = nullptr;
    uint8_t *plain = nullptr;
    try {
        if (verb == nullptr)
            throw RC_PROTOCOL;
        if (impliedCommit != nullptr)
            *impliedCommit = cuGetU8(verb, 8);
        if (confirmation != nullptr)
            *confirmation = cuGetU8(verb, 9);
        // Nothing has been allocated yet, so this return skips no cleanup. A caller that wants
        // only the flags can pass a null command.
        if (command == nullptr)
            return 0;
        // The extra byte holds the ending zero at raw[n], even when n is 8193.
        raw = new (std::nothrow) uint8_t[ADM_CMD_MAX + 1];
        if (raw == nullptr)
            throw 102;
        cuGetU16(verb, 6); // the descriptor lies inside the verb
        uint32_t n = cuVchar2MemFunc(verb, verb + 4, verb + 10, raw, ADM_CMD_MAX, "command",
                                     trSrcFile, __LINE__);
        raw[n] = 0;
        if (s->sessGetUint8(vsAdmEnciphered) == 1) {
            int crc = 0;
            Crypto *cipher = new_Crypto(cipherType, &crc);
            if (cipher == nullptr) {
                TRACE(TR_VERBINFO, "vscuGetAdmCmd: new_Crypto failed RC:%d\n", crc);
                // A missing cipher must give a non-zero code even when crc is 0, or it would look
                // like success.
                rc = crc != 0 ? crc : 102;
            } else {
                plain = new (std::nothrow) uint8_t[ADM_CMD_MAX + 1];
                unsigned outLength = 0;
                if (plain == nullptr) {
                    rc = 102;
                } else {
                    // Whole cipher blocks only: what is left over is no
                    // part of the command.
                    unsigned whole = n - n % 8;
                    // The remainder is dropped: 21 bytes received give 16 to decipher, and 7 give
                    // 0.
                    rc = cipher->cipherData(0, s->sessGetSessKey(), raw, whole, plain,
                                            &outLength);
                    if (rc != 0) {
                        TRACE(TR_VERBINFO, "vscuGetAdmCmd: cipherData failed RC:%d\n", rc);
                    } else {
                        // Keeps the ending zero inside the buffer, at plain[8193] at the latest.
                        if (outLength > ADM_CMD_MAX)
                            outLength = ADM_CMD_MAX;
                        plain[outLength] = 0;
                        *command = reinterpret_cast<char *>(plain);
                    }
                }
                // Runs after a failed allocation or decipher as well as after success.
                delete_Crypto(cipher);
            }
        } else {
            *command = reinterpret_cast<char *>(raw);
        }
    } catch (int code) {
        TRACE(TR_SESSION, "vscuGetAdmCmd: caught %d\n", code);
        rc = code;
    }
    if (plain != nullptr) {
        // The deciphered command is wiped over the whole buffer before the memory is released.
        // Unlike a plain memset, explicit_bzero is not optimised away.
        explicit_bzero(plain, ADM_CMD_MAX + 1);
        delete[] plain;
    }
    delete[] raw;
    return rc;
}
