// The operations on file-system objects (HsmFileSystem of the
// space-management API library): creating and deleting them, adding and
// removing space management, the switches, the configuration, statistics
// and space usage, and automigration, reconcile and scout runs.
#include "agent/brivane_factory.h"
#include "agent/mgmt_messages.h"
#include "agent/object_ops.h"
#include "messages/trace.h"

// Serves requests on file systems by turning the object id a client sends into a library object,
// calling it, and putting the answer into the response. serveObjectOperation is the outer frame:
// it runs the header service, takes the factory lock and turns exceptions into SOAP faults.
// Creation and deletion use it directly; the other operations go through onFileSystem, which adds
// the lookup by id. No object is remembered here between requests, so each request looks its
// object up again. Ids and plain result values are set after the library call has returned, so a
// call that raises leaves them untouched.
static const char trSrcFile[] = __FILE_NAME__;

namespace vhsm {

namespace {

// Shared by fsOrFault and the deletion, so that an unknown id reads the same to the client on both
// paths.
const char kNotFound[] = "HsmFileSystem Object not found!";

// The reference is to be used only while the factory lock is held, since a deletion in another
// request works under the same lock. A null from the factory becomes an exception with the
// caller's routine and code, so the fault names the operation the client asked for and callers
// need no null check.
HsmFileSystem &fsOrFault(LONG64 id, const char *routine, int code) {
    HsmFileSystem *fs = Factory.FindHsmFileSystem(id);
    if (fs == nullptr)
        throw HsmException(routine, code, kNotFound);
    return *fs;
}

// The frame of the operations that find the object and make one call.
template <typename Call>
int onFileSystem(struct soap *soap, const char *routine, int code, LONG64 id, Call call) {
    // The lookup sits inside the body, so it runs after the header service and under the lock,
    // which stays held until call returns. Capturing by reference works because the frame runs the
    // body before it returns. With an unknown id fsOrFault throws, call is not reached and the
    // client gets SOAP_FAULT.
    return serveObjectOperation(soap, routine, code,
                                [&](cFactoryLockGuard &) { call(fsOrFault(id, routine, code)); });
}

} // namespace

int vhsm__new_HsmFileSystem(struct soap *soap, LONG64 &HsmFileSystemObjectId) {
    const char *routine = "vhsm__new_HsmFileSystem";
    return serveObjectOperation(soap, routine, 1550, [&](cFactoryLockGuard &lock) {
        // A file-system object needs its system and mount point: this form
        // makes none.
        int64_t id = Factory.new_HsmFileSystem();
        // 0 is the factory's sign for "no object". The lock is given back before the exception is
        // built, ahead of the unwinding that would otherwise free it.
        if (id == 0) {
            lock.release();
            throw HsmException(routine, 1550, "Unable to create HsmFileSystem Object!");
        }
        HsmFileSystemObjectId = id;
    });
}

// The system is looked up first, so an unknown system id faults before the mount point is read or
// an object is asked for. Both failures carry code 1551 and differ only in their text.
int vhsm__new_HsmFileSystem2(struct soap *soap, LONG64 HsmSystemObjectId, char *MountPoint,
                             LONG64 &HsmFileSystemObjectId) {
    const char *routine = "vhsm__new_HsmFileSystem2";
    return serveObjectOperation(soap, routine, 1551, [&](cFactoryLockGuard &lock) {
        HsmSystem *system = Factory.FindHsmSystem(HsmSystemObjectId);
        if (system == nullptr)
            throw HsmException(routine, 1551, "HsmSystem Object not found!");
        // A null mount point becomes the empty text here; building a std::string straight from
        // null would be undefined. The local string also keeps the c_str() pointer valid during
        // the factory call.
        std::string mountPoint = requestText(MountPoint);
        int64_t id = Factory.new_HsmFileSystem(system, mountPoint.c_str());
        if (id == 0) {
            lock.release();
            throw HsmException(routine, 1551, "Failed to create HsmFileSystem Object!");
        }
        HsmFileSystemObjectId = id;
    });
}

// Uses serveObjectOperation rather than onFileSystem because the factory finds and deletes by id
// in one call. Its false answer is reported as the object not being found.
int vhsm__delete_HsmFileSystem(struct soap *soap, LONG64 HsmFileSystemObjectId, int &result) {
    const char *routine = "vhsm__delete_HsmFileSystem";
    return serveObjectOperation(soap, routine, 1552, [&](cFactoryLockGuard &) {
        if (!Factory.delete_HsmFileSystem(HsmFileSystemObjectId))
            throw HsmException(routine, 1552, kNotFound);
        result = 0;
    });
}

int vhsm__HsmFileSystem_getMountPoint(struct soap *soap, LONG64 HsmFileSystemObjectId,
                                      char *&MountPoint) {
    const char *routine = "vhsm__HsmFileSystem_getMountPoint";
    return onFileSystem(soap, routine, 1553, HsmFileSystemObjectId, [&](HsmFileSystem &fs) {
        std::string mountPoint = fs.getMountPoint();
        TRACE(TR_SM, "Got MountPoint string \"%s\"\n", mountPoint.c_str());
        // The text has to move into the SOAP context: mountPoint ends with this lambda, while the
        // response still needs the text after the operation returns. The trace below prints the
        // copy, so it must stay behind this line.
        CopyStringToSoap(soap, MountPoint, mountPoint);
        TRACE(TR_SM, "Returning MountPoint \"%s\"\n", MountPoint);
    });
}

int vhsm__HsmFileSystem_getFsStatistics(struct soap *soap, LONG64 HsmFileSystemObjectId,
                                        struct vhsm__HsmFileSystem_getFsStatisicsResponse &r) {
    const char *routine = "vhsm__HsmFileSystem_getFsStatistics";
    return onFileSystem(soap, routine, 1554, HsmFileSystemObjectId, [&](HsmFileSystem &fs) {
        // The getter's value is needed only during this statement, as its texts are copied into
        // the SOAP context and its numbers into the record.
        fillFsStatistics(soap, fs.getFsStatistics(), r.response);
    });
}

int vhsm__HsmFileSystem_getMfsConfiguration(
    struct soap *soap, LONG64 HsmFileSystemObjectId,
    struct vhsm__HsmFileSystem_getMfsConfigurationResponse &r) {
    const char *routine = "vhsm__HsmFileSystem_getMfsConfiguration";
    return onFileSystem(soap, routine, 1555, HsmFileSystemObjectId, [&](HsmFileSystem &fs) {
        fillMfsConfiguration(soap, fs.getMfsConfiguration(), r.response);
    });
}

// Not a partial update: applyMfsConfiguration overwrites all twelve settings, so a client that
// wants to change one value has to send the other eleven as well, for example as read with
// getMfsConfiguration.
int vhsm__HsmFileSystem_setMfsConfiguration(struct soap *soap, LONG64 HsmFileSystemObjectId,
                                            vhsm__HsmMfsConfiguration new_HsmMfsConfiguration,
                                            int &result) {
    const char *routine = "vhsm__HsmFileSystem_setMfsConfiguration";
    return onFileSystem(soap, routine, 1556, HsmFileSystemObjectId, [&](HsmFileSystem &fs) {
        // Work is done on a local object that reaches the file system only through
        // setMfsConfiguration. If a setter raises halfway, that call is not made.
        HsmMfsConfiguration c = fs.getMfsConfiguration();
        applyMfsConfiguration(new_HsmMfsConfiguration, c);
        fs.setMfsConfiguration(c);
        result = 0;
    });
}

int vhsm__HsmFileSystem_getMfsStatistics(struct soap *soap, LONG64 HsmFileSystemObjectId,
                                         struct vhsm__HsmFileSystem_getMfsStatisticsResponse &r) {
    const char *routine = "vhsm__HsmFileSystem_getMfsStatistics";
    return onFileSystem(soap, routine, 1557, HsmFileSystemObjectId, [&](HsmFileSystem &fs) {
        fillMfsStatistics(fs.getMfsStatistics(), r.response);
    });
}

int vhsm__HsmFileSystem_getFsSpaceUsage(struct soap *soap, LONG64 HsmFileSystemObjectId,
                                        struct vhsm__HsmFileSystem_getFsSpaceUsageResponse &r) {
    const char *routine = "vhsm__HsmFileSystem_getFsSpaceUsage";
    // The code follows the operation, not its place in the file: 1563 stands here between 1557 and
    // 1558. Keep it when moving the function.
    return onFileSystem(soap, routine, 1563, HsmFileSystemObjectId, [&](HsmFileSystem &fs) {
        // Both values are fetched before the record is touched, and under one hold of the factory
        // lock. If either getter raises, the response is still unfilled.
        HsmFsStatistics fsStats = fs.getFsStatistics();
        HsmMfsStatistics mfsStats = fs.getMfsStatistics();
        fillSpaceUsage(fsStats, mfsStats, r.response);
    });
}

int vhsm__HsmFileSystem_addHsm(struct soap *soap, LONG64 HsmFileSystemObjectId, int &result) {
    const char *routine = "vhsm__HsmFileSystem_addHsm";
    return onFileSystem(soap, routine, 1558, HsmFileSystemObjectId, [&](HsmFileSystem &fs) {
        // The library reports failure by exception, so reaching the next line is what makes the
        // result 0.
        fs.addHsm();
        result = 0;
    });
}

// Like addHsm, but with the client's settings: they are laid over the current configuration, as in
// setMfsConfiguration, and then handed over in the addHsm call itself.
int vhsm__HsmFileSystem_addHsm2(struct soap *soap, LONG64 HsmFileSystemObjectId,
                                vhsm__HsmMfsConfiguration new_HsmMfsConfiguration, int &result) {
    const char *routine = "vhsm__HsmFileSystem_addHsm2";
    return onFileSystem(soap, routine, 1559, HsmFileSystemObjectId, [&](HsmFileSystem &fs) {
        HsmMfsConfiguration c = fs.getMfsConfiguration();
        applyMfsConfiguration(new_HsmMfsConfiguration, c);
        fs.addHsm(c);
        result = 0;
    });
}

int vhsm__HsmFileSystem_removeHsm(struct soap *soap, LONG64 HsmFileSystemObjectId, int &result) {
    const char *routine = "vhsm__HsmFileSystem_removeHsm";
    return onFileSystem(soap, routine, 1560, HsmFileSystemObjectId, [&](HsmFileSystem &fs) {
        fs.removeHsm();
        result = 0;
    });
}

int vhsm__HsmFileSystem_reactivateHsm(struct soap *soap, LONG64 HsmFileSystemObjectId,
                                      int &result) {
    const char *routine = "vhsm__HsmFileSystem_reactivateHsm";
    return onFileSystem(soap, routine, 1561, HsmFileSystemObjectId, [&](HsmFileSystem &fs) {
        fs.reactivateHsm();
        result = 0;
    });
}

int vhsm__HsmFileSystem_deactivateHsm(struct soap *soap, LONG64 HsmFileSystemObjectId,
                                      int &result) {
    const char *routine = "vhsm__HsmFileSystem_deactivateHsm";
    return onFileSystem(soap, routine, 1562, HsmFileSystemObjectId, [&](HsmFileSystem &fs) {
        fs.deactivateHsm();
        result = 0;
    });
}

// A result of 0 says that the start call returned without an exception. How the run fares is asked
// for separately, through the state, result and progress operations.
int vhsm__HsmFileSystem_startAutomigration(struct soap *soap, LONG64 HsmFileSystemObjectId,
                                           int &result) {
    const char *routine = "vhsm__HsmFileSystem_startAutomigration";
    return onFileSystem(soap, routine, 1600, HsmFileSystemObjectId, [&](HsmFileSystem &fs) {
        fs.startAutomigration();
        result = 0;
    });
}

int vhsm__HsmFileSystem_getAutomigrationState(struct soap *soap, LONG64 HsmFileSystemObjectId,
                                              bool &result) {
    const char *routine = "vhsm__HsmFileSystem_getAutomigrationState";
    return onFileSystem(soap, routine, 1601, HsmFileSystemObjectId,
                        [&](HsmFileSystem &fs) { result = fs.getAutomigrationState(); });
}

// Here result is the library's own value, passed on unchanged. A failure to obtain it shows as a
// SOAP fault, not as a number in result.
int vhsm__HsmFileSystem_getAutomigrationResult(struct soap *soap, LONG64 HsmFileSystemObjectId,
                                               int &result) {
    const char *routine = "vhsm__HsmFileSystem_getAutomigrationResult";
    return onFileSystem(soap, routine, 1602, HsmFileSystemObjectId,
                        [&](HsmFileSystem &fs) { result = fs.getAutomigrationResult(); });
}

int vhsm__HsmFileSystem_getAutomigrationProgress(
    struct soap *soap, LONG64 HsmFileSystemObjectId,
    struct vhsm__HsmFileSystem_getAutomigrationProgressResponse &r) {
    const char *routine = "vhsm__HsmFileSystem_getAutomigrationProgress";
    return onFileSystem(soap, routine, 1603, HsmFileSystemObjectId, [&](HsmFileSystem &fs) {
        fillAutomigProgress(fs.getAutomigrationProgress(), r.response);
    });
}

// OrphanCheck goes to the library as it came; the request has no other setting for the run.
int vhsm__HsmFileSystem_startReconcile(struct soap *soap, LONG64 HsmFileSystemObjectId,
                                       bool OrphanCheck, int &result) {
    const char *routine = "vhsm__HsmFileSystem_startReconcile";
    return onFileSystem(soap, routine, 1610, HsmFileSystemObjectId, [&](HsmFileSystem &fs) {
        fs.startReconcile(OrphanCheck);
        result = 0;
    });
}

int vhsm__HsmFileSystem_getReconcileState(struct soap *soap, LONG64 HsmFileSystemObjectId,
                                          bool &result) {
    const char *routine = "vhsm__HsmFileSystem_getReconcileState";
    return onFileSystem(soap, routine, 1611, HsmFileSystemObjectId,
                        [&](HsmFileSystem &fs) { result = fs.getReconcileState(); });
}

// As with automigration, the number is the library's, and 0 is not set by this code.
int vhsm__HsmFileSystem_getReconcileResult(struct soap *soap, LONG64 HsmFileSystemObjectId,
                                           int &result) {
    const char *routine = "vhsm__HsmFileSystem_getReconcileResult";
    return onFileSystem(soap, routine, 1612, HsmFileSystemObjectId,
                        [&](HsmFileSystem &fs) { result = fs.getReconcileResult(); });
}

int vhsm__HsmFileSystem_getReconcilationProgress(
    struct soap *soap, LONG64 HsmFileSystemObjectId,
    struct vhsm__HsmFileSystem_getReconcilationProgressResponse &r) {
    const char *routine = "vhsm__HsmFileSystem_getReconcilationProgress";
    return onFileSystem(soap, routine, 1613, HsmFileSystemObjectId, [&](HsmFileSystem &fs) {
        fillReconcileProgress(fs.getReconcilationProgress(), r.response);
    });
}

int vhsm__HsmFileSystem_getScoutProgress(struct soap *soap, LONG64 HsmFileSystemObjectId,
                                         struct vhsm__HsmFileSystem_getScoutProgressResponse &r) {
    const char *routine = "vhsm__HsmFileSystem_getScoutProgress";
    return onFileSystem(soap, routine, 1620, HsmFileSystemObjectId, [&](HsmFileSystem &fs) {
        // Takes the SOAP context, unlike the automigration and reconcile fillers, because this
        // record holds two location texts that must be copied.
        fillScoutProgress(soap, fs.getScoutProgress(), r.response);
    });
}

} // namespace vhsm
