// Authorization rules (which other node and owner may see this node's
// objects), proxy-node operations (acting for another node) and the
// registration of the CAD's address.
//
//   AuthDel               0x03  4 u32 rule (8 bytes)
//   AuthQry               0x04  header only
//   AuthDef               0xC1  4 u8 repository, 5 node, 9 owner, 13 u32
//                               fsId, 17 hl, 21 ll; at 25
//   AuthDefEnhanced       0xC8  4 repository, 5 u8 version 1, 6 u16 code
//                               page, 8 node, 12 owner, 16 fsId, 20 hl, 24
//                               ll; at 44
//   AuthQryResp           0xC2  4 u32 rule, 8 repository, 9 node, 13 owner,
//                               17 fsId, 21 hl, 25 ll; at 29
//   AuthQryRespEnhanced   0xC7  4 u8 version, 5 rule, 9 repository, 10 node,
//                               14 owner, 18 u16 code page, 20 fsId, 24 hl,
//                               28 ll; at 48
//   ProxyNodeBegin     0x31100  12 u8 version 1, 13 target node, 17
//                               platform, 21 u16 affinity id; at 31
//   ProxyNodeOpResp    0x31200  12 u8 version, 13 u8 op, 14 u16 result, 16
//                               node, 20 platform, 24..35 the sign-on
//                               values, 36 event vector, 40 u16 affinity id,
//                               42 u8 deduplication; at 50
//   ProxyNodeEnd       0x31300  12 u8 version 1 (25 bytes)
//   ProxyNodeQry       0x31400  12 u8 version 1, 13 u8 query type, 14 target
//                               node; at 26
//   ProxyNodeQryResp   0x31500  12 u8 version, 13 u16 result, 15 authorized
//                               node, 19 peer node, 23 hl address, 27 ll
//                               address, 31 u8 address type; at 48
//   RegisterCad        0x31600  12 u8 version 1, 13 hl address, 17 ll
//                               address, 21 u8 address type 1; at 38
//   RegisterCadResp    0x31700  12 u8 version, 13 u32 result; at 33
//
// Every builder here gives 136 without a verb buffer.  A failed proxy
// operation or query on the server's side is its result + 5701.
#pragma once

#include <cstdint>

struct Sess_o;
struct fileSpec_t;

constexpr uint32_t AUTH_DEF_VAR_AREA = 25;
constexpr uint32_t AUTH_DEF_ENH_VAR_AREA = 44;
constexpr uint32_t AUTH_QRY_RESP_VAR_AREA = 29;
constexpr uint32_t AUTH_QRY_RESP_ENH_VAR_AREA = 48;
constexpr uint32_t PROXY_BEGIN_VAR_AREA = 31;
constexpr uint32_t PROXY_OP_RESP_VAR_AREA = 50;
constexpr uint32_t PROXY_END_LENGTH = 25;
constexpr uint32_t PROXY_QRY_VAR_AREA = 26;
constexpr uint32_t PROXY_QRY_RESP_VAR_AREA = 48;
constexpr uint32_t REGISTER_CAD_VAR_AREA = 38;
constexpr uint32_t REGISTER_CAD_RESP_VAR_AREA = 33;

constexpr unsigned AUTH_NAME_MAX = 64;
constexpr int PROXY_RC_BASE = 5701;
constexpr uint8_t FUNC_TAGGED_UNICODE = 19;
constexpr uint16_t CODE_PAGE_UNICODE = 0x7000;

// Ends acting for another node (ProxyNodeEnd).
int cuProxyNodeEnd(Sess_o *session);
// Opens a transaction and sends AuthQry; the rules follow (cuGetAuthQryResp).
int cuAuthQry(Sess_o *session);
// Deletes a rule in a transaction of its own: 0, the server's reason when
// it aborts (136 for an abort without one), or the failure.
int cuAuthDel(Sess_o *session, uint32_t ruleNum);

// Defines a rule in a transaction of its own: 113 for a node or owner over
// 64 characters (no transaction opened), else as cuAuthDel.
int cuAuthDefEnh(Sess_o *session, uint8_t repository, const char *node, const char *owner,
                 const fileSpec_t *spec);
// One rule: 0, 121 at the end, the server's reason for an abort (2: no
// rule matched; node and owner emptied), 136 out of sequence.  The file
// space id and names go into spec.
int cuGetAuthQryResp(Sess_o *session, uint32_t *ruleNum, uint8_t *repository, char *node,
                     uint32_t nodeSize, char *owner, uint32_t ownerSize, fileSpec_t *spec);

int cuProxyNodeBegin(Sess_o *session, const char *targetNode);
// The answer to ProxyNodeBegin or ProxyNodeEnd, stored in the session.
int cuGetProxyNodeOpResp(Sess_o *session);
int cuProxyNodeQry(Sess_o *session, uint8_t queryType, const char *targetNode);
int cuProxyNodeQryResp(Sess_o *session, char *authNode, uint32_t authNodeSize, char *peerNode,
                       uint32_t peerNodeSize, char *hlAddress, uint32_t hlSize, char *llAddress,
                       uint32_t llSize);
// BeginTxn, RegisterCad, its answer and the server's EndTxn; the server's
// result of the registration goes to *opRc.  An answer of another kind is
// 136 (the EndTxn is then not read).
int cuRegisterCad(Sess_o *session, const char *hlAddress, const char *llAddress, uint32_t *opRc);
