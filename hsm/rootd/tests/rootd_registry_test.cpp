// The registry of DMAPI sessions and registered processes, over the DMAPI
// layer in its in-process mode, with child processes as the owners.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <vector>

#include "hsm/rootd/rootd_registry.h"
#include "testing/dmapi_hooks/dmemu.h"

namespace {

class RegistryTest : public ::testing::Test {
protected:
    void SetUp() override {
        dmemu_set_mode(DMEMU_INPROCESS);
        dmemu_reset();
        char *version = nullptr;
        ASSERT_EQ(dm_init_service(&version), 0);
        reg_ = new dmiObject_t;
    }
    void TearDown() override {
        delete reg_;
        for (pid_t p : children_) {
            kill(p, SIGKILL);
            waitpid(p, nullptr, 0);
        }
        dmemu_reset();
    }
    // A child that waits until it is signalled.
    pid_t child() {
        pid_t p = fork();
        if (p == 0) {
            for (;;)
                pause();
        }
        children_.push_back(p);
        return p;
    }
    void reap(pid_t p) {
        waitpid(p, nullptr, 0);
        children_.erase(std::remove(children_.begin(), children_.end(), p), children_.end());
    }
    bool sessionExists(dm_sessid_t sid) {
        char buf[300];
        size_t rlen = 0;
        return dm_query_session(sid, sizeof buf, buf, &rlen) == 0;
    }
    dm_sessid_t add(pid_t pid, bool reuse, int *err, int *rc) {
        dm_sessid_t sid = 0;
        *rc = reg_->addSession(0, "regtest", pid, 0, &sid, err, reuse);
        return sid;
    }

    dmiObject_t *reg_ = nullptr;
    std::vector<pid_t> children_;
};

} // namespace

TEST_F(RegistryTest, APoolOfLiveOwnersIsFullUntilAnOwnerEnds) {
    int err = 0, rc = 0;
    // Process id 1 or less: EINVAL, nothing recorded.
    EXPECT_EQ(add(1, false, &err, &rc), 0u);
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(err, EINVAL);
    EXPECT_EQ(reg_->getNumberOfSessions(), 0);
    EXPECT_EQ(reg_->head(), nullptr);

    pid_t owners[3] = {child(), child(), child()};
    dm_sessid_t sids[3];
    for (int i = 0; i < 3; i++) {
        sids[i] = add(owners[i], false, &err, &rc);
        ASSERT_EQ(rc, 0);
        ASSERT_NE(sids[i], 0u);
    }
    EXPECT_EQ(reg_->getNumberOfSessions(), 3);
    // Full, every owner runs: EAGAIN.
    EXPECT_EQ(add(owners[0], true, &err, &rc), 0u);
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(err, EAGAIN);
    EXPECT_EQ(reg_->getNumberOfSessions(), 3);

    // One owner has ended (not reaped yet: a zombie holds no session): its
    // session is closed and its entry taken over.
    sessInfo *old = reg_->findSession(sids[1]);
    ASSERT_NE(old, nullptr);
    kill(owners[1], SIGKILL);
    usleep(50000);
    pid_t newOwner = child();
    dm_sessid_t sid = add(newOwner, true, &err, &rc);
    ASSERT_EQ(rc, 0) << err;
    EXPECT_EQ(reg_->findSession(sid), old) << "the dead owner's entry is reused";
    EXPECT_EQ(old->pid, newOwner);
    EXPECT_EQ(reg_->getNumberOfSessions(), 3);
    EXPECT_FALSE(sessionExists(sids[1]));
    EXPECT_TRUE(sessionExists(sids[0]));
    reap(owners[1]);
}

TEST_F(RegistryTest, RemovalsTouchOnlyWhatTheyName) {
    int err = -1;
    // A session the registry does not hold: 0, error 0, left alone.
    dm_sessid_t outside = 0;
    ASSERT_EQ(dm_create_session(0, const_cast<char *>("outside"), &outside), 0);
    EXPECT_EQ(reg_->remSession(outside, &err), 0);
    EXPECT_EQ(err, 0);
    EXPECT_TRUE(sessionExists(outside));

    // A process entry never counts as "session 0".
    pid_t p = child();
    reg_->addProcess(p, 0);
    EXPECT_EQ(reg_->getNumberOfSessions(), 1);
    EXPECT_EQ(reg_->remSession(0, &err), 0);
    EXPECT_NE(reg_->findFirst(p, 0), nullptr);
    EXPECT_EQ(reg_->getNumberOfSessions(), 1);

    // A session entry nearer the head than the process entry: the process's
    // unregistration removes the process entry, never the record of the
    // open session.
    int rc = 0;
    dm_sessid_t sid = add(p, false, &err, &rc);
    ASSERT_EQ(rc, 0);
    ASSERT_EQ(reg_->head()->sid, sid);
    reg_->remProcess(p);
    EXPECT_EQ(reg_->findFirst(p, 0), nullptr);
    ASSERT_NE(reg_->findSession(sid), nullptr);
    EXPECT_EQ(reg_->getNumberOfSessions(), 1);
    // With no process entry left, nothing more goes.
    reg_->remProcess(p);
    EXPECT_NE(reg_->findSession(sid), nullptr);
    EXPECT_EQ(reg_->getNumberOfSessions(), 1);

    // Registering and unregistering leaves the count where it was.
    reg_->addProcess(p, 0);
    reg_->remProcess(p);
    EXPECT_EQ(reg_->getNumberOfSessions(), 1);

    EXPECT_EQ(reg_->remSession(sid, &err), 0);
    EXPECT_FALSE(sessionExists(sid));
    EXPECT_EQ(reg_->getNumberOfSessions(), 0);
    EXPECT_TRUE(reg_->isSessionListEmpty());
}

TEST_F(RegistryTest, ABusySessionIsDestroyedAfterItsTokensAreAborted) {
    dm_sessid_t sid = 0;
    ASSERT_EQ(dm_create_session(0, const_cast<char *>("busy"), &sid), 0);
    dm_token_t tok;
    char msg[] = "m";
    ASSERT_EQ(dm_create_userevent(sid, 1, msg, &tok), 0);
    ASSERT_NE(dm_destroy_session(sid), 0);
    ASSERT_EQ(errno, EBUSY);
    int err = -1;
    EXPECT_EQ(reg_->closeSession(sid, &err), 0);
    EXPECT_EQ(err, 0);
    EXPECT_FALSE(sessionExists(sid));
    // Session 0: nothing to do.
    EXPECT_EQ(reg_->closeSession(0, &err), 0);
}

TEST_F(RegistryTest, ShutDownPassesSignalOnlyTheRecordedProcesses) {
    // Only free slots: nothing asked, the list counts as empty.
    EXPECT_EQ(reg_->killAllActive(), 0);
    EXPECT_TRUE(reg_->isSessionListEmpty());

    int err = 0, rc = 0;
    pid_t owner = child();
    dm_sessid_t sid = add(owner, false, &err, &rc);
    ASSERT_EQ(rc, 0);
    pid_t registered = child();
    reg_->addProcess(registered, 0);
    // A recorded process whose id now belongs to another process (another
    // start time) and one recorded for another user: neither is signalled.
    pid_t reused = child();
    reg_->addProcess(reused, 0);
    reg_->findFirst(reused, 0)->startTime += 1;
    pid_t foreign = child();
    reg_->addProcess(foreign, 0);
    reg_->findFirst(foreign, 0)->owner = 4242;

    EXPECT_EQ(reg_->killAllActive(), 1);
    for (pid_t p : {owner, registered}) {
        int st = 0;
        ASSERT_EQ(waitpid(p, &st, 0), p);
        EXPECT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == SIGTERM) << p;
        children_.erase(std::remove(children_.begin(), children_.end(), p), children_.end());
    }
    for (pid_t p : {reused, foreign}) {
        int st = 0;
        EXPECT_EQ(waitpid(p, &st, WNOHANG), 0) << "not signalled: " << p;
    }
    EXPECT_EQ(reg_->findFirst(reused, 0), nullptr) << "counted as gone";
    EXPECT_EQ(reg_->findFirst(foreign, 0), nullptr) << "counted as gone";

    // The next pass finds them gone: sessions closed, entries cleared.
    EXPECT_EQ(reg_->killAllActive(), 0);
    EXPECT_TRUE(reg_->isSessionListEmpty());
    EXPECT_EQ(reg_->getNumberOfSessions(), 0);
    EXPECT_FALSE(sessionExists(sid));
}

// A recorded session taken over keeps its entry (the count stays); who may
// take it over, and which dead sessions a full pool frees, go by the owner.
TEST_F(RegistryTest, TakeOversAndFullPoolsGoByTheOwner) {
    const uid_t alice = 4001, bob = 4002;
    pid_t a = child(), b = child();
    dm_sessid_t sidA = 0, sidB = 0;
    int err = 0;
    ASSERT_EQ(reg_->addSession(0, "a", a, alice, &sidA, &err, false), 0) << err;
    ASSERT_EQ(reg_->addSession(0, "b", b, bob, &sidB, &err, false), 0) << err;
    EXPECT_EQ(reg_->getNumberOfSessionsOf(alice), 1);
    // While its process runs, only that process may take it over.
    pid_t a2 = child();
    EXPECT_FALSE(reg_->mayAssume(sidA, alice, a2));
    EXPECT_TRUE(reg_->mayAssume(sidA, alice, a));
    EXPECT_FALSE(reg_->mayAssume(sidA, bob, b));
    EXPECT_FALSE(reg_->mayAssume(12345, alice, a2)) << "no entry holds it";
    kill(a, SIGKILL);
    reap(a);
    kill(b, SIGKILL);
    reap(b);
    EXPECT_TRUE(reg_->mayAssume(sidA, alice, a2));
    EXPECT_FALSE(reg_->mayAssume(sidA, bob, a2));

    // Alice's full pool frees none of Bob's dead sessions.
    pid_t a3 = child();
    dm_sessid_t none = 0;
    EXPECT_EQ(reg_->addSession(0, "a", a3, alice, &none, &err, true, true), 0) << err;
    EXPECT_FALSE(sessionExists(sidA)) << "alice's own dead session was freed";
    EXPECT_TRUE(sessionExists(sidB));
    EXPECT_EQ(reg_->addSession(0, "a", a3, alice, &none, &err, true, true), -1);
    EXPECT_EQ(err, EAGAIN);
    EXPECT_TRUE(sessionExists(sidB));

    // Bob takes over his dead session for a new process: the same entry.
    sessInfo *entry = reg_->findSession(sidB);
    ASSERT_NE(entry, nullptr);
    int before = reg_->getNumberOfSessions();
    pid_t b2 = child();
    dm_sessid_t next = 0;
    ASSERT_EQ(reg_->addSession(sidB, "b", b2, bob, &next, &err, false), 0) << err;
    EXPECT_NE(next, sidB);
    EXPECT_EQ(reg_->findSession(next), entry);
    EXPECT_EQ(reg_->findSession(sidB), nullptr);
    EXPECT_EQ(entry->pid, b2);
    EXPECT_EQ(reg_->getNumberOfSessions(), before);
    EXPECT_EQ(reg_->getNumberOfSessionsOf(bob), 1);
}
