/*
 * Checks the conversion of a local backup attribute record to its 24-byte network form and back:
 * exact bytes, field values after a round trip, and refusal with 109 of other versions or null
 * pointers.
 */
#include "transforms/local_backup_attrib.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

localBkupDepAttrib_t sample() {
    localBkupDepAttrib_t a{};
    a.version = 0; // the writer puts 201 whatever the record says
    const unsigned char raw[7] = {0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7};
    memcpy(a.raw, raw, sizeof raw);
    a.value64 = 0x0102030405060708ull;
    // These two bytes mirror each other's digits, so writing them in swapped order changes the
    // expected bytes.
    a.byte16 = 0x1F;
    a.byte17 = 0xF1;
    a.value16 = 0xBEEF;
    a.value32 = 0xCAFEF00Du;
    return a;
}

TEST(LocalBackupAttrib, NetworkFormBytes) {
    localBkupDepAttrib_t a = sample();
    unsigned char out[32];
    // The fill lets the last loop detect a write into bytes 24 to 31.
    memset(out, 0xEE, sizeof out);
    ASSERT_EQ(24, lbDepAttibToNet(out, &a));
    const unsigned char expected[24] = {201,  0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7,
                                        0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08,
                                        0x1F, 0xF1, 0xBE, 0xEF, 0xCA, 0xFE, 0xF0, 0x0D};
    EXPECT_EQ(0, memcmp(out, expected, 24));
    for (int i = 24; i < 32; ++i)
        EXPECT_EQ(0xEE, out[i]) << "byte " << i << " written past the form";
}

TEST(LocalBackupAttrib, ReadsBackWhatWasWritten) {
    localBkupDepAttrib_t a = sample();
    unsigned char net[24];
    lbDepAttibToNet(net, &a);
    localBkupDepAttrib_t b;
    // A field the reader failed to set would keep 0x55 bytes and fail its comparison below.
    memset(&b, 0x55, sizeof b);
    ASSERT_EQ(0, lbNetToDepAttib(&b, net, net[0]));
    EXPECT_EQ(201, b.version);
    EXPECT_EQ(0, memcmp(b.raw, a.raw, 7));
    EXPECT_EQ(a.value64, b.value64);
    EXPECT_EQ(a.byte16, b.byte16);
    EXPECT_EQ(a.byte17, b.byte17);
    EXPECT_EQ(a.value16, b.value16);
    EXPECT_EQ(a.value32, b.value32);
}

TEST(LocalBackupAttrib, RoundTripIsByteForByte) {
    localBkupDepAttrib_t a = sample();
    // The form carries 201, so the 0 from sample() would make the whole-record memcmp differ.
    a.version = LOCALBKUP_DEPATTRIB_VERSION;
    unsigned char net[24], again[24];
    lbDepAttibToNet(net, &a);
    // Zeroed like the record in sample(), since memcmp also compares any padding.
    localBkupDepAttrib_t b{};
    ASSERT_EQ(0, lbNetToDepAttib(&b, net, 201));
    EXPECT_EQ(0, memcmp(&a, &b, sizeof a));
    lbDepAttibToNet(again, &b);
    EXPECT_EQ(0, memcmp(net, again, sizeof net));
}

TEST(LocalBackupAttrib, RefusesOtherVersionsAndNulls) {
    unsigned char net[24] = {201};
    localBkupDepAttrib_t b;
    memset(&b, 0x55, sizeof b);
    // The version argument decides here: net[0] holds 201, yet 8 is refused.
    EXPECT_EQ(109, lbNetToDepAttib(&b, net, 8));
    EXPECT_EQ(109, lbNetToDepAttib(&b, net, 200));
    EXPECT_EQ(0x55, b.version) << "a refused block must leave the record alone";
    EXPECT_EQ(109, lbNetToDepAttib(nullptr, net, 201));
    EXPECT_EQ(109, lbNetToDepAttib(&b, nullptr, 201));
}

} // namespace
