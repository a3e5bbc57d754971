// The one mutex object the space-management threads share: a plain
// (non-recursive) pthread mutex that its users lock and unlock directly.
#pragma once

#include <pthread.h>

class cSyncObjectMutex {
public:
    cSyncObjectMutex();
    virtual ~cSyncObjectMutex();
    cSyncObjectMutex(const cSyncObjectMutex &) = delete;
    cSyncObjectMutex &operator=(const cSyncObjectMutex &) = delete;

    pthread_mutex_t m_mutex;
};
