// The file-space availability check, as far as the directory scan needs it.
#include "fileio/fs_availability.h"

#include <sys/stat.h>

#include "fileio/file_spec.h"
#include "messages/trace.h"
#include "platform/stat_timeout.h"

// Probes a file space with a stat call made through vudNFSsyscalls and turns the outcome into 0,
// 109 or 162.
static const char trSrcFile[] = __FILE_NAME__;

int fsCheckAvailability(fileSpec_t *spec, corrCTable_t *, uint16_t, int) {
    if (spec == nullptr) {
        TRACE(TR_FS, "fsCheckAvailability: NULL-argument\n");
        return 109;
    }
    const char *fs = spec->bUseVolAlias == 1 && spec->actualVolName != nullptr
                         ? spec->actualVolName
                         : spec->fs;
    TRACE(TR_FS, "%s(): Searching for file system '%s'.\n", "fsCheckAvailability",
          fs != nullptr ? fs : "");
    struct stat st;
    int err = 0;
    // The tests run left to right, so a null or empty name gives 162 before a stat is tried; st
    // itself is not read.
    if (fs == nullptr || fs[0] == '\0' || vudNFSsyscalls(fs, 0, &st, VIRTFS_STAT, err) != 0)
        return 162;
    return 0;
}
