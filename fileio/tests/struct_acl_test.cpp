// The structured ACL buffer: its bytes, its length formula and its parsers.
#include "fileio/struct_acl.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/guarded_memory.h"
#include "foundation/linked_list.h"
#include "testing/struct_acl_buffer.h"

namespace {

// Walks the list from a null position, which asks for the first item, until GetNextItem returns
// null. The subblock structs are copied out, but their data pointers still aim into the parsed
// buffer, so that buffer must outlive the result.
std::vector<structuredAclSubblock_t> parsed(LinkedList_t *list) {
    std::vector<structuredAclSubblock_t> out;
    for (llNode_t *n = list->GetNextItem(list, nullptr); n; n = list->GetNextItem(list, n))
        out.push_back(*static_cast<structuredAclSubblock_t *>(list->GetData(list, n)));
    return out;
}

// Each value becomes eight bytes, lowest byte first, whatever the host's byte order: 24 becomes 18
// hex followed by seven zero bytes.
std::string le(std::initializer_list<uint64_t> values) {
    std::string out;
    for (uint64_t v : values)
        for (int i = 0; i < 8; ++i)
            out += (char)(v >> (8 * i));
    return out;
}

unsigned char data13[] = "thirteen byte";
unsigned char data8[] = "12345678";

// The two 99s sit in fields that the buffer carries as 0, so a writer that copied them through
// would fail the byte comparison. Size 13 needs padding and size 8 needs none.
std::vector<structuredAclSubblock_t> twoSubblocks() {
    return {{8, 0x0102030405060708ull, 41, 99, 1, 0, 99, 13, data13},
            {8, 0, 0, 0, 2, 0x8000, 0, 8, data8}};
}

TEST(StructAcl, BufferIsLittleEndianFieldByField) {
    auto subs = twoSubblocks();
    // The header is three values, 24 bytes. A subblock is nine values, 72 bytes, plus data padded
    // to a multiple of 8: 13 bytes take 16, giving 88, and 8 bytes give 80, so the total is 192.
    // The size field keeps the unpadded 13.
    std::string expected = le({1, 24 + 88 + 80, 2}) +
                           le({88, 8, 0x0102030405060708ull, 41, 0, 1, 0, 0, 13}) +
                           std::string("thirteen byte", 13) + std::string(3, '\0') +
                           le({80, 8, 0, 0, 0, 2, 0x8000, 0, 8}) + "12345678";
    EXPECT_EQ(vudtest::structAclBuffer(subs), expected);
}

TEST(StructAcl, LengthOfABufferForGivenSizes) {
    // A size of 0 adds no subblock, and when no subblock is left the length is 0 rather than a
    // bare 24-byte header. For {16, 0, 17} the sum is 24 + (72 + 16) + (72 + 24) = 208.
    struct Case {
        std::vector<unsigned> sizes;
        int length;
    } cases[] = {
        {{}, 0},
        {{0, 0}, 0},
        {{13}, 112},
        {{0, 13}, 112},
        {{8, 1}, 24 + 80 + 80},
        {{16, 0, 17}, 24 + 88 + 96},
    };
    for (Case &c : cases)
        EXPECT_EQ(psStructAcl_MultipleLenght(c.sizes.data(), (unsigned)c.sizes.size()), c.length)
            << c.sizes.size() << " sizes";
    auto subs = twoSubblocks();
    unsigned sizes[] = {13, 8};
    EXPECT_EQ((int)vudtest::structAclBuffer(subs).size(), psStructAcl_MultipleLenght(sizes, 2));
}

TEST(StructAcl, ParsedSubblocksPointIntoTheBuffer) {
    auto subs = twoSubblocks();
    std::string buffer = vudtest::structAclBuffer(subs);
    // Both overloads must give the same list; only the checked one is told the buffer's length.
    for (bool checked : {false, true}) {
        SCOPED_TRACE(checked ? "checked" : "trusted");
        LinkedList_t *list = nullptr;
        int rc = checked ? psStructAcl_BufferToSubblockList(buffer.data(), (unsigned)buffer.size(),
                                                            &list)
                         : psStructAcl_BufferToSubblockList(buffer.data(), &list);
        ASSERT_EQ(rc, 0);
        std::vector<structuredAclSubblock_t> got = parsed(list);
        ASSERT_EQ(got.size(), 2u);
        EXPECT_EQ(got[0].OsVersion, 0x0102030405060708ull);
        EXPECT_EQ(got[0].FSId, 41u);
        EXPECT_EQ(got[0].reserved1, 0u); // written as 0 whatever the record held
        EXPECT_EQ(got[0].AclType, 1u);
        EXPECT_EQ(got[0].AclSize, 13u);
        // The first data starts after the 24-byte header and the 72-byte subblock header, at
        // offset 96. Comparing addresses shows that the parser hands out pointers into the buffer
        // and makes no copy.
        EXPECT_EQ(got[0].data, reinterpret_cast<unsigned char *>(buffer.data()) + 96);
        EXPECT_EQ(got[1].AclKind, 0x8000u);
        EXPECT_EQ(std::string(reinterpret_cast<char *>(got[1].data), 8), "12345678");
        delete_LinkedList(list);
    }

    // A header announcing no subblocks is valid and gives an empty list, not a null one.
    std::string empty = le({1, 24, 0});
    LinkedList_t *list = nullptr;
    ASSERT_EQ(psStructAcl_BufferToSubblockList(empty.data(), 24, &list), 0);
    EXPECT_EQ(list->GetNumItems(list), 0u);
    delete_LinkedList(list);
}

// A received buffer whose subblocks reach past its end, or whose data does
// not fit in its subblock, is refused.
TEST(StructAcl, ReceivedBufferOutsideItsBoundsIsRefused) {
    auto subs = twoSubblocks();
    std::string good = vudtest::structAclBuffer(subs);
    // Each case breaks one bound. With the last byte cut, the header still says 192 while 191
    // bytes arrive. An 80-byte subblock has room for 8 data bytes, so a declared 9 must fail, as
    // must a subblock length of 8, which is below the 72 its own header takes.
    struct Case {
        const char *what;
        std::string buffer;
    } cases[] = {
        {"shorter than the header", good.substr(0, 23)},
        {"second subblock header cut", good.substr(0, 24 + 88 + 40)},
        {"last data cut", good.substr(0, good.size() - 1)},
        {"more subblocks announced", le({1, 24 + 88, 2}) + good.substr(24, 88)},
        {"data longer than the subblock",
         le({1, 24 + 80, 1}) + le({80, 8, 0, 0, 0, 1, 0, 0, 9}) + "12345678"},
        {"subblock shorter than its header", le({1, 24 + 8, 1}) + le({8})},
    };
    for (Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Starts as a non-null dummy so that the null check below proves the parser cleared it on
        // failure.
        LinkedList_t *list = reinterpret_cast<LinkedList_t *>(1);
        EXPECT_EQ(
            psStructAcl_BufferToSubblockList(c.buffer.data(), (unsigned)c.buffer.size(), &list),
            109);
        EXPECT_EQ(list, nullptr);
    }
}

} // namespace
