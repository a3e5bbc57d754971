// Trace facility: trace classes, aggregates, test flags, the process-wide
// trace object with its wrapping and segmented trace file, and the call-site
// objects TRACE_Fkt and TREnterExit.
#pragma once

#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <sys/types.h>

#include "platform/threads.h"

// One byte flag per trace class; 0 off, 1 on.  Every thread reads the flags
// at its trace calls while one thread may switch them (trEnable, trReset, a
// trace file that cannot be written): each is an atomic byte, read and set
// without ordering anything else.
class TrFlag {
public:
    constexpr TrFlag() : value_(0) {}
    TrFlag(const TrFlag &) = delete;
    operator unsigned char() const { return value_.load(std::memory_order_relaxed); }
    TrFlag &operator=(unsigned char value) {
        value_.store(value, std::memory_order_relaxed);
        return *this;
    }
    TrFlag &operator=(const TrFlag &other) { return *this = static_cast<unsigned char>(other); }

private:
    std::atomic<unsigned char> value_;
};

#define TR_CLASS(name, var, comm) extern TrFlag var;
#include "messages/trace_classes.def"
#undef TR_CLASS

// A test flag: set when given, a number after a colon, an owned text.
struct TestFlag {
    unsigned char set;
    int32_t number;
    char *text;
};

#define TEST_FLAG(name, var, secret) extern TestFlag var;
#include "messages/test_flags.def"
#undef TEST_FLAG

// Program kinds, shown by the CLIENTTYPE prefix.
enum cliType_t {
    ctCLBackup = 0,
    ctCLAdmin = 1,
    ctGUIBackup = 2,
    ctODBCDriver = 3,
    ctCLAPI = 4,
    ctCLSpaceMGT = 5,
    ctDICAD = 6,
    ctDIWebClien = 7,
    ctJBBDaemon = 8,
    ctUtlAppl = 9,
    ctCLUtlAppl = 10,
    ctGUIUtlAppl = 11,
    ctDIJavaGUI = 12
};

// Rows of the class, aggregate and test-flag tables; each table ends with a
// row whose name is null.
struct TrClass {
    const char *name;
    TrFlag *flag;
    uint32_t comm; // non-zero for communication classes
};

struct TrAggrClass {
    const char *name;
    const char *members; // blank-separated classes, aggregates or ALL, "-" to switch off
};

struct TestClass {
    const char *name;
    TestFlag *flag;
    unsigned char secret; // the value is a password: never printed
};

// Instrumentation classes selected by the INSTRUMENT test flag.
struct InstrClass {
    const char *description;
    const char *keyword;
    uint32_t bit;
    uint32_t firstCategory;
    uint32_t lastCategory;
};

extern const TrClass ClassTable[];
extern const TrAggrClass AggrTable[];
extern const TestClass TestClassTable[];
extern const InstrClass iClasses[3];

// Console callback message kinds.
enum trConsoleMsg_t { trConsoleOpen = 0, trConsoleText = 1, trConsoleClose = 2 };

typedef int (*trConsoleCallback_t)(trConsoleMsg_t kind, const char *text, void *userData);
// Fills the banner (written before the line when non-empty) and the thread
// prefix; returns the prefix length.
typedef int (*trTIDCallback_t)(char *banner, char *prefix);

// The trace object: one static instance reached through traceObj.
struct TraceObject_t {
    FILE *stream;          // trace file, stdout, stderr or null
    FILE *errRouteStream;  // numbered messages are copied here
    int64_t wrapStart;     // where writing resumes after a wrap
    int64_t nextWrite;     // where the next text goes in wrap mode
    MutexDesc *traceMutex; // guards opening, closing, resetting, naming
    unsigned long lastThread;
    cliType_t clientType;
    char errorProg[128];
    int commTracing;
    int wrapMode;
    int firstEnablePending;
    int errorProgFailureReported;
    int stdoutAllowed;
    char baseFileName[1280];
    char currentFileName[1288];
    uint32_t maximum; // megabytes; 0 = no limit
    int sizeOptionsGiven;
    uint32_t segmentSize;  // megabytes; 0 = no segments
    uint32_t segmentCount; // 0xFFFFFFFF = unbounded
    uint32_t currentSegment;
    uint32_t previousSegment;
    uint32_t lastSegmentSize;
    int segmentSwitch;
    int tracingOn;
    int consoleMode;
    trConsoleCallback_t consoleCallback;
    void *consoleUserData;
    trTIDCallback_t tidCallback;
    int started;
};

extern TraceObject_t *traceObj;

// The stream as a writer sees it before its turn: a writer's segment switch
// replaces it while others look (set only through setStream).
inline FILE *currentStream(const TraceObject_t *t) {
    return __atomic_load_n(&t->stream, __ATOMIC_ACQUIRE);
}
inline void setStream(TraceObject_t *t, FILE *stream) {
    __atomic_store_n(&t->stream, stream, __ATOMIC_RELEASE);
}

constexpr uint32_t TR_SEGMENTS_UNBOUNDED = 0xFFFFFFFFu;

// Object and state.
int new_TraceObject(cliType_t type, unsigned long threadValue, trTIDCallback_t tidCallback);
int delete_TraceObject();
int trReset(int closeFile);
int trClose(int resetFirst);
int trStartTracing();
int trStopTracing();
int trGetTraceState();
int trIsStarted();
int trTraceIsRunning();
char *trGetTraceFileName();
int trIsCommTracingEnabled();
int trCanOutPut();
int trSetNoStdout();
int trInstallConsoleCallback(trConsoleCallback_t callback, void *userData);
int trSetErrorProg(const char *commandLine);
char *trGetErrorProg();
int trRouteErrToFile(FILE *stream);

// Classes.
int trEnable(const char *list, int quiet);
int trEnable(const char *list, int quiet, const TrClass *classes, const TrAggrClass *aggregates);
int trQueryTraceFlags();
int trQuery();
int trStatus(char form, char *buffer);

// Test flags.
int trProcTestFlags(const char *list);
int trProcTestFlags(const char *list, const TestClass *table);
int FindSimple(const char *name, const TestClass *table);
int trPrintEnabledTestFlags();
int trQueryTestFlags();

// Trace file.
int trSetTraceFileName(const char *name);
int trSetMaxTraceSize(unsigned megabytes);
int trSetMaxTraceSegSize(unsigned megabytes);
int trBegin(const char *name, int announce);

// Wrapping file internals shared with the writers; called with the wrap
// mutex held. ckwrap makes room for length bytes and positions the stream
// at the next write; SetNextWrite records the current position in the header.
void ckwrap(unsigned length);
void SetNextWrite();
int trAcquireWrapMutex();
int trReleaseWrapMutex();
void trDestroyWrapMutex();

// A trace call site: TRACE_Fkt(trSrcFile, __LINE__)(TR_X, "format", ...), or
// the shorthand TRACE(TR_X, "format", ...) with
//   static const char trSrcFile[] = __FILE_NAME__;
// declared once in the source file.
class TRACE_Fkt {
public:
    TRACE_Fkt(const char *file, unsigned line) : file_(file), line_(line) {}
    void operator()(unsigned char flag, const char *format, ...)
        __attribute__((format(printf, 3, 4)));

private:
    const char *file_;
    unsigned line_;
};

#define TRACE(flag, ...)                                                                           \
    do {                                                                                           \
        if (flag)                                                                                  \
            TRACE_Fkt(trSrcFile, __LINE__)(flag, __VA_ARGS__);                                     \
    } while (0)

// Scope guard that traces function entry (class ENTER) and exit (class EXIT).
template <typename CharT> class TREnterExit;

template <> class TREnterExit<char> {
public:
    TREnterExit(const char *file, unsigned line, const char *function);
    ~TREnterExit();
    TREnterExit(const TREnterExit &) = delete;
    TREnterExit &operator=(const TREnterExit &) = delete;

private:
    const char *file_;
    unsigned line_;
    char *function_;
};

#include "messages/trace_output.h"
