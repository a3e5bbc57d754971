// What the disk B-tree tests share: a tree that records its walks and can
// check its own shape, scratch directories, and file helpers.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include "transforms/disk_btree.h"
#include "transforms/disk_btree_node.h"

namespace bttest {

// A scratch directory removed with everything in it at the end of the scope.
class ScratchDir {
public:
    ScratchDir() {
        char templ[] = "/tmp/vud_btree_XXXXXX";
        char *d = mkdtemp(templ);
        path_ = d ? d : "";
    }
    ~ScratchDir() {
        if (!path_.empty()) {
            std::string cmd = "rm -rf '" + path_ + "'";
            if (system(cmd.c_str()) != 0)
                fprintf(stderr, "could not remove %s\n", path_.c_str());
        }
    }
    const std::string &path() const { return path_; }
    std::string file(const std::string &name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

inline std::vector<unsigned char> readFile(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<unsigned char>(std::istreambuf_iterator<char>(in), {});
}

inline void writeFile(const std::string &path, const std::vector<unsigned char> &bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

inline uint32_t get32(const std::vector<unsigned char> &b, size_t at) {
    uint32_t v;
    memcpy(&v, b.data() + at, 4);
    return v;
}
inline void put32(std::vector<unsigned char> &b, size_t at, uint32_t v) { memcpy(b.data() + at, &v, 4); }

using Model = std::map<std::string, std::string>;

// A tree whose walks collect (key, record) and which checks the B-tree
// rules over its nodes: counts, key order inside and across nodes, one leaf
// depth, and no node reached twice.
class RecordingTree : public bTree {
public:
    explicit RecordingTree(uint16_t dataLen) : bTree(dataLen, 0), length(dataLen) {}

    std::vector<std::pair<std::string, std::string>> seen;
    size_t stopAfter = 0; // callback result stopValue after this many entries (0: never)
    int stopValue = 0;

    int walkCallback(const char *key, const unsigned char *record) override {
        seen.emplace_back(key, std::string(reinterpret_cast<const char *>(record), length));
        if (stopAfter && seen.size() == stopAfter)
            return stopValue;
        return 0;
    }

    Model contents() {
        seen.clear();
        stopAfter = 0;
        int rc = WalkTree();
        EXPECT_EQ(0, rc);
        Model m;
        for (auto &kv : seen)
            m.emplace(kv.first, kv.second);
        EXPECT_EQ(m.size(), seen.size()) << "a key was walked twice";
        std::vector<std::string> keys;
        for (auto &kv : seen)
            keys.push_back(kv.first);
        EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end())) << "walk out of key order";
        return m;
    }

    // The shape check; a message names the first rule broken.
    std::string checkShape() {
        leafDepth = -1;
        std::string why;
        inmemNode *root = rootP;
        if (!root)
            return "no root";
        check(root, true, 0, nullptr, nullptr, why);
        ExitCleanup();
        return why;
    }

    unsigned rootEntries() const { return btnode::count(rootP); }
    unsigned rootChildEntries(unsigned i) {
        inmemNode *c = fetchPage(btnode::branch(rootP, i));
        unsigned n = (c && c != BT_BAD_NODE) ? btnode::count(c) : 99;
        dbFree(c);
        ExitCleanup();
        return n;
    }
    bool rootIsLeaf() const { return btnode::branch(rootP, 0) == 0; }

private:
    void check(inmemNode *n, bool isRoot, int depth, const std::string *low, const std::string *high,
               std::string &why) {
        if (!why.empty())
            return;
        unsigned c = btnode::count(n);
        if (c > BT_MAX_ENTRIES || (!isRoot && c < BT_MIN_ENTRIES)) {
            why = "node of " + std::to_string(c) + " entries";
            return;
        }
        std::vector<std::string> keys;
        for (unsigned i = 0; i < c; ++i)
            keys.push_back(btnode::entryKey(btnode::entry(n, i)));
        for (unsigned i = 0; i < c; ++i) {
            if ((i > 0 && !(keys[i - 1] < keys[i])) || (low && !(*low < keys[i])) ||
                (high && !(keys[i] < *high))) {
                why = "key order broken at '" + keys[i] + "'";
                return;
            }
        }
        if (btnode::branch(n, 0) == 0) {
            if (leafDepth < 0)
                leafDepth = depth;
            else if (leafDepth != depth)
                why = "leaves at depths " + std::to_string(leafDepth) + " and " + std::to_string(depth);
            return;
        }
        for (unsigned i = 0; i <= c && why.empty(); ++i) {
            uint32_t s = btnode::branch(n, i);
            inmemNode *child = fetchPage(s);
            if (!child || child == BT_BAD_NODE) {
                why = "branch " + std::to_string(s) + " cannot be read";
                return;
            }
            check(child, false, depth + 1, i > 0 ? &keys[i - 1] : low, i < c ? &keys[i] : high, why);
            dbFree(child);
        }
    }

    uint16_t length;
    int leafDepth = -1;
};

// Key number n: short keys mostly, every seventh one long enough that ten of
// them outgrow a node's first buffer and its slot.
inline std::string keyOf(unsigned n) {
    char buf[32];
    snprintf(buf, sizeof buf, "k%05u", n);
    std::string k = buf;
    if (n % 7 == 0)
        k += std::string(200 + n % 50, static_cast<char>('a' + n % 26));
    return k;
}

inline std::string recordOf(uint64_t v, uint16_t len) {
    std::string r(len, '\0');
    memcpy(&r[0], &v, std::min<size_t>(8, len));
    return r;
}

// A reproducible operation stream: op i of the stream of seed s.
struct Op {
    bool insert;
    unsigned key;
    uint64_t value;
};

class OpStream {
public:
    OpStream(uint64_t seed, unsigned keySpace) : state(seed * 6364136223846793005ull + 1442695040888963407ull), space(keySpace) {}
    Op next(unsigned i) {
        // Phases of growth and of shrinking, so that the tree also empties.
        bool growing = (i / 1500) % 2 == 0;
        uint32_t r = rnd();
        Op op;
        op.insert = (r % 100) < (growing ? 70u : 25u);
        op.key = rnd() % space;
        op.value = (static_cast<uint64_t>(rnd()) << 32) | rnd();
        return op;
    }

private:
    uint32_t rnd() {
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        return static_cast<uint32_t>(state >> 33);
    }
    uint64_t state;
    unsigned space;
};

// Applies op to the tree and the model; false with a message on a mismatch.
inline ::testing::AssertionResult apply(bTree &t, Model &m, const Op &op, uint16_t dataLen) {
    std::string key = keyOf(op.key);
    if (op.insert) {
        std::string rec = recordOf(op.value, dataLen);
        if (t.Insert(key.c_str(), reinterpret_cast<const unsigned char *>(rec.data())) != 0)
            return ::testing::AssertionFailure() << "Insert " << op.key << " dbErrno " << t.dbGetLastError();
        m[key] = rec;
    } else {
        int rc = t.Delete(key.c_str());
        int want = m.erase(key) ? 0 : 1;
        if (rc != want)
            return ::testing::AssertionFailure() << "Delete " << op.key << " gave " << rc << ", expected " << want;
    }
    return ::testing::AssertionSuccess();
}

} // namespace bttest
