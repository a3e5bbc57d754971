/*
 * Looks up, stores and drops state pairs in one map; a single mutex guards both the map and the
 * clock pointer. A lookup checks age and session itself and erases an entry that fails, so nothing
 * expires in the background. Each file system has one entry, so sessions alternating on it
 * displace each other's.
 */
#include "hsm/dmapi/fs_state_kept.h"

#include <ctime>
#include <map>
#include <mutex>
#include <string>

namespace {

int64_t monotonicMillis() {
    struct timespec ts {};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

struct Kept {
    uint64_t sid = 0;
    int64_t at = 0; // when it was read
    fsmState fs{}, global{};
};

std::mutex keptMutex;
std::map<std::string, Kept> kept; // by file system
int64_t (*clockNow)() = monotonicMillis;

} // namespace

bool dmiKeptFsStates(uint64_t sid, const char *fsName, fsmState *fs, fsmState *global) {
    if (fsName == nullptr)
        return false;
    std::lock_guard<std::mutex> g(keptMutex);
    auto it = kept.find(fsName);
    if (it == kept.end())
        return false;
    int64_t age = clockNow() - it->second.at;
    // An age of 999 ms still hits, 1000 ms misses; a negative age, from a clock that went back,
    // counts as stale.
    if (it->second.sid != sid || age < 0 || age >= DMI_FS_STATE_KEPT_MS) {
        kept.erase(it);
        return false;
    }
    *fs = it->second.fs;
    *global = it->second.global;
    return true;
}

void dmiKeepFsStates(uint64_t sid, const char *fsName, const fsmState &fs, const fsmState &global) {
    if (fsName == nullptr)
        return;
    std::lock_guard<std::mutex> g(keptMutex);
    Kept &k = kept[fsName];
    k.sid = sid;
    k.at = clockNow();
    k.fs = fs;
    k.global = global;
}

void dmiForgetFsStates() {
    std::lock_guard<std::mutex> g(keptMutex);
    kept.clear();
}

void dmiSetFsStateClock(int64_t (*millis)()) {
    std::lock_guard<std::mutex> g(keptMutex);
    clockNow = millis != nullptr ? millis : monotonicMillis;
    // Times taken from the previous clock cannot be compared with the new one's.
    kept.clear();
}
