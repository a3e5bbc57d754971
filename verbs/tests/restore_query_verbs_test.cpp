// Restore queries and no-query restores pinned by their bytes: the
// restartable-restore list and its responses, the no-query restore requests
// of both forms with their qualifier, the object-set form, and the
// table-of-contents load progress.
#include "verbs/restore_query_verbs.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

#include "fileio/file_spec.h"
#include "messages/trace.h"
#include "testing/peer/verb_builder.h"
#include "verbs/tests/verb_fixtures.h"
#include "verbs/verb_fields.h"
#include "verbs/verb_table.h"

using namespace verbtest;
using vudpeer::VerbBuilder;

namespace {

// Calls the restore request builders with known arguments and compares the sent verb with bytes
// assembled here, then feeds hand-built responses to the parsers and checks what they return. For
// a request, a test sets the server's functions, calls the builder through sendOne and compares
// the result. For a response, the verb is queued on the peer before the parser that reads it is
// called. The function list decides layout and units, so it must be set before the call it is
// meant for. Changes to spec, options and functions carry over to later cases of the same test.
const Bytes kPit = {0x07, 0xEA, 3, 4, 5, 6, 7};
// Seven bytes: the year with its high byte first (0x07E9 is 2025), then month, day, hour, minute
// and second. It differs from kPit in every byte but the first, so two dates put in each other's
// place make a comparison fail.
const Bytes kStamp = {0x07, 0xE9, 12, 31, 23, 59, 58};
const Bytes kOptions = {0xA1, 0xB2, 0xC3};

// Copies sizeof(nfDate) bytes whatever the length of the vector, so the caller must pass at least
// that many.
nfDate dateOf(const Bytes &b) {
    nfDate d;
    std::memcpy(&d, b.data(), sizeof d);
    return d;
}

// Puts a two-byte length, high byte first, in front of the text: a name of 300 bytes starts with
// 0x01 0x2C. Qualifier names carry their length inline like this, where other variable parts have
// it in the fixed area.
Bytes qualifierName(const Bytes &text) {
    Bytes out{uint8_t(text.size() >> 8), uint8_t(text.size())};
    out.insert(out.end(), text.begin(), text.end());
    return out;
}

// The request as it must go out: the fixed fields of the restart options
// below, and the variable parts given.
struct NqrExpect {
    bool enhanced = false;
    // 0x18 is the any-match byte expected when the caller names no owner. The agent stays empty
    // unless a case has function 21.
    Bytes node = textBytes("NODE1"), owner = {0x18}, agent;
    Bytes hl = textBytes("/home/user/"), ll = textBytes("f");
    uint32_t maxTxn = 0;
    uint8_t restart = 1;
    uint8_t processLAN = 0;
    // Seven zero bytes are right only without function 21; with it, a request without a time stamp
    // carries minus infinity instead.
    Bytes stamp = Bytes(7, 0);
};

// Writes the fixed fields at their offsets and lets each var call add its data to the variable
// area. The order of those calls is therefore part of the result: node, owner, agent, the two
// qualifier names, then the options. The options come last although their descriptor, at 42, sits
// before the one of the agent, at 54.
Bytes nqrBytes(const NqrExpect &e) {
    // The long header takes 12 bytes instead of 4 and a version byte follows it, so the node
    // descriptor moves from 4 to 13.
    const uint32_t s = e.enhanced ? 9 : 0; // fields move by 9 in the enhanced form
    VerbBuilder v(e.enhanced ? vc::NoQueryRestoreEnh : vc::NoQueryRestore, e.enhanced ? 91 : 58);
    if (e.enhanced)
        v.u8(12, 1);
    // The field at 30 says where the qualifier starts in the variable area, which is the length of
    // all that precedes it. NODE1 with the any-match owner and no agent gives 5 + 1 + 0 = 6; with
    // the agent "sta1" it is 10.
    v.var(4 + s, e.node)
        .u32(8 + s, 9)
        .u8(12 + s, 5)
        .var(13 + s, e.owner)
        .raw(17 + s, kPit)
        .u8(25 + s, 1)  // confirms
        .u8(26 + s, 2)  // ACL information
        .u8(27 + s, 2)  // mount wait
        .u16(28 + s, 1) // one qualifier
        .u16(30 + s, uint32_t(e.node.size() + e.owner.size() + e.agent.size()))
        .u8(32 + s, 2) // top directory
        .u8(33 + s, e.restart)
        .u32(34 + s, e.maxTxn)
        .u32(38 + s, 7)
        .u8(46 + s, e.processLAN)
        .raw(47 + s, e.stamp)
        .var(54 + s, e.agent)
        .append(qualifierName(e.hl))
        .append(qualifierName(e.ll))
        .var(42 + s, kOptions);
    return v.bytes();
}

class RestoreQueryVerbs : public BuilderFixture {
protected:
    // The options hold values that differ from the defaults of NqrExpect where a unit or a case
    // matters. maxTxnByteLimit counts kilobytes here, so 25000 stands for 25600000 bytes.
    void SetUp() override {
        BuilderFixture::SetUp();
        opts.objType = 5;
        opts.mountWait = 2;
        opts.includeTopDir = 2;
        opts.confirmsRequested = 1;
        opts.aclInfoRequested = 2;
        opts.requestMigrInfo = 2; // never sent: the request always asks for none
        opts.maxTxnByteLimit = 25000;
        opts.minFileSize = 7;
    }
    // Sends one request and returns its bytes. Left-out arguments go to the builder as null
    // pointers, which is how the cases reach its defaults: a null owner becomes 0x18, and a null
    // stamp becomes minus infinity when function 21 is there.
    Bytes send(uint8_t restart = 1, const uint8_t *processLAN = nullptr,
               const nfDate *stamp = nullptr, const char *agent = nullptr,
               const char *owner = nullptr) {
        nfDate pit = dateOf(kPit);
        return sendOne([&] {
            return cuNoQryRestore(session, spec, "node1", owner, &opts, restart, kOptions.data(),
                                  uint16_t(kOptions.size()), &pit, processLAN, stamp, agent);
        });
    }
    RestartOpts_t opts{};
};

TEST_F(RestoreQueryVerbs, NoQueryRestoreByTheServersFunctions) {
    const uint8_t lan = 1;
    const nfDate stamp = dateOf(kStamp);
    // The expected bytes come from the library's own minus-infinity date, so the test does not fix
    // how that date is encoded.
    nfDate minus;
    dateSetMinusInfinite(&minus);
    const Bytes minusBytes(reinterpret_cast<const uint8_t *>(&minus),
                           reinterpret_cast<const uint8_t *>(&minus) + 7);
    // Each case pairs a function list with a call and the bytes due for it: 46 switches the limit
    // to kilobytes, 40 selects the enhanced form, and 21 lets the LAN-free fields through. The
    // calls are stored as functions because they may run only after giveFunctions has set the list
    // for their case.
    struct Case {
        const char *name;
        std::initializer_list<int> functions;
        std::function<Bytes()> run;
        NqrExpect expect;
    } cases[] = {
        // Without function 46 the server reads limits in bytes, as in the
        // restart list: the kilobytes of the options go out as bytes.
        {"old server: limit in bytes", {}, [&] { return send(); },
         [] { NqrExpect e; e.maxTxn = 25000 * 1024; return e; }()},
        {"limits in kilobytes", {46}, [&] { return send(2); },
         [] { NqrExpect e; e.maxTxn = 25000; e.restart = 2; return e; }()},
        {"enhanced form", {40, 46}, [&] { return send(0, nullptr, nullptr, nullptr, "joe"); },
         [] {
             NqrExpect e;
             e.enhanced = true;
             e.maxTxn = 25000;
             e.restart = 0;
             e.owner = textBytes("joe");
             return e;
         }()},
        {"LAN-free fields on function 21", {21, 46}, [&] { return send(1, &lan, &stamp, "sta1"); },
         [&] {
             NqrExpect e;
             e.maxTxn = 25000;
             e.processLAN = 1;
             e.stamp = kStamp;
             e.agent = textBytes("sta1");
             return e;
         }()},
        {"no time stamp given is minus infinity", {21, 46}, [&] { return send(); },
         [&] { NqrExpect e; e.maxTxn = 25000; e.stamp = minusBytes; return e; }()},
        {"without function 21 the LAN-free fields stay empty", {46},
         [&] { return send(1, &lan, &stamp, "sta1"); },
         [] { NqrExpect e; e.maxTxn = 25000; return e; }()},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        giveFunctions(session, c.functions);
        EXPECT_EQ(c.run(), nqrBytes(c.expect));
    }
    // A limit whose bytes do not fit 32 bits goes out as the largest.
    giveFunctions(session, {});
    // The product with 1024 needs 42 bits, so this case fails if the multiplication wraps in 32
    // bits.
    opts.maxTxnByteLimit = 0xFFFFFFFF;
    NqrExpect big;
    big.maxTxn = 0xFFFFFFFF;
    EXPECT_EQ(send(), nqrBytes(big));
}

TEST_F(RestoreQueryVerbs, QualifierNames) {
    giveFunctions(session, {46});
    const std::string longName(300, 'n');
    // The path gains a closing slash and the file name loses its leading one, so "/home/user" and
    // "/f" become "/home/user/" and "f". A path ending in a wildcard gets no slash. "*" turns into
    // 0x18 and "?" into 0x19; an empty path becomes "/" and an empty file name 0x18.
    struct Case {
        const char *hl, *ll;
        Bytes qualHl, qualLl;
    } cases[] = {
        {"/home/user", "/f", textBytes("/home/user/"), textBytes("f")},
        {"/home/*", "/f", Bytes{'/', 'h', 'o', 'm', 'e', '/', 0x18}, textBytes("f")},
        {"/home/", "f", textBytes("/home/"), textBytes("f")},
        {"", "", textBytes("/"), Bytes{0x18}},
        {"/a", "/*.c?", textBytes("/a/"), Bytes{0x18, '.', 'c', 0x19}},
        // The options follow the 300 bytes of the name directly.
        {"/a", longName.c_str(), textBytes("/a/"), textBytes(longName)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.hl) + " " + c.ll);
        fmSetPathName(spec, c.hl);
        fmSetFileName(spec, c.ll);
        NqrExpect e;
        e.maxTxn = 25000;
        e.hl = c.qualHl;
        e.ll = c.qualLl;
        EXPECT_EQ(send(), nqrBytes(e));
    }
    // A case-insensitive file space goes in upper case.
    spec->bIsFSCaseSensitive = 0;
    fmSetPathName(spec, "/Home");
    fmSetFileName(spec, "/f");
    NqrExpect e;
    e.maxTxn = 25000;
    e.hl = textBytes("/HOME/");
    e.ll = textBytes("F");
    EXPECT_EQ(send(), nqrBytes(e));

    // Without a file-space id nothing is sent.
    fmSetfsID(spec, 0);
    // Earlier requests are dropped so that the check for an empty list speaks of this call alone.
    peer.sent.clear();
    nfDate pit = dateOf(kPit);
    EXPECT_EQ(cuNoQryRestore(session, spec, nullptr, nullptr, &opts, 1, nullptr, 0, &pit, nullptr,
                             nullptr, nullptr),
              CU_RC_TOO_BIG);
    EXPECT_TRUE(peer.sent.empty());
}

// Builds one list entry in either form. The enhanced one moves by 8 up to offset 34, the growth of
// the header, but by 10 from the field at 39 on, so a single shift cannot serve all fields.
Bytes restartEntry(bool enhanced, const Bytes &owner, uint32_t limit) {
    const uint32_t s = enhanced ? 8 : 0;
    VerbBuilder v(enhanced ? vc::RestoreQryEnhResp : vc::RestoreQryResp, enhanced ? 75 : 65);
    v.var(4 + s, textBytes("NODE1"))
        .u32(8 + s, 9)
        .u8(12 + s, 5)
        .var(13 + s, owner)
        .raw(17 + s, kStamp)
        .raw(24 + s, kPit)
        .u8(31 + s, 1)
        .u8(32 + s, 2)
        .u8(33 + s, 1)
        .u8(34 + s, 2)
        .u8((enhanced ? 49 : 39), 2)
        .u32((enhanced ? 51 : 41), limit)
        .u32((enhanced ? 55 : 45), 77)
        .var((enhanced ? 59 : 49), kOptions)
        .u32((enhanced ? 63 : 53), 4711);
    return v.bytes();
}

TEST_F(RestoreQueryVerbs, RestartableRestoresListed) {
    // An empty owner is sent as the any-match byte, while a null node leaves its descriptor unset.
    // The node name goes out in upper case and the owner as given.
    EXPECT_EQ(sendOne([&] { return cuRestQry(session, "node1", ""); }),
              VerbBuilder(vc::RestoreQry, 20)
                  .var(4, textBytes("NODE1"))
                  .var(8, Bytes{0x18})
                  .bytes());
    EXPECT_EQ(sendOne([&] { return cuRestQry(session, nullptr, "joe"); }),
              VerbBuilder(vc::RestoreQry, 20).var(8, textBytes("joe")).bytes());

    struct Case {
        const char *name;
        std::initializer_list<int> functions;
        bool enhanced;
        Bytes owner;
        const char *ownerOut;
        uint32_t kilobytes;
    } cases[] = {
        {"bytes from an old server", {}, false, Bytes{0x18}, "*", 25000},
        {"kilobytes kept", {46}, false, textBytes("joe"), "joe", 25600000},
        {"enhanced response", {}, true, Bytes{0x18}, "*", 25000},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        giveFunctions(session, c.functions);
        // The same 25600000 is sent in each case. Without function 46 it is read as bytes and
        // divided by 1024, giving 25000; with 46 it is kept. The enhanced form alone does not
        // change the unit.
        peer.addVerb(restartEntry(c.enhanced, c.owner, 25600000));
        char node[16], owner[16];
        RestartOpts_t got{};
        const uint8_t *options = nullptr;
        uint16_t optionsLength = 0;
        // ASSERT stops the test on failure, since the buffers and the options pointer checked
        // below are meaningful only after a successful parse.
        ASSERT_EQ(cuGetRestQryResp(session, node, sizeof node, owner, sizeof owner, &got,
                                   &options, &optionsLength),
                  0);
        EXPECT_STREQ(node, "NODE1");
        EXPECT_STREQ(owner, c.ownerOut);
        EXPECT_EQ(got.maxTxnByteLimit, c.kilobytes);
        EXPECT_EQ(got.objType, 5);
        EXPECT_EQ(got.requestMigrInfo, 1);
        EXPECT_EQ(got.confirmsRequested, 2);
        EXPECT_EQ(got.aclInfoRequested, 1);
        EXPECT_EQ(got.mountWait, 2);
        EXPECT_EQ(got.includeTopDir, 2);
        EXPECT_EQ(got.minFileSize, 77u);
        EXPECT_EQ(got.sessionNum, 4711u);
        EXPECT_EQ(0, memcmp(&got.restStartTime, kStamp.data(), 7));
        EXPECT_EQ(0, memcmp(&got.pitRestDate, kPit.data(), 7));
        ASSERT_EQ(optionsLength, 3);
        EXPECT_EQ(Bytes(options, options + 3), kOptions);
    }

    // The end of the list, aborts and other verbs.
    struct End {
        Bytes verb;
        int rc;
    } ends[] = {
        {shortVerb(uint8_t(vc::EndTxn), {1, 0}), 121},
        {shortVerb(uint8_t(vc::EndTxn), {2, 2}), 2},
        {shortVerb(uint8_t(vc::EndTxn), {2, 5}), 5},
        {headerOnly(vc::BackQry), 136},
    };
    for (const End &e : ends) {
        peer.addVerb(e.verb);
        char node[16], owner[16];
        RestartOpts_t got{};
        const uint8_t *options = nullptr;
        uint16_t length = 0;
        EXPECT_EQ(cuGetRestQryResp(session, node, sizeof node, owner, sizeof owner, &got, &options,
                                   &length),
                  e.rc);
    }
    // A node field larger than the caller's buffer is refused.
    peer.addVerb(restartEntry(false, Bytes{0x18}, 1));
    // NODE1 needs six bytes with its terminator.
    char small[3], owner[16];
    RestartOpts_t got{};
    const uint8_t *options = nullptr;
    uint16_t length = 0;
    EXPECT_EQ(cuGetRestQryResp(session, small, sizeof small, owner, sizeof owner, &got, &options,
                               &length),
              136);
}

TEST_F(RestoreQueryVerbs, ObjectSetNoQueryRestore) {
    auto build = [&](uint64_t limit) {
        return sendOne([&] {
            return cuObjNoQryRestore(session, "setnode", nullptr, "weekly", 3, "node1", "", 1,
                                     spec, 2, 1, 99, limit, 2, 0xCAFE);
        });
    };
    auto expected = [&](const Bytes &fsName, const Bytes &hl, const Bytes &ll, uint32_t limit) {
        return VerbBuilder(vc::ObjectNoQueryRestore, 105)
            .u8(12, 2)
            .var(13, textBytes("SETNODE"))
            .var(17, Bytes{0x18})
            .var(21, textBytes("WEEKLY"))
            .u8(25, 3)
            .var(26, textBytes("NODE1"))
            .var(30, Bytes{0x18})
            .u8(34, 1)
            .var(35, fsName)
            .var(39, hl)
            .var(43, ll)
            .u8(54, 2)
            .u8(55, 1)
            .u32(56, 99)
            .u32(60, limit)
            .u8(64, 2)
            .u32(65, 0xCAFE)
            .bytes();
    };
    // In bytes the 32-bit field holds the low half, 25600000. In kilobytes the whole value fits:
    // 4194304 + 25000 = 4219304.
    const uint64_t limit = 0x100000000ull + 25600000; // over 4 GiB
    giveFunctions(session, {});
    EXPECT_EQ(build(limit),
              expected(textBytes("/fs1"), textBytes("/home/user/"), textBytes("f"), 25600000));
    giveFunctions(session, {46});
    EXPECT_EQ(build(limit), expected(textBytes("/fs1"), textBytes("/home/user/"), textBytes("f"),
                                     uint32_t(limit >> 10)));
    // A file space without a name goes as the any-match pattern.
    fmSetFileSpace(spec, "");
    fmSetPathName(spec, "");
    fmSetFileName(spec, "");
    EXPECT_EQ(build(limit),
              expected(Bytes{0x18}, textBytes("/"), Bytes{0x18}, uint32_t(limit >> 10)));
}

TEST_F(RestoreQueryVerbs, TableOfContentsLoadProgress) {
    // The values differ from one another, and 0x0102 would read as 0x0201 if its bytes were
    // swapped, so a field taken from the wrong place or in the wrong order is noticed.
    auto resp = [](uint16_t version) {
        return VerbBuilder(vc::LoadTocResp, 24)
            .u16(12, version)
            .u32(14, 0xABCD)
            .u8(18, 2)
            .u16(19, 0x0102)
            .u8(21, 55)
            .u16(22, 9)
            .bytes();
    };
    uint32_t token = 0;
    uint8_t status = 0, percent = 0;
    uint16_t reason = 0, delay = 0;
    peer.addVerb(resp(1));
    ASSERT_EQ(cuGetLoadTocResp(session, &token, &status, &reason, &percent, &delay), 0);
    EXPECT_EQ(token, 0xABCDu);
    EXPECT_EQ(status, 2);
    EXPECT_EQ(reason, 0x0102);
    EXPECT_EQ(percent, 55);
    EXPECT_EQ(delay, 9);
    // Only the version differs from the response accepted above, so 113 is the answer to the
    // version itself.
    peer.addVerb(resp(2));
    EXPECT_EQ(cuGetLoadTocResp(session, &token, &status, &reason, &percent, &delay), 113);
    // Another verb in its place is not taken for progress.
    peer.addVerb(shortVerb(uint8_t(vc::EndTxn), {1, 0}));
    EXPECT_EQ(cuGetLoadTocResp(session, &token, &status, &reason, &percent, &delay), 136);
}

} // namespace
