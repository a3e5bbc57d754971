// The root daemon's file and administrative procedures and the DMAPI
// wrappers as a user that is not root meets them: the daemon, its port
// mapper and the DMAPI broker run in a private network and mount namespace,
// a test user's process calls the client stubs, the wrappers and the user
// facade.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <memory>
#include <signal.h>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "hsm/common/fsms_stat.h"
#include "hsm/common/program_identity.h"
#include "hsm/dmapi/mig_record.h"
#include "hsm/dmapi/rdm_wrappers.h"
#include "hsm/dmapi/xdsmapi.h"
#include "hsm/rootd/jyxps_file.h"
#include "hsm/rootd/rootd_client.h"
#include "hsm/rootd/rootd_read_pipe.h"
#include "messages/trace.h"
#include "testing/rootd_calls.h"
#include "testing/rootd_netns.h"
#include "testing/setid_child.h"
#include "testing/isolate_dirs.h"
#include "testing/test_user.h"

using namespace vudtest;

// The RPC library keeps 16 bytes of every client creation after the first
// (inside clnt_tp_create_timed); the leak checker is told to pass over the
// library's own blocks.
extern "C" const char *__lsan_default_suppressions() {
    return "leak:libtirpc.so\n";
}

namespace {

const int64_t K = 1024, M = 1024 * 1024;

// The byte at offset i of the test file.
unsigned char pattern(size_t i) { return (unsigned char)(i * 13 + i / 65536); }

// A managed file system (a tmpfs) under the inner run's directory, with its
// hidden directory and status file, and a 3 MiB file readable by all.
struct ManagedFs {
    std::string mount, data, status;
    explicit ManagedFs(RootdNetns &ns) {
        mount = ns.base() + "/fs";
        mkdir(mount.c_str(), 0755);
        ns.addBrokerLine("managed " + mount + " store=" + mount + "/.vuddmapi");
    }
    void populate() {
        ASSERT_EQ(0, ::mount("none", mount.c_str(), "tmpfs", 0, "mode=0755"));
        ASSERT_EQ(0, mkdir((mount + "/.Tarnwell").c_str(), 02775));
        status = mount + "/.Tarnwell/status";
        int fd = open(status.c_str(), O_RDWR | O_CREAT, 0644);
        ASSERT_GE(fd, 0);
        unsigned char header[64] = {};
        header[0] = 10; // migratedBlocks
        header[8] = 2;  // migratedFiles
        ASSERT_EQ(64, write(fd, header, sizeof header));
        close(fd);
        data = mount + "/data";
        std::vector<unsigned char> bytes(3 * M);
        for (size_t i = 0; i < bytes.size(); ++i)
            bytes[i] = pattern(i);
        fd = open(data.c_str(), O_RDWR | O_CREAT, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ((ssize_t)bytes.size(), write(fd, bytes.data(), bytes.size()));
        close(fd);
    }
};

std::string rawData(const std::string &line) {
    size_t at = line.find("data=");
    if (at == std::string::npos)
        return "";
    size_t end = line.find(' ', at);
    return line.substr(at + 5, end == std::string::npos ? std::string::npos : end - at - 5);
}

TEST(RootdClient, RawRecordsOfProcedures35_7_10) {
    if (!rootdInner())
        return runRootdInner("RootdClient.RawRecordsOfProcedures35_7_10");
    RootdNetns ns;
    ns.setUp();
    ASSERT_EQ(ns.startDaemon(), 0);
    ASSERT_GT(ns.waitDaemonReady(), 0);
    auto tok = [] { return "tok:" + rootdTokenHex(rootdToken()); };
    std::string me = std::to_string(getpid());

    std::string r35 = rootdRaw(35, tok() + " int:" + me);
    EXPECT_EQ(64u, rawData(r35).size()) << r35; // 32 bytes: the token alone
    EXPECT_NE(std::string::npos, r35.find("err=0")) << r35;

    std::string r7 = rootdRaw(7, tok() + " hyper:0 text:rawtest int:" + me + " int:32");
    EXPECT_EQ(88u, rawData(r7).size()) << r7; // 44 bytes
    std::string hex7 = rawData(r7);
    ASSERT_EQ(88u, hex7.size());
    EXPECT_EQ("00000000", hex7.substr(16, 8)) << r7; // result 0 at 8
    std::string sidHex;
    for (int i = 7; i >= 0; --i)
        sidHex += hex7.substr((size_t)i * 2, 2);
    unsigned long long sid = std::stoull(sidHex, nullptr, 16);
    ASSERT_NE(0u, sid);

    // 172 bytes: the stat record, the result at 136, the token at 140.
    std::string r10 = rootdRaw(10, tok() + " hyper:" + std::to_string(sid) +
                                       " opaque:32 opaque:16 uint:0");
    std::string hex10 = rawData(r10);
    ASSERT_EQ(344u, hex10.size()) << r10;
    EXPECT_EQ("ffffffff", hex10.substr(272, 8)) << r10; // the zero handle is refused
    EXPECT_EQ(std::string::npos, r10.find("err=0 ")) << r10;
}

// The test user's part: the facade, the wrappers, the stubs and the file
// object through the daemon.  0 when every check held.
int userPart(const ManagedFs &fs) {
    XDSMAPI *f = XDSMAPI::getXDSMAPI();
    CHILD_CHECK(f->getRoot() == DM_FALSE);
    CHILD_CHECK(f->initService() == 1);
    char *version = nullptr;
    CHILD_CHECK(rdmInitService(&version) == 0 && version != nullptr);
    CHILD_CHECK(strstr(version, "DMAPI") != nullptr);
    free(version);
    dm_sessid_t sid = f->createSession(0, "rootdclient", 0);
    CHILD_CHECK(sid != 0);
    CHILD_CHECK(f->createSession(0, "rootdclient", 0) == sid);

    // What root set, read through the daemon.
    xdsm_handle_t h;
    handleInit(&h);
    CHILD_CHECK(handleSetWithPath(&h, fs.data.c_str()) == 1);
    dm_attrname_t name = {};
    memcpy(name.an_chars, "VUDtest", 7);
    char value[64] = {};
    size_t rlen = 0;
    CHILD_CHECK(f->getDmattr(sid, h, DM_NO_TOKEN, &name, sizeof value, value, &rlen) == 1);
    CHILD_CHECK(rlen == 5 && memcmp(value, "hello", 5) == 0);
    // The user may read the file, not write it: the daemon refuses a set.
    CHILD_CHECK(f->setDmattr(sid, h, DM_NO_TOKEN, &name, 0, 3, (void *)"bad") == 0);
    // A path the user cannot reach gets no handle: the daemon, which
    // resolves it as root, tells nothing of what is there.
    void *hidden = nullptr;
    size_t hiddenLen = 0;
    errno = 0;
    CHILD_CHECK(rdmPathToHandle((fs.mount + "/private/secret").c_str(), &hidden, &hiddenLen) != 0);
    CHILD_CHECK(errno == EACCES);

    // Invisible reads of 768 KiB through the read-ahead buffer.
    auto ra = std::make_unique<rdmReadAhead_t>();
    std::vector<unsigned char> buf(768 * K);
    std::vector<int64_t> counts;
    std::vector<unsigned char> got;
    dm_off_t off = 0;
    for (int i = 0; i < 10; ++i) {
        int n = f->readInvis(sid, h, DM_NO_TOKEN, off, ra.get(), buf.size(), buf.data());
        counts.push_back(n);
        if (n <= 0)
            break;
        got.insert(got.end(), buf.begin(), buf.begin() + n);
        if ((size_t)n == buf.size())
            off += n;
    }
    const std::vector<int64_t> want = {768 * K, 768 * K, 512 * K, 768 * K, 256 * K, 0};
    if (counts != want) {
        for (int64_t c : counts)
            fprintf(stderr, "readInvis count %lld\n", (long long)c);
        return 1;
    }
    CHILD_CHECK(got.size() == (size_t)(3 * M));
    for (size_t i = 0; i < got.size(); ++i)
        if (got[i] != pattern(i)) {
            fprintf(stderr, "byte %zu differs\n", i);
            return 1;
        }

    // Protected files only.
    errno = 0;
    CHILD_CHECK(rpcOpen("/etc/passwd", O_RDONLY, 0) == -1 && errno == EACCES);
    int fd = rpcOpen(fs.status.c_str(), O_RDWR, 0);
    CHILD_CHECK(fd >= 0);
    CHILD_CHECK(rpcLseek(fd, 5LL * 1024 * 1024 * 1024, SEEK_SET) == 5LL * 1024 * 1024 * 1024);
    CHILD_CHECK(rpcLseek(fd, 0, SEEK_SET) == 0);
    unsigned char header[80];
    CHILD_CHECK(rpcRead(fd, header, sizeof header) == 64);
    CHILD_CHECK(header[0] == 10);
    CHILD_CHECK(rpcRead(fd, header, sizeof header) == 0);
    struct stat st;
    CHILD_CHECK(rpcFstat(fd, &st) == 0 && st.st_size == 64 && S_ISREG(st.st_mode));
    struct flock fl = {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    CHILD_CHECK(rpcFcntl(fd, F_SETLK, &fl) == 0);
    fl.l_type = F_UNLCK;
    CHILD_CHECK(rpcFcntl(fd, F_SETLK, &fl) == 0);
    CHILD_CHECK(rpcClose(fd) == 0);
    errno = 0;
    CHILD_CHECK(rpcClose(fd) == -1 && errno == EACCES);

    // The counters through the daemon: flags 6 with large counts.
    StoragePoolMigStatus amounts = {};
    amounts.migratedBlocks = 1000;
    amounts.migratedFiles = 1000;
    amounts.shadowedBlocks = 3;
    amounts.shadowedFiles = 4;
    FsmsStatStoragePool pools;
    CHILD_CHECK(pools.remoteUpdate(fs.mount.c_str(), amounts, StatusSubMigAddShadow, 7) == 0);
    errno = 0;
    CHILD_CHECK(rpcStatusUpdate((fs.mount + "/.Tarnwell/logdir/x").c_str(), 5, 1, 1, 1, 1, 0) ==
                -1);
    CHILD_CHECK(errno == EACCES);

    // The file object writes its log through the daemon.
    {
        JyxpsFile log((fs.mount + "/.Tarnwell/logdir/t1").c_str());
        CHILD_CHECK(log.Open(AccessReadWrite, OpenCreate, 0644, ShareNone) == 0);
        CHILD_CHECK(log.RpcNeeded());
        unsigned n = 0;
        CHILD_CHECK(log.Write("logged", 6, &n) == 0 && n == 6);
        CHILD_CHECK(log.LockOpenedFile(NoWaiting, LockExclusive, 0) == 0);
        CHILD_CHECK(log.TruncateOpenedExLockedFile(3) == 0);
        uint64_t size = 0;
        CHILD_CHECK(log.GetSize(&size) == 0 && size == 3);
        CHILD_CHECK(log.Lseek(0, WhenceSet) == 0);
        char back[8] = {};
        CHILD_CHECK(log.Read(back, sizeof back, &n) == 0 && n == 3 && memcmp(back, "log", 3) == 0);
        CHILD_CHECK(log.Close() == 0);
        CHILD_CHECK(log.Unlink() == 0);
    }

    // Registration of its own process; a command the daemon does not have.
    CHILD_CHECK(rpcRegisterProcess(getpid()) == 0);
    CHILD_CHECK(rpcUnregisterProcess(getpid()) == 0);
    errno = 0;
    CHILD_CHECK(rpcRegisterProcess(1) == -1);
    char out[64], fileName[1028];
    errno = 0;
    CHILD_CHECK(rpcRunVrexvudScript(6, out, sizeof out, fileName) == -1 && errno == EACCES);

    // A descriptor left open by a process that ends.
    pid_t leaver = fork();
    if (leaver == 0)
        _exit(rpcOpen(fs.status.c_str(), O_RDONLY, 0) >= 0 ? 0 : 1);
    int status = 0;
    waitpid(leaver, &status, 0);
    CHILD_CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // Procedure 42: the daemon answers the sender's event on every path.
    auto image = [&](const std::string &path, dm_token_t ev, const std::string &fsName) {
        std::vector<uint8_t> rec(3472, 0);
        memcpy(rec.data(), fsName.c_str(), fsName.size());
        memcpy(rec.data() + 1128, path.c_str(), path.size());
        for (int i = 0; i < 8; ++i) {
            rec[3344 + i] = (uint8_t)(sid >> (8 * i));
            rec[3368 + i] = (uint8_t)(ev.lo >> (8 * i));
            rec[3376 + i] = (uint8_t)(ev.hi >> (8 * i));
        }
        return rec;
    };
    auto outstanding = [&]() {
        dm_token_t toks[8];
        unsigned n = 99;
        return f->getAllTokens(sid, 8, toks, &n) == 1 ? (int)n : -1;
    };
    std::string owned = fs.mount + "/owned";
    const std::string elsewhere = "/tmp";
    xdsm_handle_t oh, dh;
    handleInit(&oh);
    handleInit(&dh);
    CHILD_CHECK(handleSetWithPath(&oh, owned.c_str()) == 1);
    CHILD_CHECK(handleSetWithPath(&dh, fs.data.c_str()) == 1);
    struct StCase {
        const std::string *path;
        xdsm_handle_t *handle;
        int mode;
        const std::string *fsName;
        int rc;
        int err; // when rc is -1
        int left; // events still outstanding after the call
    } stCases[] = {
        // No stub where the kernel gives no events (the tmpfs): aborted.
        {&owned, &oh, 0, &fs.mount, -1, EOPNOTSUPP, 0},
        // No migration in progress: answered ok.
        {&owned, &oh, 1, &fs.mount, -1, ECONNABORTED, 0},
        {&fs.data, &dh, 0, &fs.mount, -1, EACCES, 1}, // a file the user may not write
        {&owned, &dh, 0, &fs.mount, -1, EACCES, 1},   // a handle that is not the path's file
        // A file-system name that is not the file's mount point: the
        // daemon would remove the transaction file below it.
        {&owned, &oh, 1, &elsewhere, -1, EINVAL, 1},
    };
    for (const StCase &c : stCases) {
        dm_token_t ev = {};
        CHILD_CHECK(f->createUserEvent(sid, 4, (void *)"stub", &ev) == 1);
        std::vector<uint8_t> rec = image(*c.path, ev, *c.fsName);
        errno = 0;
        int rc = rpcStFile(rec.data(), rec.size(), c.handle->hanp, c.handle->hlen, c.mode);
        if (rc != c.rc || (rc == -1 && errno != c.err) || outstanding() != c.left) {
            fprintf(stderr, "procedure 42 on %s mode %d: rc %d errno %d left %d\n",
                    c.path->c_str(), c.mode, rc, errno, outstanding());
            return 1;
        }
        if (c.left > 0)
            CHILD_CHECK(f->respondEvent(sid, ev, DM_RESP_CONTINUE, 0) == 1);
    }
    // The failed stub left the file resident, no record claiming a stub.
    CHILD_CHECK(dmiGetFileMigStat(sid, oh, DM_NO_TOKEN, nullptr) == 3);
    // A record of another length is refused.
    std::vector<uint8_t> shortRec(100, 0);
    errno = 0;
    CHILD_CHECK(rpcStFile(shortRec.data(), shortRec.size(), oh.hanp, oh.hlen, 0) == -1);
    CHILD_CHECK(errno == EINVAL);

    CHILD_CHECK(f->destroySession(sid, 0) == 1);
    return 0;
}

TEST(RootdClient, NonRootCallerThroughTheDaemon) {
    if (!rootdInner())
        return runRootdInner("RootdClient.NonRootCallerThroughTheDaemon");
    TestUser u("vrcl");
    ASSERT_TRUE(u.ok()) << u.why();
    RootdNetns ns;
    ManagedFs fs(ns);
    ns.setUp("GROUPS " + u.name());
    fs.populate();
    std::string owned = fs.mount + "/owned";
    int ofd = open(owned.c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(ofd, 0);
    ASSERT_EQ(4, write(ofd, "data", 4));
    close(ofd);
    ASSERT_EQ(0, chown(owned.c_str(), u.uid(), u.gid()));
    ASSERT_EQ(ns.startDaemon(), 0);
    pid_t daemon = ns.waitDaemonReady();
    ASSERT_GT(daemon, 0);

    // Root sets an attribute through the daemon's DMAPI procedures.
    dm_sessid_t sid = 0;
    ASSERT_EQ(0, rdmCreateSession(0, "rootset", &sid));
    void *hanp = nullptr;
    size_t hlen = 0;
    ASSERT_EQ(0, rdmPathToHandle(fs.data.c_str(), &hanp, &hlen));
    dm_attrname_t name = {};
    memcpy(name.an_chars, "VUDtest", 7);
    ASSERT_EQ(0, rdmSetDmattr(sid, hanp, hlen, DM_NO_TOKEN, &name, 0, 5, (void *)"hello"));
    free(hanp);

    ASSERT_EQ(0, mkdir((fs.mount + "/private").c_str(), 0700));
    close(open((fs.mount + "/private/secret").c_str(), O_WRONLY | O_CREAT, 0600));
    int rc = runInChild([&]() {
        if (!becomeUser(u.uid(), u.gid()))
            return 2;
        return userPart(fs);
    });
    EXPECT_EQ(0, rc);

    // The pool record appended at 64 + 36: pool 7, blocks 0, files kept,
    // the shadowed pair grown; the header likewise.
    std::string od = rootdShell("od -A d -t u8 -w8 -v -j 0 -N 32 '" + fs.status + "'");
    EXPECT_NE(std::string::npos, od.find("0000000                    0")) << od;
    EXPECT_NE(std::string::npos, od.find("0000008                    2")) << od;
    EXPECT_NE(std::string::npos, od.find("0000016                    3")) << od;
    EXPECT_NE(std::string::npos, od.find("0000024                    4")) << od;
    std::string pool = rootdShell("od -A d -t u4 -w4 -v -j 64 -N 4 '" + fs.status + "'");
    EXPECT_NE(std::string::npos, pool.find("0000064          7")) << pool;
    std::string poolCounts = rootdShell("od -A d -t u8 -w8 -v -j 68 -N 32 '" + fs.status + "'");
    EXPECT_NE(std::string::npos, poolCounts.find("0000068                    0")) << poolCounts;
    EXPECT_NE(std::string::npos, poolCounts.find("0000084                    3")) << poolCounts;
    EXPECT_NE(std::string::npos, poolCounts.find("0000092                    4")) << poolCounts;
    struct stat st;
    ASSERT_EQ(0, stat(fs.status.c_str(), &st));
    EXPECT_EQ(64 + 36, st.st_size);

    // The descriptor the ended process left is closed at the daemon's next
    // open for anyone.
    int fd = rpcOpen(fs.status.c_str(), O_RDONLY, 0);
    ASSERT_GE(fd, 0);
    int held = 0;
    std::string fdDir = "/proc/" + std::to_string(daemon) + "/fd";
    for (int i = 0; i < 256; ++i) {
        char link[4096];
        ssize_t n = readlink((fdDir + "/" + std::to_string(i)).c_str(), link, sizeof link - 1);
        if (n > 0 && std::string(link, (size_t)n) == fs.status)
            ++held;
    }
    EXPECT_EQ(1, held);
    EXPECT_EQ(0, rpcClose(fd));

    // With the daemon gone, the user's initService fails with EPERM.
    kill(daemon, SIGKILL);
    ns.waitExit(daemon, 5000);
    rc = runInChild([&]() {
        if (!becomeUser(u.uid(), u.gid()))
            return 2;
        hsmSetWhoAmI("vudc"); // one connection attempt
        XDSMAPI *f = XDSMAPI::getXDSMAPI();
        errno = 0;
        CHILD_CHECK(f->initService() == 0);
        CHILD_CHECK(errno == EPERM && f->getLastErrno() == EPERM);
        // A read through a lost daemon is a failure, never the end.
        auto ra = std::make_unique<rdmReadAhead_t>();
        char b[16];
        xdsm_handle_t h;
        handleInit(&h);
        errno = 0;
        CHILD_CHECK(rdmReadInvis(1, h.hanp, h.hlen, DM_NO_TOKEN, 0, sizeof b, b, ra.get()) == -1);
        CHILD_CHECK(errno == EACCES);
        return 0;
    });
    EXPECT_EQ(0, rc);

    // This process's kept connection went with the daemon: its next call
    // reaches a restarted daemon on a new one.
    ASSERT_EQ(ns.startDaemon(), 0);
    ASSERT_GT(ns.waitDaemonReady(), 0);
    fd = rpcOpen(fs.status.c_str(), O_RDONLY, 0);
    EXPECT_GE(fd, 0) << strerror(errno);
    if (fd >= 0) {
        EXPECT_EQ(0, rpcClose(fd));
    }
}

// A file's access ACL decides as the kernel decides: the permission bits
// alone would let a user that a named entry shuts out read or change the
// file through the daemon's handle procedures, and would keep out a user an
// entry lets in.
TEST(RootdClient, AccessControlListsDecideHandleAccess) {
    if (!rootdInner())
        return runRootdInner("RootdClient.AccessControlListsDecideHandleAccess");
    TestUser u("vrac");
    ASSERT_TRUE(u.ok()) << u.why();
    RootdNetns ns;
    ManagedFs fs(ns);
    ns.setUp("GROUPS " + u.name());
    fs.populate();
    struct Case {
        const char *name;
        mode_t mode;
        const char *acl; // setfacl -m entries, "<u>" the test user
        bool read, write;
    };
    const Case cases[] = {
        {"denied", 0644, "u:<u>:---", false, false},     // other may read, the user not
        {"readonly", 0666, "u:<u>:r--", true, false},    // other may write, the user only read
        {"masked", 0644, "u:<u>:rw-,m::r--", true, false}, // the mask takes the write away
        {"granted", 0600, "u:<u>:rw-", true, true},      // the bits let nobody else in
        {"group", 0644, "g:<g>:---", false, false},      // a matching group entry shuts out
        {"nomask", 0604, "g:<g>:---", true, false},      // no group bits: the list is not asked
    };
    for (const Case &c : cases) {
        std::string path = fs.mount + "/" + c.name;
        int fd = open(path.c_str(), O_WRONLY | O_CREAT, c.mode);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(4, write(fd, "data", 4));
        close(fd);
        ASSERT_EQ(0, chmod(path.c_str(), c.mode));
        std::string acl = c.acl;
        for (auto [key, value] : {std::pair<std::string, std::string>{"<u>", u.name()},
                                  {"<g>", std::to_string(u.gid())}})
            for (size_t at; (at = acl.find(key)) != std::string::npos;)
                acl.replace(at, key.size(), value);
        if (rootdShell("setfacl -m '" + acl + "' '" + path + "' 2>&1 && echo ok").find("ok") ==
            std::string::npos)
            GTEST_SKIP() << "no access control lists on the test file system";
    }
    ASSERT_EQ(ns.startDaemon(), 0);
    ASSERT_GT(ns.waitDaemonReady(), 0);
    for (const Case &c : cases) {
        std::string path = fs.mount + "/" + c.name;
        int rc = runInChild([&]() {
            if (!becomeUser(u.uid(), u.gid()))
                return 2;
            // What the kernel lets the user do is what the daemon lets it.
            int kfd = open(path.c_str(), O_RDONLY);
            CHILD_CHECK((kfd >= 0) == c.read);
            if (kfd >= 0)
                close(kfd);
            XDSMAPI *f = XDSMAPI::getXDSMAPI();
            CHILD_CHECK(f->initService() == 1);
            dm_sessid_t sid = f->createSession(0, "rootdacl", 0);
            CHILD_CHECK(sid != 0);
            xdsm_handle_t h;
            handleInit(&h);
            CHILD_CHECK(handleSetWithPath(&h, path.c_str()) == 1);
            auto ra = std::make_unique<rdmReadAhead_t>();
            char buf[16] = {};
            errno = 0;
            int n = f->readInvis(sid, h, DM_NO_TOKEN, 0, ra.get(), sizeof buf, buf);
            if (c.read) {
                CHILD_CHECK(n == 4 && memcmp(buf, "data", 4) == 0);
            } else {
                CHILD_CHECK(n < 0 && memcmp(buf, "data", 4) != 0);
            }
            dm_attrname_t name = {};
            memcpy(name.an_chars, "VUDacl", 6);
            CHILD_CHECK(f->setDmattr(sid, h, DM_NO_TOKEN, &name, 0, 1, (void *)"x") ==
                        (c.write ? 1 : 0));
            return 0;
        });
        EXPECT_EQ(0, rc) << c.name;
    }
}

// The handle of a path is the handle of what the caller itself reaches by
// that path: a user that swaps a directory of its own with a link to a
// directory it may not search, while it asks, never gets the handle of a
// file behind that directory (the daemon resolves the path as root).
TEST(RootdClient, PathToHandleResolvesAsTheCaller) {
    if (!rootdInner())
        return runRootdInner("RootdClient.PathToHandleResolvesAsTheCaller");
    TestUser u("vrph");
    ASSERT_TRUE(u.ok()) << u.why();
    RootdNetns ns;
    ManagedFs fs(ns);
    ns.setUp("GROUPS " + u.name());
    fs.populate();
    const std::string priv = fs.mount + "/private", mine = fs.mount + "/mine";
    ASSERT_EQ(0, mkdir(priv.c_str(), 0700));
    close(open((priv + "/secret").c_str(), O_WRONLY | O_CREAT, 0644));
    ASSERT_EQ(0, mkdir(mine.c_str(), 0755));
    ASSERT_EQ(0, mkdir((mine + "/flip").c_str(), 0755));
    close(open((mine + "/flip/secret").c_str(), O_WRONLY | O_CREAT, 0644));
    ASSERT_EQ(0, symlink(priv.c_str(), (mine + "/flop").c_str()));
    for (const char *p : {"", "/flip", "/flip/secret"})
        ASSERT_EQ(0, chown((mine + p).c_str(), u.uid(), u.gid()));
    ASSERT_EQ(0, lchown((mine + "/flop").c_str(), u.uid(), u.gid()));
    ASSERT_EQ(ns.startDaemon(), 0);
    ASSERT_GT(ns.waitDaemonReady(), 0);
    void *hidden = nullptr;
    size_t hiddenLen = 0;
    ASSERT_EQ(0, rdmPathToHandle((priv + "/secret").c_str(), &hidden, &hiddenLen));
    std::vector<unsigned char> secretHandle((unsigned char *)hidden,
                                            (unsigned char *)hidden + hiddenLen);
    free(hidden);
    int rc = runInChild([&]() {
        if (!becomeUser(u.uid(), u.gid()))
            return 2;
        pid_t swapper = fork();
        if (swapper == 0) {
            // The directory and the link change places without end.
            for (;;)
                syscall(SYS_renameat2, AT_FDCWD, (mine + "/flip").c_str(), AT_FDCWD,
                        (mine + "/flop").c_str(), RENAME_EXCHANGE);
        }
        CHILD_CHECK(swapper > 0);
        const std::string asked = mine + "/flip/secret";
        int answered = 0, leaked = 0;
        for (int i = 0; i < 400; ++i) {
            void *h = nullptr;
            size_t hl = 0;
            if (rdmPathToHandle(asked.c_str(), &h, &hl) != 0)
                continue;
            ++answered;
            if (hl == secretHandle.size() && memcmp(h, secretHandle.data(), hl) == 0)
                ++leaked;
            free(h);
        }
        kill(swapper, SIGKILL);
        waitpid(swapper, nullptr, 0);
        fprintf(stderr, "answered %d, the private file's handle %d times\n", answered, leaked);
        CHILD_CHECK(answered > 0);
        CHILD_CHECK(leaked == 0);
        return 0;
    });
    EXPECT_EQ(0, rc);
}

// Reads of a user in whole 2 MiB steps through the facade, checked byte by
// byte: the counts, or a count of -2 where a byte differs.
std::vector<int64_t> readPieces(XDSMAPI *f, dm_sessid_t sid, const xdsm_handle_t &h,
                                rdmReadAhead_t *ra, dm_off_t off, size_t step, int maxReads) {
    std::vector<int64_t> counts;
    std::vector<unsigned char> buf(step);
    for (int i = 0; i < maxReads; ++i) {
        size_t at = (size_t)off + ra->skew; // the first byte not yet delivered
        int n = f->readInvis(sid, h, DM_NO_TOKEN, off, ra, buf.size(), buf.data());
        counts.push_back(n);
        if (n <= 0)
            break;
        for (int j = 0; j < n; ++j)
            if (buf[(size_t)j] != pattern(at + (size_t)j)) {
                counts.back() = -2;
                return counts;
            }
        if ((size_t)n == step)
            off += n;
    }
    return counts;
}

// Whole pieces read ahead: the pair of the next piece goes out before the
// bytes of a full one are in, on the other of the thread's two
// connections, and the daemon reads ahead too.  What the caller gets stays
// what it asked for: pieces in order, a read that jumps elsewhere, two
// read-ahead buffers in turn, a daemon restarted between two pieces, and
// (the daemon's read socket gone) the same over TCP.
TEST(RootdClient, PipelinedReadsOfWholePieces) {
    if (!rootdInner())
        return runRootdInner("RootdClient.PipelinedReadsOfWholePieces");
    TestUser u("vrpp");
    ASSERT_TRUE(u.ok()) << u.why();
    RootdNetns ns;
    ManagedFs fs(ns);
    // The daemon's threads under a thread-sanitizer build report as the
    // test asks.
    if (const char *tsan = getenv("TSAN_OPTIONS"))
        ns.addDaemonEnv(std::string("TSAN_OPTIONS=") + tsan);
    ns.setUp("GROUPS " + u.name());
    fs.populate();
    const size_t size = 7 * M + 300 * K;
    std::string big = fs.mount + "/big";
    {
        std::vector<unsigned char> bytes(size);
        for (size_t i = 0; i < size; ++i)
            bytes[i] = pattern(i);
        int fd = open(big.c_str(), O_WRONLY | O_CREAT, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ((ssize_t)size, write(fd, bytes.data(), size));
        close(fd);
    }
    ASSERT_EQ(ns.startDaemon(), 0);
    pid_t daemon = ns.waitDaemonReady();
    ASSERT_GT(daemon, 0);
    int up[2], down[2];
    ASSERT_EQ(0, pipe(up));
    ASSERT_EQ(0, pipe(down));
    pid_t child = fork();
    if (child == 0) {
        close(up[0]);
        close(down[1]);
        auto part = [&]() -> int {
            if (!becomeUser(u.uid(), u.gid()))
                return 2;
            XDSMAPI *f = XDSMAPI::getXDSMAPI();
            CHILD_CHECK(f->initService() == 1);
            dm_sessid_t sid = f->createSession(0, "pipelined", 0);
            CHILD_CHECK(sid != 0);
            xdsm_handle_t h;
            handleInit(&h);
            CHILD_CHECK(handleSetWithPath(&h, big.c_str()) == 1);
            const int64_t last = (int64_t)(size - 6 * M);
            using Counts = std::vector<int64_t>;
            // In order, to the end.
            auto a = std::make_unique<rdmReadAhead_t>();
            CHILD_CHECK((readPieces(f, sid, h, a.get(), 0, 2 * M, 10) ==
                         Counts{2 * M, 2 * M, 2 * M, last, 0}));
            // One piece, then elsewhere: the piece asked for ahead is dropped.
            auto b = std::make_unique<rdmReadAhead_t>();
            CHILD_CHECK((readPieces(f, sid, h, b.get(), 0, 2 * M, 1) == Counts{2 * M}));
            auto c = std::make_unique<rdmReadAhead_t>();
            CHILD_CHECK((readPieces(f, sid, h, c.get(), 4 * M, 2 * M, 10) ==
                         Counts{2 * M, last, 0}));
            // Two buffers in turn, one of them through its data area.
            auto d = std::make_unique<rdmReadAhead_t>();
            auto e = std::make_unique<rdmReadAhead_t>();
            dm_off_t offD = 0, offE = 0;
            std::vector<unsigned char> bufD(2 * M), bufE(768 * K);
            for (int i = 0; i < 3; ++i) {
                size_t atE = (size_t)offE + e->skew;
                int nd = f->readInvis(sid, h, DM_NO_TOKEN, offD, d.get(), bufD.size(), bufD.data());
                int ne = f->readInvis(sid, h, DM_NO_TOKEN, offE, e.get(), bufE.size(), bufE.data());
                CHILD_CHECK(nd == 2 * M && ne > 0);
                for (size_t j = 0; j < bufD.size(); ++j)
                    CHILD_CHECK(bufD[j] == pattern((size_t)offD + j));
                for (size_t j = 0; j < (size_t)ne; ++j)
                    CHILD_CHECK(bufE[j] == pattern(atE + j));
                offD += nd;
                if (ne == (int)bufE.size())
                    offE += ne;
            }
            // A piece, the daemon restarted, a new session: the read goes on
            // on a new connection.
            auto g = std::make_unique<rdmReadAhead_t>();
            CHILD_CHECK((readPieces(f, sid, h, g.get(), 0, 2 * M, 1) == Counts{2 * M}));
            char token = 1;
            CHILD_CHECK(write(up[1], &token, 1) == 1);
            CHILD_CHECK(read(down[0], &token, 1) == 1);
            dm_sessid_t sid2 = f->createSession(0, "pipelined2", 1);
            CHILD_CHECK(sid2 != 0);
            auto k = std::make_unique<rdmReadAhead_t>();
            Counts after = readPieces(f, sid2, h, k.get(), 0, 2 * M, 10);
            if (after != Counts{2 * M, 2 * M, 2 * M, last, 0}) {
                for (int64_t n : after)
                    fprintf(stderr, "after the restart: count %lld errno %d\n", (long long)n, errno);
                return 1;
            }
            // No read socket: new connections go over TCP.
            CHILD_CHECK(write(up[1], &token, 1) == 1);
            CHILD_CHECK(read(down[0], &token, 1) == 1);
            rootdReadPipeClose();
            auto t = std::make_unique<rdmReadAhead_t>();
            CHILD_CHECK((readPieces(f, sid2, h, t.get(), 0, 2 * M, 10) ==
                         Counts{2 * M, 2 * M, 2 * M, last, 0}));
            CHILD_CHECK(f->destroySession(sid2, 0) == 1);
            return 0;
        };
        _exit(part());
    }
    close(up[1]);
    close(down[0]);
    char token = 0;
    if (read(up[0], &token, 1) == 1) {
        kill(daemon, SIGKILL);
        ns.waitExit(daemon, 5000);
        EXPECT_EQ(ns.startDaemon(), 0);
        EXPECT_GT(ns.waitDaemonReady(), 0);
        EXPECT_EQ(1, write(down[1], &token, 1));
    }
    if (read(up[0], &token, 1) == 1) {
        EXPECT_EQ(unlink(ROOTD_READ_SOCKET), 0) << "the daemon made no read socket";
        EXPECT_EQ(1, write(down[1], &token, 1));
    }
    close(up[0]);
    close(down[1]);
    int status = 0;
    ASSERT_EQ(child, waitpid(child, &status, 0));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

} // namespace

namespace {

// A full session pool: the wrapper asks again, a bounded number of times,
// and then fails with EAGAIN instead of waiting for ever.
TEST(RootdClient, FullSessionPoolRetriesAreBounded) {
    if (!rootdInner())
        return runRootdInner("RootdClient.FullSessionPoolRetriesAreBounded");
    RootdNetns ns;
    ns.setUp();
    ASSERT_EQ(ns.startDaemon(), 0);
    ASSERT_GT(ns.waitDaemonReady(), 0);
    TEST_DMISESSIONPOOLSIZE.set = 1;
    TEST_DMISESSIONPOOLSIZE.number = 1;
    TEST_DMISESSIONPOOLTIME.set = 1;
    TEST_DMISESSIONPOOLTIME.number = 0;
    dm_sessid_t first = 0, second = 0;
    ASSERT_EQ(0, rdmCreateSession(0, "poolone", &first));
    errno = 0;
    EXPECT_EQ(-1, rdmCreateSession(0, "pooltwo", &second));
    EXPECT_EQ(EAGAIN, errno);
    EXPECT_EQ(0, rdmDestroySession(first));
    EXPECT_EQ(0, rdmCreateSession(0, "pooltwo", &second));
    TEST_DMISESSIONPOOLSIZE.set = 0;
    TEST_DMISESSIONPOOLTIME.set = 0;

    // Partial-recall messages only for files of managed file systems.
    errno = 0;
    EXPECT_EQ(-1, rpcPfrMsg("/etc/passwd", 0, 100));
    EXPECT_EQ(EACCES, errno);
    errno = 0;
    EXPECT_EQ(-1, rpcPfrMsg("relative/path", 0, 100));
    EXPECT_EQ(EACCES, errno);
}

} // namespace

namespace {

// Procedure 37 end to end: the output file's name reaches a caller's
// buffer sized for a path with its end only; the caller removes the file
// through the daemon by name.
TEST(RootdClient, AdministrationCommandThroughTheDaemon) {
    if (!rootdInner()) {
        if (geteuid() != 0)
            GTEST_SKIP() << "needs root";
        vudtest::MadeDirs made({"/usr/opk"});
        return runRootdInner("RootdClient.AdministrationCommandThroughTheDaemon");
    }
    RootdNetns ns;
    ns.setUp();
    ASSERT_EQ(0, mount("none", "/usr/opk", "tmpfs", 0, "mode=0755"));
    ASSERT_EQ(0, system("mkdir -p /usr/opk/vrexfs/bin /etc/pelk/Tarnwell/config && "
                        "printf '#!/bin/sh\\necho \"$1 $2\"\\n' > /usr/opk/vrexfs/bin/vrexvud && "
                        "chmod 755 /usr/opk/vrexfs/bin/vrexvud"));
    ASSERT_EQ(ns.startDaemon(), 0);
    ASSERT_GT(ns.waitDaemonReady(), 0);
    struct {
        char name[48];
        char canary[16];
    } names;
    memset(&names, 'C', sizeof names);
    char out[128];
    ASSERT_EQ(0, rpcRunVrexvudScript(3, out, sizeof out, names.name)) << strerror(errno);
    EXPECT_EQ(std::string(16, 'C'), std::string(names.canary, 16));
    std::string name = names.name;
    EXPECT_EQ(0u, name.find("/etc/pelk/Tarnwell/config/vud.")) << name;
    EXPECT_EQ("vudGetFileSystems " + name + "\n", std::string(out));
    struct stat st;
    ASSERT_EQ(0, stat(name.c_str(), &st));
    EXPECT_EQ(0644u, st.st_mode & 0777);
    EXPECT_EQ(0, rpcUnlink(name.c_str()));
    EXPECT_NE(0, access(name.c_str(), F_OK));
    // Command 5 makes no file.
    memset(names.name, 'x', sizeof names.name);
    ASSERT_EQ(0, rpcRunVrexvudScript(5, out, sizeof out, names.name));
    EXPECT_STREQ("", names.name);
}

} // namespace

// The logs one served user keeps through the daemon (a session log, a
// transaction file) in a log directory that is root's alone: another
// served user neither opens, empties, links nor removes them, and they stay
// as they were; their user removes them.
TEST(RootdClient, LogsOfOneUserAreNoOtherUsers) {
    if (!rootdInner())
        return runRootdInner("RootdClient.LogsOfOneUserAreNoOtherUsers");
    TestUser ua("vrla");
    TestUser ub("vrlb");
    ASSERT_TRUE(ua.ok()) << ua.why();
    ASSERT_TRUE(ub.ok()) << ub.why();
    RootdNetns ns;
    ManagedFs fs(ns);
    ASSERT_TRUE(ns.setUp("GROUPS " + ua.name() + " " + ub.name()));
    fs.populate();
    const std::string logdir = fs.mount + "/.Tarnwell/logdir";
    ASSERT_EQ(0, mkdir(logdir.c_str(), 0700));
    ASSERT_EQ(ns.startDaemon(), 0);
    ASSERT_GT(ns.waitDaemonReady(), 0);
    const std::string sess = logdir + "/sessionlog1/1A2B3C4D5E6F7081.sess";
    const std::string mig = logdir + "/translog1/00112233445566778899.mig";

    // A makes both (their directories made by the daemon on the way).
    int rc = runInChild([&]() {
        if (!becomeUser(ua.uid(), ua.gid()))
            return 2;
        for (const std::string &p : {sess, mig}) {
            JyxpsFile f(p.c_str());
            CHILD_CHECK(f.Open(AccessRead, OpenCreateExcl, 0600, ShareNone) == 0);
            CHILD_CHECK(f.RpcNeeded());
            CHILD_CHECK(f.Close() == 0);
        }
        return 0;
    });
    ASSERT_EQ(0, rc);
    for (const std::string &p : {sess, mig}) {
        struct stat st;
        ASSERT_EQ(0, stat(p.c_str(), &st)) << p;
        EXPECT_EQ(ua.uid(), st.st_uid) << p;
    }
    // Root's own transaction file beside them.
    const std::string roots = logdir + "/translog1/AABB.rec";
    std::ofstream(roots) << "";
    ASSERT_EQ(0, chmod(roots.c_str(), 0600));

    // B, and A on root's file: every way is refused.
    auto refusedAll = [&](const TestUser &u, const std::string &p) {
        return runInChild([&]() {
            if (!becomeUser(u.uid(), u.gid()))
                return 2;
            for (AccessMode a : {AccessRead, AccessReadWrite}) {
                JyxpsFile f(p.c_str());
                errno = 0;
                CHILD_CHECK(f.Open(a, OpenNone, 0, ShareNone) == -1 && errno == EACCES);
            }
            JyxpsFile f(p.c_str());
            errno = 0;
            CHILD_CHECK(f.Open(AccessWrite, OpenCreate, 0600, ShareNone) == -1 && errno == EACCES);
            errno = 0;
            CHILD_CHECK(rpcOpen(p.c_str(), O_WRONLY | O_TRUNC, 0) == -1 && errno == EACCES);
            errno = 0;
            CHILD_CHECK(f.Unlink() == JYXPS_RC_SYSCALL && errno == EACCES);
            CHILD_CHECK(f.Link((p + ".copy").c_str()) == JYXPS_RC_SYSCALL);
            CHILD_CHECK(f.ChangeFileStat(0644) != 0);
            return 0;
        });
    };
    for (const std::string &p : {sess, mig}) {
        EXPECT_EQ(0, refusedAll(ub, p)) << p;
        struct stat st;
        ASSERT_EQ(0, stat(p.c_str(), &st)) << p << " is gone";
        EXPECT_EQ(ua.uid(), st.st_uid) << p;
        EXPECT_EQ(0600u, st.st_mode & 07777) << p;
        EXPECT_NE(0, access((p + ".copy").c_str(), F_OK)) << p;
    }
    EXPECT_EQ(0, refusedAll(ua, roots));
    EXPECT_EQ(0, access(roots.c_str(), F_OK));

    // A removes its own.
    rc = runInChild([&]() {
        if (!becomeUser(ua.uid(), ua.gid()))
            return 2;
        for (const std::string &p : {sess, mig}) {
            JyxpsFile f(p.c_str());
            CHILD_CHECK(f.Unlink() == 0);
        }
        return 0;
    });
    EXPECT_EQ(0, rc);
    EXPECT_NE(0, access(sess.c_str(), F_OK));
    EXPECT_NE(0, access(mig.c_str(), F_OK));
}
