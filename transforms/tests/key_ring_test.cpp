// The encryption key ring: ids, cursors and the reset rule, what handles
// hand out, the keys kept in the password file or got from the trusted
// agent, and a generated key found again by a new process.
#include "transforms/key_ring.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "foundation/guarded_memory.h"
#include "foundation/memory_pools.h"
#include "options/option_object.h"
#include "options/option_table.h"
#include "platform/system_info.h"
#include "session/password_cipher.h"
#include "session/password_file.h"
#include "session/process_identity.h"
#include "session/session_object.h"
#include "testing/delta_files.h"
#include "transforms/encrypt_key_migration.h"

namespace {

const char CHILD_DIR_ENV[] = "VUD_KEYRING_CHILD_DIR";

class KeyRing : public ::testing::Test {
protected:
    void SetUp() override {
        mpPoolInit();
        keyDestroyGlobalKeyRing();
        keyInitGlobalKeyRing();
        ASSERT_NE(nullptr, keyGetGlobalKeyRing());
        const char *childDir = getenv(CHILD_DIR_ENV);
        dir = childDir != nullptr ? childDir : temp.path;
        ASSERT_FALSE(dir.empty());
        options = new clientOptions(ctCLBackup, optionTable, 999, optSharedOptionTable);
        snprintf(options->servername, sizeof options->servername, "SRV1");
        snprintf(options->passworddir, sizeof options->passworddir, "%s", dir.c_str());
        session = new_SessionObject(options, 0);
        ASSERT_NE(nullptr, session);
        session->sessSetString(5, "NODE1");
        dsSystemInfo_t *info = dsGetSystemInfo();
        createdPrivileges = info->privileges == nullptr;
        if (createdPrivileges)
            info->privileges = psExtPConstructor(nullptr);
        ASSERT_NE(nullptr, info->privileges);
        savedAuthorised = info->privileges->pswdAuthorized;
        authorise(1);
    }
    void TearDown() override {
        for (keyRingObject *h : handles)
            delete_keyRingObject(h);
        if (session != nullptr)
            delete_SessionObject(session);
        delete options;
        keyDestroyGlobalKeyRing();
        dsSystemInfo_t *info = dsGetSystemInfo();
        if (createdPrivileges) {
            VUD_FREE(info->privileges);
            info->privileges = nullptr;
        } else if (info->privileges != nullptr) {
            info->privileges->pswdAuthorized = savedAuthorised;
        }
    }
    void authorise(int on) { dsGetSystemInfo()->privileges->pswdAuthorized = on; }
    keyRingObject *handle(int encryptKey, int runAsService = 0) {
        int rc = -1;
        keyRingObject *h = new_keyRingObject(session, encryptKey, runAsService, &rc);
        EXPECT_EQ(0, rc);
        EXPECT_NE(nullptr, h);
        handles.push_back(h);
        return h;
    }
    static char *add(keyRingObject *h, const char *text) {
        snprintf(h->keyBuffer, KEY_TEXT_SIZE, "%s", text);
        return h->add(h);
    }
    // The ring as (id, text, valid) triples.
    static std::string ringText() {
        std::string s;
        for (keyEntry_t *e = keyGetGlobalKeyRing()->first; e != nullptr; e = e->next)
            s += std::to_string(e->id) + ":" + e->keyText + (e->valid ? "+" : "") + " ";
        return s;
    }
    std::string pswdFile() const { return dir + "/ZIM.PWD"; }

    vudtest::TempDir temp;
    std::string dir;
    clientOptions *options = nullptr;
    Sess_o *session = nullptr;
    std::vector<keyRingObject *> handles;
    bool createdPrivileges = false;
    int32_t savedAuthorised = 0;
};

TEST_F(KeyRing, HandleSettingsFollowTheOptions) {
    keyRingObject *h = handle(ENCRYPTKEY_PROMPT, 1);
    EXPECT_EQ(0u, h->storeLocally);
    EXPECT_EQ(0u, h->promptAllowed);
    keyRingObject *d = h->dup(h, session);
    ASSERT_NE(nullptr, d);
    handles.push_back(d);
    EXPECT_EQ(0u, d->storeLocally);
    EXPECT_EQ(0u, d->promptAllowed);
    keyRingObject *g = handle(ENCRYPTKEY_GENERATE);
    EXPECT_EQ(1u, g->storeLocally);
    EXPECT_EQ(1u, g->promptAllowed);
    EXPECT_EQ(0u, g->migrateMode);
    delete_keyRingObject(nullptr);
}

TEST_F(KeyRing, IdsCursorAndReset) {
    keyRingObject *h = handle(ENCRYPTKEY_PROMPT);
    EXPECT_EQ(nullptr, h->get(h)); // empty, nothing stored
    EXPECT_STREQ("KEY1", add(h, "KEY1"));
    EXPECT_STREQ("KEY2", add(h, "KEY2"));
    EXPECT_EQ(std::string(KEY_TEXT_SIZE, '\0'), std::string(h->keyBuffer, KEY_TEXT_SIZE));
    EXPECT_EQ("1:KEY1 2:KEY2 ", ringText());
    h->reset(h); // neither valid: the first goes, the last always stays
    EXPECT_EQ("2:KEY2 ", ringText());

    EXPECT_STREQ("KEY2", h->get(h));
    h->setValid(h);
    EXPECT_STREQ("KEY3", add(h, "KEY3"));
    EXPECT_STREQ("KEY4", add(h, "KEY4"));
    h->reset(h); // the valid one stays, and the last
    EXPECT_EQ("2:KEY2+ 4:KEY4 ", ringText());
    EXPECT_STREQ("KEY2", h->get(h));
    EXPECT_STREQ("KEY4", h->get(h));
    EXPECT_EQ(nullptr, h->get(h));   // past the end ...
    EXPECT_STREQ("KEY2", h->get(h)); // ... and the head again
    EXPECT_STREQ("KEY5", add(h, "KEY5"));
    EXPECT_EQ("2:KEY2+ 4:KEY4 5:KEY5 ", ringText()); // ids follow the last entry
    EXPECT_FALSE(vudtest::fileExists(pswdFile()));
}

TEST_F(KeyRing, SetValidMarksTheFirstEqualText) {
    keyRingObject *h = handle(ENCRYPTKEY_PROMPT);
    add(h, "SAME");
    add(h, "OTHER");
    add(h, "SAME");
    h->setValid(h); // the cursor is entry 3; entry 1 has its text
    EXPECT_EQ("1:SAME+ 2:OTHER 3:SAME ", ringText());
    h->setValid(h);
    EXPECT_EQ("1:SAME+ 2:OTHER 3:SAME ", ringText());
    keyRingObject *fresh = handle(ENCRYPTKEY_PROMPT);
    fresh->setValid(fresh); // no cursor: nothing
    EXPECT_EQ("1:SAME+ 2:OTHER 3:SAME ", ringText());
}

// A key handed out stays readable while its holder uses it, even after
// another handle removed its entry; the holder's cursor moves on.
TEST_F(KeyRing, HandedOutKeysOutliveTheirEntries) {
    keyRingObject *a = handle(ENCRYPTKEY_PROMPT), *b = handle(ENCRYPTKEY_PROMPT);
    add(b, "FIRST");
    add(b, "SECOND");
    add(b, "THIRD");
    char *held = a->get(a);
    ASSERT_STREQ("FIRST", held);
    b->reset(b);
    EXPECT_EQ("3:THIRD ", ringText());
    EXPECT_STREQ("FIRST", held);
    EXPECT_STREQ("THIRD", a->get(a));
    EXPECT_STREQ("THIRD", held); // the holder's one buffer, replaced
    a->setValid(a);
    EXPECT_EQ("3:THIRD+ ", ringText());
}

// A process that may not read the password file gets the stored keys from
// the trusted agent: all three slots, in slot order, valid.
TEST_F(KeyRing, KeysFromTheTrustedAgent) {
    authorise(0);
    options->passwordaccess = 1;
    static int calls;
    static uint8_t keySeen[PSWD_KEY_SIZE];
    calls = 0;
    session->callbacks.encrypt = [](Sess_o *, const uint8_t *in, uint32_t inLength, uint8_t *out,
                                    uint32_t *outLength, uint8_t type, const uint8_t *key) {
        ++calls;
        if (in != nullptr || inLength != 0 || type != 1 || *outLength < PSWD_KEY_SLOTS_SIZE)
            return 131;
        memcpy(keySeen, key, PSWD_KEY_SIZE);
        memset(out, 0, PSWD_KEY_SLOTS_SIZE);
        strcpy(reinterpret_cast<char *>(out), "CURRENT");
        strcpy(reinterpret_cast<char *>(out) + 64, "SAVED1");
        memset(out + 128, 'x', 64); // a full slot: 64 characters
        *outLength = PSWD_KEY_SLOTS_SIZE;
        return 0;
    };
    keyRingObject *h = handle(ENCRYPTKEY_SAVE);
    EXPECT_STREQ("CURRENT", h->get(h));
    EXPECT_EQ("1:CURRENT+ 2:SAVED1+ 3:" + std::string(64, 'x') + "+ ", ringText());
    EXPECT_EQ(1, calls);
    uint8_t expect[PSWD_KEY_SIZE];
    psSetUpCryptoKey(expect, "NODE1");
    EXPECT_EQ(0, memcmp(expect, keySeen, PSWD_KEY_SIZE));
    EXPECT_STREQ("SAVED1", h->get(h));
    EXPECT_FALSE(vudtest::fileExists(pswdFile()));

    // A refused request leaves the ring empty for a handle of a new ring.
    keyDestroyGlobalKeyRing();
    keyInitGlobalKeyRing();
    session->callbacks.encrypt = [](Sess_o *, const uint8_t *, uint32_t, uint8_t *, uint32_t *,
                                    uint8_t, const uint8_t *) { return 168; };
    keyRingObject *g = handle(ENCRYPTKEY_SAVE);
    EXPECT_EQ(nullptr, g->get(g));
    EXPECT_EQ("", ringText());
}

// A key added with SAVE goes to the password file, enciphered; a handle of
// an empty ring reads it back, valid, and does not write what it read.
TEST_F(KeyRing, SavedKeyComesBackFromThePasswordFile) {
    keyRingObject *h = handle(ENCRYPTKEY_SAVE);
    EXPECT_EQ(nullptr, h->get(h)); // no file yet
    add(h, "FIRSTKEY");
    ASSERT_TRUE(vudtest::fileExists(pswdFile()));
    struct stat st;
    ASSERT_EQ(0, stat(pswdFile().c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 0777);
    vudtest::Bytes raw = vudtest::readFile(pswdFile());
    EXPECT_EQ(std::string::npos, std::string(raw.begin(), raw.end()).find("FIRSTKEY"));

    keyDestroyGlobalKeyRing();
    keyInitGlobalKeyRing();
    keyRingObject *g = handle(ENCRYPTKEY_SAVE);
    EXPECT_STREQ("FIRSTKEY", g->get(g));
    EXPECT_EQ("1:FIRSTKEY+ ", ringText());
    add(g, "LATERKEY"); // this handle filled the ring from the file
    EXPECT_EQ(raw, vudtest::readFile(pswdFile()));

    // A prompt-only handle of an empty ring never reads the file.
    keyDestroyGlobalKeyRing();
    keyInitGlobalKeyRing();
    keyRingObject *p = handle(ENCRYPTKEY_PROMPT);
    EXPECT_EQ(nullptr, p->get(p));
    EXPECT_EQ("", ringText());
}

// A key changed with SAVE rewrites the stored record.  The copies that the
// rewrite keeps are meant for a record under the old host key; made from a
// record under the node key they hold no key, and a new ring offers only the
// stored key.  Copies made from a host-key record are keys and come back.
TEST_F(KeyRing, RewrittenRecordOffersOnlyRealKeys) {
    keyRingObject *h = handle(ENCRYPTKEY_SAVE);
    add(h, "FIRSTKEY");
    keyDestroyGlobalKeyRing();
    keyInitGlobalKeyRing();
    keyRingObject *g = handle(ENCRYPTKEY_SAVE); // a new process: it sets a new key
    add(g, "SECONDKEY");

    keyDestroyGlobalKeyRing();
    keyInitGlobalKeyRing();
    keyRingObject *r = handle(ENCRYPTKEY_SAVE);
    EXPECT_STREQ("SECONDKEY", r->get(r));
    EXPECT_EQ("1:SECONDKEY+ ", ringText());
    EXPECT_EQ(nullptr, r->get(r));

    // The same file with a current record under the old host key: its
    // conversion keeps both copies, and they are keys.
    uint8_t host[PSWD_KEY_SIZE];
    ASSERT_EQ(1, getCryptoKeyV1(host));
    auto enc = [&](const char *text) {
        uint8_t out[64];
        EXPECT_EQ(0, pswdCipherData(PSWD_ENCIPHER, host, reinterpret_cast<const uint8_t *>(text),
                                    uint32_t(strlen(text)), out));
        return vudtest::Bytes(out, out + strlen(text));
    };
    vudtest::Bytes file(71, 0);
    auto put = [&](const vudtest::Bytes &b) { file.insert(file.end(), b.begin(), b.end()); };
    const vudtest::Bytes node = enc("NODE1"), key = enc("OLDHOSTKEY");
    put({1, 0xEF, 1, 0, 0, 0, 4, 0, 0, 0, 4, 0, 0, 0, 5, 0, 0, 0, 5, 0, 0, 0, uint8_t(key.size())});
    put(vudtest::Bytes{'N', 'U', 'L', 'L', 'S', 'R', 'V', '1', 'N', 'O', 'D', 'E', '1'});
    put(node);
    put(key);
    ASSERT_TRUE(vudtest::writeFile(pswdFile(), file.data(), file.size()));
    char node1[] = "NODE1";
    uint8_t nodeKey[PSWD_KEY_SIZE];
    psSetUpCryptoKey(nodeKey, "NODE1");
    pswdFileInfo info{};
    memcpy(info.key, nodeKey, sizeof nodeKey);
    info.keyReady = 1;
    char slots[PSWD_KEY_SLOTS_SIZE];
    ASSERT_EQ(0, dsGetPassword(&info, PSWD_TYPE_ENCRYPTION, slots, nullptr, nullptr, node1, "SRV1",
                               nullptr, nullptr, nullptr, pswdFile().c_str(), 1));
    keyDestroyGlobalKeyRing();
    keyInitGlobalKeyRing();
    keyRingObject *n = handle(ENCRYPTKEY_SAVE);
    add(n, "NEWKEY");
    keyDestroyGlobalKeyRing();
    keyInitGlobalKeyRing();
    keyRingObject *m = handle(ENCRYPTKEY_SAVE);
    EXPECT_STREQ("NEWKEY", m->get(m));
    EXPECT_EQ("1:NEWKEY+ 2:OLDHOSTKEY+ 3:OLDHOSTKEY ", ringText());
}

// A generated key stored by this process is found by a new process.
TEST_F(KeyRing, GeneratedKeyFoundByANewProcess) {
    keyRingObject *h = handle(ENCRYPTKEY_GENERATE);
    ASSERT_EQ(nullptr, h->get(h));
    char generated[KEY_TEXT_SIZE];
    vudtest::Rng r(static_cast<uint64_t>(getpid()));
    for (int i = 0; i < 32; ++i)
        generated[i] = "0123456789ABCDEF"[r.below(16)];
    generated[32] = '\0';
    ASSERT_STREQ(generated, add(h, generated));

    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        setenv(CHILD_DIR_ENV, dir.c_str(), 1);
        execl("/proc/self/exe", "test_transforms",
              "--gtest_filter=KeyRing.DISABLED_FindStoredKeyAsANewProcess",
              "--gtest_also_run_disabled_tests", static_cast<char *>(nullptr));
        _exit(127);
    }
    int status = 0;
    ASSERT_EQ(pid, waitpid(pid, &status, 0));
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(0, WEXITSTATUS(status));
    vudtest::Bytes found = vudtest::readFile(dir + "/found");
    EXPECT_EQ(std::string(generated), std::string(found.begin(), found.end()));
}

// Run by the test above in a new process: the ring starts empty there.
TEST_F(KeyRing, DISABLED_FindStoredKeyAsANewProcess) {
    if (getenv(CHILD_DIR_ENV) == nullptr)
        GTEST_SKIP() << "runs only as the child of GeneratedKeyFoundByANewProcess";
    ASSERT_EQ("", ringText());
    keyRingObject *h = handle(ENCRYPTKEY_GENERATE);
    char *key = h->get(h);
    ASSERT_NE(nullptr, key);
    ASSERT_NE(nullptr, keyGetGlobalKeyRing()->first);
    EXPECT_EQ(1u, keyGetGlobalKeyRing()->first->valid);
    ASSERT_TRUE(vudtest::writeFile(dir + "/found", reinterpret_cast<const uint8_t *>(key),
                                   strlen(key)));
}

TEST_F(KeyRing, KeyMoveRunsOncePerProcess) {
    authorise(0);
    options->passwordaccess = 1;
    options->encryptkey = ENCRYPTKEY_SAVE;
    static int calls;
    calls = 0;
    session->callbacks.encrypt = [](Sess_o *, const uint8_t *, uint32_t, uint8_t *out,
                                    uint32_t *outLength, uint8_t, const uint8_t *) {
        ++calls;
        memset(out, 0, *outLength);
        strcpy(reinterpret_cast<char *>(out), "MOVED");
        return 0;
    };
    migrateEncryptKey(session);
    migrateEncryptKey(session);
    EXPECT_EQ(1, calls);
    EXPECT_EQ("1:MOVED+ ", ringText());
}

} // namespace
