// The server's side of the restartable-restore list for the storage-server
// test peer: RestoreQry answered with one RestoreQryResp per restartable
// restore the test has put in, then EndTxn, the way a storage server lists
// the interrupted no-query restores of a node.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "testing/peer/storage_peer.h"

namespace vudpeer {

constexpr uint32_t kRestoreQry = 0x62;
constexpr uint32_t kRestoreQryResp = 0x63;

// One restartable restore as the server keeps it.
struct PeerRestartable {
    std::string node;
    std::string owner;
    uint8_t objType = 1;
    Bytes startDate = Bytes(7, 0);
    Bytes pitDate = Bytes(7, 0);
    uint8_t mountWait = 1;
    uint32_t byteLimit = 0;
    uint32_t minSize = 0;
    uint32_t sessionNum = 0;
    Bytes options; // the options-info block, as the client wrote it
};

// The options-info block of a no-query restore: preserve path, replace and
// subdirectory bytes, the source, the destination (none when empty), the
// if-newer byte and, when given, the delta-file directory.  Names carry
// their terminating zero in their length.
Bytes restartOptionsBlock(uint8_t preservePath, uint8_t replace, uint8_t subdirs,
                          const std::string &source, const std::string &dest, uint8_t ifNewer,
                          const std::string *dcSubPath = nullptr);

class PeerRestartState {
public:
    void add(PeerRestartable restore);
    // The transaction's answer after the list: vote 1 commits, 2 aborts.
    void setEnd(uint8_t vote, uint8_t reason);
    // The node and owner each RestoreQry named, in order.
    std::vector<std::pair<std::string, std::string>> queries() const;

    std::vector<Bytes> onRestoreQry(const ReceivedVerb &verb);

private:
    mutable std::mutex mutex_;
    std::vector<PeerRestartable> restores_;
    std::vector<std::pair<std::string, std::string>> queries_;
    uint8_t vote_ = 1;
    uint8_t reason_ = 0;
};

std::shared_ptr<PeerRestartState> installRestartHandlers(StoragePeer &peer);

} // namespace vudpeer
