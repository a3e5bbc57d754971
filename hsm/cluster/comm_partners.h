// The partners of a SOAP call between the daemons: the endpoints of one
// daemon type on the nodes of the node set that answer the reachability
// probe, kept per daemon type until the node set changes; the address text
// of an endpoint; the report of a failed call on the console and in the
// trace; the classification of a failure; and the process-wide mutex under
// which every client call runs (which also guards the partner lists).
#pragma once

#include <string>
#include <vector>

#include "hsm/common/sync_object.h"

struct soap;
struct NodeInfo;

// Held by every client call for its whole duration.
extern cSyncObjectMutex hsmCommMutex;

// "http://" host ":" port "/" ("https://" when secure is not 0).
std::string MakeAddressString(const std::string &host, unsigned port, int secure);

class cCommunicationPartner {
public:
    explicit cCommunicationPartner(const std::string &address) : m_address(address) {}
    const std::string &address() const { return m_address; }
    operator std::string() const { return m_address; }
    // Calls CheckCommunicationPartner there with the caller's context: true
    // when it answered 0.  A refused or failed connection is not shown on
    // the console (a node whose daemon does not run stays silent).
    bool Check(struct soap *soap) const;

private:
    std::string m_address;
};

// The port a node published for one daemon type (0: none).
typedef int (*CommunicationPartnerPortSelector)(const NodeInfo &node);
int CommunicationPartner_Scout_Port(const NodeInfo &node);
int CommunicationPartner_Recall_Port(const NodeInfo &node);
int CommunicationPartner_Automig_Port(const NodeInfo &node);
int CommunicationPartner_Monitor_Port(const NodeInfo &node);
int CommunicationPartner_Root_Port(const NodeInfo &node);
int CommunicationPartner_Watch_Port(const NodeInfo &node);

// Fills out with the answering endpoints of the selector's daemon type in
// node-number order.  The node set is read and the endpoints probed only
// when the private node-set copy changed since the last look (or its time
// cannot be read); otherwise the list of the last look is given.  When the
// node set cannot be read, out is left as it is and the next call reads
// again.  Called with hsmCommMutex held.
void FindCommunicationPartners(std::vector<cCommunicationPartner> &out, struct soap *soap,
                               CommunicationPartnerPortSelector selector);

// True when FindCommunicationPartners would give no endpoint without
// reading the node set or probing anyone: the list of its last look is
// empty and the private copy unchanged since, or the node set could not be
// read a moment ago.  False when it would read or give endpoints.  Takes
// hsmCommMutex itself (called without it).
bool CommunicationPartnersKnownNone(CommunicationPartnerPortSelector selector);

// 0 when the context's last call succeeded; otherwise the failure is shown
// (messages 9590 to 9596, on standard output when toConsole is not 0) and
// traced under name, and the result is 1.
int HadSOAPCommunicationAnError(const char *name, struct soap *soap, int toConsole);

// 0 no error; 2 the partner is not reachable or does not speak the
// interface; 1 any other failure.
int determineSoapError(struct soap *soap);
// The same by the runtime's error code and the system error number.
int determineSoapError(int soapError, int systemErrno);

// Forgets the partner lists (tests).
void hsmCommForgetPartners();
