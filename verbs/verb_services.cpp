// The policy-set and option queries and the event log verb.
#include "verbs/verb_services.h"

#include <cstdarg>
#include <cstring>

#include "foundation/guarded_memory.h"
#include "foundation/strings.h"
#include "messages/messages.h"
#include "messages/trace.h"
#include "messages/verb_dump.h"
#include "options/global_options.h"
#include "platform/system_log.h"
#include "platform/wire_fields.h"
#include "session/code_set.h"
#include "session/session_object.h"
#include "verbs/verb_fields.h"

static const char trSrcFile[] = __FILE_NAME__;

namespace {

constexpr uint8_t FUNC_EVENT_LOGGING = 6;
constexpr unsigned EVENT_WORK_SIZE = 9722;
constexpr short EVENT_TYPE_LOG = 6;
// The message that stands in for an event too long for the server.
constexpr int EVENT_TOO_LONG_MSG = 14999;
// Length of each end kept from an overlong event. At most 200 + 3 + 200 = 403 bytes go into the
// zeroed 1600-byte buffer, so the joined text stays terminated.
constexpr uint32_t EVENT_SHORT_PART = 200;
constexpr uint32_t EVENT_SHORT_SIZE = 1600;

// Writes the four-byte header: two length bytes, one code byte, then the magic. Code and length
// are cut to those widths, so callers must keep both in range, and they call this once the final
// length is known.
void shortHeader(uint8_t *verb, uint32_t length, uint32_t code) {
    SetTwo(verb, static_cast<unsigned short>(length));
    verb[2] = static_cast<uint8_t>(code);
    verb[3] = VERB_MAGIC;
}

// The {offset, length} descriptor at field, resolved against the variable
// area at varArea; false when it leaves the verb.
bool resolveVchar(uint8_t *verb, uint32_t field, uint32_t varArea, uint8_t **data,
                  uint16_t *length) {
    // A descriptor that cuGetVcharData rejects arrives as a thrown int, which becomes false here
    // so that the parsers can answer with a return code. Other exception types pass through.
    try {
        const uint8_t *bytes = cuGetVcharData(verb, field, varArea, length);
        *data = const_cast<uint8_t *>(bytes);
        return true;
    } catch (int) {
        *length = 0;
        return false;
    }
}

// The vote and reason of a short EndTxn; false when it is too short.
bool endTxnFields(const uint8_t *verb, uint32_t verbLength, uint8_t *vote, uint8_t *reason) {
    // Four header bytes plus vote and reason make 6; with fewer, the two reads below would go past
    // the end of the verb.
    if (verbLength < 6)
        return false;
    *vote = verb[4];
    *reason = verb[5];
    return true;
}

} // namespace

int cuPSQry(Sess_o *session, const char *node) {
    // The query travels inside a transaction, so nothing is built when BeginTxn fails. The replies
    // are then read with cuGetPSQryResp for as long as it returns 0.
    int rc = cuBeginTxn(session);
    if (rc != 0) {
        trNlsLogPrintf(trSrcFile, __LINE__, TR_SESSION, 20135, "cuPSQry", rc);
        return rc;
    }
    uint8_t *verb = session->sessGetBufferP();
    if (verb == nullptr)
        return CU_RC_PROTOCOL;
    size_t n = node != nullptr ? strlen(node) : 0;
    // The header holds the length in two bytes, so a name may have at most 65535 - 8 = 65527
    // bytes.
    if (PS_QRY_VAR_AREA + n > 0xFFFF)
        return CU_RC_BAD_ARG;
    // Clears just the fixed part; the name and its terminator are written behind it.
    memset(verb, 0, PS_QRY_VAR_AREA);
    char *name = reinterpret_cast<char *>(verb + PS_QRY_VAR_AREA);
    if (n > 0)
        memcpy(name, node, n);
    name[n] = '\0';
    StrUpper(name);
    // Measured again after upper-casing, so that the descriptor counts the name as it is sent.
    n = strlen(name);
    SetTwo(verb + 4, 0);
    // With a five-letter node the descriptor is {0, 5} and the verb is 8 + 5 = 13 bytes long; the
    // terminator is not counted.
    SetTwo(verb + 6, static_cast<unsigned short>(n));
    shortHeader(verb, static_cast<uint32_t>(PS_QRY_VAR_AREA + n), VERB_PS_QRY);
    rc = session->sessSendVerb(verb);
    if (rc != 0)
        trNlsLogPrintf(trSrcFile, __LINE__, TR_SESSION, 20137, "cuPSQry", rc);
    return rc;
}

int cuGetPSQryResp(Sess_o *session, uint8_t **data, uint16_t *length) {
    *data = nullptr;
    *length = 0;
    uint8_t *verb = nullptr;
    int rc = session->sessRecvVerb(&verb);
    if (rc != 0) {
        trNlsLogPrintf(trSrcFile, __LINE__, TR_SESSION, 20142, "cuGetPSQryResp", rc);
        return rc;
    }
    uint32_t code = sessVerbCode(verb), verbLength = sessVerbLength(verb);
    if (code == VERB_PS_QRY_RESP) {
        if (!resolveVchar(verb, 4, PS_QRY_RESP_VAR_AREA, data, length)) {
            TRACE(TR_SESSION, "cuGetPSQryResp: invalid policy-set data in PSQryResp\n");
            return CU_RC_PROTOCOL;
        }
        // Here 0 means that an item arrived and more may follow; the normal end shows as 121.
        return 0;
    }
    uint8_t vote = 0, reason = 0;
    // An EndTxn under 6 bytes fails this test and falls through to the answer for an unexpected
    // verb, 136.
    if (code == VERB_END_TXN && endTxnFields(verb, verbLength, &vote, &reason)) {
        if (vote != VOTE_ABORT)
            return CU_RC_END_OF_LIST;
        trNlsLogPrintf(trSrcFile, __LINE__, TR_SESSION, 20140, "cuGetPSQryResp", int(reason));
        if (reason == 0)
            return CU_RC_PROTOCOL; // an abort must not read as another reply
        // Reason 2 is moved to 188; other nonzero reasons go out unchanged, so 5 returns 5.
        return reason == 2 ? CU_RC_PS_ABORT_2 : reason;
    }
    trNlsLogPrintf(trSrcFile, __LINE__, TR_SESSION, 20141, "cuGetPSQryResp", code);
    return CU_RC_PROTOCOL;
}

int cuOptQry(Sess_o *session) {
    int rc = cuBeginTxn(session);
    if (rc != 0) {
        trNlsLogPrintf(trSrcFile, __LINE__, TR_SESSION, 20135, "cuOptQry", rc);
        return rc;
    }
    uint8_t *verb = session->sessGetBufferP();
    if (verb == nullptr)
        return CU_RC_NO_BUFFER;
    // The query carries no parameters: the 12 bytes behind the header stay zero.
    memset(verb, 0, OPT_QRY_LENGTH);
    shortHeader(verb, OPT_QRY_LENGTH, VERB_OPT_QRY);
    rc = session->sessSendVerb(verb);
    if (rc != 0)
        trNlsLogPrintf(trSrcFile, __LINE__, TR_SESSION, 20137, "cuOptQry", rc);
    return rc;
}

int cuGetOptQryResp(Sess_o *session, uint8_t **data, uint16_t *length) {
    *data = nullptr;
    *length = 0;
    uint8_t *verb = nullptr;
    int rc = session->sessRecvVerb(&verb);
    if (rc != 0)
        return rc;
    uint32_t code = sessVerbCode(verb), verbLength = sessVerbLength(verb);
    if (code == VERB_OPT_QRY_RESP) {
        if (!resolveVchar(verb, 4, OPT_QRY_RESP_VAR_AREA, data, length)) {
            TRACE(TR_SESSION, "cuGetOptQryResp: invalid option data in OptQryResp\n");
            return CU_RC_PROTOCOL;
        }
        // Unlike in cuGetPSQryResp, data is reported as 140, since 0 already stands for the
        // committed end. A caller goes on reading while it sees 140.
        return CU_RC_MORE_DATA;
    }
    uint8_t vote = 0, reason = 0;
    if (code == VERB_END_TXN && endTxnFields(verb, verbLength, &vote, &reason)) {
        if (vote != VOTE_ABORT)
            return 0;
        TRACE(TR_SESSION, "cuGetOptQryResp(): received reason code %d from server.\n", reason);
        // An abort with reason 0 would look like the committed end, so it becomes 136.
        return reason != 0 ? reason : CU_RC_PROTOCOL;
    }
    TRACE(TR_SESSION, "cuGetOptQryResp: Out of sequence verb received; EndTxn wanted\n");
    return CU_RC_PROTOCOL;
}

int cuLogEvent(uint8_t flags, Sess_o *session, int messageNumber, ...) {
    // Dropping the flag instead of failing keeps the system log copy. The null test comes first,
    // and session is used further down only where the flag survived.
    if (session == nullptr || !session->sessTestFuncMap(FUNC_EVENT_LOGGING) ||
        !session->sessTestEventVector(static_cast<uint16_t>(messageNumber)))
        flags &= static_cast<uint8_t>(~CU_EVENT_TO_SERVER);

    uint8_t *work = static_cast<uint8_t *>(VUD_CALLOC(1, EVENT_WORK_SIZE));
    char *text = static_cast<char *>(VUD_CALLOC(1, EVENT_WORK_SIZE));
    // One allocation may fail alone, so the other is released before leaving.
    if (work == nullptr || text == nullptr) {
        if (work != nullptr)
            VUD_FREE(work);
        if (text != nullptr)
            VUD_FREE(text);
        return CU_RC_NO_MEMORY;
    }

    eventLog_t event{};
    event.msgNum = static_cast<uint16_t>(messageNumber);
    event.flags = flags;
    va_list args;
    va_start(args, messageNumber);
    int total = nlLogPrintf(&event, work, EVENT_WORK_SIZE, args);
    va_end(args);

    int rc = 0;
    uint32_t textLength = event.msgSize;
    // The formatted event holds the inserts first and the text behind them: a total of 120 with 80
    // bytes of text gives 40 bytes of inserts, and the text starts at work + 40. A total below the
    // text size gives 0 instead of wrapping round.
    uint32_t itemsLength = total > 0 && static_cast<uint32_t>(total) >= textLength
                               ? static_cast<uint32_t>(total) - textLength
                               : 0;
    if (total <= 0) {
        TRACE(TR_EVENT, "nlLogPrint() returned zero size.\n");
        rc = CU_RC_EMPTY_EVENT;
    } else if (static_cast<uint32_t>(total) > EVENT_LOG_MAX_DATA) {
        // Whatever the event's way (server, cache or only the local logs),
        // in its place goes message 14999 with the start of the text and
        // the end of the formatted event.
        char *shortened = static_cast<char *>(VUD_CALLOC(1, EVENT_SHORT_SIZE));
        if (shortened != nullptr) {
            uint32_t head = textLength < EVENT_SHORT_PART ? textLength : EVENT_SHORT_PART;
            uint32_t tail = static_cast<uint32_t>(total) < EVENT_SHORT_PART
                                ? static_cast<uint32_t>(total)
                                : EVENT_SHORT_PART;
            memcpy(shortened, work + itemsLength, head);
            memcpy(shortened + head, "...", 3);
            memcpy(shortened + head + 3, work + total - tail, tail);
            // The result is passed on as a string argument, and a zero byte from the copied pieces
            // would end it early.
            for (uint32_t i = 0; i < head + 3 + tail; i++)
                if (shortened[i] == '\0')
                    shortened[i] = ' ';
            // Message 14999 goes through this same function; without the test an overlong 14999
            // would call itself again and again.
            if (messageNumber != EVENT_TOO_LONG_MSG)
                cuLogEvent(flags, session, EVENT_TOO_LONG_MSG, shortened);
            VUD_FREE(shortened);
        }
        TRACE(TR_EVENT, "unable to log msg %d size %d to server: too long\n", messageNumber, total);
        rc = CU_RC_EVENT_TOO_LONG;
    } else {
        if (flags & CU_EVENT_SYSLOG) {
            memcpy(text, work + itemsLength, textLength);
            text[textLength] = '\0';
            psLogMsg(EVENT_TYPE_LOG, text, optionsP != nullptr ? optionsP->eventlogging : 0);
        }
        if (flags & CU_EVENT_TO_SERVER) {
            bool cache = (flags & CU_EVENT_CACHE) != 0;
            // A null session cannot get here, because the server flag was cleared for it at the
            // top.
            uint8_t *verb = cache ? static_cast<uint8_t *>(VUD_MALLOC(EVENT_LOG_MAX_VERB))
                                  : session->sessGetBufferP();
            if (verb == nullptr) {
                rc = CU_RC_NO_BUFFER;
            } else {
                memset(verb, 0, EVENT_LOG_MAX_VERB);
                SetTwo(verb + 4, static_cast<unsigned short>(messageNumber));
                verb[6] = event.sevCode;
                SetTwo(verb + 7, event.argCount);
                verb[9] = CS_ASCII;
                // Offsets count from the variable area. With 40 bytes of inserts and 80 of text,
                // the inserts are {0, 40} and the text {40, 80}, matching the single copy from
                // work below.
                SetTwo(verb + 10, 0);
                SetTwo(verb + 12, static_cast<unsigned short>(itemsLength));
                SetTwo(verb + 14, static_cast<unsigned short>(itemsLength));
                SetTwo(verb + 16, static_cast<unsigned short>(textLength));
                memcpy(verb + EVENT_LOG_VAR_AREA, work, static_cast<size_t>(total));
                // The length test above caps total at 3512, so the verb is at most 30 + 3512 =
                // 3542 bytes, the size that was cleared.
                shortHeader(verb, EVENT_LOG_VAR_AREA + static_cast<uint32_t>(total),
                            VERB_EVENT_LOG);
                if (TR_VERBDETAIL)
                    trPrintVerb(trSrcFile, __LINE__, verb);
                if (cache) {
                    rc = session->sessCacheEvent(verb);
                    TRACE(TR_EVENT, "Event has been cached.\n");
                } else {
                    rc = session->sessSendVerb(verb);
                    TRACE(TR_EVENT, "Event has been sent to Server.\n");
                }
            }
        }
    }
    VUD_FREE(work);
    VUD_FREE(text);
    return rc;
}
