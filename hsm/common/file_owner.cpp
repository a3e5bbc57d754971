// Owner, group and mode of space-management files.
#include "hsm/common/file_owner.h"

#include <atomic>
#include <cstdio>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include "messages/trace.h"

// Gives files to the fixed owner and group and builds the path of the hidden directory.
// changeFileStat() gets both ids from the lookup functions, which remember an id once it is found.
static const char trSrcFile[] = __FILE_NAME__;

namespace {
// 0 stands for "not looked up yet", so a failed lookup is never remembered. Threads that race here
// merely repeat the lookup.
std::atomic<uid_t> defaultUid{0};
std::atomic<gid_t> defaultGid{0};
} // namespace

uid_t getDefaultUID() {
    uid_t known = defaultUid.load();
    if (known != 0)
        return known;
    struct passwd pw, *found = nullptr;
    char buffer[4096];
    if (getpwnam_r(FILE_OWNER, &pw, buffer, sizeof buffer, &found) == 0 && found != nullptr) {
        defaultUid.store(found->pw_uid);
        return found->pw_uid;
    }
    TRACE(TR_SM, "hsmSetDefaultUID(): couldn't find owner '%s' in /etc/passwd\n", FILE_OWNER);
    return 0;
}

gid_t getDefaultGID() {
    gid_t known = defaultGid.load();
    if (known != 0)
        return known;
    struct group gr, *found = nullptr;
    char buffer[4096];
    if (getgrnam_r(FILE_GROUP, &gr, buffer, sizeof buffer, &found) == 0 && found != nullptr) {
        defaultGid.store(found->gr_gid);
        return found->gr_gid;
    }
    TRACE(TR_SM, "hsmGetDefaultGID(): couldn't find group '%s' in /etc/group\n", FILE_GROUP);
    return 0;
}

int changeFileStat(const char *path, int fd, unsigned mode) {
    uid_t uid = getDefaultUID();
    gid_t gid = getDefaultGID();
    int rc;
    if (path != nullptr) {
        // The owner changes before the mode because chown() can clear the set-user-ID and
        // set-group-ID bits, which a later chmod() puts back if mode has them.
        rc = chown(path, uid, gid);
        if (mode != 0)
            chmod(path, mode);
    } else {
        rc = fchown(fd, uid, gid);
        if (mode != 0)
            fchmod(fd, mode);
    }
    return rc == 0 ? 0 : -1;
}

char *vudFSNameToTarnwellDir(const char *fsName, char *buffer, unsigned size) {
    if (buffer == nullptr || size == 0)
        return buffer;
    // "/data" gives "/data/.Tarnwell"; a null name gives "/.Tarnwell".
    snprintf(buffer, size, "%s/%s", fsName != nullptr ? fsName : "", TARNWELL_DIR_NAME);
    return buffer;
}
