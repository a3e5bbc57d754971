// The layer's own configuration: the broker's socket, the DM_RR_WAIT cap
// and the managed file systems the broker marks at start.
//
//   # comment
//   socket /run/vuddmapi/broker.sock
//   rrwait_ms 1000
//   takeover_ms 60000
//   managed /srv/hsmvol1 store=/srv/hsmvol1/.vuddmapi blksize=4096 punch=4096 openrecall=yes
//
// A comment runs from '#' to the end of its line.  The file is
// /etc/vuddmapi.conf, or the one the broker was given with --config; in a
// test build the switches VUD_DMAPI_CONFIG and VUD_DMAPI_SOCKET may name
// others (test_seam.h).
#ifndef EMULATION_DMAPI_CONFIG_H
#define EMULATION_DMAPI_CONFIG_H

#include "emulation/dmapi/engine.h"

#include <string>
#include <vector>

namespace dmemu {

constexpr char kDefaultConfigPath[] = "/etc/vuddmapi.conf";
constexpr char kDefaultSocketPath[] = "/run/vuddmapi/broker.sock";
constexpr char kDefaultBrokerPath[] = "/opt/velmar/zim/client/ba/bin/vuddmapid";

struct LayerConfig {
    std::string path;
    std::string socket = kDefaultSocketPath;
    int rrWaitMs = 1000;
    // How long a broker that took the groups over lets accesses wait for
    // the daemons' sessions to come back.
    int takeoverMs = 60000;
    std::vector<FsConfig> managed;
    bool found = false; // the file exists and was read
};

std::string configPath();
// Beside the socket while a service manager runs the node's broker and its
// descriptor store may hold the groups: nothing else starts a broker then.
inline std::string serviceMarkerPath(const std::string &socket) { return socket + ".service"; }
// The configuration file of this process from now on (the broker's --config).
void setConfigPath(const std::string &path);
// Reads the configuration; a missing file gives the defaults.  0, or errno
// with a line number in *badLine for a malformed line.
int readConfig(LayerConfig &cfg, int *badLine);

} // namespace dmemu

#endif
