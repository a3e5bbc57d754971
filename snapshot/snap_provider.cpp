/*
 * Turns the provider a request names into an initialised snapshot plug-in. BaInitSnapshotProvider
 * finds the row for snapshotKind in kProviders, queries the driver with the row's values as
 * criteria and initialises it with the first plug-in found. For a NAS file space it first builds a
 * record of the filer name and the credentials that BaGetFilerUidPwd fetches from the password
 * store, and the release lambda wipes and frees that record. A failure that must stop the backup
 * is handed back in the request's snapFailFatal and errMsgId.
 */
#include "snapshot/snap_provider.h"

#include <cctype>
#include <cstring>

#include "foundation/guarded_memory.h"
#include "messages/messages.h"
#include "messages/trace.h"
#include "session/password_access.h"
#include "session/password_file.h"
#include "taskstatus/plugin_records.h"

static const char trSrcFile[] = __FILE_NAME__;

namespace {

void logInternal(const char *reason, int code, int line) {
    char *text = nullptr;
    nlMessage(&text, 5250, "BaInitSnapshotProvider()", reason, code, trSrcFile, line);
    if (text != nullptr) {
        LogMsg(text);
        VUD_FREE(text);
    }
}

void show(unsigned number, const char *a = "", const char *b = "", const char *c = "") {
    char *text = nullptr;
    nlMessage(&text, number, a, b, c);
    if (text != nullptr) {
        LogMsg(text);
        VUD_FREE(text);
    }
}

struct ProviderRow {
    uint8_t requested;
    uint32_t pluginProvider, stackPos, funcMap;
};
// Plug-ins number the providers differently from requests: NAS is 5 in a request and 4 here, while
// JFS is 4 in a request and 6 here. SNAP_PROVIDER_LVM has no row and so ends in
// SNAP_RC_NO_PROVIDER.
const ProviderRow kProviders[] = {
    {SNAP_PROVIDER_PRUA, 1, 2, 8},
    {SNAP_PROVIDER_VSS, 3, 2, 0x2008},
    {SNAP_PROVIDER_JFS, 6, 1, 1},
    {SNAP_PROVIDER_NAS, 4, 3, 1},
};

} // namespace

int BaGetFilerUidPwd(const char *filer, snapProviderRequest *request, Sess_o *session,
                     char *userIdOut, char *passwordOut) {
    if (filer == nullptr || request == nullptr || userIdOut == nullptr || passwordOut == nullptr)
        return 109;
    char password[65] = {};
    // The store is searched by the upper-case filer name, cut to 64 characters so that the zeroed
    // buffer keeps its terminator.
    char key[65] = {};
    size_t n = strlen(filer);
    if (n >= sizeof key)
        n = sizeof key - 1;
    for (size_t i = 0; i < n; ++i)
        key[i] = static_cast<char>(toupper(static_cast<unsigned char>(filer[i])));
    int rc = session != nullptr ? pswdFGetOtherPswd(session, key, userIdOut, password, PSWD_TYPE_NAS)
                                : 109;
    // An empty user id or password counts as not found, even when the lookup itself returned 0.
    if (rc == 0 && userIdOut[0] != '\0' && password[0] != '\0') {
        // All 65 bytes are copied, so passwordOut needs that much room however short the password
        // is.
        memcpy(passwordOut, password, sizeof password);
        piRecWipe(password, sizeof password);
        return 0;
    }
    piRecWipe(password, sizeof password);
    show(2837, filer);
    request->snapFailFatal = 1;
    request->errMsgId = "SnapDiff_No_Password_Found";
    return -1;
}

int BaInitSnapshotProvider(ZolPISnapshot *driver, snapProviderRequest *request,
                           uint32_t *pluginProvider, Sess_o *session) {
    if (driver == nullptr || request == nullptr || pluginProvider == nullptr)
        return 109;
    *pluginProvider = 0;
    const ProviderRow *row = nullptr;
    for (const ProviderRow &r : kProviders)
        if (r.requested == request->snapshotKind)
            row = &r;
    if (row == nullptr)
        return SNAP_RC_NO_PROVIDER;
    *pluginProvider = row->pluginProvider;

    // The NAS record: the filer and its credentials, wiped and freed once
    // the plug-in's initialisation has read it.
    uint8_t *nas = nullptr;
    char userId[65] = {};
    // Exits after the allocation pass through here, so that the password does not stay behind in
    // freed memory. For the other providers nas is null and only rc is passed on.
    auto release = [&](int rc) {
        if (nas != nullptr) {
            piRecWipe(nas, SNAPNAS_SIZE);
            VUD_FREE(nas);
        }
        return rc;
    };
    if (request->snapshotKind == SNAP_PROVIDER_NAS) {
        if (request->fsName == nullptr) {
            logInternal("clientCorrTabP->ctFindItem() failed", -1, __LINE__);
            return -1;
        }
        if (request->filer == nullptr || request->filer[0] == '\0') {
            logInternal("clientCorrTable->ctGetRemoteServer() failed", -1, __LINE__);
            return -1;
        }
        // Each filer field of the record takes 1024 characters and a terminator.
        if (strlen(request->filer) >= 1025) {
            logInternal("filer name too long", 109, __LINE__);
            return 109;
        }
        nas = static_cast<uint8_t *>(VUD_CALLOC(1, SNAPNAS_SIZE));
        if (nas == nullptr)
            return 102;
        piRecPut16(nas, 0, 8);
        for (size_t at : {SNAPNAS_FILER1, SNAPNAS_FILER2, SNAPNAS_FILER3})
            piRecPutText(nas, at, 1025, request->filer);
        char password[65] = {};
        int rc = BaGetFilerUidPwd(request->filer, request, session, userId, password);
        if (rc != 0)
            return release(rc);
        piRecPutText(nas, SNAPNAS_USER, 256, userId);
        piRecPutText(nas, SNAPNAS_PASSWORD, 256, password);
        piRecWipe(password, sizeof password);
        piRecPut32(nas, SNAPNAS_WORD1, 30);
        piRecPut32(nas, SNAPNAS_WORD2, 50);
    }
    // An initialised driver keeps its plug-in. The test follows the NAS part, so a later request
    // still fails when its filer or password is missing.
    if (driver->isInit())
        return release(0);

    snapPluginCriteria criteria{1, 0, row->stackPos, row->pluginProvider, row->funcMap, 0};
    JyxcgLinkedList found(ZolPISnapshot::cleanUpPluginInfo);
    int rc = driver->queryForPIType(PI_TYPE_SNAPSHOT, &criteria, &found);
    if (rc != 0) {
        logInternal("Query for PI Type failed.", rc, __LINE__);
        return release(rc);
    }
    if (found.GetNumItems() == 0)
        return release(SNAP_RC_NO_PROVIDER);
    uint8_t initOut[SNAPINIT_OUT_SIZE] = {};
    rc = driver->setPIType(static_cast<pluginInfo *>(found.GetData(found.GetItemAt(0))), initOut,
                           nas);
    if (rc != 0) {
        // These two codes are reported as a refused logon and stop the request; for other codes
        // baHandleSnapshotPreProcess goes on without a snapshot.
        if (rc == 679 || rc == 680) {
            request->snapFailFatal = 1;
            show(2839, "Authorization failed", request->filer != nullptr ? request->filer : "",
                 userId);
        } else if (rc == 4004) {
            show(1772);
        }
        return release(rc);
    }
    // Brings the snapshot-set bit 0x2000 down to 0 or 1: VSS has 0x2008, which gives 1, and the
    // other rows give 0.
    driver->useSnapshotSet = row->funcMap >> 13;
    release(0);
    // Cleared so that another call of release could not free the record twice.
    nas = nullptr;
    if (session != nullptr) {
        rc = driver->prepareCallBack(session, 0, request->fsName);
        if (rc != 0) {
            logInternal("prepareCallBack failed.", rc, __LINE__);
            return rc;
        }
    }
    return 0;
}
