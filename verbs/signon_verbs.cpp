// Identify, the sign-on verbs in their plain, enhanced and administrative
// forms, the challenge-exchange carriers, the password change and Ping.
#include "verbs/signon_verbs.h"

#include <algorithm>
#include <cstring>
#include <unistd.h>

#include "foundation/guarded_memory.h"
#include "foundation/strings.h"
#include "messages/trace.h"
#include "messages/verb_dump.h"
#include "options/global_options.h"
#include "options/option_object.h"
#include "platform/system_info.h"
#include "platform/wire_fields.h"
#include "session/comm_method.h"
#include "session/comm_tcp.h"
#include "session/process_identity.h"
#include "session/session_key.h"
#include "session/session_object.h"
#include "session/verb_framing.h"
#include "verbs/session_service_verbs.h"
#include "verbs/verb_fields.h"
#include "verbs/verb_services.h"
#include "verbs/verb_table.h"

// Signs a session on by filling verbs from numbered session attributes and storing the server's
// answers back into them. cuIdentify and cuIdentifyResp must come first, since the capabilities
// and character set they obtain decide which verbs, fields and encodings the later functions use.
// Challenge messages pass through the cuSignOnAuth family as opaque bytes, and cuGetAuthResult or
// cuGetAuthResultEx turns the verdict into return codes. The password change and the
// administrative sign-on encipher their secrets under the session key, so they need one in force.
// Received verbs are read in place, and a reader's thrown int code is caught and returned.
static const char trSrcFile[] = __FILE_NAME__;

namespace {

// These two values of attribute 10 count as a known character set. With any other value, texts
// exchanged before the server has identified itself are handled as ASCII.
constexpr uint8_t CS_ASCII = 21;
constexpr uint8_t CS_EBCDIC = 22;
// Room for the longest password and its terminator. It also serves as the strnlen limit, so a
// result equal to it means the text is too long.
constexpr uint32_t PSWD_COPY = SIGNON_PASSWORD_MAX + 1;

// Server capabilities read here.
constexpr uint8_t SCAP_UNICODE = 4;
constexpr uint8_t SCAP_USERID = 10;
constexpr uint8_t SCAP_PROTOCOL = 23;
// Decides between the two layouts in cuSignOnEnhanced: SignOnEnhanced2 with it, SignOnEnhanced
// without.
constexpr uint8_t SCAP_ENHANCED2 = 26;
constexpr uint8_t SCAP_AES = 34;
constexpr uint8_t SCAP_62 = 46;
// Client capabilities withdrawn here.
constexpr uint8_t CCAP_UNICODE = 6;
constexpr uint8_t CCAP_EXTENDED_DATA = 7;
constexpr uint8_t CCAP_AES = 25;

// Supplies the verb name for the failure message in sendTraced; a code not listed here is reported
// as plain "verb".
const char *verbName(uint32_t code) {
    switch (code) {
    case vc::Identify:
        return "Identify";
    case vc::SignOn:
        return "SignOn";
    case vc::SignOnEnhanced:
        return "SignOnEnhanced";
    case vc::SignOnEnhanced2:
        return "SignOnEnhanced2";
    case vc::SignOnAuth:
        return "SignOnAuth";
    case vc::SignOnAuthEx:
        return "SignOnAuthEx";
    case vc::Ping:
        return "Ping";
    default:
        return "verb";
    }
}

// Sends the verb in the buffer; a failure is traced and returned.
int sendTraced(Sess_o *session, uint8_t *verb, const char *function, uint32_t maskFrom = 0,
               uint32_t maskLength = 0) {
    // The dump comes before the send, so a verb whose send fails is in the trace too.
    cuTraceSentVerb(verb, maskFrom, maskLength);
    int rc = session->sessSendVerb(verb);
    if (rc != 0 && TR_SESSION)
        trNlsPrintf(trSrcFile, __LINE__, 20413, function, rc, verbName(cuGetVerbCode(verb)));
    return rc;
}

// Receives one verb; a failure is traced and returned.
int recvTraced(Sess_o *session, uint8_t **verb, const char *function) {
    int rc = session->sessRecvVerb(verb);
    if (rc != 0 && TR_SESSION)
        trNlsPrintf(trSrcFile, __LINE__, 20414, function, rc);
    return rc;
}

// Traces the unexpected verb and returns CU_RC_PROTOCOL, so a receiver can return its result
// directly. A nonzero message selects a numbered message that also gives the verb length; 0
// selects the plain text.
int outOfSequence(const uint8_t *verb, const char *function, unsigned message) {
    if (TR_SESSION) {
        if (message != 0)
            trNlsPrintf(trSrcFile, __LINE__, message, function, cuGetVerbCode(verb),
                        cuGetVerbLength(verb));
        else
            trPrintf(trSrcFile, __LINE__, "%s: Out of sequence verb received: %#x\n", function,
                     cuGetVerbCode(verb));
    }
    return CU_RC_PROTOCOL;
}

// Without global options the type is ctCLBackup.
cliType_t globalClientType() {
    cliType_t type = ctCLBackup;
    if (optionsP != nullptr)
        optionsP->optGetClientType(&type);
    return type;
}

// API clients give 3 and space management 2; every other client type counts as 1.
uint8_t applTypeOf(cliType_t type) {
    if (type == ctCLAPI)
        return 3;
    if (type == ctCLSpaceMGT)
        return 2;
    return 1;
}

// Missing system information or privileges count as not authorized, which sends chooseOwner to
// look up the user's name.
int passwordAuthorized() {
    dsSystemInfo_t *info = dsGetSystemInfo();
    return info != nullptr && info->privileges != nullptr && info->privileges->pswdAuthorized;
}

int virtualNodeInEffect(Sess_o *session) {
    return session->options != nullptr && session->options->virtualNodeSet;
}

void upper7(char *text) {
    StrUpper7Bit(text);
}

// Copies at most size - 1 bytes and terminates.
void textCopy(char *dst, const char *src, size_t size) {
    // A null source gives an empty string. The size must be at least 1, since size - 1 is unsigned
    // and would wrap.
    size_t n = src != nullptr ? strnlen(src, size - 1) : 0;
    memcpy(dst, src != nullptr ? src : "", n);
    dst[n] = '\0';
}

// Copies text into a local buffer of PSWD_COPY bytes; false when it is
// longer than a password may be.
bool copyBounded(char *dst, const char *src, size_t *length) {
    // A text of exactly SIGNON_PASSWORD_MAX bytes passes. One byte more brings n to PSWD_COPY, and
    // the function returns without touching dst or length, so callers keep their initial empty
    // values.
    size_t n = src != nullptr ? strnlen(src, PSWD_COPY) : 0;
    if (n >= PSWD_COPY)
        return false;
    memcpy(dst, src != nullptr ? src : "", n);
    dst[n] = '\0';
    *length = n;
    return true;
}

// User-id sign-on applies for administrative user ids on servers that
// know them.
bool userIdSignOn(Sess_o *session) {
    // All three conditions must hold: attribute 55 set, server capability 10 present and attribute
    // 53 not 1. cuSignOnEResp repeats the last two when it fills attribute 49.
    return session->sessGetBool(55) && session->sessTestFuncMap(SCAP_USERID) &&
           session->sessGetUint8(53) != 1;
}

// The result of a sign-on response's result code.
int signOnResult(Sess_o *session, uint8_t code) {
    if (code == 0)
        return 0;
    // Code 19 counts as success while attribute 58 is clear, and attribute 45 then records that it
    // occurred. With attribute 58 set it is an error like the rest.
    if (code == 19 && !session->sessGetBool(58)) {
        session->sessSetBool(45, 1);
        return 0;
    }
    // Other codes are shifted into their own range: code 5 becomes CU_RC_SIGNON_BASE + 5.
    return CU_RC_SIGNON_BASE + code;
}

} // namespace

// Masks and prints a copy, because the verb itself is still to be sent and must not be altered. If
// memory for the copy is lacking, the trace entry is dropped and the send goes on.
void cuTraceSentVerb(const uint8_t *verb, uint32_t maskFrom, uint32_t maskLength) {
    if (!TR_VERBDETAIL)
        return;
    uint32_t length = cuGetVerbLength(verb);
    uint8_t *copy = static_cast<uint8_t *>(VUD_MALLOC(length > 0 ? length : 1));
    if (copy == nullptr)
        return;
    memcpy(copy, verb, length);
    // The mask is cut at the end of the verb: with length 50, maskFrom 40 and maskLength 20, ten
    // bytes are starred. Testing maskFrom first keeps the unsigned subtraction from wrapping.
    if (maskLength > 0 && maskFrom < length)
        memset(copy + maskFrom, '*', std::min(maskLength, length - maskFrom));
    trPrintVerb(trSrcFile, __LINE__, copy);
    // The copy may hold parts of the verb that were not masked, so it is wiped before it is freed.
    explicit_bzero(copy, length);
    VUD_FREE(copy);
}

// Asks the session's own options first, then the global ones, and ends at ctCLBackup. The session
// may be null.
cliType_t cuGetClientType(Sess_o *session) {
    cliType_t type = ctCLBackup;
    if (session != nullptr && session->options != nullptr)
        session->options->optGetClientType(&type);
    else
        type = globalClientType();
    return type;
}

// ---- Identify ----------------------------------------------------------------------------

int cuIdentify(Sess_o *session) {
    uint8_t *verb = session->sessGetBufferP();
    if (verb == nullptr)
        return CU_RC_PROTOCOL;
    memset(verb, 0, IDENTIFY_LENGTH);
    cuSetVerbHeader(verb, vc::Identify, IDENTIFY_LENGTH);
    return sendTraced(session, verb, "cuIdentify");
}

namespace {

// Reads an IdentifyResp or SAIdentifyResp into the server's or the storage
// agent's attributes.  Throws the extraction's code.
void storeIdentity(Sess_o *session, uint8_t *verb, bool agent) {
    uint8_t *var = verb + IDENTIFY_RESP_VAR;
    cliType_t type = cuGetClientType(session);
    uint8_t version = cuGetU8(verb, 4), charSet = cuGetU8(verb, 5);
    // Called for its check alone: it throws on a verb too short for the fixed part, before the
    // memcpy of the date below reads from it.
    cuGetU8(verb, IDENTIFY_RESP_VAR - 1); // the whole fixed part is there
    nfDate date;
    memcpy(&date, verb + 6, sizeof date);
    char name[SESS_TEXT_SIZE], serverType[33];
    uint16_t level[4];
    // The four level numbers are 16-bit fields at 21, 23, 25 and 27; the capability map follows at
    // 29.
    for (int i = 0; i < 4; ++i)
        level[i] = cuGetU16(verb, 21 + 2 * i);
    if (agent) {
        session->sessSetUint8(83, version);
        session->sessSetUint8(81, charSet);
        session->sessSetDate(82, &date);
        // The agent's texts are read in ASCII unless the session already
        // speaks a known character set.
        uint8_t saved = session->sessGetUint8(10);
        // Extraction decodes by the session's attribute 10, so the attribute is changed for the
        // two calls below and put back afterwards.
        if (saved != CS_ASCII && saved != CS_EBCDIC)
            session->sessSetUint8(10, CS_ASCII);
        try {
            cuExtractVchar(KIND_PLAIN, verb, verb + 13, var, name, sizeof name, session, 0, type,
                           "serverName");
            cuExtractVchar(KIND_PLAIN, verb, verb + 17, var, serverType, sizeof serverType, session,
                           0, type, "serverType");
        } catch (int) {
            // The failure path must restore the character set as well; the code is then rethrown
            // for cuIdentifyResp to catch.
            session->sessSetUint8(10, saved);
            throw;
        }
        session->sessSetUint8(10, saved);
        session->sessSetString(84, name);
        session->sessSetString(85, serverType);
        session->sessSetSALevel(level[0], level[1], level[2], level[3]);
        session->sessCopySAFuncMap(verb + 29);
        return;
    }
    session->sessSetUint8(18, version);
    // Has to be stored before the names are extracted, since their decoding depends on the
    // session's character set.
    session->sessSetUint8(10, charSet);
    // The test setting shifts the server's date by a number of days before it is stored, so
    // readers of attribute 27 see the shifted date.
    if (TEST_BUMPDAYS.set)
        dateIncr(&date, TEST_BUMPDAYS.number, &date);
    session->sessSetDate(27, &date);
    cuExtractVchar(KIND_PLAIN, verb, verb + 13, var, name, sizeof name, session, 0, type,
                   "serverName");
    cuExtractVchar(KIND_PLAIN, verb, verb + 17, var, serverType, sizeof serverType, session, 0,
                   type, "serverType");
    // Attributes 18, 10 and 27 are already set by now; the names, the capability map and the level
    // are stored once both extractions have succeeded.
    session->sessSetString(34, name);
    session->sessSetString(33, serverType);
    session->sessCopyFuncMap(verb + 29);
    session->sessSetServerLevel(level[0], level[1], level[2], level[3]);
    TRACE(TR_SESSION, "cuIdentifyResp: server '%s', type '%s', verb version %u\n", name, serverType,
          version);
}

} // namespace

// Accepts up to three verbs in a fixed order: an optional GetClientInfo, which is answered at
// once, an optional SAIdentifyResp, and the required IdentifyResp. Each optional verb is taken
// once and in that place; anywhere else it is out of sequence.
int cuIdentifyResp(Sess_o *session) {
    uint8_t *verb = nullptr;
    int rc = recvTraced(session, &verb, "cuIdentifyResp");
    if (rc != 0)
        return rc;
    uint32_t code = cuGetVerbCode(verb);
    if (code == vc::GetClientInfo) {
        // The server's character set is not yet known here, so the reply goes out in ASCII unless
        // a known set is in place. The old value returns before rc is tested, so a failed reply
        // restores it too.
        uint8_t saved = session->sessGetUint8(10);
        if (saved != CS_ASCII && saved != CS_EBCDIC)
            session->sessSetUint8(10, CS_ASCII);
        rc = sendClientInfo(session);
        session->sessSetUint8(10, saved);
        if (rc != 0)
            return rc;
        if ((rc = recvTraced(session, &verb, "cuIdentifyResp")) != 0)
            return rc;
        code = cuGetVerbCode(verb);
    }
    try {
        if (code == vc::SAIdentifyResp) {
            storeIdentity(session, verb, true);
            if ((rc = recvTraced(session, &verb, "cuIdentifyResp")) != 0)
                return rc;
            code = cuGetVerbCode(verb);
        }
        if (code != vc::IdentifyResp)
            return outOfSequence(verb, "cuIdentifyResp", 20411);
        storeIdentity(session, verb, false);
    } catch (int caught) {
        TRACE(TR_SESSION, "cuIdentifyResp(): caught %d\n", caught);
        return caught;
    }
    // Needs the server's capabilities, so it follows storeIdentity, and it must precede cuSignOn,
    // which sends the client's capability map. Attribute 80 records that the capability was
    // withdrawn.
    if (!session->sessTestFuncMap(SCAP_AES) && session->sessGetUint8(61) == 1) {
        session->sessResetClientFuncMap(CCAP_AES);
        session->sessSetBool(80, 1);
    }
    // This is the cipher that cuEncipherWithSessKey passes to new_Crypto for the secrets
    // enciphered later.
    session->sessSetUint8(79, 1);
    return 0;
}

// ---- SignOn ------------------------------------------------------------------------------

namespace {

// The owner the sign-on names, stored back into attribute 8.
void chooseOwner(Sess_o *session, char *owner) {
    // Ends in one of three ways: the current owner is kept, the operating system's user name is
    // used, or the owner stays empty.
    owner[0] = '\0';
    const char *current = session->sessGetString(8);
    int32_t access = session->options != nullptr ? session->options->passwordaccess : 0;
    // The current owner is kept for an API client that has one and whose passwordaccess is 0, or
    // whenever the platform in attribute 7 is ZIMNAS. Missing options count as passwordaccess 0.
    bool keep = (access == 0 && cuGetClientType(session) == ctCLAPI && current != nullptr &&
                 current[0] != '\0') ||
                StrCmp(session->sessGetString(7), "ZIMNAS") == 0;
    if (keep) {
        if (current != nullptr)
            textCopy(owner, current, SESS_TEXT_SIZE);
    } else if (!passwordAuthorized() && !virtualNodeInEffect(session)) {
        // Reached when the process is not password-authorized and no virtual node is in effect; in
        // the other cases the owner is sent empty.
        dsSystemInfo_t *info = dsGetSystemInfo();
        // The real user id comes from the system information when it is there, otherwise straight
        // from getuid.
        uint32_t uid = info != nullptr && info->privileges != nullptr
                           ? info->privileges->realUid
                           : static_cast<uint32_t>(getuid());
        osUserInfo_t *user = psGetUserInfo(uid);
        if (user != nullptr) {
            // A name that does not fit is left out, not cut, so a shortened user name is never
            // sent. The length test also bounds the strcpy.
            if (user->name != nullptr && strlen(user->name) < SESS_TEXT_SIZE)
                strcpy(owner, user->name);
            psFreeUserInfo(user);
        }
    }
    // Storing the result, even an empty one, keeps attribute 8 equal to what the sign-on names. It
    // comes last because current was read from that same attribute.
    session->sessSetString(8, owner);
}

// A text attribute copied into a local buffer (the field layer encodes in
// place).
void attrText(Sess_o *session, uint8_t id, char *out, size_t size) {
    textCopy(out, session->sessGetString(id), size);
}

} // namespace

int cuSignOn(Sess_o *session) {
    uint8_t *verb = session->sessGetBufferP();
    if (verb == nullptr)
        return CU_RC_PROTOCOL;
    cliType_t type = cuGetClientType(session);
    uint8_t idType = session->sessGetUint8(22);
    char platform[SESS_TEXT_SIZE], id[SESS_TEXT_SIZE], owner[SESS_TEXT_SIZE];
    char language[1025];
    attrText(session, 7, platform, sizeof platform);
    attrText(session, 5, id, sizeof id);
    // The node name goes out upper-cased; cuProcessSchedPing likewise upper-cases both names
    // before it compares them.
    upper7(id);
    chooseOwner(session, owner);
    attrText(session, 6, language, sizeof language);

    cuVerbBuild_t b;
    cuBuildBegin(&b, verb, SIGNON_VAR, SESS_VERB_BUFFER_SIZE);
    verb[4] = idType == 1 ? 103 : 102;
    verb[9] = session->sessGetUint8(19);
    verb[10] = idType;
    verb[19] = session->sessGetUint8(12);
    // Each further field is added only while rc is 0, so the first failure is the one returned and
    // nothing is sent.
    int rc = cuBuildAddText(&b, 5, KIND_PLAIN, ENC_PLAIN, platform, session, type);
    if (rc == 0)
        rc = cuBuildAddText(&b, 11, KIND_PLAIN, ENC_PLAIN, id, session, type);
    if (rc == 0)
        rc = cuBuildAddText(&b, 15, KIND_OWNER, ENC_PLAIN, owner, session, type);
    if (rc == 0)
        rc = cuBuildAddText(&b, 20, KIND_PLAIN, ENC_PLAIN, language, session, type);
    if (rc != 0)
        return rc;
    verb[24] = static_cast<uint8_t>(session->sessGetChar(1));
    verb[25] = static_cast<uint8_t>(session->sessGetChar(2));
    // Both separator bytes are converted from ASCII only for id type 1; for other id types they go
    // out as stored.
    if (idType == 1)
        cvtCharSet(CS_ASCII, ConversionCheck(KIND_PLAIN, session, type), verb + 24, 2);
    // Attribute 41 is fetched as a string but holds 16 raw bytes that may include zeros, so it is
    // copied by length and not as text.
    const uint8_t *map = reinterpret_cast<const uint8_t *>(session->sessGetString(41));
    if (map != nullptr)
        memcpy(verb + 26, map, 16);
    // Capability numbers count bits from the most significant end of each byte. Number 6 gives
    // byte 26 + 0 and mask 0x80 >> 6 = 0x02, which is cleared. The change affects the copy in the
    // verb, not the attribute.
    if (!session->sessTestFuncMap(SCAP_UNICODE))
        verb[26 + CCAP_UNICODE / 8] &= static_cast<uint8_t>(~(0x80 >> (CCAP_UNICODE % 8)));
    // Number 7 gives mask 0x01 in the same byte; it is withdrawn when attribute 40 is not set.
    if (!session->sessGetBool(40))
        verb[26 + CCAP_EXTENDED_DATA / 8] &=
            static_cast<uint8_t>(~(0x80 >> (CCAP_EXTENDED_DATA % 8)));
    cuBuildEnd(&b, vc::SignOn);
    TRACE(TR_SESSION, "cuSignOn: session type %u, id type %u, id '%s'\n", verb[9], idType, id);
    return sendTraced(session, verb, "cuSignOn");
}

namespace {

// Room for the address text of a connection (IPv6 included), and the two
// TCP/IP communication methods (attribute 26).
constexpr unsigned CONNECTION_ADDRESS_SIZE = 65;
constexpr uint16_t METHOD_TCPIP = 1;
constexpr uint16_t METHOD_TCPIP6 = 6;

// The client's own address on the session's TCP/IP connection (methods 1
// and 6) as numeric text; false for any other method, a session whose
// verbs go over a verb link, or an address the socket does not give.
bool connectionAddress(Sess_o *session, char *address) {
    uint16_t method = session->sessGetUint16(26);
    if ((method != METHOD_TCPIP && method != METHOD_TCPIP6) || session->link != nullptr ||
        !session->commLoaded || session->comm == nullptr)
        return false;
    address[0] = '\0'; // empty: the address of the socket itself
    // Both a result of 0 and an empty text mean there is no address. The buffer is emptied again
    // before returning, so the caller finds no partial text in it.
    if (commGetValue(session->comm, TCP_IPADDRESS_STRING_FROM_SOCKET, address) == 0 ||
        address[0] == '\0') {
        TRACE(TR_SESSION, "cuSignOnEnhanced: the connection's address is not known\n");
        address[0] = '\0';
        return false;
    }
    return true;
}

} // namespace

int cuSignOnEnhanced(Sess_o *session) {
    uint8_t *verb = session->sessGetBufferP();
    if (verb == nullptr)
        return CU_RC_PROTOCOL;
    cliType_t type = cuGetClientType(session);
    dsSystemInfo_t *info = dsGetSystemInfo();
    // sizeof does not evaluate its operand, so these sizes are valid even when info is null. In
    // that case both texts are sent empty.
    char osLevel[sizeof info->osLevel] = "", osName[sizeof info->osDescription] = "";
    if (info != nullptr) {
        textCopy(osLevel, info->osLevel, sizeof osLevel);
        textCopy(osName, dsOsDescription(), sizeof osName);
    }
    char userId[SESS_TEXT_SIZE] = "";
    bool withUser = userIdSignOn(session);
    if (withUser) {
        attrText(session, 57, userId, sizeof userId);
        upper7(userId);
    }
    // The value is remembered between sign-ons: cuSignOnEResp fills attribute 59 from the server
    // when it is 0, and a refusal in cuSignOnResp sets it back to 0.
    uint16_t affinity = session->sessGetUint16(59);
    cuVerbBuild_t b;
    int rc = 0;
    uint32_t code;
    // The server's capability selects one of two layouts with different offsets. The older one
    // ends with the affinity at 23; the newer one adds host, address, machine id and more after
    // it.
    if (!session->sessTestFuncMap(SCAP_ENHANCED2)) {
        code = vc::SignOnEnhanced;
        cuBuildBegin(&b, verb, SIGNON_ENH_VAR, SESS_VERB_BUFFER_SIZE);
        SetTwo(verb + 4, 6);
        SetTwo(verb + 6, 2);
        SetTwo(verb + 8, 2);
        SetTwo(verb + 10, 3);
        verb[16] = applTypeOf(globalClientType());
        rc = cuBuildAddText(&b, 12, KIND_PLAIN, ENC_PLAIN, osLevel, session, type);
        if (rc == 0 && withUser)
            rc = cuBuildAddText(&b, 17, KIND_PLAIN, ENC_PLAIN, userId, session, type);
        // The value 14 accompanies a user id that is really present; without one, or with an empty
        // one, the field is 0.
        SetTwo(verb + 21, withUser && userId[0] != '\0' ? 14 : 0);
        SetTwo(verb + 23, affinity);
    } else {
        code = vc::SignOnEnhanced2;
        cuBuildBegin(&b, verb, SIGNON_ENH2_VAR, SESS_VERB_BUFFER_SIZE);
        SetTwo(verb + 4, 2);
        SetTwo(verb + 6, SIGNON_ENH2_VAR);
        // The four values from here on are the ones the older layout carries at 4 to 10, so a
        // change to one set concerns the other.
        SetTwo(verb + 8, 6);
        SetTwo(verb + 10, 2);
        SetTwo(verb + 12, 2);
        SetTwo(verb + 14, 3);
        verb[20] = applTypeOf(type);
        // Guards two fields, the system description at 45 and the number at 49, which servers
        // without capability 46 do not get.
        bool v62 = session->sessTestFuncMap(SCAP_62);
        rc = cuBuildAddText(&b, 16, KIND_PLAIN, ENC_PLAIN, osLevel, session, type);
        if (rc == 0 && v62)
            rc = cuBuildAddText(&b, 45, KIND_PLAIN, ENC_PLAIN, osName, session, type);
        // The system information holds no processor architecture here, so
        // procArchitecture (41) stays absent.
        if (rc == 0 && withUser)
            rc = cuBuildAddText(&b, 21, KIND_PLAIN, ENC_PLAIN, userId, session, type);
        SetTwo(verb + 25, withUser && userId[0] != '\0' ? 14 : 0);
        SetTwo(verb + 27, affinity);
        // Host name, address and machine id describe this computer, so they are left out when a
        // virtual node is in effect or the platform is ZIMNAS.
        if (!virtualNodeInEffect(session) && StrCmp(session->sessGetString(7), "ZIMNAS") != 0) {
            char host[PS_HOST_NAME_SIZE];
            psGetComputerName(host);
            if (rc == 0)
                rc = cuBuildAddText(&b, 29, KIND_DELIMITER, ENC_PLAIN, host, session, type);
            char address[CONNECTION_ADDRESS_SIZE] = "";
            // A missing address is no error: the field stays absent and the sign-on goes ahead.
            if (rc == 0 && connectionAddress(session, address))
                rc = cuBuildAddText(&b, 33, KIND_DELIMITER, ENC_PLAIN, address, session, type);
            static const uint8_t zeros[GUID_LEN] = {};
            // The machine id is sent when its status is 0 and it is not all zeros; an all-zero id
            // counts as none.
            if (rc == 0 && info != nullptr && info->machineIdStatus == 0 &&
                memcmp(info->machineId, zeros, GUID_LEN) != 0)
                rc = cuBuildAddBin(&b, 37, info->machineId, GUID_LEN);
        }
        // Sends back the number cuSignOnEResp may have stored in attribute 95, and only when
        // attribute 111 is set.
        if (v62 && session->sessGetBool(111))
            SetFour(verb + 49, session->sessGetUint32(95));
    }
    if (rc != 0)
        return rc;
    cuBuildEnd(&b, code);
    return sendTraced(session, verb, "cuSignOnEnhanced");
}

int cuSignOnResp(Sess_o *session) {
    uint8_t *verb = nullptr;
    int rc = recvTraced(session, &verb, "cuSignOnResp");
    if (rc != 0)
        return rc;
    if (cuGetVerbCode(verb) != vc::SignOnResp)
        return outOfSequence(verb, "cuSignOnResp", 20417);
    uint8_t result;
    try {
        // Comes first because the direct reads at 8 to 15 below have no check of their own.
        cuCheckVerbCode(verb, vc::SignOnResp, SIGNON_RESP_VAR);
        char platform[17];
        cuExtractVchar(KIND_PLAIN, verb, verb + 4, verb + SIGNON_RESP_VAR, platform,
                       sizeof platform, session, 0, cuGetClientType(session), "platform");
        session->sessSetString(35, platform);
        result = verb[8];
        // The answer's fields are stored before the result code is judged, so the session holds
        // them after a refused sign-on as well.
        session->sessFillSCBsignon(verb[9], verb[10], verb[11], verb[12], verb[13], verb[14],
                                   verb[15], cuGetU16(verb, 16));
    } catch (int caught) {
        TRACE(TR_SESSION, "cuSignOnResp(): caught %d\n", caught);
        return caught;
    }
    rc = signOnResult(session, result);
    if (rc != 0) {
        // Clearing the affinity lets the next cuSignOnEResp take a new value, since it writes
        // attribute 59 only when it finds 0.
        session->sessSetUint16(59, 0);
        TRACE(TR_SESSION, "cuSignOnResp: sign-on refused, result code %u\n", result);
    }
    return rc;
}

int cuSignOnEResp(Sess_o *session) {
    uint8_t *verb = nullptr;
    int rc = recvTraced(session, &verb, "cuSignOnEResp");
    if (rc != 0)
        return rc;
    if (cuGetVerbCode(verb) != vc::SignOnEResp)
        return outOfSequence(verb, "cuSignOnEResp", 20423);
    uint8_t result;
    try {
        cuCheckVerbCode(verb, vc::SignOnEResp, SIGNON_ERESP_VAR);
        result = verb[4];
        nfVchar ev = cuGetVchar(verb, 5, SIGNON_ERESP_VAR);
        // The length is tested before memory is allocated for it; a longer vector ends the sign-on
        // with CU_RC_PROTOCOL.
        if (ev.length > SIGNON_EVENT_VECTOR_MAX) {
            TRACE(TR_SESSION, "cuSignOnEResp: event vector of %u bytes\n", ev.length);
            return CU_RC_PROTOCOL;
        }
        if (ev.length > 0) {
            uint8_t *copy = static_cast<uint8_t *>(VUD_MALLOC(ev.length));
            if (copy == nullptr)
                return CU_RC_NOMEM;
            cuVchar2Mem(verb, verb + 5, verb + SIGNON_ERESP_VAR, copy, ev.length, "eventVector");
            session->sessSetEventVector(copy, ev.length);
            VUD_FREE(copy);
        } else {
            // An empty field clears the vector, so none from an earlier sign-on stays in the
            // session.
            session->sessSetEventVector(nullptr, 0);
        }
        session->sessFillSCBsignonE(cuGetU32(verb, 9), verb[17]);
        bool userIds = session->sessTestFuncMap(SCAP_USERID) && session->sessGetUint8(53) != 1;
        // Without user-id support, or when attribute 53 is 1, the verb's value is ignored and
        // attribute 49 becomes 2.
        session->sessSetUint16(49, userIds ? cuGetU16(verb, 13) : 2);
        // A value already held is kept, so the server's number is adopted only when the session
        // has none.
        if (session->sessTestFuncMap(SCAP_USERID) && session->sessGetUint16(59) == 0)
            session->sessSetUint16(59, cuGetU16(verb, 15));
        if (session->sessTestFuncMap(SCAP_PROTOCOL)) {
            session->sessSetUint8(64, verb[19]);
            session->sessSetUint16(65, cuGetU16(verb, 20));
        } else {
            session->sessSetUint16(65, 999);
        }
        // The number at 25 is taken when byte 22 is nonzero, attribute 94 is set or the client is
        // an API client, and attribute 19 is not 3.
        if (verb[22] != 0 && (session->sessGetBool(94) || cuGetClientType(session) == ctCLAPI) &&
            session->sessGetUint8(19) != 3)
            session->sessSetUint32(95, cuGetU32(verb, 25));
        // Set after the last field has been read, so an answer that throws partway does not reach
        // it.
        session->sessSetUint8(62, 2);
    } catch (int caught) {
        TRACE(TR_SESSION, "cuSignOnEResp(): caught %d\n", caught);
        return caught;
    }
    // The code is judged last: even a refused sign-on has its attributes stored by now.
    return signOnResult(session, result);
}

// ---- Challenge carriers ------------------------------------------------------------------

int cuSignOnAuth(Sess_o *session, const uint8_t *msg, uint16_t length) {
    uint8_t *verb = session->sessGetBufferP();
    if (verb == nullptr)
        return CU_RC_PROTOCOL;
    cuVerbBuild_t b;
    cuBuildBegin(&b, verb, SIGNON_AUTH_VAR, SESS_VERB_BUFFER_SIZE);
    int rc = cuBuildAddBin(&b, 4, msg, length);
    if (rc != 0)
        return rc;
    // A result of 0 means the message made the verb too long; nothing has been sent at that point.
    if (cuBuildEnd(&b, vc::SignOnAuth) == 0)
        return CU_RC_TOO_BIG;
    return sendTraced(session, verb, "cuSignOnAuth");
}

int cuSignOnAuthEx(Sess_o *session, const uint8_t *nodeMsg, uint16_t nodeLength,
                   const uint8_t *userMsg, uint16_t userLength) {
    uint8_t *verb = session->sessGetBufferP();
    if (verb == nullptr)
        return CU_RC_PROTOCOL;
    cuVerbBuild_t b;
    cuBuildBegin(&b, verb, SIGNON_AUTHEX_VAR, SESS_VERB_BUFFER_SIZE);
    // Either message may be null and is then sent as an empty field, whatever length was passed.
    int rc = cuBuildAddBin(&b, 4, nodeMsg, nodeMsg != nullptr ? nodeLength : 0);
    if (rc == 0)
        rc = cuBuildAddBin(&b, 8, userMsg, userMsg != nullptr ? userLength : 0);
    if (rc != 0)
        return rc;
    if (cuBuildEnd(&b, vc::SignOnAuthEx) == 0)
        return CU_RC_TOO_BIG;
    return sendTraced(session, verb, "cuSignOnAuthEx");
}

int cuGetSignOnAuth(Sess_o *session, uint8_t *msg, uint16_t *length) {
    uint8_t *verb = nullptr;
    // length works both ways: it brings in the room in msg and takes back the bytes stored. It is
    // zeroed at once, so any early return leaves it 0.
    uint16_t capacity = *length;
    *length = 0;
    int rc = recvTraced(session, &verb, "cuGetSignOnAuth");
    if (rc != 0)
        return rc;
    if (cuGetVerbCode(verb) != vc::SignOnAuth)
        return outOfSequence(verb, "cuGetSignOnAuth", 0);
    try {
        nfVchar f = cuGetVchar(verb, 4, SIGNON_AUTH_VAR);
        // The message is measured before it is copied; the copy itself is bounded by the caller's
        // capacity as well.
        if (f.length > SIGNON_AUTH_MSG_MAX) {
            TRACE(TR_SESSION, "cuGetSignOnAuth: authMsg of %u bytes\n", f.length);
            return CU_RC_PROTOCOL;
        }
        *length = static_cast<uint16_t>(
            cuVchar2Mem(verb, verb + 4, verb + SIGNON_AUTH_VAR, msg, capacity, "authMsg"));
    } catch (int caught) {
        return caught;
    }
    return 0;
}

int cuGetSignOnAuthEx(Sess_o *session, uint8_t *nodeMsg, uint16_t *nodeLength, uint8_t *userMsg,
                      uint16_t *userLength) {
    uint8_t *verb = nullptr;
    // Both lengths bring in capacities and return stored sizes. A throw on the user message leaves
    // the node length already set, so neither counts unless the result is 0.
    uint16_t nodeCap = *nodeLength, userCap = *userLength;
    *nodeLength = *userLength = 0;
    int rc = recvTraced(session, &verb, "cuGetSignOnAuthEx");
    if (rc != 0)
        return rc;
    // A GetClientInfo may come once ahead of the challenge. Unlike in cuIdentifyResp, attribute 10
    // is not switched: the reply uses the character set the session already holds.
    if (cuGetVerbCode(verb) == vc::GetClientInfo) {
        if ((rc = sendClientInfo(session)) != 0)
            return rc;
        if ((rc = recvTraced(session, &verb, "cuGetSignOnAuthEx")) != 0)
            return rc;
    }
    if (cuGetVerbCode(verb) != vc::SignOnAuthEx)
        return outOfSequence(verb, "cuGetSignOnAuthEx", 0);
    try {
        cuCheckVerbCode(verb, vc::SignOnAuthEx, SIGNON_AUTHEX_VAR);
        *nodeLength = static_cast<uint16_t>(
            cuVchar2Mem(verb, verb + 4, verb + SIGNON_AUTHEX_VAR, nodeMsg, nodeCap, "authMsgNode"));
        *userLength = static_cast<uint16_t>(cuVchar2Mem(verb, verb + 8, verb + SIGNON_AUTHEX_VAR,
                                                        userMsg, userCap, "authMsgUserid"));
    } catch (int caught) {
        return caught;
    }
    return 0;
}

int cuGetAuthResult(Sess_o *session, nfDate *lastAccess) {
    uint8_t *verb = nullptr;
    int rc = session->sessRecvVerb(&verb);
    if (rc != 0) {
        if (TR_SESSION)
            trNlsPrintf(trSrcFile, __LINE__, 20430, "cuGetAuthResult", rc);
        return rc;
    }
    if (cuGetVerbCode(verb) != vc::AuthResult)
        return outOfSequence(verb, "cuGetAuthResult", 20431);
    uint8_t result;
    try {
        // The result sits behind the date at 4 to 10, so this checked read also proves that the
        // date copied below is present.
        result = cuGetU8(verb, 11);
    } catch (int caught) {
        return caught;
    }
    switch (result) {
    case 1:
        // The date is handed out on success only; for other results lastAccess keeps its old
        // content.
        if (lastAccess != nullptr)
            memcpy(lastAccess, verb + 4, sizeof *lastAccess);
        return 0;
    case 4:
        TRACE(TR_SESSION, "cuGetAuthResult: Authorization failed. ID locked\n");
        return CU_RC_NODE_LOCKED;
    case 3:
        return CU_RC_PSWD_EXPIRED;
    // Any code other than 1, 3 and 4, including 0, counts as a failed authentication.
    default:
        TRACE(TR_SESSION, "cuGetAuthResult: Authorization failed. Result code: %d\n", result);
        return CU_RC_AUTH_FAILED;
    }
}

int cuGetAuthResultEx(Sess_o *session, int *nodeResult, int *userResult, nfDate *nodeLastAccess,
                      nfDate *userLastAccess, uint8_t *remoteKey, uint16_t *remoteKeyLength) {
    uint8_t *verb = nullptr;
    int rc = session->sessRecvVerb(&verb);
    if (rc != 0) {
        if (TR_SESSION)
            trNlsPrintf(trSrcFile, __LINE__, 20430, "cuGetAuthResultEx", rc);
        return rc;
    }
    // The code is checked before any field is read.
    if (cuGetVerbCode(verb) != vc::AuthResultEx)
        return outOfSequence(verb, "cuGetAuthResultEx", 20431);
    uint8_t node, user;
    try {
        cuCheckVerbCode(verb, vc::AuthResultEx, AUTH_RESULTEX_VAR);
        node = verb[18];
        user = verb[19];
        if (remoteKey != nullptr && remoteKeyLength != nullptr) {
            // As with the challenge messages, the length brings in the room and returns the size.
            // The key is skipped unless both pointers are given.
            uint16_t capacity = *remoteKeyLength;
            *remoteKeyLength =
                static_cast<uint16_t>(cuVchar2Mem(verb, verb + 20, verb + AUTH_RESULTEX_VAR,
                                                  remoteKey, capacity, "remoteClientSessKey"));
        }
    } catch (int caught) {
        return caught;
    }
    // Unlike in cuGetAuthResult, the dates are filled whatever the two results are.
    if (nodeLastAccess != nullptr)
        memcpy(nodeLastAccess, verb + 4, sizeof *nodeLastAccess);
    if (userLastAccess != nullptr)
        memcpy(userLastAccess, verb + 11, sizeof *userLastAccess);
    // Translates the node's code: 1 gives 0, 3 gives 52, 4 gives 61 and everything else 137.
    int n = node == 1 ? 0 : node == 3 ? 52 : node == 4 ? 61 : 137;
    // The user's codes differ from the node's: 4 gives 80 here and not 61, and 24 and 25 have
    // results of their own.
    int u = user == 1    ? 0
            : user == 3  ? 52
            : user == 4  ? 80
            : user == 24 ? 74
            : user == 25 ? 75
                         : 137;
    *nodeResult = n;
    *userResult = u;
    TRACE(TR_SESSION, "cuGetAuthResultEx: node result %u (%d), user result %u (%d)\n", node, n,
          user, u);
    // The return value covers two cases: both sides failed with 137, or the user is locked. For
    // anything else it is 0, so callers must look at both results: node code 3 with user code 1
    // returns 0 and sets *nodeResult to 52.
    if (n == 137 && u == 137)
        return CU_RC_AUTH_FAILED;
    if (u == 80)
        return CU_RC_USER_LOCKED;
    return 0;
}

// ---- Password change ---------------------------------------------------------------------

namespace {

// A verifier converted to the server's character set and enciphered under
// the session key, into out (room for 64 + 32 bytes).
int encipherVerifier(Sess_o *session, const char *text, size_t length, uint8_t *out,
                     uint32_t *outLength) {
    // Conversion works in place, so it is done on a copy and the caller's text stays readable. The
    // length must not exceed PSWD_COPY; callers check it first. No terminator is enciphered.
    uint8_t work[PSWD_COPY];
    memcpy(work, text, length);
    cvtCharSet(CS_ASCII, session->sessGetUint8(10), work, static_cast<uint32_t>(length));
    int rc = cuEncipherWithSessKey(session, work, static_cast<uint32_t>(length), out, outLength);
    explicit_bzero(work, sizeof work);
    return rc;
}

} // namespace

// Upper-cases newPassword in the caller's own buffer, which therefore must be writable and stays
// the caller's to wipe. A failed step sets rc and skips the later ones instead of returning, so
// the wipes at the end always run.
int cuUpdatePassword(Sess_o *session, char *newPassword, int withOld) {
    char oldCopy[PSWD_COPY] = "";
    size_t oldLength = 0, newLength = 0;
    // The extra 32 bytes leave room for enciphered text that is longer than its input.
    uint8_t oldOut[PSWD_COPY + 32], newOut[PSWD_COPY + 32];
    uint32_t oldOutLength = 0, newOutLength = 0;
    int rc = 0;
    if (withOld) {
        // An empty old password is refused like one that is too long. Without withOld this block
        // is skipped and no old verifier is sent.
        if (!copyBounded(oldCopy, session->password, &oldLength) || oldLength == 0)
            rc = CU_RC_BAD_LENGTH;
        upper7(oldCopy);
    }
    if (rc == 0) {
        // The count stops at PSWD_COPY, so a text without an early terminator is not read further.
        // Lengths from 1 to SIGNON_PASSWORD_MAX are accepted.
        newLength = newPassword != nullptr ? strnlen(newPassword, PSWD_COPY) : 0;
        if (newLength == 0 || newLength > SIGNON_PASSWORD_MAX)
            rc = CU_RC_BAD_LENGTH;
        else
            upper7(newPassword);
    }
    TRACE(TR_SESSION, "cuUpdatePassword: old '****', new '****'\n");
    // Verifiers go out only under the session key; a change on a session
    // without one is refused before anything is sent.
    if (rc == 0 && session->sessGetUint8(23) != 1) {
        TRACE(TR_SESSION, "cuUpdatePassword: no session key, the change is refused\n");
        rc = CU_RC_PROTOCOL;
    }
    if (rc == 0 && withOld)
        rc = encipherVerifier(session, oldCopy, oldLength, oldOut, &oldOutLength);
    if (rc == 0)
        rc = encipherVerifier(session, newPassword, newLength, newOut, &newOutLength);
    // Without withOld, oldOutLength is still 0, so the old verifier goes out as an empty field and
    // oldOut is not read for content.
    if (rc == 0)
        rc = cuSendVerUpdVerb(session, oldOut, oldOutLength, newOut, newOutLength);
    explicit_bzero(oldCopy, sizeof oldCopy);
    explicit_bzero(oldOut, sizeof oldOut);
    explicit_bzero(newOut, sizeof newOut);
    return rc;
}

int cuUpdVerifier(Sess_o *session, char *newPassword) {
    return cuUpdatePassword(session, newPassword, 1);
}

// ---- Administrative sign-on --------------------------------------------------------------

int cuSignOnAsAdmin(Sess_o *session, char *adminName, char *token, uint16_t sendToken) {
    uint8_t *verb = session->sessGetBufferP();
    if (verb == nullptr)
        return CU_RC_PROTOCOL;
    cliType_t type = cuGetClientType(session);
    char name[SESS_TEXT_SIZE] = "";
    if (adminName != nullptr)
        textCopy(name, adminName, sizeof name);
    upper7(name);
    uint8_t tokenOut[PSWD_COPY + 32];
    uint32_t tokenLength = 0;
    int rc = 0;
    // With sendToken 0, or with an empty token, tokenLength stays 0 and the verb carries an empty
    // token field.
    if (sendToken != 0) {
        char work[PSWD_COPY] = "";
        size_t n = 0;
        if (!copyBounded(work, token, &n))
            rc = CU_RC_BAD_LENGTH;
        if (rc == 0 && n > 0) {
            // The character set is converted before enciphering, because enciphered bytes can no
            // longer be converted.
            cvtCharSet(CS_ASCII, ConversionCheck(KIND_PLAIN, session, type),
                       reinterpret_cast<uint8_t *>(work), static_cast<uint32_t>(n));
            rc = cuEncipherWithSessKey(session, reinterpret_cast<uint8_t *>(work),
                                       static_cast<uint32_t>(n), tokenOut, &tokenLength);
        }
        explicit_bzero(work, sizeof work);
    }
    if (rc == 0) {
        cuVerbBuild_t b;
        cuBuildBegin(&b, verb, SIGNON_ADMIN_VAR, SESS_VERB_BUFFER_SIZE);
        rc = cuBuildAddText(&b, 4, KIND_PLAIN, ENC_PLAIN, name, session, type);
        if (rc == 0)
            rc = cuBuildAddBin(&b, 8, tokenOut, tokenLength);
        if (rc == 0) {
            cuBuildEnd(&b, vc::SignOnAsAdmin);
            // The name precedes the token in the variable part, so the mask starts at the offset
            // stored in the token's descriptor. If the name takes 5 bytes, the stars start at
            // SIGNON_ADMIN_VAR + 5.
            cuTraceSentVerb(verb, SIGNON_ADMIN_VAR + GetTwo(verb + 8), tokenLength);
            rc = session->sessSendVerb(verb);
            if (rc != 0)
                TRACE(TR_SESSION,
                      "cuSignOnAsAdmin: Error %d sending SignOnAsAdmin verb to server.\n", rc);
        }
    }
    explicit_bzero(tokenOut, sizeof tokenOut);
    return rc;
}

int cuSignOnAsAdminResp(Sess_o *session) {
    uint8_t *verb = nullptr;
    int rc = session->sessRecvVerb(&verb);
    if (rc != 0) {
        TRACE(TR_SESSION,
              "cuSignOnAsAdminResp: Error %d reading SignOnAsAdmin response from server.\n", rc);
        return rc;
    }
    if (cuGetVerbCode(verb) != vc::SignOnAsAdminResp)
        return outOfSequence(verb, "cuSignOnAsAdminResp", 0);
    uint8_t result;
    try {
        // Eight bytes are the whole answer: a number at 4, a byte at 6 and the result code at 7.
        // Attributes 49 and 16 are set even when that code is a refusal.
        cuCheckVerbCode(verb, vc::SignOnAsAdminResp, 8);
        session->sessSetUint16(49, cuGetU16(verb, 4));
        session->sessSetUint8(16, verb[6]);
        result = verb[7];
    } catch (int caught) {
        return caught;
    }
    // signOnResult is not used here, so code 19 is an error like any other nonzero code.
    return result == 0 ? 0 : CU_RC_SIGNON_BASE + result;
}

// ---- Ping --------------------------------------------------------------------------------

int cuPing(Sess_o *session) {
    uint8_t *verb = session->sessGetBufferP();
    if (verb == nullptr)
        return CU_RC_NO_BUFFER;
    // A Ping is the bare four-byte header with no fields. The server must answer with a Ping too;
    // any other verb is out of sequence.
    cuSetVerbHeader(verb, vc::Ping, 4);
    int rc = sendTraced(session, verb, "cuPing");
    if (rc != 0)
        return rc;
    if ((rc = recvTraced(session, &verb, "cuPing")) != 0)
        return rc;
    if (cuGetVerbCode(verb) != vc::Ping)
        return outOfSequence(verb, "cuPing", 0);
    return 0;
}
