// The operations on system objects (HsmSystem of the space-management API
// library): creating and deleting them, the node's global switch, the
// queries, the file-system look-ups that register file-system objects, and
// the configuration, server connection and policy records.
#include <vector>

#include "agent/brivane_factory.h"
#include "agent/mgmt_messages.h"
#include "agent/object_ops.h"
#include "messages/trace.h"

// Serves the management calls on system objects by running each one as a callable inside
// serveObjectOperation, whose return value becomes the call's own. A client holds only numeric
// ids: the callable turns the id into an object through Factory, asks it, and writes the answer to
// the response parameters. Failures leave the callable as HsmException carrying the routine name
// and a code from 1500 to 1512, one code per operation. Look-ups of file systems go one step
// further and register what they found with Factory, so that the client gets new ids to use in
// later calls.
static const char trSrcFile[] = __FILE_NAME__;

namespace vhsm {

namespace {

// Shared by systemOrFault and the delete operation, so an unknown id reads the same in both.
const char kNotFound[] = "HsmSystem Object not found!";
const char kNoCopy[] = "Unable to create HsmFileSystem Object!";

// Throws instead of returning null, so callers can chain a method straight onto the result. The
// reference points at the object Factory found, not at a copy; use it only within the callable.
// The caller passes its own routine and code, so the fault names the operation and not this
// helper.
HsmSystem &systemOrFault(LONG64 id, const char *routine, int code) {
    HsmSystem *system = Factory.FindHsmSystem(id);
    if (system == nullptr)
        throw HsmException(routine, code, kNotFound);
    return *system;
}

// Registers a copy of every file system of the list and answers the ids.
void registerAll(struct soap *soap, const char *routine, int code,
                 const std::vector<HsmFileSystem> &list, vector_long &ids) {
    // Stays ahead of resize, so that the vector already has its context when it is sized.
    ids.soap = soap;
    // Sized once for the whole list, because the loop fills slots by index: three file systems
    // give slots 0 to 2 and added ends at 3. An empty list gives size 0 and no fault.
    ids.resize(static_cast<int>(list.size()));
    TRACE(TR_SM, "Created vector_long with size %d\n", static_cast<int>(list.size()));
    TRACE(TR_SM, "Copying FileSystems to internal data\n");
    int added = 0;
    for (const HsmFileSystem &fs : list) {
        int64_t id = Factory.AddHsmFileSystem(fs);
        TRACE(TR_SM, "Registered file system %s as %lld\n", fs.getMountPoint().c_str(),
              static_cast<long long>(id));
        // An id of 0 means the registration failed and ends the whole answer. The trace above
        // comes first, so a failed entry shows up there with id 0.
        if (id == 0)
            throw HsmException(routine, code, kNoCopy);
        ids[added++] = id;
    }
    TRACE(TR_SM, "Added %d FileSystems\n", added);
    ids.print();
}

} // namespace

int vhsm__new_HsmSystem(struct soap *soap, LONG64 &HsmSystemObjectId) {
    const char *routine = "vhsm__new_HsmSystem";
    return serveObjectOperation(soap, routine, 1500, [&](cFactoryLockGuard &lock) {
        int64_t id = Factory.new_HsmSystem();
        if (id == 0) {
            // The one operation that touches its guard; the others leave the parameter unnamed and
            // throw with it as it is.
            lock.release();
            throw HsmException(routine, 1500, "Failed to create HsmSystem Object!");
        }
        HsmSystemObjectId = id;
    });
}

int vhsm__delete_HsmSystem(struct soap *soap, LONG64 HsmSystemObjectId, int &result) {
    const char *routine = "vhsm__delete_HsmSystem";
    return serveObjectOperation(soap, routine, 1501, [&](cFactoryLockGuard &) {
        // There is no systemOrFault here: Factory looks the id up itself, and a false answer is
        // reported as an unknown object.
        if (!Factory.delete_HsmSystem(HsmSystemObjectId))
            throw HsmException(routine, 1501, kNotFound);
        // Reached only when nothing was thrown; on a fault result keeps the value it came with.
        result = 0;
    });
}

int vhsm__HsmSystem_globalDeactivate(struct soap *soap, LONG64 HsmSystemObjectId, int &result) {
    const char *routine = "vhsm__HsmSystem_globalDeactivate";
    return serveObjectOperation(soap, routine, 1502, [&](cFactoryLockGuard &) {
        // An unknown id throws before the switch is touched. The 0 below says only that the call
        // came back without an exception.
        systemOrFault(HsmSystemObjectId, routine, 1502).globalDeactivate();
        result = 0;
    });
}

int vhsm__HsmSystem_globalReactivate(struct soap *soap, LONG64 HsmSystemObjectId, int &result) {
    const char *routine = "vhsm__HsmSystem_globalReactivate";
    return serveObjectOperation(soap, routine, 1503, [&](cFactoryLockGuard &) {
        systemOrFault(HsmSystemObjectId, routine, 1503).globalReactivate();
        result = 0;
    });
}

int vhsm__HsmSystem_isGlobalActive(struct soap *soap, LONG64 HsmSystemObjectId, bool &result) {
    const char *routine = "vhsm__HsmSystem_isGlobalActive";
    return serveObjectOperation(soap, routine, 1504, [&](cFactoryLockGuard &) {
        result = systemOrFault(HsmSystemObjectId, routine, 1504).isGlobalActive();
    });
}

int vhsm__HsmSystem_getFileSystem(struct soap *soap, LONG64 HsmSystemObjectId, char *MountPoint,
                                  LONG64 &HsmFileSystemObjectId) {
    const char *routine = "vhsm__HsmSystem_getFileSystem";
    return serveObjectOperation(soap, routine, 1505, [&](cFactoryLockGuard &) {
        // Looked up before the mount point is read, so an unknown system is the fault reported
        // even if the mount point is bad too.
        HsmSystem &system = systemOrFault(HsmSystemObjectId, routine, 1505);
        std::string mountPoint = requestText(MountPoint);
        HsmFileSystem fs = system.getFileSystem(mountPoint);
        // The local fs ends with the callable, so the client is given the id of the registered
        // file system instead. The id is checked before it is traced or stored, so 0 never reaches
        // the response from here.
        int64_t id = Factory.AddHsmFileSystem(fs);
        if (id == 0)
            throw HsmException(routine, 1505, kNoCopy);
        TRACE(TR_SM, "New HsmFileSystem %lld for %s\n", static_cast<long long>(id),
              mountPoint.c_str());
        HsmFileSystemObjectId = id;
    });
}

int vhsm__HsmSystem_getFsVector(struct soap *soap, LONG64 HsmSystemObjectId,
                                struct vhsm__HsmSystem_getFsVectorResponse &r) {
    const char *routine = "vhsm__HsmSystem_getFsVector";
    return serveObjectOperation(soap, routine, 1506, [&](cFactoryLockGuard &) {
        HsmSystem &system = systemOrFault(HsmSystemObjectId, routine, 1506);
        TRACE(TR_SM, "Getting FsVector\n");
        // The list stays alive until registerAll returns, even if it is a temporary. The code 1506
        // goes along so that a failed registration is reported under this operation.
        registerAll(soap, routine, 1506, system.getFsVector(), r.HsmFileSystemIdVector);
    });
}

int vhsm__HsmSystem_getMfsVector(struct soap *soap, LONG64 HsmSystemObjectId,
                                 struct vhsm__HsmSystem_getMfsVectorResponse &r) {
    const char *routine = "vhsm__HsmSystem_getMfsVector";
    return serveObjectOperation(soap, routine, 1507, [&](cFactoryLockGuard &) {
        HsmSystem &system = systemOrFault(HsmSystemObjectId, routine, 1507);
        TRACE(TR_SM, "Getting MfsVector\n");
        registerAll(soap, routine, 1507, system.getMfsVector(), r.HsmFileSystemIdVector);
    });
}

int vhsm__HsmSystem_getConfiguration(struct soap *soap, LONG64 HsmSystemObjectId,
                                     struct vhsm__HsmSystem_getConfigurationResponse &r) {
    const char *routine = "vhsm__HsmSystem_getConfiguration";
    return serveObjectOperation(soap, routine, 1508, [&](cFactoryLockGuard &) {
        // The response is serialised after the callable has ended and c is gone, so nothing that
        // fillConfiguration stores in it may point into c.
        HsmConfiguration c = systemOrFault(HsmSystemObjectId, routine, 1508).getConfiguration();
        fillConfiguration(soap, c, r.response);
    });
}

int vhsm__HsmSystem_hasFileSystemManagable(struct soap *soap, LONG64 HsmSystemObjectId,
                                           bool &result) {
    const char *routine = "vhsm__HsmSystem_hasFileSystemManagable";
    return serveObjectOperation(soap, routine, 1509, [&](cFactoryLockGuard &) {
        // False is an ordinary answer; only an unknown id or an exception from the query makes a
        // fault.
        result = systemOrFault(HsmSystemObjectId, routine, 1509).hasFileSystemManagable();
    });
}

int vhsm__HsmSystem_hasFileSystemManaged(struct soap *soap, LONG64 HsmSystemObjectId,
                                         bool &result) {
    const char *routine = "vhsm__HsmSystem_hasFileSystemManaged";
    return serveObjectOperation(soap, routine, 1510, [&](cFactoryLockGuard &) {
        result = systemOrFault(HsmSystemObjectId, routine, 1510).hasFileSystemManaged();
    });
}

int vhsm__HsmSystem_getZimServerConnection(
    struct soap *soap, LONG64 HsmSystemObjectId,
    struct vhsm__HsmSystem_getZimServerConnectionResponse &r) {
    const char *routine = "vhsm__HsmSystem_getZimServerConnection";
    return serveObjectOperation(soap, routine, 1511, [&](cFactoryLockGuard &) {
        HsmConnection c = systemOrFault(HsmSystemObjectId, routine, 1511).getZimServerConnection();
        // The same lifetime rule as for the configuration record: c does not outlive the callable,
        // the response does.
        fillConnection(soap, c, r.response);
    });
}

int vhsm__HsmSystem_getZimPolicy(struct soap *soap, LONG64 HsmSystemObjectId,
                                 struct vhsm__HsmSystem_getZimPolicyResponse &r) {
    const char *routine = "vhsm__HsmSystem_getZimPolicy";
    return serveObjectOperation(soap, routine, 1512, [&](cFactoryLockGuard &) {
        // The code appears twice in each such operation, for serveObjectOperation and for the
        // look-up; keep the two equal, here 1512, when copying this pattern for a new one.
        HsmZimPolicy p = systemOrFault(HsmSystemObjectId, routine, 1512).getZimPolicy();
        fillPolicy(soap, p, r.response);
    });
}

} // namespace vhsm
