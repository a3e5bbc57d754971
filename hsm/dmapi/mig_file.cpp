// The migration work record's stored form, field by field.
#include "hsm/dmapi/mig_file.h"

#include <cstring>
#include <pthread.h>

#include "platform/threads.h"

namespace {

// Shifting puts the lowest byte first on any host and needs no alignment, which the stored form
// does not give: its stat data starts at 1028, so st_dev is not on an 8-byte boundary. 0x01020304
// is stored as 04 03 02 01.
void put32(uint8_t *p, uint32_t v) {
    for (int i = 0; i < 4; i++)
        p[i] = static_cast<uint8_t>(v >> (8 * i));
}
void put64(uint8_t *p, uint64_t v) {
    for (int i = 0; i < 8; i++)
        p[i] = static_cast<uint8_t>(v >> (8 * i));
}
uint32_t get32(const uint8_t *p) {
    uint32_t v = 0;
    // Runs from the last byte down to undo put32: 04 03 02 01 builds up as 0x01, 0x0102, 0x010203,
    // 0x01020304.
    for (int i = 3; i >= 0; i--)
        v = v << 8 | p[i];
    return v;
}
uint64_t get64(const uint8_t *p) {
    uint64_t v = 0;
    for (int i = 7; i >= 0; i--)
        v = v << 8 | p[i];
    return v;
}

// The process's table of handle addresses that records name by index.
constexpr unsigned HANDLE_TABLE_SIZE = 4096;
// Guards handleTable and handleCount. Entries are appended and never moved or removed, which keeps
// an index valid for good. The table holds bare addresses and owns nothing, so a handle must stay
// allocated as long as a record naming it may be read back.
pthread_mutex_t tableMutex = PTHREAD_MUTEX_INITIALIZER;
void *handleTable[HANDLE_TABLE_SIZE];
unsigned handleCount;

void putHandle(uint8_t *p, void *hanp, size_t hlen) {
    uint32_t index = mkMigFileHandleIndex(hanp);
    put32(p, index);
    // Index 0 (null handle or full table) gets length 0 too, so a slot never carries a length
    // without a handle.
    put32(p + 4, index != 0 ? static_cast<uint32_t>(hlen) : 0);
}
// The length is taken only when the index resolves to an address, so a null handle comes with
// length 0 whatever the slot says.
void getHandle(const uint8_t *p, void **hanp, size_t *hlen) {
    *hanp = mkMigFileHandleOf(get32(p));
    *hlen = *hanp != nullptr ? get32(p + 4) : 0;
}

void putToken(uint8_t *p, const dm_token_t &t) {
    put64(p, t.lo);
    put64(p + 8, t.hi);
}
void getToken(const uint8_t *p, dm_token_t *t) {
    t->lo = get64(p);
    t->hi = get64(p + 8);
}

// A text into its field, cut and terminated.
void putText(uint8_t *p, const char *text, size_t size) {
    // Stopping at size - 1 leaves at least one byte for the zero fill below: a 2000-character path
    // for the 1024-byte field is stored as 1023 characters and a zero. The fill also wipes the
    // rest of a longer text carried over from an earlier record.
    size_t n = strnlen(text, size - 1);
    memcpy(p, text, n);
    memset(p + n, 0, size - n);
}
void getText(const uint8_t *p, char *text, size_t size) {
    // The stored field may lack a terminator, so the search is bounded by the field; a last byte
    // that is not zero is dropped.
    size_t n = strnlen(reinterpret_cast<const char *>(p), size - 1);
    memcpy(text, p, n);
    memset(text + n, 0, size - n);
}

void putStat(uint8_t *p, const mkMigStat_t &s) {
    // Also zeroes the bytes that no put below covers, 8 to 11 and 40 to 43. The first of these is
    // the nanoseconds' known word, so whoever sets it must do so after this call.
    memset(p, 0, MK_MIG_STAT_SIZE);
    put64(p + 0, s.st_dev);
    put32(p + 12, s.st_ino32);
    put32(p + 16, s.st_mode);
    put32(p + 20, s.st_nlink);
    put32(p + 24, s.st_uid);
    put32(p + 28, s.st_gid);
    put64(p + 32, s.st_rdev);
    put64(p + 44, static_cast<uint64_t>(s.st_size));
    put32(p + 52, s.st_blksize);
    put64(p + 56, s.st_blocks);
    put32(p + 64, s.atimeSec);
    put32(p + 68, s.atimeNsec);
    put32(p + 72, s.mtimeSec);
    put32(p + 76, s.mtimeNsec);
    put32(p + 80, s.ctimeSec);
    put32(p + 84, s.ctimeNsec);
    put64(p + 88, s.st_ino);
}
void getStat(const uint8_t *p, mkMigStat_t *s) {
    s->st_dev = get64(p + 0);
    s->st_ino32 = get32(p + 12);
    s->st_mode = get32(p + 16);
    s->st_nlink = get32(p + 20);
    s->st_uid = get32(p + 24);
    s->st_gid = get32(p + 28);
    s->st_rdev = get64(p + 32);
    s->st_size = static_cast<int64_t>(get64(p + 44));
    s->st_blksize = get32(p + 52);
    s->st_blocks = get64(p + 56);
    s->atimeSec = get32(p + 64);
    s->atimeNsec = get32(p + 68);
    s->mtimeSec = get32(p + 72);
    s->mtimeNsec = get32(p + 76);
    s->ctimeSec = get32(p + 80);
    s->ctimeNsec = get32(p + 84);
    s->st_ino = get64(p + 88);
}

} // namespace

void mkMigStatFromStat(const struct stat &st, mkMigStat_t *out) {
    out->st_dev = static_cast<uint64_t>(st.st_dev);
    // Keeps the low half only: inode 0x100000005 gives 5 here, while st_ino below has the full
    // number.
    out->st_ino32 = static_cast<uint32_t>(st.st_ino);
    out->st_mode = st.st_mode;
    out->st_nlink = static_cast<uint32_t>(st.st_nlink);
    out->st_uid = st.st_uid;
    out->st_gid = st.st_gid;
    out->st_rdev = static_cast<uint64_t>(st.st_rdev);
    out->st_size = static_cast<int64_t>(st.st_size);
    out->st_blksize = static_cast<uint32_t>(st.st_blksize);
    out->st_blocks = static_cast<uint64_t>(st.st_blocks);
    // The nanoseconds filled in here reach only the stat data; timesNsecKnown belongs to the whole
    // record and is not changed by this function.
    out->atimeSec = static_cast<uint32_t>(st.st_atim.tv_sec);
    out->atimeNsec = static_cast<uint32_t>(st.st_atim.tv_nsec);
    out->mtimeSec = static_cast<uint32_t>(st.st_mtim.tv_sec);
    out->mtimeNsec = static_cast<uint32_t>(st.st_mtim.tv_nsec);
    out->ctimeSec = static_cast<uint32_t>(st.st_ctim.tv_sec);
    out->ctimeNsec = static_cast<uint32_t>(st.st_ctim.tv_nsec);
    out->st_ino = static_cast<uint64_t>(st.st_ino);
}

// Replaces all of rec->st but only part of the record: handles, token, states, blocks and dataSize
// stay as the caller left them.
void mkMigFileFromDmStat(const dm_stat_t &status, dm_igen_t igen, mkMigFile *rec) {
    const dm_stat_t s = status; // packed: fields read by value
    const uint64_t size = static_cast<uint64_t>(s.dt_size);
    const uint64_t ino = s.dt_ino;
    rec->fileSize = size;
    rec->st.st_size = static_cast<int64_t>(size);
    rec->st.st_dev = s.dt_dev;
    rec->st.st_ino = ino;
    rec->st.st_ino32 = static_cast<uint32_t>(ino);
    rec->st.st_mode = s.dt_mode;
    rec->st.st_nlink = s.dt_nlink;
    rec->st.st_uid = s.dt_uid;
    rec->st.st_gid = s.dt_gid;
    rec->st.st_rdev = s.dt_rdev;
    rec->st.st_blksize = s.dt_blksize;
    rec->st.st_blocks = s.dt_blocks;
    rec->st.atimeSec = static_cast<uint32_t>(s.dt_atime);
    rec->st.mtimeSec = static_cast<uint32_t>(s.dt_mtime);
    rec->st.ctimeSec = static_cast<uint32_t>(s.dt_ctime);
    rec->st.atimeNsec = rec->st.mtimeNsec = rec->st.ctimeNsec = 0;
    rec->atime = static_cast<uint32_t>(s.dt_atime);
    rec->mtime = static_cast<uint32_t>(s.dt_mtime);
    rec->ctime = static_cast<uint32_t>(s.dt_ctime);
    // Without this reset a reused record would pair the previous status's nanoseconds with the
    // seconds just taken. For the same reason mkMigFileTakeTimesNsec has to be called after this
    // function, not before.
    rec->mtimeNsecSeen = rec->ctimeNsecSeen = 0;
    rec->timesNsecKnown = 0;
    // Inode and generation fill bytes 0 to 11; the clear keeps bytes 12 to 31 free of an earlier
    // file's id.
    memset(rec->fid, 0, sizeof rec->fid);
    put64(rec->fid, ino);
    put32(rec->fid + 8, igen);
    // Not a length to copy by, since fid has only 32 bytes; the stored form moves MK_MIG_FID_SIZE
    // bytes regardless of it.
    rec->fidLen = 100;
}

void mkMigFileTakeTimesNsec(uint32_t mtimeNsec, uint32_t ctimeNsec, mkMigFile *rec) {
    rec->mtimeNsecSeen = mtimeNsec;
    rec->ctimeNsecSeen = ctimeNsec;
    // Makes mkMigFileWrite store these values in place of the stat data's own nanoseconds; rec->st
    // itself is not touched.
    rec->timesNsecKnown = 1;
}

uint32_t mkMigFileHandleIndex(void *hanp) {
    if (hanp == nullptr)
        return 0;
    uint32_t index = 0;
    // Held over both the search and the append, otherwise two threads bringing the same new
    // address could each add it and get different indexes.
    psMutexLock(&tableMutex, 1);
    for (unsigned i = 0; i < handleCount; i++)
        if (handleTable[i] == hanp) {
            index = i + 1;
            break;
        }
    // With the table full, addresses already in it still get their index, while a new one gets 0
    // and is therefore stored as a null handle.
    if (index == 0 && handleCount < HANDLE_TABLE_SIZE) {
        handleTable[handleCount] = hanp;
        index = ++handleCount;
    }
    psMutexUnlock(&tableMutex);
    return index;
}

void *mkMigFileHandleOf(uint32_t index) {
    void *hanp = nullptr;
    psMutexLock(&tableMutex, 1);
    // The index may come straight from a record's bytes, so it is checked against the filled part:
    // with 3 entries, 3 gives handleTable[2] and 4 gives null.
    if (index != 0 && index <= handleCount)
        hanp = handleTable[index - 1];
    psMutexUnlock(&tableMutex);
    return hanp;
}

void mkMigFileWrite(const mkMigFile *r, uint8_t *out) {
    // Lays down the carried bytes first, and the fields then overwrite their own places. A record
    // that was not read from a stored form needs carried zeroed beforehand, or whatever it holds
    // goes out in the gaps.
    memcpy(out, r->carried, MK_MIG_FILE_SIZE);
    putText(out + MK_OFF_FSNAME, r->fsName, MK_MIG_FS_NAME_SIZE);
    // Only the number travels, and -1 survives the unsigned form as 0xFFFFFFFF. The number means
    // something only in a process that has that descriptor open.
    put32(out + MK_OFF_FD, static_cast<uint32_t>(r->fd));
    // Has to come before the block below, because it clears the known word and writes the stat
    // data's own nanoseconds to the same places.
    putStat(out + MK_OFF_ST, r->st);
    if (r->timesNsecKnown != 0) {
        // The prepare's nanoseconds, for the change check of the process
        // that finishes the migration (the root daemon for a user).
        put32(out + MK_OFF_ST + 76, r->mtimeNsecSeen);
        put32(out + MK_OFF_ST + 84, r->ctimeNsecSeen);
        put32(out + MK_OFF_ST_NSEC_KNOWN, 1);
    }
    put32(out + MK_OFF_LISTING_CALLER, static_cast<uint32_t>(r->listingCaller));
    putText(out + MK_OFF_PATH, r->path, MK_MIG_PATH_SIZE);
    put32(out + MK_OFF_COMM, static_cast<uint32_t>(r->comm));
    put32(out + MK_OFF_RESSTAT, static_cast<uint32_t>(r->resStat));
    put32(out + MK_OFF_INPROGRESS, static_cast<uint32_t>(r->inProgress));
    memcpy(out + MK_OFF_EXTOBJID, r->extObjId.bytes, MID_EXT_OBJ_ID_SIZE);
    put64(out + MK_OFF_FILESIZE, r->fileSize);
    put64(out + MK_OFF_BLOCKS, r->blocks);
    put64(out + MK_OFF_DATASIZE, r->dataSize);
    put32(out + MK_OFF_SPARE1, r->spare1);
    put32(out + MK_OFF_FLAG1, r->flag1);
    put32(out + MK_OFF_SPARE2, r->spare2);
    put32(out + MK_OFF_FIDLEN, r->fidLen);
    memcpy(out + MK_OFF_FID, r->fid, MK_MIG_FID_SIZE);
    put64(out + MK_OFF_ATIME, r->atime);
    put64(out + MK_OFF_CTIME, r->ctime);
    put64(out + MK_OFF_MTIME, r->mtime);
    put64(out + MK_OFF_SID, r->sid);
    // Writing is not free of side effects: a handle address seen for the first time takes a slot
    // in the process's table, under its mutex.
    putHandle(out + MK_OFF_HANDLE, r->handle.hanp, r->handle.hlen);
    putHandle(out + MK_OFF_FSHANDLE, r->fsHandle.hanp, r->fsHandle.hlen);
    putToken(out + MK_OFF_TOKEN, r->token);
    put64(out + MK_OFF_RECALL_OFFSET, r->offset);
    put64(out + MK_OFF_RECALL_LENGTH, r->length);
    put32(out + MK_OFF_RECALL_MODE, r->recallMode);
    put32(out + MK_OFF_RECALL_EVENT, r->eventType);
    put32(out + MK_OFF_RECALL_STREAMS, r->dataStreams);
    put64(out + MK_OFF_RECALL_CTX_OFFSET, r->context.offset);
    put32(out + MK_OFF_MIG_PREPARED, r->migPrepared);
    putHandle(out + MK_OFF_RECALL_CTX_HANDLE, r->context.hanp, r->context.hlen);
    putToken(out + MK_OFF_RECALL_CTX_TOKEN, r->context.token);
    put32(out + MK_OFF_SET_SERVER_NAME, static_cast<uint32_t>(r->setServerName));
}

void mkMigFileRead(const uint8_t *in, mkMigFile *r) {
    // Saves the whole input, so a later mkMigFileWrite returns the unnamed bytes unchanged. poolId
    // and poolKnown have no place in the form and keep their old values here, so a fresh record
    // needs them cleared by the caller.
    memcpy(r->carried, in, MK_MIG_FILE_SIZE);
    getText(in + MK_OFF_FSNAME, r->fsName, MK_MIG_FS_NAME_SIZE);
    r->fd = static_cast<int32_t>(get32(in + MK_OFF_FD));
    getStat(in + MK_OFF_ST, &r->st);
    r->listingCaller = static_cast<int32_t>(get32(in + MK_OFF_LISTING_CALLER));
    getText(in + MK_OFF_PATH, r->path, MK_MIG_PATH_SIZE);
    r->comm = static_cast<int32_t>(get32(in + MK_OFF_COMM));
    r->resStat = static_cast<int32_t>(get32(in + MK_OFF_RESSTAT));
    r->inProgress = static_cast<int32_t>(get32(in + MK_OFF_INPROGRESS));
    memcpy(r->extObjId.bytes, in + MK_OFF_EXTOBJID, MID_EXT_OBJ_ID_SIZE);
    r->fileSize = get64(in + MK_OFF_FILESIZE);
    r->blocks = get64(in + MK_OFF_BLOCKS);
    r->dataSize = get64(in + MK_OFF_DATASIZE);
    r->spare1 = get32(in + MK_OFF_SPARE1);
    r->flag1 = get32(in + MK_OFF_FLAG1);
    r->spare2 = get32(in + MK_OFF_SPARE2);
    r->fidLen = get32(in + MK_OFF_FIDLEN);
    memcpy(r->fid, in + MK_OFF_FID, MK_MIG_FID_SIZE);
    r->atime = get64(in + MK_OFF_ATIME);
    r->ctime = get64(in + MK_OFF_CTIME);
    r->mtime = get64(in + MK_OFF_MTIME);
    r->sid = get64(in + MK_OFF_SID);
    getHandle(in + MK_OFF_HANDLE, &r->handle.hanp, &r->handle.hlen);
    getHandle(in + MK_OFF_FSHANDLE, &r->fsHandle.hanp, &r->fsHandle.hlen);
    getToken(in + MK_OFF_TOKEN, &r->token);
    r->offset = get64(in + MK_OFF_RECALL_OFFSET);
    r->length = get64(in + MK_OFF_RECALL_LENGTH);
    r->recallMode = get32(in + MK_OFF_RECALL_MODE);
    r->eventType = get32(in + MK_OFF_RECALL_EVENT);
    r->dataStreams = static_cast<uint8_t>(get32(in + MK_OFF_RECALL_STREAMS));
    r->context.offset = get64(in + MK_OFF_RECALL_CTX_OFFSET);
    r->migPrepared = get32(in + MK_OFF_MIG_PREPARED);
    getHandle(in + MK_OFF_RECALL_CTX_HANDLE, &r->context.hanp, &r->context.hlen);
    getToken(in + MK_OFF_RECALL_CTX_TOKEN, &r->context.token);
    r->setServerName = static_cast<int32_t>(get32(in + MK_OFF_SET_SERVER_NAME));
    // Any word other than 1 counts as unknown, not just 0.
    r->timesNsecKnown = get32(in + MK_OFF_ST_NSEC_KNOWN) == 1 ? 1 : 0;
    // Relies on getStat having run above. A known mtime nanosecond value of 250 was written over
    // the stat data's word, so it comes back both in st.mtimeNsec and here, and writing the record
    // again gives the same bytes.
    r->mtimeNsecSeen = r->timesNsecKnown != 0 ? r->st.mtimeNsec : 0;
    r->ctimeNsecSeen = r->timesNsecKnown != 0 ? r->st.ctimeNsec : 0;
}
