// The object sender's verb by transaction type, over the recording verb
// peer: copies of migrated files made on the server or sent whole by the
// server stanza of their file system, attribute updates, a pending rename,
// mount points and group leaders.
#include "hsm/migration/send_obj.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include "fileio/client_misc.h"
#include "hsm/common/hsm_fs_entry.h"
#include "hsm/migration/tests/sender_fixture.h"
#include "foundation/path_utils.h"
#include "options/policy.h"
#include "platform/wire_fields.h"

using namespace sendtest;

namespace {

// The verb code of a framed verb.
uint32_t codeOf(const Bytes &v) {
    // An extended verb has 0x08 in byte 2 and its real code big-endian in bytes 4 to 7, so 00 00
    // 3E 00 there gives 0x3e00. Anything shorter than 12 bytes falls through to the one-byte code.
    if (v.size() >= 12 && v[2] == 0x08)
        return uint32_t(v[4]) << 24 | uint32_t(v[5]) << 16 | uint32_t(v[6]) << 8 | v[7];
    return v.size() >= 3 ? v[2] : 0;
}

// Answers for the file system probe: 0 counts as managed, -1 as not. SetUp installs the second,
// and configure switches to the first.
int managedProbe(const char *) {
    return 0;
}
int unmanagedProbe(const char *) {
    return -1;
}

class SendObjTypes : public CannedSender {
protected:
    void SetUp() override {
        CannedSender::SetUp();
        // prepare fills in only the spec, the type and the attributes, so the other fields of the
        // block have to start from zero.
        memset(&block, 0, sizeof(block));
        snprintf(options->servername, sizeof options->servername, "SRVA");
        snprintf(options->migrateserver, sizeof options->migrateserver, "SRVB");
        clmSetTarnwellProbeForTesting(unmanagedProbe);
    }
    void TearDown() override {
        // The probe and the file system states outlive the fixture, so they are reset here before
        // the next test can see them.
        clmSetTarnwellProbeForTesting(nullptr);
        DeleteFSStateList();
        CannedSender::TearDown();
    }
    // A block for a file of the scratch directory as its own file space.
    void prepare(const std::string &name, uint32_t type, const Bytes &content) {
        // May be called several times in one test: each call gives the block a new spec, while the
        // earlier ones stay in specs for closeBase to delete. Fields not set here, such as
        // actionFlags, keep their values from the send before.
        std::filesystem::create_directories(dir + "/d");
        writeFile(dir + "/d/" + name, content);
        block.fileSpec = fmNewFileSpec(dir.c_str(), "/d", ("/" + name).c_str());
        specs.push_back(block.fileSpec);
        fmSetfsID(block.fileSpec, 7);
        block.fileSpec->bIsFSCaseSensitive = 1;
        block.txnType = type;
        // A failed assertion returns from prepare only, not from the calling test. mcNum, cgNum
        // and objId are set after the read so that it cannot overwrite them.
        ASSERT_EQ(fioGetAttrib(block.fileSpec, &block.attrib, 0), 0);
        block.attrib.mcNum = 2;
        block.attrib.cgNum = 1;
        memset(block.attrib.dep.objId, 0x5A, sizeof(block.attrib.dep.objId));
    }
    int send() {
        return sdSendObj(session, &block, Reports::callback, &reports, nullptr, 0, nullptr,
                         nullptr, nullptr, 0, 0, nullptr, nullptr);
    }
    std::vector<uint32_t> codes() const {
        std::vector<uint32_t> out;
        for (const auto &v : peer.sent)
            out.push_back(codeOf(v));
        return out;
    }
    // The stanza of the scratch file system's configuration.
    void configure(const char *stanza) {
        // The stanza goes to disk first; then the probe is switched and the known states are
        // dropped, so that the next send looks the file system up afresh. It must therefore run
        // before send.
        std::filesystem::create_directories(HsmFsEntry::getConfigDir(dir));
        HsmFsEntry entry(dir);
        entry.m_fsStanza = stanza;
        entry.m_quota = 1000;
        entry.m_stubsize = 0;
        entry.m_spPreferredNode = 1;
        entry.m_spOwnerNode = 1;
        entry.writeConfig();
        clmSetTarnwellProbeForTesting(managedProbe);
        DeleteFSStateList();
    }
    TxnBlock block;
    Reports reports;
};

TEST_F(SendObjTypes, ACopyOfAMigratedFileByTheServerThatHoldsIt) {
    struct Case {
        uint32_t type;
        const char *migrateServer;
        uint32_t copyVerb;   // the verb when the servers are the same
        bool sameServer;
    } cases[] = {
        {23, "SRVA", 0x8e, true},  // BackMigr
        {24, "srva", 0x8b, true},  // ArchMigr; stanza names ignore case
        {28, "SRVA", 0x8b, true},
        {23, "SRVB", 0, false},
        {24, "SRVB", 0, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.type);
        peer.sent.clear();
        snprintf(options->migrateserver, sizeof options->migrateserver, "%s", c.migrateServer);
        prepare("m" + std::to_string(c.type), c.type, textLike(5000));
        ASSERT_EQ(send(), 0);
        if (c.sameServer) {
            EXPECT_EQ(codes(), std::vector<uint32_t>{c.copyVerb});
            EXPECT_EQ(block.bytesSent, 0u);
        } else {
            // The whole file goes with an ordinary insert.
            ASSERT_GE(peer.sent.size(), 2u);
            EXPECT_NE(codes()[0], 0x8eu);
            EXPECT_NE(codes()[0], 0x8bu);
            // Offset 11 skips the file-data header, so that parsing starts at the byte 5 that
            // opens the block stream.
            EXPECT_EQ(fileDataOf(dataOf(dataVerbs()), 11), textLike(5000));
        }
    }
}

// migrateserver is still SRVB from SetUp, which on its own would send the whole file; the lone
// 0x8e shows that the stanza SRVA was compared with servername instead.
TEST_F(SendObjTypes, TheStanzaOfAManagedFileSystemWinsOverMigrateServer) {
    configure("SRVA");
    prepare("s", 23, textLike(100));
    ASSERT_EQ(send(), 0);
    EXPECT_EQ(codes(), std::vector<uint32_t>{0x8e});
}

TEST_F(SendObjTypes, AttributeUpdatesSendTheirVerbAloneAndRenameAfterwards) {
    prepare("u", 9, textLike(100));
    block.fileSpec->bDoRename = 1;
    fmSetPathName(block.fileSpec, "/d");
    // The new names are string literals lent to the spec, so they are taken back below, before
    // closeBase passes the spec to fmDeleteFileSpec.
    block.fileSpec->newPathName = const_cast<char *>("/e");
    block.fileSpec->newFileName = const_cast<char *>("/v");
    ASSERT_EQ(send(), 0);
    EXPECT_EQ(codes(), (std::vector<uint32_t>{0x91, 0x96})); // BackUpd, BackRename
    block.fileSpec->newPathName = nullptr;
    block.fileSpec->newFileName = nullptr;

    peer.sent.clear();
    prepare("a", 27, textLike(100));
    block.actionFlags = 0x2 | 0x8;
    ASSERT_EQ(send(), 0);
    EXPECT_EQ(codes(), std::vector<uint32_t>{0x94}); // BackUpdAttr

    peer.sent.clear();
    // actionFlags still holds 0xA from the previous send, since prepare leaves it alone; the
    // archive update is expected all the same.
    prepare("v", 36, textLike(100));
    block.archUpdVersionId = 0x0102030405060708ull;
    session->sessSetServerLevel(6, 1, 0, 0);
    ASSERT_EQ(send(), 0);
    EXPECT_EQ(codes(), std::vector<uint32_t>{0x8a}); // ArchUpd
    EXPECT_EQ(block.bytesSent, 0u);
}

TEST_F(SendObjTypes, AMountPointGoesAsALinkWithoutData) {
    prepare("mp", 30, textLike(100));
    // Under the mask 0x38 used below, 0x2A gives 0x28 before the send; the sender has to turn that
    // into 0x10.
    block.attrib.attrFlags = 0x28 | 2; // a mount point
    block.attrib.dep.mode = 040755;
    session->sessSetString(39, "OWNER39");
    ASSERT_EQ(send(), 0);
    ASSERT_EQ(peer.sent.size(), 1u);
    EXPECT_EQ(block.attrib.attrFlags & 0x38, 0x10);
    // 0xA000 is the symbolic link type in st_mode. Mode 040755 is 0x41ED and has neither of these
    // bits, so the sender must have set them in the block's own attributes.
    EXPECT_EQ(block.attrib.dep.mode & 0xA000, 0xA000u);
    EXPECT_EQ(block.bytesSent, 0u);
    EXPECT_EQ(block.bytesProc, 0u);
}

TEST_F(SendObjTypes, AGroupLeaderOpensItsGroupAndInsertsTheLeader) {
    prepare("g", 1, {});
    verbtest::giveFunctions(session, {15});
    session->sessSetString(39, "OWNER39");
    ASSERT_EQ(sdSendGroupLeader(session, block.fileSpec, &block.attrib, 4096), 0);
    ASSERT_EQ(peer.sent.size(), 2u);
    EXPECT_EQ(codeOf(peer.sent[0]), 0x3e00u);
    // The file itself is empty, so 4096 can only come from the size argument.
    EXPECT_EQ(block.attrib.objSize, 4096u);
}

// A re-read takes both a size above 104857600 bytes (100 MiB) and serialization 1 or 2. Exactly
// 100 MiB does not qualify, one byte more does.
TEST_F(SendObjTypes, LargeFilesUnderStaticSerializationHaveTheirAttributesReadAgain) {
    baCopyGroup cg{};
    S_mclass mc{};
    mc.baCG = &cg;
    struct Case {
        uint64_t size;
        uint8_t serialization;
        bool reread;
    } cases[] = {
        {104857600, 1, false},
        {104857601, 1, true},
        {104857601, 2, true},
        {104857601, 4, false}, // dynamic
        {104857601, 0, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.size) + " " + std::to_string(c.serialization));
        prepare("big", 1, {});
        // prepare read the attributes while the file was empty. truncate makes it large without
        // writing data, and the second read picks up the new size, after which the server-side
        // fields have to be set again.
        ASSERT_EQ(truncate((dir + "/d/big").c_str(), off_t(c.size)), 0);
        ASSERT_EQ(fioGetAttrib(block.fileSpec, &block.attrib, 0), 0);
        block.attrib.mcNum = 2;
        block.attrib.cgNum = 1;
        block.attrib.mcP = &mc;
        cg.bacopySer = c.serialization;
        // A record older than the file: a re-read brings the time back.
        block.attrib.dep.mtime = 12345;
        // The first send to the peer fails, which ends the call early with that error; the re-read
        // must therefore happen before the first verb goes out.
        peer.failNextSend(-50);
        EXPECT_EQ(send(), -50);
        EXPECT_EQ(block.attrib.dep.mtime != 12345, c.reread);
        // The server-side fields survive the re-read.
        EXPECT_EQ(block.attrib.mcP, &mc);
        EXPECT_EQ(block.attrib.mcNum, 2u);
    }
}

// The length ahead of the high-level name's map takes one byte, or five for a long name: 0xFF and
// then four bytes. The cases sit on the boundary: "/" with 1023 letters is 1024 characters and
// takes one byte, with 1024 letters it is 1025 and takes five.
TEST_F(SendObjTypes, CaseInsensitiveFileSystemsGetCaseMapsAndUpperCasedNames) {
    struct Case {
        std::string hl;
        unsigned prefix;
    } cases[] = {{"/Dir", 1}, {"/" + std::string(1024, 'a'), 5}, {"/" + std::string(1023, 'a'), 1}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.hl.size());
        fileSpec_t *spec = fmNewFileSpec("/tmp", c.hl.c_str(), "/File");
        specs.push_back(spec);
        uint8_t objInfo[SD_OBJINFO_SIZE] = {};
        unsigned length = 136;
        fileSpec_t *upper = nullptr;
        ASSERT_EQ(sdAppendCaseMap(spec, objInfo, &length, &upper), 0);
        ASSERT_NE(upper, nullptr);
        std::string expectHl = c.hl;
        for (auto &ch : expectHl)
            ch = char(toupper(ch));
        EXPECT_EQ(std::string(upper->hl), expectHl);
        EXPECT_EQ(std::string(upper->ll), "/FILE");
        // The original keeps its names: the file is read under them.
        EXPECT_EQ(std::string(spec->hl), c.hl);
        if (c.prefix == 5) {
            EXPECT_EQ(objInfo[136], 0xFF);
        } else {
            EXPECT_NE(objInfo[136], 0xFF);
        }
        const unsigned hlMap = c.prefix == 5 ? GetFour(objInfo + 137) : objInfo[136];
        EXPECT_EQ(length, 136 + c.prefix + hlMap + caseMapSize(5));
        fmDeleteFileSpec(upper);
    }
}

TEST_F(SendObjTypes, TheRealFileSpaceNameGoesInFrontOfTheHighLevelName) {
    prepare("r", 1, textLike(10));
    block.fileSpec->bVfsQueryBar = 1;
    ASSERT_EQ(send(), 0);
    ASSERT_GE(peer.sent.size(), 2u);
    // Building the string from a range keeps zero bytes, so the search covers the whole verb and
    // not just the part up to the first zero.
    const std::string insert(peer.sent[0].begin(), peer.sent[0].end());
    EXPECT_NE(insert.find(dir + "|/d"), std::string::npos);
    // Flag byte two says so (bit 2) and the file keeps its own names.
    EXPECT_EQ(block.attrib.flagsB & ATTRIB_B_REAL_FS_IN_HL, ATTRIB_B_REAL_FS_IN_HL);
    EXPECT_EQ(std::string(block.fileSpec->hl), "/d");
    EXPECT_EQ(fileDataOf(dataOf(dataVerbs()), 11), textLike(10));
}

TEST_F(SendObjTypes, TheInsertOfACaseInsensitiveFileCarriesUpperCasedNames) {
    prepare("Mixed", 1, textLike(10));
    block.fileSpec->bIsFSCaseSensitive = 0;
    ASSERT_EQ(send(), 0);
    ASSERT_GE(peer.sent.size(), 2u);
    const std::string insert(peer.sent[0].begin(), peer.sent[0].end());
    EXPECT_NE(insert.find("MIXED"), std::string::npos);
    EXPECT_EQ(insert.find("Mixed"), std::string::npos);
    // The data was read from the file under its own name.
    EXPECT_EQ(fileDataOf(dataOf(dataVerbs()), 11), textLike(10));
}

} // namespace
