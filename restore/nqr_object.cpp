// Destinations of the objects of a no-query restore stream.
#include "restore/nqr_object.h"

#include <cstring>
#include <string>

#include "fileio/file_spec.h"
#include "messages/trace.h"
#include "restore/rest_links.h"
#include "restore/restore_obj.h"
#include "restore/restore_spec.h"

static const char trSrcFile[] = __FILE_NAME__;

namespace {

// The part of the object's high-level name kept below the destination.
std::string keptPath(uint32_t preservePath, const std::string &objHl, const std::string &srcHl) {
    switch (preservePath) {
    case PRESERVE_COMPLETE:
        return objHl;
    case PRESERVE_PARTIAL: {
        // Keep the last directory of the source path and what lies below it.
        size_t cut = srcHl.rfind('/');
        std::string prefix = cut == std::string::npos ? std::string() : srcHl.substr(0, cut);
        if (!prefix.empty() && objHl.compare(0, prefix.size(), prefix) == 0)
            return objHl.substr(prefix.size());
        return objHl;
    }
    case PRESERVE_NOBASE:
        if (objHl.size() >= srcHl.size() && objHl.compare(0, srcHl.size(), srcHl) == 0)
            return objHl.substr(srcHl.size());
        return std::string();
    default:
        return std::string();
    }
}

// The high-level name of a source file specification without its wildcard tail
// ("/a/b/*" names the directory "/a/b").
std::string sourceHl(const fileSpec_t *src) {
    std::string hl = src != nullptr && src->hl != nullptr ? src->hl : "";
    size_t star = hl.find('*');
    if (star != std::string::npos) {
        hl.resize(star);
        while (!hl.empty() && hl.back() == '/')
            hl.pop_back();
    }
    return hl;
}

void copyFsProperties(fileSpec_t *to, const fileSpec_t *from) {
    if (from == nullptr)
        return;
    fmSetfsID(to, from->fsID);
    fmSetTsaType(to, from->tsaType);
    fmSetNameSpace(to, from->nameSpace);
    fmSetConnection(to, from->connection);
    if (from->dirDelimiter != 0)
        fmSetDirDelimiter(to, from->dirDelimiter);
    fmSetVolume(to, from->volume);
    fmSetFsIsLocal(to, from->bFsIsLocal);
    fmSetFsCsType(to, from->fsCsType);
}

} // namespace

fileSpec_t *SetDestination(RestoreSpec_t *spec, const char *fsName, const char *hl,
                           const char *ll, const Attrib *, const char *, uint32_t, uint32_t,
                           RestorePrivObject_t *, int *rc) {
    *rc = 0;
    if (spec == nullptr || spec->srcSpec == nullptr) {
        *rc = RP_RC_BAD_ARG;
        return nullptr;
    }
    if (hl == nullptr)
        hl = "";
    if (ll == nullptr)
        ll = "";
    if (rlCheckServerName(hl) != 0 || rlCheckServerName(ll) != 0 ||
        (ll[0] != '\0' && strchr(ll + 1, '/') != nullptr)) {
        TRACE(TR_RESTORE, "SetDestination: refused server name '%s' '%s'\n", hl, ll);
        *rc = REST_RC_BAD_NAME;
        return nullptr;
    }
    if (fsName == nullptr || fsName[0] == '\0')
        fsName = spec->srcSpec->fs != nullptr ? spec->srcSpec->fs : "";

    fileSpec_t *out = nullptr;
    if (spec->destSpec != nullptr) {
        const fileSpec_t *dest = spec->destSpec;
        const char *destLl = dest->ll != nullptr && dest->ll[0] != '\0' ? dest->ll : ll;
        std::string destHl = dest->hl != nullptr ? dest->hl : "";
        if (destLl[0] != '\0') {
            std::string add = keptPath(spec->preservePath, hl, sourceHl(spec->srcSpec));
            while (!destHl.empty() && destHl.back() == '/' && !add.empty())
                destHl.pop_back();
            destHl += add;
        }
        if (destHl.size() > REST_DEST_HL_MAX) {
            TRACE(TR_RESTORE, "SetDestination: destination too long for '%s%s'\n", hl, ll);
            *rc = REST_RC_NAME_TOO_LONG;
            return nullptr;
        }
        out = fmNewFileSpec(dest->fs, destHl.c_str(), destLl);
        if (out == nullptr) {
            *rc = RP_RC_NO_MEMORY;
            return nullptr;
        }
        copyFsProperties(out, dest);
        out->bRestoreToDest = 1;
    } else {
        out = fmNewFileSpec(fsName, hl, ll);
        if (out == nullptr) {
            *rc = RP_RC_NO_MEMORY;
            return nullptr;
        }
        copyFsProperties(out, spec->srcSpec);
        out->bRestoreToDest = 0;
    }
    return out;
}
