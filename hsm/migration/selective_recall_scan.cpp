// The directory listing of the selective recall walk.
#include "hsm/migration/selective_recall_scan.h"

#include "fileio/dir_scan.h"
#include "fileio/file_spec.h"
#include "foundation/memory_pools.h"
#include "hsm/common/migfs_admin.h"

namespace {

// Lists one directory, or one named entry of it, for the recall walk and hands the result over as
// plain records. The scan builds its entry lists in a temporary memory pool; take copies names and
// flags out of them into the caller's vectors, and only then is the pool destroyed, so no returned
// record depends on it. A failing scan leaves the vectors as they were.
const char *nz(const char *s) { return s != nullptr ? s : ""; }

// Appends to out and never clears it, so a vector used for several listings keeps its earlier
// entries.
void take(const S_DirEntNode *list, std::vector<QvcDirEntry> *out) {
    for (const S_DirEntNode *n = list; n != nullptr; n = n->next) {
        const unsigned kind = (n->attrib.attrFlags & ATTRIB_KIND_FIELD) >> ATTRIB_KIND_SHIFT;
        out->push_back({n->name, n->attrib.attrFlags,
                        kind == ATTRIB_KIND_MOUNT_A || kind == ATTRIB_KIND_MOUNT_B});
    }
}

} // namespace

int qvcListDirectory(policyObject_t *policy, const fileSpec_t *spec,
                     std::vector<QvcDirEntry> *files, std::vector<QvcDirEntry> *dirs,
                     const char *name) {
    if (spec == nullptr || files == nullptr)
        return 109;
    int pool = VUDP_CREATE(4);
    if (pool < 0)
        return 102;
    fileSpec_t *dir = fmNewFileSpec(nz(spec->fs), nz(spec->hl), "");
    if (dir == nullptr) {
        VUDP_DESTROY(pool);
        return 102;
    }
    S_DirEntNode *dirList = nullptr, *objList = nullptr;
    S_DirEntNode **dirsOut = dirs != nullptr ? &dirList : nullptr;
    // A leading delimiter is dropped before the lookup: "/a.txt" is passed on as "a.txt".
    int rc = name != nullptr
                 ? fioGetNamedDirEntry(policy, pool, pool, dir, name[0] == '/' ? name + 1 : name,
                                       dirsOut, &objList, MIGFS_KIND_RECALL, nullptr, 0, 1,
                                       nullptr, 0, nullptr)
                 : fioGetDirEntries2(policy, pool, pool, dir, dirsOut, &objList,
                                     MIGFS_KIND_RECALL, SCAN_KIND_DIRECTORY, nullptr, 1, 1, 0, 1,
                                     nullptr, 0, nullptr);
    fmDeleteFileSpec(dir);
    if (rc == 0) {
        take(objList, files);
        if (dirs != nullptr)
            take(dirList, dirs);
    }
    VUDP_DESTROY(pool);
    return rc;
}
