// The trusted agent's requests over its pipes, driven byte by byte against
// the installed set-user-id agent run by an ordinary user: enciphering and
// deciphering under the node's password key (checked against the test
// peer's own derivation), the encryption-key record, the new password of an
// expired one, and the exit lines in the error log.
#include "trustedagent/tests/installed_agent.h"

#include "session/code_set.h"

#include <algorithm>
#include <sys/resource.h>

using namespace tatest;
using namespace vudpeer;

namespace {

const char ERROR_LOG[] = "/etc/pelk/vudpux.log";
const char ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_.-+&";

class AgentRequests : public InstalledAgent {
protected:
    std::vector<std::string> args(char request, uint8_t cryptoType = 1) {
        std::vector<std::string> a = agentArgs(request);
        a[puxCryptoType] = std::to_string(cryptoType);
        return a;
    }
    // One exchange: the request bytes, then the whole reply and the code.
    struct Result {
        Bytes reply;
        int exit;
    };
    Result exchange(const std::vector<std::string> &a, const Bytes &request) {
        AgentProcess agent;
        agent.start(a, uid, gid);
        agent.send(request);
        agent.closeRequest();
        Result r;
        r.reply = agent.readRest();
        r.exit = agent.wait();
        return r;
    }
    static Bytes join(std::initializer_list<Bytes> parts) {
        Bytes all;
        for (const Bytes &p : parts)
            all.insert(all.end(), p.begin(), p.end());
        return all;
    }
    std::string errorLog() { return readFile(ERROR_LOG); }
};

// 'A' with flag 0 enciphers the data under the key of the stored node
// password (upper-cased, in the server's character set) exactly as the
// server derives it; 'B' deciphers it again.  The reply has the cipher's
// length: DES keeps it, AES pads to its block (so AES data must stay within
// 48 bytes to come back through the 64 bytes that 'B' takes).
TEST_F(AgentRequests, BuffersAreCipheredUnderTheNodePasswordKey) {
    RUN_IN_AGENT_NAMESPACE();
    storeNodePassword("secret9");
    struct Case {
        uint8_t type, charSet;
        size_t length, replyLength;
    } cases[] = {{1, 21, 10, 10}, {1, 22, 64, 64}, {2, 21, 10, 16}, {2, 22, 48, 64}, {1, 21, 1, 1}};
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.type) + "/" + std::to_string(c.charSet) + "/" +
                     std::to_string(c.length));
        Bytes data = peerRandom(c.length);
        Bytes key = peerPasswordKey(c.type, "SECRET9", c.charSet), expected;
        ASSERT_TRUE(peerCipher(c.type, true, key, data, expected));
        Result enc = exchange(args('A', c.type), join({{0, c.charSet}, data}));
        EXPECT_EQ(0, enc.exit);
        EXPECT_EQ(c.replyLength, enc.reply.size());
        EXPECT_EQ(expected, enc.reply);
        Result dec = exchange(args('B', c.type), join({{0, c.charSet}, enc.reply}));
        EXPECT_EQ(0, dec.exit);
        EXPECT_EQ(data, dec.reply);
    }
}

// Requests that lack what they need end with their code and no reply; when
// the first byte never comes, or the key of 'A' comes short, the agent ends
// at once without an exit line.
TEST_F(AgentRequests, IncompleteOrUnservableRequests) {
    RUN_IN_AGENT_NAMESPACE();
    writeSystemOptions(std::string("   ERRORLOGNAME ") + ERROR_LOG + "\n");
    struct Case {
        const char *what;
        char request;
        uint8_t cryptoType;
        Bytes bytes;
        int exit;
        bool exitLine;
    } cases[] = {
        {"nothing at all", 'A', 1, {}, 297, false},
        {"nothing at all", 'B', 1, {}, 297, false},
        {"a key of 15 bytes", 'A', 1, join({{1}, Bytes(15, 7)}), 297, false},
        {"no data", 'A', 1, {0, 21}, 297, true},
        {"no code page", 'B', 1, {0}, 297, true},
        {"flag 1 of 'B'", 'B', 1, {1, 21, 1, 2, 3}, 0, false},
        {"unknown cipher", 'A', 4, {0, 21, 1, 2, 3}, 109, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        truncate(ERROR_LOG, 0); // no log yet the first time
        Result r = exchange(args(c.request, c.cryptoType), c.bytes);
        EXPECT_EQ(c.exit & 0xFF, r.exit);
        EXPECT_TRUE(r.reply.empty());
        std::string line = "PUX EXIT rc = " + std::to_string(c.exit) + "\n";
        EXPECT_EQ(c.exitLine, errorLog().find(line) != std::string::npos) << errorLog();
    }

    // Without a stored password there is nothing to cipher with.
    ASSERT_EQ(0, unlink(PSWD_FILE));
    Result r = exchange(args('A'), {0, 21, 1, 2, 3});
    EXPECT_EQ(168, r.exit);
    EXPECT_TRUE(r.reply.empty());
    EXPECT_NE(std::string::npos, errorLog().find("PUX EXIT rc = 168\n"));
}

// 'A' with a non-zero flag hands back the 192-byte encryption-key record of
// the agent's own node and server; other records of the file stay unseen.
TEST_F(AgentRequests, KeyRecordOfTheOwnNode) {
    RUN_IN_AGENT_NAMESPACE();
    std::string path;
    pswdFileInfo info = fileInfo(path);
    ASSERT_EQ(0, dsSetPassword(&info, PSWD_TYPE_ENCRYPTION, "KEYPASSWORD1", nullptr, nullptr, NODE,
                               SERVER, PSWD_DIR, INSTALL_DIR, nullptr, PSWD_FILE));
    ASSERT_EQ(0, dsSetPassword(&info, PSWD_TYPE_ENCRYPTION, "OTHERKEY", nullptr, nullptr, "NODE2",
                               SERVER, PSWD_DIR, INSTALL_DIR, nullptr, PSWD_FILE));
    Result r = exchange(args('A'), join({{1}, peerRandom(16)}));
    EXPECT_EQ(0, r.exit);
    ASSERT_EQ(192u, r.reply.size());
    EXPECT_EQ("KEYPASSWORD1", std::string(reinterpret_cast<const char *>(r.reply.data())));
    std::string all(r.reply.begin(), r.reply.end());
    EXPECT_EQ(std::string::npos, all.find("OTHERKEY"));
    EXPECT_EQ(std::string::npos, all.find(NODE_PASSWORD));
}

// The exit line goes to the error log of the system options when the code
// is not 0 or the caller traces the agent; a log that is a symbolic link is
// not written through.
TEST_F(AgentRequests, ExitLinesInTheOwnErrorLog) {
    RUN_IN_AGENT_NAMESPACE();
    writeSystemOptions(std::string("   ERRORLOGNAME ") + ERROR_LOG + "\n");
    for (const char *trace : {"0", "1"}) {
        std::vector<std::string> a = args('B');
        a[puxTraceTrusted] = trace;
        EXPECT_EQ(0, exchange(a, {1}).exit);
    }
    std::string log = errorLog();
    EXPECT_EQ(1u, size_t(std::count(log.begin(), log.end(), '\n'))) << log;
    EXPECT_NE(std::string::npos, log.find(" PUX EXIT rc = 0\n")) << log;
    struct stat st;
    ASSERT_EQ(0, stat(ERROR_LOG, &st));
    EXPECT_EQ(0600u, st.st_mode & 0777);

    // The error log named in the caller's arguments is never written.
    std::vector<std::string> a = args('A');
    a[puxErrorLog] = "/etc/pelk/caller.log";
    exchange(a, {});
    EXPECT_NE(0, access("/etc/pelk/caller.log", F_OK));

    writeFile("/etc/pelk/target", "untouched\n", 0644);
    ASSERT_EQ(0, unlink(ERROR_LOG));
    ASSERT_EQ(0, symlink("/etc/pelk/target", ERROR_LOG));
    EXPECT_EQ(297 & 0xFF, exchange(args('A'), {0, 21}).exit);
    EXPECT_EQ("untouched\n", readFile("/etc/pelk/target"));
}

// The error log named in a directory another user controls: that user
// puts a link there to a directory of root's alone, and a refused request
// (which writes an exit line) must not make root's agent create or write a
// file in it.  A link of root's on the way is followed; one of another
// user's, even in a sticky directory of root's, is not.
TEST_F(AgentRequests, TheErrorLogIsNotWrittenThroughAnotherUsersDirectory) {
    RUN_IN_AGENT_NAMESPACE();
    ASSERT_EQ(0, mkdir("/etc/pelk/shared", 0755));
    ASSERT_EQ(0, chown("/etc/pelk/shared", uid, gid));
    ASSERT_EQ(0, mkdir("/etc/pelk/shared/logs", 0755));
    ASSERT_EQ(0, mkdir("/etc/pelk/private", 0700));
    ASSERT_EQ(0, mkdir("/etc/pelk/sticky", 0777));
    ASSERT_EQ(0, chmod("/etc/pelk/sticky", 01777));
    ASSERT_EQ(0, symlink("/etc/pelk/private", "/etc/pelk/byroot"));
    ASSERT_EQ(0, symlink("../private", "/etc/pelk/sticky/rootsrelative"));
    pid_t child = fork();
    ASSERT_LE(0, child);
    if (child == 0) {
        bool ok = vudtest::becomeUser(uid, gid) && rmdir("/etc/pelk/shared/logs") == 0 &&
                  symlink("/etc/pelk/private", "/etc/pelk/shared/logs") == 0 &&
                  symlink("/etc/pelk/private", "/etc/pelk/sticky/users") == 0;
        _exit(ok ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(child, waitpid(child, &status, 0));
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    struct Case {
        const char *dir;
        bool written;
    } cases[] = {
        {"/etc/pelk/shared/logs", false},         // another user's directory on the way
        {"/etc/pelk/sticky/users", false},        // another user's link in a sticky directory
        {"/etc/pelk/byroot", true},               // root's link in root's directory
        {"/etc/pelk/sticky/rootsrelative", true}, // root's relative link
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.dir);
        unlink("/etc/pelk/private/vudpux.log");
        writeSystemOptions(std::string("   ERRORLOGNAME ") + c.dir + "/vudpux.log\n");
        EXPECT_EQ(297 & 0xFF, exchange(args('A'), {0, 21}).exit);
        if (c.written)
            EXPECT_NE(std::string::npos, readFile("/etc/pelk/private/vudpux.log").find("PUX EXIT"));
        else
            EXPECT_NE(0, access("/etc/pelk/private/vudpux.log", F_OK))
                << "root's agent wrote " << readFile("/etc/pelk/private/vudpux.log");
    }
}

// A caller refused over and over adds one line to root's error log, not
// one per call; another line between them is kept, and so is the next
// refusal after it.
TEST_F(AgentRequests, RepeatedExitLinesAreWrittenOnce) {
    RUN_IN_AGENT_NAMESPACE();
    std::string logLine = std::string("   ERRORLOGNAME ") + ERROR_LOG + "\n";
    writeSystemOptions(logLine + "   USERS root\n", false);
    for (int i = 0; i < 5; i++)
        EXPECT_EQ(138, exchange(args('B'), {0, 21}).exit);
    std::string log = errorLog();
    EXPECT_EQ(1u, size_t(std::count(log.begin(), log.end(), '\n'))) << log;
    EXPECT_NE(std::string::npos, log.find(" PUX EXIT rc = 138\n")) << log;

    writeSystemOptions(logLine);
    EXPECT_EQ(297 & 0xFF, exchange(args('A'), {0, 21}).exit);
    EXPECT_EQ(297 & 0xFF, exchange(args('A'), {0, 21}).exit);
    writeSystemOptions(logLine + "   USERS root\n", false);
    EXPECT_EQ(138, exchange(args('B'), {0, 21}).exit);
    log = errorLog();
    EXPECT_EQ(3u, size_t(std::count(log.begin(), log.end(), '\n'))) << log;
    size_t first = log.find(" PUX EXIT rc = 138\n");
    size_t other = log.find(" PUX EXIT rc = 297\n");
    EXPECT_LT(first, other) << log;
    EXPECT_NE(std::string::npos, log.find(" PUX EXIT rc = 138\n", other)) << log;
    struct stat st;
    ASSERT_EQ(0, stat(ERROR_LOG, &st));
    EXPECT_EQ(0600u, st.st_mode & 0777);
}

// Any local user may run the agent and be refused, and a refusal writes an
// exit line under the error log's lock.  The user may also stop the agent
// (its real user id is the user's), so a user who stops one of its agents
// while that agent holds the lock must not hold up the agents of others.
// The user's process below stops and continues its refused agent until it
// is stopped with the lock held (seen in /proc/locks, which anyone reads);
// another agent must then still end within a few seconds, its line written.
TEST_F(AgentRequests, AnAgentStoppedHoldingTheLogLockHoldsUpNoOther) {
    RUN_IN_AGENT_NAMESPACE();
    std::string logLine = std::string("   ERRORLOGNAME ") + ERROR_LOG + "\n";
    writeSystemOptions(logLine + "   USERS root\n", false);
    struct stat logSt;
    EXPECT_EQ(138, exchange(args('B'), {0, 21}).exit);
    ASSERT_EQ(0, stat(ERROR_LOG, &logSt));

    std::vector<std::string> a = args('B');
    a[puxPipe0] = "3";
    a[puxPipe1] = "4";
    a[puxPipe2] = "5";
    a[puxPipe3] = "6";
    std::vector<char *> argv;
    for (std::string &s : a)
        argv.push_back(s.data());
    argv.push_back(nullptr);
    int report[2];
    ASSERT_EQ(0, pipe(report));
    // The flock line of /proc/locks for the log's inode: "... <pid> maj:min:ino ...".
    char inode[64];
    snprintf(inode, sizeof inode, ":%llu ", static_cast<unsigned long long>(logSt.st_ino));
    pid_t attacker = fork();
    ASSERT_GE(attacker, 0);
    if (attacker == 0) {
        close(report[0]);
        if (!vudtest::becomeUser(uid, gid))
            _exit(126);
        for (int round = 0; round < 3000; round++) {
            pid_t agent = fork();
            if (agent == 0) {
                int null = open("/dev/null", O_RDWR);
                dup2(null, 1);
                dup2(null, 2);
                execv(AGENT, argv.data());
                _exit(127);
            }
            for (;;) {
                if (kill(agent, SIGSTOP) != 0)
                    break;
                int status = 0;
                if (waitpid(agent, &status, WUNTRACED) != agent || !WIFSTOPPED(status))
                    break;
                std::string locks = readFile("/proc/locks");
                std::string mine = " " + std::to_string(agent) + " ";
                bool held = false;
                for (size_t at = 0, end; at < locks.size(); at = end + 1) {
                    end = locks.find('\n', at);
                    if (end == std::string::npos)
                        end = locks.size();
                    std::string row = locks.substr(at, end - at);
                    if (row.find("FLOCK") != std::string::npos &&
                        row.find(mine) != std::string::npos && row.find(inode) != std::string::npos)
                        held = true;
                }
                if (held) {
                    pid_t p = agent;
                    if (write(report[1], &p, sizeof p) != sizeof p)
                        _exit(1);
                    pause(); // the agent stays stopped until the test ends
                    _exit(0);
                }
                kill(agent, SIGCONT);
            }
            waitpid(agent, nullptr, 0);
        }
        _exit(2);
    }
    close(report[1]);
    pid_t stopped = -1;
    struct pollfd p = {report[0], POLLIN, 0};
    bool caught = poll(&p, 1, 120000) == 1 && read(report[0], &stopped, sizeof stopped) ==
                                                  ssize_t(sizeof stopped);
    close(report[0]);
    if (!caught) {
        kill(attacker, SIGKILL);
        waitpid(attacker, nullptr, 0);
        GTEST_SKIP() << "the user's process never stopped its agent holding the lock";
    }

    // Another agent, of another run, refused too: it ends, and its line is in.
    writeSystemOptions(logLine);
    AgentProcess other;
    ASSERT_NO_FATAL_FAILURE(other.start(args('A'), uid, gid));
    other.send({0, 21});
    other.closeRequest();
    bool ended = false;
    for (int i = 0; i < 100 && !ended; i++) {
        ended = !other.running();
        if (!ended)
            usleep(50000);
    }
    EXPECT_TRUE(ended) << "an agent waits for the stopped one's lock";
    if (ended) {
        EXPECT_EQ(297 & 0xFF, other.wait());
        EXPECT_NE(std::string::npos, errorLog().find(" PUX EXIT rc = 297\n")) << errorLog();
    }
    kill(stopped, SIGKILL);
    kill(attacker, SIGKILL);
    waitpid(attacker, nullptr, 0);
}

// 'C' as the client drives it: the old and the new password come back
// upper-cased, in the server's character set and enciphered under the
// caller's key; only the verdict 67 or 68 stores the new one, in a file
// that keeps its owner whatever owner the caller names.
class ExpiredPassword : public AgentRequests {
protected:
    struct Round {
        std::string oldPswd, newPswd; // deciphered and converted back
        int exit = -1;
    };
    // tail: the last four words (owner uid, gid, set-user-id flag,
    // verdict); fewer are sent when it is shorter, then the pipe closes.
    Round renew(uint8_t type, uint8_t charSet, const std::vector<uint32_t> &tail) {
        Round r;
        Bytes key = peerRandom(peerKeySize(type));
        AgentProcess agent;
        agent.start(args('C', type), uid, gid);
        agent.send(join({{charSet, 1, uint8_t(key.size())}, key}));
        Bytes blocks[2];
        for (Bytes &b : blocks) {
            uint32_t length = agent.readU32();
            EXPECT_LE(length, 81u);
            b = agent.read(std::min<uint32_t>(length, 81));
        }
        for (uint32_t word : tail)
            agent.sendU32(word);
        agent.closeRequest();
        r.exit = agent.wait();
        std::string *texts[2] = {&r.oldPswd, &r.newPswd};
        for (int i = 0; i < 2; i++) {
            Bytes clear;
            if (!blocks[i].empty()) {
                EXPECT_TRUE(peerCipher(type, false, key, blocks[i], clear));
            }
            if (charSet == 22)
                Cvt2ClientCS(22, clear.data(), uint32_t(clear.size()));
            texts[i]->assign(clear.begin(), clear.end());
        }
        return r;
    }
};

TEST_F(ExpiredPassword, OnlyAnAcceptedChangeIsStored) {
    RUN_IN_AGENT_NAMESPACE();
    storeNodePassword("secret9");
    struct Case {
        const char *what;
        uint8_t type, charSet;
        std::vector<uint32_t> tail;
        bool stored;
    } cases[] = {
        {"pipe closed after the blocks", 1, 21, {}, false},
        {"pipe closed within the tail", 1, 21, {uid, gid, 1}, false},
        {"verdict 66", 1, 21, {uid, gid, 1, 66}, false},
        {"verdict 67", 1, 21, {uid, gid, 1, 67}, true},
        {"verdict 68, AES", 2, 21, {uid, gid, 1, 68}, true},
        {"verdict 67, EBCDIC", 1, 22, {uid, gid, 0, 67}, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::string before = storedPassword();
        Round r = renew(c.type, c.charSet, c.tail);
        EXPECT_EQ(0, r.exit);
        // Upper-cased: the stored old one may be in lower case.
        std::string upperBefore = before;
        std::transform(upperBefore.begin(), upperBefore.end(), upperBefore.begin(), ::toupper);
        EXPECT_EQ(upperBefore, r.oldPswd);
        EXPECT_EQ(63u, r.newPswd.size());
        EXPECT_EQ(std::string::npos, r.newPswd.find_first_not_of(ALPHABET)) << r.newPswd;
        EXPECT_EQ(c.stored ? r.newPswd : before, storedPassword());
        struct stat st;
        ASSERT_EQ(0, stat(PSWD_FILE, &st));
        EXPECT_EQ(0u, st.st_uid);
        EXPECT_EQ(0u, st.st_gid);
        EXPECT_EQ(0600u, st.st_mode & 07777);
    }

    // A file that belongs to another owner keeps that owner.
    ASSERT_EQ(0, chown(PSWD_FILE, 4321, 4322));
    Round r = renew(1, 21, {uid, gid, 1, 67});
    EXPECT_EQ(0, r.exit);
    EXPECT_EQ(r.newPswd, storedPassword());
    struct stat st;
    ASSERT_EQ(0, stat(PSWD_FILE, &st));
    EXPECT_EQ(4321u, st.st_uid);
    EXPECT_EQ(4322u, st.st_gid);
}

// Without a stored password the old one is empty, and the new one is still
// made and stored.
TEST_F(ExpiredPassword, FirstPasswordOfANode) {
    RUN_IN_AGENT_NAMESPACE();
    ASSERT_EQ(0, unlink(PSWD_FILE));
    Round r = renew(1, 21, {uid, gid, 1, 67});
    EXPECT_EQ(0, r.exit);
    EXPECT_EQ("", r.oldPswd);
    EXPECT_EQ(63u, r.newPswd.size());
    EXPECT_EQ(r.newPswd, storedPassword());
}

// The passwords never leave the agent in the clear or under a key shorter
// than the cipher's; a key length above 16 is a broken request.
TEST_F(ExpiredPassword, RefusedWithoutAProperSessionKey) {
    RUN_IN_AGENT_NAMESPACE();
    struct Case {
        const char *what;
        uint8_t type;
        Bytes head;
        int exit;
    } cases[] = {
        {"encipher flag 2", 1, join({{21, 2, 8}, Bytes(8, 1)}), 138},
        {"encipher flag 0", 1, join({{21, 0, 8}, Bytes(8, 1)}), 138},
        {"4-byte key for DES", 1, join({{21, 1, 4}, Bytes(4, 1)}), 138},
        {"8-byte key for AES", 2, join({{21, 1, 8}, Bytes(8, 1)}), 138},
        {"key length 17", 1, join({{21, 1, 17}, Bytes(17, 1)}), 297},
        {"key cut short", 1, join({{21, 1, 8}, Bytes(5, 1)}), 297},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Result r = exchange(args('C', c.type), c.head);
        EXPECT_EQ(c.exit & 0xFF, r.exit);
        EXPECT_TRUE(r.reply.empty());
        EXPECT_EQ(NODE_PASSWORD, storedPassword());
    }
}

// The caller's resource limits and ignored signals pass to the agent: with
// a file-size limit below the password file's size and SIGXFSZ ignored, the
// rewrite of an accepted change fails; the file must stay whole, with the
// old password, and the agent must say that it failed.
TEST_F(ExpiredPassword, ACallersFileSizeLimitCutsNoFileShort) {
    RUN_IN_AGENT_NAMESPACE();
    std::string before = readFile(PSWD_FILE);
    ASSERT_GT(before.size(), 64u);
    Bytes key = peerRandom(peerKeySize(1));
    AgentProcess agent;
    struct rlimit saved;
    ASSERT_EQ(0, getrlimit(RLIMIT_FSIZE, &saved));
    struct rlimit small = saved;
    small.rlim_cur = 64;
    struct sigaction ignore{}, old{};
    ignore.sa_handler = SIG_IGN;
    ASSERT_EQ(0, sigaction(SIGXFSZ, &ignore, &old));
    ASSERT_EQ(0, setrlimit(RLIMIT_FSIZE, &small));
    agent.start(args('C', 1), uid, gid);
    setrlimit(RLIMIT_FSIZE, &saved);
    sigaction(SIGXFSZ, &old, nullptr);
    agent.send(join({{21, 1, uint8_t(key.size())}, key}));
    for (int i = 0; i < 2; i++) {
        uint32_t length = agent.readU32();
        ASSERT_LE(length, 81u);
        agent.read(length);
    }
    for (uint32_t word : {uint32_t(uid), uint32_t(gid), 1u, 67u})
        agent.sendU32(word);
    agent.closeRequest();
    EXPECT_NE(0, agent.wait());
    EXPECT_EQ(before, readFile(PSWD_FILE));
    EXPECT_EQ(NODE_PASSWORD, storedPassword());
}

// The node's password is handed out and replaced only for the callers the
// system options name: with no USERS and no GROUPS, or lists that leave the
// caller out, the agent sends no block and stores nothing; root is served.
TEST_F(ExpiredPassword, OnlyNamedCallersMayRenewThePassword) {
    RUN_IN_AGENT_NAMESPACE();
    Bytes key(8, 7);
    Bytes head = join({{21, 1, 8}, key});
    Bytes tail;
    for (uint32_t word : {uint32_t(uid), uint32_t(gid), 1u, 67u}) {
        const uint8_t *b = reinterpret_cast<const uint8_t *>(&word);
        tail.insert(tail.end(), b, b + 4);
    }
    for (const char *extra : {"", "   GROUPS root\n", "   USERS root\n"}) {
        SCOPED_TRACE(std::string("options '") + extra + "'");
        writeSystemOptions(extra, false);
        Result r = exchange(args('C'), join({head, tail}));
        EXPECT_EQ(138, r.exit);
        EXPECT_TRUE(r.reply.empty());
        EXPECT_EQ(NODE_PASSWORD, storedPassword());
    }
    writeSystemOptions("", false);
    uid_t user = uid;
    gid_t group = gid;
    uid = 0;
    gid = 0;
    Round r = renew(1, 21, {0, 0, 1, 67});
    uid = user;
    gid = group;
    EXPECT_EQ(0, r.exit);
    EXPECT_EQ(NODE_PASSWORD, r.oldPswd);
    EXPECT_EQ(r.newPswd, storedPassword());
}

} // namespace
