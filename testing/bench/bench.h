// The helpers every benchmark of vud_bench shares, and the benchmarks that
// live in files of their own.
#ifndef TESTING_BENCH_BENCH_H
#define TESTING_BENCH_BENCH_H

#include <functional>
#include <string>
#include <vector>

namespace vudbench {

// Seconds of the fastest of rounds runs of fn.
double best(const std::function<void()> &fn, int rounds = 5);

// The seconds of rounds runs of one side: the median, the fastest and the
// slowest.
struct Timing {
    double median = 0, fastest = 0, slowest = 0;
};

// Both sides of a pair, their rounds interleaved (ours, theirs, ours,
// theirs, ...) so that a change of the machine's load falls on both alike.
struct PairTiming {
    Timing ours, theirs;
};
PairTiming interleaved(const std::function<void()> &ours, const std::function<void()> &theirs,
                       int rounds = 5);
// The same with an untimed step before each run of a side (its files made
// anew, the last copy removed), so that every round starts from the same
// state; an empty step does nothing.
PairTiming interleaved(const std::function<void()> &prepareOurs, const std::function<void()> &ours,
                       const std::function<void()> &prepareTheirs,
                       const std::function<void()> &theirs, int rounds);

// The median and the spread of a list of seconds.
Timing timingOf(std::vector<double> seconds);

// The machine's load averages as /proc/loadavg gives them ("?" without it).
std::string loadText();

// The column heads.
void header();

// One pair; bytes > 0 adds the throughput of both, else the total times.
void row(const char *name, const char *standard, double ours, double theirs, double bytes);

// One pair with figures already written out; ratio is our time divided by
// the standard's.
void rowText(const char *name, const char *standard, const char *ours, const char *theirs,
             double ratio);

// One pair of the speed goals: the row, then the standard's time over ours
// (above 1 ours is faster) and whether it reaches goal.
void rowGoal(const char *name, const char *standard, double ours, double theirs, double bytes,
             double goal);

// One interleaved pair of the speed goals: the medians as rowGoal prints
// them, then each side's spread and the load of the machine during the run.
void rowGoal(const char *name, const char *standard, const PairTiming &t, double bytes,
             double goal);
// The same without a goal.
void rowPair(const char *name, const char *standard, const PairTiming &t, double bytes);

// Runs argv (null-terminated) and waits for it: its exit code, -1 when it
// did not exit.  Standard output goes to out when given, else with standard
// error to /dev/null.
int runArgv(const std::vector<const char *> &argv, int out = -1);

// A benchmark that cannot run here, and why.
void skipped(const char *name, const char *why);

// In a private mount namespace: an empty tmpfs over /run and the node's
// directories (/etc/pelk/Tarnwell, /usr/opk/vrexfs), each made first where
// the machine has none yet.  False, with the benchmark skipped, when one
// cannot be covered.
bool coverNodeDirs(const char *name);

// The DMAPI layer on real accesses (dmapi_bench.cpp).
void benchDmapi();

// The DMAPI facade against dd and the bare dm_ calls (facade_bench.cpp).
void benchFacade();
// The recall data writer against dd conv=fsync (recall_bench.cpp).
void benchRecall();

// Objects read as block streams against tar (stream_bench.cpp).
void benchStreams();
// Content-defined chunking and delta files (delta_bench.cpp).
void benchDelta();
// LZW compression and expansion against compress and gzip (lzw_bench.cpp).
void benchLzw();
// The local database's B-tree against SQLite (btree_bench.cpp).
void benchBtree();
// 200 000 keys of 40 to 44 bytes inserted, looked up and scanned in order,
// against SQLite (btree_bench.cpp).
void benchBtreeInserts();
// Restore from the test peer against tar xf (restore_bench.cpp).
void benchRestore();
// Client-side deduplication against sha1sum (dedup_bench.cpp).
void benchDedup();
// Chunking and chunk digests of 256 MiB against OpenSSL SHA-1 (dedup_bench.cpp).
void benchChunkDigests();
// The no-query restore over one and over three sessions against tar xf
// (nqr_bench.cpp).
void benchNqr();
// A restore from a backup-set volume through the virtual server against
// dd and tar xf (backupset_bench.cpp).
void benchBackupSet();
// MountPoint of 10 000 paths against stat -c %m (mountpoint_bench.cpp).
void benchMountPoint();
// A candidate list of a million lines read and its rest rewritten, against
// wc -l and tail -n +K (candidate_bench.cpp).
void benchCandidates();
// Pool-record updates of a status file against a Python loop of lockf,
// pread and pwrite (pool_record_bench.cpp).
void benchPoolRecords();
// The root daemon's null call against rpcinfo -t (rootd_bench.cpp).
void benchRootd();
// Reserved space filled and freed against dd and truncate
// (reserved_space_bench.cpp).
void benchReservedSpace();
// Invisible reads of a user that is not root through the root daemon
// against root's dd (rootd_client_bench.cpp).
void benchRootdClient();
// The object data sender's plain and compressed send of 1 GiB against a raw
// loopback TCP sink and gzip -1 (send_bench.cpp).
void benchSend();
// vudmigrate of 2 000 small files and of a 1 GiB file into the test peer
// against cp into its store directory (migrate_bench.cpp).
void benchMigrate();
// A selective backup through the backup controller to the test peer against
// tar cf into a loopback TCP sink (backup_bench.cpp).
void benchBackup();
// An incremental backup of 100 000 unchanged files in modes 0, 1, 2 and with
// the disk cache against rsync -an --dry-run and find -printf, and the same
// tree with 1 000 stubs on a managed file system (incremental_bench.cpp).
void benchIncremental();

// The LAN-free proxy relaying 1 GiB of ExtData verbs to the test peer,
// against a socat loopback relay of the same bytes (lanfree_bench.cpp).
void benchLanFree();

} // namespace vudbench

#endif
