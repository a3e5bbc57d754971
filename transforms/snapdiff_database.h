// SnapdiffDB: the temporary database of a snapshot-difference incremental
// backup.  The snapshot plug-in records each change the file server reports
// between two snapshots, keyed by the object's path; the backup engine walks
// the entries and, on request, writes them with statistics to the readable
// change log "snapdiff.changelog".
//
// Record (28 bytes, host byte order):
//    0 u32 change type   4 u8 object type (1 file, else a directory), 3 zero
//    8 u32 modification time   12 u32 value of the adder   16 u32 creation time
//   20 u32 0   24 u32 1 when the key holds a byte above 0x7F (when checked)
//
// Control record (2616 bytes, kept by the object; its first 1536 bytes are
// stored in the database's control area):
//    0 u32 0   4 u32 initialised   8 8 zero   16 7 x u32 statistics
//   44 256 base snapshot   300 256 difference snapshot   556 1025 volume
//   1581 1025 mount point   2606 7 creation date (packed)   2613 3 zero
#pragma once

#include <cstdint>
#include <cstdio>

#include "transforms/cache_database.h"

enum snapChangeType_t { snapCreate = 0, snapModify = 1, snapDelete = 2, snapOther = 3 };

constexpr uint8_t SNAPDIFF_OBJ_FILE = 1;
constexpr uint8_t SNAPDIFF_OBJ_DIR = 2;
constexpr uint16_t SNAPDIFF_RECORD_LEN = 28;
constexpr uint16_t SNAPDIFF_CTRL_LEN = 2616;
constexpr uint16_t SNAPDIFF_DEFAULT_BATCH = 256;

struct SnapdiffDBRecord {
    uint32_t changeType;
    uint8_t objType;
    uint32_t modTime;
    uint32_t value2;
    uint32_t createTime;
    uint32_t non7Bit;
};

// The record of its 28 stored bytes.
void SnapdiffDBRecordRead(const unsigned char *raw, SnapdiffDBRecord *out);

// Directory creates, file creates, directory modifies, file modifies,
// directory deletes, file deletes, other changes.
struct snapdiffStats_t {
    uint32_t counts[7];
};

struct SnapdiffDBTraceCBData {
    FILE *stream;
    snapdiffStats_t *stats;
    uint32_t entryCount;
    uint16_t batchSize;
    uint32_t filter; // 1: only entries whose name holds bytes above 0x7F
};

// "file_creation" 0, "inode_modification" 1, "file_deletion" 2, else 3.
snapChangeType_t mapSnapChangeString(const char *text);

class SnapdiffDB : public cacheObject {
public:
    SnapdiffDB(uint16_t keySize, uint16_t recordSize);
    ~SnapdiffDB() override;

    int SnapdiffDBGetLastError() const { return lastError; }
    int SnapdiffDBInit(const char *volume, const char *baseSnapshot, const char *diffSnapshot,
                       const char *mountPoint, uint16_t batchSize, const char *dbDirLoc,
                       uint64_t ignored);
    // key is changed in place: its delimiters become "/".
    int SnapdiffDBAddEntry(char *key, snapChangeType_t change, uint8_t objType, long modTime,
                           char delimiter, long value2, long createTime, int check7Bit);
    int SnapdiffDBQueryEntry(const char *key, SnapdiffDBRecord *record);
    // The callback gets (key, the 28 stored bytes, userData).
    int SnapdiffDBQuery(cacheWalkCallback_t callback, void *userData, const char *startKey);
    void SnapdiffDBClose(int deleteIt);

    int SnapdiffDBStartChangeLog(SnapdiffDBTraceCBData *context, snapdiffStats_t *stats);
    static int SnapdiffDBChangelogCallback(const char *key, const unsigned char *record,
                                           void *context);
    static void SnapdiffDBStopChangeLog(SnapdiffDBTraceCBData *context);

    void updateDBStats(snapChangeType_t change, uint8_t objType);
    const unsigned char *controlRecord() const { return ctrl; }
    bool snapdiffIsOpen() const { return isOpen_ != 0; }

private:
    uint16_t batchSize;
    uint16_t ctrlRecLen_;
    int isOpen_;
    int lastError;
    unsigned char ctrl[SNAPDIFF_CTRL_LEN];
};
