// The bytes of the block stream: headers, fdb, the section split and the
// cached data headers, pinned by bytes; what a received stream may not hold.
#include <gtest/gtest.h>

#include <string>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "fileio/file_attrib.h"
#include "fileio/fio_handle.h"
#include "fileio/sdb_stream.h"
#include "fileio/send_marker_state.h"
#include "fileio/tests/stream_fixture.h"
#include "testing/struct_acl_buffer.h"

using namespace streamtest;

namespace {

// Builds a string from byte values. Zero bytes are kept, where a plain literal converted to a
// string would stop at the first one.
std::string bytes(std::initializer_list<int> b) {
    std::string s;
    for (int c : b)
        s += (char)c;
    return s;
}

// The nine-byte form of a block header: one type byte, then the size in eight bytes, highest
// first.
std::string blockHeader(uint8_t type, uint64_t size) {
    unsigned char h[9];
    sdbPutBlockHeader(h, type, size);
    return std::string((char *)h, 9);
}

TEST(SdbFormat, HeadersAndFdbBytes) {
    // The size needs more than 32 bits, so a writer that cut it to four bytes would fail here.
    EXPECT_EQ(bytes({0x02, 0x00, 0x00, 0x00, 0x01, 0x80, 0x00, 0x00, 0x03}),
              blockHeader(2, 0x180000003ull));
    uint8_t type = 0;
    uint64_t size = 0;
    // Version 1 has a four-byte size: 0x27 is type 39, and the other four bytes read as
    // 0x01020304.
    const unsigned char v1[] = {0x27, 0x01, 0x02, 0x03, 0x04};
    sdbGetBlockHeader(v1, 1, &type, &size);
    EXPECT_EQ(39, type);
    EXPECT_EQ(0x01020304u, size);
    struct {
        // The length is the type byte plus the size field: 1 + 4 for version 1, 1 + 8 for versions
        // 2 to 5. Zero marks a version that has no block header.
        unsigned version, length;
    } lengths[] = {{0, 0}, {1, 5}, {2, 9}, {3, 9}, {4, 9}, {5, 9}, {6, 0}, {255, 0}};
    for (auto &l : lengths)
        EXPECT_EQ(l.length, sdbBlockHeaderLen(l.version)) << l.version;

    unsigned char out[12];
    sdbFdb f{4, 0, 0x82, 30, 3, 0x01020304, 1, 5};
    ASSERT_EQ(12u, sdbPutFdb(out, f));
    EXPECT_EQ(bytes({0x80, 4, 0, 0x82, 30, 3, 1, 2, 3, 4, 1, 5}), std::string((char *)out, 12));
    // Version 3 has no clientDedup byte, so the same struct takes 11 bytes instead of 12 and the 1
    // in that field is not written.
    f.vers = 3;
    ASSERT_EQ(11u, sdbPutFdb(out, f));
    EXPECT_EQ(bytes({0x80, 3, 0, 0x82, 30, 3, 1, 2, 3, 4, 5}), std::string((char *)out, 11));
    sdbFdb back{};
    // The reader has to go by the version byte. out[11] still holds the 5 of the version 4 write
    // and out[10] now holds 5 as well, so reading with the longer layout would give clientDedup 5
    // instead of 0.
    sdbGetFdb(out, &back);
    EXPECT_EQ(0, back.clientDedup);
    EXPECT_EQ(5, back.dataMainHdr);
    EXPECT_EQ(0x01020304u, back.checksum);
}

// SearchVector turns a block type into its row in sdbVector, or -1 for a type without one. The
// checks below index the table by these row numbers, so reordering the rows means changing both.
TEST(SdbFormat, BlockTypeTable) {
    struct {
        unsigned type;
        int row;
    } cases[] = {{38, 0}, {35, 1}, {39, 2}, {99, 3}, {2, 4}, {0, 5}, {1, -1}, {7, -1}, {0x80, -1}};
    for (auto &c : cases)
        EXPECT_EQ(c.row, SearchVector(c.type)) << c.type;
    EXPECT_EQ(SDB_OP_BUFFERED, sdbVector[1].readOp);
    EXPECT_EQ(SDB_OP_STREAMED, sdbVector[2].writeOp);
    EXPECT_EQ(STREAM_DATA, sdbVector[4].streamType);
    for (const sdbVectorEntry &row : sdbVector)
        EXPECT_EQ(1u, row.one);
}

// Each test works in its own directory with the three-byte file "/abc" in it. Many expected
// streams are that file's: main header 05, a nine-byte block header of type 2 and size 3, then
// 616263.
class SdbStream : public ::testing::Test {
protected:
    void SetUp() override {
        dir = makeTempDir("sdb");
        ASSERT_FALSE(dir.empty());
        writeFile(dir + "/abc", "abc");
    }
    void TearDown() override { run("rm -rf '" + dir + "'"); }
    // The attributes of dir + rel, read without following links.
    Attrib attribOf(const std::string &rel) {
        Spec s(dir, rel);
        Attrib a{};
        EXPECT_EQ(0, fioGetAttrib(s, &a, 0));
        return a;
    }
    // llistxattr packs the names one after another, each ended by a zero byte, so the loop steps
    // by name length plus one. An error, including a list too long for the buffer, gives a
    // negative n: the loop is skipped and the result is false. A file without attributes gives
    // true.
    bool onlyUserXattrs(const std::string &rel) {
        char names[1024];
        ssize_t n = llistxattr((dir + rel).c_str(), names, sizeof names);
        for (ssize_t i = 0; i < n; i += (ssize_t)strlen(names + i) + 1)
            if (strncmp(names + i, "user.", 5) != 0)
                return false;
        return n >= 0;
    }
    std::string dir;
};

TEST_F(SdbStream, FileWithoutMetadataIsOneSection) {
    Attrib a = attribOf("/abc");
    Spec s(dir, "/abc");
    // With no metadata there is nothing to split off, so the marker protocol must not change a
    // byte of the stream.
    for (int markers : {0, 1}) {
        FIOHandle *h = nullptr;
        ASSERT_EQ(0, fioOpen(s, &a, 1, nullptr, &h));
        sendMarkerState ms{};
        ms.markerProtocol = markers;
        char buf[64];
        unsigned placed = 0;
        ASSERT_EQ(0, fioRead(h, buf, sizeof buf, &placed, &ms));
        EXPECT_EQ("05" + hex(blockHeader(2, 3)) + "616263", hex(std::string(buf, placed)));
        EXPECT_EQ(0, ms.bHasMetadata);
        EXPECT_EQ(1, ms.bHasData);
        EXPECT_EQ(1, ms.bSendDataMarker);
        // 121 is the normal end of the stream and comes with nothing placed.
        EXPECT_EQ(121, fioRead(h, buf, sizeof buf, &placed, &ms));
        EXPECT_EQ(0u, placed);
        EXPECT_EQ(0, fioClose(h));
    }
}

TEST_F(SdbStream, MetadataSectionEndsInItsOwnBufferWithItsMarker) {
    ASSERT_EQ(0, setxattr((dir + "/abc").c_str(), "user.k", "v", 1, 0));
    // An attribute added by the system, such as a security label, would enlarge the metadata block
    // and upset the exact sizes below.
    if (!onlyUserXattrs("/abc"))
        GTEST_SKIP() << "the file system adds attributes of its own";
    Attrib a = attribOf("/abc");
    ASSERT_EQ(24u, a.dep.xattrSize); // 17-byte record header, name, value
    // The 17 header bytes are 1 + 4 + 4 + 8. The last two fields are the lengths of name and
    // value, here 6 for "user.k" and 1 for "v".
    const std::string record = "02"
                               "2005abcd"
                               "00000006"
                               "0000000000000001" +
                               hex("user.kv");
    Spec s(dir, "/abc");

    // Without markers both blocks share one section: a single 05 in front and no end block of type
    // 99 between them.
    ReadResult plain = readStream(s, &a, 1, 4096, 0);
    ASSERT_EQ(0, plain.rc);
    EXPECT_EQ("05" + hex(blockHeader(39, 24)) + record + hex(blockHeader(2, 3)) + "616263",
              hex(plain.stream));

    // With markers the metadata section is closed by an empty block of type 99, and the data
    // section starts a new buffer with a main header of its own.
    ReadResult split = readStream(s, &a, 1, 4096, 1);
    ASSERT_EQ(0, split.rc);
    ASSERT_EQ(2u, split.buffers.size());
    EXPECT_EQ("05" + hex(blockHeader(39, 24)) + record + hex(blockHeader(99, 0)),
              hex(split.buffers[0]));
    EXPECT_EQ("05" + hex(blockHeader(2, 3)) + "616263", hex(split.buffers[1]));
    EXPECT_EQ(1, split.metadataMarkerBefore[0]);
    EXPECT_EQ(1, split.dataMarkerBefore[1]);

    // The sender keeps the data section's headers for its fdb.
    FIOHandle *h = nullptr;
    ASSERT_EQ(0, fioOpen(s, &a, 1, nullptr, &h));
    sendMarkerState ms{};
    ms.markerProtocol = 1;
    // With this set, the data section's main header and block header go into the marker state
    // instead of the buffer, so the second read places only the three content bytes.
    ms.bCacheDataHeaders = 1;
    char buf[4096];
    unsigned placed = 0;
    ASSERT_EQ(0, fioRead(h, buf, sizeof buf, &placed, &ms));
    EXPECT_EQ(1, ms.bHasMetadata);
    EXPECT_EQ(1, ms.bForceVerbSend);
    ASSERT_EQ(0, fioRead(h, buf, sizeof buf, &placed, &ms));
    EXPECT_EQ("616263", hex(std::string(buf, placed)));
    EXPECT_EQ(5, ms.cachedMainHeader);
    EXPECT_EQ(hex(blockHeader(2, 3)), hex(std::string((char *)ms.cachedBlockHeader, 9)));
    EXPECT_EQ(1, ms.bBlockHeaderCached);
    EXPECT_EQ(1, ms.bDataSpecificHeader);
    EXPECT_EQ(0, fioClose(h));

    // A buffer that ends a few bytes behind the metadata, too few for the
    // end block's header: the end block opens the next buffer, and the data
    // section has its own main header all the same.
    ReadResult tight = readStream(s, &a, 1, 1 + 9 + 24 + 4, 1);
    ASSERT_EQ(0, tight.rc);
    ASSERT_EQ(3u, tight.buffers.size());
    EXPECT_EQ("05" + hex(blockHeader(39, 24)) + record, hex(tight.buffers[0]));
    EXPECT_EQ(hex(blockHeader(99, 0)), hex(tight.buffers[1]));
    EXPECT_EQ("05" + hex(blockHeader(2, 3)) + "616263", hex(tight.buffers[2]));
    EXPECT_EQ(1, tight.dataMarkerBefore[2]);
}

TEST_F(SdbStream, EmptyFileAndSmallBuffers) {
    writeFile(dir + "/empty", "");
    Attrib e = attribOf("/empty");
    Spec se(dir, "/empty");
    ReadResult r = readStream(se, &e, 1, 64);
    EXPECT_EQ(0, r.rc);
    EXPECT_TRUE(r.buffers.empty()); // not even a main header
    EXPECT_EQ(0u, fioApproxSize(&e));

    // A buffer that cannot take one block header is refused, not looped on.
    Attrib a = attribOf("/abc");
    Spec s(dir, "/abc");
    FIOHandle *h = nullptr;
    ASSERT_EQ(0, fioOpen(s, &a, 1, nullptr, &h));
    sendMarkerState ms{};
    char buf[9];
    // Starts at a value other than zero to show that a refused read resets it.
    unsigned placed = 7;
    EXPECT_EQ(109, fioRead(h, buf, 8, &placed, &ms));
    EXPECT_EQ(0u, placed);
    // Nine bytes at a time still make the whole stream.
    std::string all;
    int rc;
    // The same handle goes on after the refusal, so the refused read must not have consumed
    // anything. Main header and block header together need 10 bytes and cannot share a nine-byte
    // buffer.
    while ((rc = fioRead(h, buf, 9, &placed, &ms)) == 0)
        all.append(buf, placed);
    EXPECT_EQ(121, rc);
    EXPECT_EQ("05" + hex(blockHeader(2, 3)) + "616263", hex(all));
    // The 13 bytes are 1 for the main header, 9 for the block header and 3 of content.
    EXPECT_EQ(13u, fioApproxSize(&a));
    EXPECT_EQ(0, fioClose(h));
    EXPECT_EQ(110, fioRead(nullptr, buf, 9, &placed, &ms));
}

// Received streams: what is accepted (written to the file) and what is
// refused with which code.
TEST_F(SdbStream, ReceivedStreamsAcceptedAndRefused) {
    const std::string data = hex(blockHeader(2, 3)) + "616263";
    // The last byte of an fdb is dataMainHdr, the header version of the data behind it. That is
    // how a section can open with an fdb and no 05, and why a 09 in that place is refused.
    const std::string fdb4 = "8004001e030000000000"
                             "00"
                             "05";
    const std::string fdb3 = "8003001e0300000000"
                             "00"
                             "05";
    // Rows with rc 0 also compare the written file. The row with the oversized buffered block
    // sends no payload, so its 150 has to come from the header alone.
    struct Case {
        const char *name;
        std::string streamHex;
        int rc;
        const char *content; // for rc 0
    } cases[] = {
        {"version 5", "05" + data, 0, "abc"},
        {"version 1: five-byte headers",
         "01"
         "0200000003"
         "616263",
         0, "abc"},
        {"version 3", "03" + data, 0, "abc"},
        {"fdb of version 4 (12 bytes)", "05" + fdb4 + data, 0, "abc"},
        {"fdb of version 3 (11 bytes)", "05" + fdb3 + data, 0, "abc"},
        {"section opened by an fdb", fdb4 + data, 0, "abc"},
        {"reserved block dropped", "05" + hex(blockHeader(38, 4)) + "78787878" + data, 0, "abc"},
        {"data section after the metadata end", "05" + hex(blockHeader(99, 0)) + "05" + data, 0,
         "abc"},
        {"fdb after the metadata end", "05" + hex(blockHeader(99, 0)) + fdb4 + data, 0, "abc"},
        {"version 0", "00" + data, 150, nullptr},
        {"version 6", "06" + data, 150, nullptr},
        {"block type 1", "05" + hex(blockHeader(1, 0)) + data, 150, nullptr},
        {"block type 7", "05" + hex(blockHeader(7, 3)) + "616263", 150, nullptr},
        {"a second fdb in the section", "05" + fdb4 + fdb4 + data, 150, nullptr},
        {"fdb announcing a bad version",
         "05"
         "8004001e03000000000000"
         "09" +
             data,
         150, nullptr},
        {"bytes after the end block", "05" + data + hex(blockHeader(0, 0)) + "78", 131, nullptr},
        {"buffered block beyond any ACL", "05" + hex(blockHeader(35, 1ull << 32)), 150, nullptr},
    };
    Attrib a = attribOf("/abc");
    for (const Case &c : cases) {
        // The result may not depend on where the stream is cut. Pieces of one byte split every
        // header, pieces of three fall across header borders, and 4096 delivers each of these
        // streams in one call.
        for (size_t piece : {1, 3, 4096}) {
            SCOPED_TRACE(std::string(c.name) + ", pieces of " + std::to_string(piece));
            // Mode 4 does not open an existing file, so the output of the previous round has to go
            // first.
            unlink((dir + "/out").c_str());
            std::string stream;
            // Two hex digits make one byte.
            for (size_t i = 0; i + 1 < c.streamHex.size(); i += 2)
                stream += (char)std::stoi(c.streamHex.substr(i, 2), nullptr, 16);
            Spec s(dir, "/out");
            FIOHandle *h = nullptr;
            ASSERT_EQ(0, fioOpen(s, &a, 4, nullptr, &h));
            EXPECT_EQ(c.rc, feed(h, stream, piece));
            // Closing succeeds even after a refused stream.
            EXPECT_EQ(0, fioClose(h));
            if (c.rc == 0) {
                EXPECT_EQ(c.content, readFile(dir + "/out"));
            }
        }
    }
    // Nothing may follow the end block, in this call or a later one.
    Spec s(dir, "/later");
    FIOHandle *h = nullptr;
    ASSERT_EQ(0, fioOpen(s, &a, 4, nullptr, &h));
    // An end block is type 0 with size 0. The handle has to remember it, because the extra byte
    // only arrives in the next call.
    std::string end = "\x05" + blockHeader(0, 0);
    EXPECT_EQ(0, feed(h, end, 4096));
    EXPECT_EQ(131, feed(h, "x", 1));
    EXPECT_EQ(0, fioClose(h));
}

TEST_F(SdbStream, HeaderSplitOverCallsAndEmptyTargets) {
    Attrib a = attribOf("/abc");
    Spec s(dir, "/split");
    FIOHandle *h = nullptr;
    ASSERT_EQ(0, fioOpen(s, &a, 4, nullptr, &h));
    std::string hdr = blockHeader(2, 3);
    unsigned used = 0;
    ASSERT_EQ(0, fioWrite(h, "\x05", 1, &used));
    // The nine header bytes arrive as 4, 3 and 2, so the handle has to keep a partial header
    // between calls.
    ASSERT_EQ(0, fioWrite(h, hdr.data(), 4, &used));
    ASSERT_EQ(0, fioWrite(h, hdr.data() + 4, 3, &used));
    ASSERT_EQ(0, fioWrite(h, hdr.data() + 7, 2, &used));
    ASSERT_EQ(0, fioWrite(h, "abc", 3, &used));
    // The count is for the last call alone, not a total over the handle.
    EXPECT_EQ(3u, used);
    EXPECT_EQ(0, fioClose(h));
    EXPECT_EQ("abc", readFile(dir + "/split"));

    // Mode 4 on an existing file: 108 and no handle.
    h = nullptr;
    EXPECT_EQ(108, fioOpen(s, &a, 4, nullptr, &h));
    EXPECT_EQ(nullptr, h);

    // A write handle closed without any block leaves an empty file with the
    // attributes; the directories above it are made.
    Attrib e = a;
    e.objSize = 0;
    e.dep.mode = S_IFREG | 0604;
    // The two times differ so that a swap of access and modification time would show.
    e.dep.mtime = 1234567890;
    e.dep.atime = 1234567000;
    Spec deep(dir, "/new/dirs/empty");
    ASSERT_EQ(0, fioOpen(deep, &e, 2, nullptr, &h));
    EXPECT_EQ(0, fioClose(h));
    struct stat st;
    ASSERT_EQ(0, stat((dir + "/new/dirs/empty").c_str(), &st));
    EXPECT_EQ(0, st.st_size);
    EXPECT_EQ((mode_t)(S_IFREG | 0604), st.st_mode);
    EXPECT_EQ(1234567890, st.st_mtime);
    EXPECT_EQ(1234567000, st.st_atime);
}

TEST_F(SdbStream, StructuredAclBlockBeforeTheDataMakesTheFileFirst) {
    // One subblock of another platform: taken whole, passed over by the
    // platform, and the object's owner, mode and times applied with it.
    unsigned char acl[16] = {1, 2, 3};
    // The subblock points at the local array acl, which has to stay alive until the buffer is
    // built.
    std::vector<structuredAclSubblock_t> subs{{99, 1, 0, 0, 1, 0, 0, sizeof acl, acl}};
    std::string buffer = vudtest::structAclBuffer(subs);
    std::string stream =
        "\x05" + blockHeader(35, buffer.size()) + buffer + blockHeader(2, 4) + "data";
    Attrib a = attribOf("/abc");
    a.objSize = 4;
    a.dep.mode = S_IFREG | 0751;
    a.dep.mtime = 1111111111;
    a.dep.atime = 1111111000;
    Spec s(dir, "/acl");
    FIOHandle *h = nullptr;
    ASSERT_EQ(0, fioOpen(s, &a, 4, nullptr, &h));
    // The cut falls right behind the ACL block: main header, block header, payload. At that point
    // the file must exist, and still be empty.
    size_t header = 1 + 9 + buffer.size();
    ASSERT_EQ(0, feed(h, stream.substr(0, header), 1));
    struct stat st;
    ASSERT_EQ(0, stat((dir + "/acl").c_str(), &st)) << "made before the ACL is applied";
    EXPECT_EQ(0, st.st_size);
    ASSERT_EQ(0, feed(h, stream.substr(header), 1));
    ASSERT_EQ(0, fioClose(h));
    EXPECT_EQ("data", readFile(dir + "/acl"));
    ASSERT_EQ(0, stat((dir + "/acl").c_str(), &st));
    EXPECT_EQ((mode_t)(S_IFREG | 0751), st.st_mode);
    // Writing the data sets the modification time to the present, so the old value shows that the
    // times were applied after the last write.
    EXPECT_EQ(1111111111, st.st_mtime);
}

} // namespace
