// kill -9 at the points where a migration or a recall can be cut off, with
// the built vudmigrate and vudrecalld on a managed ext4
// (migrate_e2e_fixture.h): vudmigrate and its migrators killed while the
// data is on its way (the peer stalls the insert), after the server
// committed the transaction and before the client heard of it (the peer
// holds its answer to the end of the transaction), and in the stub step
// (the DMAPI broker stopped once the commit has been answered, so that the
// first DMAPI call after it, the stub step, waits); the recall daemon
// killed while it recalls (the peer stalls the retrieve).  After each kill
// every file reads its original bytes (through the daemon where it is a
// stub) and a second run completes, with no daemon started again.
#include "hsm/migration/tests/migrate_e2e_fixture.h"

#include <algorithm>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>

#include "emulation/dmapi/test_seam.h"
#include "emulation/dmapi/wire.h"
#include "hsm/migration/stub_queue.h"
#include "testing/broker_hold.h"

namespace {

using migratee2e::MigrateE2E;

enum class KillPoint { DuringSend, AfterCommit, DuringStub };

class MigrateE2EKill : public MigrateE2E {
protected:
    void SetUp() override {
        MigrateE2E::SetUp();
        // The recoveries of the dead run (the scan's, the daemon's) traced.
        node.traceFlags += ",RECOV,SMSESS";
        node.commandTraceFlags += ",RECOV,DMI,SMSESS";
    }
    // After a kill: every file keeps its size and reads its bytes, and one
    // that is a stub has its server copy (named prefix and its index); read
    // through cat, or as readsAs reads.
    void expectWholeAfterTheKill(const std::vector<std::string> &paths,
                                 const std::vector<std::string> &data, size_t kSize,
                                 const std::string &prefix, bool byCat) {
        std::string states;
        for (size_t i = 0; i < paths.size(); ++i) {
            SCOPED_TRACE(paths[i]);
            int st = node.state(paths[i]);
            states += std::to_string(st) + " ";
            EXPECT_EQ(kSize, size(paths[i]));
            if (st == DMI_MIG_MIGRATED) {
                std::vector<std::string> stored = objectsNamed(prefix + std::to_string(i));
                ASSERT_FALSE(stored.empty()) << "a stub without its server copy";
                EXPECT_TRUE(stored.back() == data[i]);
            }
            EXPECT_TRUE((byCat ? catAs(paths[i], 0) : readsAs(paths[i], data[i])) == data[i])
                << "the file reads its bytes after the kill";
        }
        std::printf("states after the kill: %s\n", states.c_str());
    }
    // A second vudmigrate of operands migrates every file with its bytes.
    // A broker started again after a kill that finds files of the managed
    // file system open from before its mark (they raise no events: the
    // recovery of the killed run may still hold some) makes no new stubs
    // there until they are closed, and says so in its state: waited for,
    // up to 15 s.
    void waitForNewStubs() {
        const std::string refused = "\"mount\":\"" + node.mnt + "\",\"kernel\":false";
        std::string state;
        for (int i = 0; i < 150; ++i) {
            state = dmemu_dump();
            if (state.find(refused) == std::string::npos)
                return;
            usleep(100000);
        }
        FAIL() << "the broker still makes no new stubs on " << node.mnt << ": "
               << state.substr(0, 2000);
    }
    void expectTheSecondRunMigratesAll(const std::vector<std::string> &operands,
                                       const std::vector<std::string> &paths,
                                       const std::vector<std::string> &data,
                                       const std::string &prefix) {
        ASSERT_NO_FATAL_FAILURE(waitForNewStubs());
        // The killed run's trace kept beside the second run's.
        std::ofstream(node.cfg + "/killed.trace")
            << vudtest::recalldReadFile(node.cfg + "/vudmigrate.trace");
        std::string out;
        int rc = node.runCommand("vudmigrate", operands, &out);
        std::string states;
        for (size_t i = 0; i < paths.size(); ++i) {
            SCOPED_TRACE(paths[i]);
            int st = node.state(paths[i]);
            states += std::to_string(st) + " ";
            EXPECT_EQ(DMI_MIG_MIGRATED, st) << "migrated by the second run: " << out;
            std::vector<std::string> stored = objectsNamed(prefix + std::to_string(i));
            ASSERT_FALSE(stored.empty());
            EXPECT_TRUE(stored.back() == data[i]);
            EXPECT_TRUE(catAs(paths[i], 0) == data[i]);
        }
        std::printf("states after the second run (exit %d): %s\n", rc, states.c_str());
        EXPECT_EQ(0, rc) << out;
    }
    // Three files; vudmigrate of all of them with its process group
    // killed at point; then the checks and the second run.
    void killMigrationAt(KillPoint point) {
        const size_t kSize = 2 << 20;
        std::vector<std::string> data, paths;
        for (int i = 0; i < 3; ++i) {
            data.push_back(file("k" + std::to_string(i), kSize, 20 + i));
            paths.push_back(node.mnt + "/data/k" + std::to_string(i));
        }
        ASSERT_GT(node.startDaemon(), 0) << "the daemon did not get ready";
        if (point == KillPoint::DuringSend)
            node.peer.setMisbehaviour(vc::MigrIns, vudpeer::Misbehaviour::Stall);
        else
            node.holdCommits();
        pid_t pid = startGroup(paths);
        ASSERT_GT(pid, 0);
        if (point == KillPoint::DuringSend) {
            ASSERT_TRUE(node.peer.waitForStall(std::chrono::milliseconds(20000)))
                << "the insert reached the server";
        } else {
            ASSERT_TRUE(node.waitCommits(0, 20000)) << "a transaction was committed";
        }
        if (point == KillPoint::DuringStub) {
            // The broker stopped, the commit answered: the client goes on to
            // the stub step and waits for the broker there.
            ASSERT_EQ(0, kill(node.brokerPid, SIGSTOP));
            node.releaseCommits();
            ASSERT_TRUE(waitTrace("cuGetEndTxn: vote 1", 10000)) << "the vote reached the client";
            usleep(200 * 1000);
        }
        ASSERT_EQ(0, kill(-pid, SIGKILL));
        EXPECT_EQ(100 + SIGKILL, vudtest::MigrateNode::waitCommand(pid, 10000))
            << "the run ended before the kill";
        if (point == KillPoint::DuringStub) {
            ASSERT_EQ(0, kill(node.brokerPid, SIGCONT));
        }
        node.peer.setMisbehaviour(vc::MigrIns, vudpeer::Misbehaviour::None);
        node.peer.release();
        node.releaseCommits();
        // Every migrator gone with its group.
        for (int i = 0; i < 500 && kill(-pid, 0) == 0; ++i)
            usleep(10000);

        std::string states;
        for (int i = 0; i < 3; ++i)
            states += std::to_string(node.state(paths[i])) + " ";
        std::printf("states right after the kill: %s\n", states.c_str());
        // Nothing is restarted: the running recall daemon (or the next
        // command that meets the file) recovers what the dead run left.
        ASSERT_NO_FATAL_FAILURE(expectWholeAfterTheKill(paths, data, kSize, "/k", true));

        ASSERT_NO_FATAL_FAILURE(expectTheSecondRunMigratesAll(paths, paths, data, "/k"));
    }
    // How many descriptors that can read or write (not O_PATH) process pid
    // holds of each file whose path begins with prefix.
    static std::map<std::string, int> readersOf(pid_t pid, const std::string &prefix) {
        std::map<std::string, int> out;
        const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
        std::error_code ec;
        for (const auto &e : std::filesystem::directory_iterator(dir, ec)) {
            std::error_code lec;
            const std::string to = std::filesystem::read_symlink(e.path(), lec).string();
            if (lec || to.compare(0, prefix.size(), prefix) != 0)
                continue;
            std::ifstream info("/proc/" + std::to_string(pid) + "/fdinfo/" +
                               e.path().filename().string());
            std::string key, flags;
            while (info >> key && key != "flags:")
                info.ignore(1 << 10, '\n');
            info >> flags;
            if ((std::strtoul(flags.c_str(), nullptr, 8) & O_PATH) == 0)
                out[to]++;
        }
        return out;
    }
    // vudmigrate of paths in a process group of its own.
    pid_t startGroup(const std::vector<std::string> &paths) {
        std::vector<std::string> env = node.daemonEnv();
        std::vector<std::string> argv = {"vudmigrate", "-TRACEFILE=" + node.cfg + "/vudmigrate.trace",
                                         "-TRACEFLAGS=" + node.commandTraceFlags};
        argv.insert(argv.end(), paths.begin(), paths.end());
        std::string prog = vudtest::buildPath("/programs/vudmigrate");
        std::string outPath = node.cfg + "/killed.out";
        std::vector<char *> a, e;
        for (std::string &s : argv)
            a.push_back(s.data());
        a.push_back(nullptr);
        for (std::string &s : env)
            e.push_back(s.data());
        e.push_back(nullptr);
        pid_t pid = fork();
        if (pid == 0) {
            setpgid(0, 0);
            int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            dup2(out, 1);
            dup2(out, 2);
            execve(prog.c_str(), a.data(), e.data());
            _exit(127);
        }
        setpgid(pid, pid);
        return pid;
    }
    bool waitTrace(const std::string &what, int ms) {
        for (int i = 0; i < ms / 10; ++i) {
            if (vudtest::recalldReadFile(node.cfg + "/vudmigrate.trace").find(what) !=
                std::string::npos)
                return true;
            usleep(10000);
        }
        return false;
    }

    // The broker's next leased punch waits (after the sync that makes its
    // file's records durable, or with beforeSync before it): it writes a
    // byte into <dir>/held and goes on once a byte comes through <dir>/go.
    // where: 0 after the punch's sync, 1 before it, 2 the next request of
    // several files' records instead, after its first file; 3 or 4 the
    // next request of several files' events and rights, or punches, after
    // its after-th file; 7 the next request of several files' records
    // after its after-th file, inside its one transaction.
    void holdNextPunch(const std::string &dir, bool beforeSync = false) {
        vudtest::holdInBroker(dir, beforeSync ? 1 : 0);
    }
    // Twelve files of 64 KiB (name0 .. name11) in grouped transactions of
    // five files (TXNBYTELIMIT 300K), the daemon started.
    struct GroupedSet {
        std::string name;
        std::vector<std::string> data, paths, operand;
    };
    static constexpr size_t kGroupedSize = 64 << 10;
    void groupedSetOf(const std::string &name, int seed, GroupedSet &set) {
        set.name = name;
        for (int i = 0; i < 12; ++i) {
            set.data.push_back(file(name + std::to_string(i), kGroupedSize, seed + i));
            set.paths.push_back(node.mnt + "/data/" + name + std::to_string(i));
        }
        set.operand = {node.mnt + "/data/" + name + "*"};
        node.writeSysOptions({"TXNBYTELIMIT 300K"});
        std::ofstream(node.cfg + "/vud.opt", std::ios::app) << "HSMGROUPEDMIGRATE YES\n";
        ASSERT_GT(node.startDaemon(), 0) << "the daemon did not get ready";
    }
    // vudmigrate (pid) killed -9 while the broker holds a request at hold,
    // which then goes on: every file of the set is whole (resident, in
    // migration or a stub with its server copy), and a second run
    // migrates them all.
    void killedHolding(pid_t pid, const std::string &hold, const GroupedSet &set) {
        ASSERT_EQ(0, kill(-pid, SIGKILL));
        EXPECT_EQ(100 + SIGKILL, vudtest::MigrateNode::waitCommand(pid, 10000));
        vudtest::releaseBroker(hold, node.brokerPid);
        for (int i = 0; i < 500 && kill(-pid, 0) == 0; ++i)
            usleep(10000);
        const std::string prefix = "/" + set.name;
        ASSERT_NO_FATAL_FAILURE(
            expectWholeAfterTheKill(set.paths, set.data, kGroupedSize, prefix, false));
        ASSERT_NO_FATAL_FAILURE(
            expectTheSecondRunMigratesAll(set.operand, set.paths, set.data, prefix));
    }
    // The broker killed: the next one (started by this process's library)
    // and this process's session on it.
    void killBroker() {
        ASSERT_EQ(0, kill(node.brokerPid, SIGKILL));
        for (int i = 0; i < 500 && kill(node.brokerPid, 0) == 0; i++)
            usleep(10000);
    }
    void brokerAgain() {
        dmemu::dropBrokerConnection();
        node.brokerPid = dmemu_broker_pid();
        ASSERT_GT(node.brokerPid, 0);
        // Forced: the facade would give back the session of the killed one.
        node.sid = node.facade->createSession(0, "vudtest", 1);
        ASSERT_NE(0u, node.sid);
        node.facade->setSID(node.sid);
        dmiSetSid(node.sid);
        optionsP->dmSessionId = node.sid;
    }
    // The broker killed, then the run of process group pid, and a broker
    // started again.  A run that outlives its broker holds files open, and a
    // broker that finds files of its file system open at its start makes no
    // stubs there.  With stopFirst the run is stopped before, so that nothing
    // of it answers the lost broker (its request of several files would fail
    // at once) before it is killed.
    void killBrokerThenTheRun(pid_t pid, bool stopFirst) {
        if (stopFirst) {
            ASSERT_EQ(0, kill(-pid, SIGSTOP));
        }
        ASSERT_NO_FATAL_FAILURE(killBroker());
        ASSERT_EQ(0, kill(-pid, SIGKILL));
        EXPECT_EQ(100 + SIGKILL, vudtest::MigrateNode::waitCommand(pid, 10000));
        for (int i = 0; i < 500 && kill(-pid, 0) == 0; ++i)
            usleep(10000);
        ASSERT_NO_FATAL_FAILURE(brokerAgain());
    }
    // cat of path as root until it gives want, for at most 15 s (a recall
    // daemon whose broker was killed makes its session again first).
    std::string readsAs(const std::string &path, const std::string &want) {
        std::string got;
        auto start = std::chrono::steady_clock::now();
        while (std::chrono::steady_clock::now() - start < std::chrono::seconds(15)) {
            got = catAs(path, 0);
            if (got == want)
                break;
            usleep(200000);
        }
        return got;
    }

    // Where in the stub steps of a transaction's files the kill comes.
    enum class StubStage {
        BeforeTheSync,  // the records of every file set, the first punch held before its sync
        FirstPunchHeld, // the first punch held after its sync: records, no data punched
        SecondPunchHeld, // the first file punched, the second's punch held
        InTheRecords,    // the one request of all the files' records held after its first file
        InTheTakes,      // the one request of all the files' events and rights held after the first
        InThePunches,    // the one request of all the files' punches held after the first
        InTheRecordsTransaction, // that request held inside its one transaction, after the third
    };
    enum class Victim { Client, Broker };
    // How the files' stub steps come to share one sync: the files of one
    // transaction (HSMGROUPEDMIGRATE), or each file in a transaction of its
    // own, whose stub steps wait in the run's stub queue and are made
    // together at its end.
    enum class Together { OneTransaction, Queued };
    // Four files migrated together; the run's stub steps cut at
    // stage by a kill -9 of victim (vudmigrate's group, or the broker, the
    // run then left to end by itself).  Then every file has its size and
    // reads its bytes (resident, premigrated or a stub whose server copy
    // holds them), and a second run migrates them all.
    void killStubStepsAt(StubStage stage, Victim victim,
                         Together together = Together::OneTransaction) {
        const size_t kSize = 96 << 10;
        const int kFiles = 4;
        std::vector<std::string> data, paths;
        for (int i = 0; i < kFiles; ++i) {
            data.push_back(file("s" + std::to_string(i), kSize, 40 + i));
            paths.push_back(node.mnt + "/data/s" + std::to_string(i));
        }
        // The files in one transaction, whose stub steps share one sync.
        if (together == Together::OneTransaction)
            std::ofstream(node.cfg + "/vud.opt", std::ios::app) << "HSMGROUPEDMIGRATE YES\n";
        ASSERT_GT(node.startDaemon(), 0) << "the daemon did not get ready";
        const std::string hold = base + "/hold";
        if (stage == StubStage::InTheRecords)
            ASSERT_NO_FATAL_FAILURE(vudtest::holdInBroker(hold, 2));
        else if (stage == StubStage::InTheTakes)
            ASSERT_NO_FATAL_FAILURE(vudtest::holdInBroker(hold, 3));
        else if (stage == StubStage::InThePunches)
            ASSERT_NO_FATAL_FAILURE(vudtest::holdInBroker(hold, 4));
        else if (stage == StubStage::InTheRecordsTransaction)
            ASSERT_NO_FATAL_FAILURE(vudtest::holdInBroker(hold, 7, 3));
        else
            ASSERT_NO_FATAL_FAILURE(holdNextPunch(hold, stage == StubStage::BeforeTheSync));
        // A pattern: the files of one operand share transactions.
        const std::vector<std::string> operand = {node.mnt + "/data/s*"};
        pid_t pid = startGroup(operand);
        ASSERT_GT(pid, 0);
        ASSERT_TRUE(vudtest::brokerHeld(hold, 30000)) << "no punch was held";
        // The transaction's files had their records set together, before
        // any punch.
        EXPECT_TRUE(waitTrace("the stub records of 4 files set", 1000));
        if (stage == StubStage::InTheRecords) {
            // One file's records set, the others' still to come: the files
            // are in migration, nothing punched (the states asked only where
            // the broker is not to be killed, as below).
            int migrated = 0, inProgress = 0;
            for (int i = 0; i < kFiles; ++i) {
                SCOPED_TRACE(paths[i]);
                EXPECT_GT(blocks(paths[i]), 0u) << "nothing punched";
                if (victim == Victim::Broker)
                    continue;
                int st = node.state(paths[i]);
                migrated += st == DMI_MIG_MIGRATED;
                inProgress += st == DMI_MIG_IN_PROGRESS;
            }
            if (victim == Victim::Client) {
                EXPECT_EQ(1, migrated);
                EXPECT_EQ(kFiles - 1, inProgress);
            }
        } else if (stage == StubStage::InTheTakes) {
            // The first file's event and right taken, the others' still to
            // come: every file in migration, no record set, nothing punched.
            for (int i = 0; i < kFiles; ++i) {
                SCOPED_TRACE(paths[i]);
                EXPECT_GT(blocks(paths[i]), 0u) << "nothing punched";
                if (victim == Victim::Client) {
                    EXPECT_EQ(DMI_MIG_IN_PROGRESS, node.state(paths[i])) << "no record set";
                }
            }
        } else if (stage == StubStage::InThePunches) {
            // Every record set (durable: the first punch synced them), the
            // first file punched, the others' punches still to come.
            for (int i = 1; i < kFiles; ++i) {
                SCOPED_TRACE(paths[i]);
                EXPECT_GT(blocks(paths[i]), 0u) << "not punched yet";
                if (victim == Victim::Client) {
                    EXPECT_EQ(DMI_MIG_MIGRATED, node.state(paths[i])) << "its record is set";
                }
            }
        } else if (stage == StubStage::InTheRecordsTransaction) {
            // Nothing asked of the broker: it holds its lock over the open
            // transaction until the hold lets it go.
        } else if (victim == Victim::Client && stage != StubStage::SecondPunchHeld) {
            for (int i = 0; i < kFiles; ++i) {
                SCOPED_TRACE(paths[i]);
                EXPECT_EQ(DMI_MIG_MIGRATED, node.state(paths[i])) << "its record is set";
                EXPECT_GT(blocks(paths[i]), 0u) << "nothing punched yet";
            }
        }
        if (stage == StubStage::SecondPunchHeld) {
            ASSERT_NO_FATAL_FAILURE(holdNextPunch(hold + "2"));
            ASSERT_TRUE(vudtest::releaseBroker(hold, node.brokerPid));
            ASSERT_TRUE(vudtest::brokerHeld(hold + "2", 30000)) << "no second punch was held";
        }
        // The file whose punch is held keeps its data (asked of the file
        // system alone: a DMAPI call of this process could keep the file
        // open, and a broker started again refuses stubs on a file system
        // with files opened before its mark).
        const int heldFile =
            stage == StubStage::SecondPunchHeld || stage == StubStage::InThePunches ? 1 : 0;
        EXPECT_GT(blocks(paths[heldFile]), 0u) << "data punched before the hold let it go";
        if (victim == Victim::Client) {
            ASSERT_EQ(0, kill(-pid, SIGKILL));
            EXPECT_EQ(100 + SIGKILL, vudtest::MigrateNode::waitCommand(pid, 10000));
            // The broker serves the request it holds: its punch goes on.
            vudtest::releaseBroker(stage == StubStage::SecondPunchHeld ? hold + "2" : hold, node.brokerPid);
        } else {
            // Stopped first where the run waits in a request of several files.
            ASSERT_NO_FATAL_FAILURE(killBrokerThenTheRun(
                pid, stage == StubStage::InTheRecords || stage == StubStage::InTheTakes ||
                         stage == StubStage::InThePunches ||
                         stage == StubStage::InTheRecordsTransaction));
        }
        for (int i = 0; i < 500 && kill(-pid, 0) == 0; ++i)
            usleep(10000);

        ASSERT_NO_FATAL_FAILURE(expectWholeAfterTheKill(paths, data, kSize, "/s", false));

        ASSERT_NO_FATAL_FAILURE(expectTheSecondRunMigratesAll(operand, paths, data, "/s"));
    }

    // Where in the prepares of a transaction's files (prepared together,
    // before the first send) the kill comes.
    enum class PrepareStage {
        InTheTakes,   // the one request of the files' events and rights held after the first
        InTheRecords, // the one request of their records and answers held after the first
        InTheSends,   // every file prepared, the first file's insert stalled at the server
    };
    // Four files of one transaction (grouped), or of a pattern sent one
    // server transaction a file, prepared ahead of their sends; the run cut
    // at stage by a kill -9 of victim.  Then every file has its size and
    // reads its bytes, and a second run migrates them all.
    // A signal other than SIGKILL (an interrupt) ends vudmigrate through
    // its clean-up: the waiting files are left to the recovery of the dead
    // run, which makes them resident and unmarked again.
    void killPreparesAt(PrepareStage stage, Victim victim, bool grouped = true,
                        int sig = SIGKILL, bool fileList = false) {
        const size_t kSize = 48 << 10;
        const int kFiles = 4;
        std::vector<std::string> data, paths;
        for (int i = 0; i < kFiles; ++i) {
            data.push_back(file("p" + std::to_string(i), kSize, 90 + i));
            paths.push_back(node.mnt + "/data/p" + std::to_string(i));
        }
        if (grouped)
            std::ofstream(node.cfg + "/vud.opt", std::ios::app) << "HSMGROUPEDMIGRATE YES\n";
        ASSERT_GT(node.startDaemon(), 0) << "the daemon did not get ready";
        const std::string hold = base + "/hold";
        if (stage == PrepareStage::InTheTakes)
            ASSERT_NO_FATAL_FAILURE(vudtest::holdInBroker(hold, 5));
        else if (stage == PrepareStage::InTheRecords)
            ASSERT_NO_FATAL_FAILURE(vudtest::holdInBroker(hold, 6));
        else
            node.peer.setMisbehaviour(vc::MigrIns, vudpeer::Misbehaviour::Stall);
        std::vector<std::string> operand = {node.mnt + "/data/p*"};
        if (fileList) {
            // A file list: an operand a file.
            const std::string list = base + "/files";
            std::ofstream l(list);
            for (const std::string &p : paths)
                l << p << "\n";
            operand = {"-filelist=" + list};
        }
        pid_t pid = startGroup(operand);
        ASSERT_GT(pid, 0);
        if (stage == PrepareStage::InTheSends) {
            ASSERT_TRUE(node.peer.waitForStall(std::chrono::milliseconds(20000)))
                << "the insert reached the server";
        } else {
            ASSERT_TRUE(vudtest::brokerHeld(hold, 30000)) << "no request of several files was held";
        }
        EXPECT_TRUE(waitTrace("4 files prepared together", 1000));
        // The states asked only where the broker is not to be killed (a
        // DMAPI call of this process could keep a file open, and a broker
        // started again refuses stubs where files were open before it).
        if (victim == Victim::Client) {
            for (int i = 0; i < kFiles; ++i) {
                SCOPED_TRACE(paths[i]);
                int want = DMI_MIG_RESIDENT; // the takes: no record set
                if (stage == PrepareStage::InTheSends ||
                    (stage == PrepareStage::InTheRecords && i == 0))
                    want = DMI_MIG_IN_PROGRESS;
                if (stage != PrepareStage::InTheTakes || i > 0) { // the first one's right is held
                    EXPECT_EQ(want, node.state(paths[i]));
                }
            }
        }
        if (stage == PrepareStage::InTheSends) {
            // The descriptors the take brought for the sends: each file's
            // own, once (the first one's now the send's), none twice.  The
            // client does not wait for the server between the objects of a
            // transaction: the stalled server holds the first insert, but
            // the later files' data is written on until the socket is
            // full, and under load the last file is seen in the middle of
            // its send, its descriptor between the take's and the send's
            // (none counted for it once in a few runs).  So of the three
            // waiting files at least two are seen with theirs.
            std::map<std::string, int> kept = readersOf(pid, node.mnt + "/data/p");
            int waitingKept = 0;
            for (int i = 0; i < kFiles; ++i) {
                SCOPED_TRACE(paths[i]);
                EXPECT_LE(kept[paths[i]], 1) << "one descriptor a file";
                if (i > 0)
                    waitingKept += kept[paths[i]];
            }
            // One server transaction a file: the waiting files are not
            // sent while the first one's insert is held.
            EXPECT_GE(waitingKept, grouped ? kFiles - 2 : kFiles - 1)
                << "the waiting files keep their descriptors";
            if (!grouped) {
                EXPECT_EQ(0, node.commits()) << "nothing committed before the first file";
            }
        }
        if (victim == Victim::Client) {
            ASSERT_EQ(0, kill(-pid, sig));
            if (sig == SIGKILL) {
                EXPECT_EQ(100 + SIGKILL, vudtest::MigrateNode::waitCommand(pid, 10000));
            } else {
                // The signal finds the run waiting for the server; the
                // clean-up releases that session while the run stands
                // still: never a run that goes on into the freed session
                // (SIGSEGV, 100 + 11) or to an end of its own.
                const int rc = vudtest::MigrateNode::waitCommand(pid, 10000);
                EXPECT_EQ(255, rc) << "ended by its clean-up";
            }
            // The broker serves the request it holds for the dead run.
            if (stage != PrepareStage::InTheSends)
                vudtest::releaseBroker(hold, node.brokerPid);
            if (stage == PrepareStage::InTheTakes) {
                // The first file's descriptor, in the reply nobody reads,
                // is closed with it (and the broker's own copy for the
                // punch at its tick): the broker keeps none of the files.
                std::map<std::string, int> left;
                for (int i = 0; i < 500; ++i) {
                    left = readersOf(node.brokerPid, node.mnt + "/data/p");
                    if (left.empty())
                        break;
                    usleep(10000);
                }
                EXPECT_TRUE(left.empty()) << left.size() << " files still open in the broker";
            }
        } else {
            ASSERT_NO_FATAL_FAILURE(killBrokerThenTheRun(pid, true));
        }
        node.peer.setMisbehaviour(vc::MigrIns, vudpeer::Misbehaviour::None);
        node.peer.release();
        for (int i = 0; i < 500 && kill(-pid, 0) == 0; ++i)
            usleep(10000);

        ASSERT_NO_FATAL_FAILURE(expectWholeAfterTheKill(paths, data, kSize, "/p", false));
        if (sig != SIGKILL) {
            // The recall daemon's look for orphans undoes the dead run's
            // marks (the first file's insert never committed).
            for (int i = 0; i < kFiles; ++i) {
                SCOPED_TRACE(paths[i]);
                int st = -1;
                for (int k = 0; k < 100 && (st = node.state(paths[i])) != DMI_MIG_RESIDENT; ++k)
                    usleep(100000);
                EXPECT_EQ(DMI_MIG_RESIDENT, st) << "unmarked again";
            }
        }

        ASSERT_NO_FATAL_FAILURE(expectTheSecondRunMigratesAll(operand, paths, data, "/p"));
    }

    // Three files prepared together (one transaction, or one each): the
    // last written while the first one's insert is held.
    void writeAfterThePrepare(bool grouped) {
        const size_t kSize = 48 << 10;
        const int kFiles = 3;
        std::vector<std::string> data, paths;
        for (int i = 0; i < kFiles; ++i) {
            data.push_back(file("w" + std::to_string(i), kSize, 30 + i));
            paths.push_back(node.mnt + "/data/w" + std::to_string(i));
        }
        if (grouped)
            std::ofstream(node.cfg + "/vud.opt", std::ios::app) << "HSMGROUPEDMIGRATE YES\n";
        ASSERT_GT(node.startDaemon(), 0) << "the daemon did not get ready";
        node.peer.setMisbehaviour(vc::MigrIns, vudpeer::Misbehaviour::Stall);
        const std::vector<std::string> operand = {node.mnt + "/data/w*"};
        pid_t pid = startGroup(operand);
        ASSERT_GT(pid, 0);
        ASSERT_TRUE(node.peer.waitForStall(std::chrono::milliseconds(20000)))
            << "the first insert reached the server";
        ASSERT_TRUE(waitTrace("3 files prepared together", 1000));
        EXPECT_EQ(DMI_MIG_IN_PROGRESS, node.state(paths[2])) << "prepared before its send";
        // The last file written while the first one's data is on its way.
        std::string written = data[2];
        for (size_t i = 0; i < written.size(); i += 4096)
            written[i] = static_cast<char>(written[i] ^ 0x5a);
        {
            std::ofstream out(paths[2], std::ios::binary | std::ios::in | std::ios::out);
            out.write(written.data(), static_cast<std::streamsize>(written.size()));
            ASSERT_TRUE(out.good());
        }
        node.peer.setMisbehaviour(vc::MigrIns, vudpeer::Misbehaviour::None);
        node.peer.release();
        int rc = vudtest::MigrateNode::waitCommand(pid, 60000);
        std::string out = vudtest::recalldReadFile(node.cfg + "/killed.out");
        EXPECT_NE(0, rc) << "a changed file is no success: " << out;
        for (int i = 0; i < kFiles; ++i) {
            SCOPED_TRACE(paths[i]);
            EXPECT_EQ(i == 2 ? DMI_MIG_RESIDENT : DMI_MIG_MIGRATED, node.state(paths[i])) << out;
            EXPECT_TRUE(catAs(paths[i], 0) == (i == 2 ? written : data[i]));
        }
        EXPECT_GT(blocks(paths[2]), 0u) << "the written file was punched";
    }
};

// Pattern migration, one server transaction a file: vudmigrate or the
// broker killed while the stub steps of the first three files wait in the
// queue (their transactions committed, the files in migration and
// resident, no right held) and the fourth file's commit is held.  Every
// file keeps its bytes and a second run migrates all.
class MigrateE2EKillQueued : public MigrateE2EKill {
protected:
    void killWhileTheStubStepsWait(Victim victim) {
        const size_t kSize = 16 << 10;
        const int kFiles = 4;
        std::vector<std::string> data, paths;
        for (int i = 0; i < kFiles; ++i) {
            data.push_back(file("q" + std::to_string(i), kSize, 80 + i));
            paths.push_back(node.mnt + "/data/q" + std::to_string(i));
        }
        ASSERT_GT(node.startDaemon(), 0) << "the daemon did not get ready";
        node.holdCommitsAfter(kFiles - 1);
        const std::vector<std::string> operand = {node.mnt + "/data/q*"};
        pid_t pid = startGroup(operand);
        ASSERT_GT(pid, 0);
        ASSERT_TRUE(node.waitCommits(kFiles - 1, 30000)) << "the last file's commit was held";
        EXPECT_TRUE(waitTrace("(3 queued)", 1000)) << "three stub steps wait";
        // On a machine so loaded that the three files took longer than the
        // queue's bound, their steps were made before the fourth file's
        // send: the kill then finds stubs, which must be whole too.
        const bool made = vudtest::recalldReadFile(node.cfg + "/vudmigrate.trace")
                              .find("drainStubQueue") != std::string::npos;
        if (made)
            std::printf("the queue's bound passed before the kill: its steps were made\n");
        for (int i = 0; i < kFiles; ++i) {
            SCOPED_TRACE(paths[i]);
            if (made)
                continue;
            EXPECT_GT(blocks(paths[i]), 0u) << "nothing punched";
            if (victim == Victim::Client) {
                EXPECT_EQ(DMI_MIG_IN_PROGRESS, node.state(paths[i])) << "in migration";
            }
        }
        if (victim == Victim::Client) {
            ASSERT_EQ(0, kill(-pid, SIGKILL));
            EXPECT_EQ(100 + SIGKILL, vudtest::MigrateNode::waitCommand(pid, 10000));
        } else {
            ASSERT_NO_FATAL_FAILURE(killBrokerThenTheRun(pid, true));
        }
        node.releaseCommits();
        for (int i = 0; i < 500 && kill(-pid, 0) == 0; ++i)
            usleep(10000);

        ASSERT_NO_FATAL_FAILURE(expectWholeAfterTheKill(paths, data, kSize, "/q", false));
        // The second run starts at once: where the recall daemon's look for
        // orphans (once a second) recovers a file at the same moment, the
        // run waits for it and migrates the file all the same.
        ASSERT_NO_FATAL_FAILURE(expectTheSecondRunMigratesAll(operand, paths, data, "/q"));
    }
};

TEST_F(MigrateE2EKillQueued, KilledWhileTheStubStepsWait) {
    E2E_OUTER_AS("MigrateE2EKillQueued", "KilledWhileTheStubStepsWait");
    killWhileTheStubStepsWait(Victim::Client);
}

TEST_F(MigrateE2EKillQueued, BrokerKilledWhileTheStubStepsWait) {
    E2E_OUTER_AS("MigrateE2EKillQueued", "BrokerKilledWhileTheStubStepsWait");
    killWhileTheStubStepsWait(Victim::Broker);
}

// The queued stub steps of one-file transactions made at the run's end,
// cut by a kill -9 of vudmigrate or of the broker: in the one request of
// their records (one file's set, the others' not), and in the middle of
// their punches (the first file punched, the second's punch held).
TEST_F(MigrateE2EKillQueued, KilledInTheMiddleOfTheQueuedFilesRecords) {
    E2E_OUTER_AS("MigrateE2EKillQueued", "KilledInTheMiddleOfTheQueuedFilesRecords");
    killStubStepsAt(StubStage::InTheRecords, Victim::Client, Together::Queued);
}

TEST_F(MigrateE2EKillQueued, BrokerKilledInTheMiddleOfTheQueuedFilesRecords) {
    E2E_OUTER_AS("MigrateE2EKillQueued", "BrokerKilledInTheMiddleOfTheQueuedFilesRecords");
    killStubStepsAt(StubStage::InTheRecords, Victim::Broker, Together::Queued);
}

// The queued files' events and rights in one request, held after its
// first file (that file's right held, the others not asked yet), and their
// punches in one request, held after its first file (that file a stub,
// every record durable, the others resident): vudmigrate or the broker
// killed there.
TEST_F(MigrateE2EKillQueued, KilledInTheMiddleOfTheQueuedFilesTakes) {
    E2E_OUTER_AS("MigrateE2EKillQueued", "KilledInTheMiddleOfTheQueuedFilesTakes");
    killStubStepsAt(StubStage::InTheTakes, Victim::Client, Together::Queued);
}

TEST_F(MigrateE2EKillQueued, BrokerKilledInTheMiddleOfTheQueuedFilesTakes) {
    E2E_OUTER_AS("MigrateE2EKillQueued", "BrokerKilledInTheMiddleOfTheQueuedFilesTakes");
    killStubStepsAt(StubStage::InTheTakes, Victim::Broker, Together::Queued);
}

TEST_F(MigrateE2EKillQueued, KilledInTheMiddleOfTheQueuedFilesPunchRequest) {
    E2E_OUTER_AS("MigrateE2EKillQueued", "KilledInTheMiddleOfTheQueuedFilesPunchRequest");
    killStubStepsAt(StubStage::InThePunches, Victim::Client, Together::Queued);
}

TEST_F(MigrateE2EKillQueued, BrokerKilledInTheMiddleOfTheQueuedFilesPunchRequest) {
    E2E_OUTER_AS("MigrateE2EKillQueued", "BrokerKilledInTheMiddleOfTheQueuedFilesPunchRequest");
    killStubStepsAt(StubStage::InThePunches, Victim::Broker, Together::Queued);
}

TEST_F(MigrateE2EKillQueued, KilledInTheMiddleOfTheQueuedFilesPunches) {
    E2E_OUTER_AS("MigrateE2EKillQueued", "KilledInTheMiddleOfTheQueuedFilesPunches");
    killStubStepsAt(StubStage::SecondPunchHeld, Victim::Client, Together::Queued);
}

TEST_F(MigrateE2EKillQueued, BrokerKilledInTheMiddleOfTheQueuedFilesPunches) {
    E2E_OUTER_AS("MigrateE2EKillQueued", "BrokerKilledInTheMiddleOfTheQueuedFilesPunches");
    killStubStepsAt(StubStage::SecondPunchHeld, Victim::Broker, Together::Queued);
}

// A file written while its stub step waits in the queue (the next file's
// commit held): at its step the change check finds it changed, and it is
// left resident with its new bytes while the others become stubs; a second
// run migrates its new bytes.
TEST_F(MigrateE2EKillQueued, AFileWrittenWhileItsStubStepWaitsKeepsItsNewBytes) {
    E2E_OUTER_AS("MigrateE2EKillQueued", "AFileWrittenWhileItsStubStepWaitsKeepsItsNewBytes");
    const size_t kSize = 64 << 10;
    std::vector<std::string> data, paths;
    for (int i = 0; i < 3; ++i) {
        data.push_back(file("w" + std::to_string(i), kSize, 90 + i));
        paths.push_back(node.mnt + "/data/w" + std::to_string(i));
    }
    ASSERT_GT(node.startDaemon(), 0) << "the daemon did not get ready";
    // The change check reads times in seconds: the write comes in a later
    // second than the files were written.
    sleep(1);
    node.holdCommitsAfter(1);
    const std::vector<std::string> operand = {node.mnt + "/data/w*"};
    pid_t pid = startGroup(operand);
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(node.waitCommits(1, 30000)) << "the second file's commit was held";
    ASSERT_TRUE(waitTrace("(1 queued)", 1000)) << "the first file's stub step waits";
    EXPECT_EQ(DMI_MIG_IN_PROGRESS, node.state(paths[0]));
    // Written through the file system, in place.
    const std::string news = migratee2e::randomBytes(4096, 99);
    {
        int fd = open(paths[0].c_str(), O_WRONLY);
        ASSERT_GE(fd, 0) << strerror(errno);
        EXPECT_EQ(ssize_t(news.size()), pwrite(fd, news.data(), news.size(), 0));
        EXPECT_EQ(0, fsync(fd));
        close(fd);
    }
    const std::string written = news + data[0].substr(news.size());
    node.releaseCommits();
    int rc = vudtest::MigrateNode::waitCommand(pid, 30000);
    std::string out = vudtest::recalldReadFile(node.cfg + "/killed.out");
    EXPECT_NE(0, rc) << "a refused file is no success: " << out;
    EXPECT_EQ(DMI_MIG_RESIDENT, node.state(paths[0])) << out;
    EXPECT_GT(blocks(paths[0]), 0u) << "the written file was punched";
    EXPECT_TRUE(catAs(paths[0], 0) == written) << "the written file keeps its new bytes";
    for (int i = 1; i < 3; ++i) {
        SCOPED_TRACE(paths[i]);
        EXPECT_EQ(DMI_MIG_MIGRATED, node.state(paths[i])) << out;
        EXPECT_TRUE(catAs(paths[i], 0) == data[i]);
    }
    std::string again;
    EXPECT_EQ(0, node.runCommand("vudmigrate", {paths[0]}, &again)) << again;
    EXPECT_EQ(DMI_MIG_MIGRATED, node.state(paths[0]));
    std::vector<std::string> stored = objectsNamed("/w0");
    EXPECT_NE(stored.end(), std::find(stored.begin(), stored.end(), written))
        << "its server copy holds the new bytes";
    EXPECT_TRUE(catAs(paths[0], 0) == written);
}

// vudmigrate killed while the first request of a file's prepare or of its
// finish (the event, its right and the reads under it, one request) waits
// in the broker for the right, which this process holds meanwhile.  The
// file keeps its bytes (untouched by a cut prepare, resident under its
// record in progress by a cut finish: nothing punched), and a second run
// migrates it.
enum class FirstRequestOf { Prepare, Finish };

class MigrateE2EKillCompound : public MigrateE2EKill {
protected:
    void killInTheFirstRequestOf(FirstRequestOf step) {
        const size_t kSize = 96 << 10;
        std::string data = file("c0", kSize, 60);
        std::string path = node.mnt + "/data/c0";
        ASSERT_GT(node.startDaemon(), 0) << "the daemon did not get ready";
        xdsm_handle_t h;
        ASSERT_EQ(1, handleSetWithPath(&h, path.c_str()));
        dm_token_t tok = DM_NO_TOKEN;
        auto holdRight = [&] {
            ASSERT_EQ(1, node.facade->createUserEvent(node.sid, 0, nullptr, &tok));
            ASSERT_EQ(1, node.facade->requestRight(node.sid, h, tok, DM_RR_WAIT, DM_RIGHT_EXCL));
        };
        if (step == FirstRequestOf::Prepare) {
            ASSERT_NO_FATAL_FAILURE(holdRight());
        } else {
            node.holdCommits();
        }
        pid_t pid = startGroup({path});
        ASSERT_GT(pid, 0);
        if (step == FirstRequestOf::Finish) {
            ASSERT_TRUE(node.waitCommits(0, 20000)) << "the transaction was committed";
            ASSERT_NO_FATAL_FAILURE(holdRight());
            node.releaseCommits();
            ASSERT_TRUE(waitTrace("moMakeStubFile: resStat", 10000)) << "the finish began";
        } else {
            ASSERT_TRUE(waitTrace("moPrepareFile(", 10000)) << "the prepare began";
        }
        // Within the broker's wait for a right (a second).
        usleep(200 * 1000);
        ASSERT_EQ(0, kill(-pid, SIGKILL));
        EXPECT_EQ(100 + SIGKILL, vudtest::MigrateNode::waitCommand(pid, 10000))
            << "the run ended before the kill";
        for (int i = 0; i < 500 && kill(-pid, 0) == 0; ++i)
            usleep(10000);
        EXPECT_EQ(1, node.facade->respondEvent(node.sid, tok, DM_RESP_CONTINUE, 0));
        handleFree(&h);

        int st = node.state(path);
        std::printf("state after the kill: %d\n", st);
        EXPECT_EQ(step == FirstRequestOf::Prepare ? DMI_MIG_RESIDENT : DMI_MIG_IN_PROGRESS, st);
        EXPECT_EQ(kSize, size(path));
        EXPECT_GT(blocks(path), 0u) << "nothing punched";
        EXPECT_TRUE(catAs(path, 0) == data) << "the file reads its bytes after the kill";

        std::string out;
        int rc = node.runCommand("vudmigrate", {path}, &out);
        EXPECT_EQ(DMI_MIG_MIGRATED, node.state(path)) << "migrated by the second run: " << out;
        std::vector<std::string> stored = objectsNamed("/c0");
        ASSERT_FALSE(stored.empty());
        EXPECT_TRUE(stored.back() == data);
        EXPECT_TRUE(catAs(path, 0) == data);
        EXPECT_EQ(0, rc) << out;
    }
};

TEST_F(MigrateE2EKillCompound, KilledInThePreparesFirstRequest) {
    E2E_OUTER_AS("MigrateE2EKillCompound", "KilledInThePreparesFirstRequest");
    killInTheFirstRequestOf(FirstRequestOf::Prepare);
}

TEST_F(MigrateE2EKillCompound, KilledInTheFinishsFirstRequest) {
    E2E_OUTER_AS("MigrateE2EKillCompound", "KilledInTheFinishsFirstRequest");
    killInTheFirstRequestOf(FirstRequestOf::Finish);
}

TEST_F(MigrateE2EKill, KilledDuringTheSend) {
    E2E_OUTER_AS("MigrateE2EKill", "KilledDuringTheSend");
    killMigrationAt(KillPoint::DuringSend);
}

TEST_F(MigrateE2EKill, KilledAfterTheServersCommitBeforeTheStub) {
    E2E_OUTER_AS("MigrateE2EKill", "KilledAfterTheServersCommitBeforeTheStub");
    killMigrationAt(KillPoint::AfterCommit);
}

TEST_F(MigrateE2EKill, KilledDuringTheStubStep) {
    E2E_OUTER_AS("MigrateE2EKill", "KilledDuringTheStubStep");
    killMigrationAt(KillPoint::DuringStub);
}

// The records of a transaction's files set, the first punch held before
// the sync that makes them durable: vudmigrate or the broker killed there.
TEST_F(MigrateE2EKill, BrokerKilledAfterTheRecordsBeforeTheSync) {
    E2E_OUTER_AS("MigrateE2EKill", "BrokerKilledAfterTheRecordsBeforeTheSync");
    killStubStepsAt(StubStage::BeforeTheSync, Victim::Broker);
}

TEST_F(MigrateE2EKill, KilledAfterTheRecordsBeforeTheSync) {
    E2E_OUTER_AS("MigrateE2EKill", "KilledAfterTheRecordsBeforeTheSync");
    killStubStepsAt(StubStage::BeforeTheSync, Victim::Client);
}

// The one request that sets the records of all of a transaction's files
// cut in the middle (held after its first file): the broker killed there,
// or vudmigrate (the broker then finishing the request).  Every file keeps
// its bytes and a second run migrates them all.
TEST_F(MigrateE2EKill, BrokerKilledInTheMiddleOfTheRecordsOfSeveralFiles) {
    E2E_OUTER_AS("MigrateE2EKill", "BrokerKilledInTheMiddleOfTheRecordsOfSeveralFiles");
    killStubStepsAt(StubStage::InTheRecords, Victim::Broker);
}

TEST_F(MigrateE2EKill, KilledInTheMiddleOfTheRecordsOfSeveralFiles) {
    E2E_OUTER_AS("MigrateE2EKill", "KilledInTheMiddleOfTheRecordsOfSeveralFiles");
    killStubStepsAt(StubStage::InTheRecords, Victim::Client);
}

// The same request held inside the one transaction of its files' records,
// after its third file of four, the broker holding its lock (nobody else is
// served meanwhile): the broker killed there (no file's records stand,
// none was answered), or vudmigrate (the broker commits them all).
TEST_F(MigrateE2EKill, BrokerKilledInsideTheTransactionOfTheRecordsOfSeveralFiles) {
    E2E_OUTER_AS("MigrateE2EKill", "BrokerKilledInsideTheTransactionOfTheRecordsOfSeveralFiles");
    killStubStepsAt(StubStage::InTheRecordsTransaction, Victim::Broker);
}

TEST_F(MigrateE2EKill, KilledInsideTheTransactionOfTheRecordsOfSeveralFiles) {
    E2E_OUTER_AS("MigrateE2EKill", "KilledInsideTheTransactionOfTheRecordsOfSeveralFiles");
    killStubStepsAt(StubStage::InTheRecordsTransaction, Victim::Client);
}

// The one request of a transaction's files' events and rights, and the
// one of their punches, each held after its first file: vudmigrate killed
// in the first, the broker in the second.
TEST_F(MigrateE2EKill, KilledInTheMiddleOfTheTakesOfSeveralFiles) {
    E2E_OUTER_AS("MigrateE2EKill", "KilledInTheMiddleOfTheTakesOfSeveralFiles");
    killStubStepsAt(StubStage::InTheTakes, Victim::Client);
}

TEST_F(MigrateE2EKill, BrokerKilledInTheMiddleOfThePunchRequestOfSeveralFiles) {
    E2E_OUTER_AS("MigrateE2EKill", "BrokerKilledInTheMiddleOfThePunchRequestOfSeveralFiles");
    killStubStepsAt(StubStage::InThePunches, Victim::Broker);
}

// The prepares of a transaction's files, made together before its first
// send: the one request of their events and rights, and the one of their
// records and answers, each held after its first file; and every file
// prepared, the first one's data on its way.  vudmigrate or the broker
// killed there: every file keeps its bytes and a second run migrates all.
TEST_F(MigrateE2EKill, KilledInTheMiddleOfThePrepareTakesOfSeveralFiles) {
    E2E_OUTER_AS("MigrateE2EKill", "KilledInTheMiddleOfThePrepareTakesOfSeveralFiles");
    killPreparesAt(PrepareStage::InTheTakes, Victim::Client);
}

TEST_F(MigrateE2EKill, BrokerKilledInTheMiddleOfThePrepareTakesOfSeveralFiles) {
    E2E_OUTER_AS("MigrateE2EKill", "BrokerKilledInTheMiddleOfThePrepareTakesOfSeveralFiles");
    killPreparesAt(PrepareStage::InTheTakes, Victim::Broker);
}

TEST_F(MigrateE2EKill, KilledInTheMiddleOfThePrepareRecordsOfSeveralFiles) {
    E2E_OUTER_AS("MigrateE2EKill", "KilledInTheMiddleOfThePrepareRecordsOfSeveralFiles");
    killPreparesAt(PrepareStage::InTheRecords, Victim::Client);
}

TEST_F(MigrateE2EKill, BrokerKilledInTheMiddleOfThePrepareRecordsOfSeveralFiles) {
    E2E_OUTER_AS("MigrateE2EKill", "BrokerKilledInTheMiddleOfThePrepareRecordsOfSeveralFiles");
    killPreparesAt(PrepareStage::InTheRecords, Victim::Broker);
}

TEST_F(MigrateE2EKill, KilledWhileTheFilesPreparedTogetherAreSent) {
    E2E_OUTER_AS("MigrateE2EKill", "KilledWhileTheFilesPreparedTogetherAreSent");
    killPreparesAt(PrepareStage::InTheSends, Victim::Client);
}

TEST_F(MigrateE2EKill, BrokerKilledWhileTheFilesPreparedTogetherAreSent) {
    E2E_OUTER_AS("MigrateE2EKill", "BrokerKilledWhileTheFilesPreparedTogetherAreSent");
    killPreparesAt(PrepareStage::InTheSends, Victim::Broker);
}

// An interrupt there: the signal reaches vudmigrate blocked on the server
// socket, whose session the clean-up releases; the run ends through the
// clean-up, not on a session gone from under it.
TEST_F(MigrateE2EKill, InterruptedWhileTheFilesPreparedTogetherAreSent) {
    E2E_OUTER_AS("MigrateE2EKill", "InterruptedWhileTheFilesPreparedTogetherAreSent");
    killPreparesAt(PrepareStage::InTheSends, Victim::Client, true, SIGINT);
}

// Pattern migration, one server transaction a file: its files prepared
// together ahead of their sends, vudmigrate or the broker killed in the
// batch's requests or while the first file's insert is held and the
// others wait for their turn (in migration, resident).
TEST_F(MigrateE2EKill, KilledWhileAPatternsFilesPreparedTogetherWaitForTheirTurn) {
    E2E_OUTER_AS("MigrateE2EKill", "KilledWhileAPatternsFilesPreparedTogetherWaitForTheirTurn");
    killPreparesAt(PrepareStage::InTheSends, Victim::Client, false);
}

TEST_F(MigrateE2EKill, BrokerKilledWhileAPatternsFilesPreparedTogetherWaitForTheirTurn) {
    E2E_OUTER_AS("MigrateE2EKill", "BrokerKilledWhileAPatternsFilesPreparedTogetherWaitForTheirTurn");
    killPreparesAt(PrepareStage::InTheSends, Victim::Broker, false);
}

TEST_F(MigrateE2EKill, InterruptedWhileAPatternsFilesPreparedTogetherWaitForTheirTurn) {
    E2E_OUTER_AS("MigrateE2EKill", "InterruptedWhileAPatternsFilesPreparedTogetherWaitForTheirTurn");
    killPreparesAt(PrepareStage::InTheSends, Victim::Client, false, SIGINT);
}

TEST_F(MigrateE2EKill, KilledInTheMiddleOfThePrepareRecordsOfAPatternsFiles) {
    E2E_OUTER_AS("MigrateE2EKill", "KilledInTheMiddleOfThePrepareRecordsOfAPatternsFiles");
    killPreparesAt(PrepareStage::InTheRecords, Victim::Client, false);
}

TEST_F(MigrateE2EKill, BrokerKilledInTheMiddleOfThePrepareTakesOfAPatternsFiles) {
    E2E_OUTER_AS("MigrateE2EKill", "BrokerKilledInTheMiddleOfThePrepareTakesOfAPatternsFiles");
    killPreparesAt(PrepareStage::InTheTakes, Victim::Broker, false);
}

// A file list, an operand a file: the files of its operands prepared
// together ahead of their sends, vudmigrate or the broker killed in the
// batch's requests or while the first file's insert is held and the others
// wait for their turn.
TEST_F(MigrateE2EKill, KilledWhileAFileListsFilesPreparedTogetherWaitForTheirTurn) {
    E2E_OUTER_AS("MigrateE2EKill", "KilledWhileAFileListsFilesPreparedTogetherWaitForTheirTurn");
    killPreparesAt(PrepareStage::InTheSends, Victim::Client, false, SIGKILL, true);
}

TEST_F(MigrateE2EKill, BrokerKilledWhileAFileListsFilesPreparedTogetherWaitForTheirTurn) {
    E2E_OUTER_AS("MigrateE2EKill",
                 "BrokerKilledWhileAFileListsFilesPreparedTogetherWaitForTheirTurn");
    killPreparesAt(PrepareStage::InTheSends, Victim::Broker, false, SIGKILL, true);
}

TEST_F(MigrateE2EKill, KilledInTheMiddleOfThePrepareRecordsOfAFileListsFiles) {
    E2E_OUTER_AS("MigrateE2EKill", "KilledInTheMiddleOfThePrepareRecordsOfAFileListsFiles");
    killPreparesAt(PrepareStage::InTheRecords, Victim::Client, false, SIGKILL, true);
}

TEST_F(MigrateE2EKill, BrokerKilledInTheMiddleOfThePrepareTakesOfAFileListsFiles) {
    E2E_OUTER_AS("MigrateE2EKill", "BrokerKilledInTheMiddleOfThePrepareTakesOfAFileListsFiles");
    killPreparesAt(PrepareStage::InTheTakes, Victim::Broker, false, SIGKILL, true);
}

// A file of a transaction written after the files were prepared together
// and before its own send: the finish's change check catches it, and it
// stays resident with its new bytes; the others become stubs.
TEST_F(MigrateE2EKill, AFileWrittenAfterItsGroupsPrepareStaysResidentWithItsNewBytes) {
    E2E_OUTER_AS("MigrateE2EKill", "AFileWrittenAfterItsGroupsPrepareStaysResidentWithItsNewBytes");
    writeAfterThePrepare(true);
}

// The same on the pattern road, one server transaction a file.
TEST_F(MigrateE2EKill, APatternsFileWrittenAfterItsBatchsPrepareStaysResidentWithItsNewBytes) {
    E2E_OUTER_AS("MigrateE2EKill",
                 "APatternsFileWrittenAfterItsBatchsPrepareStaysResidentWithItsNewBytes");
    writeAfterThePrepare(false);
}

// Two groups: the first group's records and punches are made on the stub
// queue's own thread while the second group is sent.  A kill -9 of
// vudmigrate while that thread's first punch is held leaves every file
// whole (resident, in migration or a stub with its server copy), and a
// second run migrates them all.
TEST_F(MigrateE2EKill, KilledWhileAGroupsPunchesAreMadeBesideTheNextSends) {
    E2E_OUTER_AS("MigrateE2EKill", "KilledWhileAGroupsPunchesAreMadeBesideTheNextSends");
    GroupedSet set;
    ASSERT_NO_FATAL_FAILURE(groupedSetOf("g", 200, set));
    const std::string hold = base + "/hold";
    ASSERT_NO_FATAL_FAILURE(holdNextPunch(hold));
    pid_t pid = startGroup(set.operand);
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(vudtest::brokerHeld(hold, 30000)) << "no punch was held";
    EXPECT_TRUE(waitTrace("on a thread of their own", 1000))
        << "the first group's punches were not made beside the next sends";
    ASSERT_NO_FATAL_FAILURE(killedHolding(pid, hold, set));
}

// Two groups held in the list: the second group is prepared while the
// server decides the first.  A kill -9 of vudmigrate while that prepare is
// held (the first group voted, its answer not read) leaves every file
// whole (resident, in migration or a stub with its server copy), and a
// second run migrates them all.
TEST_F(MigrateE2EKill, KilledWhileTheNextGroupIsPreparedBesideTheServersDecision) {
    E2E_OUTER_AS("MigrateE2EKill", "KilledWhileTheNextGroupIsPreparedBesideTheServersDecision");
    GroupedSet set;
    ASSERT_NO_FATAL_FAILURE(groupedSetOf("n", 300, set));
    // The server holds its answer to the first group (up to 10 s) until the
    // second group's prepare is seen: that prepare comes before the answer
    // is read.
    static std::atomic<bool> answer;
    answer = false;
    node.txn->setVerdict([](const vudpeer::PeerTxnRecord &rec) {
        for (int i = 0; i < 1000 && !answer && !vudpeer::migrInsIds(rec).empty(); ++i)
            usleep(10000);
        return vudpeer::TxnVote{};
    });
    // The first prepare (the first group's) is let go; the next one, the
    // second group's, is held after its first file.
    const std::string first = base + "/hold-first", second = base + "/hold-second";
    ASSERT_NO_FATAL_FAILURE(vudtest::holdInBroker(first, 5, 1));
    pid_t pid = startGroup(set.operand);
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(vudtest::brokerHeld(first, 30000)) << "the first group was not prepared";
    ASSERT_NO_FATAL_FAILURE(vudtest::holdInBroker(second, 5, 1));
    ASSERT_TRUE(vudtest::releaseBroker(first, node.brokerPid));
    EXPECT_TRUE(vudtest::brokerHeld(second, 5000))
        << "the second group was not prepared while the server decided the first";
    answer = true;
    node.txn->setVerdict(nullptr);
    ASSERT_NO_FATAL_FAILURE(killedHolding(pid, second, set));
}

// A file of the transaction changed after its records were set and
// before its punch (its times set while the first file's punch is held):
// it is refused at its own punch and keeps its bytes, resident; the
// others become stubs, and a second run migrates it.
TEST_F(MigrateE2EKill, AFileChangedBetweenItsRecordsAndItsPunchIsRefused) {
    E2E_OUTER_AS("MigrateE2EKill", "AFileChangedBetweenItsRecordsAndItsPunchIsRefused");
    const size_t kSize = 64 << 10;
    std::vector<std::string> data, paths;
    for (int i = 0; i < 3; ++i) {
        data.push_back(file("c" + std::to_string(i), kSize, 60 + i));
        paths.push_back(node.mnt + "/data/c" + std::to_string(i));
    }
    std::ofstream(node.cfg + "/vud.opt", std::ios::app) << "HSMGROUPEDMIGRATE YES\n";
    ASSERT_GT(node.startDaemon(), 0) << "the daemon did not get ready";
    const std::string hold = base + "/hold";
    ASSERT_NO_FATAL_FAILURE(holdNextPunch(hold));
    const std::vector<std::string> operand = {node.mnt + "/data/c*"};
    pid_t pid = startGroup(operand);
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(vudtest::brokerHeld(hold, 30000)) << "no punch was held";
    ASSERT_TRUE(waitTrace("the stub records of 3 files set", 1000));
    EXPECT_EQ(DMI_MIG_MIGRATED, node.state(paths[2])) << "its record is set";
    // No event: the times alone change, as a touch would.
    struct timespec times[2] = {{0, UTIME_OMIT}, {1000000000, 0}};
    ASSERT_EQ(0, utimensat(AT_FDCWD, paths[2].c_str(), times, 0)) << strerror(errno);
    ASSERT_TRUE(vudtest::releaseBroker(hold, node.brokerPid));
    int rc = vudtest::MigrateNode::waitCommand(pid, 30000);
    std::string out = vudtest::recalldReadFile(node.cfg + "/killed.out");
    EXPECT_NE(0, rc) << "a refused file is no success: " << out;
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(paths[i]);
        EXPECT_EQ(i == 2 ? DMI_MIG_RESIDENT : DMI_MIG_MIGRATED, node.state(paths[i])) << out;
        EXPECT_TRUE(catAs(paths[i], 0) == data[i]);
    }
    EXPECT_GT(blocks(paths[2]), 0u) << "the changed file was punched";
    std::string again;
    EXPECT_EQ(0, node.runCommand("vudmigrate", {paths[2]}, &again)) << again;
    EXPECT_EQ(DMI_MIG_MIGRATED, node.state(paths[2]));
    EXPECT_TRUE(catAs(paths[2], 0) == data[2]);
}

// A file whose migrated record and regions are durable and whose data is
// not punched yet (the broker killed holding its punch; or vudmigrate
// killed there, the broker then finishing the request it holds): it reads
// its bytes, recalled from its server copy where the record says migrated,
// and a second run migrates every file of the transaction.
TEST_F(MigrateE2EKill, BrokerKilledBetweenTheRecordsAndThePunch) {
    E2E_OUTER_AS("MigrateE2EKill", "BrokerKilledBetweenTheRecordsAndThePunch");
    killStubStepsAt(StubStage::FirstPunchHeld, Victim::Broker);
}

TEST_F(MigrateE2EKill, KilledBetweenTheRecordsAndThePunch) {
    E2E_OUTER_AS("MigrateE2EKill", "KilledBetweenTheRecordsAndThePunch");
    killStubStepsAt(StubStage::FirstPunchHeld, Victim::Client);
}

TEST_F(MigrateE2EKill, BrokerKilledInTheMiddleOfThePunches) {
    E2E_OUTER_AS("MigrateE2EKill", "BrokerKilledInTheMiddleOfThePunches");
    killStubStepsAt(StubStage::SecondPunchHeld, Victim::Broker);
}

TEST_F(MigrateE2EKill, KilledInTheMiddleOfThePunches) {
    E2E_OUTER_AS("MigrateE2EKill", "KilledInTheMiddleOfThePunches");
    killStubStepsAt(StubStage::SecondPunchHeld, Victim::Client);
}

// A file's whole stub step (one file a transaction) commits the removal of
// the prepare's marker, its record and its regions in one transaction of
// the broker's store: the broker killed with that file's punch held before
// its sync.  Every file keeps its bytes and a second run migrates all.
// The files are of a MiB: the stub step of each is made at its own commit
// (a send that large has the stub queue made first and bypasses it).
TEST_F(MigrateE2EKill, BrokerKilledInAWholeStubStepBeforeItsSync) {
    E2E_OUTER_AS("MigrateE2EKill", "BrokerKilledInAWholeStubStepBeforeItsSync");
    const size_t kSize = TL_STUB_QUEUE_SEND_BYTES;
    const int kFiles = 3;
    std::vector<std::string> data, paths;
    for (int i = 0; i < kFiles; ++i) {
        data.push_back(file("w" + std::to_string(i), kSize, 70 + i));
        paths.push_back(node.mnt + "/data/w" + std::to_string(i));
    }
    ASSERT_GT(node.startDaemon(), 0) << "the daemon did not get ready";
    const std::string hold = base + "/hold";
    ASSERT_NO_FATAL_FAILURE(holdNextPunch(hold, true));
    pid_t pid = startGroup(paths);
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(vudtest::brokerHeld(hold, 30000)) << "no punch was held";
    EXPECT_GT(blocks(paths[0]), 0u) << "data punched before the hold let it go";
    ASSERT_NO_FATAL_FAILURE(killBrokerThenTheRun(pid, false));

    ASSERT_NO_FATAL_FAILURE(expectWholeAfterTheKill(paths, data, kSize, "/w", false));

    ASSERT_NO_FATAL_FAILURE(expectTheSecondRunMigratesAll(paths, paths, data, "/w"));
}

// vudmigrate makes the log of a file from the spare the file before it
// left: killed in the second file's stub step (its punch held), that log
// is the dead run's orphan.  Every file keeps its bytes, the recall
// daemon clears what the dead run left in the transaction directory, and
// a second run migrates all of them and leaves no log and no spare.  The
// files are of a MiB, so that each file's stub step is made at its own
// commit, before the next file's log is made, and the byte limit is a
// MiB, so that each file is prepared alone at its turn (not with the next
// operands' files, whose logs would be made together ahead of it).
TEST_F(MigrateE2EKill, KilledInTheStubStepOfAFileWhoseLogWasTheFileBeforesSpare) {
    E2E_OUTER_AS("MigrateE2EKill", "KilledInTheStubStepOfAFileWhoseLogWasTheFileBeforesSpare");
    const size_t kSize = TL_STUB_QUEUE_SEND_BYTES;
    const int kFiles = 3;
    std::vector<std::string> data, paths;
    for (int i = 0; i < kFiles; ++i) {
        data.push_back(file("r" + std::to_string(i), kSize, 60 + i));
        paths.push_back(node.mnt + "/data/r" + std::to_string(i));
    }
    node.writeSysOptions({"TXNBYTELIMIT 1M"});
    auto logs = [&] {
        std::string names;
        std::error_code ec;
        for (const auto &d : std::filesystem::directory_iterator(node.mnt + "/.Tarnwell/logdir", ec))
            if (d.path().filename().string().rfind("translog", 0) == 0)
                for (const auto &e : std::filesystem::directory_iterator(d.path(), ec))
                    names += e.path().filename().string() + " ";
        return names;
    };
    ASSERT_GT(node.startDaemon(), 0) << "the daemon did not get ready";
    const std::string hold = base + "/hold";
    ASSERT_NO_FATAL_FAILURE(holdNextPunch(hold));
    pid_t pid = startGroup(paths);
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(vudtest::brokerHeld(hold, 30000)) << "no punch was held";
    ASSERT_NO_FATAL_FAILURE(holdNextPunch(hold + "2"));
    ASSERT_TRUE(vudtest::releaseBroker(hold, node.brokerPid));
    ASSERT_TRUE(vudtest::brokerHeld(hold + "2", 30000)) << "no second punch was held";
    EXPECT_TRUE(waitTrace("the spare log", 1000)) << "the second file's log was made anew";
    std::printf("logs while the second punch is held: %s\n", logs().c_str());
    ASSERT_EQ(0, kill(-pid, SIGKILL));
    EXPECT_EQ(100 + SIGKILL, vudtest::MigrateNode::waitCommand(pid, 10000));
    vudtest::releaseBroker(hold + "2", node.brokerPid);
    for (int i = 0; i < 500 && kill(-pid, 0) == 0; ++i)
        usleep(10000);

    ASSERT_NO_FATAL_FAILURE(expectWholeAfterTheKill(paths, data, kSize, "/r", false));
    // The daemon's look for orphans (each second) recovers the dead run's
    // log and removes its spares.
    std::string left = logs();
    for (int i = 0; i < 100 && !left.empty(); ++i) {
        usleep(100000);
        left = logs();
    }
    EXPECT_EQ("", left) << "the dead run's logs stayed";

    ASSERT_NO_FATAL_FAILURE(expectTheSecondRunMigratesAll(paths, paths, data, "/r"));
    EXPECT_EQ("", logs()) << "a run that ended left logs or spares";
}


// The recall daemon killed while its worker waits for the server: the
// next daemon answers the held read, the file is a whole stub or resident,
// and cat gets the original bytes.
TEST_F(MigrateE2EKill, RecallDaemonKilledDuringARecall) {
    E2E_OUTER_AS("MigrateE2EKill", "RecallDaemonKilledDuringARecall");
    std::string d = file("r", 1 << 20, 30);
    std::string path = node.mnt + "/data/r";
    pid_t master = node.startDaemon();
    ASSERT_GT(master, 0);
    std::string out;
    ASSERT_EQ(0, node.runCommand("vudmigrate", {path}, &out)) << out;
    ASSERT_EQ(DMI_MIG_MIGRATED, node.state(path));
    node.peer.setMisbehaviour(vc::MigrRtrv, vudpeer::Misbehaviour::Stall);
    vudtest::KernelChild cat;
    cat.start({"cat", path}, false);
    ASSERT_TRUE(node.peer.waitForStall(std::chrono::milliseconds(10000)));
    ASSERT_EQ(0, kill(master, SIGKILL));
    EXPECT_EQ(109, node.waitExit(master, 5000));
    for (int i = 0; i < 500 && !vudtest::recalldProcesses().empty(); i++)
        usleep(10000);
    node.peer.setMisbehaviour(vc::MigrRtrv, vudpeer::Misbehaviour::None);
    node.peer.release();
    ASSERT_GT(node.startDaemon(), 0) << "the successor did not get ready";
    ASSERT_TRUE(cat.waitMs(10000)) << "the held read was answered";
    int st = node.state(path);
    EXPECT_TRUE(st == DMI_MIG_MIGRATED || st == DMI_MIG_PREMIGRATED) << st;
    EXPECT_TRUE(catAs(path, 0) == d);
    // And it migrates again.
    ASSERT_EQ(0, node.runCommand("vudmigrate", {path}, &out)) << out;
    EXPECT_EQ(DMI_MIG_MIGRATED, node.state(path));
    EXPECT_TRUE(catAs(path, 0) == d);
}

// The broker killed while the recall daemon's worker waits for the server:
// the recall fails (its session and token went with the broker) and leaves
// the stub, whose server copy stays; the daemon makes its session again on
// the next broker by itself, and a read of the stub gets its bytes.
TEST_F(MigrateE2EKill, BrokerKilledDuringARecallLeavesTheStubAndTheDaemonComesBack) {
    E2E_OUTER_AS("MigrateE2EKill", "BrokerKilledDuringARecallLeavesTheStubAndTheDaemonComesBack");
    std::string d = file("b", 4 << 20, 31);
    std::string path = node.mnt + "/data/b";
    pid_t master = node.startDaemon();
    ASSERT_GT(master, 0);
    std::string out;
    ASSERT_EQ(0, node.runCommand("vudmigrate", {path}, &out)) << out;
    ASSERT_EQ(DMI_MIG_MIGRATED, node.state(path));
    node.peer.setMisbehaviour(vc::MigrRtrv, vudpeer::Misbehaviour::Stall);
    vudtest::KernelChild cat;
    cat.start({"cat", path}, false);
    ASSERT_TRUE(node.peer.waitForStall(std::chrono::milliseconds(10000)));
    ASSERT_EQ(0, kill(node.brokerPid, SIGKILL));
    for (int i = 0; i < 500 && kill(node.brokerPid, 0) == 0; i++)
        usleep(10000);
    // The next broker (no service manager here: this process's library
    // starts it), and this process's own session on it.
    node.brokerPid = dmemu_broker_pid();
    ASSERT_GT(node.brokerPid, 0);
    node.sid = node.facade->createSession(0, "vudtest", 0);
    ASSERT_NE(0u, node.sid);
    node.facade->setSID(node.sid);
    dmiSetSid(node.sid);
    optionsP->dmSessionId = node.sid;
    // The stalled retrieve goes on: the worker's writes into the stub fail.
    node.peer.setMisbehaviour(vc::MigrRtrv, vudpeer::Misbehaviour::None);
    node.peer.release();
    // Without a descriptor store the killed broker's group let cat through
    // (the README says so); only its end is waited for.
    ASSERT_TRUE(cat.waitMs(20000));
    struct stat st {};
    for (int i = 0; i < 50; i++) {
        ASSERT_EQ(0, stat(path.c_str(), &st)) << "the recall that failed removed the stub";
        usleep(100000);
    }
    EXPECT_EQ(static_cast<off_t>(d.size()), st.st_size);
    std::vector<std::string> stored = objectsNamed("/b");
    ASSERT_FALSE(stored.empty());
    EXPECT_TRUE(stored.back() == d);
    // The same daemon, its session made again: the stub reads its bytes
    // within 10 s.
    std::string got;
    auto start = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - start < std::chrono::seconds(10)) {
        got = catAs(path, 0);
        if (got == d)
            break;
        usleep(200000);
    }
    EXPECT_TRUE(got == d) << "the stub does not read its bytes: " << got.substr(0, 40);
    EXPECT_EQ(0, kill(master, 0)) << "the recall daemon is gone";
    EXPECT_EQ(master, node.waitReady(1000)) << "the daemon's new session holds the dispositions";
}

} // namespace
