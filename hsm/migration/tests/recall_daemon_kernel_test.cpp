// The recall daemon end to end: the built program vudrecalld runs as a
// child process (detached, as installed) on this node's managed file system,
// a loop-mounted ext4 under the DMAPI broker in private mount and process
// namespaces (this test's process is their first process, so a detached
// daemon's parent is 1).  Files are sent to the storage-server test peer
// with sdSendObj and made stubs; plain cat (as root and as another user)
// and dd read them through the daemon.  Also: the master and the workers
// killed, PING, EXIT, SIGTERM and a second start.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <dirent.h>
#include <cstdlib>
#include <fcntl.h>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "hsm/dmapi/dmi_answer.h"
#include "hsm/dmapi/dmi_daemon_events.h"
#include "hsm/dmapi/dmi_file.h"
#include "hsm/dmapi/dmi_migrate.h"
#include "hsm/dmapi/dmi_recovery.h"
#include "hsm/dmapi/dmi_state_file.h"
#include "hsm/dmapi/mig_record.h"
#include "hsm/migration/recall_daemon.h"
#include "testing/build_paths.h"
#include "testing/isolate_dirs.h"
#include "testing/kernel_rerun.h"
#include "testing/node_rerun.h"
#include "testing/recalld_node.h"
#include "testing/test_user.h"
#include "verbs/verb_table.h"

namespace {

const char kInner[] = "VUD_RECALLD_KERNEL_INNER";

std::string pattern(size_t size, unsigned seed) {
    std::string s(size, 0);
    uint32_t x = seed * 2654435761u + 1;
    for (size_t i = 0; i < size; i++) {
        x = x * 1103515245u + 12345u;
        s[i] = static_cast<char>(x >> 16);
    }
    return s;
}

void writeFile(const std::string &path, const std::string &data, mode_t mode = 0644) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
    chmod(path.c_str(), mode);
}

s_midExtObjId idOf(uint8_t seed) {
    s_midExtObjId id{};
    for (unsigned i = 0; i < sizeof id.bytes; i++)
        id.bytes[i] = static_cast<uint8_t>(seed + i);
    return id;
}

uint32_t be32(const vudpeer::Bytes &b, size_t at) {
    return uint32_t(b[at]) << 24 | uint32_t(b[at + 1]) << 16 | uint32_t(b[at + 2]) << 8 |
           uint32_t(b[at + 3]);
}

class RecalldKernel : public ::testing::Test {
protected:
    void SetUp() override {
        const char *b = std::getenv(kInner);
        if (b == nullptr)
            return;
        base = b;
        std::string why = vudtest::nodeUpOrSkip(node, base, "96M");
        if (!why.empty())
            FAIL() << why;
    }
    void TearDown() override {
        if (base.empty())
            return;
        if (HasFailure())
            std::fprintf(stderr, "---- daemon trace ----\n%s\n",
                         tail(vudtest::recalldReadFile(node.cfg + "/trace.out")).c_str());
        node.tearDown();
    }
    static std::string tail(const std::string &s) {
        return s.size() > 20000 ? s.substr(s.size() - 20000) : s;
    }
    bool outer(const char *test) {
        if (!base.empty())
            return false;
        vudtest::runNodeInner(kInner, "recalld-kernel", std::string("RecalldKernel.") + test);
        return true;
    }
    // A stub of content at mnt/name with object id seed.
    std::string stub(const std::string &name, const std::string &content, uint8_t seed,
                     uint32_t flag1 = 0) {
        std::string path = node.mnt + "/" + name;
        writeFile(path, content);
        std::string why;
        EXPECT_TRUE(node.migrate(path, idOf(seed), flag1, &why)) << why;
        return path;
    }
    static void catOf(vudtest::KernelChild &c, const std::string &path) {
        c.start({"cat", path}, false);
    }

    std::string base;
    vudtest::RecalldNode node;
};

// cat of stubs as root and as another user, two files at once and one file
// read twice at once: each gets the original bytes; the master runs with
// parent 1 and two workers named vudrecalld.
TEST_F(RecalldKernel, CatThroughTheDaemonGetsTheOriginalBytes) {
    if (outer("CatThroughTheDaemonGetsTheOriginalBytes"))
        return;
    const std::string a = pattern(300000, 1), b = pattern(1 << 20, 2), c = pattern(700000, 3),
                      d = pattern(200000, 4);
    std::string pa = stub("a", a, 0x10), pb = stub("b", b, 0x20), pc = stub("c", c, 0x30),
                pd = stub("d", d, 0x40);
    ASSERT_FALSE(HasFailure());
    pid_t master = node.startDaemon();
    ASSERT_GT(master, 0) << "the daemon did not get ready";
    std::vector<vudtest::RecalldProc> procs = vudtest::recalldProcesses();
    int children = 0;
    for (const vudtest::RecalldProc &p : procs) {
        if (p.pid == master)
            EXPECT_EQ(1, p.ppid) << "a detached master's parent";
        else if (p.ppid == master)
            children++;
    }
    EXPECT_EQ(2, children);
    EXPECT_EQ(3u, procs.size());

    vudtest::KernelChild cat;
    catOf(cat, pa);
    ASSERT_TRUE(cat.waitMs(20000)) << "cat of a stub did not end";
    EXPECT_EQ(0, cat.code());
    EXPECT_TRUE(cat.text == a) << "cat printed " << cat.text.size() << " bytes";
    EXPECT_EQ(DMI_MIG_PREMIGRATED, node.state(pa));

    // Another user reads through the same daemon.
    vudtest::TestUser user("rcld");
    if (user.ok()) {
        vudtest::KernelChild asUser;
        int out[2];
        ASSERT_EQ(0, pipe(out));
        asUser.pid = fork();
        if (asUser.pid == 0) {
            dup2(out[1], 1);
            close(out[0]);
            if (!vudtest::becomeUser(user.uid(), user.gid()))
                _exit(99);
            execlp("cat", "cat", pb.c_str(), (char *)nullptr);
            _exit(127);
        }
        close(out[1]);
        asUser.out = out[0];
        ASSERT_TRUE(asUser.waitMs(20000));
        EXPECT_EQ(0, asUser.code());
        EXPECT_TRUE(asUser.text == b) << "the user's cat printed " << asUser.text.size() << " bytes";
    } else {
        std::printf("no test user (%s): the other user's read is not tried\n", user.why().c_str());
    }

    // Two files at once, and one file read twice at once.
    vudtest::KernelChild c1, c2, d1;
    catOf(c1, pc);
    catOf(c2, pc);
    catOf(d1, pd);
    ASSERT_TRUE(c1.waitMs(20000) && c2.waitMs(20000) && d1.waitMs(20000));
    EXPECT_TRUE(c1.text == c && c2.text == c) << c1.text.size() << " and " << c2.text.size();
    EXPECT_TRUE(d1.text == d) << d1.text.size();
    EXPECT_EQ(0, c1.code() | c2.code() | d1.code());
    for (const std::string &p : {pb, pc, pd})
        EXPECT_EQ(DMI_MIG_PREMIGRATED, node.state(p)) << p;
    // Each whole recall asked the server for the object once.
    EXPECT_EQ(4u, node.received(vc::MigrRtrv).size());
}

// A stub over the writeback step: the worker's writes are synced behind it
// by a thread of the writer's own, on a broker connection of its own, while
// the data comes in.  cat gets every byte and the file turns premigrated only
// after that.
TEST_F(RecalldKernel, StubOverTheWritebackStepIsSyncedWhileItComes) {
    if (outer("StubOverTheWritebackStepIsSyncedWhileItComes"))
        return;
    node.traceFlags += ",SMFIO";
    const std::string big = pattern(size_t(DMI_WRITEBACK_STEP) + (8 << 20), 5);
    std::string path = stub("big", big, 0x50);
    ASSERT_FALSE(HasFailure());
    ASSERT_GT(node.startDaemon(), 0) << "the daemon did not get ready";
    vudtest::KernelChild cat;
    catOf(cat, path);
    ASSERT_TRUE(cat.waitMs(60000)) << "cat of a stub did not end";
    EXPECT_EQ(0, cat.code());
    EXPECT_TRUE(cat.text == big) << "cat printed " << cat.text.size() << " bytes";
    EXPECT_EQ(DMI_MIG_PREMIGRATED, node.state(path));
    std::string trace = vudtest::recalldReadFile(node.cfg + "/trace.out");
    EXPECT_NE(std::string::npos, trace.find("sync behind the writes up to"));
    EXPECT_EQ(std::string::npos, trace.find("sync behind the writes failed"));
}

// A stub in partial-recall mode: a read of a range gets that range from the
// server (MigrRtrvPartial with the event's offset and length), the file
// stays a stub with the range resident.
TEST_F(RecalldKernel, PartialStubGetsItsRangeFromThePeer) {
    if (outer("PartialStubGetsItsRangeFromThePeer"))
        return;
    const size_t mib = 1 << 20;
    const std::string content = pattern(3 * mib, 7);
    std::string path =
        stub("parts", content, 0x50, DMI_FLAG_NOT_COMPRESSED | DMI_FLAG_MODE_PARTIAL);
    ASSERT_FALSE(HasFailure());
    pid_t master = node.startDaemon();
    ASSERT_GT(master, 0);
    vudtest::KernelChild dd;
    dd.start({"dd", "if=" + path, "iflag=skip_bytes,count_bytes", "skip=" + std::to_string(mib),
              "count=" + std::to_string(mib), "bs=1M", "status=none"},
             false);
    ASSERT_TRUE(dd.waitMs(20000));
    EXPECT_EQ(0, dd.code());
    EXPECT_TRUE(dd.text == content.substr(mib, mib)) << dd.text.size() << " bytes";
    std::vector<vudpeer::Bytes> partial = node.received(vc::MigrRtrvPartial);
    ASSERT_FALSE(partial.empty());
    EXPECT_TRUE(node.received(vc::MigrRtrv).empty()) << "no whole retrieve";
    const vudpeer::Bytes &v = partial.front();
    ASSERT_GE(v.size(), 30u);
    uint64_t off = uint64_t(be32(v, 14)) << 32 | be32(v, 18);
    uint64_t len = uint64_t(be32(v, 22)) << 32 | be32(v, 26);
    // The stored object's own header stands before the file's bytes.
    EXPECT_GE(off, mib);
    EXPECT_LT(off, mib + 64);
    EXPECT_GE(len, mib);
    EXPECT_LT(len, mib + 64);
    // Completed as a partial recall (no error, the file stays migrated):
    // still a stub.
    EXPECT_EQ(DMI_MIG_MIGRATED, node.state(path));
    ASSERT_EQ(0, kill(master, SIGTERM));
    EXPECT_EQ(0, node.waitExit(master, 10000));
    std::string log = vudtest::recalldReadFile(node.cfg + "/trace.out");
    EXPECT_NE(std::string::npos, log.find("finished PFR recall")) << "finished as a partial recall";
    EXPECT_EQ(std::string::npos, log.find("Recall FAILED"));
}

// An append to a stub and a truncation of one: the daemon recalls the whole
// file first, so the append lands behind the original bytes and the
// truncation keeps the original head.
TEST_F(RecalldKernel, AppendAndTruncateOfAStubRecallItFirst) {
    if (outer("AppendAndTruncateOfAStubRecallItFirst"))
        return;
    const std::string a = pattern(400000, 11), b = pattern(250000, 12);
    std::string pa = stub("append", a, 0x70), pb = stub("trunc", b, 0x71);
    ASSERT_FALSE(HasFailure());
    ASSERT_GT(node.startDaemon(), 0);
    vudtest::KernelChild app, cut;
    app.start({"sh", "-c", "printf tail >> '" + pa + "'"});
    ASSERT_TRUE(app.waitMs(20000)) << "the append did not end";
    EXPECT_EQ(0, app.code()) << app.text;
    cut.start({"truncate", "-s", "1000", pb});
    ASSERT_TRUE(cut.waitMs(20000)) << "the truncation did not end";
    EXPECT_EQ(0, cut.code()) << cut.text;
    std::string gotA = vudtest::recalldReadFile(pa), gotB = vudtest::recalldReadFile(pb);
    EXPECT_TRUE(gotA == a + "tail") << gotA.size() << " bytes after the append";
    EXPECT_TRUE(gotB == b.substr(0, 1000)) << gotB.size() << " bytes after the truncation";
    EXPECT_EQ(2u, node.received(vc::MigrRtrv).size()) << "each file recalled once";
    for (const std::string &p : {pa, pb})
        EXPECT_NE(DMI_MIG_MIGRATED, node.state(p)) << p;
}

// Recalls switched off on the node: the read of a stub is refused (the
// daemon's EACCES reaches the reader as EPERM, the errno the kernel takes
// for a denial) and the server is not asked; switched on again, the
// next read gets the bytes.
TEST_F(RecalldKernel, ReadIsRefusedWhileRecallsAreOff) {
    if (outer("ReadIsRefusedWhileRecallsAreOff"))
        return;
    const std::string content = pattern(200000, 13);
    std::string path = stub("off", content, 0x72);
    ASSERT_FALSE(HasFailure());
    ASSERT_GT(node.startDaemon(), 0);
    fsmState global{};
    ASSERT_EQ(0, dmiGetGlobalState(node.sid, &global));
    ASSERT_NE(0, global.flags & FSM_RECALL_ENABLED);
    global.flags &= uint8_t(~FSM_RECALL_ENABLED);
    ASSERT_EQ(0, dmiSetGlobalState(node.sid, &global));
    vudtest::KernelChild cat;
    cat.start({"cat", path});
    ASSERT_TRUE(cat.waitMs(20000)) << "the refused read did not end";
    EXPECT_NE(0, cat.code());
    EXPECT_NE(std::string::npos, cat.text.find("Operation not permitted")) << cat.text;
    EXPECT_EQ(DMI_MIG_MIGRATED, node.state(path));
    EXPECT_TRUE(node.received(vc::MigrRtrv).empty()) << "the server is not asked";

    global.flags |= FSM_RECALL_ENABLED;
    ASSERT_EQ(0, dmiSetGlobalState(node.sid, &global));
    vudtest::KernelChild again;
    catOf(again, path);
    ASSERT_TRUE(again.waitMs(20000));
    EXPECT_EQ(0, again.code());
    EXPECT_TRUE(again.text == content) << again.text.size() << " bytes";
}

// The master killed while cat waits (the server holds the retrieve): cat
// stays blocked, the workers end with their master, and the next daemon
// takes the session over: the read gets "Operation not permitted", the file
// is a stub again, and the next cat gets the bytes.
TEST_F(RecalldKernel, KilledMasterLeavesTheReadToItsSuccessor) {
    if (outer("KilledMasterLeavesTheReadToItsSuccessor"))
        return;
    const std::string content = pattern(500000, 9);
    std::string path = stub("k", content, 0x60);
    ASSERT_FALSE(HasFailure());
    pid_t master = node.startDaemon();
    ASSERT_GT(master, 0);
    node.peer.setMisbehaviour(vc::MigrRtrv, vudpeer::Misbehaviour::Stall);
    vudtest::KernelChild cat;
    cat.start({"cat", path});
    ASSERT_TRUE(node.peer.waitForStall(std::chrono::milliseconds(10000))) << "the retrieve reached the server";
    ASSERT_EQ(0, kill(master, SIGKILL));
    EXPECT_EQ(109, node.waitExit(master, 5000));
    for (int i = 0; i < 500 && !vudtest::recalldProcesses().empty(); i++)
        usleep(10000);
    EXPECT_TRUE(vudtest::recalldProcesses().empty()) << "the workers end with their master";
    EXPECT_FALSE(cat.waitMs(500)) << "the reader stays blocked";
    EXPECT_EQ("", cat.text);
    node.peer.setMisbehaviour(vc::MigrRtrv, vudpeer::Misbehaviour::None);
    node.peer.release();

    ASSERT_GT(node.startDaemon(), 0) << "the successor did not get ready";
    ASSERT_TRUE(cat.waitMs(10000));
    EXPECT_NE(0, cat.code());
    EXPECT_NE(std::string::npos, cat.text.find("Operation not permitted")) << cat.text;
    EXPECT_EQ(DMI_MIG_MIGRATED, node.state(path)) << "a stub again";
    vudtest::KernelChild again;
    again.start({"cat", path}, false);
    ASSERT_TRUE(again.waitMs(20000));
    EXPECT_EQ(0, again.code());
    EXPECT_TRUE(again.text == content) << again.text.size() << " bytes";
}

// The daemon killed outright in the middle of a recall's data (the
// smallest TCP window slows the data down; the worker receives ahead of
// the thread that writes its blocks): whatever part was written, the file
// is still a stub, the reader blocked on it gets no bytes (the successor
// refuses the old event) and the next cat recalls it whole, never zeros.
// Killed at several points of the data, from its first blocks to near
// its end.
TEST_F(RecalldKernel, DaemonKilledMidDataLeavesAStubTheNextReadRecalls) {
    if (outer("DaemonKilledMidDataLeavesAStubTheNextReadRecalls"))
        return;
    const size_t size = 24u << 20;
    const std::string content = pattern(size, 13);
    std::string path = stub("mid", content, 0x68);
    ASSERT_FALSE(HasFailure());
    node.writeSysOptions({"TCPWINDOWSIZE 1"});
    for (size_t killAt : {size_t(2) << 20, size / 2, size - (3u << 20)}) {
        pid_t master = node.startDaemon();
        ASSERT_GT(master, 0);
        std::vector<pid_t> workers = vudtest::RecalldNode::workersOf(master);
        vudtest::KernelChild cat;
        cat.start({"cat", path}, false);
        // The data written so far, as the file's allocated blocks show it.
        struct stat st {};
        bool reached = false;
        for (int i = 0; i < 6000 && !reached; i++) {
            reached = stat(path.c_str(), &st) == 0 && size_t(st.st_blocks) * 512 >= killAt;
            if (!reached)
                usleep(5000);
        }
        ASSERT_TRUE(reached) << "the recall's data reached " << killAt;
        ASSERT_LT(size_t(st.st_blocks) * 512, size) << "killed before the end of the data";
        ASSERT_EQ(0, kill(master, SIGKILL));
        for (pid_t w : workers)
            kill(w, SIGKILL);
        EXPECT_EQ(109, node.waitExit(master, 5000));
        for (int i = 0; i < 500 && !vudtest::recalldProcesses().empty(); i++)
            usleep(10000);
        ASSERT_TRUE(vudtest::recalldProcesses().empty());
        EXPECT_FALSE(cat.waitMs(300)) << "the reader stays blocked";
        // Its record still says the recall runs (the successor's recovery
        // takes that back); its regions are those of a stub.
        EXPECT_EQ(DMI_MIG_IN_PROGRESS, node.state(path)) << "still a stub at " << killAt;

        // The successor refuses the old event or recalls the file whole;
        // either way the blocked reader gets no bytes that are not the
        // file's.
        node.writeSysOptions();
        ASSERT_GT(node.startDaemon(), 0) << "the successor did not get ready";
        ASSERT_TRUE(cat.waitMs(60000));
        if (cat.code() == 0) {
            EXPECT_TRUE(cat.text == content) << cat.text.size() << " bytes at " << killAt;
        } else {
            EXPECT_LT(cat.text.size(), 4096u) << "only the refusal at " << killAt;
            EXPECT_EQ(DMI_MIG_MIGRATED, node.state(path)) << "a stub again at " << killAt;
        }
        vudtest::KernelChild again;
        again.start({"cat", path}, false);
        ASSERT_TRUE(again.waitMs(60000));
        EXPECT_EQ(0, again.code());
        EXPECT_TRUE(again.text == content) << again.text.size() << " bytes at " << killAt;
        EXPECT_EQ(DMI_MIG_PREMIGRATED, node.state(path));
        node.stopDaemon();
        // A stub again for the next point, over the same object (its bytes
        // are the file's still, so nothing is sent).
        std::string why;
        ASSERT_TRUE(node.restub(path, idOf(0x68), &why)) << why;
        node.writeSysOptions({"TCPWINDOWSIZE 1"});
    }
}

// A worker killed during its recall: the master starts another and gives it
// the event, which the reader then sees answered with the bytes.
TEST_F(RecalldKernel, KilledWorkerIsReplacedAndTheEventAnswered) {
    if (outer("KilledWorkerIsReplacedAndTheEventAnswered"))
        return;
    const std::string content = pattern(400000, 11);
    std::string path = stub("w", content, 0x70);
    ASSERT_FALSE(HasFailure());
    pid_t master = node.startDaemon();
    ASSERT_GT(master, 0);
    std::vector<pid_t> before = vudtest::RecalldNode::workersOf(master);
    node.peer.setMisbehaviour(vc::MigrRtrv, vudpeer::Misbehaviour::Stall);
    vudtest::KernelChild cat;
    cat.start({"cat", path}, false);
    ASSERT_TRUE(node.peer.waitForStall(std::chrono::milliseconds(10000)));
    // Both workers go, the one holding the event among them.
    node.peer.setMisbehaviour(vc::MigrRtrv, vudpeer::Misbehaviour::None);
    ASSERT_EQ(2u, before.size());
    for (pid_t w : before)
        ASSERT_EQ(0, kill(w, SIGKILL));
    node.peer.release();
    ASSERT_TRUE(cat.waitMs(20000)) << "the event was answered";
    EXPECT_EQ(0, cat.code());
    EXPECT_TRUE(cat.text == content) << cat.text.size() << " bytes";
    EXPECT_EQ(DMI_MIG_PREMIGRATED, node.state(path));
    std::vector<pid_t> after;
    for (int i = 0; i < 300; i++) {
        after = vudtest::RecalldNode::workersOf(master);
        if (after.size() == 2)
            break;
        usleep(10000);
    }
    EXPECT_EQ(2u, after.size()) << "the master replaced its worker";
    for (pid_t w : after)
        for (pid_t old : before)
            EXPECT_NE(old, w);
}

// SIGTERM while a worker holds a recall the server is slow with: a read
// that comes in after the stop is refused at once, the held one gets its
// bytes, and then the daemon ends in order.
TEST_F(RecalldKernel, SigtermLetsTheHeldRecallFinish) {
    if (outer("SigtermLetsTheHeldRecallFinish"))
        return;
    const std::string a = pattern(300000, 14), b = pattern(100000, 15);
    std::string pa = stub("held", a, 0x73), pb = stub("late", b, 0x74);
    ASSERT_FALSE(HasFailure());
    pid_t master = node.startDaemon();
    ASSERT_GT(master, 0);
    node.peer.setMisbehaviour(vc::MigrRtrv, vudpeer::Misbehaviour::Stall);
    vudtest::KernelChild held;
    catOf(held, pa);
    ASSERT_TRUE(node.peer.waitForStall(std::chrono::milliseconds(10000)));
    ASSERT_EQ(0, kill(master, SIGTERM));
    // The idle worker ends once the master stops handing out work.
    for (int i = 0; i < 500 && node.workersOf(master).size() > 1; i++)
        usleep(10000);
    ASSERT_EQ(1u, node.workersOf(master).size()) << "the idle worker ends at the stop";
    vudtest::KernelChild late;
    late.start({"cat", pb});
    EXPECT_TRUE(late.waitMs(5000)) << "a read after the stop waits for the held recall";
    EXPECT_NE(0, late.code());
    EXPECT_NE(std::string::npos, late.text.find("Operation not permitted")) << late.text;
    EXPECT_EQ(DMI_MIG_MIGRATED, node.state(pb));
    EXPECT_FALSE(held.ended()) << "the held read waits for its recall";
    node.peer.setMisbehaviour(vc::MigrRtrv, vudpeer::Misbehaviour::None);
    node.peer.release();
    ASSERT_TRUE(held.waitMs(20000));
    EXPECT_EQ(0, held.code());
    EXPECT_TRUE(held.text == a) << held.text.size() << " bytes";
    EXPECT_EQ(0, node.waitExit(master, 10000));
    EXPECT_NE(0, access(vudtest::kRecalldPidFile, F_OK));
    EXPECT_EQ(0u, node.recallSid());
    EXPECT_TRUE(vudtest::recalldProcesses().empty());
}

// PING gets "VUDRECD_OK"; a second start ends with -1 and leaves the pid
// file; SIGTERM ends the daemon in order (pid file and session gone); EXIT
// ends a new one and destroys its session.
TEST_F(RecalldKernel, PingSecondStartSigtermAndExit) {
    if (outer("PingSecondStartSigtermAndExit"))
        return;
    pid_t master = node.startDaemon();
    ASSERT_GT(master, 0);
    uint64_t recall = node.recallSid();
    ASSERT_NE(0u, recall);
    dm_sessid_t sender = 0;
    ASSERT_EQ(0, dm_create_session(0, const_cast<char *>("wat1"), &sender));
    ASSERT_EQ(0, dmiSendPing(sender, recall, "VUDRECD_PING"));
    std::vector<char> buf(8192);
    bool got = false;
    for (int i = 0; i < 500 && !got; i++) {
        size_t rlen = 0;
        got = dm_get_events(sender, 1, 0, buf.size(), buf.data(), &rlen) == 0;
        if (!got)
            usleep(10000);
    }
    ASSERT_TRUE(got) << "the ping was answered";
    auto *m = reinterpret_cast<const dm_eventmsg_t *>(buf.data());
    EXPECT_EQ((uint32_t)DM_EVENT_USER, m->ev_type);
    dmiUserMsg answer{};
    ASSERT_TRUE(dmiUserMsgRead(reinterpret_cast<const uint8_t *>(buf.data()) + m->ev_data.vd_offset,
                               DM_GET_LEN(m, ev_data), &answer));
    EXPECT_EQ(1, answer.kind);
    EXPECT_EQ(recall, answer.senderSid);
    EXPECT_STREQ("VUDRECD_OK", answer.text);

    std::string pidText = vudtest::recalldReadFile(vudtest::kRecalldPidFile);
    EXPECT_EQ(std::to_string(master) + "\n", pidText);
    EXPECT_EQ(255, node.runProgram({}, true)) << "a second daemon";
    EXPECT_EQ(pidText, vudtest::recalldReadFile(vudtest::kRecalldPidFile));
    EXPECT_EQ(recall, node.recallSid());

    ASSERT_EQ(0, kill(master, SIGTERM));
    EXPECT_EQ(0, node.waitExit(master, 10000));
    EXPECT_NE(0, access(vudtest::kRecalldPidFile, F_OK)) << "the pid file is removed";
    EXPECT_EQ(0u, node.recallSid()) << "the session is destroyed";
    EXPECT_TRUE(vudtest::recalldProcesses().empty());
    std::string log = vudtest::recalldReadFile(node.cfg + "/trace.out");
    EXPECT_NE(std::string::npos, log.find("9555")) << "the start is logged";
    EXPECT_NE(std::string::npos, log.find("9556")) << "the stop is logged";

    master = node.startDaemon();
    ASSERT_GT(master, 0);
    recall = node.recallSid();
    uint8_t exitMsg[DMI_USER_MSG_SIZE];
    dmiUserMsg e{};
    e.kind = RECALLD_USER_EXIT;
    e.senderSid = sender;
    snprintf(e.text, sizeof e.text, "%s", RECALLD_EXIT_TEXT);
    dmiUserMsgWrite(e, exitMsg);
    ASSERT_EQ(0, dm_send_msg(recall, DM_MSGTYPE_ASYNC, sizeof exitMsg, exitMsg));
    EXPECT_EQ(0, node.waitExit(master, 10000));
    EXPECT_EQ(0u, node.recallSid()) << "EXIT destroys the session";
    EXPECT_NE(0, access(vudtest::kRecalldPidFile, F_OK));
    dm_destroy_session(sender);
}

} // namespace

namespace {

// A user message of kind with text from session from to session to.
int sendUser(uint64_t from, uint64_t to, uint32_t kind, const char *text) {
    dmiUserMsg u{};
    u.kind = int32_t(kind);
    u.senderSid = from;
    snprintf(u.text, sizeof u.text, "%s", text);
    uint8_t out[DMI_USER_MSG_SIZE];
    dmiUserMsgWrite(u, out);
    return dm_send_msg(to, DM_MSGTYPE_ASYNC, sizeof out, out);
}

// RECOVER takes over the orphaned session it names (its outstanding event
// aborted, the session gone) but never the daemon's own; REFRESH sets the
// daemon's dispositions again.
TEST_F(RecalldKernel, RecoverAndRefreshMessages) {
    if (outer("RecoverAndRefreshMessages"))
        return;
    ASSERT_GT(node.startDaemon(), 0);
    uint64_t recall = node.recallSid();
    dm_sessid_t sender = 0, orphan = 0;
    ASSERT_EQ(0, dm_create_session(0, const_cast<char *>("wat1"), &sender));
    ASSERT_EQ(0, dm_create_session(0, const_cast<char *>("rec2"), &orphan));
    dm_token_t held{};
    ASSERT_EQ(0, dm_create_userevent(orphan, 0, nullptr, &held));

    ASSERT_EQ(0, sendUser(sender, recall, XDSM_EVENT_USER_RECOVER, "rec1"));
    ASSERT_EQ(0, sendUser(sender, recall, XDSM_EVENT_USER_RECOVER, "rec2"));
    uint64_t found = orphan;
    for (int i = 0; i < 500 && found != 0; i++) {
        found = 0;
        ASSERT_EQ(0, dmiGetSidByName("rec2", found, 0));
        if (found != 0)
            usleep(10000);
    }
    EXPECT_EQ(0u, found) << "the orphaned session is recovered";
    EXPECT_EQ(recall, node.recallSid()) << "its own session is kept";

    void *fsh = nullptr;
    size_t fshLen = 0;
    ASSERT_EQ(0, dm_path_to_fshandle(const_cast<char *>(node.mnt.c_str()), &fsh, &fshLen));
    dm_eventset_t none = 0;
    ASSERT_EQ(0, dm_set_disp(recall, fsh, fshLen, DM_NO_TOKEN, &none, DM_EVENT_MAX));
    dm_handle_free(fsh, fshLen);
    ASSERT_FALSE(node.disposed());
    ASSERT_EQ(0, sendUser(sender, recall, RECALLD_USER_REFRESH, "rec"));
    bool again = false;
    for (int i = 0; i < 500 && !again; i++) {
        again = node.disposed();
        if (!again)
            usleep(10000);
    }
    EXPECT_TRUE(again) << "REFRESH sets the dispositions again";
    // And the daemon still serves reads.
    const std::string content = pattern(100000, 13);
    std::string path = stub("r", content, 0x80);
    vudtest::KernelChild cat;
    catOf(cat, path);
    ASSERT_TRUE(cat.waitMs(20000));
    EXPECT_TRUE(cat.text == content);
    dm_destroy_session(sender);
}

} // namespace
