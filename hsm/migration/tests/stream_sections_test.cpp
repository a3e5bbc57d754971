// Objects with a metadata section (an extended attribute) and a data
// section under the stream protocol: stream markers ahead of each section,
// a file-data header opening each, and on the compressed path each section
// compressed on its own.  Also the confirm step inside a data stream.
#include <gtest/gtest.h>

#include <sys/xattr.h>

#include "fileio/fio_handle.h"
#include "hsm/migration/compressed_send.h"
#include "hsm/migration/confirm_pacing.h"
#include "hsm/migration/data_send.h"
#include "hsm/migration/tests/sender_fixture.h"
#include "transforms/lzw.h"

using namespace sendtest;

namespace {

// A marker is a 13-byte extended verb with code 0x0400 in bytes 4 to 7; its last byte names the
// section that follows, 1 for metadata and 2 for data.
bool isMarker(const Bytes &v, uint8_t type) {
    return v.size() == 13 && v[2] == 0x08 && v[4] == 0 && v[5] == 0 && v[6] == 0x04 &&
           v[7] == 0 && v[12] == type;
}

// The LZW stream at the front of in, expanded; *used the bytes it took
// (all of in when it is one stream).
Bytes expandAll(const Bytes &in) {
    cmExpand_t *e = cmNewExpansion();
    EXPECT_EQ(cmInitExpand(e, 16), 0);
    Bytes out, buf(65536);
    bool given = false;
    // The input is passed until a call returns without a full buffer; from then on the calls pass
    // none and only drain what is left. An error or a drain call that does not fill the buffer
    // ends the loop, and the bound stops an expander that would never finish.
    for (int guard = 0; guard < 100000; guard++) {
        int state = 0;
        unsigned got = 0;
        int rc = cmExpandData(e, given ? nullptr : const_cast<uint8_t *>(in.data()),
                              given ? 0 : unsigned(in.size()), buf.data(), unsigned(buf.size()),
                              &got, &state);
        if (rc != 0)
            break;
        if (state == CM_OUTPUT_FULL)
            out.insert(out.end(), buf.begin(), buf.begin() + got);
        else if (given)
            break;
        else
            given = true;
    }
    cmDeleteExpansion(e);
    return out;
}

class Sections : public CannedSender {
protected:
    void SetUp() override {
        CannedSender::SetUp();
        verbtest::giveFunctions(session, {43});
    }
    // A file with an extended attribute, opened for reading.
    FIOHandle *openWithXattr(const std::string &name, const Bytes &content) {
        // The file has to exist before the attribute can be set. A null return means the file
        // system refused the attribute, and the tests then skip instead of failing. Otherwise the
        // caller owns the handle and closes it with fioClose.
        writeFile(pathOf(name), content);
        const char value[] = "kept with the file";
        if (setxattr(pathOf(name).c_str(), "user.sendtest", value, sizeof value, 0) != 0)
            return nullptr;
        fileSpec_t *spec = specOf(name);
        Attrib attrib{};
        EXPECT_EQ(fioGetAttrib(spec, &attrib, 1), 0);
        FIOHandle *file = nullptr;
        EXPECT_EQ(fioOpen(spec, &attrib, 1, nullptr, &file), 0);
        return file;
    }
    // The verbs between the markers: [metadata marker] section 1 [data
    // marker] section 2.
    void split(std::vector<Bytes> *meta, std::vector<Bytes> *data) {
        // Data verbs ahead of any marker also count as metadata, so a missing data marker shows up
        // as an empty data list. Markers and other verbs are dropped.
        int at = 0;
        for (const auto &v : peer.sent) {
            if (isMarker(v, 1))
                at = 1;
            else if (isMarker(v, 2))
                at = 2;
            else if (isDataVerb(v))
                (at == 2 ? data : meta)->push_back(v);
        }
    }
    Reports reports;
};

TEST_F(Sections, PlainSendOpensEachSectionWithAHeaderBehindItsMarker) {
    const Bytes content = randomBytes(70000, 31);
    FIOHandle *file = openWithXattr("x", content);
    if (file == nullptr)
        GTEST_SKIP() << "no user extended attributes here";
    uint64_t sent = 0;
    ASSERT_EQ(UncompressedFileSend(session, nullptr, file, Reports::callback, &reports, &sent,
                                   32768, nullptr, nullptr),
              0);
    fioClose(file);
    std::vector<Bytes> meta, data;
    split(&meta, &data);
    ASSERT_FALSE(meta.empty());
    ASSERT_FALSE(data.empty());
    const Bytes m = dataOf(meta), d = dataOf(data);
    // Both sections must open with the same two header bytes, which shows that the header is
    // repeated and not sent once per object.
    EXPECT_EQ(Bytes(m.begin(), m.begin() + 2), (Bytes{0x80, 4}));
    EXPECT_EQ(Bytes(d.begin(), d.begin() + 2), (Bytes{0x80, 4}));
    EXPECT_EQ(fileDataOf(d, 11), content);
}

TEST_F(Sections, CompressedSendCompressesEachSectionOnItsOwn) {
    const Bytes content = textLike(200000);
    FIOHandle *file = openWithXattr("z", content);
    if (file == nullptr)
        GTEST_SKIP() << "no user extended attributes here";
    uint64_t read = 0, produced = 0;
    ASSERT_EQ(CompressedFileSend(session, nullptr, file, 1, 0, Reports::callback, &reports, &read,
                                 &produced, 32768, nullptr, nullptr),
              0);
    fioClose(file);
    std::vector<Bytes> meta, data;
    split(&meta, &data);
    ASSERT_FALSE(meta.empty());
    ASSERT_FALSE(data.empty());
    const Bytes m = dataOf(meta), d = dataOf(data);
    // Without more than 11 bytes in each section, the ranges behind the header below would be
    // invalid or empty.
    ASSERT_GT(m.size(), 11u);
    ASSERT_GT(d.size(), 11u);
    // The header stays uncompressed even here; its third byte is 1 when the section behind it is
    // compressed.
    EXPECT_EQ(m[2], 1);
    EXPECT_EQ(d[2], 1);
    // Each section is a whole stream of its own.
    const Bytes metaPlain = expandAll(Bytes(m.begin() + 11, m.end()));
    ASSERT_FALSE(metaPlain.empty());
    EXPECT_EQ(metaPlain[0], 5);
    // The header was cut off before expanding, so the block stream starts at offset 0 and not at
    // 11 as in the plain send.
    EXPECT_EQ(fileDataOf(expandAll(Bytes(d.begin() + 11, d.end())), 0), content);
    // produced covers the two 11-byte headers as well as both compressed streams, but not the verb
    // headers, which dataOf strips.
    EXPECT_EQ(produced, m.size() + d.size());
}

TEST_F(Sections, ConfirmsInterleaveWithTheDataVerbs) {
    writeFile(pathOf("c"), randomBytes(200000, 32));
    fileSpec_t *spec = specOf("c");
    Attrib attrib{};
    ASSERT_EQ(fioGetAttrib(spec, &attrib, 1), 0);
    FIOHandle *file = nullptr;
    ASSERT_EQ(fioOpen(spec, &attrib, 1, nullptr, &file), 0);
    dsConfirmSet *confirms = dsCreateConfirmSettings(0, 60, 0, nullptr);
    dsSetupConfirmThresholds(confirms);
    dsStartTxnConfirmTimer(confirms);
    // Every data verb finds the timer expired: the clock moves a second
    // with each report.
    struct Clock {
        dsConfirmSet *set;
        static int cb(int code, TxnBlock *block, void *data) {
            auto *self = static_cast<Clock *>(data);
            // Moving the start back by 100 makes the timer look older without any sleeping, and it
            // happens on every callback whatever its code.
            static_cast<dsTimer_t *>(self->set->txnTimer)->start -= 100;
            (void)code;
            (void)block;
            return 140;
        }
    } clock{confirms};
    // The replies to the confirms must be queued before the send. 200000 / 32768 is a little over
    // 6, so 20 leave ample room.
    for (int i = 0; i < 20; i++)
        peer.addVerb(verbtest::shortVerb(0x0A, {1}));
    uint64_t sent = 0;
    ASSERT_EQ(UncompressedFileSend(session, nullptr, file, Clock::cb, &clock, &sent, 32768,
                                   confirms, nullptr),
              0);
    fioClose(file);
    // Behind the data marker: Data, Confirm, Data, Confirm ...
    std::vector<Bytes> verbs;
    for (const auto &v : peer.sent)
        if (!isMarker(v, 1) && !isMarker(v, 2))
            verbs.push_back(v);
    // At least two pairs are needed for the alternation to mean anything.
    ASSERT_GE(verbs.size(), 4u);
    for (size_t i = 0; i < verbs.size(); i++) {
        if (i % 2 == 0)
            EXPECT_TRUE(isDataVerb(verbs[i])) << i;
        else
            EXPECT_EQ(verbs[i], (Bytes{0, 4, 0x09, 0xA5})) << i;
    }
    // The division fits both endings: 7 data verbs with 6 confirms are 13 verbs and give 6, while
    // a confirm after the last one makes 14 and gives 7.
    EXPECT_EQ(dsGetNumberOfConfirmsDone(confirms), int(verbs.size() / 2));
    dsDestroyConfirmSettings(confirms);
}

TEST_F(Sections, TheCompressedPathConfirmsAfterItsReads) {
    writeFile(pathOf("cc"), textLike(400000));
    fileSpec_t *spec = specOf("cc");
    Attrib attrib{};
    ASSERT_EQ(fioGetAttrib(spec, &attrib, 1), 0);
    FIOHandle *file = nullptr;
    ASSERT_EQ(fioOpen(spec, &attrib, 1, nullptr, &file), 0);
    dsConfirmSet *confirms = dsCreateConfirmSettings(1, 60, 0, nullptr);
    dsSetupConfirmThresholds(confirms);
    dsStartTxnConfirmTimer(confirms);
    struct Clock {
        dsConfirmSet *set;
        int reads = 0;
        static int cb(int, TxnBlock *block, void *data) {
            auto *self = static_cast<Clock *>(data);
            // Reports with timerKind 18 are counted as reads; the confirms are measured against
            // them because compression leaves no fixed ratio between reads and data verbs.
            if (reinterpret_cast<_TimerMsg *>(block)->timerKind == 18)
                self->reads++;
            static_cast<dsTimer_t *>(self->set->txnTimer)->start -= 100;
            return 140;
        }
    } clock{confirms};
    for (int i = 0; i < 40; i++)
        peer.addVerb(verbtest::shortVerb(0x0A, {1}));
    uint64_t read = 0, produced = 0;
    ASSERT_EQ(CompressedFileSend(session, nullptr, file, 1, 0, Clock::cb, &clock, &read, &produced,
                                 32768, confirms, nullptr),
              0);
    fioClose(file);
    // Every read but the first is followed by a confirm.
    EXPECT_GT(clock.reads, 5);
    EXPECT_EQ(dsGetNumberOfConfirmsDone(confirms), clock.reads - 1);
    // The confirms are also counted among the verbs the peer received, so that the counter in the
    // settings is not the only evidence.
    size_t confirmVerbs = 0;
    for (const auto &v : peer.sent)
        confirmVerbs += v == Bytes{0, 4, 0x09, 0xA5};
    EXPECT_EQ(confirmVerbs, size_t(clock.reads - 1));
    dsDestroyConfirmSettings(confirms);
}

} // namespace
