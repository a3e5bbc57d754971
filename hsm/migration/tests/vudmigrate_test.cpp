// The command vudmigrate as a child process against the real kernel: a
// loop-mounted ext4 in a private mount namespace, made a managed file
// system by vudmigfs, served by a DMAPI broker of the build at the node's
// default socket, and the storage-server test peer (sign-on, transactions,
// file spaces, migrated objects) in this process.  Skips with a message
// where the kernel gives no pre-content events.
#include <gtest/gtest.h>

#include "hsm/common/migfs_admin.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dlfcn.h>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "foundation/memory_pools.h"
#include "hsm/cluster/node_instance.h"
#include "hsm/common/hsm_check_session.h"
#include "hsm/common/hsm_file_wrappers.h"
#include "hsm/common/lock_types.h"
#include "hsm/common/named_locks.h"
#include "hsm/common/program_identity.h"
#include "hsm/dmapi/xdsmapi.h"
#include "hsm/rootd/jyxps_file.h"
#include "options/global_options.h"
#include "options/option_object.h"
#include "options/option_table.h"
#include "options/tests/wire_items.h"
#include "platform/mount_vrex.h"
#include "session/password_file.h"
#include "testing/build_paths.h"
#include "testing/isolate_dirs.h"
#include "testing/kernel_rerun.h"
#include "testing/managed_node.h"
#include "testing/node_password.h"
#include "testing/peer/peer_filespace.h"
#include "testing/peer/peer_logon.h"
#include "testing/peer/peer_objects.h"
#include "testing/peer/peer_signon.h"
#include "testing/peer/peer_txn.h"
#include "testing/peer/storage_peer.h"
#include "hsm/migration/tests/sender_fixture.h"
#include "verbs/verb_table.h"

using namespace vudpeer;

namespace {

namespace fs = std::filesystem;

// Checks what vudmigrate leaves behind on disk and on the server. KERNEL_TEST splits a test into
// an outer process, which makes a temporary directory and starts the same test again, and an inner
// one, which finds that directory in the variable kInner. Only there does SetUp mount the file
// system, start the broker and the peer, write the option files and have the file system added.
// The test body then makes files with file(), starts the command through run(), and compares exit
// code, message numbers, block counts and the objects in the peer's store. TearDown takes the
// parts down in an order that keeps each alive while another still uses it.
const char kInner[] = "VUD_MIGRATE_KERNEL_INNER";
const char kSocketDir[] = "/run/vuddmapi";
// The same list goes to MadeDirs and to runKernelInner in KERNEL_TEST. The socket directory is in
// it because the broker's configuration in SetUp puts the socket there.
const std::vector<std::string> kPrivateDirs = {"/etc/pelk/Tarnwell", "/usr/opk/vrexfs",
                                               kSocketDir};

// The temporary stream is flushed and closed at the end of the statement, so a child started next
// reads the complete file. No missing directory is made and no failure is reported.
void writeFile(const std::string &path, const std::string &data) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
}
// A file that cannot be opened gives an empty string, not an error. TearDown relies on this when
// no trace was written.
std::string readFile(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}
// The generator's sequence is fixed by the seed, so the same seed gives the same bytes in every
// run. Tests give their files different seeds, so that a copy stored under the wrong name does not
// compare equal.
std::string randomBytes(size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::string s(n, '\0');
    for (char &c : s)
        c = static_cast<char>(gen());
    return s;
}

// The storage server: sign-on with space management, transactions, the
// account NODEA / secret, the file space of the managed file system, and a
// store of migrated objects.
struct Server {
    explicit Server(const std::string &storeDir, const std::string &fsName)
        : store(std::make_shared<PeerObjectStore>(storeDir)),
          spaces(std::make_shared<PeerFileSpaceStore>()) {
        setCapability(signOn.server.funcMap, 6);
        setCapability(signOn.server.funcMap, HSM_FUNC_SPACE_MGMT);
        installSignOnHandlers(peer, signOn);
        txn = installTxnHandlers(peer);
        logon.install(peer, *txn);
        logon.setAccount("NODEA", {"secret", false, false});
        txn->setStandardPolicySet();
        installObjectHandlers(peer, txn, store);
        PeerFileSpace space;
        space.id = 7;
        space.name = fsName;
        spaces->add("NODEA", space);
        // The handler holds its own shared pointer to the file spaces. It answers both query
        // verbs, so a test that counts lookups has to add the two counts.
        auto query = [s = spaces](int session, const ReceivedVerb &verb) {
            return s->onQuery(session, verb);
        };
        peer.setHandler(kFSQry, query);
        peer.setHandler(kFSQryEnhanced, query);
        // Last, so that the handlers, the account and the file space are in place before a client
        // can connect. SetUp asserts the result.
        started = peer.startOnOptionsPort();
    }
    // Counts from the start of the peer, over all commands run so far. A test that wants the verbs
    // of one run takes the count before it and compares the difference.
    int verbs(uint32_t code) const {
        int n = 0;
        for (const ReceivedVerb &v : peer.received())
            n += v.code == code;
        return n;
    }

    std::shared_ptr<PeerObjectStore> store;
    std::shared_ptr<PeerFileSpaceStore> spaces;
    SignOnServer signOn;
    StoragePeer peer;
    std::shared_ptr<PeerTxnState> txn;
    LogonServer logon{signOn};
    bool started = false;
};

class MigrateKernel : public ::testing::Test {
protected:
    // In the outer process the variable is unset and nothing is built: base stays empty, which is
    // what inner() tests. In the inner one the order matters: the mount comes before the broker
    // that manages it, the peer before vud.sys, which needs its port, and the option and password
    // files before vudmigfs, the first command to use them.
    void SetUp() override {
        const char *b = std::getenv(kInner);
        if (b == nullptr)
            return;
        base = b;
        started = std::chrono::steady_clock::now();
        fs1 = base + "/fs1";
        mkdir(fs1.c_str(), 0755);
        std::string img = fs1 + ".img";
        // The && chain stops at the first step that fails, so one exit status covers image, format
        // and mount. The blocks of 4096 bytes make st_blocks grow in steps of 8.
        std::string cmd = "truncate -s 128M '" + img + "' && mkfs.ext4 -q -F -b 4096 '" + img +
                          "' >/dev/null 2>&1 && mount -o loop '" + img + "' '" + fs1 + "'";
        if (std::system(cmd.c_str()) != 0) {
            std::printf("SKIP: no loop-mounted ext4 here\n");
            // _exit flushes no stdio buffers and runs no TearDown, so the message is flushed by
            // hand here and in the skip below, which also stops the broker itself.
            std::fflush(stdout);
            _exit(125);
        }
        // Set only after the mount succeeded, so that TearDown unmounts nothing that was never
        // mounted.
        mounted = true;
        mark("mounted");
        std::string config = base + "/dmapi.conf";
        writeFile(config, std::string("socket ") + kSocketDir + "/broker.sock\nmanaged " + fs1 +
                              " store=" + fs1 + "/.vuddmapi\n");
        setenv("VUD_DMAPI_CONFIG", config.c_str(), 1);
        setenv("VUD_DMAPI_BROKER", vudtest::buildPath("/emulation/dmapi/broker/vuddmapid").c_str(), 1);
        dmemu_set_mode(DMEMU_BROKER);
        brokerPid = dmemu_broker_pid();
        ASSERT_GT(brokerPid, 0);
        std::printf("broker pid %d\n", brokerPid);
        std::fflush(stdout);
        if (dmemu_dump().find("\"kernel\":true") == std::string::npos) {
            dmemu_stop_broker();
            std::printf("SKIP: the kernel gives no pre-content events for ext4 here\n");
            std::fflush(stdout);
            _exit(125);
        }
        mark("broker");
        vudtest::prepareNodeInstance();
        writeFile(VREX_FS_CONFIG, fs1 + " vrexfs1 " + vudtest::hostName() + "\n");
        dir = base + "/inst";
        fs::create_directories(dir + "/EN_US");
        fs::copy_file(vudtest::buildPath("/messages/catalog/EN_US/vudclientV3.cat"),
                      dir + "/EN_US/vudclientV3.cat", fs::copy_options::overwrite_existing);
        // RTLD_GLOBAL offers the library's symbols to libraries loaded later, and RTLD_NOW makes
        // an unresolved symbol fail here, where dlerror can explain it.
        ASSERT_NE(nullptr, dlopen(vudtest::buildPath("/emulation/vrex/libvrex.so").c_str(),
                                  RTLD_NOW | RTLD_GLOBAL))
            << dlerror();
        ASSERT_EQ(1, XDSMAPI::getXDSMAPI()->initService()) << strerror(errno);
        ASSERT_EQ(0, dm_create_session(DM_NO_SESSION, const_cast<char *>("rec1"), &recall));
        ASSERT_EQ(0, dm_create_session(DM_NO_SESSION, const_cast<char *>("mon1"), &monitor));
        mpPoolInit();
        opts.reset(new clientOptions(ctCLSpaceMGT, optionTable, 999, optSharedOptionTable));
        // The global pointer borrows the object that opts owns, and TearDown clears it before the
        // fixture's members are destroyed.
        optionsP = opts.get();
        hsmSetWhoAmI("vudtest");

        fs::create_directories(base + "/objects");
        server = std::make_unique<Server>(base + "/objects", fs1);
        ASSERT_TRUE(server->started);
        // Written after the peer has started, because the port is not known earlier. The name SRV1
        // matters to the server list case in the operand test.
        writeFile(dir + "/vud.sys", "SERVERNAME SRV1\n   COMMMETHOD TCPIP\n"
                                    "   TCPSERVERADDRESS 127.0.0.1\n   TCPPORT " +
                                        std::to_string(server->peer.port4()) +
                                        "\n   NODENAME NODEA\n   PASSWORDDIR " + base + "\n");
        // The files are written just before they are migrated.
        writeFile(dir + "/vud.opt", "HSMENABLEIMMEDIATEMIGRATE YES\n");
        std::string pswdFile = base + "/ZIM.PWD";
        ASSERT_EQ(0, vudtest::writeNodePassword(pswdFile));
        std::string out;
        ASSERT_EQ(0, run("vudmigfs", {"add", fs1}, &out)) << out;
        // No recall daemon runs: what the commands do to stubs is let go
        // on at once, and noted.
        responder = std::thread([this] {
            char buf[4096];
            // The call asks for one message without waiting, so the loop returns to stopResponder
            // about every 2 ms when idle and the join in TearDown cannot hang on a quiet session.
            // A nonzero result is treated as nothing to do yet.
            while (!stopResponder) {
                size_t rlen = 0;
                if (dm_get_events(recall, 1, 0, sizeof buf, buf, &rlen) != 0) {
                    usleep(2000);
                    continue;
                }
                dm_eventmsg_t *msg = reinterpret_cast<dm_eventmsg_t *>(buf);
                events.push_back(msg->ev_type);
                // The event is continued without bringing any data back. A test therefore must not
                // read a stub to check its contents; it compares the server copy instead.
                dm_respond_event(recall, msg->ev_token, DM_RESP_CONTINUE, 0, 0, nullptr);
            }
        });
        fs::create_directories(fs1 + "/data");
        mark("set up");
    }
    void mark(const char *what) {
        std::printf("%s at %lld ms\n", what,
                    (long long)std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::steady_clock::now() - started)
                        .count());
        std::fflush(stdout);
    }
    // Also runs in the outer process and after a SetUp that failed half way, so each step checks
    // that its part exists. The responder is joined while the broker still answers, and the file
    // system is unmounted after the broker was told to stop.
    void TearDown() override {
        if (!base.empty())
            mark("tear down");
        stopResponder = true;
        if (responder.joinable())
            responder.join();
        // The vector is read without a lock, which is sound only because the thread that fills it
        // was joined just above.
        if (::testing::Test::HasFailure() && !events.empty()) {
            std::string seen;
            for (int e : events)
                seen += std::to_string(e) + " ";
            fprintf(stderr, "events let go on: %s\n", seen.c_str());
        }
        if (::testing::Test::HasFailure() && !base.empty()) {
            std::string t = readFile(base + "/trace.out");
            // Keeps the last 30000 bytes: a trace of 50000 bytes is printed from offset 20000, a
            // shorter one from 0.
            fprintf(stderr, "---- trace ----\n%s\n", t.substr(t.size() > 30000 ? t.size() - 30000 : 0).c_str());
        }
        server.reset();
        optionsP = nullptr;
        // The test for a positive pid also matters to kill, where 0 and negative numbers address
        // process groups. The loop gives the broker at most 300 times 10 ms, about 3 seconds, to
        // go before the unmount.
        if (brokerPid > 0) {
            dmemu_stop_broker();
            for (int i = 0; i < 300 && kill(brokerPid, 0) == 0; i++)
                usleep(10000);
        }
        // MNT_DETACH takes the mount out of the tree at once even if something still holds a file
        // open on it.
        if (mounted && umount2(fs1.c_str(), MNT_DETACH) != 0)
            ADD_FAILURE() << "umount " << fs1 << ": " << strerror(errno);
        if (!base.empty())
            mark("torn down");
    }
    bool inner() const { return !base.empty(); }

    // Builds a call of env, so the settings reach the child without changing this process's
    // environment. The order is fixed: assignments, program, trace options, then the test's
    // arguments. Only vudmigrate is traced, into the file TearDown prints after a failure.
    std::vector<std::string> commandLine(const char *program, const std::vector<std::string> &args) {
        std::vector<std::string> argv = {"env", "VUD_DIR=" + dir, "VUD_CONFIG=" + dir + "/vud.opt",
                                         "VUD_LOG=" + dir, "LANG=C",
                                         "LD_LIBRARY_PATH=" + vudtest::buildPath("/emulation/vrex"),
                                         vudtest::buildPath(std::string("/programs/") + program)};
        if (std::string(program) == "vudmigrate")
            argv.insert(argv.end(), {"-TRACEFILE=" + base + "/trace.out", "-TRACEFLAGS=SM,TXN"});
        argv.insert(argv.end(), args.begin(), args.end());
        return argv;
    }
    // The program with the arguments; its exit code and output.
    int run(const char *program, const std::vector<std::string> &args, std::string *out) {
        // A program still running after 60 seconds is killed and reported as -1, a value the tests
        // can tell from an exit code. The output replaces what out held, so a search for a message
        // sees the latest run alone.
        vudtest::KernelChild child;
        auto began = std::chrono::steady_clock::now();
        child.start(commandLine(program, args));
        bool ended = child.waitMs(60000);
        std::printf("%s took %lld ms\n", program,
                    (long long)std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::steady_clock::now() - began)
                        .count());
        if (!ended) {
            child.kill9();
            *out = child.text;
            return -1;
        }
        *out = child.text;
        return child.code();
    }
    // Returns the bytes written, for comparison with the stored copy. Directories are not made, so
    // a name such as sub/low needs its directory first. The checks are EXPECT because ASSERT
    // cannot be used in a function that returns a value.
    std::string file(const std::string &name, size_t size, unsigned seed) {
        std::string path = fs1 + "/data/" + name;
        std::string data = randomBytes(size, seed);
        // On disk before the command looks at its blocks; only this file
        // is flushed (a sync of every file system waits for the machine).
        int fd = open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0644);
        EXPECT_GE(fd, 0);
        EXPECT_EQ((ssize_t)data.size(), write(fd, data.data(), data.size()));
        EXPECT_EQ(0, fsync(fd));
        close(fd);
        return data;
    }
    // Counts units of 512 bytes, so 1 MiB of data takes at least 2048. If stat fails the result is
    // the largest value, which can never pass for a stub in a "less than" check.
    static uint64_t blocks(const std::string &path) {
        struct stat st {};
        return stat(path.c_str(), &st) == 0 ? (uint64_t)st.st_blocks : ~0ull;
    }
    // The largest value on failure, so that a vanished file does not match an expected size.
    static uint64_t size(const std::string &path) {
        struct stat st {};
        return stat(path.c_str(), &st) == 0 ? (uint64_t)st.st_size : ~0ull;
    }
    // The data of the one stored object whose name ends with name.
    std::vector<std::string> objectsNamed(const std::string &name) {
        // Collects all matches, so a caller can tell no copy, one copy and a duplicate apart by
        // the size of the result.
        std::vector<std::string> out;
        // Callers pass the name with its slash: "/one" matches a path ending in /data/one but not
        // one ending in /data/none.
        auto endsWith = [&name](const std::string &t) {
            return t.size() >= name.size() && t.compare(t.size() - name.size(), name.size(), name) == 0;
        };
        for (const PeerObject &o : server->store->all())
            if (o.kind == 'M' && (endsWith(o.ll) || endsWith(o.alias))) {
                // The file's data behind the 11-byte file-data header.
                Bytes d = sendtest::fileDataOf(server->store->data(o.id), 11);
                out.emplace_back(d.begin(), d.end());
            }
        return out;
    }

    std::string base, fs1, dir;
    bool mounted = false;
    int brokerPid = 0;
    dm_sessid_t recall = 0, monitor = 0;
    std::unique_ptr<clientOptions> opts;
    std::unique_ptr<Server> server;
    std::thread responder;
    std::atomic<bool> stopResponder{false};
    std::vector<int> events;
    std::chrono::steady_clock::time_point started;
};

// Must be the first statement of a test, with the test's own name, since the inner run is selected
// by that string. In the outer process the return leaves the test body, so the code after the
// macro runs in the inner process alone. made lives until the inner run has ended.
#define KERNEL_TEST(name)                                                                          \
    do {                                                                                           \
        if (!inner()) {                                                                            \
            if (geteuid() != 0)                                                                    \
                GTEST_SKIP() << "needs root for loop mounts";                                      \
            char t[] = "/tmp/vudmigkXXXXXX";                                                       \
            ASSERT_NE(nullptr, mkdtemp(t));                                                        \
            vudtest::MadeDirs made(kPrivateDirs);                                                  \
            vudtest::runKernelInner(kInner, t, "MigrateKernel." name, kPrivateDirs);               \
            return;                                                                                \
        }                                                                                          \
    } while (0)

TEST_F(MigrateKernel, MigrateLeavesAStubAndPremigrateAResidentCopy) {
    KERNEL_TEST("MigrateLeavesAStubAndPremigrateAResidentCopy");
    const size_t kSize = 1 << 20;
    std::string one = file("one", kSize, 1), two = file("two", kSize, 2);
    std::string p1 = fs1 + "/data/one", p2 = fs1 + "/data/two";
    // Taken while the file is resident. It serves as the yardstick for both files, as they have
    // the same size.
    uint64_t full = blocks(p1);
    std::string out;
    ASSERT_EQ(0, run("vudmigrate", {p1}, &out)) << out;
    EXPECT_EQ(kSize, size(p1));
    // With 2048 blocks for 1 MiB the limit is 256, that is 128 KiB: room for a stub that keeps
    // some data, but far from a resident file.
    EXPECT_LT(blocks(p1), full / 8) << out;
    std::vector<std::string> stored = objectsNamed("/one");
    ASSERT_EQ(1u, stored.size()) << out;
    EXPECT_TRUE(stored[0] == one) << "the server copy differs from the file";

    ASSERT_EQ(0, run("vudmigrate", {"-Premigrate", p2}, &out)) << out;
    EXPECT_EQ(full, blocks(p2)) << "a premigrated file stays resident";
    EXPECT_EQ(two, readFile(p2));
    stored = objectsNamed("/two");
    ASSERT_EQ(1u, stored.size()) << out;
    EXPECT_TRUE(stored[0] == two);
    // Premigrated once, it is not premigrated again.
    ASSERT_NE(-1, run("vudmigrate", {"-Premigrate", p2}, &out)) << out;
    // The exit code of the repeated run is left open apart from the timeout value. The message and
    // the unchanged number of objects show that nothing was sent again.
    EXPECT_NE(std::string::npos, out.find("QRM9951I")) << out;
    EXPECT_EQ(1u, objectsNamed("/two").size());
}

TEST_F(MigrateKernel, OperandsThatSelectNothingOrCannotBeWorkedOn) {
    KERNEL_TEST("OperandsThatSelectNothingOrCannotBeWorkedOn");
    file("some", 65536, 3);
    std::string out;
    // A pattern that matches nothing.
    EXPECT_EQ(104, run("vudmigrate", {fs1 + "/data/nothing*"}, &out)) << out;
    EXPECT_NE(std::string::npos, out.find("QRM9294W")) << out;
    // Two operands of one file system: one session check, one file-space
    // lookup.
    int signOns = server->verbs(kIdentify);
    // Earlier runs have signed on and queried too, so both counts are taken now and the next run
    // may raise each by exactly one, although it has two operands.
    int queries = server->verbs(kFSQry) + server->verbs(kFSQryEnhanced);
    EXPECT_EQ(104, run("vudmigrate", {fs1 + "/data/none1*", fs1 + "/data/none2*"}, &out)) << out;
    EXPECT_EQ(signOns + 1, server->verbs(kIdentify));
    EXPECT_EQ(queries + 1, server->verbs(kFSQry) + server->verbs(kFSQryEnhanced));
    // A directory without -Recursive.
    run("vudmigrate", {fs1 + "/data"}, &out);
    EXPECT_NE(std::string::npos, out.find("QRM9289W")) << out;
    EXPECT_TRUE(objectsNamed("/some").empty());
    // An operand of 1025 characters.
    std::string longName = fs1 + "/data/" + std::string(1025 - fs1.size() - 6, 'x');
    // "/data/" is 6 characters, so a mount path of 22 gets 997 times x: 22 + 6 + 997 = 1025.
    ASSERT_EQ(1025u, longName.size());
    run("vudmigrate", {longName}, &out);
    EXPECT_NE(std::string::npos, out.find("QRM4128E")) << out;
    // The migrate lock held by another process.
    JyxpsFile *lock = nullptr;
    // Held by this process, so the child finds it taken. It has to be released before the server
    // list cases, which would otherwise meet the lock.
    ASSERT_EQ(0, serAcquireFSLock(fs1.c_str(), "/migratelock.pid", NoWaiting, LockExclusive, &lock));
    EXPECT_EQ(114, run("vudmigrate", {fs1 + "/data/some"}, &out)) << out;
    EXPECT_NE(std::string::npos, out.find("QRM9291E vudmigrate:")) << out;
    // The force variant names itself.
    EXPECT_EQ(114, run("vudmigrate", {"-FOrce", fs1 + "/data/some"}, &out)) << out;
    EXPECT_NE(std::string::npos, out.find("QRM9291E vudforcemigrate:")) << out;
    serReleaseFSLock(lock);
    EXPECT_TRUE(objectsNamed("/some").empty());
    // Several servers: a file system without a server list, then one whose
    // list lacks the session's server.
    writeFile(dir + "/vud.opt", "HSMENABLEIMMEDIATEMIGRATE YES\nHSMMULTISERVER YES\n");
    EXPECT_NE(0, run("vudmigrate", {fs1 + "/data/some"}, &out)) << out;
    EXPECT_NE(std::string::npos, out.find("QRM2156E")) << out;
    EXPECT_EQ(std::string::npos, out.find("QRM2166E")) << out;
    // The session's server is SRV1 from vud.sys, and the list now names SRV2 alone. Each of the
    // two cases also checks that the other's message is absent, so the two refusals cannot be
    // confused.
    writeFile(fs1 + "/.Tarnwell/multiserver/serverlist/SRV2", "SRV2\n0\n0\n0\n");
    EXPECT_NE(0, run("vudmigrate", {fs1 + "/data/some"}, &out)) << out;
    EXPECT_NE(std::string::npos, out.find("QRM2166E")) << out;
    EXPECT_EQ(std::string::npos, out.find("QRM2156E")) << out;
    writeFile(dir + "/vud.opt", "HSMENABLEIMMEDIATEMIGRATE YES\n");
    EXPECT_TRUE(objectsNamed("/some").empty());
}

// The migration quota of a file system added without -QUOTA is its size:
// once the status file counts that much on the server, a resident file is
// refused; the quota 999999999999999 is no limit.
TEST_F(MigrateKernel, WithoutAQuotaTheFileSystemsSizeIsTheLimit) {
    KERNEL_TEST("WithoutAQuotaTheFileSystemsSizeIsTheLimit");
    std::string data = file("over", 65536, 7);
    const std::string path = fs1 + "/data/over";
    // Ten gigabytes migrated already, in kilobytes: beyond the 128 MiB file
    // system's default quota.
    ASSERT_EQ(0, StatusReconcile(fs1.c_str(), 0, 0, 1, 10ull << 20));
    std::string out;
    // 10 << 20 is 10485760 KB, against 131072 KB for a file system of 128 MiB.
    EXPECT_NE(0, run("vudmigrate", {path}, &out)) << out;
    EXPECT_NE(std::string::npos, out.find("QRM9267E")) << out;
    EXPECT_TRUE(objectsNamed("/over").empty()) << out;

    // Only the quota changes between the two runs; the counter keeps its ten gigabytes. That the
    // same file now migrates shows the quota was what refused it.
    ASSERT_EQ(0, run("vudmigfs", {"update", "-QUOTA=999999999999999", fs1}, &out)) << out;
    ASSERT_EQ(0, run("vudmigrate", {path}, &out)) << out;
    std::vector<std::string> stored = objectsNamed("/over");
    ASSERT_EQ(1u, stored.size()) << out;
    EXPECT_TRUE(stored[0] == data);
}

// A directory operand: skipped without -Recursive; with it, the files of
// the directory and of its subdirectories become stubs.
TEST_F(MigrateKernel, ADirectoryOperandMigratesItsFilesOnlyWithRecursive) {
    KERNEL_TEST("ADirectoryOperandMigratesItsFilesOnlyWithRecursive");
    const size_t kSize = 1 << 20;
    std::string top = file("top", kSize, 5);
    // Made before file() is called for sub/low, since open creates the file but not its directory.
    ASSERT_EQ(0, mkdir((fs1 + "/data/sub").c_str(), 0755));
    std::string low = file("sub/low", kSize, 6);
    const std::string pTop = fs1 + "/data/top", pLow = fs1 + "/data/sub/low";
    const uint64_t full = blocks(pTop);
    std::string out;
    // The exit code is not checked here; the message, the empty store and the unchanged block
    // count show that the directory was skipped.
    run("vudmigrate", {fs1 + "/data"}, &out);
    EXPECT_NE(std::string::npos, out.find("QRM9289W")) << out;
    EXPECT_TRUE(objectsNamed("/top").empty()) << out;
    EXPECT_EQ(full, blocks(pTop));

    ASSERT_EQ(0, run("vudmigrate", {"-Recursive", fs1 + "/data"}, &out)) << out;
    for (const std::string &p : {pTop, pLow})
        EXPECT_LT(blocks(p), full / 8) << p << " is no stub\n" << out;
    std::vector<std::string> stored = objectsNamed("/top");
    ASSERT_EQ(1u, stored.size()) << out;
    EXPECT_TRUE(stored[0] == top);
    stored = objectsNamed("/low");
    ASSERT_EQ(1u, stored.size()) << out;
    EXPECT_TRUE(stored[0] == low);
}

// A file list naming some files of one directory, one of them twice: each
// named file is migrated once (named again, it is a stub already), the
// others stay resident.
TEST_F(MigrateKernel, AFileListMigratesTheFilesItNamesAndNoOthers) {
    KERNEL_TEST("AFileListMigratesTheFilesItNamesAndNoOthers");
    const size_t kSize = 65536;
    std::vector<std::string> data;
    for (int i = 0; i < 4; ++i)
        data.push_back(file("f" + std::to_string(i), kSize, 20 + i));
    uint64_t full = blocks(fs1 + "/data/f0");
    std::string d = fs1 + "/data/";
    std::string list = base + "/files";
    // Besides the names, the list has a line starting with an asterisk and an empty line, neither
    // of which may count as a file. f2 stands first and last, so its second turn comes when it is
    // a stub already, and f3 is left out.
    writeFile(list, "* three of the four\n" + d + "f2\n" + d + "f0\n\n" + d + "f1\n" + d + "f2\n");
    std::string out;
    // The last operand selected nothing: 104.
    EXPECT_EQ(104, run("vudmigrate", {"-filelist=" + list}, &out)) << out;
    EXPECT_NE(std::string::npos, out.find("QRM9951I")) << out;
    for (int i = 0; i < 4; ++i) {
        std::string name = "f" + std::to_string(i);
        SCOPED_TRACE(name);
        EXPECT_EQ(kSize, size(d + name));
        std::vector<std::string> stored = objectsNamed("/" + name);
        if (i == 3) {
            EXPECT_EQ(full, blocks(d + name));
            EXPECT_TRUE(stored.empty());
            continue;
        }
        // 64 KiB is 128 blocks, so the limit is 16. As blocks come in steps of 8, a stub may keep
        // at most one block of 4 KiB.
        EXPECT_LT(blocks(d + name), full / 8) << out;
        // Exactly one object, also for f2: its second mention sent no second copy.
        ASSERT_EQ(1u, stored.size()) << out;
        EXPECT_TRUE(stored[0] == data[i]);
    }
}

TEST_F(MigrateKernel, AKilledRunLeavesEveryFileWholeAndASecondRunCompletes) {
    KERNEL_TEST("AKilledRunLeavesEveryFileWholeAndASecondRunCompletes");
    const size_t kSize = 4 << 20;
    std::vector<std::string> data;
    for (int i = 0; i < 4; ++i)
        data.push_back(file("big" + std::to_string(i), kSize, 10 + i));
    uint64_t full = blocks(fs1 + "/data/big0");
    vudtest::KernelChild child;
    // Started directly instead of through run(), which would wait for the end and leave no moment
    // for the kill.
    child.start(commandLine("vudmigrate", {fs1 + "/data/big*"}));
    // Killed once the first object's data is on its way.
    for (int i = 0; i < 3000 && server->verbs(vc::MigrIns) == 0; ++i)
        usleep(1000);
    child.kill9(); // and reaped
    // A death by signal is reported as 100 plus the signal number, here 109. Any other code means
    // the command had finished, and the rest of the test would say nothing about an interrupted
    // run.
    EXPECT_EQ(100 + SIGKILL, child.code()) << "the run ended before the kill";
    for (int i = 0; i < 4; ++i) {
        std::string path = fs1 + "/data/big" + std::to_string(i);
        SCOPED_TRACE(path);
        EXPECT_EQ(kSize, size(path));
        // Either state is right after the kill, depending on how far the run came. What must not
        // occur is a stub without a whole copy, or a resident file with changed bytes.
        if (blocks(path) < full / 8) {
            // A stub: its server copy is whole.
            std::vector<std::string> stored = objectsNamed("/big" + std::to_string(i));
            ASSERT_EQ(1u, stored.size());
            EXPECT_TRUE(stored[0] == data[i]);
        } else {
            EXPECT_TRUE(readFile(path) == data[i]);
        }
    }
    std::string out;
    ASSERT_EQ(0, run("vudmigrate", {fs1 + "/data/big*"}, &out)) << out;
    // The file whose migration the kill cut off keeps the DMAPI layer's
    // in-migration mark of the dead process and is skipped (9951); every
    // other file is a stub now, with its server copy.
    int stubs = 0;
    for (int i = 0; i < 4; ++i) {
        std::string path = fs1 + "/data/big" + std::to_string(i);
        SCOPED_TRACE(path);
        EXPECT_EQ(kSize, size(path));
        std::vector<std::string> stored = objectsNamed("/big" + std::to_string(i));
        if (blocks(path) < full / 8) {
            ++stubs;
            // More than one copy is accepted here, unlike after the kill: a file stored by the
            // first run but still resident may be sent again by the second. The last one listed is
            // compared.
            ASSERT_GE(stored.size(), 1u);
            EXPECT_TRUE(stored.back() == data[i]);
        } else {
            EXPECT_TRUE(readFile(path) == data[i]);
            EXPECT_NE(std::string::npos, out.find("QRM9951I")) << out;
        }
    }
    // Allows for one file of the four, the one being worked on when the kill came, to stay
    // resident.
    EXPECT_GE(stubs, 3) << out;
}

} // namespace
