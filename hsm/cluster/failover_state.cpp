// Failover states of the node set's records.
#include "hsm/cluster/failover_state.h"

#include <cstdio>
#include <cstring>
#include <exception>

#include "hsm/cluster/node_info.h"
#include "hsm/cluster/node_instance.h"
#include "messages/messages.h"
#include "messages/trace.h"

// Reads and changes the failover state kept in the node set's records, and translates between node
// numbers and host names. Each lookup or change reads the set afresh into a local
// NodeInformations, and a change is published by writing that object back, so two calls in a row
// may see different sets. Enabling and disabling pick the node and then share
// setFailoverPrivateNSR.
static const char trSrcFile[] = __FILE_NAME__;

namespace {

// Reads the node set; an exception counts as a failed read.
bool readNodes(NodeInformations &nodes, const char *fn) {
    // A thrown exception is traced and then falls through to the same false as a nonzero result,
    // so callers have one case to handle.
    try {
        if (nodes.ReadNodeInformation() == 0)
            return true;
    } catch (const std::exception &e) {
        TRACE(TR_SM, "%s: %s\n", fn, e.what());
    }
    TRACE(TR_SM, "%s: the node set cannot be read\n", fn);
    return false;
}

} // namespace

const char *failoverStateText(int state) {
    switch (state) {
    case FAILOVER_ACTIVE:
        return "active";
    case FAILOVER_DEACTIVATED_BY_HSM:
        return "deactivated by HSM";
    case FAILOVER_DEACTIVATED_BY_USER:
        return "deactivated by User";
    default:
        return "unknown state";
    }
}

int setFailoverPrivateNSR(int16_t nodeId, int state) {
    static const char fn[] = "setFailoverPrivateNSR";
    TREnterExit<char> tr(trSrcFile, __LINE__, fn);
    if (nodeId <= 0)
        return -1;
    NodeInformations nodes;
    if (!readNodes(nodes, fn))
        return -1;
    // info points into nodes, so the new state set through it is what WriteNodeInformation
    // publishes. It must not be used after nodes is gone.
    NodeInfo *info = nodes.FindNodeInfo(nodeId);
    if (info == nullptr)
        return -1;
    if (info->Lock == state)
        return 0;
    // The value is stored as given; one outside 0 to 2 would be shown as "unknown state".
    info->Lock = state;
    return nodes.WriteNodeInformation() == 0 ? 0 : -1;
}

int enableFailoverPrivateNSR() {
    int16_t me = getMyInstanceNo();
    if (me <= 0)
        return -1;
    return setFailoverPrivateNSR(me, FAILOVER_ACTIVE);
}

int disableFailoverPrivateNSR(int state, int16_t nodeId) {
    // The check comes after the replacement, so a node without an instance number is refused just
    // like a node number of 0.
    int16_t node = nodeId == -1 ? getMyInstanceNo() : nodeId;
    if (node <= 0)
        return -1;
    return setFailoverPrivateNSR(node, state);
}

int isRemoteFailoverPrivateNSR(int16_t nodeId) {
    static const char fn[] = "isRemoteFailoverPrivateNSR";
    TREnterExit<char> tr(trSrcFile, __LINE__, fn);
    if (nodeId == 0)
        return -1;
    NodeInformations nodes;
    if (!readNodes(nodes, fn))
        return -1;
    NodeInfo *info = nodes.FindNodeInfo(nodeId);
    // -1 lies outside the states 0 to 2, so a missing record cannot be taken for one of them.
    return info == nullptr ? -1 : info->Lock;
}

int cleanupNSR(int16_t nodeId) {
    static const char fn[] = "cleanupNSR";
    TREnterExit<char> tr(trSrcFile, __LINE__, fn);
    // Here 0 stands for this node, whereas disableFailoverPrivateNSR uses -1 for that.
    int16_t node = nodeId == 0 ? getInstanceNo() : nodeId;
    if (node <= 0)
        return -1;
    NodeInformations nodes;
    // The set is written back after a successful removal; otherwise the stored one stays as it is.
    if (!readNodes(nodes, fn) || nodes.RemoveNodeInfo(node) != 0)
        return -1;
    return nodes.WriteNodeInformation() == 0 ? 0 : -1;
}

char *retrieveNodeNameFromPrivateNSR(int16_t nodeId, char *buffer) {
    static const char fn[] = "retrieveNodeNameFromPrivateNSR";
    TREnterExit<char> tr(trSrcFile, __LINE__, fn);
    if (buffer == nullptr)
        return buffer;
    NodeInformations nodes;
    NodeInfo *info = nullptr;
    if (nodeId > 0 && readNodes(nodes, fn))
        info = nodes.FindNodeInfo(nodeId);
    if (info == nullptr) {
        strcpy(buffer, "unknown");
        return buffer;
    }
    // The full NODEINFO_HOSTNAME_SIZE bytes are cleared, so the buffer must have that size even
    // for a short name. The copy stops one byte earlier, which leaves the terminating zero.
    memset(buffer, 0, NODEINFO_HOSTNAME_SIZE);
    memcpy(buffer, info->Hostname, strnlen(info->Hostname, NODEINFO_HOSTNAME_SIZE - 1));
    return buffer;
}

int retrieveNodeIdFromPrivateNSR(const char *hostname) {
    static const char fn[] = "retrieveNodeIdFromPrivateNSR";
    TREnterExit<char> tr(trSrcFile, __LINE__, fn);
    if (hostname == nullptr || hostname[0] == '\0')
        return -1;
    NodeInformations nodes;
    if (!readNodes(nodes, fn))
        return -1;
    NodeInfo *info = nodes.FindNodeInfo(hostname);
    return info == nullptr ? -1 : info->NodeID;
}

void printFailoverStatusFromPrivateNSR() {
    static const char fn[] = "printFailoverStatusFromPrivateNSR";
    TREnterExit<char> tr(trSrcFile, __LINE__, fn);
    NodeInformations nodes;
    if (!readNodes(nodes, fn))
        return;
    for (const auto &[number, info] : nodes.nodes())
        nlfprintf(stdout, 9463, info.Hostname, (int)info.NodeID, failoverStateText(info.Lock));
}
