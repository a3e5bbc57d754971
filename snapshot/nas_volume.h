// The snapshot entry points of this platform that look at NAS volumes:
// whether a NAS export or share is a whole filer volume, whether snapshots
// can be taken here, and the filer, filer volume, exported path and mount
// options behind a local path on an NFS mount (through the disk mapper,
// disk_mapper.h).  A mapper belongs to its caller, who frees it; no lock.
#pragma once

#include <cstdint>

constexpr unsigned NS_NAS_FIELD_SIZE = 1025;

// A mapper as the callers hold it (a PsDiskMapper).
typedef void nsDiskMapper_t;

// Answers of scIsNasQtree.
constexpr int SC_NAS_VOLUME = 6126;  // the export or share is a whole filer volume
constexpr int SC_NAS_QTREE = 6123;   // a qtree or a part of a volume
constexpr int SC_NAS_NOT_FILER = 6124;

// fsType 2 is an NFS export (exportPath the exported path); any other a
// share, whose remoteVolume is rewritten in place to the bare filer volume
// name when the answer is SC_NAS_VOLUME.  -1 for a null or empty argument.
int scIsNasQtree(unsigned fsType, char *remoteVolume, const char *exportPath);

// 0 when snapshots can be taken (root, both snapshot plug-in kinds loaded),
// else -1.
int scVerifySnapshotEnv();

// 0 with a new mapper over the host's shared utility object (SharedUtilP)
// in *mapper; 102 and *mapper null when it cannot be made.
int nsInitDiskMapper(void **mapper);
void nsFreeDiskMapper(void *mapper);

// For a path on an NFS mount of a filer volume: 0 with the filer volume,
// the filer's host name, the exported path and the mount options in the
// four buffers (NS_NAS_FIELD_SIZE bytes each) and the disk-map result in
// *diskMapRc.  For a path that is not on a filer volume: 0 with nothing
// written but *diskMapRc 0.  -1 on failure (logged); a value that does not
// fit its buffer is a failure, never cut.
int nsGetNasVolumeInfo(void *mapper, unsigned fsType, const char *inputPath, char *volumeOut,
                       char *filerOut, char *exportPathOut, char *mountOptionsOut,
                       int *diskMapRc);
