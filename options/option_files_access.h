// What the options-file readers need of the option object and its error
// record, in one place: the readers never touch the object's fields directly.
#pragma once

#include "options/option_files.h"

namespace optfile {

// Option ids the readers treat specially.
constexpr int ID_DEFAULTSERVER = 162;
constexpr int ID_MIGRATESERVER = 261;
constexpr int ID_SERVERNAME = 348;
constexpr int ID_NODENAME = 276;
constexpr int ID_PASSWORD = 302;
constexpr int ID_PASSWORDACCESS = 303;
constexpr int ID_LANGUAGE = 242;
constexpr int ID_TRACEMAX = 376;
constexpr int ID_TRACESEGSIZE = 380;
constexpr int ID_ERRORLOGNAME = 183;
constexpr int ID_ERRORLOGMAX = 614;
constexpr int ID_ERRORLOGRETENTION = 184;
constexpr int ID_SCHEDLOGNAME = 342;
constexpr int ID_SCHEDLOGMAX = 615;
constexpr int ID_SCHEDLOGRETENTION = 343;
constexpr int ID_AUDITLOGNAME = 209;
constexpr int ID_UNKNOWN = 999;

// Valid modes and source codes.
constexpr unsigned MODE_SINGLE_FILE = 0x01;
constexpr unsigned MODE_SYSTEM_FILE = 0x02;
constexpr unsigned MODE_USER_FILE = 0x04;
constexpr unsigned short SOURCE_FILE = 1;
constexpr unsigned short SOURCE_APPL = 8;

// Client kinds and masks.
bool isApiClient(clientOptions *opts);
bool isAdminClient(clientOptions *opts);
unsigned clientMask(clientOptions *opts);

// Fields.  Server names hold OPTF_SERVER_NAME_MAX characters.
char *serverName(clientOptions *opts);
char *defaultServer(clientOptions *opts);
char *migrateServer(clientOptions *opts);
char *userFileInUse(clientOptions *opts); // 1024 bytes
unsigned userFileInUseSize();
char *optFileValue(clientOptions *opts); // the OPTFILE value
unsigned optFileValueSize();
const char *installDir(clientOptions *opts);
char *nodeName(clientOptions *opts);
unsigned nodeNameSize();
const char *traceFileName(clientOptions *opts);

bool nodeNamePreparsed(clientOptions *opts);
bool serverNamePreparsed(clientOptions *opts);
bool languagePreparsed(clientOptions *opts);
bool logNamePreparsed(clientOptions *opts, int id);

unsigned validMode(clientOptions *opts);
void setValidMode(clientOptions *opts, unsigned mode);
// The object's current source code as the readers pass it on (128 as 1).
unsigned short fileSourceCode(clientOptions *opts);
void setCurrentError(clientOptions *opts, optError *err);

// Keyword lookup: the id, the negated id of a command parameter, or
// ID_UNKNOWN.  The keyword is upper case already.
int optionId(clientOptions *opts, const char *keyword);
// Rows of the option table.
bool rowIsPrescan(clientOptions *opts, int id);
unsigned rowSourceMask(clientOptions *opts, int id);
bool rowIsText(clientOptions *opts, int id);
// 1 when the option's value is an empty text or the number 0.
bool rowValueIsEmpty(clientOptions *opts, int id);
// The row's table default, by the rules of the object's default pass.
void applyRowDefault(clientOptions *opts, int id);
void setNumber(clientOptions *opts, int id, long long value);
long long getNumber(clientOptions *opts, int id);
// The text of a text option (empty for other rows).
const char *textValue(clientOptions *opts, int id);

int validate(clientOptions *opts, char *value, const char *keyword, int line, int apply,
             unsigned short source);
// The non-prescan options back to their defaults.
void resetToDefaults(clientOptions *opts);
// The include/exclude matcher's wildcards: "*" any string, "?" one character.
void setSpecialChars(clientOptions *opts);
// Copies the record to the object's error list; 0 or 102.
int addError(clientOptions *opts, optError *err);
bool errorListEmpty(clientOptions *opts);
void passClusterFlags(clientOptions *opts);
// After the stanza of the system file: the local file systems of the DOMAIN
// list are to be listed again when the list is empty or names them all.
void markDomainForRelisting(clientOptions *opts);

// The error record.
char *errKeyword(optError *err);
unsigned errKeywordSize();
char *errLineText(optError *err);
unsigned errLineTextSize();
char *errFileName(optError *err);
unsigned errFileNameSize();
void setErrLine(optError *err, int line);
void setErrRc(optError *err, int rc);
optError *newError();
void deleteError(optError *err);

// The computer's name, upper case, into out (size bytes); empty when unknown.
void computerName(char *out, unsigned size);

} // namespace optfile

namespace optfile {

// ---- Statements --------------------------------------------------------------

// Splits a line (changed in place) into its first token, upper-cased into
// keyword (OPTF_TOKEN_SIZE bytes), and the rest with blanks trimmed at both
// ends.  False for a line without a token.
bool splitStatement(char *line, char *keyword, char **value);
// Runs of white space in the value become one blank; with stopAtQuote only up
// to the first double quote.
void collapseBlanks(char *value, bool stopAtQuote);
// Writes keyword, line text (the shown form of a secret) and line number
// into the record.
void noteStatement(optError *err, const char *keyword, const char *line, int lineNumber);
// The server name of a SERVERNAME or DEFAULTSERVER value, upper case, into
// out (OPTF_SERVER_NAME_MAX + 1 bytes); 0, or OPT_RC_INVALID when it is empty or
// too long.
int readServerName(const char *value, char *out);
// Records the code in the record and returns it.
int fail(optError *err, int rc);

// Where the readers' lines come from: an open file, or an editor's line list.
// Both skip blank and comment lines and count every line.
class LineSource {
public:
    virtual ~LineSource() = default;
    // The next statement line in buf, or null at the end.
    virtual char *next(char *buf, unsigned size, int *lineNumber) = 0;
    virtual void rewind() = 0;
};

class FileLines : public LineSource {
public:
    explicit FileLines(FILE *f) : f_(f) {}
    char *next(char *buf, unsigned size, int *lineNumber) override;
    void rewind() override;

private:
    FILE *f_;
};

class ListLines : public LineSource {
public:
    ListLines(listElement_t *head, listElement_t **cursor) : head_(head), cursor_(cursor) {}
    char *next(char *buf, unsigned size, int *lineNumber) override;
    void rewind() override { *cursor_ = nullptr; }

private:
    listElement_t *head_;
    listElement_t **cursor_;
};

// The system-file rules over any line source: prologue, stanza choice,
// stanza body.  relistDomain asks for the DOMAIN step after the stanza.
int readSystemStatements(clientOptions *opts, optError *err, LineSource &lines, int secondPass,
                         bool relistDomain);

} // namespace optfile
