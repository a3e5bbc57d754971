/*
 * Works out directories and program paths and reports problems as numeric return codes. The three
 * functions do not call each other: psGetDefaultStagingDir allocates its result, while the other
 * two fill a caller's buffer.
 */
#include "platform/install_paths.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "foundation/environment.h"
#include "foundation/guarded_memory.h"
#include "platform/system_info.h"

int psGetDefaultStagingDir(char **dir) {
    // Refusing a pointer that is already set keeps an earlier allocation from being overwritten
    // and lost.
    if (dir == nullptr || *dir != nullptr)
        return 109;
    size_t len = strlen(PS_DEFAULT_STAGING_DIR);
    char *copy = static_cast<char *>(VUD_MALLOC(static_cast<unsigned>(len + 1)));
    if (copy == nullptr)
        return 102;
    memcpy(copy, PS_DEFAULT_STAGING_DIR, len + 1);
    *dir = copy;
    return 0;
}

int psGetBADir(char *buffer, unsigned size) {
    if (buffer == nullptr)
        return 109;
    const char *env = euGetEnv("VUD_DIR");
    std::string dir = env && *env ? env : PS_DEFAULT_BA_DIR;
    if (dir.back() != '/')
        dir += '/';
    // Equality fails too, because the terminating null needs a byte: the 30-character default
    // needs a size of at least 31.
    if (dir.size() >= size) {
        if (size > 0)
            *buffer = '\0';
        return 109;
    }
    memcpy(buffer, dir.c_str(), dir.size() + 1);
    return 0;
}

int GetProgramPath(cliType_t client, const char *dir, const char *program, char *path) {
    if (path == nullptr || program == nullptr)
        return 138;
    *path = '\0';
    const char *base = client == ctCLAPI ? dir : dsGetSystemInfo()->programDir;
    if (base == nullptr || *base == '\0')
        return 138;
    std::string full = base;
    if (full.back() != '/')
        full += '/';
    full += program;
    if (full.size() >= PATH_MAX)
        return 138;
    memcpy(path, full.c_str(), full.size() + 1);

    struct stat st;
    // From here on path keeps the built name even when a check fails, so a caller can still report
    // it.
    if (stat(path, &st) != 0) {
        if (errno == ENOENT)
            return 160;
        if (errno == EACCES)
            return 161;
        return 138;
    }
    if (st.st_uid != 0 || !(st.st_mode & S_ISUID))
        return 138;
    // access judges by the real user id, not the effective one.
    if (access(path, X_OK) != 0)
        return 161;
    return 0;
}
