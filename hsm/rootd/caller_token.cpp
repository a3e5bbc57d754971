// The caller token of the root daemon's protocol.
#include "hsm/rootd/caller_token.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace {

// Mixes a time stamp with a constant of its own for each of the three
// words (a 64-bit finaliser: every bit of the stamp reaches every bit).
int64_t derive(int64_t stamp, uint64_t salt) {
    uint64_t z = static_cast<uint64_t>(stamp) ^ salt;
    z += 0x9e3779b97f4a7c15ULL;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    z ^= z >> 31;
    return static_cast<int64_t>(z);
}

constexpr uint64_t SALT_BUILD = 0x6a09e667f3bcc908ULL;
constexpr uint64_t SALT_HOST = 0xbb67ae8584caa73bULL;
constexpr uint64_t SALT_MODULE = 0x3c6ef372fe94f82bULL;
constexpr uint64_t TIME_MASK = 0xa54ff53a5f1d36f1ULL;

const char *const kAccepted[] = {CONFIRM_MODULE_PROC, CONFIRM_MODULE_DMAPI_CLIENT,
                                 CONFIRM_MODULE_FILE_CLIENT, CONFIRM_MODULE_FILE_OBJECT};

bool accepted(const char *module) {
    if (module == nullptr)
        return false;
    for (const char *m : kAccepted)
        if (std::strcmp(m, module) == 0)
            return true;
    return false;
}

int64_t nowSeconds() {
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<int64_t>(ts.tv_sec);
}

} // namespace

int64_t confirmModuleId(const char *module) {
    // FNV-1a over the name.
    uint64_t h = 0xcbf29ce484222325ULL;
    for (const char *p = module ? module : ""; *p != '\0'; p++) {
        h ^= static_cast<unsigned char>(*p);
        h *= 0x100000001b3ULL;
    }
    return static_cast<int64_t>(h);
}

int64_t getBuildDate() {
    // "Mmm dd yyyy" (the day blank-padded): month, day and year written
    // one after another, read in base 36.
    char month[4] = {};
    int day = 0, year = 0;
    if (std::sscanf(__DATE__, "%3s %d %d", month, &day, &year) != 3)
        return 0;
    char text[32];
    std::snprintf(text, sizeof text, "%s%d%d", month, day, year);
    return static_cast<int64_t>(std::strtoull(text, nullptr, 36));
}

ConfirmIdentity confirmLocalIdentity() {
    // The host identity can take a name look-up: made once per process.
    static std::once_flag once;
    static ConfirmIdentity id;
    std::call_once(once, [] {
        id.build = getBuildDate();
        id.host = static_cast<int64_t>(gethostid());
    });
    return id;
}

confirm_t mkConfirmAt(const char *module, int64_t now, const ConfirmIdentity &id) {
    confirm_t c;
    c.cf_build = id.build ^ derive(now, SALT_BUILD);
    c.cf_host = id.host ^ derive(now, SALT_HOST);
    c.cf_module = confirmModuleId(module) ^ derive(now, SALT_MODULE);
    c.cf_time = static_cast<int64_t>(static_cast<uint64_t>(now) ^ TIME_MASK);
    return c;
}

int ckConfirmAt(confirm_t *token, const char *module, int64_t now, const ConfirmIdentity &id) {
    if (token == nullptr)
        return CONFIRM_BAD_TIME;
    int64_t stamp = static_cast<int64_t>(static_cast<uint64_t>(token->cf_time) ^ TIME_MASK);
    // Differences in 128 bits: a forged stamp far from now cannot overflow.
    __int128 age = static_cast<__int128>(now) - stamp;
    if (age < 0 || age > CONFIRM_WINDOW)
        return CONFIRM_BAD_TIME;
    if (token->cf_build != (id.build ^ derive(stamp, SALT_BUILD)))
        return CONFIRM_BAD_BUILD;
    if (token->cf_host != (id.host ^ derive(stamp, SALT_HOST)))
        return CONFIRM_BAD_HOST;
    if (token->cf_module == (confirmModuleId(module) ^ derive(stamp, SALT_MODULE)))
        return CONFIRM_OWN_TOKEN;
    if (!accepted(module))
        return CONFIRM_BAD_CHECKER;
    token->cf_module = confirmModuleId(CONFIRM_MODULE_TOKEN) ^ derive(stamp, SALT_MODULE);
    return 0;
}

confirm_t mkConfirm(const char *module) {
    return mkConfirmAt(module, nowSeconds(), confirmLocalIdentity());
}

int ckConfirm(confirm_t *token, const char *module) {
    return ckConfirmAt(token, module, nowSeconds(), confirmLocalIdentity());
}
