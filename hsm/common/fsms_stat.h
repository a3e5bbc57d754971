// The status file of a managed file system, "<fs>/.Tarnwell/status": the
// running totals of migrated and premigrated ("shadowed") blocks and files,
// a 64-byte summary followed by one 36-byte record per storage pool.
//
//   offset 0            summary (`status`): eight unsigned 64-bit fields
//   offset 64 + 36 * i  pool record i (`StoragePoolMigStatus`): unsigned
//                       32-bit pool id, then four unsigned 64-bit counters
//
// All numbers are little-endian without padding and are read and written
// field by field.  An older file of exactly 32 bytes holds the summary as
// eight signed 32-bit values (widened with their sign when read) and no
// pool records; the first write of the summary makes it the 64-byte form.
//
// Reads take a shared, writes an exclusive whole-file record lock, waiting.
// A process that is not root writes through the root daemon (remoteUpdate).
#pragma once

#include <cstdint>
#include <vector>

#include "hsm/rootd/jyxps_file.h"

constexpr unsigned FSMS_STATUS_SIZE = 64;
constexpr unsigned FSMS_STATUS_OLD_SIZE = 32;
constexpr unsigned FSMS_POOL_RECORD_SIZE = 36;
// The status file under the file system's path.
#define FSMS_STATUS_FILE ".Tarnwell/status"
// Permission bits of a status file made here: other users reach it through
// the root daemon.
constexpr unsigned FSMS_STATUS_MODE = 0644;

// Result codes.
constexpr int FSMS_RC_NO_MEMORY = 102; // the path text cannot be formed
constexpr int FSMS_RC_OPEN = 847;      // the file cannot be opened

struct status {
    uint64_t migratedBlocks;
    uint64_t migratedFiles;
    uint64_t shadowedBlocks;
    uint64_t shadowedFiles;
    // Not kept up to date in the file: readers that report status fill
    // them in memory.
    uint64_t availBlocks;
    uint64_t totalInodes;
    uint64_t usedBlocks;
    uint64_t usedInodes;
};

struct StoragePoolMigStatus {
    uint32_t poolId;
    uint64_t migratedBlocks;
    uint64_t migratedFiles;
    uint64_t shadowedBlocks;
    uint64_t shadowedFiles;
};

// The first record of a vector with the pool id.
struct ByStoragePoolId {
    explicit ByStoragePoolId(uint32_t id) : m_id(id) {}
    bool operator()(const StoragePoolMigStatus &record) const { return record.poolId == m_id; }
    uint32_t m_id;
};

// Whether the migrated pair and the shadowed pair are added or subtracted.
enum StatusUpdMode : unsigned {
    StatusAddMigAddShadow = 0, // flags 5
    StatusAddMigSubShadow = 1, // flags 9
    StatusSubMigAddShadow = 2, // flags 6
    StatusSubMigSubShadow = 3  // flags 10
};

// The root daemon's flags byte of a mode (1/2 add/subtract the migrated
// pair, 4/8 the shadowed pair).
uint8_t statusUpdFlags(StatusUpdMode mode);
// The arithmetic of an update: an addition wraps; a subtraction from a
// blocks counter stops at 0, one from a files counter that exceeds it
// leaves the counter unchanged.
uint64_t statusAddBlocks(uint64_t stored, uint64_t amount, bool subtract);
uint64_t statusAddFiles(uint64_t stored, uint64_t amount, bool subtract);

// Field-by-field forms of the records (little-endian).
void encodeStatus(const status &record, unsigned char out[FSMS_STATUS_SIZE]);
void decodeStatus(const unsigned char in[FSMS_STATUS_SIZE], status &record);
// The older 32-byte summary, each signed 32-bit value widened with its sign.
void decodeOldStatus(const unsigned char in[FSMS_STATUS_OLD_SIZE], status &record);
void encodePoolStatus(const StoragePoolMigStatus &record, unsigned char out[FSMS_POOL_RECORD_SIZE]);
void decodePoolStatus(const unsigned char in[FSMS_POOL_RECORD_SIZE], StoragePoolMigStatus &record);

class FsmsStat {
public:
    FsmsStat();
    virtual ~FsmsStat();
    FsmsStat(const FsmsStat &) = delete;
    FsmsStat &operator=(const FsmsStat &) = delete;

    // Opens "<fsPath>/.Tarnwell/status": AccessReadWrite to read or update
    // (the file must exist), AccessWrite to overwrite (created 0644 when
    // missing).  0; 102; 847 (message 9178, no file held).
    int Open(const char *fsPath, AccessMode mode);
    // The summary under a shared lock; 0, or -1 (also when the lock fails).
    int Get(const char *fsPath, status *out);
    // Replaces the summary with record under an exclusive lock (pool records
    // after it stay); 0, or -1 (also when the lock fails).
    virtual int OverWrite(const char *fsPath, status *record);
    // Adds or subtracts the counters of amounts under an exclusive lock
    // (retried 3 times, 100 ms apart, on EINTR, EAGAIN, EACCES).  0; -1
    // when the file cannot be read or written; the lock call's code.
    virtual int Update(const char *fsPath, status *amounts, StatusUpdMode mode);
    // The same change through the root daemon (pool 0); no Open needed.
    // rpcStatusUpdate's result, or 102.
    virtual int remoteUpdate(const char *fsPath, status *amounts, StatusUpdMode mode);
    void Close();

    // Unlocked read and write of the summary; 0 or -1.  A read leaves the
    // file position at the first pool record.
    int ReadStatFile(status *out);
    int WriteStatFile(status *record);

    const char *statusPath() const { return m_statusPath; }

    // The number of writes of status files this process made (here and
    // through the root daemon), and of summaries it read with Get: a
    // caller that keeps what it read knows by the first when its own
    // writes made that stale.
    static unsigned long writesOfThisProcess();
    static unsigned long getsOfThisProcess();

protected:
    // Whole-file lock with the retries of Update; 0, or the last lock code.
    int lockForUpdate();
    void unlock();
    // The file cut to length bytes; 0 or -1.
    int truncateTo(uint64_t length);

    char m_statusPath[10240];
    JyxpsFile *m_file = nullptr;
    int m_extPermsWereEnabled = 0;
};

class FsmsStatStoragePool : public FsmsStat {
public:
    explicit FsmsStatStoragePool(const char *fsPath = nullptr);
    ~FsmsStatStoragePool() override;

    // The summary-only forms of FsmsStat: pool records stay untouched.
    int OverWrite(const char *fsPath, status *record) override;
    int Update(const char *fsPath, status *amounts, StatusUpdMode mode) override;
    int remoteUpdate(const char *fsPath, status *amounts, StatusUpdMode mode) override;

    // Summary and records under a shared lock; 0, or -1 when the file
    // cannot be read completely (the complete records read stay).
    int GetPools(const char *fsPath, std::vector<StoragePoolMigStatus> &records, status &summary);
    int GetPools(const char *fsPath, std::vector<StoragePoolMigStatus> &records);
    // Changes the record of poolId (appended when missing) and the summary
    // by amounts; 0 or -1.
    int UpdatePool(const char *fsPath, StoragePoolMigStatus &amounts, StatusUpdMode mode,
                   unsigned poolId);
    // The records and their sums as the summary, from byte 0; the file is
    // cut after the last record.  0 or -1.
    int OverWrite(const char *fsPath, std::vector<StoragePoolMigStatus> &records);
    // UpdatePool through the root daemon; rpcStatusUpdate's result, or 102.
    int remoteUpdate(const char *fsPath, StoragePoolMigStatus &amounts, StatusUpdMode mode,
                     unsigned poolId);

    // Unlocked building blocks.
    int ReadStatFile(status &summary, std::vector<StoragePoolMigStatus> &records);
    int WriteStatFile(status &summary, std::vector<StoragePoolMigStatus> &records);
    int WriteStatFile(std::vector<StoragePoolMigStatus> &records);
    static void createSummary(status &summary, const std::vector<StoragePoolMigStatus> &records);
    int writePoolStatus(StoragePoolMigStatus &record);

    using FsmsStat::ReadStatFile;
    using FsmsStat::WriteStatFile;

private:
    // The file's bytes as last read or written.
    std::vector<unsigned char> m_buffer;
};

// A new, unopened FsmsStatStoragePool; deleted through FsmsStat.
FsmsStat *createFsmsStat(const char *fsPath);
