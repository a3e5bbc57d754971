// The responsiveness facade.
#include "hsm/cluster/responsiveness_facade.h"

#include "foundation/text_exception.h"
#include "messages/trace.h"

// Builds and takes down the chain of objects that lets this host take part in the responsiveness
// service, and passes calls on to it. init starts the endpoint and connects sender, queue and
// service; peers then go to the queue, and join, leave, fail and listeners go to the service. Both
// ends share m_state: the service is constructed with it, and isJoined reads it. Calls that need
// the chain check m_initialized first, since the pointers are null outside init and tearDown.
static const char trSrcFile[] = "responsiveness_facade";

namespace HSMResponsivenessService {

ResponsivenessFacade::ResponsivenessFacade(ResponsivenessEndpoint &endpoint,
                                           ResponsivenessClock &clock)
    : m_endpoint(endpoint), m_clock(clock), m_state(ResponsivenessServiceState::UNINITIALIZED) {}

// Does not call leave; a joined owner that wants to leave first uses shutdown.
ResponsivenessFacade::~ResponsivenessFacade() {
    if (m_initialized)
        tearDown();
}

void ResponsivenessFacade::init() {
    const char *fn = "ResponsivenessFacade::init";
    if (m_initialized) {
        TRACE(TR_SM, "%s: WARNING service already initialized, ignoring.\n", fn);
        return;
    }
    std::string host;
    // Done before the endpoint is started, so throwing here leaves nothing to undo.
    if (!m_endpoint.getServiceHostname(host)) {
        TRACE(TR_SM, "%s: ERROR could not determine hostname.\n", fn);
        throw cTextException("Could not determine hostname.");
    }
    m_endpoint.startup();
    // Asked only after startup. The port and the host name form the id that both the sender and
    // the service are given.
    int port = m_endpoint.getServicePort();
    m_ownId = ResponsivenessPeerId(host, static_cast<unsigned int>(port));
    m_sender = m_endpoint.createSender(m_ownId);
    m_queue = new ResponsivenessAsynchComQueue(*m_sender, m_clock);
    m_endpoint.setReceiver(m_queue);
    m_service = new ResponsivenessService(m_ownId, m_state, *m_queue, m_clock);
    m_service->setOneInstancePerHost(1);
    // The status listener is registered before the service is initialised, so it is already in
    // place while m_service->init runs.
    m_service->addListener(&m_statusListener);
    try {
        m_service->init();
    } catch (const cTextException &) {
        // Takes the chain down in the same order as tearDown and clears the pointers.
        // m_initialized is still unset, so init may be called again after the exception.
        delete m_service;
        m_endpoint.shutdown();
        m_endpoint.removeReceiver();
        delete m_queue;
        delete m_sender;
        m_service = nullptr;
        m_queue = nullptr;
        m_sender = nullptr;
        throw;
    }
    m_initialized = 1;
}

// The order follows the dependencies: the service uses the queue, the endpoint delivers to the
// queue, and the queue uses the sender. Each user therefore goes, or is disconnected, before what
// it uses is deleted.
void ResponsivenessFacade::tearDown() {
    delete m_service;
    m_service = nullptr;
    m_endpoint.shutdown();
    m_endpoint.removeReceiver();
    delete m_queue;
    delete m_sender;
    m_queue = nullptr;
    m_sender = nullptr;
    m_initialized = 0;
}

int ResponsivenessFacade::join() {
    if (!m_initialized) {
        TRACE(TR_SM, "%s: ERROR service not initialized, returning.\n", "ResponsivenessFacade::join");
        return 0;
    }
    return m_service->join();
}

int ResponsivenessFacade::leave() {
    if (!m_initialized) {
        TRACE(TR_SM, "%s: ERROR service not initialized, returning.\n", "ResponsivenessFacade::leave");
        return 0;
    }
    return m_service->leave();
}

// Returns 1 when the service is not initialised, unlike join and leave with their 0. Being
// initialised but not joined gives 0 without calling the service.
int ResponsivenessFacade::fail() {
    const char *fn = "ResponsivenessFacade::fail";
    if (!m_initialized) {
        TRACE(TR_SM, "%s: WARNING service not initialized, returning.\n", fn);
        return 1;
    }
    if (!isJoined())
        return 0;
    TRACE(TR_SM, "%s: we have joined the service, failing now..\n", fn);
    return m_service->fail();
}

void ResponsivenessFacade::shutdown() {
    const char *fn = "ResponsivenessFacade::shutdown";
    if (!m_initialized) {
        TRACE(TR_SM, "%s: WARNING service not initialized, returning.\n", fn);
        return;
    }
    if (isJoined()) {
        TRACE(TR_SM, "%s: we have joined the service, leaving it now..\n", fn);
        // The result is not looked at; the chain is taken down even if leaving did not succeed.
        leave();
    }
    tearDown();
}

// True only in the ONLINE state. Without a service it traces an error, which is why fail and
// shutdown test m_initialized before asking.
bool ResponsivenessFacade::isJoined() const {
    if (!m_initialized) {
        TRACE(TR_SM, "%s: ERROR service not initialized, returning.\n",
              "ResponsivenessFacade::isJoined");
        return false;
    }
    return m_state.getState() == ResponsivenessServiceState::ONLINE;
}

// A result of 1 says that the peer was handed to the queue, not that it answers.
int ResponsivenessFacade::addPeer(std::string host, unsigned int port) {
    if (!m_initialized) {
        TRACE(TR_SM, "%s: ERROR service not initialized, returning.\n",
              "ResponsivenessFacade::addPeer");
        return 0;
    }
    m_queue->addPossiblePeer(ResponsivenessPeerId(host, port));
    return 1;
}

int ResponsivenessFacade::removePeer(std::string host, unsigned int port) {
    if (!m_initialized) {
        TRACE(TR_SM, "%s: ERROR service not initialized, returning.\n",
              "ResponsivenessFacade::removePeer");
        return 0;
    }
    m_queue->removePossiblePeer(ResponsivenessPeerId(host, port));
    return 1;
}

// Counts the entries handed over, so a list of three gives 3 even if the queue knew one already.
// An empty list gives 0, the same as an uninitialised service.
int ResponsivenessFacade::addPeers(const ResponsivenessPeerList &list) {
    if (!m_initialized) {
        TRACE(TR_SM, "%s: ERROR service not initialized, returning.\n",
              "ResponsivenessFacade::addPeers");
        return 0;
    }
    int n = 0;
    for (const ResponsivenessPeerId &p : list.peers()) {
        m_queue->addPossiblePeer(p);
        n++;
    }
    return n;
}

int ResponsivenessFacade::addListener(ResponsivenessEventListener *listener) {
    if (!m_initialized) {
        TRACE(TR_SM, "%s: ERROR service not initialized, returning.\n",
              "ResponsivenessFacade::addListener");
        return 0;
    }
    return m_service->addListener(listener);
}

int ResponsivenessFacade::removeListener(ResponsivenessEventListener *listener) {
    if (!m_initialized) {
        TRACE(TR_SM, "%s: ERROR service not initialized, returning.\n",
              "ResponsivenessFacade::removeListener");
        return 0;
    }
    return m_service->removeListener(listener);
}

// Needs no check, because the listener is a member of the facade and outlives the service it
// listens to.
std::vector<ResponsivenessStatusListener::PeerStatus> ResponsivenessFacade::getStatus() const {
    return m_statusListener.getStatus();
}

} // namespace HSMResponsivenessService
