// File-state calls of the DMAPI layer used by the restore engine.
#include "hsm/dmapi/dmi_file_state.h"

#include <cerrno>

int dmiSetServerNameAttrib(uint64_t, dm_token_t, const xdsm_handle_t *handle,
                           const char *serverName) {
    if (handle == nullptr || serverName == nullptr) {
        errno = EINVAL;
        return -1;
    }
    errno = ENOSYS;
    return -1;
}

int dmiEntryFileAttributes(uint64_t, dmiFileAttrReq_t *request) {
    if (request == nullptr || request->path == nullptr) {
        errno = EINVAL;
        return -1;
    }
    if (request->operation == DMI_FILE_ATTR_GET) {
        request->recallMode = DMI_FILE_RECALL_NORMAL;
        return 0;
    }
    errno = request->operation == DMI_FILE_ATTR_SET ? ENOSYS : EINVAL;
    return -1;
}
