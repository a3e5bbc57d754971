// The factory and its sessions in process: the header rules of each kind,
// random ids, ids honoured only in their own session, closing and expiry
// freeing the session's objects (one session per tick), and the factory
// lock released on every path, also when the library throws.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "agent/brivane_factory.h"
#include "agent/brivane_main.h"
#include "testing/mirelda_hooks/mirelda_hooks.h"
#include "testing/build_paths.h"

namespace {

// A request's context with its header.
struct Request {
    struct soap *soap = soap_new();
    SOAP_ENV__Header header{};
    explicit Request(int64_t key, int64_t number = 0, int64_t tkey = 0, bool tls = false) {
        header.vhsm__SessionKey = key;
        setHeaderValue(soap, header.vhsm__TransactionNumber, number);
        setHeaderValue(soap, header.vhsm__TransactionKey, tkey);
        soap->header = &header;
        // Stands for a TLS connection; never used for I/O here.
        if (tls)
            soap->ssl = reinterpret_cast<SSL *>(this);
    }
    ~Request() {
        soap->ssl = nullptr;
        soap->header = nullptr;
        soap_destroy(soap);
        soap_end(soap);
        soap_free(soap);
    }
    // The fault text of the header service, "" when it passed.
    std::string handle(e_HeaderType kind) {
        try {
            Factory.HandleHeader(soap, kind);
            return "";
        } catch (const HsmException &e) {
            return std::to_string(e.getReturnCode()) + "|" + e.getMessage() + "|" + e.getRoutine();
        }
    }
    int64_t number() const { return headerValue(header.vhsm__TransactionNumber); }
    int64_t key() const { return headerValue(header.vhsm__TransactionKey); }
};

int64_t openSession() {
    Request r(BRIVANE_NO_SESSION_KEY);
    EXPECT_EQ("", r.handle(HeaderOpenSession));
    return r.header.vhsm__SessionKey;
}

// Marks the session as logged in (what the two login steps end with).
void loggedIn(int64_t id) {
    ASSERT_TRUE(Factory.LockFactory());
    Factory.GetSession(id).loginState = LoginAuthenticated;
    Factory.UnlockFactory();
}

void closeSession(int64_t id) {
    Request r(id);
    EXPECT_EQ("", r.handle(HeaderCloseSession));
}

// Whether the lock is free for another thread.
bool lockIsFree() {
    bool free = false;
    std::thread t([&] {
        free = Factory.TryLockFactory();
        if (free)
            Factory.UnlockFactory();
    });
    t.join();
    return free;
}

class FactorySessions : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // The library finds its message catalogue in the build tree.
        setenv("VUD_DIR", vudtest::buildPath("/messages/catalog").c_str(), 1);
        Factory.StartAgentThreading();
    }
    void TearDown() override { mireldaFailCall(nullptr, 0, 0, nullptr); }
};

TEST_F(FactorySessions, OpenAndCloseRules) {
    Request open(BRIVANE_NO_SESSION_KEY, 5, 7);
    ASSERT_EQ("", open.handle(HeaderOpenSession));
    int64_t id = open.header.vhsm__SessionKey;
    EXPECT_GT(id, 0);
    EXPECT_NE(BRIVANE_NO_SESSION_KEY, id);
    EXPECT_EQ(0, open.number());
    EXPECT_EQ(0, open.key());
    EXPECT_EQ(id, Factory.CurrentSession());
    int64_t other = openSession();
    EXPECT_NE(id, other) << "ids are random, not counted";
    closeSession(other);

    size_t sessions = Factory.SessionCount();
    for (int64_t key : {int64_t(0), int64_t(1), id}) {
        Request r(key);
        EXPECT_EQ("2001|Header is worng!|cBrivaneFactory::CreateSession()",
                  r.handle(HeaderOpenSession));
    }
    EXPECT_EQ(sessions, Factory.SessionCount()) << "a failed open leaves no session";

    Request noHeader(id);
    noHeader.soap->header = nullptr;
    EXPECT_EQ("2000|Header is missing!|cBrivaneFactory::HandleHeader()",
              noHeader.handle(HeaderRequest));

    Request close(id, 3, 4);
    EXPECT_EQ("", close.handle(HeaderCloseSession));
    EXPECT_EQ(BRIVANE_NO_SESSION_KEY, close.header.vhsm__SessionKey);
    EXPECT_EQ(0, close.number());
    EXPECT_EQ(0, close.key());
    Request again(id);
    EXPECT_EQ("2001|Unknown Session!|cBrivaneFactory::CloseSession()",
              again.handle(HeaderCloseSession));
    Request check(id);
    EXPECT_EQ("2001|Unknown Session!|cBrivaneFactory::CheckSession()", check.handle(HeaderRequest));
    EXPECT_TRUE(lockIsFree());
}

TEST_F(FactorySessions, LoginStepsAndTransactions) {
    int64_t id = openSession();
    struct {
        int64_t number, key;
        bool tls;
        const char *fault;
    } steps[] = {
        {5, 0, true, ""},
        {0, 5, true, ""},
        {5, 7, true, "2001|Error in Transaction handling!|cBrivaneSession::operator()"},
        {0, 0, false, "2005|Login needs a TLS connection!|cBrivaneFactory::CheckSession()"},
    };
    for (const auto &s : steps) {
        Request r(id, s.number, s.key, s.tls);
        EXPECT_EQ(s.fault, r.handle(HeaderAuthenticate)) << s.number << "/" << s.key;
        if (!*s.fault) {
            EXPECT_EQ(s.number, r.number());
            EXPECT_EQ(s.key, r.key());
        }
    }
    Request before(id, 10, 0);
    EXPECT_EQ("2005|Authentication Failure|cBrivaneSession::operator()",
              before.handle(HeaderRequest));
    EXPECT_EQ(10, before.number()) << "left as sent";

    loggedIn(id);
    Request first(id, 10, 0);
    ASSERT_EQ("", first.handle(HeaderRequest));
    EXPECT_EQ(10, first.number());
    EXPECT_EQ(10, first.key());
    Request second(id, 20, 10);
    ASSERT_EQ("", second.handle(HeaderRequest));
    EXPECT_EQ(30, second.key());
    // A replayed or made-up key is refused and changes nothing.
    Request replay(id, 20, 10);
    EXPECT_EQ("2001|Error in Transaction handling!|cBrivaneSession::operator()",
              replay.handle(HeaderRequest));
    // A sum beyond the wrap limit restarts.
    Request wrap(id, BRIVANE_TRANSACTION_WRAP, 30);
    ASSERT_EQ("", wrap.handle(HeaderRequest));
    EXPECT_EQ(BRIVANE_TRANSACTION_RESTART, wrap.key());
    closeSession(id);
}

TEST_F(FactorySessions, ObjectsBelongToTheirSession) {
    int64_t a = openSession();
    int64_t b = openSession();
    size_t objects = Factory.ObjectCount();
    {
        cFactoryLockGuard lock;
        Factory.BindSession(a);
        int64_t sys = Factory.new_HsmSystem();
        int64_t sys2 = Factory.new_HsmSystem();
        ASSERT_NE(0, sys);
        EXPECT_NE(BRIVANE_NO_SESSION_KEY, sys);
        EXPECT_NE(nullptr, Factory.FindHsmSystem(sys));
        EXPECT_EQ(nullptr, Factory.FindHsmFileSystem(sys)) << "not a file system";
        EXPECT_EQ(nullptr, Factory.FindHsmSystem(0));
        EXPECT_EQ(0, Factory.new_HsmFileSystem());
        // Session b sees nothing of a's objects and cannot delete them.
        Factory.BindSession(b);
        EXPECT_EQ(nullptr, Factory.FindHsmSystem(sys));
        EXPECT_FALSE(Factory.delete_HsmSystem(sys));
        EXPECT_FALSE(Factory.delete_HsmFileSystem(sys));
        // a deletes one itself (by the file-system form too).
        Factory.BindSession(a);
        EXPECT_TRUE(Factory.delete_HsmFileSystem(sys2));
        EXPECT_FALSE(Factory.delete_HsmSystem(sys2));
        EXPECT_EQ(objects + 1, Factory.ObjectCount());
        EXPECT_EQ(1u, Factory.GetSession(a).objects.size());
    }
    // Closing the session frees what it still holds.
    closeSession(a);
    EXPECT_EQ(objects, Factory.ObjectCount());
    // An object is only made inside a session.
    try {
        cFactoryLockGuard lock;
        Factory.BindSession(a);
        Factory.new_HsmSystem();
        ADD_FAILURE() << "made without a session";
    } catch (const HsmException &e) {
        EXPECT_EQ("Unknown Session!", e.getMessage());
    }
    EXPECT_EQ(objects, Factory.ObjectCount());
    closeSession(b);
    EXPECT_TRUE(lockIsFree());
}

TEST_F(FactorySessions, LibraryExceptionsLeaveTheLockFree) {
    int64_t a = openSession();
    size_t objects = Factory.ObjectCount();
    mireldaFailCall("HsmSystem::HsmSystem", 1500, 5, "broken");
    {
        cFactoryLockGuard lock;
        Factory.BindSession(a);
        EXPECT_THROW(Factory.new_HsmSystem(), HsmException);
    }
    EXPECT_EQ(objects, Factory.ObjectCount());
    EXPECT_TRUE(lockIsFree());
    mireldaFailCall(nullptr, 0, 0, nullptr);
    closeSession(a);
}

TEST_F(FactorySessions, IdleSessionsExpireOnePerTick) {
    // Sessions of the other tests are closed; only these two are idle.
    int64_t a = openSession();
    int64_t b = openSession();
    size_t objects = 0;
    {
        cFactoryLockGuard lock;
        Factory.BindSession(a);
        ASSERT_NE(0, Factory.new_HsmSystem());
        objects = Factory.ObjectCount();
        int32_t limit = Factory.Options().SessionTimeOut;
        Factory.GetSession(a).lastAccess -= limit - 1; // within the limit
        Factory.GetSession(b).lastAccess -= limit + 1; // beyond it
    }

    usleep(60000);
    ++Factory;
    EXPECT_NO_THROW(Factory.GetSession(a));
    EXPECT_THROW(Factory.GetSession(b), HsmException);

    ASSERT_TRUE(Factory.LockFactory());
    Factory.GetSession(a).lastAccess -= 3;
    Factory.UnlockFactory();
    // Ticks closer than 50 ms expire nothing.
    ++Factory;
    EXPECT_NO_THROW(Factory.GetSession(a));
    usleep(60000);
    ++Factory;
    EXPECT_THROW(Factory.GetSession(a), HsmException);
    EXPECT_EQ(objects - 1, Factory.ObjectCount()) << "the session's object went with it";
    EXPECT_TRUE(lockIsFree());
}

} // namespace
