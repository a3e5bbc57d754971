// The recall data writer in the DMAPI layer's in-process mode: passing over
// the resident stub and holes, the busy right, the stream sequence with its
// syncs and region steps, the closing pseudo block, opening by path, the
// gathered writes and the sync behind the writes.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "foundation/memory_pools.h"
#include "hsm/common/program_identity.h"
#include "hsm/dmapi/dmi_answer.h"
#include "hsm/dmapi/dmi_file.h"
#include "hsm/dmapi/mig_file.h"
#include "hsm/dmapi/xdsm_handle.h"
#include "hsm/dmapi/xdsmapi.h"
#include "options/global_options.h"
#include "options/option_object.h"
#include "options/option_table.h"
#include "testing/dmapi_hooks/dmemu.h"

namespace {

constexpr unsigned kMiB = 1048576;

void noSleep(unsigned) {}

class RecallWriter : public ::testing::Test {
protected:
    void SetUp() override {
        if (geteuid() != 0)
            GTEST_SKIP() << "needs root: DMAPI handles are opened with open_by_handle_at";
        dmemu_set_mode(DMEMU_INPROCESS);
        char d[] = "/tmp/recwr_XXXXXX", st[] = "/tmp/recwrst_XXXXXX";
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
        ASSERT_EQ(0, ftruncate(fd, 16 * kMiB));
        close(fd);
        facade = XDSMAPI::getXDSMAPI();
        ASSERT_EQ(1, facade->initService());
        facade->setSID(0);
        static dm_sessid_t nextId = 0x7F400000;
        ASSERT_EQ(0, dmemu_set_next_sid(nextId += 0x100));
        sid = facade->createSession(0, "writer test", 0);
        ASSERT_NE(0u, sid);
        ASSERT_EQ(1, handleSetWithPath(&handle, path.c_str()));
        ASSERT_EQ(1, facade->createUserEvent(sid, 0, nullptr, &token));
        savedOptions = optionsP;
        mpPoolInit();
        opts.reset(new clientOptions(ctCLSpaceMGT, optionTable, 999, optSharedOptionTable));
        optionsP = opts.get();
        hsmSetWhoAmI("vudtest");
        dmiSetRightSleep(noSleep);
    }
    void TearDown() override {
        if (dir.empty())
            return;
        dmiSetRightSleep(nullptr);
        optionsP = savedOptions;
        handleFree(&handle);
        facade->setSID(0);
        dmemu_clear_failures();
        dmemu_reset();
        std::string cmd = "rm -rf '" + dir + "' '" + store + "'";
        EXPECT_EQ(0, system(cmd.c_str()));
    }
    dmiRecallContext_t context(uint32_t mode, int64_t stubSize = 0, uint32_t type = 17) {
        dmiRecallContext_t c{};
        c.hanp = handle.hanp;
        c.hlen = handle.hlen;
        c.token = token;
        c.mode = mode;
        c.stubSize = stubSize;
        c.type = type;
        return c;
    }
    // The regions as (offset, size, flags) triples.
    std::vector<dm_region_t> regions() {
        std::vector<dm_region_t> r(8);
        unsigned n = 0;
        EXPECT_EQ(1, facade->getRegion(sid, handle, DM_NO_TOKEN, (unsigned)r.size(), r.data(), &n));
        r.resize(n);
        return r;
    }
    // The region boundary of a streaming recall: the offset of the region
    // that raises read events, -1 without one.
    long long boundary() {
        for (const dm_region_t &g : regions())
            if (g.rg_flags & DM_REGION_READ)
                return (long long)g.rg_offset;
        return -1;
    }
    std::string fileBytes(size_t off, size_t len) {
        std::string s(len, '\0');
        int fd = open(path.c_str(), O_RDONLY);
        EXPECT_EQ((ssize_t)len, pread(fd, &s[0], len, (off_t)off));
        close(fd);
        return s;
    }

    std::string dir, store, path;
    XDSMAPI *facade = nullptr;
    dm_sessid_t sid = 0;
    dm_token_t token{};
    xdsm_handle_t handle{};
    clientOptions *savedOptions = nullptr;
    std::unique_ptr<clientOptions> opts;
};

TEST_F(RecallWriter, StubAndHolesArePassedOverWithoutDmapiCalls) {
    std::string block(4096, 'a');
    struct Case {
        uint32_t mode, type;
        int hole;
        bool written;
    } cases[] = {
        {DMI_RECALL_NORMAL, 17, 0, false},  // inside the resident stub
        {DMI_RECALL_PARTIAL, 17, 0, true},  // a partial recall writes it
        {DMI_RECALL_NORMAL, 18, 0, true},   // so does a WRITE event's recall
        {DMI_RECALL_PARTIAL, 17, 1, false}, // a hole never
    };
    for (const Case &c : cases) {
        dmiRecallContext_t ctx = context(c.mode, 8192, c.type);
        dmiFile_t *f = nullptr;
        ASSERT_EQ(0, dmiFileOpen(sid, nullptr, DMI_MODE_WRITE, 0, &ctx, &f));
        dmemu_clear_calls();
        EXPECT_EQ(4096, dmiFileWrite(f, block.data(), 4096, c.hole)) << c.mode << c.type;
        EXPECT_EQ(4096u, f->offset);
        EXPECT_EQ(c.written ? 1u : 0u, dmemu_calls("write_invis")) << c.mode << c.type;
        EXPECT_EQ(c.written ? 1u : 0u, dmemu_calls("request_right") > 0 ? 1u : 0u);
        EXPECT_EQ(0, dmiFileClose(f));
        EXPECT_EQ(c.written ? block : std::string(4096, '\0'), fileBytes(0, 4096));
        if (c.written) {
            // Synced once at close, not per write.
            EXPECT_EQ(1u, dmemu_calls("sync_by_handle"));
        }
        std::string zero(4096, '\0');
        int fd = open(path.c_str(), O_WRONLY);
        ASSERT_EQ(4096, pwrite(fd, zero.data(), 4096, 0));
        close(fd);
    }
}

TEST_F(RecallWriter, BusyRightWritesNothingAndKeepsTheOffset) {
    dm_token_t holder{};
    ASSERT_EQ(1, facade->createUserEvent(sid, 0, nullptr, &holder));
    ASSERT_EQ(0, dmemu_set_rrwait_ms(1));
    ASSERT_EQ(0, dmiRequestRight(sid, handle, holder, DM_RIGHT_EXCL, 1, "test"));
    dmiRecallContext_t ctx = context(DMI_RECALL_NORMAL);
    dmiFile_t *f = nullptr;
    ASSERT_EQ(0, dmiFileOpen(sid, nullptr, DMI_MODE_WRITE, 0, &ctx, &f));
    std::string block(4096, 'b');
    dmemu_clear_calls();
    EXPECT_EQ(0, dmiFileWrite(f, block.data(), 4096, 0));
    EXPECT_EQ(0u, f->offset);
    EXPECT_EQ(0u, dmemu_calls("write_invis"));
    ASSERT_EQ(0, dmiRequestRight(sid, handle, holder, DM_RIGHT_NULL, 1, "test"));
    EXPECT_EQ(4096, dmiFileWrite(f, block.data(), 4096, 0));
    EXPECT_EQ(4096u, f->offset);
    EXPECT_EQ(0, dmiFileClose(f));
    EXPECT_EQ(block, fileBytes(0, 4096));

    // Another failure to take the right is an error with its errno.
    ASSERT_EQ(0, dmiFileOpen(sid, nullptr, DMI_MODE_WRITE, 0, &ctx, &f));
    ASSERT_EQ(0, dmemu_fail("request_right", EIO, 1, 0, 0));
    errno = 0;
    EXPECT_EQ(-1, dmiFileWrite(f, block.data(), 4096, 0));
    EXPECT_EQ(EIO, errno);
    EXPECT_EQ(0u, f->offset);
    dmemu_clear_failures();
    // A failed write leaves the offset for the caller to repeat.
    ASSERT_EQ(0, dmemu_fail("write_invis", ENOSPC, 1, 0, 0));
    EXPECT_EQ(-1, dmiFileWrite(f, block.data(), 4096, 0));
    EXPECT_EQ(ENOSPC, errno);
    EXPECT_EQ(0u, f->offset);
    EXPECT_EQ(0, dmiFileClose(f));
}

// The right a recall's writes need is taken once and kept to the close;
// a streaming or partial recall, whose waiting readers take it between
// writes, and a failed write give it back at once.
TEST_F(RecallWriter, RightIsKeptFromTheFirstWriteToTheClose) {
    std::string block(4096, 'c');
    dm_right_t right = DM_RIGHT_NULL;
    dmiRecallContext_t ctx = context(DMI_RECALL_NORMAL);
    dmiFile_t *f = nullptr;
    ASSERT_EQ(0, dmiFileOpen(sid, nullptr, DMI_MODE_WRITE, 0, &ctx, &f));
    dmemu_clear_calls();
    for (int i = 0; i < 8; i++)
        ASSERT_EQ(4096, dmiFileWrite(f, block.data(), 4096, 0)) << i;
    EXPECT_EQ(1u, dmemu_calls("request_right"));
    EXPECT_EQ(0u, dmemu_calls("release_right"));
    ASSERT_EQ(1, facade->queryRight(sid, handle, token, &right));
    EXPECT_EQ(DM_RIGHT_EXCL, right);
    EXPECT_EQ(0, dmiFileClose(f));
    ASSERT_EQ(1, facade->queryRight(sid, handle, token, &right));
    EXPECT_EQ(DM_RIGHT_NULL, right);
    EXPECT_EQ(std::string(8 * 4096, 'c'), fileBytes(0, 8 * 4096));

    // A failed write gives the right back; the next one takes it again.
    ASSERT_EQ(0, dmiFileOpen(sid, nullptr, DMI_MODE_WRITE, 0, &ctx, &f));
    ASSERT_EQ(4096, dmiFileWrite(f, block.data(), 4096, 0));
    ASSERT_EQ(0, dmemu_fail("write_invis", ENOSPC, 1, 0, 0));
    EXPECT_EQ(-1, dmiFileWrite(f, block.data(), 4096, 0));
    ASSERT_EQ(1, facade->queryRight(sid, handle, token, &right));
    EXPECT_EQ(DM_RIGHT_NULL, right);
    dmemu_clear_failures();
    dmemu_clear_calls();
    EXPECT_EQ(4096, dmiFileWrite(f, block.data(), 4096, 0));
    EXPECT_EQ(1u, dmemu_calls("request_right"));
    EXPECT_EQ(0, dmiFileClose(f));
    ASSERT_EQ(1, facade->queryRight(sid, handle, token, &right));
    EXPECT_EQ(DM_RIGHT_NULL, right);

    // Streaming and partial recalls: the right goes back after every write.
    for (uint32_t mode : {DMI_RECALL_STREAM, DMI_RECALL_PARTIAL}) {
        ctx = context(mode);
        ASSERT_EQ(0, dmiFileOpen(sid, nullptr, DMI_MODE_WRITE, 0, &ctx, &f));
        dmemu_clear_calls();
        for (int i = 0; i < 3; i++) {
            ASSERT_EQ(4096, dmiFileWrite(f, block.data(), 4096, 0)) << mode << " " << i;
            ASSERT_EQ(1, facade->queryRight(sid, handle, token, &right));
            EXPECT_EQ(DM_RIGHT_NULL, right) << mode << " " << i;
        }
        EXPECT_EQ(3u, dmemu_calls("request_right")) << mode;
        EXPECT_EQ(0, dmiFileClose(f));
    }
}

TEST_F(RecallWriter, StreamSequenceSyncsAndMovesTheBoundaryEveryFourMegabytes) {
    opts->streamseq = 4;
    dmiRecallContext_t ctx = context(DMI_RECALL_STREAM);
    dmiFile_t *f = nullptr;
    ASSERT_EQ(0, dmiFileOpen(sid, nullptr, DMI_MODE_WRITE, 0, &ctx, &f));
    std::vector<char> block(kMiB);
    dmemu_clear_calls();
    long long lastBoundary = -1;
    for (unsigned mb = 1; mb <= 10; mb++) {
        memset(block.data(), 'A' + (int)mb, kMiB);
        unsigned syncsBefore = dmemu_calls("sync_by_handle");
        ASSERT_EQ((long)kMiB, dmiFileWrite(f, block.data(), kMiB, 0)) << mb;
        bool step = mb % 4 == 0;
        EXPECT_EQ(step ? 1u : 0u, dmemu_calls("sync_by_handle") - syncsBefore) << mb;
        if (step)
            lastBoundary = (long long)mb * kMiB;
        EXPECT_EQ(lastBoundary, boundary()) << mb;
    }
    // The sync of the 4 MiB step came before that block was written.
    EXPECT_EQ(2u, dmemu_calls("sync_by_handle"));
    std::vector<dm_region_t> r = regions();
    ASSERT_EQ(2u, r.size());
    EXPECT_EQ(0, r[0].rg_offset);
    EXPECT_EQ(8ull * kMiB, r[0].rg_size);
    EXPECT_EQ(unsigned(DM_REGION_WRITE | DM_REGION_TRUNCATE), r[0].rg_flags);
    EXPECT_EQ(unsigned(DM_REGION_READ | DM_REGION_WRITE | DM_REGION_TRUNCATE), r[1].rg_flags);
    EXPECT_EQ(0u, r[1].rg_size);

    // Half a megabyte more, then the close: its pseudo block syncs and sets
    // the boundary to the last whole megabyte written.
    ASSERT_EQ((long)kMiB / 2, dmiFileWrite(f, block.data(), kMiB / 2, 0));
    EXPECT_EQ(8ll * kMiB, boundary());
    unsigned syncsBefore = dmemu_calls("sync_by_handle");
    EXPECT_EQ(0, dmiFileClose(f));
    EXPECT_LE(1u, dmemu_calls("sync_by_handle") - syncsBefore);
    EXPECT_EQ(10ll * kMiB, boundary());
    EXPECT_EQ(std::string(kMiB / 2, 'A' + 10), fileBytes(10 * kMiB, kMiB / 2));
}

TEST_F(RecallWriter, StreamWithoutSequenceWritesSyncBeyondTheBase) {
    opts->streamseq = 0;
    dmiRecallContext_t ctx = context(DMI_RECALL_STREAM);
    ctx.streamBaseMB = 2;
    dmiFile_t *f = nullptr;
    ASSERT_EQ(0, dmiFileOpen(sid, nullptr, DMI_MODE_WRITE, 0, &ctx, &f));
    std::vector<char> block(kMiB, 'z');
    for (unsigned mb = 1; mb <= 5; mb++) {
        ASSERT_EQ((long)kMiB, dmiFileWrite(f, block.data(), kMiB, 0));
        // The boundary follows every whole megabyte beyond the base.
        EXPECT_EQ(mb > 2 ? (long long)mb * kMiB : -1, boundary()) << mb;
        EXPECT_NE(std::string::npos,
                  dmemu_last_args("write_invis").find(mb > 3 ? "flags=1" : "flags=0"))
            << mb << " " << dmemu_last_args("write_invis");
    }
    EXPECT_EQ(0, dmiFileClose(f));
}

// A gathering recall writes the server's small pieces in blocks: the bytes
// land where they belong around holes and skipped stub bytes, and the
// readers of a streaming or partial recall still get each piece at once.
TEST_F(RecallWriter, GatheredWritesGoOutInBlocksWhereTheyBelong) {
    const unsigned piece = 32764; // a Data verb's payload
    struct Case {
        uint32_t mode;
        int64_t stubSize;
        unsigned pieces; // then a hole of one piece and one piece more
        unsigned callsBeforeClose;
    } cases[] = {
        {DMI_RECALL_NORMAL, 0, 40, 2},       // one full block, then the hole's flush
        {DMI_RECALL_NORMAL, 4096, 3, 1},     // the stub's bytes passed over, then gathered
        {DMI_RECALL_STREAM, 0, 3, 4},        // every piece written at once
        {DMI_RECALL_PARTIAL, 0, 3, 4},
    };
    for (const Case &c : cases) {
        dmiRecallContext_t ctx = context(c.mode, c.stubSize);
        ctx.gather = 1;
        dmiFile_t *f = nullptr;
        ASSERT_EQ(0, dmiFileOpen(sid, nullptr, DMI_MODE_WRITE, 0, &ctx, &f));
        dmemu_clear_calls();
        std::string want;
        for (unsigned i = 0; i < c.pieces; i++) {
            std::string bytes(piece, char('a' + i % 23));
            ASSERT_EQ((long)piece, dmiFileWrite(f, bytes.data(), piece, 0)) << c.mode << " " << i;
            want += bytes;
        }
        ASSERT_EQ((long)piece, dmiFileWrite(f, nullptr, piece, 1));
        want += std::string(piece, '\0');
        std::string last(piece, 'Z');
        ASSERT_EQ((long)piece, dmiFileWrite(f, last.data(), piece, 0));
        want += last;
        EXPECT_EQ(want.size(), f->offset) << c.mode;
        EXPECT_EQ(c.callsBeforeClose, dmemu_calls("write_invis")) << c.mode;
        EXPECT_EQ(0, dmiFileClose(f)) << c.mode;
        std::string got = fileBytes(0, want.size());
        if (c.stubSize > 0)
            got.replace(0, (size_t)c.stubSize, want, 0, (size_t)c.stubSize);
        EXPECT_TRUE(got == want) << c.mode;
        std::string zero(want.size(), '\0');
        int fd = open(path.c_str(), O_WRONLY);
        ASSERT_EQ((ssize_t)zero.size(), pwrite(fd, zero.data(), zero.size(), 0));
        close(fd);
    }
}

// A gathered block that cannot be written fails a call before the close
// reports success: a full block, which the writer thread writes while the
// next is gathered, fails the next call that hands one over, writes one out
// before a hole or closes (the offset back at the failed block's start, the
// bytes gathered behind it dropped, the right given back); the block
// written at the close fails the close.
TEST_F(RecallWriter, GatheredBlockThatCannotBeWrittenFailsItsWriteOrTheClose) {
    dmiRecallContext_t ctx = context(DMI_RECALL_NORMAL);
    ctx.gather = 1;
    std::vector<char> block(kMiB + 100, 'g');
    dm_right_t right = DM_RIGHT_NULL;
    dmiFile_t *f = nullptr;
    enum Finder { NextBlock, Hole, Close };
    for (Finder finder : {NextBlock, Hole, Close}) {
        ASSERT_EQ(0, dmiFileOpen(sid, nullptr, DMI_MODE_WRITE, 0, &ctx, &f));
        ASSERT_EQ(4096, dmiFileWrite(f, block.data(), 4096, 0));
        ASSERT_EQ(0, dmemu_fail("write_invis", ENOSPC, 1, 0, 0));
        // The first block is full: it goes to the writer, whose failure
        // comes back with a later call.
        EXPECT_EQ((long)kMiB, dmiFileWrite(f, block.data(), kMiB, 0)) << finder;
        errno = 0;
        if (finder == NextBlock) {
            EXPECT_EQ(-1, dmiFileWrite(f, block.data(), kMiB, 0));
        } else if (finder == Hole) {
            EXPECT_EQ(4096, dmiFileWrite(f, nullptr, 4096, 1));
            EXPECT_EQ(-1, dmiFileWrite(f, block.data(), 100, 0));
        }
        if (finder != Close) {
            EXPECT_EQ(ENOSPC, errno) << finder;
            EXPECT_EQ(0u, f->offset) << finder;
            ASSERT_EQ(1, facade->queryRight(sid, handle, token, &right));
            EXPECT_EQ(DM_RIGHT_NULL, right) << finder;
            EXPECT_EQ(0, dmiFileClose(f)) << finder;
        } else {
            EXPECT_EQ(-1, dmiFileClose(f));
            EXPECT_EQ(ENOSPC, errno);
            ASSERT_EQ(1, facade->queryRight(sid, handle, token, &right));
            EXPECT_EQ(DM_RIGHT_NULL, right);
        }
        dmemu_clear_failures();
    }

    ASSERT_EQ(0, dmiFileOpen(sid, nullptr, DMI_MODE_WRITE, 0, &ctx, &f));
    ASSERT_EQ(4096, dmiFileWrite(f, block.data(), 4096, 0));
    ASSERT_EQ(0, dmemu_fail("write_invis", EIO, 1, 0, 0));
    errno = 0;
    EXPECT_EQ(-1, dmiFileClose(f));
    EXPECT_EQ(EIO, errno);
    ASSERT_EQ(1, facade->queryRight(sid, handle, token, &right));
    EXPECT_EQ(DM_RIGHT_NULL, right);
}

// A recall synced at its close has its writes synced behind it while it
// writes; a sync behind the writes that failed fails the close, whose own
// sync would no longer see the lost writeback.
TEST_F(RecallWriter, WritesAreSyncedBehindTheRecallAndAFailedSyncFailsTheClose) {
    const unsigned mb = unsigned(2 * DMI_WRITEBACK_STEP / kMiB + 4);
    std::vector<char> block(kMiB);
    for (bool failFirst : {false, true}) {
        dmiRecallContext_t ctx = context(DMI_RECALL_NORMAL);
        ctx.gather = failFirst ? 1 : 0;
        dmiFile_t *f = nullptr;
        ASSERT_EQ(0, dmiFileOpen(sid, nullptr, DMI_MODE_WRITE, 0, &ctx, &f));
        dmemu_clear_calls();
        if (failFirst) {
            ASSERT_EQ(0, dmemu_fail("sync_by_handle", EIO, 1, 0, 0));
        }
        for (unsigned i = 0; i < mb; i++) {
            memset(block.data(), 'k' + (int)(i % 7), kMiB);
            ASSERT_EQ((long)kMiB, dmiFileWrite(f, block.data(), kMiB, 0)) << i;
        }
        // The sync behind the writes comes before the close.
        for (int i = 0; i < 1000 && dmemu_calls("sync_by_handle") == 0; i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_LE(1u, dmemu_calls("sync_by_handle")) << failFirst;
        errno = 0;
        EXPECT_EQ(failFirst ? -1 : 0, dmiFileClose(f)) << failFirst;
        if (failFirst) {
            EXPECT_EQ(EIO, errno);
        }
        dmemu_clear_failures();
        for (unsigned i = 0; i < mb; i += 7)
            EXPECT_EQ(std::string(kMiB, char('k' + (int)(i % 7))), fileBytes(i * kMiB, kMiB)) << i;
    }
}

// The region boundary of a streaming recall passes only data that a sync
// has put on disk: with the syncs failing it stays where it was, and it
// moves on at the next step whose data is synced.  The writes are the
// server's pieces, which end inside the megabyte of each step.
TEST_F(RecallWriter, StreamBoundaryNeverPassesDataNotSynced) {
    const unsigned piece = 32764;
    std::vector<char> data(piece, 's');
    const long long M = kMiB;
    struct Case {
        unsigned seq, base;
        int failedSyncs; // -1: all of them
        long long at3, at5; // the boundary once 3 and 5 MiB are written
        int closeRc;
        long long closed;   // and after the close
    } cases[] = {
        {1, 0, 0, 3 * M, 5 * M, 0, 5 * M},  // each step synced before it moves
        {1, 0, -1, -1, -1, -1, -1},         // no sync succeeds: no step, a failed close
        {2, 0, 1, -1, 4 * M, 0, 5 * M},     // the 2 MiB step's sync fails, the 4 MiB one's not
        {0, 2, -1, -1, 5 * M, 0, 5 * M},    // leaving the base needs a sync; the sync writes after it do
    };
    for (const Case &c : cases) {
        // No regions from the case before.
        dm_boolean_t exact = 0;
        dm_region_t none{};
        ASSERT_EQ(0, dmiRequestRight(sid, handle, token, DM_RIGHT_EXCL, 1, "test"));
        ASSERT_EQ(0, dm_set_region(sid, handle.hanp, handle.hlen, token, 0, &none, &exact))
            << strerror(errno);
        ASSERT_EQ(0, dmiRequestRight(sid, handle, token, DM_RIGHT_NULL, 1, "test"));
        opts->streamseq = c.seq;
        dmiRecallContext_t ctx = context(DMI_RECALL_STREAM);
        ctx.streamBaseMB = (int32_t)c.base;
        dmiFile_t *f = nullptr;
        ASSERT_EQ(0, dmiFileOpen(sid, nullptr, DMI_MODE_WRITE, 0, &ctx, &f));
        if (c.failedSyncs != 0) {
            ASSERT_EQ(0, dmemu_fail("sync_by_handle", EIO, c.failedSyncs, 0, 0));
        }
        long long at3 = -2;
        while (f->offset < 5 * kMiB) {
            ASSERT_EQ((long)piece, dmiFileWrite(f, data.data(), piece, 0));
            if (at3 == -2 && f->offset >= 3 * kMiB)
                at3 = boundary();
        }
        EXPECT_EQ(c.at3, at3) << c.seq << " " << c.failedSyncs;
        EXPECT_EQ(c.at5, boundary()) << c.seq << " " << c.failedSyncs;
        EXPECT_EQ(c.closeRc, dmiFileClose(f)) << c.seq << " " << c.failedSyncs;
        EXPECT_EQ(c.closed, boundary()) << c.seq << " " << c.failedSyncs;
        dmemu_clear_failures();
    }
}

TEST_F(RecallWriter, OpenByPathKeepsTheFullSessionIdAndNeedsAPathOrContext) {
    dmiFile_t *f = nullptr;
    uint64_t big = 0x1234567890ULL;
    // (A write open asks the layer nothing yet: the session need not exist.)
    ASSERT_EQ(0, dmiFileOpen(big, path.c_str(), DMI_MODE_WRITE, 0, nullptr, &f));
    EXPECT_EQ(big, f->sid);
    EXPECT_EQ(1, f->ownHandle);
    EXPECT_EQ(nullptr, f->readCache); // a root process reads without it
    EXPECT_EQ(0, dmiFileClose(f));
    errno = 0;
    EXPECT_EQ(-1, dmiFileOpen(sid, nullptr, DMI_MODE_WRITE, 0, nullptr, &f));
    EXPECT_EQ(EINVAL, errno);
    EXPECT_EQ(-1, dmiFileOpen(sid, (dir + "/absent").c_str(), DMI_MODE_READ, 0, nullptr, &f));
    EXPECT_EQ(ENOENT, errno);
    // A context whose handle is no handle is refused.
    char junk[16] = {1, 2, 3};
    dmiRecallContext_t bad{};
    bad.hanp = junk;
    bad.hlen = sizeof junk;
    EXPECT_EQ(102, dmiFileOpen(sid, nullptr, DMI_MODE_WRITE, 0, &bad, &f));

    // Reads go through the facade and advance by what they read.
    std::string data(5000, 'r');
    int fd = open(path.c_str(), O_WRONLY | O_TRUNC);
    ASSERT_EQ(5000, write(fd, data.data(), data.size()));
    close(fd);
    ASSERT_EQ(0, dmiFileOpen(sid, path.c_str(), DMI_MODE_READ, 0, nullptr, &f));
    std::vector<char> buf(4096);
    EXPECT_EQ(4096, dmiFileRead(f, buf.data(), 4096));
    EXPECT_EQ(904, dmiFileRead(f, buf.data(), 4096));
    EXPECT_EQ(0, dmiFileRead(f, buf.data(), 4096));
    EXPECT_EQ(5000u, f->offset);
    EXPECT_EQ(0, dmiFileClose(f));
}

} // namespace
