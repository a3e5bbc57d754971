// Where the file-system functions find their option values.
#include "platform/fs_option_values.h"

#include "options/global_options.h"
#include "restore/incl_excl.h"

namespace {

// i counts down as the list is walked: 2 returns the third name, and a list of two entries runs
// out first and gives null. The test comes before the decrement, so i never wraps below zero.
const char *listItem(const DomainEntryList *list, unsigned i) {
    for (; list != nullptr; list = list->next, --i)
        if (i == 0)
            return list->name;
    return nullptr;
}

} // namespace

unsigned fsOptNfsTimeout() {
    // A negative setting becomes 0 here, since the cast would turn it into a huge number of
    // seconds.
    return optionsP != nullptr && optionsP->nfstimeout > 0 ? (unsigned)optionsP->nfstimeout : 0;
}

int fsOptFollowSymbolic() {
    return optionsP != nullptr && optionsP->followsymbolic == 1 ? 1 : 0;
}

const char *fsOptVirtualMountPoint(unsigned i) {
    return optionsP != nullptr ? listItem(optionsP->virtualMountPointList, i) : nullptr;
}

const char *fsOptAutomount(unsigned i) {
    return optionsP != nullptr ? listItem(optionsP->automountList, i) : nullptr;
}

int fsOptCheckFsExclude(const char *mountPoint) {
    if (optionsP == nullptr)
        return 3;
    return inclExclObj::CheckFsExclude(optionsP->inclExcl, mountPoint, 1);
}
