// Commands and small parsers of the space-management layer: our own
// commands run from an argument vector (never through a shell), formatted text in fresh memory,
// line and token readers for text files, and number parsers.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <cstdio>

// Reason of the last failure of a space-management module function: 72 no
// memory, 1 a system call failed, 229 no mount point, 99 file system not
// found.
extern int osmerrno;
constexpr int OSM_NO_MEMORY = 72;
constexpr int OSM_SYSCALL_FAILED = 1;
constexpr int OSM_NO_MOUNT_POINT = 229;
constexpr int OSM_FS_NOT_FOUND = 99;

// Lines nextline has read (comments and empty lines counted).
extern int line;

// Runs the program argv[0] (a full path) with the argument vector argv,
// without a shell, its standard output captured into buffer (at most
// length - 1 bytes kept, zero-terminated; more output is read and dropped);
// with mergeStderr its standard error goes to the same pipe (otherwise to
// /dev/null).  The wait status, or -1 when it cannot run.
int processExecCall(const char *const argv[], char *buffer, int length, int mergeStderr);

// Decodes a wait status: 0 and the exit code when the child exited; 1 and the
// signal when a signal ended it; -1 (and the stop signal) when it stopped;
// -1 otherwise.
int rt_exit(int status, int *value);

// Forwards to the file-system hook dmiAddFS: 0.
int OSFSTabAddFSM(const char *fsName);
// Nothing to do: 0.
int vudClose(uint64_t sid);

// Formatted text in a new zero-filled allocation of size bytes (vudFree);
// null and osmerrno 72 without memory.  A text that does not fit writes
// message 9171 and aborts the process.
char *vmprintf(unsigned size, const char *format, ...) __attribute__((format(printf, 2, 3)));

// Splits text in place into count tokens separated by blanks and tabs; a
// new array (vudFree) of count pointers, the missing ones pointing at the
// end of the text; null without memory.
char **tokens(char *text, int count);

// The next line of any length without its newline, in a new allocation
// (vudFree); a last line without a newline is returned too.  Null at the end
// of the file, and null with osmerrno 72 when memory runs out.
char *fgetl(FILE *stream);
// The next line that is neither empty nor begins with "#"; counts every line
// read in `line`.
char *nextline(FILE *stream);
// fgetl on standard input.
char *getl();
// Appends tail to the allocated text, enlarging it; the enlarged text, or
// null (the old text freed) without memory.
char *strmcat(char *text, const char *tail);

// Like strtoul, returned as 64 bits: values above 4294967295 give ERANGE and
// 4294967295; "-" negates.
uint64_t mystrtoul(const char *text, char **end, int base);
// One signed decimal number at the cursor (see the algorithm in the source):
// 0 with the value, -1 at the end of the text, at "#" or on a bad character.
int get_long(char **cursor, int64_t *value);
// As get_long, storing the low byte of the value.
int get_int(char **cursor, char *value);

// Sleeps milliseconds.
void delay(int milliseconds);
