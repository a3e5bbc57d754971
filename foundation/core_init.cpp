/*
 * Brings the runtime base up in two stages and takes it down in one. dsCoreInit sets up memory,
 * pools, the gRC object and the message object; dsMiscInit then creates the mutexes and global
 * objects, and isCoreInitialized records that it has run. dsCoreCleanUp reads that flag to decide
 * how much to undo.
 */
#include "foundation/core_init.h"

#include "fileio/fileio_globals.h"
#include "foundation/fs_statistics.h"
#include "foundation/global_rc.h"
#include "foundation/guarded_memory.h"
#include "foundation/memory_pools.h"
#include "foundation/version_table.h"
#include "platform/threads.h"
#include "session/comm_global.h"
#include "session/password_globals.h"
#include "session/session_globals.h"
#include "transforms/delta_globals.h"
#include "transforms/key_ring.h"
#include "transforms/qel_lib.h"

uint32_t isCoreInitialized = 0;
GlobalRC *gRC = nullptr;

int dsCoreInit(nlsOutFunc *outputFuncs, int flag) {
    vudInitMemStatics();
    mpPoolInit();
    gRC = GlobalRC::Instance();
    if (newNlsGlobalObject(outputFuncs, flag) == nullptr)
        return 102;
    return 0;
}

int dsMiscInit() {
    // A repeated call does nothing. The flag is tested and set without a lock, so first calls must
    // not overlap.
    if (isCoreInitialized)
        return 0;
    commInitGlobalFuncTable();
    commMutexInit();
    fioMutexInit();
    pswdFMutexInit();
    pswdOpMutexInit();
    remoteFilesMutexInit();
    dcInitGlobalDeltaCompObj();
    keyInitGlobalKeyRing();
    vrlmVerify();
    sessGlobalInit();
    diSessGlobalInit();
    statsGlobalInit();
    isCoreInitialized = 1;
    return 0;
}

void dsCoreCleanUp() {
    commGlobalTerminate();
    if (isCoreInitialized) {
        commMutexDestroy();
        fioMutexDestroy();
        pswdFMutexDestroy();
        pswdOpMutexDestroy();
        remoteFilesMutexDestroy();
        dcDestroyGlobalDeltaCompObj();
        keyDestroyGlobalKeyRing();
        qelGlobalCleanUp();
        sessGlobalDestroy();
        diSessGlobalDestroy();
        statsGlobalDestroy();
        destroyNlsGlobalObject();
        delete gRC;
    }
    // Cleared on both paths, so no pointer to the deleted object remains.
    gRC = nullptr;
    mpDestroyAll();
    vudFreeMemoryList();
    pkDestroyAllMutex();
    // Lets a later dsMiscInit run its full set-up again.
    isCoreInitialized = 0;
}
