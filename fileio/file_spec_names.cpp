// Reworking the name parts of a file specification: delimiters by naming
// type, the escape-aware delimiter test, leaf-first directory-services
// names, the alternate names, upper-casing, appending to a component, the
// UNC-style file space and the volume-name alias.
#include <cctype>
#include <climits>
#include <clocale>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fileio/file_spec.h"
#include "fileio/vol_spec.h"
#include "foundation/guarded_memory.h"
#include "foundation/memory_pools.h"
#include "options/option_manager.h"
#include "options/option_object.h"
#include "platform/file_subsystem.h"

namespace {

const char *orEmpty(const char *text) {
    return text != nullptr ? text : "";
}

// The cached full names are built from the parts, so each change to a part has to drop these
// flags, or a stale name would be used.
void clearAll(fileSpec_t *spec) {
    spec->bFullNameValid = spec->bFullPathValid = spec->bNtwFullNameValid = 0;
}

// Every counted delimiter position of text, in order.
const char *lastCounted(const char *text, char d, char e) {
    const char *last = nullptr;
    for (const char *p = text; *p != '\0'; ++p)
        if (fmIsDelimiterCheck(text, p, d, e))
            last = p;
    return last;
}

} // namespace

// ---- Delimiters ------------------------------------------------------------------------

int fmIsDelimiterCheck(const char *base, const char *p, char d, char e) {
    if (*p != d)
        return 0;
    // An escape counts only when a character stands before it: with '.' and '\', the dot of "a\.b"
    // is escaped, but that of "\.b" still counts, as p is base + 1 there. An e of 0 turns escaping
    // off. The tests against base also keep p[-1] and p[-2] inside the text.
    if (p == base || e == 0 || p[-1] != e || p == base + 1)
        return 1;
    return p[-2] == e ? 1 : 0; // the escape is itself escaped
}

int fmCountDelimiters(const char *text, char d, char e) {
    int count = 0;
    for (const char *p = text; p != nullptr && *p != '\0'; ++p)
        count += fmIsDelimiterCheck(text, p, d, e);
    return count;
}

// Delimiters are numbered from 1: in "/a/b" with '/', n = 2 gives the slash before b. An n of 0
// asks for the first d even if it is escaped, and an n beyond the count gives null. The result
// points into text.
char *fmDirectoryAtCount(char *text, int n, char d, char e) {
    if (text == nullptr)
        return nullptr;
    if (n == 0)
        return strchr(text, d);
    int count = 0;
    for (char *p = text; *p != '\0'; ++p)
        if (fmIsDelimiterCheck(text, p, d, e) && ++count == n)
            return p;
    return nullptr;
}

int fmConvertCharacter(char *buffer, unsigned length, char from, char to) {
    for (unsigned i = 0; buffer != nullptr && i < length; ++i)
        if (buffer[i] == from)
            buffer[i] = to;
    return 0;
}

int fmSetDelimiters(fileSpec_t *spec, int namingType) {
    if (spec->tsaType == FS_TSA_LOCAL)
        return 0;
    if (namingType == 1) {
        spec->dirDelimiter = ':';
        strcpy(spec->volDelimiter, "::");
        spec->bNdsNaming = 0;
    } else if (namingType == 8) {
        spec->dirDelimiter = '.';
        strcpy(spec->volDelimiter, ".");
        spec->bNdsNaming = 1;
        // Only this branch sets escapeChar; the others leave it as it was.
        spec->escapeChar = '\\';
    } else {
        spec->dirDelimiter = '/';
        strcpy(spec->volDelimiter, ":");
        spec->bNdsNaming = 0;
        if (spec->nameSpace == 1) {
            std::string hl = orEmpty(spec->hl), ll = orEmpty(spec->ll);
            // Drops a colon that stands before the leading separator: ":\file" becomes "\file" and
            // then "/file". Without this step the colon would turn into a second slash, "//file".
            if (ll.size() >= 2 && ll[0] == ':' && (ll[1] == '\\' || ll[1] == '/'))
                ll.erase(0, 1);
            for (std::string *s : {&hl, &ll})
                for (char &c : *s)
                    if (c == '\\' || c == ':')
                        c = '/';
            fmSetPathName(spec, hl.c_str());
            fmSetFileName(spec, ll.c_str());
        }
    }
    spec->dirDelimiterStr[0] = spec->dirDelimiter;
    spec->dirDelimiterStr[1] = '\0';
    clearAll(spec);
    return 0;
}

// ---- Leaf-first names --------------------------------------------------------------------

int fmNDSReverse(char *text) {
    if (text == nullptr)
        return 0;
    // Cuts components from the end of a copy and appends them, so ".a.b.c" gives ".c", ".b", ".a"
    // and thus ".c.b.a". Each delimiter travels with the component after it, so the length stays n
    // and the result fits back into text.
    size_t n = strlen(text);
    char *copy = static_cast<char *>(vudMalloc((unsigned)n + 1, __FILE_NAME__, __LINE__));
    if (copy == nullptr)
        return 102;
    memcpy(copy, text, n + 1);
    std::string result;
    result.reserve(n);
    for (size_t end = n; end > 0;) {
        // The last counted '.' before end starts the next component; a name
        // whose first component has no '.' gives that text as it is.
        size_t start = 0;
        for (size_t i = end; i-- > 0;)
            if (fmIsDelimiterCheck(copy, copy + i, '.', '\\')) {
                start = i;
                break;
            }
        result.append(copy + start, end - start);
        copy[start] = '\0';
        end = start;
    }
    // Copies n bytes without a terminator, because the one in text is still in place.
    memcpy(text, result.c_str(), n);
    vudFree(copy, __FILE_NAME__, __LINE__);
    return 0;
}

// Moves the last component of hl into ll, replacing what ll held: with '/' as delimiter, hl "/a/b"
// becomes hl "/a" and ll "/b". An hl that is empty or has no delimiter is left alone, with 0.
int fmMoveHLtoLL(fileSpec_t *spec) {
    std::string hl = orEmpty(spec->hl);
    if (hl.empty())
        return 0;
    const char d = spec->dirDelimiter, e = spec->escapeChar;
    // In name space 8 the leaf comes first, so the name is turned round, cut at its last delimiter
    // and the rest turned back: ".c.b.a" becomes ".a.b.c", giving ll ".c" and hl ".b.a".
    if (spec->nameSpace == 8) {
        std::string work = hl;
        if (fmNDSReverse(work.data()) != 0)
            return 102;
        const char *cut = lastCounted(work.c_str(), d, e);
        // Reached when no delimiter counts because of escapes; the first raw one then serves as
        // the cut.
        if (cut == nullptr)
            cut = strchr(work.c_str(), d);
        if (cut == nullptr)
            return 0;
        size_t at = (size_t)(cut - work.c_str());
        std::string ll = work.substr(at), rest = work.substr(0, at);
        if (fmNDSReverse(rest.data()) != 0)
            return 102;
        int rc = fmSetFileName(spec, ll.c_str());
        return rc != 0 ? rc : fmSetPathName(spec, rest.c_str());
    }
    const char *cut = lastCounted(hl.c_str(), d, e);
    if (cut == nullptr)
        cut = strchr(hl.c_str(), d);
    if (cut == nullptr)
        return 0;
    size_t at = (size_t)(cut - hl.c_str());
    int rc = fmSetFileName(spec, hl.substr(at).c_str());
    return rc != 0 ? rc : fmSetPathName(spec, hl.substr(0, at).c_str());
}

// Exchanges pointers without copying text, so a second call restores the first state.
int fmSwapAltName(fileSpec_t *spec) {
    char *hl = spec->hl, *ll = spec->ll;
    spec->hl = spec->altPathName;
    spec->ll = spec->altFileName;
    spec->altPathName = hl;
    spec->altFileName = ll;
    clearAll(spec);
    return 0;
}

int fmUpperCaseFullName(fileSpec_t *spec) {
    for (char *name : {spec->hl, spec->ll}) {
        if (name == nullptr)
            continue;
        for (char *p = name; *p != '\0';) {
            // mblen follows the current locale. A result of -1 falls through to the single-byte
            // path, so the loop moves on by one byte even at an invalid sequence.
            int len = mblen(p, MB_CUR_MAX);
            if (len > 1) {
                p += len; // a character of several bytes stays as it is
                continue;
            }
            unsigned char c = (unsigned char)*p;
            int up = toupper(c);
            // Changed only if lower-casing brings the same byte back, which keeps characters
            // without a one-to-one pair as they are.
            if (up != c && tolower(up) == c)
                *p = (char)up;
            ++p;
        }
    }
    return 0;
}

// ---- Appending to a component --------------------------------------------------------------

namespace {

// Stores a pool copy of value in the field. If the copy fails, 102 comes back with the field and
// the flags untouched. all is true for parts that also belong to the full path; ll and its
// alternate pass false.
int append(int pool, fileSpec_t *spec, char **field, const std::string &value, bool all) {
    char *copy = mpStrDup(pool, value.c_str());
    if (copy == nullptr)
        return 102;
    *field = copy;
    spec->bFullNameValid = spec->bNtwFullNameValid = 0;
    if (all)
        spec->bFullPathValid = 0;
    return 0;
}

} // namespace

int fmConCat(fileSpec_t *spec, const char *text, int component) {
    const std::string t = orEmpty(text);
    int pool = spec->memPool;
    switch (component) {
    case FM_COMP_ALT_HL:
        return append(pool, spec, &spec->altPathName, orEmpty(spec->altPathName) + t, true);
    case FM_COMP_ALT_LL:
        return append(pool, spec, &spec->altFileName, orEmpty(spec->altFileName) + t, false);
    case FM_COMP_SERVER_FS:
        // Puts the server in front of fs and ignores text: the result is delimiter, server name,
        // server delimiter, old fs. A second call would add the prefix again.
        return append(pool, spec, &spec->fs,
                      std::string(spec->dirDelimiterStr) + orEmpty(spec->serverName) +
                          spec->srvDelimiterStr + orEmpty(spec->fs),
                      true);
    default:
        return fmMPConCat(pool, spec, text, component);
    }
}

int fmMPConCat(int pool, fileSpec_t *spec, const char *text, int component) {
    const std::string t = orEmpty(text);
    switch (component) {
    case FM_COMP_FS:
        return append(pool, spec, &spec->fs, orEmpty(spec->fs) + t, true);
    case FM_COMP_HL:
        return append(pool, spec, &spec->hl, orEmpty(spec->hl) + t, true);
    case FM_COMP_LL:
        return append(pool, spec, &spec->ll, orEmpty(spec->ll) + t, false);
    default:
        // An unknown component changes no part, yet the cached full names are dropped and 0 is
        // returned.
        spec->bFullNameValid = spec->bNtwFullNameValid = 0;
        return 0;
    }
}

// ---- UNC-style file spaces and the volume alias ----------------------------------------------

int fmParseUncName(fileSpec_t *spec, int parseArg) {
    // Runs only while fs is still unsplit: a volume already set, an alias in use, a system object
    // or an empty fs ends it with 0. Further calls therefore do nothing once a volume is set.
    if (spec->bIsSystemObject == 1 || spec->bUseVolAlias == 1 ||
        orEmpty(spec->volume)[0] != '\0' || orEmpty(spec->fs)[0] == '\0')
        return 0;
    volSpec_t *vol = fmNewVolSpec(nullptr);
    if (vol == nullptr)
        return 102;
    // The parser may write a whole resolved path into either buffer.
    std::string fsName(PATH_MAX + 1, '\0'), rest(PATH_MAX + 1, '\0');
    psParseLocalFS(spec->fs, fsName.data(), rest.data(), vol, parseArg, nullptr, 0);
    int rc = 0;
    if (vol->volumeName != nullptr && vol->volumeName[0] != '\0') {
        clientOptions *opts = optGetThreadOptionP();
        if (opts == nullptr || opts->asnodename[0] == '\0')
            rc = fmSetFileSpace(spec, fsName.c_str());
        if (rc == 0)
            rc = fmSetNTWServer(spec, vol->ntwServer);
        if (rc == 0)
            rc = fmSetVolume(spec, vol->volumeName);
        fmSetDriveLetter(spec, vol->driveLetter);
        fmSetFsIsUncName(spec, vol->bFsIsUncName);
        fmSetFsIsLocal(spec, vol->bFsIsLocal);
        fmSetFsIsVMP(spec, vol->bFsIsVMP);
        fmSetMntPntFlag(spec, vol->bMntPnt);
        fmSetAfsDfsFS(spec, vol->afsDfsFS);
    }
    fmDeleteVolSpec(vol);
    return rc;
}

// Toggles between the real file space and its alias. Going to the alias, fs, volume and drive
// letter are kept in the actual fields; coming back, fs is restored from there and parsed again to
// recover the volume.
int fmUseVolNameAlias(fileSpec_t *spec) {
    if (spec == nullptr)
        return 109;
    int rc = 0;
    if (spec->bUseVolAlias != 1) {
        fmParseUncName(spec, 0);
        rc = fmSetActualVolName(spec, spec->fs);
        if (rc == 0)
            rc = fmSetActualVolume(spec, spec->volume);
        if (rc != 0)
            return rc;
        fmSetActualDriveLetter(spec, spec->driveLetter);
        if ((rc = fmSetFileSpace(spec, spec->volNameAlias)) != 0)
            return rc;
        fmSetVolume(spec, "");
        spec->driveLetter = 0;
        spec->bUseVolAlias = 1;
    } else {
        if ((rc = fmSetFileSpace(spec, spec->actualVolName)) != 0)
            return rc;
        fmSetVolume(spec, "");
        spec->driveLetter = spec->actualDriveLetter;
        spec->actualVolName = spec->actualVolume = nullptr;
        spec->actualDriveLetter = 0;
        // Both the emptied volume and the cleared flag are needed before the parse, which returns
        // at once while a volume or the alias is set.
        spec->bUseVolAlias = 0;
        fmParseUncName(spec, 0);
    }
    clearAll(spec);
    return 0;
}

int fmSetSpecUseVolAlias(fileSpec_t *spec, int value) {
    if (spec == nullptr)
        return 109;
    // Switched only when the state changes: switching twice would leave the
    // alias in fs with the flag saying otherwise.
    int rc = (spec->bUseVolAlias == 1) != (value == 1) ? fmUseVolNameAlias(spec) : 0;
    spec->bUseVolAlias = value;
    clearAll(spec);
    return rc;
}
