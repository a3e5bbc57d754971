// The listing of the include and exclude statements in force, the reading
// of one pattern, and the lookup of a statement in an option-file line.
#include <cstring>

#include "foundation/global_rc.h"
#include "foundation/guarded_memory.h"
#include "foundation/number_format.h"
#include "foundation/strings.h"
#include "foundation/tokens.h"
#include "messages/messages.h"
#include "messages/trace.h"
#include "options/option_object.h"
#include "restore/ie_internal.h"
#include "restore/ie_option_values.h"
#include "restore/incl_excl.h"
#include "taskstatus/rc_log.h"

static const char trSrcFile[] = __FILE_NAME__;

namespace {

constexpr unsigned MSG_HEADING_1 = 11424;
constexpr unsigned MSG_HEADING_2 = 11425;
constexpr unsigned MSG_HEADING_3 = 11426;
constexpr unsigned MSG_NO_DFS_STATEMENTS = 11427;
constexpr unsigned MSG_NO_STATEMENTS = 11428;
constexpr unsigned MSG_NO_FS_EXCLUDES = 11436;
constexpr unsigned MSG_NO_DIR_EXCLUDES = 11437;
constexpr unsigned MSG_PATTERN_READS = 11438;
constexpr unsigned MSG_NO_MEMORY = 1075;

constexpr int TEXT_SIZE = 1279;         // bytes of a displayed pattern
constexpr int READ_PROGRAM_SIZE = 1024; // bytes of the program of a pattern to read
constexpr int LOOKUP_PROGRAM_SIZE = 7537;

const char LINE_FORMAT[] = "%s %-9s %-30s %s\n";
const char NOT_ENTERED[] = "<not entered>";

// Whether the listing goes on after a statement's pattern column.
enum class Column { shown, dropped, noMemory };

// Turns the return code of mxDisplayPattern into the choice the list loops make: 0 prints the
// statement, 102 ends the listing, and any other code leaves out this one line while the loop goes
// on. The text is meaningful only for Column::shown.
Column displayed(const uint32_t *program, char *text) {
    int rc = mxDisplayPattern(program, text, TEXT_SIZE);
    if (rc == 0)
        return Column::shown;
    return rc == 102 ? Column::noMemory : Column::dropped;
}

// Prints the message and records its number in GlobalRC. It does not stop anything itself:
// listNodes and listStatements return false right after it, and DispInclExclList then ends the
// listing.
void noMemory(FILE *out) {
    nlfprintf(out, MSG_NO_MEMORY, trSrcFile, __LINE__);
    GlobalRC::Instance()->set(static_cast<int>(MSG_NO_MEMORY));
}

void detail(FILE *out, const char *label, const char *value) {
    fprintf(out, "%24s: %s\n", label, value);
}

// Prints one line per option of a file system or image statement. The ov flags decide between the
// value and NOT_ENTERED; provider names and the dynamic setting come from the option object
// itself, the remaining values from its privateOptions, which may be null.
void fsDetails(FILE *out, const ZolIEOptValFs *ov) {
    const clientOptions *o = ov->privateOptions;
    char n[64];
    // Both arguments are worked out before the flag is looked at, so each text passed must be
    // valid even for an option that was not entered. That is why the calls below test the private
    // options for null first.
    auto value = [&](int32_t set, const char *text) { return set ? text : NOT_ENTERED; };
    detail(out, "SNAPSHOT PROVIDER FS",
           value(ov->ovSnapshotProviderFs,
                 ieSnapshotProviderName(ov->snapshotProviderFs, false, true)));
    detail(out, "SNAPSHOT PROVIDER IMAGE",
           value(ov->ovSnapshotProviderImage,
                 ieSnapshotProviderName(ov->snapshotProviderImage, true, true)));
    detail(out, "DYNAMIC IMAGE",
           value(ov->ovDynamicImage, ov->dynamicImage == 1   ? "YES"
                                     : ov->dynamicImage == 2 ? "NO"
                                                             : "unknown"));
    snprintf(n, sizeof n, "%llu",
             o != nullptr ? static_cast<unsigned long long>(o->imagegapsize) : 0ULL);
    detail(out, "IMAGEGAPSIZE", value(ov->ovImageGapSize, n));
    detail(out, "PRESNAPSHOTCMD",
           value(ov->ovPreSnapshotCmd, o == nullptr        ? ""
                                       : o->preSnapCleared ? "<blocked>"
                                                           : o->presnapshotcmd));
    detail(out, "POSTSNAPSHOTCMD",
           value(ov->ovPostSnapshotCmd, o == nullptr         ? ""
                                        : o->postSnapCleared ? "<blocked>"
                                                             : o->postsnapshotcmd));
    snprintf(n, sizeof n, "%d", o != nullptr ? static_cast<int>(o->snapshotcachesize) : 0);
    detail(out, "SNAPSHOTCACHESIZE", value(ov->ovSnapshotCacheSize, n));
    detail(out, "SNAPSHOTCACHELOCATION",
           value(ov->ovSnapshotCacheLocation, o != nullptr ? o->snapshotcachelocation : ""));
    snprintf(n, sizeof n, "%d", o != nullptr ? static_cast<int>(o->snapshotfsidleretries) : 0);
    detail(out, "SNAPSHOTFSIDLERETRIES", value(ov->ovSnapshotFsIdleRetries, n));
    snprintf(n, sizeof n, "%d", o != nullptr ? static_cast<int>(o->snapshotfsidlewait) : 0);
    detail(out, "SNAPSHOTFSIDLEWAIT", value(ov->ovSnapshotFsIdleWait, n));
    // The minimum wait and its set mark have no flag of their own; they count as entered when
    // SNAPSHOTFSIDLEWAIT was.
    snprintf(n, sizeof n, "%d", o != nullptr ? static_cast<int>(o->fsIdleWaitMin) : 0);
    detail(out, "SNAPSHOTFSIDLEWAITMIN", value(ov->ovSnapshotFsIdleWait, n));
    snprintf(n, sizeof n, "%d", o != nullptr ? o->fsIdleWaitMinSet : 0);
    detail(out, "FSIDLEWAITMINSET", value(ov->ovSnapshotFsIdleWait, n));
}

void statementDetails(FILE *out, const mxInclExcl *e) {
    // A dedup statement has no management class line even as an include; an empty class name is
    // shown like a missing one.
    if (e->mode == MX_MODE_INCLUDE && e->function != MX_FUNC_DEDUP) {
        detail(out, "MC NAME",
               e->mgmtClassName != nullptr && e->mgmtClassName[0] != '\0' ? e->mgmtClassName
                                                                          : NOT_ENTERED);
        if (e->function == MX_FUNC_SIZE) {
            char size[64] = "";
            if (numFormatUint64ToString(e->sizeThreshold, size, sizeof size) == nullptr)
                snprintf(size, sizeof size, "%llu",
                         static_cast<unsigned long long>(e->sizeThreshold));
            detail(out, "SIZE", size);
        }
    }
    // optionValues carries no type of its own, so the function code must pick the cast below.
    // Functions outside this set, MX_FUNC_SIZE among them, end here: the size threshold is kept in
    // the statement, not in an option object.
    const bool takesValues = e->function == MX_FUNC_FS || e->function == MX_FUNC_IMAGE ||
                             e->function == MX_FUNC_NAS || e->function == MX_FUNC_DEDUP;
    if (!takesValues)
        return;
    if (e->optionValues == nullptr) {
        detail(out, "OPTIONS", "<not entered>.");
        return;
    }
    if (e->function == MX_FUNC_FS || e->function == MX_FUNC_IMAGE) {
        fsDetails(out, static_cast<const ZolIEOptValFs *>(e->optionValues));
    } else if (e->function == MX_FUNC_NAS) {
        const ZolIEOptValNAS *ov = static_cast<const ZolIEOptValNAS *>(e->optionValues);
        detail(out, "TOC",
               !ov->set       ? NOT_ENTERED
               : ov->toc == 1 ? "yes"
               : ov->toc == 2 ? "preferred"
                              : "no");
    } else {
        static const char *const names[] = {"FILE", "IMAGE", "SYSTEMSTATE", "SYSTEMOBJECT", "ASR"};
        const ZolIEOptValIEObjType *ov = static_cast<const ZolIEOptValIEObjType *>(e->optionValues);
        detail(out, "IEOBJTYPE", ov->objType < 5 ? names[ov->objType] : NOT_ENTERED);
    }
}

// The lines of one list of exclude nodes; false when memory ran out.
bool listNodes(inclExclObj *object, const mxDirExcl *n, const char *function, unsigned emptyMsg,
               FILE *out) {
    if (n == nullptr) {
        nlfprintf(out, emptyMsg);
        return true;
    }
    for (; n != nullptr; n = n->next) {
        char text[TEXT_SIZE];
        Column c = displayed(n->pattern, text);
        if (c == Column::noMemory) {
            noMemory(out);
            return false;
        }
        if (c == Column::shown)
            fprintf(out, LINE_FORMAT, "Excl", function, text,
                    inclExclObj::GetIEFileName(object, n->sourceIndex));
    }
    return true;
}

// The lines of one list of statements; false when memory ran out.
bool listStatements(inclExclObj *object, const mxInclExcl *e, int withDetails, FILE *out) {
    for (; e != nullptr; e = e->next) {
        char mode[16];
        char function[32];
        mxGetDisplayMode(e->mode, mode);
        mxGetDisplayFunction(e->function, function);
        char text[TEXT_SIZE];
        Column c = Column::shown;
        // Only the last branch turns the compiled pattern back into text and can fail. The earlier
        // ones print a fixed or stored text instead: an object name, ALL, or the service's
        // patternText. A system object statement with ownsText set takes the pattern route like a
        // file statement.
        if (e->function == MX_FUNC_SYSTEMOBJECT && !e->ownsText)
            snprintf(text, sizeof text, "%s", ieSystemObjectName(e->objType));
        else if (e->function == MX_FUNC_SYSTEMSTATE)
            snprintf(text, sizeof text, "ALL");
        else if (e->function == MX_FUNC_SYSTEMSERVICE)
            snprintf(text, sizeof text, "%s",
                     e->ownsText && e->patternText ? e->patternText : "ALL");
        else
            c = displayed(e->pattern, text);
        if (c == Column::noMemory) {
            noMemory(out);
            return false;
        }
        if (c == Column::shown)
            fprintf(out, LINE_FORMAT, mode, function, text,
                    inclExclObj::GetIEFileName(object, e->sourceIndex));
        if (withDetails)
            statementDetails(out, e);
    }
    return true;
}

} // namespace

// Works in one of two ways. With a non-empty pattern it compiles that pattern, turns it back into
// text and prints how it reads, without touching object. Otherwise it prints the headings and then
// the file space, directory, file, DFS and size lists in that order. A null out prints nothing.
void inclExclObj::DispInclExclList(inclExclObj *object, const char *pattern, int withDetails,
                                   FILE *out) {
    if (out == nullptr)
        return;
    if (pattern != nullptr && pattern[0] != '\0') {
        uint32_t program[READ_PROGRAM_SIZE / 4];
        int used = 0;
        int rc = mxCompile(pattern, program, READ_PROGRAM_SIZE, &used, nullptr, MX_KIND_PLAIN);
        char text[TEXT_SIZE];
        if (rc == 0)
            rc = mxDisplayPattern(program, text, TEXT_SIZE);
        if (rc != 0) {
            uint16_t message = ZolRCMap::ccMap(rc);
            // A mapped message may name the object in up to three inserts.
            nlfprintf(out, message, "", "", "");
            GlobalRC::Instance()->set(message);
            return;
        }
        nlfprintf(out, MSG_PATTERN_READS, text);
        return;
    }
    if (object == nullptr)
        return;
    nlfprintf(out, MSG_HEADING_1);
    nlfprintf(out, MSG_HEADING_2);
    nlfprintf(out, MSG_HEADING_3);
    if (!listNodes(object, object->fsExList, "Filespace", MSG_NO_FS_EXCLUDES, out) ||
        !listNodes(object, object->dirExList, "Directory", MSG_NO_DIR_EXCLUDES, out))
        return;
    if (object->fileInExList == nullptr)
        nlfprintf(out, MSG_NO_STATEMENTS);
    else if (!listStatements(object, object->fileInExList, withDetails, out))
        return;
    if (object->dfsFileInExList == nullptr)
        nlfprintf(out, MSG_NO_DFS_STATEMENTS);
    else if (!listStatements(object, object->dfsFileInExList, withDetails, out))
        return;
    listStatements(object, object->sizeInExList, withDetails, out);
}

// ---- Statement lookup in an option-file line -----------------------------------------------

namespace {

bool containsNoCase(const char *text, const char *what) {
    size_t n = strlen(what);
    for (; *text != '\0'; text++)
        if (StrniCmp(text, what, static_cast<unsigned>(n)) == 0)
            return true;
    return n == 0;
}

} // namespace

// Decides how an option-file line relates to one statement. The first token is compared with the
// keyword, then the quoted token after it with the pattern as written, and last, for some
// patterns, in its compiled and displayed form. With family set, a line whose keyword fits but
// whose pattern differs gives IE_LINE_FAMILY instead of IE_LINE_OTHER.
int matchOptionValue(clientOptions * /*options*/, const char *line, const char *keyword,
                     const char *pattern, int family) {
    if (line == nullptr || keyword == nullptr || pattern == nullptr)
        return IE_LINE_OTHER;
    char copy[3586];
    snprintf(copy, sizeof copy, "%s", line);
    // snprintf cuts a long line silently, so the length of the original decides: 3585 bytes fit
    // with the terminator, 3586 do not.
    if (strlen(line) >= sizeof copy)
        return IE_LINE_OTHER; // longer than an option line can be
    char *cursor = copy;
    char token[MAX_QUOTED_TOKEN + 1];
    GetToken(&cursor, token, sizeof token);
    if (token[0] == '*')
        return IE_LINE_OTHER;

    // The keyword, or (family) the part from the third character on.
    const char *tok = token;
    const char *key = keyword;
    // IN and EX are both two letters, so dropping them lets an include and an exclude of one kind
    // meet: INCLUDE.FS and EXCLUDE.FS both leave CLUDE.FS. The length tests keep the +2 inside
    // both strings.
    if (family && strlen(token) > 2 && StrniCmp(token + 2, "CLUDE", 5) == 0 &&
        strlen(keyword) > 2) {
        tok = token + 2;
        key = keyword + 2;
    }
    if (StriCmp(tok, key) != 0) {
        // A directory statement must match its keyword exactly; this return keeps it from the
        // longer spellings tried below.
        if (containsNoCase(token, ".DIR"))
            return IE_LINE_OTHER;
        if (!containsNoCase(token, "CLUDE")) {
            // The token is looked up inside the word, so a shortened form such as SERV is
            // recognised. An empty token would be found as well and is ruled out first.
            if (token[0] != '\0' && containsNoCase("SERVERNAME", token))
                return IE_LINE_SERVERNAME;
            if (StrniCmp(token, "INCLEXCL", 8) == 0)
                return IE_LINE_FAMILY;
            return IE_LINE_OTHER;
        }
        // These spellings are accepted as the plain keyword: for EXCLUDE, a line with
        // EXCLUDE.Backup or exclude.file matches, since the comparison ignores case. In the family
        // form the tail is added to the shortened key, giving CLUDE.Backup.
        static const char *const tails[] = {".File", ".File.Backup", ".Backup"};
        bool same = false;
        for (const char *tail : tails) {
            char longer[MAX_QUOTED_TOKEN + 32];
            snprintf(longer, sizeof longer, "%s%s", key, tail);
            if (StriCmp(tok, longer) == 0) {
                same = true;
                break;
            }
        }
        if (!same)
            return IE_LINE_OTHER;
    }

    // The line's pattern.
    char linePattern[MAX_QUOTED_TOKEN + 1];
    if (GetQuotedToken(&cursor, linePattern) != 0)
        return IE_LINE_OTHER;
    size_t n = strlen(linePattern);
    while (n > 0 &&
           (linePattern[n - 1] == '"' || linePattern[n - 1] == ' ' || linePattern[n - 1] == '\t'))
        linePattern[--n] = '\0';
    const char *lp = linePattern[0] == '"' ? linePattern + 1 : linePattern;
    const char *sp = pattern;
    if (strstr("EXCLUDE.DIR \"", keyword) != nullptr && sp[0] == '*' &&
        (lp[0] == '*' || lp[0] == '?') && lp[1] == ':') {
        lp += 2;
        sp += 1;
    }
    if (StriCmp(lp, sp) == 0)
        return IE_LINE_IS_STATEMENT;
    if (family)
        return IE_LINE_FAMILY;
    // Only a pattern with ... or with both brackets goes on to be compiled; for others the plain
    // comparison above is final.
    if (strstr(lp, "...") == nullptr && (strchr(lp, '[') == nullptr || strchr(lp, ']') == nullptr))
        return IE_LINE_OTHER;
    // The three spare bytes round the buffer up to whole words: 7537 + 3 = 7540 bytes, or 1885
    // words of four bytes.
    uint32_t *program = static_cast<uint32_t *>(VUD_MALLOC(LOOKUP_PROGRAM_SIZE + 3));
    if (program == nullptr)
        return IE_LINE_OTHER;
    int used = 0;
    char text[TEXT_SIZE];
    int rc = mxCompile(lp, program, LOOKUP_PROGRAM_SIZE, &used, nullptr, MX_KIND_PLAIN);
    if (rc == 0)
        rc = mxDisplayPattern(program, text, TEXT_SIZE);
    VUD_FREE(program);
    return rc == 0 && StriCmp(text, sp) == 0 ? IE_LINE_IS_STATEMENT : IE_LINE_OTHER;
}

int matchOptionValue(clientOptions *options, const wchar_t *line, const wchar_t *keyword,
                     const wchar_t *pattern, int family) {
    if (line == nullptr || keyword == nullptr || pattern == nullptr)
        return IE_LINE_OTHER;
    // The same rules on the narrow form of the three texts.
    char l[4 * 3586];
    // Four bytes are reserved for each wide character. A line that fits here is still refused by
    // the narrow form when it is longer than 3585 bytes.
    char k[4 * (MAX_QUOTED_TOKEN + 1)];
    char p[4 * (MAX_QUOTED_TOKEN + 1)];
    if (ieToNarrow(line, l, sizeof l) < 0 || ieToNarrow(keyword, k, sizeof k) < 0 ||
        ieToNarrow(pattern, p, sizeof p) < 0)
        return IE_LINE_OTHER;
    return matchOptionValue(options, l, k, p, family);
}
