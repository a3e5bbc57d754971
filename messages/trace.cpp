// The trace object, its state functions, the class and aggregate tables and
// the switching of classes by name.
#include "messages/trace.h"

#include "foundation/guarded_memory.h"
#include "foundation/tokens.h"
#include "messages/messages.h"

#include <cctype>
#include <cerrno>
#include <cstring>
#include <string>

// Holds the process-wide trace state and turns class names into flag bytes that trace calls test.
// new_TraceObject has to run first; until then the state functions do nothing or return neutral
// values, because each checks traceObj. trEnable resolves a list through the aggregate and class
// tables, sets the flags and turns tracing on, while the query functions read the same tables
// back. The call-site objects at the end pass text on to the writers. The flags are globals
// outside the object, so creating and deleting it clears them explicitly.
[[maybe_unused]] static const char trSrcFile[] = __FILE_NAME__;

#define TR_CLASS(name, var, comm) TrFlag var;
#include "messages/trace_classes.def"
#undef TR_CLASS

// Built from the same list as the flag definitions above and the extern declarations in the
// header, so one entry in trace_classes.def yields all three. The loops over this table stop at
// the null name, which therefore must stay last.
const TrClass ClassTable[] = {
#define TR_CLASS(name, var, comm) {name, &var, comm},
#include "messages/trace_classes.def"
#undef TR_CLASS
    {nullptr, nullptr, 0}};

// ALL_QZDB names the three database classes and QZDB; its third member is the
// object database class QZDBOBJDB.
const TrAggrClass AggrTable[] = {
    {"ALL_API", "API API_DETAIL"},
    {"ALL_BACK", "INCR TXN POLICY PFM PFM_DETAIL"},
    {"ALL_COMPRESS", "COMPRESS COMPRESS_DETAIL"},
    {"ALL_CACHEDB", "BACACHE CACHEDB BTREEDB BACACHEMIGR"},
    {"ALL_DEDUP", "DEDUP DEDUPDETAIL DEDUPENTER DEDUPDB FP"},
    {"ALL_FILE", "DIROPS FILEOPS FIOATTRIBS OFSFILENAME"},
    {"ALL_IMAGE", "IMAGE APPL API API_DETAIL DISKMAP DISKMAP_DETAIL IMAGETHREAD IMAGE_DETAIL "
                  "SNAPSHOT SNAPSHOT_DETAIL SNAPSHOT_DRIVER SNAPSHOT_DRIVER_DETAIL"},
    {"ALL_JBB", "JBBSERVICE JBBDAEMON JBBFILEMON JBBDBACCESS JBBFSNOTIFY JBBNPCOMM JBBVERBINFO "
                "JBBDBINFO JBBCOMM JBBQUERY"},
    {"ALL_QZDB", "QZDBNPDB QZDBFSDB QZDBOBJDB QZDB"},
    {"ALL_NAS", "NAS NAS_DETAIL APPL API API_DETAIL"},
    {"RZ4HW", "APPL C2C RZ4 DISKMAP HCI HWVM IMAGE SBRM SNAPSHOT UTIL HDW"},
    {"RZ4HW_DETAIL", "RZ4HW RZ4_DETAIL ALL_IMAGE HCI HCI_DETAIL LSM SESSION VERBINFO HDW_DETAIL"},
    {"ALL_PROC", "ALL_BACK ALL_FILE ALL_SESS"},
    {"ALL_SESS", "SESSION VERBINFO SESSVERB VERBADMIN VERBDETAIL C2C"},
    {"ALL_SNAPSHOT", "SNAPSHOT SNAPSHOT_DETAIL SNAPSHOT_DRIVER SNAPSHOT_DRIVER_DETAIL"},
    {"ALL_VSS", "VSS OBJENUM ALL_SNAPSHOT SBRM C2C RESTFILECOPY RESTORE UTIL HCI HCI_DETAIL "
                "GROUPS DISKMAP DISKMAP_DETAIL WIN2K LPM"},
    {"DEVELOP", "SERVICE -TIMESTAMP"},
    {"MOBILE", "DELTA ENCRYPT -TIMESTAMP"},
    {"NETWARE", "SMSDEBUG SMS_DETAIL TXN TID"},
    {"OPTIONS", "CONFIG"},
    {"PERFORM", "CONFIG STATS"},
    {"SERVICE", "ALL -NLS -COMMDETAIL -COMMFULL -DIRDETAIL -MEMORY -MEMDETAIL -VERBDETAIL "
                "-MAC_DETAIL -INCLEXCL_DETAIL -CLIENTTYPE -PROXY_DETAIL -EXTRC_DETAIL -DEBUG "
                "-PFM_DETAIL -VM_DETAIL -VSS_DETAIL -XATTR_DETAIL -RX49009 -BTREEDB -EDITOR "
                "-CACHEDB -DBPERF -EXCLUDECACHE -SMSIGNALHANDLER -FP -FPDETAIL1 -FPDETAIL2 "
                "-DEDUPENTER -DEDUPDETAIL"},
    {"SCHEDULER", "SERVICE -THREAD_STATUS -PFM -PFM_DETAIL INCLEXCL_DETAIL"},
    {"SUBFILE", "DELTA DELTASTAT TXN"},
    {"SMALL", "SM SMLOG SMVERBOSE SMSIGNALHANDLER SMXDSM SMXDSMDETAIL SMSESS SMSCOUT "
              "SMSCOUTDETAIL SMSCOUTSEARCH SMSCOUTSEARCHDETAIL SMSCOUTSCAN SMSCOUTSCANDETAIL "
              "SMSCOUTQUERY SMSCOUTQUERYDETAIL SMSCOUTCOMM SMSCOUTCOMMDISPATCHER "
              "SMSCOUTCOMMCALLER SMSCOUTCOMMSOAP SMSCOUTHASHTABLE SMSCOUTHASHTABLEDETAIL "
              "SMRECONCILE SMRECONCILEDETAIL SMMULTISERVER SMEXCEPTION SMAUTOMIG "
              "SMAUTOMIGDETAIL SMFSTABLE SMFSTABLEDETAIL"},
    {nullptr, nullptr}};

static TraceObject_t traceObject;
TraceObject_t *traceObj = nullptr;

// Clears every class flag.
static void clearClasses() {
    for (const TrClass *c = ClassTable; c->name; c++)
        *c->flag = 0;
}

// A second call while the object exists returns 0 and changes nothing, not even the client type or
// callback.
int new_TraceObject(cliType_t type, unsigned long threadValue, trTIDCallback_t tidCallback) {
    if (traceObj)
        return 0;
    int saved = errno;
    TraceObject_t *t = &traceObject;
    clearClasses();
    // Texts left from earlier use are freed before the flag is overwritten; the other order would
    // lose the pointer.
    for (const TestClass *f = TestClassTable; f->name; f++) {
        if (f->flag->text)
            VUD_FREE(f->flag->text);
        *f->flag = TestFlag{0, 0, nullptr};
    }
    memset(t, 0, sizeof *t);
    t->traceMutex = pkCreateMutex();
    t->lastThread = threadValue;
    t->clientType = type;
    setStream(t, nullptr);
    // Makes the next trEnable switch on the PREFIX and TIMESTAMP classes; trReset sets this again.
    t->firstEnablePending = 1;
    t->tidCallback = tidCallback;
    t->stdoutAllowed = 1;
    // Segments count from 1, as the wrap arithmetic in ckwrap expects: with three segments, 3 % 3
    // + 1 leads back to segment 1.
    t->currentSegment = 1;
    // Published only after the fields are filled in, since a non-null traceObj is what the other
    // functions take as ready.
    traceObj = t;
    errno = saved;
    return 0;
}

// Does not close the trace file. trClose has to come before this call, because it does nothing
// once traceObj is null.
int delete_TraceObject() {
    int saved = errno;
    if (traceObj) {
        pkDestroyMutex(traceObj->traceMutex);
        traceObj->traceMutex = nullptr;
        trDestroyWrapMutex();
    }
    traceObj = nullptr;
    clearClasses();
    for (const TestClass *f = TestClassTable; f->name; f++) {
        if (f->flag->text)
            VUD_FREE(f->flag->text);
        // The null pointer keeps a later new_TraceObject from freeing the same text again. That
        // call also resets the set and number members, which stay as they are here.
        f->flag->text = nullptr;
    }
    errno = saved;
    return 0;
}

// Resumes only when a file name is set. trClose empties that name, so tracing cannot be resumed
// this way after a close.
int trStartTracing() {
    if (traceObj && traceObj->currentFileName[0])
        traceObj->tracingOn = 1;
    return 0;
}

// Pauses output but leaves the stream open and the started state set, so trIsStarted still returns
// 1 while trGetTraceState returns 0.
int trStopTracing() {
    if (traceObj)
        traceObj->tracingOn = 0;
    return 0;
}

int trGetTraceState() {
    return traceObj ? traceObj->tracingOn : 0;
}
int trIsStarted() {
    return traceObj ? traceObj->started : 0;
}
int trTraceIsRunning() {
    return trIsStarted();
}

// Returns the object's own buffer, not a copy: its text changes when trBegin or trClose runs, and
// callers must not free it.
char *trGetTraceFileName() {
    static char empty[1] = "";
    return traceObj ? traceObj->currentFileName : empty;
}

int trIsCommTracingEnabled() {
    return traceObj ? traceObj->commTracing : 0;
}

// The stream is loaded once, as a segment switch may replace it between tests. After trSetNoStdout
// a trace to plain stdout or stderr is refused, while a disk file or console mode, whose stream is
// stderr, still passes.
int trCanOutPut() {
    TraceObject_t *t = traceObj;
    FILE *stream = t ? currentStream(t) : nullptr;
    if (!stream || !t->tracingOn)
        return 0;
    bool realFile = stream != stdout && stream != stderr;
    return t->stdoutAllowed || t->consoleMode || realFile;
}

// trReset leaves this setting alone; new_TraceObject sets it back to allowed.
int trSetNoStdout() {
    if (traceObj)
        traceObj->stdoutAllowed = 0;
    return 0;
}

// Install it before trBegin is given the name CONSOLE: that call asks the callback to open and
// enters console mode only if it returns 0. Only the userData pointer is kept, so what it points
// to must outlive the callback's use.
int trInstallConsoleCallback(trConsoleCallback_t callback, void *userData) {
    if (traceObj) {
        traceObj->consoleCallback = callback;
        traceObj->consoleUserData = userData;
    }
    return 0;
}

// Text longer than 127 characters is cut to fit the field; null is stored as an empty string.
int trSetErrorProg(const char *commandLine) {
    if (!traceObj)
        return 0;
    if (!commandLine)
        commandLine = "";
    snprintf(traceObj->errorProg, sizeof traceObj->errorProg, "%s", commandLine);
    return 0;
}

char *trGetErrorProg() {
    static char empty[1] = "";
    return traceObj ? traceObj->errorProg : empty;
}

int trRouteErrToFile(FILE *stream) {
    if (traceObj)
        traceObj->errRouteStream = stream;
    return 0;
}

// ---- switching classes by name ----

static void upper7(char *s) {
    for (; *s; s++)
        if (*s >= 'a' && *s <= 'z')
            *s = (char)(*s - 'a' + 'A');
}

// ALL skips these two, so neither ALL nor -ALL changes the line prefix settings. They can still be
// switched by their own names.
static bool isPrefixClass(const char *name) {
    return strcmp(name, "TIMESTAMP") == 0 || strcmp(name, "PREFIX") == 0;
}

// Resolves one blank-separated list with the given value for its members.
static int resolveList(const char *list, int enable, int quiet, const TrClass *classes,
                       const TrAggrClass *aggregates) {
    char token[1279];
    char *cursor = const_cast<char *>(list);
    for (;;) {
        GetToken(&cursor, token, sizeof token);
        if (!token[0])
            return 0;
        bool negated = token[0] == '-';
        char *name = token + (negated ? 1 : 0);
        upper7(name);
        // A minus can only switch off. For -SERVICE the members are resolved with enable 0, so its
        // inner -NLS also gives 0 rather than turning NLS on.
        int value = enable && !negated ? 1 : 0;

        if (strcmp(name, "ALL") == 0) {
            for (const TrClass *c = classes; c->name; c++)
                if (!isPrefixClass(c->name))
                    *c->flag = (unsigned char)value;
            continue;
        }
        // Aggregates are searched before classes, so an aggregate hides a class of the same name.
        // A null aggregate table is allowed.
        const TrAggrClass *a = aggregates;
        while (a && a->name && strcmp(a->name, name) != 0)
            a++;
        if (a && a->name) {
            // Members may be aggregates themselves, in any table order. No aggregate may lead back
            // to itself, or this recursion would not end.
            if (resolveList(a->members, value, quiet, classes, aggregates) != 0)
                return -1;
            continue;
        }
        const TrClass *c = classes;
        while (c->name && strcmp(c->name, name) != 0)
            c++;
        if (c->name) {
            *c->flag = (unsigned char)value;
            continue;
        }
        if (!quiet)
            printf("Invalid trace flag: %s\n", name);
        return -1;
    }
}

int trEnable(const char *list, int quiet, const TrClass *classes, const TrAggrClass *aggregates) {
    int saved = errno;
    // Done before the list is resolved so that the list can override it: DEVELOP ends with
    // -TIMESTAMP, which would otherwise be undone.
    if (traceObj && traceObj->firstEnablePending) {
        TR_PREFIX = 1;
        TR_TIMESTAMP = 1;
        traceObj->firstEnablePending = 0;
    }
    int rc = resolveList(list ? list : "", 1, quiet, classes, aggregates);
    if (traceObj) {
        // Recomputed from the whole table rather than from the list, because a communication class
        // may still be on from an earlier call or may just have been switched off.
        int comm = 0;
        for (const TrClass *c = classes; c->name; c++)
            if (c->comm && *c->flag)
                comm = 1;
        traceObj->commTracing = comm;
        // Set even when the list held an unknown name; the caller learns of that only through the
        // return code.
        traceObj->tracingOn = 1;
    }
    errno = saved;
    return rc;
}

int trEnable(const char *list, int quiet) {
    return trEnable(list, quiet, ClassTable, AggrTable);
}

// ---- queries ----

int trQueryTraceFlags() {
    std::string out = "Trace Class Table:\n";
    for (const TrClass *c = ClassTable; c->name; c++) {
        if (c != ClassTable)
            out += ", ";
        out += c->name;
    }
    out += "\n\nTrace Aggregate Table:\n";
    fputs(out.c_str(), stdout);
    for (const TrAggrClass *a = AggrTable; a->name; a++)
        printf("%s = %s\n", a->name, a->members);
    return 0;
}

// Writes through trPrint, to wherever the trace goes, unlike trQueryTraceFlags, which prints to
// stdout and needs no trace object.
int trQuery() {
    if (!trCanOutPut())
        return 0;
    std::string out = "Current trace classes enabled: ";
    bool any = false;
    for (const TrClass *c = ClassTable; c->name; c++) {
        if (!*c->flag)
            continue;
        out += any ? ", " : "\n ";
        out += c->name;
        any = true;
    }
    out += any ? "\n\n" : "\nNone\n\nTracing not active.\n";
    trPrint("%s", out.c_str());
    return 0;
}

// Text of a numbered message, or empty when the catalogue has none.
static std::string messageText(unsigned number) {
    char *text = nullptr;
    nlMessage(&text, number);
    std::string s = text ? text : "";
    if (text)
        VUD_FREE(text);
    return s;
}

// With a buffer the report is produced even when tracing is off, as the output test applies only
// to printing. Form e lists the enabled classes, f the disabled ones and g all of them with their
// state; other values give just the four header lines.
int trStatus(char form, char *buffer) {
    TraceObject_t *t = traceObj;
    bool toStdout = !buffer && trCanOutPut();
    if (!buffer && !toStdout)
        return 0;
    char line[1400];
    std::string out;
    snprintf(line, sizeof line, "  TRACEFILE:    %s\n", t ? t->baseFileName : "");
    out += line;
    snprintf(line, sizeof line, "  TRACEMAX :    %u\n", t ? t->maximum : 0u);
    out += line;
    snprintf(line, sizeof line, "  TRACESEGSIZE: %u\n", t ? t->segmentSize : 0u);
    out += line;
    snprintf(line, sizeof line, "  TRACE STATUS: %s\n\n", t && t->started ? "Enabled" : "Disabled");
    out += line;
    if (form == 'e' || form == 'f') {
        out += messageText(form == 'e' ? 11230 : 11231);
        for (const TrClass *c = ClassTable; c->name; c++) {
            // One comparison serves both forms: for e it holds when the flag is set, for f when it
            // is clear.
            if ((*c->flag != 0) == (form == 'e')) {
                snprintf(line, sizeof line, "  %s\n", c->name);
                out += line;
            }
        }
    } else if (form == 'g') {
        out += messageText(11232);
        int column = 0;
        for (const TrClass *c = ClassTable; c->name; c++) {
            snprintf(line, sizeof line, *c->flag ? "  %-23sON " : "  %-23sOFF", c->name);
            out += line;
            // Two classes share a line, so column alternates between 0 and 1. With an odd number
            // of classes it ends at 1 and the half-filled line is closed after the loop.
            out += column == 0 ? "   " : "\n";
            column = 1 - column;
        }
        if (column == 1)
            out += "\n";
        out += "\n";
    }
    if (buffer)
        memcpy(buffer, out.c_str(), out.size() + 1);
    else
        fputs(out.c_str(), stdout);
    return 0;
}

// ---- call-site objects ----

void TRACE_Fkt::operator()(unsigned char flag, const char *format, ...) {
    // The TRACE macro has tested the flag already; this test serves sites that call the object
    // directly.
    if (!flag)
        return;
    // Keeps errno unchanged, so a trace call may stand between a failing system call and the code
    // that reads its error.
    int saved = errno;
    va_list ap;
    va_start(ap, format);
    trVPrintf(file_, line_, format, ap);
    va_end(ap);
    errno = saved;
}

TREnterExit<char>::TREnterExit(const char *file, unsigned line, const char *function)
    : file_(file), line_(line), function_(nullptr) {
    int saved = errno;
    size_t n = function ? strlen(function) : 0;
    // The name is copied so that trailing blanks can be cut and the exit line does not depend on
    // the caller's string. If the allocation fails, both entry and exit go untraced.
    function_ = static_cast<char *>(VUD_MALLOC((unsigned)n + 1));
    if (function_) {
        memcpy(function_, function ? function : "", n + 1);
        while (n > 0 && isspace((unsigned char)function_[n - 1]))
            function_[--n] = 0;
        if (TR_ENTER)
            trPrintf(file_, line_, "ENTER =====> %s\n", function_);
    }
    errno = saved;
}

TREnterExit<char>::~TREnterExit() {
    int saved = errno;
    if (function_) {
        // EXIT is tested when the scope ends, independently of ENTER, so switching classes in
        // between can leave one line without its partner.
        if (TR_EXIT)
            trPrintf(file_, line_, "EXIT  <===== %s\n", function_);
        VUD_FREE(function_);
    }
    errno = saved;
}
