// Options pushed by the server: the client option set that the server keeps
// for a node, fetched after sign-on and applied item by item.
//
// The reply's data areas hold option-set records, packed without gaps,
// big-endian:
//   u16 record length (these 5 bytes included), u16 option id, u8 force flag,
//   then the value text (length - 5 bytes, the server's code set, no NUL).
// Id 222 (INCLEXCL) carries one include or exclude statement whose first
// word names it; id 0 is skipped.
//
// Which items the client takes is decided by
// clientOptions::optApplyServerOption (declared with the option object):
// client-only keywords are refused (417), an unforced value loses to one the
// user set locally (418), a forced value wins, and the include/exclude
// statements, the domain lists and the output mode are always taken.
#pragma once

#include <cstdint>

struct Sess_o;

// Results of optApplyServerOption besides 0 and the validation's codes.
constexpr int OPT_RC_SERVER_REFUSED = 417; // the client does not take it
constexpr int OPT_RC_LOCAL_WINS = 418;     // an unforced value against a local one

// Room for the value text of one record and for the statement built from
// the keyword, a blank and the value, the terminator included.  A longer
// value is skipped; a statement that does not fit is refused with 400.
constexpr unsigned OPT_SERVER_VALUE_SIZE = 3585;

// The transaction byte limit for a server (or storage agent) that cannot
// take large transactions.
constexpr uint64_t OPT_SMALL_TXN_BYTE_LIMIT = 2147483648ULL;

// Queries the server's option set for the session's options and applies
// every item.  Afterwards prepares a generated encryption-key password when
// ENCRYPTKEY is GENERATE and the session has none, and caps TXNBYTELIMIT
// when the server lacks large transactions.  Returns 0 after a committed
// end of the transaction, otherwise the error of cuOptQry or the code of the
// last cuGetOptQryResp (2 when the server has no option set for the node);
// 109 for a session without options.  Items already applied stay applied.
int optSendQuery(Sess_o *session);

// 1 for the ids that the client takes from the server whatever their kind
// and whatever the local source: DOMAIN, DOMAIN.NAS, QUIET, VERBOSE and the
// include and exclude statements; else 0.
int optAlwaysForceOpt(uint16_t id);
