// The verbs with which a client introduces itself to the server, signs on,
// carries the challenge exchange, changes its password, signs on as an
// administrator and tests the connection.
//
// Builders fill the session's verb buffer and send it; parsers receive one
// verb, check its code, validate and extract its fields and store what they
// learn as session attributes.  Every function takes the session first and
// returns 0 or a return code; without a verb buffer the builders give 136
// (cuPing -72).
#pragma once

#include <cstdint>

#include "foundation/dates.h"
#include "messages/trace.h"
#include "verbs/verb_fields.h"

struct Sess_o;

// Where the variable area of each verb begins (its fixed part ends).
constexpr uint32_t IDENTIFY_LENGTH = 4;
constexpr uint32_t IDENTIFY_RESP_VAR = 45;
constexpr uint32_t SIGNON_VAR = 42;
constexpr uint32_t SIGNON_ENH_VAR = 33;
constexpr uint32_t SIGNON_ENH2_VAR = 53;
constexpr uint32_t SIGNON_RESP_VAR = 18;
constexpr uint32_t SIGNON_ERESP_VAR = 29;
constexpr uint32_t SIGNON_AUTH_VAR = 8;
constexpr uint32_t SIGNON_AUTHEX_VAR = 32;
constexpr uint32_t AUTH_RESULT_LENGTH = 12;
constexpr uint32_t AUTH_RESULTEX_VAR = 44;
constexpr uint32_t SIGNON_ADMIN_VAR = 20;
constexpr uint32_t SIGNON_ADMIN_RESP_LENGTH = 16;

// Longest event vector a SignOnEResp may carry, and longest challenge
// message of SignOnAuth.
constexpr uint32_t SIGNON_EVENT_VECTOR_MAX = 313;
constexpr uint32_t SIGNON_AUTH_MSG_MAX = 64;
// A password is 1 to 64 characters.
constexpr uint32_t SIGNON_PASSWORD_MAX = 64;

// Results.
constexpr int CU_RC_SIGNON_BASE = 50; // a sign-on result code c gives 50 + c
constexpr int CU_RC_AUTH_FAILED = 137;
constexpr int CU_RC_NODE_LOCKED = 61;
constexpr int CU_RC_PSWD_EXPIRED = 52;
constexpr int CU_RC_USER_LOCKED = 80;

int cuIdentify(Sess_o *session);
// Reads the server's identification (answering a GetClientInfo and taking
// a storage agent's SAIdentifyResp on the way) and stores it.
int cuIdentifyResp(Sess_o *session);

int cuSignOn(Sess_o *session);
// SignOnEnhanced2 when the server has capability 26, else SignOnEnhanced.
// SignOnEnhanced2 names the host (computer name, the client's own address
// on a TCP/IP connection of method 1 or 6, the machine GUID) unless a
// virtual node name is in effect; the parent affinity id (attribute 95)
// goes with it only when the server has capability 46 and the session is
// one of the deduplication worker (attribute 111).
int cuSignOnEnhanced(Sess_o *session);
int cuSignOnResp(Sess_o *session);
int cuSignOnEResp(Sess_o *session);

// Challenge messages, as opaque bytes; 109 when they would take the verb
// past 0xFFFF bytes (nothing is sent).
int cuSignOnAuth(Sess_o *session, const uint8_t *msg, uint16_t length);
int cuSignOnAuthEx(Sess_o *session, const uint8_t *nodeMsg, uint16_t nodeLength,
                   const uint8_t *userMsg, uint16_t userLength);
// *length: the buffer's capacity on entry, the message's length on return.
int cuGetSignOnAuth(Sess_o *session, uint8_t *msg, uint16_t *length);
int cuGetSignOnAuthEx(Sess_o *session, uint8_t *nodeMsg, uint16_t *nodeLength, uint8_t *userMsg,
                      uint16_t *userLength);
int cuGetAuthResult(Sess_o *session, nfDate *lastAccess);
// Node and user results as 0, 52, 61 (node), 74, 75, 80 (user) or 137;
// the key buffer may be null (the key is then not read).
int cuGetAuthResultEx(Sess_o *session, int *nodeResult, int *userResult, nfDate *nodeLastAccess,
                      nfDate *userLastAccess, uint8_t *remoteKey, uint16_t *remoteKeyLength);

// Changes the password with VerUpd inside a transaction; the new password
// is upper-cased in place.  withOld 1 sends the session password as the old
// verifier, 0 an empty one.  The verifiers travel enciphered under the
// session key; without a session key (attribute 23) the change is refused
// with 137 and nothing is sent.
int cuUpdatePassword(Sess_o *session, char *newPassword, int withOld);
int cuUpdVerifier(Sess_o *session, char *newPassword);

// The token is sent (enciphered under the session key) only when sendToken
// is not 0; without a session key a token is refused with 137.
int cuSignOnAsAdmin(Sess_o *session, char *adminName, char *token, uint16_t sendToken);
int cuSignOnAsAdminResp(Sess_o *session);

int cuPing(Sess_o *session);

// With trace class VERBDETAIL, dumps a verb about to be sent; the
// maskLength bytes from maskFrom (a secret's place in the verb) show as
// '*'.
void cuTraceSentVerb(const uint8_t *verb, uint32_t maskFrom = 0, uint32_t maskLength = 0);

// The one cipher step: enciphers length bytes under the session key with
// the session's cipher (attribute 79) into out (room for length + 16).
// 136 when no session key is in force (attribute 23), else the cipher's
// result.
int cuEncipherWithSessKey(Sess_o *session, const uint8_t *in, uint32_t length, uint8_t *out,
                          uint32_t *outLength);

cliType_t cuGetClientType(Sess_o *session);
