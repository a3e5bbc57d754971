// Where the file-system functions find their option values.
#include "platform/fs_option_values.h"

#include <atomic>

#include "foundation/strings.h"
#include "foundation/tokens.h"

namespace {

std::atomic<unsigned> nfsTimeout{0};
std::atomic<int> followSymbolic{0};
std::atomic<const char *const *> virtualMountPoints{nullptr};
std::atomic<const char *const *> automounts{nullptr};
std::atomic<const char *const *> fsExcludes{nullptr};

const char *listItem(const std::atomic<const char *const *> &list, unsigned i) {
    const char *const *items = list.load();
    if (items == nullptr)
        return nullptr;
    for (unsigned k = 0; k < i; ++k)
        if (items[k] == nullptr)
            return nullptr;
    return items[i];
}

} // namespace

unsigned fsOptNfsTimeout() {
    return nfsTimeout.load();
}

int fsOptFollowSymbolic() {
    return followSymbolic.load();
}

const char *fsOptVirtualMountPoint(unsigned i) {
    return listItem(virtualMountPoints, i);
}

const char *fsOptAutomount(unsigned i) {
    return listItem(automounts, i);
}

int fsOptCheckFsExclude(const char *mountPoint) {
    const char *const *patterns = fsExcludes.load();
    if (patterns == nullptr || mountPoint == nullptr)
        return 3;
    for (unsigned i = 0; patterns[i] != nullptr; ++i)
        if (Match(mountPoint, StrLen(mountPoint), patterns[i], StrLen(patterns[i]), '*', '?', 0))
            return 0;
    return 3;
}

void fsOptSetNfsTimeout(unsigned seconds) {
    nfsTimeout.store(seconds);
}

void fsOptSetFollowSymbolic(int follow) {
    followSymbolic.store(follow);
}

void fsOptSetVirtualMountPoints(const char *const *paths) {
    virtualMountPoints.store(paths);
}

void fsOptSetAutomounts(const char *const *paths) {
    automounts.store(paths);
}

void fsOptSetFsExcludes(const char *const *patterns) {
    fsExcludes.store(patterns);
}
