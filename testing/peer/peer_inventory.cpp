// The test peer's backup versions made from migrated copies.
#include "testing/peer/peer_inventory.h"

#include <string>
#include <vector>

#include "testing/peer/peer_bytes.h"

namespace vudpeer {

namespace {

// Turns BackMigr and ArchMigr verbs into stored copies of an object the store already holds as
// migrated. Both handlers pass the verb's bytes and their own field positions to one shared
// lambda, which finds the migrated object by external id, fills a new record from the verb and
// stores it with the migrated object's data. The lambda shares ownership of the store and the
// counters with the caller. The reply list is empty on success and on a miss, so the outcome shows
// only in the counters.
constexpr uint32_t kBackMigr = 0x8E;
constexpr size_t kBackMigrVarArea = 39;
constexpr uint32_t kArchMigr = 0x8B;
constexpr size_t kArchMigrVarArea = 43;

std::string textOf(const Bytes &b) {
    return std::string(b.begin(), b.end());
}

} // namespace

std::shared_ptr<PeerBackupFromCopies> installBackupFromCopies(StoragePeer &peer,
                                                              std::shared_ptr<PeerObjectStore> store) {
    auto counters = std::make_shared<PeerBackupFromCopies>();
    // A backup (BackMigr) or archive (ArchMigr) copy of the migrated object
    // the verb names by its external id; the two verbs share their fixed
    // fields, the archive's carries a description before its object
    // information.
    auto makeCopy = [store, counters](const Bytes &b, char kind, size_t varArea, size_t infoField,
                                      size_t idField, size_t descrField) {
        // Past this check the direct reads at 4, 8, 17 and 21 stay inside the verb.
        if (b.size() < varArea) {
            counters->missed++;
            return std::vector<Bytes>{};
        }
        Bytes extId = bytes::varField(b, idField, varArea);
        std::optional<PeerObject> migrated = store->find(extId);
        // An id that leads to a copy of another kind, such as a 'B' made here, counts as missed
        // too.
        if (!migrated || migrated->kind != 'M') {
            counters->missed++;
            return std::vector<Bytes>{};
        }
        PeerObject copy;
        copy.kind = kind;
        // The atomic increment gives copies distinct ids even when verbs arrive on several session
        // threads.
        copy.objId = counters->nextObjId++;
        copy.id = copyKey(kind, copy.objId);
        copy.fsID = bytes::get32(&b[4]);
        copy.objType = b[8];
        copy.hl = textOf(bytes::varField(b, 9, varArea));
        copy.ll = textOf(bytes::varField(b, 13, varArea));
        copy.copyGroup = bytes::get32(&b[17]);
        copy.mgmtClass = bytes::get32(&b[21]);
        copy.owner = textOf(bytes::varField(b, 25, varArea));
        if (descrField != 0)
            copy.descr = textOf(bytes::varField(b, descrField, varArea));
        copy.objInfo = bytes::varField(b, infoField, varArea);
        Bytes data = store->data(migrated->id);
        store->put(copy, &data);
        if (kind == 'A')
            counters->archived++;
        else
            counters->made++;
        return std::vector<Bytes>{};
    };
    peer.setHandler(kBackMigr, [makeCopy](int, const ReceivedVerb &v) {
        return makeCopy(v.bytes, 'B', kBackMigrVarArea, 29, 33, 0);
    });
    // The description at 29 moves the object information from 29 to 33 and the external id from 33
    // to 37.
    peer.setHandler(kArchMigr, [makeCopy](int, const ReceivedVerb &v) {
        return makeCopy(v.bytes, 'A', kArchMigrVarArea, 33, 37, 29);
    });
    return counters;
}

} // namespace vudpeer
