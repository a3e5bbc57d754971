// The test peer's backup versions made from migrated copies.
#include "testing/peer/peer_inventory.h"

#include <string>
#include <vector>

#include "testing/peer/peer_bytes.h"

namespace vudpeer {

namespace {

constexpr uint32_t kBackMigr = 0x8E;
constexpr size_t kBackMigrVarArea = 39;

std::string textOf(const Bytes &b) {
    return std::string(b.begin(), b.end());
}

} // namespace

std::shared_ptr<PeerBackupFromCopies> installBackupFromCopies(StoragePeer &peer,
                                                              std::shared_ptr<PeerObjectStore> store) {
    auto counters = std::make_shared<PeerBackupFromCopies>();
    peer.setHandler(kBackMigr, [store, counters](int, const ReceivedVerb &v) {
        const Bytes &b = v.bytes;
        if (b.size() < kBackMigrVarArea) {
            counters->missed++;
            return std::vector<Bytes>{};
        }
        Bytes extId = bytes::varField(b, 33, kBackMigrVarArea);
        std::optional<PeerObject> migrated = store->find(extId);
        if (!migrated || migrated->kind != 'M') {
            counters->missed++;
            return std::vector<Bytes>{};
        }
        PeerObject copy;
        copy.kind = 'B';
        copy.objId = counters->nextObjId++;
        copy.id = copyKey('B', copy.objId);
        copy.fsID = bytes::get32(&b[4]);
        copy.objType = b[8];
        copy.hl = textOf(bytes::varField(b, 9, kBackMigrVarArea));
        copy.ll = textOf(bytes::varField(b, 13, kBackMigrVarArea));
        copy.copyGroup = bytes::get32(&b[17]);
        copy.mgmtClass = bytes::get32(&b[21]);
        copy.owner = textOf(bytes::varField(b, 25, kBackMigrVarArea));
        copy.objInfo = bytes::varField(b, 29, kBackMigrVarArea);
        Bytes data = store->data(migrated->id);
        store->put(copy, &data);
        counters->made++;
        return std::vector<Bytes>{};
    });
    return counters;
}

} // namespace vudpeer
