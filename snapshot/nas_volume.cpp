#include "snapshot/nas_volume.h"

#include "foundation/guarded_memory.h"
#include "messages/trace.h"

static const char trSrcFile[] = __FILE_NAME__;

struct nsDiskMapper_t {
    uint32_t lookups; // lookups answered through this mapper
};

int nsInitDiskMapper(nsDiskMapper_t **mapper) {
    if (mapper == nullptr)
        return 109;
    *mapper = static_cast<nsDiskMapper_t *>(VUD_CALLOC(1, sizeof(nsDiskMapper_t)));
    return *mapper != nullptr ? 0 : 102;
}

int nsGetNasVolumeInfo(nsDiskMapper_t *mapper, uint32_t typeCode, const char *fileSpace,
                       char *remoteServer, char *remoteVolume, char *exportPath,
                       char *mountOptions, int32_t *diskMapRc) {
    if (mapper == nullptr || fileSpace == nullptr || remoteServer == nullptr ||
        remoteVolume == nullptr || exportPath == nullptr || mountOptions == nullptr ||
        diskMapRc == nullptr)
        return 109;
    ++mapper->lookups;
    remoteServer[0] = remoteVolume[0] = exportPath[0] = mountOptions[0] = '\0';
    *diskMapRc = NS_DISKMAP_NOT_SUPPORTED;
    TRACE(TR_FS, "nsGetNasVolumeInfo: no disk mapper for '%s' (type %u).\n", fileSpace, typeCode);
    return 0;
}

void nsFreeDiskMapper(nsDiskMapper_t *mapper) {
    if (mapper != nullptr)
        VUD_FREE(mapper);
}
