// The root daemon's registry of the DMAPI sessions it created for other
// processes and of the processes that registered themselves.  One registry
// per daemon (dmiObjectP); no lock: the daemon is single-threaded and
// changes it only with its clean-up signals blocked (RootdSignalBlock).
//
// Every entry remembers the user that created it (the verified user of the
// request's connection) and the start time of its process, so that a
// caller acts only on its own entries and a signal never reaches a process
// that took over a recorded process id.
#pragma once

#include <sys/types.h>

#include <cstdint>

#include "emulation/dmapi/dmapi.h"

struct sessInfo {
    dm_sessid_t sid = 0;   // 0: no session
    int32_t pid = 0;       // 0: none
    int32_t asked = 0;     // SIGTERM sent by killAllActive
    uid_t owner = 0;       // user that created the entry
    uint64_t startTime = 0; // start time of the process (clock ticks since boot), 0 unknown
    sessInfo *next = nullptr;

    void cleanItUp() { sid = 0; pid = 0; asked = 0; owner = 0; startTime = 0; }
    bool isItClean() const { return pid == 0 && sid == 0; }
};

class dmiObject_t {
public:
    dmiObject_t();
    ~dmiObject_t();
    dmiObject_t(const dmiObject_t &) = delete;
    dmiObject_t &operator=(const dmiObject_t &) = delete;

    void setDmapiStr(const char *text);
    const char *qDmapiStr() const { return dmapiStr_; }
    int getNumberOfSessions() const { return count_; }
    bool isSessionListEmpty() const;
    sessInfo *findFirst(int32_t pid, dm_sessid_t sid);
    // The entry holding the session, or null.
    sessInfo *findSession(dm_sessid_t sid);
    static bool isRunning(int32_t pid);
    // Whether the entry's process still runs as the one recorded (a
    // process id taken over by another process counts as ended).
    static bool entryRunning(const sessInfo &e);
    // The session entries made for owner.
    int getNumberOfSessionsOf(uid_t owner) const;
    // Whether a caller of user uid, for its process pid, may take over the
    // session sid: the registry records it for that user, and its process
    // has ended or is pid itself.
    bool mayAssume(dm_sessid_t sid, uid_t uid, int32_t pid);

    void addProcess(int32_t pid, uid_t owner);
    void remProcess(int32_t pid);
    // A session for pid, recorded for owner.  An old session that an entry
    // holds is taken over in that entry.  reuse (a full pool): the entry of
    // a session whose process has ended is freed first; with ownOnly only
    // one of owner's.
    int addSession(dm_sessid_t oldSid, const char *sessInfoText, int32_t pid, uid_t owner,
                   dm_sessid_t *newSid, int *errCode, bool reuse, bool ownOnly = false);
    int remSession(dm_sessid_t sid, int *errCode);
    int closeSession(dm_sessid_t sid, int *errCode);
    // Frees the first session entry whose process has ended (only one of
    // owner's when owner is not null).
    sessInfo *findOrphanSession(const uid_t *owner = nullptr);
    int killAllActive();
    int clearAllToken(dm_sessid_t sid, int *errCode);
    int clearEvents(dm_sessid_t sid, int *errCode);
    int respondEvent(dm_sessid_t sid, const dm_token_t &token, dm_response_t response,
                     int retError, int *errCode);

    // The entries from the head (tests, shut-down).
    sessInfo *head() const { return head_; }

private:
    sessInfo *head_ = nullptr;
    int count_ = 0;
    char *dmapiStr_ = nullptr;
};

// The start time of a process (field 22 of its stat record), 0 when it
// does not exist or has ended (a zombie counts as ended).
uint64_t rootdProcessStartTime(pid_t pid);
// The real user of a running process; false when it cannot be read.
bool rootdProcessUid(pid_t pid, uid_t *uid);
