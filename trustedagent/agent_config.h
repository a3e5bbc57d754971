// What the trusted agent serves, taken from its own installation: the
// installation directory it was started from, the system options file there
// (owned by root, writable by root only) with the stanza of the caller's
// server, and from that the node, the password file, the message catalogue
// and the error log.  The caller's arguments that name these things are only
// compared with them; one that names anything else is refused.
#pragma once

#include <cstdint>

#include "messages/trace.h"
#include "session/password_file.h"

class clientOptions;

constexpr unsigned PUX_DIR_SIZE = 1024;

struct puxConfig {
    char installDir[PUX_DIR_SIZE]; // without a trailing "/"
    cliType_t optionType;          // the client kind whose options the directory holds
    clientOptions *options;        // owned
    char pswdFile[PSWD_PATH_SIZE]; // the password file of the stanza
    int errorLogOpen;              // the error log of the stanza is open
};

// The installation directory of the running agent: the application-
// programming-interface client's when the program file lies there, else the
// backup-archive client's.  Only these two fixed directories are ever used;
// the environment and the caller's arguments play no part.
void puxFindInstallation(puxConfig *config);

// A new option object for the installation with its defaults (the
// installation directory and the message repository in it); 102 without
// memory.
int puxNewOptions(puxConfig *config);

// Reads the system options file of the installation with the stanza of
// serverName, then derives the values that depend on it.  The file must be
// a regular file owned by root that no one else may write (138 otherwise);
// the reader's code (406 no file, 409 no such stanza, ...) or the
// post-processing's code.  *reason gets a text for the standard error.
int puxReadSystemOptions(puxConfig *config, const char *serverName, const char **reason);

// Opens the error log named by ERRORLOGNAME in the system options file, when
// it names an absolute path there: for appending, never through a symbolic
// link, and only a regular file of root's with a single link (a new one is
// made 0600).  Nothing happens otherwise: the exit lines then reach no file.
void puxOpenErrorLog(puxConfig *config);

// Hands an exit line (ending in a newline) to the error log, unless the
// log's last line already ends with the same text: a caller refused over
// and over leaves one line, not one per call.
void puxLogExitLine(const puxConfig *config, const char *line);

// 0 when the caller's arguments name what the configuration holds and the
// caller (its real user and group ids) may act for the node (USERS and
// GROUPS); else 138 with *reason set.  Compared: the password file
// (arguments 7 and 14), the password directory (15, as the file it gives),
// the installation directory (10), a message repository path (8, when it
// holds a "/"), the node (12) and the server (13).
int puxCheckCaller(const puxConfig *config, char **argv, const char **reason);

// The values the requests use.
const char *puxOwnNode(const puxConfig *config);
const char *puxOwnServer(const puxConfig *config);
const char *puxOwnPasswordDir(const puxConfig *config);
const char *puxOwnLanguage(const puxConfig *config);
int32_t puxOwnClusterNode(const puxConfig *config); // CLUSTERNODE

// Closes the error log and frees the options.
void puxFreeConfig(puxConfig *config);
