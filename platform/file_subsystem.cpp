// File-subsystem set-up of this platform: plug-in support and the plug-in
// directory.
#include "platform/file_subsystem.h"

#include "foundation/library_loader.h"
#include "platform/install_paths.h"

#include <cstdio>
#include <cstring>
#include <sys/stat.h>

int psPluginSupported() {
    return 1;
}

int psGetPluginInstallDir(char *path) {
    if (!path)
        return 0;
    char base[PS_PLUGIN_DIR_SIZE];
    int rc = 0;
    if (psRunsPrivileged())
        snprintf(base, sizeof base, "%s", PS_DEFAULT_BA_DIR);
    else
        rc = psGetBADir(base, sizeof base);

    char candidate[PS_PLUGIN_DIR_SIZE + 16];
    snprintf(candidate, sizeof candidate, "%splugins", base);
    struct stat st;
    if (rc == 0 && stat(candidate, &st) == 0) {
        if (S_ISDIR(st.st_mode) && strlen(candidate) < PS_PLUGIN_DIR_SIZE)
            memcpy(path, candidate, strlen(candidate) + 1);
        return 0;
    }
    size_t length = strlen(PS_DEFAULT_BA_DIR);
    snprintf(path, PS_PLUGIN_DIR_SIZE, "%s%splugins", PS_DEFAULT_BA_DIR,
             length > 0 && PS_DEFAULT_BA_DIR[length - 1] == '/' ? "" : "/");
    return 0;
}
