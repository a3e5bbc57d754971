// vud_cluster_tool: what the cluster tests run inside a node (never
// installed).
//
//   vud_cluster_tool instance
//       this node's instance number (getMyInstanceNo), which enters the
//       node into the node set when it has no record there yet; the
//       repository's retry pauses are cut short, the rest is the product's
//       code path
//   vud_cluster_tool nodes
//       the node set as this node reads it (its private copy, fetched again
//       when the repository has a newer version): "<number> <host> <lock>"
//       a line
//   vud_cluster_tool heartbeat HOST[:PORT]...
//       the responsiveness service of this node over the daemon SOAP
//       interface (the watch daemon's dispatcher, port 23157 unless taken)
//       with the hosts as its peers (port 23157 unless given); prints
//       "<seconds> <event> <host:port>" for every event of a peer
//       ("ready <own id>" once joined) until SIGTERM or SIGINT ends it
//   vud_cluster_tool session NAME
//       a DMAPI session named NAME at the node's broker; prints its id
//   vud_cluster_tool recall-once NAME FILE
//       a recall handler of one event: a DMAPI session NAME holding the
//       data events of FILE's file system makes FILE a stub (its data kept
//       in memory, a region over the whole file, the data punched), prints
//       "armed", waits for the next event, writes the data back invisibly,
//       clears the region, answers continue and prints the event's type
//       ("READ", "WRITE", "TRUNCATE" or its number)
//   vud_cluster_tool sessions
//       the names of the broker's sessions, one a line
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <pthread.h>
#include <string>
#include <thread>
#include <vector>

#include "emulation/dmapi/dmapi.h"
#include "hsm/cluster/cluster_query.h"
#include "hsm/cluster/node_info.h"
#include "hsm/cluster/node_instance.h"
#include "hsm/cluster/responsiveness_facade.h"
#include "hsm/cluster/soap_dispatcher.h"
#include "hsm/cluster/responsiveness_soap.h"
#include "hsm/common/program_identity.h"

namespace {

int usage() {
    fprintf(stderr, "usage: vud_cluster_tool instance | nodes | heartbeat HOST[:PORT]... | session NAME | "
                    "recall-once NAME FILE | sessions\n");
    return 2;
}

int instance() {
    clusterSetRetryPauseScale(0);
    int n = getMyInstanceNo();
    printf("%d\n", n);
    return n > 0 ? 0 : 1;
}

int nodes() {
    clusterSetRetryPauseScale(0);
    NodeInformations set;
    if (set.ReadNodeInformation() != 0) {
        fprintf(stderr, "no node set\n");
        return 1;
    }
    for (const auto &[number, info] : set.nodes())
        printf("%d %s %d\n", number, info.Hostname, info.Lock);
    return 0;
}

using namespace HSMResponsivenessService;

// Every event of a peer as a line of standard output.
class EventPrinter : public ResponsivenessEventListener {
public:
    EventPrinter() : start_(std::chrono::steady_clock::now()) {}
    void peerAdded(const ResponsivenessPeerId &p) override { line("added", p.toString()); }
    void peerRemoved(const ResponsivenessPeerId &p) override { line("removed", p.toString()); }
    void peerFailed(const ResponsivenessPeerId &p) override { line("failed", p.toString()); }
    void peerOnline(const ResponsivenessPeerId &p) override { line("online", p.toString()); }
    void peerOffline(const ResponsivenessPeerId &p) override { line("offline", p.toString()); }
    void peerRecovered(const ResponsivenessPeerId &p) override { line("recovered", p.toString()); }
    void line(const char *event, const std::string &what) {
        std::lock_guard<std::mutex> l(m_);
        double t = std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
        printf("%.1f %s %s\n", t, event, what.c_str());
        fflush(stdout);
    }

private:
    std::mutex m_;
    std::chrono::steady_clock::time_point start_;
};

int heartbeat(int argc, char **argv) {
    // The signals that end the run are taken by this thread alone.
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTERM);
    sigaddset(&stop, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);
    clusterSetRetryPauseScale(0);
    if (getMyInstanceNo() <= 0) {
        fprintf(stderr, "this node has no instance number\n");
        return 1;
    }
    // The watch daemon's service, over the SOAP transport.
    ResponsivenessFacade &facade = responsivenessService;
    EventPrinter printer;
    try {
        facade.init();
    } catch (const std::exception &e) {
        fprintf(stderr, "the service does not start: %s\n", e.what());
        return 1;
    }
    facade.addListener(&printer);
    // The loop's first pass sees the service OFFLINE before the join, so
    // that the peers queued meanwhile are kept.
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));
    for (int i = 0; i < argc; i++) {
        std::string peer = argv[i];
        unsigned port = HSM_COMM_BASE_PORT + HSM_DAEMON_WATCH;
        size_t colon = peer.find(':');
        if (colon != std::string::npos) {
            port = static_cast<unsigned>(atoi(peer.c_str() + colon + 1));
            peer.resize(colon);
        }
        facade.addPeer(peer, port);
    }
    if (facade.join() != 1) {
        fprintf(stderr, "the service does not join\n");
        return 1;
    }
    printer.line("ready", facade.ownId().toString());
    int sig = 0;
    sigwait(&stop, &sig);
    printer.line("stopping", facade.ownId().toString());
    facade.removeListener(&printer);
    facade.shutdown();
    return 0;
}

int session(const char *name) {
    char *version = nullptr;
    if (dm_init_service(&version) != 0) {
        perror("dm_init_service");
        return 1;
    }
    std::string info = name;
    dm_sessid_t sid = DM_NO_SESSION;
    if (dm_create_session(DM_NO_SESSION, info.data(), &sid) != 0) {
        perror("dm_create_session");
        return 1;
    }
    printf("%llu\n", static_cast<unsigned long long>(sid));
    return 0;
}

int fail(const char *what) {
    perror(what);
    return 1;
}

int recallOnce(const char *name, const char *file) {
    char *version = nullptr;
    if (dm_init_service(&version) != 0)
        return fail("dm_init_service");
    std::string info = name, path = file;
    dm_sessid_t sid = DM_NO_SESSION;
    if (dm_create_session(DM_NO_SESSION, info.data(), &sid) != 0)
        return fail("dm_create_session");
    void *fs = nullptr, *h = nullptr;
    size_t fsLen = 0, hLen = 0;
    if (dm_path_to_fshandle(path.data(), &fs, &fsLen) != 0)
        return fail("dm_path_to_fshandle");
    dm_eventset_t set = 0;
    DMEV_SET(DM_EVENT_READ, set);
    DMEV_SET(DM_EVENT_WRITE, set);
    DMEV_SET(DM_EVENT_TRUNCATE, set);
    if (dm_set_disp(sid, fs, fsLen, DM_NO_TOKEN, &set, DM_EVENT_MAX) != 0)
        return fail("dm_set_disp");
    std::string data;
    {
        FILE *f = fopen(file, "rb");
        if (f == nullptr)
            return fail(file);
        char buf[65536];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, f)) > 0)
            data.append(buf, n);
        fclose(f);
    }
    if (dm_path_to_handle(path.data(), &h, &hLen) != 0)
        return fail("dm_path_to_handle");
    dm_region_t region = {0, 0, DM_REGION_READ | DM_REGION_WRITE | DM_REGION_TRUNCATE, 0};
    dm_boolean_t exact;
    if (dm_set_region(sid, h, hLen, DM_NO_TOKEN, 1, &region, &exact) != 0)
        return fail("dm_set_region");
    dm_off_t off = 0;
    dm_size_t len = 0;
    if (dm_probe_hole(sid, h, hLen, DM_NO_TOKEN, 0, 0, &off, &len) != 0 ||
        dm_punch_hole(sid, h, hLen, DM_NO_TOKEN, off, len) != 0)
        return fail("dm_punch_hole");
    printf("armed\n");
    fflush(stdout);
    std::vector<char> buf(65536);
    size_t rlen = 0;
    if (dm_get_events(sid, 1, DM_EV_WAIT, buf.size(), buf.data(), &rlen) != 0)
        return fail("dm_get_events");
    const dm_eventmsg_t *m = reinterpret_cast<const dm_eventmsg_t *>(buf.data());
    dm_token_t token = m->ev_token;
    if (dm_write_invis(sid, h, hLen, token, 0, 0, data.size(), data.data()) !=
        static_cast<dm_ssize_t>(data.size()))
        return fail("dm_write_invis");
    dm_region_t none = {0, 0, 0, 0};
    if (dm_set_region(sid, h, hLen, token, 0, &none, &exact) != 0)
        return fail("dm_set_region");
    if (dm_respond_event(sid, token, DM_RESP_CONTINUE, 0, 0, nullptr) != 0)
        return fail("dm_respond_event");
    switch (m->ev_type) {
    case DM_EVENT_READ:
        printf("READ\n");
        break;
    case DM_EVENT_WRITE:
        printf("WRITE\n");
        break;
    case DM_EVENT_TRUNCATE:
        printf("TRUNCATE\n");
        break;
    default:
        printf("%d\n", static_cast<int>(m->ev_type));
    }
    dm_handle_free(h, hLen);
    dm_handle_free(fs, fsLen);
    dm_destroy_session(sid);
    return 0;
}

int sessions() {
    char *version = nullptr;
    if (dm_init_service(&version) != 0) {
        perror("dm_init_service");
        return 1;
    }
    std::vector<dm_sessid_t> sids(256);
    unsigned n = 0;
    if (dm_getall_sessions(static_cast<unsigned>(sids.size()), sids.data(), &n) != 0) {
        perror("dm_getall_sessions");
        return 1;
    }
    for (unsigned i = 0; i < n; i++) {
        char buf[257] = "";
        size_t len = 0;
        if (dm_query_session(sids[i], sizeof buf - 1, buf, &len) != 0)
            continue;
        buf[len < sizeof buf ? len : sizeof buf - 1] = 0;
        printf("%s\n", buf);
    }
    return 0;
}

} // namespace

int main(int argc, char **argv) {
    hsmSetWhoAmI("vud_cluster_tool");
    if (argc < 2)
        return usage();
    std::string cmd = argv[1];
    if (cmd == "instance" && argc == 2)
        return instance();
    if (cmd == "nodes" && argc == 2)
        return nodes();
    if (cmd == "heartbeat" && argc >= 3)
        return heartbeat(argc - 2, argv + 2);
    if (cmd == "session" && argc == 3)
        return session(argv[2]);
    if (cmd == "recall-once" && argc == 4)
        return recallOnce(argv[2], argv[3]);
    if (cmd == "sessions" && argc == 2)
        return sessions();
    return usage();
}
