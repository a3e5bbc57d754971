// Fully qualified local names.
#include "fileio/full_q_name.h"

#include <climits>
#include <cstring>
#include <string>

#include "fileio/file_spec.h"
#include "fileio/vol_spec.h"
#include "messages/trace.h"
#include "platform/file_subsystem.h"

// Turns an absolute local path into a new file specification. The platform lookup splits off the
// file space and fills a temporary volume specification, whose findings are then set in the
// result. That temporary object is deleted on each way out once it exists.
static const char trSrcFile[] = __FILE_NAME__;

fileSpec_t *parseFullQName(const char *name, char ***fsListSlot) {
    if (name == nullptr || name[0] != '/' || strlen(name) >= PATH_MAX) {
        TRACE(TR_GENERAL, "parseFullQName(): '%s' is no absolute name.\n", name ? name : "(null)");
        return nullptr;
    }
    // The lookup may expand cell prefixes: room for a whole path either way.
    std::string fileSpace(PATH_MAX + 1, '\0'), rest(PATH_MAX + 1, '\0');
    volSpec_t *vol = fmNewVolSpec(nullptr);
    if (vol == nullptr)
        return nullptr;
    psParseLocalFS(name, fileSpace.data(), rest.data(), vol, 0, fsListSlot, 1);
    // Cuts the padded buffers to their text; otherwise empty(), rfind() and size() would count the
    // zero padding.
    fileSpace.resize(strlen(fileSpace.c_str()));
    rest.resize(strlen(rest.c_str()));
    if (fileSpace.empty()) {
        fmDeleteVolSpec(vol);
        return nullptr;
    }
    // A rest without a slash goes whole into the low-level name: "b" becomes "/b" with an empty
    // high-level name.
    size_t cut = rest.rfind('/');
    if (cut == std::string::npos)
        cut = 0;
    std::string ll = rest.substr(cut);
    if (ll.empty() || ll[0] != '/')
        ll.insert(0, 1, '/');
    // The slash counts, so a component may have 511 bytes of its own.
    if (ll.size() > FULLQ_MAX_LL) {
        TRACE(TR_GENERAL, "parseFullQName(): last component of '%s' is too long.\n", name);
        fmDeleteVolSpec(vol);
        return nullptr;
    }
    fileSpec_t *spec = fmNewFileSpec(fileSpace.c_str(), rest.substr(0, cut).c_str(), ll.c_str());
    // What the platform found of the file system; delimiters and case
    // sensitivity keep their defaults.
    if (spec != nullptr &&
        (fmSetMacHfsFsName(spec, vol->macHfsFsName) != 0 || fmSetVolume(spec, vol->volumeName) != 0)) {
        // The caller gets a specification with its volume data set, or null.
        fmDeleteFileSpec(spec);
        spec = nullptr;
    }
    if (spec != nullptr) {
        fmSetDriveLetter(spec, vol->driveLetter);
        fmSetFsIsUncName(spec, vol->bFsIsUncName);
        fmSetFsIsLocal(spec, vol->bFsIsLocal);
        fmSetFsIsVMP(spec, vol->bFsIsVMP);
    }
    fmDeleteVolSpec(vol);
    if (spec != nullptr)
        TRACE(TR_GENERAL, "ParseBackOperand fileSpec:\n fs '%s' hl '%s' ll '%s'\n", spec->fs,
              spec->hl, spec->ll);
    return spec;
}
