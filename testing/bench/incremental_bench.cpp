// The incremental backup's walk of a file space in which nothing changed
// since the last backup: 100 000 files in 1 000 directories, the server's
// view being the versions the first backup of the tree stored, against
// rsync -an --dry-run of the same tree to an empty directory and against
// find -printf '%T@ %s %p', in the same run (goal: at least 0.5 of rsync's
// speed).  The walk runs in memory-efficient modes 0 (MEMORYEFFICIENTBACKUP
// NO: the whole inventory loaded, the migrated-file list kept), 1 (the
// whole inventory loaded), 2 (the server's files loaded per directory) and
// with the disk cache; the resident memory each needs is printed beside it
// (the growth of the peak while one walk runs in a child of its own).  A
// mode that misses the goal prints its floor measured in the same run: the
// attribute reads of every object, and for the disk cache the cache's own
// work without the walk.
//
// As root the same tree is walked on a loop-mounted ext4 image managed by
// the DMAPI broker (testing/migrate_node.h, in a private mount namespace),
// every object through the migrated-file gate with the real DMAPI state,
// once as it is and once as a second tree of the same shape in which
// vudmigrate made 1 000 files stubs: no stub may be recalled (the retrieves
// the test peer served are counted), and the time of the tree with stubs is
// printed against the tree without, and beside them the tree without stubs
// walked without the gate (the gate's own cost).
#include "testing/bench/bench.h"

#include <fcntl.h>
#include <malloc.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "backup/incremental.h"
#include "backup/migrated.h"
#include "fileio/file_attrib.h"
#include "fileio/file_spec.h"
#include "fileio/obj_query.h"
#include "foundation/memory_pools.h"
#include "options/policy.h"
#include "testing/isolate_dirs.h"
#include "testing/migrate_node.h"
#include "transforms/backup_cache.h"
#include "verbs/verb_table.h"

namespace {

using namespace vudbench;

const char kName[] = "incremental, nothing changed";
const char kStubName[] = "incremental over 1 000 stubs";
constexpr unsigned kDirs = 1000;
constexpr unsigned kPerDir = 100;
constexpr unsigned kFiles = kDirs * kPerDir;
constexpr unsigned kStubDirs = 10; // the first 10 directories become stubs
constexpr size_t kStubFileSize = 4096;

// The tree: d0 .. d999, each with f0 .. f99 of a few bytes (the files of the
// first kStubDirs directories of 4 KiB when stubSized).
bool makeTree(const std::string &top, bool stubSized) {
    if (mkdir(top.c_str(), 0755) != 0)
        return false;
    std::string small = "content\n";
    std::string big(kStubFileSize, 'x');
    for (unsigned d = 0; d < kDirs; ++d) {
        std::string dir = top + "/d" + std::to_string(d);
        if (mkdir(dir.c_str(), 0755) != 0)
            return false;
        const std::string &data = stubSized && d < kStubDirs ? big : small;
        for (unsigned f = 0; f < kPerDir; ++f) {
            int fd = open((dir + "/f" + std::to_string(f)).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (fd < 0)
                return false;
            bool ok = write(fd, data.data(), data.size()) == ssize_t(data.size());
            close(fd);
            if (!ok)
                return false;
        }
    }
    return true;
}

// The server's view: what the first backup stored.
class Inventory : public incrInventory {
public:
    int directories(const std::string &, std::vector<incrServerObject> *out) override {
        out->insert(out->end(), dirs.begin(), dirs.end());
        return 0;
    }
    int files(const std::string &, const std::string &dir, std::vector<incrServerObject> *out) override {
        if (dir.empty()) {
            for (const auto &[d, list] : byDir)
                out->insert(out->end(), list.begin(), list.end());
            return 0;
        }
        auto it = byDir.find(dir);
        if (it != byDir.end())
            out->insert(out->end(), it->second.begin(), it->second.end());
        return 0;
    }
    // As the session's inventory does: each object where it is held.
    int eachObject(const std::string &, const std::function<int(const incrServerObject &)> &fn) override {
        int rc = 0;
        for (size_t i = 0; rc == 0 && i < dirs.size(); ++i)
            rc = fn(dirs[i]);
        for (auto it = byDir.begin(); rc == 0 && it != byDir.end(); ++it)
            for (size_t i = 0; rc == 0 && i < it->second.size(); ++i)
                rc = fn(it->second[i]);
        return rc;
    }
    std::vector<incrServerObject> dirs;
    std::map<std::string, std::vector<incrServerObject>> byDir;
    size_t objects = 0;
};

fileSpec_t *specOf(const std::string &fs, const std::string &path) {
    std::string rel = path.substr(fs.size());
    size_t cut = rel.find_last_of('/');
    fileSpec_t *spec = fmNewFileSpec(fs.c_str(), rel.substr(0, cut).c_str(), rel.substr(cut).c_str());
    if (spec != nullptr) {
        fmSetfsID(spec, 7);
        spec->bIsFSCaseSensitive = 1;
    }
    return spec;
}

// The walk's decisions, counted; with a gate every object goes through the
// migrated-file gate as the producer's sink sends it (request code 0 for a
// send, 10 for the check of an unchanged file).  Collecting, every object
// sent becomes a server version (the first backup).
class Counting : public incrSink {
public:
    int sendObject(const std::string &path, const Attrib &local, const Attrib *) override {
        Attrib a = local;
        int rc = gate(path, &a, 0);
        if (rc == BM_RC_RECORDED)
            ++recorded;
        ++sends;
        if (collect != nullptr) {
            incrServerObject o;
            o.path = path;
            o.isDir = fioObjType(&a) == ATTRIB_KIND_DIR && !fioIsSymlinkAttrib(&a);
            o.attrib = a;
            o.attrib.insDate = date;
            o.objId = ++collect->objects;
            if (o.isDir) {
                collect->dirs.push_back(o);
            } else {
                std::string dir = path.substr(0, path.find_last_of('/'));
                collect->byDir[dir].push_back(o);
            }
        }
        return 0;
    }
    int queueObject(int, const std::string &, const Attrib &, uint64_t) override {
        ++queued;
        return 0;
    }
    int updateAttribs(const std::string &path, const Attrib &, const Attrib &server) override {
        Attrib a = server;
        int rc = gate(path, &a, 10);
        if (rc == BM_RC_RECORDED)
            ++recorded;
        else if (rc != 0 && rc != BM_RC_SKIPPED)
            ++failures;
        return INCR_RC_SKIPPED;
    }
    int rebind(const std::string &, const Attrib &, uint32_t) override {
        ++rebinds;
        return 0;
    }
    void failed(const std::string &, int, int) override { ++failures; }

    int gate(const std::string &path, Attrib *a, int code) {
        if (ctx == nullptr)
            return 0;
        fileSpec_t *spec = specOf(fs, path);
        int rc = procBackMigr(ctx, spec, a, code, 0);
        fmDeleteFileSpec(spec);
        return rc;
    }
    size_t changes() const { return sends + queued + rebinds + failures; }

    bmContext *ctx = nullptr;
    std::string fs;
    Inventory *collect = nullptr;
    nfDate date{};
    size_t sends = 0, queued = 0, rebinds = 0, failures = 0, recorded = 0;
};

// The class every object is bound to: a backup copy group of modified mode.
struct Policy {
    Policy() {
        cg.bacgNum = 1;
        cg.bacopyMode = INCR_MODE_MODIFIED;
        mc.baCG = &cg;
        mc.mcNum = 2;
    }
    baCopyGroup cg{};
    S_mclass mc{};
};

// The walk's modes.
struct Mode {
    const char *name;
    int queryScope;
    bool diskCache;
    int memoryEfficient;
};
const Mode kModes[] = {
    {"mode 0 (whole inventory, list kept)", 1, false, 0},
    {"mode 1 (whole inventory)", 1, false, 1},
    {"mode 2 (files per directory)", 2, false, 1},
    {"disk cache", 1, true, 1},
};

// One incremental walk; the number of objects it changed (0 expected).
size_t walk(const std::string &top, const Mode &mode, Inventory &inventory, Policy &policy,
            const std::string &cacheDir, bmContext *gateCtx, int *rcOut, size_t *recorded = nullptr) {
    Counting sink;
    sink.ctx = gateCtx;
    sink.fs = top.substr(0, top.find_last_of('/'));
    BackMigrList *list = nullptr;
    if (gateCtx != nullptr) {
        gateCtx->list = &list;
        gateCtx->memoryEfficient = mode.memoryEfficient;
    }
    incrRequest req;
    req.top = top;
    req.queryScope = mode.queryScope;
    req.diskCache = mode.diskCache;
    req.diskCacheLoc = cacheDir;
    req.sessionUser = "root";
    req.policy.boundClass = &policy.mc;
    req.inventory = &inventory;
    req.sink = &sink;
    req.migrated = gateCtx;
    dateLocal(&req.serverDate);
    *rcOut = baIncrementalWalk(req);
    DestroyBackMigrList(&list);
    if (gateCtx != nullptr) {
        DestroyBackMigrIndex(gateCtx);
        gateCtx->list = nullptr;
    }
    if (recorded != nullptr)
        *recorded = sink.recorded;
    return sink.changes();
}

// The first backup of the tree: every object becomes a server version.
bool collect(const std::string &top, Inventory &inventory, Policy &policy, bmContext *gateCtx) {
    Counting sink;
    sink.ctx = gateCtx;
    sink.fs = top.substr(0, top.find_last_of('/'));
    sink.collect = &inventory;
    dateLocal(&sink.date);
    BackMigrList *list = nullptr;
    if (gateCtx != nullptr)
        gateCtx->list = &list;
    Inventory none;
    incrRequest req;
    req.top = top;
    req.policy.boundClass = &policy.mc;
    req.inventory = &none;
    req.sink = &sink;
    dateLocal(&req.serverDate);
    int rc = baIncrementalWalk(req);
    DestroyBackMigrList(&list);
    if (gateCtx != nullptr)
        gateCtx->list = nullptr;
    for (incrServerObject &o : inventory.dirs)
        o.attrib.mcNum = policy.mc.mcNum;
    for (auto &[d, files] : inventory.byDir)
        for (incrServerObject &o : files)
            o.attrib.mcNum = policy.mc.mcNum;
    return rc == 0 && sink.failures == 0 && inventory.objects == kFiles + kDirs;
}

long statusKiB(const char *field) {
    std::ifstream in("/proc/self/status");
    std::string line;
    size_t n = strlen(field);
    while (std::getline(in, line))
        if (line.compare(0, n, field) == 0 && line.size() > n && line[n] == ':')
            return atol(line.c_str() + n + 1);
    return -1;
}

// The resident memory one walk adds, in KiB: the walk runs in a child whose
// peak is reset first; -1 when it cannot be measured.
long residentOfWalk(const std::string &top, const Mode &mode, Inventory &inventory, Policy &policy,
                    const std::string &cacheDir) {
    int p[2];
    if (pipe(p) != 0)
        return -1;
    fflush(stdout);
    pid_t pid = fork();
    if (pid == 0) {
        close(p[0]);
        long grown = -1;
        // Free memory of the heap goes back first, so that what the walk
        // allocates shows in the peak.
        malloc_trim(0);
        int fd = open("/proc/self/clear_refs", O_WRONLY);
        if (fd >= 0 && write(fd, "5", 1) == 1) {
            long before = statusKiB("VmRSS");
            int rc = 0;
            walk(top, mode, inventory, policy, cacheDir, nullptr, &rc);
            long peak = statusKiB("VmHWM");
            if (rc == 0 && before >= 0 && peak >= before)
                grown = peak - before;
        }
        if (fd >= 0)
            close(fd);
        ssize_t w = write(p[1], &grown, sizeof grown);
        (void)w;
        _exit(0);
    }
    close(p[1]);
    long grown = -1;
    if (read(p[0], &grown, sizeof grown) != ssize_t(sizeof grown))
        grown = -1;
    close(p[0]);
    int st = 0;
    waitpid(pid, &st, 0);
    return grown;
}

// The floors of the walk, measured on the same tree: the two system calls
// the attribute read of every object takes (lstat and llistxattr), and for
// the disk cache its own work without the walk: every server object added,
// every one looked up and marked, the unmarked rest queried.
double statFloor(const std::string &top) {
    return best([&] {
        std::vector<char> names(4096);
        for (unsigned d = 0; d < kDirs; ++d) {
            std::string dir = top + "/d" + std::to_string(d);
            struct stat st {};
            lstat(dir.c_str(), &st);
            llistxattr(dir.c_str(), names.data(), 0);
            for (unsigned f = 0; f < kPerDir; ++f) {
                std::string path = dir + "/f" + std::to_string(f);
                lstat(path.c_str(), &st);
                llistxattr(path.c_str(), names.data(), 0);
            }
        }
    }, 3);
}

double cacheFloor(const std::string &top, Inventory &inventory, const std::string &cacheDir) {
    return best([&] {
        baCache cache(BACACHE_DEFAULT_KEY_SIZE, BACACHE_RECORD_LEN);
        if (cache.baCacheInit(top.c_str(), cacheDir.c_str(), 0) != 0)
            return;
        auto each = [&](const std::function<void(const incrServerObject &)> &fn) {
            for (const incrServerObject &o : inventory.dirs)
                fn(o);
            for (const auto &[d, files] : inventory.byDir)
                for (const incrServerObject &o : files)
                    fn(o);
        };
        each([&](const incrServerObject &o) { cache.baCacheAddEntry(o.path.c_str(), &o.attrib, o.objId, 0); });
        baCacheRecord rec;
        each([&](const incrServerObject &o) { cache.baCacheInspectEntry(o.path.c_str(), &rec); });
        void *current = nullptr;
        baCacheQueryUserData ud = {nullptr, &current, nullptr, nullptr};
        cache.baCacheQuery([](const char *, const void *, void *) { return 0; }, &ud, 0, nullptr);
        cache.baCacheClose(1);
    }, 3);
}

void plainTree() {
    char tmpl[] = "/var/tmp/vud-incr-bench-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) {
        skipped(kName, "no temporary directory");
        return;
    }
    const std::string base = tmpl, top = base + "/fs/tree", empty = base + "/empty",
                      cacheDir = base + "/cache";
    mkdir((base + "/fs").c_str(), 0755);
    mkdir(empty.c_str(), 0755);
    mkdir(cacheDir.c_str(), 0755);
    Policy policy;
    Inventory inventory;
    if (!makeTree(top, false) || !collect(top, inventory, policy, nullptr)) {
        skipped(kName, "cannot make or back up the tree");
    } else if (runArgv({"rsync", "--version", nullptr}) != 0) {
        skipped(kName, "rsync is not installed");
    } else {
        const std::string src = top + "/";
        const std::string dst = empty + "/";
        const std::string format = "%T@ %s %p\n";
        auto rsync = [&] { runArgv({"rsync", "-an", "--dry-run", src.c_str(), dst.c_str(), nullptr}); };
        auto find = [&] { runArgv({"find", top.c_str(), "-printf", format.c_str(), nullptr}); };
        for (const Mode &m : kModes) {
            size_t changed = 0;
            int rc = 0;
            auto ours = [&] { changed += walk(top, m, inventory, policy, cacheDir, nullptr, &rc); };
            std::string row = std::string("incremental of 100 000, ") + m.name;
            PairTiming t = interleaved(ours, rsync, 5);
            if (rc != 0 || changed != 0) {
                printf("%-34s failed: rc %d, %zu objects changed in a tree that did not change\n",
                       row.c_str(), rc, changed);
                continue;
            }
            rowGoal(row.c_str(), "rsync -an --dry-run", t, 0, 0.5);
            PairTiming f = interleaved(ours, find, 3);
            rowPair("  the same", "find -printf", f, 0);
            if (t.theirs.median / t.ours.median < 0.5) {
                double stats = statFloor(top);
                double cacheWork = m.diskCache ? cacheFloor(top, inventory, cacheDir) : 0;
                printf("  floor measured in this run: %.3f s the attribute reads (lstat and "
                       "llistxattr of 101 000 objects)%s",
                       stats, m.diskCache ? "" : "\n");
                if (m.diskCache)
                    printf(" + %.3f s the disk cache's own work (101 000 records added, looked up and "
                           "marked, queried) = %.3f s; rsync %.3f s\n",
                           cacheWork, stats + cacheWork, t.theirs.median);
                fflush(stdout);
            }
            long kib = residentOfWalk(top, m, inventory, policy, cacheDir);
            if (kib >= 0)
                printf("  resident memory of the walk: %.1f MiB (%zu server objects)\n", double(kib) / 1024,
                       inventory.objects);
            else
                printf("  resident memory of the walk: not measured\n");
            fflush(stdout);
        }
    }
    std::string rm = "rm -rf '" + base + "'";
    if (std::system(rm.c_str()) != 0)
        printf("%-34s could not remove %s\n", kName, tmpl);
}

// ---- 1 000 stubs on a managed file system ---------------------------------

// The node's file system is managed; the installation directory of space
// management is the machine's matter, not the benchmark's.
class ManagedState : public bmDmapiFileState {
public:
    bool managed(const char *) override { return true; }
};

// The peer's migrated copies over the node's verb session.
class PeerCopies : public bmServer {
public:
    explicit PeerCopies(Sess_o *s) : session(s) {}
    int migratedCopy(const s_midExtObjId &id, std::string *alias, Attrib *attrib,
                     ServerAttrib *serverAttrib) override {
        char name[1026] = {};
        uint32_t fsId = 0;
        int rc = hlQryOneMigrObj(session, id.bytes, 1, &fsId, name, attrib, serverAttrib);
        *alias = name;
        return rc;
    }
    Sess_o *session;
};

int stubsInner(const std::string &dir, int ready) {
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        skipped(kStubName, "no private mount namespace");
        return 0;
    }
    if (!coverNodeDirs(kStubName))
        return 0;
    if (write(ready, "r", 1) != 1)
        return 0;
    close(ready);
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    vudtest::MigrateNode node;
    node.traceFlags.clear();
    node.commandTrace = false;
    std::string why;
    bool skip = false;
    mkdir((dir + "/node").c_str(), 0755);
    if (!node.setUp(dir + "/node", "4G", &why, &skip)) {
        skipped(kStubName, why.c_str());
        return 0;
    }
    node.peer.setRecordBytes(false);
    const std::string plain = node.mnt + "/plain", stubbed = node.mnt + "/stubbed";
    if (!makeTree(plain, true) || !makeTree(stubbed, true)) {
        skipped(kStubName, "cannot write the trees in the image");
        return 0;
    }
    sync();
    std::vector<std::string> operands;
    for (unsigned d = 0; d < kStubDirs; ++d)
        operands.push_back(stubbed + "/d" + std::to_string(d) + "/*");
    std::string out;
    int rc = node.runCommand("vudmigrate", operands, &out, 600000);
    unsigned stubs = 0;
    for (unsigned d = 0; d < kStubDirs; ++d)
        for (unsigned f = 0; f < kPerDir; ++f)
            stubs += node.state(stubbed + "/d" + std::to_string(d) + "/f" + std::to_string(f)) ==
                     DMI_MIG_MIGRATED;
    if (rc != 0 || stubs != kStubDirs * kPerDir) {
        printf("%-34s failed: vudmigrate exit %d, %u stubs\n%s\n", kStubName, rc, stubs,
               out.substr(0, 2000).c_str());
        return 0;
    }

    ManagedState state;
    PeerCopies copies(node.session);
    bmContext ctx;
    ctx.state = &state;
    ctx.server = &copies;
    ctx.sid = node.sid;
    ctx.fsName = node.mnt.c_str();
    ctx.encrypted = [](const char *) { return false; };
    Policy policy;
    // The first backup of each tree, through the gate: the stubs' versions
    // record their state and external ids.
    Inventory plainInv, stubbedInv;
    if (!collect(plain, plainInv, policy, &ctx) || !collect(stubbed, stubbedInv, policy, &ctx)) {
        skipped(kStubName, "cannot back up the trees");
        return 0;
    }
    size_t retrievesBefore = node.received(vc::MigrRtrv).size();
    const std::string cacheDir = dir + "/cache";
    mkdir(cacheDir.c_str(), 0755);
    size_t changedPlain = 0, changedStubbed = 0, recorded = 0;
    int rcPlain = 0, rcStubbed = 0;
    const Mode &mode = kModes[2];
    PairTiming t = interleaved(
        [&] {
            size_t r = 0;
            changedStubbed += walk(stubbed, mode, stubbedInv, policy, cacheDir, &ctx, &rcStubbed, &r);
            recorded += r;
        },
        [&] { changedPlain += walk(plain, mode, plainInv, policy, cacheDir, &ctx, &rcPlain); }, 5);
    size_t recalls = node.received(vc::MigrRtrv).size() - retrievesBefore;
    unsigned still = 0;
    for (unsigned d = 0; d < kStubDirs; ++d)
        for (unsigned f = 0; f < kPerDir; ++f)
            still += node.state(stubbed + "/d" + std::to_string(d) + "/f" + std::to_string(f)) ==
                     DMI_MIG_MIGRATED;
    if (rcPlain != 0 || rcStubbed != 0 || changedPlain != 0 || changedStubbed != 0) {
        printf("%-34s failed: rc %d/%d, %zu/%zu objects changed in trees that did not change\n",
               kStubName, rcStubbed, rcPlain, changedStubbed, changedPlain);
        return 0;
    }
    int rcBare = 0;
    double bare = best([&] { walk(plain, mode, plainInv, policy, cacheDir, nullptr, &rcBare); }, 3);
    rowPair("incremental, 100 000 with 1 000 stubs", "the same without stubs", t, 0);
    printf("  the tree without stubs walked without the gate (as on a file system that is not "
           "managed): %.3f s\n", bare);
    printf("  through the migrated-file gate (%s): %zu recalls, %u of %u stubs still stubs, %zu "
           "recorded for the migrated-file pass\n",
           mode.name, recalls, still, kStubDirs * kPerDir, recorded);
    fflush(stdout);
    return 0;
}

void stubTree() {
    if (geteuid() != 0) {
        skipped(kStubName, "needs root (loop mounts, the broker, a private mount namespace)");
        return;
    }
    struct statvfs vfs {};
    if (statvfs("/var/tmp", &vfs) != 0 ||
        double(vfs.f_bavail) * double(vfs.f_frsize) < 3.0 * 1024 * 1024 * 1024) {
        skipped(kStubName, "less than 3 GiB free in /var/tmp");
        return;
    }
    char tmpl[] = "/var/tmp/vud-incr-stubs-bench-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) {
        skipped(kStubName, "no temporary directory");
        return;
    }
    vudtest::MadeDirs made({"/etc/pelk/Tarnwell", "/usr/opk/vrexfs"});
    int p[2];
    if (pipe(p) != 0) {
        skipped(kStubName, "no pipe");
        return;
    }
    fflush(stdout);
    pid_t pid = fork();
    if (pid == 0) {
        close(made.lockFd);
        close(p[0]);
        _exit(stubsInner(tmpl, p[1]));
    }
    close(p[1]);
    char c = 0;
    // Once the child has its own mounts over the directories the shared
    // lock goes, so that other tests are not kept waiting for the whole run.
    if (read(p[0], &c, 1) == 1 && made.lockFd >= 0)
        flock(made.lockFd, LOCK_UN);
    close(p[0]);
    int st = 0;
    waitpid(pid, &st, 0);
    std::string rm = std::string("rm -rf '") + tmpl + "'";
    if (std::system(rm.c_str()) != 0)
        printf("%-34s could not remove %s\n", kStubName, tmpl);
}

} // namespace

namespace vudbench {

void benchIncremental() {
    mpPoolInit();
    plainTree();
    stubTree();
}

} // namespace vudbench
