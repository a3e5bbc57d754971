#include "hsm/monitor/scout_soap.h"

#include "hsm/cluster/soap_dispatcher.h"
#include "hsm/common/candidate_pool.h"
#include "hsm/common/hsm_fs_entry.h"
#include "hsm/common/managed_fs_table.h"
#include "messages/trace.h"

static const char trSrcFile[] = __FILE_NAME__;

bool scoutManagesFileSystem(const std::string &fileSystem) {
    managedFsTable table;
    HsmFsEntry entry;
    while (table.getEntry(entry, 0, 0) == 1)
        if (entry.m_fsName == fileSystem)
            return entry.isLocalFs();
    return false;
}

namespace {

class ScoutManager : public HSM_Comm_Function_IsScoutManagerOfFileSystem {
public:
    int IsScoutManagerOfFileSystem(std::string fileSystem) override {
        return scoutManagesFileSystem(fileSystem) ? 0 : 1;
    }
};

// The scout keeps no list of files between its walks: each walk reads the
// files' states anew and leaves migrated files out of the candidates, and
// the migration checks every candidate's state before it takes it.  A
// change reported for a file system of this scout needs nothing more.
class ScoutFileStatus : public HSM_Comm_Function_ChangeFileStatus {
public:
    int ChangeFileStatus(std::string fileSystem, std::string filePath, std::string fileName,
                         int fileStatus) override {
        TRACE(TR_SMVERBOSE, "scout: %s%s%s is now in state %d\n", fileSystem.c_str(),
              filePath.c_str(), fileName.c_str(), fileStatus);
        return scoutManagesFileSystem(fileSystem) ? 0 : -1;
    }
};

// A scan now: the same request a threshold migration makes for the whole
// file system, which the daemon's next pass (within a second) answers with
// a fresh candidates pool.
class ScoutScanNow : public HSM_Comm_Function_ScoutScanFileSystemNow {
public:
    int ScoutScanFileSystemNow(std::string fileSystem) override {
        if (!scoutManagesFileSystem(fileSystem))
            return -1;
        return createCandidateRequest(fileSystem.c_str(), 0) == 0 ? 0 : -1;
    }
};

} // namespace

void scoutRegisterSoapHandlers() {
    static ScoutManager manager;
    static ScoutFileStatus fileStatus;
    static ScoutScanNow scanNow;
    HSM_Comm_Register_IsScoutManagerOfFileSystem(&manager);
    HSM_Comm_Register_ChangeFileStatus(&fileStatus);
    HSM_Comm_Register_ScoutScanFileSystemNow(&scanNow);
}
