#include "platform/system_info.h"

#include <climits>
#include <cstring>
#include <unistd.h>

#include "foundation/guarded_memory.h"

static dsSystemInfo_t systemInfo;
static bool systemInfoFilled = false;

// The program directory comes from the path of the running executable.
static void fillProgramDir() {
    char path[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", path, sizeof(path) - 1);
    if (n <= 0)
        return;
    path[n] = '\0';
    char *slash = strrchr(path, '/');
    if (slash == nullptr)
        return;
    slash[1] = '\0';
    size_t len = strlen(path);
    systemInfo.programDir = static_cast<char *>(VUD_MALLOC((unsigned)len + 1));
    if (systemInfo.programDir)
        memcpy(systemInfo.programDir, path, len + 1);
}

dsSystemInfo_t *dsGetSystemInfo() {
    if (!systemInfoFilled) {
        systemInfoFilled = true;
        fillProgramDir();
    }
    return &systemInfo;
}
