// The system options file: its prologue of space-management settings, the
// choice of the server stanza in effect, the stanza's statements, and the
// prescan that picks the stanza and its trace, log and language options
// before any other file is read.  The same rules check an editor's line list.
#include "options/option_files.h"

#include "foundation/strings.h"
#include "messages/trace.h"
#include "options/option_files_access.h"

static const char trSrcFile[] = __FILE_NAME__;

using namespace optfile;

// DEFAULTSERVER and the space-management settings that the prologue (the
// statements before the first SERVERNAME) may hold.
static bool isPrologueOption(int id) {
    switch (id) {
    case ID_DEFAULTSERVER:
    case ID_MIGRATESERVER:
    case 142: // CHECKTHRESHOLDS
    case 331: // RECONCILEINTERVAL
    case 487: // CANDIDATESINTERVAL
    case 259: // MAXTHRESHOLDPROC
    case 258: // MAXRECONCILEPROC
    case 262: // MINRECALLDAEMONS
    case 257: // MAXRECALLDAEMONS
    case 260: // MIGFILEEXPIRATION
    case 432: // MINMIGFILESIZE
    case 486: // MAXMIGRATORS
    case 488: // MAXCANDPROCS
    case 433: // OVERLAPRECALL
    case 485: // CHECKFORORPHANS
    case 324: // HSMDISTRIBUTEDRECALL
    case 231: // KERNELMESSAGES
        return true;
    default:
        return false;
    }
}

static void copyName(char *to, const char *from) {
    StrnCpy(to, from, OPTF_SERVER_NAME_MAX);
    to[OPTF_SERVER_NAME_MAX] = '\0';
}

// The record names the server that was looked for.
static int noStanza(optError *err, const char *name) {
    StrnCpy(errKeyword(err), name, errKeywordSize() - 1);
    errKeyword(err)[errKeywordSize() - 1] = '\0';
    return fail(err, OPT_RC_NO_STANZA);
}

// The working buffers of a reader of the system options file: the line
// being split, the line as read, its keyword and value, a server name.
struct Statement {
    char line[OPTF_LINE_SIZE];
    char asRead[OPTF_LINE_SIZE];
    char keyword[OPTF_TOKEN_SIZE];
    char name[OPTF_SERVER_NAME_MAX + 1];
    char *value = nullptr;
    int lineNumber = 0;
};

// The next line of lines that holds a statement, kept as read and split:
// false at the end of the lines.
static bool nextStatement(LineSource &lines, Statement &st) {
    while (lines.next(st.line, sizeof st.line, &st.lineNumber) != nullptr) {
        StrCpy(st.asRead, st.line);
        if (splitStatement(st.line, st.keyword, &st.value))
            return true;
    }
    return false;
}

// The next statement of the stanza being read: false at the next SERVERNAME
// or the end of the lines, else true with the statement split, noted in the
// record and its option id in *id.
static bool nextStanzaStatement(clientOptions *opts, optError *err, LineSource &lines,
                                Statement &st, int *id) {
    if (!nextStatement(lines, st))
        return false;
    *id = optionId(opts, st.keyword);
    if (*id == ID_SERVERNAME)
        return false;
    noteStatement(err, st.keyword, st.asRead, st.lineNumber);
    return true;
}

namespace optfile {

int readSystemStatements(clientOptions *opts, optError *err, LineSource &lines, int secondPass,
                         bool relistDomain) {
    Statement st;
    unsigned short source = fileSourceCode(opts);
    setValidMode(opts, MODE_SYSTEM_FILE);

    // The prologue, up to the first SERVERNAME.
    bool sawServer = false;
    while (nextStatement(lines, st)) {
        noteStatement(err, st.keyword, st.asRead, st.lineNumber);
        int id = optionId(opts, st.keyword);
        if (id == ID_UNKNOWN || id < 0)
            return fail(err, OPT_RC_INVALID);
        if (id == ID_SERVERNAME) {
            sawServer = true;
            break;
        }
        if (!isPrologueOption(id))
            return fail(err, OPT_RC_NOT_PROLOGUE);
        if (validate(opts, st.value, st.keyword, st.lineNumber, 1, source) != 0)
            return fail(err, OPT_RC_INVALID);
    }
    if (!sawServer)
        return noStanza(err, serverName(opts));

    // The names: the stanza in effect falls back on DEFAULTSERVER, the
    // migration server on DEFAULTSERVER or the first stanza.
    if (readServerName(st.value, st.name) != 0)
        return fail(err, OPT_RC_INVALID);
    if (serverName(opts)[0] == '\0' && defaultServer(opts)[0] != '\0')
        copyName(serverName(opts), defaultServer(opts));
    if (migrateServer(opts)[0] == '\0')
        copyName(migrateServer(opts),
                 defaultServer(opts)[0] != '\0' ? defaultServer(opts) : st.name);

    // The stanza of the chosen server; with none chosen, the first one.
    lines.rewind();
    st.lineNumber = 0;
    bool found = false;
    while (!found && nextStatement(lines, st)) {
        if (optionId(opts, st.keyword) != ID_SERVERNAME)
            continue;
        noteStatement(err, st.keyword, st.asRead, st.lineNumber);
        if (readServerName(st.value, st.name) != 0)
            return fail(err, OPT_RC_INVALID);
        if (serverName(opts)[0] == '\0')
            copyName(serverName(opts), st.name);
        found = StrCmp(serverName(opts), st.name) == 0;
    }
    if (!found)
        return noStanza(err, serverName(opts));
    TRACE(TR_CONFIG, "Using the stanza of server %s from line %d.\n", serverName(opts),
          st.lineNumber);

    // The stanza's statements, up to the next SERVERNAME.
    int id = 0;
    while (nextStanzaStatement(opts, err, lines, st, &id)) {
        if (secondPass) {
            if (id == ID_UNKNOWN || id < 0)
                return fail(err, OPT_RC_INVALID);
            unsigned mask = rowSourceMask(opts, id);
            if (mask != 0xFF && (mask & MODE_SYSTEM_FILE) == 0)
                return fail(err, OPT_RC_INVALID);
            if (rowIsPrescan(opts, id))
                continue;
        }
        int rc = validate(opts, st.value, st.keyword, st.lineNumber, 1, source);
        if (rc != 0)
            return fail(err, rc);
    }
    if (relistDomain && (clientMask(opts) & 0x325) != 0)
        markDomainForRelisting(opts);
    return 0;
}

} // namespace optfile

int optProcSysOptions(clientOptions *opts, optError *err, char *path, int secondPass) {
    if (opts == nullptr || err == nullptr || path == nullptr)
        return OPT_RC_BAD_ARG;
    setCurrentError(opts, err);
    FILE *f = optOpenSystemOptionFile(opts, path, "r");
    StrnCpy(errFileName(err), path, errFileNameSize() - 1);
    errFileName(err)[errFileNameSize() - 1] = '\0';
    if (f == nullptr)
        return fail(err, OPT_RC_FILE_OPEN);
    FileLines lines(f);
    int rc = readSystemStatements(opts, err, lines, secondPass, true);
    setValidMode(opts, MODE_USER_FILE);
    fclose(f);
    return rc;
}

// Whether the system-file prescan takes a value for the option now: the log
// names unless the command line gave them, the log sizes and other texts
// only while they are unset.
static bool systemPrescanTakes(clientOptions *opts, int id) {
    if (id == ID_ERRORLOGNAME || id == ID_SCHEDLOGNAME || id == ID_AUDITLOGNAME)
        return !logNamePreparsed(opts, id);
    if (id == ID_ERRORLOGMAX || id == ID_SCHEDLOGMAX)
        return rowValueIsEmpty(opts, id);
    if (rowIsText(opts, id))
        return rowValueIsEmpty(opts, id);
    return true;
}

int optPrescanSysOptFile(clientOptions *opts, optError *err) {
    TRACE(TR_CONFIG, "Entering optPrescanSysOptFile\n");
    if (opts == nullptr || err == nullptr)
        return OPT_RC_BAD_ARG;
    char path[OPTF_PATH_SIZE];
    StrnCpy(path, errFileName(err), sizeof path - 1);
    path[sizeof path - 1] = '\0';
    FILE *f = optOpenSystemOptionFile(opts, path, "r");
    StrnCpy(errFileName(err), path, errFileNameSize() - 1);
    errFileName(err)[errFileNameSize() - 1] = '\0';
    if (f == nullptr)
        return fail(err, OPT_RC_FILE_OPEN);

    Statement st;
    FileLines lines(f);
    int rc = 0;

    // The stanza: the one named already (command line or user options
    // file), else the DEFAULTSERVER of the prologue, else the first.
    bool found = false;
    bool passedOther = false;
    while (!found && nextStatement(lines, st)) {
        int id = optionId(opts, st.keyword);
        if (id == ID_DEFAULTSERVER && serverName(opts)[0] == '\0' && !passedOther) {
            noteStatement(err, st.keyword, st.asRead, st.lineNumber);
            if (readServerName(st.value, st.name) != 0) {
                rc = fail(err, OPT_RC_INVALID);
                break;
            }
            copyName(defaultServer(opts), st.name);
            copyName(serverName(opts), st.name);
        } else if (id == ID_SERVERNAME) {
            noteStatement(err, st.keyword, st.asRead, st.lineNumber);
            if (readServerName(st.value, st.name) != 0) {
                rc = fail(err, OPT_RC_INVALID);
                break;
            }
            if (serverName(opts)[0] == '\0')
                copyName(serverName(opts), st.name);
            found = StrCmp(serverName(opts), st.name) == 0;
            passedOther = !found;
        }
    }
    if (rc == 0) {
        TRACE(TR_CONFIG, "Looking for server: %s\n", serverName(opts));
        if (!found)
            rc = noStanza(err, serverName(opts));
    }

    // The prescan options of that stanza.
    if (rc == 0) {
        setValidMode(opts, MODE_SYSTEM_FILE);
        int id = 0;
        while (nextStanzaStatement(opts, err, lines, st, &id)) {
            if (id == ID_UNKNOWN || id < 0) {
                rc = fail(err, OPT_RC_INVALID);
                break;
            }
            if (!rowIsPrescan(opts, id) || !systemPrescanTakes(opts, id))
                continue;
            rc = validate(opts, st.value, st.keyword, st.lineNumber, 1, SOURCE_APPL);
            if (rc != 0) {
                fail(err, rc);
                break;
            }
        }
        setValidMode(opts, MODE_USER_FILE);
    }
    fclose(f);
    return rc;
}

int optGetNextErrorString(clientOptions *opts, listElement_t **head, listElement_t ** /*tail*/,
                          listElement_t **cursor, int *count, int keepMode, int systemForm) {
    if (opts == nullptr || head == nullptr || cursor == nullptr || count == nullptr)
        return OPT_RC_BAD_ARG;
    optError *err = newError();
    if (err == nullptr)
        return 102;
    *cursor = nullptr;
    ListLines lines(*head, cursor);
    int rc;
    unsigned oldMode = validMode(opts);
    if (systemForm) {
        rc = readSystemStatements(opts, err, lines, 0, false);
        setValidMode(opts, MODE_USER_FILE);
    } else {
        if (!keepMode)
            setValidMode(opts, MODE_SINGLE_FILE);
        // Every statement is checked; the editor is told the first failure.
        rc = 0;
        char line[OPTF_LINE_SIZE];
        char keyword[OPTF_TOKEN_SIZE];
        char *value = nullptr;
        int lineNumber = 0;
        unsigned short source = fileSourceCode(opts);
        while (lines.next(line, sizeof line, &lineNumber) != nullptr) {
            if (!splitStatement(line, keyword, &value))
                continue;
            collapseBlanks(value, false);
            rc = validate(opts, value, keyword, lineNumber, 1, source);
            if (rc != 0)
                break;
        }
        setValidMode(opts, oldMode);
    }
    // The line count of the failing statement, or of the whole list.
    int counted = 0;
    for (listElement_t *e = *head; e != nullptr; e = e->next) {
        counted++;
        if (rc != 0 && e == *cursor)
            break;
    }
    *count = counted;
    deleteError(err);
    return rc;
}
