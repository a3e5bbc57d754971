// The harness of several nodes on one machine (testing/cluster/cluster.h)
// and the node set over it: each test runs again in namespaces of its own
// and brings up three nodes on one bridge.
#include "testing/cluster/cluster.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using vudtest::Cluster;
using vudtest::ClusterNode;
using vudtest::ClusterProcess;

std::string tool() { return vudtest::buildPath("/testing/cluster/vud_cluster_tool"); }

std::string trimmed(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == ' '))
        s.pop_back();
    return s;
}

// The processes of node n as the test sees them, by name.
std::vector<pid_t> nodeProcesses(ClusterNode &node, const std::string &comm) {
    std::vector<pid_t> out;
    std::string mark = std::string(vudtest::kClusterNodeVar) + "=" + node.dir() + "/";
    for (const auto &e : fs::directory_iterator("/proc")) {
        std::string name = e.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        if (vudtest::clusterReadFile("/proc/" + name + "/comm") != comm + "\n")
            continue;
        std::string stat = vudtest::clusterReadFile("/proc/" + name + "/stat");
        size_t close = stat.rfind(')');
        if (close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] == 'Z')
            continue;
        if (vudtest::clusterReadFile("/proc/" + name + "/environ").find(mark) != std::string::npos)
            out.push_back(static_cast<pid_t>(std::atoi(name.c_str())));
    }
    return out;
}

// A small TCP server in a node that answers every connection with the
// node's host name.
const char *const kNameServer =
    "import socket,sys\n"
    "s=socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)\n"
    "s.bind((sys.argv[1], 7000)); s.listen(8)\n"
    "open('/etc/pelk/Tarnwell/listening','w').close()\n"
    "while True:\n"
    "    c,_=s.accept(); c.sendall(socket.gethostname().encode()); c.close()\n";
const char *const kNameClient =
    "import socket,sys\n"
    "c=socket.create_connection((sys.argv[1], 7000), timeout=5); print(c.recv(100).decode())\n";

bool waitFor(const std::string &path, int ms) {
    for (int i = 0; i < ms / 10; i++) {
        if (access(path.c_str(), F_OK) == 0)
            return true;
        usleep(10000);
    }
    return false;
}

// Each node: its host name, its own processes, its own /etc/pelk/Tarnwell
// and /run, its address on the bridge and the names of the others; shared:
// the image, the repository and the broker, whose sessions outlive a node
// killed with kill -9 of its init.  A killed node comes up again.
TEST(Cluster, NodesOnOneBridge) {
    if (!vudtest::clusterInner())
        return vudtest::runClusterInner("Cluster.NodesOnOneBridge");
    Cluster c;
    c.addImage("/srv/hsmvol1", "vrexfs1", "node1");
    c.withBroker();
    std::string why;
    ASSERT_TRUE(c.start(3, &why)) << why;

    for (int n = 1; n <= 3; n++) {
        ClusterNode &node = c.node(n);
        std::string out;
        ASSERT_EQ(0, node.run({"hostname"}, &out)) << out;
        EXPECT_EQ(node.host() + "\n", out);
        // Only the node's init (pid 1) and ps itself.
        ASSERT_EQ(0, node.run({"ps", "-e", "-o", "comm="}, &out)) << out;
        EXPECT_EQ("vudnodeinit\nps\n", out) << node.host();
        EXPECT_EQ("vudnodeinit\n", node.sh("cat /proc/1/comm"));
        EXPECT_EQ(node.address(), trimmed(node.sh("ip -4 -o addr show dev eth0 | "
                                                  "sed 's/.*inet \\([0-9.]*\\)\\/24.*/\\1/'")));
        // Its own Tarnwell directory and /run.
        node.sh("echo " + node.host() + " > /etc/pelk/Tarnwell/mine; touch /run/mine-" + node.host());
        EXPECT_EQ(node.host() + "\n", vudtest::clusterReadFile(node.tarnwell() + "/mine"));
        EXPECT_EQ("/run/mine-" + node.host() + "\n", node.sh("ls /run/mine-*"));
        // The broker's socket, shared.
        EXPECT_EQ("ok\n", node.sh("test -S /run/vuddmapi/broker.sock && echo ok"));
        // The repository, shared: the node's number by its host name.
        ASSERT_EQ(0, node.run({"/usr/opk/vrexfs/bin/vrexvud", "vudGetNodeNumber"}, &out)) << out;
        EXPECT_EQ(std::to_string(n) + "\n", out);
    }
    EXPECT_FALSE(fs::exists("/run/mine-node1")); // not in the test's /run either

    // The network: node2 serves its name on its cluster address; node1 and
    // node3 reach it by name, the test over the bridge.
    ClusterProcess server = c.node(2).spawn({"python3", "-c", kNameServer, "10.77.0.2"});
    ASSERT_TRUE(waitFor(c.node(2).tarnwell() + "/listening", 10000))
        << vudtest::clusterReadFile(server.log);
    std::string out;
    ASSERT_EQ(0, c.node(1).run({"python3", "-c", kNameClient, "node2"}, &out)) << out;
    EXPECT_EQ("node2\n", out);
    ASSERT_EQ(0, c.node(3).run({"python3", "-c", kNameClient, "node2"}, &out)) << out;
    EXPECT_EQ("node2\n", out);
    EXPECT_EQ("node2\n", vudtest::clusterShell("python3 -c \"$(printf '%s' \"" +
                                               std::string(kNameClient) + "\")\" node2"));
    // node1's ps still sees only its own.
    ASSERT_EQ(0, c.node(1).run({"ps", "-e", "-o", "comm="}, &out));
    EXPECT_EQ("vudnodeinit\nps\n", out);

    // The image, shared.
    c.node(1).sh("echo shared > /srv/hsmvol1/f");
    EXPECT_EQ("shared\n", c.node(3).sh("cat /srv/hsmvol1/f"));
    EXPECT_EQ("ext4\n", c.node(3).sh("awk '$2 == \"/srv/hsmvol1\" { print $3 }' /proc/mounts"));

    // The broker, shared: a session made on node1 is seen from node3 and
    // stays when node1's processes are killed, a detached one among them.
    ASSERT_EQ(0, c.node(1).run({tool(), "session", "wat1"}, &out)) << out;
    ASSERT_EQ(0, c.node(3).run({tool(), "sessions"}, &out)) << out;
    EXPECT_NE(std::string::npos, out.find("wat1\n")) << out;
    ASSERT_EQ(0, c.node(1).run({"/bin/sh", "-c", "sleep 1000 </dev/null >/dev/null 2>&1 &"}, &out));
    ClusterProcess sleeper = c.node(1).spawn({"sleep", "1000"}, {}, "sleeper");
    ASSERT_TRUE(c.node(1).running(sleeper));
    ASSERT_EQ(0, c.node(1).run({"ps", "-e", "-o", "comm="}, &out));
    EXPECT_EQ("vudnodeinit\nsleep\nsleep\nps\n", out);
    std::vector<pid_t> sleeps = nodeProcesses(c.node(1), "sleep");
    EXPECT_EQ(2u, sleeps.size());
    c.node(1).killAll();
    EXPECT_FALSE(c.node(1).up());
    EXPECT_EQ(128 + SIGKILL, c.node(1).wait(sleeper, 1000));
    for (pid_t pid : sleeps)
        EXPECT_NE(0, kill(pid, 0)) << pid;
    EXPECT_TRUE(nodeProcesses(c.node(1), "sleep").empty());
    ASSERT_EQ(0, c.node(3).run({tool(), "sessions"}, &out)) << out;
    EXPECT_NE(std::string::npos, out.find("wat1\n")) << out;
    // node2 still serves; node1 comes back with its directory and address.
    ASSERT_EQ(0, c.node(3).run({"python3", "-c", kNameClient, "node2"}, &out)) << out;
    ASSERT_TRUE(c.node(1).start(&why)) << why;
    ASSERT_EQ(0, c.node(1).run({"hostname"}, &out));
    EXPECT_EQ("node1\n", out);
    EXPECT_EQ("node1\n", c.node(1).sh("cat /etc/pelk/Tarnwell/mine"));
    EXPECT_EQ("vuddmapi\n", c.node(1).sh("ls /run")); // a new /run
    ASSERT_EQ(0, c.node(1).run({"python3", "-c", kNameClient, "node2"}, &out)) << out;
    EXPECT_EQ("node2\n", out);
    ASSERT_EQ(0, c.node(1).run({"ps", "-e", "-o", "comm="}, &out));
    EXPECT_EQ("vudnodeinit\nps\n", out);
}

std::string xpath(const std::string &file, const std::string &expr) {
    return trimmed(vudtest::clusterShell("xmllint --xpath '" + expr + "' '" + file + "'"));
}

// The node set over an empty repository: the first node publishes only its
// own record; after all three entered, their private copies agree and each
// holds its two-byte instance number.
TEST(Cluster, NodeSetOfThreeNodes) {
    if (!vudtest::clusterInner())
        return vudtest::runClusterInner("Cluster.NodeSetOfThreeNodes");
    Cluster c;
    std::string why;
    ASSERT_TRUE(c.start(3, &why)) << why;
    std::string out;
    ASSERT_EQ(0, c.node(1).run({tool(), "instance"}, &out)) << out;
    EXPECT_EQ("1\n", out);
    std::string data = c.repository() + "/data";
    std::string mine = c.node(1).tarnwell() + "/config/VUDNodeSet";
    for (const std::string &file : {data, mine}) {
        EXPECT_EQ("1", xpath(file, "count(/VUDNodeSet/Node)")) << file;
        EXPECT_EQ("1", xpath(file, "string(/VUDNodeSet/Node/NodeID)"));
        EXPECT_EQ("node1", xpath(file, "string(/VUDNodeSet/Node/Hostname)"));
        EXPECT_EQ("0", xpath(file, "string(/VUDNodeSet/Node/Lock)"));
        EXPECT_EQ("0x", xpath(file, "substring(/VUDNodeSet/Node/HostID,1,2)"));
        EXPECT_EQ("1555", xpath(file, "string(/VUDNodeSet/Node/BrivanePort)"));
        EXPECT_EQ("6", xpath(file, "count(/VUDNodeSet/Node/*[starts-with(name(),\"Vud\")])"));
        EXPECT_EQ("0", xpath(file, "sum(/VUDNodeSet/Node/*[starts-with(name(),\"Vud\")])"));
    }
    EXPECT_EQ("1\n", vudtest::clusterReadFile(c.node(1).tarnwell() + "/config/VUDNSRVersion"));

    for (int n = 2; n <= 3; n++) {
        ASSERT_EQ(0, c.node(n).run({tool(), "instance"}, &out)) << out;
        EXPECT_EQ(std::to_string(n) + "\n", out);
    }
    // Each reads the node set; the older copies are fetched again.
    for (int n = 1; n <= 3; n++) {
        ASSERT_EQ(0, c.node(n).run({tool(), "nodes"}, &out)) << out;
        EXPECT_EQ("1 node1 0\n2 node2 0\n3 node3 0\n", out) << c.node(n).host();
    }
    std::string copy = vudtest::clusterReadFile(mine);
    EXPECT_EQ(vudtest::clusterReadFile(data), copy);
    for (int n = 1; n <= 3; n++) {
        std::string file = c.node(n).tarnwell() + "/config/VUDNodeSet";
        EXPECT_EQ(copy, vudtest::clusterReadFile(file)) << c.node(n).host();
        EXPECT_EQ("3", xpath(file, "count(/VUDNodeSet/Node)"));
        EXPECT_EQ("node" + std::to_string(n),
                  xpath(file, "string(/VUDNodeSet/Node[NodeID=" + std::to_string(n) + "]/Hostname)"));
        EXPECT_EQ("3\n", vudtest::clusterReadFile(c.node(n).tarnwell() + "/config/VUDNSRVersion"));
        std::string instance = c.node(n).tarnwell() + "/config/instance";
        EXPECT_EQ(2u, fs::file_size(instance));
        EXPECT_EQ(std::to_string(n),
                  trimmed(vudtest::clusterShell("od -An -td2 '" + instance + "' | tr -d ' '")));
    }
}

} // namespace

namespace {

// The one broker serves every node: a stub made by a recall handler on
// node2 is read from node3, whose read waits for the handler's answer and
// then gets the bytes.
TEST(Cluster, RecallAcrossNodes) {
    if (!vudtest::clusterInner())
        return vudtest::runClusterInner("Cluster.RecallAcrossNodes");
    Cluster c;
    c.addImage("/srv/hsmvol1", "vrexfs1", "node2");
    c.withBroker();
    std::string why;
    ASSERT_TRUE(c.start(3, &why)) << why;
    c.node(2).sh("printf 'the bytes of node2' > /srv/hsmvol1/stub");
    ClusterProcess handler =
        c.node(2).spawn({tool(), "recall-once", "rec2", "/srv/hsmvol1/stub"}, {}, "handler");
    auto armed = [&] {
        for (int i = 0; i < 1000; i++) {
            if (vudtest::clusterReadFile(handler.log).find("armed\n") != std::string::npos)
                return true;
            if (!c.node(2).running(handler))
                return false;
            usleep(10000);
        }
        return false;
    };
    ASSERT_TRUE(armed()) << vudtest::clusterReadFile(handler.log);
    EXPECT_EQ("0 18\n", c.node(3).sh("stat -c '%b %s' /srv/hsmvol1/stub")); // punched
    std::string out;
    ASSERT_EQ(0, c.node(3).run({"cat", "/srv/hsmvol1/stub"}, &out, {}, 20000)) << out;
    EXPECT_EQ("the bytes of node2", out);
    EXPECT_EQ(0, c.node(2).wait(handler, 10000));
    EXPECT_EQ("armed\nREAD\n", vudtest::clusterReadFile(handler.log));
    // The data is back: a second read raises nothing.
    ASSERT_EQ(0, c.node(1).run({"cat", "/srv/hsmvol1/stub"}, &out, {}, 10000)) << out;
    EXPECT_EQ("the bytes of node2", out);
}

} // namespace
