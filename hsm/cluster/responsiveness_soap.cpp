// The responsiveness service over the daemon SOAP interface.
#include "hsm/cluster/responsiveness_soap.h"

#include <cstring>
#include <unistd.h>

#include "hsm/cluster/responsiveness_service.h"
#include "hsm/cluster/soap_client.h"
#include "messages/trace.h"

// Binds the heartbeat protocol to the daemon SOAP calls in both directions. Outgoing messages
// leave through a sender object that puts this node's host and port in front of the target's.
// Incoming ones reach global handler objects, which pass their arguments to one process-wide input
// object and from there to the registered receiver. The endpoint class holds no state and forwards
// to static functions, so its users share one dispatcher and one receiver. Startup must run before
// messages can arrive, and a receiver must be set before they can reach the service.
static const char trSrcFile[] = __FILE_NAME__;

namespace HSMResponsivenessService {

namespace {
// Travels only in the join request and the join response, so the two sides can compare versions
// when a node enters the group; the other messages carry none.
const unsigned int kVersion = ResponsivenessService::m_serviceVersion;
}

// Argument order matters in these senders: own host and port first, then the target's. Both pairs
// have the same types, so the compiler would not notice a swap. The id is passed through
// unchanged, and the result of the SOAP call goes back to the caller as it is.
int ResponsivenessToHSMCommunication::sendJoin(const ResponsivenessPeerId &to, unsigned int id) {
    return HSM_Comm_ResponsivenessServiceJoin(kVersion, m_ownId.m_hostName.c_str(),
                                              m_ownId.m_port, to.m_hostName.c_str(),
                                              to.m_port, id);
}

int ResponsivenessToHSMCommunication::sendLeave(const ResponsivenessPeerId &to, unsigned int id) {
    return HSM_Comm_ResponsivenessServiceLeave(m_ownId.m_hostName.c_str(), m_ownId.m_port,
                                               to.m_hostName.c_str(), to.m_port, id);
}

int ResponsivenessToHSMCommunication::sendPing(const ResponsivenessPeerId &to, unsigned int id) {
    return HSM_Comm_ResponsivenessServicePing(m_ownId.m_hostName.c_str(), m_ownId.m_port,
                                              to.m_hostName.c_str(), to.m_port, id);
}

// Names three nodes: this one as reporter, the node being told, and the node that failed. There is
// no id because no response message exists for this report.
int ResponsivenessToHSMCommunication::sendPeerFails(const ResponsivenessPeerId &to,
                                                    const ResponsivenessPeerId &failing) {
    return HSM_Comm_ResponsivenessServicePeerFails(m_ownId.m_hostName.c_str(), m_ownId.m_port,
                                                   to.m_hostName.c_str(), to.m_port,
                                                   failing.m_hostName.c_str(), failing.m_port);
}

// The id here is the caller's, not a new one: it has to be the id of the request being answered so
// that the requester can match the two.
int ResponsivenessToHSMCommunication::sendJoinResponse(const ResponsivenessPeerId &to,
                                                       unsigned int id, int response) {
    return HSM_Comm_ResponsivenessServiceJoinResponse(kVersion, m_ownId.m_hostName.c_str(),
                                                      m_ownId.m_port, to.m_hostName.c_str(),
                                                      to.m_port, id, response);
}

int ResponsivenessToHSMCommunication::sendLeaveResponse(const ResponsivenessPeerId &to,
                                                        unsigned int id, int response) {
    return HSM_Comm_ResponsivenessServiceLeaveResponse(m_ownId.m_hostName.c_str(), m_ownId.m_port,
                                                       to.m_hostName.c_str(), to.m_port, id,
                                                       response);
}

// Unlike the join and leave responses this has no response code; its arrival is the whole answer.
int ResponsivenessToHSMCommunication::sendPingResponse(const ResponsivenessPeerId &to,
                                                       unsigned int id) {
    return HSM_Comm_ResponsivenessServicePingResponse(m_ownId.m_hostName.c_str(), m_ownId.m_port,
                                                      to.m_hostName.c_str(), to.m_port, id);
}

int ResponsivenessSoapEndpoint::getServiceHostname(std::string &host) {
    return HSMCommunicationInput::getServiceHostname(host);
}
int ResponsivenessSoapEndpoint::startup() { return HSMCommunicationInput::startup(); }
int ResponsivenessSoapEndpoint::getServicePort() { return HSMCommunicationInput::getServicePort(); }
void ResponsivenessSoapEndpoint::setReceiver(ResponsivenessReceiver *receiver) {
    HSMCommunicationInput::setReceiver(receiver);
}
void ResponsivenessSoapEndpoint::removeReceiver() { HSMCommunicationInput::removeReceiver(); }
int ResponsivenessSoapEndpoint::shutdown() { return HSMCommunicationInput::shutdown(); }
// The sender is allocated with new and not remembered here, so the caller must release it. It
// keeps its own copy of the identity, so the argument need not outlive the call.
ResponsivenessCommunication *
ResponsivenessSoapEndpoint::createSender(const ResponsivenessPeerId &own) {
    return new ResponsivenessToHSMCommunication(own);
}

// The function-local static is built on the first call, which makes it usable during static
// initialization, whatever the order of the source files.
ResponsivenessSoapEndpoint &responsivenessSoapEndpoint() {
    static ResponsivenessSoapEndpoint endpoint;
    return endpoint;
}

// Constructed before main. Calling the accessor in the initializer guarantees that the endpoint
// exists first, and therefore that it is destroyed after the facade.
ResponsivenessFacade responsivenessService(responsivenessSoapEndpoint());

} // namespace HSMResponsivenessService

using HSMResponsivenessService::ResponsivenessInput;
using HSMResponsivenessService::ResponsivenessReceiver;

// A second record of the receiver, for getReceiver only. The message handlers do not read it; they
// deliver through input().
HSMResponsivenessService::ResponsivenessReceiver *HSMCommunicationInput::m_pReceiver = nullptr;

// Setting the receiver, removing it and all seven handlers must meet in this same object, since
// removal can only wait for deliveries that passed through it.
ResponsivenessInput &HSMCommunicationInput::input() {
    static ResponsivenessInput in;
    return in;
}

// The handlers are globals because startup registers their addresses with the dispatcher and
// nothing here unregisters them. They must stay alive for as long as the dispatcher may call them.
HSM_Comm_Function_Implementation_ResponsivenessServiceJoin
    cHSM_Comm_Function_Implementation_ResponsivenessServiceJoin;
HSM_Comm_Function_Implementation_ResponsivenessServiceLeave
    cHSM_Comm_Function_Implementation_ResponsivenessServiceLeave;
HSM_Comm_Function_Implementation_ResponsivenessServicePing
    cHSM_Comm_Function_Implementation_ResponsivenessServicePing;
HSM_Comm_Function_Implementation_ResponsivenessServiceJoinResponse
    cHSM_Comm_Function_Implementation_ResponsivenessServiceJoinResponse;
HSM_Comm_Function_Implementation_ResponsivenessServiceLeaveResponse
    cHSM_Comm_Function_Implementation_ResponsivenessServiceLeaveResponse;
HSM_Comm_Function_Implementation_ResponsivenessServicePingResponse
    cHSM_Comm_Function_Implementation_ResponsivenessServicePingResponse;
HSM_Comm_Function_Implementation_ResponsivenessServicePeerFails
    cHSM_Comm_Function_Implementation_ResponsivenessServicePeerFails;

// Starts the dispatcher first and then registers one handler per message type. An exception from
// the start leaves before any registration, so 0 is the only value returned.
int HSMCommunicationInput::startup() {
    const char *fn = "HSMCommunicationInput::startup";
    TRACE(TR_SM, "%s: starting up the HSM Communication dispatcher.\n", fn);
    // The daemon type must be the one getServicePort asks for, otherwise the port announced to
    // peers would not belong to this dispatcher.
    HSM_Comm_StartUpDispatcher(HSM_DAEMON_WATCH);
    TRACE(TR_SMVERBOSE, "%s: started up dispatcher.\n", fn);
    HSM_Comm_Register_ResponsivenessServiceJoin(&cHSM_Comm_Function_Implementation_ResponsivenessServiceJoin);
    HSM_Comm_Register_ResponsivenessServiceLeave(&cHSM_Comm_Function_Implementation_ResponsivenessServiceLeave);
    HSM_Comm_Register_ResponsivenessServicePing(&cHSM_Comm_Function_Implementation_ResponsivenessServicePing);
    HSM_Comm_Register_ResponsivenessServiceJoinResponse(
        &cHSM_Comm_Function_Implementation_ResponsivenessServiceJoinResponse);
    HSM_Comm_Register_ResponsivenessServiceLeaveResponse(
        &cHSM_Comm_Function_Implementation_ResponsivenessServiceLeaveResponse);
    HSM_Comm_Register_ResponsivenessServicePingResponse(
        &cHSM_Comm_Function_Implementation_ResponsivenessServicePingResponse);
    HSM_Comm_Register_ResponsivenessServicePeerFails(
        &cHSM_Comm_Function_Implementation_ResponsivenessServicePeerFails);
    TRACE(TR_SMVERBOSE, "%s: registered the HSM Communication calls.\n", fn);
    return 0;
}

// Does nothing, so messages can still arrive afterwards. Detaching the service from them is the
// job of removeReceiver.
int HSMCommunicationInput::shutdown() { return 0; }

int HSMCommunicationInput::getServicePort() { return HSM_Comm_GetServicePort(HSM_DAEMON_WATCH); }

// Success is 1 and failure 0, the reverse of startup, where 0 means success.
int HSMCommunicationInput::getServiceHostname(std::string &host) {
    char name[1025];
    memset(name, 0, sizeof name);
    // One byte less than the buffer is offered, so the last of the 1025 bytes keeps its zero from
    // memset. The name stays terminated even if gethostname cuts it at 1024 bytes without adding a
    // terminator.
    if (gethostname(name, sizeof name - 1) != 0) {
        TRACE(TR_SM, "(%s): ERROR Unable to get own hostname\n",
              "HSMCommunicationInput::getServiceHostname");
        return 0;
    }
    // Cuts the domain off: "node7.example.com" becomes "node7", while a name without a dot stays
    // whole.
    char *dot = strchr(name, '.');
    if (dot != nullptr)
        *dot = '\0';
    host = name;
    return 1;
}

void HSMCommunicationInput::setReceiver(ResponsivenessReceiver *receiver) {
    input().setReceiver(receiver);
    m_pReceiver = receiver;
}

// The order matters: the pointer is cleared only once the input object has let go of the receiver.
// After the return no delivery is still using it, so the caller may destroy it.
void HSMCommunicationInput::removeReceiver() {
    input().removeReceiver(); // waits for the deliveries under way
    m_pReceiver = nullptr;
}

ResponsivenessReceiver *HSMCommunicationInput::getReceiver() { return m_pReceiver; }

// Runs when a peer's join request arrives. The host and port are the sender's; the target pair
// given on the sending side is not among the arguments. As in the other handlers, the result of
// the delivery is returned to the dispatcher.
int HSM_Comm_Function_Implementation_ResponsivenessServiceJoin::ResponsivenessServiceJoin(
    unsigned int serviceVersion, std::string host, unsigned int port, unsigned int id) {
    return HSMCommunicationInput::input().deliverJoin(serviceVersion, host, port, id);
}
int HSM_Comm_Function_Implementation_ResponsivenessServiceLeave::ResponsivenessServiceLeave(
    std::string host, unsigned int port, unsigned int id) {
    return HSMCommunicationInput::input().deliverLeave(host, port, id);
}
int HSM_Comm_Function_Implementation_ResponsivenessServicePing::ResponsivenessServicePing(
    std::string host, unsigned int port, unsigned int id) {
    return HSMCommunicationInput::input().deliverPing(host, port, id);
}
// The version here is the answering peer's, and the id is the one this node put in its join
// request.
int HSM_Comm_Function_Implementation_ResponsivenessServiceJoinResponse::
    ResponsivenessServiceJoinResponse(unsigned int serviceVersion, std::string host,
                                      unsigned int port, unsigned int id, int response) {
    return HSMCommunicationInput::input().deliverJoinResponse(serviceVersion, host, port, id,
                                                              response);
}
int HSM_Comm_Function_Implementation_ResponsivenessServiceLeaveResponse::
    ResponsivenessServiceLeaveResponse(std::string host, unsigned int port, unsigned int id,
                                       int response) {
    return HSMCommunicationInput::input().deliverLeaveResponse(host, port, id, response);
}
int HSM_Comm_Function_Implementation_ResponsivenessServicePingResponse::
    ResponsivenessServicePingResponse(std::string host, unsigned int port, unsigned int id) {
    return HSMCommunicationInput::input().deliverPingResponse(host, port, id);
}
// The first host and port identify the reporting peer, the second pair the failed one. Swapping
// them would blame the reporter.
int HSM_Comm_Function_Implementation_ResponsivenessServicePeerFails::ResponsivenessServicePeerFails(
    std::string host, unsigned int port, std::string failingHost, unsigned int failingPort) {
    return HSMCommunicationInput::input().deliverPeerFails(host, port, failingHost, failingPort);
}
