// The options-file readers' view of the option object and the error record.
#include "options/option_files_access.h"

#include "foundation/strings.h"
#include "options/option_object.h"
#include "restore/incl_excl.h"
#include "foundation/environment.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

namespace optfile {

// Turns what the options-file readers ask about the option object and the error record into plain
// function calls. The table-driven functions go from an option id through rowOf to its table row,
// from there through GetFieldAddress to the field, and let the row's type decide how that memory
// is read. Text accessors such as serverName and errLineText hand out the object's or record's own
// storage, so writing through them changes it at once, and the matching size functions give the
// limit for such a write.
bool isApiClient(clientOptions *opts) {
    return opts->clientType == ctCLAPI;
}
bool isAdminClient(clientOptions *opts) {
    return opts->clientType == ctCLAdmin;
}
unsigned clientMask(clientOptions *opts) {
    return opts->clientMask;
}

char *serverName(clientOptions *opts) {
    return opts->servername;
}
char *defaultServer(clientOptions *opts) {
    return opts->defaultserver;
}
char *migrateServer(clientOptions *opts) {
    return opts->migrateserver;
}
char *userFileInUse(clientOptions *opts) {
    return opts->userOptFile;
}
// The size functions give a capacity only while the member is an array; if it became a pointer,
// sizeof would yield the pointer's size and callers would cut their text to a few bytes.
unsigned userFileInUseSize() {
    return sizeof(clientOptions::userOptFile);
}
char *optFileValue(clientOptions *opts) {
    return opts->optfile;
}
unsigned optFileValueSize() {
    return sizeof(optionValues::optfile);
}
char *nodeName(clientOptions *opts) {
    return opts->nodename;
}
unsigned nodeNameSize() {
    return sizeof(optionValues::nodename);
}
const char *traceFileName(clientOptions *opts) {
    return opts->tracefile;
}

// The first non-empty source wins: the directory recorded in the object, the environment variable
// of the client kind, then the built-in path.
const char *installDir(clientOptions *opts) {
    if (opts->dsDir[0] != '\0')
        return opts->dsDir;
    // Until the environment has been taken into the object: VUD_DIR, else
    // the built-in installation directory.
    const char *env = euGetEnv(isApiClient(opts) ? "VUDI_DIR" : "VUD_DIR");
    // A variable that is set but empty counts as not set, so the result is never an empty path.
    if (env != nullptr && *env != '\0')
        return env;
    return isApiClient(opts) ? "/opt/velmar/zim/client/api/bin" : "/opt/velmar/zim/client/ba/bin";
}

bool nodeNamePreparsed(clientOptions *opts) {
    return opts->preparsedNodename != 0;
}
bool serverNamePreparsed(clientOptions *opts) {
    return opts->preparsedServerName != 0;
}
bool languagePreparsed(clientOptions *opts) {
    return opts->preparsedLanguage != 0;
}
// Only the three log names have a preparsed mark; another id, such as ID_ERRORLOGMAX, gives false.
bool logNamePreparsed(clientOptions *opts, int id) {
    switch (id) {
    case ID_ERRORLOGNAME:
        return opts->preparsedErrLogName != 0;
    case ID_SCHEDLOGNAME:
        return opts->preparsedSchLogName != 0;
    case ID_AUDITLOGNAME:
        return opts->preparsedAudLogName != 0;
    default:
        return false;
    }
}

unsigned validMode(clientOptions *opts) {
    return opts->validMode;
}
void setValidMode(clientOptions *opts, unsigned mode) {
    opts->optSetValidMode(mode);
}
unsigned short fileSourceCode(clientOptions *opts) {
    return opts->curSource == OPT_SRC_INITIAL ? OPT_SRC_FILE : opts->curSource;
}
void setCurrentError(clientOptions *opts, optError *err) {
    opts->curError = err;
}

// A null object is allowed here: the lookup then goes to the global function, so a keyword can be
// resolved without an option object.
int optionId(clientOptions *opts, const char *keyword) {
    if (opts == nullptr)
        return ::optGetOptionId(keyword);
    return opts->optGetOptionId(keyword);
}

static const optionEntry *rowOf(clientOptions *opts, int id) {
    // Ids of command parameters come negated from optionId and have no row here. The range is
    // checked before the cast because -302 would otherwise become 65234 as a uint16_t; 0 and
    // ID_UNKNOWN (999) are turned away too.
    if (id <= 0 || id >= ID_UNKNOWN)
        return nullptr;
    return opts->optGetOptEntry(static_cast<uint16_t>(id));
}

bool rowIsPrescan(clientOptions *opts, int id) {
    const optionEntry *row = rowOf(opts, id);
    return row != nullptr && row->prescan == 1;
}

// Without a row the mask is 0, which has no bit in common with any source mask it is tested
// against.
unsigned rowSourceMask(clientOptions *opts, int id) {
    const optionEntry *row = rowOf(opts, id);
    return row != nullptr ? row->sourceMask : 0;
}

bool rowIsText(clientOptions *opts, int id) {
    const optionEntry *row = rowOf(opts, id);
    return row != nullptr && (row->type == optTypeText || row->type == optTypeHeapString);
}

bool rowValueIsEmpty(clientOptions *opts, int id) {
    const optionEntry *row = rowOf(opts, id);
    // The row may be null at this point. The code depends on GetFieldAddress answering null for
    // it, since row->type is read right after the field check; the functions below follow the same
    // pattern.
    void *field = opts->GetFieldAddress(row);
    if (field == nullptr)
        return true;
    switch (row->type) {
    case optTypeText:
        return static_cast<char *>(field)[0] == '\0';
    case optTypeHeapString: {
        char *text = *static_cast<char **>(field);
        return text == nullptr || text[0] == '\0';
    }
    default:
        // Types that getNumber does not know also come back as 0 and so count as empty.
        return getNumber(opts, id) == 0;
    }
}

// Reads the field at the width and sign of its type, then widens it. The bits 0xFFFFFFFF give -1
// for optTypeI32 but 4294967295 for optTypeU32, so a type listed under the wrong case would change
// the value or read beyond the field. A missing field and a text row both give 0, which a caller
// cannot tell from a stored 0.
long long getNumber(clientOptions *opts, int id) {
    const optionEntry *row = rowOf(opts, id);
    void *field = opts->GetFieldAddress(row);
    if (field == nullptr)
        return 0;
    switch (row->type) {
    case optTypeChar:
        return *static_cast<char *>(field);
    case optTypeI16:
        return *static_cast<int16_t *>(field);
    case optTypeU16:
        return *static_cast<uint16_t *>(field);
    case optTypeI32:
    case optTypeBool:
    case optTypeEnum:
        return *static_cast<int32_t *>(field);
    case optTypeU32:
    case optTypeWord:
        return *static_cast<uint32_t *>(field);
    case optTypeU64:
        // Values above 9223372036854775807 turn negative in the signed result.
        return static_cast<long long>(*static_cast<uint64_t *>(field));
    default:
        return 0;
    }
}

void setNumber(clientOptions *opts, int id, long long value) {
    const optionEntry *row = rowOf(opts, id);
    void *field = opts->GetFieldAddress(row);
    // The cast works modulo 2^64, so -1 is passed as a value with all 64 bits set; the row goes
    // along to describe the target field.
    if (field != nullptr)
        optStoreNumber(row, field, static_cast<uint64_t>(value));
}

// Never returns null, so the result can be compared or printed directly. It points into the
// object, to its heap string or to a literal, so the caller must not free it.
const char *textValue(clientOptions *opts, int id) {
    const optionEntry *row = rowOf(opts, id);
    void *field = opts->GetFieldAddress(row);
    if (field == nullptr)
        return "";
    if (row->type == optTypeText)
        return static_cast<char *>(field);
    // A heap string's field holds a pointer to the text, while a text field is the text itself,
    // hence the extra dereference.
    if (row->type == optTypeHeapString) {
        char *text = *static_cast<char **>(field);
        return text != nullptr ? text : "";
    }
    return "";
}

void applyRowDefault(clientOptions *opts, int id) {
    const optionEntry *row = rowOf(opts, id);
    void *field = opts->GetFieldAddress(row);
    // The last test relies on the order of the type enumerators: types declared after optTypeEnum
    // keep their current value, so a new type must be placed on the right side of it.
    if (field == nullptr || row->modifier == optModNoDefault || row->type > optTypeEnum)
        return;
    if (row->type == optTypeHeapString)
        return; // no stanza option is a heap string
    opts->setRowDefault(row, field);
}

int validate(clientOptions *opts, char *value, const char *keyword, int line, int apply,
             unsigned short source) {
    // The validator gets a writable copy of the keyword, so the caller's const text cannot be
    // changed through it. The copy is cut at OPTF_TOKEN_SIZE - 1 characters; value is passed on
    // without a copy.
    char word[OPTF_TOKEN_SIZE];
    StrnCpy(word, keyword, sizeof word - 1);
    word[sizeof word - 1] = '\0';
    return opts->optValidateOption(value, word, line, apply, source);
}

void resetToDefaults(clientOptions *opts) {
    opts->optSetOptionDefaults(0);
}

void setSpecialChars(clientOptions *opts) {
    // Without an include/exclude object the call does nothing and the request is not remembered.
    if (opts->inclExcl != nullptr)
        mxSetSpecialChars(12, &opts->inclExcl->chars);
}

int addError(clientOptions *opts, optError *err) {
    return opts->addError(err);
}
bool errorListEmpty(clientOptions *opts) {
    return opts->errorList == nullptr;
}

void passClusterFlags(clientOptions *) {
    // CLUSTERNODE and CLUSTERDISKSONLY do not exist on this platform, so the
    // file subsystem's cluster flags stay 0 and there is nothing to pass.
}

void markDomainForRelisting(clientOptions *opts) {
    // A list that has entries while domainKeywords is 0 stays as it is; neither the marker nor the
    // refresh flag is touched.
    if (opts->domainList != nullptr && opts->domainKeywords == 0)
        return;
    DomainEntryList *last = opts->domainList;
    while (last != nullptr && last->next != nullptr)
        last = last->next;
    // The marker is the last entry present now: C for a list A, B, C, and null for an empty list.
    opts->domainMarker = last;
    opts->refreshLocal = 1;
}

char *errKeyword(optError *err) {
    return err->keyword;
}
unsigned errKeywordSize() {
    return sizeof(optError::keyword);
}
char *errLineText(optError *err) {
    return err->lineText;
}
unsigned errLineTextSize() {
    return sizeof(optError::lineText);
}
char *errFileName(optError *err) {
    return err->fileName;
}
unsigned errFileNameSize() {
    return sizeof(optError::fileName);
}
void setErrLine(optError *err, int line) {
    err->lineNumber = static_cast<uint32_t>(line);
}
void setErrRc(optError *err, int rc) {
    err->rc = rc;
}
// The caller owns the new record and gives it back through deleteError.
optError *newError() {
    return new_optError();
}
void deleteError(optError *err) {
    delete_optError(err);
}

// Needs size to be at least 1, because size - 1 is unsigned and would wrap at 0. With size 9, the
// host name "workstation1" becomes "WORKSTAT".
void computerName(char *out, unsigned size) {
    char host[256];
    out[0] = '\0';
    if (gethostname(host, sizeof host) != 0)
        return;
    // gethostname need not terminate a name that it had to cut, so the end is set here before the
    // copy.
    host[sizeof host - 1] = '\0';
    StrnCpy(out, host, size - 1);
    out[size - 1] = '\0';
    StrUpper7Bit(out);
}

} // namespace optfile
