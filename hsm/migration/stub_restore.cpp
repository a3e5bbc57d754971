// Stub restore and the recall progress callback.
#include "hsm/migration/stub_restore.h"

#include <cstring>

#include "fileio/file_attrib.h"
#include "fileio/net_attrib.h"
#include "hsm/common/hsm_file_wrappers.h"
#include "hsm/dmapi/dmi_file.h"
#include "messages/trace.h"
#include "options/global_options.h"

static const char trSrcFile[] = __FILE_NAME__;

namespace {

constexpr size_t kMaxStubPath = 1279;

// The process's DMAPI session, opened when there is none.
bool haveSession() {
    uint64_t sid = dmiGetSid();
    if (sid == 0 || sid == ~0ull) {
        if (vudCreateSession(nullptr, 0, 0) != 0)
            return false;
        sid = dmiGetSid();
    }
    return sid != 0 && sid != ~0ull;
}

} // namespace

int moStubRestPossible(const char *fsName) {
    if (!haveSession()) {
        TRACE(TR_SM, "moStubRest(): no DMAPI session: no stub is made on %s\n",
              fsName != nullptr ? fsName : "");
        return RC_STUB_REST_UNAVAILABLE;
    }
    // The stub of a migrated object is a file whose migration record names
    // the object; the DMAPI layer's file state keeps no such records yet.
    TRACE(TR_SM, "moStubRest(): %s keeps no migration records: no stub is made\n",
          fsName != nullptr ? fsName : "");
    return RC_STUB_REST_UNAVAILABLE;
}

int moStubRest(Sess_o *, uint32_t fsId, const char *fsName, const char *path, Attrib *attrib,
               const s_midExtObjId *extObjId, int quiet) {
    if (optionsP == nullptr) {
        TRACE(TR_SM, "moStubRest(): optP is NULL!\n");
        return 109;
    }
    if (fsName == nullptr || path == nullptr || attrib == nullptr || extObjId == nullptr) {
        TRACE(TR_SM,
              "moStubRest(): fsAccess(%p), alias(%p), attrP(%p), extObjIdP(%p): one or more "
              "invalid argument(s)!\n",
              static_cast<const void *>(fsName), static_cast<const void *>(path),
              static_cast<const void *>(attrib), static_cast<const void *>(extObjId));
        return 109;
    }
    if (fioObjType(attrib) != ATTRIB_KIND_FILE || fioIsSymlinkAttrib(attrib))
        return 0;
    if (strlen(fsName) + strlen(path) > kMaxStubPath) {
        TRACE(TR_SM, "moStubRest(): fsAccess(%s), alias(%s): resulting file path too long!\n",
              fsName, path);
        return 128;
    }
    if (!haveSession()) {
        // Nothing is made a stub; the caller restores the data.
        TRACE(TR_SM, "moStubRest(): no DMAPI session: no stub is made\n");
        return RC_STUB_REST_UNAVAILABLE;
    }
    TRACE(TR_SM,
          "moStubRest(): fsAccess(%s), alias(%s), fsID(%u), fileSize(%llu), type(%x), "
          "adu_ino(%u), quiet(%d).\n",
          fsName, path, fsId, (unsigned long long)attrib->objSize, attrib->attrFlags,
          attrib->dep.inode, quiet);
    return moStubRestPossible(fsName);
}

int RecallNotifyFunc(int, rCallBackData *, void *, int, uint64_t, double, int) {
    return RC_CB_CONTINUE;
}
