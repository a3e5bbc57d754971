// The policy object against scripted server replies: parsing the policy set,
// lookups by name and number, the error codes of bad replies, the overrides
// and directory classes, the INCLUDE classes and the other node's set.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "foundation/guarded_memory.h"
#include "foundation/memory_pools.h"
#include "messages/message_catalogue.h"
#include "messages/messages.h"
#include "messages/trace.h"
#include "options/option_object.h"
#include "options/option_table.h"
#include "options/policy.h"
#include "options/tests/build_catalogue.h"
#include "options/tests/wire_items.h"
#include "restore/incl_excl.h"
#include "testing/ie_statements.h"
#include "session/code_set.h"
#include "session/session_object.h"
#include "testing/peer/verb_test_peer.h"

namespace {

using namespace wireitems;

// The header items that name the default class.
Bytes header(const std::string &defaultName, uint32_t defNum = 1, uint32_t graceNum = 99) {
    // Item 2040 has to arrive before the class it names, otherwise the query fails with 183, so
    // tests put these items first. Items 2050 and 2060 become defMCNum and gpMCNum, and 2070 and
    // 2080 become the two grace-period retentions.
    return cat({text(2010, "STANDARD_DOM"), text(2020, "ACTIVE_PS"), text(2040, defaultName),
                u32(2050, defNum), u32(2060, graceNum), u16(2070, 30), u16(2080, 365)});
}
// A backup copy group keeping the only version for retOnly days.
Bytes backupCG(uint16_t retOnly, uint8_t nonNative = 0) {
    // A copy group is an item whose data is itself a run of items. Item 4070 ends up in
    // baretOnlyVers and 4125 in babNonNativeDest, the two fields that decide the choice of the
    // directory class for backups.
    return item(4000, cat({text(4010, "STANDARD"), u16(4070, retOnly), u8(4125, nonNative)}));
}
// The archive counterpart uses the outer item 4001 and puts its retention into item 4080, which is
// read into arRetention.
Bytes archiveCG(uint16_t retention, uint8_t nonNative = 0) {
    return item(4001, cat({text(4010, "STANDARD"), u16(4080, retention), u8(4125, nonNative)}));
}
// The argument more takes items that are already encoded, such as copy groups, and nests them in
// the class. Left empty, it gives a class without any copy group.
Bytes mclass(const std::string &name, uint32_t number, const Bytes &more = {}) {
    return item(3000, cat({text(3010, name), u32(3020, number), more}));
}

// Holds an option object, a session bound to it and a scripted peer that plays the server. Replies
// must be queued before query() is called, because the peer answers from its queue and a query
// that finds it empty fails with -50. The policy object belongs to the session and is gone when
// the session is deleted.
class PolicyFixture : public ::testing::Test {
protected:
    // Table-driven tests also call this by hand at the start of each case, to get options and a
    // session without traces of the case before.
    void SetUp() override {
        mpPoolInit();
        opts =
            std::make_unique<clientOptions>(ctCLSpaceMGT, optionTable, 999, optSharedOptionTable);
        ASSERT_EQ(opts->constructed, 1);
        newSession();
    }
    // Also runs with a null session, after tests that deleted theirs and cleared the pointer. The
    // deduplication flag is global, so it is reset here to keep one test from changing the next.
    void TearDown() override {
        delete_SessionObject(session);
        TEST_DEDUP_LANFREE.set = 0;
    }

    // Replaces the session and then fetches policy again, since the old pointer died with the old
    // session. String 5 is the node name that a query sends when it is given no other.
    void newSession() {
        if (session != nullptr)
            delete_SessionObject(session);
        session = new_SessionObject(opts.get(), 0);
        ASSERT_NE(session, nullptr);
        session->sessSetString(5, "NODE1");
        session->sessSetVerbLink(&peer);
        policy = session->policy;
    }

    // Sets an option through the real validation, as if read from a file. The ASSERT returns from
    // this helper alone, so the calling test carries on after a failure.
    void option(const char *keyword, const char *value) {
        char kw[64];
        snprintf(kw, sizeof kw, "%s", keyword);
        ASSERT_EQ(opts->optValidateOptionCL(value, kw, 0, 1, OPT_SRC_FILE), 0) << keyword;
    }

    // One reply verb with the items, then a committed EndTxn.
    void reply(const Bytes &items) {
        peer.addPSQryResp(items);
        // The first argument is the vote: 1 commits, while the error cases further down use 2 for
        // an abort. The second is the reason that goes with an abort.
        peer.addEndTxn(1, 0);
    }
    // A null node asks for the set of the own node; a different name fills the separate slot that
    // is read with psqOtherNode.
    int query(const char *node = nullptr) { return policy->psqSendQuery(policy, session, node); }
    S_mclass *mc(const char *name, psqCallType type = psqOwnNode) {
        return policy->psqGetMC(policy, name, type);
    }
    // The result can be null, as for PSQ_MC_VM without a VMMC option. A record that is returned
    // may still have a null mcP when its class was not found.
    overRideMC *over(uint8_t kind) { return policy->psqGetOverRideMC(policy, kind); }

    std::unique_ptr<clientOptions> opts;
    // Owned by the fixture through a raw pointer. A test that deletes the session itself must set
    // this to null, or TearDown would delete it a second time.
    Sess_o *session = nullptr;
    policyObject_t *policy = nullptr;
    VerbTestPeer peer;
};

// A reply spread over two verbs: the header, the classes with every field,
// items the client does not know inside a class and a copy group, the
// DEFAULT copy and the two made-up classes.
TEST_F(PolicyFixture, ReadsThePolicySetFromTheReplies) {
    // The header says default number 2 and grace-period number 77, both different from the class's
    // own number 7, so a mix-up of the three would show. Item 2030 is kept as its eight raw bytes.
    peer.addPSQryResp(cat({header("GOLD", 2, 77), item(2030, {0x07, 0xE8, 5, 17, 13, 45, 30, 0})}));
    // The items 3999 and 4999 are unknown to the client and are skipped inside a class or a copy
    // group. At the top level an unknown item ends the query with 136 instead.
    Bytes gold =
        mclass("GOLD", 7,
               cat({text(3030, "gold class"), u8(3040, 2), u16(3050, 14), u8(3060, 1),
                    text(3070, "MIGPOOL"), u8(3080, 5), item(3999, {1, 2, 3}),
                    item(4000, cat({text(4010, "BCG"), u32(4020, 11), u16(4030, 1), u16(4040, 3),
                                    u16(4050, 2), u16(4060, 60), u16(4070, 90), u8(4090, 2),
                                    u8(4100, 1), text(4110, "BACKPOOL"), u8(4120, 9), u8(4125, 0),
                                    u8(4160, 1), item(4999, {})})),
                    item(4001, cat({text(4010, "ACG"), u32(4020, 12), u16(4030, 4), u16(4080, 365),
                                    u8(4090, 7), u8(4100, 2), text(4110, "ARCHPOOL"), u8(4120, 0),
                                    u8(4125, 1), u8(4140, 1), u16(4150, 30), u8(4160, 0)}))}));
    // The second verb adds to the set begun by the first. Its class has the longer name, so
    // longestMCName must grow to 24 here.
    peer.addPSQryResp(cat({gold, mclass("A_MUCH_LONGER_CLASS_NAME", 8, u8(3060, 2))}));
    peer.addEndTxn(1, 0);

    ASSERT_EQ(query(), 0);

    // BeginTxn, then PSQry naming the own node.
    ASSERT_EQ(peer.sent.size(), 2u);
    EXPECT_EQ(peer.sent[0], (Bytes{0x00, 0x04, 0x12, 0xA5}));
    // The first two bytes are the length of the whole verb: 0x0D is 13, made of 4 header bytes, 4
    // bytes for the place and length of the name, and the 5 letters of NODE1.
    EXPECT_EQ(peer.sent[1], (Bytes{0x00, 0x0D, 0xA0, 0xA5, 0, 0, 0, 5, 'N', 'O', 'D', 'E', '1'}));

    PolicySet *set = policy->psqGetPolHdr(policy, psqOwnNode);
    ASSERT_NE(set, nullptr);
    EXPECT_STREQ(set->domainName, "STANDARD_DOM");
    EXPECT_STREQ(set->psName, "ACTIVE_PS");
    EXPECT_STREQ(set->defMCName, "GOLD");
    EXPECT_EQ(set->defMCNum, 2u);
    EXPECT_EQ(set->gpMCNum, 77u);
    EXPECT_EQ(set->gpBackRetention, 30);
    EXPECT_EQ(set->gpArchRetention, 365);
    EXPECT_EQ(Bytes(set->actDate, set->actDate + 8), (Bytes{0x07, 0xE8, 5, 17, 13, 45, 30, 0}));
    // Counts the classes that arrived. The DEFAULT copy and the two made-up classes are held
    // outside the list and do not count.
    EXPECT_EQ(set->numMCs, 2);
    EXPECT_EQ(set->longestMCName, strlen("A_MUCH_LONGER_CLASS_NAME"));
    // Set as soon as one class has such a copy group; the second class here has none.
    EXPECT_EQ(set->hasBackupCG, 1u);
    EXPECT_EQ(set->hasArchiveCG, 1u);

    // Newest first.
    ASSERT_NE(set->mcList, nullptr);
    EXPECT_STREQ(set->mcList->mcName, "A_MUCH_LONGER_CLASS_NAME");
    EXPECT_EQ(set->mcList->migReqBakup, 0u); // only the byte 1 counts
    S_mclass *g = set->mcList->next;
    ASSERT_NE(g, nullptr);
    EXPECT_EQ(g->next, nullptr);
    EXPECT_EQ(g->mcNum, 7u);
    EXPECT_STREQ(g->mcDescr, "gold class");
    EXPECT_EQ(g->smTechnique, 2);
    EXPECT_EQ(g->autoMigNonUse, 14);
    EXPECT_EQ(g->migReqBakup, 1u);
    EXPECT_STREQ(g->migDestName, "MIGPOOL");
    EXPECT_EQ(g->mcExtFlag, 1u);

    const baCopyGroup *b = g->baCG;
    ASSERT_NE(b, nullptr);
    EXPECT_STREQ(b->bacgName, "BCG");
    EXPECT_EQ(b->bacgNum, 11u);
    EXPECT_EQ(b->bafrequency, 1);
    EXPECT_EQ(b->baverDataExst, 3);
    EXPECT_EQ(b->baverDataDltd, 2);
    EXPECT_EQ(b->baretXtraVers, 60);
    EXPECT_EQ(b->baretOnlyVers, 90);
    EXPECT_EQ(b->bacopySer, 2);
    EXPECT_EQ(b->bacopyMode, 1);
    EXPECT_STREQ(b->badestName, "BACKPOOL");
    // Item 4120 came as 9 and is stored as 1, so any non-zero byte counts. Item 3060 is stricter,
    // as the second class shows with its value 2.
    EXPECT_EQ(b->babLanFreeDest, 1u);
    EXPECT_EQ(b->babNonNativeDest, 0u);
    EXPECT_EQ(b->babDeduplicate, 1u);
    EXPECT_EQ(b->next, nullptr);
    const arCopyGroup *a = g->arCG;
    ASSERT_NE(a, nullptr);
    EXPECT_STREQ(a->arcgName, "ACG");
    EXPECT_EQ(a->arcgNum, 12u);
    EXPECT_EQ(a->arfrequency, 4);
    EXPECT_EQ(a->arRetention, 365);
    EXPECT_EQ(a->arcopySer, 7);
    EXPECT_EQ(a->arcopyMode, 2);
    EXPECT_STREQ(a->ardestName, "ARCHPOOL");
    EXPECT_EQ(a->arbLanFreeDest, 0u);
    EXPECT_EQ(a->arbNonNativeDest, 1u);
    EXPECT_EQ(a->arRetainInit, 1);
    EXPECT_EQ(a->arRetainMin, 30);
    EXPECT_EQ(a->arbDeduplicate, 0u);

    // The default class is a copy sharing the copy groups.
    S_mclass *def = set->defaultMC;
    ASSERT_NE(def, nullptr);
    EXPECT_NE(def, g);
    EXPECT_STREQ(def->mcName, "DEFAULT");
    // The copy takes its number from header item 2050, not the 7 that GOLD itself carries. A
    // lookup by number 2 and one by number 7 therefore reach different objects.
    EXPECT_EQ(def->mcNum, 2u);
    // The pointers are equal, so the copy groups exist once and are reached from both classes;
    // freeing them through each class would free them twice.
    EXPECT_EQ(def->baCG, b);
    EXPECT_EQ(def->arCG, a);
    EXPECT_STREQ(def->mcDescr, "gold class");
    // The copy is not linked into the class list, so a walk over mcList does not meet it.
    EXPECT_EQ(def->next, nullptr);
    ASSERT_NE(set->unknownMC, nullptr);
    EXPECT_STREQ(set->unknownMC->mcName, "<Unknown>");
    EXPECT_EQ(set->unknownMC->mcNum, 0u);
    // The grace-period class takes its number from header item 2060 and has no backup copy group,
    // so code that reaches it by number must expect a null baCG.
    ASSERT_NE(set->gracePeriodMC, nullptr);
    EXPECT_STREQ(set->gracePeriodMC->mcName, "<Grace Period>");
    EXPECT_EQ(set->gracePeriodMC->mcNum, 77u);
    EXPECT_EQ(set->gracePeriodMC->baCG, nullptr);
}

TEST_F(PolicyFixture, TextsFromAnEbcdicServerAreConverted) {
    unsigned char toEbcdic[256] = {};
    // Turns the conversion table round to get ASCII to EBCDIC. If several EBCDIC bytes map to one
    // character the highest of them stays, and it still converts back to the same character.
    for (int b = 0; b < 256; b++)
        toEbcdic[ebcdictoascii[b]] = static_cast<unsigned char>(b);
    auto ebcdic = [&](const std::string &s) {
        std::string out;
        for (unsigned char c : s)
            out += static_cast<char>(toEbcdic[c]);
        return out;
    };
    // The code set is a property of the session and must be in place before the query, since texts
    // are converted as the reply is read.
    session->sessSetUint8(10, CS_EBCDIC);
    reply(cat({text(2040, ebcdic("GOLD_1")),
               mclass(ebcdic("GOLD_1"), 4, text(3030, ebcdic("Gold, 1 copy")))}));
    ASSERT_EQ(query(), 0);
    S_mclass *g = mc("GOLD_1");
    ASSERT_NE(g, nullptr);
    EXPECT_STREQ(g->mcDescr, "Gold, 1 copy");
    // DEFAULT is a name made by the client and is found in plain form, while the description was
    // copied from the class after its conversion.
    ASSERT_NE(mc("DEFAULT"), nullptr);
    EXPECT_STREQ(mc("DEFAULT")->mcDescr, "Gold, 1 copy");
}

// Lookups by name and by number, on a set with classes 5 and 6, default
// class number 1 and grace-period class number 99.
TEST_F(PolicyFixture, LookupsByNameAndNumber) {
    EXPECT_EQ(mc("DEFAULT"), nullptr); // nothing held yet
    EXPECT_EQ(policy->psqGetMC_N(policy, 5, psqOwnNode), nullptr);
    EXPECT_EQ(policy->psqGetMCName(policy, 99, psqOwnNode), nullptr);
    EXPECT_EQ(policy->psqGetMCList(policy, psqOwnNode), nullptr);

    // The default class is SILVER with number 5, but the header gives the default number 1, so
    // both numbers can be looked up and told apart.
    reply(cat({header("SILVER"), mclass("SILVER", 5), mclass("BRONZE", 6)}));
    ASSERT_EQ(query(), 0);
    S_mclass *def = policy->psqGetPolHdr(policy, psqOwnNode)->defaultMC;
    ASSERT_NE(def, nullptr);

    // The word DEFAULT, an empty name and a null name all lead to the default copy. Names are
    // compared with their case, so default in lower case finds nothing.
    EXPECT_EQ(mc("DEFAULT"), def);
    EXPECT_EQ(mc(""), def);
    EXPECT_EQ(mc(nullptr), def);
    EXPECT_EQ(mc("default"), nullptr);
    EXPECT_EQ(mc("bronze"), nullptr);
    ASSERT_NE(mc("BRONZE"), nullptr);
    EXPECT_EQ(mc("BRONZE")->mcNum, 6u);
    EXPECT_EQ(mc("NOSUCH"), nullptr);

    // Number 1 finds the DEFAULT copy and 5 the class SILVER itself. Number 42 belongs to no class
    // and gives the made-up class with number 0, so once a set is held an unmatched number does
    // not give null, unlike an unmatched name.
    struct {
        uint32_t number;
        const char *name;
        uint32_t classNumber;
    } const cases[] = {
        {1, "DEFAULT", 1}, {99, "<Grace Period>", 99}, {5, "SILVER", 5},
        {6, "BRONZE", 6},  {42, "<Unknown>", 0},
    };
    for (const auto &c : cases) {
        S_mclass *found = policy->psqGetMC_N(policy, c.number, psqOwnNode);
        ASSERT_NE(found, nullptr) << c.number;
        EXPECT_STREQ(found->mcName, c.name) << c.number;
        EXPECT_EQ(found->mcNum, c.classNumber) << c.number;
        EXPECT_STREQ(policy->psqGetMCName(policy, c.number, psqOwnNode), c.name) << c.number;
    }

    // The array ends with a null pointer, and BRONZE, which arrived last, stands first.
    char **names = policy->psqGetMCList(policy, psqOwnNode);
    ASSERT_NE(names, nullptr);
    ASSERT_STREQ(names[0], "BRONZE");
    ASSERT_STREQ(names[1], "SILVER");
    EXPECT_EQ(names[2], nullptr);
    // The caller frees the array and nothing else; the names in it are not released one by one.
    VUD_FREE(names);
}

// One scripted reply and its outcome. The field setKept tells whether a set can still be fetched
// after the failed query, so an error code alone does not mean that the slot is empty.
struct BadReply {
    const char *what;
    std::vector<Bytes> verbs; // each a PSQryResp item area; then the ending
    uint8_t vote;
    uint8_t reason;
    int rc;
    bool setKept;
};

// Replies that end the query with an error, and whether the partly read set
// stays in its slot.
TEST_F(PolicyFixture, BadRepliesEndTheQueryWithTheirCodes) {
    Bytes twoBackup = mclass("GOLD", 1, cat({backupCG(5), backupCG(6)}));
    Bytes twoArchive = mclass("GOLD", 1, cat({archiveCG(5), archiveCG(6)}));
    // An item starts with a two-byte length that covers the whole item, then a two-byte number:
    // 0x0020 is 32 and 0x07DA is 2010.
    Bytes overlong = {0x00, 0x20, 0x07, 0xDA, 'X'}; // says 32 bytes, has 5
    // The failures about the default class, code 183, leave no set behind; the others keep what
    // was read so far. An abort with reason 2 becomes 188, while reason 5 is handed back as 5. The
    // short number item has 2 bytes where item 2050 takes 4.
    const BadReply cases[] = {
        {"unknown top-level item", {cat({header("GOLD"), item(2999, {1})})}, 1, 0, 136, true},
        {"second backup copy group", {cat({header("GOLD"), twoBackup})}, 1, 0, 181, true},
        {"second archive copy group", {cat({header("GOLD"), twoArchive})}, 1, 0, 182, true},
        {"default name after its class", {mclass("GOLD", 1), header("GOLD")}, 1, 0, 183, false},
        {"no default class name", {mclass("GOLD", 1)}, 1, 0, 183, false},
        {"default class never arrives",
         {cat({header("GOLD"), mclass("IRON", 2)})},
         1,
         0,
         183,
         false},
        {"abort with reason 2", {header("GOLD")}, 2, 2, 188, true},
        {"abort with reason 5", {cat({header("GOLD"), mclass("GOLD", 1)})}, 2, 5, 5, true},
        {"item longer than its area", {cat({header("GOLD"), overlong})}, 1, 0, 136, true},
        {"number item too short", {cat({header("GOLD"), item(2050, {1, 2})})}, 1, 0, 136, true},
    };
    // All rounds share one session, so a round that expects no set also proves that the set kept
    // by an earlier round is gone.
    for (const BadReply &c : cases) {
        SCOPED_TRACE(c.what);
        // A query that fails early can leave verbs unread. With a peer of its own for each round
        // they cannot be taken for the next reply.
        VerbTestPeer fresh;
        session->sessSetVerbLink(&fresh);
        for (const Bytes &v : c.verbs)
            fresh.addPSQryResp(v);
        fresh.addEndTxn(c.vote, c.reason);
        EXPECT_EQ(query(), c.rc);
        EXPECT_EQ(policy->psqGetPolHdr(policy, psqOwnNode) != nullptr, c.setKept);
        session->sessSetVerbLink(&peer); // fresh is gone after this round
    }
}

TEST_F(PolicyFixture, FailuresOfTheVerbExchangeArePassedBack) {
    // The code of a failed send comes back unchanged from the query.
    peer.failNextSend(-50);
    EXPECT_EQ(query(), -50);
    // A verb that is no reply to the query.
    peer.addOptQryResp({});
    EXPECT_EQ(query(), 136);
    // The link goes away in the middle of the reply.
    peer.addPSQryResp(header("GOLD"));
    // Just the header was queued and no EndTxn, so the next receive finds nothing and its code is
    // passed back.
    EXPECT_EQ(query(), -50);
    // Without any link the query fails with its own code -72, which differs from the -50 of a link
    // that breaks.
    session->sessSetVerbLink(nullptr);
    EXPECT_EQ(query(), -72);
}

TEST_F(PolicyFixture, DisabledQueryDoesNothing) {
    // A disabled query reports success without sending anything, so a return of 0 does not prove
    // that a set is held.
    policy->psqDisableQuery(policy);
    EXPECT_EQ(query(), 0);
    EXPECT_TRUE(peer.sent.empty());
    EXPECT_EQ(policy->psqGetPolHdr(policy, psqOwnNode), nullptr);
    policy->psqEnableQuery(policy);
    reply(cat({header("GOLD"), mclass("GOLD", 1)}));
    EXPECT_EQ(query(), 0);
    EXPECT_NE(policy->psqGetPolHdr(policy, psqOwnNode), nullptr);
}

// Options to set before the query, the platform name of the session, and the code the query must
// return.
struct OverrideCase {
    const char *what;
    std::vector<std::pair<const char *, const char *>> options;
    const char *platform;
    int rc;
};

// The option classes that do not resolve, and the codes they give.  The
// set: GOLD (default, backup and archive groups), PLAIN (no copy group).
TEST_F(PolicyFixture, OptionClassesThatDoNotResolve) {
    // A missing ARCHMC or BACKMC class gives 187, a missing DIRMC class 189 and a missing VMMC
    // class 436. A class that exists without a backup group gives 190 for DIRMC and 437 for VMMC.
    // On ZIMNAS a missing DIRMC class gives 0, even with ARCHMC missing too.
    const OverrideCase cases[] = {
        {"all resolve",
         {{"ARCHMC", "gold"}, {"BACKMC", "DEFAULT"}, {"DIRMC", "GOLD"}},
         "Linux86",
         0},
        {"ARCHMC missing", {{"ARCHMC", "NOSUCH"}}, "Linux86", 187},
        {"BACKMC missing", {{"BACKMC", "NOSUCH"}}, "Linux86", 187},
        {"both missing", {{"ARCHMC", "NOSUCH"}, {"BACKMC", "NOSUCH2"}}, "Linux86", 187},
        {"DIRMC missing", {{"DIRMC", "NOSUCH"}}, "Linux86", 189},
        {"DIRMC missing on NAS", {{"DIRMC", "NOSUCH"}, {"ARCHMC", "NOSUCH"}}, "ZIMNAS", 0},
        {"DIRMC without backup group", {{"DIRMC", "PLAIN"}}, "Linux86", 190},
        {"VMMC missing", {{"VMMC", "NOSUCH"}}, "Linux86", 436},
        {"VMMC without backup group", {{"VMMC", "PLAIN"}}, "Linux86", 437},
    };
    for (const OverrideCase &c : cases) {
        SCOPED_TRACE(c.what);
        SetUp(); // fresh options and session
        for (const auto &[keyword, value] : c.options)
            option(keyword, value);
        // String 7 is the platform name, which the query consults when it resolves the classes, so
        // it has to be set before the query.
        session->sessSetString(7, c.platform);
        reply(cat({header("GOLD"), mclass("GOLD", 1, cat({backupCG(30), archiveCG(30)})),
                   mclass("PLAIN", 2)}));
        EXPECT_EQ(query(), c.rc);
        TearDown();
        // TearDown has just deleted the session. Without this line the next SetUp, or the final
        // TearDown, would delete it again.
        session = nullptr;
    }
}

TEST_F(PolicyFixture, BothArchiveAndBackupClassMissingStillCompletes) {
    option("ARCHMC", "NOSUCH");
    option("BACKMC", "NOSUCH2");
    // This INCLUDE statement names no class. It is there to show, by its binding to the default
    // class, that the query went on after the two classes were not found.
    vudtest::addStatement(opts.get(), 1, 1, "/data/*");
    reply(cat({header("GOLD"), mclass("GOLD", 1, cat({backupCG(30), archiveCG(30)}))}));
    EXPECT_EQ(query(), 187);
    EXPECT_EQ(opts->archmc.mcP, nullptr);
    EXPECT_EQ(opts->backmc.mcP, nullptr);
    // The record of the option is still handed out although its class is missing, so callers have
    // to look at mcP and not just at the record.
    EXPECT_EQ(over(PSQ_MC_ARCHIVE), &opts->archmc);
    EXPECT_EQ(over(PSQ_MC_BACKUP), &opts->backmc);
    // The later steps ran: directories and INCLUDE statements are bound.
    EXPECT_EQ(over(PSQ_MC_ARCH_DIR)->mcP, nullptr); // ARCHMC named a missing class
    EXPECT_EQ(opts->inclExcl->fileInExList->mc, mc("DEFAULT"));
}

// A resolved BACKMC takes the place of DIRMC for directories in backups. DIRMC itself resolves to
// GOLD, yet the record returned for PSQ_MC_DIR is that of BACKMC, which leads to IRON.
TEST_F(PolicyFixture, BackupClassAlsoServesDirectoriesInBackups) {
    option("BACKMC", "IRON");
    option("DIRMC", "GOLD");
    reply(cat({header("GOLD"), mclass("GOLD", 1, backupCG(400)), mclass("IRON", 2, backupCG(5))}));
    ASSERT_EQ(query(), 0);
    EXPECT_EQ(opts->dirmc.mcP, mc("GOLD"));
    EXPECT_EQ(over(PSQ_MC_BACKUP), &opts->backmc);
    EXPECT_EQ(over(PSQ_MC_DIR), &opts->backmc);
    EXPECT_EQ(over(PSQ_MC_DIR)->mcP, mc("IRON"));
}

// BACKMC and VMMC name a class that exists, so their null pointers show that the steps after DIRMC
// did not run. The query still returns 0.
TEST_F(PolicyFixture, DirectoryClassMissingOnNasSkipsTheLaterSteps) {
    option("DIRMC", "NOSUCH");
    option("BACKMC", "GOLD");
    option("VMMC", "GOLD");
    vudtest::addStatement(opts.get(), 1, 1, "/data/*");
    session->sessSetString(7, "ZIMNAS");
    reply(cat({header("GOLD"), mclass("GOLD", 1, backupCG(30))}));
    ASSERT_EQ(query(), 0);
    EXPECT_EQ(opts->backmc.mcP, nullptr);
    EXPECT_EQ(opts->vmmc.mcP, nullptr);
    EXPECT_EQ(opts->inclExcl->fileInExList->mc, nullptr);
}

TEST_F(PolicyFixture, VirtualMachineClass) {
    reply(cat({header("GOLD"), mclass("GOLD", 1, backupCG(30))}));
    ASSERT_EQ(query(), 0);
    EXPECT_EQ(over(PSQ_MC_VM), nullptr); // no VMMC: no record

    // The option takes effect at the next query, which resolves the class anew; the set read
    // before is replaced by it.
    option("VMMC", "GOLD");
    reply(cat({header("GOLD"), mclass("GOLD", 1, backupCG(30))}));
    ASSERT_EQ(query(), 0);
    EXPECT_EQ(over(PSQ_MC_VM), &opts->vmmc);
    EXPECT_EQ(opts->vmmc.mcP, mc("GOLD"));
}

// The classes a server sends and the directory classes the client must compute from them. A null
// name means that no class is expected.
struct DirCase {
    const char *what;
    std::vector<Bytes> classes; // in order of arrival
    bool capability9;
    const char *platform;
    const char *backupDir;  // the class for directories in backups, or null
    const char *archiveDir; // the class for directories in archives, or null
};

// The computed directory classes (no DIRMC or ARCHMC).  "GOLD" is the
// default class; the class list is newest first.
TEST_F(PolicyFixture, ComputedDirectoryClasses) {
    // Because the list is newest first, the first of several equals is the one that arrived last:
    // C beats B at 20 days each. Starting from the default changes that, since B with 500 days
    // does not displace a default that also has 500. The class NAS with retention 1 would be the
    // shortest, but its non-native destination rules it out on Linux86.
    const DirCase cases[] = {
        {"longest only-version retention wins",
         {mclass("GOLD", 1, backupCG(30)), mclass("LONG", 2, backupCG(400)),
          mclass("MID", 3, backupCG(100))},
         false,
         "Linux86",
         "LONG",
         nullptr},
        {"among equals the last arrived",
         {mclass("GOLD", 1, backupCG(30)), mclass("FIRST", 2, backupCG(50)),
          mclass("LAST", 3, backupCG(50))},
         false,
         "Linux86",
         "LAST",
         nullptr},
        {"non-native destinations only on NAS",
         {mclass("GOLD", 1, backupCG(30)), mclass("NAS", 2, backupCG(900, 1))},
         false,
         "Linux86",
         "GOLD",
         nullptr},
        {"NAS session takes only non-native ones",
         {mclass("GOLD", 1, backupCG(900)), mclass("NAS", 2, backupCG(10, 1))},
         false,
         "ZIMNAS",
         "NAS",
         nullptr},
        {"no backup copy group anywhere", {mclass("GOLD", 1)}, false, "Linux86", nullptr, nullptr},
        {"capability 9: the default class with an archive group",
         {mclass("GOLD", 1, archiveCG(700)), mclass("SHORT", 2, archiveCG(10))},
         true,
         "Linux86",
         nullptr,
         "DEFAULT"},
        {"capability 9: otherwise the shortest retention, first met among equals",
         {mclass("GOLD", 1), mclass("A", 2, archiveCG(40)), mclass("B", 3, archiveCG(20)),
          mclass("C", 4, archiveCG(20)), mclass("NAS", 5, archiveCG(1, 1))},
         true,
         "Linux86",
         nullptr,
         "C"},
        {"no capability 9: longest retention, starting from the default",
         {mclass("GOLD", 1, archiveCG(500)), mclass("A", 2, archiveCG(100)),
          mclass("B", 3, archiveCG(500)), mclass("C", 4, archiveCG(300))},
         false,
         "Linux86",
         nullptr,
         "DEFAULT"},
        {"no capability 9 and no default group: longest, first met among equals",
         {mclass("GOLD", 1), mclass("A", 2, archiveCG(100)), mclass("B", 3, archiveCG(300)),
          mclass("C", 4, archiveCG(300))},
         false,
         "Linux86",
         nullptr,
         "C"},
    };
    for (const DirCase &c : cases) {
        SCOPED_TRACE(c.what);
        SetUp();
        session->sessSetString(7, c.platform);
        // Capability bits are counted from the high end of each byte: bit 9 lies in byte 9 / 8 = 1
        // at position 9 % 8 = 1, and 0x80 shifted right by 1 is 0x40.
        uint8_t map[16] = {};
        if (c.capability9)
            map[1] = 0x40; // bit 9
        // The map is set in both cases, with all bits off when the capability is absent, and
        // before the query that depends on it.
        session->sessCopyFuncMap(map);
        Bytes items = header("GOLD");
        for (const Bytes &cl : c.classes)
            items = cat({items, cl});
        reply(items);
        ASSERT_EQ(query(), 0);
        // The record is there even when no class could be chosen, so mcP is read without a null
        // check on the record.
        S_mclass *backupDir = over(PSQ_MC_DIR)->mcP;
        S_mclass *archiveDir = over(PSQ_MC_ARCH_DIR)->mcP;
        // Classes are compared by address. GOLD and DEFAULT are separate objects, so the name in
        // the table also fixes whether the class itself or its copy was chosen.
        if (c.backupDir == nullptr)
            EXPECT_EQ(backupDir, nullptr);
        else
            EXPECT_EQ(backupDir, mc(c.backupDir));
        if (c.archiveDir == nullptr)
            EXPECT_EQ(archiveDir, nullptr);
        else
            EXPECT_EQ(archiveDir, mc(c.archiveDir));
        TearDown();
        session = nullptr;
    }
}

// The classes named on INCLUDE statements: missing ones are reported with
// the place of the statement and bound to the default class.
class IncludeClassFixture : public PolicyFixture {
protected:
    // The message catalogue must be open before the query, because the test reads the texts of the
    // warnings it prints.
    void SetUp() override {
        PolicyFixture::SetUp();
        ASSERT_NO_FATAL_FAILURE(openBuildCatalogue(nullptr));
    }
    // Undoes the set-up in reverse order, closing the catalogue first and then the session.
    void TearDown() override {
        nlterm();
        destroyNlsGlobalObject();
        PolicyFixture::TearDown();
    }
    // Adds a statement and returns it for later checks; mode 1 includes and 2 excludes, and a null
    // cls names no class. It uses EXPECT because ASSERT cannot be used in a function that returns
    // a value.
    mxInclExcl *add(uint16_t mode, uint8_t function, const char *pattern, const char *cls,
                    uint16_t line) {
        mxInclExcl *e = vudtest::addStatement(opts.get(), mode, function, pattern, cls, line);
        EXPECT_NE(e, nullptr) << pattern;
        return e;
    }
};

TEST_F(IncludeClassFixture, MissingClassesAreReportedAndBoundToTheDefault) {
    // The source is taken over when a statement is added. It already stands at 1 when the query
    // runs, yet the warning for NOSUCH still names the options file.
    opts->inclExcl->currentSource = 0; // the options file
    mxInclExcl *fromFile = add(1, 1, "/data/*", "NOSUCH", 12);
    mxInclExcl *named = add(1, 1, "/gold/*", "SILVER", 13);
    mxInclExcl *plain = add(1, 1, "/plain/*", nullptr, 14);
    mxInclExcl *exclude = add(2, 1, "/tmp/*", nullptr, 15);
    // The class is missing here too, but statements with function 16 are bound to the default
    // class without a warning.
    mxInclExcl *nas = add(1, 16, "/nas/*", "NASCLASS", 16);
    mxInclExcl *size = add(1, 21, "/big/*", "SILVER", 17);
    opts->inclExcl->currentSource = 1; // the server's client option set
    mxInclExcl *fromServer = add(1, 1, "/srv/*", "GONE", 0);
    // A statement of the list for file-system type 7.
    mxInclExcl fs7{};
    fs7.mode = 1;
    fs7.function = 1;
    char fs7Class[] = "SILVER";
    fs7.mgmtClassName = fs7Class;
    // The list head now points to an entry on the stack, so it must be cleared again before this
    // function returns.
    opts->inclExcl->dfsFileInExList = &fs7;

    reply(cat({header("GOLD"), mclass("GOLD", 1), mclass("SILVER", 2)}));
    testing::internal::CaptureStdout();
    int rc = query();
    // Pushes buffered output through to the capture before it is read.
    fflush(stdout);
    std::string out = testing::internal::GetCapturedStdout();
    opts->inclExcl->dfsFileInExList = nullptr;
    // Checked only after the capture has ended and the stack entry is unlinked, so an early return
    // leaves neither of them behind.
    ASSERT_EQ(rc, 0);

    S_mclass *def = mc("DEFAULT");
    EXPECT_EQ(fromFile->mc, def);
    EXPECT_EQ(named->mc, mc("SILVER"));
    EXPECT_EQ(plain->mc, def);
    // An exclude statement needs no class and stays unbound, unlike an include without a class,
    // which gets the default.
    EXPECT_EQ(exclude->mc, nullptr);
    EXPECT_EQ(nas->mc, def);
    EXPECT_EQ(size->mc, mc("SILVER"));
    EXPECT_EQ(fromServer->mc, def);
    EXPECT_EQ(fs7.mc, mc("SILVER"));

    EXPECT_NE(out.find("QRM9989W"), std::string::npos) << out;
    // The statement's file is the system options file (source 0).
    EXPECT_NE(out.find("NOSUCH named on the INCLUDE statement in the file "), std::string::npos)
        << out;
    EXPECT_NE(out.find("vud.sys at line 12 does not exist"), std::string::npos) << out;
    // A statement from the server has a message of its own, separate from QRM9989W, which names a
    // file and a line.
    EXPECT_NE(out.find("QRM9990W"), std::string::npos) << out;
    EXPECT_NE(out.find("GONE"), std::string::npos) << out;
    // The silent binding of the function 16 statement: its class name must not occur anywhere in
    // the output.
    EXPECT_EQ(out.find("NASCLASS"), std::string::npos) << out;
}

TEST_F(PolicyFixture, AnotherNodesSetStandsApart) {
    reply(cat({header("GOLD"), mclass("GOLD", 1)}));
    ASSERT_EQ(query(), 0);
    PolicySet *own = policy->psqGetPolHdr(policy, psqOwnNode);

    option("BACKMC", "NOSUCH"); // not resolved for another node
    // Drops the verbs of the first query, so that index 1 below is the PSQry of the second, after
    // its BeginTxn.
    peer.sent.clear();
    reply(cat({header("IRON"), mclass("IRON", 3)}));
    ASSERT_EQ(query("othernode"), 0);
    // The node name is sent in upper case. The length 0x11 is 17: 8 bytes before the name and 9
    // letters.
    EXPECT_EQ(peer.sent[1], (Bytes{0x00, 0x11, 0xA0, 0xA5, 0, 0, 0, 9, 'O', 'T', 'H', 'E', 'R', 'N',
                                   'O', 'D', 'E'}));
    EXPECT_EQ(policy->psqGetPolHdr(policy, psqOwnNode), own);
    PolicySet *other = policy->psqGetPolHdr(policy, psqOtherNode);
    ASSERT_NE(other, nullptr);
    EXPECT_NE(other, own);
    EXPECT_NE(mc("IRON", psqOtherNode), nullptr);
    EXPECT_EQ(mc("IRON", psqOwnNode), nullptr);
    EXPECT_STREQ(mc("DEFAULT", psqOtherNode)->mcName, "DEFAULT");
    EXPECT_EQ(mc("DEFAULT", psqOtherNode)->mcNum, 1u);

    // Naming the own node discards the other node's set.
    reply(cat({header("GOLD"), mclass("GOLD", 1)}));
    EXPECT_EQ(query("NODE1"), 187); // BACKMC now resolves and is missing
    // Without a second set, asking for the other node's set gives the own one, so the same pointer
    // comes back from both calls.
    EXPECT_EQ(policy->psqGetPolHdr(policy, psqOtherNode), policy->psqGetPolHdr(policy, 0));
    EXPECT_EQ(policy->priv->otherSet, nullptr);
}

// Each query replaces the set of its slot; deleting the object frees both.
TEST_F(PolicyFixture, SetsLiveInTheirOwnPools) {
    // Counts the pools in use: handles start at 1, and a status of 0 or more marks a live one.
    auto live = [] {
        int n = 0;
        for (int h = 1; h < mpGetPoolEntryCount(); h++)
            if (mpStatus(h) >= 0)
                n++;
        return n;
    };
    int base = live();
    // Six sets are read in the three rounds, but each new one takes the place of the former set in
    // its slot, so two pools more than at the start remain.
    for (int i = 0; i < 3; i++) {
        reply(cat({header("GOLD"), mclass("GOLD", 1)}));
        ASSERT_EQ(query(), 0);
        reply(cat({header("IRON"), mclass("IRON", 1)}));
        ASSERT_EQ(query("OTHER"), 0);
    }
    EXPECT_EQ(live(), base + 2);
    // Takes three pools away, the two sets and the session's own, which leads from base + 2 to
    // base - 1.
    delete_SessionObject(session);
    session = nullptr;
    EXPECT_EQ(live(), base - 1); // the session's own pool went with it
}

TEST_F(PolicyFixture, ItemAreaHandedOverForAnotherNode) {
    Bytes first = cat({header("GOLD"), mclass("GOLD", 1)});
    // Hands over the items directly, without a session or an EndTxn. The last argument is the
    // append flag: 0 begins a new set and 1 adds to the one held.
    ASSERT_EQ(policy->psqSetObjectFromVerbPsDataBuf(policy, 21, first.data(),
                                                    static_cast<uint16_t>(first.size()), 0),
              0);
    // Appending adds to the set; no default class is needed.
    Bytes second = mclass("IRON", 2);
    ASSERT_EQ(policy->psqSetObjectFromVerbPsDataBuf(policy, 21, second.data(),
                                                    static_cast<uint16_t>(second.size()), 1),
              0);
    PolicySet *set = policy->psqGetPolHdr(policy, psqOtherNode);
    ASSERT_NE(set, nullptr);
    EXPECT_EQ(set->numMCs, 2);
    EXPECT_NE(mc("GOLD", psqOtherNode), nullptr);
    EXPECT_NE(mc("IRON", psqOtherNode), nullptr);
    EXPECT_STREQ(policy->psqGetMC_N(policy, 1234, psqOtherNode)->mcName, "<Unknown>");
    // Without append the set starts again.
    ASSERT_EQ(policy->psqSetObjectFromVerbPsDataBuf(policy, 21, second.data(),
                                                    static_cast<uint16_t>(second.size()), 0),
              0);
    // The set is fetched again because starting anew replaces it, and the earlier pointer must not
    // be used any more.
    set = policy->psqGetPolHdr(policy, psqOtherNode);
    EXPECT_EQ(set->numMCs, 1);
    // The second area has no header and thus names no default class. A query would end with 183
    // here, but this path accepts it and leaves defaultMC null.
    EXPECT_EQ(set->defaultMC, nullptr);
    EXPECT_EQ(mc("GOLD", psqOtherNode), nullptr);

    Bytes bad = item(2999, {});
    EXPECT_EQ(policy->psqSetObjectFromVerbPsDataBuf(policy, 21, bad.data(),
                                                    static_cast<uint16_t>(bad.size()), 0),
              136);
}

TEST_F(PolicyFixture, ListsAndOverridesFollowTheOptionObject) {
    opts->auditlogging = 4;
    // The update both returns the audit level of the option object and keeps it for
    // psqPolicyGetAuditLogging().
    EXPECT_EQ(policy->psqPolicyObjectUpdate(policy, opts.get()), 4);
    EXPECT_EQ(policy->psqPolicyGetAuditLogging(policy), 4);

    // Statements added after binding are seen at once.
    EXPECT_EQ(policy->psqGetInclExcl(policy, PSQ_IE_FILE), nullptr);
    vudtest::addStatement(opts.get(), 1, 1, "/a/*");
    // The last argument picks the list: 1 for excluded directories and 2 for excluded file
    // systems.
    ASSERT_EQ(mxAddExcludeEntry(opts.get(), "/tmp", 1), 0);
    ASSERT_EQ(mxAddExcludeEntry(opts.get(), "/mnt", 2), 0);
    vudtest::addStatement(opts.get(), 1, 21, "/big/*");
    EXPECT_EQ(policy->psqGetInclExcl(policy, PSQ_IE_FILE), opts->inclExcl->fileInExList);
    EXPECT_EQ(policy->psqGetDirExcl(policy, PSQ_IE_DIR), opts->inclExcl->dirExList);
    EXPECT_EQ(policy->psqGetDirExcl(policy, PSQ_IE_FS), opts->inclExcl->fsExList);
    EXPECT_EQ(policy->psqGetSizeIncl(policy), opts->inclExcl->sizeInExList);
    EXPECT_NE(policy->psqGetSizeIncl(policy), nullptr);
    // Kinds that are no lists of that sort.
    EXPECT_EQ(policy->psqGetInclExcl(policy, PSQ_IE_DIR), nullptr);
    EXPECT_EQ(policy->psqGetDirExcl(policy, PSQ_IE_FILE), nullptr);
    // Kinds without a record give null, and setting such a kind, as with 3 below, has no effect.
    EXPECT_EQ(policy->psqGetOverRideMC(policy, 5), nullptr);
    EXPECT_EQ(policy->psqGetOverRideMC(policy, 11), nullptr);

    overRideMC mine{};
    // The policy keeps the pointer itself and makes no copy, so the record must live as long as it
    // is in use.
    policy->psqSetOverRideMC(policy, PSQ_MC_DIR, &mine);
    EXPECT_EQ(over(PSQ_MC_DIR), &mine);
    policy->psqSetOverRideMC(policy, 3, &mine); // ignored
    EXPECT_EQ(over(3), nullptr);
    // What is registered is the address of the list head, not the head's value. The first lookup
    // reads null through it, and after cell is changed the next one sees the entry without another
    // call.
    mxInclExcl *cell = nullptr;
    policy->psqSetInclExcl(policy, PSQ_IE_FILE_FS7, &cell);
    EXPECT_EQ(policy->psqGetInclExcl(policy, PSQ_IE_FILE_FS7), nullptr);
    mxInclExcl entry{};
    cell = &entry;
    EXPECT_EQ(policy->psqGetInclExcl(policy, PSQ_IE_FILE_FS7), &entry);
}

TEST_F(PolicyFixture, DedupLanFreeTestFlagMarksEveryCopyGroup) {
    // Both copy groups below say 0 in item 4160, yet both flags come out as 1, so the global flag
    // overrides what the server sends.
    TEST_DEDUP_LANFREE.set = 1;
    reply(cat({header("GOLD"),
               mclass("GOLD", 1, cat({item(4000, u8(4160, 0)), item(4001, u8(4160, 0))}))}));
    ASSERT_EQ(query(), 0);
    EXPECT_EQ(mc("GOLD")->baCG->babDeduplicate, 1u);
    EXPECT_EQ(mc("GOLD")->arCG->arbDeduplicate, 1u);
}

TEST_F(PolicyFixture, DumpOfTheSetInTheTrace) {
    // The name must be a writable array, because mkdtemp replaces the six X characters in place.
    char tmpl[] = "/tmp/policy_trace_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    std::string dir = tmpl, file = dir + "/trace.out";
    ASSERT_EQ(new_TraceObject(ctCLSpaceMGT, 0, nullptr), 0);
    ASSERT_EQ(trBegin(file.c_str(), 0), 0);
    // A leading minus switches a trace class off. Prefix and time stamp are dropped so that the
    // lines hold nothing that changes from run to run.
    trEnable("-PREFIX -TIMESTAMP POLICY", 1);
    reply(cat({header("GOLD"), mclass("GOLD", 1,
                                      cat({text(3030, "the gold one"), u8(3040, 1),
                                           item(4000, cat({u8(4090, 3), u8(4160, 1)})),
                                           item(4001, u8(4100, 1))}))}));
    ASSERT_EQ(query(), 0);
    // The trace is switched off and its object deleted before the file is read, so that the output
    // is complete by then.
    trEnable("-POLICY", 1);
    trReset(1);
    delete_TraceObject();
    std::ifstream in(file);
    std::stringstream ss;
    ss << in.rdbuf();
    std::string t = ss.str();
    // Several values are numbers turned into words: 3040 with 1 is Auto, 4090 with 3 is Shared
    // Dynamic and 4100 with 1 is Modified. Item 3070 was not sent, so the migration destination
    // prints as <NULL>. GOLD becomes the directory class because it is the one class with a backup
    // group.
    const char *expected[] = {
        "psqSendQuery: Active policy set for node: 'NODE1'",
        "DumpPS ---------  Active Policy Set Dump  ----------",
        "        Domain Name: STANDARD_DOM\n",
        "    Default MC Name: GOLD\n",
        "    Has a backup CG: True\n",
        "################## MANAGEMENT CLASS ################",
        "                            Name: GOLD\n",
        "                     Description: 'the gold one'\n",
        "      Space Management Technique: Auto\n",
        "Backup Required Before Migration: No\n",
        "  Destination for Migrated Files: <NULL>\n",
        "    ---- BACKUP Copy Group ----",
        "          Copy Serial: Shared Dynamic\n",
        "     Deduplicate Data: YES\n",
        "    ---- ARCHIVE Copy Group ----",
        "          Copy Mode: Modified\n",
        "psqSendQuery: Using 'GOLD' as the directory MC",
    };
    // Each text is searched for in the whole trace, so the order of the lines is not checked.
    for (const char *e : expected)
        EXPECT_NE(t.find(e), std::string::npos) << e << "\n" << t;
    std::string cmd = "rm -rf '" + dir + "'";
    ASSERT_EQ(system(cmd.c_str()), 0);
}

} // namespace
