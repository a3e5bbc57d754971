// The client calls of the daemon SOAP interface: the frame, the
// disposition synchronisation request and the responsiveness senders.
#include "hsm/cluster/soap_client.h"

#include <cstring>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "hsmH.h"

#include "foundation/text_exception.h"
#include "hsm/cluster/comm_partners.h"
#include "hsm/cluster/soap_dispatcher.h"
#include "hsm/cluster/soap_security.h"
#include "messages/trace.h"

// Sends one-way SOAP messages to other daemons and provides the frame that client calls run in.
// HSMCommCall takes hsmCommMutex and prepares a context; its destructor frees the context and then
// gives the mutex back. The responsiveness senders differ only in their lambda: sendOneWay builds
// the address, sends, waits briefly for a fault and classifies the error. The disposition request
// does the same steps in a loop over the watch daemons and leaves out this node.
static const char trSrcFile[] = __FILE_NAME__;

// The mutex is taken before anything can fail, and each early return still completes the
// construction. The destructor therefore runs in every case and releases the mutex exactly once.
// Callers must test ok() before they use the context.
HSMCommCall::HSMCommCall(const char *name) : m_name(name) {
    pthread_mutex_lock(&hsmCommMutex.m_mutex);
    HSMCommSettings settings;
    std::string why;
    if (hsmCommLoadSettings(settings, &why) != 0) {
        TRACE(TR_SM, "(%s): %s\n", name, why.c_str());
        return;
    }
    m_soap = soap_new1(SOAP_IO_DEFAULT);
    if (m_soap == nullptr)
        return;
    soap_set_namespaces(m_soap, hsmNamespaces());
    // Without MSG_NOSIGNAL a send to a peer that has closed the connection would raise SIGPIPE,
    // which by default ends the process.
    m_soap->socket_flags = MSG_NOSIGNAL;
    hsmCommApplyTimeouts(m_soap, settings);
    // On failure m_soap stays set while m_ok stays false; ok() is false and the destructor still
    // frees the context.
    if (hsmCommClientTls(m_soap, settings) != 0 || hsmCommClientAuth(m_soap, settings) != 0)
        return;
    // Callers pass this to MakeAddressString, so the address matches the way the context was set
    // up.
    m_secure = settings.tls() ? 1 : 0;
    m_ok = true;
}

HSMCommCall::~HSMCommCall() {
    if (m_soap != nullptr) {
        // gSOAP wants this order: the C++ objects, then the other managed memory, then the
        // context. Nothing that points into the context may be used afterwards.
        soap_destroy(m_soap);
        soap_end(m_soap);
        soap_free(m_soap); // ends the context and closes its connection
    }
    pthread_mutex_unlock(&hsmCommMutex.m_mutex);
}

namespace {

// How long a one-way sender looks for an answer of the receiver before it
// takes the message as delivered.  A receiver of this interface closes the
// connection without a word; one that answers with a fault or with
// something else than an empty acknowledgement did not take the message.
constexpr int ONE_WAY_ANSWER_WAIT_MS = 1000;

void awaitOneWayAnswer(struct soap *soap) {
    // After a failed send there is nothing to wait for, and the send error must stay in place for
    // the caller to classify.
    if (soap->error != SOAP_OK || !soap_valid_socket(soap->socket))
        return;
    struct pollfd p = {soap->socket, POLLIN, 0};
    if (poll(&p, 1, ONE_WAY_ANSWER_WAIT_MS) <= 0)
        return; // nothing within the wait: taken as delivered
    // An error other than the end of the connection, such as a fault, stays in soap->error and
    // makes the send count as failed.
    soap_recv_empty_response(soap);
    if (soap->error == SOAP_EOF)
        soap->error = SOAP_OK; // closed without an answer
}

// One responsiveness message: send f to the destination, report, classify.
template <typename F> int sendOneWay(const char *fn, const char *toHost, unsigned int toPort, F f) {
    // A context that could not be set up gives 1, the code for other failures, and not 2, which
    // would blame the peer.
    HSMCommCall call(fn);
    if (!call.ok())
        return 1;
    std::string address = MakeAddressString(toHost != nullptr ? toHost : "", toPort, call.secure());
    f(call.soap(), address.c_str());
    awaitOneWayAnswer(call.soap());
    // Called for its report; the return value comes from determineSoapError, which needs the error
    // still present in the context.
    HadSOAPCommunicationAnError(fn, call.soap(), 1);
    return determineSoapError(call.soap());
}

std::string str(const char *s) { return s != nullptr ? s : ""; }

} // namespace

// toHost and toPort say where the message goes; sourceHost and sourcePort travel inside it. The
// receiving dispatcher refuses the message unless the named source is the node the connection
// comes from.
int HSM_Comm_ResponsivenessServiceJoin(unsigned int serviceVersion, const char *sourceHost,
                                       unsigned int sourcePort, const char *toHost,
                                       unsigned int toPort, unsigned int messageId) {
    return sendOneWay("HSM_Comm_ResponsivenessServiceJoin", toHost, toPort,
                      [&](struct soap *s, const char *a) {
                          hsm::soap_send_hsm__ResponsivenessServiceJoin(
                              s, a, "", serviceVersion, str(sourceHost), sourcePort, messageId);
                      });
}

int HSM_Comm_ResponsivenessServiceLeave(const char *sourceHost, unsigned int sourcePort,
                                        const char *toHost, unsigned int toPort,
                                        unsigned int messageId) {
    return sendOneWay("HSM_Comm_ResponsivenessServiceLeave", toHost, toPort,
                      [&](struct soap *s, const char *a) {
                          hsm::soap_send_hsm__ResponsivenessServiceLeave(s, a, "", str(sourceHost),
                                                                         sourcePort, messageId);
                      });
}

int HSM_Comm_ResponsivenessServicePing(const char *sourceHost, unsigned int sourcePort,
                                       const char *toHost, unsigned int toPort,
                                       unsigned int messageId) {
    return sendOneWay("HSM_Comm_ResponsivenessServicePing", toHost, toPort,
                      [&](struct soap *s, const char *a) {
                          hsm::soap_send_hsm__ResponsivenessServicePing(s, a, "", str(sourceHost),
                                                                        sourcePort, messageId);
                      });
}

// The answer to a ping is a message of its own on a new connection, not the SOAP reply to the
// ping.
int HSM_Comm_ResponsivenessServicePingResponse(const char *sourceHost, unsigned int sourcePort,
                                               const char *toHost, unsigned int toPort,
                                               unsigned int messageId) {
    return sendOneWay("HSM_Comm_ResponsivenessServicePingResponse", toHost, toPort,
                      [&](struct soap *s, const char *a) {
                          hsm::soap_send_hsm__ResponsivenessServicePingResponse(
                              s, a, "", str(sourceHost), sourcePort, messageId);
                      });
}

int HSM_Comm_ResponsivenessServiceJoinResponse(unsigned int serviceVersion, const char *sourceHost,
                                               unsigned int sourcePort, const char *toHost,
                                               unsigned int toPort, unsigned int messageId,
                                               int response) {
    return sendOneWay("HSM_Comm_ResponsivenessServiceJoinResponse", toHost, toPort,
                      [&](struct soap *s, const char *a) {
                          hsm::soap_send_hsm__ResponsivenessServiceJoinResponse(
                              s, a, "", serviceVersion, str(sourceHost), sourcePort, messageId,
                              response);
                      });
}

int HSM_Comm_ResponsivenessServiceLeaveResponse(const char *sourceHost, unsigned int sourcePort,
                                                const char *toHost, unsigned int toPort,
                                                unsigned int messageId, int response) {
    return sendOneWay("HSM_Comm_ResponsivenessServiceLeaveResponse", toHost, toPort,
                      [&](struct soap *s, const char *a) {
                          hsm::soap_send_hsm__ResponsivenessServiceLeaveResponse(
                              s, a, "", str(sourceHost), sourcePort, messageId, response);
                      });
}

// Here the source is the reporting node and the failing pair names a third one. The receiver
// checks both: the source against the connection, the failing node against the node set.
int HSM_Comm_ResponsivenessServicePeerFails(const char *sourceHost, unsigned int sourcePort,
                                            const char *toHost, unsigned int toPort,
                                            const char *failingHost, unsigned int failingPort) {
    return sendOneWay("HSM_Comm_ResponsivenessServicePeerFails", toHost, toPort,
                      [&](struct soap *s, const char *a) {
                          hsm::soap_send_hsm__ResponsivenessServicePeerFails(
                              s, a, "", str(sourceHost), sourcePort, str(failingHost), failingPort);
                      });
}

int HSM_Comm_SynchronizeDMAPIDispositions() {
    const char *fn = "HSM_Comm_SynchronizeDMAPIDispositions";
    // The frame is built first, so the port lookup below takes the dispatcher mutex while
    // hsmCommMutex is held. Code that holds the dispatcher mutex must not open an HSMCommCall, or
    // the two could deadlock.
    HSMCommCall call(fn);
    char host[1025];
    memset(host, 0, sizeof host);
    // The cleared buffer and the size less one keep the name terminated even if gethostname cuts
    // it off.
    if (gethostname(host, sizeof host - 1) != 0) {
        TRACE(TR_SM, "%s: ERROR Could ont get own hostname.", fn);
        return -1;
    }
    // Cuts the domain off, so that "node1.cluster" becomes "node1" before the address is built for
    // the comparison below.
    char *dot = strchr(host, '.');
    if (dot != nullptr)
        *dot = '\0';
    int port = 0;
    try {
        port = HSM_Comm_GetServicePort(HSM_DAEMON_WATCH);
    } catch (const cTextException &) {
        TRACE(TR_SM, "(%s): could not acquire service port. dispatcher is not running.\n", fn);
        return 0;
    }
    if (!call.ok())
        return 0;
    std::string own = MakeAddressString(host, (unsigned)port, call.secure());
    std::vector<cCommunicationPartner> partners;
    FindCommunicationPartners(partners, call.soap(), CommunicationPartner_Watch_Port);
    for (const cCommunicationPartner &p : partners) {
        // Partners are compared as whole address strings, so host form, port and scheme all have
        // to match for this node to be skipped.
        if (p.address() == own) {
            TRACE(TR_SM, "(%s): Skipping %s since this is ourself.\n", fn, p.address().c_str());
            continue;
        }
        TRACE(TR_SM, "(%s): Calling Sync DMAPI Disp for %s.\n", fn, p.address().c_str());
        hsm::soap_send_hsm__SynchronizeDMAPIDispositions(call.soap(), p.address().c_str(), "");
        awaitOneWayAnswer(call.soap());
        // A partner that fails is traced and the loop goes on; the function still returns 0.
        if (HadSOAPCommunicationAnError(fn, call.soap(), 1))
            TRACE(TR_SM, "(%s): Call SynchronizeDMAPIDispositions to %s failed.\n", fn,
                  p.address().c_str());
        // Closes this partner's connection before the shared context is used for the next one.
        soap_closesock(call.soap());
    }
    return 0;
}
