/*
 * Creates, compares and frees the entries of a request's snapshot volume list, and turns an entry
 * into a volume node. An entry owns its strings, and the list's destructor callback ends in the
 * same delete function that can be called directly. A filled node holds its own copies, so it does
 * not depend on the entry's lifetime.
 */
#include "snapshot/snap_volumes.h"

#include <cstring>
#include <initializer_list>

#include "backup/backup_spec.h"
#include "foundation/guarded_memory.h"
#include "foundation/strings.h"
#include "platform/file_primitives.h"
#include "taskstatus/snap_volume_list.h"

namespace {
constexpr unsigned SOURCE_NAME_SIZE = 1280;

void freeText(char *&text) {
    if (text != nullptr)
        VUD_FREE(text);
    text = nullptr;
}
} // namespace

snapVolEntry_t *baNewSnapVolEntry(const char *volName) {
    auto *e = static_cast<snapVolEntry_t *>(VUD_CALLOC(1, sizeof(snapVolEntry_t)));
    if (e == nullptr)
        return nullptr;
    // A null name is accepted and leaves volName null; such an entry compares as an empty name and
    // is refused with 109 when a node is prepared from it.
    if (volName != nullptr && (e->volName = StrDup(volName)) == nullptr) {
        VUD_FREE(e);
        return nullptr;
    }
    return e;
}

int baDeleteSnapVolEntry(snapVolEntry_t *e) {
    if (e == nullptr)
        return 0;
    // A string field added to the entry must be added here too, or it leaks.
    for (char **t : {&e->volName, &e->snapVolName, &e->snapName, &e->startName2, &e->startName3,
                     &e->nodeText, &e->extraText})
        freeText(*t);
    VUD_FREE(e);
    return 0;
}

void baFreeRequestVolumeList(backupSpec *request) {
    if (request == nullptr || request->volumeList == nullptr)
        return;
    delete_LinkedList(request->volumeList);
    request->volumeList = nullptr;
}

void baSnapVolEntryDestructor(void *entry) {
    baDeleteSnapVolEntry(static_cast<snapVolEntry_t *>(entry));
}

dsCompare_t snapVolSearchOnFsName(void *item, void *key) {
    const char *name = static_cast<snapVolEntry_t *>(item)->volName;
    int c = StriCmp(name != nullptr ? name : "", static_cast<const char *>(key));
    if (c == 0)
        return dsEqual;
    return c < 0 ? dsLess : dsGreater;
}

int BaPrepareSnapshotVolumeInfo(zimSnapVolumeList_t *node, const snapVolEntry_t *entry,
                                uint8_t provider) {
    if (node == nullptr || entry == nullptr || entry->volName == nullptr)
        return 109;
    char *source = static_cast<char *>(VUD_CALLOC(1, SOURCE_NAME_SIZE));
    if (source == nullptr)
        return 102;
    if (provider == 5) {
        // The terminator needs a byte: 1279 characters fit, 1280 give 109.
        if (strlen(entry->volName) >= SOURCE_NAME_SIZE) {
            VUD_FREE(source);
            return 109;
        }
        strcpy(source, entry->volName);
    } else {
        int unc = 0, other = 0;
        int rc = psGetNonUncName(entry->volName, source, SOURCE_NAME_SIZE, &unc, &other);
        if (rc != 0) {
            VUD_FREE(source);
            return rc;
        }
    }
    node->srcVolume = source;
    node->vmpName = nullptr;
    node->kind = 1;
    // Without nodeText, volumeInfo is not written, which is why the node must come in zeroed.
    if (entry->nodeText != nullptr) {
        node->volumeInfo = StrDup(entry->nodeText);
        if (node->volumeInfo == nullptr) {
            VUD_FREE(source);
            // The node already points at the freed buffer, so the pointer is cleared to keep a
            // later cleanup from freeing it twice.
            node->srcVolume = nullptr;
            return 102;
        }
    }
    return 0;
}
