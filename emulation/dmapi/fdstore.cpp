// The notify protocol of the service manager through libsystemd (see
// fdstore.h).
#include "emulation/dmapi/fdstore.h"

#include <cerrno>
#include <cstdlib>
#include <systemd/sd-daemon.h>

namespace dmemu {

namespace {

// libsystemd's answer (> 0 sent, 0 no socket, < 0 -errno) as an errno.
int asErrno(int r) { return r > 0 ? 0 : r == 0 ? ENOENT : -r; }

} // namespace

bool notifyAvailable() {
    // What libsystemd sends to: an absolute path or an abstract name.
    const char *s = std::getenv("NOTIFY_SOCKET");
    return s && (*s == '/' || *s == '@') && s[1] != 0;
}

int notifyState(const std::string &state) { return asErrno(sd_notify(0, state.c_str())); }

int notifyWithFds(const std::string &state, const int *fds, size_t nfds) {
    return asErrno(sd_pid_notify_with_fds(0, 0, state.c_str(), fds, static_cast<unsigned>(nfds)));
}

std::vector<std::pair<std::string, int>> takeStoredFds() {
    std::vector<std::pair<std::string, int>> out;
    // Only what is passed to this process ($LISTEN_PID), each descriptor
    // made close-on-exec.  Names that do not match the descriptors are
    // refused: those are then taken unnamed (and so closed by the caller)
    // rather than left open.  sd_listen_fds removes the variables.
    char **names = nullptr;
    int named = sd_listen_fds_with_names(0, &names);
    int n = sd_listen_fds(1);
    for (int i = 0; i < n; i++)
        out.emplace_back(named == n && names && names[i] ? names[i] : "", SD_LISTEN_FDS_START + i);
    if (names) {
        for (char **p = names; *p; p++)
            std::free(*p); // libsystemd's own allocation
        std::free(names);
    }
    return out;
}

} // namespace dmemu
