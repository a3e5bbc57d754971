// The candidate scout: answers the candidate requests of the migrating
// processes (candidate_pool.h) with a candidates pool of the file system,
// the migratable files in order of their migration weight, written as
// "%f %llu %d <path below the mount point>" lines: weight, size in bytes and
// the storage pool asked for.  Its progress goes into the file system's
// scout record.
#pragma once

#include <csignal>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

class HsmFsEntry;
class HsmSetScoutProgress;
class mountedFSTable;

struct ScoutScanCounts {
    unsigned long long found = 0;   // eligible files
    unsigned long long written = 0; // lines written (at most the entry's maximum)
};

// Scans the file system of entry for the files of pool (0: every file) and
// writes its pool file "APool<fs id>" of the candidates directory (a new
// file renamed over the old one, mode 0644; the directory made 0755 when
// missing).  0, or -1 when the pool file cannot be written.
int scoutWriteCandidates(const HsmFsEntry &entry, unsigned pool, uint64_t sid,
                         mountedFSTable *mounted, HsmSetScoutProgress &progress,
                         ScoutScanCounts *counts);

// The scout records of the file systems, kept while the daemon runs (each
// written with pid 0 when it goes).
using ScoutRecords = std::map<std::string, std::unique_ptr<HsmSetScoutProgress>>;

// Answers every pending request of the managed file systems once: the
// request is removed, the pool written and the ready notification made.
// The number of requests answered.
int scoutServeRequests(uint64_t sid, int loop, ScoutRecords &records);

// The daemon's loop: a pass every second until *stop becomes non-zero.
void scoutDaemonLoop(uint64_t sid, volatile sig_atomic_t *stop);
