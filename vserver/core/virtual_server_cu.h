// Verbs the virtual server reads from a client's session.
#pragma once

#include <cstdint>

#include "foundation/dstring.h"

struct Sess_o;
struct nfDate;
class JyxccBuffer;
class ZolVirtualServerSession;
struct pvrSpecs_t;

// GetClientInfoResp: the client's answer to GetClientInfo.
constexpr uint32_t VS_VERB_GET_CLIENT_INFO_RESP = 0x10003;
// Length of the LAN-free options record it carries (host layout, taken
// byte for byte).
constexpr unsigned VS_LANFREE_OPTIONS_LEN = 4692;
// Longest verifier kept; a verifier buffer holds this many bytes and the
// terminator.
constexpr unsigned VS_VERIFIER_MAX = 32729;

// Verb codes of the session verbs.
constexpr uint32_t VS_VB_SIGNOFF_ENH = 0x10, VS_VB_AUTHRESULT = 0x11, VS_VB_BEGINTXN = 0x12,
                   VS_VB_ENDTXN = 0x13, VS_VB_SIGNOFF = 0x14, VS_VB_SIGNONAUTH = 0x16,
                   VS_VB_PING = 0x18, VS_VB_SIGNON = 0x1A, VS_VB_SIGNON_ENH = 0x1B,
                   VS_VB_SIGNONRESP = 0x1C, VS_VB_IDENTIFY = 0x1D, VS_VB_IDENTIFYRESP = 0x1E,
                   VS_VB_SIGNONERESP = 0x1F, VS_VB_SIGNONAUTHEX = 0x3A, VS_VB_AUTHRESULTEX = 0x3B,
                   VS_VB_OPTQRY = 0xA2, VS_VB_ADMCMDRESP = 0xF1, VS_VB_CRC = 0x30000,
                   VS_VB_CONFIRM = 0x09, VS_VB_CONFIRMRESPNUM = 0x56,
                   VS_VB_GETVOLUMEINFO = 0x10000, VS_VB_GETVOLUMEINFORESP = 0x10001;
constexpr uint32_t VS_VB_CONFIRMRESP = 0x0A, VS_VB_SIGNON_ENH2 = 0x2A, VS_VB_SIGNONASADMIN = 0x27,
                   VS_VB_SIGNONASADMINRESP = 0x28, VS_VB_ADMCMD = 0xF0;
// Room of an authentication message and of a remote session key.
constexpr unsigned VS_AUTH_MSG_MAX = 64;
// Bytes of an IdentifyResp kept as they are.
constexpr unsigned VS_IDENTIFY_RAW_MAX = 141;
// The version the server announces.
constexpr uint16_t VS_SERVER_VERSION = 8, VS_SERVER_RELEASE = 1, VS_SERVER_LEVEL = 0,
                   VS_SERVER_SUBLEVEL = 0;

// What a parsed SignOn carries.
struct vsSignOn_t {
    uint8_t version;
    DString platform;
    uint8_t sessType;
    uint8_t idType;
    DString id;
    DString owner;
    uint8_t matchMethod;
    DString language;
    DString anyMatchChar;
    DString exactMatchChar;
    uint8_t funcMap[16];
};

// What a parsed SignOnEnhanced carries.
struct vsSignOnEnhanced_t {
    uint16_t clntVersion, clntRelease, clntLevel, clntSubLevel;
    DString osLevel;
    uint8_t applType;
    DString userId;
    uint16_t reqUseridAuths;
    uint16_t serverAffinityId;
};

// What a client-role SignOnResp gives (the result converted: wire + 50).
struct vsSignOnResp_t {
    DString platform;
    int result;
    uint8_t options[7]; // regMethod .. authentication
    uint16_t txnGroupLimit;
};

// What a client-role SignOnEResp gives (the result converted: wire + 50).
struct vsSignOnEResp_t {
    int result;
    uint32_t commTimeout;
    uint16_t useridAuths;
    uint16_t serverAffinityId;
    uint8_t subfileBackup;
};

// The server's identity as a client-role IdentifyResp gives it.
struct vsIdentifyResp_t {
    uint8_t version;
    uint8_t charSet;
    uint8_t serverDate[7];
    DString serverName;
    DString serverType;
    uint16_t ver, rel, lev, subLev;
    uint8_t funcMap[16];
    uint8_t raw[VS_IDENTIFY_RAW_MAX];
    uint32_t rawLength;
};

// Every member answers 0, 136 for a verb that is not the expected one or
// whose fields do not lie inside it, 136 (or -72 for Ping) when no pool
// buffer can be had, or the failing session operation's code.  Parsers
// that receive their verb give its buffer back on every path; answers are
// built in the buffer of the session's buffer object (the verb just
// received).
class ZolVirtualServerCU {
public:
    int vscuGetIdentifyRequest(ZolVirtualServerSession *s);
    int vscuSendIdentifyResp(ZolVirtualServerSession *s);
    int vscuSendIdentify(ZolVirtualServerSession *s);
    // The given verb, or the next received one when verb is null.
    int vscuGetIdentifyResp(ZolVirtualServerSession *s, uint8_t *verb, vsIdentifyResp_t *out);
    int vscuGetPingRequest(ZolVirtualServerSession *s);
    int vscuSendPingResp(ZolVirtualServerSession *s);
    int vscuSendPing(ZolVirtualServerSession *s);
    int vscuSendSignOff(ZolVirtualServerSession *s);
    int vscuGetSignOn(ZolVirtualServerSession *s, uint8_t *verb, uint8_t peerCharSet,
                      vsSignOn_t *out);
    int vscuSendSignOnResp(ZolVirtualServerSession *s, uint8_t authentication, uint8_t result);
    int vscuGetSignOnEnhanced(ZolVirtualServerSession *s, uint8_t *verb, uint8_t peerCharSet,
                              vsSignOnEnhanced_t *out);
    int vscuSendSignOnEnhancedResp(ZolVirtualServerSession *s, uint8_t result);
    // The message (at most VS_AUTH_MSG_MAX bytes, and no more than the
    // buffer holds) into msg, which must have storage.
    int vscuGetSignOnAuth(ZolVirtualServerSession *s, int receive, JyxccBuffer *msg);
    int vscuGetSignOnAuthEx(ZolVirtualServerSession *s, int receive, JyxccBuffer *nodeMsg,
                            JyxccBuffer *userMsg);
    int vscuSendAuthResult(ZolVirtualServerSession *s, const nfDate *lastAccess, uint8_t result);
    int vscuSendAuthResultEx(ZolVirtualServerSession *s, const nfDate *nodeAccess,
                             const nfDate *userAccess, uint8_t nodeResult, uint8_t userResult);
    int vscuGetAuthResult(ZolVirtualServerSession *s, int receive, nfDate *lastAccess,
                          int *result);
    // The remote session key goes to key (at most VS_AUTH_MSG_MAX bytes).
    int vscuGetAuthResultEx(ZolVirtualServerSession *s, int receive, nfDate *nodeAccess,
                            nfDate *userAccess, int *nodeResult, int *userResult,
                            JyxccBuffer *key);
    // kind 1: a text line; kind 255: the end with its return code.
    int vscuSendAdmCmdResp(ZolVirtualServerSession *s, uint8_t kind, uint16_t rc,
                           const char *text);
    int vscuGetBeginTxnRequest(ZolVirtualServerSession *s);

    // The virtual server as a client of a storage server or agent
    // (vserver/core/client_verbs.cpp), and the administrator's verbs.
    // SignOn in a fresh buffer: the id upper-cased, the wildcard
    // characters in the peer's character set for id type 1.
    int vscuSendSignOn(ZolVirtualServerSession *s, uint8_t charSet, const vsSignOn_t *in);
    int vscuGetSignOnResp(ZolVirtualServerSession *s, int receive, uint8_t charSet,
                          vsSignOnResp_t *out);
    int vscuSendSignOnEnhanced(ZolVirtualServerSession *s, uint8_t charSet,
                               const vsSignOnEnhanced_t *in);
    // The event vector goes to eventVector, at most *eventLength bytes (the
    // count copied comes back there).
    int vscuGetSignOnEnhancedResp(ZolVirtualServerSession *s, int receive, uint8_t charSet,
                                  vsSignOnEResp_t *out, uint8_t *eventVector,
                                  uint32_t *eventLength);
    int vscuGetSignOnEnhanced2(ZolVirtualServerSession *s, uint8_t *verb, uint8_t peerCharSet,
                               vsSignOnEnhanced_t *out, DString *tcpipName);
    // The valid bytes of the buffers (at most VS_AUTH_MSG_MAX each).
    int vscuSendSignOnAuth(ZolVirtualServerSession *s, const JyxccBuffer *msg);
    int vscuSendSignOnAuthEx(ZolVirtualServerSession *s, const JyxccBuffer *nodeMsg,
                             const JyxccBuffer *userMsg);
    int vscuSendSignOffEnhanced(ZolVirtualServerSession *s);
    int vscuSendConfirmResp(ZolVirtualServerSession *s);
    int vscuGetSignOnAsAdmin(ZolVirtualServerSession *s, uint8_t *verb);
    int vscuSendSignOnAsAdminResp(ZolVirtualServerSession *s);
    // The command of an AdmCmd (deciphered with the session key when
    // attribute 24 says so; at most 8193 bytes), its implied-commit and
    // confirmation flags.  0, 136 for a field outside the verb or too long,
    // 102, or the cipher's error.
    int vscuGetAdmCmd(ZolVirtualServerSession *s, uint8_t *verb, DString *command,
                      uint8_t *impliedCommit, uint8_t *confirmation);
    // code 0 votes commit; any other votes abort with its low byte.
    int vscuSendEndTxnResp(ZolVirtualServerSession *s, int code);

    // Volumes of a backup set, asked from the client.
    // Confirm in a fresh buffer (-72 without one).
    int vscuSendConfirmRequest(ZolVirtualServerSession *s);
    // *stop is 0 when the client's ConfirmRespNum says go on (2), else 1.
    int vscuGetConfirmNumResponse(ZolVirtualServerSession *s, int *stop);
    int vscuSendGetVolumeInfoRequest(ZolVirtualServerSession *s, uint8_t order, uint8_t number);
    // The device class (1 file, 2 tape), the read parameters and the
    // volume name (nameSize bytes of room); 101 for an empty name.
    int vscuGetGetVolumeInfoResp(ZolVirtualServerSession *s, int *deviceClass, pvrSpecs_t *specs,
                                 char *name, unsigned nameSize);

    // Receives the next verb, passing over a CRC verb: 0 with the verb, or
    // the receive error (the buffer already given back).
    int recvSkippingCrc(ZolVirtualServerSession *s, uint8_t **verb);

    // Receives GetClientInfoResp on session (a CRC verb before it is
    // passed over).  The verifier goes to verifier as a text (empty when
    // the verb has none; verifierSize bytes of room, at most
    // VS_VERIFIER_MAX characters kept) and the LAN-free options record to
    // lanFreeOpts (VS_LANFREE_OPTIONS_LEN bytes).  0; the receive failure;
    // 136 for another verb or one whose fields lie outside it or whose
    // record has another length.  On failure the outputs are left empty.
    int vscuGetGetClientInfoResp(Sess_o *session, char *verifier, unsigned verifierSize,
                                 unsigned char *lanFreeOpts);
};
