// The deduplicated data path against the storage-server test peer with its
// chunk store: headers, chunks with their data the first time and as
// references after that, the object stored whole, and EndDataStream
// carrying the MD5 of the data section as md5sum computes it.
#include "hsm/migration/dedup_send.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <sys/stat.h>

#include "fileio/file_attrib.h"
#include "fileio/file_spec.h"
#include "hsm/migration/send_file_data.h"
#include "hsm/migration/tests/sender_fixture.h"
#include "messages/trace.h"
#include "options/global_options.h"
#include "transforms/dedup_worker.h"
#include "transforms/tests/dedup_fixture.h"
#include "verbs/migr_verbs.h"
#include "verbs/txn_verbs.h"

namespace {

using deduptest::Bytes;

// Sends scratch files through SendFileData with a dedup worker on a session to the test peer, then
// checks the result from both ends: the verbs the peer received, the objects and chunks it holds,
// and the byte counters left in the TxnBlock. SetUp builds the worker and points the global
// optionsP at the fixture's options. send() wraps one file in its own transaction, after which
// lastTxn() and lastId lead to what that transaction carried and stored. Chunks stay known between
// the transactions of a test, so equal content sent again travels as references.
constexpr uint32_t kEndDataStream = 0x700;
constexpr uint32_t kDistDedupChunk = 0x600;

// The hexadecimal MD5 of the file as md5sum prints it.
std::string md5sum(const std::string &path) {
    std::string cmd = "md5sum '" + path + "'";
    FILE *p = popen(cmd.c_str(), "r");
    if (p == nullptr)
        return {};
    char line[256] = {};
    // md5sum prints the 32 digits first and the file name after them, so only the first 32
    // characters are kept. Without output the result is empty, which can never equal a 32-digit
    // digest, so the comparison fails instead of passing unnoticed.
    std::string out = fgets(line, sizeof line, p) != nullptr ? std::string(line, 32) : "";
    pclose(p);
    return out;
}

std::string hex(const uint8_t *b, size_t n) {
    std::string s;
    // Two digits and the terminating NUL: byte 0x0a becomes "0a", and a 16-byte digest becomes 32
    // characters.
    char t[3];
    for (size_t i = 0; i < n; i++) {
        snprintf(t, sizeof t, "%02x", b[i]);
        s += t;
    }
    return s;
}

class DedupSendPeer : public deduptest::DedupPeerFixture {
protected:
    void SetUp() override {
        // A fatal failure inside the base SetUp only leaves that function; the macro makes this
        // one stop as well, before it uses the options.
        ASSERT_NO_FATAL_FAILURE(DedupPeerFixture::SetUp());
        options->diskbuffsize = 32;
        options->deduplication = 1;
        savedOptions = optionsP;
        optionsP = options;
        dedup = newDedupMT();
        ASSERT_NE(dedup, nullptr);
        ASSERT_EQ(dedup->init(parent), 0);
    }
    void TearDown() override {
        // TearDown also runs when an assertion ended SetUp early, so there may be no worker. It is
        // shut down before it is deleted, and both happen before the base fixture is torn down.
        if (dedup != nullptr) {
            dedup->shutdownDedupThread();
            deleteDedupMT(dedup);
        }
        // Blocks filled by send() keep pointing at these specs, so they are freed only here and
        // not at the end of each send.
        for (fileSpec_t *s : specs)
            fmDeleteFileSpec(s);
        optionsP = savedOptions;
        DedupPeerFixture::TearDown();
    }
    fileSpec_t *specOf(const std::string &name) {
        // substr(4) drops the leading "/tmp" of the scratch path, which is passed separately: with
        // work "/tmp/x" and name "d1" the three parts are "/tmp", "/x" and "/d1".
        fileSpec_t *s = fmNewFileSpec("/tmp", (work.substr(4)).c_str(), ("/" + name).c_str());
        fmSetfsID(s, 3);
        specs.push_back(s);
        return s;
    }
    // Sends the file as a migrated object with the id's last byte n, in a
    // transaction of its own; the send's result.
    int send(const std::string &name, uint8_t n, TxnBlock *block, uint8_t compress = 0) {
        // Clears the counters too, so what a test reads from the block afterwards belongs to this
        // send alone.
        memset(block, 0, sizeof(*block));
        block->fileSpec = specOf(name);
        block->txnType = 1;
        block->dedupEligible = 1;
        EXPECT_EQ(fioGetAttrib(block->fileSpec, &block->attrib, 1), 0);
        // Sends of one test differ only in the last of the 28 bytes, which keeps their objects
        // apart on the peer.
        Bytes id(28, 0x22);
        id.back() = n;
        const uint8_t info[] = {9, 9, 22, 0, 0};
        EXPECT_EQ(cuBeginTxn(parent), 0);
        // Goes out ahead of the data, which is why the tests find the headers at verbs[1] and
        // verbs[2].
        EXPECT_EQ(cuMigrIns(parent, 3, id.data(), 2, info, sizeof info, "/d/f",
                            block->attrib.objSize, SM_WAIT, SM_WAIT),
                  0);
        int rc = SendFileData(parent, block->fileSpec, &block->attrib, nullptr, compress, 0, 0,
                              nullptr, sendtest::Reports::callback, &reports, 0,
                              block->attrib.objSize, &block->bytesProc, &block->bytesSent, 1,
                              nullptr, block, dedup);
        // A failed send votes 2 with reason 1, but the transaction is still ended, so the session
        // is not left inside it when the next send begins one.
        uint8_t vote = rc == 0 ? 1 : 2;
        uint16_t reason = rc == 0 ? 0 : 1;
        EXPECT_EQ(cuEndTxn(parent, &vote, &reason), 0);
        if (vote != 1)
            dedup->clearTxnChunkList();
        lastId = id;
        return rc;
    }
    // The verbs of the transaction ended last.
    std::vector<vudpeer::ReceivedVerb> lastTxn() {
        auto t = txn->transactions();
        return t.empty() ? std::vector<vudpeer::ReceivedVerb>{} : t.back().verbs;
    }

    clientOptions *savedOptions = nullptr;
    DedupMT *dedup = nullptr;
    std::vector<fileSpec_t *> specs;
    sendtest::Reports reports;
    Bytes lastId;
};

TEST_F(DedupSendPeer, ChunksTravelOnceAndTheObjectEndsWithItsMd5) {
    const Bytes content = deduptest::randomBytes(300000, 21);
    const std::string path = work + "/d1";
    ASSERT_TRUE(deduptest::writeBytes(path, content));
    TxnBlock block;
    ASSERT_EQ(send("d1", 1, &block), 0);
    auto verbs = lastTxn();
    // The indexing below relies on this: the insert, two headers and EndDataStream already make
    // four verbs.
    ASSERT_GE(verbs.size(), 4u);
    // MigrIns, the general header alone, the data-specific header alone.
    Bytes general = sendtest::dataOf({verbs[1].bytes});
    EXPECT_EQ(general, (Bytes{0x80, 4, 0, 0, 30, 3, 0, 0, 0, 0, 1}));
    Bytes specific = sendtest::dataOf({verbs[2].bytes});
    ASSERT_EQ(specific.size(), 21u);
    EXPECT_EQ(Bytes(specific.begin(), specific.begin() + 11),
              (Bytes{0x80, 4, 0, 0, 30, 3, 0, 0, 0, 0, 1}));
    // The first 11 of the 21 bytes equal the general header; this is the first byte after them.
    EXPECT_EQ(specific[11], 5);
    // The last verb: EndDataStream with the MD5 of the file's bytes.
    const auto &end = verbs.back();
    ASSERT_EQ(end.code, kEndDataStream);
    ASSERT_GE(end.bytes.size(), 16u);
    // The digest is the last 16 bytes of the verb; the size check above keeps the pointer inside
    // it.
    EXPECT_EQ(hex(end.bytes.data() + end.bytes.size() - 16, 16), md5sum(path));
    size_t announced = 0;
    for (const auto &v : verbs)
        announced += v.code == kDistDedupChunk;
    EXPECT_GT(announced, 5u);
    EXPECT_EQ(block.bytesSent, content.size());
    EXPECT_EQ(block.dedupObjects, 1u);
    EXPECT_EQ(block.dedupChunkBytes, content.size());
    // None of this content was known to the peer, so the bytes sent equal the bytes chunked. In
    // the second send below they part: 300000 chunked, 0 sent.
    EXPECT_EQ(block.dedupChunkBytesSent, content.size());
    // The object the server keeps is the file again.
    EXPECT_EQ(sendtest::fileDataOf(objects->data(lastId), 22), content);

    // The same data again: references only, and the object is whole still.
    ASSERT_TRUE(deduptest::writeBytes(work + "/d2", content));
    TxnBlock again;
    ASSERT_EQ(send("d2", 2, &again), 0);
    EXPECT_EQ(again.dedupChunkBytes, content.size());
    EXPECT_EQ(again.dedupChunkBytesSent, 0u);
    // The headers still travel as data verbs, with at most 21 bytes of data in the first send; the
    // limit of 100 lets them pass and catches a verb that carries a chunk.
    for (const auto &v : lastTxn())
        EXPECT_FALSE(sendtest::isDataVerb(v.bytes) && v.bytes.size() > 100);
    EXPECT_EQ(sendtest::fileDataOf(objects->data(lastId), 22), content);
    EXPECT_EQ(chunks->stats().unresolved, 0u);
    EXPECT_EQ(chunks->stats().badDigests, 0u);
}

TEST_F(DedupSendPeer, CompressedChunksAreMarkedAndShrink) {
    Bytes content(400000);
    // Runs of seven equal letters repeat every 56 bytes and compress well. Every 1777th byte is
    // shifted by a changing amount to break the repetition: at i = 1777 the letter is 'f' (253 % 8
    // = 5) and 1 is added, giving 'g'.
    for (size_t i = 0; i < content.size(); i++)
        content[i] = uint8_t("abcdefgh"[(i / 7) % 8] + (i % 1777 == 0 ? (i / 1777) % 200 : 0));
    ASSERT_TRUE(deduptest::writeBytes(work + "/c", content));
    TxnBlock block;
    ASSERT_EQ(send("c", 3, &block, 1), 0);
    auto verbs = lastTxn();
    ASSERT_GE(verbs.size(), 3u);
    // The general header names the compression type, the data-specific one
    // compressed chunks.
    EXPECT_EQ(sendtest::dataOf({verbs[1].bytes})[2], 1);
    EXPECT_EQ(sendtest::dataOf({verbs[2].bytes})[2], 3);
    // Less than half of the processed bytes may travel; multiplying avoids the rounding of a
    // division.
    EXPECT_LT(block.bytesSent * 2, block.bytesProc);
    EXPECT_EQ(block.dedupBytesBeforeComp, block.bytesProc);
    EXPECT_EQ(block.dedupBytesAfterComp, block.bytesSent);
    EXPECT_EQ(verbs.back().code, kEndDataStream);
}

TEST_F(DedupSendPeer, SendDuplicateChunksSendsTheDataOfKnownChunksToo) {
    const Bytes content = deduptest::randomBytes(200000, 23);
    ASSERT_TRUE(deduptest::writeBytes(work + "/k1", content));
    ASSERT_TRUE(deduptest::writeBytes(work + "/k2", content));
    TxnBlock first;
    ASSERT_EQ(send("k1", 4, &first), 0);
    // Taken between the two sends, so the differences below come from the second one only.
    const auto before = chunks->stats();
    TEST_SENDDUPLICATECHUNKS.set = 1;
    TxnBlock second;
    int rc = send("k2", 5, &second);
    // Reset before the result is asserted: a failing ASSERT leaves the test at once, and the
    // global switch would stay set for the tests after it.
    TEST_SENDDUPLICATECHUNKS.set = 0;
    ASSERT_EQ(rc, 0);
    const auto after = chunks->stats();
    EXPECT_EQ(after.references, before.references);
    EXPECT_GT(after.chunksWithData, before.chunksWithData);
    EXPECT_EQ(second.dedupChunkBytesSent, content.size());
    EXPECT_EQ(sendtest::fileDataOf(objects->data(lastId), 22), content);
}

TEST_F(DedupSendPeer, WithoutADeduplicatorNothingIsSent) {
    ASSERT_TRUE(deduptest::writeBytes(work + "/n", deduptest::randomBytes(1000, 22)));
    fileSpec_t *spec = specOf("n");
    TxnBlock block{};
    block.dedupEligible = 1;
    ASSERT_EQ(fioGetAttrib(spec, &block.attrib, 1), 0);
    // The block is marked eligible but the last argument, the deduplicator, is null, and the call
    // must answer 109. No transaction is begun for it.
    EXPECT_EQ(SendFileData(parent, spec, &block.attrib, nullptr, 0, 0, 0, nullptr, nullptr,
                           nullptr, 0, 1000, &block.bytesProc, &block.bytesSent, 1, nullptr,
                           &block, nullptr),
              109);
}

} // namespace
