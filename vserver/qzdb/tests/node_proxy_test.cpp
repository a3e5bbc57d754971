// The node, proxy and policy database: keys, the default policy, the walk
// order, definitions, node removal with its rules, queries, the policy
// list and the dump against a golden file.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "foundation/dates.h"
#include "testing/build_paths.h"
#include "vserver/qzdb/node_proxy_db.h"
#include "vserver/qzdb/tests/qzdb_test_support.h"

using namespace qztest;

namespace {

// Drives the node, proxy and policy database through its public calls and compares the results
// with keys, record fields and query results written out by hand. The key tests need no database;
// the rest use a fixture that opens a new one for each test. Records are reached by their text
// key, so most checks build a key such as ::POLICYDOM::D0 and read fields straight from the stored
// bytes. The fixture's query helper runs a whole query, from begin through each result to the end,
// and turns it into strings that can be compared in one line.
struct Comp {
    uint16_t len, off;
};

TEST(NodeProxyKeys, BuildersTable) {
    // Each component is given as length and offset into the key. For the copy group, the prefix
    // ::POLICYCG:: takes 12 characters, so A is at 12, BB at 12 + 1 + 2 = 15, CCC at 15 + 2 + 2 =
    // 19 and DDDD at 19 + 3 + 2 = 24.
    struct {
        std::string key;
        std::vector<Comp> comps;
        std::function<char *(char *, keyCompInfo *)> build;
    } cases[] = {
        {"::POLICYDOM::STANDARD", {{8, 13}}, [](char *k, keyCompInfo *i) { return buildDomainKey("STANDARD", k, i); }},
        {"::POLICYSET::D::PS", {{1, 13}, {2, 16}}, [](char *k, keyCompInfo *i) { return buildPSKey("D", "PS", k, i); }},
        {"::POLICYMC::D::PS::MC", {{1, 12}, {2, 15}, {2, 19}},
         [](char *k, keyCompInfo *i) { return buildMCKey("D", "PS", "MC", k, i); }},
        {"::POLICYCG::A::BB::CCC::DDDD", {{1, 12}, {2, 15}, {3, 19}, {4, 24}},
         [](char *k, keyCompInfo *i) { return buildCGKey("A", "BB", "CCC", "DDDD", k, i); }},
        {"::USERNODE::NODE1", {{5, 12}}, [](char *k, keyCompInfo *i) { return buildUserKey("NODE1", k, i); }},
        {"::PROXYRULE::T::AGENT", {{1, 13}, {5, 16}},
         [](char *k, keyCompInfo *i) { return buildProxyRuleKey("T", "AGENT", k, i); }},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.key);
        char key[QZ_KEY_SIZE + 1];
        keyCompInfo info;
        // Filled with a value that no builder would leave, so the zeros expected for unused
        // components must have been written by the builder.
        memset(&info, 0xEE, sizeof info);
        ASSERT_EQ(key, c.build(key, &info));
        EXPECT_EQ(c.key, key);
        for (size_t i = 0; i < 4; i++) {
            Comp want = i < c.comps.size() ? c.comps[i] : Comp{0, 0};
            EXPECT_EQ(want.len, info.len[i]) << i;
            EXPECT_EQ(want.off, info.off[i]) << i;
        }
        // The component information is optional; without it the builder must still give the same
        // key.
        EXPECT_EQ(c.key, c.build(key, nullptr));
    }
}

TEST(NodeProxyKeys, ParsersWithAndWithoutComponentInfo) {
    char key[QZ_KEY_SIZE + 1];
    keyCompInfo info;
    // A name holding "::" parses right only with the component information.
    buildCGKey("D", "P::X", "M", "G", key, &info);
    char d[31], p[31], m[31], g[31];
    // Cut at each "::", the part after the prefix would give five names, D, P, X, M and G. The
    // stored lengths keep P::X in one piece.
    ASSERT_EQ(0, parseCGKey(key, d, p, m, g, &info));
    EXPECT_STREQ("P::X", p);
    EXPECT_STREQ("G", g);
    buildProxyRuleKey("TARGET", "AGENT", key, nullptr);
    char t[64], a[64];
    ASSERT_EQ(0, parseProxyRuleKey(key, t, a, nullptr));
    EXPECT_STREQ("TARGET", t);
    EXPECT_STREQ("AGENT", a);
    buildUserKey("N1", key, nullptr);
    ASSERT_EQ(0, parseUserKey(key, t, nullptr));
    EXPECT_STREQ("N1", t);
    EXPECT_EQ(-1, parseUserKey("", t, nullptr));
    EXPECT_EQ(-1, parsePSKey(key, nullptr, p, nullptr));

    // A builder that gets an empty or null name returns null, and it must do so before it writes
    // to the buffer.
    strcpy(key, "untouched");
    EXPECT_EQ(nullptr, buildCGKey("A", "", "C", "D", key, nullptr));
    EXPECT_EQ(nullptr, buildPSKey(nullptr, "P", key, nullptr));
    EXPECT_EQ(nullptr, buildUserKey("N", nullptr, nullptr));
    EXPECT_STREQ("untouched", key);
}

class NodeProxy : public QzFixture {
protected:
    void SetUp() override {
        QzFixture::SetUp();
        ASSERT_EQ(0, db.qzDbNodeProxyDbInit(dir.c_str(), 7, 30));
        ASSERT_EQ(0, db.qzDbNodeProxyDbOpen(1, 60, 0));
    }
    void TearDown() override {
        // Forced, so the database is closed however many opens a test left outstanding, including
        // a test that stopped halfway.
        db.qzDbNodeProxyDbClose(1, 0);
        QzFixture::TearDown();
    }

    std::vector<std::string> keys() {
        std::vector<std::string> out;
        // The callback is passed as a plain function, so the lambda cannot capture; the vector
        // travels through the last argument as a void pointer. Returning 0 lets the walk go on.
        db.dbQuery([](const char *k, const unsigned char *, void *v) {
            static_cast<std::vector<std::string> *>(v)->push_back(k);
            return 0;
        }, nullptr, &out);
        return out;
    }

    // Every result of a query, as text.
    std::vector<std::string> query(int type, const void *crit) {
        std::vector<std::string> out;
        qzQueryHandle *h = db.qzDbNodeProxyDbQueryBegin(type, crit);
        if (!h)
            return {"(no handle)"};
        void *r = nullptr;
        int rc;
        while ((rc = db.qzDbNodeProxyDbGetNextQueryResult(h, &r)) == 0) {
            // The type decides what the void pointer really is: 1 to 3 are policy results, 4 is a
            // proxy rule, and the rest are read as nodes. Casting by the wrong type would read the
            // wrong structure.
            if (type <= 3) {
                auto *p = static_cast<qzDbPolicyQueryResults *>(r);
                std::string s = p->domain;
                // Names below the level that was asked for are null and left out, so a set reads
                // A/P2 and a class B/P1/M3.
                for (char *n : {p->policySet, p->mgmtClass, p->copyGroup})
                    if (n)
                        s += std::string("/") + n;
                out.push_back(s);
            } else if (type == 4) {
                auto *p = static_cast<qzDbProxyQueryResults *>(r);
                out.push_back(std::string(p->target) + ">" + p->agent);
            } else {
                out.push_back(static_cast<qzDbNodeQueryResults *>(r)->node);
            }
            qzDbNodeProxyDatabase::qzDbNodeProxyDbFreeQueryResult(type, r);
        }
        // The regular end of the results is 947. Any other code means that the query broke off,
        // and the list would be incomplete.
        EXPECT_EQ(947, rc);
        qzDbNodeProxyDatabase::qzDbNodeProxyDbQueryEnd(h);
        return out;
    }

    std::vector<std::string> rules() {
        // Criteria left all zero are empty names, which match every rule.
        qzProxyCriteria c = {};
        return query(qzQueryProxyRule, &c);
    }

    qzDbNodeProxyDatabase db;
};

TEST_F(NodeProxy, NewFileHoldsTheDefaultPolicyInWalkOrder) {
    EXPECT_EQ(1, db.lastMcNumber());
    EXPECT_EQ(1, db.lastCgNumber());
    ASSERT_EQ(0, db.qzDbNodeProxyDbAddUser("NODE1", 1, "Linux", "10.0.0.1", "1501", "STANDARD", 0));
    ASSERT_EQ(0, db.qzDbNodeProxyDbAddProxyRule("NODE1", "AGENT1"));
    // The order is that of the key text, not of the policy levels: the digit 0 sorts before the
    // letters, and CG comes before DOM, MC and SET.
    EXPECT_EQ((std::vector<std::string>{"::0::GLOBALINFO", "::POLICYCG::STANDARD::STANDARD::STANDARD::STANDARD",
                                        "::POLICYDOM::STANDARD", "::POLICYMC::STANDARD::STANDARD::STANDARD",
                                        "::POLICYSET::STANDARD::STANDARD", "::PROXYRULE::NODE1::AGENT1",
                                        "::USERNODE::NODE1"}),
              keys());
    unsigned char *g = db.dbQueryEntry("::0::GLOBALINFO");
    ASSERT_NE(nullptr, g);
    // The last class number and the last group number are kept in the file itself, at 40 and 42,
    // which is how they survive the reopening at the end of this test.
    EXPECT_EQ(1, qzGet16(g + 40));
    EXPECT_EQ(1, qzGet16(g + 42));
    unsigned char *cg = db.dbQueryEntry("::POLICYCG::STANDARD::STANDARD::STANDARD::STANDARD");
    ASSERT_NE(nullptr, cg);
    EXPECT_EQ(QZ_DB_MAGIC, qzGet32(cg));
    EXPECT_EQ(1u, qzCgNumber(cg));
    EXPECT_EQ((std::vector<uint16_t>{2, 1, 30, 60}),
              (std::vector<uint16_t>{qzCgVerExists(cg), qzCgVerDeleted(cg), qzCgRetainExtra(cg), qzCgRetainOnly(cg)}));

    LinkedList_t *list = db.qzDbNodeProxyDbLoadPolicyList();
    ASSERT_NE(nullptr, list);
    // Has to stop the test when it fails: the array below has room for four types, and the loop
    // fills one for each list node.
    ASSERT_EQ(4u, list->numItems);
    uint32_t types[4], i = 0;
    for (llNode_t *n = list->head; n; n = n->next)
        types[i++] = static_cast<qzDbPolicyQueryResults *>(n->data)->entryType;
    EXPECT_EQ((std::vector<uint32_t>{5, 6, 7, 8}), std::vector<uint32_t>(types, types + 4));
    qzDbNodeProxyDatabase::FreePolicyList(list);

    // The numbers survive a close and an open.
    db.qzDbNodeProxyDbClose(0, 0);
    ASSERT_EQ(0, db.qzDbNodeProxyDbOpen(1, 60, 0));
    uint16_t num = 0;
    ASSERT_EQ(0, db.qzDbNodeProxyDbAddMC("STANDARD", "STANDARD", "SECOND", 0, "", polOpDefine, 1, &num));
    // The default class has number 1, so the first class added after the reopening gets 2.
    // Starting over at 1 would give two classes the same number.
    EXPECT_EQ(2, num);
}

TEST_F(NodeProxy, DefinitionDecisions) {
    // Taken together: an existing entry gives 108 when the call only defines or when allowUpdate
    // is 0, and a missing one gives 104 when the call only updates, whatever allowUpdate says. The
    // remaining cases write the entry.
    struct {
        const char *what;
        polOperationType_t op;
        int allowUpdate;
        bool exists;
        int rc;
    } cases[] = {
        {"define an existing one", polOpDefine, 1, true, 108},
        {"allowUpdate 0 never changes", polOpDefineOrUpdate, 0, true, 108},
        {"allowUpdate 0, update of a missing one", polOpUpdate, 0, false, 104},
        {"update a missing one", polOpUpdate, 1, false, 104},
        {"update an existing one", polOpUpdate, 1, true, 0},
        {"define or update a missing one", polOpDefineOrUpdate, 1, false, 0},
        {"define a missing one", polOpDefine, 0, false, 0},
    };
    int n = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // A name of its own for each case, D0, D1 and so on, so an entry made by one case does not
        // exist for the next.
        std::string dom = "D" + std::to_string(n++);
        if (c.exists) {
            ASSERT_EQ(0, db.qzDbNodeProxyDbAddDomain(dom.c_str(), 5, "old", polOpDefine, 1));
        }
        // Retention 9 against the 5 stored before shows whether the call wrote anything; a refused
        // call must leave 5, or no record where there was none.
        EXPECT_EQ(c.rc, db.qzDbNodeProxyDbAddDomain(dom.c_str(), 9, "new", c.op, c.allowUpdate));
        unsigned char *r = db.dbQueryEntry(("::POLICYDOM::" + dom).c_str());
        if (c.rc == 0) {
            ASSERT_NE(nullptr, r);
            EXPECT_EQ(9, qzDomRetention(r));
        } else if (c.exists) {
            ASSERT_NE(nullptr, r);
            EXPECT_EQ(5, qzDomRetention(r)) << "unchanged";
        } else {
            EXPECT_EQ(nullptr, r);
        }
    }
}

TEST_F(NodeProxy, UpdatesKeepNumbersAndDescriptionsAsTheRulesSay) {
    uint16_t mc = 0, cg = 0, again = 0;
    // No domain DOM or set PS has been defined: a class can be added without the levels above it.
    // The default policy took number 1 of both classes and groups, so each gets 2 here.
    ASSERT_EQ(0, db.qzDbNodeProxyDbAddMC("DOM", "PS", "MC", 0, "class", polOpDefine, 1, &mc));
    ASSERT_EQ(0, db.qzDbNodeProxyDbAddCG("DOM", "PS", "MC", "CG", 3, 2, 10, 20, "group", polOpDefine, 1, &cg));
    EXPECT_EQ(2, mc);
    EXPECT_EQ(2, cg);
    // The number must come back as the one the class already has, through the same argument that
    // returns a new one.
    ASSERT_EQ(0, db.qzDbNodeProxyDbAddMC("DOM", "PS", "MC", 1, nullptr, polOpUpdate, 1, &again));
    EXPECT_EQ(2, again);
    EXPECT_EQ(2, db.lastMcNumber()) << "an update takes no number";
    unsigned char *r = db.dbQueryEntry("::POLICYMC::DOM::PS::MC");
    EXPECT_STREQ("", qzPolicyDesc(r)) << "a class updated without a description has none";
    EXPECT_EQ(1, qzMcDefault(r));
    // A null description is treated differently from the class above: the update clears that of a
    // class but keeps that of a group.
    ASSERT_EQ(0, db.qzDbNodeProxyDbAddCG("DOM", "PS", "MC", "CG", 5, 4, 3, 2, nullptr, polOpUpdate, 1, &again));
    r = db.dbQueryEntry("::POLICYCG::DOM::PS::MC::CG");
    EXPECT_STREQ("group", qzPolicyDesc(r)) << "a group keeps its description";
    EXPECT_EQ(5, qzCgVerExists(r));
    EXPECT_EQ(2u, qzCgNumber(r));
}

TEST_F(NodeProxy, DefaultPolicyCannotBeDeletedInAnyCase) {
    // The -1 marks a refusal, unlike the 104 for an entry that is not there. STANDARD is compared
    // without regard to case here, although names are otherwise exact.
    EXPECT_EQ(-1, db.qzDbNodeProxyDbDeleteDomain("standard"));
    EXPECT_EQ(-1, db.qzDbNodeProxyDbDeletePS("Standard", "STANDARD"));
    EXPECT_EQ(-1, db.qzDbNodeProxyDbDeleteMC("STANDARD", "standard", "Standard"));
    EXPECT_EQ(-1, db.qzDbNodeProxyDbDeleteCG("sTANDARD", "STANDARD", "STANDARD", "standard"));
    // Only the full default path is protected. A set OTHER in the domain STANDARD can be deleted,
    // and here gives 104 simply because it does not exist yet.
    EXPECT_EQ(104, db.qzDbNodeProxyDbDeletePS("STANDARD", "OTHER")) << "another name proceeds";
    ASSERT_EQ(0, db.qzDbNodeProxyDbAddPS("STANDARD", "OTHER", 0, "", polOpDefine, 1));
    EXPECT_EQ(0, db.qzDbNodeProxyDbDeletePS("STANDARD", "OTHER"));
    ASSERT_EQ(0, db.qzDbNodeProxyDbAddDomain("DOM", 1, "", polOpDefine, 1));
    ASSERT_EQ(0, db.qzDbNodeProxyDbAddPS("DOM", "PS", 0, "", polOpDefine, 1));
    EXPECT_EQ(0, db.qzDbNodeProxyDbDeleteDomain("DOM"));
    // Deleting does not go down the levels, so whoever removes a domain must also remove the sets,
    // classes and groups in it.
    EXPECT_NE(nullptr, db.dbQueryEntry("::POLICYSET::DOM::PS")) << "what lies below a domain stays";
    EXPECT_EQ(-1, db.qzDbNodeProxyDbDeleteDomain(""));
}

TEST_F(NodeProxy, RulesOfANodeAndItsRemoval) {
    for (const char *n : {"A", "B", "C"})
        ASSERT_EQ(0, db.qzDbNodeProxyDbAddUser(n, 0, "", "", "", "", 0));
    // Pairs A with every other node in both directions: two others make four rules, and A is not
    // paired with itself.
    ASSERT_EQ(0, db.qzDbNodeProxyDbAddProxyRulesForUser("A", proxyRulesAsTargetAndAgent));
    EXPECT_EQ((std::vector<std::string>{"A>B", "A>C", "B>A", "C>A"}), rules());
    // The fields are target and agent, and an empty one matches anything: {"", "A"} finds each
    // rule whose agent is A.
    qzProxyCriteria one = {"A", "C"}, byAgent = {"", "A"}, none = {"C", "B"};
    EXPECT_EQ((std::vector<std::string>{"A>C"}), query(qzQueryProxyRule, &one));
    EXPECT_EQ((std::vector<std::string>{"B>A", "C>A"}), query(qzQueryProxyRule, &byAgent));
    EXPECT_EQ((std::vector<std::string>{}), query(qzQueryProxyRule, &none));
    qzNodeCriteria b = {"B"}, lower = {"b"};
    EXPECT_EQ((std::vector<std::string>{"B"}), query(qzQueryUserNode, &b));
    EXPECT_EQ((std::vector<std::string>{}), query(qzQueryUserNode, &lower)) << "names are exact";

    ASSERT_EQ(0, db.qzDbNodeProxyDbAddProxyRule("B", "C"));
    // Neither name is registered in this spelling, and the rule is still accepted.
    ASSERT_EQ(0, db.qzDbNodeProxyDbAddProxyRule("c", "a")); // another case
    EXPECT_EQ(104, db.qzDbNodeProxyDbDeleteUser("a")) << "the node's own key keeps its case";
    EXPECT_EQ(0, db.qzDbNodeProxyDbDeleteUser("A"));
    // Six rules stood before: the four of A, B>C and c>a. The node key is matched exactly but its
    // rules without regard to case, so c>a goes with A and only B>C is left.
    EXPECT_EQ((std::vector<std::string>{"B>C"}), rules()) << "every rule with A in any case went";
    EXPECT_EQ(104, db.qzDbNodeProxyDbDeleteUser("A"));
    EXPECT_EQ(104, db.qzDbNodeProxyDbDeleteProxyRule("X", "Y"));
}

TEST_F(NodeProxy, ReRegisteringKeepsWhatIsNotGiven) {
    ASSERT_EQ(0, db.qzDbNodeProxyDbAddUser("N", 1, "Linux", "10.1.1.1", "1500", "DOM", 0));
    unsigned char before[QZ_RECORD_SIZE];
    // Copied out, because the second AddUser writes the same entry and the comparison needs the
    // bytes from before it.
    memcpy(before, db.dbQueryEntry("::USERNODE::N"), QZ_RECORD_SIZE);
    ASSERT_EQ(0, db.qzDbNodeProxyDbAddUser("N", 0, "", nullptr, "", nullptr, 1));
    unsigned char *after = db.dbQueryEntry("::USERNODE::N");
    EXPECT_EQ(1u, qzGet32(after + 40));
    // The compared part starts four bytes into the node data, after the word at 40 that is checked
    // on its own, hence the length less 4.
    EXPECT_EQ(0, memcmp(before + 44, after + 44, QZ_NODE_DATA_LEN - 4));
    EXPECT_EQ((std::vector<unsigned char>{1, 3, 3, 1, 1, 2, 1}), std::vector<unsigned char>(after + 45, after + 52));
}

TEST_F(NodeProxy, QueriesSelectByTheirCriteria) {
    // Set B goes in before A so that the expected A/P2, B/P1 can come only from the key order, not
    // from the order of adding.
    ASSERT_EQ(0, db.qzDbNodeProxyDbAddPS("B", "P1", 0, "", polOpDefine, 1));
    ASSERT_EQ(0, db.qzDbNodeProxyDbAddPS("A", "P2", 0, "", polOpDefine, 1));
    uint16_t n2 = 0, n3 = 0;
    ASSERT_EQ(0, db.qzDbNodeProxyDbAddMC("A", "P2", "M2", 0, "", polOpDefine, 1, &n2));
    // The default class has 1 and M2 gets 2, so n3 is 3 and belongs to B/P1/M3 alone.
    ASSERT_EQ(0, db.qzDbNodeProxyDbAddMC("B", "P1", "M3", 0, "", polOpDefine, 1, &n3));
    struct {
        const char *what;
        int type;
        qzPolicyCriteria crit;
        std::vector<std::string> want;
    } cases[] = {
        {"all sets in key order", 1, {}, {"A/P2", "B/P1", "STANDARD/STANDARD"}},
        {"sets of a domain", 1, {"B", "", "", "", 0, 0}, {"B/P1"}},
        {"names are exact", 1, {"b", "", "", "", 0, 0}, {}},
        {"a class by number only", 2, {"", "", "", "", n3, 0}, {"B/P1/M3"}},
        {"a number and a name that disagree", 2, {"A", "", "", "", n3, 0}, {}},
        {"a group by number", 3, {"", "", "", "", 0, 1}, {"STANDARD/STANDARD/STANDARD/STANDARD"}},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        // All criteria given must hold together, and an empty name or a number 0 matches anything.
        // Number 3 with domain A finds nothing, because class 3 lies in domain B.
        EXPECT_EQ(c.want, query(c.type, &c.crit));
    }
    qzNodeCriteria none = {};
    EXPECT_EQ(std::vector<std::string>{}, query(qzQueryUserNode, &none));
    // No query is known under type 6, and the begin call says so with a null handle instead of an
    // empty result.
    EXPECT_EQ(nullptr, db.qzDbNodeProxyDbQueryBegin(6, &none));

    // A query ended early frees what is left.
    qzPolicyCriteria all = {};
    // Three classes exist here, the default one, M2 and M3. One is taken and freed by the caller,
    // so two are still queued when QueryEnd is called.
    qzQueryHandle *h = db.qzDbNodeProxyDbQueryBegin(qzQueryMgmtClass, &all);
    ASSERT_NE(nullptr, h);
    void *r = nullptr;
    ASSERT_EQ(0, db.qzDbNodeProxyDbGetNextQueryResult(h, &r));
    qzDbNodeProxyDatabase::qzDbNodeProxyDbFreeQueryResult(qzQueryMgmtClass, r);
    qzDbNodeProxyDatabase::qzDbNodeProxyDbQueryEnd(h);
}

TEST_F(NodeProxy, ResultQueueGrowsPastItsLimit) {
    // Every result is queued before the first is taken, by the same thread.
    qzQueryHandle h = {};
    h.queue = newfifoObject();
    ASSERT_NE(nullptr, h.queue);
    const int count = 150000;
    // A queue that waited for a reader when full would hang here, since the only reader is this
    // thread, after the loop.
    for (int i = 0; i < count; i++)
        ASSERT_EQ(0, qzQueueResult(&h, qzQueryUserNode, 0, nullptr)) << i;
    // The closing 947 goes through the same queue as the results. It makes the take loop stop, and
    // it is not counted.
    ASSERT_EQ(0, qzQueueResult(&h, qzQueryUserNode, 947, nullptr));
    int taken = 0;
    void *r;
    while (qzTakeQueryResult(&h, &r) == 0)
        taken++;
    EXPECT_EQ(count, taken);
    deletefifoObject(h.queue);
}

TEST_F(NodeProxy, DumpMatchesTheGoldenFile) {
    ASSERT_EQ(0, db.qzDbNodeProxyDbAddUser("NODE1", 0, "Linux", "", "1501", "", 1));
    const std::string out = dir + "/np.dump";
    db.qzDbNodeProxyDbDumpDatabase(out.c_str());
    std::string text = readText(out);
    char date[2 * DATE_TEXT_SIZE + 2];
    // These dates change from run to run, so they are replaced before the comparison. The inner
    // loop ends because <DATE> does not contain the date it replaces; when both dates read the
    // same, the second pass finds nothing left to do.
    for (nfDate *d : {&db.ctrl().lastReclaimDate, &db.ctrl().lastAccessDate}) {
        dateNfDateToString(d, date);
        size_t at;
        while ((at = text.find(date)) != std::string::npos)
            text.replace(at, strlen(date), "<DATE>");
    }
    EXPECT_EQ(readText(vudtest::sourcePath("/vserver/qzdb/tests/golden/nodeproxy.dump")), text);
}

} // namespace
