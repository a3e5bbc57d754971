// The DMAPI facade as far as its users need it yet: a handle made from a
// path, file attributes set through DMAPI, the session the process
// remembers, and the listing and query of the node's sessions.
#pragma once

#include <atomic>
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

    // The session the facade remembers (0: none).
    uint64_t getSID() const { return sid_.load(); }
    void setSID(uint64_t sid) { sid_.store(sid); }

    // Every DMAPI session of the node into ids (room for capacity); *count
    // gets how many there are (also on E2BIG, when they do not fit).  1, or 0
    // with errno (EINVAL for a missing array or count).
    virtual int getAllSessions(unsigned capacity, uint64_t *ids, unsigned *count);
    // The information text of session sid into the 256-byte buffer
    // (zero-filled first), *length its length.  1, or 0 with errno (EINVAL
    // for session 0, a session that no longer exists, or a missing buffer).
    virtual int querySession(uint64_t sid, char *buffer, size_t *length);

private:
    std::atomic<uint64_t> sid_{0};
};

// Size of a session's information buffer.
constexpr unsigned XDSM_SESSION_INFO_SIZE = 256;
