// The daemon SOAP interface on the wire: the dispatcher in this process,
// curl and Python peers (tests/soap_fake_peer.py) as the other daemons.
// Each scenario runs under testing/isolate in network and UTS namespaces of
// its own: this process is node1 (10.42.0.11), node2 and node3 are
// 10.42.0.12 and .13, and 10.42.0.99 is a host outside the node set, all on
// the private loopback device; the node set lives in the emulated
// repository under the isolated /usr/opk/vrexfs.
#include "hsm/cluster/comm_partners.h"
#include "hsm/cluster/node_info.h"
#include "hsm/cluster/node_instance.h"
#include "hsm/cluster/nodeset_repository.h"
#include "hsm/cluster/cluster_query.h"
#include "hsm/cluster/responsiveness_soap.h"
#include "hsm/cluster/scout_comm.h"
#include "hsm/cluster/soap_client.h"
#include "hsm/cluster/soap_dispatcher.h"
#include "hsm/cluster/soap_security.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <sched.h>
#include <sstream>
#include <string>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include "stdsoap2.h"

#include "foundation/text_exception.h"
#include "messages/message_catalogue.h"
#include "messages/trace.h"
#include "testing/build_paths.h"
#include "testing/isolate_dirs.h"
#include "testing/isolated_rerun.h"
#include "testing/test_user.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

const char *const kNode1 = "10.42.0.11";
const char *const kNode2 = "10.42.0.12";
const char *const kOutsider = "10.42.0.99";
// The node set's secret where the nodes share it (the default).
const char *const kSecretFile = "/usr/opk/vrexfs/var/repository/hsmcomm.key";

void put(const std::string &path, const std::string &text) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::trunc) << text;
}

std::string run(const std::string &command) {
    std::string out;
    FILE *p = popen(command.c_str(), "r");
    if (p == nullptr)
        return out;
    char buf[512];
    while (fgets(buf, sizeof buf, p) != nullptr)
        out += buf;
    pclose(p);
    while (!out.empty() && (out.back() == '\n' || out.back() == ' '))
        out.pop_back();
    return out;
}

std::string envelope(const std::string &body) {
    return "<?xml version=\"1.0\"?><SOAP-ENV:Envelope "
           "xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/soap/envelope/\" "
           "xmlns:hsm=\"urn:vud:hsm:comm\"><SOAP-ENV:Body>" +
           body + "</SOAP-ENV:Body></SOAP-ENV:Envelope>";
}

// The signature header of a request body with the node set's secret, as a
// node's daemon sends it ("" when the secret cannot be read).
std::string signature(const std::string &body) {
    std::ifstream in(kSecretFile);
    std::string hex;
    in >> hex;
    if (hex.size() != 64)
        return "";
    std::string key;
    for (size_t i = 0; i < 64; i += 2)
        key += (char)std::stoi(hex.substr(i, 2), nullptr, 16);
    unsigned char nonce[16];
    RAND_bytes(nonce, sizeof nonce);
    char n[33];
    for (int i = 0; i < 16; ++i)
        snprintf(n + 2 * i, 3, "%02x", nonce[i]);
    std::string text = std::string("VUD-HSMCOMM-1\n") + n + "\n" + body;
    unsigned char mac[32];
    unsigned int len = 0;
    HMAC(EVP_sha256(), key.data(), (int)key.size(), (const unsigned char *)text.data(), text.size(),
         mac, &len);
    std::string out = std::string("X-VUD-Auth: ") + n + " ";
    for (unsigned i = 0; i < len; ++i) {
        char h[3];
        snprintf(h, sizeof h, "%02x", mac[i]);
        out += h;
    }
    return out;
}

enum Signing { SIGNED, UNSIGNED };

// Posts a request with curl from the source address, signed as a node's
// daemon signs it unless asked not to, through the command prefix runAs
// (another user); the answer's text of the first
// element of that local name ("" when none), or the raw answer when
// element is empty.
std::string post(const std::string &from, const std::string &url, const std::string &body,
                 const std::string &element, const std::string &curlExtra = "",
                 Signing sign = SIGNED, const std::string &runAs = "") {
    const std::string request = envelope(body);
    put("/etc/pelk/Tarnwell/request.xml", request);
    fs::permissions("/etc/pelk/Tarnwell/request.xml", fs::perms::owner_read |
                                                          fs::perms::owner_write |
                                                          fs::perms::others_read);
    std::string header = sign == SIGNED ? " -H '" + signature(request) + "'" : "";
    std::string cmd = runAs + "curl -s -m 5 --interface " + from + " " + curlExtra + header +
                      " -H 'Content-Type: text/xml; charset=utf-8' -H 'SOAPAction: \"\"' "
                      "--data-binary @/etc/pelk/Tarnwell/request.xml " +
                      url;
    if (element.empty())
        return run(cmd);
    return run(cmd + " | python3 -c \"import sys,xml.etree.ElementTree as E\n"
                     "d=sys.stdin.read()\n"
                     "t=E.fromstring(d) if d.strip() else None\n"
                     "v=[e.text or '' for e in (t.iter() if t is not None else []) "
                     "if e.tag.split('}')[-1]=='" +
               element + "']\nprint(v[0] if v else '')\"");
}

std::string messageBody(const std::string &op, const std::string &host, unsigned port,
                        unsigned id) {
    return "<hsm:" + op + "><sourceHost>" + host + "</sourceHost><sourcePort>" +
           std::to_string(port) + "</sourcePort><messageId>" + std::to_string(id) +
           "</messageId></hsm:" + op + ">";
}

// A Python peer; stopped by the destructor.
struct Peer {
    pid_t pid = -1;
    Peer(const std::string &name, const std::string &bind, const std::string &args) {
        std::string ready = "/etc/pelk/Tarnwell/ready-" + name;
        fs::remove(ready);
        std::string script = vudtest::sourcePath("/hsm/cluster/tests/soap_fake_peer.py");
        std::string cmd = "exec python3 " + script + " --name " + name + " --bind " + bind +
                          " --log /etc/pelk/Tarnwell/peers.log --ready " + ready + " " + args;
        pid = fork();
        if (pid == 0) {
            execl("/bin/sh", "sh", "-c", cmd.c_str(), (char *)nullptr);
            _exit(127);
        }
        for (int i = 0; i < 500 && !fs::exists(ready); ++i)
            usleep(10 * 1000);
        EXPECT_TRUE(fs::exists(ready)) << name << " did not start";
    }
    ~Peer() {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }
};

// The operations the peers logged, as "name:op" lines in order.
std::string peerOps() {
    return run("python3 -c \"import json\n"
               "for l in open('/etc/pelk/Tarnwell/peers.log'):\n"
               "  d=json.loads(l); print(d['name']+':'+d['op'])\" 2>/dev/null");
}
std::string peerField(const std::string &op, const std::string &field) {
    return run("python3 -c \"import json\n"
               "v=[json.loads(l) for l in open('/etc/pelk/Tarnwell/peers.log')]\n"
               "v=[d['fields'].get('" +
               field + "','') for d in v if d['op']=='" + op +
               "']\nprint(v[-1] if v else '-')\" 2>/dev/null");
}

bool waitFor(const std::function<bool()> &cond, int ms) {
    auto end = Clock::now() + std::chrono::milliseconds(ms);
    while (!cond()) {
        if (Clock::now() > end)
            return false;
        usleep(20 * 1000);
    }
    return true;
}

void setPorts(int16_t node, int scout, int watch) {
    NodeInformations n;
    ASSERT_EQ(0, n.ReadNodeInformation());
    NodeInfo *i = n.FindNodeInfo(node);
    ASSERT_NE(nullptr, i);
    i->VudscoutPort = scout;
    i->VudwatchPort = watch;
    ASSERT_EQ(0, n.WriteNodeInformation());
}

// This process becomes node1 of a three-node set.
void becomeNode1() {
    signal(SIGPIPE, SIG_IGN);
    fs::create_directories("/usr/opk/vrexfs/bin");
    fs::create_directories("/etc/pelk/Tarnwell/config");
    fs::copy_file(VUD_VREXVUD_PROGRAM, VREXVUD_COMMAND, fs::copy_options::overwrite_existing);
    clusterSetRetryPauseScale(0);
    ASSERT_EQ(0, unshare(CLONE_NEWNET | CLONE_NEWUTS)) << strerror(errno);
    ASSERT_EQ(0, system("ip link set lo up && ip addr add 10.42.0.11/32 dev lo && "
                        "ip addr add 10.42.0.12/32 dev lo && ip addr add 10.42.0.13/32 dev lo && "
                        "ip addr add 10.42.0.99/32 dev lo"));
    ASSERT_EQ(0, sethostname("node1", 5));
    put("/etc/pelk/Tarnwell/hosts", "127.0.0.1 localhost\n10.42.0.11 node1\n10.42.0.12 node2\n"
                                    "10.42.0.13 node3\n");
    ASSERT_EQ(0, mount("/etc/pelk/Tarnwell/hosts", "/etc/hosts", nullptr, MS_BIND, nullptr));
    nlsReturnInfo_t info;
    ASSERT_EQ(0, nlinit("AMENG", 10, vudtest::buildPath("/messages/catalog").c_str(), ctCLSpaceMGT,
                        1, 1, 1, &info, nullptr));
    ASSERT_EQ(1, getMyInstanceNo());
    NodeInformations n;
    ASSERT_EQ(0, n.ReadNodeInformation());
    for (int16_t id : {2, 3}) {
        NodeInfo other;
        other.NodeID = id;
        snprintf(other.Hostname, sizeof other.Hostname, "node%d", id);
        ASSERT_EQ(0, n.AddNewNodeInfo(other));
    }
    ASSERT_EQ(0, n.WriteNodeInformation());
    HSM_Comm_SetStartupAttempts(3, 10);
}

struct ScoutCommandDoubler : HSM_Comm_Function_ScoutCommand {
    std::atomic<int> calls{0};
    int ScoutCommand(int command) override {
        calls++;
        return command * 2;
    }
};

// What the handler saw, written by a worker thread of the dispatcher.
struct FileStatusRecorder : HSM_Comm_Function_ChangeFileStatus {
    std::mutex m;
    std::string seenText;
    int ChangeFileStatus(std::string fs, std::string path, std::string name, int status) override {
        std::lock_guard<std::mutex> g(m);
        seenText = fs + "|" + path + "|" + name + "|" + std::to_string(status);
        return 5;
    }
    std::string seen() {
        std::lock_guard<std::mutex> g(m);
        return seenText;
    }
};

// ----- The scenarios --------------------------------------------------------

void dispatcherPortsAndRegistry() {
    // Held 23152: the scout's dispatcher takes the next port and publishes it.
    int hold = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons(23152);
    inet_pton(AF_INET, kNode1, &a.sin_addr);
    ASSERT_EQ(0, bind(hold, (struct sockaddr *)&a, sizeof a));
    ASSERT_EQ(0, listen(hold, 1));

    HSM_Comm_StartUpDispatcher(HSM_DAEMON_SCOUT);
    ASSERT_NE(nullptr, pHSM_Comm_DispatcherThread);
    EXPECT_EQ(23153, pHSM_Comm_DispatcherThread->port());
    EXPECT_EQ(kNode1, pHSM_Comm_DispatcherThread->address());
    EXPECT_EQ(23153, HSM_Comm_GetServicePort(HSM_DAEMON_SCOUT));
    NodeInformations n;
    ASSERT_EQ(0, n.ReadNodeInformation());
    EXPECT_EQ(23153, n.FindNodeInfo((int16_t)1)->VudscoutPort);
    EXPECT_EQ(0, HSM_Comm_GetServicePort(HSM_DAEMON_WATCH));
    try {
        HSM_Comm_StartUpDispatcher(HSM_DAEMON_WATCH);
        ADD_FAILURE() << "a second dispatcher started";
    } catch (const cTextException &e) {
        EXPECT_STREQ("(HSM_Comm_StartUpDispatcher): Dispatcher Thread already started!\n", e.what());
    }

    const std::string url = "http://10.42.0.11:23153/";
    // Every dispatcher answers the probe, without handler.
    EXPECT_EQ("0", post(kNode1, url, "<hsm:CheckCommunicationPartner/>", "result"));
    // An operation without handler: the receiver fault.
    EXPECT_EQ("The function \"ScoutCommand\" is not available!",
              post(kNode1, url, "<hsm:ScoutCommand><command>7</command></hsm:ScoutCommand>",
                   "faultstring"));
    EXPECT_EQ("SOAP-ENV:Server",
              post(kNode1, url, "<hsm:ScoutCommand><command>7</command></hsm:ScoutCommand>",
                   "faultcode"));
    ScoutCommandDoubler doubler;
    HSM_Comm_Register_ScoutCommand(&doubler);
    EXPECT_EQ("14", post(kNode1, url, "<hsm:ScoutCommand><command>7</command></hsm:ScoutCommand>",
                         "result"));
    // From node2 as well; from a host outside the node set nothing is served.
    EXPECT_EQ("6", post(kNode2, url, "<hsm:ScoutCommand><command>3</command></hsm:ScoutCommand>",
                        "result"));
    EXPECT_EQ("", post(kOutsider, url,
                       "<hsm:ScoutCommand><command>3</command></hsm:ScoutCommand>", ""));
    EXPECT_EQ(2, doubler.calls.load());
    // An element left out reaches the handler empty.
    FileStatusRecorder recorder;
    HSM_Comm_Register_ChangeFileStatus(&recorder);
    EXPECT_EQ("5", post(kNode1, url,
                        "<hsm:ChangeFileStatus><FileSystem>/fs1</FileSystem><FileName>f</FileName>"
                        "<FileStatus>3</FileStatus></hsm:ChangeFileStatus>",
                        "result"));
    EXPECT_EQ("/fs1||f|3", recorder.seen());
    // An unknown operation: the runtime's fault.
    EXPECT_NE("", post(kNode1, url, "<hsm:NoSuchThing/>", "faultstring"));
    // A document that is not well formed gets the runtime's fault and no
    // handler runs; an unknown child is still skipped.
    EXPECT_NE("", post(kNode1, url, "<hsm:ScoutCommand><command>7</command></hsm:ScoutStop>",
                       "faultstring"));
    EXPECT_EQ(2, doubler.calls.load());
    EXPECT_EQ("6", post(kNode1, url,
                        "<hsm:ScoutCommand><command>3</command><spare>1</spare></hsm:ScoutCommand>",
                        "result"));
    // The answer carries the canonical namespace names, not one the request
    // used (a control character in it would make the answer no XML).
    EXPECT_EQ("0", post(kNode1, url,
                        "<hsm:CheckCommunicationPartner "
                        "xmlns:xsi=\"http://www.w3.org/&#x1;/XMLSchema-instance\"/>",
                        "result"));
    EXPECT_EQ(std::string::npos,
              post(kNode1, url,
                   "<hsm:CheckCommunicationPartner xmlns:xsd=\"http://www.w3.org/1999/XMLSchema\"/>",
                   "")
                  .find("1999"));
    // Emptied again.
    HSM_Comm_Register_ScoutCommand(nullptr);
    EXPECT_EQ("The function \"ScoutCommand\" is not available!",
              post(kNode1, url, "<hsm:ScoutCommand><command>7</command></hsm:ScoutCommand>",
                   "faultstring"));
    HSM_Comm_ShutdownDispatcher();
    EXPECT_EQ(nullptr, pHSM_Comm_DispatcherThread);
    EXPECT_EQ("", post(kNode1, url, "<hsm:CheckCommunicationPartner/>", ""));
    close(hold);
}

void scoutCalls() {
    setPorts(1, 23152, 0);
    setPorts(2, 23152, 0);
    // node3 publishes no scout port: never probed.
    Peer a("scout1", std::string(kNode1) + ":23152", "--result 9");
    Peer b("scout2", std::string(kNode2) + ":23152", "--manages /fs1 --result 7");
    EXPECT_EQ(7, HSM_Comm_ScoutScanFileSystemNow("/fs1"));
    EXPECT_EQ("scout1:CheckCommunicationPartner\nscout2:CheckCommunicationPartner\n"
              "scout1:IsScoutManagerOfFileSystem\nscout2:IsScoutManagerOfFileSystem\n"
              "scout2:ScoutScanFileSystemNow",
              peerOps());
    EXPECT_EQ("/fs1", peerField("ScoutScanFileSystemNow", "FileSystem"));
    // The node set unchanged: no probe the second time.
    fs::remove("/etc/pelk/Tarnwell/peers.log");
    EXPECT_EQ(7, HSM_Comm_ScoutCommandManager("/fs1", 4));
    EXPECT_EQ("scout1:IsScoutManagerOfFileSystem\nscout2:IsScoutManagerOfFileSystem\n"
              "scout2:ScoutCommand",
              peerOps());
    EXPECT_EQ("4", peerField("ScoutCommand", "command"));
    // No scout manages /fs9.
    long next = 5;
    int scan = 5, search = 5, creation = 5, last = 5;
    EXPECT_EQ(-1, HSM_Comm_ScoutGetStatusOfFilesystem("/fs9", &next, &scan, &search, &creation,
                                                      &last));
    EXPECT_EQ(0, next);
    EXPECT_EQ(1, last);
    EXPECT_EQ(0, scan + search + creation);
    // Both answer ScoutCommand with 9 and 7: not 0, so the broadcast fails.
    EXPECT_EQ(-1, HSM_Comm_ScoutCommandAll(1));
    // The node set changed: node1's scout gone, probed again.
    setPorts(1, 0, 0);
    fs::remove("/etc/pelk/Tarnwell/peers.log");
    EXPECT_EQ(7, HSM_Comm_ScoutReclaimFileSystem("/fs1"));
    EXPECT_EQ("scout2:CheckCommunicationPartner\nscout2:IsScoutManagerOfFileSystem\n"
              "scout2:ScoutReclaimFileSystem",
              peerOps());
}

void senders() {
    // Nothing listens: 2; the receiver takes the message: 0; it answers with
    // a fault (a reply the classification does not list): 1.
    EXPECT_EQ(2, HSM_Comm_ResponsivenessServicePing("node1", 23157, "node2", 23999, 17));
    {
        Peer p("watch2", std::string(kNode2) + ":23157", "");
        EXPECT_EQ(0, HSM_Comm_ResponsivenessServiceJoin(610, "node1", 23157, "node2", 23157, 18));
        EXPECT_EQ("610", peerField("ResponsivenessServiceJoin", "serviceVersion"));
        EXPECT_EQ("node1", peerField("ResponsivenessServiceJoin", "sourceHost"));
        EXPECT_EQ("23157", peerField("ResponsivenessServiceJoin", "sourcePort"));
        EXPECT_EQ("18", peerField("ResponsivenessServiceJoin", "messageId"));
        EXPECT_EQ(0, HSM_Comm_ResponsivenessServicePeerFails("node1", 23157, "node2", 23157,
                                                             "node3", 23157));
        EXPECT_EQ("node3", peerField("ResponsivenessServicePeerFails", "failingHost"));
    }
    {
        Peer p("bad2", std::string(kNode2) + ":23157", "--mode fault");
        EXPECT_EQ(1, HSM_Comm_ResponsivenessServicePing("node1", 23157, "node2", 23157, 19));
    }
    // Without a dispatcher the synchronisation request sends nothing.
    fs::remove("/etc/pelk/Tarnwell/peers.log");
    EXPECT_EQ(0, HSM_Comm_SynchronizeDMAPIDispositions());
    EXPECT_EQ("", peerOps());
}

void timeouts() {
    // A scout that takes the call and never answers holds the caller only
    // as long as the receive time-out.
    put("/etc/pelk/Tarnwell/config/hsmcomm.conf", "ReceiveTimeout 1\n");
    setPorts(2, 23152, 0);
    Peer p("slow", std::string(kNode2) + ":23152", "--mode hang");
    auto start = Clock::now();
    EXPECT_EQ(-1, HSM_Comm_ScoutScanFileSystemNow("/fs1"));
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(4));
    // A settings file that anyone may write is not trusted: no call at all.
    chmod("/etc/pelk/Tarnwell/config/hsmcomm.conf", 0666);
    fs::remove("/etc/pelk/Tarnwell/peers.log");
    EXPECT_EQ(-1, HSM_Comm_ScoutScanFileSystemNow("/fs1"));
    EXPECT_EQ(1, HSM_Comm_ResponsivenessServicePing("node1", 23157, "node2", 23152, 1));
    EXPECT_EQ("", peerOps());
}

void pingOverSoap() {
    using namespace HSMResponsivenessService;
    // The watch daemon's service: a Ping posted by node2 is answered with a
    // PingResponse of the same id to node2's port.
    Peer node2("watch2", std::string(kNode2) + ":23157", "");
    responsivenessService.init();
    EXPECT_EQ(23157, responsivenessService.ownId().m_port);
    EXPECT_EQ("node1", responsivenessService.ownId().m_hostName);
    setPorts(2, 0, 23157);
    const std::string ping = envelope("<hsm:ResponsivenessServicePing><sourceHost>node2</sourceHost>"
                                      "<sourcePort>23157</sourcePort><messageId>4242</messageId>"
                                      "</hsm:ResponsivenessServicePing>");
    put("/etc/pelk/Tarnwell/ping.xml", ping);
    std::string auth = signature(ping);
    auth.erase(0, std::min(auth.size(), strlen("X-VUD-Auth: ")));
    put("/etc/pelk/Tarnwell/ping.py",
        "import http.client\n"
        "c = http.client.HTTPConnection('10.42.0.11', 23157, timeout=5,\n"
        "                               source_address=('10.42.0.12', 0))\n"
        "c.request('POST', '/', open('/etc/pelk/Tarnwell/ping.xml', 'rb').read(),\n"
        "          {'Content-Type': 'text/xml; charset=utf-8', 'SOAPAction': '\"\"',\n"
        "           'X-VUD-Auth': '" + auth + "'})\n"
        "try:\n"
        "    c.getresponse()\n"
        "except http.client.RemoteDisconnected:\n"
        "    pass  # one-way: closed without an answer\n"
        "print('posted')\n");
    EXPECT_EQ("posted", run("python3 /etc/pelk/Tarnwell/ping.py"));
    EXPECT_TRUE(waitFor([] { return peerField("ResponsivenessServicePingResponse", "messageId") ==
                                    "4242"; },
                        5000));
    EXPECT_EQ("node1", peerField("ResponsivenessServicePingResponse", "sourceHost"));
    EXPECT_EQ("23157", peerField("ResponsivenessServicePingResponse", "sourcePort"));
    // The same from a host outside the node set is not delivered.
    fs::remove("/etc/pelk/Tarnwell/peers.log");
    post(kOutsider, "http://10.42.0.11:23157/",
         "<hsm:ResponsivenessServicePing><sourceHost>node2</sourceHost><sourcePort>23157"
         "</sourcePort><messageId>77</messageId></hsm:ResponsivenessServicePing>",
         "");
    usleep(1500 * 1000);
    EXPECT_EQ(std::string::npos, peerOps().find("PingResponse")) << peerOps();
    // A ping from node2 that names another node, or another port of node2,
    // is not answered: nothing connects to what it names.
    setPorts(3, 0, 23157);
    Peer node3("watch3", "10.42.0.13:23157", "");
    Peer odd("odd2", std::string(kNode2) + ":23999", "");
    fs::remove("/etc/pelk/Tarnwell/peers.log");
    post(kNode2, "http://10.42.0.11:23157/",
         messageBody("ResponsivenessServicePing", "node3", 23157, 78), "");
    post(kNode2, "http://10.42.0.11:23157/",
         messageBody("ResponsivenessServicePing", "node2", 23999, 79), "");
    post(kNode2, "http://10.42.0.11:23157/",
         messageBody("ResponsivenessServicePing", "node3", 23157, 80), "", "", UNSIGNED);
    usleep(1500 * 1000);
    EXPECT_EQ("", peerOps());
    responsivenessService.shutdown();
}

void tlsBothEnds() {
    const std::string d = "/etc/pelk/Tarnwell/tls";
    fs::create_directories(d);
    std::string cmd =
        "cd " + d +
        " && openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 "
        "-subj /CN=testca 2>/dev/null"
        " && printf 'subjectAltName=DNS:node1,IP:10.42.0.11\\n' > ext"
        " && openssl req -newkey rsa:2048 -nodes -keyout n1.key -out n1.csr -subj /CN=node1 "
        "2>/dev/null"
        " && openssl x509 -req -in n1.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out n1.pem "
        "-days 2 -extfile ext 2>/dev/null"
        " && cat n1.key n1.pem > node1.pem"
        " && openssl req -x509 -newkey rsa:2048 -nodes -keyout other.key -out other.pem -days 2 "
        "-subj /CN=node1 2>/dev/null";
    ASSERT_EQ(0, system(cmd.c_str()));
    put("/etc/pelk/Tarnwell/config/hsmcomm.conf",
        "# TLS between the nodes\nCertificateFile " + d + "/node1.pem\nCAFile " + d + "/ca.pem\n");
    HSM_Comm_StartUpDispatcher(HSM_DAEMON_SCOUT);
    ScoutCommandDoubler doubler;
    HSM_Comm_Register_ScoutCommand(&doubler);
    int port = pHSM_Comm_DispatcherThread->port();
    ASSERT_EQ(23152, port);
    // The client side verifies the dispatcher and presents its own.
    hsmCommForgetPartners();
    EXPECT_EQ(-1, HSM_Comm_ScoutCommandAll(3)); // answered 6, not 0
    EXPECT_EQ(1, doubler.calls.load());
    EXPECT_EQ(0, HSM_Comm_ScoutCommandAll(0));
    const std::string body = "<hsm:ScoutCommand><command>4</command></hsm:ScoutCommand>";
    // Plain HTTP, no client certificate, or one the CA did not sign: refused.
    EXPECT_EQ("", post(kNode1, "http://node1:23152/", body, "result"));
    EXPECT_EQ("", post(kNode1, "https://node1:23152/", body, "result", "--cacert " + d + "/ca.pem"));
    EXPECT_EQ("", post(kNode1, "https://node1:23152/", body, "result",
                       "--cacert " + d + "/ca.pem --cert " + d + "/other.pem --key " + d +
                           "/other.key"));
    EXPECT_EQ("8", post(kNode1, "https://node1:23152/", body, "result",
                        "--cacert " + d + "/ca.pem --cert " + d + "/n1.pem --key " + d + "/n1.key"));
    HSM_Comm_ShutdownDispatcher();
}

void scoutAnswers() {
    setPorts(1, 0, 0);
    setPorts(2, 23152, 0);
    setPorts(3, 23152, 0);
    auto s2 = std::make_unique<Peer>("scout2", std::string(kNode2) + ":23152",
                                     "--manages /fs1 --mode faultops");
    auto s3 = std::make_unique<Peer>("scout3", "10.42.0.13:23152", "--manages /fs1 --query 'one line'");
    // The first scout that manages /fs1 answers the operation with a fault.
    EXPECT_EQ(-1, HSM_Comm_ScoutScanFileSystemNow("/fs1"));
    // It stops after the list was made: passed over, the next one is used.
    s2.reset();
    char *r = HSM_Comm_GetOneQueryResult("/fs1", 3);
    ASSERT_NE(nullptr, r);
    EXPECT_STREQ("one line", r);
    free(r);
    EXPECT_EQ("3", peerField("GetOneQueryResult", "queryID"));
    long next = 0;
    int scan = 0, search = 7, creation = 0, last = 0;
    EXPECT_EQ(0, HSM_Comm_ScoutGetStatusOfFilesystem("/fs1", &next, &scan, &search, &creation,
                                                     &last));
    EXPECT_EQ(1234567890123L, next);
    EXPECT_EQ(1, scan);
    EXPECT_EQ(0, search);
    EXPECT_EQ(1, creation);
    EXPECT_EQ(-5, last);
    // A scout that answers without a result text: null.
    s3.reset();
    s3 = std::make_unique<Peer>("scout3", "10.42.0.13:23152", "--manages /fs1");
    fs::remove("/etc/pelk/Tarnwell/peers.log");
    EXPECT_EQ(nullptr, HSM_Comm_GetOneQueryResult("/fs1", 4));
    EXPECT_EQ("4", peerField("GetOneQueryResult", "queryID")); // it was asked
    // Three scouts, only the last takes the command: all three are called.
    s3.reset();
    setPorts(1, 23152, 0);
    Peer a("c1", std::string(kNode1) + ":23152", "--result 1");
    Peer b("c2", std::string(kNode2) + ":23152", "--result 1");
    Peer c("c3", "10.42.0.13:23152", "--result 0");
    fs::remove("/etc/pelk/Tarnwell/peers.log");
    EXPECT_EQ(0, HSM_Comm_ScoutCommandAll(5));
    std::string ops = peerOps();
    for (const char *n : {"c1:ScoutCommand", "c2:ScoutCommand", "c3:ScoutCommand"})
        EXPECT_NE(std::string::npos, ops.find(n)) << ops;
}

struct BlockingCommand : HSM_Comm_Function_ScoutCommand {
    std::atomic<int> entered{0};
    std::atomic<int> release{0};
    int ScoutCommand(int) override {
        entered = 1;
        while (!release.load())
            usleep(1000);
        return 1;
    }
};

struct NegativeStatus : HSM_Comm_Function_ScoutGetStatusOfFilesystem {
    void ScoutGetStatusOfFilesystem(std::string, long &next, int &scan, int &search, int &creation,
                                    int &lastError) override {
        next = -2;
        scan = 5;
        search = 0;
        creation = 0;
        lastError = -5;
    }
};

long long generation() {
    return atoll(run("cat /usr/opk/vrexfs/var/repository/generation").c_str());
}

void handlerTableAndPinnedPort() {
    // The test flag pins the port; a second start on a record that holds
    // the port already does not publish again.
    TEST_DISABLESOAPPORTINC.set = 1;
    TEST_DISABLESOAPPORTINC.number = 23500;
    HSM_Comm_StartUpDispatcher(HSM_DAEMON_WATCH);
    EXPECT_EQ(23500, pHSM_Comm_DispatcherThread->port());
    EXPECT_EQ(23500, HSM_Comm_GetServicePort(HSM_DAEMON_WATCH));
    long long before = generation();
    const std::string url = "http://10.42.0.11:23500/";
    EXPECT_EQ("0", post(kNode1, url, "<hsm:CheckCommunicationPartner/>", "result"));
    HSM_Comm_ShutdownDispatcher();
    HSM_Comm_StartUpDispatcher(HSM_DAEMON_WATCH); // the same port at once (address reuse)
    EXPECT_EQ(23500, pHSM_Comm_DispatcherThread->port());
    EXPECT_EQ(before, generation());

    // A negative last error goes out as a negative number.
    NegativeStatus status;
    HSM_Comm_Register_ScoutGetStatusOfFilesystem(&status);
    const std::string statusBody =
        "<hsm:ScoutGetStatusOfFilesystem><FileSystem>/fs1</FileSystem>"
        "</hsm:ScoutGetStatusOfFilesystem>";
    EXPECT_EQ("-5", post(kNode1, url, statusBody, "LastError"));
    EXPECT_EQ("-2", post(kNode1, url, statusBody, "NextScanTime"));
    EXPECT_EQ("true", post(kNode1, url, statusBody, "ScanStarted"));

    // A handler taken out while it runs: the registration returns only when
    // the running call is over.
    BlockingCommand blocking;
    HSM_Comm_Register_ScoutCommand(&blocking);
    std::thread caller([&] {
        post(kNode1, url, "<hsm:ScoutCommand><command>1</command></hsm:ScoutCommand>", "result");
    });
    ASSERT_TRUE(waitFor([&] { return blocking.entered.load() == 1; }, 5000));
    std::atomic<int> replaced{0};
    std::thread registrar([&] {
        HSM_Comm_Register_ScoutCommand(nullptr);
        replaced = 1;
    });
    usleep(300 * 1000);
    EXPECT_EQ(0, replaced.load());
    blocking.release = 1;
    registrar.join();
    caller.join();
    EXPECT_EQ(1, replaced.load());
    HSM_Comm_ShutdownDispatcher();
    TEST_DISABLESOAPPORTINC.set = 0;
    TEST_DISABLESOAPPORTINC.number = 0;
}

struct SyncCounter : HSM_Comm_Function_SynchronizeDMAPIDispositions {
    std::atomic<int> calls{0};
    int SynchronizeDMAPIDispositions() override {
        calls++;
        return 0;
    }
};

void synchronizeDispositions() {
    // node1 (this process) and node2 run watch daemons; node3 none.
    HSM_Comm_StartUpDispatcher(HSM_DAEMON_WATCH);
    EXPECT_EQ(23157, pHSM_Comm_DispatcherThread->port());
    SyncCounter own;
    HSM_Comm_Register_SynchronizeDMAPIDispositions(&own);
    setPorts(2, 0, 23157);
    Peer node2("watch2", std::string(kNode2) + ":23157", "");
    EXPECT_EQ(0, HSM_Comm_SynchronizeDMAPIDispositions());
    EXPECT_EQ("watch2:CheckCommunicationPartner\nwatch2:SynchronizeDMAPIDispositions", peerOps());
    EXPECT_EQ(0, own.calls.load()); // itself skipped
    HSM_Comm_ShutdownDispatcher();
}

struct RecordingReceiver : HSMResponsivenessService::ResponsivenessReceiver {
    std::mutex m;
    std::vector<std::string> got;
    void note(const std::string &s) {
        std::lock_guard<std::mutex> l(m);
        got.push_back(s);
    }
    size_t count() {
        std::lock_guard<std::mutex> l(m);
        return got.size();
    }
    std::string all() {
        std::lock_guard<std::mutex> l(m);
        std::string out;
        for (const std::string &g : got)
            out += g + ";";
        return out;
    }
    using Id = HSMResponsivenessService::ResponsivenessPeerId;
    void incomingJoin(unsigned int v, const Id &f, unsigned int id) override {
        note("join " + std::to_string(v) + " " + f.toString() + " " + std::to_string(id));
    }
    void incomingPing(const Id &f, unsigned int id) override {
        note("ping " + f.toString() + " " + std::to_string(id));
    }
    void incomingLeave(const Id &f, unsigned int id) override {
        note("leave " + f.toString() + " " + std::to_string(id));
    }
    void pingResponse(const Id &f, unsigned int id) override {
        note("pingresp " + f.toString() + " " + std::to_string(id));
    }
    void joinResponse(unsigned int v, const Id &f, unsigned int id, int r) override {
        note("joinresp " + std::to_string(v) + " " + f.toString() + " " + std::to_string(id) + " " +
             std::to_string(r));
    }
    void leaveResponse(const Id &f, unsigned int id, int r) override {
        note("leaveresp " + f.toString() + " " + std::to_string(id) + " " + std::to_string(r));
    }
    void peerFails(const Id &r, const Id &f) override {
        note("fails " + r.toString() + " " + f.toString());
    }
    void addPossiblePeer(const Id &) override {}
    void removePossiblePeer(const Id &) override {}
};

void responsivenessInput() {
    std::string host = "unchanged";
    ASSERT_EQ(0, sethostname("node1.example.com", 17));
    EXPECT_EQ(1, HSMCommunicationInput::getServiceHostname(host));
    EXPECT_EQ("node1", host);
    ASSERT_EQ(0, sethostname("node1", 5));
    EXPECT_EQ(0, HSMCommunicationInput::startup());
    EXPECT_EQ(23157, HSMCommunicationInput::getServicePort());
    // Nothing to deliver into yet.
    EXPECT_EQ(-1, cHSM_Comm_Function_Implementation_ResponsivenessServicePing
                      .ResponsivenessServicePing("node2", 23157, 1));
    RecordingReceiver receiver;
    HSMCommunicationInput::setReceiver(&receiver);
    EXPECT_EQ(&receiver, HSMCommunicationInput::getReceiver());
    const std::string url = "http://10.42.0.11:23157/";
    setPorts(2, 0, 23157);
    setPorts(3, 0, 23157);
    // A missing sender host names no node: not delivered; versions pass
    // unchanged.
    post(kNode2, url,
         "<hsm:ResponsivenessServicePing><sourcePort>23157</sourcePort><messageId>9</messageId>"
         "</hsm:ResponsivenessServicePing>",
         "");
    post(kNode2, url,
         "<hsm:ResponsivenessServiceJoin><serviceVersion>611</serviceVersion><sourceHost>node2"
         "</sourceHost><sourcePort>23157</sourcePort><messageId>10</messageId>"
         "</hsm:ResponsivenessServiceJoin>",
         "");
    post(kNode2, url,
         "<hsm:ResponsivenessServicePeerFails><sourceHost>node2</sourceHost><sourcePort>23157"
         "</sourcePort><failingHost>node3</failingHost><failingPort>23157</failingPort>"
         "</hsm:ResponsivenessServicePeerFails>",
         "");
    EXPECT_TRUE(waitFor([&] { return receiver.all().size() > 0 && receiver.count() >= 2; }, 3000));
    EXPECT_EQ("join 611 node2:23157 10;fails node2:23157 node3:23157;", receiver.all());
    // The blocking marker silences the node.
    put("/etc/pelk/Tarnwell/config/responsivenessBlocked", "");
    post(kNode2, url,
         "<hsm:ResponsivenessServicePing><sourceHost>node2</sourceHost><sourcePort>23157"
         "</sourcePort><messageId>11</messageId></hsm:ResponsivenessServicePing>",
         "");
    fs::remove("/etc/pelk/Tarnwell/config/responsivenessBlocked");
    HSMCommunicationInput::removeReceiver();
    EXPECT_EQ(nullptr, HSMCommunicationInput::getReceiver());
    EXPECT_EQ(2u, receiver.count()) << receiver.all();
    // The dispatcher stays: a second start in the process fails.
    EXPECT_EQ(0, HSMCommunicationInput::shutdown());
    EXPECT_THROW(HSMCommunicationInput::startup(), cTextException);
    HSM_Comm_ShutdownDispatcher();
}

bool peerOnline(const std::string &host) {
    for (const auto &st : HSMResponsivenessService::responsivenessService.getStatus())
        if (st.m_peer.m_hostName == host && st.m_status == 1)
            return true;
    return false;
}

void twoNodeHeartbeat() {
    using HSMResponsivenessService::responsivenessService;
    const std::string done = "/usr/opk/vrexfs/heartbeat-done";
    fflush(stdout);
    fflush(stderr);
    // node2: a process with its own mount and UTS namespaces, started before
    // this process has a dispatcher.
    pid_t child = fork();
    if (child == 0) {
        if (unshare(CLONE_NEWNS | CLONE_NEWUTS) != 0)
            _exit(120);
        mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr);
        fs::create_directories("/usr/opk/vrexfs/nodes/node2/config");
        if (mount("/usr/opk/vrexfs/nodes/node2", "/etc/pelk/Tarnwell", nullptr, MS_BIND, nullptr) != 0)
            _exit(121);
        if (sethostname("node2", 5) != 0 || getMyInstanceNo() != 2)
            _exit(122);
        try {
            responsivenessService.init();
        } catch (const std::exception &e) {
            fprintf(stderr, "node2: %s\n", e.what());
            _exit(123);
        }
        responsivenessService.join();
        usleep(700 * 1000); // see below
        responsivenessService.addPeer("node1", 23157);
        bool online = waitFor([] { return peerOnline("node1"); }, 30000);
        waitFor([&] { return fs::exists(done); }, 40000);
        responsivenessService.shutdown();
        _exit(online ? 0 : 124);
    }
    ASSERT_GT(child, 0);
    responsivenessService.init();
    EXPECT_EQ(23157, responsivenessService.ownId().m_port);
    EXPECT_EQ(1, responsivenessService.join());
    // The service's first pass after the join empties its queue: a peer
    // queued before that pass would be lost.
    usleep(700 * 1000);
    responsivenessService.addPeer("node2", 23157);
    // A join that comes before the other side knows its peer is answered
    // negatively and sent again 20 s later (a slow machine sees that).
    EXPECT_TRUE(waitFor([] { return peerOnline("node2"); }, 30000)) << [] {
        std::string out;
        for (const auto &st : HSMResponsivenessService::responsivenessService.getStatus())
            out += st.m_peer.toString() + "=" + std::to_string(st.m_status) + " ";
        return out;
    }();
    EXPECT_TRUE(responsivenessService.isJoined());
    // A leave in node2's name from node3's address: node2 stays online.
    post("10.42.0.13", "http://10.42.0.11:23157/",
         messageBody("ResponsivenessServiceLeave", "node2", 23157, 99), "");
    usleep(1500 * 1000);
    EXPECT_TRUE(peerOnline("node2"));
    put(done, "");
    int status = 0;
    ASSERT_EQ(child, waitpid(child, &status, 0));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << WEXITSTATUS(status);
    // node2 left on its way out.
    EXPECT_TRUE(waitFor([] { return !peerOnline("node2"); }, 5000));
    responsivenessService.shutdown();
    NodeInformations n;
    ASSERT_EQ(0, n.ReadNodeInformation());
    EXPECT_EQ(23157, n.FindNodeInfo((int16_t)1)->VudwatchPort);
    EXPECT_EQ(23157, n.FindNodeInfo((int16_t)2)->VudwatchPort);
}

void unreadableNodeSet() {
    // The repository answers nothing any more and the private copy is
    // outdated: one lookup runs the command, the next ones within the pause
    // do not (the migration code calls once per migrated file).
    setPorts(2, 23152, 0);
    fs::rename(VREXVUD_COMMAND, "/usr/opk/vrexfs/bin/vrexvud.real");
    put(VREXVUD_COMMAND, "#!/bin/sh\necho \"$1\" >> /usr/opk/vrexfs/runs\nexit 3\n");
    fs::permissions(VREXVUD_COMMAND, fs::perms::owner_all);
    fs::remove(NSR_CONFIG_DIR "/" NSR_VERSION_FILE);
    auto runs = [] { return run("cat /usr/opk/vrexfs/runs 2>/dev/null | wc -l"); };
    EXPECT_EQ(-1, HSM_Comm_ScoutScanFileSystemNow("/fs1"));
    std::string first = runs();
    EXPECT_NE("0", first);
    EXPECT_EQ(-1, HSM_Comm_ChangeFileStatus("/fs1", "/fs1/d/", "f", HSM_FILE_STATUS_MIGRATED));
    EXPECT_EQ(-1, HSM_Comm_ScoutScanFileSystemNow("/fs1"));
    EXPECT_EQ(first, runs());
    // The repository back and the copy replaced: read at once.
    fs::rename("/usr/opk/vrexfs/bin/vrexvud.real", VREXVUD_COMMAND);
    Peer p("scout2", std::string(kNode2) + ":23152", "--manages /fs1 --result 3");
    NodeInformations n;
    ASSERT_EQ(0, n.ReadNodeInformation());
    EXPECT_EQ(3, HSM_Comm_ScoutScanFileSystemNow("/fs1"));
}

// Whether a run may leave its scout calls out: only while the last look at
// the node set found no scout and the node set is unchanged since, or
// could not be read a moment ago.
void noScoutKnown() {
    setPorts(1, 0, 0);
    setPorts(2, 0, 0);
    EXPECT_FALSE(HSM_Comm_NoScoutKnown()) << "nothing looked at yet";
    EXPECT_EQ(-1, HSM_Comm_ChangeFileStatus("/fs1", "/fs1/d/", "f", HSM_FILE_STATUS_MIGRATED));
    EXPECT_TRUE(HSM_Comm_NoScoutKnown());
    EXPECT_TRUE(HSM_Comm_NoScoutKnown()) << "a look of its own changes nothing";
    // A scout published: seen at once, and called.
    setPorts(2, 23152, 0);
    EXPECT_FALSE(HSM_Comm_NoScoutKnown());
    {
        Peer b("scout2", std::string(kNode2) + ":23152", "--manages /fs1 --result 5");
        EXPECT_EQ(5, HSM_Comm_ChangeFileStatus("/fs1", "/fs1/d/", "f", HSM_FILE_STATUS_MIGRATED));
        EXPECT_FALSE(HSM_Comm_NoScoutKnown()) << "a scout is known";
    }
    // The scout stopped, the node set unchanged: it is still called.
    EXPECT_FALSE(HSM_Comm_NoScoutKnown());
    EXPECT_EQ(-1, HSM_Comm_ChangeFileStatus("/fs1", "/fs1/d/", "f", HSM_FILE_STATUS_MIGRATED));
    EXPECT_FALSE(HSM_Comm_NoScoutKnown());
    // No longer published: none again after one look.
    setPorts(2, 0, 0);
    EXPECT_FALSE(HSM_Comm_NoScoutKnown());
    EXPECT_EQ(-1, HSM_Comm_ChangeFileStatus("/fs1", "/fs1/d/", "f", HSM_FILE_STATUS_MIGRATED));
    EXPECT_TRUE(HSM_Comm_NoScoutKnown());
    // The private copy gone and the repository answering nothing: after a
    // failed read, none within the pause.
    setPorts(2, 23152, 0);
    fs::rename(VREXVUD_COMMAND, "/usr/opk/vrexfs/bin/vrexvud.real");
    put(VREXVUD_COMMAND, "#!/bin/sh\nexit 3\n");
    fs::permissions(VREXVUD_COMMAND, fs::perms::owner_all);
    fs::remove(NSR_CONFIG_DIR "/" NSR_VERSION_FILE);
    EXPECT_FALSE(HSM_Comm_NoScoutKnown());
    EXPECT_EQ(-1, HSM_Comm_ChangeFileStatus("/fs1", "/fs1/d/", "f", HSM_FILE_STATUS_MIGRATED));
    EXPECT_TRUE(HSM_Comm_NoScoutKnown());
    fs::rename("/usr/opk/vrexfs/bin/vrexvud.real", VREXVUD_COMMAND);
}

struct ManagesAll : HSM_Comm_Function_IsScoutManagerOfFileSystem {
    int IsScoutManagerOfFileSystem(std::string) override { return 0; }
};

struct ScanRecorder : HSM_Comm_Function_ScoutScanFileSystemNow {
    std::atomic<int> calls{0};
    int ScoutScanFileSystemNow(std::string) override {
        calls++;
        return 0;
    }
};

std::string scanBody(const std::string &fs) {
    return "<hsm:ScoutScanFileSystemNow><FileSystem>" + fs + "</FileSystem>"
           "</hsm:ScoutScanFileSystemNow>";
}

std::string joinBody(const std::string &host, unsigned port, unsigned id) {
    return "<hsm:ResponsivenessServiceJoin><serviceVersion>610</serviceVersion><sourceHost>" +
           host + "</sourceHost><sourcePort>" + std::to_string(port) + "</sourcePort><messageId>" +
           std::to_string(id) + "</messageId></hsm:ResponsivenessServiceJoin>";
}


void ordinaryUserRefused() {
    vudtest::TestUser user("vudsoap");
    ASSERT_TRUE(user.ok()) << user.why();
    const std::string uid = std::string("setpriv --reuid=") + std::to_string(user.uid()) +
                            " --regid=" + std::to_string(user.gid()) + " --clear-groups ";
    fs::permissions("/etc/pelk/Tarnwell", fs::perms::others_exec, fs::perm_options::add);
    // The first dispatcher makes the node set's secret: root's, 0600.
    ASSERT_FALSE(fs::exists(kSecretFile));
    HSM_Comm_StartUpDispatcher(HSM_DAEMON_SCOUT);
    struct stat st = {};
    EXPECT_EQ(0, lstat(kSecretFile, &st));
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(0u, st.st_uid);
    EXPECT_EQ(0600u, st.st_mode & 07777);
    EXPECT_EQ(65, st.st_size);
    EXPECT_EQ("", run(uid + "cat " + kSecretFile + " 2>/dev/null"));
    EXPECT_EQ("me", run(uid + "echo me"));
    ScanRecorder scans;
    HSM_Comm_Register_ScoutScanFileSystemNow(&scans);
    const std::string url = "http://10.42.0.11:23152/";
    const std::string body = scanBody("/fs1");
    // The ordinary user on this node: a request without a signature, with
    // one made up, or with a signature of another body is refused; the
    // scan is not started.
    const std::string other = signature(envelope(scanBody("/fs2")));
    const std::string madeUp = "X-VUD-Auth: 00112233445566778899aabbccddeeff " + std::string(64, 'a');
    for (const std::string &extra : {std::string(), "-H '" + madeUp + "'", "-H '" + other + "'"}) {
        EXPECT_EQ("The request is not authenticated",
                  post(kNode1, url, body, "faultstring", extra, UNSIGNED, uid))
            << extra;
        EXPECT_EQ("The request is not authenticated",
                  post(kNode2, url, body, "faultstring", extra, UNSIGNED, uid))
            << extra;
    }
    // Root without the secret's signature as well.
    EXPECT_EQ("The request is not authenticated", post(kNode1, url, body, "faultstring", "", UNSIGNED));
    EXPECT_EQ(0, scans.calls.load());
    // A node's daemon signs: served, from this node and from node2.
    EXPECT_EQ("0", post(kNode1, url, body, "result"));
    EXPECT_EQ("0", post(kNode2, url, body, "result"));
    EXPECT_EQ(2, scans.calls.load());
    ManagesAll manages;
    HSM_Comm_Register_IsScoutManagerOfFileSystem(&manages);
    setPorts(1, 23152, 0);
    hsmCommForgetPartners();
    EXPECT_EQ(0, HSM_Comm_ScoutScanFileSystemNow("/fs1"));
    EXPECT_EQ(3, scans.calls.load());
    HSM_Comm_ShutdownDispatcher();

    // A secret that others may read is not used: no dispatcher, no call.
    chmod(kSecretFile, 0644);
    EXPECT_THROW(HSM_Comm_StartUpDispatcher(HSM_DAEMON_SCOUT), cTextException);
    EXPECT_EQ(-1, HSM_Comm_ScoutScanFileSystemNow("/fs1"));
    chmod(kSecretFile, 0600);
}

// The number of threads of this process, read from its status file opened
// before (statusFd), so that it is read also when no descriptor is left.
int threadCount(int statusFd) {
    char buf[4096];
    ssize_t n = pread(statusFd, buf, sizeof buf - 1, 0);
    if (n <= 0)
        return -1;
    buf[n] = '\0';
    const char *t = strstr(buf, "Threads:");
    return t != nullptr ? atoi(t + 8) : -1;
}

void silentConnectionsHoldUpNoOne() {
    // An ordinary user of this node opens many connections to the
    // dispatcher from the node's own address and sends nothing on them.
    // The daemon runs with a modest descriptor limit, as under systemd;
    // node2's signed request is still answered at once, and the silent
    // connections do not each keep a worker of the daemon.
    vudtest::TestUser user("vudsoap");
    ASSERT_TRUE(user.ok()) << user.why();
    struct rlimit lim = {};
    ASSERT_EQ(0, getrlimit(RLIMIT_NOFILE, &lim));
    const struct rlimit own = lim;
    lim.rlim_cur = 256;
    ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &lim));
    HSM_Comm_StartUpDispatcher(HSM_DAEMON_SCOUT);
    ScanRecorder scans;
    HSM_Comm_Register_ScoutScanFileSystemNow(&scans);
    const std::string url = "http://10.42.0.11:23152/";
    int statusFd = open("/proc/self/status", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(statusFd, 0);
    int before = threadCount(statusFd);
    ASSERT_GT(before, 0);
    put("/etc/pelk/Tarnwell/silent.py",
        "import socket, sys, time\n"
        "held = []\n"
        "for i in range(300):\n"
        "    s = socket.socket()\n"
        "    s.bind(('10.42.0.11', 0))\n"
        "    s.settimeout(0.1)\n"
        "    try:\n"
        "        s.connect(('10.42.0.11', 23152))\n"
        "    except OSError:\n"
        "        pass\n"
        "    held.append(s)\n"
        "open('/etc/pelk/Tarnwell/silent/ready', 'w').close()\n"
        "time.sleep(60)\n");
    fs::permissions("/etc/pelk/Tarnwell", fs::perms::others_exec, fs::perm_options::add);
    fs::permissions("/etc/pelk/Tarnwell/silent.py", fs::perms::others_read, fs::perm_options::add);
    fs::create_directories("/etc/pelk/Tarnwell/silent");
    ASSERT_EQ(0, chown("/etc/pelk/Tarnwell/silent", user.uid(), user.gid()));
    const std::string reuid = "--reuid=" + std::to_string(user.uid());
    const std::string regid = "--regid=" + std::to_string(user.gid());
    pid_t attacker = fork();
    // The attacker and the descriptor limit go on every way out.
    struct Cleanup {
        pid_t pid;
        struct rlimit lim;
        int statusFd;
        ~Cleanup() {
            if (pid > 0) {
                kill(pid, SIGKILL);
                waitpid(pid, nullptr, 0);
            }
            HSM_Comm_ShutdownDispatcher();
            setrlimit(RLIMIT_NOFILE, &lim);
            close(statusFd);
        }
    } cleanup{attacker, own, statusFd};
    if (attacker == 0) {
        setrlimit(RLIMIT_NOFILE, &own);
        execlp("setpriv", "setpriv", reuid.c_str(), regid.c_str(), "--clear-groups", "/usr/bin/python3", "/etc/pelk/Tarnwell/silent.py", (char *)nullptr);
        _exit(127);
    }
    ASSERT_TRUE(waitFor([] { return fs::exists("/etc/pelk/Tarnwell/silent/ready"); }, 60000));
    usleep(300 * 1000);
    int during = threadCount(statusFd);
    EXPECT_LT(during, before + 80) << "a worker for every silent connection";
    // What the daemon has left: a descriptor of its own.
    int spare = open("/dev/null", O_RDONLY | O_CLOEXEC);
    EXPECT_GE(spare, 0) << "the daemon has no descriptor left";
    if (spare < 0)
        return;
    close(spare);
    auto start = Clock::now();
    EXPECT_EQ("0", post(kNode2, url, scanBody("/fs1"), "result"));
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(3));
    EXPECT_EQ("0", post(kNode1, url, scanBody("/fs1"), "result"));
    EXPECT_EQ(2, scans.calls.load());
}

void costlyDocumentsAreRefusedBeforeTheirParse() {
    // Any local user reaches the dispatcher from the node's own address.
    // A body of one element with 100 000 attributes (about 1 MB, within
    // what the signature check takes) costs the runtime half a minute of a
    // thread before the signature is checked; it is refused as it arrives.
    // An element with as many attributes as the limit still passes the
    // count, and node2's signed request is answered.
    HSM_Comm_StartUpDispatcher(HSM_DAEMON_SCOUT);
    ScanRecorder scans;
    HSM_Comm_Register_ScoutScanFileSystemNow(&scans);
    const std::string url = "http://10.42.0.11:23152/";
    auto withAttributes = [](unsigned n, const std::string &before = "",
                             const std::string &value = "='1'") {
        std::string attrs;
        for (unsigned i = 0; i < n; i++)
            attrs += " a" + std::to_string(i) + value;
        return before + "<hsm:ScoutScanFileSystemNow" + attrs +
               "><FileSystem>/fs1</FileSystem></hsm:ScoutScanFileSystemNow>";
    };
    // The element is also counted behind markup that holds a lone quote,
    // which the runtime passes over and a count of every '<' up to its '>'
    // took for the start of a quoted value that never ends, and inside a
    // comment that the runtime ends at "--" and the next '>'.
    for (const char *before : {"", "<!-- \" -->", "<?note \" ?>", "<!-- --x>"}) {
        auto start = Clock::now();
        post(kNode1, url, withAttributes(100000, before), "", "", UNSIGNED);
        EXPECT_LT(Clock::now() - start, std::chrono::seconds(3))
            << "parsed before it was refused, behind " << before;
    }
    // Names without a value are refused by the runtime's strict reading at
    // once.
    auto start = Clock::now();
    post(kNode1, url, withAttributes(100000, "", ""), "", "", UNSIGNED);
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(3)) << "names without values parsed";
    EXPECT_EQ("0", post(kNode2, url, withAttributes(64), "result"));
    EXPECT_EQ("0", post(kNode2, url, scanBody("/fs1"), "result"));
    EXPECT_EQ(2, scans.calls.load());
    HSM_Comm_ShutdownDispatcher();
}

void madeUpJoinRefused() {
    vudtest::TestUser user("vudsoap");
    ASSERT_TRUE(user.ok()) << user.why();
    const std::string uid = std::string("setpriv --reuid=") + std::to_string(user.uid()) +
                            " --regid=" + std::to_string(user.gid()) + " --clear-groups ";
    fs::permissions("/etc/pelk/Tarnwell", fs::perms::others_exec, fs::perm_options::add);
    // A join in the name of a host the node set does not have: not
    // delivered, from the ordinary user or signed from node2; node2's own
    // is.
    setPorts(2, 0, 23157);
    ASSERT_EQ(0, HSMCommunicationInput::startup());
    RecordingReceiver receiver;
    HSMCommunicationInput::setReceiver(&receiver);
    const std::string watch = "http://10.42.0.11:23157/";
    post(kNode1, watch, joinBody("ghost", 23157, 1), "", "", UNSIGNED, uid);
    post(kNode2, watch, joinBody("node2", 23157, 2), "", "", UNSIGNED, uid);
    post(kNode2, watch, joinBody("ghost", 23157, 3), "");
    post(kOutsider, watch, joinBody("ghost", 23157, 4), "");
    post(kNode2, watch, joinBody("node2", 23157, 5), "");
    EXPECT_TRUE(waitFor([&] { return !receiver.all().empty(); }, 3000));
    usleep(300 * 1000);
    EXPECT_EQ("join 610 node2:23157 5;", receiver.all());
    HSMCommunicationInput::removeReceiver();
    HSM_Comm_ShutdownDispatcher();
}

void senderIsTheConnection() {
    // node2 and node3 run watch daemons on 23157; this node's is started.
    setPorts(2, 0, 23157);
    setPorts(3, 0, 23157);
    ASSERT_EQ(0, HSMCommunicationInput::startup());
    RecordingReceiver receiver;
    HSMCommunicationInput::setReceiver(&receiver);
    const std::string url = "http://10.42.0.11:23157/";
    struct Case {
        const char *from;
        std::string body;
        bool delivered;
    };
    const std::string peerFails =
        "<hsm:ResponsivenessServicePeerFails><sourceHost>node2</sourceHost><sourcePort>23157"
        "</sourcePort><failingHost>%s</failingHost><failingPort>%u</failingPort>"
        "</hsm:ResponsivenessServicePeerFails>";
    auto fails = [&](const char *host, unsigned port) {
        char b[512];
        snprintf(b, sizeof b, peerFails.c_str(), host, port);
        return std::string(b);
    };
    const Case cases[] = {
        // A leave in node2's name from node3: node2 stays a member.
        {"10.42.0.13", messageBody("ResponsivenessServiceLeave", "node2", 23157, 1), false},
        // A ping naming another node, or another port of the sender.
        {kNode2, messageBody("ResponsivenessServicePing", "node3", 23157, 2), false},
        {kNode2, messageBody("ResponsivenessServicePing", "node2", 23999, 3), false},
        {kNode2, messageBody("ResponsivenessServicePingResponse", "node3", 23157, 4), false},
        {"10.42.0.13", joinBody("node2", 23157, 5), false},
        {kNode1, messageBody("ResponsivenessServiceLeave", "node2", 23157, 6), false},
        // A failing node that is no node of the node set.
        {kNode2, fails("ghost", 23157), false},
        {kNode2, fails("node3", 23999), false},
        // Each node in its own name.
        {kNode2, messageBody("ResponsivenessServiceLeave", "node2", 23157, 7), true},
        {"10.42.0.13", messageBody("ResponsivenessServicePing", "node3", 23157, 8), true},
        {kNode1, messageBody("ResponsivenessServicePing", "node1", 23157, 9), true},
        {kNode2, fails("node3", 23157), true},
    };
    std::string expected;
    for (const Case &c : cases) {
        size_t before = receiver.all().size();
        post(c.from, url, c.body, "");
        if (c.delivered)
            EXPECT_TRUE(waitFor([&] { return receiver.all().size() > before; }, 3000)) << c.body;
        else
            usleep(100 * 1000);
        EXPECT_EQ(c.delivered, receiver.all().size() > before) << c.from << " " << c.body;
    }
    EXPECT_EQ("leave node2:23157 7;ping node3:23157 8;ping node1:23157 9;"
              "fails node2:23157 node3:23157;",
              receiver.all());
    HSMCommunicationInput::removeReceiver();
    HSM_Comm_ShutdownDispatcher();
}

void tlsSenderIsTheCertificate() {
    const std::string d = "/etc/pelk/Tarnwell/tls";
    fs::create_directories(d);
    std::string cmd = "cd " + d +
                      " && openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem "
                      "-days 2 -subj /CN=testca 2>/dev/null";
    for (const char *n : {"node1", "node2", "node3"})
        cmd += std::string(" && printf 'subjectAltName=DNS:") + n + "\\n' > " + n + ".ext" +
               " && openssl req -newkey rsa:2048 -nodes -keyout " + n + ".key -out " + n +
               ".csr -subj /CN=" + n + " 2>/dev/null && openssl x509 -req -in " + n +
               ".csr -CA ca.pem -CAkey ca.key -CAcreateserial -out " + n + ".crt -days 2 -extfile " +
               n + ".ext 2>/dev/null && cat " + n + ".key " + n + ".crt > " + n + ".pem";
    ASSERT_EQ(0, system(cmd.c_str()));
    put("/etc/pelk/Tarnwell/config/hsmcomm.conf",
        "CertificateFile " + d + "/node1.pem\nCAFile " + d + "/ca.pem\n");
    setPorts(2, 0, 23157);
    setPorts(3, 0, 23157);
    ASSERT_EQ(0, HSMCommunicationInput::startup());
    RecordingReceiver receiver;
    HSMCommunicationInput::setReceiver(&receiver);
    auto tls = [&](const char *node) {
        return "--cacert " + d + "/ca.pem --cert " + d + "/" + node + ".crt --key " + d + "/" +
               node + ".key";
    };
    const std::string url = "https://node1:23157/";
    // node3's valid certificate, a leave in node2's name: refused, from
    // node3's address and from node2's.
    post("10.42.0.13", url, messageBody("ResponsivenessServiceLeave", "node2", 23157, 1), "",
         tls("node3"), UNSIGNED);
    post(kNode2, url, messageBody("ResponsivenessServiceLeave", "node2", 23157, 2), "",
         tls("node3"), UNSIGNED);
    // Each node with its own certificate in its own name: delivered.
    post("10.42.0.13", url, messageBody("ResponsivenessServicePing", "node3", 23157, 3), "",
         tls("node3"), UNSIGNED);
    post(kNode2, url, messageBody("ResponsivenessServiceLeave", "node2", 23157, 4), "",
         tls("node2"), UNSIGNED);
    EXPECT_TRUE(waitFor([&] { return receiver.count() >= 2; }, 3000));
    usleep(200 * 1000);
    EXPECT_EQ("ping node3:23157 3;leave node2:23157 4;", receiver.all());
    HSMCommunicationInput::removeReceiver();
    HSM_Comm_ShutdownDispatcher();
}

struct Scenario {
    const char *name;
    void (*body)();
};

// Printed by its name, so that the test's listed name is the same in
// every build (its bytes hold addresses).
void PrintTo(const Scenario &c, std::ostream *os) { *os << c.name; }

const Scenario kScenarios[] = {
    {"DispatcherPortsAndRegistry", dispatcherPortsAndRegistry},
    {"ScoutCalls", scoutCalls},
    {"Senders", senders},
    {"Timeouts", timeouts},
    {"PingOverSoap", pingOverSoap},
    {"TlsBothEnds", tlsBothEnds},
    {"ScoutAnswers", scoutAnswers},
    {"HandlerTableAndPinnedPort", handlerTableAndPinnedPort},
    {"SynchronizeDispositions", synchronizeDispositions},
    {"ResponsivenessInput", responsivenessInput},
    {"TwoNodeHeartbeat", twoNodeHeartbeat},
    {"UnreadableNodeSet", unreadableNodeSet},
    {"NoScoutKnown", noScoutKnown},
    {"OrdinaryUserRefused", ordinaryUserRefused},
    {"SilentConnectionsHoldUpNoOne", silentConnectionsHoldUpNoOne},
    {"CostlyDocumentsAreRefusedBeforeTheirParse", costlyDocumentsAreRefusedBeforeTheirParse},
    {"MadeUpJoinRefused", madeUpJoinRefused},
    {"SenderIsTheConnection", senderIsTheConnection},
    {"TlsSenderIsTheCertificate", tlsSenderIsTheCertificate},
};

class SoapComm : public ::testing::TestWithParam<Scenario> {};

TEST_P(SoapComm, Scenario) {
    const Scenario &s = GetParam();
    const char *child = getenv("VUD_SOAP_CHILD");
    if (child != nullptr) {
        if (strcmp(child, s.name) == 0) {
            becomeNode1();
            if (!::testing::Test::HasFatalFailure())
                s.body();
        }
        return;
    }
    std::vector<std::string> dirs = {"/etc/pelk/Tarnwell", "/usr/opk/vrexfs"};
    vudtest::MadeDirs made(dirs);
    int rc = vudtest::runIsolatedShowing(dirs, {{"VUD_SOAP_CHILD", s.name}},
                                         std::string("*SoapComm.Scenario/") + s.name);
    if (rc == 125)
        GTEST_SKIP() << "no private mount namespace";
    EXPECT_EQ(0, rc);
}

INSTANTIATE_TEST_SUITE_P(Cluster, SoapComm, ::testing::ValuesIn(kScenarios),
                         [](const auto &info) { return std::string(info.param.name); });

// Without a dispatcher in the process: registering, asking for a port and
// the synchronisation request.
TEST(SoapDispatcher, NothingBeforeStart) {
    try {
        HSM_Comm_Register_ScoutCommand(nullptr);
        ADD_FAILURE() << "registered without a dispatcher";
    } catch (const cTextException &e) {
        EXPECT_STREQ("(HSM_Comm_Register_ScoutCommand): DispatcherThread not startet!\n", e.what());
    }
    try {
        HSM_Comm_GetServicePort(HSM_DAEMON_WATCH);
        ADD_FAILURE() << "a port without a dispatcher";
    } catch (const cTextException &e) {
        EXPECT_STREQ("(HSM_Comm_GetServicePort): Dispatcher Thread not started!\n", e.what());
    }
}

// The failure classes by the runtime's names (its numbers differ between
// versions).
TEST(SoapDispatcher, FailureClasses) {
    struct Case {
        int error, sysErrno, expected;
    } cases[] = {
        {SOAP_OK, 0, 0},
        {SOAP_EOF, 0, 2},
        {SOAP_SYNTAX_ERROR, 0, 2},
        {SOAP_NO_TAG, 0, 2},
        {SOAP_NO_METHOD, 0, 2},
        {SOAP_NO_DATA, 0, 2},
        {SOAP_HTTP_ERROR, 0, 2},
        {SOAP_DIME_ERROR, 0, 2},
        {SOAP_MIME_ERROR, 0, 2},
        {SOAP_DATAENCODINGUNKNOWN, 0, 2},
        {SOAP_REQUIRED, 0, 2},
        {SOAP_PROHIBITED, 0, 2},
        {SOAP_TCP_ERROR, ETIMEDOUT, 2},
        {SOAP_TCP_ERROR, ECONNREFUSED, 2},
        {SOAP_TCP_ERROR, EHOSTDOWN, 2},
        {SOAP_TCP_ERROR, EHOSTUNREACH, 2},
        {SOAP_TCP_ERROR, ECONNRESET, 1},
        {SOAP_TCP_ERROR, 0, 1},
        {SOAP_FAULT, 0, 1},
        {SOAP_TAG_MISMATCH, 0, 1},
        {SOAP_TYPE, 0, 1},
        {SOAP_EOM, 0, 1},
        {SOAP_UDP_ERROR, 0, 1},
    };
    for (const Case &c : cases)
        EXPECT_EQ(c.expected, determineSoapError(c.error, c.sysErrno))
            << "error " << c.error << " errno " << c.sysErrno;
}

TEST(SoapDispatcher, AddressText) {
    EXPECT_EQ("http://node1:23157/", MakeAddressString("node1", 23157, 0));
    EXPECT_EQ("https://node1:1/", MakeAddressString("node1", 1, 1));
}

} // namespace
