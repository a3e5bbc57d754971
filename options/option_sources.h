// Option sources: the environment and installation defaults that fill the
// directory, language and log-name options before any file is read, the
// entry that reads one source (single options file, user options file,
// system options file or update file) into the object, the post-processing
// that derives values once every source is read, the check whether a
// non-root user may act for the node, the DOMAIN file-system lists, the
// language helpers, and the object's reset and release.
//
// The functions take the option object as their first argument; none of them
// takes a lock (the object is filled at start-up, before other threads run).
#pragma once

#include <cstdint>
#include <cwchar>

#include "options/domain_lists.h"
#include "options/option_object.h"

// The sources optProcessOptions reads.
enum optionStore_e : int32_t {
    optStoreSingleFile = 0, // an options file read as the only one (valid mode 1)
    optStoreUserFile = 1,   // vud.opt
    optStoreSysFile = 2,    // vud.sys
    optStoreUpdateFile = 3  // an update file
};

// Return codes of this layer besides the readers' own.
constexpr int OPT_RC_USER_ALLOWED = 403;     // the user may act for the node
constexpr int OPT_RC_USER_NOT_ALLOWED = 404; // the user may not
constexpr int OPT_RC_KEEP = 420;             // a code a reader stored; not overwritten
constexpr int OPT_RC_NODE_IS_HOST = 421;     // a cluster node named like the computer
constexpr int OPT_RC_ERRLOG_MAX_RET = 424;   // ERRORLOGMAX with ERRORLOGRETENTION
constexpr int OPT_RC_SCHLOG_MAX_RET = 425;   // SCHEDLOGMAX with SCHEDLOGRETENTION
constexpr int OPT_RC_NO_SYSTEM_EXCLUDES = 906;

// Built-in installation directories and log file names.
extern const char OPT_DEFAULT_BA_DIR[];  // "/opt/velmar/zim/client/ba/bin"
extern const char OPT_DEFAULT_API_DIR[]; // "/opt/velmar/zim/client/api/bin"

// ---- Reading one source ------------------------------------------------------

// Reads one source into the object with sourceCode as the object's current
// source code for the call; path is the file to read (empty: the default
// search of the reader) and is copied into err's file name.  Returns 0 or
// the reader's code (also stored in err unless err already holds 420); 109
// for a null record or an unknown source.
int optProcessOptions(clientOptions *opts, optionStore_e source, char *path, uint16_t sourceCode,
                      optError *err, int secondPass);
int optProcessOptions(clientOptions *opts, optionStore_e source, char *path, uint16_t sourceCode,
                      optError *err);

// ---- Environment -------------------------------------------------------------

// Fills the installation and log directories, LANGUAGE and the log names from
// the environment slots (foundation/environment.h, filled by
// euGetEnvironment) and the built-in defaults.  Always 0.
int optEnvVarInitialize(clientOptions *opts, char **argv);
int optEnvVarInit(clientOptions *opts);

// out = dir, a "/" unless dir is empty or ends with one, and name; at most
// size - 1 characters (the rest is cut).
void optBuildFullName(char *out, unsigned size, const char *dir, const char *name);

// ---- Post-processing -----------------------------------------------------------

// A process that does not run as root and may not write the error log the
// options name (a log of root's named by the system options): its errors
// go to the log it would have without ERRORLOGNAME instead, vuderror.log of
// the VUD_LOG directory, else of its working directory.  Root's log is left
// as it is.
void optUseOwnErrorLog(clientOptions *opts);

// Derives the values that depend on every source: the system excludes and
// the exclusions of the client's own files, the password directory, the log
// rules and default log names, the cluster, deduplication, node name and
// disk-buffer settings.  0 or 424, 425, 421, a cluster code or the error of
// the system exclude list; the result is also stored in err.
int optPostProcessOptions(clientOptions *opts, optError *err);

// Whether the calling user may act for the node: 403 or 404.
int optCheckUser(clientOptions *opts);

// ---- Reset and release -------------------------------------------------------

// initializeControlInfo with the current client type, then the defaults of
// every non-prescan row (optSetOptionDefaults(0)).
int optReset(clientOptions *opts);

// Releases everything the values own: wipes PASSWORD and VMCPW, deletes the
// include/exclude object, frees the error copies, the lists with their
// texts, the GROUPS and USERS texts and the management-class names; every
// pointer is left null.  The destructor calls it.
void optFreeOptions(clientOptions *opts);

// ---- DOMAIN lists --------------------------------------------------------------

// The DOMAIN lists themselves (optAddDomainEntry, optGetLocalFS,
// optDomainRemoveEntries) are in options/domain_lists.h; this is the
// wide-character form of the add.
int optAddDomainEntry(clientOptions *opts, const wchar_t *name, DomainEntryList **list);

// 1 at the first entry of the DOMAIN list that is named name or is the
// marker; 0 without a marker or when neither is found.
int optFSNotAllLocal(clientOptions *opts, const char *name);

// The deduplication cache path when none is given: the installation
// directory, else PWD, else the current directory, else empty.  out holds
// size bytes.
void optGetDedupCachePath(clientOptions *opts, char *out, unsigned size);

// ---- Small questions -------------------------------------------------------------

// 1 when TCPSERVERADDRESS is "SORRELCOPYMANAGER" (any case) and the client
// may use the in-process snapshot-manager server (see option_sources.cpp).
int optIsSorrelCopyManager(clientOptions *opts);
int optIsAuditLoggingEnabled(clientOptions *opts); // AUDITLOGGING not 0
int optIsAuditLoggingBasic(clientOptions *opts);   // AUDITLOGGING not 0
int optIsAuditLoggingFull(clientOptions *opts);    // AUDITLOGGING 4

// The command-line pre-parse marks what it set so that files do not replace it.
void optSetPreparsedLanguage(clientOptions *opts);
void optSetPreparsedNodename(clientOptions *opts);
void optSetPreparsedClusterNode(clientOptions *opts);
void optSetPreparsedServerName(clientOptions *opts);
void optSetPreparsedErrLogName(clientOptions *opts);
void optSetPreparsedSchLogName(clientOptions *opts);
void optSetPreparsedAudLogName(clientOptions *opts);

// Nothing to do on this platform: returns its second argument.
int optAddNWServerName(clientOptions *opts, int rc);
int optAddNWServerName(const char *name, int rc);

// ---- Language ------------------------------------------------------------------

// Size of a language abbreviation buffer.
constexpr unsigned OPT_LANG_ABBREV_SIZE = 27;

// The abbreviation of a language token (lower-cased in place): 0 and the
// row's abbreviation; for an unknown token "enu" and 0 with useDefault 1,
// else 400 and an empty abbreviation.  109 for a missing argument.  abbrev
// holds OPT_LANG_ABBREV_SIZE bytes.
int optLangToken2Abbrev(char *token, char *abbrev, int useDefault);
// With fix 1 a text that is not three characters long becomes "enu"; 0, or
// 109 for a missing text.
int optLangAbbrev2Radio(char *abbrev, int fix);
// The language of the user options file (path, or the default search): the
// value of its last LANGUAGE statement as an abbreviation.  1, or 0 (abbrev
// empty) when no object can be built, the file cannot be opened or the value
// is neither an abbreviation nor a known token.
int optGetLanguage(char *abbrev, const char *path);
// LANGUAGE becomes the installation directory joined with the default
// message repository name.
void optSetLanguage(clientOptions *opts);

// StrCmp of two list entries (texts); the order of the system exclude list.
int OptSortCompare(const void *a, const void *b, const void *ctx);
