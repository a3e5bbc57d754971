// Operations of the management interface that are not built yet: each
// answers a fault "operation not built" (return code 65535) after the
// header service, so that the session and login rules hold for them too.
// The distributed-migration operations are served without a session.
#include "agent/brivane_factory.h"
#include "messages/trace.h"

// Answers management operations with a fault instead of doing their work. Every operation passes
// its own name to notBuilt, which runs the header service, raises the exception and writes it to
// the SOAP context. Object ids, texts and records in the request are not looked at, and no output
// parameter is set. The factory lock is not taken here, as no object is used.
static const char trSrcFile[] = __FILE_NAME__;

// Ends in SOAP_FAULT on either path through the handler. routine goes into the trace and the
// fault, and nothing checks it against the calling function, so a copied stub needs its string
// changed as well.
static int notBuilt(struct soap *soap, const char *routine, bool withHeader) {
    TRACE(TR_ENTER, "Processing: %s\n", routine);
    try {
        // Comes before the throw on purpose: if the header service raises an HsmException of its
        // own, the client gets that fault and not the "not built" one.
        if (withHeader)
            Factory.HandleHeader(soap, HeaderRequest);
        throw HsmException(routine, BRIVANE_RC_NOT_IMPLEMENTED, "operation not built");
    } catch (const HsmException &e) {
        // Both faults pass through this one handler, so they reach the client in the same form.
        soap << e;
        return SOAP_FAULT;
    }
}

namespace vhsm {

// The parameters stay unnamed because they are not used, but their types must match the
// declaration, or this would define a different overload.
int vhsm__new_HsmSystem(struct soap *soap, LONG64 &) {
    return notBuilt(soap, "vhsm__new_HsmSystem", true);
}

// The id is not checked, so a valid and an unknown one get the same answer.
int vhsm__delete_HsmSystem(struct soap *soap, LONG64, int &) {
    return notBuilt(soap, "vhsm__delete_HsmSystem", true);
}

int vhsm__HsmSystem_globalDeactivate(struct soap *soap, LONG64, int &) {
    return notBuilt(soap, "vhsm__HsmSystem_globalDeactivate", true);
}

int vhsm__HsmSystem_globalReactivate(struct soap *soap, LONG64, int &) {
    return notBuilt(soap, "vhsm__HsmSystem_globalReactivate", true);
}

// The client sees a fault, not the answer false; the bool is left as the caller had it.
int vhsm__HsmSystem_isGlobalActive(struct soap *soap, LONG64, bool &) {
    return notBuilt(soap, "vhsm__HsmSystem_isGlobalActive", true);
}

// The text parameter is not read, so a null pointer makes no difference here.
int vhsm__HsmSystem_getFileSystem(struct soap *soap, LONG64, char *, LONG64 &) {
    return notBuilt(soap, "vhsm__HsmSystem_getFileSystem", true);
}

// The response record is left untouched. The SOAP_FAULT return is what tells the caller not to use
// it.
int vhsm__HsmSystem_getFsVector(struct soap *soap, LONG64,
                                struct vhsm__HsmSystem_getFsVectorResponse &) {
    return notBuilt(soap, "vhsm__HsmSystem_getFsVector", true);
}

int vhsm__HsmSystem_getMfsVector(struct soap *soap, LONG64,
                                 struct vhsm__HsmSystem_getMfsVectorResponse &) {
    return notBuilt(soap, "vhsm__HsmSystem_getMfsVector", true);
}

int vhsm__HsmSystem_getConfiguration(struct soap *soap, LONG64,
                                     struct vhsm__HsmSystem_getConfigurationResponse &) {
    return notBuilt(soap, "vhsm__HsmSystem_getConfiguration", true);
}

int vhsm__HsmSystem_hasFileSystemManagable(struct soap *soap, LONG64, bool &) {
    return notBuilt(soap, "vhsm__HsmSystem_hasFileSystemManagable", true);
}

int vhsm__HsmSystem_hasFileSystemManaged(struct soap *soap, LONG64, bool &) {
    return notBuilt(soap, "vhsm__HsmSystem_hasFileSystemManaged", true);
}

int vhsm__HsmSystem_getZimServerConnection(
    struct soap *soap, LONG64, struct vhsm__HsmSystem_getZimServerConnectionResponse &) {
    return notBuilt(soap, "vhsm__HsmSystem_getZimServerConnection", true);
}

int vhsm__HsmSystem_getZimPolicy(struct soap *soap, LONG64,
                                 struct vhsm__HsmSystem_getZimPolicyResponse &) {
    return notBuilt(soap, "vhsm__HsmSystem_getZimPolicy", true);
}

// From here on the names and parameter lists are those defined in agent/filesystem_ops.cpp. C++
// allows one definition of such a function in a program, so a program links either these or those.
int vhsm__new_HsmFileSystem(struct soap *soap, LONG64 &) {
    return notBuilt(soap, "vhsm__new_HsmFileSystem", true);
}

int vhsm__new_HsmFileSystem2(struct soap *soap, LONG64, char *, LONG64 &) {
    return notBuilt(soap, "vhsm__new_HsmFileSystem2", true);
}

int vhsm__delete_HsmFileSystem(struct soap *soap, LONG64, int &) {
    return notBuilt(soap, "vhsm__delete_HsmFileSystem", true);
}

int vhsm__HsmFileSystem_getMountPoint(struct soap *soap, LONG64, char *&) {
    return notBuilt(soap, "vhsm__HsmFileSystem_getMountPoint", true);
}

// The response type is spelled getFsStatisicsResponse, unlike the operation.
// agent/filesystem_ops.cpp uses the same spelling, so a renaming has to cover both.
int vhsm__HsmFileSystem_getFsStatistics(struct soap *soap, LONG64,
                                        struct vhsm__HsmFileSystem_getFsStatisicsResponse &) {
    return notBuilt(soap, "vhsm__HsmFileSystem_getFsStatistics", true);
}

int vhsm__HsmFileSystem_getMfsConfiguration(
    struct soap *soap, LONG64, struct vhsm__HsmFileSystem_getMfsConfigurationResponse &) {
    return notBuilt(soap, "vhsm__HsmFileSystem_getMfsConfiguration", true);
}

// The configuration arrives by value and is dropped unread; no setting of the file system changes.
int vhsm__HsmFileSystem_setMfsConfiguration(struct soap *soap, LONG64, vhsm__HsmMfsConfiguration,
                                            int &) {
    return notBuilt(soap, "vhsm__HsmFileSystem_setMfsConfiguration", true);
}

int vhsm__HsmFileSystem_getMfsStatistics(struct soap *soap, LONG64,
                                         struct vhsm__HsmFileSystem_getMfsStatisticsResponse &) {
    return notBuilt(soap, "vhsm__HsmFileSystem_getMfsStatistics", true);
}

int vhsm__HsmFileSystem_getFsSpaceUsage(struct soap *soap, LONG64,
                                        struct vhsm__HsmFileSystem_getFsSpaceUsageResponse &) {
    return notBuilt(soap, "vhsm__HsmFileSystem_getFsSpaceUsage", true);
}

int vhsm__HsmFileSystem_addHsm(struct soap *soap, LONG64, int &) {
    return notBuilt(soap, "vhsm__HsmFileSystem_addHsm", true);
}

int vhsm__HsmFileSystem_addHsm2(struct soap *soap, LONG64, vhsm__HsmMfsConfiguration, int &) {
    return notBuilt(soap, "vhsm__HsmFileSystem_addHsm2", true);
}

int vhsm__HsmFileSystem_removeHsm(struct soap *soap, LONG64, int &) {
    return notBuilt(soap, "vhsm__HsmFileSystem_removeHsm", true);
}

int vhsm__HsmFileSystem_reactivateHsm(struct soap *soap, LONG64, int &) {
    return notBuilt(soap, "vhsm__HsmFileSystem_reactivateHsm", true);
}

int vhsm__HsmFileSystem_deactivateHsm(struct soap *soap, LONG64, int &) {
    return notBuilt(soap, "vhsm__HsmFileSystem_deactivateHsm", true);
}

// No run is started. The state, result and progress operations below answer with the same kind of
// fault, so a client cannot mistake this for a run that has ended.
int vhsm__HsmFileSystem_startAutomigration(struct soap *soap, LONG64, int &) {
    return notBuilt(soap, "vhsm__HsmFileSystem_startAutomigration", true);
}

int vhsm__HsmFileSystem_getAutomigrationState(struct soap *soap, LONG64, bool &) {
    return notBuilt(soap, "vhsm__HsmFileSystem_getAutomigrationState", true);
}

int vhsm__HsmFileSystem_getAutomigrationResult(struct soap *soap, LONG64, int &) {
    return notBuilt(soap, "vhsm__HsmFileSystem_getAutomigrationResult", true);
}

int vhsm__HsmFileSystem_getAutomigrationProgress(
    struct soap *soap, LONG64, struct vhsm__HsmFileSystem_getAutomigrationProgressResponse &) {
    return notBuilt(soap, "vhsm__HsmFileSystem_getAutomigrationProgress", true);
}

// The unnamed bool is the orphan-check switch of the request, which has no effect here.
int vhsm__HsmFileSystem_startReconcile(struct soap *soap, LONG64, bool, int &) {
    return notBuilt(soap, "vhsm__HsmFileSystem_startReconcile", true);
}

int vhsm__HsmFileSystem_getReconcileState(struct soap *soap, LONG64, bool &) {
    return notBuilt(soap, "vhsm__HsmFileSystem_getReconcileState", true);
}

int vhsm__HsmFileSystem_getReconcileResult(struct soap *soap, LONG64, int &) {
    return notBuilt(soap, "vhsm__HsmFileSystem_getReconcileResult", true);
}

int vhsm__HsmFileSystem_getReconcilationProgress(
    struct soap *soap, LONG64, struct vhsm__HsmFileSystem_getReconcilationProgressResponse &) {
    return notBuilt(soap, "vhsm__HsmFileSystem_getReconcilationProgress", true);
}

// Like the other progress operations, it gives a fault rather than a record of zeros, which a
// client could take for a run that has just begun.
int vhsm__HsmFileSystem_getScoutProgress(struct soap *soap, LONG64,
                                         struct vhsm__HsmFileSystem_getScoutProgressResponse &) {
    return notBuilt(soap, "vhsm__HsmFileSystem_getScoutProgress", true);
}

} // namespace vhsm
