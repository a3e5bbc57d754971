// The incoming side of the responsiveness transport.
#include "hsm/cluster/responsiveness_input.h"

#include <cstdio>
#include <sys/stat.h>

#include "messages/trace.h"

// Hands incoming join, leave, ping, response and peer failure messages to one registered receiver.
// The public deliver methods wrap host and port into a ResponsivenessPeerId inside a lambda and
// pass it to the deliver template, which first looks for the blocking marker and then calls the
// receiver under a read lock. The shared state has two locks: m_lock guards the receiver pointer,
// m_settingMutex the marker name. Until a receiver is set, an unblocked delivery returns -1.
static const char trSrcFile[] = "responsiveness_input";

namespace HSMResponsivenessService {

const char *const ResponsivenessInput::defaultConfigDir = "/etc/pelk/Tarnwell/config";
const char *const ResponsivenessInput::defaultMarkerName = "responsivenessBlocked";

ResponsivenessInput::ResponsivenessInput(const std::string &configDir)
    : m_configDir(configDir), m_markerName(defaultMarkerName) {
    pthread_rwlock_init(&m_lock, nullptr);
    pthread_mutex_init(&m_settingMutex, nullptr);
}

ResponsivenessInput::~ResponsivenessInput() {
    pthread_rwlock_destroy(&m_lock);
    pthread_mutex_destroy(&m_settingMutex);
}

// The write lock waits for the read locks that deliver holds during its calls, so the old receiver
// is out of use once this returns. A receiver must not call this from inside a delivery, as the
// thread would wait for its own read lock.
void ResponsivenessInput::setReceiver(ResponsivenessReceiver *receiver) {
    pthread_rwlock_wrlock(&m_lock);
    m_receiver = receiver;
    pthread_rwlock_unlock(&m_lock);
}

void ResponsivenessInput::removeReceiver() { setReceiver(nullptr); }

bool ResponsivenessInput::hasReceiver() const {
    pthread_rwlock_rdlock(&m_lock);
    bool set = m_receiver != nullptr;
    pthread_rwlock_unlock(&m_lock);
    return set;
}

bool ResponsivenessInput::setMarkerName(const std::string &name) {
    // A slash could lead out of the configuration directory, and an embedded NUL would end the
    // path early at c_str(): a name made of a, NUL and b would be looked up as "a".
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
        name.find('\0') != std::string::npos)
        return false;
    pthread_mutex_lock(&m_settingMutex);
    m_markerName = name;
    pthread_mutex_unlock(&m_settingMutex);
    return true;
}

// Joined under the mutex because setMarkerName may replace the name meanwhile; the caller gets its
// own copy.
std::string ResponsivenessInput::markerPath() const {
    pthread_mutex_lock(&m_settingMutex);
    std::string path = m_configDir + "/" + m_markerName;
    pthread_mutex_unlock(&m_settingMutex);
    return path;
}

// Asks the file system on each call, so creating or deleting the marker takes effect with the next
// message. A failing lstat, whatever its cause, counts as not blocked.
bool ResponsivenessInput::isBlocked() const {
    struct stat st;
    if (lstat(markerPath().c_str(), &st) != 0)
        return false;
    return S_ISREG(st.st_mode) && st.st_uid == 0;
}

template <typename F> int ResponsivenessInput::deliver(const char *fn, F call) {
    if (isBlocked()) {
        fputs("BLOCKING CALL IN PING SEND \n", stderr);
        return 0;
    }
    // Held across the call to keep the receiver in place; being a read lock, it lets other
    // deliveries run in parallel.
    pthread_rwlock_rdlock(&m_lock);
    ResponsivenessReceiver *r = m_receiver;
    if (r != nullptr)
        call(*r);
    pthread_rwlock_unlock(&m_lock);
    // Only the copied pointer is compared after the unlock, since the receiver itself may be gone
    // by then.
    if (r == nullptr) {
        TRACE(TR_SM, "%s: WARNING could not deliver message, no receiver set.\n", fn);
        return -1;
    }
    return 0;
}

int ResponsivenessInput::deliverJoin(unsigned int serviceVersion, const std::string &host,
                                     unsigned int port, unsigned int id) {
    return deliver("ResponsivenessServiceJoin", [&](ResponsivenessReceiver &r) {
        r.incomingJoin(serviceVersion, ResponsivenessPeerId(host, port), id);
    });
}
int ResponsivenessInput::deliverLeave(const std::string &host, unsigned int port, unsigned int id) {
    return deliver("ResponsivenessServiceLeave", [&](ResponsivenessReceiver &r) {
        r.incomingLeave(ResponsivenessPeerId(host, port), id);
    });
}
int ResponsivenessInput::deliverPing(const std::string &host, unsigned int port, unsigned int id) {
    return deliver("ResponsivenessServicePing", [&](ResponsivenessReceiver &r) {
        r.incomingPing(ResponsivenessPeerId(host, port), id);
    });
}
int ResponsivenessInput::deliverJoinResponse(unsigned int serviceVersion, const std::string &host,
                                             unsigned int port, unsigned int id, int response) {
    // hasReceiver releases its own read lock before deliver takes one, so the traced flag can
    // differ from what deliver finds.
    TRACE(TR_SM, "%s: RESPONSE from %s %u id: %u response: %d receiver: %d\n",
          "ResponsivenessServiceJoinResponse", host.c_str(), port, id, response,
          hasReceiver() ? 1 : 0);
    return deliver("ResponsivenessServiceJoinResponse", [&](ResponsivenessReceiver &r) {
        r.joinResponse(serviceVersion, ResponsivenessPeerId(host, port), id, response);
    });
}
int ResponsivenessInput::deliverLeaveResponse(const std::string &host, unsigned int port,
                                              unsigned int id, int response) {
    return deliver("ResponsivenessServiceLeaveResponse", [&](ResponsivenessReceiver &r) {
        r.leaveResponse(ResponsivenessPeerId(host, port), id, response);
    });
}
int ResponsivenessInput::deliverPingResponse(const std::string &host, unsigned int port,
                                             unsigned int id) {
    return deliver("ResponsivenessServicePingResponse", [&](ResponsivenessReceiver &r) {
        r.pingResponse(ResponsivenessPeerId(host, port), id);
    });
}
int ResponsivenessInput::deliverPeerFails(const std::string &host, unsigned int port,
                                          const std::string &failingHost,
                                          unsigned int failingPort) {
    return deliver("ResponsivenessServicePeerFails", [&](ResponsivenessReceiver &r) {
        r.peerFails(ResponsivenessPeerId(host, port), ResponsivenessPeerId(failingHost, failingPort));
    });
}

} // namespace HSMResponsivenessService
