// Attribute records: read from the file system, compared with the server's
// version, and the small rules around them.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "fileio/file_attrib.h"
#include "fileio/struct_acl.h"
#include "foundation/guarded_memory.h"
#include "fileio/tests/stream_fixture.h"

using namespace streamtest;

namespace {

// Checks how an attribute record is filled from a stat result or a path, how two records are
// compared, and how the time, size and ACL helpers beside them behave. The comparisons start from
// the record made by base() and alter a few fields on either side or both. Tests that need real
// files build them in a temporary directory and remove it at their end; the others work in memory.
// The last test lays out an ACL in a buffer and reads it back from there.
TEST(FileAttribRecord, SparseBitFollowsBlocksAndSize) {
    struct {
        off_t size;
        blkcnt_t blocks;
        // st_blocks counts 512-byte units, so 8 blocks hold 4096 of the 10000 bytes and the file
        // has holes, while 24 blocks hold 12288. One byte with no block at all still does not
        // count as sparse.
        bool sparse;
    } cases[] = {{10000, 8, true}, {1, 0, false}, {10000, 24, false}, {0, 0, false}};
    for (auto &c : cases) {
        struct stat st {};
        st.st_mode = S_IFREG | 0644;
        st.st_size = c.size;
        st.st_blocks = c.blocks;
        Attrib a{};
        CopyStatToAttrib(&a, &st, 0x249);
        EXPECT_EQ(c.sparse, (a.flagsA & 0x04) != 0) << c.size << "/" << c.blocks;
        EXPECT_EQ((uint64_t)(c.blocks + 1) / 2, a.dep.sizeKB);
    }
    struct stat fifo {};
    fifo.st_mode = S_IFIFO | 0600;
    fifo.st_size = 77;
    Attrib a{};
    CopyStatToAttrib(&a, &fifo, 0x24C);
    EXPECT_EQ(0u, a.objSize) << "special files have no size";
    struct {
        mode_t mode;
        unsigned type;
    } types[] = {{S_IFDIR, 2}, {S_IFREG, 1}, {S_IFLNK, 0x10}, {S_IFCHR, 4},
                 {S_IFBLK, 4}, {S_IFIFO, 4}, {S_IFSOCK, 6}};
    for (auto &t : types)
        EXPECT_EQ(t.type, GetFileType(t.mode)) << std::oct << t.mode;
}

TEST(FileAttribRecord, ReadFromTheFileSystem) {
    std::string dir = makeTempDir("attr");
    ASSERT_FALSE(dir.empty());
    writeFile(dir + "/f", "12345");
    // The second name raises the link count of /f to two; its expected type below is 0x349, not
    // the 0x249 used for plain files elsewhere.
    ASSERT_EQ(0, link((dir + "/f").c_str(), (dir + "/hard").c_str()));
    // The link's own size is the length of its target text "f", hence 1 when it is not followed
    // and 5 when it is.
    ASSERT_EQ(0, symlink("f", (dir + "/l").c_str()));
    ASSERT_EQ(0, mkfifo((dir + "/p").c_str(), 0600));
    struct {
        const char *name;
        int follow;
        uint16_t type;
        uint64_t size;
    } cases[] = {{"/f", 0, 0x349, 5},
                 {"/l", 0, 0x251, 1},
                 {"/l", 1, 0x349, 5},
                 {"/p", 0, 0x24C, 0},
                 {"", 0, 0x24A, 0 /*dir*/}};
    for (auto &c : cases) {
        Spec s(dir, c.name);
        if (c.name[0] == '\0') {
            fmSetFileName(s, "");
        }
        Attrib a{};
        ASSERT_EQ(0, fioGetAttrib(s, &a, c.follow)) << c.name;
        EXPECT_EQ(c.type, a.attrFlags) << c.name;
        // A directory's size depends on the file system, so it is not compared.
        if (c.type != 0x24A) {
            EXPECT_EQ(c.size, a.objSize) << c.name;
        }
        EXPECT_EQ(12, a.os);
        EXPECT_EQ(1, a.clientKind);
    }
    Spec missing(dir, "/missing");
    Attrib a{};
    EXPECT_EQ(104, fioGetAttrib(missing, &a, 1));
    // The record is written on failure too: 0x86 for the missing file, then 0x80 for the one in
    // /proc, with no reset of the record in between.
    EXPECT_EQ(0x86, a.attrFlags);
    Spec proc("/proc", "/self/status");
    EXPECT_EQ(196, fioGetAttrib(proc, &a, 1));
    EXPECT_EQ(0x80, a.attrFlags);
    run("rm -rf '" + dir + "'");
}

Attrib base() {
    Attrib a{};
    a.attrFlags = 0x249;
    a.objSize = 100;
    a.dep.mode = S_IFREG | 0644;
    a.dep.uid = 10;
    a.dep.gid = 20;
    a.dep.mtime = 1000;
    a.dep.ctime = 1000;
    a.dep.inode = 7;
    a.build = 30;
    a.mod = 3;
    return a;
}

TEST(FileAttribCompare, WhatDecidesBackupUpdateOrNothing) {
    struct Case {
        const char *name;
        void (*change)(Attrib &oldA, Attrib &newA);
        int result;
    } cases[] = {
        {"same", [](Attrib &, Attrib &) {}, ATTRIBS_EQUAL},
        {"size", [](Attrib &, Attrib &n) { n.objSize = 101; }, ATTRIBS_BACKUP},
        {"mtime", [](Attrib &, Attrib &n) { n.dep.mtime = 1001; }, ATTRIBS_BACKUP},
        {"acl appears", [](Attrib &, Attrib &n) { n.dep.aclSize = 40; }, ATTRIBS_BACKUP},
        {"acl checksum",
         [](Attrib &o, Attrib &n) {
             // Equal sizes on both sides leave the checksum as the one difference.
             o.dep.aclSize = n.dep.aclSize = 40;
             n.dep.aclChecksum = 5;
         },
         ATTRIBS_BACKUP},
        {"xattr checksum", [](Attrib &, Attrib &n) { n.dep.xattrChecksum = 9; }, ATTRIBS_BACKUP},
        {"owner", [](Attrib &, Attrib &n) { n.dep.uid = 11; }, ATTRIBS_UPDATE},
        {"mode", [](Attrib &, Attrib &n) { n.dep.mode = S_IFREG | 0600; }, ATTRIBS_UPDATE},
        {"inode", [](Attrib &, Attrib &n) { n.dep.inode = 8; }, ATTRIBS_UPDATE},
        {"old form on the server", [](Attrib &o, Attrib &) { o.bindInfo |= 0x40; }, ATTRIBS_UPDATE},
        {"directory owner",
         [](Attrib &o, Attrib &n) {
             // Both records must become directories. A changed group then asks for a backup, where
             // a changed owner of a regular file asks for an update.
             o.attrFlags = n.attrFlags = 0x24A;
             n.dep.gid = 21;
         },
         ATTRIBS_BACKUP},
        {"directory mtime alone",
         [](Attrib &o, Attrib &n) {
             o.attrFlags = n.attrFlags = 0x24A;
             n.dep.mtime = 5000;
         },
         ATTRIBS_EQUAL},
        {"directory of the old form",
         [](Attrib &o, Attrib &n) {
             o.attrFlags = n.attrFlags = 0x24A;
             o.bindInfo |= 0x40;
             // These differ from base() so that the check of build and mod below can fail: with 30
             // and 3 on both sides it would hold even if nothing were carried over.
             o.build = 20;
             o.mod = 1;
         },
         ATTRIBS_UPDATE},
    };
    for (const Case &c : cases) {
        // A fresh pair for each case, because the comparison writes into the new record.
        Attrib o = base(), n = base();
        c.change(o, n);
        EXPECT_EQ(c.result, fioCmpAttribs(&o, &n, nullptr)) << c.name;
        // With an update the new record is marked attrOnly and takes build and mod from the old
        // one.
        if (c.result == ATTRIBS_UPDATE) {
            EXPECT_EQ(1u, n.attrOnly) << c.name;
            EXPECT_EQ(o.build, n.build) << c.name;
            EXPECT_EQ(o.mod, n.mod) << c.name;
        }
    }
    Attrib a = base(), b = base();
    b.dep.ctime = 1001;
    EXPECT_EQ(1, fioCmpforNewer(&b, &a));
    EXPECT_EQ(0, fioCmpforNewer(&a, &b));
    b = base();
    b.mcNum = 3;
    EXPECT_EQ(1, fioCmpRoot(&a, &b, nullptr));
}

TEST(FileAttribRecord, StreamSizeEstimate) {
    Attrib a{};
    a.attrFlags = 0x249;
    EXPECT_EQ(0u, fioApproxSize(&a));
    a.objSize = 100;
    // 100 bytes of data plus 10: one leading byte and a 9-byte block header, as dataStream()
    // builds them in file_data_test.cpp. The ACL and the extended attributes each add 9 to their
    // size: 20 + 9 and 30 + 9.
    EXPECT_EQ(110u, fioApproxSize(&a));
    a.dep.aclSize = 20;
    a.dep.xattrSize = 30;
    EXPECT_EQ(110u + 29 + 39, fioApproxSize(&a));
    // For a directory objSize no longer counts; 1 byte remains besides the two blocks, 69 in all.
    a.attrFlags = 0x24A;
    EXPECT_EQ(1u + 29 + 39, fioApproxSize(&a));
}

TEST(FileAttribRecord, SmallRules) {
    std::string dir = makeTempDir("rules");
    writeFile(dir + "/f", "x");
    struct timespec ts[2] = {{100, 0}, {200, 0}};
    ASSERT_EQ(0, utimensat(AT_FDCWD, (dir + "/f").c_str(), ts, 0));
    Spec s(dir, "/f");
    Attrib zero{};
    EXPECT_EQ(0, FIOChgUtime(s, &zero)) << "a zero modification time changes nothing";
    struct stat st;
    ASSERT_EQ(0, stat((dir + "/f").c_str(), &st));
    EXPECT_EQ(200, st.st_mtime);
    EXPECT_EQ(109, FIOChgUtime(nullptr, &zero));
    EXPECT_EQ(109, fioCopyAttrib(nullptr, &zero));
    EXPECT_EQ(0, FIOChgAttrib(s, nullptr));
    EXPECT_EQ(0, fioResetAttrib(s));
    ASSERT_EQ(0, stat((dir + "/f").c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 07777);
    nfDate d{};
    Attrib t{};
    // 365 days after the epoch is the start of 1971 in UTC. The year is stored in two bytes, high
    // byte first: 7 * 256 + 179.
    t.dep.mtime = 86400 * 365;
    EXPECT_EQ(0, fioAttrToNfdate(&t, &d, 1));
    EXPECT_EQ(1971, d.year[0] << 8 | d.year[1]);
    // d still holds 1971 here, so the zeros show that the call overwrites an earlier date.
    EXPECT_EQ(0, fioAttrToNfdate(&t, &d, 2));
    EXPECT_EQ(0, d.year[0] | d.year[1] | d.month);

    // The expansion of a cell-relative prefix leaves the working directory.
    char before[PATH_MAX], after[PATH_MAX], out[PATH_MAX] = "untouched";
    ASSERT_NE(nullptr, getcwd(before, sizeof before));
    EXPECT_EQ(0, fioFileSpaceExpand("/:/x", out));
    ASSERT_NE(nullptr, getcwd(after, sizeof after));
    EXPECT_STREQ(before, after);
    run("rm -rf '" + dir + "'");
}

TEST(StructAclLengths, AlignmentAndByteOrder) {
    // 96 fixed bytes plus the data rounded up to a multiple of 8: 9 bytes take 16, giving 112.
    struct {
        uint64_t n, length;
    } simple[] = {{0, 96}, {1, 104}, {8, 104}, {9, 112}};
    for (auto &c : simple)
        EXPECT_EQ(c.length, psStructAcl_SimpleLenght(c.n)) << c.n;
    unsigned char b[8];
    uint64ToBuffer(258, b);
    EXPECT_EQ(std::string("\x02\x01\0\0\0\0\0\0", 8), std::string((char *)b, 8));
    EXPECT_EQ(258u, bufferToUint64(b));

    // A 13-byte ACL: three zero bytes follow it, its length field is 88.
    unsigned char data[13];
    memset(data, 0xAB, sizeof data);
    structuredAclSubblock_t sub{8, 6, 40, 0, 2, 0x8000, 0, 13, data};
    void *buffer = nullptr;
    unsigned length = 0;
    ASSERT_EQ(0, psStructAcl_SingleSubblockToBuffer(&sub, &buffer, &length));
    // 24 + 72 + 13 is 109, rounded up to 112. The length field leaves out the first 24 bytes but
    // includes the padding: 112 - 24 = 88.
    ASSERT_EQ(112u, length);
    auto *p = static_cast<unsigned char *>(buffer);
    EXPECT_EQ(88u, bufferToUint64(p + 24));
    EXPECT_EQ(std::string(3, '\0'), std::string((char *)p + 24 + 72 + 13, 3));
    structuredAclSubblock_t back{};
    psStructAcl_BufferToStruct(p + 24, &back);
    EXPECT_EQ(13u, back.AclSize);
    EXPECT_EQ(0x8000u, back.AclKind);
    // back.data points into buffer and is no copy, so buffer must not be freed before the last use
    // of back.
    EXPECT_EQ(p + 24 + 72, back.data);
    VUD_FREE(buffer);
}

} // namespace
