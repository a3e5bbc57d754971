// Stanza files: plain-text settings files made of named sections.
//
//   [name]            head line; the name is matched ignoring ASCII case
//   ; comment         first non-blank character ";"
//   key=value         key as it stands up to the first "=", value without
//                     its trailing white space
//   value             a plain line of a list stanza
//
// Lines hold at most STANZA_MAX_LINE characters besides the line feed.
// Values may refer to environment variables as "${NAME}"; the readers
// replace the references.  Texts handed out are allocated with vudMalloc and
// freed by the caller with vudFree.
//
// Every writer builds the new file in a temporary beside it and renames the
// temporary over it, so a crash leaves the old file or the new one.  Nothing
// here locks: callers that share a file hold their own lock around each call.
#pragma once

#include <cstdio>

// Longest line, line feed not counted.
constexpr unsigned STANZA_MAX_LINE = 1060;
// Buffer that lines are read into (line, line feed, terminator).
constexpr unsigned STANZA_LINE_BUFFER = 1062;
// Room for an environment-expanded value, terminator included.
constexpr unsigned STANZA_EXPAND_BUFFER = STANZA_MAX_LINE + 2;

// The value of key in stanza, references expanded, newly allocated; deflt
// when the file cannot be opened or the stanza or key is missing.  Null when
// the result is empty, when a line is too long, when the expanded value does
// not fit STANZA_EXPAND_BUFFER, or when memory is short.
char *psGetStanzaStringValue(const char *stanza, const char *key, const char *deflt,
                             const char *fileName);

// The plain lines of a list stanza, trimmed and expanded, into values (room
// for max values and a closing null); their number into count.  0; 104 when
// the file cannot be opened, the stanza is missing or empty, a line is too
// long or an expanded value does not fit (count 0); 146 when the stanza holds
// more than max values (nothing kept, count max + 1); 102 when memory is
// short (count 0).
int psGetStanzaStrings(const char *fileName, const char *stanza, char **values,
                       unsigned short *count, unsigned short max);

// Sets key to value in stanza: the new entry becomes the first of the
// stanza and every older entry of the key goes.  The file or the stanza is
// made when missing.  1 when written, 0 otherwise: key or value null or
// empty, a key or value holding a line feed, an entry line longer than
// STANZA_MAX_LINE, a file that exists but cannot be read, a missing stanza
// in a file with a line too long (the stanza could not be read behind it),
// or a failed write (the file is then unchanged).
int psPutStanzaStringValue(const char *stanza, const char *key, const char *value,
                           const char *fileName);

// Replaces the plain lines of a list stanza by the null-terminated array
// values; comment lines of the stanza stay.  The file or the stanza is made
// when missing.  1 when written, 0 otherwise (as above; every value must fit
// one line).
int psPutStanzaStrings(const char *fileName, const char *stanza, const char *const *values);

// Positions file just after the head line of stanza; false when there is
// none before the end of the file or a line that is too long.
bool FindStanza(const char *stanza, FILE *file);

// Writes the new lines of a stanza to out; the result is the writer's.
typedef int (*stanzaInsert_t)(FILE *out, void *key, void *value);
// "%s=%s\n" with the key and value texts; 1.
int ValueInsert(FILE *out, void *key, void *value);
// Each text of the null-terminated array value with a line feed; 1.
int ArrayInsert(FILE *out, void *key, void *value);

// Rewrites fileName with file standing just after the head line of stanza
// (as FindStanza leaves it): the lines up to the head stay, insert writes
// the new lines right after it, and the rest of the stanza follows without
// the lines being replaced: with a key, its entry lines; without one (null),
// every line that is not a comment.  Everything from the next head line on
// stays.  The result is insert's, or 0 when the file could not be rewritten.
// The caller opened file and closes it.
int InsertStanzaStuff(const char *fileName, const char *stanza, FILE *file, void *key, void *value,
                      stanzaInsert_t insert);

// Copies src to dst (size bytes, terminator included) with each "${NAME}"
// replaced by the variable's value, or by nothing when it is not set; a
// name without its "}" runs to the end of src.  False, with dst empty, when
// the result does not fit.
bool ExpandEnvironmentStrings(const char *src, char *dst, unsigned size);

// Test hook: when set, called by a writer once the temporary holding the
// new contents is complete and synced, just before it is renamed over
// fileName.
extern void (*stanzaBeforeRenameHook)(const char *tempPath, const char *fileName);
