// Pieces the builders of the object verbs (space management, backup,
// archive, file spaces, authorization) share: the session's buffer taken and
// its fixed part cleared, the two names of an object through the slash hack,
// and the verb ended, traced and sent.
#pragma once

#include <cstdint>
#include <functional>

#include "verbs/verb_fields.h"

struct Sess_o;
struct fileSpec_t;
struct LinkedList_t;
struct nfDate;

// Takes the session's verb buffer and clears its fixed part; false (and
// nothing touched) when the session has none.
bool cuObjBuildBegin(Sess_o *session, cuVerbBuild_t *build, uint32_t varOffset);

// How the names of an object are inserted.
struct cuNameRule {
    uint8_t hlKind = KIND_HL_NAME;
    uint8_t llKind = KIND_LL_NAME;
    encode_t hlEncoding = ENC_PLAIN;
    encode_t llEncoding = ENC_PLAIN;
    char delimiter = '/';
    const fileSpec_t *upperWith = nullptr; // non-null: both names through cuUpper with it
};

// When either name is given: copies the high-level name, applies the slash
// hack, and appends both names (descriptors at hlField and llField); with
// neither, both stay absent.  0, 102 without memory, 109 when they do not fit.
int cuObjAddNames(cuVerbBuild_t *build, uint32_t hlField, uint32_t llField, const char *hl,
                  const char *ll, const cuNameRule &rule, Sess_o *session, cliType_t clientType);

// A text field from a constant text (copied first; the insertion may
// encode in place).  Null or empty: absent.  0, 102 or 109.
int cuObjAddText(cuVerbBuild_t *build, uint32_t field, uint8_t kind, encode_t encoding,
                 const char *text, Sess_o *session, cliType_t clientType);

// Writes the header, prints the verb under VERBDETAIL and sends it; 109 when
// a short-header verb grew past 0xFFFF bytes.  A send failure is traced
// with the builder's and the verb's names and returned.  The maskLength
// bytes from maskFrom (a secret's place) never show in the trace.
int cuObjSend(Sess_o *session, cuVerbBuild_t *build, uint32_t code, const char *builder,
              const char *verbName, uint32_t maskFrom = 0, uint32_t maskLength = 0);

// A value the callers guarantee (an id, a class, a copy group): false,
// with a trace line naming the condition, for 0, which is never sent.
bool cuObjRequired(uint32_t value, const char *builder, const char *condition);
// The text is there and not empty.
bool cuObjGiven(const char *text);

// A node name, upper-cased (7-bit letters, or all letters when asked),
// kind 9; absent when not given.
int cuObjAddNode(cuVerbBuild_t *build, uint32_t field, const char *node, encode_t encoding,
                 Sess_o *session, bool allLetters = false);
// The ids of the list (items pointing to uint64_t) as high and low words,
// 8 bytes each, described at field; 109 for more than the 16-bit length
// holds.
int cuObjAddIdList(cuVerbBuild_t *build, uint32_t field, LinkedList_t *ids);
// The four-byte check marker and the client's encryption key, enciphered
// under the session key (136 without one in force: the key never travels
// in the clear); the working copies are wiped.
int cuObjAddClientKey(cuVerbBuild_t *build, uint32_t field, Sess_o *session, const char *key);

// The end of a response list (EndTxn): 121 for a commit, the server's
// reason for an abort, 136 for an abort without a reason (an abort never
// reads as an object or as success).  Throws 136 for a verb too short.
// A non-zero abortMessage is the catalogue message (inserts: the parser
// and the reason) logged for an abort reason other than 2.
int cuListEnd(const uint8_t *verb, const char *parser, unsigned abortMessage = 0);
// A verb the parser did not expect: traced (the verb printed under
// VERBINFO), 136.  A non-zero message is the catalogue message (inserts:
// the parser and the verb code) logged with the verb.
int cuOutOfSequence(uint8_t *verb, const char *parser, unsigned message = 0);
// A packed date of a received verb; throws 136 when it does not lie in it.
void cuGetDate(const uint8_t *verb, uint32_t offset, nfDate *date);

// A transaction of the one verb that send builds and sends, ended by the
// server's EndTxn: 0 for a commit, the server's reason for an abort, or the
// code of the step that failed, logged to the diagnostic log as "<fn>:
// Received rc: %d from cuBeginTxn", "... trying to send <what>" or "...
// trying to read a EndTxn verb".
int cuTxnOfOneVerb(Sess_o *session, const char *fn, const char *what,
                   const std::function<int()> &send);

// The 28 bytes of an external object id as hexadecimal text (57 bytes).
void cuObjIdHex(const uint8_t *id, char *out);
