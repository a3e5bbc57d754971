// The root daemon as a program: started with its own port mapper and DMAPI
// broker in a private network and mount namespace, reached over RPC by the
// generated client stubs and by a raw client of malformed requests.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <fcntl.h>
#include <poll.h>

#include <chrono>
#include <fstream>

#include "hsm/common/program_identity.h"
#include "hsm/rootd/rootd_proc_files.h"
#include "hsm/rootd/rootd_transport.h"
#include "testing/rootd_calls.h"
#include "testing/rootd_netns.h"
#include "testing/test_user.h"

using namespace vudtest;

namespace {

// The descriptor of the daemon that has path open, -1 when none.
int daemonFdOf(pid_t pid, const std::string &path) {
    std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    for (int fd = 0; fd < 256; fd++) {
        char link[4096];
        ssize_t n = readlink((dir + "/" + std::to_string(fd)).c_str(), link, sizeof link - 1);
        if (n > 0 && std::string(link, static_cast<size_t>(n)) == path)
            return fd;
    }
    return -1;
}

// The flags line of a descriptor of a process (octal).
unsigned fdFlags(pid_t pid, int fd) {
    std::string info = rootdReadFile("/proc/" + std::to_string(pid) + "/fdinfo/" + std::to_string(fd));
    size_t at = info.find("flags:");
    return at == std::string::npos ? 0 : static_cast<unsigned>(std::strtoul(info.c_str() + at + 6, nullptr, 8));
}

// The fields "TYPE MODE START END" of lslocks for each lock pid holds, one
// line each, empty when it lists none; what lslocks said last goes to
// *said.  lslocks looks up the process of every lock of the machine and,
// when a holder ends during its scan, fails ("failed to parse") or lists
// nothing: it is asked again, for up to two seconds, until it lists a lock
// of pid (the daemon holds its lock throughout).
std::string lslocksOf(pid_t pid, std::string *said) {
    const std::string id = std::to_string(pid);
    for (int attempt = 0; attempt < 100; attempt++) {
        if (attempt > 0)
            usleep(20000);
        *said = rootdShell("lslocks -n -o PID,TYPE,MODE,START,END,PATH -p " + id);
        std::string held;
        std::istringstream lines(*said);
        for (std::string line; std::getline(lines, line);) {
            std::istringstream f(line);
            std::string p, type, mode, start, end;
            f >> p >> type >> mode >> start >> end;
            // The path lslocks shows for a file of a private tmpfs is not
            // reliable: the file is matched by its inode in /proc/locks.
            if (p == id)
                held += (held.empty() ? "" : "\n") + type + " " + mode + " " + start + " " + end;
        }
        if (!held.empty())
            return held;
    }
    return "";
}

pid_t createSession(RootdClient &c, pid_t owner, dm_sessid_t *sid, int *err, int pool = 0,
                    const char *info = "rootdtest", dm_sessid_t old = 0) {
    rdmcreatesession_1_argument a{};
    a.confirm = rootdToken();
    a.oldsid = old;
    a.sessinfo = const_cast<char *>(info);
    a.pid = owner;
    a.poolsize = pool;
    RootdReply rep;
    rep.stat = rdmcreatesession_1(&a, &rep.r, c.get());
    if (rep.stat != RPC_SUCCESS || rep.dataLen() != ROOTD_REC_SESSION)
        return -1;
    RootdRecordReader rd = rep.reader();
    *sid = rd.u64();
    int rc = rd.i32();
    *err = rep.r.err;
    return rc;
}

} // namespace

TEST(RootdDaemon, StartsDetachedRegistersAndHoldsItsPidFile) {
    if (!rootdInner())
        return runRootdInner("RootdDaemon.StartsDetachedRegistersAndHoldsItsPidFile");
    RootdNetns ns;
    ASSERT_TRUE(ns.setUp()) << "the broker did not start";

    // A link in place of the pid file is not followed: the start fails and
    // the link's target stays as it was.
    std::string victim = ns.base() + "/victim";
    std::ofstream(victim) << "keep\n";
    ASSERT_EQ(symlink(victim.c_str(), kRootdPidFile), 0);
    ASSERT_EQ(ns.startDaemon(), 0);
    int st = -1;
    ASSERT_GT(ns.waitAnyExit(10000, &st), 0);
    EXPECT_EQ(st, 1);
    EXPECT_EQ(rootdReadFile(victim), "keep\n");
    unlink(kRootdPidFile);

    // A pid file left by an earlier daemon, given to another user and
    // writable by all, becomes root's and 0644.
    {
        std::ofstream(kRootdPidFile) << "12345\n";
        ASSERT_EQ(chown(kRootdPidFile, 2, 2), 0);
        ASSERT_EQ(chmod(kRootdPidFile, 0666), 0);
    }
    ASSERT_EQ(ns.startDaemon(), 0) << "the starting parent ends with 0";
    pid_t pid = ns.waitDaemonReady();
    ASSERT_GT(pid, 0) << rootdShell("rpcinfo -p");

    EXPECT_EQ(rootdReadFile(kRootdPidFile), std::to_string(pid) + "\n");
    struct stat sb;
    ASSERT_EQ(stat(kRootdPidFile, &sb), 0);
    EXPECT_EQ(sb.st_mode & 07777, 0644u);
    EXPECT_EQ(sb.st_uid, 0u);
    EXPECT_EQ(sb.st_gid, 0u);

    std::string map = rootdShell("rpcinfo -p");
    EXPECT_NE(map.find("300767    1   tcp"), std::string::npos) << map;
    std::string ping = rootdShell("rpcinfo -t localhost 300767 1");
    EXPECT_NE(ping.find("ready and waiting"), std::string::npos) << ping;
    std::string v2 = rootdShell("rpcinfo -t localhost 300767 2");
    EXPECT_NE(v2.find("mismatch"), std::string::npos) << v2;
    // The transport listens on the loopback address only.
    std::string listening = rootdShell("ss -ltnHp");
    int daemonSockets = 0;
    std::istringstream ls(listening);
    for (std::string line; std::getline(ls, line);) {
        if (line.find("\"vudrootd\"") == std::string::npos)
            continue;
        daemonSockets++;
        std::istringstream f(line);
        std::string state, rq, sq, local;
        f >> state >> rq >> sq >> local;
        EXPECT_EQ(local.rfind("127.0.0.1:", 0), 0u) << line;
    }
    EXPECT_EQ(daemonSockets, 1) << listening;

    // Byte 0 is write-locked by the daemon; the descriptor does not reach
    // the programs it starts.
    std::string locks;
    EXPECT_EQ(lslocksOf(pid, &locks), "POSIX WRITE 0 0") << locks;
    std::string procLocks = rootdReadFile("/proc/locks");
    std::string ino = ":" + std::to_string(sb.st_ino) + " 0 0";
    bool lockedFile = false;
    std::istringstream pl(procLocks);
    for (std::string line; std::getline(pl, line);)
        if (line.find(" " + std::to_string(pid) + " ") != std::string::npos &&
            line.find(ino) != std::string::npos && line.find("WRITE") != std::string::npos)
            lockedFile = true;
    EXPECT_TRUE(lockedFile) << procLocks;
    int fd = daemonFdOf(pid, kRootdPidFile);
    ASSERT_GE(fd, 0);
    EXPECT_NE(fdFlags(pid, fd) & O_CLOEXEC, 0u);

    // A second start: the parent ends with 0, the detached copy with 1,
    // and the file is the first daemon's.
    ASSERT_EQ(ns.startDaemon(), 0);
    ASSERT_GT(ns.waitAnyExit(10000, &st), 0);
    EXPECT_EQ(st, 1);
    EXPECT_EQ(rootdReadFile(kRootdPidFile), std::to_string(pid) + "\n");

    // A start by another user than root ends the same way.
    TestUser user("vrd");
    ASSERT_TRUE(user.ok()) << user.why();
    ASSERT_EQ(ns.startDaemon(user.uid(), user.gid()), 0);
    ASSERT_GT(ns.waitAnyExit(10000, &st), 0);
    EXPECT_EQ(st, 1);
    EXPECT_EQ(rootdReadFile(kRootdPidFile), std::to_string(pid) + "\n");
    EXPECT_EQ(kill(pid, 0), 0) << "the first daemon still runs";
}

TEST(RootdDaemon, TerminationWaitsForTheProcessesItServes) {
    if (!rootdInner())
        return runRootdInner("RootdDaemon.TerminationWaitsForTheProcessesItServes");
    RootdNetns ns;
    ASSERT_TRUE(ns.setUp()) << "the broker did not start";

    // Nothing registered: the pid file and the registration go, status 2.
    ASSERT_EQ(ns.startDaemon(), 0);
    pid_t pid = ns.waitDaemonReady();
    ASSERT_GT(pid, 0);
    auto t0 = std::chrono::steady_clock::now();
    ASSERT_EQ(kill(pid, SIGTERM), 0);
    EXPECT_EQ(ns.waitExit(pid, 5000), 2);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(1500));
    EXPECT_NE(access(kRootdPidFile, F_OK), 0);

    // A process with a session: it is asked to end first; the daemon ends
    // with 2 on the next pass, two seconds later, once the process is gone.
    ASSERT_EQ(ns.startDaemon(), 0);
    pid = ns.waitDaemonReady();
    ASSERT_GT(pid, 0);
    pid_t sleeper = RootdNetns::spawn({"sleep", "5"});
    ASSERT_GT(sleeper, 0);
    {
        RootdClient c;
        ASSERT_TRUE(c.ok());
        dm_sessid_t sid = 0;
        int err = -1;
        ASSERT_EQ(createSession(c, sleeper, &sid, &err), 0) << "errno " << err;
        EXPECT_NE(sid, 0u);
    }
    t0 = std::chrono::steady_clock::now();
    ASSERT_EQ(kill(pid, SIGTERM), 0);
    int st = 0;
    ASSERT_EQ(waitpid(sleeper, &st, 0), sleeper);
    ASSERT_TRUE(WIFSIGNALED(st));
    EXPECT_EQ(WTERMSIG(st), SIGTERM) << "the registered process got SIGTERM";
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(1500));
    EXPECT_EQ(ns.waitExit(pid, 8000), 2);
    auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_GT(took, std::chrono::milliseconds(1500));
    EXPECT_LT(took, std::chrono::milliseconds(4500));
    EXPECT_NE(access(kRootdPidFile, F_OK), 0) << "the pid file is removed";
    std::string map = rootdShell("rpcinfo -p");
    EXPECT_EQ(map.find("300767"), std::string::npos) << "the registration is gone: " << map;

    // Without a daemon the backup-archive command's client tries once and
    // does not wait.  (In a child: the RPC library keeps what a failed
    // client creation allocated.)
    t0 = std::chrono::steady_clock::now();
    pid_t probe = fork();
    if (probe == 0) {
        hsmSetWhoAmI("vudc");
        return_t r;
        CLIENT *clnt = reinterpret_cast<CLIENT *>(1);
        int rc = rpcInit(&r, sizeof r, &clnt);
        _exit(rc == 1 && clnt == nullptr ? 0 : 1);
    }
    ASSERT_GT(probe, 0);
    ASSERT_EQ(waitpid(probe, &st, 0), probe);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(2000));
}

TEST(RootdDaemon, AnswersMalformedRequestsAndServesOnlyRootAndItsGroups) {
    if (!rootdInner())
        return runRootdInner("RootdDaemon.AnswersMalformedRequestsAndServesOnlyRootAndItsGroups");
    TestUser served("vrs");
    TestUser other("vro");
    ASSERT_TRUE(served.ok()) << served.why();
    ASSERT_TRUE(other.ok()) << other.why();
    RootdNetns ns;
    // Each test user has a group of its own name.
    ASSERT_TRUE(ns.setUp("GROUPS " + served.name())) << "the broker did not start";
    ASSERT_EQ(ns.startDaemon(), 0);
    ASSERT_GT(ns.waitDaemonReady(), 0);

    std::string fresh = "tok:" + rootdTokenHex(rootdToken());
    struct Case {
        const char *what;
        int proc;
        std::string items;
        std::string expect; // the start of the raw client's line
    } cases[] = {
        {"null procedure", 0, "", "reply=accepted stat=0"},
        {"procedure 44", 44, "stale", "reply=accepted stat=3"},
        {"procedure 1000", 1000, "stale", "reply=accepted stat=3"},
        {"a 1025-character path", 2, "stale str:1025", "reply=accepted stat=4"},
        {"a 1024-character path, stale token", 2, "stale str:1024",
         "reply=accepted stat=0 data=- err=13 handle=0 buf=0"},
        {"a 257-character session text", 7, fresh + " hyper:0 str:257 int:2 int:0",
         "reply=accepted stat=4"},
        {"a 1025-byte handle", 1, fresh + " opaque:1025", "reply=accepted stat=4"},
        {"a 2097153-byte buffer", 11,
         fresh + " hyper:1 opaque:32 opaque:16 opaque:8 int:0 opaque:2097153",
         "reply=accepted stat=4"},
        {"a short record", 9, "stale hyper:1", "reply=accepted stat=4"},
        {"a stale token, procedure 9", 9,
         "stale hyper:1 opaque:32 opaque:16 opaque:8 uint:100",
         "reply=accepted stat=0 data=- err=13 handle=0 buf=0"},
        {"a stale token, procedure 4", 4, "stale opaque:32",
         "reply=accepted stat=0 data=- err=13 handle=0 buf=0"},
        {"a stale token, procedure 6", 6, "stale",
         "reply=accepted stat=0 data=- err=13 handle=0 buf=0"},
    };
    for (const Case &c : cases) {
        std::string got = rootdRaw(c.proc, c.items);
        EXPECT_EQ(got.substr(0, c.expect.size()), c.expect) << c.what << ": " << got;
    }

    // The daemon went on serving after every one of them.
    std::string ping = rootdShell("rpcinfo -t localhost 300767 1");
    EXPECT_NE(ping.find("ready and waiting"), std::string::npos) << ping;

    // The user is the kernel's: a member of the served group is served, any
    // other user's connection is closed before a byte of it is read,
    // whatever token it sends.
    EXPECT_EQ(rootdRaw(6, "stale", served.uid(), served.gid()),
              "reply=accepted stat=0 data=- err=13 handle=0 buf=0");
    std::string refused = rootdRaw(6, "tok:" + rootdTokenHex(rootdToken()), other.uid(), other.gid());
    EXPECT_EQ(refused, "closed") << refused;
    EXPECT_EQ(rootdRaw(0, "", other.uid(), other.gid()), "closed");
}

TEST(RootdDaemon, DmapiProceduresAnswerTheirRecords) {
    if (!rootdInner())
        return runRootdInner("RootdDaemon.DmapiProceduresAnswerTheirRecords");
    RootdNetns ns;
    std::string mnt = ns.addManagedFs();
    ASSERT_TRUE(ns.setUp()) << "the broker did not start";
    ASSERT_EQ(ns.startDaemon(), 0);
    ASSERT_GT(ns.waitDaemonReady(), 0);
    RootdClient c;
    ASSERT_TRUE(c.ok());

    // 6: the version string with its NUL, result 0.
    {
        confirm_t t = rootdToken();
        RootdReply rep;
        ASSERT_EQ(rdminitservice_1(&t, &rep.r, c.get()), RPC_SUCCESS);
        ASSERT_EQ(rep.dataLen(), ROOTD_REC_RESULT);
        EXPECT_EQ(rep.reader().i32(), 0);
        EXPECT_EQ(rep.tokenCheck(), 0);
        std::string v = rep.buf();
        ASSERT_FALSE(v.empty());
        EXPECT_EQ(v.back(), '\0');
        EXPECT_NE(v.find("DMAPI"), std::string::npos) << v;
    }
    // A reply token is the daemon's refreshed one, never the request's.
    {
        confirm_t t = rootdToken();
        confirm_t sent = t;
        RootdReply rep;
        ASSERT_EQ(rdminitservice_1(&t, &rep.r, c.get()), RPC_SUCCESS);
        ASSERT_EQ(rep.dataLen(), ROOTD_REC_RESULT);
        confirm_t back = rootdGetConfirm(reinterpret_cast<const uint8_t *>(rep.r.data.data_t_val) + 4);
        EXPECT_NE(back.cf_module, sent.cf_module);
        EXPECT_EQ(ckConfirm(&sent, CONFIRM_MODULE_DMAPI_CLIENT), CONFIRM_OWN_TOKEN);
    }

    // 7: a session for this process; 44 bytes: session id, result.
    dm_sessid_t sid = 0;
    int err = -1;
    ASSERT_EQ(createSession(c, getpid(), &sid, &err), 0) << err;
    ASSERT_NE(sid, 0u);
    // A session for pid 1 is refused.
    dm_sessid_t none = 0;
    EXPECT_EQ(createSession(c, 1, &none, &err), -1);
    EXPECT_EQ(err, EINVAL);

    // A file of the managed file system: its handle (2), an attribute set
    // (11) and read (9), its status (10) and bytes (12).
    std::string file = mnt + "/file";
    std::ofstream(file) << "0123456789";
    RootdReply ph;
    {
        rdmpathtohandle_1_argument a{};
        a.confirm = rootdToken();
        a.path = const_cast<char *>(file.c_str());
        ASSERT_EQ(rdmpathtohandle_1(&a, &ph.r, c.get()), RPC_SUCCESS);
        ASSERT_EQ(ph.dataLen(), ROOTD_REC_RESULT);
        ASSERT_EQ(ph.reader().i32(), 0) << ph.r.err;
        EXPECT_EQ(ph.r.handle.handle_t_len, 32u);
    }
    TokenPart noToken(DM_NO_TOKEN);
    char attrName[8] = {'K', 'I', 'V', 'O', 'b', 'j', 0, 0};
    {
        rdmsetdmattr_1_argument a{};
        a.confirm = rootdToken();
        a.sid = sid;
        a.handle = ph.r.handle;
        a.token = noToken.part();
        a.attrname = buf_t{8, attrName};
        char value[] = "value-of-ten";
        a.value = buf_t{12, value};
        RootdReply rep;
        ASSERT_EQ(rdmsetdmattr_1(&a, &rep.r, c.get()), RPC_SUCCESS);
        ASSERT_EQ(rep.dataLen(), ROOTD_REC_RESULT);
        EXPECT_EQ(rep.reader().i32(), 0) << rep.r.err;
    }
    struct AttrCase {
        unsigned buflen;
        int rc;
        int err;
        std::string value;
    } attrCases[] = {{100, 0, 0, "value-of-ten"}, {12, 0, 0, "value-of-ten"}, {11, -1, E2BIG, ""}};
    for (const AttrCase &ac : attrCases) {
        rdmgetdmattr_1_argument a{};
        a.confirm = rootdToken();
        a.sid = sid;
        a.handle = ph.r.handle;
        a.token = noToken.part();
        a.attrname = buf_t{8, attrName};
        a.buflen = ac.buflen;
        RootdReply rep;
        ASSERT_EQ(rdmgetdmattr_1(&a, &rep.r, c.get()), RPC_SUCCESS);
        ASSERT_EQ(rep.dataLen(), ROOTD_REC_RESULT);
        EXPECT_EQ(rep.reader().i32(), ac.rc) << ac.buflen;
        EXPECT_EQ(rep.r.err, ac.err) << ac.buflen;
        EXPECT_EQ(rep.buf(), ac.value) << ac.buflen;
        EXPECT_EQ(rep.tokenCheck(), 0);
    }
    // A buffer length beyond the buffer part is refused before anything is
    // allocated (9 and 39).
    {
        rdmgetdmattr_1_argument a{};
        a.confirm = rootdToken();
        a.sid = sid;
        a.handle = ph.r.handle;
        a.token = noToken.part();
        a.attrname = buf_t{8, attrName};
        a.buflen = VUDROOTD_BUF_MAX + 1;
        RootdReply rep;
        ASSERT_EQ(rdmgetdmattr_1(&a, &rep.r, c.get()), RPC_SUCCESS);
        ASSERT_EQ(rep.dataLen(), ROOTD_REC_RESULT);
        EXPECT_EQ(rep.reader().i32(), -1);
        EXPECT_EQ(rep.r.err, EINVAL);
        rdmgetevents_1_argument e{};
        e.confirm = rootdToken();
        e.sid = sid;
        e.maxmsgs = 1;
        e.buflen = 0xffffffffu;
        RootdReply erep;
        ASSERT_EQ(rdmgetevents_1(&e, &erep.r, c.get()), RPC_SUCCESS);
        ASSERT_EQ(erep.dataLen(), ROOTD_REC_RESULT);
        EXPECT_EQ(erep.reader().i32(), -1);
        EXPECT_EQ(erep.r.err, EINVAL);
        EXPECT_EQ(erep.r.buf.buf_t_len, 0u);
    }
    {
        rdmgetfileattr_1_argument a{};
        a.confirm = rootdToken();
        a.sid = sid;
        a.handle = ph.r.handle;
        a.token = noToken.part();
        a.mask = DM_AT_STAT;
        RootdReply rep;
        ASSERT_EQ(rdmgetfileattr_1(&a, &rep.r, c.get()), RPC_SUCCESS);
        ASSERT_EQ(rep.dataLen(), ROOTD_REC_FILEATTR);
        const uint8_t *d = reinterpret_cast<const uint8_t *>(rep.r.data.data_t_val);
        EXPECT_EQ(static_cast<int32_t>(rootdGet32(d + 136)), 0) << "the result follows the record";
        dm_stat_t st;
        rootdUnpackDmStat(d, &st);
        int64_t size = st.dt_size; // a packed field: read by value
        EXPECT_EQ(size, 10);
        EXPECT_TRUE(S_ISREG(st.dt_mode));
    }
    {
        rdmreadinvis_1_argument a{};
        a.confirm = rootdToken();
        a.sid = sid;
        a.handle = ph.r.handle;
        a.token = noToken.part();
        a.off = 3;
        a.len = 4;
        RootdReply rep;
        ASSERT_EQ(rdmreadinvis_1(&a, &rep.r, c.get()), RPC_SUCCESS);
        ASSERT_EQ(rep.dataLen(), 40u);
        EXPECT_EQ(rep.reader().i64(), 4) << rep.r.err;
        EXPECT_EQ(rep.buf(), "3456");
    }

    // 14: a user event gives a token (52 bytes: result, token).
    dm_token_t tok{};
    {
        rdmcreateuserevent_1_argument a{};
        a.confirm = rootdToken();
        a.sid = sid;
        char msg[] = "hello";
        a.msg = buf_t{5, msg};
        RootdReply rep;
        ASSERT_EQ(rdmcreateuserevent_1(&a, &rep.r, c.get()), RPC_SUCCESS);
        ASSERT_EQ(rep.dataLen(), ROOTD_REC_USEREVENT);
        RootdRecordReader rd = rep.reader();
        EXPECT_EQ(rd.i32(), 0);
        tok = rd.token();
        EXPECT_EQ(rep.tokenCheck(), 0);
    }

    // 40: the outstanding tokens; a count whose bytes exceed the buffer
    // part (and whose size in 32 bits would wrap to 0) is refused before
    // anything is allocated.
    struct TokCase {
        unsigned count;
        int rc;
        int err;
        unsigned returned;
        size_t buf;
    } tokCases[] = {
        {4, 0, 0, 1, 16},
        {0, -1, E2BIG, 1, 0},
        {0x10000000u, -1, EINVAL, 0, 0},
        {131073, -1, EINVAL, 0, 0},
    };
    for (const TokCase &tc : tokCases) {
        rdmgetalltokens_1_argument a{};
        a.confirm = rootdToken();
        a.sid = sid;
        a.count = tc.count;
        RootdReply rep;
        ASSERT_EQ(rdmgetalltokens_1(&a, &rep.r, c.get()), RPC_SUCCESS);
        ASSERT_EQ(rep.dataLen(), 40u);
        RootdRecordReader rd = rep.reader();
        EXPECT_EQ(rd.i32(), tc.rc) << tc.count;
        EXPECT_EQ(rd.u32(), tc.returned) << tc.count;
        EXPECT_EQ(rep.r.err, tc.err) << tc.count;
        EXPECT_EQ(rep.r.buf.buf_t_len, tc.buf) << tc.count;
        if (tc.buf == 16) {
            RootdRecordReader b(rep.r.buf.buf_t_val, 16);
            dm_token_t got = b.token();
            EXPECT_EQ(+got.lo, +tok.lo);
            EXPECT_EQ(+got.hi, +tok.hi);
        }
    }

    // 39: a message queued for the session; a buffer too small for it is
    // E2BIG with the length it needs, then it is received whole.
    {
        char text[] = "a message for the session";
        ASSERT_EQ(dm_send_msg(sid, DM_MSGTYPE_ASYNC, sizeof text, text), 0) << errno;
        size_t needed = 0;
        for (unsigned buflen : {8u, 0u}) {
            rdmgetevents_1_argument a{};
            a.confirm = rootdToken();
            a.sid = sid;
            a.maxmsgs = 1;
            a.buflen = buflen == 0 ? static_cast<unsigned>(needed) : buflen;
            RootdReply rep;
            ASSERT_EQ(rdmgetevents_1(&a, &rep.r, c.get()), RPC_SUCCESS);
            ASSERT_EQ(rep.dataLen(), ROOTD_REC_RESULT);
            if (buflen == 8) {
                EXPECT_EQ(rep.reader().i32(), -1);
                EXPECT_EQ(rep.r.err, E2BIG);
                needed = rep.r.buf.buf_t_len;
                EXPECT_GT(needed, sizeof text);
            } else {
                EXPECT_EQ(rep.reader().i32(), 0) << rep.r.err;
                EXPECT_EQ(rep.r.buf.buf_t_len, needed);
                EXPECT_NE(rep.buf().find(text), std::string::npos);
            }
        }
    }

    // 20: answer the user event; a token part of 8 bytes is refused with
    // EINVAL, nothing beyond it is read.
    {
        rdmrespondevent_1_argument a{};
        a.confirm = rootdToken();
        a.sid = sid;
        TokenPart tp(tok);
        a.token = buf_t{8, reinterpret_cast<char *>(tp.bytes)};
        uint8_t resp[4] = {DM_RESP_CONTINUE, 0, 0, 0};
        a.response = buf_t{4, reinterpret_cast<char *>(resp)};
        RootdReply rep;
        ASSERT_EQ(rdmrespondevent_1(&a, &rep.r, c.get()), RPC_SUCCESS);
        ASSERT_EQ(rep.dataLen(), ROOTD_REC_RESULT);
        EXPECT_EQ(rep.reader().i32(), -1);
        EXPECT_EQ(rep.r.err, EINVAL);

        a.confirm = rootdToken();
        a.token = tp.part();
        RootdReply ok;
        ASSERT_EQ(rdmrespondevent_1(&a, &ok.r, c.get()), RPC_SUCCESS);
        ASSERT_EQ(ok.dataLen(), ROOTD_REC_RESULT);
        EXPECT_EQ(ok.reader().i32(), 0) << ok.r.err;
    }

    // 12: a length beyond the buffer part is refused before the library is
    // asked for it.
    {
        rdmreadinvis_1_argument a{};
        a.confirm = rootdToken();
        a.sid = sid;
        char han[32] = {};
        a.handle = handle_t{32, han};
        TokenPart tp(DM_NO_TOKEN);
        a.token = tp.part();
        a.len = VUDROOTD_BUF_MAX + 1ull;
        RootdReply rep;
        ASSERT_EQ(rdmreadinvis_1(&a, &rep.r, c.get()), RPC_SUCCESS);
        ASSERT_EQ(rep.dataLen(), 40u);
        EXPECT_EQ(rep.reader().i64(), -1);
        EXPECT_EQ(rep.r.err, EINVAL);
        EXPECT_EQ(rep.r.buf.buf_t_len, 0u);
    }

    // 4: no data part; the request's handle is the RPC layer's to release,
    // and the daemon goes on.
    for (int i = 0; i < 3; i++) {
        rdmhandlefree_1_argument a{};
        a.confirm = rootdToken();
        char han[32] = {1, 2, 3};
        a.handle = handle_t{32, han};
        RootdReply rep;
        ASSERT_EQ(rdmhandlefree_1(&a, &rep.r, c.get()), RPC_SUCCESS);
        EXPECT_EQ(rep.dataLen(), 0u);
        EXPECT_EQ(rep.r.err, 0);
    }

    // 1: an invalid handle is result 0 in a 36-byte record.
    {
        rdmhandleisvalid_1_argument a{};
        a.confirm = rootdToken();
        char han[5] = {9, 9, 9, 9, 9};
        a.handle = handle_t{5, han};
        RootdReply rep;
        ASSERT_EQ(rdmhandleisvalid_1(&a, &rep.r, c.get()), RPC_SUCCESS);
        ASSERT_EQ(rep.dataLen(), ROOTD_REC_RESULT);
        EXPECT_EQ(rep.reader().i32(), 0);
    }

    // 8: the session goes; a session no entry holds is 0 with error 0.
    for (int round = 0; round < 2; round++) {
        rdmdestroysession_1_argument a{};
        a.confirm = rootdToken();
        a.sid = sid;
        RootdReply rep;
        ASSERT_EQ(rdmdestroysession_1(&a, &rep.r, c.get()), RPC_SUCCESS);
        ASSERT_EQ(rep.dataLen(), ROOTD_REC_RESULT);
        EXPECT_EQ(rep.reader().i32(), 0) << round;
        EXPECT_EQ(rep.r.err, 0) << round;
    }
}

TEST(RootdDaemon, CallersActOnlyOnTheirOwnSessionsAndProcesses) {
    if (!rootdInner())
        return runRootdInner("RootdDaemon.CallersActOnlyOnTheirOwnSessionsAndProcesses");
    TestUser ua("vra");
    TestUser ub("vrb");
    ASSERT_TRUE(ua.ok()) << ua.why();
    ASSERT_TRUE(ub.ok()) << ub.why();
    RootdNetns ns;
    std::string mnt = ns.addManagedFs();
    ASSERT_TRUE(ns.setUp("GROUPS " + ua.name() + " " + ub.name())) << "the broker did not start";
    ASSERT_EQ(ns.startDaemon(), 0);
    pid_t daemon = ns.waitDaemonReady();
    ASSERT_GT(daemon, 0);

    // In a child as the user: the child's results through a pipe.
    auto asUser = [](const TestUser &u, const std::function<int64_t()> &fn) -> int64_t {
        return rootdAsUser(u.uid(), u.gid(), fn);
    };

    // A owns a session for a process of its own that stays.
    pid_t keeper = fork();
    if (keeper == 0) {
        if (!becomeUser(ua.uid(), ua.gid()))
            _exit(1);
        pause();
        _exit(0);
    }
    ASSERT_GT(keeper, 0);
    usleep(100000);
    int64_t sidA = asUser(ua, [keeper]() -> int64_t {
        RootdClient c;
        dm_sessid_t sid = 0;
        int err = 0;
        return createSession(c, keeper, &sid, &err) == 0 ? static_cast<int64_t>(sid) : -err;
    });
    ASSERT_GT(sidA, 0) << "errno " << -sidA;

    // B may neither end A's session nor make sessions for A's or root's
    // processes.
    EXPECT_EQ(asUser(ub, [sidA]() -> int64_t {
                  RootdClient c;
                  rdmdestroysession_1_argument a{};
                  a.confirm = rootdToken();
                  a.sid = static_cast<dm_sessid_t>(sidA);
                  RootdReply rep;
                  if (rdmdestroysession_1(&a, &rep.r, c.get()) != RPC_SUCCESS ||
                      rep.dataLen() != ROOTD_REC_RESULT)
                      return -2000;
                  return rep.reader().i32() == -1 ? rep.r.err : -3000;
              }),
              EACCES);
    for (pid_t target : {keeper, daemon, static_cast<pid_t>(1)}) {
        EXPECT_EQ(asUser(ub, [target]() -> int64_t {
                      RootdClient c;
                      dm_sessid_t sid = 0;
                      int err = 0;
                      return createSession(c, target, &sid, &err) == -1 ? err : -3000;
                  }),
                  target == 1 ? EINVAL : EACCES)
            << "pid " << target;
    }
    // B cannot use A's session for a user event either.
    EXPECT_EQ(asUser(ub, [sidA]() -> int64_t {
                  RootdClient c;
                  rdmcreateuserevent_1_argument a{};
                  a.confirm = rootdToken();
                  a.sid = static_cast<dm_sessid_t>(sidA);
                  char m[] = "x";
                  a.msg = buf_t{1, m};
                  RootdReply rep;
                  if (rdmcreateuserevent_1(&a, &rep.r, c.get()) != RPC_SUCCESS ||
                      rep.dataLen() != ROOTD_REC_USEREVENT)
                      return -2000;
                  return rep.reader().i32() == -1 ? rep.r.err : -3000;
              }),
              EACCES);
    // Files: A reads the status of a file it may read and not of one it
    // may not; it may change the attributes of neither (both are root's).
    std::string open = mnt + "/open", secret = mnt + "/secret";
    std::ofstream(open) << "o";
    std::ofstream(secret) << "s";
    ASSERT_EQ(chmod(open.c_str(), 0644), 0);
    ASSERT_EQ(chmod(secret.c_str(), 0600), 0);
    auto onFile = [&](const std::string &path, int proc) {
        return asUser(ua, [sidA, path, proc]() -> int64_t {
            RootdClient c;
            rdmpathtohandle_1_argument pa{};
            pa.confirm = rootdToken();
            pa.path = const_cast<char *>(path.c_str());
            RootdReply ph;
            if (rdmpathtohandle_1(&pa, &ph.r, c.get()) != RPC_SUCCESS ||
                ph.dataLen() != ROOTD_REC_RESULT || ph.reader().i32() != 0)
                return -4000 - ph.r.err;
            TokenPart tp(DM_NO_TOKEN);
            RootdReply rep;
            if (proc == 10) {
                rdmgetfileattr_1_argument a{};
                a.confirm = rootdToken();
                a.sid = static_cast<dm_sessid_t>(sidA);
                a.handle = ph.r.handle;
                a.token = tp.part();
                a.mask = DM_AT_STAT;
                if (rdmgetfileattr_1(&a, &rep.r, c.get()) != RPC_SUCCESS ||
                    rep.dataLen() != ROOTD_REC_FILEATTR)
                    return -2000;
                RootdRecordReader rd = rep.reader();
                uint8_t st[ROOTD_DMSTAT_BYTES];
                rd.bytes(st, sizeof st);
                return rd.i32() == 0 ? 0 : rep.r.err;
            }
            rdmsetdmattr_1_argument a{};
            a.confirm = rootdToken();
            a.sid = static_cast<dm_sessid_t>(sidA);
            a.handle = ph.r.handle;
            a.token = tp.part();
            char name[8] = {'K', 'I', 'V', 'O', 'b', 'j', 0, 0};
            a.attrname = buf_t{8, name};
            char value[4] = {1, 2, 3, 4};
            a.value = buf_t{4, value};
            if (rdmsetdmattr_1(&a, &rep.r, c.get()) != RPC_SUCCESS ||
                rep.dataLen() != ROOTD_REC_RESULT)
                return -2000;
            return rep.reader().i32() == 0 ? 0 : rep.r.err;
        });
    };
    EXPECT_EQ(onFile(open, 10), 0);
    EXPECT_EQ(onFile(secret, 10), EACCES);
    EXPECT_EQ(onFile(open, 11), EACCES);
    EXPECT_EQ(onFile(secret, 11), EACCES);

    // A itself may end it.
    EXPECT_EQ(asUser(ua, [sidA]() -> int64_t {
                  RootdClient c;
                  rdmdestroysession_1_argument a{};
                  a.confirm = rootdToken();
                  a.sid = static_cast<dm_sessid_t>(sidA);
                  RootdReply rep;
                  if (rdmdestroysession_1(&a, &rep.r, c.get()) != RPC_SUCCESS ||
                      rep.dataLen() != ROOTD_REC_RESULT)
                      return -2000;
                  return rep.reader().i32();
              }),
              0);
    kill(keeper, SIGKILL);
    waitpid(keeper, nullptr, 0);
}

TEST(RootdDaemon, StartedByTheInetDaemonServesDescriptorZero) {
    if (!rootdInner())
        return runRootdInner("RootdDaemon.StartedByTheInetDaemonServesDescriptorZero");
    RootdNetns ns;
    ASSERT_TRUE(ns.setUp()) << "the broker did not start";
    int sock = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(sock, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(sock, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    ASSERT_EQ(listen(sock, 8), 0);
    socklen_t len = sizeof a;
    ASSERT_EQ(getsockname(sock, reinterpret_cast<sockaddr *>(&a), &len), 0);
    ns.startDaemon(0, 0, sock);
    close(sock);
    pid_t pid = ns.daemonPid();
    // It does not detach: the started process holds the pid file.
    for (int i = 0; i < 500 && rootdReadFile(kRootdPidFile).empty(); i++)
        usleep(10000);
    EXPECT_EQ(rootdReadFile(kRootdPidFile), std::to_string(pid) + "\n");
    // Served on the socket it was given, without the port mapper.
    int s = RPC_ANYSOCK;
    CLIENT *c = clnttcp_create(&a, ROOTD_PROGRAM, ROOTD_VERSION, &s, 0, 0);
    ASSERT_NE(c, nullptr);
    confirm_t t = rootdToken();
    RootdReply rep;
    struct timeval tv = {20, 0};
    rep.stat = clnt_call(c, 6, reinterpret_cast<xdrproc_t>(reinterpret_cast<void (*)()>(xdr_confirm_t)),
                         reinterpret_cast<char *>(&t),
                         reinterpret_cast<xdrproc_t>(reinterpret_cast<void (*)()>(xdr_return_t)),
                         reinterpret_cast<char *>(&rep.r), tv);
    EXPECT_EQ(rep.stat, RPC_SUCCESS);
    EXPECT_EQ(rep.dataLen(), ROOTD_REC_RESULT);
    clnt_destroy(c);
    EXPECT_EQ(rootdShell("rpcinfo -p").find("300767"), std::string::npos);
}

namespace {

// A connection as the user that sends the first part of a request and then
// a byte every 100 ms for ms milliseconds, in a child; the child's pid.
pid_t trickle(const TestUser &u, int port, int ms) {
    pid_t pid = fork();
    if (pid == 0) {
        if (!becomeUser(u.uid(), u.gid()))
            _exit(1);
        int fd = rootdConnect(port);
        if (fd < 0)
            _exit(2);
        std::string mark = rootdRecordMark(200, true);
        send(fd, mark.data(), mark.size(), MSG_NOSIGNAL);
        for (int t = 0; t < ms; t += 100) {
            usleep(100000);
            send(fd, "", 1, MSG_NOSIGNAL);
        }
        close(fd);
        _exit(0);
    }
    return pid;
}

} // namespace

// A peer that sends a request and closes its end at once leaves its socket
// orphaned (FIN-WAIT, then TIME-WAIT), which the kernel reports with user 0
// and no inode: such a peer is nobody, never root.  A second connection
// trickling a request meanwhile kept a daemon that read requests on its
// loop busy until the first peer had gone.  Through the inet daemon's
// connected socket likewise.
TEST(RootdDaemon, APeerThatHasClosedItsEndIsServedNothing) {
    if (!rootdInner())
        return runRootdInner("RootdDaemon.APeerThatHasClosedItsEndIsServedNothing");
    TestUser served("vcs");
    TestUser other("vco");
    ASSERT_TRUE(served.ok()) << served.why();
    ASSERT_TRUE(other.ok()) << other.why();
    RootdNetns ns;
    ASSERT_TRUE(ns.setUp("GROUPS " + served.name())) << "the broker did not start";
    // A protected state file of root's.
    mkdir(ROOTD_CONFIG_DIR, 0755);
    const std::string state = std::string(ROOTD_CONFIG_DIR) + "/dmiFSGlobalState.pid";
    std::ofstream(state) << "4242\n";
    ASSERT_EQ(ns.startDaemon(), 0);
    pid_t daemon = ns.waitDaemonReady();
    ASSERT_GT(daemon, 0);
    int port = rootdPort();
    ASSERT_GT(port, 0);
    // A process of root's, which a registration would have it signal.
    pid_t rootProcess = RootdNetns::spawn({"sleep", "60"});
    ASSERT_GT(rootProcess, 0);

    rpcunlink_1_argument unlinkArg{};
    unlinkArg.confirm = rootdToken();
    unlinkArg.path = const_cast<char *>(state.c_str());
    rpcregisterprocess_1_argument registerArg{};
    registerArg.confirm = rootdToken();
    registerArg.pid = rootProcess;
    struct Case {
        const char *what;
        const TestUser &user;
        std::string record;
    } cases[] = {
        {"a user not served removes a protected file", other,
         rootdCallRecord(11, 29, reinterpret_cast<xdrproc_t>(xdr_rpcunlink_1_argument), &unlinkArg)},
        {"a served user registers a process of root's", served,
         rootdCallRecord(12, 35, reinterpret_cast<xdrproc_t>(xdr_rpcregisterprocess_1_argument),
                         &registerArg)},
    };
    for (const Case &c : cases) {
        std::ofstream(state) << "4242\n";
        pid_t trickler = trickle(c.user, port, 1500);
        ASSERT_GT(trickler, 0);
        usleep(300000);
        EXPECT_EQ(rootdAsUser(c.user.uid(), c.user.gid(),
                              [&]() -> int64_t {
                                  int fd = rootdConnect(port);
                                  if (fd < 0)
                                      return -1;
                                  send(fd, c.record.data(), c.record.size(), MSG_NOSIGNAL);
                                  close(fd);
                                  return 0;
                              }),
                  0)
            << c.what;
        waitpid(trickler, nullptr, 0);
        // Whatever the daemon did with the request it has done once a call
        // made after it is answered.
        std::string ping = rootdShell("rpcinfo -t localhost 300767 1");
        EXPECT_NE(ping.find("ready and waiting"), std::string::npos) << c.what << ": " << ping;
        usleep(200000);
        EXPECT_EQ(rootdReadFile(state), "4242\n") << c.what;
    }
    EXPECT_EQ(kill(daemon, 0), 0) << "the daemon runs";
    // Nothing was registered: a termination ends the daemon at once and
    // leaves root's process alone.
    ASSERT_EQ(kill(daemon, SIGTERM), 0);
    EXPECT_EQ(ns.waitExit(daemon, 5000), 2);
    EXPECT_EQ(waitpid(rootProcess, nullptr, WNOHANG), 0) << "root's process was signalled";
    kill(rootProcess, SIGKILL);
    waitpid(rootProcess, nullptr, 0);

    // The inet daemon hands over a connection whose peer has sent its
    // request and closed.
    int lsock = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(lsock, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(lsock, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    ASSERT_EQ(listen(lsock, 8), 0);
    socklen_t al = sizeof a;
    ASSERT_EQ(getsockname(lsock, reinterpret_cast<sockaddr *>(&a), &al), 0);
    int inetdPort = ntohs(a.sin_port);
    std::ofstream(state) << "4242\n";
    const std::string &record = cases[0].record;
    EXPECT_EQ(rootdAsUser(other.uid(), other.gid(),
                          [&]() -> int64_t {
                              int fd = rootdConnect(inetdPort);
                              if (fd < 0)
                                  return -1;
                              send(fd, record.data(), record.size(), MSG_NOSIGNAL);
                              close(fd);
                              return 0;
                          }),
              0);
    int conn = accept(lsock, nullptr, nullptr);
    ASSERT_GE(conn, 0);
    close(lsock);
    ns.startDaemon(0, 0, conn);
    close(conn);
    pid_t inetd = ns.daemonPid();
    for (int i = 0; i < 500 && rootdReadFile(kRootdPidFile).empty(); i++)
        usleep(10000);
    usleep(500000);
    EXPECT_EQ(rootdReadFile(state), "4242\n") << "through the inet daemon";
    EXPECT_EQ(kill(inetd, 0), 0);
    kill(inetd, SIGKILL);
    EXPECT_EQ(ns.waitExit(inetd, 5000), 100 + SIGKILL);

    // A peer still connected is served on such a socket.
    lsock = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(lsock, 0);
    a.sin_port = 0;
    ASSERT_EQ(bind(lsock, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    ASSERT_EQ(listen(lsock, 8), 0);
    al = sizeof a;
    ASSERT_EQ(getsockname(lsock, reinterpret_cast<sockaddr *>(&a), &al), 0);
    int client = rootdConnect(ntohs(a.sin_port));
    ASSERT_GE(client, 0);
    conn = accept(lsock, nullptr, nullptr);
    ASSERT_GE(conn, 0);
    close(lsock);
    ns.startDaemon(0, 0, conn);
    close(conn);
    std::string rec = rootdCallRecord(21, 0);
    ASSERT_EQ(send(client, rec.data(), rec.size(), MSG_NOSIGNAL), static_cast<ssize_t>(rec.size()));
    EXPECT_EQ(rootdReadReply(client, 10000), 1) << "root's call through the inet daemon";
    close(client);
}

namespace {

// A null call on the connection fd, answered within ms.
bool nullCallAnswered(int fd, int ms, uint32_t xid) {
    std::string rec = rootdCallRecord(xid, 0);
    if (send(fd, rec.data(), rec.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(rec.size()))
        return false;
    std::string body;
    if (rootdReadReply(fd, ms, &body) != 1 || body.size() < 4)
        return false;
    uint32_t x;
    std::memcpy(&x, body.data(), 4);
    return ntohl(x) == xid;
}

// Milliseconds a call of procedure 6 by root took, -1 when it failed.
int64_t rootCallMs() {
    auto t0 = std::chrono::steady_clock::now();
    CLIENT *c = clnt_create("localhost", ROOTD_PROGRAM, ROOTD_VERSION, "tcp");
    if (c == nullptr)
        return -1;
    struct timeval tv = {3, 0};
    clnt_control(c, CLSET_TIMEOUT, reinterpret_cast<char *>(&tv));
    confirm_t t = rootdToken();
    RootdReply rep;
    rep.stat = rdminitservice_1(&t, &rep.r, c);
    clnt_destroy(c);
    if (rep.stat != RPC_SUCCESS || rep.dataLen() != ROOTD_REC_RESULT)
        return -1;
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0)
        .count();
}

// The processor time the process has used, in milliseconds.
int64_t cpuMs(pid_t pid) {
    std::string st = rootdReadFile("/proc/" + std::to_string(pid) + "/stat");
    size_t at = st.rfind(')');
    if (at == std::string::npos)
        return -1;
    std::istringstream f(st.substr(at + 2));
    std::string field;
    long long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && f >> field; i++) {
        if (i == 14)
            utime = std::atoll(field.c_str());
        if (i == 15)
            stime = std::atoll(field.c_str());
    }
    return (utime + stime) * 1000 / sysconf(_SC_CLK_TCK);
}

} // namespace

// Requests are assembled without holding up the service loop: while peers
// trickle partial requests, a whole one is answered at once.  A request not
// complete within its time, or announcing more than the largest request,
// ends its connection, and the daemon goes on as it was.
TEST(RootdDaemon, ASlowOrPartialRequestHoldsUpNobody) {
    if (!rootdInner())
        return runRootdInner("RootdDaemon.ASlowOrPartialRequestHoldsUpNobody");
    TestUser served("vts");
    ASSERT_TRUE(served.ok()) << served.why();
    RootdNetns ns;
    ASSERT_TRUE(ns.setUp("GROUPS " + served.name())) << "the broker did not start";
    ASSERT_EQ(ns.startDaemon(), 0);
    pid_t daemon = ns.waitDaemonReady();
    ASSERT_GT(daemon, 0);
    int port = rootdPort();
    ASSERT_GT(port, 0);

    // The slow peers: the start of a request at once, then a zero byte
    // every 200 ms on each, in a child as the served user, which reports
    // after how many milliseconds the daemon closed each connection.
    const std::string slow[] = {
        rootdRecordMark(300, true).substr(0, 3),                      // part of a record mark
        rootdRecordMark(300, true) + std::string(40, '\0'),           // part of its piece
        rootdRecordMark(8, false) + std::string(8, '\0') + rootdRecordMark(300, true),
    };
    constexpr int kSlow = 3;
    int report[2];
    ASSERT_EQ(pipe(report), 0);
    pid_t slowPeers = fork();
    if (slowPeers == 0) {
        close(report[0]);
        if (!becomeUser(served.uid(), served.gid()))
            _exit(1);
        int fds[kSlow];
        int64_t closedAfter[kSlow];
        auto t0 = std::chrono::steady_clock::now();
        for (int i = 0; i < kSlow; i++) {
            fds[i] = rootdConnect(port);
            send(fds[i], slow[i].data(), slow[i].size(), MSG_NOSIGNAL);
            closedAfter[i] = -1;
        }
        int open = kSlow;
        auto ms = [&t0]() {
            return static_cast<int64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                            std::chrono::steady_clock::now() - t0)
                                            .count());
        };
        while (open > 0 && ms() < (ROOTD_RECORD_SECONDS + 8) * 1000) {
            usleep(200000);
            for (int i = 0; i < kSlow; i++) {
                if (closedAfter[i] >= 0)
                    continue;
                char b;
                ssize_t got = recv(fds[i], &b, 1, MSG_DONTWAIT);
                bool closed = got == 0 || (got < 0 && errno != EAGAIN) ||
                              send(fds[i], "", 1, MSG_NOSIGNAL) != 1;
                if (closed) {
                    closedAfter[i] = ms();
                    open--;
                }
            }
        }
        ssize_t n = write(report[1], closedAfter, sizeof closedAfter);
        _exit(n == static_cast<ssize_t>(sizeof closedAfter) ? 0 : 3);
    }
    ASSERT_GT(slowPeers, 0);
    close(report[1]);
    usleep(500000);

    // Meanwhile whole requests, of root's and of the served user's, are
    // answered at once.
    for (int i = 0; i < 5; i++) {
        int64_t took = rootCallMs();
        EXPECT_GE(took, 0) << "call " << i;
        EXPECT_LT(took, 1000) << "call " << i;
    }
    int64_t userCall = rootdAsUser(served.uid(), served.gid(), []() -> int64_t {
        int fd = rootdConnect(rootdPort());
        auto t0 = std::chrono::steady_clock::now();
        bool ok = fd >= 0 && nullCallAnswered(fd, 3000, 77);
        if (fd >= 0)
            close(fd);
        return ok ? std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::steady_clock::now() - t0)
                        .count()
                  : -1;
    });
    EXPECT_GE(userCall, 0);
    EXPECT_LT(userCall, 1000);

    // A request that announces more than the largest one ends its
    // connection before it is read, in one piece or in several.
    const std::string tooLong[] = {
        rootdRecordMark(static_cast<uint32_t>(ROOTD_RECORD_MAX) + 1, true),
        rootdRecordMark(static_cast<uint32_t>(ROOTD_RECORD_MAX) - 16, false) +
            std::string(ROOTD_RECORD_MAX - 16, '\0') + rootdRecordMark(17, true),
    };
    for (const std::string &rec : tooLong) {
        int64_t closed = rootdAsUser(served.uid(), served.gid(), [&rec]() -> int64_t {
            int fd = rootdConnect(rootdPort());
            if (fd < 0)
                return -1;
            send(fd, rec.data(), rec.size(), MSG_NOSIGNAL);
            bool c = rootdClosedWithin(fd, 2000);
            close(fd);
            return c ? 1 : 0;
        });
        EXPECT_EQ(closed, 1) << "a request of " << rec.size() << " bytes sent";
    }

    // The slow peers' connections end once their requests are out of time.
    int64_t closedAfter[kSlow];
    ASSERT_EQ(read(report[0], closedAfter, sizeof closedAfter), static_cast<ssize_t>(sizeof closedAfter));
    close(report[0]);
    waitpid(slowPeers, nullptr, 0);
    for (int i = 0; i < kSlow; i++) {
        EXPECT_GE(closedAfter[i], (ROOTD_RECORD_SECONDS - 1) * 1000) << "slow peer " << i;
        EXPECT_LE(closedAfter[i], (ROOTD_RECORD_SECONDS + 4) * 1000) << "slow peer " << i;
    }
    EXPECT_EQ(kill(daemon, 0), 0);
    EXPECT_GE(rootCallMs(), 0);
}

// Idle connections are bounded: a user holds at most its share, the most
// idle of its connections closing for a new one, and the connections of all
// stay below the descriptor limit; many of them neither stop the daemon for
// others nor keep a processor busy.
TEST(RootdDaemon, IdleConnectionsAreBoundedAndNeverStopTheDaemon) {
    if (!rootdInner())
        return runRootdInner("RootdDaemon.IdleConnectionsAreBoundedAndNeverStopTheDaemon");
    TestUser served("vti");
    ASSERT_TRUE(served.ok()) << served.why();
    RootdNetns ns;
    ASSERT_TRUE(ns.setUp("GROUPS " + served.name())) << "the broker did not start";
    ASSERT_EQ(ns.startDaemon(), 0);
    pid_t daemon = ns.waitDaemonReady();
    ASSERT_GT(daemon, 0);
    int port = rootdPort();
    ASSERT_GT(port, 0);

    // The user's share and a few more, each used once in turn: the first
    // ones, the most idle, are closed, the others are served.
    constexpr int kOver = 8;
    int64_t seen = rootdAsUser(served.uid(), served.gid(), [port]() -> int64_t {
        std::vector<int> fds;
        int answered = 0;
        for (size_t i = 0; i < ROOTD_USER_CONNECTIONS + kOver; i++) {
            int fd = rootdConnect(port);
            fds.push_back(fd);
            if (fd >= 0 && nullCallAnswered(fd, 2000, static_cast<uint32_t>(100 + i)))
                answered++;
        }
        int closedFirst = 0, servedLater = 0;
        for (size_t i = 0; i < fds.size(); i++) {
            if (i < kOver) {
                if (rootdClosedWithin(fds[i], 500))
                    closedFirst++;
            } else if (nullCallAnswered(fds[i], 2000, static_cast<uint32_t>(1000 + i))) {
                servedLater++;
            }
        }
        for (int fd : fds)
            close(fd);
        return answered * 1000000 + closedFirst * 1000 + servedLater;
    });
    EXPECT_EQ(seen / 1000000, static_cast<int64_t>(ROOTD_USER_CONNECTIONS + kOver)) << "answered once each";
    EXPECT_EQ(seen / 1000 % 1000, kOver) << "the most idle closed";
    EXPECT_EQ(seen % 1000, static_cast<int64_t>(ROOTD_USER_CONNECTIONS)) << "the others served";
    ASSERT_EQ(kill(daemon, SIGTERM), 0);
    ASSERT_EQ(ns.waitExit(daemon, 5000), 2);

    // A daemon with few descriptors and many idle connections of one user.
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    rlimit low = saved;
    low.rlim_cur = 96;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
    int started = ns.startDaemon();
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
    ASSERT_EQ(started, 0);
    daemon = ns.waitDaemonReady();
    ASSERT_GT(daemon, 0);
    port = rootdPort();
    int ready[2], stop[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(stop), 0);
    pid_t holder = fork();
    if (holder == 0) {
        close(ready[0]);
        close(stop[1]);
        if (!becomeUser(served.uid(), served.gid()))
            _exit(1);
        std::vector<int> fds;
        for (int i = 0; i < 300; i++)
            fds.push_back(rootdConnect(port));
        char c = 1;
        ssize_t n = write(ready[1], &c, 1);
        n = read(stop[0], &c, 1);
        (void)n;
        _exit(0);
    }
    ASSERT_GT(holder, 0);
    close(ready[1]);
    close(stop[0]);
    char c;
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    usleep(500000);
    int64_t cpu0 = cpuMs(daemon);
    usleep(2000000);
    int64_t cpu1 = cpuMs(daemon);
    EXPECT_LT(cpu1 - cpu0, 300) << "the daemon's processor time in 2 s";
    int64_t took = rootCallMs();
    EXPECT_GE(took, 0) << "root is served";
    EXPECT_LT(took, 2000);
    int sockets = 0;
    std::string dir = "/proc/" + std::to_string(daemon) + "/fd";
    for (int fd = 0; fd < 4096; fd++) {
        char link[256];
        ssize_t n = readlink((dir + "/" + std::to_string(fd)).c_str(), link, sizeof link - 1);
        if (n > 0 && std::string(link, static_cast<size_t>(n)).rfind("socket:", 0) == 0)
            sockets++;
    }
    EXPECT_LT(sockets, 96 - ROOTD_RESERVED_FDS) << "the daemon's sockets";
    ssize_t w = write(stop[1], &c, 1);
    (void)w;
    close(stop[1]);
    close(ready[0]);
    waitpid(holder, nullptr, 0);
    EXPECT_EQ(kill(daemon, 0), 0);
    EXPECT_GE(rootCallMs(), 0);
}

// A served user takes over no session but one the daemon made for its own
// user whose process has ended, and a full pool gives up no other user's
// session; session ids follow no count.
TEST(RootdDaemon, SessionsOfAnotherUserAreNeitherAssumedNorTakenOver) {
    if (!rootdInner())
        return runRootdInner("RootdDaemon.SessionsOfAnotherUserAreNeitherAssumedNorTakenOver");
    TestUser ua("vsa");
    TestUser ub("vsb");
    ASSERT_TRUE(ua.ok()) << ua.why();
    ASSERT_TRUE(ub.ok()) << ub.why();
    RootdNetns ns;
    ASSERT_TRUE(ns.setUp("GROUPS " + ua.name() + " " + ub.name())) << "the broker did not start";
    ASSERT_EQ(ns.startDaemon(), 0);
    ASSERT_GT(ns.waitDaemonReady(), 0);

    // A process of the user that waits until it is killed.
    auto keeperOf = [](const TestUser &u) {
        pid_t pid = fork();
        if (pid == 0) {
            if (becomeUser(u.uid(), u.gid()))
                pause();
            _exit(0);
        }
        usleep(100000);
        return pid;
    };
    auto end = [](pid_t pid) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    };
    // Procedure 7 as the user for its process owner: the new session, or
    // minus the error.
    auto create = [](const TestUser &u, pid_t owner, dm_sessid_t old, int pool) -> int64_t {
        return rootdAsUser(u.uid(), u.gid(), [&]() -> int64_t {
            RootdClient c;
            dm_sessid_t sid = 0;
            int err = 0;
            return createSession(c, owner, &sid, &err, pool, "rootdtest", old) == 0
                       ? static_cast<int64_t>(sid)
                       : -err;
        });
    };
    auto exists = [](dm_sessid_t sid) {
        char info[256];
        size_t rlen = 0;
        return dm_query_session(sid, sizeof info, info, &rlen) == 0;
    };
    // The bytes of the messages queued for a session (taken by root).
    auto received = [](dm_sessid_t sid) {
        char buf[4096];
        size_t rlen = 0;
        return dm_get_events(sid, 0, 0, sizeof buf, buf, &rlen) == 0 ? rlen : 0;
    };

    // A's session, with a message for it, whose process has ended; root's
    // session for a process of root's that runs on.
    pid_t keeperA = keeperOf(ua);
    int64_t sidA = create(ua, keeperA, 0, 0);
    ASSERT_GT(sidA, 0) << "errno " << -sidA;
    end(keeperA);
    char text[] = "for the session of A";
    ASSERT_EQ(dm_send_msg(static_cast<dm_sessid_t>(sidA), DM_MSGTYPE_ASYNC, sizeof text, text), 0);
    pid_t keeperRoot = fork();
    if (keeperRoot == 0) {
        pause();
        _exit(0);
    }
    dm_sessid_t sidRoot = 0;
    {
        RootdClient c;
        int err = 0;
        ASSERT_EQ(createSession(c, keeperRoot, &sidRoot, &err), 0) << err;
    }

    // With a pool of one, B's first session closes nothing of A's: the
    // pool counts B's own sessions, and A's dead session stays.
    pid_t keeperB = keeperOf(ub);
    int64_t sidB = create(ub, keeperB, 0, 1);
    EXPECT_GT(sidB, 0) << "errno " << -sidB;
    EXPECT_TRUE(exists(static_cast<dm_sessid_t>(sidA))) << "A's session was closed for B";
    // B's pool is full now and holds no session of a process that ended.
    EXPECT_EQ(create(ub, keeperB, 0, 1), -EAGAIN);
    EXPECT_TRUE(exists(static_cast<dm_sessid_t>(sidA)));

    // B takes over neither A's nor root's session, for a process of its
    // own, and both stay as they were.
    for (dm_sessid_t old : {static_cast<dm_sessid_t>(sidA), sidRoot})
        EXPECT_EQ(create(ub, keeperB, old, 0), -EACCES) << "session " << old;
    EXPECT_TRUE(exists(static_cast<dm_sessid_t>(sidA)));
    EXPECT_TRUE(exists(sidRoot));

    // A takes over its own session for a new process of its own: the
    // message comes along, the old id is gone.
    pid_t keeperA2 = keeperOf(ua);
    int64_t sidA2 = create(ua, keeperA2, static_cast<dm_sessid_t>(sidA), 0);
    ASSERT_GT(sidA2, 0) << "errno " << -sidA2;
    EXPECT_FALSE(exists(static_cast<dm_sessid_t>(sidA)));
    EXPECT_GT(received(static_cast<dm_sessid_t>(sidA2)), 0u) << "the message came along";
    // A session of A whose process runs is not A's to take for another
    // process either.
    pid_t keeperA3 = keeperOf(ua);
    EXPECT_EQ(create(ua, keeperA3, static_cast<dm_sessid_t>(sidA2), 0), -EACCES);
    EXPECT_TRUE(exists(static_cast<dm_sessid_t>(sidA2)));

    // Ids are no count: of the sessions made one after the other, none is
    // the one before plus one.
    std::vector<dm_sessid_t> ids = {static_cast<dm_sessid_t>(sidA), sidRoot,
                                    static_cast<dm_sessid_t>(sidB),
                                    static_cast<dm_sessid_t>(sidA2)};
    for (size_t i = 1; i < ids.size(); i++)
        EXPECT_GT(ids[i] > ids[i - 1] ? ids[i] - ids[i - 1] : ids[i - 1] - ids[i], 1000u)
            << std::hex << ids[i - 1] << " then " << ids[i];

    for (pid_t p : {keeperRoot, keeperB, keeperA2, keeperA3})
        end(p);
}

namespace {

// A connection to the daemon's read socket; -1 when none.
int readSocketConnect() {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", ROOTD_READ_SOCKET);
    if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        close(fd);
        fd = -1;
    }
    return fd;
}

// A reply record decoded: its xid, the accept status (-1: not accepted),
// for a successful procedure 12 the count and the bytes.
struct RawReply {
    uint32_t xid = 0;
    int accept = -1;
    int64_t count = -2;
    std::string bytes;
};

RawReply decodeReply(const std::string &body) {
    RawReply out;
    return_t r{};
    rpc_msg m;
    std::memset(&m, 0, sizeof m);
    m.acpted_rply.ar_results.where = reinterpret_cast<caddr_t>(&r);
    m.acpted_rply.ar_results.proc =
        reinterpret_cast<xdrproc_t>(reinterpret_cast<void (*)()>(xdr_return_t));
    XDR x;
    xdrmem_create(&x, const_cast<char *>(body.data()), static_cast<u_int>(body.size()), XDR_DECODE);
    bool ok = xdr_replymsg(&x, &m);
    xdr_destroy(&x);
    out.xid = m.rm_xid;
    if (m.rm_reply.rp_stat == MSG_ACCEPTED)
        out.accept = m.acpted_rply.ar_stat;
    if (ok && out.accept == SUCCESS && r.data.data_t_len == ROOTD_REC_RESULT2) {
        out.count = static_cast<int64_t>(rootdGet64(reinterpret_cast<const uint8_t *>(r.data.data_t_val)));
        out.bytes.assign(r.buf.buf_t_val, r.buf.buf_t_len);
    }
    xdr_free(reinterpret_cast<xdrproc_t>(reinterpret_cast<void (*)()>(xdr_return_t)),
             reinterpret_cast<caddr_t>(&r));
    return out;
}

// The record of a read of len bytes at off of the file of handle (root's
// session sid, no token).
std::string readRecord(uint32_t xid, dm_sessid_t sid, const handle_t &handle, uint64_t off,
                       uint64_t len) {
    rdmreadinvis_1_argument a{};
    a.confirm = rootdToken();
    a.sid = sid;
    a.handle = handle;
    TokenPart tp(DM_NO_TOKEN);
    a.token = tp.part();
    a.off = off;
    a.len = len;
    return rootdCallRecord(xid, 12,
                           reinterpret_cast<xdrproc_t>(reinterpret_cast<void (*)()>(
                               xdr_rdmreadinvis_1_argument)),
                           &a);
}

unsigned char filePattern(size_t i) { return static_cast<unsigned char>((i * 7 + i / 4096) & 0xff); }

void writePatternFile(const std::string &path, size_t size) {
    std::vector<unsigned char> b(size);
    for (size_t i = 0; i < size; i++)
        b[i] = filePattern(i);
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, b.data(), size), static_cast<ssize_t>(size));
    close(fd);
}

// Whether the bytes are those of the pattern file at off.
bool patternAt(const std::string &bytes, size_t off) {
    for (size_t i = 0; i < bytes.size(); i++)
        if (static_cast<unsigned char>(bytes[i]) != filePattern(off + i))
            return false;
    return true;
}

// A session of root's and the handle of path, through the daemon.
void rootSessionAndHandle(RootdClient &c, const std::string &path, dm_sessid_t *sid,
                          RootdReply *ph) {
    int err = -1;
    ASSERT_EQ(createSession(c, getpid(), sid, &err), 0) << err;
    rdmpathtohandle_1_argument a{};
    a.confirm = rootdToken();
    a.path = const_cast<char *>(path.c_str());
    ASSERT_EQ(rdmpathtohandle_1(&a, &ph->r, c.get()), RPC_SUCCESS);
    ASSERT_EQ(ph->reader().i32(), 0) << ph->r.err;
}

} // namespace

// The read socket: in a directory of root's that no one else may write,
// open to every user, serving the users the daemon serves (the kernel's
// record of the peer) and the invisible read road alone.
TEST(RootdDaemon, TheReadSocketServesTheReadRoadAloneToServedUsers) {
    if (!rootdInner())
        return runRootdInner("RootdDaemon.TheReadSocketServesTheReadRoadAloneToServedUsers");
    TestUser served("vrsa"), other("vrsb");
    ASSERT_TRUE(served.ok()) << served.why();
    ASSERT_TRUE(other.ok()) << other.why();
    RootdNetns ns;
    std::string mnt = ns.addManagedFs();
    ASSERT_TRUE(ns.setUp("GROUPS " + served.name())) << "the broker did not start";
    ASSERT_EQ(ns.startDaemon(), 0);
    pid_t daemon = ns.waitDaemonReady();
    ASSERT_GT(daemon, 0);

    struct stat dir, sock;
    ASSERT_EQ(lstat(ROOTD_READ_SOCKET_DIR, &dir), 0);
    EXPECT_TRUE(S_ISDIR(dir.st_mode));
    EXPECT_EQ(dir.st_uid, 0u);
    EXPECT_EQ(dir.st_mode & 07777, 0755u);
    ASSERT_EQ(lstat(ROOTD_READ_SOCKET, &sock), 0);
    EXPECT_TRUE(S_ISSOCK(sock.st_mode));
    EXPECT_EQ(sock.st_mode & 0777, 0666u);

    std::string file = mnt + "/file";
    std::ofstream(file) << "0123456789";
    RootdClient c;
    ASSERT_TRUE(c.ok());
    dm_sessid_t sid = 0;
    RootdReply ph;
    rootSessionAndHandle(c, file, &sid, &ph);

    // Root's read, the handle check and the file status are served; a
    // procedure off the road is PROC_UNAVAIL and changes nothing.
    int fd = readSocketConnect();
    ASSERT_GE(fd, 0);
    std::string rec = readRecord(5, sid, ph.r.handle, 3, 4);
    ASSERT_EQ(send(fd, rec.data(), rec.size(), MSG_NOSIGNAL), static_cast<ssize_t>(rec.size()));
    std::string body;
    ASSERT_EQ(rootdReadReply(fd, 5000, &body), 1);
    RawReply r = decodeReply(body);
    EXPECT_EQ(r.xid, 5u);
    EXPECT_EQ(r.accept, SUCCESS);
    EXPECT_EQ(r.count, 4);
    EXPECT_EQ(r.bytes, "3456");
    {
        rdmcreatesession_1_argument a{};
        a.confirm = rootdToken();
        a.sessinfo = const_cast<char *>("offroad");
        a.pid = getpid();
        std::string call = rootdCallRecord(6, 7,
                                           reinterpret_cast<xdrproc_t>(reinterpret_cast<void (*)()>(
                                               xdr_rdmcreatesession_1_argument)),
                                           &a);
        ASSERT_EQ(send(fd, call.data(), call.size(), MSG_NOSIGNAL), static_cast<ssize_t>(call.size()));
        ASSERT_EQ(rootdReadReply(fd, 5000, &body), 1);
        r = decodeReply(body);
        EXPECT_EQ(r.xid, 6u);
        EXPECT_EQ(r.accept, PROC_UNAVAIL);
    }
    EXPECT_TRUE(nullCallAnswered(fd, 3000, 7));
    close(fd);

    // The served user is answered; another user is closed before a byte.
    int64_t servedAnswered = rootdAsUser(served.uid(), served.gid(), []() -> int64_t {
        int s = readSocketConnect();
        bool ok = s >= 0 && nullCallAnswered(s, 3000, 8);
        if (s >= 0)
            close(s);
        return ok ? 1 : 0;
    });
    EXPECT_EQ(servedAnswered, 1);
    int64_t otherClosed = rootdAsUser(other.uid(), other.gid(), []() -> int64_t {
        int s = readSocketConnect();
        if (s < 0)
            return -1;
        std::string call = rootdCallRecord(9, 0);
        send(s, call.data(), call.size(), MSG_NOSIGNAL);
        std::string b;
        int rc = rootdReadReply(s, 3000, &b);
        close(s);
        return rc == 0 ? 1 : 0;
    });
    EXPECT_EQ(otherClosed, 1);

    // The socket goes with the daemon (the session first, whose process
    // the daemon's end would signal).
    {
        rdmdestroysession_1_argument a{};
        a.confirm = rootdToken();
        a.sid = sid;
        RootdReply rep;
        ASSERT_EQ(rdmdestroysession_1(&a, &rep.r, c.get()), RPC_SUCCESS);
        EXPECT_EQ(rep.reader().i32(), 0) << rep.r.err;
    }
    kill(daemon, SIGTERM);
    EXPECT_TRUE(ns.waitExit(daemon, 10000));
    EXPECT_NE(access(ROOTD_READ_SOCKET, F_OK), 0);
}

// Replies of reads wait for their peer without holding up the daemon: a
// peer that asks for many pieces and takes none keeps only its own
// connection, which ends once its reply is out of time.  The bytes a reply
// sends from its file are the file's: a file that shrinks under a reply
// still to be sent ends that connection in the reply's midst, and a
// procedure that may change a file first has the bytes of every such
// reply read.
TEST(RootdDaemon, ReadRepliesWaitForTheirPeerAndGiveOnlyTheFilesBytes) {
    if (!rootdInner())
        return runRootdInner("RootdDaemon.ReadRepliesWaitForTheirPeerAndGiveOnlyTheFilesBytes");
    RootdNetns ns;
    std::string mnt = ns.addManagedFs();
    ASSERT_TRUE(ns.setUp()) << "the broker did not start";
    ASSERT_EQ(ns.startDaemon(), 0);
    pid_t daemon = ns.waitDaemonReady();
    ASSERT_GT(daemon, 0);
    const size_t kPiece = VUDROOTD_BUF_MAX;
    const int kPieces = 12;
    const size_t size = kPiece * kPieces;
    std::string file = mnt + "/big";
    writePatternFile(file, size);
    RootdClient c;
    ASSERT_TRUE(c.ok());
    dm_sessid_t sid = 0;
    RootdReply ph;
    rootSessionAndHandle(c, file, &sid, &ph);
    int port = rootdPort();
    ASSERT_GT(port, 0);

    // A peer that takes little: a small receive buffer, every piece asked
    // for at once.
    auto stalledPeer = [&](bool tcp) {
        int fd = -1;
        if (tcp) {
            fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            int small = 64 * 1024;
            setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            a.sin_port = htons(static_cast<uint16_t>(port));
            if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
                close(fd);
                return -1;
            }
        } else {
            fd = readSocketConnect();
        }
        if (fd < 0)
            return -1;
        std::string all;
        for (int i = 0; i < kPieces; i++)
            all += readRecord(static_cast<uint32_t>(100 + i), sid, ph.r.handle, i * kPiece, kPiece);
        if (send(fd, all.data(), all.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(all.size())) {
            close(fd);
            return -1;
        }
        return fd;
    };
    // Every reply of such a peer, until its connection ends: each must be
    // a whole piece of the file's bytes at its place or (the file gone)
    // empty; the count of whole ones and whether the connection ended
    // before the last reply.
    auto takeAll = [&](int fd, int *whole, bool *endedEarly) {
        *whole = 0;
        *endedEarly = false;
        for (int i = 0; i < kPieces; i++) {
            std::string body;
            int rc = rootdReadReply(fd, 10000, &body);
            if (rc != 1) {
                *endedEarly = true;
                return;
            }
            RawReply r = decodeReply(body);
            EXPECT_EQ(r.xid, static_cast<uint32_t>(100 + i));
            ASSERT_EQ(r.accept, SUCCESS);
            if (r.count == static_cast<int64_t>(kPiece)) {
                EXPECT_EQ(r.bytes.size(), kPiece);
                EXPECT_TRUE(patternAt(r.bytes, i * kPiece)) << "piece " << i;
                (*whole)++;
            } else {
                EXPECT_EQ(r.count, 0) << "piece " << i;
            }
        }
    };

    // A peer that never reads, its time running from now.
    int never = stalledPeer(true);
    ASSERT_GE(never, 0);
    auto neverSince = std::chrono::steady_clock::now();

    // Meanwhile others are answered at once, their bytes whole.
    for (bool tcp : {true, false}) {
        int fd = tcp ? rootdConnect(port) : readSocketConnect();
        ASSERT_GE(fd, 0);
        auto t0 = std::chrono::steady_clock::now();
        std::string rec = readRecord(1, sid, ph.r.handle, kPiece, kPiece);
        ASSERT_EQ(send(fd, rec.data(), rec.size(), MSG_NOSIGNAL), static_cast<ssize_t>(rec.size()));
        std::string body;
        ASSERT_EQ(rootdReadReply(fd, 5000, &body), 1) << (tcp ? "tcp" : "read socket");
        RawReply r = decodeReply(body);
        EXPECT_EQ(r.count, static_cast<int64_t>(kPiece));
        EXPECT_TRUE(patternAt(r.bytes, kPiece));
        EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::steady_clock::now() - t0)
                      .count(),
                  2000);
        close(fd);
    }
    int64_t took = rootCallMs();
    EXPECT_GE(took, 0);
    EXPECT_LT(took, 1000);

    // The file shrinks under a reply still to be sent: that connection ends
    // in its midst, and what came before is the file's.
    for (bool tcp : {true, false}) {
        writePatternFile(file, size);
        int fd = stalledPeer(tcp);
        ASSERT_GE(fd, 0);
        usleep(300000);
        ASSERT_EQ(truncate(file.c_str(), 0), 0);
        int whole = 0;
        bool endedEarly = false;
        takeAll(fd, &whole, &endedEarly);
        EXPECT_TRUE(endedEarly) << (tcp ? "tcp" : "read socket");
        EXPECT_LT(whole, kPieces);
        close(fd);
    }

    // A procedure that may change a file (here 6) has the bytes of the
    // replies still to be sent read first: they come whole after the file
    // has gone, the pieces asked for after it are empty.
    for (bool tcp : {true, false}) {
        writePatternFile(file, size);
        int fd = stalledPeer(tcp);
        ASSERT_GE(fd, 0);
        usleep(300000);
        EXPECT_GE(rootCallMs(), 0);
        ASSERT_EQ(truncate(file.c_str(), 0), 0);
        int whole = 0;
        bool endedEarly = false;
        takeAll(fd, &whole, &endedEarly);
        EXPECT_FALSE(endedEarly) << (tcp ? "tcp" : "read socket");
        EXPECT_GT(whole, 0);
        EXPECT_LT(whole, kPieces);
        close(fd);
    }

    // The peer that never read: closed once its reply was out of time, not
    // before.
    pollfd p{never, POLLRDHUP, 0};
    int left = static_cast<int>((ROOTD_REPLY_SECONDS + 5) * 1000 -
                                std::chrono::duration_cast<std::chrono::milliseconds>(
                                    std::chrono::steady_clock::now() - neverSince)
                                    .count());
    ASSERT_EQ(poll(&p, 1, std::max(left, 0)), 1) << "the connection of a peer that takes nothing stays";
    int64_t closedAfter = std::chrono::duration_cast<std::chrono::milliseconds>(
                              std::chrono::steady_clock::now() - neverSince)
                              .count();
    EXPECT_GE(closedAfter, (ROOTD_REPLY_SECONDS - 1) * 1000);
    close(never);
    EXPECT_EQ(kill(daemon, 0), 0);
}
