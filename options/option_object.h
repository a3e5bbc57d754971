// The option object.  `optionObject` is the generic owner of an option table:
// it indexes the rows and the keyword table, applies the defaults and runs
// the check-and-store pipeline of one keyword and value.  `clientOptions`
// derives from it and holds the values of one client, one field per option
// (struct optionValues, generated from options/option_rows.def), plus the
// bookkeeping the option readers need.
//
// Field names: the option's keyword in lower case, with "." written as "_"
// (CHECKTHRESHOLDS -> checkthresholds, DOMAIN.IMAGE -> domain_image).
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>

#include "foundation/dates.h"
#include "messages/trace.h"
#include "options/option_table.h"

struct S_mclass;
struct inclExclObj;

// A management class named by an option (ARCHMC, BACKMC, DIRMC, VMMC,
// SNAPSHOTPOLICY): the name as given (owned, may be null) and the class it
// resolves to once the policy set is fetched.
struct overRideMC {
    char *mcName;
    S_mclass *mcP;
};

// ---- Option values -----------------------------------------------------------

#define OPT_DECL_CHAR(f, n) char f;
#define OPT_DECL_I16(f, n) int16_t f;
#define OPT_DECL_U16(f, n) uint16_t f;
#define OPT_DECL_I32(f, n) int32_t f;
#define OPT_DECL_U32(f, n) uint32_t f;
#define OPT_DECL_U64(f, n) uint64_t f;
#define OPT_DECL_BOOL(f, n) int32_t f;
#define OPT_DECL_TEXT(f, n) char f[n];
#define OPT_DECL_HEAP(f, n) char *f;
#define OPT_DECL_DATE(f, n) nfDate f;
#define OPT_DECL_WORD(f, n) uint32_t f;
#define OPT_DECL_BLOCK(f, n) unsigned char f[n];
#define OPT_DECL_ENUM(f, n) int32_t f;
#define OPT_DECL_MC(f, n) overRideMC f;
#define OPT_DECL_PORTS(f, n) int32_t f[2];

// One field per option row, of the row's type and capacity.
struct optionValues {
#define OPT(f, id, type, size, ...) OPT_DECL_##type(f, size)
#define OPT_SH(f, id, type, size, ...)
#define OPT_NF(f, id, type, size, ...)
#include "options/option_rows.def"
#undef OPT
#undef OPT_SH
#undef OPT_NF
};

// ---- Option-error record -------------------------------------------------------

// Where a reader records the statement it is validating, so that after a
// failure the record names it.  Made by new_optError; the four operations
// are set by the reset.
struct optError {
    char keyword[2561];
    char lineText[3585];
    char fileName[1280];
    char otherText[1026];
    uint32_t lineNumber;
    int32_t rc;
    optError *(*create)();
    void (*destroy)(optError *);
    void (*reset)(optError *);
    void (*log)(optError *);
};

optError *new_optError(); // reset; null without memory
void delete_optError(optError *err);
void optErrorReset(optError *err); // all zero, the operations set again
void optErrorLog(optError *err);   // does nothing

// A copy kept by clientOptions::addError.
struct optErrorListEntry {
    optErrorListEntry *next;
    optError err;
};

// Turns every comma that is not inside single or double quotes into a
// blank, in place (a quote opens a span that only the same character
// closes; multibyte characters are stepped over whole).
void replaceNonQuotedCommas(char *text);

// A singly linked list of owned texts: the DOMAIN lists, AUTOMOUNT,
// VIRTUALMOUNTPOINT, SCHEDCMDEXCEPTION, VELQNODE.
struct DomainEntryList {
    DomainEntryList *next;
    char *name;
};

// ---- Keyword table owner -------------------------------------------------------

struct optSharedTable {
    const optSharedOptionTableEntry_t *first;
    const optSharedOptionTableEntry_t *byId[OPT_ID_SLOTS]; // the last row of each id
    uint16_t terminatorId;

    // The row of id; null when id is not below the terminator or has none.
    const optSharedOptionTableEntry_t *optSTGetEntry(uint16_t id) const;
    // The keyword of id, or null.
    const char *optSTGetKeyWord(uint16_t id) const;
    // 1 when word is an accepted abbreviation of the keyword indexed for id.
    int optSTAbbrev(const char *word, uint16_t id) const;
    // The id of the first row that accepts word (already upper case): the
    // negated id for a command parameter, the terminator id when none.
    int optSTStringToId(const char *word) const;
};

// The same lookup directly on optSharedOptionTable, giving the plain id (no
// negation); 999 when unknown.
int optGetOptionId(const char *word);

// ---- optionObject --------------------------------------------------------------

class optionObject {
public:
    // valueBase is where the value fields of the rows live (the optionValues
    // of the derived object).  Callers pass optionTable, 999 and
    // optSharedOptionTable.
    optionObject(const optionEntry *rows, int16_t terminatorId,
                 const optSharedOptionTableEntry_t *keywordRows, void *valueBase);
    virtual ~optionObject();
    optionObject(const optionObject &) = delete;
    optionObject &operator=(const optionObject &) = delete;

    // Writes every row's default into its field; with all 0 the prescan
    // rows keep their values.
    void setDefaults(int all);
    // Writes the default of row into its field (not null); a heap string is
    // set to null, not freed.
    void setRowDefault(const optionEntry *row, void *field);

    // Keyword or abbreviation (already upper case) to id; 999 when unknown;
    // the negated id for a command parameter.
    int optGetOptionId(const char *keyword) const;
    // The row of id (ids must be below 999); null when the table has none.
    const optionEntry *optGetOptEntry(uint16_t id) const;
    // The first keyword of id (the terminator's when none), its type and
    // the address of its value.
    const char *optGetOptionInfo(uint16_t id, optionType_e *type, void **value);
    int optGetValidMode(uint32_t *mode) const; // always 0
    int optSetValidMode(uint32_t mode);        // 255 or a bit of 0x3F, else 109
    optSharedTable *optGetShTabP() const { return shTab; }
    // The full keyword of an abbreviation, "ZZZLASTENTRY" when unknown.
    const char *optGetFullOptName(const char *keyword) const;

    // Where the value of row lives; null for a row without a field.
    void *GetFieldAddress(const optionEntry *row) const;

    // The check-and-store pipeline of one option.
    int optValidateOption2(const char *value, char *keyword, int line, int apply, uint16_t source,
                           int16_t id);
    // Upper-cases the keyword, finds its id and runs optValidateOption2
    // with line 0 and source 128.
    int ValidateOption(const char *value, char *keyword, int apply);

    int32_t constructed = 0;
    const optionEntry *optTable;
    int16_t terminatorId;
    const optSharedOptionTableEntry_t *sharedRows;
    optSharedTable *shTab = nullptr;
    const optionEntry **rowIndex = nullptr; // OPT_ID_SLOTS entries
    uint32_t validMode = OPT_MODE_USER_FILE;
    optError *curError = nullptr; // where file readers record the failing line
    uint32_t clientType = 0;
    uint32_t clientMask = 0;
    uint32_t platformMask = OPT_THIS_PLATFORM;

protected:
    char *valueBase;
};

// ---- clientOptions -------------------------------------------------------------

class clientOptions : public optionValues, public optionObject {
public:
    // Callers pass optionTable, 999 and optSharedOptionTable.  When a step
    // fails the object stays unconstructed (constructed 0).
    clientOptions(cliType_t type, const optionEntry *rows, int16_t terminatorId,
                  const optSharedOptionTableEntry_t *keywordRows);
    ~clientOptions() override;

    // Option objects come from the guarded allocator (option_clone.cpp):
    // new and delete, and placement new into memory of the caller's.
    static void *operator new(size_t size);
    static void *operator new(size_t size, const std::nothrow_t &) noexcept;
    static void *operator new(size_t, void *where) noexcept { return where; }
    static void operator delete(void *p) noexcept;
    static void operator delete(void *p, const std::nothrow_t &) noexcept;
    static void operator delete(void *, void *) noexcept {}

    // Client type, mask, valid mode 4, source code 128, flags cleared and a
    // zeroed source table; 102 without memory.
    int initializeControlInfo(cliType_t type);
    // Table defaults and the start values of the fields that are not rows
    // (with all 1 also LANGUAGE and the log retention modes); 0, or 102
    // without memory for the include/exclude object.
    int optSetOptionDefaults(int all);

    // One statement: keyword and value (Algorithms of the pipeline).
    int optValidateOption(const char *value, char *keyword, int line, int apply, uint16_t source);
    // The first token of statement (up to 1279 characters) is the keyword.
    int optValidateOptionStr(const char *statement, int apply, uint16_t source);
    // Command line: valid mode 255 for the call.
    int optValidateOptionCL(const char *value, char *keyword, int line, int apply, uint16_t source);
    // Server and generated statements: every client kind and valid mode 255
    // for the call.
    int optValidateAnyOptionStr(const char *statement, int apply, uint16_t source);
    int optValidateAnyOptionStr(const wchar_t *statement, int apply, uint16_t source);

    // Appends a copy of err to the error list; 102 without memory.
    int addError(const optError *err);

    // Client type and mask; 109 (mask 0) for a type without a mask.
    int optSetClientType(cliType_t type);
    int optGetClientType(cliType_t *type) const;
    void optSetClientTypeAny() { clientMask = OPT_ALL_CLIENTS; }
    // The source bits of id: 1, or 0 without a source table or for id > 998.
    int optGetSourceEntry(uint16_t id, uint16_t *out) const;
    // forced = 1 when the source bits of id hold 4; 400 for id 999.
    int optIsOptServerForced(uint16_t id, int32_t *forced) const;
    // The flag that asks for the local file systems to be listed again.
    int32_t optRefreshLocal() const { return refreshLocal; }
    // TCPPORT takes the value of TCPADMINPORT when that is not 0; 0.
    int optPostProcessAdminOptions();

    // One option pushed by the server (options/server_options.cpp): 0 when
    // taken, 417 when refused, 418 when a local value wins, else the
    // validation's code.
    int optApplyServerOption(uint16_t id, const char *value, int32_t forced);

    // Bookkeeping besides the option values.
    int16_t curSource = OPT_SRC_INITIAL;
    uint16_t *sourceTable = nullptr; // OPT_ID_SLOTS entries, owned
    char userOptFile[1024] = {};     // the user options file in use

    // Set by the command-line pre-parse so that file values do not replace them.
    int32_t preparsedLanguage = 0;
    int32_t preparsedNodename = 0;
    int32_t preparsedClusterNode = 0;
    int32_t preparsedServerName = 0;
    int32_t preparsedErrLogName = 0;
    int32_t preparsedSchLogName = 0;
    int32_t preparsedAudLogName = 0;

    // Directories from the environment.
    char dsDir[1024] = {};       // installation directory
    char logDir[1024] = {};      // log directory
    char logDirInUse[1024] = {}; // its copy in use
    char errorLogDir[1280] = {}; // directory part of ERRORLOGNAME

    // Flags kept beside the values.
    int32_t clusterFlag = 0;
    int32_t localFSFlag = 0;
    int32_t refreshLocal = 0;     // list the local file systems again
    int32_t virtualNodeSet = 0;   // a virtual node name is in effect
    int32_t noAuthAllowed = 0;    // a server may sign on without authentication
    int32_t nodeNameSet = 0;      // NODENAME or VIRTUALNODENAME was accepted
    int32_t preCmdWait = 0;       // PRESCHEDULECMD 1, PRENSCHEDULECMD 0
    int32_t postCmdWait = 0;      // POSTSCHEDULECMD 1, POSTNSCHEDULECMD 0
    int32_t preCmdBlank = 0;      // a pre-schedule command given empty or blank
    int32_t postCmdBlank = 0;     // a post-schedule command given empty or blank
    int32_t preSchedCleared = 0;  // the server cleared the pre-schedule command
    int32_t postSchedCleared = 0; // the server cleared the post-schedule command
    int32_t preSnapCleared = 0;   // the server sent an empty PRESNAPSHOTCMD
    int32_t postSnapCleared = 0;  // the server sent an empty POSTSNAPSHOTCMD
    int32_t diskCacheFlag = 0;    // MEMORYEFFICIENTBACKUP DISKCACHEMETHOD
    int32_t txnByteLimitUnit = 1; // display unit: 1 KB, 2 MB, 3 GB
    int32_t imageGapSizeUnit = 1;
    int32_t imageGapSizeSet = 0;
    // The snapshot file-system idle wait: the unit of its value and its
    // minimum with that one's unit (4 seconds, 5 milliseconds).
    int32_t fsIdleWaitUnit = 4;
    int32_t fsIdleWaitMin = 50;
    int32_t fsIdleWaitMinUnit = 5;
    int32_t fsIdleWaitMinSet = 1;
    char errorLogRetMode = 'D'; // 'D' delete or 'S' save
    char schedLogRetMode = 'D';

    // Space management: the process's DMAPI session (0 while it has none),
    // written by the daemon session code; and the flag the command-line
    // parsers of the space-management commands set.
    uint64_t dmSessionId = 0;
    int32_t maintFsck = 0;

    // DOMAIN and the other lists, owned.
    DomainEntryList *domainList = nullptr;
    DomainEntryList *domainRemoveList = nullptr;
    DomainEntryList *domainImageList = nullptr;
    DomainEntryList *domainNasList = nullptr;
    DomainEntryList *domainSnapshotList = nullptr;
    DomainEntryList *domainMarker = nullptr; // the last explicitly named entry
    DomainEntryList *virtualMountPointList = nullptr;
    DomainEntryList *vmpValueList = nullptr; // VIRTUALMOUNTPOINT names, newest first
    DomainEntryList *automountList = nullptr;
    DomainEntryList *velqNodeList = nullptr;
    DomainEntryList *schedCmdExceptionList = nullptr;
    uint32_t domainKeywords = 0; // 0x01 ALL-LOCAL ... 0x20 ALL-NAS
    int32_t selAllLocal = 0;
    int32_t selAllNfs = 0;
    int32_t selAllAutoNfs = 0;
    int32_t selAllLofs = 0;
    int32_t selAllAutoLofs = 0;
    int32_t defaultDomain = 0;
    int32_t domainInsert = 0;

    inclExclObj *inclExcl = nullptr;        // owned
    int32_t inclExclPresent = 0;            // an include or exclude statement was added
    optErrorListEntry *errorList = nullptr; // copies made by addError
};
