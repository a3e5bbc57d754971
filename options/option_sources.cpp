// Option sources: the environment and defaults read before any file, the
// entry that reads one source, the post-processing after every source, the
// user check, the DOMAIN lists, the language helpers, reset and release.
#include "options/option_sources.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <unistd.h>
#include <grp.h>
#include <new>

#include "fileio/build_path.h"
#include "foundation/environment.h"
#include "foundation/guarded_memory.h"
#include "foundation/linked_list.h"
#include "foundation/line_reader.h"
#include "foundation/path_utils.h"
#include "foundation/strings.h"
#include "foundation/tokens.h"
#include "messages/messages.h"
#include "messages/trace.h"
#include "options/domain_lists.h"
#include "options/global_options.h"
#include "options/option_files.h"
#include "fileio/file_subsystem_info.h"
#include "platform/file_subsystem.h"
#include "platform/fixed_answers.h"
#include "platform/system_info.h"
#include "restore/incl_excl.h"
#include "session/api_path.h"
#include "session/id_names.h"

// Fills a clientOptions record from the environment and from option files, then settles the values
// that depend on one another. optEnvVarInitialize comes first and sets directories and log names
// as starting values; optProcessOptions then hands one source at a time to its reader;
// optPostProcessOptions follows once the sources are read. All of them work on the same record,
// and curSource and the include/exclude source word are switched temporarily to mark where a
// statement came from. The remaining functions answer questions about a filled record, check the
// user against its lists, resolve languages, or reset and release the record.
static const char trSrcFile[] = __FILE_NAME__;

// Used only when neither the environment nor the record supplied an installation directory; the
// API client type gets the second path, the other types this one.
const char OPT_DEFAULT_BA_DIR[] = "/opt/velmar/zim/client/ba/bin";
const char OPT_DEFAULT_API_DIR[] = "/opt/velmar/zim/client/api/bin";

// Trace and catalogue messages of this layer.
constexpr unsigned MSG_ENV_DIRS = 21312;
constexpr unsigned MSG_ENV_INSTALL_DIR = 21314;
constexpr unsigned MSG_ENV_LOG_DIR = 21315;
constexpr unsigned MSG_DEDUP_SWITCHED_OFF = 7901;

// Option ids used here besides those of option_table.h.
constexpr uint16_t ID_DISKBUFFSIZE = 245;
[[maybe_unused]] constexpr uint16_t ID_ERRORLOGRETENTION = 184;
[[maybe_unused]] constexpr uint16_t ID_SCHEDLOGRETENTION = 343;

// Sources and client kinds of the include/exclude source word.
constexpr int32_t IE_SOURCE_FILE = 0;
constexpr int32_t IE_SOURCE_OS = 2;
// Marks the statements the client adds about its own files, so they can be told apart from those
// of option files and of the operating system.
constexpr int32_t IE_SOURCE_CLIENT = 3;

static const char ERROR_LOG_NAME[] = "vuderror.log";
static const char SCHED_LOG_NAME[] = "vudsched.log";
static const char AUDIT_LOG_NAME[] = "vudaudit.log";
static const char API_ERROR_LOG_NAME[] = "vuierror.log";

// Copies src into out (size bytes) only when it fits whole; 1 when copied.
static bool copyWhole(char *out, unsigned size, const char *src) {
    // The comparison is >= because the terminating null needs a byte too: with size 8, a text of 7
    // characters is copied and one of 8 is refused. On refusal out is left untouched.
    if (src == nullptr || StrLen(src) >= size)
        return false;
    StrCpy(out, src);
    return true;
}

// Removes one trailing "/" unless the text is the root itself.
static void dropTrailingSlash(char *path) {
    unsigned n = StrLen(path);
    // The n > 1 test keeps "/" intact and also covers the empty text. Just one slash goes, so
    // "/logs/" becomes "/logs" and "/logs//" becomes "/logs/".
    if (n > 1 && path[n - 1] == '/')
        path[n - 1] = '\0';
}

// A record without an include/exclude object reads as IE_SOURCE_FILE, and setIeSource does nothing
// for it, so callers can save and restore the word without testing for the object.
static int32_t ieSource(clientOptions *opts) {
    return opts->inclExcl != nullptr ? opts->inclExcl->currentSource : IE_SOURCE_FILE;
}

static void setIeSource(clientOptions *opts, int32_t source) {
    if (opts->inclExcl != nullptr)
        opts->inclExcl->currentSource = source;
}

// Joins dir and name with exactly one "/" where it is needed: "/a" and "b" or "/a/" and "b" both
// give "/a/b", while an empty dir gives plain "b", a relative name. A result longer than size - 1
// is cut. Because out is cleared first, neither dir nor name may point into it.
void optBuildFullName(char *out, unsigned size, const char *dir, const char *name) {
    if (out == nullptr || size == 0)
        return;
    out[0] = '\0';
    if (dir == nullptr)
        dir = "";
    if (name == nullptr)
        name = "";
    unsigned n = StrLen(dir);
    bool slash = n > 0 && dir[n - 1] != '/';
    snprintf(out, size, "%s%s%s", dir, slash ? "/" : "", name);
}

// ---- Reading one source ------------------------------------------------------

int optProcessOptions(clientOptions *opts, optionStore_e source, char *path, uint16_t sourceCode,
                      optError *err, int secondPass) {
    // Nothing has been changed at this point, so a bad call leaves both the record and err as they
    // were.
    if (opts == nullptr || err == nullptr)
        return OPT_RC_BAD_ARG;
    // The readers run with curSource set to the caller's code. Each exit after this point puts the
    // old value back, including the one for an unknown source.
    int16_t savedSource = opts->curSource;
    opts->curSource = static_cast<int16_t>(sourceCode);

    // The readers write the path they used into the record; the caller's
    // buffer is never written.
    char work[OPTF_PATH_SIZE];
    work[0] = '\0';
    if (path != nullptr) {
        StrnCpy(work, path, sizeof work - 1);
        work[sizeof work - 1] = '\0';
    }
    // The requested path is recorded before the reader runs, so err names a file even when the
    // reader fails early.
    StrnCpy(err->fileName, work, sizeof err->fileName - 1);
    err->fileName[sizeof err->fileName - 1] = '\0';

    int rc;
    switch (source) {
    case optStoreSingleFile:
        setIeSource(opts, IE_SOURCE_FILE);
        // The valid mode is narrowed only while the single file is read. Afterwards it is set to
        // OPT_MODE_USER_FILE, not to whatever mode was in force before the call.
        opts->optSetValidMode(OPT_MODE_SINGLE_FILE);
        rc = optProcOptions(opts, err, work, secondPass);
        opts->optSetValidMode(OPT_MODE_USER_FILE);
        break;
    case optStoreUserFile:
        setIeSource(opts, IE_SOURCE_FILE);
        rc = optProcUserOptions(opts, err, work, secondPass);
        break;
    case optStoreSysFile:
        setIeSource(opts, IE_SOURCE_FILE);
        rc = optProcSysOptions(opts, err, work, secondPass);
        break;
    // Unlike the other three sources, an update neither sets the include/exclude source word nor
    // passes secondPass on.
    case optStoreUpdateFile:
        rc = optProcUpdateOptions(opts, err, work);
        break;
    default:
        opts->curSource = savedSource;
        return OPT_RC_BAD_ARG;
    }
    // Falls back to work, which a reader may have filled with the path it really used, when err no
    // longer holds a name.
    if (err->fileName[0] == '\0') {
        StrnCpy(err->fileName, work, sizeof err->fileName - 1);
        err->fileName[sizeof err->fileName - 1] = '\0';
    }
    // A reader that leaves OPT_RC_KEEP in err->rc keeps that value there; the return value still
    // carries the reader's own code, so the two can differ.
    if (err->rc != OPT_RC_KEEP)
        err->rc = rc;
    opts->curSource = savedSource;
    TRACE(TR_CONFIG, "optProcessOptions: source %d file '%s' rc %d.\n", static_cast<int>(source),
          err->fileName, rc);
    return rc;
}

// Shorthand for a first pass: secondPass is 0.
int optProcessOptions(clientOptions *opts, optionStore_e source, char *path, uint16_t sourceCode,
                      optError *err) {
    return optProcessOptions(opts, source, path, sourceCode, err, 0);
}

// ---- Environment -------------------------------------------------------------

// Takes an environment slot into a directory field when it is set and fits.
static void takeDir(char *out, unsigned size, const char *value, const char *name) {
    // An unset or empty variable, like one that is too long, leaves out unchanged. A value already
    // in the field therefore survives, and an empty field stays empty for the later default to
    // fill.
    if (value == nullptr || value[0] == '\0')
        return;
    if (!copyWhole(out, size, value))
        TRACE(TR_CONFIG, "optEnvVarInitialize: %s is too long and is not used.\n", name);
}

// Whether this process may write the log path: the file when it exists,
// else the directory it would be made in.
static bool mayWriteLog(const char *path) {
    if (access(path, W_OK) == 0)
        return true;
    // Only a missing file leads on to the directory test. Any other error, such as a refused
    // permission, means the log cannot be written.
    if (errno != ENOENT)
        return false;
    char dir[1280];
    if (snprintf(dir, sizeof dir, "%s", path) >= int(sizeof dir))
        return false;
    char *slash = StrrChr(dir, '/');
    // A bare file name would be created in the current directory, which is not tested. The caller
    // in this file passes only names that begin with "/".
    if (slash == nullptr)
        return true;
    // For a file directly under the root, such as "/x.log", the slash itself must stay, or the
    // directory tested would be an empty string.
    if (slash == dir)
        slash[1] = '\0';
    else
        *slash = '\0';
    // Creating a file needs both write and search permission on its directory.
    return access(dir, W_OK | X_OK) == 0;
}

// The directory the log names go to when no log directory is given: PWD,
// else the current working directory, else empty.
static void workingDir(char *out, unsigned size) {
    out[0] = '\0';
    // PWD is taken as it stands, without checking that it names the current directory. getcwd is
    // asked only when PWD is unset or does not fit.
    if (copyWhole(out, size, euGetEnv("PWD")))
        return;
    if (getcwd(out, size) == nullptr)
        out[0] = '\0';
}

// Replaces an absolute error log name that this process may not write with ERROR_LOG_NAME in the
// log directory, or in the working directory when none is set. Root and relative names are left
// alone. optPostProcessOptions calls it before deriving the other log names, so these follow the
// error log to its new place.
void optUseOwnErrorLog(clientOptions *opts) {
    if (opts == nullptr || geteuid() == 0 || opts->errorlogname[0] != '/' ||
        mayWriteLog(opts->errorlogname))
        return;
    char dir[sizeof opts->logDir];
    if (opts->logDir[0] != '\0')
        StrCpy(dir, opts->logDir);
    else
        workingDir(dir, sizeof dir);
    TRACE(TR_CONFIG, "optUseOwnErrorLog: '%s' may not be written, errors go to '%s'.\n",
          opts->errorlogname, dir);
    optBuildFullName(opts->errorlogname, sizeof opts->errorlogname, dir, ERROR_LOG_NAME);
}

int optEnvVarInitialize(clientOptions *opts, char ** /*argv*/) {
    if (opts == nullptr)
        return 0;
    // The client type picks the variables and the precedence: for the API client the environment
    // fills only empty fields, while for ODBC and the other clients it overwrites what the record
    // holds.
    cliType_t type = static_cast<cliType_t>(opts->clientType);

    // 1. Installation and log directories.
    if (type == ctODBCDriver) {
        // VUDODBC_DIR wins over VUDG_DIR. The choice depends only on being set, so a first
        // variable that is too long does not make the second one count.
        if (envODBC_DIR != nullptr && envODBC_DIR[0] != '\0')
            takeDir(opts->dsDir, sizeof opts->dsDir, envODBC_DIR, "VUDODBC_DIR");
        else if (envSAGUI != nullptr && envSAGUI[0] != '\0')
            takeDir(opts->dsDir, sizeof opts->dsDir, envSAGUI, "VUDG_DIR");
        else
            psGetVudEnvVar(); // nothing further to look up on this platform
    } else if (type == ctCLAPI) {
        if (opts->dsDir[0] == '\0') {
            // With VUDI_DIR unset the API path lookup is asked instead. If dsDir is still empty
            // after either way, step 2 puts in OPT_DEFAULT_API_DIR.
            if (envVUDI_DIR != nullptr && envVUDI_DIR[0] != '\0')
                takeDir(opts->dsDir, sizeof opts->dsDir, envVUDI_DIR, "VUDI_DIR");
            else
                psGetApiPath(opts->dsDir, sizeof opts->dsDir);
        }
        if (opts->userOptFile[0] == '\0')
            takeDir(opts->userOptFile, sizeof opts->userOptFile, envVUDI_CONFIG, "VUDI_CONFIG");
        if (opts->logDir[0] == '\0')
            takeDir(opts->logDir, sizeof opts->logDir, envVUDI_LOG, "VUDI_LOG");
    } else {
        takeDir(opts->dsDir, sizeof opts->dsDir, envVUD_DIR, "VUD_DIR");
        takeDir(opts->logDir, sizeof opts->logDir, envVUD_LOG, "VUD_LOG");
    }
    if (TR_CONFIG)
        trNlsPrintf(trSrcFile, __LINE__, MSG_ENV_DIRS, opts->dsDir, opts->logDir);

    // 2. The installation directory.
    if (opts->dsDir[0] == '\0') {
        StrCpy(opts->dsDir, type == ctCLAPI ? OPT_DEFAULT_API_DIR : OPT_DEFAULT_BA_DIR);
    } else {
        if (TR_CONFIG)
            trNlsPrintf(trSrcFile, __LINE__, MSG_ENV_INSTALL_DIR, opts->dsDir);
        // The directory must be final here, because the optSetLanguage call of step 3 builds the
        // message repository path from it.
        dropTrailingSlash(opts->dsDir);
    }

    // 3. The message repository in the installation directory.
    optSetLanguage(opts);

    // 4. The log directory.
    if (opts->logDir[0] != '\0') {
        if (TR_CONFIG)
            trNlsPrintf(trSrcFile, __LINE__, MSG_ENV_LOG_DIR, opts->logDir);
        dropTrailingSlash(opts->logDir);
    }
    // Copied after the trailing slash is gone, so both fields hold the same text. Both may be
    // empty, since the working directory is used below for the names without being stored in
    // logDir.
    StrCpy(opts->logDirInUse, opts->logDir);

    // 5. Log names.
    if (type == ctCLAPI) {
        if (opts->errorlogname[0] != '\0') {
            // A name without any "/" is placed in the log directory: "my.log" with "/var/log"
            // becomes "/var/log/my.log". A name that already has a path, or one met with no log
            // directory, stays as given.
            if (StrChr(opts->errorlogname, '/') == nullptr && opts->logDir[0] != '\0') {
                // The copy is needed because optBuildFullName clears its output before it reads
                // the name.
                char name[sizeof opts->errorlogname];
                StrCpy(name, opts->errorlogname);
                optBuildFullName(opts->errorlogname, sizeof opts->errorlogname, opts->logDir, name);
            }
        } else {
            // With an empty logDir this gives the bare file name, relative to the current
            // directory; the API client does not go through workingDir.
            optBuildFullName(opts->errorlogname, sizeof opts->errorlogname, opts->logDir,
                             API_ERROR_LOG_NAME);
        }
    } else {
        char dir[sizeof opts->logDir];
        if (opts->logDir[0] != '\0')
            StrCpy(dir, opts->logDir);
        else
            workingDir(dir, sizeof dir);
        optBuildFullName(opts->errorlogname, sizeof opts->errorlogname, dir, ERROR_LOG_NAME);
        optBuildFullName(opts->schedlogname, sizeof opts->schedlogname, dir, SCHED_LOG_NAME);
        optBuildFullName(opts->auditlogname, sizeof opts->auditlogname, dir, AUDIT_LOG_NAME);
    }
    TRACE(TR_CONFIG, "optEnvVarInitialize: errorlogname '%s', schedlogname '%s'.\n",
          opts->errorlogname, opts->schedlogname);
    return 0;
}

int optEnvVarInit(clientOptions *opts) {
    return optEnvVarInitialize(opts, nullptr);
}

// ---- Post-processing -----------------------------------------------------------

// Sorts the system excludes, drops neighbouring duplicates and validates each
// as a statement.  The first failure is kept as the result: a later statement
// that passes does not hide it.
static int takeSystemExcludes(clientOptions *opts, LinkedList_t *list) {
    // Sorting puts equal statements next to each other, so comparing with the one before is enough
    // to find duplicates.
    llSortList(list, OptSortCompare, nullptr);
    int rc = 0;
    const char *previous = nullptr;
    for (llNode_t *node = list->head; node != nullptr; node = node->next) {
        const char *statement = static_cast<const char *>(node->data);
        if (statement == nullptr)
            continue;
        if (previous != nullptr && StrCmp(previous, statement) == 0)
            continue;
        // Points into the list's own data, so the list must live until the loop ends; the caller
        // deletes it only after this function returns.
        previous = statement;
        int one = opts->optValidateAnyOptionStr(statement, 1, OPT_SRC_APPL);
        TRACE(TR_CONFIG, "optPostProcessOptions: system exclude '%s' rc %d.\n", statement, one);
        if (rc == 0)
            rc = one;
    }
    return rc;
}

// The statements that keep the client's own files out of backup and archive.
static int excludeClientFiles(clientOptions *opts) {
    int rc = 0;
    if (opts->tracefile[0] != '\0') {
        static const char *const keywords[] = {"EXCLUDE", "EXCLUDE.ARCHIVE"};
        for (const char *keyword : keywords) {
            // The extra 32 bytes cover the longest case: "EXCLUDE.ARCHIVE" has 15 characters, and
            // the blank and two quotes add 3. The quotes keep a trace path with blanks in it
            // together as one value.
            char statement[sizeof opts->tracefile + 32];
            snprintf(statement, sizeof statement, "%s \"%s\"", keyword, opts->tracefile);
            int one = opts->optValidateAnyOptionStr(statement, 1, OPT_SRC_APPL);
            if (rc == 0)
                rc = one;
        }
    }
    // Runs even after a trace file statement failed; the return then prefers the earlier failure.
    int one = opts->optValidateAnyOptionStr("EXCLUDE.DIR /.../.ZimCacheDir", 1, OPT_SRC_APPL);
    return rc != 0 ? rc : one;
}

// The text before the last "/" of path ("" when it has none).
static void directoryOf(const char *path, char *out, unsigned size) {
    out[0] = '\0';
    const char *slash = StrrChr(path, '/');
    if (slash == nullptr)
        return;
    unsigned n = static_cast<unsigned>(slash - path);
    // A directory that is too long is cut to size - 1 characters. The caller passes a buffer as
    // large as the path's own field, so no cut happens there.
    if (n >= size)
        n = size - 1;
    memcpy(out, path, n);
    out[n] = '\0';
}

// Puts a code into err and returns it, so that the early exits of optPostProcessOptions report the
// same value both ways.
static int stored(optError *err, int rc) {
    err->rc = rc;
    return rc;
}

// Settles the record after the sources are read. The order matters: the error log is fixed before
// the log names beside it, and the cluster state before the node name. A failed exclude statement
// does not stop the work; its code is kept in rc and returned at the end. Conflicts between
// options, by contrast, return at once and leave the later steps undone.
int optPostProcessOptions(clientOptions *opts, optError *err) {
    if (opts == nullptr || err == nullptr)
        return OPT_RC_BAD_ARG;
    cliType_t type = static_cast<cliType_t>(opts->clientType);
    int rc = 0;

    // 1. The operating system's excludes.
    int32_t savedSource = ieSource(opts);
    // Statements validated from here on count as the operating system's. The saved word must be
    // restored on each way out, the two early returns below included.
    setIeSource(opts, IE_SOURCE_OS);
    if (!TEST_SKIPSYSTEMEXCLUDE.set && type != ctCLAPI) {
        LinkedList_t *list = new_LinkedList(StandardFreeDestructor, 0);
        if (list == nullptr) {
            setIeSource(opts, savedSource);
            return stored(err, OPT_RC_NO_MEMORY);
        }
        int lrc = psGetSystemExcludeList(list);
        if (lrc == 0) {
            // OPT_RC_NO_SYSTEM_EXCLUDES counts as an empty list and not as a failure; other
            // nonzero codes end the post-processing.
            rc = takeSystemExcludes(opts, list);
        } else if (lrc != OPT_RC_NO_SYSTEM_EXCLUDES) {
            delete_LinkedList(list);
            setIeSource(opts, savedSource);
            return stored(err, lrc);
        }
        delete_LinkedList(list);
    }

    // 2. The client's own files.
    setIeSource(opts, IE_SOURCE_CLIENT);
    if (type != ctCLAPI) {
        int one = excludeClientFiles(opts);
        if (rc == 0)
            rc = one;
    }
    setIeSource(opts, savedSource);

    // 3. The password directory.
    if (StrChr(opts->passworddir, '/') != nullptr) {
        char dir[sizeof opts->passworddir];
        StrCpy(dir, opts->passworddir);
        dropTrailingSlash(dir);
        int brc = fioBuildPath(dir);
        TRACE(TR_CONFIG, "optPostProcessOptions: password directory '%s' rc %d.\n", dir, brc);
    }

    // 4. A log cannot both wrap at a size and be pruned by age.
    if (opts->errorlogmax != 0 && opts->errorlogretention != 10000)
        return stored(err, OPT_RC_ERRLOG_MAX_RET);
    if (opts->schedlogmax != 0 && opts->schedlogretention != 10000)
        return stored(err, OPT_RC_SCHLOG_MAX_RET);

    // 4a. An ordinary user's own error log instead of one it may not write.
    if (type != ctCLAPI)
        optUseOwnErrorLog(opts);

    // 5. The schedule and audit logs go beside the error log unless named.
    char logDir[sizeof opts->errorlogname];
    // Replaces the names optEnvVarInitialize built, because an option source may have moved the
    // error log since. With "/var/log/vuderror.log" the schedule log becomes
    // "/var/log/vudsched.log", unless its preparsed flag is set.
    directoryOf(opts->errorlogname, logDir, sizeof logDir);
    StrCpy(opts->errorLogDir, logDir);
    if (!opts->preparsedSchLogName)
        optBuildFullName(opts->schedlogname, sizeof opts->schedlogname, logDir, SCHED_LOG_NAME);
    if (!opts->preparsedAudLogName)
        optBuildFullName(opts->auditlogname, sizeof opts->auditlogname, logDir, AUDIT_LOG_NAME);

    // 6. The cluster.
    if (opts->clusternode) {
        // The cluster check has to run before availability is asked; on failure the cluster's own
        // code becomes the result.
        fsubCheckClusterInit();
        if (!fsubIsClusterAvailable())
            return stored(err, fsubGetClusterRC());
    }

    // 7. Deduplication and what it cannot go with.
    if (opts->deduplication) {
        if (opts->resourceutilization == 1)
            opts->resourceutilization = 2;
        // The two conflicts are tested independently, so a record with both prints both messages.
        // Deduplication is switched off rather than reported as an error.
        if (opts->enablelanfree && !TEST_DEDUP_LANFREE.set) {
            nlprintf(MSG_DEDUP_SWITCHED_OFF, "LANFREE");
            opts->deduplication = 0;
        }
        if (opts->subfilebackup) {
            nlprintf(MSG_DEDUP_SWITCHED_OFF, "SUBFILE");
            opts->deduplication = 0;
        }
    }

    // 8. The deduplication cache and the cluster flags of the file subsystem.
    if (opts->dedupcachepath[0] == '\0')
        optGetDedupCachePath(opts, opts->dedupcachepath, sizeof opts->dedupcachepath);
    // The file subsystem gets the flags before step 9 asks it whether the cluster is enabled.
    fsubSetClusterNodeFlag(opts->clusternode);
    fsubSetClusterDisksOnlyFlag(opts->clusterdisksonly);

    // 9. The node name.
    char host[PS_HOST_NAME_SIZE];
    // A name is derived only when none was given in any way: the cluster name in a cluster, else
    // the host name. If the host name comes back empty, nodename keeps its contents. The result is
    // folded to upper case.
    if (!opts->nodeNameSet && !opts->preparsedNodename) {
        if (fsubIsClusterEnabled()) {
            StrnCpy(opts->nodename, fsubGetClusterName(), sizeof opts->nodename - 1);
            opts->nodename[sizeof opts->nodename - 1] = '\0';
        } else {
            psGetComputerName(host);
            if (host[0] != '\0') {
                StrnCpy(opts->nodename, host, sizeof opts->nodename - 1);
                opts->nodename[sizeof opts->nodename - 1] = '\0';
            }
        }
        StrUpper7Bit(opts->nodename);
    } else if (opts->clusternode && fsubIsClusterAvailable()) {
        psGetComputerName(host);
        // A cluster node may not go by the name of the machine it happens to run on. Case is
        // ignored, so "HOST1" and "host1" count as equal.
        if (host[0] != '\0' && StriCmp(opts->nodename, host) == 0)
            return stored(err, OPT_RC_NODE_IS_HOST);
    }

    // 10. Case sensitivity.
    fsubSetCaseSensitiveAware(opts->casesensitiveaware);
    // Carries the first exclude failure, or 0, into err. The disk buffer below is still settled in
    // both cases.
    err->rc = rc;

    // 11. The disk buffer.
    uint16_t given = 0;
    // given stays 0 when no source has set the option, and only then are the defaults below used;
    // a value that was given is not altered.
    opts->optGetSourceEntry(ID_DISKBUFFSIZE, &given);
    if (given == 0) {
        if ((type == ctCLSpaceMGT || type == ctCLAPI) && !opts->enablelanfree) {
            opts->diskbuffsize = 1023;
            opts->uselargebuffers = 1;
        } else {
            opts->diskbuffsize = 32;
            opts->uselargebuffers = 0;
        }
    } else {
        // Large buffers begin at 33, which agrees with the defaults above: 1023 goes with 1 and 32
        // goes with 0.
        opts->uselargebuffers = opts->diskbuffsize >= 33 ? 1 : 0;
    }
    return rc;
}

// ---- The user check ------------------------------------------------------------

// 1 when " name " stands in names.
static bool holdsName(const char *names, const char *name) {
    // The blanks on both sides make it a whole-word match: "bob" is found in " ann bob " but not
    // in " bobby ". The list must therefore begin and end with a blank, or its first and last
    // names are not found. The comparison is case-sensitive.
    char wanted[PS_HOST_NAME_SIZE + 80];
    snprintf(wanted, sizeof wanted, " %s ", name);
    return names != nullptr && strstr(names, wanted) != nullptr;
}

static bool groupListed(clientOptions *opts, gid_t gid) {
    char name[80];
    // A group id that cannot be turned into a name counts as not listed.
    if (GetSingleIDName(static_cast<uint32_t>(gid), name, 1) != 0)
        return false;
    return holdsName(opts->groups, name);
}

// Decides whether the calling user may run the client. Only four client types are checked, and
// root passes. Others must be named in users or belong to a group named in groups; either match is
// enough. Failures on the way, such as a lack of memory, end in a refusal.
int optCheckUser(clientOptions *opts) {
    if (opts == nullptr)
        return OPT_RC_BAD_ARG;
    cliType_t type = static_cast<cliType_t>(opts->clientType);
    if (type != ctCLBackup && type != ctGUIBackup && type != ctDIWebClien && type != ctDIJavaGUI)
        return OPT_RC_USER_ALLOWED;
    uid_t uid = getuid();
    if (uid == 0)
        return OPT_RC_USER_ALLOWED;
    bool haveUsers = opts->users != nullptr && opts->users[0] != '\0';
    bool haveGroups = opts->groups != nullptr && opts->groups[0] != '\0';
    // A node whose options name nobody is root's alone: an unset list
    // grants nothing.
    if (!haveUsers && !haveGroups)
        return OPT_RC_USER_NOT_ALLOWED;
    if (haveUsers) {
        char name[80];
        if (GetSingleIDName(static_cast<uint32_t>(uid), name, 0) == 0 &&
            holdsName(opts->users, name))
            return OPT_RC_USER_ALLOWED;
        // With only a users list there is nothing left to match, so the group lookups are skipped.
        if (!haveGroups)
            return OPT_RC_USER_NOT_ALLOWED;
    }
    // The real group is asked separately, because getgroups need not include it.
    if (groupListed(opts, getgid()))
        return OPT_RC_USER_ALLOWED;
    // A size of 0 makes getgroups return the number of supplementary groups without storing them.
    int count = getgroups(0, nullptr);
    if (count < 0)
        return OPT_RC_USER_NOT_ALLOWED;
    if (count > 65536)
        count = 65536;
    // At least one element is requested, so a user without supplementary groups does not lead to
    // an allocation of zero bytes, which may return null.
    gid_t *groups = static_cast<gid_t *>(
        VUD_MALLOC(static_cast<unsigned>((count > 0 ? count : 1) * sizeof(gid_t))));
    if (groups == nullptr)
        return OPT_RC_USER_NOT_ALLOWED;
    int n = getgroups(count, groups);
    int answer = OPT_RC_USER_NOT_ALLOWED;
    // A failed second getgroups gives -1, so the loop does not run and the refusal stands.
    for (int i = 0; i < n; i++) {
        if (groupListed(opts, groups[i])) {
            answer = OPT_RC_USER_ALLOWED;
            break;
        }
    }
    VUD_FREE(groups);
    return answer;
}

// ---- Reset and release -------------------------------------------------------

int optReset(clientOptions *opts) {
    if (opts == nullptr)
        return OPT_RC_BAD_ARG;
    cliType_t type;
    opts->optGetClientType(&type);
    int rc = opts->initializeControlInfo(type);
    if (rc != 0)
        return rc;
    return opts->optSetOptionDefaults(0);
}

// Takes the pointer by reference so that the field itself becomes null and a repeated release
// finds nothing to free.
static void freeText(char *&text) {
    if (text != nullptr)
        VUD_FREE(text);
    text = nullptr;
}

// Releases what the record owns but not the record itself, which stays with the caller.
void optFreeOptions(clientOptions *opts) {
    if (opts == nullptr)
        return;
    // Secrets are wiped before the memory goes back.
    memset(opts->password, 0, sizeof opts->password);
    memset(opts->vmcpw, 0, sizeof opts->vmcpw);
    memset(opts->icatpassword, 0, sizeof opts->icatpassword);

    delete_InclExclObject(opts->inclExcl);
    opts->inclExcl = nullptr;
    while (opts->errorList != nullptr) {
        // The successor is read before the entry is freed, since the entry's memory may not be
        // touched afterwards.
        optErrorListEntry *next = opts->errorList->next;
        VUD_FREE(opts->errorList);
        opts->errorList = next;
    }
    optFreeDomainList(opts->domainList);
    optFreeDomainList(opts->domainRemoveList);
    optFreeDomainList(opts->domainImageList);
    optFreeDomainList(opts->domainNasList);
    optFreeDomainList(opts->domainSnapshotList);
    optFreeDomainList(opts->virtualMountPointList);
    optFreeDomainList(opts->vmpValueList);
    optFreeDomainList(opts->automountList);
    optFreeDomainList(opts->velqNodeList);
    optFreeDomainList(opts->schedCmdExceptionList);
    // The marker is compared with nodes of domainList elsewhere, so it must not outlive that list.
    opts->domainMarker = nullptr;
    freeText(opts->groups);
    freeText(opts->users);
    overRideMC *classes[] = {&opts->archmc, &opts->backmc, &opts->dirmc, &opts->vmmc,
                             &opts->snapshotpolicy};
    for (overRideMC *mc : classes) {
        freeText(mc->mcName);
        // Only the name is freed here; mcP is just cleared.
        mc->mcP = nullptr;
    }
}

// ---- DOMAIN lists --------------------------------------------------------------

int optAddDomainEntry(clientOptions *opts, const wchar_t *name, DomainEntryList **list) {
    if (name == nullptr)
        return 0;
    char *text = StrDup(static_cast<char *>(nullptr), name);
    if (text == nullptr)
        return 0;
    int rc = optAddDomainEntry(opts, text, list);
    VUD_FREE(text);
    return rc;
}

// Returns 1 as soon as the walk through domainList meets the marker node or an entry with exactly
// this name. Without a marker the answer is 0 and the list is not walked.
int optFSNotAllLocal(clientOptions *opts, const char *name) {
    if (opts == nullptr || opts->domainMarker == nullptr || name == nullptr)
        return 0;
    for (DomainEntryList *e = opts->domainList; e != nullptr; e = e->next)
        if (e == opts->domainMarker || (e->name != nullptr && StrCmp(e->name, name) == 0))
            return 1;
    return 0;
}

// Uses the installation directory when it is set and fits whole, else the working directory. out
// may end up empty if neither can be had.
void optGetDedupCachePath(clientOptions *opts, char *out, unsigned size) {
    if (out == nullptr || size == 0)
        return;
    out[0] = '\0';
    if (opts != nullptr && opts->dsDir[0] != '\0' && copyWhole(out, size, opts->dsDir))
        return;
    workingDir(out, size);
}

// ---- Small questions -------------------------------------------------------------

int optIsSorrelCopyManager(clientOptions *opts) {
    // The server address is compared without regard to case; any other address answers 0 whatever
    // the client type.
    if (opts == nullptr || StriCmp(opts->tcpserveraddress, "SORRELCOPYMANAGER") != 0)
        return 0;
    switch (static_cast<cliType_t>(opts->clientType)) {
    case ctCLBackup:
    case ctGUIBackup:
    case ctODBCDriver:
    case ctCLSpaceMGT:
    case ctJBBDaemon:
    case ctUtlAppl:
    case ctCLUtlAppl:
    case ctGUIUtlAppl:
    case ctDIJavaGUI:
        // For these client types the address alone is not enough; the TEST_ENABLEVS switch must be
        // set as well. Other types answer 1.
        return TEST_ENABLEVS.set ? 1 : 0;
    default:
        return 1;
    }
}

int optIsAuditLoggingEnabled(clientOptions *opts) {
    return opts != nullptr && opts->auditlogging != 0 ? 1 : 0;
}
int optIsAuditLoggingBasic(clientOptions *opts) {
    return optIsAuditLoggingEnabled(opts);
}
int optIsAuditLoggingFull(clientOptions *opts) {
    // Only the value 4 counts as full, while any nonzero value already counts as enabled.
    return opts != nullptr && opts->auditlogging == 4 ? 1 : 0;
}

// This setter and those after it do not test opts, so the caller must pass a record. They raise
// the flag only; the value itself is stored elsewhere.
void optSetPreparsedLanguage(clientOptions *opts) {
    opts->preparsedLanguage = 1;
}
void optSetPreparsedNodename(clientOptions *opts) {
    // Keeps step 9 of optPostProcessOptions from replacing nodename with the cluster or host name.
    opts->preparsedNodename = 1;
}
void optSetPreparsedClusterNode(clientOptions *opts) {
    opts->preparsedClusterNode = 1;
}
void optSetPreparsedServerName(clientOptions *opts) {
    opts->preparsedServerName = 1;
}
void optSetPreparsedErrLogName(clientOptions *opts) {
    opts->preparsedErrLogName = 1;
}
void optSetPreparsedSchLogName(clientOptions *opts) {
    // Keeps step 5 of optPostProcessOptions from moving the schedule log beside the error log; the
    // audit log flag does the same for its name.
    opts->preparsedSchLogName = 1;
}
void optSetPreparsedAudLogName(clientOptions *opts) {
    opts->preparsedAudLogName = 1;
}

// Both overloads ignore their first argument and hand rc back unchanged.
int optAddNWServerName(clientOptions *, int rc) {
    return rc;
}
int optAddNWServerName(const char *, int rc) {
    return rc;
}

// ---- Language ------------------------------------------------------------------

int optLangToken2Abbrev(char *token, char *abbrev, int useDefault) {
    if (token == nullptr || abbrev == nullptr)
        return OPT_RC_BAD_ARG;
    memset(abbrev, 0, OPT_LANG_ABBREV_SIZE - 1);
    StrLower7Bit(token);
    // The loop has no bound of its own: the row with OPT_LANG_DEFAULT_INDEX ends it, so that row
    // must stay last in the table.
    for (const optLangEntry *row = optLangTable;; row++) {
        if (row->index == OPT_LANG_DEFAULT_INDEX) {
            if (useDefault != 1)
                return OPT_RC_INVALID;
            getDefaultLangAbbrev(abbrev);
            return 0;
        }
        if (StrCmp(row->token, token) == 0) {
            StrCpy(abbrev, row->abbrev);
            return 0;
        }
    }
}

int optLangAbbrev2Radio(char *abbrev, int fix) {
    if (abbrev == nullptr)
        return OPT_RC_BAD_ARG;
    // Only the length is checked, not whether the three letters name a known language. Without fix
    // set to 1 a wrong length is left as it is, and 0 is still returned.
    if (StrLen(abbrev) != 3 && fix == 1)
        getDefaultLangAbbrev(abbrev);
    return 0;
}

// Finds the language named in the user option file without building the caller's full options. It
// returns 1 with the abbreviation in abbrev, which is the default when the file has no LANGUAGE
// statement. If the file cannot be opened or the value is unknown, abbrev is emptied and the
// result is 0.
int optGetLanguage(char *abbrev, const char *path) {
    if (abbrev == nullptr)
        return 0;
    getDefaultLangAbbrev(abbrev);
    clientOptions *tmp =
        new (std::nothrow) clientOptions(ctCLBackup, optionTable, 999, optSharedOptionTable);
    if (tmp == nullptr || tmp->constructed != 1) {
        delete tmp;
        abbrev[0] = '\0';
        return 0;
    }
    // The temporary record needs its directories from the environment before the option file is
    // looked for. It is deleted as soon as the file is open.
    optEnvVarInit(tmp);
    char used[OPTF_PATH_SIZE];
    FILE *f = optOpenUserOptionFileCopy(tmp, path, used);
    delete tmp;
    if (f == nullptr) {
        abbrev[0] = '\0';
        return 0;
    }
    char line[OPTF_LINE_SIZE];
    char keyword[OPTF_TOKEN_SIZE];
    char value[OPTF_TOKEN_SIZE];
    value[0] = '\0';
    bool found = false;
    int lineNumber = 0;
    while (utGetNextLine(line, sizeof line, f, &lineNumber, 0, 0) != nullptr) {
        char *cursor = line;
        GetToken(&cursor, keyword, sizeof keyword);
        StrUpper7Bit(keyword);
        if (optGetOptionId(keyword) != OPT_ID_LANGUAGE)
            continue;
        // The loop does not stop at the first hit, so the last LANGUAGE statement in the file
        // wins.
        GetToken(&cursor, value, sizeof value);
        found = true;
    }
    fclose(f);
    if (!found)
        return 1; // no LANGUAGE statement: the default stands
    // A value of three characters is taken as an abbreviation without a table lookup; anything
    // else must be a token of optLangTable.
    if (StrLen(value) == 3) {
        StrCpy(abbrev, value);
        return 1;
    }
    if (optLangToken2Abbrev(value, abbrev, 0) != 0) {
        abbrev[0] = '\0';
        return 0;
    }
    return 1;
}

// Sets language to the default repository file inside dsDir, so it has to be called again whenever
// dsDir changes.
void optSetLanguage(clientOptions *opts) {
    if (opts == nullptr)
        return;
    char repos[256];
    getDefaultLangRepos(repos, sizeof repos, nullptr);
    optBuildFullName(opts->language, sizeof opts->language, opts->dsDir, repos);
}

// Compares two list nodes by their text, as llSortList expects nodes and not their data. A null
// node or null data counts as an empty string and so sorts to the front instead of reaching
// StrCmp.
int OptSortCompare(const void *a, const void *b, const void *) {
    const llNode_t *na = static_cast<const llNode_t *>(a);
    const llNode_t *nb = static_cast<const llNode_t *>(b);
    const char *ta = na != nullptr ? static_cast<const char *>(na->data) : nullptr;
    const char *tb = nb != nullptr ? static_cast<const char *>(nb->data) : nullptr;
    return StrCmp(ta != nullptr ? ta : "", tb != nullptr ? tb : "");
}
