// First versions of the option-specific acceptors (see option_callbacks.h).
#include "options/option_callbacks.h"

#include <cerrno>
#include <cstring>

#include "foundation/guarded_memory.h"
#include "foundation/strings.h"
#include "foundation/tokens.h"
#include "messages/trace.h"
#include "options/option_object.h"

static const char trSrcFile[] = __FILE_NAME__;

namespace {

clientOptions *asClient(optionObject *object) {
    return static_cast<clientOptions *>(object);
}

// Runs the generic parser on the row as if it named the parse kind that fits
// its type: a word of its keyword list, yes/no for a boolean, a number within
// the row's bounds (when it has any), a text as typed.
int acceptGeneric(optionObject *object, char *value, char *keyword, int line,
                  const optionEntry *row, int apply, uint16_t source) {
    optionEntry as = *row;
    uint64_t mn = optGet64(row->minValue), mx = optGet64(row->maxValue);
    if (row->keywordList != nullptr) {
        as.parseKind = optParseKeyword;
    } else {
        switch (row->type) {
        case optTypeBool:
            as.parseKind = optParseYesNo;
            as.minValue = opt64(1);
            as.maxValue = opt64(0);
            break;
        case optTypeText:
        case optTypeHeapString:
            as.parseKind = optParseText;
            as.minValue = opt64(0);
            if (mx == 0 || (row->size > 0 && mx > static_cast<uint64_t>(row->size) - 1))
                as.maxValue = opt64(row->size > 0 ? row->size - 1 : MAX_QUOTED_TOKEN);
            break;
        case optTypeI16:
        case optTypeU16:
        case optTypeI32:
        case optTypeU32:
        case optTypeU64:
        case optTypeEnum:
            if (row->type == optTypeEnum)
                as.type = optTypeI32;
            if (mn < mx) {
                as.parseKind = optParseRange;
            } else {
                as.parseKind = optParseInteger;
                if (as.modifier != optModKilobytes)
                    as.modifier = optModPlain;
            }
            break;
        default:
            return OPT_RC_INVALID;
        }
    }
    return optGeneralCallback(object, value, keyword, line, &as, apply, source);
}

// Takes the next quoted token of *cursor into out (MAX_QUOTED_TOKEN + 1
// bytes); 402 when it cannot be read.
int nextName(char **cursor, char *out) {
    return GetQuotedToken(cursor, out) == 0 ? OPT_RC_OK : OPT_RC_TOKEN;
}

// Appends a copy of text to the end of a list; 102 without memory.
int appendToList(DomainEntryList *&head, const char *text) {
    DomainEntryList *entry = static_cast<DomainEntryList *>(VUD_MALLOC(sizeof(DomainEntryList)));
    if (entry == nullptr)
        return OPT_RC_NO_MEMORY;
    entry->next = nullptr;
    entry->name = StrDup(text);
    if (entry->name == nullptr) {
        VUD_FREE(entry);
        return OPT_RC_NO_MEMORY;
    }
    DomainEntryList **tail = &head;
    while (*tail != nullptr)
        tail = &(*tail)->next;
    *tail = entry;
    return OPT_RC_OK;
}

// Hands every name of a list value (commas outside quotes separate names
// as blanks do) to add, while applying; a name longer than 1024 characters
// is refused.
template <typename Add> int forEachName(char *value, int apply, Add add) {
    if (value == nullptr || value[0] == '\0')
        return OPT_RC_BAD_ARG;
    replaceNonQuotedCommas(value);
    char *cursor = value;
    char name[MAX_QUOTED_TOKEN + 1];
    for (;;) {
        int rc = nextName(&cursor, name);
        if (rc != OPT_RC_OK)
            return rc;
        if (name[0] == '\0')
            return OPT_RC_OK;
        if (strlen(name) > 1024)
            return OPT_RC_INVALID;
        if (apply == 1) {
            rc = add(name);
            if (rc != OPT_RC_OK)
                return rc;
        }
    }
}

int addNames(DomainEntryList *&list, char *value, int apply) {
    return forEachName(value, apply,
                       [&list](const char *name) { return appendToList(list, name); });
}

// A node name: printable, without "*" or "#".
bool nodeNameCharsOk(const char *name) {
    for (const char *p = name; *p != '\0'; p++)
        if (!IsPrint(*p) || *p == '*' || *p == '#')
            return false;
    return true;
}

// Reads a node name into out (upper case); 0, 400, 402 or 407.
int readNodeName(char *value, char *out) {
    char *cursor = value;
    if (nextName(&cursor, out) != OPT_RC_OK)
        return OPT_RC_TOKEN;
    size_t n = strlen(out);
    if (n == 0 || n > 64)
        return OPT_RC_INVALID;
    StrUpper7Bit(out);
    return nodeNameCharsOk(out) ? OPT_RC_OK : 407;
}

void storeFixedText(optionObject *object, const optionEntry *row, const char *name) {
    char *field = static_cast<char *>(object->GetFieldAddress(row));
    if (field == nullptr)
        return;
    strncpy(field, name, static_cast<size_t>(row->size) - 1);
    field[row->size - 1] = '\0';
}

int readCNumber(const char *token, long long *out) {
    if (token[0] == '\0')
        return OPT_RC_INVALID;
    char *end = nullptr;
    errno = 0;
    long long v = StrToLL(token, &end, 0);
    if (errno != 0 || end == token || *end != '\0')
        return OPT_RC_INVALID;
    *out = v;
    return OPT_RC_OK;
}

} // namespace

// ---- Communication ------------------------------------------------------------------

int optCommCallback(optionObject *object, char *value, char * /*keyword*/, int /*line*/,
                    const optionEntry *row, int apply, uint16_t /*source*/) {
    char token[MAX_QUOTED_TOKEN + 1];
    char *cursor = value;
    GetToken(&cursor, token, sizeof token);
    void *field = object->GetFieldAddress(row);

    if (row->id == 144 || row->id == 526) { // COMMMETHOD, LANFREECOMMMETHOD
        StrUpper7Bit(token);
        const optCommMethodEntry *table =
            row->id == 144 ? optCommMethodTable : optLanFreeCommMethodTable;
        for (const optCommMethodEntry *m = table; m->index != OPT_COMM_END_INDEX; m++) {
            if (!Abbrev(token, m->keyword, static_cast<int>(m->minAbbrev)))
                continue;
            if ((m->platformMask & object->platformMask) == 0)
                return OPT_RC_INVALID;
            if (apply == 1 && field != nullptr)
                *static_cast<int32_t *>(field) = static_cast<int32_t>(m->method);
            return OPT_RC_OK;
        }
        return OPT_RC_INVALID;
    }

    if (row->id == 362 || row->id == 369) { // TCPBUFFSIZE, TCPWINDOWSIZE in kilobytes
        if (token[0] == '-' || token[0] == '\0')
            return OPT_RC_INVALID;
        char *end = nullptr;
        errno = 0;
        unsigned long long kb = StrToUll(token, &end, 0);
        if (errno != 0 || end == token || *end != '\0')
            return OPT_RC_INVALID;
        uint64_t bytes;
        if (row->id == 362) {
            if (kb < 1 || kb > 512)
                return OPT_RC_INVALID;
            bytes = kb == 512 ? 524287 : kb * 1024;
        } else {
            uint64_t lo = row->minValue.low, hi = row->maxValue.low;
            uint64_t allowed = kb < lo ? lo : kb > hi ? hi : kb;
            if (allowed != kb)
                TRACE(TR_CONFIG, "TCPWINDOWSIZE %llu KB is held at %llu KB.\n", kb,
                      static_cast<unsigned long long>(allowed));
            bytes = allowed * 1024;
        }
        if (apply == 1 && field != nullptr)
            *static_cast<uint32_t *>(field) = static_cast<uint32_t>(bytes);
        return OPT_RC_OK;
    }
    return OPT_RC_OK;
}

// ---- Formats, logs, language ----------------------------------------------------------

int optNLSCallback(optionObject *object, char *value, char * /*keyword*/, int /*line*/,
                   const optionEntry *row, int apply, uint16_t /*source*/) {
    char token[MAX_QUOTED_TOKEN + 1];
    char *cursor = value;
    GetToken(&cursor, token, sizeof token);
    long long v = 0;
    if (readCNumber(token, &v) != OPT_RC_OK)
        return OPT_RC_INVALID;
    bool ok;
    if (row->id == 277) // NUMBERFORMAT
        ok = v >= 1 && v <= 6;
    else if (row->id == 372) // TIMEFORMAT
        ok = v >= 0 && v <= 5;
    else // DATEFORMAT
        ok = (v >= 0 && v <= 5) || v == 7;
    if (!ok)
        return OPT_RC_INVALID;
    void *field = object->GetFieldAddress(row);
    if (apply == 1 && field != nullptr)
        *static_cast<int32_t *>(field) = static_cast<int32_t>(v);
    return OPT_RC_OK;
}

int optErrorLogNameCallback(optionObject *object, char *value, char * /*keyword*/, int /*line*/,
                            const optionEntry *row, int apply, uint16_t /*source*/) {
    char name[MAX_QUOTED_TOKEN + 1];
    char *cursor = value;
    if (nextName(&cursor, name) != OPT_RC_OK)
        return OPT_RC_TOKEN;
    if (name[0] == '\0')
        return OPT_RC_OK; // nothing changes
    if (apply != 1)
        return OPT_RC_OK;
    clientOptions *opts = asClient(object);
    storeFixedText(object, row, name);
    const char *slash = strrchr(name, '/');
    if (slash != nullptr) {
        size_t n = static_cast<size_t>(slash - name);
        if (n >= sizeof opts->errorLogDir)
            n = sizeof opts->errorLogDir - 1;
        memcpy(opts->errorLogDir, name, n);
        opts->errorLogDir[n] = '\0';
    }
    return OPT_RC_OK;
}

int optLogRetentionCallback(optionObject *object, char *value, char * /*keyword*/, int /*line*/,
                            const optionEntry *row, int apply, uint16_t /*source*/) {
    char *comma = strchr(value, ',');
    if (comma != nullptr)
        *comma = ' ';
    char *text = value;
    if (text[0] == '"' || text[0] == '\'') {
        text++;
        size_t n = strlen(text);
        if (n > 0)
            text[n - 1] = '\0';
    }
    char token[MAX_QUOTED_TOKEN + 1];
    char *cursor = text;
    GetToken(&cursor, token, sizeof token);
    uint16_t *days = static_cast<uint16_t *>(object->GetFieldAddress(row));
    clientOptions *opts = asClient(object);
    char *mode = row->id == 184 ? &opts->errorLogRetMode : &opts->schedLogRetMode;

    if (IsAlpha(token[0])) {
        StrUpper7Bit(token);
        if (token[0] != 'N')
            return OPT_RC_INVALID;
        if (apply == 1 && days != nullptr)
            *days = 10000;
        return OPT_RC_OK;
    }
    if (!IsDigit(token[0]))
        return OPT_RC_INVALID;
    char *end = nullptr;
    errno = 0;
    unsigned long long v = StrToUll(token, &end, 0);
    if (errno != 0 || *end != '\0' || v > 9999)
        return OPT_RC_INVALID;
    if (apply != 1)
        return OPT_RC_OK;
    if (days != nullptr)
        *days = static_cast<uint16_t>(v);
    GetToken(&cursor, token, sizeof token);
    if (token[0] == '\0' || StriCmp(token, "D") == 0)
        return OPT_RC_OK;
    if (StriCmp(token, "S") == 0) {
        *mode = 'S';
        return OPT_RC_OK;
    }
    return OPT_RC_INVALID;
}

int optLanguageCallback(optionObject *, char *, char *, int, const optionEntry *, int, uint16_t) {
    return OPT_RC_OK; // the language comes from the environment here
}

// ---- Node names ------------------------------------------------------------------------

int optMachineNameCallback(optionObject *object, char *value, char * /*keyword*/, int /*line*/,
                           const optionEntry *row, int apply, uint16_t /*source*/) {
    char name[MAX_QUOTED_TOKEN + 1];
    int rc = readNodeName(value, name);
    if (rc != OPT_RC_OK || apply != 1)
        return rc;
    clientOptions *opts = asClient(object);
    if (row->id == OPT_ID_NODENAME) {
        if (opts->virtualNodeSet)
            return OPT_RC_OK;
        opts->nodeNameSet = 1;
    }
    storeFixedText(object, row, name);
    return OPT_RC_OK;
}

int optVirtualNodeNameCallback(optionObject *object, char *value, char * /*keyword*/, int /*line*/,
                               const optionEntry *row, int apply, uint16_t /*source*/) {
    char name[MAX_QUOTED_TOKEN + 1];
    int rc = readNodeName(value, name);
    if (rc != OPT_RC_OK || apply != 1)
        return rc;
    clientOptions *opts = asClient(object);
    storeFixedText(object, row, name);
    strncpy(opts->nodename, name, sizeof opts->nodename - 1);
    opts->nodename[sizeof opts->nodename - 1] = '\0';
    opts->virtualNodeSet = 1;
    opts->nodeNameSet = 1;
    opts->passwordaccess = 0; // PROMPT
    if (opts->encryptkey == 1)
        opts->encryptkey = 0;
    return OPT_RC_OK;
}

int optAsNodeNameCallback(optionObject *object, char *value, char * /*keyword*/, int /*line*/,
                          const optionEntry *row, int apply, uint16_t /*source*/) {
    char name[MAX_QUOTED_TOKEN + 1];
    char *cursor = value;
    if (GetQuotedToken(&cursor, name) != 0)
        return RC_QUOTE_ERROR;
    size_t n = strlen(name);
    if (n == 0 || n > 64)
        return OPT_RC_INVALID;
    StrUpper7Bit(name);
    if (!nodeNameCharsOk(name))
        return 407;
    if (apply == 1)
        storeFixedText(object, row, name);
    return OPT_RC_OK;
}

// ---- Commands and texts ------------------------------------------------------------------

int optSchedCallback(optionObject *object, char *value, char *keyword, int line,
                     const optionEntry *row, int apply, uint16_t source) {
    clientOptions *opts = asClient(object);
    if (apply == 1) {
        if (row->id == 309 || row->id == 308)
            opts->preCmdWait = row->id == 309 ? 1 : 0;
        else
            opts->postCmdWait = row->id == 307 ? 1 : 0;
    }
    return acceptGeneric(object, value, keyword, line, row, apply, source);
}

int optSchedCmdExceptionCallback(optionObject *object, char *value, char * /*keyword*/,
                                 int /*line*/, const optionEntry * /*row*/, int apply,
                                 uint16_t /*source*/) {
    if (value == nullptr || value[0] == '\0')
        return OPT_RC_BAD_ARG;
    char text[MAX_QUOTED_TOKEN + 1];
    char *cursor = value;
    if (nextName(&cursor, text) != OPT_RC_OK)
        return OPT_RC_TOKEN;
    if (strlen(text) > 1024)
        return OPT_RC_INVALID;
    if (apply != 1)
        return OPT_RC_OK;
    return appendToList(asClient(object)->schedCmdExceptionList, text);
}

int optSnapshotCallback(optionObject *object, char *value, char *keyword, int line,
                        const optionEntry *row, int apply, uint16_t source) {
    return acceptGeneric(object, value, keyword, line, row, apply, source);
}

int optSnapshotFsIdleWaitCallback(optionObject *, char *, char *, int, const optionEntry *, int,
                                  uint16_t) {
    return OPT_RC_OK; // the option does not exist on this platform
}

int optMCCallback(optionObject *object, char *value, char * /*keyword*/, int /*line*/,
                  const optionEntry *row, int apply, uint16_t /*source*/) {
    char name[MAX_QUOTED_TOKEN + 1];
    char *cursor = value;
    GetToken(&cursor, name, sizeof name);
    StrUpper7Bit(name);
    overRideMC *mc = static_cast<overRideMC *>(object->GetFieldAddress(row));
    if (mc == nullptr || apply != 1)
        return OPT_RC_OK;
    char *copy = StrDup(name);
    if (copy == nullptr)
        return OPT_RC_NO_MEMORY;
    if (mc->mcName != nullptr)
        VUD_FREE(mc->mcName);
    mc->mcName = copy;
    mc->mcP = nullptr;
    return OPT_RC_OK;
}

int optMemEffCallback(optionObject *object, char *value, char *keyword, int line,
                      const optionEntry *row, int apply, uint16_t source) {
    int rc = acceptGeneric(object, value, keyword, line, row, apply, source);
    if (rc != OPT_RC_OK || apply != 1)
        return rc;
    clientOptions *opts = asClient(object);
    if (opts->memoryefficientbackup == 2) { // DISKCACHEMETHOD
        opts->memoryefficientbackup = 1;
        opts->diskCacheFlag = 1;
    } else {
        opts->diskCacheFlag = 0;
    }
    return OPT_RC_OK;
}

int optCADModeCallback(optionObject *object, char *value, char *keyword, int line,
                       const optionEntry *row, int apply, uint16_t source) {
    return acceptGeneric(object, value, keyword, line, row, apply, source);
}

int optRevokeAccessCallback(optionObject *object, char *value, char * /*keyword*/, int /*line*/,
                            const optionEntry *row, int apply, uint16_t /*source*/) {
    char token[MAX_QUOTED_TOKEN + 1];
    char *cursor = value;
    if (nextName(&cursor, token) != OPT_RC_OK)
        return OPT_RC_TOKEN;
    if (apply != 1)
        return OPT_RC_OK;
    StrUpper7Bit(token);
    uint16_t *field = static_cast<uint16_t *>(object->GetFieldAddress(row));
    if (strcmp(token, "NONE") == 0)
        *field = 0xFFFF;
    else if (strcmp(token, "ACCESS") == 0)
        *field = static_cast<uint16_t>(*field & ~1u);
    else
        return OPT_RC_INVALID;
    return OPT_RC_OK;
}

int optWebPortCallback(optionObject *object, char *value, char * /*keyword*/, int /*line*/,
                       const optionEntry *row, int apply, uint16_t /*source*/) {
    char *comma = strchr(value, ',');
    if (comma != nullptr)
        *comma = ' ';
    char *cursor = value;
    long long ports[2];
    for (long long &port : ports) {
        char token[MAX_QUOTED_TOKEN + 1];
        GetToken(&cursor, token, sizeof token);
        if (readCNumber(token, &port) != OPT_RC_OK)
            return OPT_RC_INVALID;
        if (port != 0 && (port < row->minValue.low || port > row->maxValue.low))
            return OPT_RC_INVALID;
    }
    int32_t *field = static_cast<int32_t *>(object->GetFieldAddress(row));
    if (apply == 1 && field != nullptr) {
        field[0] = static_cast<int32_t>(ports[0]);
        field[1] = static_cast<int32_t>(ports[1]);
    }
    return OPT_RC_OK;
}

int optUserGroupCallback(optionObject *object, char *value, char * /*keyword*/, int /*line*/,
                         const optionEntry *row, int apply, uint16_t /*source*/) {
    if (apply != 1 || value == nullptr || value[0] == '\0')
        return OPT_RC_OK;
    for (char *p = value; *p != '\0'; p++)
        if (*p == '\t')
            *p = ' ';
    char **field = static_cast<char **>(object->GetFieldAddress(row));
    if (field == nullptr)
        return OPT_RC_OK;
    char *text;
    if (*field == nullptr || (*field)[0] == '\0') {
        text = StrDup(" ");
        if (text != nullptr)
            text = StrApp(text, value);
        if (text != nullptr)
            text = StrApp(text, " ");
        if (text == nullptr) {
            TRACE(TR_CONFIG, "optUserGroupCallback: no memory for the names.\n");
            return OPT_RC_NO_MEMORY;
        }
        if (*field != nullptr)
            VUD_FREE(*field);
    } else {
        text = StrApp(*field, value);
        if (text != nullptr)
            text = StrApp(text, " ");
        if (text == nullptr) {
            TRACE(TR_CONFIG, "optUserGroupCallback: no memory to extend the names.\n");
            return OPT_RC_NO_MEMORY;
        }
    }
    *field = text;
    return OPT_RC_OK;
}

int optFlagCallback(optionObject *object, char *value, char *keyword, int line,
                    const optionEntry *row, int apply, uint16_t source) {
    if (value == nullptr || value[0] == '\0')
        return OPT_RC_BAD_ARG;
    if (row->id == 370) // TESTFLAGS: taken by the trace facility, nothing stored here
        return OPT_RC_OK;
    if (row->id == 371) // TFLAGS is kept in TRACEFLAGS
        row = asClient(object)->optGetOptEntry(375);
    return acceptGeneric(object, value, keyword, line, row, apply, source);
}

int optVMListCallback(optionObject *object, char *value, char *keyword, int line,
                      const optionEntry *row, int apply, uint16_t source) {
    return acceptGeneric(object, value, keyword, line, row, apply, source);
}

int optDPNodeCallback(optionObject *object, char *value, char * /*keyword*/, int /*line*/,
                      const optionEntry * /*row*/, int apply, uint16_t /*source*/) {
    if (apply != 1)
        return OPT_RC_OK;
    if (value == nullptr || value[0] == '\0')
        return OPT_RC_INVALID;
    char text[MAX_QUOTED_TOKEN + 1];
    char *cursor = value;
    if (nextName(&cursor, text) != OPT_RC_OK)
        return OPT_RC_TOKEN;
    if (text[0] == '\0' || strlen(text) > 1024)
        return OPT_RC_INVALID;
    return appendToList(asClient(object)->velqNodeList, text);
}

int optNWUserCallback(optionObject *, char *, char *, int, const optionEntry *, int, uint16_t) {
    return OPT_RC_OK;
}

int optNWWaitCallback(optionObject *, char *, char *, int, const optionEntry *, int, uint16_t) {
    return OPT_RC_OK;
}

// ---- File-system lists ---------------------------------------------------------------------

int optDomainCallback(optionObject *object, char *value, char * /*keyword*/, int /*line*/,
                      const optionEntry * /*row*/, int apply, uint16_t /*source*/) {
    clientOptions *opts = asClient(object);
    opts->defaultDomain = 0;
    // A name written with a leading "-" is to be removed from the domain.
    return forEachName(value, apply, [opts](const char *name) {
        return name[0] == '-' ? appendToList(opts->domainRemoveList, name + 1)
                              : appendToList(opts->domainList, name);
    });
}

int optImgDomainCallback(optionObject *object, char *value, char *, int, const optionEntry *,
                         int apply, uint16_t) {
    return addNames(asClient(object)->domainImageList, value, apply);
}

int optSnapDomainCallback(optionObject *object, char *value, char *, int, const optionEntry *,
                          int apply, uint16_t) {
    return addNames(asClient(object)->domainSnapshotList, value, apply);
}

int optNasDomainCallback(optionObject *object, char *value, char *, int, const optionEntry *,
                         int apply, uint16_t) {
    return addNames(asClient(object)->domainNasList, value, apply);
}

int optMountPointCallback(optionObject *object, char *value, char *, int, const optionEntry *,
                          int apply, uint16_t) {
    return addNames(asClient(object)->virtualMountPointList, value, apply);
}

int optAutomountCallback(optionObject *object, char *value, char *, int, const optionEntry *,
                         int apply, uint16_t) {
    return addNames(asClient(object)->automountList, value, apply);
}
