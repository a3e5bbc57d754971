// Mount tables read once and kept while the kernel reports no change.
#include "platform/mount_snapshot.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <mntent.h>
#include <poll.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/mount_table.h"
#include "platform/threads.h"

namespace {

// Raised once per successful table read, so the first rows get serial 1 and a reread gets a new
// number even if the contents are equal.
std::atomic<uint64_t> gSerial{0};

// The inode, device and change time a table's name stood for.
struct NameId {
    dev_t dev = 0;
    ino_t ino = 0;
    struct timespec ctime = {0, 0};
    bool operator==(const NameId &o) const {
        return dev == o.dev && ino == o.ino && ctime.tv_sec == o.ctime.tv_sec &&
               ctime.tv_nsec == o.ctime.tv_nsec;
    }
};

// lstat looks at the name itself, so replacing a symbolic link is noticed even when the new link
// leads to the same table.
bool nameId(const char *path, NameId &id) {
    struct stat st;
    if (lstat(path, &st) != 0)
        return false;
    id.dev = st.st_dev;
    id.ino = st.st_ino;
    id.ctime = st.st_ctim;
    return true;
}

ino_t namespaceIno() {
    struct stat ns;
    return stat("/proc/self/ns/mnt", &ns) == 0 ? ns.st_ino : 0;
}

// Whether path resolves to the kernel's table of a process.
bool isKernelTable(const char *path) {
    // "/etc/mtab" may resolve to "/proc/123/mounts", 16 characters long, whose last 7 are compared
    // from offset 9. The length test keeps that offset inside the string.
    char *real = realpath(path, nullptr);
    size_t n = real ? strlen(real) : 0;
    bool kernel = real != nullptr && strncmp(real, "/proc/", 6) == 0 && n > 7 &&
                  strcmp(real + n - 7, "/mounts") == 0;
    free(real);
    return kernel;
}

// One table's cached rows with the evidence that they are still current. rows_ is set only while
// watchFd_ is open; without a descriptor nothing could report a change, so each call reads the
// table again.
class Snapshot {
public:
    explicit Snapshot(std::string path) : path_(std::move(path)) {}

    // Called with the owner's lock held.
    std::shared_ptr<const MountRows> current() {
        if (rows_ && valid())
            return rows_;
        forget();
        NameId id;
        bool named = nameId(path_.c_str(), id);
        if (named && isKernelTable(path_.c_str())) {
            // Opened before the table is read: a change after this point is
            // reported by the next poll.
            watchFd_ = open("/proc/self/mounts", O_RDONLY | O_CLOEXEC);
            namespaceIno_ = namespaceIno();
            name_ = id;
        }
        auto made = std::make_shared<MountRows>();
        // Taken while psMountRows holds gMutex. A thread that already holds mntMutex must not call
        // psMountRows, or two threads could wait for each other.
        psMutexLock(&mntMutex, 1);
        FILE *f = setmntent(path_.c_str(), "re");
        if (f == nullptr) {
            // Unlocking and closing may change errno, so the reason setmntent failed is put back
            // for the caller.
            int err = errno;
            psMutexUnlock(&mntMutex);
            forget();
            errno = err;
            return nullptr;
        }
        std::string line(4 * MNT_FIELD_SIZE + 64, '\0');
        struct mntent m;
        while (getmntent_r(f, &m, line.data(), (int)line.size()) != nullptr)
            made->rows.push_back(MountRow{m.mnt_fsname, m.mnt_dir, m.mnt_type, m.mnt_opts});
        endmntent(f);
        psMutexUnlock(&mntMutex);
        made->serial = ++gSerial;
        // A table that is not the kernel's is handed out but not kept.
        if (watchFd_ >= 0)
            rows_ = made;
        return made;
    }

private:
    bool valid() {
        if (watchFd_ < 0)
            return false;
        NameId id;
        if (!nameId(path_.c_str(), id) || !(id == name_) || namespaceIno() != namespaceIno_)
            return false;
        // The kernel flags an open mounts file when the mount table changes. With a zero time-out,
        // 0 means no change; an event or a poll error makes the rows invalid.
        struct pollfd p = {watchFd_, POLLPRI, 0};
        return poll(&p, 1, 0) == 0;
    }

    // Drops only this object's reference: callers that still hold the old rows keep them.
    void forget() {
        rows_.reset();
        if (watchFd_ >= 0)
            close(watchFd_);
        watchFd_ = -1;
    }

    std::string path_;
    std::shared_ptr<const MountRows> rows_;
    int watchFd_ = -1;
    ino_t namespaceIno_ = 0;
    NameId name_;
};

pthread_mutex_t gMutex = PTHREAD_MUTEX_INITIALIZER;

std::map<std::string, Snapshot> &snapshots() {
    // Never deleted, so the map stays usable while other static objects are destroyed at exit.
    static auto *m = new std::map<std::string, Snapshot>;
    return *m;
}

} // namespace

std::shared_ptr<const MountRows> psMountRows(const char *table) {
    if (table == nullptr) {
        errno = EINVAL;
        return nullptr;
    }
    psMutexLock(&gMutex, 1);
    auto &all = snapshots();
    auto it = all.find(table);
    // The new Snapshot goes into the map before it opens anything, so no copy shares a descriptor.
    if (it == all.end())
        it = all.emplace(table, Snapshot(table)).first;
    std::shared_ptr<const MountRows> rows = it->second.current();
    int err = errno;
    psMutexUnlock(&gMutex);
    errno = err;
    return rows;
}
