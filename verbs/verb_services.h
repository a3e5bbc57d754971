// The verbs that the option and policy layers exchange with the server: the
// policy-set query, the option query and logging an event to the server.
// The transaction verbs (txn_verbs.h) and the verb table (verb_table.h) come
// with this header.
//
// Every builder fills the session's verb buffer (fixed fields at fixed
// offsets, big-endian, reserved bytes zero, header last) and sends it with
// sessSendVerb; every parser receives one verb with sessRecvVerb and checks
// its code first.  Data handed out points into the received verb and stays
// valid until the session's next send or receive.
#pragma once

#include <cstdint>

#include "verbs/txn_verbs.h"
#include "verbs/verb_table.h"

struct Sess_o;

// Verb codes.
constexpr uint32_t VERB_BEGIN_TXN = 0x12;
constexpr uint32_t VERB_END_TXN = 0x13;
constexpr uint32_t VERB_PS_QRY = 0xA0;
constexpr uint32_t VERB_PS_QRY_RESP = 0xA1;
constexpr uint32_t VERB_OPT_QRY = 0xA2;
constexpr uint32_t VERB_OPT_QRY_RESP = 0xA3;
constexpr uint32_t VERB_EVENT_LOG = 0xE0;

// Where the variable area of each verb begins.
constexpr uint32_t PS_QRY_VAR_AREA = 8;
constexpr uint32_t PS_QRY_RESP_VAR_AREA = 8;
constexpr uint32_t OPT_QRY_LENGTH = 16;
constexpr uint32_t OPT_QRY_RESP_VAR_AREA = 20;
constexpr uint32_t EVENT_LOG_VAR_AREA = 30;
// The largest EventLog verb, and so the largest formatted event it carries.
constexpr uint32_t EVENT_LOG_MAX_VERB = 3542;
constexpr uint32_t EVENT_LOG_MAX_DATA = EVENT_LOG_MAX_VERB - EVENT_LOG_VAR_AREA;

// EndTxn votes.
constexpr uint8_t VOTE_COMMIT = 1;
constexpr uint8_t VOTE_ABORT = 2;

// Return codes.
constexpr int CU_RC_NO_BUFFER = -72;
constexpr int CU_RC_NO_MEMORY = 18;
constexpr int CU_RC_END_OF_LIST = 121;
constexpr int CU_RC_PROTOCOL = 136;
constexpr int CU_RC_MORE_DATA = 140;
constexpr int CU_RC_PS_ABORT_2 = 188;
constexpr int CU_RC_EMPTY_EVENT = 616;
constexpr int CU_RC_EVENT_TOO_LONG = 623;
constexpr int CU_RC_BAD_ARG = 109;

// Opens a transaction and sends PSQry naming the node (upper-cased; null
// or empty: an empty name).  0 when sent, else the BeginTxn or send
// failure, -72 without a verb buffer.
int cuPSQry(Sess_o *session, const char *node);

// The next policy-set reply: 0 with the start and length of its item area;
// at EndTxn 121, or for an abort the server's reason (188 for reason 2);
// 136 for any other verb or a descriptor that leaves the verb; a receive
// failure as it is.  The outputs are cleared first.
int cuGetPSQryResp(Sess_o *session, uint8_t **data, uint16_t *length);

// Opens a transaction and sends OptQry (16 bytes).  0, or the BeginTxn or
// send failure, -72 without a verb buffer.
int cuOptQry(Sess_o *session);

// The next option-query reply: 140 with the option data; at EndTxn 0 for a
// commit, or the server's reason for an abort; 136 for any other verb or a
// descriptor that leaves the verb; a receive failure as it is.
int cuGetOptQryResp(Sess_o *session, uint8_t **data, uint16_t *length);

// Event flags of cuLogEvent.
constexpr uint8_t CU_EVENT_SYSLOG = 0x04;
constexpr uint8_t CU_EVENT_TO_SERVER = 0x08;
constexpr uint8_t CU_EVENT_CACHE = 0x10;

// Formats message number with its inserts (the message's own arguments)
// and logs it; with 0x04 the text also goes to the system log; with 0x08
// it is sent to the server as an EventLog verb when the session is given,
// the server serves event logging (function 6) and its event vector holds
// the number (otherwise 0x08 is dropped); with 0x10 as well the verb goes
// to the session's event cache instead.  Returns 0, 18 when memory is
// short, 616 when the message formats to nothing, 623 when it is too long
// for the verb (on every way, the local logs included: message 14999 with
// the start and the end of the event goes in its place), -72 without a
// verb buffer, or the send or cache result.
int cuLogEvent(uint8_t flags, Sess_o *session, int messageNumber, ...);
