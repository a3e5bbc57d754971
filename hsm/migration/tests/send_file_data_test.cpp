// The file data sender frame and the compressed path over the recording
// verb peer: what goes on the wire, data that grows under compression, a
// file changed during its send, and the cipher of new data.
#include "hsm/migration/send_file_data.h"

#include <gtest/gtest.h>

#include "hsm/migration/compressed_send.h"
#include "hsm/migration/tests/sender_fixture.h"
#include "options/policy.h"
#include "transforms/crypto.h"
#include "transforms/lzw.h"

using namespace sendtest;

namespace {

// The LZW stream expanded; empty when it does not expand to its end.
Bytes expand(const Bytes &in) {
    cmExpand_t *e = cmNewExpansion();
    EXPECT_EQ(cmInitExpand(e, 16), 0);
    Bytes out;
    Bytes buf(65536);
    bool given = false;
    for (int guard = 0; guard < 1000000; guard++) {
        int state = 0;
        unsigned got = 0;
        uint8_t *ip = given ? nullptr : const_cast<uint8_t *>(in.data());
        int rc = cmExpandData(e, ip, given ? 0 : unsigned(in.size()), buf.data(),
                              unsigned(buf.size()), &got, &state);
        if (rc == 121)
            break;
        if (rc != 0) {
            out.clear();
            break;
        }
        if (state == CM_OUTPUT_FULL)
            out.insert(out.end(), buf.begin(), buf.begin() + got);
        else if (given) {
            out.clear();
            break;
        } else {
            given = true;
        }
    }
    cmDeleteExpansion(e);
    return out;
}

class FileData : public CannedSender {
protected:
    void SetUp() override {
        CannedSender::SetUp();
        memset(&block, 0, sizeof(block));
    }
    // Sends the named file as the data of a backup (type 1).
    int send(const std::string &name, uint8_t compress, int always, uint8_t encrypt = 0,
             uint32_t type = 1) {
        block.fileSpec = specOf(name);
        block.txnType = type;
        EXPECT_EQ(fioGetAttrib(block.fileSpec, &block.attrib, 1), 0);
        before = block.attrib;
        block.attrib.mcP = mc;
        return SendFileData(session, block.fileSpec, &block.attrib, nullptr, compress, always,
                            encrypt, key, Reports::callback, &reports, 0, block.attrib.objSize,
                            &block.bytesProc, &block.bytesSent, type, nullptr, &block, nullptr);
    }
    TxnBlock block;
    Attrib before{};
    Reports reports;
    S_mclass *mc = nullptr;
    char key[16] = "secret-key";
};

TEST_F(FileData, RandomDataGrowsUnderCompressionAndIsGivenUp) {
    const Bytes content = randomBytes(400000, 5);
    writeFile(pathOf("r"), content);
    EXPECT_EQ(send("r", 1, 0), 155);
    // Given up long before the end, on the running totals.
    EXPECT_LT(block.bytesProc, content.size() / 2);
    EXPECT_GT(block.bytesSent, block.bytesProc);
    EXPECT_EQ(block.bytesProc % 32764, 0u);
}

TEST_F(FileData, AFirstBufferThatGrowsStopsBeforeAnyVerb) {
    // Five bytes compress into more than five: the whole output of the
    // first buffer is there before a verb is full.
    writeFile(pathOf("small"), randomBytes(5, 10));
    EXPECT_EQ(send("small", 1, 0), 155);
    EXPECT_TRUE(dataVerbs().empty());
    EXPECT_EQ(block.bytesProc, 5u + 1 + 9);
}

TEST_F(FileData, CompressAlwaysSendsRandomDataCompressedToTheEnd) {
    const Bytes content = randomBytes(200000, 6);
    writeFile(pathOf("r"), content);
    ASSERT_EQ(send("r", 1, 1), 0);
    auto verbs = dataVerbs();
    ASSERT_FALSE(verbs.empty());
    const Bytes stream = dataOf(verbs);
    // The header names the compression type.
    EXPECT_EQ(Bytes(stream.begin(), stream.begin() + 11),
              (Bytes{0x80, 4, 1, 0, 30, 3, 0, 0, 0, 0, 0}));
    EXPECT_EQ(fileDataOf(expand(Bytes(stream.begin() + 11, stream.end())), 0), content);
    EXPECT_EQ(block.bytesSent, stream.size());
    EXPECT_GT(block.bytesSent, block.bytesProc);
    for (const auto &r : reports.records)
        EXPECT_EQ(r.timerObjectFlag, r.timerKind == 18 ? 2 : 3);
}

TEST_F(FileData, CompressibleDataShrinks) {
    const Bytes content = textLike(500000);
    writeFile(pathOf("t"), content);
    ASSERT_EQ(send("t", 1, 0), 0);
    const Bytes stream = dataOf(dataVerbs());
    EXPECT_EQ(stream[2], 1);
    EXPECT_EQ(fileDataOf(expand(Bytes(stream.begin() + 11, stream.end())), 0), content);
    EXPECT_LT(block.bytesSent * 4, block.bytesProc);
    EXPECT_EQ(block.bytesProc, content.size() + 1 + 9);
}

TEST_F(FileData, AFileAppendedToDuringItsSendIsReportedChanging) {
    const Bytes content = randomBytes(100000, 7);
    writeFile(pathOf("g"), content);
    reports.onFirst = [&] {
        std::ofstream f(pathOf("g"), std::ios::binary | std::ios::app);
        f << "more";
    };
    EXPECT_EQ(send("g", 0, 0), 153);
    // The block has the attributes of the file as it is now.
    EXPECT_EQ(block.attrib.objSize, content.size() + 4);
    // What went out is the file as it was opened.
    EXPECT_EQ(fileDataOf(dataOf(dataVerbs()), 11), content);
}

TEST_F(FileData, AnUnchangedFileKeepsTheServerSideFieldsOfItsBlock) {
    writeFile(pathOf("u"), randomBytes(5000, 8));
    ASSERT_EQ(send("u", 0, 0), 0);
    EXPECT_EQ(block.attrib.objSize, 5000u);
    EXPECT_EQ(block.bytesProc, block.bytesSent);
}

TEST_F(FileData, AMissingFileCannotBeOpened) {
    writeFile(pathOf("m"), randomBytes(10, 9));
    block.fileSpec = specOf("m");
    ASSERT_EQ(fioGetAttrib(block.fileSpec, &block.attrib, 1), 0);
    unlink(pathOf("m").c_str());
    int rc = SendFileData(session, block.fileSpec, &block.attrib, nullptr, 0, 0, 0, nullptr,
                          Reports::callback, &reports, 0, 10, &block.bytesProc, &block.bytesSent,
                          1, nullptr, &block, nullptr);
    EXPECT_NE(rc, 0);
    EXPECT_TRUE(peer.sent.empty());
}

TEST_F(FileData, NewDataIsEncipheredWithAes128EvenWhenDesIsAsked) {
    int rc = 0;
    Crypto *probe = new_Crypto(2, &rc);
    if (probe == nullptr)
        GTEST_SKIP() << "no AES cipher here: " << rc;
    delete_Crypto(probe);
    const Bytes content = textLike(70000);
    writeFile(pathOf("c"), content);
    // Kind 1 (bit 1 clear) used to mean DES-56.
    ASSERT_EQ(send("c", 0, 0, 1), 0);
    const Bytes stream = dataOf(dataVerbs());
    ASSERT_GE(stream.size(), 11u);
    EXPECT_EQ(stream[3], ENCR_TYPE_AES128);
    EXPECT_NE(stream[6] | stream[7] | stream[8] | stream[9], 0); // the key checksum
    // Deciphered with the same key the stream is the file's again.
    Crypto *aes = new_Crypto(2, &rc);
    ASSERT_EQ(aes->encDataInit(2, key), 0);
    Bytes cipherText(stream.begin() + 11, stream.end());
    Bytes plain(cipherText.size() + 64);
    unsigned got = 0;
    ASSERT_EQ(aes->encData(1, cipherText.data(), unsigned(cipherText.size()), plain.data(), &got),
              0);
    plain.resize(got);
    delete_Crypto(aes);
    EXPECT_EQ(fileDataOf(plain, 0), content);
}

TEST_F(FileData, CompressedDataIsEncipheredBehindItsHeader) {
    int rc = 0;
    Crypto *probe = new_Crypto(2, &rc);
    if (probe == nullptr)
        GTEST_SKIP() << "no AES cipher here: " << rc;
    delete_Crypto(probe);
    const Bytes content = textLike(150000);
    writeFile(pathOf("cz"), content);
    ASSERT_EQ(send("cz", 1, 0, 2), 0);
    const Bytes stream = dataOf(dataVerbs());
    ASSERT_GE(stream.size(), 11u);
    EXPECT_EQ(stream[2], 1);
    EXPECT_EQ(stream[3], ENCR_TYPE_AES128);
    Crypto *aes = new_Crypto(2, &rc);
    ASSERT_EQ(aes->encDataInit(2, key), 0);
    Bytes cipherText(stream.begin() + 11, stream.end());
    Bytes plain(cipherText.size() + 64);
    unsigned got = 0;
    ASSERT_EQ(aes->encData(1, cipherText.data(), unsigned(cipherText.size()), plain.data(), &got),
              0);
    plain.resize(got);
    delete_Crypto(aes);
    EXPECT_EQ(fileDataOf(expand(plain), 0), content);
    EXPECT_LT(block.bytesSent * 4, block.bytesProc);
}

} // namespace
