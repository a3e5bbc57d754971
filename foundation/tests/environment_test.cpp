/*
 * Checks how environment variables are read into slots and buffers, how they are written, and how
 * a set-id program switches between its privileged ids and those of its caller. Tests that change
 * variables in their own process do so through EnvVars, which restores them at scope end. Slots
 * are filled from a table by euGetEnvironment and must be released with euFreeEnvironment. The
 * set-id test runs itself again in a child process, because secure mode is fixed when a program
 * starts.
 */
#include "foundation/environment.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <sys/auxv.h>
#include <unistd.h>

#include "foundation/guarded_memory.h"
#include "testing/setid_child.h"

namespace {

// Sets variables for one test and restores them afterwards.
class EnvVars {
public:
    // The stored flag separates a variable that was unset from one that was set but empty; the
    // first is removed again, the second gets its empty value back.
    ~EnvVars() {
        for (auto &[name, old] : saved_) {
            if (old.first)
                setenv(name.c_str(), old.second.c_str(), 1);
            else
                unsetenv(name.c_str());
        }
    }
    // The old value has to be recorded before the change. A null value removes the variable.
    void set(const char *name, const char *value) {
        remember(name);
        if (value)
            setenv(name, value, 1);
        else
            unsetenv(name);
    }

private:
    // Records a name only the first time. A test that sets one variable eight times must get back
    // the value from before the first call, not its own seventh value.
    void remember(const char *name) {
        for (auto &s : saved_)
            if (s.first == name)
                return;
        // Copied into a string because the pointer from getenv may not survive a later setenv or
        // unsetenv.
        const char *v = getenv(name);
        saved_.push_back({name, {v != nullptr, v ? v : ""}});
    }
    // Holds the name, then whether the variable was set, then its old value.
    std::vector<std::pair<std::string, std::pair<bool, std::string>>> saved_;
};

TEST(Environment, DefaultTableNamesEveryProductVariableInOrder) {
    const char *names[] = {"VUD_LOG",     "VUD_DIR",     "VUD_CONFIG",  "LANG",
                           "VUDI_LOG",    "VUDI_DIR",    "VUDI_CONFIG", "VUDODBC_CONFIG",
                           "VUDODBC_DIR", "VUDODBC_LOG", "VUDG_DIR",    "VUD_CDP"};
    // Runs parallel to names, so position i in both arrays describes table entry i. Slot names do
    // not always follow the variable: VUDODBC_DIR fills envODBC_DIR, and VUDG_DIR fills envSAGUI.
    char **slots[] = {&envVUD_LOG,  &envVUD_DIR,  &envVUD_CONFIG,  &envLANG,
                      &envVUDI_LOG, &envVUDI_DIR, &envVUDI_CONFIG, &envODBC_CONFIG,
                      &envODBC_DIR, &envODBC_LOG, &envSAGUI,       &envVUD_CDP};
    for (int i = 0; i < 12; ++i) {
        EXPECT_STREQ(names[i], dfltVarList[i].varName);
        EXPECT_EQ(slots[i], dfltVarList[i].varValue);
    }
    // An empty name ends the table. A new entry changes this index, the loop bound and both
    // arrays.
    EXPECT_EQ('\0', dfltVarList[12].varName[0]);
}

TEST(Environment, SlotsGetCopiesWithoutEnclosingQuotes) {
    struct Case {
        const char *value;    // null: unset
        const char *expected; // null: slot stays null
    } cases[] = {
        {"\"/opt/my dir/vud.opt\"", "/opt/my dir/vud.opt"},
        {"'/etc/x'", "/etc/x"},
        {"\"/etc/x'", "\"/etc/x'"}, // different quote characters
        {"\"", "\""},               // one character is no pair
        {"\"\"", ""},
        {"plain", "plain"},
        {"", ""},
        {nullptr, nullptr},
    };
    EnvVars env;
    for (const Case &c : cases) {
        char *slot = nullptr;
        // The slot starts as null on each pass, so a value found in it later was put there by this
        // call.
        envVarListEntry table[] = {{"VUD_TEST_SLOT", &slot}, {"", nullptr}};
        env.set("VUD_TEST_SLOT", c.value);
        euGetEnvironment(table);
        // An unset variable leaves the slot null, while one set to "" gives an allocated empty
        // string; callers can tell the two apart.
        if (c.expected == nullptr) {
            EXPECT_EQ(nullptr, slot) << c.value;
        } else {
            ASSERT_NE(nullptr, slot) << c.value;
            EXPECT_STREQ(c.expected, slot);
            EXPECT_EQ(0, chkSnake(slot, __FILE_NAME__, __LINE__)); // a guarded block
        }
        // The environment keeps the value as it was.
        if (c.value) {
            EXPECT_STREQ(c.value, getenv("VUD_TEST_SLOT"));
        }
        // Freeing also resets the slot to null, and must cope with a slot that was never filled,
        // as in the last case.
        euFreeEnvironment(table);
        EXPECT_EQ(nullptr, slot);
    }
}

TEST(Environment, GetEnvVariableNeedsRoomForTheTerminator) {
    EnvVars env;
    env.set("VUD_TEST_VALUE", "abcde");
    char out[16];
    // Filled with a non-zero byte, so that the empty string below proves the call wrote a
    // terminator.
    memset(out, 'x', sizeof out);
    // "abcde" needs 6 bytes with its terminator. With 5 the call fails and leaves an empty string,
    // not a shortened value.
    EXPECT_EQ(0, psGetEnvVariable("VUD_TEST_VALUE", out, 5));
    EXPECT_STREQ("", out);
    EXPECT_EQ(1, psGetEnvVariable("VUD_TEST_VALUE", out, 6));
    EXPECT_STREQ("abcde", out);

    env.set("VUD_TEST_VALUE", nullptr);
    strcpy(out, "old");
    EXPECT_EQ(0, psGetEnvVariable("VUD_TEST_VALUE", out, 16));
    EXPECT_STREQ("", out);
    EXPECT_EQ(0, psGetEnvVariable("", out, 16));
    EXPECT_EQ(0, psGetEnvVariable(nullptr, out, 16));
    EXPECT_EQ(0, psGetEnvVariable("PATH", nullptr, 16));
    EXPECT_EQ(0, psGetEnvVariable("PATH", out, 0));
}

TEST(Environment, PutEnvVariableKeepsItsOwnCopy) {
    EnvVars env;
    env.set("VUD_TEST_PUT", nullptr);
    std::string value = "first";
    ASSERT_EQ(1, psPutEnvVariable("VUD_TEST_PUT", value.c_str()));
    // Changes the caller's string after the call; the environment must not be looking at that
    // buffer.
    value.assign("changed by the caller");
    EXPECT_STREQ("first", getenv("VUD_TEST_PUT"));

    // A null value does not remove the variable: it stays set, with an empty text.
    EXPECT_EQ(1, psPutEnvVariable("VUD_TEST_PUT", nullptr));
    EXPECT_STREQ("", getenv("VUD_TEST_PUT"));
    EXPECT_EQ(0, psPutEnvVariable("", "x"));
    EXPECT_EQ(0, psPutEnvVariable(nullptr, "x"));
    EXPECT_EQ(0, psPutEnvVariable("A=B", "x")); // refused by the system
}

// In a program running set-id the path variables are not taken from the
// caller; others still are.
TEST(Environment, SetIdProgramIgnoresCallersPathVariables) {
    // The test body serves both processes: the child takes this branch and returns at its end, so
    // it does not start a child of its own.
    if (inSetIdChild()) {
        // Non-zero when the kernel started the program in secure mode; without it the checks below
        // would prove nothing.
        ASSERT_NE(0u, getauxval(AT_SECURE));
        EXPECT_EQ(nullptr, euGetEnv("VUD_DIR"));
        EXPECT_EQ(nullptr, euGetEnv("NLSPATH"));
        char out[64];
        EXPECT_EQ(0, psGetEnvVariable("VUD_CONFIG", out, sizeof out));
        EXPECT_EQ(1, psGetEnvVariable("VUD_TEST_OTHER", out, sizeof out));
        EXPECT_STREQ("visible", out);
        // A null table stands for the default one, whose slots are the global env variables
        // checked next.
        euGetEnvironment(nullptr);
        EXPECT_EQ(nullptr, envVUD_DIR);
        EXPECT_EQ(nullptr, envVUD_CONFIG);
        EXPECT_EQ(nullptr, envVUD_LOG);
        ASSERT_NE(nullptr, envLANG);
        EXPECT_STREQ("de_DE", envLANG);
        euFreeEnvironment(nullptr);
        return;
    }
    // The string selects the test to run in the child, so it must match this test's suite and
    // name.
    int rc = runAsSetIdChild("Environment.SetIdProgramIgnoresCallersPathVariables",
                             {{"VUD_DIR", "/tmp/evil"},
                              {"VUD_CONFIG", "/tmp/evil/vud.opt"},
                              {"VUD_LOG", "/tmp/evil"},
                              {"NLSPATH", "/tmp/evil/%N"},
                              {"LANG", "de_DE"},
                              {"VUD_TEST_OTHER", "visible"}});
    if (rc == -1)
        GTEST_SKIP() << "needs root to run a set-user-id copy of the test";
    EXPECT_EQ(0, rc);

    // The same variables are taken in an ordinary program.
    EnvVars env;
    env.set("VUD_DIR", "/opt/here");
    EXPECT_STREQ("/opt/here", euGetEnv("VUD_DIR"));
}

// ---------------------------------------------------------------------------
// Extended permissions (each case in a child: ids and state are per process)

class ExtPerms : public ::testing::Test {
protected:
    // A skip in SetUp keeps the test body from running.
    void SetUp() override {
        if (geteuid() != 0)
            GTEST_SKIP() << "needs root to take the ids of a set-id program";
    }
};

// Serves as both user and group id; what matters is that it is not 0.
constexpr uid_t kUser = 43210;

// All three ids are compared because the saved one decides whether the privileged id can be taken
// again. A failed query counts as a mismatch.
bool idsAre(uid_t r, uid_t e, uid_t s) {
    uid_t a, b, c;
    return getresuid(&a, &b, &c) == 0 && a == r && b == e && c == s;
}

bool gidsAre(gid_t r, gid_t e, gid_t s) {
    gid_t a, b, c;
    return getresgid(&a, &b, &c) == 0 && a == r && b == e && c == s;
}

// Both switches return 0 when they changed the state and 1 when it was already as asked. The
// process starts in the enabled state.
TEST_F(ExtPerms, SetUidProgramKeepsPrivilegedIdsAsSavedIds) {
    EXPECT_EQ(0, runInChild([] {
                  // Real ids of a user, effective and saved of root: a set-id
                  // program started by that user.
                  CHILD_CHECK(setresgid(kUser, 0, 0) == 0);
                  CHILD_CHECK(setresuid(kUser, 0, 0) == 0);
                  CHILD_CHECK(vudInExtPermsState() == 1);
                  CHILD_CHECK(vudEnableExtPerms() == 1);

                  // An arbitrary marker: a successful switch must leave errno as the caller had
                  // it.
                  errno = 4711;
                  CHILD_CHECK(vudDisableExtPerms() == 0);
                  CHILD_CHECK(errno == 4711);
                  // The effective id drops to the user's while 0 stays behind as the saved id,
                  // which is what lets the enabling below succeed.
                  CHILD_CHECK(idsAre(kUser, kUser, 0));
                  CHILD_CHECK(gidsAre(kUser, kUser, 0));
                  CHILD_CHECK(vudInExtPermsState() == 0);
                  CHILD_CHECK(vudDisableExtPerms() == 1);

                  CHILD_CHECK(vudEnableExtPerms() == 0);
                  CHILD_CHECK(errno == 4711);
                  CHILD_CHECK(idsAre(kUser, 0, 0));
                  CHILD_CHECK(gidsAre(kUser, 0, 0));
                  CHILD_CHECK(vudEnableExtPerms() == 1);

                  // Any number of rounds.
                  CHILD_CHECK(vudDisableExtPerms() == 0);
                  CHILD_CHECK(idsAre(kUser, kUser, 0));
                  CHILD_CHECK(vudEnableExtPerms() == 0);
                  CHILD_CHECK(idsAre(kUser, 0, 0));
                  return 0;
              }));
}

// With real ids of 0 there is nothing to drop to, so the ids stay the same and only the recorded
// state changes.
TEST_F(ExtPerms, RootOnlyTogglesTheState) {
    EXPECT_EQ(0, runInChild([] {
                  CHILD_CHECK(vudDisableExtPerms() == 0);
                  CHILD_CHECK(vudInExtPermsState() == 0);
                  CHILD_CHECK(idsAre(0, 0, 0));
                  CHILD_CHECK(gidsAre(0, 0, 0));
                  CHILD_CHECK(vudEnableExtPerms() == 0);
                  CHILD_CHECK(vudInExtPermsState() == 1);
                  return 0;
              }));
}

TEST_F(ExtPerms, RefusedChangeOfIdsStopsTheSwitch) {
    // Enabling a set-user-id program whose saved id has been given up.
    EXPECT_EQ(0, runInChild([] {
                  CHILD_CHECK(setresuid(kUser, 0, 0) == 0);
                  CHILD_CHECK(vudDisableExtPerms() == 0);
                  // Allowed without privilege, as kUser is already the real id. It overwrites the
                  // saved 0, so no way back to root is left.
                  CHILD_CHECK(setresuid(kUser, kUser, kUser) == 0);
                  errno = 0;
                  CHILD_CHECK(vudEnableExtPerms() == -1);
                  CHILD_CHECK(errno == EPERM);
                  // After a refusal the state must still say disabled, in agreement with the ids.
                  CHILD_CHECK(vudInExtPermsState() == 0);
                  CHILD_CHECK(idsAre(kUser, kUser, kUser));
                  return 0;
              }));
    // The same for the group of a set-group-id program.
    EXPECT_EQ(0, runInChild([] {
                  CHILD_CHECK(setresgid(kUser, 0, 0) == 0);
                  // Comes after the group change, which needs root; this line gives up root for
                  // good, leaving only the group ids to switch.
                  CHILD_CHECK(setresuid(kUser, kUser, kUser) == 0);
                  CHILD_CHECK(vudDisableExtPerms() == 0);
                  CHILD_CHECK(gidsAre(kUser, kUser, 0));
                  CHILD_CHECK(setresgid(kUser, kUser, kUser) == 0);
                  CHILD_CHECK(vudEnableExtPerms() == -1);
                  CHILD_CHECK(errno == EPERM);
                  CHILD_CHECK(vudInExtPermsState() == 0);
                  CHILD_CHECK(gidsAre(kUser, kUser, kUser));
                  return 0;
              }));
}

} // namespace
