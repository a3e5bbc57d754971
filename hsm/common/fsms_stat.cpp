// The status file of a managed file system: its summary and pool records,
// read and written field by field under whole-file record locks.
#include "hsm/common/fsms_stat.h"

#include <atomic>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <unistd.h>

#include "foundation/environment.h"
#include "foundation/guarded_memory.h"
#include "hsm/common/hsm_services.h"
#include "hsm/common/named_locks.h"
#include "hsm/common/program_identity.h"
#include "hsm/rootd/rootd_client.h"
#include "messages/trace.h"

// Keeps the migration counters of a file system in a status file: a summary, then one record for
// each storage pool. Callers Open() the file, read or change it and Close() it; a change made here
// holds an exclusive lock across reading, applyMode() and writing, and reads take a shared lock.
// FsmsStat handles the summary alone, while FsmsStatStoragePool also handles the pool records and
// keeps the summary in step with them. The remoteUpdate() methods need no open file, as they send
// the amounts through the rootd client. The encode and decode functions fix the byte layout, so
// the file does not depend on the machine's structure layout.
static const char trSrcFile[] = __FILE_NAME__;

namespace {
// Counts attempts, not successes: remote updates are included, and the count rises before the
// write or the call is made. Relaxed order is enough because no other data depends on these
// counters.
std::atomic<unsigned long> statusWrites{0};
// Raised by FsmsStat::Get() alone; reading through GetPools() is not counted.
std::atomic<unsigned long> statusGets{0};
} // namespace

unsigned long FsmsStat::writesOfThisProcess() {
    return statusWrites.load(std::memory_order_relaxed);
}

unsigned long FsmsStat::getsOfThisProcess() {
    return statusGets.load(std::memory_order_relaxed);
}

namespace {

constexpr int LOCK_RETRIES = 3;
constexpr unsigned LOCK_RETRY_DELAY_US = 100 * 1000;

// Lowest byte first on any machine: 0x0102 is stored as 02 01 followed by six zero bytes.
void put64(unsigned char *p, uint64_t v) {
    for (int i = 0; i < 8; ++i)
        p[i] = (unsigned char)(v >> (8 * i));
}

void put32(unsigned char *p, uint32_t v) {
    for (int i = 0; i < 4; ++i)
        p[i] = (unsigned char)(v >> (8 * i));
}

// Starts at the last byte, which is the highest, and shifts it up as the lower ones follow; the
// exact reverse of put64().
uint64_t get64(const unsigned char *p) {
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i)
        v = v << 8 | p[i];
    return v;
}

uint32_t get32(const unsigned char *p) {
    return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

bool subtractsMigrated(StatusUpdMode mode) {
    return mode == StatusSubMigAddShadow || mode == StatusSubMigSubShadow;
}

bool subtractsShadowed(StatusUpdMode mode) {
    return mode == StatusAddMigSubShadow || mode == StatusSubMigSubShadow;
}

// Reads up to length bytes, more than one read where the system returns
// fewer.  0 with *got the bytes read (short only at the end of the file);
// -1 when a read fails.
int readFully(JyxpsFile *file, unsigned char *buffer, unsigned length, unsigned *got) {
    *got = 0;
    while (*got < length) {
        unsigned n = 0;
        if (file->Read(buffer + *got, length - *got, &n) != 0)
            return -1;
        if (n == 0)
            break;
        *got += n;
    }
    return 0;
}

// 0 when all length bytes were written; -1 when a write fails; 1 when the
// system took fewer.
int writeFully(JyxpsFile *file, const unsigned char *buffer, unsigned length) {
    unsigned done = 0;
    while (done < length) {
        unsigned n = 0;
        if (file->Write(buffer + done, length - done, &n) != 0)
            return -1;
        // The write reported no error, so errno says nothing about it. The separate result lets
        // callers leave out the message that prints errno.
        if (n == 0)
            return 1;
        done += n;
    }
    return 0;
}

// The status-file path of fsPath as a new string (VUD_FREE), null with
// message 9184 when it cannot be formed.
char *formStatusPath(const char *fsPath) {
    // A null fsPath counts as empty, which puts the file directly under the root directory.
    char *path = mprintf("%s%c%s", fsPath ? fsPath : "", '/', FSMS_STATUS_FILE);
    if (path == nullptr)
        trNlsLogPrintf(trSrcFile, __LINE__, TR_SM, 9184, hsmWhoAmI(nullptr), strerror(errno));
    return path;
}

int sendUpdate(const char *fsPath, StatusUpdMode mode, uint64_t migBlocks, uint64_t migFiles,
               uint64_t shadowBlocks, uint64_t shadowFiles, uint32_t poolId) {
    // The mode travels as flag bits, and the amounts stay unsigned; whether they are added or
    // subtracted is told by the flags alone.
    uint8_t flags = statusUpdFlags(mode);
    statusWrites.fetch_add(1, std::memory_order_relaxed);
    char *path = formStatusPath(fsPath);
    if (path == nullptr)
        return FSMS_RC_NO_MEMORY;
    TRACE(TR_SM, "%s: remote status update of '%s', flags %u, pool %u\n", hsmWhoAmI(nullptr), path,
          flags, poolId);
    int rc = rpcStatusUpdate(path, flags, migBlocks, migFiles, shadowBlocks, shadowFiles, poolId);
    VUD_FREE(path);
    return rc;
}

const char kOldMethodWarning[] = "%s: warning you should use the new methods of the class in "
                                 "order to provide information about the storage pools.\n";

} // namespace

// ---------------------------------------------------------------------------
// Records and arithmetic

uint8_t statusUpdFlags(StatusUpdMode mode) {
    // Bit 1 adds and bit 2 subtracts the migrated amounts; 4 adds and 8 subtracts the shadowed
    // ones. One bit of each pair is set: StatusAddMigSubShadow gives 1 + 8 = 9, and
    // StatusSubMigAddShadow gives 2 + 4 = 6.
    return (uint8_t)((subtractsMigrated(mode) ? 2 : 1) | (subtractsShadowed(mode) ? 8 : 4));
}

uint64_t statusAddBlocks(uint64_t stored, uint64_t amount, bool subtract) {
    if (!subtract)
        return stored + amount;
    // Stops at zero, as an unsigned difference would wrap to a huge number: 5 less 8 gives 0.
    return stored >= amount ? stored - amount : 0;
}

uint64_t statusAddFiles(uint64_t stored, uint64_t amount, bool subtract) {
    if (!subtract)
        return stored + amount;
    // Unlike the block count, a file count smaller than the amount is left as it is: 5 less 8
    // stays 5.
    return stored >= amount ? stored - amount : stored;
}

// Eight fields of eight bytes each, at offsets 0 to 56. decodeStatus() must use the same offsets,
// and moving a field would make existing files unreadable.
void encodeStatus(const status &r, unsigned char out[FSMS_STATUS_SIZE]) {
    put64(out + 0, r.migratedBlocks);
    put64(out + 8, r.migratedFiles);
    put64(out + 16, r.shadowedBlocks);
    put64(out + 24, r.shadowedFiles);
    put64(out + 32, r.availBlocks);
    put64(out + 40, r.totalInodes);
    put64(out + 48, r.usedBlocks);
    put64(out + 56, r.usedInodes);
}

void decodeStatus(const unsigned char in[FSMS_STATUS_SIZE], status &r) {
    r.migratedBlocks = get64(in + 0);
    r.migratedFiles = get64(in + 8);
    r.shadowedBlocks = get64(in + 16);
    r.shadowedFiles = get64(in + 24);
    r.availBlocks = get64(in + 32);
    r.totalInodes = get64(in + 40);
    r.usedBlocks = get64(in + 48);
    r.usedInodes = get64(in + 56);
}

void decodeOldStatus(const unsigned char in[FSMS_STATUS_OLD_SIZE], status &r) {
    uint64_t *fields[8] = {&r.migratedBlocks, &r.migratedFiles, &r.shadowedBlocks, &r.shadowedFiles,
                           &r.availBlocks,    &r.totalInodes,   &r.usedBlocks,     &r.usedInodes};
    // The old form has the same eight fields in the same order, four bytes each. They are signed
    // there, and the casts extend the sign: FFFFFFFF becomes 64 one bits, not 4294967295.
    for (int i = 0; i < 8; ++i)
        *fields[i] = (uint64_t)(int64_t)(int32_t)get32(in + 4 * i);
}

// The pool id takes four bytes, so the counters start at offset 4 and the record ends at byte 36.
// Copying the structure whole would bring in any padding the compiler puts after the id.
void encodePoolStatus(const StoragePoolMigStatus &r, unsigned char out[FSMS_POOL_RECORD_SIZE]) {
    put32(out + 0, r.poolId);
    put64(out + 4, r.migratedBlocks);
    put64(out + 12, r.migratedFiles);
    put64(out + 20, r.shadowedBlocks);
    put64(out + 28, r.shadowedFiles);
}

void decodePoolStatus(const unsigned char in[FSMS_POOL_RECORD_SIZE], StoragePoolMigStatus &r) {
    r.poolId = get32(in + 0);
    r.migratedBlocks = get64(in + 4);
    r.migratedFiles = get64(in + 12);
    r.shadowedBlocks = get64(in + 20);
    r.shadowedFiles = get64(in + 28);
}

// The mode applied to the four counters of a record.
template <typename Record, typename Amounts>
static void applyMode(Record &r, const Amounts &a, StatusUpdMode mode) {
    // Only the four migration counters change; the block and inode totals of a summary pass
    // through untouched.
    bool subMig = subtractsMigrated(mode), subShadow = subtractsShadowed(mode);
    r.migratedBlocks = statusAddBlocks(r.migratedBlocks, a.migratedBlocks, subMig);
    r.migratedFiles = statusAddFiles(r.migratedFiles, a.migratedFiles, subMig);
    r.shadowedBlocks = statusAddBlocks(r.shadowedBlocks, a.shadowedBlocks, subShadow);
    r.shadowedFiles = statusAddFiles(r.shadowedFiles, a.shadowedFiles, subShadow);
}

// ---------------------------------------------------------------------------
// FsmsStat

FsmsStat::FsmsStat() {
    m_statusPath[0] = '\0';
}

FsmsStat::~FsmsStat() {
    // The file object releases a lock still held and closes the file.
    delete m_file;
}

int FsmsStat::Open(const char *fsPath, AccessMode mode) {
    // Remembers whether the permissions were already on, so that Close() or a failed Open() turns
    // them off only if this call turned them on.
    m_extPermsWereEnabled = vudEnableExtPerms();
    char *path = formStatusPath(fsPath);
    if (path == nullptr) {
        if (!m_extPermsWereEnabled)
            vudDisableExtPerms();
        return FSMS_RC_NO_MEMORY;
    }
    delete m_file;
    m_file = new JyxpsFile(path);
    // Opening for writing creates a missing file. Such a file is empty and cannot be updated until
    // OverWrite() has given it a summary, because the update methods read first.
    OpenMode openMode = mode == AccessWrite ? OpenCreate : OpenNone;
    if (m_file->Open(mode, openMode, FSMS_STATUS_MODE, ShareNone) != 0) {
        // Saved because the message and the clean-up below may change errno; it is put back for
        // the caller before returning.
        int err = errno;
        trNlsLogPrintf(trSrcFile, __LINE__, TR_SM, 9178, hsmWhoAmI(nullptr), path, strerror(err));
        delete m_file;
        m_file = nullptr;
        VUD_FREE(path);
        // Callers do not Close after a failed Open: the permissions go back
        // here.
        if (!m_extPermsWereEnabled)
            vudDisableExtPerms();
        errno = err;
        return FSMS_RC_OPEN;
    }
    snprintf(m_statusPath, sizeof m_statusPath, "%s", path);
    VUD_FREE(path);
    return 0;
}

// Closes the file but keeps the file object, which goes away at the next Open() or in the
// destructor.
void FsmsStat::Close() {
    if (m_file != nullptr)
        m_file->Close();
    if (!m_extPermsWereEnabled)
        vudDisableExtPerms();
    m_extPermsWereEnabled = 1; // a second Close changes nothing
}

int FsmsStat::ReadStatFile(status *out) {
    if (m_file == nullptr || out == nullptr)
        return -1;
    // The summary of the current form, or the whole file when it is one
    // of the old, shorter form: a read that ends at the old size tells that
    // without asking the file's size first.
    unsigned char buffer[FSMS_STATUS_SIZE];
    unsigned got = 0;
    if (m_file->Lseek(0, WhenceSet) != 0 ||
        readFully(m_file, buffer, FSMS_STATUS_SIZE, &got) != 0) {
        trNlsLogPrintf(trSrcFile, __LINE__, TR_SM, 9147, hsmWhoAmI(nullptr), m_statusPath,
                       strerror(errno));
        return -1;
    }
    // The length read tells the two forms apart. Any other length, including an empty file, is an
    // error, and out is then not filled.
    if (got == FSMS_STATUS_SIZE)
        decodeStatus(buffer, *out);
    else if (got == FSMS_STATUS_OLD_SIZE)
        decodeOldStatus(buffer, *out);
    else
        return -1;
    return 0;
}

// Replaces the summary at the start of the file and leaves the pool records behind it alone. The
// caller holds the exclusive lock.
int FsmsStat::WriteStatFile(status *record) {
    if (m_file == nullptr || record == nullptr)
        return -1;
    unsigned char buffer[FSMS_STATUS_SIZE];
    encodeStatus(*record, buffer);
    statusWrites.fetch_add(1, std::memory_order_relaxed);
    int rc = m_file->Lseek(0, WhenceSet) != 0 ? -1 : writeFully(m_file, buffer, FSMS_STATUS_SIZE);
    if (rc < 0)
        trNlsLogPrintf(trSrcFile, __LINE__, TR_SM, 9160, hsmWhoAmI(nullptr), m_statusPath,
                       strerror(errno));
    return rc == 0 ? 0 : -1;
}

// Gets the exclusive lock for a read-change-write sequence. On 0 the caller owns the lock and has
// to call unlock() on every way out.
int FsmsStat::lockForUpdate() {
    int rc = 0;
    for (int attempt = 0; attempt <= LOCK_RETRIES; ++attempt) {
        rc = serLockf(m_file, Waiting, LockExclusive, 0);
        if (rc == 0)
            return 0;
        // Taken before the trace call, which could change errno and with it the decision whether
        // to retry.
        int err = errno;
        TRACE(TR_SM, "%s: lock of '%s' failed (%d), errno %d\n", hsmWhoAmI(nullptr), m_statusPath,
              rc, err);
        // Only an interrupted call or a lock held by another process is worth another attempt;
        // other errors would simply come back.
        if (err != EINTR && err != EAGAIN && err != EACCES)
            break;
        if (attempt < LOCK_RETRIES)
            usleep(LOCK_RETRY_DELAY_US);
    }
    unlock();
    return rc;
}

void FsmsStat::unlock() {
    if (m_file != nullptr)
        serLockf(m_file, Waiting, LockNone, 0);
}

int FsmsStat::truncateTo(uint64_t length) {
    uint64_t size = 0;
    if (m_file->GetSize(&size) != 0)
        return -1;
    // Only ever shortens: a file already at or below the length is left alone. Callers must have
    // checked m_file and hold the exclusive lock.
    if (size <= length)
        return 0;
    if (m_file->TruncateOpenedExLockedFile(length) != 0) {
        trNlsLogPrintf(trSrcFile, __LINE__, TR_SM, 9160, hsmWhoAmI(nullptr), m_statusPath,
                       strerror(errno));
        return -1;
    }
    return 0;
}

// The path argument is not used: the file is the one given to Open().
int FsmsStat::Get(const char *, status *out) {
    if (m_file == nullptr)
        return -1;
    statusGets.fetch_add(1, std::memory_order_relaxed);
    if (serLockf(m_file, Waiting, LockShared, 0) != 0) {
        TRACE(TR_SM, "%s: shared lock of '%s' failed, errno %d\n", hsmWhoAmI(nullptr), m_statusPath,
              errno);
        return -1;
    }
    int rc = ReadStatFile(out);
    unlock();
    return rc;
}

int FsmsStat::OverWrite(const char *, status *record) {
    if (m_file == nullptr)
        return -1;
    if (serLockf(m_file, Waiting, LockExclusive, 0) != 0) {
        TRACE(TR_SM, "%s: exclusive lock of '%s' failed, errno %d\n", hsmWhoAmI(nullptr),
              m_statusPath, errno);
        return -1;
    }
    int rc = WriteStatFile(record);
    unlock();
    return rc;
}

int FsmsStat::Update(const char *, status *amounts, StatusUpdMode mode) {
    if (m_file == nullptr || amounts == nullptr)
        return -1;
    int rc = lockForUpdate();
    if (rc != 0)
        return rc;
    status work;
    // Read under the same exclusive lock as the write below; if the lock were dropped in between,
    // another process's update could be lost. A file of the old form is written back in the
    // current one.
    if (ReadStatFile(&work) != 0) {
        unlock();
        return -1;
    }
    applyMode(work, *amounts, mode);
    rc = WriteStatFile(&work);
    unlock();
    return rc;
}

int FsmsStat::remoteUpdate(const char *fsPath, status *amounts, StatusUpdMode mode) {
    if (amounts == nullptr)
        return -1;
    // The summary methods know no pool, so pool id 0 is sent.
    return sendUpdate(fsPath, mode, amounts->migratedBlocks, amounts->migratedFiles,
                      amounts->shadowedBlocks, amounts->shadowedFiles, 0);
}

// ---------------------------------------------------------------------------
// FsmsStatStoragePool

FsmsStat *createFsmsStat(const char *fsPath) {
    // The caller owns the new object. No file is opened yet, and the constructor ignores the path,
    // so Open() must be given it again.
    return new FsmsStatStoragePool(fsPath);
}

FsmsStatStoragePool::FsmsStatStoragePool(const char *) {}

FsmsStatStoragePool::~FsmsStatStoragePool() = default;

int FsmsStatStoragePool::OverWrite(const char *fsPath, status *record) {
    // The summary methods still work on a file with pools, but they change the summary only and
    // leave the pool records as they were; hence the trace.
    TRACE(TR_SM, kOldMethodWarning, hsmWhoAmI(nullptr));
    return FsmsStat::OverWrite(fsPath, record);
}

int FsmsStatStoragePool::Update(const char *fsPath, status *amounts, StatusUpdMode mode) {
    TRACE(TR_SM, kOldMethodWarning, hsmWhoAmI(nullptr));
    return FsmsStat::Update(fsPath, amounts, mode);
}

int FsmsStatStoragePool::remoteUpdate(const char *fsPath, status *amounts, StatusUpdMode mode) {
    TRACE(TR_SM, kOldMethodWarning, hsmWhoAmI(nullptr));
    return FsmsStat::remoteUpdate(fsPath, amounts, mode);
}

int FsmsStatStoragePool::ReadStatFile(status &summary, std::vector<StoragePoolMigStatus> &records) {
    records.clear();
    if (m_file == nullptr)
        return -1;
    // The whole file in one read where it fits the buffer (a read that
    // returns less than asked has reached the end of the file); summary and
    // records are decoded one by one from it.
    if (m_buffer.size() < FSMS_STATUS_SIZE + 16 * FSMS_POOL_RECORD_SIZE)
        m_buffer.resize(4096);
    size_t got = 0;
    bool failed = m_file->Lseek(0, WhenceSet) != 0;
    while (!failed) {
        unsigned n = 0;
        size_t room = m_buffer.size() - got;
        unsigned ask = room > 0x7FFFF000u ? 0x7FFFF000u : (unsigned)room;
        if (m_file->Read(m_buffer.data() + got, ask, &n) != 0) {
            failed = true;
            break;
        }
        got += n;
        // A read that fills the room may have more behind it, so the buffer doubles and reading
        // goes on. With 4096 bytes, a summary of 64 and 112 records of 36 fit exactly; the next
        // read, into 8192 bytes, then returns 0 and ends the loop.
        if (n < ask)
            break;
        if (m_buffer.size() >= 0xFFFFFFFFu) {
            TRACE(TR_SM, "%s: status file '%s' is too large\n", hsmWhoAmI(nullptr), m_statusPath);
            return -1;
        }
        m_buffer.resize(m_buffer.size() * 2);
    }
    // Kept for the messages below, before other calls can change errno.
    int err = errno;
    if (failed && got < FSMS_STATUS_SIZE) {
        trNlsLogPrintf(trSrcFile, __LINE__, TR_SM, 9147, hsmWhoAmI(nullptr), m_statusPath,
                       strerror(err));
        return -1;
    }
    // The old form has no pool records, so the result is a summary with an empty list, which
    // counts as success.
    if (!failed && got == FSMS_STATUS_OLD_SIZE) {
        decodeOldStatus(m_buffer.data(), summary);
        return 0;
    }
    if (got < FSMS_STATUS_SIZE)
        return -1;
    decodeStatus(m_buffer.data(), summary);
    size_t at = FSMS_STATUS_SIZE;
    // Takes whole records only. With 110 bytes one record is read, at stops at 100, and the ten
    // bytes left over make the check at the end fail.
    for (; at + FSMS_POOL_RECORD_SIZE <= got; at += FSMS_POOL_RECORD_SIZE) {
        StoragePoolMigStatus record;
        decodePoolStatus(m_buffer.data() + at, record);
        records.push_back(record);
    }
    if (failed) {
        // A failed read is no end of the file: a later update would write
        // over the records not read.
        trNlsLogPrintf(trSrcFile, __LINE__, TR_SM, 9147, hsmWhoAmI(nullptr), m_statusPath,
                       strerror(err));
        return -1;
    }
    if (at != got) {
        TRACE(TR_SM,
              "%s: ERROR status file '%s' might be corrupted, it hasan invalid amount of "
              "data.\n",
              hsmWhoAmI(nullptr), m_statusPath);
        return -1;
    }
    return 0;
}

int FsmsStatStoragePool::writePoolStatus(StoragePoolMigStatus &record) {
    unsigned char buffer[FSMS_POOL_RECORD_SIZE];
    encodePoolStatus(record, buffer);
    int rc = writeFully(m_file, buffer, FSMS_POOL_RECORD_SIZE);
    if (rc < 0)
        trNlsLogPrintf(trSrcFile, __LINE__, TR_SM, 9160, hsmWhoAmI(nullptr), m_statusPath,
                       strerror(errno));
    return rc == 0 ? 0 : -1;
}

int FsmsStatStoragePool::WriteStatFile(status &summary,
                                       std::vector<StoragePoolMigStatus> &records) {
    if (m_file == nullptr)
        return -1;
    // Keeps the total length within an unsigned, the type writeFully() takes; a larger value would
    // be cut by the cast below.
    if (records.size() > (0xFFFFFFFFu - FSMS_STATUS_SIZE) / FSMS_POOL_RECORD_SIZE)
        return -1;
    // The summary and the records back to back, written at once.
    statusWrites.fetch_add(1, std::memory_order_relaxed);
    size_t length = FSMS_STATUS_SIZE + FSMS_POOL_RECORD_SIZE * records.size();
    // The buffer is shared with reading and never shrinks, so the write must use length and not
    // the buffer's size.
    if (m_buffer.size() < length)
        m_buffer.resize(length);
    encodeStatus(summary, m_buffer.data());
    for (size_t i = 0; i < records.size(); ++i)
        encodePoolStatus(records[i],
                         m_buffer.data() + FSMS_STATUS_SIZE + FSMS_POOL_RECORD_SIZE * i);
    // Overwrites from the start but does not shorten the file. That suits UpdatePool(), whose list
    // never gets smaller; OverWrite() cuts the rest off itself.
    int rc = m_file->Lseek(0, WhenceSet) != 0
                 ? -1
                 : writeFully(m_file, m_buffer.data(), (unsigned)length);
    if (rc != 0) {
        if (rc < 0)
            trNlsLogPrintf(trSrcFile, __LINE__, TR_SM, 9160, hsmWhoAmI(nullptr), m_statusPath,
                           strerror(errno));
        TRACE(TR_SM, "%s: ERROR failed to write %s information to '%s' status file.\n",
              hsmWhoAmI(nullptr), records.empty() ? "summary" : "pool", m_statusPath);
        return -1;
    }
    return 0;
}

void FsmsStatStoragePool::createSummary(status &summary,
                                        const std::vector<StoragePoolMigStatus> &records) {
    // The block and inode totals have no source in the pool records and stay zero in a summary
    // made this way.
    memset(&summary, 0, sizeof summary);
    for (const StoragePoolMigStatus &r : records) {
        summary.migratedBlocks += r.migratedBlocks;
        summary.migratedFiles += r.migratedFiles;
        summary.shadowedBlocks += r.shadowedBlocks;
        summary.shadowedFiles += r.shadowedFiles;
    }
}

int FsmsStatStoragePool::WriteStatFile(std::vector<StoragePoolMigStatus> &records) {
    status summary;
    createSummary(summary, records);
    return WriteStatFile(summary, records);
}

int FsmsStatStoragePool::GetPools(const char *, std::vector<StoragePoolMigStatus> &records,
                                  status &summary) {
    records.clear();
    if (m_file == nullptr)
        return -1;
    if (serLockf(m_file, Waiting, LockShared, 0) != 0) {
        TRACE(TR_SM, "%s: shared lock of '%s' failed, errno %d\n", hsmWhoAmI(nullptr), m_statusPath,
              errno);
        return -1;
    }
    // summary and records are to be used only when the result is 0, since a failed read may have
    // filled them in part.
    int rc = ReadStatFile(summary, records);
    unlock();
    return rc;
}

int FsmsStatStoragePool::GetPools(const char *fsPath, std::vector<StoragePoolMigStatus> &records) {
    status summary;
    return GetPools(fsPath, records, summary);
}

int FsmsStatStoragePool::UpdatePool(const char *, StoragePoolMigStatus &amounts, StatusUpdMode mode,
                                    unsigned poolId) {
    if (m_file == nullptr)
        return -1;
    // The lock error is reduced to -1 here, whereas FsmsStat::Update() passes it on.
    if (lockForUpdate() != 0)
        return -1;
    status summary;
    std::vector<StoragePoolMigStatus> records;
    int rc = ReadStatFile(summary, records);
    if (rc != 0) {
        unlock();
        return rc;
    }
    auto it = std::find_if(records.begin(), records.end(), ByStoragePoolId(poolId));
    // A pool's first update creates its record with all counters at zero. Subtracting from such a
    // record leaves it at zero, for blocks as well as files.
    if (it == records.end()) {
        StoragePoolMigStatus fresh = {};
        fresh.poolId = poolId;
        records.push_back(fresh);
        // push_back() may move the vector's storage, which makes the old iterator invalid; it has
        // to be taken anew.
        it = records.end() - 1;
    }
    applyMode(*it, amounts, mode);
    // The same amounts go into the summary, which keeps its block and inode totals; rebuilding it
    // with createSummary() would reset them to zero.
    applyMode(summary, amounts, mode);
    rc = WriteStatFile(summary, records);
    unlock();
    return rc;
}

int FsmsStatStoragePool::OverWrite(const char *, std::vector<StoragePoolMigStatus> &records) {
    if (m_file == nullptr)
        return -1;
    if (serLockf(m_file, Waiting, LockExclusive, 0) != 0) {
        TRACE(TR_SM, "%s: exclusive lock of '%s' failed, errno %d\n", hsmWhoAmI(nullptr),
              m_statusPath, errno);
        return -1;
    }
    // The summary is rebuilt as the sum of the records given, so any earlier summary is replaced
    // entirely.
    int rc = WriteStatFile(records);
    // Records of pools that no longer exist would be read back later.
    if (rc == 0)
        rc = truncateTo(FSMS_STATUS_SIZE + (uint64_t)FSMS_POOL_RECORD_SIZE * records.size());
    // Released only after the truncation, so that no reader sees the new records followed by
    // leftover old ones.
    unlock();
    return rc;
}

int FsmsStatStoragePool::remoteUpdate(const char *fsPath, StoragePoolMigStatus &amounts,
                                      StatusUpdMode mode, unsigned poolId) {
    // Needs no open file or lock in this object. The flags, the four amounts and the pool id are
    // all that is sent with the path.
    return sendUpdate(fsPath, mode, amounts.migratedBlocks, amounts.migratedFiles,
                      amounts.shadowedBlocks, amounts.shadowedFiles, poolId);
}
