/*
 * Tests two ways of naming system objects. One takes a single kind bit out of a flag word per
 * call, so a caller loops until the answer is 0. The other turns a message number into a name,
 * with separate tables for system state and services whose lookups share one signature and so run
 * through the same cases.
 */
#include "foundation/system_objects.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

TEST(SystemObjects, KindBitsComeOutInTheirOrderOfPreference) {
    const std::vector<unsigned> order = {0x10000, 0x40,    0x40000, 0x1000, 0x200,  0x4000,  0x2000,
                                         0x20,    0x20000, 0x80,    0x100,  0x8000, 0x200000};
    unsigned all = 0;
    for (unsigned bit : order)
        all |= bit;
    unsigned flags = all | 0x1 | 0x400000; // bits that are no kind stay
    // Each successful call clears the bit it reports, which is why the same flags variable yields
    // the next kind in the order.
    for (unsigned bit : order) {
        unsigned kind = 0;
        ASSERT_EQ(1, clmDecodeSystemObjectName(flags, kind));
        EXPECT_EQ(bit, kind);
    }
    EXPECT_EQ(0x1u | 0x400000u, flags);
    // With no kind bit left the call must leave its output alone, which the 77 shows.
    unsigned kind = 77;
    EXPECT_EQ(0, clmDecodeSystemObjectName(flags, kind));
    EXPECT_EQ(77u, kind);
    EXPECT_EQ(0x1u | 0x400000u, flags);
}

TEST(SystemObjects, LookupsByMessageNumber) {
    struct Case {
        int (*lookup)(char *, unsigned);
        unsigned msgNum;
        const char *name; // null: not in the table
    } cases[] = {
        {clmLookupSystemStateNlsId, 24951, "SYSFILES"},
        {clmLookupSystemStateNlsId, 13043, "ASR"},
        {clmLookupSystemStateNlsId, 15066, "NTDS"},
        {clmLookupSystemStateNlsId, 13046, nullptr}, // a service, not state
        {clmLookupSystemStateNlsId, 0, nullptr},
        {clmLookupSystemServiceNlsId, 13046, "DHCP"},
        {clmLookupSystemServiceNlsId, 15068, "CLUSTERDB"},
        {clmLookupSystemServiceNlsId, 13045, "BITS"},
        {clmLookupSystemServiceNlsId, 24951, nullptr},
        {clmLookupSystemServiceNlsId, 0, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.msgNum);
        char out[16] = "untouched";
        EXPECT_EQ(c.name ? 1 : 0, c.lookup(out, c.msgNum));
        EXPECT_STREQ(c.name ? c.name : "untouched", out);
    }
}
