// The DMAPI facade as far as the file-I/O layer uses it: a handle made from
// a path, and file attributes set through DMAPI.
#pragma once

#include <cstddef>
#include <cstdint>

#include "emulation/dmapi/dmapi.h"

struct xdsm_handle_t {
    void *hanp;
    size_t hlen;
};

// An empty handle (no storage).
void handleInit(xdsm_handle_t *handle);
// 1 with the handle of path in *handle, 0 when it cannot be made (errno set).
int handleSetWithPath(xdsm_handle_t *handle, const char *path);
void handleFree(xdsm_handle_t *handle);

class XDSMAPI {
public:
    static XDSMAPI *getXDSMAPI();
    virtual ~XDSMAPI() = default;
    // dm_set_fileattr with the mask: 1 on success, 0 with errno set.
    virtual int setFileAttr(uint64_t sid, const xdsm_handle_t &handle, dm_token_t token,
                            unsigned mask, dm_fileattr_t *attr);
};
