// NAS volume information of a remote file system: which server, volume and
// export a mounted remote file system comes from.  This platform has no
// disk mapper: the lookup answers with empty texts and disk-map code 906.
#pragma once

#include <cstdint>

constexpr unsigned NS_NAS_FIELD_SIZE = 1025;
constexpr int32_t NS_DISKMAP_NOT_SUPPORTED = 906;

struct nsDiskMapper_t;

// 0 and a mapper in *mapper, or 102.
int nsInitDiskMapper(nsDiskMapper_t **mapper);
// The NAS information of the file space into the four buffers (each
// NS_NAS_FIELD_SIZE bytes) and the disk-map code into *diskMapRc; 0, or 109
// for a missing argument.
int nsGetNasVolumeInfo(nsDiskMapper_t *mapper, uint32_t typeCode, const char *fileSpace,
                       char *remoteServer, char *remoteVolume, char *exportPath,
                       char *mountOptions, int32_t *diskMapRc);
void nsFreeDiskMapper(nsDiskMapper_t *mapper);
