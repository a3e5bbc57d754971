// Owner, group and mode of the files space management creates, and the
// hidden directory of a managed file system.
#pragma once

#include <sys/types.h>

// The user and group every space-management file belongs to.
#define FILE_OWNER "bin"
#define FILE_GROUP "bin"
// The hidden directory under a managed file system's mount point.
#define TARNWELL_DIR_NAME ".Tarnwell"

// Gives the file (by path, or by fd when path is null) to the default owner
// and group and, when mode is not 0, sets its permission bits.  The result
// of the owner change (0 or -1); the mode change is not reported.
int changeFileStat(const char *path, int fd, unsigned mode);
// The ids of FILE_OWNER and FILE_GROUP, looked up once; 0 when there is no
// such user or group (looked up again on the next call).
uid_t getDefaultUID();
gid_t getDefaultGID();
// Writes fsName and "/.Tarnwell" into buffer (size bytes, cut to fit) and
// returns it.
char *vudFSNameToTarnwellDir(const char *fsName, char *buffer, unsigned size);
template <unsigned N> char *vudFSNameToTarnwellDir(const char *fsName, char (&buffer)[N]) {
    return vudFSNameToTarnwellDir(fsName, buffer, N);
}
