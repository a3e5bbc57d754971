// ServerListInterface: the one door to a managed file system's multi-server
// list.  A caller constructs it for a file system, makes one or two calls
// and destroys it; adding or removing a server regenerates the placement
// rule set from the list in memory, in list order.
#pragma once

#include <cstdint>
#include <string>

#include "hsm/common/server_list.h"

class ServerListInterface {
public:
    enum UpdateMode { UPDATE_ADD = 0, UPDATE_SUBTRACT = 1 };

    explicit ServerListInterface(const std::string &fileSystem);
    virtual ~ServerListInterface();
    ServerListInterface(const ServerListInterface &) = delete;
    ServerListInterface &operator=(const ServerListInterface &) = delete;

    bool isServerInList(const std::string &name);
    uint64_t getBytesTransferred(const std::string &name);
    uint64_t getFilesTransferred(const std::string &name);
    uint16_t getThroughput(const std::string &name);
    int updateBytesTransferred(const std::string &name, int mode, uint64_t n);
    int updateFilesTransferred(const std::string &name, int mode, uint64_t n);
    int updateThroughput(const std::string &name, uint16_t t);
    int updateFullEntry(const std::string &name, int mode, uint64_t bytes, uint64_t files,
                        uint16_t t);
    // The result of the rule-set regeneration (0 for a name that may not
    // name a server: nothing is added and nothing rewritten).
    int addServerListEntry(const std::string &name);
    // 0 without regenerating when the entry file cannot be unlinked.
    int removeServerListEntry(const std::string &name);
    ServerList::Entries *getServerList();
    int updateRuleSet();
    std::string toString();

private:
    std::string fileSystem_;
    ServerList *list_;
};
