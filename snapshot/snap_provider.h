// The choice and initialisation of the snapshot plug-in for the provider a
// request names, and the NAS filer credentials of the password store.
#pragma once

#include <cstdint>

#include "snapshot/pi_snapshot.h"

struct Sess_o;

// Snapshot providers as options and requests name them.
enum : uint8_t {
    SNAP_PROVIDER_NONE = 0,
    SNAP_PROVIDER_PRUA = 1,
    SNAP_PROVIDER_VSS = 2,
    SNAP_PROVIDER_LVM = 3,
    SNAP_PROVIDER_JFS = 4,
    SNAP_PROVIDER_NAS = 5,
};

constexpr int SNAP_RC_NO_PROVIDER = 665;

// The NAS hardware-provider record handed to the plug-in's initialisation
// (6672 bytes).
constexpr size_t SNAPNAS_SIZE = 6672;
constexpr size_t SNAPNAS_USER = 2, SNAPNAS_PASSWORD = 258, SNAPNAS_FILER1 = 514,
                 SNAPNAS_FILER2 = 1539, SNAPNAS_FILER3 = 2564, SNAPNAS_WORD1 = 6664,
                 SNAPNAS_WORD2 = 6668;

// What the choice reads of the request and sets in it.
struct snapProviderRequest {
    uint8_t snapshotKind;
    const char *fsName;
    const char *filer;      // the file space's remote server (provider 5)
    int snapFailFatal;      // set when the request must fail
    const char *errMsgId;   // set with it
};

// The filer's user id and password (type 3 of the password store) into the
// two 65-byte buffers: 0; -1 when the store has none (snapFailFatal set);
// 102.
int BaGetFilerUidPwd(const char *filer, snapProviderRequest *request, Sess_o *session,
                     char *userIdOut, char *passwordOut);

// Chooses the plug-in by the request's provider and initialises the driver
// with it once; *pluginProvider the plug-in's provider id.  0; 109; 665 no
// such provider or plug-in; -1 no filer or credentials; or the failed
// step's code.
int BaInitSnapshotProvider(ZolPISnapshot *driver, snapProviderRequest *request,
                           uint32_t *pluginProvider, Sess_o *session);
