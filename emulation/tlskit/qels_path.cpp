/*
 * Gives the directory of the libcrypto this process has loaded, which dladdr finds from the
 * address of one of its functions, or /usr/lib when the loader gives no absolute path.
 */
#include "emulation/tlskit/qels_path.h"

#include <cstdio>
#include <cstring>
#include <dlfcn.h>

#include <openssl/crypto.h>

#include "emulation/tlskit/tlskit.h"

namespace {
// Where the system keeps its shared libraries when the loader cannot say.
constexpr char kDefaultLibraryDir[] = "/usr/lib";
} // namespace

int yrnqels_path(char *buffer, size_t size) {
    if (!buffer || size == 0)
        return YRN_ERR_BAD_ARGUMENT;
    const char *dir = kDefaultLibraryDir;
    size_t dirLength = strlen(dir);
    Dl_info info{};
    if (dladdr(reinterpret_cast<void *>(&OpenSSL_version), &info) != 0 && info.dli_fname &&
        info.dli_fname[0] == '/') {
        const char *slash = strrchr(info.dli_fname, '/');
        dir = info.dli_fname;
        // For /usr/lib64/libcrypto.so.3 the last slash is at index 10, so 10 characters are kept;
        // a library directly in the root keeps its slash.
        dirLength = slash == info.dli_fname ? 1 : static_cast<size_t>(slash - info.dli_fname);
    }
    if (dirLength + 1 > size)
        return YRN_ERR_BAD_ARGUMENT;
    memcpy(buffer, dir, dirLength);
    buffer[dirLength] = '\0';
    return YRN_OK;
}
