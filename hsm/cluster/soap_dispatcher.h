// The dispatcher of the daemon SOAP interface (interfaces/hsm.h): one thread
// per process that listens on the daemon's port, accepts the calls of the
// other nodes' daemons and serves each on a worker thread of its own through
// the handler the daemon registered for the operation.
//
// Daemon types select the port: 23151 plus the type (1 scout, 2 recall,
// 3 automigration, 4 space monitor, 5 root daemon, 6 watch daemon); a port
// that is taken moves the next attempt one port up.  The port bound is
// published in this node's record of the node set.  The dispatcher binds
// this node's cluster address only and serves only callers whose address is
// one of the node set's hosts, requests signed with the node set's secret
// (or over TLS), and responsiveness messages whose named sender is the
// connection's node (see soap_security.h).
//
// The handler table is read and written under a lock: a handler replaced or
// removed by a registration is no longer running when the registration
// returns.  Shutdown stops the accepting thread and waits for the workers
// that still serve.
#pragma once

#include <deque>
#include <exception>
#include <pthread.h>
#include <string>

#include "hsm/cluster/thread_base.h"

// Daemon types.
enum : unsigned {
    HSM_DAEMON_SCOUT = 1,
    HSM_DAEMON_RECALL = 2,
    HSM_DAEMON_AUTOMIG = 3,
    HSM_DAEMON_MONITOR = 4,
    HSM_DAEMON_ROOT = 5,
    HSM_DAEMON_WATCH = 6
};
constexpr int HSM_COMM_BASE_PORT = 23151;

// ----- Handler interfaces, one per operation --------------------------------

class HSM_Comm_Function_IsScoutManagerOfFileSystem {
public:
    virtual int IsScoutManagerOfFileSystem(std::string fileSystem) = 0;
};
class HSM_Comm_Function_ChangeFileStatus {
public:
    virtual int ChangeFileStatus(std::string fileSystem, std::string filePath, std::string fileName,
                                 int fileStatus) = 0;
};
class HSM_Comm_Function_ScoutStopWorkOnFilesystem {
public:
    virtual int ScoutStopWorkOnFilesystem(std::string fileSystem) = 0;
};
class HSM_Comm_Function_ScoutReclaimFileSystem {
public:
    virtual int ScoutReclaimFileSystem(std::string fileSystem) = 0;
};
class HSM_Comm_Function_ScoutCommand {
public:
    virtual int ScoutCommand(int command) = 0;
};
class HSM_Comm_Function_ScoutGetStatusOfFilesystem {
public:
    virtual void ScoutGetStatusOfFilesystem(std::string fileSystem, long &nextScanTime,
                                            int &scanStarted, int &searchStarted,
                                            int &creationStarted, int &lastError) = 0;
};
class HSM_Comm_Function_ScoutScanFileSystemNow {
public:
    virtual int ScoutScanFileSystemNow(std::string fileSystem) = 0;
};
class HSM_Comm_Function_StartObjectQuery {
public:
    virtual int StartObjectQuery(std::string fileSystem, std::string ruleSet) = 0;
};
class HSM_Comm_Function_GetOneQueryResult {
public:
    virtual std::string GetOneQueryResult(std::string fileSystem, int queryId) = 0;
};
class HSM_Comm_Function_StopObjectQuery {
public:
    virtual int StopObjectQuery(std::string fileSystem, int queryId) = 0;
};
class HSM_Comm_Function_RemoveStubRestoreInformations {
public:
    virtual int RemoveStubRestoreInformations(std::string fileSystem) = 0;
};
class HSM_Comm_Function_ResponsivenessServiceJoin {
public:
    virtual int ResponsivenessServiceJoin(unsigned int serviceVersion, std::string host,
                                          unsigned int port, unsigned int id) = 0;
};
class HSM_Comm_Function_ResponsivenessServiceLeave {
public:
    virtual int ResponsivenessServiceLeave(std::string host, unsigned int port, unsigned int id) = 0;
};
class HSM_Comm_Function_ResponsivenessServicePing {
public:
    virtual int ResponsivenessServicePing(std::string host, unsigned int port, unsigned int id) = 0;
};
class HSM_Comm_Function_ResponsivenessServiceJoinResponse {
public:
    virtual int ResponsivenessServiceJoinResponse(unsigned int serviceVersion, std::string host,
                                                  unsigned int port, unsigned int id,
                                                  int response) = 0;
};
class HSM_Comm_Function_ResponsivenessServiceLeaveResponse {
public:
    virtual int ResponsivenessServiceLeaveResponse(std::string host, unsigned int port,
                                                   unsigned int id, int response) = 0;
};
class HSM_Comm_Function_ResponsivenessServicePingResponse {
public:
    virtual int ResponsivenessServicePingResponse(std::string host, unsigned int port,
                                                  unsigned int id) = 0;
};
class HSM_Comm_Function_ResponsivenessServicePeerFails {
public:
    virtual int ResponsivenessServicePeerFails(std::string host, unsigned int port,
                                               std::string failingHost, unsigned int failingPort) = 0;
};
class HSM_Comm_Function_SynchronizeDMAPIDispositions {
public:
    virtual int SynchronizeDMAPIDispositions() = 0;
};

// The handler table: one pointer per operation, not owned.
struct sDispatcherTable {
    HSM_Comm_Function_IsScoutManagerOfFileSystem *IsScoutManagerOfFileSystem = nullptr;
    HSM_Comm_Function_ChangeFileStatus *ChangeFileStatus = nullptr;
    HSM_Comm_Function_ScoutStopWorkOnFilesystem *ScoutStopWorkOnFilesystem = nullptr;
    HSM_Comm_Function_ScoutReclaimFileSystem *ScoutReclaimFileSystem = nullptr;
    HSM_Comm_Function_ScoutCommand *ScoutCommand = nullptr;
    HSM_Comm_Function_ScoutGetStatusOfFilesystem *ScoutGetStatusOfFilesystem = nullptr;
    HSM_Comm_Function_ScoutScanFileSystemNow *ScoutScanFileSystemNow = nullptr;
    HSM_Comm_Function_StartObjectQuery *StartObjectQuery = nullptr;
    HSM_Comm_Function_GetOneQueryResult *GetOneQueryResult = nullptr;
    HSM_Comm_Function_StopObjectQuery *StopObjectQuery = nullptr;
    HSM_Comm_Function_RemoveStubRestoreInformations *RemoveStubRestoreInformations = nullptr;
    HSM_Comm_Function_ResponsivenessServiceJoin *ResponsivenessServiceJoin = nullptr;
    HSM_Comm_Function_ResponsivenessServiceLeave *ResponsivenessServiceLeave = nullptr;
    HSM_Comm_Function_ResponsivenessServicePing *ResponsivenessServicePing = nullptr;
    HSM_Comm_Function_ResponsivenessServiceJoinResponse *ResponsivenessServiceJoinResponse = nullptr;
    HSM_Comm_Function_ResponsivenessServiceLeaveResponse *ResponsivenessServiceLeaveResponse = nullptr;
    HSM_Comm_Function_ResponsivenessServicePingResponse *ResponsivenessServicePingResponse = nullptr;
    HSM_Comm_Function_ResponsivenessServicePeerFails *ResponsivenessServicePeerFails = nullptr;
    HSM_Comm_Function_SynchronizeDMAPIDispositions *SynchronizeDMAPIDispositions = nullptr;
};

// A bind that failed: the next attempt takes the next port.
class SoapBindException : public std::exception {
public:
    const char *what() const noexcept override { return "SoapBindException"; }
};

class DispatcherThread : public cThreadBase {
public:
    // Binds 23151 + type + retryIndex (the test flag DISABLESOAPPORTINC with
    // a value above 0: that port) on this node's cluster address and
    // publishes it.  Throws SoapBindException when the bind fails and
    // cTextException for the other failures.
    DispatcherThread(int acceptTimeoutMs, unsigned type, int retryIndex);
    ~DispatcherThread() override;

    void ThreadFunc() override;

    // The port field of the type in this node's record; 0 on every failure.
    static int ReadCommunicationPort(unsigned type);
    // Writes the port into this node's record (nothing when it holds it).
    static int StoreCommunicationPort(unsigned type, int port);

    unsigned type() const { return m_type; }
    int port() const { return m_port; }
    const std::string &address() const { return m_address; }

    // The table under its lock: readers hold it while the handler runs.
    sDispatcherTable m_table;
    pthread_rwlock_t m_tableLock;

    // Workers: counted so that the destructor waits for them.
    void workerStarted();
    void workerDone();

    // Connections whose request has not been read yet (accepted, TLS
    // handshake, request under way), oldest first.  At most
    // DISPATCHER_WAITING_MAX of them: one more shuts the oldest down, so
    // that silent or slow peers neither keep a worker and a descriptor each
    // nor keep the daemon from accepting others.  waiting takes the accepted
    // connection of a worker's context; requestRead (its request has been
    // read whole, the operation runs) and connectionDone take it out.
    static constexpr size_t DISPATCHER_WAITING_MAX = 32;
    void waiting(struct soap *connection);
    void requestRead(struct soap *connection);
    void connectionDone(struct soap *connection) { requestRead(connection); }

protected:
    void StopRequested() override;

private:
    struct soap *m_soap = nullptr;
    pthread_attr_t m_workerAttr;
    bool m_attrInit = false;
    unsigned m_type;
    int m_port = 0;
    std::string m_address;
    pthread_mutex_t m_workerMutex;
    pthread_cond_t m_workerCond;
    int m_workers = 0;
    // Under m_workerMutex: the waiting connections with a duplicate of each
    // one's descriptor, through which a shut-down reaches the connection
    // while its worker may still close its own descriptor.
    struct Waiting {
        struct soap *connection;
        int socket;
    };
    std::deque<Waiting> m_waiting;
};

// The dispatcher of this process, null when none runs.
extern DispatcherThread *pHSM_Comm_DispatcherThread;

// Starts the dispatcher for the daemon type; throws cTextException when one
// runs already or when no port could be had after the attempts.
void HSM_Comm_StartUpDispatcher(unsigned daemonType);
void HSM_Comm_ShutdownDispatcher();
// The port of the daemon type on this node as the node set holds it (0 when
// it cannot be read); throws cTextException when no dispatcher runs.
int HSM_Comm_GetServicePort(unsigned daemonType);
// For tests: the number of start-up attempts and the first pause between
// them in milliseconds (doubled after each attempt, at most 2 s).
void HSM_Comm_SetStartupAttempts(int attempts, int firstPauseMs);

// Registrations: throw cTextException "(<name>): DispatcherThread not
// startet!\n" when no dispatcher runs; null empties the entry.
void HSM_Comm_Register_IsScoutManagerOfFileSystem(HSM_Comm_Function_IsScoutManagerOfFileSystem *);
void HSM_Comm_Register_ChangeFileStatus(HSM_Comm_Function_ChangeFileStatus *);
void HSM_Comm_Register_ScoutStopWorkOnFilesystem(HSM_Comm_Function_ScoutStopWorkOnFilesystem *);
void HSM_Comm_Register_ScoutReclaimFileSystem(HSM_Comm_Function_ScoutReclaimFileSystem *);
void HSM_Comm_Register_ScoutCommand(HSM_Comm_Function_ScoutCommand *);
void HSM_Comm_Register_ScoutGetStatusOfFilesystem(HSM_Comm_Function_ScoutGetStatusOfFilesystem *);
void HSM_Comm_Register_ScoutScanFileSystemNow(HSM_Comm_Function_ScoutScanFileSystemNow *);
void HSM_Comm_Register_StartObjectQuery(HSM_Comm_Function_StartObjectQuery *);
void HSM_Comm_Register_GetOneQueryResult(HSM_Comm_Function_GetOneQueryResult *);
void HSM_Comm_Register_StopObjectQuery(HSM_Comm_Function_StopObjectQuery *);
void HSM_Comm_Register_RemoveStubRestoreInformations(
    HSM_Comm_Function_RemoveStubRestoreInformations *);
void HSM_Comm_Register_ResponsivenessServiceJoin(HSM_Comm_Function_ResponsivenessServiceJoin *);
void HSM_Comm_Register_ResponsivenessServiceLeave(HSM_Comm_Function_ResponsivenessServiceLeave *);
void HSM_Comm_Register_ResponsivenessServicePing(HSM_Comm_Function_ResponsivenessServicePing *);
void HSM_Comm_Register_ResponsivenessServiceJoinResponse(
    HSM_Comm_Function_ResponsivenessServiceJoinResponse *);
void HSM_Comm_Register_ResponsivenessServiceLeaveResponse(
    HSM_Comm_Function_ResponsivenessServiceLeaveResponse *);
void HSM_Comm_Register_ResponsivenessServicePingResponse(
    HSM_Comm_Function_ResponsivenessServicePingResponse *);
void HSM_Comm_Register_ResponsivenessServicePeerFails(
    HSM_Comm_Function_ResponsivenessServicePeerFails *);
void HSM_Comm_Register_SynchronizeDMAPIDispositions(
    HSM_Comm_Function_SynchronizeDMAPIDispositions *);
