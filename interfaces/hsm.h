// The SOAP interface between the space-management daemons of the cluster
// nodes (prefix hsm): the scout operations (request and response), the
// responsiveness messages of the watch daemons' heartbeat (one-way), the
// disposition synchronisation request (one-way) and the reachability probe
// that every dispatcher answers.
//
// soapcpp2 generates the serialisers, the server skeleton and the client
// stubs from this file into the build tree (namespace hsm, see
// soapcpp2.cmake).  Document style, literal, no SOAP header; the children of
// an operation element carry no prefix.  A response is the operation name
// plus "Response" with one child, `result`, unless given otherwise below.
// A function whose last parameter is `void` is a one-way message.
//
// The namespace name is the same in every program of the system; a message
// whose operation element is in another namespace is not recognised.

//gsoap hsm service name:       hsm
//gsoap hsm service style:      document
//gsoap hsm service encoding:   literal
//gsoap hsm service namespace:  urn:vud:hsm:comm
//gsoap hsm schema namespace:   urn:vud:hsm:comm
//gsoap hsm schema elementForm: unqualified
//gsoap hsm schema attributeForm: unqualified

#import "stlvector.h"

typedef long long xsd__long;

// The state of one file system's scout run.
struct hsm__ScoutFileSystemStatus {
    xsd__long NextScanTime;
    bool ScanStarted;
    bool SearchStarted;
    bool CreationStarted;
    xsd__long LastError;
};

struct hsm__ScoutGetStatusOfFilesystemResponse {
    struct hsm__ScoutFileSystemStatus response;
};

// ----- Requests with a response --------------------------------------------

int hsm__CheckCommunicationPartner(int &result);
int hsm__IsScoutManagerOfFileSystem(std::string FileSystem, int &result);
int hsm__ChangeFileStatus(std::string FileSystem, std::string FilePath, std::string FileName,
                          int FileStatus, int &result);
int hsm__ScoutStopWorkOnFilesystem(std::string FileSystem, int &result);
int hsm__ScoutReclaimFileSystem(std::string FileSystem, int &result);
int hsm__ScoutCommand(int command, int &result);
int hsm__ScoutGetStatusOfFilesystem(std::string FileSystem,
                                    struct hsm__ScoutGetStatusOfFilesystemResponse &out);
int hsm__ScoutScanFileSystemNow(std::string FileSystem, int &result);
int hsm__StartObjectQuery(std::string FileSystem, std::string ruleSet, int &result);
// result: one query result as text, absent when there is none.
int hsm__GetOneQueryResult(std::string FileSystem, int queryID, char *&result);
int hsm__StopObjectQuery(std::string FileSystem, int queryID, int &result);
int hsm__RemoveStubRestoreInformations(std::string FileSystem, int &result);

// ----- One-way messages ----------------------------------------------------

int hsm__ResponsivenessServiceJoin(unsigned int serviceVersion, std::string sourceHost,
                                   unsigned int sourcePort, unsigned int messageId, void);
int hsm__ResponsivenessServiceLeave(std::string sourceHost, unsigned int sourcePort,
                                    unsigned int messageId, void);
int hsm__ResponsivenessServicePing(std::string sourceHost, unsigned int sourcePort,
                                   unsigned int messageId, void);
int hsm__ResponsivenessServiceJoinResponse(unsigned int serviceVersion, std::string sourceHost,
                                           unsigned int sourcePort, unsigned int messageId,
                                           int response, void);
int hsm__ResponsivenessServiceLeaveResponse(std::string sourceHost, unsigned int sourcePort,
                                            unsigned int messageId, int response, void);
int hsm__ResponsivenessServicePingResponse(std::string sourceHost, unsigned int sourcePort,
                                           unsigned int messageId, void);
int hsm__ResponsivenessServicePeerFails(std::string sourceHost, unsigned int sourcePort,
                                        std::string failingHost, unsigned int failingPort, void);
int hsm__SynchronizeDMAPIDispositions(void);
