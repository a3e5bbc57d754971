// The include-exclude object of a client's options: the statement lists that
// INCLUDE and EXCLUDE options build, the pattern character sets, and the
// questions the option and policy code ask of them.
//
// So far this holds what the option layer needs: the object and its lists,
// the statement callbacks (which keep each pattern as text), a matcher over
// that text, and the display names.  The pattern compiler comes with the
// include-exclude subsystem proper.
#pragma once

#include <cstdint>

class optionObject;
struct optionEntry;
struct S_mclass;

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

// Dialect 12 (Unix) or 24 (NAS): fills sc; 0, or 109 for any other dialect.
int mxSetSpecialChars(int32_t dialect, specialchars *sc);

// One include or exclude statement.
struct mxInclExcl {
    mxInclExcl *next;
    char *mgmtClassName;  // upper case; null when the statement names none
    S_mclass *mc;         // the resolved class, written by the policy query
    uint32_t sourceIndex; // 0 option files, 1 server, 2 operating system, 3 client, 4+ files
    uint16_t lineNumber;
    uint16_t mode; // 1 include, 2 exclude
    uint8_t function;
    uint32_t objType; // system-object type; bit 31 alone for all types
    uint16_t sourceKind;
    uint64_t sizeThreshold; // INCLUDE.SIZE
    char *patternText;      // owned
    char pattern[1];        // the pattern, inline (see mxMatch)
};

// One EXCLUDE.DIR or EXCLUDE.FS node.
struct mxDirExcl {
    mxDirExcl *next;
    uint16_t sourceKind;
    uint32_t sourceIndex;
    char *text; // owned, may be null
    char pattern[1];
};

// The include-exclude object.  The policy object points at the list heads;
// the binding code walks each list in its stored order and the first
// deciding entry wins.
struct inclExclObj {
    mxInclExcl *fileInExList;    // file statements for ordinary file systems (kind 1)
    mxInclExcl *dfsFileInExList; // file statements for file-system type 7 (kind 4)
    mxInclExcl *sizeInExList;    // INCLUDE.SIZE statements
    mxDirExcl *dirExList;        // EXCLUDE.DIR, ordinary file systems (kind 2)
    mxDirExcl *fsExList;         // EXCLUDE.FS (kind 3)
    mxDirExcl *dfsDirExList;     // EXCLUDE.DIR for file-system type 7 (kind 5)
    int32_t currentSource;       // source word given to statements now added
    int32_t restoreExcludesPresent;
    char nameBuffer[1024]; // result of GetIEFileName
    specialchars chars;

    // Adds one statement of the given mode and function with its pattern
    // text (and class name, may be null) to the list the function selects;
    // new statements go to the head, so the newest decides first.  0, or 102.
    static int AddIncludeExcludeEntry(inclExclObj *object, uint16_t mode, uint8_t function,
                                      const char *pattern, const char *mgmtClass, uint16_t line,
                                      uint16_t sourceKind);
    // 3 when no EXCLUDE.FS pattern matches path (included), 0 when one does,
    // 0 also without an object.
    static int CheckFsExclude(inclExclObj *object, const char *path, int mode);
    // Where a statement of the given source came from.
    static const char *GetIEFileName(inclExclObj *object, uint32_t source);
    // Frees, from every list of the object, the statements whose source bit
    // (1 << sourceIndex) is in sourceMask; the others keep their order and
    // the list heads stay where the policy object points.  The kind -1
    // asks for all lists (the only kind used).  0, or 109 without an object.
    static int TypeFreeInExList(inclExclObj *object, uint32_t sourceMask, int32_t kind);
};

// The source bit of the statements the server sent (source 1).
constexpr uint32_t IE_SOURCE_MASK_SERVER = 1u << 1;

// Empty object with the characters of dialect 12; null without memory.
inclExclObj *new_InclExclObject();
// Frees every statement, the lists and the object; null is ignored.
void delete_InclExclObject(inclExclObj *object);
// A new object with copies of every statement of object, in the same order
// (the resolved classes are shared: the policy set owns them); null for a
// null object or without memory.
inclExclObj *copy_InclExclObject(const inclExclObj *object);

// 1 when path matches the pattern: "*" any run without "/", "?" one
// character other than "/", "..." any number of whole directories; a
// pattern that does not begin with "/" matches at any depth.  Case is
// ignored unless caseSensitive is 1.
int mxMatch(const char *pattern, const char *path, const specialchars *sc, int caseSensitive);
// The pattern as text, at most size bytes; 0, or 146 when it does not fit.
int mxDisplayPattern(const char *pattern, char *out, int size);
// "All", "Archive", ... for function codes 1 to 22, else "unknown".
int mxGetDisplayFunction(uint8_t function, char *out);
// "Include" for 1, "Exclude" for 2, "????" otherwise.
int mxGetDisplayMode(uint16_t mode, char *out);
// Whether a statement's function applies to an operation state.
int mxIEFuncMatches(uint32_t state, uint32_t function);

// Option callbacks of the include/exclude statements (the row's minValue is
// the mode, maxValue the function code) and of INCLEXCL / DFSINCLEXCL.
int mxIECallBack(optionObject *object, char *value, char *keyword, int line, const optionEntry *row,
                 int apply, uint16_t source);
int mxInclExclCallBack(optionObject *object, char *value, char *keyword, int line,
                       const optionEntry *row, int apply, uint16_t source);
