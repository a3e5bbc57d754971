// Options pushed by the server: the option query after sign-on, and the rules
// by which one pushed item is taken, refused or loses to a local value.
#include "options/server_options.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "foundation/global_rc.h"
#include "foundation/guarded_memory.h"
#include "foundation/strings.h"
#include "foundation/tokens.h"
#include "messages/messages.h"
#include "messages/trace.h"
#include "options/option_object.h"
#include "options/option_table.h"
#include "platform/wire_fields.h"
#include "restore/incl_excl.h"
#include "session/code_set.h"
#include "session/generated_passwords.h"
#include "session/session_object.h"
#include "verbs/verb_services.h"

static const char trSrcFile[] = __FILE_NAME__;

namespace {

// Messages.
constexpr unsigned MSG_PATTERN_TOO_COMPLEX = 1039;  // code 411
constexpr unsigned MSG_PATTERN_BAD_END = 1040;      // code 412
constexpr unsigned MSG_DIRWILD_NOT_FOLLOWED = 1041; // code 148
constexpr unsigned MSG_DIRWILD_NOT_PRECEDED = 1042; // code 149
constexpr unsigned MSG_KEYWORD_RETIRED = 1832;
constexpr unsigned MSG_TXN_LIMIT_CAPPED = 1998;
constexpr unsigned MSG_SERVER_OPTION_INVALID = 2038;
constexpr unsigned MSG_SERVER_ENCRYPTION_REFUSED = 2227;

// Option ids this file refers to.
constexpr uint16_t ID_DOMAIN = 167;
constexpr uint16_t ID_INCLEXCL = 222;
constexpr uint16_t ID_POSTNSCHEDULECMD = 306;
constexpr uint16_t ID_POSTSCHEDULECMD = 307;
[[maybe_unused]] constexpr uint16_t ID_PRENSCHEDULECMD = 308;
constexpr uint16_t ID_PRESCHEDULECMD = 309;
constexpr uint16_t ID_QUIET = 322;
constexpr uint16_t ID_VERBOSE = 391;
constexpr uint16_t ID_INCLUDE_ENCRYPTION = 469;
constexpr uint16_t ID_EXCLUDE_ENCRYPTION = 470;
constexpr uint16_t ID_DOMAIN_NAS = 499;
constexpr uint16_t ID_EXCLUDE_SYSTEMSERVICE = 509;

// ENCRYPTKEY values.
constexpr int32_t ENCRYPTKEY_GENERATE = 2;

// The server function that says it takes transactions above 2 GB.
constexpr uint8_t FUNC_LARGE_TXN = 46;
// Session attributes.
constexpr uint8_t SESS_SERVER_CODE_SET = 10;
constexpr uint8_t SESS_KEY_PASSWORD = 93;
// A generated key password is cut to this many characters.
constexpr size_t KEY_PASSWORD_LENGTH = 59;

// Source bits of a value the user set locally: File, Appl and Editor.
constexpr uint16_t LOCAL_SOURCES = OPT_SRC_FILE | OPT_SRC_APPL | OPT_SRC_EDITOR;

// The include/exclude source word of statements from the server.
constexpr int32_t IE_SOURCE_SERVER = 1;

// An option-set record: length, id and force flag before the value text.
constexpr uint32_t RECORD_HEADER = 5;
// Room for the first word of an INCLEXCL statement.
constexpr unsigned KEYWORD_SIZE = 1280;

// The statements that an INCLEXCL item may carry.
bool isInclExclStatement(int id) {
    return (id >= 187 && id <= 194) || id == 223 || id == 224 || id == 226 || id == 455 ||
           (id >= 460 && id <= 464) || id == 469 || id == 470 || id == 497 || id == 498 ||
           (id >= 501 && id <= 508) || id == 608 || id == 609 || id == 782 || id == 783;
}

bool isScheduleCommand(uint16_t id) {
    return id >= ID_POSTNSCHEDULECMD && id <= ID_PRESCHEDULECMD;
}

const char *encryptKeyName(int32_t value) {
    switch (value) {
    case 0:
        return "PROMPT";
    case 1:
        return "SAVE";
    case 2:
        return "GENERATE";
    default:
        return "NONE";
    }
}

// The source bits of id together with those of every option that keeps its
// value in the same field (POSTNSCHEDULECMD and POSTSCHEDULECMD, ...): a
// local value of either is the local value of the field.
uint16_t fieldSourceBits(const clientOptions &opts, uint16_t id) {
    uint16_t bits = 0;
    opts.optGetSourceEntry(id, &bits);
    const optionEntry *row = opts.optGetOptEntry(id);
    if (row == nullptr || row->valueField == OPT_NO_FIELD || opts.optTable == nullptr)
        return bits;
    for (const optionEntry *r = opts.optTable; r->id != OPT_LAST_ID; r++) {
        if (r->id == id || r->valueField != row->valueField)
            continue;
        uint16_t other = 0;
        if (opts.optGetSourceEntry(r->id, &other))
            bits |= other;
    }
    return bits;
}

// Logs a failing validation of statement (shown as "KEYWORD value", a
// secret as "KEYWORD ****") and the message of its code.
void reportInvalid(uint16_t id, const char *keyword, const char *value, int rc) {
    char shown[OPT_SERVER_VALUE_SIZE];
    snprintf(shown, sizeof shown, "%s %s", keyword, optShowValue(id, value));
    char *text = nullptr;
    nlLogsprintf(&text, MSG_SERVER_OPTION_INVALID, shown);
    if (text != nullptr)
        VUD_FREE(text);
    GlobalRC::Instance()->set(static_cast<int>(MSG_SERVER_OPTION_INVALID));

    unsigned detail = 0;
    switch (rc) {
    case 148:
        detail = MSG_DIRWILD_NOT_FOLLOWED;
        break;
    case 149:
        detail = MSG_DIRWILD_NOT_PRECEDED;
        break;
    case 411:
        detail = MSG_PATTERN_TOO_COMPLEX;
        break;
    case 412:
        detail = MSG_PATTERN_BAD_END;
        break;
    default:
        return;
    }
    text = nullptr;
    nlLogsprintf(&text, detail);
    if (text != nullptr)
        VUD_FREE(text);
}

// The decision on one item once the include/exclude source is set.
int applyOne(clientOptions &opts, uint16_t id, const char *value, int32_t forced) {
    const optSharedOptionTableEntry_t *entry =
        opts.optGetShTabP() != nullptr ? opts.optGetShTabP()->optSTGetEntry(id) : nullptr;
    if (entry == nullptr)
        return OPT_RC_INVALID;
    const char *keyword = entry->keyword;
    if (entry->reserved == 1) {
        nlprintf(MSG_KEYWORD_RETIRED, keyword);
        return OPT_RC_OK;
    }

    uint16_t source = forced != 0 ? OPT_SRC_SRVFORCE : OPT_SRC_SERVER;
    int apply = 1;
    const bool always = optAlwaysForceOpt(id) == 1;

    // Commands for schedules run only when the local options allow commands
    // from the server (SRVPREPOSTSCHEDDISABLED NO); otherwise they are only
    // checked.
    if (isScheduleCommand(id)) {
        if (opts.srvprepostscheddisabled) {
            apply = 0;
            source = OPT_SRC_SERVER;
        } else if (value[0] == '\0' || IsSpace(value[0])) {
            if (id == ID_POSTNSCHEDULECMD || id == ID_POSTSCHEDULECMD)
                opts.postSchedCleared = 1;
            else
                opts.preSchedCleared = 1;
        }
    }

    // (Commands around snapshots from the server are refused by their
    // acceptor while SRVPREPOSTSNAPDISABLED is yes.)
    if (entry->kind == OPT_KW_CLIENT_ONLY && !always) {
        TRACE(TR_CONFIG, "Not accepting <%s %s> from server\n", keyword, optShowValue(id, value));
        return OPT_RC_SERVER_REFUSED;
    }

    if (opts.srvoptsetencryptiondisabled &&
        (id == ID_INCLUDE_ENCRYPTION || id == ID_EXCLUDE_ENCRYPTION)) {
        nlprintf(MSG_SERVER_ENCRYPTION_REFUSED, keyword, value);
        TRACE(TR_CONFIG, "Disable <%s %s> from server due to SRVOPTSETENCRYPTIONDISABLED\n",
              keyword, value);
        return OPT_RC_SERVER_REFUSED;
    }

    if (forced == 0 && !always && (fieldSourceBits(opts, id) & LOCAL_SOURCES) != 0)
        return OPT_RC_LOCAL_WINS;

    TRACE(TR_CONFIG, "validating server option(%s) value(%s)\n", keyword, optShowValue(id, value));
    size_t keywordLength = strlen(keyword), valueLength = strlen(value);
    if (keywordLength + 1 + valueLength + 1 > OPT_SERVER_VALUE_SIZE) {
        TRACE(TR_CONFIG, "server option(%s): statement of %zu bytes does not fit; refused\n",
              keyword, keywordLength + 1 + valueLength);
        return OPT_RC_INVALID;
    }
    char statement[OPT_SERVER_VALUE_SIZE];
    const int written = snprintf(statement, sizeof statement, "%s %s", keyword, value);
    if (written < 0 || static_cast<size_t>(written) >= sizeof statement)
        return OPT_RC_INVALID; // not reached: the length was checked above

    const bool keepKey = id == OPT_ID_ENCRYPTKEY && opts.srvoptsetencryptiondisabled;
    const int32_t oldKey = opts.encryptkey;
    uint16_t oldKeySource = 0;
    opts.optGetSourceEntry(id, &oldKeySource);

    int rc = opts.optValidateAnyOptionStr(statement, apply, source);
    memset(statement, 0, sizeof statement); // it may hold a secret
    if (rc != OPT_RC_OK)
        reportInvalid(id, keyword, value, rc);

    if (keepKey && rc == OPT_RC_OK && opts.encryptkey == ENCRYPTKEY_GENERATE) {
        nlprintf(MSG_SERVER_ENCRYPTION_REFUSED, keyword, value);
        TRACE(TR_CONFIG, "Disable <%s %s> from server due to SRVOPTSETENCRYPTIONDISABLED\n",
              keyword, value);
        opts.encryptkey = oldKey;
        if (opts.sourceTable != nullptr)
            opts.sourceTable[id] = oldKeySource;
        TRACE(TR_CONFIG, "Reset ENCRYPTKEY to its original value %d <%s>\n", oldKey,
              encryptKeyName(oldKey));
        return OPT_RC_SERVER_REFUSED;
    }
    return rc;
}

// Applies the records of one OptQryResp data area.  A record whose length
// leaves the area ends the walk of the area; a value that does not fit the
// value buffer is skipped.
void applyDataArea(clientOptions &opts, uint8_t codeSet, const uint8_t *data, uint32_t length) {
    char value[OPT_SERVER_VALUE_SIZE];
    uint32_t pos = 0;
    while (pos < length) {
        if (length - pos < RECORD_HEADER) {
            TRACE(TR_CONFIG, "optSendQuery: %u bytes after the last option record ignored\n",
                  length - pos);
            break;
        }
        const uint8_t *record = data + pos;
        uint32_t recordLength = static_cast<uint32_t>(GetTwo(record));
        uint16_t id = static_cast<uint16_t>(GetTwo(record + 2));
        int32_t force = record[4];
        if (recordLength < RECORD_HEADER || recordLength > length - pos) {
            TRACE(TR_CONFIG, "optSendQuery: option record of length %u at %u of %u; rest ignored\n",
                  recordLength, pos, length);
            break;
        }
        pos += recordLength;

        uint32_t textLength = recordLength - RECORD_HEADER;
        if (textLength > OPT_SERVER_VALUE_SIZE - 1) {
            TRACE(TR_CONFIG, "optSendQuery: value of item(%d) has %u bytes; item skipped\n", id,
                  textLength);
            continue;
        }
        memcpy(value, record + RECORD_HEADER, textLength);
        value[textLength] = '\0';
        Cvt2ClientCS(codeSet, reinterpret_cast<uint8_t *>(value), textLength);

        char *itemValue = value;
        if (id == ID_INCLEXCL) {
            TRACE(TR_CONFIG, "enter ConvertInclExcl: %s\n", value);
            char word[KEYWORD_SIZE];
            char *cursor = value;
            GetToken(&cursor, word, sizeof word);
            StrUpper7Bit(word);
            int statementId = optGetOptionId(word);
            if (!isInclExclStatement(statementId)) {
                TRACE(TR_CONFIG, "Illegal syntax found in INCLEXCL option: %s\n", value);
                continue;
            }
            id = static_cast<uint16_t>(statementId);
            itemValue = cursor;
        }
        if (id == 0)
            continue;

        TRACE(TR_CONFIG, "calling optApplyServerOption(): item(%d) string(%s) force(%d)\n", id,
              optShowValue(id, itemValue), force);
        int rc = opts.optApplyServerOption(id, itemValue, force);
        TRACE(TR_CONFIG, "apply server option: rc(%d) item(%d) string(%s) force(%d)\n", rc, id,
              optShowValue(id, itemValue), force);
    }
    memset(value, 0, sizeof value); // the last value may have been a secret
}

// After the walk: a generated encryption-key password when one is needed.
void prepareKeyPassword(Sess_o *session, const clientOptions &opts) {
    if (opts.encryptkey != ENCRYPTKEY_GENERATE || psEncryptionSupported() != 1)
        return;
    const char *current = session->sessGetString(SESS_KEY_PASSWORD);
    if (current != nullptr && current[0] != '\0')
        return;
    char password[PSWD_GENERATED_SIZE];
    if (pswdFGeneratePswd(password) == 0) {
        password[KEY_PASSWORD_LENGTH] = '\0';
        session->sessSetString(SESS_KEY_PASSWORD, password);
    }
    memset(password, 0, sizeof password);
}

// After the walk: TXNBYTELIMIT within what the server and the storage agent
// take.
void capTxnByteLimit(Sess_o *session, clientOptions &opts) {
    bool small =
        session->sessTestFuncMap(FUNC_LARGE_TXN) == 0 ||
        (session->sessHaveSAFuncMap() == 1 && session->sessTestSAFuncMap(FUNC_LARGE_TXN) == 0);
    if (!small || opts.txnbytelimit <= OPT_SMALL_TXN_BYTE_LIMIT)
        return;
    char current[32], limit[32];
    snprintf(current, sizeof current, "%" PRIu64, static_cast<uint64_t>(opts.txnbytelimit));
    snprintf(limit, sizeof limit, "%" PRIu64, OPT_SMALL_TXN_BYTE_LIMIT);
    char *text = nullptr;
    nlLogsprintf(&text, MSG_TXN_LIMIT_CAPPED, current, limit);
    if (text != nullptr)
        VUD_FREE(text);
    opts.txnbytelimit = OPT_SMALL_TXN_BYTE_LIMIT;
    opts.txnByteLimitUnit = 1; // shown in kilobytes
}

} // namespace

int optAlwaysForceOpt(uint16_t id) {
    if (isInclExclStatement(id))
        return 1;
    return id == ID_DOMAIN || id == ID_QUIET || id == ID_VERBOSE || id == ID_DOMAIN_NAS ||
                   id == ID_EXCLUDE_SYSTEMSERVICE
               ? 1
               : 0;
}

int clientOptions::optApplyServerOption(uint16_t id, const char *value, int32_t forced) {
    if (value == nullptr)
        value = "";
    // Statements added now come from the server; the word is put back after.
    int32_t savedSource = inclExcl != nullptr ? inclExcl->currentSource : 0;
    if (inclExcl != nullptr)
        inclExcl->currentSource = IE_SOURCE_SERVER;
    int rc = applyOne(*this, id, value, forced);
    if (inclExcl != nullptr)
        inclExcl->currentSource = savedSource;
    return rc;
}

int optSendQuery(Sess_o *session) {
    TRACE(TR_ENTER && TR_DEBUG, "Enter function: optSenQuery\n");
    if (session == nullptr || session->options == nullptr)
        return OPT_RC_BAD_ARG;
    clientOptions &opts = *session->options;

    int rc = cuOptQry(session);
    if (rc != 0)
        return rc;
    uint8_t codeSet = session->sessGetUint8(SESS_SERVER_CODE_SET);

    uint8_t *data = nullptr;
    uint16_t length = 0;
    while ((rc = cuGetOptQryResp(session, &data, &length)) == CU_RC_MORE_DATA)
        applyDataArea(opts, codeSet, data, length);

    prepareKeyPassword(session, opts);
    capTxnByteLimit(session, opts);
    return rc;
}
