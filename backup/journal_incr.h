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
