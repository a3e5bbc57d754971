// Option sources: one source read into the object, the directories and log
// names from the environment, the post-processing after every source, the
// user check, the DOMAIN lists, the language helpers, reset and release.
#include "options/tests/option_sources_fixture.h"

#include "foundation/guarded_memory.h"
#include "messages/trace.h"
#include "platform/mount_table.h"
#include "platform/system_info.h"
#include "restore/incl_excl.h"
#include "testing/isolated_rerun.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

namespace {

// Flattens the linked list into a vector in list order, so that one comparison checks content and
// order together. A null list gives an empty vector.
std::vector<std::string> names(const DomainEntryList *list) {
    std::vector<std::string> out;
    for (; list != nullptr; list = list->next)
        out.push_back(list->name);
    return out;
}

// ---- Reading one source ------------------------------------------------------

TEST_F(SourcesTest, EachSourceIsReadByItsReaderWithTheGivenSourceCode) {
    // The three values differ from each other, and 7 also differs from the default of 5 that the
    // reset test expects for CHECKTHRESHOLDS, so a match below shows that the file was really
    // read.
    write("vud.sys", "CHECKTHRESHOLDS 7\nSERVERNAME srv\n  TCPPORT 1600\n");
    std::string opt = write("my.opt", "MAXCMDRETRIES 5\n");
    std::string upd = write("upd.opt", "NFSTIMEOUT 9\n");
    std::string single = write("single.opt", "MINMIGFILESIZE 77\n");
    freshFromEnv(ctCLSpaceMGT);

    char none[1] = "";
    EXPECT_EQ(optProcessOptions(opts_, optStoreSysFile, none, OPT_SRC_FILE, err_), 0);
    EXPECT_EQ(opts_->checkthresholds, 7);
    EXPECT_EQ(opts_->tcpport, 1600);
    EXPECT_EQ(std::string(err_->fileName), path("vud.sys")); // the default search

    EXPECT_EQ(optProcessOptions(opts_, optStoreUserFile, opt.data(), OPT_SRC_FILE, err_), 0);
    EXPECT_EQ(opts_->maxcmdretries, 5);
    EXPECT_EQ(std::string(err_->fileName), opt);

    // The source code is the object's for the call, then restored.
    EXPECT_EQ(optProcessOptions(opts_, optStoreUpdateFile, upd.data(), OPT_SRC_UPDUSR, err_), 0);
    EXPECT_EQ(opts_->nfstimeout, 9);
    uint16_t bits = 0;
    // The entry of NFSTIMEOUT keeps the code it was set under, even though the object's own
    // curSource has already gone back to its initial value. A return of 1 means the entry was
    // found.
    ASSERT_EQ(opts_->optGetSourceEntry(opts_->optGetOptionId("NFSTIMEOUT"), &bits), 1);
    EXPECT_EQ(bits, OPT_SRC_UPDUSR);
    EXPECT_EQ(opts_->curSource, static_cast<int16_t>(OPT_SRC_INITIAL));

    // The single options file is read in valid mode 1, which takes options
    // the user file may not hold; mode 4 is left behind.
    EXPECT_EQ(optProcessOptions(opts_, optStoreSingleFile, single.data(), OPT_SRC_FILE, err_), 0);
    EXPECT_EQ(opts_->minmigfilesize, 77u);
    uint32_t mode = 0;
    opts_->optGetValidMode(&mode);
    EXPECT_EQ(mode, OPT_MODE_USER_FILE);
}

TEST_F(SourcesTest, FailuresAreStoredInTheRecordUnlessItHolds420) {
    freshFromEnv(ctCLSpaceMGT);
    std::string missing = path("nowhere.opt");
    // A file that cannot be found is reported three ways: as the return value, as the code in the
    // record and as the file name in the record.
    EXPECT_EQ(optProcessOptions(opts_, optStoreUserFile, missing.data(), OPT_SRC_FILE, err_), 406);
    EXPECT_EQ(err_->rc, 406);
    EXPECT_EQ(std::string(err_->fileName), missing);

    // A code stored before stays when the read itself leaves the record alone.
    std::string good = write("good.opt", "CHECKTHRESHOLDS 3\n");
    resetError();
    err_->rc = OPT_RC_KEEP;
    EXPECT_EQ(optProcessOptions(opts_, optStoreUserFile, good.data(), OPT_SRC_FILE, err_), 0);
    EXPECT_EQ(err_->rc, OPT_RC_KEEP);
    // Zero is refused as a value for CHECKTHRESHOLDS. The record is cleared before the read
    // because it still holds the kept code, and the check below wants to see 400 stored.
    std::string bad = write("bad.opt", "CHECKTHRESHOLDS 0\n");
    resetError();
    EXPECT_EQ(optProcessOptions(opts_, optStoreUserFile, bad.data(), OPT_SRC_FILE, err_), 400);
    EXPECT_EQ(err_->rc, 400);

    // No record, or a source that does not exist.
    EXPECT_EQ(optProcessOptions(opts_, optStoreUserFile, bad.data(), OPT_SRC_FILE, nullptr), 109);
    resetError();
    // The cast makes a store value that no reader handles. The source code passed here differs
    // from the initial one, so the last check shows that a failing call does not leave its own
    // code in curSource.
    EXPECT_EQ(
        optProcessOptions(opts_, static_cast<optionStore_e>(7), bad.data(), OPT_SRC_UPDSYS, err_),
        109);
    EXPECT_EQ(opts_->curSource, static_cast<int16_t>(OPT_SRC_INITIAL));
}

// ---- Environment -------------------------------------------------------------

TEST_F(SourcesTest, TheInstallationDirectoryComesFromVudDir) {
    // The trailing slash is there on purpose: it must be gone from dsDir, or the names built from
    // it would hold a double slash.
    setEnv("VUD_DIR", "/opt/x/");
    freshFromEnv(ctCLSpaceMGT);
    EXPECT_STREQ(opts_->dsDir, "/opt/x");
    EXPECT_STREQ(opts_->language, "/opt/x/vudclientV3.cat");
    // Only the path that was tried matters here. The file need not exist, so the open may fail,
    // and the handle is closed only when there is one.
    char sys[OPTF_PATH_SIZE] = "";
    FILE *f = optOpenSystemOptionFile(opts_, sys, "r");
    if (f != nullptr)
        fclose(f);
    EXPECT_STREQ(sys, "/opt/x/vud.sys");

    // Without VUD_DIR the built-in directory of the client kind.
    setEnv("VUD_DIR", nullptr);
    // The removal of VUD_DIR is seen only because freshFromEnv fills the slots again; fresh
    // followed by optEnvVarInit would work on the slots filled before.
    freshFromEnv(ctCLBackup);
    EXPECT_STREQ(opts_->dsDir, OPT_DEFAULT_BA_DIR);
    EXPECT_STREQ(opts_->language, "/opt/velmar/zim/client/ba/bin/vudclientV3.cat");
    // The API kind takes its directory from VUDI_DIR, so this variable too has to go before the
    // built-in API directory can show.
    setEnv("VUDI_DIR", nullptr);
    freshFromEnv(ctCLAPI);
    EXPECT_STREQ(opts_->dsDir, OPT_DEFAULT_API_DIR);
}

TEST_F(SourcesTest, LogNamesGoToTheLogDirectoryOrTheWorkingDirectory) {
    // SetUp has cleared VUD_LOG, so the working directory is all that is left to place the logs
    // in. PWD must be set before freshFromEnv, which takes the environment over into the slots.
    setEnv("PWD", dir_.c_str());
    freshFromEnv(ctCLBackup);
    EXPECT_EQ(std::string(opts_->errorlogname), path("vuderror.log"));
    EXPECT_EQ(std::string(opts_->schedlogname), path("vudsched.log"));
    EXPECT_EQ(std::string(opts_->auditlogname), path("vudaudit.log"));
    EXPECT_STREQ(opts_->logDir, "");

    // The slash at the end must be dropped from logDir and must not be doubled in the log names.
    // This test never makes the directory, so the names are formed without it.
    std::string logs = path("logs") + "/";
    setEnv("VUD_LOG", logs.c_str());
    freshFromEnv(ctCLBackup);
    EXPECT_EQ(std::string(opts_->logDir), path("logs"));
    EXPECT_EQ(std::string(opts_->logDirInUse), path("logs"));
    EXPECT_EQ(std::string(opts_->errorlogname), path("logs/vuderror.log"));
    EXPECT_EQ(std::string(opts_->schedlogname), path("logs/vudsched.log"));
    EXPECT_EQ(std::string(opts_->auditlogname), path("logs/vudaudit.log"));
}

TEST_F(SourcesTest, TheApiClientTakesItsOwnVariables) {
    setEnv("VUDI_DIR", path("api").c_str());
    setEnv("VUDI_CONFIG", path("api.opt").c_str());
    setEnv("VUDI_LOG", path("apilogs").c_str());
    // A decoy: if the API kind looked at VUD_LOG as well, logDir and the error log name below
    // would show this path.
    setEnv("VUD_LOG", "/not/for/the/api");
    freshFromEnv(ctCLAPI);
    EXPECT_EQ(std::string(opts_->dsDir), path("api"));
    EXPECT_EQ(std::string(opts_->userOptFile), path("api.opt"));
    EXPECT_EQ(std::string(opts_->logDir), path("apilogs"));
    EXPECT_EQ(std::string(opts_->errorlogname), path("apilogs/vuierror.log"));

    // A bare error-log name set before goes into the log directory; a path
    // stays as it is.
    struct {
        const char *given;
        std::string expected;
    } cases[] = {{"mine.log", path("apilogs/mine.log")}, {"/var/x.log", "/var/x.log"}};
    for (auto &c : cases) {
        // The order matters: fresh gives a new object, the name goes in, and only then does
        // optEnvVarInit run, which is the step that looks at a name already present. The slots
        // still hold the variables set above, so they need no refresh.
        fresh(ctCLAPI);
        StrCpy(opts_->errorlogname, c.given);
        optEnvVarInit(opts_);
        EXPECT_EQ(std::string(opts_->errorlogname), c.expected) << c.given;
    }
}

// ---- Post-processing -----------------------------------------------------------

TEST_F(SourcesTest, ScheduleAndAuditLogsFollowTheErrorLog) {
    freshFromEnv(ctCLBackup);
    // Leaves out the excludes of the operating system, which have a test of their own and play no
    // part in the log names.
    TEST_SKIPSYSTEMEXCLUDE.set = 1;
    // The directory part of the error log is what the other two logs take over: "/var/log/h/e.log"
    // gives "/var/log/h/" and then "vudsched.log" or "vudaudit.log". The names that optEnvVarInit
    // had put there give way.
    StrCpy(opts_->errorlogname, "/var/log/h/e.log");
    EXPECT_EQ(optPostProcessOptions(opts_, err_), 0);
    EXPECT_STREQ(opts_->schedlogname, "/var/log/h/vudsched.log");
    EXPECT_STREQ(opts_->auditlogname, "/var/log/h/vudaudit.log");

    // A schedule log that was given stays.
    fresh(ctCLBackup);
    StrCpy(opts_->errorlogname, "/var/log/h/e.log");
    char keyword[] = "SCHEDLOGNAME";
    // The name is set by a statement and not by copying into the field, because a name from an
    // accepted statement counts as given. The audit log, for which there was no statement, still
    // follows the error log.
    ASSERT_EQ(opts_->optValidateOptionCL("/elsewhere/s.log", keyword, 0, 1, OPT_SRC_FILE), 0);
    EXPECT_EQ(optPostProcessOptions(opts_, err_), 0);
    EXPECT_STREQ(opts_->schedlogname, "/elsewhere/s.log");
    EXPECT_STREQ(opts_->auditlogname, "/var/log/h/vudaudit.log");
}

// An ordinary user's command and a log of root's that the system options
// name: the command keeps its errors in its own log (the VUD_LOG directory,
// else the directory it runs in) and root's log stays as it was; a log the
// user may write, and root's own processes, keep the named one.
TEST_F(SourcesTest, AUserWhoMayNotWriteRootsLogKeepsItsErrorsInItsOwn) {
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to make a log of root's and drop to a user";
    // A bare number serves as both user and group id, so no account with this id has to exist on
    // the machine.
    const uid_t user = 43210;
    const std::string rootLogs = path("root"), userLogs = path("user");
    // With mode 0755 the user can look into root's directory but cannot create a log there; the
    // user's own directory is handed over with chown below.
    ASSERT_EQ(0, mkdir(rootLogs.c_str(), 0755));
    ASSERT_EQ(0, mkdir(userLogs.c_str(), 0700));
    ASSERT_EQ(0, chown(userLogs.c_str(), user, user));
    // The child gives up root before it uses the directories below this one, so others need search
    // permission here, or its chdir would fail.
    ASSERT_EQ(0, chmod(dir_.c_str(), 0755));
    const std::string rootLog = rootLogs + "/vuderror.log";
    // Owned by root with mode 0600, so the unprivileged child can neither read nor write it.
    int fd = open(rootLog.c_str(), O_CREAT | O_WRONLY, 0600);
    ASSERT_GE(fd, 0);
    close(fd);
    // This log lies in root's directory but belongs to the user. It shows that a log which exists
    // is judged by its own permissions, not by those of its directory.
    const std::string open_ = rootLogs + "/shared.log";
    fd = open(open_.c_str(), O_CREAT | O_WRONLY, 0600);
    ASSERT_GE(fd, 0);
    close(fd);
    ASSERT_EQ(0, chown(open_.c_str(), user, user));

    // An empty logDir means that VUD_LOG is unset. The expected value is the error log; the
    // expected schedule log is derived from its directory further down.
    struct Case {
        const char *what;
        std::string named, logDir, expected;
        bool asUser;
    } cases[] = {
        {"root's log, VUD_LOG set", rootLog, userLogs + "/", userLogs + "/vuderror.log", true},
        {"root's log, no VUD_LOG", rootLog, "", userLogs + "/vuderror.log", true},
        {"a missing log in root's directory", rootLogs + "/new.log", userLogs + "/",
         userLogs + "/vuderror.log", true},
        {"a log the user may write", open_, userLogs + "/", open_, true},
        {"root itself", rootLog, userLogs + "/", rootLog, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Each case runs in a child, since a process that has dropped root cannot take it back for
        // the next case. The resulting names live in the child's memory and come back through this
        // pipe.
        int p[2];
        ASSERT_EQ(0, pipe(p));
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            close(p[0]);
            // Groups go first, then the group id, then the user id: once setuid has succeeded, the
            // process no longer has the right to change its groups.
            if (c.asUser && (setgroups(0, nullptr) != 0 || setgid(user) != 0 || setuid(user) != 0))
                _exit(2);
            if (chdir(userLogs.c_str()) != 0 && c.asUser)
                _exit(3);
            // The working directory is set twice, by chdir for the process and in PWD for the code
            // that takes log names from the environment.
            setEnv("PWD", userLogs.c_str());
            if (c.logDir.empty())
                unsetenv("VUD_LOG");
            else
                setEnv("VUD_LOG", c.logDir.c_str());
            freshFromEnv(ctCLBackup);
            TEST_SKIPSYSTEMEXCLUDE.set = 1;
            // The named log is copied in after the environment has been applied, so it replaces
            // the default name just as a statement in an options file would.
            StrCpy(opts_->errorlogname, c.named.c_str());
            int rc = optPostProcessOptions(opts_, err_);
            // One line holds the return code, the error log and the schedule log, parted by
            // blanks, for example "0 <user>/vuderror.log <user>/vudsched.log".
            std::string got = std::to_string(rc) + " " + opts_->errorlogname + " " + opts_->schedlogname;
            if (::write(p[1], got.data(), got.size()) < 0)
                _exit(4);
            // Leaves with _exit so that the child runs neither TearDown nor the rest of the test
            // program, which belong to the parent.
            _exit(0);
        }
        // The parent must close its copy of the write end, or the read loop would never see the
        // end of the data and would hang.
        close(p[1]);
        std::string got;
        char buf[2048];
        ssize_t n;
        while ((n = ::read(p[0], buf, sizeof buf)) > 0)
            got.append(buf, size_t(n));
        close(p[0]);
        int st = 0;
        // The child is collected after the pipe has been read to its end, so it cannot be stuck in
        // a write while the parent waits. Exit codes 2, 3 and 4 tell which step in the child
        // failed.
        waitpid(pid, &st, 0);
        ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
        // Keeps the slash: an expected ".../root/shared.log" gives ".../root/", and the schedule
        // log is awaited in that same directory.
        std::string dir = c.expected.substr(0, c.expected.rfind('/') + 1);
        EXPECT_EQ("0 " + c.expected + " " + dir + "vudsched.log", got);
    }
    struct stat st {};
    ASSERT_EQ(0, stat(rootLog.c_str(), &st));
    // The mask removes the file type bits from st_mode and leaves the permissions with the set-id
    // and sticky bits. Mode and owner must be as they were when the log was made above.
    EXPECT_EQ(0600u, st.st_mode & 07777) << "root's log is opened to others";
    EXPECT_EQ(0u, st.st_uid);
}

// A size of 10 with a retention of 7 is refused, while a size of 0 or a retention of 10000 makes
// the pair acceptable. The error log gives 424 and the schedule log 425; when both pairs are
// wrong, as in the fifth case, the error log's code is the one returned.
TEST_F(SourcesTest, ALogCannotWrapAtASizeAndBePrunedByAge) {
    struct {
        uint32_t errMax;
        uint16_t errRet;
        uint32_t schMax;
        uint16_t schRet;
        int rc;
    } cases[] = {
        {10, 7, 0, 10000, 424}, {10, 10000, 0, 10000, 0}, {0, 7, 0, 10000, 0},
        {0, 10000, 10, 7, 425}, {10, 7, 10, 7, 424},      {0, 10000, 10, 10000, 0},
    };
    TEST_SKIPSYSTEMEXCLUDE.set = 1;
    for (auto &c : cases) {
        fresh(ctCLBackup);
        opts_->errorlogmax = c.errMax;
        opts_->errorlogretention = c.errRet;
        opts_->schedlogmax = c.schMax;
        opts_->schedlogretention = c.schRet;
        resetError();
        EXPECT_EQ(optPostProcessOptions(opts_, err_), c.rc) << c.errMax << " " << c.errRet;
        // The record is compared in the good cases too, where it must still hold 0.
        EXPECT_EQ(err_->rc, c.rc);
    }
}

// The patterns of the statements of one list, newest first.
std::vector<std::string> patterns(const mxInclExcl *list) {
    std::vector<std::string> out;
    // A statement without text becomes an empty string, because a std::string must not be built
    // from a null pointer.
    for (; list != nullptr; list = list->next)
        out.push_back(list->patternText != nullptr ? list->patternText : "");
    return out;
}
std::vector<std::string> patterns(const mxDirExcl *list) {
    std::vector<std::string> out;
    for (; list != nullptr; list = list->next) {
        char text[4096];
        // Directory statements are turned back into text from their compiled pattern. If that
        // fails, "?" is stored, so the vector still has one element for each entry.
        out.push_back(mxDisplayPattern(list->pattern, text, sizeof text) == 0 ? text : "?");
    }
    return out;
}

TEST_F(SourcesTest, TheClientsOwnTraceFileAndCacheDirectoriesAreExcluded) {
    freshFromEnv(ctCLBackup);
    // The blank in the name shows that the generated statement holds the path whole and is not
    // split at the blank.
    std::string trace = path("my trace.out");
    StrCpy(opts_->tracefile, trace.c_str());
    ASSERT_EQ(optPostProcessOptions(opts_, err_), 0);
    ASSERT_NE(opts_->inclExcl, nullptr);
    std::vector<std::string> files = patterns(opts_->inclExcl->fileInExList);
    int forTrace = 0;
    // Counting alone would accept the same statement twice. Two matches with two different
    // function codes prove one statement for each operation.
    std::set<int> functions;
    for (const mxInclExcl *e = opts_->inclExcl->fileInExList; e != nullptr; e = e->next)
        if (e->patternText != nullptr && trace == e->patternText) {
            forTrace++;
            functions.insert(e->function);
            EXPECT_EQ(e->mode, 2);         // exclude
            EXPECT_EQ(e->sourceIndex, 3u); // generated by the client
        }
    EXPECT_EQ(forTrace, 2) << ::testing::PrintToString(files);
    EXPECT_EQ(functions.size(), 2u); // backup and archive
    std::vector<std::string> dirs = patterns(opts_->inclExcl->dirExList);
    EXPECT_NE(std::find(dirs.begin(), dirs.end(), "/.../.ZimCacheDir"), dirs.end())
        << ::testing::PrintToString(dirs);

    // The API client generates none of them.
    fresh(ctCLAPI);
    StrCpy(opts_->tracefile, trace.c_str());
    ASSERT_EQ(optPostProcessOptions(opts_, err_), 0);
    EXPECT_EQ(opts_->inclExcl->fileInExList, nullptr);
    EXPECT_EQ(opts_->inclExcl->dirExList, nullptr);
}

// Runs the named test again under testing/isolate with an empty /opt, where
// the child can install what marks space management as installed.
int runIsolated(const char *test) {
    // The variable is set for the child only, so the test finds out from it which of its two
    // halves to run.
    return vudtest::runIsolated("VUD_OPTSRC_CHILD", "/opt", test);
}

TEST_F(SourcesTest, TheSystemExcludesBecomeStatementsOfTheOperatingSystem) {
    if (getenv("VUD_OPTSRC_CHILD") == nullptr) {
        // The text must match the suite and test name exactly; a renamed test needs the new name
        // here too. Exit code 125 means that the namespace could not be made, and any other
        // nonzero code is a failure inside the child.
        int rc = runIsolated("SourcesTest.TheSystemExcludesBecomeStatementsOfTheOperatingSystem");
        if (rc == 125)
            GTEST_SKIP() << "cannot make a private mount namespace here";
        EXPECT_EQ(rc, 0);
        return;
    }
    // From here on only the child runs. The file has to be in place before the post-processing,
    // which gives these excludes when it finds space management installed.
    ASSERT_EQ(system("mkdir -p /opt/velmar/zim/client/hsm/bin && "
                     "touch /opt/velmar/zim/client/hsm/bin/vudrecalld"),
              0);
    fresh(ctCLBackup);
    ASSERT_EQ(optPostProcessOptions(opts_, err_), 0);
    std::vector<std::string> fromSystem;
    for (const mxInclExcl *e = opts_->inclExcl->fileInExList; e != nullptr; e = e->next)
        if (e->sourceIndex == 2)
            fromSystem.push_back(std::to_string(e->function) + " " + e->patternText);
    for (const mxDirExcl *e = opts_->inclExcl->dirExList; e != nullptr; e = e->next)
        if (e->sourceIndex == 2)
            fromSystem.push_back("dir " + patterns(e).front());
    // The order in the lists is not what is tested. The sort compares text, so "17" comes before
    // "2" in the expected vector.
    std::sort(fromSystem.begin(), fromSystem.end());
    EXPECT_EQ(fromSystem,
              (std::vector<std::string>{
                  "17 /.../.Tarnwell/.../*", "2 /.../.Tarnwell/.../*", "4 /.../.Tarnwell/.../*",
                  "4 /etc/pelk/Tarnwell/config/.../*", "dir /.../.Tarnwell"}));

    // The test flag and the API client leave them out.
    for (cliType_t type : {ctCLBackup, ctCLAPI}) {
        // The two rounds have different reasons: the backup client is kept from the excludes by
        // the flag, while the API client runs with the flag off and must leave them out by its
        // kind.
        TEST_SKIPSYSTEMEXCLUDE.set = type == ctCLBackup ? 1 : 0;
        fresh(type);
        ASSERT_EQ(optPostProcessOptions(opts_, err_), 0);
        for (const mxInclExcl *e = opts_->inclExcl->fileInExList; e != nullptr; e = e->next)
            EXPECT_NE(e->sourceIndex, 2u) << e->patternText;
    }
}

TEST_F(SourcesTest, DeduplicationGivesWayToLanFree) {
    TEST_SKIPSYSTEMEXCLUDE.set = 1;
    fresh(ctCLBackup);
    opts_->deduplication = 1;
    // Starts at 1 to show that LAN-free also raises this value to 2. The conflict is settled
    // quietly: the return code is 0 and deduplication is switched off.
    opts_->resourceutilization = 1;
    opts_->enablelanfree = 1;
    EXPECT_EQ(optPostProcessOptions(opts_, err_), 0);
    EXPECT_EQ(opts_->deduplication, 0);
    EXPECT_EQ(opts_->resourceutilization, 2);

    // The test flag keeps both.
    fresh(ctCLBackup);
    TEST_DEDUP_LANFREE.set = 1;
    opts_->deduplication = 1;
    opts_->enablelanfree = 1;
    EXPECT_EQ(optPostProcessOptions(opts_, err_), 0);
    EXPECT_EQ(opts_->deduplication, 1);
}

TEST_F(SourcesTest, TheDiskBufferFollowsTheClientKindAndLanFree) {
    TEST_SKIPSYSTEMEXCLUDE.set = 1;
    // Without a given size, space management and the API get 1023, but 32 once LAN-free is on, and
    // the backup client gets 32. Large buffers go with sizes above 32, so the given 33 turns them
    // on and the given 32 does not.
    struct {
        cliType_t type;
        int lanfree;
        const char *given; // DISKBUFFSIZE, or null
        int32_t size;
        int32_t large;
    } cases[] = {
        {ctCLSpaceMGT, 0, nullptr, 1023, 1}, {ctCLAPI, 0, nullptr, 1023, 1},
        {ctCLSpaceMGT, 1, nullptr, 32, 0},   {ctCLBackup, 0, nullptr, 32, 0},
        {ctCLBackup, 0, "33", 33, 1},        {ctCLSpaceMGT, 0, "32", 32, 0},
    };
    for (auto &c : cases) {
        fresh(c.type);
        opts_->enablelanfree = c.lanfree;
        if (c.given != nullptr) {
            char keyword[] = "DISKBUFFSIZE";
            // Set by a statement so that the size counts as given. That is why 32 stays for space
            // management, where the default would have been 1023.
            ASSERT_EQ(opts_->optValidateOptionCL(c.given, keyword, 0, 1, OPT_SRC_FILE), 0);
        }
        EXPECT_EQ(optPostProcessOptions(opts_, err_), 0);
        EXPECT_EQ(opts_->diskbuffsize, c.size) << c.type << " " << (c.given ? c.given : "-");
        EXPECT_EQ(opts_->uselargebuffers, c.large) << c.type;
    }
}

TEST_F(SourcesTest, NodeNameDefaultsToTheComputerAndPathsAreMade) {
    TEST_SKIPSYSTEMEXCLUDE.set = 1;
    fresh(ctCLBackup);
    // None of pw, a and b exists yet, so the post-processing has to make each level and cope with
    // the slash at the end.
    std::string pwdir = path("pw/a/b") + "/";
    StrCpy(opts_->passworddir, pwdir.c_str());
    opts_->dsDir[0] = '\0';
    setEnv("PWD", dir_.c_str());
    ASSERT_EQ(optPostProcessOptions(opts_, err_), 0);
    char host[PS_HOST_NAME_SIZE];
    psGetComputerName(host);
    std::string upper = host;
    for (char &ch : upper)
        ch = static_cast<char>(toupper(static_cast<unsigned char>(ch)));
    // toupper is defined only for values of unsigned char and EOF, hence the cast in the loop
    // above. The comparison shows that the default node name is the computer name in capitals.
    EXPECT_EQ(std::string(opts_->nodename), upper);
    struct stat st;
    ASSERT_EQ(stat(path("pw/a/b").c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    // Without an installation directory the cache goes to PWD.
    EXPECT_EQ(std::string(opts_->dedupcachepath), dir_);

    // A node name that was given stays.
    fresh(ctCLBackup);
    char keyword[] = "NODENAME";
    ASSERT_EQ(opts_->optValidateOptionCL("mynode", keyword, 0, 1, OPT_SRC_FILE), 0);
    // Read back from the object instead of comparing with "mynode", since accepting the statement
    // may change the spelling. Only the post-processing must leave it alone.
    std::string given = opts_->nodename;
    ASSERT_EQ(optPostProcessOptions(opts_, err_), 0);
    EXPECT_EQ(std::string(opts_->nodename), given);
}

// ---- The user check ------------------------------------------------------------

// Runs the user check in a child process that runs as the unprivileged user
// (uid, gid); the child's exit code is 3 for 403, 4 for 404, 1 otherwise.
int checkAs(uid_t uid, gid_t gid, cliType_t type, const char *users, const char *groups) {
    // The process that runs the tests has to stay root, so the change of user happens in a child.
    // Exit code 2 says that the change failed, and -1 from this function that the child did not
    // end normally.
    pid_t pid = fork();
    if (pid == 0) {
        if (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0)
            _exit(2);
        clientOptions opts(type, optionTable, 999, optSharedOptionTable);
        if (users != nullptr)
            opts.users = StrDup(users);
        if (groups != nullptr)
            opts.groups = StrDup(groups);
        int rc = optCheckUser(&opts);
        // An exit status keeps only eight bits, so 403 would arrive as 147 and 404 as 148; small
        // codes are used instead.
        _exit(rc == 403 ? 3 : rc == 404 ? 4 : 1);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST_F(SourcesTest, AUserMayActForTheNodeWhenUsersOrGroupsNameHim) {
    if (getuid() != 0)
        GTEST_SKIP() << "needs root to run the check as another user";
    struct passwd *pw = getpwnam("nobody");
    if (pw == nullptr)
        GTEST_SKIP() << "no user nobody";
    uid_t uid = pw->pw_uid;
    gid_t gid = pw->pw_gid;
    // The lists are held with a blank on either side of each name. The case " nobodyelse " below
    // depends on it: "nobody" is a part of that text but must not match as a name.
    std::string user = " " + std::string(pw->pw_name) + " ";
    struct group *gr = getgrgid(gid);
    ASSERT_NE(gr, nullptr);
    std::string group = " " + std::string(gr->gr_name) + " ";
    // A trial run that looks only for code 2, so that a machine which does not allow the change of
    // user skips the test instead of failing every case.
    if (checkAs(uid, gid, ctCLBackup, nullptr, nullptr) == 2)
        GTEST_SKIP() << "cannot change to the user nobody here";

    // One match is enough: a user missing from the users list is still accepted through the groups
    // list. With a list that names others, or with no list at all, the backup kinds answer 404.
    struct {
        cliType_t type;
        const char *users;
        const char *groups;
        int expected;
    } cases[] = {
        {ctCLBackup, nullptr, nullptr, 4}, // nobody named: root's alone
        {ctCLBackup, user.c_str(), nullptr, 3},
        {ctCLBackup, " alice bob ", nullptr, 4},   {ctCLBackup, " nobodyelse ", nullptr, 4},
        {ctCLBackup, " alice ", group.c_str(), 3}, {ctCLBackup, nullptr, group.c_str(), 3},
        {ctCLBackup, nullptr, " wheel99 ", 4},     {ctGUIBackup, " alice ", nullptr, 4},
        {ctCLSpaceMGT, " alice ", nullptr, 3}, // other kinds are not checked
        {ctCLAPI, " alice ", " wheel99 ", 3},
    };
    for (auto &c : cases)
        EXPECT_EQ(checkAs(uid, gid, c.type, c.users, c.groups), c.expected)
            << c.type << " users '" << (c.users ? c.users : "") << "' groups '"
            << (c.groups ? c.groups : "") << "'";

    // Root is always allowed.
    fresh(ctCLBackup);
    // A list that does not name root, checked in this process, which still runs as root. The
    // string is a heap copy because the object releases the field later.
    opts_->users = StrDup(" alice ");
    EXPECT_EQ(optCheckUser(opts_), 403);
}

// ---- Reset and release -------------------------------------------------------

TEST_F(SourcesTest, FreeingLeavesNothingBehindAndTheObjectCanStillBeDestroyed) {
    fresh(ctCLBackup);
    char kw[64];
    // Only the first entry spells out its type; the others are built as the pair type deduced from
    // it, so it must stay first or the spelled-out type must move along.
    for (auto [k, v] : {std::pair{"PASSWORD", "secret1"},
                        {"DOMAIN", "/a /b"},
                        {"USERS", "u1"},
                        {"GROUPS", "g1"},
                        {"DIRMC", "mc1"},
                        {"AUTOMOUNT", "/auto"}}) {
        StrCpy(kw, k);
        ASSERT_EQ(opts_->optValidateOptionCL(v, kw, 0, 1, OPT_SRC_FILE), 0) << k;
    }
    // Makes sure that there is a list to release; otherwise the null checks below would prove
    // nothing.
    ASSERT_NE(opts_->domainList, nullptr);
    optFreeOptions(opts_);
    EXPECT_EQ(opts_->password[0], '\0');
    EXPECT_EQ(opts_->domainList, nullptr);
    EXPECT_EQ(opts_->automountList, nullptr);
    EXPECT_EQ(opts_->users, nullptr);
    EXPECT_EQ(opts_->groups, nullptr);
    EXPECT_EQ(opts_->dirmc.mcName, nullptr);
    EXPECT_EQ(opts_->inclExcl, nullptr);
    // A second release and the destructor find nothing to free twice.
    optFreeOptions(opts_);
}

TEST_F(SourcesTest, ResetBringsBackTheDefaultsButKeepsPrescanValues) {
    fresh(ctCLSpaceMGT);
    // The two fives below are unrelated: CHECKTHRESHOLDS falls from 77 back to its default of 5,
    // while TRACEMAX keeps the 5 that was given here.
    char check[] = "CHECKTHRESHOLDS", max[] = "TRACEMAX";
    ASSERT_EQ(opts_->optValidateOptionCL("77", check, 0, 1, OPT_SRC_FILE), 0);
    ASSERT_EQ(opts_->optValidateOptionCL("5", max, 0, 1, OPT_SRC_FILE), 0);
    // Moves the object out of the user-file mode first, so the check below shows that the reset
    // itself sets that mode.
    opts_->optSetValidMode(OPT_MODE_SYSTEM_FILE);
    EXPECT_EQ(optReset(opts_), 0);
    EXPECT_EQ(opts_->checkthresholds, 5);
    EXPECT_EQ(opts_->tracemax, 5u);
    uint32_t mode = 0;
    opts_->optGetValidMode(&mode);
    EXPECT_EQ(mode, OPT_MODE_USER_FILE);
    // Starts at 99 so that the 0 below must have been written by the call and cannot be a
    // leftover.
    uint16_t bits = 99;
    opts_->optGetSourceEntry(142, &bits);
    EXPECT_EQ(bits, 0);
    // Unlike optFreeOptions, which leaves this pointer null, a reset object can take include and
    // exclude statements again.
    EXPECT_NE(opts_->inclExcl, nullptr);
}

// ---- DOMAIN lists --------------------------------------------------------------

TEST_F(SourcesTest, NamesAreAddedOnceAndNamedOnesGoAfterTheMarker) {
    // A reference to the object's own head pointer, so each change of the head by the calls below
    // is seen here at once.
    DomainEntryList *&list = opts_->domainList;
    EXPECT_EQ(optAddDomainEntry(opts_, "/a", &list), 1);
    EXPECT_EQ(optAddDomainEntry(opts_, "/b", &list), 1);
    // A name already in the list gives 1 as well, so the return value does not tell a new entry
    // from a known one.
    EXPECT_EQ(optAddDomainEntry(opts_, "/a", &list), 1);
    EXPECT_EQ(names(list), (std::vector<std::string>{"/a", "/b"}));

    // With the insert flag and no marker: at the head, and it becomes the
    // marker; the flag is cleared after each call.
    opts_->domainInsert = 1;
    EXPECT_EQ(optAddDomainEntry(opts_, "/n1", &list), 1);
    EXPECT_EQ(opts_->domainInsert, 0);
    opts_->domainInsert = 1;
    // The wide-character form takes part in the same scheme: "/n2" goes in behind the marker "/n1"
    // and becomes the marker itself. The next name comes without the flag and goes to the end.
    EXPECT_EQ(optAddDomainEntry(opts_, L"/n2", &list), 1);
    EXPECT_EQ(optAddDomainEntry(opts_, "/c", &list), 1);
    EXPECT_EQ(names(list), (std::vector<std::string>{"/n1", "/n2", "/a", "/b", "/c"}));
    ASSERT_NE(opts_->domainMarker, nullptr);
    EXPECT_STREQ(opts_->domainMarker->name, "/n2");

    // Another list never gets entries inserted at the marker.
    DomainEntryList *other = nullptr;
    // The flag is on, but the list passed is not the object's domainList, so "/x" is simply added
    // and the marker stays at "/n2".
    opts_->domainInsert = 1;
    EXPECT_EQ(optAddDomainEntry(opts_, "/x", &other), 1);
    EXPECT_EQ(optAddDomainEntry(opts_, "/y", &other), 1);
    EXPECT_EQ(names(other), (std::vector<std::string>{"/x", "/y"}));
    EXPECT_STREQ(opts_->domainMarker->name, "/n2");

    // The entries to remove are built on the stack with literals as names, so the call may only
    // read them. They are declared from the last to the first because each points to the next.
    DomainEntryList remove2{nullptr, const_cast<char *>("/y")};
    DomainEntryList remove1{&remove2, const_cast<char *>("/n2")};
    // The same two names are taken from both lists. "/y" is not in the first and "/n2" not in the
    // second, and a name that is absent changes nothing.
    optDomainRemoveEntries(opts_, &remove1, &list);
    optDomainRemoveEntries(opts_, &remove1, &other);
    EXPECT_EQ(names(list), (std::vector<std::string>{"/n1", "/a", "/b", "/c"}));
    EXPECT_EQ(names(other), (std::vector<std::string>{"/x"}));
    // The marker passes to the entry before the removed one.
    ASSERT_NE(opts_->domainMarker, nullptr);
    EXPECT_STREQ(opts_->domainMarker->name, "/n1");
    // This list does not hang on the object, so the test frees it, name and entry, and reads the
    // next pointer before the entry is gone.
    while (other != nullptr) {
        DomainEntryList *next = other->next;
        VUD_FREE(other->name);
        VUD_FREE(other);
        other = next;
    }
}

TEST_F(SourcesTest, RelistingReplacesWhatFollowsTheMarkerWithTheLocalFileSystems) {
    DomainEntryList *&list = opts_->domainList;
    optAddDomainEntry(opts_, "/named", &list);
    // The marker stands on "/named", so that entry is kept and the two stale ones behind it are
    // dropped.
    opts_->domainMarker = list;
    optAddDomainEntry(opts_, "/stale1", &list);
    optAddDomainEntry(opts_, "/stale2", &list);
    opts_->refreshLocal = 1;
    opts_->selAllLocal = 1;
    EXPECT_EQ(optGetLocalFS(opts_), 0);
    EXPECT_EQ(opts_->refreshLocal, 0);

    std::vector<std::string> expected{"/named"};
    // The expected list comes from the machine the test runs on. "/tmp" and "/vrm" are left out,
    // and "/named" would not be added a second time. The caller owns the array and its strings and
    // frees both.
    if (char **local = GetFSList(0x01)) {
        for (char **p = local; *p != nullptr; p++) {
            std::string n = *p;
            if (n != "/tmp" && n != "/vrm" && n != "/named")
                expected.push_back(n);
            VUD_FREE(*p);
        }
        VUD_FREE(local);
    }
    EXPECT_EQ(names(list), expected);

    // Without a marker everything goes; without a selection nothing comes.
    opts_->domainMarker = nullptr;
    opts_->refreshLocal = 1;
    opts_->selAllLocal = 0;
    EXPECT_EQ(optGetLocalFS(opts_), 0);
    EXPECT_EQ(list, nullptr);
}

// ---- Small questions -------------------------------------------------------------

TEST_F(SourcesTest, TheInProcessSnapshotServerNeedsTheTestFlagForMostKinds) {
    // The second value is the answer while the test flag is off. With the flag on, every kind in
    // the table answers 1 for this address and 0 for "server1", so the flag never replaces the
    // check of the address.
    struct {
        cliType_t type;
        int withoutFlag;
    } cases[] = {{ctCLBackup, 0}, {ctCLSpaceMGT, 0}, {ctDIJavaGUI, 0},
                 {ctCLAdmin, 1},  {ctCLAPI, 1},      {ctDIWebClien, 1}};
    for (auto &c : cases) {
        fresh(c.type);
        StrCpy(opts_->tcpserveraddress, "SorrelCopyManager");
        TEST_ENABLEVS.set = 0;
        EXPECT_EQ(optIsSorrelCopyManager(opts_), c.withoutFlag) << c.type;
        TEST_ENABLEVS.set = 1;
        EXPECT_EQ(optIsSorrelCopyManager(opts_), 1) << c.type;
        StrCpy(opts_->tcpserveraddress, "server1");
        EXPECT_EQ(optIsSorrelCopyManager(opts_), 0) << c.type;
    }
}

// ---- Language ------------------------------------------------------------------

TEST(LanguageTest, TokensBecomeAbbreviations) {
    // Case does not matter in a token. An unknown one fails with 400 and an empty result, or
    // becomes "enu" with return code 0 when the default is allowed.
    struct {
        const char *token;
        int useDefault;
        int rc;
        const char *abbrev;
    } cases[] = {{"German", 0, 0, "deu"}, {"GERMAN", 1, 0, "deu"},  {"french", 0, 0, "fra"},
                 {"Klingon", 0, 400, ""}, {"Klingon", 1, 0, "enu"}, {"ameng", 0, 0, "enu"},
                 {"", 0, 400, ""}};
    for (auto &c : cases) {
        char token[64];
        StrCpy(token, c.token);
        char abbrev[OPT_LANG_ABBREV_SIZE];
        // Filled with x so that an empty result must have been written by the call. The terminator
        // at the end keeps the string comparison inside the array even if nothing was written.
        memset(abbrev, 'x', sizeof abbrev);
        abbrev[sizeof abbrev - 1] = '\0';
        EXPECT_EQ(optLangToken2Abbrev(token, abbrev, c.useDefault), c.rc) << c.token;
        EXPECT_STREQ(abbrev, c.abbrev) << c.token;
    }
    char abbrev[OPT_LANG_ABBREV_SIZE];
    // Allowing the default does not help here: a null token is a wrong call, not an unknown
    // language.
    EXPECT_EQ(optLangToken2Abbrev(nullptr, abbrev, 1), 109);

    char two[OPT_LANG_ABBREV_SIZE] = "de", three[OPT_LANG_ABBREV_SIZE] = "deu";
    // With 0 as the second argument "de" is left as it is; with 1 it is replaced by "enu", while
    // "deu" is kept in that same mode.
    EXPECT_EQ(optLangAbbrev2Radio(two, 0), 0);
    EXPECT_STREQ(two, "de");
    EXPECT_EQ(optLangAbbrev2Radio(two, 1), 0);
    EXPECT_STREQ(two, "enu");
    EXPECT_EQ(optLangAbbrev2Radio(three, 1), 0);
    EXPECT_STREQ(three, "deu");
    EXPECT_EQ(optLangAbbrev2Radio(nullptr, 1), 109);
}

TEST_F(SourcesTest, TheLanguageOfTheUserFileIsItsLastLanguageStatement) {
    struct {
        const char *content;
        int rc;
        const char *abbrev;
    } cases[] = {
        {"LANGUAGE french\nLANGUAGE German\n", 1, "deu"},
        {"LANGUAGE ita\n", 1, "ita"},
        {"NODENAME x\n", 1, "enu"},
        {"LANGUAGE deu\nLANGUAGE klingon\n", 0, ""},
    };
    for (auto &c : cases) {
        std::string opt = write("lang.opt", c.content);
        char abbrev[OPT_LANG_ABBREV_SIZE];
        // Here 1 means success and 0 failure, unlike the return codes of the other language
        // helpers. A file without a LANGUAGE statement succeeds with "enu", but an unknown last
        // language fails even after a good earlier one.
        EXPECT_EQ(optGetLanguage(abbrev, opt.c_str()), c.rc) << c.content;
        EXPECT_STREQ(abbrev, c.abbrev) << c.content;
    }
    char abbrev[OPT_LANG_ABBREV_SIZE];
    // A file that cannot be read counts as a failure and does not fall back to "enu"; the result
    // is still set to an empty string, so the caller can read it.
    EXPECT_EQ(optGetLanguage(abbrev, path("missing.opt").c_str()), 0);
    EXPECT_STREQ(abbrev, "");
}

} // namespace
