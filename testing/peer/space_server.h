// Test support: the test peer set up as the storage server of a
// space-management node.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "testing/peer/peer_logon.h"
#include "testing/peer/peer_objects.h"
#include "testing/peer/peer_restore.h"
#include "testing/peer/peer_signon.h"
#include "testing/peer/peer_txn.h"
#include "testing/peer/storage_peer.h"

namespace vudpeer {

// The test peer as the storage server of a space-management node.
struct SpaceServer {
    SignOnServer signOn;
    StoragePeer peer;
    std::shared_ptr<PeerTxnState> txn;
    std::shared_ptr<PeerObjectStore> store;
    std::shared_ptr<PeerRestore> restore;
    std::unique_ptr<LogonServer> logon;

    // Installs on peer: the sign-on offering space management and
    // partial-file recall, transactions, the logon of the node NODEA
    // (password "secret"), the standard policy set, and objects kept in the
    // directory objects (made when missing, the owner's only) with their
    // retrieves.
    void installSpaceHandlers(const std::string &objects) {
        setCapability(signOn.server.funcMap, 6);
        setCapability(signOn.server.funcMap, 2);  // space management
        setCapability(signOn.server.funcMap, 30); // partial-file recall
        installSignOnHandlers(peer, signOn);
        txn = installTxnHandlers(peer);
        logon.reset(new LogonServer(signOn));
        logon->install(peer, *txn);
        logon->setAccount("NODEA", {"secret", false, false});
        txn->setStandardPolicySet();
        std::filesystem::create_directories(objects);
        std::filesystem::permissions(objects, std::filesystem::perms::owner_all);
        store = std::make_shared<PeerObjectStore>(objects);
        installObjectHandlers(peer, txn, store);
        restore = installRestoreHandlers(peer, store);
    }
};

} // namespace vudpeer
