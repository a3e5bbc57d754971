// The data verbs of the plain path and of link texts, byte for byte, over
// the recording verb peer.
#include "hsm/migration/data_send.h"

#include <gtest/gtest.h>

#include "fileio/fio_handle.h"
#include "hsm/migration/tests/sender_fixture.h"

using namespace sendtest;

namespace {

class PlainSend : public CannedSender {
protected:
    // Sends the file through the plain path; the result.
    int sendPlain(const std::string &name, uint64_t *bytesSent, uint32_t verbSize = 32768) {
        fileSpec_t *spec = specOf(name);
        Attrib attrib{};
        EXPECT_EQ(fioGetAttrib(spec, &attrib, 1), 0);
        FIOHandle *file = nullptr;
        EXPECT_EQ(fioOpen(spec, &attrib, 1, nullptr, &file), 0);
        if (file == nullptr)
            return -1;
        int rc = UncompressedFileSend(session, nullptr, file, Reports::callback, &reports,
                                      bytesSent, verbSize, nullptr, nullptr);
        EXPECT_EQ(fioClose(file), 0);
        return rc;
    }
    Reports reports;
};

TEST_F(PlainSend, ShortDataVerbsCarryTheHeaderAndTheFileStream) {
    const Bytes content = randomBytes(100000, 1);
    writeFile(pathOf("f"), content);
    uint64_t sent = 0;
    ASSERT_EQ(sendPlain("f", &sent), 0);
    auto verbs = dataVerbs();
    ASSERT_GE(verbs.size(), 4u);
    for (const auto &v : verbs) {
        // LL LL 07 A5: the whole length in the first two bytes.
        EXPECT_EQ(size_t(v[0] << 8 | v[1]), v.size());
        EXPECT_EQ(v[2], 0x07);
        EXPECT_EQ(v[3], 0xA5);
    }
    // The file-data header opens the stream: marker, version 4, plain,
    // not enciphered, build 30, modification 3, no checksum, no dedup.
    EXPECT_EQ(Bytes(verbs[0].begin() + 4, verbs[0].begin() + 15),
              (Bytes{0x80, 4, 0, 0, 30, 3, 0, 0, 0, 0, 0}));
    const Bytes stream = dataOf(verbs);
    EXPECT_EQ(fileDataOf(stream, 11), content);
    EXPECT_EQ(sent, stream.size() - 11);
    // One progress record per verb: kind 16, phase 1, the verb's length.
    ASSERT_EQ(reports.records.size(), verbs.size());
    for (size_t i = 0; i < verbs.size(); i++) {
        EXPECT_EQ(reports.records[i].timerKind, 16u);
        EXPECT_EQ(reports.records[i].timerObjectFlag, 1);
        EXPECT_EQ(reports.records[i].timerBytes, verbs[i].size());
    }
}

TEST_F(PlainSend, ALargeVerbSizeStaysWithinTheShortLengthField) {
    // 256 KiB of data per verb cannot be said in 16 bits: the verbs are cut
    // at 65535 bytes instead of wrapping their length.
    const Bytes content = randomBytes(600000, 2);
    writeFile(pathOf("big"), content);
    uint64_t sent = 0;
    ASSERT_EQ(sendPlain("big", &sent, 256 * 1024), 0);
    auto verbs = dataVerbs();
    for (const auto &v : verbs) {
        EXPECT_LE(v.size(), 65535u);
        EXPECT_EQ(size_t(v[0] << 8 | v[1]), v.size());
    }
    EXPECT_EQ(fileDataOf(dataOf(verbs), 11), content);
}

TEST_F(PlainSend, ExtendedSessionsSendExtData) {
    session->sessSetBool(40, 1);
    const Bytes content = textLike(300000);
    writeFile(pathOf("e"), content);
    uint64_t sent = 0;
    ASSERT_EQ(sendPlain("e", &sent, 256 * 1024), 0);
    auto verbs = dataVerbs();
    ASSERT_EQ(verbs.size(), 2u);
    for (const auto &v : verbs) {
        EXPECT_EQ(Bytes(v.begin(), v.begin() + 8), (Bytes{0, 0, 8, 0xA5, 0, 0, 1, 0}));
        EXPECT_EQ(size_t(v[8]) << 24 | size_t(v[9]) << 16 | size_t(v[10]) << 8 | v[11],
                  v.size());
    }
    EXPECT_EQ(verbs[0][12], 0x80);
    // The first verb holds a whole verb size of the stream and its header.
    EXPECT_EQ(verbs[0].size(), 12u + 11 + 256 * 1024 + 10);
    EXPECT_EQ(fileDataOf(dataOf(verbs), 11), content);
}

TEST_F(PlainSend, ACallbackAnswerOtherThanContinueEndsTheSend) {
    writeFile(pathOf("s"), randomBytes(100000, 3));
    reports.answer = 101;
    uint64_t sent = 0;
    EXPECT_EQ(sendPlain("s", &sent), 101);
    EXPECT_EQ(dataVerbs().size(), 1u);
}

TEST_F(PlainSend, AFailedSendIsReturned) {
    writeFile(pathOf("x"), randomBytes(1000, 4));
    peer.failNextSend(-50);
    uint64_t sent = 0;
    EXPECT_EQ(sendPlain("x", &sent), -50);
}

// ---- Link texts ----------------------------------------------------------

class LinkText : public CannedSender {
protected:
    std::string makeLink(const std::string &name, const std::string &target) {
        std::string p = pathOf(name);
        EXPECT_EQ(symlink(target.c_str(), p.c_str()), 0) << strerror(errno);
        return p;
    }
    Reports reports;
};

TEST_F(LinkText, TextsUpTo32763BytesFitOneDataVerb) {
    // The file system holds link texts of at most 4095 bytes; the bound of
    // the verb lies above that.  A size of 32763 passes the bound (and then
    // finds the text shorter than its size), one of 32764 does not.
    const std::string text(4095, 'a');
    std::string p = makeLink("l1", text);
    uint64_t sent = 0;
    EXPECT_EQ(SendSymData(session, p.c_str(), Reports::callback, &reports, 32764, &sent), 128);
    EXPECT_EQ(SendSymData(session, p.c_str(), Reports::callback, &reports, 32763, &sent), 153);
    EXPECT_TRUE(peer.sent.empty());

    ASSERT_EQ(SendSymData(session, p.c_str(), Reports::callback, &reports, text.size(), &sent), 0);
    ASSERT_EQ(peer.sent.size(), 1u);
    const Bytes &v = peer.sent[0];
    EXPECT_EQ(v.size(), 4099u);
    EXPECT_EQ(Bytes(v.begin(), v.begin() + 4), (Bytes{0x10, 0x03, 0x07, 0xA5}));
    EXPECT_EQ(std::string(v.begin() + 4, v.end()), text);
    EXPECT_EQ(sent, 4099u);
    ASSERT_EQ(reports.records.size(), 1u);
    EXPECT_EQ(reports.records[0].timerBytes, 4099u);
    EXPECT_EQ(reports.records[0].timerObjectFlag, 1);
}

TEST_F(LinkText, ALeadingControlByteGetsAZeroInFront) {
    std::string p = makeLink("c", "\x01target");
    uint64_t sent = 0;
    ASSERT_EQ(SendSymData(session, p.c_str(), Reports::callback, &reports, 7, &sent), 0);
    ASSERT_EQ(peer.sent.size(), 1u);
    EXPECT_EQ(peer.sent[0], (Bytes{0, 12, 7, 0xA5, 0, 1, 't', 'a', 'r', 'g', 'e', 't'}));
    EXPECT_EQ(sent, 12u);
}

TEST_F(LinkText, TextsThatChangedOrVanishedAreRefused) {
    std::string p = makeLink("m", "abcdef");
    uint64_t sent = 0;
    // The link is longer than the size the attributes gave.
    EXPECT_EQ(SendSymData(session, p.c_str(), Reports::callback, &reports, 4, &sent), 153);
    EXPECT_EQ(SendSymData(session, p.c_str(), Reports::callback, &reports, 8, &sent), 153);
    EXPECT_EQ(SendSymData(session, pathOf("gone").c_str(), Reports::callback, &reports, 3, &sent),
              152);
    EXPECT_EQ(SendSymData(session, nullptr, Reports::callback, &reports, 3, &sent), 109);
    EXPECT_TRUE(peer.sent.empty());
}

} // namespace
