/*
 * Drives a session through getting, prompting for, storing and wiping its node password, against a
 * real file in a throwaway directory. The usual order is sessNewpswdFI to attach the password
 * information, pswdFGetPassword to fill the session from the file or a prompt, then pswdFCleanUp
 * to write or wipe. Tests that change the process-wide permission record run in a child process,
 * so those changes end with the child and the outcome comes back as a return code.
 */
#include "session/password_access.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "foundation/guarded_memory.h"
#include "options/option_object.h"
#include "options/option_table.h"
#include "platform/system_info.h"
#include "session/password_file.h"
#include "session/process_identity.h"
#include "session/session_object.h"
#include "session/trusted_agent_client.h"
#include "testing/setid_child.h"

namespace {

// A child process increments its own copy, so the count has to be checked inside the child that
// prompted.
int promptedCalls = 0;
// Sets the password in lower case; the tests expect it back as PROMPTED from both the session and
// the file.
int promptWithPassword(Sess_o *s) {
    promptedCalls++;
    s->sessSetPassword("prompted");
    return 0;
}
int promptRefused(Sess_o *) {
    promptedCalls++;
    return 137;
}

// A session of node NODE1 for server SRV1 with PASSWORDACCESS GENERATE and
// its password file in a temporary directory.
class PasswordAccess : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/pswd_access_test_XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(tmpl));
        dir = tmpl;
        opts = new clientOptions(ctCLBackup, optionTable, 999, optSharedOptionTable);
        snprintf(opts->passworddir, sizeof opts->passworddir, "%s", dir.c_str());
        snprintf(opts->nodename, sizeof opts->nodename, "NODE1");
        snprintf(opts->servername, sizeof opts->servername, "SRV1");
        // Has to be set before new_SessionObject, which with GENERATE attaches the password
        // information and with 0 leaves pswdFI null.
        opts->passwordaccess = PSWD_ACCESS_GENERATE;
        s = new_SessionObject(opts, 0);
        ASSERT_NE(nullptr, s);
        s->sessSetString(5, "NODE1");
        path = dir + "/ZIM.PWD";
        promptedCalls = 0;
    }
    void TearDown() override {
        delete_SessionObject(s);
        delete opts;
        std::string cmd = "rm -rf '" + dir + "'";
        ASSERT_EQ(0, system(cmd.c_str()));
    }
    // Writes the record directly, with the key held in s->pswdFI, so that must exist. A failed
    // ASSERT here leaves only this helper; the calling test runs on.
    void store(const char *pswd) {
        ASSERT_EQ(0, dsSetPassword(s->pswdFI, PSWD_TYPE_SERVER, nullptr, nullptr, pswd, "NODE1",
                                   "SRV1", nullptr, nullptr, nullptr, path.c_str()));
    }
    // Reads the file rather than the session. The return code is dropped: out starts zeroed, so a
    // read that fills nothing in gives an empty string.
    std::string stored() {
        char node[] = "NODE1";
        char out[65] = {};
        dsGetPassword(s->pswdFI, PSWD_TYPE_SERVER, nullptr, nullptr, out, node, "SRV1", nullptr,
                      nullptr, nullptr, path.c_str(), 0);
        return out;
    }
    // Runs fn in a child whose permission record says whether it may use the file.
    template <typename Fn> int withAuthorisation(int authorised, Fn fn) {
        return runInChild([&] {
            psPermRecord_t *rec = dsGetSystemInfo()->privileges;
            if (rec == nullptr)
                rec = dsGetSystemInfo()->privileges = psExtPConstructor(nullptr);
            rec->pswdAuthorized = authorised;
            return fn();
        });
    }
    std::string dir, path;
    clientOptions *opts = nullptr;
    Sess_o *s = nullptr;
};

TEST_F(PasswordAccess, SetUpChoosesFileOrTrustedAgent) {
    // With ownerUid 0, real uid 0 is the owner and uses the file; another uid uses it only through
    // setUid 1; with setUid 0 it needs the trusted agent.
    struct Case {
        uint32_t realUid;
        int32_t setUid;
        int32_t expectAgent;
    } cases[] = {{0, 0, 0}, {SETID_CHILD_UID, 1, 0}, {SETID_CHILD_UID, 0, 1}};
    for (const Case &c : cases) {
        int rc = runInChild([&] {
            psPermRecord_t *rec = psExtPConstructor(nullptr);
            rec->realUid = c.realUid;
            rec->setUid = c.setUid;
            rec->ownerUid = 0;
            // Must be in place before the constructor, which picks file or agent from it.
            dsGetSystemInfo()->privileges = rec;
            // Construction with GENERATE sets the information up itself.
            Sess_o *made = new_SessionObject(opts, 0);
            CHILD_CHECK(made != nullptr && made->pswdFI != nullptr);
            CHILD_CHECK(made->sessGetBool(24) == c.expectAgent);
            CHILD_CHECK((made->callbacks.getPassword == pswdFGetPassword) == !c.expectAgent);
            delete_SessionObject(made);
            // The set-up itself, on a session made without it.
            opts->passwordaccess = 0;
            Sess_o *s = new_SessionObject(opts, 0);
            CHILD_CHECK(s != nullptr && s->pswdFI == nullptr);
            // Set before sessNewpswdFI, which copies the callback into pswdFI->getVersion when the
            // file is used.
            s->callbacks.getPasswordVersion = promptWithPassword;
            CHILD_CHECK(sessNewpswdFI(s) == 0);
            CHILD_CHECK(s->pswdFI != nullptr);
            CHILD_CHECK(pswdFIgetneedTA(s->pswdFI) == c.expectAgent);
            CHILD_CHECK(s->sessGetBool(24) == c.expectAgent);
            CHILD_CHECK(s->pswdFI->path == path);
            CHILD_CHECK(s->pswdFI->keyReady == 1);
            CHILD_CHECK(s->pswdFI->setUid == c.setUid);
            if (c.expectAgent) {
                CHILD_CHECK(s->callbacks.getPassword != pswdFGetPassword);
                CHILD_CHECK(s->callbacks.encrypt == taPswdEncrypt &&
                            s->callbacks.decrypt == taPswdDecrypt);
            } else {
                CHILD_CHECK(s->callbacks.getPassword == pswdFGetPassword);
                CHILD_CHECK(s->pswdFI->getVersion == promptWithPassword);
            }
            delete_SessionObject(s);
            return 0;
        });
        EXPECT_EQ(0, rc) << c.realUid << " " << c.setUid;
    }
    EXPECT_EQ(0, pswdFIgetneedTA(nullptr));
}

TEST_F(PasswordAccess, StoredPasswordIsLoadedAndWipedAtCleanUp) {
    ASSERT_EQ(0, sessNewpswdFI(s));
    store("SECRET");
    ASSERT_EQ(0, pswdFGetPassword(s));
    EXPECT_STREQ("SECRET", s->password);
    // Flag 17 records that the password came from the file; pswdFCleanUp wipes the session's copy
    // in that case and leaves the stored record alone.
    EXPECT_EQ(1, s->sessGetBool(17));
    ASSERT_EQ(0, pswdFCleanUp(s));
    EXPECT_STREQ("", s->password);
    EXPECT_EQ(0, s->sessGetBool(17));
    EXPECT_EQ("SECRET", stored());
}

TEST_F(PasswordAccess, PasswordAlreadyHeldLeavesTheFileAlone) {
    ASSERT_EQ(0, sessNewpswdFI(s));
    s->sessSetPassword("held");
    ASSERT_EQ(0, pswdFGetPassword(s));
    EXPECT_STREQ("HELD", s->password);
    // Nothing was stored, so the file must still be missing: the call neither needed nor created
    // it.
    EXPECT_NE(0, access(path.c_str(), F_OK));
    EXPECT_EQ(0, s->sessGetBool(17));
}

TEST_F(PasswordAccess, AuthorisedProcessPromptsAndStoresAfterAcceptance) {
    int rc = withAuthorisation(1, [&] {
        CHILD_CHECK(sessNewpswdFI(s) == 0);
        // Set-up has already taken its callback, so the prompt is replaced in the information
        // itself.
        s->pswdFI->getVersion = promptWithPassword;
        CHILD_CHECK(pswdFGetPassword(s) == 0);
        CHILD_CHECK(promptedCalls == 1);
        // The prompt only marks the password for writing; the file is written by pswdFCleanUp,
        // which then drops the mark.
        CHILD_CHECK(s->pswdFI->writePswd == 1);
        CHILD_CHECK(pswdFCleanUp(s) == 0);
        CHILD_CHECK(s->pswdFI->writePswd == 0);
        CHILD_CHECK(stored() == "PROMPTED");
        CHILD_CHECK(strcmp(s->password, "PROMPTED") == 0); // not from the file: kept
        // A second round finds it in the file.
        s->sessClearPassword();
        CHILD_CHECK(pswdFGetPassword(s) == 0);
        CHILD_CHECK(promptedCalls == 1);
        CHILD_CHECK(strcmp(s->password, "PROMPTED") == 0);
        struct stat st;
        CHILD_CHECK(stat(path.c_str(), &st) == 0 && (st.st_mode & 07777) == 0600);
        return 0;
    });
    EXPECT_EQ(0, rc);
}

TEST_F(PasswordAccess, MissingPasswordWithoutPrompt) {
    // Not authorised: the read's code, no prompt.
    int rc = withAuthorisation(0, [&] {
        CHILD_CHECK(sessNewpswdFI(s) == 0);
        s->pswdFI->getVersion = promptWithPassword;
        CHILD_CHECK(pswdFGetPassword(s) == PSWD_RC_NOT_FOUND);
        CHILD_CHECK(promptedCalls == 0);
        return 0;
    });
    EXPECT_EQ(0, rc);
    // Authorised, and the prompt is refused: its code.
    rc = withAuthorisation(1, [&] {
        CHILD_CHECK(sessNewpswdFI(s) == 0);
        s->pswdFI->getVersion = promptRefused;
        CHILD_CHECK(pswdFGetPassword(s) == 137);
        CHILD_CHECK(s->pswdFI->writePswd == 0);
        return 0;
    });
    EXPECT_EQ(0, rc);
}

TEST_F(PasswordAccess, CleanUpReportsAFileThatCannotBeWritten) {
    // Has to come before sessNewpswdFI, which builds the path from it. procfs lets nobody create a
    // file there, not even root, so the write fails whoever runs the test.
    snprintf(opts->passworddir, sizeof opts->passworddir, "/proc/self/no_such_dir");
    ASSERT_EQ(0, sessNewpswdFI(s));
    s->sessSetPassword("pw");
    pswdFIsetWritePswd(s->pswdFI);
    EXPECT_EQ(PSWD_RC_FILE_ERROR, pswdFCleanUp(s));
    // The mark is dropped on failure too, so a later clean-up does not try again.
    EXPECT_EQ(0, s->pswdFI->writePswd);
    EXPECT_STREQ("PW", s->password);
}

TEST_F(PasswordAccess, OtherPasswordsMakeTheirOwnInformation) {
    opts->passwordaccess = 0; // a session without password-file information
    delete_SessionObject(s);
    s = new_SessionObject(opts, 0);
    ASSERT_NE(nullptr, s);
    ASSERT_EQ(nullptr, s->pswdFI);
    // Makes pswdFI on demand, since the constructor made none.
    ASSERT_EQ(0, pswdFSetOtherPswd(s, "VMHOST1", "vmadmin", "VMPW", PSWD_TYPE_VM));
    ASSERT_NE(nullptr, s->pswdFI);
    char user[65] = {}, pw[65] = {};
    ASSERT_EQ(0, pswdFGetOtherPswd(s, "VMHOST1", user, pw, PSWD_TYPE_VM));
    EXPECT_STREQ("vmadmin", user);
    EXPECT_STREQ("VMPW", pw);
    EXPECT_EQ(PSWD_RC_NOT_FOUND, pswdFGetOtherPswd(s, "VMHOST2", user, pw, PSWD_TYPE_VM));
    // 109 answers both a null session and, below, a session with null options.
    EXPECT_EQ(109, pswdFGetOtherPswd(nullptr, "X", user, pw, PSWD_TYPE_VM));
    clientOptions *saved = s->options;
    s->options = nullptr;
    EXPECT_EQ(109, pswdFSetOtherPswd(s, "X", "u", "p", PSWD_TYPE_NAS));
    s->options = saved;
}

TEST_F(PasswordAccess, DirectoryPathGetsHashedServerName) {
    ASSERT_EQ(0, sessNewpswdFI(s));
    std::string before = s->pswdFI->path;
    pswdFAddserverName(s); // names a file: unchanged
    EXPECT_EQ(before, s->pswdFI->path);
    // Cuts the path back to the directory with its trailing slash, the form to which
    // pswdFAddserverName appends a name.
    snprintf(s->pswdFI->path, before.size() + 13, "%s/", dir.c_str());
    s->sessSetString(34, "SERVERA");
    pswdFAddserverName(s);
    std::string now = s->pswdFI->path;
    // Directory, slash, eight digits and .PWD: 28 + 1 + 8 + 4 = 41 characters with this template.
    ASSERT_EQ(dir.size() + 1 + 8 + 4, now.size());
    EXPECT_EQ(".PWD", now.substr(now.size() - 4));
    EXPECT_EQ(std::string::npos, now.substr(dir.size() + 1, 8).find_first_not_of("0123456789"));
}

} // namespace
