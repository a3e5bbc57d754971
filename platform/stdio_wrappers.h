// Files through stdio: opening, line reading and writing, renaming and
// removing, printing, copying files as text or bytes, and the widening of
// "%s" and "%c" conversions in wide formats.
#pragma once

#include <cstdarg>
#include <cstdio>
#include <cwchar>

// fopen; a wide path is converted to the locale's multibyte form first (null
// with errno EILSEQ or ENAMETOOLONG when it does not convert into 1024 bytes).
FILE *pkFopen(const char *path, const char *mode);
FILE *pkFopen(const wchar_t *path, const char *mode);
// fgets and fputs.
char *pkFgets(char *buffer, int size, FILE *file);
int pkFputs(const char *text, FILE *file);
// The wide-text forms and pkLocateFile do nothing on this platform: null, 0, 0.
wchar_t *pkFgets(wchar_t *buffer, int size, FILE *file);
int pkFputs(const wchar_t *text, FILE *file);
int pkLocateFile(const wchar_t *name, wchar_t *path, unsigned size);

// rename and remove; the system result as a 16-bit value.  Wide names are
// converted into at most 256 bytes each (-1 with errno set when they do not
// convert).
short pkRename(const char *from, const char *to);
short pkRename(const wchar_t *from, const wchar_t *to);
short pkRemove(const char *path);

// Printing.  The first argument of pkPrintf and pkFprintf is not used.
// pkFprintf gives -1 for a null file.
int pkPrintf(unsigned, const char *format, ...) __attribute__((format(printf, 2, 3)));
int pkFprintf(unsigned, FILE *file, const char *format, ...) __attribute__((format(printf, 3, 4)));
// Formatting into a caller's buffer of size characters, terminator included;
// 0 or 0xFFFFFFFF state no size.  The result is the number of characters
// stored without the terminator (a text that does not fit is cut); the wide
// form gives -1 when the text was cut or cannot be formatted, the buffer
// still terminated.
int pkSprintf(unsigned size, char *buffer, const char *format, ...)
    __attribute__((format(printf, 3, 4)));
int pkVsprintf(unsigned size, char *buffer, const char *format, va_list args)
    __attribute__((format(printf, 3, 0)));
int pkSprintf(unsigned size, wchar_t *buffer, const wchar_t *format, ...);
int pkVsprintf(unsigned size, wchar_t *buffer, const wchar_t *format, va_list args);

// Copies a text file line by line, yielding (SwitchProcess) after each line.
// 1 on success; 0 when either file cannot be opened, both name the same file,
// or reading or writing fails.
int pkCopyFile(const char *from, const char *to);
int pkCopyFile(const wchar_t *from, const wchar_t *to);

// Copies a file byte for byte in blocks of blockSize (at most 65536) bytes
// into a new file beside the target, which then replaces the target by a
// rename: a failed copy leaves the old target whole, a symbolic link at the
// target's name is replaced and never written through.  A new target gets
// 0644 less the umask, a replaced regular file keeps its permission bits.
// 0 on success; 942 when a file cannot be opened or made, both name the
// same file, or something other than a regular file or a link stands at the
// target's name; 152 on a read error; 165 on a write error (flushing,
// closing and renaming included); 109 for a missing name or a block size
// below 1; 102 when memory is short.
int pkBinCopyFile(const char *from, const char *to, int blockSize);
int pkBinCopyFile(const wchar_t *from, const wchar_t *to, int blockSize);

// A new wide format (freed with vudFree) in which every "%s" or "%c"
// conversion whose bit is set in flags (bit 0 the first conversion, bit 1
// the second, ...) becomes "%ls" or "%lc".  "%%" is no conversion.  Null
// for a null format or when memory is short.
wchar_t *scanstr(unsigned flags, const wchar_t *format);
