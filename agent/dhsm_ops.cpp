// The four distributed-migration operations of the management interface:
// the master's migrate, status and availability requests and the slave's
// migrate command.  The master's need a logged-in session; the slave only
// answers the agent that started it (its accept loop checks the peer).
#include "agent/dhsm_ops.h"

#include <climits>
#include <cstdlib>
#include <cstring>
#include <exception>

#include "agent/brivane_factory.h"
#include "agent/dhsm_controller.h"
#include "agent/dhsm_slave.h"
#include "foundation/text_exception.h"
#include "hsm/common/hsm_fs_table.h"
#include "messages/trace.h"

// Answers the SOAP calls of distributed migration for both roles of the agent. A migrate request
// on the master makes the controller if there is none, resolves and checks the file name and
// queues a job; the caller then asks for the job's state by the id it got. The controller's
// workers call the slave, where the slave operation runs the migrate command and hands back its
// wait status. Concurrent requests share the controller pointer under its own mutex, the
// file-system table is read under the factory lock, and an HsmException raised on the way becomes
// a SOAP fault.
static const char trSrcFile[] = __FILE_NAME__;

namespace {

// Guards the pointer alone, while it is read, set or detached; calls on the controller run without
// this mutex.
pthread_mutex_t controllerMutex = PTHREAD_MUTEX_INITIALIZER;
cDHSMMigrateController *controller = nullptr;

constexpr size_t kMaxFileName = 6000;

// Goes first in each operation, so that a call meant for the other process ends before it touches
// anything. DHSMWorker sets Factory.dhsmSlave, and the children it forks inherit the value.
void checkRole(const char *routine, bool slaveOperation) {
    if (!slaveOperation && Factory.dhsmSlave)
        throw HsmException(routine, BRIVANE_RC_DHSM_ROLE, "function not allowed in DHSM Slave!");
    if (slaveOperation && !Factory.dhsmSlave)
        throw HsmException(routine, BRIVANE_RC_DHSM_ROLE, "function not allowed in DHSM Master!");
}

// Passes on the text alone. The operations therefore catch HsmException, which is built with a
// return code, ahead of std::exception.
int answerException(struct soap *soap, const std::exception &e) {
    TRACE(TR_SM, "Catched Exception: \"%s\"\n", e.what());
    soap_receiver_fault(soap, e.what(), nullptr);
    return SOAP_FAULT;
}

} // namespace

cDHSMMigrateController *DHSMController() {
    pthread_mutex_lock(&controllerMutex);
    cDHSMMigrateController *c = controller;
    pthread_mutex_unlock(&controllerMutex);
    return c;
}

// The mutex is held through the construction, so a second caller waits and then gets the same
// object. When the constructor throws, the pointer stays null and the mutex is released before the
// exception goes on; otherwise later callers would block for ever.
cDHSMMigrateController *DHSMStartController() {
    pthread_mutex_lock(&controllerMutex);
    try {
        if (!controller)
            controller = new cDHSMMigrateController();
    } catch (...) {
        pthread_mutex_unlock(&controllerMutex);
        throw;
    }
    cDHSMMigrateController *c = controller;
    pthread_mutex_unlock(&controllerMutex);
    return c;
}

// Detaches the pointer under the mutex but deletes outside it, so that other callers need not wait
// while the workers are stopped. Without a controller the delete of null does nothing.
void DHSMDropController() {
    pthread_mutex_lock(&controllerMutex);
    cDHSMMigrateController *c = controller;
    controller = nullptr;
    pthread_mutex_unlock(&controllerMutex);
    delete c;
}

bool IsFileSystemLocallAvailable(const std::string &fileSystem) {
    bool found;
    {
        cFactoryLockGuard lock;
        found = HsmFsTable::the()->contains(fileSystem, 1);
    }
    TRACE(TR_SM, "%s: Filesystem %sfound!\n", "IsFileSystemLocallAvailable", found ? "" : "not ");
    return found;
}

// A name the table does not hold counts as local. The first lookup takes and releases the factory
// lock itself, so the lock is taken here for the second one only.
bool IsFileSystemLocallyManaged(const std::string &fileSystem) {
    if (!IsFileSystemLocallAvailable(fileSystem))
        return true;
    bool local;
    {
        cFactoryLockGuard lock;
        local = HsmFsTable::the()->contains(fileSystem, 0);
    }
    if (!local)
        TRACE(TR_SM, "%s: Filesystem is not local.\n", "IsFileSystemLocallyManaged");
    return local;
}

// Tries the path and then each parent, so the innermost entry wins: /fs/a/b is looked up as
// /fs/a/b, /fs/a, /fs and /. The leading slash is required because the walk ends only at "/". One
// lock covers the whole walk.
std::string DHSMManagedFileSystemOf(const std::string &path) {
    if (path.empty() || path[0] != '/')
        return "";
    cFactoryLockGuard lock;
    std::string p = path;
    for (;;) {
        if (HsmFsTable::the()->contains(p, 1))
            return p;
        if (p == "/")
            return "";
        size_t slash = p.rfind('/');
        p = slash == 0 ? "/" : p.substr(0, slash);
    }
}

namespace vhsm {

int vhsm__DHSM_MigrateFile(struct soap *soap, char *FileSystem, char *FileName, bool Premigrate,
                           xsd__integer FileSize, bool Emergency,
                           struct vhsm__DHSM_MigrateFileResponse &r) {
    const char *routine = "vhsm__DHSM_MigrateFile";
    TREnterExit<char> guard(trSrcFile, __LINE__, routine);
    try {
        checkRole(routine, false);
        Factory.HandleHeader(soap, HeaderRequest);
        TRACE(TR_SM, "FILESIZE = %lld\n", (long long)FileSize);
        TRACE(TR_SM, "FileSystem = \"%s\"\n", FileSystem ? FileSystem : "");
        cDHSMMigrateController *c = DHSMStartController();
        std::string name = FileName ? FileName : "";
        TRACE(TR_SM, "FileName = \"%s\"\n", name.c_str());
        if (name.empty() || name.size() > kMaxFileName)
            throw cTextException("Filename \"%s\" is not correct!\n", name.c_str());
        // The command gets the file's real absolute name: never an option,
        // and only a file of a managed file system.
        char resolved[PATH_MAX];
        // Needs an existing file and follows symbolic links, so the table is searched for the
        // file's true place: a link /fs/a to /tmp/b is judged as /tmp/b.
        if (!realpath(name.c_str(), resolved))
            throw cTextException("Filename \"%s\" is not correct!\n", name.c_str());
        if (DHSMManagedFileSystemOf(resolved).empty())
            throw cTextException("File \"%s\" is not on a managed file system!\n", resolved);
        // A full queue is no fault: the call still returns SOAP_OK, with JobId 0 and the mean
        // waiting time in the response.
        c->AddNewJob(resolved, (uint64_t)FileSize, Premigrate ? 1 : 0, Emergency ? 1 : 0,
                     r.response.JobId, r.response.WaitingTime);
        return SOAP_OK;
    } catch (const HsmException &e) {
        soap << e;
        return SOAP_FAULT;
    } catch (const std::exception &e) {
        return answerException(soap, e);
    }
}

int vhsm__DHSM_GetMigrationStatus(struct soap *soap, int JobId,
                                  struct vhsm__DHSMMigrationStatusResponse &r) {
    const char *routine = "vhsm__DHSM_GetMigrationStatus";
    TREnterExit<char> guard(trSrcFile, __LINE__, routine);
    try {
        checkRole(routine, false);
        Factory.HandleHeader(soap, HeaderRequest);
        cDHSMMigrateController *c = DHSMController();
        if (!c)
            throw cTextException("DHSM-Migrate not started!\n");
        // An unknown id is no fault either; it shows in the returnValue of the record.
        c->GetJobStatus(JobId, r.response);
        return SOAP_OK;
    } catch (const HsmException &e) {
        soap << e;
        return SOAP_FAULT;
    } catch (const std::exception &e) {
        return answerException(soap, e);
    }
}

int vhsm__DHSM_IsFileSystemAvailableForMigrate(struct soap *soap, char *FileSystem, char *,
                                               int &result) {
    const char *routine = "vhsm__DHSM_IsFileSystemAvailableForMigrate";
    TREnterExit<char> guard(trSrcFile, __LINE__, routine);
    try {
        checkRole(routine, false);
        Factory.HandleHeader(soap, HeaderRequest);
        std::string fs = FileSystem ? FileSystem : "";
        TRACE(TR_SM, "FileSystem = \"%s\"\n", fs.c_str());
        if (IsFileSystemLocallAvailable(fs)) {
            result = 0;
        } else {
            TRACE(TR_SM, "Filesystem \"%s\" is not local available!\n", fs.c_str());
            result = -1;
        }
        return SOAP_OK;
    } catch (const HsmException &e) {
        soap << e;
        return SOAP_FAULT;
    }
}

int vhsm__DHSM_SlaveMigrateFile(struct soap *soap, char *FileName, bool Premigrate, int,
                                int &result) {
    const char *routine = "vhsm__DHSM_SlaveMigrateFile";
    TREnterExit<char> guard(trSrcFile, __LINE__, routine);
    try {
        checkRole(routine, true);
        std::string name = FileName ? FileName : "";
        // The master sends real absolute names only.
        if (name.empty() || name[0] != '/' || name.size() > kMaxFileName)
            throw cTextException("Filename \"%s\" is not correct!\n", name.c_str());
        std::vector<std::string> argv = DHSMMigrateArgv(kDHSMMigrateCommand, name, Premigrate);
        std::string line;
        // The joined line serves the trace only. The command gets the vector, so a blank in the
        // file name does not split it.
        for (const std::string &a : argv)
            line += (line.empty() ? "" : " ") + a;
        TRACE(TR_SM, "starting migrate with commandline \"%s\"\n", line.c_str());
        // Blocks until the command has ended; the master's worker waits for this answer meanwhile.
        result = DHSMRunCommand(argv);
        TRACE(TR_SM, "Child (%d) returning system with rc = %d\n", (int)getpid(), result);
        return SOAP_OK;
    } catch (const HsmException &e) {
        soap << e;
        return SOAP_FAULT;
    } catch (const std::exception &e) {
        return answerException(soap, e);
    }
}

} // namespace vhsm
