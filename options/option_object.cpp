// The option object: indexes, defaults, and the check-and-store pipeline
// that every keyword and value passes, from option files, the command line
// and the server alike.
#include "options/option_object.h"

#include <cstring>

#include "foundation/guarded_memory.h"
#include "foundation/strings.h"
#include "foundation/tokens.h"
#include "messages/messages.h"
#include "messages/trace.h"
#include "options/domain_lists.h"
#include "platform/platform_functions.h"
#include "fileio/file_subsystem_info.h"
#include "options/option_sources.h"
#include "platform/fixed_answers.h"
#include "restore/incl_excl.h"

// Holds a client's option values and checks each keyword and value before a callback stores them.
// The base class indexes rows and keywords by id and reaches the value fields by offset; the
// derived class adds client type, source bits, lists and side effects. A statement is split by
// optValidateOptionStr, resolved by optValidateOption, tested against the row's masks in
// optValidateOption2 and handed to the row's callback. The tests depend on clientMask and
// validMode, which the command-line and any-option variants widen for one call and then restore.
static const char trSrcFile[] = __FILE_NAME__;

// Messages shown by the pipeline.
constexpr unsigned MSG_INTERNAL_ERROR = 9999;
constexpr unsigned MSG_NOT_IN_THIS_FILE = 1691;

// Room for a keyword or token, the terminator included.
constexpr unsigned OPT_TOKEN_SIZE = 1280;

// ---- Option-error record -------------------------------------------------------

optError *new_optError() {
    optError *err = static_cast<optError *>(VUD_MALLOC(sizeof(optError)));
    if (err != nullptr)
        optErrorReset(err);
    return err;
}

void delete_optError(optError *err) {
    if (err != nullptr)
        VUD_FREE(err);
}

void optErrorReset(optError *err) {
    if (err == nullptr)
        return;
    // This also wipes the four operation pointers, so they have to be set after it.
    memset(err, 0, sizeof *err);
    err->create = new_optError;
    err->destroy = delete_optError;
    err->reset = optErrorReset;
    err->log = optErrorLog;
}

// The empty body gives err->log a target, so it can be called without a null test.
void optErrorLog(optError *) {}

// ---- Lists -----------------------------------------------------------------------

void replaceNonQuotedCommas(char *text) {
    if (text == nullptr)
        return;
    // Holds the quote character that opened the current span, or zero outside one. For example,
    // a,"b,c",d becomes a "b,c" d. A quote that is never closed shields the rest of the text.
    char quote = '\0';
    char *p = text;
    while (*p != '\0') {
        int size = CharSize(p);
        if (size > 1) {
            p += size; // never a comma or a quote inside a multibyte character
            continue;
        }
        // Inside a span the other kind of quote is plain text: in "it's, x",y the apostrophe opens
        // nothing, and only the comma before y becomes a blank.
        if (quote != '\0') {
            if (*p == quote)
                quote = '\0';
        } else if (*p == '"' || *p == '\'') {
            quote = *p;
        } else if (*p == ',') {
            *p = ' ';
        }
        p++;
    }
}

// ---- optionObject ------------------------------------------------------------------

optionObject::optionObject(const optionEntry *rows, int16_t terminator,
                           const optSharedOptionTableEntry_t *keywordRows, void *values)
    : optTable(rows), terminatorId(terminator), sharedRows(keywordRows),
      valueBase(static_cast<char *>(values)) {
    // Both indexes start zeroed, so an id without a row reads as null.
    shTab = static_cast<optSharedTable *>(VUD_CALLOC(1, sizeof(optSharedTable)));
    rowIndex =
        static_cast<const optionEntry **>(VUD_CALLOC(OPT_ID_SLOTS, sizeof(const optionEntry *)));
    // On failure the constructor just returns with constructed still 0, and the destructor frees
    // whichever index was allocated. The limit on the terminator matters because ids up to it are
    // used as subscripts below.
    if (shTab == nullptr || rowIndex == nullptr || rows == nullptr || keywordRows == nullptr ||
        terminator < 0 || terminator > OPT_LAST_ID) {
        TRACE(TR_CONFIG, "optionObject: cannot build the option indexes.\n");
        return;
    }
    // The scan ends at the terminator or at the first id above it, so a stray large id cannot
    // write past the index; rows after such an id stay unindexed.
    for (const optionEntry *row = rows; row->id != terminator && row->id <= terminator; row++)
        rowIndex[row->id] = row;

    shTab->first = keywordRows;
    shTab->terminatorId = static_cast<uint16_t>(terminator);
    for (const optSharedOptionTableEntry_t *k = keywordRows;
         k->id != terminator && k->id <= terminator; k++)
        shTab->byId[k->id] = k; // a later row of the same id replaces an earlier one

    // Writes into the derived object's fields while the base is still being constructed. That
    // works because clientOptions names optionValues as its first base, so those fields already
    // exist and are zeroed.
    setDefaults(1);
    platformMask = OPT_THIS_PLATFORM;
    constructed = 1;
}

optionObject::~optionObject() {
    if (rowIndex != nullptr && optTable != nullptr) {
        // The optionValues base is destroyed after this one, so the fields can still be reached
        // here. The table must end in a row with the terminator id, since nothing else stops the
        // loop.
        for (const optionEntry *row = optTable; row->id != terminatorId; row++) {
            if (row->type != optTypeHeapString)
                continue;
            char **slot = static_cast<char **>(GetFieldAddress(row));
            if (slot != nullptr && *slot != nullptr) {
                // The slot is cleared after the free, so a second row that shares the field finds
                // nothing to free again.
                VUD_FREE(*slot);
                *slot = nullptr;
            }
        }
    }
    if (rowIndex != nullptr)
        VUD_FREE(rowIndex);
    if (shTab != nullptr)
        VUD_FREE(shTab);
    rowIndex = nullptr;
    shTab = nullptr;
}

void *optionObject::GetFieldAddress(const optionEntry *row) const {
    if (row == nullptr || row->valueField == OPT_NO_FIELD || valueBase == nullptr)
        return nullptr;
    // valueField is a byte offset, which is why valueBase is a char pointer.
    return valueBase + row->valueField;
}

void optionObject::setDefaults(int all) {
    if (optTable == nullptr)
        return;
    for (const optionEntry *row = optTable; row->id != terminatorId; row++) {
        // Such a row keeps what its field holds, even in a full reset.
        if (row->modifier == optModNoDefault)
            continue;
        if (row->prescan == 1 && all != 1)
            continue;
        // Depends on the order of the type constants: a type placed after optTypeEnum gets no
        // default here and its field is left alone.
        if (row->type > optTypeEnum)
            continue;
        void *field = GetFieldAddress(row);
        if (field == nullptr)
            continue;
        setRowDefault(row, field);
    }
}

void optionObject::setRowDefault(const optionEntry *row, void *field) {
    switch (row->type) {
    case optTypeText: {
        char *text = static_cast<char *>(field);
        text[0] = '\0';
        // size counts the terminator, so a field of size 8 takes at most 7 characters. strncpy
        // adds no terminator when it cuts the text, hence the explicit one.
        if (row->defaultString != nullptr && row->size > 0) {
            strncpy(text, row->defaultString, static_cast<size_t>(row->size) - 1);
            text[row->size - 1] = '\0';
        }
        break;
    }
    case optTypeDate:
        memset(field, 0, sizeof(nfDate));
        break;
    case optTypeBlock:
        memset(field, 0, static_cast<size_t>(row->size));
        break;
    case optTypeHeapString: // the string is not freed here
        *static_cast<char **>(field) = nullptr;
        break;
    case optTypeWord:
        *static_cast<uint32_t *>(field) = 0;
        break;
    default:
        // Types without a case of their own take their default from defaultNumber.
        optStoreNumber(row, field, optGet64(row->defaultNumber));
        break;
    }
}

// A missing keyword table gives the same answer as an unknown keyword, so callers need only one
// test.
int optionObject::optGetOptionId(const char *keyword) const {
    if (shTab == nullptr)
        return OPT_LAST_ID;
    return shTab->optSTStringToId(keyword);
}

const optionEntry *optionObject::optGetOptEntry(uint16_t id) const {
    // The range test comes before the subscript. An id in range can still give null, when the
    // table has no row for it.
    if (rowIndex == nullptr || id >= OPT_ID_SLOTS)
        return nullptr;
    return rowIndex[id];
}

const char *optionObject::optGetOptionInfo(uint16_t id, optionType_e *type, void **value) {
    const char *keyword = nullptr;
    // The terminator row also ends the search, so an unknown id yields that row's keyword and not
    // null.
    for (const optSharedOptionTableEntry_t *k = sharedRows; k != nullptr; k++) {
        if (k->id == id || k->id == static_cast<uint16_t>(terminatorId)) {
            keyword = k->keyword;
            break;
        }
    }
    // Without a row the type falls back to optTypeI32 and the value address is null, so the
    // address, not the type, tells whether there is a value to read.
    const optionEntry *row = optGetOptEntry(id);
    if (type != nullptr)
        *type = row != nullptr ? static_cast<optionType_e>(row->type) : optTypeI32;
    if (value != nullptr)
        *value = GetFieldAddress(row);
    return keyword;
}

int optionObject::optGetValidMode(uint32_t *mode) const {
    if (mode != nullptr)
        *mode = validMode;
    return 0;
}

int optionObject::optSetValidMode(uint32_t mode) {
    // At least one of the low six bits must be set: 0x04 is accepted, while 0x40 is refused and
    // leaves the mode unchanged.
    if (mode != OPT_MODE_ANY && (mode & 0x3F) == 0)
        return OPT_RC_BAD_ARG;
    validMode = mode;
    return 0;
}

const char *optionObject::optGetFullOptName(const char *keyword) const {
    // The first row that accepts the word wins, so table order decides between overlapping
    // abbreviations. A null keyword matches no row and ends at the terminator.
    const optSharedOptionTableEntry_t *k = sharedRows;
    for (; k->id != static_cast<uint16_t>(terminatorId); k++)
        if (keyword != nullptr && Abbrev(keyword, k->keyword, k->minAbbrev))
            return k->keyword;
    return k->keyword;
}

// Copies value with the blanks at both ends removed; null without memory.
static char *trimmedCopy(const char *value) {
    // value must not be null. For "  a b  " the start moves to the a, the length drops from 5 to
    // 3, and 4 bytes are allocated; the blank in the middle stays. The caller frees the copy.
    while (IsSpace(*value))
        value++;
    size_t n = strlen(value);
    while (n > 0 && IsSpace(value[n - 1]))
        n--;
    char *copy = static_cast<char *>(VUD_MALLOC(static_cast<unsigned>(n + 1)));
    if (copy == nullptr)
        return nullptr;
    memcpy(copy, value, n);
    copy[n] = '\0';
    return copy;
}

int optionObject::optValidateOption2(const char *value, char *keyword, int line, int apply,
                                     uint16_t source, int16_t id) {
    // A keyword id without an option row means that the two tables disagree, so this is reported
    // as an internal error and not as a bad statement.
    const optionEntry *row = id >= 0 ? optGetOptEntry(static_cast<uint16_t>(id)) : nullptr;
    if (row == nullptr) {
        nlprintf(MSG_INTERNAL_ERROR, trSrcFile, static_cast<unsigned>(__LINE__),
                 "Mismatch between options arrays");
        return OPT_RC_INVALID;
    }
    // An option for another platform, or below for another client, is passed over as a success. OK
    // from this method therefore does not prove that a value was stored.
    if (row->platformMask != OPT_ALL_PLATFORMS && (row->platformMask & platformMask) == 0)
        return OPT_RC_OK;
    // A wrong source has its own code, so that optValidateOption can name the keyword and line in
    // a message. This test precedes the client test, so the message also appears for options of
    // other clients.
    if (row->sourceMask != OPT_ANY_SOURCE && (row->sourceMask & validMode) == 0)
        return OPT_RC_NOT_IN_MODE;
    if (row->clientMask != OPT_ALL_CLIENTS && (row->clientMask & clientMask) == 0)
        return OPT_RC_OK;

    bool empty = true;
    for (const char *p = value; p != nullptr && *p != '\0'; p++)
        if (!IsSpace(*p)) {
            empty = false;
            break;
        }
    // Only flags and options without a value may come with a blank one.
    if (empty && row->parseKind != optParseFlag && row->parseKind != optParseNoValue)
        return OPT_RC_INVALID;

    // Stays null for a blank value, so the callbacks of those two kinds must accept null.
    char *copy = nullptr;
    if (!empty) {
        copy = trimmedCopy(value);
        if (copy == nullptr)
            return OPT_RC_NO_MEMORY;
    }
    // The work buffer: the keyword on entry, and room for any token of the value.
    size_t valueLen = copy != nullptr ? strlen(copy) : 0;
    // Never below 1280 bytes: a value of 10 characters gets 1280, one of 2000 gets 2002.
    size_t workSize = valueLen + 2 > OPT_TOKEN_SIZE ? valueLen + 2 : OPT_TOKEN_SIZE;
    char *work = static_cast<char *>(VUD_MALLOC(static_cast<unsigned>(workSize)));
    if (work == nullptr) {
        if (copy != nullptr)
            VUD_FREE(copy);
        return OPT_RC_NO_MEMORY;
    }
    work[0] = '\0';
    if (keyword != nullptr) {
        strncpy(work, keyword, workSize - 1);
        work[workSize - 1] = '\0';
    }
    TRACE(TR_CONFIG, "optValidateOption2: option %d '%s' value '%s' apply %d source %u.\n", id,
          work, optShowValue(static_cast<uint16_t>(id), copy != nullptr ? copy : ""), apply,
          source);
    optCallback_t callback = row->callback != nullptr ? row->callback : optGeneralCallback;
    // The callback checks the value and, depending on apply, stores it. Both buffers are freed
    // right after it returns, so it must copy anything it wants to keep.
    int rc = callback(this, copy, work, line, row, apply, source);
    VUD_FREE(work);
    if (copy != nullptr)
        VUD_FREE(copy);
    return rc;
}

int optionObject::ValidateOption(const char *value, char *keyword, int apply) {
    char upper[OPT_TOKEN_SIZE];
    upper[0] = '\0';
    if (keyword != nullptr) {
        strncpy(upper, keyword, sizeof upper - 1);
        upper[sizeof upper - 1] = '\0';
    }
    StrUpper7Bit(upper);
    int id = optGetOptionId(upper);
    // A command parameter comes back as a negated id and is accepted here, whereas
    // optValidateOption refuses it. This path also records no source bits and triggers none of the
    // follow-up actions there.
    if (id < 0)
        id = -id;
    return optValidateOption2(value, upper, 0, apply, OPT_SRC_INITIAL, static_cast<int16_t>(id));
}

// ---- clientOptions -------------------------------------------------------------------

clientOptions::clientOptions(cliType_t type, const optionEntry *rows, int16_t terminator,
                             const optSharedOptionTableEntry_t *keywordRows)
    : optionValues(),
      optionObject(rows, terminator, keywordRows, static_cast<optionValues *>(this)) {
    if (constructed != 1)
        return;
    // The base has already set the flag for its own half. It is withdrawn until the steps below
    // succeed, so that 1 means the whole object is usable.
    constructed = 0;
    // Has to precede the defaults, some of which depend on the client type set here.
    if (initializeControlInfo(type) != 0)
        return;
    if (optSetOptionDefaults(1) != 0)
        return;
    constructed = 1;
}

clientOptions::~clientOptions() {
    // Runs while both bases are still intact; the base destructor afterwards frees the heap
    // strings still set and the indexes.
    optFreeOptions(this);
    if (sourceTable != nullptr)
        VUD_FREE(sourceTable);
    sourceTable = nullptr;
}

int clientOptions::optSetClientType(cliType_t type) {
    // Stored even when the switch refuses the type.
    clientType = static_cast<uint32_t>(type);
    switch (type) {
    case ctCLBackup:
        clientMask = OPT_CLIENT_CLBACKUP;
        return 0;
    case ctCLAdmin:
        clientMask = OPT_CLIENT_CLADMIN;
        return 0;
    case ctGUIBackup:
        clientMask = OPT_CLIENT_GUIBACKUP;
        return 0;
    case ctODBCDriver:
        clientMask = OPT_CLIENT_ODBCDRIVER;
        return 0;
    case ctCLAPI:
        clientMask = OPT_CLIENT_CLAPI;
        return 0;
    case ctCLSpaceMGT:
        clientMask = OPT_CLIENT_CLSPACEMGT;
        return 0;
    case ctDICAD:
        clientMask = OPT_CLIENT_DICAD;
        return 0;
    case ctDIWebClien:
        clientMask = OPT_CLIENT_DIWEBCLIEN;
        return 0;
    case ctDIJavaGUI:
        clientMask = OPT_CLIENT_DIJAVAGUI;
        return 0;
    default:
        // With an empty mask, only rows open to all clients pass the client test.
        clientMask = 0;
        return OPT_RC_BAD_ARG;
    }
}

int clientOptions::optGetClientType(cliType_t *type) const {
    if (type != nullptr)
        *type = static_cast<cliType_t>(clientType);
    return 0;
}

int clientOptions::initializeControlInfo(cliType_t type) {
    int rc = optSetClientType(type);
    if (rc != 0)
        return rc;
    validMode = OPT_MODE_USER_FILE;
    curSource = OPT_SRC_INITIAL;
    clusterFlag = 0;
    localFSFlag = 0;
    refreshLocal = 0;
    // The method can run again on the same object, so an earlier table is released first.
    if (sourceTable != nullptr)
        VUD_FREE(sourceTable);
    // A zero entry means that no source has set the option yet.
    sourceTable = static_cast<uint16_t *>(VUD_CALLOC(OPT_ID_SLOTS, sizeof(uint16_t)));
    return sourceTable != nullptr ? 0 : OPT_RC_NO_MEMORY;
}

int clientOptions::optSetOptionDefaults(int all) {
    delete_InclExclObject(inclExcl);
    // Cleared at once, so that no dangling pointer remains while the new object is still to be
    // made at the end.
    inclExcl = nullptr;
    // A node name given on the command line wins over both files: the reset
    // to table defaults must not take it away.
    char keptNodename[sizeof nodename];
    memcpy(keptNodename, nodename, sizeof nodename);
    setDefaults(all);
    if (preparsedNodename)
        memcpy(nodename, keptNodename, sizeof nodename);
    // These values come after setDefaults because they replace what the table wrote into the same
    // fields.
    if (all == 1) {
        char repos[256];
        getDefaultLangRepos(repos, sizeof repos, nullptr);
        strncpy(language, repos, sizeof language - 1);
        language[sizeof language - 1] = '\0';
        clusterdisksonly = fsubClusterDisksOnly();
        errorLogRetMode = 'D';
        schedLogRetMode = 'D';
    }
    optFreeDomainList(domainList);
    optFreeDomainList(domainRemoveList);
    optFreeDomainList(domainImageList);
    optFreeDomainList(domainNasList);
    optFreeDomainList(domainSnapshotList);
    // The marker points at an entry of a domain list, so it cannot outlive the lists freed above.
    domainMarker = nullptr;
    domainKeywords = 0;
    selAllLocal = selAllNfs = selAllAutoNfs = selAllLofs = selAllAutoLofs = 0;
    txnByteLimitUnit = 1;
    imageGapSizeUnit = 1;
    imageGapSizeSet = 0;
    fsIdleWaitUnit = 4;    // seconds
    fsIdleWaitMin = 50;    // milliseconds
    fsIdleWaitMinUnit = 5; // milliseconds
    fsIdleWaitMinSet = 1;
    virtualNodeSet = 0;
    if (clientType == ctCLSpaceMGT)
        passwordaccess = 1; // GENERATE
    // Unless the command line gave a node name, the field ends up empty whatever the table default
    // is.
    if (!preparsedNodename)
        nodename[0] = '\0';
    if (clientType == ctCLAPI) {
        encryptkey = 3;
        enablededupcache = 0;
    }
    lanfreecommmethod = 1; // TCP/IP
    inclExcl = new_InclExclObject();
    // A failure is reported only after the other defaults are in place, so just the
    // include/exclude object is missing.
    return inclExcl != nullptr ? 0 : OPT_RC_NO_MEMORY;
}

int clientOptions::addError(const optError *err) {
    if (err == nullptr)
        return OPT_RC_BAD_ARG;
    optErrorListEntry *entry =
        static_cast<optErrorListEntry *>(VUD_MALLOC(sizeof(optErrorListEntry)));
    if (entry == nullptr)
        return OPT_RC_NO_MEMORY;
    entry->next = nullptr;
    // Copies the whole record, operation pointers included; the caller still owns err and may
    // reset or destroy it.
    memcpy(&entry->err, err, sizeof *err);
    // Follows the address of each link instead of the entry, so an empty list needs no special
    // case. Errors stay in the order in which they were added.
    optErrorListEntry **tail = &errorList;
    while (*tail != nullptr)
        tail = &(*tail)->next;
    *tail = entry;
    return 0;
}

// On a return of 0 nothing is written to out, so callers must preset it.
int clientOptions::optGetSourceEntry(uint16_t id, uint16_t *out) const {
    if (sourceTable == nullptr || id > OPT_LAST_ID - 1)
        return 0;
    if (out != nullptr)
        *out = sourceTable[id];
    return 1;
}

int clientOptions::optIsOptServerForced(uint16_t id, int32_t *forced) const {
    if (id == OPT_LAST_ID)
        return OPT_RC_INVALID;
    // Starts at 0 so that an absent source table reads as not forced.
    uint16_t bits = 0;
    optGetSourceEntry(id, &bits);
    if (forced != nullptr)
        *forced = (bits & OPT_SRC_SRVFORCE) != 0 ? 1 : 0;
    return 0;
}

// The display unit of a size value from its last character: G 3, M 2, else 1.
static int32_t sizeUnit(const char *value) {
    // Only the last character that is not blank counts: "25M " gives 2, "10g" gives 3 and "500"
    // gives 1. A null or blank value also gives 1.
    size_t n = value != nullptr ? strlen(value) : 0;
    while (n > 0 && IsSpace(value[n - 1]))
        n--;
    if (n == 0)
        return 1;
    char c = value[n - 1];
    if (c == 'G' || c == 'g')
        return 3;
    if (c == 'M' || c == 'm')
        return 2;
    return 1;
}

int clientOptions::optValidateOption(const char *value, char *keyword, int line, int apply,
                                     uint16_t source) {
    if (keyword == nullptr || keyword[0] == '\0')
        return OPT_RC_INVALID;
    // The start-up code is recorded as a file source, so the source table shows such a value as
    // coming from a file.
    if (source == OPT_SRC_INITIAL)
        source = OPT_SRC_FILE;

    // Works on a copy, so the caller's keyword keeps its case. A keyword longer than 1279
    // characters is cut.
    char upper[OPT_TOKEN_SIZE];
    strncpy(upper, keyword, sizeof upper - 1);
    upper[sizeof upper - 1] = '\0';
    StrUpper7Bit(upper);
    int id = optGetOptionId(upper);
    if (id < 0)
        return OPT_RC_INVALID; // a command parameter

    // Values that an earlier, stronger source fixed.
    if (id == OPT_ID_NODENAME && preparsedNodename && clientType != ctCLAPI)
        return OPT_RC_OK;
    // The first options file name stays; a later statement is accepted but changes nothing.
    if (id == OPT_ID_OPTFILE && optfile[0] != '\0')
        return OPT_RC_OK;
    if (id == OPT_ID_SERVERNAME && preparsedServerName)
        return OPT_RC_OK;
    if (id == OPT_ID_CLUSTERNODE && preparsedClusterNode)
        return OPT_RC_OK;
    // Where LAN-free is not supported the statement is ignored, not rejected.
    if (id == OPT_ID_ENABLELANFREE && !psSupportsLanFree())
        return OPT_RC_OK;
    // Unknown keywords must leave before id is used as a subscript of sourceTable.
    if (id == OPT_LAST_ID)
        return OPT_RC_INVALID;

    // A backup client whose application set COMPRESSION keeps it against a file.
    if (id == OPT_ID_COMPRESSION && clientType == ctCLBackup && sourceTable != nullptr &&
        (sourceTable[id] & OPT_SRC_APPL) != 0 && source == OPT_SRC_FILE)
        apply = 0;

    int rc = optValidateOption2(value, upper, line, apply, source, static_cast<int16_t>(id));
    // The message is the only sign of a misplaced option, because the caller is told OK.
    if (rc == OPT_RC_NOT_IN_MODE) {
        nlprintf(MSG_NOT_IN_THIS_FILE, upper, userOptFile, line);
        return OPT_RC_OK;
    }
    // A call that only checks ends here, without a source bit or any follow-up action.
    if (rc != OPT_RC_OK || apply != 1)
        return rc;
    // Bits accumulate and are not replaced: once the server has forced an option, a later file
    // value does not remove that mark, which optIsOptServerForced looks for.
    if (sourceTable != nullptr)
        sourceTable[id] |= source;

    // Must follow the callback, because it overrides what the statement has just stored: with a
    // virtual node in effect the password is prompted for and an encryption key is not saved.
    if (virtualNodeSet) {
        if (id == OPT_ID_PASSWORDACCESS) {
            passwordaccess = 0; // PROMPT
            return rc;
        }
        if (id == OPT_ID_ENCRYPTKEY) {
            if (encryptkey == 1) // SAVE
                encryptkey = 0;
            return rc;
        }
    }

    // These actions read the fields that the callback has just filled, so they cannot move ahead
    // of the validation.
    switch (id) {
    case OPT_ID_ERRORPROG:
        trSetErrorProg(errorprog);
        break;
    case OPT_ID_AUDITLOGNAME:
        preparsedAudLogName = 1;
        break;
    case OPT_ID_SCHEDLOGNAME:
        preparsedSchLogName = 1;
        break;
    case OPT_ID_TRACEMAX:
        // Zero is not passed on, so the trace keeps the limit it has.
        if (tracemax != 0)
            trSetMaxTraceSize(tracemax);
        break;
    case OPT_ID_TRACESEGSIZE:
        if (tracesegsize != 0)
            trSetMaxTraceSegSize(tracesegsize);
        break;
    case OPT_ID_TXNBYTELIMIT:
        // Taken from the text as given, since the unit letter is no part of the stored number.
        txnByteLimitUnit = sizeUnit(value);
        break;
    case OPT_ID_SNAPSHOTCACHESIZE:
    case OPT_ID_SNAPSHOTCACHELOCATION:
    case OPT_ID_SNAPSHOTFSIDLERETRIES:
        if (!psSupportsSnapshot())
            rc = OPT_RC_INVALID;
        break;
    case OPT_ID_IMAGEGAPSIZE:
        if (psSupportsImage() != 1) {
            rc = OPT_RC_INVALID;
        } else {
            imageGapSizeSet = 1;
            imageGapSizeUnit = sizeUnit(value);
        }
        break;
    default:
        break;
    }
    return rc;
}

int clientOptions::optValidateOptionStr(const char *statement, int apply, uint16_t source) {
    if (statement == nullptr)
        return OPT_RC_INVALID;
    char keyword[OPT_TOKEN_SIZE];
    char *cursor = const_cast<char *>(statement);
    // GetToken moves the cursor past the keyword, and the rest is the value: "COMPRESSION YES"
    // leaves YES. Blanks around the value are removed later by trimmedCopy.
    GetToken(&cursor, keyword, sizeof keyword);
    return optValidateOption(cursor, keyword, 0, apply, source);
}

int clientOptions::optValidateOptionCL(const char *value, char *keyword, int line, int apply,
                                       uint16_t source) {
    uint32_t saved = validMode;
    // Lifts only the test of the source. clientMask stays, so an option of another client kind is
    // still passed over.
    validMode = OPT_MODE_ANY;
    int rc = optValidateOption(value, keyword, line, apply, source);
    validMode = saved;
    return rc;
}

int clientOptions::optValidateAnyOptionStr(const char *statement, int apply, uint16_t source) {
    uint32_t savedMask = clientMask;
    uint32_t savedMode = validMode;
    // Changes the mask but not clientType, so the checks in optValidateOption that ask for a
    // particular client still see the real one.
    optSetClientTypeAny();
    validMode = OPT_MODE_ANY;
    int rc = optValidateOptionStr(statement, apply, source);
    clientMask = savedMask;
    validMode = savedMode;
    return rc;
}

int clientOptions::optValidateAnyOptionStr(const wchar_t *statement, int apply, uint16_t source) {
    char *text = StrDup(static_cast<char *>(nullptr), statement);
    // Null has two causes here, a null statement or no memory, and the statement itself tells them
    // apart.
    if (text == nullptr)
        return statement == nullptr ? OPT_RC_INVALID : OPT_RC_NO_MEMORY;
    int rc = optValidateAnyOptionStr(text, apply, source);
    VUD_FREE(text);
    return rc;
}
