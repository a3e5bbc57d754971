// Events from real file accesses: one fanotify pre-content group over the
// managed file systems, marked with FAN_MARK_FILESYSTEM.
#ifndef EMULATION_DMAPI_KERNEL_EVENTS_H
#define EMULATION_DMAPI_KERNEL_EVENTS_H

#include <deque>
#include <pthread.h>
#include <string>
#include <vector>

namespace dmemu {

class KernelEvents {
public:
    // Makes the group; -1/errno when the kernel has no pre-content events.
    int init();
    // Marks the file system mounted at path.  -1/errno.
    int mark(const std::string &path);
    // Ignore marks of resident files: added on the event's descriptor, taken
    // off by any descriptor of the file, all taken off at once.
    void ignore(int fd);
    void unignore(int fd);
    void flushIgnores();
    // Reads and answers events until stop(); run in a thread of its own.
    void run();
    // From now on every access that needs an event is denied with EIO.
    void stopping();
    void close();
    bool active() const { return fd_ >= 0; }

private:
    // The reader answers the broker's own accesses at once and hands the
    // rest to the worker, so that a broker thread doing I/O while it holds
    // the engine's lock is never stuck behind an event that needs the lock.
    void handleOne(const void *meta, size_t len);
    void respond(int eventFd, bool allow, int err);
    static void *workerMain(void *self);
    pthread_mutex_t mu_ = PTHREAD_MUTEX_INITIALIZER;
    pthread_cond_t cv_ = PTHREAD_COND_INITIALIZER;
    std::deque<std::vector<unsigned char>> work_;
    bool quit_ = false;
    int fd_ = -1;
    int wake_[2] = {-1, -1};
    volatile bool stopping_ = false;
};

// What /proc/<pid>/syscall tells about the access being made; exposed for
// the tests.  Returns the library event (READ, WRITE or TRUNCATE) of a
// pre-content access on the file open as eventFd, and for a truncate the
// new size in *newSize.
int classifyAccess(int pid, int eventFd, bool openPerm, long long *newSize, std::string *what);

} // namespace dmemu

#endif
