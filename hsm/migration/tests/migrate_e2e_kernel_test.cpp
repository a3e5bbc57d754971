// The space-management commands end to end with the real daemons: the
// built vudmigrate, vudrecall and vudrecalld as child processes on a
// loop-mounted ext4 under the DMAPI broker (testing/migrate_node.h), the
// storage-server test peer in this process, all in private mount and
// process namespaces.  A migrated file is a stub whose server copy holds its
// bytes, and plain cat (as root and as another user) gets them back
// through the daemon; a premigrated file stays resident; vudrecall makes a
// stub resident.  Skips with a message where the kernel gives no
// pre-content events.
#include "hsm/migration/tests/migrate_e2e_fixture.h"

#include <chrono>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>

#include "fileio/partial_recall_loader.h"
#include "emulation/dmapi/wire.h"
#include "hsm/common/hsm_fs_entry.h"
#include "testing/broker_requests.h"
#include "testing/dmapi_hooks/dmemu.h"

namespace {

using migratee2e::MigrateE2E;

// vudmigrate leaves a stub of the same size with few blocks, the peer holds
// the object byte for byte, and cat from other processes, one of them
// another user's, reads the original bytes through vudrecalld.
TEST_F(MigrateE2E, MigratedFileIsAStubThatCatReadsThroughTheDaemon) {
    E2E_OUTER("MigratedFileIsAStubThatCatReadsThroughTheDaemon");
    const size_t kSize = 1 << 20;
    std::string a = file("a", kSize, 1), b = file("b", 300000, 2);
    std::string pa = node.mnt + "/data/a", pb = node.mnt + "/data/b";
    uint64_t full = blocks(pa);
    ASSERT_GT(node.startDaemon(), 0) << "the daemon did not get ready";
    std::string out;
    ASSERT_EQ(0, node.runCommand("vudmigrate", {pa, pb}, &out)) << out;
    EXPECT_EQ(kSize, size(pa));
    EXPECT_LT(blocks(pa), full / 8) << "a stub keeps few blocks";
    EXPECT_EQ(DMI_MIG_MIGRATED, node.state(pa));
    EXPECT_EQ(DMI_MIG_MIGRATED, node.state(pb));
    std::vector<std::string> stored = objectsNamed("/a");
    ASSERT_EQ(1u, stored.size()) << out;
    EXPECT_TRUE(stored[0] == a) << "the server copy differs from the file";

    EXPECT_TRUE(catAs(pa, 0) == a) << "cat of the stub";
    EXPECT_EQ(DMI_MIG_PREMIGRATED, node.state(pa));
    EXPECT_EQ(kSize, size(pa));

    vudtest::TestUser user("mige");
    if (user.ok()) {
        EXPECT_TRUE(catAs(pb, user.uid(), user.gid()) == b) << "the other user's cat";
        EXPECT_EQ(DMI_MIG_PREMIGRATED, node.state(pb));
    } else {
        std::printf("no test user (%s): the other user's read is not tried\n", user.why().c_str());
        EXPECT_TRUE(catAs(pb, 0) == b);
    }
    EXPECT_EQ(2u, node.received(vc::MigrRtrv).size()) << "each stub recalled once";
}

// vudmigrate -p leaves the file resident and premigrated with its server
// copy; a read needs no recall.  vudrecall makes a stub resident.
TEST_F(MigrateE2E, PremigrateStaysResidentAndVudrecallMakesAStubResident) {
    E2E_OUTER("PremigrateStaysResidentAndVudrecallMakesAStubResident");
    std::string p = file("p", 700000, 3), s = file("s", 900000, 4);
    std::string pp = node.mnt + "/data/p", ps = node.mnt + "/data/s";
    uint64_t full = blocks(pp);
    ASSERT_GT(node.startDaemon(), 0);
    std::string out;
    ASSERT_EQ(0, node.runCommand("vudmigrate", {"-p", pp}, &out)) << out;
    EXPECT_EQ(DMI_MIG_PREMIGRATED, node.state(pp)) << out;
    EXPECT_EQ(full, blocks(pp)) << "a premigrated file stays resident";
    std::vector<std::string> stored = objectsNamed("/p");
    ASSERT_EQ(1u, stored.size()) << out;
    EXPECT_TRUE(stored[0] == p);
    EXPECT_TRUE(catAs(pp, 0) == p);
    EXPECT_TRUE(node.received(vc::MigrRtrv).empty()) << "no recall of a premigrated file";

    ASSERT_EQ(0, node.runCommand("vudmigrate", {ps}, &out)) << out;
    ASSERT_EQ(DMI_MIG_MIGRATED, node.state(ps)) << out;
    ASSERT_EQ(0, node.runCommand("vudrecall", {ps}, &out)) << out;
    EXPECT_EQ(DMI_MIG_PREMIGRATED, node.state(ps)) << out;
    EXPECT_GE(blocks(ps), full) << "resident again";
    EXPECT_TRUE(vudtest::recalldReadFile(ps) == s);
}

// vudrecall -offset= -size= of a stub of vudmigrate: only that range is
// asked of the server.
TEST_F(MigrateE2E, VudrecallOfARangeRecallsOnlyThatRange) {
    E2E_OUTER("VudrecallOfARangeRecallsOnlyThatRange");
    const size_t mib = 1 << 20;
    std::string r = file("r", 3 * mib, 5);
    std::string pr = node.mnt + "/data/r";
    // Files of 1 MB and more are migrated for partial recall; the
    // partial-file-recall library where a root program loads it.
    HsmFsEntry e(node.mnt);
    e.m_spOwnerNode = 1;
    e.m_spPreferredNode = 1;
    e.m_minPartial = 1;
    e.writeConfig();
    std::filesystem::create_directories(std::filesystem::path(PFR_LIBRARY_PATH).parent_path());
    std::filesystem::copy_file(vudtest::buildPath("/emulation/quendor/libQuendor.so"),
                               PFR_LIBRARY_PATH,
                               std::filesystem::copy_options::overwrite_existing);
    chmod(PFR_LIBRARY_PATH, 0755);
    ASSERT_GT(node.startDaemon(), 0);
    std::string out;
    ASSERT_EQ(0, node.runCommand("vudmigrate", {pr}, &out)) << out;
    ASSERT_EQ(DMI_MIG_MIGRATED, node.state(pr)) << out;
    int rc = node.runCommand("vudrecall", {"-offset=1M", "-size=1M", pr}, &out);
    EXPECT_EQ(0, rc) << out;
    std::vector<vudpeer::Bytes> partial = node.received(vc::MigrRtrvPartial);
    EXPECT_FALSE(partial.empty()) << "a partial retrieve: " << out;
    EXPECT_TRUE(node.received(vc::MigrRtrv).empty()) << "no whole retrieve: " << out;
    EXPECT_EQ(DMI_MIG_MIGRATED, node.state(pr)) << "the rest stays on the server";
    // The whole file still reads back, through the daemon where needed.
    EXPECT_TRUE(catAs(pr, 0) == r);
}

// A file list names each file as an operand of its own: the states of the
// next operands' files on the same file system (in any directory) are read
// ahead in one request, and each operand is still judged in its turn.  The
// rows of one list: files of two directories, migrated; a file on another
// file system, refused alone and left as it is; a missing file, reported;
// a premigrated file written while the run's first transaction waits for
// the server (after the read-ahead saw it premigrated, before its own
// prepare), which keeps its new bytes: refused as changed or migrated with
// a server copy of them, and migrated by a second run.
TEST_F(MigrateE2E, AFileListsOperandsAreReadAheadAndEachJudgedInItsTurn) {
    E2E_OUTER("AFileListsOperandsAreReadAheadAndEachJudgedInItsTurn");
    const size_t kSize = 64 << 10;
    ASSERT_EQ(0, mkdir((node.mnt + "/data/sub").c_str(), 0755));
    std::vector<std::string> names = {"a0", "sub/a1", "a2", "sub/a3"};
    std::vector<std::string> data;
    for (size_t i = 0; i < names.size(); ++i)
        data.push_back(file(names[i], kSize, 70 + static_cast<unsigned>(i)));
    std::string w = file("sub/w", kSize, 80);
    const std::string d = node.mnt + "/data/", pw = d + "sub/w";
    const std::string other = base + "/other", missing = d + "missing";
    const std::string otherData = "not on the managed file system";
    {
        std::ofstream(other) << otherData;
    }
    ASSERT_GT(node.startDaemon(), 0) << "the daemon did not get ready";
    std::string out;
    ASSERT_EQ(0, node.runCommand("vudmigrate", {"-p", pw}, &out)) << out;
    ASSERT_EQ(DMI_MIG_PREMIGRATED, node.state(pw)) << out;

    const std::string list = base + "/files";
    {
        std::ofstream l(list);
        l << d << names[0] << "\n" << other << "\n" << missing << "\n" << pw << "\n";
        for (size_t i = 1; i < names.size(); ++i)
            l << d << names[i] << "\n";
    }
    const uint64_t many = vudtest::brokerRequestsOf(dmemu::OP_GETALL_DMATTR_MANY);
    const int committed = node.commits();
    node.holdCommits();
    const std::string outPath = node.cfg + "/list.out";
    pid_t pid = node.startCommand("vudmigrate", {"-filelist=" + list}, outPath);
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(node.waitCommits(committed, 20000)) << "the first file's transaction was committed";
    EXPECT_GT(vudtest::brokerRequestsOf(dmemu::OP_GETALL_DMATTR_MANY), many) << "the operands were read ahead";
    // Written through the file system: the write makes it resident first.
    const std::string more = "written since";
    {
        std::ofstream f(pw, std::ios::app);
        f << more;
    }
    node.releaseCommits();
    int rc = vudtest::MigrateNode::waitCommand(pid, 60000);
    out = vudtest::recalldReadFile(outPath);
    EXPECT_NE(0, rc) << "a missing operand and a refused one are no success: " << out;
    EXPECT_NE(std::string::npos, out.find("could not be found")) << "the missing file: " << out;
    for (size_t i = 0; i < names.size(); ++i) {
        SCOPED_TRACE(names[i]);
        EXPECT_EQ(DMI_MIG_MIGRATED, node.state(d + names[i])) << out;
        std::vector<std::string> stored = objectsNamed("/" + names[i].substr(names[i].rfind('/') + 1));
        ASSERT_FALSE(stored.empty()) << out;
        EXPECT_TRUE(stored.back() == data[i]);
        EXPECT_TRUE(catAs(d + names[i], 0) == data[i]);
    }
    EXPECT_EQ(otherData, vudtest::recalldReadFile(other)) << "the other file system's file";
    const std::string written = w + more;
    int st = node.state(pw);
    std::printf("the written file's state after the run: %d\n", st);
    EXPECT_TRUE(catAs(pw, 0) == written) << "the written file keeps its new bytes";
    if (st == DMI_MIG_MIGRATED) {
        // The store lists its objects by key, not by age: the new copy is
        // one of them, and the cat below reads the stub's own.
        std::vector<std::string> stored = objectsNamed("/w");
        EXPECT_NE(stored.end(), std::find(stored.begin(), stored.end(), written))
            << "a stub's server copy holds its new bytes";
    }
    ASSERT_EQ(0, node.runCommand("vudmigrate", {pw}, &out)) << out;
    EXPECT_EQ(DMI_MIG_MIGRATED, node.state(pw)) << out;
    std::vector<std::string> stored = objectsNamed("/w");
    EXPECT_NE(stored.end(), std::find(stored.begin(), stored.end(), written));
    EXPECT_TRUE(catAs(pw, 0) == written) << "the stub recalls its new bytes";
}

// Operands that name a file whose stub step waits in the run's queue (the
// same file twice, and again by a pattern): the files held for their sends
// go first (the file named again is one of them), its step is made before
// the operand is judged, so it is found migrated, once, with one server
// copy; every file ends a stub that reads its bytes.
TEST_F(MigrateE2E, AnOperandThatNamesAQueuedFileHasItsStubStepMadeFirst) {
    E2E_OUTER("AnOperandThatNamesAQueuedFileHasItsStubStepMadeFirst");
    std::vector<std::string> data, paths;
    for (int i = 0; i < 3; ++i) {
        data.push_back(file("t" + std::to_string(i), 20000, 110 + i));
        paths.push_back(node.mnt + "/data/t" + std::to_string(i));
    }
    ASSERT_GT(node.startDaemon(), 0) << "the daemon did not get ready";
    std::string out;
    node.runCommand("vudmigrate", {paths[0], paths[1], paths[0], node.mnt + "/data/t*"}, &out);
    const std::string trace = vudtest::recalldReadFile(node.cfg + "/vudmigrate.trace");
    EXPECT_NE(std::string::npos, trace.find("waits for its send: the held files go first"))
        << "the first operands' files were held when the file was named again: " << out;
    EXPECT_NE(std::string::npos, trace.find("waits in the stub queue: made now")) << out;
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(paths[i]);
        EXPECT_EQ(DMI_MIG_MIGRATED, node.state(paths[i])) << out;
        EXPECT_EQ(1u, objectsNamed("/t" + std::to_string(i)).size()) << "sent once: " << out;
        EXPECT_TRUE(catAs(paths[i], 0) == data[i]);
    }
}

// A file list's files wait for their sends across its operands; a message
// about a later operand (a missing file, a directory, a symbolic link: the
// list's own refusals; a file of another file system: the operand's) comes
// only once the earlier file was sent,
// as when each operand sent its file at its end: with the earlier file's
// commit held, the message is not out yet.  Each listed file is sent once
// in a transaction of its own and ends a stub that reads its bytes.
TEST_F(MigrateE2E, AMessageAboutALaterOperandOfAFileListComesAfterTheEarlierFilesSend) {
    E2E_OUTER("AMessageAboutALaterOperandOfAFileListComesAfterTheEarlierFilesSend");
    const std::string d = node.mnt + "/data/";
    const std::string other = base + "/other";
    {
        std::ofstream(other) << "not on the managed file system";
    }
    ASSERT_EQ(0, mkdir((d + "dir").c_str(), 0755));
    ASSERT_EQ(0, symlink("x0a", (d + "link").c_str()));
    struct Row {
        const char *what;
        std::string operand;
        const char *message;
    } rows[] = {
        {"a missing file", d + "missing", "QRM4005E"},
        {"a file of another file system", other, "QRM9085E"},
        {"a directory", d + "dir", "QRM5184E"},
        {"a symbolic link", d + "link", "QRM5184E"},
    };
    ASSERT_GT(node.startDaemon(), 0) << "the daemon did not get ready";
    int row = 0;
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        const std::string a = "x" + std::to_string(row) + "a", b = "x" + std::to_string(row) + "b";
        const std::string da = file(a, 8192, 140 + row), db = file(b, 8192, 150 + row);
        const std::string list = base + "/list" + std::to_string(row);
        std::ofstream(list) << d << a << "\n" << r.operand << "\n" << d << b << "\n";
        const int committed = node.commits();
        node.holdCommits();
        const std::string outPath = node.cfg + "/order" + std::to_string(row) + ".out";
        pid_t pid = node.startCommand("vudmigrate", {"-filelist=" + list}, outPath);
        ASSERT_GT(pid, 0);
        const bool held = node.waitCommits(committed, 20000);
        usleep(300000);
        const std::string early = vudtest::recalldReadFile(outPath);
        node.releaseCommits();
        const int rc = vudtest::MigrateNode::waitCommand(pid, 60000);
        const std::string out = vudtest::recalldReadFile(outPath);
        ASSERT_TRUE(held) << "the first file's commit was not reached: " << out;
        EXPECT_EQ(std::string::npos, early.find(r.message))
            << "the message came while the earlier file's commit was held: " << early;
        EXPECT_NE(std::string::npos, out.find(r.message)) << out;
        std::printf("%s: exit %d\n", r.what, rc);
        EXPECT_EQ(committed + 2, node.commits()) << "a transaction a file: " << out;
        for (const auto &f : {std::make_pair(a, da), std::make_pair(b, db)}) {
            SCOPED_TRACE(f.first);
            EXPECT_EQ(DMI_MIG_MIGRATED, node.state(d + f.first)) << out;
            EXPECT_EQ(1u, objectsNamed("/" + f.first).size()) << "sent once: " << out;
            EXPECT_TRUE(catAs(d + f.first, 0) == f.second);
        }
        row++;
    }
}

// The server refuses the transaction of the second file.  With a reason
// the run goes on after (a file list, its files waiting for their sends
// across the operands), the refused operand ends with the error (the exit
// of a run whose operand failed) and the files after it, given up unsent
// with the error's abort and run again after it on the aborted list, are
// not stored, as when each operand sent its file at its end.  With reason
// 3, the answer to an abort the client voted, though the client voted to
// commit (a pattern and a file list), the run stops with the server's
// message; it once passed over its objects forever.  Either way the first
// file is a stub, the refused one and the ones after it keep their bytes,
// resident, none of them stored.
TEST_F(MigrateE2E, ARefusedTransactionEndsItsOperandOrTheRun) {
    E2E_OUTER("ARefusedTransactionEndsItsOperandOrTheRun");
    ASSERT_GT(node.startDaemon(), 0) << "the daemon did not get ready";
    const std::string d = node.mnt + "/data/";
    struct Row {
        const char *prefix;
        bool listed;
        uint16_t reason;
        int rc; // 0: any failure
        const char *message;
    } rows[] = {
        {"z", true, 600, 103, "QRM1574I"},
        {"x", false, 3, 0, "QRM1303E"},
        {"y", true, 3, 0, "QRM1303E"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(std::string(row.prefix) + ", reason " + std::to_string(row.reason));
        std::vector<std::string> names, data;
        for (int i = 0; i < 4; ++i) {
            names.push_back(row.prefix + std::to_string(i));
            data.push_back(file(names.back(), 8192, 160 + i));
        }
        std::vector<std::string> args = {d + row.prefix + "*"};
        if (row.listed) {
            const std::string list = base + "/refused-" + row.prefix;
            std::ofstream l(list);
            for (const std::string &n : names)
                l << d << n << "\n";
            args = {"-filelist=" + list};
        }
        auto seen = std::make_shared<int>(0);
        const uint16_t reason = row.reason;
        node.txn->setVerdict([seen, reason](const vudpeer::PeerTxnRecord &t) {
            vudpeer::TxnVote v;
            if (!vudpeer::migrInsIds(t).empty() && ++*seen == 2) {
                v.vote = 2;
                v.reason = reason;
            }
            return v;
        });
        std::string out;
        const auto start = std::chrono::steady_clock::now();
        const int rc = node.runCommand("vudmigrate", args, &out);
        node.txn->setVerdict(nullptr);
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
        if (row.rc != 0)
            EXPECT_EQ(row.rc, rc) << out;
        else
            EXPECT_NE(0, rc) << out;
        EXPECT_NE(std::string::npos, out.find(row.message)) << out;
        for (int i = 0; i < 4; ++i) {
            SCOPED_TRACE(names[i]);
            EXPECT_EQ(i == 0 ? DMI_MIG_MIGRATED : DMI_MIG_RESIDENT, node.state(d + names[i])) << out;
            EXPECT_EQ(i == 0 ? 1u : 0u, objectsNamed("/" + names[i]).size()) << out;
            EXPECT_TRUE(catAs(d + names[i], 0) == data[i]);
        }
    }
}

// A pattern's files, one server transaction a file, are prepared a batch
// at a time (their events and rights in one request, their records and
// answers in one) and their stub steps are made a queue at a time (the
// events and rights of the queue's files in one request, their records in
// one, their punches in one): a file makes no request of its own (a batch
// or a queue of one file takes the single-file requests).  Every file is
// sent in a server transaction of its own and becomes a stub that reads
// its bytes.
TEST_F(MigrateE2E, AQueueOfFilesMakesItsStubStepsInARequestOfEachKind) {
    E2E_OUTER("AQueueOfFilesMakesItsStubStepsInARequestOfEachKind");
    const int kFiles = 6;
    ASSERT_GT(node.startDaemon(), 0) << "the daemon did not get ready";
    // A pattern, and a file list (an operand a file, whose files wait for
    // their sends across its operands).
    for (const bool listed : {false, true}) {
    SCOPED_TRACE(listed ? "a file list" : "a pattern");
    const std::string prefix = listed ? "l" : "u";
    std::vector<std::string> data, paths;
    for (int i = 0; i < kFiles; ++i) {
        data.push_back(file(prefix + std::to_string(i), 4096, 120 + i));
        paths.push_back(node.mnt + "/data/" + prefix + std::to_string(i));
    }
    std::vector<std::string> operand = {node.mnt + "/data/" + prefix + "*"};
    if (listed) {
        const std::string list = base + "/queue-list";
        std::ofstream l(list);
        for (const std::string &p : paths)
            l << p << "\n";
        operand = {"-filelist=" + list};
    }
    unlink((node.cfg + "/vudmigrate.trace").c_str()); // this run's trace alone
    const uint32_t ops[] = {dmemu::OP_USEREVENT_RIGHT,         dmemu::OP_SET_DMATTR_RESPOND,
                            dmemu::OP_MAKE_STUB,               dmemu::OP_USEREVENT_RIGHT_MANY,
                            dmemu::OP_MAKE_STUB_RECORDS_MANY,  dmemu::OP_MAKE_STUB_PUNCH_MANY,
                            dmemu::OP_SET_DMATTR_RESPOND_MANY};
    std::map<uint32_t, uint64_t> before;
    for (uint32_t op : ops)
        before[op] = vudtest::brokerRequestsOf(op);
    const int commitsBefore = node.commits();
    std::string out;
    ASSERT_EQ(0, node.runCommand("vudmigrate", operand, &out)) << out;
    EXPECT_EQ(kFiles, node.commits() - commitsBefore) << "one server transaction a file: " << out;
    std::map<uint32_t, uint64_t> made;
    for (uint32_t op : ops)
        made[op] = vudtest::brokerRequestsOf(op) - before[op];
    // The queue is made in parts where the machine is so loaded that its
    // oldest file waited out the queue's bound: each part of two files or
    // more takes a request of each kind, a part of one the file's own.
    const std::string trace = vudtest::recalldReadFile(node.cfg + "/vudmigrate.trace");
    const std::string mark = "drainStubQueue: the stub steps of ";
    uint64_t parts = 0, singles = 0, queued = 0;
    for (size_t at = trace.find(mark); at != std::string::npos; at = trace.find(mark, at + 1)) {
        const unsigned long k = std::strtoul(trace.c_str() + at + mark.size(), nullptr, 10);
        queued += k;
        (k >= 2 ? parts : singles)++;
    }
    std::printf("the queue was made in %llu parts of several files and %llu of one\n",
                static_cast<unsigned long long>(parts), static_cast<unsigned long long>(singles));
    // Likewise the prepares, in batches cut short where the machine is so
    // loaded that the oldest held file waited out the batch's bound.
    const std::string prepMark = "moPrepareFiles: ";
    uint64_t batches = 0, prepared = 0;
    for (size_t at = trace.find(prepMark); at != std::string::npos;
         at = trace.find(prepMark, at + 1)) {
        prepared += std::strtoul(trace.c_str() + at + prepMark.size(), nullptr, 10);
        batches++;
    }
    const uint64_t alone = kFiles - prepared;
    std::printf("prepared in %llu batches, %llu files alone\n",
                static_cast<unsigned long long>(batches), static_cast<unsigned long long>(alone));
    EXPECT_EQ(static_cast<uint64_t>(kFiles), queued) << "every file's step queued: " << out;
    ASSERT_GE(parts, 1u) << out;
    ASSERT_GE(batches, 1u) << out;
    EXPECT_EQ(alone + singles, made[dmemu::OP_USEREVENT_RIGHT]) << "the prepares' own";
    EXPECT_EQ(alone, made[dmemu::OP_SET_DMATTR_RESPOND]);
    EXPECT_EQ(batches, made[dmemu::OP_SET_DMATTR_RESPOND_MANY]);
    EXPECT_EQ(singles, made[dmemu::OP_MAKE_STUB]) << "no punch of a file of its own";
    EXPECT_EQ(parts + batches, made[dmemu::OP_USEREVENT_RIGHT_MANY]);
    EXPECT_EQ(parts, made[dmemu::OP_MAKE_STUB_RECORDS_MANY]);
    EXPECT_EQ(parts, made[dmemu::OP_MAKE_STUB_PUNCH_MANY]);
    for (int i = 0; i < kFiles; ++i) {
        SCOPED_TRACE(paths[i]);
        EXPECT_EQ(DMI_MIG_MIGRATED, node.state(paths[i])) << out;
        EXPECT_EQ(1u, objectsNamed("/" + prefix + std::to_string(i)).size())
            << "sent once: " << out;
        EXPECT_TRUE(catAs(paths[i], 0) == data[i]);
    }
    }
}

} // namespace
