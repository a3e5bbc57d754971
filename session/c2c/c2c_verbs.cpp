// The client-to-client session verbs.
#include "session/c2c/c2c_verbs.h"

#include <cstring>

#include "messages/trace.h"
#include "session/code_set.h"

// Builds and reads the session verbs as byte buffers with fields at fixed offsets, working through
// the begin, end, open and get helpers of c2cfields. A builder clears the buffer, stores its
// fields and lets end complete the verb. Failures of the text fields are not checked one by one
// but come back from end. A parser has open check code and length first, then reads what can fail
// into locals and only afterwards writes the caller's outputs. The functions keep no state between
// calls. Verbs are traced whole, except the authentication verb, which carries challenge bytes.
static const char trSrcFile[] = __FILE_NAME__;

using namespace c2cfields;

namespace {

// A 30-byte verb with nothing but its version.
int packPlain(const char *name, uint8_t *buffer, uint32_t code, uint16_t version) {
    C2CTraceScope scope(name);
    if (buffer == nullptr)
        return scope.done(C2C_RC_BAD_VERB);
    Out o;
    // The cleared length and the variable-area offset are both 30, because nothing follows the
    // fixed part.
    begin(o, buffer, C2C_SHORT_VERB_LENGTH, C2C_SHORT_VERB_LENGTH, version);
    // The result is held back so that the finished verb, with its header complete, is what gets
    // traced.
    int rc = end(o, code);
    traceVerb(trSrcFile, __LINE__, buffer);
    return scope.done(rc);
}

// A fixed-length verb with one u8 or u16 field at 14.
int packNumber(const char *name, uint8_t *buffer, uint32_t code, uint32_t length,
               uint32_t value, bool wide) {
    C2CTraceScope scope(name);
    if (buffer == nullptr)
        return scope.done(C2C_RC_BAD_VERB);
    Out o;
    begin(o, buffer, length, length, 1);
    // A wide value takes bytes 14 and 15, a narrow one byte 14 alone; the bytes behind it keep the
    // zeros from begin.
    if (wide)
        u16(o, 14, value);
    else
        u8(o, 14, value);
    int rc = end(o, code);
    traceVerb(trSrcFile, __LINE__, buffer);
    return scope.done(rc);
}

} // namespace

int iccuPackConnectionRequest(uint8_t *buffer) {
    // The connection request goes out with version 0, while the three other plain verbs carry
    // version 1.
    return packPlain("iccuPackConnectionRequest", buffer, C2C_VERB_REQUEST_CONNECTION, 0);
}

int iccuPackPing(uint8_t *buffer) {
    return packPlain("iccuPackPing", buffer, C2C_VERB_PING, 1);
}

int iccuPackBeginTxn(uint8_t *buffer) {
    return packPlain("iccuPackBeginTxn", buffer, C2C_VERB_BEGIN_TXN, 1);
}

int iccuPackDisconnect(uint8_t *buffer) {
    return packPlain("iccuPackDisconnect", buffer, C2C_VERB_DISCONNECT, 1);
}

int iccuPackIdentify(uint8_t *buffer, const char *localNodeName, const char *multiNodeName) {
    C2CTraceScope scope("iccuPackIdentify");
    if (buffer == nullptr)
        return scope.done(C2C_RC_BAD_VERB);
    Out o;
    begin(o, buffer, C2C_IDENTIFY_VAR, C2C_IDENTIFY_VAR, 1);
    // The code set at 14 goes with the two names, whose 4-byte descriptors sit at 18 and 22 while
    // their characters go behind offset 45.
    u16(o, 14, CS_ASCII);
    text(o, 18, localNodeName);
    text(o, 22, multiNodeName);
    // One zero byte ends the verb behind the texts.
    int rc = end(o, C2C_VERB_IDENTIFY, 1);
    // end has already counted the extra byte in the verb's length, so it must be written here.
    // With 10 bytes of text used it lands at 45 + 10 = 55. After a failure the buffer is left
    // alone, since the verb will not be sent.
    if (rc == 0)
        buffer[C2C_IDENTIFY_VAR + o.used] = 0;
    traceVerb(trSrcFile, __LINE__, buffer);
    return scope.done(rc);
}

int iccuPackSignOn(uint8_t *buffer, const char *id) {
    C2CTraceScope scope("iccuPackSignOn");
    if (buffer == nullptr)
        return scope.done(C2C_RC_BAD_VERB);
    Out o;
    begin(o, buffer, C2C_SIGNON_VAR, C2C_SIGNON_VAR, 1);
    text(o, 14, id);
    int rc = end(o, C2C_VERB_SIGNON);
    traceVerb(trSrcFile, __LINE__, buffer);
    return scope.done(rc);
}

int iccuPackSignOnAuthEx(uint8_t *buffer, const uint8_t *nodeMsg, uint16_t nodeLength,
                         const uint8_t *userMsg, uint16_t userLength) {
    C2CTraceScope scope("iccuPackSignOnAuthEx");
    if (buffer == nullptr)
        return scope.done(C2C_RC_BAD_VERB);
    Out o;
    // The cleared range runs 8 bytes past the variable offset 38, so begin has to come before the
    // messages are copied in, or it would wipe their start.
    begin(o, buffer, 46, C2C_SIGNON_AUTH_EX_VAR, 0); // bytes 0-45 cleared
    bin(o, 14, nodeMsg, nodeLength);
    bin(o, 18, userMsg, userLength);
    // The messages are challenge material: only their lengths are traced.
    TRACE(TR_C2C, "iccuPackSignOnAuthEx: node message %u bytes, user message %u bytes\n",
          nodeLength, userLength);
    return scope.done(end(o, C2C_VERB_SIGNON_AUTH_EX));
}

int iccuPackEndTxn(uint8_t *buffer, uint8_t vote, int reason) {
    C2CTraceScope scope("iccuPackEndTxn");
    if (buffer == nullptr)
        return scope.done(C2C_RC_BAD_VERB);
    Out o;
    begin(o, buffer, C2C_END_TXN_LENGTH, C2C_END_TXN_LENGTH, 1);
    u8(o, 14, vote);
    // The reason starts at the odd offset 15, directly behind the one-byte vote. Masking turns
    // 0x10007 into 7 and -1 into 65535.
    u16(o, 15, static_cast<uint32_t>(reason) & 0xFFFF);
    int rc = end(o, C2C_VERB_END_TXN);
    traceVerb(trSrcFile, __LINE__, buffer);
    return scope.done(rc);
}

int iccuPackKillProcess(uint8_t *buffer, int abortCode) {
    return packNumber("iccuPackKillProcess", buffer, C2C_VERB_KILL_PROCESS,
                      C2C_KILL_PROCESS_LENGTH, static_cast<uint32_t>(abortCode) & 0xFFFF, true);
}

int iccuPackResponse(uint8_t *buffer, short resp) {
    // Going through uint16_t keeps a negative answer from being sign-extended: -1 is handed on as
    // 0xFFFF, not 0xFFFFFFFF.
    return packNumber("iccuPackResponse", buffer, C2C_VERB_RESPONSE, C2C_RESPONSE_LENGTH,
                      static_cast<uint16_t>(resp), true);
}

int iccuUnpackConnectionResp(const uint8_t *verb, short *resultCode, char *agentPort) {
    C2CTraceScope scope("iccuUnpackConnectionResp");
    // Traced ahead of the checks, so a verb that is then refused still shows up in the trace.
    traceVerb(trSrcFile, __LINE__, verb);
    In in;
    int rc = open(in, verb, C2C_VERB_REQUEST_CONNECTION_RESP, C2C_CONNECTION_RESP_VAR);
    // Only a verb with another code is turned into 136; a null verb keeps 113.
    if (rc == C2C_RC_BAD_VERB && verb != nullptr)
        rc = C2C_RC_PROTOCOL;
    if (rc != 0)
        return scope.done(rc);
    short result = static_cast<short>(getU16(in, 18));
    // The port is read only after an acceptance. A refusal therefore reaches the caller with its
    // own code even if its port field is malformed.
    if (result == 0) {
        // The text goes to a local first, so a port that cannot be read leaves agentPort and
        // resultCode untouched.
        char port[C2C_AGENT_PORT_SIZE];
        rc = getText(in, 14, port, sizeof port);
        if (rc != 0)
            return scope.done(rc);
        if (agentPort != nullptr)
            memcpy(agentPort, port, strlen(port) + 1);
    }
    // The return value 0 says only that the verb was readable; a caller has to look at resultCode
    // as well to learn of a refusal.
    if (resultCode != nullptr)
        *resultCode = result;
    return scope.done(0);
}

int iccuUnpackIdentifyResp(const uint8_t *verb, diIdentifyResp_t *resp) {
    C2CTraceScope scope("iccuUnpackIdentifyResp");
    traceVerb(trSrcFile, __LINE__, verb);
    In in;
    int rc = open(in, verb, C2C_VERB_IDENTIFY_RESP, C2C_IDENTIFY_RESP_VAR);
    // A null resp is reported only when the verb itself is good, so open's code takes precedence.
    if (rc != 0 || resp == nullptr)
        return scope.done(rc != 0 ? rc : C2C_RC_BAD_VERB);
    diIdentifyResp_t r;
    memset(&r, 0, sizeof r);
    r.verbVersion = getU16(in, 12);
    r.version = getU8(in, 14);
    getDate(in, 15, &r.serverDateTime);
    struct TextField {
        uint32_t desc;
        char *dest;
        size_t size;
    };
    // Each row pairs a descriptor's offset with its destination and that array's size, which
    // bounds the copy. A new text field needs a row here and must lie inside the fixed part of 208
    // bytes.
    const TextField texts[] = {
        {22, r.serverName, sizeof r.serverName},
        {26, r.serverType, sizeof r.serverType},
        {38, r.agentPlatformName, sizeof r.agentPlatformName},
        {104, r.owner, sizeof r.owner},
        {108, r.machineName, sizeof r.machineName},
        {119, r.win32ComputerName, sizeof r.win32ComputerName},
        {123, r.win32UserName, sizeof r.win32UserName},
        {138, r.SAName, sizeof r.SAName},
        {142, r.SAType, sizeof r.SAType},
    };
    // The first text that fails ends the parse; only the local r has been filled by then, so the
    // caller's structure stays as it was.
    for (const TextField &t : texts)
        if ((rc = getText(in, t.desc, t.dest, t.size)) != 0)
            return scope.done(rc);
    r.serverVer = getU16(in, 30);
    r.serverRel = getU16(in, 32);
    r.serverLev = getU16(in, 34);
    r.serverSubLev = getU16(in, 36);
    r.agentPathMax = getU32(in, 42);
    r.agentNameMax = getU32(in, 46);
    r.agentVolNameMax = getU32(in, 50);
    r.agentFSNameMax = getU32(in, 54);
    r.agentDirDelimiter = getU8(in, 58);
    r.agentVolDelimiter = getU8(in, 59);
    r.agentNDSDelimiter = getU8(in, 60);
    r.agentServerDelimiter = getU8(in, 61);
    // From here several one-byte flags are widened into 32-bit members, so the structure's layout
    // is not that of the verb and cannot be copied over it.
    r.casePreserving = getU8(in, 62);
    r.caseInsensitive = getU8(in, 63);
    r.useDriveLetters = getU8(in, 64);
    r.useFsName = getU8(in, 65);
    // These raw copies need no check of their own: open has refused verbs shorter than 208 bytes,
    // and the two maps cover 66-81 and 82-97.
    memcpy(r.agentFuncMap, verb + 66, 16);
    memcpy(r.funcMap, verb + 82, 16);
    r.anyMatchChar = getU8(in, 98);
    r.exactMatchChar = getU8(in, 99);
    r.agentCharSet = getU16(in, 100);
    r.serverCharSet = getU16(in, 102);
    r.authentication = getU8(in, 116);
    // The agent's verdict is only stored; a refused client still gets 0 from this function.
    r.resultCode = getU16(in, 117);
    r.win32LocalSystemAcct = getU8(in, 127);
    r.isClusterEnabled = getU8(in, 128);
    r.bClusterDisksOnly = getU8(in, 129);
    r.isWin2000 = getU8(in, 130);
    memcpy(r.isSupported, verb + 131, 4);
    r.isDotNET = getU8(in, 135);
    r.proxyState = getU8(in, 136);
    r.isLocalBackupset = getU8(in, 137);
    r.SAVer = getU16(in, 146);
    r.SARel = getU16(in, 148);
    r.SALev = getU16(in, 150);
    r.SASubLev = getU16(in, 152);
    r.isLanFreeMode = getU8(in, 154);
    r.agentBuild = getU8(in, 155);
    r.agentMod = getU8(in, 156);
    *resp = r;
    return scope.done(0);
}

int iccuUnpackSignOnResp(const uint8_t *verb, char *platform, uint16_t *resultCode,
                         uint8_t *regMethod, uint8_t *compression, uint8_t *encryption,
                         uint8_t *archDel, uint8_t *backDel, uint8_t *disasterBackDel,
                         uint16_t *authorityLevel, int *isUnicode) {
    C2CTraceScope scope("iccuUnpackSignOnResp");
    traceVerb(trSrcFile, __LINE__, verb);
    In in;
    int rc = open(in, verb, C2C_VERB_SIGNON_RESP, C2C_SIGNON_RESP_VAR);
    if (rc != 0)
        return scope.done(rc);
    // The platform text is the one field here that can fail, so it is read before an output is
    // written. After it the outputs are filled without a way to stop halfway.
    char text[C2C_TEXT_OUT_SIZE];
    if ((rc = getText(in, 14, text, sizeof text)) != 0)
        return scope.done(rc);
    if (platform != nullptr)
        memcpy(platform, text, strlen(text) + 1);
    auto put8 = [&](uint8_t *out, uint32_t at) {
        if (out != nullptr)
            *out = getU8(in, at);
    };
    if (resultCode != nullptr)
        *resultCode = getU16(in, 18);
    put8(regMethod, 20);
    put8(compression, 21);
    put8(encryption, 22);
    put8(archDel, 23);
    put8(backDel, 24);
    put8(disasterBackDel, 25);
    if (authorityLevel != nullptr)
        *authorityLevel = getU16(in, 26);
    if (isUnicode != nullptr)
        *isUnicode = getU8(in, 28);
    return scope.done(0);
}

int iccuUnPackSignOnAuthEx(const uint8_t *verb, uint8_t *nodeMsg, uint16_t *nodeLength,
                           uint8_t *userMsg, uint16_t *userLength) {
    // Unlike its neighbours this parser does not dump the verb, because it holds challenge bytes.
    C2CTraceScope scope("iccuUnPackSignOnAuthEx");
    In in;
    int rc = open(in, verb, C2C_VERB_SIGNON_AUTH_EX, C2C_SIGNON_AUTH_EX_VAR);
    if (rc != 0)
        return scope.done(rc);
    const uint8_t *node, *user;
    uint16_t nodeLen, userLen;
    // Both messages are located before either is copied; node and user point into the verb and
    // stay valid only as long as it does.
    if ((rc = field(in, 14, &node, &nodeLen)) != 0 || (rc = field(in, 18, &user, &userLen)) != 0)
        return scope.done(rc);
    // A missing length pointer counts as no room, so only an empty message is accepted for that
    // slot.
    uint16_t nodeRoom = nodeLength != nullptr ? *nodeLength : 0;
    uint16_t userRoom = userLength != nullptr ? *userLength : 0;
    // Both sizes are checked before the first copy. A 64-byte node message with room for 48 gives
    // 136 and leaves both buffers and both lengths unchanged.
    if ((nodeLen != 0 && (nodeMsg == nullptr || nodeLen > nodeRoom)) ||
        (userLen != 0 && (userMsg == nullptr || userLen > userRoom))) {
        TRACE(TR_C2C, "iccuUnPackSignOnAuthEx: a message of %u or %u bytes does not fit\n",
              nodeLen, userLen);
        return scope.done(C2C_RC_PROTOCOL);
    }
    // An empty message may come with a null buffer, which memcpy must not be given even for zero
    // bytes.
    if (nodeLen != 0)
        memcpy(nodeMsg, node, nodeLen);
    if (userLen != 0)
        memcpy(userMsg, user, userLen);
    // The capacity is overwritten by the message's length, so a caller that reuses the variable
    // has to set it again.
    if (nodeLength != nullptr)
        *nodeLength = nodeLen;
    if (userLength != nullptr)
        *userLength = userLen;
    return scope.done(0);
}

int iccuUnpackAuthResultEx(const uint8_t *verb, nfDate *lastAccessNode, nfDate *lastAccessUserid,
                           uint8_t *resultCodeNode, uint8_t *resultCodeUserid) {
    C2CTraceScope scope("iccuUnpackAuthResultEx");
    traceVerb(trSrcFile, __LINE__, verb);
    In in;
    int rc = open(in, verb, C2C_VERB_AUTH_RESULT_EX, C2C_AUTH_RESULT_EX_VAR);
    if (rc != 0)
        return scope.done(rc);
    // The two dates take 7 bytes each, 14-20 and 21-27, and the result codes follow at 28 and 29.
    if (lastAccessNode != nullptr)
        getDate(in, 14, lastAccessNode);
    if (lastAccessUserid != nullptr)
        getDate(in, 21, lastAccessUserid);
    if (resultCodeNode != nullptr)
        *resultCodeNode = getU8(in, 28);
    if (resultCodeUserid != nullptr)
        *resultCodeUserid = getU8(in, 29);
    return scope.done(0);
}

int iccuUnpackEndTxn(const uint8_t *verb, uint8_t *vote, int *reason) {
    C2CTraceScope scope("iccuUnpackEndTxn");
    traceVerb(trSrcFile, __LINE__, verb);
    In in;
    int rc = open(in, verb, C2C_VERB_END_TXN, C2C_END_TXN_LENGTH);
    if (rc != 0)
        return scope.done(rc);
    if (vote != nullptr)
        *vote = getU8(in, 14);
    // The 16 bits are widened without a sign: a reason packed as -1 is read back as 65535.
    if (reason != nullptr)
        *reason = getU16(in, 15);
    return scope.done(0);
}
