// The program identity: one process-wide text, written once at start-up
// before threads exist and only read afterwards.
#include "hsm/common/program_identity.h"

#include <cstring>

namespace {

constexpr size_t kIdentityMax = 255;
char g_identity[kIdentityMax + 1] = "unknown";

} // namespace

void hsmSetWhoAmI(const char *text) {
    if (text == nullptr)
        text = "unknown";
    strncpy(g_identity, text, kIdentityMax);
    g_identity[kIdentityMax] = '\0';
}

const char *hsmWhoAmI(char *buffer) {
    if (buffer != nullptr)
        strcpy(buffer, g_identity);
    return g_identity;
}
