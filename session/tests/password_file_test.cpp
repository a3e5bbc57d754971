/*
 * Exercises the password file functions from outside: the tests set, get and delete records, then
 * compare return codes, returned text and the raw bytes on disk. The helpers build records byte by
 * byte on their own, so a test can plant old or damaged ones and see how they are read and carried
 * over. The fixture gives each test a private directory, and its path string backs the
 * pswdFileInfo objects, which point into it. A file is a 71-byte header followed by records laid
 * end to end, so offsets count from 71.
 */
#include "session/password_file.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "session/password_cipher.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes readFile(const std::string &path) {
    Bytes b;
    FILE *f = fopen(path.c_str(), "rb");
    if (f == nullptr)
        return b;
    int c;
    while ((c = fgetc(f)) != EOF)
        b.push_back(static_cast<uint8_t>(c));
    fclose(f);
    return b;
}

void writeFile(const std::string &path, const Bytes &b) {
    FILE *f = fopen(path.c_str(), "wb");
    ASSERT_NE(nullptr, f);
    ASSERT_EQ(b.size(), fwrite(b.data(), 1, b.size(), f));
    fclose(f);
    chmod(path.c_str(), 0600);
}

// Appends v with its highest byte first: the shifts run 24, 16, 8, 0 and the cast keeps the low
// byte, so 5 becomes 0, 0, 0, 5.
void putU32(Bytes &b, uint32_t v) {
    for (int s = 24; s >= 0; s -= 8)
        b.push_back(static_cast<uint8_t>(v >> s));
}

Bytes enc(const uint8_t *key, const std::string &text) {
    Bytes out(text.size());
    EXPECT_EQ(0, pswdCipherData(PSWD_ENCIPHER, key, reinterpret_cast<const uint8_t *>(text.data()),
                                static_cast<uint32_t>(text.size()), out.data()));
    return out;
}

std::string dec(const uint8_t *key, const Bytes &b) {
    std::string out(b.size(), '\0');
    EXPECT_EQ(0, pswdCipherData(PSWD_DECIPHER, key, b.data(), static_cast<uint32_t>(b.size()),
                                reinterpret_cast<uint8_t *>(out.data())));
    return out;
}

// One record built field by field: the layout a reader expects.
Bytes record(uint8_t type, uint8_t version, const std::string &f2, const std::string &f3,
             const Bytes &f4, const Bytes &f5) {
    // Three single bytes and five 4-byte lengths make a 23-byte head, and the fields follow in the
    // order of their lengths. With SRV1, NODE1, a 5-byte f4 and a 3-byte f5 the record takes 23 +
    // 4 + 4 + 5 + 5 + 3 = 44 bytes.
    Bytes b = {type, 0xEF, version};
    putU32(b, 4);
    putU32(b, static_cast<uint32_t>(f2.size()));
    putU32(b, static_cast<uint32_t>(f3.size()));
    putU32(b, static_cast<uint32_t>(f4.size()));
    putU32(b, static_cast<uint32_t>(f5.size()));
    for (char c : std::string("NULL") + f2 + f3)
        b.push_back(static_cast<uint8_t>(c));
    b.insert(b.end(), f4.begin(), f4.end());
    b.insert(b.end(), f5.begin(), f5.end());
    return b;
}

Bytes header() {
    return Bytes(PSWD_HEADER_SIZE, 0);
}

bool contains(const Bytes &hay, const Bytes &needle) {
    return std::search(hay.begin(), hay.end(), needle.begin(), needle.end()) != hay.end();
}

class PasswordFile : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/pswdfile_test_XXXXXX";
        // mkdtemp writes the final name over the X characters, so the template must be a writable
        // array. path has to be set before infoFor, which takes its buffer.
        ASSERT_NE(nullptr, mkdtemp(tmpl));
        dir = tmpl;
        path = dir + "/ZIM.PWD";
        info = infoFor("NODE1");
    }
    void TearDown() override {
        std::string cmd = "rm -rf '" + dir + "'";
        ASSERT_EQ(0, system(cmd.c_str()));
    }
    // The result borrows the buffer of path. Assigning a new value to path can move that buffer,
    // so info.path must then be set again. Infos for two nodes share the file but hold different
    // keys.
    pswdFileInfo infoFor(const char *node) {
        pswdFileInfo i{};
        i.path = path.data();
        psSetUpCryptoKey(i.key, node);
        i.keyReady = 1;
        return i;
    }
    int set0(pswdFileInfo *i, const char *server, const char *node, const char *pswd) {
        return dsSetPassword(i, PSWD_TYPE_SERVER, nullptr, nullptr, pswd, node, server, nullptr,
                             nullptr, nullptr, path.c_str());
    }
    int get0(pswdFileInfo *i, const char *server, const char *node, char *out) {
        // dsGetPassword takes the node as a writable buffer, since for PSWD_TYPE_NAS it returns
        // the user name there, so the constant text is copied first. Names over 64 characters are
        // cut.
        char nodeCopy[65];
        snprintf(nodeCopy, sizeof nodeCopy, "%s", node);
        return dsGetPassword(i, PSWD_TYPE_SERVER, nullptr, nullptr, out, nodeCopy, server, nullptr,
                             nullptr, nullptr, path.c_str(), 0);
    }
    int del0(pswdFileInfo *i, const char *server, const char *node) {
        return dsDeletePasswordRecord(i, PSWD_TYPE_SERVER, nullptr, node, server, nullptr, nullptr,
                                      nullptr, path.c_str());
    }
    std::string dir, path;
    pswdFileInfo info;
};

TEST(PasswordFileKey, KeysAreFixedForEveryProgram) {
    // Every program of the system must build the same key from a name, or
    // it cannot read the records another one wrote.
    uint8_t k1[16], k2[16], k3[16];
    EXPECT_EQ(1, psSetUpCryptoKey(k1, "NODE1"));
    psSetUpCryptoKey(k2, "NODE1");
    psSetUpCryptoKey(k3, "NODE2");
    EXPECT_EQ(0, memcmp(k1, k2, 16));
    EXPECT_NE(0, memcmp(k1, k3, 16));
    // Comparing k1 with k2 only shows that one build agrees with itself. These fixed bytes also
    // catch a consistent change of the derivation, after which existing records could no longer be
    // deciphered.
    const uint8_t pinned[16] = {'u', 'm', '5', 'b', 'j', 'Q', 'w', 't',
                                'P', 'K', 'p', '7', 'v', 'y', '4', 'A'};
    char shown[64];
    for (int i = 0; i < 16; i++)
        snprintf(shown + 2 * i, 3, "%02x", k1[i]);
    EXPECT_EQ(0, memcmp(pinned, k1, 16)) << shown;
    uint8_t empty[16];
    EXPECT_EQ(1, psSetUpCryptoKey(empty, ""));
}

TEST(PasswordFileKey, PathComposition) {
    struct Case {
        const char *dir, *expect;
    } cases[] = {
        {nullptr, "/etc/pelk/ZIM.PWD"},
        {"", "/etc/pelk/ZIM.PWD"},
        {"/var/pw", "/var/pw/ZIM.PWD"},
        {"/var/pw/", "/var/pw/ZIM.PWD"},
    };
    for (const Case &c : cases) {
        char out[PSWD_PATH_SIZE];
        EXPECT_STREQ(c.expect, psSetPswdFileOption(c.dir, "ignored", out)) << c.dir;
    }
    // A directory this long leaves no room even for the terminator. The result is then an empty
    // string, not a path cut short.
    std::string longDir(PSWD_PATH_SIZE, 'd');
    char out[PSWD_PATH_SIZE];
    EXPECT_STREQ("", psSetPswdFileOption(longDir.c_str(), nullptr, out));
}

TEST_F(PasswordFile, FirstWriteMakesDirectoryAndPinnedRecord) {
    path = dir + "/a/b/ZIM.PWD";
    info.path = path.data();
    ASSERT_EQ(0, set0(&info, "SRV1", "NODE1", "SECRET"));

    struct stat st;
    ASSERT_EQ(0, lstat(path.c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 07777);
    EXPECT_EQ(geteuid(), st.st_uid);

    Bytes b = readFile(path);
    ASSERT_EQ(PSWD_HEADER_SIZE + 23 + 4 + 4 + 5 + 5 + 6, b.size());
    // Type 0, marker 0xEF, version 3, then the lengths 4, 4, 5, 5 and 6: the sizes of NULL, SRV1,
    // NODE1, the enciphered NODE1 and the enciphered SECRET.
    const uint8_t head[23] = {0, 0xEF, 3, 0, 0, 0, 4, 0, 0, 0, 4, 0,
                              0, 0,    5, 0, 0, 0, 5, 0, 0, 0, 6};
    EXPECT_EQ(0, memcmp(head, b.data() + 71, 23));
    EXPECT_EQ(0, memcmp("NULLSRV1NODE1", b.data() + 94, 13));
    // Field 4 starts at 71 + 23 + 13 = 107, after the head and the clear text. It repeats the node
    // name of field 3 in enciphered form.
    Bytes f4(b.begin() + 107, b.begin() + 112), f5(b.begin() + 112, b.end());
    EXPECT_NE(0, memcmp(f4.data(), "NODE1", 5));
    EXPECT_EQ("NODE1", dec(info.key, f4));
    EXPECT_EQ("SECRET", dec(info.key, f5));

    char out[65] = "x";
    EXPECT_EQ(0, get0(&info, "SRV1", "NODE1", out));
    EXPECT_STREQ("SECRET", out);
}

TEST_F(PasswordFile, OtherRecordsSurviveWritesAndDeletes) {
    pswdFileInfo other = infoFor("NODE2");
    // The foreign record goes in first, so each later write and delete for NODE1 has to carry it
    // over. It takes 23 + 4 + 4 + 5 + 5 + 7 = 48 bytes.
    ASSERT_EQ(0, set0(&other, "SRV2", "NODE2", "OTHERPW"));
    ASSERT_EQ(0, set0(&info, "SRV1", "NODE1", "FIRST"));
    Bytes before = readFile(path);
    Bytes otherRecord(before.begin() + 71, before.begin() + 71 + 23 + 4 + 4 + 5 + 5 + 7);

    ASSERT_EQ(0, set0(&info, "SRV1", "NODE1", "SECOND"));
    ASSERT_EQ(0, set0(&info, "SRV1", "NODE1", "THIRD"));
    // The expected 71 + 48 + 46 = 165 bytes leave no room for a leftover FIRST or SECOND record.
    Bytes after = readFile(path);
    // One record for SRV1/NODE1, the newest, at the end; the other unchanged.
    ASSERT_EQ(71 + otherRecord.size() + 23 + 4 + 4 + 5 + 5 + 5, after.size());
    EXPECT_TRUE(std::equal(otherRecord.begin(), otherRecord.end(), after.begin() + 71));
    char out[65];
    EXPECT_EQ(0, get0(&info, "SRV1", "NODE1", out));
    EXPECT_STREQ("THIRD", out);

    ASSERT_EQ(0, del0(&info, "SRV1", "NODE1"));
    Bytes deleted = readFile(path);
    ASSERT_EQ(71 + otherRecord.size(), deleted.size());
    EXPECT_TRUE(std::equal(otherRecord.begin(), otherRecord.end(), deleted.begin() + 71));
    EXPECT_EQ(PSWD_RC_NOT_FOUND, get0(&info, "SRV1", "NODE1", out));
    EXPECT_STREQ("", out);
    EXPECT_EQ(0, get0(&other, "SRV2", "NODE2", out));
    EXPECT_STREQ("OTHERPW", out);
}

TEST_F(PasswordFile, DeleteLeavesHeaderThenRemovesFile) {
    ASSERT_EQ(0, set0(&info, "SRV1", "NODE1", "PW"));
    // The first delete takes out the only record and leaves the bare header. The second finds no
    // records and removes the file. Both return 0, as does the third, which finds no file.
    ASSERT_EQ(0, del0(&info, "SRV1", "NODE1"));
    EXPECT_EQ(PSWD_HEADER_SIZE, readFile(path).size());
    ASSERT_EQ(0, del0(&info, "SRV1", "NODE1"));
    EXPECT_NE(0, access(path.c_str(), F_OK));
    // No file: nothing to delete, nothing to read.
    EXPECT_EQ(0, del0(&info, "SRV1", "NODE1"));
    char out[65] = "x";
    EXPECT_EQ(PSWD_RC_NOT_FOUND, get0(&info, "SRV1", "NODE1", out));
    EXPECT_STREQ("", out);
}

TEST_F(PasswordFile, DamagedRecordKeepsTheRecordsAfterIt) {
    pswdFileInfo b2 = infoFor("NODEB");
    Bytes a = record(0, 3, "SRVA", "NODE1", enc(info.key, "NODE1"), enc(info.key, "PWA"));
    Bytes damaged = record(0, 3, "SRVX", "NODEX", Bytes(5, 1), Bytes(3, 2));
    damaged[1] = 0x00; // the marker is gone, the lengths are sound
    Bytes b = record(0, 3, "SRVB", "NODEB", enc(b2.key, "NODEB"), enc(b2.key, "PWB"));
    Bytes file = header();
    for (const Bytes *r : {&a, &damaged, &b})
        file.insert(file.end(), r->begin(), r->end());
    writeFile(path, file);

    char out[65];
    // To reach SRVB the reader must step over the damaged record by its lengths, 23 + 4 + 4 + 5 +
    // 5 + 3 = 44 bytes, although its marker is wrong.
    ASSERT_EQ(0, get0(&b2, "SRVB", "NODEB", out));
    EXPECT_STREQ("PWB", out);

    ASSERT_EQ(0, set0(&info, "SRVC", "NODE1", "PWC"));
    Bytes now = readFile(path);
    EXPECT_TRUE(contains(now, a));
    EXPECT_TRUE(contains(now, damaged));
    EXPECT_TRUE(contains(now, b));
    ASSERT_EQ(0, get0(&b2, "SRVB", "NODEB", out));
    EXPECT_STREQ("PWB", out);
    ASSERT_EQ(0, get0(&info, "SRVC", "NODE1", out));
    EXPECT_STREQ("PWC", out);
}

TEST_F(PasswordFile, UnreadableRestIsKeptByRewrites) {
    Bytes a = record(0, 3, "SRVA", "NODE1", enc(info.key, "NODE1"), enc(info.key, "PWA"));
    Bytes broken = record(0, 3, "SRVX", "NODEX", Bytes(5, 1), Bytes(3, 2));
    broken[1] = 0x00;
    // Index 6 is the low byte of the first length, which turns from 4 into 255. The file has 71 +
    // 3 * 44 = 203 bytes and the broken head ends at 138, so field 1 would run to 393, past the
    // end.
    broken[6] = 0xFF; // a length no record has: nothing after it can be found
    Bytes later = record(0, 3, "SRVL", "NODE1", enc(info.key, "NODE1"), enc(info.key, "PWL"));
    Bytes file = header();
    for (const Bytes *r : {&a, &broken, &later})
        file.insert(file.end(), r->begin(), r->end());
    writeFile(path, file);

    // The new record has to go in front of the unreadable part, because a read could not find it
    // behind. The delete names a server without a record and still returns 0.
    ASSERT_EQ(0, set0(&info, "SRVA", "NODE1", "NEWA"));
    ASSERT_EQ(0, del0(&info, "SRVZ", "NODE1"));
    Bytes now = readFile(path);
    Bytes rest = broken;
    rest.insert(rest.end(), later.begin(), later.end());
    // Keeps the subtraction below from stepping before the start of a shorter file. The 88 bytes
    // of rest must still be the last ones.
    ASSERT_GE(now.size(), rest.size());
    EXPECT_TRUE(std::equal(rest.begin(), rest.end(), now.end() - rest.size()));
    char out[65];
    ASSERT_EQ(0, get0(&info, "SRVA", "NODE1", out));
    EXPECT_STREQ("NEWA", out);
}

TEST_F(PasswordFile, ConcurrentWritersLoseNothing) {
    // Four processes add 12 records each to one file. If two writers worked from the same old
    // content, the later one would drop the other's record, and one of the 48 reads below would
    // fail.
    constexpr int kProcs = 4, kEach = 12;
    std::vector<pid_t> pids;
    for (int p = 0; p < kProcs; p++) {
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        // The child works on its own copy of the fixture and must leave through _exit: returning
        // from the test body would run TearDown and remove the directory while the others still
        // write.
        if (pid == 0) {
            for (int i = 0; i < kEach; i++) {
                std::string server = "SRV" + std::to_string(p) + "_" + std::to_string(i);
                std::string pw = "PW" + std::to_string(p * 100 + i);
                if (set0(&info, server.c_str(), "NODE1", pw.c_str()) != 0)
                    _exit(1);
            }
            _exit(0);
        }
        pids.push_back(pid);
    }
    for (pid_t pid : pids) {
        int status = 0;
        ASSERT_EQ(pid, waitpid(pid, &status, 0));
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    for (int p = 0; p < kProcs; p++)
        for (int i = 0; i < kEach; i++) {
            std::string server = "SRV" + std::to_string(p) + "_" + std::to_string(i);
            char out[65];
            ASSERT_EQ(0, get0(&info, server.c_str(), "NODE1", out)) << server;
            EXPECT_EQ("PW" + std::to_string(p * 100 + i), out);
        }
    // No temporaries left beside the file.
    std::string cmd = "test $(ls -A '" + dir + "' | wc -l) -eq 1";
    EXPECT_EQ(0, system(cmd.c_str()));
}

TEST_F(PasswordFile, SymbolicLinkIsNeverFollowed) {
    std::string target = dir + "/target";
    writeFile(target, Bytes{'k', 'e', 'e', 'p'});
    // A write that followed the link would replace the contents of target. It must fail and leave
    // those four bytes as they were, and a read reports no record.
    ASSERT_EQ(0, symlink(target.c_str(), path.c_str()));
    EXPECT_EQ(PSWD_RC_FILE_ERROR, set0(&info, "SRV1", "NODE1", "PW"));
    EXPECT_EQ((Bytes{'k', 'e', 'e', 'p'}), readFile(target));
    char out[65];
    EXPECT_EQ(PSWD_RC_NOT_FOUND, get0(&info, "SRV1", "NODE1", out));
}

TEST_F(PasswordFile, WrongNodeKeyIsRefused) {
    ASSERT_EQ(0, set0(&info, "SRV1", "NODE1", "PW"));
    // Server and node name match the stored record and only the key differs, so a read with the
    // wrong key must fail instead of returning garbled text.
    pswdFileInfo wrong = infoFor("OTHERNAME");
    char out[65] = "x";
    EXPECT_EQ(PSWD_RC_NOT_FOUND, get0(&wrong, "SRV1", "NODE1", out));
    EXPECT_STREQ("", out);
}

TEST_F(PasswordFile, HostKeyRecordIsConvertedOnFirstRead) {
    uint8_t host[16];
    ASSERT_EQ(1, getCryptoKeyV1(host));
    // Version 1 records are enciphered with the key from getCryptoKeyV1, not the one made from the
    // node name. get0 passes 0 as the last argument and the server record is converted all the
    // same, unlike the type 1 records of the next test.
    Bytes v1 = record(0, 1, "SRV1", "NODE1", enc(host, "NODE1"), enc(host, "OLDPW"));
    Bytes file = header();
    file.insert(file.end(), v1.begin(), v1.end());
    writeFile(path, file);

    char out[65];
    ASSERT_EQ(0, get0(&info, "SRV1", "NODE1", out));
    EXPECT_STREQ("OLDPW", out);
    Bytes now = readFile(path);
    ASSERT_GT(now.size(), 73u);
    EXPECT_EQ(3, now[73]); // version of the rewritten record
    ASSERT_EQ(0, get0(&info, "SRV1", "NODE1", out));
    EXPECT_STREQ("OLDPW", out);
}

TEST_F(PasswordFile, EncryptionKeyRecordsAndSavedCopies) {
    uint8_t host[16];
    ASSERT_EQ(1, getCryptoKeyV1(host));
    Bytes v1 = record(1, 1, "SRV1", "NODE1", enc(host, "NODE1"), enc(host, "KEYPW"));
    Bytes file = header();
    file.insert(file.end(), v1.begin(), v1.end());
    writeFile(path, file);
    char node[] = "NODE1";
    // For type 1 the key text comes back here and the password output is null. The slots lie 64
    // bytes apart: the current key at 0, saved copies at 64 and 128.
    char slots[PSWD_KEY_SLOTS_SIZE];

    // Without conversion a host-key record is not used.
    EXPECT_EQ(PSWD_RC_NOT_FOUND, dsGetPassword(&info, 1, slots, nullptr, nullptr, node, "SRV1",
                                               nullptr, nullptr, nullptr, path.c_str(), 0));
    EXPECT_STREQ("", slots);
    EXPECT_EQ(file, readFile(path));

    ASSERT_EQ(0, dsGetPassword(&info, 1, slots, nullptr, nullptr, node, "SRV1", nullptr, nullptr,
                               nullptr, path.c_str(), 1));
    EXPECT_STREQ("KEYPW", slots);

    // Two saved copies before the new current record.
    Bytes now = readFile(path);
    size_t pos = 71;
    std::vector<std::pair<uint8_t, std::string>> seen; // version, field 2
    // Walks the records by their own lengths. Length i starts at pos + 3 + 4 * i, so length 1 lies
    // at pos + 7 to pos + 10. Field 2 follows the head and field 1.
    while (pos + 23 <= now.size()) {
        uint32_t len[5];
        for (int i = 0; i < 5; i++)
            len[i] = (uint32_t(now[pos + 3 + 4 * i]) << 24) |
                     (uint32_t(now[pos + 4 + 4 * i]) << 16) |
                     (uint32_t(now[pos + 5 + 4 * i]) << 8) | now[pos + 6 + 4 * i];
        seen.emplace_back(now[pos + 2], std::string(now.begin() + pos + 23 + len[0],
                                                    now.begin() + pos + 23 + len[0] + len[1]));
        pos += 23 + len[0] + len[1] + len[2] + len[3] + len[4];
    }
    ASSERT_EQ(3u, seen.size());
    // The byte \x01 or \x02 before the server name sets a saved copy apart from the current
    // record. The escape stops at S because S is no hex digit; a name starting with A to F would
    // be drawn into it.
    EXPECT_EQ(std::make_pair(uint8_t(3), std::string("\x01SRV1")), seen[0]);
    EXPECT_EQ(std::make_pair(uint8_t(1), std::string("\x02SRV1")), seen[1]);
    EXPECT_EQ(std::make_pair(uint8_t(3), std::string("SRV1")), seen[2]);

    // All three slots: current, saved under the node key, saved under the host key.
    ASSERT_EQ(0, dsSetPassword(&info, 1, "NEWKEY", nullptr, nullptr, node, "SRV1", nullptr, nullptr,
                               nullptr, path.c_str()));
    ASSERT_EQ(0, dsGetPassword(&info, 1, slots, nullptr, nullptr, node, "SRV1", nullptr, nullptr,
                               nullptr, path.c_str(), 0));
    EXPECT_STREQ("NEWKEY", slots);
    EXPECT_STREQ("KEYPW", slots + 64);
    EXPECT_STREQ("KEYPW", slots + 128);
}

TEST_F(PasswordFile, OtherEntitiesAndFixedTypes) {
    uint8_t entity[16];
    psSetUpCryptoKey(entity, "FILER1");
    ASSERT_EQ(0, dsSetPassword(&info, PSWD_TYPE_NAS, nullptr, entity, "FILERPW", "admin", "FILER1",
                               nullptr, nullptr, nullptr, path.c_str()));
    // user goes in blank and comes back as admin: for this type the node argument is an output for
    // the stored user name.
    char user[65] = {}, out[65] = {};
    ASSERT_EQ(0, dsGetPassword(&info, PSWD_TYPE_NAS, nullptr, entity, out, user, "FILER1", nullptr,
                               nullptr, nullptr, path.c_str(), 0));
    EXPECT_STREQ("admin", user);
    EXPECT_STREQ("FILERPW", out);
    // Another type of the same entity name is another record.
    EXPECT_EQ(PSWD_RC_NOT_FOUND,
              dsGetPassword(&info, PSWD_TYPE_VM, nullptr, entity, out, user, "FILER1", nullptr,
                            nullptr, nullptr, path.c_str(), 0));

    // Kept to show that none of the calls below changes the file. PSWD_TYPE_TSA is refused, with
    // not found on a read and -1 on a write, while type 9 returns 0 from both.
    Bytes before = readFile(path);
    EXPECT_EQ(PSWD_RC_NOT_FOUND, dsGetPassword(&info, PSWD_TYPE_TSA, nullptr, nullptr, out, user,
                                               "X", nullptr, nullptr, nullptr, path.c_str(), 0));
    EXPECT_EQ(-1, dsSetPassword(&info, PSWD_TYPE_TSA, nullptr, nullptr, "P", "U", "X", nullptr,
                                nullptr, nullptr, path.c_str()));
    EXPECT_EQ(0, dsGetPassword(&info, 9, nullptr, nullptr, out, user, "X", nullptr, nullptr,
                               nullptr, path.c_str(), 0));
    EXPECT_EQ(0, dsSetPassword(&info, 9, nullptr, nullptr, "P", "U", "X", nullptr, nullptr, nullptr,
                               path.c_str()));
    EXPECT_EQ(before, readFile(path));
    EXPECT_EQ(-1, dsSetPassword(nullptr, 0, nullptr, nullptr, "P", "U", "X", nullptr, nullptr,
                                nullptr, path.c_str()));
    EXPECT_EQ(PSWD_RC_NOT_FOUND, dsGetPassword(nullptr, 0, nullptr, nullptr, out, user, "X",
                                               nullptr, nullptr, nullptr, path.c_str(), 0));
}

} // namespace

namespace {

TEST_F(PasswordFile, OnlyTheHostKeyCopySavedFillsTheSecondSlot) {
    uint8_t host[16];
    ASSERT_EQ(1, getCryptoKeyV1(host));
    Bytes saved = record(1, 3, "\x01SRV1", "\x01NODE1", enc(host, "NODE1"), enc(host, "OLDKEY"));
    Bytes current = record(1, 3, "SRV1", "NODE1", enc(info.key, "NODE1"), enc(info.key, "CURKEY"));
    Bytes file = header();
    file.insert(file.end(), saved.begin(), saved.end());
    file.insert(file.end(), current.begin(), current.end());
    writeFile(path, file);
    char node[] = "NODE1";
    char slots[PSWD_KEY_SLOTS_SIZE];
    // The fill shows that the call itself ends the third slot when there is no second saved copy.
    memset(slots, 'x', sizeof slots);
    ASSERT_EQ(0, dsGetPassword(&info, 1, slots, nullptr, nullptr, node, "SRV1", nullptr, nullptr,
                               nullptr, path.c_str(), 0));
    EXPECT_STREQ("CURKEY", slots);
    EXPECT_STREQ("OLDKEY", slots + 64);
    EXPECT_EQ('\0', slots[128]);
    // Writing again keeps the saved copy and makes no new ones.
    ASSERT_EQ(0, dsSetPassword(&info, 1, "NEXTKEY", nullptr, nullptr, node, "SRV1", nullptr,
                               nullptr, nullptr, path.c_str()));
    Bytes now = readFile(path);
    EXPECT_TRUE(std::equal(saved.begin(), saved.end(), now.begin() + 71));
    // saved has 49 bytes and the current record grows from 47 to 48, so the file is 71 + 49 + 48 =
    // 168 bytes. A new saved copy would make it longer.
    EXPECT_EQ(71 + saved.size() + current.size() + 1, now.size()); // "NEXTKEY" is one longer
}

} // namespace
