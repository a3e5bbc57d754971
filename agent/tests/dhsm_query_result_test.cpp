// The query result record: its XML round trip (alias in Base64, the handle
// in upper-case hexadecimal), the status words and missing elements.
#include <gtest/gtest.h>

#include <ctime>
#include <string>

#include "agent/query_result.h"
#include "foundation/xml_utility.h"

namespace {

using Tolbe::cXML_Utility;

// Builds a fresh document with the root Results and lets the record add itself below it. The check
// is EXPECT because ASSERT returns without a value and so can't be used in a function that returns
// a string.
std::string written(const QueryResult &r) {
    cXML_Utility doc(1);
    EXPECT_TRUE(doc.CreateDocument("Results"));
    r.WriteToXML(doc);
    std::string out;
    doc.SaveToString(out);
    return out;
}

// Parses the text anew on each call, so no active node carries over from one lookup to the next.
// The default "<missing>" tells an absent element from an empty one: a result of "" proves that
// the element was written.
std::string childText(const std::string &xml, const std::string &name) {
    cXML_Utility doc(0);
    EXPECT_TRUE(doc.ParseString(xml));
    EXPECT_TRUE(doc.ActivateNode("QueryResult"));
    std::string text;
    doc.ReadNodeDataFrom(name, text, "<missing>");
    return text;
}

// Keeps the parsed document and the record read from it together for one scope. The record is
// deleted in the destructor's body, before the document member goes. Don't copy it: both copies
// would delete the same record.
struct ReadBack {
    explicit ReadBack(const std::string &xml) : doc(0) {
        EXPECT_TRUE(doc.ParseString(xml)) << xml;
        record = new QueryResult(doc);
    }
    ~ReadBack() { delete record; }
    cXML_Utility doc;
    QueryResult *record;
};

TEST(DhsmQueryResult, DefaultRecord) {
    // The clock may move to the next second while the record is built, so its times are checked
    // against a range and not one value.
    time_t before = time(nullptr);
    QueryResult r;
    time_t after = time(nullptr);
    for (time_t t : {r.TimeAccess, r.TimeModification, r.TimeChange}) {
        EXPECT_GE(t, before);
        EXPECT_LE(t, after);
    }
    EXPECT_EQ(r.TimeAccess, r.TimeChange);
    EXPECT_EQ(nullptr, r.ExtObjIDP);
    EXPECT_EQ(0u, r.DmapiHandle.hlen);
    EXPECT_EQ(0u, r.ObjectSize);
    EXPECT_FALSE(r.setExtObjID(nullptr));
}

TEST(DhsmQueryResult, RoundTrip) {
    QueryResult r;
    // Any bytes but NUL, markup and non-ASCII among them.
    std::string alias;
    for (int c = 1; c < 256; c++)
        alias.push_back((char)c);
    r.Alias = alias;
    s_midExtObjId id;
    for (unsigned i = 0; i < MID_EXT_OBJ_ID_SIZE; i++)
        id.bytes[i] = (uint8_t)(0xF0 + i);
    ASSERT_TRUE(r.setExtObjID(&id));
    unsigned char handle[32];
    // The cast keeps the low eight bits: i = 13 gives 0xFB, i = 14 gives 258, stored as 0x02. The
    // handle thus has high bytes as well as bytes that need a leading zero in hexadecimal.
    for (int i = 0; i < 32; i++)
        handle[i] = (unsigned char)(i * 7 + 0xA0);
    ASSERT_TRUE(r.setDMAPIHandle(xdsm_handle_t{handle, sizeof handle}));
    // Above the signed 64-bit range, as the user id below is above the signed 32-bit one; a signed
    // conversion on the way would show.
    r.ObjectSize = 0xFFFFFFFFFFFFFFF0ULL;
    r.ObjectStatus = QueryResult::Premigrated;
    r.UserId = 4000000000u;
    r.GroupId = 7;
    // Three different values, so that times swapped in writing or reading are noticed.
    r.TimeAccess = 1000000001;
    r.TimeModification = 1000000002;
    r.TimeChange = 1000000003;

    std::string xml = written(r);
    std::string hex = childText(xml, "DmapiHandle");
    // Two digits for each of the 32 bytes. The size element further down counts bytes, not digits.
    ASSERT_EQ(64u, hex.size()) << xml;
    EXPECT_EQ(hex.find_first_not_of("0123456789ABCDEF"), std::string::npos) << hex;
    EXPECT_EQ("A0A7AEB5", hex.substr(0, 8));
    EXPECT_EQ(40u, childText(xml, "ExtObjIDP").size());
    EXPECT_EQ("premigrated", childText(xml, "ObjectStatus"));
    EXPECT_NE(xml.find("<DmapiHandleSize type=\"uint32\">32</DmapiHandleSize>"), std::string::npos)
        << xml;
    EXPECT_NE(xml.find("type=\"time\""), std::string::npos);
    EXPECT_NE(xml.find("type=\"uint64\""), std::string::npos);

    ReadBack b(xml);
    const QueryResult &q = *b.record;
    EXPECT_EQ(alias, q.Alias);
    ASSERT_NE(nullptr, q.ExtObjIDP);
    EXPECT_EQ(0, memcmp(id.bytes, q.ExtObjIDP->bytes, MID_EXT_OBJ_ID_SIZE));
    // The length must be right before memcmp reads 32 bytes from the handle.
    ASSERT_EQ(32u, q.DmapiHandle.hlen);
    EXPECT_EQ(0, memcmp(handle, q.DmapiHandle.hanp, 32));
    EXPECT_EQ(r.ObjectSize, q.ObjectSize);
    EXPECT_EQ(QueryResult::Premigrated, q.ObjectStatus);
    EXPECT_EQ(r.UserId, q.UserId);
    EXPECT_EQ(7u, q.GroupId);
    EXPECT_EQ(1000000001, q.TimeAccess);
    EXPECT_EQ(1000000002, q.TimeModification);
    EXPECT_EQ(1000000003, q.TimeChange);
}

TEST(DhsmQueryResult, EmptyFieldsStatusWordsAndMissingElements) {
    QueryResult r;
    // A status without a word of its own: its element is written, but empty.
    r.ObjectStatus = 3;
    std::string xml = written(r);
    EXPECT_EQ("", childText(xml, "Alias"));
    EXPECT_EQ("", childText(xml, "ObjectStatus"));
    EXPECT_EQ("", childText(xml, "ExtObjIDP"));
    EXPECT_EQ("", childText(xml, "DmapiHandle"));
    ReadBack b(xml);
    EXPECT_EQ("", b.record->Alias);
    EXPECT_EQ(nullptr, b.record->ExtObjIDP);
    EXPECT_EQ(0u, b.record->DmapiHandle.hlen);

    struct Row {
        const char *word;
        int status;
    } rows[] = {{"resident", 0}, {"premigrated", 1}, {"migrated", 2}};
    for (const Row &row : rows) {
        QueryResult s;
        s.ObjectStatus = row.status;
        std::string x = written(s);
        EXPECT_EQ(row.word, childText(x, "ObjectStatus"));
        ReadBack back(x);
        EXPECT_EQ(row.status, back.record->ObjectStatus) << row.word;
    }

    // Without UserId: 0, the rest from their elements; on the element
    // itself when there is no QueryResult child.
    std::string noUser = "<?xml version=\"1.0\"?><R><TimeAccess type=\"time\">5</TimeAccess>"
                         "<GroupId type=\"uint32\">9</GroupId>"
                         "<ObjectSize type=\"uint64\">12abc</ObjectSize>"
                         "<Alias type=\"string\">YWJj</Alias></R>";
    cXML_Utility doc(0);
    ASSERT_TRUE(doc.ParseString(noUser));
    QueryResult q(doc);
    EXPECT_EQ(0u, q.UserId);
    EXPECT_EQ(9u, q.GroupId);
    // The number is read up to the first character that is not a digit.
    EXPECT_EQ(12u, q.ObjectSize);
    EXPECT_EQ(5, q.TimeAccess);
    // A missing time reads as 0, not as the current time a default record starts with.
    EXPECT_EQ(0, q.TimeChange);
    EXPECT_EQ("abc", q.Alias);
}

} // namespace
