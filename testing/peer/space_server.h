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

// Installs on s.peer: the sign-on offering space management and partial-file
// recall, transactions, the logon of the node NODEA (password "secret"), the
// standard policy set, and objects kept in the directory objects (made when
// missing, the owner's only) with their retrieves.  s has the members
// signOn, peer, txn, logon, store and restore of the types they take here.
template <class Server> void installSpaceServer(Server &s, const std::string &objects) {
    setCapability(s.signOn.server.funcMap, 6);
    setCapability(s.signOn.server.funcMap, 2);  // space management
    setCapability(s.signOn.server.funcMap, 30); // partial-file recall
    installSignOnHandlers(s.peer, s.signOn);
    s.txn = installTxnHandlers(s.peer);
    s.logon.reset(new LogonServer(s.signOn));
    s.logon->install(s.peer, *s.txn);
    s.logon->setAccount("NODEA", {"secret", false, false});
    s.txn->setStandardPolicySet();
    std::filesystem::create_directories(objects);
    std::filesystem::permissions(objects, std::filesystem::perms::owner_all);
    s.store = std::make_shared<PeerObjectStore>(objects);
    installObjectHandlers(s.peer, s.txn, s.store);
    s.restore = installRestoreHandlers(s.peer, s.store);
}

} // namespace vudpeer
