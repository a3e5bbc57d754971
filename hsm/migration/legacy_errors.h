// The error-number facility of the space-management code: a process-wide
// error number with a fixed table of texts, turned into text, a formatted
// message or a line on standard error; and small text helpers of the
// readers of the older one-line configuration format.
#pragma once

#include <cstdint>
#include <cstdio>

constexpr unsigned VYR_TEXT_SIZE = 256;

// The current error number of the calling thread (0: none); each recall
// thread keeps its own.  1 stands for the system error of
// errno, 2 for the database error text in vistaerror.
extern thread_local int vyrerrno;
extern const int16_t maxvyrerrno; // the number of table entries
extern const char *const vyrerrlst[232];
extern char vistaerror[VYR_TEXT_SIZE];

// The text of the current number: "unknown error" outside the table.
const char *vyrstrerr();
// The current error formatted as "prefix: text" (or the text alone for a
// null or empty prefix) in a static buffer.
char *vyrsperror(const char *prefix);
// The current error as a line on standard error.
void vyrperror(const char *prefix);

// The rest of the line after blanks and tabs: 0 at its end or at "#",
// else 1 with *rest at it and the cursor at the end of the text.
int getRestAsString(char **cursor, char **rest);
// The decimal digits of value, zero-terminated, at the start of buffer
// (room for 11 characters); returns buffer.
char *hsmUl2a(char *buffer, uint32_t value);

FILE *getStderr();
FILE *getStdout();
