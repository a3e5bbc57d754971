// The cluster file system's storage-pool calls on a plain Linux file system:
// pool 0 is the whole file system, further pools (and fixed figures for
// pool 0) come from the pool configuration, read again on every call.
#include "emulation/vrex/vrex.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <sys/auxv.h>
#include <sys/statvfs.h>

namespace {

// Both entry points check their arguments, probe the path with statvfs so that a bad path fails
// with that call's errno, then build a map of pools with poolsOf and look the id up in it. The map
// is ordered by id, and vrex_statfspool relies on that order to hand back the id that follows.
// fillRecord merges a pool's configured figures with the live ones of the file system. No state
// survives a call, so an edit of the configuration shows at once and an id may be gone by the next
// call.
constexpr int64_t FROM_FS = -1; // "-" in the configuration
constexpr int64_t DEFAULT_BLOCK_SIZE = 4096;

struct PoolConfig {
    std::string name;
    // Each count falls back on its own, so a line can fix the total and leave free and avail live.
    int64_t total = FROM_FS, free = FROM_FS, avail = FROM_FS;
    int64_t blockSize = 0; // 0: the file system's
};

// In a set-id process the environment belongs to a less privileged user, so the variable is
// ignored there. An empty value counts as unset.
const char *configPath() {
    const char *env = getauxval(AT_SECURE) ? nullptr : getenv(VREX_POOL_CONFIG_ENV);
    return env != nullptr && *env != '\0' ? env : VREX_POOL_CONFIG;
}

std::string withoutTrailingSlashes(std::string path) {
    // The size test keeps "/" itself, while "/data//" becomes "/data".
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    return path;
}

// Whether mount is path or a leading part of it ending at a "/".
bool covers(const std::string &mount, const std::string &path) {
    if (path.compare(0, mount.size(), mount) != 0)
        return false;
    // "/data" covers "/data/x" but not "/database", whose next character is "b". "/" needs its own
    // test because it already ends in the slash that is looked for.
    return path.size() == mount.size() || mount == "/" || path[mount.size()] == '/';
}

// Takes "-" or a whole non-negative decimal word, so "12k" is refused. Negative numbers are
// refused too, which leaves "-" as the one way to get FROM_FS. On failure *out is untouched.
bool parseCount(const char *text, int64_t *out) {
    if (strcmp(text, "-") == 0) {
        *out = FROM_FS;
        return true;
    }
    char *end = nullptr;
    errno = 0;
    long long v = strtoll(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || v < 0)
        return false;
    *out = v;
    return true;
}

// The pools of the file system that holds path, by id; pool 0 always.
std::map<unsigned, PoolConfig> poolsOf(const std::string &path) {
    std::map<std::string, std::map<unsigned, PoolConfig>> byMount;
    // A file that cannot be opened is no error: the result is then the default pool 0.
    if (FILE *f = fopen(configPath(), "re")) {
        char line[4096];
        while (fgets(line, sizeof line, f) != nullptr) {
            if (char *hash = strchr(line, '#'))
                *hash = '\0';
            char *words[8];
            int n = 0;
            char *save = nullptr;
            // Up to eight words are collected although seven is the longest valid line, so an
            // overlong line is counted as eight and dropped instead of passing as seven.
            for (char *w = strtok_r(line, " \t\r\n", &save); w != nullptr && n < 8;
                 w = strtok_r(nullptr, " \t\r\n", &save))
                words[n++] = w;
            // The words are mount, id, name, total, free, avail and an optional block size. A line
            // that fails a check is skipped whole, and the rest of the file still counts.
            if (n != 6 && n != 7)
                continue;
            if (words[0][0] != '/')
                continue;
            char *end = nullptr;
            errno = 0;
            unsigned long id = strtoul(words[1], &end, 10);
            // strtoul accepts a minus sign and wraps the value, hence the test of the first
            // character. VREX_POOL_NONE marks the end of the ids and cannot be one.
            if (errno != 0 || *end != '\0' || words[1][0] == '-' || id >= VREX_POOL_NONE)
                continue;
            PoolConfig pool;
            pool.name = words[2];
            if (pool.name.size() >= 255 || !parseCount(words[3], &pool.total) ||
                !parseCount(words[4], &pool.free) || !parseCount(words[5], &pool.avail))
                continue;
            if (n == 7) {
                // "-" parses as FROM_FS and is refused here by the test for a positive size. The
                // upper bound is there because the record holds the size in 32 bits.
                if (!parseCount(words[6], &pool.blockSize) || pool.blockSize <= 0 ||
                    pool.blockSize > INT32_MAX)
                    continue;
            }
            auto &pools = byMount[withoutTrailingSlashes(words[0])];
            pools.emplace((unsigned)id, pool); // the first line of an id counts
        }
        fclose(f);
    }
    // The match is on text alone and nothing is resolved, so a relative path matches no configured
    // mount.
    std::string target = withoutTrailingSlashes(path);
    const std::map<unsigned, PoolConfig> *best = nullptr;
    size_t bestLength = 0;
    // The longest covering mount wins: with "/" and "/data" configured, "/data/x" takes the pools
    // of "/data".
    for (const auto &[mount, pools] : byMount)
        if (covers(mount, target) && (best == nullptr || mount.size() > bestLength)) {
            best = &pools;
            bestLength = mount.size();
        }
    std::map<unsigned, PoolConfig> pools;
    if (best != nullptr)
        pools = *best;
    if (pools.find(0) == pools.end()) {
        PoolConfig system;
        system.name = "system";
        pools.emplace(0u, system);
    }
    return pools;
}

// memcpy puts no alignment demand on the caller's buffer. The bytes are in host order.
void put64(unsigned char *p, int64_t v) {
    memcpy(p, &v, sizeof v);
}
void put32(unsigned char *p, uint32_t v) {
    memcpy(p, &v, sizeof v);
}

// The record of one pool, its counts from the configuration or the file
// system.
int fillRecord(const char *fsPath, unsigned id, const PoolConfig &pool, unsigned char *out) {
    struct statvfs vfs;
    if (statvfs(fsPath, &vfs) != 0)
        return -1;
    // statvfs counts blocks in units of f_frsize; f_bsize stands in when that is zero.
    int64_t fsBlockSize = vfs.f_frsize ? (int64_t)vfs.f_frsize : (int64_t)vfs.f_bsize;
    // A configured size wins. Otherwise one live count is enough to choose the file system's block
    // size, and DEFAULT_BLOCK_SIZE applies when all three counts are fixed.
    int64_t blockSize = pool.blockSize ? pool.blockSize
                        : (pool.total == FROM_FS || pool.free == FROM_FS || pool.avail == FROM_FS)
                            ? fsBlockSize
                            : DEFAULT_BLOCK_SIZE;
    // The file system's counts in units of the pool's block size.
    auto scaled = [&](uint64_t fsBlocks) {
        // The product is formed in 128 bits so that it cannot overflow before the division, which
        // rounds down: 1000 blocks of 4096 bytes are 3 blocks of 1048576.
        return (int64_t)((unsigned __int128)fsBlocks * (uint64_t)fsBlockSize / (uint64_t)blockSize);
    };
    int64_t total = pool.total == FROM_FS ? scaled(vfs.f_blocks) : pool.total;
    int64_t free = pool.free == FROM_FS ? scaled(vfs.f_bfree) : pool.free;
    int64_t avail = pool.avail == FROM_FS ? scaled(vfs.f_bavail) : pool.avail;
    memset(out, 0, VREX_STATFSPOOL_SIZE);
    put64(out + 0, total);
    put64(out + 8, free);
    put64(out + 16, avail);
    // Metadata lives in pool 0 only.
    put64(out + 24, id == 0 ? total : 0);
    put64(out + 32, id == 0 ? free : 0);
    put32(out + 40, (uint32_t)blockSize);
    // The record's field has 32 bits, so larger inode counts are capped.
    put32(out + 44, (uint32_t)(vfs.f_files > INT32_MAX ? INT32_MAX : vfs.f_files));
    put32(out + 48, id);
    put32(out + 52, (uint32_t)blockSize);
    put32(out + 56, id == 0 ? 3u : 1u);
    return 0;
}

} // namespace

// Works in two modes chosen by the arguments: a query for the next id and the number of pools, or
// the reading of one record.
extern "C" int vrex_statfspool(const char *fsPath, unsigned *poolId, unsigned options, int *nPools,
                               void *buffer, int bufferSize) {
    if (fsPath == nullptr || poolId == nullptr || nPools == nullptr || options != 0) {
        errno = EINVAL;
        return -1;
    }
    struct statvfs vfs;
    if (statvfs(fsPath, &vfs) != 0)
        return -1;
    std::map<unsigned, PoolConfig> pools = poolsOf(fsPath);
    // In the query, *poolId moves to the first id not below it and *nPools counts from there. With
    // pools 0, 2 and 5, a start of 1 yields id 2 and count 2.
    if (*nPools == 0 && buffer == nullptr && bufferSize == 0) {
        auto it = pools.lower_bound(*poolId);
        *poolId = it == pools.end() ? VREX_POOL_NONE : it->first;
        int count = 0;
        for (; it != pools.end(); ++it)
            ++count;
        *nPools = count;
        return 0;
    }
    if (*nPools != 1 || buffer == nullptr || bufferSize < VREX_STATFSPOOL_SIZE) {
        errno = EINVAL;
        return -1;
    }
    // Reading needs an exact id, unlike the query, which moves up to the next one.
    auto it = pools.find(*poolId);
    if (it == pools.end()) {
        errno = ENOENT;
        return -1;
    }
    if (fillRecord(fsPath, it->first, it->second, static_cast<unsigned char *>(buffer)) != 0)
        return -1;
    // With pools 0, 2 and 5, reading 2 leaves 5 in *poolId, and reading 5 leaves VREX_POOL_NONE.
    // The id changes after the record is filled, so a failed call leaves it as it was.
    ++it;
    *poolId = it == pools.end() ? VREX_POOL_NONE : it->first;
    return 0;
}

extern "C" int vrex_getpoolname(const char *fsPath, unsigned poolId, char *buffer, int bufferSize) {
    if (fsPath == nullptr || buffer == nullptr || bufferSize <= 0) {
        errno = EINVAL;
        return -1;
    }
    struct statvfs vfs;
    if (statvfs(fsPath, &vfs) != 0)
        return -1;
    std::map<unsigned, PoolConfig> pools = poolsOf(fsPath);
    auto it = pools.find(poolId);
    if (it == pools.end()) {
        errno = ENOENT;
        return -1;
    }
    // The terminator counts: "system" needs 7 bytes. A shorter buffer gets ERANGE and is not
    // written.
    if (it->second.name.size() + 1 > (size_t)bufferSize) {
        errno = ERANGE;
        return -1;
    }
    memcpy(buffer, it->second.name.c_str(), it->second.name.size() + 1);
    return 0;
}
