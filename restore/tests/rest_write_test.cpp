// The writing core over the test peer: backed-up files restored from their
// stored objects in every data form, compared with the originals; the data
// header's layouts; split headers; prompts for existing files; digest and
// key failures.
#include "restore/tests/restore_peer_fixture.h"

#include <fcntl.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "transforms/message_digest.h"
#include "verbs/verb_table.h"

using namespace resttest;
using namespace streamtest;

namespace {

// stat fields a restore must bring back, and the user xattrs.
std::string describe(const std::string &path) {
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0)
        return "<missing>";
    char buf[256];
    snprintf(buf, sizeof buf, "mode %o uid %u gid %u size %lld mtime %lld", st.st_mode, st.st_uid,
             st.st_gid, (long long)st.st_size, (long long)st.st_mtime);
    std::string out = buf;
    char names[4096];
    ssize_t n = llistxattr(path.c_str(), names, sizeof names);
    for (ssize_t at = 0; at < n; at += ssize_t(strlen(names + at)) + 1) {
        char value[256];
        ssize_t v = lgetxattr(path.c_str(), names + at, value, sizeof value);
        out += std::string(" ") + (names + at) + "=" + std::string(value, size_t(std::max<ssize_t>(v, 0)));
    }
    return out;
}

std::string pattern(size_t n, unsigned seed) {
    std::string s(n, '\0');
    uint32_t x = seed;
    for (size_t i = 0; i < n; ++i) {
        x = x * 1103515245u + 12345u;
        // Compressible: runs of words with some noise.
        s[i] = (i / 64) % 3 == 0 ? char(x >> 24) : char('a' + (i / 7) % 26);
    }
    return s;
}

class RestWrite : public RestorePeer {};

TEST(RestWriteHeader, LayoutsPinned) {
    // Version 4: marker, version, compression, encryption, build, mod,
    // checksum big-endian, client-dedup byte.
    rcDataHeader_t h{4, 1, 0x82, 30, 3, 0x11223344, 1};
    uint8_t out[16];
    ASSERT_EQ(11u, rcPutDataHeader(out, h));
    EXPECT_EQ(Bytes({0x80, 4, 1, 0x82, 30, 3, 0x11, 0x22, 0x33, 0x44, 1}), Bytes(out, out + 11));
    rcDataHeader_t back{};
    rcParseDataHeader(out, &back);
    EXPECT_EQ(0x11223344u, back.checksum);
    EXPECT_EQ(1, back.clientDedup);
    // Version 3: no dedup byte.
    h.version = 3;
    ASSERT_EQ(10u, rcPutDataHeader(out, h));
    EXPECT_EQ(Bytes({0x80, 3, 1, 0x82, 30, 3, 0x11, 0x22, 0x33, 0x44}), Bytes(out, out + 10));
    // Version 2: five bytes not read, the checksum as stored.
    uint8_t v2[13] = {0x80, 2, 1, 0, 9, 9, 9, 9, 9, 0, 0, 0, 0};
    uint32_t stored = 0xA1B2C3D4;
    memcpy(v2 + 9, &stored, 4);
    rcParseDataHeader(v2, &back);
    EXPECT_EQ(stored, back.checksum);
    EXPECT_EQ(0, back.build);
    EXPECT_EQ(12u, rcDataHeaderLen(2));
    EXPECT_EQ(9u, rcDataHeaderLen(3));
    EXPECT_EQ(10u, rcDataHeaderLen(4));
    EXPECT_EQ(0u, rcDataHeaderLen(5));
}

// Regular, sparse and xattr-carrying files in every stored form come back
// identical: bytes, owner, mode, times, xattrs.
TEST_F(RestWrite, BackedUpFilesComeBackIdenticalInEveryForm) {
    const bool xattrs = hasUserXattrs(src);
    writeFile(src + "/plain", pattern(300000, 1), 0640);
    {
        int fd = open((src + "/sparse").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ASSERT_GE(fd, 0);
        std::string a = pattern(50000, 2);
        ASSERT_EQ(ssize_t(a.size()), pwrite(fd, a.data(), a.size(), 0));
        ASSERT_EQ(ssize_t(a.size()), pwrite(fd, a.data(), a.size(), 4 << 20));
        close(fd);
    }
    writeFile(src + "/xattr", pattern(1000, 3), 0604);
    if (xattrs) {
        ASSERT_EQ(0, setxattr((src + "/xattr").c_str(), "user.colour", "blue", 4, 0));
        ASSERT_EQ(0, setxattr((src + "/xattr").c_str(), "user.size", "large", 5, 0));
    }
    writeFile(src + "/tiny", "x", 0644);
    ASSERT_EQ(0, chown((src + "/plain").c_str(), 1234, 4321));
    for (const char *f : {"/plain", "/sparse", "/xattr", "/tiny"}) {
        struct timespec ts[2] = {{1500000000, 0}, {1500000123, 0}};
        ASSERT_EQ(0, utimensat(AT_FDCWD, (src + f).c_str(), ts, AT_SYMLINK_NOFOLLOW));
    }
    const struct {
        Form form;
        const char *name;
    } forms[] = {{Form::Plain, "plain marker"},
                 {Form::MarkerCompressed, "marker 1, compressed"},
                 {Form::HeaderCompressed, "header, compressed"},
                 {Form::Encrypted, "header, AES"},
                 {Form::EncryptedCompressed, "header, AES over compressed"}};
    uint64_t id = 1;
    for (const auto &f : forms) {
        for (const char *name : {"/plain", "/sparse", "/xattr", "/tiny"}) {
            SCOPED_TRACE(std::string(f.name) + " " + name);
            RestEntry_t *e = backUp(id++, name, f.form);
            restoreObject();
            if (f.form == Form::Encrypted || f.form == Form::EncryptedCompressed) {
                // The key comes from the user, asked through the callback.
                int rc = 0;
                if (rObj->keyRing == nullptr)
                    rObj->keyRing = new_keyRingObject(nullptr, ENCRYPTKEY_PROMPT, 0, &rc);
                log.keyToEnter = "secret-key";
            }
            unlink((dst + name).c_str());
            ASSERT_EQ(0, restoreOne(e));
            EXPECT_TRUE(readFile(src + name) == readFile(dst + name)) << "data differs";
            EXPECT_EQ(describe(src + name), describe(dst + name));
        }
    }
    struct stat st {};
    ASSERT_EQ(0, stat((dst + "/sparse").c_str(), &st));
    EXPECT_LT(uint64_t(st.st_blocks) * 512, uint64_t(st.st_size)) << "the hole was written";
    if (rObj->keyRing != nullptr)
        delete_keyRingObject(rObj->keyRing);
    rObj->keyRing = nullptr;
    if (!xattrs)
        GTEST_SKIP() << "the temporary directory keeps no user xattrs: xattrs not compared";
}

// A directory object comes back as a directory with its mode and times,
// its missing parents made on the way.
TEST_F(RestWrite, DirectoryObject) {
    ASSERT_EQ(0, mkdir((src + "/p").c_str(), 0755));
    ASSERT_EQ(0, mkdir((src + "/p/d").c_str(), 0750));
    struct timespec ts[2] = {{1400000000, 0}, {1400000077, 0}};
    ASSERT_EQ(0, utimensat(AT_FDCWD, (src + "/p/d").c_str(), ts, 0));
    RestEntry_t *e = backUp(600, "/p/d", Form::Plain);
    ASSERT_EQ(0, restoreOne(e));
    struct stat st {};
    ASSERT_EQ(0, stat((dst + "/p/d").c_str(), &st));
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(describe(src + "/p/d"), describe(dst + "/p/d"));
}

// A data header that arrives split over several data verbs gives the same
// file as one that arrives whole.
TEST_F(RestWrite, HeaderSplitAcrossDataVerbs) {
    writeFile(src + "/f", pattern(20000, 4));
    for (size_t piece : {1, 3, 7, 11, 12}) {
        SCOPED_TRACE(piece);
        peerRestore->setDataPiece(piece > 11 ? 32764 : piece);
        RestEntry_t *e = backUp(100 + piece, "/f", Form::HeaderCompressed);
        unlink((dst + "/f").c_str());
        ASSERT_EQ(0, restoreOne(e));
        EXPECT_TRUE(readFile(src + "/f") == readFile(dst + "/f"));
    }
}

TEST_F(RestWrite, BadHeaderVersionAndEncryptionType) {
    writeFile(src + "/f", "some data");
    struct {
        Bytes header;
        int rc;
    } cases[] = {{{0x80, 5, 0, 0, 0, 0, 0, 0, 0, 0, 0}, RC_RW_BAD_HEADER},
                 {{0x80, 4, 0, 0x84, 30, 3, 0, 0, 0, 0, 0}, RC_RW_BAD_ENCR_TYPE}};
    uint64_t id = 200;
    for (auto &c : cases) {
        Bytes data = c.header;
        data.insert(data.end(), 64, 'x');
        putObject(id, data);
        Attrib a{};
        Spec s(src, "/f");
        ASSERT_EQ(0, fioGetAttrib(s, &a, 0));
        RestEntry_t *e = entryFor(id++, "/f", a);
        EXPECT_EQ(c.rc, restoreOne(e));
        EXPECT_NE(0, access((dst + "/f").c_str(), F_OK)) << "a failed restore leaves no file";
    }
}

// The file-exists question: the answer decides, the old file stays when
// the answer is not to replace.
TEST_F(RestWrite, ExistingFileAnswers) {
    writeFile(src + "/f", "new contents");
    struct {
        int answer;
        int rc;
        const char *after;
    } cases[] = {{RC_RW_REPLACE, 0, "new contents"},
                 {RC_RW_NO_REPLACE, RC_RW_USER_SKIP, "old"},
                 {RC_RW_ABORT, RC_RW_ABORT, "old"},
                 {RC_RW_REPLACE_ALL, 0, "new contents"}};
    uint64_t id = 300;
    for (auto &c : cases) {
        SCOPED_TRACE(c.answer);
        writeFile(dst + "/f", "old");
        global.replaceMode = REST_REPLACE_PROMPT;
        global.overwriteMode = REST_OVERWRITE_NEW_ONLY;
        log = CallbackLog();
        log.answers[5] = c.answer;
        RestEntry_t *e = backUp(id++, "/f", Form::Plain);
        EXPECT_EQ(c.rc, restoreOne(e));
        EXPECT_EQ(c.after, readFile(dst + "/f"));
        EXPECT_EQ(1, log.count(5));
    }
    // Replace-all is kept: the next file is replaced without a question.
    EXPECT_EQ(REST_REPLACE_YES, global.replaceMode);
    writeFile(dst + "/f", "old");
    log = CallbackLog();
    RestEntry_t *e = backUp(id++, "/f", Form::Plain);
    EXPECT_EQ(0, restoreOne(e));
    EXPECT_EQ(0, log.count(5));
    EXPECT_EQ("new contents", readFile(dst + "/f"));
}

// A wrong key: the key check fails before anything is written.
TEST_F(RestWrite, WrongKeyIsRefused) {
    writeFile(src + "/f", pattern(5000, 5));
    RestEntry_t *e = backUp(400, "/f", Form::Encrypted, "the right key");
    restoreObject();
    int rc = 0;
    rObj->keyRing = new_keyRingObject(nullptr, ENCRYPTKEY_PROMPT, 0, &rc);
    rObj->keyRing->promptAllowed = 1;
    log.keyToEnter = "a wrong key";
    log.answers[83] = RC_RW_ABORT; // asked again after the failed check: gives up
    EXPECT_EQ(RC_RW_KEY_CHECK, restoreOne(e));
    EXPECT_NE(0, access((dst + "/f").c_str(), F_OK));
    delete_keyRingObject(rObj->keyRing);
    rObj->keyRing = nullptr;
}

TEST_F(RestWrite, NoKeyWithoutPromptIsRefused) {
    writeFile(src + "/f", pattern(500, 6));
    RestEntry_t *e = backUp(401, "/f", Form::Encrypted);
    restoreObject();
    int rc = 0;
    rObj->keyRing = new_keyRingObject(nullptr, ENCRYPTKEY_PROMPT, 1, &rc);
    rObj->keyRing->promptAllowed = 0;
    EXPECT_EQ(RC_RW_NO_KEY, restoreOne(e));
    delete_keyRingObject(rObj->keyRing);
    rObj->keyRing = nullptr;
}

// A full disk: the user is asked (code 6 with 111); skip removes the part
// written, abort ends the restore; neither leaves a file behind.
TEST_F(RestWrite, DiskFullAnswers) {
    std::string small = makeTempDir("rst-small");
    ASSERT_FALSE(small.empty());
    if (run("mount -t tmpfs -o size=64k tmpfs '" + small + "' 2>/dev/null") != 0) {
        rmdir(small.c_str());
        GTEST_SKIP() << "cannot mount a small tmpfs here";
    }
    writeFile(src + "/big", pattern(300000, 7));
    struct {
        int answer;
        int rc;
    } cases[] = {{RC_RW_SKIP, RC_RW_USER_SKIP}, {RC_RW_ABORT, RC_RW_ABORT}};
    uint64_t id = 500;
    for (auto &c : cases) {
        SCOPED_TRACE(c.answer);
        RestEntry_t *e = backUp(id++, "/big", Form::Plain);
        names.push_back(small);
        e->destFs = const_cast<char *>(names.back().c_str());
        log = CallbackLog();
        log.answers[6] = c.answer;
        EXPECT_EQ(c.rc, restoreOne(e));
        EXPECT_EQ(1, log.count(6));
        EXPECT_NE(0, access((small + "/big").c_str(), F_OK)) << "the part written stays";
    }
    run("umount '" + small + "'");
    rmdir(small.c_str());
}

} // namespace
