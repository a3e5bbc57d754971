// SnapdiffDB: the snapshot-difference database and its change log.
#include "transforms/snapdiff_database.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "foundation/dates.h"
#include "messages/trace.h"
#include "messages/trace_output.h"
#include "platform/system_info.h"
#include "transforms/local_db_files.h"

// Records the changes between two snapshots in a cache database and can print them as a readable
// log. A caller opens the database with SnapdiffDBInit, adds one entry per reported change, then
// walks the entries with SnapdiffDBQuery. For the log, SnapdiffDBStartChangeLog prepares a
// context, SnapdiffDBChangelogCallback prints one record per call using it, and
// SnapdiffDBStopChangeLog writes the totals and closes the stream. The control record in ctrl ties
// the steps together: Init fills in names and date, each counted add raises a statistic, and the
// log header is printed from it.
static const char trSrcFile[] = __FILE_NAME__;

namespace {

constexpr const char DIR_NAME[] = ".ZimSnapdiffChangeLogs";
constexpr const char CHANGE_LOG[] = "snapdiff.changelog";

// Control record offsets and widths.
constexpr unsigned CR_INIT = 4, CR_STATS = 16, CR_BASE = 44, CR_DIFF = 300, CR_VOLUME = 556,
                   CR_MOUNT = 1581, CR_DATE = 2606;
// Both widths include the terminating zero, so 255 and 1024 characters of text fit. The offsets
// above follow from them: 44 + 256 = 300, 300 + 256 = 556, 556 + 1025 = 1581, 1581 + 1025 = 2606.
// Changing a width means moving every later offset.
constexpr unsigned SNAPNAME_LEN = 256, PATHNAME_LEN = 1025;

// Copying through memcpy keeps host byte order and needs no alignment of the byte pointer.
void put32(unsigned char *p, uint32_t v) { memcpy(p, &v, 4); }
uint32_t get32(const unsigned char *p) {
    uint32_t v;
    memcpy(&v, p, 4);
    return v;
}

// Index into the seven counters of a change of an object type.
unsigned statIndex(uint32_t change, uint8_t objType) {
    bool file = objType == SNAPDIFF_OBJ_FILE;
    switch (change) {
    case snapCreate:
        return file ? 1 : 0;
    case snapModify:
        return file ? 3 : 2;
    case snapDelete:
        return file ? 5 : 4;
    default:
        return 6;
    }
}

// Clears the whole field first, so a shorter name leaves nothing of an earlier one behind, and
// copies at most width - 1 bytes, so the last byte stays zero. A 300-character snapshot name keeps
// its first 255 characters; a null text gives an empty field.
void putName(unsigned char *field, unsigned width, const char *text) {
    memset(field, 0, width);
    if (text) {
        size_t n = strlen(text);
        memcpy(field, text, n < width - 1 ? n : width - 1);
    }
}

// Valid as a C string only because putName leaves a zero at the end of each name field.
const char *fieldText(const unsigned char *ctrl, unsigned at) {
    return reinterpret_cast<const char *>(ctrl + at);
}

// Each text is padded to 11 characters so that the columns of the change log line up.
const char *actionText(uint32_t change, uint8_t objType) {
    bool file = objType == SNAPDIFF_OBJ_FILE;
    switch (change) {
    case snapCreate:
        return file ? "file create" : "dir create ";
    case snapModify:
        return file ? "file modify" : "dir modify ";
    case snapDelete:
        return file ? "file delete" : "dir delete ";
    default:
        return "other      ";
    }
}

} // namespace

// Bytes 5 to 7 and the word at offset 20 are not read, as they carry no value. raw must hold at
// least 28 bytes.
void SnapdiffDBRecordRead(const unsigned char *raw, SnapdiffDBRecord *out) {
    out->changeType = get32(raw);
    out->objType = raw[4];
    out->modTime = get32(raw + 8);
    out->value2 = get32(raw + 12);
    out->createTime = get32(raw + 16);
    out->non7Bit = get32(raw + 24);
}

// The match is exact and case-sensitive; null and unknown texts both become snapOther rather than
// an error.
snapChangeType_t mapSnapChangeString(const char *text) {
    if (!text)
        return snapOther;
    if (strcmp(text, "file_creation") == 0)
        return snapCreate;
    if (strcmp(text, "inode_modification") == 0)
        return snapModify;
    if (strcmp(text, "file_deletion") == 0)
        return snapDelete;
    return snapOther;
}

// lastError takes resultCode once, right after the base constructor, so it tells whether
// construction worked and does not follow later operations. The control record starts as zeros,
// which leaves the initialised flag at 0 until SnapdiffDBInit succeeds.
SnapdiffDB::SnapdiffDB(uint16_t keySize, uint16_t recordSize)
    : cacheObject(recordSize, keySize, 2, nullptr, 0), batchSize(SNAPDIFF_DEFAULT_BATCH),
      ctrlRecLen_(SNAPDIFF_CTRL_LEN), isOpen_(0), lastError(resultCode) {
    TRACE(TR_SNAPDIFFDB, "snapdiffDB::snapdiffDB(): Entry.\n");
    if (lastError != 0)
        trLogDiagMsg(trSrcFile, __LINE__, TR_SNAPDIFFDB,
                     "snapdiffDB::snapdiffDB(): base cacheObject constructor returned %d.\n",
                     lastError);
    memset(ctrl, 0, sizeof ctrl);
    dbSetCtrlRec(ctrl, ctrlRecLen_);
}

// A database still open here is deleted, not kept. To keep the file, call SnapdiffDBClose with a
// value other than 1 first; that clears isOpen_.
SnapdiffDB::~SnapdiffDB() {
    if (isOpen_)
        SnapdiffDBClose(1);
}

int SnapdiffDB::SnapdiffDBInit(const char *volume, const char *baseSnapshot,
                               const char *diffSnapshot, const char *mountPoint, uint16_t batch,
                               const char *dbDirLoc, uint64_t) {
    TRACE(TR_SNAPDIFFDB, "snapdiffDB::snapdiffDBInit(): Entry.\n");
    if (batch == 0) {
        // The change log puts a heading before every batchSize entries.
        trLogDiagMsg(trSrcFile, __LINE__, TR_SNAPDIFFDB,
                     "snapdiffDB::snapdiffDBInit(): batch size 0 is not valid.\n");
        return 109;
    }
    char dir[CACHE_NAME_LEN], dirSlash[CACHE_NAME_LEN], name[CACHE_NAME_LEN];
    const char *base = dbDirLoc && *dbDirLoc ? dbDirLoc : ".";
    // The && chain fixes the order: the directory must exist before the file name in it is formed,
    // and the first step that fails stops the rest.
    bool named = localDbDirName(dir, sizeof dir, base, DIR_NAME) &&
                 localDbDirName(dirSlash, sizeof dirSlash, dir, "") &&
                 localDbMakeDir(dir, "SnapdiffDBGetDBFileName") == 0 &&
                 localDbFileName(name, sizeof name, dirSlash, "SnapdiffChangeLog");
    if (!named) {
        trLogDiagMsg(trSrcFile, __LINE__, TR_CACHEDB,
                     "snapdiffDB::snapdiffDBInit(): SnapdiffDBGetDBFileName('%s') returned bFalse.\n",
                     dir);
        return LOCALDB_RC_FAILED;
    }
    TRACE(TR_SNAPDIFFDB, "SnapdiffDBGetDBFileName(): Fully Qualified DB Name is '%s' .\n", name);
    TRACE(TR_SNAPDIFFDB, "snapdiffDB::snapdiffDBInit(): Opening Cache DB '%s' ...\n", name);
    if (!dbOpen(name, 1, 0)) {
        trLogDiagMsg(trSrcFile, __LINE__, TR_SNAPDIFFDB,
                     "snapdiffDB::snapdiffDBInit(): dbOpen('%s') returned bFalse.\n.", name);
        return mapDBResult(resultCode);
    }
    // From here on the destructor will delete the database.
    isOpen_ = 1;
    batchSize = batch;
    // SnapdiffDBStartChangeLog refuses to run until this flag is 1.
    put32(ctrl + CR_INIT, 1);
    putName(ctrl + CR_BASE, SNAPNAME_LEN, baseSnapshot);
    putName(ctrl + CR_DIFF, SNAPNAME_LEN, diffSnapshot);
    putName(ctrl + CR_VOLUME, PATHNAME_LEN, volume);
    putName(ctrl + CR_MOUNT, PATHNAME_LEN, mountPoint);
    nfDate now;
    dateLocal(&now);
    memcpy(ctrl + CR_DATE, &now, sizeof now);
    // Hands over the completed control record, replacing the zeroed one set by the constructor.
    dbSetCtrlRec(ctrl, ctrlRecLen_);
    TRACE(TR_SNAPDIFFDB, "snapdiffDB::snapdiffDBInit(): Successfully opened cache DB '%s' .\n", name);
    return 0;
}

// Changes only the copy in memory; SnapdiffDBClose passes the counters on when the database is
// kept. A file modify has index 3, so it raises the word at 16 + 4 * 3 = 28.
void SnapdiffDB::updateDBStats(snapChangeType_t change, uint8_t objType) {
    unsigned char *c = ctrl + CR_STATS + 4 * statIndex(change, objType);
    put32(c, get32(c) + 1);
}

int SnapdiffDB::SnapdiffDBAddEntry(char *key, snapChangeType_t change, uint8_t objType,
                                   long modTime, char delimiter, long value2, long createTime,
                                   int check7Bit) {
    TRACE(TR_SNAPDIFFDB, "snapdiffDB::snapdiffDBAddEntry(): Entry.\n");
    if (!key || !*key)
        return mapDBResult(22);
    uint32_t non7Bit = 0;
    // The scan is skipped when the delimiter is already "/" and no 7-bit check is wanted; non7Bit
    // then stays 0 whatever the key holds.
    if (check7Bit == 1 || delimiter != '/') {
        for (char *p = key; *p; ++p) {
            if (delimiter != '/' && *p == delimiter)
                *p = '/';
            unsigned char c = static_cast<unsigned char>(*p);
            if (check7Bit == 1 && !non7Bit && c > 0x7F) {
                TRACE(TR_SNAPDIFFDB,
                      "snapdiffDB::snapdiffDBAddEntry(): Character '%c' (0x%04x) > maximum 7-bit "
                      "ascii character 0x007f .\n",
                      *p, c);
                non7Bit = 1;
                // With "/" as delimiter nothing is left to replace, so the first high byte settles
                // the result. Otherwise the loop must run on to convert the remaining delimiters.
                if (delimiter == '/')
                    break;
            }
        }
    }
    uint32_t type = change;
    bool counted = true;
    // A directory's modification must not hide that it was created or deleted. If the stored type
    // is create (0) and a modify (1) arrives, the record is rewritten with the new times but keeps
    // type 0, and no counter changes, since the create was already counted. A missing entry or a
    // failed lookup is treated as a plain modify.
    if (objType == SNAPDIFF_OBJ_DIR && change == snapModify) {
        unsigned char *old = dbQueryEntry(key);
        if (old && old != CACHE_QUERY_ERROR) {
            uint32_t earlier = get32(old);
            if (earlier == snapCreate || earlier == snapDelete) {
                type = earlier;
                counted = false;
            }
        }
    }
    // Zero-filled so that the unused bytes 5 to 7 and 20 to 23 are stored as zeros.
    unsigned char record[SNAPDIFF_RECORD_LEN] = {};
    put32(record, type);
    record[4] = objType;
    // The times and value2 are cut to their low 32 bits to fit the record.
    put32(record + 8, static_cast<uint32_t>(modTime));
    put32(record + 12, static_cast<uint32_t>(value2));
    put32(record + 16, static_cast<uint32_t>(createTime));
    put32(record + 24, non7Bit);
    TRACE(TR_SNAPDIFFDB, "snapdiffDB::snapdiffDBAddEntry(): Adding Cache Entry, key = '%s' .\n", key);
    int rc = dbUpdEntry(key, record);
    // Counted only after the update succeeded, so a failed add leaves the statistics unchanged.
    if (rc == 0 && counted)
        updateDBStats(change, objType);
    int result = mapDBResult(rc == 0 ? 0 : resultCode);
    TRACE(TR_SNAPDIFFDB, "snapdiffDB::snapdiffDBAddEntry(): returning %d .\n", result);
    return result;
}

int SnapdiffDB::SnapdiffDBQueryEntry(const char *key, SnapdiffDBRecord *record) {
    TRACE(TR_CACHEDB, "snapdiffDB::snapdiffDBQueryEntry(): Entry.\n");
    unsigned char *r = dbQueryEntry(key);
    if (r && r != CACHE_QUERY_ERROR) {
        // A null record is allowed and makes this a mere test for existence.
        if (record)
            SnapdiffDBRecordRead(r, record);
        return 0;
    }
    // Returned unmapped, so callers can tell an absent key from a database failure.
    if (resultCode == CACHE_RC_NOT_FOUND)
        return CACHE_RC_NOT_FOUND;
    trLogDiagMsg(trSrcFile, __LINE__, TR_SNAPDIFFDB,
                 "snapdiffDB::snapdiffDBQueryEntry(): dbQueryEvent(): result code = %d .\n",
                 resultCode);
    return mapDBResult(resultCode);
}

int SnapdiffDB::SnapdiffDBQuery(cacheWalkCallback_t callback, void *userData, const char *startKey) {
    TRACE(TR_SNAPDIFFDB, "SnapdiffDB::SnapdiffDBQuery: Entry .\n");
    int rc = dbQuery(callback, startKey, userData);
    // A nonzero result with resultCode still 0 is not a database error and is passed on as it is.
    if (rc != 0)
        rc = resultCode != 0 ? mapDBResult(resultCode) : rc;
    TRACE(TR_SNAPDIFFDB, "SnapdiffDB::SnapdiffDBQuer: returning %d .\n", rc);
    return rc;
}

void SnapdiffDB::SnapdiffDBClose(int deleteIt) {
    TRACE(TR_SNAPDIFFDB, "SnapdiffDB::SnapdiffDBClose(): Entry, '%s' cache.\n",
          deleteIt == 1 ? "Deleting" : "Closing");
    // Only the value 1 deletes; any other value keeps the file.
    if (deleteIt == 1) {
        dbDelete();
    } else {
        dbSetCtrlRec(ctrl, ctrlRecLen_); // the statistics reach the file
        dbClose();
    }
    isOpen_ = 0;
    TRACE(TR_SNAPDIFFDB, "SnapdiffDB::SnapdiffDBClose:  Exit.\n");
}

// ---------------------------------------------------------------------------
// Change log

int SnapdiffDB::SnapdiffDBStartChangeLog(SnapdiffDBTraceCBData *context, snapdiffStats_t *stats) {
    if (!context || !stats || get32(ctrl + CR_INIT) != 1 || batchSize == 0)
        return -1;
    memset(context, 0, sizeof *context);
    memset(stats, 0, sizeof *stats);
    // Appended to by every run in this directory; never through a link.
    int fd = open(CHANGE_LOG, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    // Once fdopen succeeds the stream owns the descriptor, and fclose in SnapdiffDBStopChangeLog
    // releases both. If it fails, the descriptor has to be closed here.
    FILE *stream = fd >= 0 ? fdopen(fd, "a") : nullptr;
    if (!stream) {
        if (fd >= 0)
            close(fd);
        return -1;
    }
    context->stream = stream;
    context->stats = stats;
    context->batchSize = batchSize;
    const char *filterText = "All Files/Directories";
    // The filter relies on the non7Bit flag in the records, so it selects only entries added with
    // check7Bit set to 1.
    if (TEST_SNAPDIFFCHANGELOG.set && TEST_SNAPDIFFCHANGELOG.number >= 2) {
        context->filter = 1;
        filterText = "Files/Directories containing extended characters";
    }
    nfDate created;
    memcpy(&created, ctrl + CR_DATE, sizeof created);
    char dateText[DATE_TEXT_SIZE] = "", timeText[DATE_TEXT_SIZE] = "";
    dateFmt(&created, dateText, timeText);
    fprintf(stream,
            "\n\n-----------------------------------------------------------\n"
            "Snapdiff Database generated at %s %s\n"
            "   db file           '%s'\n"
            "   filter            '%s'\n"
            "   volume            %s\n"
            "   mount point       %s\n"
            "   base snapshot     %s\n"
            "   diff snapshot     %s\n"
            "   batch Size        %d\n\n",
            dateText, timeText, dbName, filterText, fieldText(ctrl, CR_VOLUME),
            fieldText(ctrl, CR_MOUNT), fieldText(ctrl, CR_BASE), fieldText(ctrl, CR_DIFF),
            batchSize);
    fprintf(stream, "   * - File/Directory contains non-7 Bit Ascii Characters \n\n");
    return 0;
}

// Expects a context filled by SnapdiffDBStartChangeLog as the walk's userData. It returns 0 in
// every case, also for entries it skips.
int SnapdiffDB::SnapdiffDBChangelogCallback(const char *key, const unsigned char *record,
                                            void *data) {
    SnapdiffDBTraceCBData *context = static_cast<SnapdiffDBTraceCBData *>(data);
    if (!key || !*key || !record || !context || !context->stream)
        return 0;
    SnapdiffDBRecord r;
    SnapdiffDBRecordRead(record, &r);
    // Filtered entries leave before any counting, so headings and totals cover only the printed
    // lines.
    if (context->filter == 1 && !r.non7Bit)
        return 0;
    // A batch size of 0 would divide by zero: then one heading at the top.
    bool heading = context->batchSize ? context->entryCount % context->batchSize == 0
                                      : context->entryCount == 0;
    // With a batch size of 256 the heading comes before entries 0, 256, 512 and so on; the flush
    // first pushes out the lines of the previous batch.
    if (heading) {
        fflush(context->stream);
        fprintf(context->stream, "\n\n  Type Action Created             Modified            Object\n"
                                 "  ---- ------ ------------------- ------------------- ------\n");
    }
    // Counts by the stored type, so a directory created and then modified appears once, as a
    // create. These totals are separate from the counters in the control record.
    if (context->stats)
        ++context->stats->counts[statIndex(r.changeType, r.objType)];
    long created = static_cast<long>(r.createTime), modified = static_cast<long>(r.modTime);
    char createdText[2 * DATE_TEXT_SIZE], modifiedText[2 * DATE_TEXT_SIZE];
    psDateTimeToString(&created, createdText);
    psDateTimeToString(&modified, modifiedText);
    fprintf(context->stream, "%c %s %s %s\t%s\n", r.non7Bit ? '*' : ' ',
            actionText(r.changeType, r.objType), createdText, modifiedText, key);
    ++context->entryCount;
    return 0;
}

void SnapdiffDB::SnapdiffDBStopChangeLog(SnapdiffDBTraceCBData *context) {
    if (!context || !context->stream)
        return;
    const uint32_t *c = context->stats ? context->stats->counts : nullptr;
    // Without statistics the totals are printed as zeros.
    uint32_t v[7] = {};
    if (c)
        memcpy(v, c, sizeof v);
    uint32_t total = 0;
    for (uint32_t n : v)
        total += n;
    // The arguments follow the printed order, files before directories and deletes before
    // modifies, not the index order of statIndex. A change to either must keep the two matched.
    fprintf(context->stream,
            "\n\nChange Statisics\n\n"
            "    %d File Creates\n"
            "    %d Dir  Creates\n"
            "    %d File Deletes\n"
            "    %d Dir  Deletes\n"
            "    %d File Modifies\n"
            "    %d Dir  Modifies\n"
            "    %d Other\n\n"
            "    Total Changes: %d\n\n",
            v[1], v[0], v[5], v[4], v[3], v[2], v[6], total);
    fclose(context->stream);
    // With the stream cleared, a second stop does nothing and a late callback prints nothing.
    context->stream = nullptr;
}
