// The include-exclude object and what the option layer asks of it.  Patterns
// are kept as the text given; mxMatch interprets that text directly.
#include "restore/incl_excl.h"

#include <cstring>

#include "foundation/guarded_memory.h"
#include "foundation/number_format.h"
#include "foundation/strings.h"
#include "foundation/tokens.h"
#include "messages/messages.h"
#include "messages/trace.h"
#include "options/global_options.h"
#include "options/option_object.h"

static const char trSrcFile[] = __FILE_NAME__;

// Messages whose texts name the fixed statement sources.
constexpr unsigned MSG_SOURCE_SERVER = 15082;
constexpr unsigned MSG_SOURCE_OS = 11567;
constexpr unsigned MSG_SOURCE_CLIENT = 15640;

// Statement function codes the lists are chosen by.
constexpr uint8_t IE_FUNC_DIR = 6;
constexpr uint8_t IE_FUNC_FS = 10;
constexpr uint8_t IE_FUNC_SIZE = 21;

int mxSetSpecialChars(int32_t dialect, specialchars *sc) {
    if (sc == nullptr || (dialect != 12 && dialect != 24))
        return 109;
    sc->singleWild = '?';
    sc->multiWild = '*';
    sc->dirSep = '/';
    sc->driveSep = 0;
    sc->classOpen = '[';
    sc->classRange = '-';
    sc->classClose = ']';
    sc->escape = '\\';
    sc->dirWildChar = '.';
    sc->uncLead1 = '\\';
    sc->uncLead2 = '\\';
    sc->prefixWild = '*';
    sc->relativeAnywhere = dialect == 12 ? 1 : 0;
    sc->dialect = dialect;
    return 0;
}

inclExclObj *new_InclExclObject() {
    inclExclObj *object = static_cast<inclExclObj *>(VUD_CALLOC(1, sizeof(inclExclObj)));
    if (object == nullptr)
        return nullptr;
    mxSetSpecialChars(12, &object->chars);
    return object;
}

static void freeNode(mxInclExcl *entry) {
    if (entry->mgmtClassName != nullptr)
        VUD_FREE(entry->mgmtClassName);
    if (entry->patternText != nullptr)
        VUD_FREE(entry->patternText);
    VUD_FREE(entry);
}

static void freeNode(mxDirExcl *node) {
    if (node->text != nullptr)
        VUD_FREE(node->text);
    VUD_FREE(node);
}

// Unlinks and frees the entries whose source bit (1 << sourceIndex) meets
// mask, every entry when all is set; the others keep their order.
template <class Node> static void freeFromList(Node *&head, uint32_t mask, bool all) {
    Node **link = &head;
    while (*link != nullptr) {
        Node *node = *link;
        bool drop = all || (node->sourceIndex < 32 && (mask & (1u << node->sourceIndex)) != 0);
        if (drop) {
            *link = node->next;
            freeNode(node);
        } else {
            link = &node->next;
        }
    }
}

static void freeStatements(mxInclExcl *&head) {
    freeFromList(head, 0, true);
}

static void freeDirNodes(mxDirExcl *&head) {
    freeFromList(head, 0, true);
}

int inclExclObj::TypeFreeInExList(inclExclObj *object, uint32_t sourceMask, int32_t) {
    if (object == nullptr)
        return 109;
    freeFromList(object->fileInExList, sourceMask, false);
    freeFromList(object->dfsFileInExList, sourceMask, false);
    freeFromList(object->sizeInExList, sourceMask, false);
    freeFromList(object->dirExList, sourceMask, false);
    freeFromList(object->fsExList, sourceMask, false);
    freeFromList(object->dfsDirExList, sourceMask, false);
    return 0;
}

void delete_InclExclObject(inclExclObj *object) {
    if (object == nullptr)
        return;
    freeStatements(object->fileInExList);
    freeStatements(object->dfsFileInExList);
    freeStatements(object->sizeInExList);
    freeDirNodes(object->dirExList);
    freeDirNodes(object->fsExList);
    freeDirNodes(object->dfsDirExList);
    VUD_FREE(object);
}

// Copies a list of statements; false without memory (the copy made so far
// stays in out).
static bool copyStatements(const mxInclExcl *from, mxInclExcl *&out) {
    mxInclExcl **tail = &out;
    for (; from != nullptr; from = from->next) {
        size_t len = strlen(from->pattern);
        mxInclExcl *entry = static_cast<mxInclExcl *>(VUD_MALLOC(sizeof(mxInclExcl) + len));
        if (entry == nullptr)
            return false;
        memcpy(entry, from, sizeof(mxInclExcl) + len);
        entry->next = nullptr;
        entry->patternText = nullptr;
        entry->mgmtClassName = nullptr;
        *tail = entry;
        tail = &entry->next;
        if (from->patternText != nullptr &&
            (entry->patternText = StrDup(from->patternText)) == nullptr)
            return false;
        if (from->mgmtClassName != nullptr &&
            (entry->mgmtClassName = StrDup(from->mgmtClassName)) == nullptr)
            return false;
    }
    return true;
}

static bool copyDirNodes(const mxDirExcl *from, mxDirExcl *&out) {
    mxDirExcl **tail = &out;
    for (; from != nullptr; from = from->next) {
        size_t len = strlen(from->pattern);
        mxDirExcl *node = static_cast<mxDirExcl *>(VUD_MALLOC(sizeof(mxDirExcl) + len));
        if (node == nullptr)
            return false;
        memcpy(node, from, sizeof(mxDirExcl) + len);
        node->next = nullptr;
        node->text = nullptr;
        *tail = node;
        tail = &node->next;
        if (from->text != nullptr && (node->text = StrDup(from->text)) == nullptr)
            return false;
    }
    return true;
}

inclExclObj *copy_InclExclObject(const inclExclObj *object) {
    if (object == nullptr)
        return nullptr;
    inclExclObj *copy = static_cast<inclExclObj *>(VUD_CALLOC(1, sizeof(inclExclObj)));
    if (copy == nullptr)
        return nullptr;
    copy->currentSource = object->currentSource;
    copy->restoreExcludesPresent = object->restoreExcludesPresent;
    memcpy(copy->nameBuffer, object->nameBuffer, sizeof copy->nameBuffer);
    copy->chars = object->chars;
    if (!copyStatements(object->fileInExList, copy->fileInExList) ||
        !copyStatements(object->dfsFileInExList, copy->dfsFileInExList) ||
        !copyStatements(object->sizeInExList, copy->sizeInExList) ||
        !copyDirNodes(object->dirExList, copy->dirExList) ||
        !copyDirNodes(object->fsExList, copy->fsExList) ||
        !copyDirNodes(object->dfsDirExList, copy->dfsDirExList)) {
        delete_InclExclObject(copy);
        return nullptr;
    }
    return copy;
}

int inclExclObj::AddIncludeExcludeEntry(inclExclObj *object, uint16_t mode, uint8_t function,
                                        const char *pattern, const char *mgmtClass, uint16_t line,
                                        uint16_t sourceKind) {
    if (object == nullptr || pattern == nullptr)
        return 109;
    size_t len = strlen(pattern);
    if (function == IE_FUNC_DIR || (function == IE_FUNC_FS && mode == 2)) {
        mxDirExcl *node = static_cast<mxDirExcl *>(VUD_CALLOC(1, sizeof(mxDirExcl) + len));
        if (node == nullptr)
            return 102;
        memcpy(node->pattern, pattern, len + 1);
        node->sourceKind = sourceKind;
        node->sourceIndex = static_cast<uint32_t>(object->currentSource);
        mxDirExcl *&list = function == IE_FUNC_DIR ? object->dirExList : object->fsExList;
        node->next = list;
        list = node;
        return 0;
    }
    mxInclExcl *entry = static_cast<mxInclExcl *>(VUD_CALLOC(1, sizeof(mxInclExcl) + len));
    if (entry == nullptr)
        return 102;
    memcpy(entry->pattern, pattern, len + 1);
    entry->patternText = StrDup(pattern);
    if (mgmtClass != nullptr && mgmtClass[0] != '\0') {
        entry->mgmtClassName = StrDup(mgmtClass);
        if (entry->mgmtClassName != nullptr)
            StrUpper7Bit(entry->mgmtClassName);
    }
    if (entry->patternText == nullptr ||
        (mgmtClass != nullptr && mgmtClass[0] != '\0' && entry->mgmtClassName == nullptr)) {
        freeStatements(entry);
        return 102;
    }
    entry->sourceIndex = static_cast<uint32_t>(object->currentSource);
    entry->lineNumber = line;
    entry->mode = mode;
    entry->function = function;
    entry->objType = 0x80000000u;
    entry->sourceKind = sourceKind;
    if (function == 17)
        object->restoreExcludesPresent = 1;
    mxInclExcl *&list = function == IE_FUNC_SIZE ? object->sizeInExList : object->fileInExList;
    entry->next = list;
    list = entry;
    return 0;
}

int inclExclObj::CheckFsExclude(inclExclObj *object, const char *path, int mode) {
    if (object == nullptr)
        return 0;
    for (mxDirExcl *node = object->fsExList; node != nullptr; node = node->next)
        if (mxMatch(node->pattern, path, &object->chars, mode))
            return 0;
    return 3;
}

const char *inclExclObj::GetIEFileName(inclExclObj *object, uint32_t source) {
    if (object == nullptr)
        return "";
    object->nameBuffer[0] = '\0';
    if (source == 0) {
        const char *dir = optionsP != nullptr ? optionsP->dsDir : "";
        size_t n = strlen(dir);
        snprintf(object->nameBuffer, sizeof object->nameBuffer, "%s%s%s", dir,
                 n > 0 && dir[n - 1] != '/' ? "/" : "", "vud.sys");
    } else if (source <= 3) {
        unsigned number = source == 1   ? MSG_SOURCE_SERVER
                          : source == 2 ? MSG_SOURCE_OS
                                        : MSG_SOURCE_CLIENT;
        char *text = nullptr;
        nlMessage(&text, number);
        if (text != nullptr) {
            strncpy(object->nameBuffer, text, sizeof object->nameBuffer - 1);
            object->nameBuffer[sizeof object->nameBuffer - 1] = '\0';
            VUD_FREE(text);
        }
    }
    return object->nameBuffer;
}

// ---- Matching ---------------------------------------------------------------------------

namespace {

bool sameChar(char a, char b, bool exact) {
    return exact ? a == b : ToUpper(a) == ToUpper(b);
}

// A class at p ("[" already passed); sets *next behind the "]".  false when
// the pattern ends inside the class.
bool classMatches(const char *p, char c, bool exact, const char **next, bool *matched) {
    *matched = false;
    bool first = true;
    char last = 0;
    while (*p != '\0') {
        char m = *p;
        if (m == ']' && !first) {
            *next = p + 1;
            return true;
        }
        if (m == '\\' && p[1] != '\0') {
            m = *++p;
        } else if (m == '-' && !first && p[1] != '\0' && p[1] != ']') {
            char hi = *++p;
            if (hi == '\\' && p[1] != '\0')
                hi = *++p;
            char lo = last;
            if (hi < lo) {
                char t = lo;
                lo = hi;
                hi = t;
            }
            char cu = exact ? c : ToUpper(c);
            char cl = exact ? c : ToLower(c);
            if ((c >= lo && c <= hi) || (cu >= lo && cu <= hi) || (cl >= lo && cl <= hi))
                *matched = true;
            p++;
            first = false;
            continue;
        }
        if (m != '/' && sameChar(m, c, exact))
            *matched = true;
        last = m;
        first = false;
        p++;
    }
    return false;
}

bool matchHere(const char *p, const char *s, bool exact) {
    for (;;) {
        if (*p == '\0')
            return *s == '\0';
        // "/.../": any number of whole directories between the separators.
        if (p[0] == '/' && strncmp(p + 1, "...", 3) == 0 && p[4] == '/') {
            const char *rest = p + 4;
            if (*s != '/')
                return false;
            for (const char *t = s; *t != '\0'; t++)
                if (*t == '/' && matchHere(rest, t, exact))
                    return true;
            return false;
        }
        switch (*p) {
        case '*':
            for (const char *t = s;; t++) {
                if (matchHere(p + 1, t, exact))
                    return true;
                if (*t == '\0' || *t == '/')
                    return false;
            }
        case '?':
            if (*s == '\0' || *s == '/')
                return false;
            p++;
            s++;
            continue;
        case '[': {
            if (*s == '\0')
                return false;
            const char *next = nullptr;
            bool matched = false;
            if (!classMatches(p + 1, *s, exact, &next, &matched) || !matched)
                return false;
            p = next;
            s++;
            continue;
        }
        default:
            if (!sameChar(*p, *s, exact))
                return false;
            p++;
            s++;
            continue;
        }
    }
}

} // namespace

int mxMatch(const char *pattern, const char *path, const specialchars *sc, int caseSensitive) {
    if (pattern == nullptr || path == nullptr)
        return 0;
    bool exact = caseSensitive == 1;
    bool anywhere = sc == nullptr || sc->relativeAnywhere;
    if (pattern[0] != '/' && anywhere) {
        // A relative pattern matches at any depth: "/.../" before it.
        size_t n = strlen(pattern);
        char *full = static_cast<char *>(VUD_MALLOC(static_cast<unsigned>(n + 6)));
        if (full == nullptr)
            return 0;
        memcpy(full, "/.../", 5);
        memcpy(full + 5, pattern, n + 1);
        int r = matchHere(full, path, exact) ? 1 : 0;
        VUD_FREE(full);
        return r;
    }
    return matchHere(pattern, path, exact) ? 1 : 0;
}

int mxDisplayPattern(const char *pattern, char *out, int size) {
    if (pattern == nullptr || out == nullptr || size <= 0)
        return 109;
    const char *prefix = pattern[0] == '/' ? "" : "/.../";
    size_t need = strlen(prefix) + strlen(pattern) + 1;
    if (need > static_cast<size_t>(size))
        return 146;
    size_t n = strlen(prefix);
    memcpy(out, prefix, n);
    memcpy(out + n, pattern, strlen(pattern) + 1);
    return 0;
}

int mxGetDisplayFunction(uint8_t function, char *out) {
    static const char *const names[] = {
        nullptr,       "All",           "Archive",     "Backup",         "HSM",  "HSM Impl",
        "Dir",         "File",          "File.Backup", "File.Spacemgmt", "FS",   "Image",
        "Encrypt",     "Compress",      "Subfile",     "SystemObject",   "NAS",  "Restore",
        "SystemState", "SystemService", "Symlink",     "Size",           "Dedup"};
    const char *name = function >= 1 && function <= 22 ? names[function] : "unknown";
    if (out != nullptr)
        strcpy(out, name);
    return 0;
}

int mxGetDisplayMode(uint16_t mode, char *out) {
    const char *name = mode == 1 ? "Include" : mode == 2 ? "Exclude" : "????";
    if (out != nullptr)
        strcpy(out, name);
    return 0;
}

int mxIEFuncMatches(uint32_t state, uint32_t function) {
    if (state == 3)
        return function == 2;
    if (state == 5)
        return function == 17;
    return function == 1 || function == 3 || function == 6 || function == 7 || function == 8;
}

// ---- Option callbacks ------------------------------------------------------------------------

// The SIZE=value setting of an INCLUDE.SIZE statement: the token after the
// pattern (which then names no class) and every later token holding '='.
// The value is an unsigned 64-bit size.  0, 400 for another setting or a
// bad value, 402 for a quoting error.
static int parseSizeThreshold(char *classToken, char *cursor, uint64_t *threshold) {
    char token[MAX_QUOTED_TOKEN + 1];
    bool fromClass = strchr(classToken, '=') != nullptr;
    if (fromClass) {
        strcpy(token, classToken);
        classToken[0] = '\0';
    }
    for (;;) {
        if (!fromClass) {
            if (GetQuotedToken(&cursor, token) != 0)
                return 402;
            if (token[0] == '\0')
                return 0;
            if (strchr(token, '=') == nullptr)
                continue;
        }
        fromClass = false;
        char *eq = strchr(token, '=');
        *eq = '\0';
        unsigned long long value = 0;
        if (StriCmp(token, "SIZE") != 0 || numFormatStringToUint64(eq + 1, &value) != 0)
            return 400;
        *threshold = value;
    }
}

int mxIECallBack(optionObject *object, char *value, char * /*keyword*/, int line,
                 const optionEntry *row, int apply, uint16_t source) {
    if (value == nullptr || value[0] == '\0')
        return 400;
    uint16_t mode = static_cast<uint16_t>(row->minValue.low);
    uint8_t function = static_cast<uint8_t>(row->maxValue.low);
    char pattern[MAX_QUOTED_TOKEN + 1];
    char mgmtClass[MAX_QUOTED_TOKEN + 1];
    char *cursor = value;
    if (GetQuotedToken(&cursor, pattern) != 0 || GetQuotedToken(&cursor, mgmtClass) != 0)
        return 402;
    if (pattern[0] == '\0')
        return 400;
    if (mode != 1 && mode != 2)
        return 0; // a statement modifier (IEOBJTYPE), kept by the statement code
    uint64_t sizeThreshold = 0;
    if (mode == 1 && function == IE_FUNC_SIZE) {
        int rc = parseSizeThreshold(mgmtClass, cursor, &sizeThreshold);
        if (rc != 0)
            return rc;
    }
    if (apply != 1)
        return 0;
    clientOptions *opts = static_cast<clientOptions *>(object);
    if (opts->inclExcl == nullptr)
        return 109;
    TRACE(TR_INCLEXCL, "mxIECallBack: mode %u function %u pattern '%s' line %d\n", mode, function,
          pattern, line);
    int rc = inclExclObj::AddIncludeExcludeEntry(opts->inclExcl, mode, function, pattern, mgmtClass,
                                                 static_cast<uint16_t>(line), source);
    if (rc == 0 && function == IE_FUNC_SIZE)
        opts->inclExcl->sizeInExList->sizeThreshold = sizeThreshold;
    return rc == 102 ? 102 : rc == 0 ? 0 : 400;
}

int mxInclExclCallBack(optionObject *, char *value, char *, int, const optionEntry *, int,
                       uint16_t) {
    if (value == nullptr || value[0] == '\0')
        return 400;
    char name[MAX_QUOTED_TOKEN + 1];
    char *cursor = value;
    if (GetQuotedToken(&cursor, name) != 0)
        return 402;
    // The statements of the named file are read by the include-exclude file reader.
    TRACE(TR_INCLEXCL, "mxInclExclCallBack: include-exclude file '%s'\n", name);
    return name[0] != '\0' ? 0 : 400;
}
