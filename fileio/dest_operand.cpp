// Restore destination operands.
#include "fileio/dest_operand.h"

#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

#include "fileio/back_operand.h"
#include "fileio/client_misc.h"
#include "fileio/file_spec.h"
#include "fileio/vol_spec.h"
#include "foundation/guarded_memory.h"
#include "foundation/path_utils.h"
#include "messages/messages.h"
#include "messages/trace.h"
#include "options/global_options.h"
#include "options/option_object.h"
#include "platform/file_subsystem.h"

static const char trSrcFile[] = __FILE_NAME__;

namespace {

constexpr unsigned kDestTooLongMsg = 14031;

void traceTooLong() {
    char *text = nullptr;
    nlMessage(&text, kDestTooLongMsg);
    TRACE(TR_GENERAL, "%s", text != nullptr ? text : "destination too long\n");
    if (text != nullptr)
        VUD_FREE(text);
}

// The program is a web or Java client: destinations stay as given.
bool keepsRelativeDestinations() {
    cliType_t type = ctCLBackup;
    if (optionsP == nullptr || optionsP->optGetClientType(&type) != 0)
        return false;
    return type == ctDIWebClien || type == ctDIJavaGUI;
}

struct DestParse {
    fileSpec_t *spec = nullptr;
    volSpec_t *vol = nullptr;
    bool ownPool = true; // a record in the caller's pool stays with that pool
    ~DestParse() {
        fmDeleteVolSpec(vol);
        if (spec != nullptr && ownPool)
            fmDeleteFileSpec(spec);
    }
};

fileSpec_t *parseDest(const fileSpec_t *source, const std::string &destination, size_t chars,
                      int pool) {
    DestParse p;
    p.ownPool = pool == -1;
    p.spec = pool == -1 ? fmNewFileSpec("", "", "") : fmMPNewFileSpec(pool, "", "", "", "");
    if (p.spec == nullptr)
        return nullptr;
    if (chars > DEST_OPERAND_MAX) {
        traceTooLong();
        return nullptr;
    }
    const char *text = destination.c_str();
    if (strncmp(text, "\\\\?\\Volume", 10) != 0) {
        int wild = TEST_WILDCARDSARELITERALS.set ? clmAnyInternalWildCards(text)
                                                 : clmAnyWildCards(text);
        if (wild) {
            TRACE(TR_GENERAL, "parseDestOperand(): wildcards in destination '%s'\n", text);
            return nullptr;
        }
    }
    p.vol = fmNewVolSpec(nullptr);
    if (p.vol == nullptr)
        return nullptr;
    fmSetVolNameSpace(p.vol, source->nameSpace);
    const char d = p.vol->dirDelimiter;

    std::string path = destination;
    std::string cwdText;
    char cwd[1026];
    const bool haveCwd = getcwd(cwd, sizeof cwd) != nullptr;
    if (haveCwd)
        cwdText = cwd;
    if (!keepsRelativeDestinations() && (path.empty() || path[0] != d)) {
        if (!haveCwd)
            return nullptr;
        path = cwdText + std::string(1, d) + path;
    }
    DoCanon(path.data(), d);
    path.resize(strlen(path.c_str()));

    std::string fsBuf(path.size() + PATH_MAX, '\0'), restBuf(path.size() + PATH_MAX, '\0');
    psParseLocalFS(path.c_str(), fsBuf.data(), restBuf.data(), p.vol, 0, nullptr, 0);
    std::string fileSpace = fsBuf.c_str();
    std::string rest = restBuf.c_str();

    if (operandTakeVolSpec(p.spec, p.vol) != 0)
        return nullptr;
    fmSetNameSpace(p.spec, source->nameSpace);
    fmSetServerNameSpace(p.spec, source->serverNameSpace);
    fmSetFSCaseSensitivity(p.spec, p.vol->bIsFSCaseSensitive);

    std::string hl, ll;
    if (!operandSplitRest(rest, p.spec->dirDelimiter, p.spec->escapeChar, OPERAND_MAX_LL, hl, ll))
        return nullptr;
    if (fileSpace.empty() && haveCwd) {
        // No file space holds the destination: that of the current directory.
        std::string cwdFs(cwdText.size() + PATH_MAX, '\0'), cwdRest(cwdText.size() + PATH_MAX, '\0');
        psParseLocalFS(cwdText.c_str(), cwdFs.data(), cwdRest.data(), nullptr, 0, nullptr, 0);
        if (fmSetFileSpace(p.spec, cwdFs.c_str()) != 0)
            return nullptr;
    }
    const char sd = p.spec->dirDelimiter;
    if (!hl.empty() && hl[0] != sd)
        hl.insert(0, 1, sd);
    if (!hl.empty() && hl.back() == sd)
        hl.pop_back();
    if (hl.size() >= DEST_HL_SIZE) {
        traceTooLong();
        return nullptr;
    }
    if (!hl.empty()) {
        pathParse_t state{};
        state.escape = p.spec->escapeChar;
        parsePath(&state, hl.c_str());
        for (char *token = parsePath(&state, nullptr); token != nullptr;
             token = parsePath(&state, nullptr))
            if (strlen(token) - 1 > DEST_COMPONENT_MAX) {
                traceTooLong();
                return nullptr;
            }
    }
    if (fmSetPathName(p.spec, hl.c_str()) != 0 || fmSetFileName(p.spec, ll.c_str()) != 0)
        return nullptr;
    p.spec->bRestoreToDest = 1;
    TRACE(TR_GENERAL, "ParseDestOperand fileSpec:\n fs '%s' hl '%s' ll '%s'\n", p.spec->fs,
          p.spec->hl, p.spec->ll);
    fileSpec_t *result = p.spec;
    p.spec = nullptr;
    return result;
}

} // namespace

fileSpec_t *parseDestOperand(const fileSpec_t *source, const wchar_t *destination, int pool) {
    if (source == nullptr || destination == nullptr || destination[0] == L'\0')
        return nullptr;
    size_t chars = wcslen(destination);
    mbstate_t state{};
    const wchar_t *from = destination;
    size_t bytes = wcsrtombs(nullptr, &from, 0, &state);
    if (bytes == static_cast<size_t>(-1))
        return nullptr;
    std::string narrow(bytes + 1, '\0');
    state = mbstate_t{};
    from = destination;
    wcsrtombs(narrow.data(), &from, bytes + 1, &state);
    narrow.resize(bytes);
    return parseDest(source, narrow, chars, pool);
}

fileSpec_t *parseDestOperand(const fileSpec_t *source, const char *destination, int pool) {
    if (source == nullptr || destination == nullptr || destination[0] == '\0')
        return nullptr;
    mbstate_t state{};
    const char *from = destination;
    size_t chars = mbsrtowcs(nullptr, &from, 0, &state);
    if (chars == static_cast<size_t>(-1))
        return nullptr;
    if (chars >= DEST_OPERAND_WIDE_SIZE) {
        traceTooLong();
        return nullptr;
    }
    std::vector<wchar_t> wide(chars + 1);
    state = mbstate_t{};
    from = destination;
    mbsrtowcs(wide.data(), &from, chars + 1, &state);
    return parseDestOperand(source, wide.data(), pool);
}
