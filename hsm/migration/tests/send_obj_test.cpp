// The object sender against the storage-server test peer: a migrated file
// sent in a transaction the test opens is stored with its bytes and its
// attribute record; the verbs of the insert types; the size estimate.
#include "hsm/migration/send_obj.h"

#include <gtest/gtest.h>

#include <pwd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>

#include "emulation/dmapi/dmapi.h"
#include "hsm/dmapi/dmi_file.h"
#include "hsm/migration/confirm_pacing.h"
#include "hsm/migration/migrate_out.h"
#include "hsm/migration/tests/sender_fixture.h"
#include "testing/dmapi_hooks/dmemu.h"
#include "testing/peer/peer_objects.h"
#include "verbs/txn_verbs.h"

using namespace sendtest;

namespace {

// The file system id that prepare() puts on the file spec and that a stored object must report
// back.
constexpr uint32_t kFs = 7;

// The object id of a migrated file, 28 bytes long. prepare() copies all of them into the block's
// dependent attributes, so the array must not outgrow that field, and the migration test looks its
// object up in the store by the same bytes.
const Bytes kId = {1, 1, 2, 12, 0, 0, 0, 0, 0x7F, 0, 0, 1, 0x07, 0xEA, 0x0C, 0x11,
                   0, 0x0F, 0x42, 0x40, 0x18, 0x19, 0xA5, 0xFF, 0x00, 0x41, 0x2A, 0x3F};

// A session over loopback to the peer with the transaction and object
// handlers, and the in-process DMAPI layer managing the scratch directory.
class SendObjPeer : public verbtest::PeerFixture, protected SenderBase {
protected:
    void SetUp() override {
        PeerFixture::SetUp();
        openBase();
        char tmpl[] = "/tmp/vud-store-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        storeDir = tmpl;
        // Shared between the fixture and the server's handlers: they fill it while the test reads
        // it through this pointer.
        store = std::make_shared<vudpeer::PeerObjectStore>(storeDir);
        vudpeer::installObjectHandlers(server, txn, store);
        // TxnBlock is cleared as raw bytes, so pointers and options a test does not set are null
        // or zero, which means no compression and no encryption.
        memset(&block, 0, sizeof(block));
    }
    void TearDown() override {
        // Only a startDmapi() that got as far as its session leaves anything to reset here.
        if (dmapiOn) {
            dmiSetSid(0);
            dmemu_reset();
        }
        closeBase();
        PeerFixture::TearDown();
        std::error_code ec;
        std::filesystem::remove_all(storeDir, ec);
        // The DMAPI state directory lies beside storeDir, not in it, so it needs a removal of its
        // own. The error code overload does not throw when the directory was never made.
        std::filesystem::remove_all(storeDir + "-dm", ec);
    }
    // Reads invisibly through the DMAPI layer need a session on a managed
    // file system.
    bool startDmapi() {
        if (geteuid() != 0)
            return false;
        dmemu_set_mode(DMEMU_INPROCESS);
        dm_fsid_t fsid = 0;
        if (dmemu_enable_fs(dir.c_str(), (storeDir + "-dm").c_str(), 0, 0, &fsid) != 0)
            return false;
        dmemu_reset();
        dm_sessid_t sid = DM_NO_SESSION;
        char info[] = "sender test";
        if (dm_create_session(DM_NO_SESSION, info, &sid) != 0)
            return false;
        dmiSetSid(sid);
        // Set last, once the session exists, because TearDown() takes it as the sign that there is
        // a session to drop.
        dmapiOn = true;
        return true;
    }
    // A block for the named file with its attributes read.
    void prepare(const std::string &name, uint32_t type) {
        block.fileSpec = specOf(name);
        fmSetfsID(block.fileSpec, kFs);
        block.txnType = type;
        ASSERT_EQ(fioGetAttrib(block.fileSpec, &block.attrib, 0), 0);
        // These fields are set after the attributes are read, so that the read cannot overwrite
        // them.
        block.attrib.os = ATTRIB_OS_UNIX;
        block.attrib.clientKind = 1;
        block.attrib.build = ATTRIB_BUILD_LEVEL;
        block.attrib.mod = ATTRIB_MOD_LEVEL;
        block.attrib.mcNum = 2;
        block.attrib.cgNum = 1;
        memcpy(block.attrib.dep.objId, kId.data(), kId.size());
    }
    // Returns the result of the send and passes the server's vote out through the parameter. The
    // transaction is ended even after a failed send, so a caller has to check both values. The
    // checks are EXPECT because ASSERT does not compile in a function that returns a value.
    int sendInTxn(uint8_t *vote) {
        EXPECT_EQ(cuBeginTxn(session), 0);
        // The confirm settings belong to this one send: thresholds and timer are set up before it,
        // and they are destroyed as soon as it returns.
        dsConfirmSet *confirms = dsCreateConfirmSettings(0, 60, 0, nullptr);
        dsSetupConfirmThresholds(confirms);
        dsStartTxnConfirmTimer(confirms);
        int rc = sdSendObj(session, &block, Reports::callback, &reports, confirms, 0, nullptr,
                           nullptr, nullptr, 0, 0, nullptr, nullptr);
        dsDestroyConfirmSettings(confirms);
        uint16_t reason = 0;
        EXPECT_EQ(cuEndTxn(session, vote, &reason), 0);
        return rc;
    }

    std::string storeDir;
    std::shared_ptr<vudpeer::PeerObjectStore> store;
    bool dmapiOn = false;
    TxnBlock block;
    Reports reports;
};

TEST_F(SendObjPeer, AMigratedFileIsStoredWithItsBytes) {
    if (!startDmapi())
        GTEST_SKIP() << "needs root and the in-process DMAPI layer";
    const Bytes content = randomBytes(150000, 11);
    writeFile(pathOf("mig"), content);
    prepare("mig", TXN_TYPE_MIGRATE);
    // The block only points to this handle, so it has to live until sendInTxn() returns.
    MoHandle_t handle{};
    block.migcbData = &handle;
    block.migKind = 2;
    uint8_t vote = 0;
    ASSERT_EQ(sendInTxn(&vote), 0);
    EXPECT_EQ(vote, 1);

    auto stored = store->find(kId);
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(stored->fsID, kFs);
    // Dropping four characters takes a leading "/tmp" off: a directory "/tmp/x" would give the
    // alias "/x/mig".
    EXPECT_EQ(stored->alias, dir.substr(4) + "/mig");
    // The attribute record: the 22-byte header, its dependent length, the
    // size of the file.
    ASSERT_EQ(stored->objInfo.size(), 22u + 114);
    EXPECT_EQ(stored->objInfo[0], 9);
    // Bytes 3 and 4 are the dependent length, high byte first: 0x0072 is 114, the same 114 that
    // the size check above adds to the header.
    EXPECT_EQ(stored->objInfo[3], 0x00);
    EXPECT_EQ(stored->objInfo[4], 0x72);
    // Bytes 8 to 15 hold the file size, high byte first. For 150000 the last three are 0x02, 0x49
    // and 0xF0, and the loop goes from 2 to 585 to 150000.
    uint64_t size = 0;
    for (int i = 8; i < 16; i++)
        size = size << 8 | stored->objInfo[i];
    EXPECT_EQ(size, content.size());
    const Bytes data = store->data(kId);
    ASSERT_GE(data.size(), 11u);
    EXPECT_EQ(data[0], 0x80);
    EXPECT_EQ(fileDataOf(data, 11), content);
    // The stored data starts with an 11-byte header that the block's count leaves out.
    EXPECT_EQ(block.bytesSent, data.size() - 11);
    EXPECT_EQ(block.bytesProc, block.bytesSent);
    EXPECT_GT(block.sendStartTime, 0);
}

TEST_F(SendObjPeer, ABackupOfAFileIsStoredWithItsBytes) {
    const Bytes content = textLike(80000);
    writeFile(pathOf("b"), content);
    prepare("b", 1);
    uint8_t vote = 0;
    ASSERT_EQ(sendInTxn(&vote), 0);
    EXPECT_EQ(vote, 1);
    auto all = store->all();
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].kind, 'B');
    EXPECT_EQ(fileDataOf(store->data(all[0].id), 11), content);
}

TEST_F(SendObjPeer, AnEmptyFileSendsOnlyItsInsert) {
    writeFile(pathOf("empty"), {});
    prepare("empty", 1);
    // Stale counts, so that the zeros expected below show that the sender resets them even when
    // there is no data to send.
    block.bytesSent = 99;
    block.bytesProc = 99;
    uint8_t vote = 0;
    ASSERT_EQ(sendInTxn(&vote), 0);
    EXPECT_EQ(block.bytesSent, 0u);
    EXPECT_EQ(block.bytesProc, 0u);
    for (const auto &v : receivedBytes())
        EXPECT_FALSE(isDataVerb(v));
}

TEST_F(SendObjPeer, AnArchiveWithoutASessionOwnerBelongsToItsCaller) {
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to send as another user";
    const passwd *nobody = getpwnam("nobody");
    const uid_t other = nobody != nullptr ? nobody->pw_uid : 43210;
    // Without a "nobody" entry the uid is assumed to have no name, and the owner is then expected
    // as the decimal number.
    const std::string otherName = nobody != nullptr ? "nobody" : "43210";
    writeFile(pathOf("a"), textLike(3000));
    // The file is readable by everyone, as an archive by another user needs.
    ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
    ASSERT_EQ(chmod(pathOf("a").c_str(), 0644), 0);
    struct Case {
        const char *what;
        const char *sessionOwner;
        uid_t caller;
        std::string owner;
    } cases[] = {
        {"root without a session owner", "", 0, "root"},
        {"another user without a session owner", "", other, otherName},
        {"the session owner, whoever calls", "alice", other, "alice"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        prepare("a", 6);
        // Set in every case, the empty string included, because the session is shared and would
        // otherwise keep the owner of the case before.
        session->sessSetString(8, c.sessionOwner); // the owner string of the session
        // Objects of earlier cases stay in the store, so each case checks for exactly one more.
        // The three expected owners differ, so an older copy cannot satisfy a later search.
        const size_t before = store->all().size();
        // The send runs in a thread of its own whose real uid alone is the
        // caller's (the raw call changes that thread only).
        int rc = -1;
        uint8_t vote = 0;
        std::thread([&] {
            // The two -1 arguments leave the effective and saved uid at root. If the call fails,
            // rc stays -1 and the assertion after the join stops the test.
            if (syscall(SYS_setresuid, c.caller, -1, -1) != 0)
                return;
            rc = sendInTxn(&vote);
        }).join();
        ASSERT_EQ(rc, 0);
        // The main thread must still be root, or the next case could not change its uid.
        EXPECT_EQ(getuid(), 0u);
        auto all = store->all();
        ASSERT_EQ(all.size(), before + 1);
        bool found = false;
        for (const auto &o : all)
            if (o.kind == 'A' && o.owner == c.owner)
                found = true;
        EXPECT_TRUE(found) << "no archive copy of " << c.owner;
    }
}

// ---- The verbs, over the recording peer -------------------------------------

class SendObjVerbs : public CannedSender {
protected:
    void SetUp() override {
        CannedSender::SetUp();
        memset(&block, 0, sizeof(block));
    }
    void prepare(const std::string &name, uint32_t type) {
        block.fileSpec = specOf(name);
        block.txnType = type;
        ASSERT_EQ(fioGetAttrib(block.fileSpec, &block.attrib, 0), 0);
        block.attrib.mcNum = 2;
        block.attrib.cgNum = 1;
    }
    // Sends without a transaction or confirm settings; the verbs end up in peer.sent.
    int send() {
        return sdSendObj(session, &block, Reports::callback, &reports, nullptr, 0, nullptr,
                         nullptr, nullptr, 0, 0, nullptr, nullptr);
    }
    TxnBlock block;
    Reports reports;
};

TEST_F(SendObjVerbs, AMigrationUpdateSendsMigrUpdAndNoData) {
    writeFile(pathOf("u"), textLike(100));
    prepare("u", TXN_TYPE_MIGR_UPDATE);
    block.actionFlags = 0x1; // the attribute record travels
    // A stale count again: an update carries no file data, so the sender must bring it back to
    // zero.
    block.bytesSent = 5;
    ASSERT_EQ(send(), 0);
    ASSERT_EQ(peer.sent.size(), 1u);
    EXPECT_EQ(peer.sent[0][2], 0x31); // MigrUpd
    EXPECT_EQ(block.bytesSent, 0u);
}

TEST_F(SendObjVerbs, FlagBytesFollowTheBlock) {
    writeFile(pathOf("f"), textLike(10));
    prepare("f", TXN_TYPE_MIGRATE);
    // Bit 0x40 is set beforehand to show that the sender clears it for a block that is not
    // eligible, although deduplication is on in the options.
    block.attrib.flagsA = 0x40 | 0x01;
    block.compressType = 1;
    block.encryptKind = 1; // asked for DES: AES is what new data gets
    options->deduplication = 1;
    block.dedupEligible = 0; // migrated files never go the deduplicated way
    // The insert's send fails; the flags were set before it.
    peer.failNextSend(-50);
    EXPECT_EQ(send(), -50);
    EXPECT_EQ(block.attrib.flagsA & 0x40, 0);
    EXPECT_EQ(block.attrib.flagsA & (ATTRIB_A_ENCRYPTED | ATTRIB_A_COMPRESSED),
              ATTRIB_A_ENCRYPTED | ATTRIB_A_COMPRESSED);
    // The mask compares the low five bits as a whole, so any other bit set among them fails the
    // test too.
    EXPECT_EQ(block.attrib.flagsB & 0x1F, ATTRIB_B_CLIENT_KEY | ATTRIB_B_AES128);
}

TEST_F(SendObjVerbs, AnInvalidTypeSendsNothing) {
    writeFile(pathOf("i"), textLike(10));
    prepare("i", 77);
    EXPECT_EQ(send(), SD_RC_INVALID_TYPE);
    EXPECT_TRUE(peer.sent.empty());
}

// The expected values are the size divided by 1024, rounded down, plus one, in kilobytes; only
// size 0 stays 0. An exact multiple therefore still gains a kilobyte: 1024 gives 2048, as 1025
// does. A second argument of 1 adds 102400 bytes, so 1025 becomes 104448.
TEST(SendObjEstimate, WholeKilobytesAndARaiseAfterARefusal) {
    EXPECT_EQ(sdSizeEstimate(0, 0), 0u);
    EXPECT_EQ(sdSizeEstimate(1, 0), 1024u);
    EXPECT_EQ(sdSizeEstimate(1023, 0), 1024u);
    EXPECT_EQ(sdSizeEstimate(1024, 0), 2048u);
    EXPECT_EQ(sdSizeEstimate(2048, 0), 3072u);
    EXPECT_EQ(sdSizeEstimate(1025, 1), 2048u + 102400);
    EXPECT_EQ(sdSizeEstimate(1024, 1), 2048u + 102400);
}

} // namespace
