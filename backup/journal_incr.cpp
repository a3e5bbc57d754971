#include "backup/journal_incr.h"

#include "messages/trace.h"

static const char trSrcFile[] = __FILE_NAME__;

jnlClientDaemon::jnlClientDaemon(Comm_p *session, const char *server, const char *node)
    : session_(session), server_(server != nullptr ? server : ""), node_(node != nullptr ? node : "") {}

int jnlClientDaemon::contact(fileSpec_t *spec, int whole, jnlFlag *state) {
    if (session_ == nullptr)
        return -1;
    return jnlContact(session_, nullptr, server_.c_str(), node_.c_str(), spec, whole, state);
}

int jnlClientDaemon::notify(const char *fsName, jnlFlag notice) {
    if (session_ == nullptr)
        return -1;
    return jnlNotify(session_, server_.c_str(), node_.c_str(), fsName, 0, 0, notice, 0);
}

jnlDecisionOut baJournalDecision(const jnlDecisionIn &in) {
    jnlDecisionOut out;
    const char *fs = in.fsName != nullptr ? in.fsName : "";
    if (in.daemon == nullptr || !in.daemon->connected()) {
        out.reason = "no journal connection (journal backup is not available here): full incremental";
        TRACE(TR_INCR, "baRequestHandler(): No journal connection for '%s', the backup is a full incremental.\n",
              fs);
        return out;
    }
    TRACE(TR_INCR, "baRequestHandler(): journal state of fs '%s', entire file space %d\n", fs, in.entireFs);
    jnlFlag state = journalInActive;
    int rc = in.daemon->contact(in.spec, in.entireFs, &state);
    if (rc != 0) {
        TRACE(TR_INCR,
              "baRequestHandler(): Unable to obtain state of journal for '%s', backup will not use "
              "journal.\n",
              fs);
        state = journalInActive;
    }
    bool use = rc == 0 && state == journalValid && in.integrityRc == 0;
    TRACE(TR_INCR,
          use ? "baRequestHandler(): The journal will be used for backing up fs '%s' .\n"
              : "baRequestHandler(): The journal will not be used for backing up fs '%s' .\n",
          fs);
    out.jnlState = state;
    if (rc != 0)
        out.reason = "the journal state could not be obtained: full incremental";
    else if (state == journalValid && in.integrityRc != 0)
        out.reason = "the file space failed the integrity check: full incremental, journal reset";
    else if (state != journalValid)
        out.reason = std::string("journal state ") + jnlFlagToStr(state) + ": full incremental";
    else
        out.reason = "journal valid: journal-based incremental";

    if (in.entireFs && rc == 0) {
        if (state == journalInvalidActive || (state == journalValid && in.integrityRc != 0)) {
            jnlFlag notice = startingInitialBackup;
            if (state == journalValid) {
                if (in.status != nullptr)
                    in.status(in.statusData, 38, in.integrityRc, in.spec);
                out.jnlState = journalInvalidActive;
                use = false;
                notice = resetJournal;
            }
            if (in.status != nullptr)
                in.status(in.statusData, 38, 5, in.spec);
            if (in.daemon->notify(fs, notice) == 0) {
                jnlFlag again = journalInActive;
                if (in.daemon->contact(in.spec, 1, &again) != 0)
                    TRACE(TR_INCR, "baRequestHandler(): second journal contact for '%s' failed\n", fs);
            } else {
                TRACE(TR_INCR, "baRequestHandler(): journal notice %d for '%s' failed\n",
                      static_cast<int>(notice), fs);
            }
        } else {
            jnlFlag again = journalInActive;
            if (in.daemon->contact(in.spec, 1, &again) != 0)
                TRACE(TR_INCR, "baRequestHandler(): second journal contact for '%s' failed\n", fs);
        }
    }
    out.journaled = use ? 1 : 0;
    return out;
}
