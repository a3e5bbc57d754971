// The include-exclude object: its statement lists, the statement callbacks
// of the option layer, the include-exclude file reader, and the lookups.
#include "restore/incl_excl.h"

#include <cstddef>
#include <cstring>
#include <initializer_list>
#include <new>

#include "foundation/guarded_memory.h"
#include "foundation/global_rc.h"
#include "foundation/line_reader.h"
#include "foundation/linked_list.h"
#include "foundation/strings.h"
#include "foundation/tokens.h"
#include "fileio/file_attrib.h"
#include "messages/messages.h"
#include "messages/trace.h"
#include "messages/trace_output.h"
#include "options/console_input.h"
#include "options/global_options.h"
#include "options/option_object.h"
#include "restore/ie_internal.h"
#include "restore/ie_option_values.h"

// Keeps include and exclude statements as compiled patterns in singly linked lists and answers
// which statement decides for a path, file system or system object. mxIECallBack tokenizes a
// statement, addEntry or addExcludeNode compiles it and pushes it at the head of a list, and
// statementRest then fills in its class and option values. mxInclExclCallBack and ProcIEFile pass
// the lines of a file to the option validator. The lookups walk from the head and stop at the
// first hit, so the statement added last wins and list order must be kept. The shared field
// currentSource is stamped on new entries as their origin and must be set before an entry is
// added.
static const char trSrcFile[] = __FILE_NAME__;

namespace {

// Messages of this file.
constexpr unsigned MSG_SOURCE_SERVER = 15082;
constexpr unsigned MSG_SOURCE_OS = 11567;
constexpr unsigned MSG_SOURCE_CLIENT = 15640;
constexpr unsigned MSG_DUPLICATE = 1496;
constexpr unsigned MSG_DUPLICATE_SERVER = 1497;
constexpr unsigned MSG_IEFILE_NOT_OPENED = 21302;
constexpr unsigned MSG_NO_MEMORY_FOR_ENTRY = 21318;
constexpr int32_t MSG_IEFILE_ERROR = 420;

constexpr uint16_t ID_EXCLUDE_DIR = 189;
constexpr uint16_t ID_EXCLUDE_FS = 193;
constexpr uint16_t ID_INCLEXCL = 222;
constexpr uint16_t ID_DFSINCLEXCL = 164;

constexpr uint32_t CLIENT_KIND_DFS = 0x80000000u; // client-kind mask bit of DFS support
// ProcIEFile puts one of these two values into validMode for as long as it reads a file, and
// dfsMode tests the second one to choose the DFS lists.
constexpr uint32_t SOURCE_MODE_IEFILE = 8;
constexpr uint32_t SOURCE_MODE_DFS_IEFILE = 16;
constexpr uint32_t VALID_MODE_QUIET = 64; // no duplicate-statement message
constexpr uint16_t SOURCE_KIND_APPL = 8;

constexpr int PROGRAM_BUFFER = 2048;     // bytes of a statement's program while compiling
constexpr size_t PATTERN_MAX = 1024;     // bytes of a statement's pattern
constexpr size_t LOOKUP_PATH_MAX = 1291; // bytes of a path the lookups take
constexpr unsigned IE_LINE_MAX = 3585;   // bytes of an include-exclude file line
constexpr size_t KEYWORD_MAX = 1279;

const char DEFAULT_SYSTEM_OPTIONS[] = "/opt/velmar/zim/client/ba/bin/vud.sys";

// Both conditions are needed: the client mask must have the DFS bit and validMode must carry the
// DFS file bit. A DFS-capable client that meets a statement outside that mode still uses the plain
// lists. Null options count as plain mode.
bool dfsMode(const clientOptions *o) {
    return o != nullptr && (o->clientMask & CLIENT_KIND_DFS) != 0 &&
           (o->validMode & SOURCE_MODE_DFS_IEFILE) != 0;
}

// The system-object tables.
struct SysObjRow {
    const char *name;
    // Has to equal the mode of the statement. Since ALL stands only under 1 and the named objects
    // only under 2, ALL can be included but not excluded, and a single object can be excluded but
    // not included.
    uint16_t mode;
    // One bit per object. It is copied to objType and later compared for equality, not tested as a
    // mask, so the ALL value does not cover the other rows.
    uint32_t value;
};
// ALL has the same value here and in the service table, so CheckSysObjExclude cannot tell the two
// apart and the one nearer the head decides.
const SysObjRow systemStateTable[] = {{"ALL", 1, 1u << 26}};
const SysObjRow systemServiceTable[] = {{"ALL", 1, 1u << 26}};
const SysObjRow systemObjectTable[] = {
    {"ALL", 1, 1u << 31},      {"ACTIVEDIRECTORY", 2, 1u << 9}, {"CERTSERVERDB", 2, 1u << 16},
    {"CLUSTERDB", 2, 1u << 8}, {"COMPLUSDB", 2, 1u << 15},      {"EVENTLOG", 2, 1u << 18},
    {"FRS", 2, 1u << 12},      {"REGISTRY", 2, 1u << 17},       {"RSM", 2, 1u << 7},
    {"SYSFILES", 2, 1u << 14}, {"SYSVOL", 2, 1u << 13},         {"WMI", 2, 1u << 21},
};

// Taking the table by reference lets the compiler supply its length, so a row can be added without
// touching a count. A name that exists under the other mode is not found and yields null.
template <size_t N>
const SysObjRow *findRow(const SysObjRow (&table)[N], const char *name, uint16_t mode) {
    for (const SysObjRow &r : table)
        if (r.mode == mode && StriCmp(r.name, name) == 0)
            return &r;
    return nullptr;
}

// The table name of a system-object statement's value, for the listing.
const char *systemObjectName(uint32_t value) {
    // Only the system-object table is searched. A value from the state or service table, such as
    // bit 26, gives the empty string rather than null, so the result can be printed directly.
    for (const SysObjRow &r : systemObjectTable)
        if (r.value == value)
            return r.name;
    return "";
}

// The compiled program sits at the end of the structure, so an entry takes the offset of that
// member plus the program's own bytes. A program of 40 bytes needs offset + 40, and sizeof must
// not be used to allocate or copy an entry.
size_t statementBytes(int programBytes) {
    return offsetof(mxInclExcl, pattern) + static_cast<size_t>(programBytes);
}
size_t nodeBytes(int programBytes) {
    return offsetof(mxDirExcl, pattern) + static_cast<size_t>(programBytes);
}

// Frees one entry with everything it owns, but does not follow next. The caller has to unlink the
// entry or save its successor first.
void freeStatement(mxInclExcl *e) {
    if (e->mgmtClassName != nullptr)
        VUD_FREE(e->mgmtClassName);
    // The text is freed only when the entry owns it. Entries made from a system-object table row
    // have ownsText 0.
    if (e->ownsText && e->patternText != nullptr)
        VUD_FREE(e->patternText);
    CleanUpOptValues(e);
    VUD_FREE(e);
}

void freeNode(mxDirExcl *n) {
    if (n->text != nullptr)
        VUD_FREE(n->text);
    VUD_FREE(n);
}

// The head is passed by reference and ends up null, so an emptied list can take new entries at
// once.
void freeStatements(mxInclExcl *&head) {
    while (head != nullptr) {
        // The successor is read before the entry is freed, because next lies in the memory being
        // released.
        mxInclExcl *next = head->next;
        freeStatement(head);
        head = next;
    }
}

void freeNodes(mxDirExcl *&head) {
    while (head != nullptr) {
        mxDirExcl *next = head->next;
        freeNode(head);
        head = next;
    }
}

// Unlinks and frees the entries for which drop holds; the others keep
// their order and the head stays where it is.
template <class Node, class Drop, class Free> void removeIf(Node *&head, Drop drop, Free release) {
    // The variable link holds the address of the pointer that leads to the current node, so the
    // head needs no special case. For A, B, C with A and B dropped, link stays on the head, which
    // becomes B and then C, and only then moves on to C's next.
    Node **link = &head;
    while (*link != nullptr) {
        Node *node = *link;
        if (drop(node)) {
            *link = node->next;
            // Released only after the pointer leading to it has been redirected, since that step
            // still reads next from the node.
            release(node);
        } else {
            // link advances only past a node that is kept. After a removal it already leads to the
            // next candidate.
            link = &node->next;
        }
    }
}

// Maps a compile result to the statement layer's code.
int mapCompileError(int rc, const char *who) {
    switch (rc) {
    // The compiler's codes are translated because callers of the statement layer expect its own
    // set. The three syntax codes below are passed through with the same number.
    case MX_RC_NO_ROOM:
        return IE_RC_PATTERN_TOO_LONG;
    case MX_RC_BAD_END:
        return IE_RC_PATTERN_BAD_END;
    case 135:
    case MX_RC_NOT_FOLLOWED:
    case MX_RC_NOT_PRECEDED:
        return rc;
    // Any other code is logged and then reported as a pattern that is too long, so that result
    // does not by itself prove a length problem. The trace holds the real code.
    default:
        trLogDiagMsg(trSrcFile, __LINE__, TR_GENERAL, "Unknown error from mxCompile, rc = %d\n",
                     rc);
        (void)who;
        return IE_RC_PATTERN_TOO_LONG;
    }
}

// A narrow pattern as wide characters in a buffer of 1025 characters; false
// when it does not fit (the pattern is refused, never cut).
bool widePattern(const char *pattern, wchar_t (&out)[PATTERN_MAX + 1]) {
    return ieToWide(pattern, out, PATTERN_MAX + 1) >= 0;
}

// Returns a new copy that the caller owns, or null when memory is short. The text passed in stays
// unchanged.
char *upperCopy(const char *text) {
    char *copy = StrDup(text);
    if (copy != nullptr)
        StrUpper7Bit(copy);
    return copy;
}

} // namespace

// ---- Object ------------------------------------------------------------------------------

inclExclObj *new_InclExclObject() {
    // Zeroed memory gives every list an empty start and sets fileDepth and the flags to 0. The
    // rest of the code relies on this instead of setting them one by one.
    inclExclObj *object = static_cast<inclExclObj *>(VUD_CALLOC(1, sizeof(inclExclObj)));
    if (object == nullptr)
        return nullptr;
    // The list gets a destructor because it takes over the duplicated file names that are inserted
    // later.
    object->inclExclFileList = new_LinkedList(StandardFreeDestructor, 0);
    if (object->inclExclFileList == nullptr) {
        VUD_FREE(object);
        return nullptr;
    }
    // anchor points into the object itself. A bytewise copy of the object would therefore point
    // into the original, which is why copy_InclExclObject sets it anew.
    object->anchor = &object->fileInExList;
    // The same value 12 is used by firstMatch for functions other than NAS, so patterns are
    // compiled and matched with the same special characters.
    mxSetSpecialChars(12, &object->chars);
    return object;
}

// Empties the object but leaves it usable: the list heads become null, the file-name list stays
// allocated without items, and anchor returns to the plain list. Pointers to statements or option
// values taken earlier are dangling afterwards.
void cleanUp_InclExclObject(inclExclObj *object) {
    if (object == nullptr)
        return;
    freeStatements(object->fileInExList);
    freeStatements(object->dfsFileInExList);
    freeStatements(object->sizeInExList);
    while (object->statementTextList != nullptr) {
        ieStmtText *next = object->statementTextList->next;
        VUD_FREE(object->statementTextList->text);
        VUD_FREE(object->statementTextList);
        object->statementTextList = next;
    }
    freeNodes(object->dirExList);
    freeNodes(object->fsExList);
    freeNodes(object->dfsDirExList);
    if (object->spareText != nullptr) {
        VUD_FREE(object->spareText);
        object->spareText = nullptr;
    }
    if (object->inclExclFileList != nullptr)
        object->inclExclFileList->DeleteAllItems(object->inclExclFileList);
    object->anchor = &object->fileInExList;
    object->inclExclFileRecorded = 0;
}

void delete_InclExclObject(inclExclObj *object) {
    if (object == nullptr)
        return;
    // The contents go first, while the file-name list still exists to be emptied, then the list
    // itself and last the object.
    cleanUp_InclExclObject(object);
    if (object->inclExclFileList != nullptr)
        delete_LinkedList(object->inclExclFileList);
    VUD_FREE(object);
}

// The object survives with empty lists, so options that point to it stay valid. The result is 0
// even for a null object.
int inclExclObj::ResetIncludeExcludeList(inclExclObj *object) {
    if (object != nullptr)
        cleanUp_InclExclObject(object);
    return 0;
}

namespace {

// Appends through a tail pointer so that the copy keeps the order on which first-match lookups
// depend. On failure it returns false and leaves the finished part linked in out, where the
// caller's cleanup can free it. out has to be null on entry, because an empty source list does not
// write to it.
bool copyStatements(const mxInclExcl *from, mxInclExcl *&out) {
    mxInclExcl **tail = &out;
    for (; from != nullptr; from = from->next) {
        // The entry does not store its length, so the size is worked out again from the compiled
        // program.
        size_t bytes = statementBytes(mxProgramSize(from->pattern));
        mxInclExcl *e = static_cast<mxInclExcl *>(VUD_MALLOC(static_cast<unsigned>(bytes)));
        if (e == nullptr)
            return false;
        memcpy(static_cast<void *>(e), from, bytes);
        // The raw copy brought along the source's pointers. They are cleared before anything can
        // fail; otherwise freeing a half-made copy would also free strings and option values of
        // the original.
        e->next = nullptr;
        e->mgmtClassName = nullptr;
        e->optionValues = nullptr;
        if (e->ownsText)
            e->patternText = nullptr;
        *tail = e;
        // The entry is linked before its strings are duplicated, so an entry whose duplication
        // fails is still reachable for cleanup.
        tail = &e->next;
        if (from->ownsText && from->patternText != nullptr &&
            (e->patternText = StrDup(from->patternText)) == nullptr)
            return false;
        if (from->mgmtClassName != nullptr &&
            (e->mgmtClassName = StrDup(from->mgmtClassName)) == nullptr)
            return false;
        if (!CopyOptValues(from, e))
            return false;
    }
    return true;
}

// Works like copyStatements for the shorter exclude nodes: order is kept, and a partial result
// stays linked in out when memory runs out.
bool copyNodes(const mxDirExcl *from, mxDirExcl *&out) {
    mxDirExcl **tail = &out;
    for (; from != nullptr; from = from->next) {
        size_t bytes = nodeBytes(mxProgramSize(from->pattern));
        mxDirExcl *n = static_cast<mxDirExcl *>(VUD_MALLOC(static_cast<unsigned>(bytes)));
        if (n == nullptr)
            return false;
        memcpy(static_cast<void *>(n), from, bytes);
        n->next = nullptr;
        // Cleared so that the copy never shares the original's text, even if the duplication below
        // fails.
        n->text = nullptr;
        *tail = n;
        tail = &n->next;
        if (from->text != nullptr && (n->text = StrDup(from->text)) == nullptr)
            return false;
    }
    return true;
}

// Keeps the recorded order of the statement texts. Each element comes from zeroed memory, so the
// list is terminated after every step.
bool copyTexts(const ieStmtText *from, ieStmtText *&out) {
    ieStmtText **tail = &out;
    for (; from != nullptr; from = from->next) {
        ieStmtText *t = static_cast<ieStmtText *>(VUD_CALLOC(1, sizeof(ieStmtText)));
        if (t == nullptr)
            return false;
        *tail = t;
        tail = &t->next;
        if ((t->text = StrDup(from->text)) == nullptr)
            return false;
    }
    return true;
}

} // namespace

// Makes an independent copy or returns null; the caller owns it. spareText and fileDepth are not
// carried over, so the copy starts with none and with no file being read.
inclExclObj *copy_InclExclObject(const inclExclObj *object) {
    if (object == nullptr)
        return nullptr;
    inclExclObj *copy = new_InclExclObject();
    if (copy == nullptr)
        return nullptr;
    copy->currentSource = object->currentSource;
    copy->restoreExcludesPresent = object->restoreExcludesPresent;
    copy->inclExclFileRecorded = object->inclExclFileRecorded;
    memcpy(copy->nameBuffer, object->nameBuffer, sizeof copy->nameBuffer);
    copy->chars = object->chars;
    // The chain stops at the first list that cannot be copied, and the lists not reached stay
    // null. The loop over the file names below also tests ok and is skipped in that case.
    bool ok = copyStatements(object->fileInExList, copy->fileInExList) &&
              copyStatements(object->dfsFileInExList, copy->dfsFileInExList) &&
              copyStatements(object->sizeInExList, copy->sizeInExList) &&
              copyNodes(object->dirExList, copy->dirExList) &&
              copyNodes(object->fsExList, copy->fsExList) &&
              copyNodes(object->dfsDirExList, copy->dfsDirExList) &&
              copyTexts(object->statementTextList, copy->statementTextList);
    LinkedList_t *names = object->inclExclFileList;
    for (llNode_t *n = names != nullptr ? names->GetNextItem(names, nullptr) : nullptr;
         ok && n != nullptr; n = names->GetNextItem(names, n)) {
        // The names must be inserted in the same order, since the sourceIndex of a copied
        // statement is resolved by position in this list.
        char *name = StrDup(static_cast<const char *>(names->GetData(names, n)));
        ok = name != nullptr &&
             copy->inclExclFileList->InsertAtBottom(copy->inclExclFileList, name) != nullptr;
        // A name that could not be inserted does not belong to the list yet and is freed here.
        if (!ok && name != nullptr)
            VUD_FREE(name);
    }
    // The anchor is translated to the matching member of the copy. The plain list needs no branch
    // because new_InclExclObject has set it already.
    if (object->anchor == &object->sizeInExList)
        copy->anchor = &copy->sizeInExList;
    else if (object->anchor == &object->dfsFileInExList)
        copy->anchor = &copy->dfsFileInExList;
    // Every partial list is linked into the copy, so the normal delete function frees whatever was
    // finished.
    if (!ok) {
        delete_InclExclObject(copy);
        return nullptr;
    }
    return copy;
}

void inclExclObj::SetFileAnchorList(inclExclObj *object, uint64_t function, uint32_t clientKind,
                                    uint32_t sourceMode) {
    if (object == nullptr)
        return;
    // Size is tested first, so INCLUDE.SIZE statements land in their own list in DFS mode too. The
    // choice stays in the object until the next call, so it has to be made again before each
    // statement is added.
    if (function == MX_FUNC_SIZE)
        object->anchor = &object->sizeInExList;
    else if ((clientKind & CLIENT_KIND_DFS) != 0 && (sourceMode & SOURCE_MODE_DFS_IEFILE) != 0)
        object->anchor = &object->dfsFileInExList;
    else
        object->anchor = &object->fileInExList;
}

// ---- Adding statements ---------------------------------------------------------------------

namespace {

// AddIncludeExcludeEntry; *added gets the new statement (null when none
// was added).
int addEntry(clientOptions *options, int apply, const wchar_t *pattern, uint16_t mode,
             uint8_t function, uint16_t sourceKind, int exactCase, mxInclExcl **added) {
    *added = nullptr;
    // A null argument is refused before anything is compiled, and added has already been cleared,
    // so the caller can test it after any return.
    if (options == nullptr || options->inclExcl == nullptr || pattern == nullptr)
        return IE_RC_BAD_ARG;
    inclExclObj *ie = options->inclExcl;
    TRACE(TR_INCLEXCL, "====>Entering AddIncludeExcludeEntry...\n");
    const bool dfs = dfsMode(options);
    // Chosen here again, although mxIECallBack has done so, because the public
    // AddIncludeExcludeEntry functions come here without it.
    inclExclObj::SetFileAnchorList(ie, function, options->clientMask, options->validMode);
    // Allows four bytes for each of 1025 wide characters. A pattern that does not convert is
    // refused, not shortened.
    char narrow[4 * (PATTERN_MAX + 1)];
    if (ieToNarrow(pattern, narrow, sizeof narrow) < 0)
        return IE_RC_INVALID;
    uint32_t *program = static_cast<uint32_t *>(VUD_MALLOC(PROGRAM_BUFFER));
    if (program == nullptr)
        return IE_RC_NO_MEMORY;
    TRACE(TR_INCLEXCL, "AddIncludeExcludeEntry: pattern to compile '%s'.\n", narrow);
    int used = 0;
    // DFS mode takes precedence: a NAS statement added in that mode is compiled as a DFS pattern.
    uint8_t kind = dfs ? MX_KIND_DFS : function == MX_FUNC_NAS ? MX_KIND_NAS : MX_KIND_PLAIN;
    int rc = mxCompile(pattern, program, PROGRAM_BUFFER, &used, &ie->chars, kind);
    if (rc != 0) {
        TRACE(TR_INCLEXCL, "AddIncludeExcludeEntry: Pattern compilation failed, mxCompile rc= %d\n",
              rc);
        VUD_FREE(program);
        return mapCompileError(rc, "AddIncludeExcludeEntry");
    }
    // The validation pass ends after the trial compile. The result is 0 with added still null, so
    // success alone does not mean that a statement exists.
    if (apply == 0) {
        VUD_FREE(program);
        return 0;
    }
    // Allocated with the bytes the compiler really used. A program of 60 bytes costs the header
    // plus 60, not the whole 2048-byte work buffer, which is freed once the program is copied.
    mxInclExcl *e = static_cast<mxInclExcl *>(VUD_CALLOC(1, statementBytes(used)));
    if (e == nullptr) {
        trNlsPrintf(trSrcFile, __LINE__, MSG_NO_MEMORY_FOR_ENTRY);
        VUD_FREE(program);
        return IE_RC_NO_MEMORY;
    }
    e->mode = mode;
    e->function = function;
    // This start value equals the bit of SYSTEMOBJECT ALL. Raw patterns keep it, so a lookup by
    // objType must also check ownsText, as CheckSysObjExclude does.
    e->objType = 0x80000000u;
    e->sourceIndex = static_cast<uint32_t>(ie->currentSource);
    e->sourceKind = sourceKind;
    memcpy(e->pattern, program, static_cast<size_t>(used));
    VUD_FREE(program);

    // These functions take a name from a table instead of a path pattern. They return from inside
    // this block and so skip the duplicate check and the anchor list.
    if (function == MX_FUNC_SYSTEMOBJECT || function == MX_FUNC_SYSTEMSTATE ||
        function == MX_FUNC_SYSTEMSERVICE) {
        const SysObjRow *row = nullptr;
        if (function == MX_FUNC_SYSTEMOBJECT) {
            TRACE(TR_INCLEXCL, "AddIncludeExcludeEntry: Adding an SYSTEMOBJECT iePattern...\n");
            row = findRow(systemObjectTable, narrow, mode);
        } else if (function == MX_FUNC_SYSTEMSTATE) {
            TRACE(TR_INCLEXCL, "AddIncludeExcludeEntry: Adding an SYSTEMSTATE iePattern...\n");
            row = findRow(systemStateTable, narrow, mode);
        } else {
            TRACE(TR_INCLEXCL, "AddIncludeExcludeEntry: Adding an SYSTEMSERVICE iePattern...\n");
            row = findRow(systemServiceTable, narrow, mode);
        }
        // A table row is identified by its value alone. patternText stays null and ownsText 0
        // marks the entry as one without text.
        if (row != nullptr) {
            e->objType = row->value;
            e->ownsText = 0;
        } else if (function == MX_FUNC_SYSTEMSERVICE && narrow[0] != '\0' &&
                   mode != MX_MODE_INCLUDE && StriCmp(narrow, "ALL") != 0) {
            e->patternText = StrDup(narrow); // a writer name
            e->ownsText = 1;
            if (e->patternText == nullptr) {
                freeStatement(e);
                return IE_RC_NO_MEMORY;
            }
        } else {
            // An unknown name, or a known one under the wrong mode, is refused. EXCLUDE
            // SYSTEMOBJECT ALL ends here, because the table has ALL only under mode 1.
            freeStatement(e);
            return IE_RC_BAD_ARG;
        }
        // Goes to the plain list whatever the anchor says, because CheckSysObjExclude,
        // CheckSysWriterExclude and GetSystemStateMC search only that list.
        e->next = ie->fileInExList;
        ie->fileInExList = e;
        *added = e;
        return 0;
    }

    TRACE(TR_INCLEXCL, "AddIncludeExcludeEntry: Adding a raw iePattern...\n");
    // The readable text is kept beside the compiled program because the duplicate check below
    // compares texts, not programs.
    e->patternText = StrDup(narrow);
    e->ownsText = 1;
    if (e->patternText == nullptr) {
        freeStatement(e);
        return IE_RC_NO_MEMORY;
    }
    mxInclExcl **list = ie->anchor;
    // In the DFS list a repeated statement is dropped: the result is 0 and added stays null. The
    // comparison is case-sensitive here whatever exactCase says.
    if (list == &ie->dfsFileInExList) {
        TRACE(TR_INCLEXCL, "AddIncludeExcludeEntry: Using dfsFileInExList...\n");
        for (mxInclExcl *o = *list; o != nullptr; o = o->next)
            if (o->mode == mode && o->function == function && o->ownsText &&
                strcmp(o->patternText, narrow) == 0) {
                freeStatement(e);
                return 0;
            }
    } else {
        TRACE(TR_INCLEXCL, "AddIncludeExcludeEntry: Using fileInExList...\n");
        // In the other lists a duplicate is only reported. The new entry is inserted all the same
        // and, standing nearer the head, takes precedence over the old one.
        for (mxInclExcl *o = *list; o != nullptr; o = o->next) {
            if (o->mode != mode || o->function != function || !o->ownsText ||
                o->patternText == nullptr)
                continue;
            bool same = exactCase == 1 ? strcmp(o->patternText, narrow) == 0
                                       : StriCmp(o->patternText, narrow) == 0;
            if (!same || o->sizeThreshold != e->sizeThreshold ||
                (function == MX_FUNC_DEDUP && o->dedupObjType != e->dedupObjType))
                continue;
            // Compares the whole value, not a bit, so the message is suppressed only when
            // validMode is exactly 64. While a file is read validMode is 8 or 16, and duplicates
            // are reported.
            if (options->validMode != VALID_MODE_QUIET) {
                // Bits 2 and 4 of sourceKind select the server wording; a statement with kind 8
                // gets the plain one.
                unsigned number = (sourceKind & 0x6) != 0 ? MSG_DUPLICATE_SERVER : MSG_DUPLICATE;
                char *text = nullptr;
                nlLogMessage(&text, number, mode == MX_MODE_INCLUDE ? "INCLUDE " : "EXCLUDE ",
                             o->patternText);
                if (text != nullptr)
                    VUD_FREE(text);
                GlobalRC::Instance()->set(static_cast<int>(number));
            }
            // One report is enough, so the search stops at the first duplicate.
            break;
        }
    }
    if (function == MX_FUNC_RESTORE)
        ie->restoreExcludesPresent = 1;
    // Inserting at the head is what makes a later statement override an earlier one. dropStatement
    // also counts on finding a new entry here.
    e->next = *list;
    *list = e;
    TRACE(TR_INCLEXCL, "AddIncludeExcludeEntry: Inserted iestatement at top of list...\n");
    *added = e;
    return 0;
}

} // namespace

// The insert mode and the position are accepted but have no effect; an entry goes to the head of
// its list.
int inclExclObj::AddIncludeExcludeEntry(clientOptions *options, int apply, const wchar_t *pattern,
                                        uint16_t mode, uint8_t function, uint16_t sourceKind,
                                        int /*insertMode*/, int /*position*/, int exactCase) {
    mxInclExcl *added = nullptr;
    return addEntry(options, apply, pattern, mode, function, sourceKind, exactCase, &added);
}

// Widens the pattern and hands it to the wide overload. More than 1024 characters do not fit the
// buffer with its terminator and give IE_RC_INVALID.
int inclExclObj::AddIncludeExcludeEntry(clientOptions *options, int apply, const char *pattern,
                                        uint16_t mode, uint8_t function, uint16_t sourceKind,
                                        int insertMode, int position, int exactCase) {
    if (pattern == nullptr)
        return IE_RC_BAD_ARG;
    wchar_t wide[PATTERN_MAX + 1];
    if (!widePattern(pattern, wide))
        return IE_RC_INVALID;
    return AddIncludeExcludeEntry(options, apply, wide, mode, function, sourceKind, insertMode,
                                  position, exactCase);
}

namespace {

// Compiles an exclude pattern and pushes it at the head of its list. No duplicate check is made,
// so the same pattern can stand there more than once. sourceKind stays 0 from the zeroed memory
// until a caller sets it.
int addExcludeNode(clientOptions *options, const wchar_t *pattern, int which, mxDirExcl **added) {
    *added = nullptr;
    if (options == nullptr || options->inclExcl == nullptr || pattern == nullptr)
        return IE_RC_BAD_ARG;
    inclExclObj *ie = options->inclExcl;
    const bool dfs = dfsMode(options);
    uint32_t *program = static_cast<uint32_t *>(VUD_MALLOC(PROGRAM_BUFFER));
    if (program == nullptr)
        return IE_RC_NO_MEMORY;
    int used = 0;
    int rc = mxCompile(pattern, program, PROGRAM_BUFFER, &used, &ie->chars,
                       dfs ? MX_KIND_DFS : MX_KIND_PLAIN);
    if (rc != 0) {
        TRACE(TR_INCLEXCL, "Pattern compilation failed, mxCompile rc= %d\n", rc);
        VUD_FREE(program);
        return mapCompileError(rc, "mxAddExcludeEntry");
    }
    mxDirExcl *n = static_cast<mxDirExcl *>(VUD_CALLOC(1, nodeBytes(used)));
    if (n == nullptr) {
        VUD_FREE(program);
        return IE_RC_NO_MEMORY;
    }
    memcpy(n->pattern, program, static_cast<size_t>(used));
    VUD_FREE(program);
    n->sourceIndex = static_cast<uint32_t>(ie->currentSource);
    // A value of 1 selects the directory list, which has a DFS twin; any other value selects the
    // file-system list, which is shared by both modes.
    mxDirExcl **list = which == 1 ? (dfs ? &ie->dfsDirExList : &ie->dirExList) : &ie->fsExList;
    n->next = *list;
    *list = n;
    *added = n;
    return 0;
}

// Clears added itself, because its early returns do not reach the wide overload that would do so.
int addExcludeNode(clientOptions *options, const char *pattern, int which, mxDirExcl **added) {
    *added = nullptr;
    if (pattern == nullptr)
        return IE_RC_BAD_ARG;
    wchar_t wide[PATTERN_MAX + 1];
    if (!widePattern(pattern, wide))
        return IE_RC_INVALID;
    return addExcludeNode(options, wide, which, added);
}

// One body serves both character types, as the call picks the matching addExcludeNode overload.
// The caller's source replaces currentSource, and kind 8 lets TypeFreeInExList find the entry by
// its origin.
template <class C> int addExcludeDir(clientOptions *options, const C *pattern, int32_t source) {
    mxDirExcl *added = nullptr;
    int rc = addExcludeNode(options, pattern, 1, &added);
    if (rc == 0 && added != nullptr) {
        added->sourceIndex = static_cast<uint32_t>(source);
        added->sourceKind = SOURCE_KIND_APPL;
    }
    return rc;
}

} // namespace

int mxAddExcludeEntry(clientOptions *options, const wchar_t *pattern, int which) {
    mxDirExcl *added = nullptr;
    return addExcludeNode(options, pattern, which, &added);
}

int mxAddExcludeEntry(clientOptions *options, const char *pattern, int which) {
    mxDirExcl *added = nullptr;
    return addExcludeNode(options, pattern, which, &added);
}

int inclExclObj::AddExcludeDir(clientOptions *options, const char *pattern, int32_t source) {
    return addExcludeDir(options, pattern, source);
}

int inclExclObj::AddExcludeDir(clientOptions *options, const wchar_t *pattern, int32_t source) {
    return addExcludeDir(options, pattern, source);
}

// Removes every directory exclusion whose displayed pattern equals the given text without regard
// to case. The result is 0 even when nothing matched; sourceIndex is then left as it was, so the
// caller should preset it. After several hits it holds the index of the last one removed.
int inclExclObj::RemoveExcludeDir(clientOptions *options, const char *pattern,
                                  int32_t *sourceIndex) {
    TRACE(TR_INCLEXCL, "Entering mxRemoveExcludeEntry():\n");
    if (options == nullptr || options->inclExcl == nullptr || pattern == nullptr)
        return IE_RC_BAD_ARG;
    inclExclObj *ie = options->inclExcl;
    mxDirExcl **list;
    if (dfsMode(options)) {
        TRACE(TR_INCLEXCL, "mxRemoveExcludeEntry():  using dfsDirExList.\n");
        list = &ie->dfsDirExList;
    } else {
        TRACE(TR_INCLEXCL, "mxRemoveExcludeEntry():  using dirExList.\n");
        list = &ie->dirExList;
    }
    // Only selects the wording of the trace; the removal is the same for the head and for later
    // nodes.
    bool first = true;
    removeIf(
        *list,
        [&](mxDirExcl *n) {
            char text[1280];
            // The compiled program is turned back into text for the comparison, since these nodes
            // are created without a stored text. A pattern that cannot be displayed does not match
            // and is kept.
            bool hit =
                mxDisplayPattern(n->pattern, text, sizeof text) == 0 && StriCmp(text, pattern) == 0;
            if (hit) {
                TRACE(TR_INCLEXCL,
                      first ? "mxRemoveExcludeEntry():  match found for %s. Case 1.\n"
                            : "mxRemoveExcludeEntry():  match found for %s. Case 2.\n",
                      pattern);
                if (sourceIndex != nullptr)
                    *sourceIndex = static_cast<int32_t>(n->sourceIndex);
            }
            first = false;
            return hit;
        },
        freeNode);
    if (ie->dirExList != nullptr)
        ie->dirExList->sourceKind = SOURCE_KIND_APPL;
    TRACE(TR_INCLEXCL, "Exiting mxRemoveExcludeEntry():\n");
    return 0;
}

int inclExclObj::RemoveExcludeDir(clientOptions *options, const wchar_t *pattern,
                                  int32_t *sourceIndex) {
    if (pattern == nullptr)
        return IE_RC_BAD_ARG;
    char narrow[4 * (PATTERN_MAX + 1)];
    if (ieToNarrow(pattern, narrow, sizeof narrow) < 0)
        return IE_RC_INVALID;
    return RemoveExcludeDir(options, narrow, sourceIndex);
}

// ---- The statement callback ----------------------------------------------------------------

namespace {

// The statement text being built, bounded.
struct StmtText {
    // Has room for two quoted tokens and 512 more bytes. It has to start zeroed, because add finds
    // the end of the text with strlen.
    char text[2 * (MAX_QUOTED_TOKEN + 1) + 512];
    // Appends as much as fits and cuts the rest, always leaving a terminator. The text is a record
    // of the statement; matching uses the compiled pattern instead.
    void add(const char *s) {
        size_t n = strlen(text);
        snprintf(text + n, sizeof text - n, "%s", s);
    }
};

// Stores a private copy at the head, so the list runs from the newest statement to the oldest.
// Nothing is left behind when memory runs out.
int recordText(inclExclObj *ie, const char *text) {
    ieStmtText *t = static_cast<ieStmtText *>(VUD_CALLOC(1, sizeof(ieStmtText)));
    if (t == nullptr)
        return IE_RC_NO_MEMORY;
    t->text = StrDup(text);
    if (t->text == nullptr) {
        VUD_FREE(t);
        return IE_RC_NO_MEMORY;
    }
    t->next = ie->statementTextList;
    ie->statementTextList = t;
    return 0;
}

// INCLUDE.SIZE needs a class and a size.
int verifySizeEntry(inclExclObj *ie, const char *text) {
    // Takes the head of the size list to be the statement just added, so this has to run before
    // anything else is inserted there.
    mxInclExcl *e = ie->sizeInExList;
    if (e == nullptr)
        return IE_RC_INVALID;
    // Both checks are made before returning, so one trace shows everything that is missing.
    bool ok = true;
    if (e->mgmtClassName == nullptr || e->mgmtClassName[0] == '\0') {
        TRACE(TR_INCLEXCL, "%s(): No management class specified for INCLUDE.SIZE",
              "mxVerifyFileInclExclEntry");
        ok = false;
    }
    if (e->sizeThreshold == 0) {
        TRACE(TR_INCLEXCL, "%s(): No size specified for INCLUDE.SIZE", "mxVerifyFileInclExclEntry");
        ok = false;
    }
    if (ok)
        return 0;
    TRACE(TR_INCLEXCL, "%s(): '%s' is not a valid entry", "mxVerifyFileInclExclEntry", text);
    return IE_RC_INVALID;
}

// Steps c to e and 10 of a statement just added: sources, class or first
// option value, the option values, the INCLUDE.SIZE check.
int statementRest(clientOptions *opts, mxInclExcl *e, char **cursorIn, uint16_t mode,
                  uint8_t function, int line, uint16_t source, StmtText &st) {
    inclExclObj *ie = opts->inclExcl;
    // A reference to the caller's cursor, which already stands behind the pattern. Each token read
    // here moves it on, so the order of the reads matters.
    char *&cursor = *cursorIn;
    int rc = 0;
    // c.
    if (function == MX_FUNC_RESTORE)
        ie->restoreExcludesPresent = 1;
    e->sourceIndex = static_cast<uint32_t>(ie->currentSource);
    e->sourceKind = source;
    e->lineNumber = static_cast<uint16_t>(line);
    opts->inclExclPresent = 1;
    // d. The class, or the first option value.
    char token[MAX_QUOTED_TOKEN + 1];
    if (GetQuotedToken(&cursor, token) != 0)
        return IE_RC_UNMATCHED_QUOTE;
    // The second token is either a management class or already an option value, and the equals
    // sign decides. After the pattern, daily becomes the class DAILY, while name=value leaves the
    // class unset.
    bool hasValue = strchr(token, '=') != nullptr;
    if (!hasValue) {
        // A file-system statement takes no class and needs at least one option value, so a missing
        // token is refused here as well.
        if (function == MX_FUNC_FS)
            return IE_RC_INVALID;
        st.add(token);
        if (token[0] != '\0' && (e->mgmtClassName = upperCopy(token)) == nullptr)
            return IE_RC_NO_MEMORY;
    }
    // e. Option values.
    TRACE(TR_INCLEXCL, "mxIECallBack(): MODE_IE = %d, FUNC_IE = %d\n", mode, function);
    if (mxSupportsOptionValues(mode, function)) {
        if (token[0] != '\0') {
            TRACE(TR_INCLEXCL, "mxIECallBack(): Option=Value allowed for this statement.\n");
            // This token has already been taken off the cursor and must be parsed on its own.
            // mxParseOptionValues then reads only what follows it.
            if (hasValue) {
                char name[MAX_QUOTED_TOKEN + 1];
                char val[MAX_QUOTED_TOKEN + 1];
                rc = mxParseOptionValueBuffer(token, name, val, st.text, sizeof st.text);
                if (rc == 0)
                    rc = mxValidateOptionValue(name, val, e);
                if (rc != 0)
                    return rc;
            }
            rc = mxParseOptionValues(&cursor, e, st.text, sizeof st.text);
            if (rc != 0) {
                TRACE(TR_INCLEXCL, "mxIECallBack(): call to mxParseOptionValues() returned %d.\n",
                      rc);
                return rc;
            }
            TRACE(TR_INCLEXCL, "mxIECallBack(): STMT: %s\n", st.text);
            TraceIEOptValues(TR_INCLEXCL, e);
        } else {
            TRACE(TR_INCLEXCL, "mxIECallBack(): Option=Value allowed; none were found.\n");
            if (function == MX_FUNC_FS)
                return IE_RC_INVALID;
        }
    } else if (hasValue) {
        // An option value on a statement that takes none is not an error. The statement stays in
        // force without it.
        TRACE(TR_INCLEXCL, "mxIECallBack(): Found Option=Value; not supported; ignored.\n");
    }
    // 10.
    if (mode == MX_MODE_INCLUDE && function == MX_FUNC_SIZE)
        return verifySizeEntry(ie, st.text);
    return 0;
}

// Unlinks and frees the statement e from the head of its list.
void dropStatement(inclExclObj *ie, mxInclExcl *e) {
    // The list was picked through the anchor, so all three heads are tried. The entry is found
    // only while it is still at the head, so nothing may be inserted between adding and dropping
    // it.
    for (mxInclExcl **list : {&ie->fileInExList, &ie->dfsFileInExList, &ie->sizeInExList})
        if (*list == e) {
            *list = e->next;
            freeStatement(e);
            return;
        }
}

} // namespace

int mxIECallBack(optionObject *object, char *value, char *keyword, int line, const optionEntry *row,
                 int apply, uint16_t source) {
    if (row == nullptr)
        return IE_RC_BAD_ARG;
    // The option table row carries the meaning of the keyword: its lower limit holds the mode and
    // its upper limit the function. Many keywords can share this callback for that reason.
    uint16_t mode = static_cast<uint16_t>(row->minValue.low);
    uint8_t function = static_cast<uint8_t>(row->maxValue.low);
    if (mode != MX_MODE_INCLUDE && mode != MX_MODE_EXCLUDE)
        return 0; // a statement modifier, not a statement
    clientOptions *opts = static_cast<clientOptions *>(object);
    if (opts == nullptr || opts->inclExcl == nullptr || value == nullptr)
        return IE_RC_BAD_ARG;
    inclExclObj *ie = opts->inclExcl;

    // 1. A quoted value of the client's own statements loses its quotes.
    char valueCopy[IE_LINE_MAX + 1];
    // The work is done on a local copy, because the quotes are removed in place and the caller's
    // value should stay as it was. A longer value is refused before the copy is made.
    if (strlen(value) >= sizeof valueCopy)
        return IE_RC_INVALID;
    strcpy(valueCopy, value);
    if (source == SOURCE_KIND_APPL && ie->currentSource != IE_SRC_OS &&
        ie->currentSource != IE_SRC_CLIENT) {
        // At least two characters are required, so a lone quote is not taken for a pair. For a
        // quoted /a/b n is 6: four characters move down and the terminator goes to index 4.
        size_t n = strlen(valueCopy);
        if (n >= 2 && (valueCopy[0] == '\'' || valueCopy[0] == '"') &&
            valueCopy[n - 1] == valueCopy[0]) {
            memmove(valueCopy, valueCopy + 1, n - 2);
            valueCopy[n - 2] = '\0';
        }
    }
    inclExclObj::SetFileAnchorList(ie, function, opts->clientMask, opts->validMode);

    // 3. The pattern.
    StmtText st{};
    st.add(keyword != nullptr ? keyword : "");
    char *cursor = valueCopy;
    char pattern[MAX_QUOTED_TOKEN + 1 + 8];
    if (GetQuotedToken(&cursor, pattern) != 0) {
        TRACE(TR_INCLEXCL, "mxIECallBack(): exiting with RC_OPT_UNMATCHED_QUOTE\n");
        return IE_RC_UNMATCHED_QUOTE;
    }
    const bool systemKind = function == MX_FUNC_SYSTEMOBJECT || function == MX_FUNC_SYSTEMSTATE ||
                            function == MX_FUNC_SYSTEMSERVICE;
    // Only system kinds may go on without a pattern here, since they name a table entry and not a
    // path.
    if (pattern[0] == '\0' && !systemKind)
        return IE_RC_INVALID;
    // 4. An option value where the pattern should be.
    if ((function == MX_FUNC_FS || function == MX_FUNC_IMAGE) && strchr(pattern, '=') != nullptr)
        return IE_RC_INVALID;
    // 5. The pattern into the statement text.
    if (systemKind) {
        st.add(" ");
        st.add(pattern);
    } else {
        // A pattern that contains a double quote is recorded in single quotes, so that the
        // recorded text can be read back as one token.
        st.add(strchr(pattern, '"') != nullptr ? " '" : " \"");
        st.add(pattern);
    }
    // 6. Cell-relative prefixes.
    if ((opts->clientMask & CLIENT_KIND_DFS) != 0) {
        // Starts empty, so an empty buffer after the call means there was nothing to expand and
        // the pattern stands as written.
        char expanded[4096] = {};
        fioFileSpaceExpand(pattern, expanded);
        if (expanded[0] != '\0') {
            // Checked before the copy, because the expansion buffer is larger than the pattern
            // buffer.
            if (strlen(expanded) > PATTERN_MAX)
                return IE_RC_INVALID;
            strcpy(pattern, expanded);
        }
    }
    // 7. Length, and the validation pass.
    if (strlen(pattern) > PATTERN_MAX)
        return IE_RC_INVALID;
    // The validation pass has checked the quoting, the presence and the length of the pattern by
    // now. The class and the option values are examined only when the statement is applied.
    if (apply == 0)
        return 0;
    // 8. Close the quote.
    st.add(systemKind ? " " : strchr(pattern, '"') != nullptr ? "' " : "\" ");

    // 9. The statement.
    if (row->id == ID_EXCLUDE_DIR || row->id == ID_EXCLUDE_FS) {
        mxDirExcl *added = nullptr;
        int rc = addExcludeNode(opts, pattern, row->id == ID_EXCLUDE_DIR ? 1 : 2, &added);
        if (rc != 0)
            return rc;
        added->sourceIndex = static_cast<uint32_t>(ie->currentSource);
        added->sourceKind = source;
        opts->inclExclPresent = 1;
    } else {
        // a. File systems and images name everything below them.
        if (function == MX_FUNC_IMAGE || (mode == MX_MODE_INCLUDE && function == MX_FUNC_FS)) {
            const char *at = strstr(pattern, "/*/*");
            if (at == nullptr || at[4] != '\0')
                strcat(pattern, "/*/*");
        }
        // b.
        wchar_t wide[PATTERN_MAX + 8];
        // The longest pattern here has 1024 characters plus four of the suffix plus the
        // terminator, 1029 in all, and fits the 1032 of the buffer.
        if (ieToWide(pattern, wide, sizeof wide / sizeof wide[0]) < 0)
            return IE_RC_INVALID;
        mxInclExcl *e = nullptr;
        // Passing 1 for exactCase makes the duplicate check case-sensitive for statements that
        // come through the option layer.
        int rc = addEntry(opts, apply, wide, mode, function, source, 1, &e);
        if (rc != 0)
            return rc;
        if (e == nullptr)
            return 0; // the same statement stands already (DFS lists)
        // The entry is already in its list and is completed in place. If the rest proves wrong it
        // has to be taken out again, or a half-filled statement would take part in lookups.
        rc = statementRest(opts, e, &cursor, mode, function, line, source, st);
        if (rc != 0) {
            // A refused statement decides nothing: it leaves its list again.
            dropStatement(ie, e);
            return rc;
        }
    }
    // 11. The statement's text.
    if (ie->currentSource == IE_SRC_OPTFILE)
        return recordText(ie, st.text);
    // The flag is cleared by mxInclExclCallBack for each INCLEXCL file, so only the first
    // statement accepted from it writes the line. The stored name already has its quotes, so none
    // are added here.
    if (ie->currentSource >= IE_SRC_FIRST_FILE && ie->inclExclFileRecorded == 0) {
        ie->inclExclFileRecorded = 1;
        StmtText file{};
        file.add("INCLEXCL ");
        file.add(inclExclObj::GetIEFileName(ie, static_cast<uint32_t>(ie->currentSource)));
        return recordText(ie, file.text);
    }
    return 0;
}

// ---- Include-exclude files -----------------------------------------------------------------

namespace {

// Only equality matters to the search, so every difference is reported as dsLess. The comparison
// is exact: two spellings of one path count as two files.
dsCompare_t sourceCmp(void *item, void *name) {
    return strcmp(static_cast<const char *>(item), static_cast<const char *>(name)) == 0 ? dsEqual
                                                                                         : dsLess;
}

} // namespace

// Handles an option that names an include-exclude file: it extracts the name, registers it as a
// source and has ProcIEFile read it. The statements inside come back through the option validator,
// so this function can be entered again before it returns.
int mxInclExclCallBack(optionObject *object, char *value, char * /*keyword*/, int /*line*/,
                       const optionEntry *row, int apply, uint16_t /*source*/) {
    clientOptions *opts = static_cast<clientOptions *>(object);
    if (opts == nullptr || opts->inclExcl == nullptr || value == nullptr || row == nullptr)
        return IE_RC_BAD_ARG;
    inclExclObj *ie = opts->inclExcl;
    // Holds a full value, the two quotes put around it and the terminator.
    char wrapped[IE_LINE_MAX + 3];
    const char *text = value;
    while (IsSpace(*text))
        text++;
    // An unquoted INCLEXCL value is wrapped whole, so a name with a blank such as /my dir/list
    // stays one token. Other options are tokenized as written.
    if (row->id == ID_INCLEXCL && *text != '"' && *text != '\'') {
        if (strlen(text) > IE_LINE_MAX)
            return IE_RC_INVALID;
        snprintf(wrapped, sizeof wrapped, "\"%s\"", text);
    } else {
        if (strlen(text) >= sizeof wrapped)
            return IE_RC_INVALID;
        strcpy(wrapped, text);
    }
    char *cursor = wrapped;
    char name[MAX_QUOTED_TOKEN + 1];
    if (GetQuotedToken(&cursor, name) != 0)
        return IE_RC_UNMATCHED_QUOTE;
    if (name[0] == '\0')
        return IE_RC_INVALID;
    if (apply == 0)
        return 0; // checked only; the file is read when the option is applied
    if (row->id != ID_INCLEXCL && row->id != ID_DFSINCLEXCL)
        return -1;
    char quoted[MAX_QUOTED_TOKEN + 3];
    // The name is stored with quotes, the form in which GetIEFileName returns it and the recorded
    // INCLEXCL line needs it. The search has to use the same form.
    snprintf(quoted, sizeof quoted, "\"%s\"", name);
    LinkedList_t *files = ie->inclExclFileList;
    // A file is read once; one that names itself (or a file being read)
    // is not read again either.
    if ((ie->fileInExList != nullptr || ie->fileDepth > 0) &&
        files->FindItem(files, quoted, sourceCmp) != nullptr) {
        TRACE(TR_INCLEXCL, "mxInclExclCallBack: '%s' is read already\n", quoted);
        return 0;
    }
    char *stored = StrDup(quoted);
    if (stored == nullptr)
        return IE_RC_NO_MEMORY;
    if (files->InsertAtBottom(files, stored) == nullptr) {
        VUD_FREE(stored);
        return IE_RC_NO_MEMORY;
    }
    // Kept and put back after the read, whether or not it succeeds, because a file can name
    // another one and the outer statements must keep their own source.
    int32_t saved = ie->currentSource;
    // The name was inserted just before, so the first file gets 1 + 3 = 4 and the second 5.
    // GetIEFileName turns the number back into a list position, so names may not be reordered or
    // removed singly.
    ie->currentSource = static_cast<int32_t>(files->GetNumItems(files)) + 3;
    int dfs = 1;
    if (row->id == ID_INCLEXCL) {
        // Only INCLEXCL files get a recorded line; for a DFS file the flag is left alone.
        ie->inclExclFileRecorded = 0;
        dfs = 0;
    }
    // Nonzero depth lets the check above catch a file that names itself before it has added a
    // single statement.
    ie->fileDepth++;
    int rc = ProcIEFile(opts, dfs, name);
    ie->fileDepth--;
    ie->currentSource = saved;
    return rc;
}

// Reads the file line by line, splits off the keyword and passes both parts to the option
// validator. It stops at the first line refused; statements accepted before that stay in their
// lists. validMode is changed for the duration and has to be restored on every way out.
int ProcIEFile(clientOptions *options, int dfs, const char *fileName) {
    if (options == nullptr || fileName == nullptr)
        return IE_RC_BAD_ARG;
    uint32_t savedMode = options->validMode;
    // Set before the first line is read, because the callbacks reached from the validator use it
    // to choose the list and the pattern kind.
    options->validMode = dfs ? SOURCE_MODE_DFS_IEFILE : SOURCE_MODE_IEFILE;
    char name[1280];
    snprintf(name, sizeof name, "%s", fileName);
    size_t n = strlen(name);
    // Removes line ends that came along with the name, as they would make the open fail.
    while (n > 0 && (name[n - 1] == '\n' || name[n - 1] == '\r'))
        name[--n] = '\0';
    int fileError = -1;
    FILE *f = utFileOpen(name, "r", &fileError, nullptr);
    optError *err = options->curError;
    if (f == nullptr) {
        trNlsPrintf(trSrcFile, __LINE__, MSG_IEFILE_NOT_OPENED, name);
        options->validMode = savedMode;
        // The error record is optional. When there is one, it gets the file name so that the
        // caller can report which file could not be opened.
        if (err != nullptr) {
            err->rc = MSG_IEFILE_ERROR;
            snprintf(err->fileName, sizeof err->fileName, "%s", name);
        }
        return IE_RC_INVALID;
    }
    // Statements inherit the source of the option that named the file. Only the initial value is
    // replaced, by the one for files.
    uint16_t source = options->curSource == static_cast<int16_t>(OPT_SRC_INITIAL)
                          ? OPT_SRC_FILE
                          : static_cast<uint16_t>(options->curSource);
    char *line = static_cast<char *>(VUD_MALLOC(IE_LINE_MAX));
    if (line == nullptr) {
        fclose(f);
        options->validMode = savedMode;
        return IE_RC_NO_MEMORY;
    }
    int lineNumber = 0;
    int rc = 0;
    // The buffer takes 3584 characters and a terminator. A line of that length cannot be told from
    // one that was cut, so it is refused as well.
    while (utGetNextLine(line, IE_LINE_MAX, f, &lineNumber, 0, 0) != nullptr) {
        char keyword[KEYWORD_MAX + 1];
        const char *p = line;
        while (IsSpace(*p))
            p++;
        size_t k = 0;
        while (p[k] != '\0' && !IsSpace(p[k]))
            k++;
        // A line the reader had to split, or a keyword longer than a
        // keyword can be, is refused rather than read in pieces.
        if (strlen(line) >= IE_LINE_MAX - 1 || k > KEYWORD_MAX) {
            rc = IE_RC_INVALID;
        } else {
            memcpy(keyword, p, k);
            keyword[k] = '\0';
            // Keywords may be written in any case in the file. Only the keyword is folded; the
            // rest of the line holds paths and keeps its case.
            StrUpper7Bit(keyword);
            const char *rest = p + k;
            while (IsSpace(*rest))
                rest++;
            rc = options->optValidateOption(rest, keyword, lineNumber, 1, source);
        }
        if (rc != 0) {
            if (err != nullptr) {
                snprintf(err->keyword, sizeof err->keyword, "%s", k <= KEYWORD_MAX ? keyword : "");
                snprintf(err->lineText, sizeof err->lineText, "%s", line);
                snprintf(err->fileName, sizeof err->fileName, "%s", name);
                err->lineNumber = static_cast<uint32_t>(lineNumber);
            }
            break;
        }
        // Reached only after an accepted line; a refused one leaves the loop with its rc kept for
        // the return.
        SwitchProcess(0);
    }
    VUD_FREE(line);
    fclose(f);
    options->validMode = savedMode;
    return rc;
}

// Turns a source number into a name for display. The result belongs to the object and must not be
// freed: it is either a list item, valid until the list is emptied, or nameBuffer, which the next
// call for a source that is not a file overwrites.
const char *inclExclObj::GetIEFileName(inclExclObj *object, uint32_t source) {
    if (object == nullptr)
        return "";
    if (source >= static_cast<uint32_t>(IE_SRC_FIRST_FILE)) {
        LinkedList_t *files = object->inclExclFileList;
        llNode_t *node =
            files != nullptr ? files->GetItemAt(files, source - IE_SRC_FIRST_FILE) : nullptr;
        // A number with no matching item gives the empty string, so the result can be printed
        // without a null test.
        return node != nullptr ? static_cast<const char *>(files->GetData(files, node)) : "";
    }
    object->nameBuffer[0] = '\0';
    // Source 0 is the system options file. The directories /x and /x/ both give /x/vud.sys, and an
    // empty directory falls back to the built-in path.
    if (source == 0) {
        const char *dir = optionsP != nullptr ? optionsP->dsDir : "";
        size_t n = strlen(dir);
        // This test also protects dir[n - 1] below, which needs at least one character.
        if (n == 0)
            snprintf(object->nameBuffer, sizeof object->nameBuffer, "%s", DEFAULT_SYSTEM_OPTIONS);
        else
            snprintf(object->nameBuffer, sizeof object->nameBuffer, "%s%s", dir,
                     dir[n - 1] == '/' ? "vud.sys" : "/vud.sys");
    } else {
        // Every remaining number below the first file, apart from 1 and 2, gets the client text.
        unsigned number = source == 1   ? MSG_SOURCE_SERVER
                          : source == 2 ? MSG_SOURCE_OS
                                        : MSG_SOURCE_CLIENT;
        char *text = nullptr;
        nlMessage(&text, number);
        if (text != nullptr) {
            snprintf(object->nameBuffer, sizeof object->nameBuffer, "%s", text);
            VUD_FREE(text);
        }
    }
    return object->nameBuffer;
}

// ---- Lookups -------------------------------------------------------------------------------

namespace {

// The first statement of function from e on whose pattern matches path,
// with the dedup object-type rule; null when none.
const mxInclExcl *firstMatch(const mxInclExcl *e, const char *path, uint8_t function, int exactCase,
                             uint8_t objType, bool typeRule) {
    specialchars chars{};
    // The set is built once per lookup from the function, so no object is needed and a null list
    // simply yields no match.
    mxSetSpecialChars(function == MX_FUNC_NAS ? 24 : 12, &chars);
    for (; e != nullptr; e = e->next) {
        if (e->function != function)
            continue;
        // For object types 2, 3 and 4 an equal type is enough and the path is not looked at. A
        // statement of type 3 decides for an object of type 3 whatever its pattern says.
        if (typeRule && function == MX_FUNC_DEDUP &&
            (objType == 2 || objType == 3 || objType == 4) && e->dedupObjType == objType)
            return e;
        if (mxMatch(e->pattern, path, &chars, exactCase) != 1)
            continue;
        // The path matches, but the statement is for another object type, so the search goes on to
        // older statements.
        if (typeRule && function == MX_FUNC_DEDUP && e->dedupObjType != objType)
            continue;
        return e;
    }
    return nullptr;
}

} // namespace

// Returns the mode of the deciding statement, or 0 when none matches or path is null. A path above
// 1291 bytes gives IE_RC_NAME_TOO_LONG, so callers must not read every nonzero result as a mode.
int inclExclObj::checkIncludeExclude(inclExclObj * /*object*/, mxInclExcl *list, const char *path,
                                     uint8_t function, int exactCase, uint8_t objType) {
    if (path == nullptr)
        return 0;
    if (strlen(path) > LOOKUP_PATH_MAX) {
        TRACE(TR_INCLEXCL, "checkIncludeExclude: path of %zu bytes refused\n", strlen(path));
        return IE_RC_NAME_TOO_LONG;
    }
    const mxInclExcl *e = firstMatch(list, path, function, exactCase, objType, true);
    return e != nullptr ? e->mode : 0;
}

// Ignores the dedup object type, unlike checkIncludeExclude. found tells apart what a null result
// cannot: 0 for no match, 1 for a match that may have no option values, and -1 for a path that is
// too long. The values still belong to the statement and are lost when it is freed.
void *inclExclObj::checkIncludeExcludeForOptValues(inclExclObj * /*object*/, mxInclExcl *list,
                                                   const char *path, uint8_t function,
                                                   int exactCase, int *found) {
    if (found != nullptr)
        *found = 0;
    if (path == nullptr)
        return nullptr;
    if (strlen(path) > LOOKUP_PATH_MAX) {
        if (found != nullptr)
            *found = -1;
        return nullptr;
    }
    const mxInclExcl *e = firstMatch(list, path, function, exactCase, 0, false);
    if (e == nullptr)
        return nullptr;
    if (found != nullptr)
        *found = 1;
    return e->optionValues;
}

// A missing object counts as excluded, while a name that no pattern matches is not excluded. The
// list holds exclusions only, so the order does not affect the answer.
int inclExclObj::CheckFsExclude(inclExclObj *object, const char *name, int exactCase) {
    if (object == nullptr)
        return IE_EXCLUDED;
    // Matching works on a local copy, so the object's own set of special characters cannot change.
    specialchars chars = object->chars;
    for (const mxDirExcl *n = object->fsExList; n != nullptr; n = n->next)
        if (mxMatch(n->pattern, name, &chars, exactCase) == 1)
            return IE_EXCLUDED;
    return IE_NOT_EXCLUDED;
}

// The first system statement with exactly this value decides. With only INCLUDE ALL present, a
// query for bit 17 finds nothing and the object is not excluded. Requiring ownsText to be 0 keeps
// out raw patterns and writer names, whose objType is just the start value.
int inclExclObj::CheckSysObjExclude(inclExclObj *object, uint32_t value) {
    if (object == nullptr)
        return IE_EXCLUDED;
    for (const mxInclExcl *e = object->fileInExList; e != nullptr; e = e->next)
        if (!e->ownsText && e->objType == value &&
            (e->function == MX_FUNC_SYSTEMOBJECT || e->function == MX_FUNC_SYSTEMSTATE ||
             e->function == MX_FUNC_SYSTEMSERVICE))
            return e->mode == MX_MODE_EXCLUDE ? IE_EXCLUDED : IE_NOT_EXCLUDED;
    return IE_NOT_EXCLUDED;
}

// Looks for a writer by name, without regard to case, among the system-service entries that own a
// text. A missing object or name counts as not excluded, the opposite of CheckFsExclude.
int inclExclObj::CheckSysWriterExclude(inclExclObj *object, const char *writer) {
    if (object == nullptr || writer == nullptr)
        return IE_NOT_EXCLUDED;
    for (const mxInclExcl *e = object->fileInExList; e != nullptr; e = e->next)
        if (e->function == MX_FUNC_SYSTEMSERVICE && e->ownsText && e->patternText != nullptr &&
            StriCmp(e->patternText, writer) == 0)
            return e->mode == MX_MODE_EXCLUDE ? IE_EXCLUDED : IE_NOT_EXCLUDED;
    return IE_NOT_EXCLUDED;
}

// Copies the class of the newest system-state statement. If that one has no class the result is
// empty and older ones are not consulted. The copy is unbounded, so classOut must have room for
// the longest class name plus a terminator.
void inclExclObj::GetSystemStateMC(inclExclObj *object, char *classOut) {
    if (classOut == nullptr)
        return;
    classOut[0] = '\0';
    if (object == nullptr)
        return;
    for (const mxInclExcl *e = object->fileInExList; e != nullptr; e = e->next)
        if (e->function == MX_FUNC_SYSTEMSTATE) {
            if (e->mgmtClassName != nullptr)
                strcpy(classOut, e->mgmtClassName);
            return;
        }
}

// Operation 3 accepts only archive statements and operation 5 only restore statements; the general
// function is not accepted for either. Any other operation gets the backup group.
int mxIEFuncMatches(uint32_t operation, uint32_t function) {
    if (operation == 3)
        return function == MX_FUNC_ARCHIVE;
    if (operation == 5)
        return function == MX_FUNC_RESTORE;
    // The literal 8 is the function that mxGetDisplayFunction shows as File.Backup.
    return function == MX_FUNC_ALL || function == MX_FUNC_BACKUP || function == MX_FUNC_DIR ||
           function == MX_FUNC_FILE || function == 8;
}

// ---- Removal -------------------------------------------------------------------------------

int inclExclObj::TypeFreeInExList(inclExclObj *object, uint32_t mask, int32_t source) {
    if (object == nullptr)
        return IE_RC_BAD_ARG;
    // There are two ways to remove. With source -1 the mask selects by kind: a mask of 6 removes
    // kinds 2 and 4 and keeps 8. With a real source the index selects, but only if the mask is
    // 0xFFF. Any other combination removes nothing and still returns 0.
    if (source == -1) {
        // A generic lambda, because statements and exclude nodes are different types that both
        // have a sourceKind.
        auto byKind = [mask](const auto *n) { return (n->sourceKind & mask) != 0; };
        removeIf(object->fileInExList, byKind, freeStatement);
        removeIf(object->dfsFileInExList, byKind, freeStatement);
        // INCLUDE.SIZE of that source goes too, or a statement the source
        // no longer sends would keep binding classes.
        removeIf(object->sizeInExList, byKind, freeStatement);
        removeIf(object->dirExList, byKind, freeNode);
        removeIf(object->dfsDirExList, byKind, freeNode);
        removeIf(object->fsExList, byKind, freeNode);
    } else if (mask == 0xFFF) {
        auto byIndex = [source](const auto *n) {
            return n->sourceIndex == static_cast<uint32_t>(source);
        };
        // Removal by index covers the plain statements and directory exclusions; the size,
        // file-system and DFS lists are not searched.
        removeIf(object->fileInExList, byIndex, freeStatement);
        removeIf(object->dirExList, byIndex, freeNode);
    }
    return 0;
}

// ---- Display names -------------------------------------------------------------------------

int mxGetDisplayFunction(uint8_t function, char *out) {
    // Indexed by the function number, so the order is fixed and a new name belongs at the end.
    // Entry 0 only fills the place of a number that is not used.
    static const char *const names[] = {
        nullptr,       "All",           "Archive",     "Backup",         "HSM",  "HSM Impl",
        "Dir",         "File",          "File.Backup", "File.Spacemgmt", "FS",   "Image",
        "Encrypt",     "Compress",      "Subfile",     "SystemObject",   "NAS",  "Restore",
        "SystemState", "SystemService", "Symlink",     "Size",           "Dedup"};
    // The range test keeps 0 and anything above 22 away from the table. The bound has to grow
    // together with it.
    const char *name = function >= 1 && function <= 22 ? names[function] : "unknown";
    // The longest name, File.Spacemgmt, needs 15 bytes with its terminator, so out must have at
    // least that many.
    if (out != nullptr)
        strcpy(out, name);
    return 0;
}

// out needs 8 bytes for the longest result. An unknown mode gives question marks instead of an
// error, and the result is 0 either way.
int mxGetDisplayMode(uint16_t mode, char *out) {
    const char *name = mode == 1 ? "Include" : mode == 2 ? "Exclude" : "????";
    if (out != nullptr)
        strcpy(out, name);
    return 0;
}

// The name of a system-object statement's value for the listing.
const char *ieSystemObjectName(uint32_t value) {
    // Makes the lookup reachable from outside, since systemObjectName and its table are local to
    // the unnamed namespace.
    return systemObjectName(value);
}
