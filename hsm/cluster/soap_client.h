// The client side of the daemon SOAP interface, apart from the scout calls
// (scout_comm.h): the request to the other nodes' watch daemons to apply
// the DMAPI dispositions again, and the one-way messages of the
// responsiveness service.  Every call runs under hsmCommMutex with a fresh
// SOAP context that has connect, send and receive time-outs, TLS when it
// is configured or else the signature with the node set's secret, and
// connections from this node's cluster address (soap_security.h); none
// throws.
#pragma once

struct soap;
struct Namespace;

// The namespace table of the daemon interface, set on every context of it.
struct Namespace *hsmNamespaces();

// Sends the one-way SynchronizeDMAPIDispositions to the watch daemon of
// every other node of the node set.  0 (also when no dispatcher runs in this
// process: nothing is sent), -1 when the own host name cannot be read.
int HSM_Comm_SynchronizeDMAPIDispositions();

// The responsiveness senders: one one-way message to the daemon at toHost
// and toPort.  0 sent; 2 the peer is not reachable or does not speak the
// interface; 1 any other failure.
int HSM_Comm_ResponsivenessServiceJoin(unsigned int serviceVersion, const char *sourceHost,
                                       unsigned int sourcePort, const char *toHost,
                                       unsigned int toPort, unsigned int messageId);
int HSM_Comm_ResponsivenessServiceLeave(const char *sourceHost, unsigned int sourcePort,
                                        const char *toHost, unsigned int toPort,
                                        unsigned int messageId);
int HSM_Comm_ResponsivenessServicePing(const char *sourceHost, unsigned int sourcePort,
                                       const char *toHost, unsigned int toPort,
                                       unsigned int messageId);
int HSM_Comm_ResponsivenessServicePingResponse(const char *sourceHost, unsigned int sourcePort,
                                               const char *toHost, unsigned int toPort,
                                               unsigned int messageId);
int HSM_Comm_ResponsivenessServiceJoinResponse(unsigned int serviceVersion, const char *sourceHost,
                                               unsigned int sourcePort, const char *toHost,
                                               unsigned int toPort, unsigned int messageId,
                                               int response);
int HSM_Comm_ResponsivenessServiceLeaveResponse(const char *sourceHost, unsigned int sourcePort,
                                                const char *toHost, unsigned int toPort,
                                                unsigned int messageId, int response);
int HSM_Comm_ResponsivenessServicePeerFails(const char *sourceHost, unsigned int sourcePort,
                                            const char *toHost, unsigned int toPort,
                                            const char *failingHost, unsigned int failingPort);

// The frame of one client call: hsmCommMutex held and a fresh context from
// construction to destruction.  ok() is false when the context or its TLS
// set-up could not be made (the call then fails without sending).
class HSMCommCall {
public:
    explicit HSMCommCall(const char *name);
    ~HSMCommCall();
    HSMCommCall(const HSMCommCall &) = delete;
    HSMCommCall &operator=(const HSMCommCall &) = delete;

    bool ok() const { return m_soap != nullptr && m_ok; }
    struct soap *soap() { return m_soap; }
    int secure() const { return m_secure; }
    const char *name() const { return m_name; }

private:
    const char *m_name;
    struct soap *m_soap = nullptr;
    bool m_ok = false;
    int m_secure = 0;
};
