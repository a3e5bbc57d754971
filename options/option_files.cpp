// Finding and opening the options files, reading the user options file and
// update files, the prescan of the user options file, the server-stanza
// reset, and the statement helpers that every reader shares.
#include "options/option_files.h"

#include "foundation/line_reader.h"
#include "foundation/strings.h"
#include "foundation/tokens.h"
#include "messages/trace.h"
#include "options/option_files_access.h"
#include "foundation/environment.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

// Turns options text into validated option values. The chosen options file is opened, its path is
// kept in the options object and the error record, and each line is split into keyword and value
// and handed to validate(). The prescan reads the user file for prescan options alone and gathers
// its errors in a list, while the full read stops at the first failing statement. The reader works
// on a LineSource and reports through one optError, which is filled before a statement is checked
// so that a failure names its line.
static const char trSrcFile[] = __FILE_NAME__;

using namespace optfile;

const char OPT_DEFAULT_USER_FILE[] = "/opt/velmar/zim/client/ba/bin/vud.opt";
const char OPT_DEFAULT_API_USER_FILE[] = "/opt/velmar/zim/client/api/bin/vud.opt";

static const char SYSTEM_FILE_NAME[] = "vud.sys";
static const char USER_FILE_NAME[] = "vud.opt";

// ---- Statement helpers -------------------------------------------------------

namespace optfile {

// Works in place: value points into line, which must outlive it, and trailing white space is cut
// off there. The keyword buffer must hold OPTF_TOKEN_SIZE bytes. For "  tcpport   1500  " the
// keyword becomes "TCPPORT" and the value "1500"; a keyword alone gives an empty value, and a line
// without a token returns false with value untouched.
bool splitStatement(char *line, char *keyword, char **value) {
    char *cursor = line;
    GetToken(&cursor, keyword, OPTF_TOKEN_SIZE);
    if (keyword[0] == '\0')
        return false;
    StrUpper7Bit(keyword);
    while (*cursor != '\0' && IsSpace(*cursor))
        cursor++;
    char *end = cursor + StrLen(cursor);
    while (end > cursor && IsSpace(end[-1]))
        end--;
    *end = '\0';
    *value = cursor;
    return true;
}

// Shrinks each run of white space to one blank, writing over the same buffer; this works because
// out never gets ahead of in.
void collapseBlanks(char *value, bool stopAtQuote) {
    char *out = value;
    const char *in = value;
    bool inQuotes = false;
    while (*in != '\0') {
        // The first quote ends the collapsing for the rest of the value, as inQuotes is not reset
        // at the closing quote: a   b "c   d"   e becomes a b "c   d"   e.
        if (*in == '"' && stopAtQuote)
            inQuotes = true;
        if (!inQuotes && IsSpace(*in)) {
            // Moves to the last white space character of the run, so a tab or a run of several
            // characters leaves as a single blank.
            while (IsSpace(in[1]))
                in++;
            *out++ = ' ';
            in++;
            continue;
        }
        *out++ = *in++;
    }
    *out = '\0';
}

// Called before a statement is checked, so the record already describes it if the check fails. The
// texts are cut to the record's sizes and terminated by hand.
void noteStatement(optError *err, const char *keyword, const char *line, int lineNumber) {
    StrnCpy(errKeyword(err), keyword, errKeywordSize() - 1);
    errKeyword(err)[errKeywordSize() - 1] = '\0';
    char shown[OPTF_LINE_SIZE];
    // The line passes through optSafeLine() so that a secret value does not reach the error
    // record.
    StrnCpy(errLineText(err), optSafeLine(line, shown, sizeof shown), errLineTextSize() - 1);
    errLineText(err)[errLineTextSize() - 1] = '\0';
    setErrLine(err, lineNumber);
}

// Takes the first token of value, in upper case. On an empty or overlong name, out is left as an
// empty string and OPT_RC_INVALID is returned; a name of exactly OPTF_SERVER_NAME_MAX characters
// is accepted.
int readServerName(const char *value, char *out) {
    char token[OPTF_TOKEN_SIZE];
    char *cursor = const_cast<char *>(value);
    GetToken(&cursor, token, sizeof token);
    unsigned length = StrLen(token);
    out[0] = '\0';
    if (length == 0 || length > OPTF_SERVER_NAME_MAX)
        return OPT_RC_INVALID;
    StrCpy(out, token);
    StrUpper7Bit(out);
    return 0;
}

// Lets a caller record the code and return it in one statement; a null record is allowed.
int fail(optError *err, int rc) {
    if (err != nullptr)
        setErrRc(err, rc);
    return rc;
}

char *FileLines::next(char *buf, unsigned size, int *lineNumber) {
    return utGetNextLine(buf, size, f_, lineNumber, 0, 0);
}

// The leading :: selects the C library function; without it the name would resolve to this method,
// which takes no argument.
void FileLines::rewind() {
    ::rewind(f_);
}

// Blank entries and those starting with '*' are passed over but still counted. With "* note", ""
// and "tcpport 1500" and a counter starting at 0, the first call returns the third text with line
// number 3. Texts longer than the buffer are cut.
char *ListLines::next(char *buf, unsigned size, int *lineNumber) {
    for (;;) {
        char *text = getNextString(head_, cursor_);
        if (text == nullptr)
            return nullptr;
        (*lineNumber)++;
        const char *p = text;
        while (*p != '\0' && IsSpace(*p))
            p++;
        if (*p == '\0' || *p == '*')
            continue;
        StrnCpy(buf, text, size - 1);
        buf[size - 1] = '\0';
        return buf;
    }
}

} // namespace optfile

// ---- Secrets -----------------------------------------------------------------

static bool isSecretId(int id) {
    // The range test comes first, so that negative ids and ID_UNKNOWN are not passed to
    // optIsSecretOption().
    return id > 0 && id < ID_UNKNOWN && optIsSecretOption(id);
}

int optIsSecretStatement(const char *line) {
    if (line == nullptr)
        return 0;
    char keyword[OPTF_TOKEN_SIZE];
    char *cursor = const_cast<char *>(line);
    GetToken(&cursor, keyword, sizeof keyword);
    if (keyword[0] == '\0')
        return 0;
    StrUpper7Bit(keyword);
    return isSecretId(optionId(nullptr, keyword)) ? 1 : 0;
}

// Returns either line itself or out, so callers must use the result and not count on out being
// filled. A null line gives an empty string.
const char *optSafeLine(const char *line, char *out, unsigned size) {
    if (line == nullptr)
        return "";
    if (!optIsSecretStatement(line))
        return line;
    // The keyword as it was typed, then the mask in place of the value.
    const char *start = line;
    while (*start != '\0' && IsSpace(*start))
        start++;
    const char *end = start;
    while (*end != '\0' && !IsSpace(*end))
        end++;
    snprintf(out, size, "%.*s ****", (int)(end - start), start);
    return out;
}

// ---- Opening -----------------------------------------------------------------

// dir + "/" (unless dir is empty or ends with one) + name into out; false
// when it does not fit.
static bool joinPath(char *out, unsigned size, const char *dir, const char *name) {
    unsigned dirLength = StrLen(dir);
    const char *slash = (dirLength == 0 || dir[dirLength - 1] == '/') ? "" : "/";
    int n = snprintf(out, size, "%s%s%s", dir != nullptr ? dir : "", slash, name);
    // snprintf returns the length the full text needs without its terminator, so a length equal to
    // size has been cut. "/etc" and "vud.sys" give 12 characters and need 13 bytes.
    return n >= 0 && (unsigned)n < size;
}

// A variable that is set but empty counts as unset, so the search goes on to the next place.
static const char *envValue(const char *name) {
    const char *v = euGetEnv(name);
    return (v != nullptr && *v != '\0') ? v : nullptr;
}

// path is input and output: an empty one receives the built path, so its buffer must hold
// OPTF_PATH_SIZE bytes. A null mode means reading.
FILE *optOpenSystemOptionFile(clientOptions *opts, char *path, const char *mode) {
    if (opts == nullptr || path == nullptr)
        return nullptr;
    if (path[0] == '\0') {
        char built[OPTF_PATH_SIZE];
        if (!joinPath(built, sizeof built, installDir(opts), SYSTEM_FILE_NAME)) {
            TRACE(TR_CONFIG, "The installation directory is too long for the system options "
                             "file's path.\n");
            // Set by hand because fopen is not reached; callers can then read errno as after a
            // failed open.
            errno = ENAMETOOLONG;
            return nullptr;
        }
        StrCpy(path, built);
    }
    FILE *f = fopen(path, mode != nullptr ? mode : "r");
    if (f == nullptr && TR_CONFIG)
        trNlsPrintf(trSrcFile, __LINE__, 21301, path);
    return f;
}

// Order of choice: the path given; for an API client the file already in use, then VUDI_CONFIG,
// then the API default; for others VUD_CONFIG, then VUD_DIR, then the default. The choice is
// written back to path, which needs OPTF_PATH_SIZE bytes, and to the object before opening, so
// both hold it even when fopen fails.
FILE *optOpenUserOptionFile(clientOptions *opts, char *path, const char *mode) {
    if (opts == nullptr || path == nullptr)
        return nullptr;
    char chosen[OPTF_PATH_SIZE];
    chosen[0] = '\0';
    bool named = false;
    const char *from = nullptr;
    if (path[0] != '\0') {
        from = path;
    } else if (isApiClient(opts)) {
        from = userFileInUse(opts)[0] != '\0' ? userFileInUse(opts) : envValue("VUDI_CONFIG");
    } else {
        from = envValue("VUD_CONFIG");
    }
    if (from != nullptr) {
        named = true;
        // The path is gathered in a local buffer since from may point at path or at the object's
        // own field, both of which are written below.
        if (StrLen(from) >= sizeof chosen) {
            TRACE(TR_CONFIG, "optOpenUserOptionFile(): the options file's path is too long.\n");
            errno = ENAMETOOLONG;
            return nullptr;
        }
        StrCpy(chosen, from);
    } else if (isApiClient(opts)) {
        StrCpy(chosen, OPT_DEFAULT_API_USER_FILE);
    } else if (const char *dir = envValue("VUD_DIR")) {
        if (!joinPath(chosen, sizeof chosen, dir, USER_FILE_NAME)) {
            TRACE(TR_CONFIG, "optOpenUserOptionFile(): VUD_DIR is too long.\n");
            errno = ENAMETOOLONG;
            return nullptr;
        }
    } else {
        StrCpy(chosen, OPT_DEFAULT_USER_FILE);
    }
    // The object keeps the path of the file in use; one that does not fit
    // there is refused rather than recorded cut.
    if (StrLen(chosen) >= userFileInUseSize()) {
        TRACE(TR_CONFIG, "optOpenUserOptionFile(): the options file's path is too long.\n");
        errno = ENAMETOOLONG;
        return nullptr;
    }
    if (userFileInUse(opts) != chosen)
        StrCpy(userFileInUse(opts), chosen);
    if (path != chosen)
        StrCpy(path, chosen);
    if (named)
        TRACE(TR_CONFIG, "optOpenUserOptionFile(): Opening user options file '%s' .\n", path);
    return fopen(path, mode != nullptr ? mode : "r");
}

// ---- User options file ---------------------------------------------------------

// Validates the statements of a flat file one by one.  With secondPass an
// unknown keyword or command parameter is an error and prescan options are
// skipped; the first failing statement ends the read.
static int readUserStatements(clientOptions *opts, optError *err, LineSource &lines, int secondPass,
                              bool collapseAll) {
    char line[OPTF_LINE_SIZE];
    char asRead[OPTF_LINE_SIZE];
    char keyword[OPTF_TOKEN_SIZE];
    int lineNumber = 0;
    unsigned short source = fileSourceCode(opts);
    while (lines.next(line, sizeof line, &lineNumber) != nullptr) {
        // Kept because splitStatement() trims the line in place and the error record should get
        // the text as it was read.
        StrCpy(asRead, line);
        char *value = nullptr;
        if (!splitStatement(line, keyword, &value))
            continue;
        noteStatement(err, keyword, asRead, lineNumber);
        if (secondPass) {
            int id = optionId(opts, keyword);
            // Without secondPass this check is left out and validate() alone decides about an
            // unknown keyword.
            if (id == ID_UNKNOWN || id < 0)
                return fail(err, OPT_RC_INVALID);
            if (rowIsPrescan(opts, id))
                continue;
        }
        collapseBlanks(value, !collapseAll);
        int rc = validate(opts, value, keyword, lineNumber, 1, source);
        if (rc != 0)
            return fail(err, rc);
    }
    return 0;
}

// Works on a copy because optOpenUserOptionFile() writes the chosen path back; the caller's path
// stays as it was. A null path leaves used empty, which starts the search for a default file.
FILE *optOpenUserOptionFileCopy(clientOptions *opts, const char *path,
                                char (&used)[OPTF_PATH_SIZE]) {
    used[0] = '\0';
    if (path != nullptr) {
        StrnCpy(used, path, sizeof used - 1);
        used[sizeof used - 1] = '\0';
    }
    return optOpenUserOptionFile(opts, used, "r");
}

// Opens the user options file and notes the path used in the error record.
static FILE *openNotingFile(clientOptions *opts, optError *err, const char *path,
                            char (&used)[OPTF_PATH_SIZE]) {
    FILE *f = optOpenUserOptionFileCopy(opts, path, used);
    StrnCpy(errFileName(err), used, errFileNameSize() - 1);
    errFileName(err)[errFileNameSize() - 1] = '\0';
    return f;
}

// The reset to defaults comes first, since it would otherwise undo the node name and the values
// read from the file. path is not changed; the path really used goes into the error record.
int optProcOptions(clientOptions *opts, optError *err, char *path, int secondPass) {
    if (opts == nullptr || err == nullptr)
        return OPT_RC_BAD_ARG;
    resetToDefaults(opts);
    setCurrentError(opts, err);
    setSpecialChars(opts);
    // The computer's name is the node name until a statement gives one; a
    // node name from the command line is kept.
    if (!isAdminClient(opts) && !nodeNamePreparsed(opts))
        computerName(nodeName(opts), nodeNameSize());

    char used[OPTF_PATH_SIZE];
    FILE *f = openNotingFile(opts, err, path, used);
    if (f == nullptr)
        return fail(err, OPT_RC_FILE_OPEN);
    // A value already present is kept; only an empty one takes the path just opened.
    if (optFileValue(opts)[0] == '\0') {
        StrnCpy(optFileValue(opts), used, optFileValueSize() - 1);
        optFileValue(opts)[optFileValueSize() - 1] = '\0';
    }
    FileLines lines(f);
    int rc = readUserStatements(opts, err, lines, secondPass, false);
    fclose(f);
    return rc;
}

// A missing file is an error only when it was asked for by path or VUD_CONFIG, or for an API
// client. A file missing from the VUD_DIR directory or the default place counts as no options, and
// the recorded code is set back to 0. The valid mode remains MODE_USER_FILE on return.
int optProcUserOptions(clientOptions *opts, optError *err, char *path, int secondPass) {
    if (opts == nullptr || err == nullptr)
        return OPT_RC_BAD_ARG;
    bool named = (path != nullptr && path[0] != '\0') || envValue("VUD_CONFIG") != nullptr;
    setValidMode(opts, MODE_USER_FILE);
    int rc = optProcOptions(opts, err, path, secondPass);
    setValidMode(opts, MODE_USER_FILE);
    if (rc == OPT_RC_FILE_OPEN && !named && !isApiClient(opts)) {
        TRACE(TR_CONFIG, "No user options file '%s'; going on without one.\n", errFileName(err));
        setErrRc(err, 0);
        return 0;
    }
    return rc;
}

// Applies statements on top of the current values, with no reset to defaults. The previous valid
// mode is put back whether or not the file opens.
int optProcUpdateOptions(clientOptions *opts, optError *err, char *path) {
    if (opts == nullptr || err == nullptr)
        return OPT_RC_BAD_ARG;
    setCurrentError(opts, err);
    unsigned oldMode = validMode(opts);
    setValidMode(opts, MODE_USER_FILE);
    char used[OPTF_PATH_SIZE];
    FILE *f = openNotingFile(opts, err, path, used);
    int rc;
    if (f == nullptr) {
        rc = fail(err, OPT_RC_FILE_OPEN);
    } else {
        FileLines lines(f);
        rc = readUserStatements(opts, err, lines, 0, false);
        fclose(f);
    }
    setValidMode(opts, oldMode);
    return rc;
}

// ---- Prescan of the user options file ----------------------------------------

static bool isUserFileLogOption(int id) {
    switch (id) {
    case ID_ERRORLOGNAME:
    case ID_ERRORLOGRETENTION:
    case ID_AUDITLOGNAME:
    case ID_SCHEDLOGNAME:
    case ID_SCHEDLOGRETENTION:
    case ID_ERRORLOGMAX:
    case ID_SCHEDLOGMAX:
        return true;
    default:
        return false;
    }
}

// Whether the user-file prescan takes a value for the option now.
static bool userPrescanTakes(clientOptions *opts, int id) {
    if (id == ID_TRACEMAX || id == ID_TRACESEGSIZE)
        return rowValueIsEmpty(opts, id);
    if (id == ID_LANGUAGE)
        return !languagePreparsed(opts);
    if (id == ID_SERVERNAME)
        return !serverNamePreparsed(opts);
    if (rowIsText(opts, id))
        return rowValueIsEmpty(opts, id);
    return true;
}

// A bad statement goes to the error list and the scan continues, so one run reports several; only
// a failing addError() ends it, with 102.
int optPrescanOptFile(clientOptions *opts, char *path, optError *err) {
    if (opts == nullptr || err == nullptr)
        return OPT_RC_BAD_ARG;
    char used[OPTF_PATH_SIZE];
    FILE *f = openNotingFile(opts, err, path, used);
    if (f == nullptr) {
        setErrRc(err, OPT_RC_FILE_OPEN);
        if (addError(opts, err) != 0)
            return 102;
        return OPT_RC_FILE_OPEN;
    }
    unsigned oldMode = validMode(opts);
    setValidMode(opts, MODE_USER_FILE);
    char line[OPTF_LINE_SIZE];
    char asRead[OPTF_LINE_SIZE];
    char keyword[OPTF_TOKEN_SIZE];
    int lineNumber = 0;
    int rc = 0;
    while (rc == 0 && utGetNextLine(line, sizeof line, f, &lineNumber, 0, 0) != nullptr) {
        StrCpy(asRead, line);
        char *value = nullptr;
        if (!splitStatement(line, keyword, &value))
            continue;
        int id = optionId(opts, keyword);
        // Everything but prescan options is passed over without an error here and left to the full
        // read.
        if (id == ID_UNKNOWN || id < 0 || !rowIsPrescan(opts, id))
            continue;
        noteStatement(err, keyword, asRead, lineNumber);
        int result;
        if (isUserFileLogOption(id)) {
            // The log options belong in the system options file.
            result = OPT_RC_INVALID;
        } else if (!userPrescanTakes(opts, id)) {
            continue;
        } else {
            result = validate(opts, value, keyword, lineNumber, 1, SOURCE_APPL);
        }
        if (result != 0) {
            setErrRc(err, result);
            if (addError(opts, err) != 0)
                rc = 102;
        }
    }
    fclose(f);
    setValidMode(opts, oldMode);
    passClusterFlags(opts);
    if (rc != 0)
        return rc;
    // The whole list is tested, so errors that were on it before this call also give
    // OPT_RC_INVALID.
    return errorListEmpty(opts) ? 0 : OPT_RC_INVALID;
}

// Tracing begins only after a prescan without errors, as the trace file's name may come from the
// file just scanned.
int optPrescanTrOpt(clientOptions *opts, char *path, optError *err) {
    int rc = optPrescanOptFile(opts, path, err);
    if (rc == 0) {
        const char *traceFile = traceFileName(opts);
        if (traceFile != nullptr && traceFile[0] != '\0')
            trBegin(traceFile, 1);
    }
    return rc;
}

// For callers without an error record: a temporary one serves the scan and is deleted afterwards,
// leaving just the return code.
int optPrescanTrOpt(clientOptions *opts, char *path) {
    optError *err = newError();
    if (err == nullptr)
        return 102;
    int rc = optPrescanTrOpt(opts, path, err);
    deleteError(err);
    return rc;
}

// ---- Server-stanza reset -------------------------------------------------------

int optResetServerStanza(clientOptions *opts) {
    TRACE(TR_SM, "optResetServerStanzas: entering...\n");
    if (opts == nullptr)
        return OPT_RC_BAD_ARG;
    // COMMMETHOD, TCPPORT, SSL, TCPSERVERADDRESS, ENABLELANFREE,
    // LANFREECOMMMETHOD, LANFREETCPPORT, LANFREESHMPORT,
    // LANFREETCPSERVERADDRESS, PASSWORDACCESS, ENCRYPTIONTYPE, SHMPORT.
    static const int stanzaOptions[] = {144, 367, 745, 368, 525, 526, 527, 528, 529, 303, 467, 349};
    for (int id : stanzaOptions)
        applyRowDefault(opts, id);
    // Must follow the loop, which puts PASSWORDACCESS (303) back to its default and would
    // overwrite the 1 set here.
    if (clientMask(opts) & 0x20)
        setNumber(opts, ID_PASSWORDACCESS, 1);
    // A node name that was preparsed survives the reset.
    if (!nodeNamePreparsed(opts))
        applyRowDefault(opts, ID_NODENAME);
    return 0;
}
