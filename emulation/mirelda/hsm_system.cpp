// HsmException, HsmBase and HsmSystem: the node as a whole.
#include <cstring>
#include <string>
#include <vector>

#include "emulation/mirelda/mirelda.h"
#include "emulation/mirelda/mirelda_runtime.h"
#include "foundation/text_exception.h"
#include "hsm/common/hsm_fs_entry.h"
#include "hsm/common/managed_fs_table.h"
#include "hsm/common/migfs_admin.h"
#include "hsm/common/mounted_fs.h"
#include "hsm/dmapi/dmi_recovery.h"
#include "messages/trace.h"

// Answers questions about the whole node and throws its global switch, using the mount table, the
// managed file system table, the DMAPI global state and the administration command. HsmSystem has
// no data members, so each query reads its source again and nothing is cached between calls. Its
// public queries and switches start with the hook check, and file systems are handed out as
// HsmFileSystem objects built from mount-point names.
static const char trSrcFile[] = __FILE_NAME__;

HsmException::HsmException(const std::string &routine, int returnCode, const std::string &message)
    : HsmException(routine, returnCode, message, 0) {}

HsmException::HsmException(const std::string &routine, int returnCode, const std::string &message,
                           int errorNumber)
    : m_routine(routine), m_message(message), m_returnCode(returnCode), m_errno(errorNumber) {
    // Tracing happens on construction, so even an exception that is caught and dropped, as in
    // getFsVector, reaches the trace call.
    TRACE(TR_SM, "libMirelda: %s: %d (errno %d) %s\n", m_routine.c_str(), m_returnCode, m_errno,
          m_message.c_str());
}

HsmException::~HsmException() = default;

HsmBase::~HsmBase() = default;

namespace {

// The mounted file systems of the node, in the mount table's order.
std::vector<std::string> mountedFileSystems() {
    std::vector<std::string> names;
    mountedFSTable table;
    // One extra byte for the terminating null; push_back copies the text, so the buffer can be
    // reused for each entry.
    char buffer[MOUNTED_FS_NAME_MAX + 1];
    while (table.getNextMountedFS(buffer) != nullptr)
        names.push_back(buffer);
    return names;
}

} // namespace

HsmSystem::HsmSystem() {
    mirelda::checkHook("HsmSystem::HsmSystem");
    mirelda::ensureStarted("HsmSystem::HsmSystem");
}

// There is no state to copy, and unlike the default constructor this one neither checks the hook
// nor starts the library.
HsmSystem::HsmSystem(const HsmSystem &) : HsmBase() {}

HsmSystem::~HsmSystem() = default;

bool HsmSystem::isGlobalActive() const {
    const char *routine = "HsmSystem::isGlobalActive";
    mirelda::checkHook(routine);
    uint64_t sid = mirelda::dmapiSession(routine);
    fsmState state{};
    // A node whose global state cannot be read counts as active, as for
    // every space-management program.
    if (dmiEntryGetGlobalState(sid, &state) != 0)
        return true;
    // Either flag is enough: a node with only recall enabled still counts as active.
    return (state.flags & (FSM_RECALL_ENABLED | FSM_MIGRATION_ENABLED)) != 0;
}

bool HsmSystem::hasFileSystemManaged() const {
    mirelda::checkHook("HsmSystem::hasFileSystemManaged");
    // getMfsVector starts the library itself; its exceptions pass through, so an unreadable table
    // is not reported as false.
    return !getMfsVector().empty();
}

bool HsmSystem::hasFileSystemManagable() const {
    mirelda::checkHook("HsmSystem::hasFileSystemManagable");
    mirelda::ensureStarted("HsmSystem::hasFileSystemManagable");
    for (const std::string &fs : mountedFileSystems())
        if (isFsAllowed(fs.c_str()) && IsSupportedFsByFsName(fs.c_str()))
            return true;
    return false;
}

int HsmSystem::globalReactivate() {
    const char *routine = "HsmSystem::globalReactivate";
    mirelda::checkHook(routine);
    mirelda::ensureStarted(routine);
    // The result below is a constant 0, so a failure can only show as an exception.
    mirelda::runMigfs(routine, {"globalreactivate"});
    return 0;
}

int HsmSystem::globalDeactivate() {
    const char *routine = "HsmSystem::globalDeactivate";
    mirelda::checkHook(routine);
    mirelda::ensureStarted(routine);
    mirelda::runMigfs(routine, {"globaldeactivate"});
    return 0;
}

std::vector<HsmFileSystem> HsmSystem::getMfsVector() const {
    const char *routine = "HsmSystem::getMfsVector";
    mirelda::checkHook(routine);
    mirelda::ensureStarted(routine);
    // Names are collected first, so the table is closed before any HsmFileSystem is built and the
    // handler covers only the table reading.
    std::vector<std::string> names;
    try {
        // The cluster's managed file systems mounted here, also those that
        // another node owns now (after a failover, for example).
        managedFsTable table;
        HsmFsEntry e;
        while (table.getEntry(e, 1, 1))
            names.push_back(e.m_fsName);
    } catch (const cTextException &e) {
        throw HsmException(routine, MIRELDA_RC_CONFIGURATION, e.what());
    }
    // An exception from one constructor here ends the whole call, whereas getFsVector skips that
    // entry.
    std::vector<HsmFileSystem> list;
    for (const std::string &name : names)
        list.emplace_back(this, name);
    return list;
}

std::vector<HsmFileSystem> HsmSystem::getFsVector() const {
    const char *routine = "HsmSystem::getFsVector";
    mirelda::checkHook(routine);
    mirelda::ensureStarted(routine);
    std::vector<HsmFileSystem> list;
    for (const std::string &name : mountedFileSystems()) {
        // The try sits inside the loop: if the second of three mount points throws, the other two
        // are still returned.
        try {
            list.emplace_back(this, name);
        } catch (const HsmException &) {
            // Unmounted since the table was read.
        }
    }
    return list;
}

HsmFileSystem HsmSystem::getFileSystem(const std::string &mountPoint) const {
    mirelda::checkHook("HsmSystem::getFileSystem");
    // The object stores only the mount point, so it may outlive this HsmSystem.
    return HsmFileSystem(this, mountPoint);
}
