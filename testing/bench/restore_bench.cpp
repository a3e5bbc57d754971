// Restore from the storage-server test peer over loopback, two pairs in one
// interleaved run: a tree of 10 000 files of 4 KiB (100 directories of 100),
// retrieved in batches of 1000 objects per transaction, against tar
// extracting the same tree from a local archive; and one file of 1 GiB
// against tar extracting it.  Each restore goes through the restore engine's
// receive loop and writing core.  The objects are stored as a backup stores
// them (marker byte, block stream) before the timing starts; sources, store
// and archives live in /dev/shm where it has room, the restored files go to
// /var/tmp for both sides.  Rounds run interleaved (ours, tar, the floor,
// ours, ...); each figure is the median of the rounds with the spread of
// each side and the machine's load.  The floor is the work no restore can
// skip, measured in the same rounds: the same files made by a plain loop
// from memory (a directory made where it is missing; each file created,
// written, given owner, mode and times, closed), no server and no stream.
// The CPU seconds of the client's thread and of the rest of the process
// (the peer's session) show whose time it is.
#include "testing/bench/bench.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "fileio/file_attrib.h"
#include "fileio/file_spec.h"
#include "fileio/fio_handle.h"
#include "fileio/send_marker_state.h"
#include "foundation/memory_pools.h"
#include "restore/rest_list.h"
#include "restore/rest_retrieve.h"
#include "restore/rest_write.h"
#include "restore/restore_globals.h"
#include "restore/restore_obj.h"
#include "restore/restore_spec.h"
#include "session/session_object.h"
#include "session/verb_framing.h"
#include "testing/peer/loopback.h"
#include "testing/peer/peer_objects.h"
#include "testing/peer/peer_restore.h"
#include "testing/peer/peer_txn.h"
#include "verbs/object_verbs.h"
#include "verbs/txn_verbs.h"

namespace {

using namespace vudbench;
using Clock = std::chrono::steady_clock;

const unsigned kFiles = 10000;
const unsigned kPerDir = 100;
const size_t kSmall = 4096;
const unsigned kBatch = 1000;
const uint64_t kLarge = 1ull << 30;
const int kRounds = 7;

bool writeAll(int fd, const char *p, size_t n) {
    while (n > 0) {
        ssize_t w = write(fd, p, n);
        if (w <= 0)
            return false;
        p += w;
        n -= size_t(w);
    }
    return true;
}

// The small tree: 100 directories of 100 files of 4 KiB each, their bytes
// shifted from file to file.
bool makeSmallTree(const std::string &root, std::vector<std::string> &names) {
    std::string content(kSmall + 256, '\0');
    for (size_t i = 0; i < content.size(); ++i)
        content[i] = char('a' + (i * 7 + i / 64) % 26);
    for (unsigned d = 0; d < kFiles / kPerDir; ++d) {
        std::string dir = "/d" + std::to_string(d);
        if (mkdir((root + dir).c_str(), 0755) != 0)
            return false;
        for (unsigned f = 0; f < kPerDir; ++f) {
            std::string rel = dir + "/f" + std::to_string(f);
            int fd = open((root + rel).c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
            if (fd < 0)
                return false;
            bool ok = writeAll(fd, content.data() + (d * kPerDir + f) % 256, kSmall);
            if (close(fd) != 0 || !ok)
                return false;
            names.push_back(rel);
        }
    }
    return true;
}

// The large file: pseudo-random data, no holes, not compressible.
bool makeLargeFile(const std::string &path) {
    std::vector<char> block(1 << 20);
    uint64_t x = 88172645463325252ull;
    for (size_t i = 0; i < block.size(); i += 8) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        memcpy(&block[i], &x, 8);
    }
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
    if (fd < 0)
        return false;
    bool ok = true;
    for (uint64_t at = 0; ok && at < kLarge; at += block.size()) {
        block[0] = char(at >> 20); // each MiB a little different
        ok = writeAll(fd, block.data(), block.size());
    }
    return close(fd) == 0 && ok;
}

double cpuSeconds(int who) {
    rusage ru{};
    getrusage(who, &ru);
    return double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
           double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

// The floor of the small tree: below out, each file of names created,
// written with its bytes from memory, given owner, mode and times and
// closed, its directory made first where it is missing.  False on any
// failure.
bool floorSmall(const std::string &out, const std::vector<std::string> &names,
                const std::string &content) {
    int root = open(out.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (root < 0)
        return false;
    bool ok = true;
    int dir = -1;
    std::string dirName;
    const timespec times[2] = {{1700000000, 0}, {1700000000, 0}};
    for (size_t i = 0; ok && i < names.size(); ++i) {
        const std::string &rel = names[i];
        size_t slash = rel.find_last_of('/');
        std::string d = rel.substr(1, slash - 1), leaf = rel.substr(slash + 1);
        if (d != dirName) {
            if (dir >= 0)
                close(dir);
            if (mkdirat(root, d.c_str(), 0755) != 0 && errno != EEXIST)
                ok = false;
            dir = openat(root, d.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            dirName = d;
            if (dir < 0)
                ok = false;
            if (!ok)
                break;
        }
        int fd = openat(dir, leaf.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC,
                        0600);
        if (fd < 0) {
            ok = false;
            break;
        }
        ok = writeAll(fd, content.data() + i % 256, kSmall) &&
             fchown(fd, geteuid(), getegid()) == 0 && fchmod(fd, 0644) == 0 &&
             futimens(fd, times) == 0;
        if (close(fd) != 0)
            ok = false;
    }
    if (dir >= 0)
        close(dir);
    close(root);
    return ok;
}

// The floor of the large file: 1 GiB written from memory in pieces of
// 1 MiB, then given its mode and times.
bool floorLarge(const std::string &path) {
    std::vector<char> block(1 << 20, 'x');
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    bool ok = true;
    for (uint64_t at = 0; ok && at < kLarge; at += block.size())
        ok = writeAll(fd, block.data(), block.size());
    const timespec times[2] = {{1700000000, 0}, {1700000000, 0}};
    ok = ok && fchmod(fd, 0644) == 0 && futimens(fd, times) == 0;
    return close(fd) == 0 && ok;
}

// The floor beside a pair: its speed and the best standard/ours a restore
// bound by it could reach.
void floorLine(const char *what, const Timing &floor, double standard, double bytes,
               double goal) {
    double most = standard / floor.median;
    printf("  floor, %s: %.1f MiB/s (%.3f..%.3f s); standard/floor %.2fx, the goal %.2fx %s\n",
           what, bytes / floor.median / 1048576.0, floor.fastest, floor.slowest, most, goal,
           most >= goal ? "is within it" : "lies beyond it");
    fflush(stdout);
}

// Stores the file as a backup object: the marker byte 0, then its block
// stream, written straight into the store's data file.
bool storeObject(vudpeer::PeerObjectStore &store, uint64_t id, const std::string &root,
                 const std::string &rel, Attrib *attrib, std::vector<char> &buf) {
    size_t slash = rel.find_last_of('/');
    std::string hl = slash == 0 ? "" : rel.substr(0, slash);
    fileSpec_t *spec = fmNewFileSpec(root.c_str(), hl.c_str(), rel.substr(slash).c_str());
    vudpeer::PeerObject o;
    o.id = vudpeer::copyKey('B', id);
    o.kind = 'B';
    o.objId = id;
    o.fsID = 1;
    store.put(o, nullptr);
    bool ok = false;
    FIOHandle *h = nullptr;
    int out = open(store.dataPath(o.id).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (out >= 0 && fioGetAttrib(spec, attrib, 0) == 0 &&
        fioOpen(spec, attrib, 1, nullptr, &h) == 0) {
        sendMarkerState ms{};
        unsigned placed = 0;
        ok = writeAll(out, "\0", 1);
        while (ok && fioRead(h, buf.data(), unsigned(buf.size()), &placed, &ms) == 0)
            ok = writeAll(out, buf.data(), placed);
        fioClose(h);
    }
    if (out >= 0 && close(out) != 0)
        ok = false;
    fmDeleteFileSpec(spec);
    return ok;
}

struct Restorer {
    vudpeer::StoragePeer server;
    std::shared_ptr<vudpeer::PeerObjectStore> store;
    int fd = -1;
    std::unique_ptr<sessSocketLink> link;
    Sess_o *session = nullptr;
    ZolRestoreGlobalData global;
    RestorePrivObject_t *rObj = nullptr;
    RestoreSpec_t *spec = nullptr;

    bool start(const std::string &storeDir) {
        mpPoolInit();
        if (!server.start())
            return false;
        auto txn = vudpeer::installTxnHandlers(server);
        store = std::make_shared<vudpeer::PeerObjectStore>(storeDir);
        vudpeer::installObjectHandlers(server, txn, store);
        vudpeer::installRestoreHandlers(server, store);
        fd = vudpeer::loopbackSocket(AF_INET, 60000, true);
        if (fd < 0 || !vudpeer::loopbackConnect(fd, AF_INET, server.port4()))
            return false;
        link = std::make_unique<sessSocketLink>(fd);
        session = new_SessionObject(nullptr, 0);
        if (session == nullptr)
            return false;
        session->sessSetVerbLink(link.get());
        rObj = new_RestoreObj(session, RP_TYPE_BACKUP, nullptr, nullptr);
        spec = new_RestoreSpec(-1);
        if (rObj == nullptr || spec == nullptr)
            return false;
        global.replaceMode = REST_REPLACE_ALL;
        global.overwriteMode = REST_OVERWRITE_FORCE;
        rObj->globalData = &global;
        return true;
    }
    ~Restorer() {
        if (rObj != nullptr)
            delete_RestoreObj(rObj);
        if (spec != nullptr)
            delete_RestoreSpec(spec);
        if (session != nullptr) {
            session->sessSetVerbLink(nullptr);
            delete_SessionObject(session);
        }
        if (fd >= 0)
            close(fd);
        server.stop();
    }
    // Retrieves the entries in batches; 0 or the first error.
    int restore(std::vector<RestEntry_t> &entries) {
        for (RestEntry_t &e : entries)
            e.skip = 0;
        for (size_t at = 0; at < entries.size(); at += kBatch) {
            size_t n = std::min<size_t>(kBatch, entries.size() - at);
            std::vector<uint64_t> ids;
            std::vector<RestEntry_t *> list;
            for (size_t i = 0; i < n; ++i) {
                ids.push_back(entries[at + i].versId);
                list.push_back(&entries[at + i]);
            }
            int rc = cuBeginTxn(session);
            if (rc == 0)
                rc = cuObjRtrv(session, ids.data(), uint16_t(n), REPOS_BACKUP, MOUNT_WAIT);
            if (rc != 0)
                return rc;
            RestoreData_t d;
            rcSetupRestData(rObj, spec, &d);
            uint32_t position = 0;
            rc = ReceiveAndProcessVerbs(rObj, spec, &d, list.data(), uint32_t(n), &position);
            if (rc != 0)
                return rc;
        }
        return 0;
    }
};

} // namespace

namespace vudbench {

void benchRestore() {
    const char *name = "restore";
    // The restores write into /var/tmp (a disk's file system, as tar does);
    // the sources, the peer's store and the archives, read from memory by
    // both sides alike once made, go to /dev/shm when it has the room.
    struct statvfs shm {};
    const bool inMemory = statvfs("/dev/shm", &shm) == 0 &&
                          uint64_t(shm.f_bavail) * shm.f_frsize > 3 * kLarge;
    char srcTmpl[] = "/dev/shm/vud-restore-bench-XXXXXX";
    char srcDiskTmpl[] = "/var/tmp/vud-restore-src-XXXXXX";
    char tmpl[] = "/var/tmp/vud-restore-bench-XXXXXX";
    char *srcDir = mkdtemp(inMemory ? srcTmpl : srcDiskTmpl);
    if (srcDir == nullptr || mkdtemp(tmpl) == nullptr) {
        if (srcDir != nullptr)
            rmdir(srcDir);
        skipped(name, "no temporary directory");
        return;
    }
    const std::string root = tmpl, src = srcDir, tree = src + "/tree", big = src + "/big",
                      storeDir = src + "/store", out = root + "/out",
                      smallTar = src + "/small.tar", largeTar = src + "/large.tar";
    auto removeAll = [&] {
        runArgv({"rm", "-rf", root.c_str(), src.c_str(), nullptr});
    };
    std::vector<std::string> names;
    if (mkdir(tree.c_str(), 0755) != 0 || mkdir(big.c_str(), 0755) != 0 ||
        mkdir(storeDir.c_str(), 0700) != 0 || !makeSmallTree(tree, names) ||
        !makeLargeFile(big + "/large")) {
        skipped(name, "the files cannot be made (space?)");
        removeAll();
        return;
    }
    if (runArgv({"tar", "cf", smallTar.c_str(), "-C", tree.c_str(), ".", nullptr}) != 0 ||
        runArgv({"tar", "cf", largeTar.c_str(), "-C", big.c_str(), "large", nullptr}) != 0) {
        skipped(name, "tar is not installed or cannot write its archives");
        removeAll();
        return;
    }
    {
        Restorer r;
        if (!r.start(storeDir)) {
            skipped(name, "the test peer cannot be reached over loopback");
            removeAll();
            return;
        }
        std::vector<char> buf(256 * 1024);
        std::vector<RestEntry_t> small, large;
        std::vector<std::string> hls, lls;
        hls.reserve(names.size() + 1);
        lls.reserve(names.size() + 1);
        bool stored = true;
        for (size_t i = 0; stored && i <= names.size(); ++i) {
            const bool isLarge = i == names.size();
            const std::string rel = isLarge ? "/large" : names[i];
            RestEntry_t e{};
            e.versId = i + 1;
            e.fsId = 1;
            stored = storeObject(*r.store, e.versId, isLarge ? big : tree, rel, &e.attrib, buf);
            size_t slash = rel.find_last_of('/');
            hls.push_back(slash == 0 ? "" : rel.substr(0, slash));
            lls.push_back(rel.substr(slash));
            e.fsName = e.destFs = const_cast<char *>(out.c_str());
            e.hl = e.destHl = const_cast<char *>(hls.back().c_str());
            e.ll = e.destLl = const_cast<char *>(lls.back().c_str());
            (isLarge ? large : small).push_back(e);
        }
        // The large file lives on in its archive and its stored object.
        runArgv({"rm", "-rf", big.c_str(), nullptr});
        if (!stored) {
            skipped(name, "the objects cannot be stored (space?)");
        } else {
            std::vector<double> oursSmall, oursLarge, tarSmall, tarLarge, floorSmallS,
                floorLargeS;
            std::vector<double> cpuSmall, cpuLarge, peerSmall, peerLarge;
            int rc = 0;
            // One of ours or one tar xf into an empty destination: seconds.
            auto fresh = [&] {
                runArgv({"rm", "-rf", out.c_str(), nullptr});
                mkdir(out.c_str(), 0755);
                sync();
            };
            auto ours = [&](std::vector<RestEntry_t> &entries, std::vector<double> &wall,
                            std::vector<double> &client, std::vector<double> &rest) {
                fresh();
                double c0 = cpuSeconds(RUSAGE_THREAD), p0 = cpuSeconds(RUSAGE_SELF);
                auto t0 = Clock::now();
                if (rc == 0)
                    rc = r.restore(entries);
                wall.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
                double c = cpuSeconds(RUSAGE_THREAD) - c0;
                client.push_back(c);
                rest.push_back(cpuSeconds(RUSAGE_SELF) - p0 - c);
            };
            auto tar = [&](const std::string &archive, std::vector<double> &wall) {
                fresh();
                auto t0 = Clock::now();
                if (runArgv({"tar", "xf", archive.c_str(), "-C", out.c_str(), nullptr}) != 0)
                    rc = -1;
                wall.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
            };
            // The small files' bytes as the tree holds them.
            std::string content(kSmall + 256, '\0');
            for (size_t i = 0; i < content.size(); ++i)
                content[i] = char('a' + (i * 7 + i / 64) % 26);
            auto plain = [&](bool isLarge, std::vector<double> &wall) {
                fresh();
                auto t0 = Clock::now();
                bool ok = isLarge ? floorLarge(out + "/large") : floorSmall(out, names, content);
                wall.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
                if (!ok)
                    rc = -2;
            };
            // For profiling one pair: VUD_RESTORE_BENCH=small or large, and
            // VUD_BENCH_ROUNDS the number of rounds.
            const char *only = getenv("VUD_RESTORE_BENCH");
            const char *roundsText = getenv("VUD_BENCH_ROUNDS");
            const int rounds = roundsText != nullptr && atoi(roundsText) > 0 ? atoi(roundsText)
                                                                             : kRounds;
            const bool doSmall = only == nullptr || strcmp(only, "large") != 0;
            const bool doLarge = only == nullptr || strcmp(only, "small") != 0;
            for (int round = 0; round < rounds && rc == 0; ++round) {
                if (doSmall) {
                    ours(small, oursSmall, cpuSmall, peerSmall);
                    tar(smallTar, tarSmall);
                    plain(false, floorSmallS);
                }
                if (doLarge) {
                    ours(large, oursLarge, cpuLarge, peerLarge);
                    tar(largeTar, tarLarge);
                    plain(true, floorLargeS);
                }
            }
            if (rc != 0) {
                char why[64];
                snprintf(why, sizeof why, "the restore, tar or the floor failed with %d", rc);
                skipped(name, why);
            } else {
                const double smallBytes = double(kFiles) * double(kSmall);
                if (doSmall) {
                    PairTiming t{timingOf(oursSmall), timingOf(tarSmall)};
                    rowGoal("restore of 10 000 files of 4 KiB", "tar xf of the tree", t,
                            smallBytes, 0.5);
                    floorLine("the files made by a plain loop", timingOf(floorSmallS),
                              t.theirs.median, smallBytes, 0.5);
                    printf("  ours %.1f us a file, tar %.1f, the floor %.1f\n",
                           1e6 * t.ours.median / kFiles, 1e6 * t.theirs.median / kFiles,
                           1e6 * timingOf(floorSmallS).median / kFiles);
                }
                if (doLarge) {
                    PairTiming t{timingOf(oursLarge), timingOf(tarLarge)};
                    rowGoal("restore of a 1 GiB file", "tar xf of the file", t, double(kLarge),
                            0.8);
                    floorLine("1 GiB written from memory", timingOf(floorLargeS),
                              t.theirs.median, double(kLarge), 0.8);
                }
                printf("  CPU s of the client's thread / the peer's: small files %.2f / %.2f, "
                       "1 GiB %.2f / %.2f (medians of %d rounds)\n",
                       median(cpuSmall), median(peerSmall), median(cpuLarge), median(peerLarge),
                       rounds);
                fflush(stdout);
            }
        }
    }
    removeAll();
}

} // namespace vudbench
