// The administrative command language against a real store: the command
// lines and the exact responses they give, the result codes, and the dump
// file that stays inside its directory.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "vserver/qz/qz_admin_commands.h"
#include "vserver/qzdb/qzdb_store.h"
#include "vserver/qzdb/tests/qzdb_test_support.h"

using namespace qztest;

namespace {

// Runs administrative command lines against a store created in a temporary test directory and
// compares what comes back. A line goes through cmd() to the command object, which sends its text
// pieces to the collect callback; cmd() then returns those pieces with the result code and the
// return value. The tests share the fixture's one text list, so cmd() empties it before each
// command. Most tests register two nodes first, because queries on a store without nodes end with
// code 4.
const std::string OK = "\nCommand completed successfully.\n";
const std::string NODES = "\nNodes\n-----------------------------------------\n";
const std::string LINE = "--------------------------------------\n";

// The context must be the fixture's text vector. Each piece is copied into a string, so the
// comparison also checks how the output was split into calls, not just the joined text.
int collect(void *ctx, const char *text) {
    static_cast<std::vector<std::string> *>(ctx)->push_back(text);
    return 0;
}

// The two numbers are separate: rc is the return value of the call and result is the code of the
// command. A refused command still has rc 0.
struct Answer {
    std::vector<std::string> texts;
    int result;
    int rc;
};

class Admin : public QzFixture {
protected:
    void SetUp() override {
        QzFixture::SetUp();
        store = new VSQZ(dir.c_str());
        ASSERT_EQ(0, store->getInitResult());
        dumps = dir + "/dumps";
        // The command object is given the address of texts, so it writes into the same vector that
        // cmd() clears and copies.
        adm = new ZolQzAdminCommands(store, dumps.c_str(), collect, &texts);
    }
    void TearDown() override {
        // The command object was built on the store pointer, so it goes before the store.
        delete adm;
        delete store;
        // The flag is global to the process; without this reset a test that sets it would change
        // how later tests read their first word.
        TEST_ENABLEVS.set = 0;
        QzFixture::TearDown();
    }
    Answer cmd(const std::string &line) {
        texts.clear();
        // No case expects 999, so a command that leaves the result unset shows up as a mismatch.
        uint16_t result = 999;
        int rc = adm->ProcessAdminCommand(line.c_str(), result);
        // The texts are copied, so an earlier Answer stays valid after the next command clears the
        // vector.
        return {texts, result, rc};
    }
    // A fatal assertion here leaves just this helper, which is why callers wrap it in
    // ASSERT_NO_FATAL_FAILURE. The names are given in lower case and listed later as N1 and N2.
    void registerNodes() {
        ASSERT_EQ(0, cmd("*KZR* REGISTER NODE n1").result);
        ASSERT_EQ(0, cmd("*KZR* REGISTER NODE n2").result);
    }
    // Goes to the filespace database directly instead of through a command. An add returns the new
    // filespace's id, and 0 means it failed.
    void addFilespaces(const char *node, std::initializer_list<const char *> names) {
        qzDbFilespaceDatabase *fs = store->getFilespaceDb();
        ASSERT_EQ(0, fs->qzDbFSDbOpen(node, 1, 60, 0));
        for (const char *n : names)
            ASSERT_NE(0u, fs->qzDbFSDbAdd(n, "EXT4", '/', 0x7000, 0, 0, 0, nullptr));
        fs->qzDbFSDbClose(0, 0);
    }

    VSQZ *store = nullptr;
    ZolQzAdminCommands *adm = nullptr;
    std::vector<std::string> texts;
    std::string dumps;
};

using V = std::vector<std::string>;

TEST_F(Admin, CommandWordsAndResultCodes) {
    ASSERT_NO_FATAL_FAILURE(registerNodes());
    // The rows run in order on one store and depend on each other: the first DEFINE DOMAIN d1
    // gives 0, the repeat gives 10, and DELETE DOMAIN D1 later finds it under its upper-case name.
    // In these rows 2 goes with an unrecognised command, 3 with missing or unusable operands, 4
    // with a refused target and 11 with an update of something absent. Queries that list STANDARD
    // alone must stay ahead of the definitions.
    struct {
        const char *line;
        int result;
        V texts;
    } cases[] = {
        {"*kzr* q n", 0, {NODES, "N1\n", "N2\n", OK}},
        {"  *KZR*\t QUERY\r\n  NODE ", 0, {NODES, "N1\n", "N2\n", OK}},
        {"", 2, {"\n"}},
        {"*KZR*", 2, {"\n"}},
        {"QUERY NODE", 2, {"\n"}},
        {"*KZR* DE DOMAIN X", 2, {"\n"}},
        {"*KZR* D", 2, {"\n"}},
        {"*KZR* R", 2, {"\n"}},
        {"*KZR* QUERYX NODE", 2, {"\n"}},
        {"*KZR* ROLL", 0, {OK}},
        {"*KZR* ROLLBACK", 0, {OK}},
        {"*KZR* Q", 3, {"\n"}},
        {"*KZR* Q P", 3, {"\n"}},
        {"*KZR* SHOW VERSION N1", 0, {OK}},
        {"*KZR* SHOW VERS", 3, {"\n"}},
        {"*KZR* SHOW VER N1", 2, {"\n"}},
        {"*KZR* Q DOMAIN NOSUCH", 0, {"\nDOMAINS\n" + LINE, OK}},
        {"*KZR* Q DOM", 0, {"\nDOMAINS\n" + LINE, "STANDARD\n", OK}},
        {"*KZR* Q COPY", 0,
         {"\nCOPYGROUPS\n" + LINE, "STANDARD:STANDARD:STANDARD:STANDARD::VERE=2,VERD=1,RETE=30,RETO=60\n", OK}},
        {"*KZR* Q PROXY", 0,
         {"\nProxy Relationships (Target -- Agent)\n" + LINE, "N1 -- N2\n", "N2 -- N1\n", OK}},
        {"*KZR* DEFINE DOMAIN d1", 0, {OK}},
        {"*KZR* DEFINE DOMAIN d1", 10, {"\n"}},
        {"*KZR* UPDATE DOMAIN d1", 0, {OK}},
        {"*KZR* UPDATE DOMAIN d2", 11, {"\n"}},
        {"*KZR* DEFINE DOMAIN A=B", 3, {"\n"}},
        {"*KZR* DEFINE DOMAIN", 3, {"\n"}},
        {"*KZR* DEFINE THING X", 2, {"\n"}},
        {"*KZR* DEFINE MGMTCLASS STANDARD STANDARD default", 3, {"\n"}},
        {"*KZR* DELETE DOMAIN STANDARD", 4, {"\n"}},
        {"*KZR* DELETE DOMAIN D1", 0, {OK}},
        {"*KZR* REMOVE NODE NOSUCH", 4, {"\n"}},
        {"*KZR* REG NODE n3", 0, {OK}},
        {"*KZR* REGISTER NODE ../X", 4, {"\n"}},
        {"*KZR* REGISTER NODE", 3, {"\n"}},
        {"*KZR* REGISTER GROUP G", 2, {"\n"}},
        {"*KZR* REMOVE NODE N3", 0, {OK}},
    };
    for (auto &c : cases) {
        Answer a = cmd(c.line);
        EXPECT_EQ(0, a.rc) << c.line;
        EXPECT_EQ(c.result, a.result) << c.line;
        EXPECT_EQ(c.texts, a.texts) << c.line;
    }
}

TEST_F(Admin, TestFlagLetsTheFirstWordBeTheCommand) {
    ASSERT_NO_FATAL_FAILURE(registerNodes());
    EXPECT_EQ(2, cmd("Q N").result);
    // The same command object refused the line just before, so the flag is looked at for each
    // command and not fixed at construction.
    TEST_ENABLEVS.set = 1;
    Answer a = cmd("Q N");
    EXPECT_EQ(0, a.result);
    EXPECT_EQ((V{NODES, "N1\n", "N2\n", OK}), a.texts);
}

TEST_F(Admin, WithoutNodesEveryQueryGivesFour) {
    for (const char *k : {"NODE", "DOMAIN", "COPYGROUP", "PROXY", "FILESPACE"}) {
        Answer a = cmd(std::string("*KZR* QUERY ") + k);
        EXPECT_EQ(4, a.result) << k;
        EXPECT_EQ((V{"\n"}), a.texts) << k;
    }
    // Unlike the queries above, this command succeeds with no node registered.
    Answer r = cmd("*KZR* RECLAIMSPACE");
    EXPECT_EQ(0, r.result);
    EXPECT_EQ((V{"\nReclaiming space in the VSDB files, please wait...\n", OK}), r.texts);
}

TEST_F(Admin, CopyGroupValues) {
    ASSERT_NO_FATAL_FAILURE(registerNodes());
    for (const char *c : {"DEFINE DOMAIN D", "DEFINE POLICYSET D P", "DEFINE MGMTCLASS D P M"})
        ASSERT_EQ(0, cmd(std::string("*KZR* ") + c).result) << c;
    // An UPDATE does not merge with the stored row: values left out return to 2, 1, 30 and 60. In
    // the fourth row VERD goes from 4 to 1 and RETO from 10000 to 60. Numbers too large, such as
    // VERD=20000 or RETE=70000, also end as the default, NOLIMIT is stored as 10000, X9 reads as 0
    // and 12abc as 12. When a keyword is repeated the last one counts, so VEREXISTS=3 VERE=1 gives
    // 1.
    struct {
        const char *line;
        int result;
        // The row expected from the query after the command. For a failing command it repeats the
        // previous row, which shows that nothing was changed.
        const char *listed;
    } cases[] = {
        {"DEFINE COPYGROUP D P M C VERE=5 RETO=NOLIMIT RETX=3 VERD=20000", 0, "D:P:M:C::VERE=5,VERD=1,RETE=30,RETO=10000\n"},
        {"DEFINE COPYGROUP D P M C", 10, "D:P:M:C::VERE=5,VERD=1,RETE=30,RETO=10000\n"},
        {"UPDATE COPYGROUP D P M C RETE=70000 VERE==7 VERD=4=9 RETO=NOL", 0, "D:P:M:C::VERE=7,VERD=4,RETE=30,RETO=10000\n"},
        {"UPDATE COPYGROUP D P M C VEREXISTS=3 VERE=1 RETE=X9", 0, "D:P:M:C::VERE=1,VERD=1,RETE=0,RETO=60\n"},
        {"UPDATE COPYGROUP D P M C VER=3 =VERD= RETEXTRA=12abc", 0, "D:P:M:C::VERE=2,VERD=1,RETE=12,RETO=60\n"},
        {"UPDATE COPYGROUP D P M NOSUCH", 11, "D:P:M:C::VERE=2,VERD=1,RETE=12,RETO=60\n"},
        {"DEFINE COPYGROUP D P M", 3, "D:P:M:C::VERE=2,VERD=1,RETE=12,RETO=60\n"},
    };
    for (auto &c : cases) {
        EXPECT_EQ(c.result, cmd(std::string("*KZR* ") + c.line).result) << c.line;
        Answer q = cmd("*KZR* Q COPY D P M C");
        EXPECT_EQ((V{"\nCOPYGROUPS\n" + LINE, c.listed, OK}), q.texts) << c.line;
    }
    // The word after the domain does not narrow this listing: D:P still appears although no policy
    // set is called IGNORED.
    EXPECT_EQ((V{"\nPOLICYSETS\n" + LINE, "D:P\n", OK}), cmd("*KZR* Q POL D IGNORED").texts);
    EXPECT_EQ((V{"\nMGMTCLASS\n" + LINE, "D:P:M\n", OK}), cmd("*KZR* Q MGMT D").texts);
}

TEST_F(Admin, Filespaces) {
    ASSERT_NO_FATAL_FAILURE(registerNodes());
    ASSERT_NO_FATAL_FAILURE(addFilespaces("N1", {"/FS1", "/FS2"}));
    ASSERT_NO_FATAL_FAILURE(addFilespaces("N2", {"/FS9"}));
    const std::string head = "\nFilespaces (NODENAME -- FILESPACE)\n" + LINE;
    EXPECT_EQ((V{head, "N1 -- /FS1\n", "N1 -- /FS2\n", "N2 -- /FS9\n", OK}), cmd("*KZR* Q FI").texts);
    EXPECT_EQ((V{head, "N2 -- /FS9\n", OK}), cmd("*KZR* Q FILESPACE n2").texts);
    // The lower-case /fs1 removes /FS1, since operands are matched in upper case.
    EXPECT_EQ(0, cmd("*KZR* DELETE FILESPACE N1 /fs1").result);
    EXPECT_EQ((V{head, "N1 -- /FS2\n", OK}), cmd("*KZR* Q FILESPACE N1").texts);
    EXPECT_EQ(0, cmd("*KZR* DELETE FILESPACE N2 *").result);
    // A node with no filespaces left still gets the heading and a successful end.
    EXPECT_EQ((V{head, OK}), cmd("*KZR* Q FILESPACE N2").texts);
    EXPECT_EQ(3, cmd("*KZR* DELETE FILESPACE N2").result);
    EXPECT_EQ(4, cmd("*KZR* DELETE FILESPACE ../N2 *").result);
}

TEST_F(Admin, HelpSendsItsRows) {
    Answer a = cmd("*KZR* H");
    ASSERT_EQ(39u, a.texts.size());
    EXPECT_EQ("\n************** INTERNAL USE ONLY ! **************\n\n", a.texts[0]);
    EXPECT_EQ("   QUERY MGMTCLASS domain policyset mgmtclass \n", a.texts[23]);
    EXPECT_EQ("\n************** INTERNAL USE ONLY ! **************\n", a.texts[37]);
    EXPECT_EQ(OK, a.texts[38]);
    // An operand does not narrow the help; the rows are the same.
    EXPECT_EQ(a.texts, cmd("*KZR* HELP QUERY").texts);
}

TEST_F(Admin, TooManyWordsAreRefused) {
    std::string line = "*KZR* Q N";
    // Q and N plus 254 more make 256 words after the prefix. No node is registered, so the query
    // cannot succeed here, and the check merely rules out code 3.
    for (int i = 0; i < 254; i++)
        line += " X";
    EXPECT_NE(3, cmd(line).result) << "256 words fit";
    EXPECT_EQ(3, cmd(line + " X").result);
}

TEST_F(Admin, DumpStaysInItsDirectory) {
    ASSERT_NO_FATAL_FAILURE(registerNodes());
    ASSERT_NO_FATAL_FAILURE(addFilespaces("N1", {"/FS1"}));
    Answer a = cmd("*KZR* DU dump.txt");
    EXPECT_EQ(0, a.result);
    EXPECT_EQ((V{"\nDumping ZIM Client Virtual Server databases to file 'DUMP.TXT'...\n", OK}), a.texts);
    std::string file = dumps + "/DUMP.TXT";
    std::string once = readText(file);
    EXPECT_NE(std::string::npos, once.find("/FS1"));
    // The mask leaves the nine permission bits: the owner may read and write, group and others get
    // nothing.
    EXPECT_EQ(0600u, static_cast<unsigned>(std::filesystem::status(file).permissions()) & 0777);
    EXPECT_EQ(0, cmd("*KZR* DUMP DUMP.TXT").result);
    std::string twice = readText(file);
    EXPECT_EQ(once.size() * 2, twice.size()) << "a second dump is appended";
    EXPECT_EQ(0, twice.compare(0, once.size(), once));
    EXPECT_EQ(0, cmd("*KZR* DUMP").result);
    EXPECT_TRUE(std::filesystem::exists(dumps + "/VSDBDUMP.TXT"));

    // Names that would leave the directory, and links, are refused.
    std::string outside = dir + "/outside";
    writeFile(outside, {'k', 'e', 'e', 'p'});
    std::filesystem::create_symlink(outside, dumps + "/LINK");
    for (const char *name : {"../OUTSIDE", "/TMP/X", "..", "LINK"}) {
        Answer r = cmd(std::string("*KZR* DUMP ") + name);
        EXPECT_NE(0, r.result) << name;
        // The first text is left out of the comparison; what follows it must be the lone newline
        // of a refused command.
        EXPECT_EQ(V{"\n"}, V(r.texts.begin() + 1, r.texts.end())) << name;
    }
    EXPECT_EQ("keep", readText(outside));
    // File names are turned to upper case, so ../OUTSIDE taken from the dump directory would have
    // created this path, not the lower-case file above.
    EXPECT_FALSE(std::filesystem::exists(dir + "/OUTSIDE"));
}

} // namespace
