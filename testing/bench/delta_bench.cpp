// Chunking and delta files against the standard tools on the same bytes in
// the same run.  Chunking reads a 1 GiB file of which about half repeats
// earlier stretches and cuts it into content-defined chunks, set against
// sha1sum reading and hashing the same file.  Deltas: a 6 MiB file with
// insertions, deletions and moved stretches against its byte-copy base, a
// 100 MiB file edited in place against its block-hash base, and the rebuild
// of each, set against xdelta3 encoding and decoding the same pair (rsync
// writing a batch where xdelta3 is missing).
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "testing/bench/bench.h"
#include "testing/delta_files.h"
#include "transforms/delta_file.h"
#include "transforms/delta_rebuild.h"
#include "transforms/rabin_chunker.h"

extern char **environ;

namespace {

using namespace vudbench;
using vudtest::Bytes;

// Volatile, so the count stored in each timed round must really be written and the chunking behind
// it cannot be dropped as unused.
volatile uint64_t g_chunks = 0;

// The program's path when it is on PATH, else empty.
std::string findTool(const char *name) {
    const char *path = getenv("PATH");
    std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
    size_t at = 0;
    // For "/usr/bin:/bin" the first entry ends at 8 and the search goes on at 9; the last one ends
    // at the length, 13, and at = 14 ends the loop.
    while (at <= dirs.size()) {
        size_t end = dirs.find(':', at);
        if (end == std::string::npos)
            end = dirs.size();
        std::string candidate = dirs.substr(at, end - at) + "/" + name;
        if (access(candidate.c_str(), X_OK) == 0)
            return candidate;
        at = end + 1;
    }
    return "";
}

// Runs the argument vector with its output thrown away: true on exit 0.
bool run(const std::vector<std::string> &args) {
    // The pointers lead into the strings of args, which outlive the spawn call; the null that
    // posix_spawn needs as an end mark follows them.
    std::vector<char *> argv;
    for (const std::string &a : args)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid;
    // posix_spawn does not search PATH, so the first argument must be a full path, as findTool
    // returns. It reports failure by its return value.
    int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0)
        return false;
    int status = 0;
    // A signal can interrupt the wait; trying again keeps the child from being left unreaped and
    // status from being read unset.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Chunks the file in 1 MiB reads as a deduplicator does: the chunk count.
uint64_t chunkFile(const std::string &path) {
    RabinInit(0xFFFF, 2048, 1048576); // average 64 KiB
    _FingerPrintCtlDesc ctl{};
    RabinReset(&ctl);
    RabinSetMask(&ctl, vudtest::fileSize(path));
    int fd = open(path.c_str(), O_RDONLY);
    std::vector<uint8_t> buf(1 << 20);
    uint64_t chunks = 0;
    ssize_t n;
    while ((n = read(fd, buf.data(), buf.size())) > 0) {
        const uint8_t *cur = buf.data();
        int left = static_cast<int>(n);
        while (left > 0) {
            int found = 0, offset = 0;
            RabinLocateFP(&ctl, cur, left, &found, &offset);
            // No boundary means the chunker has taken in all that was left. Its state stays in
            // ctl, and the open chunk goes on with the next read.
            if (!found)
                break;
            ++chunks;
            RabinReset(&ctl);
            cur += offset;
            left -= offset;
        }
    }
    close(fd);
    // Adds the last chunk, which the end of the file closes and no boundary does.
    return chunks + 1;
}

void benchChunking(const vudtest::TempDir &dir) {
    const char *name = "Rabin chunking 1 GiB (50% repeats)";
    std::string sha1sum = findTool("sha1sum");
    if (sha1sum.empty()) {
        skipped(name, "sha1sum is not installed");
        return;
    }
    std::string path = dir / "stream";
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // 16 pieces of 64 MiB make the 1 GiB given to row below. Each has its own seed, so the pieces
    // differ and the repeats come from within a piece.
    for (uint64_t seed = 1; seed <= 16; ++seed) {
        Bytes piece = vudtest::repetitiveBytes(64u << 20, 0.5, seed);
        if (write(fd, piece.data(), piece.size()) != static_cast<ssize_t>(piece.size())) {
            close(fd);
            skipped(name, "cannot write the 1 GiB test file");
            return;
        }
    }
    close(fd);
    double ours = best([&] { g_chunks = chunkFile(path); }, 3);
    bool ok = true;
    // run stands before ok, so the tool is started in every round even after a failure, while one
    // failure is enough to keep ok false.
    double theirs = best([&] { ok = run({sha1sum, path}) && ok; }, 3);
    if (!ok) {
        skipped(name, "sha1sum failed");
        return;
    }
    row(name, "sha1sum", ours, theirs, double(1u << 30));
    printf("%-34s %llu chunks\n", "", static_cast<unsigned long long>(g_chunks));
    // Gives back 1 GiB before benchDeltas fills the same directory.
    unlink(path.c_str());
}

// One file pair by path; blocks selects the encoder that works from block hashes instead of the
// one that reads the base itself.
struct Pair {
    const char *name;
    std::string base, fresh;
    bool blocks;
};

void benchDeltas(const vudtest::TempDir &dir) {
    std::string xdelta = findTool("xdelta3");
    // Looked up only when xdelta3 is missing, so below an empty xdelta means that rsync is the
    // tool.
    std::string rsync = xdelta.empty() ? findTool("rsync") : "";
    if (xdelta.empty() && rsync.empty()) {
        skipped("delta files", "neither xdelta3 nor rsync is installed");
        return;
    }
    ccCacheState state{CC_DIFF_WINDOW, CC_DIFF_MODULUS};
    dcObject obj{};
    // The object keeps a pointer to the local state, which therefore has to live as long as both
    // encodings use it.
    obj.state = &state;

    std::vector<Pair> pairs;
    {
        // The braces free these buffers before any timing starts; the pairs keep only paths.
        Bytes base = vudtest::repetitiveBytes(6u << 20, 0.2, 7);
        Bytes fresh = vudtest::editedCopy(base, 30, 4000, 8);
        pairs.push_back({"byte delta 6 MiB", dir / "b6", dir / "n6", false});
        vudtest::writeFile(pairs.back().base, base);
        vudtest::writeFile(pairs.back().fresh, fresh);
    }
    {
        size_t size = 100u << 20;
        Bytes base = vudtest::repetitiveBytes(size, 0.2, 9);
        Bytes fresh = base;
        vudtest::Rng r(10);
        // 30 overwrites of 2000 bytes change at most 60000 bytes. The limit of size - 2000 keeps
        // each inside the file, and the length stays that of the base.
        for (int i = 0; i < 30; ++i)
            r.fill(fresh.data() + r.below(size - 2000), 2000);
        pairs.push_back({"block delta 100 MiB", dir / "b100", dir / "n100", true});
        vudtest::writeFile(pairs.back().base, base);
        vudtest::writeFile(pairs.back().fresh, fresh);
        // Rounded down to a multiple of 4096: 32 * 104857600 / 65536 + 1 = 51201, which gives 12 *
        // 4096 = 49152. A file under about 8 MiB would come out as 0.
        uint32_t block = static_cast<uint32_t>(32 * size / 65536 + 1) / 4096 * 4096;
        vudtest::writeFile(dir / "h100", vudtest::blockHashBase(base.data(), size, block));
    }

    for (const Pair &p : pairs) {
        std::string delta = dir / "delta", out = dir / "out", theirs = dir / "theirs";
        uint64_t newSize = vudtest::fileSize(p.fresh);
        int rc = 0;
        double ourTime = best([&] {
            unlink(delta.c_str());
            // The hash file's name is fixed, so it fits the single pair that has blocks set; a
            // second such pair needs a hash file of its own.
            rc = p.blocks ? dcBlock2Delta(&obj, (dir / "h100").c_str(), p.fresh.c_str(),
                                          delta.c_str(), newSize)
                          : dcHPCPDiff(&obj, p.base.c_str(), p.fresh.c_str(), delta.c_str());
        });
        if (rc != 0) {
            skipped(p.name, "our delta failed");
            continue;
        }
        std::vector<std::string> encode =
            !xdelta.empty()
                ? std::vector<std::string>{xdelta, "-e", "-f", "-s", p.base, p.fresh, theirs}
                : std::vector<std::string>{rsync, "--no-whole-file", "--only-write-batch=" + theirs,
                                           p.fresh, dir / "rsync-dest"};
        // rsync takes its base from the destination, so a copy of the base is put there first,
        // outside the timing. Writing only the batch leaves it unchanged for the next round.
        if (xdelta.empty())
            run({"/bin/cp", p.base, dir / "rsync-dest"});
        bool ok = true;
        double toolTime = best([&] {
            unlink(theirs.c_str());
            ok = run(encode) && ok;
        });
        const char *tool = xdelta.empty() ? "rsync --only-write-batch" : "xdelta3 -e";
        if (!ok) {
            skipped(p.name, "the standard tool failed");
            continue;
        }
        std::string label = std::string(p.name) + " encode";
        row(label.c_str(), tool, ourTime, toolTime, 0);
        printf("%-34s %14llu %14llu bytes of delta\n", "",
               static_cast<unsigned long long>(vudtest::fileSize(delta)),
               static_cast<unsigned long long>(vudtest::fileSize(theirs)));

        uint64_t count = 0;
        double rebuildTime = best([&] {
            // Each round rebuilds into an empty file, so no bytes of an earlier round can make a
            // bad rebuild look right.
            vudtest::writeFile(out, Bytes());
            // Takes the real base for both kinds of delta: the hashes are enough to find unchanged
            // blocks but not to restore their bytes.
            rc = dcReconstruct(p.base.c_str(), delta.c_str(), out.c_str(), &count);
        });
        // The comparison is outside the timing. cmp gives 0 only for identical files, so a rebuild
        // that returned 0 with wrong bytes is not reported as a time.
        bool same = rc == 0 && run({"/usr/bin/cmp", "-s", p.fresh, out});
        if (!same) {
            skipped(p.name, "our rebuild differs from the new file");
            continue;
        }
        // The batch has no decoding counterpart here, so with rsync the rebuild is checked but
        // gets no row.
        if (xdelta.empty())
            continue;
        std::string decoded = dir / "decoded";
        double decodeTime = best([&] {
            ok = run({xdelta, "-d", "-f", "-s", p.base, theirs, decoded}) && ok;
        });
        label = std::string(p.name) + " rebuild";
        if (ok)
            row(label.c_str(), "xdelta3 -d", rebuildTime, decodeTime, double(newSize));
    }
}

} // namespace

namespace vudbench {

void benchDelta() {
    // Shared by both benchmarks and declared here, so the directory outlives their files.
    vudtest::TempDir dir;
    if (dir.path.empty()) {
        skipped("delta", "no temporary directory");
        return;
    }
    benchChunking(dir);
    benchDeltas(dir);
}

} // namespace vudbench
