// The heartbeat of three nodes over the daemon SOAP interface: each node
// runs the responsiveness service (vud_cluster_tool heartbeat) on the watch
// daemon's port; the test captures what they send each other on the
// bridge.  One node's service stopped (SIGSTOP) is declared failed by the
// others, and continued it is taken back after a positive join.  This run
// takes minutes (a failure is detected after two missed pings, 30 s apart,
// each timing out after 15 s): it has a label of its own, "cluster_long".
#include "testing/cluster/cluster.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fcntl.h>
#include <map>
#include <set>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

namespace {

using vudtest::Cluster;
using vudtest::ClusterNode;
using vudtest::ClusterProcess;
using Clock = std::chrono::steady_clock;

constexpr unsigned kWatchPort = 23157;

std::string tool() { return vudtest::buildPath("/testing/cluster/vud_cluster_tool"); }

// A line of a service's event log: "<seconds> <event> <host:port>".
struct Event {
    double t;
    std::string what, peer;
};

std::vector<Event> events(const ClusterProcess &p) {
    std::vector<Event> out;
    std::istringstream in(vudtest::clusterReadFile(p.log));
    for (std::string line; std::getline(in, line);) {
        std::istringstream l(line);
        Event e;
        if (l >> e.t >> e.what >> e.peer)
            out.push_back(e);
    }
    return out;
}

// The last event of peer in the log, "" for none.
std::string lastEvent(const ClusterProcess &p, const std::string &peer) {
    std::string last;
    for (const Event &e : events(p))
        if (e.peer == peer)
            last = e.what;
    return last;
}

// A captured operation: "<t> <src>:<sport> <dst>:<dport> <op> name=value ...".
struct Message {
    double t;
    std::string src, dst, op;
    std::map<std::string, std::string> fields;
};

std::vector<Message> captured(const std::string &file) {
    std::vector<Message> out;
    std::istringstream in(vudtest::clusterReadFile(file));
    for (std::string line; std::getline(in, line);) {
        std::istringstream l(line);
        Message m;
        if (!(l >> m.t >> m.src >> m.dst >> m.op))
            continue;
        for (std::string f; l >> f;) {
            size_t eq = f.find('=');
            if (eq != std::string::npos)
                m.fields[f.substr(0, eq)] = f.substr(eq + 1);
        }
        out.push_back(m);
    }
    return out;
}

std::string endpointOf(int node) { return "10.77.0." + std::to_string(node) + ":" + std::to_string(kWatchPort); }

// The messages of op from node a's service to node b's (the sender
// naming its watch daemon's port).
std::vector<Message> between(const std::vector<Message> &all, const std::string &op, int a, int b) {
    std::vector<Message> out;
    std::string from = "10.77.0." + std::to_string(a) + ":";
    for (const Message &m : all) {
        auto port = m.fields.find("sourcePort");
        if (m.op == op && m.src.rfind(from, 0) == 0 && m.dst == endpointOf(b) &&
            port != m.fields.end() && port->second == std::to_string(kWatchPort))
            out.push_back(m);
    }
    return out;
}

using vudtest::clusterWaitUntil;

// The capture of the nodes' SOAP traffic, a child of the test.
struct Capture {
    pid_t pid = -1;
    std::string file;
    Clock::time_point started;
    bool start(const std::string &base) {
        file = base + "/capture.txt";
        std::string script = vudtest::sourcePath("/testing/cluster/soap_capture.py");
        std::string port = std::to_string(kWatchPort), log = base + "/capture.log";
        pid = fork();
        if (pid == 0) {
            int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            dup2(fd, 1);
            dup2(fd, 2);
            execlp("python3", "python3", script.c_str(), file.c_str(), port.c_str(), (char *)nullptr);
            _exit(127);
        }
        for (int i = 0; i < 500 && access(file.c_str(), F_OK) != 0; i++)
            usleep(10000);
        started = Clock::now();
        return access(file.c_str(), F_OK) == 0;
    }
    ~Capture() {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }
};

// Posts one responsiveness message by hand to the watch daemon of a node
// and, when given a port to listen on, prints the operation and fields of
// what comes back there within 5 s ("nothing" when nothing connects):
//   python3 -c kHandPost OP HOST PORT ID TARGET signed|unsigned LISTEN
// A signed message carries the signature a node's daemon gives it, with the
// node set's secret in the repository the nodes share (none without one).
const char *const kHandPost = R"(
import hashlib, hmac, http.client, os, re, socket, sys
op, host, port, mid, target, sign, listen = sys.argv[1:8]
l = None
if listen != "0":
    l = socket.socket(); l.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    l.bind(("", int(listen))); l.listen(1); l.settimeout(5)
body = ('<?xml version="1.0" encoding="UTF-8"?>'
        '<SOAP-ENV:Envelope xmlns:SOAP-ENV="http://schemas.xmlsoap.org/soap/envelope/" '
        'xmlns:hsm="urn:vud:hsm:comm"><SOAP-ENV:Body><hsm:%s>'
        '<sourceHost>%s</sourceHost><sourcePort>%s</sourcePort><messageId>%s</messageId>'
        '</hsm:%s></SOAP-ENV:Body></SOAP-ENV:Envelope>' % (op, host, port, mid, op)).encode()
headers = {"Content-Type": "text/xml; charset=utf-8", "SOAPAction": '""'}
secret = "/usr/opk/vrexfs/var/repository/hsmcomm.key"
if sign == "signed" and os.path.exists(secret):
    key = bytes.fromhex(open(secret).read().strip())
    nonce = os.urandom(16).hex()
    mac = hmac.new(key, b"VUD-HSMCOMM-1\n" + nonce.encode() + b"\n" + body, hashlib.sha256)
    headers["X-VUD-Auth"] = nonce + " " + mac.hexdigest()
c = http.client.HTTPConnection(target, 23157, timeout=20)
c.request("POST", "/", body, headers)
try:  # a one-way call: the dispatcher may close without an answer
    c.getresponse().read()
except http.client.HTTPException:
    pass
c.close()
if l is None:
    print("posted"); sys.exit(0)
try:
    s, _ = l.accept()
except socket.timeout:
    print("nothing"); sys.exit(0)
s.settimeout(20)
data = b""
while not re.search(rb"</[A-Za-z0-9_-]*:?Envelope>", data):
    more = s.recv(65536)
    if not more:
        break
    data += more
s.sendall(b"HTTP/1.1 202 Accepted\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"); s.close()
op = re.search(rb"<(?:[A-Za-z0-9_-]+:)?(ResponsivenessService[A-Za-z]*)[ >]", data).group(1).decode()
fields = re.findall(rb"<([A-Za-z]+)>([^<]*)</\1>", data)
print(op, " ".join("%s=%s" % (k.decode(), v.decode()) for k, v in fields))
)";

TEST(ClusterHeartbeat, ThreeNodesStopAndContinue) {
    if (!vudtest::clusterInner())
        return vudtest::runClusterInner("ClusterHeartbeat.ThreeNodesStopAndContinue");
    Cluster c;
    std::string why;
    ASSERT_TRUE(c.start(3, &why)) << why;
    std::string out;
    for (int n = 1; n <= 3; n++)
        ASSERT_EQ(0, c.node(n).run({tool(), "instance"}, &out)) << out;
    Capture cap;
    ASSERT_TRUE(cap.start(c.base())) << vudtest::clusterReadFile(c.base() + "/capture.log");

    std::vector<ClusterProcess> hb;
    for (int n = 1; n <= 3; n++)
        hb.push_back(c.node(n).spawn({tool(), "heartbeat", "node1", "node2", "node3"}, {}, "heartbeat"));
    auto peerOf = [](int n) { return "node" + std::to_string(n) + ":" + std::to_string(kWatchPort); };
    auto allOnline = [&] {
        for (int a = 1; a <= 3; a++)
            for (int b = 1; b <= 3; b++)
                if (a != b && lastEvent(hb[a - 1], peerOf(b)) != "online")
                    return false;
        return true;
    };
    ASSERT_TRUE(clusterWaitUntil(60, allOnline)) << vudtest::clusterReadFile(hb[0].log)
                                          << vudtest::clusterReadFile(hb[1].log)
                                          << vudtest::clusterReadFile(hb[2].log);
    for (int n = 1; n <= 3; n++) {
        // The watch daemon's port on the node's cluster address, published.
        EXPECT_NE(std::string::npos, c.node(n).sh("ss -ltnH").find(endpointOf(n) + " "))
            << c.node(n).sh("ss -ltn");
        EXPECT_NE(std::string::npos,
                  c.node(n).sh("cat /etc/pelk/Tarnwell/config/VUDNodeSet").find(
                      "<VudwatchPort max=\"65535\" min=\"0\" type=\"uint\">23157</VudwatchPort>"));
        EXPECT_NE(std::string::npos, vudtest::clusterReadFile(hb[n - 1].log).find("ready " + peerOf(n)));
    }

    // A ping posted by hand from node1 that names a port of node1 the node
    // set does not give, signed or not, gets no answer there; node1's own
    // ping in its own name is answered to its watch daemon (seen below).
    const std::string watch = std::to_string(kWatchPort);
    for (const char *sign : {"unsigned", "signed"}) {
        EXPECT_EQ(0, c.node(1).run({"python3", "-c", kHandPost, "ResponsivenessServicePing", "node1",
                                    "23999", "4243", "node2", sign, "23999"},
                                   &out))
            << out;
        EXPECT_EQ("nothing\n", out) << sign;
    }
    ASSERT_EQ(0, c.node(1).run({"python3", "-c", kHandPost, "ResponsivenessServicePing", "node1",
                                watch, "4242", "node2", "signed", "0"},
                               &out))
        << out;
    // A leave in node2's name, signed by node3 and sent from there: node1
    // keeps node2 online.
    ASSERT_EQ(0, c.node(3).run({"python3", "-c", kHandPost, "ResponsivenessServiceLeave", "node2",
                                watch, "4244", "node1", "signed", "0"},
                               &out))
        << out;
    usleep(2000 * 1000);
    EXPECT_EQ("online", lastEvent(hb[0], peerOf(2))) << vudtest::clusterReadFile(hb[0].log);
    EXPECT_TRUE(clusterWaitUntil(10, [&] {
        for (const Message &m : between(captured(cap.file), "ResponsivenessServicePingResponse", 2, 1))
            if (m.fields.count("messageId") != 0 && m.fields.at("messageId") == "4242")
                return true;
        return false;
    })) << vudtest::clusterReadFile(cap.file);

    // node3 stopped: the others declare it failed within 95 s.
    ASSERT_EQ(0, kill(hb[2].pid, SIGSTOP));
    auto stopped = Clock::now();
    auto failedOnBoth = [&] {
        return lastEvent(hb[0], peerOf(3)) == "failed" && lastEvent(hb[1], peerOf(3)) == "failed";
    };
    ASSERT_TRUE(clusterWaitUntil(100, failedOnBoth)) << vudtest::clusterReadFile(hb[0].log)
                                              << vudtest::clusterReadFile(hb[1].log);
    double detection = std::chrono::duration<double>(Clock::now() - stopped).count();
    EXPECT_LE(detection, 95.0);
    printf("node3 failed on node1 and node2 %.1f s after its stop\n", detection);
    // The survivors keep each other.
    EXPECT_EQ("online", lastEvent(hb[0], peerOf(2)));
    EXPECT_EQ("online", lastEvent(hb[1], peerOf(1)));

    // Continued: back on both after a positive join.
    double continued = std::chrono::duration<double>(Clock::now() - cap.started).count();
    ASSERT_EQ(0, kill(hb[2].pid, SIGCONT));
    auto backOnBoth = [&] {
        std::string a = lastEvent(hb[0], peerOf(3)), b = lastEvent(hb[1], peerOf(3));
        return (a == "online" || a == "recovered") && (b == "online" || b == "recovered");
    };
    ASSERT_TRUE(clusterWaitUntil(60, backOnBoth)) << vudtest::clusterReadFile(hb[0].log)
                                           << vudtest::clusterReadFile(hb[1].log);
    usleep(500000);

    // What went over the wire: one-way joins carrying 610 and their
    // positive responses between every two nodes, pings and their
    // responses with the ids of the pings, all on the watch daemon's port.
    std::vector<Message> all = captured(cap.file);
    ASSERT_FALSE(all.empty()) << vudtest::clusterReadFile(c.base() + "/capture.log");
    for (int a = 1; a <= 3; a++) {
        for (int b = 1; b <= 3; b++) {
            if (a == b)
                continue;
            std::vector<Message> joins = between(all, "ResponsivenessServiceJoin", a, b);
            ASSERT_FALSE(joins.empty()) << a << " to " << b;
            EXPECT_EQ("610", joins[0].fields["serviceVersion"]);
            EXPECT_EQ("node" + std::to_string(a), joins[0].fields["sourceHost"]);
            EXPECT_EQ(std::to_string(kWatchPort), joins[0].fields["sourcePort"]);
            // Every response carries the id of a request it answers; a
            // join that came before the other side knew its peer is
            // answered negatively (-1), a later one positively (0).
            std::set<std::string> joinIds;
            for (Message &j : joins) {
                EXPECT_EQ("610", j.fields["serviceVersion"]);
                joinIds.insert(j.fields["messageId"]);
            }
            int positive = 0;
            for (Message &r : between(all, "ResponsivenessServiceJoinResponse", b, a)) {
                EXPECT_EQ("610", r.fields["serviceVersion"]);
                EXPECT_EQ(1u, joinIds.count(r.fields["messageId"])) << r.fields["messageId"];
                positive += r.fields["response"] == "0";
            }
            EXPECT_GT(positive, 0) << b << " answers a join of " << a << " positively";
            // Pings: every response names a ping sent to the responder.  A
            // ping received counts as a sign of life, so of two nodes one
            // may do all the pinging (below).
            std::set<std::string> pingIds;
            for (Message &p : between(all, "ResponsivenessServicePing", a, b))
                pingIds.insert(p.fields["messageId"]);
            for (Message &r : between(all, "ResponsivenessServicePingResponse", b, a))
                EXPECT_EQ(1u, pingIds.count(r.fields["messageId"])) << r.fields["messageId"];
        }
    }
    // Between every two nodes pings went one way at least, and were answered.
    for (int a = 1; a <= 3; a++) {
        for (int b = a + 1; b <= 3; b++) {
            size_t pings = between(all, "ResponsivenessServicePing", a, b).size() +
                           between(all, "ResponsivenessServicePing", b, a).size();
            size_t answers = between(all, "ResponsivenessServicePingResponse", a, b).size() +
                             between(all, "ResponsivenessServicePingResponse", b, a).size();
            EXPECT_GT(pings, 0u) << "pings between " << a << " and " << b;
            EXPECT_GT(answers, 0u) << "ping responses between " << a << " and " << b;
        }
    }
    // After the continue a positive join took node3 back in.
    bool rejoined = false;
    for (int a = 1; a <= 2; a++) {
        for (Message &m : between(all, "ResponsivenessServiceJoinResponse", 3, a))
            rejoined = rejoined || (m.t >= continued && m.fields["response"] == "0");
        for (Message &m : between(all, "ResponsivenessServiceJoinResponse", a, 3))
            rejoined = rejoined || (m.t >= continued && m.fields["response"] == "0");
    }
    EXPECT_TRUE(rejoined) << vudtest::clusterReadFile(cap.file);
    for (ClusterProcess &p : hb)
        kill(p.pid, SIGKILL);
}

} // namespace
