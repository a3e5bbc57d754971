/*
 * Keeps one process-wide provider pointer and asks that provider, at each call, whether prompted
 * mode is on.
 */
#include "session/server_prompted.h"

#include <atomic>

namespace {
std::atomic<const sessPromptedProvider_t *> installed{nullptr};
} // namespace

void sessSetPromptedProvider(const sessPromptedProvider_t *provider) {
    installed.store(provider);
}

int sessServerPrompted() {
    // A single load serves all the tests, so a concurrent removal cannot make p null between them.
    const sessPromptedProvider_t *p = installed.load();
    return p != nullptr && p->isPrompted != nullptr && p->isPrompted(p->anchor) != 0 ? 1 : 0;
}
