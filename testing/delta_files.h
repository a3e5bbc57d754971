// Files for the delta and chunker tests and benchmarks: reproducible data
// with repeated stretches, edits of it, whole-file reads and writes, and the
// block-hash base of a file (one 32-byte hash record per block after the
// block size).
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "transforms/block_hash.h"

namespace vudtest {

using Bytes = std::vector<uint8_t>;

// A small fast generator (xorshift64*), the same stream for the same seed.
struct Rng {
    uint64_t s;
    explicit Rng(uint64_t seed) : s(seed * 0x9E3779B97F4A7C15ull + 1) {}
    uint64_t next() {
        s ^= s >> 12;
        s ^= s << 25;
        s ^= s >> 27;
        return s * 0x2545F4914F6CDD1Dull;
    }
    uint64_t below(uint64_t n) { return n == 0 ? 0 : next() % n; }
    void fill(uint8_t *p, size_t n) {
        size_t i = 0;
        for (; i + 8 <= n; i += 8) {
            uint64_t v = next();
            memcpy(p + i, &v, 8);
        }
        for (; i < n; ++i)
            p[i] = static_cast<uint8_t>(next());
    }
};

inline Bytes randomBytes(size_t n, uint64_t seed) {
    Bytes b(n);
    Rng(seed).fill(b.data(), n);
    return b;
}

// n bytes of which about repeatedShare (0 to 1) repeat earlier stretches,
// in pieces of 4 to 64 KiB.
inline Bytes repetitiveBytes(size_t n, double repeatedShare, uint64_t seed) {
    Bytes b(n);
    Rng r(seed);
    size_t at = 0;
    while (at < n) {
        size_t piece = 4096 + r.below(61440);
        if (piece > n - at)
            piece = n - at;
        bool repeat = at > 65536 && static_cast<double>(r.below(1000)) < repeatedShare * 1000;
        if (repeat) {
            size_t from = r.below(at - piece > 0 ? at - piece : 1);
            memmove(b.data() + at, b.data() + from, piece);
        } else {
            r.fill(b.data() + at, piece);
        }
        at += piece;
    }
    return b;
}

// A copy of base with count random edits: inserts, deletions, overwrites
// and moved stretches of up to maxLength bytes.
inline Bytes editedCopy(const Bytes &base, int count, size_t maxLength, uint64_t seed) {
    Bytes b = base;
    Rng r(seed);
    for (int i = 0; i < count; ++i) {
        size_t len = 1 + r.below(maxLength);
        size_t at = r.below(b.size() + 1);
        switch (r.below(4)) {
        case 0: { // insert
            Bytes fresh(len);
            r.fill(fresh.data(), len);
            b.insert(b.begin() + static_cast<long>(at), fresh.begin(), fresh.end());
            break;
        }
        case 1: // delete
            if (at + len > b.size())
                len = b.size() - at;
            b.erase(b.begin() + static_cast<long>(at), b.begin() + static_cast<long>(at + len));
            break;
        case 2: // overwrite
            if (at + len > b.size())
                len = b.size() - at;
            r.fill(b.data() + at, len);
            break;
        default: { // a stretch copied from elsewhere
            if (b.empty())
                break;
            size_t from = r.below(b.size());
            if (from + len > b.size())
                len = b.size() - from;
            Bytes piece(b.begin() + static_cast<long>(from),
                        b.begin() + static_cast<long>(from + len));
            b.insert(b.begin() + static_cast<long>(at), piece.begin(), piece.end());
            break;
        }
        }
    }
    return b;
}

inline bool writeFile(const std::string &path, const uint8_t *data, size_t n) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0)
        return false;
    size_t done = 0;
    while (done < n) {
        ssize_t w = write(fd, data + done, n - done);
        if (w <= 0)
            break;
        done += static_cast<size_t>(w);
    }
    return close(fd) == 0 && done == n;
}
inline bool writeFile(const std::string &path, const Bytes &b) {
    return writeFile(path, b.data(), b.size());
}

inline Bytes readFile(const std::string &path) {
    Bytes b;
    int fd = open(path.c_str(), O_RDONLY);
    if (fd < 0)
        return b;
    uint8_t buf[65536];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0)
        b.insert(b.end(), buf, buf + n);
    close(fd);
    return b;
}

inline bool fileExists(const std::string &path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

inline uint64_t fileSize(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

// The block-hash base of data: the block size (host order), then the hash
// of each block, the last one possibly short.
inline Bytes blockHashBase(const uint8_t *data, size_t n, uint32_t blockSize) {
    Bytes out(4);
    memcpy(out.data(), &blockSize, 4);
    for (size_t at = 0; at < n; at += blockSize) {
        uint32_t len = n - at < blockSize ? static_cast<uint32_t>(n - at) : blockSize;
        uint32_t state[DS_HASH_WORDS];
        dsHashInitState(state);
        dsHash32(data + at, len, state);
        const uint8_t *p = reinterpret_cast<const uint8_t *>(state);
        out.insert(out.end(), p, p + sizeof state);
    }
    return out;
}

// A temporary directory, removed with everything in it.
struct TempDir {
    std::string path;
    TempDir() {
        char tmpl[] = "/tmp/vud_delta_XXXXXX";
        if (mkdtemp(tmpl) != nullptr)
            path = tmpl;
    }
    ~TempDir() {
        if (!path.empty()) {
            std::string cmd = "rm -rf '" + path + "'";
            if (system(cmd.c_str()) != 0)
                fprintf(stderr, "could not remove %s\n", path.c_str());
        }
    }
    std::string operator/(const std::string &name) const { return path + "/" + name; }
};

} // namespace vudtest
