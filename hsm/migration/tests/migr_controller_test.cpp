// The migrator processes: real System V queues keyed on files under the
// configuration directory (a private tmpfs over /etc/pelk through
// testing/isolate), forked migrators whose work with the server is replaced
// by a recorder, replies injected on the real reply queue.
#include "hsm/migration/migr_controller.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "hsm/common/program_identity.h"
#include "messages/trace.h"
#include "testing/isolated_rerun.h"

namespace {

const char CHILD_VAR[] = "VUD_MIGR_CTL_CHILD";
const char CONFIG[] = "/etc/pelk/Tarnwell/config";
const char FS[] = "/srv/hsmvol1";

bool inChild() { return getenv(CHILD_VAR) != nullptr; }

// Outside the isolated child: runs this test there and takes its verdict.
#define RUN_ISOLATED()                                                                             \
    do {                                                                                           \
        if (!inChild()) {                                                                          \
            if (geteuid() != 0)                                                                    \
                GTEST_SKIP() << "needs root for a private mount namespace";                        \
            const ::testing::TestInfo *info =                                                      \
                ::testing::UnitTest::GetInstance()->current_test_info();                           \
            std::string name = std::string(info->test_suite_name()) + "." + info->name();          \
            int rc = vudtest::runIsolatedShowing({"/etc/pelk"}, {{CHILD_VAR, "1"}}, name);         \
            if (rc == 125)                                                                         \
                GTEST_SKIP() << "no private mount namespace";                                      \
            EXPECT_EQ(0, rc);                                                                      \
            return;                                                                                \
        }                                                                                          \
        ASSERT_EQ(0, system("mkdir -p /etc/pelk/Tarnwell/config"));                               \
    } while (0)

// ---- What the migrators do ---------------------------------------------------

// The directory the migrators report into (set before they are forked).
std::string g_work;

int okStart(const char *, void **ctx) {
    *ctx = nullptr;
    return 0;
}
int failStart(const char *, void **ctx) {
    *ctx = nullptr;
    return 12;
}
int okReopen(void *, const char *) { return 0; }
int okCheck(void *, const char *, const Attrib *) { return 0; }
void noClose(void *) {}
void noEnd(void *, int) {}

void note(const std::string &line) {
    std::ofstream(g_work + "/log", std::ios::app) << line << "\n";
}

// By the file's base name: ok* done, fail* result 5 (the run goes on),
// forget* result 41 (the migrator retires), wait* done once the file
// <work>/go exists, hold* the same with a line "<name> done" at its end, die* the migrator ends at once as if killed.
int scriptedMigrate(void *, const char *path, uint32_t fsID, Attrib *attrib, int mode,
                    int *errRc) {
    std::string name = strrchr(path, '/') + 1;
    note(name + " " + std::to_string(fsID) + " " + std::to_string(mode) + " " +
         std::to_string(attrib->objSize) + " " + std::to_string(getpid()));
    *errRc = 0;
    if (name.rfind("fail", 0) == 0)
        *errRc = 5;
    else if (name.rfind("forget", 0) == 0)
        *errRc = 41;
    else if (name.rfind("die", 0) == 0)
        _exit(9);
    else if (name.rfind("wait", 0) == 0 || name.rfind("hold", 0) == 0)
        while (access((g_work + "/go").c_str(), F_OK) != 0)
            usleep(2000);
    if (name.rfind("hold", 0) == 0)
        note(name + " done");
    return *errRc;
}

MigratorOps scripted() {
    MigratorOps o;
    o.start = okStart;
    o.reopen = okReopen;
    o.checkState = okCheck;
    o.migrate = scriptedMigrate;
    o.closeSession = noClose;
    o.end = noEnd;
    return o;
}

class MigrCtl : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/migrctl_XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(tmpl));
        g_work = tmpl;
        migratorSetOps(scripted());
        hsmSetWhoAmI("vudtest");
    }
    void TearDown() override {
        std::string cmd = "rm -rf '" + g_work + "'";
        if (system(cmd.c_str()) != 0)
            ADD_FAILURE() << "cannot remove " << g_work;
    }
    static Attrib sized(uint64_t size) {
        Attrib a{};
        a.objSize = size;
        return a;
    }
    // Collects replies until no file is in the migrators' hands.
    static int settle(MigrController &c, int *finished, int seconds = 5) {
        for (int pass = 0; pass < seconds * 20; ++pass) {
            int rc = c.MigrateUpdate(finished);
            if (rc != 0)
                return rc;
            if (c.GetMigrateFiles() == 0)
                return 0;
            c.WaitForMigrator(1);
        }
        return -1;
    }
    static std::vector<std::string> logLines() {
        std::vector<std::string> out;
        std::ifstream in(g_work + "/log");
        for (std::string line; std::getline(in, line);)
            out.push_back(line);
        return out;
    }
    // The key, mode and id of every queue `ipcs -q` lists.
    struct Queue {
        key_t key;
        int id;
        int perms;
    };
    static std::vector<Queue> ipcsQueues() {
        std::vector<Queue> out;
        FILE *p = popen("ipcs -q", "r");
        if (p == nullptr)
            return out;
        char line[512];
        while (fgets(line, sizeof line, p) != nullptr) {
            unsigned long key;
            int id, perms;
            char owner[64];
            if (sscanf(line, "%lx %d %63s %o", &key, &id, owner, &perms) == 4)
                out.push_back({(key_t)key, id, perms});
        }
        pclose(p);
        return out;
    }
    static const Queue *findQueue(const std::vector<Queue> &qs, int id) {
        for (const Queue &q : qs)
            if (q.id == id)
                return &q;
        return nullptr;
    }
    // Whether the queue is the key file's: the key and id the file records,
    // the key the file's ftok key unless a queue of another holds that one
    // (tests of other pools, in configuration directories of their own, run
    // beside this one and their key files can give the same keys).
    static bool keyedOn(const std::string &keyFile, const Queue &q) {
        std::ifstream in(keyFile);
        long long key = 0, made = 0;
        int id = -1;
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (sscanf(text.c_str(), "%lli %d %lli", &key, &id, &made) != 3 || id != q.id ||
            (uint32_t)key != (uint32_t)q.key)
            return false;
        key_t base = ftok(keyFile.c_str(), 1);
        return q.key == base || msgget(base, 0) >= 0;
    }
    static void inject(int queue, int code, int id, int dispatch, int pid, int errRC = 0) {
        migrmsg_t m;
        m.type = 1;
        m.code = code;
        m.migratorId = id;
        m.dispatch = dispatch;
        m.senderPid = pid;
        m.errRC = errRC;
        ASSERT_EQ(0, ForkMigrController::MsgSend(queue, m, 0));
    }
    static unsigned long waiting(int queue) {
        struct msqid_ds ds;
        return msgctl(queue, IPC_STAT, &ds) == 0 ? ds.msg_qnum : ~0ul;
    }
};

TEST(MigrMsgRecord, EncodedFieldByFieldAtTheirOffsets) {
    migrmsg_t m;
    m.type = 3;
    m.code = MIGR_HANDLE_FILE;
    m.migratorId = 2;
    m.senderPid = 4321;
    m.dispatch = 17;
    m.mode = 2;
    m.errRC = 0;
    snprintf(m.fileName, sizeof m.fileName, "/srv/hsmvol1/dir/file");
    m.fsID = 77;
    m.attrib.objSize = 0x123456789ull;
    m.attrib.flagsA = 0x08;
    m.attrib.dep.sizeKB = 4;
    m.attrib.dep.inode = 99;
    memset(m.attrib.dep.objId, 0xA5, sizeof m.attrib.dep.objId);
    migrMsgBuffer_t buf;
    migrMsgEncode(m, &buf);
    EXPECT_EQ(3, buf.mtype);
    int32_t word;
    memcpy(&word, buf.text + 12, 4); // record offset 16
    EXPECT_EQ(17, word);
    EXPECT_STREQ("/srv/hsmvol1/dir/file", (const char *)buf.text + 24);
    uint32_t fsid;
    memcpy(&fsid, buf.text + 4120, 4);
    EXPECT_EQ(77u, fsid);
    migrmsg_t back;
    migrMsgDecode(buf, &back);
    EXPECT_EQ(m.code, back.code);
    EXPECT_EQ(m.senderPid, back.senderPid);
    EXPECT_EQ(m.mode, back.mode);
    EXPECT_STREQ(m.fileName, back.fileName);
    EXPECT_EQ(m.attrib.objSize, back.attrib.objSize);
    EXPECT_EQ(m.attrib.flagsA, back.attrib.flagsA);
    EXPECT_EQ(m.attrib.dep.sizeKB, back.attrib.dep.sizeKB);
    EXPECT_EQ(m.attrib.dep.inode, back.attrib.dep.inode);
    EXPECT_EQ(0, memcmp(m.attrib.dep.objId, back.attrib.dep.objId, 28));
    EXPECT_EQ(nullptr, back.attrib.mcP);
}

TEST_F(MigrCtl, QueuesOfMode600KeyedOnTheKeyFilesLiveAsLongAsTheRun) {
    RUN_ISOLATED();
    struct Case {
        int outOfSpace;
        const char *suffix;
    } cases[] = {{0, "automig"}, {1, "demand"}};
    for (const Case &k : cases) {
        SCOPED_TRACE(k.suffix);
        std::string req = std::string(CONFIG) + "/.srv.hsmvol1." + k.suffix + "1";
        std::string rep = std::string(CONFIG) + "/.srv.hsmvol1." + k.suffix + "2";
        int reqId, repId;
        {
            MigrController c(FS, 2, 0, k.outOfSpace);
            ForkMigrController *pool = c.forkController();
            ASSERT_NE(nullptr, pool);
            EXPECT_EQ(req, pool->requestKeyFile());
            EXPECT_EQ(rep, pool->replyKeyFile());
            reqId = pool->requestQueue();
            repId = pool->replyQueue();
            std::vector<Queue> qs = ipcsQueues();
            const Queue *a = findQueue(qs, reqId), *b = findQueue(qs, repId);
            ASSERT_NE(nullptr, a);
            ASSERT_NE(nullptr, b);
            EXPECT_TRUE(keyedOn(req, *a)) << std::hex << a->key;
            EXPECT_TRUE(keyedOn(rep, *b)) << std::hex << b->key;
            EXPECT_EQ(0600, a->perms);
            EXPECT_EQ(0600, b->perms);
            struct stat st;
            ASSERT_EQ(0, stat(req.c_str(), &st));
            EXPECT_EQ(0600u, st.st_mode & 07777);
            EXPECT_EQ(getpid(), c.GetParentPID());
            EXPECT_EQ(&c, getMigrControllerObject(getpid()));
        }
        std::vector<Queue> qs = ipcsQueues();
        EXPECT_EQ(nullptr, findQueue(qs, reqId));
        EXPECT_EQ(nullptr, findQueue(qs, repId));
        struct msqid_ds ds;
        EXPECT_NE(0, msgctl(reqId, IPC_STAT, &ds));
        // The front controller is forgotten with its destruction.
        EXPECT_EQ(nullptr, GMigrCtlObjP);
        EXPECT_EQ(nullptr, getMigrControllerObject(getpid()));
        // The key files stay.
        EXPECT_EQ(0, access(req.c_str(), F_OK));
    }
}

TEST_F(MigrCtl, ASecondPoolOfTheSameKindIsRefusedAndLeavesTheFirstOnesQueues) {
    RUN_ISOLATED();
    MigrController first(FS, 1, 0, 0);
    int reqId = first.forkController()->requestQueue();
    ASSERT_GE(reqId, 0);
    int finished = 0;
    Attrib a = sized(100);
    {
        MigrController second(FS, 1, 0, 0);
        EXPECT_EQ(-1, second.forkController()->requestQueue());
        EXPECT_EQ(MIGR_RC_POOL_REFUSED, second.MigrateFile("/srv/hsmvol1/ok1", 1, &a, 2, &finished));
    }
    // Nor in another process.
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        ForkMigrController other(FS, 1, 0, 0);
        _exit(other.requestQueue() == -1 && other.usable() == 0 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(pid, waitpid(pid, &status, 0));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // A demand run of the same file system is another kind.
    {
        MigrController demand(FS, 1, 0, 1);
        EXPECT_GE(demand.forkController()->requestQueue(), 0);
    }
    struct msqid_ds ds;
    EXPECT_EQ(0, msgctl(reqId, IPC_STAT, &ds)) << "the first pool's queue was removed";
    EXPECT_EQ(0, first.MigrateFile("/srv/hsmvol1/ok1", 1, &a, 2, &finished));
    EXPECT_EQ(0, settle(first, &finished));
    EXPECT_EQ(1, finished);
}

// ftok keeps only the low bits of the key file's inode and device, so the
// key files of another pool (another file system, another configuration
// directory) can give the same key.  A queue of the key that this pool's
// key file did not make is that pool's: it stays, and the pool takes
// another key.  A queue the key file records from a run that ended
// without removing it is removed.
TEST_F(MigrCtl, AnotherPoolsQueueOnTheSameKeyStaysAndALeftoverGoes) {
    RUN_ISOLATED();
    std::string req = std::string(CONFIG) + "/.srv.hsmvol1.automig1";
    std::string rep = std::string(CONFIG) + "/.srv.hsmvol1.automig2";
    // Queues of our own on the key files' ftok keys, as another pool would
    // hold them; key files made anew until no queue holds those keys yet
    // (pools of tests beside this one may).
    int foreign[2] = {-1, -1};
    std::vector<std::string> spare;
    for (int attempt = 0; attempt < 50 && (foreign[0] < 0 || foreign[1] < 0); ++attempt) {
        for (int k = 0; k < 2; ++k) {
            if (foreign[k] >= 0)
                continue;
            const std::string &f = k == 0 ? req : rep;
            // The old file stays until the end, so that the new one gets
            // another inode.
            std::string old = f + ".old" + std::to_string(attempt);
            if (rename(f.c_str(), old.c_str()) == 0)
                spare.push_back(old);
            std::ofstream(f, std::ios::trunc).flush();
            foreign[k] = msgget(ftok(f.c_str(), 1), IPC_CREAT | IPC_EXCL | 0600);
        }
    }
    for (const std::string &f : spare)
        unlink(f.c_str());
    ASSERT_GE(foreign[0], 0) << strerror(errno);
    ASSERT_GE(foreign[1], 0) << strerror(errno);
    migrmsg_t theirs;
    theirs.type = 1;
    theirs.code = MIGR_READY;
    theirs.migratorId = 1;
    theirs.dispatch = 0;
    theirs.senderPid = 1;
    theirs.errRC = 0;
    ASSERT_EQ(0, ForkMigrController::MsgSend(foreign[1], theirs, 0));
    int finished = 0;
    Attrib a = sized(100);
    {
        MigrController c(FS, 1, 0, 0);
        ForkMigrController *pool = c.forkController();
        ASSERT_NE(nullptr, pool);
        ASSERT_GE(pool->requestQueue(), 0);
        ASSERT_GE(pool->replyQueue(), 0);
        EXPECT_NE(foreign[0], pool->requestQueue());
        EXPECT_NE(foreign[1], pool->replyQueue());
        EXPECT_EQ(0, c.MigrateFile("/srv/hsmvol1/ok1", 1, &a, 2, &finished));
        EXPECT_EQ(0, settle(c, &finished));
        EXPECT_EQ(1, finished);
    }
    for (int k = 0; k < 2; ++k) {
        struct msqid_ds ds;
        EXPECT_EQ(0, msgctl(foreign[k], IPC_STAT, &ds)) << "the other pool's queue was removed";
    }
    EXPECT_EQ(1ul, waiting(foreign[1])) << "the other pool's reply was taken";
    for (int q : foreign)
        msgctl(q, IPC_RMID, nullptr);

    // A pool whose process ended without its shutdown leaves its queues;
    // the next pool of the key files removes them and has the ftok keys.
    int left[2] = {-1, -1};
    int p[2];
    ASSERT_EQ(0, pipe(p));
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        ForkMigrController *gone = new ForkMigrController(FS, 1, 0, 0);
        int ids[2] = {gone->requestQueue(), gone->replyQueue()};
        _exit(write(p[1], ids, sizeof ids) == sizeof ids ? 0 : 1);
    }
    close(p[1]);
    ASSERT_EQ((ssize_t)sizeof left, read(p[0], left, sizeof left));
    close(p[0]);
    int status = 0;
    ASSERT_EQ(pid, waitpid(pid, &status, 0));
    ASSERT_GE(left[0], 0);
    {
        MigrController c(FS, 1, 0, 0);
        ForkMigrController *pool = c.forkController();
        ASSERT_GE(pool->requestQueue(), 0);
        std::vector<Queue> qs = ipcsQueues();
        EXPECT_EQ(nullptr, findQueue(qs, left[0])) << "the leftover request queue stays";
        EXPECT_EQ(nullptr, findQueue(qs, left[1])) << "the leftover reply queue stays";
        const Queue *q = findQueue(qs, pool->requestQueue());
        ASSERT_NE(nullptr, q);
        EXPECT_TRUE(keyedOn(req, *q)) << std::hex << q->key;
    }
}

// A controller killed outright: its idle migrator ends at once, the one in
// the middle of a file finishes that file (leaving nothing of it half done
// in the DMAPI session) and then ends.
TEST_F(MigrCtl, MigratorsOfAKilledControllerFinishTheirFileAndEnd) {
    RUN_ISOLATED();
    fflush(nullptr);
    pid_t controller = fork();
    if (controller == 0) {
        MigrController c(FS, 2, 0, 0);
        int finished = 0;
        Attrib a = sized(10);
        if (c.MigrateFile("/srv/hsmvol1/hold1", 1, &a, 2, &finished) != 0 ||
            c.MigrateFile("/srv/hsmvol1/ok1", 1, &a, 2, &finished) != 0)
            _exit(1);
        for (;;)
            pause();
    }
    ASSERT_GT(controller, 0);
    // The migrators' pids from their lines "<file> <fsid> <mode> <size> <pid>".
    auto pidOf = [](const std::string &file) -> pid_t {
        for (const std::string &l : logLines())
            if (l.rfind(file + " ", 0) == 0 && l.find(" done") == std::string::npos)
                return static_cast<pid_t>(std::atoi(l.c_str() + l.rfind(' ') + 1));
        return 0;
    };
    auto gone = [](pid_t pid) {
        std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
        std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        size_t close = stat.rfind(')');
        return close == std::string::npos || stat[close + 2] == 'Z';
    };
    pid_t busy = 0, idle = 0;
    for (int i = 0; i < 500 && (busy == 0 || idle == 0); ++i) {
        busy = pidOf("hold1");
        idle = pidOf("ok1");
        usleep(10000);
    }
    ASSERT_GT(busy, 0);
    ASSERT_GT(idle, 0);
    usleep(50000); // ok1's migrator is back waiting for a request
    ASSERT_EQ(0, kill(controller, SIGKILL));
    ASSERT_EQ(controller, waitpid(controller, nullptr, 0));
    bool idleEnded = false;
    for (int i = 0; i < 300 && !idleEnded; ++i) {
        idleEnded = gone(idle);
        usleep(10000);
    }
    EXPECT_TRUE(idleEnded) << "the idle migrator outlives its controller";
    EXPECT_FALSE(gone(busy)) << "the migrator died in the middle of its file";
    std::ofstream(g_work + "/go") << "";
    bool busyEnded = false;
    for (int i = 0; i < 500 && !busyEnded; ++i) {
        busyEnded = gone(busy);
        usleep(10000);
    }
    EXPECT_TRUE(busyEnded) << "the migrator outlives its controller";
    std::vector<std::string> lines = logLines();
    EXPECT_NE(lines.end(), std::find(lines.begin(), lines.end(), "hold1 done"))
        << "the file in hand was not finished";
    if (!busyEnded)
        kill(busy, SIGKILL);
}

TEST_F(MigrCtl, FilesGoToForkedMigratorsAndFailedSizesAreSummed) {
    RUN_ISOLATED();
    MigrController c(FS, 2, 100, 0);
    int finished = 0;
    struct File {
        const char *path;
        uint64_t size;
    } files[] = {{"/srv/hsmvol1/ok1", 1100}, {"/srv/hsmvol1/fail1", 1100},
                 {"/srv/hsmvol1/fail2", 2100}, {"/srv/hsmvol1/ok2", 500}};
    for (const File &f : files) {
        Attrib a = sized(f.size);
        ASSERT_EQ(0, c.MigrateFile(f.path, 42, &a, 1, &finished)) << f.path;
    }
    ASSERT_EQ(0, settle(c, &finished));
    EXPECT_EQ(1, finished);
    // Bytes in flight were the sizes less the stub; both failures count.
    EXPECT_EQ(1000u + 2000u, c.GetFailedMigrateSize());
    EXPECT_EQ(0u, c.GetMigrateSize());
    std::vector<std::string> lines = logLines();
    ASSERT_EQ(4u, lines.size());
    std::vector<std::string> pids;
    for (const std::string &l : lines) {
        std::istringstream in(l);
        std::string name, fsid, mode, size, pid;
        in >> name >> fsid >> mode >> size >> pid;
        EXPECT_EQ("42", fsid);
        EXPECT_EQ("1", mode);
        EXPECT_NE(std::to_string(getpid()), pid) << "migrated in the controller";
        pids.push_back(pid);
    }
    std::sort(pids.begin(), pids.end());
    pids.erase(std::unique(pids.begin(), pids.end()), pids.end());
    EXPECT_EQ(2u, pids.size()) << "two migrators, forked once each";
    c.ResetFailedMigrateSize();
    EXPECT_EQ(0u, c.GetFailedMigrateSize());
}

TEST_F(MigrCtl, AfterEveryMigratorIsForgottenTheNextFileGets103) {
    RUN_ISOLATED();
    MigrController c(FS, 2, 0, 0);
    int finished = 0;
    Attrib a = sized(300);
    ASSERT_EQ(0, c.MigrateFile("/srv/hsmvol1/forget1", 1, &a, 2, &finished));
    ASSERT_EQ(0, c.MigrateFile("/srv/hsmvol1/forget2", 1, &a, 2, &finished));
    for (int pass = 0; pass < 200 && c.forkController()->MigratorsUnused() < 2; ++pass) {
        c.WaitForMigrator(1);
        ASSERT_EQ(0, c.MigrateUpdate(&finished));
    }
    ASSERT_EQ(2, c.forkController()->MigratorsUnused());
    EXPECT_EQ(600u, c.GetFailedMigrateSize());
    EXPECT_EQ(MIGR_RC_NO_MORE_MIGRATION, c.MigrateFile("/srv/hsmvol1/ok1", 1, &a, 2, &finished));
    EXPECT_EQ(0, finished);
}

TEST_F(MigrCtl, AReplyWithAStaleDispatchNumberIsDropped) {
    RUN_ISOLATED();
    MigrController c(FS, 1, 0, 0);
    ForkMigrController *pool = c.forkController();
    int finished = 0;
    Attrib a = sized(50);
    ASSERT_EQ(0, c.MigrateFile("/srv/hsmvol1/wait1", 1, &a, 2, &finished));
    EXPECT_EQ(1, pool->GetDispatchNumber(1));
    // The migrator acknowledges and then waits for <work>/go.
    for (int pass = 0; pass < 200 && pool->GetStatus(1) != MIGR_BUSY; ++pass) {
        c.WaitForMigrator(1);
        ASSERT_EQ(0, c.MigrateUpdate(&finished));
    }
    ASSERT_EQ(MIGR_BUSY, pool->GetStatus(1));
    inject(pool->replyQueue(), MIGR_FINISHED_FILE, 1, 7, pool->GetPID(1));
    ASSERT_EQ(0, c.MigrateUpdate(&finished));
    EXPECT_EQ(MIGR_BUSY, pool->GetStatus(1));
    EXPECT_EQ(0, finished);
    EXPECT_EQ(50u, c.GetMigrateSize());
    std::ofstream(g_work + "/go") << "";
    ASSERT_EQ(0, settle(c, &finished));
    EXPECT_EQ(1, finished);
    EXPECT_EQ(MIGR_READY, pool->GetStatus(1));
}

TEST_F(MigrCtl, AMigratorThatCannotStartFreesItsSlotAndItsRequest) {
    RUN_ISOLATED();
    MigratorOps o = scripted();
    o.start = failStart;
    migratorSetOps(o);
    MigrController c(FS, 1, 0, 0);
    ForkMigrController *pool = c.forkController();
    int finished = 0;
    Attrib a = sized(70);
    ASSERT_EQ(0, c.MigrateFile("/srv/hsmvol1/ok1", 1, &a, 2, &finished));
    // Its exit notice carries no dispatch number; it still counts.
    for (int pass = 0; pass < 200 && pool->GetStatus(1) != MIGR_UNFORKED; ++pass) {
        c.WaitForMigrator(1);
        ASSERT_EQ(0, c.MigrateUpdate(&finished));
    }
    EXPECT_EQ(MIGR_UNFORKED, pool->GetStatus(1));
    EXPECT_EQ(-1, pool->GetPID(1));
    EXPECT_EQ(70u, c.GetFailedMigrateSize());
    EXPECT_EQ(0ul, waiting(pool->requestQueue())) << "the request stayed queued for the slot";
    EXPECT_EQ(0, finished);
}

TEST_F(MigrCtl, AMigratorThatDiesIsFoundByItsExitWithoutAnyProcessList) {
    RUN_ISOLATED();
    MigrController c(FS, 1, 0, 0);
    ForkMigrController *pool = c.forkController();
    int finished = 0;
    Attrib a = sized(900);
    ASSERT_EQ(0, c.MigrateFile("/srv/hsmvol1/die1", 1, &a, 2, &finished));
    pid_t pid = pool->GetPID(1);
    ASSERT_GT(pid, 0);
    // Wait for it to end, leaving it for the pool to reap (a process whose
    // first thread shows as a zombie may not be reapable yet: its other
    // threads still end).
    for (int i = 0; i < 2000; ++i) {
        siginfo_t info{};
        if (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
            info.si_pid == pid)
            break;
        usleep(2000);
    }
    EXPECT_EQ(0, pool->MigratorsAlive());
    EXPECT_EQ(MIGR_UNFORKED, pool->GetStatus(1));
    EXPECT_EQ(900u, c.GetFailedMigrateSize());
    EXPECT_NE(0, access("/tmp/.srv.hsmvol1.vudautomig.lst", F_OK));
    // The slot forks a new migrator for the next file.
    ASSERT_EQ(0, c.MigrateFile("/srv/hsmvol1/ok1", 1, &a, 2, &finished));
    EXPECT_NE(pid, pool->GetPID(1));
    ASSERT_EQ(0, settle(c, &finished));
    EXPECT_EQ(1, finished);
}

TEST_F(MigrCtl, ARequestThatCannotBeSentIsAFailure) {
    RUN_ISOLATED();
    MigrController c(FS, 1, 0, 0);
    ForkMigrController *pool = c.forkController();
    int finished = 0;
    Attrib a = sized(400);
    ASSERT_EQ(0, msgctl(pool->requestQueue(), IPC_RMID, nullptr));
    EXPECT_EQ(MIGR_RC_REQUEST_NOT_SENT, c.MigrateFile("/srv/hsmvol1/ok1", 1, &a, 2, &finished));
    EXPECT_EQ(400u, c.GetFailedMigrateSize());
    EXPECT_EQ(0u, c.GetMigrateSize());
    EXPECT_NE(MIGR_LAUNCHED, pool->GetStatus(1));
}

TEST_F(MigrCtl, EmptyPassesAreCountedAndTheStopCodeIsPassedOn) {
    RUN_ISOLATED();
    MigrController c(FS, 1, 0, 0);
    ForkMigrController *pool = c.forkController();
    int finished = 0;
    for (int i = 1; i <= 600; ++i) {
        ASSERT_EQ(0, c.MigrateUpdate(&finished));
        ASSERT_EQ(i, pool->idlePasses());
    }
    // The 601st empty pass checks the migrators and starts counting anew.
    ASSERT_EQ(0, c.MigrateUpdate(&finished));
    EXPECT_EQ(0, pool->idlePasses());
    // A stop reply ends the update at once with the file's code.
    Attrib a = sized(10);
    ASSERT_EQ(0, c.MigrateFile("/srv/hsmvol1/wait1", 1, &a, 2, &finished));
    inject(pool->replyQueue(), MIGR_ABORTED_FILE_STOP, 1, pool->GetDispatchNumber(1),
           pool->GetPID(1), 859);
    int rc = 0;
    for (int pass = 0; pass < 200 && rc == 0; ++pass) {
        rc = c.MigrateUpdate(&finished);
        if (rc == 0)
            c.WaitForMigrator(1);
    }
    EXPECT_EQ(859, rc);
    EXPECT_EQ(10u, c.GetFailedMigrateSize());
    // Accessors outside the table.
    EXPECT_EQ(-1, pool->GetStatus(0));
    EXPECT_EQ(-1, pool->GetStatus(2));
    EXPECT_EQ(~(uint64_t)0, pool->GetMigrateSize(5));
    EXPECT_EQ(-1, pool->SetStatus(2, MIGR_READY));
    std::ofstream(g_work + "/go") << "";
}

TEST_F(MigrCtl, AnUnknownFailureStopsTheRunOnlyUnderTheTestFlagForAnotherCode) {
    RUN_ISOLATED();
    struct Case {
        bool flag;
        int number;
        int expected; // of the update that collects the failure
    } cases[] = {{false, 0, 0}, {true, 5, 0}, {true, 7, 5}};
    for (const Case &k : cases) {
        SCOPED_TRACE(k.number);
        TEST_CONTINUEAUTOMIG.set = k.flag;
        TEST_CONTINUEAUTOMIG.number = k.number;
        MigrController c(FS, 1, 0, 0);
        int finished = 0;
        Attrib a = sized(20);
        ASSERT_EQ(0, c.MigrateFile("/srv/hsmvol1/fail1", 1, &a, 2, &finished));
        int rc = 0;
        for (int pass = 0; pass < 200 && rc == 0 && c.GetMigrateFiles() != 0; ++pass) {
            c.WaitForMigrator(1);
            rc = c.MigrateUpdate(&finished);
        }
        EXPECT_EQ(k.expected, rc);
        EXPECT_EQ(20u, c.GetFailedMigrateSize());
    }
    TEST_CONTINUEAUTOMIG.set = 0;
}

} // namespace
