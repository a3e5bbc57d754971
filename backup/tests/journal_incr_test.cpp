// The journal decision: the platform's journal client, and a fake daemon
// for every answer it can give.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "backup/journal_incr.h"
#include "platform/fixed_answers.h"

namespace {

// Checks baJournalDecision, which chooses between a backup served from the journal and a full
// incremental. The first test uses the platform's own client, which does not connect here, and
// then passes no daemon at all. The second runs a table against FakeDaemon: each row scripts the
// first contact, the notify result and the integrity code, then compares the decision, the ordered
// log of daemon calls and the values reported through the status callback.
TEST(JournalDecision, WithoutJournalSupportTheBackupIsAFullIncrementalAndSaysSo) {
    ASSERT_EQ(0, psIsJournalSupported());
    jnlClientDaemon daemon(jnlSignon(nullptr), "SRV", "NODE");
    EXPECT_FALSE(daemon.connected());
    jnlDecisionIn in;
    in.daemon = &daemon;
    in.fsName = "/fs";
    in.entireFs = 1;
    jnlDecisionOut out = baJournalDecision(in);
    EXPECT_EQ(0, out.journaled);
    EXPECT_EQ(journalInActive, out.jnlState);
    EXPECT_NE(std::string::npos, out.reason.find("full incremental")) << out.reason;
    EXPECT_NE(std::string::npos, out.reason.find("not available")) << out.reason;
    // No journal pipes at all: the same.
    in.daemon = nullptr;
    EXPECT_EQ(0, baJournalDecision(in).journaled);
}

class FakeDaemon : public jnlDaemon {
public:
    bool connected() override { return true; }
    int contact(fileSpec_t *, int whole, jnlFlag *state) override {
        calls.push_back(std::string("contact ") + (whole ? "whole" : "part"));
        // The call is logged before this check, so a size of 1 means the first call of any kind.
        // Later contacts answer journalValid, yet the invalid-active row still expects
        // journalInvalidActive: a later valid answer must not change the decision.
        if (calls.size() == 1) {
            *state = firstState;
            return firstRc;
        }
        *state = journalValid;
        return 0;
    }
    int notify(const char *, jnlFlag notice) override {
        // Goes into the same list as the contacts, so their relative order is checked too.
        calls.push_back(std::string("notify ") + jnlFlagToStr(notice));
        return notifyRc;
    }
    jnlFlag firstState = journalValid;
    int firstRc = 0;
    int notifyRc = 0;
    std::vector<std::string> calls;
};

struct Reports {
    std::vector<int> values;
};

TEST(JournalDecision, TheTableOfJournalStates) {
    struct Case {
        const char *what;
        jnlFlag state;
        // Rows fill these by position: the failed integrity check with entireFs 1 has contact 0,
        // integrity 7, notify 0, and expects journaled 0 with journalInvalidActive. With entireFs
        // 0 the state stays journalValid, so jnlState alone does not tell whether the journal is
        // used.
        int contactRc, integrityRc, entireFs, notifyRc;
        int journaled, jnlState;
        std::vector<std::string> calls;
        std::vector<int> reports; // values of status kind 38
    } cases[] = {
        {"valid, entire", journalValid, 0, 0, 1, 0, 1, journalValid,
         {"contact whole", "contact whole"}, {}},
        {"valid, part of the file space", journalValid, 0, 0, 0, 0, 1, journalValid, {"contact part"}, {}},
        {"valid but the integrity check failed", journalValid, 0, 7, 1, 0, 0, journalInvalidActive,
         {"contact whole", "notify resetJournal", "contact whole"}, {7, 5}},
        {"integrity failed, part: no notices", journalValid, 0, 7, 0, 0, 0, journalValid,
         {"contact part"}, {}},
        {"invalid-active, entire", journalInvalidActive, 0, 0, 1, 0, 0, journalInvalidActive,
         {"contact whole", "notify startingInitialBackup", "contact whole"}, {5}},
        {"invalid-active, notice fails: no second contact", journalInvalidActive, 0, 0, 1, 9, 0,
         journalInvalidActive, {"contact whole", "notify startingInitialBackup"}, {5}},
        {"invalid-active, part: no notices", journalInvalidActive, 0, 0, 0, 0, 0, journalInvalidActive,
         {"contact part"}, {}},
        {"inactive", journalInActive, 0, 0, 1, 0, 0, journalInActive,
         {"contact whole", "contact whole"}, {}},
        {"not journaled", FSNotJournaled, 0, 0, 1, 0, 0, FSNotJournaled,
         {"contact whole", "contact whole"}, {}},
        {"contact fails", journalValid, -1, 0, 1, 0, 0, journalInActive, {"contact whole"}, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Fresh for each row, since a leftover call log would make the first contact answer like a
        // later one.
        FakeDaemon d;
        d.firstState = c.state;
        d.firstRc = c.contactRc;
        d.notifyRc = c.notifyRc;
        Reports r;
        jnlDecisionIn in;
        in.daemon = &d;
        in.fsName = "/fs";
        in.entireFs = c.entireFs;
        in.integrityRc = c.integrityRc;
        in.status = [](void *data, int kind, int value, fileSpec_t *) {
            EXPECT_EQ(38, kind);
            static_cast<Reports *>(data)->values.push_back(value);
        };
        in.statusData = &r;
        jnlDecisionOut out = baJournalDecision(in);
        EXPECT_EQ(c.journaled, out.journaled);
        EXPECT_EQ(c.jnlState, out.jnlState);
        EXPECT_EQ(c.calls, d.calls);
        EXPECT_EQ(c.reports, r.values);
        // Holds both ways: the reason names the full incremental when the journal is not used, and
        // must not when it is.
        EXPECT_EQ(c.journaled == 0, out.reason.find("full incremental") != std::string::npos)
            << out.reason;
    }
}

} // namespace
