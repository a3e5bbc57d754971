// Archive verbs by their bytes, the choice of the insert form, and the
// refusals.
#include "verbs/archive_verbs.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <functional>
#include <string>

#include "fileio/file_spec.h"
#include "foundation/linked_list.h"
#include "testing/peer/verb_builder.h"
#include "verbs/tests/verb_fixtures.h"
#include "verbs/txn_verbs.h"
#include "verbs/verb_fields.h"
#include "verbs/verb_table.h"

using namespace verbtest;
using vudpeer::VerbBuilder;

namespace {

// Both expected insert forms carry these nine bytes unchanged, so the tests treat them as opaque
// data.
const Bytes kInfo = {9, 9, 22, 0, 1, 12, 7, 1, 0x77};

class ArchiveVerbs : public BuilderFixture {
protected:
    // The arguments stay fixed, so a change in the bytes sent can come only from the session's
    // server functions, the test flag or the fields of spec that a test alters between calls.
    int insert() {
        return cuArchIns(session, spec, 1, 3, 4, "root", "monthly", kInfo.data(),
                         uint32_t(kInfo.size()), 0x200000001ull, 2);
    }
};

TEST_F(ArchiveVerbs, InsertFormsByServerFunctions) {
    // The plain form names the file space by its number, 9, and sends the two numbers in reverse
    // of the argument order: 4 at offset 17, then 3 at offset 21. The directory travels with a
    // closing slash and the file name without a leading one.
    const Bytes plain = VerbBuilder(vc::ArchIns, 47)
                            .u32(4, 9)
                            .u8(8, 1)
                            .var(9, textBytes("/home/user/"))
                            .var(13, textBytes("f"))
                            .u32(17, 4)
                            .u32(21, 3)
                            .var(25, textBytes("root"))
                            .var(29, textBytes("monthly"))
                            .var(33, kInfo)
                            .u64(37, 0x200000001ull)
                            .u8(46, 2)
                            .bytes();
    // This form spells out node, platform string and file-space name instead of the file-space
    // number. Version 2 differs from version 0 in the byte at offset 4 and in a fixed part of 83
    // instead of 70 bytes; the fields set here keep their offsets in both.
    auto norm = [&](uint8_t version) {
        return VerbBuilder(vc::ArchInsNorm, version == 2 ? 83 : 70)
            .u8(4, version)
            .var(5, textBytes("NODE1"))
            .var(9, textBytes("Linux86"))
            .var(17, textBytes("/fs1"))
            .u8(21, 1)
            .var(22, textBytes("/home/user/"))
            .var(26, textBytes("f"))
            .var(38, textBytes("root"))
            .var(42, textBytes("monthly"))
            .var(46, kInfo)
            .u64(50, 0x200000001ull)
            .u8(66, 2)
            .bytes();
    };
    EXPECT_EQ(sendOne([&] { return insert(); }), plain);
    // Function 29 alone selects the new form at version 0. Adding function 33 further down raises
    // it to version 2.
    giveFunctions(session, {29});
    EXPECT_EQ(sendOne([&] { return insert(); }), norm(0));
    // The flag is global, so its old value is kept and put back before the next step, which
    // expects the new form again. With the flag set the plain form goes out although the server
    // still offers function 29.
    TestFlag saved = TEST_NONORMVERB;
    TEST_NONORMVERB.set = 1;
    EXPECT_EQ(sendOne([&] { return insert(); }), plain);
    TEST_NONORMVERB = saved;
    giveFunctions(session, {29, 33});
    EXPECT_EQ(sendOne([&] { return insert(); }), norm(2));
    // Without a file-space name: the plain form.
    fmSetFileSpace(spec, "");
    // Byte 2 of a verb holds its code, and comparing that byte is enough to tell which form was
    // chosen. Functions 29 and 33 are still on here, so the missing name alone causes the
    // fallback.
    EXPECT_EQ(sendOne([&] { return insert(); }).at(2), vc::ArchIns);
    // The name is restored first so that the following refusal is due to the key and not to the
    // file space.
    fmSetFileSpace(spec, "/fs1");
    // A key never goes out in the clear.
    fmSetClientEncrKey(spec, "0123456789");
    EXPECT_EQ(sendOne([&] { return insert(); }, CU_RC_INVALID_FIELD), Bytes{});
    // The key is still set, yet the result changes to 109: a file-space number of zero is detected
    // before the key is looked at.
    fmSetfsID(spec, 0);
    EXPECT_EQ(sendOne([&] { return insert(); }, 109), Bytes{});
}

TEST_F(ArchiveVerbs, QueriesUpdatesAndSignals) {
    // The year is two bytes, high byte first: 0x07E9 is 2025 and 0x07EA is 2026. The struct is
    // compared as seven raw bytes, so its members have to lie in wire order without padding.
    nfDate lo = {{0x07, 0xE9}, 1, 1, 0, 0, 0}, hi = {{0x07, 0xEA}, 12, 31, 23, 59, 59};
    // The halves of the first id differ, so swapped halves or a wrong byte order would show up in
    // the expected bytes.
    const uint64_t a = 0x0000000100000002ull, b2 = 7;
    LinkedList_t *ids = new_LinkedList(nullptr, 0);
    ASSERT_NE(ids, nullptr);
    session->sessSetServerLevel(3, 1, 2, 1);
    giveFunctions(session, {15, 30});
    // Two objects per transaction group.
    session->sessFillSCBproxyResp(0, 0, 0, 0, 0, 2, 0, 0, 0, 0);

    // The expected bytes are computed while the table is initialised, but a build function runs
    // only when the loop reaches its row. The functions capture by reference and share the id
    // list, so the order of the rows matters.
    struct Case {
        const char *name;
        std::function<int()> build;
        Bytes expected;
    } cases[] = {
        {"ArchQry with an empty owner",
         [&] {
             // The node name is sent in upper case. The wildcard * travels as 0x18, so "m*"
             // becomes m and 0x18, and an empty owner is sent as that single wildcard byte.
             return cuArchQry(session, "node2", spec, 1, 3, 4, "", 1, &lo, &hi, &lo, &hi, "m*");
         },
         VerbBuilder(vc::ArchQry, 67)
             .var(4, textBytes("NODE2"))
             .u32(8, 9)
             .u8(12, 1)
             .var(13, textBytes("/home/user/"))
             .var(17, textBytes("f"))
             .u32(21, 4)
             .u32(25, 3)
             .var(29, Bytes{0x18})
             .u8(33, 1)
             .raw(34, reinterpret_cast<uint8_t *>(&lo), 7)
             .raw(41, reinterpret_cast<uint8_t *>(&hi), 7)
             .raw(48, reinterpret_cast<uint8_t *>(&lo), 7)
             .raw(55, reinterpret_cast<uint8_t *>(&hi), 7)
             .var(62, Bytes{'m', 0x18})
             .bytes()},
        {"ArchDescQry",
         [&] { return cuArchDescQry(session, nullptr, "root", &lo, &hi, nullptr, 0); },
         VerbBuilder(vc::ArchDescQry, 46)
             .var(12, textBytes("root"))
             .raw(16, reinterpret_cast<uint8_t *>(&lo), 7)
             .raw(23, reinterpret_cast<uint8_t *>(&hi), 7)
             .bytes()},
        {"ArchUpd", [&] { return cuArchUpd(session, 0, a, 1, "root", nullptr, 0, "new?", 5); },
         VerbBuilder(vc::ArchUpd, 26)
             .u64(4, a)
             .u16(12, 5)
             .var(14, textBytes("root"))
             .var(22, Bytes{'n', 'e', 'w', 0x19})
             .bytes()},
        {"ArchRename",
         [&] { return cuArchRename(session, 0, 9, 1, a, "/new/dir", "/g", '/'); },
         VerbBuilder(vc::ArchRename, 42)
             .u32(5, 9)
             .u8(9, 1)
             .u64(10, a)
             .var(18, textBytes("/new/dir/"))
             .var(22, textBytes("g"))
             .bytes()},
        {"ArchDel", [&] { return cuArchDel(session, a); },
         VerbBuilder(vc::ArchDel, 12).u64(4, a).bytes()},
        {"ObjectSignal, empty list",
         [&] { return cuSignalObj(session, SIGNAL_HOLD, ids); },
         VerbBuilder(vc::ObjectSignal, 38).u8(13, 2).bytes()},
        {"ObjectSignal, two ids",
         [&] {
             // The list is filled inside the case because the row before it needs it empty. Both
             // ids stay in the list for the refusals after the loop.
             llInsertAtBottom(ids, const_cast<uint64_t *>(&a));
             llInsertAtBottom(ids, const_cast<uint64_t *>(&b2));
             return cuSignalObj(session, SIGNAL_RELEASE, ids);
         },
         VerbBuilder(vc::ObjectSignal, 38)
             .u8(13, 3)
             .var(14, Bytes{0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 7})
             .bytes()},
    };
    // The rows must run in table order, and the trace adds the row's name to a failure message.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(sendOne(c.build), c.expected);
    }
    // Index 5 is the signal with an empty list, whose verb is just the 38-byte fixed part.
    // Inserting a row before it means changing the index.
    EXPECT_EQ(cases[5].expected.size(), 38u);

    // Refusals: a bad signal, more objects than a group holds, an old server.
    EXPECT_EQ(sendOne([&] { return cuSignalObj(session, 4, ids); }, 109), Bytes{});
    // The list now holds a, b2 and a again. Three entries exceed the limit of two set above, and
    // the repeated id still counts.
    llInsertAtBottom(ids, const_cast<uint64_t *>(&a));
    EXPECT_EQ(sendOne([&] { return cuSignalObj(session, 1, ids); }, 109), Bytes{});
    // Levels compare number by number: 3.0.30.0 is below 3.1.2.1 although
    // 3*1000 + 30*10 is more than 3120.
    for (const auto &level : {std::array<uint16_t, 4>{3, 1, 2, 0}, {3, 0, 30, 0}, {2, 9, 9, 9}}) {
        // The first level fails by its last number alone, and the third shows that high later
        // numbers do not make up for a lower first one.
        session->sessSetServerLevel(level[0], level[1], level[2], level[3]);
        EXPECT_EQ(
            sendOne([&] { return cuArchUpd(session, 0, a, 1, "r", nullptr, 0, nullptr, 1); },
                    CU_RC_NO_SERVER_FUNC),
            Bytes{});
    }
    giveFunctions(session, {});
    EXPECT_EQ(sendOne([&] { return cuArchRename(session, 0, 9, 1, a, "/n", "/g", '/'); },
                      CU_RC_NO_SERVER_FUNC),
              Bytes{});
    delete_LinkedList(ids);
}

} // namespace
