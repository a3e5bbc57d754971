// Operands named against the server.
#include "fileio/rest_operand.h"

#include <cstring>
#include <string>
#include <vector>

#include "fileio/back_operand.h"
#include "fileio/client_misc.h"
#include "fileio/corr_table.h"
#include "fileio/file_spec.h"
#include "fileio/vol_spec.h"
#include "foundation/path_utils.h"
#include "foundation/strings.h"
#include "messages/trace.h"
#include "platform/automount.h"

#include <unistd.h>

// Turns operand text into file specifications. One parser works on the text alone and puts the
// result in the fixed domain file space; the other also consults the server's file spaces through
// a correlation table. The second builds a full path, has it divided into file space and rest,
// looks up the file space in the table, then splits the rest into hl and ll. Both return null on
// failure, and on success the caller receives the specification.
static const char trSrcFile[] = __FILE_NAME__;

fileSpec_t *parseDomOperand(const char *operand) {
    TRACE(TR_ENTER, "%s(): enter with operand '%s'\n", "parseDomOperand",
          operand ? operand : "(null)");
    if (operand == nullptr || operand[0] == '\0')
        return nullptr;
    std::string text = operand;
    size_t cut = text.rfind('/');
    if (cut == std::string::npos)
        cut = 0;
    std::string hl = text.substr(0, cut);
    std::string ll = text.substr(cut);
    if (ll.empty() || ll[0] != '/')
        ll.insert(0, 1, '/');
    // Checked after the slash is added, so that character counts towards the limit.
    if (ll.size() > OPERAND_MAX_LL)
        return nullptr;
    if (ll == "/")
        ll = "/*";
    fileSpec_t *spec = fmNewFileSpec(DOM_FILE_SPACE, hl.c_str(), ll.c_str());
    if (spec == nullptr)
        return nullptr;
    fmSetTsaType(spec, FS_TSA_LOCAL);
    fmSetNameSpace(spec, 0);
    if (fmSetNTWServer(spec, "") != 0 || fmSetNTWAgent(spec, "") != 0 ||
        fmSetVolume(spec, "") != 0) {
        fmDeleteFileSpec(spec);
        return nullptr;
    }
    fmSetConnection(spec, nullptr);
    fmSetFSCaseSensitivity(spec, fmIsCaseSensitive(spec));
    fmSetDriveLetter(spec, 0);
    fmSetFsIsUncName(spec, 0);
    fmSetFsIsLocal(spec, 0);
    fmSetFsIsVMP(spec, 0);
    TRACE(TR_GENERAL, "ParseDomOperand fileSpec:\n fs '%s' hl '%s' ll '%s'\n", spec->fs, spec->hl,
          spec->ll);
    return spec;
}

namespace {

// Cleans up on every early return. The volume specification is always freed here, but the file
// specification only when it did not come from a caller's pool.
struct RestParse {
    fileSpec_t *spec = nullptr;
    volSpec_t *vol = nullptr;
    bool ownPool = true;
    ~RestParse() {
        fmDeleteVolSpec(vol);
        if (spec != nullptr && ownPool)
            fmDeleteFileSpec(spec);
    }
};

constexpr const char kSystemStateMark[] = "\\SystemState\\NULL\\";

} // namespace

// Pool -1 allocates the specification on its own; any other value takes it from that pool. rc is
// written only when loading the table fails, so a caller must set it beforehand to tell that
// failure from the other null returns.
fileSpec_t *parseRestOperand(const char *operand, const char *node, char *fsNameOut,
                             corrSTable_t *table, Sess_o *session, int pool, int loadMode, int *rc) {
    TRACE(TR_ENTER, "%s(): enter with operand '%s'\n", "parseRestOperand",
          operand ? operand : "(null)");
    if (operand == nullptr || table == nullptr || fsNameOut == nullptr)
        return nullptr;
    RestParse p;
    p.ownPool = pool == -1;
    p.spec = pool == -1 ? fmNewFileSpec("", "", "") : fmMPNewFileSpec(pool, "", "", "", "");
    p.vol = fmNewVolSpec(nullptr);
    if (p.spec == nullptr || p.vol == nullptr)
        return nullptr;
    char cwd[1026];
    if (getcwd(cwd, sizeof cwd) == nullptr)
        return nullptr;

    std::string path;
    if (StrniCmp(operand, "SYSTEMO", 7) == 0) {
        path = "SYSTEM OBJECT";
        p.spec->bIsSystemObject = 1;
    } else if (StrniCmp(operand, "SYSTEMST", 8) == 0) {
        // path stays empty here, so the server parse is skipped and file space, hl and ll all end
        // up empty.
        p.spec->bIsSystemObject = 1;
    } else if (operand[0] == '/' || operand[0] == '{') {
        path = operand;
    } else {
        // A relative name is taken from the working directory: "b" in "/home/a" becomes
        // "/home/a/b".
        path = std::string(cwd) + "/" + operand;
    }
    const bool systemState = path.find(kSystemStateMark) != std::string::npos;
    if (!systemState && !path.empty()) {
        DoCanon(path.data(), p.vol->dirDelimiter);
        // DoCanon edits the characters in place, so the string's length has to be brought back to
        // the terminator.
        path.resize(strlen(path.c_str()));
    }

    // The file space and the rest, by the server's file spaces.
    std::vector<char> work(path.begin(), path.end());
    work.push_back('\0');
    // The buffers start zero-filled, so they read as empty strings when no parse runs.
    std::vector<char> fsBuf(path.size() + 2), fsBuf2(path.size() + 2), restBuf(path.size() + 2);
    char *nodeText = const_cast<char *>(node != nullptr ? node : "");
    if (!path.empty() &&
        psParseServerFS(p.vol, session, table, nodeText, work.data(), fsBuf.data(), fsBuf2.data(),
                        restBuf.data(), loadMode == 1 && path[0] != '{' ? 1 : 0) != 0)
        return nullptr;
    if (p.vol->nameSpace == 8 || (p.vol->tsaType == 0 && p.vol->nameSpace != 0)) {
        // The parse gets a writable buffer, so a second pass starts from a fresh copy of path. Its
        // mode drops to 0 once the table has entries.
        work.assign(path.begin(), path.end());
        work.push_back('\0');
        int mode = table->ctGetNumEntries(table) > 0 ? 0 : loadMode;
        if (psParseServerFS(p.vol, session, table, nodeText, work.data(), fsBuf.data(),
                            fsBuf2.data(), restBuf.data(), mode == 1 ? 1 : 0) != 0)
            return nullptr;
    }
    const std::string fileSpace = fsBuf.data();
    std::string rest = restBuf.data();
    // No size is passed for fsNameOut, so the caller must provide room for the whole name and its
    // terminator. It is filled even if a later step returns null.
    strcpy(fsNameOut, fileSpace.c_str());

    if (operandTakeVolSpec(p.spec, p.vol) != 0 || fmSetFileSpace(p.spec, fileSpace.c_str()) != 0)
        return nullptr;
    fmSetFSCaseSensitivity(p.spec, p.vol->tsaType != 0 ? p.vol->bIsFSCaseSensitive
                                                       : fmIsCaseSensitive(p.spec));
    fmSetServerNameSpace(p.spec, p.vol->serverNameSpace);
    fmSetLongNameInfo(p.spec, p.vol->longNameInfo);

    uint32_t fsID = 0;
    uint8_t csType = 0;
    std::string hl, ll;
    if (!rest.empty()) {
        // An already filled table is used as it is; an empty one is loaded only in load mode 1.
        if (table->ctGetNumEntries(table) == 0 && loadMode == 1) {
            int lrc = table->ctGetTable(table, session);
            if (lrc != 0) {
                if (rc != nullptr)
                    *rc = lrc;
                return nullptr;
            }
        }
        // A file space not in the table is no error: fsID and csType stay 0. A found entry's case
        // sensitivity replaces the one set earlier.
        if (_CorrSInfo *entry = table->ctFindItem(table, 0, fileSpace.c_str())) {
            fsID = table->ctGetfsID(table, entry);
            csType = table->ctGetFsCsType(table, entry);
            fmSetFSCaseSensitivity(p.spec, table->ctGetBIsFSCaseSensitive(table, entry));
        }
        if (clmAnyWildCards(fileSpace.c_str()))
            return nullptr;
        const char d = p.spec->dirDelimiter;
        if (rest[0] != d) {
            if (rest.size() + 1 > REST_OPERAND_MAX_REST)
                return nullptr;
            rest.insert(0, 1, d);
        }
        if (!operandSplitRest(rest, d, p.spec->escapeChar, OPERAND_MAX_LL, hl, ll))
            return nullptr;
        if (!hl.empty() && hl.back() == d)
            hl.pop_back();
        if (ll.size() == 1 && ll[0] == d)
            ll = std::string(1, d) + "*";
        // Moves the whole name into hl, closed by a bar, and leaves ll as a wildcard: rest "\\a\b"
        // with ll "\b" gives hl "\\a\b|". A rest that already contains a bar keeps its split.
        if (systemState && rest.find('|') == std::string::npos && rest.compare(0, 2, "\\\\") == 0 &&
            ll != "/*") {
            hl = rest.substr(0, rest.size() - ll.size()) + ll + "|";
            ll = "/*";
        }
    }
    fmSetfsID(p.spec, rest.empty() ? 0 : fsID);
    fmSetFsCsType(p.spec, csType);
    if (fmSetPathName(p.spec, hl.c_str()) != 0 || fmSetFileName(p.spec, ll.c_str()) != 0)
        return nullptr;
    TRACE(TR_GENERAL, "parseRestOperand fileSpec:\n fs '%s' hl '%s' ll '%s'\n", p.spec->fs,
          p.spec->hl, p.spec->ll);
    fileSpec_t *result = p.spec;
    // Clearing the member keeps the destructor from freeing the specification being returned.
    p.spec = nullptr;
    return result;
}

fileSpec_t *parseRestOperand(const char *operand, const char *node, char *fsNameOut,
                             corrSTable_t *table, Sess_o *session) {
    return parseRestOperand(operand, node, fsNameOut, table, session, -1, 1, nullptr);
}
