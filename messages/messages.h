// Numbered messages: showing, formatting and logging them.
//
// Every function takes a message number and the message's inserts in the
// order of the message's definition.  A text handed out is allocated with
// vudCalloc and freed by the caller with vudFree; a missing message yields a
// null text and no output.  Showing a message raises the process return code
// with its number, copies messages of severity W, E, S and L to the error
// log, and in schedule mode copies shown messages to the schedule log.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cwchar>

#include "messages/message_catalogue.h"

// 1 while a scheduled operation runs; shown messages then also go to the
// schedule log.
extern int ScheduleMode;

// Showing.
int nlprintf(unsigned number, ...);
int nlvfprintf(FILE *stream, unsigned number, va_list args);
int nlfprintf(FILE *stream, unsigned number, ...);

// Formatting only (the return code is not changed).
char *nlMessage(char **textOut, unsigned number, ...);
wchar_t *nlMessage(wchar_t **textOut, unsigned number, ...);
int nlsprintf(char **textOut, unsigned number, ...);
int nlsprintf(wchar_t **textOut, unsigned number, ...);
int nlvsprintf(char **textOut, unsigned number, va_list args);
int nlvsprintf(wchar_t **textOut, unsigned number, va_list args);
// The same from the American English catalogue.
int nlEngsprintf(char **textOut, unsigned number, ...);
int nlEngsprintf(wchar_t **textOut, unsigned number, ...);
int nlEngvsprintf(char **textOut, unsigned number, va_list args);
int nlEngvsprintf(wchar_t **textOut, unsigned number, va_list args);

// Formatting and logging to the error log.
char *nlLogMessage(char **textOut, unsigned number, ...);
wchar_t *nlLogMessage(wchar_t **textOut, unsigned number, ...);
int nlLogsprintf(char **textOut, unsigned number, ...);
int nlLogsprintf(wchar_t **textOut, unsigned number, ...);
int nlLogvsprintf(char **textOut, unsigned number, va_list args);
int nlLogvsprintf(wchar_t **textOut, unsigned number, va_list args);
// Formats, logs and hands the text to the system log; -1 when flag is 0 or
// there is no text, else 0.
int psLogNlsMsg(unsigned number, short level, int flag, ...);
int psLogFinalStats(void *statusBlock, void *session);

// Log writers.  LogMsg returns the bytes written, 0 when the error log is
// not opened, 109 without message object, text or mutex, 621 when the write
// failed.  LogSchedMsg and LogAuditMsg return 0.
int LogMsg(const char *text);
int LogMsg(const wchar_t *text);
int LogSchedMsg(const char *text);
int LogSchedMsg(const wchar_t *text);
// The char* form removes one trailing line end from the caller's text.
int LogAuditMsg(char *text);
int LogAuditMsg(const char *text);
int LogAuditMsg(const wchar_t *text);
// 0 stops logging to the error and schedule logs, 1 resumes it.
void SetMsgLoggingMode(int mode);

// An event record that reports a message to the storage server.
struct eventLog_t {
    uint16_t msgNum;
    uint16_t msgSize; // length of the formatted text
    uint8_t sevCode;  // event severity
    uint8_t argCount; // number of inserts
    uint8_t flags;    // EVENT_* below
};

enum {
    EVENT_ADD_NEWLINE = 0x01,
    EVENT_TO_STDOUT = 0x02,
    EVENT_TO_ERRORLOG = 0x04,
    EVENT_INSERT_ITEMS = 0x08,
    EVENT_CACHE = 0x10,
    EVENT_TO_CALLBACK = 0x20
};

// Insert item types.
enum { EVENT_ITEM_CHAR = 1, EVENT_ITEM_UINT16 = 2, EVENT_ITEM_INT32 = 3, EVENT_ITEM_STRING = 5 };

// Lays out message event->msgNum in the data area: the insert items (when
// flag 8 is set) followed by the text without terminator.  Returns the bytes
// used, 0 when the message is missing or does not fit in avail bytes.
int nlLogPrintf(eventLog_t *event, unsigned char *data, unsigned avail, va_list args);

// Writes one insert item (big-endian length and type, then the data) at
// *dataP and advances it, never past dataEnd; returns 0 when it did not fit
// (the pointer still advances by the item's size).  value points to the
// character (char, or wchar_t when wide), the uint16_t or the int32_t; for a
// string it is the string itself (wchar_t* when wide).
int nlInsertItem(unsigned char **dataP, unsigned char *dataEnd, int type, int wide,
                 const void *value);
