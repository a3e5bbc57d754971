// The service manager's notify protocol, as far as the broker uses it,
// spoken through libsystemd: readiness and stopping (sd_notify), the
// file-descriptor store (FDSTORE=1 with the descriptor attached,
// sd_pid_notify_with_fds) and taking stored descriptors back at start
// (sd_listen_fds_with_names: $LISTEN_PID, $LISTEN_FDS, $LISTEN_FDNAMES).
// systemd speaks it, and so does the project's keeper for tests.
#ifndef EMULATION_DMAPI_FDSTORE_H
#define EMULATION_DMAPI_FDSTORE_H

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

namespace dmemu {

// Whether a service manager listens ($NOTIFY_SOCKET names a socket path
// or an abstract "@" name).
bool notifyAvailable();
// Sends state text (e.g. "READY=1"); 0, ENOENT with no service manager,
// or the errno of the send.
int notifyState(const std::string &state);
// The same with fds attached (e.g. "FDSTORE=1\nFDNAME=...").
int notifyWithFds(const std::string &state, const int *fds, size_t nfds);
// The descriptors passed at start, by name; the variables are removed.
std::vector<std::pair<std::string, int>> takeStoredFds();

} // namespace dmemu

#endif
