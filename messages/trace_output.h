// Composing and writing trace lines, numbered messages in the trace and
// diagnostics that go to both the trace and the error log.
#pragma once

#include <cstdarg>
#include <cwchar>

#include "foundation/tokens.h"

// Size of one composed trace line (prefix, text and terminator) and of the
// line prefix.
constexpr unsigned TR_LINE_SIZE = 4862;
constexpr unsigned TR_PREFIX_SIZE = 128;

// Writers: the number of characters written, or negative on failure.
int trOutTSTrMessage(const char *text);
int trOutTrMessage(const char *text);

// Formatting entries; all leave errno as they found it.
int trPrintf(const char *file, unsigned line, const char *format, ...)
    __attribute__((format(printf, 3, 4)));
int trVPrintf(const char *file, unsigned line, const char *format, va_list args);
int trPrintf(const char *file, unsigned line, const wchar_t *format, ...);
int trVPrintf(const char *file, unsigned line, const wchar_t *format, va_list args);
int trPrint(const char *format, ...) __attribute__((format(printf, 1, 2)));
int trPrint(const wchar_t *format, ...);
int trPrintStr(unsigned char *bytes, int length, CharForm form);
int trPrintFormattedDump(void *start, unsigned length, unsigned char bytesPerLine);

// Numbered messages into the trace, and to the error log, trace and error
// program. flags is a trace-class flag value, optionally or-ed with 2 (ask
// for the error program).
int trNlsPrintf(const char *file, unsigned line, unsigned messageNumber, ...);
int trNlsLogPrintf(const char *file, unsigned line, unsigned char flags, unsigned messageNumber,
                   ...);

// Free-text diagnostic to the error log and the trace.
int trLogDiagMsg(const char *file, unsigned line, unsigned char flags, const char *format, ...)
    __attribute__((format(printf, 4, 5)));
int trLogDiagMsg(const char *file, unsigned line, unsigned char flags, const wchar_t *format, ...);

// Thread-id callback installed in the trace object by the programs.
int trTIDProc(char *banner, char *prefix);

// Starts the scheduler's status log; usedName (may be null) receives the
// file name in use.
int trInitializeStatusLog(const char *directory, const char *fileName, char *usedName);
