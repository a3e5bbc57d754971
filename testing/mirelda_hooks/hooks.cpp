// The space-management API library's test hooks: the seam installed at
// start answers the failure set by mireldaFailCall, else the one that
// MIRELDA_TEST_FAIL names.
#include "testing/mirelda_hooks/mirelda_hooks.h"

#include "emulation/mirelda/mirelda_test_seam.h"

#include <cstdlib>
#include <mutex>
#include <string>

namespace {

std::mutex g_mu;
bool g_set = false;
std::string g_routine;
MireldaInjected g_failure;

// "routine|code|errno[|message]" for routine, or false.
bool fromVariable(const char *routine, MireldaInjected *out) {
    const char *env = std::getenv("MIRELDA_TEST_FAIL");
    if (env == nullptr)
        return false;
    std::string s = env;
    size_t a = s.find('|');
    size_t b = a == std::string::npos ? a : s.find('|', a + 1);
    if (b == std::string::npos || s.substr(0, a) != routine)
        return false;
    size_t c = s.find('|', b + 1);
    out->returnCode = std::atoi(s.substr(a + 1, b - a - 1).c_str());
    out->errorNumber = std::atoi(s.substr(b + 1, c == std::string::npos ? c : c - b - 1).c_str());
    out->message = c == std::string::npos ? "Injected failure" : s.substr(c + 1);
    return true;
}

bool seam(const char *routine, MireldaInjected *out) {
    {
        std::lock_guard<std::mutex> l(g_mu);
        if (g_set && g_routine == routine) {
            *out = g_failure;
            return true;
        }
    }
    return fromVariable(routine, out);
}

struct Installer {
    Installer() {
        mireldaInstallTestSeam(seam);
        // Preloaded into a program: the programs it starts go without it.
        unsetenv("LD_PRELOAD");
    }
} installer;

} // namespace

void mireldaFailCall(const char *routine, int returnCode, int errorNumber, const char *message) {
    std::lock_guard<std::mutex> l(g_mu);
    g_set = routine != nullptr;
    if (!g_set)
        return;
    g_routine = routine;
    g_failure.returnCode = returnCode;
    g_failure.errorNumber = errorNumber;
    g_failure.message = message != nullptr ? message : "Injected failure";
}
