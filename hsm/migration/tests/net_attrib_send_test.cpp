// The network attribute header as the object sender writes it, and the
// server-side state of an attribute record kept across a re-read.
#include "hsm/migration/net_attrib_send.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

Attrib sample() {
    Attrib a{};
    a.os = 12;
    a.fsType = 7;
    a.clientKind = 1;
    a.objSize = 0x0000000123456789ull;
    a.attrFlags = 0x0009;
    a.flagsA = 0xFF;
    a.flagsB = 0xFF;
    a.build = 30;
    a.mod = 0x7F;
    a.attrOnly = 1;
    return a;
}

TEST(NetAttribSend, HeaderBytesAndTheDependentLength) {
    Attrib a = sample();
    NetAttribHdr h;
    AttribToNet(&h, &a);
    const unsigned char expect[22] = {9,    9,    22,   0x00, 0x72, 12,   7,    1,
                                      0x00, 0x00, 0x00, 0x01, 0x23, 0x45, 0x67, 0x89,
                                      0x00, 0x09, 0xFE, 0x1F, 30,   0xFF};
    EXPECT_EQ(memcmp(h.bytes, expect, 22), 0);
    AttribSetDepAttribSize(&h, 24);
    EXPECT_EQ(h.bytes[3], 0x00);
    EXPECT_EQ(h.bytes[4], 24);
    AttribSetDepAttribSize(&h, 0x1234);
    EXPECT_EQ(h.bytes[3], 0x12);
    EXPECT_EQ(h.bytes[4], 0x34);
    AttribSetDepAttribSize(nullptr, 5);
}

// A record as the server knows it, and the same file read again.
struct Pair {
    Attrib server;
    Attrib fresh;
};

Pair pair(uint8_t migState) {
    Pair p{};
    p.server.mcP = reinterpret_cast<S_mclass *>(0x1000);
    p.server.mcNum = 5;
    p.server.cgNum = 6;
    p.server.insDate = {{0x07, 0xEA}, 12, 17, 21, 30, 0};
    p.server.bindInfo = 0x40 | 0x03;
    p.server.flagsA = static_cast<uint8_t>(0x80 | 0x04 | (migState << 3));
    p.server.flagsB = 0x1F;
    memset(p.server.dep.objId, 0xAB, sizeof(p.server.dep.objId));
    p.server.dep.atime = 111;
    p.server.objSize = 10;
    // Fresh from the file system: no server-side values, other bits set.
    p.fresh.bindInfo = 0x28;
    p.fresh.flagsA = 0x02 | 0x20;
    p.fresh.flagsB = 0xE0;
    p.fresh.dep.atime = 222;
    p.fresh.objSize = 20;
    return p;
}

TEST(NetAttribSend, ARestoredRecordHasFreshFileValuesAndTheServerSideOnes) {
    for (uint8_t state : {0, 1, 2, 3}) {
        Pair p = pair(state);
        SdAttrSave_t save;
        SaveAttrState(&save, &p.server);
        RestoreAttrState(&p.fresh, &save);
        EXPECT_EQ(p.fresh.mcP, p.server.mcP);
        EXPECT_EQ(p.fresh.mcNum, 5u);
        EXPECT_EQ(p.fresh.cgNum, 6u);
        EXPECT_EQ(memcmp(&p.fresh.insDate, &p.server.insDate, sizeof(nfDate)), 0);
        // The low three bits of the binding byte, the others kept.
        EXPECT_EQ(p.fresh.bindInfo, 0x28 | 0x03);
        // 0x04, 0x80 and the migration state from the server; 0x02 and
        // 0x20 as read.
        EXPECT_EQ(p.fresh.flagsA, uint8_t(0x80 | 0x04 | 0x02 | 0x20 | (state << 3)));
        // Bits 0-2 and 4 of flag byte two from the server; bit 3 is none of
        // the saved state, so bits 0-4 come back without it.
        EXPECT_EQ(p.fresh.flagsB, 0xF7);
        EXPECT_EQ(memcmp(p.fresh.dep.objId, p.server.dep.objId, sizeof(p.fresh.dep.objId)), 0);
        EXPECT_EQ(p.fresh.objSize, 20u);
        // Only state 3 keeps the access time it had.
        EXPECT_EQ(p.fresh.dep.atime, state == 3 ? 111 : 222) << int(state);
    }
}

TEST(NetAttribSend, ClearedServerBitsAreClearedAgain) {
    Attrib server{};
    Attrib fresh{};
    fresh.flagsA = 0xFF;
    fresh.flagsB = 0xFF;
    fresh.bindInfo = 0xFF;
    SdAttrSave_t save;
    SaveAttrState(&save, &server);
    RestoreAttrState(&fresh, &save);
    EXPECT_EQ(fresh.flagsA, uint8_t(0xFF & ~(0x80 | 0x04 | 0x18)));
    EXPECT_EQ(fresh.flagsB, 0xE0);
    EXPECT_EQ(fresh.bindInfo, 0xF8);
}

} // namespace
