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
//   vud_cluster_tool session NAME
//       a DMAPI session named NAME at the node's broker; prints its id
//   vud_cluster_tool sessions
//       the names of the broker's sessions, one a line
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "emulation/dmapi/dmapi.h"
#include "hsm/cluster/cluster_query.h"
#include "hsm/cluster/node_info.h"
#include "hsm/cluster/node_instance.h"
#include "hsm/common/program_identity.h"

namespace {

int usage() {
    fprintf(stderr, "usage: vud_cluster_tool instance | nodes | session NAME | sessions\n");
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
    if (cmd == "session" && argc == 3)
        return session(argv[2]);
    if (cmd == "sessions" && argc == 2)
        return sessions();
    return usage();
}
