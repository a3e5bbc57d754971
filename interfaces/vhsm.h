// The management interface of the agent brivane (prefix vhsm): SOAP-encoded
// RPC over HTTP.  soapcpp2 -qvhsm turns this file into the serialisers, the
// dispatcher (soap_serve) and the client stubs, all in the C++ namespace
// vhsm.  The SOAP header record the requests carry (session key and the two
// transaction values) is shared and lives in interfaces/soap_env.h; this
// interface is compiled with WITH_NOGLOBAL so that it uses that one.
//
// Naming: a service function vhsm__A_b is the element "vhsm:A-b"; its
// response is "vhsm:A-bResponse" unless a response record below gives
// another name.  A response whose one child is a record or an array is
// declared as a record of its own (the wrapper), so that the child keeps
// its name ("response", "HsmFileSystemIdVector", ...).
//
// The agent reads requests in the runtime's strict XML mode (a document that
// is not well formed is refused); a request's children and the fields of
// its records are declared optional (" 0"), so that a missing one is still
// left empty and an unknown one skipped, as clients expect.
//
// The array and byte-string classes are the agent's own (agent/soap_types.cpp
// defines their operations); soapcpp2 adds their serialisers.

//gsoap vhsm service name: brivane
//gsoap vhsm service style: rpc
//gsoap vhsm service encoding: encoded
//gsoap vhsm service namespace: urn:vhsm
//gsoap vhsm schema namespace: urn:vhsm

// xsd:byte, written as its unsigned value 0 to 255.
typedef unsigned char xsd__byte;
// xsd:integer, a signed 64-bit number (DHSM-MigrateFile's FileSize).
typedef LONG64 xsd__integer;

// ---------------------------------------------------------------------------
// Byte strings: the bytes always live in the SOAP context of the request.

class xsd__hexBinary {
public:
    unsigned char *__ptr;
    int __size;
    xsd__hexBinary();
    xsd__hexBinary(struct soap *soap, int n);
    unsigned char *location() const;
    int size() const;
    // The first 8 bytes as a 64-bit number, least significant byte first;
    // fewer bytes count as zero bytes.
    LONG64 get() const;
    // n fresh bytes in the context (the old ones released there).
    unsigned char *alloc(struct soap *soap, int n);
    // The 8 bytes of value, least significant first.
    void fill(struct soap *soap, LONG64 value);
};

class xsd__base64Binary {
public:
    unsigned char *__ptr;
    int __size;
    xsd__base64Binary();
    xsd__base64Binary(struct soap *soap, int n);
    unsigned char *location() const;
    int size() const;
};

// ---------------------------------------------------------------------------
// Records of the management classes and the policy.

class vhsm__HsmMgmtClass {
public:
    LONG64 mcNum;
    char *mcName;
    char *mcDesc;
    xsd__byte smTechnique;
    int autoMigNonUse;
    bool migReqBackup;
    char *migDestName;
    bool bcgDefined;
    char *bcgName;
    LONG64 bcgNum;
    int bcgFrequency;
    int bcgVerDataExst;
    int bcgVerDataDltd;
    int bcgRetXtraVers;
    int bcgRetOnlyVers;
    xsd__byte bcgCopySer;
    xsd__byte bcgCopyMode;
    char *bcgDestName;
    bool acgDefined;
    char *acgName;
    LONG64 acgNum;
    int acgFrequency;
    int acgRetainVers;
    xsd__byte acgCopySer;
    xsd__byte acgCopyMode;
    char *acgDestName;
};

// Dynamic SOAP arrays with a start index.  Elements the array made itself
// (constructors with a count or bounds, resize) are its own and freed by
// the destructor; elements the SOAP reader made live in the context.
class vector_long {
public:
    LONG64 *__ptr;
    int __size;
    int __offset;
    struct soap *soap;
    [ bool owned; ]
    vector_long();
    vector_long(struct soap *soap);
    vector_long(struct soap *soap, int n);
    vector_long(struct soap *soap, int l, int h);
    virtual ~vector_long();
    virtual int start() const;
    virtual int end() const;
    virtual int size() const;
    virtual void resize(int n);
    virtual void resize(int l, int h);
    virtual LONG64 &operator[](int i) const;
    virtual LONG64 operator()(int i) const;
    virtual void print() const;
};

class vector_HsmMgmtClass {
public:
    vhsm__HsmMgmtClass *__ptr;
    int __size;
    int __offset;
    struct soap *soap;
    [ bool owned; int madeRecords; ]
    vector_HsmMgmtClass();
    vector_HsmMgmtClass(struct soap *soap);
    vector_HsmMgmtClass(struct soap *soap, int n);
    vector_HsmMgmtClass(struct soap *soap, int l, int h);
    virtual ~vector_HsmMgmtClass();
    virtual int start() const;
    virtual int end() const;
    virtual int size() const;
    virtual void resize(int n);
    virtual void resize(int l, int h);
    virtual vhsm__HsmMgmtClass &operator[](int i) const;
    virtual vhsm__HsmMgmtClass *operator()(int i) const;
    virtual void print() const;
};

// ---------------------------------------------------------------------------
// Records of the session operations.

class vhsm__BrivaneInfo {
public:
    char *agentVersion;
    LONG64 sessionTimeout;
};

// ---------------------------------------------------------------------------
// Records of the system object: configuration, server connection, policy.

class vhsm__HsmConfiguration {
public:
    char *NodeName;
    char *DefServerName;
    char *MigServerName;
    char *CheckForOrphans;
    char *CheckThresholds;
    char *MaxRecalld;
    char *MinRecalld;
    char *MaxReconcile;
    char *MaxThreshold;
    char *MigFileExpiration;
    char *MinMigFileSize;
    char *MinStreamFileSize;
    char *MaxMigrators;
    char *MaxCandProcs;
    char *OverlapRecall;
    char *ReconcileInterval;
    char *CandidatesInterval;
    char *RestoreMigState;
    char *ErrorProgram;
    char *DataStorageNLS;
    char *ErrorLogName;
    char *VudDirName;
    char *MessageMode;
    char *Compression;
    char *ChangingRetries;
};

class vhsm__HsmConnection {
public:
    LONG64 CommMethod;
    char *TcpServerAddr;
    LONG64 TcpPortNum;
    char *PipeName;
    char *ServQueueName;
    LONG64 ShmPortNum;
    char *ServerName;
    char *ServerType;
    char *ServerVersion;
    char *LastAccessDate;
    bool BackDelete;
    bool ArchDelete;
};

class vhsm__HsmZimPolicy {
public:
    char *DomainName;
    char *PolicySetName;
    char *DfltMCName;
    LONG64 DfltMCNum;
    char *ActTimeStamp;
    vector_HsmMgmtClass MgmtVector;
};

// ---------------------------------------------------------------------------
// Records of the file-system object.

enum vhsm__HsmFsState_e {
    HsmFsStateUnknown = 0,
    HsmFsStateActive = 1,
    HsmFsStateInactive = 2,
    HsmFsStateGlobalInactive = 3,
    HsmFsStateUnmanaged = 4
};
typedef enum vhsm__HsmFsState_e vhsm__HsmFsState;

class vhsm__HsmMfsConfiguration {
public:
    char *ServerName;
    int HighThreshold 0;
    int LowThreshold 0;
    int PreMigratePercent 0;
    int AgeFactor 0;
    int SizeFactor 0;
    int StubSize 0;
    LONG64 Quota 0;
    LONG64 MaxCandidates 0;
    char *SpPreferredNode;
    char *SpOwnerNode;
    bool SpMigratable 0;
};

class vhsm__HsmFsStatistics {
public:
    char *MountPoint;
    char *Vfs;
    LONG64 Capacity;
    LONG64 Inodes;
    LONG64 Utiliziation;
    LONG64 FreeInodes;
    LONG64 FreeSpace;
    int BlockSize;
    LONG64 FragmentSize;
    bool HsmManagable;
    bool HsmManaged;
    vhsm__HsmFsState State;
};

class vhsm__HsmMfsStatistics {
public:
    LONG64 MigratedSpace;
    LONG64 PreMigratedSpace;
    LONG64 MigratedFiles;
    LONG64 PreMigratedFiles;
};

class vhsm__HsmFsSpaceUsage {
public:
    LONG64 FreeSpace;
    LONG64 Capacity;
    LONG64 MigratedSpace;
    LONG64 PreMigratedSpace;
};

class vhsm__HsmGetScoutProgress {
public:
    int MasterPid;
    int Pid;
    int ScanImprovement;
    LONG64 ScanTime;
    int ScanMode;
    char *ScanStartLocation;
    char *ScanCurrentLocation;
    LONG64 CandidatesOld;
    LONG64 CandidatesFound;
    LONG64 CandidatesNew;
    LONG64 FilesScanned;
    LONG64 FilesTooSmall;
    LONG64 FilesExcluded;
    LONG64 FilesIsLink;
    LONG64 FilesSkippedOther;
    LONG64 DirScanned;
    int LoopCount;
    LONG64 StartTime;
    LONG64 UpdateTime;
};

class vhsm__HsmGetReconcileProgress {
public:
    int Pid;
    int Position;
    LONG64 FilesProcessed;
    LONG64 OldPreMigFiles;
    LONG64 MigFilesOnServer;
    LONG64 MigFilesExpired;
    LONG64 MigFilesNewlyMarked;
    LONG64 MigFilesPrevMarked;
    LONG64 DaysForExpiration;
    LONG64 Orphans;
    LONG64 PreMigFiles;
    LONG64 MigFiles;
    LONG64 StartTime;
    LONG64 UpdateTime;
};

class vhsm__HsmGetAutomigProgress {
public:
    int Pid;
    int MigAvailable;
    int MigWorking;
    LONG64 MigratedFiles;
    LONG64 PreMigratedFiles;
    LONG64 MigratedSpace;
    LONG64 PreMigratedSpace;
    int CurrentThreshold;
    int CurrentPreMigPercentage;
    int InENOSPC;
    LONG64 StartTime;
    LONG64 UpdateTime;
};

// ---------------------------------------------------------------------------
// Records of distributed migration.

enum vhsm__DHSM_JobStatus_e {
    DHSM_Done = 0,
    DHSM_Waiting = 1,
    DHSM_Working = 2,
    DHSM_Canceled = 3
};
typedef enum vhsm__DHSM_JobStatus_e vhsm__DHSM_JobStatus;

class vhsm__DHSM_MigrateReturnValue {
public:
    int JobId;
    int WaitingTime;
};

class vhsm__DHSMMigrationStatus {
public:
    int returnValue;
    int WaitingTime;
    vhsm__DHSM_JobStatus JobStatus;
    int MigrationTime;
    int DoneTime;
};

// ---------------------------------------------------------------------------
// Response records whose child is a record, an array or a byte string.

struct vhsm__GetAgentInfoResponse { vhsm__BrivaneInfo response; };
struct vhsm__DoAuthenticationPart1Response { xsd__hexBinary AnswerMessage; };
struct vhsm__HsmSystem_getFsVectorResponse { vector_long HsmFileSystemIdVector; };
struct vhsm__HsmSystem_getMfsVectorResponse { vector_long HsmFileSystemIdVector; };
struct vhsm__HsmSystem_getConfigurationResponse { vhsm__HsmConfiguration response; };
struct vhsm__HsmSystem_getZimServerConnectionResponse { vhsm__HsmConnection response; };
struct vhsm__HsmSystem_getZimPolicyResponse { vhsm__HsmZimPolicy response; };
// The statistics answer keeps its historical name.
struct vhsm__HsmFileSystem_getFsStatisicsResponse { vhsm__HsmFsStatistics response; };
struct vhsm__HsmFileSystem_getMfsConfigurationResponse { vhsm__HsmMfsConfiguration response; };
struct vhsm__HsmFileSystem_getMfsStatisticsResponse { vhsm__HsmMfsStatistics response; };
struct vhsm__HsmFileSystem_getFsSpaceUsageResponse { vhsm__HsmFsSpaceUsage response; };
struct vhsm__HsmFileSystem_getAutomigrationProgressResponse { vhsm__HsmGetAutomigProgress response; };
struct vhsm__HsmFileSystem_getReconcilationProgressResponse { vhsm__HsmGetReconcileProgress response; };
struct vhsm__HsmFileSystem_getScoutProgressResponse { vhsm__HsmGetScoutProgress response; };
struct vhsm__DHSM_MigrateFileResponse { vhsm__DHSM_MigrateReturnValue response; };
// The status answer has no hyphen.
struct vhsm__DHSMMigrationStatusResponse { vhsm__DHSMMigrationStatus response; };

// ---------------------------------------------------------------------------
// The operations, in the order the dispatcher tries them.

// Sessions and login.
int vhsm__OpenSession(int &result);
int vhsm__DoAuthenticationPart1(char *NodeName 0, xsd__hexBinary Message 0,
                                struct vhsm__DoAuthenticationPart1Response &r);
int vhsm__DoAuthenticationPart2(xsd__hexBinary Message 0, int &result);
int vhsm__CloseSession(int &result);
int vhsm__PingSession(int &result);
int vhsm__GetAgentInfo(struct vhsm__GetAgentInfoResponse &r);
int vhsm__SaveGUIconfiguration(char *ConfigurationDocument 0, int &result);
int vhsm__LoadGUIconfiguration(char *&ConfigurationDocument);

// System objects.
int vhsm__new_HsmSystem(LONG64 &HsmSystemObjectId);
int vhsm__delete_HsmSystem(LONG64 HsmSystemObjectId 0, int &result);
int vhsm__HsmSystem_globalDeactivate(LONG64 HsmSystemObjectId 0, int &result);
int vhsm__HsmSystem_globalReactivate(LONG64 HsmSystemObjectId 0, int &result);
int vhsm__HsmSystem_isGlobalActive(LONG64 HsmSystemObjectId 0, bool &result);
int vhsm__HsmSystem_getFileSystem(LONG64 HsmSystemObjectId 0, char *MountPoint 0,
                                  LONG64 &HsmFileSystemObjectId);
int vhsm__HsmSystem_getFsVector(LONG64 HsmSystemObjectId 0,
                                struct vhsm__HsmSystem_getFsVectorResponse &r);
int vhsm__HsmSystem_getMfsVector(LONG64 HsmSystemObjectId 0,
                                 struct vhsm__HsmSystem_getMfsVectorResponse &r);
int vhsm__HsmSystem_getConfiguration(LONG64 HsmSystemObjectId 0,
                                     struct vhsm__HsmSystem_getConfigurationResponse &r);
int vhsm__HsmSystem_hasFileSystemManagable(LONG64 HsmSystemObjectId 0, bool &result);
int vhsm__HsmSystem_hasFileSystemManaged(LONG64 HsmSystemObjectId 0, bool &result);
int vhsm__HsmSystem_getZimServerConnection(
    LONG64 HsmSystemObjectId 0, struct vhsm__HsmSystem_getZimServerConnectionResponse &r);
int vhsm__HsmSystem_getZimPolicy(LONG64 HsmSystemObjectId 0,
                                 struct vhsm__HsmSystem_getZimPolicyResponse &r);

// File-system objects.
int vhsm__new_HsmFileSystem(LONG64 &HsmFileSystemObjectId);
int vhsm__new_HsmFileSystem2(LONG64 HsmSystemObjectId 0, char *MountPoint 0,
                             LONG64 &HsmFileSystemObjectId);
int vhsm__delete_HsmFileSystem(LONG64 HsmFileSystemObjectId 0, int &result);
int vhsm__HsmFileSystem_getMountPoint(LONG64 HsmFileSystemObjectId 0, char *&MountPoint);
int vhsm__HsmFileSystem_getFsStatistics(LONG64 HsmFileSystemObjectId 0,
                                        struct vhsm__HsmFileSystem_getFsStatisicsResponse &r);
int vhsm__HsmFileSystem_getMfsConfiguration(
    LONG64 HsmFileSystemObjectId 0, struct vhsm__HsmFileSystem_getMfsConfigurationResponse &r);
int vhsm__HsmFileSystem_setMfsConfiguration(LONG64 HsmFileSystemObjectId 0,
                                            vhsm__HsmMfsConfiguration new_HsmMfsConfiguration 0,
                                            int &result);
int vhsm__HsmFileSystem_getMfsStatistics(
    LONG64 HsmFileSystemObjectId 0, struct vhsm__HsmFileSystem_getMfsStatisticsResponse &r);
int vhsm__HsmFileSystem_getFsSpaceUsage(
    LONG64 HsmFileSystemObjectId 0, struct vhsm__HsmFileSystem_getFsSpaceUsageResponse &r);
int vhsm__HsmFileSystem_addHsm(LONG64 HsmFileSystemObjectId 0, int &result);
int vhsm__HsmFileSystem_addHsm2(LONG64 HsmFileSystemObjectId 0,
                                vhsm__HsmMfsConfiguration new_HsmMfsConfiguration 0, int &result);
int vhsm__HsmFileSystem_removeHsm(LONG64 HsmFileSystemObjectId 0, int &result);
int vhsm__HsmFileSystem_reactivateHsm(LONG64 HsmFileSystemObjectId 0, int &result);
int vhsm__HsmFileSystem_deactivateHsm(LONG64 HsmFileSystemObjectId 0, int &result);
int vhsm__HsmFileSystem_startAutomigration(LONG64 HsmFileSystemObjectId 0, int &result);
int vhsm__HsmFileSystem_getAutomigrationState(LONG64 HsmFileSystemObjectId 0, bool &result);
int vhsm__HsmFileSystem_getAutomigrationResult(LONG64 HsmFileSystemObjectId 0, int &result);
int vhsm__HsmFileSystem_getAutomigrationProgress(
    LONG64 HsmFileSystemObjectId 0, struct vhsm__HsmFileSystem_getAutomigrationProgressResponse &r);
int vhsm__HsmFileSystem_startReconcile(LONG64 HsmFileSystemObjectId 0, bool OrphanCheck 0,
                                       int &result);
int vhsm__HsmFileSystem_getReconcileState(LONG64 HsmFileSystemObjectId 0, bool &result);
int vhsm__HsmFileSystem_getReconcileResult(LONG64 HsmFileSystemObjectId 0, int &result);
int vhsm__HsmFileSystem_getReconcilationProgress(
    LONG64 HsmFileSystemObjectId 0, struct vhsm__HsmFileSystem_getReconcilationProgressResponse &r);
int vhsm__HsmFileSystem_getScoutProgress(
    LONG64 HsmFileSystemObjectId 0, struct vhsm__HsmFileSystem_getScoutProgressResponse &r);

// Distributed migration (served without a session).
int vhsm__DHSM_IsFileSystemAvailableForMigrate(char *FileSystem 0, char *AsNodeName 0, int &result);
int vhsm__DHSM_MigrateFile(char *FileSystem 0, char *FileName 0, bool Premigrate 0,
                           xsd__integer FileSize 0, bool Emergency 0,
                           struct vhsm__DHSM_MigrateFileResponse &r);
int vhsm__DHSM_GetMigrationStatus(int JobId 0, struct vhsm__DHSMMigrationStatusResponse &r);
int vhsm__DHSM_SlaveMigrateFile(char *FileName 0, bool Premigrate 0, int JobId 0, int &result);
