// The space-management API library (libMirelda.so): the node's space
// management as objects for a management program.  `HsmSystem` is the
// node: its global switch, its mounted and managed file systems, the
// client configuration, the storage-server connection and policy.
// `HsmFileSystem` is one file system: adding it to space management and
// taking it out, its switches, its configuration, statistics and the
// progress of its automigration, reconcile and scout runs.
//
// Every failure reaches the caller as an `HsmException`; a value returned
// belongs to the caller.  The library may be entered by one thread at a
// time (its users serialise their calls).
#pragma once

#include <cstdint>
#include <exception>
#include <string>
#include <vector>

// Return codes of the library's exceptions.
constexpr int MIRELDA_RC_INVALID_VALUE = 3001;    // a value the library refuses
constexpr int MIRELDA_RC_NOT_MOUNTED = 3002;      // no mounted file system there
constexpr int MIRELDA_RC_NOT_MANAGED = 3003;      // the file system is not space managed
constexpr int MIRELDA_RC_COMMAND_FAILED = 3004;   // an administration program failed
constexpr int MIRELDA_RC_COMMAND_MISSING = 3005;  // a program could not be started
constexpr int MIRELDA_RC_NO_DMAPI_SESSION = 3006; // the state cannot be read
constexpr int MIRELDA_RC_CONFIGURATION = 3007;    // the configuration cannot be read or written
constexpr int MIRELDA_RC_STATUS_FILE = 3008;      // the status file cannot be read
constexpr int MIRELDA_RC_PROGRESS = 3009;         // a progress record cannot be read
constexpr int MIRELDA_RC_SERVER = 3010;           // the storage server cannot be asked
constexpr int MIRELDA_RC_OPTIONS = 3011;          // the client options cannot be read
constexpr int MIRELDA_RC_BUSY = 3012;             // a run of the same kind is going on
constexpr int MIRELDA_RC_NOT_SUPPORTED = 3013;    // asked for what this node cannot do
constexpr int MIRELDA_RC_STATISTICS = 3014;       // the file system's figures cannot be read

class HsmException : public std::exception {
public:
    // errno 0.
    HsmException(const std::string &routine, int returnCode, const std::string &message);
    HsmException(const std::string &routine, int returnCode, const std::string &message,
                 int errorNumber);
    ~HsmException() override;

    const std::string &getRoutine() const { return m_routine; }
    const std::string &getMessage() const { return m_message; }
    int getReturnCode() const { return m_returnCode; }
    int getErrno() const { return m_errno; }
    const char *what() const noexcept override { return m_message.c_str(); }

private:
    std::string m_routine;
    std::string m_message;
    int m_returnCode;
    int m_errno;
};

class HsmBase {
public:
    virtual ~HsmBase();
};

// The client configuration of space management (texts as the options
// show them).
class HsmConfiguration {
public:
    std::string nodeName;
    std::string defServerName;
    std::string migServerName;
    std::string checkForOrphans;
    std::string checkThresholds;
    std::string maxRecalld;
    std::string minRecalld;
    std::string maxReconcile;
    std::string maxThreshold;
    std::string migFileExpiration;
    std::string minMigFileSize;
    std::string maxMigrators;
    std::string maxCandProcs;
    std::string overlapRecall;
    std::string reconcileInterval;
    std::string candidatesInterval;
    std::string restoreMigState;
    std::string errorProgram;
    std::string dataStorageNLS;
    std::string errorLogName;
    std::string vudDirName;
    std::string messageMode;
    std::string compression;
    std::string changingRetries;
};

// The connection to the storage server of the default migration stanza.
class HsmConnection {
public:
    int32_t commMethod = 0;
    std::string tcpServerAddr;
    int32_t tcpPortNum = 0;
    std::string pipeName;
    std::string servQueueName;
    int32_t shmPortNum = 0;
    std::string serverName;
    std::string serverType;
    std::string serverVersion;
    std::string lastAccessDate;
    int32_t backDelete = 0;
    int32_t archDelete = 0;
};

// One management class of the node's policy.
class HsmMgmtClass {
public:
    uint32_t mcNum = 0;
    std::string mcName;
    std::string mcDesc;
    uint8_t smTechnique = 0;
    uint16_t autoMigNonUse = 0;
    int32_t migReqBackup = 0;
    std::string migDestName;
    int32_t bcgDefined = 0;
    std::string bcgName;
    uint32_t bcgNum = 0;
    uint16_t bcgFrequency = 0;
    uint16_t bcgVerDataExst = 0;
    uint16_t bcgVerDataDltd = 0;
    uint16_t bcgRetXtraVers = 0;
    uint16_t bcgRetOnlyVers = 0;
    uint8_t bcgCopySer = 0;
    uint8_t bcgCopyMode = 0;
    std::string bcgDestName;
    int32_t acgDefined = 0;
    std::string acgName;
    uint32_t acgNum = 0;
    uint16_t acgFrequency = 0;
    uint16_t acgRetainVers = 0;
    uint8_t acgCopySer = 0;
    uint8_t acgCopyMode = 0;
    std::string acgDestName;
};

// The storage server's policy for this node.
class HsmZimPolicy {
public:
    std::string domainName;
    std::string policySetName;
    std::string dfltMCName;
    uint32_t dfltMCNum = 0;
    std::string actTimeStamp; // "YYYY-MM-DD HH:MM:SS"

    // A copy of the management classes, in the server's order.
    std::vector<HsmMgmtClass> getMCVector() const { return m_classes; }
    void addMgmtClass(const HsmMgmtClass &mc) { m_classes.push_back(mc); }

private:
    std::vector<HsmMgmtClass> m_classes;
};

// One managed file system's configuration.  The setters keep any value;
// HsmFileSystem::setMfsConfiguration and addHsm refuse values out of range.
// Node texts are node numbers in decimal; an empty node text given to
// setMfsConfiguration or addHsm keeps the file system's node (this node's
// number for a file system being added).  A
// quota, stub size or premigration percentage of -1 means the file
// system's default; the empty server name the default migration server.
// SpMigratable says whether this node may migrate the file system (it
// owns it, or no owner is set); it follows from the owner node and is not
// stored.
class HsmMfsConfiguration {
public:
    std::string getServerName() const { return m_serverName; }
    int getHighThreshold() const { return m_highThreshold; }
    int getLowThreshold() const { return m_lowThreshold; }
    int getPreMigratePercent() const { return m_preMigratePercent; }
    int getAgeFactor() const { return m_ageFactor; }
    int getSizeFactor() const { return m_sizeFactor; }
    int getStubSize() const { return m_stubSize; }
    long long getQuota() const { return m_quota; }
    long long getMaxCandidates() const { return m_maxCandidates; }
    std::string getSpPreferredNode() const { return m_spPreferredNode; }
    std::string getSpOwnerNode() const { return m_spOwnerNode; }
    bool getSpMigratable() const { return m_spMigratable; }

    void setServerName(const std::string &v) { m_serverName = v; }
    void setHighThreshold(int v) { m_highThreshold = v; }
    void setLowThreshold(int v) { m_lowThreshold = v; }
    void setPreMigratePercent(int v) { m_preMigratePercent = v; }
    void setAgeFactor(int v) { m_ageFactor = v; }
    void setSizeFactor(int v) { m_sizeFactor = v; }
    void setStubSize(int v) { m_stubSize = v; }
    void setQuota(long long v) { m_quota = v; }
    void setMaxCandidates(long long v) { m_maxCandidates = v; }
    void setSpPreferredNode(const std::string &v) { m_spPreferredNode = v; }
    void setSpOwnerNode(const std::string &v) { m_spOwnerNode = v; }
    void setSpMigratable(bool v) { m_spMigratable = v; }

private:
    std::string m_serverName;
    int m_highThreshold = 90;
    int m_lowThreshold = 80;
    int m_preMigratePercent = -1;
    int m_ageFactor = 1;
    int m_sizeFactor = 1;
    int m_stubSize = -1;
    long long m_quota = -1;
    long long m_maxCandidates = 100;
    std::string m_spPreferredNode;
    std::string m_spOwnerNode;
    bool m_spMigratable = true;
};

// File-system states of HsmFsStatistics::getState.
constexpr int HSM_FS_STATE_UNKNOWN = 0;
constexpr int HSM_FS_STATE_ACTIVE = 1;
constexpr int HSM_FS_STATE_INACTIVE = 2; // also when only recall or only migration is on
constexpr int HSM_FS_STATE_GLOBAL_INACTIVE = 3;
constexpr int HSM_FS_STATE_UNMANAGED = 4;

// A file system's figures (statvfs): sizes in bytes, utilisation in
// percent of the capacity in use.
class HsmFsStatistics {
public:
    std::string getMountPoint() const { return m_mountPoint; }
    std::string getVfs() const { return m_vfs; }
    long long getCapacity() const { return m_capacity; }
    long long getInodes() const { return m_inodes; }
    int getUtilization() const { return m_utilization; }
    long long getFreeInodes() const { return m_freeInodes; }
    long long getFreeSpace() const { return m_freeSpace; }
    int getBlockSize() const { return m_blockSize; }
    long long getFragmentSize() const { return m_fragmentSize; }
    bool isHsmManagable() const { return m_managable; }
    bool isHsmManaged() const { return m_managed; }
    int getState() const { return m_state; }

    void setMountPoint(const std::string &v) { m_mountPoint = v; }
    void setVfs(const std::string &v) { m_vfs = v; }
    void setCapacity(long long v) { m_capacity = v; }
    void setInodes(long long v) { m_inodes = v; }
    void setUtilization(int v) { m_utilization = v; }
    void setFreeInodes(long long v) { m_freeInodes = v; }
    void setFreeSpace(long long v) { m_freeSpace = v; }
    void setBlockSize(int v) { m_blockSize = v; }
    void setFragmentSize(long long v) { m_fragmentSize = v; }
    void setHsmManagable(bool v) { m_managable = v; }
    void setHsmManaged(bool v) { m_managed = v; }
    void setState(int v) { m_state = v; }

private:
    std::string m_mountPoint;
    std::string m_vfs;
    long long m_capacity = 0;
    long long m_inodes = 0;
    int m_utilization = 0;
    long long m_freeInodes = 0;
    long long m_freeSpace = 0;
    int m_blockSize = 0;
    long long m_fragmentSize = 0;
    bool m_managable = false;
    bool m_managed = false;
    int m_state = HSM_FS_STATE_UNKNOWN;
};

// The counters of the file system's status file, spaces in bytes.
class HsmMfsStatistics {
public:
    long long getMigratedSpace() const { return m_migratedSpace; }
    long long getPreMigratedSpace() const { return m_preMigratedSpace; }
    long long getMigratedFiles() const { return m_migratedFiles; }
    long long getPreMigratedFiles() const { return m_preMigratedFiles; }

    void setMigratedSpace(long long v) { m_migratedSpace = v; }
    void setPreMigratedSpace(long long v) { m_preMigratedSpace = v; }
    void setMigratedFiles(long long v) { m_migratedFiles = v; }
    void setPreMigratedFiles(long long v) { m_preMigratedFiles = v; }

private:
    long long m_migratedSpace = 0;
    long long m_preMigratedSpace = 0;
    long long m_migratedFiles = 0;
    long long m_preMigratedFiles = 0;
};

// The scout's progress record of the file system (times in seconds since
// the epoch).
class HsmGetScoutProgress {
public:
    int getMasterPid() const { return m_masterPid; }
    int getPid() const { return m_pid; }
    int getScanImprovement() const { return m_scanImprovement; }
    int getScanTime() const { return m_scanTime; }
    int getScanMode() const { return m_scanMode; }
    std::string getScanStartLocation() const { return m_scanStartLocation; }
    std::string getScanCurrentLocation() const { return m_scanCurrentLocation; }
    long long getCandidatesOld() const { return m_candidatesOld; }
    long long getCandidatesFound() const { return m_candidatesFound; }
    long long getCandidatesNew() const { return m_candidatesNew; }
    long long getFilesScanned() const { return m_filesScanned; }
    long long getFilesTooSmall() const { return m_filesTooSmall; }
    long long getFilesExcluded() const { return m_filesExcluded; }
    long long getFilesIsLink() const { return m_filesIsLink; }
    long long getFilesSkippedOther() const { return m_filesSkippedOther; }
    long long getDirScanned() const { return m_dirScanned; }
    int getLoopCount() const { return m_loopCount; }
    int getStartTime() const { return m_startTime; }
    int getUpdateTime() const { return m_updateTime; }

    void setMasterPid(int v) { m_masterPid = v; }
    void setPid(int v) { m_pid = v; }
    void setScanImprovement(int v) { m_scanImprovement = v; }
    void setScanTime(int v) { m_scanTime = v; }
    void setScanMode(int v) { m_scanMode = v; }
    void setScanStartLocation(const std::string &v) { m_scanStartLocation = v; }
    void setScanCurrentLocation(const std::string &v) { m_scanCurrentLocation = v; }
    void setCandidatesOld(long long v) { m_candidatesOld = v; }
    void setCandidatesFound(long long v) { m_candidatesFound = v; }
    void setCandidatesNew(long long v) { m_candidatesNew = v; }
    void setFilesScanned(long long v) { m_filesScanned = v; }
    void setFilesTooSmall(long long v) { m_filesTooSmall = v; }
    void setFilesExcluded(long long v) { m_filesExcluded = v; }
    void setFilesIsLink(long long v) { m_filesIsLink = v; }
    void setFilesSkippedOther(long long v) { m_filesSkippedOther = v; }
    void setDirScanned(long long v) { m_dirScanned = v; }
    void setLoopCount(int v) { m_loopCount = v; }
    void setStartTime(int v) { m_startTime = v; }
    void setUpdateTime(int v) { m_updateTime = v; }

private:
    int m_masterPid = 0;
    int m_pid = 0;
    int m_scanImprovement = 0;
    int m_scanTime = 0;
    int m_scanMode = 0;
    std::string m_scanStartLocation;
    std::string m_scanCurrentLocation;
    long long m_candidatesOld = 0;
    long long m_candidatesFound = 0;
    long long m_candidatesNew = 0;
    long long m_filesScanned = 0;
    long long m_filesTooSmall = 0;
    long long m_filesExcluded = 0;
    long long m_filesIsLink = 0;
    long long m_filesSkippedOther = 0;
    long long m_dirScanned = 0;
    int m_loopCount = 0;
    int m_startTime = 0;
    int m_updateTime = 0;
};

// The reconcile run that this library started last for the file system:
// its pid while it runs (0 afterwards), position 1 while it runs and 2 when
// it ended (0: none was started), the premigrated and migrated files the
// status file counts, start and update time.  Counters of the server side
// (expiration, orphans) stay 0: the reconcile of this node counts only the
// files of the file system.
class HsmGetReconcileProgress {
public:
    int getPid() const { return m_pid; }
    int getPosition() const { return m_position; }
    long long getFilesProcessed() const { return m_filesProcessed; }
    long long getOldPreMigFiles() const { return m_oldPreMigFiles; }
    long long getMigFilesOnServer() const { return m_migFilesOnServer; }
    long long getMigFilesExpired() const { return m_migFilesExpired; }
    long long getMigFilesNewlyMarked() const { return m_migFilesNewlyMarked; }
    long long getMigFilesPrevMarked() const { return m_migFilesPrevMarked; }
    long long getDaysForExpiration() const { return m_daysForExpiration; }
    long long getOrphans() const { return m_orphans; }
    long long getPreMigFiles() const { return m_preMigFiles; }
    long long getMigFiles() const { return m_migFiles; }
    int getStartTime() const { return m_startTime; }
    int getUpdateTime() const { return m_updateTime; }

    void setPid(int v) { m_pid = v; }
    void setPosition(int v) { m_position = v; }
    void setFilesProcessed(long long v) { m_filesProcessed = v; }
    void setOldPreMigFiles(long long v) { m_oldPreMigFiles = v; }
    void setMigFilesOnServer(long long v) { m_migFilesOnServer = v; }
    void setMigFilesExpired(long long v) { m_migFilesExpired = v; }
    void setMigFilesNewlyMarked(long long v) { m_migFilesNewlyMarked = v; }
    void setMigFilesPrevMarked(long long v) { m_migFilesPrevMarked = v; }
    void setDaysForExpiration(long long v) { m_daysForExpiration = v; }
    void setOrphans(long long v) { m_orphans = v; }
    void setPreMigFiles(long long v) { m_preMigFiles = v; }
    void setMigFiles(long long v) { m_migFiles = v; }
    void setStartTime(int v) { m_startTime = v; }
    void setUpdateTime(int v) { m_updateTime = v; }

private:
    int m_pid = 0;
    int m_position = 0;
    long long m_filesProcessed = 0;
    long long m_oldPreMigFiles = 0;
    long long m_migFilesOnServer = 0;
    long long m_migFilesExpired = 0;
    long long m_migFilesNewlyMarked = 0;
    long long m_migFilesPrevMarked = 0;
    long long m_daysForExpiration = 0;
    long long m_orphans = 0;
    long long m_preMigFiles = 0;
    long long m_migFiles = 0;
    int m_startTime = 0;
    int m_updateTime = 0;
};

// The automigration progress record of the file system.
class HsmGetAutomigProgress {
public:
    int getPid() const { return m_pid; }
    int getMigAvailable() const { return m_migAvailable; }
    int getMigWorking() const { return m_migWorking; }
    long long getMigratedFiles() const { return m_migratedFiles; }
    long long getPreMigratedFiles() const { return m_preMigratedFiles; }
    long long getMigratedSpace() const { return m_migratedSpace; }
    long long getPreMigratedSpace() const { return m_preMigratedSpace; }
    int getCurrentThreshold() const { return m_currentThreshold; }
    int getCurrentPreMigPercentage() const { return m_currentPreMigPercentage; }
    int getInENOSPC() const { return m_inENOSPC; }
    int getStartTime() const { return m_startTime; }
    int getUpdateTime() const { return m_updateTime; }
    // The run's result code as the record gives it.
    int getResult() const { return m_result; }

    void setPid(int v) { m_pid = v; }
    void setMigAvailable(int v) { m_migAvailable = v; }
    void setMigWorking(int v) { m_migWorking = v; }
    void setMigratedFiles(long long v) { m_migratedFiles = v; }
    void setPreMigratedFiles(long long v) { m_preMigratedFiles = v; }
    void setMigratedSpace(long long v) { m_migratedSpace = v; }
    void setPreMigratedSpace(long long v) { m_preMigratedSpace = v; }
    void setCurrentThreshold(int v) { m_currentThreshold = v; }
    void setCurrentPreMigPercentage(int v) { m_currentPreMigPercentage = v; }
    void setInENOSPC(int v) { m_inENOSPC = v; }
    void setStartTime(int v) { m_startTime = v; }
    void setUpdateTime(int v) { m_updateTime = v; }
    void setResult(int v) { m_result = v; }

private:
    int m_pid = 0;
    int m_migAvailable = 0;
    int m_migWorking = 0;
    long long m_migratedFiles = 0;
    long long m_preMigratedFiles = 0;
    long long m_migratedSpace = 0;
    long long m_preMigratedSpace = 0;
    int m_currentThreshold = 0;
    int m_currentPreMigPercentage = 0;
    int m_inENOSPC = 0;
    int m_startTime = 0;
    int m_updateTime = 0;
    int m_result = 0;
};

class HsmFileSystem;

class HsmSystem : public HsmBase {
public:
    // Brings the library up on first use (options, catalogue, DMAPI
    // session); throws HsmException when that fails.
    HsmSystem();
    HsmSystem(const HsmSystem &other);
    ~HsmSystem() override;

    // Whether space management is active for the whole node.
    bool isGlobalActive() const;
    // Whether any file system of this node is space managed.
    bool hasFileSystemManaged() const;
    // Whether any mounted file system of this node can be space managed.
    bool hasFileSystemManagable() const;
    // The node's switch, through the administration command.  0.
    int globalReactivate();
    int globalDeactivate();
    // The managed file systems of this node, by mount point.
    std::vector<HsmFileSystem> getMfsVector() const;
    // The mounted file systems of this node that space management knows.
    std::vector<HsmFileSystem> getFsVector() const;
    // The mounted file system at the mount point.
    HsmFileSystem getFileSystem(const std::string &mountPoint) const;
    // The client configuration from the options files.
    HsmConfiguration getConfiguration() const;
    // Signs on to the default migration server and describes the
    // connection.
    HsmConnection getZimServerConnection() const;
    // The policy the server gives this node.
    HsmZimPolicy getZimPolicy() const;
};

class HsmFileSystem : public HsmBase {
public:
    // The mounted file system whose mount point is mountPoint; throws
    // HsmException when there is none.
    HsmFileSystem(const HsmSystem *system, const std::string &mountPoint);
    HsmFileSystem(const HsmFileSystem &other);
    HsmFileSystem &operator=(const HsmFileSystem &other);
    ~HsmFileSystem() override;

    // Puts the file system under space management (vudmigfs add), with a
    // configuration: checked first, written after the add.  0.
    int addHsm();
    int addHsm(const HsmMfsConfiguration &configuration);
    // Takes it out (vudmigfs remove; refused while files are migrated).  0.
    int removeHsm();
    // Switches migration and recall off and on (vudmigfs deactivate,
    // reactivate).  0.
    int deactivateHsm();
    int reactivateHsm();
    // Starts one threshold migration run of the whole file system
    // (vudautomig) and returns; refused while one started here runs.  0.
    int startAutomigration();
    // Starts a reconcile of the file system's counters (vudreconcile).  The
    // orphan check needs the storage server and is refused.  0.
    int startReconcile(bool orphanCheck);
    // Replaces the configuration (range checks first).  0.
    int setMfsConfiguration(const HsmMfsConfiguration &configuration);

    std::string getMountPoint() const { return m_mountPoint; }
    // The configuration in force; for a file system not managed yet, the
    // one adding it without a configuration would give.
    HsmMfsConfiguration getMfsConfiguration() const;
    HsmFsStatistics getFsStatistics() const;
    HsmMfsStatistics getMfsStatistics() const;
    HsmGetScoutProgress getScoutProgress() const;
    HsmGetReconcileProgress getReconcilationProgress() const;
    HsmGetAutomigProgress getAutomigrationProgress() const;
    // Whether an automigration (reconcile) runs for the file system.
    bool getAutomigrationState() const;
    bool getReconcileState() const;
    // The result of the last run: the program's exit code (the record's
    // result for an automigration that another program started); 0 when
    // none ran.
    int getAutomigrationResult() const;
    int getReconcileResult() const;

private:
    std::string m_mountPoint;
};
