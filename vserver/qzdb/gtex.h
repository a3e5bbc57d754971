// gtex: a lock known by name to every process of the machine and owned by
// the process, not by a thread.  The first Lock takes the underlying lock,
// later Locks only count, and the lock is given up when as many Unlocks as
// Locks have been made, on whichever threads.  Within one process the
// locks of one name are one object, shared through a factory.
//
// The underlying lock is an exclusive flock(2) on a file of the lock
// directory named after the lock: the kernel drops it when the holding
// process ends, however it ends, and any other program (flock(1) for one)
// can take or test it by the same path.
#pragma once

#include <cstddef>
#include <cstdint>
#include <pthread.h>

constexpr unsigned GTEX_NAME_LEN = 164;

class gtex {
public:
    // 0, 109 for a missing output, 102 no memory, or a creation error.
    static int CreateGtex(const char *name, gtex **out);
    // Drops one reference; the last one releases a held lock and deletes
    // the object.  -1 for a missing lock.
    static int DestroyGtex(gtex *lock);

    // 0 when the process holds the lock; 109 for a wait of 1 second or
    // less; 964 when another process held it for the whole wait.
    int Lock(uint16_t waitSeconds);
    // Releases one Lock; always 0 (failures are logged).
    int Unlock();

    const char *getName() const { return name; }
    int getLockCount();
    int getRefCount();

    // The directory of the lock files (made 0700 when missing).  The
    // default is /run/lock/vud-gtex for root, else /tmp/vud-gtex-<uid>.
    static void setDirectory(const char *directory);
    // The path of the file that carries the lock of that name.
    static char *filePath(const char *name, char *buffer, size_t size);

private:
    gtex();
    ~gtex();
    int Init(const char *name);
    int takeNamed(uint16_t waitSeconds);
    void releaseNamed();

    int refCount;
    pthread_mutex_t outer;
    bool outerCreated;
    char name[GTEX_NAME_LEN + 1];
    int fd; // the lock file while the lock is held
    int lockCount;
    gtex *next; // the factory list
};

int gtexInit(gtex **out, const char *name);
int gtexLock(gtex *lock, uint16_t waitSeconds);
int gtexUnlock(gtex *lock);
int gtexDestroy(gtex *lock);
