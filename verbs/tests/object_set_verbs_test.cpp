// Object-set verbs pinned by their bytes, and their reply parsers against
// hand-made server verbs: the classification every reply stream shares,
// object sets, descriptions, file spaces and table-of-contents entries.
#include "verbs/object_set_verbs.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

#include "fileio/file_attrib.h"
#include "fileio/file_spec.h"
#include "fileio/net_attrib.h"
#include "foundation/guarded_memory.h"
#include "testing/peer/verb_builder.h"
#include "verbs/server_attrib.h"
#include "verbs/tests/verb_fixtures.h"
#include "verbs/verb_fields.h"
#include "verbs/verb_table.h"

using namespace verbtest;
using vudpeer::VerbBuilder;

namespace {

// The two dates differ in every byte but the first, so a range sent with its ends exchanged, or
// one date used twice, can't pass.
const Bytes kLow = {0x07, 0xE8, 1, 1, 0, 0, 0};
const Bytes kHigh = {0x07, 0xEA, 12, 31, 23, 59, 59};

// A raw copy, which relies on nfDate having the same seven bytes in the same order as the verbs.
// The vector must hold at least that many, as the length isn't checked.
nfDate dateOf(const Bytes &b) {
    nfDate d;
    std::memcpy(&d, b.data(), sizeof d);
    return d;
}

class ObjectSetVerbs : public BuilderFixture {};

// Two rules for text run through the cases. Node and object-set names go in upper case while
// owners and descriptions keep theirs, and a star in a pattern is sent as the byte 0x18.
TEST_F(ObjectSetVerbs, QueriesByTheirBytes) {
    const nfDate low = dateOf(kLow), high = dateOf(kHigh);
    const Bytes recSpecs(16, 0x44);
    const uint8_t volType = 7;
    struct Case {
        const char *name;
        std::function<int()> run;
        Bytes expected;
    } cases[] = {
        {"ObjectSetQuery, empty owner as the any-match pattern",
         [&] {
             // The empty owner becomes a lone 0x18. "weekly*" is raised to upper case before its
             // 0x18, but the description "full*" stays as typed. The same pair of dates fills both
             // ranges, at 30 and 37 and again at 44 and 51.
             return cuObjectSetQuery(session, "node1", "", "weekly*", 1, "full*", &low, &high,
                                     &low, &high, 3, 2);
         },
         VerbBuilder(vc::ObjectSetQuery, 90)
             .u8(12, 2)
             .var(13, textBytes("NODE1"))
             .var(17, Bytes{0x18})
             .var(21, Bytes{'W', 'E', 'E', 'K', 'L', 'Y', 0x18})
             .u8(25, 1)
             .var(26, Bytes{'f', 'u', 'l', 'l', 0x18})
             .raw(30, kLow)
             .raw(37, kHigh)
             .raw(44, kLow)
             .raw(51, kHigh)
             .u8(58, 3)
             .u8(59, 2)
             .bytes()},
        {"ObjectSetContentsQuery, case-sensitive names as they are",
         [&] {
             // Both null owners become 0x18. The path goes out as "/home/user" and "/f" with the
             // separator left where it was, unlike in the verbs that store an object, where it
             // moves to the end of the first part.
             return cuObjectSetContentsQuery(session, "setnode", nullptr, "weekly", 1, "node1",
                                             nullptr, 2, spec);
         },
         VerbBuilder(vc::ObjectSetContentsQuery, 79)
             .u8(12, 1)
             .var(13, textBytes("SETNODE"))
             .var(17, Bytes{0x18})
             .var(21, textBytes("WEEKLY"))
             .u8(25, 1)
             .var(26, textBytes("NODE1"))
             .var(30, Bytes{0x18})
             .u8(34, 2)
             .var(35, textBytes("/fs1"))
             .var(39, textBytes("/home/user"))
             .var(43, textBytes("/f"))
             .bytes()},
        {"ObjectDescQry, null owner as the any-match pattern",
         [&] { return cuObjectDescQry(session, 4, "node1", nullptr, &low, &high, "weekly*"); },
         VerbBuilder(vc::ObjectDescQry, 48)
             .u8(4, 1)
             .var(5, textBytes("NODE1"))
             .var(9, Bytes{'w', 'e', 'e', 'k', 'l', 'y', 0x18})
             .var(13, Bytes{0x18})
             .raw(17, kLow)
             .raw(24, kHigh)
             .u8(31, 4)
             .bytes()},
        {"GetVolumeInfoResp, the name behind the record layouts",
         [&] { return cuSendGetVolumeInfoResp(session, 2, "VOL001", recSpecs.data(), 16); },
         VerbBuilder(vc::GetVolumeInfoResp, 38)
             .u8(12, 2)
             .u8(13, 2)
             .var(18, recSpecs)
             .var(14, textBytes("VOL001"))
             .bytes()},
        {"FSObjectSetQry, set name upper-cased",
         [&] { return cuFSObjSetQry(session, "node1", "/fs*", "weekly", &volType, 0, 0); },
         VerbBuilder(vc::FSObjectSetQry, 49)
             .var(4, textBytes("NODE1"))
             .var(8, Bytes{'/', 'f', 's', 0x18})
             .var(12, textBytes("WEEKLY"))
             .u8(16, 7)
             .bytes()},
        {"FSObjectSetQry, case-sensitive set name",
         [&] { return cuFSObjSetQry(session, nullptr, nullptr, "Weekly", nullptr, 1, 0); },
         VerbBuilder(vc::FSObjectSetQry, 49).var(12, textBytes("Weekly")).bytes()},
        {"ObjectSetforFSQuery",
         [&] { return cuObjectSetforFSQuery(session, "node1", "/fs*", 0); },
         VerbBuilder(vc::ObjectSetforFSQuery, 38)
             .u16(12, 1)
             .var(14, textBytes("NODE1"))
             .var(18, Bytes{'/', 'f', 's', 0x18})
             .bytes()},
    };
    // The builders run on one session and one specification, which is case-sensitive for the whole
    // loop. The change to upper case therefore has to wait until the table is done.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Fills the buffer with a value that the expected verbs don't have in their unset bytes. A
        // builder that forgot to clear its fixed part would send 0xEE there, where a fresh buffer
        // of zeros would hide it.
        memset(session->sessGetBufferP(), 0xEE, 256);
        // The number of verbs is checked for each case, so those of the previous case have to go
        // first.
        peer.sent.clear();
        ASSERT_EQ(c.run(), 0);
        ASSERT_FALSE(peer.sent.empty());
        EXPECT_EQ(peer.sent.back(), c.expected);
        // The two file-space queries begin their transaction themselves.
        const uint32_t code = cuGetVerbCode(c.expected.data());
        // Which cases send two verbs is read from the code of the expected verb, so a new query
        // that begins its own transaction has to be added to this condition. For the others a
        // BeginTxn would be an error, which the count of one catches.
        if (code == vc::FSObjectSetQry || code == vc::ObjectSetforFSQuery) {
            ASSERT_EQ(peer.sent.size(), 2u);
            EXPECT_EQ(peer.sent[0], headerOnly(vc::BeginTxn));
        } else {
            EXPECT_EQ(peer.sent.size(), 1u);
        }
    }

    // A case-insensitive file specification goes in upper case.
    spec->bIsFSCaseSensitive = 0;
    // The owners "joe" and "ann" stay in lower case even now, while the set name "w" is raised as
    // before. A null node name leaves its field unset, at 13 and at 26; the any-match byte stands
    // in for a missing owner only.
    Bytes sent = sendOne([&] {
        return cuObjectSetContentsQuery(session, nullptr, "joe", "w", 1, nullptr, "ann", 2, spec);
    });
    EXPECT_EQ(sent, VerbBuilder(vc::ObjectSetContentsQuery, 79)
                        .u8(12, 1)
                        .var(17, textBytes("joe"))
                        .var(21, textBytes("W"))
                        .u8(25, 1)
                        .var(30, textBytes("ann"))
                        .u8(34, 2)
                        .var(35, textBytes("/FS1"))
                        .var(39, textBytes("/HOME/USER"))
                        .var(43, textBytes("/F"))
                        .bytes());
}

// The byte at 13 is the volume order, the one value that makes the description and object-set
// parsers return different codes for this verb.
Bytes getVolumeInfo(uint8_t order) {
    return VerbBuilder(vc::GetVolumeInfo, 15).u8(12, 1).u8(13, order).bytes();
}

// Every reply parser sorts what else arrives the same way.
TEST_F(ObjectSetVerbs, ReplyStreamsClassifyOtherVerbs) {
    // The object-set parser shares the first column with the description parser. The columns
    // differ in two rows: volume orders 3 and 7 give 4201 and 4202 there, but 4200 from the
    // contents parser.
    struct Case {
        const char *name;
        Bytes verb;
        int description, contents;
    } cases[] = {
        {"Confirm", headerOnly(vc::Confirm), 4219, 4219},
        {"first volume", getVolumeInfo(1), 4200, 4200},
        {"volume order 3", getVolumeInfo(3), 4201, 4200},
        {"volume order 7", getVolumeInfo(7), 4202, 4200},
        {"end of the stream", shortVerb(uint8_t(vc::EndTxn), {1, 0}), 121, 121},
        {"no match", shortVerb(uint8_t(vc::EndTxn), {2, 2}), 2, 2},
        {"aborted", shortVerb(uint8_t(vc::EndTxn), {2, 5}), 5, 5},
        {"out of sequence", headerOnly(vc::BackQry), 136, 136},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        char descr[64], owner[64];
        nfDate date;
        uint8_t ver = 0, type = 0;
        // The verb is queued again before each of the three parsers, because a call takes it off
        // the stream whatever it makes of it.
        peer.addVerb(c.verb);
        EXPECT_EQ(cuGetObjectDescQryResp(session, descr, sizeof descr, owner, sizeof owner, &date,
                                         &ver, &type),
                  c.description);
        char fs[64], hl[64], ll[64];
        Attrib a;
        ServerAttrib sa;
        peer.addVerb(c.verb);
        EXPECT_EQ(cuGetObjectSetTOCResp(session, fs, sizeof fs, hl, sizeof hl, ll, sizeof ll, &a,
                                        &sa, 0),
                  c.contents);
        objectSetInfo info;
        peer.addVerb(c.verb);
        EXPECT_EQ(cuGetObjectSetQryResp(session, &info, nullptr), c.description);
        // The pointer has to be null even when no object set arrived. The caller frees the list
        // after a good reply, and a leftover value here could be taken for one.
        EXPECT_EQ(info.fsNameList, nullptr);
    }
}

TEST_F(ObjectSetVerbs, ObjectSetsAndDescriptions) {
    // The two object ids have different values in all four halves, 1, 2, 3 and 4, so neither
    // swapped words nor swapped ids go unnoticed. The single bytes differ for the same reason
    // wherever they could be confused with a neighbour.
    peer.addVerb(VerbBuilder(vc::ObjectSetInsNorm, 122)
                     .u8(12, 3)
                     .var(13, textBytes("NODE1"))
                     .var(17, textBytes("Linux86"))
                     .var(21, textBytes("STANDARD"))
                     .var(25, textBytes("WEEKLY.1"))
                     .u8(29, 1)
                     .u8(30, 2)
                     .var(31, textBytes("/fs1,/fs2"))
                     .var(35, textBytes("weekly set"))
                     .var(39, textBytes("generate"))
                     .var(43, textBytes("AMENG"))
                     .u32(47, 30)
                     .raw(51, kLow)
                     .u64(58, 0x0000000100000002ull)
                     .var(78, textBytes("SRV1"))
                     .u8(82, 4)
                     .u8(83, 5)
                     .u64(84, 0x0000000300000004ull)
                     .var(92, textBytes("NODE1 NODE2"))
                     .u8(96, 6)
                     .bytes());
    objectSetInfo info{};
    // This verb supplies no owner, and the parser must then leave the caller's buffer as it was,
    // not empty it.
    char owner[8] = "keep";
    ASSERT_EQ(cuGetObjectSetQryResp(session, &info, owner), 0);
    EXPECT_STREQ(owner, "keep");
    EXPECT_EQ(info.version, 3);
    EXPECT_STREQ(info.nodeName, "NODE1");
    EXPECT_STREQ(info.platform, "Linux86");
    EXPECT_STREQ(info.domainName, "STANDARD");
    EXPECT_STREQ(info.objectSetName, "WEEKLY.1");
    EXPECT_EQ(info.objectSetType, 1);
    EXPECT_EQ(info.tocExists, 2);
    // Stops the test before the string comparison if the list is missing, since the comparison and
    // the free below need a real pointer.
    ASSERT_NE(info.fsNameList, nullptr);
    EXPECT_STREQ(info.fsNameList, "/fs1,/fs2");
    // The parser allocates the list and the caller owns it from then on. It has to be freed before
    // info is used again, because the next call sets the pointer anew and the old block would be
    // lost.
    VUD_FREE(info.fsNameList);
    EXPECT_STREQ(info.descr, "weekly set");
    EXPECT_STREQ(info.command, "generate");
    EXPECT_STREQ(info.langAttr, "AMENG");
    EXPECT_EQ(info.retention, 30u);
    EXPECT_EQ(0, memcmp(&info.generationDate, kLow.data(), 7));
    EXPECT_EQ(info.objId, 0x0000000100000002ull);
    EXPECT_STREQ(info.serverName, "SRV1");
    EXPECT_EQ(info.protocol, 4);
    EXPECT_EQ(info.dataType, 5);
    EXPECT_EQ(info.baseObjId, 0x0000000300000004ull);
    EXPECT_STREQ(info.nodeNmList, "NODE1 NODE2");
    EXPECT_EQ(info.baseDataType, 6);

    // A file-space list that leaves the verb is refused and nothing stays
    // allocated.
    Bytes bad = VerbBuilder(vc::ObjectSetInsNorm, 122).var(31, textBytes("/fs1")).bytes();
    // The field at 31 holds a two-byte offset and then a two-byte length, so 31 + 3 is the low
    // byte of the length. It now claims 200 bytes where the verb ends after the four of "/fs1".
    bad[31 + 3] = 200; // length past the end
    peer.addVerb(bad);
    EXPECT_EQ(cuGetObjectSetQryResp(session, &info, nullptr), 136);
    // The record still comes from the earlier good reply. The null shows that the failed call
    // leaves neither that pointer nor a half-filled list of its own behind.
    EXPECT_EQ(info.fsNameList, nullptr);

    // The descriptions here aren't patterns, so both strings come back exactly as sent, with no
    // change of case. Version 2 and type 3 sit in adjacent bytes and differ, which shows an
    // exchange.
    peer.addVerb(VerbBuilder(vc::ObjectDescQryResp, 38)
                     .u8(4, 1)
                     .var(5, textBytes("weekly set"))
                     .var(9, textBytes("joe"))
                     .raw(13, kHigh)
                     .u8(20, 2)
                     .u8(21, 3)
                     .bytes());
    char descr[64], who[64];
    nfDate date;
    uint8_t ver = 0, type = 0;
    ASSERT_EQ(cuGetObjectDescQryResp(session, descr, sizeof descr, who, sizeof who, &date, &ver,
                                     &type),
              0);
    EXPECT_STREQ(descr, "weekly set");
    EXPECT_STREQ(who, "joe");
    EXPECT_EQ(0, memcmp(&date, kHigh.data(), 7));
    EXPECT_EQ(ver, 2);
    EXPECT_EQ(type, 3);
}

// The three dates stand at 23, 30 and 53. The first and third are equal, so the test can tell the
// middle one from its neighbours but not those two from each other.
Bytes fsReply(const Bytes &info) {
    return VerbBuilder(vc::FSQryRespEnhanced, 76)
        .var(4, textBytes("/fs1"))
        .u32(8, 9)
        .var(12, textBytes("EXT4"))
        .var(16, info)
        .u8(20, '/')
        .u16(21, 819)
        .raw(23, kLow)
        .raw(30, kHigh)
        .raw(53, kLow)
        .u8(60, 2)
        .bytes();
}

TEST_F(ObjectSetVerbs, FileSpacesOfAnObjectSet) {
    // The bytes run from 1 to 20, all different and none zero, so a copy that starts or stops at
    // the wrong place shows.
    Bytes info(20);
    for (size_t i = 0; i < info.size(); ++i)
        info[i] = uint8_t(i + 1);
    char fs[32], type[32], delim = 0;
    uint8_t buffer[32];
    // The size works both ways: the room in the buffer on the way in, the number of bytes stored
    // on the way out. It has to be set again before each call, or the result of the last one would
    // count as the room.
    uint16_t size = sizeof buffer, page = 0;
    uint32_t fsID = 0;
    nfDate start, complete, image;
    // The reply carries 2, so 77 can survive only if the parser leaves the value alone.
    uint8_t rename = 77;
    peer.addVerb(fsReply(info));
    ASSERT_EQ(cuGetFSObjSetQryResp(session, fs, sizeof fs, &fsID, type, sizeof type, buffer, &size,
                                   &delim, &page, &start, &complete, &image, &rename),
              0);
    EXPECT_STREQ(fs, "/fs1");
    EXPECT_EQ(fsID, 9u);
    EXPECT_STREQ(type, "EXT4");
    EXPECT_EQ(size, 20);
    EXPECT_EQ(Bytes(buffer, buffer + 20), info);
    EXPECT_EQ(delim, '/');
    EXPECT_EQ(page, 819);
    EXPECT_EQ(0, memcmp(&start, kLow.data(), 7));
    EXPECT_EQ(0, memcmp(&complete, kHigh.data(), 7));
    EXPECT_EQ(0, memcmp(&image, kLow.data(), 7));
    EXPECT_EQ(rename, 77); // only from a server with function 19

    // Has to follow the first reply, which needs a session without the function. From here on the
    // same verb also delivers its rename byte.
    giveFunctions(session, {19});
    uint8_t sixteen[16];
    size = sizeof sixteen;
    peer.addVerb(fsReply(info));
    // Null outputs are passed over, with their lengths given as zero, so a caller can ask for just
    // the fields it wants.
    ASSERT_EQ(cuGetFSObjSetQryResp(session, nullptr, 0, nullptr, nullptr, 0, sixteen, &size,
                                   nullptr, nullptr, nullptr, nullptr, nullptr, &rename),
              0);
    // Twenty bytes into room for sixteen is no error: the first sixteen are stored and the size
    // says so. The caller can't see from the result that four were dropped.
    EXPECT_EQ(size, 16);
    EXPECT_EQ(Bytes(sixteen, sixteen + 16), Bytes(info.begin(), info.begin() + 16));
    EXPECT_EQ(rename, 2);

    uint8_t eight[8];
    // Room for eight is refused with 136 where sixteen was accepted with a shortened copy, so too
    // small a buffer isn't cut to fit in every case.
    size = sizeof eight;
    peer.addVerb(fsReply(info));
    EXPECT_EQ(cuGetFSObjSetQryResp(session, nullptr, 0, nullptr, nullptr, 0, eight, &size, nullptr,
                                   nullptr, nullptr, nullptr, nullptr, nullptr),
              136);
    // Any verb but the reply, Confirm, GetVolumeInfo or EndTxn.
    peer.addVerb(headerOnly(vc::FSQryResp));
    EXPECT_EQ(cuGetFSObjSetQryResp(session, nullptr, 0, nullptr, nullptr, 0, nullptr, nullptr,
                                   nullptr, nullptr, nullptr, nullptr, nullptr, nullptr),
              136);
}

// The name fields are in stored form, with the separator at the end of the high-level name. The
// object type at 35 decides whether the parser goes on to the attributes, so it is left to the
// caller along with them.
Bytes tocEntry(uint8_t objType, const Bytes &objInfo) {
    return VerbBuilder(vc::ObjectInsNorm, 149)
        .u8(12, 1)
        .var(26, textBytes("/fs1"))
        .u8(34, '/')
        .u8(35, objType)
        .var(36, textBytes("/home/user/"))
        .var(40, textBytes("f"))
        .var(56, objInfo)
        .raw(68, kHigh)
        .u64(83, 0x0000000500000006ull)
        .u8(133, 1)
        .bytes();
}

TEST_F(ObjectSetVerbs, TableOfContentsEntries) {
    char fs[32], hl[64], ll[64];
    Attrib a;
    ServerAttrib sa;
    // A file space entry fills no attribute records.
    peer.addVerb(tocEntry(8, objInfo(1, 1234)));
    ASSERT_EQ(cuGetObjectSetTOCResp(session, fs, sizeof fs, hl, sizeof hl, ll, sizeof ll, &a, &sa,
                                    0),
              0);
    EXPECT_STREQ(fs, "/fs1");
    EXPECT_EQ(sa.objId, 0u);
    EXPECT_EQ(a.objSize, 0u);

    // The same entry but for its type, so the attributes seen now are due to that one byte.
    peer.addVerb(tocEntry(1, objInfo(1, 1234)));
    ASSERT_EQ(cuGetObjectSetTOCResp(session, fs, sizeof fs, hl, sizeof hl, ll, sizeof ll, &a, &sa,
                                    0),
              0);
    EXPECT_STREQ(hl, "/home/user");
    EXPECT_STREQ(ll, "/f");
    EXPECT_EQ(sa.objId, 0x0000000500000006ull);
    EXPECT_EQ(sa.objState, 1);
    EXPECT_EQ(0, memcmp(&sa.insDate, kHigh.data(), 7));
    // The one insertion date of the verb is copied into both records, since a caller may go on
    // with either of them.
    EXPECT_EQ(0, memcmp(&a.insDate, kHigh.data(), 7));
    EXPECT_EQ(a.objSize, 1234u);
    // The bind state is set by the parser, not taken from the network attributes, and marks the
    // management class as the server's.
    EXPECT_EQ(a.bindInfo & ATTRIB_BIND_STATE_MASK, ATTRIB_BIND_FROM_SERVER);

    // The result is that of decoding the network attributes.
    peer.addVerb(tocEntry(1, Bytes{0xFF, 0xFF, 0xFF}));
    // Three bytes of 0xFF can't be decoded as attributes. The test asks for any code but zero,
    // because which one comes back is up to the decoder.
    EXPECT_NE(cuGetObjectSetTOCResp(session, fs, sizeof fs, hl, sizeof hl, ll, sizeof ll, &a, &sa,
                                    0),
              0);

    // A header entry gives its file space only.
    peer.addVerb(VerbBuilder(vc::ObjectSetTOC, 170)
                     .var(14, textBytes("NODE1"))
                     .var(26, textBytes("/fs2"))
                     .var(44, textBytes("/x/"))
                     .var(48, textBytes("y"))
                     .bytes());
    ASSERT_EQ(cuGetObjectSetTOCResp(session, fs, sizeof fs, hl, sizeof hl, ll, sizeof ll, &a, &sa,
                                    0),
              0);
    EXPECT_STREQ(fs, "/fs2");
}

// The call begins the transaction, sends the request and reads the server's verdict by itself. No
// EndTxn from the client is expected among the sent verbs.
TEST_F(ObjectSetVerbs, CancelRestoreIsATransaction) {
    cancelRestoreEntry_t entry{4711, dateOf(kHigh)};
    struct Case {
        uint8_t vote, reason;
        int rc;
    } cases[] = {{1, 0, 0}, {2, 7, 7}};
    // Vote 1 with reason 0 gives 0. Vote 2 gives its reason, 7, so the server's refusal reaches
    // the caller as the return code.
    for (const Case &c : cases) {
        peer.sent.clear();
        // Queued before the call, since the call waits for this answer and doesn't return without
        // it.
        peer.addEndTxn(c.vote, c.reason);
        EXPECT_EQ(cuCancelRestore(session, &entry), c.rc);
        // The count comes first because the next two lines index into the list. It also shows that
        // a refused cancel isn't sent a second time.
        ASSERT_EQ(peer.sent.size(), 2u);
        EXPECT_EQ(peer.sent[0], headerOnly(vc::BeginTxn));
        EXPECT_EQ(peer.sent[1], VerbBuilder(vc::CancelRestore, 26).u32(4, 4711).raw(8, kHigh).bytes());
    }
}

} // namespace
