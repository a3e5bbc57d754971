// The processing of one entry of a change database belongs to the backup
// engine's object layer (a backup of the created or changed object, a walk
// of a changed tree, an expiry of a deleted object), which does not exist
// yet: until it does, every entry is refused with 109 and the walk ends at
// the first one.  The backup engine replaces this file with that processing.
#include "snapshot/snap_diff.h"

#include "messages/trace.h"

static const char trSrcFile[] = __FILE_NAME__;

int baSnapDiffCallBack(const char *path, const unsigned char *, void *) {
    if (path == nullptr)
        return 0;
    TRACE(TR_SNAPSHOT, "baSnapDiffCallBack(): no object layer for '%s'.\n", path);
    return 109;
}
