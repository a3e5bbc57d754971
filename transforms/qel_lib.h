// QELlib: the process-wide binding to the crypto library (the QEL_ calls of
// emulation/qelcrypto).  The first QELlib made in the process loads the
// library in FIPS approved mode; it stays loaded until the process clean-up
// calls qelGlobalCleanUp.  The objects themselves hold nothing: AES ciphers
// and digests each own one as their handle on the loaded library.
#pragma once

#include <atomic>

#include "emulation/qelcrypto/qelcrypto.h"

class QELlib {
public:
    // Loads the library when it is not loaded; a failure (5801, 5802) is
    // thrown as an int.
    QELlib();
    ~QELlib();
    QELlib(const QELlib &) = delete;
    QELlib &operator=(const QELlib &) = delete;

    // False while the test flag NOAES is set.
    static bool qelIsSupported();
    // The library is linked: marks its entry points available, 0.
    static int psLoadFunctions();
    // Loads the library when it is not loaded: 0, 5801 or 5802.
    static int globalInit();
    // Unloads it (process clean-up).
    static void globalCleanUp();

    // 0 for a successful status, else 5801; a failure, or any status when
    // always is set, is traced and logged (message 1467).
    static int qelMapStatus(QEL_STATUS *status, const char *name, int always);
    // The same for the library's current status, always clear.
    static int qelMapStatus(const char *name);
    // The library's last error for a failed call: traced, logged (message
    // 7544) except for the update and final calls of the cipher data path;
    // 5803 for QEL_EVP_Encrypt..., 5804 for QEL_EVP_Decrypt..., 5805 for
    // QEL_EVP_Digest..., else 5801.
    static int mapOSSLError(const char *name);

    // The library context; null while the library is not loaded.
    static QEL_CTX *context() { return ctxP.load(); }

private:
    // The load itself, under the load mutex.
    static int loadLocked();

    static std::atomic<QEL_CTX *> ctxP;
    static std::atomic<bool> funcLoaded;
};

// A QELlib in the guarded allocator's memory: null with *rc 102 without
// memory, or with the load failure (5801, 5802) in *rc.
QELlib *newQELlib(int *rc);
// Null is allowed.
void deleteQELlib(QELlib *lib);

int qelGlobalInit();
void qelGlobalCleanUp();
