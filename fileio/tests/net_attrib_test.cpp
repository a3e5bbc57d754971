// The network attribute record: the bytes the writer produces, and what the
// two readers make of every record version.
#include "fileio/net_attrib.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// Checks that the attribute record survives the way to its network bytes and back, and which
// record forms the two readers accept or refuse. sample() fills an Attrib; current() has the
// writer turn it into bytes and then patches version, client kind or header length, which is how
// versions the writer does not produce come about. The table test hands the same bytes to
// NetToAttrib and ApiNetToAttrib and compares both codes. Versions 1 and 2 and the interface's
// short form are laid out by hand.
Attrib sample() {
    Attrib a{};
    a.os = ATTRIB_OS_UNIX;
    a.fsType = 7;
    a.clientKind = 1;
    a.objSize = 0x0000000123456789ull;
    a.attrFlags = 0x0011;
    a.flagsA = 0xFF;
    a.flagsB = 0xFF;
    a.build = ATTRIB_BUILD_LEVEL;
    a.mod = ATTRIB_MOD_LEVEL;
    // A 5 shows that one bit travels, not the number: the writer sends it as the top bit of the
    // last header byte, 0x80 with modification level 3 giving 0x83, and the reader returns 1.
    a.attrOnly = 5;
    a.dep.version = ATTRIBDEP_VERSION_CURRENT;
    a.dep.inode = 0x01020304;
    a.dep.mode = 0120777;
    a.dep.uid = 1000;
    a.dep.gid = 100;
    a.dep.sizeKB = 4772185;
    // The values fall from 0xF0 to 0x69 at i = 27 without wrapping, so the 28 bytes all differ and
    // a copy that is shifted or cut short fails the comparison.
    for (int i = 0; i < 28; i++)
        a.dep._adu_sMigObjId[i] = uint8_t(0xF0 - i * 5);
    return a;
}

TEST(NetAttrib, WriterPinsTheHeaderAndCarriesTheObjectId) {
    const Attrib a = sample();
    NetAttribHdr h;
    memset(h.bytes, 0xEE, sizeof h.bytes);
    AttribToNet(&h, &a);
    // Byte 2 holds the header length of 22 and byte 4 the 114 bytes of dependent data; byte 7 is
    // the client kind. The size and attrFlags go out high byte first, so 0x0011 ends as 00, 11.
    const Bytes expected = {9,    9,    22,   0,    114,  12,   7,    1,    0x00, 0x00, 0x00,
                            0x01, 0x23, 0x45, 0x67, 0x89, 0x00, 0x11,
                            0xFE, // flag byte A: bit 0 always sent as 0
                            0x1F, // flag byte B: bits 5 to 7 never sent
                            30,   0x83}; // modification level 3, attributes only
    EXPECT_EQ(Bytes(h.bytes, h.bytes + 22), expected);

    Bytes info(NETATTRIB_MAX_LEN);
    ASSERT_EQ(AttribToObjInfo(info.data(), &a), 136u);
    // The migrated object's id in dependent bytes 37 to 64, as it stands.
    EXPECT_EQ(Bytes(info.begin() + 22 + 37, info.begin() + 22 + 65),
              Bytes(a.dep._adu_sMigObjId, a.dep._adu_sMigObjId + 28));

    Attrib back{};
    ASSERT_EQ(NetToAttrib(&back, info.data(), uint32_t(info.size())), 0);
    EXPECT_EQ(back.objSize, a.objSize);
    EXPECT_EQ(back.os, 12);
    EXPECT_EQ(back.fsType, 7);
    EXPECT_EQ(back.attrFlags, 0x0011);
    EXPECT_EQ(back.flagsA, 0xFE);
    EXPECT_EQ(back.flagsB, 0x1F);
    EXPECT_EQ(back.build, 30);
    EXPECT_EQ(back.mod, 3);
    EXPECT_EQ(back.attrOnly, 1u);
    EXPECT_EQ(back.dep.inode, a.dep.inode);
    EXPECT_EQ(back.dep.mode, a.dep.mode);
    EXPECT_EQ(0, memcmp(back.dep._adu_sMigObjId, a.dep._adu_sMigObjId, 28));
}

// A current-form record with a 114-byte dependent block.
Bytes current(uint8_t maj, uint8_t min, uint8_t client, uint8_t hdrLen = 22) {
    Attrib a = sample();
    a.clientKind = client;
    Bytes info(NETATTRIB_MAX_LEN);
    // The writer fills a buffer of the maximum size; the resize then cuts it to the 136 bytes it
    // reports, so size() is the true record length for the readers.
    info.resize(AttribToObjInfo(info.data(), &a));
    info[0] = maj;
    info[1] = min;
    // Removing bytes 20 and 21 takes out the build level and the byte with the modification level
    // and the attributes-only bit. The dependent block moves up to byte 20, and the reader is
    // expected to report build 0.
    if (hdrLen == 20) {
        info.erase(info.begin() + 20, info.begin() + 22);
        info[2] = 20;
    }
    return info;
}

// The client kind decides who takes a current record: kind 1 goes to NetToAttrib alone, kind 3 to
// ApiNetToAttrib alone, and kind 2 to both. A refusal is 122 in either reader.
TEST(NetAttrib, ReadersTakeEveryVersion) {
    struct Case {
        const char *name;
        Bytes info;
        int fileRc;    // NetToAttrib
        int apiRc;     // ApiNetToAttrib
        bool encrypted; // what NetToAttrib makes of flag byte A bit 7
        uint8_t build;
    } cases[] = {
        {"9.9 file client", current(9, 9, 1), 0, 122, true, 30},
        {"9.8: encryption bits ignored", current(9, 8, 1), 0, 122, false, 30},
        {"10.9 read as the current form", current(10, 9, 1), 0, 122, true, 30},
        {"6.x: 20-byte header", current(6, 9, 1, 20), 0, 122, false, 0},
        {"9.9 interface client 2", current(9, 9, 2), 0, 0, true, 30},
        {"9.9 interface client 3", current(9, 9, 3), 122, 0, false, 0},
        {"0.0", Bytes(40, 0), 122, 122, false, 0},
        {"cut short in the dependent block",
         [] {
             Bytes b = current(9, 9, 1);
             // Leaves 38 of the 114 dependent bytes, while the header still announces all of them.
             b.resize(60);
             return b;
         }(),
         122, 122, false, 0},
        {"header length beyond the record",
         [] {
             Bytes b = current(9, 9, 1);
             b[2] = 200;
             return b;
         }(),
         122, 122, false, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Attrib a{};
        EXPECT_EQ(NetToAttrib(&a, c.info.data(), uint32_t(c.info.size())), c.fileRc);
        if (c.fileRc == 0) {
            EXPECT_EQ(a.objSize, 0x0000000123456789ull);
            EXPECT_EQ((a.flagsA & ATTRIB_A_ENCRYPTED) != 0, c.encrypted);
            EXPECT_EQ(a.build, c.build);
            // Interface objects have no dependent block for the file client.
            EXPECT_EQ(a.dep.inode, c.info[7] == 1 ? 0x01020304u : 0u);
        }
        uint8_t buffer[200];
        ApiReturnAttrib r{};
        r.objInfo = buffer;
        r.objInfoSize = sizeof buffer;
        EXPECT_EQ(ApiNetToAttrib(&r, c.info.data(), uint32_t(c.info.size())), c.apiRc);
        if (c.apiRc == 0) {
            EXPECT_EQ(r.objInfoLength, 114);
            EXPECT_EQ(0, memcmp(buffer, c.info.data() + 22, 114));
            EXPECT_EQ(r.sizeEstimate, 0x0000000123456789ull);
            EXPECT_EQ(r.compressed, 1);
            // Encrypted with the client's key under AES-128, also for 9.8.
            EXPECT_EQ(r.encryptFlags, API_ENCR_ENCRYPTED | API_ENCR_CLIENT_KEY | API_ENCR_AES128);
            EXPECT_EQ(r.clientDedup, 1);
        }
    }
}

TEST(NetAttrib, OldAndShortForms) {
    // Version 2: 10-byte header, 32-bit size, seven u32 of dependent data.
    for (uint8_t version : {1, 2}) {
        SCOPED_TRACE(int(version));
        // Byte 1 announces the 28 bytes that the seven values below fill. The size is 0x00000401,
        // or 1025, one byte over 1 KB, so the expected 2 KB shows the rounding.
        Bytes old = {version, 28, 12, 3, 0x00, 0x00, 0x04, 0x01, 0x00, 0x01};
        for (uint32_t v : {11u, 0100644u, 7u, 8u, 1000u, 2000u, 0u})
            for (int s = 24; s >= 0; s -= 8)
                old.push_back(uint8_t(v >> s));
        Attrib a{};
        ASSERT_EQ(NetToAttrib(&a, old.data(), uint32_t(old.size())), 0);
        EXPECT_EQ(a.objSize, 1025u);
        EXPECT_EQ(a.clientKind, 1);
        EXPECT_NE(a.bindInfo & ATTRIB_BIND_OLD_FORMAT, 0);
        EXPECT_EQ(a.dep.inode, 11u);
        EXPECT_EQ(a.dep.mode, 0100644u);
        EXPECT_EQ(a.dep.sizeKB, 2u); // rounded up to whole KB
        EXPECT_EQ(a.dep.version, ATTRIBDEP_VERSION_CURRENT);
        old.resize(20); // announces 28 bytes of dependent data
        EXPECT_EQ(NetToAttrib(&a, old.data(), uint32_t(old.size())), 122);
    }

    // The interface's short form: length at 2, the information from 4.
    const Bytes api = {3, 0, 0, 5, 'a', 'b', 'c', 'd', 'e'};
    uint8_t buffer[5];
    ApiReturnAttrib r{};
    r.objInfo = buffer;
    r.objInfoSize = 5;
    ASSERT_EQ(ApiNetToAttrib(&r, api.data(), uint32_t(api.size())), 0);
    EXPECT_EQ(r.objInfoLength, 5);
    EXPECT_EQ(0, memcmp(buffer, "abcde", 5));
    r.objInfoSize = 4; // does not fit: nothing copied
    EXPECT_EQ(ApiNetToAttrib(&r, api.data(), uint32_t(api.size())), 109);
}

TEST(NetAttrib, NamesOfAnUpperCasePlatform) {
    // Arrays, not literals, because CnvtName changes the text in place; the first call must leave
    // them alone for the second to start from mixed case.
    char hl[] = "/Home/User", ll[] = "/File.txt";
    CnvtName(nullptr, 0, hl, ll, ATTRIB_OS_UNIX);
    EXPECT_STREQ(hl, "/Home/User");
    CnvtName(nullptr, 0, hl, ll, NETATTRIB_OS_UPPER_NAMES);
    EXPECT_STREQ(hl, "/HOME/USER");
    EXPECT_STREQ(ll, "/FILE.TXT");
}

} // namespace
