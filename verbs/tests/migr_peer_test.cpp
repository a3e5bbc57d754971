// A migrated file's object inserted into the storage-server test peer,
// queried, and retrieved whole and in part over loopback, its attribute
// record and external object id coming back byte for byte.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <unistd.h>

#include "fileio/net_attrib.h"
#include "testing/peer/peer_objects.h"
#include "fileio/file_spec.h"
#include "verbs/archive_verbs.h"
#include "verbs/backup_resp_verbs.h"
#include "verbs/backup_verbs.h"
#include "verbs/migr_verbs.h"
#include "verbs/query_resp_verbs.h"
#include "verbs/tests/verb_fixtures.h"
#include "verbs/txn_verbs.h"
#include "verbs/verb_fields.h"
#include "verbs/verb_table.h"

using namespace verbtest;

namespace {

// File space 3 and class 2 differ so that a swap of the two arguments would show in the stored
// object.
constexpr uint32_t kFs = 3;
constexpr uint32_t kClass = 2;

// Fixture that joins a session to a test server whose objects live in a temporary directory. A
// test builds an attribute record with objInfoFor, stores it and its data through insert, and
// reads a retrieval back with receiveStream. The store is shared with the server's handlers, so a
// test can compare what travelled over the session with what was really kept.
class MigrPeer : public PeerFixture {
protected:
    void SetUp() override {
        // Runs first because the handlers installed below need the base's server and transaction.
        PeerFixture::SetUp();
        char tmpl[] = "/tmp/vud-objects-XXXXXX";
        // mkdtemp overwrites the X characters in place, so the template has to be a writable array
        // and is copied to dir afterwards.
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        store = std::make_shared<vudpeer::PeerObjectStore>(dir);
        vudpeer::installObjectHandlers(server, txn, store);
        // 28 raw bytes with zeros among them, so the id is compared by length and never as a C
        // string.
        id = {1, 1, 2, 12, 0, 0, 0, 0, 0x7F, 0, 0, 1, 0x07, 0xEA, 0x0C, 0x11,
              0, 0x0F, 0x42, 0x40, 0x18, 0x19, 0xA5, 0xFF, 0x00, 0x41, 0x2A, 0x3F};
    }
    void TearDown() override {
        // The server's side is taken down before its directory is removed. The error_code overload
        // keeps a failed removal from throwing.
        PeerFixture::TearDown();
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }

    // The attribute record of a migrated file, in network form.
    Bytes objInfoFor(uint64_t size) {
        // Value initialization zeroes the fields that are not named here, which keeps the encoded
        // record the same from run to run.
        Attrib a{};
        a.os = ATTRIB_OS_UNIX;
        a.fsType = 7;
        a.clientKind = 1;
        a.objSize = size;
        a.attrFlags = 1;
        a.flagsA = 2u << ATTRIB_A_MIGSTATE_SHIFT;
        a.build = ATTRIB_BUILD_LEVEL;
        a.mod = ATTRIB_MOD_LEVEL;
        a.dep.version = ATTRIBDEP_VERSION_CURRENT;
        a.dep.inode = 4711;
        a.dep.mode = 0100640;
        a.dep.uid = 1000;
        a.dep.mtime = 1700000000;
        // The object id is also embedded in the record itself, which lets the query test find it
        // in the decoded attributes.
        memcpy(a.dep._adu_sMigObjId, id.data(), id.size());
        Bytes out(NETATTRIB_MAX_LEN);
        // The buffer starts at the maximum length and shrinks to the length AttribToObjInfo
        // returns.
        out.resize(AttribToObjInfo(out.data(), &a));
        return out;
    }

    // One Data verb with these bytes.
    int sendData(const Bytes &data) {
        // Builds the verb in the session's own buffer: the data goes behind a 4-byte header whose
        // length counts those 4 bytes too. The data must fit the buffer; callers pass 30000 bytes
        // at most.
        uint8_t *verb = session->sessGetBufferP();
        memcpy(verb + 4, data.data(), data.size());
        cuSetVerbHeader(verb, vc::Data, uint32_t(4 + data.size()));
        return session->sessSendVerb(verb);
    }

    // Inserts the object with its data in one transaction; the server's vote.
    uint8_t insert(const Bytes &info, const Bytes &data, const char *alias) {
        // The order is the protocol's: begin, the insert with the announced size, the data, then
        // the end. Failures are EXPECTs because a function that returns a value cannot use ASSERT.
        EXPECT_EQ(cuBeginTxn(session), 0);
        EXPECT_EQ(cuMigrIns(session, kFs, id.data(), kClass, info.data(), uint32_t(info.size()),
                            alias, data.size(), SM_WAIT, SM_WAIT),
                  0);
        // 100000 bytes travel as three verbs of 30000 and one of 10000.
        for (size_t at = 0; at < data.size(); at += 30000)
            EXPECT_EQ(sendData(Bytes(data.begin() + long(at),
                                     data.begin() + long(std::min(data.size(), at + 30000)))),
                      0);
        // The vote goes in as 1, to commit, and comes back as the server's decision: 2 when the
        // server aborts.
        uint8_t vote = 1;
        uint16_t reason = 0;
        EXPECT_EQ(cuEndTxn(session, &vote, &reason), 0);
        return vote;
    }

    // Receives a retrieval's stream: the data between MigrBeginData and
    // MigrEndData; the EndTxn vote goes to *vote.
    Bytes receiveStream(uint8_t *vote, uint8_t *endReason) {
        Bytes data;
        *vote = 0;
        // Runs until an EndTxn, a failed receive or an unexpected verb.
        for (;;) {
            uint8_t *verb = nullptr;
            int rc = session->sessRecvVerb(&verb);
            EXPECT_EQ(rc, 0);
            // Without this return a failed receive would go on to read a null verb.
            if (rc != 0)
                return data;
            uint32_t code = cuGetVerbCode(verb), length = cuGetVerbLength(verb);
            if (code == vc::Data) {
                // The verb's length includes the header, so the data ends at verb + length, not at
                // verb + 4 + length.
                data.insert(data.end(), verb + 4, verb + length);
            } else if (code == vc::MigrBeginData || code == vc::MigrEndData) {
                uint16_t n = 0;
                // The variable area starts at 8 in MigrBeginData and at 9 in MigrEndData, which
                // has a reason byte at offset 8.
                const uint8_t *p = cuGetVcharData(verb, 4, code == vc::MigrBeginData ? 8 : 9, &n);
                EXPECT_EQ(Bytes(p, p + n), id);
                if (code == vc::MigrEndData)
                    *endReason = verb[8];
            } else if (code == vc::EndTxn) {
                *vote = verb[4];
                return data;
            } else {
                ADD_FAILURE() << "unexpected verb " << code;
                return data;
            }
        }
    }

    std::string dir;
    std::shared_ptr<vudpeer::PeerObjectStore> store;
    Bytes id;
};

TEST_F(MigrPeer, InsertQueryRetrieveWholeAndInPart) {
    const Bytes data = [] {
        // The added i >> 8 stops the pattern from repeating every 256 bytes: byte 0 is 0 and byte
        // 256 is 1. Slices that were lost or moved would therefore show.
        Bytes d(100000);
        for (size_t i = 0; i < d.size(); i++)
            d[i] = uint8_t(i * 131 + (i >> 8));
        return d;
    }();
    const Bytes info = objInfoFor(data.size());
    ASSERT_EQ(insert(info, data, "/fs/dir/big.bin"), 1);

    // Stored byte for byte.
    auto stored = store->find(id);
    // Stops the test here if nothing was stored, since the next lines dereference the result.
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(stored->objInfo, info);
    EXPECT_EQ(stored->fsID, kFs);
    EXPECT_EQ(stored->alias, "/fs/dir/big.bin");
    EXPECT_EQ(store->data(id), data);

    // Queried by its id, in both response forms.
    for (bool plain : {false, true}) {
        SCOPED_TRACE(plain ? "MigrQryResp" : "MigrQryRespEnhanced2");
        // Switches the server's response form; the same expectations must hold for both.
        store->setPlainResponses(plain);
        ASSERT_EQ(cuMigrQryItem(session, id.data(), 0), 0);
        uint32_t fs = 0;
        uint8_t got[28] = {};
        char alias[256];
        Attrib a{};
        ServerAttrib sa{};
        ASSERT_EQ(cuGetMigrQryResp(session, &fs, got, alias, sizeof alias, &a, &sa), 0);
        EXPECT_EQ(fs, kFs);
        EXPECT_EQ(Bytes(got, got + 28), id);
        EXPECT_STREQ(alias, "/fs/dir/big.bin");
        EXPECT_EQ(a.objSize, data.size());
        EXPECT_EQ(a.mcNum, kClass);
        EXPECT_EQ(a.dep.inode, 4711u);
        EXPECT_EQ(Bytes(a.dep._adu_sMigObjId, a.dep._adu_sMigObjId + 28), id);
        // What came back writes the same record again.
        Bytes again(NETATTRIB_MAX_LEN);
        // Encoding the decoded attributes again catches a field that one direction handles and the
        // other drops.
        again.resize(AttribToObjInfo(again.data(), &a));
        EXPECT_EQ(again, info);
        EXPECT_EQ(cuGetMigrQryResp(session, &fs, got, alias, sizeof alias, &a, &sa),
                  CU_RC_END_OF_LIST);
    }

    // Retrieved whole.
    uint8_t vote = 0, reason = 9;
    // No cuEndTxn follows a retrieval: the server's own EndTxn closes the transaction, and
    // receiveStream consumes it. Reason starts at 9, so the 0 checked below must have come from
    // MigrEndData.
    ASSERT_EQ(cuBeginTxn(session), 0);
    ASSERT_EQ(cuMigrRtrv(session, id.data(), SM_WAIT, MIGR_RTRV_CONFIRM_INTERVAL, 0), 0);
    EXPECT_EQ(receiveStream(&vote, &reason), data);
    EXPECT_EQ(vote, 1);
    EXPECT_EQ(reason, 0);

    // Retrieved in part from inside the object.
    ASSERT_EQ(cuBeginTxn(session), 0);
    // The range begins 6 bytes before the 64 KiB mark and crosses it: 65530 + 4096 = 69626, the
    // end of the expected slice.
    ASSERT_EQ(cuMigrRtrvPartial(session, id.data(), SM_WAIT, 0x80000, 0, 65530, 4096), 0);
    EXPECT_EQ(receiveStream(&vote, &reason), Bytes(data.begin() + 65530, data.begin() + 69626));
}

TEST_F(MigrPeer, PartialRetrievalBeyondFourGiB) {
    // The record claims more than 4 GiB while 16 bytes are sent. The stored file is stretched
    // directly afterwards, which spares the transfer.
    const Bytes info = objInfoFor((1ull << 32) + 8192);
    ASSERT_EQ(insert(info, Bytes(16, 0x11), "/fs/huge"), 1);
    // The stored object grows, sparse, past 4 GiB; a marker sits at 2^32 + 21.
    const uint64_t at = (1ull << 32) + 21;
    Bytes marker(4096);
    for (size_t i = 0; i < marker.size(); i++)
        marker[i] = uint8_t(i ^ 0x5A);
    int fd = open(store->dataPath(id).c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    // The file ends at least 4096 bytes behind the marker, so the requested range lies wholly
    // inside it.
    if (ftruncate(fd, off_t(at + 8192)) != 0 ||
        pwrite(fd, marker.data(), marker.size(), off_t(at)) != ssize_t(marker.size())) {
        // GTEST_SKIP returns from the test, so the descriptor is closed before it.
        close(fd);
        GTEST_SKIP() << "the temporary file system takes no sparse file past 4 GiB";
    }
    close(fd);

    uint8_t vote = 0, reason = 9;
    ASSERT_EQ(cuBeginTxn(session), 0);
    ASSERT_EQ(cuMigrRtrvPartial(session, id.data(), SM_WAIT, 0x80000, 0, at, 4096), 0);
    EXPECT_EQ(receiveStream(&vote, &reason), marker);
    EXPECT_EQ(vote, 1);
    // The offset travelled as its two words.
    auto verbs = receivedBytes();
    // Points into verbs, which outlives it. The size test guards the look at the code in byte 2.
    const Bytes *partial = nullptr;
    for (const Bytes &v : verbs)
        if (v.size() > 2 && v[2] == vc::MigrRtrvPartial)
            partial = &v;
    ASSERT_NE(partial, nullptr);
    // 2^32 + 21 splits into a high word of 1 at offset 14 and a low word of 21 at offset 18.
    EXPECT_EQ(cuGetU32(partial->data(), 14), 1u);
    EXPECT_EQ(cuGetU32(partial->data(), 18), 21u);
}

TEST_F(MigrPeer, AbortKeepsNothingAndDeleteRemoves) {
    const Bytes info = objInfoFor(4);
    // Makes the server abort with reason 17 until the vote is set again.
    txn->setVote(2, 17);
    EXPECT_EQ(insert(info, Bytes(4, 1), "/fs/a"), 2);
    EXPECT_FALSE(store->find(id).has_value());

    // An update that the server aborts is reported with the server's reason.
    ASSERT_EQ(cuBeginTxn(session), 0);
    ASSERT_EQ(cuMigrUpd(session, kFs, id.data(), nullptr, 0, "/fs/b", MIGR_UPD_ALIAS), 0);
    EXPECT_EQ(cuSingleVerbTxnEnd(session), 17);

    // Back to commit; otherwise the inserts and updates below would be aborted too.
    txn->setVote(1, 0);
    ASSERT_EQ(insert(info, Bytes(4, 1), "/fs/a"), 1);
    ASSERT_EQ(cuBeginTxn(session), 0);
    // Rebind and rename share one transaction. Class 9 and the new alias differ from the inserted
    // values, so both changes can be seen in the store.
    ASSERT_EQ(cuMigrRebind(session, kFs, id.data(), 9), 0);
    ASSERT_EQ(cuMigrUpd(session, kFs, id.data(), nullptr, 0, "/fs/b", MIGR_UPD_ALIAS), 0);
    ASSERT_EQ(cuSingleVerbTxnEnd(session), 0);
    auto o = store->find(id);
    ASSERT_TRUE(o.has_value());
    EXPECT_EQ(o->mgmtClass, 9u);
    EXPECT_EQ(o->alias, "/fs/b");

    // All objects of the file space, then the delete.
    ASSERT_EQ(cuMigrQryAll(session, kFs, 0, 0), 0);
    uint32_t fs = 0;
    uint8_t got[28];
    Attrib a{};
    ServerAttrib sa{};
    // A null alias buffer of size 0 is passed when the alias is not wanted. One object is stored,
    // so the second call must report the end of the list.
    EXPECT_EQ(cuGetMigrQryResp(session, &fs, got, nullptr, 0, &a, &sa), 0);
    EXPECT_EQ(cuGetMigrQryResp(session, &fs, got, nullptr, 0, &a, &sa), CU_RC_END_OF_LIST);

    ASSERT_EQ(cuBeginTxn(session), 0);
    ASSERT_EQ(cuMigrDel(session, kFs, id.data()), 0);
    ASSERT_EQ(cuSingleVerbTxnEnd(session), 0);
    EXPECT_FALSE(store->find(id).has_value());
    ASSERT_EQ(cuMigrQryItem(session, id.data(), 0), 0);
    EXPECT_EQ(cuGetMigrQryResp(session, &fs, got, nullptr, 0, &a, &sa), CU_RC_END_OF_LIST);
    // Checked at the end to cover the whole exchange, including the aborted transactions.
    EXPECT_TRUE(server.protocolErrors().empty());
}

TEST_F(MigrPeer, BackupAndArchiveCopiesComeBackByteForByte) {
    fileSpec_t *spec = fmNewFileSpec("/fs", "/dir", "/file.bin");
    ASSERT_NE(spec, nullptr);
    fmSetfsID(spec, kFs);
    // Keeps the names as written; in a case-insensitive file space some verbs upper-case them, and
    // the lowercase comparisons below would fail.
    spec->bIsFSCaseSensitive = 1;
    const Bytes info = objInfoFor(3000);
    const Bytes data(3000, 0x5C);

    // A backup copy and an archive copy, each with its data.
    ASSERT_EQ(cuBeginTxn(session), 0);
    // The data verb must follow its insert inside the same transaction, and the announced size is
    // the size of that data.
    ASSERT_EQ(cuBackIns(session, spec, 1, kClass, 4, "root", info.data(), uint32_t(info.size()),
                        data.size(), SM_WAIT),
              0);
    ASSERT_EQ(sendData(data), 0);
    ASSERT_EQ(cuSingleVerbTxnEnd(session), 0);
    ASSERT_EQ(cuBeginTxn(session), 0);
    ASSERT_EQ(cuArchIns(session, spec, 1, kClass, 5, "root", "yearly", info.data(),
                        uint32_t(info.size()), data.size(), SM_WAIT),
              0);
    ASSERT_EQ(sendData(data), 0);
    ASSERT_EQ(cuSingleVerbTxnEnd(session), 0);
    // The store numbers both kinds of copy from one sequence: the backup is 1 and the archive copy
    // made after it is 2. Another insert placed before them would shift the keys and the objId
    // checks below.
    const auto backup = store->find(vudpeer::copyKey('B', 1));
    ASSERT_TRUE(backup.has_value());
    EXPECT_EQ(backup->objInfo, info);
    EXPECT_EQ(store->data(vudpeer::copyKey('B', 1)), data);
    EXPECT_EQ(store->data(vudpeer::copyKey('A', 2)), data);

    // The backup query with a wildcard finds it with its attributes.
    fileSpec_t *pattern = fmNewFileSpec("/fs", "/dir", "/*");
    ASSERT_NE(pattern, nullptr);
    fmSetfsID(pattern, kFs);
    pattern->bIsFSCaseSensitive = 1;
    nfDate none{};
    ASSERT_EQ(cuBackQry(session, nullptr, pattern, 1, 0, 0, nullptr, 1, 0, &none, false), 0);
    uint32_t fs = 0;
    char hl[64], ll[64];
    Attrib a{}, base{};
    ServerAttrib sa{};
    ASSERT_EQ(cuGetBackQryResp(session, &fs, hl, sizeof hl, ll, sizeof ll, &a, &base, &sa, 0, {}),
              0);
    EXPECT_EQ(fs, kFs);
    // The delimiter sent at the end of the high-level name is back at the front of the low-level
    // one, so the names equal those given to the spec.
    EXPECT_STREQ(hl, "/dir");
    EXPECT_STREQ(ll, "/file.bin");
    EXPECT_EQ(sa.objId, 1u);
    // The copy group passed to cuBackIns returns beside the record, as does the file space id.
    EXPECT_EQ(a.cgNum, 4u);
    Bytes again(NETATTRIB_MAX_LEN);
    again.resize(AttribToObjInfo(again.data(), &a));
    EXPECT_EQ(again, info);
    // Reads the list to its end, so that the archive query below does not meet leftover verbs.
    EXPECT_EQ(cuGetBackQryResp(session, &fs, hl, sizeof hl, ll, sizeof ll, &a, &base, &sa, 0, {}),
              CU_RC_END_OF_LIST);

    // The archive query, with its description.
    ASSERT_EQ(cuArchQry(session, nullptr, pattern, 1, 0, 0, "", 0, &none, &none, &none, &none,
                        nullptr),
              0);
    char descr[32];
    ASSERT_EQ(cuGetArchQryResp(session, &fs, hl, sizeof hl, ll, sizeof ll, &a, &sa, descr,
                               sizeof descr, 0, nullptr),
              0);
    // The same pattern finds the archive copy, not the backup of the same name, as the id 2 shows.
    EXPECT_EQ(sa.objId, 2u);
    EXPECT_STREQ(descr, "yearly");
    EXPECT_EQ(a.objSize, 3000u);
    EXPECT_EQ(cuGetArchQryResp(session, &fs, hl, sizeof hl, ll, sizeof ll, &a, &sa, descr,
                               sizeof descr, 0, nullptr),
              CU_RC_END_OF_LIST);

    // Another name matches nothing.
    fmSetFileName(pattern, "/other");
    // A query without a match is no error: sending it succeeds, and the first fetch reports the
    // end of the list.
    ASSERT_EQ(cuBackQry(session, nullptr, pattern, 1, 0, 0, nullptr, 1, 0, &none, false), 0);
    EXPECT_EQ(cuGetBackQryResp(session, &fs, hl, sizeof hl, ll, sizeof ll, &a, &base, &sa, 0, {}),
              CU_RC_END_OF_LIST);
    fmDeleteFileSpec(pattern);
    fmDeleteFileSpec(spec);
}

} // namespace
