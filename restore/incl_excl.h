// The include-exclude engine: the pattern compiler and matcher, the
// include-exclude object of a client's options with its statement lists,
// the include-exclude file reader, the lookups the rest of the client asks
// (is this path included or excluded for a function, is this file system
// excluded, which option values or class apply), the listing of the
// statements and the statement lookup in option-file lines.
//
// Patterns are compiled once, when a statement is read, into a program of
// 32-bit words that is kept inline in the statement; paths are matched
// against that program.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cwchar>

class optionObject;
class clientOptions;
struct optionEntry;
struct S_mclass;
struct LinkedList_t;

// ---- Pattern characters ----------------------------------------------------------------

// The wildcard and separator characters of a pattern dialect.
struct specialchars {
    int32_t singleWild;
    int32_t multiWild;
    int32_t dirSep;
    int32_t driveSep;
    int32_t classOpen;
    int32_t classRange;
    int32_t classClose;
    int32_t escape;
    int32_t dirWildChar;
    int32_t uncLead1;
    int32_t uncLead2;
    int32_t prefixWild;
    int32_t relativeAnywhere;
    int32_t dialect;
};

// Fills sc for the dialect asked (11 and 21 give 21, 12 and 18 give 12, 20,
// 22, 23 and 24 themselves); 0, or 109 for a dialect not known (sc is then
// left as it was) or a null sc.
int mxSetSpecialChars(int32_t dialect, specialchars *sc);

// Nonzero: matches that do not ask for exact case ignore case.  1 from the
// start; nothing in this client changes it.
extern int APIcaseInSensitive;

// ---- Compiled patterns -----------------------------------------------------------------

// Program words.  A program is a header word (low 16 bits the minimum
// subject length, high 16 bits the number of "*" and "..." elements), the
// elements, and MX_OP_END.
constexpr uint32_t MX_OP_END = 0;
constexpr uint32_t MX_OP_DIRWILD = 4;   // "...": any number of whole directory levels
constexpr uint32_t MX_OP_STAR = 8;      // "*"
constexpr uint32_t MX_OP_ANY = 32;      // "?"
constexpr uint32_t MX_OP_CLASS = 64;    // member count, range-start mask, members
constexpr uint32_t MX_OP_LITERAL = 128; // count, characters

// Compile results.
constexpr int MX_RC_NO_ROOM = 146;      // the program does not fit
constexpr int MX_RC_BAD_END = 147;      // ends inside a class, after "\" or "-", or after "..."
constexpr int MX_RC_NOT_FOLLOWED = 148; // "..." not followed by the separator
constexpr int MX_RC_NOT_PRECEDED = 149; // "..." not preceded by the separator

// Kinds of mxCompile: 45 compiles in dialect 24 (NAS statements), 7 is the
// DFS form whose directory wildcard is four dots; any other kind compiles in
// dialect 12.
constexpr uint8_t MX_KIND_PLAIN = 0;
constexpr uint8_t MX_KIND_DFS = 7;
constexpr uint8_t MX_KIND_NAS = 45;

// Compiles pattern into out (outSize bytes); *used gets the bytes written.
// 0, 146, 147, 148 or 149; the narrow form also 102 without memory.  The
// character set argument is not consulted: the kind decides the dialect.
int mxCompile(const wchar_t *pattern, uint32_t *out, int outSize, int *used, const specialchars *sc,
              uint8_t kind);
int mxCompile(const char *pattern, uint32_t *out, int outSize, int *used, const specialchars *sc,
              uint8_t kind);

// 1 when the whole subject matches the program, else 0.  sc gives the
// separator and, with the dialect, the case rule: exact case when exactCase
// is 1, else case is ignored when APIcaseInSensitive is set or the dialect
// is 24.  The narrow form takes subjects of any length (converted, never
// cut).
int mxMatch(const uint32_t *program, const wchar_t *subject, const specialchars *sc, int exactCase);
int mxMatch(const uint32_t *program, const char *subject, const specialchars *sc, int exactCase);

// 1 when the subject is used up by the program without a mismatch: some
// path beginning with the subject could match.  Case is ignored unless
// exactCase is 1 or APIcaseInSensitive is 0.
int partialMatch(const uint32_t *program, const wchar_t *subject, const specialchars *sc,
                 int exactCase);
int partialMatch(const uint32_t *program, const char *subject, const specialchars *sc,
                 int exactCase);

// The pattern text of a program into text (size bytes, at most size / 4
// characters with the terminator); 0, 102, 109 (unknown opcode) or 146.
// text is written only on success.
int mxDisplayPattern(const uint32_t *program, char *text, int size);

// Bytes of a compiled program, its end word included.
int mxProgramSize(const uint32_t *program);

// ---- Statements ------------------------------------------------------------------------

// Modes and the function codes of statements.
constexpr uint16_t MX_MODE_INCLUDE = 1;
constexpr uint16_t MX_MODE_EXCLUDE = 2;

constexpr uint8_t MX_FUNC_ALL = 1;
constexpr uint8_t MX_FUNC_ARCHIVE = 2;
constexpr uint8_t MX_FUNC_BACKUP = 3;
constexpr uint8_t MX_FUNC_HSM = 4;
constexpr uint8_t MX_FUNC_DIR = 6;
constexpr uint8_t MX_FUNC_FILE = 7;
constexpr uint8_t MX_FUNC_FS = 10;
constexpr uint8_t MX_FUNC_IMAGE = 11;
constexpr uint8_t MX_FUNC_SYSTEMOBJECT = 15;
constexpr uint8_t MX_FUNC_NAS = 16;
constexpr uint8_t MX_FUNC_RESTORE = 17;
constexpr uint8_t MX_FUNC_SYSTEMSTATE = 18;
constexpr uint8_t MX_FUNC_SYSTEMSERVICE = 19;
constexpr uint8_t MX_FUNC_SIZE = 21;
constexpr uint8_t MX_FUNC_DEDUP = 22;

// Results of the statement code besides 0.
constexpr int IE_RC_NO_MEMORY = 102;
constexpr int IE_RC_BAD_ARG = 109;
constexpr int IE_RC_NAME_TOO_LONG = 119; // a path longer than a lookup takes
constexpr int IE_RC_INVALID = 400;
constexpr int IE_RC_UNMATCHED_QUOTE = 402;
constexpr int IE_RC_PATTERN_TOO_LONG = 411;
constexpr int IE_RC_PATTERN_BAD_END = 412;

// The results of CheckFsExclude and the system-object checks.
constexpr int IE_EXCLUDED = 0;
constexpr int IE_NOT_EXCLUDED = 3;

// One include or exclude statement.
struct mxInclExcl {
    mxInclExcl *next;
    char *mgmtClassName;  // upper case; null or empty when the statement names none
    S_mclass *mc;         // the class it resolves to, written by the policy query
    uint32_t sourceIndex; // 0 option files, 1 server, 2 operating system, 3 client, 4+ files
    uint16_t lineNumber;  // set when a class is named
    uint16_t mode;        // 1 include, 2 exclude
    uint8_t function;
    uint16_t sourceKind;    // the option layer's source bits
    uint32_t ownsText;      // 1: patternText is an owned copy; 0: a system-object table entry
    uint64_t sizeThreshold; // SIZE= of INCLUDE.SIZE
    uint8_t dedupObjType;   // IEOBJTYPE= of a Dedup statement
    void *optionValues;  // ZolIEOptValFs (10, 11), ZolIEOptValNAS (16), ZolIEOptValIEObjType (22)
    char *patternText;   // the pattern as written (ownsText 1)
    uint32_t objType;    // the table's object value (ownsText 0); bit 31 otherwise
    uint32_t pattern[1]; // the compiled program, inline
};

// One EXCLUDE.DIR or EXCLUDE.FS node.
struct mxDirExcl {
    mxDirExcl *next;
    uint16_t sourceKind;
    uint32_t sourceIndex;
    char *text;          // owned, may be null
    uint32_t pattern[1]; // the compiled program, inline
};

// The display text of one statement as read.
struct ieStmtText {
    ieStmtText *next;
    char *text; // owned
};

// Sources of statements with a fixed name.
constexpr int32_t IE_SRC_OPTFILE = 0;
constexpr int32_t IE_SRC_SERVER = 1;
constexpr int32_t IE_SRC_OS = 2;
constexpr int32_t IE_SRC_CLIENT = 3;
constexpr int32_t IE_SRC_FIRST_FILE = 4; // the include-exclude file at index - 4

// The source-kind bits of the statements the server sent (plain and forced).
constexpr uint32_t IE_SOURCE_MASK_SERVER = 0x2 | 0x4;

// The include-exclude object of one client options object.  Statements are
// added while the options are read, in one thread; lookups may then run from
// any number of threads (each works on its own copy of the characters).
struct inclExclObj {
    mxInclExcl *fileInExList;       // statements of every function but 21, newest first
    mxInclExcl *dfsFileInExList;    // statements read in DFS mode
    mxInclExcl *sizeInExList;       // INCLUDE.SIZE
    mxInclExcl **anchor;            // the list that receives the next statement
    ieStmtText *statementTextList;  // texts of the statements read, newest first
    int32_t inclExclFileRecorded;   // the INCLEXCL line of the current file is recorded
    mxDirExcl *dirExList;           // EXCLUDE.DIR, newest first
    mxDirExcl *fsExList;            // EXCLUDE.FS, newest first
    mxDirExcl *dfsDirExList;        // EXCLUDE.DIR in DFS mode
    char *spareText;                // freed at clean-up when set
    LinkedList_t *inclExclFileList; // names of the files read, in double quotes, in order
    int32_t currentSource;          // source index given to statements now read
    // Result of GetIEFileName: room for the installation directory (1024
    // bytes with its terminator) and "/vud.sys".
    char nameBuffer[1024 + sizeof "/vud.sys"];
    specialchars chars;             // dialect 12 from the start
    int32_t restoreExcludesPresent; // an EXCLUDE.RESTORE was added
    int32_t fileDepth;              // include-exclude files being read now

    static int ResetIncludeExcludeList(inclExclObj *object);
    // anchor: sizeInExList for function 21, else the DFS list in DFS mode,
    // else fileInExList.
    static void SetFileAnchorList(inclExclObj *object, uint64_t function, uint32_t clientKind,
                                  uint32_t sourceMode);
    // Compiles pattern and adds a statement at the head of the anchored
    // list (system objects go to fileInExList).  0, 102, 109, 135, 148, 149,
    // 400 (a narrow pattern longer than 1024 characters), 411, 412.
    static int AddIncludeExcludeEntry(clientOptions *options, int apply, const char *pattern,
                                      uint16_t mode, uint8_t function, uint16_t sourceKind,
                                      int insertMode, int position, int exactCase);
    static int AddIncludeExcludeEntry(clientOptions *options, int apply, const wchar_t *pattern,
                                      uint16_t mode, uint8_t function, uint16_t sourceKind,
                                      int insertMode, int position, int exactCase);
    // Adds an EXCLUDE.DIR node with the given source index and source kind 8.
    static int AddExcludeDir(clientOptions *options, const char *pattern, int32_t sourceIndex);
    static int AddExcludeDir(clientOptions *options, const wchar_t *pattern, int32_t sourceIndex);
    // Removes every EXCLUDE.DIR node whose pattern reads as pattern
    // (ignoring case); *sourceIndex gets the index of the one removed.
    static int RemoveExcludeDir(clientOptions *options, const char *pattern, int32_t *sourceIndex);
    static int RemoveExcludeDir(clientOptions *options, const wchar_t *pattern,
                                int32_t *sourceIndex);
    // Display name of a source (the system options file, the catalogue's
    // name of a fixed source, or the quoted include-exclude file name).
    static const char *GetIEFileName(inclExclObj *object, uint32_t source);
    // Mode of the first statement of function in list (from that statement
    // on) that matches path, or 0; 119 for a path longer than 1291 bytes.
    static int checkIncludeExclude(inclExclObj *object, mxInclExcl *list, const char *path,
                                   uint8_t function, int exactCase, uint8_t objType);
    // The option values of the first matching statement of function (may be
    // null); *found 1 when one matched, -1 for a path that is too long.
    static void *checkIncludeExcludeForOptValues(inclExclObj *object, mxInclExcl *list,
                                                 const char *path, uint8_t function, int exactCase,
                                                 int *found);
    // 0 when an EXCLUDE.FS pattern matches name (and without an object), else 3.
    static int CheckFsExclude(inclExclObj *object, const char *name, int exactCase);
    static int CheckSysObjExclude(inclExclObj *object, uint32_t objectValue);
    static int CheckSysWriterExclude(inclExclObj *object, const char *writer);
    static void GetSystemStateMC(inclExclObj *object, char *classOut);
    // With source -1: frees the statements and nodes whose sourceKind meets
    // mask; with mask 0xFFF: those of fileInExList and dirExList whose
    // sourceIndex is source.  0, or 109 without an object.
    static int TypeFreeInExList(inclExclObj *object, uint32_t mask, int32_t source);
    // Writes the listing of the statements, or with pattern the reading of
    // that one pattern, to out.
    static void DispInclExclList(inclExclObj *object, const char *pattern, int detail, FILE *out);
};

// Empty object with the characters of dialect 12; null without memory.
inclExclObj *new_InclExclObject();
// Frees every statement, the lists and the object; null is ignored.
void delete_InclExclObject(inclExclObj *object);
// Empties every list of the object.
void cleanUp_InclExclObject(inclExclObj *object);
// A new object with copies of every statement of object, in the same order
// (the resolved classes are shared: the policy set owns them); null for a
// null object or without memory.
inclExclObj *copy_InclExclObject(const inclExclObj *object);

// Compiles and adds an exclude node: which 1 EXCLUDE.DIR, else EXCLUDE.FS.
int mxAddExcludeEntry(clientOptions *options, const char *pattern, int which);
int mxAddExcludeEntry(clientOptions *options, const wchar_t *pattern, int which);

// Reads one include-exclude file (dfs 1: a DFS file); 0 or the first
// failing line's code.
int ProcIEFile(clientOptions *options, int dfs, const char *fileName);

// "All", "Archive", ... for function codes 1 to 22, else "unknown".
int mxGetDisplayFunction(uint8_t function, char *out);
// "Include" for 1, "Exclude" for 2, "????" otherwise.
int mxGetDisplayMode(uint16_t mode, char *out);
// Whether a statement's function applies to a policy-binding operation.
int mxIEFuncMatches(uint32_t operation, uint32_t function);

// Option callbacks of the include/exclude statements (the row's minValue is
// the mode, maxValue the function code) and of INCLEXCL / DFSINCLEXCL.
int mxIECallBack(optionObject *object, char *value, char *keyword, int line, const optionEntry *row,
                 int apply, uint16_t source);
int mxInclExclCallBack(optionObject *object, char *value, char *keyword, int line,
                       const optionEntry *row, int apply, uint16_t source);

// Statement lookup in one option-file line: 966 the line is that statement,
// 967 an INCLEXCL line or (family) one of the same keyword family, 968 a
// SERVERNAME line, 969 anything else.
constexpr int IE_LINE_IS_STATEMENT = 966;
constexpr int IE_LINE_FAMILY = 967;
constexpr int IE_LINE_SERVERNAME = 968;
constexpr int IE_LINE_OTHER = 969;
int matchOptionValue(clientOptions *options, const char *line, const char *keyword,
                     const char *pattern, int family);
int matchOptionValue(clientOptions *options, const wchar_t *line, const wchar_t *keyword,
                     const wchar_t *pattern, int family);
