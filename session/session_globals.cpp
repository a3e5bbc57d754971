/*
 * Keeps the process's sessions in a fixed array of pointers in which null marks a free slot, so
 * one search serves both for finding room and for finding a session. The array, the count of
 * server sessions and the sessions' reference counts change under sessTableMutex once
 * sessGlobalInit has emptied the table. The session threshold is a plain value read and set
 * without that mutex.
 */
#include "session/session_globals.h"

#include <pthread.h>

#include "platform/threads.h"

namespace {
Sess_o *sessionTable[SESS_TABLE_SIZE];
pthread_mutex_t sessTableMutex = PTHREAD_MUTEX_INITIALIZER;
pthread_mutex_t diSessMutex = PTHREAD_MUTEX_INITIALIZER;
} // namespace

int sessGlobalInit() {
    for (Sess_o *&s : sessionTable)
        s = nullptr;
    return psMutexInit(&sessTableMutex, nullptr, "sessTableMutex");
}
int sessGlobalDestroy() {
    return psMutexDestroy(&sessTableMutex);
}
int diSessGlobalInit() {
    return psMutexInit(&diSessMutex, nullptr, "diSessMutex");
}
int diSessGlobalDestroy() {
    return psMutexDestroy(&diSessMutex);
}

#include "session/session_object.h"

namespace {
int serverSessions = 0;
int sessionThreshold = 5;

// The caller holds sessTableMutex. Pointers are compared but not followed, so a session that has
// left the table can be looked up without touching its memory.
int findSlot(Sess_o *session) {
    for (int i = 0; i < SESS_TABLE_SIZE; i++)
        if (sessionTable[i] == session)
            return i;
    return -1;
}
} // namespace

int sessTableAdd(Sess_o *session, int isServerSession) {
    psMutexLock(&sessTableMutex, 1);
    // Search and store happen under one lock; otherwise two threads could pick the same free slot.
    int slot = findSlot(nullptr);
    if (slot >= 0) {
        sessionTable[slot] = session;
        if (isServerSession)
            serverSessions++;
    }
    psMutexUnlock(&sessTableMutex);
    return slot < 0 ? -1 : 0;
}

int sessTableRemove(Sess_o *session, int isServerSession) {
    psMutexLock(&sessTableMutex, 1);
    int slot = findSlot(session);
    if (slot >= 0) {
        sessionTable[slot] = nullptr;
        // Must be given the same isServerSession as sessTableAdd, or the count drifts.
        if (isServerSession)
            serverSessions--;
    }
    psMutexUnlock(&sessTableMutex);
    return slot < 0 ? -1 : 0;
}

int sessTableShare(Sess_o *session) {
    psMutexLock(&sessTableMutex, 1);
    int slot = findSlot(session);
    if (slot >= 0)
        session->refCount++;
    psMutexUnlock(&sessTableMutex);
    return slot < 0 ? -1 : 0;
}

int sessTableRelease(Sess_o *session) {
    psMutexLock(&sessTableMutex, 1);
    // The count is copied before unlocking, because afterwards another holder may free the
    // session.
    int left = --session->refCount;
    psMutexUnlock(&sessTableMutex);
    return left;
}

int getnumServerSessions() {
    psMutexLock(&sessTableMutex, 1);
    int n = serverSessions;
    psMutexUnlock(&sessTableMutex);
    return n;
}
int getsessionThreshold() {
    return sessionThreshold;
}
void setsessionThreshold(int threshold) {
    sessionThreshold = threshold;
}
