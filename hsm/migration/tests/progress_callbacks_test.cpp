// The migration transaction's progress callback: what each code counts,
// prints and answers, and its user record.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <array>

#include "backup/txn_block.h"
#include "fileio/file_spec.h"
#include "fileio/tests/stream_fixture.h"
#include "foundation/dates.h"
#include "hsm/common/hsm_global_cb.h"
#include "hsm/common/hsm_startup.h"
#include "hsm/migration/progress_callbacks.h"
#include "messages/message_catalogue.h"
#include "messages/messages.h"
#include "testing/captured_output.h"
#include "testing/error_log.h"
#include "testing/test_catalogue.h"

namespace {

// Calls MigrNotifyFunc directly with a hand-filled transaction block and checks its answer, the
// text it prints and what it adds to the process-wide hsmStatVar. SetUp puts known values into the
// control block, the transaction block and the user record; a test then changes the few fields its
// case needs and sends a code through call(). The printed text of the latest call stays in out
// until the next call replaces it. The control block and the statistics outlive a test, so
// TearDown puts the first back and clears the second.
class MigrCallback : public ::testing::Test {
protected:
    void SetUp() override {
        dir = streamtest::makeTempDir("migr-cb");
        ASSERT_FALSE(dir.empty());
        ASSERT_NO_FATAL_FAILURE(vudtest::openProductCatalogue());
        ASSERT_NO_FATAL_FAILURE(vudtest::openErrorLog(dir + "/error.log"));
        memset(&hsmStatVar, 0, sizeof hsmStatVar);
        cb = HSMGlobalCB::GetHsmCB();
        // The order matters: TearDown restores these four fields by index, 0 for verbose up to 3
        // for operandSucceeded.
        saved = {cb->verbose, cb->stdoutRedirected, cb->screenColumns, cb->operandSucceeded};
        // These settings must stand before InitMigrCallbackData below, because the record takes
        // its values from the control block, such as the 80 columns.
        cb->verbose = 1;
        cb->stdoutRedirected = 0;
        cb->screenColumns = 80;
        cb->operandSucceeded = 1;
        // The casts only satisfy the char pointers of fileSpec_t. These are string literals, so
        // the names must be neither written to nor freed.
        spec.fs = const_cast<char *>("/srv/hsmvol1");
        spec.hl = const_cast<char *>("/dir");
        spec.ll = const_cast<char *>("/file");
        block.fileSpec = &spec;
        block.txnType = TXN_TYPE_MIGRATE;
        block.attrib.objSize = 1234567;
        // The 1 asks for the full record, including the two timers that TearDown has to destroy.
        InitMigrCallbackData(&record, 1);
    }
    void TearDown() override {
        dsDestroyTimer(record.progressTimer);
        dsDestroyTimer(record.keyboardTimer);
        cb->verbose = saved[0];
        cb->stdoutRedirected = saved[1];
        cb->screenColumns = saved[2];
        cb->operandSucceeded = saved[3];
        // The error log lies in dir, so it is closed before the directory is removed.
        vudtest::closeErrorLog();
        nlterm();
        destroyNlsGlobalObject();
        memset(&hsmStatVar, 0, sizeof hsmStatVar);
        streamtest::run("rm -rf '" + dir + "'");
    }
    int call(int code, void *item) {
        int answer = 0;
        out = vudtest::messagesOf([&] { answer = MigrNotifyFunc(code, item, &record); });
        return answer;
    }
    // For the codes whose item is the transaction block. Code 67 takes a timer message instead and
    // uses the overload above.
    int call(int code) { return call(code, &block); }

    HSMGlobalCB *cb = nullptr;
    std::array<int32_t, 4> saved{};
    std::string dir, out;
    fileSpec_t spec{};
    TxnBlock block{};
    ClcMigrCallbackData_t record{};
};

TEST_F(MigrCallback, RecordIsFilledFromTheControlBlock) {
    // SetUp turned verbose on, and the record shows that as level 4.
    EXPECT_EQ(4, record.progressLevel);
    EXPECT_EQ(&hsmStatVar, record.stats);
    EXPECT_EQ(RC_MIGR_CB_CONTINUE, record.mountAnswer);
    EXPECT_EQ(80, record.screenColumns);
    EXPECT_NE(nullptr, record.progressTimer);
    EXPECT_NE(nullptr, record.keyboardTimer);

    // Not full: only the session is set, nothing else is touched.
    ClcMigrCallbackData_t partial{};
    // A marker value: a full initialisation would be free to reset it, so finding 7 afterwards
    // shows the field was left alone.
    partial.failures = 7;
    InitMigrCallbackData(&partial, 0);
    EXPECT_EQ(7, partial.failures);
    EXPECT_EQ(nullptr, partial.progressTimer);
    InitMigrCallbackData(nullptr, 1); // ignored
}

TEST_F(MigrCallback, CommittedObjectsAreCountedByKind) {
    struct Case {
        uint16_t kind;
        unsigned counter; // the word that goes up
        bool bytes;       // bytes processed and sent are added
    } cases[] = {
        {21, HSM_STAT_MIGRATED, true}, {1, HSM_STAT_MIGRATED, true},
        {30, HSM_STAT_MIGRATED, true}, {5, HSM_STAT_DELETED, false},
        {7, HSM_STAT_DELETED, false},  {8, HSM_STAT_REBOUND, false},
        {9, HSM_STAT_UPDATED, false},  {27, HSM_STAT_UPDATED, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.kind);
        // Cleared for each row, so that exactly 1 is expected and no count carries over from the
        // row before.
        memset(&hsmStatVar, 0, sizeof hsmStatVar);
        block.txnType = c.kind;
        // 5000000000 is 1 * 4294967296 + 705032704, so a carry lost between the two words would
        // show up as 705032704.
        block.bytesProc = 5000000000ull; // over 32 bits: both words of the count
        block.bytesSent = 300;
        EXPECT_EQ(RC_MIGR_CB_CONTINUE, call(65));
        EXPECT_EQ(1u, hsmStatVar.counter[c.counter]);
        EXPECT_EQ(c.bytes ? 5000000000ull : 0, hsmStatGet64(HSM_STAT_BYTES_PROCESSED));
        EXPECT_EQ(c.bytes ? 300u : 0, hsmStatGet64(HSM_STAT_BYTES_SENT));
    }
    // An unknown kind counts nothing.
    memset(&hsmStatVar, 0, sizeof hsmStatVar);
    block.txnType = 99;
    EXPECT_EQ(RC_MIGR_CB_CONTINUE, call(65));
    for (uint32_t word : hsmStatVar.counter)
        EXPECT_EQ(0u, word);
}

TEST_F(MigrCallback, CommittedMoveDeletesTheLocalFile) {
    const std::string path = dir + "/moved";
    std::ofstream(path) << "data";
    // The path is put together as fs + hl + ll, here dir + "" + "/moved". The pointer into dir
    // stays good because the test does not change that string.
    spec.fs = const_cast<char *>(dir.c_str());
    spec.hl = const_cast<char *>("");
    spec.ll = const_cast<char *>("/moved");
    block.txnType = 25;
    block.bytesProc = 4;
    EXPECT_EQ(RC_MIGR_CB_CONTINUE, call(65));
    struct stat st;
    EXPECT_NE(0, stat(path.c_str(), &st));
    EXPECT_NE(std::string::npos, out.find("Successful deleting " + path)) << out;
    // Read before the second commit below, as the statistics are not cleared in between.
    EXPECT_EQ(1u, hsmStatVar.counter[HSM_STAT_MIGRATED]);
    // A second time the file is gone.
    EXPECT_EQ(RC_MIGR_CB_CONTINUE, call(65));
    EXPECT_NE(std::string::npos, out.find("Unsuccessful deleting " + path)) << out;
}

TEST_F(MigrCallback, FailedObjectsAreCountedAndExplained) {
    // Code 66 with different reasons in txnRc. 185 is the one row that is explained but is no
    // failure: both failure counts stay 0 and the operand still counts as succeeded.
    struct Case {
        int rc;
        bool counted;
        const char *shown; // part of what is printed
    } cases[] = {
        {185, false, "excluded"},
        {153, true, "changed while it was being migrated"},
        {800, true, "no migration record"},
        {801, true, "stub of '/srv/hsmvol1/dir/file'"},
        {859, true, "least size"},
        {12, true, "reason 12"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.rc);
        memset(&hsmStatVar, 0, sizeof hsmStatVar);
        // The callback adds to failures and clears operandSucceeded, so both are set back;
        // otherwise the second counted row would find 2 failures.
        record.failures = 0;
        cb->operandSucceeded = 1;
        block.txnRc = c.rc;
        EXPECT_EQ(RC_MIGR_CB_CONTINUE, call(66));
        EXPECT_EQ(c.counted ? 1u : 0u, hsmStatVar.counter[HSM_STAT_FAILED]);
        EXPECT_EQ(c.counted ? 1 : 0, record.failures);
        EXPECT_EQ(c.counted ? 0 : 1, cb->operandSucceeded);
        EXPECT_NE(std::string::npos, out.find(c.shown)) << out;
        if (c.counted) {
            EXPECT_NE(std::string::npos, out.find("Migration of '/srv/hsmvol1/dir/file' failed"))
                << out;
        }
    }
}

TEST_F(MigrCallback, EveryFiveHundredthProcessedObjectIsShown) {
    // The first call raises the count to 499 and prints no total, the second reaches 500 and
    // prints it.
    hsmStatVar.counter[HSM_STAT_PROCESSED] = 498;
    EXPECT_EQ(RC_MIGR_CB_CONTINUE, call(68));
    EXPECT_EQ(std::string::npos, out.find("files processed")) << out;
    EXPECT_EQ(RC_MIGR_CB_CONTINUE, call(68));
    EXPECT_NE(std::string::npos, out.find("500 files processed")) << out;
    EXPECT_EQ(500u, hsmStatVar.counter[HSM_STAT_PROCESSED]);
}

TEST_F(MigrCallback, StartAndSentShowTheObjectLine) {
    block.retries = 2;
    EXPECT_EQ(RC_MIGR_CB_CONTINUE, call(64));
    EXPECT_NE(std::string::npos, out.find("Retry # 2")) << out;
    EXPECT_EQ(std::string::npos, out.find("/dir/file")) << out; // comes with code 69
    // The start stores the object's size in the record, where the progress indicator of code 67
    // finds its total.
    EXPECT_EQ(block.attrib.objSize, record.totalSize);
    EXPECT_EQ(RC_MIGR_CB_CONTINUE, call(69));
    EXPECT_NE(std::string::npos, out.find("1,234,567 /srv/hsmvol1/dir/file")) << out;
    EXPECT_NE(std::string::npos, out.find("[Sent]")) << out;

    block.txnType = 1; // other kinds print their line at the start
    block.retries = 0;
    EXPECT_EQ(RC_MIGR_CB_CONTINUE, call(64));
    EXPECT_NE(std::string::npos, out.find("/srv/hsmvol1/dir/file")) << out;
    // The same code 69 ends the line according to txnRc: "[Sent]" above with 0, "[Changed]" here
    // with 153.
    block.txnRc = 153;
    EXPECT_EQ(RC_MIGR_CB_CONTINUE, call(69));
    EXPECT_NE(std::string::npos, out.find("[Changed]")) << out;
}

TEST_F(MigrCallback, StatisticsCountTheSendAndCapTheIndicator) {
    _TimerMsg msg{};
    msg.timerKind = 16;
    // Against a totalSize of 1000 this would be 200000 percent.
    msg.timerBytes = 2000000; // more than the object: the indicator stops at 99
    msg.timerMicroseconds = 1.5;
    msg.timerObjectFlag = 1;
    record.totalSize = 1000;
    dsStartTimer(record.progressTimer, 1);
    sleep(2); // the indicator shows once the timer has popped
    EXPECT_EQ(RC_MIGR_CB_CONTINUE, call(67, &msg));
    EXPECT_EQ(2000000u, hsmStatGet64(HSM_STAT_BYTES_TRANSFERRED));
    EXPECT_DOUBLE_EQ(1.5, hsmStatGetSendTime());
    EXPECT_NE(std::string::npos, out.find("<99%> [-  ]")) << out;

    // Redirected output: counted, never an indicator.
    record.stdoutRedirected = 1;
    // The timer is started again and left to pop, so that a missing indicator can only come from
    // the redirection.
    dsStartTimer(record.progressTimer, 1);
    sleep(2);
    EXPECT_EQ(RC_MIGR_CB_CONTINUE, call(67, &msg));
    // The statistics were not cleared, so the same message counted twice gives 2 * 2000000.
    EXPECT_EQ(4000000u, hsmStatGet64(HSM_STAT_BYTES_TRANSFERRED));
    EXPECT_EQ(std::string::npos, out.find('%')) << out;
}

TEST_F(MigrCallback, OtherCodesAnswerWithoutEndingTheRun) {
    struct Case {
        int code, answer;
        const char *shown;
    } cases[] = {
        {71, RC_MIGR_CB_CONTINUE, ""},
        {72, RC_MIGR_CB_CONTINUE, "\n"},
        {81, RC_MIGR_CB_CONTINUE, ""},
        {99, MIGR_CB_UNKNOWN_CODE, ""},
        {5, MIGR_CB_UNKNOWN_CODE, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.code);
        EXPECT_EQ(c.answer, call(c.code));
        EXPECT_NE(std::string::npos, out.find(c.shown)) << out;
    }
    // Checked once after the loop: none of the codes above, known or unknown, may have moved a
    // counter.
    for (uint32_t word : hsmStatVar.counter)
        EXPECT_EQ(0u, word);
    EXPECT_EQ(RC_MIGR_CB_CONTINUE, MigrNotifyFunc(64, &block, nullptr)); // no record

    // A media wait with a reason only tells the user; no prompt is shown.
    block.txnRc = 1;
    // Nobody could answer a prompt here. The mountAnswer checked below must still hold the value
    // set at initialisation.
    EXPECT_EQ(RC_MIGR_CB_CONTINUE, call(70));
    EXPECT_NE(std::string::npos, out.find("Waiting for a storage volume")) << out;
    EXPECT_EQ(RC_MIGR_CB_CONTINUE, record.mountAnswer);
}

} // namespace
