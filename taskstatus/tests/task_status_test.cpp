// The task status: tasklets, the message loop, the answers remembered for
// all further objects, and many workers reporting at once.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "messages/messages.h"
#include "platform/threads.h"
#include "taskstatus/status_block.h"
#include "taskstatus/task_status.h"
#include "taskstatus/tasklet_msg.h"
#include "taskstatus/tasklet_status.h"

namespace {

// An output object that records what it is shown and answers from a script.
class ScriptedOutput : public ZolStatusOutput {
public:
    // Plays the user. The kind is noted first, so a test can tell a question that was shown from
    // one the task answered itself. The kind also decides which message type the cast may use, and
    // the answer travels inside the message; the return value is 101 for an abort and 140 for
    // anything else.
    int ccStatusOutput(ZolStatusBlock *, ZolTaskletMsg *msg) override {
        shown.push_back(msg->kind);
        int a = answer;
        switch (msg->kind) {
        case TMSG_BACKUP_WAIT:
        case TMSG_RESTORE_WAIT:
            static_cast<ZolTaskletMsgWait *>(msg)->answer = a;
            break;
        case TMSG_FS_RENAME:
            static_cast<ZolTaskletMsgNamePrompt *>(msg)->answer = a;
            break;
        case TMSG_FILE_EXISTS:
        case TMSG_ACCESS_DENIED: {
            auto *m = static_cast<ZolTaskletMsgFileError *>(msg);
            // Keeps the mode as the task set it before showing the question, which is where a
            // remembered answer for all files becomes visible.
            presetModes.push_back(m->presetMode);
            m->answer = a;
            break;
        }
        case TMSG_RESTORE_KEY:
            static_cast<ZolTaskletMsgKey *>(msg)->answer = a;
            break;
        default:
            break;
        }
        return a == 101 ? 101 : 140;
    }
    // Counts the passes of ccMsgLoop, which calls this once per pass.
    int ccPeriodicUpdate(ZolStatusBlock *) override {
        updates++;
        return 140;
    }
    std::vector<uint16_t> shown;
    std::vector<uint8_t> presetModes;
    int answer = 140;
    int updates = 0;
};

class TaskStatusTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(task.ccInitTaskStatus(5, nullptr, "test"), 0);
        task.ccSetOutputObject(&out, 0, 0, 0);
    }
    ZolTaskStatus task{nullptr, 1};
    ScriptedOutput out;
};

// The task keeps one wait answer for both directions: given on a restore wait, 909 also settles
// the later backup wait, and the changed script of 912 is never used.
TEST_F(TaskStatusTest, WaitAnswersAreRememberedForTheTask) {
    out.answer = 909;
    ZolTaskletMsgWait first(nullptr, TMSG_RESTORE_WAIT);
    EXPECT_EQ(task.ccProcessMsg(&first), 140);
    EXPECT_EQ(first.answer, 909);
    out.answer = 912; // never asked again
    ZolTaskletMsgWait later(nullptr, TMSG_BACKUP_WAIT);
    EXPECT_EQ(task.ccProcessMsg(&later), 140);
    EXPECT_EQ(later.answer, 909);
    EXPECT_EQ(out.shown.size(), 1u);

    // A second task is needed because the fixture's own already remembers 909 and would not ask
    // about the abort.
    ZolTaskStatus aborting(nullptr, 1);
    ASSERT_EQ(aborting.ccInitTaskStatus(1, nullptr, nullptr), 0);
    ScriptedOutput o2;
    aborting.ccSetOutputObject(&o2, 1, 0, 0);
    EXPECT_EQ(aborting.objectLogDest, 31);
    o2.answer = 101;
    ZolTaskletMsgWait w(nullptr, TMSG_BACKUP_WAIT);
    EXPECT_EQ(aborting.ccProcessMsg(&w), 101);
    ZolTaskletMsgWait w2(nullptr, TMSG_BACKUP_WAIT);
    // An abort stays in force: the next wait also returns 101 and carries 101 as its answer.
    EXPECT_EQ(aborting.ccProcessMsg(&w2), 101);
    EXPECT_EQ(w2.answer, 101);
}

// A file-exists question is shown each time even after an answer for all. The task passes the
// decision on by changing presetMode, from 1 to 3 after 905 and to 2 after 904, and leaves it to
// the output object to act on it.
TEST_F(TaskStatusTest, FileExistsAndAccessDeniedAnswersForAll) {
    out.answer = 905;
    ZolTaskletMsgFileError e1(nullptr, TMSG_FILE_EXISTS);
    e1.presetMode = 1;
    task.ccProcessMsg(&e1);
    ZolTaskletMsgFileError e2(nullptr, TMSG_FILE_EXISTS);
    e2.presetMode = 1;
    task.ccProcessMsg(&e2);
    ASSERT_EQ(out.presetModes.size(), 2u);
    EXPECT_EQ(out.presetModes[1], 3); // skip all

    // The first task has stored "skip all", so the opposite answer needs a task without a memory.
    ZolTaskStatus t2(nullptr, 1);
    ASSERT_EQ(t2.ccInitTaskStatus(5, nullptr, nullptr), 0);
    ScriptedOutput o2;
    t2.ccSetOutputObject(&o2, 0, 0, 0);
    o2.answer = 904;
    ZolTaskletMsgFileError r1(nullptr, TMSG_FILE_EXISTS), r2(nullptr, TMSG_FILE_EXISTS);
    t2.ccProcessMsg(&r1);
    t2.ccProcessMsg(&r2);
    EXPECT_EQ(o2.presetModes.back(), 2); // replace all

    // Access denied: retry for all with the apply-to-all flag, then never asked.
    ZolTaskletMsgFileError d1(nullptr, TMSG_ACCESS_DENIED), d2(nullptr, TMSG_ACCESS_DENIED);
    // Without this flag the answer would hold for one object; with it the second question is
    // settled from memory and the count of shown messages stays the same.
    d1.applyToAll = d2.applyToAll = 1;
    t2.ccProcessMsg(&d1);
    size_t shown = o2.shown.size();
    EXPECT_EQ(t2.ccProcessMsg(&d2), 140);
    EXPECT_EQ(d2.answer, 904);
    EXPECT_EQ(o2.shown.size(), shown);

    // Under the scheduler an access-denied question of a replacing restore
    // is answered "skip all" without being shown.
    ScheduleMode = 1;
    ZolTaskletMsgFileError d3(nullptr, TMSG_ACCESS_DENIED);
    // Mode 2 marks the replacing restore. Although the task remembers 904 from above, this
    // question gets 905, because nobody is there to answer under the scheduler.
    d3.presetMode = 2;
    EXPECT_EQ(t2.ccProcessMsg(&d3), 140);
    EXPECT_EQ(d3.answer, 905);
    EXPECT_EQ(o2.shown.size(), shown);
    // The schedule mode is global and would change how later tests in the process are answered.
    ScheduleMode = 0;
}

// The output's 962 does not reach the caller as it is: the task turns it into 159 and stores it,
// so the second prompt gets 159 without being shown.
TEST_F(TaskStatusTest, EncryptionKeyPromptAnsweredOnceForAll) {
    out.answer = 962;
    ZolTaskletMsgKey k1(nullptr, TMSG_RESTORE_KEY), k2(nullptr, TMSG_RESTORE_KEY);
    task.ccProcessMsg(&k1);
    EXPECT_EQ(k1.answer, 159);
    task.ccProcessMsg(&k2);
    EXPECT_EQ(k2.answer, 159);
    EXPECT_EQ(out.shown.size(), 1u);
}

TEST_F(TaskStatusTest, InvalidKindsReopenCountAndNoOutput) {
    // Kinds the task does not process are passed over with the normal result 140 and never reach
    // the output object, so they cannot stop a worker.
    for (uint16_t kind : {0, 49, 54, 55, 57, 200}) {
        ZolTaskletMsg m(nullptr, kind);
        EXPECT_EQ(task.ccProcessMsg(&m), 140) << kind;
    }
    EXPECT_TRUE(out.shown.empty());

    EXPECT_TRUE(task.ccNewThreadsOK());
    ZolTaskletMsgReopen begin(nullptr, TMSG_BACKUP_REOPEN);
    // Substate 1 opens a reopen and substate 4 closes it. The start comes from a backup message
    // and the end from a restore message, which shows that both directions share one count.
    begin.substate = 1;
    task.ccProcessMsg(&begin);
    EXPECT_FALSE(task.ccNewThreadsOK());
    ZolTaskletMsgReopen end(nullptr, TMSG_RESTORE_REOPEN);
    end.substate = 4;
    task.ccProcessMsg(&end);
    EXPECT_TRUE(task.ccNewThreadsOK());

    ZolTaskStatus bare(nullptr, 0);
    ASSERT_EQ(bare.ccInitTaskStatus(5, nullptr, nullptr), 0);
    ZolTaskletMsgWait w(nullptr, TMSG_RESTORE_WAIT);
    // With no output object set, a wait is simply continued.
    EXPECT_EQ(bare.ccProcessMsg(&w), 140);
    ZolTaskletMsgStatus s(nullptr, TMSG_STATUS);
    // Status 37 asks for final statistics; the block takes the request even when there is nothing
    // to show it on.
    s.statusId = 37;
    bare.ccProcessMsg(&s);
    EXPECT_EQ(bare.ccGetStatusBlock()->forceFinalStats, 1u);
}

TEST_F(TaskStatusTest, LoopWithoutWaitRunsTwoPasses) {
    // With the flag at 0 and no waiting, the loop makes one normal and one final pass, hence two
    // updates, and returns 140 because the work is not done.
    volatile int done = 0;
    EXPECT_EQ(task.ccMsgLoop(&done, 0), 140);
    EXPECT_EQ(out.updates, 2);
    EXPECT_EQ(out.eraseProgress, 1);

    out.updates = 0;
    done = 1;
    EXPECT_EQ(task.ccMsgLoop(&done, 1), 0); // only the final pass
    EXPECT_EQ(out.updates, 1);
    // The abort flag outweighs done: the same call that returned 0 now returns 101.
    task.ccSetAbortFlag(1);
    EXPECT_EQ(task.ccMsgLoop(&done, 1), 101);
}

// Ids count up from 1. The second argument decides whether a tasklet gets a statistics record in
// the block, and that record carries the tasklet's id and goes when the tasklet is deleted.
TEST_F(TaskStatusTest, TaskletsGetDistinctIdsAndTheirStatisticsRecords) {
    ZolTaskletStatus *a = task.ccAddTasklet(nullptr, 1);
    ZolTaskletStatus *b = task.ccAddTasklet(nullptr, 0);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(a->ccGetID(), 1);
    EXPECT_EQ(b->ccGetID(), 2);
    ASSERT_NE(a->miniStat, nullptr);
    EXPECT_EQ(a->miniStat->taskletId, 1u);
    EXPECT_EQ(b->miniStat, nullptr);
    a->objectsInspected = 3;
    task.ccDeleteTasklet(a); // its last deltas reach the block first
    EXPECT_EQ(task.ccGetStatusBlock()->objectsInspected, 3u);
    EXPECT_EQ(llGetNumItems(task.ccGetStatusBlock()->miniStats), 0u);
    task.ccDeleteTasklet(b);
}

// Workers in threads of their own report through the restore callback while
// the controller runs the loop; prompts are answered by the loop.
TEST(TaskStatusThreads, FourWorkersCountEveryCallback) {
    // The thread mode holds for the whole process, so it is set before the task is made and put
    // back at the end.
    psSetThreadMode(1);
    ZolTaskStatus task(nullptr, 1);
    ASSERT_EQ(task.ccInitTaskStatus(5, nullptr, nullptr), 0);
    ScriptedOutput out;
    out.answer = 141; // replace
    task.ccSetOutputObject(&out, 0, 0, 0);
    // A prompt comes every 10000 / 20 = 500 objects, which makes 20 for each worker and 80 in all.
    constexpr int workers = 4, perWorker = 10000, prompts = 20;
    std::vector<ZolTaskletStatus *> tasklets;
    for (int i = 0; i < workers; i++)
        tasklets.push_back(task.ccAddTasklet(nullptr, 1));
    // Each worker lowers this once when it ends; the controller may stop at 0 and not before,
    // since a worker waiting for an answer needs the loop to run.
    std::atomic<int> running{workers};
    std::atomic<int> replaced{0};
    volatile int done = 0;
    std::vector<std::thread> threads;
    for (int i = 0; i < workers; i++) {
        threads.emplace_back([&, i] {
            // The record and its name buffers are local to the thread and each worker uses its own
            // tasklet, so the shared state under test is the task's.
            rCallBackData d{};
            char fs[] = "/fs", hl[] = "/dir/", ll[] = "file";
            d.destFs = fs;
            d.destHl = hl;
            d.destLl = ll;
            for (int n = 0; n < perWorker; n++) {
                ccRestStatusCallbackInterface(2, &d, tasklets[i], 0, 0, 0, 0);
                ccRestStatusCallbackInterface(10, &d, tasklets[i], 0, 100, 10.0, 1);
                ccRestStatusCallbackInterface(3, &d, tasklets[i], 0, 0, 0, 0);
                if (n % (perWorker / prompts) == 0) {
                    d.replaceMode = 1;
                    // Mode 1 makes the callback ask. It returns 141 when the scripted answer has
                    // come back through the message, so the counter shows lost or mixed-up
                    // answers.
                    if (ccRestStatusCallbackInterface(5, &d, tasklets[i], 108, 0, 0, 0) == 141)
                        replaced++;
                }
            }
            running--;
        });
    }
    std::thread controller([&] {
        while (running.load() > 0) {
            // The loop is called without waiting, so the controller looks at the worker count
            // again after each call.
            task.ccMsgLoop(&done, 0);
            std::this_thread::yield();
        }
        done = 1;
    });
    for (auto &t : threads)
        t.join();
    controller.join();
    // Deleting a tasklet hands its last deltas to the block, so this has to happen before the
    // totals are read.
    for (ZolTaskletStatus *t : tasklets)
        task.ccDeleteTasklet(t);
    task.ccMsgLoop(&done, 1);
    ZolStatusBlock *b = task.ccGetStatusBlock();
    // Four workers with 10000 objects make 40000. The 80 prompts answered with replace must not
    // count as inspected objects, or the sum would be 40080.
    EXPECT_EQ(b->objectsInspected, static_cast<uint32_t>(workers * perWorker));
    EXPECT_EQ(b->objectsProcessed, static_cast<uint32_t>(workers * perWorker));
    EXPECT_EQ(b->bytesTransferred, static_cast<uint64_t>(workers) * perWorker * 100);
    EXPECT_EQ(replaced.load(), workers * prompts);
    psSetThreadMode(0);
}

} // namespace
