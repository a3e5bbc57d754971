// The snapshot-manager session over a real in-process connection whose
// server end runs the session manager on a thread of its own, against a
// real store: the sign-on challenge worked out with openssl's single DES,
// the transaction verbs with their policy pass and abort, the queries, the
// retrieve refusal and the policy-set answer read by the client's own
// policy-set reader.
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sys/stat.h>
#include <thread>

#include "options/policy.h"
#include "transforms/builtin_keys.h"
#include "verbs/verb_fields.h"
#include "vserver/core/tests/inprocess_fixture.h"
#include "vserver/qz/qz_password.h"
#include "vserver/qz/qz_session_internal.h"
#include "vserver/qz/qz_session_manager.h"
#include "vserver/qz/tests/verb_bytes.h"
#include "vserver/qzdb/gtex.h"
#include "vserver/qzdb/qzdb_store.h"

namespace {

using Bytes = std::vector<uint8_t>;

std::string hexOf(const uint8_t *p, size_t n) {
    static const char d[] = "0123456789ABCDEF";
    std::string s;
    for (size_t i = 0; i < n; i++) {
        s += d[p[i] >> 4];
        s += d[p[i] & 15];
    }
    return s;
}

// Single DES in CBC mode under key from the start vector iv, by openssl.
Bytes openssl(const std::string &dir, const uint8_t *key, const uint8_t *iv, const Bytes &in,
              bool encrypt) {
    std::string from = dir + "/des.in", to = dir + "/des.out";
    std::ofstream(from, std::ios::binary).write(reinterpret_cast<const char *>(in.data()),
                                                (std::streamsize)in.size());
    std::string cmd = "openssl enc -des-cbc -nopad -provider legacy -provider default " +
                      std::string(encrypt ? "-e" : "-d") + " -K " + hexOf(key, 8) + " -iv " +
                      hexOf(iv, 8) + " -in " + from + " -out " + to + " 2>/dev/null";
    if (system(cmd.c_str()) != 0)
        return {};
    std::ifstream f(to, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(f), {});
}

uint32_t codeOf(const Bytes &v) {
    if (v.size() < 4)
        return 0;
    return v[2] == 8 ? GetFour(v.data() + 4) : v[2];
}

class QzSession : public HeldConnection {
protected:
    void SetUp() override {
        HeldConnection::SetUp();
        if (system("openssl enc -des-cbc -provider legacy -provider default -help >/dev/null 2>&1") !=
            0)
            GTEST_SKIP() << "needs openssl with single DES (legacy provider)";
        char tmpl[] = "/tmp/vud-qzsess-XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(tmpl));
        dir = tmpl;
        gtex::setDirectory((dir + "/locks").c_str());
        store = new VSQZ(dir.c_str());
        ASSERT_EQ(0, store->getInitResult());
        ASSERT_NE(nullptr, GvsAnchorP);
        savedSlot = GvsAnchorP->get(1);
        GvsAnchorP->store(1, store);
        qzSetPassword("qzSecret");
        startManager();
    }
    void TearDown() override {
        if (manager.joinable()) {
            send(header(0x14));
            manager.join();
        }
        delete mgr;
        if (GvsAnchorP != nullptr)
            GvsAnchorP->store(1, savedSlot);
        delete store;
        qzSetPassword(nullptr);
        gtex::setDirectory(nullptr);
        if (!dir.empty())
            std::filesystem::remove_all(dir);
        HeldConnection::TearDown();
    }
    void startManager() {
        delete mgr;
        mgr = new ZolQZVirtualServerSessionManager();
        manager = std::thread([this] { result = mgr->smExecuteSession(s); });
    }
    int finish() {
        send(header(0x14));
        manager.join();
        return result;
    }

    // The password key as the client derives it: the upper-cased text
    // enciphered under the derivation key, its last block.
    Bytes passwordKey(const std::string &password) {
        std::string up;
        for (char ch : password)
            up += (char)toupper((unsigned char)ch);
        Bytes text(up.begin(), up.end());
        text.resize((text.size() + 7) / 8 * 8, 0);
        Bytes out = openssl(dir, builtin_keys::kDesDerivationKey, builtin_keys::kDesOneShotIv,
                            text, true);
        return out.size() >= 8 ? Bytes(out.end() - 8, out.end()) : Bytes{};
    }
    static Bytes authMessage(const Bytes &v, uint32_t var) {
        uint16_t off = GetTwo(v.data() + 4), len = GetTwo(v.data() + 6);
        return Bytes(v.begin() + var + off, v.begin() + var + off + len);
    }
    // Identify, SignOn and the challenge with the given password: the
    // AuthResult's verdict (1 passed, 2 failed), 0 when the exchange broke.
    int signOn(const std::string &password, const char *node = "NODE1") {
        send(header(0x1D));
        Bytes identify = clientReceives();
        EXPECT_EQ(0x1Eu, codeOf(identify));
        send(VerbBytes(0x1A, 42).field(5, "Linux").u8(9, 1).u8(10, 1).field(11, node).bytes());
        Bytes resp = clientReceives();
        if (codeOf(resp) != 0x1C)
            return 0;
        return challenge(password, false);
    }
    // The challenge (in SignOnAuthEx verbs when ex): the verdict of the
    // AuthResult(Ex), 0 when the exchange broke.  The session key stays in
    // sessionKey.
    int challenge(const std::string &password, bool ex) {
        Bytes key = passwordKey(password);
        uint8_t *a = sessionKey, b[8] = {9, 8, 7, 6, 5, 4, 3, 2};
        Bytes ab(a, a + 8);
        ab.insert(ab.end(), b, b + 8);
        Bytes first = openssl(dir, key.data(), builtin_keys::kDesOneShotIv, ab, true);
        auto authVerb = [&](const Bytes &msg) {
            std::string m(msg.begin(), msg.end());
            return ex ? VerbBytes(0x3A, 32).field(4, m).bytes() : VerbBytes(0x16, 8).field(4, m).bytes();
        };
        auto verdictOf = [&](const Bytes &v) -> int {
            if (!ex && codeOf(v) == 0x11 && v.size() >= 12)
                return v[11];
            if (ex && codeOf(v) == 0x3B && v.size() >= 20)
                return v[18];
            return 0;
        };
        send(authVerb(first));
        Bytes answer = clientReceives();
        if (codeOf(answer) != (ex ? 0x3Au : 0x16u))
            return verdictOf(answer); // refused before any challenge
        Bytes plain = openssl(dir, a, builtin_keys::kDesOneShotIv, authMessage(answer, ex ? 32 : 8), false);
        Bytes proof;
        if (plain.size() == 16) {
            if (password == rightPassword) {
                EXPECT_EQ(Bytes(b, b + 8), Bytes(plain.begin(), plain.begin() + 8))
                    << "the server's answer begins with the client's challenge";
            }
            proof = openssl(dir, a, builtin_keys::kDesOneShotIv,
                            Bytes(plain.begin() + 8, plain.end()), true);
        }
        send(authVerb(proof));
        return verdictOf(clientReceives());
    }
    // The answers up to and including the EndTxn that ends a query.
    std::vector<Bytes> untilEndTxn() {
        std::vector<Bytes> out;
        for (int i = 0; i < 100000; i++) {
            out.push_back(clientReceives());
            if (out.back().empty() || codeOf(out.back()) == 0x13)
                break;
        }
        return out;
    }
    void fsAdd(const std::string &fs) {
        send(VerbBytes(0xB0, 35).field(4, fs).field(8, "EXT4").u8(16, '/').bytes());
    }
    uint32_t fsid(const std::string &fs) {
        qzDbFilespaceDatabase *f = store->getFilespaceDb();
        EXPECT_EQ(0, f->qzDbFSDbOpen("NODE1", 1, 60, 0));
        fsDbInfo info{};
        EXPECT_EQ(0, f->qzdbFSDbGetFSInfo(fs.c_str(), &info));
        f->qzDbFSDbClose(0, 0);
        return info.fsid();
    }
    static Bytes insert(const std::string &fs, const std::string &hl, const std::string &ll,
                        const char *verbNode = "NODE1", const std::string &mc = "DEFAULT",
                        const std::string &owner = "root") {
        return VerbBytes(0xC5, 104)
            .field(5, verbNode)
            .field(13, "STANDARD")
            .field(17, fs)
            .u8(21, 1)
            .field(22, hl)
            .field(26, ll)
            .field(30, "STANDARD")
            .field(34, mc)
            .field(38, owner)
            .field(42, "info")
            .bytes();
    }
    static Bytes backQry(uint32_t fsID, const char *hl, const char *ll, const char *verbNode = "NODE1",
                         uint8_t state = 0xFF) {
        return VerbBytes(0x47, 43)
            .field(4, verbNode)
            .u32(8, fsID)
            .u8(12, 0xFE)
            .field(13, hl)
            .field(17, ll)
            .u8(33, state)
            .bytes();
    }
    unsigned versionsOf(const char *node, const char *fs, const char *hl, const char *ll) {
        EXPECT_EQ(0, store->ObjDbLockAndOpen(node));
        objectVersionsDbInfo info{};
        int rc = store->getObjectDb()->QueryObjectVersionInfo(fs, hl, ll, &info);
        store->ObjDbUnlock();
        return rc == 0 ? info.numVersions() : 0;
    }

    const std::string rightPassword = "qzSecret";
    std::string dir;
    VSQZ *store = nullptr;
    void *savedSlot = nullptr;
    ZolQZVirtualServerSessionManager *mgr = nullptr;
    std::thread manager;
    int result = -12345;
    uint8_t sessionKey[8] = {1, 35, 69, 103, 137, 171, 205, 239};
};

// The right password passes: AuthResult 1, the node's entry written after
// it, in the default domain, no administrator, no proxy rules with the
// node already there.  A wrong one gets AuthResult 2 and leaves the
// session signed off and the database untouched.
TEST_F(QzSession, SignOnChallengeAgainstSingleDes) {
    qzDbNodeProxyDatabase *np = store->getNodeProxyDb();
    ASSERT_EQ(0, np->qzDbNodeProxyDbOpen(1, 60, 0));
    ASSERT_EQ(0, np->qzDbNodeProxyDbAddUser("OTHER", 0, nullptr, nullptr, nullptr, "STANDARD", 0));
    np->qzDbNodeProxyDbClose(0, 0);

    EXPECT_EQ(2, signOn("wrongpw", "NODE2"));
    // Still signed off: a transaction verb gets no answer, a Ping does.
    send(header(0x12));
    send(VerbBytes(0xB3, 12).field(4, "NODE2").field(8, "*").bytes());
    send(header(0x18));
    EXPECT_EQ(0x18u, codeOf(clientReceives()));
    ASSERT_EQ(0, np->qzDbNodeProxyDbOpen(1, 60, 0));
    uint32_t admin = 99;
    char domain[31] = {};
    EXPECT_FALSE(qzsm::lookupNode(np, "NODE2", &admin, nullptr, domain));
    np->qzDbNodeProxyDbClose(0, 0);
    EXPECT_EQ(0, finish());

    startManager();
    EXPECT_EQ(1, signOn(rightPassword));
    // The entry is written after the verdict: a round trip waits for it.
    send(header(0x18));
    EXPECT_EQ(0x18u, codeOf(clientReceives()));
    ASSERT_EQ(0, np->qzDbNodeProxyDbOpen(1, 60, 0));
    nfDate access{};
    EXPECT_TRUE(qzsm::lookupNode(np, "NODE1", &admin, &access, domain));
    EXPECT_EQ(0u, admin);
    EXPECT_STREQ("STANDARD", domain);
    nfDate never{};
    EXPECT_NE(0, memcmp(&access, &never, sizeof never)) << "last access set";
    qzProxyCriteria any{};
    qzQueryHandle *h = np->qzDbNodeProxyDbQueryBegin(qzQueryProxyRule, &any);
    ASSERT_NE(nullptr, h);
    void *r = nullptr;
    EXPECT_EQ(QZ_RC_END_OF_QUERY, np->qzDbNodeProxyDbGetNextQueryResult(h, &r));
    qzDbNodeProxyDatabase::qzDbNodeProxyDbQueryEnd(h);
    np->qzDbNodeProxyDbClose(0, 0);
}

// A second SignOn in the session that fails its challenge leaves the
// session signed off: it does not keep the first node's sign-on under the
// second node's name.
TEST_F(QzSession, AFailedSecondSignOnLeavesTheSessionSignedOff) {
    ASSERT_EQ(1, signOn(rightPassword));
    EXPECT_EQ(2, signOn("wrongpw", "NODE2"));
    send(header(0x12));
    send(VerbBytes(0xB3, 12).field(4, "NODE2").field(8, "*").bytes());
    send(header(0x18));
    EXPECT_EQ(0x18u, codeOf(clientReceives())) << "the query was not answered";
}

// Without a password set nothing passes, the right text included.
TEST_F(QzSession, NoPasswordSetNothingSignsOn) {
    qzSetPassword(nullptr);
    EXPECT_EQ(2, signOn(rightPassword));
}

// With no password set by the program the installation's file is read: a
// 0600 file of the user; one open to others, or a symbolic link, is
// refused and nothing signs on.
TEST_F(QzSession, PasswordFileOfTheInstallation) {
    EXPECT_EQ(0, finish());
    char path[QZ_PATH_LEN + 32];
    ZolQZVirtualServerSessionManager::passwordFile(store, path, sizeof path);
    std::string file = path;
    struct Case {
        const char *what;
        mode_t mode;
        bool link;
        int verdict;
    } cases[] = {{"0600 file", 0600, false, 1},
                 {"readable by the group", 0640, false, 2},
                 {"symbolic link to a 0600 file", 0600, true, 2}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        qzSetPassword(nullptr);
        std::filesystem::remove(file);
        std::string target = c.link ? dir + "/elsewhere" : file;
        std::ofstream(target) << "QZSECRET\n";
        ASSERT_EQ(0, chmod(target.c_str(), c.mode));
        if (c.link)
            std::filesystem::create_symlink(target, file);
        startManager();
        EXPECT_EQ(c.verdict, signOn(rightPassword));
        EXPECT_EQ(0, finish());
    }
}

// Inserts go to the session's node whatever node the verb names; the
// policy pass at the commit keeps VERE=2 versions; an abort (a failed
// insert, or the client's vote) takes the transaction's inserts back, so a
// retry does not add versions; names longer than their fields are refused
// and fail the transaction.
TEST_F(QzSession, TransactionsInsertsPolicyAndAbort) {
    ASSERT_EQ(1, signOn(rightPassword));
    send(header(0x12));
    fsAdd("/srv/fs");
    send(VerbBytes(0x13, 6).u8(4, 1).bytes());
    EXPECT_EQ((Bytes{0, 6, 0x13, 0xA5, 1, 0}), clientReceives());
    uint32_t id = fsid("/srv/fs");
    ASSERT_NE(0u, id);

    for (int round = 0; round < 4; round++) {
        send(header(0x12));
        send(insert("/srv/fs", "/d", "/f", "OTHERNODE"));
        send(VerbBytes(0x13, 6).u8(4, 1).bytes());
        EXPECT_EQ((Bytes{0, 6, 0x13, 0xA5, 1, 0}), clientReceives()) << round;
    }
    EXPECT_EQ(2u, versionsOf("NODE1", "/srv/fs", "/d", "/f"));
    EXPECT_EQ(0u, versionsOf("OTHERNODE", "/srv/fs", "/d", "/f"));

    struct Case {
        const char *what;
        Bytes bad;
        uint8_t clientVote;
        uint8_t reason;
    } cases[] = {
        {"client votes abort", insert("/srv/fs", "/d", "/g"), 2, 1},
        {"low-level name of 700", insert("/srv/fs", "/d", "/" + std::string(699, 'x')), 1, 109},
        {"owner of 64", insert("/srv/fs", "/d", "/g", "NODE1", "DEFAULT", std::string(64, 'o')), 1,
         109},
        {"class name of 30", insert("/srv/fs", "/d", "/g", "NODE1", std::string(30, 'M')), 1, 109},
        {"unknown filespace", insert("/srv/nofs", "/d", "/g"), 1, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        send(header(0x12));
        send(insert("/srv/fs", "/d", "/f"));
        send(insert("/srv/fs", "/d", "/h"));
        send(c.bad);
        send(VerbBytes(0x13, 6).u8(4, c.clientVote).bytes());
        Bytes end = clientReceives();
        ASSERT_EQ(6u, end.size());
        EXPECT_EQ(2, end[4]) << "vote abort";
        if (c.reason != 0) {
            EXPECT_EQ(c.reason, end[5]);
        }
        EXPECT_EQ(2u, versionsOf("NODE1", "/srv/fs", "/d", "/f"));
        EXPECT_EQ(0u, versionsOf("NODE1", "/srv/fs", "/d", "/h"));
        EXPECT_EQ(0u, versionsOf("NODE1", "/srv/fs", "/d", "/g"));
    }

    // The query lists the session node's versions, not the verb's node's.
    send(header(0x12));
    send(backQry(id, "/d", "*", "OTHERNODE"));
    std::vector<Bytes> answers = untilEndTxn();
    ASSERT_EQ(3u, answers.size());
    EXPECT_EQ(0x4Du, codeOf(answers[0]));
    EXPECT_EQ(0x4Du, codeOf(answers[1]));
    EXPECT_EQ((Bytes{0, 6, 0x13, 0xA5, 1, 0}), answers[2]);
    // Nothing matched: vote abort, reason 2.
    send(header(0x12));
    send(backQry(id, "/nothing", "*"));
    answers = untilEndTxn();
    ASSERT_EQ(1u, answers.size());
    EXPECT_EQ((Bytes{0, 6, 0x13, 0xA5, 2, 2}), answers[0]);
    EXPECT_EQ(0, finish());
}

// A group begun by GroupHandler: the first insert is its leader (leader
// flag, the verb's group id), the next ones carry the leader's new id; the
// EndTxnEnhanced answer defers with the leader's id.
TEST_F(QzSession, GroupLeaderAndMembers) {
    ASSERT_EQ(1, signOn(rightPassword));
    send(header(0x12));
    fsAdd("/srv/g");
    send(VerbBytes(0x13, 6).u8(4, 1).bytes());
    EXPECT_EQ((Bytes{0, 6, 0x13, 0xA5, 1, 0}), clientReceives());
    send(header(0x12));
    send(VerbBytes(0x3E00, 47).u16(12, 1).u8(14, 2).u64(16, 4242).u32(24, 0).bytes());
    for (const char *ll : {"/lead", "/m1", "/m2"})
        send(insert("/srv/g", "/d", ll));
    send(VerbBytes(0x3C, 22).u8(4, 1).bytes());
    Bytes end = clientReceives();
    ASSERT_EQ(28u, end.size());
    EXPECT_EQ(0x3Cu, codeOf(end));
    EXPECT_EQ(1, end[4]) << "commit";
    EXPECT_EQ(1, end[7]) << "deferred vote";
    uint64_t leader = ((uint64_t)GetFour(end.data() + 14) << 32) | GetFour(end.data() + 18);
    ASSERT_EQ(0, store->ObjDbLockAndOpen("NODE1"));
    qzDbObjectVersions *db = store->getObjectDb();
    qzbDObjectQueryResults *l = db->QueryActiveObject("/srv/g", "/d", "/lead");
    ASSERT_NE(nullptr, l);
    EXPECT_EQ(leader, l->info.objId());
    EXPECT_EQ(1, l->info.groupLeader());
    EXPECT_EQ(4242u, l->info.groupId());
    EXPECT_EQ(2, l->info.groupType());
    qzDbObjectDatabase::freeQueryResult(l);
    for (const char *ll : {"/m1", "/m2"}) {
        qzbDObjectQueryResults *m = db->QueryActiveObject("/srv/g", "/d", ll);
        ASSERT_NE(nullptr, m) << ll;
        EXPECT_EQ(leader, m->info.groupId()) << ll;
        EXPECT_EQ(0, m->info.groupLeader()) << ll;
        qzDbObjectDatabase::freeQueryResult(m);
    }
    store->ObjDbUnlock();
}

// The update verbs record their outcome for the EndTxn: a BackDel of a
// missing object aborts with 104, a BackRebind of one commits; OptQry
// inside a transaction is answered with a commit, outside one it ends the
// session with 113.
TEST_F(QzSession, UpdateOutcomesAndOptQry) {
    ASSERT_EQ(1, signOn(rightPassword));
    send(header(0x12));
    fsAdd("/srv/u");
    send(VerbBytes(0x13, 6).u8(4, 1).bytes());
    EXPECT_EQ((Bytes{0, 6, 0x13, 0xA5, 1, 0}), clientReceives());
    uint32_t id = fsid("/srv/u");
    struct Case {
        const char *what;
        Bytes verb;
        Bytes answer;
    } cases[] = {
        {"BackDel of a missing object",
         VerbBytes(0x8C, 21).u32(4, id).u8(8, 1).field(9, "/d").field(13, "/none").u32(17, 1).bytes(),
         Bytes{0, 6, 0x13, 0xA5, 2, 104}},
        {"BackRebind of a missing object",
         VerbBytes(0x90, 25).u32(4, id).u8(8, 1).field(9, "/d").field(13, "/none").u32(17, 1).u32(21, 1).bytes(),
         Bytes{0, 6, 0x13, 0xA5, 1, 0}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        send(header(0x12));
        send(c.verb);
        send(VerbBytes(0x13, 6).u8(4, 1).bytes());
        EXPECT_EQ(c.answer, clientReceives());
    }
    send(header(0x12));
    send(header(0xA2));
    EXPECT_EQ((Bytes{0, 6, 0x13, 0xA5, 1, 0}), clientReceives());
    send(header(0xA2));
    manager.join();
    EXPECT_EQ(113, result);
}

// A retrieve is refused with abort 14 and ends the transaction; an unknown
// verb ends the session with 109.
TEST_F(QzSession, RetrieveRefusedAndUnknownVerbEndsTheSession) {
    ASSERT_EQ(1, signOn(rightPassword));
    send(header(0x12));
    send(VerbBytes(0x48, 10).bytes());
    EXPECT_EQ((Bytes{0, 6, 0x13, 0xA5, 2, 14}), clientReceives());
    send(header(0x55));
    manager.join();
    EXPECT_EQ(109, result);
}

// Administrative commands need the administrative sign-on's challenge: a
// signed-on node without it, or after failing it, gets no answer; after
// it the command (enciphered with the session key) runs and ends with the
// final 255/0.
TEST_F(QzSession, AdminCommandNeedsTheAdministratorChallenge) {
    ASSERT_EQ(1, signOn(rightPassword));
    auto command = [&](const std::string &text) {
        Bytes plain(text.begin(), text.end());
        plain.resize((plain.size() + 7) / 8 * 8, 0);
        Bytes enciphered = openssl(dir, sessionKey, builtin_keys::kDesOneShotIv, plain, true);
        send(VerbBytes(0xF0, 10).field(4, std::string(enciphered.begin(), enciphered.end())).bytes());
    };
    auto adminSignOn = [&](const std::string &password) {
        send(header(0x12));
        send(header(0x27));
        EXPECT_EQ(0x28u, codeOf(clientReceives()));
        int verdict = challenge(password, true);
        EXPECT_EQ((Bytes{0, 6, 0x13, 0xA5, 1, 0}), clientReceives());
        return verdict;
    };
    command("*KZR* Q N");
    send(header(0x18));
    EXPECT_EQ(0x18u, codeOf(clientReceives())) << "the command was not answered";

    EXPECT_EQ(2, adminSignOn("wrongpw"));
    command("*KZR* Q N");
    send(header(0x18));
    EXPECT_EQ(0x18u, codeOf(clientReceives())) << "the command was not answered";

    EXPECT_EQ(1, adminSignOn(rightPassword));
    command("*KZR* Q N");
    std::string texts;
    Bytes last;
    for (int i = 0; i < 100; i++) {
        last = clientReceives();
        ASSERT_EQ(0xF1u, codeOf(last));
        if (last[4] != 1)
            break;
        texts.append(last.begin() + 7, last.begin() + 7 + GetTwo(last.data() + 5));
    }
    EXPECT_NE(std::string::npos, texts.find("NODE1")) << texts;
    EXPECT_NE(std::string::npos, texts.find("Command completed successfully.")) << texts;
    ASSERT_EQ(11u, last.size());
    EXPECT_EQ(255, last[4]);
    EXPECT_EQ(0, GetTwo(last.data() + 5));
}

// The reason of an EndTxn that a handler sends: codes above 502 as 1,
// others by their low byte.
TEST(QzEndTxnReason, CodesAbove502AreOne) {
    struct {
        int code, reason;
    } cases[] = {{0, 0}, {2, 2}, {14, 14}, {255, 255}, {502, 246}, {503, 1}, {5717, 1}};
    for (auto &c : cases)
        EXPECT_EQ(c.reason, ZolQZVirtualServerSessionManager::endTxnReason(c.code)) << c.code;
}

// A node acts for another only by a rule that names it as the agent: no
// rule, itself, or a second target are refused with 16; once it acts for
// the target, inserts and queries go to the target's objects database.
// The proxy query lists the session node's own rules whatever node the
// verb names.
TEST_F(QzSession, ProxyNodeNeedsARuleAndMovesTheSessionsNode) {
    qzDbNodeProxyDatabase *np = store->getNodeProxyDb();
    ASSERT_EQ(0, np->qzDbNodeProxyDbOpen(1, 60, 0));
    for (const char *n : {"TARGET", "THIRD"})
        ASSERT_EQ(0, np->qzDbNodeProxyDbAddUser(n, 0, nullptr, "host1", "1501", "STANDARD", 0));
    ASSERT_EQ(0, np->qzDbNodeProxyDbAddProxyRule("THIRD", "OTHER"));
    np->qzDbNodeProxyDbClose(0, 0);
    ASSERT_EQ(1, signOn(rightPassword));
    auto begin = [&](const char *target) {
        send(VerbBytes(0x31100, 31).field(13, target).field(17, "Linux").bytes());
        Bytes r = clientReceives();
        EXPECT_EQ(0x31200u, codeOf(r));
        return r.size() >= 16 ? GetTwo(r.data() + 14) : -1;
    };
    EXPECT_EQ(16, begin("TARGET")) << "no rule";
    EXPECT_EQ(16, begin("node1")) << "itself";
    ASSERT_EQ(0, np->qzDbNodeProxyDbOpen(1, 60, 0));
    ASSERT_EQ(0, np->qzDbNodeProxyDbAddProxyRule("TARGET", "NODE1"));
    np->qzDbNodeProxyDbClose(0, 0);

    send(header(0x12));
    send(VerbBytes(0x31400, 26).field(14, "OTHER").bytes());
    std::vector<Bytes> rules = untilEndTxn();
    ASSERT_EQ(2u, rules.size());
    EXPECT_EQ(0x31500u, codeOf(rules[0]));
    std::string text(rules[0].begin(), rules[0].end());
    EXPECT_NE(std::string::npos, text.find("TARGET"));
    EXPECT_EQ(std::string::npos, text.find("THIRD"));

    EXPECT_EQ(0, begin("TARGET"));
    EXPECT_EQ(16, begin("THIRD")) << "already acting for a node";
    send(header(0x12));
    fsAdd("/srv/t");
    send(insert("/srv/t", "/d", "/f", "NODE1"));
    send(VerbBytes(0x13, 6).u8(4, 1).bytes());
    EXPECT_EQ((Bytes{0, 6, 0x13, 0xA5, 1, 0}), clientReceives());
    EXPECT_EQ(1u, versionsOf("TARGET", "/srv/t", "/d", "/f"));
    EXPECT_EQ(0u, versionsOf("NODE1", "/srv/t", "/d", "/f"));
}

// A new database answers one PSQryResp that the client's policy-set reader
// takes: the STANDARD domain, set and default class with its copy group.
// With classes past 32138 bytes the answer goes on in a second PSQryResp
// and every class is in exactly one of them.
TEST_F(QzSession, PolicySetAnswers) {
    ASSERT_EQ(1, signOn(rightPassword));
    auto query = [&] {
        send(header(0x12));
        send(VerbBytes(0xA0, 8).field(4, "OTHERNODE").bytes());
        return untilEndTxn();
    };
    std::vector<Bytes> answers = query();
    ASSERT_EQ(2u, answers.size());
    EXPECT_EQ(0xA1u, codeOf(answers[0]));
    EXPECT_EQ((Bytes{0, 6, 0x13, 0xA5, 1, 0}), answers[1]);
    policyObject_t *policy = new_PolicyObject(nullptr);
    ASSERT_NE(nullptr, policy);
    Bytes &ps = answers[0];
    uint16_t length = GetTwo(ps.data() + 6);
    EXPECT_EQ(ps.size(), 8u + length);
    ASSERT_EQ(0, policy->psqSetObjectFromVerbPsDataBuf(policy, 21, ps.data() + 8, length, 0));
    PolicySet *set = policy->psqGetPolHdr(policy, psqOtherNode);
    ASSERT_NE(nullptr, set);
    EXPECT_STREQ("STANDARD", set->domainName);
    EXPECT_STREQ("STANDARD", set->defMCName);
    S_mclass *mc = policy->psqGetMC(policy, "STANDARD", psqOtherNode);
    ASSERT_NE(nullptr, mc);
    ASSERT_NE(nullptr, mc->baCG);
    EXPECT_EQ(2, mc->baCG->baverDataExst);
    delete_PolicyObject(policy);

    // Classes with long descriptions until the items pass 32138 bytes.
    qzDbNodeProxyDatabase *np = store->getNodeProxyDb();
    ASSERT_EQ(0, np->qzDbNodeProxyDbOpen(1, 60, 0));
    const int classes = 80;
    for (int i = 0; i < classes; i++) {
        char name[31];
        snprintf(name, sizeof name, "CLASS%03d", i);
        uint16_t n = 0;
        ASSERT_EQ(0, np->qzDbNodeProxyDbAddMC("STANDARD", "STANDARD", name, 0,
                                              std::string(250, 'd').c_str(), polOpDefine, 1, &n));
        for (const char *cg : {"STANDARD", "SECOND"})
            ASSERT_EQ(0, np->qzDbNodeProxyDbAddCG("STANDARD", "STANDARD", name, cg, 2, 1, 30, 60,
                                                  "", polOpDefine, 1, &n));
    }
    np->qzDbNodeProxyDbClose(0, 0);
    answers = query();
    ASSERT_EQ(3u, answers.size());
    std::string all;
    for (int i = 0; i < 2; i++) {
        ASSERT_EQ(0xA1u, codeOf(answers[i]));
        uint16_t items = GetTwo(answers[i].data() + 6);
        EXPECT_EQ(answers[i].size(), 8u + items);
        EXPECT_LE(items, 32728u);
        all.append(answers[i].begin() + 8, answers[i].end());
    }
    EXPECT_GT(GetTwo(answers[0].data() + 6), 32138u - 600);
    for (int i = 0; i < classes; i++) {
        char name[31];
        snprintf(name, sizeof name, "CLASS%03d", i);
        size_t at = all.find(name);
        EXPECT_NE(std::string::npos, at) << name;
        EXPECT_EQ(std::string::npos, all.find(name, at + 1)) << name;
    }
    EXPECT_EQ((Bytes{0, 6, 0x13, 0xA5, 1, 0}), answers[2]);
}

} // namespace
