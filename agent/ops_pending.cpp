// Operations of the management interface that are not built yet (the
// distributed-migration ones, served without a session): each answers a
// fault "operation not built" (return code 65535).
#include "agent/brivane_factory.h"
#include "messages/trace.h"

static const char trSrcFile[] = __FILE_NAME__;

static int notBuilt(struct soap *soap, const char *routine, bool withHeader) {
    TRACE(TR_ENTER, "Processing: %s\n", routine);
    try {
        if (withHeader)
            Factory.HandleHeader(soap, HeaderRequest);
        throw HsmException(routine, BRIVANE_RC_NOT_IMPLEMENTED, "operation not built");
    } catch (const HsmException &e) {
        soap << e;
        return SOAP_FAULT;
    }
}

namespace vhsm {

int vhsm__DHSM_IsFileSystemAvailableForMigrate(struct soap *soap, char *, char *, int &) {
    return notBuilt(soap, "vhsm__DHSM_IsFileSystemAvailableForMigrate", false);
}

int vhsm__DHSM_MigrateFile(struct soap *soap, char *, char *, bool, xsd__integer, bool,
                           struct vhsm__DHSM_MigrateFileResponse &) {
    return notBuilt(soap, "vhsm__DHSM_MigrateFile", false);
}

int vhsm__DHSM_GetMigrationStatus(struct soap *soap, int,
                                  struct vhsm__DHSMMigrationStatusResponse &) {
    return notBuilt(soap, "vhsm__DHSM_GetMigrationStatus", false);
}

int vhsm__DHSM_SlaveMigrateFile(struct soap *soap, char *, bool, int, int &) {
    return notBuilt(soap, "vhsm__DHSM_SlaveMigrateFile", false);
}

} // namespace vhsm
