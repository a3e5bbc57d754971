// The codec's LAN-free and proxy-node verbs.
#include "vserver/lanfree/lanfree_verbs.h"

#include <cstring>

#include "foundation/guarded_memory.h"
#include "messages/trace.h"
#include "messages/verb_dump.h"
#include "platform/wire_fields.h"
#include "verbs/verb_fields.h"
#include "vserver/qz/cu_frame.h"

// Builds and parses the verbs that a proxy session exchanges with its client, the storage server
// and the storage agent: identification, sign-on, configuration, proxy-node and statistics. A
// typical sender takes a buffer from the session, zeroes it, fills numbers at fixed byte offsets,
// appends the texts behind the fixed part and writes the header once the length is known. Parsers
// turn the int codes thrown while they check and extract fields into return codes. Parsers that
// receive a verb themselves also return its buffer; for a verb handed in, ownership differs by
// method. The session supplies the peer's character set and platform, and keeps the proxied-node
// state that a proxy-node answer changes.
static const char trSrcFile[] = __FILE_NAME__;

using namespace vscu;

namespace {

// The name must be a string literal, because it is joined to the literals on either side at
// compile time.
#define VS_ENTER(name) TRACE(TR_ENTER, "=========> Entering " name "()\n")

// The capacity given to putText and putBytes, so that appended data is measured against the whole
// pool buffer and not against the part a sender has zeroed.
uint32_t room() {
    return JyxccSession::poolBufferSize();
}

// A text cut to at most max characters, upper-cased when asked.
void bounded(char *dest, const char *text, size_t max, bool upper) {
    size_t n = text != nullptr ? strlen(text) : 0;
    if (n > max)
        n = max;
    if (n != 0)
        memcpy(dest, text, n);
    dest[n] = '\0';
    if (upper)
        vscuUpper(dest);
}

// Sends a verb of fixed part only, zero but for the byte 1 at 12 when asked.
int sendFixed(ZolVirtualServerSession *s, uint32_t code, uint32_t length, bool versionByte) {
    uint8_t *verb = s->getSessionBuffer();
    if (verb == nullptr)
        return RC_PROTOCOL;
    memset(verb, 0, length);
    if (versionByte)
        verb[12] = 1;
    // Has to follow the memset, which would wipe the header again.
    cuSetVerbHeader(verb, code, length);
    return sendVerb(s, verb, trSrcFile, __LINE__);
}

// Builds the texts of a verb in a fresh buffer and sends it; on a failed
// insertion the buffer goes back and nothing is sent.
struct TextVerb {
    ZolVirtualServerSession *s;
    uint8_t *verb;
    // Length of the fixed part and so the place where the texts begin; the offsets stored in the
    // text fields count from here, not from the start of the verb.
    uint32_t varOffset;
    uint8_t charSet;
    // Bytes of text appended so far, shared by successive insertions so that each one lands behind
    // the last. The verb's final length is varOffset + used.
    uint32_t used = 0;
    // The first failure sticks: later text() calls do nothing and send() reports it, so callers
    // can add several texts without checking each one.
    int rc = 0;
    void text(uint32_t field, const char *t) {
        if (rc == 0)
            rc = putText(verb, varOffset, field, t, &used, KIND_PLAIN, charSet, room());
    }
    int send(uint32_t code) {
        // Verbs with a code below 0x100 are held to a length that fits in two bytes. With
        // varOffset 20, 65515 bytes of text give 65535 and pass, while 65516 give 65536 and are
        // refused with RC_MISSING.
        if (rc == 0 && code < 0x100 && varOffset + used > 0xFFFF)
            rc = RC_MISSING;
        if (rc != 0) {
            // A verb built in the session's current buffer, as vscuSendProxyNodeOpResp does, was
            // not taken from the pool by this sender, so it must not be returned here.
            if (verb != current(s))
                s->returnSessionBuffer(verb);
            return rc;
        }
        cuSetVerbHeader(verb, code, varOffset + used);
        return sendVerb(s, verb, trSrcFile, __LINE__);
    }
};

} // namespace

int ZolVirtualServerLanFreeCU::vscuSendGetClientInfo(ZolVirtualServerSession *s) {
    VS_ENTER("vscuSendGetClientInfo");
    return sendFixed(s, VS_VB_GETCLIENTINFO, 33, false);
}

int ZolVirtualServerLanFreeCU::vscuSendQueryConfig(ZolVirtualServerSession *s) {
    VS_ENTER("vscuSendQueryConfig");
    return sendFixed(s, VS_VB_QUERYCONFIG, 29, true);
}

int ZolVirtualServerLanFreeCU::vscuSendProxyNodeEnd(ZolVirtualServerSession *s) {
    VS_ENTER("vscuSendProxyNodeEnd");
    TRACE(TR_VERBINFO || TR_PROXY, "Sending a ProxyNodeEnd verb.");
    return sendFixed(s, VS_VB_PROXYNODEEND, 25, true);
}

int ZolVirtualServerLanFreeCU::vscuGetStatsResp(ZolVirtualServerSession *s, uint64_t totalTo,
                                                uint64_t totalFrom, uint64_t dataTo,
                                                uint64_t dataFrom) {
    VS_ENTER("vscuGetStatsResp");
    uint8_t *verb = s->getSessionBuffer();
    if (verb == nullptr)
        return RC_PROTOCOL;
    memset(verb, 0, 81);
    verb[12] = 1;
    // Each counter is split into two four-byte halves at the offsets given, so the four fill bytes
    // 13 to 44. Bytes 45 to 80 stay zero from the memset but still count in the length of 81.
    cuSetU64(verb, 13, 17, totalTo);
    cuSetU64(verb, 21, 25, totalFrom);
    cuSetU64(verb, 29, 33, dataTo);
    cuSetU64(verb, 37, 41, dataFrom);
    cuSetVerbHeader(verb, VS_VB_GETSTATSRESP, 81);
    return sendVerb(s, verb, trSrcFile, __LINE__);
}

// Echoes the client's own identify verb under another code, with its remaining bytes unchanged.
// The copy has a fixed size whatever length the verb states, so identify must point to at least
// VS_IDENTIFY_RAW_MAX readable bytes.
int ZolVirtualServerLanFreeCU::vscuSendSAIdentifyResponse(ZolVirtualServerSession *s,
                                                          const uint8_t *identify) {
    VS_ENTER("vscuSendSAIdentifyResponse");
    uint8_t *verb = s->getSessionBuffer();
    if (verb == nullptr)
        return RC_PROTOCOL;
    memcpy(verb, identify, VS_IDENTIFY_RAW_MAX);
    verb[2] = (uint8_t)VS_VB_SAIDENTIFYRESP;
    // Never more than the bytes copied leave with it.
    if ((unsigned)GetTwo(verb) > VS_IDENTIFY_RAW_MAX)
        SetTwo(verb, VS_IDENTIFY_RAW_MAX);
    return sendVerb(s, verb, trSrcFile, __LINE__);
}

// Unlike the neighbouring senders, a missing buffer is reported here as RC_NO_BUFFER and not
// RC_PROTOCOL, so a caller that tests for one particular code must know which sender it called.
int ZolVirtualServerLanFreeCU::vscuSendCSQryPending(ZolVirtualServerSession *s, uint8_t charSet,
                                                    const char *node, uint32_t flag,
                                                    const char *hlAddress,
                                                    const char *llAddress) {
    VS_ENTER("vscuSendCSQryPending");
    uint8_t *verb = s->getSessionBuffer();
    if (verb == nullptr)
        return RC_NO_BUFFER;
    memset(verb, 0, 180);
    TextVerb b{s, verb, 20, charSet};
    b.text(4, node);
    SetFour(verb + 8, flag);
    // The addresses travel only with flag 1. For other values their fields stay zero, and
    // vscuGetCSQryPending, which tests the same value, does not read them.
    if (flag == 1) {
        b.text(12, hlAddress);
        b.text(16, llAddress);
    }
    return b.send(VS_VB_CSQRYPENDING);
}

int ZolVirtualServerLanFreeCU::vscuSendProxyNodeBegin(ZolVirtualServerSession *s,
                                                      const char *targetNode,
                                                      uint16_t affinity) {
    VS_ENTER("vscuSendProxyNodeBegin");
    uint8_t *verb = s->getSessionBuffer();
    if (verb == nullptr)
        return RC_PROTOCOL;
    memset(verb, 0, 31);
    verb[12] = 1;
    TextVerb b{s, verb, 31, s->sessGetUint8(vsPeerCharSet)};
    char text[112];
    // One local buffer serves both texts in turn. This works because text() has already put the
    // node name into the verb before the platform overwrites it; putting off the insertion would
    // send the platform twice.
    bounded(text, targetNode, 110, true);
    b.text(13, text);
    bounded(text, s->sessGetString(vsPlatform).getAsString(), 110, false);
    b.text(17, text);
    SetTwo(verb + 21, affinity);
    return b.send(VS_VB_PROXYNODEBEGIN);
}

// Answers in the buffer of the session's current verb instead of a new one. The memset and the
// inserted texts overwrite what was there, so node, platform and values must not point into that
// verb.
int ZolVirtualServerLanFreeCU::vscuSendProxyNodeOpResp(ZolVirtualServerSession *s, uint16_t rc,
                                                       uint8_t operation, const char *node,
                                                       const char *platform,
                                                       const uint8_t values[5],
                                                       uint16_t affinity) {
    VS_ENTER("vscuSendProxyNodeOpResp");
    uint8_t *verb = current(s);
    if (verb == nullptr)
        return RC_PROTOCOL;
    memset(verb, 0, 50);
    verb[12] = 1;
    verb[13] = operation;
    SetTwo(verb + 14, rc);
    TextVerb b{s, verb, 50, s->sessGetUint8(vsPeerCharSet)};
    b.text(16, node);
    b.text(20, platform);
    // Without values, bytes 24 to 28 stay zero.
    if (values != nullptr)
        memcpy(verb + 24, values, 5);
    SetTwo(verb + 40, affinity);
    return b.send(VS_VB_PROXYNODEOPRESP);
}

int ZolVirtualServerLanFreeCU::vscuSendProxyNodeQryResp(ZolVirtualServerSession *s,
                                                        uint8_t charSet, const char *authTarget,
                                                        const char *peerTarget,
                                                        const char *hlAddress,
                                                        const char *llAddress) {
    VS_ENTER("vscuSendProxyNodeQryResp");
    uint8_t *verb = s->getSessionBuffer();
    if (verb == nullptr)
        return RC_PROTOCOL;
    memset(verb, 0, 48);
    verb[12] = 1;
    verb[31] = 1;
    TextVerb b{s, verb, 48, charSet};
    char text[272];
    const char *texts[4] = {authTarget, peerTarget, hlAddress, llAddress};
    for (int i = 0; i < 4; i++) {
        bounded(text, texts[i], 271, false);
        // The four text fields lie side by side, four bytes each, at 15, 19, 23 and 27. The order
        // of the array therefore decides which text the reader finds in which field; the last one
        // ends just before byte 31.
        b.text(15 + 4 * i, text);
    }
    return b.send(VS_VB_PROXYNODEQRYRESP);
}

// ---- parsers ----------------------------------------------------------------------------------

namespace {

constexpr uint32_t GCIR_VAR = 37;
// The operation byte (13) of ProxyNodeOpResp: 1 begin, 2 end.
constexpr uint8_t PROXY_OP_END = 2;

// The verb dump with the verifier's bytes masked: the client's password
// never reaches the trace.
void dumpMasked(const uint8_t *verb) {
    uint32_t length = cuGetVerbLength(verb);
    // Masking is done on a copy because the verb itself is still to be parsed and its verifier
    // extracted. If there is no memory for the copy, the dump is left out and parsing goes on.
    auto *copy = static_cast<uint8_t *>(VUD_MALLOC(length));
    if (copy == nullptr)
        return;
    memcpy(copy, verb, length);
    // The offset at 13 and the length at 15 come from the peer, so they are checked against the
    // verb before they steer a write. Offset 0 and length 8, for example, mask bytes 37 to 44.
    if (cuIsValidVcharFunc(copy, copy + 13, copy + GCIR_VAR))
        memset(copy + GCIR_VAR + GetTwo(copy + 13), '*', GetTwo(copy + 15));
    trPrintVerb(trSrcFile, __LINE__, copy);
    VUD_FREE(copy);
}

} // namespace

// With given null, the verb is received here, past any CRC verbs, and its buffer is given back at
// the end. A verb passed in stays the caller's on success and on failure. Either output may be
// null to skip that field.
int ZolVirtualServerLanFreeCU::vscuGetGetClientInfoResp(ZolVirtualServerSession *s,
                                                        uint8_t *given, uint8_t charSet,
                                                        DString *verifier,
                                                        uint8_t *lanFreeOptions) {
    VS_ENTER("vscuGetGetClientInfoResp");
    uint8_t *verb = given;
    if (verb == nullptr) {
        int rc = recvSkippingCrc(s, &verb);
        if (rc != 0)
            return rc;
    }
    int rc = 0;
    char *text = nullptr;
    try {
        cuCheckVerbCode(verb, VS_VERB_GET_CLIENT_INFO_RESP, GCIR_VAR);
        if (TR_VERBDETAIL)
            dumpMasked(verb);
        // The option block must have exactly the expected length, not merely fit: its fields are
        // read at fixed offsets, so a shorter or longer block would not match the layout. This is
        // checked even when the caller does not ask for the options.
        if (!cuIsValidVcharFunc(verb, verb + 17, verb + GCIR_VAR) ||
            GetTwo(verb + 19) != VS_LANFREE_OPTIONS_LEN)
            throw RC_PROTOCOL;
        if (verifier != nullptr) {
            text = static_cast<char *>(VUD_MALLOC(VS_VERIFIER_MAX + 1));
            if (text == nullptr)
                throw RC_NOMEM;
            vscuExtractVcharFunc(KIND_PLAIN, verb, verb + 13, verb + GCIR_VAR, text,
                                 VS_VERIFIER_MAX + 1, 0, charSet, 0, "verifier", trSrcFile,
                                 __LINE__);
        }
        if (lanFreeOptions != nullptr)
            cuVchar2MemFunc(verb, verb + 17, verb + GCIR_VAR, lanFreeOptions,
                            VS_LANFREE_OPTIONS_LEN, "lanFreeOptionsStruct", trSrcFile, __LINE__);
        // Assigned last, after the steps that can throw a code, so a failure while copying the
        // options leaves the caller's verifier as it was.
        if (verifier != nullptr)
            *verifier = DString(text);
    } catch (int code) {
        TRACE(TR_VERBINFO, "vscuGetGetClientInfoResp: caught %d\n", code);
        rc = code;
    }
    // Reached after success and after a caught code alike, so the temporary verifier text is
    // released on both paths.
    if (text != nullptr) {
        memset(text, 0, VS_VERIFIER_MAX + 1);
        VUD_FREE(text);
    }
    if (given == nullptr)
        giveBack(s, verb);
    return rc;
}

int ZolVirtualServerLanFreeCU::vscuGetQueryConfigResp(ZolVirtualServerSession *s,
                                                      uint8_t charSet, DString *hlAddress,
                                                      DString *llAddress, DString *ssName) {
    VS_ENTER("vscuGetQueryConfigResp");
    uint8_t *verb = nullptr;
    int rc;
    // CRC verbs may come ahead of the answer; each is returned to the session and the next verb is
    // read. Another code ends the loop and is left to the check below.
    for (;;) {
        rc = s->sessRecvVerb(&verb);
        if (rc != 0 || verb == nullptr || cuGetVerbCode(verb) != VS_VB_CRC)
            break;
        s->returnSessionBuffer(verb);
        // Forgets the buffer just returned. If the next receive failed without setting verb, the
        // error path below would otherwise return the same buffer a second time.
        verb = nullptr;
    }
    if (rc != 0) {
        s->returnSessionBuffer(verb);
        return rc;
    }
    try {
        cuCheckVerbCode(verb, VS_VB_QUERYCONFIGRESP, 41);
        if (TR_VERBDETAIL)
            trPrintVerb(trSrcFile, __LINE__, verb);
        // The outputs are assigned one by one, so an error in a later field leaves earlier ones
        // already changed. Callers should use them only when the code is 0.
        if (hlAddress != nullptr)
            *hlAddress = getText(KIND_PLAIN, verb, 13, 41, charSet, "hlAddress", 65);
        if (llAddress != nullptr)
            *llAddress = getText(KIND_PLAIN, verb, 17, 41, charSet, "llAddress", 65);
        if (ssName != nullptr)
            *ssName = getText(KIND_PLAIN, verb, 21, 41, charSet, "ssName", 65);
    } catch (int code) {
        TRACE(TR_VERBINFO, "vscuGetQueryConfigResp: caught %d\n", code);
        rc = code;
    }
    s->returnSessionBuffer(verb);
    return rc;
}

// Reads a verb that stays the caller's. present is cleared first and becomes 1 only when the flag
// is 1 and both addresses were extracted, so it, and not the return code, tells whether hlAddress
// and llAddress were filled.
int ZolVirtualServerLanFreeCU::vscuGetCSQryPending(ZolVirtualServerSession *, uint8_t charSet,
                                                   uint8_t *verb, DString *node, uint32_t *flag,
                                                   DString *hlAddress, DString *llAddress,
                                                   int32_t *present) {
    VS_ENTER("vscuGetCSQryPending");
    if (present != nullptr)
        *present = 0;
    try {
        if (verb == nullptr)
            throw RC_PROTOCOL;
        cuCheckVerbCode(verb, VS_VB_CSQRYPENDING, 20);
        if (TR_VERBDETAIL)
            trPrintVerb(trSrcFile, __LINE__, verb);
        DString name = getText(KIND_PLAIN, verb, 4, 20, charSet, "nodeName");
        TRACE(TR_VERBINFO, "vscuGetCSQryPending: extracted nodeName '%s'\n", name.getAsString());
        if (node != nullptr)
            *node = name;
        uint32_t f = (uint32_t)GetFour(verb + 8);
        if (flag != nullptr)
            *flag = f;
        if (f == 1) {
            // Both addresses are extracted before either is stored, so the caller never gets a new
            // high-level address paired with an old low-level one. The node and flag have been
            // stored by then and stay set if this fails.
            DString hl = getText(KIND_PLAIN, verb, 12, 20, charSet, "hlAddress");
            DString ll = getText(KIND_PLAIN, verb, 16, 20, charSet, "llAddress");
            TRACE(TR_VERBINFO, "vscuGetCSQryPending: extracted hlAddress '%s' llAddress '%s'\n",
                  hl.getAsString(), ll.getAsString());
            if (hlAddress != nullptr)
                *hlAddress = hl;
            if (llAddress != nullptr)
                *llAddress = ll;
            if (present != nullptr)
                *present = 1;
        }
    } catch (int code) {
        TRACE(TR_VERBINFO, "vscuGetCSQryPending: caught %d\n", code);
        return code;
    }
    return 0;
}

// Gives the verb back to the session on success and on failure, so the caller must not touch it
// afterwards; vscuGetProxyNodeQry, by contrast, leaves its verb alone. Only the length is checked
// here, so the code must have been matched before the call.
int ZolVirtualServerLanFreeCU::vscuGetProxyNodeBegin(ZolVirtualServerSession *s, uint8_t *verb,
                                                     DString *targetNode, DString *platform,
                                                     uint16_t *affinity) {
    VS_ENTER("vscuGetProxyNodeBegin");
    int rc = 0;
    try {
        if (verb == nullptr || cuGetVerbLength(verb) < 31)
            throw RC_PROTOCOL;
        uint8_t cs = s->sessGetUint8(vsPeerCharSet);
        if (targetNode != nullptr)
            *targetNode = getText(KIND_PLAIN, verb, 13, 31, cs, "targetNode");
        if (platform != nullptr)
            *platform = getText(KIND_PLAIN, verb, 17, 31, cs, "platform");
        if (affinity != nullptr)
            *affinity = (uint16_t)GetTwo(verb + 21);
    } catch (int code) {
        TRACE(TR_VERBINFO, "vscuGetProxyNodeBegin: caught %d\n", code);
        rc = code;
    }
    giveBack(s, verb);
    return rc;
}

int ZolVirtualServerLanFreeCU::vscuGetProxyNodeQry(ZolVirtualServerSession *s, uint8_t *verb,
                                                   DString *targetNode) {
    VS_ENTER("vscuGetProxyNodeQry");
    try {
        if (verb == nullptr)
            throw RC_PROTOCOL;
        cuCheckVerbCode(verb, VS_VB_PROXYNODEQRY, 26);
        if (targetNode != nullptr)
            *targetNode = getText(KIND_PLAIN, verb, 14, 26, s->sessGetUint8(vsPeerCharSet),
                                  "targetNode");
    } catch (int code) {
        TRACE(TR_VERBINFO, "vscuGetProxyNodeQry: caught %d\n", code);
        return code;
    }
    return 0;
}

// Applies the peer's answer to the session as well as parsing it. A refusal or a malformed verb
// returns before the session is changed. The verb's buffer stays with the caller.
int ZolVirtualServerLanFreeCU::vscuGetProxyNodeOpResp(ZolVirtualServerSession *s, uint8_t *verb,
                                                      uint8_t charSet, uint16_t *opRc) {
    VS_ENTER("vscuGetProxyNodeOpResp");
    if (verb == nullptr || cuGetVerbCode(verb) != VS_VB_PROXYNODEOPRESP)
        return RC_VIOLATION;
    try {
        cuCheckVerbCode(verb, VS_VB_PROXYNODEOPRESP, 50);
        if (TR_VERBDETAIL)
            trPrintVerb(trSrcFile, __LINE__, verb);
        uint16_t code = (uint16_t)GetTwo(verb + 14);
        if (code != 0) {
            // Moves the peer's code into a range of its own, so that it can be told from local
            // errors: code 3 comes back as VS_RC_PROXY_OP_BASE + 3, both as the return value and
            // in opRc.
            int rc = VS_RC_PROXY_OP_BASE + code;
            if (opRc != nullptr)
                *opRc = (uint16_t)rc;
            return rc;
        }
        // Extracted before the branch, though only a begin uses it, so that a name that cannot be
        // read throws while the session is still unchanged.
        DString node = getText(KIND_PLAIN, verb, 16, 50, charSet, "nodeName");
        if (verb[13] == PROXY_OP_END) {
            // The answer to an end names the node no longer acted for.
            s->sessSetBool(vsProxyActive, false);
            s->sessSetString(vsProxiedNode, DString());
            s->sessSetBool(vsProxiedKnown, false);
        } else {
            // Any operation other than an end is taken as a begin. The affinity id is stored only
            // here; an end leaves the last one in the session.
            s->sessSetBool(vsProxyActive, true);
            s->sessSetString(vsProxiedNode, node);
            s->sessSetUint16(vsAffinityId, (uint16_t)GetTwo(verb + 40));
        }
        if (opRc != nullptr)
            *opRc = 0;
    } catch (int code) {
        TRACE(TR_VERBINFO, "vscuGetProxyNodeOpResp: caught %d\n", code);
        return code;
    }
    return 0;
}

// ---- the proxy's client role ------------------------------------------------------------------

#include "session/code_set.h"

int ZolVirtualServerLanFreeCU::vscuSendSignOn(ZolVirtualServerSession *s,
                                              const vsPeerSignOn_t *on) {
    VS_ENTER("vscuSendSignOn");
    uint8_t *verb = s->getSessionBuffer();
    if (verb == nullptr)
        return RC_PROTOCOL;
    memset(verb, 0, 442);
    verb[4] = on->version;
    verb[9] = on->sessType;
    verb[10] = on->idType;
    verb[19] = on->matchMethod;
    // The two match characters are converted in a local copy, since the caller's structure is
    // const. Only idType 1 has them converted to the server's code set; for other types they go
    // out as given.
    uint8_t wild[2] = {(uint8_t)on->anyMatch, (uint8_t)on->exactMatch};
    if (on->idType == 1)
        Cvt2ServerCS(on->charSet, wild, 2);
    verb[24] = wild[0];
    verb[25] = wild[1];
    if (on->funcMap != nullptr)
        memcpy(verb + 26, on->funcMap, VS_FUNCMAP_LEN);
    TextVerb b{s, verb, 42, on->charSet};
    char id[TEXT_MAX];
    bounded(id, on->id, TEXT_MAX - 1, true);
    b.text(5, on->platform);
    b.text(11, id);
    // The owner needs KIND_OWNER, while text() always inserts KIND_PLAIN, so putText is called
    // directly. The test of b.rc and the shared b.used keep it in step with the texts around it.
    if (b.rc == 0)
        b.rc = putText(verb, 42, 15, on->owner, &b.used, KIND_OWNER, on->charSet, room());
    b.text(20, on->language);
    return b.send(VS_VB_SIGNON);
}

int ZolVirtualServerLanFreeCU::vscuSendSignOnEnhanced(ZolVirtualServerSession *s,
                                                      uint8_t charSet, uint16_t version,
                                                      uint16_t release, uint16_t level,
                                                      uint16_t subLevel, const char *osLevel,
                                                      uint8_t applType, const char *userId,
                                                      uint16_t reqUseridAuths,
                                                      uint16_t affinity) {
    VS_ENTER("vscuSendSignOnEnhanced");
    uint8_t *verb = s->getSessionBuffer();
    if (verb == nullptr)
        return RC_PROTOCOL;
    memset(verb, 0, 117);
    // The numbers are written at the offsets the layout demands, some of them odd, such as 21 and
    // 23, which is why SetTwo is used and not a struct or a cast pointer.
    SetTwo(verb + 4, version);
    SetTwo(verb + 6, release);
    SetTwo(verb + 8, level);
    SetTwo(verb + 10, subLevel);
    verb[16] = applType;
    SetTwo(verb + 21, reqUseridAuths);
    SetTwo(verb + 23, affinity);
    TextVerb b{s, verb, 33, charSet};
    char user[TEXT_MAX];
    bounded(user, userId, TEXT_MAX - 1, true);
    b.text(12, osLevel);
    b.text(17, user);
    return b.send(VS_VB_SIGNON_ENH);
}

// Reports on two levels: the return code says whether an answer was received and parsed, and
// result holds the peer's verdict. A refused sign-on still returns 0, so callers must check both.
int ZolVirtualServerLanFreeCU::vscuGetSignOnEnhancedResp(ZolVirtualServerSession *s,
                                                         int *result) {
    VS_ENTER("vscuGetSignOnEnhancedResp");
    uint8_t *verb = nullptr;
    int rc = recvSkippingCrc(s, &verb);
    if (rc != 0)
        return rc;
    try {
        cuCheckVerbCode(verb, VS_VB_SIGNONERESP, 29);
        // Zero stays zero and other verdicts are raised by 50, so a 3 from the peer becomes 53.
        if (result != nullptr)
            *result = verb[4] == 0 ? 0 : verb[4] + 50;
    } catch (int code) {
        TRACE(TR_SESSION, "vscuGetSignOnEnhancedResp: caught %d\n", code);
        rc = code;
    }
    s->returnSessionBuffer(verb);
    return rc;
}

// Follows the same two-level scheme as vscuGetSignOnEnhancedResp, with the verdict at byte 8. The
// authentication byte is passed on unchanged, even when the verdict is a refusal.
int ZolVirtualServerLanFreeCU::vscuGetSignOnResp(ZolVirtualServerSession *s, int *result,
                                                 uint8_t *authentication) {
    VS_ENTER("vscuGetSignOnResp");
    uint8_t *verb = nullptr;
    int rc = recvSkippingCrc(s, &verb);
    if (rc != 0)
        return rc;
    try {
        cuCheckVerbCode(verb, VS_VB_SIGNONRESP, 18);
        if (result != nullptr)
            *result = verb[8] == 0 ? 0 : verb[8] + 50;
        if (authentication != nullptr)
            *authentication = verb[15];
    } catch (int code) {
        TRACE(TR_SESSION, "vscuGetSignOnResp: caught %d\n", code);
        rc = code;
    }
    s->returnSessionBuffer(verb);
    return rc;
}

int ZolVirtualServerLanFreeCU::vscuSendSignOnAuthEx(ZolVirtualServerSession *s,
                                                    const JyxccBuffer *nodeMsg,
                                                    const JyxccBuffer *userMsg) {
    VS_ENTER("vscuSendSignOnAuthEx");
    uint8_t *verb = s->getSessionBuffer();
    if (verb == nullptr)
        return RC_PROTOCOL;
    memset(verb, 0, 160);
    uint32_t used = 0;
    int rc = 0;
    const JyxccBuffer *msgs[2] = {nodeMsg, userMsg};
    // The messages are binary, so they go through putBytes and not TextVerb. A null message counts
    // as length 0, one above VS_AUTH_MSG_MAX is refused, and the first failure ends the loop. The
    // fields are at 4 and 8; with 64 bytes used in all, the verb is 96 long.
    for (int i = 0; i < 2 && rc == 0; i++) {
        const JyxccBuffer *m = msgs[i];
        uint32_t n = m != nullptr ? m->length : 0;
        if (n > VS_AUTH_MSG_MAX)
            rc = RC_PROTOCOL;
        else
            rc = putBytes(verb, 32, 4 + 4 * i, m != nullptr ? m->data : nullptr, n, &used, room());
    }
    if (rc != 0) {
        s->returnSessionBuffer(verb);
        return rc;
    }
    cuSetVerbHeader(verb, VS_VB_SIGNONAUTHEX, 32 + used);
    return sendVerb(s, verb, trSrcFile, __LINE__);
}

int ZolVirtualServerLanFreeCU::vscuSendSignOffEnhanced(ZolVirtualServerSession *s) {
    VS_ENTER("vscuSendSignOffEnhanced");
    uint8_t *verb = s->getSessionBuffer();
    if (verb == nullptr)
        return RC_PROTOCOL;
    memset(verb, 0, 6);
    verb[4] = 1;
    verb[5] = 1;
    cuSetVerbHeader(verb, VS_VB_SIGNOFF_ENH, 6);
    return sendVerb(s, verb, trSrcFile, __LINE__);
}

// Reads a verb that remains the caller's; the session is not used. The text field at 21 takes four
// bytes for its offset and length, so the authorities follow at 25. Null outputs are skipped.
int ZolVirtualServerLanFreeCU::vscuGetSignOnEnhanced2(ZolVirtualServerSession *, uint8_t *verb,
                                                      uint8_t charSet, DString *userId,
                                                      uint8_t *applType,
                                                      uint16_t *reqUseridAuths) {
    VS_ENTER("vscuGetSignOnEnhanced2");
    try {
        if (verb == nullptr)
            throw RC_PROTOCOL;
        cuCheckVerbCode(verb, 0x2A, 53);
        if (userId != nullptr)
            *userId = getText(KIND_PLAIN, verb, 21, 53, charSet, "userid");
        if (applType != nullptr)
            *applType = verb[20];
        if (reqUseridAuths != nullptr)
            *reqUseridAuths = (uint16_t)GetTwo(verb + 25);
    } catch (int code) {
        TRACE(TR_SESSION, "vscuGetSignOnEnhanced2: caught %d\n", code);
        return code;
    }
    return 0;
}
