// The option-specific acceptors (see option_callbacks.h).  The file-system
// list options are in domain_callbacks.cpp.
#include "options/option_callbacks.h"

#include <cerrno>
#include <climits>
#include <cstring>

#include "foundation/dstring.h"
#include "foundation/guarded_memory.h"
#include "foundation/path_utils.h"
#include "foundation/strings.h"
#include "foundation/tokens.h"
#include "messages/display_formats.h"
#include "messages/messages.h"
#include "messages/trace.h"
#include "messages/trace_output.h"
#include "options/option_object.h"
#include "platform/platform_functions.h"
#include "platform/sockets.h"
#include "platform/system_info.h"

// Passed together with __LINE__ to the message and trace calls, so that their output can name the
// place in the source.
static const char trSrcFile[] = __FILE_NAME__;

// Messages.
constexpr unsigned MSG_TCPWINDOW_HELD = 11099;
constexpr unsigned MSG_ERRORLOG_NAME_BAD = 11340;
constexpr unsigned MSG_ERRORLOG_NAME_KEPT = 11341;
constexpr unsigned MSG_NAMES_NO_MEMORY = 21308;
constexpr unsigned MSG_NAMES_NO_MEMORY_EXTEND = 21309;

// Codes of the node-name checks.
constexpr int OPT_RC_BAD_NODE_CHAR = 407;
constexpr int OPT_RC_NODE_CONFLICT = 408;
// The trace facility's code for a trace file that is a symbolic link.
constexpr int OPT_RC_TRACE_SYMLINK = 959;

// Longest node name, SCHEDCMDEXCEPTION and VELQNODE text, MANAGEDSERVICES word.
constexpr size_t NODE_NAME_MAX = 64;
constexpr size_t LIST_TEXT_MAX = 1024;
constexpr size_t CAD_WORD_MAX = 255;

// ERRORLOGRETENTION N, and the largest number of days.
constexpr uint16_t RETAIN_FOR_EVER = 10000;
// One below RETAIN_FOR_EVER, so a day count can never be mistaken for the N setting; raising this
// limit means moving that marker too.
constexpr unsigned long long RETAIN_DAYS_MAX = 9999;

// Option ids the acceptors tell apart.
constexpr uint16_t ID_LANFREECOMMMETHOD = 526;
constexpr uint16_t ID_TCPBUFFSIZE = 362;
constexpr uint16_t ID_TCPWINDOWSIZE = 369;
constexpr uint16_t ID_DATEFORMAT = 161;
constexpr uint16_t ID_TIMEFORMAT = 372;
constexpr uint16_t ID_NUMBERFORMAT = 277;
constexpr uint16_t ID_SCHEDLOGRETENTION = 343;
constexpr uint16_t ID_POSTSCHEDULECMD = 307;
constexpr uint16_t ID_PRENSCHEDULECMD = 308;
constexpr uint16_t ID_PRESCHEDULECMD = 309;
constexpr uint16_t ID_PRESNAPSHOTCMD = 578;
constexpr uint16_t ID_POSTSNAPSHOTCMD = 579;
constexpr uint16_t ID_TESTFLAGS = 370;
constexpr uint16_t ID_TFLAGS = 371;
constexpr uint16_t ID_TRACEFILE = 374;
constexpr uint16_t ID_TRACEFLAGS = 375;

namespace {

// The cast is unchecked. An acceptor that uses it relies on being called with an object that
// really is a clientOptions.
clientOptions *asClient(optionObject *object) {
    return static_cast<clientOptions *>(object);
}

// The source is tested as a set of bits; either of the two server bits is enough.
bool fromServer(uint16_t source) {
    return (source & (OPT_SRC_SERVER | OPT_SRC_SRVFORCE)) != 0;
}

bool isQuote(char c) {
    return c == '"' || c == '\'';
}

// A value that begins with a quote loses that character and its last one.
char *dropOuterQuote(char *value) {
    // The value is edited in place and the result points into the caller's buffer, so it must not
    // be freed. Null and unquoted values come back unchanged.
    if (value == nullptr || !isQuote(value[0]))
        return value;
    value++;
    // Measured after the opening quote has been stepped over. A value that is a single quote gives
    // length 0, and without the test below n - 1 would wrap around and write outside the buffer.
    size_t n = strlen(value);
    if (n > 0)
        value[n - 1] = '\0';
    return value;
}

// Turns a two-part value into blank-delimited tokens in the caller's buffer: "30,S" becomes "30
// S". A second comma stays and remains part of the token around it.
void replaceFirstComma(char *value) {
    char *comma = value != nullptr ? strchr(value, ',') : nullptr;
    if (comma != nullptr)
        *comma = ' ';
}

// The next blank-delimited token of *cursor (at most MAX_QUOTED_TOKEN bytes).
void nextToken(char **cursor, char (&out)[MAX_QUOTED_TOKEN + 1]) {
    // Emptied first so that a null value reads as an empty token and not as leftover bytes; the
    // acceptors test token[0] to see that nothing was there.
    out[0] = '\0';
    if (*cursor != nullptr)
        GetToken(cursor, out, sizeof out);
}

// The next token that may be quoted: 0, or the code of GetQuotedToken
// (RC_QUOTE_ERROR, RC_TOKEN_TOO_LONG).
int nextQuoted(char **cursor, char (&out)[MAX_QUOTED_TOKEN + 1]) {
    // A null value counts as success with an empty text, so a caller that needs a text must check
    // for emptiness itself.
    out[0] = '\0';
    if (*cursor == nullptr)
        return 0;
    return GetQuotedToken(cursor, out);
}

// The same with the codes of most acceptors: 402 for an unclosed quote, 400
// for a token that does not fit.
int nextQuotedOpt(char **cursor, char (&out)[MAX_QUOTED_TOKEN + 1]) {
    int rc = nextQuoted(cursor, out);
    if (rc == RC_QUOTE_ERROR)
        return OPT_RC_TOKEN;
    return rc == 0 ? OPT_RC_OK : OPT_RC_INVALID;
}

// An unsigned number in C notation (decimal, 0x hexadecimal, leading-0
// octal) that is the whole token.
bool readUnsigned(const char *token, unsigned long long *out) {
    // Requiring a digit first refuses empty tokens, blanks and signs before the conversion sees
    // them; "-1" and "+5" both fail here.
    if (!IsDigit(token[0]))
        return false;
    char *end = nullptr;
    errno = 0;
    // Base 0 selects the notation by prefix: "0x10" gives 16 and "010" gives 8. In "08" the
    // conversion stops at the 8, which is not an octal digit, and the *end test refuses the token.
    unsigned long long v = StrToUll(token, &end, 0);
    // errno was cleared just before because the conversion does not clear it; a nonzero value now
    // means overflow. The *end test refuses trailing characters, as in "12k".
    if (errno != 0 || end == token || *end != '\0')
        return false;
    *out = v;
    return true;
}

// A signed number in C notation that is the whole token.
bool readSigned(const char *token, long long *out) {
    // The sign is skipped only for the digit check. The conversion below gets the whole token, so
    // the sign still counts.
    const char *digits = token[0] == '-' || token[0] == '+' ? token + 1 : token;
    if (!IsDigit(digits[0]))
        return false;
    char *end = nullptr;
    errno = 0;
    long long v = StrToLL(token, &end, 0);
    if (errno != 0 || end == token || *end != '\0')
        return false;
    *out = v;
    return true;
}

// A decimal number at the start of the token, as "%d" reads it; false when
// the token does not begin with one or it does not fit an int.
bool readLeadingInt(const char *token, int *out) {
    // Unlike readUnsigned this reads base 10 only and ignores what follows the number: "010" gives
    // 10 and "3abc" gives 3.
    const char *p = token;
    while (IsSpace(*p))
        p++;
    const char *digits = *p == '-' || *p == '+' ? p + 1 : p;
    if (!IsDigit(digits[0]))
        return false;
    errno = 0;
    long long v = StrToLL(p, nullptr, 10);
    // The value is read as a long long and compared with the int limits before it is narrowed, so
    // a number too large for an int is refused and not cut down.
    if (errno != 0 || v < INT_MIN || v > INT_MAX)
        return false;
    *out = static_cast<int>(v);
    return true;
}

// Copies text into the row's fixed text field; false (nothing written) when
// the row has no such field or the text does not fit.
bool storeText(optionObject *object, const optionEntry *row, const char *text) {
    char *field = static_cast<char *>(object->GetFieldAddress(row));
    size_t n = strlen(text);
    // The row's size includes the terminator: a size of 65 takes at most 64 characters. The size
    // is tested for being positive before the cast, since a negative one would become a huge
    // size_t.
    if (field == nullptr || row->type != optTypeText || row->size <= 0 ||
        n >= static_cast<size_t>(row->size))
        return false;
    memcpy(field, text, n + 1);
    return true;
}

// The same into a fixed buffer of the object.
template <size_t N> bool storeInto(char (&field)[N], const char *text) {
    // The bound comes from the array type itself, so this serves buffers that the current row does
    // not describe, such as nodename when a virtual node name is applied.
    size_t n = strlen(text);
    if (n >= N)
        return false;
    memcpy(field, text, n + 1);
    return true;
}

// Appends a copy of text at the end of a list; 102 without memory.
int appendToList(DomainEntryList *&head, const char *text) {
    // The list owns both the entry and its name. Both are allocated before anything is linked, so
    // a failure leaves the list as it was.
    DomainEntryList *entry = static_cast<DomainEntryList *>(VUD_MALLOC(sizeof(DomainEntryList)));
    if (entry == nullptr)
        return OPT_RC_NO_MEMORY;
    entry->next = nullptr;
    entry->name = StrDup(text);
    if (entry->name == nullptr) {
        VUD_FREE(entry);
        return OPT_RC_NO_MEMORY;
    }
    // Walks the links and not the entries, so an empty list needs no special case: tail then still
    // points at head, which is a reference to the object's own field.
    DomainEntryList **tail = &head;
    while (*tail != nullptr)
        tail = &(*tail)->next;
    *tail = entry;
    return OPT_RC_OK;
}

// The first row of list (from its start) whose name the word abbreviates.
const keywordListEntry *findKeyword(const keywordListEntry *list, const char *word) {
    // The first row that fits wins, so the order of a table matters when a word could abbreviate
    // two names. A null list simply finds nothing.
    for (const keywordListEntry *k = list; k != nullptr && k->name != nullptr; k++)
        if (Abbrev(word, k->name, k->minAbbrev))
            return k;
    return nullptr;
}

// Reads a node name: 0, 400 (empty or longer than 64), 402 or 407.  The
// name is upper-cased.
int readNodeName(char *value, char (&out)[MAX_QUOTED_TOKEN + 1]) {
    char *cursor = value;
    int rc = nextQuotedOpt(&cursor, out);
    if (rc != OPT_RC_OK)
        return rc;
    size_t n = strlen(out);
    // An empty or null value has passed nextQuotedOpt as a success, so it is caught here. A name
    // of 64 characters is accepted, one of 65 is not.
    if (n == 0 || n > NODE_NAME_MAX)
        return OPT_RC_INVALID;
    StrUpper7Bit(out);
    return optCheckNodeName(out);
}

} // namespace

// Checks characters only. Null and empty names pass, so length and emptiness are for the caller to
// judge, as readNodeName and optAsNodeNameCallback do.
int optCheckNodeName(const char *name) {
    for (const char *p = name; p != nullptr && *p != '\0'; p++)
        if (!IsPrint(*p) || *p == '*' || *p == '#')
            return OPT_RC_BAD_NODE_CHAR;
    return OPT_RC_OK;
}

// ---- Communication ------------------------------------------------------------------

int optCommCallback(optionObject *object, char *value, char * /*keyword*/, int /*line*/,
                    const optionEntry *row, int apply, uint16_t /*source*/) {
    // The row's id selects one of three ways to read the single token: a method keyword, a buffer
    // size in KB or a window size in KB. Except for the window size, the field is written only
    // when apply is 1; other values of apply only check.
    char token[MAX_QUOTED_TOKEN + 1];
    char *cursor = value;
    nextToken(&cursor, token);
    StrUpper7Bit(token);
    void *field = object->GetFieldAddress(row);

    if (row->id == OPT_ID_COMMMETHOD || row->id == ID_LANFREECOMMMETHOD) {
        const optCommMethodEntry *table =
            row->id == OPT_ID_COMMMETHOD ? optCommMethodTable : optLanFreeCommMethodTable;
        // The table ends at the row with OPT_COMM_END_INDEX, not at a null keyword, so a table
        // without that row would be read past its end.
        for (const optCommMethodEntry *m = table; m->index != OPT_COMM_END_INDEX; m++) {
            if (!Abbrev(token, m->keyword, static_cast<int>(m->minAbbrev)))
                continue;
            // The first keyword that matches decides. When its method is not available on the
            // object's platform the value is refused at once and later rows are not tried.
            if ((m->platformMask & object->platformMask) == 0)
                return OPT_RC_INVALID;
            if (apply == 1 && field != nullptr)
                *static_cast<int32_t *>(field) = static_cast<int32_t>(m->method);
            return OPT_RC_OK;
        }
        return OPT_RC_INVALID;
    }

    if (row->id == ID_TCPBUFFSIZE) {
        unsigned long long kb = 0;
        if (!readUnsigned(token, &kb) || kb < 1 || kb > 512)
            return OPT_RC_INVALID;
        // The largest value is stored one byte short: 512 gives 524287 and not 524288, while 32
        // gives the plain 32768.
        if (apply == 1 && field != nullptr)
            *static_cast<uint32_t *>(field) =
                kb == 512 ? 512u * 1024u - 1u : static_cast<uint32_t>(kb * 1024);
        return OPT_RC_OK;
    }

    if (row->id == ID_TCPWINDOWSIZE) {
        unsigned long long kb = 0;
        if (!readUnsigned(token, &kb))
            return OPT_RC_INVALID;
        // Clamped first because the platform function takes an int; a plain cast of a larger
        // number could turn negative.
        int requested = kb > INT_MAX ? INT_MAX : static_cast<int>(kb);
        int allowed = 0;
        psGetAllowedTcpWindowSize(requested, static_cast<int>(row->minValue.low),
                                  static_cast<int>(row->maxValue.low), &allowed);
        // The comparison uses the number as given and not the clamped one, so a value cut down to
        // INT_MAX is reported as changed too. The adjusted size is not an error.
        if (static_cast<unsigned long long>(allowed) != kb)
            trNlsLogPrintf(trSrcFile, __LINE__, TR_CONFIG, MSG_TCPWINDOW_HELD, kb, allowed);
        // The allowed size is stored even when the value is only checked.
        if (field != nullptr)
            *static_cast<int32_t *>(field) = allowed * 1024;
        return OPT_RC_OK;
    }
    // Rows with another id are accepted without reading the token further and without storing
    // anything.
    return OPT_RC_OK;
}

// ---- Formats, logs, language ----------------------------------------------------------

int optNLSCallback(optionObject *object, char *value, char * /*keyword*/, int /*line*/,
                   const optionEntry *row, int apply, uint16_t /*source*/) {
    char token[MAX_QUOTED_TOKEN + 1];
    char *cursor = value;
    nextToken(&cursor, token);
    int format = 0;
    // Only the number at the start counts, so "3abc" is taken as format 3; an empty token is
    // refused.
    if (!readLeadingInt(token, &format))
        return OPT_RC_INVALID;
    bool ok;
    // The ranges differ: number formats start at 1, time formats run from 0 to 5, and the
    // remaining rows take 0 to 5 and also 7, but not 6.
    if (row->id == ID_NUMBERFORMAT)
        ok = format >= 1 && format <= 6;
    else if (row->id == ID_TIMEFORMAT)
        ok = format >= 0 && format <= 5;
    else
        ok = (format >= 0 && format <= 5) || format == 7;
    if (!ok)
        return OPT_RC_INVALID;
    if (apply != 1)
        return OPT_RC_OK;
    // The display functions keep their own setting, so the format goes to them as well as into the
    // object's field below; setting only one would let the two disagree.
    if (row->id == ID_NUMBERFORMAT)
        setNumberFmt(format);
    else if (row->id == ID_TIMEFORMAT)
        setTimeFmt(format);
    else if (row->id == ID_DATEFORMAT)
        setDateFmt(format);
    void *field = object->GetFieldAddress(row);
    if (field != nullptr)
        *static_cast<int32_t *>(field) = format;
    return OPT_RC_OK;
}

// Stores the log's name and derives errorLogDir from it. An unclosed quote is an error, but an
// empty or overlong name only produces two messages and returns 0, so the option statement does
// not fail because of it.
int optErrorLogNameCallback(optionObject *object, char *value, char * /*keyword*/, int /*line*/,
                            const optionEntry *row, int apply, uint16_t /*source*/) {
    clientOptions *opts = asClient(object);
    char name[MAX_QUOTED_TOKEN + 1];
    char *cursor = value;
    int rc = nextQuoted(&cursor, name);
    if (rc == RC_QUOTE_ERROR)
        return OPT_RC_TOKEN;
    if (rc == RC_TOKEN_TOO_LONG || name[0] == '\0') {
        // Not an error: the error log in force stays.
        nlprintf(MSG_ERRORLOG_NAME_BAD, rc == RC_TOKEN_TOO_LONG && value != nullptr ? value : name);
        nlprintf(MSG_ERRORLOG_NAME_KEPT, opts->errorlogname);
        return OPT_RC_OK;
    }
    if (apply != 1)
        return OPT_RC_OK;
    // The name is stored before the directory is touched, so a name that does not fit its field
    // leaves errorLogDir unchanged as well.
    if (!storeText(object, row, name))
        return OPT_RC_INVALID;
    const char *slash = strrchr(name, '/');
    // Everything before the last slash becomes the directory: "/var/log/err.log" gives "/var/log".
    // A name without a slash leaves the earlier directory in place.
    if (slash != nullptr) {
        size_t n = static_cast<size_t>(slash - name); // below the size of name
        memcpy(opts->errorLogDir, name, n);
        opts->errorLogDir[n] = '\0';
    }
    return OPT_RC_OK;
}

int optLogRetentionCallback(optionObject *object, char *value, char * /*keyword*/, int /*line*/,
                            const optionEntry *row, int apply, uint16_t /*source*/) {
    // The comma goes first and the quotes after it, both in the caller's buffer. A quoted "30,S"
    // becomes 30 S without quotes, which then reads as the tokens 30 and S: thirty days and mode
    // 'S'.
    replaceFirstComma(value);
    char *cursor = dropOuterQuote(value);
    char token[MAX_QUOTED_TOKEN + 1];
    nextToken(&cursor, token);
    uint16_t *days = static_cast<uint16_t *>(object->GetFieldAddress(row));
    clientOptions *opts = asClient(object);
    // The two retention options share this acceptor; every row other than SCHEDLOGRETENTION sets
    // the error log's mode.
    char *mode = row->id == ID_SCHEDLOGRETENTION ? &opts->schedLogRetMode : &opts->errorLogRetMode;

    // Any word beginning with N in either case means no expiry and is stored as 10000. The rest of
    // the value is not read and the mode stays as it was.
    if (IsAlpha(token[0])) {
        StrUpper7Bit(token);
        if (token[0] != 'N')
            return OPT_RC_INVALID;
        if (apply == 1 && days != nullptr)
            *days = RETAIN_FOR_EVER;
        return OPT_RC_OK;
    }
    unsigned long long n = 0;
    if (!readUnsigned(token, &n) || n > RETAIN_DAYS_MAX)
        return OPT_RC_INVALID;
    if (apply != 1)
        return OPT_RC_OK;
    if (days != nullptr)
        *days = static_cast<uint16_t>(n);
    nextToken(&cursor, token);
    // The second word is optional; without it the mode keeps its current value and only the number
    // of days changes.
    if (token[0] == '\0')
        return OPT_RC_OK;
    if (StriCmp(token, "D") == 0) {
        *mode = 'D';
        return OPT_RC_OK;
    }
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
    // A check ends after the spelling of the name. The conflict rules below compare with names
    // already stored in the object, so they are applied only when the value is.
    if (rc != OPT_RC_OK || apply != 1)
        return rc;
    clientOptions *opts = asClient(object);
    if (row->id != OPT_ID_NODENAME) { // OFFLOADNODENAME
        storeText(object, row, name);
        return OPT_RC_OK;
    }
    // A virtual node name wins over the node names of both files; the system
    // file may not name the node the virtual name stands for.
    if (opts->virtualNodeSet && opts->validMode == OPT_MODE_SYSTEM_FILE &&
        StrCmp(name, opts->nodename) == 0)
        return OPT_RC_NODE_CONFLICT;
    // After a virtual node name, nodename holds that virtual name and must not be overwritten by a
    // name read later.
    if (!opts->virtualNodeSet)
        storeText(object, row, name);
    // Set even when the name was not stored: it records that a node name was given, which
    // optVirtualNodeNameCallback looks at before comparing names.
    opts->nodeNameSet = 1;
    return OPT_RC_OK;
}

// Makes the client act under another node's name. All the refusals come before the first store, so
// a refused name leaves the object untouched.
int optVirtualNodeNameCallback(optionObject *object, char *value, char * /*keyword*/, int /*line*/,
                               const optionEntry *row, int apply, uint16_t /*source*/) {
    char name[MAX_QUOTED_TOKEN + 1];
    int rc = readNodeName(value, name);
    if (rc != OPT_RC_OK || apply != 1)
        return rc;
    clientOptions *opts = asClient(object);
    // The name is accepted only while the user file or a single option file is being processed; in
    // any other mode it is refused.
    if ((opts->validMode & (OPT_MODE_USER_FILE | OPT_MODE_SINGLE_FILE)) == 0)
        return OPT_RC_INVALID;
    // nodename is compared only while it still holds a real node name. Without the virtualNodeSet
    // test, giving the same virtual name twice would conflict with itself.
    if (opts->nodeNameSet == 1 && !opts->virtualNodeSet && StrCmp(name, opts->nodename) == 0)
        return OPT_RC_NODE_CONFLICT;
    char host[PS_HOST_NAME_SIZE];
    psGetComputerName(host);
    // readNodeName has upper-cased the name, so the host name is brought to the same case before
    // the comparison. An empty host name skips the check.
    StrUpper7Bit(host);
    if (host[0] != '\0' && StrCmp(name, host) == 0)
        return OPT_RC_NODE_CONFLICT;

    // The name goes both into the option's own field and into nodename, where it replaces the real
    // node name. The flags set next keep optMachineNameCallback from putting that one back.
    storeText(object, row, name);
    storeInto(opts->nodename, name);
    opts->virtualNodeSet = 1;
    opts->nodeNameSet = 1;
    // Acting as another node: its password is never kept on this machine.
    opts->passwordaccess = 0;  // PROMPT
    if (opts->encryptkey == 1) // SAVE
        opts->encryptkey = 0;  // PROMPT
    return OPT_RC_OK;
}

// Does the steps of readNodeName itself because two answers differ: an unclosed quote returns
// RC_QUOTE_ERROR unmapped, and an empty name is not always an error.
int optAsNodeNameCallback(optionObject *object, char *value, char * /*keyword*/, int /*line*/,
                          const optionEntry *row, int apply, uint16_t source) {
    char name[MAX_QUOTED_TOKEN + 1];
    char *cursor = value;
    int rc = nextQuoted(&cursor, name);
    if (rc == RC_QUOTE_ERROR)
        return RC_QUOTE_ERROR;
    if (rc != 0)
        return OPT_RC_INVALID;
    size_t n = strlen(name);
    // From the option editor an empty name is accepted, but nothing is stored, so the field keeps
    // its earlier content.
    if (n == 0)
        return source == OPT_SRC_EDITOR ? OPT_RC_OK : OPT_RC_INVALID;
    if (n > NODE_NAME_MAX)
        return OPT_RC_INVALID;
    StrUpper7Bit(name);
    rc = optCheckNodeName(name);
    if (rc == OPT_RC_OK && apply == 1)
        storeText(object, row, name);
    return rc;
}

// ---- Commands and texts ------------------------------------------------------------------

int optSchedCallback(optionObject *object, char *value, char * /*keyword*/, int /*line*/,
                     const optionEntry *row, int apply, uint16_t source) {
    char command[MAX_QUOTED_TOKEN + 1];
    char *cursor = value;
    int rc = nextQuotedOpt(&cursor, command);
    if (rc != OPT_RC_OK)
        return rc;
    size_t n = strlen(command);
    // For these rows the minimum and maximum limit the length of the command in characters and not
    // a numeric value.
    if (n < optGet64(row->minValue) || n > optGet64(row->maxValue))
        return OPT_RC_INVALID;
    if (apply != 1)
        return OPT_RC_OK;
    clientOptions *opts = asClient(object);
    // A command the server pushes runs here only when the local options
    // allow it.
    if (fromServer(source) && opts->srvprepostscheddisabled != 0) {
        TRACE(TR_CONFIG, "SrvPrePostSchedDisabled option set; Ignoring server specified "
                         "pre/post schedule command.\n");
        return OPT_RC_OK;
    }
    // Each side has a waiting and a non-waiting option that share one wait flag, so the one
    // applied last decides. Every id other than the two PRE ones is handled as a post command.
    bool pre = row->id == ID_PRESCHEDULECMD || row->id == ID_PRENSCHEDULECMD;
    if (pre)
        opts->preCmdWait = row->id == ID_PRESCHEDULECMD ? 1 : 0;
    else
        opts->postCmdWait = row->id == ID_POSTSCHEDULECMD ? 1 : 0;
    // An empty command, or one that begins with a blank, is recorded through the flag alone; the
    // text field is not cleared. The length test must come first only in meaning, since an empty
    // text has no first character to judge.
    if (n == 0 || IsSpace(command[0])) {
        (pre ? opts->preCmdBlank : opts->postCmdBlank) = 1;
        return OPT_RC_OK;
    }
    return storeText(object, row, command) ? OPT_RC_OK : OPT_RC_INVALID;
}

// Each call adds one entry at the end, so repeated statements build a list in the order given.
// Duplicates are kept, unlike in optDPNodeCallback.
int optSchedCmdExceptionCallback(optionObject *object, char *value, char * /*keyword*/,
                                 int /*line*/, const optionEntry * /*row*/, int /*apply*/,
                                 uint16_t /*source*/) {
    if (value == nullptr || value[0] == '\0')
        return OPT_RC_BAD_ARG;
    char text[MAX_QUOTED_TOKEN + 1];
    char *cursor = value;
    int rc = nextQuotedOpt(&cursor, text);
    if (rc != OPT_RC_OK)
        return rc;
    if (strlen(text) > LIST_TEXT_MAX)
        return OPT_RC_INVALID;
    // Appended also when the value is only checked.
    return appendToList(asClient(object)->schedCmdExceptionList, text);
}

// Handles the commands run before and after a snapshot. The platform is asked first, so without
// snapshot support even a well-formed value is refused.
int optSnapshotCallback(optionObject *object, char *value, char * /*keyword*/, int /*line*/,
                        const optionEntry *row, int apply, uint16_t source) {
    if (!psSupportsSnapshot())
        return OPT_RC_INVALID;
    char text[MAX_QUOTED_TOKEN + 1];
    char *cursor = value;
    int rc = nextQuotedOpt(&cursor, text);
    if (rc != OPT_RC_OK)
        return rc;
    // Tested before the apply check so that an overlong command is refused in both modes; the
    // storeText calls below ignore their result and would drop it without a word.
    if (row->type != optTypeText || strlen(text) >= static_cast<size_t>(row->size))
        return OPT_RC_INVALID;
    if (apply != 1)
        return OPT_RC_OK;
    clientOptions *opts = asClient(object);
    // With the option set, a server command is ignored yet still reported as accepted, while a
    // local command is stored as usual.
    if (opts->srvprepostsnapdisabled != 0) {
        if (fromServer(source)) {
            TRACE(TR_CONFIG, "SrvPrePostSnapDisabled option set; Ignoring server specified "
                             "pre/post command.\n");
            return OPT_RC_OK;
        }
        if (text[0] != '\0')
            storeText(object, row, text);
        return OPT_RC_OK;
    }
    // An empty command never overwrites the stored text. Coming from the server it raises the
    // cleared flag of its side; coming from a local source it changes nothing.
    if (text[0] != '\0') {
        storeText(object, row, text);
    } else if (fromServer(source)) {
        if (row->id == ID_PRESNAPSHOTCMD)
            opts->preSnapCleared = 1;
        else if (row->id == ID_POSTSNAPSHOTCMD)
            opts->postSnapCleared = 1;
    }
    return OPT_RC_OK;
}

int optSnapshotFsIdleWaitCallback(optionObject *, char *, char *, int, const optionEntry *, int,
                                  uint16_t) {
    return OPT_RC_OK; // the option does not exist on this platform
}

int optMCCallback(optionObject *object, char *value, char * /*keyword*/, int /*line*/,
                  const optionEntry *row, int /*apply*/, uint16_t /*source*/) {
    char name[MAX_QUOTED_TOKEN + 1];
    char *cursor = value;
    nextToken(&cursor, name);
    StrUpper7Bit(name);
    overRideMC *mc = static_cast<overRideMC *>(object->GetFieldAddress(row));
    if (mc == nullptr)
        return OPT_RC_OK;
    // Taken also when only checking; the class is found when the policy set
    // is fetched.
    char *copy = StrDup(name);
    // The copy is made before the old name is freed, so running out of memory leaves the earlier
    // class name valid.
    if (copy == nullptr)
        return OPT_RC_NO_MEMORY;
    if (mc->mcName != nullptr)
        VUD_FREE(mc->mcName);
    mc->mcName = copy;
    // The class pointer belonged to the previous name and would pair the new name with the wrong
    // class if it stayed.
    mc->mcP = nullptr;
    return OPT_RC_OK;
}

int optMemEffCallback(optionObject *object, char *value, char * /*keyword*/, int /*line*/,
                      const optionEntry *row, int apply, uint16_t /*source*/) {
    char word[MAX_QUOTED_TOKEN + 1];
    char *cursor = value;
    int rc = nextQuotedOpt(&cursor, word);
    if (rc != OPT_RC_OK)
        return rc;
    StrUpper7Bit(word);
    // A row without its own keyword list falls back to memEffModes. In either table the first name
    // that the word abbreviates is taken.
    const keywordListEntry *k =
        findKeyword(row->keywordList != nullptr ? row->keywordList : memEffModes, word);
    if (k == nullptr)
        return OPT_RC_INVALID;
    if (apply != 1)
        return OPT_RC_OK;
    clientOptions *opts = asClient(object);
    int32_t *field = static_cast<int32_t *>(object->GetFieldAddress(row));
    // Keyword value 2 is split over two fields: the option field gets 1 and diskCacheFlag gets 1.
    // Keyword value 1 also stores 1 but clears the flag, so only the flag tells the two apart. The
    // flag is written for every keyword, which undoes an earlier disk cache choice.
    bool diskCache = k->value == 2; // DISKCACHEMETHOD
    if (field != nullptr)
        *field = diskCache ? 1 : k->value;
    opts->diskCacheFlag = diskCache ? 1 : 0;
    return OPT_RC_OK;
}

// Reads a list of words separated by commas or blanks and collects their values as bits in one
// field.
int optCADModeCallback(optionObject *object, char *value, char * /*keyword*/, int /*line*/,
                       const optionEntry *row, int apply, uint16_t /*source*/) {
    uint16_t *field = static_cast<uint16_t *>(object->GetFieldAddress(row));
    if (field != nullptr)
        *field = 0; // also when only checking
    char *text = dropOuterQuote(value);
    for (char *p = text; p != nullptr && *p != '\0'; p++)
        if (*p == ',')
            *p = ' ';
    // NONE (the first row) and the row of both words only name the value in
    // displays: single words are looked up from the second row on.
    const keywordListEntry *names = row->keywordList != nullptr ? row->keywordList : cadModeNames;
    // The test for a first name keeps an empty table from being stepped past its end row.
    const keywordListEntry *words = names->name != nullptr ? names + 1 : names;
    char *cursor = text;
    char word[MAX_QUOTED_TOKEN + 1];
    int read = 0;
    for (;;) {
        nextToken(&cursor, word);
        if (word[0] == '\0')
            break;
        if (strlen(word) > CAD_WORD_MAX)
            return OPT_RC_INVALID;
        StrUpper7Bit(word);
        const keywordListEntry *k = findKeyword(words, word);
        if (k == nullptr)
            return OPT_RC_INVALID;
        // The bits are added to a field that was zeroed above, so the order of the words and
        // repeated words make no difference: values 1 and 2 would give 3 either way.
        if (apply == 1 && field != nullptr)
            *field = static_cast<uint16_t>(*field | k->value);
        read++;
    }
    // A value with no words at all, such as an empty one or only commas, is refused.
    return read > 0 ? OPT_RC_OK : OPT_RC_INVALID;
}

// Sets or clears bits in a 16-bit field according to one word. The word must be spelled out in
// full, in any case; abbreviations are not accepted.
int optRevokeAccessCallback(optionObject *object, char *value, char * /*keyword*/, int /*line*/,
                            const optionEntry *row, int apply, uint16_t /*source*/) {
    char *text = dropOuterQuote(value);
    replaceNonQuotedCommas(text);
    char word[MAX_QUOTED_TOKEN + 1];
    char *cursor = text;
    int rc = nextQuotedOpt(&cursor, word);
    if (rc != OPT_RC_OK)
        return rc;
    if (apply != 1)
        return OPT_RC_OK;
    if (word[0] == '\0')
        return OPT_RC_INVALID;
    StrUpper7Bit(word);
    uint16_t *field = static_cast<uint16_t *>(object->GetFieldAddress(row));
    if (field == nullptr)
        return OPT_RC_OK;
    // NONE sets all sixteen bits and ACCESS clears only the lowest, leaving the others alone:
    // after NONE the field is 0xFFFF, and a following ACCESS makes it 0xFFFE.
    if (strcmp(word, "NONE") == 0)
        *field = 0xFFFF;
    else if (strcmp(word, "ACCESS") == 0)
        *field = static_cast<uint16_t>(*field & ~1u);
    else
        return OPT_RC_INVALID;
    return OPT_RC_OK;
}

// Takes exactly two port numbers to store, separated by a comma or a blank, as in "1581,1582".
// With a single number the second token is empty and readSigned refuses it.
int optWebPortCallback(optionObject *object, char *value, char * /*keyword*/, int /*line*/,
                       const optionEntry *row, int apply, uint16_t /*source*/) {
    replaceFirstComma(value);
    char *cursor = value;
    long long ports[2];
    long long low = static_cast<long long>(optGet64(row->minValue));
    long long high = static_cast<long long>(optGet64(row->maxValue));
    // Both ports are read and checked into a local array before the field is written, so a bad
    // second port does not leave a half-changed pair.
    for (long long &port : ports) {
        char token[MAX_QUOTED_TOKEN + 1];
        nextToken(&cursor, token);
        if (!readSigned(token, &port))
            return OPT_RC_INVALID;
        // Zero is accepted even when it lies outside the row's range; any other number must lie
        // within it, ends included.
        if (port != 0 && (port < low || port > high))
            return OPT_RC_INVALID;
    }
    int32_t *field = static_cast<int32_t *>(object->GetFieldAddress(row));
    if (apply == 1 && field != nullptr) {
        // The row's field must be the first of two adjacent 32-bit integers.
        field[0] = static_cast<int32_t>(ports[0]);
        field[1] = static_cast<int32_t>(ports[1]);
    }
    return OPT_RC_OK;
}

// Extends a heap string owned by the object with the names of the value. A check accepts
// everything, and an empty value leaves the list unchanged.
int optUserGroupCallback(optionObject *object, char *value, char * /*keyword*/, int /*line*/,
                         const optionEntry *row, int apply, uint16_t /*source*/) {
    if (apply != 1 || value == nullptr || value[0] == '\0')
        return OPT_RC_OK;
    // Tabs become blanks so that the search for a name between two blanks works for names
    // separated by tabs too.
    for (char *p = value; *p != '\0'; p++)
        if (*p == '\t')
            *p = ' ';
    char **field = static_cast<char **>(object->GetFieldAddress(row));
    if (field == nullptr)
        return OPT_RC_OK;
    // Every name stands between blanks, so that " name " finds it.
    bool first = *field == nullptr || (*field)[0] == '\0';
    size_t old = first ? 0 : strlen(*field);
    size_t n = strlen(value);
    // The three extra bytes are for a leading blank, a trailing blank and the terminator. For
    // "adm" as the first value that is 6 bytes, holding " adm ". When extending, the leading blank
    // is not written and one byte stays spare.
    char *text = static_cast<char *>(VUD_MALLOC(static_cast<unsigned>(old + n + 3)));
    if (text == nullptr) {
        if (TR_CONFIG)
            trNlsPrintf(trSrcFile, __LINE__,
                        first ? MSG_NAMES_NO_MEMORY : MSG_NAMES_NO_MEMORY_EXTEND);
        return OPT_RC_NO_MEMORY;
    }
    size_t at = 0;
    // Only the first value needs its own leading blank. Later ones use the blank that ends the old
    // text: " adm " extended by "ops" gives " adm ops ".
    if (first) {
        text[at++] = ' ';
    } else {
        memcpy(text, *field, old);
        at = old;
    }
    memcpy(text + at, value, n);
    at += n;
    text[at++] = ' ';
    text[at] = '\0';
    // Freed only now, after its text has been copied and the allocation has succeeded. The pointer
    // is tested and not first, because an empty string on the heap also counts as first but still
    // has to be released.
    if (*field != nullptr)
        VUD_FREE(*field);
    *field = text;
    return OPT_RC_OK;
}

// Passes the test and trace settings on to the trace facility. The value is edited in the caller's
// buffer even when it is only checked, and a check does not look at the flags themselves.
int optFlagCallback(optionObject *object, char *value, char * /*keyword*/, int /*line*/,
                    const optionEntry *row, int apply, uint16_t /*source*/) {
    if (value == nullptr || value[0] == '\0')
        return OPT_RC_BAD_ARG;
    char *list = dropOuterQuote(value);
    replaceNonQuotedCommas(list);
    if (apply != 1)
        return OPT_RC_OK;
    clientOptions *opts = asClient(object);
    switch (row->id) {
    case ID_TESTFLAGS:
        return trProcTestFlags(list) == 0 ? OPT_RC_OK : OPT_RC_INVALID;
    case ID_TFLAGS:
    case ID_TRACEFLAGS:
        // A list that cannot be kept whole is not enabled either.
        if (strlen(list) >= sizeof opts->traceflags || trEnable(list, 0) != 0)
            return OPT_RC_INVALID;
        // Cannot fail, because the length was tested before the flags were enabled; its result is
        // therefore not looked at.
        storeInto(opts->traceflags, list);
        return OPT_RC_OK;
    case ID_TRACEFILE: {
        // The code for a symbolic link is handed on unchanged so that the caller can tell it from
        // other failures, which all become 400.
        int rc = trSetTraceFileName(list);
        if (rc == OPT_RC_TRACE_SYMLINK)
            return rc;
        if (rc != 0)
            return OPT_RC_INVALID;
        // The name is taken back from the trace facility and not from the list, so the object
        // holds the name actually in use there.
        return storeInto(opts->tracefile, trGetTraceFileName()) ? OPT_RC_OK : OPT_RC_INVALID;
    }
    default:
        return OPT_RC_OK;
    }
}

// Normalises a list of names and stores it in a fixed text field or a heap string, depending on
// the row's type; other types are refused.
int optVMListCallback(optionObject *object, char *value, char * /*keyword*/, int /*line*/,
                      const optionEntry *row, int apply, uint16_t /*source*/) {
    const char *given = value != nullptr ? value : "";
    if (row->type == optTypeText) {
        // The length is measured on the value as given, with its quotes and outer blanks. For a
        // size of 10 at most nine characters pass, even if trimming would have made a longer value
        // fit.
        if (row->size <= 0 || strlen(given) > static_cast<size_t>(row->size) - 1)
            return OPT_RC_INVALID;
    } else if (row->type != optTypeHeapString) {
        return OPT_RC_INVALID;
    }
    if (apply != 1)
        return OPT_RC_OK;

    // Works on a copy in the row's letter case, so the caller's value stays unchanged. The copy
    // must be freed here on every path after this point.
    char *work = optCopyInRowCase(row, given);
    if (work == nullptr)
        return OPT_RC_NO_MEMORY;
    char *start = work;
    while (IsSpace(*start))
        start++;
    // The n > 0 test stops the loop on an empty text; a value of blanks only ends up empty.
    // Trimming comes before the quotes are handled, so blanks just inside a quote are not reached.
    size_t n = strlen(start);
    while (n > 0 && IsSpace(start[n - 1]))
        start[--n] = '\0';
    DString text(start);
    text.remove(DString("'\""));
    VUD_FREE(work);

    void *field = object->GetFieldAddress(row);
    if (field == nullptr)
        return OPT_RC_OK;
    if (row->type == optTypeText)
        return storeText(object, row, text.getAsString()) ? OPT_RC_OK : OPT_RC_INVALID;
    return optReplaceHeapString(field, text.getAsString());
}

// Adds a node to velqNodeList unless it is there already. Nothing is examined when the value is
// only checked.
int optDPNodeCallback(optionObject *object, char *value, char * /*keyword*/, int /*line*/,
                      const optionEntry * /*row*/, int apply, uint16_t /*source*/) {
    if (apply != 1)
        return OPT_RC_OK;
    if (value == nullptr || value[0] == '\0')
        return OPT_RC_INVALID;
    char text[MAX_QUOTED_TOKEN + 1];
    char *cursor = value;
    int rc = nextQuotedOpt(&cursor, text);
    if (rc != OPT_RC_OK)
        return rc;
    // The emptiness test is needed again after the one above, because a value can be non-empty as
    // given and still yield an empty text once its quotes are read.
    if (text[0] == '\0' || strlen(text) > LIST_TEXT_MAX)
        return OPT_RC_INVALID;
    clientOptions *opts = asClient(object);
    // appendToList does not look for duplicates, so the list is searched first. A repeated name is
    // not an error: it is traced and the list keeps its single entry.
    for (DomainEntryList *e = opts->velqNodeList; e != nullptr; e = e->next) {
        if (e->name != nullptr && strStrCmpFS(e->name, text) == 0) {
            TRACE(TR_CONFIG, "optDPNodeCallback: '%s' is listed already; ignored.\n", text);
            return OPT_RC_OK;
        }
    }
    return appendToList(opts->velqNodeList, text);
}

// Accepts every value and stores nothing, so a statement with this option passes without effect.
int optNWUserCallback(optionObject *, char *, char *, int, const optionEntry *, int, uint16_t) {
    return OPT_RC_OK;
}

// Like optNWUserCallback, accepts every value without reading or storing it.
int optNWWaitCallback(optionObject *, char *, char *, int, const optionEntry *, int, uint16_t) {
    return OPT_RC_OK;
}
