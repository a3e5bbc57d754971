// The table of managed file systems and its text facade on real mounts:
// loop-mounted ext4 images in a private mount namespace stand for the
// node's cluster file systems (named in the cluster configuration under an
// empty /usr/opk/vrexfs), this node is instance 1 (an empty
// /etc/pelk/Tarnwell).  Without loop devices or a mount namespace the test
// skips with a message.
#include "hsm/common/hsm_fs_table.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/mount.h>
#include <thread>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>
#include <vector>

#include "hsm/cluster/node_instance.h"
#include "hsm/common/managed_fs_table.h"
#include "messages/message_catalogue.h"
#include "platform/mount_vrex.h"
#include "platform/threads.h"
#include "testing/child_run.h"
#include "testing/isolate_dirs.h"
#include "testing/isolated_rerun.h"
#include "testing/test_catalogue.h"
#include "testing/loop_mounts.h"
#include "testing/captured_output.h"
#include "testing/managed_node.h"

namespace {

namespace fs = std::filesystem;

int run(const std::vector<std::string> &argv, std::string *output = nullptr) {
    return vudtest::runCaptured(argv, output);
}

using vudtest::hostName;
using vudtest::trimmed;

void writeFile(const std::string &path, const std::string &text) {
    std::ofstream(path, std::ios::binary) << text;
}

std::string readFile(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

using vudtest::messagesOf;

bool has(const std::string &text, const std::string &what) {
    return text.find(what) != std::string::npos;
}

using Mounts = vudtest::LoopMounts;

// A configuration written straight to the file system's file.
void configure(const std::string &fsName, int owner, int hwm = 90) {
    fs::create_directories(fsName + "/.Tarnwell");
    HsmFsEntry e(fsName);
    e.m_spOwnerNode = owner;
    e.m_spPreferredNode = 1;
    e.m_hwm = hwm;
    e.writeConfig();
}

void setMtime(const std::string &path, time_t t) {
    struct utimbuf times = {t, t};
    ASSERT_EQ(0, utime(path.c_str(), &times));
}

void tableChild() {
    const char *rootEnv = getenv("VUD_FSTABLE_ROOT");
    ASSERT_NE(nullptr, rootEnv);
    const std::string r = rootEnv;
    vudtest::prepareNodeInstance();
    ASSERT_EQ(1, getInstanceNo());
    ASSERT_NO_FATAL_FAILURE(vudtest::openProductCatalogue());

    const std::string fs1 = r + "/fs1", fs2 = r + "/fs2", fs3 = r + "/fs3";
    const std::string plain = r + "/plain"; // configured, never mounted
    writeFile(VREX_FS_CONFIG, fs1 + " vrexfs1 " + hostName() + "\n" + fs2 + " vrexfs2 " +
                                  hostName() + "\n" + fs3 + " vrexfs3 " + hostName() + "\n");
    Mounts m(r);
    ASSERT_TRUE(m.mount("fs1"));
    ASSERT_TRUE(m.mount("fs2"));
    configure(fs1, 1);
    configure(fs2, 2); // owned by node 2
    configure(plain, 1);

    HsmFsTable *t = HsmFsTable::the();
    HsmFsEntry e;
    std::string out;

    // Lookups: a local one, a name like an option, another node's, an
    // unmounted one.
    ASSERT_EQ(1, t->getFsEntry(fs1, e, 0, 1, 0));
    EXPECT_EQ(fs1, e.m_fsName);
    EXPECT_TRUE(e.isLocalFs());
    EXPECT_EQ(getFileMtime(HsmFsEntry::getConfigFilepath(fs1)), e.m_mtime);
    out = messagesOf([&] { EXPECT_EQ(0, t->getFsEntry("-fs1", e, 1, 1, 0)); });
    EXPECT_TRUE(has(out, "QRM1107E")) << out;
    out = messagesOf([&] { EXPECT_EQ(0, t->getFsEntry(fs2, e, 0, 1, 0)); });
    EXPECT_TRUE(has(out, "QRM9084E")) << out;
    out = messagesOf([&] { EXPECT_EQ(0, t->getFsEntry(fs2, e, 0, 0, 0)); });
    EXPECT_EQ("", out);
    ASSERT_EQ(1, t->getFsEntry(fs2, e, 1, 1, 0));
    EXPECT_FALSE(e.isLocalFs());
    out = messagesOf([&] { EXPECT_FALSE(t->contains(fs2, 0)); });
    EXPECT_TRUE(has(out, "QRM9135E")) << out;
    EXPECT_TRUE(t->contains(fs2, 1));
    out = messagesOf([&] { EXPECT_EQ(0, t->getFsEntry(fs3, e, 0, 1, 0)); });
    EXPECT_TRUE(has(out, "QRM9085E")) << out;
    out = messagesOf([&] { EXPECT_FALSE(t->contains(plain, 1)); });
    EXPECT_TRUE(has(out, "QRM9134E")) << out;

    // A file system mounted after the table was built is found.
    ASSERT_TRUE(m.mount("fs3"));
    configure(fs3, 1, 95);
    ASSERT_EQ(1, t->getFsEntry(fs3, e, 0, 1, 0));
    EXPECT_EQ(95, e.m_hwm);

    // An unchanged file is not parsed again; a changed unparsable one drops
    // the entry (message 9010).
    const std::string x1 = HsmFsEntry::getConfigFilepath(fs1);
    int32_t mtime = getFileMtime(x1);
    writeFile(x1, "<HsmFsConfig><broken");
    setMtime(x1, mtime);
    EXPECT_EQ(1, t->getFsEntry(fs1, e, 0, 0, 0));
    // Asked for again and again, the file is looked at once in a while, not
    // every time.
    const unsigned long looks = HsmFsEntry::configLooks();
    for (int i = 0; i < 200; ++i)
        ASSERT_EQ(1, t->getFsEntry(fs1, e, 0, 0, 0));
    EXPECT_LE(HsmFsEntry::configLooks() - looks, 20u) << "200 asks looked every time";
    // Another process's edit shows once the look interval has passed.
    setMtime(x1, mtime + 10);
    usleep(HsmFsEntry::CONFIG_LOOK_INTERVAL_NS / 1000 + 50000);
    out = messagesOf([&] { EXPECT_EQ(0, t->getFsEntry(fs1, e, 0, 0, 0)); });
    EXPECT_TRUE(has(out, "QRM9010E")) << out;
    // A refresh tries it again and leaves it out.
    out = messagesOf([&] { EXPECT_EQ(0u, t->getFsTable(0).count(fs1)); });
    EXPECT_TRUE(has(out, "QRM9010E")) << out;

    // A failed write of a file system without a table entry reaches the
    // caller: the file's place is a directory, the old file names it.
    fs::remove(x1);
    fs::create_directories(x1 + "/blocked");
    writeFile(HsmFsEntry::getConfigFilepathOld(fs1), fs1 + " 90 80 - 1 1 - - 1 1\n");
    HsmFsEntry want(fs1);
    want.m_spOwnerNode = want.m_spPreferredNode = 1;
    want.m_hwm = 95;
    out = messagesOf([&] { EXPECT_THROW(t->updateFs(want), XMLWriteException); });
    EXPECT_TRUE(has(out, "QRM9011E")) << out;
    fs::remove_all(x1);
    fs::remove(HsmFsEntry::getConfigFilepathOld(fs1));
    configure(fs1, 1);

    // Updates: a managed file system here, one that is not mounted.
    want.m_quota = 77;
    EXPECT_NO_THROW(t->updateFs(want));
    ASSERT_EQ(1, t->getFsEntry(fs1, e, 0, 0, 0));
    EXPECT_EQ(95, e.m_hwm);
    EXPECT_EQ(77, e.m_quota);
    HsmFsEntry reread(fs1);
    reread.readConfig(1, 1);
    EXPECT_EQ(77, reread.m_quota);
    HsmFsEntry elsewhere(plain);
    elsewhere.m_spOwnerNode = elsewhere.m_spPreferredNode = 1;
    out = messagesOf([&] { EXPECT_THROW(t->updateFs(elsewhere), cTextException); });
    EXPECT_TRUE(has(out, "QRM9134E")) << out;

    // A failed write that another process has made with the same values
    // counts; with other values it does not.
    const std::string x3 = HsmFsEntry::getConfigFilepath(fs3);
    fs::remove(x3);
    fs::create_directories(x3 + "/blocked");
    writeFile(HsmFsEntry::getConfigFilepathOld(fs3), fs3 + " 85 75 - 1 1 - - 1 1\n");
    HsmFsEntry same(fs3);
    same.m_spOwnerNode = same.m_spPreferredNode = 1;
    same.m_hwm = 85;
    same.m_lwm = 75;
    same.m_quota = same.m_defaultQuota; // the value in force of the re-read entry
    same.m_stubsize = 0;
    messagesOf([&] { EXPECT_NO_THROW(t->updateFs(same)); });
    same.m_hwm = 86;
    messagesOf([&] { EXPECT_THROW(t->updateFs(same), XMLWriteException); });

    // Adding: refused while an old file or an XML file exists.
    out = messagesOf([&] { EXPECT_THROW(t->addFs(same), cTextException); });
    EXPECT_TRUE(has(out, "QRM9133E")) << out;
    out = messagesOf([&] { EXPECT_THROW(t->addFs(want), cTextException); });
    EXPECT_TRUE(has(out, "QRM9133E")) << out;

    // Removing: only the old file, then nothing left.
    fs::remove_all(x3);
    EXPECT_NO_THROW(t->removeFs(fs3));
    EXPECT_FALSE(HsmFsEntry::configFileExists(fs3));
    EXPECT_EQ(0u, t->getFsTable(0).count(fs3));
    out = messagesOf([&] { EXPECT_THROW(t->removeFs(fs3), cTextException); });
    EXPECT_TRUE(has(out, "QRM9134E")) << out;

    // The newest file: equal times go to the first name.
    configure(fs3, 1);
    setMtime(HsmFsEntry::getConfigFilepath(fs1), 2000000000);
    setMtime(HsmFsEntry::getConfigFilepath(fs3), 2000000000);
    setMtime(HsmFsEntry::getConfigFilepath(fs2), 1900000000);
    ASSERT_TRUE(t->getLastModifiedFsEntry(e));
    EXPECT_EQ(fs1, e.m_fsName);

    // The iterator: fs2 belongs to node 2.
    managedFsTable it;
    std::vector<std::string> local, all;
    while (it.getEntry(e, 0, 0) == 1)
        local.push_back(e.m_fsName);
    EXPECT_EQ((std::vector<std::string>{fs1, fs3}), local);
    EXPECT_EQ(0, it.getEntry(e, 1, 0)); // stays at the end
    it.end();
    while (it.getEntry(e, 1, 0) == 1)
        all.push_back(e.m_fsName);
    EXPECT_EQ((std::vector<std::string>{fs1, fs2, fs3}), all);
    // A copy does not see later changes until it expires.
    it.reset(0);
    ASSERT_TRUE(m.unmount("fs2"));
    all.clear();
    while (it.getEntry(e, 1, 0) == 1)
        all.push_back(e.m_fsName);
    EXPECT_EQ(3u, all.size());
    it.end();
    all.clear();
    while (it.getEntry(e, 1, 0) == 1)
        all.push_back(e.m_fsName);
    EXPECT_EQ((std::vector<std::string>{fs1, fs3}), all); // the unmounted one is gone

    // The text facade.
    const std::string plain2 = r + "/plain2";
    fs::create_directories(plain2 + "/.Tarnwell");
    EXPECT_EQ(0, managedFsTable::addEntry(plain2.c_str(), "-", "70", nullptr, nullptr, nullptr,
                                          nullptr, "300", nullptr, nullptr, nullptr, nullptr,
                                          "SRV1", nullptr));
    HsmFsEntry added(plain2);
    added.readConfig(1, 1);
    EXPECT_EQ(90, added.m_hwm);
    EXPECT_EQ(70, added.m_lwm);
    EXPECT_EQ(300, added.m_quota);
    EXPECT_EQ("SRV1", added.m_fsStanza);
    EXPECT_EQ(1, added.m_spOwnerNode);
    EXPECT_EQ(1, added.m_spPreferredNode);
    EXPECT_FALSE(has(readFile(HsmFsEntry::getConfigFilepath(plain2)), "HThreshold"));
    messagesOf([&] {
        EXPECT_THROW(managedFsTable::addEntry(plain2.c_str(), nullptr, nullptr, nullptr, nullptr,
                                              nullptr, nullptr, nullptr, nullptr, nullptr,
                                              nullptr, nullptr, nullptr, nullptr),
                     cTextException);
        EXPECT_EQ(2, managedFsTable::addEntry((r + "/p3").c_str(), "50", "60", nullptr, nullptr,
                                              nullptr, nullptr, "1", nullptr, nullptr, nullptr,
                                              nullptr, nullptr, nullptr));
        fs::create_directories(r + "/p4");
        EXPECT_EQ(3, managedFsTable::addEntry((r + "/p4").c_str(), nullptr, nullptr, nullptr,
                                              nullptr, nullptr, nullptr, "1", nullptr, nullptr,
                                              nullptr, nullptr, nullptr, nullptr));
    });

    // updateEntry: only the quota changes; a premigration percentage left
    // out is carried over unchecked.
    HsmFsEntry pre(fs1);
    pre.readConfig(1, 1);
    pre.m_premigPercent = 5;
    pre.m_hwm = 70;
    pre.m_lwm = 60;
    t->updateFs(pre);
    EXPECT_EQ(0, managedFsTable::updateEntry(fs1.c_str(), nullptr, "3", nullptr, nullptr,
                                             nullptr, nullptr, "900", nullptr, nullptr, nullptr,
                                             nullptr, nullptr, nullptr, nullptr, nullptr));
    HsmFsEntry upd(fs1);
    upd.readConfig(1, 0);
    EXPECT_EQ(900, upd.m_quota);
    EXPECT_EQ(70, upd.m_hwm);
    EXPECT_EQ(3, upd.m_lwm);
    EXPECT_EQ(5, upd.m_premigPercent);
    messagesOf([&] {
        EXPECT_EQ(4, managedFsTable::updateEntry(fs1.c_str(), "101", nullptr, nullptr, nullptr,
                                                 nullptr, nullptr, nullptr, nullptr, nullptr,
                                                 nullptr, nullptr, nullptr, nullptr, nullptr,
                                                 nullptr));
        EXPECT_EQ(2, managedFsTable::updateEntry((r + "/none").c_str(), "80", nullptr, nullptr,
                                                 nullptr, nullptr, nullptr, nullptr, nullptr,
                                                 nullptr, nullptr, nullptr, nullptr, nullptr,
                                                 nullptr, nullptr));
        EXPECT_EQ(2, managedFsTable::updateEntry(nullptr, nullptr, nullptr, nullptr, nullptr,
                                                 nullptr, nullptr, nullptr, nullptr, nullptr,
                                                 nullptr, nullptr, nullptr, nullptr, nullptr,
                                                 nullptr));
        // Not mounted here.
        EXPECT_EQ(2, managedFsTable::updateEntry(plain.c_str(), "80", nullptr, nullptr, nullptr,
                                                 nullptr, nullptr, nullptr, nullptr, nullptr,
                                                 nullptr, nullptr, nullptr, nullptr, nullptr,
                                                 nullptr));
        // An unparsable file.
        writeFile(HsmFsEntry::getConfigFilepath(fs3), "<HsmFsConfig>");
        EXPECT_THROW(managedFsTable::updateEntry(fs3.c_str(), "80", nullptr, nullptr, nullptr,
                                                 nullptr, nullptr, nullptr, nullptr, nullptr,
                                                 nullptr, nullptr, nullptr, nullptr, nullptr,
                                                 nullptr),
                     cTextException);
        EXPECT_FALSE(managedFsTable::deleteEntry((r + "/none").c_str()));
    });
    EXPECT_TRUE(managedFsTable::deleteEntry(plain2.c_str()));
    EXPECT_FALSE(HsmFsEntry::configFileExists(plain2));

    // The threads of a daemon share the one table: refreshes, lookups and
    // iterations side by side each see the file systems whole.
    configure(fs3, 1);
    psSetThreadMode(1);
    std::atomic<int> wrong{0};
    std::vector<std::thread> users;
    for (int n = 0; n < 4; n++)
        users.emplace_back([&, n] {
            for (int i = 0; i < 300; i++) {
                HsmFsEntry found;
                if (n % 2 == 0)
                    t->updateManagedTable(1, 0);
                if (t->getFsEntry(fs1, found, 0, 0, 0) != 1 || found.m_fsName != fs1)
                    wrong++;
                if (t->getFsTable(0).size() != 2)
                    wrong++;
                managedFsTable each;
                int count = 0;
                while (each.getEntry(found, 0, 0) == 1)
                    count++;
                if (count != 2)
                    wrong++;
            }
        });
    for (auto &u : users)
        u.join();
    EXPECT_EQ(0, wrong.load());

    nlterm();
    destroyNlsGlobalObject();
}

TEST(HsmFsTable, RefreshedFromClusterMountsInAPrivateNamespace) {
    if (getenv("VUD_FSTABLE_CHILD") != nullptr) {
        tableChild();
        return;
    }
    if (getuid() != 0)
        GTEST_SKIP() << "needs root for loop mounts";
    std::string freeLoop;
    if (run({"losetup", "-f"}, &freeLoop) != 0 || trimmed(freeLoop).empty())
        GTEST_SKIP() << "no free loop device: " << freeLoop;
    char tmpl[] = "/tmp/vudfstabXXXXXX";
    std::string root = mkdtemp(tmpl);
    vudtest::MadeDirs made({"/usr/opk/vrexfs", "/etc/pelk/Tarnwell"});
    int rc = vudtest::runIsolatedShowing({"/usr/opk/vrexfs", "/etc/pelk/Tarnwell"},
                                         {{"VUD_FSTABLE_CHILD", "1"}, {"VUD_FSTABLE_ROOT", root}},
                                         "HsmFsTable.RefreshedFromClusterMountsInAPrivateNamespace");
    fs::remove_all(root);
    if (rc == 125)
        GTEST_SKIP() << "no private mount namespace";
    EXPECT_EQ(0, rc);
}

} // namespace
