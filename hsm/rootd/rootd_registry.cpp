// The root daemon's registry of DMAPI sessions and registered processes.
#include "hsm/rootd/rootd_registry.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "fileio/partial_recall_loader.h"
#include "foundation/guarded_memory.h"
#include "hsm/dmapi/dmi_session_ids.h"
#include "messages/trace.h"

// Keeps a linked list of entries, each tying a process to its owner and, when the session id is
// not 0, to an open DMAPI session. Entries of ended sessions are emptied but stay linked, so
// addSession can fill them again; count_ follows the live entries and has to change with each fill
// and each emptying. A process is recognised by its pid together with its start time from /proc,
// so a recycled pid is not taken for the recorded one. Shutting down goes through killAllActive,
// which is called repeatedly: it first asks processes to end, then closes the sessions of those
// that have gone.
static const char trSrcFile[] = __FILE_NAME__;

namespace {

struct EnterExit : TREnterExit<char> {
    explicit EnterExit(const char *name) : TREnterExit<char>(trSrcFile, __LINE__, name) {}
};

// Reads a small file of /proc whole; false when it cannot be read.
bool readProc(const char *path, char *buf, size_t size) {
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    size_t got = 0;
    // One byte is kept back for the terminating zero, so at most size - 1 bytes are taken and a
    // longer file is cut there without an error. A read may return less than asked, hence the loop
    // to end of file.
    while (got + 1 < size) {
        ssize_t n = read(fd, buf + got, size - 1 - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        got += static_cast<size_t>(n);
    }
    close(fd);
    buf[got] = '\0';
    return got > 0;
}

// Whether the entry's process still runs: the same start time as when it
// was recorded (a process id taken over by another process counts as gone).
bool entryAlive(const sessInfo &e) {
    if (e.pid <= 1)
        return false;
    uint64_t start = rootdProcessStartTime(e.pid);
    if (start == 0)
        return false;
    // A recorded start time of 0 means /proc gave none when the entry was made; the pid alone then
    // decides.
    return e.startTime == 0 || e.startTime == start;
}

int pidfdOpen(pid_t pid) { return static_cast<int>(syscall(SYS_pidfd_open, pid, 0)); }
int pidfdSignal(int pfd, int sig) {
    // With a null siginfo the kernel fills in the signal's details as it does for kill().
    return static_cast<int>(syscall(SYS_pidfd_send_signal, pfd, sig, nullptr, 0));
}

// SIGTERM to the entry's process through a descriptor of the process, after
// checking that it is still the recorded one and runs under the entry's
// owner: 0, or -1 with ESRCH when it is gone, another errno otherwise.
int termEntry(const sessInfo &e) {
    int pfd = pidfdOpen(e.pid);
    if (pfd < 0)
        return -1;
    // The descriptor holds the process: what /proc says now is about it.
    uid_t uid;
    // This check must come after the descriptor is opened. If the pid was recycled before that,
    // the start time differs and nothing is sent; if the process ends later, the signal fails
    // instead of reaching a successor. An entry owned by uid 0 skips the comparison of owners, so
    // its process may run under another uid.
    bool same = entryAlive(e) && rootdProcessUid(e.pid, &uid) && (e.owner == 0 || uid == e.owner);
    int rc = 0;
    if (!same) {
        errno = ESRCH;
        rc = -1;
    } else if (pidfdSignal(pfd, SIGTERM) != 0) {
        rc = -1;
    }
    // close() may change errno, and killAllActive tells a vanished process (ESRCH) from other
    // failures by it.
    int e2 = errno;
    close(pfd);
    errno = e2;
    return rc;
}

const char *sidText(dm_sessid_t sid, char *buf) { return dmiSessionIDToString(sid, buf); }

} // namespace

// Returns the start time in clock ticks since boot, or 0 when there is no such process, its stat
// line cannot be parsed, or it has ended. Callers use 0 as the sign for "not running".
uint64_t rootdProcessStartTime(pid_t pid) {
    if (pid <= 0)
        return 0;
    char path[64], buf[1024];
    std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
    if (!readProc(path, buf, sizeof buf))
        return 0;
    // The command name may hold blanks and parentheses: fields count from
    // the last ')'.
    char *p = std::strrchr(buf, ')');
    if (p == nullptr || p[1] != ' ')
        return 0;
    p += 2;
    char state = *p;
    // A zombie still has its /proc entry and its pid, but it can no longer use a session, so it is
    // reported as gone.
    if (state == 'Z' || state == 'X' || state == 'x')
        return 0;
    // Field 3 is the state; the start time is field 22.
    for (int field = 3; field < 22; field++) {
        // Each pass moves to the start of the next field: 19 passes lead from field 3 to field 22.
        // A line that ends early gives 0.
        p = std::strchr(p, ' ');
        if (p == nullptr)
            return 0;
        p++;
    }
    return std::strtoull(p, nullptr, 10);
}

bool rootdProcessUid(pid_t pid, uid_t *uid) {
    if (pid <= 0)
        return false;
    char path[64], buf[4096];
    std::snprintf(path, sizeof path, "/proc/%d/status", static_cast<int>(pid));
    if (!readProc(path, buf, sizeof buf))
        return false;
    // The leading newline ties the match to the start of a line. The first number after the label
    // is the real uid; the effective, saved and file system uids follow it and are not read.
    const char *p = std::strstr(buf, "\nUid:");
    if (p == nullptr)
        return false;
    char *end;
    unsigned long v = std::strtoul(p + 5, &end, 10);
    // No digits were consumed, so there is no uid to report, and *uid stays untouched.
    if (end == p + 5)
        return false;
    *uid = static_cast<uid_t>(v);
    return true;
}

// --- dmiObject_t ---------------------------------------------------------

dmiObject_t::dmiObject_t() { PfrLib::instance(); }

// Frees the entries only; closeSession is not called here, so sessions that should end have to be
// closed beforehand through remSession or killAllActive. PfrLib::die() is the counterpart of the
// instance() call in the constructor and comes last.
dmiObject_t::~dmiObject_t() {
    while (head_ != nullptr) {
        sessInfo *n = head_->next;
        delete head_;
        head_ = n;
    }
    if (dmapiStr_ != nullptr)
        VUD_FREE(dmapiStr_);
    dmapiStr_ = nullptr;
    PfrLib::die();
}

// Stores a copy of text; null just clears the stored string. The old copy is freed before text is
// read, so text must not point into it. When memory runs out the stored string is null.
void dmiObject_t::setDmapiStr(const char *text) {
    if (dmapiStr_ != nullptr)
        VUD_FREE(dmapiStr_);
    dmapiStr_ = nullptr;
    if (text == nullptr)
        return;
    size_t n = std::strlen(text) + 1;
    dmapiStr_ = static_cast<char *>(VUD_MALLOC(static_cast<unsigned>(n)));
    if (dmapiStr_ != nullptr)
        std::memcpy(dmapiStr_, text, n);
}

// Looks at the entries themselves, since emptied ones stay linked: a list holding nothing but free
// slots counts as empty although head_ is not null.
bool dmiObject_t::isSessionListEmpty() const {
    for (sessInfo *e = head_; e != nullptr; e = e->next)
        if (!e->isItClean())
            return false;
    return true;
}

// Matches both values exactly, so findFirst(0, 0) yields a free slot, which is how addSession
// looks for one to fill.
sessInfo *dmiObject_t::findFirst(int32_t pid, dm_sessid_t sid) {
    for (sessInfo *e = head_; e != nullptr; e = e->next)
        if (e->pid == pid && e->sid == sid)
            return e;
    return nullptr;
}

sessInfo *dmiObject_t::findSession(dm_sessid_t sid) {
    // Process entries and free slots carry session id 0; without this test a search for 0 would
    // return one of them as if it were a session.
    if (sid == 0)
        return nullptr;
    for (sessInfo *e = head_; e != nullptr; e = e->next)
        if (e->sid == sid)
            return e;
    return nullptr;
}

bool dmiObject_t::isRunning(int32_t pid) {
    if (pid <= 0)
        return false; // kill would reach a whole process group
    // Only ESRCH proves that the process is missing. A failure such as EPERM means that it exists
    // but may not be signalled, so the check goes on.
    if (kill(pid, 0) != 0 && errno == ESRCH) {
        TRACE(TR_SMLOG, "isExisting(): the process(%d) doesn't exist.\n", pid);
        return false;
    }
    int err = errno;
    // A process that has ended but is not reaped yet holds no session.
    if (rootdProcessStartTime(pid) == 0) {
        TRACE(TR_SMLOG, "isExisting(): the process(%d) doesn't exist.\n", pid);
        return false;
    }
    TRACE(TR_SMLOG, "isExisting(): a kill(%d, 0) returned(%d), errno(%d).\n", pid, 0, err);
    return true;
}

// Puts a new entry at the head without looking for an existing one: a pid added twice has two
// entries and needs two calls of remProcess. A failed allocation is only traced, as the caller
// gets no result.
void dmiObject_t::addProcess(int32_t pid, uid_t owner) {
    sessInfo *e = new (std::nothrow) sessInfo;
    if (e == nullptr) {
        TRACE(TR_SMLOG, "addProcess(): cannot add an item for pid (%d), errno (%d).\n", pid,
              ENOMEM);
        return;
    }
    e->pid = pid;
    e->owner = owner;
    e->startTime = rootdProcessStartTime(pid);
    e->next = head_;
    head_ = e;
    count_++;
    TRACE(TR_SMLOG, "addProcess(): new item for pid (%d) has been added successfully.\n", pid);
}

void dmiObject_t::remProcess(int32_t pid) {
    // Only a process entry goes: a session entry of the same process keeps
    // the record of its open session, which the shut-down still closes.
    sessInfo **link = &head_;
    // link names the pointer that leads to e, be it head_ or the next field of the entry before,
    // so the head needs no special case. The method returns right after the delete, before the
    // loop step could read the freed entry.
    for (sessInfo *e = head_; e != nullptr; link = &e->next, e = e->next) {
        if (e->pid == pid && e->sid == 0) {
            *link = e->next;
            delete e;
            count_--;
            TRACE(TR_SMLOG, "remProcess(): item for pid (%d) has been removed successfully.\n",
                  pid);
            return;
        }
    }
}

bool dmiObject_t::entryRunning(const sessInfo &e) { return entryAlive(e); }

// Counts recorded sessions, not running processes: a session whose process has died still counts
// for its owner until its entry is emptied.
int dmiObject_t::getNumberOfSessionsOf(uid_t owner) const {
    int n = 0;
    for (const sessInfo *e = head_; e != nullptr; e = e->next)
        if (e->sid != 0 && e->owner == owner)
            n++;
    return n;
}

// A session may be taken over only by its recorded owner, and only when its process is gone or is
// the caller itself. For a session of uid 500 held by a running pid 4000, pid 4000 gets true and
// another process of uid 500 gets false until 4000 ends.
bool dmiObject_t::mayAssume(dm_sessid_t sid, uid_t uid, int32_t pid) {
    sessInfo *e = findSession(sid);
    if (e == nullptr || e->owner != uid)
        return false;
    return !entryAlive(*e) || e->pid == pid;
}

// Picks an entry in one of three ways: the one recorded for oldSid, an orphan's when reuse is set,
// or else a free slot or a new entry. It is filled in only after the DMAPI session exists. Returns
// 0 with *newSid set, or -1 with the reason in *errCode and *newSid 0; EAGAIN says that reuse
// found no orphan.
int dmiObject_t::addSession(dm_sessid_t oldSid, const char *sessInfoText, int32_t pid,
                            uid_t owner, dm_sessid_t *newSid, int *errCode, bool reuse,
                            bool ownOnly) {
    EnterExit ee("dmiObject_t::addSession");
    *newSid = 0;
    *errCode = 0;
    if (pid <= 1) {
        *errCode = EINVAL;
        TRACE(TR_SMLOG, "addSession(%d, %p, %d): cannot add an item due to errno(%d).\n",
              static_cast<int>(oldSid), static_cast<const void *>(sessInfoText), pid, *errCode);
        return -1;
    }
    // A recorded session taken over keeps its entry: the successor replaces
    // it, the count stays.
    sessInfo *e = findSession(oldSid);
    bool takeOver = e != nullptr;
    bool fresh = false;
    if (takeOver) {
        // nothing more to find
    } else if (reuse) {
        // The orphan's session is already closed and its slot emptied when this returns. With
        // ownOnly set, just the sessions of the same owner are considered.
        e = findOrphanSession(ownOnly ? &owner : nullptr);
        if (e == nullptr) {
            *errCode = EAGAIN;
            TRACE(TR_SMLOG, "addSession(%d, %p, %d): cannot add an item due to errno(%d).\n",
                  static_cast<int>(oldSid), static_cast<const void *>(sessInfoText), pid,
                  *errCode);
            return -1;
        }
    } else {
        e = findFirst(0, 0);
        if (e == nullptr) {
            e = new (std::nothrow) sessInfo;
            fresh = true;
        }
        if (e == nullptr) {
            *errCode = ENOMEM;
            TRACE(TR_SMLOG, "addSession(%d, %p, %d): cannot add an item due to errno(%d).\n",
                  static_cast<int>(oldSid), static_cast<const void *>(sessInfoText), pid,
                  *errCode);
            return -1;
        }
    }
    dm_sessid_t sid = 0;
    // A non-zero oldSid asks DMAPI to hand that session over under a new id, while 0 creates one
    // from scratch. A null text is passed as an empty string.
    if (dm_create_session(oldSid, const_cast<char *>(sessInfoText ? sessInfoText : ""), &sid) !=
        0) {
        *errCode = errno;
        TRACE(TR_SMLOG, "addSession(): dm_create_session(%d, %p, %d) failed due to errno(%d).\n",
              static_cast<int>(oldSid), static_cast<const void *>(sessInfoText), pid, *errCode);
        // A new entry is not linked yet and can simply be deleted. An entry being taken over keeps
        // its old values, and a slot won from an orphan stays in the list as a free one.
        if (fresh)
            delete e;
        return -1;
    }
    e->sid = sid;
    e->pid = pid;
    // The slot may have belonged to a process already asked to end. Left set, the mark would make
    // killAllActive wait for the new process without ever sending it SIGTERM.
    e->asked = 0;
    e->owner = owner;
    e->startTime = rootdProcessStartTime(pid);
    // An orphan's slot was taken off the count by findOrphanSession, so this restores it, for
    // example from 5 to 4 and back to 5. A takeover replaces a live entry and changes nothing.
    if (!takeOver)
        count_++;
    if (fresh) {
        e->next = head_;
        head_ = e;
    }
    *newSid = sid;
    TRACE(TR_SMLOG, "addSession(%d): new item(%d) for pid (%d) has been added successfully.\n",
          static_cast<int>(oldSid), static_cast<int>(sid), pid);
    return 0;
}

// More than a search: the first session found whose process has ended is closed, its entry emptied
// and the count lowered. The entry returned is still linked, so the caller may refill it but must
// not delete it. A null owner accepts sessions of all owners.
sessInfo *dmiObject_t::findOrphanSession(const uid_t *owner) {
    for (sessInfo *e = head_; e != nullptr; e = e->next) {
        if (owner != nullptr && e->owner != *owner)
            continue;
        if (e->pid != 0 && e->sid != 0 && !(isRunning(e->pid) && entryAlive(*e))) {
            int err = 0;
            closeSession(e->sid, &err);
            e->cleanItUp();
            count_--;
            return e;
        }
    }
    return nullptr;
}

int dmiObject_t::remSession(dm_sessid_t sid, int *errCode) {
    EnterExit ee("dmiObject_t::remSession");
    *errCode = 0;
    // No entry holds session 0: a process entry is not ended this way.
    sessInfo *e = findSession(sid);
    // An unknown session counts as removed, so a second call for the same id succeeds too.
    if (e == nullptr) {
        TRACE(TR_SMLOG, "remSession(): couldn't find session(%d) opened for pid (%d).\n",
              static_cast<int>(sid), 0);
        return 0;
    }
    // The entry is emptied only once the session is really destroyed; after a failure it keeps the
    // session id, so the removal can be tried again.
    int rc = closeSession(sid, errCode);
    if (rc == 0) {
        TRACE(TR_SMLOG,
              "remSession(%d): the session opened for pid (%d) has been removed successfully.\n",
              static_cast<int>(sid), e->pid);
        // A free slot lowers the count only when it was live.
        if (!e->isItClean())
            count_--;
        e->cleanItUp();
    } else {
        TRACE(TR_SMLOG,
              "remSession(%d): the session opened for pid (%d) has NOT been removed due to "
              "errno(%d).\n",
              static_cast<int>(sid), e->pid, *errCode);
    }
    return rc;
}

// Destroys the session; if DMAPI reports it busy, its outstanding tokens and then its queued
// events are answered, and the destroy is tried once more. The results of the clearing are only
// traced, since the second destroy decides the outcome.
int dmiObject_t::closeSession(dm_sessid_t sid, int *errCode) {
    EnterExit ee("dmiObject_t::closeSession");
    static const char fn[] = "dmiObject_t::closeSession";
    *errCode = 0;
    // Process entries have no session, so killAllActive can pass their id here and get success.
    if (sid == 0) {
        TRACE(TR_SM, "%s: an empty session passed!\n", fn);
        return 0;
    }
    char text[32];
    int rc = dm_destroy_session(sid);
    if (rc != 0) {
        if (errno == EBUSY) {
            int err = 0;
            int r = clearAllToken(sid, &err);
            TRACE(TR_SM, "%s: clearAllToken(%s) returns(%d), errCode(%d)\n", fn,
                  sidText(sid, text), r, err);
            r = clearEvents(sid, &err);
            TRACE(TR_SM, "%s: clearEvents(%s) returns(%d), errCode(%d)\n", fn, sidText(sid, text),
                  r, err);
            rc = dm_destroy_session(sid);
            *errCode = rc != 0 ? errno : 0;
        } else {
            *errCode = errno;
        }
    }
    TRACE(TR_SM, "%s: dm_destroy_session(%s) returns(%d), errCode(%d)\n", fn, sidText(sid, text),
          rc, *errCode);
    return rc;
}

// Answers every token listed for the session with an abort and EIO, so that the operations waiting
// on them fail instead of hanging. Single responses that fail are passed over; -1 means that the
// list itself could not be obtained.
int dmiObject_t::clearAllToken(dm_sessid_t sid, int *errCode) {
    *errCode = 0;
    unsigned room = 256;
    unsigned n = 0;
    dm_token_t *toks = static_cast<dm_token_t *>(VUD_MALLOC(room * sizeof(dm_token_t)));
    if (toks == nullptr) {
        *errCode = ENOMEM;
        return -1;
    }
    int rc = dm_getall_tokens(sid, room, toks, &n);
    // On E2BIG the call leaves the number of tokens in n, so the second attempt can be sized from
    // it. There is no third: if the list has outgrown the new room by then, the method fails.
    if (rc != 0 && errno == E2BIG) {
        VUD_FREE(toks);
        toks = nullptr;
        // The needed count, checked before the size is worked out.
        if (n == 0 || n > (1u << 26)) {
            *errCode = ENOMEM;
            return -1;
        }
        room = n;
        toks = static_cast<dm_token_t *>(VUD_MALLOC(room * sizeof(dm_token_t)));
        if (toks == nullptr) {
            *errCode = ENOMEM;
            return -1;
        }
        rc = dm_getall_tokens(sid, room, toks, &n);
    }
    if (rc != 0) {
        *errCode = errno;
        VUD_FREE(toks);
        return -1;
    }
    // The bound on room keeps the loop inside the array whatever count was reported.
    for (unsigned i = 0; i < n && i < room; i++) {
        int err = 0;
        respondEvent(sid, toks[i], DM_RESP_ABORT, EIO, &err);
    }
    VUD_FREE(toks);
    return 0;
}

// Takes queued events one at a time and lets each operation continue, until DMAPI reports EAGAIN
// for an empty queue, which is the successful end. Unlike in clearAllToken, a failed response
// stops the work, and its error is returned.
int dmiObject_t::clearEvents(dm_sessid_t sid, int *errCode) {
    *errCode = 0;
    size_t size = 4096;
    char *buf = static_cast<char *>(VUD_MALLOC(static_cast<unsigned>(size)));
    if (buf == nullptr) {
        *errCode = ENOMEM;
        return -1;
    }
    int result = 0;
    for (;;) {
        size_t rlen = 0;
        // The flags are 0, without DM_EV_WAIT, so an empty queue returns at once instead of
        // blocking the daemon.
        int rc = dm_get_events(sid, 1, 0, size, buf, &rlen);
        if (rc != 0 && errno == E2BIG) {
            // A size no larger than the present buffer would bring no progress, and one above 16
            // MiB is refused. The enlarged buffer is kept for the events that follow.
            if (rlen <= size || rlen > (1u << 24)) {
                *errCode = E2BIG;
                result = -1;
                break;
            }
            VUD_FREE(buf);
            size = rlen;
            buf = static_cast<char *>(VUD_MALLOC(static_cast<unsigned>(size)));
            if (buf == nullptr) {
                *errCode = ENOMEM;
                return -1;
            }
            rc = dm_get_events(sid, 1, 0, size, buf, &rlen);
        }
        if (rc == 0) {
            // The message's token, read field by field within what arrived.
            if (rlen < 24) {
                *errCode = EINVAL;
                result = -1;
                break;
            }
            const uint8_t *p = reinterpret_cast<const uint8_t *>(buf);
            dm_token_t tok;
            // The token's halves lie at offsets 8 and 16 of the message, which is why at least 24
            // bytes are required. Copying them avoids any demand on the buffer's alignment.
            std::memcpy(&tok.lo, p + 8, 8);
            std::memcpy(&tok.hi, p + 16, 8);
            int err = 0;
            if (respondEvent(sid, tok, DM_RESP_CONTINUE, 0, &err) != 0) {
                *errCode = err;
                result = -1;
                break;
            }
            continue;
        }
        if (errno == EINTR)
            continue;
        if (errno == EAGAIN) {
            *errCode = 0;
            result = 0;
        } else {
            *errCode = errno;
            result = -1;
        }
        break;
    }
    VUD_FREE(buf);
    return result;
}

int dmiObject_t::respondEvent(dm_sessid_t sid, const dm_token_t &token, dm_response_t response,
                              int retError, int *errCode) {
    EnterExit ee("dmiObject_t::respondEvent");
    static const char fn[] = "dmiObject_t::respondEvent";
    *errCode = 0;
    // The response carries no data of its own, hence the length 0 and the null pointer.
    if (dm_respond_event(sid, token, response, retError, 0, nullptr) != 0) {
        *errCode = errno;
        TRACE(TR_SM, "%s: dm_respond_event() failed, errno(%d), reason(%s)\n", fn, *errCode,
              strerror(*errCode));
        return -1;
    }
    char text[32];
    TRACE(TR_SM, "%s: dm_respond_event() succeeded for sid(%s)!\n", fn, sidText(sid, text));
    return 0;
}

// Works in passes. An entry for pid 4000 gets SIGTERM in the first call, which returns 1; a later
// call skips it while it runs, and once it has ended closes its session and empties the entry. The
// result tells only whether this call sent a signal, so 0 can also mean that processes asked
// earlier are still running.
int dmiObject_t::killAllActive() {
    int asked = 0;
    char text[32];
    for (sessInfo *e = head_; e != nullptr; e = e->next) {
        // Free slots come through here on each pass and are left without a trace message. Pids 0
        // and 1 are never signalled.
        if (e->pid < 2) {
            if (!e->isItClean() || e->asked)
                TRACE(TR_SMLOG,
                      "killAllActive(): found out some wrong pid(%d). Clearing its record "
                      "now...\n",
                      e->pid);
            // A live entry with a wrong pid still counts.
            if (!e->isItClean())
                count_--;
            e->cleanItUp();
            continue;
        }
        bool gone = false;
        if (e->asked) {
            if (entryAlive(*e)) {
                TRACE(TR_SMLOG, "killAllActive(): the pid(%d) does exist. Skipping it for now...\n",
                      e->pid);
                continue;
            }
            gone = true;
        } else if (termEntry(*e) == 0) {
            TRACE(TR_SMLOG, "killAllActive(): process(%d) was asked to terminate.\n", e->pid);
            e->asked = 1;
            asked = 1;
            // The session stays open for now, so that the process can still finish its work with
            // it; a later call closes it.
            continue;
        } else if (errno == ESRCH) {
            gone = true;
        } else {
            // The process could be neither signalled nor shown to be gone, so the entry stays
            // unmarked and the next call tries again.
            TRACE(TR_SMLOG, "killAllActive(): kill(%d, %d) returned(%d), errno(%d).\n", e->pid,
                  SIGTERM, -1, errno);
            continue;
        }
        if (gone) {
            int err = 0;
            if (closeSession(e->sid, &err) != 0)
                TRACE(TR_SMLOG,
                      "killAllActive(): couldn't destroy DMI session(%s) opened for "
                      "process(%d)\n",
                      sidText(e->sid, text), e->pid);
            else
                TRACE(TR_SMLOG,
                      "killAllActive(): process(%d) and DMI session(%s) doesn't exist "
                      "anymore.\n",
                      e->pid, sidText(e->sid, text));
            // The slot is emptied even when the session could not be destroyed, so that the list
            // can become empty and a shut-down is not held up by it.
            e->cleanItUp();
            count_--;
        }
    }
    if (asked)
        TRACE(TR_SM, "vudrootd: killAllActive(): has killed one or several processes.\n");
    else
        TRACE(TR_SM, "vudrootd: killAllActive(): has not found any active process.\n");
    return asked;
}
