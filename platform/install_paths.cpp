// The installation directory of the backup-archive programs.
#include "platform/install_paths.h"

#include <cstdlib>
#include <cstring>

int psGetBADir(char *buffer, unsigned size) {
    if (!buffer || size == 0)
        return 0;
    const char *dir = getenv("VUD_DIR");
    if (!dir || !*dir)
        dir = PS_DEFAULT_BA_DIR;
    size_t length = strlen(dir);
    if (length > size - 1)
        length = size - 1;
    memcpy(buffer, dir, length);
    if (length > 0 && buffer[length - 1] != '/' && length < size - 1)
        buffer[length++] = '/';
    buffer[length] = '\0';
    return 0;
}
