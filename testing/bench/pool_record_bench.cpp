// 10 000 pool-record updates of a status file (FsmsStatStoragePool::
// UpdatePool: exclusive lock, the whole file read, one record and the
// summary changed, the file written, unlock) against a Python loop of
// lockf, pread and pwrite on the same file, timed inside its own run.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

#include "hsm/common/fsms_stat.h"
#include "testing/bench/bench.h"

namespace {

using namespace vudbench;
namespace fs = std::filesystem;

constexpr int kUpdates = 10000;
// The Python script has this count written into it as i % 8, so the two must change together.
constexpr int kPools = 8;

// The loop adds 1 to the 64-bit value at offset 0 and to one in the chosen record. For i = 11 the
// record is 11 % 8 = 3, which starts at 64 + 36 * 3 = 172, and the value changed lies at 176. The
// clock starts after the file is open, so interpreter start-up is left out.
const char kPython[] = R"(import fcntl, os, struct, sys, time
path, n = sys.argv[1], int(sys.argv[2])
fd = os.open(path, os.O_RDWR)
size = os.fstat(fd).st_size
start = time.perf_counter()
for i in range(n):
    fcntl.lockf(fd, fcntl.LOCK_EX)
    b = bytearray(os.pread(fd, size, 0))
    struct.pack_into('<Q', b, 0, struct.unpack_from('<Q', b, 0)[0] + 1)
    o = 64 + 36 * (i % 8)
    struct.pack_into('<Q', b, o + 4, struct.unpack_from('<Q', b, o + 4)[0] + 1)
    os.pwrite(fd, b, 0)
    fcntl.lockf(fd, fcntl.LOCK_UN)
print(time.perf_counter() - start)
)";

// The Python loop's own time in seconds, or a negative value.
double pythonLoop(const std::string &path) {
    // The script travels in an environment variable because the shell doesn't parse an expanded
    // value again: its quotes and newlines reach python3 unchanged.
    std::string cmd = "python3 -c \"$VUD_BENCH_PY\" '" + path + "' " + std::to_string(kUpdates);
    setenv("VUD_BENCH_PY", kPython, 1);
    FILE *p = popen(cmd.c_str(), "r");
    // The child got its copy of the environment in popen, so the variable can go at once.
    unsetenv("VUD_BENCH_PY");
    if (p == nullptr)
        return -1;
    double seconds = -1;
    if (fscanf(p, "%lf", &seconds) != 1)
        seconds = -1;
    // A number alone is not enough: a non-zero exit status also gives -1, as when the shell finds
    // no python3.
    return pclose(p) == 0 ? seconds : -1;
}

} // namespace

namespace vudbench {

void benchPoolRecords() {
    const char *name = "10 000 pool-record updates";
    char tmpl[] = "/tmp/vudbenchpoolXXXXXX";
    if (mkdtemp(tmpl) == nullptr) {
        skipped(name, "no scratch directory");
        return;
    }
    std::string fsPath = tmpl;
    fs::create_directories(fsPath + "/.Tarnwell");
    // Python opens this path without creating it, so it has to name the file that the status
    // object below writes.
    std::string path = fsPath + "/.Tarnwell/status";

    FsmsStatStoragePool stat(fsPath.c_str());
    std::vector<StoragePoolMigStatus> records;
    for (unsigned i = 0; i < kPools; ++i)
        records.push_back({i, 0, 0, 0, 0});
    if (stat.Open(fsPath.c_str(), AccessWrite) != 0 ||
        stat.OverWrite(fsPath.c_str(), records) != 0) {
        skipped(name, "the status file cannot be made");
        fs::remove_all(fsPath);
        return;
    }
    // The object that made the file is closed before a second one opens it for the timed updates.
    stat.Close();
    FsmsStatStoragePool updater(fsPath.c_str());
    if (updater.Open(fsPath.c_str(), AccessReadWrite) != 0) {
        skipped(name, "the status file cannot be opened");
        fs::remove_all(fsPath);
        return;
    }
    // A failed update doesn't stop the loop; the flag stays set and turns the whole result into a
    // skipped row.
    bool failed = false;
    double ours = best([&] {
        StoragePoolMigStatus amounts = {0, 1, 1, 0, 0};
        for (int i = 0; i < kUpdates; ++i)
            if (updater.UpdatePool(fsPath.c_str(), amounts, StatusAddMigAddShadow,
                                   (unsigned)(i % kPools)) != 0)
                failed = true;
    });
    updater.Close();
    // Keeps the fastest of five runs. 1e30 is above any real time, so the first run replaces it;
    // one failed run sets -1 and ends the rounds.
    double theirs = 1e30;
    for (int round = 0; round < 5; ++round) {
        double t = pythonLoop(path);
        if (t < 0) {
            theirs = -1;
            break;
        }
        theirs = t < theirs ? t : theirs;
    }
    if (failed)
        skipped(name, "an update failed");
    else if (theirs < 0)
        skipped(name, "python3 did not run");
    else
        row(name, "python lockf, pread, pwrite loop", ours, theirs, 0);
    fs::remove_all(fsPath);
}

} // namespace vudbench
