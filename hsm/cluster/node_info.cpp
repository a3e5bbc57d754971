// The node-set file and its records.
#include "hsm/cluster/node_info.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "foundation/text_exception.h"
#include "foundation/xml_utility.h"
#include "hsm/cluster/nodeset_repository.h"
#include "hsm/common/program_identity.h"
#include "messages/trace.h"

// Turns the node set from XML into a map keyed by node number and back. ReadNodeInformation makes
// sure of a current private copy and parses it under the private lock, one NodeInfo for each Node
// element. Callers then change the map through the find, add and remove methods; nothing is
// published until WriteNodeInformation saves a temporary file and hands it to replaceVUDNSR. When
// that is refused the private copy is dropped, so a caller has to read again and repeat its
// change.
static const char trSrcFile[] = __FILE_NAME__;

using Tolbe::cXML_Utility;

namespace {

// Same order as the fields in portField: index 6 is VudwatchPort in both. A new port has to enter
// both lists and the two loops that count to 7.
const char *const PORT_NAMES[] = {"BrivanePort",    "VudscoutPort",   "VudrecallPort",
                                  "VudautomigPort", "VudmonitorPort", "VudrootPort",
                                  "VudwatchPort"};

// Gives a pointer into n, so one table serves reading and writing. The index is not checked and
// must be 0 to 6.
int32_t *portField(NodeInfo &n, int i) {
    int32_t *fields[] = {&n.BrivanePort,    &n.VudscoutPort,   &n.VudrecallPort,
                         &n.VudautomigPort, &n.VudmonitorPort, &n.VudrootPort,
                         &n.VudwatchPort};
    return fields[i];
}

void element(cXML_Utility &doc, const char *name, const std::string &text, bool range,
             bool isString) {
    // The new element is active until DeactivateNode, which returns to the Node element, so calls
    // in a row make siblings.
    doc.CreateAndActivateNewElement(name);
    if (isString) {
        Tolbe::SaveNodeAttribute(doc, "type", "string");
        Tolbe::SaveNodeAttribute(doc, "maxlength", (uint32_t)NODEINFO_HOSTNAME_SIZE);
    } else if (range) {
        Tolbe::SaveNodeAttribute(doc, "type", "uint");
        Tolbe::SaveNodeAttribute(doc, "max", (int32_t)(strcmp(name, "Lock") == 0 ? 2 : 65535));
        Tolbe::SaveNodeAttribute(doc, "min", (int32_t)0);
    } else {
        Tolbe::SaveNodeAttribute(doc, "type", strcmp(name, "HostID") == 0 ? "hex" : "int");
    }
    doc.SaveDataToNode(text);
    doc.DeactivateNode();
}

} // namespace

NodeInfo::NodeInfo(const cXML_Utility &node) {
    Tolbe::ReadNodeData(node, "NodeID", NodeID, (int16_t)0);
    std::string host;
    Tolbe::ReadNodeData(node, "Hostname", host, "");
    memset(Hostname, 0, sizeof Hostname);
    // At most 1024 bytes are copied into the zeroed field, so a longer name is cut and the last
    // byte stays the terminator.
    memcpy(Hostname, host.data(), std::min(host.size(), sizeof Hostname - 1));
    Tolbe::ReadNodeData(node, "Lock", Lock, (int32_t)0);
    std::string hex;
    Tolbe::ReadNodeData(node, "HostID", hex, "0x0");
    // The digits start after the first lower-case x: "0x1a2b" gives "1a2b", which is 6699. Without
    // an x the exception makes the whole ParseFile fail.
    size_t x = hex.find('x');
    if (x == std::string::npos)
        throw cTextException("HostID \"%.64s\" is not hexadecimal", hex.c_str());
    const char *digits = hex.c_str() + x + 1;
    HostID = 0;
    // strtoul would also take blanks or a sign; with this test "0x" and "0x-1" both give 0.
    if (isxdigit((unsigned char)digits[0]))
        HostID = (uint32_t)strtoul(digits, nullptr, 16);
    for (int i = 0; i < 7; ++i)
        Tolbe::ReadNodeData(node, PORT_NAMES[i], *portField(*this, i), (int32_t)0);
    TRACE(TR_SM, "NodeInfo: node(%d) host(%s) lock(%d) hostid(0x%x)\n", NodeID, Hostname, Lock,
          HostID);
}

void NodeInfo::WriteToXML(cXML_Utility &doc) const {
    element(doc, "NodeID", std::to_string(NodeID), false, false);
    element(doc, "Hostname", Hostname, false, true);
    element(doc, "Lock", std::to_string(Lock), true, false);
    char hex[16];
    snprintf(hex, sizeof hex, "0x%x", HostID);
    element(doc, "HostID", hex, false, false);
    // portField wants a record it could change; here the fields are only read.
    NodeInfo &self = const_cast<NodeInfo &>(*this);
    for (int i = 0; i < 7; ++i)
        element(doc, PORT_NAMES[i], std::to_string(*portField(self, i)), true, false);
}

int NodeInformations::ParseFile(const char *path) {
    try {
        cXML_Utility doc(0);
        if (!doc.Parse(path))
            throw cTextException("cannot parse");
        for (Tolbe::cXMLiterator it(doc, "Node"); !it.end(); ++it) {
            cXML_Utility node = *it;
            NodeInfo info(node);
            // The map is not cleared first: a record replaces an earlier one of the same number,
            // and those read before a failure stay. Use the map only after a result of 0.
            m_nodes[info.NodeID] = info;
        }
    } catch (const std::exception &e) {
        TRACE(TR_SM, "Unable to parse VUDNodeSet. File may be corrupted or does not exist.\n");
        TRACE(TR_SM, "%s: %s\n", path, e.what());
        return -1;
    }
    return 0;
}

int NodeInformations::ReadNodeInformation() {
    static const char fn[] = "NodeInformations::ReadNodeInformation";
    TREnterExit<char> tr(trSrcFile, __LINE__, fn);
    if (locatePrivateNSR() != 0) {
        TRACE(TR_SM, "%s: no current private copy of the node set\n", fn);
        return -1;
    }
    if (lockPrivateVUDFiles() != 0)
        return -1;
    int rc = ParseFile(NSR_CONFIG_DIR "/" NSR_NODESET_FILE);
    // ParseFile turns standard exceptions into -1, so the lock is released after a failed parse as
    // well.
    unlockPrivateVUDFiles();
    return rc;
}

bool NodeInformations::SaveFile(const char *path) const {
    std::string text;
    try {
        cXML_Utility doc(1);
        doc.CreateDocument("VUDNodeSet");
        for (const auto &[number, info] : m_nodes) {
            doc.CreateAndActivateNewElement("Node");
            info.WriteToXML(doc);
            doc.DeactivateNode();
        }
        // The whole text exists before the file is opened, so an XML failure leaves path
        // untouched.
        doc.SaveToString(text);
    } catch (const std::exception &e) {
        TRACE(TR_SM, "%s: %s\n", "NodeInformations::SaveFile", e.what());
        return false;
    }
    int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0)
        return false;
    // A short write counts as failure, and so does a failing close, which may be the first to
    // report a write error. The partial file is then removed.
    bool ok = write(fd, text.data(), text.size()) == (ssize_t)text.size();
    if (close(fd) != 0)
        ok = false;
    if (!ok)
        unlink(path);
    return ok;
}

int NodeInformations::WriteNodeInformation() {
    static const char fn[] = "NodeInformations::WriteNodeInformation";
    TREnterExit<char> tr(trSrcFile, __LINE__, fn);
    char path[NSR_PATH_SIZE];
    snprintf(path, sizeof path, "%s/%s.%d", NSR_CONFIG_DIR, NSR_NODESET_FILE, (int)getpid());
    if (!SaveFile(path)) {
        TRACE(TR_SM, "%s: cannot write %s, errno(%d)\n", fn, path, errno);
        return -1;
    }
    int rc = replaceVUDNSR(path);
    unlink(path);
    if (rc == -1) {
        // Never trust a copy that was not published: fetch at the next read.
        removePrivateNSR();
        return -1;
    }
    return 0;
}

// The pointer leads into the map: changes made through it are what WriteNodeInformation publishes.
// It holds until the record is removed or this object ends.
NodeInfo *NodeInformations::FindNodeInfo(int16_t nodeId) {
    if (nodeId <= 0)
        return nullptr;
    auto it = m_nodes.find(nodeId);
    return it == m_nodes.end() ? nullptr : &it->second;
}

NodeInfo *NodeInformations::FindNodeInfo(const char *hostname) {
    if (hostname == nullptr || hostname[0] == '\0')
        return nullptr;
    // The map runs in order of node number, so of two records with the same host name the lower
    // number wins. Case matters.
    for (auto &[number, info] : m_nodes)
        if (strcmp(info.Hostname, hostname) == 0)
            return &info;
    return nullptr;
}

int NodeInformations::AddNewNodeInfo(const NodeInfo &info) {
    // Adding number 3 twice gives -1 and keeps the first record; a number of 0 or below replaces
    // what is there.
    if (info.NodeID > 0 && m_nodes.count(info.NodeID) != 0)
        return -1;
    m_nodes[info.NodeID] = info;
    return 0;
}

int NodeInformations::RemoveNodeInfo(int16_t nodeId) {
    if (nodeId <= 0 || m_nodes.erase(nodeId) == 0)
        return -1;
    return 0;
}

long NodeInformations::getVUDNodeSetFileTime() const {
    struct stat st;
    if (stat(NSR_CONFIG_DIR "/" NSR_NODESET_FILE, &st) != 0)
        return -1;
    // Status-change time in whole seconds; unlike the modification time, a program cannot set it
    // to a value of its choice.
    return (long)st.st_ctime;
}
