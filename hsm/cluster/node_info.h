// The node set's file VUDNodeSet and its records: NodeInfo, one node's
// number, host, failover state and the ports of its daemons and its
// management agent; NodeInformations, the node set in memory, read from the
// private copy and written back by publishing a whole new file.
//
//   <VUDNodeSet>
//     <Node>
//       <BrivanePort max="65535" min="0" type="uint">1555</BrivanePort>
//       <HostID type="hex">0x1a2b</HostID>
//       <Hostname maxlength="1025" type="string">node1</Hostname>
//       <Lock max="2" min="0" type="uint">0</Lock>
//       <NodeID type="int">1</NodeID>
//       ... VudautomigPort, VudmonitorPort, VudrecallPort, VudrootPort,
//           VudscoutPort, VudwatchPort as BrivanePort
//     </Node>
//   </VUDNodeSet>
#pragma once

#include <cstdint>
#include <map>

namespace Tolbe {
class cXML_Utility;
}

constexpr unsigned NODEINFO_HOSTNAME_SIZE = 1025;
constexpr int32_t NODEINFO_DEFAULT_BRIVANE_PORT = 1555;

struct NodeInfo {
    int32_t Lock = 0;
    char Hostname[NODEINFO_HOSTNAME_SIZE] = {};
    uint32_t HostID = 0;
    int16_t NodeID = 0;
    int32_t BrivanePort = NODEINFO_DEFAULT_BRIVANE_PORT;
    int32_t VudscoutPort = 0;
    int32_t VudrecallPort = 0;
    int32_t VudautomigPort = 0;
    int32_t VudmonitorPort = 0;
    int32_t VudrootPort = 0;
    int32_t VudwatchPort = 0;

    NodeInfo() = default;
    // Reads the record from the document's current Node element; raises
    // cTextException when its HostID holds no "x".
    explicit NodeInfo(const Tolbe::cXML_Utility &node);
    // Appends the eleven elements to the document's current (new) Node
    // element and leaves the document there.
    void WriteToXML(Tolbe::cXML_Utility &node) const;
};

class NodeInformations {
public:
    // Fills the map from a current private copy (fetched when needed); the
    // file is parsed under the private lock.  0, or -1.
    int ReadNodeInformation();
    // Publishes the map as a new node-set file; 0 when published, -1 when
    // not (the private copy is then removed, so the next read fetches).
    int WriteNodeInformation();
    // The record of the number (above 0), or of the first record with
    // exactly that host name; null when there is none.
    NodeInfo *FindNodeInfo(int16_t nodeId);
    NodeInfo *FindNodeInfo(const char *hostname);
    // 0, or -1 when a record of the number (above 0) is there already.
    int AddNewNodeInfo(const NodeInfo &info);
    // 0, or -1 when the number is 0 or below or not present.
    int RemoveNodeInfo(int16_t nodeId);
    // The status-change time of the private copy, -1 when it cannot be
    // examined.
    long getVUDNodeSetFileTime() const;

    const std::map<int16_t, NodeInfo> &nodes() const { return m_nodes; }

    // Reads the node set from the file into the map (no lock, no fetch);
    // 0, or -1.  WriteNodeInformation's document, saved to path without
    // publishing; true when written.
    int ParseFile(const char *path);
    bool SaveFile(const char *path) const;

private:
    std::map<int16_t, NodeInfo> m_nodes;
};
