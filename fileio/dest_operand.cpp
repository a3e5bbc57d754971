// Restore destination operands.
#include "fileio/dest_operand.h"

#include <climits>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <string>

#include "fileio/file_spec.h"
#include "fileio/vol_spec.h"
#include "platform/file_subsystem.h"

fileSpec_t *parseDestOperand(fileSpec_t *spec, const char *text) {
    if (spec == nullptr || text == nullptr)
        return nullptr;
    // The text must convert to wide characters, and fit.
    mbstate_t state{};
    const char *source = text;
    size_t wide = mbsrtowcs(nullptr, &source, 0, &state);
    if (wide == static_cast<size_t>(-1) || wide > DEST_OPERAND_MAX || strlen(text) >= PATH_MAX)
        return nullptr;

    char fileSpace[PATH_MAX] = {};
    char rest[PATH_MAX] = {};
    volSpec_t *vol = fmNewVolSpec(nullptr);
    if (vol == nullptr)
        return nullptr;
    psParseLocalFS(text, fileSpace, rest, vol, 0, nullptr, 0);
    fmDeleteVolSpec(vol);

    std::string remainder = rest;
    size_t slash = remainder.rfind('/');
    std::string path = slash == std::string::npos ? "" : remainder.substr(0, slash);
    std::string name = slash == std::string::npos ? remainder : remainder.substr(slash);
    if (fmSetFileSpace(spec, fileSpace) != 0 || fmSetPathName(spec, path.c_str()) != 0 ||
        fmSetFileName(spec, name.c_str()) != 0)
        return nullptr;
    return spec;
}
