// The test peer's backup versions made from migrated copies: a BackMigr
// verb (a backup of a migrated file whose copy the server already holds)
// makes a backup copy of the file space's object from the migrated object
// named by its external id, with the attributes the verb carries and the
// migrated object's data, so that the backup version can be restored
// without the client having read the file; an ArchMigr verb makes an
// archive copy the same way, with the verb's description.  The copy is stored when the
// verb arrives (the peer keeps no transaction state for it); a verb whose
// migrated object the store lacks makes nothing and is counted as missed.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "testing/peer/peer_objects.h"
#include "testing/peer/storage_peer.h"

namespace vudpeer {

struct PeerBackupFromCopies {
    std::atomic<int> made{0};   // backup copies made
    std::atomic<int> archived{0}; // archive copies made
    std::atomic<int> missed{0}; // verbs whose migrated object was not there
    std::atomic<uint64_t> nextObjId{0x7000000};
};

// Installs the BackMigr and ArchMigr handlers on peer over store; the counters live as
// long as the returned record.
std::shared_ptr<PeerBackupFromCopies> installBackupFromCopies(StoragePeer &peer,
                                                              std::shared_ptr<PeerObjectStore> store);

} // namespace vudpeer
