/*
 * Exercises the dispatch layer of a communication object. commLoad fills the object's method table
 * for a method number, and the generic functions call through that table or give a neutral value
 * where a slot is empty. Apart from the object there is a process-wide table of init and terminate
 * functions per method number. That table outlives a single object, so the fixture resets it
 * before and after each test. Counting functions put into it show which calls really happened.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "foundation/memory_pools.h"
#include "session/comm_method.h"
#include "session/comm_shm.h"
#include "session/comm_options.h"
#include "session/comm_tcp.h"

namespace {

// Kept at file scope because the global table takes plain functions, which cannot carry state of
// their own. SetUp zeroes all three; a test sets initResult to choose what the next init reports.
int initCalls, termCalls, initResult;
int countingInit(int) {
    ++initCalls;
    return initResult;
}
int countingTerm(int) {
    ++termCalls;
    return 0;
}

class CommMethod : public ::testing::Test {
protected:
    void SetUp() override {
        commInitGlobalFuncTable();
        initCalls = termCalls = initResult = 0;
        pool = VUDP_CREATE(64);
        ASSERT_GT(pool, 0);
        comm = commNewCommMethod(pool);
        ASSERT_NE(comm, nullptr);
    }
    // The table is reset again so that the counting functions a test installed are not left in it
    // for whatever runs next in this process.
    void TearDown() override {
        commInitGlobalFuncTable();
        VUDP_DESTROY(pool);
    }
    int pool = 0;
    Comm_p *comm = nullptr;
};

TEST_F(CommMethod, NewObjectIsEmptyWithGenericEntries) {
    EXPECT_EQ(comm->poolHandle, pool);
    EXPECT_EQ(comm->entries.commLoad, &commLoad);
    EXPECT_EQ(comm->entries.commOpen, &commOpen);
    EXPECT_EQ(comm->entries.commGetLastError, &commGetLastError);
    // Reads the table as an array of pointers, so a slot added later is checked without being
    // named here. This holds only while the struct contains nothing but pointers.
    const auto *slots = reinterpret_cast<void *const *>(&comm->method);
    for (unsigned i = 0; i < sizeof comm->method / sizeof(void *); ++i)
        EXPECT_EQ(slots[i], nullptr) << "slot " << i;
    unsigned char zero[sizeofCommInfo] = {};
    EXPECT_EQ(std::memcmp(commGetCommInfo(comm), zero, sizeofCommInfo), 0);
    EXPECT_EQ(commDestroyCommMethod(comm), 0);
}

// Unsupported numbers leave an empty table, and every entry then gives its
// neutral value without touching the arguments.
TEST_F(CommMethod, UnsupportedMethodGivesNeutralEntries) {
    for (uint16_t m : {0, 2, 4, 7, 300})
        EXPECT_EQ(comm->entries.commLoad(comm, m), COMM_RC_NO_METHOD) << m;

    // The starting values differ from the neutral results, so an entry that wrote through its
    // arguments would show: buf stays 7 and out stays 0xAAAAAAAA.
    uint8_t buf[4] = {7, 7, 7, 7};
    uint8_t *recv = buf;
    int got = 5;
    uint32_t out = 0xAAAAAAAA;
    EXPECT_EQ(commOpen(comm), 0);
    EXPECT_EQ(commRead(comm, buf, 4), 0);
    EXPECT_EQ(buf[0], 7);
    // The exception among the neutral entries: it reports -1 and also writes -1 through the count
    // pointer, replacing the 5.
    EXPECT_EQ(commReadAvailable(comm, buf, 4, &got), -1);
    EXPECT_EQ(got, -1);
    EXPECT_EQ(commRecvBuff(comm, &recv), 0);
    EXPECT_EQ(recv, buf);
    EXPECT_EQ(commGetBuff(comm), nullptr);
    commRetBuff(comm, buf);
    EXPECT_EQ(commWrite(comm, buf, 4), 0);
    EXPECT_EQ(commWriteAsync(comm, buf, 4), 0);
    EXPECT_EQ(commFlush(comm, nullptr, 0), 0);
    EXPECT_EQ(commClose(comm), 0);
    EXPECT_EQ(commAbort(comm), 0);
    EXPECT_EQ(commInitInbound(comm, 0), 0);
    EXPECT_EQ(commAcceptInbound(comm, nullptr, 0, 0, 0), 0);
    EXPECT_EQ(commTerminateInbound(comm), 0);
    EXPECT_EQ(commGetValue(comm, 3, &out), 0);
    commLoadCommOptions(comm, nullptr);
    // With an empty table both option calls return 1 although nothing is stored or copied, so 1
    // alone does not prove that out was filled.
    EXPECT_EQ(commSetCommOption(comm, 0, &out), 1);
    EXPECT_EQ(commGetCommOption(comm, 0, &out), 1);
    EXPECT_EQ(out, 0xAAAAAAAAu);
    EXPECT_EQ(commGetLastError(comm), 0);
}

// A method's process-wide init runs once; a failed first init keeps being
// reported instead of turning into success on later loads.
TEST_F(CommMethod, FirstInitRunsOnceAndItsFailureIsRemembered) {
    EXPECT_EQ(commInitMethodOnce(5, countingInit, countingTerm), 0);
    EXPECT_EQ(commInitMethodOnce(5, countingInit, countingTerm), 0);
    EXPECT_EQ(initCalls, 1);

    // Method 1 has not been initialised yet, so its init runs and fails. initResult is then set to
    // 0: a second run would return 0, so the repeated -72 must be the remembered result. The count
    // of 2 is one run for method 5 and one for method 1.
    initResult = -72;
    EXPECT_EQ(commInitMethodOnce(1, countingInit, countingTerm), -72);
    initResult = 0;
    EXPECT_EQ(commInitMethodOnce(1, countingInit, countingTerm), -72);
    EXPECT_EQ(initCalls, 2);

    EXPECT_EQ(commGlobalTerminate(), 0);
    // Both methods are terminated, including method 1, whose init had failed.
    EXPECT_EQ(termCalls, 2);

    // A fresh table forgets both the functions and the remembered result.
    commInitGlobalFuncTable();
    EXPECT_EQ(commInitMethodOnce(1, countingInit, countingTerm), 0);
    EXPECT_EQ(initCalls, 3);
}

TEST_F(CommMethod, GlobalTableKeepsTheFirstEntry) {
    EXPECT_EQ(commInstallGlobalFunc(3, commGlobalInit, countingInit), 1);
    // countingTerm is offered as a second init function only to tell the two apart: had it
    // replaced the first, commInit would raise termCalls instead of initCalls.
    EXPECT_EQ(commInstallGlobalFunc(3, commGlobalInit, countingTerm), 0);
    EXPECT_EQ(commInit(3), 0);
    EXPECT_EQ(initCalls, 1);
    EXPECT_EQ(termCalls, 0);
    EXPECT_EQ(commTerminate(3), 0); // empty entry
    // The slot for 7 was never filled, so this 0 means the method number is refused, not that an
    // entry exists.
    EXPECT_EQ(commInstallGlobalFunc(7, commGlobalInit, countingInit), 0);
}

// Methods 1 and 6 load the TCP/IP tables (shared slots, their own open,
// listener and value query); shared memory (3) has no table here yet.
TEST_F(CommMethod, TcpMethodsLoadTheirTables) {
    ASSERT_EQ(commLoad(comm, 1), 0);
    EXPECT_EQ(comm->methodNum, 1);
    EXPECT_EQ(comm->method.commOpen, &TcpOpen);
    EXPECT_EQ(comm->method.commInitInbound, &TcpInitInbound);
    EXPECT_EQ(comm->method.commGetValue, &TcpGetValue);
    // TCP leaves these two slots empty, so the generic calls fall back to their neutral values
    // even with a method loaded.
    EXPECT_EQ(comm->method.commRecvBuff, nullptr);
    EXPECT_EQ(comm->method.commWriteAsync, nullptr);

    // An option the method knows is copied out, an unknown id is not.
    int32_t port = 1500, out = 0;
    EXPECT_EQ(commSetCommOption(comm, 0, &port), 1);
    EXPECT_EQ(commGetCommOption(comm, 0, &out), 1);
    EXPECT_EQ(out, 1500);
    out = 7;
    EXPECT_EQ(commGetCommOption(comm, 9, &out), 0);
    EXPECT_EQ(out, 7);

    // Loaded over method 1 without a reset between: open and accept change to the v6 functions,
    // while read and terminate are the same functions method 1 uses.
    ASSERT_EQ(commLoad(comm, 6), 0);
    EXPECT_EQ(comm->method.commOpen, &v6TcpOpen);
    EXPECT_EQ(comm->method.commAcceptInbound, &v6TcpAcceptInbound);
    EXPECT_EQ(comm->method.commRead, &TcpRead);
    EXPECT_EQ(comm->method.commTerminateInbound, &TcpTerminateInbound);

    ASSERT_EQ(commLoad(comm, 3), 0);
    EXPECT_EQ(comm->method.commOpen, &ShmOpen);
    EXPECT_EQ(comm->method.commRecvBuff, &ShmRecvBuff);

    // A refused load also clears the table; otherwise ShmOpen from the load before would still be
    // called.
    EXPECT_EQ(commLoad(comm, 2), COMM_RC_NO_METHOD);
    EXPECT_EQ(comm->method.commOpen, nullptr);
}

// Returns 42, which no neutral entry gives, so the result proves that the slot was called.
int lockProbeOpen(Comm_p *) {
    return 42;
}

TEST_F(CommMethod, EntriesForwardArgumentsAndResults) {
    comm->method.commOpen = lockProbeOpen;
    // The sum depends on both the object and the id, so one value shows that each argument
    // arrived: id 9 gives 9 + pool.
    comm->method.commGetCommOption = [](Comm_p *c, uint8_t id, void *out) {
        *static_cast<int *>(out) = id + c->poolHandle;
        return 1;
    };
    int out = 0;
    EXPECT_EQ(commOpen(comm), 42);
    EXPECT_EQ(commGetCommOption(comm, 9, &out), 1);
    EXPECT_EQ(out, 9 + pool);
}

TEST_F(CommMethod, CopyTakesConnectionWordsAndOptionsButNotTables) {
    Comm_p *to = commNewCommMethod(pool);
    ASSERT_NE(to, nullptr);
    comm->sock = 17;
    comm->zimSide = 1;
    // Any recognisable pointer will do; the test only compares it.
    comm->tlsSocket = comm;
    comm->commInfo[0] = 'x';
    // Marking the first and the last byte shows that the option block is copied over its full
    // length.
    comm->commInfo[sizeofCommInfo - 1] = 'y';
    comm->method.commOpen = lockProbeOpen;
    comm->methodNum = 5;
    commCopyComm(comm, to);
    EXPECT_EQ(to->sock, 17);
    EXPECT_EQ(to->zimSide, 1);
    EXPECT_EQ(to->tlsSocket, comm);
    EXPECT_EQ(to->commInfo[0], 'x');
    EXPECT_EQ(to->commInfo[sizeofCommInfo - 1], 'y');
    // The target keeps its own empty table and method number 0, so a copied object needs its own
    // commLoad before its calls reach a method.
    EXPECT_EQ(to->method.commOpen, nullptr);
    EXPECT_EQ(to->methodNum, 0);
}

} // namespace
