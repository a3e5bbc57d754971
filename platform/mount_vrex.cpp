// The cluster file systems of the node's configuration in the mount table.
#include "platform/mount_vrex.h"

#include <cstdio>
#include <cstring>
#include <fstream>
#include <pthread.h>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/threads.h"

namespace {

// Guards the cache pointer and everything behind it. vrexReadFsConfig takes no lock because it
// fills only the vector its caller hands in.
pthread_mutex_t configMutex = PTHREAD_MUTEX_INITIALIZER;

// The last configuration read and the identity of the file it came from.
struct ConfigCache {
    bool loaded = false;
    // False until a read succeeds. sameFile then refuses any match, so the next refresh tries the
    // file again.
    bool present = false;
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    struct timespec mtime = {};
    std::vector<vrexFsConfigEntry> entries;
};
// Null until the first refresh allocates it, which is how vrexConfiguredMountAsRead recognises
// that nothing was read yet.
ConfigCache *cache;

std::string hostName() {
    char name[1025] = {};
    // One byte less than the buffer is offered, so a name cut without a terminator still ends at
    // the last zero byte.
    if (gethostname(name, sizeof(name) - 1) != 0)
        return std::string();
    return name;
}

bool sameFile(const ConfigCache &c, const struct stat &st) {
    return c.present && c.dev == st.st_dev && c.ino == st.st_ino && c.size == st.st_size &&
           c.mtime.tv_sec == st.st_mtim.tv_sec && c.mtime.tv_nsec == st.st_mtim.tv_nsec;
}

void copyField(char *out, const std::string &text, size_t size) {
    // size must be at least 1, or size - 1 would wrap; vrexMapMountEntry checks this. "vrex" fits
    // whole into 5 bytes and becomes "vr" in 3.
    size_t n = text.size() < size ? text.size() : size - 1;
    memcpy(out, text.data(), n);
    out[n] = '\0';
}

} // namespace

bool vrexReadFsConfig(const char *path, std::vector<vrexFsConfigEntry> &entries) {
    entries.clear();
    std::ifstream in(path);
    if (!in)
        return false;
    std::string host = hostName();
    // Without a dot, find gives npos and substr keeps the whole name, so both forms are equal.
    std::string shortHost = host.substr(0, host.find('.'));
    std::string line;
    while (std::getline(in, line)) {
        size_t hash = line.find('#');
        if (hash != std::string::npos)
            line.resize(hash);
        std::istringstream words(line);
        vrexFsConfigEntry e;
        std::string extra;
        // Exactly three words are accepted. A blank or comment-only line fails the first test, a
        // fourth word the second.
        if (!(words >> e.mountPoint >> e.device >> e.node) || (words >> extra))
            continue;
        if (e.mountPoint[0] != '/' || e.mountPoint.size() > VREX_MOUNT_POINT_MAX ||
            e.device.size() > VREX_DEVICE_MAX)
            continue;
        if (e.mountPoint.size() > 1 && e.mountPoint.back() == '/')
            e.mountPoint.pop_back();
        // When the host name is unknown, no entry counts as local.
        e.local = !host.empty() && (e.node == host || e.node == shortHost);
        entries.push_back(e);
    }
    // True even if no line was usable, so an empty configuration differs from an unreadable one.
    return true;
}

// Brings the cache up to date; called with configMutex held.
static void refreshCache() {
    if (cache == nullptr)
        cache = new ConfigCache;
    struct stat st;
    if (stat(VREX_FS_CONFIG, &st) != 0) {
        cache->present = false;
        cache->entries.clear();
    } else if (!sameFile(*cache, st)) {
        // The identity stored below was taken before this read. If the file changes in between,
        // the next stat differs from it and the file is read again.
        cache->present = vrexReadFsConfig(VREX_FS_CONFIG, cache->entries);
        cache->dev = st.st_dev;
        cache->ino = st.st_ino;
        cache->size = st.st_size;
        cache->mtime = st.st_mtim;
    }
}

bool vrexAnyConfigured() {
    psMutexLock(&configMutex, 1);
    refreshCache();
    bool any = !cache->entries.empty();
    psMutexUnlock(&configMutex);
    return any;
}

bool vrexConfiguredMount(const char *mountPoint, vrexFsConfigEntry *entry) {
    if (mountPoint == nullptr)
        return false;
    psMutexLock(&configMutex, 1);
    refreshCache();
    bool found = false;
    // The first of several lines for one mount point wins.
    for (const vrexFsConfigEntry &e : cache->entries) {
        if (e.mountPoint == mountPoint) {
            if (entry != nullptr)
                *entry = e;
            found = true;
            break;
        }
    }
    psMutexUnlock(&configMutex);
    return found;
}

bool vrexConfiguredMountAsRead(const char *mountPoint) {
    if (mountPoint == nullptr)
        return false;
    psMutexLock(&configMutex, 1);
    // Only the very first use reads the file; later calls answer from the cache even if the file
    // has changed since.
    if (cache == nullptr)
        refreshCache();
    bool found = false;
    for (const vrexFsConfigEntry &e : cache->entries)
        found = found || e.mountPoint == mountPoint;
    psMutexUnlock(&configMutex);
    return found;
}

bool vrexMapMountEntry(const char *mountPoint, char *type, size_t typeSize, char *device,
                       size_t deviceSize) {
    vrexFsConfigEntry e;
    // e is a private copy, so it stays valid after the lock is released inside this call.
    if (!vrexConfiguredMount(mountPoint, &e))
        return false;
    if (type != nullptr && typeSize > 0)
        copyField(type, VREX_FS_TYPE, typeSize);
    if (device != nullptr && deviceSize > 0)
        copyField(device, e.device, deviceSize);
    return true;
}
