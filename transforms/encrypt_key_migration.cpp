/*
 * Moves the stored encryption key to the current form by asking a temporary key-ring handle in
 * migrate mode for one key. The rewriting is a side effect of that get, which reads the password
 * file only while the process ring is empty, so the call belongs before other code puts keys on
 * the ring.
 */
#include "transforms/encrypt_key_migration.h"

#include <pthread.h>

#include "messages/trace.h"
#include "options/option_object.h"
#include "platform/threads.h"
#include "session/session_object.h"
#include "transforms/key_ring.h"

static const char trSrcFile[] = __FILE_NAME__;

namespace {
// Set after the work; the mutex makes sure that one caller does it.
bool migrated = false;
pthread_mutex_t migrateMutex = PTHREAD_MUTEX_INITIALIZER;
} // namespace

void migrateEncryptKey(Sess_o *session) {
    psMutexLock(&migrateMutex, 1);
    if (migrated) {
        psMutexUnlock(&migrateMutex);
        return;
    }
    int rc = 0;
    clientOptions *o = session != nullptr ? session->options : nullptr;
    // Without a session or options the 0 passed here equals ENCRYPTKEY_PROMPT, and the get below
    // then reads no password file.
    keyRingObject *ring = new_keyRingObject(session, o != nullptr ? o->encryptkey : 0,
                                            o != nullptr ? o->runasservice : 0, &rc);
    if (ring == nullptr) {
        TRACE(TR_ENCRYPT, "migrateEncryptKey: error %d creating key ring object.\n", rc);
        psMutexUnlock(&migrateMutex);
        return;
    }
    ring->migrateMode = 1;
    ring->get(ring);
    delete_keyRingObject(ring);
    migrated = true;
    TRACE(TR_ENCRYPT, "migrateEncryptKey(): session %p: stored key moved to the current form\n",
          static_cast<void *>(session));
    psMutexUnlock(&migrateMutex);
}
