// The no-space events of a managed file system, kept in "KIVNoSp".
#include "hsm/dmapi/dmi_nospace.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <sys/stat.h>

#include "foundation/guarded_memory.h"
#include "hsm/common/hsm_fs_table.h"
#include "hsm/common/managed_fs_table.h"
#include "hsm/common/mounted_fs.h"
#include "hsm/common/named_locks.h"
#include "hsm/common/program_identity.h"
#include "hsm/dmapi/dmi_answer.h"
#include "hsm/dmapi/dmi_file.h"
#include "hsm/dmapi/dmi_recovery.h"
#include "hsm/dmapi/dmi_reserved_space.h"
#include "hsm/dmapi/dmi_session_ids.h"
#include "hsm/dmapi/dmi_state_file.h"
#include "hsm/dmapi/xdsm_internal.h"
#include "messages/messages.h"
#include "messages/trace.h"

// Turns the events of a full file system into a stored list of tokens: a change reads the whole
// attribute into a struct, alters it and writes all 976 bytes back. Taking charge comes first,
// because it creates the attribute that adding an event must be able to read. Tokens then gather
// until a space status answers them and empties the list. Writing the attribute can itself fail
// for lack of space, so adding an event and taking charge give up reserved files to get it
// through.
static const char trSrcFile[] = __FILE_NAME__;

namespace {

const char *who() { return hsmWhoAmI(nullptr); }

// Copied bytewise, so the position in the buffer needs no alignment; the value keeps the host's
// byte order.
void putU32(unsigned char *p, uint32_t v) { memcpy(p, &v, 4); }
uint32_t getU32(const unsigned char *p) {
    uint32_t v;
    memcpy(&v, p, 4);
    return v;
}

// The name is a fixed-size field, not a C string: the bytes after the seven characters are zeroed
// so that reads and writes name the same attribute.
dm_attrname_t noSpaceName() {
    dm_attrname_t a;
    memset(&a, 0, sizeof a);
    memcpy(a.an_chars, DMI_NOSPACE_ATTR, strlen(DMI_NOSPACE_ATTR));
    return a;
}

// The state file's lock, held while the attribute is read, changed and
// written back.
class NoSpaceLock {
public:
    // Waits until the lock is free. A null mount point or a failed request leaves file_ null,
    // which tells the destructor that there is nothing to release.
    explicit NoSpaceLock(const char *mountPoint) {
        if (mountPoint != nullptr &&
            serAcquireFSLock(mountPoint, DMI_NOSPACE_LOCK, Waiting, LockExclusive, &file_) != 0)
            file_ = nullptr;
    }
    // The lock is released after the return value of the enclosing function is set, so errno is
    // kept here for the caller who will look at it.
    ~NoSpaceLock() {
        int saved = errno;
        if (file_ != nullptr)
            serReleaseFSLock(file_);
        errno = saved;
    }
    bool held() const { return file_ != nullptr; }
    NoSpaceLock(const NoSpaceLock &) = delete;
    NoSpaceLock &operator=(const NoSpaceLock &) = delete;

private:
    JyxpsFile *file_ = nullptr;
};

bool readNoSpace(uint64_t sid, xdsm_handle_t *h, dmiNoSpace_t *attr) {
    unsigned char b[DMI_NOSPACE_ATTR_SIZE] = {};
    size_t rlen = 0;
    dm_attrname_t name = noSpaceName();
    // DM_NO_TOKEN means that no DMAPI right is presented; callers that change the attribute
    // serialize through NoSpaceLock instead.
    if (!XDSMAPI::getXDSMAPI()->getDmattr(sid, *h, DM_NO_TOKEN, &name, sizeof b, b, &rlen))
        return false;
    // A bad count is only traced: the decoder has already cut it into range, so the caller gets a
    // usable list and the read counts as done.
    if (!dmiNoSpaceDecode(b, rlen, attr) && TR_DMI)
        TRACE_Fkt(trSrcFile, __LINE__)(TR_DMI, "%s: the nospace event list holds a bad count\n", who());
    return true;
}

// Replaces the whole attribute, so attr must come from a read under the same lock or be built
// anew; otherwise tokens stored in between would be lost.
bool writeNoSpace(uint64_t sid, xdsm_handle_t *h, const dmiNoSpace_t &attr) {
    unsigned char b[DMI_NOSPACE_ATTR_SIZE];
    dmiNoSpaceEncode(attr, b);
    dm_attrname_t name = noSpaceName();
    return XDSMAPI::getXDSMAPI()->setDmattr(sid, *h, DM_NO_TOKEN, &name, 0, sizeof b, b) != 0;
}

// A failed write for lack of space or memory is tried again after each
// freed reserved file, until it succeeds or nothing is left to free.
bool writeNoSpaceFreeing(uint64_t sid, xdsm_handle_t *h, const dmiNoSpace_t &attr,
                         const char *fsName, const char *failTrace) {
    // The first try frees nothing, so reserved files are spent only when the write really lacks
    // room.
    if (writeNoSpace(sid, h, attr))
        return true;
    int err = errno;
    while ((err == ENOSPC || err == ENOMEM) && fsName != nullptr) {
        if (TR_DMI)
            TRACE_Fkt(trSrcFile, __LINE__)(TR_DMI, "%s: Freeing 1 reserved file on %s in nospace condition\n",
                                           who(), fsName);
        // Fewer than one file freed means the reserve is used up, and another try would meet the
        // same shortage.
        if (dmiFreeSpaceReserved(fsName, 1) < 1)
            break;
        if (writeNoSpace(sid, h, attr))
            return true;
        // The loop goes on with the newest error: ENOSPC followed by, say, EIO ends it, and EIO is
        // what the caller sees.
        err = errno;
    }
    // failTrace is used as a format and must take a string, a string, an int and a string, in that
    // order.
    if (TR_DMI)
        TRACE_Fkt(trSrcFile, __LINE__)(TR_DMI, failTrace, who(), fsName != nullptr ? fsName : "", err,
                                       strerror(err));
    errno = err;
    return false;
}

// Takes the error as an argument because building the message may change errno; callers that
// return the error set it again afterwards.
void log9511(uint64_t sid, const char *path, const xdsm_handle_t *h, int err) {
    char s[DMI_ID_TEXT_SIZE];
    trNlsLogPrintf(trSrcFile, __LINE__, static_cast<unsigned char>(TR_DMI | 2), 9511, who(),
                   dmiSessionIDToString(sid, s), path, handleHexString(h), "DM_NO_TOKEN",
                   strerror(err));
}

void log9514(const char *path, int err) {
    trNlsLogPrintf(trSrcFile, __LINE__, static_cast<unsigned char>(TR_DMI | 2), 9514, who(), path,
                   strerror(err));
}

// The state-file handle of a mount point from its path.
bool stateHandleOf(const char *mountPoint, xdsm_handle_t *h, std::string *path) {
    *path = std::string(mountPoint) + "/" + DMI_STATE_FILE_NAME;
    // On success the handle belongs to the caller, who frees it with handleFree. path is filled in
    // either case, so that later messages can name the state file.
    handleInit(h);
    if (handleSetWithPath(h, path->c_str()))
        return true;
    int err = errno;
    log9514(path->c_str(), err);
    errno = err;
    return false;
}

// Reads the attribute of a mount point's state file (messages 9514, 9511).
bool readByMount(uint64_t sid, const char *mountPoint, dmiNoSpace_t *attr) {
    xdsm_handle_t h;
    std::string path;
    if (!stateHandleOf(mountPoint, &h, &path))
        return false;
    // Taken without the lock: this path only reads, and its callers want the state of the moment.
    bool ok = readNoSpace(sid, &h, attr);
    if (!ok) {
        int err = errno;
        log9511(sid, path.c_str(), &h, err);
        errno = err;
    }
    handleFree(&h);
    return ok;
}

// dmiClearNoSpaceEvents with the cause of an EBUSY told apart: *owned is
// set only when this master is in charge already.
int clearNoSpaceEvents(uint64_t sid, const char *mountPoint, bool *owned) {
    *owned = false;
    xdsm_handle_t h;
    std::string path;
    if (!stateHandleOf(mountPoint, &h, &path))
        return -1;
    NoSpaceLock lock(mountPoint);
    // Each exit after this point goes through done, which frees the handle without disturbing the
    // errno to be returned.
    auto done = [&](int rc) {
        int saved = errno;
        handleFree(&h);
        errno = saved;
        return rc;
    };
    dmiNoSpace_t attr{};
    if (!readNoSpace(sid, &h, &attr)) {
        int err = errno;
        if (TR_DMI)
            TRACE_Fkt(trSrcFile, __LINE__)(
                TR_DMI, "%s: dmiClearNoSpaceEvents(%s): getDmattr() failed due to errno(%d), reason(%s)\n",
                who(), mountPoint, err, strerror(err));
        // These two errors are taken as a state file with no list yet, so taking charge goes on
        // from an empty one. Any other error stops here, as overwriting a list that could not be
        // read would lose its tokens.
        if (err != ENOENT && err != EHOSTDOWN) {
            log9511(sid, path.c_str(), &h, err);
            errno = err;
            return done(-1);
        }
        memset(&attr, 0, sizeof attr);
        // Owner -1 stands for no master; the zero left by memset would read as a process id.
        attr.owner = -1;
    }
    int master = dmiMasterPid(2);
    // Must be tested before the tokens are answered: if this master already has charge, they are
    // its own held events, and answering them would wake the writers before any space was made.
    if (attr.owner == master) {
        if (TR_DMI)
            TRACE_Fkt(trSrcFile, __LINE__)(
                TR_DMI, "%s: dmiClearNoSpaceEvents(%s): the file system is already being monitored!\n",
                who(), mountPoint);
        *owned = true;
        errno = EBUSY;
        return done(-1);
    }
    // The writers a predecessor kept waiting try again: were their tokens
    // dropped, they would stay blocked with nobody left to answer them.
    char t[DMI_ID_TEXT_SIZE], s[DMI_ID_TEXT_SIZE];
    for (int i = 0; i < attr.count; i++) {
        dmiRespondEventOk(sid, attr.tokens[i]);
        if (TR_DMI)
            TRACE_Fkt(trSrcFile, __LINE__)(TR_DMI, "%s: %s %s at index %d on session %s: taken over\n",
                                           who(), "returned nospace event with token",
                                           dmiTokenToString(attr.tokens[i], t), i,
                                           dmiSessionIDToString(sid, s));
    }
    // Clears the count and the time of the first event along with the tokens, so the next event
    // starts a new shortage.
    memset(&attr, 0, sizeof attr);
    attr.owner = master;
    // The file system may be full at this very moment, hence the write that gives up reserved
    // files.
    if (!writeNoSpaceFreeing(sid, &h, attr, mountPoint,
                             "%s: dmiClearNoSpaceEvents(%s): failed to recover from errno(%d), reason(%s)\n"))
        return done(-1);
    if (TR_DMI)
        TRACE_Fkt(trSrcFile, __LINE__)(
            TR_DMI, "%s: dmiClearNoSpaceEvents(%s): the NOSPACE event list has been cleared.\n", who(),
            mountPoint);
    return done(0);
}

// An event set is a bit mask: event number n is bit n, so this set holds the no-space event alone.
xdsm_eventset_t noSpaceSet() { return static_cast<xdsm_eventset_t>(1u << XDSM_EVENT_NOSPACE); }

} // namespace

// Layout: owner at byte 0, first time at 4, a zero word at 8, count at 12, then 16 bytes for each
// token, low half first. Token 2 starts at 16 + 32 = 48; token 59 starts at 960 and ends at 976,
// the attribute's full size.
void dmiNoSpaceEncode(const dmiNoSpace_t &attr, unsigned char out[DMI_NOSPACE_ATTR_SIZE]) {
    memset(out, 0, DMI_NOSPACE_ATTR_SIZE);
    putU32(out + 0, static_cast<uint32_t>(attr.owner));
    putU32(out + 4, attr.firstTime);
    putU32(out + 8, 0);
    // Cut to the slots there are: 61 is written as 60 and -3 as 0, so the loop stays inside out.
    int count = attr.count < 0 ? 0 : attr.count > DMI_NOSPACE_MAX_TOKENS ? DMI_NOSPACE_MAX_TOKENS : attr.count;
    putU32(out + 12, static_cast<uint32_t>(count));
    for (int i = 0; i < count; i++) {
        unsigned char *slot = out + 16 + 16 * i;
        memcpy(slot, &attr.tokens[i].lo, 8);
        memcpy(slot + 8, &attr.tokens[i].hi, 8);
    }
}

bool dmiNoSpaceDecode(const unsigned char *in, size_t length, dmiNoSpace_t *attr) {
    unsigned char b[DMI_NOSPACE_ATTR_SIZE] = {};
    // Bytes beyond the attribute size are ignored and missing ones stay zero. An input of 12 bytes
    // ends before the count, which therefore reads as 0.
    memcpy(b, in, length < sizeof b ? length : sizeof b);
    memset(attr, 0, sizeof *attr);
    attr->owner = static_cast<int32_t>(getU32(b + 0));
    attr->firstTime = getU32(b + 4);
    attr->reserved = getU32(b + 8);
    // Read as signed, so stored bytes of all ones give -1: the result is false and the count
    // becomes 0.
    int32_t count = static_cast<int32_t>(getU32(b + 12));
    bool ok = count >= 0 && count <= DMI_NOSPACE_MAX_TOKENS;
    attr->count = count < 0 ? 0 : count > DMI_NOSPACE_MAX_TOKENS ? DMI_NOSPACE_MAX_TOKENS : count;
    // Runs to the cut count, not the stored one, which keeps both the slots and the tokens within
    // their arrays.
    for (int i = 0; i < attr->count; i++) {
        const unsigned char *slot = b + 16 + 16 * i;
        memcpy(&attr->tokens[i].lo, slot, 8);
        memcpy(&attr->tokens[i].hi, slot + 8, 8);
    }
    return ok;
}

int dmiAddNoSpaceEvent(uint64_t sid, xdsm_handle_t fsHandle, dm_token_t token) {
    XdsmEnterExit guard("dmiAddNoSpaceEvent");
    char t[DMI_ID_TEXT_SIZE], s[DMI_ID_TEXT_SIZE];
    xdsm_handle_t h;
    if (dmiGetFSStateHandle(sid, fsHandle, 1, &h, nullptr) != 0) {
        // The state handle may be unknown until the file system state is recovered, so the lookup
        // is tried once more after a recovery before giving up.
        DmiRecoverFSState(sid);
        if (dmiGetFSStateHandle(sid, fsHandle, 1, &h, nullptr) != 0)
            return -1;
    }
    char *fsName = nullptr;
    // Without a name the event can still be stored, but no reserved file can be freed for it.
    if (dmiGetFSName(sid, &fsHandle, &fsName) != 0)
        fsName = nullptr;
    NoSpaceLock lock(fsName);
    auto done = [&](int rc) {
        int saved = errno;
        handleFree(&h);
        if (fsName != nullptr)
            VUD_FREE(fsName);
        errno = saved;
        return rc;
    };
    dmiNoSpace_t attr{};
    // A missing attribute is an error here, unlike when taking charge: an event is kept only where
    // a monitor has set up the list.
    if (!readNoSpace(sid, &h, &attr)) {
        int err = errno;
        log9511(sid, "<NA>", &h, err);
        errno = err;
        return done(-1);
    }
    if (fsName != nullptr) {
        // Done before the list is written, since the attribute needs room in the same full file
        // system.
        int freed = dmiFreeSpaceReserved(fsName, 5);
        if (TR_DMI)
            TRACE_Fkt(trSrcFile, __LINE__)(TR_DMI, "%s: Freed %d files on %s in nospace condition\n", who(),
                                           freed, fsName);
    }
    // With 60 tokens held, indexes 0 to 59 are taken. The new token is neither stored nor answered
    // here; the caller learns of it through ENOSPC.
    if (attr.count >= DMI_NOSPACE_MAX_TOKENS) {
        errno = ENOSPC;
        return done(-1);
    }
    attr.tokens[attr.count] = token;
    attr.count++;
    // Only the first event of a shortage sets the time; later ones leave it, so it marks the
    // beginning until the list is emptied.
    if (attr.firstTime == 0)
        attr.firstTime = static_cast<uint32_t>(time(nullptr));
    if (!writeNoSpace(sid, &h, attr)) {
        int err = errno;
        if (TR_DMI)
            TRACE_Fkt(trSrcFile, __LINE__)(TR_DMI, "%s: dmiAddNoSpaceEvent: setDmattr failed, errno(%d), reason(%s)\n",
                                           who(), err, strerror(err));
        if (err != ENOSPC && err != ENOMEM) {
            errno = err;
            return done(-1);
        }
        if (fsName == nullptr) {
            if (TR_DMI)
                TRACE_Fkt(trSrcFile, __LINE__)(
                    TR_DMI, "%s: dmiAddNoSpaceEvent: dmiGetFSName failed, errno(%d), reason(%s)\n", who(),
                    errno, strerror(errno));
            errno = err;
            return done(-1);
        }
        bool written = false;
        // attr already holds the new token, so each round writes the same list again after freeing
        // one more file. Another kind of error or an empty reserve ends the loop.
        while (err == ENOSPC || err == ENOMEM) {
            if (TR_DMI)
                TRACE_Fkt(trSrcFile, __LINE__)(TR_DMI, "%s: Freeing 1 reserved file on %s in nospace condition\n",
                                               who(), fsName);
            if (dmiFreeSpaceReserved(fsName, 1) < 1)
                break;
            if (writeNoSpace(sid, &h, attr)) {
                written = true;
                break;
            }
            err = errno;
        }
        if (!written) {
            if (TR_DMI)
                TRACE_Fkt(trSrcFile, __LINE__)(
                    TR_DMI, "%s: dmiAddNoSpaceEvent(%s): failed to recover from errno(%d), reason(%s)\n", who(),
                    fsName, err, strerror(err));
            errno = err;
            return done(-1);
        }
    }
    if (TR_DMI)
        TRACE_Fkt(trSrcFile, __LINE__)(TR_DMI, "%s: added nospace event with token %s at index %d on session %s\n",
                                       who(), dmiTokenToString(token, t), attr.count - 1,
                                       dmiSessionIDToString(sid, s));
    return done(0);
}

int dmiClearNoSpaceEvents(uint64_t sid, const char *mountPoint) {
    XdsmEnterExit guard("dmiClearNoSpaceEvents");
    bool owned = false;
    // The owned flag is dropped here: callers of this function see just -1 with EBUSY when this
    // master is in charge already.
    return clearNoSpaceEvents(sid, mountPoint, &owned);
}

int dmiReturnSpaceStatus(uint64_t sid, int status, const char *mountPoint) {
    XdsmEnterExit guard("dmiReturnSpaceStatus");
    char t[DMI_ID_TEXT_SIZE], s[DMI_ID_TEXT_SIZE];
    if (TR_DMI)
        TRACE_Fkt(trSrcFile, __LINE__)(TR_DMI, "%s: dmiReturnSpaceStatus(%s): status(%d)\n", who(), mountPoint,
                                       status);
    xdsm_handle_t h;
    std::string path;
    if (!stateHandleOf(mountPoint, &h, &path))
        return -1;
    NoSpaceLock lock(mountPoint);
    dmiNoSpace_t attr{};
    if (!readNoSpace(sid, &h, &attr)) {
        int err = errno;
        log9511(sid, path.c_str(), &h, err);
        handleFree(&h);
        errno = err;
        return -1;
    }
    // Each answer lets one blocked writer go on: with status 1 its write is tried again, with
    // another value it fails with ENOSPC.
    for (int i = 0; i < attr.count; i++) {
        if (status == 1)
            dmiRespondEventOk(sid, attr.tokens[i]);
        else
            dmiRespondEventAbort(sid, attr.tokens[i], ENOSPC);
        if (TR_DMI)
            TRACE_Fkt(trSrcFile, __LINE__)(TR_DMI, "%s: %s %s at index %d on session %s: %s\n", who(),
                                           "returned nospace event with token",
                                           dmiTokenToString(attr.tokens[i], t), i,
                                           dmiSessionIDToString(sid, s),
                                           status == 1 ? "space available" : "space not available");
        memset(&attr.tokens[i], 0, sizeof attr.tokens[i]);
    }
    // The owner is left as read, so the monitor keeps its charge and the next event starts from
    // index 0 with a new time.
    attr.count = 0;
    attr.firstTime = 0;
    bool ok = writeNoSpace(sid, &h, attr);
    int err = errno;
    handleFree(&h);
    errno = err;
    return ok ? 0 : -1;
}

int dmiGetSpaceStatus(uint64_t sid, const char *mountPoint) {
    XdsmEnterExit guard("dmiGetSpaceStatus");
    dmiNoSpace_t attr{};
    if (!readByMount(sid, mountPoint, &attr))
        return -1;
    // A full list and a failed read both return -1; errno tells them apart.
    if (attr.count > 0) {
        errno = ENOSPC;
        return -1;
    }
    return 0;
}

long DmiTimeOfFirstNospaceEvent(const char *mountPoint) {
    XdsmEnterExit guard("DmiTimeOfFirstNospaceEvent");
    dmiNoSpace_t attr{};
    // No session is passed in, so the process's own is used.
    if (!readByMount(dmiGetSid(), mountPoint, &attr))
        return -1;
    return static_cast<long>(attr.firstTime);
}

int dmiCandidateChangedNearlyNoSpace(const char *mountPoint, const char *path) {
    long t = DmiTimeOfFirstNospaceEvent(mountPoint);
    // 0 (no event held) and -1 (list unreadable) both fall back to the present time, so the
    // candidate's age is then measured from now.
    if (t == 0 || t == -1)
        t = static_cast<long>(time(nullptr));
    struct stat st;
    if (stat(path, &st) != 0) {
        // A file that is simply gone is no error worth a message. Either way the result is 1, as
        // for a file changed too recently.
        if (errno != ENOENT)
            nlfprintf(stderr, 9126, who(), path, strerror(errno));
        return 1;
    }
    // For a shortage at 1000, a change at 981 gives 19 and the result 1; one at 980 gives 20 and
    // 0. A change after the shortage began gives a negative difference and so 1 as well.
    int32_t delta = static_cast<int32_t>(static_cast<uint32_t>(t) - static_cast<uint32_t>(st.st_ctime));
    return delta <= 19 ? 1 : 0;
}

int dmiSetNoSpaceDispo(uint64_t sid, dm_token_t token, const char *mountPoint) {
    XdsmEnterExit guard("dmiSetNoSpaceDispo");
    char s[DMI_ID_TEXT_SIZE];
    if (mountPoint == nullptr) {
        dmiSetAllNoSpaceDispo(sid);
        return 0;
    }
    bool owned = false;
    // Taking charge comes before the disposition, so the list exists by the time this call directs
    // events to the session. If this master had charge already, the reserve and the disposition
    // are left as they are.
    if (clearNoSpaceEvents(sid, mountPoint, &owned) != 0) {
        int err = errno;
        if (TR_DMI)
            TRACE_Fkt(trSrcFile, __LINE__)(
                TR_DMI, "%s: dmiSetNoSpaceDispo(%s): dmiClearNoSpaceEvents() failed with errno(%d)\n", who(),
                mountPoint, err);
        // Only this master's own charge counts as done; an EBUSY of a call
        // of the layer is a failure like any other.
        if (owned)
            return 0;
        errno = err;
        return -1;
    }
    xdsm_handle_t fsHandle;
    handleInit(&fsHandle);
    if (!handleSetFsWithPath(&fsHandle, mountPoint)) {
        int err = errno;
        trNlsLogPrintf(trSrcFile, __LINE__, static_cast<unsigned char>(TR_DMI | 2), 9522, who(), mountPoint,
                       strerror(err));
        errno = err;
        return -1;
    }
    // Builds up the reserved files that are given up later when an event has to be stored in a
    // full file system.
    dmiFillSpaceReserved(mountPoint);
    xdsm_eventset_t set = noSpaceSet();
    if (!XDSMAPI::getXDSMAPI()->setDisp(sid, fsHandle, token, &set, XDSM_EVENT_MAX)) {
        int err = errno;
        trNlsLogPrintf(trSrcFile, __LINE__, static_cast<unsigned char>(TR_DMI | 2), 9501, who(),
                       dmiSessionIDToString(sid, s), mountPoint, "DM_NO_TOKEN", strerror(err));
        handleFree(&fsHandle);
        errno = err;
        return -1;
    }
    handleFree(&fsHandle);
    if (TR_DMI)
        TRACE_Fkt(trSrcFile, __LINE__)(TR_DMI, "%s: added %s to the list of monitored filesystems on session %s\n",
                                       who(), mountPoint, dmiSessionIDToString(sid, s));
    return 0;
}

int dmiSetAllNoSpaceDispo(uint64_t sid) {
    XdsmEnterExit guard("dmiSetAllNoSpaceDispo");
    char s[DMI_ID_TEXT_SIZE];
    int count = 0;
    managedFsTable table;
    HsmFsEntry entry;
    while (table.getEntry(entry, HsmFsTable::s_migOnOtherNode, 0) == 1) {
        // Points into entry and is valid until the next getEntry changes it.
        const char *fsName = entry.m_fsName.c_str();
        // File systems that are not mounted, give no handle or refuse the disposition are passed
        // over and not counted; the walk goes on with the next one.
        if (!IsMounted(fsName)) {
            trNlsLogPrintf(trSrcFile, __LINE__, static_cast<unsigned char>(TR_SM | 2), 9170, who(), fsName);
            continue;
        }
        xdsm_handle_t fsHandle;
        handleInit(&fsHandle);
        if (!handleSetFsWithPath(&fsHandle, fsName)) {
            trNlsLogPrintf(trSrcFile, __LINE__, static_cast<unsigned char>(TR_DMI | 2), 9522, who(), fsName,
                           strerror(errno));
            continue;
        }
        xdsm_eventset_t set = noSpaceSet();
        bool disposed = XDSMAPI::getXDSMAPI()->setDisp(sid, fsHandle, DM_NO_TOKEN, &set, XDSM_EVENT_MAX) != 0;
        handleFree(&fsHandle);
        if (!disposed)
            continue;
        dmiFillSpaceReserved(fsName);
        // A failure here ends the walk at once; file systems handled earlier keep their
        // disposition and owner.
        if (dmiClearNoSpaceEvents(sid, fsName) != 0)
            return -1;
        if (TR_DMI)
            TRACE_Fkt(trSrcFile, __LINE__)(TR_DMI, "%s: added %s to the list of monitored filesystems on session %s\n",
                                           who(), fsName, dmiSessionIDToString(sid, s));
        count++;
    }
    return count;
}
