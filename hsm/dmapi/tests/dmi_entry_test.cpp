// The request entries in the DMAPI layer's in-process mode: errno after a
// request, the messages of the recall entries on standard error, the
// obsolete entry; the master registration.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <string>
#include <unistd.h>

#include "foundation/memory_pools.h"
#include "hsm/common/program_identity.h"
#include "hsm/dmapi/dmi_entry.h"
#include "hsm/dmapi/dmi_recall.h"
#include "hsm/dmapi/dmi_recovery.h"
#include "hsm/dmapi/xdsm_handle.h"
#include "hsm/dmapi/xdsmapi.h"
#include "options/global_options.h"
#include "options/option_object.h"
#include "options/option_table.h"
#include "testing/captured_output.h"
#include "testing/dmapi_hooks/dmemu.h"
#include "testing/kernel_rerun.h"
#include "testing/test_catalogue.h"

namespace {

// Runs the request entries against a small resident file in a temporary directory that DMAPI
// manages in-process. SetUp builds the directory, session, options and message catalogue in that
// order, and request() then makes a record whose token and handle the recall tests pass to an
// entry. Those tests check three results together: the return code with errno, the message text,
// and whether the event was answered. The remaining tests cover the message encoding, the space
// filler and the master registration, which runs in a child process. The facade and optionsP
// outlive a single test, so TearDown puts both back.
class DmiEntry : public ::testing::Test {
protected:
    void SetUp() override {
        if (geteuid() != 0)
            GTEST_SKIP() << "needs root: DMAPI handles are opened with open_by_handle_at";
        dmemu_set_mode(DMEMU_INPROCESS);
        // mkdtemp writes the chosen name over the XXXXXX, so these must be writable arrays and not
        // pointers to literals.
        char d[] = "/tmp/dmientry_XXXXXX", st[] = "/tmp/dmientryst_XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(d));
        ASSERT_NE(nullptr, mkdtemp(st));
        dir = d;
        store = st;
        dm_fsid_t fsid = 0;
        ASSERT_EQ(0, dmemu_enable_fs(dir.c_str(), store.c_str(), 0, 0, &fsid)) << strerror(errno);
        ASSERT_EQ(0, dmemu_reset());
        path = dir + "/f";
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0640);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(5, write(fd, "hello", 5));
        close(fd);
        facade = XDSMAPI::getXDSMAPI();
        ASSERT_EQ(1, facade->initService());
        facade->setSID(0);
        // The static keeps its value from one test to the next in this process: the first test
        // starts its session ids at 0x7F800100, the second at 0x7F800200, so the ranges differ.
        static dm_sessid_t nextId = 0x7F800000;
        ASSERT_EQ(0, dmemu_set_next_sid(nextId += 0x100));
        sid = facade->createSession(0, "entry test", 0);
        ASSERT_NE(0u, sid);
        savedOptions = optionsP;
        mpPoolInit();
        opts.reset(new clientOptions(ctCLSpaceMGT, optionTable, 999, optSharedOptionTable));
        // The global only borrows the object that opts owns; TearDown must restore the old pointer
        // before the fixture is destroyed.
        optionsP = opts.get();
        hsmSetWhoAmI("vudtest");
        // A fatal failure inside a helper returns from the helper alone; this wrapper makes it end
        // SetUp too.
        ASSERT_NO_FATAL_FAILURE(vudtest::openProductCatalogue());
    }
    void TearDown() override {
        // GoogleTest calls TearDown after a skipped SetUp as well. An empty dir means nothing was
        // set up and facade is still null.
        if (dir.empty())
            return;
        optionsP = savedOptions;
        facade->setSID(0);
        dmemu_clear_failures();
        dmemu_reset();
        std::string cmd = "rm -rf '" + dir + "' '" + store + "'";
        EXPECT_EQ(0, system(cmd.c_str()));
    }
    // A READ-like request on the file with a token of its own.
    std::unique_ptr<mkMigFile> request(uint32_t mode) {
        // The braces zero the record, so fields not set below start at 0. The caller has to
        // release the handle, because deleting the record does not.
        std::unique_ptr<mkMigFile> rec(new mkMigFile{});
        snprintf(rec->path, sizeof rec->path, "%s", path.c_str());
        rec->sid = sid;
        EXPECT_EQ(1, facade->createUserEvent(sid, 0, nullptr, &rec->token));
        EXPECT_EQ(1, handleSetWithPath(&rec->handle, path.c_str()));
        rec->eventType = 17;
        rec->recallMode = mode;
        return rec;
    }
    // This probe has a side effect: if the token is still outstanding, the call itself continues
    // the event and returns false. Ask once per token, after the entry has run.
    bool answered(const dm_token_t &token) {
        // A token already answered cannot be answered again.
        return !facade->respondEvent(sid, token, DM_RESP_CONTINUE, 0);
    }

    std::string dir, store, path;
    XDSMAPI *facade = nullptr;
    dm_sessid_t sid = 0;
    clientOptions *savedOptions = nullptr;
    std::unique_ptr<clientOptions> opts;
};

TEST_F(DmiEntry, RequestRecallReportsOnStandardErrorUnlessAnsweredHere) {
    // A resident file needs no recall: the event is continued here, EAGAIN,
    // and nothing goes to standard error.
    std::unique_ptr<mkMigFile> rec = request(DMI_RECALL_NORMAL);
    int rc = 0;
    std::string out = vudtest::messagesOf([&] { rc = dmiEntryRequestRecall(rec.get(), nullptr, 0); });
    EXPECT_EQ(-1, rc);
    EXPECT_EQ(EAGAIN, errno);
    EXPECT_EQ("", out);
    EXPECT_TRUE(answered(rec->token));
    // Must come before rec is reassigned, which deletes the record holding the only pointer to
    // this handle.
    handleFree(&rec->handle);

    // A mode no recall accepts: aborted, EINVAL, message 9550.
    rec = request(DMI_RECALL_NONE);
    out = vudtest::messagesOf([&] { rc = dmiEntryRequestRecall(rec.get(), nullptr, 0); });
    EXPECT_EQ(-1, rc);
    EXPECT_EQ(EINVAL, errno);
    EXPECT_NE(std::string::npos, out.find("9550")) << out;
    EXPECT_TRUE(answered(rec->token));
    handleFree(&rec->handle);
}

TEST_F(DmiEntry, FinishRecallFailureIsReportedAndTheEventAnswered) {
    // A file that is not in recall: the completion refuses it (EACCES), the
    // event is aborted, message 9548.
    std::unique_ptr<mkMigFile> rec = request(DMI_RECALL_NORMAL);
    rec->resStat = 3;
    int rc = 0;
    std::string out = vudtest::messagesOf([&] { rc = dmiEntryFinishRecall(sid, rec.get()); });
    EXPECT_EQ(-1, rc);
    EXPECT_EQ(EACCES, errno);
    EXPECT_NE(std::string::npos, out.find("9548")) << out;
    EXPECT_TRUE(answered(rec->token));
    // The entry has already released the handle, so this test has no handleFree of its own.
    EXPECT_EQ(nullptr, rec->handle.hanp) << "the handles are freed";
}

TEST_F(DmiEntry, ObsoleteEntryAlwaysFails) {
    // Cleared so that the EINVAL below can only come from this call.
    errno = 0;
    EXPECT_EQ(-1, dmiEntryPFSAttr(sid, nullptr));
    EXPECT_EQ(EINVAL, errno);
}

TEST_F(DmiEntry, RecallMessageRoundTripAndSpaceFiller) {
    xdsm_handle_t h{};
    ASSERT_EQ(1, handleSetWithPath(&h, path.c_str()));
    dm_token_t token{};
    ASSERT_EQ(1, facade->createUserEvent(sid, 0, nullptr, &token));
    dmiMsg msg;
    // With every byte preset to 0xEE, the zero word checked at 32 must have been written by the
    // encoder.
    memset(msg.bytes, 0xEE, sizeof msg.bytes);
    // Needs five bytes: the lowest, 0x9A, lands at 0 and the highest, 0x12, at 4, so an id cut to
    // 32 bits would be caught.
    const uint64_t bigSid = 0x123456789AULL;
    ASSERT_EQ(0, dmiDMIToMsg(bigSid, h, token, 17, 4096, 1 << 20, 65536, DMI_RECALL_PARTIAL, 3,
                             &msg));
    // Fixed places, little-endian; the word at 32 is zero.
    EXPECT_EQ(0x9A, msg.bytes[0]);
    EXPECT_EQ(0x12, msg.bytes[4]);
    EXPECT_EQ(17, msg.bytes[8]);
    EXPECT_EQ(h.hlen, msg.bytes[28]);
    // The OR is zero only when all four bytes are.
    EXPECT_EQ(0, msg.bytes[32] | msg.bytes[33] | msg.bytes[34] | msg.bytes[35]);
    EXPECT_EQ(0, memcmp(msg.bytes + 36, h.hanp, h.hlen));
    EXPECT_EQ(DMI_RECALL_PARTIAL, msg.bytes[92]);
    std::unique_ptr<mkMigFile> rec(new mkMigFile{});
    ASSERT_EQ(0, dmiMsgToDMI(msg, rec.get()));
    EXPECT_EQ(bigSid, rec->sid);
    EXPECT_EQ(0, memcmp(&token, &rec->token, sizeof token));
    EXPECT_EQ(17u, rec->eventType);
    EXPECT_EQ(4096, rec->context.stubSize);
    EXPECT_EQ(1u << 20, rec->offset);
    EXPECT_EQ(65536u, rec->length);
    EXPECT_EQ(DMI_RECALL_PARTIAL, rec->recallMode);
    EXPECT_EQ(3, rec->context.streamBaseMB);
    ASSERT_EQ(h.hlen, rec->handle.hlen);
    EXPECT_EQ(0, memcmp(h.hanp, rec->handle.hanp, h.hlen));
    // The decoded handle is released separately from h, and before rec is used for another decode.
    handleFree(&rec->handle);
    // A message without a handle gives none.
    xdsm_handle_t none{};
    // Encoding an empty handle succeeds; it is the decoder that refuses the message.
    ASSERT_EQ(0, dmiDMIToMsg(bigSid, none, token, 17, 0, 0, 0, 1, 0, &msg));
    EXPECT_EQ(-1, dmiMsgToDMI(msg, rec.get()));
    handleFree(&h);

    // The space filler leaves nothing behind in the hidden directory.
    ASSERT_EQ(0, mkdir((dir + "/.Tarnwell").c_str(), 0755));
    // 4097 is one byte past 4096, so the size is not a whole number of 4 KiB blocks. A size of 0
    // also succeeds.
    EXPECT_EQ(0, dmiGenerateENOSPC(dir.c_str(), 4097));
    EXPECT_EQ(0, dmiGenerateENOSPC(dir.c_str(), 0));
    EXPECT_EQ(0, system(("test -z \"$(ls -A '" + dir + "/.Tarnwell')\"").c_str()));
    EXPECT_EQ(-1, dmiGenerateENOSPC((dir + "/absent").c_str(), 10));
}

TEST(DmiMasterPid, FirstRegistrationStays) {
    // The registration is process-wide: it is tried in a child of its own.
    vudtest::KernelChild child;
    // The child's exit code names the step that failed, 1 to 4; 0 means all passed.
    child.startFn([] {
        // Argument 2 asks for the registered pid and gives -1 while there is none; argument 1
        // registers the caller.
        if (dmiMasterPid(2) != -1)
            return 1;
        if (dmiMasterPid(1) != getpid())
            return 2;
        // A second registration is refused even from the process that holds it, and the query
        // after it still gives the first pid.
        if (dmiMasterPid(1) != -1)
            return 3;
        if (dmiMasterPid(2) != getpid())
            return 4;
        return 0;
    });
    ASSERT_TRUE(child.waitMs(10000));
    EXPECT_EQ(0, child.code());
}

} // namespace
