// The shared mutex object.
#include "hsm/common/sync_object.h"

cSyncObjectMutex::cSyncObjectMutex() { pthread_mutex_init(&m_mutex, nullptr); }

cSyncObjectMutex::~cSyncObjectMutex() { pthread_mutex_destroy(&m_mutex); }
