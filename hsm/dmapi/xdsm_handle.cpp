// Handles from paths and file attributes through DMAPI.
#include "hsm/dmapi/xdsm_handle.h"

#include <cerrno>
#include <cstring>

void handleInit(xdsm_handle_t *handle) {
    if (handle == nullptr)
        return;
    handle->hanp = nullptr;
    handle->hlen = 0;
}

int handleSetWithPath(xdsm_handle_t *handle, const char *path) {
    if (handle == nullptr || path == nullptr) {
        errno = EINVAL;
        return 0;
    }
    handle->hanp = nullptr;
    handle->hlen = 0;
    return dm_path_to_handle(const_cast<char *>(path), &handle->hanp, &handle->hlen) == 0 ? 1 : 0;
}

void handleFree(xdsm_handle_t *handle) {
    if (handle == nullptr || handle->hanp == nullptr)
        return;
    dm_handle_free(handle->hanp, handle->hlen);
    handle->hanp = nullptr;
    handle->hlen = 0;
}

XDSMAPI *XDSMAPI::getXDSMAPI() {
    static XDSMAPI facade;
    return &facade;
}

int XDSMAPI::setFileAttr(uint64_t sid, const xdsm_handle_t &handle, dm_token_t token, unsigned mask,
                         dm_fileattr_t *attr) {
    return dm_set_fileattr(sid, handle.hanp, handle.hlen, token, mask, attr) == 0 ? 1 : 0;
}

int XDSMAPI::getAllSessions(unsigned capacity, uint64_t *ids, unsigned *count) {
    if (count == nullptr || (ids == nullptr && capacity != 0)) {
        errno = EINVAL;
        return 0;
    }
    return dm_getall_sessions(capacity, ids, count) == 0 ? 1 : 0;
}

int XDSMAPI::querySession(uint64_t sid, char *buffer, size_t *length) {
    if (sid == DM_NO_SESSION || buffer == nullptr || length == nullptr) {
        errno = EINVAL;
        return 0;
    }
    memset(buffer, 0, XDSM_SESSION_INFO_SIZE);
    *length = 0;
    return dm_query_session(sid, XDSM_SESSION_INFO_SIZE, buffer, length) == 0 ? 1 : 0;
}
