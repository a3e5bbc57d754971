// The option manager: the option block, the reads with their callbacks and
// remembered file names, the catalogue; the option object of a thread; and a
// program that reads every source in order and shows where each value came
// from.
#include "testing/build_paths.h"
#include "options/tests/option_sources_fixture.h"

#include "messages/message_catalogue.h"
#include "options/option_display.h"
#include "options/option_manager.h"
#include "platform/file_subsystem.h"
#include "platform/tests/signal_test_support.h"
#include "platform/tests/threads_test_support.h"
#include "platform/thread_manager.h"
#include "vserver/core/anchor.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace {

// What the callbacks saw.
std::vector<clientOptions *> readsSeen;
// Each entry is one text, "keyword|file name|code", so a test can compare a whole error record in
// one step. Like the list of reads it lives at file level, because the callbacks get no pointer to
// the fixture; SetUp must empty both or results of an earlier test would show up.
std::vector<std::string> errorsSeen;
void onRead(clientOptions *o) {
    readsSeen.push_back(o);
}
// The fields are copied into a string at once, so the test needs nothing from the record after the
// callback returns. A refused statement gives, for example, "MAXCMDRETRIES|<dir>/vud.sys|410".
void onError(optError *err) {
    errorsSeen.push_back(std::string(err->keyword) + "|" + err->fileName + "|" +
                         std::to_string(err->rc));
}

class ManagerTest : public SourcesTest {
protected:
    void SetUp() override {
        SourcesTest::SetUp();
        readsSeen.clear();
        errorsSeen.clear();
    }
    void TearDown() override {
        // The manager goes first and its option block second: the block outlives the manager, so
        // the fixture has to delete it itself. Both pointers may still be null when a test never
        // got through make().
        delete_OptionMgrObject(mgr_);
        delete block_;
        SourcesTest::TearDown();
    }
    // A test must set its variables before this call, because the new block already holds values
    // taken from them, such as dsDir from VUD_DIR and errorlogname from VUD_LOG.
    void make(cliType_t type) {
        refreshEnv();
        mgr_ = new_OptionMgrObject(type, onRead, onError);
        ASSERT_NE(mgr_, nullptr);
        block_ = mgr_->optmgrReturnOptBlock();
    }

    Optmgr_t *mgr_ = nullptr;
    clientOptions *block_ = nullptr;
};

TEST_F(ManagerTest, TheOptionBlockBecomesTheGlobalOptionsAndOutlivesTheManager) {
    make(ctCLSpaceMGT);
    EXPECT_EQ(optionsP, block_);
    EXPECT_EQ(std::string(block_->dsDir), dir_); // from VUD_DIR
    EXPECT_EQ(block_->clientType, static_cast<uint32_t>(ctCLSpaceMGT));
    mgr_->optmgrSetOptFileName("/x/a.opt");
    // An empty name is not kept as an empty string: the getter then returns a null pointer, so
    // callers must check before they use it.
    mgr_->optmgrSetSysOptFileName("");
    EXPECT_STREQ(mgr_->optmgrGetOptFileName(), "/x/a.opt");
    EXPECT_EQ(mgr_->optmgrGetSysOptFileName(), nullptr);
    delete_OptionMgrObject(mgr_);
    // Without this, TearDown would delete the same manager a second time. Deleting through a null
    // pointer is allowed, as the last statement of this test confirms.
    mgr_ = nullptr;
    EXPECT_EQ(optionsP, block_);
    EXPECT_EQ(block_->constructed, 1);
    delete_OptionMgrObject(nullptr);
}

TEST_F(ManagerTest, AMissingUserFileIsNoErrorForTheCallbackButABadSystemFileIs) {
    setEnv("VUD_CONFIG", path("missing.opt").c_str());
    // MAXCMDRETRIES stands above the first SERVERNAME line on purpose, so that reading the system
    // file fails with 410 while the missing user file gives 406.
    write("vud.sys", "MAXCMDRETRIES 3\nSERVERNAME s1\n");
    make(ctCLSpaceMGT);
    EXPECT_EQ(mgr_->optmgrRead_opt(block_), 406);
    EXPECT_TRUE(errorsSeen.empty());
    EXPECT_EQ(mgr_->optmgrRead_sys(block_), 410); // not allowed before the first stanza
    ASSERT_EQ(errorsSeen.size(), 1u);
    EXPECT_EQ(errorsSeen[0], "MAXCMDRETRIES|" + path("vud.sys") + "|410");
    // The read callback runs once for each read and gets the block that was passed in, even though
    // both reads returned an error.
    EXPECT_EQ(readsSeen, (std::vector<clientOptions *>{block_, block_}));
}

TEST_F(ManagerTest, TheUserFileFoundOnceIsReadAgainWithoutSearching) {
    std::string first = write("first.opt", "NFSTIMEOUT 11\n");
    write("second.opt", "NFSTIMEOUT 22\n");
    setEnv("VUD_CONFIG", first.c_str());
    make(ctCLSpaceMGT);
    EXPECT_EQ(mgr_->optmgrRead_opt(block_), 0);
    EXPECT_EQ(block_->nfstimeout, 11);
    EXPECT_EQ(std::string(mgr_->optmgrGetOptFileName()), first);

    // The three values tell the possible behaviours apart. 33 means the remembered first.opt was
    // opened again, 22 would mean that VUD_CONFIG was searched again, and 11 would mean that
    // nothing was read.
    setEnv("VUD_CONFIG", path("second.opt").c_str());
    write("first.opt", "NFSTIMEOUT 33\n");
    EXPECT_EQ(mgr_->optmgrRead_opt(block_), 0);
    EXPECT_EQ(block_->nfstimeout, 33);
}

// In contrast to the user file, the remembered system file name does not steer the next read. It
// is a result that follows the directory in dsDir.
TEST_F(ManagerTest, TheSystemFileIsSearchedOnEveryRead) {
    write("vud.sys", "SERVERNAME s1\n MAXCMDRETRIES 4\n");
    ASSERT_EQ(mkdir(path("other").c_str(), 0755), 0);
    write("other/vud.sys", "SERVERNAME s2\n MAXCMDRETRIES 6\n");
    make(ctCLBackup);
    EXPECT_EQ(mgr_->optmgrRead_sys(block_), 0);
    EXPECT_EQ(block_->maxcmdretries, 4);
    EXPECT_EQ(std::string(mgr_->optmgrGetSysOptFileName()), path("vud.sys"));

    StrCpy(block_->dsDir, path("other").c_str());
    // The second file has only a stanza for s2, so the server name is emptied first; a name left
    // from the first read must not decide which stanza counts.
    block_->servername[0] = '\0';
    EXPECT_EQ(mgr_->optmgrRead_sys(block_), 0);
    EXPECT_EQ(block_->maxcmdretries, 6);
    EXPECT_EQ(std::string(mgr_->optmgrGetSysOptFileName()), path("other/vud.sys"));
}

TEST_F(ManagerTest, TheCatalogueOpensWithTheOptionsValues) {
    setEnv("LANG", "C");
    make(ctCLSpaceMGT);
    StrCpy(block_->dsDir, vudtest::buildPath("/messages/catalog").c_str());
    optSetLanguage(block_);
    // The message object has to exist before optmgrNlinit opens the catalogue in it, and it is
    // destroyed only after nlterm has closed that catalogue.
    ASSERT_NE(newNlsGlobalObject(nullptr, 1), nullptr);
    // The buffer is filled beforehand so that a write to it would be noticed: a successful open
    // leaves the caller's text as it was.
    char text[64] = "untouched";
    EXPECT_EQ(mgr_->optmgrNlinit(text), 0);
    EXPECT_EQ(nlGetMsgSev(21333), 0); // its heading texts are there
    EXPECT_STREQ(text, "untouched");
    nlterm();
    destroyNlsGlobalObject();

    // The manager and its block still exist here, yet the call gives 109, so it depends on the
    // global pointer. TearDown is not affected, since it deletes through block_.
    optionsP = nullptr;
    EXPECT_EQ(mgr_->optmgrNlinit(text), 109);
}

// ---- The option object of a thread ---------------------------------------------

// An option object that reports its destruction.
std::atomic<int> copiesDestroyed{0};
// The destructor is virtual, so the count rises even when the object is deleted through a
// clientOptions pointer. The counter is atomic because the object belongs to a thread and may be
// destroyed outside the test's own thread.
class TrackedOptions : public clientOptions {
public:
    TrackedOptions() : clientOptions(ctCLBackup, optionTable, 999, optSharedOptionTable) {}
    ~TrackedOptions() override { copiesDestroyed++; }
};

// Polls up to 2000 times with a sleep of one millisecond, so it gives up after two seconds or a
// little more, and checks once more after the last sleep. It reports a timeout only through its
// result.
template <class F> bool eventually(F f) {
    for (int i = 0; i < 2000; i++) {
        if (f())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return f();
}

class ThreadOptionsTest : public MultiThreaded {
protected:
    void SetUp() override {
        MultiThreaded::SetUp();
        guard_ = new SignalStateGuard;
        copiesDestroyed = 0;
        global_ = new clientOptions(ctCLBackup, optionTable, 999, optSharedOptionTable);
        optionsP = global_;
        // The table handed over is zeroed, yet the tests expect a thread's option object to be
        // destroyed, so that clean-up does not depend on an entry from here.
        thrdCleanUp_t cleanUps[THRD_NUM_KEYS] = {};
        mgr_ = new_ThreadMgrObject(cleanUps);
        ASSERT_NE(mgr_, nullptr);
        thrdSetAnchorManager(mgr_);
    }
    void TearDown() override {
        if (mgr_ != nullptr) {
            // Jobs use this fixture and the manager, so nothing may be torn down before each
            // started body has returned. After that the thread data is cleaned up, the anchor is
            // detached, and only then is the manager deleted.
            EXPECT_TRUE(eventually([&] { return done_.load() == started_.load(); }));
            pkTSD_callCleanUps();
            pkTSDfinalCleanUps();
            thrdSetAnchorManager(nullptr);
            delete_ThreadMgrObject(mgr_);
        }
        delete guard_;
        // The global pointer is cleared before its object is deleted, so it never points to freed
        // memory.
        optionsP = nullptr;
        delete global_;
        MultiThreaded::TearDown();
    }

    // Allocated in start() and deleted in run(), because the starting function returns while the
    // detached thread may still need it.
    struct Job {
        ThreadOptionsTest *test;
        std::function<void()> body;
    };

    static int run(void *arg) {
        Job *job = static_cast<Job *>(arg);
        job->body();
        // Counts the body as finished, not the thread as ended. The thread's own data may be
        // destroyed later, which is why tests wait for copiesDestroyed separately. A failed ASSERT
        // in a body only leaves the lambda, so the job is still counted.
        job->test->done_++;
        delete job;
        return 0;
    }

    // Starts body in a detached thread of the manager.
    void start(const char *name, std::function<void()> body) {
        // Raised before the thread begins. A child started inside a body is thus counted before
        // its parent finishes, and TearDown cannot see equal counters too early.
        started_++;
        ASSERT_EQ(mgr_->thrd_BeginNamedThread(mgr_, run, new Job{this, std::move(body)}, nullptr,
                                              name, 0),
                  0);
    }

    SignalStateGuard *guard_ = nullptr;
    Thread_o *mgr_ = nullptr;
    clientOptions *global_ = nullptr;
    std::atomic<int> started_{0};
    std::atomic<int> done_{0};
};

TEST(ThreadOptionsWithoutAnchor, AProgramWithoutAThreadManagerGetsTheGlobalOptions) {
    clientOptions global(ctCLBackup, optionTable, 999, optSharedOptionTable);
    thrdSetAnchorManager(nullptr);
    optionsP = &global;
    EXPECT_EQ(optGetThreadOptionP(), &global);
    clientOptions *inThread = nullptr;
    std::thread([&] { inThread = optGetThreadOptionP(); }).join();
    EXPECT_EQ(inThread, &global);
    // The global options are a local object in this test, so the pointer must not outlive it. A
    // null pointer is then simply what the caller gets back.
    optionsP = nullptr;
    EXPECT_EQ(optGetThreadOptionP(), nullptr);
    optmgrCleanUpOpt(nullptr);
}

TEST_F(ThreadOptionsTest, AThreadSeesItsOwnCopyAndItsChildrenInheritIt) {
    std::atomic<clientOptions *> inOwner{nullptr}, inChild{nullptr}, inSibling{nullptr};
    std::atomic<bool> childDone{false}, release{false};
    // Handing the copy to thrd_setTSD gives it to the owner thread, so the test never deletes it.
    TrackedOptions *copy = new TrackedOptions;
    start("owner", [&] {
        ASSERT_EQ(mgr_->thrd_setTSD(mgr_, copy, THRD_KEY_OPTIONS), 0);
        inOwner = optGetThreadOptionP();
        // The child is started from the owner's thread after the copy is set, and so inherits it.
        // The sibling is started from the test's thread, which has no copy, and gets the global
        // options.
        start("child", [&] {
            inChild = optGetThreadOptionP();
            childDone = true;
        });
        // The owner stays until its child has looked.
        eventually([&] { return childDone.load(); });
        // Keeps the owner alive while the checks below run; if it ended earlier, the copy could be
        // gone before the count of 0 is tested.
        eventually([&] { return release.load(); });
    });
    start("sibling", [&] { inSibling = optGetThreadOptionP(); });
    EXPECT_TRUE(eventually([&] { return childDone.load() && inSibling.load() != nullptr; }));
    EXPECT_EQ(inOwner.load(), copy);
    EXPECT_EQ(inChild.load(), copy);
    EXPECT_EQ(inSibling.load(), global_);
    EXPECT_EQ(optGetThreadOptionP(), global_);
    EXPECT_EQ(copiesDestroyed.load(), 0);

    // The copy goes with its thread; the global options never do.
    release = true;
    EXPECT_TRUE(eventually([&] { return copiesDestroyed.load() == 1; }));
    // Called directly on the global object, the clean-up must leave it alone, since the fixture
    // still owns it.
    optmgrCleanUpOpt(global_);
    EXPECT_EQ(global_->constructed, 1);
}

TEST_F(ThreadOptionsTest, AThreadsFileSystemListLeavesItsDescriptorAndOptionsAlone) {
    std::atomic<bool> ok{false};
    std::string name;
    TrackedOptions *copy = new TrackedOptions;
    start("parser", [&] {
        ASSERT_EQ(mgr_->thrd_setTSD(mgr_, copy, THRD_KEY_OPTIONS), 0);
        char fileSpace[PATH_MAX], rest[PATH_MAX];
        for (int i = 0; i < 2; i++) // the second call uses the list kept for the thread
            psParseLocalFS("/", fileSpace, rest, nullptr, 0, nullptr, 1);
        name = mgr_->thrd_returnThreadName(mgr_);
        ok = optGetThreadOptionP() == copy;
    });
    // Also makes reading name safe to order: the thread writes it before it raises the atomic
    // done_, and the test reads it only after seeing 1.
    EXPECT_TRUE(eventually([&] { return done_.load() == 1; }));
    EXPECT_TRUE(ok.load());
    EXPECT_EQ(name, "parser");
    EXPECT_TRUE(eventually([&] { return copiesDestroyed.load() == 1; }));
}

// ---- Every source in order -----------------------------------------------------

TEST_F(ManagerTest, AProgramReadsEverySourceInOrderAndTheDisplayShowsWhereValuesCameFrom) {
    // NFSTIMEOUT stands in both files with different values, 5 here and 12 in the user file, so
    // the final value shows which file was read last.
    write("vud.sys", "SERVERNAME srv1\n  TCPPORT 1777\n  COMPRESSION yes\n  NFSTIMEOUT 5\n");
    std::string opt = write("user.opt", "SERVERNAME srv1\nNFSTIMEOUT 12\nTRACEMAX 9\n");
    setEnv("VUD_CONFIG", opt.c_str());
    std::string logs = path("logs");
    setEnv("VUD_LOG", logs.c_str());
    make(ctCLBackup);
    // This name is ready as soon as the block exists, while schedlogname is checked only after
    // post-processing.
    EXPECT_EQ(std::string(block_->errorlogname), logs + "/vuderror.log");

    // The prescans take the prescan options, then the files, then the
    // values that depend on all of them.
    ASSERT_EQ(optPrescanTrOpt(block_, opt.data()), 0);
    EXPECT_EQ(mgr_->optmgrRead_opt(block_), 0);
    EXPECT_EQ(mgr_->optmgrRead_sys(block_), 0);
    ASSERT_EQ(optPostProcessOptions(block_, err_), 0);
    EXPECT_EQ(optCheckUser(block_), 403);
    EXPECT_EQ(block_->nfstimeout, 5); // the system file comes last
    EXPECT_EQ(block_->tcpport, 1777);
    EXPECT_EQ(std::string(block_->schedlogname), logs + "/vudsched.log");

    // The group headings come from the catalogue.
    setEnv("LANG", "C");
    ASSERT_NE(newNlsGlobalObject(nullptr, 1), nullptr);
    nlsReturnInfo_t info;
    ASSERT_EQ(
        nlinit("AMENG", 10, vudtest::buildPath("/messages/catalog").c_str(), ctCLBackup, 1, 1, 1, &info, nullptr),
        0);
    // The catalogue must already be open, because the headings searched for below come from it;
    // the trace text is fetched before it is closed.
    startTrace();
    optDisplay(block_);
    std::string text = traceText();
    nlterm();
    destroyNlsGlobalObject();
    EXPECT_NE(text.find("Communication options:"), std::string::npos) << text;
    EXPECT_NE(text.find("End of the option display."), std::string::npos);
    // nfstimeout came from two files but both set the same bit, so it shows File. tracemax was
    // also taken by the prescan, and 0x01 + 0x08 gives 0x09, shown as Multi.
    struct {
        char server;
        const char *source;
        const char *keyword;
        const char *value;
    } cases[] = {
        {'N', "0x01=File   ", "tcpport", "1,777"},  {'Y', "0x01=File   ", "compression", "Yes"},
        {'Y', "0x01=File   ", "nfstimeout", "5"},   {'Y', "0x09=Multi  ", "tracemax", "9"},
        {'N', "0x00=Default", "httpport", "1,581"}, {'Y', "0x00=Default", "subdir", "No"},
    };
    for (auto &c : cases) {
        char expected[256];
        // The keyword is set right-aligned in 21 columns, so "tcpport" follows 14 blanks. The text
        // must match the display's layout exactly, or find() fails.
        snprintf(expected, sizeof expected, "SrvCanOvrRde(%c) Src(%s) %21s ", c.server, c.source,
                 c.keyword);
        size_t at = text.find(expected);
        ASSERT_NE(at, std::string::npos) << expected << "\n" << text;
        // The value is what remains of the line, from the end of the expected prefix up to the
        // line break.
        std::string value =
            text.substr(at + strlen(expected), text.find('\n', at) - at - strlen(expected));
        // The thousands separator follows the number format in force.
        std::string plain = c.value, shown = value;
        plain.erase(std::remove(plain.begin(), plain.end(), ','), plain.end());
        // "1,777", "1.777" and "1 777" all become "1777", and the expected text loses its comma
        // above, so the comparison holds under each of these formats.
        shown.erase(std::remove_if(shown.begin(), shown.end(),
                                   [](char ch) { return ch == ',' || ch == '.' || ch == ' '; }),
                    shown.end());
        EXPECT_EQ(shown, plain) << c.keyword << " shows '" << value << "'";
    }
}

} // namespace
