// File-space verbs: the update transactions by their bytes, the query and
// its responses.
#include "verbs/filespace_verbs.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

#include "testing/peer/verb_builder.h"
#include "verbs/query_resp_verbs.h"
#include "verbs/tests/verb_fixtures.h"
#include "verbs/verb_fields.h"
#include "verbs/verb_table.h"

using namespace verbtest;
using vudpeer::VerbBuilder;

namespace {

// Fixture for the file-space tests, with a peer that plays back queued verbs and records what the
// session sends. An update wraps its verb in a transaction of its own and waits for the server's
// vote, so that vote must be queued before the call. A query merely sends; its responses are then
// fetched one at a time until the EndTxn ends the list.
class FileSpaceVerbs : public CannedFixture {};

TEST_F(FileSpaceVerbs, UpdatesAreTransactionsOfOneVerb) {
    const Bytes info(16, 0x42);
    // Capacity comes before occupancy in the calls, but the verbs hold occupancy at the lower
    // offset. Two different values make a swap visible.
    const uint64_t cap = 0x0000000500000006ull, occ = 0x0000000100000002ull;
    const char delim = '/';
    const uint32_t maxPath = 4096, count = 12;
    // Here run performs the entire transaction, and expected is the middle one of the three verbs
    // it sends.
    struct Case {
        const char *name;
        std::function<int()> run;
        Bytes expected;
    } cases[] = {
        {"FSAdd with a wildcard in the name",
         [&] { return cuFSAdd(session, "/fs*", "EXT4", info.data(), 16, '/', 0, cap, occ); },
         VerbBuilder(vc::FSAdd, 35)
             .var(4, Bytes{'/', 'f', 's', 0x18})
             .var(8, textBytes("EXT4"))
             .var(12, info)
             .u8(16, '/')
             .u64(19, occ)
             .u64(27, cap)
             .bytes()},
        {"FSUpd information without a name",
         [&] {
             // Optional values are passed by pointer, and a null one leaves its field unset.
             // FSUPD_INFO appears in the verb as the mask 4.
             return cuFSUpd(session, 9, FSUPD_INFO, nullptr, nullptr, info.data(), 16, nullptr,
                            nullptr, nullptr, 0);
         },
         VerbBuilder(vc::FSUpd, 39).u32(4, 9).u16(8, 4).var(18, info).bytes()},
        {"FSUpd 228 sends the type too",
         [&] {
             // 228 is 128 + 64 + 32 + 4, so it includes the information bit of the case above.
             return cuFSUpd(session, 9, 228, nullptr, "EXT4", info.data(), 16, &cap, &occ, &delim,
                            0);
         },
         VerbBuilder(vc::FSUpd, 39)
             .u32(4, 9)
             .u16(8, 228)
             .var(14, textBytes("EXT4"))
             .var(18, info)
             .u8(22, '/')
             .u64(23, occ)
             .u64(31, cap)
             .bytes()},
        {"FSUpdEx path length and count",
         [&] {
             // The two bits together are 0x1000 + 0x800 = 0x1800 in the verb.
             return cuFSUpdEx(session, 9, FSUPD_MAX_PATH | FSUPD_OBJECT_COUNT, nullptr, nullptr,
                              nullptr, 0, nullptr, nullptr, nullptr, 0, &maxPath, &count);
         },
         VerbBuilder(vc::FSUpdEx, 63).u32(4, 9).u16(8, 0x1800).u32(47, 4096).u32(51, 12).bytes()},
        {"FSDel", [&] { return cuFSDel(session, 9, 11); },
         VerbBuilder(vc::FSDel, 9).u32(4, 9).u8(8, 11).bytes()},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Stale bytes fill the send buffer first. A field that the builder forgets to clear would
        // carry 0xEE into the comparison instead of passing by luck.
        memset(session->sessGetBufferP(), 0xEE, 256);
        peer.sent.clear();
        // Vote 1 with reason 0 is a commit. It is queued now because the update reads it before
        // returning.
        peer.addEndTxn(1, 0);
        ASSERT_EQ(c.run(), 0);
        // An ASSERT, since the next lines index the three verbs.
        ASSERT_EQ(peer.sent.size(), 3u);
        EXPECT_EQ(peer.sent[0], headerOnly(vc::BeginTxn));
        EXPECT_EQ(peer.sent[1], c.expected);
        EXPECT_EQ(peer.sent[2], shortVerb(uint8_t(vc::EndTxn), {1, 0}));
    }

    // A name that must be there: nothing sent, no transaction.
    peer.sent.clear();
    // An empty name and a null one are both refused, and the check comes before BeginTxn: the list
    // of sent verbs stays empty.
    EXPECT_EQ(cuFSAdd(session, "", nullptr, nullptr, 0, '/', 0, 0, 0), FS_RC_NO_NAME);
    EXPECT_EQ(cuFSUpd(session, 9, FSUPD_NAME, "", nullptr, nullptr, 0, nullptr, nullptr, nullptr,
                      0),
              FS_RC_NO_NAME);
    EXPECT_EQ(cuFSUpdEx(session, 9, FSUPD_RENAME_STATE, nullptr, nullptr, nullptr, 0, nullptr,
                        nullptr, nullptr, 0, nullptr, nullptr),
              FS_RC_NO_NAME);
    EXPECT_TRUE(peer.sent.empty());

    // The server's abort is the result.
    peer.addEndTxn(2, 7);
    // Vote 2 is the abort, and its reason 7 becomes the return value.
    EXPECT_EQ(cuFSDel(session, 9, 1), 7);
}

// Builds either response form. The first 53 bytes have one layout in both, with occupancy 1000 at
// offset 37 and capacity 2000 at 45.
Bytes fsResp(bool enhanced, const std::string &name, uint32_t fsID) {
    VerbBuilder v(enhanced ? vc::FSQryRespEnhanced : vc::FSQryResp, enhanced ? 76 : 53);
    v.var(4, textBytes(name))
        .u32(8, fsID)
        .var(12, textBytes("EXT4"))
        .var(16, Bytes(8, 0x33))
        .u8(20, '/')
        .raw(23, Bytes{0x07, 0xEA, 1, 1, 0, 0, 0})
        .raw(30, Bytes{0x07, 0xEA, 1, 2, 0, 0, 0})
        .u64(37, 1000)
        .u64(45, 2000);
    // The image date, rename state, path length and object count lie beyond the 53-byte plain
    // form, so they are written for the enhanced one alone.
    if (enhanced)
        v.raw(53, Bytes{0x07, 0xEA, 2, 2, 0, 0, 0}).u8(60, 2).u32(68, 1024).u32(72, 55);
    return v.bytes();
}

TEST_F(FileSpaceVerbs, QueryAndItsResponses) {
    ASSERT_EQ(cuFSQry(session, "node1", "/fs*", 0), 0);
    EXPECT_EQ(peer.sent.back(), VerbBuilder(vc::FSQry, 12)
                                    .var(4, textBytes("NODE1"))
                                    .var(8, Bytes{'/', 'f', 's', 0x18})
                                    .bytes());
    ASSERT_EQ(cuFSQryEnhanced(session, nullptr, "/a", 0, 42), 0);
    EXPECT_EQ(peer.sent.back(),
              VerbBuilder(vc::FSQryEnhanced, 41).u8(12, 1).var(17, textBytes("/a")).u32(21, 42).bytes());

    peer.addVerb(fsResp(false, "/fs1", 1));
    peer.addVerb(fsResp(true, "/fs2", 2));
    peer.addVerb(fsResp(true, "/fs3", 3));
    peer.addEndTxn(1, 0);
    char name[64], type[16];
    uint8_t info[FS_INFO_MAX];
    // Starting values such as 9 and 77 cannot be mistaken for a result, so a field that was reset
    // can be told from one left alone.
    uint16_t infoLength = 0, codePage = 9;
    uint32_t fsID = 0, maxPath = 9, count = 9;
    char delimiter = 0;
    nfDate start{}, complete{}, image{}, deleted{};
    uint8_t renameState = 77;
    uint64_t capacity = 0, occupancy = 0;
    // Filled by position, so the order must follow the members of fsQryResult. The last pointer is
    // the Unicode flag, which stays null until the programming interface's form is tried.
    fsQryResult out{name,       sizeof name, &fsID,     type,      sizeof type, info,
                    &infoLength, &delimiter, &codePage, &start,    &complete,   &image,
                    &renameState, &deleted,  &maxPath,  &count,    &capacity,   &occupancy,
                    nullptr};
    nfDate minus;
    dateSetMinusInfinite(&minus);

    ASSERT_EQ(cuGetFSQryResp(session, out), 0);
    EXPECT_STREQ(name, "/fs1");
    EXPECT_EQ(fsID, 1u);
    EXPECT_STREQ(type, "EXT4");
    EXPECT_EQ(infoLength, 8);
    EXPECT_EQ(delimiter, '/');
    EXPECT_EQ(occupancy, 1000u);
    EXPECT_EQ(capacity, 2000u);
    EXPECT_EQ(complete.day, 2);
    // The plain response has no image date, and the call reports minus infinity for it; the path
    // length and count become 0 in the same way.
    EXPECT_EQ(dateCmp(&image, &minus), 0);
    EXPECT_EQ(dateCmp(&deleted, &minus), 0);
    EXPECT_EQ(maxPath, 0u);
    EXPECT_EQ(count, 0u);

    // Without function 19 the rename state stays as it was.
    ASSERT_EQ(cuGetFSQryResp(session, out), 0);
    EXPECT_EQ(fsID, 2u);
    EXPECT_EQ(maxPath, 1024u);
    EXPECT_EQ(count, 55u);
    EXPECT_EQ(image.month, 2);
    EXPECT_EQ(renameState, 77);
    // The third response carries the same state 2 at offset 60 as the second, but now it is
    // stored.
    giveFunctions(session, {19});
    ASSERT_EQ(cuGetFSQryResp(session, out), 0);
    EXPECT_EQ(renameState, 2);
    EXPECT_EQ(cuGetFSQryResp(session, out), CU_RC_END_OF_LIST);

    // The programming interface's form: zero dates, the Unicode flag.
    int unicode = 9;
    out.unicode = &unicode;
    peer.addVerb(fsResp(false, "/fs1", 1));
    ASSERT_EQ(apicuGetFSQryResp(session, out), 0);
    EXPECT_EQ(unicode, 0);
    // This form marks a missing date with zeros where cuGetFSQryResp gives minus infinity.
    EXPECT_EQ(image.year[0], 0);

    // Faults: a field outside the verb, another verb, an abort.
    Bytes bad = fsResp(true, "/fs1", 1);
    bad[7] = 0xFF; // the name runs past the end
    peer.addVerb(bad);
    EXPECT_EQ(cuGetFSQryResp(session, out), 136);
    peer.addVerb(shortVerb(uint8_t(vc::ConfirmResp), {1}));
    EXPECT_EQ(cuGetFSQryResp(session, out), 136);
    // An abort with reason 0 is turned into 136, because returning 0 would look like a received
    // response. A reason other than zero, as with 11 below, is passed through.
    peer.addEndTxn(2, 0);
    EXPECT_EQ(cuGetFSQryResp(session, out), 136);
    peer.addEndTxn(2, 11);
    EXPECT_EQ(cuGetFSQryResp(session, out), 11);
}

} // namespace
