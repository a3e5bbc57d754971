// The per-file-system state file with its state attribute, and the node's
// global state file with its switches and its handle records.
#include "hsm/dmapi/dmi_state_file.h"
#include "hsm/dmapi/fs_state_kept.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "foundation/guarded_memory.h"
#include "hsm/common/file_owner.h"
#include "hsm/common/hsm_fs_table.h"
#include "hsm/common/managed_fs_table.h"
#include "hsm/common/named_locks.h"
#include "hsm/common/program_identity.h"
#include "hsm/dmapi/dmi_file.h"
#include "hsm/dmapi/dmi_session_ids.h"
#include "hsm/dmapi/xdsm_internal.h"
#include "hsm/rootd/jyxps_file.h"
#include "messages/trace.h"

// Keeps the switches and name of each managed file system in a DMAPI attribute on a state file
// inside it, and a node-wide file of one switch word followed by records pairing file-system
// handles with state-file handles. To find a file's state, its handle is turned into a file-system
// handle, looked up in the node-wide file, and the attribute is read through the state handle
// found there. Writers of the node-wide file hold a named lock that nests per thread, and readers
// wait until it is free. A missing or unusable node-wide file is rebuilt from the managed
// file-system table, which also creates absent state files.
static const char trSrcFile[] = __FILE_NAME__;

namespace {

void realSleep(unsigned seconds) {
    timespec left{static_cast<time_t>(seconds), 0};
    // nanosleep stores the time still to go in left, so a signal only splits the sleep and does
    // not shorten it. Any error other than EINTR ends the loop.
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

// Both waiting loops, the one for taking the global lock and the one for read access, sleep
// through this pointer by way of pause5. It is atomic because dmiSetStateSleep may replace it
// while other threads wait.
std::atomic<dmiStateSleepFn> stateSleep{realSleep};
// 60 polls 5 seconds apart: a reader gives up after five minutes.
std::atomic<unsigned> readWaitPolls{60};

// The global lock is held by this thread (the named lock also keeps the
// other threads of the process out): nested operations do not take it
// again.
thread_local int globalLockDepth = 0;
// Valid only while globalLockDepth is above 0: the outermost acquire stores it and the last
// release hands it back and clears it. Being per thread like the depth, it means the lock has to
// be released by the thread that took it.
thread_local JyxpsFile *globalLockFile = nullptr;

const char *who() { return hsmWhoAmI(nullptr); }

void pause5() { stateSleep.load()(5); }

// The array is zeroed first so that the bytes after a short name are always the same, since the
// whole fixed-size array is the name. A name that fills DM_ATTR_NAME_SIZE has no terminator, and a
// longer one is cut.
dm_attrname_t attrName(const char *name) {
    dm_attrname_t a;
    memset(&a, 0, sizeof a);
    memcpy(a.an_chars, name, strnlen(name, DM_ATTR_NAME_SIZE));
    return a;
}

// Numbers are stored in the byte order of the machine. memcpy is used because the position in a
// record need not be aligned for a 32-bit access.
void putU32(unsigned char *p, uint32_t v) { memcpy(p, &v, 4); }
uint32_t getU32(const unsigned char *p) {
    uint32_t v;
    memcpy(&v, p, 4);
    return v;
}

void log9545() {
    trNlsLogPrintf(trSrcFile, __LINE__, static_cast<unsigned char>(TR_DMI | 2), 9545, who(),
                   DMI_GLOBAL_STATE_DIR, DMI_GLOBAL_STATE_LOCK);
}

// Reads all of length bytes at offset; the bytes read, -1 on a failure.
ssize_t readAt(int fd, void *buffer, size_t length, off_t offset) {
    // Partial reads are added up until length is reached or the file ends, so a result below
    // length means end of file and not a slow read. dmiScanGlobalState depends on this to tell the
    // end of the file (0) from a torn record (fewer bytes than a record). pread leaves the file
    // position alone.
    size_t done = 0;
    while (done < length) {
        ssize_t n = pread(fd, static_cast<char *>(buffer) + done, length - done,
                          offset + static_cast<off_t>(done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return -1;
        if (n == 0)
            break;
        done += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(done);
}

bool writeAt(int fd, const void *buffer, size_t length, off_t offset) {
    size_t done = 0;
    while (done < length) {
        ssize_t n = pwrite(fd, static_cast<const char *>(buffer) + done, length - done,
                           offset + static_cast<off_t>(done));
        if (n < 0 && errno == EINTR)
            continue;
        // A write that makes no progress sets no errno of its own, so ENOSPC is supplied. Callers
        // log and return errno after a false result and need a cause there.
        if (n <= 0) {
            if (n == 0)
                errno = ENOSPC;
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

} // namespace

// ----- The global lock ------------------------------------------------------

int dmiAcquireGlobalLock() {
    // A thread that already holds the lock only counts up, otherwise it would wait for itself.
    // This lets a function that holds the lock call another one that takes it. Each successful
    // call needs its own dmiReleaseGlobalLock: after two acquires the first release lowers the
    // depth from 2 to 1 and keeps the lock, and the second gives it up.
    if (globalLockDepth > 0) {
        globalLockDepth++;
        return 0;
    }
    for (int attempt = 0; attempt < 5; attempt++) {
        JyxpsFile *f = nullptr;
        if (serAcquireSysLock(DMI_GLOBAL_STATE_DIR, DMI_GLOBAL_STATE_LOCK, Waiting, LockExclusive,
                              &f, 1) == 0) {
            globalLockFile = f;
            globalLockDepth = 1;
            return 0;
        }
        // No pause follows the last attempt, so five attempts have four pauses between them, 20
        // seconds of sleep in all, before the failure is logged and EAGAIN returned.
        if (attempt < 4)
            pause5();
    }
    log9545();
    errno = EAGAIN;
    return -1;
}

void dmiReleaseGlobalLock() {
    if (globalLockDepth <= 0)
        return;
    if (--globalLockDepth > 0)
        return;
    // errno is kept across the release because callers release the lock on their failure paths and
    // then return with the errno of the step that failed.
    int saved = errno;
    serReleaseSysLock(globalLockFile);
    globalLockFile = nullptr;
    errno = saved;
}

// ----- Records ----------------------------------------------------------------

void dmiStateAttrEncode(const dmiStateAttr_t &attr, unsigned char out[DMI_STATE_ATTR_SIZE]) {
    // Zeroing the buffer pads the name, and because at most DMI_STATE_NAME_SIZE - 1 characters are
    // copied, at least one zero byte always ends it. The offsets here must stay equal to those in
    // dmiStateAttrDecode, since attributes already stored on disk are read with them.
    memset(out, 0, DMI_STATE_ATTR_SIZE);
    putU32(out + 0, attr.recall);
    putU32(out + 4, attr.migrate);
    putU32(out + 8, attr.further1);
    putU32(out + 12, attr.further2);
    putU32(out + 16, attr.time);
    memcpy(out + 20, attr.name, strnlen(attr.name, DMI_STATE_NAME_SIZE - 1));
}

void dmiStateAttrDecode(const unsigned char *in, size_t length, dmiStateAttr_t *attr) {
    // The input is laid over a zeroed buffer, so a stored value shorter than the current layout
    // reads its absent fields as 0. A 16-byte value, for example, gives the four switches, time 0
    // and an empty name. Bytes past the layout are ignored, and the last byte of the name is
    // forced to zero so that it can be used as a string.
    unsigned char b[DMI_STATE_ATTR_SIZE] = {};
    memcpy(b, in, length < sizeof b ? length : sizeof b);
    attr->recall = getU32(b + 0);
    attr->migrate = getU32(b + 4);
    attr->further1 = getU32(b + 8);
    attr->further2 = getU32(b + 12);
    attr->time = getU32(b + 16);
    memcpy(attr->name, b + 20, DMI_STATE_NAME_SIZE);
    attr->name[DMI_STATE_NAME_SIZE - 1] = '\0';
}

void dmiGlobalRecordEncode(const dmiGlobalRecord_t &rec, unsigned char out[DMI_GLOBAL_RECORD_SIZE]) {
    // Handles start at bytes 0 and 36 and their lengths at 32 and 68, so the last field ends at
    // byte 72. dmiGlobalRecordDecode reads the same offsets, and both must change together.
    memcpy(out, rec.fsHandle, DMI_GLOBAL_HANDLE_SIZE);
    putU32(out + 32, rec.fsLength);
    memcpy(out + 36, rec.stateHandle, DMI_GLOBAL_HANDLE_SIZE);
    putU32(out + 68, rec.stateLength);
}

bool dmiGlobalRecordDecode(const unsigned char in[DMI_GLOBAL_RECORD_SIZE], dmiGlobalRecord_t *rec) {
    memcpy(rec->fsHandle, in, DMI_GLOBAL_HANDLE_SIZE);
    rec->fsLength = getU32(in + 32);
    memcpy(rec->stateHandle, in + 36, DMI_GLOBAL_HANDLE_SIZE);
    rec->stateLength = getU32(in + 68);
    // All fields are filled in even when the result is false. A scan that does not insist on the
    // lengths still goes on to use them.
    return rec->fsLength == DMI_GLOBAL_HANDLE_SIZE && rec->stateLength == DMI_GLOBAL_HANDLE_SIZE;
}

dmiGlobalScan_t dmiScanGlobalState(int fd, const xdsm_handle_t &handle, int byField,
                                   bool checkLengths, xdsm_handle_t *stateHandle,
                                   uint64_t *recordEnd) {
    // The switch word takes bytes 0 to 3, so the first record starts at 4. *recordEnd moves only
    // past whole records, and after an END or TORN result it is where the next record belongs.
    // With 72-byte records, two whole ones and 10 stray bytes, the scan returns TORN and
    // *recordEnd is 4 + 2 * 72 = 148.
    off_t at = 4;
    if (recordEnd != nullptr)
        *recordEnd = 4;
    for (;;) {
        unsigned char raw[DMI_GLOBAL_RECORD_SIZE];
        ssize_t n = readAt(fd, raw, sizeof raw, at);
        if (n < 0) {
            if (TR_DMI)
                TRACE_Fkt(trSrcFile, __LINE__)(TR_DMI, "%s: read() failed, errno(%d), reason(%s)!\n",
                                               who(), errno, strerror(errno));
            return DMI_SCAN_IOERROR;
        }
        if (n == 0)
            return DMI_SCAN_END;
        if (static_cast<size_t>(n) < sizeof raw)
            return DMI_SCAN_TORN;
        dmiGlobalRecord_t rec;
        bool lengthsOk = dmiGlobalRecordDecode(raw, &rec);
        // With checkLengths one record of unexpected lengths ends the whole scan, because the
        // record boundaries after it can no longer be relied on. Without it, such a record is
        // judged by itself further down and the scan goes on.
        if (checkLengths && !lengthsOk) {
            if (TR_DMI)
                TRACE_Fkt(trSrcFile, __LINE__)(
                    TR_DMI, "%s: %s file is either in pre-V5.5 format or corrupted!\n", who(),
                    DMI_GLOBAL_STATE_FILE);
            return DMI_SCAN_CORRUPT;
        }
        at += static_cast<off_t>(sizeof raw);
        if (recordEnd != nullptr)
            *recordEnd = static_cast<uint64_t>(at);
        // byField 0 looks a record up by its file-system handle, any other value by its state-file
        // handle. The first record that matches ends the scan.
        const unsigned char *field = byField == 0 ? rec.fsHandle : rec.stateHandle;
        uint32_t length = byField == 0 ? rec.fsLength : rec.stateLength;
        // Reached with a bad length only when checkLengths is off. A length above the field size
        // would make the handle run past its field into the rest of the record, so the record is
        // skipped.
        if (length == 0 || length > DMI_GLOBAL_HANDLE_SIZE)
            continue;
        xdsm_handle_t stored;
        handleSet(&stored, const_cast<unsigned char *>(field), length);
        if (handleCompare(&stored, handle) != 0)
            continue;
        if (stateHandle != nullptr) {
            // The lookup may have matched on the file-system handle, whose length says nothing
            // about this one. A matching record without a usable state handle is passed over, so a
            // later record can still match.
            if (rec.stateLength == 0 || rec.stateLength > DMI_GLOBAL_HANDLE_SIZE)
                continue;
            if (!handleSetWithString(stateHandle, rec.stateHandle, rec.stateLength)) {
                if (TR_DMI)
                    TRACE_Fkt(trSrcFile, __LINE__)(
                        TR_DMI, "%s: handleSetWithString() failed, errno(%d), reason(%s)!\n",
                        who(), errno, strerror(errno));
                return DMI_SCAN_IOERROR;
            }
        }
        return DMI_SCAN_FOUND;
    }
}

bool dmiStateFilePath(const char *fsName, char *buffer, size_t size) {
    int n = snprintf(buffer, size, "%s/%s", fsName, DMI_STATE_FILE_NAME);
    // snprintf returns the length the full path needs without its terminator, so n equal to size
    // does not fit: a 64-character path needs a buffer of 65 bytes. After false the buffer may
    // hold a path that was cut.
    return n > 0 && static_cast<size_t>(n) < size;
}

void dmiSetStateSleep(dmiStateSleepFn sleep) { stateSleep.store(sleep != nullptr ? sleep : realSleep); }
void dmiSetReadWaitPolls(unsigned polls) { readWaitPolls.store(polls); }

// ----- The state attribute ----------------------------------------------------

namespace {

void log9511(uint64_t sid, const char *path, const xdsm_handle_t *h, int err) {
    char s[DMI_ID_TEXT_SIZE];
    trNlsLogPrintf(trSrcFile, __LINE__, static_cast<unsigned char>(TR_DMI | 2), 9511, who(),
                   dmiSessionIDToString(sid, s), path, handleHexString(h), "DM_NO_TOKEN",
                   strerror(err));
}

// The message number is a parameter because writing the attribute reports 9512 and removing it
// reports 9513, with the same arguments.
void log9512(unsigned number, uint64_t sid, const xdsm_handle_t *h, int err) {
    char s[DMI_ID_TEXT_SIZE];
    trNlsLogPrintf(trSrcFile, __LINE__, static_cast<unsigned char>(TR_DMI | 2), number, who(),
                   dmiSessionIDToString(sid, s), handleHexString(h), "DM_NO_TOKEN", strerror(err));
}

void log9514(const char *path, int err) {
    trNlsLogPrintf(trSrcFile, __LINE__, static_cast<unsigned char>(TR_DMI | 2), 9514, who(), path,
                   strerror(err));
}

// On false nothing is stored in attr and errno is the one getDmattr left. Callers save it before
// they log.
bool readStateAttr(uint64_t sid, xdsm_handle_t *h, dmiStateAttr_t *attr) {
    unsigned char b[DMI_STATE_ATTR_SIZE] = {};
    size_t rlen = 0;
    dm_attrname_t name = attrName(DMI_STATE_ATTR);
    if (!XDSMAPI::getXDSMAPI()->getDmattr(sid, *h, DM_NO_TOKEN, &name, sizeof b, b, &rlen))
        return false;
    dmiStateAttrDecode(b, rlen, attr);
    return true;
}

bool writeStateAttr(uint64_t sid, xdsm_handle_t *h, const dmiStateAttr_t &attr) {
    unsigned char b[DMI_STATE_ATTR_SIZE];
    dmiStateAttrEncode(attr, b);
    dm_attrname_t name = attrName(DMI_STATE_ATTR);
    return XDSMAPI::getXDSMAPI()->setDmattr(sid, *h, DM_NO_TOKEN, &name, 0, sizeof b, b) != 0;
}

// 1 when the state file carries the state attribute (a buffer too small
// for it counts).
int stateFileHasAttr(uint64_t sid, xdsm_handle_t *h) {
    unsigned char b[1024];
    size_t rlen = 0;
    dm_attrname_t name = attrName(DMI_STATE_ATTR);
    if (XDSMAPI::getXDSMAPI()->getDmattr(sid, *h, DM_NO_TOKEN, &name, sizeof b, b, &rlen))
        return 1;
    return errno == E2BIG ? 1 : 0;
}

std::string statePathOf(const char *fsName) { return std::string(fsName) + "/" + DMI_STATE_FILE_NAME; }

// Waits while another process holds the global lock, at most the number of
// polls set.  0; -1 with errno (ECONNABORTED: the root daemon cannot be
// reached; EBUSY: still held after the last poll).
int waitForReadAccess() {
    // A thread that holds the lock itself must not wait here, as it would see its own lock as held
    // until the polls ran out.
    if (globalLockDepth > 0)
        return 0;
    // The query comes before the limit check, so the 60 polls set by default mean 61 queries with
    // 60 pauses between them, or 300 seconds. With 0 polls the lock is queried once and a holder
    // gives EBUSY at once.
    for (unsigned poll = 0;; poll++) {
        errno = 0;
        int holder = serQuerySysLock(DMI_GLOBAL_STATE_DIR, DMI_GLOBAL_STATE_LOCK, LockExclusive);
        if (holder == 0)
            return 0;
        // A failed query (no configuration directory, a lost root daemon)
        // is no holder to wait for.
        if (holder < 0)
            return -1;
        if (poll >= readWaitPolls.load()) {
            if (TR_DMI)
                TRACE_Fkt(trSrcFile, __LINE__)(TR_DMI,
                                               "%s: gave up waiting for read access of state file %s\n",
                                               who(), DMI_GLOBAL_STATE_FILE);
            errno = EBUSY;
            return -1;
        }
        if (TR_DMI)
            TRACE_Fkt(trSrcFile, __LINE__)(TR_DMI, "%s: waiting for read access of state file %s\n",
                                           who(), DMI_GLOBAL_STATE_FILE);
        pause5();
    }
}

// The state file of fsName with its text and its state attribute (recall
// and migration enabled, the current time, the name); *stateHandle the
// state file's handle.  0; -1 with errno.
int createStateFileAndAttr(uint64_t sid, const char *fsName, xdsm_handle_t *stateHandle) {
    std::string path = statePathOf(fsName);
    // Without O_TRUNC an existing state file is opened as it stands and only its beginning is
    // overwritten with the text. The file is opened under its path and not replaced, so a handle
    // already recorded for it goes on naming the same file.
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, DMI_FS_STATE_FILE_MODE);
    if (fd < 0) {
        int err = errno;
        trNlsLogPrintf(trSrcFile, __LINE__, static_cast<unsigned char>(TR_DMI), 9526, who(),
                       path.c_str(), strerror(err));
        errno = err;
        return -1;
    }
    // The mode given to open counts only for a new file and is reduced by the umask, so it is set
    // again here. A failure is logged but does not stop the creation, since the state itself lives
    // in the attribute.
    if (changeFileStat(nullptr, fd, DMI_FS_STATE_FILE_MODE) != 0)
        trNlsLogPrintf(trSrcFile, __LINE__, static_cast<unsigned char>(TR_DMI), 9312, who(),
                       path.c_str(), strerror(errno));
    size_t textLength = strlen(DMI_STATE_FILE_TEXT);
    if (!writeAt(fd, DMI_STATE_FILE_TEXT, textLength, 0)) {
        int err = errno;
        trNlsLogPrintf(trSrcFile, __LINE__, static_cast<unsigned char>(TR_DMI), 9527, who(),
                       path.c_str(), strerror(err));
        close(fd);
        errno = err;
        return -1;
    }
    close(fd);
    if (!handleSetWithPath(stateHandle, path.c_str())) {
        int err = errno;
        log9514(path.c_str(), err);
        errno = err;
        return -1;
    }
    // A name that leaves no room for its terminator is refused and not cut, because dmiGetFSName
    // later hands out the name stored in the attribute as the name of the file system. The handle
    // was made above and has to be freed here.
    if (strlen(fsName) >= DMI_STATE_NAME_SIZE) {
        trNlsLogPrintf(trSrcFile, __LINE__, static_cast<unsigned char>(TR_DMI | 2), 2076, who(),
                       fsName, static_cast<int>(DMI_STATE_NAME_SIZE));
        handleFree(stateHandle);
        errno = ENAMETOOLONG;
        return -1;
    }
    // Starting from zeros leaves both further switches off and guarantees the terminator after
    // strncpy, which copies one byte less than the array holds. dmiGetFSState reads these values
    // back as 3 in the low four flag bits.
    dmiStateAttr_t attr{};
    attr.recall = 1;
    attr.migrate = 1;
    attr.time = static_cast<uint32_t>(time(nullptr));
    strncpy(attr.name, fsName, sizeof attr.name - 1);
    if (!writeStateAttr(sid, stateHandle, attr)) {
        int err = errno;
        log9512(9512, sid, stateHandle, err);
        handleFree(stateHandle);
        errno = err;
        return -1;
    }
    return 0;
}

} // namespace

namespace {

// The states kept for the prepares go when this process changes one, on
// every way out of the change.
struct ForgetKeptStates {
    ~ForgetKeptStates() { dmiForgetFsStates(); }
};

} // namespace

int dmiGetFSState(uint64_t sid, xdsm_handle_t *stateHandle, fsmState *state) {
    XdsmEnterExit guard("dmiGetFSState");
    dmiStateAttr_t attr;
    if (!readStateAttr(sid, stateHandle, &attr)) {
        // errno is saved before the path is built and the message written, as both may change it.
        // The path serves only the message, which is why an empty fsName does no harm and shows as
        // <NA>. On failure state is left as it was.
        int err = errno;
        std::string path = state->fsName[0] != '\0' ? statePathOf(state->fsName) : "<NA>";
        log9511(sid, path.c_str(), stateHandle, err);
        errno = err;
        return -1;
    }
    // Recall, migrate and the two further switches become bits 0 to 3, and the upper four bits
    // stay as the caller had them. With flags 0xA0, recall and migrate 1 and the others 0, the
    // result is 0xA3. Only the lowest bit of each stored number counts.
    state->flags = static_cast<uint8_t>((state->flags & 0xF0) | (attr.recall & 1) |
                                        ((attr.migrate & 1) << 1) | ((attr.further1 & 1) << 2) |
                                        ((attr.further2 & 1) << 3));
    state->time = attr.time;
    return 0;
}

int dmiSetFSState(uint64_t sid, xdsm_handle_t *stateHandle, fsmState *state) {
    XdsmEnterExit guard("dmiSetFSState");
    ForgetKeptStates forget;
    // All bits set stands for no particular session: the session id the process already has is
    // used then.
    if (sid == ~0ULL)
        sid = dmiGetSid();
    dmiStateAttr_t attr;
    // The attribute is written back as a whole, so it is read first to keep the stored name, the
    // one field that is not taken from state. A state file without a readable attribute therefore
    // cannot be set and must be created or recovered before.
    if (!readStateAttr(sid, stateHandle, &attr)) {
        int err = errno;
        std::string path = state->fsName[0] != '\0' ? statePathOf(state->fsName) : "<NA>";
        log9511(sid, path.c_str(), stateHandle, err);
        errno = err;
        return -1;
    }
    // The reverse of the packing in dmiGetFSState: flags 0x05 gives recall 1, migrate 0, further1
    // 1 and further2 0. Bits 4 to 7 are not stored.
    attr.recall = state->flags & 1;
    attr.migrate = (state->flags >> 1) & 1;
    attr.further1 = (state->flags >> 2) & 1;
    attr.further2 = (state->flags >> 3) & 1;
    attr.time = state->time;
    if (!writeStateAttr(sid, stateHandle, attr)) {
        int err = errno;
        log9512(9512, sid, stateHandle, err);
        errno = err;
        return -1;
    }
    return 0;
}

int dmiCreateFSState(uint64_t sid, const char *fsName) {
    XdsmEnterExit guard("dmiCreateFSState");
    ForgetKeptStates forget;
    if (fsName == nullptr) {
        if (TR_DMI)
            TRACE_Fkt(trSrcFile, __LINE__)(TR_DMI, "%s: dmiCreateFSState(): the fsName is NULL!\n", who());
        errno = EINVAL;
        return -1;
    }
    xdsm_handle_t stateHandle;
    handleInit(&stateHandle);
    // The state file comes first because its handle is what the global record is looked up by and
    // made from. The attribute is written anew even if one exists, which sets recall and migrate
    // to 1 again. Callers that want to keep stored switches must check for the attribute first, as
    // DmiRecoverFSState does.
    if (createStateFileAndAttr(sid, fsName, &stateHandle) != 0)
        return -1;
    if (dmiAcquireGlobalLock() != 0) {
        handleFree(&stateHandle);
        return -1;
    }
    int rc = 0;
    int fd = open(DMI_GLOBAL_STATE_FILE, O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        if (TR_DMI)
            TRACE_Fkt(trSrcFile, __LINE__)(TR_DMI, "%s: open(%s) failed, errno(%d), reason(%s)!\n",
                                           who(), DMI_GLOBAL_STATE_FILE, errno, strerror(errno));
        // No record is added after this call: the rebuild writes one for each file system it gets
        // from the managed file-system table.
        rc = DmiCreateGlobalStateFile(sid, DMI_GLOBAL_STATE_FILE, 0);
    } else {
        uint64_t end = 4;
        // The search goes by state handle, and a record that is found needs no further work, so rc
        // stays 0. end receives the offset at which a new record is to be written.
        dmiGlobalScan_t scan = dmiScanGlobalState(fd, stateHandle, 1, true, nullptr, &end);
        if (scan == DMI_SCAN_CORRUPT) {
            close(fd);
            // The descriptor is closed before the rebuild opens the file for itself, and -1 keeps
            // the common close below from closing it twice. The rebuild is told to keep the switch
            // word, as only the records are unusable.
            fd = -1;
            rc = DmiCreateGlobalStateFile(sid, DMI_GLOBAL_STATE_FILE, 1);
        } else if (scan == DMI_SCAN_IOERROR) {
            rc = -1;
        } else if (scan == DMI_SCAN_END || scan == DMI_SCAN_TORN) {
            if (TR_DMI)
                TRACE_Fkt(trSrcFile, __LINE__)(
                    TR_DMI, "%s: dmiCreateFSState(%s): fsHandle is not found, add one!\n", who(),
                    fsName);
            xdsm_handle_t fsHandle;
            handleInit(&fsHandle);
            if (!handleSetFsWithPath(&fsHandle, fsName)) {
                int err = errno;
                trNlsLogPrintf(trSrcFile, __LINE__, static_cast<unsigned char>(TR_DMI), 9522, who(),
                               fsName, strerror(err));
                errno = err;
                rc = -1;
            } else if (fsHandle.hlen != DMI_GLOBAL_HANDLE_SIZE ||
                       stateHandle.hlen != DMI_GLOBAL_HANDLE_SIZE) {
                // The record has fixed fields of DMI_GLOBAL_HANDLE_SIZE bytes, and readers treat
                // any other length as corruption. A handle of another size is refused before
                // anything is written.
                errno = EINVAL;
                rc = -1;
            } else {
                dmiGlobalRecord_t rec{};
                handleCopy(&fsHandle, rec.fsHandle);
                rec.fsLength = DMI_GLOBAL_HANDLE_SIZE;
                handleCopy(&stateHandle, rec.stateHandle);
                rec.stateLength = DMI_GLOBAL_HANDLE_SIZE;
                unsigned char raw[DMI_GLOBAL_RECORD_SIZE];
                dmiGlobalRecordEncode(rec, raw);
                // A record torn by an earlier writer is cut off first, so
                // the new one starts on a record boundary.
                if ((scan == DMI_SCAN_TORN && ftruncate(fd, static_cast<off_t>(end)) != 0) ||
                    !writeAt(fd, raw, sizeof raw, static_cast<off_t>(end)) || fsync(fd) != 0) {
                    int err = errno;
                    trNlsLogPrintf(trSrcFile, __LINE__, static_cast<unsigned char>(TR_DMI), 9527,
                                   who(), DMI_GLOBAL_STATE_FILE, strerror(err));
                    errno = err;
                    rc = -1;
                }
            }
            handleFree(&fsHandle);
        }
        if (fd >= 0)
            close(fd);
    }
    dmiReleaseGlobalLock();
    handleFree(&stateHandle);
    return rc;
}

int DmiRecoverFSState(uint64_t sid) {
    XdsmEnterExit guard("DmiRecoverFSState");
    ForgetKeptStates forget;
    char s[DMI_ID_TEXT_SIZE];
    managedFsTable table;
    HsmFsEntry entry;
    // Works in two steps: each file system from the table whose state is missing gets a new one,
    // then the global file is rebuilt so that its records carry the handles of the new state
    // files. The first file system that cannot be recovered ends the function before that rebuild.
    while (table.getEntry(entry, HsmFsTable::s_migOnOtherNode, 0) == 1) {
        const char *fsName = entry.m_fsName.c_str();
        std::string path = statePathOf(fsName);
        xdsm_handle_t h;
        handleInit(&h);
        dmiStateAttr_t attr;
        // Both the file and its readable attribute are required. A state that has them is left
        // alone, since dmiCreateFSState would put its switches back to enabled.
        bool present = handleSetWithPath(&h, path.c_str()) && readStateAttr(sid, &h, &attr);
        handleFree(&h);
        if (present)
            continue;
        if (dmiCreateFSState(sid, fsName) == 0) {
            if (TR_DMI)
                TRACE_Fkt(trSrcFile, __LINE__)(TR_DMI, "%s: recovered statefile for filesystem %s on session %s\n",
                                               who(), fsName, dmiSessionIDToString(sid, s));
            continue;
        }
        int err = errno;
        if (TR_DMI)
            TRACE_Fkt(trSrcFile, __LINE__)(
                TR_DMI, "%s: Could not recover statefile for filesystem %s on session %s. Reason: %s\n",
                who(), fsName, dmiSessionIDToString(sid, s), strerror(err));
        errno = err;
        return -1;
    }
    // The rebuild keeps the node's switches: a recovery never turns a
    // node that was deactivated back on.
    if (dmiAcquireGlobalLock() != 0)
        return -1;
    int rc = DmiCreateGlobalStateFile(sid, DMI_GLOBAL_STATE_FILE, 1);
    dmiReleaseGlobalLock();
    return rc;
}

int dmiGetFSStateHandle(uint64_t sid, xdsm_handle_t handle, int isFsHandle, xdsm_handle_t *result,
                        const char *fsName) {
    XdsmEnterExit guard("dmiGetFSStateHandle");
    // After a return of 0 the caller owns *result and releases it with handleFree. With a name
    // given, the handle argument is not looked at and the global file is not searched: the state
    // file's path is enough.
    handleInit(result);
    if (fsName != nullptr) {
        std::string path = statePathOf(fsName);
        if (handleSetWithPath(result, path.c_str()))
            return 0;
        // The result of the recovery is not tested because it may fail on another file system
        // after this one was repaired. Whether the state file can now be reached decides.
        DmiRecoverFSState(sid);
        if (handleSetWithPath(result, path.c_str()))
            return 0;
        int err = errno;
        log9514(path.c_str(), err);
        errno = err;
        return -1;
    }
    xdsm_handle_t fsHandle;
    handleInit(&fsHandle);
    bool ownFsHandle = false;
    if (isFsHandle == 1) {
        // This is a plain copy of the caller's structure, so ownFsHandle stays false and done does
        // not free it. A handle made by handleSetFsHandle belongs to this function and is freed
        // there.
        fsHandle = handle;
    } else {
        if (!handleSetFsHandle(&fsHandle, handle)) {
            int err = errno;
            trNlsLogPrintf(trSrcFile, __LINE__, static_cast<unsigned char>(TR_DMI | 2), 9539, who(),
                           handleHexString(&handle), strerror(err));
            errno = err;
            return -1;
        }
        ownFsHandle = true;
    }
    // Every return below this point goes through done, which frees the handle if it is ours and
    // keeps errno as the failing step left it.
    auto done = [&](int rc) {
        int saved = errno;
        if (ownFsHandle)
            handleFree(&fsHandle);
        errno = saved;
        return rc;
    };
    auto rebuild = [&](int keep) {
        if (dmiAcquireGlobalLock() != 0)
            return -1;
        int rc = DmiCreateGlobalStateFile(sid, DMI_GLOBAL_STATE_FILE, keep);
        dmiReleaseGlobalLock();
        return rc;
    };
    // Writers empty and refill the global file while they hold the lock. Waiting until it is free
    // keeps a half-written file from being taken for one that lacks the record.
    if (waitForReadAccess() != 0)
        return done(-1);
    int fd = open(DMI_GLOBAL_STATE_FILE, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        // There is no file and so no switch word to keep, hence 0. The later rebuild passes 1,
        // because by then a file exists whose switches must survive.
        if (rebuild(0) != 0)
            return done(-1);
        fd = open(DMI_GLOBAL_STATE_FILE, O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            return done(-1);
    }
    dmiGlobalScan_t scan = dmiScanGlobalState(fd, fsHandle, 0, true, result, nullptr);
    close(fd);
    if (scan != DMI_SCAN_FOUND) {
        bool found = false;
        // Any result but FOUND, whether the record is absent, torn or corrupt, is answered by a
        // single rebuild and one more search. The second search skips records of odd length
        // instead of stopping at them, so it can still reach the one that is wanted.
        if (rebuild(1) == 0) {
            fd = open(DMI_GLOBAL_STATE_FILE, O_RDONLY | O_CLOEXEC);
            if (fd >= 0) {
                found = dmiScanGlobalState(fd, fsHandle, 0, false, result, nullptr) == DMI_SCAN_FOUND;
                close(fd);
            }
        }
        if (!found) {
            const char *me = who();
            // These two programs go without the message, but they get the same ENOENT and -1 as
            // the others.
            if (strcmp(me, "vudls") != 0 && strcmp(me, "diz") != 0)
                trNlsLogPrintf(trSrcFile, __LINE__, static_cast<unsigned char>(TR_DMI), 9529, me);
            errno = ENOENT;
            return done(-1);
        }
    }
    // A handle in the global file may be older than the state file it names, so it counts only
    // when the state attribute can be found through it. Otherwise *result is freed and the caller
    // gets an error.
    if (stateFileHasAttr(sid, result)) {
        if (TR_SMVERBOSE)
            TRACE_Fkt(trSrcFile, __LINE__)(TR_SMVERBOSE, "%s: dmiGetFSStateHandle() succeeded!\n", who());
        return done(0);
    }
    int err = errno;
    if (TR_DMI)
        TRACE_Fkt(trSrcFile, __LINE__)(TR_DMI, "%s: dmiFileHasDmAttr() failed, errno(%d), reason(%s)!\n",
                                       who(), err, strerror(err));
    handleFree(result);
    // The caller is promised a cause with -1, so ENOENT stands in when the failed lookup left
    // errno at 0.
    errno = err != 0 ? err : ENOENT;
    return done(-1);
}

int dmiGetFSName(uint64_t sid, xdsm_handle_t *handle, char **fsName) {
    XdsmEnterExit guard("dmiGetFSName");
    *fsName = nullptr;
    xdsm_handle_t stateHandle;
    handleInit(&stateHandle);
    if (dmiGetFSStateHandle(sid, *handle, 0, &stateHandle, nullptr) != 0) {
        // The inner call already rebuilds the global file by itself. What this adds is the check
        // of each state file and its attribute, followed by one last try.
        DmiRecoverFSState(sid);
        if (dmiGetFSStateHandle(sid, *handle, 0, &stateHandle, nullptr) != 0)
            return -1;
    }
    dmiStateAttr_t attr;
    if (!readStateAttr(sid, &stateHandle, &attr)) {
        int err = errno;
        log9511(sid, "<NA>", &stateHandle, err);
        handleFree(&stateHandle);
        errno = err;
        return -1;
    }
    handleFree(&stateHandle);
    size_t length = strlen(attr.name);
    // The name comes from the attribute and not from a path, and decoding has made sure it is
    // terminated, so strlen stays inside the array. The copy belongs to the caller. *fsName was
    // set to null at the start and stays so on every failure.
    char *copy = static_cast<char *>(VUD_MALLOC(static_cast<unsigned>(length + 1)));
    if (copy == nullptr) {
        errno = ENOMEM;
        return -1;
    }
    memcpy(copy, attr.name, length + 1);
    *fsName = copy;
    return 0;
}

int DmiCreateGlobalStateFile(uint64_t sid, const char *path, int keepSwitches) {
    XdsmEnterExit guard("DmiCreateGlobalStateFile");
    char s[DMI_ID_TEXT_SIZE];
    JyxpsFile file(path);
    // Callers in this code hold the global lock around this function, which keeps other writers
    // away while the file is emptied and filled again. A file that exists is rewritten in place.
    if (file.Open(AccessWrite, OpenCreate, DMI_STATE_FILE_MODE, ShareNone) != 0) {
        int err = errno;
        trNlsLogPrintf(trSrcFile, __LINE__, static_cast<unsigned char>(TR_DMI), 9526, who(), path,
                       strerror(err));
        errno = err;
        return -1;
    }
    if (file.LockOpenedFile(Waiting, LockExclusive, 0) != 0)
        return -1;
    uint64_t size = 0;
    if (file.GetSize(&size) != 0)
        size = 0;
    // Cutting the file to 4 bytes drops the records and leaves the switch word. A file shorter
    // than that has no whole word to keep, so it is emptied, and clearing keepSwitches makes the
    // code below write a default word.
    if (keepSwitches && size >= 4) {
        if (file.TruncateOpenedExLockedFile(4) != 0)
            return -1;
    } else {
        if (file.TruncateOpenedExLockedFile(0) != 0)
            return -1;
        keepSwitches = 0;
    }
    file.Unlock();
    if (file.ChangeFileStat(DMI_STATE_FILE_MODE) != 0) {
        int err = errno;
        trNlsLogPrintf(trSrcFile, __LINE__, static_cast<unsigned char>(TR_DMI), 9312, who(), path,
                       strerror(err));
        errno = err;
        return -1;
    }
    auto shortWrite = [&](bool remove) {
        // Both callers clear errno before writing, so a 0 here means that fewer bytes were written
        // without an error, which is reported as ENOSPC. With remove set the unfinished file is
        // deleted, so that the next user finds none and rebuilds it.
        int err = errno != 0 ? errno : ENOSPC;
        trNlsLogPrintf(trSrcFile, __LINE__, static_cast<unsigned char>(TR_DMI), 9527, who(), path,
                       strerror(err));
        file.Close();
        if (remove)
            unlink(path);
        errno = err;
        return -1;
    };
    if (keepSwitches) {
        // Cutting a file does not move the write position. Without this seek the first record
        // would be written over the switch word that was just kept.
        if (file.Lseek(4, WhenceSet) != 0)
            return -1;
    } else {
        unsigned char word[4];
        // 3 sets bits 0 and 1, the two bits that dmiGetGlobalState copies into the flags, so a new
        // file starts with both switches on.
        putU32(word, 3);
        unsigned count = 0;
        errno = 0;
        if (file.Write(word, 4, &count) != 0 || count != 4)
            return shortWrite(false);
    }
    managedFsTable table;
    HsmFsEntry entry;
    while (table.getEntry(entry, HsmFsTable::s_migOnOtherNode, 0) == 1) {
        const char *fsName = entry.m_fsName.c_str();
        xdsm_handle_t fsHandle, stateHandle;
        handleInit(&fsHandle);
        handleInit(&stateHandle);
        if (!handleSetFsWithPath(&fsHandle, fsName)) {
            int err = errno;
            trNlsLogPrintf(trSrcFile, __LINE__, static_cast<unsigned char>(TR_DMI), 9522, who(),
                           fsName, strerror(err));
            file.Close();
            errno = err;
            return -1;
        }
        std::string statePath = statePathOf(fsName);
        // Only a state file that cannot be reached is created here. Using dmiCreateFSState for
        // this would take the code back into the global file that is being written, so the helper
        // without registration is called.
        if (!handleSetWithPath(&stateHandle, statePath.c_str())) {
            // The record is written here: the state is created without
            // registering it.
            if (createStateFileAndAttr(sid, fsName, &stateHandle) != 0) {
                int err = errno;
                log9514(statePath.c_str(), err);
                handleFree(&fsHandle);
                file.Close();
                errno = err;
                return -1;
            }
        }
        // The lengths are compared before the handles are freed below. Refusing a handle of
        // another size keeps the copies inside the fixed fields of the record.
        bool sizesOk = fsHandle.hlen == DMI_GLOBAL_HANDLE_SIZE && stateHandle.hlen == DMI_GLOBAL_HANDLE_SIZE;
        dmiGlobalRecord_t rec{};
        if (sizesOk) {
            handleCopy(&fsHandle, rec.fsHandle);
            handleCopy(&stateHandle, rec.stateHandle);
        }
        rec.fsLength = DMI_GLOBAL_HANDLE_SIZE;
        rec.stateLength = DMI_GLOBAL_HANDLE_SIZE;
        handleFree(&fsHandle);
        handleFree(&stateHandle);
        if (!sizesOk) {
            file.Close();
            errno = EINVAL;
            return -1;
        }
        unsigned char raw[DMI_GLOBAL_RECORD_SIZE];
        dmiGlobalRecordEncode(rec, raw);
        unsigned count = 0;
        errno = 0;
        if (file.Write(raw, sizeof raw, &count) != 0 || count != sizeof raw)
            return shortWrite(true);
    }
    // Success is reported only after the data has reached the disk, as a later reader takes a file
    // that exists for complete.
    if (file.Fsync() != 0) {
        int err = errno;
        file.Close();
        errno = err;
        return -1;
    }
    file.Close();
    if (TR_DMI)
        TRACE_Fkt(trSrcFile, __LINE__)(TR_DMI, "%s: created global statefile %s on session %s\n", who(),
                                       path, dmiSessionIDToString(sid, s));
    return 0;
}

int dmiGetGlobalState(uint64_t sid, fsmState *state) {
    XdsmEnterExit guard("dmiGetGlobalState");
    // If the wait or the taking of the lock fails, state is left untouched. Once creating, opening
    // or reading the file has failed, the two switch bits are cleared instead, so a caller that
    // ignores the result sees both as off: flags 0x0F become 0x0C.
    if (waitForReadAccess() != 0)
        return -1;
    JyxpsFile file(DMI_GLOBAL_STATE_FILE);
    if (file.Open(AccessRead, OpenNone, 0, ShareNone) != 0) {
        if (dmiAcquireGlobalLock() != 0)
            return -1;
        if (DmiCreateGlobalStateFile(sid, DMI_GLOBAL_STATE_FILE, 0) != 0) {
            state->flags &= static_cast<uint8_t>(~3u);
            dmiReleaseGlobalLock();
            return -1;
        }
        // The lock is needed only for the creation. The file is then opened a second time under
        // the same conditions as at first, and a second failure is final.
        dmiReleaseGlobalLock();
        if (file.Open(AccessRead, OpenNone, 0, ShareNone) != 0) {
            state->flags &= static_cast<uint8_t>(~3u);
            return -1;
        }
    }
    unsigned char word[4];
    unsigned count = 0;
    if (file.Read(word, 4, &count) != 0) {
        // A read that fails is no short file: the file stays.
        int err = errno;
        trNlsLogPrintf(trSrcFile, __LINE__, static_cast<unsigned char>(TR_DMI), 9526, who(),
                       DMI_GLOBAL_STATE_FILE, strerror(err));
        state->flags &= static_cast<uint8_t>(~3u);
        file.Close();
        errno = err;
        return -1;
    }
    // A file without a whole switch word is of no use to anyone, so it is removed and this call
    // fails with EINVAL. The next call finds no file and builds a new one with the default
    // switches.
    if (count < 4) {
        trNlsLogPrintf(trSrcFile, __LINE__, static_cast<unsigned char>(TR_DMI), 9528, who(),
                       DMI_GLOBAL_STATE_FILE);
        state->flags &= static_cast<uint8_t>(~3u);
        file.Close();
        unlink(DMI_GLOBAL_STATE_FILE);
        errno = EINVAL;
        return -1;
    }
    // Only bits 0 and 1 come from the file, all others stay as the caller had them. With flags
    // 0xFC and a stored word of 1 the result is 0xFD.
    state->flags = static_cast<uint8_t>((state->flags & ~3u) | (getU32(word) & 3u));
    file.Close();
    return 0;
}

int dmiSetGlobalState(uint64_t sid, fsmState *state) {
    XdsmEnterExit guard("dmiSetGlobalState");
    ForgetKeptStates forget;
    if (dmiAcquireGlobalLock() != 0)
        return -1;
    // The file is opened without O_TRUNC and only its first 4 bytes are written, so the handle
    // records behind the switch word stay as they are.
    int fd = open(DMI_GLOBAL_STATE_FILE, O_WRONLY | O_CLOEXEC);
    if (fd < 0) {
        if (DmiCreateGlobalStateFile(sid, DMI_GLOBAL_STATE_FILE, 0) != 0) {
            dmiReleaseGlobalLock();
            return -1;
        }
        fd = open(DMI_GLOBAL_STATE_FILE, O_WRONLY | O_CLOEXEC);
        if (fd < 0) {
            dmiReleaseGlobalLock();
            return -1;
        }
    }
    unsigned char word[4];
    putU32(word, state->flags & 3u);
    if (!writeAt(fd, word, 4, 0) || fsync(fd) != 0) {
        int err = errno;
        trNlsLogPrintf(trSrcFile, __LINE__, static_cast<unsigned char>(TR_DMI), 9527, who(),
                       DMI_GLOBAL_STATE_FILE, strerror(err));
        close(fd);
        dmiReleaseGlobalLock();
        errno = err;
        return -1;
    }
    close(fd);
    dmiReleaseGlobalLock();
    return 0;
}

int dmiRemoveFSState(const char *fsName) {
    ForgetKeptStates forget;
    XdsmEnterExit guard("dmiRemoveFSState");
    if (fsName == nullptr) {
        errno = EINVAL;
        return -1;
    }
    // The global file is not edited in place: a copy without the record is written and renamed
    // over it, so a reader sees either the old file or the new one. rename works only within one
    // file system, so the temporary directory has to be on the same one as the global file.
    std::string tmpl = std::string(DMI_TEMP_DIR) + "/" + DMI_TEMP_PREFIX + "XXXXXX";
    int tmp = mkstemp(tmpl.data());
    if (tmp < 0) {
        int err = errno;
        trNlsLogPrintf(trSrcFile, __LINE__, static_cast<unsigned char>(TR_DMI | 2), 9159, who());
        errno = err;
        return -1;
    }
    const char *tmpPath = tmpl.c_str();
    // mkstemp creates the file for its owner alone. As this file becomes the global file, it needs
    // that file's mode before the rename.
    if (changeFileStat(nullptr, tmp, DMI_STATE_FILE_MODE) != 0)
        trNlsLogPrintf(trSrcFile, __LINE__, static_cast<unsigned char>(TR_DMI), 9312, who(), tmpPath,
                       strerror(errno));
    int in = -1;
    bool locked = false;
    // Every failure: the temporary file goes, the global file too when
    // asked (the next user rebuilds it).
    auto fail = [&](bool dropGlobal) {
        // errno is saved before the clean-up calls can change it. in and locked tell how far the
        // function got, so that a descriptor or lock it does not yet have is not released.
        int err = errno;
        close(tmp);
        unlink(tmpPath);
        if (in >= 0)
            close(in);
        if (dropGlobal)
            unlink(DMI_GLOBAL_STATE_FILE);
        if (locked)
            dmiReleaseGlobalLock();
        errno = err;
        return -1;
    };
    if (dmiAcquireGlobalLock() != 0)
        return fail(false);
    locked = true;
    in = open(DMI_GLOBAL_STATE_FILE, O_RDONLY | O_CLOEXEC);
    if (in < 0) {
        if (DmiCreateGlobalStateFile(dmiGetSid(), DMI_GLOBAL_STATE_FILE, 0) != 0)
            return fail(false);
        in = open(DMI_GLOBAL_STATE_FILE, O_RDONLY | O_CLOEXEC);
        if (in < 0)
            return fail(false);
    }
    unsigned char word[4];
    ssize_t n = readAt(in, word, 4, 0);
    if (n != 4) {
        if (n >= 0)
            trNlsLogPrintf(trSrcFile, __LINE__, static_cast<unsigned char>(TR_DMI), 9528, who(),
                           DMI_GLOBAL_STATE_FILE);
        // A short file is dropped so that it gets rebuilt. After a read error, where n is -1, its
        // contents are unknown and the file stays.
        return fail(n >= 0);
    }
    if (!writeAt(tmp, word, 4, 0)) {
        trNlsLogPrintf(trSrcFile, __LINE__, static_cast<unsigned char>(TR_DMI), 9160, who(), tmpPath,
                       strerror(errno));
        return fail(false);
    }
    std::string statePath = statePathOf(fsName);
    xdsm_handle_t stateHandle;
    handleInit(&stateHandle);
    // The records are matched by this handle, which can only be made while the state file still
    // exists. That is why the state file is removed last.
    if (!handleSetWithPath(&stateHandle, statePath.c_str())) {
        log9514(statePath.c_str(), errno);
        return fail(false);
    }
    // at is the read position in the old file and out the write position in the copy, and they
    // part at the first record left out. With three 72-byte records of which one is dropped, at
    // ends at 4 + 216 = 220 and out at 4 + 144 = 148, so the copy has no gap.
    off_t at = 4, out = 4;
    for (;;) {
        unsigned char raw[DMI_GLOBAL_RECORD_SIZE];
        n = readAt(in, raw, sizeof raw, at);
        if (n == 0)
            break;
        if (n < 0) {
            handleFree(&stateHandle);
            return fail(false);
        }
        if (static_cast<size_t>(n) < sizeof raw) {
            trNlsLogPrintf(trSrcFile, __LINE__, static_cast<unsigned char>(TR_DMI), 9528, who(),
                           DMI_GLOBAL_STATE_FILE);
            handleFree(&stateHandle);
            // A torn or corrupt record means the rest of the file cannot be copied faithfully.
            // Both files go then, and the next user rebuilds the global file from the table.
            return fail(true);
        }
        at += static_cast<off_t>(sizeof raw);
        dmiGlobalRecord_t rec;
        if (!dmiGlobalRecordDecode(raw, &rec)) {
            if (TR_DMI)
                TRACE_Fkt(trSrcFile, __LINE__)(
                    TR_DMI, "%s: %s file is either in pre-V5.5 format or corrupted!\n", who(),
                    DMI_GLOBAL_STATE_FILE);
            handleFree(&stateHandle);
            errno = EINVAL;
            return fail(true);
        }
        xdsm_handle_t stored;
        handleSet(&stored, rec.stateHandle, rec.stateLength);
        // Skipping the write is what removes the record. The loop does not stop here, so further
        // records with the same state handle are left out as well.
        if (handleCompare(&stored, stateHandle) == 0)
            continue;
        if (!writeAt(tmp, raw, sizeof raw, out)) {
            trNlsLogPrintf(trSrcFile, __LINE__, static_cast<unsigned char>(TR_DMI), 9160, who(),
                           tmpPath, strerror(errno));
            handleFree(&stateHandle);
            return fail(true);
        }
        out += static_cast<off_t>(sizeof raw);
    }
    // The copy replaces the file while the lock is still held, so that no
    // writer adds a record to the old file in between.
    if (fsync(tmp) != 0 || rename(tmpPath, DMI_GLOBAL_STATE_FILE) != 0) {
        handleFree(&stateHandle);
        return fail(false);
    }
    close(tmp);
    close(in);
    in = -1;
    // The file system is unregistered from here on. The remaining steps touch only its own state
    // file and need no global lock, and a failure in them does not bring the record back.
    dmiReleaseGlobalLock();
    locked = false;
    uint64_t sid = dmiGetSid();
    dm_attrname_t name = attrName(DMI_STATE_ATTR);
    // The attribute is removed through the handle of the state file, so this has to come before
    // the file is unlinked. If it fails, the state file stays in place and -1 is returned.
    if (!XDSMAPI::getXDSMAPI()->removeDmattr(sid, stateHandle, DM_NO_TOKEN, 0, &name)) {
        int err = errno;
        log9512(9513, sid, &stateHandle, err);
        handleFree(&stateHandle);
        errno = err;
        return -1;
    }
    handleFree(&stateHandle);
    if (unlink(statePath.c_str()) != 0)
        return -1;
    return 0;
}
