/*
 * Checks that a client without root rights can get key passwords, buffer encryption and
 * expired-password handling through a set-user-id agent. The test program plays both sides: a
 * root-owned copy of itself, recognised by an environment variable, serves one request over
 * inherited pipes and records what it was given. Each test forks a child that calls the client
 * functions, usually after giving up root, so changes of user, flags and program directory die
 * with that child. The parent stays root, judges the child by its result and then reads the
 * argument and verdict files the agent left behind. The environment has to be set before the fork,
 * because the agent inherits it through the client.
 */
#include "session/trusted_agent_client.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <grp.h>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "foundation/memory_pools.h"
#include "foundation/strings.h"
#include "platform/system_info.h"
#include "session/password_file.h"
#include "session/session_key.h"
#include "session/session_object.h"
#include "testing/setid_child.h"
#include "testing/peer/verb_test_peer.h"

namespace {

// ---- The stand-in agent -------------------------------------------------------
//
// The tests start a set-user-id root copy of this executable as the agent.
// Started with VUD_STANDIN_AGENT in its environment, it checks its argument
// vector, writes it to VUD_STANDIN_ARGS (one argument a line, position 18 as
// its byte value), serves one request as the agent would and exits before
// any test runs.  Mode "silent" reads the request and ends without a reply.

constexpr const char AGENT_ENV[] = "VUD_STANDIN_AGENT";
constexpr const char ARGS_ENV[] = "VUD_STANDIN_ARGS";

std::vector<std::string> ownArguments() {
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    std::vector<std::string> args;
    std::string a;
    while (std::getline(in, a, '\0'))
        args.push_back(a);
    return args;
}

// A pipe may deliver a message in pieces, so the loop goes on until all n bytes are there. An end
// of the pipe or a read error gives false, even when part of buf is already filled.
bool readN(int fd, void *buf, size_t n) {
    size_t done = 0;
    while (done < n) {
        ssize_t r = read(fd, static_cast<char *>(buf) + done, n - done);
        if (r <= 0)
            return false;
        done += static_cast<size_t>(r);
    }
    return true;
}

// The result becomes the exit status: 3 for a wrong argument vector or missing root rights, 4 for
// a request that is cut short or malformed, 5 for a reply that could not be written. A silent run
// and a failed password lookup both end with 0, so the status alone does not tell the client that
// a reply is missing.
int standInAgent(const char *mode) {
    std::vector<std::string> args = ownArguments();
    // The record is written before the arguments are checked, so a rejected start can still be
    // examined. Line i holds argument i and the effective user id follows as one extra line. The
    // client type is a raw byte in its argument, so it is written as a number: byte 4 becomes "4"
    // and an empty argument becomes "-1".
    if (const char *out = getenv(ARGS_ENV)) {
        std::ofstream f(out);
        for (size_t i = 0; i < args.size(); i++)
            f << (i == puxCliType ? std::to_string(args[i].empty() ? -1 : args[i][0]) : args[i])
              << "\n";
        f << "euid=" << geteuid() << "\n";
    }
    // The count has to be compared first: the other conditions index into args and are only
    // reached when all positions exist.
    if (args.size() != TA_ARG_COUNT || args[puxAlertString] != TA_ALERT_STRING ||
        args[puxBuildDate] != taBuildStamp() || args[puxBuildTime] != taBuildStamp() ||
        geteuid() != 0)
        return 3;
    // The agent reads requests from pipe 0 and writes replies to pipe 3. The other two descriptors
    // are closed because a write end of the request pipe left open here would keep the agent from
    // ever seeing the end of its input.
    int in = atoi(args[puxPipe0].c_str()), out = atoi(args[puxPipe3].c_str());
    close(atoi(args[puxPipe1].c_str()));
    close(atoi(args[puxPipe2].c_str()));
    char request = args[puxRequest][0];

    if (request == 'C') {
        // The third head byte is the length of the key that follows. It is checked against 16
        // before the read, since key holds no more. The key is read only to take it out of the
        // pipe, ahead of the verdict.
        uint8_t head[3], key[16];
        if (!readN(in, head, 3) || head[2] > 16 || !readN(in, key, head[2]))
            return 4;
        if (strcmp(mode, "silent") == 0)
            return 0;
        // Each password goes out as a four-byte length in native byte order followed by its bytes,
        // without a terminator. The two lengths differ, 5 and 7, so a client that swaps or reuses
        // them is noticed.
        uint32_t oldLen = 5, newLen = 7;
        if (write(out, &oldLen, 4) != 4 || write(out, "OLDPW", 5) != 5 ||
            write(out, &newLen, 4) != 4 || write(out, "NEWPWXY", 7) != 7)
            return 5;
        uint32_t verdict[4];
        // This blocks until the client either sends four numbers or closes its end. The close is
        // how a refused password change shows here, and it is recorded as "none".
        bool got = readN(in, verdict, sizeof verdict);
        if (const char *file = getenv(ARGS_ENV)) {
            std::ofstream f(std::string(file) + ".verdict");
            if (got)
                f << verdict[0] << " " << verdict[1] << " " << verdict[2] << " " << verdict[3];
            else
                f << "none";
        }
        return 0;
    }

    uint8_t flag;
    if (!readN(in, &flag, 1))
        return 4;
    // A flag of 1 asks for the stored key passwords and is followed by a 16-byte key. Other values
    // lead to the buffer requests below, where a character set byte and the data follow.
    if (flag == 1) {
        uint8_t key[16];
        if (!readN(in, key, 16))
            return 4;
        if (strcmp(mode, "silent") == 0)
            return 0;
        pswdFileInfo info{};
        std::string path = args[puxPasswordFile];
        info.path = path.data();
        // The key comes from the node name in the arguments, just as the fixture derived it from
        // "NODE1" when it wrote the file. Both sides must use the same name for the record to be
        // readable.
        psSetUpCryptoKey(info.key, args[puxSessID].c_str());
        info.keyReady = 1;
        char node[65];
        snprintf(node, sizeof node, "%s", args[puxSessID].c_str());
        char slots[PSWD_KEY_SLOTS_SIZE];
        if (dsGetPassword(&info, PSWD_TYPE_ENCRYPTION, slots, key, nullptr, node,
                          args[puxServerName].c_str(), args[puxPasswordDir].c_str(),
                          args[puxDsDir].c_str(), nullptr, path.c_str(), 0) != 0)
            return 0; // nothing to say: the client sees no reply
        return write(out, slots, sizeof slots) == sizeof slots ? 0 : 5;
    }
    uint8_t charSet;
    uint8_t data[64];
    if (!readN(in, &charSet, 1))
        return 4;
    // No length precedes the data, so a single read takes what has arrived, up to 64 bytes.
    // Waiting for a full buffer would block, as the tests send only 8 or 16 bytes.
    ssize_t n = read(in, data, sizeof data);
    if (n <= 0 || strcmp(mode, "silent") == 0)
        return 0;
    // The stand-in's "cipher": every byte turned by the request letter.
    for (ssize_t i = 0; i < n; i++)
        data[i] ^= static_cast<uint8_t>(request);
    return write(out, data, static_cast<size_t>(n)) == n ? 0 : 5;
}

// Initialising this object runs the check ahead of main, so the agent copy never reaches the test
// runner. The test process itself passes here before the fixture sets the variable, and a forked
// child does not come through again; only a newly executed copy does. _exit leaves without running
// destructors or exit handlers of the half-started program.
const bool standInRan = [] {
    if (const char *mode = getenv(AGENT_ENV))
        _exit(standInAgent(mode));
    return false;
}();

// ---- Fixture --------------------------------------------------------------------

// A directory with the stand-in agent as "vudpux" (root, 04755) and a
// password file holding key passwords for node NODE1 on server SRV1.
class TrustedAgent : public ::testing::Test {
protected:
    void SetUp() override {
        if (geteuid() != 0)
            GTEST_SKIP() << "needs root to make a set-user-id agent";
        char tmpl[] = "/tmp/ta_client_test_XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(tmpl));
        dir = tmpl;
        // mkdtemp makes the directory for its owner only. The children that give up root must
        // still be able to pass through it to reach the agent.
        ASSERT_EQ(0, chmod(dir.c_str(), 0755));
        agent = dir + "/vudpux";
        // The process id is spelled out because /proc/self inside the command would name the cp
        // process instead of this program.
        std::string cmd = "cp /proc/" + std::to_string(getpid()) + "/exe '" + agent + "'";
        ASSERT_EQ(0, system(cmd.c_str()));
        // The owner is set before the mode, since a change of owner can clear the set-user-id bit.
        ASSERT_EQ(0, chown(agent.c_str(), 0, 0));
        ASSERT_EQ(0, chmod(agent.c_str(), 04755));
        argsFile = dir + "/args";
        pswdFile = dir + "/ZIM.PWD";
        pswdFileInfo info{};
        info.path = pswdFile.data();
        psSetUpCryptoKey(info.key, "NODE1");
        info.keyReady = 1;
        ASSERT_EQ(0, dsSetPassword(&info, PSWD_TYPE_ENCRYPTION, "KEYPASSWORD1", nullptr, nullptr,
                                   "NODE1", "SRV1", nullptr, nullptr, nullptr, pswdFile.c_str()));
        setenv(ARGS_ENV, argsFile.c_str(), 1);
        setenv(AGENT_ENV, "serve", 1);
    }
    void TearDown() override {
        unsetenv(ARGS_ENV);
        unsetenv(AGENT_ENV);
        // After a skipped set-up the name is still empty and there is nothing to remove.
        if (!dir.empty()) {
            std::string cmd = "rm -rf '" + dir + "'";
            ASSERT_EQ(0, system(cmd.c_str()));
        }
    }
    std::vector<std::string> recordedArgs() {
        std::ifstream f(argsFile);
        std::vector<std::string> lines;
        std::string l;
        while (std::getline(f, l))
            lines.push_back(l);
        return lines;
    }
    // In a forked child: the agent is looked for in the test directory.
    void agentBesideProgram() { dsGetSystemInfo()->programDir = StrDup((dir + "/").c_str()); }
    static bool dropToUser() {
        // Groups go first, then the group ids, then the user ids: once the user is no longer root,
        // the groups can't be changed. Real, effective and saved ids are all replaced, so there is
        // no way back, and this may only be called in a forked child.
        gid_t gid = SETID_CHILD_UID;
        return setgroups(1, &gid) == 0 && setresgid(gid, gid, gid) == 0 &&
               setresuid(SETID_CHILD_UID, SETID_CHILD_UID, SETID_CHILD_UID) == 0;
    }
    // No child of this process is left, not even a zombie.
    static bool noChildLeft() {
        int status;
        // waitpid would return 0 for a child still running and its process id for a zombie, so
        // only -1 with ECHILD proves that the client has reaped its agent.
        return waitpid(-1, &status, WNOHANG) == -1 && errno == ECHILD;
    }
    int getKeys(cliType_t type, char *out, uint32_t *len) {
        static const uint8_t key[16] = {1, 2, 3};
        return getKeyforNonRootUser(1, type, dir.c_str(), dir.c_str(), "SRVNAME", "SRV1",
                                    pswdFile.c_str(), "en_US", "/tmp/err.log", "NODE1", out, len,
                                    key);
    }
    std::string dir, agent, argsFile, pswdFile;
};

TEST_F(TrustedAgent, NonRootClientGetsKeyPasswordsThroughTheAgent) {
    int rc = runInChild([&] {
        agentBesideProgram();
        CHILD_CHECK(dropToUser());
        // The client itself cannot read the file.
        CHILD_CHECK(open(pswdFile.c_str(), O_RDONLY) < 0 && errno == EACCES);
        char out[TA_KEY_REPLY_SIZE] = {};
        uint32_t len = 0;
        CHILD_CHECK(getKeys(ctCLBackup, out, &len) == 0);
        // The length covers the whole block of key slots, not the text: the password is only the
        // first string in it.
        CHILD_CHECK(len == TA_KEY_REPLY_SIZE);
        CHILD_CHECK(strcmp(out, "KEYPASSWORD1") == 0);
        CHILD_CHECK(noChildLeft());
        return 0;
    });
    ASSERT_EQ(0, rc);

    std::vector<std::string> a = recordedArgs();
    ASSERT_EQ(TA_ARG_COUNT + 1, a.size());
    EXPECT_EQ(agent, a[puxProgramPath]);
    EXPECT_EQ("0", a[puxDebugStop]);
    EXPECT_EQ(TA_ALERT_STRING, a[puxAlertString]);
    // Descriptors 0 to 2 would collide with the standard streams. A text that is not a number also
    // fails here, as atoi turns it into 0.
    for (unsigned p : {puxPipe0, puxPipe1, puxPipe2, puxPipe3})
        EXPECT_GT(atoi(a[p].c_str()), 2) << p;
    EXPECT_EQ(pswdFile, a[puxPswdFileName]);
    EXPECT_EQ("en_US", a[puxLang]);
    EXPECT_EQ("/tmp/err.log", a[puxErrorLog]);
    EXPECT_EQ(dir, a[puxDsDir]);
    EXPECT_EQ("A", a[puxRequest]);
    EXPECT_EQ("NODE1", a[puxSessID]);
    EXPECT_EQ("SRV1", a[puxServerName]);
    EXPECT_EQ(dir + "/ZIM.PWD", a[puxPasswordFile]);
    EXPECT_EQ(dir, a[puxPasswordDir]);
    EXPECT_EQ(taBuildStamp(), a[puxBuildDate]);
    EXPECT_EQ(taBuildStamp(), a[puxBuildTime]);
    EXPECT_EQ("-1", a[puxCliType]); // client type 0: an empty text
    EXPECT_EQ("0", a[puxTraceTrusted]);
    EXPECT_EQ("0", a[puxClusterEnabled]);
    EXPECT_EQ("1", a[puxCryptoType]);
    EXPECT_EQ("euid=0", a[TA_ARG_COUNT]);
}

TEST_F(TrustedAgent, ApiClientFindsAgentInInstallationDirectoryAndFlagsShow) {
    int rc = runInChild([&] {
        // The program's own directory has no agent: only dsDir can be used.
        dsGetSystemInfo()->programDir = StrDup("/nonexistent/");
        TEST_DSTASTOP.set = 1;
        TR_TRUSTED = 1;
        char out[TA_KEY_REPLY_SIZE];
        uint32_t len = 0;
        CHILD_CHECK(getKeys(ctCLAPI, out, &len) == 0);
        // A backup client does not fall back to the installation directory and gets 160. No agent
        // starts for this call, so the record the parent reads still comes from the API client
        // before it.
        CHILD_CHECK(getKeys(ctCLBackup, out, &len) == 160);
        return 0;
    });
    ASSERT_EQ(0, rc);
    std::vector<std::string> a = recordedArgs();
    ASSERT_EQ(TA_ARG_COUNT + 1, a.size());
    EXPECT_EQ("4", a[puxCliType]);
    EXPECT_EQ("1", a[puxDebugStop]);
    EXPECT_EQ("1", a[puxTraceTrusted]);
}

TEST_F(TrustedAgent, BufferRequestsReturnExactlyTheirLength) {
    int rc = runInChild([&] {
        agentBesideProgram();
        CHILD_CHECK(dropToUser());
        uint8_t data[16], out[64], back[64];
        for (int i = 0; i < 16; i++)
            data[i] = static_cast<uint8_t>(i * 7);
        // The lengths work both ways: they go in as the room in the buffer, 64, and come back as
        // the number of bytes written, 16.
        uint32_t len = sizeof out, backLen = sizeof back;
        CHILD_CHECK(encryptNonRootBuffer(1, ctCLBackup, "", dir.c_str(), "S", "SRV1",
                                         pswdFile.c_str(), "", "", "NODE1", 21, data, 16, out, &len,
                                         0) == 0);
        CHILD_CHECK(len == 16);
        CHILD_CHECK(out[3] == (data[3] ^ 'A'));
        CHILD_CHECK(decryptNonRootBuffer(1, ctCLBackup, "", dir.c_str(), "S", "SRV1",
                                         pswdFile.c_str(), "", "", "NODE1", 21, out, 16, back,
                                         &backLen, 0) == 0);
        CHILD_CHECK(backLen == 16 && back[3] == (out[3] ^ 'B'));
        CHILD_CHECK(noChildLeft());
        return 0;
    });
    ASSERT_EQ(0, rc);
    EXPECT_EQ("B", recordedArgs()[puxRequest]);
}

TEST_F(TrustedAgent, SilentAgentGivesFailureAndIsReaped) {
    setenv(AGENT_ENV, "silent", 1);
    int rc = runInChild([&] {
        agentBesideProgram();
        CHILD_CHECK(dropToUser());
        char out[TA_KEY_REPLY_SIZE];
        uint32_t len = 0;
        CHILD_CHECK(getKeys(ctCLBackup, out, &len) == TA_RC_FAILED);
        CHILD_CHECK(noChildLeft());
        uint8_t data[8] = {}, res[64];
        len = sizeof res;
        CHILD_CHECK(encryptNonRootBuffer(1, ctCLBackup, "", dir.c_str(), "S", "SRV1",
                                         pswdFile.c_str(), "", "", "NODE1", 21, data, 8, res, &len,
                                         0) == TA_RC_FAILED);
        CHILD_CHECK(noChildLeft());
        return 0;
    });
    EXPECT_EQ(0, rc);
}

TEST_F(TrustedAgent, AgentWithNothingToSendGivesFailure) {
    // No record for this node: the agent has nothing to send.
    int rc = runInChild([&] {
        agentBesideProgram();
        char out[TA_KEY_REPLY_SIZE];
        uint32_t len = 0;
        static const uint8_t key[16] = {};
        CHILD_CHECK(getKeyforNonRootUser(1, ctCLBackup, "", dir.c_str(), "", "SRV1",
                                         pswdFile.c_str(), "", "", "OTHERNODE", out, &len,
                                         key) == TA_RC_FAILED);
        CHILD_CHECK(noChildLeft());
        return 0;
    });
    EXPECT_EQ(0, rc);
}

TEST_F(TrustedAgent, AgentThatMayNotBeStartedIsRefused) {
    // Mode 0755 lacks the set-user-id bit and gives 138. Mode 04744 has the bit but leaves the
    // unprivileged user no right to execute, which gives 161.
    struct Case {
        mode_t mode;
        int expect;
    } cases[] = {{0755, 138}, {04744, 161}};
    for (const Case &c : cases) {
        ASSERT_EQ(0, chmod(agent.c_str(), c.mode));
        int rc = runInChild([&] {
            agentBesideProgram();
            CHILD_CHECK(dropToUser());
            char out[TA_KEY_REPLY_SIZE];
            uint32_t len = 0;
            int got = getKeys(ctCLBackup, out, &len);
            if (got != c.expect)
                fprintf(stderr, "mode %o: %d\n", c.mode, got);
            CHILD_CHECK(got == c.expect);
            return 0;
        });
        EXPECT_EQ(0, rc) << std::oct << c.mode;
    }
    EXPECT_NE(0, access(argsFile.c_str(), F_OK)); // nothing was started
}

struct UpdateRecord {
    // The passwords are filled in by the callback, while rc is set beforehand and is the answer
    // the callback gives in place of a server.
    std::string oldPw, newPw;
    int rc;
};
int recordUpdate(void *ctx, const uint8_t *o, uint32_t ol, const uint8_t *n, uint32_t nl) {
    auto *u = static_cast<UpdateRecord *>(ctx);
    u->oldPw.assign(reinterpret_cast<const char *>(o), ol);
    u->newPw.assign(reinterpret_cast<const char *>(n), nl);
    return u->rc;
}

TEST_F(TrustedAgent, ExpiredPasswordExchange) {
    for (int serverRc : {0, 77}) {
        // A verdict left by the round before would otherwise pass for this round's result.
        unlink((argsFile + ".verdict").c_str());
        int rc = runInChild([&] {
            agentBesideProgram();
            CHILD_CHECK(dropToUser());
            UpdateRecord u{"", "", serverRc};
            const uint8_t key[8] = {9, 9, 9, 9, 9, 9, 9, 9};
            int got = taExpiredPasswordExchange(1, ctCLBackup, "", dir.c_str(), "", "SRV1",
                                                pswdFile.c_str(), "", "", "NODE1", 21, 1, key, 8,
                                                1000, 1001, 1, recordUpdate, &u);
            // The callback's code comes back unchanged. With 0 the agent also receives the
            // verdict, starting with the 1000, 1001 and 1 passed above; with 77 it only sees its
            // input end.
            CHILD_CHECK(got == serverRc);
            CHILD_CHECK(u.oldPw == "OLDPW" && u.newPw == "NEWPWXY");
            CHILD_CHECK(noChildLeft());
            return 0;
        });
        ASSERT_EQ(0, rc);
        std::ifstream f(argsFile + ".verdict");
        std::string verdict((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
        EXPECT_EQ(serverRc == 0 ? "1000 1001 1 67" : "none", verdict);
    }
}

// The session's expired-password callback: without a session key the agent is
// never started; with one the passwords the agent made go to the server in
// VerUpd, and the agent is told to store the new one only after the server's
// commit.  The sign-on type is back to its old value every time.
TEST_F(TrustedAgent, ExpiredPasswordCallbackOfTheSession) {
    // A null verdict means that no agent may start at all, while "none" means that one started,
    // handed over its passwords and was not told to store them. In the last case the server's vote
    // 2 with reason 14 makes 14 the expected result.
    struct Case {
        bool sessionKey;
        uint8_t vote, reason;
        int expect;
        const char *verdict;
    } cases[] = {{false, 1, 0, TA_RC_FAILED, nullptr},
                 {true, 1, 0, 0, "1000 1001 1 67"},
                 {true, 2, 14, 14, "none"}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.expect);
        // The absence of this file is the proof that no agent ran, so it must not survive from an
        // earlier case.
        unlink(argsFile.c_str());
        unlink((argsFile + ".verdict").c_str());
        int rc = runInChild([&] {
            agentBesideProgram();
            CHILD_CHECK(dropToUser());
            mpPoolInit();
            Sess_o *session = new_SessionObject(nullptr, 0);
            CHILD_CHECK(session != nullptr);
            VerbTestPeer peer;
            session->sessSetVerbLink(&peer);
            session->sessClose(); // the callback opens it itself
            // The canned peer answers no sign-on: the open stops at the
            // connection, without the default negotiation.
            session->callbacks.negotiate = nullptr;
            pswdFileInfo info{};
            info.path = pswdFile.data();
            info.ownerUid = 1000;
            info.ownerGid = 1001;
            info.setUid = 1;
            session->pswdFI = &info;
            session->sessSetString(5, "NODE1");
            session->sessSetUint8(79, 2);
            session->sessSetUint8(19, 4);
            if (c.sessionKey) {
                const uint8_t key[16] = {7, 7, 7};
                sessSetSessKey(session, key);
                session->sessSetUint8(23, 1);
            }
            psPtrsInitPUX(session);
            CHILD_CHECK(session->callbacks.expiredGenerate == taPswdExpGenerate);
            peer.addEndTxn(c.vote, c.reason);
            // Whatever was sent while the session was set up is dropped, so the count below covers
            // the callback's verbs alone.
            peer.sent.clear();
            int got = session->callbacks.expiredGenerate(session);
            if (got != c.expect)
                fprintf(stderr, "taPswdExpGenerate: %d\n", got);
            CHILD_CHECK(got == c.expect);
            CHILD_CHECK(session->sessGetUint8(19) == 4);
            CHILD_CHECK(noChildLeft());
            if (c.sessionKey) {
                // BeginTxn, VerUpd {0, 5} {5, 7} with both passwords, EndTxn.
                CHILD_CHECK(peer.sent.size() == 3);
                const std::vector<uint8_t> &v = peer.sent[1];
                // The 24 bytes are a 4-byte header, two descriptors of 4 bytes each and 12 bytes
                // of passwords. Each descriptor is an offset and a length, high byte first: the
                // old password at 0 with 5 bytes, the new one at 5 with 7.
                CHILD_CHECK(v.size() == 24 && v[2] == 0xDA);
                const uint8_t descriptors[8] = {0, 0, 0, 5, 0, 5, 0, 7};
                CHILD_CHECK(memcmp(v.data() + 4, descriptors, 8) == 0);
                CHILD_CHECK(memcmp(v.data() + 12, "OLDPWNEWPWXY", 12) == 0);
            } else {
                CHILD_CHECK(peer.sent.empty());
            }
            // The session points to info and peer, which are locals of this child, so both are
            // detached before the session is deleted.
            session->pswdFI = nullptr;
            session->sessSetVerbLink(nullptr);
            delete_SessionObject(session);
            return 0;
        });
        ASSERT_EQ(0, rc);
        if (c.verdict == nullptr) {
            EXPECT_NE(0, access(argsFile.c_str(), F_OK)); // no agent was started
            continue;
        }
        EXPECT_EQ("C", recordedArgs()[puxRequest]);
        EXPECT_EQ("2", recordedArgs()[puxCryptoType]);
        std::ifstream f(argsFile + ".verdict");
        std::string verdict((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
        EXPECT_EQ(c.verdict, verdict);
    }
}

} // namespace
