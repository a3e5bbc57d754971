// Shared pieces of the object verbs' builders.
#include "verbs/object_build.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "foundation/dates.h"
#include "foundation/guarded_memory.h"
#include "foundation/linked_list.h"
#include "foundation/strings.h"
#include "platform/wire_fields.h"
#include "messages/trace.h"
#include "messages/trace_output.h"
#include "messages/verb_dump.h"
#include "session/session_object.h"
#include "verbs/backup_verbs.h"
#include "verbs/signon_verbs.h"
#include "verbs/txn_verbs.h"

// Assembles outgoing verbs in the session's own buffer and turns the transaction verbs that come
// back into result codes. A builder starts with cuObjBuildBegin, appends its texts, ids or key
// through the cuObjAdd functions and finishes with cuObjSend, which writes the header, traces and
// sends. The cuVerbBuild_t carries the state between these steps: its used count is the next free
// place in the variable area, so the order of the appends is the order of the data on the wire.
// cuTxnOfOneVerb wraps such a build in a whole transaction, while cuListEnd and cuOutOfSequence
// serve parsers that meet something other than a list item.
static const char trSrcFile[] = __FILE_NAME__;

namespace {

// A text of our own in guarded memory, with room behind it for the
// delimiter the slash hack may append.
class TextCopy {
public:
    // Allocates two bytes more than the text, both zero, so that one appended delimiter still
    // leaves a terminator: "/home" takes 7 bytes, a slash may go to index 5 and index 6 stays
    // zero. A null text becomes an empty one. A failed allocation shows as a null get(), which
    // callers test before use.
    explicit TextCopy(const char *text) {
        size_t n = text != nullptr ? strlen(text) : 0;
        p_ = static_cast<char *>(VUD_MALLOC(n + 2));
        if (p_ != nullptr) {
            if (n > 0)
                memcpy(p_, text, n);
            p_[n] = '\0';
            p_[n + 1] = '\0';
        }
    }
    ~TextCopy() {
        if (p_ != nullptr)
            VUD_FREE(p_);
    }
    // The destructor frees p_, so a copied object would free the same memory twice.
    TextCopy(const TextCopy &) = delete;
    TextCopy &operator=(const TextCopy &) = delete;
    char *get() { return p_; }

private:
    char *p_ = nullptr;
};

bool given(const char *text) {
    return text != nullptr && *text != '\0';
}

} // namespace

// Despite the wording of the trace line nothing is aborted here; the builder has to stop by itself
// when it gets false.
bool cuObjRequired(uint32_t value, const char *builder, const char *condition) {
    if (value != 0)
        return true;
    TRACE(TR_VERBINFO, "%s: assertion failed: %s\n", builder, condition);
    return false;
}

bool cuObjGiven(const char *text) {
    return given(text);
}

// Upper-cases a private copy, so the caller's text stays as it was. A missing node returns 0
// without writing the descriptor, which keeps whatever cuObjBuildBegin left there.
int cuObjAddNode(cuVerbBuild_t *build, uint32_t field, const char *node, encode_t encoding,
                 Sess_o *session, bool allLetters) {
    if (!given(node))
        return 0;
    std::string n = node;
    if (allLetters)
        StrUpper(n.data());
    else
        StrUpper7Bit(n.data());
    return cuBuildAddText(build, field, KIND_PLAIN, encoding, n.data(), session,
                          cuGetClientType(session));
}

int cuObjAddIdList(cuVerbBuild_t *build, uint32_t field, LinkedList_t *ids) {
    const uint32_t count = ids != nullptr ? llGetNumItems(ids) : 0;
    // 0xFFFF / 8 is 8191, whose 65528 bytes still fit a 16-bit length, while 8192 ids would need
    // 65536. This test comes first so that 8 * count cannot overflow in the second one, which
    // checks the room left in the buffer.
    if (count > 0xFFFF / 8 || build->used + 8 * count > build->capacity - build->varOffset)
        return CU_RC_TOO_BIG;
    if (count == 0)
        return 0;
    uint8_t *at = build->verb + build->varOffset + build->used;
    for (llNode_t *n = llGetNextItem(ids, nullptr); n != nullptr; n = llGetNextItem(ids, n)) {
        const uint64_t *id = static_cast<const uint64_t *>(llGetData(ids, n));
        // An item without data still takes its eight bytes, as zero, so the bytes written agree
        // with the 8 * count in the descriptor.
        SetEight(at, id != nullptr ? *id : 0);
        at += 8;
    }
    // The descriptor's offset counts from the start of the variable area, so it has to be taken
    // before used moves past the ids.
    cuSetVchar(build->verb, field,
               nfVchar{static_cast<uint16_t>(build->used), static_cast<uint16_t>(8 * count)});
    build->used += 8 * count;
    return 0;
}

// The key must be a terminated, non-null text. One that is too long is refused before a byte of it
// is copied; after that, every path runs through the wiping at the end, whether or not the
// encipherment or the append worked.
int cuObjAddClientKey(cuVerbBuild_t *build, uint32_t field, Sess_o *session, const char *key) {
    const size_t n = strlen(key);
    if (n > CLIENT_KEY_MAX)
        return CU_RC_BAD_LENGTH;
    uint8_t clear[CLIENT_KEY_MAX + 5] = {};
    uint8_t out[CLIENT_KEY_MAX + 4 + 32] = {};
    memcpy(clear, CLIENT_KEY_CHECK_MARKER, 4);
    memcpy(clear + 4, key, n);
    uint32_t length = 0;
    int rc = cuEncipherWithSessKey(session, clear, uint32_t(4 + n), out, &length);
    if (rc == 0)
        rc = cuBuildAddBin(build, field, out, length);
    // explicit_bzero is used because a plain memset of a buffer that is about to go out of scope
    // may be optimized away.
    explicit_bzero(clear, sizeof clear);
    explicit_bzero(out, sizeof out);
    return rc;
}

// Vote 2 is an abort and every other vote counts as a commit. Vote 1 gives 121, vote 2 with reason
// 11 gives 11, and vote 2 with reason 0 gives CU_RC_INVALID_FIELD.
int cuListEnd(const uint8_t *verb, const char *parser, unsigned abortMessage) {
    const uint8_t vote = cuGetU8(verb, 4), reason = cuGetU8(verb, 5);
    if (vote != 2)
        return 121;
    if (reason != 2) {
        if (abortMessage != 0)
            trNlsLogPrintf(trSrcFile, __LINE__, TR_VERBINFO, abortMessage, parser, int(reason));
        else
            TRACE(TR_VERBINFO, "%s: Server aborted txn, reason = %u\n", parser, reason);
    }
    return reason != 0 ? reason : CU_RC_INVALID_FIELD;
}

int cuOutOfSequence(uint8_t *verb, const char *parser, unsigned message) {
    if (message != 0)
        trNlsLogPrintf(trSrcFile, __LINE__, TR_VERBINFO, message, parser, cuGetVerbCode(verb));
    else
        TRACE(TR_VERBINFO, "%s: Out of sequence verb received; EndTxn wanted verbHdr = 0x%x\n",
              parser, cuGetVerbCode(verb));
    if (TR_VERBINFO)
        trPrintVerb(trSrcFile, __LINE__, verb);
    return CU_RC_INVALID_FIELD;
}

void cuGetDate(const uint8_t *verb, uint32_t offset, nfDate *date) {
    // Runs even when date is null, so a verb that is too short is noticed by callers that do not
    // want the value; the memcpy below checks nothing itself.
    cuGetU8(verb, offset + sizeof(nfDate) - 1); // the whole date lies inside the verb
    if (date != nullptr)
        memcpy(date, verb + offset, sizeof(nfDate));
}

bool cuObjBuildBegin(Sess_o *session, cuVerbBuild_t *build, uint32_t varOffset) {
    uint8_t *verb = session->sessGetBufferP();
    if (verb == nullptr)
        return false;
    cuBuildBegin(build, verb, varOffset, SESS_VERB_BUFFER_SIZE);
    return true;
}

int cuObjAddNames(cuVerbBuild_t *build, uint32_t hlField, uint32_t llField, const char *hl,
                  const char *ll, const cuNameRule &rule, Sess_o *session, cliType_t clientType) {
    if (!given(hl) && !given(ll))
        return 0;
    // With one name given, the other becomes an empty copy, because the slash hack works on the
    // pair and writes into both texts.
    TextCopy hlWork(hl), llWork(ll);
    if (hlWork.get() == nullptr || llWork.get() == nullptr)
        return CU_RC_NOMEM;
    char *llP = llWork.get();
    // The low-level name goes in by the address of its pointer, so the call can move where it
    // starts. From here on llP is the name, while llWork still owns the memory.
    cuInsertSlashHack(hlWork.get(), &llP, rule.delimiter, clientType);
    if (rule.upperWith != nullptr) {
        cuUpper(hlWork.get(), clientType, rule.upperWith);
        cuUpper(llP, clientType, rule.upperWith);
    }
    int rc = cuBuildAddText(build, hlField, rule.hlKind, rule.hlEncoding, hlWork.get(), session,
                            clientType);
    if (rc == 0)
        rc = cuBuildAddText(build, llField, rule.llKind, rule.llEncoding, llP, session,
                            clientType);
    return rc;
}

int cuObjAddText(cuVerbBuild_t *build, uint32_t field, uint8_t kind, encode_t encoding,
                 const char *text, Sess_o *session, cliType_t clientType) {
    if (!given(text)) {
        // Writes the empty descriptor explicitly, so an absent text is marked as such whatever the
        // field held before.
        cuSetVchar(build->verb, field, nfVchar{0, 0});
        return 0;
    }
    TextCopy work(text);
    if (work.get() == nullptr)
        return CU_RC_NOMEM;
    return cuBuildAddText(build, field, kind, encoding, work.get(), session, clientType);
}

int cuObjSend(Sess_o *session, cuVerbBuild_t *build, uint32_t code, const char *builder,
              const char *verbName, uint32_t maskFrom, uint32_t maskLength) {
    // The header has to be complete before the trace and the send, since both get nothing but the
    // verb itself. A zero from cuBuildEnd means no valid header, and nothing is sent.
    if (cuBuildEnd(build, code) == 0) {
        TRACE(TR_VERBINFO, "%s: the %s verb would be longer than its header allows\n", builder,
              verbName);
        return CU_RC_TOO_BIG;
    }
    cuTraceSentVerb(build->verb, maskFrom, maskLength);
    int rc = session->sessSendVerb(build->verb);
    if (rc != 0)
        TRACE(TR_VERBINFO, "%s: Received rc: %d trying to send %s verb\n", builder, rc, verbName);
    return rc;
}

// Runs begin, send and end strictly in that order and stops at the first step that fails. A
// non-zero code from send may come from building as well as from sending, and in either case no
// EndTxn is waited for.
int cuTxnOfOneVerb(Sess_o *session, const char *fn, const char *what,
                   const std::function<int()> &send) {
    int rc = cuBeginTxn(session);
    if (rc != 0) {
        trLogDiagMsg(trSrcFile, __LINE__, TR_VERBINFO, "%s: Received rc: %d from cuBeginTxn\n", fn,
                     rc);
        return rc;
    }
    rc = send();
    if (rc != 0) {
        trLogDiagMsg(trSrcFile, __LINE__, TR_VERBINFO, "%s: Received rc: %d trying to send %s\n",
                     fn, rc, what);
        return rc;
    }
    uint8_t vote = 1;
    uint16_t reason = 0;
    rc = cuGetEndTxn(session, &vote, &reason);
    if (rc != 0) {
        trLogDiagMsg(trSrcFile, __LINE__, TR_VERBINFO,
                     "%s: Received rc: %d trying to read a EndTxn verb\n", fn, rc);
        return rc;
    }
    return vote == 2 ? reason : 0;
}

// Writes the high half of a byte first, so 0x4F becomes "4f". The 28 bytes give 56 digits, with
// the terminator at index 56; out must hold all 57.
void cuObjIdHex(const uint8_t *id, char *out) {
    static const char digits[] = "0123456789abcdef";
    for (unsigned i = 0; i < 28; i++) {
        out[2 * i] = digits[id[i] >> 4];
        out[2 * i + 1] = digits[id[i] & 0x0F];
    }
    out[56] = '\0';
}
