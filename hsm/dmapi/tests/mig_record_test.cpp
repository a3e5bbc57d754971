// The migration record and its companion attributes in the DMAPI layer's
// in-process mode: stored layouts (also read back by Python's struct),
// state derivation, the rules of the record write and its injected failures.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <memory>
#include <sys/stat.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "hsm/common/program_identity.h"
#include "hsm/dmapi/dmi_finish.h"
#include "hsm/dmapi/dmi_migrate.h"
#include "hsm/dmapi/dmi_regions.h"
#include "hsm/dmapi/mig_record.h"
#include "foundation/guarded_memory.h"
#include "hsm/dmapi/xdsmapi.h"
#include "options/global_options.h"
#include "options/option_object.h"
#include "options/option_table.h"
#include "foundation/memory_pools.h"
#include "testing/build_paths.h"
#include "testing/dmapi_hooks/dmemu.h"
#include "testing/isolated_rerun.h"

namespace {

s_midExtObjId idOf(uint8_t seed) {
    s_midExtObjId id;
    for (unsigned i = 0; i < MID_EXT_OBJ_ID_SIZE; i++)
        id.bytes[i] = static_cast<uint8_t>(seed + i);
    return id;
}

uint32_t le32(const uint8_t *p) { return p[0] | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24; }

dmiInfo sampleInfo() {
    dmiInfo info{};
    info.mi_extObjId = idOf(0x40);
    info.mi_fileSize = 0x1122334455667788ULL;
    info.mi_blocks = 0x0102030405060708ULL;
    info.mi_dataSizeHigh = 1;
    info.mi_dataSizeLow = 0x10000;
    info.mi_spare1 = 0xA1A2A3A4;
    info.mi_flag1 = 0x208;
    info.mi_spare2 = 0xB1B2B3B4;
    info.mi_resStat = 2;
    info.mi_inProgress = 1;
    info.mi_fidLen = 32;
    for (unsigned i = 0; i < 32; i++)
        info.mi_fid[i] = static_cast<uint8_t>(0xC0 + i);
    return info;
}

TEST(MigRecordLayout, FieldsAtTheirOffsetsAndReservedBytesZero) {
    dmiInfo info = sampleInfo();
    uint8_t b[DMI_INFO_SIZE];
    memset(b, 0xEE, sizeof b);
    dmiInfoWrite(&info, b);
    EXPECT_EQ(0, memcmp(b, info.mi_extObjId.bytes, 28));
    EXPECT_EQ(0x55667788u, le32(b + 28));
    EXPECT_EQ(0x11223344u, le32(b + 32));
    EXPECT_EQ(1u, le32(b + 44));
    EXPECT_EQ(0x10000u, le32(b + 48));
    EXPECT_EQ(0x208u, le32(b + 56));
    EXPECT_EQ(8, b[56]);
    EXPECT_EQ(2u, le32(b + 72));
    EXPECT_EQ(1u, le32(b + 76));
    EXPECT_EQ(32u, le32(b + 88));
    EXPECT_EQ(0xC0, b[92]);
    EXPECT_EQ(0xDF, b[123]);
    for (unsigned i : {64u, 68u, 80u, 84u})
        EXPECT_EQ(0u, le32(b + i)) << i;

    dmiInfo back{};
    dmiInfoRead(b, &back);
    uint8_t again[DMI_INFO_SIZE];
    dmiInfoWrite(&back, again);
    EXPECT_EQ(0, memcmp(b, again, sizeof b));
}

TEST(MigRecordLayout, HighDataSizeWordCountsOnlyInPartialMode) {
    struct Case {
        uint32_t flag1;
        uint64_t expected;
    } cases[] = {
        {4, 0x10000},                       // streaming: the low word alone
        {0, 0x10000},                       // normal
        {8, (1ULL << 32) + 0x10000},        // partial
        {0x208, (1ULL << 32) + 0x10000},    // partial, not compressed
        {0x108 + 0x10000, (1ULL << 32) + 0x10000},
        {0x18, 0x10000},                    // another low byte
    };
    for (const Case &c : cases) {
        dmiInfo info{};
        info.mi_dataSizeHigh = 1;
        info.mi_dataSizeLow = 0x10000;
        info.mi_flag1 = c.flag1;
        EXPECT_EQ(c.expected, dmiGet64bitDataSize(&info)) << std::hex << c.flag1;
    }
    dmiInfo info{};
    dmiSet64bitDataSize(&info, 0x0000000300000005ULL);
    EXPECT_EQ(3u, info.mi_dataSizeHigh);
    EXPECT_EQ(5u, info.mi_dataSizeLow);
}

TEST(MigRecordLayout, ExternalIdText) {
    s_midExtObjId id{};
    id.bytes[0] = 1;
    id.bytes[1] = 1;
    id.bytes[2] = 2;
    id.bytes[3] = 0x0C;
    char text[DMI_EXTOBJID_TEXT_SIZE];
    memset(text, 'x', sizeof text);
    dmiExtObjIdText(&id, text);
    EXPECT_EQ(std::string("0101020C") + std::string(48, '0'), std::string(text));
    EXPECT_EQ(0, text[56]);
    id.bytes[27] = 0xAB;
    dmiExtObjIdText(&id, text);
    EXPECT_EQ('A', text[54]);
    EXPECT_EQ('B', text[55]);
}

TEST(MigFileLayout, StoredFormFieldByField) {
    std::unique_ptr<mkMigFile> r(new mkMigFile{});
    strcpy(r->fsName, "/srv/hsmvol1");
    r->fd = -1;
    strcpy(r->path, "/srv/hsmvol1/dir/file");
    r->comm = 7;
    r->resStat = 2;
    r->inProgress = 1;
    r->extObjId = idOf(3);
    r->fileSize = 0x100000001ULL;
    r->dataSize = 4096;
    r->flag1 = 0x208;
    r->fidLen = 100;
    r->sid = 0x1234567890ULL;
    r->token = {5, 6};
    r->offset = 11;
    r->length = 12;
    r->recallMode = DMI_RECALL_PARTIAL;
    r->dataStreams = 1;
    r->migPrepared = 1;
    r->setServerName = 1;
    r->st.st_size = 0x100000001LL;
    r->st.st_ino = 0xAABBCCDD11ULL;
    r->st.mtimeSec = 1700000000;
    // The nanoseconds the prepare saw travel as the stat data's, marked
    // known (for the root daemon's change check).
    r->mtimeNsecSeen = 111;
    r->ctimeNsecSeen = 222;
    r->timesNsecKnown = 1;
    static char bytes[16];
    r->handle = {bytes, sizeof bytes};
    std::vector<uint8_t> b(MK_MIG_FILE_SIZE, 0xEE);
    mkMigFileWrite(r.get(), b.data());
    EXPECT_STREQ("/srv/hsmvol1", reinterpret_cast<char *>(b.data()));
    EXPECT_EQ(0, b[12]);
    EXPECT_EQ(0xFFFFFFFFu, le32(&b[1024]));
    EXPECT_EQ(1u, le32(&b[1028 + 44]));  // st_size low word
    EXPECT_EQ(1u, le32(&b[1028 + 48]));  // st_size high word
    EXPECT_EQ(0xBBCCDD11u, le32(&b[1028 + 88]));
    EXPECT_EQ(1700000000u, le32(&b[1028 + 72]));
    EXPECT_EQ(111u, le32(&b[1028 + 76])); // the stat data's mtime nanoseconds
    EXPECT_EQ(222u, le32(&b[1028 + 84])); // and ctime's
    EXPECT_EQ(1u, le32(&b[1028 + 8]));    // known
    EXPECT_STREQ("/srv/hsmvol1/dir/file", reinterpret_cast<char *>(&b[1128]));
    EXPECT_EQ(7u, le32(&b[3176]));
    EXPECT_EQ(2u, le32(&b[3180]));
    EXPECT_EQ(1u, le32(&b[3184]));
    EXPECT_EQ(3, b[3188]);
    EXPECT_EQ(1u, le32(&b[3216]));
    EXPECT_EQ(1u, le32(&b[3220]));
    EXPECT_EQ(4096u, le32(&b[3232]));
    EXPECT_EQ(0x208u, le32(&b[3244]));
    EXPECT_EQ(100u, le32(&b[3260]));
    EXPECT_EQ(0x34567890u, le32(&b[3344]));
    EXPECT_EQ(5u, le32(&b[3368]));
    EXPECT_EQ(6u, le32(&b[3376]));
    EXPECT_EQ(1u, le32(&b[3420]));
    EXPECT_EQ(1u, le32(&b[3468]));
    // The handle slot: a small index and the length, not the address.
    uint32_t index = le32(&b[3352]);
    EXPECT_GT(index, 0u);
    EXPECT_EQ(mkMigFileHandleIndex(bytes), index);
    EXPECT_EQ(16u, le32(&b[3356]));
    EXPECT_EQ(0u, le32(&b[3360])); // no file-system handle
    // Unnamed bytes are zero in a new record and carried from a read one.
    EXPECT_EQ(0, b[3300]);
    b[3300] = 0x5A;
    b[3252] = 0x5B;
    std::unique_ptr<mkMigFile> back(new mkMigFile{});
    mkMigFileRead(b.data(), back.get());
    EXPECT_EQ(bytes, back->handle.hanp);
    EXPECT_EQ(16u, back->handle.hlen);
    EXPECT_EQ(0x100000001LL, back->st.st_size);
    EXPECT_EQ(DMI_RECALL_PARTIAL, back->recallMode);
    EXPECT_EQ(1, back->timesNsecKnown);
    EXPECT_EQ(111u, back->mtimeNsecSeen);
    EXPECT_EQ(222u, back->ctimeNsecSeen);
    std::vector<uint8_t> again(MK_MIG_FILE_SIZE);
    mkMigFileWrite(back.get(), again.data());
    EXPECT_EQ(b, again);
    // A form without the known word (as every writer before it made) has
    // them unknown, whatever its nanoseconds hold; so does a record
    // written with them unknown.
    std::vector<uint8_t> older = b;
    memset(&older[1028 + 8], 0, 4);
    mkMigFileRead(older.data(), back.get());
    EXPECT_EQ(0, back->timesNsecKnown);
    EXPECT_EQ(0u, back->mtimeNsecSeen);
    r->timesNsecKnown = 0;
    mkMigFileWrite(r.get(), again.data());
    EXPECT_EQ(0u, le32(&again[1028 + 8]));
    EXPECT_EQ(0u, le32(&again[1028 + 76])) << "the stat data's own nanoseconds";
    mkMigFileRead(again.data(), back.get());
    EXPECT_EQ(0, back->timesNsecKnown);

    // An index this process never gave out reads as a null handle; texts
    // without a terminator are cut to their field.
    b[3352] = 0xFF;
    b[3353] = 0xFF;
    memset(&b[0], 'a', MK_MIG_FS_NAME_SIZE);
    mkMigFileRead(b.data(), back.get());
    EXPECT_EQ(nullptr, back->handle.hanp);
    EXPECT_EQ(0u, back->handle.hlen);
    EXPECT_EQ(MK_MIG_FS_NAME_SIZE - 1, strlen(back->fsName));
}

// A file of a managed file system in the in-process mode, a session on it
// and an option object of our own.
class MigRecord : public ::testing::Test {
protected:
    void SetUp() override {
        if (geteuid() != 0)
            GTEST_SKIP() << "needs root: DMAPI handles are opened with open_by_handle_at";
        dmemu_set_mode(DMEMU_INPROCESS);
        char d[] = "/tmp/migrec_XXXXXX", st[] = "/tmp/migrecst_XXXXXX";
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
        static dm_sessid_t nextId = 0x7D000000;
        ASSERT_EQ(0, dmemu_set_next_sid(nextId += 0x100));
        sid = facade->createSession(0, "migrecord test", 0);
        ASSERT_NE(0u, sid);
        ASSERT_EQ(1, handleSetWithPath(&handle, path.c_str()));
        savedOptions = optionsP;
        mpPoolInit();
        opts.reset(new clientOptions(ctCLSpaceMGT, optionTable, 999, optSharedOptionTable));
        optionsP = opts.get();
        hsmSetWhoAmI("vudtest");
        rec.reset(new mkMigFile{});
        rec->sid = sid;
        rec->handle = handle;
        rec->token = DM_NO_TOKEN;
    }
    void TearDown() override {
        if (dir.empty())
            return;
        optionsP = savedOptions;
        handleFree(&handle);
        facade->setSID(0);
        dmemu_clear_failures();
        dmemu_reset();
        std::string cmd = "rm -rf '" + dir + "' '" + store + "'";
        EXPECT_EQ(0, system(cmd.c_str()));
    }
    // The raw value of an attribute, or its errno as a negative size.
    std::string attr(const char *name, int *err = nullptr) {
        dm_attrname_t n{};
        memcpy(n.an_chars, name, strlen(name));
        std::vector<char> buf(1024);
        size_t rlen = 0;
        if (!facade->getDmattr(sid, handle, DM_NO_TOKEN, &n, buf.size(), buf.data(), &rlen)) {
            if (err)
                *err = errno;
            return "<absent>";
        }
        return std::string(buf.data(), rlen);
    }
    void putAttr(const char *name, const void *value, size_t len) {
        dm_attrname_t n{};
        memcpy(n.an_chars, name, strlen(name));
        ASSERT_EQ(1, facade->setDmattr(sid, handle, DM_NO_TOKEN, &n, 0, len,
                                       const_cast<void *>(value)));
    }
    void putRecord(uint32_t resStat, uint32_t inProgress, uint8_t idSeed = 0x10) {
        dmiInfo info{};
        info.mi_extObjId = idOf(idSeed);
        info.mi_resStat = resStat;
        info.mi_inProgress = inProgress;
        uint8_t b[DMI_INFO_SIZE];
        dmiInfoWrite(&info, b);
        putAttr(DMI_ATTR_OBJ, b, sizeof b);
    }
    dmiInfo record() {
        std::string v = attr(DMI_ATTR_OBJ);
        EXPECT_EQ(DMI_INFO_SIZE, v.size());
        dmiInfo info{};
        if (v.size() == DMI_INFO_SIZE)
            dmiInfoRead(reinterpret_cast<const uint8_t *>(v.data()), &info);
        return info;
    }

    std::string dir, store, path;
    XDSMAPI *facade = nullptr;
    dm_sessid_t sid = 0;
    xdsm_handle_t handle{};
    clientOptions *savedOptions = nullptr;
    std::unique_ptr<clientOptions> opts;
    std::unique_ptr<mkMigFile> rec;
};

TEST_F(MigRecord, StateFromTheAttributes) {
    struct Case {
        int record;     // 0: no record
        uint32_t resStat, inProgress;
        bool pmig;
        int expected;
    } cases[] = {
        {0, 0, 0, false, DMI_MIG_RESIDENT},
        {0, 0, 0, true, DMI_MIG_PREMIGRATED},
        {1, 2, 1, false, DMI_MIG_IN_PROGRESS},
        {1, 12, 1, false, DMI_MIG_RECALL_CANCELLED},
        {1, 2, 0, false, DMI_MIG_MIGRATED},
        {1, 3, 0, false, DMI_MIG_RESIDENT},
        {1, 12, 0, false, DMI_MIG_RECALL_CANCELLED},
        {1, 77, 0, false, 77},
        {1, 2, 2, false, DMI_MIG_MIGRATED}, // in progress counts only as 1
        {1, 2, 0, true, DMI_MIG_MIGRATED},  // the record decides
        {1, 3, 0, true, DMI_MIG_PREMIGRATED},
    };
    for (const Case &c : cases) {
        dm_attrname_t o{}, p{};
        memcpy(o.an_chars, "KIVObj", 6);
        memcpy(p.an_chars, "KIVPMig", 7);
        facade->removeDmattr(sid, handle, DM_NO_TOKEN, 0, &o);
        facade->removeDmattr(sid, handle, DM_NO_TOKEN, 0, &p);
        if (c.record)
            putRecord(c.resStat, c.inProgress, 0x10);
        if (c.pmig) {
            s_midExtObjId m = idOf(0x70);
            putAttr(DMI_ATTR_PMIG, m.bytes, sizeof m.bytes);
        }
        uint8_t expectedFirst = c.record && c.resStat != 3 ? 0x10 : c.pmig ? 0x70 : 0xEE;
        if (c.record && c.resStat == 3 && !c.pmig)
            expectedFirst = 0x10; // the record's id was taken before the marker was looked at
        // Name by name, and from one list of all attributes: the same state
        // and id, also when another attribute is too big for that list.
        std::string big(4096, 'b'); // the largest: the list of all does not fit
        dm_attrname_t other{};
        memcpy(other.an_chars, "KIVbig", 6);
        for (int way = 0; way < 3; ++way) {
            if (way == 2)
                putAttr("KIVbig", big.data(), big.size());
            s_midExtObjId id;
            memset(id.bytes, 0xEE, sizeof id.bytes);
            unsigned before = dmemu_calls("getall_dmattr");
            int state = way == 0 ? dmiGetFileMigStat(sid, handle, DM_NO_TOKEN, &id)
                                 : dmiGetFileMigStatOnce(sid, handle, DM_NO_TOKEN, &id);
            SCOPED_TRACE(testing::Message() << c.record << " " << c.resStat << "/"
                                            << c.inProgress << " pmig " << c.pmig << " way "
                                            << way);
            EXPECT_EQ(c.expected, state);
            EXPECT_EQ(expectedFirst, id.bytes[0]);
            if (way == 1) {
                EXPECT_EQ(dmemu_calls("getall_dmattr") - before, 1u) << "one request";
            }
        }
        facade->removeDmattr(sid, handle, DM_NO_TOKEN, 0, &other);
    }
    // An attribute that cannot be read is an error.
    ASSERT_EQ(0, dmemu_fail("get_dmattr", EIO, 1, 0, 0));
    errno = 0;
    EXPECT_EQ(DMI_MIG_ERROR, dmiGetFileMigStat(sid, handle, DM_NO_TOKEN, nullptr));
    EXPECT_EQ(EIO, errno);
    ASSERT_EQ(0, dmemu_fail("getall_dmattr", EIO, 1, 0, 0));
    errno = 0;
    EXPECT_EQ(DMI_MIG_ERROR, dmiGetFileMigStatOnce(sid, handle, DM_NO_TOKEN, nullptr));
    EXPECT_EQ(EIO, errno);
}

TEST_F(MigRecord, WrittenRecordReadsBack) {
    rec->extObjId = idOf(0x21);
    rec->fileSize = 5;
    rec->blocks = 8;
    rec->dataSize = (5ULL << 32) + 4096;
    rec->flag1 = DMI_FLAG_MODE_PARTIAL | DMI_FLAG_NOT_COMPRESSED;
    rec->spare1 = 0x5151;
    rec->spare2 = 0x5252;
    rec->resStat = DMI_MIG_MIGRATED;
    rec->inProgress = 7; // only 1 is stored as in progress
    rec->fidLen = 100;
    rec->fid[0] = 0x99;
    ASSERT_EQ(0, dmiSetDMAttrib(rec.get(), 0)) << strerror(errno);
    std::string raw = attr(DMI_ATTR_OBJ);
    ASSERT_EQ(DMI_INFO_SIZE, raw.size());
    const uint8_t *b = reinterpret_cast<const uint8_t *>(raw.data());
    EXPECT_EQ(5u, le32(b + 44));
    EXPECT_EQ(4096u, le32(b + 48));
    EXPECT_EQ(0u, le32(b + 76));
    EXPECT_EQ(32u, le32(b + 88));
    // No companion attributes without their options.
    EXPECT_EQ("<absent>", attr(DMI_ATTR_EXTID));
    EXPECT_EQ("<absent>", attr(DMI_ATTR_SERV));

    std::unique_ptr<mkMigFile> back(new mkMigFile{});
    back->sid = sid;
    back->handle = handle;
    back->token = DM_NO_TOKEN;
    ASSERT_EQ(0, dmiGetDMAttrib(back.get()));
    EXPECT_EQ(0, memcmp(rec->extObjId.bytes, back->extObjId.bytes, 28));
    EXPECT_EQ(rec->dataSize, back->dataSize);
    EXPECT_EQ(rec->flag1, back->flag1);
    EXPECT_EQ(0x5151u, back->spare1);
    EXPECT_EQ(0x5252u, back->spare2);
    EXPECT_EQ(DMI_MIG_MIGRATED, back->resStat);
    EXPECT_EQ(0, back->inProgress);
    EXPECT_EQ(32u, back->fidLen);
    EXPECT_EQ(0x99, back->fid[0]);
    EXPECT_EQ(DMI_MIG_MIGRATED, dmiGetFileMigStat(sid, handle, DM_NO_TOKEN, nullptr));
}

TEST_F(MigRecord, CompanionAttributesWithTheirOptions) {
    opts->hsmextobjidattr = 1;
    opts->hsmmultiserver = 1;
    strcpy(opts->servername, "SERVER_A");
    s_midExtObjId id{};
    id.bytes[0] = 1;
    id.bytes[1] = 1;
    id.bytes[2] = 2;
    id.bytes[3] = 0x0C;
    rec->extObjId = id;
    rec->resStat = 2;
    ASSERT_EQ(0, dmiSetDMAttrib(rec.get(), 1)) << strerror(errno);
    EXPECT_EQ(std::string("0101020C") + std::string(48, '0') + std::string(1, '\0'),
              attr(DMI_ATTR_EXTID));
    EXPECT_EQ(std::string("SERVER_A") + std::string(57, '\0'), attr(DMI_ATTR_SERV));
    char name[DMI_SERVER_NAME_SIZE];
    ASSERT_EQ(0, dmiGetServerNameAttrib(sid, path.c_str(), name));
    EXPECT_STREQ("SERVER_A", name);
    ASSERT_EQ(0, dmiGetServerNameAttrib(sid, DM_NO_TOKEN, handle, name));
    EXPECT_STREQ("SERVER_A", name);
    EXPECT_EQ(-1, dmiGetServerNameAttrib(sid, DM_NO_TOKEN, handle, nullptr));
    EXPECT_EQ(-1, dmiSetExtObjIDAttrib(sid, DM_NO_TOKEN, handle, nullptr));

    // The removal takes the companions only when asked and enabled.
    ASSERT_EQ(0, dmiRemoveDMAttrib(rec.get(), 0, 1));
    EXPECT_EQ("<absent>", attr(DMI_ATTR_OBJ));
    EXPECT_NE("<absent>", attr(DMI_ATTR_EXTID));
    EXPECT_EQ("<absent>", attr(DMI_ATTR_SERV));
    ASSERT_EQ(0, dmiSetDMAttrib(rec.get(), 0));
    opts->hsmextobjidattr = 0;
    ASSERT_EQ(0, dmiRemoveDMAttrib(rec.get(), 1, 0));
    EXPECT_NE("<absent>", attr(DMI_ATTR_EXTID));
    // Absence is success; another failure is not.
    EXPECT_EQ(0, dmiRemoveDMAttrib(rec.get(), 1, 1));
    ASSERT_EQ(0, dmiSetDMAttrib(rec.get(), 0));
    ASSERT_EQ(0, dmemu_fail("remove_dmattr", EIO, 1, 0, 0));
    errno = 0;
    EXPECT_EQ(-1, dmiRemoveDMAttrib(rec.get(), 1, 1));
    EXPECT_EQ(EIO, errno);
    EXPECT_NE("<absent>", attr(DMI_ATTR_OBJ));
}

// A companion that cannot be stored: a file that had no record is left
// without one; a file that had one gets it back, so that the link to its
// copy on the server stays.
TEST_F(MigRecord, FailedCompanionPutsThePreviousRecordBack) {
    opts->hsmextobjidattr = 1;
    // No record before: the new one goes again.
    rec->extObjId = idOf(0x31);
    rec->resStat = 10;
    rec->inProgress = 1;
    ASSERT_EQ(0, dmemu_fail("set_dmattr", EIO, 1, 1, 0)); // the second store: KIVexID
    errno = 0;
    EXPECT_EQ(-1, dmiSetDMAttrib(rec.get(), 0));
    EXPECT_EQ(EIO, errno);
    EXPECT_EQ("<absent>", attr(DMI_ATTR_OBJ));
    dmemu_clear_failures();

    // A stub's record: a failed rewrite leaves it as it was.
    rec->resStat = 2;
    rec->inProgress = 0;
    ASSERT_EQ(0, dmiSetDMAttrib(rec.get(), 0));
    std::string stub = attr(DMI_ATTR_OBJ);
    std::string stubId = attr(DMI_ATTR_EXTID);
    rec->extObjId = idOf(0x51);
    rec->resStat = 10;
    rec->inProgress = 1;
    ASSERT_EQ(0, dmemu_fail("set_dmattr", ENOSPC, 1, 1, 0));
    EXPECT_EQ(-1, dmiSetDMAttrib(rec.get(), 0));
    EXPECT_EQ(ENOSPC, errno);
    EXPECT_EQ(stub, attr(DMI_ATTR_OBJ));
    EXPECT_EQ(DMI_MIG_MIGRATED, dmiGetFileMigStat(sid, handle, DM_NO_TOKEN, nullptr));
    dmemu_clear_failures();

    // The server name fails after "KIVexID" was stored: both go back.
    opts->hsmmultiserver = 1;
    strcpy(opts->servername, "SERVER_B");
    ASSERT_EQ(0, dmemu_fail("set_dmattr", EACCES, 1, 2, 0)); // the third store: KIVServ
    EXPECT_EQ(-1, dmiSetDMAttrib(rec.get(), 1));
    EXPECT_EQ(EACCES, errno);
    EXPECT_EQ(stub, attr(DMI_ATTR_OBJ));
    EXPECT_EQ(stubId, attr(DMI_ATTR_EXTID));
    EXPECT_EQ("<absent>", attr(DMI_ATTR_SERV));
}

// A full file system without reserved files: the record write frees
// nothing, tries once more and fails; another errno ends it at once; a
// retry that succeeds ends it.  Run with a private node directory, since the
// mount point is looked up through the node's state files first.
TEST_F(MigRecord, FullFileSystemWithNoReservedFileLeft) {
    if (std::getenv("VUD_MIGRECORD_ISOLATED") == nullptr) {
        int rc = vudtest::runIsolatedShowing({"/etc/pelk/Tarnwell"},
                                             {{"VUD_MIGRECORD_ISOLATED", "1"}},
                                             "MigRecord.FullFileSystemWithNoReservedFileLeft");
        if (rc == 125)
            GTEST_SKIP() << "no private mount namespace here";
        EXPECT_EQ(0, rc);
        return;
    }
    ASSERT_EQ(0, system("mkdir -p /etc/pelk/Tarnwell/config"));
    rec->resStat = 2;
    struct Case {
        int err;
        unsigned tries;
    } cases[] = {{ENOSPC, 2}, {ENOMEM, 2}, {EROFS, 1}};
    for (const Case &c : cases) {
        dmemu_clear_calls();
        ASSERT_EQ(0, dmemu_fail("set_dmattr", c.err, -1, 0, 0));
        errno = 0;
        EXPECT_EQ(-1, dmiSetDMAttrib(rec.get(), 0));
        EXPECT_EQ(c.err, errno);
        EXPECT_EQ(c.tries, dmemu_calls("set_dmattr")) << c.err;
        dmemu_clear_failures();
    }
    EXPECT_EQ(DMI_MIG_RESIDENT, dmiGetFileMigStat(sid, handle, DM_NO_TOKEN, nullptr));
    dmemu_clear_calls();
    ASSERT_EQ(0, dmemu_fail("set_dmattr", ENOSPC, 1, 0, 0));
    EXPECT_EQ(0, dmiSetDMAttrib(rec.get(), 0)) << strerror(errno);
    EXPECT_EQ(2u, dmemu_calls("set_dmattr"));
    EXPECT_EQ(DMI_MIG_MIGRATED, dmiGetFileMigStat(sid, handle, DM_NO_TOKEN, nullptr));
}

TEST_F(MigRecord, SetFileMigStatKinds) {
    // Without a record, kinds 10, 12 and 3 fail with the absence errno and
    // write nothing.
    for (int kind : {10, 12, 3}) {
        dmemu_clear_calls();
        errno = 0;
        EXPECT_EQ(-1, dmiSetFileMigStat(sid, handle, DM_NO_TOKEN, nullptr, kind, 0)) << kind;
        EXPECT_TRUE(errno == ENOENT || errno == EHOSTDOWN) << errno;
        EXPECT_EQ(0u, dmemu_calls("set_dmattr"));
    }
    EXPECT_EQ(0, dmiSetFileMigStat(sid, handle, DM_NO_TOKEN, nullptr, 4, 0));

    putRecord(2, 0, 0x22);
    ASSERT_EQ(0, dmiSetFileMigStat(sid, handle, DM_NO_TOKEN, nullptr, 10, 0));
    EXPECT_EQ(2u, record().mi_resStat);
    EXPECT_EQ(1u, record().mi_inProgress);
    EXPECT_EQ(0x22, record().mi_extObjId.bytes[0]);
    ASSERT_EQ(0, dmiSetFileMigStat(sid, handle, DM_NO_TOKEN, nullptr, 12, 0));
    EXPECT_EQ(DMI_MIG_RECALL_CANCELLED, dmiGetFileMigStat(sid, handle, DM_NO_TOKEN, nullptr));
    ASSERT_EQ(0, dmiSetFileMigStat(sid, handle, DM_NO_TOKEN, nullptr, 3, 0));
    EXPECT_EQ(3u, record().mi_resStat);
    EXPECT_EQ(0u, record().mi_inProgress);

    // Premigrated with the id; a failed "KIVexID" takes the marker away.
    s_midExtObjId id = idOf(0x61);
    ASSERT_EQ(0, dmiRemoveDMAttrib(rec.get(), 0, 0));
    ASSERT_EQ(0, dmiSetFileMigStat(sid, handle, DM_NO_TOKEN, &id, 1, 0));
    s_midExtObjId got{};
    EXPECT_EQ(DMI_MIG_PREMIGRATED, dmiGetFileMigStat(sid, handle, DM_NO_TOKEN, &got));
    EXPECT_EQ(0, memcmp(id.bytes, got.bytes, 28));
    ASSERT_EQ(0, dmiRemovePmigAttrib(sid, handle, DM_NO_TOKEN));
    EXPECT_EQ(-1, dmiRemovePmigAttrib(sid, handle, DM_NO_TOKEN)); // absence fails here
    opts->hsmextobjidattr = 1;
    ASSERT_EQ(0, dmemu_fail("set_dmattr", EIO, 1, 1, 0));
    EXPECT_EQ(-1, dmiSetFileMigStat(sid, handle, DM_NO_TOKEN, &id, 1, 0));
    EXPECT_EQ(EIO, errno);
    EXPECT_EQ("<absent>", attr(DMI_ATTR_PMIG));
}

TEST_F(MigRecord, ResetMakesAPremigratedFilePlain) {
    opts->hsmextobjidattr = 1;
    s_midExtObjId id = idOf(0x11);
    ASSERT_EQ(0, dmiSetFileMigStat(sid, handle, DM_NO_TOKEN, &id, 1, 0));
    dm_region_t region{};
    region.rg_size = 0;
    region.rg_flags = DM_REGION_READ | DM_REGION_WRITE | DM_REGION_TRUNCATE;
    ASSERT_EQ(1, facade->setRegion(sid, handle, DM_NO_TOKEN, 1, &region, nullptr, 0));
    ASSERT_EQ(0, dmiResetFileMigStat(sid, handle, DM_NO_TOKEN)) << strerror(errno);
    EXPECT_EQ("<absent>", attr(DMI_ATTR_PMIG));
    EXPECT_EQ("<absent>", attr(DMI_ATTR_EXTID));
    EXPECT_EQ(DMI_MIG_RESIDENT, dmiGetFileMigStat(sid, handle, DM_NO_TOKEN, nullptr));
    dm_region_t *left = nullptr;
    unsigned count = 99;
    EXPECT_EQ(0, dmiGetManagedRegions(sid, handle, DM_NO_TOKEN, &left, &count));
    EXPECT_EQ(0u, count);
    if (left != nullptr)
        vudFree(left, __FILE__, __LINE__);
    // Again, on the plain file: nothing to remove is no failure.
    EXPECT_EQ(0, dmiResetFileMigStat(sid, handle, DM_NO_TOKEN));
}

TEST_F(MigRecord, DmapiStatusIntoTheWorkRecord) {
    dm_stat_t status;
    ASSERT_EQ(1, facade->getFileAttr(sid, handle, DM_NO_TOKEN, DM_AT_STAT, &status));
    struct stat st;
    ASSERT_EQ(0, stat(path.c_str(), &st));
    dm_igen_t igen = 0;
    ASSERT_EQ(1, handleGetIgen(&handle, &igen));
    rec->timesNsecKnown = 1; // of an earlier status: this one has seconds only
    mkMigFileFromDmStat(status, igen, rec.get());
    EXPECT_EQ(0, rec->timesNsecKnown);
    mkMigFileTakeTimesNsec(5, 6, rec.get());
    EXPECT_EQ(1, rec->timesNsecKnown);
    EXPECT_EQ(5u, rec->mtimeNsecSeen);
    EXPECT_EQ(6u, rec->ctimeNsecSeen);
    EXPECT_EQ(0u, rec->st.mtimeNsec) << "the stat data keeps what it had";
    EXPECT_EQ(5u, rec->fileSize);
    EXPECT_EQ(5, rec->st.st_size);
    EXPECT_EQ(static_cast<uint64_t>(st.st_ino), rec->st.st_ino);
    EXPECT_EQ(st.st_mode, rec->st.st_mode);
    EXPECT_EQ(static_cast<uint64_t>(st.st_mtim.tv_sec), rec->mtime);
    EXPECT_EQ(rec->mtime, rec->st.mtimeSec);
    EXPECT_EQ(100u, rec->fidLen);
    uint64_t ino = 0;
    for (int i = 7; i >= 0; i--)
        ino = ino << 8 | rec->fid[i];
    EXPECT_EQ(static_cast<uint64_t>(st.st_ino), ino);
    EXPECT_EQ(igen, le32(rec->fid + 8));
}

// The stored forms as another reader sees them: Python's struct module
// unpacks a record and a work record written here.
TEST(MigRecordStoredForms, PythonStructReadsThem) {
    if (system("python3 -c 'import struct' >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "no python3";
    char d[] = "/tmp/migpy_XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(d));
    std::string dir = d;
    dmiInfo info = sampleInfo();
    uint8_t b[DMI_INFO_SIZE];
    dmiInfoWrite(&info, b);
    std::ofstream(dir + "/obj", std::ios::binary).write(reinterpret_cast<char *>(b), sizeof b);
    std::unique_ptr<mkMigFile> r(new mkMigFile{});
    strcpy(r->fsName, "/srv/hsmvol1");
    strcpy(r->path, "/srv/hsmvol1/a");
    r->fd = -1;
    r->resStat = 2;
    r->fileSize = 123456789012ULL;
    r->dataSize = 4096;
    r->flag1 = 0x208;
    r->sid = 0xABCDEF;
    r->setServerName = 1;
    r->migPrepared = 1;
    r->st.st_size = 123456789012LL;
    r->st.st_ino = 77;
    std::vector<uint8_t> m(MK_MIG_FILE_SIZE);
    mkMigFileWrite(r.get(), m.data());
    std::ofstream(dir + "/mig", std::ios::binary).write(reinterpret_cast<char *>(m.data()), m.size());
    std::string cmd = "python3 '" + vudtest::sourceDir() + "/hsm/dmapi/tests/check_records.py' '" +
                      dir + "/obj' '" + dir + "/mig' 2>&1";
    FILE *p = popen(cmd.c_str(), "r");
    ASSERT_NE(nullptr, p);
    char out[4096];
    size_t n = fread(out, 1, sizeof out - 1, p);
    out[n] = 0;
    int st = pclose(p);
    EXPECT_EQ(0, st) << out;
    EXPECT_STREQ("ok\n", out);
    system(("rm -rf '" + dir + "'").c_str());
}

} // namespace

namespace {

struct stat gNow;
int gNowRc = 0;
int nowStat(const char *, struct stat *st) {
    *st = gNow;
    return gNowRc;
}

} // namespace

// The change check before a stub's punch against the status the prepare
// took: the nanoseconds of mtime and ctime count where the prepare read
// them (a write within the prepare's second differs there alone), whole
// seconds where it did not, and the size always.
TEST(MigChangeCheck, NanosecondsWhereKnownSecondsElseAndTheSize) {
    struct Case {
        const char *what;
        int known;
        long mtimeNsec, ctimeNsec; // the file's now; the prepare saw 100, 200
        long long size;            // the prepare saw 4096
        long ctimeSecDelta;
        int statRc;
        bool unchanged;
    } cases[] = {
        {"nothing changed", 1, 100, 200, 4096, 0, 0, true},
        {"written within the second", 1, 300, 400, 4096, 0, 0, false},
        {"its ctime alone moved within the second", 1, 100, 201, 4096, 0, 0, false},
        {"its ctime a second later", 1, 100, 200, 4096, 1, 0, false},
        {"a new size, the same times", 1, 100, 200, 8192, 0, 0, false},
        {"nanoseconds unknown: seconds alone", 0, 300, 400, 4096, 0, 0, true},
        {"nanoseconds unknown, a new size", 0, 100, 200, 100, 0, 0, false},
        {"the file cannot be read", 1, 100, 200, 4096, 0, -1, false},
    };
    dmiSetMigStatFn(nowStat);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::unique_ptr<mkMigFile> rec(new mkMigFile{});
        strcpy(rec->path, "/managed/f");
        rec->st.mtimeSec = 1700000000;
        rec->st.ctimeSec = 1700000010;
        rec->st.st_size = 4096;
        if (c.known)
            mkMigFileTakeTimesNsec(100, 200, rec.get());
        memset(&gNow, 0, sizeof gNow);
        gNow.st_mtim.tv_sec = 1700000000;
        gNow.st_mtim.tv_nsec = c.mtimeNsec;
        gNow.st_ctim.tv_sec = 1700000010 + c.ctimeSecDelta;
        gNow.st_ctim.tv_nsec = c.ctimeNsec;
        gNow.st_size = c.size;
        gNowRc = c.statRc;
        EXPECT_EQ(c.unchanged, dmiMigUnchanged(rec.get(), "test"));
    }
    dmiSetMigStatFn(nullptr);
}
