// Backup operands and the pieces the operand parsers share.
#include "fileio/back_operand.h"

#include <cerrno>
#include <cstring>
#include <unistd.h>

#include "fileio/client_misc.h"
#include "fileio/file_spec.h"
#include "fileio/vol_spec.h"
#include "foundation/guarded_memory.h"
#include "foundation/path_utils.h"
#include "messages/trace.h"
#include "platform/file_subsystem.h"
#include "platform/mount_table.h"

// Turns the text of a backup operand into a fileSpec_t. parseBackOperand makes the path absolute,
// separates the file space from the rest, copies the volume's properties with operandTakeVolSpec
// and then lets operandSplitRest divide the rest into hl and ll. The copy has to come before the
// split because it sets the delimiters the split uses. parsePath and getParsingSpace stand apart:
// one hands out a path piece by piece, the other grows an array of pointers.
static const char trSrcFile[] = __FILE_NAME__;

// Splits at the last delimiter that fmIsDelimiterCheck accepts: "/a/b.txt" gives hl "/a" and ll
// "/b.txt". ll always starts with the delimiter, so "b" gives an empty hl and "/b", and an empty
// rest gives "/".
bool operandSplitRest(const std::string &rest, char d, char e, size_t maxLL, std::string &hl,
                      std::string &ll) {
    size_t pos = std::string::npos;
    const char *base = rest.c_str();
    for (size_t i = rest.size(); i-- > 0;)
        if (fmIsDelimiterCheck(base, base + i, d, e)) {
            pos = i;
            break;
        }
    // When no position passes the check, the first plain occurrence of the delimiter is taken, and
    // failing that the whole text becomes ll.
    if (pos == std::string::npos)
        pos = rest.find(d);
    if (pos == std::string::npos)
        pos = 0;
    ll = rest.substr(pos);
    if (pos >= rest.size() || rest[pos] != d)
        ll.insert(0, 1, d);
    hl = rest.substr(0, pos);
    // The limit includes the leading delimiter. Both outputs are filled even when the answer is
    // false.
    return ll.size() <= maxLL;
}

// Copies the volume's properties into the spec and derives the delimiters from its name space. A
// failed setter ends the copy with 102, leaving the spec partly filled.
int operandTakeVolSpec(fileSpec_t *spec, const volSpec_t *vol) {
    if (fmSetNTWServer(spec, vol->ntwServer) != 0 || fmSetNTWAgent(spec, vol->ntwAgent) != 0)
        return 102;
    fmSetTsaType(spec, vol->tsaType);
    fmSetNameSpace(spec, vol->nameSpace);
    fmSetDelimiters(spec, static_cast<int>(vol->nameSpace));
    if (fmSetVolume(spec, vol->volumeName) != 0 || fmSetFileSpace(spec, vol->fs) != 0 ||
        fmSetMacHfsFsName(spec, vol->macHfsFsName) != 0)
        return 102;
    fmSetConnection(spec, vol->connection);
    fmSetBIsMacHfsFS(spec, vol->bIsMacHfsFS);
    fmSetDriveLetter(spec, vol->driveLetter);
    fmSetFsIsUncName(spec, vol->bFsIsUncName);
    fmSetFsIsLocal(spec, vol->bFsIsLocal);
    fmSetFsIsVMP(spec, vol->bFsIsVMP);
    if (vol->tsaType == FS_TSA_BINDERY)
        return fmSetFileName(spec, "/BINDERY");
    if (vol->tsaType == FS_TSA_SERVER_INFO)
        return fmSetFileName(spec, "/Server Specific Info");
    return 0;
}

namespace {

// The errno of a failed getcwd as a return code.
int cwdErrorRc(int error) {
    switch (error) {
    case ENOMEM: return 102;
    case EACCES: return OPERAND_RC_CWD_ACCESS;
    case EINVAL: return 109;
    case ERANGE: return OPERAND_RC_PATH_TOO_LONG;
    default: return OPERAND_RC_CWD_OTHER;
    }
}

// Owns both objects, so every early return of parseBackOperand frees them. release() hands the
// spec to the caller, while the volume is still freed.
struct BackParse {
    fileSpec_t *spec = nullptr;
    volSpec_t *vol = nullptr;
    ~BackParse() {
        fmDeleteVolSpec(vol);
        if (spec != nullptr)
            fmDeleteFileSpec(spec);
    }
    fileSpec_t *release() {
        fileSpec_t *s = spec;
        spec = nullptr;
        return s;
    }
};

} // namespace

// The caller owns the returned spec. A null result comes with a nonzero *rc, but a spec can also
// come with OPERAND_RC_FS_QUERY, so both have to be looked at. rc itself may be null.
fileSpec_t *parseBackOperand(const char *operand, int *rc, int parseLite, int keptFsList) {
    int dummy;
    if (rc == nullptr)
        rc = &dummy;
    TRACE(TR_ENTER, "%s(): enter with operand '%s'; bParseLite = '%s'\n", "parseBackOperand",
          operand ? operand : "(null)", parseLite ? "YES" : "NO");
    if (operand == nullptr || *operand == '\0') {
        *rc = 109;
        return nullptr;
    }
    BackParse p;
    p.spec = fmNewFileSpec("", "", "");
    p.vol = fmNewVolSpec(nullptr);
    if (p.spec == nullptr || p.vol == nullptr) {
        *rc = 102;
        return nullptr;
    }

    // The composed path; the caller's operand is never written.
    std::string path;
    if (operand[0] == '/' || operand[0] == '{') {
        path = operand;
    } else {
        // Only a relative operand needs the current directory.
        char cwd[1026];
        if (getcwd(cwd, sizeof cwd) == nullptr) {
            *rc = cwdErrorRc(errno);
            return nullptr;
        }
        // In the directory "/home/u" the operand "docs" becomes "/home/u/docs".
        path = std::string(cwd) + "/" + operand;
        if (path.size() > BACK_OPERAND_PATH_SIZE - 1) {
            *rc = OPERAND_RC_PATH_TOO_LONG;
            return nullptr;
        }
    }
    // A generous bound before the path is made canonical, which may shorten it. The real limit is
    // applied to the result below.
    if (path.size() >= 8 * BACK_OPERAND_PATH_SIZE) {
        *rc = OPERAND_RC_PATH_TOO_LONG;
        return nullptr;
    }
    // A braced operand starts with a file-space name and not with a path, so it is left as typed.
    if (path[0] != '{') {
        DoCanon(path.data(), '/');
        // DoCanon edits the characters in place, so the string's length has to be brought in line
        // with the new terminator.
        path.resize(strlen(path.c_str()));
    }
    if (path.size() >= BACK_OPERAND_PATH_SIZE) {
        *rc = OPERAND_RC_PATH_TOO_LONG;
        return nullptr;
    }

    std::string fileSpace, rest;
    if (parseLite) {
        TRACE(TR_GENERAL, "ParseDestOperand access was %s\n", path.c_str());
        fileSpace = path;
        fmSetVolFileSpace(p.vol, fileSpace.c_str());
        TRACE(TR_GENERAL, "ParseDestOperand access is now %s\n", fileSpace.c_str());
    } else if (path[0] == '{') {
        // "{name}rest": the braces name the file space.
        size_t close = path.find('}');
        // "{fs}/a/b" gives the file space "fs" and the rest "/a/b". Without a closing brace
        // everything after the opening one is the name and the rest is empty.
        fileSpace = path.substr(1, close == std::string::npos ? std::string::npos : close - 1);
        rest = close == std::string::npos ? "" : path.substr(close + 1);
        fmSetVolFileSpace(p.vol, fileSpace.c_str());
    } else {
        // Either part may be as long as the path, so each buffer has that size plus a terminator.
        // The copies through c_str() below drop the unused tail.
        std::string fsBuf(path.size() + 1, '\0'), restBuf(path.size() + 1, '\0');
        psParseLocalFS(path.c_str(), fsBuf.data(), restBuf.data(), p.vol, 0, nullptr,
                       keptFsList ? 1 : 0);
        fileSpace = fsBuf.c_str();
        rest = restBuf.c_str();
    }
    if (rest.size() >= BACK_OPERAND_PATH_SIZE) {
        *rc = OPERAND_RC_PATH_TOO_LONG;
        return nullptr;
    }

    if (operandTakeVolSpec(p.spec, p.vol) != 0) {
        *rc = 102;
        return nullptr;
    }
    fmSetFSCaseSensitivity(p.spec, p.vol->bIsFSCaseSensitive);

    std::string hl, ll;
    if (!operandSplitRest(rest, p.spec->dirDelimiter, p.spec->escapeChar, BACK_OPERAND_MAX_LL, hl,
                          ll)) {
        *rc = OPERAND_RC_NAME_TOO_LONG;
        return nullptr;
    }
    const char *fsName = fileSpace.c_str();
    // The "?" of this prefix is not part of the name and must not reach the wildcard test.
    if (strncmp(fsName, "\\\\?\\", 4) == 0)
        fsName += 4;
    if (clmAnyWildCards(fsName)) {
        *rc = OPERAND_RC_WILDCARD_FS;
        return nullptr;
    }
    const char d = p.spec->dirDelimiter;
    // hl is either empty or starts with the delimiter and does not end with one. A lone delimiter
    // becomes empty.
    if (!hl.empty() && hl[0] != d)
        hl.insert(0, 1, d);
    if (!hl.empty() && hl.back() == d)
        hl.pop_back();
    if (ll.size() == 1 && ll[0] == d)
        ll = std::string(1, d) + "*";
    if (fmSetPathName(p.spec, hl.c_str()) != 0 || fmSetFileName(p.spec, ll.c_str()) != 0) {
        *rc = 102;
        return nullptr;
    }

    *rc = 0;
    if (parseLite) {
        fmSetFsBasicType(p.spec, 0xFFFF);
    } else {
        fioStatFSInfo info{};
        // The spec must be complete by now because the query works on it. A failure leaves the
        // type at 0xFFFF and keeps the spec, and only OPERAND_RC_FS_QUERY is passed on to the
        // caller.
        int qrc = fioStatFS(p.spec, &info);
        if (qrc == 0) {
            fmSetFsBasicType(p.spec, info.fsTypeCode);
        } else {
            fmSetFsBasicType(p.spec, 0xFFFF);
            TRACE(TR_GENERAL, "parseBackOperand(): type of the file system(%s) is unknown!\n",
                  p.spec->fs);
            if (qrc == OPERAND_RC_FS_QUERY)
                *rc = OPERAND_RC_FS_QUERY;
        }
    }
    TRACE(TR_GENERAL, "ParseBackOperand fileSpec:\n fs '%s' hl '%s' ll '%s'\n", p.spec->fs,
          p.spec->hl, p.spec->ll);
    return p.release();
}

// ---------------------------------------------------------------------------
// Path tokenizer

char *parsePath(pathParse_t *state, const char *path) {
    if (state == nullptr)
        return nullptr;
    // A call with a path just loads it and returns null; calls with a null path then fetch the
    // pieces. "/a/b" yields "/a", "/b" and then null. The first character of the path becomes the
    // delimiter.
    if (path != nullptr) {
        TRACE(TR_DIRDETAIL, "parsePath: path: '%s'\n", path);
        size_t n = strlen(path);
        // A path longer than the array is cut to fit.
        if (n >= sizeof state->path)
            n = sizeof state->path - 1;
        memcpy(state->path, path, n);
        state->path[n] = '\0';
        state->pos = n > 0 ? 1 : 0;
        state->delimiter = n > 0 ? path[0] : '\0';
        state->token[0] = '\0';
        return nullptr;
    }
    const char *text = state->path;
    size_t length = strlen(text);
    if (state->delimiter == '\0' || state->pos >= length)
        return nullptr;
    size_t out = 0;
    // Each piece starts with the delimiter. It is built in the state, so the next call overwrites
    // it.
    state->token[out++] = state->delimiter;
    size_t i = state->pos;
    mbstate_t mb{};
    while (i < length) {
        char c = text[i];
        // A delimiter right after the escape character belongs to the piece. The escape is not set
        // in this function, so the caller has to fill it in.
        if (c == state->delimiter && !(state->escape != 0 && i > 0 && text[i - 1] == state->escape))
            break;
        // A multibyte character travels whole.
        size_t k = mbrlen(text + i, length - i, &mb);
        // A byte that is invalid or starts an incomplete character is copied alone, and the
        // conversion state is reset because it is unusable after such an error.
        if (k == 0 || k == static_cast<size_t>(-1) || k == static_cast<size_t>(-2)) {
            k = 1;
            mb = mbstate_t{};
        }
        if (out + k >= sizeof state->token)
            break;
        memcpy(state->token + out, text + i, k);
        out += k;
        i += k;
    }
    state->token[out] = '\0';
    // Steps over the delimiter that ended the piece. At the end of the text the position goes past
    // the length, so the next call returns null.
    state->pos = i < length ? static_cast<unsigned>(i + 1) : static_cast<unsigned>(length + 1);
    TRACE(TR_DIRDETAIL, "parsePath: Returning '%s'\n", state->token);
    return state->token;
}

// Makes room for at least one more entry and is to be called before each append; the caller raises
// *count itself. With 20 of 20 slots used the array grows to 40.
int getParsingSpace(char ***array, unsigned *count, unsigned *capacity) {
    constexpr unsigned kStep = 20;
    if (array == nullptr || count == nullptr || capacity == nullptr)
        return 109;
    if (*array == nullptr) {
        *array = static_cast<char **>(VUD_CALLOC(kStep, sizeof(char *)));
        if (*array == nullptr) {
            *count = 0;
            return 102;
        }
        *capacity = kStep;
        return 0;
    }
    if (*count < *capacity)
        return 0;
    char **grown =
        static_cast<char **>(VUD_REALLOC(*array, (*capacity + kStep) * sizeof(char *)));
    if (grown == nullptr) {
        // A failed realloc leaves the old block allocated, so it is freed here, and the caller is
        // left with a null array and a count of 0.
        VUD_FREE(*array);
        *array = nullptr;
        *count = 0;
        return 102;
    }
    // realloc does not clear what it adds, so the new slots are set to null to match those from
    // the first allocation.
    for (unsigned i = *capacity; i < *capacity + kStep; ++i)
        grown[i] = nullptr;
    *array = grown;
    *capacity += kStep;
    return 0;
}

int isOtherType(int type) {
    return type == 3 || type == 4 || type == 5 ? 1 : 0;
}
