// The mount point of a file system from a DMAPI handle of one of its files.
#include "hsm/dmapi/dmi_mount_point.h"

#include <cerrno>
#include <cstring>

#include "foundation/guarded_memory.h"
#include "hsm/common/program_identity.h"
#include "hsm/dmapi/dmi_state_file.h"
#include "hsm/dmapi/xdsm_internal.h"
#include "messages/trace.h"

// Asks the DMAPI layer for the name of the file system behind a handle and copies it into the
// caller's fixed buffer. The overload for raw bytes first builds and checks a handle of its own,
// then goes through the overload for a ready handle and frees what it built. Both empty the buffer
// before they can fail and leave errno set for the caller.
static const char trSrcFile[] = __FILE_NAME__;

int hsmGetMfsRoot(uint64_t sid, xdsm_handle_t handle, char *buffer) {
    XdsmEnterExit guard("hsmGetMfsRoot");
    char *name = nullptr;
    buffer[0] = '\0';
    int rc = dmiGetFSName(sid, &handle, &name);
    // Saved at once, because freeing the name and tracing may change errno before it is reported.
    int err = errno;
    if (name != nullptr) {
        // A name longer than 1024 bytes is cut, since strncpy alone would then leave no
        // terminator.
        strncpy(buffer, name, DMI_MOUNT_POINT_SIZE - 1);
        buffer[DMI_MOUNT_POINT_SIZE - 1] = '\0';
        VUD_FREE(name);
    }
    if (rc == 0)
        return 0;
    if (TR_GENERAL || TR_SM)
        TRACE_Fkt(trSrcFile, __LINE__)(TR_GENERAL ? TR_GENERAL : TR_SM, "%s: %s: unable to get root fs:%s\n",
                                       hsmWhoAmI(nullptr), buffer, strerror(err));
    errno = err;
    return -1;
}

int hsmGetMfsRoot(uint64_t sid, const void *handleBytes, size_t length, char *buffer) {
    xdsm_handle_t h;
    handleInit(&h);
    if (handleBytes == nullptr || length == 0 || length > XDSM_HANDLE_TEXT_BYTES ||
        !handleSetWithString(&h, handleBytes, length) || !handleIsValid(&h)) {
        handleFree(&h);
        buffer[0] = '\0';
        if (TR_GENERAL || TR_SM)
            TRACE_Fkt(trSrcFile, __LINE__)(TR_GENERAL ? TR_GENERAL : TR_SM,
                                           "%s: %s: unable to get root fs:%s\n", hsmWhoAmI(nullptr), buffer,
                                           strerror(EINVAL));
        errno = EINVAL;
        return -1;
    }
    int rc = hsmGetMfsRoot(sid, h, buffer);
    int err = errno;
    handleFree(&h);
    errno = err;
    return rc;
}
