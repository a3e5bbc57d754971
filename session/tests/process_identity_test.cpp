/*
 * Checks how a program finds its own path, under which user ids it runs and when it switches
 * between them, and also the local user checks and the cache of id names. Environment, working
 * directory and user ids belong to the whole process, so tests that change them do it in a child,
 * which reports through a pipe or its exit code. In the permission tests psExtPConstructor
 * examines a program file, fills a record and may lower the effective id; psExtPEnable and
 * psExtPDisable then work from the record stored in the system info.
 */
#include "session/process_identity.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <vector>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/auxv.h>
#include <sys/stat.h>
#include <unistd.h>

#include "foundation/guarded_memory.h"
#include "platform/system_info.h"
#include "platform/user_names.h"
#include "session/id_names.h"
#include "testing/setid_child.h"

namespace {

// Programs in a temporary directory: "bin1" holds a non-executable "tool",
// "bin2" an executable one.
class WhoAmI : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/whoami_test_XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(tmpl));
        dir = tmpl;
        ASSERT_EQ(0, chmod(dir.c_str(), 0755));
        for (const char *d : {"/bin1", "/bin2"})
            ASSERT_EQ(0, mkdir((dir + d).c_str(), 0755));
        make(dir + "/bin1/tool", 0644);
        make(dir + "/bin2/tool", 0755);
    }
    void TearDown() override {
        std::string cmd = "rm -rf '" + dir + "'";
        ASSERT_EQ(0, system(cmd.c_str()));
    }
    // O_EXCL turns a leftover file into an error. The umask can cut the mode given to open, so
    // chmod sets it exactly; the execute bits decide the search results.
    static void make(const std::string &path, mode_t mode) {
        int fd = open(path.c_str(), O_CREAT | O_WRONLY | O_EXCL, mode);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(2, write(fd, "#!", 2));
        close(fd);
        ASSERT_EQ(0, chmod(path.c_str(), mode));
    }
    // psWhoAmI in a child with the given PATH and working directory; the
    // resolved path (or "rc=N").
    std::string resolve(const char *name, const std::string &path, const std::string &cwd) {
        // PATH and the working directory change only after the fork, so the test process keeps its
        // own. If chdir fails, the child writes nothing and the result is an empty text.
        int fds[2];
        if (pipe(fds) != 0)
            return "pipe";
        pid_t pid = fork();
        if (pid == 0) {
            close(fds[0]);
            setenv("PATH", path.c_str(), 1);
            if (chdir(cwd.c_str()) != 0)
                _exit(1);
            // Starting from null makes a success that set no output show up as "(untouched)".
            char *out = nullptr;
            int rc = psWhoAmI(name, &out);
            std::string text = rc == 0 ? (out ? out : "(untouched)") : "rc=" + std::to_string(rc);
            (void)!write(fds[1], text.data(), text.size());
            _exit(0);
        }
        // The parent's copy of the write end must be closed, or read would never see the end of
        // the pipe and the loop below would hang.
        close(fds[1]);
        std::string text;
        char buf[512];
        ssize_t n;
        // Reading to the end comes before waitpid, so the child cannot block on a full pipe while
        // the parent waits for it.
        while ((n = read(fds[0], buf, sizeof buf)) > 0)
            text.append(buf, static_cast<size_t>(n));
        close(fds[0]);
        waitpid(pid, nullptr, 0);
        return text;
    }
    std::string dir;
};

TEST_F(WhoAmI, ResolvesTheProgramsAbsolutePath) {
    // bin1 comes first, but its tool has mode 0644, so the search must pass it by and go on to
    // bin2.
    const std::string path = dir + "/bin1:" + dir + "/bin2";
    struct Case {
        const char *name;
        std::string pathVar, cwd, expected;
    } cases[] = {
        // A bare name: the first directory with an executable file.
        {"tool", path, "/", dir + "/bin2/tool"},
        {"tool", dir + "/bin1", "/", "rc=-1"}, // only a non-executable one
        {"missing", path, "/", "rc=-1"},
        // An empty element stands for the current directory.
        {"tool", ":" + dir + "/bin1", dir + "/bin2", dir + "/bin2/./tool"},
        // A name with "/" as it is, relative ones after the working directory.
        {"bin2/tool", "/nowhere", dir, dir + "/bin2/tool"},
        {"./tool", "/nowhere", dir + "/bin2", dir + "/bin2/./tool"},
        {"bin1/tool", path, dir, "rc=-1"},
        {"bin1", path, dir, "rc=-1"}, // a directory
    };
    for (const Case &c : cases)
        EXPECT_EQ(c.expected, resolve(c.name, c.pathVar, c.cwd)) << c.name << " " << c.pathVar;
    std::string abs = dir + "/bin2/tool";
    EXPECT_EQ(abs, resolve(abs.c_str(), "", "/"));
}

TEST_F(WhoAmI, EmptyNameLeavesTheOutputAlone) {
    char marker[] = "marker";
    char *out = marker;
    EXPECT_EQ(0, psWhoAmI("", &out));
    // Both sides are char pointers, so this compares addresses and shows that the pointer was not
    // replaced by an equal text.
    EXPECT_EQ(marker, out);
    EXPECT_EQ(0, psWhoAmI(nullptr, &out));
    EXPECT_EQ(marker, out);

    std::string abs = dir + "/bin2/tool";
    ASSERT_EQ(0, psWhoAmI(abs.c_str(), &out));
    EXPECT_EQ(abs, out);
    EXPECT_EQ(0, VUD_FREE(out)); // a guarded copy
}

// A set-id program takes its path from the kernel, not from argv[0] or PATH.
TEST(WhoAmISetId, TakesTheKernelsPathOfTheExecutable) {
    // The test plays two parts: the normal run goes on to runAsSetIdChild below, which starts this
    // test again in a set-id copy, and the copy takes this branch.
    if (inSetIdChild()) {
        ASSERT_NE(0u, getauxval(AT_SECURE));
        char exe[PATH_MAX];
        // readlink adds no terminator, so one byte is held back for it.
        ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
        ASSERT_GT(n, 0);
        exe[n] = '\0';
        char *out = nullptr;
        // Either name would lead to another program if it were believed, the second one through
        // PATH, yet the result must be the running executable.
        ASSERT_EQ(0, psWhoAmI("/bin/sh", &out));
        EXPECT_STREQ(exe, out);
        VUD_FREE(out);
        ASSERT_EQ(0, psWhoAmI("sh", &out));
        EXPECT_STREQ(exe, out);
        VUD_FREE(out);
        return;
    }
    // The string is this test's own suite and name, so renaming the test means changing it here
    // too.
    int rc = runAsSetIdChild("WhoAmISetId.TakesTheKernelsPathOfTheExecutable", {{"PATH", "/bin"}});
    if (rc == -1)
        GTEST_SKIP() << "needs root to run a set-user-id copy of the test";
    EXPECT_EQ(0, rc);
}

// ---------------------------------------------------------------------------
// Permission record

class PermRecord : public ::testing::Test {
protected:
    // A skip leaves dir blank, and TearDown still runs afterwards, which is why it looks at dir
    // before removing anything.
    void SetUp() override {
        if (geteuid() != 0)
            GTEST_SKIP() << "needs root to make files of other owners";
        char tmpl[] = "/tmp/perm_record_test_XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(tmpl));
        dir = tmpl;
        // mkdtemp creates the directory with mode 0700, which would keep the children running as
        // an ordinary user from reaching the program file.
        ASSERT_EQ(0, chmod(dir.c_str(), 0755));
    }
    void TearDown() override {
        if (!dir.empty()) {
            std::string cmd = "rm -rf '" + dir + "'";
            ASSERT_EQ(0, system(cmd.c_str()));
        }
    }
    // The owner is set before the mode because chown can clear the set-user-id bit, which a mode
    // such as 04755 needs to keep.
    std::string make(const char *name, mode_t mode, uid_t owner) {
        std::string p = dir + "/" + name;
        int fd = open(p.c_str(), O_CREAT | O_WRONLY | O_EXCL, 0600);
        EXPECT_GE(fd, 0);
        close(fd);
        EXPECT_EQ(0, chown(p.c_str(), owner, 0));
        EXPECT_EQ(0, chmod(p.c_str(), mode));
        return p;
    }
    std::string dir;
};

TEST_F(PermRecord, IdsOnlyWithoutAPath) {
    psPermRecord_t *rec = psExtPConstructor(nullptr);
    ASSERT_NE(nullptr, rec);
    EXPECT_EQ(getuid(), rec->realUid);
    EXPECT_EQ(geteuid(), rec->effUid);
    EXPECT_EQ(getgid(), rec->realGid);
    EXPECT_EQ(getegid(), rec->effGid);
    EXPECT_EQ(0, rec->dropped);
    EXPECT_EQ(0, rec->pswdAuthorized);
    EXPECT_EQ(0, VUD_FREE(rec));
    char empty[] = "";
    rec = psExtPConstructor(empty);
    ASSERT_NE(nullptr, rec);
    EXPECT_EQ(0, rec->dropped);
    VUD_FREE(rec);
}

TEST_F(PermRecord, RootProgramIsAuthorisedAndPathBecomesItsDirectory) {
    std::string prog = make("prog", 0755, 0);
    std::string text = prog;
    psPermRecord_t *rec = psExtPConstructor(text.data());
    ASSERT_NE(nullptr, rec);
    // The constructor cuts the path inside the buffer, but the string object keeps its old size,
    // so the comparison must go through c_str, which stops at the terminator.
    EXPECT_EQ(dir + "/", text.c_str());
    EXPECT_EQ(1, rec->pswdAuthorized);
    EXPECT_EQ(0, rec->needSwitch);
    EXPECT_EQ(0, rec->setUid);
    // dropped is 1 although no id changes: lowering sets the effective id to the real one, and
    // both are 0 here.
    EXPECT_EQ(1, rec->dropped);
    EXPECT_EQ(0u, geteuid()); // root's effective id is its real id
    VUD_FREE(rec);
}

TEST_F(PermRecord, SetUidRootProgramRunByAUser) {
    std::string prog = make("prog", 04755, 0);
    EXPECT_EQ(0, runInChild([prog] {
                  // A user's real id with effective and saved id 0 is the state in which the
                  // kernel starts a set-user-id root program for that user.
                  CHILD_CHECK(setresuid(SETID_CHILD_UID, 0, 0) == 0);
                  std::string text = prog;
                  psPermRecord_t *rec = psExtPConstructor(text.data());
                  CHILD_CHECK(rec != nullptr);
                  CHILD_CHECK(rec->realUid == SETID_CHILD_UID && rec->effUid == 0);
                  CHILD_CHECK(rec->ownerUid == 0 && rec->setUid == 1);
                  CHILD_CHECK(rec->pswdAuthorized == 0 && rec->needSwitch == 1);
                  CHILD_CHECK(rec->dropped == 1);
                  uid_t r, e, s;
                  CHILD_CHECK(getresuid(&r, &e, &s) == 0);
                  // Only the effective id is lowered. The saved id stays 0, which is what allows
                  // it to be raised again later.
                  CHILD_CHECK(r == SETID_CHILD_UID && e == SETID_CHILD_UID && s == 0);
                  return 0;
              }));
}

TEST_F(PermRecord, PlainUserProgram) {
    std::string prog = make("prog", 0755, SETID_CHILD_UID);
    EXPECT_EQ(0, runInChild([prog] {
                  CHILD_CHECK(setresuid(SETID_CHILD_UID, SETID_CHILD_UID, SETID_CHILD_UID) == 0);
                  std::string text = prog;
                  psPermRecord_t *rec = psExtPConstructor(text.data());
                  CHILD_CHECK(rec != nullptr);
                  CHILD_CHECK(rec->setUid == 0 && rec->pswdAuthorized == 0);
                  CHILD_CHECK(rec->needSwitch == 0);
                  return 0;
              }));
}

TEST_F(PermRecord, NoRegularFileRecordsTheProcessIdsAndDropsNothing) {
    EXPECT_EQ(0, runInChild([this] {
                  CHILD_CHECK(setresuid(SETID_CHILD_UID, 0, 0) == 0);
                  std::string text = dir; // a directory
                  // With no program file to judge, the process ids decide: real and effective id
                  // differ, so setUid is 1, and effective id 0 gives pswdAuthorized 1. The same
                  // ids with a real set-user-id file gave 0. The path is not cut either.
                  psPermRecord_t *rec = psExtPConstructor(text.data());
                  CHILD_CHECK(rec != nullptr);
                  CHILD_CHECK(rec->setUid == 1 && rec->ownerUid == 0);
                  CHILD_CHECK(rec->pswdAuthorized == 1); // effective user id 0
                  CHILD_CHECK(rec->dropped == 0);
                  CHILD_CHECK(geteuid() == 0);
                  CHILD_CHECK(text == dir);
                  return 0;
              }));
}

} // namespace

// ---------------------------------------------------------------------------
// Raising and lowering the effective user id

namespace {

TEST_F(PermRecord, EnableAndDisableSwitchOnlyWhenNeeded) {
    std::string setuidProg = make("suid", 04755, 0);
    std::string rootProg = make("rootprog", 0755, 0);
    // A set-user-id root program run by a user: the first enable raises the
    // effective id, nested ones only count; the last disable lowers it.
    EXPECT_EQ(0, runInChild([setuidProg] {
                  CHILD_CHECK(setresuid(SETID_CHILD_UID, 0, 0) == 0);
                  std::string text = setuidProg;
                  // The functions below take no argument and find the record in the system info,
                  // so it has to be stored there first.
                  dsGetSystemInfo()->privileges = psExtPConstructor(text.data());
                  CHILD_CHECK(geteuid() == SETID_CHILD_UID);
                  CHILD_CHECK(psGetpswdA() == 0);
                  errno = 1234;
                  // The result is 1 only when the effective id really changes. Over the two
                  // enables and two disables the nesting goes 1, 2, 1, 0 and the results are 1, 0,
                  // 0, 1.
                  CHILD_CHECK(psExtPEnable() == 1 && geteuid() == 0);
                  CHILD_CHECK(errno == 1234);
                  CHILD_CHECK(psExtPEnable() == 0 && geteuid() == 0);
                  CHILD_CHECK(psExtPDisable() == 0 && geteuid() == 0);
                  CHILD_CHECK(psExtPDisable() == 1 && geteuid() == SETID_CHILD_UID);
                  psSetpswdA();
                  CHILD_CHECK(psGetpswdA() == 1);
                  return 0;
              }));
    // Root: nothing to switch.
    EXPECT_EQ(0, runInChild([rootProg] {
                  std::string text = rootProg;
                  dsGetSystemInfo()->privileges = psExtPConstructor(text.data());
                  CHILD_CHECK(psGetpswdA() == 1);
                  CHILD_CHECK(psExtPEnable() == 0 && psExtPDisable() == 0);
                  CHILD_CHECK(geteuid() == 0);
                  return 0;
              }));
    // Without a record.
    EXPECT_EQ(0, runInChild([] {
                  VUD_FREE(dsGetSystemInfo()->privileges);
                  dsGetSystemInfo()->privileges = nullptr;
                  CHILD_CHECK(psGetpswdA() == 0);
                  CHILD_CHECK(psExtPEnable() == 0 && psExtPDisable() == 0);
                  return 0;
              }));
}

// In these rows an unauthorised caller passes only with 1 and 1. An authorised one passes with 1
// and 2, or with 0 and 0, but not with 0 and a nonzero key setting.
TEST(CanUseEncryption, Table) {
    struct Case {
        int authorised, passwordAccess, encryptKey, expect;
    } cases[] = {
        {0, 1, 1, 1},                                           // not authorised, GENERATE, SAVE
        {0, 1, 0, 0}, {0, 0, 1, 0}, {0, 0, 0, 0}, {1, 1, 2, 1}, // authorised with GENERATE
        {1, 0, 0, 1},                                           // authorised with PROMPT
        {1, 0, 2, 0},                                           // logs 1106
        {1, 0, 1, 0},
    };
    for (const Case &c : cases)
        EXPECT_EQ(c.expect, psCanUseEncryption(c.authorised, c.passwordAccess, c.encryptKey))
            << c.authorised << c.passwordAccess << c.encryptKey;
}

TEST(LocalUserPassword, Checks) {
    // A null user name gives 109 and an unknown one 212. With a null password only the existence
    // of the user is checked, so root gives 0.
    EXPECT_EQ(109, psVerifyLocalUsernamePassword(nullptr, nullptr));
    EXPECT_EQ(212, psVerifyLocalUsernamePassword("no_such_user_vud_test", nullptr));
    EXPECT_EQ(0, psVerifyLocalUsernamePassword("root", nullptr));
    if (getuid() == 0) {
        EXPECT_EQ(928, psVerifyLocalUsernamePassword("root", "surely-not-roots-password"));
        EXPECT_EQ(0, runInChild([] {
                      // Real and effective id are now an ordinary user's and only the saved id is
                      // 0. The answers must be the same as for root.
                      CHILD_CHECK(setresuid(SETID_CHILD_UID, SETID_CHILD_UID, 0) == 0);
                      CHILD_CHECK(psVerifyLocalUsernamePassword("root", "x") == 928);
                      CHILD_CHECK(psVerifyLocalUsernamePassword("root", nullptr) == 0);
                      return 0;
                  }));
    }
    char owner[PS_NAME_BUFFER_LEN];
    psGetOwner(owner);
    char expect[PS_NAME_BUFFER_LEN];
    UidToName(getuid(), expect);
    EXPECT_STREQ(expect, owner);
    EXPECT_STREQ("SRV", psGetServerName("OTHER", "SRV"));
}

// ---------------------------------------------------------------------------
// Name cache

std::vector<uint32_t> cachedIds(idNode_t *head) {
    // The list is a ring whose last node points back to head, so the loop tests after each step
    // and stops on reaching head again. An empty list has a null head and is caught first.
    std::vector<uint32_t> ids;
    if (head == nullptr)
        return ids;
    idNode_t *n = head;
    do {
        ids.push_back(n->id);
        n = n->next;
    } while (n != head);
    return ids;
}

TEST(NameCache, MostRecentFirstAndLeastRecentEvicted) {
    idObject_t *cache = new_idObject();
    ASSERT_NE(nullptr, cache);
    char name[PS_NAME_BUFFER_LEN];
    // The last argument picks the list, 0 for users and 1 for groups. A null buffer or the value 2
    // gives 109.
    EXPECT_EQ(109, cache->idObjGetName(cache, 0, nullptr, 0));
    EXPECT_EQ(109, cache->idObjGetName(cache, 0, name, 2));
    ASSERT_EQ(0, cache->idObjGetName(cache, 0, name, 0));
    char root[PS_NAME_BUFFER_LEN];
    UidToName(0, root);
    EXPECT_STREQ(root, name);
    ASSERT_EQ(0, cache->idObjGetName(cache, 0, name, 1)); // groups are a list of their own
    EXPECT_EQ(1u, cache->priv.groupCount);

    // These 127 ids and user 0 make 128, exactly ID_CACHE_MAX, so nothing is evicted yet. Ids
    // without a user take up a place too.
    for (uint32_t id = 900001; id <= 900127; id++)
        ASSERT_EQ(0, cache->idObjGetName(cache, id, name, 0));
    EXPECT_EQ(ID_CACHE_MAX, cache->priv.userCount);
    // 0 is now the least recently used; asking for it again moves it ahead.
    ASSERT_EQ(0, cache->idObjGetName(cache, 0, name, 0));
    EXPECT_STREQ(root, name);
    std::vector<uint32_t> ids = cachedIds(cache->priv.userHead);
    ASSERT_EQ(ID_CACHE_MAX, ids.size());
    EXPECT_EQ(0u, ids[0]);
    EXPECT_EQ(900001u, ids.back());
    // One more distinct id evicts 900001, the least recently used.
    ASSERT_EQ(0, cache->idObjGetName(cache, 900129, name, 0));
    EXPECT_STREQ("900129", name); // no such user: the number
    ids = cachedIds(cache->priv.userHead);
    EXPECT_EQ(ID_CACHE_MAX, ids.size());
    EXPECT_EQ(900129u, ids[0]);
    EXPECT_EQ(0u, ids[1]);
    EXPECT_EQ(ids.end(), std::find(ids.begin(), ids.end(), 900001u));
    delete_idObject(cache);
    delete_idObject(nullptr);
}

} // namespace
