// The restore and backup progress callbacks of a tasklet: counters,
// progress records, prompts and their answers, audit lines and events.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "backup/txn_block.h"
#include "fileio/corr_table.h"
#include "fileio/file_spec.h"
#include "messages/log_file.h"
#include "messages/message_catalogue.h"
#include "testing/test_catalogue.h"
#include "session/session_object.h"
#include "taskstatus/status_block.h"
#include "taskstatus/task_status.h"
#include "taskstatus/tasklet_msg.h"
#include "taskstatus/tasklet_status.h"
#include "testing/peer/verb_test_peer.h"

namespace {

// Answers every question with answer and lets a test look at each message.
class Output : public ZolStatusOutput {
public:
    // Inspect runs before the answer is filled in, so a test sees the message just as the task
    // built it. The result is 140 in all cases; a refusal or abort reaches the task through the
    // message alone.
    int ccStatusOutput(ZolStatusBlock *, ZolTaskletMsg *msg) override {
        kinds.push_back(msg->kind);
        if (inspect)
            inspect(msg);
        switch (msg->kind) {
        case TMSG_FILE_EXISTS:
        case TMSG_ACCESS_DENIED:
            static_cast<ZolTaskletMsgFileError *>(msg)->answer = answer;
            break;
        case TMSG_DISK_FULL:
            static_cast<ZolTaskletMsgFailedPrompt *>(msg)->answer = answer;
            break;
        case TMSG_BACKUP_WAIT:
        case TMSG_RESTORE_WAIT:
            static_cast<ZolTaskletMsgWait *>(msg)->answer = answer;
            break;
        case TMSG_BACKUPSET_VOLUME: {
            // The message points to a volume record that is filled in place. An empty name stands
            // for a user who cancelled the question.
            auto *v = static_cast<ZolTaskletMsgBackupset *>(msg)->volume;
            snprintf(v->volumeName, sizeof v->volumeName, "%s", volume.c_str());
            v->volumeKind = 1;
            break;
        }
        default:
            break;
        }
        return 140;
    }
    std::vector<uint16_t> kinds;
    // May be empty, which is why the call is guarded. It stays set until replaced, so a lambda
    // that captures a local by reference must not be reached after that local has gone out of
    // scope.
    std::function<void(ZolTaskletMsg *)> inspect;
    int answer = 140;
    std::string volume;
};

// Drives the callbacks through a real task, tasklet and audit file. The callback records d and b
// carry the input, out plays the user, and the effects are read from the return code, the task's
// block, the tasklet's mini statistics and the audit text.
class Callbacks : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(vudtest::openProductCatalogue());
        // The array is writable because mkdtemp replaces the X characters in place.
        char tmpl[] = "/tmp/tasklet_cb_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        auditPath = dir + "/audit.log";
        // The audit log is a global object. It is pointed straight at a file of this test, and
        // TearDown closes it and resets the fields so that the next test starts with a closed log.
        auditLogFile.stream = fopen(auditPath.c_str(), "a");
        ASSERT_NE(auditLogFile.stream, nullptr);
        auditLogFile.opened = 1;
        auditLogFile.wrap = 0;
        auditLogFile.maximum = 0;

        // The table is null here unless a derived fixture has made one before calling this SetUp.
        ASSERT_EQ(task.ccInitTaskStatus(5, table, nullptr), 0);
        task.ccSetOutputObject(&out, 0, 0, 0);
        t = task.ccAddTasklet(nullptr, 1);
        ASSERT_NE(t, nullptr);
        // Source and destination share the same buffers. A test that needs another source moves
        // the pointer in d instead of changing the text, which would change both.
        d.destFs = fs;
        d.destHl = hl;
        d.destLl = ll;
        d.srcFsName = fs;
        d.srcHl = hl;
        d.srcLl = ll;
        d.auditLogSetting = 1;
    }
    void TearDown() override {
        fclose(auditLogFile.stream);
        auditLogFile.stream = nullptr;
        auditLogFile.opened = 0;
        nlterm();
        destroyNlsGlobalObject();
        std::string cmd = "rm -rf " + dir;
        (void)system(cmd.c_str());
    }
    // Sends one restore code with the fixture's record. The defaults leave bytes, time and kind at
    // 0, so a test names just the values its code uses.
    int rs(int code, int rc = 0, uint64_t value = 0, double us = 0, int kind = 0) {
        return ccRestStatusCallbackInterface(code, &d, t, rc, value, us, kind);
    }
    int bk(int code, void *block) { return ccBackStatusCallbackInterface(code, block, t); }
    // The task folds the tasklet's deltas into its block after every
    // callback (it runs unthreaded), so the counts are the block's.
    ZolStatusBlock *B() { return task.ccGetStatusBlock(); }
    // Reads the file afresh on each call while the log's stream is still open, so it sees just the
    // lines that have already been flushed.
    std::string audit() {
        std::ifstream in(auditPath);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }

    ZolTaskStatus task{nullptr, 0}; // unthreaded: prompts are answered in the caller
    Output out;
    ZolTaskletStatus *t = nullptr;
    rCallBackData d{};
    corrSTable_t *table = nullptr; // the task's server file-space table
    // Each array has room for its text and the closing zero and no more, so a longer name must not
    // be copied in.
    char fs[4] = "/fs", hl[6] = "/dir/", ll[5] = "file";
    std::string dir, auditPath;
};

// Modes 2 and 4 replace and modes 0 and 3 skip without regard to the answer; mode 1 returns what
// the user said. A skip counts the object as inspected and writes an audit line. A replace does
// neither, since the object is still to be restored and is counted when code 3 reports it.
TEST_F(Callbacks, FileExistsByReplaceMode) {
    struct Case {
        uint8_t mode;
        int answer; // the user's, in ask mode
        int result;
        uint32_t inspected;
        bool audited;
    } cases[] = {
        {2, 0, 141, 0, false}, {4, 0, 141, 0, false}, {0, 0, 142, 1, true},
        {3, 0, 142, 1, true},  {1, 141, 141, 0, false}, {1, 904, 904, 0, false},
        {1, 905, 905, 1, true}, {1, 142, 142, 1, true},
    };
    for (const Case &c : cases) {
        d.replaceMode = c.mode;
        out.answer = c.answer;
        // The audit file and the block grow from case to case, so each case is judged by the
        // difference and not by the total.
        size_t before = audit().size();
        uint32_t inspected = B()->objectsInspected;
        EXPECT_EQ(rs(5, 108), c.result) << int(c.mode) << " " << c.answer;
        EXPECT_EQ(B()->objectsInspected - inspected, c.inspected) << int(c.mode) << " " << c.answer;
        EXPECT_EQ(audit().size() > before, c.audited) << int(c.mode) << " " << c.answer;
    }
    EXPECT_NE(audit().find("Skipped: /fs/dir/file"), std::string::npos) << audit();
}

TEST_F(Callbacks, AccessDeniedDiskFullAndWaits) {
    // The flag in the record settles the question before any message is made: 144 skips the object
    // and still counts it as inspected.
    d.skipAllDenied = 1;
    EXPECT_EQ(rs(7, 106), 144);
    EXPECT_EQ(B()->objectsInspected, 1u);
    EXPECT_TRUE(out.kinds.empty()); // not asked
    d.skipAllDenied = 0;
    out.answer = 143;
    EXPECT_EQ(rs(7, 106), 143); // retry: not counted
    EXPECT_EQ(B()->objectsInspected, 1u);

    // Skipping an object because the disk is full counts it as failed as well as inspected, unlike
    // the skip after a denied access above.
    out.answer = 144;
    EXPECT_EQ(rs(6, 431), 144);
    EXPECT_EQ(B()->objectsFailed, 1u);
    EXPECT_EQ(B()->objectsInspected, 2u);

    out.answer = 909;
    EXPECT_EQ(rs(8), 909);
    EXPECT_EQ(rs(87), 0); // the result of queueing
    EXPECT_EQ(rs(0), 140);
    EXPECT_EQ(rs(25), 140);
    EXPECT_EQ(rs(95), 140);
}

TEST_F(Callbacks, ProgressPercentagesAndMediaWait) {
    Attrib a{};
    d.attrib = &a;
    a.objSize = 32766; // one byte short of a percentage
    rs(2);
    EXPECT_EQ(t->miniStat->showPercent, 0u);
    EXPECT_STREQ(t->miniStat->lowLevel, "file");
    EXPECT_EQ(t->miniStat->changeMask, MINISTAT_NEW_OBJECT);
    a.objSize = 32767;
    rs(2);
    EXPECT_EQ(t->miniStat->showPercent, 1u);
    rs(10, 0, 16383, 50.0, 1);
    // 16383 of 32767 bytes is 49.99 %, and the fraction is dropped.
    EXPECT_EQ(t->miniStat->percentDone, 49u);
    EXPECT_EQ(t->miniStat->changeMask, MINISTAT_NEW_PERCENT);
    EXPECT_EQ(B()->bytesTransferred, 16383u);
    // Code 48 of kind 3 reports a running total, not an increment: the
    // tasklet's bytes are the reported bytes.
    d.percentDone = 80;
    uint64_t before = B()->bytesTransferred;
    // The percentage now comes from the record's 80 and is not worked out from the bytes. The
    // 30000 bytes are added in full although 16383 were counted for this object before.
    rs(48, 0, 30000, 1.0, 3);
    EXPECT_EQ(B()->bytesTransferred - before, 30000u);
    EXPECT_EQ(t->miniStat->percentDone, 80u);

    // Code 15 starts the media wait. The start of an object leaves it in place, and the first
    // bytes of data end it and change the status text back.
    rs(15);
    EXPECT_EQ(t->mediaWait, 1u);
    rs(2); // an object starting keeps the wait and shows it
    EXPECT_EQ(t->mediaWait, 1u);
    EXPECT_EQ(t->statusMsgId, TSL_MEDIA_WAIT);
    rs(10, 0, 1, 1.0, 1);
    EXPECT_EQ(t->mediaWait, 0u);
    EXPECT_EQ(t->statusMsgId, TSL_PROCESSING);
}

TEST_F(Callbacks, AbortStillCountsAndBackupSetVolumes) {
    task.ccSetAbortFlag(1);
    // The restore has already happened when code 3 arrives, so the object is counted even though
    // the return value tells the caller to stop.
    EXPECT_EQ(rs(3), 101);
    EXPECT_EQ(B()->objectsProcessed, 1u);
    EXPECT_EQ(B()->objectsInspected, 1u);
    task.ccSetAbortFlag(0);

    // The old values are there to be wiped: after a cancelled question neither name, order nor
    // number of the previous volume may remain.
    d.volumeOrder = 3;
    d.volumeNumber = 7;
    snprintf(d.volumeName, sizeof d.volumeName, "old");
    out.volume = "";
    EXPECT_EQ(rs(30), 101); // cancelled
    EXPECT_STREQ(d.volumeName, "");
    EXPECT_EQ(d.volumeOrder, 0u);
    EXPECT_EQ(d.volumeNumber, 0u);
    out.volume = "/media/set1";
    EXPECT_EQ(rs(30), 140);
    EXPECT_STREQ(d.volumeName, "/media/set1");
    EXPECT_EQ(d.volumeKind, 1u);
}

TEST_F(Callbacks, RestoredAndFailedObjects) {
    // The temporary name belongs to one object. It is shown with the restored message and cleared
    // afterwards, or the next object would be reported with it.
    snprintf(d.rebootTempName, sizeof d.rebootTempName, "tmpname");
    out.inspect = [](ZolTaskletMsg *m) {
        if (m->kind == TMSG_RESTORED) {
            auto *r = static_cast<ZolTaskletMsgRestored *>(m);
            EXPECT_STREQ(r->extraText, "tmpname");
            EXPECT_STREQ(r->lowLevel, "file");
        }
    };
    EXPECT_EQ(rs(3), 140);
    EXPECT_EQ(d.rebootTempName[0], '\0');
    EXPECT_NE(audit().find("Restored: /fs/dir/file"), std::string::npos) << audit();

    // Code 159 is a skip, so it is counted as inspected but not as failed. Together with the
    // restored object and the real failure 106 that makes three inspected objects and one failure.
    EXPECT_EQ(rs(4, 159), 140); // skipped by the user
    EXPECT_EQ(B()->objectsFailed, 0u);
    EXPECT_EQ(rs(4, 106), 140);
    EXPECT_EQ(B()->objectsFailed, 1u);
    EXPECT_EQ(B()->objectsInspected, 3u);
    EXPECT_EQ(rs(12), 142); // read-only destination: skip it
    EXPECT_EQ(rs(36), 140);
}

// A task with a server file-space table: the restored object's source and
// the source path of the prompts name the file space of the record's id.
class CallbacksWithTable : public Callbacks {
protected:
    void SetUp() override {
        // The table has to exist before the base SetUp, which hands it to the task; made later,
        // the task would have been set up with null.
        table = new_CorrSTable("NODE1", nullptr, 0, 0, nullptr, 0);
        ASSERT_NE(table, nullptr);
        for (const auto &[id, name] : {std::pair<uint32_t, const char *>{7, "/srv/hsmvol1"},
                                       std::pair<uint32_t, const char *>{8, "/"}}) {
            fileSpaceInfo_t info{};
            info.fsID = id;
            snprintf(info.fsName, sizeof info.fsName, "%s", name);
            snprintf(info.fsType, sizeof info.fsType, "EXT4");
            ASSERT_EQ(ctAddCorrItem(table, &info), 0);
        }
        ASSERT_NO_FATAL_FAILURE(Callbacks::SetUp());
    }
    void TearDown() override {
        // The base goes first because the task was given this table, so the fixture's work on the
        // task is over before the table is deleted.
        Callbacks::TearDown();
        delete_CorrSTable(table);
    }
};

TEST_F(CallbacksWithTable, RestoredObjectNamesTheFileSpaceOfItsId) {
    const struct {
        const char *recordFs;
        uint32_t fsId;
        const char *hl;
        const char *sourceFs;
    } cases[] = {
        {"/fs", 7, "/dir/", "/fs"},       // the record's own name comes first
        {"", 7, "/dir/", "/srv/hsmvol1"}, // else the table's, by id
        {"", 8, "/dir/", ""},             // a root file space is left out
        {"", 99, "/dir/", ""},            // an id the table does not hold
        {"", 0, "/dir/", ""},             // no id
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.recordFs) + " " + std::to_string(c.fsId));
        // The record takes pointers to writable text, so the literals are copied into strings that
        // live until the callback has returned.
        std::string recordFs = c.recordFs, hl = c.hl;
        d.srcFsName = recordFs.data();
        d.srcHl = hl.data();
        d.fsId = c.fsId;
        // The start value differs from "(null)", so a failure shows whether no message came or one
        // came without a file space.
        std::string seen = "(none)";
        out.inspect = [&seen](ZolTaskletMsg *m) {
            if (m->kind == TMSG_RESTORED) {
                auto *r = static_cast<ZolTaskletMsgRestored *>(m);
                seen = r->srcFileSpace != nullptr ? r->srcFileSpace : "(null)";
            }
        };
        EXPECT_EQ(rs(3), 140);
        EXPECT_EQ(seen, c.sourceFs);
    }
}

// The prompts build the path from the table's name for the id and the high-level name. The
// record's own /fs is not used here, unlike in the restored message: id 99 shows "/dir/" and not
// "/fs/dir/". A root file space adds nothing, which avoids "//dir/".
TEST_F(CallbacksWithTable, PromptsShowTheSourcePathOfTheFileSpace) {
    const struct {
        uint32_t fsId;
        const char *hl;
        const char *source;
    } cases[] = {
        {7, "/dir/", "/srv/hsmvol1/dir/"},
        {7, "", "/srv/hsmvol1"},
        {8, "/dir/", "/dir/"},
        {99, "/dir/", "/dir/"},
        {0, "/dir/", "/dir/"},
    };
    for (int code : {5, 7}) {
        for (const auto &c : cases) {
            SCOPED_TRACE(std::to_string(code) + " " + std::to_string(c.fsId) + " " + c.hl);
            std::string hl = c.hl;
            d.srcHl = hl.data();
            d.fsId = c.fsId;
            d.replaceMode = 1; // ask
            d.skipAllDenied = 0;
            // These answers skip a single object. An answer for all would be remembered by the
            // task and could change how the next case is asked.
            out.answer = code == 5 ? 142 : 144;
            std::string seen = "(none)";
            out.inspect = [&seen](ZolTaskletMsg *m) {
                if (m->kind == TMSG_FILE_EXISTS || m->kind == TMSG_ACCESS_DENIED) {
                    auto *e = static_cast<ZolTaskletMsgFileError *>(m);
                    seen = e->errorText != nullptr ? e->errorText : "(null)";
                }
            };
            EXPECT_EQ(rs(code, code == 5 ? 108 : 106), out.answer);
            EXPECT_EQ(seen, c.source);
        }
    }
}

// Adds a backup block and a file specification that names a real file on disk, since one kind of
// commit deletes that file.
class BackupCallbacks : public Callbacks {
protected:
    void SetUp() override {
        // The base must come first because it creates the directory the file is written to.
        Callbacks::SetUp();
        path = dir + "/obj";
        std::ofstream(path) << "data";
        // Directory, "/" and "obj" together must name the same file as path, or the deletion would
        // miss it.
        spec = fmNewFileSpec(dir.c_str(), "/", "obj");
        ASSERT_NE(spec, nullptr);
        b.fileSpec = spec;
        b.auditLogSetting = 1;
    }
    void TearDown() override {
        fmDeleteFileSpec(spec);
        Callbacks::TearDown();
    }
    std::string path;
    fileSpec_t *spec = nullptr;
    TxnBlock b{};
};

TEST_F(BackupCallbacks, CommitsByTransactionType) {
    EXPECT_EQ(bk(71, &b), 140);
    EXPECT_EQ(bk(88, &b), 140);

    // A migrating commit deletes the local file, then counts a full commit.
    b.txnType = 25;
    b.bytesUncompressed = 100;
    EXPECT_EQ(bk(65, &b), 140);
    // A failing access shows that the file is really gone and that the count of deleted objects
    // below is not just bookkeeping.
    EXPECT_NE(access(path.c_str(), F_OK), 0);
    EXPECT_EQ(B()->objectsDeleted, 1u);
    EXPECT_EQ(B()->objectsProcessed, 1u);
    // The block belongs to the caller, so the commit must leave its transaction type as it was.
    EXPECT_EQ(b.txnType, 25);
    EXPECT_EQ(bk(65, &b), 140); // nothing left to delete: not counted as deleted
    EXPECT_EQ(B()->objectsDeleted, 1u);
    EXPECT_EQ(B()->objectsProcessed, 2u);

    b.txnType = 49;
    b.txnCount = 12;
    size_t before = audit().size();
    bk(65, &b);
    // Type 49 stands for many objects at once and adds its count of 12. The total is exactly 12,
    // so the two migrating commits before it added nothing to the inspected objects.
    EXPECT_EQ(B()->objectsInspected, 12u);
    EXPECT_EQ(audit().size(), before);

    // A subfile object counts at full size in the subfile base.
    uint64_t base = B()->bytesSubfileBase;
    b.txnType = 1;
    b.bytesUncompressed = 40;
    b.attrib.objSize = 1000;
    // Just 40 bytes of the object were sent, but the base grows by its full size of 1000, which is
    // what the subfile reduction is measured against.
    spec->subfileState = 1;
    spec->subfileSize = 40;
    bk(65, &b);
    EXPECT_EQ(B()->bytesSubfileBase - base, 1000u);
    EXPECT_EQ(B()->objectsSubfile, 1u);
    EXPECT_NE(audit().find("Backed Up:"), std::string::npos);
}

TEST_F(BackupCallbacks, FailuresTimersWaitsAndStatus) {
    // Codes 159 and 651 do not count as failures; 159 is written to the audit log as a skip.
    b.txnRc = 159;
    bk(66, &b);
    EXPECT_EQ(B()->objectsFailed, 0u);
    EXPECT_NE(audit().find("Skipped:"), std::string::npos);
    b.txnRc = 651;
    bk(66, &b);
    EXPECT_EQ(B()->objectsFailed, 0u);
    b.txnRc = 106;
    spec->bkFailMark = 1;
    // A failure is also added to a counter that sits outside the block together with its own
    // mutex. It is local to this test, so the pointer in the block is taken back once the mutex is
    // destroyed.
    txnFailCounter_t shared{pkCreateMutex(), 0};
    b.txnFailCounter = &shared;
    bk(66, &b);
    EXPECT_EQ(B()->objectsFailed, 1u);
    EXPECT_EQ(B()->objectsFailedFlagged, 1u);
    EXPECT_EQ(shared.failures, 1u);
    pkDestroyMutex(shared.mutex);
    b.txnFailCounter = nullptr;

    // A directory never shows a percentage; a large file does.
    b.attrib.attrFlags = 2;
    b.attrib.objSize = 1 << 20;
    bk(64, &b);
    EXPECT_EQ(t->miniStat->showPercent, 0u);
    b.attrib.attrFlags = 1;
    bk(64, &b);
    EXPECT_EQ(t->miniStat->showPercent, 1u);
    _TimerMsg timer{};
    timer.timerKind = 18;
    // Two mebibytes for an object of one would be 200 %. A figure above 100 is shown as 99, so an
    // object that grew during the backup does not look finished.
    timer.timerBytes = 2 << 20;
    bk(67, &timer);
    EXPECT_EQ(t->miniStat->percentDone, 99u); // above 100 shows 99
    // Starting the object again resets its byte count; without this the next timer would add to
    // the two mebibytes already reported.
    bk(64, &b);
    timer.timerBytes = 1 << 20;
    bk(67, &timer);
    EXPECT_EQ(t->miniStat->percentDone, 100u);

    out.answer = 912;
    // With a reason in txnRc, code 70 is a notice: it sets the media wait and returns 140 whatever
    // the output answers. With 0 it is a question, and the answer 912 comes back.
    b.txnRc = 5; // a wait reason
    EXPECT_EQ(bk(70, &b), 140);
    EXPECT_EQ(t->mediaWait, 1u);
    b.txnRc = 0;
    EXPECT_EQ(bk(70, &b), 912);

    txnStatusReport_t report{};
    report.statusKind = 8;
    report.statusCode = 77;
    report.statusFlag = 0;
    uint32_t seen = 0;
    out.inspect = [&](ZolTaskletMsg *m) {
        if (m->kind == TMSG_STATUS)
            seen = static_cast<ZolTaskletMsgStatus *>(m)->statusValue;
    };
    bk(83, &report);
    // The message does not show the report's code 77 but a value of 104 derived for this kind of
    // report, and the tasklet's status text changes with it.
    EXPECT_EQ(seen, 104u);
    EXPECT_EQ(t->statusMsgId, 12);
}

// A status report on a system object shows the display name of its type,
// or for a component of a snapshot group the object's own name.
TEST_F(BackupCallbacks, StatusReportNamesTheSystemObject) {
    const struct {
        uint32_t type;
        const char *text;
    } cases[] = {
        {0x8000, "COM+ Database"},
        {0x400, "System Object"}, // a bit without a name of its own
        {0x4000000, "Writer Component"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.type);
        fmSetSystemObjectType(spec, c.type);
        // The name is set for all three types, so the first two rows also prove that it is ignored
        // unless the type is the component one.
        ASSERT_EQ(fmSetSystemObjectName(spec, "Writer Component"), 0);
        txnStatusReport_t report{};
        report.statusKind = 9; // names its object
        report.statusValue = 3;
        report.statusFileSpec = spec;
        std::string text = "(none)";
        uint32_t insert = 0;
        out.inspect = [&](ZolTaskletMsg *m) {
            if (m->kind == TMSG_STATUS) {
                auto *st = static_cast<ZolTaskletMsgStatus *>(m);
                text = st->text3 != nullptr ? st->text3 : "(null)";
                insert = st->statusInsert;
            }
        };
        bk(83, &report);
        EXPECT_EQ(text, c.text);
        // The raw type bits go along with the text, so the output can still tell apart types that
        // share the general name.
        EXPECT_EQ(insert, c.type);
    }
}

} // namespace
