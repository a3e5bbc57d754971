/*
 * Checks byte by byte how integers and platform attributes are laid out for transfer and read
 * back. sampleDep() and sampleNet() describe one attribute set twice, as a struct and as its 114
 * bytes, so the writing test compares against literal bytes, and the reading tests do not depend
 * on the writer being right. header() supplies the two header bytes that, with the block's own
 * first byte, steer transSrvAttribDep() to the current layout, the old seven-field layout or the
 * local-backup form. The later tests vary those bytes, the block length and the object size, and
 * expect whatever did not arrive to read as zero.
 */
#include "platform/wire_fields.h"

#include "fileio/net_attrib.h"

#include <gtest/gtest.h>

#include <cstring>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

TEST(WireFields, BigEndianAtAnyAddress) {
    // Offset 1 of the buffer: no alignment is assumed.
    unsigned char buf[1 + 8 + 1] = {};
    // The guard bytes buf[0] and buf[9] surround the widest field, the 8 bytes at p, and are
    // checked once all writes are done.
    unsigned char *p = buf + 1;

    // SetTwo() returns the low byte of the value, here 0x34 of 0x1234.
    EXPECT_EQ(0x34, SetTwo(p, 0x1234));
    EXPECT_EQ(Bytes({0x12, 0x34}), Bytes(p, p + 2));
    EXPECT_EQ(0x1234, GetTwo(p));
    // With sign extension 0xFFFE would come back as -2 instead of 65534.
    SetTwo(p, 0xFFFE);
    EXPECT_EQ(65534, GetTwo(p)) << "16-bit fields are unsigned";

    SetFour(p, 0x89ABCDEFu);
    EXPECT_EQ(Bytes({0x89, 0xAB, 0xCD, 0xEF}), Bytes(p, p + 4));
    EXPECT_EQ(0x89ABCDEFu, GetFour(p));

    SetEight(p, 0x0102030405060708ull);
    EXPECT_EQ(Bytes({1, 2, 3, 4, 5, 6, 7, 8}), Bytes(p, p + 8));
    EXPECT_EQ(0x0102030405060708ull, GetEight(p));
    // The two halves differ, so swapping them would give 0x00000001FFFFFFFF and dropping the upper
    // one would give 1.
    SetEight(p, 0xFFFFFFFF00000001ull);
    EXPECT_EQ(0xFFFFFFFF00000001ull, GetEight(p));

    EXPECT_EQ(0, buf[0]);
    EXPECT_EQ(0, buf[9]) << "nothing written past the field";
}

// Gives nearly every field a distinct, recognisable value, so a field stored at the wrong offset
// or in the wrong byte order shows up. Change a value here and the matching bytes in sampleNet()
// must change too.
AttribDep sampleDep() {
    AttribDep d{};
    d.version = 8;
    d.inode = 0x01020304;
    d.mode = 0100644;
    d.uid = 1111;
    d.gid = 2222;
    d.mtime = 0x65535BD0;
    // A negative time checks that the sign survives: -2 travels as FF FF FF FE.
    d.ctime = -2;
    d.aclSize = 0x100;
    // localOnly and localOnly2 have no place in the 114 bytes. The marker would be noticed in the
    // output if either were written.
    d.localOnly = 0xDEADBEEF;
    d.atime = 0x11223344;
    // Both halves are non-zero because the transfer form has room for the low half only: 0xB
    // arrives and 0xA is lost.
    d.sizeKB = 0x0000000A0000000Bull;
    d.field64 = 0x8877665544332211ull;
    d.field32 = 0x99AABBCC;
    d.localOnly2 = 0xDEADBEEF;
    for (unsigned i = 0; i < ATTRIBDEP_OBJID_LEN; ++i)
        d.objId[i] = static_cast<unsigned char>(0x40 + i);
    d.aclChecksum = 0x0BADF00D;
    d.devMajor = 8;
    d.devMinor = 1;
    d.linkFlag = 1;
    d.field16a = 0xA1B2;
    d.field16b = 0xC3D4;
    d.xattrSize = 0x0000000100000200ull;
    d.xattrChecksum = 0x12345678;
    return d;
}

// The 114-byte form of sampleDep().
Bytes sampleNet() {
    // The numbers are high byte first and unpadded, so most fields sit at odd offsets: inode at 1,
    // size at 33. Mode 0100644 is 0x81A4, uid 1111 is 0x457 and gid 2222 is 0x8AE.
    Bytes b = {0x08,                    // version
               0x01, 0x02, 0x03, 0x04,  // inode
               0x00, 0x00, 0x81, 0xA4,  // mode
               0x00, 0x00, 0x04, 0x57,  // uid
               0x00, 0x00, 0x08, 0xAE,  // gid
               0x65, 0x53, 0x5B, 0xD0,  // mtime
               0xFF, 0xFF, 0xFF, 0xFE,  // ctime
               0x00, 0x00, 0x01, 0x00,  // ACL size
               0x11, 0x22, 0x33, 0x44,  // atime
               0x00, 0x00, 0x00, 0x0B}; // size in KB, low 32 bits
    // The object id starts at offset 37, after the version byte and nine 32-bit fields. It holds
    // the same 0x40, 0x41, ... run as the struct.
    for (unsigned i = 0; i < ATTRIBDEP_OBJID_LEN; ++i)
        b.push_back(static_cast<unsigned char>(0x40 + i));
    // The order here is not that of the assignments in sampleDep(): the 64-bit and 32-bit fields
    // come last, after the xattr fields. These 49 bytes complete the 114.
    const Bytes rest = {0x0B, 0xAD, 0xF0, 0x0D,                         // ACL checksum
                        0x00, 0x00, 0x00, 0x08,                         // major
                        0x00, 0x00, 0x00, 0x01,                         // minor
                        0x01,                                           // link flag
                        0xA1, 0xB2, 0xC3, 0xD4,                         // 16-bit fields
                        0,    0,    0,    0,    0,    0,    0,    0,    // zero
                        0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x02, 0x00, // xattr size
                        0x12, 0x34, 0x56, 0x78,                         // xattr checksum
                        0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11, // 64-bit field
                        0x99, 0xAA, 0xBB, 0xCC};                        // 32-bit field
    b.insert(b.end(), rest.begin(), rest.end());
    return b;
}

// Compares member by member, expected value first, so a failure names the field and padding bytes
// play no part. Of the local-backup values only value64 is compared.
void expectSameDep(const AttribDep &e, const AttribDep &d) {
    EXPECT_EQ(e.version, d.version);
    EXPECT_EQ(e.inode, d.inode);
    EXPECT_EQ(e.mode, d.mode);
    EXPECT_EQ(e.uid, d.uid);
    EXPECT_EQ(e.gid, d.gid);
    EXPECT_EQ(e.mtime, d.mtime);
    EXPECT_EQ(e.ctime, d.ctime);
    EXPECT_EQ(e.aclSize, d.aclSize);
    EXPECT_EQ(e.localOnly, d.localOnly);
    EXPECT_EQ(e.atime, d.atime);
    EXPECT_EQ(e.sizeKB, d.sizeKB);
    EXPECT_EQ(e.field64, d.field64);
    EXPECT_EQ(e.field32, d.field32);
    EXPECT_EQ(e.localOnly2, d.localOnly2);
    EXPECT_EQ(Bytes(e.objId, e.objId + ATTRIBDEP_OBJID_LEN),
              Bytes(d.objId, d.objId + ATTRIBDEP_OBJID_LEN));
    EXPECT_EQ(e.aclChecksum, d.aclChecksum);
    EXPECT_EQ(e.devMajor, d.devMajor);
    EXPECT_EQ(e.devMinor, d.devMinor);
    EXPECT_EQ(e.linkFlag, d.linkFlag);
    EXPECT_EQ(e.field16a, d.field16a);
    EXPECT_EQ(e.field16b, d.field16b);
    EXPECT_EQ(e.xattrSize, d.xattrSize);
    EXPECT_EQ(e.xattrChecksum, d.xattrChecksum);
    EXPECT_EQ(e.localBkup.value64, d.localBkup.value64);
}

// Builds a header that is zero except for byte 0, the version, and byte 7, the kind.
NetAttribHdr header(unsigned char version, unsigned char kind) {
    NetAttribHdr h{};
    h.bytes[0] = version;
    h.bytes[7] = kind;
    return h;
}

TEST(AttribDepNet, WritesThe114ByteForm) {
    AttribDep d = sampleDep();
    unsigned char out[120];
    // The buffer is longer than the form and filled with 0xEE, so a write past byte 113 would
    // change out[114].
    memset(out, 0xEE, sizeof out);
    ASSERT_EQ(114, transCliAttribDep(out, &d));
    Bytes expected = sampleNet();
    ASSERT_EQ(114u, expected.size());
    EXPECT_EQ(expected, Bytes(out, out + 114));
    EXPECT_EQ(0xEE, out[114]) << "written past the form";
}

TEST(AttribDepNet, ReadsBackEveryCarriedField) {
    Bytes net = sampleNet();
    // Header version 5 with kind 1 is the lowest combination these tests expect to select the
    // current layout; version 4 falls back to the old one.
    NetAttribHdr h = header(5, 1);
    Attrib a{};
    ASSERT_EQ(0, transSrvAttribDep(&h, &a, net.data(), static_cast<int>(net.size())));
    AttribDep expected = sampleDep();
    // The expectation starts from the full sample and is reduced to what the 114 bytes can carry.
    expected.localOnly = 0;
    expected.localOnly2 = 0;
    expected.sizeKB = 0xB; // only the low 32 bits travel
    expectSameDep(expected, a.dep);
    EXPECT_EQ(0, a.attrFlags & ATTRIB_FLAG_FOREIGN);

    // Writing the result again must give the same bytes, so nothing that travels is lost by
    // reading.
    unsigned char again[114];
    transCliAttribDep(again, &a.dep);
    EXPECT_EQ(net, Bytes(again, again + 114));
}

TEST(AttribDepNet, FieldsReadDependOnTheVersion) {
    struct Case {
        unsigned char version;
        bool dev, sixteen, xattr, last;
    };
    // Each version keeps the fields of the earlier ones: device numbers from 2, 16-bit fields from
    // 5, xattr size and checksum from 7, the last two fields from 8. Version 9 must read like 8,
    // so a newer sender is still understood.
    const Case cases[] = {
        {1, false, false, false, false}, {2, true, false, false, false},
        {4, true, false, false, false},  {5, true, true, false, false},
        {6, true, true, false, false},   {7, true, true, true, false},
        {8, true, true, true, true},     {9, true, true, true, true},
    };
    const AttribDep s = sampleDep();
    for (const Case &c : cases) {
        SCOPED_TRACE(static_cast<int>(c.version));
        Bytes net = sampleNet();
        net[0] = c.version;
        // The header stays at version 7 while the block's version runs from 1 to 9. Version 8
        // still yields its last fields, so the block's own byte decides which fields are read.
        NetAttribHdr h = header(7, 1);
        Attrib a;
        memset(&a, 0xAB, sizeof a); // whatever was there before must go
        // attrFlags is reset separately because it is not part of the dep area that the call has
        // to overwrite.
        a.attrFlags = 0;
        ASSERT_EQ(0, transSrvAttribDep(&h, &a, net.data(), 114));
        const AttribDep &d = a.dep;
        EXPECT_EQ(c.version, d.version);
        EXPECT_EQ(s.inode, d.inode);
        EXPECT_EQ(s.mode, d.mode);
        EXPECT_EQ(s.uid, d.uid);
        EXPECT_EQ(s.gid, d.gid);
        EXPECT_EQ(s.mtime, d.mtime);
        EXPECT_EQ(s.ctime, d.ctime);
        EXPECT_EQ(s.aclSize, d.aclSize);
        EXPECT_EQ(s.atime, d.atime);
        EXPECT_EQ(0xBu, d.sizeKB);
        EXPECT_EQ(0, memcmp(s.objId, d.objId, ATTRIBDEP_OBJID_LEN));
        EXPECT_EQ(s.aclChecksum, d.aclChecksum);
        EXPECT_EQ(s.linkFlag, d.linkFlag);
        // The bytes of the later fields are present in the block for every version, so a zero here
        // means they were ignored, not that they were absent.
        EXPECT_EQ(c.dev ? s.devMajor : 0u, d.devMajor);
        EXPECT_EQ(c.dev ? s.devMinor : 0u, d.devMinor);
        EXPECT_EQ(c.sixteen ? s.field16a : 0u, d.field16a);
        EXPECT_EQ(c.sixteen ? s.field16b : 0u, d.field16b);
        EXPECT_EQ(c.xattr ? s.xattrSize : 0u, d.xattrSize);
        EXPECT_EQ(c.xattr ? s.xattrChecksum : 0u, d.xattrChecksum);
        EXPECT_EQ(c.last ? s.field64 : 0u, d.field64);
        EXPECT_EQ(c.last ? s.field32 : 0u, d.field32);
        EXPECT_EQ(0u, d.localOnly);
        EXPECT_EQ(0u, d.localOnly2);
        EXPECT_EQ(0u, d.localBkup.value64);
    }
}

TEST(AttribDepNet, OlderOrForeignBlocksUseTheOldLayout) {
    // Seven 32-bit fields from the block's start; the first byte is 201 to
    // show that it is not taken as a version.
    Bytes net(28);
    // Field i holds 0xC9000000 + i, so each member shows which position it was read from.
    for (int i = 0; i < 7; ++i)
        SetFour(net.data() + 4 * i, 0xC9000000u + i);
    // The current layout needs both header version 5 or later and kind 1. The first two headers
    // fail on the version, the last two on the kind.
    const NetAttribHdr headers[] = {header(4, 1), header(0, 1), header(5, 2), header(8, 0)};
    for (const NetAttribHdr &h : headers) {
        SCOPED_TRACE(testing::Message()
                     << "header version " << int(h.version()) << " kind " << int(h.depKind()));
        Attrib a{};
        // The call must add bit 0x40 and keep the bits already set: 0x0003 becomes 0x0043.
        a.attrFlags = 0x0003;
        // The old layout carries no size, so sizeKB is derived from objSize, which the caller must
        // fill in first: 5000 / 1024 rounds up to 5.
        a.objSize = 5000;
        ASSERT_EQ(0, transSrvAttribDep(&h, &a, net.data(), 28));
        EXPECT_EQ(0x0043, a.attrFlags);
        // The version is set to 8 although the old block has no version byte.
        EXPECT_EQ(8, a.dep.version);
        EXPECT_EQ(0xC9000000u, a.dep.inode);
        EXPECT_EQ(0xC9000001u, a.dep.mode);
        EXPECT_EQ(0xC9000002u, a.dep.uid);
        EXPECT_EQ(0xC9000003u, a.dep.gid);
        EXPECT_EQ(static_cast<int32_t>(0xC9000004u), a.dep.mtime);
        EXPECT_EQ(static_cast<int32_t>(0xC9000005u), a.dep.ctime);
        EXPECT_EQ(0xC9000006u, a.dep.aclSize);
        EXPECT_EQ(5u, a.dep.sizeKB);
        EXPECT_EQ(0, a.dep.atime);
        EXPECT_EQ(0u, a.dep.devMajor);
    }
}

TEST(AttribDepNet, OldLayoutSizeInKilobytesRoundsUp) {
    const struct {
        // The largest size guards against overflow: adding 1023 before dividing would wrap around
        // to 1022 and give 0 instead of 2^54.
        uint64_t size, kb;
    } cases[] = {{0, 0}, {1, 1}, {1023, 1}, {1024, 1}, {1025, 2}, {~0ull, 1ull << 54}};
    unsigned char net[28] = {};
    NetAttribHdr h = header(3, 1);
    for (const auto &c : cases) {
        Attrib a{};
        a.objSize = c.size;
        transSrvAttribDep(&h, &a, net, 28);
        EXPECT_EQ(c.kb, a.dep.sizeKB) << "size " << c.size;
    }
}

TEST(AttribDepNet, LocalBackupFormBothWays) {
    AttribDep d{};
    // Version 201 in the struct selects the 24-byte local-backup form on writing, and the same
    // value in the first byte selects it on reading.
    d.version = 201;
    d.localBkup.raw[0] = 0x77;
    d.localBkup.value64 = 0x1122334455667788ull;
    d.localBkup.value16 = 0x0102;
    d.localBkup.value32 = 0xA0B0C0D0u;
    unsigned char out[114];
    memset(out, 0xEE, sizeof out);
    ASSERT_EQ(24, transCliAttribDep(out, &d));
    EXPECT_EQ(201, out[0]);
    EXPECT_EQ(0x77, out[1]);
    EXPECT_EQ(0xEE, out[24]);

    NetAttribHdr h = header(8, 1);
    Attrib a{};
    ASSERT_EQ(0, transSrvAttribDep(&h, &a, out, 24));
    EXPECT_EQ(201, a.dep.version);
    EXPECT_EQ(0x77, a.dep.localBkup.raw[0]);
    EXPECT_EQ(0x1122334455667788ull, a.dep.localBkup.value64);
    EXPECT_EQ(0x0102, a.dep.localBkup.value16);
    EXPECT_EQ(0xA0B0C0D0u, a.dep.localBkup.value32);
    // The ordinary fields are not carried by this form and stay zero.
    EXPECT_EQ(0u, a.dep.inode);
}

// A short block placed right before an inaccessible page: reading one byte
// beyond what was received would crash.
TEST(AttribDepNet, ShortBlockIsNotReadPastItsEnd) {
    long page = sysconf(_SC_PAGESIZE);
    void *map = mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(MAP_FAILED, map);
    unsigned char *base = static_cast<unsigned char *>(map);
    // Only the second page is closed off. Blocks are placed so that their last byte is the last
    // readable one.
    ASSERT_EQ(0, mprotect(base + page, page, PROT_NONE));

    Bytes net = sampleNet();
    const int len = 40; // up to the first three bytes of the object id
    // Offset 37 is where the object id starts, so 40 bytes include its elements 0 to 2, the last
    // being 0x42; everything from objId[3] on must read as zero.
    unsigned char *block = base + page - len;
    memcpy(block, net.data(), len);

    NetAttribHdr h = header(8, 1);
    Attrib a{};
    EXPECT_EQ(0, transSrvAttribDep(&h, &a, block, len));
    EXPECT_EQ(8, a.dep.version);
    EXPECT_EQ(0x01020304u, a.dep.inode);
    EXPECT_EQ(0xBu, a.dep.sizeKB);
    EXPECT_EQ(0x42, a.dep.objId[2]);
    EXPECT_EQ(0, a.dep.objId[3]);
    EXPECT_EQ(0u, a.dep.devMajor);
    EXPECT_EQ(0u, a.dep.field32);

    // The old layout and the local-backup form are bounded the same way.
    unsigned char *tiny = base + page - 5;
    // A number cut by the end is filled up with zero bytes: the first field takes C9 01 02 03, the
    // second only 04, giving 0x04000000.
    memcpy(tiny, "\xC9\x01\x02\x03\x04", 5);
    Attrib b{};
    NetAttribHdr old = header(2, 1);
    EXPECT_EQ(0, transSrvAttribDep(&old, &b, tiny, 5));
    EXPECT_EQ(0xC9010203u, b.dep.inode);
    EXPECT_EQ(0x04000000u, b.dep.mode);
    // The same five bytes under a current header are a local-backup block, because 0xC9 is 201.
    EXPECT_EQ(0, transSrvAttribDep(&h, &b, tiny, 5));
    EXPECT_EQ(201, b.dep.version);
    // With length 0 the pointer is already on the inaccessible page, so not even the version byte
    // may be read.
    EXPECT_EQ(0, transSrvAttribDep(&h, &b, base + page, 0));

    munmap(map, 2 * page);
}

TEST(AttribDepNet, CrossClientAttributesAreCleared) {
    AttribDep d = sampleDep();
    // The call reports 922 and still wipes the struct. Comparing raw bytes includes the padding,
    // which a member-by-member check would miss.
    EXPECT_EQ(922, psCrossClientCnvtAttribs(&d, 1, "x"));
    const unsigned char *p = reinterpret_cast<const unsigned char *>(&d);
    EXPECT_EQ(Bytes(sizeof d, 0), Bytes(p, p + sizeof d));
}

} // namespace
