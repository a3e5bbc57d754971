// The service manager's notify protocol, as far as the broker uses it: the
// readiness message and the file-descriptor store (FDSTORE=1 with the
// descriptor passed over SCM_RIGHTS to $NOTIFY_SOCKET), and taking stored
// descriptors back at start ($LISTEN_PID, $LISTEN_FDS, $LISTEN_FDNAMES).
// systemd speaks it, and so does the project's keeper for tests.
#ifndef EMULATION_DMAPI_FDSTORE_H
#define EMULATION_DMAPI_FDSTORE_H

#include <string>
#include <utility>
#include <vector>

namespace dmemu {

// Whether a service manager listens ($NOTIFY_SOCKET).
bool notifyAvailable();
// Sends state text (e.g. "READY=1") with fds attached; 0 or errno.
int notifyWithFds(const std::string &state, const int *fds, size_t nfds);
// The descriptors passed at start, by name; the variables are removed.
std::vector<std::pair<std::string, int>> takeStoredFds();

} // namespace dmemu

#endif
