// The conversions between the library's values and the records of the
// management interface.
#include "agent/mgmt_messages.h"

#include "agent/brivane_factory.h"
#include "messages/trace.h"

// Translates between library values and SOAP records, element by element. The fill functions go
// from library to record: texts are copied into the request's SOAP context so that they outlive
// the library value, and numbers are assigned directly or widened to 64 bits.
// applyMfsConfiguration goes the other way and is the counterpart of fillMfsConfiguration. Nothing
// here checks ranges or compares values with each other. An exception in the middle leaves a
// record partly filled, so callers must let it travel on to become a fault.
static const char trSrcFile[] = __FILE_NAME__;

namespace vhsm {

namespace {

// A signed 32-bit value widened with its sign, an unsigned one without.
inline LONG64 widened(int32_t v) {
    // The argument is converted to int32_t before it is widened, so this suits values that fit 32
    // signed bits. -1 stays -1.
    return static_cast<LONG64>(v);
}
// Used for the class and copy-group numbers. 4294967295 goes out as 4294967295; read as a signed
// 32-bit value it would go out as -1.
inline LONG64 widenedUnsigned(uint32_t v) {
    return static_cast<LONG64>(v);
}

} // namespace

// Every element of this record is a text, including the limits, intervals and sizes. They go out
// as the library holds them, without being parsed, so a malformed number would reach the client
// unchanged.
void fillConfiguration(struct soap *soap, const HsmConfiguration &c, vhsm__HsmConfiguration &r) {
    CopyStringToSoap(soap, r.NodeName, c.nodeName);
    CopyStringToSoap(soap, r.DefServerName, c.defServerName);
    CopyStringToSoap(soap, r.MigServerName, c.migServerName);
    CopyStringToSoap(soap, r.CheckForOrphans, c.checkForOrphans);
    CopyStringToSoap(soap, r.CheckThresholds, c.checkThresholds);
    CopyStringToSoap(soap, r.MaxRecalld, c.maxRecalld);
    CopyStringToSoap(soap, r.MinRecalld, c.minRecalld);
    CopyStringToSoap(soap, r.MaxReconcile, c.maxReconcile);
    CopyStringToSoap(soap, r.MaxThreshold, c.maxThreshold);
    CopyStringToSoap(soap, r.MigFileExpiration, c.migFileExpiration);
    CopyStringToSoap(soap, r.MinMigFileSize, c.minMigFileSize);
    // The configuration has no streaming minimum: always "0".
    CopyStringToSoap(soap, r.MinStreamFileSize, "0");
    CopyStringToSoap(soap, r.MaxMigrators, c.maxMigrators);
    CopyStringToSoap(soap, r.MaxCandProcs, c.maxCandProcs);
    CopyStringToSoap(soap, r.OverlapRecall, c.overlapRecall);
    CopyStringToSoap(soap, r.ReconcileInterval, c.reconcileInterval);
    CopyStringToSoap(soap, r.CandidatesInterval, c.candidatesInterval);
    CopyStringToSoap(soap, r.RestoreMigState, c.restoreMigState);
    CopyStringToSoap(soap, r.ErrorProgram, c.errorProgram);
    CopyStringToSoap(soap, r.DataStorageNLS, c.dataStorageNLS);
    CopyStringToSoap(soap, r.ErrorLogName, c.errorLogName);
    CopyStringToSoap(soap, r.VudDirName, c.vudDirName);
    CopyStringToSoap(soap, r.MessageMode, c.messageMode);
    CopyStringToSoap(soap, r.Compression, c.compression);
    CopyStringToSoap(soap, r.ChangingRetries, c.changingRetries);
}

void fillConnection(struct soap *soap, const HsmConnection &c, vhsm__HsmConnection &r) {
    // The method and both port numbers are widened with their sign, so a negative value in the
    // library stays recognizable as negative in the record.
    r.CommMethod = widened(c.commMethod);
    CopyStringToSoap(soap, r.TcpServerAddr, c.tcpServerAddr);
    r.TcpPortNum = widened(c.tcpPortNum);
    CopyStringToSoap(soap, r.PipeName, c.pipeName);
    CopyStringToSoap(soap, r.ServQueueName, c.servQueueName);
    r.ShmPortNum = widened(c.shmPortNum);
    CopyStringToSoap(soap, r.ServerName, c.serverName);
    CopyStringToSoap(soap, r.ServerType, c.serverType);
    CopyStringToSoap(soap, r.ServerVersion, c.serverVersion);
    CopyStringToSoap(soap, r.LastAccessDate, c.lastAccessDate);
    // The record has a boolean here: 0 becomes false and anything else true.
    r.BackDelete = c.backDelete != 0;
    r.ArchDelete = c.archDelete != 0;
}

// Fills one class record. fillPolicy calls it for each element of its vector, and it can equally
// fill a record that stands alone.
void fillMgmtClass(struct soap *soap, const HsmMgmtClass &m, vhsm__HsmMgmtClass &r) {
    r.mcNum = widenedUnsigned(m.mcNum);
    // The cast makes the argument match %lld whatever type LONG64 is on the platform.
    TRACE(TR_SM, "mcNum %lld\n", static_cast<long long>(r.mcNum));
    CopyStringToSoap(soap, r.mcName, m.mcName);
    // Prints the copy in the record rather than the source, so the line must follow the copying of
    // mcName.
    TRACE(TR_SM, "mcName %s\n", r.mcName);
    CopyStringToSoap(soap, r.mcDesc, m.mcDesc);
    r.smTechnique = m.smTechnique;
    r.autoMigNonUse = m.autoMigNonUse;
    r.migReqBackup = m.migReqBackup != 0;
    CopyStringToSoap(soap, r.migDestName, m.migDestName);
    // The bcg elements below are copied whether or not this flag is true; nothing blanks them when
    // it is false. The acg elements and acgDefined are treated in the same way.
    r.bcgDefined = m.bcgDefined != 0;
    CopyStringToSoap(soap, r.bcgName, m.bcgName);
    r.bcgNum = widenedUnsigned(m.bcgNum);
    r.bcgFrequency = m.bcgFrequency;
    r.bcgVerDataExst = m.bcgVerDataExst;
    r.bcgVerDataDltd = m.bcgVerDataDltd;
    r.bcgRetXtraVers = m.bcgRetXtraVers;
    r.bcgRetOnlyVers = m.bcgRetOnlyVers;
    r.bcgCopySer = m.bcgCopySer;
    r.bcgCopyMode = m.bcgCopyMode;
    CopyStringToSoap(soap, r.bcgDestName, m.bcgDestName);
    r.acgDefined = m.acgDefined != 0;
    CopyStringToSoap(soap, r.acgName, m.acgName);
    r.acgNum = widenedUnsigned(m.acgNum);
    r.acgFrequency = m.acgFrequency;
    r.acgRetainVers = m.acgRetainVers;
    r.acgCopySer = m.acgCopySer;
    r.acgCopyMode = m.acgCopyMode;
    CopyStringToSoap(soap, r.acgDestName, m.acgDestName);
}

// The policy's own texts come first, then one record per management class in the library's order.
// An empty class list gives a vector of size 0 and the loop does not run.
void fillPolicy(struct soap *soap, const HsmZimPolicy &p, vhsm__HsmZimPolicy &r) {
    CopyStringToSoap(soap, r.DomainName, p.domainName);
    CopyStringToSoap(soap, r.PolicySetName, p.policySetName);
    CopyStringToSoap(soap, r.DfltMCName, p.dfltMCName);
    r.DfltMCNum = widenedUnsigned(p.dfltMCNum);
    CopyStringToSoap(soap, r.ActTimeStamp, p.actTimeStamp);
    // Taken once into a local vector, so that the size used for resizing and the elements read in
    // the loop belong to the same list.
    std::vector<HsmMgmtClass> classes = p.getMCVector();
    // The vector gets the request's context before it is resized, so the context is already in
    // place when the elements are made.
    r.MgmtVector.soap = soap;
    r.MgmtVector.resize(static_cast<int>(classes.size()));
    TRACE(TR_SM, "Size of MgmtVector is %d\n", static_cast<int>(classes.size()));
    // The record vector is sized and indexed with int, hence the casts. With three classes, i runs
    // 0, 1, 2 and each record is filled in place; if a text copy raises at i = 2, the first two
    // are already filled.
    for (size_t i = 0; i < classes.size(); ++i)
        fillMgmtClass(soap, classes[i], r.MgmtVector[static_cast<int>(i)]);
}

// Covers the same twelve settings as applyMfsConfiguration. A setting added to one function
// belongs in the other too, or a client that reads the record, edits it and sends it back would
// lose that setting.
void fillMfsConfiguration(struct soap *soap, const HsmMfsConfiguration &c,
                          vhsm__HsmMfsConfiguration &r) {
    CopyStringToSoap(soap, r.ServerName, c.getServerName());
    r.HighThreshold = c.getHighThreshold();
    r.LowThreshold = c.getLowThreshold();
    r.PreMigratePercent = c.getPreMigratePercent();
    r.AgeFactor = c.getAgeFactor();
    r.SizeFactor = c.getSizeFactor();
    r.StubSize = c.getStubSize();
    r.Quota = c.getQuota();
    r.MaxCandidates = c.getMaxCandidates();
    CopyStringToSoap(soap, r.SpPreferredNode, c.getSpPreferredNode());
    CopyStringToSoap(soap, r.SpOwnerNode, c.getSpOwnerNode());
    r.SpMigratable = c.getSpMigratable();
}

void fillFsStatistics(struct soap *soap, const HsmFsStatistics &s, vhsm__HsmFsStatistics &r) {
    CopyStringToSoap(soap, r.MountPoint, s.getMountPoint());
    CopyStringToSoap(soap, r.Vfs, s.getVfs());
    r.Capacity = s.getCapacity();
    r.Inodes = s.getInodes();
    // The record spells this element Utiliziation, the getter does not. The name belongs to the
    // record type, so it has to be used as it stands.
    r.Utiliziation = widened(s.getUtilization());
    r.FreeInodes = s.getFreeInodes();
    r.FreeSpace = s.getFreeSpace();
    r.BlockSize = s.getBlockSize();
    r.FragmentSize = s.getFragmentSize();
    // Two separate answers of the library, copied independently; neither is derived from the other
    // here.
    r.HsmManagable = s.isHsmManagable();
    r.HsmManaged = s.isHsmManaged();
    // Unchanged: a number without a name goes out as its decimal number.
    r.State = static_cast<vhsm__HsmFsState>(s.getState());
}

// Needs no SOAP context because the record holds no texts.
void fillMfsStatistics(const HsmMfsStatistics &s, vhsm__HsmMfsStatistics &r) {
    r.MigratedSpace = s.getMigratedSpace();
    r.PreMigratedSpace = s.getPreMigratedSpace();
    r.MigratedFiles = s.getMigratedFiles();
    r.PreMigratedFiles = s.getPreMigratedFiles();
}

// Joins two library values into one record: the first two elements come from the file-system
// statistics, the last two from the space-management statistics. They are copied as they are, with
// no subtraction and no conversion of units.
void fillSpaceUsage(const HsmFsStatistics &fs, const HsmMfsStatistics &mfs,
                    vhsm__HsmFsSpaceUsage &r) {
    r.Capacity = fs.getCapacity();
    r.FreeSpace = fs.getFreeSpace();
    r.MigratedSpace = mfs.getMigratedSpace();
    r.PreMigratedSpace = mfs.getPreMigratedSpace();
}

void fillScoutProgress(struct soap *soap, const HsmGetScoutProgress &p,
                       vhsm__HsmGetScoutProgress &r) {
    r.MasterPid = p.getMasterPid();
    r.Pid = p.getPid();
    r.ScanImprovement = p.getScanImprovement();
    // The scan time and the two time stamps at the end are widened from signed 32-bit values; the
    // other numbers are assigned directly.
    r.ScanTime = widened(p.getScanTime());
    r.ScanMode = p.getScanMode();
    CopyStringToSoap(soap, r.ScanStartLocation, p.getScanStartLocation());
    CopyStringToSoap(soap, r.ScanCurrentLocation, p.getScanCurrentLocation());
    r.CandidatesOld = p.getCandidatesOld();
    r.CandidatesFound = p.getCandidatesFound();
    r.CandidatesNew = p.getCandidatesNew();
    r.FilesScanned = p.getFilesScanned();
    r.FilesTooSmall = p.getFilesTooSmall();
    r.FilesExcluded = p.getFilesExcluded();
    r.FilesIsLink = p.getFilesIsLink();
    r.FilesSkippedOther = p.getFilesSkippedOther();
    r.DirScanned = p.getDirScanned();
    r.LoopCount = p.getLoopCount();
    r.StartTime = widened(p.getStartTime());
    r.UpdateTime = widened(p.getUpdateTime());
}

// Numbers only, so no copying into the SOAP context and no failure for lack of its memory. The
// same holds for fillAutomigProgress.
void fillReconcileProgress(const HsmGetReconcileProgress &p, vhsm__HsmGetReconcileProgress &r) {
    r.Pid = p.getPid();
    r.Position = p.getPosition();
    r.FilesProcessed = p.getFilesProcessed();
    r.OldPreMigFiles = p.getOldPreMigFiles();
    r.MigFilesOnServer = p.getMigFilesOnServer();
    r.MigFilesExpired = p.getMigFilesExpired();
    r.MigFilesNewlyMarked = p.getMigFilesNewlyMarked();
    r.MigFilesPrevMarked = p.getMigFilesPrevMarked();
    r.DaysForExpiration = p.getDaysForExpiration();
    r.Orphans = p.getOrphans();
    r.PreMigFiles = p.getPreMigFiles();
    r.MigFiles = p.getMigFiles();
    r.StartTime = widened(p.getStartTime());
    r.UpdateTime = widened(p.getUpdateTime());
}

void fillAutomigProgress(const HsmGetAutomigProgress &p, vhsm__HsmGetAutomigProgress &r) {
    r.Pid = p.getPid();
    r.MigAvailable = p.getMigAvailable();
    r.MigWorking = p.getMigWorking();
    r.MigratedFiles = p.getMigratedFiles();
    r.PreMigratedFiles = p.getPreMigratedFiles();
    r.MigratedSpace = p.getMigratedSpace();
    r.PreMigratedSpace = p.getPreMigratedSpace();
    r.CurrentThreshold = p.getCurrentThreshold();
    r.CurrentPreMigPercentage = p.getCurrentPreMigPercentage();
    // Handed on as the library reports it, independently of the threshold values above.
    r.InENOSPC = p.getInENOSPC();
    r.StartTime = widened(p.getStartTime());
    r.UpdateTime = widened(p.getUpdateTime());
}

// The setters run one after the other, so an exception leaves c with some new and some old values.
// The callers therefore pass a local object and give it to the file system only after this
// function has returned.
void applyMfsConfiguration(const vhsm__HsmMfsConfiguration &r, HsmMfsConfiguration &c) {
    c.setServerName(requestText(r.ServerName));
    c.setHighThreshold(r.HighThreshold);
    c.setLowThreshold(r.LowThreshold);
    c.setPreMigratePercent(r.PreMigratePercent);
    c.setAgeFactor(r.AgeFactor);
    c.setSizeFactor(r.SizeFactor);
    c.setStubSize(r.StubSize);
    c.setQuota(r.Quota);
    c.setMaxCandidates(r.MaxCandidates);
    // requestText keeps a null pointer away from the std::string constructor. An omitted node name
    // thus clears the old one instead of keeping it.
    c.setSpPreferredNode(requestText(r.SpPreferredNode));
    c.setSpOwnerNode(requestText(r.SpOwnerNode));
    c.setSpMigratable(r.SpMigratable);
}

} // namespace vhsm
