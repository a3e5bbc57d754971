// A store replaces a password file that someone loosened: the file comes
// back 0600 and owned by the process (or by the set-user-id program's
// owner), with the other records byte for byte as they were.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "session/password_file.h"
#include "session/password_file_info.h"

namespace {

// Returns an empty vector if the file cannot be opened; the size checks in the test catch that.
std::vector<uint8_t> readAll(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

TEST(PasswordFileMode, StoreTightensModeAndOwnerAndKeepsOtherRecords) {
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to give the file away";
    // Without setUid the file goes to the process, here root with 0:0; with it, to ownerUid and
    // ownerGid, 1234:1235.
    struct Case {
        int setUid;
        uid_t expectUid;
        gid_t expectGid;
    } cases[] = {{0, 0, 0}, {1, 1234, 1235}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.setUid);
        char tmpl[] = "/tmp/pswdfile_mode_XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(tmpl));
        std::string dir = tmpl, path = dir + "/ZIM.PWD";
        pswdFileInfo one{}, two{};
        // Both point into path's own buffer, so path must outlive them and keep its storage.
        one.path = two.path = path.data();
        // Each node has its own key, so a record is read back with the information that wrote it.
        psSetUpCryptoKey(one.key, "NODE1");
        psSetUpCryptoKey(two.key, "NODE2");
        one.keyReady = two.keyReady = 1;
        two.setUid = c.setUid;
        two.ownerUid = 1234;
        two.ownerGid = 1235;
        ASSERT_EQ(0, dsSetPassword(&one, PSWD_TYPE_SERVER, nullptr, nullptr, "FIRSTPW", "NODE1",
                                   "SRV1", nullptr, nullptr, nullptr, path.c_str()));
        std::vector<uint8_t> before = readAll(path);
        // With a header alone firstRecord would be empty and the comparison below would prove
        // nothing.
        ASSERT_GT(before.size(), static_cast<size_t>(PSWD_HEADER_SIZE));
        std::vector<uint8_t> firstRecord(before.begin() + PSWD_HEADER_SIZE, before.end());

        // Someone opened the file to others and gave it away.
        ASSERT_EQ(0, chmod(path.c_str(), 0666));
        // 4321 is in neither expected pair, so an owner left unchanged shows up.
        ASSERT_EQ(0, chown(path.c_str(), 4321, 4321));
        ASSERT_EQ(0, dsSetPassword(&two, PSWD_TYPE_SERVER, nullptr, nullptr, "SECONDPW", "NODE2",
                                   "SRV2", nullptr, nullptr, nullptr, path.c_str()));

        struct stat st;
        // lstat does not follow a link, so S_ISREG also rejects a link left at the path.
        ASSERT_EQ(0, lstat(path.c_str(), &st));
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(0600u, st.st_mode & 07777);
        EXPECT_EQ(c.expectUid, st.st_uid);
        EXPECT_EQ(c.expectGid, st.st_gid);
        std::vector<uint8_t> after = readAll(path);
        // Growth shows a record was added, and it keeps std::equal, which takes its length from
        // firstRecord, within after.
        ASSERT_GT(after.size(), before.size());
        EXPECT_TRUE(
            std::equal(firstRecord.begin(), firstRecord.end(), after.begin() + PSWD_HEADER_SIZE));
        // Both records read back.
        char out[65];
        char node[65] = "NODE1";
        EXPECT_EQ(0, dsGetPassword(&one, PSWD_TYPE_SERVER, nullptr, nullptr, out, node, "SRV1",
                                   nullptr, nullptr, nullptr, path.c_str(), 0));
        EXPECT_STREQ("FIRSTPW", out);
        char node2[65] = "NODE2";
        // out still holds FIRSTPW, so only a real second read gives SECONDPW.
        EXPECT_EQ(0, dsGetPassword(&two, PSWD_TYPE_SERVER, nullptr, nullptr, out, node2, "SRV2",
                                   nullptr, nullptr, nullptr, path.c_str(), 0));
        EXPECT_STREQ("SECONDPW", out);
        std::string cmd = "rm -rf '" + dir + "'";
        ASSERT_EQ(0, system(cmd.c_str()));
    }
}

} // namespace
