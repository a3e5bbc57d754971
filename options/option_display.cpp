// The option display: the effective value and source of every option in
// the trace, and the DOMAIN settings in the trace or on the console.
#include "options/option_display.h"

#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "foundation/guarded_memory.h"
#include "foundation/number_format.h"
#include "foundation/strings.h"
#include "messages/trace.h"
#include "options/option_callbacks.h"
#include "options/option_object.h"
#include "options/option_sources.h"
#include "options/option_table.h"
#include "platform/stdio_wrappers.h"

// Passed with __LINE__ to trNlsPrintf for the headings and the closing line, so those messages
// carry the place they were issued from.
static const char trSrcFile[] = __FILE_NAME__;

// Group headings from the catalogue.
constexpr unsigned MSG_HEAD_SCHEDULE = 9614;
constexpr unsigned MSG_HEAD_GENERAL = 9615;
constexpr unsigned MSG_HEAD_DOMAIN = 9617;
constexpr unsigned MSG_HEAD_SPACEMGMT = 9619;
constexpr unsigned MSG_HEAD_WEB = 9620;
constexpr unsigned MSG_HEAD_ACCESS = 9621;
constexpr unsigned MSG_HEAD_COMM = 9622;
constexpr unsigned MSG_HEAD_FILESPACE = 11439;
constexpr unsigned MSG_HEAD_LANFREE = 11440;
constexpr unsigned MSG_HEAD_SNAPSHOT = 11442;
constexpr unsigned MSG_DISPLAY_END = 21333;

// Size of the stack buffers that hold one value. The writers go through snprintf with this size,
// so a longer text is cut at 1399 characters instead of overrunning.
constexpr unsigned VALUE_SIZE = 1400;

// ---- Keywords and values -------------------------------------------------------

// The first keyword row of id, or null.
static const optSharedOptionTableEntry_t *keywordRow(uint16_t id) {
    for (const optSharedOptionTableEntry_t *k = optSharedOptionTable; k->id != OPT_LAST_ID; k++)
        if (k->id == id)
            return k;
    return nullptr;
}

static const char *unitText(int32_t unit) {
    switch (unit) {
    case 1:
        return "KB";
    case 2:
        return "MB";
    case 3:
        return "GB";
    case 4:
        return "sec";
    case 5:
        return "ms";
    default:
        return "??";
    }
}

// Turns a null text into an empty one, cuts what does not fit and always terminates. It returns
// out so that a caller can copy and return in one statement.
static const char *copyOut(char *out, unsigned size, const char *text) {
    snprintf(out, size, "%s", text != nullptr ? text : "");
    return out;
}

// The library formatter takes an int, so the range is tested before the cast: 3000000000 is above
// INT32_MAX and is printed by snprintf instead. The same fallback serves when the formatter
// returns null. The result must be read through s, the pointer the formatter returns, before field
// goes out of scope.
static const char *signedText(int64_t v, char *out, unsigned size) {
    char field[32];
    const char *s = v >= INT32_MIN && v <= INT32_MAX
                        ? numFormatInt32ToString(static_cast<int>(v), field, sizeof field, 0)
                        : nullptr;
    if (s == nullptr) {
        snprintf(out, size, "%lld", static_cast<long long>(v));
        return out;
    }
    return copyOut(out, size, s);
}

// Works like signedText but has a formatter for each width: 4294967295 is the last value that
// takes the 32-bit one, and 4294967296 goes to the 64-bit one. Plain digits from snprintf stand in
// when either returns null.
static const char *unsignedText(uint64_t v, char *out, unsigned size) {
    char field[40];
    const char *s = v <= UINT32_MAX
                        ? numFormatUint32ToString(static_cast<unsigned>(v), field, sizeof field, 0)
                        : numFormatUint64ToString(v, field, sizeof field);
    if (s == nullptr) {
        snprintf(out, size, "%llu", static_cast<unsigned long long>(v));
        return out;
    }
    return copyOut(out, size, s);
}

// Finds the option's table row and its field in the object, then reads the field by the row's
// type. The result is always a terminated string: an unknown id, a null object or an option
// without a field gives an empty one, which showOr relies on to choose its fallback. With no
// buffer at all a constant empty string is returned, so callers should use the return value and
// not out.
const char *optDisplayValue(clientOptions *opts, uint16_t id, char *out, unsigned size) {
    if (out == nullptr || size == 0)
        return "";
    out[0] = '\0';
    if (opts == nullptr)
        return out;
    const optionEntry *row = opts->optGetOptEntry(id);
    void *field = opts->GetFieldAddress(row);
    if (row == nullptr || field == nullptr)
        return out;
    // This test comes before the field is read, so a secret option gives the same four asterisks
    // whether it is set or empty. A new way of formatting values belongs below this line.
    if (optIsSecretOption(id))
        return copyOut(out, size, "****");
    // Signed and unsigned fields of 16 and 32 bits all fit in an int64_t, so they share one path
    // below; isSigned only selects the formatter at the end. A 64-bit unsigned field might not fit
    // and therefore returns from inside the switch, as do the character and text types.
    int64_t number = 0;
    bool isNumber = true;
    bool isSigned = true;
    switch (row->type) {
    case optTypeChar:
        snprintf(out, size, "%c", *static_cast<char *>(field));
        return out;
    case optTypeI16:
        number = *static_cast<int16_t *>(field);
        break;
    case optTypeU16:
        number = *static_cast<uint16_t *>(field);
        isSigned = false;
        break;
    case optTypeI32:
    case optTypeEnum:
    case optTypeBool:
        number = *static_cast<int32_t *>(field);
        break;
    case optTypeU32:
    case optTypeWord:
        number = *static_cast<uint32_t *>(field);
        isSigned = false;
        break;
    case optTypeU64:
        return unsignedText(*static_cast<uint64_t *>(field), out, size);
    case optTypeText:
        return copyOut(out, size, static_cast<char *>(field));
    case optTypeHeapString:
        return copyOut(out, size, *static_cast<char **>(field));
    default:
        isNumber = false;
        break;
    }
    if (!isNumber) {
        // A management class shows its name; other blocks have no text.
        if (row->type == optTypeBlock && row->callback == optMCCallback)
            return copyOut(out, size, static_cast<overRideMC *>(field)->mcName);
        // Blocks without a text of their own, and row types the switch does not know, leave out
        // empty as it was set at the top.
        return out;
    }
    // The yes/no test precedes the keyword list and the plain number, so any nonzero value of such
    // an option reads Yes, not just 1.
    if (row->parseKind == optParseYesNo || row->type == optTypeBool)
        return copyOut(out, size, number != 0 ? "Yes" : "No");
    // Shows the word for the stored number. If the lookup gives null, copyOut makes it an empty
    // text.
    if (row->keywordList != nullptr)
        return copyOut(out, size, getKeywordString(row->keywordList, static_cast<int>(number)));
    return isSigned ? signedText(number, out, size)
                    : unsignedText(static_cast<uint64_t>(number), out, size);
}

// ---- Lines ---------------------------------------------------------------------

void optPrintToScreen(clientOptions *opts, uint16_t id, const char *value, int detailed) {
    // Nothing is looked up or formatted unless configuration tracing is on, so calls cost little
    // otherwise.
    if (!TR_CONFIG)
        return;
    const optSharedOptionTableEntry_t *k = keywordRow(id);
    // The keyword is copied because StrLower7Bit works in place and the table's own text must stay
    // as it is. An id without a keyword row still gives a line, under the name "bogus".
    char keyword[96];
    snprintf(keyword, sizeof keyword, "%s", k != nullptr ? k->keyword : "BOGUS");
    StrLower7Bit(keyword);
    // Both forms print what optShowValue returns, so a text supplied by the caller passes through
    // it just like one from optDisplayValue.
    const char *shown = optShowValue(id, value != nullptr ? value : "");
    if (!detailed) {
        TRACE(TR_CONFIG, "%21s %s\n", keyword, shown);
        return;
    }
    // Stays 0 when there is no object, and the line then carries the label for source 0.
    uint16_t bits = 0;
    if (opts != nullptr)
        opts->optGetSourceEntry(id, &bits);
    char source[24];
    // Zero is spelled out because the # flag adds no prefix to a zero value: "%#.2x" would print
    // 00, whereas 4 gives 0x04.
    if (bits == 0)
        snprintf(source, sizeof source, "0x00=%s", optSourceLabel(bits));
    else
        snprintf(source, sizeof source, "%#.2x=%s", bits, optSourceLabel(bits));
    // Y needs a keyword row of the server kind; an id without a row gives N.
    char canOverride = k != nullptr && k->kind == OPT_KW_SERVER ? 'Y' : 'N';
    TRACE(TR_CONFIG, "SrvCanOvrRde(%c) Src(%s) %21s %s\n", canOverride, source, keyword, shown);
}

// Converts the wide text to a heap copy, prints it through the char version and frees it here. The
// trace test is repeated so that no memory is allocated for a line that would not be printed. If
// text is null the char version shows an empty value.
void optPrintToScreen(clientOptions *opts, uint16_t id, const wchar_t *value, int detailed) {
    if (!TR_CONFIG)
        return;
    char *text = value != nullptr ? StrDup(static_cast<char *>(nullptr), value) : nullptr;
    optPrintToScreen(opts, id, text, detailed);
    if (text != nullptr)
        VUD_FREE(text);
}

namespace {

// One display run: the object and the form.
struct Display {
    // Borrowed from the caller; the display never frees it.
    clientOptions *opts;
    // Nonzero adds source and server-override information to option lines and drops the blank
    // lines between groups. It is read at each call, so a change made during a run affects the
    // lines after it.
    int detailed;

    // The lookup may answer with a negative number; the sign is dropped, so -12 and 12 name the
    // same option.
    uint16_t idOf(const char *keyword) const {
        int id = optGetOptionId(keyword);
        return static_cast<uint16_t>(id < 0 ? -id : id);
    }

    // An option by keyword with its displayed value.
    void show(const char *keyword) const {
        uint16_t id = idOf(keyword);
        char value[VALUE_SIZE];
        optPrintToScreen(opts, id, optDisplayValue(opts, id, value, sizeof value), detailed);
    }

    // An option by keyword with a value given here.
    void showAs(const char *keyword, const char *value) const {
        optPrintToScreen(opts, idOf(keyword), value, detailed);
    }

    // An option whose empty value is shown as fallback.
    void showOr(const char *keyword, const char *fallback) const {
        uint16_t id = idOf(keyword);
        char value[VALUE_SIZE];
        optDisplayValue(opts, id, value, sizeof value);
        optPrintToScreen(opts, id, value[0] != '\0' ? value : fallback, detailed);
    }

    // Goes through showAs, so the detailed form still gives the option's source; labelNumber is
    // for numbers that should appear as a bare label line.
    void showNumber(const char *keyword, int64_t number) const {
        char value[40];
        showAs(keyword, signedText(number, value, sizeof value));
    }

    // A line that is no option.
    void label(const char *name, const char *value) const {
        TRACE(TR_CONFIG, "%21s %s\n", name, value != nullptr ? value : "");
    }

    void labelNumber(const char *name, int64_t number) const {
        char value[40];
        label(name, signedText(number, value, sizeof value));
    }

    // Does not go through the TRACE macro. The functions that build a Display return early when
    // TR_CONFIG is off, and a new one has to do the same.
    void heading(unsigned message) const { trNlsPrintf(trSrcFile, __LINE__, message); }

    void gap() const {
        if (!detailed)
            TRACE(TR_CONFIG, "\n");
    }

    // Prints one line per entry, each repeating the name, so a list of two gives two lines; an
    // empty list gives a single "not specified" line. Quotes make leading and trailing blanks
    // visible. An entry with a null name shows as empty in either form.
    void list(const char *name, const DomainEntryList *entries, bool quoted) const {
        if (entries == nullptr) {
            label(name, "not specified");
            return;
        }
        for (const DomainEntryList *e = entries; e != nullptr; e = e->next) {
            if (quoted) {
                char text[VALUE_SIZE];
                snprintf(text, sizeof text, "'%s'", e->name != nullptr ? e->name : "");
                label(name, text);
            } else {
                label(name, e->name);
            }
        }
    }
};

// The display name of a communication method in table, "INVALID" when none.
const char *methodName(const optCommMethodEntry *table, int32_t method) {
    // Declared outside the loop because the end row is used after it: when no method matches, row
    // rests on that end row, whose display name is the answer for an invalid method.
    const optCommMethodEntry *row = table;
    for (; row->index != OPT_COMM_END_INDEX; row++)
        if (static_cast<int32_t>(row->method) == method)
            return row->displayName;
    return row->displayName;
}

// Shows the method, then just the settings that belong to it: 1 and 6 share the TCP group, 2 has
// the pipe name and 3 the shared-memory pair. With any other number the group ends after the
// method line.
void communication(const Display &d) {
    clientOptions *o = d.opts;
    d.heading(MSG_HEAD_COMM);
    d.showAs("COMMMETHOD", methodName(optCommMethodTable, o->commmethod));
    if (o->commmethod == 1 || o->commmethod == 6) {
        for (const char *k :
             {"TCPSERVERADDRESS", "TCPPORT", "TCPADMINPORT", "TCPBUFFSIZE", "TCPWINDOWSIZE",
              "TCPCLIENTADDRESS", "TCPCLIENTPORT", "TCPDEBUG", "TCPNODELAY", "SSL"})
            d.show(k);
    } else if (o->commmethod == 2) {
        d.show("NAMEDPIPENAME");
    } else if (o->commmethod == 3) {
        d.show("SHMPORT");
        d.show("SHMQUEUENAME");
    }
}

void schedule(const Display &d) {
    d.heading(MSG_HEAD_SCHEDULE);
    for (const char *k :
         {"OFFLOADNODENAME", "POSTNSCHEDULECMD", "POSTSCHEDULECMD", "PRENSCHEDULECMD",
          "PRESCHEDULECMD", "QUERYSCHEDPERIOD", "METHOD", "RETRYPERIOD", "SCHEDMODE",
          "SCHEDLOGNAME", "SCHEDLOGRETENTION", "SCHEDLOGMAX", "SCHEDCMDDISABLED"})
        d.show(k);
    // The exceptions are a linked list on the object, so they are printed from there, one quoted
    // line each, rather than through show.
    d.list("schedCmdException", d.opts->schedCmdExceptionList, true);
    for (const char *k :
         {"SRVOPTSETENCRYPTIONDISABLED", "SRVPREPOSTSCHEDDISABLED", "SCHEDRESTRETRDISABLED"})
        d.show(k);
}

void general(const Display &d) {
    clientOptions *o = d.opts;
    d.heading(MSG_HEAD_GENERAL);
    for (const char *k : {"ACTIVATEKEY",         "AFSBACKUPMNTPNT",  "ARCHMC",
                          "ARCHSYMLINKASFILE",   "ASNODENAME",       "AUDITLOGGING",
                          "AUDITLOGNAME",        "AUTOFSRENAME",     "BACKUPREGISTRY",
                          "CASESENSITIVEAWARE",  "CHANGINGRETRIES",  "CLIENTVIEW",
                          "CLUSTERDISKSONLY",    "CLUSTERNODE",      "COLLOCATEBYFILESPEC",
                          "COMPRESSALWAYS",      "COMPRESSION",      "SUBFILEBACKUP",
                          "SUBFILECACHEPATH",    "SUBFILECACHESIZE", "COMMRESTARTDURATION",
                          "COMMRESTARTINTERVAL", "DATEFORMAT",       "EFSDECRYPT",
                          "DFSBACKUPMNTPNT"})
        d.show(k);
    // A class name counts as unset when the pointer is null or the text is empty, and both are
    // shown as DEFAULT. The pointer has to be tested first.
    d.showAs("DIRMC", o->dirmc.mcName != nullptr && o->dirmc.mcName[0] != '\0' ? o->dirmc.mcName
                                                                               : "DEFAULT");
    for (const char *k :
         {"DISKBUFFSIZE", "DISKCACHELOCATION", "DEDUPLICATION", "ENABLEDEDUPCACHE",
          "DEDUPCACHEPATH", "DEDUPCACHESIZE", "EDITOR", "ENABLEARCHIVERETENTIONPROTECTION",
          "ENABLE8DOT3NAMESUPPORT", "ENCRYPTKEY", "ENCRYPTIONTYPE", "ERRORLOGMAX", "ERRORLOGNAME",
          "ERRORLOGRETENTION", "EVENTLOGGING", "FOLLOWSYMBOLIC", "FRSPRIMARYRESTORE"})
        d.show(k);
    d.showOr("GROUPS", "None");
    for (const char *k : {"GUITREEVIEWAFTERBACKUP", "HSMREPARSETAG", "INCRTHRESHOLD", "LANGUAGE",
                          "LARGECOMMBUFFERS", "MAKESPARSEFILE", "MAXCMDRETRIES"})
        d.show(k);
    // This option has a third state: 2 is the disk-cache method, while 0 reads No and other values
    // read Yes. Showing it as a plain yes/no option would hide the difference between 1 and 2.
    if (o->memoryefficientbackup == 2)
        d.showAs("MEMORYEFFICIENTBACKUP", "diskcachemethod");
    else
        d.showAs("MEMORYEFFICIENTBACKUP", o->memoryefficientbackup != 0 ? "Yes" : "No");
    for (const char *k : {"NASNODENAME",
                          "NFSTIMEOUT",
                          "NODENAME",
                          "NUMBERFORMAT",
                          "NWIGNORECOMPRESSBIT",
                          "NWEXITNLMPROMPT",
                          "OPTIONFORMAT",
                          "PASSWORDACCESS",
                          "REPLACE",
                          "RESETARCHIVEATTRIBUTE",
                          "RESOURCEUTILIZATION",
                          "SCHEDLOGMAX",
                          "SCROLLLINES",
                          "SCROLLPROMPT",
                          "SERVERNAME",
                          "SESSIONINITIATION",
                          "SKIPACL",
                          "SKIPACLUPDATECHECK",
                          "SKIPNTPERMISSIONS",
                          "SKIPNTSECURITYCRC",
                          "SUBDIR",
                          "TIMEFORMAT",
                          "TAPEPROMPT",
                          "TRACEMAX",
                          "TRACESEGSIZE",
                          "TXNBYTELIMIT"})
        d.show(k);
    // The unit is kept in a field of its own beside the limit, so it follows TXNBYTELIMIT as a
    // label line without a source.
    d.label("maxTxnByteLimitUnit", unitText(o->txnByteLimitUnit));
    d.show("USEDIRECTORY");
    d.showOr("USERS", "None");
    d.showAs("VERBOSE", o->verbose != 0 ? "Verbose" : "Quiet");
    d.label("ds_dir", o->dsDir);
}

void fileSpaces(const Display &d) {
    d.heading(MSG_HEAD_FILESPACE);
    d.list("fileSpaceList", d.opts->virtualMountPointList, false);
    d.gap();
    // Prints its own heading and makes its own trace check, because it is also a function that can
    // be called alone.
    optDomainTrace(d.opts);
    d.gap();
}

void spaceManagement(const Display &d) {
    d.heading(MSG_HEAD_SPACEMGMT);
    for (const char *k :
         {"CHECKFORORPHANS",  "CHECKTHRESHOLDS",     "DEFAULTSERVER",      "ERRORPROG",
          "FAILOVERDISABLED", "KERNELMESSAGES",      "MAXRECALLDAEMONS",   "MAXRECONCILEPROC",
          "MAXTHRESHOLDPROC", "MINRECALLDAEMONS",    "MIGFILEEXPIRATION",  "MIGRATESERVER",
          "MINMIGFILESIZE",   "MAXMIGRATORS",        "MAXCANDPROCS",       "STREAMSEQ",
          "OVERLAPRECALL",    "RECONCILEINTERVAL",   "CANDIDATESINTERVAL", "RESTOREMIGSTATE",
          "SKIPMIGRATED",     "HSMDISTRIBUTEDRECALL"})
        d.show(k);
}

void webClient(const Display &d) {
    clientOptions *o = d.opts;
    d.heading(MSG_HEAD_WEB);
    d.show("HTTPPORT");
    // One option holds two ports, so its keyword appears on two lines, first port first.
    d.showNumber("WEBPORTS", o->webports[0]);
    d.showNumber("WEBPORTS", o->webports[1]);
    // Bits 0 and 1 are independent: 1 gives the schedule line, 2 the web client line and 3 both.
    // Higher bits are ignored, so a value with neither low bit set reads none.
    if ((o->managedservices & 3) == 0) {
        d.showAs("MANAGEDSERVICES", "none");
    } else {
        if (o->managedservices & 1)
            d.showAs("MANAGEDSERVICES", "schedule");
        if (o->managedservices & 2)
            d.showAs("MANAGEDSERVICES", "web client");
    }
    d.show("TCPCADADDRESS");
    d.show("PRESERVELASTACCESSDATE");
}

void remoteAccess(const Display &d) {
    d.heading(MSG_HEAD_ACCESS);
    static const char *const names[] = {"ACCESS", "OWNER", "POLICY", "SYSTEM"};
    bool any = false;
    // A set bit stands for access that has not been revoked, since the ACCESS keyword clears bit
    // 0. The value 0xFFFF lists all four names, 0xFFFE lists OWNER, POLICY and SYSTEM, and a value
    // whose low four bits are clear gives NONE.
    for (unsigned bit = 0; bit < 4; bit++) {
        if (d.opts->revokeremoteaccess & (1u << bit)) {
            d.label("access auth", names[bit]);
            any = true;
        }
    }
    if (!any)
        TRACE(TR_CONFIG, "   NONE\n");
}

void lanFree(const Display &d) {
    clientOptions *o = d.opts;
    d.heading(MSG_HEAD_LANFREE);
    d.show("ENABLELANFREE");
    d.show("LANFREETCPSERVERADDRESS");
    // The switch and the server address are always shown; the method and its port follow only when
    // LAN-free transfer is enabled.
    if (o->enablelanfree) {
        d.showAs("LANFREECOMMMETHOD", methodName(optLanFreeCommMethodTable, o->lanfreecommmethod));
        if (o->lanfreecommmethod == 1)
            d.show("LANFREETCPPORT");
        else if (o->lanfreecommmethod == 3)
            d.show("LANFREESHMPORT");
    }
}

// The snapshot group; the space-management client switches to the detailed
// form before its last line.
void snapshot(Display &d) {
    clientOptions *o = d.opts;
    d.heading(MSG_HEAD_SNAPSHOT);
    d.showAs("SNAPSHOTPOLICY",
             o->snapshotpolicy.mcName != nullptr && o->snapshotpolicy.mcName[0] != '\0'
                 ? o->snapshotpolicy.mcName
                 : "DEFAULT");
    for (const char *k : {"PRESNAPSHOTCMD", "POSTSNAPSHOTCMD", "SNAPSHOTCACHESIZE",
                          "SNAPSHOTCACHELOCATION", "SNAPSHOTFSIDLERETRIES", "SNAPSHOTFSIDLEWAIT"})
        d.show(k);
    d.labelNumber("SNAPSHOTFSIDLEWAITMIN", o->fsIdleWaitMin);
    d.label("fsIdleWaitUnit", unitText(o->fsIdleWaitUnit));
    d.label("fsIdleWaitMinUnit", unitText(o->fsIdleWaitMinUnit));
    d.labelNumber("bSetfsIdleWaitMin", o->fsIdleWaitMinSet);
    d.show("SRVPREPOSTSNAPDISABLED");
    d.show("IMAGEGAPSIZE");
    d.label("imageGapSizeUnit", unitText(o->imageGapSizeUnit));
    d.labelNumber("bSetImageGapSize", o->imageGapSizeSet);
    d.label("srvPrePostSnapDisabled", o->srvprepostsnapdisabled ? "Yes" : "No");
    d.show("SNAPSHOTPROVIDERFS");
    d.show("SNAPSHOTPROVIDERIMAGE");
    // The Display is taken by reference, so this change also reaches optDisplay, which tests the
    // form again after this group.
    if (o->clientType == ctCLSpaceMGT)
        d.detailed = 1;
    d.show("DISABLENQR");
}

} // namespace

// Traces the whole option set group by group. If tracing is already on, the detailed form is used
// and tracing stays on; if it is off, it is started for a compact listing and stopped at the end.
// A space-management client begins in the compact form, but snapshot switches it to detailed, so
// its run ends with the detailed steps and without trStopTracing.
void optDisplay(clientOptions *opts) {
    if (!TR_CONFIG || opts == nullptr)
        return;
    // The trace state is read before trStartTracing, so the form follows the state found on entry
    // and not one caused by this function.
    Display d{opts, trGetTraceState() ? 1 : 0};
    if (opts->clientType == ctCLSpaceMGT)
        d.detailed = 0;
    trStartTracing();

    communication(d);
    d.gap();
    schedule(d);
    d.gap();
    general(d);
    d.gap();
    fileSpaces(d);
    spaceManagement(d);
    d.gap();
    webClient(d);
    d.gap();
    remoteAccess(d);
    d.gap();
    lanFree(d);
    d.gap();
    snapshot(d);

    // Must follow snapshot, which can change the form.
    if (d.detailed) {
        trQuery();
        trPrintEnabledTestFlags();
    }
    trNlsPrintf(trSrcFile, __LINE__, MSG_DISPLAY_END);
    if (!d.detailed)
        trStopTracing();
}

// ---- DOMAIN ----------------------------------------------------------------------

static const char *const DOMAIN_KEYWORDS[] = {"ALL-LOCAL", "ALL-NFS",       "ALL-AUTO-NFS",
                                              "ALL-LOFS",  "ALL-AUTO-LOFS", "ALL-NAS"};

// Only reads the lists and prints them as they stand; unlike optDomainDisplay it neither refreshes
// the local file systems nor applies the removals.
void optDomainTrace(clientOptions *opts) {
    if (!TR_CONFIG || opts == nullptr)
        return;
    Display d{opts, 0};
    d.heading(MSG_HEAD_DOMAIN);
    // The low six bits match DOMAIN_KEYWORDS by position, so 0x05 prints ALL-LOCAL and
    // ALL-AUTO-NFS. A keyword added to the table needs both this mask and the loop bound widened,
    // here and in optDomainDisplay.
    if ((opts->domainKeywords & 0x3F) == 0)
        d.label("domainKeywords", "not specified");
    else
        for (unsigned bit = 0; bit < 6; bit++)
            if (opts->domainKeywords & (1u << bit))
                d.label("domainKeywords", DOMAIN_KEYWORDS[bit]);
    d.list("domain", opts->domainList, false);
    d.list("-domain", opts->domainRemoveList, false);
    d.list("domain.image", opts->domainImageList, false);
    d.list("domain.nas", opts->domainNasList, false);
}

// Writes to the console, so it does not depend on TR_CONFIG. It can change the object as well as
// show it: the refresh and the removal below work on opts itself, not on a copy.
void optDomainDisplay(clientOptions *opts) {
    if (opts == nullptr)
        return;
    if (opts->refreshLocal)
        optGetLocalFS(opts);
    // Takes the address of the list head because the first entry may be among those removed. It
    // runs after the refresh and before any printing, so the list under "Domains in effect" is the
    // one left after removal.
    optDomainRemoveEntries(opts, opts->domainRemoveList, &opts->domainList);

    pkPrintf(0, "Domain specifications:\n");
    if ((opts->domainKeywords & 0x3F) == 0)
        pkPrintf(0, "domain keywords: not specified\n");
    else
        for (unsigned bit = 0; bit < 6; bit++)
            if (opts->domainKeywords & (1u << bit))
                pkPrintf(0, "domain keywords: %s\n", DOMAIN_KEYWORDS[bit]);
    if (opts->domainRemoveList == nullptr)
        pkPrintf(0, "-domain        : not specified\n");
    for (DomainEntryList *e = opts->domainRemoveList; e != nullptr; e = e->next)
        pkPrintf(0, "-domain       : %s\n", e->name);

    pkPrintf(0, "Domains in effect:\n");
    if (opts->domainList == nullptr)
        pkPrintf(0, "domain         : not specified\n");
    for (DomainEntryList *e = opts->domainList; e != nullptr; e = e->next)
        pkPrintf(0, "domain         : %s\n", e->name);
    if (opts->domainImageList == nullptr)
        pkPrintf(0, "domain.image   : not specified\n");
    for (DomainEntryList *e = opts->domainImageList; e != nullptr; e = e->next)
        pkPrintf(0, "domain.image   : %s\n", e->name);
    if (opts->domainNasList == nullptr)
        pkPrintf(0, "domain.nas     : not specified\n");
    for (DomainEntryList *e = opts->domainNasList; e != nullptr; e = e->next)
        pkPrintf(0, "domain.nas     : %s\n", e->name);
    // The snapshot domains appear only in this display; optDomainTrace does not list them.
    if (opts->domainSnapshotList == nullptr)
        pkPrintf(0, "domain.snapshot     : not specified\n");
    for (DomainEntryList *e = opts->domainSnapshotList; e != nullptr; e = e->next)
        pkPrintf(0, "domain.snapshot : %s\n", e->name);
}
