// The responsiveness service over the daemon SOAP interface: the outgoing
// transport (one one-way SOAP message per send, this node's identity as the
// sender), the incoming side (the watch daemon's dispatcher with the seven
// responsiveness handlers, which deliver into the registered receiver), the
// endpoint that the facade is built on, and the process's one facade,
// responsivenessService.
#pragma once

#include <string>

#include "hsm/cluster/responsiveness_facade.h"
#include "hsm/cluster/responsiveness_input.h"
#include "hsm/cluster/soap_dispatcher.h"

namespace HSMResponsivenessService {

class ResponsivenessToHSMCommunication : public ResponsivenessCommunication {
public:
    explicit ResponsivenessToHSMCommunication(const ResponsivenessPeerId &own) : m_ownId(own) {}
    int sendJoin(const ResponsivenessPeerId &to, unsigned int id) override;
    int sendLeave(const ResponsivenessPeerId &to, unsigned int id) override;
    int sendPing(const ResponsivenessPeerId &to, unsigned int id) override;
    int sendPeerFails(const ResponsivenessPeerId &to, const ResponsivenessPeerId &failing) override;
    int sendJoinResponse(const ResponsivenessPeerId &to, unsigned int id, int response) override;
    int sendLeaveResponse(const ResponsivenessPeerId &to, unsigned int id, int response) override;
    int sendPingResponse(const ResponsivenessPeerId &to, unsigned int id) override;

private:
    ResponsivenessPeerId m_ownId;
};

// The facade's endpoint over HSMCommunicationInput and the SOAP senders.
class ResponsivenessSoapEndpoint : public ResponsivenessEndpoint {
public:
    int getServiceHostname(std::string &host) override;
    int startup() override;
    int getServicePort() override;
    void setReceiver(ResponsivenessReceiver *receiver) override;
    void removeReceiver() override;
    int shutdown() override;
    ResponsivenessCommunication *createSender(const ResponsivenessPeerId &own) override;
};

ResponsivenessSoapEndpoint &responsivenessSoapEndpoint();

// The watch daemon's responsiveness service.
extern ResponsivenessFacade responsivenessService;

} // namespace HSMResponsivenessService

// The incoming side: starts the watch daemon's dispatcher and registers the
// seven handlers; the receiver they deliver into is read under a lock.
class HSMCommunicationInput {
public:
    // Starts the dispatcher of daemon type 6 and registers the handlers;
    // 0.  The dispatcher's exceptions pass (a second start in one process).
    static int startup();
    // 0; the dispatcher keeps running and the handlers stay registered.
    static int shutdown();
    // The watch daemon's port on this node; throws when no dispatcher runs.
    static int getServicePort();
    // This host's name up to its first dot: 1, or 0 (host unchanged).
    static int getServiceHostname(std::string &host);
    static void setReceiver(HSMResponsivenessService::ResponsivenessReceiver *receiver);
    static void removeReceiver();
    static HSMResponsivenessService::ResponsivenessReceiver *getReceiver();
    // The deliveries and the blocking marker.
    static HSMResponsivenessService::ResponsivenessInput &input();

private:
    static HSMResponsivenessService::ResponsivenessReceiver *m_pReceiver;
};

// The handlers of the seven responsiveness messages.
class HSM_Comm_Function_Implementation_ResponsivenessServiceJoin
    : public HSM_Comm_Function_ResponsivenessServiceJoin {
public:
    int ResponsivenessServiceJoin(unsigned int serviceVersion, std::string host, unsigned int port,
                                  unsigned int id) override;
};
class HSM_Comm_Function_Implementation_ResponsivenessServiceLeave
    : public HSM_Comm_Function_ResponsivenessServiceLeave {
public:
    int ResponsivenessServiceLeave(std::string host, unsigned int port, unsigned int id) override;
};
class HSM_Comm_Function_Implementation_ResponsivenessServicePing
    : public HSM_Comm_Function_ResponsivenessServicePing {
public:
    int ResponsivenessServicePing(std::string host, unsigned int port, unsigned int id) override;
};
class HSM_Comm_Function_Implementation_ResponsivenessServiceJoinResponse
    : public HSM_Comm_Function_ResponsivenessServiceJoinResponse {
public:
    int ResponsivenessServiceJoinResponse(unsigned int serviceVersion, std::string host,
                                          unsigned int port, unsigned int id,
                                          int response) override;
};
class HSM_Comm_Function_Implementation_ResponsivenessServiceLeaveResponse
    : public HSM_Comm_Function_ResponsivenessServiceLeaveResponse {
public:
    int ResponsivenessServiceLeaveResponse(std::string host, unsigned int port, unsigned int id,
                                           int response) override;
};
class HSM_Comm_Function_Implementation_ResponsivenessServicePingResponse
    : public HSM_Comm_Function_ResponsivenessServicePingResponse {
public:
    int ResponsivenessServicePingResponse(std::string host, unsigned int port,
                                          unsigned int id) override;
};
class HSM_Comm_Function_Implementation_ResponsivenessServicePeerFails
    : public HSM_Comm_Function_ResponsivenessServicePeerFails {
public:
    int ResponsivenessServicePeerFails(std::string host, unsigned int port, std::string failingHost,
                                       unsigned int failingPort) override;
};

extern HSM_Comm_Function_Implementation_ResponsivenessServiceJoin
    cHSM_Comm_Function_Implementation_ResponsivenessServiceJoin;
extern HSM_Comm_Function_Implementation_ResponsivenessServiceLeave
    cHSM_Comm_Function_Implementation_ResponsivenessServiceLeave;
extern HSM_Comm_Function_Implementation_ResponsivenessServicePing
    cHSM_Comm_Function_Implementation_ResponsivenessServicePing;
extern HSM_Comm_Function_Implementation_ResponsivenessServiceJoinResponse
    cHSM_Comm_Function_Implementation_ResponsivenessServiceJoinResponse;
extern HSM_Comm_Function_Implementation_ResponsivenessServiceLeaveResponse
    cHSM_Comm_Function_Implementation_ResponsivenessServiceLeaveResponse;
extern HSM_Comm_Function_Implementation_ResponsivenessServicePingResponse
    cHSM_Comm_Function_Implementation_ResponsivenessServicePingResponse;
extern HSM_Comm_Function_Implementation_ResponsivenessServicePeerFails
    cHSM_Comm_Function_Implementation_ResponsivenessServicePeerFails;
