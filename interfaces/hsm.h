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
// The dispatcher reads in the runtime's strict XML mode (a document that is
// not well formed is refused); the children of a request are declared
// optional (" 0"), so that a missing one still comes at its default and an
// unknown one is skipped.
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
int hsm__IsScoutManagerOfFileSystem(std::string FileSystem 0, int &result);
int hsm__ChangeFileStatus(std::string FileSystem 0, std::string FilePath 0,
                          std::string FileName 0, int FileStatus 0, int &result);
int hsm__ScoutStopWorkOnFilesystem(std::string FileSystem 0, int &result);
int hsm__ScoutReclaimFileSystem(std::string FileSystem 0, int &result);
int hsm__ScoutCommand(int command 0, int &result);
int hsm__ScoutGetStatusOfFilesystem(std::string FileSystem 0,
                                    struct hsm__ScoutGetStatusOfFilesystemResponse &out);
int hsm__ScoutScanFileSystemNow(std::string FileSystem 0, int &result);
int hsm__StartObjectQuery(std::string FileSystem 0, std::string ruleSet 0, int &result);
// result: one query result as text, absent when there is none.
int hsm__GetOneQueryResult(std::string FileSystem 0, int queryID 0, char *&result);
int hsm__StopObjectQuery(std::string FileSystem 0, int queryID 0, int &result);
int hsm__RemoveStubRestoreInformations(std::string FileSystem 0, int &result);

// ----- One-way messages ----------------------------------------------------

int hsm__ResponsivenessServiceJoin(unsigned int serviceVersion 0, std::string sourceHost 0,
                                   unsigned int sourcePort 0, unsigned int messageId 0, void);
int hsm__ResponsivenessServiceLeave(std::string sourceHost 0, unsigned int sourcePort 0,
                                    unsigned int messageId 0, void);
int hsm__ResponsivenessServicePing(std::string sourceHost 0, unsigned int sourcePort 0,
                                   unsigned int messageId 0, void);
int hsm__ResponsivenessServiceJoinResponse(unsigned int serviceVersion 0, std::string sourceHost 0,
                                           unsigned int sourcePort 0, unsigned int messageId 0,
                                           int response 0, void);
int hsm__ResponsivenessServiceLeaveResponse(std::string sourceHost 0, unsigned int sourcePort 0,
                                            unsigned int messageId 0, int response 0, void);
int hsm__ResponsivenessServicePingResponse(std::string sourceHost 0, unsigned int sourcePort 0,
                                           unsigned int messageId 0, void);
int hsm__ResponsivenessServicePeerFails(std::string sourceHost 0, unsigned int sourcePort 0,
                                        std::string failingHost 0, unsigned int failingPort 0,
                                        void);
int hsm__SynchronizeDMAPIDispositions(void);
