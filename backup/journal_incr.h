// The journal decision of an incremental backup: whether the journal daemon
// vouches for a file space, so that the backup can take the changed objects
// from its journal instead of comparing the whole file space with the
// server.  Whenever the daemon cannot be reached, or does not vouch, the
// request stays a full incremental and the decision says why.
#pragma once

#include <string>

#include "taskstatus/journal_client.h"

struct fileSpec_t;
struct Comm_p;

// What the decision asks of the journal daemon.
class jnlDaemon {
public:
    virtual ~jnlDaemon() = default;
    // Whether there is a session with the daemon at all.
    virtual bool connected() = 0;
    // The journal state of the file space (whole: for the entire file
    // space): 0 with *state set, or a failure.
    virtual int contact(fileSpec_t *spec, int whole, jnlFlag *state) = 0;
    // One notice for the file space (startingInitialBackup or resetJournal).
    virtual int notify(const char *fsName, jnlFlag notice) = 0;
};

// The daemon through the journal client over its pipes; without a session
// (on this platform jnlSignon gives none) it is not connected.
class jnlClientDaemon : public jnlDaemon {
public:
    jnlClientDaemon(Comm_p *session, const char *server, const char *node);
    bool connected() override { return session_ != nullptr; }
    int contact(fileSpec_t *spec, int whole, jnlFlag *state) override;
    int notify(const char *fsName, jnlFlag notice) override;

private:
    Comm_p *session_;
    std::string server_, node_;
};

// Status reports of the decision (code 83, status kind 38, a value).
typedef void (*jnlStatusFn)(void *data, int statusKind, int value, fileSpec_t *spec);

struct jnlDecisionIn {
    jnlDaemon *daemon = nullptr; // null: no journal pipes
    fileSpec_t *spec = nullptr;
    const char *fsName = "";
    int entireFs = 0;
    int integrityRc = 0; // of the last incremental's integrity check
    jnlStatusFn status = nullptr;
    void *statusData = nullptr;
};

struct jnlDecisionOut {
    int jnlState = journalInActive; // the request's journal state
    int journaled = 0;              // the journal is used
    std::string reason;             // why (for the trace and the report)
};

// The decision; the notices and the second contact of an entire file space
// are sent as the daemon's answers call for them.
jnlDecisionOut baJournalDecision(const jnlDecisionIn &in);

// ---- The journal-based incremental ------------------------------------------

#include <cstdint>
#include <mutex>
#include <utility>
#include <vector>

struct backupPrivObject_t;
struct backupSpec;

// One answer of the journal query.  An entry (kinds 16 to 20) names an
// object by its full name; the other kinds carry only the count.
struct jnlEntry {
    jnlFlag kind = noMoreEntries;
    std::string path;     // the object's full name (a renamed directory's without "/")
    int objectKind = 1;   // 2 a directory
    uint32_t hitCount = 0;
    bool mountPoint = false; // the renamed directory is a mount point
};

// What the run reads of the journal daemon.  Unless test flag
// JNLDISABLEQUERYTHREAD is on, next() runs on the run's query-response
// thread while the other calls come from the producer thread.
class jnlJournal {
public:
    virtual ~jnlJournal() = default;
    // Starts the query for the changed objects under spec: 0 or a failure.
    virtual int query(fileSpec_t *spec, int subdirs) = 0;
    // The next answer (a read failure gives kind journalReadError).
    virtual void next(jnlEntry *out) = 0;
    // Deletes the daemon's entry of an object that needs no backup.
    virtual void deleteEntry(const std::string &path, int objectKind) = 0;
    // Ends the query.
    virtual void close() = 0;
};

// The journal through the journal client over the backup object's pipes.
class jnlClientJournal : public jnlJournal {
public:
    jnlClientJournal(Comm_p *session, const char *server, const char *node);
    ~jnlClientJournal() override;
    int query(fileSpec_t *spec, int subdirs) override;
    void next(jnlEntry *out) override;
    // Kept until the next read or the close, which send it: the session
    // pipe is written by one thread at a time (a read pings the daemon
    // over it when an answer is slow).
    void deleteEntry(const std::string &path, int objectKind) override;
    void close() override;

private:
    void sendDeletes();

    std::mutex pendingLock_;
    std::vector<std::pair<std::string, int>> pending_;
    std::mutex sessionLock_; // the session pipe's writers
    Comm_p *session_;
    Comm_p *response_ = nullptr;
    std::string server_, node_;
};

// Where the decision and the run reach the daemon.  Without one installed
// (the product) they use the journal client over the backup object's pipes;
// a backup object without pipes never uses the journal.
class jnlAccess {
public:
    virtual ~jnlAccess() = default;
    virtual jnlDaemon *daemon(backupPrivObject_t *obj) = 0;
    virtual jnlJournal *journal(backupPrivObject_t *obj) = 0;
};
// Installs the access (null: the journal client); tests install fakes.
void baSetJournalAccess(jnlAccess *access);

// The decision for a prepared incremental request that may use the journal
// (eligible): request->journaled and jnlState as the daemon answers; the
// status reports go to the object's callback (code 83).  The reason.
std::string baJournalDecide(backupPrivObject_t *obj, backupSpec *request, bool eligible);

// The request for a renamed directory that the run hands to the controller:
// a copy of the request for the directory's old name (expired, object kind
// 0x100000) or new name (backed up with everything below it, kind 2).  The
// copy has a file specification of its own (the caller frees it) and none of
// the request's owned texts.  0 or 102.
int baJournalSubRequest(const backupSpec &request, const jnlEntry &entry, backupSpec *out);

// The journal-based incremental of a request (types 0 and 32 with
// journaled set): the objects the journal names are backed up (with no
// comparison against the server), expired or handed on as renamed
// directories; the migrated files recorded on the way go out at the end.
// While sub-requests of the file space are still queued the function does
// not record the file space's dates.  The result of the producer's end, or
// the first failure.
int baJournalIncremental(backupPrivObject_t *obj, backupSpec *request);
int baJournalIncremental(backupPrivObject_t *obj, backupSpec *request, jnlJournal *journal);

// The end of a request that processed a renamed directory: the count of the
// file space's queued sub-requests goes down, and the last one of a run for
// the whole file space records the dates.
void baJournalSubRequestDone(backupPrivObject_t *obj, backupSpec *request);

// The object kind of a sub-request for a directory's old name.
constexpr uint32_t JNL_OBJTYPE_OLD_NAME = 0x100000;
