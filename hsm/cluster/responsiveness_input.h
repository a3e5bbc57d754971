// The incoming side of the responsiveness transport, independent of the wire:
// the receiver that incoming messages are handed to, and the blocking marker
// that makes this node drop every incoming responsiveness message (so that
// the other nodes see it stop replying).
//
// The receiver is read and changed under a lock: deliveries from several
// worker threads run side by side, and removeReceiver returns only when no
// delivery into the old receiver is still running, so the receiver may be
// destroyed right after.
//
// The marker counts only as a regular file owned by root, found without
// following a symbolic link, under the configuration directory; its name
// there is a setting (default "responsivenessBlocked").  Anyone else's file,
// or a link planted in its place, does not silence the node.
#pragma once

#include <pthread.h>
#include <string>

#include "hsm/cluster/responsiveness_queue.h"

namespace HSMResponsivenessService {

class ResponsivenessInput {
public:
    static const char *const defaultConfigDir;    // "/etc/pelk/Tarnwell/config"
    static const char *const defaultMarkerName;   // "responsivenessBlocked"

    explicit ResponsivenessInput(const std::string &configDir = defaultConfigDir);
    ~ResponsivenessInput();
    ResponsivenessInput(const ResponsivenessInput &) = delete;
    ResponsivenessInput &operator=(const ResponsivenessInput &) = delete;

    void setReceiver(ResponsivenessReceiver *receiver);
    void removeReceiver();
    bool hasReceiver() const;

    // The marker's file name in the configuration directory; a name with a
    // slash, "." or ".." or an empty one is refused (false, setting unchanged).
    bool setMarkerName(const std::string &name);
    std::string markerPath() const;
    // True while the marker file exists as described above.
    bool isBlocked() const;

    // The deliveries: 0 delivered, 0 dropped because of the marker (the text
    // goes to standard error), -1 no receiver set.
    int deliverJoin(unsigned int serviceVersion, const std::string &host, unsigned int port,
                    unsigned int id);
    int deliverLeave(const std::string &host, unsigned int port, unsigned int id);
    int deliverPing(const std::string &host, unsigned int port, unsigned int id);
    int deliverJoinResponse(unsigned int serviceVersion, const std::string &host, unsigned int port,
                            unsigned int id, int response);
    int deliverLeaveResponse(const std::string &host, unsigned int port, unsigned int id,
                             int response);
    int deliverPingResponse(const std::string &host, unsigned int port, unsigned int id);
    int deliverPeerFails(const std::string &host, unsigned int port, const std::string &failingHost,
                         unsigned int failingPort);

private:
    template <typename F> int deliver(const char *fn, F call);

    std::string m_configDir;
    std::string m_markerName;
    ResponsivenessReceiver *m_receiver = nullptr;
    mutable pthread_rwlock_t m_lock;
    mutable pthread_mutex_t m_settingMutex;
};

} // namespace HSMResponsivenessService
