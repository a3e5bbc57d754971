// Trace facility: trace classes, test flags, the trace object and the
// call-site objects TRACE_Fkt and TREnterExit.
#pragma once

#include <cstdarg>
#include <cstdint>

// One byte flag per trace class; 0 off, 1 on.
#define TR_CLASS(name, var, comm) extern unsigned char var;
#include "messages/trace_classes.def"
#undef TR_CLASS

// A test flag: set when given, a number after a colon, an owned text.
struct TestFlag {
    unsigned char set;
    int32_t number;
    char *text;
};

extern TestFlag TEST_AUDITLOGRC;
extern TestFlag TEST_DISABLE_DIAG_LOGMSGS;

// Every source file that traces defines its own name once:
//   static const char trSrcFile[] = __FILE__;
// and traces with
//   TRACE_Fkt(trSrcFile, __LINE__)(TR_CLASS_FLAG, "format", ...);
// or the shorthand TRACE(TR_CLASS_FLAG, "format", ...).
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

// Trace output (prefixes, diagnostics to the error log).
int trPrintf(const char *file, unsigned line, const char *format, ...)
    __attribute__((format(printf, 3, 4)));
int trVPrintf(const char *file, unsigned line, const char *format, va_list args);
int trLogDiagMsg(const char *file, unsigned line, unsigned char flags, const char *format, ...)
    __attribute__((format(printf, 4, 5)));
int trCanOutPut();
int trNlsPrintf(const char *file, unsigned line, unsigned messageNumber, ...);
int trNlsLogPrintf(const char *file, unsigned line, unsigned char flags, unsigned messageNumber, ...);
extern TestFlag TEST_MEMPOOLSIZE;
