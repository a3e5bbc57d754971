// Reading the options files: the system options file with its prologue and
// server stanzas, the user options file, update files, the prescan passes
// that pick trace, log, language and server options before everything else,
// the reset of a server stanza's options, and the line lists through which an
// editor loads, checks, comments out and writes back an options file.
//
// Every reader fills the caller's optError before it validates a statement
// (keyword, line text, line number; the file name once the file is known), so
// that after a failure the record names the failing statement.  A statement
// whose option holds a secret (PASSWORD and the like) never reaches the
// record, a trace or a report in the clear: its value is shown as "****".
#pragma once

#include <cstdio>

#include "options/option_table.h"

class clientOptions;
struct optError;

// Buffer sizes: a line is at most OPTF_LINE_SIZE - 1 characters (a longer one
// is read as several lines), a token at most OPTF_TOKEN_SIZE - 1, a server
// name at most OPTF_SERVER_NAME_MAX.  Path arguments that are written back
// need OPTF_PATH_SIZE bytes.
constexpr unsigned OPTF_LINE_SIZE = 3585;
constexpr unsigned OPTF_TOKEN_SIZE = 1280;
constexpr unsigned OPTF_SERVER_NAME_MAX = 64;
constexpr unsigned OPTF_PATH_SIZE = 1280;

// Return codes of the readers besides those of the option table (109 missing
// record or path, 400 unknown keyword, bad name or value or a broken rule,
// 402 a value that is no token).
constexpr int OPT_RC_FILE_OPEN = 406; // the file cannot be opened
constexpr int OPT_RC_NO_STANZA = 409; // no stanza for the chosen server
constexpr int OPT_RC_NOT_PROLOGUE =
    410; // an option before the first SERVERNAME that may not stand there

// Built-in locations of the user options file.
extern const char OPT_DEFAULT_USER_FILE[];     // "/opt/velmar/zim/client/ba/bin/vud.opt"
extern const char OPT_DEFAULT_API_USER_FILE[]; // "/opt/velmar/zim/client/api/bin/vud.opt"

// ---- Opening ---------------------------------------------------------------

// The system options file: a non-empty path as given, else "vud.sys" in the
// installation directory; the path used is written back (OPTF_PATH_SIZE).
FILE *optOpenSystemOptionFile(clientOptions *opts, char *path, const char *mode);
// The user options file: a non-empty path as given, else from VUD_CONFIG
// (API client: the recorded path, then VUDI_CONFIG), else the installation
// default.  The path used is recorded in the object and written back.
FILE *optOpenUserOptionFile(clientOptions *opts, char *path, const char *mode);
// Opens the user options file for reading as optOpenUserOptionFile does, on
// a copy of path (null: none given); used gets the path used.
FILE *optOpenUserOptionFileCopy(clientOptions *opts, const char *path,
                                char (&used)[OPTF_PATH_SIZE]);

// ---- Reading ---------------------------------------------------------------

// System options file: the prologue (DEFAULTSERVER and the space-management
// settings), then the stanza of the chosen server.  0 or a code above, or the
// code of the option's own acceptor.
int optProcSysOptions(clientOptions *opts, optError *err, char *path, int secondPass);
// User options file in valid mode 4; a missing default file is no error for
// clients other than the API client.
int optProcUserOptions(clientOptions *opts, optError *err, char *path, int secondPass);
// A flat file of statements (user options file or single options file): the
// non-prescan options are first reset to their defaults.
int optProcOptions(clientOptions *opts, optError *err, char *path, int secondPass);
// An update file, found like the user options file; changes only what it
// names.
int optProcUpdateOptions(clientOptions *opts, optError *err, char *path);

// ---- Prescans --------------------------------------------------------------

// Chooses the stanza and takes its prescan options; err's file name carries
// the path in and out (empty: the default).
int optPrescanSysOptFile(clientOptions *opts, optError *err);
// Takes the prescan options of the user options file; failing statements are
// added to the object's error list and the scan goes on (400 at the end).
int optPrescanOptFile(clientOptions *opts, char *path, optError *err);
// As optPrescanOptFile, then starts tracing to TRACEFILE when one is set.
// The first form makes its own error record.
int optPrescanTrOpt(clientOptions *opts, char *path);
int optPrescanTrOpt(clientOptions *opts, char *path, optError *err);

// The options that belong to a server stanza back to their table defaults
// (the space-management client keeps PASSWORDACCESS GENERATE), before
// another server's stanza is read.
int optResetServerStanza(clientOptions *opts);

// ---- Line lists for editors ------------------------------------------------

// One line: an owned copy of its text and the newline or carriage return that
// ended it in the file (0 when none).
struct listElement_t {
    listElement_t *next;
    char *text;
    char terminator;
};
struct osListElement_t {
    osListElement_t *next;
    char *text;
    char terminator;
};

listElement_t *newElement(const char *text, char terminator);
osListElement_t *newOsElement(const char *text, char terminator);
// Frees the list and clears head, tail, cursor and count.
void freeResources(listElement_t **head, listElement_t **tail, listElement_t **cursor, int *count);
void freeResources(osListElement_t **head, osListElement_t **tail, osListElement_t **cursor,
                   int *count);
// Replaces the list by every line of the file (the file stays open); 1, or 0
// without a file or memory (the list is then empty).
int optGetFile(FILE *file, listElement_t **head, listElement_t **tail, listElement_t **cursor,
               int *count);
int optGetFile(FILE *file, osListElement_t **head, osListElement_t **tail, osListElement_t **cursor,
               int *count);
// Writes every line with its terminator, flushes and closes the file; 1, or 0
// without a file.
int optSetFile(FILE *file, listElement_t *list);
int optSetFile(FILE *file, osListElement_t *list);
// Steps the cursor (to the head when it is empty) and returns its text; null
// at the end.
char *getNextString(listElement_t *head, listElement_t **cursor);
char *getNextString(osListElement_t *head, osListElement_t **cursor);
// The element's text becomes "*" and the old text; the new text, or null
// without memory.
char *optCommentOutString(listElement_t *element);
char *optCommentOutString(osListElement_t *element);

// Validates a line list as a user options file (systemForm 0; valid mode 1
// unless keepMode) or as a system options file (systemForm 1).  count ends on
// the number of the last line looked at, the cursor on its element.  0 or the
// first failing code.
int optGetNextErrorString(clientOptions *opts, listElement_t **head, listElement_t **tail,
                          listElement_t **cursor, int *count, int keepMode, int systemForm);

// ---- Secrets ---------------------------------------------------------------

// 1 when the statement's keyword names an option whose value is a secret.
int optIsSecretStatement(const char *line);
// The line as it may be shown: the line itself, or, for a secret statement,
// its keyword followed by " ****" written into out.
const char *optSafeLine(const char *line, char *out, unsigned size);
