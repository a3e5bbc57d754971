// The installation directory of the application-programming-interface client.
#include "session/api_path.h"

#include <cstdio>

char *psGetApiPath(char *buffer, unsigned length) {
    if (buffer == nullptr || length == 0)
        return nullptr;
    snprintf(buffer, length, "%s", "/opt/velmar/zim/client/api/bin");
    return buffer;
}
