// PfrLib: the process-wide holder of the partial-file-recall library, which
// the system loads at run time instead of linking it.  Only the root daemon
// and the recall command load it; every other program leaves it unloaded.
#pragma once

#include <cstdint>

// The library's one entry point: recall length bytes of the file at path
// from offset; mode 1 for the root daemon, 0 for the recall command.  -1 on
// failure.
typedef int32_t (*pfrSendPartialFn)(const char *path, int64_t offset, uint64_t length,
                                    int32_t mode);

// Where the library lives.  In a privileged program (root, or running set-id)
// it is opened from this path only, and only when the file and every
// directory above it belong to root and nobody else may write them; other
// programs fall back to the library search path.
#define PFR_LIBRARY_PATH "/opt/velmar/zim/client/hsm/bin/libQuendor.so"
#define PFR_LIBRARY_NAME "libQuendor.so"
#define PFR_ENTRY_POINT "HsmSendPartialR"

class PfrLib {
public:
    // The entry point, null while the library or the symbol is missing.
    pfrSendPartialFn HsmSendPartialR;
    // The handle of the loaded library, or null.
    void *libHandle;

    // The single instance, null until first use.
    static PfrLib *pInstance;

    // Sets both members to null and loads the library (loadPfrPlugin).
    PfrLib();
    // Does nothing: the library stays loaded.
    ~PfrLib();

    // Loads the library and resolves the entry point, in the root daemon and
    // the recall command only, and only while the entry point is not set.  A
    // library without the entry point is closed again.  No result: a missing
    // library leaves the entry point null.
    void loadPfrPlugin();

    // Closes the library when a handle is held: the close result; 0 when
    // none is held.
    int unloadPfrPlugin();

    // Destroys the instance when there is one (without unloading) and
    // clears pInstance.
    static void die();

    // The instance, made on first use.  Not locked: a multi-threaded user
    // makes it before it starts threads.
    static PfrLib *instance() {
        if (pInstance == nullptr)
            pInstance = new PfrLib();
        return pInstance;
    }
};

// Whether a privileged program may load the library at path: it and every
// directory above it (after symbolic links are resolved) belong to root and
// no one else may write them; a directory open to all with the sticky bit
// (such as /tmp) counts as closed.  The resolved path into resolved (PATH_MAX
// bytes) when true.
bool pfrLibraryPathIsSafe(const char *path, char *resolved);

// Test hook (set only from testing/): the library path used in place of
// PFR_LIBRARY_PATH, null for the fixed one.  The ownership checks still hold.
void pfrSetLibraryPathForTesting(const char *path);
