// A managed file's status and its recall-mode change in the DMAPI layer's
// in-process mode over a directory of its own (not a managed file system of
// the node: the full status reports such files as resident).
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "foundation/guarded_memory.h"
#include "foundation/memory_pools.h"
#include "hsm/common/program_identity.h"
#include "hsm/dmapi/dmi_file.h"
#include "hsm/dmapi/dmi_file_state.h"
#include "hsm/dmapi/dmi_regions.h"
#include "hsm/dmapi/mig_record.h"
#include "hsm/dmapi/xdsmapi.h"
#include "options/global_options.h"
#include "options/option_object.h"
#include "options/option_table.h"
#include "testing/dmapi_hooks/dmemu.h"

namespace {

class FileState : public ::testing::Test {
protected:
    void SetUp() override {
        if (geteuid() != 0)
            GTEST_SKIP() << "needs root: DMAPI handles are opened with open_by_handle_at";
        dmemu_set_mode(DMEMU_INPROCESS);
        char d[] = "/tmp/filestate_XXXXXX", st[] = "/tmp/filestatest_XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(d));
        ASSERT_NE(nullptr, mkdtemp(st));
        dir = d;
        store = st;
        dm_fsid_t fsid = 0;
        ASSERT_EQ(0, dmemu_enable_fs(dir.c_str(), store.c_str(), 0, 0, &fsid)) << strerror(errno);
        ASSERT_EQ(0, dmemu_reset());
        path = dir + "/f";
        std::ofstream(path, std::ios::binary) << std::string(10000, 'x');
        facade = XDSMAPI::getXDSMAPI();
        ASSERT_EQ(1, facade->initService());
        facade->setSID(0);
        static dm_sessid_t nextId = 0x7F000000;
        ASSERT_EQ(0, dmemu_set_next_sid(nextId += 0x100));
        sid = facade->createSession(0, "filestate test", 0);
        ASSERT_NE(0u, sid);
        ASSERT_EQ(1, handleSetWithPath(&handle, path.c_str()));
        savedOptions = optionsP;
        mpPoolInit();
        opts.reset(new clientOptions(ctCLSpaceMGT, optionTable, 999, optSharedOptionTable));
        optionsP = opts.get();
        hsmSetWhoAmI("vudtest");
        fd = open(path.c_str(), O_RDONLY);
        ASSERT_GE(fd, 0);
    }
    void TearDown() override {
        if (dir.empty())
            return;
        if (fd >= 0)
            close(fd);
        optionsP = savedOptions;
        handleFree(&handle);
        facade->setSID(0);
        dmemu_clear_failures();
        dmemu_reset();
        std::string cmd = "rm -rf '" + dir + "' '" + store + "'";
        EXPECT_EQ(0, system(cmd.c_str()));
    }
    void putRecord(uint32_t resStat, uint32_t inProgress, uint32_t flag1,
                   uint64_t dataSize = 0x12345) {
        std::unique_ptr<mkMigFile> rec(new mkMigFile{});
        rec->sid = sid;
        rec->handle = handle;
        rec->token = DM_NO_TOKEN;
        rec->resStat = static_cast<int32_t>(resStat);
        rec->inProgress = static_cast<int32_t>(inProgress);
        rec->flag1 = flag1;
        rec->spare2 = 0x77;
        rec->fileSize = 10000;
        rec->dataSize = dataSize;
        ASSERT_EQ(0, dmiSetDMAttrib(rec.get(), 0)) << strerror(errno);
    }
    dmiInfo record() {
        dmiInfo info{};
        EXPECT_GE(dmiGetStubSizeByHandle(sid, handle, DM_NO_TOKEN, &info), 0);
        return info;
    }
    migAttrRequest request(int cmd, uint32_t mask, uint32_t f1) {
        migAttrRequest r{};
        r.ma_cmd = cmd;
        r.ma_mask = mask;
        r.ma_attr.f1 = f1;
        snprintf(r.ma_path, sizeof r.ma_path, "%s", path.c_str());
        r.ma_fd = fd;
        return r;
    }
    int regionFlags() {
        dm_region_t *regions = nullptr;
        unsigned count = 0;
        if (dmiGetManagedRegions(sid, handle, DM_NO_TOKEN, &regions, &count) != 0)
            return -1;
        int flags = count > 0 ? static_cast<int>(regions[0].rg_flags) : 0;
        VUD_FREE(regions);
        return flags;
    }

    std::string dir, store, path;
    int fd = -1;
    XDSMAPI *facade = nullptr;
    dm_sessid_t sid = 0;
    xdsm_handle_t handle{};
    clientOptions *savedOptions = nullptr;
    std::unique_ptr<clientOptions> opts;
};

TEST_F(FileState, RecallModeChangeRewritesTheRecordUnderTheRight) {
    putRecord(DMI_MIG_MIGRATED, 0, DMI_FLAG_NOT_COMPRESSED | DMI_FLAG_MODE_PARTIAL);
    ASSERT_EQ(0, dmiSetMngRegion(sid, handle, DM_NO_TOKEN, 0, DM_REGION_WRITE));
    migAttrRequest q = request(MA_CMD_QUERY, 0, 0);
    ASSERT_EQ(0, dmiFileAttr(sid, &q, 0)) << strerror(errno);
    EXPECT_EQ(DMI_FLAG_NOT_COMPRESSED | DMI_FLAG_MODE_PARTIAL, q.ma_attr.f1);
    EXPECT_EQ(0x77u, q.ma_attr.f2);

    // To normal: the mode bits replaced, a bit outside the mask stored too,
    // the low data-size word cleared, the region over the whole file.
    dmemu_clear_calls();
    migAttrRequest c = request(MA_CMD_CHANGE, 0xFF, DMI_FLAG_MODE_NORMAL | 0x10000);
    ASSERT_EQ(0, dmiFileAttr(sid, &c, 0)) << strerror(errno);
    dmiInfo info = record();
    EXPECT_EQ(DMI_FLAG_NOT_COMPRESSED | 0x10000u, info.mi_flag1);
    EXPECT_EQ(0u, info.mi_dataSizeLow);
    EXPECT_EQ(7, regionFlags());
    EXPECT_GE(dmemu_calls("request_right"), 1u);
    EXPECT_EQ(dmemu_calls("create_userevent"), dmemu_calls("respond_event"));
    unsigned tokens = 9;
    dm_token_t buf[4];
    ASSERT_EQ(1, facade->getAllTokens(sid, 4, buf, &tokens));
    EXPECT_EQ(0u, tokens);

    // Back to partial: allowed only for a file known not to be compressed;
    // the regions stay.
    ASSERT_EQ(0, dmiSetMngRegion(sid, handle, DM_NO_TOKEN, 0, DM_REGION_WRITE));
    c = request(MA_CMD_CHANGE, 0xFF, DMI_FLAG_MODE_PARTIAL);
    ASSERT_EQ(0, dmiFileAttr(sid, &c, 0)) << strerror(errno);
    EXPECT_EQ(DMI_FLAG_MODE_PARTIAL, record().mi_flag1 & 0xFF);
    EXPECT_EQ(static_cast<int>(DM_REGION_WRITE), regionFlags());
    for (uint32_t bits : {0u, DMI_FLAG_COMPRESSED}) {
        putRecord(DMI_MIG_MIGRATED, 0, bits);
        c = request(MA_CMD_CHANGE, 0xFF, DMI_FLAG_MODE_PARTIAL);
        errno = 0;
        EXPECT_EQ(-1, dmiFileAttr(sid, &c, 0)) << bits;
        EXPECT_EQ(EINVAL, errno) << bits;
    }
}

TEST_F(FileState, RecallModeRefusals) {
    struct Case {
        int record; // 0: no record
        uint32_t resStat, inProgress;
        int cmd;
        uint32_t f1;
        int err; // 0: success
    } cases[] = {
        {1, DMI_MIG_MIGRATED, 1, MA_CMD_QUERY, 0, 0},      // in recall: a query answers
        {1, DMI_MIG_MIGRATED, 1, MA_CMD_CHANGE, 0, EPERM}, // a change does not
        {1, DMI_MIG_RECALL_CANCELLED, 1, MA_CMD_CHANGE, 0, EPERM},
        {0, 0, 0, MA_CMD_QUERY, 0, EPERM}, // resident
        {0, 0, 0, MA_CMD_CHANGE, 0, EPERM},
        {1, DMI_MIG_MIGRATED, 0, MA_CMD_CHANGE, 0xFF, EPERM},
        {1, DMI_MIG_MIGRATED, 0, 3, 0, EINVAL},
    };
    for (const Case &c : cases) {
        dm_attrname_t o{};
        memcpy(o.an_chars, "KIVObj", 6);
        facade->removeDmattr(sid, handle, DM_NO_TOKEN, 0, &o);
        if (c.record)
            putRecord(c.resStat, c.inProgress, DMI_FLAG_NOT_COMPRESSED);
        migAttrRequest r = request(c.cmd, 0xFF, c.f1);
        errno = 0;
        int rc = dmiFileAttr(sid, &r, 0);
        EXPECT_EQ(c.err == 0 ? 0 : -1, rc) << c.resStat << "/" << c.cmd;
        if (c.err != 0) {
            EXPECT_EQ(c.err, errno) << c.resStat << "/" << c.cmd;
        }
    }
    // Not a regular file, unless the check is skipped; no request at all.
    putRecord(DMI_MIG_MIGRATED, 0, DMI_FLAG_NOT_COMPRESSED);
    migAttrRequest r = request(MA_CMD_QUERY, 0, 0);
    int dfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(dfd, 0);
    r.ma_fd = dfd;
    EXPECT_EQ(-1, dmiFileAttr(sid, &r, 0));
    EXPECT_EQ(EPERM, errno);
    EXPECT_EQ(0, dmiFileAttr(sid, &r, 1));
    close(dfd);
    EXPECT_EQ(-1, dmiFileAttr(sid, nullptr, 0));
    EXPECT_EQ(EINVAL, errno);

    // The restore engine's form.
    dmiFileAttrReq_t e{DMI_FILE_ATTR_GET, 255, 99, path.c_str(), fd};
    ASSERT_EQ(0, dmiEntryFileAttributes(sid, &e));
    EXPECT_EQ(DMI_FILE_RECALL_NORMAL, e.recallMode);
}

TEST_F(FileState, StubSizeByState) {
    // Resident: the size of the DMAPI status.
    dmiInfo info{};
    EXPECT_EQ(10000, dmiGetStubSizeByHandle(sid, handle, DM_NO_TOKEN, nullptr));
    // In migration (record state 3, in progress): the file size.
    putRecord(DMI_MIG_RESIDENT, 1, 0, 4096);
    EXPECT_EQ(10000, dmiGetStubSizeByHandle(sid, handle, DM_NO_TOKEN, &info));
    EXPECT_EQ(1u, info.mi_inProgress);
    // A stub: its data size (the high word only in partial mode).
    putRecord(DMI_MIG_MIGRATED, 0, 0, 4096);
    EXPECT_EQ(4096, dmiGetStubSizeByHandle(sid, handle, DM_NO_TOKEN, nullptr));
    putRecord(DMI_MIG_MIGRATED, 0, DMI_FLAG_MODE_PARTIAL, (1ULL << 32) + 8);
    EXPECT_EQ(static_cast<int64_t>((1ULL << 32) + 8),
              dmiGetStubSizeByHandle(sid, handle, DM_NO_TOKEN, nullptr));
    ASSERT_EQ(0, dmemu_fail("get_dmattr", EIO, 1, 0, 0));
    EXPECT_EQ(-1, dmiGetStubSizeByHandle(sid, handle, DM_NO_TOKEN, nullptr));
    dmemu_clear_failures();

    EXPECT_EQ(1, dmiFileHasDmAttr(sid, handle.hanp, handle.hlen, DMI_ATTR_OBJ));
    EXPECT_EQ(0, dmiFileHasDmAttr(sid, handle.hanp, handle.hlen, DMI_ATTR_PMIG));
    EXPECT_EQ(-1, dmiGetStubSize(dir.c_str())); // not a managed file system of the node
}

TEST_F(FileState, HandlesAndFullStatOffTheManagedFileSystems) {
    std::unique_ptr<mkMigFile> rec(new mkMigFile{});
    snprintf(rec->path, sizeof rec->path, "%s", path.c_str());
    rec->token = DM_INVALID_TOKEN;
    ASSERT_EQ(0, dmiSetMigHandle(sid, rec.get())) << strerror(errno);
    EXPECT_EQ(0, memcmp(&rec->token, &DM_NO_TOKEN, sizeof rec->token));
    EXPECT_EQ(sid, rec->sid);
    EXPECT_NE(0u, rec->handle.hlen);
    EXPECT_NE(0u, rec->fsHandle.hlen);
    {
        // The file system's handle (made from the file's own) is the one
        // the path gives, and not the file's.
        xdsm_handle_t byPath;
        ASSERT_EQ(1, handleSetFsWithPath(&byPath, path.c_str())) << strerror(errno);
        EXPECT_EQ(0, handleCompare(&rec->fsHandle, byPath));
        EXPECT_NE(0, handleCompare(&rec->fsHandle, rec->handle));
        handleFree(&byPath);
    }
    EXPECT_EQ(0, dmiUnsetMigHandle(sid, rec.get()));
    EXPECT_EQ(0u, rec->handle.hlen);
    snprintf(rec->path, sizeof rec->path, "%s/missing", dir.c_str());
    errno = 0;
    EXPECT_EQ(-1, dmiSetMigHandle(sid, rec.get()));
    EXPECT_EQ(0u, rec->handle.hlen);
    EXPECT_EQ(0u, rec->fsHandle.hlen);

    struct Case {
        std::string path;
        int resStat;
    } cases[] = {{dir, DMI_MIG_NOT_REGULAR}, {path, DMI_MIG_RESIDENT}};
    for (const Case &c : cases) {
        std::unique_ptr<mkMigFile2> req(new mkMigFile2{});
        snprintf(req->path, sizeof req->path, "%s", c.path.c_str());
        snprintf(req->fsName, sizeof req->fsName, "%s", dir.c_str());
        req->haveMigInfo = 9;
        ASSERT_EQ(0, dmiEntryFullStat(sid, req.get())) << c.path << strerror(errno);
        EXPECT_EQ(c.resStat, req->resStat) << c.path;
        EXPECT_EQ(0, req->haveMigInfo) << c.path;
        struct stat st;
        ASSERT_EQ(0, lstat(c.path.c_str(), &st));
        EXPECT_EQ(st.st_ino, req->st.st_ino);
    }
    std::unique_ptr<mkMigFile2> req(new mkMigFile2{});
    snprintf(req->path, sizeof req->path, "%s/missing", dir.c_str());
    EXPECT_EQ(-1, dmiEntryFullStat(sid, req.get()));
    EXPECT_EQ(ENOENT, errno);
}

// A file cut short while its data are read for a migration: the read that
// meets the early end fails instead of ending the object there.
TEST_F(FileState, MigrationReadOfAShrunkFileFails) {
    dmiFile_t *f = nullptr;
    ASSERT_EQ(0, dmiFileOpen(sid, path.c_str(), DMI_MODE_READ, 0, nullptr, &f)) << strerror(errno);
    std::vector<char> b(4096);
    EXPECT_EQ(4096, dmiFileRead(f, b.data(), 4096));
    ASSERT_EQ(0, truncate(path.c_str(), 6000));
    EXPECT_EQ(6000 - 4096, dmiFileRead(f, b.data(), 4096));
    errno = 0;
    EXPECT_EQ(-1, dmiFileRead(f, b.data(), 4096));
    EXPECT_EQ(EIO, errno);
    EXPECT_EQ(0, dmiFileClose(f));

    // A whole file reads to its end, which is no failure.
    ASSERT_EQ(0, dmiFileOpen(sid, path.c_str(), DMI_MODE_READ, 0, nullptr, &f));
    EXPECT_EQ(6000, dmiFileRead(f, b.data(), 4096) + dmiFileRead(f, b.data(), 4096));
    EXPECT_EQ(0, dmiFileRead(f, b.data(), 4096));
    EXPECT_EQ(0, dmiFileClose(f));
}

// The migration's send opens the file with the size its prepare read under
// its right: the open asks for no status, and a file cut short since the
// prepare fails the read at the early end as a stat at the open would.
TEST_F(FileState, AReadWithThePreparesSizeAsksForNoStatusAndStillSeesAShrunkFile) {
    dmiRecallContext_t c{};
    c.hanp = handle.hanp;
    c.hlen = handle.hlen;
    c.token = DM_NO_TOKEN;
    c.sizeKnown = 1;
    c.size = 10000;
    // The status would fail: only the open that asks for it sees that.
    ASSERT_EQ(0, dmemu_fail("get_fileattr", EIO, -1, 0, 0));
    dmiFile_t *f = nullptr;
    ASSERT_EQ(0, dmiFileOpen(sid, nullptr, DMI_MODE_READ, 0, &c, &f)) << strerror(errno);
    EXPECT_EQ(0, f->ownHandle); // the handle stays the caller's
    std::vector<char> b(8192);
    EXPECT_EQ(8192, dmiFileRead(f, b.data(), 8192));
    EXPECT_EQ(10000 - 8192, dmiFileRead(f, b.data(), 8192));
    EXPECT_EQ(0, dmiFileRead(f, b.data(), 8192));
    EXPECT_EQ(0, dmiFileClose(f));
    errno = 0;
    c.sizeKnown = 0;
    EXPECT_EQ(-1, dmiFileOpen(sid, nullptr, DMI_MODE_READ, 0, &c, &f));
    EXPECT_EQ(EIO, errno);
    dmemu_clear_failures();

    ASSERT_EQ(0, truncate(path.c_str(), 6000));
    c.sizeKnown = 1;
    ASSERT_EQ(0, dmiFileOpen(sid, nullptr, DMI_MODE_READ, 0, &c, &f));
    EXPECT_EQ(6000, dmiFileRead(f, b.data(), 8192));
    errno = 0;
    EXPECT_EQ(-1, dmiFileRead(f, b.data(), 8192));
    EXPECT_EQ(EIO, errno);
    EXPECT_EQ(0, dmiFileClose(f));
}

} // namespace
